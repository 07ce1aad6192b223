// The binary buffer interface that value serialisation, the saved globals,
// the debugger and the vertex-buffer builtins read and write through. Items
// are little-endian and placed at the buffer's alignment.
#pragma once

#include <cstddef>
#include <cstdint>

struct RValue;

// Data-type codes of typed items.
// Buffer kinds: a wrap buffer's reads run around its end.
enum BufferKind : int32_t { eBufferKind_Fixed = 0, eBufferKind_Grow = 1, eBufferKind_Wrap = 2, eBufferKind_Fast = 3 };

enum BufferDataType : int32_t {
    eBuffer_U32 = 5, // unsigned 32-bit
    eBuffer_S32 = 6, // signed 32-bit
    eBuffer_F32 = 8, // 32-bit float
    eBuffer_F64 = 9, // 64-bit float
    eBuffer_String = 11, // zero-terminated text
    eBuffer_U64 = 12, // unsigned 64-bit
};

class IBuffer {
public:
    virtual ~IBuffer() = default;

    // Writes one typed item at the position (aligned first) and moves past
    // it. The 32-bit integer types take the value through the int32
    // conversion, F32 and F64 through the real conversion, U64 through the
    // int64 conversion, String the value's text (WriteString). False when
    // the item could not be stored.
    virtual bool Write(int32_t type, const RValue* value) = 0;

    // Reads one typed item at the position (aligned first) and moves past it.
    // The 32-bit types and F64 give a number, U64 an int64 value, String a
    // text. False, with
    // `out` undefined and the position unchanged, when fewer bytes remain
    // than the item needs or the type is not one of the above.
    virtual bool Read(int32_t type, RValue* out) = 0;

    // Writes the text and its zero terminator (a null text as empty).
    virtual bool WriteString(const char* text) = 0;

    // Reads a zero-terminated string and returns a copy of its text (engine
    // allocator; the caller frees it). Null, position unchanged, when no
    // terminator lies before the end of the data.
    virtual char* ReadString() = 0;

    // Raw bytes at the position (no alignment), moving past them. ReadBytes
    // is false, nothing read, when fewer than `count` bytes remain.
    virtual bool WriteBytes(const void* bytes, size_t count) = 0;
    virtual bool ReadBytes(void* out, size_t count) = 0;
    // The position shared by reads and writes; Seek clamps it to the data.
    virtual void Seek(size_t position) = 0;
    virtual size_t Position() const = 0;

    // Bytes between the position and the end of the data.
    virtual int64_t BytesRemaining() const = 0;

    // The data block (null while empty), its size in bytes (buffer_get_size)
    // and the bytes in use (buffer_get_used_size); the block holds at least
    // BufferSize() bytes.
    virtual uint8_t* DataBlock() = 0;
    virtual uint64_t BufferSize() const = 0;
    virtual uint64_t UsedSize() const = 0;
    virtual int32_t BufferType() const = 0;

    // Reads one typed item at a byte offset without moving the position;
    // false (out undefined) when it does not lie whole inside the data or
    // the type is not one of the codes above.
    virtual bool Peek(int64_t offset, int32_t type, RValue* out) const = 0;

    // Holders besides the buffer table (pages of run-time texture groups):
    // the buffer is not deleted through its slot while this is above 0.
    int32_t refCount = 0;
};
