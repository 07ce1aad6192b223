#include "vm/Variable.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "Platform/Prefault.h"
#include "Platform/WorkerPool.h"
#include "vm/Disassemble.h"
#include "vm/Error.h"

bool g_VariableNamesV15 = true;
ByteArray g_VariableGlobalFlags = {0, nullptr};

BuiltinQuickAccess g_BuiltinQuick[VARIABLE_BUILTIN_MAX] = {};

namespace {

// ---------------------------------------------------------------------------
// Built-in table

BuiltinVariable s_builtins[VARIABLE_BUILTIN_MAX];
int32_t s_builtinCount = 0;
int32_t s_firstGlobalBuiltin = 0;
VariableNameMap* s_builtinNames = nullptr; // keyed by the registrants' texts

void ClearBuiltins()
{
    for (BuiltinVariable& entry : s_builtins) {
        QV_FREE(entry.name);
        entry = BuiltinVariable {};
    }
    s_builtinCount = 0;
    s_firstGlobalBuiltin = 0;
    for (BuiltinQuickAccess& quick : g_BuiltinQuick) quick = BuiltinQuickAccess {};
}

// ---------------------------------------------------------------------------
// Name copies, packed into large blocks: a game names a variable per VARI
// entry (a million in a large game), and a heap block per name made loading
// spend most of its time in the allocator. The copies live as long as their
// list and go all at once.

class NameStore {
public:
    char* Copy(const char* name)
    {
        const size_t n = strlen(name) + 1;
        if (n > m_left) {
            const size_t body = n > kBlockBytes ? n : kBlockBytes;
            // Not cleared: every byte handed out is written by its copy.
            auto* block = static_cast<Block*>(QV_ALLOC_NOCLEAR(sizeof(Block) + body));
            if (block == nullptr)
                return nullptr;
            // Filled whole by the copies that follow: present in one call.
            Memory_Populate(block, sizeof(Block) + body);
            block->next = m_blocks;
            m_blocks = block;
            m_next = reinterpret_cast<char*>(block + 1);
            m_left = body;
        }
        char* copy = m_next;
        memcpy(copy, name, n);
        m_next += n;
        m_left -= n;
        return copy;
    }

    // Takes over the other store's copies (they live as long as this one's).
    void Adopt(NameStore& other)
    {
        if (other.m_blocks == nullptr)
            return;
        Block* tail = other.m_blocks;
        while (tail->next != nullptr)
            tail = tail->next;
        tail->next = m_blocks;
        m_blocks = other.m_blocks;
        if (m_left == 0) {
            m_next = other.m_next;
            m_left = other.m_left;
        }
        other.m_blocks = nullptr;
        other.m_next = nullptr;
        other.m_left = 0;
    }

    void Free()
    {
        while (m_blocks != nullptr) {
            Block* next = m_blocks->next;
            QV_FREE(m_blocks);
            m_blocks = next;
        }
        m_next = nullptr;
        m_left = 0;
    }

private:
    struct Block {
        Block* next;
    };
    static constexpr size_t kBlockBytes = 64 * 1024 - sizeof(Block);
    Block* m_blocks = nullptr;
    char* m_next = nullptr;
    size_t m_left = 0;
};

// ---------------------------------------------------------------------------
// Name lists: growable arrays of name copies. `length` is the room allocated,
// `count` the names held; before game data is loaded both user-side lists
// have room for 8.

constexpr int32_t kStartLength = 8;

struct NameList {
    char** names = nullptr;
    int32_t* ids = nullptr; // debug list only: the id resolved for each name
    int32_t count = 0;
    int32_t length = kStartLength;
    bool withIds = false;
    NameStore store;

    void Free()
    {
        store.Free();
        QV_FREE(names);
        QV_FREE(ids);
        names = nullptr;
        ids = nullptr;
        count = 0;
    }

    // Room for one more name (the list grows by half when full).
    bool Room()
    {
        if (names != nullptr && count < length)
            return true;
        int32_t wanted = length;
        if (names != nullptr || wanted <= count)
            wanted = count + (count >> 1);
        if (wanted < kStartLength)
            wanted = kStartLength;
        auto* grown = static_cast<char**>(QV_REALLOC(names, static_cast<uint64_t>(wanted) * sizeof(char*)));
        if (grown == nullptr)
            return false;
        names = grown;
        if (withIds) {
            auto* grownIds = static_cast<int32_t*>(QV_REALLOC(ids, static_cast<uint64_t>(wanted) * sizeof(int32_t)));
            if (grownIds == nullptr)
                return false;
            ids = grownIds;
        }
        length = wanted;
        return true;
    }

    // Appends a copy of the name; its position, or -1 when out of memory.
    int32_t Append(const char* name, int32_t id = 0)
    {
        if (!Room())
            return -1;
        char* copy = store.Copy(name);
        if (copy == nullptr)
            return -1;
        names[count] = copy;
        if (withIds)
            ids[count] = id;
        return count++;
    }

    int32_t IndexOf(const char* name) const
    {
        for (int32_t i = 0; i < count; ++i) {
            if (names[i] != nullptr && strcmp(names[i], name) == 0)
                return i;
        }
        return -1;
    }

    const char* At(int64_t i) const { return i >= 0 && i < count ? names[i] : nullptr; }
};

NameList s_userNames;
NameList s_debugNames {nullptr, nullptr, 0, kStartLength, true, {}};
NameList s_legacyNames;
VariableNameMap* s_userNameMap = nullptr; // keys are the user list's copies

int32_t BuiltinId(const char* name)
{
    if (s_builtinNames == nullptr || name == nullptr)
        return -1;
    const int32_t* id = s_builtinNames->FindValue(name);
    return id != nullptr ? *id : -1;
}

// Both name maps share one hash policy, so one hash serves both lookups.
int32_t BuiltinIdHashed(const char* name, uint32_t hash)
{
    if (s_builtinNames == nullptr || name == nullptr)
        return -1;
    const VariableNameMap::Bucket* b = s_builtinNames->FindWithHash(name, hash);
    return b != nullptr ? b->value : -1;
}

int32_t UserId(const char* name)
{
    if (s_userNameMap == nullptr || name == nullptr)
        return -1;
    const int32_t* id = s_userNameMap->FindValue(name);
    return id != nullptr ? *id : -1;
}

// Appends a new user name and maps it; its id, or -1 when out of memory.
int32_t AddUserName(const char* name, uint32_t hash)
{
    if (s_userNameMap == nullptr)
        s_userNameMap = new VariableNameMap();
    const int32_t position = s_userNames.Append(name);
    if (position < 0)
        return -1;
    const int32_t id = VARIABLE_USER_BASE + position;
    s_userNameMap->InsertWithHash(s_userNames.names[position], id, hash);
    return id;
}

int32_t AddUserName(const char* name) { return AddUserName(name, VariableNameMap::HashOf(name)); }

// A user name map made at its final size for `names` entries: growing to it
// by doubling would clear and touch every smaller table on the way, and a
// map filled past 0.4 of its capacity doubles again (and re-places every
// entry) as soon as one probe runs long, which a million names always meet.
VariableNameMap* NewUserNameMap(int32_t names)
{
    int32_t capacity = VariableNameMap::kInitialCapacity;
    while (static_cast<int32_t>(static_cast<float>(capacity) * 0.4f) < names && capacity <= (INT32_MAX >> 2))
        capacity *= 2;
    auto* map = new VariableNameMap(nullptr, capacity);
    // The buckets are reached at random, one miss each: on huge pages the
    // misses stop costing a page walk apiece.
    Memory_AdviseHugePages(map->Buckets(), static_cast<size_t>(map->Capacity()) * sizeof(VariableNameMap::Bucket));
    // The walk then inserts at random all over the table: its pages are
    // faulted in here, side by side, rather than one by one inside the walk.
    Memory_PrefaultOnThreads(map->Buckets(), static_cast<size_t>(map->Capacity()) * sizeof(VariableNameMap::Bucket));
    return map;
}

const char* DisassemblyVariableName(void*, int32_t slot) { return Variable_GetName(slot); }

} // namespace

// ---------------------------------------------------------------------------
// Built-in table

void Variable_BuiltIn_Init(void (*instanceList)(), void (*globalList)())
{
    ClearBuiltins();
    delete s_builtinNames;
    s_builtinNames = new VariableNameMap();
    if (instanceList != nullptr)
        instanceList();
    s_firstGlobalBuiltin = s_builtinCount;
    if (globalList != nullptr)
        globalList();
    // Sites take quick entries for per-instance ids only.
    for (int32_t id = s_firstGlobalBuiltin; id < VARIABLE_BUILTIN_MAX; ++id)
        g_BuiltinQuick[id] = BuiltinQuickAccess {};
}

void Variable_BuiltIn_Add(const char* name, BuiltinVariableGetter getter, BuiltinVariableSetter setter)
{
    if (name == nullptr)
        return;
    if (s_builtinCount >= VARIABLE_BUILTIN_MAX) {
        ShowMessageBox("INTERNAL ERROR: Adding too many variables");
        return;
    }
    BuiltinVariable& entry = s_builtins[s_builtinCount];
    QV_FREE(entry.name);
    entry.name = MemoryManager::StrDup(name);
    entry.getter = getter;
    entry.setter = setter;
    entry.writable = setter != nullptr;
    if (s_builtinNames == nullptr)
        s_builtinNames = new VariableNameMap();
    s_builtinNames->Insert(name, s_builtinCount);
    ++s_builtinCount;
}

void Variable_BuiltIn_Free()
{
    ClearBuiltins();
    // The map's keys are the registrants' texts; its ids would now name
    // empty entries, so it goes too.
    delete s_builtinNames;
    s_builtinNames = nullptr;
    g_VariableGlobalFlags.SetLength(0);
}

void Variable_BuiltIn_AddQuick(const char* name, BuiltinVariableGetter getter, BuiltinVariableSetter setter)
{
    const int32_t before = s_builtinCount;
    Variable_BuiltIn_Add(name, getter, setter);
    if (s_builtinCount == before + 1)
        g_BuiltinQuick[before] = BuiltinQuickAccess {getter, setter, {}};
}

void Variable_BuiltIn_AddQuickFloat(const char* name, BuiltinVariableGetter getter, BuiltinVariableSetter setter,
                                    BuiltinFloatField field)
{
    const int32_t before = s_builtinCount;
    Variable_BuiltIn_Add(name, getter, setter);
    if (s_builtinCount == before + 1)
        g_BuiltinQuick[before] = BuiltinQuickAccess {getter, setter, field};
}

int32_t Variable_BuiltIn_Count() { return s_builtinCount; }

int32_t Variable_BuiltIn_FirstGlobal() { return s_firstGlobalBuiltin; }

const BuiltinVariable* Variable_BuiltIn_Get(int32_t id)
{
    return id >= 0 && id < s_builtinCount ? &s_builtins[id] : nullptr;
}

int32_t Variable_BuiltIn_Find(const char* name) { return BuiltinId(name); }

// ---------------------------------------------------------------------------
// Name tables

void Variable_InitNameTables(int32_t debugLength, int32_t userLength)
{
    s_debugNames.Free();
    s_userNames.Free();
    s_debugNames.length = debugLength > 0 ? debugLength : 0;
    s_userNames.length = userLength > 0 ? userLength : 0;
    if (s_debugNames.length > 0) {
        s_debugNames.names = static_cast<char**>(QV_ALLOC(static_cast<uint64_t>(s_debugNames.length) * sizeof(char*)));
        s_debugNames.ids = static_cast<int32_t*>(QV_ALLOC(static_cast<uint64_t>(s_debugNames.length) * sizeof(int32_t)));
        if (s_debugNames.names == nullptr || s_debugNames.ids == nullptr)
            s_debugNames.Free();
    }
    if (s_userNames.length > 0) {
        const size_t bytes = static_cast<size_t>(s_userNames.length) * sizeof(char*);
        s_userNames.names = static_cast<char**>(QV_ALLOC(bytes));
        if (s_userNames.names == nullptr) {
            s_userNames.Free();
        } else {
            // Every slot is written as the names are resolved, in a large
            // list from several threads at random: its pages are made present
            // here, beside the reading of the names.
            Memory_Populate(s_userNames.names, bytes);
        }
    }
    delete s_userNameMap;
    s_userNameMap = NewUserNameMap(s_userNames.length);

    g_DisassemblyNames.variableName = DisassemblyVariableName;
    g_VariableNameTablesExist = true;
}

int32_t Variable_FindSlot(const char* name)
{
    if (name == nullptr)
        return -1;
    return Variable_FindSlotHashed(name, VariableNameMap::HashOf(name));
}

uint32_t Variable_NameHash(const char* name) { return VariableNameMap::HashOf(name); }

void Variable_PrefetchHash(uint32_t hash)
{
    if (s_userNameMap != nullptr)
        s_userNameMap->PrefetchHash(hash);
}

int32_t Variable_FindSlotHashed(const char* name, uint32_t hash)
{
    if (name == nullptr)
        return -1;
    const int32_t debugIndex = s_debugNames.IndexOf(name);
    if (debugIndex >= 0)
        return s_debugNames.ids[debugIndex];
    if (s_userNameMap != nullptr) {
        if (const VariableNameMap::Bucket* b = s_userNameMap->FindWithHash(name, hash))
            return b->value;
    }
    const int32_t id = BuiltinIdHashed(name, hash);
    if (id >= 0)
        return id;
    return AddUserName(name, hash);
}


// ---------------------------------------------------------------------------
// Resolving a whole variable list at once
//
// One-by-one resolution of a million names is a serial walk of random misses
// into the map. Which buckets are taken does not depend on the order of
// inserts, and a run of taken buckets holds only the entries whose home lies
// in it, placed by the inserts of those entries alone. So the table is cut into ranges of home buckets, one per thread, and each thread
// inserts, in list order, the names whose home lies in its range. A run that
// would leave its range goes on in a spill list of the thread; the spills are
// placed afterwards, and the runs that cross a range's edge are laid out
// again. Ids are handed out in list order; a name that comes twice moves the
// later ones down afterwards.

namespace {

using NameBucket = VariableNameMap::Bucket;
// A million names make a map of four million buckets: no padding in them.
static_assert(sizeof(void*) != 8 || sizeof(NameBucket) == 16);

struct RangeResult {
    std::vector<NameBucket> spill; // positions hi, hi + 1, … of the range
    NameStore store;
    int32_t longestProbe = 0;
    int32_t added = 0;
    int32_t repeats = 0;
    bool outOfMemory = false;
};

// Resolves one range's names (their places in the list, in list order).
// Each name's slot in ids holds the id it takes when it is new: 100000 + the
// names not built in before it, as if no name came twice. A repeat takes the
// id of its first entry instead; a new name's copy goes to the name list at
// its id.
void ResolveRange(const VariableNameRef* names, const uint32_t* items, int64_t count, int32_t* ids,
                  NameBucket* buckets, uint32_t mask, uint32_t shift, uint32_t range, RangeResult& out)
{
    const uint64_t hi = static_cast<uint64_t>(range + 1) << shift;
    auto at = [&](uint64_t i) -> NameBucket& {
        if (i < hi)
            return buckets[i];
        const uint64_t s = i - hi;
        if (s >= out.spill.size())
            out.spill.resize(s + 1, NameBucket {});
        return out.spill[s];
    };
    constexpr int64_t kAhead = 32;
    for (int64_t j = 0; j < count; ++j) {
        if (j + kAhead < count) {
            const VariableNameRef& ahead = names[items[j + kAhead]];
            __builtin_prefetch(&buckets[ahead.hash & mask]);
            __builtin_prefetch(ahead.text);
        }
        const uint32_t k = items[j];
        const int32_t id = ids[k];
        const uint32_t h = names[k].hash;
        const uint64_t home = h & mask;
        const char* text = names[k].text;
        uint64_t i = home;
        uint64_t d = 0;
        int32_t found = -1;
        for (;; ++i, ++d) {
            const NameBucket& b = at(i);
            if (b.hash == 0)
                break;
            if (b.hash == h && CHashTextPolicy::Equal(b.key, text)) {
                found = b.value;
                break;
            }
            // Behind a resident nearer its home the key cannot lie.
            if (i - (b.hash & mask) < d)
                break;
        }
        if (found >= 0) {
            ids[k] = found;
            ++out.repeats;
            continue;
        }
        char* copy = out.store.Copy(text);
        if (copy == nullptr) {
            out.outOfMemory = true;
            return;
        }
        ids[k] = id;
        s_userNames.names[id - VARIABLE_USER_BASE] = copy;
        ++out.added;
        // Placed from where the search stopped, as the map's insert does.
        NameBucket carried {};
        carried.value = id;
        carried.key = copy;
        carried.hash = h;
        for (;; ++i, ++d) {
            NameBucket& b = at(i);
            if (b.hash == 0) {
                b = carried;
                break;
            }
            const uint64_t resident = i - (b.hash & mask);
            if (resident < d) {
                std::swap(b, carried);
                d = resident;
            }
        }
        const auto probe = static_cast<int32_t>(i - home);
        if (probe > out.longestProbe)
            out.longestProbe = probe;
    }
}

// Runs work(part) for part in [0, parts) on the caller and the process's
// workers.
template <typename Work>
void OnThreads(uint32_t parts, Work&& work)
{
    WorkerPool::Shared().Run(parts, [&work](unsigned part) { work(uint32_t(part)); });
}

// A run of the table around `from` (occupied) laid out again as one-by-one
// inserts of its entries in list order leave it (their values, the ids, are
// in list order): only the run's own entries ever lie in it. Returns the
// longest probe of those inserts.
int32_t ReplayRun(NameBucket* buckets, uint32_t mask, uint32_t from)
{
    uint32_t start = from;
    while (buckets[(start - 1) & mask].hash != 0 && ((start - 1) & mask) != from)
        start = (start - 1) & mask;
    std::vector<NameBucket> entries;
    for (uint32_t i = start, left = mask + 1; left > 0 && buckets[i].hash != 0; i = (i + 1) & mask, --left)
        entries.push_back(buckets[i]);
    std::sort(entries.begin(), entries.end(),
        [](const NameBucket& a, const NameBucket& b) { return a.value < b.value; });
    const size_t length = entries.size();
    std::vector<NameBucket> run(length, NameBucket {});
    auto homeIn = [&](const NameBucket& b) { return static_cast<size_t>(((b.hash & mask) - start) & mask); };
    int32_t longest = 0;
    for (const NameBucket& e : entries) {
        NameBucket carried = e;
        const size_t home = homeIn(e);
        size_t i = home;
        size_t d = 0;
        for (; i < length; ++i, ++d) {
            if (run[i].hash == 0) {
                run[i] = carried;
                break;
            }
            const size_t resident = i - homeIn(run[i]);
            if (resident < d) {
                std::swap(run[i], carried);
                d = resident;
            }
        }
        longest = std::max(longest, static_cast<int32_t>(i - home));
    }
    for (size_t j = 0; j < length; ++j)
        buckets[(start + j) & mask] = run[j];
    return longest;
}

} // namespace

bool Variable_ResolveNamesInBulk(const VariableNameRef* names, int64_t n, int32_t* ids, unsigned threads)
{
    VariableNameMap* map = s_userNameMap;
    // One-by-one inserts into this map would never grow it: the same map
    // is then filled in place.
    if (map == nullptr || map->Count() != 0 || map->Capacity() <= 0 || s_debugNames.count != 0 ||
        s_userNames.count != 0 || s_userNames.names == nullptr || n < 0 || n > s_userNames.length ||
        n > map->EarlyGrowLimit())
        return false;
    const auto mask = static_cast<uint32_t>(map->Mask());
    uint32_t capacityBits = 0;
    while ((uint32_t(1) << capacityBits) <= mask)
        ++capacityBits;
    uint32_t rangeBits = 0;
    while ((1u << (rangeBits + 1)) <= threads && rangeBits + 1 <= capacityBits && rangeBits < 6)
        ++rangeBits;
    const uint32_t ranges = 1u << rangeBits;
    const uint32_t shift = capacityBits - rangeBits;
    NameBucket* buckets = map->Buckets();

    // Built-in names first: they take no user id (their ids lie below every
    // user id; the others are marked -1 until they have theirs). Each part
    // of the list counts its other names by range, so that they can be
    // handed to their ranges in list order and each range walks only its own.
    static_assert(VARIABLE_BUILTIN_MAX <= VARIABLE_USER_BASE);
    std::vector<uint8_t> missing(ranges, 0);
    const uint32_t parts = ranges;
    // counts[part * ranges + range]; then where the part's names of that range go.
    std::vector<int64_t> counts(static_cast<size_t>(parts) * ranges, 0);
    OnThreads(parts, [&](uint32_t part) {
        const int64_t from = n * part / parts, to = n * (part + 1) / parts;
        int64_t* own = &counts[static_cast<size_t>(part) * ranges];
        for (int64_t k = from; k < to; ++k) {
            if (names[k].text == nullptr) {
                missing[part] = 1;
                return;
            }
            const int32_t id = BuiltinIdHashed(names[k].text, names[k].hash);
            ids[k] = id;
            if (id < 0)
                ++own[(names[k].hash & mask) >> shift];
        }
    });
    if (std::find(missing.begin(), missing.end(), 1) != missing.end())
        return false;
    // Each range's names lie together, part after part; a part's first new
    // name takes the id after the names of the parts before it.
    std::vector<int64_t> rangeStart(static_cast<size_t>(ranges) + 1, 0);
    std::vector<int32_t> partId(parts, VARIABLE_USER_BASE);
    int64_t placed = 0;
    for (uint32_t r = 0; r < ranges; ++r) {
        rangeStart[r] = placed;
        for (uint32_t p = 0; p < parts; ++p) {
            const int64_t c = counts[static_cast<size_t>(p) * ranges + r];
            counts[static_cast<size_t>(p) * ranges + r] = placed;
            placed += c;
            if (p + 1 < parts)
                partId[p + 1] += static_cast<int32_t>(c);
        }
    }
    rangeStart[ranges] = placed;
    for (uint32_t p = 1; p < parts; ++p)
        partId[p] += partId[p - 1] - VARIABLE_USER_BASE;
    std::unique_ptr<uint32_t[]> items(new (std::nothrow) uint32_t[static_cast<size_t>(std::max<int64_t>(placed, 1))]);
    if (!items)
        return false;
    // Written all over by every part at once.
    Memory_Populate(items.get(), static_cast<size_t>(std::max<int64_t>(placed, 1)) * sizeof(uint32_t));
    OnThreads(parts, [&](uint32_t part) {
        const int64_t from = n * part / parts, to = n * (part + 1) / parts;
        int64_t* next = &counts[static_cast<size_t>(part) * ranges];
        int32_t id = partId[part];
        for (int64_t k = from; k < to; ++k) {
            if (ids[k] >= 0)
                continue;
            ids[k] = id++;
            items[next[(names[k].hash & mask) >> shift]++] = static_cast<uint32_t>(k);
        }
    });

    std::vector<RangeResult> results(ranges);
    OnThreads(ranges, [&](uint32_t range) {
        ResolveRange(names, items.get() + rangeStart[range], rangeStart[range + 1] - rangeStart[range], ids, buckets,
            mask, shift, range, results[range]);
    });
    bool outOfMemory = false;
    int32_t added = 0;
    int32_t repeats = 0;
    int32_t longest = 0;
    for (RangeResult& r : results) {
        outOfMemory = outOfMemory || r.outOfMemory;
        added += r.added;
        repeats += r.repeats;
        longest = std::max(longest, r.longestProbe);
        s_userNames.store.Adopt(r.store); // freed with the list, also on failure
    }
    if (outOfMemory) {
        memset(static_cast<void*>(buckets), 0, static_cast<size_t>(mask + 1) * sizeof(NameBucket));
        map->AdoptPlaced(0, 0);
        s_userNames.store.Free();
        return false;
    }
    // The spills, by the map's insert: each lies behind every entry of its
    // own range and ahead of every entry of the next.
    for (RangeResult& r : results) {
        for (const NameBucket& b : r.spill) {
            if (b.hash != 0)
                map->InsertWithHash(b.key, b.value, b.hash);
        }
    }
    // A range saw its own entries only. Where a run of the final table
    // crosses from one range into the next, the inserts of the two met, and
    // entries of one home can end in another order (an entry pushed on goes
    // behind residents as far from their home as it is): the run is laid
    // out again from the list order (the order of the ids). Elsewhere a
    // range saw exactly what the one-by-one inserts saw.
    for (uint32_t r = 0; r < ranges; ++r) {
        const uint32_t edge = (r << shift) & mask;
        if (buckets[edge].hash == 0 || buckets[(edge - 1) & mask].hash == 0)
            continue;
        longest = std::max(longest, ReplayRun(buckets, mask, edge));
    }
    map->AdoptPlaced(added, longest);
    s_userNames.count = added;
    if (repeats == 0)
        return true;

    // A name came twice: each later new name moves down by the repeats
    // before it.
    std::vector<int32_t> moved(static_cast<size_t>(added) + static_cast<size_t>(repeats));
    int32_t before = 0;
    int32_t seen = 0;
    for (int64_t k = 0; k < n; ++k) {
        if (ids[k] < VARIABLE_USER_BASE)
            continue;
        const int32_t own = VARIABLE_USER_BASE + seen++;
        if (ids[k] == own) {
            ids[k] = own - before;
            moved[static_cast<size_t>(own - VARIABLE_USER_BASE)] = ids[k];
        } else {
            ++before;
            ids[k] = moved[static_cast<size_t>(ids[k] - VARIABLE_USER_BASE)];
        }
    }
    const size_t capacity = static_cast<size_t>(mask) + 1;
    OnThreads(ranges, [&](uint32_t part) {
        const size_t from = capacity * part / ranges, to = capacity * (part + 1) / ranges;
        for (size_t i = from; i < to; ++i) {
            NameBucket& b = buckets[i];
            if (b.hash == 0)
                continue;
            b.value = moved[static_cast<size_t>(b.value - VARIABLE_USER_BASE)];
            s_userNames.names[b.value - VARIABLE_USER_BASE] = const_cast<char*>(b.key);
        }
    });
    return true;
}

const VariableNameMap* Variable_UserNameMap() { return s_userNameMap; }

int32_t Variable_FindOrAddGlobalName(const char* name)
{
    if (name == nullptr)
        return -1;
    const int32_t builtin = BuiltinId(name);
    if (builtin >= 0)
        return builtin;
    int32_t position = s_legacyNames.IndexOf(name);
    if (position < 0)
        position = s_legacyNames.Append(name);
    return position >= 0 ? VARIABLE_USER_BASE + position : -1;
}

int32_t Variable_GetSlot(const char* name)
{
    const int32_t id = UserId(name);
    return id >= 0 ? id : BuiltinId(name);
}

int32_t Variable_GetOrAddSlot(const char* name)
{
    if (name == nullptr)
        return -1;
    const int32_t id = Variable_GetSlot(name);
    return id >= 0 ? id : AddUserName(name);
}

int32_t Variable_FindSlotForKind(const char* name, int32_t scopeKind)
{
    const int32_t builtin = BuiltinId(name);
    if (builtin >= 0)
        return builtin;
    switch (scopeKind) {
    case 0:
    case 1:
    case 2:
    case 4:
        return UserId(name);
    default:
        return -1;
    }
}

const VariableNameMap::Bucket* Variable_FindNameEntry(const char* name)
{
    if (s_userNameMap == nullptr || name == nullptr)
        return nullptr;
    return s_userNameMap->Find(name);
}

const char* Variable_GetName(int32_t id)
{
    if (id < VARIABLE_USER_BASE) {
        const BuiltinVariable* entry = Variable_BuiltIn_Get(id);
        return entry != nullptr && entry->name != nullptr ? entry->name : "<unknown built-in variable>";
    }
    const int64_t i = static_cast<int64_t>(id) - VARIABLE_USER_BASE;
    const char* name = g_VariableNamesV15 ? s_userNames.At(i) : s_legacyNames.At(i);
    return name != nullptr ? name : "<unknown variable>";
}

void Variable_AddName(const char* name, int32_t id)
{
    if (name != nullptr)
        s_debugNames.Append(name, id);
}

int32_t Variable_UserNameCount() { return g_VariableNamesV15 ? s_userNames.count : s_legacyNames.count; }

bool Variable_IsValidSlot(int32_t id)
{
    if (id >= 0 && id < s_builtinCount)
        return true;
    const int64_t i = static_cast<int64_t>(id) - VARIABLE_USER_BASE;
    return i >= 0 && i < Variable_UserNameCount();
}

// ---------------------------------------------------------------------------
// Global flag array

bool ByteArray::SetLength(int32_t n)
{
    if (n < 0)
        return false;
    if (n == 0) {
        QV_FREE(bytes);
        bytes = nullptr;
        length = 0;
        return true;
    }
    if (bytes == nullptr) {
        bytes = static_cast<uint8_t*>(QV_ALLOC(static_cast<uint64_t>(n)));
        if (bytes == nullptr)
            return false;
        length = n;
        return true;
    }
    if (n == length)
        return true;
    auto* fresh = static_cast<uint8_t*>(QV_ALLOC(static_cast<uint64_t>(n)));
    if (fresh == nullptr)
        return false;
    memcpy(fresh, bytes, static_cast<size_t>(n < length ? n : length));
    QV_FREE(bytes);
    bytes = fresh;
    length = n;
    return true;
}

void Variable_Global_ResetFlags()
{
    if (g_VariableGlobalFlags.SetLength(VARIABLE_GLOBAL_FLAGS_LENGTH) && g_VariableGlobalFlags.bytes != nullptr)
        memset(g_VariableGlobalFlags.bytes, 0, static_cast<size_t>(g_VariableGlobalFlags.length));
}

bool Variable_IsGlobalSlot(int32_t id)
{
    const int64_t i = static_cast<int64_t>(id) - VARIABLE_USER_BASE;
    return i >= 0 && i < g_VariableGlobalFlags.length && g_VariableGlobalFlags.bytes[i] != 0;
}

bool Variable_SetGlobalSlot(int32_t id, bool global)
{
    const int64_t i = static_cast<int64_t>(id) - VARIABLE_USER_BASE;
    if (i < 0 || i >= Variable_UserNameCount())
        return false;
    ByteArray& flags = g_VariableGlobalFlags;
    if (i >= flags.length) {
        if (!global)
            return true; // already reads as not global
        const int64_t grown = flags.length + (flags.length >> 1);
        if (!flags.SetLength(static_cast<int32_t>(grown > i ? grown : i + 1)))
            return false;
    }
    flags.bytes[i] = global ? 1 : 0;
    return true;
}
