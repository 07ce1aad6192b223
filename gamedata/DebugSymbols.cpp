/*
 * Holds one debug symbols image in memory and hands out source text and line records that point
 * straight into it. DebugSymbols_SetImage opens the container, checks the chunks it needs and sets
 * s_valid only at the end; the lookups return null until then. DBGI is checked in full on loading,
 * so line lookups read it without further tests, while SCPT offsets are checked at each lookup.
 * Attaching copies the resulting pointers into the code entries.
 */
#include "gamedata/DebugSymbols.h"

#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "vm/Code.h"
#include "vm/LineTable.h"

namespace {

uint8_t* s_base = nullptr;
uint32_t s_size = 0;
GameData s_file;
bool s_valid = false;
const GameChunk* s_dbgi = nullptr;
const GameChunk* s_scpt = nullptr;
const GameChunk* s_inst = nullptr;
uint32_t s_mapCount = 0;    // n: code entries the DBGI map covers
uint32_t s_recordCount = 0; // m: line records

void Refuse(const char* path, const GameChunk& chunk, const char* what)
{
    g_MainOutput.Output("Debug symbols file %s refused: chunk %s at offset %u: %s\n", path, chunk.name, chunk.start,
                        what);
}

// The DBGI lists and every record they name must lie inside the file; a
// record is read in place as 32-bit words, so it must be aligned.
bool CheckDBGI(const char* path, const GameChunk& c)
{
    const ChunkView v(s_file, c);
    uint32_t n, m;
    if (!v.List(0, 4, &n)) {
        Refuse(path, c, "the code-entry map does not fit in the chunk");
        return false;
    }
    // The chunk holds n, n map words, m, then m file offsets. With n = 3 the second list starts at
    // byte 16 and its first offset is at byte 20.
    const uint64_t recordsAt = 4 + 4ull * n;
    if (!v.List(recordsAt, 4, &m)) {
        Refuse(path, c, "the line-record list does not fit in the chunk");
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t index = 0;
        v.U32(4 + 4ull * i, &index);
        if (index >= m) {
            Refuse(path, c, "a code entry names a line record past the list");
            return false;
        }
    }
    for (uint32_t j = 0; j < m; ++j) {
        uint32_t offset = 0, words = 0;
        v.U32(recordsAt + 4 + 4ull * j, &offset);
        if (offset == 0) continue;
        // The word at offset gives the number of words that follow. A record at 100 with 5 words
        // needs bytes 104 to 123 inside the file; the 64-bit sums keep a huge count from wrapping
        // round.
        if (offset % 4 != 0 || !s_file.U32(offset, &words) || !s_file.InFile(uint64_t(offset) + 4, 4ull * words)) {
            Refuse(path, c, "a line record lies outside the file");
            return false;
        }
    }
    s_mapCount = n;
    s_recordCount = m;
    return true;
}

// Drops what was parsed but keeps s_base and s_size, so a refused image still belongs to this code
// until DebugSymbols_Free.
void Forget()
{
    s_file.Close();
    s_valid = false;
    s_dbgi = s_scpt = s_inst = nullptr;
    s_mapCount = s_recordCount = 0;
}

} // namespace

// Takes over the buffer, even when it returns false, and frees the previous one first, so base
// must not be the buffer already held. A null base only unloads.
bool DebugSymbols_SetImage(uint8_t* base, uint32_t size, const char* path)
{
    DebugSymbols_Free();
    if (base == nullptr) return false;
    s_base = base;
    s_size = size;
    if (path == nullptr) path = "";
    const GameData::Status status = s_file.Open(base, size);
    if (status == GameData::Status::BadSize) {
        g_MainOutput.Output("Debug symbols file %s has size %u, not its size word %u + 8; no symbols read\n", path,
                            size, s_file.SizeWord());
        Forget();
        return false;
    }
    for (int i = 0; i < s_file.ChunkCount(); ++i) {
        const GameChunk& c = s_file.Chunk(i);
        g_MainOutput.Output("Process Chunk: %s   %d\n", c.name, int32_t(c.length));
    }
    if (status == GameData::Status::BadFraming) {
        Refuse(path, s_file.BadChunk(), "its length runs past the end of the file");
        Forget();
        return false;
    }
    s_dbgi = s_file.Find(ChunkTag("DBGI"));
    s_scpt = s_file.Find(ChunkTag("SCPT"));
    s_inst = s_file.Find(ChunkTag("INST"));
    if (s_dbgi != nullptr && !CheckDBGI(path, *s_dbgi)) {
        Forget();
        return false;
    }
    if (s_inst != nullptr) {
        uint32_t count;
        if (!ChunkView(s_file, *s_inst).U32(0, &count)) {
            Refuse(path, *s_inst, "the chunk has no count");
            Forget();
            return false;
        }
    }
    s_valid = true;
    return true;
}

void DebugSymbols_Free()
{
    Forget();
    if (s_base != nullptr) QV_FREE(s_base);
    s_base = nullptr;
    s_size = 0;
}

const uint8_t* DebugSymbols_Bytes() { return s_base; }
uint32_t DebugSymbols_Size() { return s_size; }
bool DebugSymbols_Valid() { return s_valid; }
const GameChunk* DebugSymbols_InstanceChunk() { return s_valid ? s_inst : nullptr; }
const GameData& DebugSymbols_Container() { return s_file; }

// Two steps lead to the text: the word after the chunk's first word, indexed by code entry (entry
// 3 is at byte 16), gives the file offset of a record, whose first word is the file offset of the
// text. A zero at either step means no text and is not reported.
const char* DebugSymbols_SourceText(int32_t codeIndex)
{
    if (!s_valid || s_scpt == nullptr || codeIndex < 0) return nullptr;
    const ChunkView v(s_file, *s_scpt);
    uint32_t record, text;
    if (!v.U32(4 + 4ull * uint32_t(codeIndex), &record) || record == 0) return nullptr;
    if (!s_file.U32(record, &text)) {
        g_MainOutput.Output("Debug symbols: the source record of code entry %d lies outside the file\n", codeIndex);
        return nullptr;
    }
    if (text == 0) return nullptr;
    // The range test must come first, or s_size - text would wrap and memchr would run past the
    // image.
    if (text >= s_size || memchr(s_base + text, 0, s_size - text) == nullptr) {
        g_MainOutput.Output("Debug symbols: the source text of code entry %d is not terminated inside the file\n",
                            codeIndex);
        return nullptr;
    }
    return reinterpret_cast<const char*>(s_base + text);
}

const CodeLinePair* DebugSymbols_LineRecord(int32_t codeIndex)
{
    if (!s_valid || s_dbgi == nullptr || codeIndex < 0 || uint32_t(codeIndex) >= s_mapCount) return nullptr;
    // Checked when the file was read: the index is below m and the record
    // with all its words lies inside the file, aligned.
    const ChunkView v(s_file, *s_dbgi);
    uint32_t index = 0, offset = 0;
    v.U32(4 + 4ull * uint32_t(codeIndex), &index);
    // Skips n, the map and m. With 3 map entries and index 2 the offset is read at byte 4 + 12 + 4
    // + 8 = 28.
    v.U32(4 + 4ull * s_mapCount + 4 + 4ull * index, &offset);
    if (offset == 0) return nullptr;
    return reinterpret_cast<const CodeLinePair*>(s_base + offset + 4);
}

// The stored pointers lead into the image and are good only until it is freed or replaced. A
// lookup that gives null leaves the field as it was.
void DebugSymbols_Attach(CCode* code)
{
    if (code == nullptr || !s_valid) return;
    if (const char* text = DebugSymbols_SourceText(code->codeIndex)) code->sourceText = text;
    if (const CodeLinePair* record = DebugSymbols_LineRecord(code->codeIndex)) code->lineRecord = record;
}

void DebugSymbols_AttachAll()
{
    for (CCode* code = g_CodeList; code != nullptr; code = code->next) DebugSymbols_Attach(code);
}
