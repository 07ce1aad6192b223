// One-finger gestures from scripted pointer timelines: taps with and without
// the tap count, double taps, drags and flicks, and no work at all for a
// game without gesture events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/ds/DsMap.h"
#include "io/GestureSettings.h"
#include "io/Gestures.h"
#include "io/InputState.h"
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
        if (down) g_InputState.mouseX = x, g_InputState.mouseY = y;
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
