/*
 * Saves the virtual-key table as one block and loads it back: a marker, a slot count, then 44
 * bytes a slot. Writer and reader list the fields in the same order, so a change to one must be
 * made in the other. The reader fills a local copy and commits it after the last field has
 * arrived, so a short block leaves the table alone.
 */
#include "runner/VirtualKeys.h"

#include <cstring>
#include <initializer_list>

#include "data/IBuffer.h"
#include "data/SaveStream.h"

namespace {

constexpr int32_t kMarker = 854;

bool Write16(IBuffer* b, int16_t v)
{
    // Low byte first on any machine: 300 is written as 2C 01.
    const uint8_t bytes[2] = {uint8_t(uint16_t(v)), uint8_t(uint16_t(v) >> 8)};
    return b->WriteBytes(bytes, 1, 2) == 2;
}

bool Read16(IBuffer* b, int16_t* out)
{
    uint8_t bytes[2];
    if (b->ReadBytes(bytes, 2) != 2) return false;
    *out = int16_t(uint16_t(bytes[0] | (bytes[1] << 8)));
    return true;
}

} // namespace

bool IO_WriteVirtualKeys(IBuffer* b)
{
    using namespace SaveStream;
    if (!b) return false;
    bool ok = WriteS32(b, kMarker) && WriteS32(b, VIRTUAL_KEY_SLOTS);
    for (const VirtualKey& k : g_VirtualKeys) {
        ok = ok && Write16(b, k.flags) && Write16(b, k.id);
        for (int32_t v : {k.x1, k.y1, k.x2, k.y2, k.width, k.height, k.reserved[0], k.reserved[1], k.key, k.button})
            ok = ok && WriteS32(b, v);
    }
    return ok;
}

bool IO_ReadVirtualKeys(IBuffer* b, bool apply)
{
    using namespace SaveStream;
    int32_t marker = 0, count = 0;
    if (!b || !ReadS32(b, &marker) || marker != kMarker) return false;
    // More slots than the table holds would be written past it.
    if (!ReadCount(b, VIRTUAL_KEY_RECORD_BYTES, &count) || count > VIRTUAL_KEY_SLOTS) return false;
    VirtualKey keys[VIRTUAL_KEY_SLOTS];
    // Starting from the live table lets slots beyond a smaller saved count keep their present
    // values.
    memcpy(keys, g_VirtualKeys, sizeof keys);
    for (int32_t i = 0; i < count; ++i) {
        VirtualKey& k = keys[i];
        if (!(Read16(b, &k.flags) && Read16(b, &k.id))) return false;
        for (int32_t* v : {&k.x1, &k.y1, &k.x2, &k.y2, &k.width, &k.height, &k.reserved[0], &k.reserved[1], &k.key,
                           &k.button})
            if (!ReadS32(b, v)) return false;
    }
    if (apply) memcpy(g_VirtualKeys, keys, sizeof keys);
    return true;
}
