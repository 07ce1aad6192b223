/*
 * Script functions that report a tileset's name, properties and texture, read from its
 * CBackground. Each takes the tileset from its first argument and writes its answer into `result`.
 * The info function builds a plain struct and nests in it a second one listing the animated tiles.
 */
#include "graphics/textures/TilesetBuiltins.h"

#include <string>
#include <vector>

#include "graphics/textures/Background.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"

namespace {

// A tileset argument read as a plain integer: a reference of any tag gives
// its index.
int32_t TilesetArg(int32_t argc, RValue* args)
{
    // The count is tested first, so `args[0]` is not read when the script passed nothing.
    if (argc > 0 && RValue_GetKind(&args[0]) == VALUE_REF) return args[0].v32;
    return Arg_GetInt32(argc, args, 0);
}

CScriptObject* NewPlainStruct()
{
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (o != nullptr) Struct_InitPlain(o);
    return o;
}

void SetObject(RValue& result, CScriptObject* o)
{
    // The old value is released before its fields are overwritten; afterwards it could no longer
    // be reached.
    RValue_Free(&result);
    result.obj = o;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

} // namespace

// Each animated tile gets a member named by its index, holding its tile for each frame. Tile 5
// with frames 5, 6, 7, 0 gives "5": [5, 6, 7]. Null means the struct could not be made; a tileset
// without animation gives an empty one.
CScriptObject* Tileset_FramesStruct(const CBackground& b)
{
    CScriptObject* frames = NewPlainStruct();
    if (frames == nullptr) return nullptr;
    std::vector<double> row;
    for (int32_t t = 0; t < b.tileCount; ++t) {
        if (Background_AnimationTile(&b, t, 0) == 0) continue;
        row.clear();
        bool animates = false;
        for (int32_t f = 0; f < b.frameCount; ++f) {
            const int32_t tile = Background_AnimationTile(&b, t, f);
            // Tile 0 ends the sequence, so rows may be shorter than the frame count.
            if (tile == 0) break;
            if (tile != t) animates = true;
            row.push_back(double(tile));
        }
        // A tile that shows itself in every frame is left out.
        if (!animates) continue;
        RValue array;
        RValue_SetUndefined(&array);
        RValue_CreateNumberArray(&array, int32_t(row.size()), row.data());
        frames->AddValue(std::to_string(t).c_str(), &array, 0);
        RValue_Free(&array);
    }
    return frames;
}

void F_TilesetGetName(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetString(&result, Background_GetName(TilesetArg(argc, args)));
}

void F_TilesetGetInfo(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CBackground* b = Background_Get(TilesetArg(argc, args));
    // For an unknown tileset `result` stays as the caller set it.
    if (b == nullptr) return;
    CScriptObject* o = NewPlainStruct();
    if (o == nullptr) return;
    SetObject(result, o);
    o->AddReal("width", b->width);
    o->AddReal("height", b->height);
    // The page entry's texture takes precedence over the tileset's own.
    o->AddReal("texture", b->pageEntry != nullptr ? double(b->pageEntry->page) : double(b->texture));
    o->AddReal("tile_width", b->tileWidth);
    o->AddReal("tile_height", b->tileHeight);
    o->AddReal("tile_horizontal_separator", b->separatorX);
    o->AddReal("tile_vertical_separator", b->separatorY);
    o->AddReal("tile_border_x", b->borderX);
    o->AddReal("tile_border_y", b->borderY);
    o->AddReal("tile_columns", b->tileColumns);
    o->AddReal("tile_count", b->tileCount);
    o->AddReal("frame_count", b->frameCount);
    // A stored length of 100000 is reported as 100.
    o->AddReal("frame_length_ms", double(b->frameLength) / 1000.0);
    if (CScriptObject* frames = Tileset_FramesStruct(*b)) o->AddObject("frames", frames, 0);
}

void F_TilesetGetTexture(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CBackground* b = Background_Get(TilesetArg(argc, args));
    if (b == nullptr) {
        VM_Error("Trying to get texture from non-existing tileset.");
        return;
    }
    RValue_Free(&result);
    result.v64 = 0;
    // The pointer holds either the page entry's address or, without one, the texture id itself
    // cast to a pointer, so a consumer must tell the two apart.
    result.ptr = b->pageEntry != nullptr ? static_cast<void*>(b->pageEntry)
                                         : reinterpret_cast<void*>(intptr_t(b->texture));
    result.flags = 0;
    result.kind = VALUE_PTR;
}
