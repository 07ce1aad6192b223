// The window's size rules, the resize countdown, full screen, border and
// the cursor table, without a window (the window-system calls do nothing).
#include <gtest/gtest.h>

#include <vector>

#include "io/GameWindow.h"
#include "io/InputState.h"

namespace {

// Exercises the window's size, full-screen, border, focus and cursor functions as plain state
// changes. Each fixture test starts from a 640 by 480 client and replaces two window services, so
// that device resets land in s_resets and the back buffer reads 1000 by 700. A size or mode
// request arms a countdown in g_WindowState, and stepping it frame by frame ends in a recorded
// reset. The state, the services and the record are globals, so set-up has to rebuild them before
// a test makes its first request.
std::vector<std::pair<int32_t, int32_t>> s_resets;
void RecordReset(int32_t w, int32_t h) { s_resets.push_back({w, h}); }
void BackBuffer(int32_t* w, int32_t* h) { *w = 1000, *h = 700; }

class GameWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Puts the fields back to their defaults, so a flag, countdown or saved size from an
        // earlier test can't leak in. The client size must be set after this, or it would be
        // overwritten.
        g_WindowState = WindowState {};
        g_WindowState.clientWidth = 640, g_WindowState.clientHeight = 480;
        g_WindowServices.resetDevice = RecordReset;
        g_WindowServices.backBufferSize = BackBuffer;
        s_resets.clear();
    }
    void TearDown() override { g_WindowServices = WindowServices {}; }
    // Frames until the device reset; -1 when none within 20.
    int32_t FramesToReset()
    {
        for (int32_t frame = 1; frame <= 20; ++frame) {
            Window_CountdownStep();
            // The record is not emptied here: a reset left over from an earlier wait would make
            // this return 1 after a single step. Tests that wait twice clear s_resets in between.
            if (!s_resets.empty()) return frame;
        }
        return -1;
    }
};

} // namespace

TEST(GameWindowRules, FitToScreen)
{
    // ew and eh are the expected size. At 2000 by 1000 the width is cut to 1920 and the aspect
    // rule gives 1000 * 1920 / 2000 = 960. With a frame of 40 the height limit is 1080 - 40 =
    // 1040, and the width 1000 * 1040 / 1080 = 962.96 is cut to 962.
    struct Case {
        const char* what;
        int32_t w, h;
        uint32_t flags;
        int32_t frame;
        int32_t ew, eh;
    } cases[] = {
        {"keep aspect: both shrink", 2000, 1000, WINDOW_FLAG_KEEP_ASPECT, 0, 1920, 960},
        {"no aspect: width only", 2000, 1000, 0, 0, 1920, 1000},
        {"too tall with a frame", 1000, 1080, WINDOW_FLAG_KEEP_ASPECT, 40, 962, 1040},
        {"too tall without aspect", 1000, 1080, 0, 40, 1000, 1040},
        {"borderless: no frame allowance", 1000, 1080, WINDOW_FLAG_BORDERLESS, 40, 1000, 1080},
        {"fits", 800, 600, WINDOW_FLAG_KEEP_ASPECT, 40, 800, 600},
    };
    for (const Case& c : cases) {
        int32_t w = c.w, h = c.h;
        Window_FitToScreen(&w, &h, c.flags, 1920, 1080, c.frame);
        EXPECT_EQ(w, c.ew) << c.what;
        EXPECT_EQ(h, c.eh) << c.what;
    }
}

TEST(GameWindowRules, CursorTable)
{
    // Several constants share an index, such as -12 and -21 at 10. An index of -1 means the
    // constant has no cursor in the table, as for -20 and for values outside the known range.
    const std::pair<int32_t, int32_t> table[] = {
        {0, 0},   {-2, 0},   {-1, 1},   {-5, 1},   {-3, 2},   {-4, 3},   {-6, 4},    {-7, 5},   {-8, 6},
        {-9, 7},  {-10, 8},  {-11, 9},  {-12, 10}, {-21, 10}, {-13, 11}, {-18, 11},  {-19, 12}, {-22, 14},
        {-20, -1}, {1, -1},  {-23, -1},
    };
    for (auto [constant, index] : table) EXPECT_EQ(Window_CursorIndex(constant), index) << constant;
}

TEST_F(GameWindowTest, SizeRequestCountsDownThenResets)
{
    Window_SetSize(800, 600);
    EXPECT_EQ(g_WindowState.resizeCountdown, WINDOW_RESIZE_FRAMES);
    EXPECT_TRUE(g_WindowState.sizeChanged);
    EXPECT_EQ(FramesToReset(), WINDOW_RESIZE_FRAMES);
    // Stops the test here if nothing was recorded, since the next line reads the first element.
    ASSERT_EQ(s_resets.size(), 1u);
    EXPECT_EQ(s_resets[0], std::make_pair(800, 600));
    // A finished reset leaves no request behind: -1 stands for no requested size, and the change
    // flag and the countdown are cleared with it.
    EXPECT_EQ(g_WindowState.requestedWidth, -1);
    EXPECT_FALSE(g_WindowState.sizeChanged);
    EXPECT_EQ(g_WindowState.resizeCountdown, 0);
}

TEST_F(GameWindowTest, SizeRequestsThatDoNotArm)
{
    // The size the client already has, and sizes of 0 or less.
    Window_SetSize(640, 480);
    Window_SetSize(0, 100);
    Window_SetSize(100, -1);
    EXPECT_EQ(g_WindowState.resizeCountdown, 0);
    // A reset due this frame stays due.
    g_WindowState.resizeCountdown = 1;
    // An ordinary request would set the countdown to WINDOW_RESIZE_FRAMES. With 1 left it must
    // not, or a stream of requests could keep pushing the reset away.
    Window_SetSize(800, 600);
    EXPECT_EQ(g_WindowState.resizeCountdown, 1);
    EXPECT_EQ(FramesToReset(), 1);
    // In full screen the request is kept for the reset, not applied.
    g_WindowState.fullscreen = true;
    Window_SetSize(1024, 768);
    EXPECT_EQ(g_WindowState.requestedWidth, 1024);
    EXPECT_EQ(g_WindowState.resizeCountdown, 0);
    EXPECT_EQ(g_WindowState.clientWidth, 800);
}

TEST_F(GameWindowTest, FullScreenSavesTheWindowedSizeAndComesBack)
{
    Window_SetFullscreen(true);
    EXPECT_TRUE(g_WindowState.fullscreen);
    // The saved size comes from the back buffer service, 1000 by 700, and not from the 640 by 480
    // client.
    EXPECT_EQ(g_WindowState.savedWidth, 1000);
    EXPECT_EQ(g_WindowState.resizeCountdown, WINDOW_RESIZE_FRAMES);
    Window_SetFullscreen(true); // no change
    EXPECT_EQ(FramesToReset(), WINDOW_RESIZE_FRAMES);
    s_resets.clear();
    Window_SetFullscreen(false);
    EXPECT_EQ(FramesToReset(), WINDOW_RESIZE_FRAMES);
    ASSERT_EQ(s_resets.size(), 1u);
    // Leaving full screen resets to the saved size. The saved width then returns to -1, so the
    // next switch has to save afresh.
    EXPECT_EQ(s_resets[0], std::make_pair(1000, 700));
    EXPECT_EQ(g_WindowState.savedWidth, -1);
}

TEST_F(GameWindowTest, BorderSwitchAndUserResize)
{
    // The default state has a border, so this asks for nothing new and must not arm a reset.
    Window_SetShowBorder(true); // already bordered
    EXPECT_EQ(g_WindowState.resizeCountdown, 0);
    Window_SetShowBorder(false);
    EXPECT_FALSE(g_WindowState.bordered);
    EXPECT_EQ(g_WindowState.resizeCountdown, WINDOW_RESIZE_FRAMES);
    EXPECT_EQ(FramesToReset(), WINDOW_RESIZE_FRAMES);

    // The user drags the frame: the new size is the request.
    s_resets.clear();
    Window_OnClientResized(900, 500);
    EXPECT_EQ(g_WindowState.resizeCountdown, WINDOW_RESIZE_FRAMES);
    EXPECT_EQ(FramesToReset(), WINDOW_RESIZE_FRAMES);
    EXPECT_EQ(s_resets[0], std::make_pair(900, 500));
    // A notice of the size the engine already has arms nothing.
    Window_OnClientResized(900, 500);
    EXPECT_EQ(g_WindowState.resizeCountdown, 0);
}

TEST_F(GameWindowTest, FocusClearsInputAndRequestsAPause)
{
    // Key 65 is held when the focus goes. Its release would reach another window, so without the
    // clearing it would stay held in the raw state.
    IO_KeyDown(65, false);
    Window_OnFocus(false);
    EXPECT_FALSE(g_WindowState.hasFocus);
    EXPECT_TRUE(g_InputControl.pauseRequest);
    EXPECT_EQ(g_InputRaw.keyHeld[65], 0);
    Window_OnFocus(true);
    EXPECT_TRUE(g_WindowState.hasFocus);
}

TEST_F(GameWindowTest, CursorConstantsAreKeptEvenWhenTheyChangeNothing)
{
    // This constant has no table index, yet it is stored, so reading the cursor back gives what
    // was set.
    Window_SetCursor(-20);
    EXPECT_EQ(g_WindowState.cursorConstant, -20);
    Window_SetCursor(-3);
    EXPECT_EQ(g_WindowState.cursorConstant, -3);
}

// Alt+Enter toggles full screen only while the switching option is on.
TEST_F(GameWindowTest, AltEnterFollowsTheSwitchingOption)
{
    Window_OnAltEnter();
    EXPECT_TRUE(g_WindowState.fullscreen);
    Window_OnAltEnter();
    EXPECT_FALSE(g_WindowState.fullscreen);
    // The two toggles above armed the countdown. Zeroing it lets the last check show that the
    // refused Alt+Enter armed nothing.
    g_WindowState.resizeCountdown = 0;
    Window_SetOptions(true, false);
    Window_OnAltEnter();
    EXPECT_FALSE(g_WindowState.fullscreen);
    EXPECT_EQ(g_WindowState.resizeCountdown, 0);
}
