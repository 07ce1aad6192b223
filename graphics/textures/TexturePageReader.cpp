#include "graphics/textures/TexturePageReader.h"

#include <cstring>
#include <vector>

#include "Platform/OutputChannel.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TextureTable.h"
#include "gamedata/GameData.h"
#include "gamedata/Loader.h"

namespace {

constexpr uint32_t kPageRecordBytes = 28;
constexpr uint32_t kEntryBytes = 22;
constexpr uint32_t kEntryPageField = 20;

struct PageRecord {
    uint32_t flags, scale, size, width, height, groupPage, data;
};

} // namespace

bool TXTR_Load(const ChunkView& v)
{
    const GameData& d = v.Data();
    uint32_t n;
    if (!v.List(0, 4, &n)) {
        Loader_ChunkError(v.Chunk(), "the page list does not fit in the chunk");
        return false;
    }
    // Every record and image is checked before any page is made, so a
    // refused file leaves no half-filled table behind.
    std::vector<PageRecord> pages(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = 0;
        v.U32(4 + 4ull * i, &at);
        if (at == 0 || !d.InFile(at, kPageRecordBytes)) {
            Loader_ChunkError(v.Chunk(), "page %u at offset %u lies outside the file", i, at);
            return false;
        }
        PageRecord& p = pages[i];
        memcpy(&p, d.Base() + at, kPageRecordBytes);
        if (p.data != 0 && !d.InFile(p.data, p.size)) {
            Loader_ChunkError(v.Chunk(), "the image of page %u (%u bytes at offset %u) lies outside the file", i,
                              p.size, p.data);
            return false;
        }
        if (p.data == 0 && (int16_t(p.width) <= 0 || int16_t(p.height) <= 0)) {
            Loader_ChunkError(v.Chunk(), "page %u is stored outside the file with a size of %d x %d", i,
                              int16_t(p.width), int16_t(p.height));
            return false;
        }
    }
    // Page images stay in the game image: records never free them.
    GR_Texture_SetStaticDataRange(d.Base(), d.Base() + d.Size());

    std::vector<int32_t> ids(n);
    for (uint32_t i = 0; i < n; ++i) {
        const PageRecord& p = pages[i];
        const int32_t id = p.data != 0 ? GR_Texture_AddPage(d.Base() + p.data, p.size, p.flags & 1)
                                       : GR_Texture_AddPage(nullptr, 0, false);
        ids[i] = id;
        TextureEntry* e = GR_Texture_Entry(id);
        e->pageIndex = int32_t(i);
        e->pageScale = int32_t(p.scale);
        e->groupPage = int32_t(p.groupPage);
        if (!e->record) {
            // Not decodable here (stored outside, or unreadable): the
            // record's size until a load gives it its own.
            const int16_t w = int16_t(p.width), h = int16_t(p.height);
            e->width = e->textureWidth = w;
            e->height = e->textureHeight = h;
            e->texelWidth = w ? 1.0f / float(w) : 1.0f;
            e->texelHeight = h ? 1.0f / float(h) : 1.0f;
        } else if (p.scale != 0) {
            e->record->pageScale = int32_t(p.scale);
            e->record->flags |= kTexMipsAllowed;
        }
    }

    // The loaded entries name their page by TXTR index: make it the
    // texture id. The TPAG reader checked that each entry lies in the file.
    if (g_TPAGBody != nullptr && g_TPAGLength >= 4) {
        uint8_t* base = d.MutableBase();
        uint32_t count;
        memcpy(&count, g_TPAGBody, 4);
        for (uint64_t i = 0; i < count && 4 + 4 * (i + 1) <= g_TPAGLength; ++i) {
            uint32_t at;
            memcpy(&at, g_TPAGBody + 4 + 4 * i, 4);
            if (at == 0 || !d.InFile(at, kEntryBytes)) continue;
            int16_t page;
            memcpy(&page, base + at + kEntryPageField, 2);
            if (page < 0 || uint32_t(page) >= n) {
                g_DebugOutput.Output("what!!!!\n");
                continue;
            }
            const int16_t id = int16_t(ids[size_t(page)]);
            memcpy(base + at + kEntryPageField, &id, 2);
        }
    }
    if (g_TextureGroupsRemapPages) g_TextureGroupsRemapPages(ids.data(), n);
    return true;
}
