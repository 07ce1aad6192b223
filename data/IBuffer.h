// The engine's binary byte container: a block with a size, an alignment, a
// kind that decides what happens at the end (refuse, grow or wrap around),
// one read/write position and a used size. Scripts reach it through the
// buffer builtins; value serialisation, save games, the debugger, vertex
// buffers and the file layer read and write through the same object.
// Multi-byte items are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vm/RValue.h"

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
    virtual int32_t Write(int32_t type, const RValue* value);
    virtual int32_t Read(int32_t type, RValue* out);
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
    [[gnu::noinline]] int32_t WriteSlow(int32_t type, const RValue* value);
    [[gnu::noinline]] int32_t ReadSlow(int32_t type, RValue* out);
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
};

// A fixed byte buffer whose typed operations take only single bytes.
class CFastBuffer final : public IBuffer {
public:
    CFastBuffer(int64_t size, int32_t alignment) : IBuffer(size, eBufferKind_Fast, alignment) {}
    int32_t Write(int32_t type, const RValue* value) override;
    int32_t Read(int32_t type, RValue* out) override;
    bool Peek(int64_t offset, int32_t type, RValue* out) override;
    void Poke(int64_t offset, int32_t type, const RValue* value) override;
};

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
