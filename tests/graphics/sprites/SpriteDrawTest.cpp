// Sprite drawing on the recording device: the frame each operation picks,
// the quads it hands to the batch, sphere culling, and the lines it logs when
// a frame cannot be drawn.
#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "game/Instance.h"
#include "graphics/device/Bitmap.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Transforms.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteMasks.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/textures/TexturePageEntries.h"
#include "tests/graphics/TextureFixture.h"

using namespace qvtest;

namespace {

// One recorded vertex as the tests read it back. TakeDrawnVertices is instantiated with this type,
// so field order and sizes have to agree with the vertices the sprites hand to the batch. Texture
// coordinates are fractions of the page, hence the divisions by 64 and 16 in the tests.
struct V { float u, v; uint32_t c; float x, y, z; };

// Fixture with one 64 x 16 texture page and a 64 x 48 view. Page entries belong to the fixture and
// sprites only point at them, so a test can build a CSprite on its stack and let it go before
// TearDown deletes the entries.
class SpriteDrawTest : public GraphicsTest {
protected:
    // Copied into page entries by MakeEntry, so it has to be set by SetUp before an entry is made.
    int32_t page = -1;
    // Owning list of what MakeEntry handed out; emptied of its objects in TearDown, after the test
    // body and its local sprites are gone.
    std::vector<TPE*> entries;

    void SetUp() override
    {
        GraphicsTest::SetUp();
        // Wide enough for eight 8-pixel frames in a row, which is what Frames relies on when it
        // puts frame i at x = 8 i.
        page = GR_Texture_Create(64, 16, false, 6);
        // 0.25 is exact in binary, so the tests can compare the z of a vertex with EXPECT_EQ.
        GR_SetDepth(0.25f);
        // The culling cases are worked out from these edges: x from 0 to 64 and y from 0 to 48.
        GR_SetOrthoView(0, 0, 64, 48, 0);
        // The switch is a global, so it is reset here and again in TearDown; a test that stops at
        // a failed ASSERT cannot pass it on.
        GR_SpriteCullDisabled = false;
    }
    void TearDown() override
    {
        for (TPE* e : entries) {
            // Unregister comes before delete, otherwise the table of known entries would keep a
            // pointer to freed memory.
            TexturePage_Unregister(e);
            delete e;
        }
        GR_SpriteCullDisabled = false;
        GraphicsTest::TearDown();
    }
    // Frame i of an n-frame 8 x 8 sprite lies at page x = 8 i.
    TPE* MakeEntry(int16_t x, int16_t y, int16_t w, int16_t h, int16_t xo = 0, int16_t yo = 0)
    {
        // The stored size is repeated as the crop size, so the frame is drawn unscaled; the
        // untrimmed size is fixed at 8 x 8 whatever w and h are.
        auto* e = new TPE{x, y, w, h, xo, yo, w, h, 8, 8, int16_t(page)};
        TexturePage_Register(e);
        entries.push_back(e);
        return e;
    }
    void Frames(CSprite& s, int32_t n, int32_t ox = 0, int32_t oy = 0)
    {
        s.name = "sprQV";
        s.width = s.height = 8;
        s.originX = ox;
        s.originY = oy;
        s.frameCount = s.framePageCount = n;
        // The array is the sprite's, but the entries in it stay with the fixture.
        s.framePages = new TPE*[size_t(n)];
        for (int32_t i = 0; i < n; ++i) s.framePages[i] = MakeEntry(int16_t(8 * i), 0, 8, 8);
        // Has to follow the width and height, from which the radius is derived; the culling tests
        // depend on it.
        s.ComputeBoundingRadius();
    }
    // Takes the vertices recorded since the last call, so each check sees just the draws made
    // after the previous one. A quad is six vertices.
    std::vector<V> Drawn() { return qvtest::TakeDrawnVertices<V>(dev); }
    // The frame a single quad shows, from its left texture coordinate.
    int FrameShown()
    {
        auto v = Drawn();
        // Anything but one quad gives a number no frame can have, and the failure message tells
        // the count: nothing drawn is -100, two quads are -112.
        if (v.size() != 6) return -100 - int(v.size());
        // Vertex 0 is the left edge. For u = 0.125: 0.125 * 64 = texel 8, and 8 / 8 = frame 1.
        // Rounding absorbs the float error of the division.
        return int(std::lround(v[0].u * 64.0f / 8.0f));
    }
};

TEST_F(SpriteDrawTest, EveryOperationWrapsTheSubimageIntoTheFrames)
{
    CSprite s;
    Frames(s, 4);
    struct Case { float sub; int frame; };
    // The subimage is floored, then wrapped into 0..3: 5.7 becomes 5 and then 1, -0.5 becomes -1
    // and then 3, -4 becomes 0. NAN and 1e30 do not fit an integer frame number and are expected
    // to give frame 0.
    for (Case c : {Case{5.7f, 1}, Case{-0.5f, 3}, Case{-4.0f, 0}, Case{2.0f, 2}, Case{NAN, 0}, Case{1e30f, 0}}) {
        s.Draw(c.sub, 20, 20, 1, 1, 0, 0xFFFFFF, 1);
        EXPECT_EQ(FrameShown(), c.frame) << "Draw " << c.sub;
        s.DrawSimple(c.sub, 20, 20);
        EXPECT_EQ(FrameShown(), c.frame) << "DrawSimple " << c.sub;
        s.DrawStretched(c.sub, 20, 20, 16, 16, 0xFFFFFF, 1);
        EXPECT_EQ(FrameShown(), c.frame) << "DrawStretched " << c.sub;
        s.DrawPart(c.sub, 0, 0, 8, 8, 20, 20, 1, 1, 0xFFFFFF, 1);
        EXPECT_EQ(FrameShown(), c.frame) << "DrawPart " << c.sub;
        s.DrawGeneral(c.sub, 0, 0, 8, 8, 20, 20, 1, 1, 0, 1, 2, 3, 4, 1);
        EXPECT_EQ(FrameShown(), c.frame) << "DrawGeneral " << c.sub;
        s.DrawPos(c.sub, 0, 0, 8, 0, 8, 8, 0, 8, 0, 1);
        EXPECT_EQ(FrameShown(), c.frame) << "DrawPos " << c.sub;
    }
    // The instance forms: floor for DrawInstance, truncation for the simple one.
    CInstance inst(20, 20, 100001, 0, false);
    // Tells the two roundings apart: floor gives -1, which wraps to frame 3, while truncation
    // gives 0.
    inst.imageIndex = -0.5f;
    s.DrawInstance(&inst);
    EXPECT_EQ(FrameShown(), 3);
    s.DrawInstanceSimple(&inst);
    EXPECT_EQ(FrameShown(), 0);
    // Truncated to 6, then wrapped over four frames to 2.
    inst.imageIndex = 6.9f;
    s.DrawInstanceSimple(&inst);
    EXPECT_EQ(FrameShown(), 2);
    EXPECT_TRUE(Out().empty()) << Out();
}

TEST_F(SpriteDrawTest, RotatedAndScaledDrawsPlaceEveryVertex)
{
    CSprite s;
    Frames(s, 2, 3, 5);
    // Frame 1 trimmed: 6 x 4 pixels starting at (1, 2) of the 8 x 8 frame.
    *s.framePages[1] = TPE{8, 0, 6, 4, 1, 2, 6, 4, 8, 8, int16_t(page)};
    // The negative y scale mirrors the frame, so the test covers trimming, origin, mirroring and
    // rotation in one draw.
    const float x = 30, y = 24, xs = 2, ys = -1.5f, deg = 30;
    s.Draw(1, x, y, xs, ys, deg, 0x336699, 0.5f);
    auto v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    const double a = deg * 3.1415927 / 180.0, c = std::cos(a), sn = std::sin(a);
    // Corner offsets before the turn: trim offset minus origin, then scaled. Here dx0 = (1 - 3) *
    // 2 = -4, dy0 = (2 - 5) * -1.5 = 4.5, dx1 = -4 + 12 = 8 and dy1 = 4.5 - 6 = -1.5.
    const double dx0 = (1 - 3) * xs, dy0 = (2 - 5) * ys, dx1 = dx0 + 6 * xs, dy1 = dy0 + 4 * ys;
    // Two triangles in the order the batch receives them: top left, top right, bottom right, then
    // bottom right, bottom left, top left.
    const double cx[6] = {dx0, dx1, dx1, dx1, dx0, dx0}, cy[6] = {dy0, dy0, dy1, dy1, dy1, dy0};
    // Texels of the stored rectangle, 8..14 by 0..4. The trim offset moves the quad but not the
    // texture coordinates.
    const float us[6] = {8, 14, 14, 14, 8, 8}, vs[6] = {0, 0, 4, 4, 4, 0};
    for (int i = 0; i < 6; ++i) {
        // With y pointing down, a positive angle turns counter-clockwise on the screen, hence plus
        // sine in x and minus sine in y.
        EXPECT_NEAR(v[i].x, x + cx[i] * c + cy[i] * sn, 1e-3) << i;
        EXPECT_NEAR(v[i].y, y - cx[i] * sn + cy[i] * c, 1e-3) << i;
        EXPECT_FLOAT_EQ(v[i].u, us[i] / 64.0f) << i;
        EXPECT_FLOAT_EQ(v[i].v, vs[i] / 16.0f) << i;
        // Alpha 0.5 is 127.5 of 255 and is cut to 0x7F, not rounded up to 0x80; the colour fills
        // the lower 24 bits unchanged.
        EXPECT_EQ(v[i].c, 0x7F336699u) << i;
        EXPECT_EQ(v[i].z, 0.25f) << i;
    }

    // DrawPos: white tinted by alpha, corners in the given order, the
    // stored rectangle whole.
    s.DrawPos(1, 1, 2, 30, 3, 28, 40, 2, 38, 0x123456, 1);
    v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    // The four corners (1, 2), (30, 3), (28, 40) and (2, 38) spread over the six vertices as 0, 1,
    // 2, 2, 3, 0. Neither origin nor trim offset shifts them.
    const float px[6] = {1, 30, 28, 28, 2, 1}, py[6] = {2, 3, 40, 40, 38, 2};
    const float pu[6] = {8, 14, 14, 14, 8, 8}, pv[6] = {0, 0, 4, 4, 4, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(v[i].x, px[i]) << i;
        EXPECT_EQ(v[i].y, py[i]) << i;
        EXPECT_FLOAT_EQ(v[i].u, pu[i] / 64.0f) << i;
        EXPECT_FLOAT_EQ(v[i].v, pv[i] / 16.0f) << i;
        // The colour argument 0x123456 leaves no trace in the vertices.
        EXPECT_EQ(v[i].c, 0xFFFFFFFFu) << i;
        EXPECT_EQ(v[i].z, 0.25f) << i;
    }

    // Stretched: origin ignored, the frame's size scaled to the request.
    s.DrawStretched(0, 4, 6, 32, 16, 0xFFFFFF, 1);
    v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    // With the origin (3, 5) applied at this scale the left edge would lie at 4 - 3 * 4 = -8
    // instead of 4.
    EXPECT_EQ(v[0].x, 4.0f);
    EXPECT_EQ(v[0].y, 6.0f);
    // Vertex 2 is the bottom right corner: 4 + 32 and 6 + 16.
    EXPECT_EQ(v[2].x, 36.0f);
    EXPECT_EQ(v[2].y, 22.0f);
}

TEST_F(SpriteDrawTest, SpheresTouchingTheViewAreDrawnAndThoseBeyondAreCulled)
{
    CSprite s;
    Frames(s, 1);
    ASSERT_EQ(s.boundingRadius, 12); // ceil(sqrt(8^2 + 8^2))
    struct Case { float x, y, xs, ys; bool drawn; };
    // A sphere that just touches an edge counts as visible: -12 + 12 = 0 and 76 - 12 = 64 are
    // drawn, one pixel further is culled. Scale 2 or -2 stretches the radius to 24, so the sign
    // does not matter: -24 is drawn and -25 is not.
    const Case cases[] = {
        {-12, 20, 1, 1, true},   {-13, 20, 1, 1, false},  {20, -12, 1, 1, true},   {20, -13, 1, 1, false},
        {76, 20, 1, 1, true},    {77, 20, 1, 1, false},   {-24, 20, 2, 1, true},   {-24, 20, -2, 1, true},
        {-25, 20, -2, 0.5f, false}, {20, 61, 1, 1, false},
    };
    for (const Case& c : cases) {
        s.Draw(0, c.x, c.y, c.xs, c.ys, 0, 0xFFFFFF, 1);
        EXPECT_EQ(Drawn().size(), c.drawn ? 6u : 0u) << c.x << "," << c.y << " scale " << c.xs;
        s.DrawSimple(0, c.x, c.y);
        // DrawSimple takes no scale, so its result can be compared with the row's flag only at
        // scale 1.
        if (c.xs == 1 && c.ys == 1) EXPECT_EQ(Drawn().size(), c.drawn ? 6u : 0u) << "simple " << c.x << "," << c.y;
        // Empties the record for rows whose DrawSimple was not checked; a leftover quad would be
        // counted with the next row.
        Drawn();
    }
    // Never culled: stretched, part, tiled, pos; nor anything with the switch off.
    s.DrawStretched(0, -500, -500, 8, 8, 0xFFFFFF, 1);
    s.DrawPart(0, 0, 0, 8, 8, -500, -500, 1, 1, 0xFFFFFF, 1);
    s.DrawPos(0, -500, -500, -490, -500, -490, -490, -500, -490, 0, 1);
    // Three quads of six vertices, though they lie far outside the view.
    EXPECT_EQ(Drawn().size(), 18u);
    GR_SpriteCullDisabled = true;
    s.Draw(0, -13, 20, 1, 1, 0, 0xFFFFFF, 1);
    s.DrawSimple(0, -13, 20);
    s.DrawGeneral(0, 0, 0, 8, 8, -500, -500, 1, 1, 0, 1, 2, 3, 4, 1);
    EXPECT_EQ(Drawn().size(), 18u);
    // Culling has to be on again for the DrawGeneral checks that follow.
    GR_SpriteCullDisabled = false;
    // General culls around the centre of its turned part rectangle: a part
    // 8 x 8 at (-12, -12) turned 180 degrees lies wholly above-left.
    s.DrawGeneral(0, 0, 0, 8, 8, -6, -6, 1, 1, 180, 1, 2, 3, 4, 1);
    // Turned about its corner at (-6, -6), the part covers -14 to -6 on both axes. Its centre is
    // (-10, -10) and its half diagonal about 5.7, which does not reach the view.
    EXPECT_TRUE(Drawn().empty());
    s.DrawGeneral(0, 0, 0, 8, 8, -6, -6, 1, 1, 0, 1, 2, 3, 4, 1);
    // Unturned, the same part covers -6 to 2 and overlaps the view's top left corner.
    EXPECT_EQ(Drawn().size(), 6u);
    // Skeletons are never culled.
    SkeletonStandIn_Record(true);
    // The list of recorded skeleton draws outlives a test, so it is cleared before use and again
    // afterwards to keep the counts exact.
    SkeletonStandIn_Clear();
    s.kind = kSpriteSkeleton;
    s.Draw(2.5f, -500, -500, 1, 1, 0, 0xFFFFFF, 1);
    ASSERT_EQ(SkeletonStandIn_Draws().size(), 1u);
    EXPECT_EQ(SkeletonStandIn_Draws()[0].numbers[0], 2.5f); // unchanged, not floored
    s.kind = kSpriteBitmap;
    SkeletonStandIn_Record(false);
    SkeletonStandIn_Clear();
}

TEST_F(SpriteDrawTest, FramesThatCannotBeDrawnLogTheirLine)
{
    CSprite s;
    Frames(s, 2);
    // An empty slot: the not-loaded line, every call, and nothing drawn.
    s.framePages[1] = nullptr;
    s.Draw(1, 20, 20, 1, 1, 0, 0xFFFFFF, 1);
    s.DrawSimple(1, 20, 20);
    s.DrawPos(1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1);
    s.DrawStretched(1, 20, 20, 8, 8, 0xFFFFFF, 1);
    s.DrawPart(1, 0, 0, 4, 4, 20, 20, 1, 1, 0xFFFFFF, 1);
    s.DrawGeneral(1, 0, 0, 4, 4, 20, 20, 1, 1, 0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 1);
    s.DrawTiled(1, 20, 20, 1, 1, true, true, 0, 0, 64, 64, 0xFFFFFF, 1);
    EXPECT_TRUE(Drawn().empty());
    // An exact string rather than a search, so an operation that logs twice or not at all also
    // fails the test.
    std::string seven;
    for (int i = 0; i < 7; ++i) seven += "Error: Texture page for sprQV is not loaded\n";
    EXPECT_EQ(Out(), seven);
    CapturedOutput().clear();

    // A page whose texture does not exist: each operation's own line.
    s.framePages[0]->page = 999;
    // The instance has to show frame 0, whose entry now names the absent texture; frame 1 is still
    // the empty slot and would log the other line.
    CInstance inst(20, 20, 100001, 0, false);
    s.Draw(0, 20, 20, 1, 1, 0, 0xFFFFFF, 1);
    s.DrawInstance(&inst);
    s.DrawSimple(0, 20, 20);
    s.DrawInstanceSimple(&inst);
    s.DrawStretched(0, 0, 0, 4, 4, 0xFFFFFF, 1);
    s.DrawPart(0, 0, 0, 4, 4, 0, 0, 1, 1, 0xFFFFFF, 1);
    s.DrawGeneral(0, 0, 0, 4, 4, 20, 20, 1, 1, 0, 1, 2, 3, 4, 1);
    s.DrawTiled(0, 0, 0, 1, 1, false, false, 0, 0, 64, 48, 0xFFFFFF, 1);
    s.DrawPos(0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1);
    // The number in brackets identifies the operation, so the calls above have to stay in the
    // order of these lines; DrawPos comes last with (5).
    EXPECT_EQ(Out(), "Error attempting to draw sprite sprQV\n"
                     "Error attempting to draw sprite (3) sprQV\n"
                     "Error attempting to draw sprite (7) sprQV\n"
                     "Error attempting to draw sprite (9) sprQV\n"
                     "Error attempting to draw sprite (10) sprQV\n"
                     "Error attempting to draw sprite (12) sprQV\n"
                     "Error attempting to draw sprite (14) sprQV\n"
                     "Error attempting to draw sprite (16) sprQV\n"
                     "Error attempting to draw sprite (5) sprQV\n");
    CapturedOutput().clear();

    // Without page entries the own textures are drawn; a missing one logs
    // the texture path's line.
    CSprite t;
    t.name = "sprQVOwn";
    t.width = t.height = 8;
    t.frameCount = 1;
    t.ownTextureCount = 1;
    // -1 is no texture, so the sprite takes the own-texture path, with no page entries, and fails
    // there.
    t.ownTextures = new int32_t[1]{-1};
    t.DrawInstance(&inst);
    t.DrawSimple(0, 20, 20);
    t.DrawInstanceSimple(&inst);
    t.DrawStretched(0, 0, 0, 4, 4, 0xFFFFFF, 1);
    t.DrawPart(0, 0, 0, 4, 4, 0, 0, 1, 1, 0xFFFFFF, 1);
    t.DrawGeneral(0, 0, 0, 4, 4, 20, 20, 1, 1, 0, 1, 2, 3, 4, 1);
    t.DrawTiled(0, 0, 0, 1, 1, true, true, 0, 0, 64, 48, 0xFFFFFF, 1);
    t.DrawPos(0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1); // no page entries: silent
    EXPECT_EQ(Out(), "Error attempting to draw sprite (4) sprQVOwn\n"
                     "Error attempting to draw sprite (6) sprQVOwn\n"
                     "Error attempting to draw sprite (8) sprQVOwn\n"
                     "Error attempting to draw sprite (11) sprQVOwn\n"
                     "Error attempting to draw sprite (13) sprQVOwn\n"
                     "Error attempting to draw sprite (15) sprQVOwn\n"
                     "Error attempting to draw sprite (17) sprQVOwn\n");
    CapturedOutput().clear();
    // The same sprite with a live texture does draw, which shows that the refusals above came from
    // the missing texture alone.
    t.ownTextures[0] = page;
    t.Draw(0, 20, 20, 1, 1, 0, 0xFFFFFF, 1);
    EXPECT_EQ(Drawn().size(), 6u);
    // The page belongs to the fixture, so the sprite must not still hold it as its own texture
    // when it is destroyed.
    t.ownTextures[0] = -1;

    // Silent refusals: no frames, a sequence with a negative subimage, a
    // stretch to nothing, the part forms of other kinds.
    s.framePages[0] = MakeEntry(0, 0, 8, 8);
    // Frame 0 has a working entry again, so from here on a missing quad is due to the refusal
    // under test and not to a bad page.
    s.DrawStretched(0, 0, 0, 0, 8, 0xFFFFFF, 1);
    s.DrawStretched(0, 0, 0, 8, -1, 0xFFFFFF, 1);
    s.kind = kSpriteVector;
    s.DrawPart(0, 0, 0, 4, 4, 0, 0, 1, 1, 0xFFFFFF, 1);
    s.DrawGeneral(0, 0, 0, 4, 4, 20, 20, 1, 1, 0, 1, 2, 3, 4, 1);
    s.kind = kSpriteBitmap;
    const int32_t frames = s.frameCount;
    s.frameCount = 0;
    s.Draw(0, 20, 20, 1, 1, 0, 0xFFFFFF, 1);
    s.DrawPos(0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1);
    s.frameCount = frames;
    // Not a real sequence; it has to be null again before the sprite goes out of scope.
    s.sequence = reinterpret_cast<CSequence*>(&s); // only tested for presence
    // Without a sequence -1 would wrap to the last frame, as the wrapping test shows; with one,
    // the draw is refused.
    s.Draw(-1, 20, 20, 1, 1, 0, 0xFFFFFF, 1);
    s.DrawSimple(-0.5f, 20, 20);
    s.DrawTiled(-1, 0, 0, 1, 1, true, true, 0, 0, 64, 48, 0xFFFFFF, 1);
    // The one draw in this group that goes through: subimage 0 is valid with a sequence too. It
    // accounts for the six vertices expected below.
    s.Draw(0, 20, 20, 1, 1, 0, 0xFFFFFF, 1);
    s.sequence = nullptr;
    EXPECT_EQ(Drawn().size(), 6u);
    EXPECT_TRUE(Out().empty()) << Out();
}

TEST_F(SpriteDrawTest, InstanceFormsUseTheInstanceAndSkeletonsConsumeTheCarry)
{
    CSprite s;
    Frames(s, 2, 4, 4);
    CInstance inst(30, 20, 100001, 0, false);
    inst.imageXScale = -2;
    inst.imageYScale = 1;
    inst.imageAngle = 0;
    inst.imageBlend = 0x0000FF;
    inst.imageAlpha = 1;
    inst.imageIndex = 1;
    s.DrawInstance(&inst);
    auto v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    // The left edge is (0 - 4) * -2 = 8 to the right of the instance and the right edge (8 - 4) *
    // -2 = 8 to the left, so the quad comes out mirrored.
    EXPECT_EQ(v[0].x, 30.0f + 8.0f); // mirrored about the origin
    EXPECT_EQ(v[1].x, 30.0f - 8.0f);
    EXPECT_EQ(v[0].c, 0xFF0000FFu);
    EXPECT_FLOAT_EQ(v[0].u, 8.0f / 64.0f);

    SkeletonStandIn_Record(true);
    SkeletonStandIn_Clear();
    s.kind = kSpriteSkeleton;
    // With a frame count this large, frame numbers such as 5 pass through unwrapped.
    s.frameCount = 2147483647;
    inst.imageIndex = 3;
    // The pending frames are added to the image index, 3 + 2 = 5. The second draw gets a fresh
    // carry of 0.5 and so reports 3.5.
    inst.pendingSkeletonFrames = 2;
    s.DrawInstance(&inst);
    inst.pendingSkeletonFrames = 0.5f;
    s.DrawInstanceSimple(&inst);
    ASSERT_EQ(SkeletonStandIn_Draws().size(), 2u);
    EXPECT_EQ(SkeletonStandIn_Draws()[0].numbers[0], 5.0f);
    EXPECT_EQ(SkeletonStandIn_Draws()[0].instance, &inst);
    // numbers[3] is the x scale: DrawInstance passes the instance's -2, the simple form passes 1.
    EXPECT_EQ(SkeletonStandIn_Draws()[0].numbers[3], -2.0f);
    EXPECT_EQ(SkeletonStandIn_Draws()[1].numbers[0], 3.5f);
    EXPECT_EQ(SkeletonStandIn_Draws()[1].numbers[3], 1.0f);
    // The carry is used up by the draw, otherwise the next one would advance the skeleton again.
    EXPECT_EQ(inst.pendingSkeletonFrames, 0.0f);
    EXPECT_EQ(GR_DrawingInstance, nullptr);
    SkeletonStandIn_Record(false);
    SkeletonStandIn_Clear();
    s.kind = kSpriteBitmap;
}

TEST_F(SpriteDrawTest, SphereVisibilityFollowsTheFrustumAndTheWorldMatrix)
{
    const float inside[3] = {32, 24, 0}, outside[3] = {-20, 24, 0};
    EXPECT_TRUE(GR_SphereIsVisible(inside, 1, false));
    // The sphere at x = -20 misses the left edge by one with radius 19 and touches it with radius
    // 20.
    EXPECT_FALSE(GR_SphereIsVisible(outside, 19, false));
    EXPECT_TRUE(GR_SphereIsVisible(outside, 20, false));
    // A world matrix that moves by +40 in x and scales by 2 brings it in.
    float world[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 40, 0, 0, 1};
    // The last row of the matrix holds the translation.
    GR_D3D_SetMatrix(kMatrixWorld, world);
    // The centre moves to -20 * 2 + 40 = 0 and the radius grows to 2. With the flag off, the next
    // line shows the matrix being ignored.
    EXPECT_TRUE(GR_SphereIsVisible(outside, 1, true));
    EXPECT_FALSE(GR_SphereIsVisible(outside, 1, false));
    const float far[3] = {-60, 24, 0};
    EXPECT_FALSE(GR_SphereIsVisible(far, 9, true));  // centre -80, radius 18
    EXPECT_TRUE(GR_SphereIsVisible(far, 41, true));  // radius 82
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The world matrix is device state shared with later draws, so identity is put back.
    GR_D3D_SetMatrix(kMatrixWorld, identity);
}

TEST_F(SpriteDrawTest, FramesReadBackAtTheirUntrimmedSize)
{
    // A 32 x 16 page whose texel (x, y) is (x, y, 7, 255).
    std::vector<uint8_t> pixels(32 * 16 * 4);
    // Each texel carries its own coordinates, so a pixel read from the wrong place shows where it
    // came from.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            uint8_t* p = &pixels[(size_t(y) * 32 + x) * 4];
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7, p[3] = 255;
        }
    const int32_t id = GR_Texture_CreateFromPixels(32, 16, pixels.data(), pixels.size(), 6, 0);
    ASSERT_GE(id, 0);
    // Trimmed: 10 x 8 stored at (4, 2), placed at (5, 3) of a 20 x 20 frame.
    TPE* e = MakeEntry(4, 2, 10, 8, 5, 3);
    // Turns the 10 x 8 entry into a trimmed one; MakeEntry had set the untrimmed size to 8 x 8.
    e->untrimmedWidth = e->untrimmedHeight = 20;
    e->page = int16_t(id);
    CSprite s;
    s.width = s.height = 20;
    s.frameCount = s.framePageCount = 1;
    s.framePages = new TPE*[1]{e};
    CBitmap32* b = s.GenerateBitmapDataForFrame(0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->width, 20);
    ASSERT_EQ(b->height, 20);
    int wrong = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            const bool inside = x >= 5 && x < 15 && y >= 3 && y < 11;
            // Undoes the placement and adds the stored position: frame pixel (5, 3) is texel (4,
            // 2), that is 0xFF070204. Outside the stored part the frame is fully transparent.
            const uint32_t want = inside ? 0xFF070000u | uint32_t(y - 3 + 2) << 8 | uint32_t(x - 5 + 4) : 0u;
            wrong += b->pixels[y * 20 + x] != want;
        }
    EXPECT_EQ(wrong, 0);
    delete b;
    // Unlike the draws, reading back does not wrap the frame number; out of range gives null.
    EXPECT_EQ(s.GenerateBitmapDataForFrame(1), nullptr);
    EXPECT_EQ(s.GenerateBitmapDataForFrame(-1), nullptr);

    // Stored at half size: crop 20 x 16 over a 10 x 8 rectangle, sampled
    // nearest back to the crop size, placed at (3, 2) of a 24 x 20 frame:
    // offsets and sizes are frame pixels, only the sampling scales.
    e->cropWidth = 20, e->cropHeight = 16, e->xOffset = 3, e->yOffset = 2;
    e->untrimmedWidth = 24;
    b = s.GenerateBitmapDataForFrame(0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->width, 24);
    ASSERT_EQ(b->height, 20);
    EXPECT_EQ(b->pixels[2 * 24 + 3], 0xFF070204u);
    // Crop pixels 0 and 1 both sample texel 4, because the crop is twice as wide as the stored
    // rectangle.
    EXPECT_EQ(b->pixels[2 * 24 + 4], 0xFF070204u);
    EXPECT_EQ(b->pixels[3 * 24 + 5], 0xFF070205u);
    // The last crop pixel (19, 15) halves to (9, 7), which is texel (13, 9).
    EXPECT_EQ(b->pixels[17 * 24 + 22], 0xFF070000u | uint32_t(2 + 7) << 8 | uint32_t(4 + 9));
    EXPECT_EQ(b->pixels[2 * 24 + 2], 0u);
    // Row 18 is the first one below the crop: 2 + 16.
    EXPECT_EQ(b->pixels[18 * 24 + 3], 0u);
    delete b;
    // Negative offsets (a hostile page entry) place the image at the edge.
    e->xOffset = -7, e->yOffset = -3;
    b = s.GenerateBitmapDataForFrame(0);
    ASSERT_NE(b, nullptr);
    // The first stored texel lies at the corner, so negative offsets act as 0 and the image is not
    // cut off on the left or top.
    EXPECT_EQ(b->pixels[0], 0xFF070204u);
    EXPECT_EQ(b->pixels[16 * 24], 0u);
    delete b;
    ASSERT_TRUE(s.GenerateBitmaps());
    EXPECT_EQ(s.bitmapCount, 1);
    s.FreeBitmaps();

    // Only rgba8unorm pages can be read back.
    const int32_t other = GR_Texture_Create(8, 8, false, 12);
    ASSERT_GE(other, 0);
    e->page = int16_t(other);
    EXPECT_EQ(s.GenerateBitmapDataForFrame(0), nullptr);
    EXPECT_TRUE(OutHas("GenerateBitmapDataForFrame() - can't use texture with format surface_r8unorm, must be "
                       "surface_rgba8unorm"))
        << Out();
    s.kind = kSpriteVector;
    EXPECT_EQ(s.GetTexture(0), -1);
    s.kind = kSpriteBitmap;
}

TEST_F(SpriteDrawTest, SpritesWithBitmapsGetTheirOwnTexturesAndEntries)
{
    CSprite s;
    s.width = s.height = 4;
    s.frameCount = s.bitmapCount = 2;
    s.bitmaps = new CBitmap32*[2];
    for (int i = 0; i < 2; ++i) s.bitmaps[i] = new CBitmap32();
    // Frames 4 x 4 of one colour each, through a CPU image.
    for (int i = 0; i < 2; ++i) {
        CBitmap* img = CBitmap::Create();
        img->SetFormat(kBitmap32);
        img->SetWidth(4);
        img->SetHeight(4);
        uint8_t* row = nullptr;
        int32_t pitch = 0;
        ASSERT_NE(img->Lock(0, &row, &pitch), nullptr);
        // Bytes in memory order, red for frame 0 and green for frame 1. The explicit length of 4
        // matters because the strings contain zero bytes.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) memcpy(row + y * pitch + x * 4, i ? "\x00\xff\x00\xff" : "\xff\x00\x00\xff", 4);
        s.bitmaps[i]->InitFromImageRect(img, false, false);
        // The image goes away before the textures are made, so the bitmap has to hold its own
        // pixels.
        delete img;
    }
    // Textures come first, since InitTPE stores their numbers as the page of the entries.
    s.InitTexture(false, false);
    s.InitTPE();
    ASSERT_EQ(s.ownTextureCount, 2);
    ASSERT_EQ(s.ownsPages, 1);
    ASSERT_EQ(s.ownedPageCount, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_GE(s.ownTextures[i], 0);
        const TPE* e = s.framePages[i];
        EXPECT_EQ(e->page, s.ownTextures[i]);
        EXPECT_EQ(e->cropWidth, 4);
        EXPECT_EQ(e->untrimmedHeight, 4);
        // Owned entries are known entries while the sprite holds them.
        int32_t tex = -1;
        EXPECT_TRUE(TexturePage_TextureOf(e, &tex));
        EXPECT_EQ(tex, s.ownTextures[i]);
    }
    s.Draw(1, 20, 20, 1, 1, 0, 0xFFFFFF, 1);
    EXPECT_EQ(Drawn().size(), 6u);

    // A copy gets its own textures and entries; a vector sprite is not copied.
    CSprite copy;
    copy.Assign(s);
    EXPECT_EQ(copy.frameCount, 2);
    ASSERT_EQ(copy.ownedPageCount, 2);
    EXPECT_NE(copy.framePages[0], s.framePages[0]);
    EXPECT_NE(copy.ownTextures[0], s.ownTextures[0]);
    CSprite vector;
    vector.kind = kSpriteVector;
    // An odd width that would show up in the copy if Assign took anything over from a vector
    // sprite.
    vector.width = 99;
    copy.Assign(vector);
    EXPECT_EQ(copy.width, 4);
    EXPECT_EQ(copy.frameCount, 2);

    // Kept only as a key for the lookup after Free; the test does not dereference it again.
    const TPE* first = s.framePages[0];
    s.Free();
    int32_t tex = -1;
    EXPECT_FALSE(TexturePage_TextureOf(first, &tex));
    EXPECT_EQ(s.framePages, nullptr);
    EXPECT_EQ(s.ownTextures, nullptr);
}

// A w x h frame whose pixel (x, y) is `paint(x, y)`.
template <typename Paint>
CBitmap32* FrameBitmap(int32_t w, int32_t h, Paint paint)
{
    // The pixels go through a locked CPU image; the returned bitmap belongs to the caller, here
    // the sprite whose bitmaps array takes it.
    CBitmap* img = CBitmap::Create();
    img->SetFormat(kBitmap32);
    img->SetWidth(w);
    img->SetHeight(h);
    uint8_t* row = nullptr;
    int32_t pitch = 0;
    img->Lock(0, &row, &pitch);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = paint(x, y);
            // Rows are found through the pitch, which need not equal w * 4.
            memcpy(row + y * pitch + x * 4, &c, 4);
        }
    auto* b = new CBitmap32();
    b->InitFromImageRect(img, false, false);
    delete img;
    return b;
}

std::vector<uint8_t> MaskBytes(const CSprite& s, int32_t frame)
{
    // The view points into the sprite's mask, so the bytes are copied out and stay usable for
    // comparison. An empty vector means the sprite has no mask for this frame.
    MaskView m;
    if (!s.GetMaskData(frame, &m)) return {};
    return std::vector<uint8_t>(m.bits, m.bits + m.size);
}

// Two 6 x 4 precise frames: frame i is opaque in columns i..i+2 and carries
// its frame number in the red channel.
void TwoPreciseFrames(CSprite& s)
{
    s.width = 6, s.height = 4;
    s.frameCount = s.bitmapCount = 2;
    s.collisionKind = kCollisionPrecise;
    // Box edges are inclusive: 0..5 by 0..3 covers the whole 6 x 4 frame. The box has to be set
    // before the masks are built over it.
    s.bboxRight = 5, s.bboxBottom = 3;
    s.bitmaps = new CBitmap32*[2];
    for (int i = 0; i < 2; ++i)
        s.bitmaps[i] = FrameBitmap(6, 4, [i](int x, int) { return x >= i && x < i + 3 ? 0xFF000010u + uint32_t(i) : 0u; });
    s.InitTexture(false, false);
    // Needs the textures from InitTexture; the masks are built last, while the bitmaps are still
    // there.
    s.InitTPE();
    s.BuildMasksFromBitmaps();
}

TEST_F(SpriteDrawTest, CopiesRebuildTheirMasksFromTheirBitmaps)
{
    CSprite s;
    TwoPreciseFrames(s);
    const std::vector<uint8_t> first = MaskBytes(s, 0), second = MaskBytes(s, 1);
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);
    CSprite copy;
    copy.Assign(s);
    ASSERT_NE(copy.bitmaps, nullptr);
    EXPECT_TRUE(copy.hasGeneratedMasks);
    EXPECT_EQ(MaskBytes(copy, 0), first);
    EXPECT_EQ(MaskBytes(copy, 1), second);
    // Column 3 is opaque in frame 1 and clear in frame 0, so this also proves that the right
    // frame's mask is used.
    EXPECT_TRUE(copy.PreciseCollisionPoint(1, 0, 0, 1, 1, 0, 3.5f, 1.5f));
    EXPECT_FALSE(copy.PreciseCollisionPoint(1, 0, 0, 1, 1, 0, 0.5f, 1.5f));
}

TEST_F(SpriteDrawTest, CopiesOfSpritesWithoutBitmapsDuplicateTheirTextures)
{
    CSprite s;
    s.index = 7;
    TwoPreciseFrames(s);
    // The textures, entries and masks stay; with the bitmaps gone, Assign has to duplicate the
    // textures.
    s.FreeBitmaps();
    ASSERT_TRUE(s.ownsPages);
    const std::vector<uint8_t> mask0 = MaskBytes(s, 0), mask1 = MaskBytes(s, 1);
    // Frame 1's entry points at a texture the sprite does not own.
    s.framePages[1]->page = int16_t(page);

    CSprite copy;
    copy.Assign(s);
    EXPECT_TRUE(OutHas("CSprite::Assign() Error duplicating TPE data for sprite 7\n")) << Out();
    ASSERT_EQ(copy.ownTextureCount, 2);
    ASSERT_EQ(copy.ownedPageCount, 2);
    EXPECT_TRUE(copy.ownsPages);
    EXPECT_EQ(copy.bitmaps, nullptr);
    for (int i = 0; i < 2; ++i) {
        EXPECT_GE(copy.ownTextures[i], 0);
        EXPECT_NE(copy.ownTextures[i], s.ownTextures[i]);
        EXPECT_NE(copy.framePages[i], s.framePages[i]);
        int32_t tex = -2;
        EXPECT_TRUE(TexturePage_TextureOf(copy.framePages[i], &tex));   // registered
        // Frame 0's entry follows the duplicated texture. Frame 1's named a foreign page with no
        // counterpart in the copy, so it ends up with -1. Starting tex at -2 shows that the lookup
        // really wrote this value.
        EXPECT_EQ(tex, i == 0 ? copy.ownTextures[0] : -1);
    }
    EXPECT_EQ(copy.framePages[0]->cropWidth, 6);
    // Without bitmaps to build them from, the copy has no masks: solid
    // everywhere, where the source's frame 1 is clear at column 0.
    ASSERT_FALSE(mask0.empty());
    ASSERT_FALSE(mask1.empty());
    EXPECT_FALSE(copy.hasGeneratedMasks);
    EXPECT_TRUE(MaskBytes(copy, 0).empty());
    EXPECT_TRUE(MaskBytes(copy, 1).empty());
    EXPECT_FALSE(s.PreciseCollisionPoint(1, 0, 0, 1, 1, 0, 0.5f, 1.5f));
    EXPECT_TRUE(copy.PreciseCollisionPoint(1, 0, 0, 1, 1, 0, 0.5f, 1.5f));

    // The duplicates hold the pixels and outlive the source.
    s.Free();
    for (int i = 0; i < 2; ++i) {
        // Adds the frame number to failures inside the loop.
        SCOPED_TRACE(i);
        Texture* r = GR_Texture_GetRecord(copy.ownTextures[i]);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->width, 6);
        uint8_t* px = GR_Texture_ReadRect(r, 0, 0, 6, 4);
        ASSERT_NE(px, nullptr);
        int wrong = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) {
                uint32_t c;
                memcpy(&c, px + (y * 6 + x) * 4, 4);
                // The red channel is 0x10 plus the frame number, so swapped duplicates would be
                // noticed as well as shifted columns.
                wrong += c != (x >= i && x < i + 3 ? 0xFF000010u + uint32_t(i) : 0u);
            }
        EXPECT_EQ(wrong, 0);
        // The buffer from GR_Texture_ReadRect is the caller's and goes back through MemoryManager,
        // not through delete.
        MemoryManager::Free(px);
    }
}

} // namespace
