// The game-data writer, checked through an independent reader: the
// container and chunk framing, string references, the code entries, and the
// VARI/FUNC occurrence chains followed the way the loader follows them and
// patched with ids, which must give back the assembler's own output.
#include "tools/qvgame/GameWriter.h"

#include "tests/TempFolder.h"
#include "tools/qvasm/Assembler.h"
#include "vm/Code.h"
#include "vm/Opcodes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "tests/TestPath.h"

using qvgame::GameWriter;

namespace {

// ---------------------------------------------------------------------------
// Independent reader
// ---------------------------------------------------------------------------

struct GameFile {
    // The offsets are absolute: start is where the tag lies, body is start + 8, the first byte
    // after the length word, and length counts the body alone. A chunk with start 8 and length 12
    // therefore has its body at 16 and ends at 28, where the next tag begins.
    struct Chunk {
        std::string tag;
        uint32_t start = 0, body = 0, length = 0;
    };
    // The tests fill data directly and Parse derives chunks from it. Later writes into data do not
    // refresh chunks, so after a change to the framing Parse has to run again.
    std::vector<uint8_t> data;
    std::vector<Chunk> chunks;

    // Reads in the byte order of the host, and memcpy allows any alignment. A read outside the
    // data records a test failure but does not stop the test: the caller goes on with 0, so one
    // bad offset can show up as several failures.
    uint32_t U32(size_t at) const
    {
        if (at + 4 > data.size()) {
            ADD_FAILURE() << "read of 4 bytes at " << at << " past the end (" << data.size() << ")";
            return 0;
        }
        uint32_t v;
        memcpy(&v, data.data() + at, 4);
        return v;
    }
    // Overwrites one word in place. The four bytes must already lie inside data, because nothing
    // is checked or grown here.
    void Put(size_t at, uint32_t v) { memcpy(data.data() + at, &v, 4); }

    // "FORM", size + 8 == file size, chunks up to exactly the end.
    bool Parse()
    {
        // Starting from an empty list lets Parse run again on the same object. After a failure the
        // list holds just the chunks accepted before the bad one.
        chunks.clear();
        // The size test comes first so that memcmp and the read of the size word have eight bytes
        // to look at.
        if (data.size() < 8 || memcmp(data.data(), "FORM", 4) != 0) return false;
        // The sum is made in 64 bits. In 32 bits a size word near the top, such as 0xFFFFFFFF,
        // would wrap round to 7 and could be taken for the size of a tiny file.
        if (U32(4) + 8ull != data.size()) return false;
        size_t at = 8;
        while (at < data.size()) {
            // Fewer than eight bytes left cannot hold a tag and a length. Returning here keeps the
            // next line from building the tag out of bytes past the end.
            if (at + 8 > data.size()) return false;
            Chunk c{std::string(reinterpret_cast<const char*>(data.data() + at), 4), uint32_t(at), uint32_t(at + 8), U32(at + 4)};
            // Widened for the same reason as the size word: with body 16 a length of 0xFFFFFFF8
            // would wrap to 8 and pass. Since a chunk that passes ends inside the data, the loop
            // can stop only at exactly the end.
            if (c.body + uint64_t(c.length) > data.size()) return false;
            chunks.push_back(c);
            // An empty chunk still moves the position by its eight header bytes, so the loop ends
            // for every input.
            at = c.body + c.length;
        }
        return at == data.size();
    }

    // Gives the first chunk with the tag, or null. The pointer leads into the chunks vector and is
    // good until Parse runs again or the GameFile goes away; a caller that needs the chunk for
    // longer copies it.
    const Chunk* Find(const std::string& tag) const
    {
        for (const Chunk& c : chunks)
            if (c.tag == tag) return &c;
        return nullptr;
    }
    std::string Tags() const
    {
        // Joins the tags in file order with single spaces, so that one string comparison checks
        // both which chunks are there and how they are ordered.
        std::string out;
        for (const Chunk& c : chunks) out += (out.empty() ? "" : " ") + c.tag;
        return out;
    }

    // A name reference: it points at a text of STRG whose length word lies
    // just before it and which ends in a NUL.
    std::string Text(uint32_t ref) const
    {
        const Chunk* strg = Find("STRG");
        // The lower bound is body + 4 because the length word at ref - 4 must lie in the chunk
        // too. A null reference of 0 fails here, so optional names have to be compared with 0
        // before they are read as text.
        if (!strg || ref < strg->body + 4 || ref >= strg->body + strg->length) {
            ADD_FAILURE() << "reference " << ref << " does not point into STRG";
            return "<bad>";
        }
        const uint32_t length = U32(ref - 4);
        // The bound is tested first because the next term indexes data. It is >= and not > since
        // the NUL itself must lie inside STRG. For "first" the length word is 5, data[ref + 5]
        // must be 0, and memchr makes sure that no earlier NUL would cut the text short.
        if (ref + uint64_t(length) >= strg->body + strg->length || data[ref + length] != 0 ||
            memchr(data.data() + ref, 0, length) != nullptr) {
            ADD_FAILURE() << "text at " << ref << " does not match its length word " << length;
            return "<bad>";
        }
        return std::string(reinterpret_cast<const char*>(data.data() + ref), length);
    }
    // STRG entry i: the offset list points at the length word.
    std::string String(uint32_t i) const
    {
        // Resolves a string index as a bytecode operand holds it. The list starts after the count
        // word, so entry 1 is read from body + 8; the 4 added to its value steps over the length
        // word, giving the kind of reference Text expects.
        const Chunk* strg = Find("STRG");
        if (!strg || i >= U32(strg->body)) {
            ADD_FAILURE() << "no string " << i;
            return "<bad>";
        }
        return Text(U32(strg->body + 4 + 4 * i) + 4);
    }

    // Absolute offset of code entry i's record, its bytecode and length.
    struct Entry {
        // All three are normalised across the two formats: bytecode is an absolute file offset
        // even where the record stores a relative one.
        uint32_t record, bytecode, length;
    };
    // The index is not compared with the count at the start of CODE, so it must name an existing
    // entry. newFormat has to match the file's version, because nothing in a record tells the two
    // layouts apart.
    Entry CodeEntry(uint32_t i, bool newFormat) const
    {
        const Chunk* code = Find("CODE");
        const uint32_t record = U32(code->body + 4 + 4 * i);
        if (newFormat) {
            // From version 15 the record stores the distance from this field, not from the
            // record's start, and it may be negative. A record at 100 holding -40 has its bytecode
            // at 100 + 12 - 40 = 72.
            const int32_t rel = static_cast<int32_t>(U32(record + 12));
            return {record, uint32_t(int64_t(record) + 12 + rel), U32(record + 4)};
        }
        // Before version 15 the bytecode follows the name and length words directly, so there is
        // no offset to read.
        return {record, record + 8, U32(record + 4)};
    }
    // Returns a copy, which stays unchanged when the file is patched later. The whole range must
    // lie inside data.
    std::vector<uint8_t> Bytes(uint32_t at, uint32_t length) const
    {
        return std::vector<uint8_t>(data.begin() + at, data.begin() + at + length);
    }
};

// Only builds: the caller still has to run Parse before Find, Text or CodeEntry can work. A failed
// build is reported with its first message and the file is handed back all the same, which is why
// callers assert on Parse.
GameFile Built(const GameWriter& game)
{
    GameFile f;
    std::vector<std::string> errors;
    EXPECT_TRUE(game.Build(f.data, errors)) << (errors.empty() ? "" : errors[0]);
    return f;
}

// The counterpart of Built for models that must be refused. It also holds the writer to leaving
// the output empty on failure, so that no half-written file can reach a caller.
std::vector<std::string> BuildErrors(const GameWriter& game)
{
    std::vector<uint8_t> out;
    std::vector<std::string> errors;
    EXPECT_FALSE(game.Build(out, errors));
    EXPECT_TRUE(out.empty());
    return errors;
}

std::string Joined(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& s : v) out += s + "\n";
    return out;
}

// Shifts the field's top bit into the sign bit and back, which also drops whatever lies above the
// field, so callers need not mask first. With 28 bits 0x0FFFFFF8 becomes 0xFFFFFF80 and then -8.
// bits must be from 1 to 32.
int32_t SignExtend(uint32_t v, int bits) { return static_cast<int32_t>(v << (32 - bits)) >> (32 - bits); }

// Walks a VARI or FUNC chain as the loader does (count steps from the first
// occurrence) and returns the addresses visited; checks the link words'
// reference kind bits and the terminal word on the way.
struct ChainEntry {
    // Holds the resolved text rather than the reference, so it can serve directly as a key into
    // the id maps and the expected lists.
    std::string name;
    // Where first points depends on the chunk and format: at the instruction word for VARI and for
    // old FUNC entries, at the operand word for FUNC from version 15. A name with no occurrences
    // has 0 in both.
    uint32_t count, first;
};

// Reads one table in either layout. From version 15 VARI has a 12-byte header and 20-byte entries,
// and FUNC a count word and 12-byte entries; before that both are bare 12-byte entries. A chunk
// that is not in the file gives an empty list.
std::vector<ChainEntry> ChainEntries(const GameFile& f, const std::string& tag, bool newFormat)
{
    std::vector<ChainEntry> out;
    const GameFile::Chunk* c = f.Find(tag);
    if (!c) return out;
    const bool vari = tag == "VARI";
    const uint32_t size = vari && newFormat ? 20 : 12;
    uint32_t at = c->body;
    if (newFormat) at += vari ? 12 : 4;
    if (newFormat && !vari) {
        // FUNC states how many entries it has, and that number must explain the chunk's length:
        // two functions need 2 * 12 + 4 = 28 bytes.
        EXPECT_EQ(f.U32(c->body) * 12 + 4, c->length);
    }
    for (; at + size <= c->body + c->length; at += size) {
        // The wide VARI entry has two more words between the name and the count, so the count
        // moves from 4 to 12. The first occurrence follows the count in each layout.
        const uint32_t countAt = vari && newFormat ? 12 : 4;
        out.push_back({f.Text(f.U32(at)), f.U32(at + countAt), f.U32(at + countAt + 4)});
    }
    // The loop stops as soon as a whole entry no longer fits, so a remainder of stray bytes shows
    // up as a position short of the end.
    EXPECT_EQ(at, c->body + c->length) << tag << " entries do not fill the body";
    return out;
}

// The loader's patching of the two chunks and its old-format rewrite.
void SimulateLoader(GameFile& f, bool newFormat, const std::map<std::string, int32_t>& varIds,
                    const std::map<std::string, int32_t>& funcIds)
{
    // Works in place and destroys the chains, because each link word gives way to an id. Anything
    // that follows links must run before this. Each name in the two tables needs an id, even one
    // with no occurrences: map::at throws on a name that is not there.
    for (const ChainEntry& e : ChainEntries(f, "VARI", newFormat)) {
        const int32_t id = varIds.at(e.name);
        uint32_t at = e.first;
        for (uint32_t k = 0; k < e.count; ++k) {
            // The link has to be read before it is overwritten, since the same word holds the
            // distance to the next occurrence.
            const uint32_t word = f.U32(at + 4);
            // The mask keeps the top five bits and the id takes the lower 27. A link word
            // 0xA0000010 patched with id 100000 becomes 0xA00186A0, and the walk moves 16 bytes
            // on. The distance field reaches above bit 26, so its top one or two bits fall among
            // those kept.
            f.Put(at + 4, (word & 0xF8000000u) | uint32_t(id));
            at += SignExtend(word, newFormat ? 28 : 29);
        }
    }
    for (const ChainEntry& e : ChainEntries(f, "FUNC", newFormat)) {
        const int32_t id = funcIds.at(e.name);
        uint32_t at = e.first;
        for (uint32_t k = 0; k < e.count; ++k) {
            // Function links use the whole operand word as the distance. The new format's
            // addresses point at that word itself, the old format's at the instruction four bytes
            // before it.
            const uint32_t operand = newFormat ? at : at + 4;
            const int32_t distance = static_cast<int32_t>(f.U32(operand));
            // The instruction word before the operand decides the form of the id: if its low 16
            // bits read as -11, id 5 is stored as 0x05000005, otherwise as plain 5. Only the new
            // format makes this distinction.
            const bool pushRef = static_cast<int16_t>(f.U32(operand - 4) & 0xFFFF) == -11;
            f.Put(operand, newFormat && pushRef ? uint32_t(id) | 0x5000000u : uint32_t(id));
            at += distance;
        }
    }
    if (newFormat) return;
    // Indexed by the low five bits of an old opcode. Six neighbouring old values, 17 to 22, all
    // map to 21; which of them it was is then kept in the instruction's second byte.
    static const uint8_t remap[32] = {0,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                      20, 21, 21, 21, 21, 21, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31};
    const GameFile::Chunk* code = f.Find("CODE");
    for (uint32_t i = 0; i < f.U32(code->body); ++i) {
        const GameFile::Entry e = f.CodeEntry(i, false);
        // There is no increment in the loop head because the step depends on the instruction: one
        // word, plus the operand worked out at the end of the body.
        for (uint32_t at = e.bytecode; at < e.bytecode + e.length;) {
            uint32_t word = f.U32(at);
            const uint32_t op = word >> 24;
            const uint32_t now = remap[op & 0x1F];
            // Replaces just the five opcode bits and leaves the top three, which include the
            // operand flag tested below.
            word = (word & 0xE0FFFFFFu) | now << 24;
            // Turns the separate old comparison opcodes into one opcode with a kind: old 19
            // becomes 21 with 19 - 16 = 3 in bits 8 to 15.
            if (now == 21) word = (word & 0xFFFF00FFu) | (op - 16) << 8;
            f.Put(at, word);
            const uint32_t type = (word >> 16) & 0xF;
            at += 4;
            // Operands must be stepped over, or their bytes would be remapped as if they were
            // instructions. Bit 6 of the opcode says that there is one; types 0 and 3 take 8
            // bytes, types 1, 2 and 4 to 6 take 4, and the remaining types none.
            if (op & 0x40) at += type == 0 || type == 3 ? 8 : type == 1 || type == 2 || (type >= 4 && type <= 6) ? 4 : 0;
        }
    }
}

// Expected occurrence addresses per name: absolute instruction and operand
// offsets of the fix-ups of each entry, in file order.
struct Expected {
    // Parallel lists: index k describes the k-th occurrence in each of them. kinds is filled for
    // variables only, as function references carry no kind.
    std::vector<uint32_t> instructions, operands, kinds;
};

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

// Runs in both code formats: no opcode without an old form, no kind bit
// inside the old 29-bit distance.
const char* kCommonA = R"(
    push.v self.x
    push.i 1
    add.i.v
    pop.v.v self.x
    push.v other.y
    push.v global.score
    set.v.v imm=0x300
    bf skip
    push.s "hello"
    conv.s.v
    call.i show_debug_message argc=1
    b done
skip:
    call.i my_script argc=0
    pop.v.v global.score
done:
    exit.i
)";
// Shares x, score and show_debug_message with the first source, so their chains have to run from
// one code entry into the next and cross the bytes between them.
const char* kCommonB = R"(
    push.v global.score
    pop.v.v self.x
    call.i show_debug_message argc=1
    ret.v
)";
// Version 15 and later only: locals, builtins, array form, popz.
const char* kNewOnly = R"(
    push.l.v local.i
    push.v self.arr index arrayform
    push.b.v builtin.room
    call.i my_script argc=0
    popz.v
    push.v self.x
    exit.i
)";

// These maps must cover each name the sources use, because the assembler's resolver and the
// simulated loader both take their ids from here. The final byte comparison depends on the two
// seeing the same numbers.
const std::map<std::string, int32_t> kVarIds = {{"x", 100000}, {"y", 100001}, {"score", 100002},
                                                {"i", 100003}, {"arr", 100004}, {"room", 7}};
const std::map<std::string, int32_t> kFuncIds = {{"show_debug_message", 5}, {"my_script", 100000}};

// Produces the reference bytes: with a resolver the assembler writes the ids itself, so the result
// needs no chains and no patching.
qvasm::Assembly AssembleResolved(const char* source)
{
    qvasm::MapResolver r;
    r.variables = {kVarIds.begin(), kVarIds.end()};
    r.functions = {kFuncIds.begin(), kFuncIds.end()};
    qvasm::Assembly a = qvasm::Assemble(source, &r);
    EXPECT_TRUE(a.Ok()) << (a.errors.empty() ? "" : a.errors[0].message);
    return a;
}

// Adds source text as a code entry and returns its index. A source that does not assemble is
// reported and gives -1, but the test carries on.
int32_t Add(GameWriter& g, const std::string& name, const char* source)
{
    std::vector<qvasm::Diagnostic> errors;
    const int32_t i = g.AddCode(name, source, &errors);
    EXPECT_GE(i, 0) << name << ": " << (errors.empty() ? "" : errors[0].message);
    return i;
}

// ---------------------------------------------------------------------------
// Container, strings, scripts
// ---------------------------------------------------------------------------

TEST(GameWriter, ContainerStringsScriptsAndRawChunks)
{
    // The model leaves the version at its default, which uses the new format; that is why the
    // entries below are read with true.
    GameWriter g;
    // Strings given up front keep the lowest indices, so "first" is 0. The constants of the code
    // follow in the order of their first use: "hello" gets 1 and "bye" gets 2, and the later uses
    // of "first" and "hello" reuse their numbers.
    g.strings = {"first"};
    Add(g, "qvl_Script_a", "push.s \"hello\"\npush.s \"first\"\nexit.i\n");
    Add(g, "qvl_Script_b", "push.s \"bye\"\npush.s \"hello\"\npush.s @40\nexit.i\n");
    g.AddScript("a", 0);
    // A missing script still takes up a slot, so "b" stays at index 2 and references by number do
    // not shift.
    g.scripts.push_back(qvgame::Script{});
    g.scripts.back().missing = true;
    g.AddScript("b", 1, true);
    // Deliberately not in ascending order, so that a writer that sorted the indices would be
    // noticed.
    g.globalInitScripts = {1, 0};
    g.endScripts = {0};
    // The filler bytes show what the writer touches: the reference at body offset 4 must turn into
    // the file offset of "room0", while the word at 0 keeps its 0xAB bytes.
    g.chunks.push_back({"ROOM", std::vector<uint8_t>(8, 0xAB), {{4, "room0"}}, ""});
    // The last field names the chunk to go before. "END" puts TAGS after STRG, "OPTN" puts the
    // empty SPRT straight before OPTN, and ROOM with no position given lands between OPTN and
    // SCPT.
    g.chunks.push_back({"TAGS", {1, 2, 3, 4}, {}, "END"});
    g.chunks.push_back({"SPRT", {}, {}, "OPTN"});

    GameFile f = Built(g);
    ASSERT_TRUE(f.Parse());
    EXPECT_EQ(f.Tags(), "GEN8 SPRT OPTN ROOM SCPT GLOB QVEN CODE VARI FUNC STRG TAGS");

    // STRG: the given strings, the code's constants, then the names; all distinct.
    const GameFile::Chunk& strg = *f.Find("STRG");
    const uint32_t count = f.U32(strg.body);
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(f.U32(strg.body + 4 + 4 * i) % 4, 0u) << "length words are aligned";
        texts.push_back(f.String(i));
    }
    // Fatal on purpose, because the next check forms an iterator three elements into the vector.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
              (std::vector<std::string>{"first", "hello", "bye"}));
    for (size_t i = 0; i < texts.size(); ++i)
        for (size_t k = i + 1; k < texts.size(); ++k) EXPECT_NE(texts[i], texts[k]);

    // String operands hold the game's indices; a raw @N past the entry's list stays N.
    const GameFile::Entry a = f.CodeEntry(0, true), b = f.CodeEntry(1, true);
    // Each push.s takes eight bytes, an instruction word and an operand word, so the operands lie
    // at 4, 12 and 20 from the start of the bytecode.
    EXPECT_EQ(f.U32(a.bytecode + 4), 1u);
    EXPECT_EQ(f.U32(a.bytecode + 12), 0u);
    EXPECT_EQ(f.U32(b.bytecode + 4), 2u);
    EXPECT_EQ(f.U32(b.bytecode + 12), 1u);
    EXPECT_EQ(f.U32(b.bytecode + 20), 40u);
    EXPECT_EQ(f.Text(f.U32(a.record)), "qvl_Script_a");

    // SCPT: name + code index (bit 31: constructor), a null record for the missing one.
    const GameFile::Chunk& scpt = *f.Find("SCPT");
    ASSERT_EQ(f.U32(scpt.body), 3u);
    // The list after the count holds file offsets of records. Slot 1 belongs to the missing script
    // and is checked for 0 instead of being followed.
    const uint32_t r0 = f.U32(scpt.body + 4), r2 = f.U32(scpt.body + 12);
    EXPECT_EQ(f.Text(f.U32(r0)), "a");
    EXPECT_EQ(f.U32(r0 + 4), 0u);
    EXPECT_EQ(f.U32(scpt.body + 8), 0u);
    EXPECT_EQ(f.Text(f.U32(r2)), "b");
    // Code index 1 with bit 31 set, because "b" was added as a constructor; "a" above has the bare
    // index 0.
    EXPECT_EQ(f.U32(r2 + 4), 0x80000001u);

    const GameFile::Chunk& glob = *f.Find("GLOB");
    EXPECT_EQ(f.Bytes(glob.body, glob.length), (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    const GameFile::Chunk& qven = *f.Find("QVEN");
    EXPECT_EQ(f.Bytes(qven.body, qven.length), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));

    const GameFile::Chunk& room = *f.Find("ROOM");
    EXPECT_EQ(f.U32(room.body), 0xABABABABu);
    EXPECT_EQ(f.Text(f.U32(room.body + 4)), "room0");
    EXPECT_EQ(f.Find("SPRT")->length, 0u);
    EXPECT_EQ(f.U32(f.Find("TAGS")->body), 0x04030201u);

    const GameFile::Chunk& gen8 = *f.Find("GEN8");
    EXPECT_EQ(f.Text(f.U32(gen8.body + 8)), "Default");
    EXPECT_EQ(f.Text(f.U32(gen8.body + 40)), "Game");
    EXPECT_EQ(f.Text(f.U32(gen8.body + 100)), "Game");

    // Without a CODE chunk the scripts carry their source text.
    g.writeCodeChunk = false;
    g.scripts[0].sourceText = "show_debug_message(1);";
    GameFile nc = Built(g);
    ASSERT_TRUE(nc.Parse());
    EXPECT_EQ(nc.Find("CODE"), nullptr);
    const GameFile::Chunk& scpt2 = *nc.Find("SCPT");
    EXPECT_EQ(nc.Text(nc.U32(nc.U32(scpt2.body + 4) + 4)), "show_debug_message(1);");
}

// ---------------------------------------------------------------------------
// Code entries and occurrence chains
// ---------------------------------------------------------------------------

class ChainTest : public ::testing::TestWithParam<int> {};

// The proof has two halves. First each chain is walked and compared with the references the
// assembler reports; then the file is patched like a loader would and compared with fully resolved
// bytecode. The first half tells where a chain goes wrong, the second shows that nothing else in
// the code was altered.
TEST_P(ChainTest, ChainsVisitEveryReferenceAndPatchToTheAssembledCode)
{
    const int version = GetParam();
    const bool newFormat = version >= 15;
    std::vector<const char*> sources = {kCommonA, kCommonB};
    if (newFormat) sources.push_back(kNewOnly);

    GameWriter g;
    g.general.bytecodeVersion = version;
    // One name that no code uses, with a scope, and one that is used, without a scope. "y" must
    // come ahead of "x" in the table although the code mentions "x" first.
    g.variables = {{"declared", -5}, {"y", std::nullopt}};
    g.functions = {"unused_function"};
    for (size_t i = 0; i < sources.size(); ++i) Add(g, "entry" + std::to_string(i), sources[i]);
    if (newFormat) {
        // Two different locals counts, 4 here and 3 in the next entry, let the VARI header prove
        // that it takes the largest rather than the last.
        g.code[1].localsCount = 4;
        g.code[1].argumentCount = 2;
        g.code[1].flags = 5;
        g.code[2].localsCount = 3;
        g.code[2].startOffset = 8;
        qvgame::CodeEntry shared;
        shared.name = "shared";
        // Sharing needs an index below the entry's own. The start offset has to be an instruction
        // boundary of the shared code: in the first source the first two instructions take 8 bytes
        // each, so 16 is where the third begins.
        shared.sharesBytecodeOf = 0;
        shared.startOffset = 16;
        g.code.push_back(shared);
    }
    GameFile f = Built(g);
    ASSERT_TRUE(f.Parse());
    EXPECT_EQ(f.Tags(), "GEN8 OPTN SCPT GLOB CODE VARI FUNC STRG");
    EXPECT_EQ(f.U32(f.Find("CODE")->body), g.code.size());

    // Where each fix-up of each source lies in the file.
    std::map<std::string, Expected> vars, funcs;
    std::vector<std::string> varOrder = {"declared", "y"}, funcOrder = {"unused_function"};
    // Appends a name unless it is already listed, which keeps declared names in front and puts the
    // others in order of first use.
    auto note = [](std::vector<std::string>& order, const std::string& name) {
        if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    };
    for (size_t i = 0; i < sources.size(); ++i) {
        // Assembled without a resolver, so the result lists the references by name and offset.
        // Only the sources are visited and not the sharing entry, whose bytecode is that of entry
        // 0 and must not add occurrences of its own.
        const qvasm::Assembly a = qvasm::Assemble(sources[i]);
        const GameFile::Entry e = f.CodeEntry(static_cast<uint32_t>(i), newFormat);
        EXPECT_EQ(e.length, a.code.size());
        EXPECT_EQ(f.Text(f.U32(e.record)), "entry" + std::to_string(i));
        for (const auto& v : a.variables) {
            note(varOrder, v.name);
            // The assembler's offsets are relative to its own output; adding the bytecode's place
            // in the file makes them comparable with the addresses a chain walk passes through.
            vars[v.name].instructions.push_back(e.bytecode + v.instructionOffset);
            vars[v.name].operands.push_back(e.bytecode + v.offset);
            vars[v.name].kinds.push_back(v.kind);
        }
        for (const auto& fn : a.functions) {
            note(funcOrder, fn.name);
            funcs[fn.name].instructions.push_back(e.bytecode + fn.instructionOffset);
            funcs[fn.name].operands.push_back(e.bytecode + fn.offset);
        }
    }

    // VARI: header counts, then one entry per name in declaration / first-use order.
    const GameFile::Chunk& vari = *f.Find("VARI");
    // Of the seven names, the local "i" and the builtin "room" belong to neither of the first two
    // counts, which is why these come to 2 and 3.
    if (newFormat) {
        EXPECT_EQ(f.U32(vari.body), 2u) << "declared and score are global";
        EXPECT_EQ(f.U32(vari.body + 4), 3u) << "x, y and arr are instance variables";
        EXPECT_EQ(f.U32(vari.body + 8), 4u) << "the largest locals count";
    }
    const std::vector<ChainEntry> varEntries = ChainEntries(f, "VARI", newFormat);
    // A fatal check, since the loop below indexes varOrder by the entry number.
    ASSERT_EQ(varEntries.size(), varOrder.size());
    for (size_t n = 0; n < varEntries.size(); ++n) {
        const ChainEntry& e = varEntries[n];
        SCOPED_TRACE("variable " + e.name);
        EXPECT_EQ(e.name, varOrder[n]);
        const Expected& x = vars[e.name];
        ASSERT_EQ(e.count, x.instructions.size());
        if (e.count == 0) {
            EXPECT_EQ(e.first, 0u);
            continue;
        }
        // The distance field has 28 bits from version 15 and 29 before. The five kind bits start
        // at bit 27, so the field covers the lowest one of them or the lowest two.
        const int bits = newFormat ? 28 : 29;
        const uint32_t mask = (1u << bits) - 1;
        uint32_t at = e.first;
        for (uint32_t k = 0; k < e.count; ++k) {
            // Stops at the first wrong address, because every later step of the walk starts from
            // it.
            ASSERT_EQ(at, x.instructions[k]) << "occurrence " << k;
            const uint32_t word = f.U32(at + 4);
            // Compares only the kind bits that lie above the distance. Kind 20 leaves 20 >> 1 = 10
            // in the new format and 20 >> 2 = 5 in the old one.
            EXPECT_EQ(word >> bits, x.kinds[k] >> (bits - 27)) << "kind bits above the distance";
            if (k + 1 < e.count) {
                at += SignExtend(word & mask, bits);
            } else {
                EXPECT_EQ(word, x.kinds[k] << 27) << "the last occurrence: the whole kind and an empty slot field";
            }
        }
    }
    if (newFormat) {
        // Entry words 1 and 2: the first reference's scope (or the declared
        // one) and the entry's position.
        EXPECT_EQ(static_cast<int32_t>(f.U32(vari.body + 12 + 4)), -5);
        // Entry 2, behind the two declared names: 12 bytes of header and two entries of 20. Its
        // scope word is -1, taken from self.x, and the word after it repeats the position 2.
        const uint32_t xEntry = vari.body + 12 + 20 * 2;
        EXPECT_EQ(f.Text(f.U32(xEntry)), "x");
        EXPECT_EQ(static_cast<int32_t>(f.U32(xEntry + 4)), -1);
        EXPECT_EQ(f.U32(xEntry + 8), 2u);
    }

    const std::vector<ChainEntry> funcEntries = ChainEntries(f, "FUNC", newFormat);
    ASSERT_EQ(funcEntries.size(), funcOrder.size());
    for (size_t n = 0; n < funcEntries.size(); ++n) {
        const ChainEntry& e = funcEntries[n];
        SCOPED_TRACE("function " + e.name);
        EXPECT_EQ(e.name, funcOrder[n]);
        const Expected& x = funcs[e.name];
        // Picks the address list that matches what the chain links to in this format; the operand
        // is then found from it in the same way as in SimulateLoader.
        const std::vector<uint32_t>& visits = newFormat ? x.operands : x.instructions;
        ASSERT_EQ(e.count, visits.size());
        uint32_t at = e.first;
        for (uint32_t k = 0; k < e.count; ++k) {
            ASSERT_EQ(at, visits[k]) << "occurrence " << k;
            const uint32_t operand = newFormat ? at : at + 4;
            if (k + 1 == e.count) {
                EXPECT_EQ(f.U32(operand), 0u) << "the last occurrence holds 0";
            }
            // After the last occurrence this adds the terminal 0, so the address stays where it is
            // and the loop ends by its count.
            at += static_cast<int32_t>(f.U32(operand));
        }
    }

    // Entry words of version 15: locals, arguments with flags, start offset, sharing.
    if (newFormat) {
        const GameFile::Entry e1 = f.CodeEntry(1, true), e2 = f.CodeEntry(2, true), e0 = f.CodeEntry(0, true);
        // Locals fill the low half and the argument word the high half, with the flags from bit 13
        // of that half: 2 | 5 << 13 is 0xA002, so the whole word is 0xA0020004.
        EXPECT_EQ(f.U32(e1.record + 8), 4u | (2u | 5u << 13) << 16);
        EXPECT_EQ(f.U32(e2.record + 16), 8u);
        const GameFile::Entry s = f.CodeEntry(3, true);
        EXPECT_EQ(s.bytecode, e0.bytecode);
        EXPECT_EQ(s.length, e0.length);
        EXPECT_EQ(f.U32(s.record + 16), 16u);
        EXPECT_EQ(f.Text(f.U32(s.record)), "shared");
    }

    // The engine's own entry reader agrees.
    for (uint32_t i = 0; i < g.code.size(); ++i) {
        // Compares the test's own reading of each entry with the reader under vm/, for each
        // version and for the sharing entry too. The bytecode is compared as a pointer into
        // f.data, so the buffer must not be resized in between.
        const GameFile::Entry e = f.CodeEntry(i, newFormat);
        CodeEntryInfo info;
        ASSERT_TRUE(Code_ReadEntry(f.data.data(), f.data.size(), e.record, version, &info)) << "entry " << i;
        EXPECT_STREQ(info.name, g.code[i].name.c_str());
        EXPECT_EQ(info.bytecode, f.data.data() + e.bytecode);
        EXPECT_EQ(info.length, e.length);
        EXPECT_EQ(info.localsWord, g.code[i].localsCount);
        EXPECT_EQ(info.argumentWord, g.code[i].argumentCount | g.code[i].flags << 13);
        EXPECT_EQ(info.startOffset, g.code[i].startOffset);
    }

    // Patched as the loader patches it, every block is the assembler's own
    // output for the same source with the same ids.
    std::map<std::string, int32_t> varIds = kVarIds, funcIds = kFuncIds;
    // The copies gain ids for the two unreferenced names, which are in the tables and would make
    // the lookup throw otherwise.
    varIds["declared"] = 100010;
    funcIds["unused_function"] = 9;
    // Has to stay behind the chain checks above, as it overwrites the links they follow.
    SimulateLoader(f, newFormat, varIds, funcIds);
    for (size_t i = 0; i < sources.size(); ++i) {
        const GameFile::Entry e = f.CodeEntry(static_cast<uint32_t>(i), newFormat);
        EXPECT_EQ(f.Bytes(e.bytecode, e.length), AssembleResolved(sources[i]).code) << "entry " << i;
    }
}

// Two versions on each side of the change at 15. The suffix makes a failing version readable in
// the test name, as in v14.
INSTANTIATE_TEST_SUITE_P(Versions, ChainTest, ::testing::Values(17, 15, 14, 8),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// General information and options
// ---------------------------------------------------------------------------

TEST(GameWriter, GeneralInformationFollowsTheVersionLayout)
{
    struct Case {
        int version;
        uint32_t countAt;
        uint32_t size; // with 3 rooms
    };
    // Up to version 13 the room list ends the chunk, so size is countAt + 4 + 3 * 4: 44 gives 60
    // and 124 gives 140. From 14 another 40 bytes and the speed follow, which gives 128 + 16 + 44
    // = 188.
    const Case cases[] = {{6, 44, 60}, {7, 44, 60},   {8, 100, 116},  {9, 100, 116},  {10, 104, 120},
                          {11, 112, 128}, {12, 120, 136}, {13, 124, 140}, {14, 128, 188}, {17, 128, 188}};
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        GameWriter g;
        g.general.bytecodeVersion = c.version;
        // The fields get values that differ from one another, so a word written at a neighbour's
        // offset does not pass by chance.
        g.general.debugFlag = 0;
        g.general.lastInstanceId = 100123;
        g.general.savedWord = 77;
        g.general.gameId = -42;
        g.general.keptWords[3] = 0xCAFE;
        g.general.projectName = "Proj";
        g.general.displayName = "Shown";
        g.general.configName = "";
        g.general.windowWidth = 1280;
        g.general.windowHeight = 720;
        g.general.infoFlags = 0x4061;
        g.general.featureMask = 0x0200000000000004ull;
        g.general.debuggerPort = 6510;
        g.general.roomOrder = {2, 0, 1};
        g.general.gameSpeed = 30.5f;
        GameFile f = Built(g);
        ASSERT_TRUE(f.Parse());
        const GameFile::Chunk& gen = *f.Find("GEN8");
        const uint32_t b = gen.body;
        ASSERT_EQ(gen.length, c.size);
        EXPECT_EQ(f.data[b], 0);
        EXPECT_EQ(f.data[b + 1], c.version);
        EXPECT_EQ(f.U32(b + 8), 0u) << "an empty configuration name is a null reference";
        EXPECT_EQ(f.U32(b + 12), 100123u);
        EXPECT_EQ(f.U32(b + 16), 77u);
        EXPECT_EQ(static_cast<int32_t>(f.U32(b + 20)), -42);
        // The kept words start at offset 24, so the one with index 3 lies at 24 + 12 = 36.
        EXPECT_EQ(f.U32(b + 36), 0xCAFEu);
        EXPECT_EQ(f.Text(f.U32(b + 40)), "Proj");
        EXPECT_EQ(f.U32(b + c.countAt), 3u);
        EXPECT_EQ(f.U32(b + c.countAt + 4), 2u);
        EXPECT_EQ(f.U32(b + c.countAt + 8), 0u);
        EXPECT_EQ(f.U32(b + c.countAt + 12), 1u);
        // The fields were added to the layout step by step, so each is looked up only from the
        // first version in the table that is long enough to have it at this offset.
        if (c.version >= 8) {
            EXPECT_EQ(f.U32(b + 60), 1280u);
            EXPECT_EQ(f.U32(b + 64), 720u);
            EXPECT_EQ(f.U32(b + 68), 0x4061u);
        }
        if (c.version >= 10) {
            EXPECT_EQ(f.Text(f.U32(b + 100)), "Shown");
        }
        if (c.version >= 12) {
            // The 64-bit mask is stored low word first: 0x0200000000000004 gives 4 and then
            // 0x02000000.
            EXPECT_EQ(f.U32(b + 112), 4u);
            EXPECT_EQ(f.U32(b + 116), 0x02000000u);
        }
        if (c.version >= 14) {
            EXPECT_EQ(f.U32(b + 124), 6510u);
            float speed;
            // 172 is the place of the speed with an empty room list, and the three rooms move it
            // by 12 bytes. It is copied as raw bytes because U32 would hand it over as an integer.
            memcpy(&speed, f.data.data() + b + 172 + 12, 4);
            EXPECT_EQ(speed, 30.5f) << "40 bytes past the room list";
        }
    }
    // Version 14 with no rooms: the speed at 172.
    GameWriter g;
    g.general.bytecodeVersion = 14;
    GameFile f = Built(g);
    ASSERT_TRUE(f.Parse());
    float speed;
    memcpy(&speed, f.data.data() + f.Find("GEN8")->body + 172, 4);
    EXPECT_EQ(speed, 60.0f);
}

TEST(GameWriter, OptionsChunk)
{
    GameWriter g;
    // The first build uses the defaults alone. With no constants the chunk ends right after their
    // count at offset 60, hence the length of 64.
    GameFile d = Built(g);
    ASSERT_TRUE(d.Parse());
    const uint32_t b = d.Find("OPTN")->body;
    EXPECT_LT(static_cast<int32_t>(d.U32(b)), 0);
    EXPECT_EQ(d.U32(b + 4), 2u);
    EXPECT_EQ(d.U32(b + 8) | uint64_t(d.U32(b + 12)) << 32, qvgame::kDefaultOptionBits);
    EXPECT_EQ(d.U32(b + 60), 0u);
    EXPECT_EQ(d.Find("OPTN")->length, 64u);

    // One bit on each side of the word boundary: bit 21 stays in the low word, while bit 33
    // becomes bit 1 of the high word, which then reads 2.
    g.options.bits = (1ull << 21) | (1ull << 33);
    g.options.windowColour = 0x00FF00;
    g.options.constants = {{"@@SleepMargin", "4"}, {"@@DrawColour", "0xFF0000"}};
    GameFile f = Built(g);
    ASSERT_TRUE(f.Parse());
    const uint32_t o = f.Find("OPTN")->body;
    EXPECT_EQ(f.U32(o + 8), 1u << 21);
    EXPECT_EQ(f.U32(o + 12), 2u);
    EXPECT_EQ(f.U32(o + 20), 0x00FF00u);
    EXPECT_EQ(f.U32(o + 60), 2u);
    // Constants follow the count as pairs of references, name and then value, 8 bytes a pair and
    // in the order given.
    EXPECT_EQ(f.Text(f.U32(o + 64)), "@@SleepMargin");
    EXPECT_EQ(f.Text(f.U32(o + 68)), "4");
    EXPECT_EQ(f.Text(f.U32(o + 72)), "@@DrawColour");
    EXPECT_EQ(f.Text(f.U32(o + 76)), "0xFF0000");

    g.options.marker = 0;
    g.options.formatVersion = 3;
    GameFile m = Built(g);
    ASSERT_TRUE(m.Parse());
    EXPECT_EQ(m.U32(m.Find("OPTN")->body), 0u);
    EXPECT_EQ(m.U32(m.Find("OPTN")->body + 4), 3u);

    // Switched off, the chunk is left out altogether rather than written empty.
    g.options.write = false;
    GameFile n = Built(g);
    ASSERT_TRUE(n.Parse());
    EXPECT_EQ(n.Find("OPTN"), nullptr);
}

// ---------------------------------------------------------------------------
// What cannot be written
// ---------------------------------------------------------------------------

TEST(GameWriter, ModelsTheLoaderCannotReadAreRefused)
{
    struct Case {
        // Each case changes a fresh, otherwise default model in one way and names the exact text
        // of the first message that must result.
        const char* what;
        std::function<void(GameWriter&)> make;
        const char* message;
    };
    const Case cases[] = {
        {"version 0", [](GameWriter& g) { g.general.bytecodeVersion = 0; }, "bytecode version 0 is not 1-255"},
        {"popz before 15",
         [](GameWriter& g) {
             // The offset in the message counts bytes of the entry: push.i with its operand takes
             // eight, so popz sits at 8.
             g.general.bytecodeVersion = 14;
             Add(g, "e", "push.i 1\npopz.i\n");
         },
         "code entry \"e\": popz at offset 8 has no form before version 15"},
        {"comparison without a kind before 15",
         [](GameWriter& g) {
             // Old bytecode has one opcode for each of the comparison kinds 1 to 6, as the
             // remapping in SimulateLoader shows. A comparison without a kind has 0, for which no
             // such opcode exists.
             g.general.bytecodeVersion = 14;
             Add(g, "e", "set.i.i\n");
         },
         "code entry \"e\": comparison kind 0 at offset 0 has no form before version 15"},
        {"sharing before 15",
         [](GameWriter& g) {
             g.general.bytecodeVersion = 14;
             Add(g, "e", "exit.i\n");
             g.code.push_back({});
             g.code[1].name = "s";
             g.code[1].sharesBytecodeOf = 0;
         },
         "code entry \"s\": entries share bytecode only from version 15"},
        {"sharing a later entry",
         [](GameWriter& g) {
             // The entry names itself. Sharing is allowed only with a lower index, which also
             // rules out circles.
             g.code.push_back({});
             g.code[0].name = "s";
             g.code[0].sharesBytecodeOf = 0;
         },
         "code entry \"s\": shares the bytecode of entry 0, which does not come before it"},
        {"bit 27 inside the new distance",
         [](GameWriter& g) { Add(g, "e", "push.v self.x bit27\npush.v self.x\n"); },
         "variable \"x\": reference kind 21 has bits inside the 28-bit chain distance, which the loader does not keep"},
        {"array form inside the old distance",
         [](GameWriter& g) {
             // Kind 6 has its second bit set, which lands on bit 28 of the word, inside the old
             // 29-bit distance. The second push matters: it makes the first occurrence a link with
             // a distance to store, where the last one would keep its whole kind.
             g.general.bytecodeVersion = 14;
             Add(g, "e", "push.v self.x index arrayform\npush.v self.x\n");
         },
         "variable \"x\": reference kind 6 has bits inside the 29-bit chain distance, which the loader does not keep"},
        {"script without code", [](GameWriter& g) { g.AddScript("s", 3); }, "script \"s\": code index 3 names no code entry"},
        {"global init without code", [](GameWriter& g) { g.globalInitScripts = {0}; },
         "global init script code index 0 names no code entry"},
        {"raw chunk before nothing", [](GameWriter& g) { g.chunks.push_back({"ROOM", {}, {}, "NONE"}); },
         "raw chunk ROOM: no chunk \"NONE\" to go before"},
        {"raw chunk string outside", [](GameWriter& g) { g.chunks.push_back({"ROOM", {0, 0}, {{0, "x"}}, ""}); },
         "raw chunk ROOM: string reference at 0 lies outside its body"},
        {"raw chunk tag", [](GameWriter& g) { g.chunks.push_back({"ROOMS", {}, {}, ""}); },
         "raw chunk tag \"ROOMS\" is not four bytes"},
        {"variable declared twice", [](GameWriter& g) { g.variables = {{"v", {}}, {"v", {}}}; },
         "variable \"v\" is declared twice"},
        {"reference off an operand",
         [](GameWriter& g) {
             // The push takes eight bytes with its operand at 4, so offset 8 is the word of exit.i
             // and a link written there would overwrite an instruction.
             Add(g, "e", "push.v self.x\nexit.i\n");
             g.code[0].variables[0].offset = 8;
         },
         "code entry \"e\": reference to \"x\" at offset 8 is not the operand word of an instruction of the bytecode"},
        {"too many arguments",
         [](GameWriter& g) {
             // The argument count shares its 16-bit word with the flags, which begin at bit 13, so
             // 8191 is the highest value that does not run into them.
             Add(g, "e", "exit.i\n");
             g.code[0].argumentCount = 8192;
         },
         "code entry \"e\": argument count 8192 is above 8191"},
        {"start inside an instruction",
         [](GameWriter& g) {
             // The only instruction covers bytes 0 to 3, so an offset of 2 would start execution
             // in the middle of it.
             Add(g, "e", "exit.i\n");
             g.code[0].startOffset = 2;
         },
         "code entry \"e\": start offset 2 is not an instruction boundary of its 4-byte bytecode"},
        {"old encoding in a new file",
         [](GameWriter& g) {
             Add(g, "e", "exit.i\n");
             g.code[0].oldEncoding = true;
         },
         "code entry \"e\": old-encoded bytecode needs a bytecode version before 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GameWriter g;
        c.make(g);
        const std::vector<std::string> errors = BuildErrors(g);
        ASSERT_FALSE(errors.empty());
        // The message is compared in full, while the complete list is printed on a mismatch, so
        // that an unexpected earlier error can be seen.
        EXPECT_EQ(errors[0], c.message) << Joined(errors);
    }

    GameWriter g;
    std::string error;
    // Both forms of AddCode, the one taking an assembled block and the one taking source text,
    // must return -1 and add nothing, which the empty code list at the end confirms.
    EXPECT_EQ(g.AddCode("e", qvasm::Assemble("push.ds \"n\"\n"), &error), -1);
    EXPECT_EQ(error, "\".ds\" string constants have no table in the game data");
    std::vector<qvasm::Diagnostic> diagnostics;
    EXPECT_EQ(g.AddCode("e", "frob\n", &diagnostics), -1);
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].line, 1);
    EXPECT_TRUE(g.code.empty());
}

TEST(GameWriter, KindBitsInsideTheDistanceAreKeptOnTheLastOccurrence)
{
    // The last link carries no distance, so its whole kind survives.
    GameWriter g;
    g.general.bytecodeVersion = 14;
    Add(g, "e", "push.v self.x\npush.v self.x index arrayform\n");
    // The array form comes second here, the reverse order of the refused case, and so the model
    // must build.
    GameFile f = Built(g);
    ASSERT_TRUE(f.Parse());
    SimulateLoader(f, false, kVarIds, kFuncIds);
    const GameFile::Entry e = f.CodeEntry(0, false);
    // The first push takes eight bytes, so the operand of the second lies at 12. All five kind
    // bits must be there beside the id, including bit 28, which the distance field of a link would
    // have covered.
    EXPECT_EQ(f.U32(e.bytecode + 12), VarRef_Make(100000, 0x06));
}

// ---------------------------------------------------------------------------
// Broken files
// ---------------------------------------------------------------------------

GameWriter DefectGame()
{
    // Builds the same model on every call. The comparisons below rely on this: any byte that
    // differs from the clean file must come from the defect.
    GameWriter g;
    Add(g, "a", kCommonA);
    Add(g, "b", kCommonB);
    g.AddScript("a", 0);
    return g;
}

// Offsets at which two files of the same length differ, as whole words.
std::vector<uint32_t> ChangedWords(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    std::vector<uint32_t> out;
    // The second condition skips bytes of a word that is already listed. If bytes 5 and 6 differ,
    // 5 records the word at 4 and 6 adds nothing because 4 + 4 is above 6. Only the common length
    // is compared, so a changed file size has to be checked separately.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i] && (out.empty() || out.back() + 4 <= i)) out.push_back(static_cast<uint32_t>(i & ~size_t(3)));
    return out;
}

TEST(GameWriter, EachDefectMakesTheIntendedFault)
{
    const GameFile clean = Built(DefectGame());
    // The clean file stays unparsed and serves for its bytes alone; the chunk positions come from
    // this parsed copy.
    GameFile parsed = clean;
    ASSERT_TRUE(parsed.Parse());
    const uint32_t size = static_cast<uint32_t>(clean.data.size());
    // Copied by value, so the lambdas below keep plain offsets of the clean file that do not
    // depend on the damaged one.
    const GameFile::Chunk strg = *parsed.Find("STRG"), code = *parsed.Find("CODE"), vari = *parsed.Find("VARI"),
                          func = *parsed.Find("FUNC");
    const std::vector<ChainEntry> vars = ChainEntries(parsed, "VARI", true), funcs = ChainEntries(parsed, "FUNC", true);
    // The cases below address the first entry of each table by fixed offsets, so the names found
    // there are pinned first.
    ASSERT_EQ(vars[0].name, "x");
    ASSERT_EQ(funcs[0].name, "show_debug_message");
    const uint32_t xFirst = vars[0].first;

    struct Case {
        const char* what;
        // set switches on one defect before the build. check then receives the file unparsed,
        // since with several defects Parse is expected to fail.
        std::function<void(qvgame::Defects&)> set;
        std::function<void(GameFile&)> check;
    };
    const Case cases[] = {
        {"wrong FORM size", [](auto& d) { d.formSizeDelta = 1; },
         [&](GameFile& f) {
             EXPECT_FALSE(f.Parse());
             EXPECT_EQ(f.U32(4), size - 8 + 1);
             EXPECT_EQ(ChangedWords(clean.data, f.data), std::vector<uint32_t>{4});
         }},
        {"truncated chunk header",
         [](auto& d) {
             d.truncateChunk = "CODE";
             // Six bytes keep the tag and half of the length word, so the file ends inside a chunk
             // header.
             d.truncateKeep = 6;
         },
         [&](GameFile& f) {
             ASSERT_EQ(f.data.size(), code.start + 6u);
             EXPECT_EQ(f.U32(4) + 8, f.data.size()) << "the size word follows the cut";
             EXPECT_EQ(memcmp(f.data.data() + code.start, "CODE", 4), 0);
             EXPECT_FALSE(f.Parse());
         }},
        {"truncated chunk body",
         [](auto& d) {
             d.truncateChunk = "CODE";
             // Twenty bytes are the header and 12 bytes of body. The length word still gives the
             // old length, so the body now claims to run past the end of the file.
             d.truncateKeep = 20;
         },
         [&](GameFile& f) {
             ASSERT_EQ(f.data.size(), code.start + 20u);
             EXPECT_EQ(f.U32(4) + 8, f.data.size());
             EXPECT_GT(code.body + uint64_t(f.U32(code.start + 4)), f.data.size());
         }},
        {"chunk length past the end",
         [](auto& d) {
             d.lengthPastEndChunk = "VARI";
             d.lengthPastEndBy = 3;
         },
         [&](GameFile& f) {
             EXPECT_EQ(vari.body + f.U32(vari.start + 4), size + 3);
             EXPECT_EQ(ChangedWords(clean.data, f.data), std::vector<uint32_t>{vari.start + 4});
             EXPECT_FALSE(f.Parse());
         }},
        {"unknown chunk", [](auto& d) { d.unknownChunkTag = "ZZZZ"; },
         [&](GameFile& f) {
             ASSERT_TRUE(f.Parse());
             EXPECT_EQ(f.chunks.back().tag, "ZZZZ");
             // The new chunk begins where the clean file ended, so no offset stored in front of it
             // had to move.
             EXPECT_EQ(f.chunks.back().start, size);
         }},
        {"string offset past the end", [](auto& d) { d.badStringOffsets = {{1, std::nullopt}}; },
         [&](GameFile& f) {
             // With no value given, the defect uses the file size, the first offset past the end.
             // Entry 1 of the list lies at body + 8, after the count and entry 0.
             EXPECT_EQ(f.U32(strg.body + 8), size);
             EXPECT_EQ(ChangedWords(clean.data, f.data), std::vector<uint32_t>{strg.body + 8});
         }},
        {"code entry offset", [](auto& d) { d.badCodeOffsets = {{0, 3}}; },
         [&](GameFile& f) {
             EXPECT_EQ(f.U32(code.body + 4), 3u);
             EXPECT_EQ(ChangedWords(clean.data, f.data), std::vector<uint32_t>{code.body + 4});
         }},
        {"bytecode offset past the end", [](auto& d) { d.badBytecodeOffsets = {{1, std::nullopt}}; },
         [&](GameFile& f) {
             // The field is the relative bytecode offset of entry 1, so the value must be such
             // that the field's own position plus its content gives the file size, not simply the
             // size itself.
             const uint32_t field = clean.U32(code.body + 8) + 12;
             EXPECT_EQ(field + f.U32(field), size);
             EXPECT_EQ(ChangedWords(clean.data, f.data), std::vector<uint32_t>{field});
         }},
        {"chain link past the end",
         [](auto& d) { d.brokenChains = {{"VARI", "x", qvgame::ChainDefect::Part::Distance, 1, std::nullopt}}; },
         [&](GameFile& f) {
             // The damaged link is that of occurrence 1, so one intact link is followed first to
             // find it. The distance counts from the instruction, while the word holding it lies
             // four bytes further on.
             uint32_t at = xFirst;
             at += SignExtend(f.U32(at + 4) & 0x0FFFFFFF, 28);
             const uint32_t word = f.U32(at + 4);
             EXPECT_EQ(at + SignExtend(word & 0x0FFFFFFF, 28), size);
             EXPECT_EQ(word >> 28, clean.U32(at + 4) >> 28) << "the kind bits stay";
             EXPECT_EQ(ChangedWords(clean.data, f.data), std::vector<uint32_t>{at + 4});
         }},
        {"chain link given", [](auto& d) { d.brokenChains = {{"FUNC", "show_debug_message", qvgame::ChainDefect::Part::Distance, 0, -8}}; },
         [&](GameFile& f) {
             EXPECT_EQ(static_cast<int32_t>(f.U32(funcs[0].first)), -8);
             EXPECT_EQ(ChangedWords(clean.data, f.data), std::vector<uint32_t>{funcs[0].first});
         }},
        {"occurrence count too large", [](auto& d) { d.brokenChains = {{"FUNC", "show_debug_message", qvgame::ChainDefect::Part::Count, 0, std::nullopt}}; },
         [&](GameFile& f) {
             // The first 4 passes the number of entries and the second the name of entry 0, which
             // leads to its count.
             EXPECT_EQ(f.U32(func.body + 4 + 4), funcs[0].count + 1);
             EXPECT_EQ(ChangedWords(clean.data, f.data), std::vector<uint32_t>{func.body + 8});
         }},
        {"first occurrence elsewhere", [](auto& d) { d.brokenChains = {{"VARI", "x", qvgame::ChainDefect::Part::First, 0, 8}}; },
         [&](GameFile& f) {
             // Entry 0 starts after the 12-byte header and keeps its first occurrence in its fifth
             // word, at 16, so the word changed is at body + 28.
             EXPECT_EQ(f.U32(vari.body + 12 + 16), 8u);
             EXPECT_EQ(ChangedWords(clean.data, f.data), std::vector<uint32_t>{vari.body + 28});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GameWriter g = DefectGame();
        c.set(g.defects);
        GameFile f;
        std::vector<std::string> errors;
        // A defect must not make the build fail: the writer lays out a valid model and damages it
        // on purpose.
        ASSERT_TRUE(g.Build(f.data, errors)) << Joined(errors);
        c.check(f);
    }

    // Defects that cannot be carried out are refused like a bad model. The last case sits on the
    // edge of the range: a signed 28-bit distance ends at 2^27 - 1, so 2^27 = 134217728 is the
    // first value that does not fit.
    const std::pair<std::function<void(qvgame::Defects&)>, const char*> refused[] = {
        {[](auto& d) { d.truncateChunk = "ROOM"; }, "truncated chunk: there is no chunk \"ROOM\""},
        {[](auto& d) {
             // GLOB without scripts is an 8-byte header and a count word, 12 bytes in all. Keeping
             // 12 would cut nothing off, so it is refused too.
             d.truncateChunk = "GLOB";
             d.truncateKeep = 12;
         },
         "truncated chunk: GLOB is only 12 bytes long"},
        {[](auto& d) { d.badStringOffsets = {{1000, 0}}; }, "bad string offset: the string table has no entry 1000"},
        {[](auto& d) { d.brokenChains = {{"VARI", "nobody", qvgame::ChainDefect::Part::Count, 0, {}}}; },
         "broken chain of VARI \"nobody\": no such entry"},
        {[](auto& d) { d.brokenChains = {{"VARI", "y", qvgame::ChainDefect::Part::Distance, 5, {}}}; },
         "broken chain of VARI \"y\": it has no occurrence 5"},
        {[](auto& d) { d.brokenChains = {{"VARI", "y", qvgame::ChainDefect::Part::Distance, 0, int64_t(1) << 27}}; },
         "broken chain of VARI \"y\": distance 134217728 does not fit 28 bits"},
    };
    for (const auto& [set, message] : refused) {
        SCOPED_TRACE(message);
        GameWriter g = DefectGame();
        set(g.defects);
        const std::vector<std::string> errors = BuildErrors(g);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0], message);
    }
}

// ---------------------------------------------------------------------------
// Debug-symbols file
// ---------------------------------------------------------------------------

TEST(GameWriter, DebugSymbolsFile)
{
    GameWriter g;
    Add(g, "a", "push.i 1\npopz.i\nexit.i\n");
    Add(g, "b", "exit.i\n");
    Add(g, "c", "exit.i\n");
    // Merely having code entries is not enough; the answer changes once an entry has a source text
    // or line pairs.
    EXPECT_FALSE(g.HasDebugSymbols());
    g.code[0].sourceText = "x = 1;\ny = 2;";
    // The numbers follow from the entry: push.i and popz.i take 8 + 4 bytes, so 12 is the offset
    // of exit.i, and 7 is the position of the "y" that starts the second line of the text.
    g.code[0].lines = {{0, 0}, {12, 7}};
    g.code[2].lines = {{0, 3}};
    ASSERT_TRUE(g.HasDebugSymbols());

    GameFile f;
    std::vector<std::string> errors;
    ASSERT_TRUE(g.BuildDebugSymbols(f.data, errors));
    ASSERT_TRUE(f.Parse());
    EXPECT_EQ(f.Tags(), "DBGI SCPT INST");

    const uint32_t d = f.Find("DBGI")->body;
    ASSERT_EQ(f.U32(d), 3u);
    // DBGI holds two tables: a count with one index per code entry, then a second count with the
    // record offsets. With three entries the first table ends at d + 4 + 12, so the second count
    // is at d + 16.
    const uint32_t m = f.U32(d + 16);
    ASSERT_EQ(m, 3u);
    // Goes through both tables: the entry gives an index, and the index gives the file offset of
    // the record. An entry without line pairs comes out as 0 and must not be followed.
    auto record = [&](uint32_t entry) { return f.U32(d + 20 + 4 * f.U32(d + 4 + 4 * entry)); };
    EXPECT_EQ(record(1), 0u);
    const uint32_t r0 = record(0), r2 = record(2);
    ASSERT_EQ(f.U32(r0), 4u) << "a count of words: two pairs";
    EXPECT_EQ(f.Bytes(r0 + 4, 16), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 7, 0, 0, 0}));
    ASSERT_EQ(f.U32(r2), 2u);
    EXPECT_EQ(f.U32(r2 + 8), 3u);

    const uint32_t s = f.Find("SCPT")->body;
    // Here a script slot leads to a record whose first word is the offset of the source text. An
    // entry without a text still has a record, and that word is 0.
    auto source = [&](uint32_t entry) { return f.U32(f.U32(s + 4 + 4 * entry)); };
    const uint32_t text = source(0);
    ASSERT_NE(text, 0u);
    // Read as a plain C string, because this file has no STRG chunk for Text to check against.
    EXPECT_STREQ(reinterpret_cast<const char*>(f.data.data() + text), "x = 1;\ny = 2;");
    EXPECT_EQ(source(1), 0u);
    EXPECT_EQ(source(2), 0u);
    EXPECT_EQ(f.U32(f.Find("INST")->body), 0u);

    // An extension is replaced; a path without one gets the new extension appended.
    EXPECT_EQ(qvgame::DebugSymbolsPath("C:/games/x.win"), "C:/games/x.qbdebug");
    EXPECT_EQ(qvgame::DebugSymbolsPath("data"), "data.qbdebug");
}

// ---------------------------------------------------------------------------
// JSON front end
// ---------------------------------------------------------------------------

std::vector<uint8_t> FromJson(const std::string& json, std::vector<std::string>* errorsOut = nullptr)
{
    // Runs the description through the loader and then the writer, and collects the messages of
    // both in one list. If loading fails nothing is built and the result is empty. Without
    // errorsOut any message counts as a test failure.
    GameWriter g;
    std::vector<std::string> errors;
    std::vector<uint8_t> out;
    if (qvgame::LoadGameJson(json, "g.json", g, errors)) g.Build(out, errors);
    if (errorsOut)
        *errorsOut = errors;
    else
        EXPECT_TRUE(errors.empty()) << Joined(errors);
    return out;
}

TEST(GameJson, DescriptionGivesTheSameFileAsTheApi)
{
    // Uses the alternative spellings a description allows: code entries by name and by number, a
    // scope by name and by value, assembly as a list of lines, and large numbers as hexadecimal
    // texts. The model built below must give the same file byte for byte.
    const std::string json = R"({
      "bytecodeVersion": 16,
      "general": {"debug": true, "configName": "", "lastInstanceId": 5, "savedWord": 6, "gameId": -7,
                  "keptWords": [1, 2, 3, "0xFFFFFFFF"], "projectName": "P", "displayName": "D", "width": 320,
                  "height": 200, "infoFlags": 64, "featureMask": "0x8000000000000004", "debuggerPort": 7000,
                  "roomOrder": [1, 0], "speed": 50.5},
      "options": {"bits": 0, "set": [4, 63], "clear": [4], "windowColour": 255,
                  "constants": {"@@SleepMargin": "2", "@@VersionMajor": "1"}},
      "strings": ["zero", "one"],
      "code": [
        {"name": "main", "asm": ["push.s \"one\"", "pop.v.s global.msg", "call.i f argc=0", "exit.i"],
         "locals": 2, "arguments": 1, "flags": 2, "source": "msg = \"one\";", "lines": [[0, 0]]},
        {"name": "raw", "hex": "0000029d"},
        {"name": "alias", "shares": "main", "start": 8}
      ],
      "scripts": [{"name": "main", "code": "main", "constructor": true}, {"missing": true}, {"name": "r", "code": 1}],
      "globalInit": ["main", 1],
      "endScripts": ["raw"],
      "variables": ["early", {"name": "g", "scope": "global"}, {"name": "n", "scope": -9}],
      "functions": ["h"],
      "variableCounts": {"instances": 9},
      "chunks": [{"tag": "ROOM", "words": [1, -1], "strings": [[0, "r0"]]}, {"tag": "TAGS", "hex": "01 02", "before": "END"}]
    })";
    GameWriter g;
    g.general.bytecodeVersion = 16;
    g.general.debugFlag = 0;
    g.general.configName = "";
    g.general.lastInstanceId = 5;
    g.general.savedWord = 6;
    g.general.gameId = -7;
    g.general.keptWords[0] = 1;
    g.general.keptWords[1] = 2;
    g.general.keptWords[2] = 3;
    g.general.keptWords[3] = 0xFFFFFFFF;
    g.general.projectName = "P";
    g.general.displayName = "D";
    g.general.windowWidth = 320;
    g.general.windowHeight = 200;
    g.general.infoFlags = 64;
    g.general.featureMask = 0x8000000000000004ull;
    g.general.debuggerPort = 7000;
    g.general.roomOrder = {1, 0};
    g.general.gameSpeed = 50.5f;
    // The description starts from 0, sets bits 4 and 63 and clears bit 4 again. Only bit 63 is
    // left, so clearing has to take effect after setting.
    g.options.bits = 1ull << 63;
    g.options.windowColour = 255;
    g.options.constants = {{"@@SleepMargin", "2"}, {"@@VersionMajor", "1"}};
    g.strings = {"zero", "one"};
    Add(g, "main", "push.s \"one\"\npop.v.s global.msg\ncall.i f argc=0\nexit.i\n");
    g.code[0].localsCount = 2;
    g.code[0].argumentCount = 1;
    g.code[0].flags = 2;
    g.code[0].sourceText = "msg = \"one\";";
    g.code[0].lines = {{0, 0}};
    g.code.push_back({});
    g.code[1].name = "raw";
    // Hexadecimal code is taken byte by byte in the order written, not as a number whose bytes
    // would be swapped.
    g.code[1].bytecode = {0, 0, 2, 0x9d};
    g.code.push_back({});
    g.code[2].name = "alias";
    g.code[2].sharesBytecodeOf = 0;
    g.code[2].startOffset = 8;
    g.AddScript("main", 0, true);
    g.scripts.push_back({});
    g.scripts[1].missing = true;
    g.AddScript("r", 1);
    g.globalInitScripts = {0, 1};
    g.endScripts = {1};
    // The scope "global" stands for -5, and a name given as a bare text has no scope.
    g.variables = {{"early", {}}, {"g", -5}, {"n", -9}};
    g.functions = {"h"};
    g.instanceVariableCount = 9;
    // Words are stored low byte first and -1 as four 0xFF bytes. The reference at offset 0 then
    // takes the place of the first word.
    g.chunks.push_back({"ROOM", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {{0, "r0"}}, ""});
    g.chunks.push_back({"TAGS", {1, 2}, {}, "END"});

    std::vector<uint8_t> api;
    std::vector<std::string> errors;
    ASSERT_TRUE(g.Build(api, errors)) << Joined(errors);
    EXPECT_EQ(FromJson(json), api);

    // Defects as JSON and as the API.
    struct Case {
        const char* json;
        // The same defect set through the API; the file built from it is what the JSON form has to
        // reproduce.
        std::function<void(qvgame::Defects&)> set;
    };
    const Case cases[] = {
        {R"("formSizeDelta": -2)", [](auto& d) { d.formSizeDelta = -2; }},
        {R"("truncate": {"chunk": "STRG", "keep": 9})",
         [](auto& d) {
             d.truncateChunk = "STRG";
             d.truncateKeep = 9;
         }},
        {R"("lengthPastEnd": {"chunk": "GEN8"})", [](auto& d) { d.lengthPastEndChunk = "GEN8"; }},
        {R"("unknownChunk": "ABCD")", [](auto& d) { d.unknownChunkTag = "ABCD"; }},
        {R"("badStringOffsets": [{"index": 1}], "badCodeOffsets": [{"index": 0, "value": 0}],
            "badBytecodeOffsets": [{"index": 2, "value": -4}])",
         [](auto& d) {
             // A value left out of the JSON is the empty optional, which asks for the default
             // damage; a given 0 is a real value and must not be mixed up with it.
             d.badStringOffsets = {{1, {}}};
             d.badCodeOffsets = {{0, 0}};
             d.badBytecodeOffsets = {{2, -4}};
         }},
        {R"("brokenChains": [{"name": "msg"}, {"chunk": "FUNC", "name": "f", "part": "count", "value": 0},
                             {"name": "g", "part": "first", "value": 4}])",
         [](auto& d) {
             // An entry with just a name falls back to the VARI chunk, the distance part and
             // occurrence 0, as this first line spells out.
             d.brokenChains = {{"VARI", "msg", qvgame::ChainDefect::Part::Distance, 0, {}},
                               {"FUNC", "f", qvgame::ChainDefect::Part::Count, 0, 0},
                               {"VARI", "g", qvgame::ChainDefect::Part::First, 0, 4}};
         }},
    };
    // Ends inside the open "defects" object, so each case supplies only its members, and the
    // comparison below appends the two closing braces.
    const std::string base = R"({"code": [{"name": "a", "asm": "push.v global.msg\npush.v global.msg\ncall.i f argc=0\nexit.i\n"},
                                          {"name": "b", "hex": "0000029d"}, {"name": "c", "shares": 0}],
                                 "variables": ["g"], "defects": {)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        GameWriter d;
        Add(d, "a", "push.v global.msg\npush.v global.msg\ncall.i f argc=0\nexit.i\n");
        d.code.push_back({});
        d.code[1].name = "b";
        d.code[1].bytecode = {0, 0, 2, 0x9d};
        d.code.push_back({});
        d.code[2].name = "c";
        d.code[2].sharesBytecodeOf = 0;
        d.variables = {{"g", {}}};
        c.set(d.defects);
        std::vector<uint8_t> expected;
        ASSERT_TRUE(d.Build(expected, errors)) << Joined(errors);
        EXPECT_EQ(FromJson(base + c.json + "}}"), expected);
    }
}

TEST(GameJson, FaultsAreReportedWithTheirPlace)
{
    // Syntax errors name the line and column, whereas errors in the content name the path to the
    // value. For "{" the text ends after one character, so the position is column 2.
    const std::pair<const char*, const char*> cases[] = {
        {"{", "g.json:1:2: unexpected end of the text"},
        {"{}\n x", "g.json:2:2: text after the JSON value"},
        {"[1]", "g.json: expected an object"},
        {R"({"genral": {}})", "g.json: unknown key \"genral\""},
        {R"({"general": {"width": "wide"}})", "g.json: general.width: expected an integer from 0 to 4294967295"},
        {R"({"bytecodeVersion": 300})", "g.json: bytecodeVersion: expected an integer from 1 to 255"},
        {R"({"general": {"featureMask": -1}})",
         "g.json: general.featureMask: expected an unsigned 64-bit integer (a text such as \"0x8000000000000000\" past 2^63)"},
        {R"({"code": [{"name": "a", "asm": ["push.i 1", "frob"]}]})", "g.json: code[0] \"a\": line 2: unknown mnemonic 'frob'"},
        {R"({"code": [{"name": "a"}]})", "g.json: code[0] \"a\": give exactly one of \"asm\", \"asmFile\", \"hex\" and \"shares\""},
        {R"({"code": [{"asm": "exit.i"}]})", "g.json: code[0]: a code entry needs a \"name\""},
        {R"({"code": [{"name": "a", "hex": "0g"}]})", "g.json: code[0].hex: bad hexadecimal digit \"g\""},
        {R"({"code": [{"name": "a", "asm": "push.ds \"n\""}]})",
         "g.json: code[0] \"a\": \".ds\" string constants have no table in the game data"},
        {R"({"code": [{"name": "a", "asm": "exit.i", "locals": 70000}]})",
         "g.json: code[0].locals: expected an integer from 0 to 65535"},
        {R"({"code": [{"name": "a", "asmFile": "no/such.asm"}]})",
         "g.json: code[0].asmFile: cannot read \"no/such.asm\": No such file or directory"},
        {R"({"globalInit": ["nope"]})", "g.json: globalInit[0]: no code entry \"nope\""},
        {R"({"code": [{"name": "a", "hex": ""}], "endScripts": [1]})", "g.json: endScripts[0]: no code entry 1 (there are 1)"},
        {R"({"scripts": [{"name": "s"}]})", "g.json: scripts[0]: a script needs its \"code\" entry"},
        {R"({"variables": [{"name": "v", "scope": "nowhere"}]})",
         "g.json: variables[0].scope: expected a scope name (self, other, global, local, builtin, ...) or number"},
        {R"({"chunks": [{"tag": "LONGER"}]})", "g.json: chunks[0].tag: expected a four-character chunk tag"},
        {R"({"defects": {"brokenChains": [{"name": "x", "part": "middle"}]}})",
         "g.json: defects.brokenChains[0].part: expected \"distance\", \"count\" or \"first\""},
        {R"({"options": {"set": [64]}})", "g.json: options.set[0]: expected an integer from 0 to 63"},
        {R"({"general": {"roomOrder": [0, 2]}, "rooms": [{}, {}]})",
         "g.json: general.roomOrder[1]: no room 2 (the description has 2)"},
        {R"({"general": {"roomOrder": [1]}, "rooms": [{}, {"missing": true}]})",
         "g.json: general.roomOrder[0]: room 1 is missing"},
        {R"({"general": {"roomOrder": [-1]}})", "g.json: general.roomOrder[0]: no room -1 (the description has 0)"},
        {R"({"fonts": [{"page": [0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0], "atlas": {"rgba": "ffffffff", "width": 1, "height": 1}}]})",
         "g.json: fonts[0]: give \"page\" or \"atlas\", not both"},
        {R"({"fonts": [{"atlas": {"rgba": "ffffff", "width": 1, "height": 1}}]})",
         "g.json: fonts[0].atlas: \"rgba\" needs a positive \"width\" and \"height\" and four bytes a pixel"},
        // Faults found only when the file is laid out come from the writer.
        {R"({"bytecodeVersion": 14, "code": [{"name": "a", "asm": "popz.v"}]})",
         "code entry \"a\": popz at offset 0 has no form before version 15"},
    };
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        std::vector<std::string> errors;
        EXPECT_TRUE(FromJson(json, &errors).empty());
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0], message) << Joined(errors);
    }
    // Every fault of one description is listed, not only the first.
    std::vector<std::string> errors;
    // Two bad numbers in "general" and two unknown mnemonics make four, so neither the loader nor
    // the assembler may stop at its first error.
    FromJson(R"({"general": {"width": -1, "height": "x"}, "code": [{"name": "a", "asm": "frob\nfrab"}]})", &errors);
    EXPECT_EQ(errors.size(), 4u) << Joined(errors);
}

// Without general.roomOrder a description runs every room it has, in order;
// a raw ROOM chunk holds rooms the writer does not know, so its order is
// taken as given.
TEST(GameJson, RoomOrderDefaultsToEveryRoom)
{
    // A missing room is passed over but keeps its number, so the second case gives 0 and 2. An
    // order that is given but empty stays empty and is not taken for an absent one.
    const struct {
        const char* json;
        std::vector<int32_t> order;
    } cases[] = {
        {R"({"rooms": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})", {0, 1, 2}},
        {R"({"rooms": [{}, {"missing": true}, {}]})", {0, 2}},
        {R"({"general": {"roomOrder": [2, 0]}, "rooms": [{}, {}, {}]})", {2, 0}},
        {R"({"general": {"roomOrder": []}, "rooms": [{}]})", {}},
        {R"({})", {}},
        {R"({"general": {"roomOrder": [4, 9]}, "chunks": [{"tag": "ROOM", "words": [0]}]})", {4, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        GameWriter g;
        std::vector<std::string> errors;
        EXPECT_TRUE(qvgame::LoadGameJson(c.json, "g.json", g, errors)) << Joined(errors);
        EXPECT_EQ(g.general.roomOrder, c.order);
    }
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

std::string ReadAll(const std::string& path)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty text,
    // which lets the tests use a non-empty result as proof that it was written.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int RunTool(const std::string& command)
{
    // system returns a wait status, not the exit code, so it has to be unpacked. A command that
    // did not end normally gives -1, which no test expects.
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A folder given as the description is a file error: exit 2, as for a file
// that cannot be read.
TEST(GameWriterTool, FolderInputIsAFileError)
{
    const TempFolder temp("qvgame");
    const std::string err = temp.Path() + "dir.err";
    // The error output goes to a file so that it can be compared afterwards; the exit code alone
    // would not show why the tool stopped.
    EXPECT_EQ(RunTool(TestPath(QVGAME_PATH) + " " + temp.Path() + " -o " + temp.Path() + "x.win 2>" + err), 2);
    EXPECT_NE(ReadAll(err).find("Is a directory"), std::string::npos) << ReadAll(err);
}

// The faults of the description and those found while writing it come in
// one run.
TEST(GameWriterTool, ReportsEveryFaultInOneRun)
{
    const TempFolder temp("qvgame");
    const std::string game = temp.Path() + "faults.json", err = temp.Path() + "faults.err";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool is started.
    std::ofstream(game) << R"({"general": {"roomOrder": [0, 3]},
        "objects": [{"name": "obj", "events": [{"type": "nonsense"}]}],
        "rooms": [{"instances": [{"object": "obj_nowhere"}]}]})";
    // Exit 1 stands for faults in the description, as against 2 for files that cannot be read. No
    // output is named here, so a file would have appeared as faults.win beside the description.
    EXPECT_EQ(RunTool(TestPath(QVGAME_PATH) + " " + game + " 2>" + err), 1);
    const std::string text = ReadAll(err);
    EXPECT_NE(text.find(game + ": objects[0].events[0].type: unknown event type \"nonsense\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(game + ": general.roomOrder[1]: no room 3 (the description has 1)\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("no object \"obj_nowhere\""), std::string::npos) << text;
    EXPECT_FALSE(std::ifstream(temp.Path() + "faults.win").good()) << "nothing is written for a faulty description";
}

TEST(GameWriterTool, HelloExampleEndToEnd)
{
    const TempFolder temp("qvgame");
    const std::string dir = temp.Path();
    const std::string tool = TestPath(QVGAME_PATH), example = TestPath(QVGAME_EXAMPLES) + "/hello.json";
    const std::string out = dir + "qvgame_hello.win", err = dir + "qvgame.err";
    // Old output is removed first, so whatever is read afterwards must come from this run.
    std::remove(out.c_str());
    std::remove((dir + "qvgame_hello.qbdebug").c_str());
    ASSERT_EQ(RunTool(tool + " " + example + " -o " + out + " 2>" + err), 0) << ReadAll(err);

    GameFile f;
    const std::string bytes = ReadAll(out);
    f.data.assign(bytes.begin(), bytes.end());
    ASSERT_TRUE(f.Parse());
    EXPECT_EQ(f.Tags(), "GEN8 OPTN ROOM SCPT GLOB CODE VARI FUNC STRG");
    const uint32_t gen8 = f.Find("GEN8")->body;
    // The example is read as the newest version, which fixes the offsets used below: the number of
    // rooms at 128 and the first of them at 132.
    EXPECT_EQ(f.data[gen8 + 1], qvgame::kNewestBytecodeVersion);
    // Without a room order the one room runs.
    EXPECT_EQ(f.U32(gen8 + 128), 1u);
    EXPECT_EQ(f.U32(gen8 + 132), 0u);

    // The global init script is code entry 0: it pushes "Hello, world!" and
    // calls show_debug_message, the first function of the FUNC chain; the
    // room's creation code calls game_end.
    const GameFile::Chunk& glob = *f.Find("GLOB");
    ASSERT_EQ(f.U32(glob.body), 1u);
    const GameFile::Entry e = f.CodeEntry(f.U32(glob.body + 4), true);
    ASSERT_EQ(f.U32(e.bytecode) >> 24, OP_PUSH);
    // The operand of the push is an index into the string table, so it goes through String and not
    // through Text.
    EXPECT_EQ(f.String(f.U32(e.bytecode + 4)), "Hello, world!");
    const std::vector<ChainEntry> funcs = ChainEntries(f, "FUNC", true);
    ASSERT_EQ(funcs.size(), 2u);
    EXPECT_EQ(funcs[0].name, "show_debug_message");
    EXPECT_EQ(funcs[0].count, 1u);
    // The chain points at the operand, so the instruction word lies four bytes before it.
    EXPECT_EQ(f.U32(funcs[0].first - 4) >> 24, OP_CALL);
    EXPECT_EQ(funcs[1].name, "game_end");
    // The empty variable map works only while the example refers to no variable; one that is added
    // to it needs an id here.
    SimulateLoader(f, true, {}, {{"show_debug_message", 5}, {"game_end", 6}});
    qvasm::MapResolver r;
    // Only the first entry is assembled for the comparison, and it calls just this function, so
    // game_end needs no id in the resolver.
    r.functions = {{"show_debug_message", 5}};
    EXPECT_EQ(f.Bytes(e.bytecode, e.length),
              qvasm::Assemble("push.s \"Hello, world!\"\nconv.s.v\ncall.i show_debug_message argc=1\npopz.v\nexit.i\n", &r).code);
    // The example has a source text, so the debug-symbols file comes too.
    GameFile dbg;
    const std::string symbols = ReadAll(dir + "qvgame_hello.qbdebug");
    dbg.data.assign(symbols.begin(), symbols.end());
    EXPECT_TRUE(dbg.Parse());
    EXPECT_EQ(dbg.Tags(), "DBGI SCPT INST");

    // Code from a file beside the description; errors as "file: message".
    const std::string game = dir + "qvgame_game.json", asmFile = dir + "qvgame_code.asm";
    // The assembly file is named relative to the folder of the description, not to the working
    // directory.
    std::ofstream(asmFile) << "push.v self.x\nfrob\n";
    std::ofstream(game) << R"({"code": [{"name": "a", "asmFile": "qvgame_code.asm"}]})";
    EXPECT_EQ(RunTool(tool + " " + game + " -o " + out + " 2>" + err), 1);
    // An error in the assembly is reported under the assembly file's own name and line, with no
    // path into the JSON.
    EXPECT_EQ(ReadAll(err), asmFile + ":2: unknown mnemonic 'frob'\n");
    std::ofstream(asmFile) << "push.v self.x\nexit.i\n";
    // Both results are deleted so that the checks below prove this run wrote them under their
    // default names.
    std::remove((dir + "qvgame_game.win").c_str());
    std::remove((dir + "qvgame_game.qbdebug").c_str());
    // This description has no source text, so the debug-symbols file appears only because -d asks
    // for it; the hello example above got one without the switch.
    EXPECT_EQ(RunTool(tool + " -d " + game + " 2>" + err), 0) << ReadAll(err);
    EXPECT_FALSE(ReadAll(dir + "qvgame_game.win").empty()) << "default output: the description's name with .win";
    EXPECT_FALSE(ReadAll(dir + "qvgame_game.qbdebug").empty()) << "-d asks for the debug-symbols file";

    // An error found only while laying out the file has no place in the JSON, so the tool puts
    // just the description's name in front of it.
    std::ofstream(game) << R"({"bytecodeVersion": 14, "code": [{"name": "a", "asm": "popz.v"}]})";
    EXPECT_EQ(RunTool(tool + " " + game + " -o " + out + " 2>" + err), 1);
    EXPECT_EQ(ReadAll(err), game + ": code entry \"a\": popz at offset 0 has no form before version 15\n");

    std::ofstream(game) << "{\"code\": [";
    EXPECT_EQ(RunTool(tool + " " + game + " -o " + out + " 2>" + err), 1);
    // The text has ten characters, so its end is reported as column 11.
    EXPECT_EQ(ReadAll(err), game + ":1:11: unexpected end of the text\n");

    EXPECT_EQ(RunTool(tool + " " + dir + "qvgame_missing.json 2>" + err), 2);
    EXPECT_EQ(ReadAll(err), dir + "qvgame_missing.json: cannot read: No such file or directory\n");
    // Running without a description is a usage error and shares exit code 2 with files that cannot
    // be read.
    EXPECT_EQ(RunTool(tool + " 2>" + err), 2);
}

} // namespace
