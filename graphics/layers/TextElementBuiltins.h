// Builtins of text elements (layer_text_*): create, find and destroy text
// elements and read or change each of their properties.
#pragma once

#include "graphics/layers/TileBuiltins.h"

// The text element builtins by name, in registration order.
extern const ElementBuiltinRow g_TextElementBuiltins[];
extern const int32_t g_TextElementBuiltinCount;
