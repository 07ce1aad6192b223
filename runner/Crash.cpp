/*
 * On a fatal signal, prints the script call stack, writes a minidump, reports its path and ends
 * the process. Crash_Install copies the settings into static storage and points the signals at
 * Handler, which runs the stack walker, then CreateMiniDump, then _exit. The handler takes its
 * settings from that static storage, and its text passes through Line, a fixed buffer flushed with
 * write(). The save area may be set before or after installing, because it is looked up at the
 * moment of the crash. Runner_RuntimeErrorHook is a separate way out that prints one message and
 * writes no dump.
 */
#include "runner/Crash.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runner/CommandLine.h"
#include "runner/Minidump.h"
#include "vm/CallStack.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = int(sizeof kSignals / sizeof kSignals[0]);
// Generous on purpose: CreateMiniDump alone puts two path buffers of at least PATH_MAX bytes on
// this stack, besides several 1 KiB Line buffers.
constexpr size_t kAltStackSize = 256 * 1024;

bool s_installed = false;
bool s_full = false;
char s_dumpDirectory[PATH_MAX]; // -minidumpdir, empty without
// The save area, published by whole buffers: the handler may interrupt a
// change, so it reads the buffer the index names, never one being written.
char s_saveAreas[2][PATH_MAX];
// Index of the buffer in force. The writer fills the other one and then stores its index with
// release order, which the handler's acquire load pairs with.
std::atomic<int> s_saveArea{0};
struct sigaction s_previous[kSignalCount];
stack_t s_previousStack;
alignas(16) char s_altStack[kAltStackSize];
// Set on entry to Handler and never cleared, since each way out of the handler is _exit.
volatile sig_atomic_t s_handling = 0;
CrashStackWalker s_walker = nullptr;

// --- async-signal-safe text output ------------------------------------------

class Line {
public:
    // Text that no longer fits is dropped without notice; a null pointer adds nothing.
    Line& Text(const char* s)
    {
        while (s != nullptr && *s != 0 && m_n < sizeof m_buf) m_buf[m_n++] = *s++;
        return *this;
    }
    // Digits are collected from the lowest up and copied out in reverse. `minDigits` must not
    // exceed 16, the size of `digits`. Hex(11, 8) gives "0000000b".
    Line& Hex(uint64_t v, int minDigits)
    {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v != 0);
        while (n < minDigits) digits[n++] = '0';
        while (n > 0 && m_n < sizeof m_buf) m_buf[m_n++] = digits[--n];
        return *this;
    }
    Line& Unsigned(uint64_t v)
    {
        // 20 digits hold the largest 64-bit value, 18446744073709551615.
        char digits[20];
        int n = 0;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0 && m_n < sizeof m_buf) m_buf[m_n++] = digits[--n];
        return *this;
    }
    Line& Signed(int64_t v)
    {
        if (v < 0) {
            Text("-");
            // Negating in unsigned arithmetic keeps INT64_MIN defined, where -v would overflow.
            return Unsigned(uint64_t(0) - uint64_t(v));
        }
        return Unsigned(uint64_t(v));
    }
    // The C library's %p: "(nil)" or 0x and lower-case digits.
    Line& Pointer(uint64_t v) { return v == 0 ? Text("(nil)") : Text("0x").Hex(v, 1); }
    void Print()
    {
        // write() may take only part of the text, so the loop goes on from what was accepted. An
        // interrupted call is repeated; another failure drops the rest, as there is nowhere to
        // report it.
        size_t done = 0;
        while (done < m_n) {
            const ssize_t w = write(STDOUT_FILENO, m_buf + done, m_n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += size_t(w);
        }
        m_n = 0;
    }
    const char* CStr()
    {
        // A full buffer gives up its last character for the terminator. The result points into
        // this Line and is valid only while the Line lives unchanged.
        m_buf[m_n < sizeof m_buf ? m_n : sizeof m_buf - 1] = 0;
        return m_buf;
    }

private:
    char m_buf[1024];
    size_t m_n = 0;
};

void Print(const char* text) { Line().Text(text).Print(); }

void PrintStackLine(const char* text, void*) { Line().Text(text).Text("\n").Print(); }

// The interpreter's own walk, formatted the way debug_get_callstack gives
// its entries.
void InterpreterStack(CrashStackLineFn line, void* user)
{
    struct Ctx {
        CrashStackLineFn line;
        void* user;
        // Entries still allowed: the callback returns false on the 256th, which stops the walk.
        int left;
    } ctx{line, user, 256};
    CallStack_Walk(
        [](const CallStackEntry& e, void* u) {
            Ctx& c = *static_cast<Ctx*>(u);
            Line text;
            text.Text(e.name != nullptr ? e.name : "");
            if (e.lineRecord != nullptr) text.Text(":").Signed(e.line);
            c.line(text.CStr(), c.user);
            return --c.left > 0; // a corrupted chain must not hold the handler
        },
        &ctx);
}

// Tries the getrandom system call first, then /dev/urandom for the bytes still missing, and fills
// what is left from a formula over the index and process id, so it cannot fail. `got` carries over
// between the stages, so random bytes already obtained are kept.
void FillRandom(uint8_t* out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const long r = syscall(SYS_getrandom, out + got, n - got, 0);
        if (r > 0) {
            got += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    if (got < n) {
        const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            while (got < n) {
                const ssize_t r = read(fd, out + got, n - got);
                if (r <= 0) break;
                got += size_t(r);
            }
            close(fd);
        }
    }
    // Never an all-zero name even without a random source.
    for (; got < n; ++got) out[got] = uint8_t(got * 37 + uint64_t(getpid()));
}

void CreateMiniDump(const siginfo_t* info, const ucontext_t* uc)
{
    char uuid[37];
    Crash_NewUuid(uuid);
    Print("CreateMiniDump called...\n");
    Line().Text("minidump - ").Text(uuid).Text("\n").Print();
    // Read now: the save area is known only once the game is loaded.
    const char* directory = s_dumpDirectory;
    if (directory[0] == 0) directory = s_saveAreas[s_saveArea.load(std::memory_order_acquire)];
    if (directory[0] == 0) directory = ".";
    // A directory of at most PATH_MAX - 1 bytes plus "/", 36 UUID characters, ".dmp" and the
    // terminator needs PATH_MAX + 41 bytes, so the path is not cut.
    char path[PATH_MAX + 64];
    Crash_DumpPath(path, sizeof path, directory, uuid);
    // The dump holds the process's memory: only the user may read it.
    mkdir(directory, 0700); // one that exists is fine; a failure shows in the open
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        Line().Text("CreateFile ").Text(path).Text(" failed. Error: ").Unsigned(uint32_t(errno)).Text(" \n").Print();
        return;
    }
    MinidumpRequest rq;
    rq.fd = fd;
    rq.full = s_full;
    rq.context = uc;
    rq.signal = info != nullptr ? info->si_signo : 0;
    rq.faultAddress = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    int error = 0;
    if (Minidump_Write(rq, &error))
        Print("Minidump created.\n");
    else
        Line().Text("MiniDumpWriteDump failed. Error: ").Unsigned(uint32_t(error)).Text(" \n").Print();
    char finalPath[PATH_MAX];
    char link[64];
    Line l;
    l.Text("/proc/self/fd/").Unsigned(uint64_t(fd));
    // The descriptor's link in /proc names the file the kernel really opened, as an absolute path
    // even when `directory` is ".". readlink adds no terminator, hence the byte held back and the
    // explicit 0 below. If it fails, the composed path is printed instead.
    strcpy(link, l.CStr());
    const ssize_t n = readlink(link, finalPath, sizeof finalPath - 1);
    finalPath[n > 0 ? n : 0] = 0;
    Line().Text("Minidump filepath is ").Text(n > 0 ? finalPath : path).Text(".\n").Print();
    close(fd);
}

void Handler(int sig, siginfo_t* info, void* context)
{
    // _exit rather than exit: it runs no atexit handlers and flushes no stdio buffers, neither of
    // which may be done from a signal handler.
    if (s_handling) _exit(1); // a fault inside the handler itself
    s_handling = 1;
    Print("\n");
    Print("Exception detected during headless!\n");
    Print("QVL stack frame is!\n");
    if (s_walker != nullptr) s_walker(PrintStackLine, nullptr);
    const auto* uc = static_cast<const ucontext_t*>(context);
    CreateMiniDump(info, uc);
    // REG_RIP ties this line to x86-64. The printed address is the interrupted instruction, not
    // the memory address that faulted, which goes into the dump request.
    const uint64_t pc = uc != nullptr ? uint64_t(uc->uc_mcontext.gregs[REG_RIP]) : 0;
    Line().Text("Exception happened code=").Hex(uint32_t(sig), 8).Text(" address=").Pointer(pc).Text("\n").Print();
    _exit(1);
}

} // namespace

void Runner_RuntimeErrorHook(int errorType, const char* sourceFile, int line, const char* module)
{
    Line()
        .Text("Error type ")
        .Signed(errorType)
        .Text(" at ")
        .Text(sourceFile != nullptr ? sourceFile : "(null)")
        .Text(" line ")
        .Signed(line)
        .Text(" in ")
        .Text(module != nullptr ? module : "(null)")
        .Print();
    _exit(1);
}

bool Crash_DumpPath(char* out, size_t size, const char* directory, const char* uuid)
{
    if (size == 0) return false;
    size_t n = 0;
    bool fits = true;
    auto put = [&](const char* s) {
        for (; *s != 0; ++s) {
            // One byte stays reserved for the terminator. Once a piece is cut, later pieces stop
            // here too, so the result is a plain prefix of the full path.
            if (n + 1 >= size) {
                fits = false;
                break;
            }
            out[n++] = *s;
        }
    };
    const size_t dirLength = strlen(directory);
    put(directory);
    // An empty directory would give a path in the root, which is why CreateMiniDump puts "." in
    // its place first.
    if (dirLength == 0 || (directory[dirLength - 1] != '/' && directory[dirLength - 1] != '\\')) put("/");
    put(uuid);
    put(".dmp");
    out[n] = 0;
    return fits;
}

void Crash_NewUuid(char out[37])
{
    uint8_t b[16];
    FillRandom(b, sizeof b);
    // Only the upper four bits are replaced: 0xA7 becomes 0x47.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40); // version 4
    b[8] = uint8_t((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    int o = 0;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, so the terminator
        // lands on out[36].
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = "0123456789abcdef"[b[i] >> 4];
        out[o++] = "0123456789abcdef"[b[i] & 0xF];
    }
    out[o] = 0;
}

void Crash_SetStackWalker(CrashStackWalker walker) { s_walker = walker; }

bool Crash_IsInstalled() { return s_installed; }

void Crash_SetSaveDirectory(const char* saveDirectory)
{
    const size_t n = saveDirectory != nullptr ? strlen(saveDirectory) : 0;
    // Calls must not overlap, as two of them would pick the same spare buffer.
    const int next = 1 - s_saveArea.load(std::memory_order_relaxed);
    // A cut path would name some other directory.
    if (n >= sizeof s_saveAreas[next]) s_saveAreas[next][0] = 0;
    else memcpy(s_saveAreas[next], saveDirectory != nullptr ? saveDirectory : "", n + 1);
    s_saveArea.store(next, std::memory_order_release);
}

void Crash_Install(const CommandLineOptions& options, const char* saveDirectory)
{
    // With the option off nothing changes: a handler from an earlier pass stays installed with its
    // earlier settings.
    if (!options.crashDump) return;
    s_full = options.fullCrashDump;
    const char* dumps = options.dumpDirectory != nullptr ? options.dumpDirectory : "";
    strncpy(s_dumpDirectory, dumps, sizeof s_dumpDirectory - 1);
    s_dumpDirectory[sizeof s_dumpDirectory - 1] = 0;
    Crash_SetSaveDirectory(saveDirectory);
    // A second registration would save Handler itself in s_previous, and Crash_Uninstall could
    // then no longer bring back the earlier dispositions.
    if (s_installed) return;
    if (s_walker == nullptr) s_walker = InterpreterStack;

    stack_t ss{};
    ss.ss_sp = s_altStack;
    ss.ss_size = kAltStackSize;
    // The alternate stack belongs to the calling thread. It lets the handler run even when the
    // fault is that thread's own stack overflow.
    sigaltstack(&ss, &s_previousStack);
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = Handler;
        sigemptyset(&sa.sa_mask);
        // NODEFER: a fault inside the handler reaches it again and ends the
        // process with the documented exit code instead of the default kill.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigaction(kSignals[i], &sa, &s_previous[i]);
    }
    s_installed = true;
}

void Crash_Uninstall()
{
    if (!s_installed) return;
    // Handlers go before the stack, so no signal reaches Handler once its stack has been taken
    // away.
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &s_previous[i], nullptr);
    sigaltstack(&s_previousStack, nullptr);
    s_installed = false;
}
