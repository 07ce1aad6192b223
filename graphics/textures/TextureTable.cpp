#include "graphics/textures/TextureTable.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TexturePageEntries.h"

int32_t g_TextureDebugLevel = 0;
void (*g_TextureGroupsRemapPages)(const int32_t* ids, uint32_t count) = nullptr;

namespace {

TextureEntry** g_Entries = nullptr;
int32_t g_EntryCount = 0;
TextureLoadHooks g_Hooks{};
const void* g_FallbackPage = nullptr;

// The in-file image of each TXTR page, by texture id.
struct PageData {
    const uint8_t* data;
    uint32_t size;
    bool scalable;
};
// Grows only when a page with data is added, so it can be shorter than the table and an id must be
// checked against its size first.
std::vector<PageData> g_PageData;

void SetSizesFromRecord(TextureEntry* e, const Texture* r)
{
    const int32_t w = r ? r->width : 0, h = r ? r->height : 0;
    e->textureWidth = int16_t(w);
    e->textureHeight = int16_t(h);
    // Without a record, sizes and texel steps become zero instead of dividing by zero; a 256 texel
    // wide record gives a step of 1/256.
    e->texelWidth = w ? 1.0f / float(w) : 0.0f;
    e->texelHeight = h ? 1.0f / float(h) : 0.0f;
}

// A loan does not count as ready: the entry can still be loaded properly, and it cannot lend the
// borrowed record on to a third entry.
inline bool Ready(const TextureEntry* e) { return e->inUse && e->record && !e->borrowed; }

inline TextureEntry* Live(int32_t id)
{
    // The unsigned comparison rejects negative ids as well, since -1 becomes 4294967295.
    if (uint32_t(id) >= uint32_t(g_EntryCount)) return nullptr;
    TextureEntry* e = g_Entries[id];
    return (e && e->inUse) ? e : nullptr;
}

void ForgetPageData(int32_t id)
{
    if (uint32_t(id) < g_PageData.size()) g_PageData[size_t(id)] = PageData{};
}

// Without a load manager a page stored in the file is simply made again
// from its data; external pages need the manager.
void LoadInPlace(int32_t id)
{
    const uint8_t* data;
    uint32_t size;
    bool scalable;
    if (!GR_Texture_PageData(id, &data, &size, &scalable)) return;
    ImageInfo info{};
    if (Texture* r = GR_Texture_DecodeImage(data, size, &info, scalable)) GR_Texture_SetRecord(id, r);
}

// Lends `lenderId`'s record to `e` when the lender is ready.
bool Lend(TextureEntry* e, int32_t self, int32_t lenderId)
{
    if (lenderId < 0 || lenderId == self) return false;
    // The result is ignored, because with pending loads accepted it can be true before a record
    // exists; the Ready test below decides. Calling Get here instead could start another loan and
    // recurse.
    GR_Texture_Prepare(lenderId, true, true, false, false);
    TextureEntry* l = Live(lenderId);
    if (!l || !Ready(l)) return false;
    // Only the pointer is lent. The entry keeps its own sizes, and the lender remains the owner,
    // so a borrowed record must never be deleted through this entry.
    e->record = l->record;
    e->borrowed = 1;
    e->lender = lenderId;
    return true;
}

// A loan is good only while the lender still has its own record.
void RefreshLoan(TextureEntry* e)
{
    TextureEntry* l = Live(e->lender);
    if (l && Ready(l)) {
        e->record = l->record;
        return;
    }
    e->record = nullptr;
    e->borrowed = 0;
    e->lender = -1;
}

// The entries that borrow `id`'s record follow it (or lose it).
void RefreshLoansOf(int32_t id)
{
    for (int32_t i = 0; i < g_EntryCount; ++i) {
        TextureEntry* b = g_Entries[i];
        if (b->borrowed && b->lender == id) RefreshLoan(b);
    }
}

} // namespace

int32_t GR_Texture_Count() { return g_EntryCount; }

// Returns a cleared slot that is not yet marked in use. The caller must set inUse before the next
// allocation, or the same slot is handed out again.
int32_t GR_Texture_AllocSlot()
{
    for (int32_t i = 0; i < g_EntryCount; ++i)
        if (!g_Entries[i]->inUse) {
            memset(g_Entries[i], 0, sizeof(TextureEntry));
            g_Entries[i]->group = -1;
            g_Entries[i]->pageIndex = -1;
            g_Entries[i]->lender = -1;
            // Otherwise a reused id could be loaded from the image of the page that held it
            // before.
            ForgetPageData(i);
            return i;
        }
    g_Entries = static_cast<TextureEntry**>(QV_REALLOC(g_Entries, sizeof(TextureEntry*) * (uint64_t(g_EntryCount) + 1)));
    auto* e = static_cast<TextureEntry*>(QV_ALLOC(sizeof(TextureEntry)));
    memset(e, 0, sizeof(TextureEntry));
    e->group = -1;
    e->pageIndex = -1;
    e->lender = -1;
    g_Entries[g_EntryCount] = e;
    return g_EntryCount++;
}

// A new table entry owning record r (null: an entry that failed to decode).
static int32_t AttachRecord(Texture* r, int32_t width, int32_t height)
{
    const int32_t id = GR_Texture_AllocSlot();
    TextureEntry* e = g_Entries[id];
    if (r) r->id = id;
    e->record = r;
    e->inUse = 1;
    e->borrowed = 0;
    e->width = int16_t(width);
    e->height = int16_t(height);
    // The entry's width and height are what the caller states, while the texture sizes come from
    // the record itself and are zero without one.
    SetSizesFromRecord(e, r);
    return id;
}

int32_t GR_Texture_Create(int32_t width, int32_t height, bool renderTarget, int32_t kind)
{
    uint32_t flags = renderTarget ? uint32_t(kTexCreateRenderTarget) : 0u;
    if (kind == 7 || kind == 8) flags |= kTexCreateDepth;
    Texture* r = GR_Texture_CreateRecord(width, height, 0, flags, kind);
    // Checked before a slot is taken, so a failed creation leaves the table unchanged.
    if (!r) return -1;
    return AttachRecord(r, width, height);
}

int32_t GR_Texture_CreateFromImage(const uint8_t* data, uint64_t size)
{
    ImageInfo info{};
    // The decoder takes a 32-bit size. A larger one is capped, as plain truncation would turn
    // 4294967297 into 1.
    Texture* r = GR_Texture_DecodeImage(data, uint32_t(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size), &info, false);
    if (!r) return -1;
    return AttachRecord(r, info.width, info.height);
}

int32_t GR_Texture_CreateFromPixels(int32_t width, int32_t height, const uint8_t* pixels, uint64_t size,
                                    int32_t kind, uint32_t flags)
{
    Texture* r;
    ImageInfo info{};
    const uint64_t exact = GR_Texture_LevelBytes(kind, width, height);
    // Data of exactly the size computed for this kind and these dimensions is taken as raw texels,
    // anything else as an encoded image. The raw copy flag skips that test.
    if ((width >= 0 && height >= 0 && size == exact) || (flags & kTexCreateRawCopy))
        r = GR_Texture_CreateFromRaw(pixels, size, width, height, &info, kind, flags);
    else
        r = GR_Texture_DecodeImage(pixels, uint32_t(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size), &info,
                                   !(flags & kTexKeepFullSize));
    return AttachRecord(r, width, height);
}

int32_t GR_Texture_CreateFromAlpha8(int32_t width, int32_t height, const uint8_t* coverage)
{
    if (width <= 0 || height <= 0 || !coverage) return -1;
    const uint64_t n = uint64_t(width) * uint64_t(height);
    // The product cannot overflow: two positive 32-bit sizes multiply to less than 2^62, and four
    // times that still fits in 64 bits.
    if (n * 4 > kMaxTextureBytes) return -1;
    auto* pixels = static_cast<uint32_t*>(QV_ALLOC(n * 4));
    // Coverage becomes the alpha of a white pixel, so 0x80 gives 0x80FFFFFF.
    for (uint64_t i = 0; i < n; ++i) pixels[i] = uint32_t(coverage[i]) << 24 | 0xFFFFFFu;
    int32_t id = GR_Texture_Create(width, height, false, 6);
    TextureEntry* e = id >= 0 ? GR_Texture_Get(id, false, true, true, true) : nullptr;
    // Copying into a borrowed record would overwrite the lender's image, so a loan counts as
    // failure and the new slot is given back.
    if (id >= 0 && (!e || e->borrowed || !Graphics::CopySurface(e->record, width, height, pixels, n * 4, 6))) {
        GR_Texture_Free(id);
        id = -1;
    }
    MemoryManager::Free(pixels);
    return id;
}

int32_t GR_Texture_AddPage(const uint8_t* data, uint32_t size, bool scalable)
{
    const int32_t id = GR_Texture_AllocSlot();
    TextureEntry* e = g_Entries[id];
    e->pageIndex = -1;
    Texture* r = nullptr;
    ImageInfo info{};
    if (data) r = GR_Texture_DecodeImage(data, size, &info, scalable);
    if (r) {
        r->id = id;
        e->record = r;
        e->width = int16_t(info.width);
        e->height = int16_t(info.height);
        SetSizesFromRecord(e, r);
    } else {
        // A page with no decoded image counts as one texel in size, which keeps the texel steps
        // finite until a record is set.
        e->width = e->height = e->textureWidth = e->textureHeight = 1;
        e->texelWidth = e->texelHeight = 1.0f;
    }
    // Remembered even when decoding failed, so a later load can try again. Only the pointer is
    // stored, so the bytes must stay in place.
    if (data) {
        if (g_PageData.size() <= size_t(id)) g_PageData.resize(size_t(id) + 1);
        g_PageData[size_t(id)] = PageData{data, size, scalable};
    }
    e->inUse = 1;
    e->borrowed = 0;
    return id;
}

bool GR_Texture_PageData(int32_t id, const uint8_t** data, uint32_t* size, bool* scalable)
{
    // The outputs are written only on success; on false the caller's variables are untouched.
    if (!Live(id) || uint32_t(id) >= g_PageData.size() || !g_PageData[size_t(id)].data) return false;
    const PageData& p = g_PageData[size_t(id)];
    *data = p.data;
    *size = p.size;
    *scalable = p.scalable;
    return true;
}

bool GR_Texture_IsFormatSupported(int32_t kind)
{
    if (host::GpuDevice* dev = host::Gpu_Device()) {
        // Sampled, rendered to and blended: block-compressed and depth
        // formats are none of the last two.
        const host::GpuFormat f = GR_Texture_DXGIFormat(kind);
        return f != host::GpuFormat::Unknown && f != host::GpuFormat::D24S8 && !GR_Texture_IsBlockKind(kind) &&
               dev->IsFormatSupported(f);
    }
    // With no device to ask, a fixed list of kinds answers.
    switch (kind) {
    case 6: case 9: case 10: case 12: case 13: case 14: case 15: return true;
    default: return false;
    }
}

bool GR_Texture_Prepare(int32_t id, bool acceptPending, bool force, bool sync, bool viaGroup)
{
    TextureEntry* e = Live(id);
    if (!e) return false;
    const bool ready = Ready(e);
    // A ready texture in a group still goes to the load hook when the caller asks by group, so the
    // hook can act on the group too.
    if (ready && !(viaGroup && e->group >= 0 && g_Hooks.load)) return true;
    // With automatic loading off, nothing is started unless the caller forces it or the entry is
    // internal. A texture that is not ready then yields true only if the caller accepts pending
    // ones.
    if (!force && !e->internal && g_Hooks.autoLoad && !g_Hooks.autoLoad()) return acceptPending || ready;
    if (g_Hooks.load) {
        if (g_Hooks.load(id, sync, viaGroup)) return true;
    } else if (!ready) {
        LoadInPlace(id);
    }
    // The load may have grown the table: look the entry up again.
    e = Live(id);
    return e && (acceptPending || Ready(e));
}

TextureEntry* GR_Texture_Get(int32_t id, bool acceptPending, bool force, bool sync, bool viaGroup)
{
    TextureEntry* e = Live(id);
    if (!e) return nullptr;
    // The common case: a ready texture outside any group.
    if (e->record && !e->borrowed && e->group < 0) return e;
    // Prepare may accept the entry as pending while it still has a loan, so the loan must be
    // brought up to date before the entry is returned.
    if (e->borrowed) RefreshLoan(e);
    if (GR_Texture_Prepare(id, acceptPending, force, sync, viaGroup)) return Live(id);
    e = Live(id);
    if (!e) return nullptr;
    // Prepare does not refuse a ready entry by its own rules, so this marks an inconsistency; the
    // entry is still usable and is returned.
    if (Ready(e)) {
        QV_DEBUG_LOG("State error for texture %d\n", id);
        return e;
    }
    // The stand-in is chosen again at every refused Get: a default sprite
    // set or cleared since the last loan takes effect at once.
    if (g_Hooks.standIn && Lend(e, id, g_Hooks.standIn())) return Live(id);
    int32_t fallback = -1;
    if (g_FallbackPage && TexturePage_TextureOf(g_FallbackPage, &fallback) && Lend(e, id, fallback))
        return Live(id);
    return nullptr;
}

Texture* GR_Texture_GetRecord(int32_t id)
{
    TextureEntry* e = GR_Texture_Get(id, false, false, false, true);
    // A loan gives null here, so the caller is not handed another texture's record in place of
    // this one's.
    return (e && !e->borrowed) ? e->record : nullptr;
}

TextureEntry* GR_Texture_Entry(int32_t id) { return Live(id); }

bool GR_Texture_IsReady(int32_t id)
{
    TextureEntry* e = Live(id);
    return e && Ready(e);
}

void GR_Texture_SetRecord(int32_t id, Texture* r)
{
    TextureEntry* e = Live(id);
    if (!e) return;
    // A borrowed record belongs to its lender, and setting the same record again must not delete
    // it.
    if (e->record && !e->borrowed && e->record != r) GR_Texture_Delete(e->record);
    e->record = r;
    e->borrowed = 0;
    e->lender = -1;
    // Done before the null return, so that clearing a record also ends the loans made from it.
    RefreshLoansOf(id);
    if (!r) return;
    r->id = id;
    if (e->pageScale != 0) {
        r->flags |= kTexMipsAllowed;
        r->pageScale = e->pageScale;
    }
    SetSizesFromRecord(e, r);
}

void GR_Texture_Free(int32_t id)
{
    if (uint32_t(id) >= uint32_t(g_EntryCount)) return;
    TextureEntry* e = g_Entries[id];
    if (e->record && !e->borrowed) {
        // A record still bound as a target is refused: the entry keeps it.
        if (!GR_Texture_Delete(e->record)) return;
        e->record = nullptr;
        // Nothing may go on drawing with the deleted record.
        RefreshLoansOf(id);
    }
    if (e->group >= 0 && g_Hooks.pageFreed) g_Hooks.pageFreed(e->group);
    // An entry with a page index keeps its slot without a record, so its id stays valid and it can
    // be loaded again. Only entries with index -1 release the slot for reuse.
    if (e->pageIndex == -1) e->inUse = 0;
}

void GR_Texture_FreeTable()
{
    // A stale id could match an unrelated texture in a table filled later, and EnsurePlain would
    // accept it.
    g_PlainTextureId = -1;
    for (int32_t i = 0; i < g_EntryCount; ++i) MemoryManager::Free(g_Entries[i]);
    if (g_Entries) MemoryManager::Free(g_Entries);
    g_Entries = nullptr;
    g_EntryCount = 0;
    g_PageData.clear();
    g_FallbackPage = nullptr;
}

void GR_Texture_SetFallbackPage(const void* pageEntry) { g_FallbackPage = pageEntry; }

void GR_Texture_SetLoadHooks(const TextureLoadHooks& hooks) { g_Hooks = hooks; }

int32_t g_PlainTextureId = -1;

void GR_Texture_EnsurePlain()
{
    // Repeated calls are cheap: the single white texel is made again only when the id is unset or
    // its own record cannot be had.
    if (g_PlainTextureId >= 0 && GR_Texture_GetRecord(g_PlainTextureId)) return;
    const uint32_t white = 0xFFFFFFFFu;
    g_PlainTextureId = GR_Texture_CreateFromPixels(1, 1, reinterpret_cast<const uint8_t*>(&white), 4, 6, 0);
}
