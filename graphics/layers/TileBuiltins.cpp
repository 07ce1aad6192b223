/*
 * Lets scripts create, find, change and destroy tile elements on the layers of the target room,
 * through a table of names and functions at the end. Single properties go through one shared
 * setter and one shared getter, with macros making a small wrapper for each builtin. The source
 * region is handled apart, as its four numbers are read and written together. Every builtin puts a
 * default in its result first and returns early on a problem, so the result is defined on each
 * path.
 */
#include "graphics/layers/TileBuiltins.h"

#include "game/Room.h"
#include "graphics/layers/ElementArgs.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

namespace {

void SetReal(RValue& r, double d) { RValue_SetReal(&r, d); }

// The argument-count error of the property builtins names the builtin in
// double quotes.
bool QuotedCount(const char* name, int32_t argc, int32_t want)
{
    if (argc == want) return true;
    VM_Error("\"%s\"() - wrong number of arguments", name);
    return false;
}

CLayerTileElement* FindTile(int32_t argc, RValue* args)
{
    // A null return means there is no tile to work on; callers then leave the default result in
    // place.
    return ElementArgs_As<CLayerTileElement>(Layer_GetTargetRoom(), argc, args, 0, eLayerElement_Tile);
}

// The values only choose a case in Set and Get, so their order is free.
enum class Field { Sprite, XScale, YScale, Blend, Alpha, X, Y, Visible };

void Set(const char* name, Field f, RValue& result, int32_t argc, RValue* args)
{
    // This is the final result for success as well: no setter reports whether the tile was found.
    SetReal(result, -1);
    if (!QuotedCount(name, argc, 2)) return;
    CLayerTileElement* t = FindTile(argc, args);
    if (t == nullptr) return;
    switch (f) {
    case Field::Sprite: t->sprite_index = Arg_GetInt32(argc, args, 1); break;
    case Field::XScale: t->image_xscale = Arg_GetFloat(argc, args, 1); break;
    case Field::YScale: t->image_yscale = Arg_GetFloat(argc, args, 1); break;
    case Field::Blend: t->image_blend = uint32_t(Arg_GetInt32(argc, args, 1)); break;
    case Field::Alpha: t->image_alpha = Arg_GetFloat(argc, args, 1); break;
    case Field::X: t->x = Arg_GetFloat(argc, args, 1); break;
    case Field::Y: t->y = Arg_GetFloat(argc, args, 1); break;
    // Read as a real and compared with zero, so 0.5 counts as visible, where a conversion to an
    // integer would make it 0.
    case Field::Visible: t->visible = Arg_GetReal(argc, args, 1) != 0.0 ? 1 : 0; break;
    }
}

void Get(const char* name, Field f, double missing, RValue& result, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!QuotedCount(name, argc, 1)) return;
    // From here on the default means a missing tile and no longer a wrong count.
    // layer_tile_get_xscale gives -1 for a wrong count and 1 for an id that names no tile.
    SetReal(result, missing);
    CLayerTileElement* t = FindTile(argc, args);
    if (t == nullptr) return;
    switch (f) {
    case Field::Sprite: SetReal(result, t->sprite_index); break;
    case Field::XScale: SetReal(result, t->image_xscale); break;
    case Field::YScale: SetReal(result, t->image_yscale); break;
    case Field::Blend: SetReal(result, t->image_blend); break;
    case Field::Alpha: SetReal(result, t->image_alpha); break;
    case Field::X: SetReal(result, t->x); break;
    case Field::Y: SetReal(result, t->y); break;
    case Field::Visible: SetReal(result, t->visible != 0 ? 1 : 0); break;
    }
}

// Pastes the name into the function name and also passes it as a string for the error text, so the
// two cannot drift apart.
#define TILE_SETTER(fn, f) \
    void F_##fn(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { Set(#fn, Field::f, r, argc, args); }
#define TILE_GETTER(fn, f, missing) \
    void F_##fn(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { Get(#fn, Field::f, missing, r, argc, args); }

// layer_tile_change writes the same field that layer_tile_get_sprite reads. The last column of the
// getters is the answer for a missing tile: -1 for the sprite, 1 for the scales and 0 for the
// rest.
TILE_SETTER(layer_tile_change, Sprite)
TILE_SETTER(layer_tile_xscale, XScale)
TILE_SETTER(layer_tile_yscale, YScale)
TILE_SETTER(layer_tile_blend, Blend)
TILE_SETTER(layer_tile_alpha, Alpha)
TILE_SETTER(layer_tile_x, X)
TILE_SETTER(layer_tile_y, Y)
TILE_SETTER(layer_tile_visible, Visible)
TILE_GETTER(layer_tile_get_sprite, Sprite, -1)
TILE_GETTER(layer_tile_get_xscale, XScale, 1)
TILE_GETTER(layer_tile_get_yscale, YScale, 1)
TILE_GETTER(layer_tile_get_blend, Blend, 0)
TILE_GETTER(layer_tile_get_alpha, Alpha, 0)
TILE_GETTER(layer_tile_get_x, X, 0)
TILE_GETTER(layer_tile_get_y, Y, 0)
TILE_GETTER(layer_tile_get_visible, Visible, 0)

void F_layer_tile_region(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (argc != 5) {
        VM_Error("layer_tile_region() - wrong number of arguments");
        return;
    }
    CLayerTileElement* t = FindTile(argc, args);
    if (t == nullptr) return;
    // The numbers are stored as given, with no check against the size of the sprite.
    t->xo = Arg_GetInt32(argc, args, 1);
    t->yo = Arg_GetInt32(argc, args, 2);
    t->width = Arg_GetInt32(argc, args, 3);
    t->height = Arg_GetInt32(argc, args, 4);
}

void F_layer_tile_get_region(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // A missing tile leaves the number -1 here and not an array, so a script has to check what it
    // got before indexing it.
    SetReal(result, -1);
    if (argc != 1) {
        VM_Error("layer_tile_get_region() - wrong number of arguments");
        return;
    }
    CLayerTileElement* t = FindTile(argc, args);
    if (t == nullptr) return;
    // The same order as arguments 1 to 4 of layer_tile_region, so the entries can be passed
    // straight back. A double holds every 32-bit integer exactly.
    const double region[4] = {double(t->xo), double(t->yo), double(t->width), double(t->height)};
    RValue_CreateNumberArray(&result, 4, region);
}

void F_layer_tile_exists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, 0);
    if (argc != 1 && argc != 2) {
        VM_Error("layer_tile_exists() - takes one or two parameters");
        return;
    }
    CRoom* room = Layer_GetTargetRoom();
    // The two forms ask different things. With one argument the id is looked up in the whole room
    // and an element of whatever kind gives 1; with two, it must be a tile on the given layer.
    if (argc == 1) {
        const int32_t id = Arg_GetInt32(argc, args, 0);
        if (room != nullptr && CLayerManager::GetElementFromID(room, id) != nullptr) SetReal(result, 1);
        return;
    }
    CLayer* layer = LayerArg_Layer(room, argc, args, 0);
    if (layer == nullptr) return;
    const int32_t id = Arg_GetInt32(argc, args, 1);
    for (CLayerElementBase* e = layer->elements.first; e != nullptr; e = e->next) {
        if (e->id != id) continue;
        if (e->Is(eLayerElement_Tile)) SetReal(result, 1);
        // The first element with the id ends the search, whether or not it is a tile.
        return;
    }
}

void F_layer_tile_create(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The arguments are layer, x, y, sprite, xo, yo, width and height, in that order.
    SetReal(result, -1);
    if (argc != 8) {
        VM_Error("layer_tile_create() - wrong number of arguments");
        return;
    }
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = LayerArg_Layer(room, argc, args, 0);
    if (layer == nullptr) {
        // A layer that is not found is only a warning, while a wrong count above is an error; the
        // result is -1 in both cases.
        VM_Warning("layer_tile_create() - could not find specified layer in current room\n");
        return;
    }
    // Made only once the layer is known, so the early returns have no element to release.
    CLayerTileElement* t = CLayerManager::NewTileElement();
    t->sprite_index = Arg_GetInt32(argc, args, 3);
    t->x = Arg_GetFloat(argc, args, 1);
    t->y = Arg_GetFloat(argc, args, 2);
    t->xo = Arg_GetInt32(argc, args, 4);
    t->yo = Arg_GetInt32(argc, args, 5);
    t->width = Arg_GetInt32(argc, args, 6);
    t->height = Arg_GetInt32(argc, args, 7);
    t->visible = 1;
    // The tile is filled in before it is handed to the manager, and what the manager returns
    // becomes the result. The last argument says whether the target room is the running one.
    SetReal(result, CLayerManager::AddNewElement(room, layer, t, room == g_RunRoom));
}

void F_layer_tile_destroy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (argc != 1) {
        VM_Error("layer_tile_destroy() - wrong number of arguments");
        return;
    }
    CRoom* room = Layer_GetTargetRoom();
    const int32_t id = Arg_GetInt32(argc, args, 0);
    // The id is passed on without FindTile's request for a tile, and the result stays -1 whatever
    // comes of it.
    CLayerManager::DestroyElement(room, id);
}

} // namespace

// The extern declaration in the included header gives this const table external linkage; without
// it the table could not be seen from other source files.
const ElementBuiltinRow g_TileElementBuiltins[] = {
    {"layer_tile_exists", F_layer_tile_exists},
    {"layer_tile_create", F_layer_tile_create},
    {"layer_tile_destroy", F_layer_tile_destroy},
    {"layer_tile_change", F_layer_tile_change},
    {"layer_tile_xscale", F_layer_tile_xscale},
    {"layer_tile_yscale", F_layer_tile_yscale},
    {"layer_tile_blend", F_layer_tile_blend},
    {"layer_tile_alpha", F_layer_tile_alpha},
    {"layer_tile_x", F_layer_tile_x},
    {"layer_tile_y", F_layer_tile_y},
    {"layer_tile_region", F_layer_tile_region},
    {"layer_tile_visible", F_layer_tile_visible},
    {"layer_tile_get_sprite", F_layer_tile_get_sprite},
    {"layer_tile_get_xscale", F_layer_tile_get_xscale},
    {"layer_tile_get_yscale", F_layer_tile_get_yscale},
    {"layer_tile_get_blend", F_layer_tile_get_blend},
    {"layer_tile_get_alpha", F_layer_tile_get_alpha},
    {"layer_tile_get_x", F_layer_tile_get_x},
    {"layer_tile_get_y", F_layer_tile_get_y},
    {"layer_tile_get_region", F_layer_tile_get_region},
    {"layer_tile_get_visible", F_layer_tile_get_visible},
};
// Computed here, where the size of the array is known, and grows with the table.
const int32_t g_TileElementBuiltinCount = int32_t(sizeof g_TileElementBuiltins / sizeof g_TileElementBuiltins[0]);
