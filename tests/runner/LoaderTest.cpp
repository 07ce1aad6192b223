// The game-data loader over files made by the game-data writer: container
// checks, the pre-scan, the chunk walk, occurrence chains patched to exactly
// what the assembler makes with the engine's own ids, GEN8 and OPTN, and a
// table of broken and hostile files that must be refused with their error.
#include "runner/LoadGameData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "runner/CommandLine.h"
#include "runner/Extensions.h"
#include "runner/GamePrepare.h"
#include "tests/fuzz/LoaderFuzz.h"
#include "tests/runner/GameFileSteps.h"
#include "tools/qvasm/Assembler.h"
#include "tools/qvgame/ExtensionChunk.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Opcodes.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/RValue.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Variable.h"

using qvgame::GameWriter;

namespace {

// Collects what the engine prints while Capture is its output sink. Tests clear it between steps,
// so that text from an earlier step cannot satisfy a later check.
std::string g_out;
int g_registrations = 0;

void Capture(const char* text, size_t len) { g_out.append(text, len); }
// For the exit test: the process that ends is a child, and its output is matched on standard
// error, where text collected in g_out would be lost with it.
void ToStderr(const char* text, size_t len) { fwrite(text, 1, len, stderr); }
void Nothing(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// The builtins of the test games, registered by the pre-scan.
void RegisterTestBuiltins()
{
    ++g_registrations;
    Function_Add("padding_a", Nothing, 0);
    Function_Add("padding_b", Nothing, 0);
    Function_Add("show_debug_message", Nothing, 1);
    Function_Add("test_builtin", Nothing, 0);
}

bool GetNothing(CInstance*, int32_t, RValue*) { return true; }

// These two copy bytes because offsets in a game file need not be multiples of 4. Neither checks
// the range: at + 4 must not exceed the size of the vector.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { memcpy(v.data() + at, &x, 4); }
uint32_t Get32(const std::vector<uint8_t>& v, size_t at)
{
    uint32_t x;
    memcpy(&x, v.data() + at, 4);
    return x;
}

// Ids as the engine gave them, for the assembler to place.
class EngineIds : public qvasm::Resolver {
public:
    // Answers the assembler's questions about names from the engine's own tables, so assembled
    // code can be compared byte for byte with loaded code. It must be asked after the pre-scan and
    // the load have filled those tables; an unknown function gives no value instead of an id.
    explicit EngineIds(bool newFormat) : m_newFormat(newFormat) {}
    std::optional<int32_t> ResolveVariable(const std::string& name) override
    {
        const int32_t id = m_newFormat ? Variable_GetSlot(name.c_str()) : Variable_FindOrAddGlobalName(name.c_str());
        if (id < 0) return std::nullopt;
        return id;
    }
    std::optional<int32_t> ResolveFunction(const std::string& name) override
    {
        int32_t id;
        if (!Function_Find(name.c_str(), &id)) return std::nullopt;
        return id;
    }

private:
    bool m_newFormat;
};

// Gives each test a file in m_file and an engine without leftovers. Build fills the file, PreScan
// comes next, as it registers the builtins and sets up the code and string tables, and Load then
// reads the chunks and patches the function references. The engine's state is global, so SetUp and
// TearDown both reset it.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_out.clear();
        g_registrations = 0;
        Output::SetStdoutSink(Capture);
        g_Headless = true;
        g_GameEndingAfterError = false;
        g_AbortOnAllErrors = false;
        Function_FreeAll();
        Loader_SetBuiltinRegistration(RegisterTestBuiltins);
        Variable_BuiltIn_Init([] { Variable_BuiltIn_Add("room", GetNothing, nullptr); }, nullptr);
        g_GameHeader = GameHeader{};
        g_OptionFlags = OPTION_DEFAULT_BITS;
        Options_Apply();
    }
    void TearDown() override
    {
        // The script table and extension records point into m_file.
        Script_FreeTable();
        Extension_FreeAll();
        // The image may be dropped once the script table and the extension records are gone, and
        // all of this must happen before m_file is destroyed with the fixture.
        ForgetGameImage();
        Function_FreeAll();
        Variable_BuiltIn_Free();
        g_OptionFlags = OPTION_DEFAULT_BITS;
        Options_Apply();
        g_GameEndingAfterError = false;
        Output::SetStdoutSink(nullptr);
    }

    void Build(const GameWriter& g) { BuildGameFile(g, m_file); }
    bool PreScan() { return PreScanGameFile(m_file); }
    bool Load() { return LoadGameFile(m_file); }
    // Body offset of the first chunk of that tag in m_file.
    uint32_t Body(const char* tag)
    {
        // The cast passes tag as an array of five characters, so it must be a literal of four
        // letters. g_GameData must already describe m_file. A tag that is not found gives 0, which
        // cannot be a body offset, since the container header lies there.
        const GameChunk* c = g_GameData.Find(ChunkTag(*reinterpret_cast<const char(*)[5]>(tag)));
        return c != nullptr ? c->body : 0;
    }
    // Returns the index of the new code entry, counted from 0 in the order of the calls; init
    // scripts, end scripts and script records refer to it. A source that does not assemble fails
    // the test with the assembler's first message.
    static int32_t Add(GameWriter& g, const std::string& name, const char* source)
    {
        std::vector<qvasm::Diagnostic> errors;
        const int32_t i = g.AddCode(name, source, &errors);
        EXPECT_GE(i, 0) << name << ": " << (errors.empty() ? "" : errors[0].message);
        return i;
    }

    // Loading patches this buffer in place, and the engine keeps pointers into it. It must not be
    // resized or freed while those are in use.
    std::vector<uint8_t> m_file;
};

// ---------------------------------------------------------------------------
// Occurrence chains and the code they leave behind
// ---------------------------------------------------------------------------

const char* kShared = R"(
    push.v self.x
    push.v other.y
    add.v.v
    pop.v.v self.x
    push.v global.score
    pop.v.v self.y
    push.i 1
    conv.i.v
    call.i show_debug_message argc=1
    push.v self.x
    call.i test_builtin argc=0
    ret.v
)";
const char* kNewOnly = R"(
    push.l.v local.i
    push.i 0
    push.v self.arr index arrayform
    push.b.v builtin.room
    call.i test_builtin argc=0
    popz.v
    ret.v
)";
// The comparison of 1.0 with 2.0 holds, so bf does not jump and 2.5 + 4.0 returns 6.5. The other
// path returns 9.0, which makes a wrongly restored comparison or branch show in the result.
const char* kArithmetic = R"(
    push.d 1.0
    push.d 2.0
    set.d.d imm=0x100
    bf other
    push.d 2.5
    push.d 4.0
    add.d.d
    conv.d.v
    ret.v
other:
    push.d 9.0
    conv.d.v
    ret.v
)";
const char* kString = R"(
    push.s "hello"
    conv.s.v
    ret.v
)";

// The parameter is the bytecode version. Versions from 15 on use the new variable format and
// earlier ones the old format, and one test body covers both.
class ChainTest : public LoaderTest, public ::testing::WithParamInterface<int> {};

TEST_P(ChainTest, LoadedCodeIsTheAssemblersWithTheEngineIdsAndRuns)
{
    const int version = GetParam();
    const bool newFormat = version >= 15;
    // kShared goes in twice so that chains cross from one code entry into another: it uses self.x
    // three times, which makes six occurrences in the file. The positions matter further down,
    // where entry 2 is run for 6.5 and entry 3 for the string.
    std::vector<const char*> sources = {kShared, kShared, kArithmetic, kString};
    if (newFormat) sources.push_back(kNewOnly);
    GameWriter g;
    g.general.bytecodeVersion = version;
    // A variable with a record in VARI but no occurrence in the code; its chain is empty and it
    // must still get a slot.
    g.variables = {{"declared_only", std::nullopt}};
    for (size_t i = 0; i < sources.size(); ++i) Add(g, "entry" + std::to_string(i), sources[i]);
    Build(g);

    ASSERT_TRUE(PreScan()) << g_out;
    EXPECT_EQ(g_registrations, 1);
    EXPECT_EQ(g_VariableNamesV15, newFormat);
    EXPECT_TRUE(g_CodeChunkPresent);
    ASSERT_TRUE(Load()) << g_out;
    EXPECT_EQ(g_out.find("ERROR"), std::string::npos) << g_out;

    // Every block equals the assembler's output for its source with the ids
    // the engine's own lookups give: every occurrence was visited and got
    // its id, kind bits kept, and (before 15) every opcode came back.
    EngineIds ids(newFormat);
    for (size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        // The same source is assembled again, now with the engine's ids placed directly. An
        // occurrence the loader missed or gave the wrong bits makes the two byte blocks differ.
        const qvasm::Assembly expected = qvasm::Assemble(sources[i], &ids);
        ASSERT_TRUE(expected.Ok()) << expected.errors[0].message;
        CCode code{int32_t(i)};
        ASSERT_NE(code.codeRecord, nullptr);
        ASSERT_EQ(size_t(code.codeRecord->length), expected.code.size());
        EXPECT_EQ(0, memcmp(code.codeRecord->bytecode, expected.code.data(), expected.code.size()));
    }
    if (newFormat) {
        EXPECT_GE(Variable_GetSlot("declared_only"), VARIABLE_USER_BASE) << "an entry without occurrences gets a slot";
        EXPECT_EQ(g_VariGlobalCount, 1);
    }
    // Builtin ids are inside the registry and the code predecodes.
    {
        CCode code(0);
        EXPECT_TRUE(VM_PredecodeCode(code.codeRecord)) << g_out;
    }
    // The rewritten (or untouched) arithmetic and the string table run.
    RValue result;
    {
        CCode code(2);
        RValue_SetUndefined(&result);
        Code_Execute(nullptr, nullptr, &code, &result);
        EXPECT_EQ(RValue_GetKind(&result), uint32_t(VALUE_REAL));
        EXPECT_EQ(result.real, 6.5);
    }
    {
        CCode code(3);
        RValue_SetUndefined(&result);
        Code_Execute(nullptr, nullptr, &code, &result);
        ASSERT_EQ(RValue_GetKind(&result), uint32_t(VALUE_STRING));
        EXPECT_STREQ(RValue_StringText(&result), "hello");
        RValue_Free(&result);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, ChainTest, ::testing::Values(17, 15, 14, 8),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST_F(LoaderTest, PushReferenceOccurrencesGetTheReferenceKind)
{
    // A FUNC occurrence whose instruction's immediate is -11 gets id | 0x5000000.
    GameWriter g;
    // Two calls of the same function give one chain with two occurrences. Changing only the first
    // shows that the kind is chosen for each occurrence from its own instruction.
    Add(g, "main", "call.i test_builtin argc=0\ncall.i test_builtin argc=0\nret.v\n");
    Build(g);
    // Make the first instruction the push-reference form (break -11 with the
    // reference as its operand).
    ASSERT_TRUE(PreScan()) << g_out;
    CCode before(0);
    ASSERT_NE(before.codeRecord, nullptr);
    // The bytecode pointer leads into m_file itself, so the difference is the file offset of the
    // first instruction. Each call takes 8 bytes, a word and its operand: the operands lie at +4
    // and +12.
    const size_t at = size_t(before.codeRecord->bytecode - m_file.data());
    const uint32_t word = Get32(m_file, at);
    // Keeps the type byte of the old word and sets the opcode and the immediate; 0xFFF5 is -11 in
    // 16 bits. It goes between the pre-scan and the load because the load is what walks the
    // function chains.
    Put32(m_file, at, (uint32_t(OP_BREAK) << 24) | (word & 0x00FF0000u) | 0xFFF5u);
    ASSERT_TRUE(Load()) << g_out;
    int32_t id;
    ASSERT_TRUE(Function_Find("test_builtin", &id));
    EXPECT_EQ(Get32(m_file, at + 4), uint32_t(id) | 0x5000000u);
    EXPECT_EQ(Get32(m_file, at + 12), uint32_t(id));
}

TEST_F(LoaderTest, UnresolvableFunctionEndsTheProcess)
{
    GameWriter g;
    Add(g, "main", "call.i no_such_function argc=0\nret.v\n");
    Build(g);
    ASSERT_TRUE(PreScan());
    // The load ends the process, so it runs in a child. The sink is switched inside the statement,
    // which leaves the parent's capture alone.
    EXPECT_EXIT(
        {
            Output::SetStdoutSink(ToStderr);
            Load();
        },
        ::testing::ExitedWithCode(1), "Error on load\nUnable to find function no_such_function\n");
}

// ---------------------------------------------------------------------------
// Container and dispatch
// ---------------------------------------------------------------------------

TEST_F(LoaderTest, WrongSizeIsReportedAndNothingIsRead)
{
    GameWriter g;
    Add(g, "main", kString);
    Build(g);
    // One extra byte with the size word unchanged: the word used to hold the size less 8, so it
    // now holds the new size less 9, as in the expected message.
    m_file.push_back(0);
    EXPECT_FALSE(PreScan());
    const std::string expected = "Error attempting to load wad file with unexpected size " +
                                 std::to_string(m_file.size()) + " szFORM " + std::to_string(m_file.size() - 9);
    EXPECT_NE(g_out.find(expected), std::string::npos) << g_out;
    EXPECT_EQ(g_registrations, 0) << "no builtins registered";
    EXPECT_EQ(g_out.find("ID_STRG"), std::string::npos);
    g_out.clear();
    EXPECT_FALSE(Load()) << "a file of the wrong size does not load";
    EXPECT_EQ(g_out.find("Process Chunk"), std::string::npos);
}

TEST_F(LoaderTest, ZeroLengthChunksAreSkippedAndUnknownTagsFailTheLoadAfterTheWalk)
{
    GameWriter g;
    Add(g, "main", kString);
    // With an empty body the unknown tag does not matter: the chunk is logged and passed over. The
    // ROOM chunk has content but no reader installed, so it is kept for later.
    g.chunks.push_back({"QQQQ", {}, {}, "SCPT"});
    g.chunks.push_back({"ROOM", {1, 0, 0, 0}, {}, "SCPT"});
    Build(g);
    ASSERT_TRUE(PreScan());
    ASSERT_TRUE(Load()) << g_out;
    EXPECT_NE(g_out.find("Process Chunk: QQQQ   0  (0.00MB)\n"), std::string::npos) << g_out;
    EXPECT_EQ(g_out.find("unknown Chunk"), std::string::npos);
    ASSERT_NE(GameData_FindKept(ChunkTag("ROOM")), nullptr) << "a chunk of a later subsystem is kept";
    EXPECT_EQ(GameData_FindKept(ChunkTag("ROOM"))->length, 4u);

    // An unknown tag is logged, the walk reads on to the end, and the load
    // fails afterwards.
    g.chunks.push_back({"ZZZZ", {1, 2, 3, 4}, {}, "SCPT"});
    Build(g);
    g_out.clear();
    ASSERT_TRUE(PreScan()) << "the pre-scan passes over tags it does not read";
    EXPECT_FALSE(Load());
    const std::string expected = "unknown Chunk ZZZZ:" + std::to_string(int32_t(ChunkTag("ZZZZ"))) + "\n";
    const size_t unknown = g_out.find(expected);
    ASSERT_NE(unknown, std::string::npos) << g_out;
    EXPECT_NE(g_out.find("Process Chunk: STRG", unknown), std::string::npos) << "chunks after it are still read";
    EXPECT_EQ(g_VariableNamesV15, true);
}

std::vector<std::string> g_readerCalls;
bool g_readerResult = true;

// Notes the tag and the first word of the body; the word tells two chunks with the same tag apart.
// The return value is the reader's verdict on the chunk, set by the test.
bool RecordReader(const ChunkView& v)
{
    uint32_t first = 0;
    v.U32(0, &first);
    g_readerCalls.push_back(std::string(v.Chunk().name) + " " + std::to_string(first));
    return g_readerResult;
}

TEST_F(LoaderTest, InstalledChunkReadersReadInFileOrderInsteadOfKeeping)
{
    GameWriter g;
    Add(g, "main", kString);
    g.chunks.push_back({"ROOM", {1, 0, 0, 0}, {}, "SCPT"});
    g.chunks.push_back({"OBJT", {2, 0, 0, 0}, {}, "SCPT"});
    g.chunks.push_back({"ROOM", {3, 0, 0, 0}, {}, "END"});
    Build(g);
    Loader_SetChunkReader(ChunkTag("ROOM"), RecordReader);
    Loader_SetChunkReader(ChunkTag("OBJT"), RecordReader);
    Loader_SetChunkReader(ChunkTag("OBJT"), nullptr);
    g_readerCalls.clear();
    g_readerResult = true;
    ASSERT_TRUE(PreScan());
    EXPECT_TRUE(Load()) << g_out;
    EXPECT_EQ(g_readerCalls, (std::vector<std::string>{"ROOM 1", "ROOM 3"}));
    EXPECT_EQ(GameData_FindKept(ChunkTag("ROOM")), nullptr) << "a chunk with a reader is not kept";
    ASSERT_NE(GameData_FindKept(ChunkTag("OBJT")), nullptr) << "a removed reader leaves the chunk kept";

    // A reader that refuses its chunk refuses the file.
    g_readerCalls.clear();
    // A refusal stops the walk at once: the second ROOM chunk is not reached, so the list holds
    // one call. An unknown tag, in contrast, lets the walk go on to the end.
    g_readerResult = false;
    EXPECT_FALSE(Load());
    EXPECT_EQ(g_readerCalls, std::vector<std::string>{"ROOM 1"});
    // Readers are set for the whole process, not for one load, and would act in the tests that
    // follow.
    Loader_SetChunkReader(ChunkTag("ROOM"), nullptr);
}

TEST_F(LoaderTest, SmallChunksOfTheLoader)
{
    const CommandLineOptions saved = g_RunnerOptions;
    // Layout of the body: version 1, count 2, then for each image a name reference and a page
    // entry reference. The names go to bytes 8 and 16 through the string references, and byte 12
    // is the low byte of the first page entry, 0x40.
    std::vector<uint8_t> twoImages(24, 0);
    twoImages[0] = 1;
    twoImages[4] = 2;
    twoImages[12] = 0x40; // first image's page entry reference
    GameWriter g;
    g.chunks.push_back({"EMBI", twoImages, {{8, "a_fallbacktexture_1"}, {16, "fallbacktexture_2"}}, "SCPT"});
    g.chunks.push_back({"NINE", {0, 0, 0, 0}, {}, "SCPT"});
    g.chunks.push_back({"SOND", {0, 0, 0, 0}, {}, "SCPT"});
    g.chunks.push_back({"AUDO", {0, 0, 0, 0}, {}, "SCPT"});
    Build(g);
    ASSERT_TRUE(PreScan());
    ASSERT_TRUE(Load()) << g_out;
    ASSERT_EQ(g_EmbeddedImages.size(), 2u);
    ASSERT_NE(g_FallbackTexture, nullptr);
    EXPECT_STREQ(g_FallbackTexture->name, "a_fallbacktexture_1") << "the first in file order wins";
    EXPECT_EQ(g_FallbackTexture->tpe, 0x40u);
    EXPECT_NE(g_out.find("Nine-slice resource type not handled yet\n"), std::string::npos);
    EXPECT_NE(GameData_FindKept(ChunkTag("SOND")), nullptr);

    // Version 2 keeps no images; -noaudio passes over the sound chunks.
    Put32(m_file, Body("EMBI"), 2);
    g_RunnerOptions.noAudio = true;
    ASSERT_TRUE(Load());
    EXPECT_TRUE(g_EmbeddedImages.empty());
    EXPECT_EQ(g_FallbackTexture, nullptr);
    EXPECT_EQ(GameData_FindKept(ChunkTag("SOND")), nullptr);
    EXPECT_EQ(GameData_FindKept(ChunkTag("AUDO")), nullptr);
    g_RunnerOptions = saved;
}

TEST_F(LoaderTest, HeaderTaggedGENLIsReadByThePreScanButDoesNotLoad)
{
    GameWriter g;
    g.general.projectName = "Other";
    Add(g, "main", kString);
    Build(g);
    // Byte 8 is the tag of the first chunk, right after FORM and the size word. The pre-scan takes
    // the chunk as the header under either tag, while the chunk walk of the load does not know
    // GENL.
    memcpy(m_file.data() + 8, "GENL", 4);
    ASSERT_TRUE(PreScan()) << g_out;
    EXPECT_EQ(g_registrations, 1);
    EXPECT_STREQ(g_GameHeader.projectName, "Other");
    EXPECT_FALSE(Load());
    EXPECT_NE(g_out.find("unknown Chunk GENL:"), std::string::npos) << g_out;
}

TEST_F(LoaderTest, PreScanLogsItsStepsInFileOrder)
{
    GameWriter g;
    Add(g, "main", kShared);
    Build(g);
    ASSERT_TRUE(PreScan());
    const size_t header = g_out.find("Get Header Information\n");
    const size_t init = g_out.find("InitQVLFunctions\n");
    const size_t code = g_out.find("Code_Load()\n");
    const size_t vari = g_out.find("VARI_Load()\n");
    const size_t strgLog = g_out.find("ID_STRG\n");
    ASSERT_NE(strgLog, std::string::npos);
    EXPECT_LT(header, init);
    EXPECT_LT(init, code);
    EXPECT_LT(code, vari);
    EXPECT_LT(vari, strgLog) << "the writer puts STRG last";
    // STRG starts with its count, followed by one file offset per string. The table must hold
    // pointers to the records those offsets name, in the same order, without a copy of the text.
    const uint32_t strg = Body("STRG");
    ASSERT_EQ(g_StringTableCount, int32_t(Get32(m_file, strg)));
    ASSERT_GT(g_StringTableCount, 0);
    // Entries point at the length word of each record of the list.
    for (int32_t i = 0; i < g_StringTableCount; ++i)
        EXPECT_EQ(g_StringTable[i], m_file.data() + Get32(m_file, strg + 4 + 4 * i)) << i;
}

// ---------------------------------------------------------------------------
// GEN8 and OPTN
// ---------------------------------------------------------------------------

TEST_F(LoaderTest, GeneralInformationByVersion)
{
    struct Case {
        int version;
        // Where the room count lies in the GEN8 body. The header is longer in later versions, so
        // the count moves from byte 44 in version 6 to byte 128 in versions 14 and 17.
        uint32_t roomCountAt;
    };
    for (Case c : {Case{6, 44}, Case{9, 100}, Case{10, 104}, Case{11, 112}, Case{12, 120}, Case{13, 124},
                   Case{14, 128}, Case{17, 128}}) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        GameWriter g;
        g.general.bytecodeVersion = c.version;
        g.general.debugFlag = 0;
        g.general.projectName = "Proj";
        g.general.displayName = "Shown";
        g.general.configName = "";
        g.general.gameId = -77;
        g.general.lastInstanceId = 123456;
        g.general.windowWidth = 800;
        g.general.windowHeight = 600;
        g.general.infoFlags = 0x41;
        g.general.featureMask = 1ull << 57;
        g.general.debuggerPort = 7000;
        g.general.roomOrder = {4, 2, 9};
        g.general.gameSpeed = 30.0f;
        Build(g);
        // The header is global. Once it is cleared, a field that this version lacks cannot show
        // the value left by the previous case.
        g_GameHeader = GameHeader{};
        ASSERT_TRUE(PreScan()) << g_out;
        EXPECT_EQ(Get32(m_file, Body("GEN8") + c.roomCountAt), 3u);
        const GameHeader& h = g_GameHeader;
        EXPECT_EQ(h.bytecodeVersion, c.version);
        EXPECT_EQ(h.debugFlag, 0);
        EXPECT_STREQ(h.projectName, "Proj");
        EXPECT_STREQ(h.configName, "Default") << "a null configuration name";
        EXPECT_EQ(h.gameId, -77);
        // The checks from here on show from which version a field is read: window size and flags
        // from 8, display name from 10, feature mask from 12, port and speed from 14. Below that
        // the defaults stand: a fixed name, a mask with all bits set, or 0.
        EXPECT_STREQ(h.displayName, c.version >= 10 ? "Shown" : "Made with Quorvalis");
        EXPECT_EQ(h.featureMask, c.version >= 12 ? 1ull << 57 : ~0ull);
        EXPECT_EQ(h.debuggerPort, c.version >= 14 ? 7000u : 0u);
        EXPECT_EQ(h.appSurfaceWidth, c.version >= 8 ? 800u : 0u);
        ASSERT_TRUE(Load()) << g_out;
        EXPECT_EQ(std::vector<int32_t>(g_RoomOrder.data, g_RoomOrder.data + g_RoomOrder.length), (std::vector<int32_t>{4, 2, 9}));
        EXPECT_EQ(g_RuntimeIdCounter, 123456);
        EXPECT_EQ(h.windowHeight, c.version >= 8 ? 600u : 0u);
        EXPECT_EQ(h.infoFlags, c.version >= 8 ? 0x41u : 0u);
        EXPECT_EQ(h.gameSpeed, c.version >= 14 ? 30.0f : 0.0f);
    }
}

TEST_F(LoaderTest, InfoFlagsMeetTheCommandLine)
{
    const CommandLineOptions saved = g_RunnerOptions;
    GameWriter g;
    g.general.infoFlags = GEN8_FULLSCREEN | GEN8_STEAM | 0x40;
    Build(g);
    g_RunnerOptions.inAWindow = true;
    g_RunnerOptions.storeBuild = false;
    bool storeBuildAtRegistration = false;
    // The registration hook gets a lambda without captures, so it reaches the local flag through a
    // static pointer. The pointer is set anew in each run of the test, before the hook can be
    // called.
    static bool* seen;
    seen = &storeBuildAtRegistration;
    Loader_SetBuiltinRegistration([] { *seen = g_RunnerOptions.storeBuild; });
    ASSERT_TRUE(PreScan());
    EXPECT_TRUE(storeBuildAtRegistration) << "bit 12 acts before the builtins are registered";
    EXPECT_EQ(g_GameHeader.infoFlags, GEN8_STEAM | 0x40u) << "-inawindow clears the full-screen bit";
    // The load reads the header from the file again, where the full-screen bit is still set, so
    // the command line must be applied a second time.
    ASSERT_TRUE(Load());
    EXPECT_EQ(g_GameHeader.infoFlags, GEN8_STEAM | 0x40u);
    g_RunnerOptions = saved;
}

TEST_F(LoaderTest, SpeedFollowsAnEmptyRoomOrderAt172)
{
    GameWriter g;
    g.general.bytecodeVersion = 14;
    g.general.gameSpeed = 45.0f;
    Build(g);
    ASSERT_TRUE(PreScan());
    float speed;
    // With no rooms the order ends right after its count, at byte 132, and the speed follows 40
    // bytes on, at 172.
    memcpy(&speed, m_file.data() + Body("GEN8") + 172, 4);
    EXPECT_EQ(speed, 45.0f);
    ASSERT_TRUE(Load());
    EXPECT_EQ(g_RoomOrder.length, 0);
    EXPECT_EQ(g_GameHeader.gameSpeed, 45.0f);
}

std::vector<double> g_frameRates;

TEST_F(LoaderTest, GeneralInformationSetsTheTargetFrameRateAndOptionsTheSleepMargin)
{
    const GamePrepareServices savedServices = g_GamePrepareServices;
    const CommandLineOptions savedOptions = g_RunnerOptions;
    g_GamePrepareServices.setFrameRate = [](double fps) { g_frameRates.push_back(fps); };
    g_frameRates.clear();
    GameWriter g;
    g.general.gameSpeed = 45.0f;
    g.options.constants = {{"@@SleepMargin", "3"}};
    Build(g);
    g_RunnerOptions.sleepMargin = 10;
    // Marks the margin of 10 as a default and not as a command line choice, which is what lets the
    // game's constant 3 replace it.
    g_RunnerOptions.sleepMarginSet = false;
    ASSERT_TRUE(PreScan());
    EXPECT_TRUE(g_frameRates.empty()) << "the pre-scan leaves the frame clock alone";
    ASSERT_TRUE(Load()) << g_out;
    EXPECT_EQ(g_frameRates, std::vector<double>{45.0});
    EXPECT_EQ(g_RunnerOptions.sleepMargin, 3) << "frame pacing reads the runner's margin";

    // -sleepmargin on the command line outranks the game; negative margins are 0.
    g_RunnerOptions.sleepMargin = 7;
    g_RunnerOptions.sleepMarginSet = true;
    ASSERT_TRUE(Load());
    EXPECT_EQ(g_RunnerOptions.sleepMargin, 7);
    g.options.constants = {{"@@SleepMargin", "-4"}};
    Build(g);
    g_RunnerOptions.sleepMarginSet = false;
    ASSERT_TRUE(PreScan());
    ASSERT_TRUE(Load());
    EXPECT_EQ(g_RunnerOptions.sleepMargin, 0);
    g_GamePrepareServices = savedServices;
    g_RunnerOptions = savedOptions;
}

TEST_F(LoaderTest, OptionsSetTheBitsTheRuntimeReadsAndTheConstants)
{
    GameWriter g;
    g.options.bits = (1ull << 21) | (1ull << 31) | (1ull << 27);
    g.options.windowColour = 0x123456;
    g.options.constants = {{"@@DrawColour", "0xFF0000"}, {"@@SleepMargin", "12"}, {"@@VersionMajor", "3"},
                           {"@@VersionRevision", "41"}, {"other", "1"}};
    Build(g);
    ASSERT_TRUE(PreScan());
    ASSERT_TRUE(Load()) << g_out;
    EXPECT_EQ(g_OptionFlags, g.options.bits);
    EXPECT_TRUE(g_AbortOnAllErrors);
    EXPECT_FALSE(g_ArrayCopyOnWrite);
    EXPECT_FALSE(g_StrictNumberParsing);
    EXPECT_EQ(g_OptionWindowColour, 0xFF123456u);
    EXPECT_TRUE(g_OptionHasDrawColour);
    EXPECT_EQ(g_OptionDrawColour, 0xFF0000u);
    EXPECT_EQ(g_OptionSleepMargin, 12);
    EXPECT_EQ(g_GameVersionNumbers[0], 3);
    EXPECT_EQ(g_GameVersionNumbers[3], 41);

    // A later game without OPTN: cursor and Alt+Enter back on, fatal errors
    // off; the other switches keep their values.
    g.options.write = false;
    Build(g);
    ASSERT_TRUE(PreScan());
    ASSERT_TRUE(Load());
    // Bits 31 and 27 come from the earlier game. Bit 21, which had turned g_AbortOnAllErrors on,
    // is cleared, and bits 4 and 9 are set for the cursor and Alt+Enter.
    EXPECT_EQ(g_OptionFlags, (1ull << 4) | (1ull << 9) | (1ull << 31) | (1ull << 27));
    EXPECT_FALSE(g_AbortOnAllErrors);
}

// Bit 32 of the options turns the method-other option off; clear, it is on.
TEST_F(LoaderTest, OptionBit32SwitchesTheMethodOtherOption)
{
    for (bool set : {true, false}) {
        SCOPED_TRACE(set);
        // Starts from the opposite of the expected value, so a load that leaves the option alone
        // fails in both rounds.
        g_MethodOtherOption = set;
        GameWriter g;
        g.options.bits = (set ? 1ull << 32 : 0) | (1ull << 29);
        Build(g);
        ASSERT_TRUE(PreScan());
        ASSERT_TRUE(Load()) << g_out;
        EXPECT_EQ(g_MethodOtherOption, !set);
    }
    g_MethodOtherOption = true;
}

TEST_F(LoaderTest, OptionsOfAnotherFormatAreIgnored)
{
    struct Case {
        int32_t marker;
        uint32_t version;
    };
    for (Case c : {Case{0, 2}, Case{-1, 3}}) {
        SCOPED_TRACE(c.marker);
        g_OptionFlags = OPTION_DEFAULT_BITS;
        GameWriter g;
        g.options.marker = c.marker;
        g.options.formatVersion = c.version;
        // Zero differs from the defaults set above, so a chunk that was read after all would show
        // in the flags.
        g.options.bits = 0;
        Build(g);
        ASSERT_TRUE(PreScan());
        ASSERT_TRUE(Load()) << "the dispatcher ignores the reader's result";
        EXPECT_EQ(g_OptionFlags, OPTION_DEFAULT_BITS);
        EXPECT_TRUE(g_ArrayCopyOnWrite);
    }
    // Count 0 still sets every bit.
    GameWriter g;
    g.options.bits = 1ull << 35;
    Build(g);
    ASSERT_TRUE(PreScan());
    ASSERT_TRUE(Load());
    EXPECT_EQ(g_OptionFlags, 1ull << 35);
}

// ---------------------------------------------------------------------------
// Hand-made files for what the writer never makes
// ---------------------------------------------------------------------------

struct Chunk {
    std::string tag;
    std::vector<uint8_t> body;
};

// Writes the FORM header and then tag, length and body of each chunk, without padding in between.
// The size word is filled in last, as the file size less 8. With a GEN8 body of 188 bytes the next
// chunk's body starts at 8 + 8 + 188 + 8 = 212, the number the tests below build on.
std::vector<uint8_t> Container(const std::vector<Chunk>& chunks)
{
    std::vector<uint8_t> f = {'F', 'O', 'R', 'M', 0, 0, 0, 0};
    for (const Chunk& c : chunks) {
        f.insert(f.end(), c.tag.begin(), c.tag.end());
        const size_t at = f.size();
        f.resize(at + 4);
        Put32(f, at, uint32_t(c.body.size()));
        f.insert(f.end(), c.body.begin(), c.body.end());
    }
    Put32(f, 4, uint32_t(f.size() - 8));
    return f;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> b(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) Put32(b, 4 * i++, w);
    return b;
}

// A STRG body of the names "n0" … "n<count - 1>"; nameAt gets each name's
// offset in it.
std::vector<uint8_t> NumberedNames(uint32_t count, std::vector<uint32_t>* nameAt)
{
    // The list at the start is empty: variable records refer to a text by its file offset and do
    // not go through the list. Each name is a length word, the text and a zero byte, and nameAt is
    // the offset of the text, so the caller adds the file offset of the STRG body.
    std::vector<uint8_t> strg = Words({0});
    nameAt->resize(count);
    for (uint32_t e = 0; e < count; ++e) {
        const std::string name = "n" + std::to_string(e);
        const size_t at = strg.size();
        strg.resize(at + 4);
        Put32(strg, at, uint32_t(name.size()));
        (*nameAt)[e] = uint32_t(strg.size());
        strg.insert(strg.end(), name.begin(), name.end());
        strg.push_back(0);
    }
    return strg;
}

// A header body of zeros apart from the version in byte 1. The default of 188 bytes is long enough
// for the versions used here; shorter ones are for the tests of short headers.
std::vector<uint8_t> Gen8(int version, size_t length = 188)
{
    std::vector<uint8_t> b(length, 0);
    if (length > 1) b[1] = uint8_t(version);
    return b;
}

TEST_F(LoaderTest, NegativeChainDistanceMovesBackwards)
{
    // CODE at file offset 8 + 8 + 188 = 204: body = count 1, entry at 212,
    // entry {name 0, length 16, inline code} (version 14: old entries).
    // The chain starts at the second instruction and steps -8 to the first.
    std::vector<uint8_t> code = Words({1, 0, 0, 16, 0x45000000u, 0, 0x45000000u, 0});
    const uint32_t codeBody = 8 + 8 + 188 + 8;
    Put32(code, 4, codeBody + 8);
    // The CODE body starts at 212. Behind the count and one offset the entry lies at 220, with a
    // name word and a length word, so its code starts at 228 and the second instruction, where the
    // chain begins, is at 236.
    const uint32_t second = codeBody + 8 + 8 + 8;
    // Old format: 29-bit distance; -8 keeps the top three bits set.
    Put32(code, 8 + 8 + 8 + 4, 0xE0000000u | (0x1FFFFFF8u));
    // Name text "v" with its length word, placed in a STRG chunk after VARI.
    // Three entries (a body under 32 bytes would be read as no variables);
    // the other two name the same text and have no occurrences.
    std::vector<uint8_t> vari = Words({0, 2, second, 0, 0, 0, 0, 0, 0});
    m_file = Container({{"GEN8", Gen8(14)}, {"CODE", code}, {"VARI", vari}, {"STRG", Words({1, 0, 1, 'v'})}});
    // STRG is the last chunk and has a body of four words: count, offset of the record, length 1
    // and the text. Its file offsets are known once the container is put together, so they are
    // patched in afterwards; the variable names point at the text, at +12.
    const uint32_t strgBody = uint32_t(m_file.size()) - 16;
    Put32(m_file, strgBody + 4, strgBody + 8); // list entry -> length word
    Put32(m_file, strgBody + 8, 1);
    Put32(m_file, strgBody + 12, 'v');
    const uint32_t variBody = codeBody + uint32_t(code.size()) + 8;
    for (uint32_t e = 0; e < 3; ++e) Put32(m_file, variBody + 12 * e, strgBody + 12);
    ASSERT_TRUE(PreScan()) << g_out;
    const int32_t id = Variable_FindOrAddGlobalName("v");
    // The word was 0xFFFFFFF8. The id replaces its low 27 bits, so the two highest distance bits
    // survive next to the three kind bits: 0xF8000000. The first instruction's operand was 0 and
    // holds the bare id.
    EXPECT_EQ(Get32(m_file, second + 4), 0xF8000000u | uint32_t(id)) << "top five bits kept";
    EXPECT_EQ(Get32(m_file, second - 8 + 4), uint32_t(id)) << "the first instruction, 8 bytes back";
}

TEST_F(LoaderTest, NegativeChainDistanceOfTheNewFormat)
{
    // Two references 8 bytes apart; the chain is turned around to start at
    // the second, whose low 28 bits then hold -8 (0xFFFFFF8).
    GameWriter g;
    Add(g, "main", "push.v self.x\npush.v self.x\nret.v\n");
    Build(g);
    // Body needs the chunk table before the pre-scan has run, so the image is set by hand. The
    // first offset in the CODE list leads to an entry record, from which the reader finds the
    // bytecode.
    GameData_SetImage(m_file.data(), uint32_t(m_file.size()));
    CodeEntryInfo entry;
    ASSERT_TRUE(Code_ReadEntry(m_file.data(), m_file.size(), Get32(m_file, Body("CODE") + 4), 17, &entry));
    const uint32_t first = uint32_t(entry.bytecode - m_file.data());
    const uint32_t vari = Body("VARI");
    // A new-format variable entry has five words, with the number of occurrences at +12 and the
    // first occurrence at +16; 12 bytes of header come before entry 0. As written, the chain
    // starts at the first instruction.
    ASSERT_EQ(Get32(m_file, vari + 12 + 16), first);
    Put32(m_file, vari + 12 + 16, first + 8);
    const uint32_t top = Get32(m_file, first + 12) & 0xF0000000u;
    Put32(m_file, first + 12, top | 0x0FFFFFF8u);
    // The first reference is now the last link; its old distance is cleared, while the top five
    // bits stay.
    Put32(m_file, first + 4, Get32(m_file, first + 4) & 0xF8000000u);
    ASSERT_TRUE(PreScan()) << g_out;
    const int32_t id = Variable_GetSlot("x");
    ASSERT_GE(id, VARIABLE_USER_BASE);
    // The distance -8 is 0x0FFFFFF8 in 28 bits. Writing the id clears the low 27, so bit 27 of the
    // distance stays set and shows up as 0x08000000.
    EXPECT_EQ(Get32(m_file, first + 12), top | 0x08000000u | uint32_t(id));
    EXPECT_EQ(Get32(m_file, first + 4) & 0x07FFFFFFu, uint32_t(id)) << "reached 8 bytes back";
}

TEST_F(LoaderTest, ChainVisitsStayWithinTheCodeChunkToTheByte)
{
    // A visit patches the 8 bytes at its offset: the last whole 8 bytes of
    // CODE are in, anything starting before the body or running past its end
    // is out. Offsets relative to the body's start (b) or end (e).
    struct Case {
        const char* what;
        bool fromEnd;
        int32_t offset;
        bool ok;
    };
    const Case cases[] = {
        {"the body's first 8 bytes", false, 0, true},
        {"one byte before the body", false, -1, false},
        {"the body's last 8 bytes", true, -8, true},
        {"one byte past the last 8", true, -7, false},
        {"the body's last 4 bytes", true, -4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_out.clear();
        GameWriter g;
        Add(g, "main", "push.v self.x\nret.v\n");
        Build(g);
        GameData_SetImage(m_file.data(), uint32_t(m_file.size()));
        const uint32_t code = Body("CODE");
        const uint32_t codeEnd = code + Get32(m_file, code - 4);
        const uint32_t vari = Body("VARI");
        ASSERT_EQ(Get32(m_file, vari + 12 + 12), 1u) << "x has one occurrence";
        const uint32_t at = uint32_t(int64_t(c.fromEnd ? codeEnd : code) + c.offset);
        Put32(m_file, vari + 12 + 16, at);
        const bool ok = PreScan();
        EXPECT_EQ(ok, c.ok) << g_out;
        if (c.ok) {
            // The id goes into the operand, 4 bytes after the offset of the occurrence. That is
            // why the last valid start is 8 bytes before the end: from -7 the word would reach one
            // byte past the chunk.
            EXPECT_EQ(Get32(m_file, at + 4) & 0x07FFFFFFu, uint32_t(Variable_GetSlot("x")));
        } else {
            const std::string message = "occurrence 0 of variable x at " + std::to_string(at) + " lies outside the code";
            EXPECT_NE(g_out.find(message), std::string::npos) << g_out;
        }
    }
}

TEST_F(LoaderTest, ShortVariableChunkStillResetsTheNameTables)
{
    // Leaves a name from an earlier game in the tables. The VARI body of 31 bytes is too short to
    // be read as a list, but clearing the tables must not depend on that.
    Variable_InitNameTables(0, 4);
    Variable_FindSlot("left_over");
    ASSERT_GT(Variable_UserNameCount(), 0);
    m_file = Container({{"GEN8", Gen8(17)}, {"VARI", std::vector<uint8_t>(31, 0)}});
    ASSERT_TRUE(PreScan()) << g_out;
    EXPECT_EQ(Variable_GetSlot("left_over"), -1);
}

TEST_F(LoaderTest, ZeroNameReferenceEndsTheVariableList)
{
    // Entry 0 has no name; entry 1 names a text outside the file, which is
    // never read.
    std::vector<uint8_t> vari = Words({0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFF00u, 0, 0, 5, 0});
    m_file = Container({{"GEN8", Gen8(17)}, {"VARI", vari}});
    // Entry 1 also claims five occurrences from offset 0, which would be refused as well. Success
    // therefore shows that the reader stopped at the null name and did not go on.
    ASSERT_TRUE(PreScan()) << g_out;
    EXPECT_EQ(g_VariInstanceCount, 2) << "a zero instance count is read as 2";
}

TEST_F(LoaderTest, LongVariableListReportsItsFirstProblemInEntryOrder)
{
    // Long enough for the names to be read on several threads and in more
    // than one window; every entry names "v" and has no occurrences.
    constexpr uint32_t kEntries = 300000;
    // NullName ends the list, NameOutside makes the name unreadable and ChainTooLong claims one
    // occurrence in a file that has no CODE chunk, where even one is too many.
    enum Edit { NullName, NameOutside, ChainTooLong };
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, Edit>> edits;
        const char* error; // null: the pre-scan succeeds
    };
    const Case cases[] = {
        {"bad name far into the list", {{290000, NameOutside}}, "the name of entry 290000 lies outside the file"},
        {"the earlier of two bad names", {{290001, NameOutside}, {1000, NameOutside}},
         "the name of entry 1000 lies outside the file"},
        {"null name before a bad one", {{280000, NullName}, {290000, NameOutside}}, nullptr},
        {"null name in the first window", {{7, NullName}, {270000, NameOutside}}, nullptr},
        {"broken chain before a bad name", {{5, ChainTooLong}, {100, NameOutside}},
         "v has 1 occurrences, more than the code can hold"},
        {"bad name before a broken chain", {{5, NameOutside}, {100, ChainTooLong}},
         "the name of entry 5 lies outside the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_out.clear();
        std::vector<uint8_t> vari(12 + 20 * size_t(kEntries), 0);
        m_file = Container({{"GEN8", Gen8(17)}, {"VARI", vari}, {"STRG", Words({1, 0, 1, 'v'})}});
        const uint32_t strgBody = uint32_t(m_file.size()) - 16;
        Put32(m_file, strgBody + 4, strgBody + 8);
        const uint32_t variBody = 8 + 8 + 188 + 8;
        for (uint32_t e = 0; e < kEntries; ++e) Put32(m_file, variBody + 12 + 20 * e, strgBody + 12);
        for (const auto& [entry, edit] : c.edits) {
            const uint32_t at = variBody + 12 + 20 * entry;
            if (edit == NullName) Put32(m_file, at, 0);
            if (edit == NameOutside) Put32(m_file, at, 0xFFFFFFF0u);
            if (edit == ChainTooLong) Put32(m_file, at + 12, 1);
        }
        const bool ok = PreScan();
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << g_out;
            EXPECT_GE(Variable_GetSlot("v"), VARIABLE_USER_BASE);
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(g_out.find(c.error), std::string::npos) << g_out;
        // The first and the last match are the same one: although several threads may find
        // problems, the earliest entry's is the one reported.
        EXPECT_EQ(g_out.find("is corrupt"), g_out.rfind("is corrupt")) << "one refusal only\n" << g_out;
    }
}

TEST_F(LoaderTest, LongVariableListHandsOutIdsInEntryOrder)
{
    // Two windows of distinct names "n<entry>", with repeats inside the
    // first window and across the two, and a built-in name. Some entries
    // patch one slot each in CODE; `bad` entries point their chain outside
    // the code instead.
    constexpr uint32_t kEntries = 300000;
    // The repeats test how ids are shared: 10 and 11 next to each other, 262143 and 262144 on both
    // sides of the window border, 270000 and 270001 back to names of the first window. Entry 3 is
    // the built-in variable and takes no user slot.
    const std::vector<std::pair<uint32_t, std::string>> named = {
        {3, "room"}, {10, "dup"}, {11, "dup"}, {262143, "edge"}, {262144, "edge"}, {270000, "dup"}, {270001, "n12"}};
    const std::vector<uint32_t> patched = {3, 10, 11, 12, 262144, 270000, 270001, 299999};
    struct Case {
        const char* what;
        std::vector<uint32_t> bad;
        const char* error; // null: the pre-scan succeeds
    };
    const Case cases[] = {
        {"sound list", {}, nullptr},
        {"two bad chains in one window and one in the next", {270005, 200, 100},
         "occurrence 0 of variable n100 at 4 lies outside the code"},
        {"a bad chain in the second window", {290000}, "occurrence 0 of variable n290000 at 4 lies outside the code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_out.clear();
        std::vector<std::string> names(kEntries);
        for (uint32_t e = 0; e < kEntries; ++e) names[e] = "n" + std::to_string(e);
        for (const auto& [e, name] : named) names[e] = name;
        std::vector<uint8_t> strg = Words({0});
        std::vector<uint32_t> nameAt(kEntries); // within the STRG body
        for (uint32_t e = 0; e < kEntries; ++e) {
            const size_t at = strg.size();
            strg.resize(at + 4);
            Put32(strg, at, uint32_t(names[e].size()));
            nameAt[e] = uint32_t(strg.size());
            strg.insert(strg.end(), names[e].begin(), names[e].end());
            strg.push_back(0);
        }
        // CODE holds a count of 0 and then one slot of 8 bytes per patched entry. There is no code
        // entry, as the chains need only the range of the chunk.
        std::vector<uint8_t> code(4 + 8 * patched.size(), 0), vari(12 + 20 * size_t(kEntries), 0);
        m_file = Container({{"GEN8", Gen8(17)}, {"CODE", code}, {"VARI", vari}, {"STRG", strg}});
        const uint32_t codeBody = 8 + 8 + 188 + 8;
        const uint32_t variBody = codeBody + uint32_t(code.size()) + 8;
        const uint32_t strgBody = variBody + uint32_t(vari.size()) + 8;
        for (uint32_t e = 0; e < kEntries; ++e) Put32(m_file, variBody + 12 + 20 * e, strgBody + nameAt[e]);
        for (size_t i = 0; i < patched.size(); ++i) {
            const uint32_t slot = codeBody + 4 + 8 * uint32_t(i);
            Put32(m_file, slot + 4, 0xA0000000u); // the high bits stay
            Put32(m_file, variBody + 12 + 20 * patched[i] + 12, 1);
            Put32(m_file, variBody + 12 + 20 * patched[i] + 16, slot);
        }
        // An occurrence at file offset 4 lies in the container header, before the code. Entries
        // that are neither bad nor in patched have no occurrences.
        for (uint32_t e : c.bad) {
            Put32(m_file, variBody + 12 + 20 * e + 12, 1);
            Put32(m_file, variBody + 12 + 20 * e + 16, 4);
        }
        const bool ok = PreScan();
        // The ids a reader taking the entries one by one hands out.
        uint32_t lastEntry = kEntries - 1;
        // The refused entry itself counts: its name gets an id before its chain is refused. With
        // bad entries 270005, 200 and 100 the last one is 100, so n100 has an id and n101 has
        // none.
        if (c.error != nullptr) lastEntry = *std::min_element(c.bad.begin(), c.bad.end());
        std::map<std::string, int32_t> expected;
        const int32_t room = Variable_BuiltIn_Find("room");
        for (uint32_t e = 0; e <= lastEntry; ++e) {
            if (names[e] == "room" || expected.count(names[e]) != 0) continue;
            // The next id is the base plus the number of names so far. Entries 0 to 2 get 100000
            // to 100002, room is skipped, n4 gets 100003, dup at entry 10 gets 100009 and n12 gets
            // 100010.
            expected.emplace(names[e], VARIABLE_USER_BASE + int32_t(expected.size()));
        }
        if (c.error != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_NE(g_out.find(c.error), std::string::npos) << g_out;
            EXPECT_EQ(g_out.find("is corrupt"), g_out.rfind("is corrupt")) << "one refusal only\n" << g_out;
            // The names after the refused entry were never added.
            EXPECT_EQ(Variable_GetSlot(("n" + std::to_string(lastEntry + 1)).c_str()), -1);
        } else {
            ASSERT_TRUE(ok) << g_out;
        }
        ASSERT_EQ(Variable_UserNameCount(), int32_t(expected.size()));
        int wrong = 0;
        for (const auto& [name, id] : expected) {
            // Looks the pair up in both directions, by name and by id. At most five failures are
            // printed, as one early slip would shift nearly all of the 300000 names.
            if (Variable_GetSlot(name.c_str()) != id || name != Variable_GetName(id)) {
                if (++wrong <= 5) ADD_FAILURE() << name << " has " << Variable_GetSlot(name.c_str()) << ", not " << id;
            }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(Variable_GetSlot("room"), room);
        for (size_t i = 0; i < patched.size(); ++i) {
            if (patched[i] > lastEntry) continue;
            const std::string& name = names[patched[i]];
            const int32_t id = name == "room" ? room : expected.at(name);
            EXPECT_EQ(Get32(m_file, codeBody + 4 + 8 * i + 4), 0xA0000000u | (uint32_t(id) & 0x07FFFFFFu))
                << "entry " << patched[i];
        }
    }
}

TEST_F(LoaderTest, ChainsMeetingInOneWordAreWalkedInEntryOrder)
{
    // A list long enough to be resolved on several threads. Entry 0 patches
    // slot X with its id (100000). Entry 1's chain starts at slot Y, whose
    // distance leads to X; from X on it reads entry 0's patch as its next
    // distance, which leaves the code.
    constexpr uint32_t kEntries = 9000;
    struct Case {
        const char* what;
        uint32_t count; // of entry 1's chain
        const char* error; // null: the pre-scan succeeds
    };
    const Case cases[] = {
        {"the later entry's patch stays", 2, nullptr},
        {"the next step reads the earlier patch", 3, "occurrence 2 of variable n1 at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_out.clear();
        std::vector<uint32_t> nameAt;
        const std::vector<uint8_t> strg = NumberedNames(kEntries, &nameAt);
        std::vector<uint8_t> code(4 + 8 * 8, 0), vari(12 + 20 * size_t(kEntries), 0);
        m_file = Container({{"GEN8", Gen8(17)}, {"CODE", code}, {"VARI", vari}, {"STRG", strg}});
        const uint32_t codeBody = 8 + 8 + 188 + 8;
        const uint32_t variBody = codeBody + uint32_t(code.size()) + 8;
        const uint32_t strgBody = variBody + uint32_t(vari.size()) + 8;
        const uint32_t slotX = codeBody + 4, slotY = codeBody + 12;
        for (uint32_t e = 0; e < kEntries; ++e) Put32(m_file, variBody + 12 + 20 * e, strgBody + nameAt[e]);
        Put32(m_file, slotX + 4, 0xA0000000u);
        // X is at 216 and Y at 224, so the step from Y to X is -8, kept in the low 28 bits: wordY
        // is 0xAFFFFFF8.
        const uint32_t wordY = 0xA0000000u | ((slotX - slotY) & 0x0FFFFFFFu);
        Put32(m_file, slotY + 4, wordY);
        Put32(m_file, variBody + 12 + 12, 1);
        Put32(m_file, variBody + 12 + 16, slotX);
        Put32(m_file, variBody + 12 + 20 + 12, c.count);
        Put32(m_file, variBody + 12 + 20 + 16, slotY);
        const bool ok = PreScan();
        if (c.error != nullptr) {
            EXPECT_FALSE(ok);
            // After entry 0 the operand at X is 0xA00186A0, whose low 28 bits are 100000. The
            // third visit of entry 1 therefore goes to 216 + 100000 = 100216, far past the 68
            // bytes of code.
            EXPECT_NE(g_out.find(std::string(c.error) + std::to_string(slotX + 100000)), std::string::npos) << g_out;
            continue;
        }
        ASSERT_TRUE(ok) << g_out;
        EXPECT_EQ(Variable_GetSlot("n1"), VARIABLE_USER_BASE + 1);
        EXPECT_EQ(Variable_GetSlot("n8999"), VARIABLE_USER_BASE + 8999);
        // Entry 1 visits X after entry 0, and its id 100001 stays. At Y the high bits are
        // 0xA8000000, as bit 27 of the distance -8 is not overwritten.
        EXPECT_EQ(Get32(m_file, slotX + 4), 0xA0000000u | uint32_t(VARIABLE_USER_BASE + 1));
        EXPECT_EQ(Get32(m_file, slotY + 4), (wordY & 0xF8000000u) | uint32_t(VARIABLE_USER_BASE + 1));
    }
}

TEST_F(LoaderTest, LongChainsOfALongListArePatchedOnce)
{
    // A list long enough to be resolved on several threads, with chains
    // through thousands of slots, as a global used all over the code has.
    // A slot is an instruction and its operand; every operand steps 8 bytes
    // on to the next slot. Names are "n<entry>", ids 100000 + entry.
    constexpr uint32_t kEntries = 9000, kSlots = 20000, kStep = 0xA0000008u;
    // A run of count slots beginning at slot from, walked by one entry; as each operand leads to
    // the next slot, the chain is a plain range of slot numbers.
    struct Chain {
        uint32_t entry, from, count;
    };
    struct Case {
        const char* what;
        uint32_t end; // the entry with a null name (kEntries: none)
        std::vector<Chain> chains; // in entry order
        // Whether the pre-scan is expected to take the list in bulk. Chains that share a slot rule
        // it out, since the result then depends on their order.
        bool bulk;
    };
    // In the third case entry 1 patches slot 4000, inside the range 0 to 4999 of entry 0. In the
    // fourth, entry 5 covers 0 to 5000 and meets entry 0, which begins at 5000, in that one slot.
    // The first two cases have no slot in common.
    const Case cases[] = {
        {"long and short chains", kEntries, {{0, 0, 5000}, {1, 5000, 1}, {2, 5001, 4200}, {8999, 9201, 3}}, true},
        // (The names after the end may or may not have been read by then.)
        {"long chains after the end of the list", 8000,
         {{0, 0, 5000}, {8070, 5000, 4100}, {8140, 9100, 4100}, {8200, 13200, 4100}}, true},
        {"a long chain through a short one's slot", kEntries, {{0, 0, 5000}, {1, 4000, 1}}, false},
        {"two long chains through one slot", kEntries, {{0, 5000, 5000}, {5, 0, 5001}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_out.clear();
        std::vector<uint32_t> nameAt;
        const std::vector<uint8_t> strg = NumberedNames(kEntries, &nameAt);
        std::vector<uint8_t> code(4 + 8 * size_t(kSlots), 0), vari(12 + 20 * size_t(kEntries), 0);
        m_file = Container({{"GEN8", Gen8(17)}, {"CODE", code}, {"VARI", vari}, {"STRG", strg}});
        const uint32_t codeBody = 8 + 8 + 188 + 8;
        const uint32_t variBody = codeBody + uint32_t(code.size()) + 8;
        const uint32_t strgBody = variBody + uint32_t(vari.size()) + 8;
        auto slot = [&](uint32_t i) { return codeBody + 4 + 8 * i; };
        for (uint32_t i = 0; i < kSlots; ++i) Put32(m_file, slot(i) + 4, kStep);
        for (uint32_t e = 0; e < kEntries; ++e)
            Put32(m_file, variBody + 12 + 20 * e, e == c.end ? 0 : strgBody + nameAt[e]);
        // What a walk in entry order leaves: each slot holds the id of the
        // last entry before the end whose chain passes it.
        std::vector<uint32_t> expected(kSlots, kStep);
        for (const Chain& ch : c.chains) {
            Put32(m_file, variBody + 12 + 20 * ch.entry + 12, ch.count);
            Put32(m_file, variBody + 12 + 20 * ch.entry + 16, slot(ch.from));
            // Chains at or after the null name must leave their slots at kStep, although they are
            // written into the file. In the second case slots 5000 to 17299 stay as they were.
            if (ch.entry >= c.end) continue;
            // Going through the chains in entry order lets a later entry overwrite a shared slot:
            // in the third case slot 4000 ends up with 100001 and not 100000.
            for (uint32_t i = ch.from; i < ch.from + ch.count; ++i)
                expected[i] = 0xA0000000u | uint32_t(VARIABLE_USER_BASE + int32_t(ch.entry));
        }
        ASSERT_TRUE(PreScan()) << g_out;
        EXPECT_EQ(Loader_VariablesReadInBulk(), c.bulk);
        EXPECT_EQ(Variable_UserNameCount(), int32_t(std::min(c.end, kEntries)));
        int wrong = 0;
        for (uint32_t i = 0; i < kSlots; ++i) {
            if (Get32(m_file, slot(i) + 4) != expected[i] && ++wrong <= 5)
                ADD_FAILURE() << "slot " << i << " holds " << std::hex << Get32(m_file, slot(i) + 4) << ", not "
                              << expected[i];
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(LoaderTest, NameInsideCodeIsReadAfterTheEarlierPatches)
{
    // Entry 0 names "v" (in STRG) and patches slot A's operand with v's id,
    // 100000 = A0 86 01 00. Entry 1's name record lies in the code around
    // that operand, so entry 1 must see it as entry 0 left it. Entry 1's own
    // chain patches slot C.
    const uint32_t codeBody = 8 + 8 + 188 + 8;
    // Slots are 8 bytes apart, so A is at 216, its operand at 220 and C at 232. The name
    // references of the cases point at A's operand or just behind it.
    const uint32_t slotA = codeBody + 4, slotC = codeBody + 20;
    // The low three bytes of 100000 in little-endian order. The fourth byte of the operand is 0
    // after the patch and ends the text.
    const std::string patchedText = "\xA0\x86\x01";
    struct Case {
        const char* what;
        uint32_t nameRef; // entry 1's name
        std::vector<std::pair<uint32_t, uint32_t>> words; // file offset, value
        bool refused; // entry 1's name is refused once entry 0 has patched
    };
    // The word before a name is its length, and a zero byte must follow the text. In the second
    // case the fourth byte is 1 until the patch clears it. In the third the length is 2, and the
    // patch puts 0x01 where the zero was. In the fourth the patched word is the length itself,
    // which becomes 100000 and runs past the file.
    const Case cases[] = {
        {"text rewritten", slotA + 4, {{slotA, 3}, {slotA + 4, 'w'}}, false},
        {"terminator written by the patch", slotA + 4, {{slotA, 3}, {slotA + 4, 0x01000000u | 'w'}}, false},
        {"terminator overwritten by the patch", slotA + 4, {{slotA, 2}, {slotA + 4, 'w'}}, true},
        {"length word rewritten", slotA + 8, {{slotA + 4, 1}, {slotA + 8, 'w'}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_out.clear();
        std::vector<uint8_t> code(4 + 8 * 3, 0), vari(12 + 20 * 2, 0);
        m_file = Container({{"GEN8", Gen8(17)}, {"CODE", code}, {"VARI", vari}, {"STRG", Words({1, 0, 1, 'v'})}});
        const uint32_t strgBody = uint32_t(m_file.size()) - 16;
        Put32(m_file, strgBody + 4, strgBody + 8);
        const uint32_t variBody = codeBody + uint32_t(code.size()) + 8;
        auto setEntry = [&](uint32_t e, uint32_t name, uint32_t first) {
            Put32(m_file, variBody + 12 + 20 * e, name);
            Put32(m_file, variBody + 12 + 20 * e + 12, 1);
            Put32(m_file, variBody + 12 + 20 * e + 16, first);
        };
        setEntry(0, strgBody + 12, slotA);
        setEntry(1, c.nameRef, slotC);
        for (const auto& [at, value] : c.words) Put32(m_file, at, value);
        const bool ok = PreScan();
        if (c.refused) {
            EXPECT_FALSE(ok);
            EXPECT_NE(g_out.find("the name of entry 1 lies outside the file"), std::string::npos) << g_out;
            continue;
        }
        ASSERT_TRUE(ok) << g_out;
        const int32_t v = Variable_GetSlot("v");
        EXPECT_EQ(v, VARIABLE_USER_BASE);
        EXPECT_LT(Variable_GetSlot("w"), 0) << "the text before the patch is never named";
        const int32_t other = Variable_GetSlot(patchedText.c_str());
        EXPECT_GT(other, v);
        EXPECT_EQ(Get32(m_file, slotC + 4) & 0x07FFFFFFu, uint32_t(other));
    }
}

// ---------------------------------------------------------------------------
// Broken and hostile files
// ---------------------------------------------------------------------------

struct BrokenCase {
    const char* what;
    int version;
    void (*defect)(GameWriter&);
    // Changes the finished bytes, where defect instead asks the writer for damage before the file
    // is built. It gets the test so that it can look up chunk offsets. Either of the two may be
    // null.
    void (*mangle)(std::vector<uint8_t>&, LoaderTest*);
    // Tells which stage must refuse the file. VARI, CODE, STRG and the names in GEN8 are checked
    // by the pre-scan; problems in FUNC, GLOB, OPTN and the room order come out in the load.
    bool preScanFails;
    const char* error; // expected in the output
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.what; }

class BrokenFileTest : public LoaderTest, public ::testing::WithParamInterface<BrokenCase> {
public:
    // Body is a protected member of the fixture; this lets the lambdas in the table call it after
    // their cast.
    uint32_t BodyOf(const char* tag) { return Body(tag); }
};

TEST_P(BrokenFileTest, IsRefusedWithItsError)
{
    const BrokenCase& c = GetParam();
    GameWriter g;
    g.general.bytecodeVersion = c.version;
    Add(g, "a", kShared);
    Add(g, "b", kShared);
    g.globalInitScripts = {0};
    if (c.defect) c.defect(g);
    Build(g);
    if (c.mangle) {
        // The mangling looks chunks up by tag, which needs g_GameData to describe this file
        // already.
        GameData_SetImage(m_file.data(), uint32_t(m_file.size()));
        c.mangle(m_file, this);
    }
    const bool pre = PreScan();
    EXPECT_EQ(pre, !c.preScanFails) << g_out;
    if (pre) {
        EXPECT_FALSE(Load()) << g_out;
    } else {
        EXPECT_FALSE(Load());
    }
    EXPECT_NE(g_out.find(c.error), std::string::npos) << "output:\n" << g_out;
}

const BrokenCase kBroken[] = {
    {"SizeWordTooSmall", 17, [](GameWriter& g) { g.defects.formSizeDelta = -4; }, nullptr, true,
     "Error attempting to load wad file with unexpected size"},
    {"TruncatedInCodeHeader", 17, [](GameWriter& g) { g.defects.truncateChunk = "CODE"; }, nullptr, true,
     "Chunk CODE at offset"},
    {"VariLengthPastEnd", 17, [](GameWriter& g) { g.defects.lengthPastEndChunk = "VARI"; }, nullptr, true,
     "Chunk VARI at offset"},
    {"StringOffsetPastEnd", 17, [](GameWriter& g) { g.defects.badStringOffsets = {{1, std::nullopt}}; }, nullptr,
     true, "Chunk STRG at offset"},
    {"StringOffsetNearTop", 17, [](GameWriter& g) { g.defects.badStringOffsets = {{0, int64_t(0xFFFFFFFE)}}; },
     nullptr, true, "is corrupt: string 0 at offset 4294967294"},
    {"OldCodeEntryPastEnd", 14, [](GameWriter& g) { g.defects.badCodeOffsets = {{1, std::nullopt}}; }, nullptr, true,
     "is corrupt: code entry 1 at offset"},
    {"CodeEntryPastEnd", 17, [](GameWriter& g) { g.defects.badCodeOffsets = {{0, std::nullopt}}; }, nullptr, true,
     "is corrupt: code entry 0 at offset"},
    {"VariDistancePastEnd", 17,
     [](GameWriter& g) { g.defects.brokenChains = {{"VARI", "x", qvgame::ChainDefect::Part::Distance, 0, {}}}; },
     nullptr, true, "occurrence 1 of variable x at"},
    {"VariFirstPastEndOld", 8,
     [](GameWriter& g) { g.defects.brokenChains = {{"VARI", "y", qvgame::ChainDefect::Part::First, 0, {}}}; },
     nullptr, true, "occurrence 0 of variable y at"},
    {"VariCountHuge", 17,
     [](GameWriter& g) {
         g.defects.brokenChains = {{"VARI", "x", qvgame::ChainDefect::Part::Count, 0, int64_t(0xFFFFFFFF)}};
     },
     nullptr, true, "Chunk VARI at offset"},
    {"FuncFirstPastEnd", 17,
     [](GameWriter& g) {
         g.defects.brokenChains = {{"FUNC", "show_debug_message", qvgame::ChainDefect::Part::First, 0, {}}};
     },
     nullptr, false, "occurrence 0 of function show_debug_message at"},
    {"FuncDistanceBackOutOfCodeOld", 14,
     [](GameWriter& g) {
         // A distance of -100000 leads back before the start of the code. It is stored at the
         // first occurrence and takes effect at the second, so occurrence 1 is the one reported.
         g.defects.brokenChains = {
             {"FUNC", "show_debug_message", qvgame::ChainDefect::Part::Distance, 0, int64_t(-100000)}};
     },
     nullptr, false, "occurrence 1 of function show_debug_message at"},
    {"FuncCountPastList", 17, nullptr,
     [](std::vector<uint8_t>& f, LoaderTest* t) { Put32(f, static_cast<BrokenFileTest*>(t)->BodyOf("FUNC"), 1000); },
     false, "Chunk FUNC at offset"},
    {"GlobCountPastList", 17, nullptr,
     [](std::vector<uint8_t>& f, LoaderTest* t) { Put32(f, static_cast<BrokenFileTest*>(t)->BodyOf("GLOB"), 0x40000000u); },
     false, "Chunk GLOB at offset"},
    {"ProjectNameOutsideFile", 17, nullptr,
     [](std::vector<uint8_t>& f, LoaderTest* t) {
         Put32(f, static_cast<BrokenFileTest*>(t)->BodyOf("GEN8") + 40, uint32_t(f.size()) - 2);
     },
     true, "Chunk GEN8 at offset 8 is corrupt: a name lies outside the file"},
    {"RoomOrderPastChunk", 17, nullptr,
     [](std::vector<uint8_t>& f, LoaderTest* t) { Put32(f, static_cast<BrokenFileTest*>(t)->BodyOf("GEN8") + 128, 1u << 30); },
     false, "room order of 1073741824 rooms runs past the end of the chunk"},
    {"OptionConstantCountPastChunk", 17, nullptr,
     [](std::vector<uint8_t>& f, LoaderTest* t) { Put32(f, static_cast<BrokenFileTest*>(t)->BodyOf("OPTN") + 60, 7); },
     false, "Chunk OPTN at offset"},
    {"VariGlobalCountBeyondEntries", 17, nullptr,
     [](std::vector<uint8_t>& f, LoaderTest* t) { Put32(f, static_cast<BrokenFileTest*>(t)->BodyOf("VARI"), 0x7FFFFFFFu); },
     true, "is corrupt: 2147483647 global variables but only"},
    {"VariNameOutsideFile", 17, nullptr,
     [](std::vector<uint8_t>& f, LoaderTest* t) { Put32(f, static_cast<BrokenFileTest*>(t)->BodyOf("VARI") + 12, 0xFFFFFFF0u); },
     true, "the name of entry 0 lies outside the file"},
};

// The name of a case becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BrokenFileTest, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(LoaderTest, ShortHeadersAreRefusedForTheirVersion)
{
    // Each length is one byte short of what the version needs: 128 for 17, 120 for 12, 72 for 8
    // and 44 for 6. For 17, 12 and 6 that is where the room count begins.
    for (auto [version, length] : {std::pair{17, 127}, std::pair{12, 119}, std::pair{8, 71}, std::pair{6, 43}}) {
        SCOPED_TRACE(version);
        g_out.clear();
        m_file = Container({{"GEN8", Gen8(version, length)}});
        EXPECT_FALSE(PreScan());
        EXPECT_NE(g_out.find("Chunk GEN8 at offset 8 is corrupt: a body of " + std::to_string(length) +
                             " bytes is too short for bytecode version " + std::to_string(version)),
                  std::string::npos)
            << g_out;
    }
    // Long enough for the pre-scan, too short for the speed of version 14.
    g_out.clear();
    // The speed takes bytes 172 to 175, so a body of 172 ends just before it. The pre-scan does
    // not read the speed and accepts the file.
    m_file = Container({{"GEN8", Gen8(14, 172)}});
    EXPECT_TRUE(PreScan()) << g_out;
    EXPECT_FALSE(Load());
    EXPECT_NE(g_out.find("the game speed lies past the end of the chunk"), std::string::npos) << g_out;
}

// ---------------------------------------------------------------------------
// The fuzz entry over a corpus of writer-made and mutated files
// ---------------------------------------------------------------------------

TEST_F(LoaderTest, FuzzCorpusOfMutatedFiles)
{
    Output::SetStdoutSink([](const char*, size_t) {});
    std::vector<std::vector<uint8_t>> corpus;
    for (int version : {17, 14, 8}) {
        GameWriter g;
        g.general.bytecodeVersion = version;
        g.general.roomOrder = {0, 1};
        g.options.constants = {{"@@DrawColour", "255"}};
        Add(g, "a", kShared);
        Add(g, "b", kArithmetic);
        Add(g, "c", kString);
        g.globalInitScripts = {0, 2};
        g.endScripts = {1};
        g.AddScript("a", 0);
        g.scripts.push_back({});
        g.scripts.back().missing = true;
        g.AddScript("c", 2, true);
        qvgame::ExtensionDef ext;
        ext.name = "ext";
        ext.files.push_back({});
        ext.files[0].fileName = "ext.dll";
        ext.files[0].functions = {{"ext_fn", "ext_native", 3, 12, 2, {1, 2}}};
        ext.options = {{"flag", "True", 0}};
        g.chunks.push_back(qvgame::BuildExtensionChunk({ext}));
        g.chunks.push_back({"FEAT", {1, 0, 0, 0, 0, 0, 0, 0}, {{4, "feature"}}, "SCPT"});
        g.chunks.push_back({"EMBI", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {{8, "fallbacktexture"}}, "SCPT"});
        std::vector<uint8_t> f;
        std::vector<std::string> errors;
        ASSERT_TRUE(g.Build(f, errors));
        corpus.push_back(f);
    }
    // The unmutated files load, with their feature and fallback texture.
    for (const auto& f : corpus) {
        // Works on a copy because the load patches the file; the corpus must stay as written for
        // the mutations.
        m_file = f;
        ASSERT_TRUE(PreScan());
        ASSERT_TRUE(Load());
        ASSERT_EQ(g_FeatureList.size(), 1u);
        EXPECT_STREQ(g_FeatureList[0], "feature");
        ASSERT_NE(g_FallbackTexture, nullptr);
        EXPECT_STREQ(g_FallbackTexture->name, "fallbacktexture");
        EXPECT_EQ(g_GlobalInitScripts.count, 2u);
        EXPECT_EQ(g_GlobalInitScripts.At(1), 2);
        EXPECT_EQ(g_GameEndScripts.count, 1u);
        EXPECT_EQ(Script_Main_number, 3);
        EXPECT_EQ(Extension_Find("ext"), 0);
    }
    GameData_SetImage(nullptr, 0);
    Function_FreeAll();

    // Deterministic mutations: words set to values near the interesting
    // limits, bytes flipped, files cut short.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int runs = 0;
    // The entry sets up the engine as the fuzz target does; what it set goes
    // again when the test ends, however it ends.
    struct Release {
        ~Release() { LoaderFuzz_Release(); }
    } release;
    g_LoaderFuzzPrepared = 0;
    for (const auto& original : corpus) {
        LLVMFuzzerTestOneInput(original.data(), original.size());
        ASSERT_EQ(g_LoaderFuzzPrepared, int(&original - corpus.data()) + 1) << "the original goes all the way";
    }
    g_LoaderFuzzPrepared = 0;
    for (const auto& original : corpus) {
        for (int i = 0; i < 2000; ++i) {
            std::vector<uint8_t> f = original;
            const int edits = 1 + int(next() % 4);
            for (int e = 0; e < edits; ++e) {
                // Picks an offset from 8 to size - 5: the FORM tag and size word stay intact, so
                // the edit alone does not trip the size check, and a whole word written there
                // still fits.
                const size_t at = 8 + next() % (f.size() - 12);
                const uint32_t values[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, uint32_t(f.size()), uint32_t(f.size() - 4),
                                           uint32_t(next()), 0x80000000u, 0xFFFFFFF8u};
                switch (next() % 3) {
                case 0: Put32(f, at & ~size_t(3), values[next() % 9]); break;
                case 1: f[at] ^= uint8_t(1u << (next() % 8)); break;
                // Moves the word by -32 to 31, which gives offsets and counts that are only just
                // wrong. The sum wraps around, as the arithmetic is unsigned.
                default: Put32(f, at & ~size_t(3), Get32(f, at & ~size_t(3)) + uint32_t(int32_t(next() % 64) - 32)); break;
                }
            }
            // About one file in eight is cut short. The size word is then corrected, so the damage
            // is left for the chunk checks and not caught by the size check; under 8 bytes there
            // is no whole size word to correct.
            if (next() % 8 == 0) {
                f.resize(next() % f.size());
                if (f.size() >= 8) Put32(f, 4, uint32_t(f.size() - 8));
            }
            LLVMFuzzerTestOneInput(f.data(), f.size());
            ++runs;
        }
    }
    EXPECT_EQ(runs, 6000);
    // Mutations that leave the file loadable go on through the game
    // preparation and run their global init scripts.
    EXPECT_GT(g_LoaderFuzzPrepared, 100);
    fprintf(stderr, "loader fuzz: %d mutated inputs without a crash, %d of them loaded and prepared\n", runs,
            g_LoaderFuzzPrepared);
}

} // namespace
