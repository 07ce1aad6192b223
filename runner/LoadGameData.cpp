#include "runner/LoadGameData.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "Platform/FirstFailure.h"
#include "Platform/OutputChannel.h"
#include "Platform/Prefault.h"
#include "Platform/WorkerPool.h"
#include "runner/CommandLine.h"
#include "runner/Extensions.h"
#include "runner/GamePrepare.h"
#include "gamedata/Registration.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

GameData g_GameData;

bool g_CodeChunkPresent = false;
int32_t g_VariGlobalCount = 0;
int32_t g_VariInstanceCount = 0;
int32_t g_VariLocalsMaximum = 0;
CodeIndexList g_GlobalInitScripts;
CodeIndexList g_GameEndScripts;
std::vector<const char*> g_FeatureList;
std::vector<EmbeddedImage> g_EmbeddedImages;
const EmbeddedImage* g_FallbackTexture = nullptr;
const uint8_t* g_TPAGBody = nullptr;
uint32_t g_TPAGLength = 0;
std::vector<KeptChunk> g_KeptChunks;
CScriptObject* g_ObjectContainer = nullptr;

// Defined with the header readers.
bool GEN8_ReadPrescan(const ChunkView& body);

namespace {

void (*s_registerBuiltins)() = InitQVLFunctions;
void (*s_fatalExit)(int) = nullptr;
// Set by Loader_ChunkError: the chunk being read was refused.
bool s_chunkRefused = false;
bool s_refusalsToStderr = true;
// A table the load fills whole (a million entries and more in a large
// game). Large ones get a mapping of their own on huge pages: filling it then
// takes a fault per 2 MB rather than per 4 KB, which on several threads at
// once also contend for the page tables. The block is kept for the next load
// when it is large enough; entries are not cleared, every one is written.
template <typename T>
class LoadTable {
public:
    ~LoadTable() { Release(); }
    // Room for n entries, contents undefined; false when out of memory.
    bool Resize(size_t n)
    {
        if (n > m_room) {
            Release();
            if (!Allocate(n)) return false;
        }
        m_size = n;
        return true;
    }
    void Clear() { m_size = 0; }
    bool Empty() const { return m_size == 0; }
    size_t Size() const { return m_size; }
    T* Data() { return m_data; }
    T& operator[](size_t i) { return m_data[i]; }

private:
    static constexpr size_t kHuge = size_t(2) << 20;
    bool Allocate(size_t n)
    {
        const size_t bytes = n * sizeof(T);
#if defined(__linux__)
        if (bytes >= 2 * kHuge) {
            // Whole huge pages, aligned: the region is one more than needed.
            const size_t mapped = ((bytes + kHuge - 1) & ~(kHuge - 1)) + kHuge;
            void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (region == MAP_FAILED) return false;
            const auto aligned = (reinterpret_cast<uintptr_t>(region) + kHuge - 1) & ~uintptr_t(kHuge - 1);
            madvise(reinterpret_cast<void*>(aligned), mapped - kHuge, MADV_HUGEPAGE);
            m_region = region;
            m_mapped = mapped;
            m_data = reinterpret_cast<T*>(aligned);
            m_room = (mapped - (aligned - reinterpret_cast<uintptr_t>(region))) / sizeof(T);
            return true;
        }
#endif
        m_data = static_cast<T*>(malloc(bytes != 0 ? bytes : 1));
        m_room = m_data != nullptr ? n : 0;
        return m_data != nullptr;
    }
    void Release()
    {
#if defined(__linux__)
        if (m_region != nullptr) munmap(m_region, m_mapped);
        else
#endif
            free(m_data);
        m_region = nullptr;
        m_mapped = 0;
        m_data = nullptr;
        m_room = m_size = 0;
    }
    void* m_region = nullptr;
    size_t m_mapped = 0;
    T* m_data = nullptr;
    size_t m_room = 0;
    size_t m_size = 0;
};
// The string table as text-record addresses.
LoadTable<const uint8_t*> s_stringTable;
struct InstalledReader {
    uint32_t tag;
    ChunkReader reader;
    ChunkReset reset;
};
std::vector<InstalledReader> s_readers;
// Members of the object container take ids far above any variable slot, so
// they never meet a name.
constexpr int32_t kContainerSlotBase = 0x7000000;
int32_t s_containerCount = 0;
// The pre-scan refused the current image: its code may be half patched, so
// the full load refuses it too.
bool s_imageRefused = false;
bool s_variablesInBulk = false;

constexpr uint32_t kGEN7 = ChunkTag("GEN7"), kGEN8 = ChunkTag("GEN8"), kGENL = ChunkTag("GENL");
constexpr uint32_t kSTRG = ChunkTag("STRG"), kCODE = ChunkTag("CODE"), kVARI = ChunkTag("VARI");
constexpr uint32_t kFUNC = ChunkTag("FUNC"), kEXTN = ChunkTag("EXTN");
constexpr uint64_t kTexturePageEntrySize = 22; // eleven 16-bit fields

// Unresolvable names end the start: the report, then exit code 1.
[[noreturn]] void FatalUnresolved(const char* fmt, const char* name)
{
    Loader_Refuse(fmt, name != nullptr ? name : "");
    fflush(nullptr);
    if (s_fatalExit != nullptr) s_fatalExit(1);
    std::exit(1);
}

// The low `bits` bits of the word as a signed number (bits in 1..32).
int64_t SignExtend(uint32_t word, int bits)
{
    return int64_t(int32_t(word << (32 - bits)) >> (32 - bits));
}

// Distinct occurrences are distinct instructions of at least 8 bytes, so
// the occurrences of one chunk's chains together cannot outnumber the code's
// length / 8; a count beyond that is refused before anything is walked.
uint64_t s_occurrenceBudget = 0;
// The CODE chunk the chains are walked in, found once per list rather than
// once per chain (a large list has a million chains).
const GameChunk* s_chainCode = nullptr;

void ResetOccurrenceBudget()
{
    s_chainCode = g_GameData.Find(ChunkTag("CODE"));
    s_occurrenceBudget = s_chainCode != nullptr ? s_chainCode->length / 8 : 0;
}

bool TakeOccurrences(const GameChunk& chunk, const char* name, uint32_t count)
{
    if (count > s_occurrenceBudget) {
        Loader_ChunkError(chunk, "%s has %u occurrences, more than the code can hold", name, count);
        return false;
    }
    s_occurrenceBudget -= count;
    return true;
}

// Occurrence chains. Every visit is checked against the CODE chunk before
// anything is read or written there; the walk takes exactly `count` steps,
// so a chain that loops or leaves the code cannot run on.
bool PatchVariableChain(const GameChunk& chunk, const char* name, uint32_t first, uint32_t count, int32_t id,
                        int distanceBits)
{
    if (!TakeOccurrences(chunk, name, count)) return false;
    const GameChunk* code = s_chainCode;
    uint8_t* base = g_GameData.MutableBase();
    // A visit holds a whole instruction: at in [lo, last].
    const int64_t lo = code != nullptr ? int64_t(code->body) : 1;
    const int64_t last = code != nullptr ? int64_t(code->body) + int64_t(code->length) - 8 : 0;
    int64_t at = first;
    for (uint32_t k = 0; k < count; ++k) {
        if (at < lo || at > last) {
            Loader_ChunkError(chunk, "occurrence %u of variable %s at %lld lies outside the code", k, name,
                              static_cast<long long>(at));
            return false;
        }
        uint32_t word;
        memcpy(&word, base + at + 4, 4);
        const uint32_t patched = (word & 0xF8000000u) | (uint32_t(id) & 0x07FFFFFFu);
        memcpy(base + at + 4, &patched, 4);
        at += SignExtend(word, distanceBits);
    }
    return true;
}

// FUNC, version 15 and later: the occurrence addresses the operand, the
// instruction is the word before it.
bool PatchFunctionChain(const GameChunk& chunk, const char* name, uint32_t first, uint32_t count, int32_t id,
                        bool newFormat)
{
    if (!TakeOccurrences(chunk, name, count)) return false;
    const GameChunk* code = s_chainCode;
    uint8_t* base = g_GameData.MutableBase();
    int64_t at = first;
    for (uint32_t k = 0; k < count; ++k) {
        const int64_t instruction = newFormat ? at - 4 : at;
        if (code == nullptr || instruction < 0 || !GameData::InChunk(*code, uint64_t(instruction), 8)) {
            Loader_ChunkError(chunk, "occurrence %u of function %s at %lld lies outside the code", k, name,
                              static_cast<long long>(at));
            return false;
        }
        uint32_t word, operand;
        memcpy(&word, base + instruction, 4);
        memcpy(&operand, base + instruction + 4, 4);
        uint32_t value = uint32_t(id);
        if (newFormat && int16_t(word & 0xFFFF) == -11) value |= 0x5000000u;
        memcpy(base + instruction + 4, &value, 4);
        at += int32_t(operand);
    }
    return true;
}

bool ReadStringTable(const ChunkView& v)
{
    uint32_t n;
    if (!v.List(0, 4, &n)) {
        Loader_ChunkError(v.Chunk(), "the string list does not fit in the chunk");
        return false;
    }
    // Each record is checked where it lies, one cache miss apiece in a large
    // file: the records are checked on several threads, and the first bad
    // one in list order is reported. Every entry is written before the table
    // is used (a failure empties it), so it is not cleared first.
    if (!s_stringTable.Resize(n)) {
        Loader_ChunkError(v.Chunk(), "no memory for %u strings", n);
        return false;
    }
    const uint8_t* list = v.Body() + 4;
    struct NoState {};
    const int64_t bad = FindFirstFailure<NoState>(
        n,
        [&](int64_t i, NoState&) {
            uint32_t offset;
            memcpy(&offset, list + 4 * i, 4);
            const char* text;
            if (offset > 0xFFFFFFFBu || !g_GameData.Text(offset + 4, &text)) return false;
            s_stringTable[size_t(i)] = g_GameData.Base() + offset;
            return true;
        },
        [](int64_t, NoState&) {});
    if (bad >= 0) {
        uint32_t offset;
        memcpy(&offset, list + 4 * bad, 4);
        Loader_ChunkError(v.Chunk(), "string %u at offset %u lies outside the file", uint32_t(bad), offset);
        s_stringTable.Clear();
        return false;
    }
    return true;
}

// Every code entry's header, bytecode and name lie inside the file: the
// interpreter builds its entries from them later. A null offset is a
// missing entry.
bool CheckCodeEntries(const ChunkView& v, uint32_t n)
{
    const GameData& d = g_GameData;
    const uint8_t* list = v.Body() + 4;
    struct Problem {
        bool name = false; // the name, not the entry, lies outside
    };
    bool badName = false;
    const int64_t bad = FindFirstFailure<Problem>(
        n,
        [&](int64_t i, Problem& p) {
            uint32_t entry, nameRef = 0;
            memcpy(&entry, list + 4 * i, 4);
            if (entry == 0) return true;
            CodeEntryInfo info;
            const char* name;
            p.name = false;
            if (!Code_ReadEntry(d.Base(), d.Size(), entry, g_GameHeader.bytecodeVersion, &info)) return false;
            p.name = !d.U32(entry, &nameRef) || !d.Text(nameRef, &name);
            return !p.name;
        },
        [&](int64_t, Problem& p) { badName = p.name; });
    if (bad < 0) return true;
    uint32_t entry;
    memcpy(&entry, list + 4 * bad, 4);
    if (badName) Loader_ChunkError(v.Chunk(), "the name of code entry %u lies outside the file", uint32_t(bad));
    else Loader_ChunkError(v.Chunk(), "code entry %u at offset %u lies outside the file", uint32_t(bad), entry);
    return false;
}

// Whether a name record (length word, text, terminator) touches the code.
bool NameRecordInCode(const GameChunk* code, uint32_t nameRef)
{
    auto touches = [code](uint64_t from, uint64_t to) {
        return code != nullptr && from < uint64_t(code->body) + code->length && to > code->body;
    };
    if (nameRef < 4) return false;
    if (touches(uint64_t(nameRef) - 4, nameRef)) return true;
    uint32_t length = 0;
    return g_GameData.U32(uint64_t(nameRef) - 4, &length) && touches(nameRef, uint64_t(nameRef) + length + 1);
}

// Variable chains longer than this are set aside by the batch that meets
// them and walked one per claim: a global's chain runs through the whole
// code, and a batch holding several of them (the globals come first in the
// list) kept one thread walking long after the others had finished.
constexpr uint32_t kLongChain = 4096;

// Runs walk(entry, its occurrence count, worker) for the entries [0, count)
// of a variable list, in batches taken from a shared counter; a chain set
// aside is taken before the next batch. Up to 8 threads; worker 0 is the
// caller.
template <typename Walk>
void ForChains(const ChunkView& v, uint64_t count, Walk&& walk)
{
    constexpr uint64_t kBatch = 1024;
    unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    if (count / kBatch < threads) threads = unsigned(std::max<uint64_t>(1, count / kBatch));
    std::atomic<uint64_t> next{0};
    std::mutex lock;
    std::vector<uint64_t> aside;
    size_t taken = 0; // of aside, under the lock
    auto takeAside = [&](uint64_t* k) {
        std::lock_guard<std::mutex> hold(lock);
        if (taken == aside.size()) return false;
        *k = aside[taken++];
        return true;
    };
    auto countOf = [&v](uint64_t k) {
        uint32_t n = 0;
        v.U32(12 + 20 * k + 12, &n);
        return n;
    };
    auto run = [&](unsigned worker) {
        for (;;) {
            for (uint64_t k; takeAside(&k);) walk(k, countOf(k), worker);
            const uint64_t from = next.fetch_add(kBatch, std::memory_order_relaxed);
            if (from >= count) return;
            const uint64_t to = std::min(count, from + kBatch);
            for (uint64_t k = from; k < to; ++k) {
                const uint32_t n = countOf(k);
                if (n <= kLongChain) {
                    walk(k, n, worker);
                    continue;
                }
                std::lock_guard<std::mutex> hold(lock);
                aside.push_back(k);
            }
            // What this batch set aside is taken at the top of the loop.
        }
    };
    WorkerPool::Shared().Run(threads, run);
}

enum class Bulk { Done, Refused, Declined };

// A plain variable list (no name record touching the code, no occurrence
// met twice or off the instruction grid, no failure before its end but a
// name outside the file) resolved and patched on several threads, with what
// the one-by-one walk gives: the same ids, names, patches and message.
// Anything else is declined before the code is written, and the walk takes
// the list from a fresh start.
// The name tables are made fresh by freshTables, on a thread of its own
// while the names are read (making the map faults in its pages).
template <typename FreshTables>
Bulk ReadVariablesInBulk(const ChunkView& v, uint64_t total, FreshTables&& freshTables)
{
    const GameChunk* code = g_GameData.Find(kCODE);
    LoadTable<VariableNameRef> names;
    if (!names.Resize(total)) return Bulk::Declined;
    std::thread tables;
    try {
        tables = std::thread(freshTables);
    } catch (...) {
        freshTables();
    }
    struct Join {
        std::thread& thread;
        ~Join()
        {
            if (thread.joinable()) thread.join();
        }
    } join{tables};
    enum class Stop : uint8_t { None, End, Outside, InCode };
    struct Failure {
        Stop why = Stop::None;
    };
    Stop why = Stop::None;
    const int64_t stop = FindFirstFailure<Failure>(
        int64_t(total),
        [&](int64_t k, Failure& f) {
            uint32_t nameRef = 0;
            v.U32(12 + 20 * uint64_t(k), &nameRef);
            const char* name;
            if (nameRef == 0) f.why = Stop::End;
            else if (NameRecordInCode(code, nameRef)) f.why = Stop::InCode;
            else if (!g_GameData.Text(nameRef, &name)) f.why = Stop::Outside;
            else {
                names[size_t(k)] = VariableNameRef{name, Variable_NameHash(name), 0};
                return true;
            }
            return false;
        },
        [&](int64_t, Failure& f) { why = f.why; });
    if (tables.joinable()) tables.join();
    if (why == Stop::InCode) return Bulk::Declined;
    const uint64_t good = stop < 0 ? total : uint64_t(stop);
    LoadTable<int32_t> ids;
    if (!ids.Resize(std::max<uint64_t>(good, 1)) ||
        !Variable_ResolveNamesInBulk(names.Data(), int64_t(good), ids.Data(), 8))
        return Bulk::Declined;

    // Every occurrence is checked before any is written: each lies whole in
    // the code on the 4-byte grid, and none is met twice (a chain meeting a
    // word already patched would read the patch as its next distance). The
    // words are then patched on several threads in any order.
    // Without code every occurrence lies outside: lo > last.
    const int64_t lo = code != nullptr ? int64_t(code->body) : 1;
    const int64_t last = code != nullptr ? int64_t(code->body) + int64_t(code->length) - 8 : 0;
    const uint64_t words = code != nullptr ? code->length / 4 + 1 : 1;
    struct FreeBlock {
        void operator()(uint64_t* p) const { free(p); }
    };
    std::unique_ptr<uint64_t[], FreeBlock> seen(static_cast<uint64_t*>(calloc((words + 63) / 64, sizeof(uint64_t))));
    if (!seen) return Bulk::Declined;
    // Made present in one call: cleared on first touch page by page, this
    // was a fault per 4 KB on the calling thread before any chain was walked.
    Memory_Populate(seen.get(), (words + 63) / 64 * sizeof(uint64_t));
    const uint8_t* base = g_GameData.Base();
    std::atomic<bool> plain{true};
    // Per worker, a cache line each.
    struct alignas(64) Occurrences {
        uint64_t n = 0;
    };
    std::vector<Occurrences> occurrences(8);
    ForChains(v, good, [&](uint64_t k, uint32_t count, unsigned worker) {
        if (!plain.load(std::memory_order_relaxed)) return;
        uint32_t first = 0;
        v.U32(12 + 20 * k + 16, &first);
        occurrences[worker].n += count;
        int64_t at = first;
        for (uint32_t c = 0; c < count; ++c) {
            if (at < lo || at > last || (at - lo) % 4 != 0) {
                plain.store(false, std::memory_order_relaxed);
                return;
            }
            const auto w = uint64_t(at - lo) / 4;
            const uint64_t bit = uint64_t(1) << (w % 64);
            if (__atomic_fetch_or(&seen[w / 64], bit, __ATOMIC_RELAXED) & bit) {
                plain.store(false, std::memory_order_relaxed);
                return;
            }
            uint32_t word;
            memcpy(&word, base + at + 4, 4);
            at += SignExtend(word, 28);
        }
    });
    uint64_t occurrenceTotal = 0;
    for (const Occurrences& o : occurrences) occurrenceTotal += o.n;
    if (!plain.load() || occurrenceTotal > s_occurrenceBudget) return Bulk::Declined;
    s_occurrenceBudget -= occurrenceTotal;
    uint8_t* mutableBase = g_GameData.MutableBase();
    ForChains(v, good, [&](uint64_t k, uint32_t count, unsigned) {
        uint32_t first = 0;
        v.U32(12 + 20 * k + 16, &first);
        const uint32_t id = uint32_t(ids[k]);
        int64_t at = first;
        for (uint32_t c = 0; c < count; ++c) {
            uint32_t word;
            memcpy(&word, mutableBase + at + 4, 4);
            const uint32_t patched = (word & 0xF8000000u) | (id & 0x07FFFFFFu);
            memcpy(mutableBase + at + 4, &patched, 4);
            at += SignExtend(word, 28);
        }
    });
    if (why == Stop::Outside) {
        Loader_ChunkError(v.Chunk(), "the name of entry %llu lies outside the file",
                          static_cast<unsigned long long>(good));
        return Bulk::Refused;
    }
    return Bulk::Done;
}

bool ReadVariables(const ChunkView& v, bool newFormat)
{
    s_variablesInBulk = false;
    if (v.Length() < 32) {
        Variable_InitNameTables(0, 0);
        return true;
    }
    // The entries fill the body: a part of an entry is a cut chunk.
    const uint64_t entryBytes = newFormat ? uint64_t(v.Length()) - 12 : v.Length();
    if (entryBytes % (newFormat ? 20 : 12) != 0) {
        Loader_ChunkError(v.Chunk(), "a body of %u bytes does not hold whole entries", v.Length());
        return false;
    }
    if (!newFormat) return VARI_LoadOld(v);
    g_VariGlobalCount = g_VariInstanceCount = g_VariLocalsMaximum = 0;
    uint32_t globals = 0, instances = 0, locals = 0;
    v.U32(0, &globals);
    v.U32(4, &instances);
    v.U32(8, &locals);
    // Every global is one of the entries; a larger count would only size
    // the name tables beyond anything the file can name.
    const uint64_t entries = (uint64_t(v.Length()) - 12) / 20;
    if (globals > entries) {
        Loader_ChunkError(v.Chunk(), "%u global variables but only %llu entries", globals,
                          static_cast<unsigned long long>(entries));
        return false;
    }
    g_VariGlobalCount = int32_t(globals);
    g_VariInstanceCount = instances == 0 ? 2 : int32_t(instances);
    g_VariLocalsMaximum = int32_t(locals);
    auto freshTables = [&v] {
        Variable_InitNameTables(g_VariGlobalCount, int32_t((uint64_t(v.Length()) + 7) / 20));
        ResetOccurrenceBudget();
    };
    constexpr uint64_t kBulkFrom = 1 << 13;
    if ((uint64_t(v.Length()) - 12) / 20 >= kBulkFrom) {
        const Bulk bulk = ReadVariablesInBulk(v, (uint64_t(v.Length()) - 12) / 20, freshTables);
        s_variablesInBulk = bulk != Bulk::Declined;
        if (bulk != Bulk::Declined) return bulk == Bulk::Done;
    }
    freshTables();
    // The one-by-one walk, for short lists and lists the bulk reading
    // declines. Names lie all over the file: reaching and hashing each one
    // is a cache miss, so a window of entries is read and hashed on several
    // threads first, the next window while this one is walked. The walk in entry
    // order then resolves and patches, handing out ids as the entries come.
    // A null name ends the list.
    // The walk writes only inside the code. A name record (length word,
    // text, terminator) touching the code may be rewritten by an earlier
    // entry's patch, so it is checked and hashed only when the walk reaches
    // it, as it then reads; the hashing never reads the code.
    struct Name {
        const char* text;
        uint32_t hash;
        bool inCode;
    };
    const GameChunk* code = g_GameData.Find(kCODE);
    auto recordInCode = [code](uint32_t nameRef) { return NameRecordInCode(code, nameRef); };
    constexpr uint64_t kWindow = 1 << 18;
    constexpr uint64_t kAhead = 16;
    const uint64_t total = (uint64_t(v.Length()) - 12) / 20;
    // The first entry of the window that stopped the hashing (-1: none), and
    // whether it is the null name rather than a name outside the file.
    struct Hashed {
        int64_t stop = -1;
        bool atEnd = false;
    };
    auto hashWindow = [&](uint64_t from, Name* names) {
        struct Stop {
            bool atEnd = false;
        };
        Hashed h;
        h.stop = FindFirstFailure<Stop>(
            int64_t(std::min(kWindow, total - from)),
            [&](int64_t k, Stop& s) {
                uint32_t nameRef = 0;
                v.U32(12 + 20 * (from + uint64_t(k)), &nameRef);
                s.atEnd = nameRef == 0;
                if (s.atEnd) return false;
                if (recordInCode(nameRef)) {
                    names[size_t(k)] = Name{reinterpret_cast<const char*>(g_GameData.Base() + nameRef), 0, true};
                    return true;
                }
                const char* name;
                if (!g_GameData.Text(nameRef, &name)) return false;
                names[size_t(k)] = Name{name, Variable_NameHash(name), false};
                return true;
            },
            [&](int64_t, Stop& s) { h.atEnd = s.atEnd; });
        return h;
    };
    // Released when the list is done; every entry is written before it is read.
    LoadTable<Name> buffers[2];
    if (!buffers[0].Resize(std::min(total, kWindow)) || (total > kWindow && !buffers[1].Resize(kWindow))) {
        Loader_ChunkError(v.Chunk(), "no memory for %llu entries", static_cast<unsigned long long>(total));
        return false;
    }
    Hashed current = hashWindow(0, buffers[0].Data());
    Hashed next;
    std::thread ahead;
    // Every way out of the walk waits for the window being hashed.
    struct Join {
        std::thread& thread;
        ~Join()
        {
            if (thread.joinable()) thread.join();
        }
    } join{ahead};
    for (uint64_t from = 0, window = 0; from < total; from += kWindow, ++window) {
        const Name* names = buffers[window & 1].Data();
        const uint64_t n = std::min(kWindow, total - from);
        const bool more = current.stop < 0 && total - from > kWindow;
        Name* following = buffers[(window + 1) & 1].Data();
        if (more) {
            try {
                ahead = std::thread([&hashWindow, &next, following, at = from + kWindow] {
                    next = hashWindow(at, following);
                });
            } catch (...) {
                // No thread to spare: the next window is hashed after the walk.
            }
        }
        const uint64_t good = current.stop < 0 ? n : uint64_t(current.stop);
        for (uint64_t k = 0; k < good; ++k) {
            if (k + kAhead < good && !names[k + kAhead].inCode) {
                Variable_PrefetchHash(names[k + kAhead].hash);
                __builtin_prefetch(names[k + kAhead].text);
            }
            const uint64_t at = 12 + 20 * (from + k);
            uint32_t count = 0, first = 0;
            v.U32(at + 12, &count);
            v.U32(at + 16, &first);
            const char* name = names[k].text;
            uint32_t hash = names[k].hash;
            if (names[k].inCode) {
                uint32_t nameRef = 0;
                v.U32(at, &nameRef);
                if (!g_GameData.Text(nameRef, &name)) {
                    Loader_ChunkError(v.Chunk(), "the name of entry %llu lies outside the file",
                                      static_cast<unsigned long long>(from + k));
                    return false;
                }
                hash = Variable_NameHash(name);
            }
            const int32_t slot = Variable_FindSlotHashed(name, hash);
            if (slot < 0) {
                if (ahead.joinable()) ahead.join(); // the exit must not meet a running thread
                FatalUnresolved("Error on load\nUnable to find variable %s\n", name);
            }
            if (!PatchVariableChain(v.Chunk(), name, first, count, slot, 28)) return false;
        }
        if (current.stop >= 0) {
            if (current.atEnd) break;
            Loader_ChunkError(v.Chunk(), "the name of entry %llu lies outside the file",
                              static_cast<unsigned long long>(from + good));
            return false;
        }
        if (ahead.joinable()) ahead.join();
        else if (more) next = hashWindow(from + kWindow, following);
        current = next;
    }
    return true;
}

// CODE before version 15: the old opcodes become the current ones in place.
bool RewriteOldCode(const ChunkView& v)
{
    static const uint8_t kRemap[32] = {0,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                       20, 21, 21, 21, 21, 21, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31};
    uint32_t n;
    if (!v.List(0, 4, &n)) {
        Loader_ChunkError(v.Chunk(), "the entry list does not fit in the chunk");
        return false;
    }
    uint8_t* base = g_GameData.MutableBase();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t entry = 0, length = 0;
        v.U32(4 + 4ull * i, &entry);
        if (!GameData::InChunk(v.Chunk(), entry, 8) || !g_GameData.U32(uint64_t(entry) + 4, &length) ||
            !GameData::InChunk(v.Chunk(), uint64_t(entry) + 8, length)) {
            Loader_ChunkError(v.Chunk(), "code entry %u at offset %u lies outside the chunk", i, entry);
            return false;
        }
        const uint64_t end = uint64_t(entry) + 8 + length;
        for (uint64_t at = uint64_t(entry) + 8; at + 4 <= end;) {
            uint32_t word;
            memcpy(&word, base + at, 4);
            const uint32_t op = word >> 24;
            const uint32_t now = kRemap[op & 0x1F];
            word = (word & 0xE0FFFFFFu) | now << 24;
            if (now == 21) word = (word & 0xFFFF00FFu) | ((op - 16) & 0xFF) << 8;
            memcpy(base + at, &word, 4);
            at += 4;
            if (op & 0x40) {
                const uint32_t type = (word >> 16) & 0xF;
                if (type == 0 || type == 3) at += 8;
                else if (type == 1 || type == 2 || (type >= 4 && type <= 6)) at += 4;
            }
        }
    }
    return true;
}

bool ReadFunctions(const ChunkView& v)
{
    const bool newFormat = g_GameHeader.bytecodeVersion >= 15;
    if (!newFormat) return FUNC_LoadOld(v);
    ResetOccurrenceBudget();
    uint32_t n;
    if (!v.List(0, 12, &n)) {
        Loader_ChunkError(v.Chunk(), "the function list does not fit in the chunk");
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t at = 4 + 12ull * i;
        const char* name;
        uint32_t count = 0, first = 0;
        if (!v.Text(at, &name)) {
            Loader_ChunkError(v.Chunk(), "the name of entry %u lies outside the file", i);
            return false;
        }
        v.U32(at + 4, &count);
        v.U32(at + 8, &first);
        int32_t id = -1;
        if (name == nullptr || !Function_Find(name, &id) || id < 0)
            FatalUnresolved("Error on load\nUnable to find function %s\n", name);
        if (!PatchFunctionChain(v.Chunk(), name, first, count, id, true)) return false;
    }
    return true;
}

bool ReadIndexList(const ChunkView& v, CodeIndexList* out)
{
    uint32_t n;
    if (!v.List(0, 4, &n)) {
        Loader_ChunkError(v.Chunk(), "the list does not fit in the chunk");
        return false;
    }
    out->count = n;
    out->entries = v.Body() + 4;
    return true;
}

bool ReadFeatures(const ChunkView& v)
{
    uint32_t n;
    if (!v.List(0, 4, &n)) {
        Loader_ChunkError(v.Chunk(), "the feature list does not fit in the chunk");
        return false;
    }
    g_FeatureList.clear();
    for (uint32_t i = 0; i < n; ++i) {
        const char* text;
        if (!v.Text(4 + 4ull * i, &text)) {
            Loader_ChunkError(v.Chunk(), "feature %u lies outside the file", i);
            return false;
        }
        g_FeatureList.push_back(text);
    }
    return true;
}

bool ReadEmbeddedImages(const ChunkView& v)
{
    uint32_t version;
    if (!v.U32(0, &version)) {
        Loader_ChunkError(v.Chunk(), "the chunk is too short");
        return false;
    }
    g_EmbeddedImages.clear();
    if (version != 1) return true;
    uint32_t n;
    if (!v.List(4, 8, &n)) {
        Loader_ChunkError(v.Chunk(), "the image list does not fit in the chunk");
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        EmbeddedImage image;
        if (!v.Text(8 + 8ull * i, &image.name)) {
            Loader_ChunkError(v.Chunk(), "the name of image %u lies outside the file", i);
            return false;
        }
        v.U32(12 + 8ull * i, &image.tpe);
        g_EmbeddedImages.push_back(image);
    }
    return true;
}

// A chunk of a later subsystem: its installed reader, or kept in place.
bool Keep(const ChunkView& v)
{
    for (const InstalledReader& r : s_readers) {
        if (r.tag != v.Chunk().tag) continue;
        const bool ok = r.reader(v) && !s_chunkRefused;
        // Every refusal names its chunk, also from a reader that said nothing.
        if (!ok && !s_chunkRefused) Loader_ChunkError(v.Chunk(), "its records could not be read");
        return ok;
    }
    g_KeptChunks.push_back(KeptChunk{v.Chunk().tag, v.Body(), v.Length()});
    return true;
}

// The global object (every slot unset, the struct root prototype) and the
// object container stored in it. Both are made once and rooted; a later
// load empties the global object instead of leaving the old one behind.
void CreateGlobalObjects()
{
    const bool fresh = g_GlobalObject == nullptr;
    CScriptObject* global = Variable_Global_Init();
    if (global == nullptr) return;
    if (!fresh) global->ClearVariables();
    global->largestSlotHint = g_VariGlobalCount > g_VariInstanceCount ? g_VariGlobalCount : g_VariInstanceCount;
    global->prototype = Struct_GetRootPrototype();
    if (g_ObjectContainer == nullptr) {
        g_ObjectContainer = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        if (g_ObjectContainer == nullptr) return;
        g_ObjectContainer->className = "@@ObjectContainer@@";
        GCRoots_Add(g_ObjectContainer);
    }
    if (global->IsExtensible()) global->AddObject("@@ObjectContainer@@", g_ObjectContainer, 0);
}

enum class Handling { Unknown, Nothing, Keep, Own };

Handling HandlingOf(uint32_t tag)
{
    switch (tag) {
    case ChunkTag("GEN8"): case ChunkTag("OPTN"): case ChunkTag("GLOB"): case ChunkTag("QVEN"):
    case ChunkTag("TPAG"): case ChunkTag("CODE"): case ChunkTag("FUNC"): case ChunkTag("FEAT"):
    case ChunkTag("EMBI"): case ChunkTag("NINE"): case ChunkTag("SCPT"):
        return Handling::Own;
    // Readers of the asset subsystems: the bodies wait for them in place.
    case ChunkTag("LANG"): case ChunkTag("SOND"): case ChunkTag("AGRP"): case ChunkTag("SPRT"):
    case ChunkTag("BGND"): case ChunkTag("PATH"): case ChunkTag("SHDR"):
    case ChunkTag("FONT"): case ChunkTag("TMLN"): case ChunkTag("OBJT"): case ChunkTag("ROOM"):
    case ChunkTag("TXTR"): case ChunkTag("AUDO"): case ChunkTag("TGIN"): case ChunkTag("ACRV"):
    case ChunkTag("SEQN"): case ChunkTag("TAGS"): case ChunkTag("FEDS"): case ChunkTag("UILR"):
    case ChunkTag("PSEM"): case ChunkTag("PSYS"):
        return Handling::Keep;
    case ChunkTag("EXTN"): case ChunkTag("VARI"): case ChunkTag("STRG"): case ChunkTag("DAFL"):
    case ChunkTag("STAT"): case ChunkTag("PSPS"): case ChunkTag("RASP"): case ChunkTag("HELP"):
        return Handling::Nothing;
    default:
        return Handling::Unknown;
    }
}

bool ReadOwn(const ChunkView& v)
{
    switch (v.Chunk().tag) {
    case ChunkTag("GEN8"): return GEN8_Load(v);
    case ChunkTag("OPTN"): OPTN_Load(v); return !s_chunkRefused;
    case ChunkTag("GLOB"): return ReadIndexList(v, &g_GlobalInitScripts);
    case ChunkTag("QVEN"): return ReadIndexList(v, &g_GameEndScripts);
    case ChunkTag("TPAG"): {
        uint32_t n;
        if (!v.List(0, 4, &n)) {
            Loader_ChunkError(v.Chunk(), "the entry list does not fit in the chunk");
            return false;
        }
        // The page reader rewrites these records in place and sprites point
        // at them: each one must lie whole in the file.
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t at = 0;
            v.U32(4 + 4ull * i, &at);
            if (at != 0 && !v.Data().InFile(at, kTexturePageEntrySize)) {
                Loader_ChunkError(v.Chunk(), "texture page entry %u at offset %u lies outside the file", i, at);
                return false;
            }
        }
        g_TPAGBody = v.Body();
        g_TPAGLength = v.Length();
        return true;
    }
    case ChunkTag("SCPT"): return SCPT_Load(v);
    case ChunkTag("CODE"): return g_GameHeader.bytecodeVersion >= 15 || RewriteOldCode(v);
    case ChunkTag("FUNC"): return ReadFunctions(v);
    case ChunkTag("FEAT"): return ReadFeatures(v);
    case ChunkTag("EMBI"): return ReadEmbeddedImages(v);
    case ChunkTag("NINE"): g_MainOutput.Output("Nine-slice resource type not handled yet\n"); return true;
    default: return true;
    }
}

} // namespace

void Loader_ChunkError(const GameChunk& chunk, const char* fmt, ...)
{
    s_chunkRefused = true;
    char detail[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(detail, sizeof detail, fmt, args);
    va_end(args);
    Loader_Refuse("Error on load\nChunk %s at offset %u is corrupt: %s\n", chunk.name, chunk.start, detail);
}

void Loader_Refuse(const char* fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // Not a script error: no event or object header, and it is never muted
    // by an earlier error.
    g_DebugOutput.Output("%s", text);
    if (s_refusalsToStderr) {
        fputs(text, stderr);
        fflush(stderr);
    }
}

void Loader_SetRefusalEcho(bool toStderr) { s_refusalsToStderr = toStderr; }

GameChunk Loader_ChunkAt(const char (&tag)[5], uint32_t body, uint32_t length)
{
    GameChunk c;
    c.tag = ChunkTag(tag);
    memcpy(c.name, tag, 5);
    c.body = body;
    c.start = body >= 8 ? body - 8 : 0;
    c.length = length;
    return c;
}

void GameData_SetImage(uint8_t* base, uint32_t size)
{
    s_imageRefused = false;
    g_GameData.Open(base, size);
}

const KeptChunk* GameData_FindKept(uint32_t tag)
{
    for (const KeptChunk& k : g_KeptChunks)
        if (k.tag == tag) return &k;
    return nullptr;
}

void Loader_SetFatalExitHook(void (*hook)(int code))
{
    s_fatalExit = hook;
}

void Loader_SetBuiltinRegistration(void (*registration)())
{
    s_registerBuiltins = registration;
}

void Loader_SetChunkReader(uint32_t tag, ChunkReader reader, ChunkReset reset)
{
    for (auto it = s_readers.begin(); it != s_readers.end(); ++it) {
        if (it->tag == tag) {
            if (reader != nullptr) *it = InstalledReader{tag, reader, reset};
            else s_readers.erase(it);
            return;
        }
    }
    if (reader != nullptr) s_readers.push_back(InstalledReader{tag, reader, reset});
}

void ObjectContainer_Add(CScriptObject* object)
{
    if (g_ObjectContainer == nullptr || object == nullptr) return;
    g_ObjectContainer->AddObjectAt(kContainerSlotBase + s_containerCount++, object, 0);
}

bool Loader_VariablesReadInBulk() { return s_variablesInBulk; }

bool VARI_LoadOld(const ChunkView& v)
{
    ResetOccurrenceBudget();
    for (uint64_t at = 0; v.Has(at, 12); at += 12) {
        uint32_t nameRef = 0, count = 0, first = 0;
        v.U32(at, &nameRef);
        v.U32(at + 4, &count);
        v.U32(at + 8, &first);
        const char* name;
        if (!g_GameData.Text(nameRef, &name) || name == nullptr) {
            Loader_ChunkError(v.Chunk(), "the name of entry %llu lies outside the file",
                              static_cast<unsigned long long>(at / 12));
            return false;
        }
        const int32_t id = Variable_FindOrAddGlobalName(name);
        if (id < 0) FatalUnresolved("Error on load\nUnable to find variable %s\n", name);
        if (!PatchVariableChain(v.Chunk(), name, first, count, id, 29)) return false;
    }
    return true;
}

bool FUNC_LoadOld(const ChunkView& v)
{
    ResetOccurrenceBudget();
    for (uint64_t at = 0; v.Has(at, 12); at += 12) {
        const char* name;
        uint32_t count = 0, first = 0;
        if (!v.Text(at, &name)) {
            Loader_ChunkError(v.Chunk(), "the name of entry %llu lies outside the file",
                              static_cast<unsigned long long>(at / 12));
            return false;
        }
        v.U32(at + 4, &count);
        v.U32(at + 8, &first);
        // Scripts, then extension functions, then builtins.
        int32_t id = -1;
        if (name == nullptr || name[0] == 0 || !Function_Find(name, &id) || id < 0)
            FatalUnresolved("Error on load\nUnable to find function %s\n", name);
        if (!PatchFunctionChain(v.Chunk(), name, first, count, id, false)) return false;
    }
    return true;
}

namespace {
bool PreScan();
}

bool Code_Load()
{
    const bool ok = PreScan();
    s_imageRefused = !ok && g_GameData.GetStatus() != GameData::Status::Absent;
    return ok;
}

namespace {

bool PreScan()
{
    GameData& d = g_GameData;
    s_chunkRefused = false;
    if (d.GetStatus() == GameData::Status::Absent) return false;
    if (d.GetStatus() == GameData::Status::BadSize) {
        Loader_Refuse("Error attempting to load wad file with unexpected size %d szFORM %d\n", int32_t(d.Size()),
                      int32_t(d.SizeWord()));
        return false;
    }
    if (d.GetStatus() == GameData::Status::BadFraming) {
        Loader_ChunkError(d.BadChunk(), "its length runs past the end of the file");
        return false;
    }

    g_CodeChunkPresent = false;
    g_GameHeader = GameHeader{};
    g_VariableNamesV15 = false;
    s_stringTable.Clear();
    g_StringTable = nullptr;
    g_StringTableCount = 0;
    Extension_FreeAll();
    bool newFormat = false;
    bool registered = false;
    const GameChunk* codeChunk = nullptr;
    for (int i = 0; i < d.ChunkCount(); ++i) {
        const GameChunk& c = d.Chunk(i);
        if (c.length == 0) continue;
        const ChunkView v(d, c);
        bool ok = true;
        if (c.tag == kSTRG) {
            g_MainOutput.Output("ID_STRG\n");
            ok = ReadStringTable(v);
        } else if (c.tag == kGEN7 || c.tag == kGEN8 || c.tag == kGENL) {
            g_MainOutput.Output("Get Header Information\n");
            ok = GEN8_ReadPrescan(v);
            if (ok) {
                newFormat = g_GameHeader.bytecodeVersion >= 15;
                g_VariableNamesV15 = newFormat;
                if (!registered) {
                    g_MainOutput.Output("InitQVLFunctions\n");
                    if (s_registerBuiltins != nullptr) s_registerBuiltins();
                    registered = true;
                }
            }
        } else if (c.tag == kCODE) {
            g_MainOutput.Output("Code_Load()\n");
            uint32_t n;
            if (!v.List(0, 4, &n)) {
                Loader_ChunkError(c, "the entry list does not fit in the chunk");
                ok = false;
            } else {
                ok = CheckCodeEntries(v, n);
                g_CodeChunkPresent = ok;
                codeChunk = ok ? &c : nullptr;
            }
        } else if (c.tag == kVARI) {
            g_MainOutput.Output("VARI_Load()\n");
            ok = ReadVariables(v, newFormat);
        } else if (c.tag == kEXTN) {
            ok = EXTN_Load(v);
            if (ok) Extension_InitialiseDLLs();
        }
        if (!ok) return false;
    }
    g_StringTable = s_stringTable.Empty() ? nullptr : s_stringTable.Data();
    g_StringTableCount = int32_t(s_stringTable.Size());
    Code_SetChunk(d.Base(), d.Size(), codeChunk != nullptr ? d.Base() + codeChunk->body : nullptr,
                  g_GameHeader.bytecodeVersion);
    return true;
}

} // namespace

bool LoadGameData(uint8_t* base, uint32_t size)
{
    g_MainOutput.Output("initialise everything! %p, %u\n", static_cast<void*>(base), size);
    if (Script_Main_names != nullptr) {
        g_MainOutput.Output("Script_Init called with Script_Main_number %d\n", Script_Main_number);
        Script_FreeTable();
    }
    g_KeptChunks.clear();
    g_GlobalInitScripts = CodeIndexList{};
    g_GameEndScripts = CodeIndexList{};
    g_FeatureList.clear();
    g_EmbeddedImages.clear();
    g_FallbackTexture = nullptr;
    g_TPAGBody = nullptr;
    g_TPAGLength = 0;
    // Cursor shown and Alt+Enter on; pause-on-inactive and fatal errors off.
    g_OptionFlags = (g_OptionFlags | (1ull << 4) | (1ull << 9)) & ~((1ull << 15) | (1ull << 21));
    Options_Apply();
    g_ShowErrorDialogs = g_RunnerOptions.showErrors;
    s_chunkRefused = false;

    // The subsystems' readers drop what the last game left.
    for (const InstalledReader& r : s_readers)
        if (r.reset != nullptr) r.reset();

    CreateGlobalObjects();
    // Dead objects are freed on the collector's own thread (once per run).
    GC_StartFreeThread();

    if (base == nullptr) return false;
    if (base != g_GameData.Base() || size != g_GameData.Size()) GameData_SetImage(base, size);
    if (s_imageRefused) return false;
    const GameData& d = g_GameData;
    // The pre-scan has reported a wrong size; the file is not loaded.
    if (d.GetStatus() != GameData::Status::Ok) {
        if (d.GetStatus() == GameData::Status::BadFraming)
            Loader_ChunkError(d.BadChunk(), "its length runs past the end of the file");
        return false;
    }

    bool result = true;
    for (int i = 0; i < d.ChunkCount(); ++i) {
        const GameChunk& c = d.Chunk(i);
        g_MainOutput.Output("Process Chunk: %s   %u  (%4.2fMB)\n", c.name, c.length,
                            static_cast<double>(static_cast<float>(c.length) * (1.0f / 1048576.0f)));
        if (c.length == 0) continue;
        const ChunkView v(d, c);
        switch (HandlingOf(c.tag)) {
        case Handling::Unknown:
            Loader_Refuse("unknown Chunk %s:%d\n", c.name, int32_t(c.tag));
            result = false;
            break;
        case Handling::Nothing:
            break;
        case Handling::Keep:
            // Without audio the sound chunks are passed over.
            if (g_RunnerOptions.noAudio &&
                (c.tag == ChunkTag("SOND") || c.tag == ChunkTag("AGRP") || c.tag == ChunkTag("AUDO")))
                break;
            if (!Keep(v)) return false;
            break;
        case Handling::Own:
            if (!ReadOwn(v)) return false;
            break;
        }
    }

    for (const EmbeddedImage& image : g_EmbeddedImages) {
        if (image.name != nullptr && strstr(image.name, "fallbacktexture") != nullptr) {
            g_FallbackTexture = &image;
            break;
        }
    }
    // Every code entry is checked once its names are resolved and before any
    // of it runs: a malformed one ends the start like an unresolvable name.
    char refusal[768];
    if (result && !Code_CheckChunk(refusal, sizeof refusal)) FatalUnresolved("%s", refusal);
    return result;
}
