/*
 * Builds a game data container in memory, and a separate debug-symbol container, from an editable
 * game description. Callers add strings, code and scripts; a one-shot builder then validates the
 * description, creates the chunks and records offsets as pending references. Code is laid out
 * before variables and functions, whose occurrence chains are written into bytecode operands, and
 * the string table follows everything that may add a string. Once the chunk order is settled,
 * references are resolved, the bytes are copied out and requested defects are patched into the
 * finished file. Problems are gathered as messages in a shared list.
 */
#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/ChunkBytes.h"

#include "vm/Opcodes.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

namespace qvgame {

namespace {

// Copies through memcpy, so `at` need not be aligned. There is no bounds check: the caller must
// make sure that at + 4 does not exceed the size.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// Appends zeros up to the next multiple of four: 5 bytes become 8, while 8 stay 8.
void Pad4(std::vector<uint8_t>& b)
{
    while (b.size() % 4) b.push_back(0);
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Bytes of operand words after an instruction word (current encoding).
uint32_t OperandSize(uint32_t word)
{
    if (!Instr_HasOperand(word)) return 0;
    switch (Instr_Type1(word)) {
    case VMT_DOUBLE:
    case VMT_LONG: return 8;
    case VMT_FLOAT:
    case VMT_INT:
    case VMT_BOOL:
    case VMT_VARIABLE:
    case VMT_STRING:
    case VMT_FUNCNAME: return 4;
    default: return 0;
    }
}

// Tells whether v is representable in `bits` bits of two's complement. For 28 bits the limit is
// 134217728, so -134217728 passes and +134217728 does not.
bool FitsSigned(int64_t v, int bits)
{
    const int64_t lim = int64_t(1) << (bits - 1);
    return v >= -lim && v < lim;
}

// Rewrites current-encoding bytecode into the opcodes of versions before
// 15, the inverse of the loader's remap: the low five opcode bits change,
// comparisons carry their kind in the opcode, the top three bits stay.
bool ToOldEncoding(std::vector<uint8_t>& code, std::string& error)
{
    for (size_t pos = 0; pos + 4 <= code.size();) {
        const uint32_t word = Get32(code, pos);
        const uint8_t op = Instr_Opcode(word);
        // The lower five bits select the operation and the upper three are carried over unchanged
        // when the word is put back together.
        const uint32_t low = op & 0x1Fu;
        uint32_t old;
        if (low == 0) {
            old = 0;
        } else if (low >= VMH_POP && low <= VMH_SHR) {
            old = low - 4;
        } else if (low == VMH_SET) {
            // The comparison kind sits in bits 8 to 15 of the instruction word. Kinds 1 to 6
            // become the old opcodes 17 to 22, so kind 3 gives 16 + 3 = 19; other kinds have no
            // opcode to map to and are refused.
            const uint32_t kind = (word >> 8) & 0xFFu;
            if (kind < 1 || kind > 6) {
                error = "comparison kind " + std::to_string(kind) + " at offset " + std::to_string(pos) +
                        " has no form before version 15";
                return false;
            }
            old = 16 + kind;
        } else if (low >= VMH_B && low <= VMH_EXIT) {
            old = low + 1;
        } else if (low == VMH_BREAK) {
            old = 31;
        } else {
            error = std::string(Opcode_Mnemonic(op)) + " at offset " + std::to_string(pos) +
                    " has no form before version 15";
            return false;
        }
        if (Instr_HasOperand(word) && Instr_Type1(word) == VMT_FUNCNAME) {
            error = "a \".ds\" operand at offset " + std::to_string(pos) + " has no form before version 15";
            return false;
        }
        // Replaces the top byte alone. The lower 24 bits are kept, which leaves a comparison's
        // kind in its old place as well as in the new opcode.
        Set32(code, pos, (word & 0x00FFFFFFu) | (uint32_t((op & 0xE0u) | old) << 24));
        pos += 4 + OperandSize(word);
    }
    return true;
}

// Decides by exclusion: a scope other than the five listed counts as an instance scope, whatever
// its value. The result feeds the instance variable count in the VARI header.
bool IsInstanceScope(int32_t scope)
{
    return scope != VSCOPE_GLOBAL && scope != VSCOPE_BUILTIN && scope != VSCOPE_LOCAL &&
           scope != VSCOPE_ARGUMENT && scope != VSCOPE_ARGUMENT_CHAIN;
}

// A chunk being built. References are resolved once every chunk has its
// place in the file.
struct Chunk {
    std::string tag;
    std::vector<uint8_t> body;
    struct StrRef { // a name: points at the text, past its length word
        uint32_t at;
        int32_t string;
    };
    struct PosRef {
        uint32_t at;
        int32_t chunk; // index in the builder's chunk list
        uint32_t target;
    };
    // Both lists hold offsets relative to this chunk's body, so the body may keep growing while
    // they are collected. The words they name stay zero until Place fills them in.
    std::vector<StrRef> strRefs;
    std::vector<PosRef> posRefs;
};

// Gives each text an index that stays valid while more are added, since entries are neither
// removed nor moved. The same table serves the game's explicit strings and the names collected
// while chunks are written.
class StringTable {
public:
    int32_t Intern(std::string_view text)
    {
        auto it = m_index.find(std::string(text));
        if (it != m_index.end()) return it->second;
        const int32_t i = static_cast<int32_t>(m_texts.size());
        m_texts.emplace_back(text);
        m_index.emplace(m_texts.back(), i);
        return i;
    }
    // Explicit entries keep their positions, duplicates included.
    void Append(const std::string& text)
    {
        // emplace leaves an existing key alone, so the first of equal texts keeps the index. After
        // appending "a", "b", "a" there are three entries, and Intern("a") returns 0.
        m_index.emplace(text, static_cast<int32_t>(m_texts.size()));
        m_texts.push_back(text);
    }
    const std::vector<std::string>& Texts() const { return m_texts; }

private:
    std::vector<std::string> m_texts;
    std::unordered_map<std::string, int32_t> m_index;
};

// Lays chunks out in `order`, resolves their references and writes the
// container. `stringAt` gives the absolute offset of a string's length word.
template <class StringAt>
void Place(std::vector<Chunk>& chunks, const std::vector<int32_t>& order, std::vector<uint32_t>& bodyStart,
           std::vector<uint32_t>& chunkStart, StringAt stringAt, std::vector<uint8_t>& out)
{
    bodyStart.assign(chunks.size(), 0);
    chunkStart.assign(chunks.size(), 0);
    // The container header takes the first 8 bytes, and each chunk adds an 8-byte header of tag
    // and length. With bodies of 12 and 20 bytes the chunks start at 8 and 28, their bodies at 16
    // and 36, and the file ends at 56.
    uint32_t at = 8;
    for (int32_t i : order) {
        chunkStart[i] = at;
        bodyStart[i] = at + 8;
        at += 8 + static_cast<uint32_t>(chunks[i].body.size());
    }
    for (Chunk& c : chunks) {
        for (const Chunk::PosRef& r : c.posRefs) Set32(c.body, r.at, bodyStart[r.chunk] + r.target);
        // The added 4 skips the length word, so the stored offset leads straight to the
        // characters.
        for (const Chunk::StrRef& r : c.strRefs) Set32(c.body, r.at, stringAt(r.string) + 4);
    }
    out.clear();
    out.reserve(at);
    out.insert(out.end(), {'F', 'O', 'R', 'M'});
    // The size word leaves out the 8 header bytes it belongs to: a 56-byte file stores 48.
    Put32(out, at - 8);
    for (int32_t i : order) {
        const Chunk& c = chunks[i];
        out.insert(out.end(), c.tag.begin(), c.tag.end());
        Put32(out, static_cast<uint32_t>(c.body.size()));
        out.insert(out.end(), c.body.begin(), c.body.end());
    }
}

// Holds the state of a single build. The writers communicate through members: chunk indexes,
// positions inside the CODE body and the string table, so they depend on the sequence in Run. The
// description itself is held by const reference and is not changed.
class Builder {
public:
    Builder(const GameWriter& game, std::vector<std::string>& errors)
        : m_game(game), m_errors(errors), m_new(game.general.bytecodeVersion >= kFirstNewFormatVersion)
    {
    }

    bool Run(std::vector<uint8_t>& out);

private:
    struct Occurrence {
        uint32_t instruction; // CODE body offsets
        uint32_t operand;
        uint32_t kind;
    };
    // One variable or function name with its uses. `global` and `instance` are independent flags,
    // because the same name can be used in both ways and is then counted in both header totals.
    struct Reference {
        std::string name;
        int32_t scope = VSCOPE_SELF;
        bool scopeKnown = false;
        bool global = false;
        bool instance = false;
        std::vector<Occurrence> occurrences;
    };
    // Where a chain lies, for the chain defects.
    struct ChainInfo {
        std::string chunk;
        std::string name;
        uint32_t entry;               // body offset of the entry in its chunk
        uint32_t countField;          // offsets within the entry
        uint32_t firstField;
        std::vector<uint32_t> links;  // CODE body offsets of the words holding the distances
        std::vector<uint32_t> visits; // CODE body offsets the chain addresses
        uint32_t mask;                // distance bits of a link word
        int bits;                     // width of a distance
    };

    // Recording a message does not stop the build by itself. Writers mostly carry on so that
    // several problems can be reported in one go, and Run turns a non-empty list into failure.
    void Error(std::string message) { m_errors.push_back(std::move(message)); }
    // May reallocate m_chunks, which invalidates references to chunks and their bodies. Writers
    // therefore create their chunk first and take references afterwards.
    int32_t NewChunk(const char* tag)
    {
        m_chunks.push_back(Chunk{tag, {}, {}, {}});
        return static_cast<int32_t>(m_chunks.size() - 1);
    }
    // A string reference at `at` of chunk `c`; an empty text is a null reference.
    void StringRef(int32_t c, uint32_t at, const std::string& text, bool nullWhenEmpty)
    {
        if (text.empty() && nullWhenEmpty) return;
        m_chunks[c].strRefs.push_back({at, m_strings.Intern(text)});
    }

    void Validate();
    void WriteGen8();
    void WriteOptions();
    void WriteScripts();
    void WriteIndexList(const char* tag, const std::vector<int32_t>& list, const char* what);
    void WriteCode();
    void CollectReferences();
    void WriteVariables();
    void WriteFunctions();
    void WriteStrings();
    bool Order(std::vector<int32_t>& order);
    bool ApplyDefects(std::vector<uint8_t>& out, const std::vector<int32_t>& order);

    const GameWriter& m_game;
    std::vector<std::string>& m_errors;
    const bool m_new;
    StringTable m_strings;
    std::vector<Chunk> m_chunks;
    // Indexes into m_chunks, with -1 meaning not created. m_code stays -1 when the game is written
    // without a code chunk, and later steps test for that.
    int32_t m_scpt = -1, m_code = -1, m_vari = -1, m_func = -1, m_strg = -1;
    std::vector<int32_t> m_owner;      // per code entry: the entry whose block it runs
    std::vector<uint32_t> m_entryPos;  // CODE body offset of each entry record
    std::vector<uint32_t> m_blockPos;  // CODE body offset of each owner's bytecode
    std::vector<uint32_t> m_stringPos; // STRG body offset of each record
    std::vector<Reference> m_variables, m_functions;
    std::vector<ChainInfo> m_chains;
    std::vector<uint32_t> m_bodyStart, m_chunkStart;
};

// Has to succeed before anything is written, because the writers index through m_owner and store
// words at the given operand offsets without checking them again. It also fills m_owner as it
// goes.
void Builder::Validate()
{
    const GameWriter& g = m_game;
    const int v = g.general.bytecodeVersion;
    if (v < 1 || v > 255) Error("bytecode version " + std::to_string(v) + " is not 1-255");
    const int32_t n = static_cast<int32_t>(g.code.size());
    m_owner.assign(g.code.size(), -1);
    for (int32_t i = 0; i < n; ++i) {
        const CodeEntry& e = g.code[i];
        const std::string where = "code entry " + Quoted(e.name) + ": ";
        if (e.argumentCount > 0x1FFF) Error(where + "argument count " + std::to_string(e.argumentCount) + " is above 8191");
        if (e.flags > 7) Error(where + "flags " + std::to_string(e.flags) + " are not 0-7");
        if (e.oldEncoding && m_new) Error(where + "old-encoded bytecode needs a bytecode version before 15");
        int32_t owner = i;
        if (e.sharesBytecodeOf >= 0) {
            if (!m_new) Error(where + "entries share bytecode only from version 15");
            if (e.sharesBytecodeOf >= i) {
                Error(where + "shares the bytecode of entry " + std::to_string(e.sharesBytecodeOf) +
                      ", which does not come before it");
            } else {
                // Sharing is flattened to the entry that really holds the bytes. If entry 2 shares
                // entry 1 and that one shares entry 0, both get owner 0. This works because a
                // shared entry must come earlier and so already has its owner.
                owner = m_owner[e.sharesBytecodeOf];
            }
            if (!e.bytecode.empty() || !e.variables.empty() || !e.functions.empty())
                Error(where + "shares another entry's bytecode and has bytecode or references of its own");
        } else if (e.sharesBytecodeOf != -1) {
            Error(where + "bad shared entry " + std::to_string(e.sharesBytecodeOf));
        }
        m_owner[i] = owner;
        const uint32_t length = static_cast<uint32_t>(g.code[owner].bytecode.size());
        // The offset is measured in the owner's bytecode, since a sharing entry has none itself.
        // It must be a multiple of four and may equal the length, which places the start at the
        // very end.
        if (e.startOffset > length || e.startOffset % 4)
            Error(where + "start offset " + std::to_string(e.startOffset) + " is not an instruction boundary of its " +
                  std::to_string(length) + "-byte bytecode");
        if (!m_new && e.startOffset) Error(where + "start offsets exist only from version 15");
        // One set serves variables and functions alike. Chain words are stored in the operands, so
        // two references to the same operand would overwrite each other.
        std::set<uint32_t> operands;
        auto checkRef = [&](uint32_t offset, uint32_t instruction, const std::string& name) {
            // The operand must directly follow its instruction word and lie wholly inside the
            // bytecode: in an 8-byte block, instruction 0 with operand 4 is the one pair that
            // passes. The sum is widened to 64 bits so that a huge offset cannot wrap around and
            // slip through.
            if (offset < 4 || uint64_t(offset) + 4 > e.bytecode.size() || instruction + 4 != offset) {
                Error(where + "reference to " + Quoted(name) + " at offset " + std::to_string(offset) +
                      " is not the operand word of an instruction of the bytecode");
                return;
            }
            if (!operands.insert(offset).second)
                Error(where + "two references share the operand at offset " + std::to_string(offset));
        };
        for (const auto& f : e.variables) {
            checkRef(f.offset, f.instructionOffset, f.name);
            // The kind is limited to five bits here; WriteVariables later shifts it to the top of
            // the operand word.
            if (f.kind > 31) Error(where + "reference kind " + std::to_string(f.kind) + " of " + Quoted(f.name) + " is not 0-31");
            if (f.name.empty()) Error(where + "a variable reference without a name");
        }
        for (const auto& f : e.functions) {
            checkRef(f.offset, f.instructionOffset, f.name);
            if (f.name.empty()) Error(where + "a function reference without a name");
        }
    }
    if (g.code.size() > 0x7FFFFFFF) Error("too many code entries");
}

void Builder::WriteGen8()
{
    const GeneralInfo& g = m_game.general;
    const int v = g.bytecodeVersion;
    const uint32_t rooms = static_cast<uint32_t>(g.roomOrder.size());
    // The room count moves with the version because later layouts place more fixed fields before
    // it. Each field written below lies before countAt for the versions that have it, except the
    // game speed, which follows the room list.
    const uint32_t countAt = v <= 7 ? 44 : v <= 9 ? 100 : v == 10 ? 104 : v == 11 ? 112 : v == 12 ? 120 : v == 13 ? 124 : 128;
    const int32_t c = NewChunk("GEN8");
    std::vector<uint8_t>& b = m_chunks[c].body;
    // Zero-filling gives fields without a value and null names their final content. For version 14
    // with two rooms the body has 176 + 8 = 184 bytes: count at 128, rooms at 132 and 136, speed
    // in the last four bytes at 180.
    b.assign(v >= 14 ? 176 + 4 * rooms : countAt + 4 + 4 * rooms, 0);
    b[0] = g.debugFlag;
    b[1] = static_cast<uint8_t>(v);
    StringRef(c, 8, g.configName, true);
    Set32(b, 12, g.lastInstanceId);
    Set32(b, 16, g.savedWord);
    Set32(b, 20, static_cast<uint32_t>(g.gameId));
    for (int i = 0; i < 4; ++i) Set32(b, 24 + 4 * i, g.keptWords[i]);
    StringRef(c, 40, g.projectName, true);
    if (v >= 8) {
        Set32(b, 60, g.windowWidth);
        Set32(b, 64, g.windowHeight);
        Set32(b, 68, g.infoFlags);
    }
    if (v >= 10) StringRef(c, 100, g.displayName, true);
    if (v >= 12) {
        Set32(b, 112, static_cast<uint32_t>(g.featureMask));
        // The 64-bit mask is stored as two words, the low half first.
        Set32(b, 116, static_cast<uint32_t>(g.featureMask >> 32));
    }
    if (v >= 14) Set32(b, 124, g.debuggerPort);
    Set32(b, countAt, rooms);
    for (uint32_t i = 0; i < rooms; ++i) Set32(b, countAt + 4 + 4 * i, static_cast<uint32_t>(g.roomOrder[i]));
    if (v >= 14) {
        uint32_t speed;
        // Copies the bit pattern of the speed; a numeric conversion to an integer would store a
        // different value.
        memcpy(&speed, &g.gameSpeed, 4);
        Set32(b, 172 + 4 * rooms, speed);
    }
}

void Builder::WriteOptions()
{
    const Options& o = m_game.options;
    if (!o.write) return;
    const int32_t c = NewChunk("OPTN");
    std::vector<uint8_t>& b = m_chunks[c].body;
    // A fixed part of 64 bytes is followed by 8 bytes per constant, one reference for the name and
    // one for the value. Constant 2 has its name at 80 and its value at 84. Words not set below
    // stay zero.
    b.assign(64 + 8 * o.constants.size(), 0);
    Set32(b, 0, static_cast<uint32_t>(o.marker));
    Set32(b, 4, o.formatVersion);
    Set32(b, 8, static_cast<uint32_t>(o.bits));
    Set32(b, 12, static_cast<uint32_t>(o.bits >> 32));
    Set32(b, 20, o.windowColour);
    Set32(b, 60, static_cast<uint32_t>(o.constants.size()));
    for (size_t i = 0; i < o.constants.size(); ++i) {
        // Empty names and values still get a real string reference, unlike the optional names in
        // GEN8.
        StringRef(c, static_cast<uint32_t>(64 + 8 * i), o.constants[i].first, false);
        StringRef(c, static_cast<uint32_t>(68 + 8 * i), o.constants[i].second, false);
    }
}

// The offset table is followed by one 8-byte record per present script. With three scripts the
// table takes 16 bytes, so the first record starts at 16.
void Builder::WriteScripts()
{
    const auto& scripts = m_game.scripts;
    m_scpt = NewChunk("SCPT");
    Chunk& c = m_chunks[m_scpt];
    const uint32_t n = static_cast<uint32_t>(scripts.size());
    c.body.assign(4 + 4 * n, 0);
    Set32(c.body, 0, n);
    for (uint32_t i = 0; i < n; ++i) {
        const Script& s = scripts[i];
        // A missing script keeps its slot as a zero offset and has no record, so the indexes of
        // the scripts after it do not shift.
        if (s.missing) continue;
        const std::string where = "script " + Quoted(s.name) + ": ";
        if (s.name.empty()) Error("script " + std::to_string(i) + " has no name");
        const uint32_t record = static_cast<uint32_t>(c.body.size());
        c.posRefs.push_back({4 + 4 * i, m_scpt, record});
        c.body.resize(record + 8, 0);
        StringRef(m_scpt, record, s.name, false);
        if (m_game.writeCodeChunk) {
            if (s.codeIndex < 0 || s.codeIndex >= static_cast<int32_t>(m_game.code.size()))
                Error(where + "code index " + std::to_string(s.codeIndex) + " names no code entry");
            // The top bit marks a constructor: code index 5 is stored as 0x80000005. Valid indexes
            // are non-negative, which leaves that bit free.
            Set32(c.body, record + 4, static_cast<uint32_t>(s.codeIndex) | (s.constructor ? 0x80000000u : 0u));
        } else {
            // Without a code chunk there is nothing an index could refer to, so the second word
            // points to the script's source text instead.
            StringRef(m_scpt, record + 4, s.sourceText, false);
        }
    }
}

// Writes a count followed by the code indexes. They are checked against the code entries only when
// a code chunk is written; a bad one is reported and still stored, and the message makes the build
// fail.
void Builder::WriteIndexList(const char* tag, const std::vector<int32_t>& list, const char* what)
{
    const int32_t c = NewChunk(tag);
    std::vector<uint8_t>& b = m_chunks[c].body;
    Put32(b, static_cast<uint32_t>(list.size()));
    for (int32_t index : list) {
        if (m_game.writeCodeChunk && (index < 0 || index >= static_cast<int32_t>(m_game.code.size())))
            Error(std::string(what) + " code index " + std::to_string(index) + " names no code entry");
        Put32(b, static_cast<uint32_t>(index));
    }
}

void Builder::WriteCode()
{
    const auto& code = m_game.code;
    const uint32_t n = static_cast<uint32_t>(code.size());
    // Sized even when no code chunk is written, in which case the positions remain zero.
    m_entryPos.assign(n, 0);
    m_blockPos.assign(n, 0);
    if (!m_game.writeCodeChunk) return;
    m_code = NewChunk("CODE");
    Chunk& c = m_chunks[m_code];
    c.body.assign(4 + 4 * n, 0);
    Set32(c.body, 0, n);
    if (m_new) {
        // The entry records, then the bytecode blocks they point at.
        for (uint32_t i = 0; i < n; ++i) {
            m_entryPos[i] = 4 + 4 * n + 20 * i;
            c.posRefs.push_back({4 + 4 * i, m_code, m_entryPos[i]});
        }
        // Covers the count, the 4-byte offsets and the 20-byte records. With two entries the
        // records lie at 12 and 32 and the first bytecode block starts at 52.
        c.body.resize(4 + 24 * size_t(n), 0);
        for (uint32_t i = 0; i < n; ++i) {
            // Entries that share bytecode add no block of their own; their records reach the
            // owner's block through m_blockPos[owner].
            if (m_owner[i] != static_cast<int32_t>(i)) continue;
            m_blockPos[i] = static_cast<uint32_t>(c.body.size());
            c.body.insert(c.body.end(), code[i].bytecode.begin(), code[i].bytecode.end());
            Pad4(c.body);
        }
        for (uint32_t i = 0; i < n; ++i) {
            const CodeEntry& e = code[i];
            const int32_t owner = m_owner[i];
            const uint32_t at = m_entryPos[i];
            StringRef(m_code, at, e.name, false);
            // Stores the length without padding, and for a sharing entry the length of the owner's
            // whole block.
            Set32(c.body, at + 4, static_cast<uint32_t>(code[owner].bytecode.size()));
            // The locals count occupies the low half. The upper half holds the argument count in
            // 13 bits and the flags in the top 3. Two locals, one argument and flags 4 give
            // 0x80010002.
            const uint32_t words = e.localsCount | (uint32_t(e.argumentCount & 0x1FFF) | uint32_t(e.flags & 7) << 13) << 16;
            Set32(c.body, at + 8, words);
            // The distance is counted from this field itself, so it does not depend on where the
            // chunk lands and needs no pending reference. With two entries, record 0 has the field
            // at 24 and its block at 52, giving 28.
            Set32(c.body, at + 12, m_blockPos[owner] - (at + 12));
            Set32(c.body, at + 16, e.startOffset);
        }
        return;
    }
    // Old form: name and length, the bytecode inline.
    for (uint32_t i = 0; i < n; ++i) {
        const CodeEntry& e = code[i];
        // A copy is translated, because the game description is const and must keep its current
        // encoding. Entries marked as old-encoded go in unchanged.
        std::vector<uint8_t> bytes = e.bytecode;
        std::string error;
        if (!e.oldEncoding && !ToOldEncoding(bytes, error)) Error("code entry " + Quoted(e.name) + ": " + error);
        m_entryPos[i] = static_cast<uint32_t>(c.body.size());
        // The 8 bytes are the name and length words in front of the inline bytecode. Reference
        // positions are computed from here just as in the new form.
        m_blockPos[i] = m_entryPos[i] + 8;
        c.posRefs.push_back({4 + 4 * i, m_code, m_entryPos[i]});
        c.body.resize(c.body.size() + 8, 0);
        StringRef(m_code, m_entryPos[i], e.name, false);
        Set32(c.body, m_entryPos[i] + 4, static_cast<uint32_t>(bytes.size()));
        c.body.insert(c.body.end(), bytes.begin(), bytes.end());
        Pad4(c.body);
    }
}

// VARI and FUNC entries: the declared names, then the names the code
// refers to in first-use order; each with its occurrences in file order.
void Builder::CollectReferences()
{
    std::unordered_map<std::string, size_t> vars, funcs;
    for (const Variable& v : m_game.variables) {
        if (v.name.empty()) Error("a declared variable has no name");
        if (!vars.emplace(v.name, m_variables.size()).second) Error("variable " + Quoted(v.name) + " is declared twice");
        Reference r;
        r.name = v.name;
        if (v.scope) {
            r.scope = *v.scope;
            r.scopeKnown = true;
            r.global = r.scope == VSCOPE_GLOBAL;
            r.instance = IsInstanceScope(r.scope);
        }
        m_variables.push_back(std::move(r));
    }
    for (const std::string& f : m_game.functions) {
        if (f.empty()) Error("a declared function has no name");
        if (!funcs.emplace(f, m_functions.size()).second) Error("function " + Quoted(f) + " is declared twice");
        m_functions.push_back(Reference{f, VSCOPE_SELF, false, false, false, {}});
    }
    if (!m_game.writeCodeChunk) return;
    auto find = [](std::unordered_map<std::string, size_t>& index, std::vector<Reference>& list,
                   const std::string& name) -> Reference& {
        // The index value is the list position the name is about to get, so map and list must grow
        // together. The returned reference can dangle after the next call, because adding a name
        // may reallocate the list.
        auto [it, added] = index.emplace(name, list.size());
        if (added) list.push_back(Reference{name, VSCOPE_SELF, false, false, false, {}});
        return list[it->second];
    };
    for (size_t i = 0; i < m_game.code.size(); ++i) {
        // Sharing entries have no references of their own, and their bytes are covered once
        // through the owner.
        if (m_owner[i] != static_cast<int32_t>(i)) continue;
        const CodeEntry& e = m_game.code[i];
        std::vector<const qvasm::VariableFixup*> vf;
        for (const auto& f : e.variables) vf.push_back(&f);
        // Fixups are sorted by offset, and blocks lie in entry order, so occurrences ascend
        // through the whole CODE body. The chain distances between them are therefore positive.
        std::stable_sort(vf.begin(), vf.end(), [](auto* a, auto* b) { return a->offset < b->offset; });
        for (const auto* f : vf) {
            Reference& r = find(vars, m_variables, f->name);
            // A scope taken from the stack counts as an instance scope.
            const bool immediate = (f->kind & VARREF_KIND_SCOPE_IMMEDIATE) != 0;
            // A declared scope wins. Without one the first use decides, and later uses change only
            // the two flags.
            if (!r.scopeKnown) {
                r.scope = immediate ? f->scope : VSCOPE_STACKTOP;
                r.scopeKnown = true;
            }
            if (immediate && f->scope == VSCOPE_GLOBAL) r.global = true;
            if (!immediate || IsInstanceScope(f->scope)) r.instance = true;
            r.occurrences.push_back({m_blockPos[i] + f->instructionOffset, m_blockPos[i] + f->offset, f->kind});
        }
        std::vector<const qvasm::FunctionFixup*> ff;
        for (const auto& f : e.functions) ff.push_back(&f);
        std::stable_sort(ff.begin(), ff.end(), [](auto* a, auto* b) { return a->offset < b->offset; });
        for (const auto* f : ff)
            find(funcs, m_functions, f->name).occurrences.push_back({m_blockPos[i] + f->instructionOffset, m_blockPos[i] + f->offset, 0});
    }
}

// Writes one entry per name and threads its uses into a linked list inside the bytecode. The entry
// holds the use count and the offset of the first instruction; each operand then holds the
// distance to the next instruction. WriteCode and CollectReferences must have run.
void Builder::WriteVariables()
{
    m_vari = NewChunk("VARI");
    Chunk& c = m_chunks[m_vari];
    std::vector<uint8_t>* code = m_code >= 0 ? &m_chunks[m_code].body : nullptr;
    // Chain distances live in the operand's low 28 bits (29 before version
    // 15); the loader keeps the bits above the slot id as the reference
    // kind, so kind bits inside the distance field must agree with it.
    const int bits = m_new ? 28 : 29;
    const uint32_t mask = (1u << bits) - 1;
    if (m_new) {
        uint32_t globals = 0, instances = 0, locals = 0;
        // The flags add 0 or 1 each, so a name used both as a global and on an instance raises
        // both totals. Explicit counts in the game description take precedence over these.
        for (const Reference& r : m_variables) {
            globals += r.global;
            instances += r.instance;
        }
        for (const CodeEntry& e : m_game.code) locals = std::max<uint32_t>(locals, e.localsCount);
        Put32(c.body, m_game.globalVariableCount.value_or(globals));
        Put32(c.body, m_game.instanceVariableCount.value_or(instances));
        Put32(c.body, m_game.localsMaximum.value_or(locals));
    }
    for (size_t v = 0; v < m_variables.size(); ++v) {
        const Reference& r = m_variables[v];
        const uint32_t entry = static_cast<uint32_t>(c.body.size());
        c.body.resize(entry + (m_new ? 20 : 12), 0);
        StringRef(m_vari, entry, r.name, false);
        const uint32_t countField = m_new ? 12 : 4, firstField = m_new ? 16 : 8;
        if (m_new) {
            Set32(c.body, entry + 4, static_cast<uint32_t>(r.scope));
            Set32(c.body, entry + 8, static_cast<uint32_t>(v));
        }
        const size_t count = r.occurrences.size();
        Set32(c.body, entry + countField, static_cast<uint32_t>(count));
        ChainInfo info{"VARI", r.name, entry, countField, firstField, {}, {}, mask, bits};
        // A name has occurrences only if the code chunk was written, so m_code is valid here. An
        // unused name keeps a zero first offset.
        if (count) c.posRefs.push_back({entry + firstField, m_code, r.occurrences[0].instruction});
        for (size_t k = 0; k < count; ++k) {
            const Occurrence& o = r.occurrences[k];
            const uint32_t kindBits = o.kind << VARREF_KIND_SHIFT;
            uint32_t word;
            if (k + 1 < count) {
                const int64_t distance = int64_t(r.occurrences[k + 1].instruction) - o.instruction;
                // Checked before masking, which would otherwise cut off high bits silently and
                // leave a chain that leads to the wrong instruction. Returning early is acceptable
                // because the recorded error fails the build.
                if (!FitsSigned(distance, bits)) {
                    Error("variable " + Quoted(r.name) + ": the code is too large for its occurrence chain");
                    return;
                }
                const uint32_t d = static_cast<uint32_t>(distance) & mask;
                // Compares the kind bits that fall inside the distance field with the distance's
                // own bits above the slot id. A short distance has zeros there, so a kind with
                // bits in that range is reported for any occurrence but the last.
                if ((kindBits & mask) != (d & ~VARREF_SLOT_MASK)) {
                    Error("variable " + Quoted(r.name) + ": reference kind " + std::to_string(o.kind) +
                          " has bits inside the " + std::to_string(bits) +
                          "-bit chain distance, which the loader does not keep");
                }
                // For uses at instructions 100 and 140 the first operand receives 40 with the kind
                // bits above the field. The second, being the last, receives the kind alone; the
                // count in the entry tells where the chain ends.
                word = (kindBits & ~mask) | d;
            } else {
                word = kindBits; // the last occurrence: slot field 0, the whole kind
            }
            Set32(*code, o.operand, word);
            info.links.push_back(o.operand);
            info.visits.push_back(o.instruction);
        }
        m_chains.push_back(std::move(info));
    }
}

// Does for functions what WriteVariables does for variables, with simpler links: there are no kind
// bits, so the operand is all distance. Entries have 12 bytes in both forms, and the newer one
// puts a count in front of them.
void Builder::WriteFunctions()
{
    m_func = NewChunk("FUNC");
    Chunk& c = m_chunks[m_func];
    std::vector<uint8_t>* code = m_code >= 0 ? &m_chunks[m_code].body : nullptr;
    if (m_new) Put32(c.body, static_cast<uint32_t>(m_functions.size()));
    for (const Reference& r : m_functions) {
        const uint32_t entry = static_cast<uint32_t>(c.body.size());
        c.body.resize(entry + 12, 0);
        StringRef(m_func, entry, r.name, false);
        const size_t count = r.occurrences.size();
        Set32(c.body, entry + 4, static_cast<uint32_t>(count));
        // From version 15 the chain addresses the operands, before it the
        // instructions; either way the operand holds the whole distance.
        auto visit = [&](const Occurrence& o) { return m_new ? o.operand : o.instruction; };
        ChainInfo info{"FUNC", r.name, entry, 4, 8, {}, {}, 0xFFFFFFFFu, 32};
        if (count) c.posRefs.push_back({entry + 8, m_code, visit(r.occurrences[0])});
        for (size_t k = 0; k < count; ++k) {
            const Occurrence& o = r.occurrences[k];
            // Operands at 24 and 64 give 40 for the first, and the last one stores 0. Before
            // version 15 the distance is measured between instructions but still stored in the
            // operand.
            const int64_t distance = k + 1 < count ? int64_t(visit(r.occurrences[k + 1])) - visit(o) : 0;
            Set32(*code, o.operand, static_cast<uint32_t>(distance));
            info.links.push_back(o.operand);
            info.visits.push_back(visit(o));
        }
        m_chains.push_back(std::move(info));
    }
}

// Run this after the last StringRef call: a text interned later would have no record and no
// position. Each reference holds an index into the same list that is written out here.
void Builder::WriteStrings()
{
    m_strg = NewChunk("STRG");
    Chunk& c = m_chunks[m_strg];
    const auto& texts = m_strings.Texts();
    const uint32_t n = static_cast<uint32_t>(texts.size());
    c.body.assign(4 + 4 * size_t(n), 0);
    Set32(c.body, 0, n);
    m_stringPos.assign(n, 0);
    for (uint32_t i = 0; i < n; ++i) {
        // Records start on 4-byte boundaries so the length words are aligned.
        m_stringPos[i] = static_cast<uint32_t>(c.body.size());
        c.posRefs.push_back({4 + 4 * i, m_strg, m_stringPos[i]});
        // The length leaves out the terminating zero. "abcd" takes 4 + 4 + 1 = 9 bytes and is
        // padded to 12, while "abc" fills exactly 8.
        Put32(c.body, static_cast<uint32_t>(texts[i].size()));
        c.body.insert(c.body.end(), texts[i].begin(), texts[i].end());
        c.body.push_back(0);
        Pad4(c.body);
    }
}

// Turns the structured resources and the caller's raw chunks into chunks and works out the file
// order. The chunks made so far keep their order of creation and the others are inserted among
// them. STRG does not exist yet, so it can be neither a placement anchor nor the target of a chunk
// reference.
bool Builder::Order(std::vector<int32_t>& order)
{
    const int32_t standard = static_cast<int32_t>(m_chunks.size());
    for (int32_t i = 0; i < standard; ++i) order.push_back(i);
    std::vector<int32_t> atEnd;
    // Works on a copy, since the built resource chunks are appended and the game description is
    // const.
    std::vector<RawChunk> raws = m_game.chunks;
    if (!m_game.rooms.empty()) {
        raws.emplace_back();
        // The builder fills the element just added; if it returns false the element is taken off
        // again, so that no half-built chunk is placed. The blocks below follow the same pattern.
        if (!BuildRoomChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    if (!m_game.objects.empty()) {
        raws.emplace_back();
        if (!BuildObjectChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    if (!m_game.timelines.empty()) {
        raws.emplace_back();
        if (!BuildTimelineChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    if (!m_game.shaders.empty()) {
        raws.emplace_back();
        if (!BuildShaderChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    if (!m_game.textureGroups.empty()) {
        raws.emplace_back();
        if (!BuildTextureGroupChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    // A set count word is enough to request the chunk even if the list is empty; the same goes for
    // backgrounds.
    if (!m_game.sprites.sprites.empty() || m_game.sprites.countWord) {
        raws.emplace_back();
        if (!BuildSpriteChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    if (!m_game.backgrounds.backgrounds.empty() || m_game.backgrounds.countWord) {
        raws.emplace_back();
        if (!BuildBackgroundChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    if (!m_game.fonts.empty()) {
        raws.emplace_back();
        if (!BuildFontChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    if (!m_game.particleEmitters.empty()) {
        raws.emplace_back();
        if (!BuildParticleEmitterChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    if (!m_game.particleSystems.empty()) {
        raws.emplace_back();
        if (!BuildParticleSystemChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    if (!m_game.sequences.empty()) {
        raws.emplace_back();
        if (!BuildSequenceChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    if (!m_game.animCurves.empty()) {
        raws.emplace_back();
        if (!BuildAnimCurveChunk(m_game, raws.back(), m_errors)) raws.pop_back();
    }
    BuildTextureChunks(m_game, raws, m_errors);
    BuildSoundChunks(m_game, raws, m_errors);
    std::vector<std::pair<int32_t, RawChunk::ChunkRef>> chunkRefs;
    for (const RawChunk& raw : raws) {
        // Place assumes 8 header bytes per chunk. A tag of another length would shift everything
        // behind it away from the computed offsets.
        if (raw.tag.size() != 4) {
            Error("raw chunk tag " + Quoted(raw.tag) + " is not four bytes");
            continue;
        }
        const int32_t c = NewChunk(raw.tag.c_str());
        m_chunks[c].body = raw.body;
        for (const auto& [at, text] : raw.stringRefs) {
            if (uint64_t(at) + 4 > raw.body.size()) {
                Error("raw chunk " + raw.tag + ": string reference at " + std::to_string(at) + " lies outside its body");
                continue;
            }
            StringRef(c, at, text, false);
        }
        for (const auto& [at, target] : raw.bodyRefs) {
            // The patched word must lie fully inside the body, whereas the target may equal the
            // body size and so point just past its end.
            if (uint64_t(at) + 4 > raw.body.size() || target > raw.body.size()) {
                Error("raw chunk " + raw.tag + ": body reference at " + std::to_string(at) + " lies outside its body");
                continue;
            }
            m_chunks[c].posRefs.push_back({at, c, target});
        }
        for (const RawChunk::ChunkRef& r : raw.chunkRefs) {
            if (uint64_t(r.at) + 4 > raw.body.size())
                Error("raw chunk " + raw.tag + ": chunk reference at " + std::to_string(r.at) + " lies outside its body");
            else
                chunkRefs.push_back({c, r});
        }
        if (raw.before == "END") {
            atEnd.push_back(c);
            continue;
        }
        const std::string& before = raw.before.empty() ? std::string("SCPT") : raw.before;
        // The anchor must be in the order already: a chunk made earlier or a raw chunk inserted
        // before this one. Two chunks with the same anchor keep their sequence, so A and then B
        // before SCPT gives A, B, SCPT.
        auto it = std::find_if(order.begin(), order.end(), [&](int32_t i) { return m_chunks[i].tag == before; });
        if (it == order.end()) {
            Error("raw chunk " + raw.tag + ": no chunk " + Quoted(before) + " to go before");
            continue;
        }
        order.insert(it, c);
    }
    order.insert(order.end(), atEnd.begin(), atEnd.end());
    for (const auto& [c, r] : chunkRefs) {
        // Named here: clang 14 cannot capture a structured binding.
        const auto& tag = r.tag;
        // Uses the first chunk with the tag. It becomes an ordinary position reference, which
        // Place resolves once the start of the target is known.
        auto it = std::find_if(m_chunks.begin(), m_chunks.end(), [&](const Chunk& k) { return k.tag == tag; });
        if (it == m_chunks.end() || r.target > it->body.size())
            Error("raw chunk " + m_chunks[c].tag + ": no place " + std::to_string(r.target) + " in a chunk " +
                  Quoted(r.tag));
        else
            m_chunks[c].posRefs.push_back({r.at, int32_t(it - m_chunks.begin()), r.target});
    }
    if (!m_game.defects.unknownChunkTag.empty()) {
        if (m_game.defects.unknownChunkTag.size() != 4) {
            Error("unknown chunk tag " + Quoted(m_game.defects.unknownChunkTag) + " is not four bytes");
        } else {
            const int32_t c = NewChunk(m_game.defects.unknownChunkTag.c_str());
            m_chunks[c].body.assign(4, 0);
            order.push_back(c);
        }
    }
    return m_errors.empty();
}

// Patches the finished bytes, so the offsets here are absolute: the start of a chunk body plus a
// position noted by the writers. Shortening the file comes after the word patches, which rely on
// the full length.
bool Builder::ApplyDefects(std::vector<uint8_t>& out, const std::vector<int32_t>& order)
{
    const Defects& d = m_game.defects;
    // Taken before any change. It is the first offset outside the file and the default for defects
    // that give no value.
    const uint32_t pastEnd = static_cast<uint32_t>(out.size());
    const size_t errorsBefore = m_errors.size();
    // The result is optional so that 0 counts as a valid value: callers test whether a value is
    // present, not whether it is non-zero.
    auto u32 = [&](int64_t v, const std::string& what) -> std::optional<uint32_t> {
        if (v < 0 || v > 0xFFFFFFFFll) {
            Error(what + ": value " + std::to_string(v) + " does not fit 32 bits");
            return std::nullopt;
        }
        return static_cast<uint32_t>(v);
    };
    for (const OffsetDefect& o : d.badStringOffsets) {
        if (o.index >= m_stringPos.size()) {
            Error("bad string offset: the string table has no entry " + std::to_string(o.index));
            continue;
        }
        // The offset table follows the count word, so entry 3 lies 16 bytes into the body. The
        // record itself is left as it is.
        if (auto v = u32(o.value.value_or(pastEnd), "bad string offset"))
            Set32(out, m_bodyStart[m_strg] + 4 + 4 * o.index, *v);
    }
    for (const OffsetDefect& o : d.badCodeOffsets) {
        if (m_code < 0 || o.index >= m_game.code.size()) {
            Error("bad code offset: there is no code entry " + std::to_string(o.index));
            continue;
        }
        if (auto v = u32(o.value.value_or(pastEnd), "bad code offset"))
            Set32(out, m_bodyStart[m_code] + 4 + 4 * o.index, *v);
    }
    for (const OffsetDefect& o : d.badBytecodeOffsets) {
        if (m_code < 0 || !m_new || o.index >= m_game.code.size()) {
            Error("bad bytecode offset: there is no version-15 code entry " + std::to_string(o.index));
            continue;
        }
        const uint32_t field = m_bodyStart[m_code] + m_entryPos[o.index] + 12;
        // The field is relative to its own position, so the default is the remaining length. In a
        // 1000-byte file with the field at 200 it is 800, which leads exactly to the end.
        const int64_t value = o.value.value_or(int64_t(pastEnd) - field);
        if (!FitsSigned(value, 32)) {
            Error("bad bytecode offset: value " + std::to_string(value) + " does not fit 32 bits");
            continue;
        }
        Set32(out, field, static_cast<uint32_t>(value));
    }
    for (const ChainDefect& cd : d.brokenChains) {
        auto it = std::find_if(m_chains.begin(), m_chains.end(),
                               [&](const ChainInfo& c) { return c.chunk == cd.chunk && c.name == cd.name; });
        const std::string what = "broken chain of " + cd.chunk + " " + Quoted(cd.name);
        if (it == m_chains.end()) {
            Error(what + ": no such entry");
            continue;
        }
        const ChainInfo& chain = *it;
        const uint32_t entry = m_bodyStart[cd.chunk == "VARI" ? m_vari : m_func] + chain.entry;
        switch (cd.part) {
        case ChainDefect::Part::Distance: {
            if (cd.occurrence >= chain.links.size()) {
                Error(what + ": it has no occurrence " + std::to_string(cd.occurrence));
                break;
            }
            // Distances count from the place the chain visits, which for variables is the
            // instruction and not the operand that holds the link. The default makes the next step
            // land at the end of the file.
            const uint32_t from = m_bodyStart[m_code] + chain.visits[cd.occurrence];
            const int64_t value = cd.value.value_or(int64_t(pastEnd) - from);
            if (!FitsSigned(value, chain.bits)) {
                Error(what + ": distance " + std::to_string(value) + " does not fit " + std::to_string(chain.bits) + " bits");
                break;
            }
            const uint32_t word = Get32(out, m_bodyStart[m_code] + chain.links[cd.occurrence]);
            // Replaces just the distance bits. For variables the bits above the mask carry the
            // reference kind and have to survive; for functions the mask covers the whole word.
            Set32(out, m_bodyStart[m_code] + chain.links[cd.occurrence],
                  (word & ~chain.mask) | (static_cast<uint32_t>(value) & chain.mask));
            break;
        }
        case ChainDefect::Part::Count:
            // By default claims one occurrence more than the chain has links.
            if (auto v = u32(cd.value.value_or(int64_t(chain.links.size()) + 1), what))
                Set32(out, entry + chain.countField, *v);
            break;
        case ChainDefect::Part::First:
            if (auto v = u32(cd.value.value_or(pastEnd), what)) Set32(out, entry + chain.firstField, *v);
            break;
        }
    }
    auto findChunk = [&](const std::string& tag) {
        for (int32_t i : order)
            if (m_chunks[i].tag == tag) return i;
        return -1;
    };
    if (!d.lengthPastEndChunk.empty()) {
        const int32_t c = findChunk(d.lengthPastEndChunk);
        if (c < 0)
            Error("length past the end: there is no chunk " + Quoted(d.lengthPastEndChunk));
        else
            Set32(out, m_chunkStart[c] + 4, pastEnd - m_bodyStart[c] + d.lengthPastEndBy);
    }
    if (!d.truncateChunk.empty()) {
        const int32_t c = findChunk(d.truncateChunk);
        if (c < 0) {
            Error("truncated chunk: there is no chunk " + Quoted(d.truncateChunk));
        } else if (d.truncateKeep >= 8 + m_chunks[c].body.size()) {
            Error("truncated chunk: " + d.truncateChunk + " is only " + std::to_string(8 + m_chunks[c].body.size()) +
                  " bytes long");
        } else {
            out.resize(m_chunkStart[c] + d.truncateKeep);
            // Keeps the container size in step with the shortened file, while the cut chunk's own
            // length word stays as it was. A file cut to 900 bytes stores 892.
            Set32(out, 4, static_cast<uint32_t>(out.size() - 8));
        }
    }
    // Applied last because truncation rewrites the same word: 892 with a delta of 10 ends up as
    // 902.
    if (d.formSizeDelta) Set32(out, 4, static_cast<uint32_t>(Get32(out, 4) + d.formSizeDelta));
    return m_errors.size() == errorsBefore;
}

bool Builder::Run(std::vector<uint8_t>& out)
{
    // The game's strings go in first so that their table positions equal their positions in the
    // list. String operands in bytecode hold those positions, and names interned later are
    // appended or reuse an existing entry.
    for (const std::string& s : m_game.strings) m_strings.Append(s);
    Validate();
    if (!m_errors.empty()) return false;
    WriteGen8();
    WriteOptions();
    WriteScripts();
    WriteIndexList("GLOB", m_game.globalInitScripts, "global init script");
    if (!m_game.endScripts.empty()) WriteIndexList("QVEN", m_game.endScripts, "end script");
    WriteCode();
    CollectReferences();
    WriteVariables();
    WriteFunctions();
    std::vector<int32_t> order;
    // Raw chunks may refer to strings: take them in before the table is laid out.
    const bool ordered = Order(order);
    WriteStrings();
    // STRG is made last but goes right after FUNC, before the chunks placed
    // at the end.
    order.insert(std::find(order.begin(), order.end(), m_func) + 1, m_strg);
    // The list is checked again because the writers above record errors without stopping. Past
    // this point the references are known to have targets and Place can resolve them.
    if (!ordered || !m_errors.empty()) return false;
    Place(m_chunks, order, m_bodyStart, m_chunkStart,
          [&](int32_t s) { return m_bodyStart[m_strg] + m_stringPos[s]; }, out);
    if (m_game.defects.Any() && !ApplyDefects(out, order)) return false;
    return true;
}

} // namespace

int32_t GameWriter::AddString(std::string_view text)
{
    // Entries may have been edited in place: an index that no longer
    // matches is rebuilt. The first of equal texts keeps the index.
    if (m_stringsIndexed > strings.size()) m_stringsIndexed = 0, m_stringIndex.clear();
    // Indexes just the entries added since the last call, including ones the caller pushed
    // directly into the list.
    for (; m_stringsIndexed < strings.size(); ++m_stringsIndexed)
        m_stringIndex.try_emplace(strings[m_stringsIndexed], static_cast<int32_t>(m_stringsIndexed));
    const std::string key(text);
    auto it = m_stringIndex.find(key);
    // A hit is compared with the current text, because an entry may have been changed after it was
    // indexed.
    if (it != m_stringIndex.end() && size_t(it->second) < strings.size() && strings[size_t(it->second)] == text)
        return it->second;
    if (it != m_stringIndex.end()) {
        // The indexed position now holds something else, so the list is scanned for an equal
        // entry. If there is none, the text is appended and its key is pointed to the new
        // position.
        for (size_t i = 0; i < strings.size(); ++i)
            if (strings[i] == text) return static_cast<int32_t>(i);
    }
    strings.push_back(key);
    m_stringIndex[key] = static_cast<int32_t>(strings.size() - 1);
    // Counts the new entry as indexed, so the next call does not go over it again.
    ++m_stringsIndexed;
    return static_cast<int32_t>(strings.size() - 1);
}

// Turns an assembly into a code entry and returns its index, or -1 with the message in `error`,
// which may be null. Both checks come before the first change, so a refused assembly adds neither
// strings nor code.
int32_t GameWriter::AddCode(std::string name, const qvasm::Assembly& assembly, std::string* error)
{
    auto fail = [&](std::string message) {
        if (error) *error = std::move(message);
        return -1;
    };
    if (!assembly.Ok())
        return fail("line " + std::to_string(assembly.errors[0].line) + ": " + assembly.errors[0].message);
    if (!assembly.nameStrings.empty()) return fail("\".ds\" string constants have no table in the game data");
    CodeEntry e;
    e.name = std::move(name);
    e.bytecode = assembly.code;
    e.variables = assembly.variables;
    e.functions = assembly.functions;
    // Maps the assembly's own string numbers to game string positions. If its strings 0 and 1 land
    // at 9 and 4, the map is {9, 4} and an operand of 1 is rewritten to 4.
    std::vector<int32_t> map;
    for (const std::string& s : assembly.strings) map.push_back(AddString(s));
    // An operand that belongs to a variable reference is not a string number even if its type says
    // string, so these offsets are left out of the rewriting below.
    std::set<uint32_t> variableOperands;
    for (const auto& f : assembly.variables) variableOperands.insert(f.offset);
    std::vector<uint8_t>& b = e.bytecode;
    for (size_t pos = 0; pos + 4 <= b.size();) {
        const uint32_t word = Get32(b, pos);
        if (Instr_HasOperand(word) && Instr_Type1(word) == VMT_STRING && pos + 8 <= b.size() &&
            !variableOperands.count(static_cast<uint32_t>(pos + 4))) {
            const uint32_t local = Get32(b, pos + 4);
            // A number outside the assembly's string list is left as it is.
            if (local < map.size()) Set32(b, pos + 4, static_cast<uint32_t>(map[local]));
        }
        pos += 4 + OperandSize(word);
    }
    code.push_back(std::move(e));
    return static_cast<int32_t>(code.size() - 1);
}

int32_t GameWriter::AddCode(std::string name, std::string_view source, std::vector<qvasm::Diagnostic>* errors)
{
    const qvasm::Assembly assembly = qvasm::Assemble(source);
    if (!assembly.Ok()) {
        if (errors) *errors = assembly.errors;
        return -1;
    }
    std::string error;
    const int32_t index = AddCode(std::move(name), assembly, &error);
    if (index < 0 && errors) *errors = {qvasm::Diagnostic{0, error}};
    return index;
}

// The code index is not checked here. With a code chunk, Build does that, so a script may be added
// before the code it names.
int32_t GameWriter::AddScript(std::string name, int32_t codeIndex, bool constructor)
{
    Script s;
    s.name = std::move(name);
    s.codeIndex = codeIndex;
    s.constructor = constructor;
    scripts.push_back(std::move(s));
    return static_cast<int32_t>(scripts.size() - 1);
}

// A linear search that returns the first match, or -1 if no entry has the name.
int32_t GameWriter::FindCode(std::string_view name) const
{
    for (size_t i = 0; i < code.size(); ++i)
        if (code[i].name == name) return static_cast<int32_t>(i);
    return -1;
}

// `errors` should be empty on entry, because the builder takes messages already in it for failures
// of its own. When the build fails, `out` is cleared so that no partial file is left behind.
bool GameWriter::Build(std::vector<uint8_t>& out, std::vector<std::string>& errors) const
{
    Builder builder(*this, errors);
    if (builder.Run(out)) return true;
    out.clear();
    return false;
}

bool GameWriter::HasDebugSymbols() const
{
    if (writeDebugSymbols) return true;
    // A source text that is present counts even if it is empty, since the optional is tested and
    // not its length.
    for (const CodeEntry& e : code)
        if (e.sourceText || !e.lines.empty()) return true;
    return false;
}

// Uses the same chunk layout and Place as the game data, but does not go through the builder and
// needs no string table. The indexes 0, 1 and 2 in the references below are positions in the local
// chunk list.
bool GameWriter::BuildDebugSymbols(std::vector<uint8_t>& out, std::vector<std::string>& errors) const
{
    out.clear();
    const uint32_t n = static_cast<uint32_t>(code.size());
    std::vector<Chunk> chunks(3);
    chunks[0].tag = "DBGI";
    chunks[1].tag = "SCPT";
    chunks[2].tag = "INST";
    // DBGI: a line-record index per code entry (its own position), the
    // record offsets (0: none), then the records: a count of 32-bit words
    // followed by the {bytecode offset, source position} pairs.
    Chunk& dbgi = chunks[0];
    Put32(dbgi.body, n);
    for (uint32_t i = 0; i < n; ++i) Put32(dbgi.body, i);
    Put32(dbgi.body, n);
    dbgi.body.resize(dbgi.body.size() + 4 * size_t(n), 0);
    for (uint32_t i = 0; i < n; ++i) {
        const CodeEntry& e = code[i];
        if (e.lines.empty()) continue;
        // The record stores twice the number of pairs, and this bound keeps that word within the
        // positive range of a signed 32-bit integer.
        if (e.lines.size() > 0x7FFFFFFF / 2) {
            errors.push_back("code entry " + Quoted(e.name) + ": too many line pairs");
            return false;
        }
        // The offset slots follow two counts and n indexes. With two entries the slots are at 16
        // and 20 and the first record starts at 24; three line pairs give it a count word of 6.
        dbgi.posRefs.push_back({8 + 4 * n + 4 * i, 0, static_cast<uint32_t>(dbgi.body.size())});
        Put32(dbgi.body, static_cast<uint32_t>(2 * e.lines.size()));
        for (const LinePair& p : e.lines) {
            Put32(dbgi.body, static_cast<uint32_t>(p.offset));
            Put32(dbgi.body, static_cast<uint32_t>(p.position));
        }
    }
    // SCPT: a word the reader skips (the entry count), one record offset per
    // code entry; each record holds the offset of the NUL-terminated source
    // text (0: none), which follows its length word as in the game data.
    Chunk& scpt = chunks[1];
    Put32(scpt.body, n);
    scpt.body.resize(4 + 4 * size_t(n), 0);
    const uint32_t records = static_cast<uint32_t>(scpt.body.size());
    scpt.body.resize(records + 4 * size_t(n), 0);
    for (uint32_t i = 0; i < n; ++i) {
        // Each entry gets a record, with or without source text; without it the record's single
        // word stays zero. With two entries the records are at 12 and 16.
        scpt.posRefs.push_back({4 + 4 * i, 1, records + 4 * i});
        const CodeEntry& e = code[i];
        if (!e.sourceText) continue;
        Put32(scpt.body, static_cast<uint32_t>(e.sourceText->size()));
        // Taken after the length word was appended, so the reference points to the first
        // character. For the first text with two entries the length is at 20 and the target is 24.
        scpt.posRefs.push_back({records + 4 * i, 1, static_cast<uint32_t>(scpt.body.size())});
        scpt.body.insert(scpt.body.end(), e.sourceText->begin(), e.sourceText->end());
        scpt.body.push_back(0);
        Pad4(scpt.body);
    }
    Put32(chunks[2].body, 0);
    std::vector<uint32_t> bodyStart, chunkStart;
    // No chunk here has string references, so the callback is not called and its result does not
    // matter.
    Place(chunks, {0, 1, 2}, bodyStart, chunkStart, [](int32_t) { return 0u; }, out);
    return true;
}

// Replaces everything from the last dot on: "data.win" becomes "data.qbdebug". Without a dot the
// extension is appended.
std::string DebugSymbolsPath(const std::string& gamePath)
{
    const size_t dot = gamePath.find_last_of('.');
    return (dot == std::string::npos ? gamePath : gamePath.substr(0, dot)) + ".qbdebug";
}

// Overrides single words of the record that starts at `rec`, with the map keys as offsets within
// that record. A word outside the body is reported and skipped, and the remaining ones are still
// applied.
void RawChunk_OverwriteWords(RawChunk& out, uint32_t rec, const std::map<uint32_t, uint32_t>& words,
                             const std::string& who, std::vector<std::string>& errors)
{
    for (const auto& [at, value] : words) {
        if (uint64_t(rec) + at + 4 > out.body.size()) {
            errors.push_back(who + ": word " + std::to_string(at) + " lies outside the chunk");
            continue;
        }
        Set32(out.body, rec + at, value);
        // Pending references at exactly this word are dropped from all three lists. If they
        // stayed, resolving them later would overwrite the value just set.
        for (auto it = out.chunkRefs.begin(); it != out.chunkRefs.end();)
            it = it->at == rec + at ? out.chunkRefs.erase(it) : it + 1;
        for (auto it = out.bodyRefs.begin(); it != out.bodyRefs.end();)
            it = it->first == rec + at ? out.bodyRefs.erase(it) : it + 1;
        for (auto it = out.stringRefs.begin(); it != out.stringRefs.end();)
            it = it->first == rec + at ? out.stringRefs.erase(it) : it + 1;
    }
}

} // namespace qvgame
