// The gesture settings, the highscore table and its file, and the dialogs
// through a scripted host: modal answers, the asynchronous queue and the
// maps of its Dialog events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "data/AsyncRequest.h"
#include "data/ds/DsMap.h"
#include "data/files/FileReads.h"
#include "data/files/Sandbox.h"
#include "io/Dialogs.h"
#include "io/GestureSettings.h"
#include "io/Highscore.h"
#include "io/InputState.h"
#include "io/VirtualKeys.h"
#include "io/InputRecorder.h"
#include "Platform/OutputChannel.h"
#include "tests/PostedEvents.h"
#include "vm/MathBuiltins.h"
#include <zlib.h>
#include "io/InputBuiltins.h"
#include "io/SdlInput.h"
#include <SDL_keyboard.h>
#include "tests/TempFolder.h"
#include "tests/engine/EngineRun.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValue.h"

namespace {

// A builtin's answer, copied out so that the value can be freed.
struct Result {
    uint32_t kind;
    double real;
    std::string text;
};

// Calls a builtin by name with the arguments (freed after the call).
Result Call(const char* name, std::vector<RValue> args = {})
{
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue r;
    RValue_SetUndefined(&r);
    if (id >= 0) Function_GetBuiltin(id)->impl(r, nullptr, nullptr, int32_t(args.size()), args.data());
    const bool number = RValue_GetKind(&r) == VALUE_REAL || RValue_GetKind(&r) == VALUE_BOOL;
    Result out{RValue_GetKind(&r), number ? r.real : 0.0, ""};
    if (out.kind == VALUE_STRING) out.text = RValue_StringText(&r) ? RValue_StringText(&r) : "";
    else out.text = "<not a string>";
    RValue_Free(&r);
    for (RValue& a : args) RValue_Free(&a);
    return out;
}

RValue Real(double v) { return RValue_MakeReal(v); }
RValue Text(const char* s)
{
    RValue v;
    RValue_SetUndefined(&v);
    RValue_SetString(&v, s);
    return v;
}
double AsReal(const Result& v) { return v.real; }
std::string AsText(const Result& v) { return v.text; }
std::string AsText(const RValue& v)
{
    const char* t = RValue_GetKind(&v) == VALUE_STRING ? RValue_StringText(&v) : nullptr;
    return t ? t : "<not a string>";
}

class Registered : public ::testing::Test {
protected:
    void SetUp() override
    {
        Function_FreeAll();
        IO_RegisterInteractionBuiltins();
    }
    void TearDown() override { Function_FreeAll(); }
};

} // namespace

// Defaults, the unit conversions and single precision.
TEST_F(Registered, GestureSettings)
{
    const GestureSettings saved = g_GestureSettings;
    g_GestureSettings = GestureSettings{};
    EXPECT_EQ(AsReal(Call("gesture_get_drag_time")), 0.16);
    EXPECT_EQ(AsReal(Call("gesture_get_drag_distance")), 0.10000000149011612);
    EXPECT_EQ(AsReal(Call("gesture_get_flick_speed")), 2.0);
    EXPECT_EQ(AsReal(Call("gesture_get_double_tap_time")), 0.1);
    EXPECT_EQ(AsReal(Call("gesture_get_pinch_angle_towards")), 45.0);
    EXPECT_EQ(AsReal(Call("gesture_get_pinch_angle_away")), 45.0);
    EXPECT_EQ(AsReal(Call("gesture_get_rotate_time")), 0.16);
    EXPECT_EQ(AsReal(Call("gesture_get_rotate_angle")), 5.0);
    EXPECT_EQ(AsReal(Call("gesture_get_tap_count")), 1.0);

    Call("gesture_drag_time", {Real(0.5)});
    EXPECT_EQ(AsReal(Call("gesture_get_drag_time")), 0.5);
    Call("gesture_double_tap_time", {Real(0.0000015)});
    EXPECT_EQ(g_GestureSettings.doubleTapTime, 1);
    EXPECT_EQ(AsReal(Call("gesture_get_double_tap_time")), 0.000001);
    Call("gesture_rotate_time", {Real(1e300)}); // saturates instead of overflowing
    EXPECT_EQ(g_GestureSettings.rotateTime, INT64_MAX);
    Call("gesture_pinch_distance", {Real(-3)});
    EXPECT_EQ(AsReal(Call("gesture_get_pinch_distance")), -3.0);
    Call("gesture_tap_count", {Real(0)});
    EXPECT_EQ(AsReal(Call("gesture_get_tap_count")), 0.0);
    g_GestureSettings = saved;
}

namespace {

std::vector<uint8_t> S32(int32_t v)
{
    return {uint8_t(v), uint8_t(uint32_t(v) >> 8), uint8_t(uint32_t(v) >> 16), uint8_t(uint32_t(v) >> 24)};
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::vector<uint8_t> Nobody() { return S32(8) + Bytes("<nobody>") + S32(0); }

class HighscoreFile : public Registered {
protected:
    void SetUp() override
    {
        Registered::SetUp();
        s_save = m_folder.Path();
        GR_SetSaveDirectoryProvider([] { return s_save.c_str(); });
        g_Highscore = HighscoreTable{};
    }
    void TearDown() override
    {
        GR_SetSaveDirectoryProvider(nullptr);
        g_Highscore = HighscoreTable{};
        Registered::TearDown();
    }
    void WriteFile(const std::vector<uint8_t>& bytes)
    {
        std::ofstream(s_save + "hiscore.dat", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                      std::streamsize(bytes.size()));
    }
    std::vector<uint8_t> ReadFile()
    {
        std::ifstream in(s_save + "hiscore.dat", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    TempFolder m_folder{"qv_hiscore"};
    static inline std::string s_save;
};

} // namespace

// The fresh table is 168 bytes; a name of 5 bytes is padded with three 0xF0,
// one of 8 bytes is not.
TEST_F(HighscoreFile, GoldenBytes)
{
    std::vector<uint8_t> fresh = Bytes("HISC") + S32(168);
    for (int i = 0; i < 10; ++i) fresh = fresh + Nobody();
    EXPECT_EQ(Highscore_Encode(), fresh);

    ASSERT_TRUE(Highscore_Add("Alice", 100));
    std::vector<uint8_t> alice = Bytes("HISC") + S32(168) + S32(5) + Bytes("Alice") +
                                 std::vector<uint8_t>{0xF0, 0xF0, 0xF0} + S32(100);
    for (int i = 0; i < 9; ++i) alice = alice + Nobody();
    EXPECT_EQ(Highscore_Encode(), alice);

    // Written at shutdown only when changed, then read back by a fresh run.
    Highscore_Save();
    EXPECT_EQ(ReadFile(), alice);
    g_Highscore = HighscoreTable{};
    EXPECT_EQ(AsReal(Call("highscore_value", {Real(1)})), 100);
    EXPECT_EQ(AsText(Call("highscore_name", {Real(1)})), "Alice");
    EXPECT_EQ(AsText(Call("highscore_name", {Real(2)})), "<nobody>");
}

// Insertion order: an equal score does not displace; 0 into zeros changes
// nothing; place 10 falls out.
TEST_F(HighscoreFile, AddOrder)
{
    EXPECT_FALSE(Highscore_Add("z", 0));
    const int32_t scores[] = {50, 40, 30, 20, 10};
    for (int32_t s : scores) Call("highscore_add", {Text(("p" + std::to_string(s)).c_str()), Real(s)});
    Call("highscore_add", {Text("new"), Real(30)});
    EXPECT_EQ(AsText(Call("highscore_name", {Real(3)})), "p30");
    EXPECT_EQ(AsText(Call("highscore_name", {Real(4)})), "new");
    EXPECT_EQ(AsText(Call("highscore_name", {Real(5)})), "p20");
    for (int i = 0; i < 10; ++i) Call("highscore_add", {Text("top"), Real(1000 + i)});
    EXPECT_EQ(AsReal(Call("highscore_value", {Real(10)})), 1000);
    // Places outside 1-10 name nothing.
    for (double place : {0.0, 11.0, -1.0, 1e12}) {
        EXPECT_EQ(AsReal(Call("highscore_value", {Real(place)})), 0) << place;
        EXPECT_EQ(AsText(Call("highscore_name", {Real(place)})), "") << place;
    }
}

// highscore_clear marks the table loaded: the file is not read afterwards
// and not rewritten unless a score is added.
TEST_F(HighscoreFile, ClearSkipsTheFile)
{
    WriteFile(Bytes("HISC") + S32(20) + S32(3) + Bytes("Bob") + std::vector<uint8_t>{0xF0} + S32(77));
    Call("highscore_clear");
    EXPECT_EQ(AsText(Call("highscore_name", {Real(1)})), "<nobody>");
    Highscore_Save();
    EXPECT_EQ(ReadFile().size(), 20u);
}

// Damaged files: nothing is read past the data; the table stays as it was
// for a wrong magic or a short file; a bad name length ends the reading.
TEST_F(HighscoreFile, CorruptFiles)
{
    const std::vector<uint8_t> bob = S32(3) + Bytes("Bob") + std::vector<uint8_t>{0xF0} + S32(77);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string name1, name2;
        int32_t score1;
    } cases[] = {
        {"wrong magic", Bytes("HISX") + S32(20) + bob, "<nobody>", "<nobody>", 0},
        {"shorter than its length", Bytes("HISC") + S32(999) + bob, "<nobody>", "<nobody>", 0},
        {"eight bytes only", Bytes("HISC") + S32(8), "", "<nobody>", 0},
        {"negative length", Bytes("HISC") + S32(12) + S32(-5), "", "<nobody>", 0},
        {"oversized length", Bytes("HISC") + S32(20) + bob + S32(257) + S32(0), "Bob", "", 77},
        {"name past the end", Bytes("HISC") + S32(20) + bob + S32(200) + Bytes("xy"), "Bob", "", 77},
        {"score past the end", Bytes("HISC") + S32(18) + bob + S32(1) + Bytes("Q"), "Bob", "", 77},
        {"zero length", Bytes("HISC") + S32(16) + S32(0) + S32(9), "", "", 9},
    };
    for (const Case& c : cases) {
        g_Highscore = HighscoreTable{};
        WriteFile(c.bytes);
        EXPECT_EQ(AsText(Call("highscore_name", {Real(1)})), c.name1) << c.what;
        EXPECT_EQ(AsText(Call("highscore_name", {Real(2)})), c.name2) << c.what;
        EXPECT_EQ(AsReal(Call("highscore_value", {Real(1)})), c.score1) << c.what;
        EXPECT_FALSE(g_Highscore.changed) << c.what;
    }
}

namespace {

// Canned answers, in order; asynchronous dialogs wait until the test answers
// them (the request id of each shown dialog is kept).
class ScriptedHost final : public DialogHost {
public:
    struct Answer {
        bool ok;
        std::string text;
    };
    std::deque<Answer> answers;
    std::vector<std::string> shown;
    std::vector<int32_t> asyncShown;
    std::vector<DialogContent> asyncContent;

    Answer Next()
    {
        if (answers.empty()) return {false, ""};
        Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    void Message(const std::string&, const std::string& text) override { shown.push_back("message:" + text); }
    bool Question(const std::string&, const std::string& text) override
    {
        shown.push_back("question:" + text);
        return Next().ok;
    }
    bool Input(const std::string&, const std::string& prompt, std::string* answer) override
    {
        shown.push_back("input:" + prompt + "=" + *answer);
        const Answer a = Next();
        if (a.ok) *answer = a.text;
        return a.ok;
    }
    bool File(bool save, const std::string& filter, const std::string& name, const std::string&, const std::string&,
              std::string* path) override
    {
        shown.push_back(std::string(save ? "save:" : "open:") + filter + "," + name);
        const Answer a = Next();
        *path = a.text;
        return a.ok;
    }
    void ShowAsync(int32_t id, const DialogContent& c) override
    {
        asyncShown.push_back(id);
        asyncContent.push_back(c);
    }
};

class Dialogs : public Registered {
protected:
    void SetUp() override
    {
        Registered::SetUp();
        Dialog_SetHost(&host);
    }
    void TearDown() override
    {
        Dialog_SetHost(nullptr);
        AsyncRequests_Shutdown();
        AsyncDialog_Reset();
        Registered::TearDown();
    }
    // Reaps the finished dialog request of that id the way the per-step
    // reaper does; answers its map as key=value lines, or "" when it is not
    // finished.
    std::string Reap(int32_t id)
    {
        AsyncRequests_Lock();
        AsyncRequest* found = nullptr;
        for (AsyncRequest* r = g_AsyncRequests; r; r = r->next)
            if (r->id == id && r->status == ASYNC_FINISHED) found = r;
        std::string out;
        if (found) {
            int32_t map = -1;
            EXPECT_EQ(found->onResult(found, found->userData, &map), ASYNC_DIALOG_EVENT);
            CDS_Map* m = DsMap_Get(map);
            for (const char* key : {"id", "result", "value", "username", "password", "status"}) {
                const DsMapNode* n = m ? m->FindString(key) : nullptr;
                if (!n) continue;
                out += std::string(key) + "=" +
                       (RValue_GetKind(&n->value) == VALUE_STRING ? AsText(n->value)
                                                                  : std::to_string(int64_t(n->value.real))) +
                       ";";
            }
            if (m) {
                EXPECT_EQ(m->Size(), int32_t(std::count(out.begin(), out.end(), ';')));
            }
            DsMap_Destroy(map);
            AsyncRequest_Remove(found);
        }
        AsyncRequests_Unlock();
        return out;
    }
    ScriptedHost host;
};

} // namespace

TEST_F(Dialogs, ModalAnswers)
{
    host.answers = {{true, ""}, {false, ""}, {true, "12abc"}, {false, ""}, {true, "hello"}, {false, ""}};
    Call("show_message", {Real(42)});
    EXPECT_EQ(AsReal(Call("show_question", {Text("Sure?")})), 1);
    EXPECT_EQ(AsReal(Call("show_question", {Text("Sure?")})), 0);
    EXPECT_EQ(AsReal(Call("get_integer", {Text("n"), Real(7)})), 12);
    // Cancel leaves the result as the interpreter prepared it.
    EXPECT_EQ(Call("get_integer", {Text("n"), Real(7)}).kind, uint32_t(VALUE_UNDEFINED));
    EXPECT_EQ(AsText(Call("get_string", {Text("name"), Text("def")})), "hello");
    EXPECT_EQ(AsText(Call("get_string", {Text("name"), Text("def")})), "");
    const std::vector<std::string> expected = {"message:42", "question:Sure?", "question:Sure?", "input:n=7",
                                               "input:n=7", "input:name=def", "input:name=def"};
    EXPECT_EQ(host.shown, expected);
}

TEST_F(Dialogs, FileDialogsAllowTheChosenPath)
{
    host.answers = {{true, "/tmp/qv_chosen_open.txt"}, {false, ""}};
    EXPECT_EQ(AsText(Call("get_open_filename", {Text("Text|*.txt"), Text("a.txt")})), "/tmp/qv_chosen_open.txt");
    EXPECT_TRUE(FileAllowList_Contains(eAllowRead, "/tmp/qv_chosen_open.txt"));
    EXPECT_EQ(AsText(Call("get_save_filename_ext", {Text("*"), Text("b"), Text("/tmp"), Text("t")})), "");
}

// One dialog at a time, in request order; each event map carries its own id.
TEST_F(Dialogs, AsyncQueueAndMaps)
{
    const int32_t a = int32_t(AsReal(Call("get_string_async", {Text("first"), Text("x")})));
    const int32_t b = int32_t(AsReal(Call("get_integer_async", {Text("second"), Real(3)})));
    const int32_t c = int32_t(AsReal(Call("show_message_async", {Text("hi")})));
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    ASSERT_EQ(host.asyncShown, std::vector<int32_t>{a});
    EXPECT_EQ(host.asyncContent[0].text, "x");

    AsyncDialog_Answer(a, true, "typed");
    EXPECT_EQ(host.asyncShown.size(), 1u); // the next one waits for the event
    EXPECT_EQ(Reap(a), "id=" + std::to_string(a) + ";result=typed;value=0;status=1;");
    ASSERT_EQ(host.asyncShown, (std::vector<int32_t>{a, b}));
    EXPECT_EQ(host.asyncContent[1].text, "3");

    AsyncDialog_Answer(b, true, "12abc");
    EXPECT_EQ(Reap(b), "id=" + std::to_string(b) + ";result=12abc;value=12;status=1;");
    AsyncDialog_Answer(c, true, "OK");
    EXPECT_EQ(Reap(c), "id=" + std::to_string(c) + ";status=1;");
    EXPECT_EQ(AsyncDialog_Current(), -1);

    const int32_t q = int32_t(AsReal(Call("show_question_async", {Text("?")})));
    AsyncDialog_Answer(q, false, "");
    EXPECT_EQ(Reap(q), "id=" + std::to_string(q) + ";result=;value=0;status=0;");
}

TEST_F(Dialogs, LoginResults)
{
    struct Case {
        bool ok;
        const char* user;
        const char* password;
        const char* expected;
    } cases[] = {
        {true, "ab", "pw", "username=ab;password=pw;status=3;"},
        {true, "", "secret", "username=;password=secret;status=0;"},
        {false, "ab", "pw", "username=;password=;status=0;"},
    };
    for (const Case& c : cases) {
        const int32_t id = int32_t(AsReal(Call("get_login_async", {Text("defuser"), Text("defpw")})));
        EXPECT_EQ(host.asyncContent.back().text, "defuser");
        EXPECT_EQ(host.asyncContent.back().second, "defpw");
        AsyncDialog_Answer(id, c.ok, c.user, c.password);
        EXPECT_EQ(Reap(id), "id=" + std::to_string(id) + ";" + c.expected) << c.user;
    }
}

// A modal prompt answered while an asynchronous dialog waits does not
// complete the waiting request, and the waiting one still completes itself.
TEST_F(Dialogs, ModalDuringAsyncDoesNotStallTheQueue)
{
    const int32_t waiting = int32_t(AsReal(Call("get_string_async", {Text("async"), Text("")})));
    const int32_t next = int32_t(AsReal(Call("show_message_async", {Text("after")})));
    host.answers = {{true, "modal answer"}};
    EXPECT_EQ(AsText(Call("get_string", {Text("modal"), Text("")})), "modal answer");
    EXPECT_EQ(Reap(waiting), "");
    // An answer for an id that is not listed changes nothing.
    AsyncDialog_Answer(next + 100, true, "stray");
    AsyncDialog_Answer(waiting, true, "late");
    EXPECT_EQ(Reap(waiting), "id=" + std::to_string(waiting) + ";result=late;value=0;status=1;");
    EXPECT_EQ(host.asyncShown.back(), next);
}

// The default text is cut at 8193 bytes, never inside a UTF-8 sequence.
TEST(DialogText, CutAndLines)
{
    EXPECT_EQ(Dialog_CutText(std::string(9000, 'a')).size(), 8193u);
    std::string euro;
    for (int i = 0; i < 3000; ++i) euro += "\xE2\x82\xAC"; // 3 bytes each: 8193 falls on a boundary
    EXPECT_EQ(Dialog_CutText(euro).size(), 8193u);
    const std::string shifted = "a" + euro;            // 8193 falls inside a sequence
    EXPECT_EQ(Dialog_CutText(shifted).size(), 8191u);
    EXPECT_EQ(Dialog_CutText("short"), "short");

    auto oneLine = [](const std::string&) { return 1; };
    EXPECT_EQ(Dialog_TextLines("", oneLine), 0);
    EXPECT_EQ(Dialog_TextLines("one line", oneLine), 2);
    EXPECT_EQ(Dialog_TextLines("a\nb\nc", oneLine), 4);
    EXPECT_EQ(Dialog_TextLines("a\n", oneLine), 1);
}

namespace {

class VirtualKeys : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        memset(g_VirtualKeys, 0, sizeof g_VirtualKeys);
        g_VirtualKeyMask = 0;
        for (PointerRecord& p : g_PreviousPointerTable) p = PointerRecord{};
        g_InputState = InputState{};
    }
    // One frame: the pointer at (x, y) (or none), then the hit test with the
    // identity window-to-GUI mapping scaled by `scale`.
    static void Frame(bool touching, int32_t x = 0, int32_t y = 0, float scale = 1)
    {
        memset(g_InputState.keyPressed, 0, sizeof g_InputState.keyPressed);
        memset(g_InputState.keyReleased, 0, sizeof g_InputState.keyReleased);
        memset(g_InputState.buttonPressed, 0, sizeof g_InputState.buttonPressed);
        memset(g_InputState.buttonReleased, 0, sizeof g_InputState.buttonReleased);
        memset(g_InputState.buttonHeld, 0, sizeof g_InputState.buttonHeld);
        g_PreviousPointerTable[0] = PointerRecord{};
        if (touching) g_PreviousPointerTable[0] = PointerRecord{IO_POINTER_DOWN, x, y, 0, 0};
        const float m[16] = {scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        IO_HitTestVirtualKeys(m);
    }
};

} // namespace

TEST_F(VirtualKeys, TableAndHandles)
{
    EXPECT_EQ(VirtualKey_Add(10, 20, 30, 40, 65), 1);
    EXPECT_EQ(g_VirtualKeys[0].x2, 40);
    EXPECT_EQ(g_VirtualKeys[0].y2, 60);
    EXPECT_EQ(g_VirtualKeys[0].flags, VIRTUAL_KEY_IN_USE);
    EXPECT_EQ(VirtualKey_Add(INT32_MAX - 1, 0, 100, 1, 65), 2); // right edge saturates
    EXPECT_EQ(g_VirtualKeys[1].x2, INT32_MAX);
    for (int32_t h : {0, -1, 129, INT32_MIN}) {
        EXPECT_FALSE(VirtualKey_Show(h)) << h;
        EXPECT_FALSE(VirtualKey_Delete(h)) << h;
    }
    EXPECT_TRUE(VirtualKey_Delete(1));
    EXPECT_EQ(VirtualKey_Add(0, 0, 1, 1, 66), 1); // the first free slot again
    for (int i = 2; i < VIRTUAL_KEY_SLOTS; ++i) VirtualKey_Add(0, 0, 1, 1, 66);
    EXPECT_EQ(VirtualKey_Add(0, 0, 1, 1, 66), -1);
}

// Press, hold and release of a key; a hidden key still presses; slots from
// 32 on never press; the GUI mapping is applied to the pointer.
TEST_F(VirtualKeys, HitTest)
{
    const int32_t a = VirtualKey_Add(100, 100, 50, 50, 65); // hidden
    Frame(true, 120, 120);
    EXPECT_TRUE(g_InputState.keyHeld[65]);
    EXPECT_TRUE(g_InputState.keyPressed[65]);
    Frame(true, 149, 149);
    EXPECT_TRUE(g_InputState.keyHeld[65]);
    EXPECT_FALSE(g_InputState.keyPressed[65]);
    Frame(true, 150, 120); // right edge is exclusive
    EXPECT_FALSE(g_InputState.keyHeld[65]);
    EXPECT_TRUE(g_InputState.keyReleased[65]);
    Frame(true, 60, 60, 2.0f); // window (60, 60) is GUI (120, 120)
    EXPECT_TRUE(g_InputState.keyPressed[65]);
    Frame(false);
    EXPECT_TRUE(g_InputState.keyReleased[65]);
    VirtualKey_Delete(a);

    for (int i = 0; i < 40; ++i) VirtualKey_Add(0, 0, 10, 10, 70 + (i == 39 ? 1 : 0));
    Frame(true, 5, 5);
    EXPECT_TRUE(g_InputState.keyPressed[70]);
    EXPECT_FALSE(g_InputState.keyHeld[71]); // slot 39
}

// A key-0 key with button 1: pressed in the first frame, held later, then
// released. Hostile key and button numbers press nothing.
TEST_F(VirtualKeys, MouseButtonAndHostileCodes)
{
    VirtualKey_Add(0, 0, 10, 10, 0);
    g_VirtualKeys[0].button = 1;
    VirtualKey_Add(0, 0, 10, 10, 100000);
    VirtualKey_Add(0, 0, 10, 10, -7);
    VirtualKey_Add(0, 0, 10, 10, 0);
    g_VirtualKeys[3].button = 9;
    Frame(true, 1, 1);
    EXPECT_TRUE(g_InputState.buttonPressed[0][0]);
    EXPECT_FALSE(g_InputState.buttonHeld[0][0]);
    Frame(true, 1, 1);
    EXPECT_FALSE(g_InputState.buttonPressed[0][0]);
    EXPECT_TRUE(g_InputState.buttonHeld[0][0]);
    Frame(false);
    EXPECT_TRUE(g_InputState.buttonReleased[0][0]);
}

TEST_F(VirtualKeys, DrawnCorners)
{
    float out[VIRTUAL_KEY_SLOTS * 12];
    VirtualKey_Add(0, 0, 100, 50, 65);
    EXPECT_EQ(IO_VirtualKeyTriangles(800, 600, 400, 300, 0, 0, out), 0); // none visible
    VirtualKey_Show(1);
    const int32_t slot40 = [] {
        int32_t h = 0;
        for (int i = 0; i < 40; ++i) h = VirtualKey_Add(10, 10, 10, 10, 66);
        return h;
    }();
    VirtualKey_Show(slot40); // drawn although it never presses
    ASSERT_EQ(IO_VirtualKeyTriangles(800, 600, 400, 300, 0, 0, out), 2);
    const float first[12] = {0, 0, 200, 0, 200, 100, 200, 100, 0, 100, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(out[i], first[i]) << i;
    // Letterbox offsets shrink the area the GUI covers.
    IO_VirtualKeyTriangles(800, 600, 400, 300, 0, 50, out);
    EXPECT_FLOAT_EQ(out[1], 50);
    EXPECT_FLOAT_EQ(out[5], 50 + 50.0f / 300 * 500);
}

namespace {

class Recording : public ::testing::Test {
protected:
    void SetUp() override
    {
        IO_RecorderReset();
        g_InputState = InputState{};
        g_InputRaw = InputRaw{};
        s_save = m_folder.Path();
        GR_SetSaveDirectoryProvider([] { return s_save.c_str(); });
    }
    void TearDown() override
    {
        GR_SetSaveDirectoryProvider(nullptr);
        IO_RecorderReset();
        AsyncRequests_Shutdown();
        g_InputState = InputState{};
        g_InputRaw = InputRaw{};
    }
    TempFolder m_folder{"qv_recording"};
    static inline std::string s_save;
};

void Type(const char* text)
{
    for (const char* c = text; *c; ++c) g_InputRaw.keyboardString[g_InputRaw.stringLength++] = *c;
}

} // namespace

// Three characters typed in one frame come back, in order, in the same
// frame of the playback; the random state is restored from the header; the
// end of the buffer stops the playback with its event.
TEST_F(Recording, RoundTrip)
{
    Random_Seed(1234);
    const RandomState atStart = g_RandomState;
    ASSERT_TRUE(IO_RecordStart(RECORD_DEVICE0 | RECORD_KEYBOARD));
    EXPECT_FALSE(IO_RecordStart(4)); // already recording
    g_InputState.mouseX = 17;
    g_InputState.keyHeld[65] = 1;
    IO_RecordFrame();
    Type("abc");
    g_InputState.keyHeld[65] = 0;
    IO_RecordFrame();
    for (int i = 0; i < 98; ++i) IO_RecordFrame();
    ASSERT_TRUE(IO_RecordSave("rec.bin"));

    Random_Seed(99);
    IO_RecorderReset();
    g_InputState = InputState{};
    g_InputRaw = InputRaw{};
    Output::SetCaptureEnabled(true);
    Output::TakeCapture();
    IO_PlaybackStart("rec.bin");
    const std::string log = Output::TakeCapture();
    EXPECT_NE(log.find("Found input playback of 100 frames \n"), std::string::npos) << log;
    EXPECT_EQ(memcmp(&g_RandomState, &atStart, sizeof atStart), 0);
    ASSERT_TRUE(g_InputRecorder.playing);
    IO_PlaybackFrame();
    EXPECT_EQ(g_InputState.mouseX, 17);
    EXPECT_TRUE(g_InputState.keyHeld[65]);
    EXPECT_EQ(g_InputRaw.stringLength, 0);
    IO_PlaybackFrame();
    EXPECT_FALSE(g_InputState.keyHeld[65]);
    ASSERT_EQ(g_InputRaw.stringLength, 3);
    EXPECT_EQ(g_InputState.keyboardString[0], 'a');
    EXPECT_EQ(g_InputState.keyboardString[2], 'c');
    for (int i = 0; i < 98; ++i) IO_PlaybackFrame();
    EXPECT_TRUE(g_InputRecorder.playing);
    IO_PlaybackFrame(); // nothing left: ends and posts the event
    EXPECT_FALSE(g_InputRecorder.playing);
    int32_t map = -1, number = -1;
    ASSERT_TRUE(qvtest::TakePostedEvent(&map, &number));
    EXPECT_EQ(number, 75);
    const DsMapNode* n = DsMap_Get(map)->FindString("event_type");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(AsText(n->value), "debug_input_playback_stopped");
    DsMap_Destroy(map);
}

// The saved file is a plain zlib stream: Python's zlib reads its header.
TEST_F(Recording, SavedFileIsZlib)
{
    ASSERT_TRUE(IO_RecordStart(RECORD_ALL_DEVICES));
    for (int i = 0; i < 5; ++i) IO_RecordFrame();
    ASSERT_TRUE(IO_RecordSave("py.bin"));
    const std::string script = "import zlib,struct,sys; d=zlib.decompress(open(sys.argv[1],'rb').read()); "
                               "v,=struct.unpack_from('<i',d,0); n,f=struct.unpack_from('<ii',d,80); "
                               "print(v,n,f,d[88],len(d)-90)";
    const std::string command = "python3 -c \"" + script + "\" " + s_save + "py.bin";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool got = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    ASSERT_TRUE(got);
    // Version, 5 frames, flags 2, the "no text" character 4, then five blocks
    // of ten devices x 21 words.
    EXPECT_EQ(std::string(line), "20833 5 2 4 " + std::to_string(5 * 10 * 21 * 4) + "\n");
}

// Damaged recordings: a wrong version, a header cut short, garbage, and a
// frame block that runs past the data (stops with a message, no read past).
TEST_F(Recording, DamagedRecordings)
{
    auto zip = [](std::vector<uint8_t> plain) {
        uLongf size = compressBound(uLong(plain.size()));
        std::vector<uint8_t> out(size);
        compress2(out.data(), &size, plain.data(), uLong(plain.size()), 6);
        out.resize(size);
        return out;
    };
    std::vector<uint8_t> header = S32(20833) + S32(1) + S32(99); // index out of range
    for (int i = 0; i < 16; ++i) header = header + S32(i);
    header = header + S32(0) + S32(3) + S32(RECORD_KEYBOARD) + std::vector<uint8_t>{'t', 0};

    auto bad = zip(S32(1) + header);
    EXPECT_FALSE(IO_PlaybackLoadBytes(bad.data(), bad.size()));
    auto cut = zip(std::vector<uint8_t>(header.begin(), header.begin() + 30));
    EXPECT_FALSE(IO_PlaybackLoadBytes(cut.data(), cut.size()));
    const uint8_t garbage[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(IO_PlaybackLoadBytes(garbage, sizeof garbage));

    // A keyboard block claiming a million string entries, with 40 bytes left.
    auto block = zip(header + S32(0) + S32(0) + S32(0) + S32(1000000) + std::vector<uint8_t>(40, 'x'));
    ASSERT_TRUE(IO_PlaybackLoadBytes(block.data(), block.size()));
    EXPECT_EQ(g_RandomState.index, 99u & 15u);
    g_InputRecorder.playing = true;
    Output::SetCaptureEnabled(true);
    Output::TakeCapture();
    IO_PlaybackFrame();
    EXPECT_NE(Output::TakeCapture().find("damaged"), std::string::npos);
    EXPECT_FALSE(g_InputRecorder.playing);
    EXPECT_EQ(g_InputRaw.stringLength, 0);
}

// Through the engine: the interaction builtins resolve, dialogs answer at
// once where no person can (a message printed, a prompt cancelled, a queued
// dialog answered by the next reap), and the highscore table is written to
// the save area at game end and read back by the next run.
TEST(InteractionEngine, DialogsAndHighscoreFile)
{
    using namespace enginetest;
    TempFolder tmp("qv_interaction");
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    auto print = [](const std::vector<std::string>& call) {
        std::vector<std::string> out = call;
        out.push_back("call.i show_debug_message argc=1");
        out.push_back("popz.v");
        return out;
    };
    const std::vector<std::string> create =
        print({"push.i 50", "conv.i.v", "push.s \"Ann\"", "conv.s.v", "call.i highscore_add argc=2", "popz.v",
               "push.i 1", "conv.i.v", "call.i highscore_name argc=1"}) +
        print({"push.i 0", "conv.i.v", "call.i highscore_value argc=1"}) +
        CallString("show_message", "hello from the game") +
        print({"push.s \"d\"", "conv.s.v", "push.s \"prompt\"", "conv.s.v", "call.i get_string argc=2", "push.s \"[\"",
               "conv.s.v", "add.v.v"}) +
        print({"push.s \"q?\"", "conv.s.v", "call.i show_question argc=1"}) +
        print({"push.s \"later\"", "conv.s.v", "call.i get_string_async argc=1"}) + Print("queued");
    // Dialog event (Other 63): print the status, then end.
    const std::vector<std::string> onDialog = print({"push.s \"status\"", "conv.s.v", "push.v builtin.async_load",
                                                     "call.i ds_map_find_value argc=2"}) +
                                              enginetest::Call("game_end", {});
    const std::string game =
        "{\"general\": {\"projectName\": \"QvScores\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": ["
        "{\"name\": \"obj\", \"events\": [" +
        Event(0, 0, create) + "," + Event(7, 63, onDialog) +
        "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}]}";
    const RunResult first = RunEngine({"-game", WriteGame(game, "scores")});
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("Ann\n0\n"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("hello from the game"), std::string::npos) << first.output;
    // The prompt cancelled, the question printed and answered No, the queued
    // prompt's id (the audio status event at start may have taken one
    // before it), then its Dialog event with status 0 (cancelled).
    const size_t answered = first.output.find("\n[\nq?\n0\n");
    ASSERT_NE(answered, std::string::npos) << first.output;
    EXPECT_NE(first.output.find("\nqueued\n", answered), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("\n0\n###game_end###0"), std::string::npos) << first.output;
    std::ifstream in(tmp.Path() + "data/QvScores/hiscore.dat", std::ios::binary);
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(bytes.size(), 164u);
    EXPECT_EQ(memcmp(bytes.data(), "HISC\xA4\0\0\0\3\0\0\0Ann\xF0\x32\0\0\0", 20), 0);

    const RunResult second = RunEngine({"-game", WriteGame(game, "scores")});
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("Ann\n0\n"), std::string::npos) << second.output;
}

// Through the engine: virtual keys by handle, and a debug recording made in
// one run and played back in the next (it ends with its system event).
TEST(InteractionEngine, VirtualKeysAndDebugRecording)
{
    using namespace enginetest;
    TempFolder tmp("qv_interaction");
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    auto print = [](const std::vector<std::string>& call) {
        std::vector<std::string> out = call;
        out.push_back("call.i show_debug_message argc=1");
        out.push_back("popz.v");
        return out;
    };
    std::vector<std::string> addKey;
    for (int32_t v : {65, 10, 10, 0, 0}) addKey.insert(addKey.end(), {"push.i " + std::to_string(v), "conv.i.v"});
    addKey.push_back("call.i virtual_key_add argc=5");
    const std::vector<std::string> record =
        print(addKey) + print(addKey) + enginetest::Call("virtual_key_show", {2}) +
        enginetest::Call("virtual_key_delete", {1}) + print(addKey) + enginetest::Call("debug_input_record", {5});
    const std::vector<std::string> step =
        Inc("self.n") + IfAtLeast("self.n", 10,
                                  CallString("debug_input_save", "in.rec") + enginetest::Call("game_end", {}));
    auto game = [&](const std::vector<std::string>& create, const std::string& extra,
                    const std::vector<std::string>& step) {
        return "{\"general\": {\"projectName\": \"QvRec\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": ["
               "{\"name\": \"obj\", \"events\": [" +
               Event(0, 0, SetInt("self.n", 0) + create) + "," + Event(3, 0, step) + extra +
               "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}]}";
    };
    const RunResult first = RunEngine({"-game", WriteGame(game(record, "", step), "rec")});
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("\n1\n2\n1\n"), std::string::npos) << first.output;
    ASSERT_TRUE(std::filesystem::exists(tmp.Path() + "data/QvRec/in.rec")) << first.output;

    // Playback: the recording holds 9 or 10 frames; the System event (75)
    // says when it ran out.
    // The audio status event at start is a System event too: the game ends
    // at the second one.
    const std::vector<std::string> onSystem =
        print({"push.s \"event_type\"", "conv.s.v", "push.v builtin.async_load", "call.i ds_map_find_value argc=2"}) +
        Inc("self.m") + IfAtLeast("self.m", 2, enginetest::Call("game_end", {}));
    const RunResult second = RunEngine(
        {"-game", WriteGame(game(SetInt("self.m", 0) + CallString("debug_input_playback", "in.rec"),
                                 "," + Event(7, 75, onSystem), Inc("self.n")),
                           "play")});
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("Found input playback of "), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("debug_input_playback_stopped"), std::string::npos) << second.output;
}

// Keys added in one room are gone in the next: its first key takes slot 1
// again (2 when the room end kept them).
TEST(InteractionEngine, RoomEndFreesVirtualKeys)
{
    using namespace enginetest;
    std::vector<std::string> addKey;
    for (int32_t v : {65, 10, 10, 0, 0}) addKey.insert(addKey.end(), {"push.i " + std::to_string(v), "conv.i.v"});
    addKey.insert(addKey.end(), {"call.i virtual_key_add argc=5", "call.i show_debug_message argc=1", "popz.v"});
    auto object = [&](const char* name, const std::vector<std::string>& then) {
        return std::string("{\"name\": \"") + name + "\", \"events\": [" + Event(0, 0, addKey + then) + "]}";
    };
    const std::string game =
        "{\"general\": {\"projectName\": \"QvRoomKeys\", \"speed\": 1000, \"roomOrder\": [0, 1]}, \"objects\": [" +
        object("a", enginetest::Call("room_goto_next", {})) + "," + object("b", enginetest::Call("game_end", {})) +
        "], \"rooms\": [{\"name\": \"r0\", \"instances\": [{\"object\": \"a\"}]}, "
        "{\"name\": \"r1\", \"instances\": [{\"object\": \"b\"}]}]}";
    const RunResult run = RunEngine({"-game", WriteGame(game, "roomkeys")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("\n1\n1\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("\n1\n2\n"), std::string::npos) << run.output;
}

// Num Lock through SDL's modifier state (no video needed: SDL keeps it
// itself); the setter acts only when the state differs.
TEST_F(Registered, NumLock)
{
    const InputPlatform saved = g_InputPlatform;
    const SDL_Keymod mods = SDL_GetModState();
    IO_InstallSdlInput();
    SDL_SetModState(SDL_Keymod(mods & ~KMOD_NUM));
    EXPECT_EQ(AsReal(Call("keyboard_get_numlock")), 0);
    Call("keyboard_set_numlock", {RValue_MakeBool(true)});
    EXPECT_EQ(AsReal(Call("keyboard_get_numlock")), 1);
    EXPECT_NE(SDL_GetModState() & KMOD_NUM, 0);
    Call("keyboard_set_numlock", {RValue_MakeBool(true)});
    EXPECT_EQ(AsReal(Call("keyboard_get_numlock")), 1);
    Call("keyboard_set_numlock", {Real(0)});
    EXPECT_EQ(AsReal(Call("keyboard_get_numlock")), 0);
    SDL_SetModState(mods);
    g_InputPlatform = saved;
}

namespace {
uint8_t s_direct[IO_KEYS];
std::vector<bool> s_shown;
std::vector<std::pair<int32_t, int32_t>> s_placed;
} // namespace

// The direct keys: any key from 8 up for key 1, out-of-range keys 0; the
// keys of an SDL keyboard state with the sides of the modifiers.
TEST_F(Registered, CheckDirect)
{
    const InputPlatform saved = g_InputPlatform;
    g_InputPlatform.directKeys = [](uint8_t down[IO_KEYS]) { memcpy(down, s_direct, IO_KEYS); };
    memset(s_direct, 0, sizeof s_direct);
    s_direct[5] = 1; // below backspace: not "any key"
    EXPECT_EQ(AsReal(Call("keyboard_check_direct", {Real(1)})), 0);
    EXPECT_EQ(AsReal(Call("keyboard_check_direct", {Real(5)})), 1);
    s_direct[254] = 1;
    EXPECT_EQ(AsReal(Call("keyboard_check_direct", {Real(1)})), 1);
    s_direct[65] = 1;
    EXPECT_EQ(AsReal(Call("keyboard_check_direct", {Real(65)})), 1);
    EXPECT_EQ(AsReal(Call("keyboard_check_direct", {Real(66)})), 0);
    for (double k : {-1.0, 256.0, 1e12, std::nan("")}) EXPECT_EQ(AsReal(Call("keyboard_check_direct", {Real(k)})), 0);
    g_InputPlatform = saved;

    uint8_t state[SDL_NUM_SCANCODES] = {};
    state[SDL_SCANCODE_A] = state[SDL_SCANCODE_RCTRL] = state[SDL_SCANCODE_LSHIFT] = 1;
    uint8_t down[256];
    IO_DirectKeysFromSdl(state, SDL_NUM_SCANCODES, 0, down);
    std::vector<int> keys;
    for (int k = 0; k < 256; ++k)
        if (down[k]) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<int>{16, 17, 65, 160, 163}));
    // A short state is read only as far as it goes.
    IO_DirectKeysFromSdl(state, SDL_SCANCODE_A, 0, down);
    EXPECT_EQ(std::count(down, down + 256, 1), 0);
}

// The virtual-keyboard flag follows show and hide; the height is 0; the
// composition window is placed only after a hide.
TEST_F(Registered, VirtualKeyboard)
{
    const InputPlatform saved = g_InputPlatform;
    const bool flag = g_InputControl.virtualKeyboard;
    g_InputControl.virtualKeyboard = false;
    s_shown.clear();
    g_InputPlatform.showVirtualKeyboard = [](bool show) { s_shown.push_back(show); };
    g_InputPlatform.placeComposition = [](int32_t x, int32_t y) { s_placed.push_back({x, y}); };
    const bool kept = g_InputControl.inputMethodKept;
    g_InputControl.inputMethodKept = false;
    s_placed.clear();
    // Before any hide there is nothing to place.
    Call("keyboard_virtual_set_position", {Real(5), Real(6)});
    EXPECT_TRUE(s_placed.empty());
    Result r = Call("keyboard_virtual_status");
    EXPECT_EQ(r.kind, uint32_t(VALUE_BOOL));
    EXPECT_EQ(r.real, 0);
    Call("keyboard_virtual_show", {Real(0), Real(0), Real(0), Real(0)});
    EXPECT_EQ(Call("keyboard_virtual_status").real, 1);
    EXPECT_EQ(AsReal(Call("keyboard_virtual_height")), 0);
    Call("keyboard_virtual_hide");
    EXPECT_EQ(Call("keyboard_virtual_status").real, 0);
    EXPECT_EQ(s_shown, (std::vector<bool>{true, false}));
    Call("keyboard_virtual_set_position", {Real(7), Real(8)});
    EXPECT_EQ(s_placed, (std::vector<std::pair<int32_t, int32_t>>{{7, 8}}));
    g_InputControl.inputMethodKept = kept;
    g_InputControl.virtualKeyboard = flag;
    g_InputPlatform = saved;
}

// Every builtin of these groups called with hostile arguments: wrong kinds,
// no arguments, huge and negative numbers, NaN. Errors are reported, nothing
// reaches outside a table (run under the sanitizers).
TEST_F(Registered, HostileArguments)
{
    ScriptedHost* host = new ScriptedHost;
    Dialog_SetHost(host);
    VirtualKeys_RegisterBuiltins();
    InputRecorder_RegisterBuiltins();
    const HighscoreTable savedTable = g_Highscore;
    g_Highscore.loaded = true; // no file read from the working folder
    const bool suppressed = g_ErrorsSuppressed;
    g_ErrorsSuppressed = true;
    const char* names[] = {"show_message", "show_question", "show_message_async", "show_question_async",
                           "show_error", "show_info", "load_info", "highscore_clear", "highscore_add",
                           "highscore_value", "highscore_name", "get_integer", "get_integer_async", "get_string",
                           "get_string_async", "get_login_async", "gesture_drag_time", "gesture_tap_count",
                           "gesture_pinch_distance", "virtual_key_add", "virtual_key_delete", "virtual_key_show",
                           "virtual_key_hide", "debug_input_playback", "keyboard_get_numlock",
                           "keyboard_set_numlock", "keyboard_check_direct", "keyboard_virtual_show",
                           "keyboard_virtual_hide", "keyboard_virtual_status", "keyboard_virtual_height"};
    std::vector<std::function<std::vector<RValue>()>> argumentSets = {
        [] { return std::vector<RValue>{}; },
        [] { return std::vector<RValue>{Real(std::nan("")), Real(-1e300), Real(1e300), Real(-1), Real(INT32_MIN)}; },
        [] { return std::vector<RValue>{Text(""), Text("\xff\xfe"), Text("a"), Text("b"), Text("c")}; },
        [] { return std::vector<RValue>{RValue_MakeUndefined(), RValue_MakeBool(true), Real(0), Real(0), Real(0)}; },
    };
    for (const char* name : names) {
        for (auto& make : argumentSets) {
            for (int count = 0; count <= 5; ++count) {
                std::vector<RValue> args = make();
                for (size_t i = size_t(count); i < args.size(); ++i) RValue_Free(&args[i]);
                args.resize(std::min(args.size(), size_t(count)));
                g_ErrorWhileSuppressed = false;
                Call(name, std::move(args));
            }
        }
    }
    for (int32_t h = 1; h <= VIRTUAL_KEY_SLOTS; ++h) VirtualKey_Delete(h);
    g_ErrorWhileSuppressed = false;
    Call("virtual_key_show", {Real(0)});
    EXPECT_TRUE(g_ErrorWhileSuppressed);
    g_ErrorsSuppressed = suppressed;
    g_Highscore = savedTable;
    Dialog_SetHost(nullptr);
    AsyncRequests_Shutdown();
    AsyncDialog_Reset();
    IO_RecorderReset();
    delete host;
}
