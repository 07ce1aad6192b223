// A growable in-memory IBuffer: one position shared by reads and writes, the
// data ending at the furthest byte written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/IBuffer.h"

class MemoryBuffer final : public IBuffer {
public:
    explicit MemoryBuffer(uint32_t alignment = 1);
    // A buffer holding a copy of `size` bytes, positioned at the start.
    MemoryBuffer(const void* data, size_t size, uint32_t alignment = 1);
    ~MemoryBuffer() override;
    MemoryBuffer(const MemoryBuffer&) = delete;
    MemoryBuffer& operator=(const MemoryBuffer&) = delete;

    bool Write(int32_t type, const RValue* value) override;
    bool Read(int32_t type, RValue* out) override;
    bool WriteString(const char* text) override;
    char* ReadString() override;
    int64_t BytesRemaining() const override;
    uint8_t* DataBlock() override { return m_data; }
    uint64_t BufferSize() const override { return m_size; }
    uint64_t UsedSize() const override { return m_size; }
    int32_t BufferType() const override { return m_type; }
    bool Peek(int64_t offset, int32_t type, RValue* out) const override;
    void SetBufferType(int32_t type) { m_type = type; }

    void Seek(size_t position) override;
    // Cuts the data to `size` bytes (when shorter than it is).
    void Truncate(size_t size);
    // Grows the data as needed; false when it cannot grow.
    bool WriteBytes(const void* bytes, size_t count) override;
    bool ReadBytes(void* out, size_t count) override;
    // Makes room for `capacity` bytes without changing the data.
    void Reserve(size_t capacity);

    size_t Position() const override { return m_position; }
    size_t Size() const { return m_size; }
    const uint8_t* Data() const { return m_data; }

private:
    size_t Aligned(size_t position) const;
    // Makes [start, start + count) writable, zero-filling any gap; returns
    // the write address or null.
    uint8_t* Place(size_t start, size_t count);

    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    size_t m_position = 0;
    uint32_t m_alignment;
    int32_t m_type = eBufferKind_Grow;
};
