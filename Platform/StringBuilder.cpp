/*
 * Grows a heap text buffer and appends text and decimal integers to it. Each append asks Reserve
 * for the write position, then copies the bytes, sets the terminator and advances m_length, which
 * Reserve leaves alone for text already there. When growth fails, the append changes none of the
 * fields and still returns the builder, so a chain of calls carries on without the lost piece.
 */
#include "Platform/StringBuilder.h"

#include "Platform/ErrorHook.h"
#include "Platform/MemoryManager.h"

#include <climits>
#include <cstring>

char* StringBuilder::Reserve(int32_t n)
{
    if (n < 0)
        n = 0;
    if (m_text != nullptr && m_capacity - m_length - 1 >= n)
        return m_text + m_length;

    // Grow by half. The text needs n + length bytes plus its terminator: a
    // capacity of exactly n + length (or 1.5 x a total of 1) would leave no
    // room for the zero, so the terminator is part of the bound.
    const int64_t needed = static_cast<int64_t>(n) + m_length + 1;
    // Capacity 16 grows to 24, and a first request for 10 bytes gets 15.
    int64_t capacity = m_capacity > 0 ? m_capacity + m_capacity / 2 : static_cast<int64_t>(n) + n / 2;
    if (capacity < needed) {
        capacity = (needed - 1) + (needed - 1) / 2;
        // A first request for 1 byte needs 2, yet both growth formulas give 1, so the bound itself
        // is taken.
        if (capacity < needed)
            capacity = needed;
    }
    // Near the int32 limit the spare half is given up first; only a need beyond the limit fails.
    if (capacity > INT32_MAX) {
        if (needed > INT32_MAX) {
            Platform_Error("Memory allocation failed: Attempting to allocate %llu bytes\n",
                static_cast<unsigned long long>(needed));
            return nullptr;
        }
        capacity = INT32_MAX;
    }

    char* text;
    if (m_text == nullptr) {
        text = static_cast<char*>(QV_ALLOC_NOCLEAR(static_cast<uint64_t>(capacity)));
        if (text == nullptr)
            return nullptr;
        m_length = 0;
        text[0] = '\0';
    } else {
        // The result stays in a local until checked, so a failure does not overwrite m_text with
        // null.
        text = static_cast<char*>(QV_REALLOC(m_text, static_cast<uint64_t>(capacity)));
        if (text == nullptr)
            return nullptr;
    }
    m_text = text;
    m_capacity = static_cast<int32_t>(capacity);
    return m_text + m_length;
}

StringBuilder& StringBuilder::AppendInt(int32_t value)
{
    // Digits are produced from the unsigned magnitude so that INT32_MIN works.
    char digits[12];
    // Filled from the back, since digits come out lowest first. Twelve bytes hold the longest
    // text, "-2147483648" (11 characters).
    char* end = digits + sizeof(digits);
    char* p = end;
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // Testing at the end lets 0 produce one digit.
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--p = '-';
    return Append(p, static_cast<int32_t>(end - p));
}

StringBuilder& StringBuilder::Append(const char* text, int32_t length)
{
    char* out = Reserve(length);
    if (out == nullptr)
        return *this;
    memcpy(out, text, static_cast<size_t>(length));
    out[length] = '\0';
    m_length += length;
    return *this;
}

StringBuilder& StringBuilder::Append(const char* text)
{
    const size_t length = strlen(text);
    if (length > static_cast<size_t>(INT32_MAX)) {
        Platform_Error("Memory allocation failed: Attempting to allocate %llu bytes\n",
            static_cast<unsigned long long>(length) + 1);
        return *this;
    }
    return Append(text, static_cast<int32_t>(length));
}

void StringBuilder::Free()
{
    if (m_text != nullptr)
        QV_FREE(m_text);
    // Cleared fields let the destructor run after an explicit Free, and let Reserve start afresh.
    m_text = nullptr;
    m_capacity = 0;
    m_length = 0;
}
