// Room layers from the game data: the layer records of a ROOM record, and the
// run-length coded tile words of tile layers.
#include "graphics/layers/LayerRoomData.h"
#include "graphics/layers/LayerScripts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "game/Room.h"
#include "gamedata/Loader.h"
#include "vm/Error.h"

namespace {

const GameData& File() { return g_GameData; }

// End of the ROOM chunk body being read: tile runs never read past it.
uint64_t s_roomDataEnd = 0;

// Zeroed cells from the C heap (elements free them with free); a failure
// is reported as every other failed allocation is, and gives null.
uint32_t* CallocWords(int64_t count)
{
    // Zeroing matters: Tilemap_DecodeRLE may stop short of the wanted count, and the cells it
    // never reached then read as 0. Both callers check that the count is above 0, so null can only
    // mean failure.
    void* p = calloc(size_t(count), sizeof(uint32_t));
    if (p == nullptr) MemoryManager::ReportAllocFailure(uint64_t(count) * sizeof(uint32_t));
    return static_cast<uint32_t*>(p);
}

bool U32(uint64_t at, uint32_t* out) { return File().U32(at, out); }
// Leaves *out as it was when the read fails. The bits are kept, so a stored 0xFFFFFFFF comes out
// as -1.
bool S32(uint64_t at, int32_t* out)
{
    uint32_t v;
    if (!U32(at, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Fixed-size record fields, read after the whole record was checked.
struct Rec {
    // Points straight at the file's bytes and carries no size, so the caller must have checked the
    // whole record with InFile first.
    const uint8_t* p;
    int32_t s(int at) const
    {
        int32_t v;
        // memcpy, because a record may start at any byte offset and a direct int or float load
        // could be misaligned.
        memcpy(&v, p + at, 4);
        return v;
    }
    uint32_t u(int at) const { return static_cast<uint32_t>(s(at)); }
    float f(int at) const
    {
        float v;
        memcpy(&v, p + at, 4);
        return v;
    }
};

// Low 24 bits are the colour, the top byte is the alpha: 0x80FF0000 gives colour 0xFF0000 and
// alpha 128 / 255, about 0.502.
void SplitColour(uint32_t word, uint32_t* colour, float* alpha)
{
    *colour = word & 0xFFFFFFu;
    *alpha = static_cast<float>(word >> 24) / 255.0f;
}

// A list {count, count record offsets}, each record `size` bytes in the file.
bool RecordList(uint32_t offset, uint32_t size, std::vector<const uint8_t*>& out, const char** problem)
{
    // Cleared first, so ReadKindData can reuse one vector for its five lists. Offset 0 means the
    // list is absent: an empty result, not a failure.
    out.clear();
    if (offset == 0) return true;
    uint32_t n = 0;
    // The sums are done in 64 bits: with 32, a count of 0x40000000 times 4 would wrap to 0 and
    // pass the range check.
    if (!U32(offset, &n) || !File().InFile(uint64_t(offset) + 4, uint64_t(n) * 4)) {
        *problem = "a layer element list runs past the end of the file";
        return false;
    }
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = 0;
        // The result can be ignored, as the whole offset table was checked above. The offset it
        // yields is still unchecked until the next line.
        U32(uint64_t(offset) + 4 + 4ull * i, &at);
        if (!File().InFile(at, size)) {
            *problem = "a layer element record runs past the end of the file";
            return false;
        }
        out.push_back(File().Base() + at);
    }
    return true;
}

// Sets the problem text only on failure. Callers that need a string of their own must strdup the
// result; elements and layers store the pointer as it is.
bool Name(uint32_t ref, const char** out, const char** problem)
{
    if (!File().Text(ref, out)) {
        *problem = "a layer name or text lies outside the file";
        return false;
    }
    return true;
}

// Appends `bytes` zeroed bytes to a parameter's values and returns them.
uint8_t* GrowParam(CLayerEffectParam& p, size_t unit, int32_t more)
{
    // The old size is worked out from count, so a parameter must be grown with the same unit each
    // time. Adding a colour (4 values) to one float: old = 4 bytes, add = 16, the result points at
    // byte 4 and count becomes 5. The returned pointer holds only until the next growth, since
    // realloc may move the block.
    const size_t old = static_cast<size_t>(p.count) * unit;
    const size_t add = static_cast<size_t>(more) * unit;
    void* grown = realloc(p.values, old + add);
    if (grown == nullptr) {
        MemoryManager::ReportAllocFailure(old + add);
        abort(); // the error channel returned: there is nothing to write into
    }
    p.values = grown;
    memset(static_cast<uint8_t*>(p.values) + old, 0, add);
    p.count += more;
    return static_cast<uint8_t*>(p.values) + old;
}

// Reads the 12-byte parameter entries that follow the 48-byte layer record. Neighbouring entries
// with the same name are gathered into one parameter holding several values.
bool ReadEffect(Rec r, uint64_t recAt, CLayer* layer, const char** problem)
{
    const uint32_t typeName = r.u(40);
    const int32_t n = r.s(44);
    // Checked even when the layer has no effect, because the caller steps over n * 12 bytes to
    // find the data of the layer's kind.
    if (n < 0 || !File().InFile(recAt + 48, uint64_t(uint32_t(n)) * 12)) {
        *problem = "a layer's effect parameters run past the end of the file";
        return false;
    }
    if (typeName == 0) return true;
    const char* name = nullptr;
    if (!Name(typeName, &name, problem)) return false;
    auto* info = new CLayerEffectInfo();
    layer->effectInfo = info;
    info->name = strdup(name != nullptr ? name : "");
    // The default for any effect; ReadKindData clears it for kind 6, so it has to run after this
    // function.
    info->singleLayerOnly = 1;
    std::vector<CLayerEffectParam> params;
    // Names are compared by their file reference, not by their characters, and only with the
    // parameter opened last.
    uint32_t previousName = 0;
    bool any = false;
    for (int32_t i = 0; i < n; ++i) {
        const Rec e{File().Base() + recAt + 48 + 12ull * uint32_t(i)};
        const int32_t valueType = e.s(0);
        const char* pname = nullptr;
        const char* text = nullptr;
        if (!Name(e.u(4), &pname, problem) || !Name(e.u(8), &text, problem)) {
            // Until they are handed to info->effectParams, the names and values belong to this
            // function. A type 4 array holds strdup'd strings, so each one goes before the array
            // itself.
            for (CLayerEffectParam& p : params) {
                if (p.type == 4 && p.values != nullptr)
                    for (int32_t j = 0; j < p.count; ++j) free(static_cast<char**>(p.values)[j]);
                free(p.name), free(p.values);
            }
            return false;
        }
        // Entries that name an image file are dropped. previousName stays as it was, so entries of
        // one name on either side of a dropped one still join.
        if (text != nullptr && (strstr(text, ".png") != nullptr || strstr(text, ".jpg") != nullptr)) continue;
        // Texts and floats never share a value array: an entry of the other
        // storage starts a parameter of its own.
        const int32_t storage = valueType == 2 ? 4 : (valueType == 0 || valueType == 1 ? 1 : 0);
        // A float followed by a colour of the same name share one array, as both have storage 1; a
        // text after them opens a new parameter. An unknown value type has storage 0 and joins
        // whatever parameter of that name is open.
        if (!any || e.u(4) != previousName || (storage != 0 && params.back().type != storage)) {
            CLayerEffectParam p;
            p.name = strdup(pname != nullptr ? pname : "");
            p.type = valueType == 2 ? 4 : 1;
            params.push_back(p);
            previousName = e.u(4);
            any = true;
        }
        // params cannot be empty here, because the first entry kept finds `any` false and opens a
        // parameter.
        CLayerEffectParam& p = params.back();
        if (valueType == 0) {
            float v = text != nullptr ? strtof(text, nullptr) : 0.0f;
            memcpy(GrowParam(p, 4, 1), &v, 4);
        } else if (valueType == 1) {
            // A missing text, or one without a leading '#', leaves the colour as four zeros, which
            // still take four places in the array.
            float c[4] = {0, 0, 0, 0};
            if (text != nullptr && text[0] == '#') {
                char buf[16];
                snprintf(buf, sizeof buf, "0x%s", text + 1);
                const unsigned long long v = strtoull(buf, nullptr, 16);
                // The lowest byte comes first: "#FF8040C0" gives 0xC0, 0x40, 0x80, 0xFF, that is
                // about 0.753, 0.251, 0.502 and 1.0. With only six digits the fourth value is 0.
                c[0] = float(v & 0xFF) / 255.0f;
                c[1] = float((v >> 8) & 0xFF) / 255.0f;
                c[2] = float((v >> 16) & 0xFF) / 255.0f;
                c[3] = float((v >> 24) & 0xFF) / 255.0f;
            }
            memcpy(GrowParam(p, 4, 4), c, 16);
        } else if (valueType == 2) {
            // A missing text becomes an empty string of its own, and the array stores the pointer,
            // so the copy must not be freed here.
            char* copy = strdup(text != nullptr ? text : "");
            memcpy(GrowParam(p, sizeof(char*), 1), &copy, sizeof copy);
        } else {
            // An unknown value type still takes one zeroed place, so later values keep their
            // index. In a text parameter that place is a null pointer, which free accepts.
            GrowParam(p, p.type == 4 ? sizeof(char*) : 4, 1);
        }
    }
    info->param_count = static_cast<int32_t>(params.size());
    if (!params.empty()) {
        info->effectParams = new CLayerEffectParam[params.size()];
        // Name and value pointers pass to info here, so this path frees nothing.
        for (size_t i = 0; i < params.size(); ++i) info->effectParams[i] = params[i];
    }
    return true;
}

void Link(CRoom* room, CLayer* layer, CLayerElementBase* e)
{
    // The id comes from the engine-wide counter and is set before AddElement, because the room's
    // element_map is keyed by it.
    e->id = g_NextElementId++;
    CLayerManager::AddElement(room, layer, e, false);
}

// `at` is the first byte after the effect entries. A break leads to the shared message at the end.
// On failure, elements already linked stay on the layer for BuildElementsFromRoomData to undo.
// Unknown kinds succeed and leave the layer without elements.
bool ReadKindData(CRoom* room, CLayer* layer, int32_t kind, uint64_t at, const char** problem)
{
    switch (kind) {
    case 1: {
        if (!File().InFile(at, 40)) break;
        const Rec r{File().Base() + at};
        auto* e = CLayerManager::NewBackgroundElement();
        auto* b = new CBackgroundRecord();
        b->visible = r.u(0) != 0;
        b->foreground = r.u(4) != 0;
        b->sprite_index = r.s(8);
        b->htiled = r.u(12) != 0;
        b->vtiled = r.u(16) != 0;
        b->stretch = r.u(20) != 0;
        SplitColour(r.u(24), &b->blendColour, &b->blendAlpha);
        b->image_index = r.f(28);
        b->image_speed = r.f(32);
        b->speed_type = r.s(36);
        e->background = b;
        // The element holds the layer's own name pointer, not a copy; CopyRoomLayers recognises
        // such a shared name by comparing pointers.
        e->name = layer->name;
        Link(room, layer, e);
        return true;
    }
    case 2: {
        uint32_t n = 0;
        if (!U32(at, &n) || !File().InFile(at + 4, uint64_t(n) * 4)) break;
        for (uint32_t i = 0; i < n; ++i) {
            auto* e = CLayerManager::NewInstanceElement();
            // Set before Link, since the room's instance_map is keyed by this id. The read cannot
            // fail, as the list was checked as a whole.
            S32(at + 4 + 4ull * i, &e->inst_id);
            Link(room, layer, e);
        }
        return true;
    }
    case 3: {
        if (!File().InFile(at, 20)) break;
        // Five list offsets, for tiles, sprites, sequences, particles and texts. They are read in
        // that order, so element ids rise in that order too.
        const Rec lists{File().Base() + at};
        std::vector<const uint8_t*> recs;
        if (!RecordList(lists.u(0), 48, recs, problem)) return false;
        for (const uint8_t* p : recs) {
            const Rec r{p};
            auto* e = CLayerManager::NewTileElement();
            e->x = float(r.s(0));
            e->y = float(r.s(4));
            e->sprite_index = r.s(8);
            e->xo = r.s(12);
            e->yo = r.s(16);
            e->width = r.s(20);
            e->height = r.s(24);
            e->image_xscale = r.f(36);
            e->image_yscale = r.f(40);
            SplitColour(r.u(44), &e->image_blend, &e->image_alpha);
            e->visible = 1;
            Link(room, layer, e);
        }
        if (!RecordList(lists.u(4), 44, recs, problem)) return false;
        for (const uint8_t* p : recs) {
            const Rec r{p};
            auto* e = CLayerManager::NewSpriteElement();
            // Names are read before Link: on failure the element is on no layer yet, so it must be
            // freed here and not left to the caller.
            if (!Name(r.u(0), &e->name, problem)) {
                CLayerManager::FreeElement(e);
                return false;
            }
            e->sprite_index = r.s(4);
            e->x = float(r.s(8));
            e->y = float(r.s(12));
            e->image_xscale = r.f(16);
            e->image_yscale = r.f(20);
            SplitColour(r.u(24), &e->image_blend, &e->image_alpha);
            e->image_speed = r.f(28);
            e->speed_type = r.s(32);
            e->image_index = e->headpos = r.f(36);
            e->image_angle = r.f(40);
            Link(room, layer, e);
        }
        if (!RecordList(lists.u(8), 44, recs, problem)) return false;
        for (const uint8_t* p : recs) {
            const Rec r{p};
            auto* e = CLayerManager::NewSequenceElement();
            if (!Name(r.u(0), &e->name, problem)) {
                CLayerManager::FreeElement(e);
                return false;
            }
            e->seq_id = r.s(4);
            e->x = float(r.s(8));
            e->y = float(r.s(12));
            e->image_xscale = r.f(16);
            e->image_yscale = r.f(20);
            SplitColour(r.u(24), &e->image_blend, &e->image_alpha);
            e->image_speed = r.f(28);
            e->speedType = r.s(32);
            e->head_position = r.f(36);
            e->image_angle = r.f(40);
            Link(room, layer, e);
        }
        if (!RecordList(lists.u(12), 36, recs, problem)) return false;
        for (const uint8_t* p : recs) {
            const Rec r{p};
            auto* e = CLayerManager::NewParticleElement();
            if (!Name(r.u(0), &e->name, problem)) {
                CLayerManager::FreeElement(e);
                return false;
            }
            e->system_id = r.s(4);
            e->ps = r.s(8);
            e->x = float(r.s(12));
            e->y = float(r.s(16));
            e->xscale = r.f(20);
            e->yscale = r.f(24);
            SplitColour(r.u(28), &e->blend, &e->alpha);
            e->angle = r.f(32);
            Link(room, layer, e);
        }
        if (!RecordList(lists.u(16), 80, recs, problem)) return false;
        for (const uint8_t* p : recs) {
            const Rec r{p};
            auto* e = CLayerManager::NewTextElement();
            if (!Name(r.u(0), &e->name, problem) || !Name(r.u(40), &e->text, problem)) {
                CLayerManager::FreeElement(e);
                return false;
            }
            e->x = float(r.s(4));
            e->y = float(r.s(8));
            e->font_index = r.s(12);
            e->xscale = r.f(16);
            e->yscale = r.f(20);
            e->angle = r.f(24);
            SplitColour(r.u(28), &e->blend, &e->alpha);
            e->xorigin = r.f(32);
            e->yorigin = r.f(36);
            // Two alignment bytes and a 16-bit rest share one word: 0x00000201 gives h_align 1,
            // v_align 2 and align_high 0.
            const uint32_t align = r.u(44);
            e->h_align = static_cast<uint8_t>(align & 0xFF);
            e->v_align = static_cast<uint8_t>((align >> 8) & 0xFF);
            e->align_high = static_cast<uint16_t>(align >> 16);
            e->char_spacing = r.f(48);
            e->line_spacing = r.f(52);
            e->paragraph_spacing = r.f(56);
            e->frame_width = r.f(60);
            e->frame_height = r.f(64);
            e->wrap = r.u(68) != 0;
            e->wrap_mode = r.s(72);
            e->origin = r.s(76);
            Link(room, layer, e);
        }
        return true;
    }
    case 4: {
        if (!File().InFile(at, 12)) break;
        const Rec r{File().Base() + at};
        const int32_t tileset = r.s(0);
        // No tileset means no tilemap element; the layer is still made, and its size fields are
        // not even looked at.
        if (tileset < 0) return true;
        const int32_t w = r.s(4), h = r.s(8);
        // The product needs 64 bits: 65536 by 65536 would wrap to 0 in 32. The signs are tested
        // separately because two negative sizes multiply to a positive count.
        const int64_t cells = int64_t(w) * int64_t(h);
        if (w < 0 || h < 0 || cells > INT32_MAX) {
            *problem = "a tile layer's size is negative or too large";
            return false;
        }
        // A run fills at most 128 cells and takes at least 5 bytes: more cells
        // than the rest of the chunk can fill (one short run allowed, which
        // decodes with a size-mismatch line) are refused before anything is
        // sized from them.
        const uint64_t end = s_roomDataEnd != 0 && s_roomDataEnd <= File().Size() ? s_roomDataEnd : File().Size();
        // Falls to 0 when the chunk ends before the tile data, as the unsigned subtraction would
        // otherwise wrap to a huge size.
        const uint64_t bytes = end > at + 12 ? end - (at + 12) : 0;
        // With 23 bytes left, 23 / 5 + 1 = 5 runs are allowed for, so at most 640 cells pass.
        if (uint64_t(cells) > (bytes / 5 + 1) * 128) {
            *problem = "a tile layer has more cells than its run-length data can fill";
            return false;
        }
        auto* e = CLayerManager::NewTilemapElement();
        e->tileset_index = tileset;
        e->width = w;
        e->height = h;
        e->name = layer->name;
        // Only the range is stored; Layer_TilemapTiles decodes it on first use. The game data must
        // therefore stay in memory until then.
        e->tiles_rle = File().Base() + at + 12;
        e->tiles_rle_end = File().Base() + end;
        Link(room, layer, e);
        return true;
    }
    case 6:
        if (layer->effectInfo != nullptr) layer->effectInfo->singleLayerOnly = 0;
        return true;
    default: return true;
    }
    *problem = "a layer's data runs past the end of the file";
    return false;
}

} // namespace

// Must be set before BuildElementsFromRoomData reads the room. With 0, or a value beyond the
// file's size, tile runs are bounded by the end of the file.
void Layer_SetRoomDataEnd(uint64_t end) { s_roomDataEnd = end; }

// A header byte with the top bit set repeats the next word (low 7 bits + 1) times; otherwise that
// many separate words follow. 0x83 and one word fill 4 cells, 0x02 and two words fill 2. Returns
// the number of cells written and leaves the rest of `out` untouched.
int32_t Tilemap_DecodeRLE(const uint8_t* in, const uint8_t* end, uint32_t* out, int32_t expected)
{
    int32_t written = 0;
    while (written < expected && in != nullptr && in < end) {
        const uint8_t c = *in++;
        const int32_t k = c & 0x7F;
        if (c & 0x80) {
            if (end - in < 4) break;
            uint32_t word;
            memcpy(&word, in, 4);
            in += 4;
            // Testing `written` here cuts off a run that would go past the last cell.
            for (int32_t i = 0; i <= k && written < expected; ++i) out[written++] = word;
        } else {
            for (int32_t i = 0; i < k && written < expected; ++i) {
                if (end - in < 4) {
                    in = end;
                    // This break leaves only the inner loop; moving `in` to the end is what stops
                    // the outer one.
                    break;
                }
                memcpy(&out[written++], in, 4);
                in += 4;
            }
        }
    }
    // A short result is only logged. Input left over after the last cell goes unnoticed, as the
    // loop stops at `expected`.
    if (written != expected) Debug_Printf("size mismatch got %d expected %d - sz=%d\n", written, expected, expected - written);
    return written;
}

// Decodes the tiles on first use and keeps them on the element. Null means there is nothing to
// show: no element, no data, an empty size or a failed allocation.
uint32_t* Layer_TilemapTiles(CLayerTilemapElement* e)
{
    if (e == nullptr) return nullptr;
    if (e->tiles != nullptr || e->tiles_rle == nullptr) return e->tiles;
    const int64_t cells = int64_t(e->width) * int64_t(e->height);
    if (cells <= 0 || cells > INT32_MAX) return nullptr;
    e->tiles = CallocWords(cells);
    // tiles_rle is still set at this point, so a later call tries again.
    if (e->tiles == nullptr) return nullptr;
    Tilemap_DecodeRLE(e->tiles_rle, e->tiles_rle_end, e->tiles, int32_t(cells));
    e->tiles_rle = e->tiles_rle_end = nullptr;
    return e->tiles;
}

// Builds each layer completely before linking it. On failure only the layer in hand is undone;
// those linked earlier stay in the room.
bool CLayerManager::BuildElementsFromRoomData(CRoom* room, uint32_t listOffset, const char** problem)
{
    // Gives the helpers a place to write to, so they can set *problem without testing for null.
    static const char* none = "";
    if (problem == nullptr) problem = &none;
    if (room == nullptr || listOffset == 0) return true;
    InitPools();
    uint32_t n = 0;
    if (!U32(listOffset, &n) || !File().InFile(uint64_t(listOffset) + 4, uint64_t(n) * 4)) {
        *problem = "its layer list runs past the end of the file";
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = 0;
        U32(uint64_t(listOffset) + 4 + 4ull * i, &at);
        if (!File().InFile(at, 48)) {
            *problem = "a layer record runs past the end of the file";
            return false;
        }
        const Rec r{File().Base() + at};
        CLayer* layer = NewLayer();
        const char* name = nullptr;
        // A failure is only noted in `ok`; the later reads are then skipped and one block below
        // cleans up the layer.
        bool ok = Name(r.u(0), &name, problem);
        layer->name = name;
        layer->id = r.s(4);
        const int32_t kind = r.s(8);
        layer->depth = r.s(12);
        layer->xoffset = r.f(16);
        layer->yoffset = r.f(20);
        layer->hspeed = r.f(24);
        layer->vspeed = r.f(28);
        layer->visible = r.u(32) != 0;
        layer->effectEnabled = layer->effectToBeEnabled = r.u(36) != 0;
        // Elements are linked before the layer: they need the room's maps only.
        ok = ok && ReadEffect(r, at, layer, problem);
        // Kind data starts after the record and its effect entries: a record at 1000 with two
        // entries has it at 1000 + 48 + 24 = 1072.
        const uint64_t data = uint64_t(at) + 48 + 12ull * uint32_t(r.s(44) < 0 ? 0 : r.s(44));
        ok = ok && ReadKindData(room, layer, kind, data, problem);
        if (!ok) {
            // The elements are already in the room's maps although the layer is not, so their
            // entries must go before FreeLayer, or the maps would keep pointers to freed records.
            for (CLayerElementBase* e = layer->elements.first; e != nullptr; e = e->next) {
                room->layerState.element_map.erase(e->id);
                if (e->Kind() == eLayerElement_Instance)
                    room->layerState.instance_map.erase(static_cast<CLayerInstanceElement*>(e)->inst_id);
            }
            room->layerState.last_element = nullptr;
            FreeLayer(layer);
            return false;
        }
        if (room->layerState.layer_map.count(layer->id) != 0) {
            // Two layers with one id would leave one unreachable and freed twice.
            *problem = "two of its layers have the same id";
            for (CLayerElementBase* e = layer->elements.first; e != nullptr; e = e->next) {
                room->layerState.element_map.erase(e->id);
                if (e->Kind() == eLayerElement_Instance)
                    room->layerState.instance_map.erase(static_cast<CLayerInstanceElement*>(e)->inst_id);
            }
            FreeLayer(layer);
            return false;
        }
        LinkLayer(room, layer);
        if (layer->id > g_MaxRoomLayerId) g_MaxRoomLayerId = layer->id;
    }
    return true;
}

namespace {

// The cast is unchecked, so T must be the real kind of `s`. The plain assignment also copies
// pointers, and those that must not be shared are reset here or in CopyElement. The id is kept.
template <typename T>
T* CopyKind(const CLayerElementBase* s, T* d)
{
    // Everything but the head's links, owner and run-time state.
    *d = *static_cast<const T*>(s);
    d->layer = nullptr;
    d->next = d->prev = nullptr;
    d->runtime_built = 0;
    // Cleared before the allocation: FreeElement frees the rectangle, so a shared pointer would be
    // freed twice. If malloc fails the copy simply has no clip rectangle.
    d->clip_rect = nullptr;
    if (s->clip_rect != nullptr) {
        d->clip_rect = static_cast<float*>(malloc(4 * sizeof(float)));
        if (d->clip_rect == nullptr) {
            MemoryManager::ReportAllocFailure(4 * sizeof(float));
            return d;
        }
        memcpy(d->clip_rect, s->clip_rect, 4 * sizeof(float));
    }
    return d;
}

// Returns an unlinked copy with the same id, or null when there is nothing to copy, which
// CopyRoomLayers skips.
CLayerElementBase* CopyElement(const CLayerElementBase* s)
{
    switch (s->type) {
    case eLayerElement_Background: {
        const auto* b = static_cast<const CLayerBackgroundElement*>(s);
        // Tested before an element is taken from the pool, so there is nothing to give back.
        if (b->background == nullptr) return nullptr;
        auto* d = CopyKind(s, CLayerManager::NewBackgroundElement());
        d->background = new CBackgroundRecord(*b->background);
        return d;
    }
    case eLayerElement_Instance: {
        // Only the id, name and instance id are carried over; every other field keeps what
        // NewInstanceElement gave it.
        auto* d = CLayerManager::NewInstanceElement();
        d->id = s->id;
        d->name = s->name;
        d->inst_id = static_cast<const CLayerInstanceElement*>(s)->inst_id;
        return d;
    }
    case eLayerElement_Sprite: {
        const auto* src = static_cast<const CLayerSpriteElement*>(s);
        auto* d = CopyKind(s, CLayerManager::NewSpriteElement());
        // The animation starts afresh from the source's image_index, not from where its head has
        // got to.
        d->headpos = src->image_index;
        d->headdir = 1.0f;
        d->htiled = d->vtiled = 0;
        for (float& a : d->tile_area) a = 0.0f;
        return d;
    }
    case eLayerElement_Tilemap: {
        const auto* src = static_cast<const CLayerTilemapElement*>(s);
        auto* d = CopyKind(s, CLayerManager::NewTilemapElement());
        d->colmask = -1;
        d->data_mask = 0x7FFFFFFFu;
        // Dropped before allocating, so that even the early return below leaves no array shared
        // with the source.
        d->tiles = nullptr;
        d->tiles_rle = d->tiles_rle_end = nullptr;
        const int64_t cells = int64_t(src->width) * int64_t(src->height);
        if (cells > 0 && cells <= INT32_MAX) {
            d->tiles = CallocWords(cells);
            if (d->tiles == nullptr) return d;
            // The source may still be undecoded. Its runs are then decoded straight into the copy,
            // and the source itself stays unchanged.
            if (src->tiles != nullptr) memcpy(d->tiles, src->tiles, size_t(cells) * sizeof(uint32_t));
            else if (src->tiles_rle != nullptr) Tilemap_DecodeRLE(src->tiles_rle, src->tiles_rle_end, d->tiles, int32_t(cells));
        }
        return d;
    }
    case eLayerElement_Particle: return CopyKind(s, CLayerManager::NewParticleElement());
    case eLayerElement_Tile: return CopyKind(s, CLayerManager::NewTileElement());
    case eLayerElement_Sequence: {
        auto* d = CopyKind(s, CLayerManager::NewSequenceElement());
        d->change_mask = 0;
        d->instance_index = -1;
        return d;
    }
    case eLayerElement_Text: {
        const auto* src = static_cast<const CLayerTextElement*>(s);
        auto* d = CopyKind(s, CLayerManager::NewTextElement());
        // CopyKind copied both the pointer and owns_text, so an owned text needs its own duplicate
        // or two elements would free the same string. A text that is not owned stays shared.
        if (src->owns_text && src->text != nullptr) d->text = strdup(src->text);
        return d;
    }
    default: return nullptr; // legacy tile lists: nothing makes them
    }
}

} // namespace

void CLayerManager::CopyRoomLayers(CRoom* dest, CRoom* source)
{
    if (dest == nullptr || source == nullptr) return;
    // Empties dest before source is read, so the two must be different rooms.
    CleanRoomLayers(dest);
    CRoomLayers& d = dest->layerState;
    for (CLayer* s = source->layerState.layers.first; s != nullptr; s = s->next) {
        CLayer* l = NewLayer();
        l->id = s->id;
        l->depth = s->depth;
        l->type = s->type;
        l->xoffset = s->xoffset;
        l->yoffset = s->yoffset;
        l->hspeed = s->hspeed;
        l->vspeed = s->vspeed;
        l->visible = s->visible;
        l->SetScriptBegin(&s->beginScript);
        l->SetScriptEnd(&s->endScript);
        l->SetFX(&s->effect);
        if (l->HasScriptBegin() || l->HasScriptEnd()) Layer_EnsureScriptSelf();
        l->effectEnabled = s->effectEnabled;
        l->effectToBeEnabled = s->effectToBeEnabled;
        l->shaderID = s->shaderID;
        if (s->effectInfo != nullptr) l->effectInfo = s->effectInfo->Copy();
        // An owned name is duplicated, because it goes away with the source layer; a name that is
        // not owned can be shared.
        if (s->name != nullptr && s->owns_name) {
            l->name = strdup(s->name);
            l->owns_name = true;
        } else {
            l->name = s->name;
        }
        for (const CLayerElementBase* e = s->elements.first; e != nullptr; e = e->next) {
            CLayerElementBase* c = CopyElement(e);
            if (c == nullptr) continue;
            // Compares pointers, not text. Without this, a copy would keep pointing at an owned
            // name that is freed with the source layer.
            if (c->name == s->name) c->name = l->name; // backgrounds and tilemaps share their layer's name
            // Called directly and not through Link, which would give the copy a new id.
            AddElement(dest, l, c, false);
        }
        // The source list is already in order, so appending keeps it, ties included. This bypasses
        // LinkLayer, hence the layer_map entry made by hand.
        InsertLayerAtEnd(d.layers, l);
        d.layer_map[l->id] = l;
    }
    // The copied layers keep their effects, and with them their place in
    // the room's effect-layer list.
    d.fx_layer_ids = source->layerState.fx_layer_ids;
}
