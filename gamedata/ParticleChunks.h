// The particle emitter (PSEM) and particle system (PSYS) chunks read into
// plain records. Every record offset is checked against its chunk: a record
// that does not lie wholly inside the chunk body refuses the chunk.
#pragma once

#include <cstdint>
#include <vector>

class ChunkView;

struct PSEMRecord {
    bool present = false; // a 0 offset keeps its index as an empty entry
    const char* name = nullptr;
    uint32_t words[59] = {}; // the record's 32-bit fields in file order (0x00 .. 0xE8)

    uint32_t U(uint32_t offset) const { return words[offset / 4]; }
    int32_t S(uint32_t offset) const { return int32_t(words[offset / 4]); }
    float F(uint32_t offset) const;
};
constexpr uint32_t PSEM_RECORD_SIZE = 0xEC;

struct PSYSRecord {
    bool present = false;
    const char* name = nullptr;
    int32_t xorigin = 0, yorigin = 0, drawOrder = 0;
    bool globalSpace = false;
    std::vector<int32_t> emitters;
};
constexpr uint32_t PSYS_RECORD_HEADER = 0x18;

// False, with `problem` naming the fault, when the chunk's lists or records
// do not fit in it.
bool PSEM_Parse(const ChunkView& v, std::vector<PSEMRecord>* out, const char** problem);
bool PSYS_Parse(const ChunkView& v, std::vector<PSYSRecord>* out, const char** problem);
