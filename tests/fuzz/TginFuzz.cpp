// The texture-group reader: the input is a game-data image whose TGIN body
// starts at byte 8 (offsets in it are absolute). What reads is bound to four
// pages and has its status computed, then freed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "graphics/textures/TextureGroups.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8 || size > (1u << 20)) return 0;
    const std::vector<uint8_t> file(data, data + size);
    char why[256];
    if (TGIN_Load(file.data(), uint32_t(size), 8, uint32_t(size - 8), why, sizeof why)) {
        const int32_t pages[4] = {-1, 7, 100000, 0x7FFFFFFF};
        TextureGroup_BindPages(pages, 4, why, sizeof why);
        for (int32_t i = -1; i <= g_TextureGroupCapacity; ++i) TextureGroup_UpdateStatus(i);
        TextureGroup_FindByTexture(7);
        int32_t index = -1;
        TextureGroup_Add(&index)->loadType = TEXGROUP_RUNTIME;
        TextureGroup_Delete(index);
    }
    TextureGroup_FreeAll();
    return 0;
}
