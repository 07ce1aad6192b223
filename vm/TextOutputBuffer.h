// An output channel that collects its text in one growing heap buffer
// instead of printing it. Error reports and the unhandled-exception report
// are built with it, then shown or thrown as a whole.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "Platform/OutputChannel.h"

class TextOutputBuffer : public OutputChannel {
public:
    static constexpr uint32_t kInitialCapacity = 102400;
    // One formatted piece is cut at this many bytes (terminator included).
    static constexpr uint32_t kFormatLimit = 16384;

    TextOutputBuffer() : OutputChannel(0) {}
    ~TextOutputBuffer() override;
    TextOutputBuffer(const TextOutputBuffer&) = delete;
    TextOutputBuffer& operator=(const TextOutputBuffer&) = delete;

    bool IsReady() const override { return true; }
    void Output(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));

    // Appends formatted text; returns the appended piece inside the buffer
    // (valid until the next append), or null when the buffer could not grow.
    const char* Append(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    const char* AppendV(const char* fmt, va_list args);

    // The whole text ("" before the first append).
    const char* GetText() const { return m_buffer ? m_buffer : ""; }
    uint32_t Length() const { return m_length; }
    uint32_t Capacity() const { return m_capacity; }

private:
    uint32_t m_capacity = kInitialCapacity;
    char* m_buffer = nullptr; // made on the first append
    uint32_t m_length = 0;
};
