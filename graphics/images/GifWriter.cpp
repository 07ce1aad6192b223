/*
 * Records surfaces as animated GIFs for the script functions registered at the end. Opening a
 * recording pairs a slot in s_gifs with a growing buffer; each added surface becomes an indexed
 * raster with its own palette, either the fixed 3-3-2 one or one learned by NeuQuant. Frames stay
 * in memory until Finish has giflib write them all through Gif_WriteToBuffer, after which the slot
 * is free again. A NeuQuant has to learn, build its colour map and build its index, in that order,
 * before Palette or Lookup can be used; Run does this.
 */
#include "graphics/images/GifWriter.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/BufferBuiltins.h"
#include "data/BufferTable.h"
#include "data/MemoryBuffer.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TextureTable.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

namespace {

// The frame copy in F_GifAddSurface steps 4 bytes per pixel with red first, so surfaces of other
// kinds are turned away.
constexpr int32_t kFormatRGBA8 = 6;
constexpr int32_t kMinQuantisedPixels = 503;
// User data of an encoder being discarded at shutdown: its bytes go nowhere.
constexpr intptr_t kDiscardOutput = -1;

// Indexed by the handle the script holds; a null entry is a free slot.
std::vector<GifFileType*> s_gifs;

// Finds a free slot or doubles the table (1, 2, 4, ...). The slot is not marked as taken: it stays
// free until the caller stores an encoder in it, so giving up in between needs no undoing.
int32_t Gif_AllocSlot()
{
    for (size_t i = 0; i < s_gifs.size(); ++i)
        if (s_gifs[i] == nullptr) return int32_t(i);
    const size_t first = s_gifs.size();
    s_gifs.resize(first == 0 ? 1 : first * 2, nullptr);
    return int32_t(first);
}

GifFileType* GifAt(int32_t index)
{
    return index >= 0 && size_t(index) < s_gifs.size() ? s_gifs[size_t(index)] : nullptr;
}

// Output callback for giflib. UserData carries a buffer index cast to a pointer, not an address.
// The full length is returned even when the bytes go nowhere, because a smaller number would tell
// giflib that the write failed.
int Gif_WriteToBuffer(GifFileType* gif, const GifByteType* bytes, int length)
{
    const intptr_t index = reinterpret_cast<intptr_t>(gif->UserData);
    if (index == kDiscardOutput) return length;
    IBuffer* buffer = Buffer_Get(index);
    if (buffer == nullptr) {
        VM_Error("Illegal Buffer Index %d", int32_t(index));
        return length;
    }
    buffer->WriteBytes(bytes, 1, length > 0 ? length : 0);
    return length;
}

ColorMapObject* MakePalette332()
{
    uint8_t rgb[256][3];
    Gif_Palette332(rgb);
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    if (map == nullptr) return nullptr;
    for (int32_t i = 0; i < 256; ++i) map->Colors[i] = GifColorType{rgb[i][0], rgb[i][1], rgb[i][2]};
    return map;
}

// Mode 1 -> 30, 2 -> 10, 3 -> 1, 0 -> 0 (fixed palette), else 10.
int32_t SamplingFactor(int32_t mode)
{
    switch (mode) {
    case 0: return 0;
    case 1: return 30;
    case 3: return 1;
    default: return 10;
    }
}

// The cast only satisfies giflib's signature: it copies the bytes into the frame's block list, so
// constant data may be passed.
bool AddExtension(SavedImage* frame, int function, int length, const void* bytes)
{
    return GifAddExtensionBlock(&frame->ExtensionBlockCount, &frame->ExtensionBlocks, function,
                                static_cast<unsigned int>(length),
                                static_cast<unsigned char*>(const_cast<void*>(bytes))) == GIF_OK;
}

// Writes the recording into its buffer and frees the encoder; the slot
// becomes empty. The buffer index, or -1 when the slot holds no recording.
int32_t Finish(int32_t index)
{
    GifFileType* gif = GifAt(index);
    if (gif == nullptr) return -1;
    // Read now, because a successful spew frees the encoder.
    const int32_t buffer = int32_t(reinterpret_cast<intptr_t>(gif->UserData));
    s_gifs[size_t(index)] = nullptr;
    // The spew closes the encoder, but giflib leaves the frame list and the
    // screen palette it was given to the caller: they are freed here.
    GifFileType frames{};
    // GifFreeSavedImages needs only the frame list and its count, so an otherwise empty struct can
    // stand in for the closed encoder.
    frames.SavedImages = gif->SavedImages;
    frames.ImageCount = gif->ImageCount;
    ColorMapObject* screenMap = gif->SColorMap;
    if (EGifSpew(gif) == GIF_OK) {
        GifFreeSavedImages(&frames);
        GifFreeMapObject(screenMap);
    } else {
        QV_DEBUG_LOG("gif: the recording could not be written\n");
    }
    return buffer;
}

} // namespace

// ---------------------------------------------------------------------------
// Palettes

void Gif_Palette332(uint8_t rgb[256][3])
{
    // Each entry holds the middle of the range of colours it covers. Red and green levels run from
    // 15 to 239 and blue from 31 to 223, so the palette has neither pure black nor pure white. The
    // position i * 32 + j * 4 + k must agree with Gif_Index332.
    for (int32_t i = 0; i < 8; ++i)
        for (int32_t j = 0; j < 8; ++j)
            for (int32_t k = 0; k < 4; ++k) {
                uint8_t* e = rgb[i * 32 + j * 4 + k];
                e[0] = uint8_t(std::floor((i + 0.5) * 255.0 * 0.125));
                e[1] = uint8_t(std::floor((j + 0.5) * 255.0 * 0.125));
                e[2] = uint8_t(std::floor((k + 0.5) * 255.0 * 0.25));
            }
}

// Keeps the top three bits of red and green and the top two of blue, for channels from 0 to 255.
// Red 200, green 100 and blue 50 become 6, 3 and 0, which is entry 204. Each channel adds its own
// term and 0 adds nothing, which is what lets F_GifAddSurface tabulate the terms separately.
int32_t Gif_Index332(int32_t red, int32_t green, int32_t blue)
{
    const int32_t r = int32_t(std::floor(float(red) * 8.0f * 0.00390625f));
    const int32_t g = int32_t(std::floor(float(green) * 8.0f * 0.00390625f));
    const int32_t b = int32_t(std::floor(float(blue) * 4.0f * 0.00390625f));
    return r * 32 + g * 4 + b;
}

// Red is in the low byte: 0x0000FF gives entry 224.
int32_t Gif_Index332Word(uint32_t colour)
{
    return Gif_Index332(int32_t(colour & 0xFF), int32_t((colour >> 8) & 0xFF), int32_t((colour >> 16) & 0xFF));
}

// Picks a stride that doesn't divide the pixel count. As the stride is prime, stepping by it with
// wrap-around visits every pixel before any repeats. 998 pixels are 2 * 499, so 491 is used.
int32_t Gif_LearningStep(int32_t pixelCount)
{
    for (int32_t prime : {499, 491, 487})
        if (pixelCount % prime != 0) return prime;
    return 503;
}

// ---------------------------------------------------------------------------
// The quantiser

namespace {
constexpr int32_t kCycles = 100;
constexpr int32_t kRadiusBiasShift = 6;
// The radius is kept with 6 extra fraction bits so that it can shrink in small steps: 2048 stands
// for 32, and the first decay takes off 68, leaving 1980 or a whole radius of 30.
constexpr int32_t kInitialBiasRadius = 32 << kRadiusBiasShift;
constexpr int32_t kRadiusDecrement = 30;
// Stands for a learning rate of 1.0; Learn divides by it.
constexpr int32_t kInitialAlpha = 1024;
constexpr double kBeta = 1.0 / 1024.0;
constexpr double kBetaGamma = 1.0;
} // namespace

// Starts the trainable neurons as an even grey ramp. The entries below kReserved are fixed colours
// that training doesn't move. The pixels are not copied, so they must stay alive until Learn is
// done.
NeuQuant::NeuQuant(const uint32_t* pixels, int32_t pixelCount, int32_t factor)
    : m_pixels(pixels), m_pixelCount(pixelCount), m_factor(factor)
{
    for (int32_t i = kReserved; i < kNetSize; ++i) {
        const double v = double(i - kReserved) * 255.0 / double(kNetSize - kReserved);
        network[0][i] = network[1][i] = network[2][i] = v;
    }
    network[0][1] = network[1][1] = network[2][1] = 255.0;
    for (int32_t i = 0; i < kNetSize; ++i) {
        frequency[i] = 1.0 / kNetSize;
        bias[i] = 0.0;
    }
}

void NeuQuant::Move(int32_t neuron, double amount, double blue, double green, double red)
{
    network[0][neuron] -= amount * (network[0][neuron] - blue);
    network[1][neuron] -= amount * (network[1][neuron] - green);
    network[2][neuron] -= amount * (network[2][neuron] - red);
}

// Pulls the neurons around the centre along, less the further away they are. With radius 4 the
// neighbours at distance 1, 2 and 3 get 16/16, 15/16 and 12/16 of the amount. The radius must be
// above 0, as its square is the divisor.
void NeuQuant::MoveNeighbours(double amount, int32_t radius, int32_t centre, double blue, double green, double red)
{
    // Both bounds are exclusive, so stopping at kReserved - 1 keeps the reserved entries out of
    // reach.
    const int32_t lo = centre - radius > kReserved - 1 ? centre - radius : kReserved - 1;
    const int32_t hi = centre + radius < kNetSize ? centre + radius : kNetSize;
    // The weight of the q-th neighbour on either side, each worked out as
    // the alternating walk would; every neuron moves independently, so the
    // two sides are walked one after the other.
    double weight[kNetSize];
    const int32_t rr = radius * radius;
    const int32_t reach = std::max(hi - centre - 1, centre - 1 - lo);
    for (int32_t q = 0; q < reach; ++q) weight[q] = amount * double(rr - q * q) / double(rr);
    const double target[3] = {blue, green, red};
    for (int32_t c = 0; c < 3; ++c) {
        double* row = network[c];
        const double t = target[c];
        for (int32_t n = centre + 1; n < hi; ++n) row[n] -= weight[n - centre - 1] * (row[n] - t);
        for (int32_t n = centre - 1; n > lo; --n) row[n] -= weight[centre - 1 - n] * (row[n] - t);
    }
}

namespace {
// The first n at or after `from` whose value equals v (one must).
int32_t FirstEqual(const double* values, int32_t from, double v)
{
    int32_t n = from;
#if defined(__SSE2__)
    const __m128d want = _mm_set1_pd(v);
    // The vector loop uses aligned loads, so an odd start is tested on its own first.
    if ((n & 1) && values[n] == v) return n;
    n += n & 1;
    for (; n + 1 < NeuQuant::kNetSize; n += 2)
        if (const int mask = _mm_movemask_pd(_mm_cmpeq_pd(_mm_load_pd(values + n), want)); mask != 0)
            return n + ((mask & 1) != 0 ? 0 : 1);
#endif
    for (; n < NeuQuant::kNetSize; ++n)
        if (values[n] == v) return n;
    return -1;
}
} // namespace

// Finds the neuron to train for a colour. Bias grows for neurons that rarely come closest, so they
// get a turn: at distance 60 with bias 15, a neuron beats one at 50 with no bias. The biased
// winner is returned, while the plain nearest one is charged for the win; the two may differ.
int32_t NeuQuant::Contest(double blue, double green, double red)
{
    // One pass works out every neuron's distance and biased distance (the
    // bias as it was before this contest), moves frequencies and biases and
    // keeps the smallest of each; then the first neuron holding each
    // smallest value is found. Per neuron this is the same arithmetic in
    // the same order as a neuron-by-neuron walk; the lowest index wins ties
    // as the walk's strict comparison gives (min is exact; nothing is NaN).
    constexpr double kFar = 3.4028234663852886e38;
    alignas(16) double distance[kNetSize];
    alignas(16) double biased[kNetSize];
    const double* nb = network[0];
    const double* ng = network[1];
    const double* nr = network[2];
    double bestDistance = kFar, bestBiased = kFar;
    auto one = [&](int32_t i) {
        distance[i] = std::fabs(nb[i] - blue) + std::fabs(ng[i] - green) + std::fabs(nr[i] - red);
        biased[i] = distance[i] - bias[i];
        frequency[i] -= kBeta * frequency[i];
        bias[i] += kBetaGamma * frequency[i];
        bestDistance = distance[i] < bestDistance ? distance[i] : bestDistance;
        bestBiased = biased[i] < bestBiased ? biased[i] : bestBiased;
    };
    int32_t i = kReserved;
#if defined(__SSE2__)
    // distance and biased are written with aligned stores, so the pairs must begin at an even
    // index.
    if (i & 1) one(i++);
    {
        // Only the sign bit is set in -0.0, so and-not with it gives the absolute value.
        const __m128d sign = _mm_set1_pd(-0.0);
        const __m128d vb = _mm_set1_pd(blue), vg = _mm_set1_pd(green), vr = _mm_set1_pd(red);
        const __m128d beta = _mm_set1_pd(kBeta), betaGamma = _mm_set1_pd(kBetaGamma);
        // Seeded with the scalar results so that a neuron handled before the pairs still counts.
        __m128d minDistance = _mm_set1_pd(bestDistance), minBiased = _mm_set1_pd(bestBiased);
        for (; i + 1 < kNetSize; i += 2) {
            const __m128d db = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(nb + i), vb));
            const __m128d dg = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(ng + i), vg));
            const __m128d dr = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(nr + i), vr));
            const __m128d d = _mm_add_pd(_mm_add_pd(db, dg), dr);
            __m128d b = _mm_loadu_pd(bias + i);
            const __m128d db2 = _mm_sub_pd(d, b);
            _mm_store_pd(distance + i, d);
            _mm_store_pd(biased + i, db2);
            minDistance = _mm_min_pd(d, minDistance);
            minBiased = _mm_min_pd(db2, minBiased);
            __m128d f = _mm_loadu_pd(frequency + i);
            f = _mm_sub_pd(f, _mm_mul_pd(beta, f));
            _mm_storeu_pd(frequency + i, f);
            b = _mm_add_pd(b, _mm_mul_pd(betaGamma, f));
            _mm_storeu_pd(bias + i, b);
        }
        alignas(16) double lanes[2];
        _mm_store_pd(lanes, minDistance);
        bestDistance = std::min(lanes[0], lanes[1]);
        _mm_store_pd(lanes, minBiased);
        bestBiased = std::min(lanes[0], lanes[1]);
    }
#endif
    // Handles what the pairs left over, or every neuron when there is no SSE2.
    for (; i < kNetSize; ++i) one(i);
    // The search begins at kReserved because the slots below it were never filled.
    const int32_t bestPosition = bestDistance < kFar ? FirstEqual(distance, kReserved, bestDistance) : -1;
    const int32_t bestBiasedPosition = bestBiased < kFar ? FirstEqual(biased, kReserved, bestBiased) : -1;
    if (bestPosition >= 0) {
        frequency[bestPosition] += kBeta;
        bias[bestPosition] -= kBetaGamma;
    }
    return bestBiasedPosition;
}

// Trains the network on one pixel out of every m_factor, spread over the image by a prime stride.
// Rate and radius shrink about 100 times on the way: 76800 pixels at factor 10 make 7680 samples
// with a decay every 76. A factor of 0 or no pixels leaves the network as constructed.
void NeuQuant::Learn()
{
    if (m_pixels == nullptr || m_pixelCount <= 0 || m_factor <= 0) return;
    const int32_t samples = m_pixelCount / m_factor;
    // Fewer than 100 samples would make the decay interval 0; decay after
    // every sample instead.
    int32_t decayInterval = samples / kCycles;
    if (decayInterval == 0) decayInterval = 1;
    int32_t alpha = kInitialAlpha;
    int32_t biasRadius = kInitialBiasRadius;
    int32_t radius = biasRadius >> kRadiusBiasShift;
    // A radius of 1 reaches no neighbour, so it is treated as 0 and only the winner moves.
    if (radius <= 1) radius = 0;
    const int32_t alphaDecrement = 30 + (m_factor - 1) / 3;
    const int32_t step = Gif_LearningStep(m_pixelCount);
    int32_t position = 0;
    for (int32_t i = 0; i < samples;) {
        const uint32_t p = m_pixels[position];
        const double blue = double((p >> 16) & 0xFF), green = double((p >> 8) & 0xFF), red = double(p & 0xFF);
        // The first pixel's colour is put into a reserved entry, so it is kept exactly in the
        // palette.
        if (i == 0) {
            network[0][2] = blue;
            network[1][2] = green;
            network[2][2] = red;
        }
        int32_t j = -1;
        // A colour that a reserved entry already matches exactly skips the contest and trains
        // nothing.
        for (int32_t r = 0; r < kReserved && j < 0; ++r)
            if (network[0][r] == blue && network[1][r] == green && network[2][r] == red) j = r;
        if (j < 0) j = Contest(blue, green, red);
        if (j >= kReserved) {
            const double a = double(alpha) / double(kInitialAlpha);
            Move(j, a, blue, green, red);
            if (radius > 0) MoveNeighbours(a, radius, j, blue, green, red);
        }
        // The stride can be larger than a small image, hence a loop and not a single subtraction.
        position += step;
        while (position >= m_pixelCount) position -= m_pixelCount;
        ++i;
        if (i % decayInterval == 0) {
            // Integer division makes the decay level off: at factor 10 the divisor is 33, so 1024
            // drops to 993, and once alpha is below 33 it stays there instead of reaching 0.
            alpha -= alpha / alphaDecrement;
            biasRadius -= biasRadius / kRadiusDecrement;
            radius = biasRadius >> kRadiusBiasShift;
            if (radius <= 1) radius = 0;
        }
    }
}

// Rounds the trained values to whole numbers from 0 to 255. The fourth column remembers the neuron
// number and travels with its entry when BuildIndex sorts.
void NeuQuant::BuildColourMap()
{
    for (int32_t i = 0; i < kNetSize; ++i) {
        for (int32_t c = 0; c < 3; ++c) {
            int32_t v = int32_t(network[c][i] + 0.5);
            colourMap[i][c] = v < 0 ? 0 : v > 255 ? 255 : v;
        }
        colourMap[i][3] = i;
    }
}

// Sorts the colour map by green and notes for each green value where a search should begin. A
// value that occurs points to the middle of its run, and one that doesn't points to the next
// higher entry. For greens 5, 5, 5, 9 at the front, value 5 gets index 1 and values 6 to 8 get
// index 3.
void NeuQuant::BuildIndex()
{
    int32_t previous = 0, start = 0;
    for (int32_t i = 0; i < kNetSize; ++i) {
        int32_t smallest = i, smallGreen = colourMap[i][1];
        for (int32_t j = i + 1; j < kNetSize; ++j)
            if (colourMap[j][1] < smallGreen) {
                smallest = j;
                smallGreen = colourMap[j][1];
            }
        if (smallest != i)
            for (int32_t c = 0; c < 4; ++c) std::swap(colourMap[i][c], colourMap[smallest][c]);
        if (smallGreen != previous) {
            greenIndex[previous] = (start + i) >> 1;
            for (int32_t v = previous + 1; v < smallGreen; ++v) greenIndex[v] = i;
            previous = smallGreen;
            start = i;
        }
    }
    greenIndex[previous] = (start + kNetSize - 1) >> 1;
    for (int32_t v = previous + 1; v < kNetSize; ++v) greenIndex[v] = kNetSize - 1;
    // A copy of the sorted colours by channel, in 16-bit lanes, for the vector code in Lookup.
    for (int32_t i = 0; i < kNetSize; ++i)
        for (int32_t c = 0; c < 3; ++c) m_sorted[c][i] = int16_t(colourMap[i][c]);
}

// Searches outwards from the green index in both directions for the smallest sum of channel
// differences. As entries are sorted by green, a direction ends once the green difference alone
// reaches the best distance: with a best of 20 for green 100, an entry with green 120 stops the
// upward walk. Ties stay with the entry met first. The starting 1000 is above the largest possible
// distance of 765 for channels from 0 to 255.
int32_t NeuQuant::LookupWalk(int32_t blue, int32_t green, int32_t red) const
{
    int32_t bestDistance = 1000, best = -1;
    int32_t up = greenIndex[green & 0xFF], down = up - 1;
    while (up < kNetSize || down >= 0) {
        if (up < kNetSize) {
            const int32_t* e = colourMap[up];
            int32_t d = e[1] - green;
            if (d >= bestDistance) up = kNetSize;
            else {
                d = std::abs(d) + std::abs(e[0] - blue);
                if (d < bestDistance) {
                    d += std::abs(e[2] - red);
                    if (d < bestDistance) {
                        bestDistance = d;
                        best = up;
                    }
                }
                ++up;
            }
        }
        if (down >= 0) {
            const int32_t* e = colourMap[down];
            int32_t d = green - e[1];
            if (d >= bestDistance) down = -1;
            else {
                d = std::abs(d) + std::abs(e[0] - blue);
                if (d < bestDistance) {
                    d += std::abs(e[2] - red);
                    if (d < bestDistance) {
                        bestDistance = d;
                        best = down;
                    }
                }
                --down;
            }
        }
    }
    return best;
}

namespace {
#if defined(__SSE2__)
// Writes |blue - b| + |green - g| + |red - r| of every entry of the sorted
// columns and answers the smallest. 16-bit lanes hold 765 at most.
int32_t EntryDistancesSse2(const int16_t (*sorted)[NeuQuant::kNetSize], int32_t blue, int32_t green, int32_t red,
                           int16_t* distance)
{
    const __m128i vb = _mm_set1_epi16(int16_t(blue)), vg = _mm_set1_epi16(int16_t(green)),
                  vr = _mm_set1_epi16(int16_t(red)), zero = _mm_setzero_si128();
    __m128i smallest = _mm_set1_epi16(INT16_MAX);
    for (int32_t i = 0; i < NeuQuant::kNetSize; i += 8) {
        const __m128i db = _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(sorted[0] + i)), vb);
        const __m128i dg = _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(sorted[1] + i)), vg);
        const __m128i dr = _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(sorted[2] + i)), vr);
        // SSE2 has no 16-bit absolute value, so the larger of x and -x is taken.
        const __m128i d = _mm_add_epi16(_mm_add_epi16(_mm_max_epi16(db, _mm_sub_epi16(zero, db)),
                                                      _mm_max_epi16(dg, _mm_sub_epi16(zero, dg))),
                                        _mm_max_epi16(dr, _mm_sub_epi16(zero, dr)));
        _mm_store_si128(reinterpret_cast<__m128i*>(distance + i), d);
        smallest = _mm_min_epi16(smallest, d);
    }
    alignas(16) int16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), smallest);
    return *std::min_element(lanes, lanes + 8);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The attribute enables AVX2 for this function alone, so the rest still runs on processors without
// it. It must only be called after the check in PickEntryDistances. The aligned loads and stores
// need 32-byte alignment of both the columns and the result array.
__attribute__((target("avx2"))) int32_t EntryDistancesAvx2(const int16_t (*sorted)[NeuQuant::kNetSize], int32_t blue,
                                                           int32_t green, int32_t red, int16_t* distance)
{
    const __m256i vb = _mm256_set1_epi16(int16_t(blue)), vg = _mm256_set1_epi16(int16_t(green)),
                  vr = _mm256_set1_epi16(int16_t(red));
    __m256i smallest = _mm256_set1_epi16(INT16_MAX);
    for (int32_t i = 0; i < NeuQuant::kNetSize; i += 16) {
        const __m256i db = _mm256_sub_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(sorted[0] + i)), vb);
        const __m256i dg = _mm256_sub_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(sorted[1] + i)), vg);
        const __m256i dr = _mm256_sub_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(sorted[2] + i)), vr);
        const __m256i d = _mm256_add_epi16(_mm256_add_epi16(_mm256_abs_epi16(db), _mm256_abs_epi16(dg)),
                                           _mm256_abs_epi16(dr));
        _mm256_store_si256(reinterpret_cast<__m256i*>(distance + i), d);
        smallest = _mm256_min_epi16(smallest, d);
    }
    alignas(32) int16_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), smallest);
    return *std::min_element(lanes, lanes + 16);
}
#endif

using EntryDistancesFn = int32_t (*)(const int16_t (*)[NeuQuant::kNetSize], int32_t, int32_t, int32_t, int16_t*);
EntryDistancesFn PickEntryDistances()
{
#if defined(__GNUC__) && defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return EntryDistancesAvx2;
#endif
    return EntryDistancesSse2;
}
// Chosen once, when the program's statics are initialised, rather than for each lookup.
const EntryDistancesFn s_entryDistances = PickEntryDistances();
#endif
} // namespace

// Gives the palette entry nearest to a colour, as an index into the sorted map that Palette also
// writes out. BuildIndex must have run.
int32_t NeuQuant::Lookup(int32_t blue, int32_t green, int32_t red) const
{
#if defined(__SSE2__)
    // Values outside 0 to 255 could overrun greenIndex and the 16-bit lanes, so they take the
    // plain walk.
    if (((blue | green | red) & ~0xFF) != 0) return LookupWalk(blue, green, red);
    // The walk out from the green index keeps the first entry it meets at
    // the smallest distance. Every entry's distance at once, then that
    // first one by the walk's order (up k before down k, k = 0, 1, ...),
    // gives the same answer without the walk's branches.
    alignas(32) int16_t distance[kNetSize];
    const int32_t best = s_entryDistances(m_sorted, blue, green, red, distance);
    const __m128i smallest = _mm_set1_epi16(int16_t(best));
    const int32_t pivot = greenIndex[green];
    int32_t winner = -1, winnerKey = INT32_MAX;
    for (int32_t i = 0; i < kNetSize; i += 8) {
        uint32_t hits = uint32_t(_mm_movemask_epi8(
            _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(distance + i)), smallest)));
        while (hits != 0) {
            // The byte mask has two bits per 16-bit lane, so the bit number is halved, and both
            // bits are cleared before the next hit.
            const int32_t e = i + __builtin_ctz(hits) / 2;
            hits &= hits - 1;
            hits &= hits - 1;
            // The key is the entry's turn in the walk. With a pivot of 100, entries 100, 99, 101
            // and 98 get keys 0, 1, 2 and 3, and the smallest key wins the tie.
            const int32_t key = e >= pivot ? 2 * (e - pivot) : 2 * (pivot - 1 - e) + 1;
            if (key < winnerKey) {
                winnerKey = key;
                winner = e;
            }
        }
    }
    return best < 1000 ? winner : -1;
#else
    return LookupWalk(blue, green, red);
#endif
}

void NeuQuant::Run()
{
    Learn();
    BuildColourMap();
    BuildIndex();
}

// Writes the colours as red, green, blue although the map stores blue first. The order is the
// sorted one, so Lookup's answers index this palette directly.
void NeuQuant::Palette(uint8_t rgb[256][3]) const
{
    for (int32_t i = 0; i < kNetSize; ++i) {
        rgb[i][0] = uint8_t(colourMap[i][2]);
        rgb[i][1] = uint8_t(colourMap[i][1]);
        rgb[i][2] = uint8_t(colourMap[i][0]);
    }
}

// ---------------------------------------------------------------------------
// Recordings

void* Gif_Get(int32_t index) { return GifAt(index); }

// Drops recordings that were never finished. Closing an encoder still writes a trailer, so the
// output is first redirected to nowhere and no buffer is touched. giflib does not free the saved
// frames on closing, so that is done separately.
void Gif_FreeAll()
{
    for (GifFileType*& gif : s_gifs) {
        if (gif == nullptr) continue;
        gif->UserData = reinterpret_cast<void*>(kDiscardOutput);
        GifFreeSavedImages(gif);
        int error = 0;
        EGifCloseFile(gif, &error);
        gif = nullptr;
    }
    s_gifs.clear();
}

void F_GifOpen(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Failure is the default answer, so every early return below reports -1.
    RValue_SetReal(&result, -1.0);
    if (argc < 2) {
        VM_Error("gif_open: must specify dimensions for gif");
        return;
    }
    const int32_t width = Arg_GetInt32(argc, args, 0);
    const int32_t height = Arg_GetInt32(argc, args, 1);
    // A GIF's screen size is 16-bit; 0 or less leaves no raster to make.
    if (width < 1 || width > 65535 || height < 1 || height > 65535) {
        QV_DEBUG_LOG("gif_open: dimensions %d x %d must be 1 to 65535\n", width, height);
        return;
    }
    const int32_t slot = Gif_AllocSlot();
    const int32_t buffer = Buffer_AllocSlot();
    if (buffer < 0) return;
    auto* memory = new MemoryBuffer(1);
    memory->SetBufferType(eBufferKind_Grow);
    memory->Reserve(16384);
    Buffer_SetSlot(buffer, memory);
    int error = 0;
    // The buffer's index travels as the user pointer; Gif_WriteToBuffer and Finish turn it back
    // into a number.
    GifFileType* gif = EGifOpen(reinterpret_cast<void*>(intptr_t(buffer)), Gif_WriteToBuffer, &error);
    if (gif == nullptr) return;
    s_gifs[size_t(slot)] = gif;
    gif->SWidth = width;
    gif->SHeight = height;
    gif->SColorResolution = 8;
    gif->ImageCount = 0;
    gif->SColorMap = MakePalette332();
    // The optional colour is reduced to its 3-3-2 entry, which is also what fills frame areas the
    // surface doesn't cover when the fixed palette is used.
    gif->SBackGroundColor = argc > 2 ? Gif_Index332Word(uint32_t(Arg_GetInt32(argc, args, 2))) : 0;
    RValue_SetReal(&result, double(slot));
}

// Adds one frame from a surface, placed by an optional offset and padded or cropped to the
// recording's size. The result is 0 once the frame is stored, and also when the surface's pixels
// can't be read; other failures give -1.
void F_GifAddSurface(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    const int32_t index = Arg_GetInt32(argc, args, 0);
    const int32_t surface = Arg_GetRef(argc, args, 1, REFTAG_SURFACE, false);
    const int32_t delay = Arg_GetInt32(argc, args, 2);
    // The offset counts only when both coordinates are given.
    const int32_t x = argc >= 5 ? Arg_GetInt32(argc, args, 3) : 0;
    const int32_t y = argc >= 5 ? Arg_GetInt32(argc, args, 4) : 0;
    const int32_t factor = argc >= 6 ? SamplingFactor(Arg_GetInt32(argc, args, 5)) : 10;

    GifFileType* gif = GifAt(index);
    if (gif == nullptr || !GR_Surface_Exists(surface)) return;
    Texture* record = GR_Texture_GetRecord(GR_Surface_GetTexture(surface));
    if (record == nullptr) return; // nothing to read the frame from
    if (record->kind != kFormatRGBA8) {
        QV_DEBUG_LOG("gif_add_surface - can't add surface with format %s, must be %s\n",
                     GR_Surface_FormatName(record->kind), "surface_rgba8unorm");
        return;
    }
    const int32_t width = gif->SWidth, height = gif->SHeight;
    const int64_t pixelCount = int64_t(width) * height;
    // The quantiser counts pixels in 32 bits; such a frame could not be
    // held anyway.
    if (pixelCount > INT32_MAX) {
        QV_DEBUG_LOG("gif_add_surface - a %d x %d frame is too large\n", width, height);
        return;
    }
    // Only the learned palette has a minimum size, equal to the largest stride Gif_LearningStep
    // can return; the fixed palette takes any size.
    if (factor != 0 && pixelCount < kMinQuantisedPixels) {
        VM_Error("Gif too small");
        return;
    }
    const int32_t surfaceWidth = GR_Surface_GetWidth(surface), surfaceHeight = GR_Surface_GetHeight(surface);
    uint8_t* pixels = GR_Texture_ReadRect(record, 0, 0, surfaceWidth, surfaceHeight);
    if (pixels == nullptr) {
        RValue_SetReal(&result, 0.0);
        return;
    }
    // Allocated with malloc because giflib later releases a frame's raster with free.
    auto* raster = static_cast<GifByteType*>(malloc(size_t(pixelCount)));
    if (raster == nullptr) {
        QV_FREE(pixels);
        return;
    }
    memset(raster, gif->SBackGroundColor, size_t(pixelCount));
    // Calls `row` (raster row, first column, column count, source pixels)
    // for the part of each raster row that lies on the surface.
    auto forEachSourceRun = [&](auto&& row) {
        // Offsets are clipped in 64 bits so that extreme values can't overflow. A 64-wide frame
        // over a 100-wide surface at x = -10 gets columns 10 to 63, read from surface column 0
        // onwards.
        const int64_t firstColumn = std::max<int64_t>(0, -int64_t(x));
        const int64_t endColumn = std::min<int64_t>(width, int64_t(surfaceWidth) - x);
        if (firstColumn >= endColumn) return;
        for (int32_t r = 0; r < height; ++r) {
            const int64_t sy = int64_t(y) + r;
            if (sy < 0 || sy >= surfaceHeight) continue;
            const uint8_t* src = pixels + (size_t(sy) * size_t(surfaceWidth) + size_t(x + firstColumn)) * 4;
            row(r, int32_t(firstColumn), int32_t(endColumn - firstColumn), src);
        }
    };

    ColorMapObject* map = nullptr;
    if (factor == 0) {
        // A copy for this frame, since each frame's palette is freed along with it.
        map = GifMakeMapObject(256, gif->SColorMap->Colors);
        // The index is a sum of one term per channel: tabulated once.
        static const auto kTerms = [] {
            std::array<std::array<uint8_t, 256>, 3> t{};
            for (int32_t v = 0; v < 256; ++v) {
                t[0][size_t(v)] = uint8_t(Gif_Index332(v, 0, 0));
                t[1][size_t(v)] = uint8_t(Gif_Index332(0, v, 0));
                t[2][size_t(v)] = uint8_t(Gif_Index332(0, 0, v));
            }
            return t;
        }();
        forEachSourceRun([&](int32_t r, int32_t c0, int32_t n, const uint8_t* src) {
            GifByteType* out = raster + size_t(r) * size_t(width) + size_t(c0);
            for (int32_t c = 0; c < n; ++c, src += 4)
                out[c] = GifByteType(kTerms[0][src[0]] + kTerms[1][src[1]] + kTerms[2][src[2]]);
        });
    } else {
        // Uncovered pixels stay 0 here and are quantised as black; they take part in training, and
        // the background fill of the raster is overwritten.
        std::vector<uint32_t> frame(size_t(pixelCount), 0u);
        forEachSourceRun([&](int32_t r, int32_t c0, int32_t n, const uint8_t* src) {
            memcpy(&frame[size_t(r) * size_t(width) + size_t(c0)], src, size_t(n) * 4);
        });
        auto* quantiser = new NeuQuant(frame.data(), int32_t(pixelCount), factor);
        quantiser->Run();
        uint8_t rgb[256][3];
        quantiser->Palette(rgb);
        map = GifMakeMapObject(256, nullptr);
        if (map != nullptr)
            for (int32_t i = 0; i < 256; ++i) map->Colors[i] = GifColorType{rgb[i][0], rgb[i][1], rgb[i][2]};
        // Frames repeat their colours: the answers of the search are kept in
        // a small table keyed by colour (a miss only costs the search).
        constexpr uint32_t kNoColour = 0xFFFFFFFFu;
        // The marker can't be mistaken for a colour, because the keys have their top byte masked
        // off.
        std::vector<uint32_t> cachedColour(size_t(1) << 16, kNoColour);
        std::vector<GifByteType> cachedEntry(size_t(1) << 16);
        for (size_t i = 0; i < frame.size(); ++i) {
            const uint32_t p = frame[i] & 0xFFFFFFu;
            // The product wraps at 32 bits and its top 16 pick one of the 65536 slots. Colours
            // that share a slot simply replace each other.
            const size_t slot = (p * 2654435761u) >> 16;
            if (cachedColour[slot] != p) {
                const int32_t entry =
                    quantiser->Lookup(int32_t((p >> 16) & 0xFF), int32_t((p >> 8) & 0xFF), int32_t(p & 0xFF));
                cachedColour[slot] = p;
                cachedEntry[slot] = GifByteType(entry >= 0 ? entry : 0);
            }
            raster[i] = cachedEntry[slot];
        }
        delete quantiser;
    }
    QV_FREE(pixels);
    if (map == nullptr) {
        free(raster);
        return;
    }

    // giflib appends an empty frame and may move the whole list to do so, so this pointer is good
    // only until the next frame is added.
    SavedImage* saved = GifMakeSavedImage(gif, nullptr);
    if (saved == nullptr) {
        GifFreeMapObject(map);
        free(raster);
        return;
    }
    // From here on the frame owns the palette and the raster, and both are freed with it.
    saved->ImageDesc = GifImageDesc{0, 0, width, height, false, map};
    saved->RasterBits = raster;
    static const char kApplication[] = "NETSCAPE2.0";
    // The two bytes after the leading 1 are the repeat count, low byte first; 0 means to loop
    // without end.
    static const uint8_t kLoop[3] = {0x01, 0x00, 0x00};
    // The delay is in hundredths of a second, low byte first: 300 is stored as 0x2C, 0x01, and
    // bits above 16 are dropped. The flags byte is 0, so no colour is transparent and the index in
    // the last byte has no effect.
    const uint8_t control[4] = {0x00, uint8_t(delay & 0xFF), uint8_t((delay >> 8) & 0xFF), 0xFF};
    AddExtension(saved, APPLICATION_EXT_FUNC_CODE, 11, kApplication);
    // Has to follow the application block directly, as it carries that block's data.
    AddExtension(saved, CONTINUE_EXT_FUNC_CODE, 3, kLoop);
    AddExtension(saved, GRAPHICS_EXT_FUNC_CODE, 4, control);
    RValue_SetReal(&result, 0.0);
}

// Ends the recording and hands its buffer to the script, which has to delete it. A second call
// with the same handle gives -1, since Finish has emptied the slot.
void F_GifSaveBuffer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    const int32_t buffer = Finish(Arg_GetInt32(argc, args, 0));
    if (buffer >= 0) RValue_SetReal(&result, double(buffer));
}

// Ends the recording, saves its buffer under the given name and deletes the buffer. The result is
// 0 whenever there was a recording to finish; what the save itself answers is discarded.
void F_GifSave(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    const int32_t index = Arg_GetInt32(argc, args, 0);
    const char* name = Arg_GetString(argc, args, 1);
    // Finishing may reset the scratch memory the name lives in.
    const std::string fileName = name != nullptr ? name : "";
    const int32_t buffer = Finish(index);
    if (buffer < 0) return;
    // The file is written and the buffer dropped as the buffer builtins do.
    RValue call[2];
    RValue_SetRef(&call[0], REFTAG_BUFFER, buffer);
    RValue_InitString(&call[1], fileName.c_str());
    RValue ignored;
    RValue_SetUndefined(&ignored);
    F_BufferSave(ignored, self, other, 2, call);
    F_BufferDelete(ignored, self, other, 1, call);
    RValue_Free(&ignored);
    RValue_Free(&call[1]);
    RValue_SetReal(&result, 0.0);
}

void Gif_RegisterBuiltins()
{
    Function_Add("gif_add_surface", F_GifAddSurface, 3);
    Function_Add("gif_save", F_GifSave, 2);
    Function_Add("gif_save_buffer", F_GifSaveBuffer, 1);
    // Registered with -1, unlike the fixed counts above; F_GifOpen checks the number of arguments
    // itself.
    Function_Add("gif_open", F_GifOpen, -1);
}
