#include "graphics/textures/TextureTable.h"

#include <cstdlib>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/Texture.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TextureLoadManager.h"

int32_t g_TextureDebugLevel = 0;

namespace {

TextureEntry** g_Entries = nullptr;
int32_t g_EntryCount = 0;

void SetSizesFromRecord(TextureEntry* e, const Texture* r)
{
    const int32_t w = r ? r->width : 0, h = r ? r->height : 0;
    e->textureWidth = int16_t(w);
    e->textureHeight = int16_t(h);
    e->texelWidth = w ? 1.0f / float(w) : 0.0f;
    e->texelHeight = h ? 1.0f / float(h) : 0.0f;
}

bool Ready(const TextureEntry* e) { return e->inUse && e->record && !e->borrowed; }

} // namespace

int32_t GR_Texture_Count() { return g_EntryCount; }

TextureEntry* GR_Texture_EntryAt(int32_t id) { return id >= 0 && id < g_EntryCount ? g_Entries[id] : nullptr; }

int32_t GR_Texture_AllocSlot()
{
    for (int32_t i = 0; i < g_EntryCount; ++i)
        if (!g_Entries[i]->inUse) {
            memset(g_Entries[i], 0, sizeof(TextureEntry));
            g_Entries[i]->group = -1;
            g_Entries[i]->pageIndex = -1;
            return i;
        }
    g_Entries = static_cast<TextureEntry**>(QV_REALLOC(g_Entries, sizeof(TextureEntry*) * (uint64_t(g_EntryCount) + 1)));
    auto* e = static_cast<TextureEntry*>(QV_ALLOC(sizeof(TextureEntry)));
    e->group = -1;
    e->pageIndex = -1;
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
    SetSizesFromRecord(e, r);
    return id;
}

int32_t GR_Texture_Create(int32_t width, int32_t height, bool renderTarget, int32_t kind)
{
    uint32_t flags = renderTarget ? uint32_t(kTexCreateRenderTarget) : 0u;
    if (kind == 7 || kind == 8) flags |= kTexCreateDepth;
    Texture* r = GR_Texture_CreateRecord(width, height, 0, flags, kind);
    if (!r) return -1;
    return AttachRecord(r, width, height);
}

int32_t GR_Texture_CreateFromPixels(int32_t width, int32_t height, const uint8_t* pixels, uint64_t size,
                                    int32_t kind, uint32_t flags)
{
    Texture* r;
    ImageInfo info{};
    const uint64_t exact = GR_Texture_LevelBytes(kind, width, height);
    if ((width >= 0 && height >= 0 && size == exact) || (flags & kTexCreateRawCopy))
        r = GR_Texture_CreateFromRaw(pixels, size, width, height, &info, kind, flags);
    else
        r = GR_Texture_DecodeImage(pixels, uint32_t(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size), &info,
                                   !(flags & kTexKeepFullSize));
    return AttachRecord(r, width, height);
}

bool GR_Texture_IsFormatSupported(int32_t kind)
{
    if (host::GpuDevice* dev = host::Gpu_Device()) {
        const host::GpuFormat f = GR_Texture_DXGIFormat(kind);
        return f != host::GpuFormat::Unknown && f != host::GpuFormat::D24S8 && dev->IsFormatSupported(f);
    }
    switch (kind) {
    case 6: case 9: case 10: case 12: case 13: case 14: case 15: return true;
    default: return false;
    }
}

bool GR_Texture_Prepare(int32_t id, bool acceptPending, bool force, bool sync, bool viaGroup)
{
    if (id < 0 || id >= g_EntryCount || !g_Entries[id]->inUse) return false;
    // A page that is not ready, or one of a dynamic group, may start a load.
    if (g_TextureLoadManager) return g_TextureLoadManager->Prepare(id, g_Entries[id], acceptPending, force, sync, viaGroup);
    // Pages, groups and loading are not part of this table yet: a texture
    // is ready or it is not.
    return acceptPending || Ready(g_Entries[id]);
}

TextureEntry* GR_Texture_Get(int32_t id, bool acceptPending, bool force, bool sync, bool viaGroup)
{
    if (id < 0 || id >= g_EntryCount || !g_Entries[id] || !g_Entries[id]->inUse) return nullptr;
    TextureEntry* e = g_Entries[id];
    if (GR_Texture_Prepare(id, acceptPending, force, sync, viaGroup)) return e;
    if (Ready(e)) {
        QV_DEBUG_LOG("State error for texture %d\n", id);
        return e;
    }
    return nullptr;
}

Texture* GR_Texture_GetRecord(int32_t id)
{
    TextureEntry* e = GR_Texture_Get(id, false, false, false, true);
    return (e && !e->borrowed) ? e->record : nullptr;
}

void GR_Texture_Free(int32_t id)
{
    if (id < 0 || id >= g_EntryCount) return;
    TextureEntry* e = g_Entries[id];
    if (e->record && !e->borrowed) {
        // A record still bound as a target is refused: the entry keeps it.
        if (!GR_Texture_Delete(e->record)) return;
        e->record = nullptr;
    }
    if (TextureGroup* g = TextureGroup_Get(e->group)) g->loaded = 0;
    if (e->pageIndex == -1) e->inUse = 0;
}

void GR_Texture_FreeTable()
{
    g_PlainTextureId = -1;
    for (int32_t i = 0; i < g_EntryCount; ++i) MemoryManager::Free(g_Entries[i]);
    if (g_Entries) MemoryManager::Free(g_Entries);
    g_Entries = nullptr;
    g_EntryCount = 0;
}

int32_t g_PlainTextureId = -1;

void GR_Texture_EnsurePlain()
{
    if (g_PlainTextureId >= 0 && GR_Texture_GetRecord(g_PlainTextureId)) return;
    const uint32_t white = 0xFFFFFFFFu;
    g_PlainTextureId = GR_Texture_CreateFromPixels(1, 1, reinterpret_cast<const uint8_t*>(&white), 4, 6, 0);
}
