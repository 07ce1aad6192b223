// A growable IBuffer for engine-side streams (save games, layers, the GIF
// writer): the bytes written so far are its used size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/IBuffer.h"

class MemoryBuffer final : public IBuffer {
public:
    explicit MemoryBuffer(uint32_t alignment = 1);
    // A buffer holding a copy of `size` bytes, positioned at the start.
    MemoryBuffer(const void* data, size_t size, uint32_t alignment = 1);

    void SetBufferType(int32_t type)
    {
        m_type = type;
        UpdateInlineEnd();
    }
    // Forgets used bytes past `size` (the block keeps its size).
    void Truncate(size_t size);
    // Makes room for `capacity` bytes without changing the used bytes.
    void Reserve(size_t capacity);

    size_t Size() const { return size_t(UsedSize()); }
    const uint8_t* Data() const { return DataBlock(); }
};
