// The fixed palette, the learning step and the colour quantiser's steps.
#include "graphics/images/GifWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

namespace {

TEST(GifPalette, LevelsAndIndices)
{
    uint8_t rgb[256][3];
    Gif_Palette332(rgb);
    const int redGreen[8] = {15, 47, 79, 111, 143, 175, 207, 239};
    const int blue[4] = {31, 95, 159, 223};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 4; ++k) {
                const uint8_t* e = rgb[i * 32 + j * 4 + k];
                ASSERT_EQ(e[0], redGreen[i]);
                ASSERT_EQ(e[1], redGreen[j]);
                ASSERT_EQ(e[2], blue[k]);
                // Each level maps back to its own entry.
                ASSERT_EQ(Gif_Index332(e[0], e[1], e[2]), i * 32 + j * 4 + k);
            }
    EXPECT_EQ(Gif_Index332Word(0x0000FFu), 224); // pure red
    EXPECT_EQ(Gif_Index332Word(0xFF0000u), 3);   // pure blue
    EXPECT_EQ(Gif_Index332Word(0x00FF00u), 28);  // pure green
    EXPECT_EQ(Gif_Index332Word(0xFFFFFFu), 255);
    EXPECT_EQ(Gif_Index332(31, 32, 63), 0 * 32 + 1 * 4 + 0);
}

TEST(GifQuantiser, LearningStepSkipsDivisors)
{
    EXPECT_EQ(Gif_LearningStep(640 * 480), 499);
    EXPECT_EQ(Gif_LearningStep(499 * 3), 491);
    EXPECT_EQ(Gif_LearningStep(499 * 491), 487);
    EXPECT_EQ(Gif_LearningStep(499 * 491 * 487), 503);
}

TEST(GifQuantiser, StartingNetworkAndContest)
{
    const uint32_t pixel = 0;
    NeuQuant q(&pixel, 1, 1);
    EXPECT_EQ(q.network[0][0], 0.0);
    EXPECT_EQ(q.network[1][1], 255.0);
    EXPECT_EQ(q.network[2][3], 0.0);
    EXPECT_DOUBLE_EQ(q.network[0][255], 252.0 * 255.0 / 253.0);
    EXPECT_DOUBLE_EQ(q.network[1][130], 127.0 * 255.0 / 253.0);
    EXPECT_EQ(q.frequency[7], 1.0 / 256.0);

    // Neurons 3 and 4 at 0 and 255/253: a colour of 1 is nearer neuron 4.
    EXPECT_EQ(q.Contest(1, 1, 1), 4);
    const double f = 1.0 / 256.0 * (1.0 - 1.0 / 1024.0);
    EXPECT_DOUBLE_EQ(q.frequency[3], f);
    EXPECT_DOUBLE_EQ(q.bias[3], f);
    EXPECT_DOUBLE_EQ(q.frequency[4], f + 1.0 / 1024.0);
    EXPECT_DOUBLE_EQ(q.bias[4], f - 1.0);
    // At equal distances neuron 4's lowered bias counts against it.
    q.network[0][4] = q.network[1][4] = q.network[2][4] = 2.0;
    EXPECT_EQ(q.Contest(1, 1, 1), 3);
}

TEST(GifQuantiser, IndexAndLookupFindTheNearestEntry)
{
    std::mt19937 rng(162);
    std::vector<uint32_t> frame(97 * 61);
    for (uint32_t& p : frame) p = rng() & 0xFFFFFFu;
    NeuQuant q(frame.data(), int32_t(frame.size()), 10);
    q.Run();
    // Sorted by green; the index points each green level into the list.
    for (int i = 1; i < 256; ++i) ASSERT_LE(q.colourMap[i - 1][1], q.colourMap[i][1]);
    std::set<int> positions;
    for (int i = 0; i < 256; ++i) positions.insert(q.colourMap[i][3]);
    EXPECT_EQ(positions.size(), 256u);
    for (int g = 1; g < 256; ++g) ASSERT_LE(q.greenIndex[g - 1], q.greenIndex[g]);
    for (int trial = 0; trial < 2000; ++trial) {
        const int b = int(rng() % 256), g = int(rng() % 256), r = int(rng() % 256);
        const int got = q.Lookup(b, g, r);
        ASSERT_GE(got, 0);
        int best = 1 << 30;
        for (int i = 0; i < 256; ++i) {
            const int d = std::abs(q.colourMap[i][0] - b) + std::abs(q.colourMap[i][1] - g) +
                          std::abs(q.colourMap[i][2] - r);
            best = std::min(best, d);
        }
        const int* e = q.colourMap[got];
        ASSERT_EQ(std::abs(e[0] - b) + std::abs(e[1] - g) + std::abs(e[2] - r), best);
    }
}

// The walk out from the green index, step by step: the lookup must give
// the same entry for every colour, ties included (few-colour frames leave
// many equal entries in the map).
int WalkLookup(const NeuQuant& q, int b, int g, int r)
{
    int bestDistance = 1000, best = -1;
    int up = q.greenIndex[g], down = up - 1;
    while (up < 256 || down >= 0) {
        if (up < 256) {
            const int* e = q.colourMap[up];
            if (e[1] - g >= bestDistance) up = 256;
            else {
                const int d = std::abs(e[1] - g) + std::abs(e[0] - b) + std::abs(e[2] - r);
                if (d < bestDistance) bestDistance = d, best = up;
                ++up;
            }
        }
        if (down >= 0) {
            const int* e = q.colourMap[down];
            if (g - e[1] >= bestDistance) down = -1;
            else {
                const int d = std::abs(g - e[1]) + std::abs(e[0] - b) + std::abs(e[2] - r);
                if (d < bestDistance) bestDistance = d, best = down;
                --down;
            }
        }
    }
    return best;
}

TEST(GifQuantiser, LookupAnswersAsTheWalkFromTheGreenIndex)
{
    std::mt19937 rng(4477);
    std::vector<uint32_t> noise(97 * 61), few(64 * 48);
    for (uint32_t& p : noise) p = rng() & 0xFFFFFFu;
    const uint32_t colours[] = {0x204080u, 0x10C0F0u, 0x808000u, 0x0000FFu};
    for (size_t i = 0; i < few.size(); ++i) few[i] = colours[(i / 7) % 4];
    for (const auto* frame : {&noise, &few}) {
        NeuQuant q(frame->data(), int32_t(frame->size()), 1);
        q.Run();
        for (int b = 0; b < 256; b += 5)
            for (int g = 0; g < 256; g += 3)
                for (int r = 0; r < 256; r += 5)
                    ASSERT_EQ(q.Lookup(b, g, r), WalkLookup(q, b, g, r)) << b << " " << g << " " << r;
    }
}

// A frame of few colours is learnt closely; the background (first pixel)
// keeps its own neuron exactly. Fewer than 100 samples decay every sample.
TEST(GifQuantiser, FewColoursAreLearntAndTinySamplesDoNotDivideByZero)
{
    const uint32_t colours[] = {0x204080u, 0x10C0F0u, 0x808000u, 0x0000FFu};
    std::vector<uint32_t> frame(64 * 48);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = colours[(i / 7) % 4];
    for (int factor : {1, 10, 30}) {
        NeuQuant q(frame.data(), int32_t(frame.size()), factor);
        q.Run();
        uint8_t rgb[256][3];
        q.Palette(rgb);
        for (uint32_t c : colours) {
            const int e = q.Lookup(int((c >> 16) & 255), int((c >> 8) & 255), int(c & 255));
            ASSERT_GE(e, 0);
            const int d = std::abs(rgb[e][0] - int(c & 255)) + std::abs(rgb[e][1] - int((c >> 8) & 255)) +
                          std::abs(rgb[e][2] - int((c >> 16) & 255));
            EXPECT_LE(d, factor == 30 ? 24 : 6) << std::hex << c << " factor " << std::dec << factor;
        }
    }
    NeuQuant first(frame.data(), int32_t(frame.size()), 10);
    first.Learn();
    EXPECT_EQ(first.network[0][2], 0x20);
    EXPECT_EQ(first.network[2][2], 0x80);
    // 600 pixels at factor 30: 20 samples.
    NeuQuant tiny(frame.data(), 600, 30);
    tiny.Run();
}

// The quantised frame of a fixed gradient, pinned after review: its
// palette and indices hashed (FNV-1a).
TEST(GifQuantiser, GradientFrameIsPinned)
{
    std::vector<uint32_t> frame(80 * 60);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 80; ++x)
            frame[size_t(y * 80 + x)] = uint32_t(x * 3) | uint32_t(y * 4) << 8 | uint32_t((x + y) & 255) << 16;
    NeuQuant q(frame.data(), int32_t(frame.size()), 10);
    q.Run();
    uint8_t rgb[256][3];
    q.Palette(rgb);
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    for (auto& e : rgb) for (uint8_t c : e) mix(c);
    int worst = 0;
    double total = 0;
    for (uint32_t p : frame) {
        const int e = q.Lookup(int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255));
        mix(uint8_t(e));
        const int d = std::abs(rgb[e][0] - int(p & 255)) + std::abs(rgb[e][1] - int((p >> 8) & 255)) +
                      std::abs(rgb[e][2] - int((p >> 16) & 255));
        worst = std::max(worst, d);
        total += d;
    }
    // 4800 colours spread through a 237 x 236 x 138 box, 253 free entries,
    // 480 samples: about 6.6 per channel on average (1 sample in 1 gives
    // 12.75 in all, 1 in 30 gives 25.9).
    EXPECT_LE(total / double(frame.size()), 20.0) << total / double(frame.size());
    EXPECT_LE(worst, 64);
    EXPECT_EQ(h, 0x7de86060e6b40845ull) << std::hex << h;
}

} // namespace
