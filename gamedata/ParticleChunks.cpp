/*
 * Turns the two particle chunks into vectors of records, one per entry of the chunk's offset list.
 * Both parsers get the offsets from the same helper, check each record against the chunk before
 * copying it, then resolve its name through the whole file. Names stay pointers into the game-data
 * image, so the image must outlive the records.
 */
#include "gamedata/ParticleChunks.h"

#include <cstring>

#include "gamedata/GameData.h"

float PSEMRecord::F(uint32_t offset) const
{
    // The offset is in bytes: 8 reads words[2], whose bits are copied unconverted.
    float f;
    memcpy(&f, &words[offset / 4], 4);
    return f;
}

namespace {

// The record offsets of a chunk: word 0 unread, a count, count offsets.
bool Offsets(const ChunkView& v, std::vector<uint32_t>* out, const char** problem)
{
    uint32_t n;
    // The list is bounded before the resize, so a huge count cannot cause a huge allocation. A
    // count of 3 needs the body to reach byte 20.
    if (!v.List(4, 4, &n)) {
        *problem = "the record list does not fit in the chunk";
        return false;
    }
    out->resize(n);
    for (uint32_t i = 0; i < n; ++i) v.U32(8 + 4ull * i, &(*out)[i]);
    return true;
}

} // namespace

bool PSEM_Parse(const ChunkView& v, std::vector<PSEMRecord>* out, const char** problem)
{
    std::vector<uint32_t> offsets;
    if (!Offsets(v, &offsets, problem)) return false;
    out->clear();
    out->reserve(offsets.size());
    const GameData& data = v.Data();
    for (uint32_t at : offsets) {
        PSEMRecord r;
        if (at != 0) {
            // Record offsets count from the start of the file, not the chunk body, hence InChunk
            // instead of the view's own reads.
            if (!GameData::InChunk(v.Chunk(), at, PSEM_RECORD_SIZE)) {
                *problem = "an emitter record lies outside the chunk";
                return false;
            }
            // Fills words exactly: 0xEC bytes are 59 words of 4, so the two sizes must change
            // together.
            memcpy(r.words, data.Base() + at, PSEM_RECORD_SIZE);
            if (!data.Text(r.words[0], &r.name)) {
                *problem = "an emitter name lies outside the file";
                return false;
            }
            r.present = true;
        }
        out->push_back(r);
    }
    return true;
}

bool PSYS_Parse(const ChunkView& v, std::vector<PSYSRecord>* out, const char** problem)
{
    std::vector<uint32_t> offsets;
    if (!Offsets(v, &offsets, problem)) return false;
    out->clear();
    out->reserve(offsets.size());
    const GameData& data = v.Data();
    for (uint32_t at : offsets) {
        PSYSRecord r;
        if (at != 0) {
            // The fixed header must fit before its emitter count can be read.
            if (!GameData::InChunk(v.Chunk(), at, PSYS_RECORD_HEADER)) {
                *problem = "a system record lies outside the chunk";
                return false;
            }
            const uint8_t* p = data.Base() + at;
            uint32_t nameRef, drawOrder, global, n;
            memcpy(&nameRef, p, 4);
            memcpy(&r.xorigin, p + 4, 4);
            memcpy(&r.yorigin, p + 8, 4);
            memcpy(&drawOrder, p + 12, 4);
            memcpy(&global, p + 16, 4);
            memcpy(&n, p + 20, 4);
            r.drawOrder = int32_t(drawOrder);
            r.globalSpace = global != 0;
            // The emitter list is bounded by the bytes of the chunk.
            if (!GameData::InChunk(v.Chunk(), uint64_t(at) + PSYS_RECORD_HEADER, uint64_t(n) * 4)) {
                *problem = "a system's emitter list runs past the chunk";
                return false;
            }
            r.emitters.resize(n);
            // An empty vector may have a null data pointer, which memcpy must not be given.
            if (n != 0) memcpy(r.emitters.data(), p + PSYS_RECORD_HEADER, size_t(n) * 4);
            if (!data.Text(nameRef, &r.name)) {
                *problem = "a system name lies outside the file";
                // On failure, out still holds the records parsed before this one.
                return false;
            }
            r.present = true;
        }
        out->push_back(std::move(r));
    }
    return true;
}
