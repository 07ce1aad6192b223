#include "game/DynamicArray.h"

#include "gamedata/Loader.h"

bool DynamicArray_IsEngineBlock(const void* p)
{
    if (p == nullptr || g_GameData.Contains(p)) return false;
    if (MemoryManager::FindPool(p) != nullptr) return true;
    // Heap blocks carry their guard words 16 and 12 bytes before the block.
    uint32_t guards[2];
    memcpy(guards, static_cast<const uint8_t*>(p) - 20, sizeof guards);
    if (guards[0] == 0xdeadc0de && guards[1] == 0xbaadb00b) return true;
    uint32_t marker;
    memcpy(&marker, static_cast<const uint8_t*>(p) - 8, sizeof marker);
    return marker == 0x1234abcd;
}
