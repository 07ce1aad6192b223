// The game-data image and the checked view every chunk reader goes through.
// The file is one block kept for the life of the game; readers keep pointers
// into it. Nothing in it is trusted: every offset, length and count is checked
// against the file and against the chunk it belongs to before it is used.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// A chunk tag as the loader compares it: four characters, little-endian.
constexpr uint32_t ChunkTag(const char (&t)[5])
{
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

struct GameChunk {
    uint32_t tag = 0;
    char name[5] = {};   // the tag as text, for messages
    uint32_t start = 0;  // file offset of the tag
    uint32_t body = 0;   // file offset of the body
    uint32_t length = 0; // bytes of body
};

// The image: base and size as handed over by the file reader, plus the
// framing of its chunks, checked once when the image is set.
class GameData {
public:
    enum class Status { Absent, BadSize, BadFraming, Ok };
    // Checks the size word and the chunk framing. A chunk whose header or
    // body runs past the end of the file makes the framing bad; the chunks
    // before it stay listed.
    Status Open(uint8_t* base, uint32_t size);
    void Close();

    Status GetStatus() const { return m_status; }
    const uint8_t* Base() const { return m_base; }
    // The loader patches ids into the code in place.
    uint8_t* MutableBase() const { return m_base; }
    uint32_t Size() const { return m_size; }
    // The container's size word (0 when the file is shorter than 8 bytes).
    uint32_t SizeWord() const { return m_sizeWord; }
    // The chunk the framing failed on (valid when the status is BadFraming).
    const GameChunk& BadChunk() const { return m_bad; }

    int ChunkCount() const { return int(m_chunks.size()); }
    const GameChunk& Chunk(int i) const { return m_chunks[i]; }
    // First non-empty chunk of that tag, or null.
    const GameChunk* Find(uint32_t tag) const;

    // Whether [offset, offset + n) lies inside the file / inside the chunk's body.
    bool InFile(uint64_t offset, uint64_t n) const { return offset <= m_size && n <= m_size - offset; }
    static bool InChunk(const GameChunk& c, uint64_t offset, uint64_t n)
    {
        return offset >= c.body && offset <= uint64_t(c.body) + c.length && n <= uint64_t(c.body) + c.length - offset;
    }

    // Checked reads at absolute file offsets; false (out untouched) when the
    // bytes do not lie inside the file.
    bool U32(uint64_t offset, uint32_t* out) const
    {
        if (!InFile(offset, 4)) return false;
        memcpy(out, m_base + offset, 4);
        return true;
    }
    // A string reference: 0 gives null (true); otherwise the 32-bit length
    // before the text and the terminator after it must lie inside the file.
    bool Text(uint32_t ref, const char** out) const;
    // Whether a pointer lies inside the image (first to last byte, both
    // included): such blocks are never freed.
    bool Contains(const void* p) const
    {
        const uint8_t* q = static_cast<const uint8_t*>(p);
        return m_base != nullptr && q >= m_base && q <= m_base + m_size;
    }

private:
    uint8_t* m_base = nullptr;
    uint32_t m_size = 0;
    uint32_t m_sizeWord = 0;
    Status m_status = Status::Absent;
    std::vector<GameChunk> m_chunks;
    GameChunk m_bad;
};

// Reads confined to one chunk's body: offsets are relative to the body and
// a read that leaves the body fails, whatever lies beyond it in the file.
class ChunkView {
public:
    ChunkView(const GameData& data, const GameChunk& chunk) : m_data(data), m_chunk(chunk) {}

    const GameChunk& Chunk() const { return m_chunk; }
    const GameData& Data() const { return m_data; }
    uint32_t Length() const { return m_chunk.length; }
    const uint8_t* Body() const { return m_data.Base() + m_chunk.body; }
    bool Has(uint64_t at, uint64_t n) const { return at <= m_chunk.length && n <= m_chunk.length - at; }

    bool U8(uint64_t at, uint8_t* out) const
    {
        if (!Has(at, 1)) return false;
        *out = Body()[at];
        return true;
    }
    bool U32(uint64_t at, uint32_t* out) const
    {
        if (!Has(at, 4)) return false;
        memcpy(out, Body() + at, 4);
        return true;
    }
    bool I32(uint64_t at, int32_t* out) const
    {
        if (!Has(at, 4)) return false;
        memcpy(out, Body() + at, 4);
        return true;
    }
    bool U64(uint64_t at, uint64_t* out) const
    {
        if (!Has(at, 8)) return false;
        memcpy(out, Body() + at, 8);
        return true;
    }
    bool F32(uint64_t at, float* out) const
    {
        if (!Has(at, 4)) return false;
        memcpy(out, Body() + at, 4);
        return true;
    }
    // The string reference stored at `at` (a reference into the whole file).
    bool Text(uint64_t at, const char** out) const
    {
        uint32_t ref;
        return U32(at, &ref) && m_data.Text(ref, out);
    }
    // A count at `at` followed by count entries of `entrySize` bytes: false
    // when the list does not fit in the body.
    bool List(uint64_t at, uint32_t entrySize, uint32_t* count) const
    {
        uint32_t n;
        if (!U32(at, &n) || !Has(at + 4, uint64_t(n) * entrySize)) return false;
        *count = n;
        return true;
    }

private:
    const GameData& m_data;
    const GameChunk& m_chunk;
};
