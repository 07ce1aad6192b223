// A compact-image ("fioq") encoder for tests and benchmarks only, written
// from the format's description, separately from the engine's decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qoif_test {

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// Table index of a colour: opaque black gives 255 & 63 = 63, and transparent black gives 0.
// Different colours can share a slot, so a hit needs a full comparison as well.
inline int Slot(const Rgba& c) { return (c.r ^ c.g ^ c.b ^ c.a) & 63; }

// Difference a - b as a signed byte.
inline int Diff(uint8_t a, uint8_t b) { return int(int8_t(uint8_t(a - b))); }

// Tells whether v fits a two's complement field of that many bits: -2 to 1 for 2 bits, -8 to 7 for
// 4, -16 to 15 for 5.
inline bool Fits(int v, int bits) { return v >= -(1 << (bits - 1)) && v < (1 << (bits - 1)); }

// pixels: width x height RGBA bytes, rows top first.
inline std::vector<uint8_t> Encode(const uint8_t* pixels, uint16_t width, uint16_t height)
{
    std::vector<uint8_t> out = {'f', 'i', 'o', 'q', uint8_t(width), uint8_t(width >> 8), uint8_t(height),
        uint8_t(height >> 8), 0, 0, 0, 0};
    // Starts as transparent black throughout, so a first pixel of 0, 0, 0, 0 already matches slot
    // 0 and needs only an index code.
    Rgba table[64] = {};
    Rgba cur = {0, 0, 0, 255};
    uint32_t run = 0;
    // Writes the pending repeats of `cur` and leaves `run` at 0; with no run it writes nothing.
    // Runs over 8224 are split into several codes.
    auto flushRun = [&] {
        while (run > 0) {
            const uint32_t n = run > 8224 ? 8224 : run;
            if (n <= 32) {
                out.push_back(uint8_t(0x40 | (n - 1)));
            } else {
                // Long runs store n - 33 in 13 bits: 33 gives 0x60 0x00, 300 gives 267 and so 0x61
                // 0x0B, and 8224 gives 8191 and so 0x7F 0xFF.
                const uint32_t v = n - 33;
                out.push_back(uint8_t(0x60 | (v >> 8)));
                out.push_back(uint8_t(v & 255));
            }
            run -= n;
        }
    };
    const uint64_t count = uint64_t(width) * height;
    for (uint64_t i = 0; i < count; ++i) {
        const Rgba px = {pixels[i * 4], pixels[i * 4 + 1], pixels[i * 4 + 2], pixels[i * 4 + 3]};
        if (px == cur) {
            ++run;
            continue;
        }
        // The run repeats the previous colour, so it must be written before any code that changes
        // the colour.
        flushRun();
        const int slot = Slot(px);
        // The slot already holds this colour, so only `cur` changes.
        if (table[slot] == px) {
            out.push_back(uint8_t(slot));
            cur = px;
            continue;
        }
        // The forms are tried from shortest to longest: one byte, two, three, then two to five.
        // The first two cannot carry alpha, hence their da == 0 test.
        const int dr = Diff(px.r, cur.r), dg = Diff(px.g, cur.g), db = Diff(px.b, cur.b), da = Diff(px.a, cur.a);
        if (da == 0 && Fits(dr, 2) && Fits(dg, 2) && Fits(db, 2)) {
            out.push_back(uint8_t(0x80 | (dr & 3) << 4 | (dg & 3) << 2 | (db & 3)));
        } else if (da == 0 && Fits(dr, 5) && Fits(dg, 4) && Fits(db, 4)) {
            out.push_back(uint8_t(0xC0 | (dr & 31)));
            out.push_back(uint8_t((dg & 15) << 4 | (db & 15)));
        } else if (Fits(dr, 5) && Fits(dg, 5) && Fits(db, 5) && Fits(da, 5)) {
            // Four 5-bit deltas under the prefix 1110 make 24 bits. Red's lowest bit is bit 15, so
            // a red step of +1 gives 0xE0 0x80 0x00.
            const uint32_t v = 0xE00000u | uint32_t(dr & 31) << 15 | uint32_t(dg & 31) << 10 | uint32_t(db & 31) << 5
                | uint32_t(da & 31);
            out.push_back(uint8_t(v >> 16));
            out.push_back(uint8_t(v >> 8));
            out.push_back(uint8_t(v));
        } else {
            // Keeps an index rather than a reference, because the later push_back calls may move
            // the buffer. At least one flag gets set, since a pixel equal to `cur` was counted as
            // a run above.
            const size_t at = out.size();
            out.push_back(0xF0);
            if (px.r != cur.r) out[at] |= 8, out.push_back(px.r);
            if (px.g != cur.g) out[at] |= 4, out.push_back(px.g);
            if (px.b != cur.b) out[at] |= 2, out.push_back(px.b);
            if (px.a != cur.a) out[at] |= 1, out.push_back(px.a);
        }
        cur = px;
        // Only colours written as a delta or as components enter the table. A picture that opens
        // with opaque black counts it as a run and leaves slot 63 clear.
        table[slot] = px;
    }
    // A picture that ends in repeats still has them pending here.
    flushRun();
    return out;
}

// A test picture with every kind of code: flat areas (runs), repeated
// colours (table hits), smooth gradients (small deltas) and noise.
inline std::vector<uint8_t> Picture(int width, int height, uint32_t seed)
{
    std::vector<uint8_t> px(size_t(width) * height * 4);
    // The + 1 gives seed 0 a nonzero state; the xorshift below would stay at zero forever. Equal
    // arguments give equal pictures.
    uint32_t s = seed * 2654435761u + 1;
    auto rnd = [&] { s ^= s << 13, s ^= s >> 17, s ^= s << 5; return s; };
    const uint8_t palette[6][4] = {{255, 0, 0, 255}, {0, 128, 0, 255}, {10, 20, 30, 40}, {0, 0, 0, 0},
        {250, 250, 250, 255}, {77, 66, 55, 200}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &px[(size_t(y) * width + x) * 4];
            // Tiles are 37 x 23 pixels: x = 40, y = 25 gives (1 + 3) % 5 = 4, the noise zone.
            const int zone = ((x / 37) + (y / 23) * 3) % 5;
            if (zone == 0) {
                p[0] = 40, p[1] = 90, p[2] = 140, p[3] = 255;
            } else if (zone == 1) {
                const uint8_t* c = palette[(x / 3 + y) % 6];
                p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = c[3];
            } else if (zone == 2) {
                p[0] = uint8_t(x), p[1] = uint8_t(y * 2), p[2] = uint8_t(x + y), p[3] = 255;
            } else if (zone == 3) {
                // Along a row red changes by -4 to 10, green by up to 15 either way and alpha by
                // up to 7, all within the three-byte form's 5 bits.
                p[0] = uint8_t(x * 3 + (rnd() & 7)), p[1] = uint8_t(y + (rnd() & 15)), p[2] = uint8_t(x - y),
                p[3] = uint8_t(200 + (rnd() & 7));
            } else {
                const uint32_t r = rnd();
                p[0] = uint8_t(r), p[1] = uint8_t(r >> 8), p[2] = uint8_t(r >> 16), p[3] = uint8_t(r >> 24);
            }
        }
    return px;
}

} // namespace qoif_test
