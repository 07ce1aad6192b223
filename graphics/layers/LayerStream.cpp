/*
 * Saves and restores a layer as a flat run of values: a header, then four counted groups in the
 * fixed order backgrounds, tilemaps, sprites, tiles. WriteLayer and ReadLayer mirror each other
 * field by field, so a change to one needs the same change in the other and in the record sizes
 * below. Reading first fills local records and checks them; only then is a layer created, linked
 * to the room and given new elements. The stream has no field tags, so a single value out of order
 * shifts everything after it.
 */
#include "graphics/layers/LayerStream.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "data/IBuffer.h"
#include "data/SaveStream.h"
#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/LayerRoomData.h"
#include "graphics/layers/LayerScripts.h"
#include "vm/RValueConvert.h"

using namespace SaveStream;

namespace {

// Smallest stream sizes of the element records, for checking counts
// against the bytes left before anything is allocated.
constexpr int64_t kBackgroundBytes = 13 * 4;
// This comes to 29 bytes: the tile set, the terminator of the name, five numbers and the mask. It
// is a lower bound, since ReadTilemap checks the real cell count itself.
constexpr int64_t kTilemapMinBytes = 4 + 1 + 5 * 4 + 4; // fields, an empty name, no words
// Ten values of four bytes, one for each read in ReadSprite.
constexpr int64_t kSpriteBytes = 10 * 4;
// The visible flag also takes four bytes in the stream, although the element keeps it in one.
constexpr int64_t kTileBytes = 13 * 4;

int32_t Flag(uint8_t v) { return v ? 1 : 0; }

// -1 for a struct (methods are not saved), else the value as an integer.
int32_t SavedValue(const RValue& v, bool undefinedIsNone)
{
    // Only the effect is saved with undefinedIsNone set; an undefined script value goes through
    // the integer conversion instead.
    const uint32_t k = RValue_GetKind(&v);
    if (k == VALUE_OBJECT || (undefinedIsNone && k == VALUE_UNDEFINED)) return -1;
    return RValue_ToInt32(&v);
}

// Element names read back from a save live for the run: elements do not own
// their names.
const char* InternName(const char* text)
{
    // A std::set never moves its nodes, so a pointer handed out earlier stays valid while more
    // names are added. The same text read twice gives the same pointer, and nothing is ever
    // erased.
    static std::set<std::string> s_names;
    return s_names.insert(text).first->c_str();
}

// Any nonzero stored value becomes 1. On a short read the target keeps its old value.
bool ReadFlag(IBuffer* b, uint8_t* out)
{
    int32_t v;
    if (!ReadS32(b, &v)) return false;
    *out = v != 0;
    return true;
}

// Holds one tilemap between reading and building. Its string and vector free themselves, so a
// failed read can return at any point.
struct TilemapRecord {
    int32_t tileset_index, width, height;
    std::string name;
    float x, y, frame;
    std::vector<uint32_t> words;
    uint32_t data_mask;
};

bool ReadTilemap(IBuffer* b, TilemapRecord* t)
{
    if (!ReadS32(b, &t->tileset_index)) return false;
    char* name = ReadString(b);
    if (!name) return false;
    t->name = name;
    // The string is owned here once ReadString returns it, so it is released as soon as its text
    // is copied and before any later read can fail.
    QV_FREE(name);
    if (!ReadF32(b, &t->x) || !ReadF32(b, &t->y) || !ReadS32(b, &t->width) || !ReadS32(b, &t->height) ||
        !ReadF32(b, &t->frame))
        return false;
    // The product is taken in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and slip past the
    // check below. A width or height of 0 or less means no words, and the mask then follows
    // directly. A map of 10 by 10 needs 100 * 4 + 4 = 404 bytes to be left.
    const int64_t cells = t->width > 0 && t->height > 0 ? int64_t(t->width) * int64_t(t->height) : 0;
    // The words and the mask must lie in what is left.
    if (cells > INT32_MAX || cells * 4 + 4 > b->BytesRemaining()) return false;
    t->words.resize(size_t(cells));
    for (uint32_t& w : t->words)
        if (!ReadU32(b, &w)) return false;
    return ReadU32(b, &t->data_mask);
}

// The && chain fixes the order of the reads and stops at the first that fails. Fields before that
// point are already overwritten, so the caller passes a scratch element and not one in use.
bool ReadSprite(IBuffer* b, CLayerSpriteElement* s)
{
    return ReadS32(b, &s->sprite_index) && ReadF32(b, &s->image_speed) && ReadS32(b, &s->speed_type) &&
           ReadF32(b, &s->image_xscale) && ReadF32(b, &s->image_yscale) && ReadF32(b, &s->image_angle) &&
           ReadU32(b, &s->image_blend) && ReadF32(b, &s->image_alpha) && ReadF32(b, &s->x) && ReadF32(b, &s->y);
}

bool ReadTile(IBuffer* b, CLayerTileElement* t)
{
    return ReadFlag(b, &t->visible) && ReadS32(b, &t->sprite_index) && ReadF32(b, &t->x) && ReadF32(b, &t->y) &&
           ReadS32(b, &t->width) && ReadS32(b, &t->height) && ReadF32(b, &t->image_xscale) &&
           ReadF32(b, &t->image_yscale) && ReadF32(b, &t->image_angle) && ReadU32(b, &t->image_blend) &&
           ReadF32(b, &t->image_alpha) && ReadS32(b, &t->xo) && ReadS32(b, &t->yo);
}

// The count goes out ahead of the records, so it has to pick exactly the elements that the loop
// after it writes.
int32_t CountOf(const CLayer* l, uint32_t kind)
{
    int32_t n = 0;
    for (const CLayerElementBase* e = l->elements.first; e; e = e->next) n += e->Is(kind) ? 1 : 0;
    return n;
}

} // namespace

// Reads into a local record and assigns it at the end, so a failed read leaves this record
// unchanged.
bool CBackgroundRecord::Read(IBuffer* b)
{
    CBackgroundRecord r;
    int32_t blend;
    if (!(ReadFlag(b, &r.visible) && ReadFlag(b, &r.foreground) && ReadS32(b, &r.sprite_index) &&
          ReadFlag(b, &r.htiled) && ReadFlag(b, &r.vtiled) && ReadF32(b, &r.xscale) && ReadF32(b, &r.yscale) &&
          ReadFlag(b, &r.stretch) && ReadS32(b, &blend) && ReadF32(b, &r.blendAlpha) && ReadF32(b, &r.image_index) &&
          ReadF32(b, &r.image_speed) && ReadS32(b, &r.speed_type)))
        return false;
    // The colour travels as a signed value; the cast back restores the same 32 bits.
    r.blendColour = uint32_t(blend);
    *this = r;
    return true;
}

// A failed read cannot be told from a stored 0 here; callers that need the difference must use
// ReadS32.
int32_t CStream::ReadInt(IBuffer* b)
{
    int32_t v = 0;
    return ReadS32(b, &v) ? v : 0;
}

// The first refused value clears ok, which skips all later writes and ends the loops. What was
// written up to then stays in the buffer, so a false result means a partial layer.
bool CLayerManager::WriteLayer(IBuffer* b, CLayer* l)
{
    if (!b || !l) return false;
    bool ok = WriteS32(b, l->id) && WriteString(b, l->name) && WriteS32(b, l->depth) && WriteF32(b, l->xoffset) &&
              WriteF32(b, l->yoffset) && WriteF32(b, l->hspeed) && WriteF32(b, l->vspeed) &&
              WriteS32(b, Flag(l->visible)) && WriteS32(b, Flag(l->dynamic)) &&
              WriteS32(b, SavedValue(l->beginScript, false)) && WriteS32(b, SavedValue(l->endScript, false)) &&
              WriteS32(b, SavedValue(l->effect, true)) && WriteS32(b, l->shaderID);
    ok = ok && WriteS32(b, CountOf(l, eLayerElement_Background));
    for (CLayerElementBase* e = l->elements.first; ok && e; e = e->next) {
        if (!e->Is(eLayerElement_Background)) continue;
        // An element without a record was counted above, so a default record is written in its
        // place; skipping it would make the reader take the next group's bytes for a background.
        static const CBackgroundRecord kNone;
        const auto* bg = static_cast<CLayerBackgroundElement*>(e)->background;
        const CBackgroundRecord& r = bg ? *bg : kNone;
        ok = WriteS32(b, Flag(r.visible)) && WriteS32(b, Flag(r.foreground)) && WriteS32(b, r.sprite_index) &&
             WriteS32(b, Flag(r.htiled)) && WriteS32(b, Flag(r.vtiled)) && WriteF32(b, r.xscale) &&
             WriteF32(b, r.yscale) && WriteS32(b, Flag(r.stretch)) && WriteS32(b, int32_t(r.blendColour)) &&
             WriteF32(b, r.blendAlpha) && WriteF32(b, r.image_index) && WriteF32(b, r.image_speed) &&
             WriteS32(b, r.speed_type);
    }
    ok = ok && WriteS32(b, CountOf(l, eLayerElement_Tilemap));
    for (CLayerElementBase* e = l->elements.first; ok && e; e = e->next) {
        if (!e->Is(eLayerElement_Tilemap)) continue;
        auto* t = static_cast<CLayerTilemapElement*>(e);
        ok = WriteS32(b, t->tileset_index) && WriteString(b, t->name) && WriteF32(b, t->x) && WriteF32(b, t->y) &&
             WriteS32(b, t->width) && WriteS32(b, t->height) && WriteF32(b, t->frame);
        // The same rule as in ReadTilemap: both sides must agree on the number of words, because
        // only width and height are stored.
        const int64_t cells = t->width > 0 && t->height > 0 ? int64_t(t->width) * int64_t(t->height) : 0;
        // Tile words may still be run-length coded; this call decodes them, so the stream holds
        // plain words.
        const uint32_t* words = cells > 0 ? Layer_TilemapTiles(t) : nullptr;
        // A map whose words are not available is written as zeros, which keeps the word count
        // equal to width times height.
        for (int64_t i = 0; ok && i < cells; ++i) ok = WriteU32(b, words ? words[i] : 0);
        ok = ok && WriteU32(b, t->data_mask);
    }
    ok = ok && WriteS32(b, CountOf(l, eLayerElement_Sprite));
    for (CLayerElementBase* e = l->elements.first; ok && e; e = e->next) {
        if (!e->Is(eLayerElement_Sprite)) continue;
        const auto* s = static_cast<CLayerSpriteElement*>(e);
        ok = WriteS32(b, s->sprite_index) && WriteF32(b, s->image_speed) && WriteS32(b, s->speed_type) &&
             WriteF32(b, s->image_xscale) && WriteF32(b, s->image_yscale) && WriteF32(b, s->image_angle) &&
             WriteU32(b, s->image_blend) && WriteF32(b, s->image_alpha) && WriteF32(b, s->x) && WriteF32(b, s->y);
    }
    ok = ok && WriteS32(b, CountOf(l, eLayerElement_Tile));
    for (CLayerElementBase* e = l->elements.first; ok && e; e = e->next) {
        if (!e->Is(eLayerElement_Tile)) continue;
        const auto* t = static_cast<CLayerTileElement*>(e);
        ok = WriteS32(b, Flag(t->visible)) && WriteS32(b, t->sprite_index) && WriteF32(b, t->x) && WriteF32(b, t->y) &&
             WriteS32(b, t->width) && WriteS32(b, t->height) && WriteF32(b, t->image_xscale) &&
             WriteF32(b, t->image_yscale) && WriteF32(b, t->image_angle) && WriteU32(b, t->image_blend) &&
             WriteF32(b, t->image_alpha) && WriteS32(b, t->xo) && WriteS32(b, t->yo);
    }
    return ok;
}

bool CLayerManager::WriteRoomLayers(IBuffer* b, CRoom* room)
{
    if (!b || !room) return false;
    // The stored count must match the linked list, since the loop follows the links and not the
    // count.
    bool ok = WriteS32(b, room->layerState.layers.count);
    for (CLayer* l = room->layerState.layers.first; ok && l; l = l->next) ok = WriteLayer(b, l);
    return ok;
}

bool CLayerManager::ReadLayer(CRoom* room, IBuffer* b)
{
    if (!room || !b) return false;
    // Everything is read and checked before the room changes.
    int32_t id, depth, begin, end, effect, shader;
    float xoffset, yoffset, hspeed, vspeed;
    uint8_t visible, dynamic;
    // The locals from here on take the header in the order WriteLayer wrote it; returning early
    // needs no cleanup apart from the name.
    if (!ReadS32(b, &id)) return false;
    char* name = ReadString(b);
    if (!name) return false;
    std::string layerName = name;
    QV_FREE(name);
    if (!(ReadS32(b, &depth) && ReadF32(b, &xoffset) && ReadF32(b, &yoffset) && ReadF32(b, &hspeed) &&
          ReadF32(b, &vspeed) && ReadFlag(b, &visible) && ReadFlag(b, &dynamic) && ReadS32(b, &begin) &&
          ReadS32(b, &end) && ReadS32(b, &effect) && ReadS32(b, &shader)))
        return false;
    // A duplicate id is refused before any group is read, so no records are allocated for it.
    if (room->layerState.layer_map.count(id)) return false;

    int32_t n = 0;
    // The count is checked before the vector is sized. With 520 bytes left, at most 10 records of
    // 52 bytes can fit, so a count of 11 fails here.
    if (!ReadCount(b, kBackgroundBytes, &n)) return false;
    std::vector<CBackgroundRecord> backgrounds(static_cast<size_t>(n));
    for (CBackgroundRecord& r : backgrounds)
        if (!r.Read(b)) return false;
    if (!ReadCount(b, kTilemapMinBytes, &n)) return false;
    std::vector<TilemapRecord> tilemaps(static_cast<size_t>(n));
    for (TilemapRecord& t : tilemaps)
        if (!ReadTilemap(b, &t)) return false;
    if (!ReadCount(b, kSpriteBytes, &n)) return false;
    // These elements only carry field values and are never linked; the ones that join the layer
    // are made further down.
    std::vector<CLayerSpriteElement> sprites(static_cast<size_t>(n));
    for (CLayerSpriteElement& s : sprites)
        if (!ReadSprite(b, &s)) return false;
    if (!ReadCount(b, kTileBytes, &n)) return false;
    std::vector<CLayerTileElement> tiles(static_cast<size_t>(n));
    for (CLayerTileElement& t : tiles)
        if (!ReadTile(b, &t)) return false;

    // All stream data is valid by now. The copy of the name is the last step that can make the
    // function fail, and it comes before the room is touched.
    CLayer* l = NewLayer();
    l->id = id;
    l->name = strdup(layerName.c_str());
    if (!l->name) {
        MemoryManager::ReportAllocFailure(layerName.size() + 1);
        // The layer is not linked yet, so freeing it is enough to undo the work.
        FreeLayer(l);
        return false;
    }
    l->owns_name = true;
    l->depth = depth;
    l->xoffset = xoffset, l->yoffset = yoffset, l->hspeed = hspeed, l->vspeed = vspeed;
    l->visible = visible, l->dynamic = dynamic;
    // Script ids come back as reals and the effect as an integer; each was saved as a plain s32.
    const RValue beginValue = RValue_MakeReal(begin), endValue = RValue_MakeReal(end);
    const RValue effectValue = RValue_MakeInt32(effect);
    l->SetScriptBegin(&beginValue);
    l->SetScriptEnd(&endValue);
    l->SetFX(&effectValue);
    // Asks the layer what it now holds and not the numbers read, so the shared instance is made
    // only when a script is set.
    if (l->HasScriptBegin() || l->HasScriptEnd()) Layer_EnsureScriptSelf();
    l->shaderID = shader;
    LinkLayer(room, l);
    // Elements are built at once only in the running room.
    const bool build = room == g_RunRoom;

    for (const CBackgroundRecord& r : backgrounds) {
        CLayerBackgroundElement* e = NewBackgroundElement();
        // Each element gets its own heap copy, because the vector of records dies with this call.
        e->background = new CBackgroundRecord(r);
        AddNewElement(room, l, e, build);
    }
    for (TilemapRecord& t : tilemaps) {
        CLayerTilemapElement* e = NewTilemapElement();
        e->tileset_index = t.tileset_index;
        // The element does not own its name. It shares the layer's string when the texts match,
        // otherwise it takes an interned one; pointing into the local record would dangle after
        // the return.
        e->name = t.name == layerName ? l->name : InternName(t.name.c_str());
        e->x = t.x, e->y = t.y, e->width = t.width, e->height = t.height, e->frame = t.frame;
        // A map without cells gets no array, so calloc is never asked for 0 bytes.
        if (!t.words.empty()) {
            e->tiles = static_cast<uint32_t*>(calloc(t.words.size(), sizeof(uint32_t)));
            if (e->tiles) memcpy(e->tiles, t.words.data(), t.words.size() * sizeof(uint32_t));
            else MemoryManager::ReportAllocFailure(t.words.size() * sizeof(uint32_t));
        }
        e->data_mask = t.data_mask;
        AddNewElement(room, l, e, build);
    }
    for (const CLayerSpriteElement& s : sprites) {
        CLayerSpriteElement* e = NewSpriteElement();
        e->sprite_index = s.sprite_index, e->image_speed = s.image_speed, e->speed_type = s.speed_type;
        e->image_xscale = s.image_xscale, e->image_yscale = s.image_yscale, e->image_angle = s.image_angle;
        e->image_blend = s.image_blend, e->image_alpha = s.image_alpha, e->x = s.x, e->y = s.y;
        AddNewElement(room, l, e, build);
    }
    for (const CLayerTileElement& t : tiles) {
        CLayerTileElement* e = NewTileElement();
        e->visible = t.visible, e->sprite_index = t.sprite_index, e->x = t.x, e->y = t.y;
        e->width = t.width, e->height = t.height, e->image_xscale = t.image_xscale, e->image_yscale = t.image_yscale;
        e->image_angle = t.image_angle, e->image_blend = t.image_blend, e->image_alpha = t.image_alpha;
        e->xo = t.xo, e->yo = t.yo;
        // Tiles pass false whichever room this is, unlike the three kinds above.
        AddNewElement(room, l, e, false);
    }
    return true;
}
