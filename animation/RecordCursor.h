// A read cursor over sequence and curve records of the game data. Records
// carry no lengths of their own and are read word by word, so every read is
// checked against the chunk that holds them; the first failed read latches
// `failed` and every later read returns zeros.
#pragma once

#include <cstdint>
#include <cstring>

#include "gamedata/GameData.h"

struct RecordCursor {
    const uint8_t* base = nullptr; // the game image
    uint64_t size = 0;
    uint64_t lo = 0, hi = 0; // the chunk body, absolute file offsets
    uint64_t pos = 0;
    bool failed = false;
    const char* error = nullptr; // what failed first

    RecordCursor(const GameData& d, uint64_t bodyStart, uint64_t bodyEnd, uint64_t at)
        : RecordCursor(d.Base(), d.Size(), bodyStart, bodyEnd, at)
    {
    }
    RecordCursor(const uint8_t* image, uint64_t imageSize, uint64_t bodyStart, uint64_t bodyEnd, uint64_t at)
        : base(image), size(imageSize), lo(bodyStart), hi(bodyEnd), pos(at)
    {
        if (image == nullptr || hi > size || at < lo || at > hi) Fail("record outside its chunk");
    }

    void Fail(const char* why)
    {
        if (!failed) error = why;
        failed = true;
    }
    uint64_t Remaining() const { return failed || pos > hi ? 0 : hi - pos; }
    bool Has(uint64_t n) const { return !failed && pos >= lo && pos <= hi && n <= hi - pos; }

    uint32_t U32()
    {
        if (!Has(4)) {
            Fail("record runs past the end of its chunk");
            return 0;
        }
        uint32_t v;
        memcpy(&v, base + pos, 4);
        pos += 4;
        return v;
    }
    int32_t I32() { return int32_t(U32()); }
    float F32()
    {
        const uint32_t w = U32();
        float f;
        memcpy(&f, &w, 4);
        return f;
    }
    // A string reference: 0 gives null; a reference outside the file fails.
    const char* Text()
    {
        const uint32_t ref = U32();
        if (failed || ref == 0) return nullptr;
        // The length word before the text and its terminator where the
        // length says must both lie inside the image.
        uint32_t length = 0;
        if (ref < 4 || ref > size) {
            Fail("string reference outside the file");
            return nullptr;
        }
        memcpy(&length, base + ref - 4, 4);
        if (uint64_t(length) + 1 > size - ref || base[uint64_t(ref) + length] != 0) {
            Fail("string reference outside the file");
            return nullptr;
        }
        return reinterpret_cast<const char*>(base + ref);
    }
    void Skip(uint64_t n)
    {
        if (!Has(n)) Fail("record runs past the end of its chunk");
        else pos += n;
    }
    // Rounds up to a multiple of 4 counted from the start of the file.
    void Align4() { Skip(((pos + 3) & ~uint64_t(3)) - pos); }
    // A count of entries of at least `minBytes` each: negative or more than
    // the bytes left could hold fails (so nothing is sized from it).
    int32_t Count(uint32_t minBytes)
    {
        const int32_t n = I32();
        if (failed) return 0;
        if (n < 0 || (minBytes > 0 && uint64_t(n) > Remaining() / minBytes)) {
            Fail("count larger than its chunk");
            return 0;
        }
        return n;
    }
};
