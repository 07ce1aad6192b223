// The engine's binary byte container: a block with a size, an alignment, a
// kind that decides what happens at the end (refuse, grow or wrap around),
// one read/write position and a used size. Scripts reach it through the
// buffer builtins; value serialisation, save games, the debugger, vertex
// buffers and the file layer read and write through the same object.
// Multi-byte items are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vm/RValue.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

// Buffer kinds (the script constants' values).
enum BufferKind : int32_t {
    eBufferKind_Fixed = 0,
    eBufferKind_Grow = 1,
    eBufferKind_Wrap = 2,
    eBufferKind_Fast = 3,
    eBufferKind_VBuffer = 4,
};

// Data-type codes of typed items.
enum BufferDataType : int32_t {
    eBuffer_U8 = 1,
    eBuffer_S8 = 2,
    eBuffer_U16 = 3,
    eBuffer_S16 = 4,
    eBuffer_U32 = 5,
    eBuffer_S32 = 6,
    eBuffer_F16 = 7,
    eBuffer_F32 = 8,
    eBuffer_F64 = 9,
    eBuffer_Bool = 10,
    eBuffer_String = 11, // zero-terminated text
    eBuffer_U64 = 12,
    eBuffer_Text = 13, // text without terminator
};

// Sizes, positions and offsets are held in 64 bits but never exceed this
// (the script-visible fields are 32-bit); growth past it is refused.
constexpr int64_t kBufferMaxSize = 0x7FFFFFFF;

// Bytes of an item of the type; 0 for the texts and unknown codes.
int32_t Buffer_TypeSize(int32_t type);
// Half floats: HalfToFloat is exact; FloatToHalf narrows to single first,
// rounds normal results to nearest with halves away from zero and truncates
// subnormals. Typed items use the inline forms in bufferitem.
float HalfToFloat(uint16_t half);
uint16_t FloatToHalf(double value);

class IBuffer {
public:
    // A zero-filled buffer of `size` bytes (clamped into [0, kBufferMaxSize]).
    IBuffer(int64_t size, int32_t type, int32_t alignment);
    // An empty buffer with no block (InitOverMemory or Resize fill it).
    IBuffer();
    virtual ~IBuffer();
    IBuffer(const IBuffer&) = delete;
    IBuffer& operator=(const IBuffer&) = delete;

    // Lays the buffer over memory without copying; `owns` hands the block
    // (engine allocator) to the buffer.
    void InitOverMemory(void* memory, int64_t size, int32_t type, int32_t alignment, bool owns);

    // Typed items at the position, aligned first. Write: 0 written, -1 bad
    // type or no text, -2 no room, -4 type not accepted. Read: 0, or -1 with
    // `out` the number -3 (outside the buffer) or 0 (bad type).
    // A fixed-size item that fits in a fixed or grow buffer is handled
    // inline (below, so loops in callers keep no call per item); the rest
    // goes to WriteSlow / ReadSlow, which the fast buffer replaces.
    int32_t Write(int32_t type, const RValue* value);
    int32_t Read(int32_t type, RValue* out);
    // At an explicit offset, no alignment, the position unmoved. Peek is
    // true when it set `out` to an item read from the data.
    virtual bool Peek(int64_t offset, int32_t type, RValue* out);
    virtual void Poke(int64_t offset, int32_t type, const RValue* value);

    // Raw bytes of type 1 only (else -4); -2 when they do not fit.
    int32_t WriteArray(int32_t type, const void* memory, int64_t count);
    // A text and its zero byte (null: the text made of byte 4) → Write's
    // code; ReadString gives a new copy (engine allocator) or null.
    int32_t WriteString(const char* text);
    char* ReadString();
    // Raw bytes, no alignment: bytes written / read (clipped at the end of
    // a fixed buffer, wrapping in a wrap buffer, growing a grow buffer).
    int64_t WriteBytes(const void* memory, int64_t elementSize, int64_t count);
    int64_t ReadBytes(void* memory, int64_t count);
    // Base 0 start, 1 relative, 2 end; → the new position.
    int64_t Seek(int32_t base, int64_t offset);
    // False when the block could not be allocated (buffer unchanged).
    bool Resize(int64_t size);
    void Copy(int64_t sourceOffset, int64_t count, IBuffer* destination, int64_t destinationOffset, bool onlyIfUsed);
    void Fill(int64_t offset, int64_t length, int32_t type, const RValue* value, int64_t stride, bool zeroGaps);

    // Files, digests and codecs (ranges clamped as for the builtins).
    bool Save(const char* name, int64_t offset, int64_t size);
    int32_t Load(const char* name, int64_t sourceOffset, int64_t sourceSize, int64_t destinationOffset);
    void Base64Encode(RValue* result, int64_t offset, int64_t size);
    int32_t Base64Decode(const char* text, int64_t destinationOffset, int64_t count);
    void MD5(RValue* result, int64_t offset, int64_t size);
    void SHA1(RValue* result, int64_t offset, int64_t size);
    void CRC32(RValue* result, int64_t offset, int64_t size);
    // New blocks (engine allocator, the caller owns them) or null.
    uint8_t* Compress(int64_t offset, int64_t size, int64_t* outLength);
    uint8_t* Decompress(int64_t* outLength);

    // Raises the used size to cover [0, end) (never above the size).
    void UpdateUsed(int64_t end);
    // buffer_set_used_size: raise only.
    void RaiseUsedSize(int64_t size) { UpdateUsed(size); }

    uint8_t* DataBlock() { return m_data; }
    const uint8_t* DataBlock() const { return m_data; }
    uint64_t BufferSize() const { return uint64_t(m_size); }
    uint64_t UsedSize() const { return uint64_t(m_used); }
    int32_t BufferType() const { return m_type; }
    int32_t Alignment() const { return m_alignment; }
    size_t Position() const { return size_t(m_position); }
    int64_t WrapPhase() const { return m_phase; }
    // Used bytes from the position on (0 when at or past them).
    int64_t BytesRemaining() const { return m_position < m_used ? m_used - m_position : 0; }
    // Moves the position to an absolute place (clamped to the used bytes).
    void Seek(size_t position);

    // Pending asynchronous loads and other holders (texture pages) that will
    // still read or write the buffer: buffer_delete refuses it above 0.
    int32_t refCount = 0;

protected:
    static int32_t AlignmentFor(int32_t requested);
    // Encodes a value of a data type into out (at least 8 bytes for the
    // fixed types); texts point into `text`. → length, or -1.
    static int64_t Encode(int32_t type, const RValue* value, uint8_t* out, const char** text);
    void Decode(int32_t type, const uint8_t* bytes, RValue* out) const;
    void AlignPosition();
    void WrapPosition();
    virtual int32_t WriteSlow(int32_t type, const RValue* value);
    virtual int32_t ReadSlow(int32_t type, RValue* out);
    // Stores bytes at the position, wrapping in a wrap buffer.
    void StoreWrapped(const uint8_t* bytes, int64_t n);
    void Release();

    uint8_t* m_block = nullptr;
    int64_t m_blockLength = 0;
    uint8_t* m_data = nullptr;
    int64_t m_size = 0;
    int32_t m_alignment = 1;
    int32_t m_type = eBufferKind_Grow;
    int64_t m_position = 0;
    int64_t m_used = 0;
    int64_t m_phase = 0;
    bool m_owns = false;
    // The end below which typed items of fixed, grow and vertex buffers of
    // alignment 1 take the inline path: the size for those, -1 for the rest
    // (aligned buffers go through the slow path, which aligns). One compare
    // per item then stands for the kind, alignment and bounds tests.
    int64_t m_inlineEnd = -1;
    // Recomputes m_inlineEnd after the size, kind or alignment changed.
    void UpdateInlineEnd();
};

// A fixed byte buffer whose typed operations take only single bytes.
class CFastBuffer final : public IBuffer {
public:
    CFastBuffer(int64_t size, int32_t alignment) : IBuffer(size, eBufferKind_Fast, alignment) {}
    int32_t WriteSlow(int32_t type, const RValue* value) override;
    int32_t ReadSlow(int32_t type, RValue* out) override;
    bool Peek(int64_t offset, int32_t type, RValue* out) override;
    void Poke(int64_t offset, int32_t type, const RValue* value) override;
};

// ---------------------------------------------------------------------------
// Typed items, inline: encoding and decoding of the fixed-size types.

namespace bufferitem {

// Half floats, inline (the exported HalfToFloat and FloatToHalf call them).
inline float HalfToSingle(uint16_t half)
{
    const uint32_t sign = uint32_t(half & 0x8000) << 16;
    const uint32_t magnitude = half & 0x7FFFu;
    // The half's exponent and significand moved into a single's places,
    // the exponent rebased.
    uint32_t bits = (magnitude << 13) + ((127u - 15u) << 23);
    if (magnitude >= 0x7C00) {
        bits += (128u - 16u) << 23; // infinities and NaNs keep their payload
    } else if (magnitude < 0x400) {
        // Zero and subnormals: read as 1.m × 2^-14, less 2^-14 (exact).
        bits += 1u << 23;
        float f;
        memcpy(&f, &bits, sizeof f);
        f -= 0x1p-14f;
        memcpy(&bits, &f, sizeof bits);
    }
    bits |= sign;
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

inline uint16_t ToHalf(double value)
{
    const float f = float(value);
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    const uint32_t sign = (bits >> 16) & 0x8000;
    const uint32_t magnitude = bits & 0x7FFFFFFF;
    // Normal halves: from 2^-14 up to what rounds below 65520. Adding half a
    // unit before the cut rounds halves away from zero; a carry moves into
    // the exponent as it should.
    if (magnitude - 0x38800000u < 0x477FF000u - 0x38800000u) [[likely]]
        return uint16_t(sign | (((magnitude + 0x1000) >> 13) - ((127u - 15u) << 10)));
    if (magnitude > 0x7F800000u) return uint16_t(sign | 0x7E00);
    if (magnitude >= 0x477FF000u) return uint16_t(sign | 0x7C00);
    // Below 2^-14: subnormals, truncated (single subnormals give zero).
    const uint32_t fexp = magnitude >> 23;
    if (fexp == 0) return uint16_t(sign);
    const uint32_t shift = 113 - fexp;
    return uint16_t(sign | (shift > 11 ? 0 : ((0x400 | ((magnitude & 0x7FFFFF) >> 13)) >> shift)));
}

inline constexpr int8_t kSizes[16] = {0, 1, 1, 2, 2, 4, 4, 2, 4, 8, 1, 0, 8, 0, 0, 0};
inline int32_t Size(int32_t type) { return uint32_t(type) < 16 ? kSizes[type] : 0; }
// The sizes as the inline path sees them: texts and unknown codes are
// longer than any buffer, so the one end test sends them out of line.
inline constexpr int64_t kNotInline = int64_t(1) << 40;
inline constexpr int64_t kInlineSizes[16] = {kNotInline, 1, 1, 2, 2, 4, 4, 2, 4, 8, 1, kNotInline, 8, kNotInline,
                                             kNotInline, kNotInline};

// The argument readers' conversions, out of line: reached only for kinds
// other than real and int32, so texts convert and wrong kinds raise the
// readers' errors.
int32_t OtherToInt32(const RValue* v);
uint32_t OtherToUInt32(const RValue* v);
double OtherToReal(const RValue* v);
float OtherToFloat(const RValue* v);
bool OtherToBool(const RValue* v);
int64_t AnyToInt64(const RValue* v);

// Truncation with the readers' result outside the 64-bit range (and for
// NaN): INT64_MIN. On x86-64 that is what the conversion instruction gives
// by itself, so no range test is needed.
inline int64_t Truncate64(double d)
{
#if defined(__x86_64__) && defined(__SSE2__)
    return _mm_cvttsd_si64(_mm_set_sd(d));
#else
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return int64_t(d);
    return INT64_MIN;
#endif
}

inline int32_t ToInt32(const RValue* v)
{
    const uint32_t kind = v->kind & KIND_MASK;
    if (kind == VALUE_REAL) return int32_t(uint32_t(uint64_t(Truncate64(v->real))));
    if (kind == VALUE_INT32) return v->v32;
    return OtherToInt32(v);
}

inline uint32_t ToUInt32(const RValue* v)
{
    const uint32_t kind = v->kind & KIND_MASK;
    if (kind == VALUE_REAL) {
        const double d = v->real;
        if (d < 0.0) return d > -2147483649.0 ? uint32_t(int32_t(d)) : 0x80000000u;
        return uint32_t(uint64_t(Truncate64(d)));
    }
    if (kind == VALUE_INT32) return uint32_t(v->v32);
    return OtherToUInt32(v);
}

inline double ToReal(const RValue* v)
{
    const uint32_t kind = v->kind & KIND_MASK;
    if (kind == VALUE_REAL) return v->real;
    if (kind == VALUE_INT32) return double(v->v32);
    return OtherToReal(v);
}

inline float ToFloat(const RValue* v)
{
    const uint32_t kind = v->kind & KIND_MASK;
    if (kind == VALUE_REAL) return float(v->real);
    if (kind == VALUE_INT32) return float(v->v32);
    return OtherToFloat(v);
}

inline bool ToBool(const RValue* v)
{
    return (v->kind & KIND_MASK) == VALUE_REAL ? v->real > 0.5 : OtherToBool(v);
}

// A single-byte item's byte: the low 8 bits of an integer, or 0/1 for a
// bool. The real case is worked out without a branch on the type.
inline uint8_t ToByte(int32_t type, const RValue* v)
{
    if ((v->kind & KIND_MASK) == VALUE_REAL) [[likely]] {
        const double d = v->real;
        const uint8_t truth = d > 0.5;
        const uint8_t low = uint8_t(uint64_t(Truncate64(d)));
        return type == eBuffer_Bool ? truth : low;
    }
    return type == eBuffer_Bool ? uint8_t(OtherToBool(v)) : uint8_t(ToInt32(v));
}

template <typename T> inline void Store(uint8_t* out, T value) { memcpy(out, &value, sizeof value); }
// A byte stored through a type that is not a character type: the compiler
// may then keep the buffer's position and size in registers across a run of
// writes instead of reloading them after every byte (a character store
// could alias them). Bytes are still read as uint8_t, which may read any
// object.
enum class ItemByte : uint8_t {};
inline void StoreByte(uint8_t* out, uint8_t value) { *reinterpret_cast<ItemByte*>(out) = ItemByte(value); }
template <typename T> inline T Load(const uint8_t* in)
{
    T value;
    memcpy(&value, in, sizeof value);
    return value;
}

// Encodes a fixed-size item straight into `out` (room for its size).
[[gnu::always_inline]] inline void Encode(int32_t type, const RValue* value, uint8_t* out)
{
    switch (type) {
    case eBuffer_U8:
    case eBuffer_S8: StoreByte(out, uint8_t(ToInt32(value))); break;
    case eBuffer_U16: Store(out, uint16_t(ToUInt32(value))); break;
    case eBuffer_S16: Store(out, uint16_t(ToInt32(value))); break;
    case eBuffer_U32: Store(out, ToUInt32(value)); break;
    case eBuffer_S32: Store(out, ToInt32(value)); break;
    case eBuffer_F16: Store(out, ToHalf(ToReal(value))); break;
    case eBuffer_F32: Store(out, ToFloat(value)); break;
    case eBuffer_F64: Store(out, ToReal(value)); break;
    case eBuffer_Bool: StoreByte(out, ToBool(value)); break;
    case eBuffer_U64: Store(out, uint64_t(AnyToInt64(value))); break;
    default: break;
    }
}

// An int32 result in two stores (the payload zero-extended, then flags and
// kind), where the general setter clears the payload first.
[[gnu::always_inline]] inline void SetInt32(RValue* out, int32_t value)
{
    out->v64 = int64_t(uint32_t(value));
    out->flags = 0;
    out->kind = VALUE_INT32;
}

[[gnu::always_inline]] inline void Decode(int32_t type, const uint8_t* b, RValue* out)
{
    switch (type) {
    case eBuffer_U8: SetInt32(out, b[0]); break;
    case eBuffer_S8: SetInt32(out, int8_t(b[0])); break;
    case eBuffer_U16: SetInt32(out, Load<uint16_t>(b)); break;
    case eBuffer_S16: SetInt32(out, Load<int16_t>(b)); break;
    case eBuffer_U32: RValue_SetInt64(out, int64_t(Load<uint32_t>(b))); break;
    case eBuffer_S32: SetInt32(out, Load<int32_t>(b)); break;
    case eBuffer_F16: RValue_SetReal(out, HalfToSingle(Load<uint16_t>(b))); break;
    case eBuffer_F32: RValue_SetReal(out, Load<float>(b)); break;
    case eBuffer_F64: RValue_SetReal(out, Load<double>(b)); break;
    case eBuffer_Bool: SetInt32(out, b[0]); break;
    case eBuffer_U64: RValue_SetInt64(out, int64_t(Load<uint64_t>(b))); break;
    default: RValue_SetReal(out, 0.0); break;
    }
}

} // namespace bufferitem

inline int32_t IBuffer::Write(int32_t type, const RValue* value)
{
    // Single bytes first, on a path of their own: a typed byte is the
    // commonest item and its work is a conversion and a store.
    if ((type == eBuffer_U8 || type == eBuffer_S8 || type == eBuffer_Bool) && value != nullptr) [[likely]] {
        const int64_t position = m_position;
        if (position < m_inlineEnd) [[likely]] {
            bufferitem::StoreByte(m_data + position, bufferitem::ToByte(type, value));
            m_position = position + 1;
            if (position >= m_used) m_used = position + 1;
            return 0;
        }
    } else if (uint32_t(type) < 16 && value != nullptr) [[likely]] {
        const int64_t position = m_position;
        const int64_t end = position + bufferitem::kInlineSizes[type];
        if (end <= m_inlineEnd) [[likely]] {
            bufferitem::Encode(type, value, m_data + position);
            m_position = end;
            if (end > m_used) m_used = end;
            return 0;
        }
    }
    return WriteSlow(type, value);
}

inline int32_t IBuffer::Read(int32_t type, RValue* out)
{
    if (type == eBuffer_U8 || type == eBuffer_S8 || type == eBuffer_Bool) [[likely]] {
        const int64_t position = m_position;
        if (position < m_inlineEnd) [[likely]] {
            const uint8_t byte = m_data[position];
            bufferitem::SetInt32(out, type == eBuffer_S8 ? int32_t(int8_t(byte)) : int32_t(byte));
            m_position = position + 1;
            return 0;
        }
    } else if (uint32_t(type) < 16) [[likely]] {
        const int64_t position = m_position;
        const int64_t end = position + bufferitem::kInlineSizes[type];
        if (end <= m_inlineEnd) [[likely]] {
            bufferitem::Decode(type, m_data + position, out);
            m_position = end;
            return 0;
        }
    }
    return ReadSlow(type, out);
}

// Copies count bytes (-1: all) of a source block into a buffer at an
// offset; → the end offset in the destination, or -1.
int64_t Buffer_CopyRegion(IBuffer* destination, const uint8_t* source, int64_t sourceSize, int64_t sourceOffset,
                          int64_t count, int64_t destinationOffset, bool grow, bool destinationWraps,
                          bool sourceWraps);

// Services of the file layer that buffer persistence needs, filled at
// start-up by the layer that owns the sandbox. Null entries fail.
struct BufferFileHooks {
    bool (*resolveSave)(const char* name, const char* who, std::string* out);
    bool (*resolveBundle)(const char* name, std::string* out);
    bool (*exists)(const char* path);
    // A new block (engine allocator) and its length, or null.
    uint8_t* (*readAll)(const char* path, int64_t* size);
    bool (*writeAll)(const char* path, const void* data, int64_t size);
};
extern BufferFileHooks g_BufferFileHooks;
