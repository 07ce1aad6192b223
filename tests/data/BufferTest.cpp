// Binary buffers: the object's typed items, alignment, wrapping, growth,
// fills and copies; the slot table and the buffer builtins with their
// messages; digests, base64 and zlib against published vectors and an
// independent implementation; files in the save area; asynchronous groups.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/Base64.h"
#include "data/BufferAsync.h"
#include "data/BufferBuiltins.h"
#include "data/BufferTable.h"
#include "data/Digest.h"
#include "data/IBuffer.h"
#include "data/MemoryBuffer.h"
#include "data/ds/DsMap.h"
#include "graphics/BufferGraphics.h"
#include "data/files/FileReads.h"
#include "graphics/images/PngWriter.h"
#include "tests/TempFolder.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

using vmtest::CallBuiltin;

namespace {

// Messages of raised errors, in the order they were raised. The hook installed by the fixture's
// SetUp appends here and SetUp clears the list, so a test may check back() for the latest error or
// size() for how many came. A function-local static is built on first use.
std::vector<std::string>& Errors()
{
    static std::vector<std::string> e;
    return e;
}
// Text that the stdout sink has received, appended piece by piece. The fixture clears it before a
// test starts; a test outside the fixture must clear it itself before searching it.
std::string& Output()
{
    static std::string s;
    return s;
}

RValue R(double d) { return RValue_MakeReal(d); }
// Builds a string value. It is made undefined first so that RValue_SetString starts from a known
// kind. The string must be released with RValue_Free, which Call does for its arguments.
RValue S(const char* s)
{
    RValue v;
    RValue_SetUndefined(&v);
    RValue_SetString(&v, s);
    return v;
}
// A reference value carries a tag besides the index, so the same index under another tag names
// another kind of resource; the buffer_exists checks below depend on that.
RValue Ref(uint32_t tag, int32_t index)
{
    RValue v;
    RValue_SetRef(&v, tag, index);
    return v;
}
RValue BufRef(int32_t index) { return Ref(REFTAG_BUFFER, index); }

// Copies the first n bytes of the block, or the whole size when n is negative. The size is not the
// used count, so untouched bytes show up too. A positive n is not checked and must not exceed
// BufferSize().
std::vector<uint8_t> Bytes(IBuffer& b, int64_t n = -1)
{
    if (n < 0) n = int64_t(b.BufferSize());
    return {b.DataBlock(), b.DataBlock() + n};
}

double Num(const RValue& v) { return RValue_ToReal(&v); }

// ---------------------------------------------------------------------------
// The object

TEST(BufferObject, GrowBufferDoublesOrGrowsToThePosition)
{
    // The expected sizes follow from doubling until the item's end fits. From size 10 at position
    // 37, an F64 ends at 45, so 10 goes through 20 and 40 to 80, while a U8 ends at 38 and stops
    // at 40. Size 0 cannot double and is expected to become 4.
    struct Case {
        int64_t size, position;
        int32_t type;
        int64_t grown;
    } cases[] = {{0, 0, eBuffer_U16, 4}, {10, 10, eBuffer_F64, 20}, {10, 37, eBuffer_F64, 80}, {10, 37, eBuffer_U8, 40}};
    for (const Case& c : cases) {
        IBuffer b(c.size, eBufferKind_Grow, 1);
        // The old bytes are 1, 2, 3 and so on, never 0, so a kept byte cannot be mistaken for the
        // zeroed gap checked below.
        for (int64_t i = 0; i < c.size; ++i) b.DataBlock()[i] = uint8_t(i + 1);
        // A seek beyond the end of the block is allowed; the write that follows is what makes the
        // buffer grow.
        b.Seek(0, c.position);
        RValue v = R(7);
        EXPECT_EQ(b.Write(c.type, &v), 0);
        EXPECT_EQ(int64_t(b.BufferSize()), c.grown) << c.size << "@" << c.position;
        // The used size ends at the item just written, not at the new capacity: 37 + 8 = 45 in a
        // block of 80.
        EXPECT_EQ(int64_t(b.UsedSize()), c.position + Buffer_TypeSize(c.type));
        for (int64_t i = 0; i < c.size; ++i) ASSERT_EQ(b.DataBlock()[i], uint8_t(i + 1)) << "old bytes kept";
        for (int64_t i = c.size; i < c.position; ++i) ASSERT_EQ(b.DataBlock()[i], 0) << "gap zero";
    }
}

TEST(BufferObject, AlignmentSkipsBytesWithoutWritingThem)
{
    // With alignment 4 the U8 lands at 0 and leaves the position at 1. The S32 first moves up to
    // 4, fills 4 to 7 and ends at 8. The 0xAA pattern shows that bytes 1 to 3 were passed over,
    // not cleared.
    IBuffer b(16, eBufferKind_Fixed, 4);
    memset(b.DataBlock(), 0xAA, 16);
    RValue one = R(1), minus = R(-2);
    ASSERT_EQ(b.Write(eBuffer_U8, &one), 0);
    ASSERT_EQ(b.Write(eBuffer_S32, &minus), 0);
    EXPECT_EQ(b.Position(), 8u);
    EXPECT_EQ(Bytes(b, 8), (std::vector<uint8_t>{1, 0xAA, 0xAA, 0xAA, 0xFE, 0xFF, 0xFF, 0xFF}));
    // Requests round up to a power of two; at most 1024.
    EXPECT_EQ(IBuffer(1, 0, 3).Alignment(), 4);
    EXPECT_EQ(IBuffer(1, 0, 600).Alignment(), 1024);
    // The address of the block itself must be a multiple of the alignment, not just the offsets
    // within it. The temporary buffer lives until the end of the full expression, so its block is
    // still there when the address is tested.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(IBuffer(1, 0, 1024).DataBlock()) % 1024, 0u);
}

TEST(BufferObject, WrapBufferKeepsTheStreamAlignmentAcrossTheEnd)
{
    // Alignment counts along the endless stream, not from the start of the block. The second item
    // covers stream offsets 4 to 7: bytes 5 and 6 go to 4 and 5, bytes 7 and 8 to 0 and 1. The
    // position is then 2, and the phase is 6 % 4 = 2. Position plus phase is 4, already aligned,
    // so the third item starts at 2; with alignment by position alone it would skip to 4.
    IBuffer b(6, eBufferKind_Wrap, 4);
    RValue v1 = R(0x04030201), v2 = R(0x08070605), v3 = R(0x0C0B0A09);
    ASSERT_EQ(b.Write(eBuffer_S32, &v1), 0);
    ASSERT_EQ(b.Write(eBuffer_S32, &v2), 0);
    EXPECT_EQ(b.Position(), 2u);
    EXPECT_EQ(b.WrapPhase(), 2);
    EXPECT_EQ(b.UsedSize(), 6u);
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{7, 8, 3, 4, 5, 6}));
    ASSERT_EQ(b.Write(eBuffer_S32, &v3), 0);
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{7, 8, 9, 10, 11, 12})) << "stream offset 8 needs no skip";
    // Reads run around the end the same way.
    b.Seek(0, 4);
    RValue out;
    ASSERT_EQ(b.Read(eBuffer_U16, &out), 0);
    EXPECT_EQ(Num(out), 11 + 12 * 256);
    // A wrap buffer of size 0 acts as fixed.
    IBuffer empty(0, eBufferKind_Wrap, 1);
    // With no bytes to wrap around, a position modulo the size would divide by zero. Writes and
    // reads therefore report the codes of a full fixed buffer, seeks stay at 0 and peeks fail.
    EXPECT_EQ(empty.Write(eBuffer_U8, &v1), -2);
    EXPECT_EQ(empty.Read(eBuffer_U8, &out), -1);
    EXPECT_EQ(empty.Seek(1, -5), 0);
    EXPECT_FALSE(empty.Peek(3, eBuffer_U8, &out));
    // There is no result to check here: the poke merely has to return without touching a block
    // that holds no bytes.
    empty.Poke(0, eBuffer_U8, &v1);
    EXPECT_EQ(empty.ReadBytes(&out, 1), 0);
}

TEST(BufferObject, ReadsGiveTheTypedKindsAndFailOutside)
{
    // Little-endian test data: the first four bytes read as U32 give 4294967295 and as S32 give
    // -1. All eight read as U64 give 0x2FFFFFFFF, because the 2 is the low byte of the upper half.
    const uint8_t bytes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
    IBuffer b(8, eBufferKind_Fixed, 1);
    memcpy(b.DataBlock(), bytes, 8);
    RValue out;
    // Two bytes remain at position 6 and an S32 needs four. The read returns -1, puts -3 in the
    // result and leaves the position alone, so a caller can still read a smaller item from there.
    b.Seek(0, 6);
    EXPECT_EQ(b.Read(eBuffer_S32, &out), -1);
    EXPECT_EQ(Num(out), -3);
    EXPECT_EQ(b.Position(), 6u);
    struct Case {
        int32_t type;
        uint32_t kind;
        // U32 comes back as a 64-bit integer since 4294967295 does not fit in a signed 32-bit one.
        // Bool returns the stored byte as it is, here 255, and does not reduce it to 0 or 1.
        double value;
    } cases[] = {{eBuffer_U32, VALUE_INT64, 4294967295.0}, {eBuffer_S32, VALUE_INT32, -1}, {eBuffer_Bool, VALUE_INT32, 255},
                 {eBuffer_U8, VALUE_INT32, 255},           {eBuffer_S8, VALUE_INT32, -1},  {eBuffer_S16, VALUE_INT32, -1},
                 {eBuffer_U16, VALUE_INT32, 65535},        {eBuffer_U64, VALUE_INT64, double(0x2FFFFFFFFll)}};
    for (const Case& c : cases) {
        b.Seek(0, 0);
        ASSERT_EQ(b.Read(c.type, &out), 0) << c.type;
        EXPECT_EQ(RValue_GetKind(&out), c.kind) << c.type;
        EXPECT_EQ(Num(out), c.value) << c.type;
    }
    // A text without a terminator runs to the end; the position passes it.
    IBuffer t(3, eBufferKind_Fixed, 1);
    memcpy(t.DataBlock(), "abc", 3);
    ASSERT_EQ(t.Read(eBuffer_String, &out), 0);
    EXPECT_STREQ(RValue_StringText(&out), "abc");
    // The position counts the terminator even when the buffer ended before one was found: 3
    // characters plus 1 gives 4, one past the size of 3.
    EXPECT_EQ(t.Position(), 4u);
    RValue_Free(&out);
}

// Items of a fixed or grow buffer take the inline path; a wrap buffer and
// Poke take the out-of-line one. Both encode every value kind alike, with
// the readers' results outside the ranges (NaN and overflow as INT64_MIN).
TEST(BufferObject, TypedItemsEncodeAlikeInlineAndOutOfLine)
{
    const int32_t types[] = {eBuffer_U8,  eBuffer_S8,  eBuffer_U16, eBuffer_S16,  eBuffer_U32, eBuffer_S32,
                             eBuffer_F16, eBuffer_F32, eBuffer_F64, eBuffer_Bool, eBuffer_U64};
    // The list mixes value kinds (reals, 32-bit and 64-bit integers, a boolean) with numbers that
    // are negative, fractional, not a number or too large for the target type, so that the
    // conversions are compared as well as the storing.
    const RValue values[] = {R(1.7),      R(-1),           R(300.5),           R(NAN),
                             R(1e300),    R(-1e300),       R(4294967295.0),    RValue_MakeInt32(-5),
                             RValue_MakeInt64(int64_t(1) << 40), RValue_MakeBool(true)};
    for (int32_t type : types)
        for (const RValue& v : values) {
            const int32_t n = Buffer_TypeSize(type);
            IBuffer inlined(16, eBufferKind_Fixed, 1), wrapped(16, eBufferKind_Wrap, 1), poked(16, eBufferKind_Fixed, 1);
            // Starting at 3 puts items wider than a byte at an offset that is not a multiple of
            // their size. The widest item ends at 3 + 8 = 11, inside the 16 bytes, so the wrap
            // buffer does not actually wrap and its bytes can be compared directly.
            inlined.Seek(0, 3);
            wrapped.Seek(0, 3);
            ASSERT_EQ(inlined.Write(type, &v), 0);
            ASSERT_EQ(wrapped.Write(type, &v), 0);
            poked.Poke(3, type, &v);
            EXPECT_EQ(inlined.Position(), size_t(3 + n));
            EXPECT_EQ(inlined.UsedSize(), uint64_t(3 + n));
            EXPECT_EQ(Bytes(inlined), Bytes(wrapped)) << type << " " << RValue_ToReal(&v);
            EXPECT_EQ(Bytes(inlined), Bytes(poked)) << type << " " << RValue_ToReal(&v);
            RValue a, b;
            inlined.Seek(0, 3);
            wrapped.Seek(0, 3);
            ASSERT_EQ(inlined.Read(type, &a), 0);
            ASSERT_EQ(wrapped.Read(type, &b), 0);
            EXPECT_EQ(RValue_GetKind(&a), RValue_GetKind(&b));
            // The values are compared as raw memory because a NaN read back is not equal to itself
            // as a number, yet must still count as the same result on both paths.
            EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << type;
        }
    // The readers' results at the edges, on the inline path.
    struct Case {
        // Edges worth tracing: 70000.9 is cut to 70000, which is 0x11170, and U16 keeps the low
        // 0x1170. For U32, -3e9 stops at the lowest 32-bit integer, 0x80000000, instead of keeping
        // its own low bits. 1e300 becomes INT64_MIN, whose low 32 bits are zero. Bool turns true
        // above 0.5, not at it.
        int32_t type;
        RValue value;
        std::vector<uint8_t> bytes;
    } cases[] = {{eBuffer_U8, R(-1), {0xFF}},
                 {eBuffer_U8, R(NAN), {0x00}},
                 {eBuffer_S32, R(1e300), {0, 0, 0, 0}},
                 {eBuffer_U32, R(-1), {0xFF, 0xFF, 0xFF, 0xFF}},
                 {eBuffer_U32, R(-3e9), {0, 0, 0, 0x80}},
                 {eBuffer_U16, R(70000.9), {0x70, 0x11}},
                 {eBuffer_Bool, R(0.5), {0}},
                 {eBuffer_Bool, R(0.51), {1}}};
    for (const Case& c : cases) {
        IBuffer b(8, eBufferKind_Grow, 1);
        ASSERT_EQ(b.Write(c.type, &c.value), 0);
        // The grow buffer's block may be larger than the item, so the comparison is limited to the
        // item's own bytes.
        EXPECT_EQ(Bytes(b, int64_t(c.bytes.size())), c.bytes) << c.type << " " << c.value.real;
    }
    // At every position around the end of small fixed buffers an item is
    // written whole or refused with -2, and read back or refused with -3.
    for (int32_t type : types)
        for (int64_t size = 0; size <= 9; ++size)
            for (int64_t at = 0; at <= 10; ++at) {
                const int64_t n = Buffer_TypeSize(type);
                const RValue v = R(77);
                IBuffer b(size, eBufferKind_Fixed, 1), poked(size, eBufferKind_Fixed, 1);
                b.Seek(0, at);
                // Sizes up to 9 leave one byte beyond the widest item. For an F64 in 9 bytes,
                // offsets 0 and 1 fit and offset 2 does not, since 2 + 8 = 10. Offsets up to 10
                // also start past the end of the block.
                const bool fits = at + n <= size;
                ASSERT_EQ(b.Write(type, &v), fits ? 0 : -2) << type << " " << size << " " << at;
                EXPECT_EQ(b.Position(), size_t(fits ? at + n : at));
                poked.Poke(at, type, &v);
                // Poke reports nothing, so the blocks are compared instead: where the write was
                // refused, both must still hold the same zero bytes.
                EXPECT_EQ(Bytes(b), Bytes(poked));
                RValue out;
                b.Seek(0, at);
                ASSERT_EQ(b.Read(type, &out), fits ? 0 : -1);
                // 77 can be stored exactly in each numeric type of the list, half floats and
                // signed bytes included, so it must come back unchanged. Bool stored it as 1.
                if (fits) EXPECT_EQ(RValue_ToReal(&out), type == eBuffer_Bool ? 1 : 77) << type;
                else EXPECT_EQ(out.real, -3);
            }
    // Aligned buffers go out of line and still align each item.
    IBuffer aligned(16, eBufferKind_Fixed, 4);
    const RValue one = R(1);
    ASSERT_EQ(aligned.Write(eBuffer_U8, &one), 0);
    ASSERT_EQ(aligned.Write(eBuffer_U8, &one), 0);
    // The second byte does not go to offset 1: the position is moved up to 4 before the write and
    // stands at 5 after it.
    EXPECT_EQ(aligned.Position(), 5u);
    EXPECT_EQ(Bytes(aligned, 5), (std::vector<uint8_t>{1, 0, 0, 0, 1}));
    // A stream buffer turned into a wrap buffer leaves the inline path: its
    // last byte wraps the position to 0.
    const uint8_t two[2] = {5, 6};
    MemoryBuffer stream(two, 2);
    // The kind is changed after construction, so whatever the buffer set up for the inline path
    // must be updated here. If it were not, the write at offset 1 would leave the position at 2.
    stream.SetBufferType(eBufferKind_Wrap);
    stream.Seek(0, 1);
    ASSERT_EQ(stream.Write(eBuffer_U8, &one), 0);
    EXPECT_EQ(stream.Position(), 0u);
    // Growing a buffer with no block of its own puts it on the inline path
    // with its new size.
    IBuffer empty;
    ASSERT_TRUE(empty.Resize(2));
    // The S16 fills the two bytes completely, so the U8 that follows finds no room and has to grow
    // the buffer, doubling 2 to 4.
    ASSERT_EQ(empty.Write(eBuffer_S16, &one), 0);
    EXPECT_EQ(empty.Write(eBuffer_U8, &one), 0) << "a grow buffer grows";
    EXPECT_EQ(empty.BufferSize(), 4u);
}

TEST(BufferObject, PokeAndPeekAtOffsets)
{
    RValue v = R(0x04030201), out = R(99);
    IBuffer fixed(8, eBufferKind_Fixed, 1);
    // Four bytes at offset 6 would end at 10 in a buffer of 8. The poke is dropped whole instead
    // of storing the two bytes that fit, and the used size stays 0.
    fixed.Poke(6, eBuffer_S32, &v);
    EXPECT_EQ(fixed.UsedSize(), 0u) << "nothing clipped, nothing written";
    EXPECT_EQ(Bytes(fixed), std::vector<uint8_t>(8, 0));
    EXPECT_FALSE(fixed.Peek(6, eBuffer_S32, &out));
    EXPECT_EQ(Num(out), 99) << "a failed peek leaves the value";
    // Offset plus item size would overflow a signed 64-bit integer here and could look like a
    // small end, so the range test must not be a plain sum.
    EXPECT_FALSE(fixed.Peek(INT64_MAX, eBuffer_U16, &out)) << "the end checked without overflow";
    fixed.Poke(INT64_MAX, eBuffer_U16, &v);
    EXPECT_EQ(fixed.UsedSize(), 0u);
    IBuffer wrap(8, eBufferKind_Wrap, 1);
    wrap.Poke(6, eBuffer_S32, &v);
    // Bytes 1 and 2 land at 6 and 7, bytes 3 and 4 at 0 and 1. An item that runs around the end
    // counts the whole buffer as used.
    EXPECT_EQ(Bytes(wrap), (std::vector<uint8_t>{3, 4, 0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(wrap.UsedSize(), 8u);
    // Offset 14 is reduced modulo 8 to 6, the place the value was poked to.
    ASSERT_TRUE(wrap.Peek(14, eBuffer_S32, &out));
    EXPECT_EQ(Num(out), 0x04030201);
    // Poke and Peek take their own offset and leave the stream position where it was.
    EXPECT_EQ(wrap.Position(), 0u);
}

TEST(BufferObject, SeekFromEachBase)
{
    IBuffer b(10, eBufferKind_Fixed, 1);
    // Base 2 counts backwards from the end, so a positive offset moves towards the start: 10 - 3 =
    // 7. Results are held between 0 and the size, which is why -5 gives 10 and 50 gives 0.
    EXPECT_EQ(b.Seek(2, 3), 7);
    EXPECT_EQ(b.Seek(2, -5), 10);
    EXPECT_EQ(b.Seek(2, 50), 0);
    // Base 1 is relative to the current position; moving before the start stops at 0 in a buffer
    // that does not wrap.
    EXPECT_EQ(b.Seek(1, -4), 0);
    EXPECT_EQ(b.Seek(0, INT64_MAX), kBufferMaxSize) << "positions are capped, never wrapped";
    EXPECT_EQ(b.Seek(1, INT64_MAX), kBufferMaxSize);
    EXPECT_EQ(b.Seek(9, 1), kBufferMaxSize) << "an unknown base changes nothing";
    IBuffer w(6, eBufferKind_Wrap, 4);
    // 14 is two laps of 6 plus 2, hence position 2. Each lap adds 6 to the phase, and the phase is
    // kept modulo the alignment 4, so two laps bring it back to 0.
    EXPECT_EQ(w.Seek(1, 14), 2);
    EXPECT_EQ(w.WrapPhase(), (2 * 6) % 4);
    // 2 - 3 = -1 is one lap backwards, at position 5. Going back a lap takes 6 off the phase, and
    // -6 modulo 4 is 2: the phase stays in 0 to 3 and does not turn negative.
    EXPECT_EQ(w.Seek(1, -3), 5);
    EXPECT_EQ(w.WrapPhase(), 2);
    // The farthest relative seeks around a wrap buffer: laps counted without
    // overflow (floor(p / 6) laps, each moving the phase by 6 % 4).
    EXPECT_EQ(w.Seek(1, INT64_MIN), 3);
    EXPECT_EQ(w.WrapPhase(), 0);
    EXPECT_EQ(w.Seek(1, INT64_MAX), 1);
    EXPECT_EQ(w.WrapPhase(), 2);
    // Growing to a huge position is refused, not overflowed.
    IBuffer g(4, eBufferKind_Grow, 1);
    // The seek to the largest position succeeds; it is the write that fails, since the item would
    // end beyond the limit. The buffer must keep its old size after the refusal.
    g.Seek(0, kBufferMaxSize);
    RValue v = R(1);
    EXPECT_EQ(g.Write(eBuffer_F64, &v), -2);
    EXPECT_EQ(g.BufferSize(), 4u);
}

TEST(BufferObject, FastBufferTakesBytesOnly)
{
    // A fast buffer handles U8 items and answers -4 for another type. Its results are reals, not
    // 32-bit integers, and its codes differ from the other kinds: a read at the end gives -2 where
    // a fixed buffer gives -1.
    CFastBuffer f(4, 1);
    RValue v = R(300), out;
    EXPECT_EQ(f.Write(eBuffer_S8, &v), -4);
    EXPECT_EQ(f.Write(eBuffer_U8, &v), 0);
    EXPECT_EQ(f.UsedSize(), 1u);
    f.Seek(0, 0);
    ASSERT_EQ(f.Read(eBuffer_U8, &out), 0);
    EXPECT_EQ(RValue_GetKind(&out), uint32_t(VALUE_REAL));
    // 300 was stored as its low byte, 300 - 256 = 44.
    EXPECT_EQ(out.real, 44);
    f.Peek(9, eBuffer_U8, &out);
    EXPECT_EQ(RValue_GetKind(&out), uint32_t(VALUE_REAL));
    EXPECT_EQ(out.real, 0) << "a peek past the end gives 0, not undefined";
    f.Seek(0, 4);
    EXPECT_EQ(f.Read(eBuffer_U8, &out), -2);
}

TEST(BufferObject, HalfFloats)
{
    // The largest finite half is 65504 and the next step would be 65536. Their midpoint, 65520,
    // already becomes infinity, while 65519 still rounds down to 0x7BFF.
    EXPECT_EQ(FloatToHalf(65519), 0x7BFF);
    EXPECT_EQ(FloatToHalf(65520), 0x7C00);
    EXPECT_EQ(FloatToHalf(70000), 0x7C00);
    EXPECT_EQ(FloatToHalf(-0.0), 0x8000);
    // Halves next to 1 are 2^-10 apart, so 2^-11 is exactly half a step. Rounding to even would
    // give 0x3C00; these conversions go away from zero to 0x3C01.
    EXPECT_EQ(FloatToHalf(1.0 + std::ldexp(1.0, -11)), 0x3C01) << "a remainder of one half rounds away";
    EXPECT_EQ(FloatToHalf(NAN), 0x7E00);
    EXPECT_EQ(FloatToHalf(-INFINITY), 0xFC00);
    // 2^-24 is the smallest subnormal half. A quarter of it, 2^-26, is cut to zero.
    EXPECT_EQ(FloatToHalf(std::ldexp(1.0, -24)), 0x0001);
    EXPECT_EQ(FloatToHalf(std::ldexp(1.0, -26)), 0x0000);
    EXPECT_EQ(HalfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(HalfToFloat(0x3C00), 1.0f);
    EXPECT_TRUE(std::isinf(HalfToFloat(0xFC00)) && HalfToFloat(0xFC00) < 0);
    for (uint32_t h = 0; h < 0x10000; ++h) {
        if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0) continue; // NaNs
        ASSERT_EQ(FloatToHalf(HalfToFloat(uint16_t(h))), h) << "every half round-trips";
    }
    // Between two neighbouring halves: normal ones round to nearest with the
    // midpoint going away from zero; subnormals truncate.
    for (uint32_t h = 0; h < 0x7BFF; ++h) {
        const double lo = HalfToFloat(uint16_t(h)), hi = HalfToFloat(uint16_t(h + 1));
        const double mid = (lo + hi) / 2;
        const double below = std::nextafter(float(mid), 0.0f);
        // 0x400 is the first normal half. From there on a tie moves up to h + 1; below it the
        // fraction is cut off and h stays.
        const uint32_t atMid = h >= 0x400 ? h + 1 : h;
        ASSERT_EQ(FloatToHalf(mid), atMid) << std::hex << h;
        ASSERT_EQ(FloatToHalf(-mid), atMid | 0x8000) << std::hex << h;
        ASSERT_EQ(FloatToHalf(below), h) << std::hex << h;
        // Just below the upper neighbour the two ranges differ most: a normal half rounds up to h
        // + 1, but a subnormal is still cut down to h although h + 1 is far closer.
        ASSERT_EQ(FloatToHalf(std::nextafter(float(hi), 0.0f)), h >= 0x400 ? h + 1 : h) << std::hex << h;
    }
}

TEST(BufferObject, ResizeFillAndCopy)
{
    IBuffer b(16, eBufferKind_Fixed, 1);
    // The write at 12 brings the used size to 13. Shrinking to 8 must pull the used size back
    // inside the block and reset a position that now lies outside it.
    b.Seek(0, 12);
    RValue v = R(1);
    b.Write(eBuffer_U8, &v);
    ASSERT_TRUE(b.Resize(8));
    EXPECT_EQ(b.Position(), 0u);
    EXPECT_EQ(b.WrapPhase(), 0);
    EXPECT_LE(b.UsedSize(), 8u);

    IBuffer f(8, eBufferKind_Fixed, 4);
    memset(f.DataBlock(), 0xEE, 8);
    RValue seven = R(7);
    // The byte 7 goes to offsets 0 and 4. Unlike Write, which skips the padding, Fill sets it to
    // zero, and the 0xEE background makes that visible.
    f.Fill(0, 8, eBuffer_U8, &seven, -1, true);
    EXPECT_EQ(Bytes(f), (std::vector<uint8_t>{7, 0, 0, 0, 7, 0, 0, 0}));
    EXPECT_EQ(f.UsedSize(), 8u);
    // An unaligned start begins with a gap; a tail shorter than the item
    // is left alone.
    IBuffer g(10, eBufferKind_Fixed, 4);
    memset(g.DataBlock(), 0xEE, 10);
    RValue word = R(0x0201);
    // The range starts at 1 and a size of -1 runs it to the end. Bytes 1 to 3 are zeroed to reach
    // offset 4, the item takes 4 and 5, 6 and 7 are padding, and the next item ends exactly at 10.
    // Byte 0 lies before the range and keeps 0xEE.
    g.Fill(1, -1, eBuffer_U16, &word, -1, true);
    EXPECT_EQ(Bytes(g), (std::vector<uint8_t>{0xEE, 0, 0, 0, 1, 2, 0, 0, 1, 2}));
    // Wrap fill continues at offset 0.
    IBuffer w(4, eBufferKind_Wrap, 1);
    w.Fill(3, 2, eBuffer_U8, &seven, -1, true);
    EXPECT_EQ(Bytes(w), (std::vector<uint8_t>{7, 0, 0, 7}));

    IBuffer src(8, eBufferKind_Wrap, 1), dst(4, eBufferKind_Wrap, 1);
    for (int i = 0; i < 8; ++i) src.DataBlock()[i] = uint8_t(i + 1);
    // Writing through DataBlock() does not move the used size, so it is raised by hand. Without
    // this Copy would find no used bytes and copy nothing, as the last check of this test shows.
    src.UpdateUsed(8);
    // The source runs 7, 8, 1, 2 around its end and the target takes offsets 3, 0, 1, 2, so both
    // ends are crossed in one copy.
    src.Copy(6, 4, &dst, 3, true);
    EXPECT_EQ(Bytes(dst), (std::vector<uint8_t>{8, 1, 2, 7}));
    IBuffer grow(0, eBufferKind_Grow, 1);
    // Three bytes at offset 5 need a size of 8, and the five bytes in front of them come out as
    // zeros.
    src.Copy(2, 3, &grow, 5, true);
    EXPECT_EQ(Bytes(grow), (std::vector<uint8_t>{0, 0, 0, 0, 0, 3, 4, 5}));
    EXPECT_EQ(grow.UsedSize(), 8u);
    EXPECT_EQ(Buffer_CopyRegion(&grow, src.DataBlock(), 8, 8, 1, 0, true, false, false), -1) << "offset past source";
    IBuffer unused(8, eBufferKind_Fixed, 1), target(8, eBufferKind_Fixed, 1);
    unused.DataBlock()[0] = 9;
    unused.Copy(0, -1, &target, 0, true);
    EXPECT_EQ(target.DataBlock()[0], 0) << "nothing is copied from a buffer with no used bytes";
}

TEST(BufferObject, RawBytesClipWrapAndGrow)
{
    const uint8_t in[6] = {1, 2, 3, 4, 5, 6};
    uint8_t out[6] = {};
    IBuffer fixed(4, eBufferKind_Fixed, 1);
    fixed.Seek(0, 2);
    // Two of the six bytes fit between position 2 and the end at 4. Raw writes are cut short and
    // return how many bytes were stored, unlike typed items, which are refused whole.
    EXPECT_EQ(fixed.WriteBytes(in, 1, 6), 2);
    IBuffer wrap(4, eBufferKind_Wrap, 1);
    wrap.Seek(0, 3);
    // The arguments are an item size of 2 and a count of 3, and the result is in bytes. Starting
    // at 3, six bytes pass over a block of four, so 5 replaces 1 at offset 3 and 6 replaces 2 at
    // offset 0. The position ends at 1.
    EXPECT_EQ(wrap.WriteBytes(in, 2, 3), 6);
    EXPECT_EQ(Bytes(wrap), (std::vector<uint8_t>{6, 3, 4, 5}));
    EXPECT_EQ(wrap.Position(), 1u);
    // Reading five bytes from position 1 gives 3, 4, 5, 6, 3: the reader may go round and return a
    // byte twice.
    EXPECT_EQ(wrap.ReadBytes(out, 5), 5);
    EXPECT_EQ(out[3], 6);
    IBuffer grow(0, eBufferKind_Grow, 1);
    EXPECT_EQ(grow.WriteBytes(in, 1, 6), 6);
    EXPECT_EQ(grow.BufferSize(), 6u) << "raw writes grow to exactly what they need";
    EXPECT_EQ(grow.WriteBytes(in, INT64_MAX, 4), 0) << "an overflowing count writes nothing";
}

// ---------------------------------------------------------------------------
// Codecs

TEST(BufferCodecs, DigestVectors)
{
    struct Case {
        const char* text;
        const char* md5;
        const char* sha1;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
    };
    for (const Case& c : cases) {
        MD5Context m;
        MD5_Init(&m);
        MD5_Update(&m, c.text, strlen(c.text));
        MD5_Final(&m);
        // Room for the 40 digits of a SHA-1 and a terminator; the MD5 text uses the first 33
        // characters.
        char hex[41];
        Digest_Hex(m.digest, 16, hex);
        EXPECT_STREQ(hex, c.md5) << c.text;
        SHA1Context s;
        SHA1_Init(&s);
        // Fed in uneven pieces to cross block boundaries.
        for (size_t i = 0, n = strlen(c.text); i < n; i += 7) SHA1_Update(&s, c.text + i, std::min<size_t>(7, n - i));
        SHA1_Final(&s);
        // The state words are printed as numbers, eight digits apiece, which gives the digest's
        // usual byte order on any machine. The terminator of one word is overwritten by the next.
        for (int i = 0; i < 5; ++i) snprintf(hex + 8 * i, 9, "%08x", s.state[i]);
        EXPECT_STREQ(hex, c.sha1) << c.text;
    }
    // CRC32_Register returns the register without the final inversion. The usual CRC-32 of these
    // nine digits is 0xCBF43926; its complement is 873187033. Code comparing with ordinary CRC
    // tools must invert one side.
    EXPECT_EQ(CRC32_Register(0xFFFFFFFFu, "123456789", 9), 873187033u);
    EXPECT_EQ(CRC32_Register(0xFFFFFFFFu, "abc", 3), 3403398717u);
}

// The million-'a' vector through both SHA-1 routines (processor
// instructions where present, portable), in one piece and in uneven pieces
// so that whole-block runs and the partial block both take part.
TEST(BufferCodecs, Sha1RoutinesAgreeOnLongInput)
{
    const std::string text(1000000, 'a');
    for (bool portable : {false, true}) {
        // The routine is chosen by a process-wide switch, so both are run through the same context
        // functions.
        SHA1_UsePortable(portable);
        // 63 is one byte short of a block, so the partial block keeps filling across calls. 129 is
        // two blocks and one byte, and 1000 leaves 40 bytes over after 15 whole blocks.
        for (size_t piece : {text.size(), size_t(1000), size_t(63), size_t(129)}) {
            SHA1Context s;
            SHA1_Init(&s);
            for (size_t i = 0; i < text.size(); i += piece)
                SHA1_Update(&s, text.data() + i, std::min(piece, text.size() - i));
            SHA1_Final(&s);
            char hex[41];
            for (int i = 0; i < 5; ++i) snprintf(hex + 8 * i, 9, "%08x", s.state[i]);
            EXPECT_STREQ(hex, "34aa973cd4c4daa4f61eeb2bdbad27316534016f") << "portable " << portable << " piece " << piece;
        }
    }
    // The choice outlives the test, so it is put back for the tests that run afterwards.
    SHA1_UsePortable(false);
}

TEST(BufferCodecs, Base64Vectors)
{
    const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto& v : vectors) {
        char text[16];
        ASSERT_TRUE(base64_encode(reinterpret_cast<const uint8_t*>(v[0]), strlen(v[0]), text, sizeof text));
        EXPECT_STREQ(text, v[1]);
        EXPECT_EQ(base64_decode_size(v[1]), int64_t(strlen(v[0]))) << v[1];
        // Cleared before decoding so that the decoded bytes are followed by a zero and can be
        // compared as text; the decoder reports a length instead.
        uint8_t out[16] = {};
        EXPECT_EQ(base64_decode(v[1], sizeof out, out, true), strlen(v[0]));
        EXPECT_STREQ(reinterpret_cast<char*>(out), v[0]);
    }
    // Decoding stops at a space; the size still counts the groups.
    EXPECT_EQ(base64_decode_size("Zm 9v"), 3);
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The two characters before the space carry 12 bits, enough for one whole byte, 'f'. The size
    // computed above was 3, so callers must use the returned count, not the estimate.
    EXPECT_EQ(base64_decode("Zm 9v", 4, out, false), 1u);
    EXPECT_EQ(out[0], 'f');
    // Never written past the area.
    uint8_t small[2] = {};
    // The result is the full decoded length, 6, although two bytes were stored. A result larger
    // than the area therefore tells the caller that the text did not fit.
    EXPECT_EQ(base64_decode("Zm9vYmFy", 2, small, true), 6u);
    EXPECT_EQ(small[1], 'o');
}

// Our digests, base64 and zlib against Python's on random lengths.
TEST(BufferCodecs, AgreeWithPython)
{
    if (std::system("python3 -c 'import zlib,hashlib,base64' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    TempFolder tmp("qv_codecs");
    // A fixed seed gives the same lengths and bytes on each run, so a failure can be repeated.
    std::mt19937 rng(79);
    // For a file, the script prints one line: MD5, SHA-1, the inverted CRC-32 to match our
    // register, base64, whether our compressed stream unpacks to the data, and Python's own stream
    // in hex. An empty input counts as True without unpacking.
    std::string script = "import sys,zlib,hashlib,base64\nfor n in sys.argv[1:]:\n"
                         "    d=open(n,'rb').read(); z=open(n+'.z','rb').read()\n"
                         "    print(hashlib.md5(d).hexdigest(), hashlib.sha1(d).hexdigest(),"
                         " zlib.crc32(d)^0xffffffff, base64.b64encode(d).decode(), len(d)==0 or zlib.decompress(z)==d,"
                         " zlib.compress(d).hex())\n";
    std::ofstream(tmp.Path() + "check.py") << script;
    std::string command = "python3 " + tmp.Path() + "check.py";
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        // The first four inputs have lengths 0 to 3, which cover the base64 padding cases; the
        // later ones have random lengths up to 300.
        const size_t n = i < 4 ? size_t(i) : size_t(rng() % 301);
        IBuffer b(int64_t(n), eBufferKind_Fixed, 1);
        // Odd rounds use four different byte values and so compress well; even rounds use the full
        // range and hardly compress.
        for (size_t k = 0; k < n; ++k) b.DataBlock()[k] = uint8_t(rng() % (i % 2 ? 4 : 256));
        b.UpdateUsed(int64_t(n));
        const std::string name = tmp.Path() + std::to_string(i);
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<char*>(b.DataBlock()), std::streamsize(n));
        int64_t zl = 0;
        // Compress returns a block that the caller owns and must release with QV_FREE, and stores
        // its length in zl.
        uint8_t* z = b.Compress(0, -1, &zl);
        std::ofstream(name + ".z", std::ios::binary).write(reinterpret_cast<char*>(z), std::streamsize(zl));
        QV_FREE(z);
        RValue md5, sha1, crc, b64;
        for (RValue* v : {&md5, &sha1, &crc, &b64}) RValue_SetUndefined(v);
        b.MD5(&md5, 0, -1);
        b.SHA1(&sha1, 0, -1);
        b.CRC32(&crc, 0, -1);
        b.Base64Encode(&b64, 0, -1);
        // The line is built exactly as the script prints it, so that one string comparison checks
        // the digests and our stream together. For an empty input the known MD5 of no bytes is
        // used in place of our result.
        std::string line = std::string(n ? RValue_StringText(&md5) : "d41d8cd98f00b204e9800998ecf8427e") + " " +
                           RValue_StringText(&sha1) + " " + std::to_string(uint64_t(crc.real)) + " " +
                           RValue_StringText(&b64) + " True";
        expected.push_back(line);
        command += " " + name;
        RValue_Free(&md5);
        RValue_Free(&sha1);
        RValue_Free(&b64);
    }
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[4096];
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        std::string got(line);
        // Python's stream is the last field, and hex has no spaces, so the last space separates it
        // from the part compared with ours. The length leaves out that space and the newline at
        // the end.
        const size_t last = got.rfind(' ');
        const std::string pyZ = got.substr(last + 1, got.size() - last - 2);
        EXPECT_EQ(got.substr(0, last), expected[i]) << i;
        // Python's stream decompresses with ours.
        std::vector<uint8_t> zbytes;
        for (size_t k = 0; k + 1 < pyZ.size(); k += 2) zbytes.push_back(uint8_t(std::stoi(pyZ.substr(k, 2), nullptr, 16)));
        IBuffer z(0, eBufferKind_Grow, 1);
        z.WriteBytes(zbytes.data(), 1, int64_t(zbytes.size()));
        int64_t length = -1;
        uint8_t* plain = z.Decompress(&length);
        std::ifstream in(tmp.Path() + std::to_string(i), std::ios::binary);
        std::vector<uint8_t> original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_NE(plain, nullptr) << i;
        EXPECT_EQ(std::vector<uint8_t>(plain, plain + length), original) << i;
        QV_FREE(plain);
    }
    pclose(p);
}

TEST(BufferCodecs, WrapRangesAndRefusedStreams)
{
    IBuffer w(8, eBufferKind_Wrap, 1);
    for (int i = 0; i < 8; ++i) w.DataBlock()[i] = uint8_t(10 + i);
    const uint8_t around[4] = {16, 17, 10, 11};
    RValue crc = RValue_MakeUndefined();
    // Four bytes from offset 6 in a buffer of 8 run around the end: 6, 7, 0, 1, which hold 16, 17,
    // 10, 11. Offset -2 is the same place as 6.
    w.CRC32(&crc, 6, 4);
    EXPECT_EQ(uint32_t(crc.real), CRC32_Register(0xFFFFFFFFu, around, 4));
    w.CRC32(&crc, -2, 4);
    EXPECT_EQ(uint32_t(crc.real), CRC32_Register(0xFFFFFFFFu, around, 4)) << "negative offsets wrap too";
    // Digests cover the size, not the used bytes.
    IBuffer abc(3, eBufferKind_Fixed, 1);
    memcpy(abc.DataBlock(), "abc", 3);
    RValue md5;
    RValue_SetUndefined(&md5);
    abc.MD5(&md5, 0, -1);
    EXPECT_STREQ(RValue_StringText(&md5), "900150983cd24fb0d6963f7d28e17f72");
    RValue_Free(&md5);

    Output::SetStdoutSink([](const char* t, size_t n) { Output().append(t, n); });
    Output().clear();
    IBuffer junk(0, eBufferKind_Grow, 1);
    junk.WriteBytes("not zlib", 1, 8);
    int64_t length = 0;
    EXPECT_EQ(junk.Decompress(&length), nullptr);
    EXPECT_NE(Output().find("inflate failed with error:-3"), std::string::npos) << Output();
    // A truncated stream fails instead of returning a short result.
    IBuffer plain(0, eBufferKind_Grow, 1);
    std::vector<uint8_t> zeros(100000, 0);
    plain.WriteBytes(zeros.data(), 1, int64_t(zeros.size()));
    uint8_t* z = plain.Compress(0, -1, &length);
    ASSERT_NE(z, nullptr);
    IBuffer cut(0, eBufferKind_Grow, 1);
    // A zlib stream ends with a four-byte checksum. Cutting three bytes leaves the compressed data
    // whole but the checksum incomplete, so unpacking must notice that the stream never reached
    // its end.
    cut.WriteBytes(z, 1, length - 3);
    QV_FREE(z);
    int64_t out = 0;
    EXPECT_EQ(cut.Decompress(&out), nullptr);
}

// ---------------------------------------------------------------------------
// The table and the builtins

class BufferBuiltins : public ::testing::Test {
protected:
    TempFolder save{"qv_bufsave"};
    TempFolder bundle{"qv_bufbundle"};
    // The directory providers are plain functions without captures and cannot reach the fixture
    // object, so the paths are kept in statics. They also keep the returned c_str() pointers valid
    // while a test runs.
    static std::string s_save, s_bundle;

    void SetUp() override
    {
        // The registry is emptied before the buffer builtins are added, so that their indexes
        // start at 0 and the count covers them alone.
        Function_FreeAll();
        Buffer_RegisterBuiltins();
        Buffer_InstallGraphicsHooks();
        s_save = save.Path();
        s_bundle = bundle.Path();
        GR_SetSaveDirectoryProvider([] { return s_save.c_str(); });
        File_SetBundleDirectoryProvider([] { return s_bundle.c_str(); });
        Errors().clear();
        // Raised errors are recorded here, so a test can go on after one and check its message.
        VM_SetErrorThrowHook([](const VMErrorReport& r) { Errors().emplace_back(r.message); }, [] { return true; });
        g_VariableNameTablesExist = true;
        Output::SetCaptureEnabled(false);
        Output::SetStdoutSink([](const char* t, size_t n) { Output().append(t, n); });
        Output().clear();
    }
    void TearDown() override
    {
        // Results are the caller's to free, as the interpreter would.
        for (RValue& r : m_results) RValue_Free(&r);
        m_results.clear();
        // The groups are reset while the buffers still exist, because a pending load holds a
        // reference to its target buffer.
        BufferGroup_Reset();
        Buffer_DeleteAll();
        DS_FreeAll();
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        GR_SetSaveDirectoryProvider(nullptr);
        File_SetBundleDirectoryProvider(nullptr);
        Function_FreeAll();
    }
    std::vector<RValue> m_results;
    // Runs a builtin by name. The arguments are taken over and freed after the call. The result is
    // kept in m_results as well as returned, so the returned copy shares its string with the list:
    // callers must not free it, and it stays valid until TearDown.
    RValue Call(const char* name, std::vector<RValue> args)
    {
        RValue result;
        RValue_SetUndefined(&result);
        CallBuiltin(result, name, args);
        for (RValue& a : args) RValue_Free(&a);
        m_results.push_back(result);
        return result;
    }
    // Returns the slot index, or -1 when the builtin gave no reference, which is how a refused
    // size, alignment or type shows up.
    int32_t Create(int64_t size, int32_t type, int32_t alignment = 1)
    {
        RValue r = Call("buffer_create", {R(double(size)), R(type), R(alignment)});
        return RValue_GetKind(&r) == VALUE_REF ? r.v32 : -1;
    }
    std::string Text(const RValue& v) { return RValue_GetKind(&v) == VALUE_STRING ? RValue_StringText(&v) : "?"; }
};
std::string BufferBuiltins::s_save, BufferBuiltins::s_bundle;

TEST_F(BufferBuiltins, RegistersTheFortyFiveInOrder)
{
    EXPECT_EQ(g_BuiltinFunctions.count, 45);
    // The index is the position in the registration order, so adding or moving a builtin changes
    // the numbers checked here.
    EXPECT_EQ(Function_FindBuiltin("buffer_create"), 0);
    EXPECT_EQ(Function_FindBuiltin("buffer_copy"), 17);
    EXPECT_EQ(Function_FindBuiltin("buffer_get_surface"), 34);
    EXPECT_EQ(Function_FindBuiltin("buffer_decompress"), 44);
    EXPECT_EQ(g_BuiltinFunctions.entries[18].argCount, 8);
}

TEST_F(BufferBuiltins, SlotsAreReusedAndTheTableDoubles)
{
    // The 33rd buffer no longer fits in 32 slots, and the table is then 64 long. Indexes are
    // handed out from 0 upwards, which needs an empty table at the start of the test.
    for (int i = 0; i < 33; ++i) ASSERT_EQ(Create(1, 0), i);
    EXPECT_EQ(g_BufferTable.count, 64);
    Call("buffer_delete", {BufRef(5)});
    // The freed slot 5 is taken again before a new one at the end, so an index kept after a delete
    // may later name a different buffer.
    EXPECT_EQ(Create(1, 1), 5);
    for (int type = 0; type <= 4; ++type) EXPECT_GE(Create(0, type), 0) << "size 0 for type " << type;
    EXPECT_EQ(Create(4, 1, 0), -1);
    EXPECT_EQ(Create(4, 1, 1025), -1);
    EXPECT_EQ(Create(-1, 1), -1);
    EXPECT_EQ(Create(4, 7), -1);
    // Four refused creates have raised four messages, one for each, in the order of the calls
    // above.
    ASSERT_EQ(Errors().size(), 4u);
    EXPECT_EQ(Errors()[0], "buffer_create: Illegal alignment size 0");
    EXPECT_EQ(Errors()[2], "buffer_create: Illegal size -1");
    EXPECT_EQ(Errors()[3].rfind("Unknown buffer type", 0), 0u);
}

TEST_F(BufferBuiltins, ReadWriteMessagesAndQueries)
{
    const int32_t fixed = Create(2, 0), fast = Create(2, 3);
    Call("buffer_seek", {BufRef(fixed), R(0), R(2)});
    RValue r = Call("buffer_read", {BufRef(fixed), R(eBuffer_U8)});
    EXPECT_EQ(Num(r), 0);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0], "Attempting to read from outside the buffer, returning 0");
    // The same read past the end on the fast buffer also gives 0 but raises nothing, so the error
    // count must still be 1.
    Call("buffer_seek", {BufRef(fast), R(0), R(2)});
    r = Call("buffer_read", {BufRef(fast), R(eBuffer_U8)});
    EXPECT_EQ(Num(r), 0);
    EXPECT_EQ(Errors().size(), 1u) << "a fast buffer's read past the end is silent";
    RValue undefined = RValue_MakeUndefined();
    Call("buffer_write", {BufRef(fixed), R(eBuffer_U8), undefined});
    EXPECT_EQ(Errors().back(), "buffer_write: argument 3 incorrect type (undefined) expecting a Number (QBGR)");
    Call("buffer_write", {BufRef(99), R(eBuffer_U8), R(1)});
    EXPECT_EQ(Errors().back(), "Illegal Buffer Index 99");

    EXPECT_TRUE(Call("buffer_exists", {R(fixed)}).real);
    // The index is right but the tag is that of a sprite, so no buffer is reported. A plain number
    // carries no tag and is taken as an index.
    EXPECT_FALSE(Call("buffer_exists", {Ref(REFTAG_SPRITE, fixed)}).real);
    EXPECT_FALSE(Call("buffer_exists", {R(77)}).real);
    EXPECT_EQ(Num(Call("buffer_get_type", {BufRef(fast)})), 3);
    EXPECT_EQ(Num(Call("buffer_get_alignment", {BufRef(fast)})), 1);
    EXPECT_EQ(Num(Call("buffer_sizeof", {R(eBuffer_F64)})), 8);

    const int32_t g = Create(8, 1);
    Call("buffer_write", {BufRef(g), R(eBuffer_U32), R(1)});
    Call("buffer_set_used_size", {BufRef(g), R(2)});
    EXPECT_EQ(Num(Call("buffer_get_used_size", {BufRef(g)})), 4) << "never lowered";
    Call("buffer_set_used_size", {BufRef(g), R(100)});
    EXPECT_EQ(Num(Call("buffer_get_used_size", {BufRef(g)})), 8) << "never above the size";
}

TEST_F(BufferBuiltins, CopiesAndStrides)
{
    const int32_t src = Create(10, 0), dst = Create(10, 0);
    IBuffer* s = Buffer_Get(src);
    for (int i = 0; i < 10; ++i) s->DataBlock()[i] = uint8_t(i + 1);
    s->UpdateUsed(10);
    // Source offset 8, size 4, stride 4, three blocks. The first block has two bytes left, 9 and
    // 10; the next would start at 12, beyond the source, so copying ends there.
    Call("buffer_copy_stride", {R(src), R(8), R(4), R(4), R(3), R(dst), R(0), R(4)});
    EXPECT_EQ(Bytes(*Buffer_Get(dst)), (std::vector<uint8_t>{9, 10, 0, 0, 0, 0, 0, 0, 0, 0})) << "stops at the end";
    Call("buffer_copy_stride", {R(src), R(0), R(-1), R(1), R(1), R(dst), R(0), R(1)});
    EXPECT_EQ(Errors().back(), "Size cannot be a negative number");
    Call("buffer_copy", {BufRef(src), R(0), R(4), BufRef(src), R(0)});
    EXPECT_EQ(Errors().back(), "Source and Destination buffers can't be the same");
    const int32_t grow = Create(0, 1);
    // Blocks 1 2, 4 5 and 7 8 are read three apart and written five apart from offset 1, at 1, 6
    // and 11. The grow buffer ends at 11 + 2 = 13 with zeros between the blocks.
    Call("buffer_copy_stride", {R(src), R(0), R(2), R(3), R(3), R(grow), R(1), R(5)});
    EXPECT_EQ(Bytes(*Buffer_Get(grow)), (std::vector<uint8_t>{0, 1, 2, 0, 0, 0, 4, 5, 0, 0, 0, 7, 8}));
    // Hostile strides neither wrap nor write outside.
    Call("buffer_copy_stride", {R(src), R(0), R(1), R(1), R(3), R(dst), R(0), R(4e18)});
    EXPECT_EQ(Buffer_Get(dst)->DataBlock()[0], 1);
    // Between two wrap buffers the blocks run around both ends.
    const int32_t w1 = Create(3, 2), w2 = Create(5, 2);
    for (int i = 0; i < 3; ++i) Buffer_Get(w1)->DataBlock()[i] = uint8_t(i + 1);
    // The first block reads offsets 2 and 0 of the source (3, 1) and writes offsets 4 and 0. The
    // second starts at 4 modulo 3 = 1, reads 2, 3 and writes from 7 modulo 5 = 2.
    Call("buffer_copy_stride", {R(w1), R(2), R(2), R(2), R(2), R(w2), R(4), R(3)});
    EXPECT_EQ(Bytes(*Buffer_Get(w2)), (std::vector<uint8_t>{1, 0, 2, 3, 3}));
}

TEST_F(BufferBuiltins, DeleteRefusesBuffersInUse)
{
    const int32_t b = Create(4, 1);
    // The count is set by hand to imitate another holder. It must be put back to 0 for the delete
    // further down to succeed.
    Buffer_Get(b)->refCount = 1;
    Call("buffer_delete", {BufRef(b)});
    EXPECT_EQ(Errors().back(), "Cannot delete buffer, it's in use by 1 others");
    EXPECT_NE(Buffer_Get(b), nullptr);
    Buffer_Get(b)->refCount = 0;
    Call("buffer_delete", {BufRef(b)});
    EXPECT_EQ(Buffer_Get(b), nullptr);
    const size_t errors = Errors().size();
    Call("buffer_delete", {R(b)});
    EXPECT_EQ(Errors().size(), errors) << "an empty slot is ignored";
}

TEST_F(BufferBuiltins, SaveAndLoadFiles)
{
    const int32_t b = Create(8, 0);
    // Saving takes the used bytes, not the size: nothing was written to this buffer, so the file
    // exists but is empty.
    EXPECT_EQ(Num(Call("buffer_save", {BufRef(b), S("empty.bin")})), 0);
    EXPECT_TRUE(std::filesystem::exists(s_save + "empty.bin"));
    EXPECT_EQ(std::filesystem::file_size(s_save + "empty.bin"), 0u);
    for (int i = 0; i < 5; ++i) Call("buffer_write", {BufRef(b), R(eBuffer_U8), R(i + 1)});
    // Five bytes are used, so offset 99 is pulled back to the last of them and one byte is saved.
    // The missing folder in the name is created.
    Call("buffer_save_ext", {BufRef(b), S("sub/last.bin"), R(99), R(-1)});
    EXPECT_EQ(std::filesystem::file_size(s_save + "sub/last.bin"), 1u) << "an offset past the used bytes saves the last";
    Call("buffer_save", {BufRef(b), S("../escape.bin")});
    EXPECT_FALSE(std::filesystem::exists(s_save + "../escape.bin"));

    std::ofstream(s_bundle + "both.bin") << "bundle";
    std::ofstream(s_save + "both.bin") << "saved!";
    // The same name exists in both folders with different text, and the save folder's file is the
    // one that must be loaded.
    RValue r = Call("buffer_load", {S("both.bin")});
    ASSERT_EQ(RValue_GetKind(&r), uint32_t(VALUE_REF));
    EXPECT_EQ(Bytes(*Buffer_Get(r.v32)), (std::vector<uint8_t>{'s', 'a', 'v', 'e', 'd', '!'}));
    EXPECT_EQ(Buffer_Get(r.v32)->UsedSize(), 6u);
    EXPECT_EQ(Num(Call("buffer_load", {S("https://example.invalid/x")})), -1);
    EXPECT_EQ(Num(Call("buffer_load", {S("missing.bin")})), -1);
    EXPECT_NE(Output().find("ERROR!!! :: Failed to open file: missing.bin for buffer_load()"), std::string::npos);

    std::ofstream(s_bundle + "ten.bin") << "0123456789";
    const int32_t four = Create(4, 0), grow = Create(0, 1);
    // The arguments after the name are the file offset, the length (-1 for the rest) and the
    // buffer offset. From offset 2 a buffer of 4 has room for two of the ten bytes; it is clipped,
    // not grown.
    Call("buffer_load_partial", {BufRef(four), S("ten.bin"), R(0), R(-1), R(2)});
    EXPECT_EQ(Bytes(*Buffer_Get(four)), (std::vector<uint8_t>{0, 0, '0', '1'}));
    Call("buffer_load_partial", {BufRef(grow), S("ten.bin"), R(3), R(4), R(2)});
    EXPECT_EQ(Bytes(*Buffer_Get(grow)), (std::vector<uint8_t>{0, 0, '3', '4', '5', '6'}));
}

TEST_F(BufferBuiltins, CompressDigestsAndBase64)
{
    const int32_t b = Create(0, 1);
    for (int i = 0; i < 1000; ++i) Call("buffer_write", {BufRef(b), R(eBuffer_U8), R(i % 7)});
    RValue z = Call("buffer_compress", {BufRef(b), R(0), R(-1)});
    ASSERT_EQ(RValue_GetKind(&z), uint32_t(VALUE_REF));
    ASSERT_GE(z.v32, 0);
    RValue back = Call("buffer_decompress", {z});
    ASSERT_GE(back.v32, 0);
    IBuffer* d = Buffer_Get(back.v32);
    EXPECT_EQ(d->BufferType(), eBufferKind_Grow);
    EXPECT_EQ(d->BufferSize(), 1000u);
    EXPECT_EQ(d->UsedSize(), 1000u);
    // The writes grew b by doubling, so its block may be longer than the 1000 used bytes, while
    // the unpacked buffer is exactly that long. The comparison is limited to the common part.
    EXPECT_EQ(Bytes(*d), Bytes(*Buffer_Get(b), 1000));
    RValue bad = Call("buffer_decompress", {BufRef(b)});
    EXPECT_EQ(RValue_GetKind(&bad), uint32_t(VALUE_REF));
    // Data that is no zlib stream still yields a reference, but with index -1. Callers must check
    // the index and not just the kind.
    EXPECT_EQ(bad.v32, -1);
    Call("buffer_compress", {R(-1), R(0), R(-1)});
    EXPECT_EQ(Errors().back(), "Error in buffer_compress(): Illegal Buffer Index");

    const int32_t abc = Create(3, 0);
    Buffer_Get(abc)->WriteBytes("abc", 1, 3);
    EXPECT_EQ(Text(Call("buffer_md5", {BufRef(abc), R(0), R(-1)})), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Text(Call("buffer_sha1", {BufRef(abc), R(0), R(-1)})), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Num(Call("buffer_crc32", {BufRef(abc), R(0), R(-1)})), 3403398717.0);
    const std::string text = Text(Call("buffer_base64_encode", {BufRef(abc), R(0), R(-1)}));
    EXPECT_EQ(text, "YWJj");
    RValue decoded = Call("buffer_base64_decode", {S(text.c_str())});
    ASSERT_GE(decoded.v32, 0);
    EXPECT_EQ(Bytes(*Buffer_Get(decoded.v32)), (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(Buffer_Get(decoded.v32)->BufferType(), eBufferKind_Grow);
    RValue spaced = Call("buffer_base64_decode", {S("YW Jj")});
    // The new buffer is sized from the text, 3 bytes, but decoding stops at the space after one,
    // so the rest stays zero.
    EXPECT_EQ(Bytes(*Buffer_Get(spaced.v32)), (std::vector<uint8_t>{'a', 0, 0}));
    EXPECT_EQ(Call("buffer_base64_decode", {S("")}).v32, -1);
}

// The request with an id, run through its file work and completion as the
// asynchronous pass would; → the result map's status, -1 when missing.
int32_t RunRequest(int32_t id)
{
    for (AsyncRequest* r = g_AsyncRequests; r != nullptr; r = r->next) {
        if (r->id != id) continue;
        // onTick does the file work and must come before onResult, which reports the outcome in a
        // new map.
        r->onTick(r);
        EXPECT_EQ(r->status, ASYNC_FINISHED);
        int32_t map = -1;
        EXPECT_EQ(r->onResult(r, r->userData, &map), 72);
        CDS_Map* m = DsMap_Get(map);
        EXPECT_NE(m, nullptr);
        const int32_t status = m ? int32_t(m->FindString("status")->value.real) : -1;
        if (m) {
            EXPECT_EQ(m->FindString("id")->value.real, id);
        }
        // The map is destroyed here once its status has been copied out; otherwise it would stay
        // in the map table after the request is gone.
        DsMap_Destroy(map);
        // The loop is left straight after the removal, so r->next is not read from a request that
        // is no longer in the list.
        AsyncRequest_Remove(r);
        return status;
    }
    return -1;
}

TEST_F(BufferBuiltins, AsyncSavesAndLoadsInGroups)
{
    const int32_t b = Create(4, 0);
    Buffer_Get(b)->WriteBytes("qvsv", 1, 4);
    RValue id = Call("buffer_save_async", {BufRef(b), S("one.sav"), R(0), R(-1)});
    ASSERT_GE(Num(id), 0);
    // Changed after the save was queued but before it runs. The file must still start with 'q',
    // which shows that the request holds its own copy.
    Buffer_Get(b)->DataBlock()[0] = 'X';
    EXPECT_EQ(RunRequest(int32_t(Num(id))), 1);
    // A save queued outside a group goes into the folder "default" of the save area; a group's
    // name takes its place, as "saves" does below.
    std::ifstream one(s_save + "default/one.sav");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(one)), std::istreambuf_iterator<char>()), "qvsv")
        << "the bytes are taken when the save is queued";

    Call("buffer_async_group_begin", {S("slot one")});
    EXPECT_EQ(Errors().back(), "Group name should not contain whitespace or slash characters.");
    Call("buffer_async_group_begin", {S("saves")});
    Call("buffer_async_group_begin", {S("again")});
    EXPECT_EQ(Errors().back(), "only one buffer group at a time");
    // Within a group the calls return -1 although they were accepted; the id that stands for all
    // of them comes from buffer_async_group_end.
    for (const char* name : {"a", "b", "c"}) EXPECT_EQ(Num(Call("buffer_save_async", {BufRef(b), S(name), R(0), R(2)})), -1);
    EXPECT_EQ(Num(Call("buffer_load_async", {BufRef(b), S("a"), R(0), R(-1)})), -1);
    EXPECT_EQ(Errors().back(), "mixing async save and loads in the same group");
    // The load refused for mixing does not spoil the group: the three saves queued before it are
    // still carried out under one id.
    const int32_t group = int32_t(Num(Call("buffer_async_group_end", {})));
    ASSERT_GE(group, 0);
    EXPECT_EQ(RunRequest(group), 1);
    for (const char* name : {"a", "b", "c"}) EXPECT_EQ(std::filesystem::file_size(s_save + "saves/" + name), 2u);

    // A pending load holds the buffer.
    const int32_t into = Create(8, 0);
    // The name is looked up in the same "default" folder that the first save wrote to. The four
    // bytes go to offset 2, and the rest of the buffer stays as it was.
    const int32_t load = int32_t(Num(Call("buffer_load_async", {BufRef(into), S("one.sav"), R(2), R(-1)})));
    Call("buffer_delete", {BufRef(into)});
    EXPECT_EQ(Errors().back(), "Cannot delete buffer, it's in use by 1 others");
    EXPECT_EQ(RunRequest(load), 1);
    EXPECT_EQ(Bytes(*Buffer_Get(into)), (std::vector<uint8_t>{0, 0, 'q', 'v', 's', 'v', 0, 0}));
    // Completing the request gives back the reference, so the buffer can be deleted or loaded into
    // again.
    EXPECT_EQ(Buffer_Get(into)->refCount, 0);
    const int32_t missing = int32_t(Num(Call("buffer_load_async", {BufRef(into), S("none.sav"), R(0), R(-1)})));
    // A missing file is not noticed when the load is queued; it shows up as status 0 in the result
    // map.
    EXPECT_EQ(RunRequest(missing), 0);

    EXPECT_EQ(Num(Call("buffer_async_group_option", {S("subtitle"), S("x")})), 1);
    EXPECT_EQ(Num(Call("buffer_async_group_option", {S("savepadindex"), R(2)})), 0);
    // Option names are compared with their case: "Subtitle" is unknown, gives 0 and leaves a line
    // in the output.
    EXPECT_EQ(Num(Call("buffer_async_group_option", {S("Subtitle"), S("x")})), 0);
    EXPECT_NE(Output().find("unknown option Subtitle passed to F_BUFFER_Async_Group_Option"), std::string::npos);

    // Two loads where one name is shipped with the game are refused.
    std::ofstream(s_bundle + "shipped.dat") << "x";
    Call("buffer_async_group_begin", {S("mixed")});
    // One name exists in the bundle folder and the other among the saves. The conflict is reported
    // when the group is ended, and no id is given out.
    Call("buffer_load_async", {BufRef(into), S("shipped.dat"), R(0), R(-1)});
    Call("buffer_load_async", {BufRef(into), S("one.sav"), R(0), R(-1)});
    EXPECT_EQ(Num(Call("buffer_async_group_end", {})), -1);
    EXPECT_EQ(Errors().back(), "Do not mix buffer loads from bundle and savedata in one group.");
    EXPECT_EQ(Buffer_Get(into)->refCount, 0) << "a refused group gives its buffers back";
}

// Debug output lines are collected for the messages of failed loads.
class CaptureOutput : public ::testing::Environment {
public:
    // Runs once before the first test, so the sink is already in place for tests that do not use
    // the fixture.
    void SetUp() override
    {
        Output::SetCaptureEnabled(false);
        Output::SetStdoutSink([](const char* t, size_t n) { Output().append(t, n); });
    }
};
// Registered while the globals are initialized, before the tests start. The framework takes
// ownership of the object and deletes it; the variable exists so that the call is made.
const auto* g_Capture = ::testing::AddGlobalTestEnvironment(new CaptureOutput);

} // namespace
