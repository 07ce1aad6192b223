// Generated boxes and masks: automatic boxes, the four shapes, tolerances,
// manual boxes, run-coded masks and the choice of a frame's mask.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include <vector>

#include "graphics/sprites/SpriteMasks.h"

namespace {

// A frame of transparent pixels with an opaque rectangle [l, r] x [t, b].
std::vector<uint32_t> Frame(int w, int h, int l, int t, int r, int b, uint32_t alpha = 0xFF)
{
    std::vector<uint32_t> p(size_t(w) * h, 0x00FFFFFFu);
    for (int y = t; y <= b; ++y)
        for (int x = l; x <= r; ++x) p[size_t(y) * w + x] = (alpha << 24) | 0x102030u;
    return p;
}

bool Bit(const GeneratedMask& m, int x, int y)
{
    const int c = x - int(m.box.left), r = y - int(m.box.top);
    return (m.bytes[size_t(r) * MaskBox_RowBytes(m.box) + (c >> 3)] >> (7 - (c & 7))) & 1;
}

TEST(SpriteMasks, GeometryOfABox)
{
    const MaskBox b {4, 2, 27, 30};
    EXPECT_EQ(MaskBox_Columns(b), 24);
    EXPECT_EQ(MaskBox_RowBytes(b), 3);
    EXPECT_EQ(MaskBox_Rows(b), 29);
    EXPECT_EQ(MaskBox_ByteSize(b), 87u);
    EXPECT_EQ(MaskBox_RowBytes(MaskBox {0, 0, 8, 0}), 2) << "nine columns need two bytes";
    // Reversed, non-finite or absurd boxes size nothing.
    for (MaskBox bad : std::initializer_list<MaskBox> {MaskBox {5, 0, 3, 0}, MaskBox {0, 0, NAN, 3}, MaskBox {0, 0, INFINITY, 3},
                        MaskBox {-1e9f, 0, 1e9f, 0}})
        EXPECT_EQ(MaskBox_ByteSize(bad), 0u);
}

TEST(SpriteMasks, AutomaticBoxSpansTheOpaquePixelsOfEveryFrame)
{
    auto a = Frame(32, 32, 4, 10, 20, 30), b = Frame(32, 32, 10, 2, 27, 12);
    FramePixels frames[2] = {{a.data(), 32, 32}, {b.data(), 32, 32}};
    MaskBox box;
    ASSERT_TRUE(Mask_OpaqueBox(frames, 2, 0, &box));
    EXPECT_EQ(box, (MaskBox {4, 2, 27, 30}));
    // Nothing opaque: (0, 0, 0, 0), also for sprite_collision_mask's mode 0.
    auto clear = Frame(32, 32, 0, 0, -1, -1);
    FramePixels none {clear.data(), 32, 32};
    EXPECT_FALSE(Mask_OpaqueBox(&none, 1, 0, &box));
    EXPECT_EQ(box, MaskBox {});
    EXPECT_EQ(Mask_CollisionMask(&none, 1, 32, 32, true, 0, {}, 0, 0).box, MaskBox {});
    // The tolerance compares the alpha in the top byte: alpha 0x80 passes 0x7F
    // but not 0x80.
    auto half = Frame(8, 8, 2, 2, 5, 5, 0x80);
    FramePixels h {half.data(), 8, 8};
    EXPECT_TRUE(Mask_OpaqueBox(&h, 1, 0x7Fu << 24, &box));
    EXPECT_FALSE(Mask_OpaqueBox(&h, 1, 0x80u << 24, &box));
}

TEST(SpriteMasks, ShapesFillTheirBox)
{
    auto p = Frame(20, 10, 3, 3, 6, 6);
    FramePixels f {p.data(), 20, 10};
    const MaskBox box {0, 0, 19, 9};

    // Precise: exactly the opaque pixels; tolerance 255 leaves nothing.
    auto precise = Mask_CollisionMask(&f, 1, 20, 10, true, 1, {}, MASK_SHAPE_PRECISE, 0);
    ASSERT_EQ(precise.masks.size(), 1u);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            EXPECT_EQ(Bit(precise.masks[0], x, y), x >= 3 && x <= 6 && y >= 3 && y <= 6) << x << "," << y;
    auto empty = Mask_CollisionMask(&f, 1, 20, 10, true, 1, {}, MASK_SHAPE_PRECISE, 255u << 24);
    for (uint8_t b : empty.masks[0].bytes) EXPECT_EQ(b, 0);

    // Rectangle: a box and no mask.
    EXPECT_TRUE(Mask_CollisionMask(&f, 1, 20, 10, true, 1, {}, MASK_SHAPE_RECTANGLE, 0).masks.empty());

    // Ellipse inscribed in 20 x 10: centre solid, corners clear, pixels by
    // u^2 + v^2 < 1 about (9.5, 4.5) with radii 10 and 5.
    auto ellipse = Mask_CollisionMask(&f, 1, 20, 10, true, 2, box, MASK_SHAPE_ELLIPSE, 0);
    ASSERT_EQ(ellipse.box, box);
    const auto& e = ellipse.masks[0];
    EXPECT_TRUE(Bit(e, 9, 4));
    EXPECT_TRUE(Bit(e, 10, 5));
    for (auto [x, y] : {std::pair {0, 0}, {19, 0}, {0, 9}, {19, 9}}) EXPECT_FALSE(Bit(e, x, y));
    // Diamond: |u| + |v| < 1.
    const auto diamond = Mask_CollisionMask(&f, 1, 20, 10, true, 2, box, MASK_SHAPE_DIAMOND, 0);
    const auto& d = diamond.masks[0];
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            const float u = (x - 9.5f) / 10, v = (y - 4.5f) / 5;
            EXPECT_EQ(Bit(d, x, y), std::fabs(u) + std::fabs(v) < 1) << x << "," << y;
            EXPECT_EQ(Bit(e, x, y), u * u + v * v < 1) << x << "," << y;
        }
}

TEST(SpriteMasks, ManualBoxClampsExceptForEllipseAndDiamond)
{
    const MaskBox wide {-5, -5, 100, 100};
    EXPECT_EQ(Mask_ClampManualBox(wide, 64, 64, MASK_SHAPE_PRECISE), (MaskBox {0, 0, 63, 63}));
    EXPECT_EQ(Mask_ClampManualBox(wide, 64, 64, MASK_SHAPE_RECTANGLE), (MaskBox {0, 0, 63, 63}));
    EXPECT_EQ(Mask_ClampManualBox(wide, 64, 64, MASK_SHAPE_ELLIPSE), wide);
    EXPECT_EQ(Mask_ClampManualBox(wide, 64, 64, MASK_SHAPE_DIAMOND), wide);
    EXPECT_EQ(Mask_ClampManualBox(MaskBox {NAN, 2, INFINITY, 3}, 64, 64, MASK_SHAPE_PRECISE), (MaskBox {0, 2, 0, 3}));

    // An unclamped ellipse box reaching past the image builds without reading
    // outside the frame.
    auto p = Frame(64, 64, 0, 0, 63, 63);
    FramePixels f {p.data(), 64, 64};
    auto r = Mask_CollisionMask(&f, 1, 64, 64, true, 2, wide, MASK_SHAPE_ELLIPSE, 0);
    EXPECT_EQ(r.masks[0].bytes.size(), MaskBox_ByteSize(wide));
    EXPECT_TRUE(Bit(r.masks[0], 47, 47));
    EXPECT_FALSE(Bit(r.masks[0], -5, -5));
}

// An ellipse or diamond box of 65535 x 65535 (512 MB of mask a frame, four
// billion pixels to fill) keeps its box but gets no mask: it is tested as its
// rectangle. Measured in a child process, whose peak size is its own.
TEST(SpriteMasks, HugeEllipseAndDiamondBoxesMakeNoMask)
{
    for (int32_t shape : {int32_t(MASK_SHAPE_ELLIPSE), int32_t(MASK_SHAPE_DIAMOND)}) {
        const pid_t pid = fork();
        if (pid == 0) {
            auto p = Frame(4, 4, 0, 0, 3, 3);
            FramePixels f[2] = {{p.data(), 4, 4}, {p.data(), 4, 4}};
            const MaskBox huge {0, 0, 65534, 65534};
            auto r = Mask_CollisionMask(f, 2, 4, 4, true, 2, huge, shape, 0);
            _exit(r.masks.empty() && r.box == huge ? 0 : 1);
        }
        int status = 0;
        rusage usage {};
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        ASSERT_TRUE(WIFEXITED(status)) << shape;
        EXPECT_EQ(WEXITSTATUS(status), 0) << shape;
        EXPECT_LT(usage.ru_maxrss, 100 * 1024) << shape;
    }
    // Just under the cap the mask is still made.
    auto p = Frame(4, 4, 0, 0, 3, 3);
    FramePixels f {p.data(), 4, 4};
    auto r = Mask_CollisionMask(&f, 1, 4, 4, true, 2, MaskBox {0, 0, 8191, 8191}, MASK_SHAPE_DIAMOND, 0);
    ASSERT_EQ(r.masks.size(), 1u);
    EXPECT_TRUE(Bit(r.masks[0], 4096, 4096));
}

TEST(SpriteMasks, SharedMasksOrEveryFrameWithTheFirst)
{
    auto a = Frame(16, 16, 0, 0, 3, 3), b = Frame(16, 16, 12, 12, 15, 15);
    FramePixels frames[2] = {{a.data(), 16, 16}, {b.data(), 16, 16}};
    auto separate = Mask_CollisionMask(frames, 2, 16, 16, true, 1, {}, MASK_SHAPE_PRECISE, 0);
    auto shared = Mask_CollisionMask(frames, 2, 16, 16, false, 1, {}, MASK_SHAPE_PRECISE, 0);
    EXPECT_FALSE(Bit(separate.masks[1], 0, 0));
    EXPECT_TRUE(Bit(separate.masks[1], 15, 15));
    EXPECT_TRUE(Bit(shared.masks[1], 0, 0));
    EXPECT_TRUE(Bit(shared.masks[1], 15, 15));
    EXPECT_FALSE(Bit(shared.masks[0], 15, 15));
}

TEST(SpriteMasks, RunsDecodeRowByRowIncludingSpareBits)
{
    // 0x85: six 1-bits; 0x02: three 0-bits; then 0x83 four 1-bits.
    const uint8_t runs[] = {0x85, 0x02, 0x83};
    auto m = Mask_DecodeRuns(runs, sizeof runs, MaskBox {0, 0, 9, 1}); // 10 wide: 2 bytes a row
    ASSERT_EQ(m.bytes.size(), 4u);
    EXPECT_EQ(m.bytes[0], 0xFC); // 111111 00
    EXPECT_EQ(m.bytes[1], 0x78); // 0 1111 000: the stream ran out
    EXPECT_EQ(m.bytes[2], 0);
    // A run longer than the mask stops at its end; no stream gives a clear mask.
    const uint8_t full[] = {0xFF, 0xFF};
    auto f = Mask_DecodeRuns(full, sizeof full, MaskBox {0, 0, 7, 3});
    for (uint8_t b : f.bytes) EXPECT_EQ(b, 0xFF);
    for (uint8_t b : Mask_DecodeRuns(nullptr, 0, MaskBox {0, 0, 7, 3}).bytes) EXPECT_EQ(b, 0);
}

TEST(SpriteMasks, SelectionWrapsFramesAndRefusesShortStoredMasks)
{
    const MaskBox box {0, 0, 7, 1}; // 2 bytes a mask
    const uint8_t stored[6] = {1, 1, 2, 2, 3, 3};
    MaskSource s;
    s.stored = stored;
    s.storedSize = sizeof stored;
    s.storedCount = 3;
    s.storedBox = box;
    MaskView m;
    ASSERT_TRUE(Mask_Select(s, -1, &m));
    EXPECT_EQ(m.bits, stored + 4);
    EXPECT_EQ(m.size, 2u);
    ASSERT_TRUE(Mask_Select(s, 4, &m));
    EXPECT_EQ(m.bits, stored + 2);
    s.separate = false;
    ASSERT_TRUE(Mask_Select(s, 2, &m));
    EXPECT_EQ(m.bits, stored);
    // Count claims more than the bytes hold: none.
    s.separate = true;
    s.storedCount = 4;
    EXPECT_FALSE(Mask_Select(s, 3, &m));
    // Generated masks win over stored ones and bring their own box.
    std::vector<GeneratedMask> gen(2);
    gen[1].box = MaskBox {1, 1, 4, 4};
    gen[1].bytes.assign(4, 0xFF);
    s.generated = &gen;
    ASSERT_TRUE(Mask_Select(s, 3, &m));
    EXPECT_EQ(m.bits, gen[1].bytes.data());
    EXPECT_EQ(m.box, gen[1].box);
}

} // namespace
