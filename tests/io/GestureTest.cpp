// Gestures from scripted pointer timelines: taps with and without the tap
// count, double taps, drags and flicks, pinches and rotations, and no work
// at all for a game without gesture events. The timelines of the second
// half are window-system touch and mouse events fed through the translator,
// the intake and the frame latch.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <SDL_events.h>
#include <SDL_touch.h>

#include "data/ds/DsMap.h"
#include "io/GestureSettings.h"
#include "io/Gestures.h"
#include "io/InputState.h"
#include "io/SdlInput.h"
#include "vm/RValue.h"

namespace {

int64_t s_now = 0;
int32_t s_objects = 1;

class Gestures : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved = g_GestureSettings;
        g_GestureSettings = GestureSettings{};
        Gesture_Reset();
        g_InputState = InputState{};
        g_InputRaw = InputRaw{};
        g_GestureServices = GestureServices{};
        g_GestureServices.now = [] { return s_now; };
        g_GestureServices.gestureObjectCount = [] { return s_objects; };
        s_objects = 1;
    }
    void TearDown() override
    {
        Gesture_Reset();
        g_GestureServices = GestureServices{};
        g_GestureSettings = m_saved;
        g_InputState = InputState{};
    }
    // One step at `ms` milliseconds with the contact down at (x, y) or up;
    // answers the events of the step as "kind" or "kind:extra".
    static std::vector<std::string> Step(int64_t ms, bool down, int32_t x = 100, int32_t y = 100)
    {
        s_now = ms * 1000;
        g_InputState.buttonHeld[0][0] = down ? 1 : 0;
        if (down) g_InputRaw.deviceX[0] = x, g_InputRaw.deviceY[0] = y;
        Gesture_Update();
        std::vector<std::string> out;
        for (const GestureEvent& e : Gesture_PendingEvents()) {
            std::string s = std::to_string(e.kind);
            CDS_Map* m = DsMap_Get(e.map);
            for (const char* key : {"tapcount", "isflick"})
                if (const DsMapNode* n = m ? m->FindString(key) : nullptr) s += ":" + std::to_string(int(n->value.real));
            out.push_back(s);
        }
        return out;
    }
    static double Key(int index, const char* key)
    {
        const GestureEvent& e = Gesture_PendingEvents().at(size_t(index));
        const DsMapNode* n = DsMap_Get(e.map)->FindString(key);
        return n ? n->value.real : -12345;
    }
    using Events = std::vector<std::string>;
    GestureSettings m_saved;
};

} // namespace

TEST_F(Gestures, TapWithTapCountOn)
{
    EXPECT_EQ(Step(0, true), Events{});
    EXPECT_EQ(Step(16, true), Events{});
    EXPECT_EQ(Step(32, false), Events{"0:1"});
    EXPECT_EQ(Key(0, "rawposX"), 100);
    EXPECT_EQ(Step(48, false), Events{});
}

// A handler that destroys event_data and makes a map of its own, which takes
// the freed slot: the next step's clean-up leaves that map alone.
TEST_F(Gestures, AMapMadeInAFreedEventSlotIsKept)
{
    Step(0, true);
    ASSERT_EQ(Step(32, false), Events{"0:1"});
    const int32_t slot = Gesture_PendingEvents().at(0).map;
    ASSERT_TRUE(DsMap_Destroy(slot));
    const int32_t mine = CreateDsMap(1, "qv", 7.0, nullptr);
    ASSERT_EQ(mine, slot);
    EXPECT_EQ(Step(48, false), Events{});
    ASSERT_NE(DsMap_Get(mine), nullptr);
    EXPECT_NE(DsMap_Get(mine)->FindString("qv"), nullptr);
    DsMap_Destroy(mine);
}

// Off: the single tap waits for the double-tap time to pass.
TEST_F(Gestures, TapWithTapCountOff)
{
    g_GestureSettings.tapCount = false;
    Step(0, true);
    EXPECT_EQ(Step(32, false), Events{});
    EXPECT_EQ(Step(100, false), Events{});
    EXPECT_EQ(Step(132, false), Events{});
    EXPECT_EQ(Step(133, false), Events{"0:1"});
}

TEST_F(Gestures, DoubleTap)
{
    Step(0, true);
    EXPECT_EQ(Step(16, false), Events{"0:1"});
    EXPECT_EQ(Step(48, true), Events{});
    EXPECT_EQ(Step(64, false), (Events{"0:2", "1"}));

    // Tap count off: no taps, only the double tap.
    Gesture_Reset();
    g_GestureSettings.tapCount = false;
    Step(1000, true);
    EXPECT_EQ(Step(1016, false), Events{});
    EXPECT_EQ(Step(1048, true), Events{});
    EXPECT_EQ(Step(1064, false), Events{"1"});
}

// Held still past the drag time: a drag whose start has no movement; slow
// and fast releases.
TEST_F(Gestures, DragAndFlick)
{
    Step(0, true, 10, 10);
    EXPECT_EQ(Step(160, true, 10, 10), Events{});
    EXPECT_EQ(Step(176, true, 10, 10), Events{"2"});
    EXPECT_EQ(Key(0, "diffX"), 0);
    EXPECT_EQ(Key(0, "rawstartposX"), 10);
    EXPECT_EQ(Step(192, true, 11, 10), Events{"3"});
    EXPECT_EQ(Key(0, "rawdiffX"), 1);
    EXPECT_EQ(Step(208, false), Events{"4:0"}); // 62 px/s: no flick

    Gesture_Reset();
    Step(1000, true, 10, 10);
    Step(1200, true, 10, 10);
    EXPECT_EQ(Step(1216, true, 60, 10), Events{"3"});
    EXPECT_EQ(Step(1232, false), (Events{"4:1", "5"}));
}

// A moving contact becomes a drag before the drag time.
TEST_F(Gestures, MovingContactDrags)
{
    Step(0, true, 10, 10);
    EXPECT_EQ(Step(16, true, 40, 10), Events{"2"});
}

// Without gesture events nothing is tracked; a contact that no step sees
// down makes nothing.
TEST_F(Gestures, NothingWithoutGestureEvents)
{
    s_objects = 0;
    Step(0, true);
    Step(16, false);
    EXPECT_EQ(Gesture_TrackCount(), 0);
    EXPECT_EQ(Gesture_RecogniserCount(), 0);
    Gesture_Reset();
    s_objects = 1;
    EXPECT_EQ(Step(100, false), Events{});
    EXPECT_EQ(Gesture_TrackCount(), 0);
}

TEST(GestureNumbers, EventNumbers)
{
    EXPECT_EQ(Gesture_EventNumber(0, false), 0);
    EXPECT_EQ(Gesture_EventNumber(12, true), 76);
    EXPECT_EQ(Gesture_EventNumber(13, false), -1);
    EXPECT_EQ(Gesture_EventNumber(-1, true), -1);
}

TEST(GestureAngles, DirectionsAndWrap)
{
    const float pi = 3.14159265f;
    const struct {
        float bx, by, angle;
    } cases[] = {{0, 1, 0}, {1, 0, pi / 2}, {0, -1, pi}, {-1, 0, 3 * pi / 2}, {0, 0, 0}};
    for (const auto& c : cases) EXPECT_NEAR(Gesture_Angle(0, 0, c.bx, c.by), c.angle, 1e-5) << c.bx << "," << c.by;
    EXPECT_NEAR(Gesture_WrapAngle(2 * pi - 0.1f), -0.1f, 1e-5);
    EXPECT_NEAR(Gesture_WrapAngle(0.1f - 2 * pi), 0.1f, 1e-5);
    EXPECT_NEAR(Gesture_WrapAngle(-pi), pi, 1e-5);
    EXPECT_EQ(Gesture_WrapAngle(NAN), 0.0f);
}

namespace {

// The engine's intake behind the translator.
class Intake final : public IntakeSink {
public:
    void KeyDown(int32_t vk, bool repeat) override { IO_KeyDown(vk, repeat); }
    void KeyUp(int32_t vk) override { IO_KeyUp(vk); }
    void Char(int32_t unit) override { IO_Char(unit); }
    void MouseMove(int32_t x, int32_t y) override { IO_MouseMove(x, y); }
    void MouseDown(int32_t b, int32_t x, int32_t y) override { IO_MouseDown(b, x, y); }
    void MouseUp(int32_t b, int32_t x, int32_t y) override { IO_MouseUp(b, x, y); }
    void Wheel(int32_t delta) override { IO_Wheel(delta); }
    void TouchDown(int32_t id, int32_t x, int32_t y) override { IO_TouchDown(id, x, y); }
    void TouchMove(int32_t id, int32_t x, int32_t y) override { IO_TouchMove(id, x, y); }
    void TouchUp(int32_t id, int32_t x, int32_t y) override { IO_TouchUp(id, x, y); }
    void Focus(bool) override {}
    void Resized(int32_t, int32_t) override {}
    void Close() override {}
    void AltEnter() override {}
};

constexpr int32_t kWidth = 1000, kHeight = 1000; // a finger's fraction x 1000 is its pixel

class TouchGestures : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved = g_GestureSettings;
        g_GestureSettings = GestureSettings{};
        Gesture_Reset();
        for (PointerRecord& r : g_PointerTable) r = PointerRecord{};
        g_InputRaw = InputRaw{};
        g_InputState = InputState{};
        IO_Init(false, false, nullptr);
        g_GestureServices = GestureServices{};
        g_GestureServices.now = [] { return s_now; };
        g_GestureServices.gestureObjectCount = [] { return 1; };
        // A view that doubles: room = window x 2; GUI = window / 2.
        g_GestureServices.roomPoint = [](int32_t, int32_t x, int32_t y, float* rx, float* ry) {
            *rx = float(x) * 2, *ry = float(y) * 2;
        };
        g_GestureServices.guiPoint = [](float x, float y, float* gx, float* gy) { *gx = x / 2, *gy = y / 2; };
    }
    void TearDown() override
    {
        Gesture_Reset();
        g_GestureServices = GestureServices{};
        g_GestureSettings = m_saved;
        for (PointerRecord& r : g_PointerTable) r = PointerRecord{};
        g_InputRaw = InputRaw{};
        g_InputState = InputState{};
    }
    static void Feed(Uint32 type, SDL_FingerID finger, int32_t x, int32_t y)
    {
        SDL_Event e{};
        e.type = type;
        e.tfinger.fingerId = finger;
        e.tfinger.x = float(x) / kWidth;
        e.tfinger.y = float(y) / kHeight;
        Translate(e);
    }
    static void Translate(const SDL_Event& e)
    {
        static Intake s_intake;
        SdlTranslateContext ctx;
        ctx.clientWidth = kWidth, ctx.clientHeight = kHeight;
        IO_TranslateSdlEvent(e, ctx, s_intake);
    }
    static void Down(SDL_FingerID f, int32_t x, int32_t y) { Feed(SDL_FINGERDOWN, f, x, y); }
    static void Move(SDL_FingerID f, int32_t x, int32_t y) { Feed(SDL_FINGERMOTION, f, x, y); }
    static void Up(SDL_FingerID f, int32_t x, int32_t y) { Feed(SDL_FINGERUP, f, x, y); }
    // One frame at `ms`: the pointer table saved, the latch, the gestures;
    // answers the kinds of the events queued, those within [low, high] only.
    static std::vector<int> Frame(int64_t ms, int low = 0, int high = 12)
    {
        s_now = ms * 1000;
        IO_SavePreviousPointers();
        IO_Update();
        Gesture_Update();
        std::vector<int> kinds;
        for (const GestureEvent& e : Gesture_PendingEvents())
            if (e.kind >= low && e.kind <= high) kinds.push_back(e.kind);
        return kinds;
    }
    // The event of `kind` among the last frame's (the n-th of that kind).
    static const GestureEvent& Event(int kind, int n = 0)
    {
        for (const GestureEvent& e : Gesture_PendingEvents())
            if (e.kind == kind && n-- == 0) return e;
        ADD_FAILURE() << "no event of kind " << kind;
        static GestureEvent none{-1, -1, {}};
        return none;
    }
    static double Value(const GestureEvent& e, const char* key)
    {
        const CDS_Map* m = DsMap_Get(e.map);
        const DsMapNode* n = m != nullptr ? m->FindString(key) : nullptr;
        return n != nullptr ? n->value.real : NAN;
    }
    static std::set<std::string> Keys(const GestureEvent& e)
    {
        std::set<std::string> out;
        const CDS_Map* m = DsMap_Get(e.map);
        for (const DsMapNode* n = m != nullptr ? m->First() : nullptr; n != nullptr; n = m->Next(n))
            if (RValue_GetKind(&n->key) == VALUE_STRING) out.insert(RValue_StringText(&n->key));
        return out;
    }
    using Kinds = std::vector<int>;
    GestureSettings m_saved;
};

const std::set<std::string> kOneFingerKeys = {
    "gesture",  "touch",    "posX",     "posY",         "rawposX",      "rawposY",      "guiposX",
    "guiposY",  "diffX",    "diffY",    "rawdiffX",     "rawdiffY",     "guidiffX",     "guidiffY",
    "rawstartposX", "rawstartposY", "guistartposX", "guistartposY", "viewstartposX", "viewstartposY"};

std::set<std::string> TwoFingerKeys(bool pinch)
{
    std::set<std::string> keys = {"gesture",  "touch1",   "touch2",   "posX1",    "posY1",    "rawposX1",
                                  "rawposY1", "guiposX1", "guiposY1", "posX2",    "posY2",    "rawposX2",
                                  "rawposY2", "guiposX2", "guiposY2"};
    const char* pinchKeys[] = {"midpointX",    "midpointY",    "rawmidpointX",  "rawmidpointY",
                               "guimidpointX", "guimidpointY", "relativescale", "absolutescale"};
    const char* rotateKeys[] = {"pivotX",    "pivotY",    "rawpivotX",     "rawpivotY",
                                "guipivotX", "guipivotY", "relativeangle", "absoluteangle"};
    for (const char* k : pinch ? pinchKeys : rotateKeys) keys.insert(k);
    return keys;
}

} // namespace

// A finger tapped twice: taps with counts 1 and 2 and a double tap, with
// their positions in window, room and GUI terms.
TEST_F(TouchGestures, TapsAndDoubleTapFromFingers)
{
    Down(7, 100, 200);
    EXPECT_EQ(Frame(0), Kinds{});
    Up(7, 100, 200);
    EXPECT_EQ(Frame(16), Kinds{GESTURE_TAP});
    const GestureEvent& tap = Event(GESTURE_TAP);
    std::set<std::string> keys = kOneFingerKeys;
    keys.insert("tapcount");
    EXPECT_EQ(Keys(tap), keys);
    EXPECT_EQ(Value(tap, "tapcount"), 1);
    EXPECT_EQ(Value(tap, "touch"), 0);
    EXPECT_EQ(Value(tap, "rawposX"), 100);
    EXPECT_EQ(Value(tap, "rawposY"), 200);
    EXPECT_EQ(Value(tap, "posX"), 200);
    EXPECT_EQ(Value(tap, "guiposY"), 100);
    EXPECT_EQ(Value(tap, "rawstartposX"), 100);
    EXPECT_EQ(Value(tap, "viewstartposY"), 400);
    const double firstId = Value(tap, "gesture");

    Down(8, 102, 201);
    EXPECT_EQ(Frame(48), Kinds{});
    Up(8, 102, 201);
    EXPECT_EQ(Frame(64), (Kinds{GESTURE_TAP, GESTURE_DOUBLE_TAP}));
    EXPECT_EQ(Value(Event(GESTURE_TAP), "tapcount"), 2);
    EXPECT_EQ(Value(Event(GESTURE_TAP), "gesture"), firstId);
    EXPECT_EQ(Keys(Event(GESTURE_DOUBLE_TAP)), kOneFingerKeys);
    EXPECT_EQ(Value(Event(GESTURE_DOUBLE_TAP), "rawposX"), 102);
    EXPECT_NE(Value(Event(GESTURE_DOUBLE_TAP), "gesture"), firstId);
    // The double-tap time runs out: everything finishes, the tracks go.
    EXPECT_EQ(Frame(400), Kinds{});
    EXPECT_EQ(Frame(416), Kinds{});
    EXPECT_EQ(Gesture_RecogniserCount(), 0);
    EXPECT_EQ(Gesture_TrackCount(), 0);
}

// The mouse's left button is pointer device 0's contact: a press, a move
// and a fast release make a drag and a flick.
TEST_F(TouchGestures, MouseDragAndFlick)
{
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = 300, e.motion.y = 300;
    Translate(e);
    e = SDL_Event{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = 300, e.button.y = 300;
    Translate(e);
    EXPECT_EQ(Frame(0), Kinds{});
    e = SDL_Event{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = 340, e.motion.y = 300;
    Translate(e);
    EXPECT_EQ(Frame(16), (Kinds{GESTURE_DRAG_START}));
    EXPECT_EQ(Value(Event(GESTURE_DRAG_START), "rawposX"), 300);
    EXPECT_EQ(Value(Event(GESTURE_DRAG_START), "diffX"), 0);
    e.motion.x = 400;
    Translate(e);
    EXPECT_EQ(Frame(32), (Kinds{GESTURE_DRAGGING}));
    EXPECT_EQ(Value(Event(GESTURE_DRAGGING), "rawdiffX"), 60);
    EXPECT_EQ(Value(Event(GESTURE_DRAGGING), "diffX"), 120);
    EXPECT_EQ(Value(Event(GESTURE_DRAGGING), "guidiffX"), 30);
    e = SDL_Event{};
    e.type = SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = 400, e.button.y = 300;
    Translate(e);
    EXPECT_EQ(Frame(48), (Kinds{GESTURE_DRAG_END, GESTURE_FLICK}));
    EXPECT_EQ(Value(Event(GESTURE_DRAG_END), "isflick"), 1);
    EXPECT_EQ(Value(Event(GESTURE_FLICK), "rawposX"), 400);
}

// Two fingers apart: start, out with growing scales, in, and the end when
// one lifts; every event carries the midpoint of the start.
TEST_F(TouchGestures, PinchOutInAndEnd)
{
    const int P = GESTURE_PINCH_START, E = GESTURE_PINCH_END;
    Down(1, 400, 500);
    Down(2, 460, 500);
    EXPECT_EQ(Frame(0, P, E), Kinds{});
    Move(1, 380, 500);
    Move(2, 480, 500);
    EXPECT_EQ(Frame(16, P, E), Kinds{}); // the pair passes the start test
    EXPECT_EQ(Frame(32, P, E), Kinds{P});
    const GestureEvent& start = Event(P);
    EXPECT_EQ(Keys(start), TwoFingerKeys(true));
    EXPECT_EQ(Value(start, "relativescale"), 1);
    EXPECT_EQ(Value(start, "absolutescale"), 1);
    EXPECT_EQ(Value(start, "rawmidpointX"), 430);
    EXPECT_EQ(Value(start, "midpointX"), 860);
    EXPECT_EQ(Value(start, "guimidpointY"), 250);
    EXPECT_EQ(Value(start, "touch1"), 0);
    EXPECT_EQ(Value(start, "touch2"), 1);
    EXPECT_EQ(Value(start, "rawposX2"), 480);

    Move(1, 355, 500);
    Move(2, 505, 500); // 100 px -> 150 px
    EXPECT_EQ(Frame(48, P, E), Kinds{GESTURE_PINCH_OUT});
    EXPECT_NEAR(Value(Event(GESTURE_PINCH_OUT), "relativescale"), 1.5, 1e-5);
    EXPECT_NEAR(Value(Event(GESTURE_PINCH_OUT), "absolutescale"), 1.5, 1e-5);
    EXPECT_EQ(Value(Event(GESTURE_PINCH_OUT), "rawmidpointX"), 430);
    Move(2, 555, 500); // 200 px
    EXPECT_EQ(Frame(64, P, E), Kinds{GESTURE_PINCH_OUT});
    EXPECT_NEAR(Value(Event(GESTURE_PINCH_OUT), "absolutescale"), 2.0, 1e-5);
    EXPECT_EQ(Frame(80, P, E), Kinds{}); // no movement, no event
    Move(2, 455, 500); // 100 px
    EXPECT_EQ(Frame(96, P, E), Kinds{GESTURE_PINCH_IN});
    EXPECT_NEAR(Value(Event(GESTURE_PINCH_IN), "relativescale"), 0.5, 1e-5);
    EXPECT_NEAR(Value(Event(GESTURE_PINCH_IN), "absolutescale"), 1.0, 1e-5);
    Up(2, 455, 500);
    EXPECT_EQ(Frame(112, P, E), Kinds{E});
    EXPECT_EQ(Value(Event(E), "relativescale"), 1);
    EXPECT_EQ(Value(Event(E), "absolutescale"), 1);
    EXPECT_EQ(Frame(128, P, E), Kinds{});
}

// Which pairs start a pinch: one finger still and the other moving towards
// it does; sideways, or both the same way, does not.
TEST_F(TouchGestures, PinchStartTest)
{
    const struct {
        const char* name;
        int dx1, dy1, dx2, dy2;
        bool pinch;
    } cases[] = {
        {"towards", 0, 0, -30, 0, true},
        {"away", 0, 0, 30, 0, true},
        {"sideways", 0, 0, 0, 30, false},
        {"same way", 30, 0, 30, 0, false},
        {"too little", 0, 0, -8, 0, false}, // 0.083 in at 96 per inch
    };
    int64_t t = 0;
    for (const auto& c : cases) {
        Gesture_Reset();
        Down(1, 300, 300);
        Down(2, 500, 300);
        Frame(t += 16);
        Move(1, 300 + c.dx1, 300 + c.dy1);
        Move(2, 500 + c.dx2, 300 + c.dy2);
        Frame(t += 16);
        EXPECT_EQ(Frame(t += 16, GESTURE_PINCH_START, GESTURE_PINCH_START).size(), c.pinch ? 1u : 0u) << c.name;
        Up(1, 0, 0);
        Up(2, 0, 0);
        Frame(t += 16);
        Frame(t += 16);
    }
}

namespace {

// Two fingers on a circle of radius 100 around (500, 500), opposite each
// other; the line between them at `degrees` (0: the second straight below
// the first).
void Place(double degrees, bool down)
{
    const double a = degrees * 3.14159265358979 / 180.0;
    const int32_t dx = int32_t(std::lround(100 * std::sin(a))), dy = int32_t(std::lround(100 * std::cos(a)));
    const Uint32 type = down ? SDL_FINGERDOWN : SDL_FINGERMOTION;
    SDL_Event e{};
    for (int f = 0; f < 2; ++f) {
        const int32_t sign = f == 0 ? -1 : 1;
        e.type = type;
        e.tfinger.fingerId = f + 1;
        e.tfinger.x = float(500 + sign * dx) / kWidth;
        e.tfinger.y = float(500 + sign * dy) / kHeight;
        static Intake s_intake;
        SdlTranslateContext ctx;
        ctx.clientWidth = kWidth, ctx.clientHeight = kHeight;
        IO_TranslateSdlEvent(e, ctx, s_intake);
    }
}

} // namespace

// A rotation across the 0 / 360 degree line, both ways: small relative
// angles, an absolute angle that adds them up, never a jump of a turn.
TEST_F(TouchGestures, RotationAcrossZero)
{
    const int S = GESTURE_ROTATE_START, E = GESTURE_ROTATE_END;
    for (const double step : {3.0, -3.0}) {
        Gesture_Reset();
        int64_t t = 10000 * (step > 0 ? 1 : 2);
        double angle = step > 0 ? 340 : 20;
        Place(angle, true);
        Frame(t);
        std::vector<double> relative;
        double absolute = 0;
        bool started = false;
        for (int i = 0; i < 20; ++i) {
            angle += step;
            Place(angle, false);
            for (int kind : Frame(t += 16, S, E)) {
                if (kind == S) started = true;
                if (kind == GESTURE_ROTATING) {
                    relative.push_back(Value(Event(kind), "relativeangle"));
                    absolute = Value(Event(kind), "absoluteangle");
                    EXPECT_EQ(Keys(Event(kind)), TwoFingerKeys(false));
                    EXPECT_EQ(Value(Event(kind), "rawpivotX"), 500);
                }
            }
        }
        EXPECT_TRUE(started) << step;
        ASSERT_FALSE(relative.empty()) << step;
        double sum = 0;
        for (double r : relative) {
            EXPECT_NEAR(r, step, 0.7) << step;
            sum += r;
        }
        EXPECT_NEAR(absolute, sum, 1e-3);
        SDL_Event e{};
        e.type = SDL_FINGERUP;
        e.tfinger.fingerId = 2;
        Translate(e);
        EXPECT_EQ(Frame(t += 16, S, E), Kinds{E});
        EXPECT_NEAR(Value(Event(E), "absoluteangle"), absolute, 1e-3);
        EXPECT_EQ(Value(Event(E), "relativeangle"), 0);
        e.tfinger.fingerId = 1;
        Translate(e);
        Frame(t += 16);
    }
}

// Fingers that turn fast but have been down for less than the rotate time
// never start a rotation; the same turn kept up past it does.
TEST_F(TouchGestures, NoRotationBeforeTheRotateTime)
{
    double angle = 30;
    Place(angle, true);
    int64_t t = 0;
    Frame(t);
    for (int i = 0; i < 8; ++i) { // 128 ms < 160 ms
        Place(angle += 10, false);
        EXPECT_EQ(Frame(t += 16, GESTURE_ROTATE_START, GESTURE_ROTATE_END), Kinds{}) << i;
    }
    bool started = false;
    for (int i = 0; i < 4; ++i) {
        Place(angle += 10, false);
        for (int kind : Frame(t += 16, GESTURE_ROTATE_START, GESTURE_ROTATE_START)) started |= kind >= 0;
    }
    EXPECT_TRUE(started);
}

namespace {
float s_ppi = 0;
}

// Hostile timelines: ten contacts held and lifted at random over extreme
// positions, the clock running backwards, settings and pixels per inch that
// are not numbers, with the engine's own mappings, hit test and dispatch
// (no room: nothing is hit). Nothing may overflow or leak (run under the
// sanitizers); every queued event keeps a live map; the recognisers stay few.
TEST_F(TouchGestures, HostileTimelines)
{
    Gesture_InstallEngineServices();
    g_GestureServices.now = [] { return s_now; };
    g_GestureServices.gestureObjectCount = [] { return 1; };
    g_GestureServices.pixelsPerInchX = [] { return s_ppi; };
    g_GestureServices.pixelsPerInchY = [] { return -s_ppi; };
    const float ppis[] = {0.0f, NAN, 1e-30f, 96.0f, 1e30f, INFINITY};
    const int32_t positions[] = {0, 1, -1, INT32_MAX, INT32_MIN, 500, 100000};
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    size_t events = 0;
    for (int frame = 0; frame < 3000; ++frame) {
        if (frame % 500 == 0) {
            GestureSettings& g = g_GestureSettings;
            const bool odd = (frame / 500) % 2 != 0;
            g.dragDistance = odd ? NAN : -1.0f;
            g.flickSpeed = odd ? INFINITY : -INFINITY;
            g.pinchDistance = odd ? NAN : 0.0f;
            g.pinchAngleTowards = odd ? NAN : 1e30f;
            g.rotateAngle = odd ? -5.0f : NAN;
            g.rotateTime = odd ? INT64_MAX : INT64_MIN;
            g.dragTime = odd ? INT64_MIN : INT64_MAX;
            g.doubleTapTime = odd ? INT64_MAX : -1;
            g.tapCount = odd;
        }
        s_ppi = ppis[next() % 6];
        s_now = (next() % 8 == 0) ? -int64_t(next()) * 1000 : int64_t(frame) * 16000;
        for (int32_t d = 0; d < IO_DEVICES; ++d) {
            g_InputState.buttonHeld[d][0] = next() % 3 != 0;
            g_InputRaw.deviceX[d] = positions[next() % 7];
            g_InputRaw.deviceY[d] = positions[next() % 7];
        }
        Gesture_Update();
        for (const GestureEvent& e : Gesture_PendingEvents()) {
            ASSERT_GE(e.kind, 0);
            ASSERT_LE(e.kind, 12);
            ASSERT_NE(DsMap_Get(e.map), nullptr) << e.kind;
        }
        events += Gesture_PendingEvents().size();
        ASSERT_LE(Gesture_RecogniserCount(), 200);
        ASSERT_LE(Gesture_TrackCount(), IO_DEVICES);
    }
    EXPECT_GT(events, 0u);
}
