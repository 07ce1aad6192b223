/*
 * Answers questions about texture page entry pointers by looking them up in two sorted address
 * lists, one rebuilt from the loaded list's offsets, the other changed by Register and Unregister.
 * Lookups compare addresses alone, so an unknown pointer is refused without being read. The lists
 * hold pointers, not copies, so an entry's memory must outlive its place there. The offsets helper
 * works on a body alone and touches neither list.
 */
#include "graphics/textures/TexturePageEntries.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kEntrySize = 22;
constexpr uint64_t kPageFieldOffset = 20;

std::vector<const uint8_t*> g_Loaded;    // sorted
std::vector<const uint8_t*> g_Runtime;   // sorted

bool Contains(const std::vector<const uint8_t*>& list, const uint8_t* p)
{
    return std::binary_search(list.begin(), list.end(), p);
}

} // namespace

void TexturePage_SetLoaded(const uint8_t* image, uint64_t imageSize, const uint8_t* body, uint32_t length)
{
    g_Loaded.clear();
    if (!image || !body || length < 4) return;
    uint32_t count;
    memcpy(&count, body, 4);
    // The count is not relied on: with length 12 and count 5, only offsets 0 and 1 are read.
    for (uint64_t i = 0; i < count && 4 + 4 * (i + 1) <= length; ++i) {
        uint32_t at;
        memcpy(&at, body + 4 + 4 * i, 4);
        // Added in 64 bits, so an offset near the 32-bit limit cannot wrap round and pass.
        if (at != 0 && uint64_t(at) + kEntrySize <= imageSize) g_Loaded.push_back(image + at);
    }
    std::sort(g_Loaded.begin(), g_Loaded.end());
}

std::vector<uint32_t> TexturePage_EntryOffsets(const uint8_t* body, uint64_t length)
{
    std::vector<uint32_t> out;
    if (!body || length < 4) return out;
    uint32_t count;
    memcpy(&count, body, 4);
    const uint64_t n = std::min<uint64_t>(count, (length - 4) / 4);
    out.reserve(size_t(n));
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t at;
        memcpy(&at, body + 4 + 4 * i, 4);
        if (at != 0) out.push_back(at);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void TexturePage_Register(const void* entry)
{
    auto* p = static_cast<const uint8_t*>(entry);
    auto it = std::lower_bound(g_Runtime.begin(), g_Runtime.end(), p);
    // Inserting at the lower bound keeps the order binary search needs. Duplicates are dropped, so
    // one Unregister undoes repeated registrations.
    if (p && (it == g_Runtime.end() || *it != p)) g_Runtime.insert(it, p);
}

void TexturePage_Unregister(const void* entry)
{
    auto* p = static_cast<const uint8_t*>(entry);
    auto it = std::lower_bound(g_Runtime.begin(), g_Runtime.end(), p);
    if (it != g_Runtime.end() && *it == p) g_Runtime.erase(it);
}

bool TexturePage_TextureOf(const void* entry, int32_t* textureId)
{
    auto* p = static_cast<const uint8_t*>(entry);
    if (!p || (!Contains(g_Loaded, p) && !Contains(g_Runtime, p))) return false;
    int16_t page;
    // Copied bytewise, as an entry in the file image may be unaligned.
    memcpy(&page, p + kPageFieldOffset, 2);
    *textureId = page;
    return true;
}

bool TexturePage_Fields(const void* entry, int16_t fields[11])
{
    auto* p = static_cast<const uint8_t*>(entry);
    if (!p || (!Contains(g_Loaded, p) && !Contains(g_Runtime, p))) return false;
    memcpy(fields, p, kEntrySize);
    return true;
}
