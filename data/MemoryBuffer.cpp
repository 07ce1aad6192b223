#include "data/MemoryBuffer.h"

#include <cstring>

#include "Platform/MemoryManager.h"
#include "vm/RValue.h"
#include "vm/RValueConvert.h"

namespace {

void PutLE(uint8_t* out, uint64_t bits, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

uint64_t GetLE(const uint8_t* in, int bytes)
{
    uint64_t bits = 0;
    for (int i = 0; i < bytes; ++i)
        bits |= static_cast<uint64_t>(in[i]) << (8 * i);
    return bits;
}

int ItemSize(int32_t type)
{
    switch (type) {
    case eBuffer_U32:
    case eBuffer_S32:
    case eBuffer_F32:
        return 4;
    case eBuffer_F64:
    case eBuffer_U64:
        return 8;
    default:
        return 0;
    }
}

// The script value of one item's little-endian bits.
void SetItem(int32_t type, uint64_t bits, RValue* out)
{
    switch (type) {
    case eBuffer_U32: RValue_SetReal(out, static_cast<double>(static_cast<uint32_t>(bits))); break;
    case eBuffer_S32: RValue_SetReal(out, static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(bits)))); break;
    case eBuffer_F32: {
        float f;
        const uint32_t b32 = static_cast<uint32_t>(bits);
        memcpy(&f, &b32, sizeof f);
        RValue_SetReal(out, f);
        break;
    }
    case eBuffer_F64: {
        double d;
        memcpy(&d, &bits, sizeof d);
        RValue_SetReal(out, d);
        break;
    }
    default: RValue_SetInt64(out, static_cast<int64_t>(bits)); break;
    }
}

} // namespace

MemoryBuffer::MemoryBuffer(uint32_t alignment) : m_alignment(alignment == 0 ? 1 : alignment) {}

MemoryBuffer::MemoryBuffer(const void* data, size_t size, uint32_t alignment) : MemoryBuffer(alignment)
{
    if (size > 0 && Place(0, size) != nullptr)
        memcpy(m_data, data, size);
}

MemoryBuffer::~MemoryBuffer() { QV_FREE(m_data); }

size_t MemoryBuffer::Aligned(size_t position) const
{
    return (position + m_alignment - 1) / m_alignment * m_alignment;
}

bool MemoryBuffer::WriteBytes(const void* bytes, size_t count)
{
    if (count == 0)
        return true;
    uint8_t* out = Place(m_position, count);
    if (out == nullptr)
        return false;
    memcpy(out, bytes, count);
    m_position += count;
    return true;
}

void MemoryBuffer::Reserve(size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    auto* grown = static_cast<uint8_t*>(QV_REALLOC(m_data, capacity));
    if (grown == nullptr)
        return;
    m_data = grown;
    m_capacity = capacity;
}

uint8_t* MemoryBuffer::Place(size_t start, size_t count)
{
    const size_t end = start + count;
    if (end > m_capacity) {
        size_t capacity = m_capacity < 64 ? 64 : m_capacity * 2;
        while (capacity < end)
            capacity *= 2;
        auto* grown = static_cast<uint8_t*>(QV_REALLOC(m_data, capacity));
        if (grown == nullptr)
            return nullptr;
        m_data = grown;
        m_capacity = capacity;
    }
    if (start > m_size)
        memset(m_data + m_size, 0, start - m_size);
    if (end > m_size)
        m_size = end;
    return m_data + start;
}

bool MemoryBuffer::ReadBytes(void* out, size_t count)
{
    if (m_position > m_size || m_size - m_position < count)
        return false;
    if (count > 0)
        memcpy(out, m_data + m_position, count);
    m_position += count;
    return true;
}

bool MemoryBuffer::Write(int32_t type, const RValue* value)
{
    if (type == eBuffer_String) {
        const char* text = RValue_GetKind(value) == VALUE_STRING ? RValue_StringText(value) : nullptr;
        return WriteString(text);
    }
    const int size = ItemSize(type);
    if (size == 0)
        return false;
    uint64_t bits;
    switch (type) {
    case eBuffer_F32: {
        const float f = static_cast<float>(RValue_ToReal(value));
        uint32_t b32;
        memcpy(&b32, &f, sizeof b32);
        bits = b32;
        break;
    }
    case eBuffer_U32:
    case eBuffer_S32:
        bits = static_cast<uint32_t>(RValue_ToInt32(value));
        break;
    case eBuffer_F64: {
        const double d = RValue_ToReal(value);
        memcpy(&bits, &d, sizeof bits);
        break;
    }
    default:
        bits = static_cast<uint64_t>(RValue_ToInt64(value));
        break;
    }
    const size_t start = Aligned(m_position);
    uint8_t* out = Place(start, static_cast<size_t>(size));
    if (out == nullptr)
        return false;
    PutLE(out, bits, size);
    m_position = start + static_cast<size_t>(size);
    return true;
}

bool MemoryBuffer::Read(int32_t type, RValue* out)
{
    if (type == eBuffer_String) {
        char* text = ReadString();
        if (text == nullptr) {
            RValue_SetUndefined(out);
            return false;
        }
        RValue_SetString(out, text);
        QV_FREE(text);
        return true;
    }
    const int size = ItemSize(type);
    const size_t start = Aligned(m_position);
    if (size == 0 || start > m_size || m_size - start < static_cast<size_t>(size)) {
        RValue_SetUndefined(out);
        return false;
    }
    SetItem(type, GetLE(m_data + start, size), out);
    m_position = start + static_cast<size_t>(size);
    return true;
}

bool MemoryBuffer::WriteString(const char* text)
{
    if (text == nullptr)
        text = "";
    const size_t length = strlen(text) + 1;
    const size_t start = Aligned(m_position);
    uint8_t* out = Place(start, length);
    if (out == nullptr)
        return false;
    memcpy(out, text, length);
    m_position = start + length;
    return true;
}

char* MemoryBuffer::ReadString()
{
    const size_t start = Aligned(m_position);
    if (start >= m_size)
        return nullptr;
    const void* zero = memchr(m_data + start, 0, m_size - start);
    if (zero == nullptr)
        return nullptr;
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(zero) - (m_data + start));
    auto* copy = static_cast<char*>(QV_ALLOC_NOCLEAR(length + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, m_data + start, length + 1);
    m_position = start + length + 1;
    return copy;
}

int64_t MemoryBuffer::BytesRemaining() const
{
    return m_position < m_size ? static_cast<int64_t>(m_size - m_position) : 0;
}

void MemoryBuffer::Seek(size_t position) { m_position = position < m_size ? position : m_size; }

void MemoryBuffer::Truncate(size_t size)
{
    if (size < m_size)
        m_size = size;
    if (m_position > m_size)
        m_position = m_size;
}

bool MemoryBuffer::Peek(int64_t offset, int32_t type, RValue* out) const
{
    const int size = ItemSize(type);
    if (size == 0 || offset < 0 || static_cast<uint64_t>(offset) > m_size ||
        m_size - static_cast<uint64_t>(offset) < static_cast<uint64_t>(size)) {
        RValue_SetUndefined(out);
        return false;
    }
    SetItem(type, GetLE(m_data + offset, size), out);
    return true;
}
