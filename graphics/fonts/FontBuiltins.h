// Font query, creation, replacement and deletion builtins (font_exists ..
// font_delete) and the anti-aliasing switch of font_add_enable_aa.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"

struct FontBuiltinRow {
    const char* name;
    BuiltinImpl impl;
    int32_t argCount;
};
// In registration order.
constexpr int32_t FONT_BUILTIN_COUNT = 16;
extern const FontBuiltinRow g_FontBuiltinRows[FONT_BUILTIN_COUNT];

// The switch font_add_enable_aa sets (on at start); fonts made from files
// read it when they are made.
bool FontBuiltins_Antialias();
