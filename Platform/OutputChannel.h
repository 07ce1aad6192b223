// The engine's two log channels (main and debug). Every message is formatted
// once and fanned out to the debugger capture buffer, the overlay's line
// sink, the system debugger, the channel's log file and standard output.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

class OutputChannel {
public:
    // fileOption: 0 follows "-output", 1 follows "-debugoutput".
    explicit constexpr OutputChannel(uint8_t fileOption) : m_fileOption(fileOption) {}
    virtual ~OutputChannel() = default;

    virtual bool IsReady() const { return true; }
    virtual void Output(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void OutputV(const char* fmt, va_list args);

    uint8_t FileOption() const { return m_fileOption; }

private:
    uint8_t m_fileOption;
};

extern OutputChannel g_MainOutput;
extern OutputChannel g_DebugOutput;

// Shorthands used throughout the engine.
#define QV_LOG(...) g_MainOutput.Output(__VA_ARGS__)
#define QV_DEBUG_LOG(...) g_DebugOutput.Output(__VA_ARGS__)

using OutputLineSink = void (*)(const char* text);

namespace Output {
// Capture buffer drained by the remote debugger: on at process start.
void SetCaptureEnabled(bool on);
bool CaptureEnabled();
// Takes the captured text and empties the buffer.
std::string TakeCapture();
uint32_t CaptureLength();

void SetLineSink(OutputLineSink sink);
void SetSystemDebuggerEnabled(bool on);
bool SystemDebuggerEnabled();
// Log file of a channel (0 main, 1 debug); a null path turns it off.
void SetLogFile(uint8_t fileOption, const char* path);

// Standard output receives line ends folded: CR LF and LF CR become LF.
// Exposed for tests: folds `in` into the returned text.
std::string FoldLineEnds(const char* in);

// Replaces standard output as the last stage (tests); null restores stdout.
void SetStdoutSink(void (*sink)(const char* text, size_t len));
}

// Bounded formatted print; returns the number of characters written, or -1
// when the text did not fit or the arguments were invalid.
int sprintf_s(char* buffer, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Shows a modal, top-most message box titled with the game window's caption.
int ShowMessageBox(const char* text);

// The game window's caption (UTF-8).
void Window_SetCaption(const char* caption);
const char* Window_GetCaption();

// CRC-32 of ISO 3309 / zlib (reflected polynomial 0xEDB88320).
void CRC32_InitTable();
const uint32_t* CRC32_Table();
uint32_t CRC32_Update(uint32_t crc, const void* data, size_t len);
