/*
 * Turns the offset list of the shader chunk into checked entries, and copies out compile error
 * texts. Reading is all or nothing: the first entry that does not fit in the file empties the list
 * and gives a reason. Stage block offsets are only stored, not checked. Names stay pointers into
 * the game-data image, so the entries must not outlive it.
 */
#include "graphics/shader/ShaderEntries.h"

#include <algorithm>
#include <cstring>

namespace graphics {

bool ReadShaderEntries(const ChunkView& v, std::vector<std::optional<ShaderEntry>>* out, std::string* why)
{
    out->clear();
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        out->clear();
        return false;
    };
    uint32_t n = 0;
    if (!v.List(0, 4, &n)) return fail("the shader list does not fit in the chunk");
    const GameData& data = v.Data();
    out->resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = 0;
        // The list check above covers every offset word, so this read needs no test of its own.
        v.U32(4 + uint64_t(i) * 4, &at);
        if (at == 0) continue;
        std::string which = "shader " + std::to_string(i) + " at offset " + std::to_string(at);
        if (!data.InFile(at, 44)) return fail(which + " runs past the end of the file");
        uint32_t w[11];
        for (int k = 0; k < 11; ++k) data.U32(uint64_t(at) + 4 * k, &w[k]);
        ShaderEntry e;
        if (!data.Text(w[0], &e.name)) return fail(which + ": its name lies outside the file");
        // Later faults name the shader too.
        which = "shader " + std::to_string(i) + " (\"" + e.name + "\") at offset " + std::to_string(at);
        // Word 1 carries two fields: 0x80000001 gives type 1 and extended true.
        e.type = w[1] & 0x7FFFFFFFu;
        e.extended = (w[1] >> 31) != 0;
        memcpy(e.otherTargets, w + 2, sizeof e.otherTargets);
        e.vertexBlock = w[8];
        e.pixelBlock = w[9];
        uint32_t attributes = w[10];
        uint64_t next = uint64_t(at) + 44;
        // The count comes from the file, so it is checked in 64 bits before the resize; a damaged
        // count cannot cause a huge allocation.
        if (!data.InFile(next, uint64_t(attributes) * 4)) return fail(which + ": its attribute list runs past the end of the file");
        e.attributes.resize(attributes);
        for (uint32_t a = 0; a < attributes; ++a) {
            uint32_t ref = 0;
            data.U32(next + 4 * uint64_t(a), &ref);
            if (!data.Text(ref, &e.attributes[a])) return fail(which + ": an attribute name lies outside the file");
        }
        // An entry at 1000 with 3 attributes has its version at 1056 and its further targets from
        // 1060 to 1091.
        next += uint64_t(attributes) * 4;
        if (e.extended) {
            if (!data.U32(next, &e.version)) return fail(which + ": its version runs past the end of the file");
            if (e.version >= 1) {
                if (!data.InFile(next + 4, 32)) return fail(which + ": its further targets run past the end of the file");
                for (int k = 0; k < 8; ++k) data.U32(next + 4 + 4 * uint64_t(k), &e.furtherTargets[k]);
            }
        }
        (*out)[i] = std::move(e);
    }
    return true;
}

std::string CopyErrorText(const GameData& data, uint32_t offset, size_t limit)
{
    // Offset 0 means no text. Testing the upper end here also keeps the subtraction below from
    // wrapping.
    if (offset == 0 || offset >= data.Size()) return {};
    size_t room = std::min<size_t>(data.Size() - offset, limit);
    const char* start = reinterpret_cast<const char*>(data.Base() + offset);
    const void* end = memchr(start, 0, room);
    return std::string(start, end ? static_cast<const char*>(end) - start : room);
}

} // namespace graphics
