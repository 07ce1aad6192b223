#include "Platform/OutputChannel.h"

#include "Platform/MemoryManager.h"
#include "host/debugger/DebuggerOutput.h"
#include "host/dialog/MessageBox.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

OutputChannel g_MainOutput(0);
OutputChannel g_DebugOutput(1);

namespace {

constexpr size_t kMessageBuffer = 4096;
constexpr uint32_t kCaptureSize = 32768;
constexpr uint32_t kCaptureLimit = 0x7fff;

// One lock serialises the stages of a message so that the capture buffer is
// never torn and the stages of one message keep their order.
std::mutex& OutputLock()
{
    static std::mutex m;
    return m;
}

// Output from inside output: a stage may print (a line sink that logs, the
// report of a failed capture allocation, a standard-output hook), and so may
// the channel settings be changed from a sink. The thread inside a message
// already holds the lock, so it does not take it again, and a message
// printed from inside a stage skips that stage: no lock is taken twice and
// no stage re-enters itself, so output never deadlocks or recurses without
// end. The inner message reaches the other stages at once.
enum Stage : uint32_t { STAGE_CAPTURE = 1, STAGE_SINK = 2, STAGE_DEBUGGER = 4, STAGE_STDOUT = 8 };
thread_local int t_outputDepth = 0;
thread_local uint32_t t_busyStages = 0;

// The output lock, unless this thread is inside a message and holds it.
class OutputLockHold {
public:
    OutputLockHold() : m_lock(OutputLock(), std::defer_lock)
    {
        if (t_outputDepth == 0) m_lock.lock();
        ++t_outputDepth;
    }
    ~OutputLockHold() { --t_outputDepth; }
    OutputLockHold(const OutputLockHold&) = delete;
    OutputLockHold& operator=(const OutputLockHold&) = delete;

private:
    std::unique_lock<std::mutex> m_lock;
};

// Marks a stage as running on this thread; false (and nothing marked) when
// it already is.
class StageRun {
public:
    explicit StageRun(Stage stage) : m_stage((t_busyStages & stage) == 0 ? static_cast<uint32_t>(stage) : 0u) { t_busyStages |= m_stage; }
    ~StageRun() { t_busyStages &= ~m_stage; }
    explicit operator bool() const { return m_stage != 0; }
    StageRun(const StageRun&) = delete;
    StageRun& operator=(const StageRun&) = delete;

private:
    uint32_t m_stage;
};

bool s_captureOn = true;
char* s_capture = nullptr;
uint32_t s_captureUsed = 0;
OutputLineSink s_lineSink = nullptr;
bool s_systemDebugger = false;
std::string s_logPath[2];
bool s_logOn[2] = {false, false};
void (*s_stdoutSink)(const char*, size_t) = nullptr;

std::string& WindowCaption()
{
    static std::string caption;
    return caption;
}

void WriteStdout(const char* text)
{
    std::string folded = Output::FoldLineEnds(text);
    if (s_stdoutSink) {
        s_stdoutSink(folded.data(), folded.size());
        return;
    }
    fwrite(folded.data(), 1, folded.size(), stdout);
    fflush(stdout);
}

} // namespace

void OutputChannel::Output(const char* fmt, ...)
{
    if (!fmt) return;
    va_list args;
    va_start(args, fmt);
    OutputV(fmt, args);
    va_end(args);
}

void OutputChannel::OutputV(const char* fmt, va_list args)
{
    if (!fmt) return;
    char message[kMessageBuffer];
    vsnprintf(message, sizeof message, fmt, args);
    const size_t len = strlen(message);

    OutputLockHold lock;

    if (s_captureOn) {
        if (StageRun stage{STAGE_CAPTURE}) {
            if (!s_capture) s_capture = static_cast<char*>(QV_ALLOC(kCaptureSize));
            if (s_capture && s_captureUsed + len < kCaptureLimit) {
                memcpy(s_capture + s_captureUsed, message, len + 1);
                s_captureUsed += static_cast<uint32_t>(len);
            }
        }
    }
    if (OutputLineSink sink = s_lineSink) {
        if (StageRun stage{STAGE_SINK}) sink(message);
    }
    if (s_systemDebugger) {
        if (StageRun stage{STAGE_DEBUGGER}) host::OutputDebugString(message);
    }
    if (s_logOn[m_fileOption & 1]) {
        if (FILE* f = fopen(s_logPath[m_fileOption & 1].c_str(), "a+")) {
            fprintf(f, "%s", message);
            fclose(f);
        }
    }
    if (StageRun stage{STAGE_STDOUT}) WriteStdout(message);
}

namespace Output {

void SetCaptureEnabled(bool on)
{
    OutputLockHold lock;
    s_captureOn = on;
}

bool CaptureEnabled() { return s_captureOn; }

std::string TakeCapture()
{
    OutputLockHold lock;
    std::string out;
    if (s_capture) out.assign(s_capture, s_captureUsed);
    s_captureUsed = 0;
    return out;
}

uint32_t CaptureLength()
{
    OutputLockHold lock;
    return s_captureUsed;
}

void SetLineSink(OutputLineSink sink)
{
    OutputLockHold lock;
    s_lineSink = sink;
}

void SetSystemDebuggerEnabled(bool on) { s_systemDebugger = on; }
bool SystemDebuggerEnabled() { return s_systemDebugger; }

void SetLogFile(uint8_t fileOption, const char* path)
{
    OutputLockHold lock;
    fileOption &= 1;
    s_logOn[fileOption] = path != nullptr;
    s_logPath[fileOption] = path ? path : "";
}

std::string FoldLineEnds(const char* in)
{
    std::string out;
    out.reserve(strlen(in));
    for (const char* p = in; *p; ++p) {
        if ((p[0] == '\r' && p[1] == '\n') || (p[0] == '\n' && p[1] == '\r')) {
            out.push_back('\n');
            ++p;
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

void SetStdoutSink(void (*sink)(const char*, size_t))
{
    OutputLockHold lock;
    s_stdoutSink = sink;
}

} // namespace Output

int sprintf_s(char* buffer, size_t size, const char* fmt, ...)
{
    if (!buffer || size == 0 || !fmt) return -1;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buffer, size, fmt, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return n;
}

void Window_SetCaption(const char* caption) { WindowCaption() = caption ? caption : ""; }
const char* Window_GetCaption() { return WindowCaption().c_str(); }

int ShowMessageBox(const char* text)
{
    return host::MessageBoxOK(Window_GetCaption(), text ? text : "");
}

static uint32_t s_crcTable[256];
static std::once_flag s_crcOnce;

void CRC32_InitTable()
{
    std::call_once(s_crcOnce, [] {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            s_crcTable[n] = c;
        }
    });
}

const uint32_t* CRC32_Table()
{
    CRC32_InitTable();
    return s_crcTable;
}

uint32_t CRC32_Update(uint32_t crc, const void* data, size_t len)
{
    const uint32_t* t = CRC32_Table();
    const auto* b = static_cast<const uint8_t*>(data);
    crc = ~crc;
    for (size_t i = 0; i < len; ++i) crc = t[(crc ^ b[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}
