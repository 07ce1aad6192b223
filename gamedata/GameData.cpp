/*
 * Frames a game-data block into a list of chunks and resolves string references inside it. Open
 * first clears the old state through Close, then checks the size word and walks the chunks,
 * stopping at the first that does not fit. The block is borrowed: Close forgets it without freeing
 * it.
 */
#include "gamedata/GameData.h"

void GameData::Close()
{
    m_base = nullptr;
    m_size = 0;
    m_sizeWord = 0;
    m_status = Status::Absent;
    m_chunks.clear();
    m_bad = GameChunk{};
}

GameData::Status GameData::Open(uint8_t* base, uint32_t size)
{
    Close();
    if (base == nullptr) return m_status;
    m_base = base;
    m_size = size;
    if (size < 8) {
        m_status = Status::BadSize;
        return m_status;
    }
    memcpy(&m_sizeWord, base + 4, 4);
    // The size word leaves out the first 8 bytes, so a 100-byte file must hold 92 here.
    if (uint64_t(m_sizeWord) + 8 != size) {
        m_status = Status::BadSize;
        return m_status;
    }
    m_status = Status::Ok;
    uint64_t at = 8;
    while (at < size) {
        GameChunk c;
        c.start = uint32_t(at);
        // With fewer than 8 bytes left, only those present are copied; 3 leftover bytes give a
        // three-character name.
        const uint64_t header = size - at < 8 ? size - at : 8;
        memcpy(c.name, base + at, header < 4 ? header : 4);
        for (char& ch : c.name)
            if (ch != 0 && (ch < 0x20 || ch > 0x7E)) ch = '?';
        c.name[4] = 0;
        if (header < 8) {
            // The header itself is cut off.
            m_bad = c;
            m_status = Status::BadFraming;
            return m_status;
        }
        memcpy(&c.tag, base + at, 4);
        memcpy(&c.length, base + at + 4, 4);
        c.body = uint32_t(at + 8);
        // Compared with the bytes left rather than by adding, which could wrap: a body at 16 in a
        // 100-byte file may hold up to 84.
        if (c.length > size - c.body) {
            m_bad = c;
            m_status = Status::BadFraming;
            return m_status;
        }
        m_chunks.push_back(c);
        at = uint64_t(c.body) + c.length;
    }
    return m_status;
}

const GameChunk* GameData::Find(uint32_t tag) const
{
    // The result points into m_chunks, so the next Open or Close invalidates it.
    for (const GameChunk& c : m_chunks)
        if (c.tag == tag && c.length != 0) return &c;
    return nullptr;
}

bool GameData::Text(uint32_t ref, const char** out) const
{
    if (ref == 0) {
        *out = nullptr;
        return true;
    }
    uint32_t length;
    if (ref < 4 || !U32(uint64_t(ref) - 4, &length)) return false;
    // The terminator must be inside the file, where the length says it is.
    if (!InFile(ref, uint64_t(length) + 1) || m_base[uint64_t(ref) + length] != 0) return false;
    *out = reinterpret_cast<const char*>(m_base + ref);
    return true;
}
