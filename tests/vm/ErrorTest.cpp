/*
 * Follows an error raised in the VM from its formatted message to where it ends up: printed,
 * recorded, shown in a dialog, or thrown through a hook. Which road it takes depends on global
 * flags, so the fixture resets them before a test, and tests that raise a second error first clear
 * g_GameEndingAfterError, since VM_Error drops errors while it is set. Reports get their script
 * name and line from a hand-built execution context with a line record and source text. The last
 * tests cover the growing text buffer by itself, including its use from two threads.
 */
#include "vm/Error.h"

#include "Platform/ErrorHook.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "host/dialog/ErrorDialog.h"
#include "vm/LineTable.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/TextOutputBuffer.h"
#include "vm/VMExec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_out;
void CaptureStdout(const char* text, size_t len) { g_out.append(text, len); }

// The null entry is on purpose: object 2 lies within the count of 3 but has no name, and must
// print as <undefined> just like object 7, which lies past the end.
const char* const kObjectNames[] = {"obj_wall", "obj_player", nullptr};
const char* const kRoomNames[] = {"rm_title", "rm_start"};
const char* const kTimelineNames[] = {"tl_intro"};

struct CapturedReport {
    std::string message, longMessage, script;
    int32_t line;
    std::vector<std::string> stack;
};

// Stands in for the script exception. It copies the strings so that a test can still read them
// after the stack has unwound, and since it throws, VM_Error does not return to its caller.
void RaiseCaptured(const VMErrorReport& r)
{
    CapturedReport c{r.message, r.longMessage, r.script, r.line, {}};
    for (int32_t i = 0; i < r.stackLineCount; ++i) c.stack.emplace_back(r.stackLines[i]);
    throw c;
}
bool OnMainThread() { return true; }

// The error state is global and outlives a test, so SetUp puts back what an earlier test may have
// changed. With these values an error is a Create Event of obj_player, dialogs are off and no
// throw hook is installed, which gives the header that many tests expect.
class ErrorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_out.clear();
        Output::SetStdoutSink(CaptureStdout);
        Output::SetCaptureEnabled(false);
        host::ErrorDialog_ClearRecord();
        g_ErrorsSuppressed = g_ErrorWhileSuppressed = g_ErrorOccurred = false;
        g_GameEndingAfterError = g_ShowErrorDialogs = g_AbortOnAllErrors = false;
        g_ErrorOnWarning = g_BreakOnError = false;
        g_VariableNameTablesExist = false;
        g_Headless = false;
        g_CurrentEventType = 0;
        g_CurrentEventNumber = 0;
        g_CurrentEventObject = 1;
        g_CurrentContext = nullptr;
        g_PendingRoomChange = ROOM_CHANGE_NONE;
        g_RunnerQuitRequested = false;
        g_ObjectNames = {kObjectNames, 3};
        g_RoomNames = {kRoomNames, 2};
        g_TimelineNames = {kTimelineNames, 1};
        g_CurrentRoomIndex = 1;
        VM_SetErrorThrowHook(nullptr, nullptr);
    }
    void TearDown() override
    {
        Output::SetStdoutSink(nullptr);
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_CurrentContext = nullptr;
        g_VariableNameTablesExist = false;
        g_ObjectNames = {nullptr, 0};
        g_RoomNames = {nullptr, 0};
        g_TimelineNames = {nullptr, 0};
    }

    static std::string LastError() { return g_LastError && g_LastError->text ? g_LastError->text : "<none>"; }
};

// A line record as the debug-symbols file lays it out: the count of 32-bit
// words, then {bytecode offset, character position} pairs.
struct LineRecord {
    std::vector<int32_t> words;
    explicit LineRecord(std::initializer_list<CodeLinePair> pairs)
    {
        words.push_back(static_cast<int32_t>(pairs.size() * 2));
        for (const CodeLinePair& p : pairs) {
            words.push_back(p.offset);
            words.push_back(p.position);
        }
    }
    // Skips the count, which stays in the word just before the returned pointer. The cast needs
    // CodeLinePair to be exactly two 32-bit words, and the pointer holds only as long as words is
    // not resized.
    const CodeLinePair* Pairs() const { return reinterpret_cast<const CodeLinePair*>(words.data() + 1); }
};

// A script called from an object's step event: the script's context has one
// open call whose frame records the event as the caller.
struct ScriptInEvent {
    const char* scriptSource = "var a = 1;\nshow(a);\nreturn a;";
    const char* eventSource = "x = 1;\nscr_foo();\n";
    LineRecord scriptLines{{0, 0}, {8, 11}, {16, 20}};
    LineRecord eventLines{{0, 0}, {4, 7}};
    alignas(16) uint8_t stack[1024] = {};
    VMExecContext ctx = {};
    // Points into this object's own stack, as ctx.stack does, so a copy of the struct would still
    // refer to the first one.
    VMFrame* frame = reinterpret_cast<VMFrame*>(stack + 512);

    ScriptInEvent()
    {
        ctx.stack = stack;
        ctx.stackSize = sizeof stack;
        ctx.name = "qvl_Script_foo";
        ctx.lineRecord = scriptLines.Pairs();
        ctx.sourceText = scriptSource;
        ctx.currentInstruction = 12; // inside line 2
        ctx.length = 64;
        ctx.pc = 16;
        ctx.callDepth = 1;
        ctx.frame = frame;
        frame->marker = VMFRAME_MARKER;
        frame->callerFrame = -1;
        // While this event's frame is on the call stack, reports say action number 0; without it
        // they say 1.
        frame->name = "qvl_Object_obj_player_Step_0";
        frame->lineRecord = eventLines.Pairs();
        frame->sourceText = eventSource;
        frame->returnPC = 8; // after the call on line 2
    }
};

TEST_F(ErrorTest, HeaderFormsByEventType)
{
    // The object field indexes the object names, except for type 100000, where it picks the
    // timeline and number is the time step. Type -2 ignores both and takes the room from
    // g_CurrentRoomIndex, and type -1 takes the shader's name and kind from their own globals.
    struct Case {
        int32_t type, number, object;
        bool fragment;
        const char* expected;
    } cases[] = {
        {0, 0, 1, false, "ERROR in action number 1\nof Create Event for object obj_player:\nmsg"},
        {2, 3, 0, false, "ERROR in action number 1\nof Alarm Event for alarm 3 for object obj_wall:\nmsg"},
        {3, 2, 2, false, "ERROR in action number 1\nof  Step Event2 for object <undefined>:\nmsg"},
        {8, 0, 7, false, "ERROR in action number 1\nof Draw Event for object <undefined>:\nmsg"},
        {100000, 30, 0, false, "ERROR in action number 1\nat time step30 of time line tl_intro:\nmsg"},
        {100000, 5, 4, false, "ERROR in action number 1\nat time step5 of time line <undefined>:\nmsg"},
        {-2, 0, 0, false, "FATAL ERROR in Room Creation Code for room rm_start\n\n\nmsg\n"},
        {-1, 0, 0, true, "FATAL ERROR in Fragment Shader compilation\n\nShaderName: sh_glow\n\n\nmsg\n"},
        {-1, 0, 0, false, "FATAL ERROR in Vertex Shader compilation\n\nShaderName: sh_glow\n\n\nmsg\n"},
    };
    g_ErrorShaderName = "sh_glow";
    for (const Case& c : cases) {
        g_CurrentEventType = c.type;
        g_CurrentEventNumber = c.number;
        g_CurrentEventObject = c.object;
        g_ErrorShaderFragment = c.fragment;
        char header[32768];
        EXPECT_STREQ(VM_FormatErrorHeader(header, sizeof header, 1, "msg"), c.expected) << c.type;
    }
    g_CurrentRoomIndex = 5;
    g_CurrentEventType = -2;
    char header[256];
    EXPECT_STREQ(VM_FormatErrorHeader(header, sizeof header, 1, nullptr),
                 "FATAL ERROR in Room Creation Code for room <undefined>\n\n\n\n");
    // SetUp does not reset the shader name, so the test has to.
    g_ErrorShaderName = nullptr;
}

TEST_F(ErrorTest, ErrorOutsideScriptIsShownRecordedPrintedAndEndsTheGame)
{
    const char* expected = "ERROR in action number 1\nof Create Event for object obj_player:\nbad value 5 (50%)\n";
    VM_Error("bad value %d (%s)", 5, "50%");
    // The report ends with one line feed of its own and printing adds another. The 50% comes from
    // an argument and must come out unchanged, which would fail if the finished message were used
    // as a format again.
    EXPECT_EQ(g_out, std::string("ERROR!!! :: ") + expected + "\n");
    EXPECT_EQ(LastError(), expected);
    EXPECT_TRUE(g_ErrorOccurred);
    EXPECT_TRUE(g_GameEndingAfterError);
    EXPECT_EQ(g_PendingRoomChange, ROOM_CHANGE_QUIT_AFTER_ERROR);
    EXPECT_TRUE(g_RunnerQuitRequested);
    EXPECT_EQ(host::ErrorDialog_ShownCount(), 0); // dialogs are off

    // Once the game is ending, later errors are dropped.
    g_out.clear();
    VM_Error("second");
    EXPECT_EQ(g_out, "");
    EXPECT_EQ(LastError(), expected);
}

TEST_F(ErrorTest, MessagesAreCutAt1023Bytes)
{
    const std::string big(2000, 'x');
    g_CurrentEventType = -2;
    VM_Error("%s", big.c_str());
    const std::string last = LastError();
    const std::string prefix = "FATAL ERROR in Room Creation Code for room rm_start\n\n\n";
    ASSERT_EQ(last.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(last.size(), prefix.size() + 1023 + 2); // message, then the header's and the report's line feeds
}

TEST_F(ErrorTest, RoomCreationCodeErrorBeginsWithRoomName)
{
    g_CurrentEventType = -2;
    VM_Error("oops");
    EXPECT_EQ(LastError(), "FATAL ERROR in Room Creation Code for room rm_start\n\n\noops\n\n");
}

TEST_F(ErrorTest, SuppressedErrorOnlySetsTheFlag)
{
    g_ShowErrorDialogs = true;
    g_ErrorsSuppressed = true;
    // Comparing the pointer shows that the record was not replaced at all, even by an equal text.
    // Dialogs are switched on so that a count of zero proves something.
    RefString* before = g_LastError;
    VM_Error("probe %d", 1);
    EXPECT_TRUE(g_ErrorWhileSuppressed);
    EXPECT_FALSE(g_ErrorOccurred);
    EXPECT_FALSE(g_GameEndingAfterError);
    EXPECT_EQ(g_LastError, before);
    EXPECT_EQ(g_out, "");
    EXPECT_EQ(host::ErrorDialog_ShownCount(), 0);
    EXPECT_EQ(g_PendingRoomChange, ROOM_CHANGE_NONE);
}

TEST_F(ErrorTest, ReportOfScriptNamesPositionAndOutermostObjectEvent)
{
    ScriptInEvent s;
    g_CurrentContext = &s.ctx;
    g_CurrentEventType = 3;
    g_CurrentEventNumber = 0;
    VM_Error("boom");
    EXPECT_EQ(LastError(),
              "ERROR in action number 0\nof  Step Event0 for object obj_player:\nboom\n"
              " at qvl_Script_foo (line 2) - show(a);\n");
}

TEST_F(ErrorTest, ThrowRoadCarriesMessageReportScriptLineAndStack)
{
    ScriptInEvent s;
    g_CurrentContext = &s.ctx;
    g_CurrentEventType = 3;
    // An error is thrown only if a hook is installed, the variable name tables exist and the
    // second function says this is the main thread. Otherwise it takes the show road.
    VM_SetErrorThrowHook(RaiseCaptured, OnMainThread);
    g_VariableNameTablesExist = true;
    try {
        VM_Error("fn argument 1 incorrect type (string) expecting a Number (QBGI32)");
        FAIL() << "no exception";
    } catch (const CapturedReport& r) {
        EXPECT_EQ(r.message, "fn argument 1 incorrect type (string) expecting a Number (QBGI32)");
        EXPECT_EQ(r.longMessage,
                  "ERROR in action number 0\nof  Step Event0 for object obj_player:\n"
                  "fn argument 1 incorrect type (string) expecting a Number (QBGI32)\n"
                  " at qvl_Script_foo (line 2) - show(a);\n");
        EXPECT_EQ(r.script, "qvl_Script_foo");
        EXPECT_EQ(r.line, 2);
        // The failing script comes first, without its source text, because the long message
        // already quotes it; the caller's entry does quote its line.
        EXPECT_EQ(r.stack, (std::vector<std::string>{"qvl_Script_foo (line 2)",
                                                     "qvl_Object_obj_player_Step_0 (line 2) - scr_foo();"}));
    }
    EXPECT_FALSE(g_ErrorOccurred); // thrown, not shown

    // Without the object event on the stack the action number stays 1.
    s.ctx.callDepth = 0;
    try {
        VM_Error("again");
        FAIL() << "no exception";
    } catch (const CapturedReport& r) {
        EXPECT_EQ(r.longMessage.rfind("ERROR in action number 1\n", 0), 0u) << r.longMessage;
        EXPECT_EQ(r.stack, std::vector<std::string>{"qvl_Script_foo (line 2)"});
    }

    // A caller without a line record gives its name alone.
    s.ctx.callDepth = 1;
    s.frame->lineRecord = nullptr;
    try {
        VM_Error("third");
        FAIL() << "no exception";
    } catch (const CapturedReport& r) {
        EXPECT_EQ(r.stack, (std::vector<std::string>{"qvl_Script_foo (line 2)", "qvl_Object_obj_player_Step_0"}));
        EXPECT_EQ(r.longMessage.rfind("ERROR in action number 0\n", 0), 0u);
    }
}

TEST_F(ErrorTest, ThrowRoadOutsideScriptUsesHeaderAloneAndUnknownScript)
{
    VM_SetErrorThrowHook(RaiseCaptured, OnMainThread);
    g_VariableNameTablesExist = true;
    try {
        VM_Error("no script");
        FAIL() << "no exception";
    } catch (const CapturedReport& r) {
        // Unlike the text of the show road, the thrown one has no line feed after the message
        // here.
        EXPECT_EQ(r.longMessage, "ERROR in action number 1\nof Create Event for object obj_player:\nno script");
        EXPECT_EQ(r.script, "unknown");
        EXPECT_EQ(r.line, 0);
        EXPECT_TRUE(r.stack.empty());
    }
}

TEST_F(ErrorTest, ShowRoadWhileNameTablesMissingOrOffMainThread)
{
    VM_SetErrorThrowHook(RaiseCaptured, OnMainThread);
    EXPECT_NO_THROW(VM_Error("before the tables")); // flag still false
    EXPECT_TRUE(g_ErrorOccurred);

    // The first error has set this flag, and the next one would be dropped before it reached the
    // thread check.
    g_GameEndingAfterError = false;
    g_VariableNameTablesExist = true;
    VM_SetErrorThrowHook(RaiseCaptured, [] { return false; });
    g_out.clear();
    EXPECT_NO_THROW(VM_Error("worker thread"));
    EXPECT_NE(g_out.find("worker thread"), std::string::npos);
}

TEST_F(ErrorTest, ReportNamesFunctionFromLineDirectiveAndCodeWithoutLineRecord)
{
    const char* source = "a();\n#line qvl_Script_inner 40\nb();\n";
    // The directive's line ends at character 30, so b() starts at 31, and instruction 6 falls
    // under the pair {4, 31}. The directive gives both a name and a number: its own line counts as
    // 40, so the line after it is 41 of qvl_Script_inner.
    LineRecord lines{{0, 0}, {4, 31}};
    VMExecContext ctx = {};
    ctx.name = "qvl_Script_outer";
    ctx.lineRecord = lines.Pairs();
    ctx.sourceText = source;
    ctx.currentInstruction = 6;
    g_CurrentContext = &ctx;
    VM_Error("x");
    EXPECT_EQ(LastError(), "ERROR in action number 1\nof Create Event for object obj_player:\nx\n"
                           " at qvl_Script_inner (line 41) - b();\n");

    g_GameEndingAfterError = false;
    ctx.lineRecord = nullptr;
    VM_Error("y");
    EXPECT_EQ(LastError(), "ERROR in action number 1\nof Create Event for object obj_player:\ny\nat qvl_Script_outer\n");
}

TEST_F(ErrorTest, FatalErrorWhileSuppressedFinishesTheContext)
{
    ScriptInEvent s;
    g_ErrorsSuppressed = true;
    VM_FatalError(&s.ctx, "DoAdd :: Execution Error");
    EXPECT_TRUE(g_ErrorWhileSuppressed);
    // With errors suppressed the call returns. Moving pc to the end of the code and dropping the
    // open calls leaves the context nothing more to run.
    EXPECT_EQ(s.ctx.pc, s.ctx.length);
    EXPECT_EQ(s.ctx.callDepth, 0);
    EXPECT_EQ(g_out, "");
}

TEST_F(ErrorTest, FatalErrorReportsThenExitsWithMinusOne)
{
    // The block runs in a child process, so the flags and sinks it changes do not reach this one.
    // A status of -1 arrives as 255, because the parent sees only its low eight bits. The pattern
    // is matched against the child's stderr.
    EXPECT_EXIT(
        {
            Output::SetStdoutSink(nullptr);
            g_ShowErrorDialogs = true; // the headless dialog prints on stderr
            VM_FatalError(nullptr, "DoAdd :%d: illegal array use", 1);
        },
        ::testing::ExitedWithCode(255), "DoAdd :1: illegal array use");
}

TEST_F(ErrorTest, WarningsPrintWithPositionOrRaiseErrors)
{
    VM_Warning("low fuel %d%%", 5);
    EXPECT_EQ(g_out, "Warning! - <unknown>(0) : low fuel 5%\n");

    ScriptInEvent s;
    g_CurrentContext = &s.ctx;
    g_out.clear();
    VM_Warning("careful");
    EXPECT_EQ(g_out, "Warning! - qvl_Script_foo(2) : careful\n");
    EXPECT_FALSE(g_ErrorOccurred);

    // Raised as an error, the text is the message itself, percent signs and all.
    g_CurrentContext = nullptr;
    g_ErrorOnWarning = true;
    g_out.clear();
    VM_Warning("%s", "100%d sure %s");
    EXPECT_TRUE(g_ErrorOccurred);
    EXPECT_EQ(LastError(), "ERROR in action number 1\nof Create Event for object obj_player:\n100%d sure %s\n");
}

TEST_F(ErrorTest, DebugPrintfWritesToDebugChannel)
{
    Output::SetCaptureEnabled(true);
    Output::TakeCapture();
    Debug_Printf("value=%d", 42);
    EXPECT_EQ(g_out, "value=42");
    EXPECT_EQ(Output::TakeCapture(), "value=42");
}

TEST_F(ErrorTest, DialogShowsReformattedTextAndAbortEndsTheGame)
{
    g_ShowErrorDialogs = true;
    const std::string rule = "\r\n" + std::string(43, '_') + "\r\n";
    // The dialog text starts with the rule and uses \r\n throughout. In the fourth case \r\n, \n\r
    // and a lone \r each count as one break, so its four words come out on four lines.
    struct Case {
        const char* text;
        std::string shown;
    } cases[] = {
        {"one\ntwo", rule + "one\r\ntwo"},
        {"one\n\ntwo", rule + "one\r\ntwo"},          // a pair of breaks is one break
        {"one\n\n\ntwo", rule + "one\r\n\r\ntwo"},    // three: the middle line is empty
        {"one\r\ntwo\n\rthree\rfour", rule + "one\r\ntwo\r\nthree\r\nfour"},
        {"a\tb", rule + "a       b"},
        {"", rule},
    };
    for (const Case& c : cases) {
        // Cleared in each round, because the Abort of the round before has set it and the check
        // below would pass without a new answer.
        g_GameEndingAfterError = false;
        Error_Show(c.text, false);
        EXPECT_EQ(host::ErrorDialog_LastText(), c.shown) << c.text;
        EXPECT_TRUE(host::ErrorDialog_LastIgnoreAllowed());
        EXPECT_TRUE(g_GameEndingAfterError); // the headless dialog answers Abort
    }
    EXPECT_EQ(host::ErrorDialog_ShownCount(), 6);

    // Errors that must end the game hide Ignore, as does the abort-on-all option.
    g_GameEndingAfterError = false;
    VM_Error("must end");
    EXPECT_FALSE(host::ErrorDialog_LastIgnoreAllowed());
    g_GameEndingAfterError = false;
    g_AbortOnAllErrors = true;
    Error_Show("all", false);
    EXPECT_FALSE(host::ErrorDialog_LastIgnoreAllowed());

    // Headless: no dialog, but printed, recorded and ended.
    g_AbortOnAllErrors = false;
    g_GameEndingAfterError = false;
    g_Headless = true;
    g_out.clear();
    Error_Show("headless", true);
    // Six from the table and two from the errors after it; the headless error adds none.
    EXPECT_EQ(host::ErrorDialog_ShownCount(), 8);
    EXPECT_EQ(g_out, "ERROR!!! :: headless\n");
    EXPECT_EQ(LastError(), "headless");
}

// Chooses Ignore just when the dialog offers it, as a user could.
int IgnoreDialog(ErrorDialogData* data) { return data->ignoreAllowed ? host::ERROR_DIALOG_IGNORE : host::ERROR_DIALOG_ABORT; }

TEST_F(ErrorTest, IgnoredDialogKeepsTheGameRunning)
{
    g_ShowErrorDialogs = true;
    host::SetErrorDialogImpl(IgnoreDialog);
    Error_Show("ignorable", false);
    // Taken out before the checks so that later tests do not inherit this answer.
    host::SetErrorDialogImpl(nullptr);
    EXPECT_FALSE(g_GameEndingAfterError);
    EXPECT_EQ(g_PendingRoomChange, ROOM_CHANGE_NONE);
    EXPECT_TRUE(g_ErrorOccurred);
    EXPECT_EQ(LastError(), "ignorable");
}

TEST_F(ErrorTest, DialogTextIsBoundedByTwiceTheLengthPlus256)
{
    const std::string tabs(1000, '\t');
    char* shown = Error_FormatDialogText(tabs.c_str());
    ASSERT_NE(shown, nullptr);
    // The buffer holds 2 x 1000 + 256 bytes, one of them for the closing zero. Tabs widen into
    // several spaces, so a thousand of them overrun it and the text is cut at 2255. The caller
    // owns the result and frees it through MemoryManager.
    EXPECT_EQ(strlen(shown), 2u * 1000 + 255);
    MemoryManager::Free(shown);
}

TEST_F(ErrorTest, PlatformErrorsRouteIntoTheChannel)
{
    Error_InstallPlatformReporter();
    Platform_Error("Memory allocation failed: Attempting to allocate %llu bytes\n", 123ull);
    // Taken out again so that platform errors in later tests do not land in this channel.
    Platform_SetErrorReporter(nullptr);
    EXPECT_EQ(LastError(), "ERROR in action number 1\nof Create Event for object obj_player:\n"
                           "Memory allocation failed: Attempting to allocate 123 bytes\n\n");
}

TEST(TextOutputBufferTest, AppendsGrowsAndCutsPieces)
{
    TextOutputBuffer b;
    EXPECT_STREQ(b.GetText(), "");
    EXPECT_EQ(b.Capacity(), 102400u);
    const char* piece = b.Append("%s-%d", "a", 1);
    EXPECT_STREQ(piece, "a-1");
    b.Output("|%s", "b");
    EXPECT_STREQ(b.GetText(), "a-1|b");

    // A piece longer than the format buffer is cut there.
    const std::string big(20000, 'y');
    piece = b.Append("%s", big.c_str());
    EXPECT_EQ(strlen(piece), TextOutputBuffer::kFormatLimit - 1);

    // Past the initial capacity the buffer grows by the piece plus 1024, at
    // the 7th and the 8th piece.
    for (int i = 0; i < 6; ++i) b.Append("%s", big.c_str());
    // The text was 5 characters and each cut piece adds 16383. Six pieces make 98303, which still
    // fits; the seventh makes 114686 and grows the buffer to 119807. The eighth makes 131069 and
    // forces the second growth, to 137214.
    EXPECT_EQ(b.Capacity(), 102400u + 16383 + 1024);
    b.Append("%s", big.c_str());
    EXPECT_EQ(b.Length(), 5u + 8 * (TextOutputBuffer::kFormatLimit - 1));
    EXPECT_EQ(b.Capacity(), 102400u + 2 * (16383 + 1024));
    EXPECT_EQ(strlen(b.GetText()), b.Length());

    // Appending the buffer's own text reads it before the buffer moves.
    TextOutputBuffer self;
    self.Append("abc");
    // The argument is the buffer's own zero-ended text. Formatting straight onto its end would
    // overwrite the zero that stops the read, so the piece has to be formed elsewhere first.
    self.Append("%s", self.GetText());
    EXPECT_STREQ(self.GetText(), "abcabc");
}

TEST(TextOutputBufferTest, ThreadsFormatIndependently)
{
    // Each thread fills a buffer of its own, so a mix of the two tags could only come from scratch
    // space shared between them. The 2000 pieces of 6 characters stay below the initial capacity.
    auto build = [](char tag, std::string* out) {
        TextOutputBuffer b;
        for (int i = 0; i < 2000; ++i) b.Append("%c%04d;", tag, i);
        *out = b.GetText();
    };
    std::string a, z;
    std::thread t1(build, 'a', &a), t2(build, 'z', &z);
    t1.join();
    t2.join();
    std::string expectA, expectZ;
    char piece[16];
    for (int i = 0; i < 2000; ++i) {
        snprintf(piece, sizeof piece, "a%04d;", i);
        expectA += piece;
        snprintf(piece, sizeof piece, "z%04d;", i);
        expectZ += piece;
    }
    EXPECT_EQ(a, expectA);
    EXPECT_EQ(z, expectZ);
}

} // namespace
