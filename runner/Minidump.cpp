/*
 * Writes a minidump of the running process to an open file descriptor, using static buffers
 * throughout. Minidump_Write reads the memory map into s_regions, then builds the header, stream
 * directory and streams in s_meta through the Meta builder. Raw memory goes after the metadata, so
 * its file offsets are filled in once the metadata has its final size. The file is then written in
 * the order those offsets assume: metadata, padding, stack, full-dump regions. Since the map, the
 * metadata and the blob lists are shared statics, two dumps must not run at once.
 */
#include "runner/Minidump.h"

#include <cerrno>
#include <cpuid.h>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Static storage: a signal handler may not allocate.
constexpr size_t kMapsSize = 512 * 1024;
// Mappings past this count are left out of the dump, as is map text beyond kMapsSize.
constexpr int kMaxRegions = 4096;
constexpr size_t kMetaSize = 1024 * 1024;
constexpr int kMaxModules = 512;
constexpr uint64_t kStackCap = 1024 * 1024;
constexpr uint64_t kFullMemoryCap = 1024ull * 1024 * 1024;

char s_maps[kMapsSize];
uint8_t s_meta[kMetaSize];

struct Region {
    uint64_t start, end, offset;
    bool read, write, priv;
    // Points into s_maps, so it holds until the next ReadMaps.
    const char* path; // "" when anonymous
};
Region s_regions[kMaxRegions];
int s_regionCount;

struct Blob {
    uint64_t address, size;
};
// Address and size of the saved stack; a size of 0 means no stack is written.
Blob s_stackBlob;
Blob s_fullBlobs[kMaxRegions];
int s_fullBlobCount;

// Stops at the first character that is not a hex digit and leaves p there: "1a-2f" gives 26 with p
// on the '-'.
uint64_t ParseHex(const char*& p)
{
    uint64_t v = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') v = v * 16 + uint64_t(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + uint64_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v = v * 16 + uint64_t(c - 'A' + 10);
        else return v;
    }
}

void ReadMaps()
{
    // Reset before the open, so a failed open leaves an empty region list and the dump goes on
    // without stack or modules.
    s_regionCount = 0;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t used = 0;
    for (;;) {
        // The kernel hands this file out in pieces, so it is read until end or error. One byte is
        // kept back for the terminator.
        const ssize_t n = read(fd, s_maps + used, kMapsSize - 1 - used);
        if (n <= 0) break;
        used += size_t(n);
        if (used >= kMapsSize - 1) break;
    }
    close(fd);
    s_maps[used] = 0;
    // "start-end perms offset dev inode   path"
    char* line = s_maps;
    while (*line != 0 && s_regionCount < kMaxRegions) {
        char* eol = line;
        while (*eol != 0 && *eol != '\n') ++eol;
        // Remembered before the newline is overwritten. The overwrite ends the line as a string,
        // which lets path point straight into the buffer.
        const bool more = *eol == '\n';
        *eol = 0;
        const char* p = line;
        Region r{};
        r.start = ParseHex(p);
        if (*p == '-') {
            ++p;
            r.end = ParseHex(p);
            if (*p == ' ') ++p;
            // The permissions are four characters such as "rw-p"; the last is 'p' for private or
            // 's' for shared.
            r.read = p[0] == 'r';
            r.write = p[1] == 'w';
            r.priv = p[3] == 'p';
            while (*p != 0 && *p != ' ') ++p;
            if (*p == ' ') ++p;
            r.offset = ParseHex(p);
            // Skip device and inode to the path.
            for (int field = 0; field < 2; ++field) {
                while (*p == ' ') ++p;
                while (*p != 0 && *p != ' ') ++p;
            }
            while (*p == ' ') ++p;
            r.path = p;
            // Empty ranges are dropped, so end - start is positive for each stored region.
            if (r.end > r.start) s_regions[s_regionCount++] = r;
        }
        if (!more) break;
        line = eol + 1;
    }
}

// The end address is exclusive. Returns null when no stored region holds the address.
const Region* RegionOf(uint64_t address)
{
    for (int i = 0; i < s_regionCount; ++i)
        if (address >= s_regions[i].start && address < s_regions[i].end) return &s_regions[i];
    return nullptr;
}

// Little-endian building in the metadata block.
class Meta {
public:
    void Reset() { m_used = 0; m_overflow = false; }
    uint32_t Used() const { return uint32_t(m_used); }
    bool Overflow() const { return m_overflow; }
    // Reserves n zeroed bytes (aligned to `align`); returns their offset.
    uint32_t Reserve(size_t n, size_t align = 4)
    {
        // Rounds up to a multiple of align, which must be a power of two: 13 used bytes with align
        // 4 give offset 16.
        const size_t at = (m_used + align - 1) & ~(align - 1);
        // Overflow sticks until Reset. Offset 0 is then harmless because Put and Bytes stop
        // writing, so callers need not check each reservation; Minidump_Write checks once before
        // any output.
        if (at + n > kMetaSize) {
            m_overflow = true;
            return 0;
        }
        // Clears the alignment gap as well. The block may hold bytes of an earlier dump, and
        // fields that are not set are expected to read as zero.
        memset(s_meta + m_used, 0, at + n - m_used);
        m_used = at + n;
        return uint32_t(at);
    }
    template <typename T>
    void Put(uint32_t at, T value)
    {
        // Copied bytewise because some 64-bit fields lie at offsets that are only 4-aligned.
        if (!m_overflow) memcpy(s_meta + at, &value, sizeof(T));
    }
    void Bytes(uint32_t at, const void* p, size_t n)
    {
        if (!m_overflow) memcpy(s_meta + at, p, n);
    }
    // A length-prefixed UTF-16 text; returns its offset.
    uint32_t String(const char* utf8)
    {
        // Decode UTF-8 (invalid bytes pass as U+FFFD) into UTF-16 units.
        uint32_t units = 0;
        // The length goes in front of the text but is known only at the end, so its place is
        // reserved here and filled last. Nothing else may be reserved in between, or the text
        // would not be contiguous.
        const uint32_t at = Reserve(4);
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p != 0;) {
            uint32_t cp = 0xFFFD;
            int extra = 0;
            if (*p < 0x80) cp = *p;
            else if ((*p & 0xE0) == 0xC0) { cp = *p & 0x1F; extra = 1; }
            else if ((*p & 0xF0) == 0xE0) { cp = *p & 0x0F; extra = 2; }
            else if ((*p & 0xF8) == 0xF0) { cp = *p & 0x07; extra = 3; }
            ++p;
            for (int i = 0; i < extra; ++i) {
                // The offending byte is not consumed and starts the next character. The
                // terminating zero fails this test too, so a sequence cut short does not run past
                // the end.
                if ((*p & 0xC0) != 0x80) { cp = 0xFFFD; break; }
                cp = (cp << 6) | (*p & 0x3F);
                ++p;
            }
            // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which gives 0xD83D
            // and 0xDE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                Put<uint16_t>(Reserve(2, 2), uint16_t(0xD800 + (cp >> 10)));
                Put<uint16_t>(Reserve(2, 2), uint16_t(0xDC00 + (cp & 0x3FF)));
                units += 2;
            } else {
                Put<uint16_t>(Reserve(2, 2), uint16_t(cp));
                ++units;
            }
        }
        Reserve(2, 2); // terminator, not counted
        // The length is in bytes, not units: "abc" stores 6.
        Put<uint32_t>(at, units * 2);
        return at;
    }

private:
    size_t m_used = 0;
    bool m_overflow = false;
};
Meta s_m;

// Straight to the kernel: the raw memory written here includes bytes that a
// sanitizer's write() wrapper would refuse to read (stack red zones).
ssize_t RawWrite(int fd, const void* data, size_t n)
{
    // The syscall wrapper returns -1 and sets errno on failure, which both callers rely on.
    const long r = syscall(SYS_write, fd, data, n);
    return ssize_t(r);
}

bool WriteAll(int fd, const void* data, size_t n, int* error)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = RawWrite(fd, p, n);
        if (w < 0) {
            // An interrupted write is retried; a short one continues from where it stopped.
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Memory of the process; a range that cannot be read is written as zeros so
// that the layout stays as announced.
bool WriteMemory(int fd, uint64_t address, uint64_t size, int* error)
{
    static const uint8_t zeros[4096] = {};
    while (size > 0) {
        // Works in pieces of at most 1 MiB, which also bounds how much a single unreadable address
        // turns into zeros.
        const size_t chunk = size > (1u << 20) ? (1u << 20) : size_t(size);
        const ssize_t w = RawWrite(fd, reinterpret_cast<const void*>(address), chunk);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EFAULT) {
            // The whole chunk is replaced by zeros, not just the page that failed, and the address
            // moves on by the same amount.
            size_t left = chunk;
            while (left > 0) {
                const size_t z = left > sizeof zeros ? sizeof zeros : left;
                if (!WriteAll(fd, zeros, z, error)) return false;
                left -= z;
            }
            address += chunk;
            size -= chunk;
            continue;
        }
        // A write that makes no progress is reported as EIO; retrying it could loop forever.
        if (w <= 0) {
            *error = w < 0 ? errno : EIO;
            return false;
        }
        address += uint64_t(w);
        size -= uint64_t(w);
    }
    return true;
}

// Fills the AMD64 context record at offset at. The record was reserved zeroed, so registers not
// set here read as 0.
void FillContext(uint32_t at, const ucontext_t* uc)
{
    const greg_t* g = uc->uc_mcontext.gregs;
    s_m.Put<uint32_t>(at + 48, 0x0010000F); // AMD64: control, integer, segments, floating point
    // One register slot packs the selectors in 16-bit fields, from the lowest: cs, gs, fs.
    const uint64_t csgsfs = uint64_t(g[REG_CSGSFS]);
    s_m.Put<uint16_t>(at + 56, uint16_t(csgsfs & 0xFFFF));        // cs
    s_m.Put<uint16_t>(at + 64, uint16_t((csgsfs >> 16) & 0xFFFF)); // gs
    s_m.Put<uint16_t>(at + 62, uint16_t((csgsfs >> 32) & 0xFFFF)); // fs
    s_m.Put<uint32_t>(at + 68, uint32_t(g[REG_EFL]));
    const struct {
        int reg;
        uint32_t offset;
    } order[] = {{REG_RAX, 120}, {REG_RCX, 128}, {REG_RDX, 136}, {REG_RBX, 144}, {REG_RSP, 152},
                 {REG_RBP, 160}, {REG_RSI, 168}, {REG_RDI, 176}, {REG_R8, 184},  {REG_R9, 192},
                 {REG_R10, 200}, {REG_R11, 208}, {REG_R12, 216}, {REG_R13, 224}, {REG_R14, 232},
                 {REG_R15, 240}, {REG_RIP, 248}};
    for (const auto& o : order) s_m.Put<uint64_t>(at + o.offset, uint64_t(g[o.reg]));
    // The pointer may be null when no floating-point state was saved; that area then stays zero.
    if (uc->uc_mcontext.fpregs != nullptr) {
        // The kernel's fxsave image has the layout of the context's
        // floating-point save area.
        s_m.Bytes(at + 256, uc->uc_mcontext.fpregs, 512);
        // The record holds mxcsr twice: here and inside the save area just copied.
        s_m.Put<uint32_t>(at + 52, uc->uc_mcontext.fpregs->mxcsr);
    }
}

// Reads one number and steps over a following dot, so three calls on "6.8.0-45" give 6, 8 and 0.
// Text without a leading digit gives 0.
uint32_t ParseVersionPart(const char*& p)
{
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + uint32_t(*p++ - '0');
    if (*p == '.') ++p;
    return v;
}

} // namespace

// Returns false with an errno value in errorOut on failure and leaves errorOut alone on success.
// Without a context the thread and exception streams are left out. A write failure can leave a
// partial file behind.
bool Minidump_Write(const MinidumpRequest& rq, int* errorOut)
{
    int error = 0;
    ReadMaps();
    s_m.Reset();
    const bool haveThread = rq.context != nullptr;
    // Three streams are present in every dump: system information, modules and the memory list.
    // The count must match the addStream calls below, because the directory is sized from it; a
    // full dump with a context has 6 entries, 72 bytes.
    const uint32_t streamCount = 3 + (haveThread ? 2 : 0) + (rq.full ? 1 : 0);

    const uint32_t header = s_m.Reserve(32);
    const uint32_t directory = s_m.Reserve(12 * size_t(streamCount));
    uint32_t nextStream = 0;
    auto addStream = [&](uint32_t type, uint32_t at, uint32_t size) {
        // Entries fill the directory in call order, each holding type, size and file offset.
        // Metadata starts the file, so an offset in s_meta is also a file offset.
        const uint32_t e = directory + 12 * nextStream++;
        s_m.Put<uint32_t>(e, type);
        s_m.Put<uint32_t>(e + 4, size);
        s_m.Put<uint32_t>(e + 8, at);
    };

    // System information.
    struct utsname un;
    const bool haveUname = uname(&un) == 0;
    const uint32_t sys = s_m.Reserve(56);
    s_m.Put<uint16_t>(sys, 9); // AMD64
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    uint32_t vendor[3] = {};
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // The vendor text reads in the order ebx, edx, ecx, not in register order.
        vendor[0] = ebx;
        vendor[1] = edx;
        vendor[2] = ecx;
    }
    uint32_t version = 0, features = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        version = eax;
        features = edx;
    }
    // Bits 8 to 11 hold the base family: a version of 0x906EA gives family 6 here and 0xEA in the
    // next field.
    s_m.Put<uint16_t>(sys + 2, uint16_t((version >> 8) & 0xF)); // family
    s_m.Put<uint16_t>(sys + 4, uint16_t(version & 0xFF));
    static unsigned long cpuMask[16];
    // The raw call returns the number of mask bytes filled in, which bounds the count below. On
    // failure it returns -1, the loop runs zero times and one processor is reported.
    const long maskBytes = syscall(SYS_sched_getaffinity, 0, sizeof cpuMask, cpuMask);
    int cpus = 0;
    for (long i = 0; i < maskBytes / long(sizeof(unsigned long)); ++i) cpus += __builtin_popcountl(cpuMask[i]);
    // The field is one byte wide, hence the limit of 255.
    s_m.Put<uint8_t>(sys + 6, uint8_t(cpus > 0 ? (cpus > 255 ? 255 : cpus) : 1));
    s_m.Put<uint8_t>(sys + 7, 1); // workstation
    if (haveUname) {
        const char* p = un.release;
        s_m.Put<uint32_t>(sys + 8, ParseVersionPart(p));
        s_m.Put<uint32_t>(sys + 12, ParseVersionPart(p));
        s_m.Put<uint32_t>(sys + 16, ParseVersionPart(p));
    }
    s_m.Put<uint32_t>(sys + 20, 0x8201); // Linux
    s_m.Put<uint32_t>(sys + 32, vendor[0]);
    s_m.Put<uint32_t>(sys + 36, vendor[1]);
    s_m.Put<uint32_t>(sys + 40, vendor[2]);
    s_m.Put<uint32_t>(sys + 44, version);
    s_m.Put<uint32_t>(sys + 48, features);
    // The text is placed after the fixed 56-byte record, and its offset is stored back into that
    // record.
    const uint32_t csd = s_m.String(haveUname ? un.version : "");
    s_m.Put<uint32_t>(sys + 24, csd);
    addStream(MD_SYSTEM_INFO, sys, 56);

    // The faulting thread, its context and its stack.
    const int32_t tid = rq.threadId != 0 ? rq.threadId : int32_t(syscall(SYS_gettid));
    uint32_t context = 0;
    uint32_t threadList = 0;
    s_stackBlob = Blob{0, 0};
    if (haveThread) {
        // A count followed by a single 48-byte thread entry. Its stack fields are set further
        // down, when the file offset is known.
        threadList = s_m.Reserve(4 + 48);
        context = s_m.Reserve(MD_CONTEXT_AMD64_SIZE, 16);
        FillContext(context, rq.context);
        const uint64_t rsp = uint64_t(rq.context->uc_mcontext.gregs[REG_RSP]);
        // If the stack pointer lies in no readable mapping, for example after it was corrupted,
        // the dump is still written, just without a stack.
        if (const Region* r = RegionOf(rsp); r != nullptr && r->read) {
            // The red zone below the stack pointer, up to the cap above it.
            const uint64_t start = rsp - 128 >= r->start ? (rsp - 128) & ~uint64_t(15) : r->start;
            // For an rsp of 0x1238 well inside its mapping, start is 0x11b0: 128 less, rounded
            // down to 16. At most 1 MiB from there is kept.
            const uint64_t end = r->end - start > kStackCap ? start + kStackCap : r->end;
            s_stackBlob = Blob{start, end - start};
        }
        s_m.Put<uint32_t>(threadList, 1);
        s_m.Put<uint32_t>(threadList + 4, uint32_t(tid));
        s_m.Put<uint32_t>(threadList + 4 + 40, MD_CONTEXT_AMD64_SIZE);
        s_m.Put<uint32_t>(threadList + 4 + 44, context);
        addStream(MD_THREAD_LIST, threadList, 4 + 48);

        const uint32_t ex = s_m.Reserve(168);
        s_m.Put<uint32_t>(ex, uint32_t(tid));
        // The signal number takes the place of the exception code.
        s_m.Put<uint32_t>(ex + 8, uint32_t(rq.signal));
        s_m.Put<uint64_t>(ex + 24, uint64_t(rq.context->uc_mcontext.gregs[REG_RIP]));
        // Two parameters are announced: the first stays 0 and the second, at offset 48, is the
        // fault address.
        s_m.Put<uint32_t>(ex + 32, 2);
        s_m.Put<uint64_t>(ex + 40 + 8, rq.faultAddress);
        s_m.Put<uint32_t>(ex + 160, MD_CONTEXT_AMD64_SIZE);
        s_m.Put<uint32_t>(ex + 164, context);
        addStream(MD_EXCEPTION, ex, 168);
    }

    // Modules: every mapped file, from its mapping at offset 0 to the end of
    // its last consecutive mapping.
    int moduleCount = 0;
    // Counted first because the entries must form one unbroken array; the path strings go behind
    // it. The test must stay in step with the one in the loop below.
    for (int i = 0; i < s_regionCount; ++i)
        if (s_regions[i].path[0] == '/' && s_regions[i].offset == 0 && moduleCount < kMaxModules) ++moduleCount;
    const uint32_t modules = s_m.Reserve(4 + 108 * size_t(moduleCount));
    int written = 0;
    for (int i = 0; i < s_regionCount && written < moduleCount; ++i) {
        const Region& r = s_regions[i];
        if (r.path[0] != '/' || r.offset != 0) continue;
        uint64_t end = r.end;
        // A file mapped at 0x1000-0x2000 and again at 0x2000-0x5000 becomes one module of size
        // 0x4000. The first region with another path, even an anonymous one, ends it.
        for (int j = i + 1; j < s_regionCount && strcmp(s_regions[j].path, r.path) == 0; ++j) end = s_regions[j].end;
        const uint32_t m = modules + 4 + 108 * uint32_t(written++);
        s_m.Put<uint64_t>(m, r.start);
        s_m.Put<uint32_t>(m + 8, uint32_t(end - r.start));
        s_m.Put<uint32_t>(m + 20, s_m.String(r.path));
    }
    s_m.Put<uint32_t>(modules, uint32_t(written));
    addStream(MD_MODULE_LIST, modules, 4 + 108 * uint32_t(moduleCount));

    // Memory list: the thread's stack.
    const uint32_t memoryCount = s_stackBlob.size > 0 ? 1 : 0;
    const uint32_t memoryList = s_m.Reserve(4 + 16 * size_t(memoryCount));
    s_m.Put<uint32_t>(memoryList, memoryCount);
    addStream(MD_MEMORY_LIST, memoryList, 4 + 16 * memoryCount);

    // Full dumps: the private writable memory.
    uint32_t memory64 = 0;
    s_fullBlobCount = 0;
    if (rq.full) {
        uint64_t total = 0;
        for (int i = 0; i < s_regionCount; ++i) {
            const Region& r = s_regions[i];
            // Names starting with "[v" are kernel mappings such as [vdso] and [vvar]; [heap] and
            // [stack] do not match and are kept.
            if (!r.read || !r.write || !r.priv || strncmp(r.path, "[v", 2) == 0) continue;
            // A region that would pass the 1 GiB total is skipped but the loop goes on, so smaller
            // ones after it can still fit.
            if (total + (r.end - r.start) > kFullMemoryCap) continue;
            total += r.end - r.start;
            s_fullBlobs[s_fullBlobCount++] = Blob{r.start, r.end - r.start};
        }
        memory64 = s_m.Reserve(16 + 16 * size_t(s_fullBlobCount), 8);
        s_m.Put<uint64_t>(memory64, uint64_t(s_fullBlobCount));
        addStream(MD_MEMORY64_LIST, memory64, 16 + 16 * uint32_t(s_fullBlobCount));
    }

    // Checked before the first write, so an overflow leaves the file untouched. No Reserve may
    // follow this point, since the offsets below depend on the final size.
    if (s_m.Overflow()) {
        *errorOut = ENOMEM;
        return false;
    }
    // Raw memory follows the metadata.
    uint64_t rva = (uint64_t(s_m.Used()) + 15) & ~uint64_t(15);
    // With 1001 metadata bytes, raw memory starts at 1008 after 7 bytes of padding.
    const uint32_t pad = uint32_t(rva - s_m.Used());
    if (haveThread) {
        s_m.Put<uint64_t>(threadList + 4 + 24, s_stackBlob.address);
        s_m.Put<uint32_t>(threadList + 4 + 32, uint32_t(s_stackBlob.size));
        s_m.Put<uint32_t>(threadList + 4 + 36, uint32_t(rva));
    }
    if (memoryCount == 1) {
        s_m.Put<uint64_t>(memoryList + 4, s_stackBlob.address);
        s_m.Put<uint32_t>(memoryList + 12, uint32_t(s_stackBlob.size));
        // The same offset as in the thread entry: both refer to one copy of the stack, so rva
        // advances once.
        s_m.Put<uint32_t>(memoryList + 16, uint32_t(rva));
        rva += s_stackBlob.size;
    }
    if (rq.full) {
        // This list has a single base offset and no offset per region. Readers add up the sizes,
        // so the regions must be written in array order without gaps.
        s_m.Put<uint64_t>(memory64 + 8, rva);
        for (int i = 0; i < s_fullBlobCount; ++i) {
            s_m.Put<uint64_t>(memory64 + 16 + 16 * uint32_t(i), s_fullBlobs[i].address);
            s_m.Put<uint64_t>(memory64 + 24 + 16 * uint32_t(i), s_fullBlobs[i].size);
        }
    }

    s_m.Put<uint32_t>(header, MD_SIGNATURE);
    s_m.Put<uint32_t>(header + 4, MD_VERSION);
    s_m.Put<uint32_t>(header + 8, streamCount);
    s_m.Put<uint32_t>(header + 12, directory);
    s_m.Put<uint32_t>(header + 20, uint32_t(syscall(SYS_time, nullptr)));
    s_m.Put<uint64_t>(header + 24, rq.full ? MINIDUMP_KIND_FULL : MINIDUMP_KIND_NORMAL);

    static const uint8_t zeros[16] = {};
    // From here on the output order must match the offsets assigned above, and the first failure
    // stops the rest.
    bool ok = WriteAll(rq.fd, s_meta, s_m.Used(), &error) && WriteAll(rq.fd, zeros, pad, &error);
    if (ok && memoryCount == 1) ok = WriteMemory(rq.fd, s_stackBlob.address, s_stackBlob.size, &error);
    for (int i = 0; ok && i < s_fullBlobCount; ++i)
        ok = WriteMemory(rq.fd, s_fullBlobs[i].address, s_fullBlobs[i].size, &error);
    if (!ok) *errorOut = error;
    return ok;
}
