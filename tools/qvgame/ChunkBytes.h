// Little-endian words appended to, or patched into, a chunk body being
// written (the machines the writer runs on are little-endian, as the game
// file is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qvgame {

inline void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    uint8_t w[4];
    memcpy(w, &v, 4);
    b.insert(b.end(), w, w + 4);
}

inline void Put16(std::vector<uint8_t>& b, int16_t v)
{
    uint8_t w[2];
    memcpy(w, &v, 2);
    b.insert(b.end(), w, w + 2);
}

inline void PutF(std::vector<uint8_t>& b, float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    Put32(b, v);
}

inline void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

} // namespace qvgame
