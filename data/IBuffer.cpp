/*
 * Implements memory buffers with a read and write position, addressed by typed items or raw bytes.
 * A typed write goes through Encode into an 8-byte scratch item or a text pointer and is then
 * stored; a typed read copies the item out and passes it to Decode. When an item doesn't fit, a
 * grow buffer calls Resize, a wrap buffer carries on at its start and other kinds refuse. m_used
 * marks how far data reaches, and m_phase keeps alignment right across laps of a wrap buffer.
 * Resize moves the data, so pointers into it must be fetched again afterwards. CFastBuffer is a
 * reduced variant that handles single bytes.
 */
#include "data/IBuffer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "vm/Builtins.h"
#include "vm/RValueConvert.h"

BufferFileHooks g_BufferFileHooks = {};

namespace {

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

int64_t SatAdd(int64_t a, int64_t b)
{
    int64_t r;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which
    // limit was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// a mod m into [0, m) for m > 0.
int64_t PosMod(int64_t a, int64_t m)
{
    // % keeps the sign of a: -3 % 8 is -3, which becomes 5.
    const int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// The mask works only for a power of two, which AlignmentFor provides. The pointer moves by at
// most alignment - 1 bytes, which the extra m_alignment bytes in each allocation cover: 0x1003 at
// 16 becomes 0x1010.
uint8_t* AlignUp(uint8_t* p, int32_t alignment)
{
    const uintptr_t a = uintptr_t(alignment);
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + a - 1) & ~(a - 1));
}

} // namespace

int32_t Buffer_TypeSize(int32_t type) { return bufferitem::Size(type); }
float HalfToFloat(uint16_t half) { return bufferitem::HalfToSingle(half); }
uint16_t FloatToHalf(double value) { return bufferitem::ToHalf(value); }

// ---------------------------------------------------------------------------

void IBuffer::UpdateInlineEnd()
{
    // Must be called after each change of size, type or alignment. Aligned and wrap buffers get
    // -1, because their position may first have to be rounded up or wrapped before it can be
    // compared with the size.
    const bool inlineItems = m_alignment == 1 && (m_type == eBufferKind_Fixed || m_type == eBufferKind_Grow ||
                                                  m_type == eBufferKind_VBuffer);
    m_inlineEnd = inlineItems ? m_size : -1;
}

int32_t IBuffer::AlignmentFor(int32_t requested)
{
    // Rounds up to a power of two, capped at 1024: 5 gives 8, 3000 gives 1024, and zero or a
    // negative request gives 1.
    int32_t a = 1;
    while (a < requested && a < 1024) a <<= 1;
    return a;
}

IBuffer::IBuffer() = default;

IBuffer::IBuffer(int64_t size, int32_t type, int32_t alignment)
{
    m_type = type;
    m_alignment = AlignmentFor(alignment);
    size = Clamp(size, 0, kBufferMaxSize);
    auto* block = static_cast<uint8_t*>(QV_ALLOC(size_t(size + m_alignment)));
    // On failure the type and alignment stay set, but the buffer has no block and owns nothing.
    if (block == nullptr) return;
    m_block = block;
    m_blockLength = size + m_alignment;
    m_data = AlignUp(block, m_alignment);
    m_size = size;
    m_owns = true;
    UpdateInlineEnd();
}

IBuffer::~IBuffer() { Release(); }

// Leaves type, alignment, position and phase alone; InitOverMemory resets those itself. A second
// call finds no block and frees nothing.
void IBuffer::Release()
{
    if (m_owns && m_block != nullptr) QV_FREE(m_block);
    m_block = m_data = nullptr;
    m_size = m_blockLength = m_used = 0;
    m_owns = false;
    m_inlineEnd = -1;
}

// Uses the memory in place, without aligning its start or copying it. With owns set, the block is
// later given to QV_FREE, so it must come from the matching allocator. Null memory gives a size of
// 0.
void IBuffer::InitOverMemory(void* memory, int64_t size, int32_t type, int32_t alignment, bool owns)
{
    Release();
    m_alignment = AlignmentFor(alignment);
    m_type = type;
    m_block = m_data = static_cast<uint8_t*>(memory);
    m_size = m_blockLength = memory != nullptr ? Clamp(size, 0, kBufferMaxSize) : 0;
    m_owns = owns;
    m_position = m_used = m_phase = 0;
    UpdateInlineEnd();
}

void IBuffer::UpdateUsed(int64_t end)
{
    // Moves m_used forward only, and never past the size, so callers may pass an end beyond it.
    if (end > m_used) m_used = std::min(end, m_size);
}

void IBuffer::AlignPosition()
{
    if (m_alignment <= 1) return;
    const int64_t a = m_alignment;
    // Rounds the offset counted over all laps, not the one within the buffer. With size 10 and
    // alignment 4, one lap leaves a phase of 2; position 1 then moves to 2, which is offset 12
    // overall.
    m_position = (m_position + m_phase + a - 1) / a * a - m_phase;
}

void IBuffer::WrapPosition()
{
    if (m_size <= 0 || m_position < m_size) return;
    const int64_t turns = m_position / m_size;
    m_position -= turns * m_size;
    const int64_t a = m_alignment;
    // Adds the skipped laps to the phase. Both factors are reduced first to keep the product
    // small. With size 10 and alignment 4, position 23 is two laps: it becomes 3 and the phase
    // grows by 20 mod 4, which is 0.
    m_phase = (m_phase + (turns % a) * (m_size % a)) % a;
}

// Needs m_position below m_size on entry. n may exceed the size, in which case later bytes
// overwrite earlier ones.
void IBuffer::StoreWrapped(const uint8_t* bytes, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        m_data[m_position++] = bytes[i];
        if (m_position == m_size) {
            m_position = 0;
            // Must be set here, because the caller's UpdateUsed sees only the small position after
            // the wrap.
            m_used = m_size;
            m_phase = (m_phase + m_size) % m_alignment;
        }
    }
}

static_assert(std::endian::native == std::endian::little, "items are stored in host order");

namespace bufferitem {
int32_t OtherToInt32(const RValue* v) { return Arg_GetInt32(1, v, 0); }
uint32_t OtherToUInt32(const RValue* v) { return Arg_GetUInt32(1, v, 0); }
double OtherToReal(const RValue* v) { return Arg_GetReal(1, v, 0); }
float OtherToFloat(const RValue* v) { return Arg_GetFloat(1, v, 0); }
bool OtherToBool(const RValue* v) { return Arg_GetBool(1, v, 0); }
int64_t AnyToInt64(const RValue* v) { return RValue_ToInt64(v); }
} // namespace bufferitem

// Returns the item's length in bytes, or -1 if it can't be encoded. Strings aren't copied: *text
// is pointed at the characters and out stays untouched. For other types *text isn't written, so
// callers set it to null first and test it to see which source to use.
int64_t IBuffer::Encode(int32_t type, const RValue* value, uint8_t* out, const char** text)
{
    if (value == nullptr) return -1;
    if (type == eBuffer_String || type == eBuffer_Text) {
        const char* s = Arg_GetString(1, value, 0);
        if (s == nullptr) return -1;
        *text = s;
        const int64_t length = int64_t(strlen(s));
        // A string counts its closing zero, a text doesn't: "abc" takes 4 bytes or 3.
        return type == eBuffer_String ? length + 1 : length;
    }
    const int32_t n = Buffer_TypeSize(type);
    if (n == 0) return -1;
    bufferitem::Encode(type, value, out);
    return n;
}

void IBuffer::Decode(int32_t type, const uint8_t* b, RValue* out) const { bufferitem::Decode(type, b, out); }

// Returns 0 when stored, -1 for a bad type or value and -2 for no room. The position is tested
// before the type, so a full fixed buffer answers -2 even for an unknown type.
int32_t IBuffer::WriteSlow(int32_t type, const RValue* value)
{
    AlignPosition();
    const bool wrap = m_type == eBufferKind_Wrap;
    if (m_position >= m_size) {
        // A wrap buffer of size 0 has nowhere to wrap to: it acts as fixed.
        if (wrap && m_size > 0) WrapPosition();
        else if (m_type != eBufferKind_Grow) return -2;
    }
    if (type < 1 || type > 13) return -1;
    uint8_t item[8];
    const char* text = nullptr;
    const int64_t n = Encode(type, value, item, &text);
    if (n < 0) return -1;
    const uint8_t* bytes = text != nullptr ? reinterpret_cast<const uint8_t*>(text) : item;
    if (m_position + n > m_size) {
        if (m_type == eBufferKind_Grow) {
            const int64_t need = m_position + n;
            if (need > kBufferMaxSize) return -2;
            // Doubles so that a run of small writes doesn't reallocate each time: size 100 with
            // 250 needed becomes 400. need is already within kBufferMaxSize, so the capped size
            // still holds it.
            int64_t grown = m_size > 0 ? m_size : 4;
            while (grown < need) grown *= 2;
            if (!Resize(std::min(grown, kBufferMaxSize))) return -2;
        } else if (!wrap) {
            return -2;
        }
    }
    if (wrap) {
        // m_size is above 0 here, since a wrap buffer of size 0 has already returned -2.
        StoreWrapped(bytes, n);
    } else {
        if (n > 0) memcpy(m_data + m_position, bytes, size_t(n));
        m_position += n;
    }
    UpdateUsed(m_position);
    return 0;
}

// Returns 0 on success and -1 otherwise. Running into the end of a buffer that can't wrap also
// puts -3 in out, while an unknown type leaves 0 there.
int32_t IBuffer::ReadSlow(int32_t type, RValue* out)
{
    AlignPosition();
    const int32_t size = Buffer_TypeSize(type);
    RValue_SetReal(out, 0.0);
    const bool wrap = m_type == eBufferKind_Wrap && m_size > 0;
    if (m_position >= m_size) {
        if (!wrap) {
            RValue_SetReal(out, -3.0);
            return -1;
        }
        WrapPosition();
    }
    if (type < 1 || type > 13) return -1;
    if (type == eBuffer_String || type == eBuffer_Text) {
        const uint8_t* start = m_data + m_position;
        const void* zero = memchr(start, 0, size_t(m_size - m_position));
        // The string ends at the first zero or at the end of the buffer, and doesn't continue at
        // the start of a wrap buffer. The copy has one extra byte because the data may lack a
        // terminator.
        const int64_t length = zero ? static_cast<const uint8_t*>(zero) - start : m_size - m_position;
        auto* copy = static_cast<char*>(QV_ALLOC_NOCLEAR(size_t(length + 1)));
        if (copy == nullptr) return -1;
        memcpy(copy, start, size_t(length));
        copy[length] = 0;
        RValue_SetString(out, copy);
        QV_FREE(copy);
        m_position += length + 1;
        return 0;
    }
    const int32_t n = size;
    uint8_t item[8];
    if (m_position + n > m_size) {
        if (!wrap) {
            RValue_SetReal(out, -3.0);
            return -1;
        }
        for (int32_t i = 0; i < n; ++i) {
            // Puts together an item that is split across the end, wrapping as often as needed, and
            // counts each lap in the phase.
            item[i] = m_data[m_position++];
            if (m_position == m_size) {
                m_position = 0;
                m_phase = (m_phase + m_size) % m_alignment;
            }
        }
    } else {
        memcpy(item, m_data + m_position, size_t(n));
        // An item that ends exactly at the end leaves the position equal to m_size; the next call
        // wraps it.
        m_position += n;
    }
    Decode(type, item, out);
    return 0;
}

// Reads at an offset without moving the position or applying alignment. When it returns false for
// an offset out of range, out is left as it was.
bool IBuffer::Peek(int64_t offset, int32_t type, RValue* out)
{
    if (offset < 0) return false;
    const bool wrap = m_type == eBufferKind_Wrap;
    if (wrap) {
        if (m_size <= 0) return false;
        offset %= m_size;
    }
    if (type == eBuffer_String || type == eBuffer_Text) {
        if (offset >= m_size) return false;
        const uint8_t* start = m_data + offset;
        const void* zero = memchr(start, 0, size_t(m_size - offset));
        const int64_t length = zero ? static_cast<const uint8_t*>(zero) - start : m_size - offset;
        auto* copy = static_cast<char*>(QV_ALLOC_NOCLEAR(size_t(length + 1)));
        if (copy == nullptr) return false;
        memcpy(copy, start, size_t(length));
        copy[length] = 0;
        // Callers may hand an unset value: nothing of it is released.
        RValue_SetUndefined(out);
        RValue_SetString(out, copy);
        QV_FREE(copy);
        return true;
    }
    const int32_t n = Buffer_TypeSize(type);
    // Written as a subtraction so that a huge offset can't overflow. If the item is larger than
    // the buffer, the right side is negative and every offset is refused.
    if (!wrap && offset > m_size - n) return false;
    RValue_SetReal(out, 0.0);
    if (n == 0) return false;
    uint8_t item[8];
    // The modulo matters only for wrap buffers; for other kinds the test above keeps offset + i
    // below the size.
    for (int32_t i = 0; i < n; ++i) item[i] = m_data[(offset + i) % m_size];
    Decode(type, item, out);
    return true;
}

// Stores at an offset without moving the position or growing the buffer. Outside a wrap buffer, an
// item that doesn't fit whole isn't written at all.
void IBuffer::Poke(int64_t offset, int32_t type, const RValue* value)
{
    if (offset < 0 || type < 1 || type > 13) return;
    uint8_t item[8];
    const char* text = nullptr;
    const int64_t n = Encode(type, value, item, &text);
    if (n < 0) return;
    const uint8_t* bytes = text != nullptr ? reinterpret_cast<const uint8_t*>(text) : item;
    if (m_type == eBufferKind_Wrap) {
        if (m_size <= 0) return;
        offset %= m_size;
        // Longer than the buffer: only the last size bytes survive anyway.
        const int64_t skip = n > m_size ? n - m_size : 0;
        UpdateUsed(offset + n);
        // Size 4, offset 1 and 10 bytes: the first 6 are skipped, and bytes 6 to 9 land at 3, 0, 1
        // and 2, just where a full pass would have left them.
        int64_t at = (offset + skip) % m_size;
        for (int64_t i = skip; i < n; ++i) {
            m_data[at] = bytes[i];
            if (++at == m_size) at = 0;
        }
        return;
    }
    if (offset > m_size - n) return;
    UpdateUsed(offset + n);
    if (n > 0) memcpy(m_data + offset, bytes, size_t(n));
}

// Takes bytes only and answers -4 for other types. It writes all of them or none: without room it
// returns -2, also on a wrap buffer, since this call doesn't wrap.
int32_t IBuffer::WriteArray(int32_t type, const void* memory, int64_t count)
{
    if (type != eBuffer_U8) return -4;
    if (count <= 0 || memory == nullptr) return 0;
    if (count > kBufferMaxSize - m_position) return -2;
    if (m_position + count > m_size) {
        if (m_type != eBufferKind_Grow) return -2;
        // Takes the larger of twice the size and the exact need, so one big write needs just one
        // resize.
        if (!Resize(std::min(std::max(2 * m_size, m_position + count), kBufferMaxSize))) return -2;
    }
    memcpy(m_data + m_position, memory, size_t(count));
    m_position += count;
    UpdateUsed(m_position);
    return 0;
}

// Null is written as a one-character string holding byte 4, so it stays distinct from an empty
// string.
int32_t IBuffer::WriteString(const char* text)
{
    RValue scratch;
    RValue_SetUndefined(&scratch);
    RValue_SetString(&scratch, text != nullptr ? text : "\x04");
    const int32_t code = Write(eBuffer_String, &scratch);
    RValue_Free(&scratch);
    return code;
}

// Returns a separate copy that the caller must release with QV_FREE, or null if the read or the
// allocation failed.
char* IBuffer::ReadString()
{
    RValue scratch;
    RValue_SetUndefined(&scratch);
    char* copy = nullptr;
    if (Read(eBuffer_String, &scratch) == 0 && RValue_GetKind(&scratch) == VALUE_STRING) {
        const char* s = RValue_StringText(&scratch);
        if (s == nullptr) s = "";
        const size_t length = strlen(s);
        copy = static_cast<char*>(QV_ALLOC_NOCLEAR(length + 1));
        if (copy != nullptr) memcpy(copy, s, length + 1);
    }
    RValue_Free(&scratch);
    return copy;
}

// Returns the number of bytes written. A grow buffer takes all or nothing, a wrap buffer takes
// all, and other kinds take what fits before the end.
int64_t IBuffer::WriteBytes(const void* memory, int64_t elementSize, int64_t count)
{
    if (memory == nullptr) return 0;
    int64_t n;
    if (elementSize <= 0 || count <= 0 || __builtin_mul_overflow(elementSize, count, &n)) n = 0;
    if (n <= 0) {
        // A zero, negative or overflowing byte count writes nothing but still marks everything
        // before the position as used.
        UpdateUsed(m_position);
        return 0;
    }
    const auto* src = static_cast<const uint8_t*>(memory);
    if (m_type == eBufferKind_Grow) {
        if (n > kBufferMaxSize - m_position) return 0;
        if (m_position + n > m_size && !Resize(m_position + n)) return 0;
        memcpy(m_data + m_position, src, size_t(n));
        m_position += n;
        UpdateUsed(m_position);
        return n;
    }
    if (m_size <= 0) return 0;
    if (m_type == eBufferKind_Wrap) {
        m_position %= m_size;
        int64_t done = 0;
        while (done < n) {
            // Copies up to the end, then goes on from the start. Size 8, position 6 and 5 bytes
            // make pieces of 2 and 3 and leave the position at 3.
            const int64_t piece = std::min(n - done, m_size - m_position);
            memcpy(m_data + m_position, src + done, size_t(piece));
            UpdateUsed(m_position + piece);
            m_position = (m_position + piece) % m_size;
            done += piece;
        }
        return n;
    }
    // Seek allows positions beyond the size, so this also keeps the subtraction below positive.
    if (m_position >= m_size) return 0;
    n = std::min(n, m_size - m_position);
    memcpy(m_data + m_position, src, size_t(n));
    m_position += n;
    UpdateUsed(m_position);
    return n;
}

int64_t IBuffer::ReadBytes(void* memory, int64_t n)
{
    if (memory == nullptr || n <= 0 || m_size <= 0) return 0;
    auto* out = static_cast<uint8_t*>(memory);
    if (m_type == eBufferKind_Wrap) {
        m_position %= m_size;
        int64_t done = 0;
        while (done < n) {
            const int64_t piece = std::min(n - done, m_size - m_position);
            memcpy(out + done, m_data + m_position, size_t(piece));
            m_position = (m_position + piece) % m_size;
            done += piece;
        }
        return n;
    }
    // The limit is the size rather than m_used, so bytes not yet written can be read as well.
    if (m_position >= m_size) return 0;
    n = std::min(n, m_size - m_position);
    memcpy(out, m_data + m_position, size_t(n));
    m_position += n;
    return n;
}

int64_t IBuffer::Seek(int32_t base, int64_t offset)
{
    switch (base) {
    case 0:
        // May lie past the size. Later reads and writes then treat it as the end, wrap it, or grow
        // the buffer.
        m_position = Clamp(offset, 0, kBufferMaxSize);
        m_phase = 0;
        break;
    case 1: {
        int64_t p = SatAdd(m_position, offset);
        if (m_type == eBufferKind_Wrap && m_size > 0 && (p < 0 || p >= m_size)) {
            // Laps around the buffer (negative going back) and the place in
            // it, by division: multiplying the laps back out can overflow.
            int64_t turns = p / m_size;
            // Size 10, alignment 4, position 3 and offset -5: p is -2 with 0 turns, corrected to 8
            // with -1 turns. The phase becomes -2 mod 4, which is 2.
            p %= m_size;
            if (p < 0) {
                p += m_size;
                --turns;
            }
            const int64_t a = m_alignment;
            m_phase = PosMod(m_phase + (turns % a) * (m_size % a), a);
        }
        m_position = Clamp(p, 0, kBufferMaxSize);
        break;
    }
    case 2:
        m_phase = 0;
        // The offset counts back from the end: 0 or less gives the end itself, and more than the
        // size gives the start.
        m_position = m_size - std::min(std::max<int64_t>(offset, 0), m_size);
        break;
    default: break;
    }
    return m_position;
}

// Stops at m_used, not at the size. The value is capped before the conversion so that a huge
// size_t can't turn negative.
void IBuffer::Seek(size_t position) { m_position = std::min<int64_t>(int64_t(std::min<size_t>(position, size_t(INT64_MAX))), m_used); }

bool IBuffer::Resize(int64_t size)
{
    if (size < 0 || size > kBufferMaxSize) return false;
    // The new block is allocated before anything changes, so a failure leaves the buffer as it
    // was.
    auto* block = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(size_t(size + m_alignment)));
    if (block == nullptr) return false;
    uint8_t* data = AlignUp(block, m_alignment);
    const int64_t keep = std::min(m_size, size);
    if (keep > 0) memcpy(data, m_data, size_t(keep));
    // The block comes uncleared, so the bytes beyond the kept data have to be zeroed here.
    memset(data + keep, 0, size_t(size - keep));
    // Borrowed memory isn't freed. From here on the buffer owns its block, even if it began over
    // memory from outside.
    if (m_owns && m_block != nullptr) QV_FREE(m_block);
    m_block = block;
    m_data = data;
    m_owns = true;
    m_size = size;
    m_blockLength = size + m_alignment;
    UpdateInlineEnd();
    // A position that no longer fits goes back to the start instead of to the new end.
    if (m_position >= size) {
        m_position = 0;
        m_phase = 0;
    }
    m_used = std::min(std::max(m_used, m_position), size);
    return true;
}

void IBuffer::Copy(int64_t sourceOffset, int64_t count, IBuffer* destination, int64_t destinationOffset,
                   bool onlyIfUsed)
{
    if (destination == nullptr) return;
    if (onlyIfUsed) {
        // Skips the copy when the range holds no used bytes. The unsigned casts turn a negative
        // offset into a huge one, which leaves nothing, and a negative count into one that covers
        // all the rest.
        const uint64_t from = std::min(uint64_t(sourceOffset), uint64_t(m_used));
        if (std::min(uint64_t(count), uint64_t(m_used) - from) == 0) return;
    }
    const bool grow = destination->m_type == eBufferKind_Grow || destination->m_size == 0;
    if (destination == this) {
        // The destination may move when it grows: copy from a snapshot.
        if (m_size <= 0) return;
        auto* snapshot = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(size_t(m_size)));
        if (snapshot == nullptr) return;
        memcpy(snapshot, m_data, size_t(m_size));
        Buffer_CopyRegion(this, snapshot, m_size, sourceOffset, count, destinationOffset, grow,
                          m_type == eBufferKind_Wrap, m_type == eBufferKind_Wrap);
        QV_FREE(snapshot);
        return;
    }
    Buffer_CopyRegion(destination, m_data, m_size, sourceOffset, count, destinationOffset, grow,
                      destination->m_type == eBufferKind_Wrap, m_type == eBufferKind_Wrap);
}

// Repeats one item over a range. A positive stride sets the distance between item starts;
// otherwise items are packed, each start rounded up to the alignment. A negative length means the
// whole buffer, and a last item that doesn't fit whole is left out.
void IBuffer::Fill(int64_t offset, int64_t length, int32_t type, const RValue* value, int64_t stride, bool zeroGaps)
{
    if (m_size <= 0 || type < 1 || type > 13) return;
    uint8_t item[8];
    const char* text = nullptr;
    int64_t n = Encode(type, value, item, &text);
    if (n <= 0) return;
    const uint8_t* bytes = text != nullptr ? reinterpret_cast<const uint8_t*>(text) : item;
    const bool wrap = m_type == eBufferKind_Wrap;
    if (length < 0) length = m_size;
    if (wrap) {
        offset = PosMod(offset, m_size);
        length = std::min(length, kBufferMaxSize);
    } else {
        if (offset < 0 || offset >= m_size) return;
        length = std::min(length, m_size - offset);
    }
    // Cuts the item to the stride so that it can't run into the next one.
    if (stride > 0 && n > stride) n = stride;
    // For a wrap buffer this may lie beyond the size. The cursor runs on unwrapped and is reduced
    // only when memory is touched.
    const int64_t end = offset + length;
    const int64_t a = m_alignment;
    auto zero = [&](int64_t from, int64_t to) {
        if (to <= from) return;
        if (zeroGaps) {
            if (!wrap) {
                memset(m_data + from, 0, size_t(to - from));
            } else {
                for (int64_t at = from; at < to;) {
                    const int64_t index = at % m_size;
                    const int64_t piece = std::min(to - at, m_size - index);
                    memset(m_data + index, 0, size_t(piece));
                    at += piece;
                }
            }
        }
        // A gap counts as used even when it isn't zeroed.
        UpdateUsed(wrap && to > m_size ? m_size : to);
    };
    int64_t cursor = offset;
    int64_t elementStart = offset;
    auto gap = [&]() {
        int64_t next = stride <= 0 ? (cursor + a - 1) / a * a : elementStart + stride;
        next = std::min(next, end);
        if (next > cursor) zero(cursor, next);
        cursor = std::max(cursor, next);
    };
    // A packed fill first moves an unaligned start up to the next multiple. With a stride, the
    // first item goes exactly at offset.
    if (stride <= 0 && offset % a != 0) gap();
    // Length 10, a 2-byte item and stride 4 from offset 0: items go to 0, 4 and 8, with 2 to 3 and
    // 6 to 7 as gaps.
    while (end - cursor >= n) {
        elementStart = cursor;
        if (!wrap) {
            if (n == 1) m_data[cursor] = bytes[0];
            else memcpy(m_data + cursor, bytes, size_t(n));
        } else {
            for (int64_t i = 0; i < n; ++i) m_data[(cursor + i) % m_size] = bytes[i];
        }
        cursor += n;
        UpdateUsed(wrap && cursor > m_size ? m_size : cursor);
        if (end - cursor >= n) gap();
    }
}

// Returns the destination offset reached, or -1 if nothing could be copied. source must not point
// into the destination's own block when that can grow, because Resize would free it; IBuffer::Copy
// passes a snapshot for this reason.
int64_t Buffer_CopyRegion(IBuffer* destination, const uint8_t* source, int64_t sourceSize, int64_t sourceOffset,
                          int64_t count, int64_t destinationOffset, bool grow, bool destinationWraps, bool sourceWraps)
{
    if (destination == nullptr || source == nullptr || sourceSize <= 0 || sourceOffset >= sourceSize) return -1;
    if (count < 0) count = sourceSize;
    count = std::min(count, kBufferMaxSize);
    if (sourceWraps) {
        // The count isn't limited for a wrapping source, so it may exceed the source size and
        // repeat the data.
        sourceOffset = PosMod(sourceOffset, sourceSize);
    } else {
        sourceOffset = Clamp(sourceOffset, 0, sourceSize - 1);
        count = std::min(count, sourceSize - sourceOffset);
    }
    // grow takes effect only on the grow kind; any other kind with size 0 is refused below.
    if (grow && destination->BufferType() == eBufferKind_Grow) {
        destinationOffset = Clamp(destinationOffset, 0, kBufferMaxSize);
        if (count > kBufferMaxSize - destinationOffset) return -1;
        if (destinationOffset + count > int64_t(destination->BufferSize()) &&
            !destination->Resize(destinationOffset + count))
            return -1;
    } else {
        const int64_t size = int64_t(destination->BufferSize());
        if (size == 0) return -1;
        if (destinationWraps) {
            destinationOffset = PosMod(destinationOffset, size);
        } else {
            destinationOffset = std::max<int64_t>(destinationOffset, 0);
            if (destinationOffset >= size) return -1;
            count = std::min(count, size - destinationOffset);
        }
    }
    const int64_t size = int64_t(destination->BufferSize());
    // Fetched only now, since Resize may have moved the block.
    uint8_t* data = destination->DataBlock();
    if (sourceOffset + count <= sourceSize && destinationOffset + count <= size) {
        if (count > 0) memmove(data + destinationOffset, source + sourceOffset, size_t(count));
        destination->UpdateUsed(destinationOffset + count);
        return destinationOffset + count;
    }
    int64_t left = count;
    while (left > 0) {
        // Each piece stops at the nearest of the count, the destination's end and the source's
        // end. Source size 4 from 2, destination size 8 from 5 and count 6 give pieces of 2, 1 and
        // 3, ending at offset 3.
        const int64_t piece = std::min({left, size - destinationOffset, sourceSize - sourceOffset});
        memmove(data + destinationOffset, source + sourceOffset, size_t(piece));
        destination->UpdateUsed(destinationOffset + piece);
        destinationOffset = (destinationOffset + piece) % size;
        sourceOffset = (sourceOffset + piece) % sourceSize;
        left -= piece;
    }
    return destinationOffset;
}

// ---------------------------------------------------------------------------

int32_t CFastBuffer::WriteSlow(int32_t type, const RValue* value)
{
    // Only bytes are handled, with no growth, wrapping or alignment: other types give -4 and a
    // position at the end gives -2.
    if (type != eBuffer_U8) return -4;
    if (m_position >= m_size) return -2;
    if (m_position >= m_used) m_used = m_position + 1;
    // Keeps the low 8 bits: 300 is stored as 44 and -1 as 255.
    m_data[m_position++] = uint8_t(Arg_GetInt32(1, value, 0));
    return 0;
}

int32_t CFastBuffer::ReadSlow(int32_t type, RValue* out)
{
    // Set first, so out holds 0 whenever the read fails. The end is reported as -2 here, without
    // the -3 that IBuffer::ReadSlow puts in out.
    RValue_SetReal(out, 0.0);
    if (type != eBuffer_U8) return -4;
    if (m_position >= m_size) return -2;
    RValue_SetReal(out, m_data[m_position++]);
    return 0;
}

bool CFastBuffer::Peek(int64_t offset, int32_t type, RValue* out)
{
    // Unlike IBuffer::Peek, an offset out of range leaves 0 in out.
    RValue_SetReal(out, 0.0);
    if (type != eBuffer_U8 || offset < 0 || offset >= m_size) return false;
    RValue_SetReal(out, m_data[offset]);
    return true;
}

void CFastBuffer::Poke(int64_t offset, int32_t type, const RValue* value)
{
    if (type != eBuffer_U8 || offset < 0 || offset >= m_size) return;
    // A write beyond m_used raises it to just past this byte, so the bytes between count as used
    // too.
    if (offset >= m_used) m_used = offset + 1;
    m_data[offset] = uint8_t(Arg_GetInt32(1, value, 0));
}
