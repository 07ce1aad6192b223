// Growable zero-terminated text buffer used by the text builders (JSON
// writer, text forms of values, error reports). The terminator is always
// present once the buffer exists and is not counted in the length.
#pragma once

#include <cstdint>

struct StringBuilder {
    char* m_text = nullptr;
    int32_t m_capacity = 0; // bytes allocated, terminator included
    int32_t m_length = 0;   // bytes of text before the terminator

    StringBuilder() = default;
    StringBuilder(const StringBuilder&) = delete;
    StringBuilder& operator=(const StringBuilder&) = delete;
    ~StringBuilder() { Free(); }

    // Makes room for n more bytes plus the terminator; returns the position
    // after the text, or null when the buffer could not be grown.
    char* Reserve(int32_t n);
    // Appends the decimal text of value ('-' for negatives, no '+', no
    // leading zeros).
    StringBuilder& AppendInt(int32_t value);
    StringBuilder& Append(const char* text);
    StringBuilder& Append(const char* text, int32_t length);
    // Frees the buffer and zeroes all three fields.
    void Free();

    const char* Text() const { return m_text ? m_text : ""; }
    int32_t Length() const { return m_length; }
    int32_t Capacity() const { return m_capacity; }
};
