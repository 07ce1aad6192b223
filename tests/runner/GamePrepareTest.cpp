// Game preparation on games made by the writer: the log lines in order, the
// script table with its missing records, global init scripts that run on the
// global object and print through show_debug_message, a game end that stops
// them, a file without code, and the service steps in their order.
#include "tests/runner/PrepFixture.h"

#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/VariableAccess.h"

using qvgame::GameWriter;

namespace preptest {
namespace {

// The four Add calls fix the code indices: qvl_Script_main is entry 0, qvl_Script_helper 1,
// init_first 2 and init_second 3. The script table and the init list below refer to code by these
// numbers, so a new entry put in between shifts them.
TEST_F(PrepTest, PreparationLogsItsStepsAndRunsTheInitScriptsOnTheGlobalObject)
{
    GameWriter g;
    // The first init script stores into self, the second prints what it
    // reads through other: both are the global object.
    Add(g, "qvl_Script_main", Print("main") + "exit.i\n");
    Add(g, "qvl_Script_helper", "exit.i\n");
    Add(g, "init_first", "push.i 7\npop.v.i self.started\n" + Print("first") + "exit.i\n");
    Add(g, "init_second", "push.v other.started\ncall.i show_debug_message argc=1\npopz.v\n" + Print("second") +
                              "exit.i\n");
    // AddScript takes a code index, while the position in the table is the script's own index.
    // With the missing record in between, qvl_Script_helper is script 2 but code entry 1, which
    // the checks on codeIndex tell apart.
    g.AddScript("qvl_Script_main", 0);
    g.scripts.push_back({});
    g.scripts.back().missing = true;
    g.AddScript("qvl_Script_helper", 1);
    // These are code entry indices, not script indices: 2 and 3 run init_first and then
    // init_second. The order matters, since the second reads the variable the first one stores.
    g.globalInitScripts = {2, 3};
    Build(g);

    ASSERT_TRUE(Start()) << g_out;
    // The whole output is compared, so an added or moved log line fails here. The 7 between first
    // and second is the stored variable printed by init_second, and these three lines fall between
    // script and timeline preparation.
    EXPECT_EQ(g_out, "Audio_Init()\n"
                     "Game_Prepare()\n"
                     "Script_Prepare() \n"
                     "first\n"
                     "7\n"
                     "second\n"
                     "TimeLine_Prepare() \n"
                     "Object_Prepare() \n"
                     "Room_Prepare() \n"
                     "Finished PrepareGame() \n");
    EXPECT_TRUE(g_boxes.empty());

    // The table: a null record is "Missing Func", does not exist and does
    // not resolve; plain and 100000-based indices agree.
    ASSERT_EQ(Script_Main_number, 3);
    EXPECT_STREQ(Script_Main_names[0], "qvl_Script_main");
    EXPECT_STREQ(Script_Main_names[1], "Missing Func");
    EXPECT_STREQ(Script_Main_names[2], "qvl_Script_helper");
    // Index 3 is one past the table and -1 lies before it; in the based form they become 100003
    // and 99999. Both forms have to give the same answer in range, for the missing record and out
    // of range.
    for (int32_t i : {0, 1, 2, 3, -1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Script_Exists(i), Script_Exists(FUNCTION_ID_SCRIPT_BASE + i));
    }
    EXPECT_TRUE(Script_Exists(2));
    EXPECT_FALSE(Script_Exists(1));
    EXPECT_FALSE(Script_Exists(3));
    EXPECT_EQ(IdOf("qvl_Script_helper"), FUNCTION_ID_SCRIPT_BASE + 2);
    EXPECT_EQ(IdOf("Missing Func"), -1);

    // Every script has its code entry, and it runs.
    ASSERT_NE(g_ScriptTable[0]->code, nullptr);
    EXPECT_EQ(g_ScriptTable[0]->code->codeIndex, 0);
    ASSERT_NE(g_ScriptTable[2]->code, nullptr);
    EXPECT_EQ(g_ScriptTable[2]->code->codeIndex, 1);
    g_out.clear();
    ASSERT_TRUE(Script_Perform(FUNCTION_ID_SCRIPT_BASE, g_GlobalObject, g_GlobalObject, 0, nullptr, nullptr));
    EXPECT_EQ(g_out, "main\n");

    const RValue* started = g_GlobalObject->FindVariable("started");
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(RValue_GetKind(started), uint32_t(VALUE_REAL));
    EXPECT_EQ(started->real, 7.0);
    EXPECT_EQ(g_GlobalInitCodeCount, 2);
}

// Asks for a game end from within a script by leaving a pending room change. It does not stop the
// caller: the script that calls it goes on to its own exit.
void EndTheGame(RValue&, CInstance*, CInstance*, int32_t, RValue*) { g_PendingRoomChange = ROOM_CHANGE_END; }

TEST_F(PrepTest, AGameEndStopsTheRemainingInitScripts)
{
    // The pre-scan registers the builtins through this hook, so the extra function is added there,
    // after the engine's own, and its name is known when the load resolves the call in b.
    Loader_SetBuiltinRegistration([] {
        InitQVLFunctions();
        Function_Add("test_end_game", EndTheGame, 0);
    });
    GameWriter g;
    Add(g, "a", Print("a") + "exit.i\n");
    Add(g, "b", "call.i test_end_game argc=0\npopz.v\n" + Print("b") + "exit.i\n");
    Add(g, "c", Print("c") + "exit.i\n");
    g.globalInitScripts = {0, 1, 2};
    Build(g);
    ASSERT_TRUE(Start()) << g_out;
    // Script b asks for the end before it prints, and its b still appears: the request is looked
    // at between scripts, not in the middle of one. The count of 2 below therefore includes b.
    EXPECT_NE(g_out.find("a\nb\n"), std::string::npos) << g_out;
    EXPECT_EQ(g_out.find("c\n"), std::string::npos) << "the third init script must not run:\n" << g_out;
    EXPECT_EQ(g_GlobalInitCodeCount, 2);
    EXPECT_NE(g_out.find("Finished PrepareGame() \n"), std::string::npos) << "the preparation itself goes on";
}

TEST_F(PrepTest, AFileWithoutCodeFailsToCompileTheScripts)
{
    GameWriter g;
    // Without a code chunk the pre-scan and the load still succeed, and the script exists with its
    // name and source text; it is Game_Prepare that needs compiled code and gives up.
    g.writeCodeChunk = false;
    g.scripts.push_back({});
    g.scripts.back().name = "from_source";
    g.scripts.back().sourceText = "show_debug_message(1);";
    Build(g);
    ASSERT_TRUE(PreScan()) << g_out;
    ASSERT_TRUE(Load()) << g_out;
    ASSERT_EQ(Script_Main_number, 1);
    EXPECT_TRUE(Script_Exists(0));
    g_out.clear();
    EXPECT_FALSE(Game_Prepare());
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], "Failed to compile the scripts.");
    EXPECT_NE(g_out.find("COMPILATION ERROR in Script: from_source\n"), std::string::npos) << g_out;
    EXPECT_EQ(g_out.find("TimeLine_Prepare"), std::string::npos) << "start-up stops there";
}

// The service steps, recorded in the order they are called.
std::vector<std::string> g_calls;
CScriptObject* g_prototype = nullptr;
bool g_sequencesOk = true;
int g_polls = 0;

// The recorded steps append a line to g_calls, with the argument where there is one, so order and
// values can be compared as one list. The two debugger queries append nothing.
GamePrepareServices RecordingServices()
{
    GamePrepareServices s{};
    s.audioInit = [] { g_calls.push_back("audio"); };
    s.gamepadInit = [] { g_calls.push_back("gamepad"); };
    s.applyStartingDrawColour = [] { g_calls.push_back("colour"); };
    s.setFrameRate = [](double fps) { g_calls.push_back("fps " + std::to_string(int(fps))); };
    s.resetBuiltinVariables = [] { g_calls.push_back("variables"); };
    s.setCursor = [](int32_t c) { g_calls.push_back("cursor " + std::to_string(c)); };
    s.setDefaultSamplers = [] { g_calls.push_back("samplers"); };
    s.methodPrototype = [] {
        g_calls.push_back("method prototype");
        return g_prototype;
    };
    // A small model of a debugger that connects after three polls: with g_polls at 0 a wait is
    // requested and nothing is connected, each poll adds one, and at 3 both answers flip. Without
    // the reset to 0 in each case the wait would be skipped.
    s.debuggerWaitRequested = [] { return g_polls < 3; };
    s.debuggerConnected = [] { return g_polls >= 3; };
    s.debugPoll = [] {
        ++g_polls;
        g_calls.push_back("poll");
    };
    s.sequencePrepare = [] {
        g_calls.push_back("sequences");
        return g_sequencesOk;
    };
    s.saveRenderStates = [] { g_calls.push_back("render states"); };
    return s;
}

TEST_F(PrepTest, ServiceStepsRunInOrder)
{
    g_prototype = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_PROTOTYPE);
    ASSERT_NE(g_prototype, nullptr);
    GameWriter g;
    g.general.gameSpeed = 30.0f;
    Add(g, "init", Print("init") + "exit.i\n");
    g.globalInitScripts = {0};
    Build(g);

    struct Case {
        const char* what;
        bool noAudio;
        bool cursorShown;
        bool sequencesOk;
        std::vector<std::string> calls;
        bool result;
    };
    const std::vector<std::string> polls = {"poll", "poll", "poll"};
    const Case cases[] = {
        {"all", false, true, true,
         {"audio", "gamepad", "colour", "fps 30", "variables", "cursor 0", "samplers", "method prototype", "poll",
          "poll", "poll", "sequences", "render states"},
         true},
        {"no audio, no cursor", true, false, true,
         {"gamepad", "colour", "fps 30", "variables", "cursor -1", "samplers", "method prototype", "poll", "poll",
          "poll", "sequences", "render states"},
         true},
        {"sequences fail", false, true, false,
         {"audio", "gamepad", "colour", "fps 30", "variables", "cursor 0", "samplers", "method prototype", "poll",
          "poll", "poll", "sequences"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_calls.clear();
        g_boxes.clear();
        g_polls = 0;
        g_sequencesOk = c.sequencesOk;
        g_RunnerOptions.noAudio = c.noAudio;
        g_GamePrepareServices = RecordingServices();
        ASSERT_TRUE(PreScan());
        ASSERT_TRUE(Load());
        // The general information set the target frame rate while it loaded.
        EXPECT_EQ(g_calls, std::vector<std::string>{"fps 30"});
        // The load has already called setFrameRate once. That call is checked and cleared, since
        // the lists of the cases hold the second one, made by the preparation itself.
        g_calls.clear();
        // Bit 4 shows the cursor. It is cleared after the load, which sets the option flags itself
        // and would undo an earlier change.
        if (!c.cursorShown) g_OptionFlags &= ~(1ull << 4);
        g_out.clear();
        EXPECT_EQ(Game_Prepare(), c.result);
        EXPECT_EQ(g_calls, c.calls);
        // The wait comes after the script table is ready and before the first init script, so init
        // prints when the debugger is already connected.
        EXPECT_NE(g_out.find("Script_Prepare() \nWaiting for debugger to connect...\ninit\n"), std::string::npos)
            << g_out;
        if (c.result) {
            EXPECT_TRUE(g_boxes.empty());
        } else {
            EXPECT_EQ(g_boxes, std::vector<std::string>{"Failed to prepare Sequences"});
            EXPECT_EQ(g_out.find("Finished PrepareGame"), std::string::npos);
        }
    }
}

TEST_F(PrepTest, GlobalObjectAndObjectContainerAcrossLoads)
{
    GameWriter g;
    Add(g, "qvl_Script_one", "exit.i\n");
    g.AddScript("qvl_Script_one", 0);
    g.AddScript("qvl_Script_two", 0);
    Build(g);
    ASSERT_TRUE(PreScan());
    ASSERT_TRUE(Load()) << g_out;
    CScriptObject* global = g_GlobalObject;
    ASSERT_NE(global, nullptr);
    ASSERT_NE(g_ObjectContainer, nullptr);
    EXPECT_EQ(global->prototype, Struct_GetRootPrototype());
    const RValue* member = global->FindVariable("@@ObjectContainer@@");
    ASSERT_NE(member, nullptr);
    ASSERT_EQ(RValue_GetKind(member), uint32_t(VALUE_OBJECT));
    EXPECT_EQ(member->obj, g_ObjectContainer);
    EXPECT_EQ(g_out.find("Script_Init called"), std::string::npos) << "no table before the first load";

    // The next load empties the same global object and replaces the table.
    global->AddReal("left_over", 1.0);
    g_out.clear();
    ASSERT_TRUE(Load()) << g_out;
    EXPECT_EQ(g_GlobalObject, global);
    EXPECT_EQ(global->FindVariable("left_over"), nullptr);
    EXPECT_NE(global->FindVariable("@@ObjectContainer@@"), nullptr);
    EXPECT_NE(g_out.find("Script_Init called with Script_Main_number 2\n"), std::string::npos) << g_out;
    EXPECT_EQ(Script_Main_number, 2);
}

TEST_F(PrepTest, BrokenScriptRecordsAreRefused)
{
    GameWriter g;
    Add(g, "qvl_Script_one", "exit.i\n");
    g.AddScript("qvl_Script_one", 0);
    Build(g);
    ASSERT_TRUE(PreScan());
    const GameChunk* scpt = g_GameData.Find(ChunkTag("SCPT"));
    ASSERT_NE(scpt, nullptr);
    struct Case {
        const char* what;
        uint32_t at;    // body offset
        uint32_t value;
        const char* error;
    };
    uint32_t record;
    // The chunk body starts with the record count, followed by one file offset per record. The
    // word at body + 4 is therefore where record 0 lies, and the record starts with its name
    // reference.
    memcpy(&record, m_file.data() + scpt->body + 4, 4);
    const std::vector<uint8_t> original = m_file;
    const Case cases[] = {
        {"count past the list", 0, 1000, "the script list does not fit in the chunk"},
        {"record past the end", 4, uint32_t(m_file.size()), "script record 0 at offset"},
        {"name outside the file", record - scpt->body, 0xFFFFFFF0u, "script record 0 at offset"},
        {"null name", record - scpt->body, 0, "script record 0 at offset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_file = original;
        // Offsets in the cases count from the chunk body. As record is a file offset, record -
        // scpt->body gives the position of the name reference in the same terms.
        memcpy(m_file.data() + scpt->body + c.at, &c.value, 4);
        g_out.clear();
        ASSERT_TRUE(PreScan());
        EXPECT_FALSE(Load());
        EXPECT_NE(g_out.find(std::string("Chunk SCPT at offset ") + std::to_string(scpt->start) + " is corrupt: " +
                             c.error),
                  std::string::npos)
            << g_out;
        EXPECT_EQ(Script_Main_number, 0) << "no half-read table is left";
    }
}

} // namespace
} // namespace preptest
