// Speaker layout by output format and the constant-power pan table.
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <cmath>
#include <cstring>

namespace {

// The speakers stand in ascending order of angle, from -180 to 180 degrees with 0 in front and
// negative to the left. The segment search in SetSpeakerLayout relies on that order. The count
// leaves out the LFE, which has no direction.
struct Layout {
    uint32_t count;        // speakers on the circle
    uint32_t speakers[8];
    float degrees[8];
    bool lfe;
};

// Writes to n the number of output channels, LFE included, so 5.1 gives 6 while its layout counts
// 5 speakers on the circle. For an unlisted format it returns null and leaves n untouched.
const Layout* LayoutOf(uint32_t format, uint32_t* n)
{
    static const Layout mono {1, {SPK_FRONT_CENTER}, {0}, false};
    static const Layout stereo {2, {SPK_FRONT_LEFT, SPK_FRONT_RIGHT}, {-90, 90}, false};
    static const Layout quad {4, {SPK_BACK_LEFT, SPK_FRONT_LEFT, SPK_FRONT_RIGHT, SPK_BACK_RIGHT}, {-135, -45, 45, 135}, false};
    static const Layout x51 {5, {SPK_BACK_LEFT, SPK_FRONT_LEFT, SPK_FRONT_CENTER, SPK_FRONT_RIGHT, SPK_BACK_RIGHT},
                             {-110, -30, 0, 30, 110}, true};
    static const Layout x61 {6, {SPK_SIDE_LEFT, SPK_FRONT_LEFT, SPK_FRONT_CENTER, SPK_FRONT_RIGHT, SPK_SIDE_RIGHT, SPK_BACK_CENTER},
                             {-90, -30, 0, 30, 90, 180}, true};
    static const Layout x71 {7, {SPK_BACK_LEFT, SPK_SIDE_LEFT, SPK_FRONT_LEFT, SPK_FRONT_CENTER, SPK_FRONT_RIGHT, SPK_SIDE_RIGHT, SPK_BACK_RIGHT},
                             {-150, -90, -30, 0, 30, 90, 150}, true};
    switch (format) {
    case 0x1100: case 0x1101: case 0x10010: *n = 1; return &mono;
    case 0x1102: case 0x1103: case 0x10011: *n = 2; return &stereo;
    case 0x1204: case 0x1205: case 0x1206: *n = 4; return &quad;
    case 0x120A: case 0x120B: case 0x120C: *n = 6; return &x51;
    case 0x120D: case 0x120E: case 0x120F: *n = 7; return &x61;
    case 0x1210: case 0x1211: case 0x1212: *n = 8; return &x71;
    default: return nullptr;
    }
}

} // namespace

void ReadSpeakerLayout(const char* option, float*, uint32_t*, uint32_t)
{
    const char* text = QBAL_ConfigGetString(nullptr, option, "");
    if (!text || !*text) return;
    // No configuration source exists: the built-in layout stays.
}

void SetSpeakerLayout(ALCdevice_struct* device)
{
    uint32_t n = 0;
    const Layout* layout = LayoutOf(device->format, &n);
    // An unlisted format leaves the speaker count and the pan table as they were.
    if (!layout) {
        device->SetChannelOrder();
        return;
    }
    device->speakerCount = n;
    float angles[kMaxChannels] = {};
    uint32_t circle[kMaxChannels] = {};
    const uint32_t count = layout->count;
    for (uint32_t i = 0; i < count; ++i) {
        circle[i] = layout->speakers[i];
        angles[i] = layout->degrees[i] * 3.1415927f / 180.0f;
    }
    // Slots beyond the layout are zeroed first, so nothing from an earlier format remains in them.
    for (uint32_t i = 0; i < kMaxChannels; ++i) device->speakers[i] = 0;
    for (uint32_t i = 0; i < count; ++i) device->speakers[i] = circle[i];
    // The LFE takes the slot after the circle speakers, slot 5 for 5.1. Its gain stays 0 in every
    // row, because only circle speakers are panned.
    if (layout->lfe) device->speakers[count] = SPK_LFE;
    if (n >= 2) ReadSpeakerLayout("layout", angles, device->speakers, layout->lfe ? count + 1 : count);

    for (int k = 0; k < kPanDirections; ++k) {
        float* row = device->panTable[k];
        for (int s = 0; s < kMaxChannels; ++s) row[s] = 0;
        // With one speaker there is no pair to pan between, so each direction gets full gain. Rows
        // are indexed by speaker id, not by slot in device->speakers.
        if (count == 1) {
            row[circle[0]] = 1.0f;
            continue;
        }
        float dir;
        // Each quarter turn has 128 rows, in the order front, right, behind, left. The ratio makes
        // the steps uneven in angle: k = 64 gives 45 degrees, but k = 32 gives atan(32/96), about
        // 18.4. The divisor stays at least 1 within its quarter.
        if (k < 128) dir = std::atan(float(k) / float(128 - k));
        else if (k < 256) dir = std::atan(float(k - 128) / float(256 - k)) + 1.5707964f;
        else if (k < 384) dir = std::atan(float(k - 256) / float(384 - k)) - 3.1415927f;
        else dir = std::atan(float(k - 384) / float(512 - k)) - 1.5707964f;
        // The interpolation runs in double: in single precision the wrap
        // segment lands a rounding step off the centre (behind would give
        // 0.70710671 and 0.70710683 instead of the two equal gains).
        bool placed = false;
        for (uint32_t i = 0; i + 1 < count; ++i) {
            if (angles[i] <= dir && dir < angles[i + 1]) {
                // Maps the position between two neighbours to 0 up to a quarter turn, so the
                // squared gains sum to 1. For stereo at k = 0, direction 0 lies halfway between
                // -90 and 90 and both gains are about 0.707.
                double t = (double(dir) - angles[i]) * 1.5707964f / (double(angles[i + 1]) - angles[i]);
                row[circle[i]] = float(std::cos(t));
                row[circle[i + 1]] = float(std::sin(t));
                placed = true;
                break;
            }
        }
        if (!placed) {
            // Directions outside the listed angles fall in the arc from the last speaker round the
            // back to the first. Adding a full turn lets them be measured onward from the last
            // speaker: for stereo at k = 256, -180 becomes 180, halfway between 90 and 270.
            double d = dir < angles[0] ? double(dir) + 6.2831855f : double(dir);
            double t = (d - angles[count - 1]) * 1.5707964f / (double(angles[0]) + 6.2831855f - angles[count - 1]);
            row[circle[count - 1]] = float(std::cos(t));
            row[circle[0]] = float(std::sin(t));
        }
    }
    device->SetChannelOrder();
}

// Replaces the circle order in device->speakers with the output channel order, for formats of four
// or more channels. The pan table needs no change, since its columns are speaker ids. Mono, stereo
// and unlisted formats return early and keep their slots.
void SetChannelOrder(ALCdevice_struct* device)
{
    static const uint32_t quad[] = {SPK_FRONT_LEFT, SPK_FRONT_RIGHT, SPK_BACK_LEFT, SPK_BACK_RIGHT};
    static const uint32_t x51[] = {SPK_FRONT_LEFT, SPK_FRONT_RIGHT, SPK_FRONT_CENTER, SPK_LFE, SPK_BACK_LEFT, SPK_BACK_RIGHT};
    static const uint32_t x61[] = {SPK_FRONT_LEFT, SPK_FRONT_RIGHT, SPK_FRONT_CENTER, SPK_LFE, SPK_BACK_CENTER, SPK_SIDE_LEFT, SPK_SIDE_RIGHT};
    static const uint32_t x71[] = {SPK_FRONT_LEFT, SPK_FRONT_RIGHT, SPK_FRONT_CENTER, SPK_LFE, SPK_BACK_LEFT, SPK_BACK_RIGHT, SPK_SIDE_LEFT, SPK_SIDE_RIGHT};
    const uint32_t* order = nullptr;
    uint32_t n = 0;
    switch (device->format) {
    case 0x1204: case 0x1205: case 0x1206: order = quad; n = 4; break;
    case 0x120A: case 0x120B: case 0x120C: order = x51; n = 6; break;
    case 0x120D: case 0x120E: case 0x120F: order = x61; n = 7; break;
    case 0x1210: case 0x1211: case 0x1212: order = x71; n = 8; break;
    default: return;
    }
    memcpy(device->speakers, order, n * sizeof(uint32_t));
}
