// The fourteen built-in particle shapes: 64 x 64 white images whose alpha
// forms the shape, made by the engine at graphics start-up, and the game's
// own replacements (embedded images named "pt_shape_<name>").
#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/particles/Particles.h"
#include "gamedata/Loader.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"

namespace {

// Draws the built-in particle shapes pixel by pixel, uploads them as textures and finds the game's
// replacement images. Creating the textures runs ShapeAlpha for each pixel, which builds on the
// fade, noise and star helpers. The results sit in two arrays indexed by shape number, and the
// lookups at the end read them. A name's position in this list is its shape number, so it must
// match the case numbers in ShapeAlpha.
const char* const kShapeNames[PARTICLE_SHAPE_COUNT] = {"pixel", "disk",  "square",    "line",  "star",
                                                       "circle", "ring", "sphere",    "flare", "spark",
                                                       "explosion", "cloud", "smoke", "snow"};

// Every entry is spelled out because an omitted one would start at 0, which the free function
// takes for a real texture.
int32_t s_textures[PARTICLE_SHAPE_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// These point into the loaded game data and aren't owned here, so they hold only while that data
// stays in place.
const TPE* s_embedded[PARTICLE_SHAPE_COUNT] = {};

constexpr float kPi = 3.14159265f;

// Smooth step from 1 at `inner` to 0 at `outer`.
float Fade(float r, float inner, float outer)
{
    if (r <= inner) return 1;
    if (r >= outer) return 0;
    // With inner 26 and outer 29, r = 27.5 gives t = 0.5 and a result of 0.5.
    const float t = (r - inner) / (outer - inner);
    return 1 - t * t * (3 - 2 * t);
}

// Value noise, fixed so every start makes the same pixels.
float Hash(int x, int y)
{
    // Unsigned arithmetic lets the products wrap; signed overflow would be undefined.
    uint32_t h = uint32_t(x) * 374761393u + uint32_t(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return float((h ^ (h >> 16)) & 0xFFFF) / 65535.0f;
}

// Blends the hashes of the four surrounding grid points with smoothed weights, so there are no
// creases at cell borders. On a grid point the result is that point's hash.
float Noise(float x, float y)
{
    const int xi = int(std::floor(x)), yi = int(std::floor(y));
    const float fx = x - float(xi), fy = y - float(yi);
    const float a = Hash(xi, yi), b = Hash(xi + 1, yi), c = Hash(xi, yi + 1), d = Hash(xi + 1, yi + 1);
    const float u = fx * fx * (3 - 2 * fx), v = fy * fy * (3 - 2 * fy);
    return a + (b - a) * u + (c - a) * v + (a - b - c + d) * u * v;
}

// The weights add up to 1, so the sum stays within 0 to 1 like the noise itself.
float Cloudy(float x, float y) { return 0.5f * Noise(x / 8, y / 8) + 0.3f * Noise(x / 4, y / 4) + 0.2f * Noise(x / 2, y / 2); }

// Inside the five-pointed star with a point straight up (radius 26, inner 10).
float StarDistance(float dx, float dy)
{
    const float r = std::sqrt(dx * dx + dy * dy);
    float a = std::atan2(dx, -dy); // 0 straight up, clockwise
    const float sector = 2 * kPi / 5;
    // The full turn is added first because fmod keeps the sign: -10 degrees becomes 350, then 62
    // within its 72-degree sector, and the next line mirrors that to 10. One edge then serves for
    // all ten.
    a = std::fmod(a + 2 * kPi, sector);
    if (a > sector / 2) a = sector - a;
    // Edge of the star from the point (angle 0, radius 26) to the notch (36 degrees, radius 10).
    const float ox = 0, oy = 26, nx = 10 * std::sin(sector / 2), ny = 10 * std::cos(sector / 2);
    const float px = r * std::sin(a), py = r * std::cos(a);
    const float ex = nx - ox, ey = ny - oy;
    const float cross = ex * (py - oy) - ey * (px - ox);
    // At the centre this gives about 8.1, so the star's alpha there is about 205.
    return -cross / std::sqrt(ex * ex + ey * ey); // > 0 inside
}

float ShapeAlpha(int32_t shape, int x, int y)
{
    // Offsets run from -31.5 to 31.5, since the image centre lies between pixels 31 and 32.
    const float dx = float(x) - 32 + 0.5f, dy = float(y) - 32 + 0.5f;
    const float r = std::sqrt(dx * dx + dy * dy);
    switch (shape) {
    case 0: {
        const int ax = std::abs(x - 32), ay = std::abs(y - 32);
        if (ax == 0 && ay == 0) return 255;
        if (ax + ay == 1) return 118;
        // Diagonal neighbours also have a sum of 2, so they must be tested before the next line.
        if (ax <= 1 && ay <= 1) return 46;
        if (ax + ay == 2) return 26;
        return 0;
    }
    case 1: return 255 * Fade(r, 26, 29);
    case 2: {
        // Distance to the nearest side: pixel 3 gives 0.5 and half alpha, pixel 4 gives 1.5 and
        // full alpha.
        const float e = std::min(std::min(float(x) - 2.5f, 60.5f - float(x)), std::min(float(y) - 2.5f, 60.5f - float(y)));
        return 255 * std::clamp(e, 0.0f, 1.0f);
    }
    case 3: {
        if (x < 4 || x > 59 || y < 27 || y > 37) return 0;
        float v = (y >= 29 && y <= 34) ? 1.0f : (y == 28 || y == 35) ? 0.6f : 0.25f;
        const int end = std::min(x - 4, 59 - x);
        // The ends taper over four pixels: x = 4 gets 1/5 of the row's strength, x = 7 gets 4/5, x
        // = 8 all of it.
        if (end < 4) v *= float(end + 1) / 5.0f;
        return 255 * v;
    }
    case 4: {
        const float d = StarDistance(dx, dy);
        if (d <= -1) return 0;
        return std::min(220.0f, 140 + 8 * d) * std::clamp(d + 1, 0.0f, 1.0f);
    }
    case 5: return 200 * std::clamp(1.5f - std::fabs(r - 24.5f), 0.0f, 1.0f);
    case 6: return r <= 24 ? 230 * (r / 24) * (r / 24) : 230 * Fade(r, 24, 28);
    case 7: return 240 * std::clamp(1 - r / 30, 0.0f, 1.0f);
    case 8: {
        if (r <= 3) return 255;
        const float a = std::atan2(dy, dx);
        const float glow = 10 + 235 * std::exp(-(r - 3) / 6.0f);
        const float rays = 30 * std::pow(std::fabs(std::cos(2 * a)), 16.0f) * Fade(r, 10, 32);
        // The glow is still about 12 at radius 30, so this last fade keeps the square border from
        // showing.
        return std::min(255.0f, glow + rays) * Fade(r, 30, 32);
    }
    case 9: {
        const float a = std::atan2(dy, dx);
        const float rays = std::pow(std::fabs(std::cos(6 * a)), 24.0f) * Fade(r, 4, 28);
        return std::min(255.0f, 255 * Fade(r, 2, 6) + 220 * rays);
    }
    case 10: return (165 + 35 * Cloudy(float(x), float(y))) * Fade(r, 20, 31);
    // The offset samples another part of the noise, so the cloud doesn't repeat the explosion's
    // pattern.
    case 11: return 90 * Cloudy(float(x) + 100, float(y)) * Fade(r, 14, 31);
    case 12: return 205 * std::clamp(1 - r / 31, 0.0f, 1.0f) * (0.75f + 0.25f * Cloudy(float(x) + 50, float(y) + 50));
    case 13: {
        if (r <= 12) return 255;
        float best = 0;
        for (int k = 0; k < 6; ++k) {
            const float a = kPi / 2 + float(k) * kPi / 3; // up, down and the four diagonals
            // dy is subtracted because y grows downwards; for k = 0 this is -dy, the upward arm.
            const float along = dx * std::cos(a) - dy * std::sin(a);
            const float across = std::fabs(dx * std::sin(a) + dy * std::cos(a));
            if (along < 0 || along > 28) continue;
            // Taking the maximum keeps overlapping arms from adding up.
            best = std::max(best, std::clamp(3.5f - across, 0.0f, 1.0f) * Fade(along, 24, 28));
        }
        return 255 * best;
    }
    default: return 0;
    }
}

} // namespace

// `out` must hold 4096 bytes, filled row by row. Clamping before adding 0.5 keeps the rounded
// value within a byte.
void ParticleShape_Alpha(int32_t shape, uint8_t* out)
{
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            out[y * 64 + x] = uint8_t(std::clamp(ShapeAlpha(shape, x, y), 0.0f, 255.0f) + 0.5f);
}

void ParticleShape_CreateTextures()
{
    // Releases the previous set, so calling this again doesn't lose the old texture ids.
    ParticleShape_FreeTextures();
    uint8_t alpha[64 * 64];
    for (int32_t i = 0; i < PARTICLE_SHAPE_COUNT; ++i) {
        ParticleShape_Alpha(i, alpha);
        s_textures[i] = GR_Texture_CreateFromAlpha8(64, 64, alpha);
    }
}

void ParticleShape_FreeTextures()
{
    for (int32_t& t : s_textures) {
        if (t >= 0) GR_Texture_Free(t);
        // With the id reset, a second call frees nothing twice.
        t = -1;
    }
}

int32_t ParticleShape_TextureId(int32_t shape)
{
    return shape >= 0 && shape < PARTICLE_SHAPE_COUNT ? s_textures[shape] : -1;
}

// Matches by substring, so a longer image name that contains the key counts too. Each entry is
// cleared first, so a new scan drops old results.
void ParticleShape_FindEmbeddedImages()
{
    for (int32_t i = 0; i < PARTICLE_SHAPE_COUNT; ++i) {
        s_embedded[i] = nullptr;
        const std::string key = std::string("pt_shape_") + kShapeNames[i];
        for (const EmbeddedImage& image : g_EmbeddedImages) {
            if (image.name == nullptr || strstr(image.name, key.c_str()) == nullptr) continue;
            // The page entry must lie in the file; one that does not counts as none.
            if (image.tpe != 0 && g_GameData.InFile(image.tpe, sizeof(TPE)))
                s_embedded[i] = reinterpret_cast<const TPE*>(g_GameData.Base() + image.tpe);
            // The first matching name settles the shape, even when its page entry was rejected.
            break;
        }
    }
}

const TPE* ParticleShape_EmbeddedPage(int32_t shape)
{
    return shape >= 0 && shape < PARTICLE_SHAPE_COUNT ? s_embedded[shape] : nullptr;
}
