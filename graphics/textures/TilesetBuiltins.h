// The tileset builtins tileset_get_name, tileset_get_info and
// tileset_get_texture (the layer group registers them).
#pragma once

#include "vm/RValue.h"

class CInstance;
class CScriptObject;
struct CBackground;

// The `frames` member of tileset_get_info: one array member per animating
// tile, named by the tile's number.
CScriptObject* Tileset_FramesStruct(const CBackground& background);

void F_TilesetGetName(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_TilesetGetInfo(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_TilesetGetTexture(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
