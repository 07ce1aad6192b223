/*
 * Answers script calls about textures, sprites' and tilesets' UVs, and texture groups, and loads
 * or releases the textures behind them. A handler turns its argument into a texture id, page
 * entry, sprite or group index, then works through the texture table or g_TextureLoadManager. The
 * upper half deals with sizes and UVs and shares one array writer and one set of fallback UVs; the
 * lower half prefetches, flushes and loads, and refreshes group status afterwards. Many handlers
 * write their failure result first, so an early return leaves it standing. The handlers become
 * callable through the three registration functions at the end.
 */
#include "graphics/textures/TextureBuiltins.h"

#include <cmath>
#include <cstring>
#include <strings.h>

#include "Platform/OutputChannel.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/images/ImageReaders.h"
#include "graphics/sprites/InstanceDraw.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/Background.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TextureLoadManager.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "runner/CommandLine.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/VMValueOps.h"

namespace {

// SpriteArg serves two builtins, so its error text takes the name from the builtin now running;
// the null case covers a call made outside one.
const char* RunningName() { return g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "Unknown Function"; }

}  // namespace

// Turns result into an array of n reals. The caller must supply at least n values; if the array
// can't be made, no element is written.
void Texture_SetNumbers(RValue& result, const double* values, int32_t n)
{
    RefArray* a = Array_NewResult(result, n);
    if (a == nullptr) return;
    for (int32_t i = 0; i < n; ++i) RValue_SetReal(&a->elements[i], values[i]);
}

// Stands in when no page entry is known: corners (0,0) to (1,1), no offset, and full size shares.
// The table holds eight numbers, so n must not exceed 8.
void Texture_SetFallbackUVs(RValue& result, int32_t n)
{
    static const double kFallback[8] = {0, 0, 1, 1, 0, 0, 1, 1};
    Texture_SetNumbers(result, kFallback, n);
}

// The UVs of a page entry the engine knows, on its page's entry; false when
// the pointer is not such an entry or its page has no table entry.
bool Texture_FieldUVs(const int16_t f[11], double out[8])
{
    // The last field, f[10], is the id of the page's texture. The scale below comes from that
    // texture's size, so without its table entry there is nothing to divide by.
    const TextureEntry* page = GR_Texture_Get(f[10], false, false, false, true);
    if (page == nullptr) return false;
    const float rw = 1.0f / float(page->textureWidth), rh = 1.0f / float(page->textureHeight);
    // Corners are fractions of the page. On a page 1024 wide, f[0] = 256 and f[2] = 128 give a
    // left edge of 0.25 and a right edge of (256 + 128) / 1024 = 0.375.
    out[0] = double(float(f[0]) * rw);
    out[1] = double(float(f[1]) * rh);
    out[2] = double(float(int32_t(f[0]) + f[2]) * rw);
    out[3] = double(float(int32_t(f[1]) + f[3]) * rh);
    // These two go out as stored, in whole units and not divided by the page size, unlike the
    // corners above.
    out[4] = f[4];
    out[5] = f[5];
    // The last two are ratios between fields of the entry itself: f[6] = 48 with f[8] = 64 gives
    // 0.75. The page size plays no part.
    out[6] = double(f[6]) / double(f[8]);
    out[7] = double(f[7]) / double(f[9]);
    return true;
}

// The fields are used only after TexturePage_Fields has accepted the pointer. On false, out is
// left untouched, so callers must supply the fallback themselves.
bool Texture_EntryUVs(const void* entry, double out[8])
{
    int16_t f[11];
    return TexturePage_Fields(entry, f) && Texture_FieldUVs(f, out);
}

namespace {

// A texture value: a live texture id first, else a page entry the engine
// handed out; any other number names nothing.
bool TexturePageOf(int64_t v, int32_t* id, const void** entry)
{
    *entry = nullptr;
    // The range is checked on the 64-bit value before narrowing; otherwise 4294967301 (2^32 + 5)
    // would pass as texture 5. Because ids are tried first, a small number that names a live
    // texture is not treated as an address.
    if (v >= 0 && v < GR_Texture_Count() && GR_Texture_Entry(int32_t(v)) != nullptr) {
        *id = int32_t(v);
        return true;
    }
    // The number may be the pointer that sprite_get_texture gave to the script. It is not read
    // here; TexturePage_TextureOf decides whether it is a page entry and supplies the id.
    const void* p = reinterpret_cast<const void*>(uintptr_t(v));
    // entry is set on this path alone, so a caller can tell a page entry from a plain id by
    // testing entry for null.
    if (TexturePage_TextureOf(p, id)) {
        *entry = p;
        return true;
    }
    return false;
}

// Sprite reference check shared by sprite_get_texture and sprite_get_uvs.
CSprite* SpriteArg(int32_t argc, RValue* args)
{
    // The index must lie inside the sprite table and its slot must be filled. After a report the
    // function can still go on and return null, which is why both callers test the result before
    // using it.
    const int32_t index = Arg_GetRef(argc, args, 0, REFTAG_SPRITE, false);
    const int32_t count = Sprite_TableCount();
    if (index < 0 || index >= count || Sprite_Get(index) == nullptr)
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", RunningName(), 1, "sprite",
                 index, count);
    CSprite* s = Sprite_Get(index);
    if (s == nullptr) VM_Error("Trying to get texture from non-existing sprite.");
    return s;
}

// Shared by the width and height builtins. The result is set to 1 before any check, so -1, an
// unknown value or a missing table entry all read as a full-size texture.
void TextureSize(RValue& result, int32_t argc, RValue* args, bool width)
{
    const int64_t v = Arg_GetNumberOrPointer(argc, args, 0);
    RValue_SetReal(&result, 1.0);
    if (v == -1) return;
    int32_t id;
    const void* entry;
    if (!TexturePageOf(v, &id, &entry)) return;
    const TextureEntry* e = GR_Texture_Get(id, true, false, false, true);
    if (e == nullptr) return;
    // The used size times the size of one texel: width 100 with texelWidth 0.0078125 (1/128) gives
    // 0.78125.
    const float share = width ? float(e->width) * e->texelWidth : float(e->height) * e->texelHeight;
    RValue_SetReal(&result, double(share));
}

void F_TextureGetWidth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    TextureSize(result, argc, args, true);
}

void F_TextureGetHeight(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    TextureSize(result, argc, args, false);
}

// UVs belong to a page entry, not to a texture. A plain texture id therefore gets the fallback
// even when the texture exists, because TexturePageOf leaves entry null for it.
void F_TextureGetUVs(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int64_t v = Arg_GetNumberOrPointer(argc, args, 0);
    double uv[8];
    int32_t id;
    const void* entry;
    if (v != -1 && TexturePageOf(v, &id, &entry) && entry != nullptr && Texture_EntryUVs(entry, uv)) {
        Texture_SetNumbers(result, uv, 8);
        return;
    }
    Texture_SetFallbackUVs(result, 8);
}

void F_TextureGlobalScale(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t scale = Arg_GetInt32(argc, args, 0);
    // A power of two has a single bit set: 8 & 7 is 0, while 6 & 5 is 4. The sign test must come
    // first, since 0 would pass the bit test and the smallest int32 would overflow in scale - 1. A
    // refused value leaves the old scale in force.
    if (scale <= 0 || (scale & (scale - 1)) != 0) {
        VM_Error("texture global scale needs to be a positive power of 2 integer (i.e. 1, 2, 4, 8....)");
        return;
    }
    g_TextureGlobalScale = scale;
}

void F_SpriteGetTexture(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CSprite* s = SpriteArg(argc, args);
    if (s == nullptr) return;
    // The frame is handed to GetTexture unwrapped, unlike in sprite_get_uvs, which wraps it into
    // the frame count first.
    const int32_t frame = VM_Trunc32(Arg_GetFloat(argc, args, 1));
    if (s->kind == kSpriteVector || s->kind == kSpriteVectorFrames) {
        // Written before the error is raised, so the result is already -1 if VM_Error comes back.
        // The skeleton case below does the same.
        RValue_SetReal(&result, -1);
        VM_Error("sprite_get_texture: not supported for vector sprites");
        return;
    }
    if (s->kind == kSpriteSkeleton) {
        RValue_SetReal(&result, -1);
        VM_Error("sprite_get_texture: not supported for skeleton based sprites");
        return;
    }
    // The result is a pointer value, not a real. The texture_get_* builtins read it back with
    // Arg_GetNumberOrPointer, so both sides must keep to the same form.
    result.v64 = 0;
    result.ptr = reinterpret_cast<void*>(intptr_t(s->GetTexture(frame)));
    result.flags = 0;
    result.kind = VALUE_PTR;
}

void F_SpriteGetUVs(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    int32_t frame = VM_Trunc32(Arg_GetFloat(argc, args, 1));
    if (frame < 0) {
        // A negative index means the calling instance's current image. self may be null or another
        // kind of script object, so the kind must be checked before the draw hook reads instance
        // fields from it.
        if (self == nullptr || reinterpret_cast<const CScriptObject*>(self)->objectKind != OBJECT_KIND_INSTANCE) {
            VM_Error("sprite_get_uvs() can only be called with a negative index from an instance\n");
            return;
        }
        InstanceDrawFields f;
        g_InstanceDrawHooks.read(self, &f);
        // floor rounds downwards, so an image of -0.25 becomes -1, which the wrap below turns into
        // the last frame.
        frame = VM_Trunc32(std::floor(f.image));
    }
    CSprite* s = SpriteArg(argc, args);
    if (s == nullptr) return;
    if (s->kind != kSpriteBitmap) {
        VM_Error("sprite_get_uvs: not supported for non-bitmap sprites");
        return;
    }
    // No frames: nothing to wrap the index into.
    if (s->frameCount <= 0 || s->framePages == nullptr) return Texture_SetFallbackUVs(result, 8);
    // The remainder keeps the sign of the index, hence the second step. With 4 frames, 5 becomes
    // 1, and -1 stays -1 until adding 4 makes it 3. frameCount is above zero here, so the division
    // is defined.
    frame %= s->frameCount;
    if (frame < 0) frame += s->frameCount;
    double uv[8];
    // framePages has a count of its own, so a frame inside frameCount can still lie past the end
    // of that list. Such a frame, or a null slot, gets the fallback.
    const TPE* entry = frame < s->framePageCount ? s->framePages[frame] : nullptr;
    if (entry != nullptr && Texture_EntryUVs(entry, uv)) return Texture_SetNumbers(result, uv, 8);
    Texture_SetFallbackUVs(result, 8);
}

void F_TilesetGetUVs(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetInt32(argc, args, 0);
    CBackground* b = Background_Get(index);
    if (b == nullptr) {
        VM_Error("Trying to get texture from non-existing tileset.");
        return;
    }
    double uv[8];
    // The record's own entry: made here or checked to lie in the file at load.
    int16_t f[11];
    // Copies the 22 bytes of the eleven fields, so pageEntry needs no particular alignment. With
    // no entry f stays unset, and the repeated null test on the next line keeps it from being
    // read.
    if (b->pageEntry != nullptr) memcpy(f, b->pageEntry, sizeof f);
    if (b->pageEntry != nullptr && Texture_FieldUVs(f, uv)) return Texture_SetNumbers(result, uv, 8);
    Texture_SetFallbackUVs(result, 8);
}

void F_TextureDebugMessages(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    g_TextureDebugLevel = Arg_GetInt32(argc, args, 0);
    RValue_SetReal(&result, -1);
}

// Letter case is ignored and the first match wins. Slots not in use and groups without a name are
// passed over, so a removed group's slot can't be found by its old name.
TextureGroup* FindGroup(const char* name)
{
    for (int32_t i = 0; i < g_TextureGroupUsed; ++i) {
        TextureGroup* g = TextureGroup_Get(i);
        if (g != nullptr && g->inUse && g->name != nullptr && strcasecmp(g->name, name) == 0) return g;
    }
    return nullptr;
}

// The two member pointers choose which count and list of the group to copy, which lets four
// builtins share this body. builtin serves the error text alone.
void GroupList(RValue& result, int32_t argc, RValue* args, const char* builtin, int32_t TextureGroup::*count,
               int32_t* TextureGroup::*list)
{
    RValue_SetReal(&result, -1);
    if (argc != 1) {
        VM_Error("%s() - needs the name of the texture group", builtin);
        return;
    }
    const TextureGroup* g = FindGroup(Arg_GetString(argc, args, 0));
    // An unknown group, or one without this list, yields an empty array and no error. The -1 set
    // above remains for a wrong argument count.
    const int32_t n = g != nullptr && g->*list != nullptr ? g->*count : 0;
    RefArray* a = Array_NewResult(result, n);
    if (a == nullptr) return;
    for (int32_t i = 0; i < n; ++i) RValue_SetReal(&a->elements[i], (g->*list)[i]);
}

void F_GroupTextures(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GroupList(r, argc, args, "texturegroup_get_textures", &TextureGroup::textureCount, &TextureGroup::textures);
}
void F_GroupSprites(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GroupList(r, argc, args, "texturegroup_get_sprites", &TextureGroup::spriteCount, &TextureGroup::sprites);
}
void F_GroupFonts(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GroupList(r, argc, args, "texturegroup_get_fonts", &TextureGroup::fontCount, &TextureGroup::fonts);
}
void F_GroupTilesets(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GroupList(r, argc, args, "texturegroup_get_tilesets", &TextureGroup::tilesetCount, &TextureGroup::tilesets);
}

void F_GroupNames(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    int32_t n = 0;
    // The array gets its size when it is made, so the groups in use are counted first and their
    // names filled in by a second pass.
    for (int32_t i = 0; i < g_TextureGroupUsed; ++i)
        if (TextureGroup* g = TextureGroup_Get(i); g != nullptr && g->inUse) ++n;
    if (n == 0) return;
    RefArray* a = Array_NewResult(result, n);
    if (a == nullptr) return;
    int32_t k = 0;
    // The k < n test keeps writes inside the array even if the second pass were to meet more
    // groups than the first counted.
    for (int32_t i = 0; i < g_TextureGroupUsed && k < n; ++i)
        if (TextureGroup* g = TextureGroup_Get(i); g != nullptr && g->inUse)
            RValue_SetString(&a->elements[k++], g->name != nullptr ? g->name : "");
}

// An argument that isn't a string answers false without a search.
void F_GroupExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const bool text = argc > 0 && args[0].kind == VALUE_STRING;
    RValue_SetBool(&result, text && FindGroup(Arg_GetString(argc, args, 0)) != nullptr);
}

// The same search as FindGroup, but giving the slot index that the load manager and status calls
// take. Keep the two in step, or a name that texturegroup_exists accepts could be unknown to
// texturegroup_load.
int32_t FindGroupIndex(const char* name)
{
    for (int32_t i = 0; i < g_TextureGroupUsed; ++i) {
        TextureGroup* g = TextureGroup_Get(i);
        if (g != nullptr && g->inUse && g->name != nullptr && strcasecmp(g->name, name) == 0) return i;
    }
    return -1;
}

// Lets a builtin take either a group name or a texture id: a string selects the group path,
// anything else is read as a number.
bool IsString(int32_t argc, const RValue* args) { return argc > 0 && args[0].kind == VALUE_STRING; }

int CurrentMipSetting() { return int(RenderStateManager::g_State.appliedSampler[9]); }

// In use, not borrowed, with a record of its own.
Texture* OwnRecord(int32_t id)
{
    const TextureEntry* e = GR_Texture_Entry(id);
    return e != nullptr && !e->borrowed ? e->record : nullptr;
}

void F_TexturePreload(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t id = int32_t(Arg_GetNumberOrPointer(argc, args, 0));
    // The second call is made only when GR_Texture_Prepare succeeds; otherwise the builtin ends
    // without a report.
    if (GR_Texture_Prepare(id, false, false, false, true)) GR_Texture_Get(id, false, true, false, true);
}

void F_TextureSetPriority(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t id = int32_t(Arg_GetNumberOrPointer(argc, args, 0));
    Arg_GetInt32(argc, args, 1);
    GR_Texture_Get(id, false, false, false, true);
}

// An id with no entry, a borrowed entry or no record counts as not resident, without an error.
bool Resident(int32_t id)
{
    const Texture* r = OwnRecord(id);
    return r != nullptr && (r->flags & kTexResident) != 0;
}

void F_TextureIsReady(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0);
    if (!IsString(argc, args)) {
        RValue_SetReal(&result, Resident(Arg_GetInt32(argc, args, 0)) ? 1 : 0);
        return;
    }
    const char* name = Arg_GetString(argc, args, 0);
    // A failed search passes -1 on to TextureGroup_Get, which must answer null for it. The
    // prefetch, flush and load builtins rely on the same thing.
    const TextureGroup* g = TextureGroup_Get(FindGroupIndex(name));
    if (g == nullptr) {
        g_DebugOutput.Output("texture_is_ready(): Texture group %s not found\n", name);
        return;
    }
    // One texture that isn't resident leaves the 0 set above. A group with a texture count of 0
    // skips the loop and reports 1.
    for (int32_t i = 0; i < g->textureCount; ++i)
        if (g->textures == nullptr || !Resident(g->textures[i])) return;
    RValue_SetReal(&result, 1);
}

// Loads (queues) and uploads one texture; its group's status follows.
void PrefetchTexture(int32_t id)
{
    // Null means there is no entry to work on yet, so neither the upload nor the status update is
    // tried.
    const TextureEntry* e = GR_Texture_Get(id, true, true, false, false);
    if (e == nullptr) return;
    if (Texture* r = OwnRecord(id)) GR_Texture_EnsureUploaded(r, true, CurrentMipSetting(), nullptr, 0, 0);
    // The entry is looked up again instead of going through e, so nothing depends on e staying
    // valid across the upload.
    if (const TextureEntry* now = GR_Texture_Entry(id)) TextureGroup_UpdateStatus(now->group);
}

void F_TexturePrefetch(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1);
    if (!IsString(argc, args)) {
        PrefetchTexture(Arg_GetInt32(argc, args, 0));
        return;
    }
    const char* name = Arg_GetString(argc, args, 0);
    const int32_t index = FindGroupIndex(name);
    const TextureGroup* g = TextureGroup_Get(index);
    if (g == nullptr) {
        g_DebugOutput.Output("texture_prefetch(): Texture group %s not found\n", name);
        return;
    }
    // A load may finish inside; the list is read again each time.
    for (int32_t i = 0; (g = TextureGroup_Get(index)) != nullptr && g->textures && i < g->textureCount; ++i)
        PrefetchTexture(g->textures[i]);
    // Refreshes the status once more after the whole list. This also covers a group without
    // textures, for which PrefetchTexture never ran.
    TextureGroup_UpdateStatus(index);
}

// Borrowed entries and those without a record are passed over, so flushing one id doesn't release
// a record it doesn't own.
void ReleaseTexture(int32_t id)
{
    if (Texture* r = OwnRecord(id)) GR_Texture_UnbindAndFlush(r);
}

void F_TextureFlush(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1);
    TextureLoadManager* m = g_TextureLoadManager;
    if (!IsString(argc, args)) {
        const int32_t id = Arg_GetInt32(argc, args, 0);
        // Pending loads are cancelled before the release; one left in the queue could bring the
        // texture back right after the flush. The group path below keeps the same order. Without a
        // load manager the release still happens.
        if (m != nullptr) m->CancelTextureLoads(id);
        ReleaseTexture(id);
        return;
    }
    const char* name = Arg_GetString(argc, args, 0);
    const int32_t index = FindGroupIndex(name);
    const TextureGroup* g = TextureGroup_Get(index);
    if (g == nullptr) {
        g_DebugOutput.Output("texture_flush(): Texture group %s not found\n", name);
        return;
    }
    if (m != nullptr) m->CancelGroup(index);
    for (int32_t i = 0; g->textures != nullptr && i < g->textureCount; ++i) ReleaseTexture(g->textures[i]);
}

// The texture of frame i of a sprite, -1 when it has none.
int32_t FrameTexture(const CSprite* s, int32_t i)
{
    // When a sprite has a framePages list, that list alone decides: a null or unknown page gives
    // -1 and ownTextures is not tried.
    if (s->framePages != nullptr) {
        int32_t id = -1;
        return i < s->framePageCount && s->framePages[i] != nullptr && TexturePage_TextureOf(s->framePages[i], &id)
                   ? id
                   : -1;
    }
    return s->ownTextures != nullptr && i < s->ownTextureCount ? s->ownTextures[i] : -1;
}

// One sprite prefetched or flushed; the builtin's result, and whether a
// walk over several sprites ends here.
int32_t PrefetchSprite(const CSprite* s, int32_t index, const char* prefix, bool flush, bool* stop)
{
    *stop = false;
    if (s->kind == kSpriteVector || s->kind == kSpriteVectorFrames) {
        g_DebugOutput.Output("%s not supported for vector sprites (sprite id %d)\n", prefix, index);
        *stop = true;
        return -1;
    }
    // A skeleton sprite ends a walk over several sprites and returns -1 even when all its atlas
    // pages were handled. stop is set before the null test so that both exits carry it.
    if (s->kind == kSpriteSkeleton) {
        *stop = true;
        if (s->skeleton == nullptr) {
            g_DebugOutput.Output("%s spine sprite does not have skeleton (sprite id %d)\n", prefix, index);
            return -1;
        }
        // Goes by framePageCount, not frameCount, because the pages here are the skeleton's atlas
        // textures. A bad page is reported and skipped, and the rest are still handled.
        for (int32_t i = 0; i < s->framePageCount; ++i) {
            const int32_t id = FrameTexture(s, i);
            if (id < 0) {
                g_DebugOutput.Output("%s spine sprite atlas texture not valid (sprite id %d)\n", prefix, index);
                continue;
            }
            if (flush) ReleaseTexture(id);
            else PrefetchTexture(id);
        }
        return -1;
    }
    // Remembers the group of the last frame that was handled, so the status is refreshed once
    // after the loop and not per frame. If no frame got that far, TextureGroup_UpdateStatus
    // receives -1.
    int32_t lastGroup = -1;
    for (int32_t i = 0; i < s->frameCount; ++i) {
        const int32_t id = FrameTexture(s, i);
        // Rejects both the -1 of FrameTexture and an id past the end of the texture table before
        // anything looks it up.
        if (id < 0 || id >= GR_Texture_Count()) continue;
        if (flush) {
            // Frames without a record of their own are skipped: their group
            // is not the one to update.
            Texture* r = OwnRecord(id);
            if (r == nullptr) continue;
            // Flushes the record directly and does not send batched drawing itself, so callers
            // must run GR_D3D_FlushBatch before a flushing call, as both of them do.
            GR_Texture_Flush(r);
        } else {
            if (GR_Texture_Get(id, true, true, false, false) == nullptr) continue;
            Texture* r = OwnRecord(id);
            if (r == nullptr) continue;
            GR_Texture_EnsureUploaded(r, true, CurrentMipSetting(), nullptr, 0, 0);
        }
        if (const TextureEntry* e = GR_Texture_Entry(id)) lastGroup = e->group;
    }
    TextureGroup_UpdateStatus(lastGroup);
    return 0;
}

// The result is 0 for a bitmap sprite and also for one that isn't found, which is merely logged.
// Vector and skeleton sprites give -1.
void SpritePrefetchOne(RValue& result, int32_t argc, RValue* args, bool flush)
{
    const char* prefix = flush ? "sprite_flush:" : "sprite_prefetch:";
    RValue_SetReal(&result, -1);
    const int32_t index = Arg_GetRef(argc, args, 0, REFTAG_SPRITE, false);
    const CSprite* s = Sprite_Get(index);
    if (s == nullptr) {
        g_DebugOutput.Output("%s Sprite id %d not found\n", prefix, index);
        RValue_SetReal(&result, 0);
        return;
    }
    // Batched drawing may still refer to the sprite's textures, so it has to go out before they
    // are released. Prefetching releases nothing and skips this.
    if (flush) GR_D3D_FlushBatch();
    // Required by PrefetchSprite but of no use here, as there is no walk to end.
    bool stop;
    RValue_SetReal(&result, PrefetchSprite(s, index, prefix, flush, &stop));
}

void F_SpritePrefetch(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { SpritePrefetchOne(r, argc, args, false); }
void F_SpriteFlush(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { SpritePrefetchOne(r, argc, args, true); }

void SpritePrefetchMulti(RValue& result, int32_t argc, RValue* args, bool flush)
{
    const char* prefix = flush ? "sprite_flush_multi:" : "sprite_prefetch_multi:";
    RValue_SetReal(&result, -1);
    if (argc < 1 || args[0].kind != VALUE_ARRAY) {
        g_DebugOutput.Output("%s parameter should be array of sprite indices\n", prefix);
        return;
    }
    if (args[0].arr == nullptr || args[0].arr->elements == nullptr) {
        g_DebugOutput.Output("%s array parameter invalid\n", prefix);
        return;
    }
    // Once before the walk is enough, since the loop itself draws nothing.
    if (flush) GR_D3D_FlushBatch();
    // The array is read again at every step: a reference error handler may
    // have run script code in between.
    for (int32_t i = 0;; ++i) {
        const RefArray* a = args[0].kind == VALUE_ARRAY ? args[0].arr : nullptr;
        if (a == nullptr || a->elements == nullptr || i >= a->length) break;
        // A local copy goes to Arg_GetRef as a one-item argument list, so the call doesn't work on
        // a slot of an array that script code may change meanwhile.
        RValue element = a->elements[i];
        const int32_t index = Arg_GetRef(1, &element, 0, REFTAG_SPRITE, false);
        const CSprite* s = Sprite_Get(index);
        if (s == nullptr) {
            g_DebugOutput.Output("%s Sprite id %d not found\n", prefix, index);
            continue;
        }
        bool stop;
        PrefetchSprite(s, index, prefix, flush, &stop);
        // Leaves the -1 set at the start and the remaining sprites untouched. For a bitmap, a
        // skeleton and another bitmap, the first two are handled and the result is -1; with a
        // missing sprite in the middle, both bitmaps are handled and the result is 0.
        if (stop) return;
    }
    RValue_SetReal(&result, 0);
}

void F_SpritePrefetchMulti(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { SpritePrefetchMulti(r, argc, args, false); }
void F_SpriteFlushMulti(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { SpritePrefetchMulti(r, argc, args, true); }

void F_GroupLoad(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1);
    if (!IsString(argc, args)) return;
    const char* name = Arg_GetString(argc, args, 0);
    // Fetching is the default when the second argument is left out.
    const bool fetch = argc > 1 ? Arg_GetBool(argc, args, 1) : true;
    const int32_t index = FindGroupIndex(name);
    const TextureGroup* g = TextureGroup_Get(index);
    if (g == nullptr) {
        g_DebugOutput.Output("texturegroup_load(): Texture group \"%s\" not found\n", name);
        return;
    }
    TextureLoadManager* m = g_TextureLoadManager;
    if (m == nullptr) return;
    // For this load type LoadGroup is called for the message it writes; its return value is
    // dropped and the script gets 0.
    if (g->loadType == 0) {
        m->LoadGroup(index, fetch, m->asyncLoad);  // writes why
        RValue_SetReal(&result, 0);
        return;
    }
    // Being loaded is enough unless a fetch is wanted as well. A group that is loaded but not
    // fetched goes on to LoadGroup when fetch is true and ends here when it is false.
    if (g->loaded && (!fetch || g->fetched)) {
        RValue_SetReal(&result, 0);
        return;
    }
    // A matching load is already pending, so no second one is started and the result stays -1.
    if (m->FindGroupLoad(index, fetch) >= 0) return;
    // Read once, so that the load and the result below go by the same mode even if the setting
    // changes during the call.
    const bool async = m->asyncLoad;
    const bool done = m->LoadGroup(index, fetch, async);
    // An asynchronous load has no outcome to report yet, so starting it counts as 0. A synchronous
    // one gives 0 only if LoadGroup returned true.
    RValue_SetReal(&result, async || done ? 0 : -1);
}

// Gives 0 only when UnloadGroup returns true. A missing name, an unknown group, no load manager
// and a refused unload all give -1.
void F_GroupUnload(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1);
    if (!IsString(argc, args) || g_TextureLoadManager == nullptr) return;
    const int32_t index = FindGroupIndex(Arg_GetString(argc, args, 0));
    if (index < 0) return;
    if (g_TextureLoadManager->UnloadGroup(index)) RValue_SetReal(&result, 0);
}

void F_GroupStatus(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1);
    if (!IsString(argc, args) || g_TextureLoadManager == nullptr) return;
    const int32_t index = FindGroupIndex(Arg_GetString(argc, args, 0));
    // The manager's status number passes through unchanged; the -1 set above stands when there was
    // no group or manager to ask.
    if (index >= 0) RValue_SetReal(&result, g_TextureLoadManager->GetGroupStatus(index));
}

constexpr uint32_t kOverlayShown = 0x40000000u, kOverlayTextureGroups = 0x80u;

// The three arguments are optional and act separately: one that is left out keeps its setting as
// it was. The result is -1 in all cases.
void F_GroupSetMode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1);
    TextureLoadManager* m = g_TextureLoadManager;
    if (argc > 0) {
        const bool explicitMode = Arg_GetBool(argc, args, 0);
        // The argument is the opposite of the stored flag: true asks for explicit loading and so
        // turns autoLoad off.
        if (m != nullptr) m->autoLoad = !explicitMode;
    }
    if (argc > 1) {
        // The overlay itself is not built: only its open mask records that
        // the texture-group window was asked for (shown with the overlay) or
        // closed (the overlay stays as it was).
        if (Arg_GetBool(argc, args, 1))
            g_RunnerOptions.debugOverlayFlags |= kOverlayShown | kOverlayTextureGroups;
        else
            g_RunnerOptions.debugOverlayFlags &= ~kOverlayTextureGroups;
    }
    if (argc > 2) {
        const int32_t sprite = Arg_GetInt32(argc, args, 2);
        const bool exists = Sprite_Get(sprite) != nullptr;
        if (!exists)
            g_DebugOutput.Output("texturegroup_mode: Specified sprite %d does not exist, switching back to default\n",
                                 sprite);
        // A sprite that doesn't exist is stored as -1 and not as given, so defaultSprite does not
        // take up an index that was already invalid.
        if (m != nullptr) m->defaultSprite = exists ? sprite : -1;
    }
}

} // namespace

// The last value is the number of arguments and must match what the handler reads: sprite_get_uvs
// uses arguments 0 and 1, hence 2.
void TextureBuiltins_RegisterGraphic()
{
    Function_Add("texture_get_width", F_TextureGetWidth, 1);
    Function_Add("texture_get_height", F_TextureGetHeight, 1);
    Function_Add("texture_preload", F_TexturePreload, 1);
    Function_Add("texture_set_priority", F_TextureSetPriority, 2);
    Function_Add("texture_global_scale", F_TextureGlobalScale, 1);
    Function_Add("texture_get_uvs", F_TextureGetUVs, 1);
    Function_Add("sprite_get_texture", F_SpriteGetTexture, 2);
    Function_Add("sprite_get_uvs", F_SpriteGetUVs, 2);
}

// Fills rows through the caller's set function instead of Function_Add. What set returns is
// ignored, so a name it refuses goes unnoticed here; keep the spelling equal to the script name.
void TextureBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl))
{
    set("texturegroup_get_textures", F_GroupTextures);
    set("texturegroup_get_sprites", F_GroupSprites);
    set("texturegroup_get_fonts", F_GroupFonts);
    set("texturegroup_get_tilesets", F_GroupTilesets);
    set("texturegroup_get_names", F_GroupNames);
    set("texturegroup_exists", F_GroupExists);
    set("texture_debug_messages", F_TextureDebugMessages);
    set("texture_is_ready", F_TextureIsReady);
    set("texture_prefetch", F_TexturePrefetch);
    set("texture_flush", F_TextureFlush);
    set("sprite_prefetch", F_SpritePrefetch);
    set("sprite_prefetch_multi", F_SpritePrefetchMulti);
    set("sprite_flush", F_SpriteFlush);
    set("sprite_flush_multi", F_SpriteFlushMulti);
    set("texturegroup_load", F_GroupLoad);
    set("texturegroup_unload", F_GroupUnload);
    set("texturegroup_get_status", F_GroupStatus);
    set("texturegroup_set_mode", F_GroupSetMode);
}

// Kept apart from the others because this row goes through a setter of its own. Its return value
// is dropped as well.
void TextureBuiltins_RegisterLayer(bool (*setRow)(const char*, BuiltinImpl)) { setRow("tileset_get_uvs", F_TilesetGetUVs); }
