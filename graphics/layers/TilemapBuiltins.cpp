/*
 * Implements the script builtins that find, create, destroy, read, change and draw tilemaps, and
 * those that take apart and rebuild 32-bit tile words. A typical builtin stores a failure value in
 * the result, checks the argument count, looks the element up in the target room and overwrites
 * the result only when it has something to report. Cells form one row-major array of width times
 * height words, fetched through Cells() before use. The pixel builtins share one lookup that turns
 * a room point into a column and row. The table near the end ties script names to functions.
 */
#include "graphics/layers/TilemapBuiltins.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "game/Instance.h"
#include "game/Room.h"
#include "graphics/layers/ElementArgs.h"
#include "graphics/layers/LayerElementDraw.h"
#include "graphics/layers/LayerRoomData.h"
#include "graphics/device/Transforms.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/Background.h"
#include "graphics/device/RenderStateManager.h"
#include "vm/Error.h"
#include "vm/ScriptObject.h"

namespace {

// The low 19 bits of a tile word hold the tile index, so indices run from 0 to 524287.
constexpr uint32_t kIndexMask = 0x7FFFF;
// Exact complement of kIndexMask: and-ing with it zeroes the index and keeps the flags and the
// other high bits.
constexpr uint32_t kIndexClear = 0xFFF80000u;
// Orientation flags in bits 28, 29 and 30. Bits 19 to 27 and bit 31 have no name here, but the
// word builtins carry them through unchanged.
constexpr uint32_t kMirror = 0x10000000u, kFlip = 0x20000000u, kRotate = 0x40000000u;

void SetReal(RValue& r, double d) { RValue_SetReal(&r, d); }

bool Count(const char* name, int32_t argc, int32_t want)
{
    // Callers store their failure value before this check and return as soon as it is false, so a
    // wrong count leaves that value as the result.
    if (argc == want) return true;
    VM_Error("%s() - wrong number of arguments", name);
    return false;
}

// The tilemap of argument 0 in the target room; `warn` names the builtin
// whose "couldn't find" warning a miss prints (null: silent).
CLayerTilemapElement* FindMap(int32_t argc, RValue* args, const char* warn, bool needLayer)
{
    auto* t = ElementArgs_As<CLayerTilemapElement>(Layer_GetTargetRoom(), argc, args, 0, eLayerElement_Tilemap);
    // With needLayer set, an element that belongs to no layer counts as a miss, because the caller
    // depends on the layer, for instance for its offset.
    if (t != nullptr && needLayer && t->layer == nullptr) t = nullptr;
    if (t == nullptr && warn != nullptr) VM_Warning("%s() - couldn't find specified tilemap\n", warn);
    return t;
}

// Go through this rather than t->tiles: cells may still lie in the game data until it is called.
// Null means the map has no cells, which callers test before indexing.
uint32_t* Cells(CLayerTilemapElement* t) { return Layer_TilemapTiles(t); }

// A tile word (or a tile index) is an ordinary number: the 32-bit integer
// reader's low 32 bits, not the mask reader's saturation.
uint32_t TileWord(int32_t argc, const RValue* args, int32_t index)
{
    // The cast keeps the bit pattern, so a word that was handed out as a negative number comes
    // back whole: -2147483648 becomes 0x80000000.
    return static_cast<uint32_t>(Arg_GetInt32(argc, args, index));
}

uint32_t MaskedIndex(const CLayerTilemapElement* t, uint32_t word)
{
    // The map's own mask and the global mask both narrow the index before the range check. With
    // both masks all ones, word 0x10000005 gives 5. Only the check uses this value; the setters
    // store the word unmasked.
    return word & t->data_mask & g_TilemapGlobalMask & kIndexMask;
}

// Allocates a zero-filled cell array, reporting a request that cannot be
// met through the allocation error.
uint32_t* NewCells(int64_t cells)
{
    const uint64_t bytes = uint64_t(cells) * sizeof(uint32_t);
    // A count of zero, below zero or above INT32_MAX takes the same path as a failed calloc: an
    // error and null. Zeroed cells have index 0, which tile_get_empty reports as empty. The caller
    // owns the array, and it must be released with free, as Tilemap_Resize does.
    void* p = cells > 0 && cells <= INT32_MAX ? calloc(size_t(cells), sizeof(uint32_t)) : nullptr;
    if (p == nullptr) VM_Error("Memory allocation failed: Attempting to allocate %llu bytes\n", (unsigned long long)bytes);
    return static_cast<uint32_t*>(p);
}

// From a room point to a cell (single precision, as drawing places cells).
struct PixelCell {
    // While this is false, column and row stay -1 and must not be used as an index.
    bool inside = false;
    int32_t column = -1, row = -1;
};

PixelCell CellAt(const CLayerTilemapElement* t, const CBackground* ts, float px, float py)
{
    PixelCell c;
    // A map is placed relative to its layer, so the layer's offset is added to the element's own
    // position.
    const float ox = t->x + (t->layer != nullptr ? t->layer->xoffset : 0.0f);
    const float oy = t->y + (t->layer != nullptr ? t->layer->yoffset : 0.0f);
    // The product is taken in 64 bits before it becomes a float, so a large map cannot overflow a
    // 32-bit integer.
    const float extentW = float(int64_t(ts->tileWidth) * t->width);
    const float extentH = float(int64_t(ts->tileHeight) * t->height);
    const float dx = px - ox, dy = py - oy;
    // The left and top edges belong to the map, the right and bottom edges do not. The negated
    // comparisons also turn away NaN. A zero tile size gives a zero extent and returns here,
    // before the reciprocals below would divide by zero.
    if (!(dx >= 0.0f) || dx >= extentW || !(dy >= 0.0f) || dy >= extentH) return c;
    const float rw = 1.0f / float(ts->tileWidth), rh = 1.0f / float(ts->tileHeight);
    c.inside = true;
    // With tiles 16 wide, a point 40 to the right of the origin gives 40 * 0.0625 = 2.5, hence
    // column 2.
    c.column = int32_t(floorf(dx * rw));
    c.row = int32_t(floorf(dy * rh));
    return c;
}

void Clamp(PixelCell& c, const CLayerTilemapElement* t)
{
    // Multiplying by a rounded reciprocal can lift a point just inside the far edge to column ==
    // width, one past the last cell. Call this only when the cell is inside: that implies a
    // nonzero width and height, without which width - 1 would be no valid column.
    c.column = c.column < 0 ? 0 : (c.column >= t->width ? t->width - 1 : c.column);
    c.row = c.row < 0 ? 0 : (c.row >= t->height ? t->height - 1 : c.row);
}

float ClampDepth(float d) { return d < -16000.0f ? -16000.0f : (d > 16000.0f ? 16000.0f : d); }

CInstance* AsInstance(CInstance* self)
{
    // The running object may be of another kind than an instance, so its kind is read through
    // CScriptObject before anyone touches instance fields such as depth. Null stays null.
    return self != nullptr && reinterpret_cast<const CScriptObject*>(self)->objectKind == OBJECT_KIND_INSTANCE ? self
                                                                                                               : nullptr;
}

// --- Elements ------------------------------------------------------------

void F_layer_tilemap_get_id(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Set first so that each early return below leaves an invalid tilemap reference instead of a
    // stale result.
    RValue_SetRef(&result, REFTAG_TILEMAP, -1);
    if (!Count("layer_tilemap_get_id", argc, 1)) return;
    CLayer* layer = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (layer == nullptr) {
        VM_Warning("layer_tilemap_get_id() - specified tilemap not found\n");
        return;
    }
    CLayerElementBase* found = nullptr;
    if (layer->name != nullptr) {
        // A tilemap that carries the layer's own name, ignoring case, is preferred. The first
        // element with that name ends the search even if it is of another kind, and the fallback
        // below then decides.
        for (CLayerElementBase* e = layer->elements.first; e != nullptr; e = e->next) {
            if (e->name == nullptr || strcasecmp(e->name, layer->name) != 0) continue;
            if (e->Is(eLayerElement_Tilemap)) found = e;
            break;
        }
    }
    // Without a match by name, the search runs backwards from the end, so of two tilemaps on the
    // layer the later one in the list wins.
    for (CLayerElementBase* e = layer->elements.last; found == nullptr && e != nullptr; e = e->prev)
        if (e->Is(eLayerElement_Tilemap)) found = e;
    if (found == nullptr) return;
    // The returned pointer is dropped; the call is made for its effect, so that cells still in the
    // game data are taken over before the script gets the reference.
    Cells(static_cast<CLayerTilemapElement*>(found));
    RValue_SetRef(&result, REFTAG_TILEMAP, found->id);
}

void F_layer_tilemap_exists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, 0);
    if (!Count("layer_tilemap_exists", argc, 2)) return;
    CLayer* layer = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (layer == nullptr) {
        VM_Warning("layer_tilemap_exists() - specified tilemap not found\n");
        return;
    }
    const int32_t id = Arg_GetInt32(argc, args, 1);
    // Only the given layer is searched, not the whole room. The first element with the id settles
    // the answer: if it is not a tilemap, the result stays 0.
    for (CLayerElementBase* e = layer->elements.first; e != nullptr; e = e->next) {
        if (e->id != id) continue;
        if (e->Is(eLayerElement_Tilemap)) SetReal(result, 1);
        return;
    }
}

void F_layer_tilemap_create(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetRef(&result, REFTAG_TILEMAP, -1);
    if (!Count("layer_tilemap_create", argc, 6)) return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = LayerArg_Layer(room, argc, args, 0);
    if (layer == nullptr) {
        VM_Error("layer_tilemap_create() - could not find specified layer in current room\n");
        return;
    }
    const int32_t tileset = Arg_GetInt32(argc, args, 3);
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    int32_t width = Arg_GetInt32(argc, args, 4), height = Arg_GetInt32(argc, args, 5);
    // A negative or overflowing size gives a map without cells rather than
    // an allocation of a nonsense size.
    const int64_t cells = int64_t(width) * int64_t(height);
    // The 64-bit product exposes the overflow: 50000 by 50000 is 2500000000, above 2147483647, so
    // the map becomes 0 by 0.
    if (width < 0 || height < 0 || cells > INT32_MAX) width = height = 0;
    uint32_t* tiles = nullptr;
    // A map with a zero side skips the allocation, since NewCells would report zero cells as a
    // failure.
    if (width != 0 && height != 0) {
        // The cells are allocated before the element exists, so a failure returns with the room
        // untouched and the result still -1.
        tiles = NewCells(int64_t(width) * height);
        if (tiles == nullptr) return;
    }
    CLayerTilemapElement* t = CLayerManager::NewTilemapElement();
    t->tileset_index = tileset;
    t->x = x;
    t->y = y;
    t->width = width;
    t->height = height;
    // The element takes over the array; Tilemap_Resize later frees it through this pointer.
    t->tiles = tiles;
    t->id = g_NextElementId++;
    // The element joins the layer only after its id, size and cells are filled in, so it is never
    // listed half built.
    CLayerManager::AddElement(room, layer, t, false);
    RValue_SetRef(&result, REFTAG_TILEMAP, t->id);
}

void F_layer_tilemap_destroy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The result is -1 whether or not an element was destroyed, so scripts cannot read success
    // from it.
    SetReal(result, -1);
    if (!Count("layer_tilemap_destroy", argc, 1)) return;
    CRoom* room = Layer_GetTargetRoom();
    CLayerManager::DestroyElement(room, Arg_GetInt32(argc, args, 0));
}

// The tilemap of a 64-bit id argument with a layer and cells.
CLayerTilemapElement* MapWithCells64(int32_t argc, RValue* args)
{
    CRoom* room = Layer_GetTargetRoom();
    // Only the low 32 bits of the 64-bit argument form the id, so 0x100000005 looks up element 5.
    const int32_t id = int32_t(uint32_t(uint64_t(Arg_GetInt64(argc, args, 0))));
    if (room == nullptr) return nullptr;
    CLayerElementBase* e = CLayerManager::GetElementFromID(room, id);
    // Misses are silent here: the callers just see null and keep the failure value they stored
    // beforehand.
    if (e == nullptr || !e->Is(eLayerElement_Tilemap) || e->layer == nullptr) return nullptr;
    auto* t = static_cast<CLayerTilemapElement*>(e);
    return Cells(t) != nullptr ? t : nullptr;
}

void F_layer_tilemap_get_colmask(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetRef(&result, REFTAG_SPRITE, -1);
    CLayerTilemapElement* t = MapWithCells64(argc, args);
    if (t == nullptr) return;
    // A map's own mask sprite overrides that of its tileset. A negative value means no override,
    // and the tileset's mask is reported; without a tileset the result stays an invalid sprite
    // reference.
    if (t->colmask >= 0) {
        RValue_SetRef(&result, REFTAG_SPRITE, t->colmask);
        return;
    }
    if (const CBackground* ts = Background_Get(t->tileset_index)) RValue_SetRef(&result, REFTAG_SPRITE, ts->colmask);
}

void F_layer_tilemap_set_colmask(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    CLayerTilemapElement* t = MapWithCells64(argc, args);
    if (t == nullptr) return;
    const int32_t sprite = Arg_GetRef(argc, args, 1, REFTAG_SPRITE, false);
    const int32_t count = Sprite_TableCount();
    // The message counts arguments from one, so args[1] is reported as argument 2. Should VM_Error
    // return, an index outside the table leaves at once, while an index in range with an empty
    // slot runs on and is stopped by the null check on mask below.
    if (sprite < 0 || sprite >= count || Sprite_Get(sprite) == nullptr) {
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d",
                 g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "Unknown Function", 2, "sprite", sprite, count);
        if (sprite < 0 || sprite >= count) return;
    }
    const CBackground* ts = Background_Get(t->tileset_index);
    const CSprite* tsMask = ts != nullptr ? Sprite_Get(ts->colmask) : nullptr;
    const CSprite* mask = Sprite_Get(sprite);
    // The tileset's mask sprite is the reference for the expected size. If either sprite is
    // missing, the map keeps its previous mask and the result stays -1.
    if (tsMask == nullptr || mask == nullptr) return;
    if (mask->width != tsMask->width || mask->height != tsMask->height)
        VM_Error("layer_tilemap_set_colmask size mismatch, expecting %d by %d and received %d by %d\n", tsMask->width,
                 tsMask->height, mask->width, mask->height);
    t->colmask = sprite;
    SetReal(result, 0);
}

// --- Properties ------------------------------------------------------------

void F_tilemap_tileset(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("tilemap_tileset", argc, 2)) return;
    // The tileset index is stored as given; the builtins that need the tileset look it up with
    // Background_Get at the time of use and handle a null. The result is -1 on success as well as
    // on a miss.
    if (CLayerTilemapElement* t = FindMap(argc, args, nullptr, false)) t->tileset_index = Arg_GetInt32(argc, args, 1);
}

void F_tilemap_x(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("tilemap_x", argc, 2)) return;
    if (CLayerTilemapElement* t = FindMap(argc, args, nullptr, false)) t->x = Arg_GetFloat(argc, args, 1);
}

void F_tilemap_y(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("tilemap_y", argc, 2)) return;
    if (CLayerTilemapElement* t = FindMap(argc, args, nullptr, false)) t->y = Arg_GetFloat(argc, args, 1);
}

void F_tilemap_get_tileset(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("tilemap_get_tileset", argc, 1)) return;
    // From here on the failure value is an invalid tileset reference; a wrong argument count
    // leaves the plain number -1.
    RValue_SetRef(&result, REFTAG_TILESET, -1);
    if (CLayerTilemapElement* t = FindMap(argc, args, nullptr, false)) RValue_SetRef(&result, REFTAG_TILESET, t->tileset_index);
}

// Shared body of the tile width and tile height getters; `height` picks the side. A missing map
// gives a silent -1, while a map whose tileset cannot be found raises an error.
void TileSize(const char* name, bool height, RValue& result, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count(name, argc, 1)) return;
    CLayerTilemapElement* t = FindMap(argc, args, nullptr, false);
    if (t == nullptr) return;
    const CBackground* ts = Background_Get(t->tileset_index);
    if (ts == nullptr) {
        VM_Error("%s() - could not find tileset for this map", name);
        return;
    }
    SetReal(result, height ? ts->tileHeight : ts->tileWidth);
}

void F_tilemap_get_tile_width(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { TileSize("tilemap_get_tile_width", false, r, argc, args); }
void F_tilemap_get_tile_height(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { TileSize("tilemap_get_tile_height", true, r, argc, args); }

// Selects the field GetProp returns, so four getters can share its checks.
enum class Prop { Width, Height, X, Y };

void GetProp(const char* name, Prop p, RValue& result, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count(name, argc, 1)) return;
    CLayerTilemapElement* t = FindMap(argc, args, nullptr, false);
    if (t == nullptr) return;
    switch (p) {
    case Prop::Width: SetReal(result, t->width); break;
    case Prop::Height: SetReal(result, t->height); break;
    // This is the element's own position, without the layer offset that CellAt adds when it places
    // the map in the room.
    case Prop::X: SetReal(result, t->x); break;
    case Prop::Y: SetReal(result, t->y); break;
    }
}

void F_tilemap_get_width(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetProp("tilemap_get_width", Prop::Width, r, argc, args); }
void F_tilemap_get_height(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetProp("tilemap_get_height", Prop::Height, r, argc, args); }
void F_tilemap_get_x(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetProp("tilemap_get_x", Prop::X, r, argc, args); }
void F_tilemap_get_y(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetProp("tilemap_get_y", Prop::Y, r, argc, args); }

// Changes one side and passes the other as it is. Tilemap_Resize lifts values below 1, so setting
// the width of a 20 by 10 map to 0 leaves it 1 by 10. The result is -1 in any case.
void SetSize(const char* name, bool height, RValue& result, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count(name, argc, 2)) return;
    CLayerTilemapElement* t = FindMap(argc, args, nullptr, false);
    if (t == nullptr) return;
    const int32_t n = Arg_GetInt32(argc, args, 1);
    Tilemap_Resize(t, height ? t->width : n, height ? n : t->height);
}

void F_tilemap_set_width(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { SetSize("tilemap_set_width", false, r, argc, args); }
void F_tilemap_set_height(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { SetSize("tilemap_set_height", true, r, argc, args); }

void F_tilemap_get_frame(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("tilemap_get_frame", argc, 1)) return;
    if (CLayerTilemapElement* t = FindMap(argc, args, "tilemap_get_frame", false)) SetReal(result, t->frame);
}

void F_tilemap_set_mask(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("tilemap_set_mask", argc, 2)) return;
    // Changing the mask leaves the stored words alone: it takes part in the index checks of the
    // cell setters, through MaskedIndex.
    if (CLayerTilemapElement* t = FindMap(argc, args, "tilemap_set_mask", false)) t->data_mask = Arg_GetUInt32(argc, args, 1);
}

void F_tilemap_get_mask(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("tilemap_get_mask", argc, 1)) return;
    if (CLayerTilemapElement* t = FindMap(argc, args, "tilemap_get_mask", false)) SetReal(result, t->data_mask);
}

void F_tilemap_set_global_mask(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("tilemap_set_global_mask", argc, 1)) return;
    // One value shared by the tilemaps and by draw_tile, combined with a map's own mask wherever
    // MaskedIndex is used.
    g_TilemapGlobalMask = Arg_GetUInt32(argc, args, 0);
}

void F_tilemap_get_global_mask(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    SetReal(result, g_TilemapGlobalMask);
}

// --- Cells -----------------------------------------------------------------

void F_tilemap_set(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The cell setters answer 1 when the word was stored and 0 otherwise, unlike the property
    // setters, which leave -1.
    SetReal(result, 0);
    if (argc != 4) {
        VM_Error("tilemap_set() - wrong number of arguments\n");
        return;
    }
    CLayerTilemapElement* t = FindMap(argc, args, "tilemap_set", false);
    if (t == nullptr) return;
    uint32_t* cells = Cells(t);
    if (cells == nullptr) {
        VM_Warning("tilemap_set() - tilemap is 0 by 0, not setting anything\n");
        return;
    }
    const uint32_t word = TileWord(argc, args, 1);
    const int32_t cx = Arg_GetInt32(argc, args, 2), cy = Arg_GetInt32(argc, args, 3);
    // A position outside the grid is ignored without a warning. The test also has to precede the
    // write, since it is what bounds the array index.
    if (cx < 0 || cx >= t->width || cy < 0 || cy >= t->height) return;
    // The index can be checked only against a known tileset; if the lookup gives null, the word is
    // stored without this check.
    if (const CBackground* ts = Background_Get(t->tileset_index)) {
        // Valid indices run from 0 to tileCount - 1: with 64 tiles, 63 passes and 64 is refused.
        // Widening to 64 bits avoids a comparison of mixed signs.
        if (int64_t(MaskedIndex(t, word)) >= ts->tileCount) {
            VM_Warning("tilemap_set() - tile index outside tile set size\n");
            return;
        }
    }
    // Row-major position: in a map 20 wide, column 3 of row 2 is cell 2 * 20 + 3 = 43. The whole
    // word is stored, flags included.
    cells[int64_t(cy) * t->width + cx] = word;
    SetReal(result, 1);
}

// The pixel builtins share their checks: element with a layer, cells, tile
// set, then the point.
struct PixelTarget {
    CLayerTilemapElement* map = nullptr;
    const CBackground* tileset = nullptr;
    // Borrowed from the map: Tilemap_Resize frees the array, so this pointer must not be kept
    // across a resize.
    uint32_t* cells = nullptr;
    PixelCell cell;
};

// Fills `out` step by step and returns false after reporting the first thing missing. True means
// only that map, cells and tileset exist; the point may still lie outside, so callers must test
// cell.inside too. pointArg is the position of x, with y following: 2 for the setter, whose word
// comes first, and 1 for the getters.
bool PixelLookup(const char* name, int32_t argc, RValue* args, int32_t pointArg, PixelTarget* out)
{
    out->map = FindMap(argc, args, name, true);
    if (out->map == nullptr) return false;
    out->cells = Cells(out->map);
    if (out->cells == nullptr) {
        VM_Error("%s() - tilemap element corrupted%s", name, strcmp(name, "tilemap_set_at_pixel") == 0 ? "\n" : "");
        return false;
    }
    out->tileset = Background_Get(out->map->tileset_index);
    if (out->tileset == nullptr) {
        VM_Error("%s() - could not find tileset for this map%s", name, strcmp(name, "tilemap_set_at_pixel") == 0 ? "\n" : "");
        return false;
    }
    const float px = Arg_GetFloat(argc, args, pointArg), py = Arg_GetFloat(argc, args, pointArg + 1);
    out->cell = CellAt(out->map, out->tileset, px, py);
    return true;
}

void F_tilemap_set_at_pixel(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, 0);
    if (!Count("tilemap_set_at_pixel", argc, 4)) return;
    PixelTarget p;
    // The lookup must come first in this condition, because the cell is computed only when it
    // succeeds. A point outside the map leaves the result 0 without a warning.
    if (!PixelLookup("tilemap_set_at_pixel", argc, args, 2, &p) || !p.cell.inside) return;
    Clamp(p.cell, p.map);
    const uint32_t word = TileWord(argc, args, 1);
    // PixelLookup has already ensured a tileset, so the index is checked here unconditionally,
    // whereas tilemap_set skips the check when it finds none.
    if (int64_t(MaskedIndex(p.map, word)) >= p.tileset->tileCount) {
        VM_Warning("tilemap_set_at_pixel() - tile index outside tile set count\n");
        return;
    }
    p.cells[int64_t(p.cell.row) * p.map->width + p.cell.column] = word;
    SetReal(result, 1);
}

void F_tilemap_get(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("tilemap_get", argc, 3)) return;
    CLayerTilemapElement* t = FindMap(argc, args, "tilemap_get", false);
    if (t == nullptr) return;
    const uint32_t* cells = Cells(t);
    if (cells == nullptr) {
        VM_Error("tilemap_get() - tilemap element corrupted");
        return;
    }
    const int32_t cx = Arg_GetInt32(argc, args, 1), cy = Arg_GetInt32(argc, args, 2);
    // A position outside the grid answers -1 and reports nothing.
    if (cx < 0 || cx >= t->width || cy < 0 || cy >= t->height) return;
    // The unsigned word converts to a number from 0 to 4294967295, so a stored cell can never be
    // mistaken for the failure value -1.
    SetReal(result, cells[int64_t(cy) * t->width + cx]);
}

void F_tilemap_get_at_pixel(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("tilemap_get_at_pixel", argc, 3)) return;
    PixelTarget p;
    if (!PixelLookup("tilemap_get_at_pixel", argc, args, 1, &p) || !p.cell.inside) return;
    Clamp(p.cell, p.map);
    SetReal(result, p.cells[int64_t(p.cell.row) * p.map->width + p.cell.column]);
}

// Shared body of the two cell position getters. With the map's origin at x 100 and tiles 32 wide,
// a point at x 170 gives 70 / 32 = 2.1875, so column 2. A point outside the map gives -1.
void CellAtPixel(const char* name, bool row, RValue& result, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count(name, argc, 3)) return;
    PixelTarget p;
    if (!PixelLookup(name, argc, args, 1, &p) || !p.cell.inside) return;
    SetReal(result, row ? p.cell.row : p.cell.column);
}

void F_tilemap_get_cell_x_at_pixel(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { CellAtPixel("tilemap_get_cell_x_at_pixel", false, r, argc, args); }
void F_tilemap_get_cell_y_at_pixel(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { CellAtPixel("tilemap_get_cell_y_at_pixel", true, r, argc, args); }

void F_tilemap_clear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("tilemap_clear", argc, 2)) return;
    // The null name makes a missing map silent, but a map found without cells is reported as an
    // error below.
    CLayerTilemapElement* t = FindMap(argc, args, nullptr, true);
    if (t == nullptr) return;
    uint32_t* cells = Cells(t);
    if (cells == nullptr) {
        VM_Error("tilemap_clear() - tilemap element corrupted");
        return;
    }
    const uint32_t word = TileWord(argc, args, 1);
    const int64_t n = int64_t(t->width) * t->height;
    // The same word goes into every cell: 0 empties the map, another value fills it with that tile
    // and its flags. The result stays -1.
    for (int64_t i = 0; i < n; ++i) cells[i] = word;
}

// --- Drawing ---------------------------------------------------------------

float DrawDepth(CInstance* self, bool selfDepth)
{
    // A forced depth takes precedence over the other sources and is returned without clamping.
    if (g_LayerForceDrawDepth) return g_LayerForcedDepth;
    CInstance* inst = selfDepth ? AsInstance(self) : nullptr;
    // Without a usable instance the current draw depth applies. Either one is held to the range
    // -16000 to 16000, so a depth of 20000 draws at 16000.
    return ClampDepth(inst != nullptr ? inst->depth : GR_DrawDepth);
}

void F_draw_tilemap(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("draw_tilemap", argc, 3)) return;
    CLayerTilemapElement* t = FindMap(argc, args, "draw_tilemap", false);
    if (t == nullptr) return;
    if (Cells(t) == nullptr) {
        VM_Error("draw_tilemap() - tilemap element corrupted");
        return;
    }
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    const float rect[4] = {g_VisibleRect.left, g_VisibleRect.top, g_VisibleRect.right, g_VisibleRect.bottom};
    // The rectangle is passed as left, top, right, bottom. The false keeps the caller's own depth
    // out of it: a whole tilemap uses the current draw depth, while draw_tile uses the depth of
    // the calling instance.
    Layer_DrawTilemap(rect, nullptr, t, x, y, DrawDepth(self, false));
}

void F_draw_tile(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("draw_tile", argc, 5)) return;
    const int32_t index = Arg_GetInt32(argc, args, 0);
    // The first argument is a tileset index, not a tilemap element, so no map and no map mask take
    // part in this builtin.
    const CBackground* ts = Background_Get(index);
    if (ts == nullptr) {
        VM_Warning("draw_tile() - couldn't find specified tilemap\n");
        return;
    }
    const uint32_t word = TileWord(argc, args, 1);
    // This check uses the index without the global mask; the mask is applied only for the frame
    // table entry below.
    if (int64_t(word & kIndexMask) >= ts->tileCount) {
        VM_Warning("draw_tile() - tile index outside tile set count\n");
        return;
    }
    const int32_t frame = Arg_GetInt32(argc, args, 2);
    const float x = Arg_GetFloat(argc, args, 3), y = Arg_GetFloat(argc, args, 4);
    // The frame table is read at index x frames per tile + frame remainder:
    // with no frames, or an entry outside the table, nothing is drawn.
    if (ts->frameCount <= 0) return;
    // With 4 frames per tile, index 5 and frame 6 give 5 * 4 + 6 % 4 = 22. The remainder keeps the
    // sign of the frame, so tile 0 with frame -1 gives -1, which the next line rejects.
    const int64_t entry = int64_t(word & g_TilemapGlobalMask & kIndexMask) * ts->frameCount + frame % ts->frameCount;
    if (entry < 0 || entry >= int64_t(ts->tileCount) * ts->frameCount) return;
    Layer_DrawTile(index, word, double(frame), x, y, DrawDepth(self, true));
}

// --- Tile words ------------------------------------------------------------

bool Word(const char* name, int32_t argc, int32_t want)
{
    return Count(name, argc, want);
}

void F_tile_set_empty(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Word("tile_set_empty", argc, 1)) return;
    // Only the index is cleared: 0x10000005 becomes 0x10000000 and keeps its mirror flag. The word
    // builtins return a signed number, so a word with bit 31 set comes out negative.
    SetReal(result, int32_t(TileWord(argc, args, 0) & kIndexClear));
}

void F_tile_set_index(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Word("tile_set_index", argc, 2)) return;
    const uint32_t word = TileWord(argc, args, 0);
    const uint32_t index = TileWord(argc, args, 1);
    // The old index is cleared before the new one is or-ed in, otherwise bits of both would mix:
    // word 0x20000003 with index 7 gives 0x20000007.
    SetReal(result, int32_t((word & kIndexClear) | index));
}

void SetFlag(const char* name, uint32_t bit, RValue& result, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Word(name, argc, 2)) return;
    const float flag = Arg_GetFloat(argc, args, 1);
    const uint32_t word = TileWord(argc, args, 0);
    // Values above 0.5 set the bit; 0.5 itself, lower values and NaN clear it. Setting kFlip on
    // word 5 gives 0x20000005, or 536870917.
    SetReal(result, int32_t(flag > 0.5f ? word | bit : word & ~bit));
}

void F_tile_set_mirror(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { SetFlag("tile_set_mirror", kMirror, r, argc, args); }
void F_tile_set_flip(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { SetFlag("tile_set_flip", kFlip, r, argc, args); }
void F_tile_set_rotate(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { SetFlag("tile_set_rotate", kRotate, r, argc, args); }

enum class WordPart { Empty, Index, Mirror, Flip, Rotate };

// Reads one part of a word given as a plain number. No map is involved, so neither the map mask
// nor the global mask applies.
void GetPart(const char* name, WordPart part, RValue& result, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Word(name, argc, 1)) return;
    const uint32_t w = TileWord(argc, args, 0);
    switch (part) {
    // Empty means index 0 whatever the flags say, so 0x10000000 still counts as empty.
    case WordPart::Empty: SetReal(result, (w & kIndexMask) == 0 ? 1 : 0); break;
    case WordPart::Index: SetReal(result, w & kIndexMask); break;
    case WordPart::Mirror: SetReal(result, (w & kMirror) != 0 ? 1 : 0); break;
    case WordPart::Flip: SetReal(result, (w & kFlip) != 0 ? 1 : 0); break;
    case WordPart::Rotate: SetReal(result, (w & kRotate) != 0 ? 1 : 0); break;
    }
}

// The names passed in these five wrappers serve only the argument count error; scripts call the
// functions by the tile_get_ names in the table below.
void F_tile_get_empty(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetPart("tilemap_tile_get_empty", WordPart::Empty, r, argc, args); }
void F_tile_get_index(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetPart("tilemap_tile_get_index", WordPart::Index, r, argc, args); }
void F_tile_get_mirror(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetPart("tilemap_tile_get_mirror", WordPart::Mirror, r, argc, args); }
void F_tile_get_flip(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetPart("tilemap_tile_get_flip", WordPart::Flip, r, argc, args); }
void F_tile_get_rotate(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetPart("tilemap_tile_get_rotate", WordPart::Rotate, r, argc, args); }

} // namespace

bool Tilemap_Resize(CLayerTilemapElement* t, int32_t width, int32_t height)
{
    if (t == nullptr) return false;
    // The comparison uses the requested size before it is raised to 1, so asking a 0 by 0 map for
    // 0 by 0 succeeds and leaves it without cells.
    if (width == t->width && height == t->height) return true;
    // Both sides are raised, not just the changed one: setting the width of a 0 by 0 map to 5
    // yields 5 by 1.
    if (width < 1) width = 1;
    if (height < 1) height = 1;
    const uint32_t* old = Cells(t); // cells still in the game data become owned first
    uint32_t* fresh = NewCells(int64_t(width) * height);
    if (fresh == nullptr) return false;
    // A map that had no cells has nothing to copy and starts with the zeroed array.
    if (old != nullptr) {
        // Rows are copied one at a time because the row length changes. From 4 by 3 to 6 by 2, two
        // rows of 4 cells move, and row 1 goes from offset 4 to offset 6.
        const int32_t rows = height < t->height ? height : t->height;
        const int32_t cols = width < t->width ? width : t->width;
        for (int32_t r = 0; r < rows; ++r)
            memcpy(fresh + int64_t(r) * width, old + int64_t(r) * t->width, size_t(cols) * sizeof(uint32_t));
    }
    // The old array may go only after the copy, which reads from it, and width and height change
    // last because the copy uses the old width as its stride. Pointers obtained earlier from
    // Cells() are invalid from here on.
    free(t->tiles);
    t->tiles = fresh;
    t->width = width;
    t->height = height;
    return true;
}

// A builtin needs a row here to be found by name.
const ElementBuiltinRow g_TilemapBuiltins[] = {
    {"layer_tilemap_get_id", F_layer_tilemap_get_id},
    {"layer_tilemap_exists", F_layer_tilemap_exists},
    {"layer_tilemap_get_colmask", F_layer_tilemap_get_colmask},
    {"layer_tilemap_set_colmask", F_layer_tilemap_set_colmask},
    {"layer_tilemap_create", F_layer_tilemap_create},
    {"layer_tilemap_destroy", F_layer_tilemap_destroy},
    {"tilemap_tileset", F_tilemap_tileset},
    {"tilemap_x", F_tilemap_x},
    {"tilemap_y", F_tilemap_y},
    {"tilemap_set", F_tilemap_set},
    {"tilemap_set_at_pixel", F_tilemap_set_at_pixel},
    {"tilemap_get_tileset", F_tilemap_get_tileset},
    {"tilemap_get_tile_width", F_tilemap_get_tile_width},
    {"tilemap_get_tile_height", F_tilemap_get_tile_height},
    {"tilemap_get_width", F_tilemap_get_width},
    {"tilemap_get_height", F_tilemap_get_height},
    {"tilemap_set_width", F_tilemap_set_width},
    {"tilemap_set_height", F_tilemap_set_height},
    {"tilemap_get_x", F_tilemap_get_x},
    {"tilemap_get_y", F_tilemap_get_y},
    {"tilemap_get", F_tilemap_get},
    {"tilemap_get_at_pixel", F_tilemap_get_at_pixel},
    {"tilemap_get_cell_x_at_pixel", F_tilemap_get_cell_x_at_pixel},
    {"tilemap_get_cell_y_at_pixel", F_tilemap_get_cell_y_at_pixel},
    {"tilemap_clear", F_tilemap_clear},
    {"draw_tilemap", F_draw_tilemap},
    {"draw_tile", F_draw_tile},
    {"tilemap_set_global_mask", F_tilemap_set_global_mask},
    {"tilemap_get_global_mask", F_tilemap_get_global_mask},
    {"tilemap_set_mask", F_tilemap_set_mask},
    {"tilemap_get_mask", F_tilemap_get_mask},
    {"tilemap_get_frame", F_tilemap_get_frame},
    {"tile_set_empty", F_tile_set_empty},
    {"tile_set_index", F_tile_set_index},
    {"tile_set_flip", F_tile_set_flip},
    {"tile_set_mirror", F_tile_set_mirror},
    {"tile_set_rotate", F_tile_set_rotate},
    {"tile_get_empty", F_tile_get_empty},
    {"tile_get_index", F_tile_get_index},
    {"tile_get_flip", F_tile_get_flip},
    {"tile_get_mirror", F_tile_get_mirror},
    {"tile_get_rotate", F_tile_get_rotate},
};
// Derived from the array itself, so a row added or removed above needs no change here.
const int32_t g_TilemapBuiltinCount = int32_t(sizeof g_TilemapBuiltins / sizeof g_TilemapBuiltins[0]);
