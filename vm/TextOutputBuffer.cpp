#include "vm/TextOutputBuffer.h"

#include "Platform/MemoryManager.h"

#include <cstdio>
#include <cstring>

namespace {
// Each thread formats into its own buffer, so reports may be built on
// several threads at once.
thread_local char t_formatBuffer[TextOutputBuffer::kFormatLimit];
}

TextOutputBuffer::~TextOutputBuffer() { QV_FREE(m_buffer); }

void TextOutputBuffer::Output(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    AppendV(fmt, args);
    va_end(args);
}

const char* TextOutputBuffer::Append(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const char* piece = AppendV(fmt, args);
    va_end(args);
    return piece;
}

const char* TextOutputBuffer::AppendV(const char* fmt, va_list args)
{
    if (!fmt) return nullptr;
    // The arguments may point into this buffer (GetText of itself): format
    // first, then grow, so they are read before the buffer can move.
    int n = vsnprintf(t_formatBuffer, sizeof t_formatBuffer, fmt, args);
    if (n < 0) return nullptr;
    const uint32_t add = static_cast<uint32_t>(strlen(t_formatBuffer));

    if (!m_buffer) {
        m_buffer = static_cast<char*>(QV_ALLOC_NOCLEAR(m_capacity));
        if (!m_buffer) return nullptr;
        m_buffer[0] = '\0';
    }
    if (static_cast<uint64_t>(m_length) + add + 2 >= m_capacity) {
        const uint32_t capacity = m_capacity + add + 1024;
        char* grown = static_cast<char*>(QV_REALLOC(m_buffer, capacity));
        if (!grown) return nullptr;
        m_buffer = grown;
        m_capacity = capacity;
    }
    char* piece = m_buffer + m_length;
    memcpy(piece, t_formatBuffer, add + 1);
    m_length += add;
    return piece;
}
