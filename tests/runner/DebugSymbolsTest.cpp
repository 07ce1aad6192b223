// The debug-symbols file: source texts and line records attached to code
// entries in the layout the error reports read, the file found beside the
// game, and broken files refused without reading outside them.
#include "gamedata/DebugSymbols.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "host/dialog/MessageBox.h"
#include "runner/CommandLine.h"
#include "runner/FindGame.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/Code.h"
#include "vm/LineTable.h"

namespace fs = std::filesystem;

namespace {

// Filled by Capture while a file is loaded. Tests that load several files clear it first, so a
// match comes from the load being checked.
std::string g_log;
void Capture(const char* text, size_t len) { g_log.append(text, len); }

// Copies with memcpy, so the offset need not be aligned. Nothing checks the range: at + 4 must not
// exceed the size of the vector.
uint32_t Get32(const std::vector<uint8_t>& v, size_t at)
{
    uint32_t x;
    memcpy(&x, v.data() + at, 4);
    return x;
}
// Overwrites four bytes in place and never grows the vector, so a test that changes the file's
// length must resize it itself.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { memcpy(v.data() + at, &x, 4); }

// Hands a copy to the symbols, which own it from then on.
bool SetImage(const std::vector<uint8_t>& bytes)
{
    // An empty file still gets a block of one byte, while the length passed on stays 0.
    uint8_t* block = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) memcpy(block, bytes.data(), bytes.size());
    return DebugSymbols_SetImage(block, uint32_t(bytes.size()), "test.qbdebug");
}

// Builds one valid symbols file per test in m_file and notes where its chunks lie. The tests
// damage copies of it, so the offsets found here stay usable.
class DebugSymbolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log.clear();
        Output::SetStdoutSink(Capture);
        Code_SetChunk(nullptr, 0, nullptr, 0);
        // The three entries cover the combinations: a gets a text and two line pairs, b gets
        // neither, and c gets one pair with an empty text.
        ASSERT_GE(m_game.AddCode("a", "push.i 1\npopz.i\nexit.i\n"), 0);
        ASSERT_GE(m_game.AddCode("b", "exit.i\n"), 0);
        ASSERT_GE(m_game.AddCode("c", "exit.i\n"), 0);
        m_game.code[0].sourceText = "x = 1;\ny = 2;";
        // Each pair is a code offset and a position in the source text. "x = 1;" and its newline
        // take 7 characters, so position 7 is the y that begins the second line.
        m_game.code[0].lines = {{0, 0}, {12, 7}};
        m_game.code[2].lines = {{0, 3}};
        m_game.code[2].sourceText = "";
        std::vector<std::string> errors;
        ASSERT_TRUE(m_game.BuildDebugSymbols(m_file, errors));
        GameData view;
        // The view only serves to find the chunks. For DBGI and SCPT the body is kept, since their
        // contents get changed; for INST the start, since the tests overwrite the length word 4
        // bytes after it.
        ASSERT_EQ(view.Open(m_file.data(), uint32_t(m_file.size())), GameData::Status::Ok);
        m_dbgi = view.Find(ChunkTag("DBGI"))->body;
        m_scpt = view.Find(ChunkTag("SCPT"))->body;
        m_inst = view.Find(ChunkTag("INST"))->start;
    }
    void TearDown() override
    {
        // Releases the image the last SetImage handed over, so the next test begins without
        // symbols.
        DebugSymbols_Free();
        Output::SetStdoutSink(nullptr);
    }

public:
    // File offsets of the parts a defect changes.
    size_t RecordOffsetSlot(uint32_t entry) const { return m_dbgi + 20 + 4 * Get32(m_file, m_dbgi + 4 + 4 * entry); }
    // SCPT holds one leading word and then one record offset per code entry, so the slot of entry
    // 2 is 12 bytes into the body.
    size_t SourceRecordSlot(uint32_t entry) const { return m_scpt + 4 + 4 * entry; }

    // The same writer makes the symbols here and the game in the loading test, so the code entries
    // of both agree.
    qvgame::GameWriter m_game;
    std::vector<uint8_t> m_file;
    // With three entries the DBGI body has the map count at 0, the map at 4 to 15, the record
    // count at 16 and the record offsets from 20. RecordOffsetSlot relies on that 20, so adding an
    // entry in SetUp means changing it, along with the offsets written out in the defect cases.
    size_t m_dbgi = 0, m_scpt = 0, m_inst = 0;
};

TEST_F(DebugSymbolsTest, SourceTextsAndLineRecordsAreAttachedInTheErrorReportsLayout)
{
    ASSERT_TRUE(SetImage(m_file));
    EXPECT_TRUE(DebugSymbols_Valid());
    EXPECT_NE(g_log.find("Process Chunk: DBGI   "), std::string::npos) << g_log;
    EXPECT_NE(g_log.find("Process Chunk: INST   4\n"), std::string::npos) << g_log;

    // The entries must exist before DebugSymbols_AttachAll, which takes no argument and finds them
    // itself. Index 7 has no counterpart in the symbols.
    CCode a(0), b(1), c(2), past(7);
    DebugSymbols_AttachAll();
    ASSERT_NE(a.sourceText, nullptr);
    EXPECT_STREQ(a.sourceText, "x = 1;\ny = 2;");
    ASSERT_NE(a.lineRecord, nullptr);
    // The word count sits just before the pairs.
    EXPECT_EQ(reinterpret_cast<const int32_t*>(a.lineRecord)[-1], 4);
    EXPECT_EQ(a.lineRecord[1].offset, 12);
    EXPECT_EQ(a.lineRecord[1].position, 7);
    // The line is 1 plus the newlines before the position: none before 0, one before 7.
    EXPECT_EQ(Code_GetLineNumber(&a.lineRecord[0], a.sourceText), 1);
    EXPECT_EQ(Code_GetLineNumber(&a.lineRecord[1], a.sourceText), 2);

    EXPECT_EQ(b.lineRecord, nullptr) << "no record for b";
    EXPECT_STREQ(b.sourceText, "") << "an entry without a text keeps its own";
    EXPECT_STREQ(c.sourceText, "");
    ASSERT_NE(c.lineRecord, nullptr);
    EXPECT_EQ(c.lineRecord[0].position, 3);
    EXPECT_EQ(past.lineRecord, nullptr);

    // One index below the range and one just past the last entry, 2; both must answer null.
    EXPECT_EQ(DebugSymbols_SourceText(-1), nullptr);
    EXPECT_EQ(DebugSymbols_LineRecord(3), nullptr);
    ASSERT_NE(DebugSymbols_InstanceChunk(), nullptr);
    EXPECT_EQ(DebugSymbols_InstanceChunk()->length, 4u);
}

// The length word at offset 4 still describes the file without the added byte. The load stops at
// that mismatch, before the first chunk, yet the bytes and their size can still be asked for.
TEST_F(DebugSymbolsTest, WrongSizeKeepsTheBytesButReadsNoChunks)
{
    std::vector<uint8_t> file = m_file;
    file.push_back(0);
    EXPECT_FALSE(SetImage(file));
    EXPECT_FALSE(DebugSymbols_Valid());
    EXPECT_EQ(DebugSymbols_Size(), file.size());
    EXPECT_NE(DebugSymbols_Bytes(), nullptr);
    EXPECT_EQ(g_log.find("Process Chunk"), std::string::npos);
    CCode a(0);
    DebugSymbols_Attach(&a);
    EXPECT_EQ(a.lineRecord, nullptr);
}

// Every defect refuses the whole file with a message; nothing is attached.
TEST_F(DebugSymbolsTest, BrokenFilesAreRefused)
{
    // The damage function gets the fixture for its offsets and a copy of the file to change. The
    // message is the part of the log that shows which check refused it.
    struct Case {
        const char* name;
        std::function<void(DebugSymbolsTest&, std::vector<uint8_t>&)> damage;
        const char* message;
    };
    // Each change leaves the file's total size and its length word in agreement, so the load gets
    // past the size check to the one meant. A count of 0x40000000 words is 2^32 bytes, which wraps
    // to 0 in 32-bit arithmetic and would then seem to fit.
    const Case cases[] = {
        {"chunk past the end",
         [](DebugSymbolsTest& t, std::vector<uint8_t>& f) { Put32(f, t.m_inst + 4, 1000); },
         "chunk INST at offset"},
        {"map count past the chunk",
         [](DebugSymbolsTest& t, std::vector<uint8_t>& f) { Put32(f, t.m_dbgi, 0x40000000); },
         "the code-entry map does not fit"},
        {"record count past the chunk",
         [](DebugSymbolsTest& t, std::vector<uint8_t>& f) { Put32(f, t.m_dbgi + 16, 0xFFFFFFFF); },
         "the line-record list does not fit"},
        {"map index past the records",
         [](DebugSymbolsTest& t, std::vector<uint8_t>& f) { Put32(f, t.m_dbgi + 8, 3); },
         "names a line record past the list"},
        {"record offset past the file",
         [](DebugSymbolsTest& t, std::vector<uint8_t>& f) { Put32(f, t.RecordOffsetSlot(0), uint32_t(f.size())); },
         "a line record lies outside the file"},
        {"record offset not aligned",
         [](DebugSymbolsTest& t, std::vector<uint8_t>& f) {
             // Two bytes further on the record still starts inside the file, but no longer on a
             // multiple of 4, and its words are read in place as int32_t.
             Put32(f, t.RecordOffsetSlot(0), Get32(f, t.RecordOffsetSlot(0)) + 2);
         },
         "a line record lies outside the file"},
        {"record words past the file",
         [](DebugSymbolsTest& t, std::vector<uint8_t>& f) {
             // The slot gives the record's offset, and the first word there is its word count. The
             // offset stays good; only the count is too large.
             Put32(f, Get32(f, t.RecordOffsetSlot(2)), 0x40000000);
         },
         "a line record lies outside the file"},
        {"INST without its count",
         [](DebugSymbolsTest& t, std::vector<uint8_t>& f) {
             // Shrink INST to 2 bytes and the file with it.
             f.resize(f.size() - 2);
             Put32(f, t.m_inst + 4, 2);
             // The file's own length word leaves out the first 8 bytes. Without this update the
             // size check would refuse the file before INST is looked at.
             Put32(f, 4, uint32_t(f.size() - 8));
         },
         "chunk INST at offset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_log.clear();
        // A fresh copy for each case, so defects do not add up and hide which one was caught.
        std::vector<uint8_t> file = m_file;
        c.damage(*this, file);
        EXPECT_FALSE(SetImage(file));
        EXPECT_FALSE(DebugSymbols_Valid());
        EXPECT_NE(g_log.find("Debug symbols file test.qbdebug refused"), std::string::npos) << g_log;
        EXPECT_NE(g_log.find(c.message), std::string::npos) << g_log;
        CCode a(0);
        DebugSymbols_Attach(&a);
        EXPECT_STREQ(a.sourceText, "") << "left as the entry made it";
        EXPECT_EQ(a.lineRecord, nullptr);
        // INST itself is intact in most cases, yet it is not offered either, because the file is
        // refused as a whole.
        EXPECT_EQ(DebugSymbols_InstanceChunk(), nullptr);
    }
}

// A source record is read when its entry asks: a bad one loses that entry's
// text only.
TEST_F(DebugSymbolsTest, BrokenSourceRecordsLoseTheirTextOnly)
{
    std::vector<uint8_t> file = m_file;
    const uint32_t textSlot = Get32(file, SourceRecordSlot(0));
    // A word read 2 bytes before the end would reach 2 bytes past it.
    Put32(file, SourceRecordSlot(1), uint32_t(file.size() - 2)); // record runs past the end
    Put32(file, SourceRecordSlot(2), textSlot);                  // shares a's record
    // The load succeeds in spite of the bad record, since source records are not checked until
    // DebugSymbols_SourceText asks for them.
    ASSERT_TRUE(SetImage(file));
    EXPECT_STREQ(DebugSymbols_SourceText(0), "x = 1;\ny = 2;");
    EXPECT_EQ(DebugSymbols_SourceText(1), nullptr);
    EXPECT_NE(g_log.find("the source record of code entry 1 lies outside the file"), std::string::npos);
    EXPECT_STREQ(DebugSymbols_SourceText(2), "x = 1;\ny = 2;");
    // The slot would lie 4 + 4 * 100000 = 400004 bytes into the chunk.
    EXPECT_EQ(DebugSymbols_SourceText(100000), nullptr) << "slot past the chunk";

    // A text whose terminator would lie beyond the file.
    file = m_file;
    const uint32_t record = Get32(file, SourceRecordSlot(0));
    // The first word of a source record is the offset of its text; here it names the first byte
    // after the file.
    Put32(file, record, uint32_t(file.size()));
    ASSERT_TRUE(SetImage(file));
    EXPECT_EQ(DebugSymbols_SourceText(0), nullptr);
    // Now the text starts on the last byte, which is not zero, so it has no terminator within the
    // file.
    file.back() = 'x';
    Put32(file, record, uint32_t(file.size() - 1));
    ASSERT_TRUE(SetImage(file));
    EXPECT_EQ(DebugSymbols_SourceText(0), nullptr);
    EXPECT_NE(g_log.find("not terminated inside the file"), std::string::npos);
}

// RunnerLoadGame reads the ".qbdebug" beside the game when it is there.
TEST_F(DebugSymbolsTest, FileBesideTheGameIsLoaded)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/qv_qbdebug_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    auto write = [](const fs::path& p, const std::vector<uint8_t>& bytes) {
        FILE* f = fopen(p.c_str(), "wb");
        // A failed ASSERT leaves only the lambda; the test goes on, marked as failed.
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    };
    std::vector<uint8_t> game;
    std::vector<std::string> errors;
    ASSERT_TRUE(m_game.Build(game, errors));
    write(dir / "game.win", game);
    Runner_FreeCommandLine();
    Runner_ResetGameFiles();
    Runner_SetPath(&g_RunnerOptions.gameFilePath, (dir / "game.win").c_str());

    EXPECT_TRUE(RunnerLoadGame());
    // A missing symbols file does not fail the load; the game simply runs without one.
    EXPECT_EQ(DebugSymbols_Bytes(), nullptr) << "no symbols file yet";

    write(dir / "game.qbdebug", m_file);
    // The first game's files are dropped before loading the same path again, this time with
    // game.qbdebug next to game.win.
    Runner_ResetGameFiles();
    EXPECT_TRUE(RunnerLoadGame());
    EXPECT_TRUE(DebugSymbols_Valid());
    EXPECT_EQ(DebugSymbols_Size(), m_file.size());
    EXPECT_STREQ(DebugSymbols_SourceText(0), "x = 1;\ny = 2;");

    Runner_ResetGameFiles();
    Runner_FreeCommandLine();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
