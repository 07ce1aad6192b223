// Window points to room points through letterboxing, views and cameras;
// the monitor list and the best monitor. Plain functions of their inputs.
#include <gtest/gtest.h>

#include "io/Coordinates.h"

namespace {

CoordInputs Plain(int32_t clientW, int32_t clientH, int32_t roomW, int32_t roomH)
{
    CoordInputs in;
    in.clientWidth = in.backWidth = in.surfaceWidth = clientW;
    in.clientHeight = in.backHeight = in.surfaceHeight = clientH;
    in.hasRoom = true;
    in.roomWidth = roomW;
    in.roomHeight = roomH;
    return in;
}

void SetView(CoordInputs& in, int32_t v, float x, float y, float w, float h, int32_t camera = -1)
{
    CoordView& view = in.views[v];
    view.active = view.roomVisible = true;
    view.portX = x, view.portY = y, view.portWidth = w, view.portHeight = h;
    view.cameraId = camera;
}

struct Point {
    int32_t x, y;
    bool operator==(const Point&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Point& p) { return o << "(" << p.x << ", " << p.y << ")"; }

Point Map(const CoordInputs& in, int32_t wx, int32_t wy, bool camera = false)
{
    Point p {-999, -999};
    Window_PointToRoom(in, wx, wy, &p.x, &p.y, camera);
    return p;
}

// A camera showing the room rectangle (x, y, w, h): clip (-1..1, -1..1)
// to room space, row-major, row vectors.
bool Camera(int32_t id, float m[16])
{
    if (id != 5) return false;
    const float x = 100, y = 50, w = 320, h = 240;
    for (int32_t i = 0; i < 16; ++i) m[i] = 0;
    m[0] = w / 2, m[5] = h / 2, m[10] = 1, m[15] = 1;
    m[12] = x + w / 2, m[13] = y + h / 2;
    return true;
}

} // namespace

TEST(Coordinates, LetterboxAndPlainScaling)
{
    // Keep-aspect, application surface in use: bars above and below.
    CoordInputs in = Plain(1280, 1024, 1280, 720);
    in.surfaceWidth = 1280, in.surfaceHeight = 720;
    in.keepAspect = in.appSurfaceInUse = true;
    int32_t ox, oy;
    Coord_LetterboxOffsets(in, &ox, &oy);
    EXPECT_EQ(ox, 0);
    EXPECT_EQ(oy, 152);
    EXPECT_EQ(Map(in, 640, 152), (Point {640, 0}));
    // Inside the upper bar (a room of half the size): 0 within the first
    // room unit, negative beyond.
    CoordInputs half = in;
    half.roomWidth = 640, half.roomHeight = 360;
    EXPECT_EQ(Map(half, 640, 151).y, 0);
    EXPECT_EQ(Map(half, 640, 100).y, -26);
    // Bars at the sides; the half pixel ties to even.
    in.backWidth = 1281, in.backHeight = 720;
    Coord_LetterboxOffsets(in, &ox, &oy);
    EXPECT_EQ(ox, 0); // nearest(0.5) = 0
    in.backWidth = 1283;
    Coord_LetterboxOffsets(in, &ox, &oy);
    EXPECT_EQ(ox, 2); // nearest(1.5) = 2
    // Without the application surface there are no bars.
    in.appSurfaceInUse = false;
    in.backWidth = 1280, in.backHeight = 1024;
    Coord_LetterboxOffsets(in, &ox, &oy);
    EXPECT_EQ(oy, 0);

    // A 640 x 480 room in a 1280 x 960 client, no views.
    EXPECT_EQ(Map(Plain(1280, 960, 640, 480), 100, 50), (Point {50, 25}));
    // Truncation toward zero for points left of the client.
    EXPECT_EQ(Map(Plain(1280, 960, 640, 480), -3, -1), (Point {-1, 0}));
    // No room: the window point itself.
    CoordInputs none = Plain(1280, 960, 640, 480);
    none.hasRoom = false;
    EXPECT_EQ(Map(none, 100, 50), (Point {100, 50}));
}

TEST(Coordinates, TopmostViewUnderThePoint)
{
    CoordInputs in = Plain(640, 480, 2000, 2000);
    SetView(in, 0, 0, 0, 640, 480);
    SetView(in, 3, 100, 100, 200, 200);
    // Overlapping ports: the higher-numbered view wins.
    EXPECT_EQ(View_IndexAtWindowPoint(in, 150, 150), 3);
    EXPECT_EQ(Map(in, 150, 150), (Point {50, 50}));
    EXPECT_EQ(Map(in, 50, 60), (Point {50, 60}));
    // Outside every port: the lowest eligible view's mapping, not scaling.
    in.views[0].portX = 400, in.views[0].portWidth = 100;
    EXPECT_EQ(View_IndexAtWindowPoint(in, 10, 10), -1);
    EXPECT_EQ(Map(in, 10, 10), (Point {-390, 10}));
    // A view drawing into a surface is never used, nor is an invisible one.
    in.views[3].surfaceId = 7;
    in.views[0].roomVisible = false;
    EXPECT_EQ(Map(in, 150, 150), (Point {150 * 2000 / 640, 150 * 2000 / 480}));
    // Views above 7 are never eligible.
    SetView(in, 9, 0, 0, 640, 480);
    EXPECT_EQ(View_IndexAtWindowPoint(in, 1, 1), -1);
}

TEST(Coordinates, ThroughOneViewAndItsCamera)
{
    CoordInputs in = Plain(640, 480, 2000, 2000);
    in.cameraInverse = Camera;
    SetView(in, 2, 0, 0, 640, 480, 5);
    Point p {-1, -1};
    // The port centre is the camera's centre; the ports' corner its corner.
    ASSERT_TRUE(Window_PointToRoomForView(in, 2, 320, 240, &p.x, &p.y, true));
    EXPECT_EQ(p, (Point {260, 170}));
    ASSERT_TRUE(Window_PointToRoomForView(in, 2, 0, 0, &p.x, &p.y, true));
    EXPECT_EQ(p, (Point {100, 50}));
    // Without the camera: port pixels.
    ASSERT_TRUE(Window_PointToRoomForView(in, 2, 320, 240, &p.x, &p.y, false));
    EXPECT_EQ(p, (Point {320, 240}));

    // Unusable views and sizes leave the outputs untouched.
    const Point untouched {-7, -7};
    struct Case {
        const char* what;
        CoordInputs in;
        int32_t view;
    } cases[] = {
        {"view 40", in, 40}, {"view -1", in, -1}, {"inactive view", in, 1}, {"zero port", in, 2}, {"zero client", in, 2},
    };
    cases[3].in.views[2].portWidth = 0;
    cases[4].in.clientWidth = 0;
    for (const Case& c : cases) {
        Point q = untouched;
        EXPECT_FALSE(Window_PointToRoomForView(c.in, c.view, 5, 5, &q.x, &q.y, true)) << c.what;
        EXPECT_EQ(q, untouched) << c.what;
    }
    // A minimised window (no client area) maps nothing through plain scaling.
    CoordInputs flat = Plain(0, 0, 640, 480);
    Point q = untouched;
    EXPECT_FALSE(Window_PointToRoom(flat, 5, 5, &q.x, &q.y, false));
    EXPECT_EQ(q, untouched);
}

TEST(Coordinates, MonitorsAndTheBestOne)
{
    const int32_t rects[] = {0, 0, 1920, 1080, 1920, 0, 1280, 1024};
    double list[16];
    // A rectangle entirely on the second monitor.
    Display_MonitorRecords(rects, 2, 2000, 100, 2100, 200, list);
    const double expected[16] = {0, 0, 0, 0, 0, 0, 1920, 1080, 2000, 100, 2100, 200, 1920, 0, 3200, 1024};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(list[i], expected[i]) << i;

    struct Case {
        const char* what;
        double x, y, w, h;
        bool nearest;
        int32_t expected;
    } cases[] = {
        {"inside the second", 2000, 100, 100, 100, false, 1},
        {"mostly on the first", 1800, 0, 200, 100, false, 0},
        {"equal areas: the first wins", 1870, 0, 100, 100, false, 0},
        {"touching an edge counts with area 0", 1820, 1080, 10, 10, false, 0},
        {"off screen, no nearest", 5000, 5000, 10, 10, false, -1},
        {"off screen, nearest", 5000, 500, 10, 10, true, 1},
        {"left of both, nearest", -500, 0, 10, 10, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Display_FindBestMonitor(c.x, c.y, c.w, c.h, 2, list, c.nearest), c.expected) << c.what;
    EXPECT_EQ(Display_FindBestMonitor(0, 0, 10, 10, 0, list, true), -1);
}
