/*
 * Sets up, shortens and enlarges a growable buffer while keeping its used size and position in
 * step.
 */
#include "data/MemoryBuffer.h"

#include <algorithm>

MemoryBuffer::MemoryBuffer(uint32_t alignment) : IBuffer(0, eBufferKind_Grow, int32_t(std::min<uint32_t>(alignment, 1024))) {}

MemoryBuffer::MemoryBuffer(const void* data, size_t size, uint32_t alignment) : MemoryBuffer(alignment)
{
    if (size > 0 && data != nullptr) {
        WriteBytes(data, 1, int64_t(std::min<size_t>(size, size_t(kBufferMaxSize))));
        Seek(0, 0);
    }
}

void MemoryBuffer::Truncate(size_t size)
{
    if (int64_t(size) < m_used) m_used = int64_t(size);
    // A position past the cut would lie beyond the used bytes, so it moves back: from 10,
    // Truncate(4) leaves it at 4.
    if (m_position > m_used) m_position = m_used;
}

void MemoryBuffer::Reserve(size_t capacity)
{
    const int64_t used = m_used, position = m_position;
    if (int64_t(capacity) > m_size && Resize(std::min<int64_t>(int64_t(capacity), kBufferMaxSize))) {
        m_used = used;
        m_position = position;
    }
}
