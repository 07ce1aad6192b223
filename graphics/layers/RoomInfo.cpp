// room_get_info: a room's settings, views, layers with their elements and
// its placed instances as one nested struct. It reads room templates (game/)
// and their layers (here), so it lives with the layers.
#include "graphics/layers/RoomInfo.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/Layer.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/LayerRoomData.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Method.h"
#include "vm/NeighbourServices.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"

namespace {

// Most tile words one "tiles" array holds; a run-length coded map also
// holds no more than its runs can produce (a 5-byte run gives 128 words).
constexpr int64_t kMaxInfoTiles = int64_t(1) << 24;

// Null when the object could not be allocated. Nothing holds the new struct yet, so each caller
// stores it in a parent, an array element or the builtin's result before adding members to it.
CScriptObject* NewPlainStruct()
{
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (o != nullptr) Struct_InitPlain(o);
    return o;
}

// An array of n undefined values stored under `name`; null when it could
// not be made. The parent holds it before anything is put into it.
RefArray* AddArray(CScriptObject* parent, const char* name, int64_t n)
{
    RefArray* a = RefArray_Create();
    if (a == nullptr) return nullptr;
    // The range is tested before the narrowing cast: a count of 4294967296 would otherwise be cut
    // to 0 and pass as a valid empty array.
    if (n < 0 || n > INT32_MAX || !a->Resize(int32_t(n))) {
        // No parent holds the array at this point, so it has to be freed here.
        RefArray_Free(a);
        return nullptr;
    }
    a->ownerStamp = g_ArrayOwnerStamp;
    RValue v;
    // All 64 bits are cleared before the pointer is written, so no stale upper half stays behind
    // where pointers are 32 bits wide.
    v.v64 = 0;
    v.arr = a;
    v.flags = 0;
    v.kind = VALUE_ARRAY;
    parent->AddValue(name, &v, 0);
    // The local value gives up its hold. From here on the returned pointer is borrowed from the
    // parent's entry, and callers fill the array but must not free it.
    RValue_Free(&v);
    return a;
}

// A new struct as element i of an array.
CScriptObject* PutStruct(RefArray* a, int32_t i)
{
    // The struct is made before the old element is touched, so a failed allocation leaves that
    // element as it was. The index is not checked; callers loop over the same count they gave
    // AddArray.
    CScriptObject* o = NewPlainStruct();
    if (o == nullptr) return nullptr;
    RValue_Free(&a->elements[i]);
    a->elements[i].v64 = 0;
    a->elements[i].obj = o;
    a->elements[i].flags = 0;
    a->elements[i].kind = VALUE_OBJECT;
    return o;
}

// Stores the index with its resource tag, so the script receives a typed reference and not a bare
// number. The index is not checked against the resource: a -1 for "none" goes through unchanged.
void AddRef(CScriptObject* o, const char* name, uint32_t tag, int32_t index)
{
    RValue v;
    RValue_SetRef(&v, tag, index);
    o->AddValue(name, &v, 0);
}

// The function id a layer's script or effect value calls: a method's own,
// a script number as it stands; -1 for anything else.
int32_t FunctionIdOf(const RValue& value, bool numbersToo)
{
    if (const CScriptMethod* m = Method_FromValue(&value)) return m->functionId;
    if (!numbersToo || !Layer_HasScript(value)) return -1;
    // The range is checked while the value is still a double, since converting one that does not
    // fit is undefined. 12.9 gives 12; a negative number, NaN or 2147483647 gives -1.
    const double d = RValue_GetReal(&value);
    return d >= 0 && d < 2147483647.0 ? int32_t(d) : -1;
}

// Turns a position in the code table into the id scripts see, which starts at 100000: position 7
// gives 100007. A position outside the table, or one whose slot is empty, gives -1.
int32_t CodeTableId(int32_t position)
{
    const bool present = position >= 0 && position < g_CodeTableCount && g_CodeTable[position] != nullptr;
    return present ? 100000 + position : -1;
}

// The array has eight entries whether or not the room uses its views; a view the room lacks is
// reported with the default values of RoomView.
void AddViews(CScriptObject* o, const CRoom* room)
{
    RefArray* a = AddArray(o, "views", 8);
    if (a == nullptr) return;
    for (int32_t i = 0; i < 8; ++i) {
        CScriptObject* s = PutStruct(a, i);
        if (s == nullptr) return;
        // Declared inside the loop so that v can refer to it for the whole pass; it must not move
        // into a narrower scope.
        RoomView fallback;
        const RoomView& v = room->views[i] != nullptr ? *room->views[i] : fallback;
        s->AddBool("visible", v.visible);
        s->AddReal("xview", v.xview);
        s->AddReal("yview", v.yview);
        s->AddReal("wview", v.wview);
        s->AddReal("hview", v.hview);
        s->AddReal("xport", v.xport);
        s->AddReal("yport", v.yport);
        s->AddReal("wport", v.wport);
        s->AddReal("hport", v.hport);
        s->AddReal("hborder", v.hborder);
        s->AddReal("vborder", v.vborder);
        s->AddReal("hspeed", v.hspeed);
        s->AddReal("vspeed", v.vspeed);
        // One field holds either kind of target, told apart by its size: 5 becomes an object
        // reference, 100005 an instance reference. A negative value also takes the object branch.
        if (v.object < 100000) AddRef(s, "object", REFTAG_OBJECT, v.object);
        else AddRef(s, "object", REFTAG_INSTANCE, v.object);
        s->AddReal("cameraID", v.cameraID);
    }
}

// The struct is attached to the layer before it is filled, so an allocation failing further down
// leaves a shorter but still owned effectInfo.
void AddEffectInfo(CScriptObject* o, const CLayerEffectInfo& info)
{
    CScriptObject* e = NewPlainStruct();
    if (e == nullptr) return;
    o->AddObject("effectInfo", e, 0);
    e->AddString("name", info.name != nullptr ? info.name : "");
    e->AddBool("singleLayerOnly", info.singleLayerOnly != 0);
    // A negative count gives an empty array. With a positive count but no parameter data the array
    // keeps its length, and its entries stay undefined.
    RefArray* params = AddArray(e, "effectParams", std::max(0, info.param_count));
    if (params == nullptr || info.effectParams == nullptr) return;
    for (int32_t i = 0; i < info.param_count; ++i) {
        const CLayerEffectParam& p = info.effectParams[i];
        CScriptObject* ps = PutStruct(params, i);
        if (ps == nullptr) return;
        ps->AddString("name", p.name != nullptr ? p.name : "");
        // Without a value block the count is ignored, so the parameter still gets a "values"
        // array, only an empty one.
        const int32_t n = p.values != nullptr ? std::max(0, p.count) : 0;
        RefArray* values = AddArray(ps, "values", n);
        // Only this parameter goes without its values; the following ones are still tried.
        if (values == nullptr) continue;
        for (int32_t j = 0; j < n; ++j) {
            RValue& v = values->elements[j];
            // The type decides how the untyped block is read: 1 as floats, 2 as 32-bit integers, 3
            // as single bytes, 4 as string pointers. Reading with the wrong element size would run
            // past the block or mix up values. For any other type the entries keep their undefined
            // value.
            switch (p.type) {
            case 1: RValue_SetReal(&v, static_cast<const float*>(p.values)[j]); break;
            case 2: RValue_SetReal(&v, static_cast<const int32_t*>(p.values)[j]); break;
            case 3: RValue_SetBool(&v, static_cast<const uint8_t*>(p.values)[j] != 0); break;
            case 4: {
                const char* t = static_cast<char* const*>(p.values)[j];
                RValue_SetString(&v, t != nullptr ? t : "");
                break;
            }
            default: break;
            }
        }
    }
}

// Plain tile words are read in place when the map has them; otherwise the run-length data is
// decoded into a temporary buffer. A map with neither gives an empty array.
void AddTiles(CScriptObject* o, const CLayerTilemapElement& t)
{
    // The product is taken in 64 bits, as 70000 by 70000 is 4900000000 cells and would overflow an
    // int32_t. A negative side counts as 0.
    const int64_t cells = int64_t(std::max(0, t.width)) * int64_t(std::max(0, t.height));
    std::vector<uint32_t> decoded;
    const uint32_t* words = t.tiles;
    int64_t n = cells;
    if (words == nullptr && t.tiles_rle != nullptr) {
        const int64_t bytes = t.tiles_rle_end > t.tiles_rle ? int64_t(t.tiles_rle_end - t.tiles_rle) : 0;
        // More cells than the runs can code, or than the cap: the map is
        // broken, and its cells are given as far as the runs go.
        n = std::min({cells, bytes / 5 * 128 + 128, kMaxInfoTiles});
        // n is already limited here, so large dimensions over little data cannot force a huge
        // buffer: 100 by 100 cells coded in 50 bytes give 50 / 5 * 128 + 128 = 1408 words, not
        // 10000. Words the decoder does not reach stay 0.
        decoded.assign(size_t(n), 0u);
        Tilemap_DecodeRLE(t.tiles_rle, t.tiles_rle_end, decoded.data(), int32_t(n));
        words = decoded.data();
    } else if (words == nullptr) {
        n = 0;
    }
    // For plain words this is the only limit: a map of 5000 by 5000 has 25000000 cells, of which
    // the first 16777216 are given.
    n = std::min(n, kMaxInfoTiles);
    RefArray* a = AddArray(o, "tiles", n);
    if (a == nullptr) return;
    for (int64_t i = 0; i < n; ++i) {
        RValue& v = a->elements[i];
        RValue_Free(&v);
        // Widened from unsigned, so a word with its top bit set stays positive: 0x80000001 is
        // given as 2147483649.
        v.v64 = int64_t(words[i]);
        v.flags = 0;
        v.kind = VALUE_INT64;
    }
}

// Writes the members shared by all elements, then those of the element's kind. The static casts
// rely on Kind() matching the real class, so a new kind needs its own case with the right cast.
void AddElement(CScriptObject* s, CLayerElementBase* el, bool tilemapData)
{
    // An element without a name gets no "name" member, whereas an unnamed layer gets an empty
    // string.
    if (el->name != nullptr) s->AddString("name", el->name);
    s->AddReal("id", el->id);
    const uint32_t kind = el->Kind();
    s->AddReal("type", kind);
    switch (kind) {
    case eLayerElement_Background: {
        const CBackgroundRecord* b = static_cast<CLayerBackgroundElement*>(el)->background;
        // The settings live in a separate record; without one the element keeps just its name, id
        // and type.
        if (b == nullptr) break;
        s->AddBool("visible", b->visible != 0);
        AddRef(s, "sprite_index", REFTAG_SPRITE, b->sprite_index);
        s->AddBool("htiled", b->htiled != 0);
        s->AddBool("vtiled", b->vtiled != 0);
        s->AddReal("xscale", b->xscale);
        s->AddReal("yscale", b->yscale);
        s->AddBool("stretch", b->stretch != 0);
        // The cast to a signed integer makes a colour with its top bit set negative: 0xFFFFFFFF is
        // given as -1. The other blend colours and the tilemap's data_mask are treated the same
        // way.
        s->AddReal("blendColour", double(int32_t(b->blendColour)));
        s->AddReal("blendAlpha", b->blendAlpha);
        s->AddReal("image_index", b->image_index);
        s->AddReal("image_speed", b->image_speed);
        s->AddReal("speed_type", b->speed_type);
        break;
    }
    case eLayerElement_Instance:
        AddRef(s, "inst_id", REFTAG_INSTANCE, static_cast<CLayerInstanceElement*>(el)->inst_id);
        break;
    case eLayerElement_Sprite: {
        const auto* e = static_cast<CLayerSpriteElement*>(el);
        AddRef(s, "sprite_index", REFTAG_SPRITE, e->sprite_index);
        s->AddReal("image_index", e->image_index);
        s->AddReal("image_speed", e->image_speed);
        s->AddReal("speed_type", e->speed_type);
        s->AddReal("image_xscale", e->image_xscale);
        s->AddReal("image_yscale", e->image_yscale);
        s->AddReal("image_angle", e->image_angle);
        s->AddReal("image_blend", double(int32_t(e->image_blend)));
        s->AddReal("image_alpha", e->image_alpha);
        s->AddReal("x", e->x);
        s->AddReal("y", e->y);
        break;
    }
    case eLayerElement_Tilemap: {
        const auto* e = static_cast<CLayerTilemapElement*>(el);
        s->AddReal("x", e->x);
        s->AddReal("y", e->y);
        s->AddReal("width", e->width);
        s->AddReal("height", e->height);
        s->AddReal("data_mask", double(int32_t(e->data_mask)));
        AddRef(s, "tileset_index", REFTAG_TILESET, e->tileset_index);
        // With the flag off the "tiles" member is absent, not empty; position, size and tileset
        // are still given.
        if (tilemapData) AddTiles(s, *e);
        break;
    }
    case eLayerElement_Particle: {
        const auto* e = static_cast<CLayerParticleElement*>(el);
        s->AddReal("x", e->x);
        s->AddReal("y", e->y);
        AddRef(s, "ps", REFTAG_PARTICLE_SYSTEM_RESOURCE, e->ps);
        s->AddReal("xscale", e->xscale);
        s->AddReal("yscale", e->yscale);
        s->AddReal("angle", e->angle);
        s->AddReal("blend", double(int32_t(e->blend)));
        s->AddReal("alpha", e->alpha);
        break;
    }
    case eLayerElement_Tile: {
        const auto* e = static_cast<CLayerTileElement*>(el);
        s->AddBool("visible", e->visible != 0);
        AddRef(s, "sprite_index", REFTAG_SPRITE, e->sprite_index);
        s->AddReal("x", e->x);
        s->AddReal("y", e->y);
        s->AddReal("width", e->width);
        s->AddReal("height", e->height);
        s->AddReal("image_xscale", e->image_xscale);
        s->AddReal("image_yscale", e->image_yscale);
        s->AddReal("image_angle", e->image_angle);
        s->AddReal("image_blend", double(int32_t(e->image_blend)));
        s->AddReal("image_alpha", e->image_alpha);
        s->AddReal("xo", e->xo);
        s->AddReal("yo", e->yo);
        break;
    }
    case eLayerElement_Sequence: {
        const auto* e = static_cast<CLayerSequenceElement*>(el);
        AddRef(s, "seq_id", REFTAG_SEQUENCE, e->seq_id);
        s->AddReal("image_speed", e->image_speed);
        s->AddReal("speedType", e->speedType);
        s->AddReal("image_xscale", e->image_xscale);
        s->AddReal("image_yscale", e->image_yscale);
        s->AddReal("image_angle", e->image_angle);
        s->AddReal("image_blend", double(int32_t(e->image_blend)));
        s->AddReal("image_alpha", e->image_alpha);
        // Whole numbers, toward zero.
        s->AddReal("x", Double_SaturateToInt32(e->x));
        s->AddReal("y", Double_SaturateToInt32(e->y));
        s->AddReal("head_position", Double_SaturateToInt32(e->head_position));
        break;
    }
    case eLayerElement_Text: {
        const auto* e = static_cast<CLayerTextElement*>(el);
        s->AddReal("x", e->x);
        s->AddReal("y", e->y);
        AddRef(s, "font_index", REFTAG_FONT, e->font_index);
        s->AddReal("xscale", e->xscale);
        s->AddReal("yscale", e->yscale);
        s->AddReal("angle", e->angle);
        s->AddReal("blend", double(int32_t(e->blend)));
        s->AddReal("alpha", e->alpha);
        s->AddReal("xorigin", e->xorigin);
        s->AddReal("yorigin", e->yorigin);
        s->AddReal("origin", e->origin);
        s->AddString("text", e->text != nullptr ? e->text : "");
        s->AddReal("h_align", e->h_align);
        s->AddReal("v_align", e->v_align);
        s->AddReal("char_spacing", e->char_spacing);
        s->AddReal("line_spacing", e->line_spacing);
        s->AddReal("paragraph_spacing", e->paragraph_spacing);
        s->AddReal("frame_width", e->frame_width);
        s->AddReal("frame_height", e->frame_height);
        s->AddBool("wrap", e->wrap != 0);
        s->AddReal("wrap_mode", e->wrap_mode);
        break;
    }
    // A kind not listed above is still reported, with its id and type number.
    default: break;
    }
}

// The linked list is gathered into a vector first because the array needs its length up front.
// Entries keep the list's order, and the size limit lets every position fit the int32_t index of
// PutStruct.
void AddLayers(CScriptObject* o, CRoom* room, bool elements, bool tilemapData)
{
    std::vector<CLayer*> layers;
    for (CLayer* l = room->layerState.layers.first; l != nullptr && layers.size() < size_t(INT32_MAX); l = l->next)
        layers.push_back(l);
    RefArray* a = AddArray(o, "layers", int64_t(layers.size()));
    if (a == nullptr) return;
    for (size_t i = 0; i < layers.size(); ++i) {
        CLayer* l = layers[i];
        CScriptObject* s = PutStruct(a, int32_t(i));
        if (s == nullptr) return;
        s->AddReal("id", l->id);
        s->AddString("name", l->name != nullptr ? l->name : "");
        s->AddReal("depth", l->depth);
        s->AddReal("xoffset", l->xoffset);
        s->AddReal("yoffset", l->yoffset);
        s->AddReal("hspeed", l->hspeed);
        s->AddReal("vspeed", l->vspeed);
        s->AddBool("visible", l->visible != 0);
        s->AddReal("beginScript", FunctionIdOf(l->beginScript, true));
        s->AddReal("endScript", FunctionIdOf(l->endScript, true));
        // Unlike the two scripts above, only a method counts here; a plain number gives -1.
        s->AddReal("effect", FunctionIdOf(l->effect, false));
        s->AddBool("effectEnabled", l->effectEnabled != 0);
        s->AddBool("effectToBeEnabled", l->effectToBeEnabled != 0);
        AddRef(s, "shaderID", REFTAG_SHADER, l->shaderID);
        if (l->effectInfo != nullptr) AddEffectInfo(s, *l->effectInfo);
        // Without elements the layer has no "elements" member at all, so a script can tell this
        // from a layer that is empty.
        if (!elements) continue;
        std::vector<CLayerElementBase*> list;
        for (CLayerElementBase* el = l->elements.first; el != nullptr && list.size() < size_t(INT32_MAX); el = el->next)
            list.push_back(el);
        RefArray* ea = AddArray(s, "elements", int64_t(list.size()));
        // Losing one layer's element array does not stop the layers after it.
        if (ea == nullptr) continue;
        for (size_t j = 0; j < list.size(); ++j)
            if (CScriptObject* es = PutStruct(ea, int32_t(j))) AddElement(es, list[j], tilemapData);
    }
}

// Reads the room's instance table, not the instances themselves, and does so for a live room as
// well.
void AddInstances(CScriptObject* o, const CRoom* room)
{
    const std::vector<RoomInstanceRecord*>& records = room->instanceTable;
    RefArray* a = AddArray(o, "instances", int64_t(records.size()));
    if (a == nullptr) return;
    for (size_t i = 0; i < records.size(); ++i) {
        const RoomInstanceRecord* r = records[i];
        CScriptObject* s = PutStruct(a, int32_t(i));
        if (s == nullptr) return;
        // A missing record leaves an empty struct, so entry i of the array still belongs to record
        // i of the table.
        if (r == nullptr) continue;
        s->AddReal("x", r->x);
        s->AddReal("y", r->y);
        const CObject* object = Object_Find(r->objectIndex);
        // Despite its name this member holds the object's name as a string; it is empty when the
        // object is not found or has no name.
        s->AddString("object_index", object != nullptr && object->name != nullptr ? object->name : "");
        s->AddReal("creation_code", CodeTableId(r->creationCode));
        s->AddReal("pre_creation_code", CodeTableId(r->preCreationCode));
        s->AddReal("xscale", r->xscale);
        s->AddReal("yscale", r->yscale);
        s->AddReal("image_speed", r->imageSpeed);
        s->AddReal("image_index", r->imageIndex);
        s->AddReal("colour", double(int32_t(r->colour)));
        s->AddReal("angle", r->angle);
        AddRef(s, "id", REFTAG_INSTANCE, r->id);
    }
}

// Arguments 2 to 6 count as true, 7 as false, when absent or undefined.
bool FlagArg(int32_t argc, RValue* args, int32_t index, bool absent)
{
    // The index is compared with argc first, as args holds nothing beyond that count.
    if (index >= argc || RValue_GetKind(&args[index]) == VALUE_UNDEFINED) return absent;
    return Arg_GetBool(argc, args, index);
}

void F_RoomGetInfo(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t count = int32_t(g_RoomTemplates.Count());
    const int32_t index = Arg_GetRefChecked(argc, args, 0, REFTAG_ROOM, count, nullptr, false, false);
    const bool views = FlagArg(argc, args, 1, true), instances = FlagArg(argc, args, 2, true);
    const bool layers = FlagArg(argc, args, 3, true), elements = FlagArg(argc, args, 4, true);
    const bool tiles = FlagArg(argc, args, 5, true), live = FlagArg(argc, args, 6, false);
    CRoom* room = nullptr;
    // With the live flag the running room is preferred, then a live room kept under this index,
    // and last the template. A live request for a room that has no live state therefore still gets
    // an answer from its template.
    if (live && g_RunRoom != nullptr && index == g_CurrentRoomIndex) room = g_RunRoom;
    else if (live && index >= 0 && uint64_t(index) < g_LiveRooms.Count() && g_LiveRooms[uint64_t(index)] != nullptr)
        room = g_LiveRooms[uint64_t(index)];
    else if (Room_Exists(index)) room = g_RoomTemplates[uint64_t(index)];
    // No such room: the function returns before touching result, which keeps what the caller put
    // there.
    if (room == nullptr) return;
    CScriptObject* o = NewPlainStruct();
    if (o == nullptr) return;
    // The result takes the struct before any member is added, so whatever a failed step leaves
    // out, the struct already has an owner.
    RValue_Free(&result);
    result.v64 = 0;
    result.obj = o;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
    o->AddReal("width", room->width);
    o->AddReal("height", room->height);
    o->AddBool("persistent", room->persistent);
    const CCode* code = room->creationCode;
    // The mask drops the top bit, so the index cannot be negative, and adding in double cannot
    // overflow. Index 3 gives 100003; a room without creation code gives -1.
    o->AddReal("creationCode", code != nullptr ? 100000.0 + double(code->codeIndex & 0x7FFFFFFF) : -1.0);
    o->AddBool("physicsWorld", room->physicsWorld);
    o->AddReal("physicsGravityX", room->physicsGravityX);
    o->AddReal("physicsGravityY", room->physicsGravityY);
    o->AddReal("physicsPixToMeters", room->physicsPixToMeters);
    o->AddBool("enableViews", room->enableViews);
    o->AddBool("clearViewportBackground", room->clearViewportBackground);
    // A section whose flag is off is left out of the struct entirely.
    if (views) AddViews(o, room);
    if (layers) AddLayers(o, room, elements, tiles);
    if (instances) AddInstances(o, room);
}

} // namespace

// The one way into this code from outside, since the builtin itself is local to the file. What set
// returns is not looked at.
void RoomInfoBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl))
{
    set("room_get_info", F_RoomGetInfo);
}
