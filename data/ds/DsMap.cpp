/*
 * Stores script values under script keys and exposes the maps to scripts by index. Entries are
 * heap nodes chained in buckets, and the chains alone decide the iteration order; a second
 * open-addressing table of node pointers answers lookups, so linking or unlinking a node must
 * update both. A value may carry a mark saying that it names a nested list or map, which is then
 * destroyed along with the entry when the map is cleared. The builtins take the data-structure
 * lock, resolve the handle argument to a map, call the class and write the result while still
 * holding the lock.
 */
#include "data/ds/DsMap.h"

#include <zlib.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "data/ds/DsSecure.h"
#include "data/ds/DsText.h"
#include "vm/Builtins.h"
#include "vm/DSCompare.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

namespace {

// Fills an index slot whose node was removed. It is not null, so probing continues past it, and it
// must never be dereferenced.
DsMapNode* const kTombstone = reinterpret_cast<DsMapNode*>(uintptr_t(1));

// The CRC-32 register over the bytes, without the final inversion.
inline uint32_t CrcRegister(const void* data, size_t n)
{
    // crc32 returns the inverted register, so inverting once more gives the register itself.
    return ~uint32_t(crc32(0L, static_cast<const Bytef*>(data), uInt(n)));
}

// Hashes the bit pattern, so 0.0 and -0.0 get different hashes although they compare equal as
// doubles.
inline uint32_t HashDouble(double d)
{
    unsigned char b[8];
    memcpy(b, &d, 8); // little-endian on every supported target
    return CrcRegister(b, 8);
}

} // namespace

// Lookups compare hashes before values, so two keys can only match if they hash alike here. The
// comparison precision therefore does not make two slightly different reals find each other.
uint32_t DS_HashValue(const RValue* v)
{
    switch (v->kind & KIND_MASK) {
    case VALUE_STRING: {
        const char* t = RValue_StringText(v);
        // A string without text gets the register's starting value, the same result as hashing
        // zero bytes.
        return t != nullptr ? CrcRegister(t, strlen(t)) : 0xFFFFFFFFu;
    }
    case VALUE_REAL: return HashDouble(v->real);
    // These kinds hash the eight raw bytes of the value field, so an array counts by its identity
    // and not by its elements.
    case VALUE_ARRAY:
    case VALUE_PTR:
    case VALUE_VEC3:
    case VALUE_OBJECT:
    case VALUE_VEC4:
    case VALUE_VEC44:
    case VALUE_ACCESSOR: {
        unsigned char b[8];
        memcpy(b, &v->v64, 8);
        return CrcRegister(b, 8);
    }
    case VALUE_UNDEFINED:
    case VALUE_UNSET: return 0;
    // Other kinds hash as the real they convert to: an integer 5 and a real 5.0 reach the same
    // hash. The high kind bits are stripped from a copy first, leaving the caller's value
    // unchanged.
    default: {
        RValue plain = *v;
        plain.kind &= KIND_MASK;
        return HashDouble(RValue_ToReal(&plain));
    }
    }
}

// ---------------------------------------------------------------------------
// CDS_Map

CDS_Map::CDS_Map(int32_t bucketCount)
{
    containerType = DS_TYPE_MAP;
    if (bucketCount < 1) bucketCount = 1;
    m_buckets = static_cast<Bucket*>(calloc(size_t(bucketCount), sizeof(Bucket)));
    if (m_buckets == nullptr) throw std::bad_alloc();
    // The mask picks a bucket with hash & mask. A count that is not a power of two stays in range
    // but leaves buckets unused: 100 gives mask 99, which has four set bits, so only 16 buckets
    // can be hit. Lookups use the index, so longer chains do not slow them.
    m_mask = bucketCount - 1;
}

CDS_Map::~CDS_Map()
{
    // Must come before the frees, because it walks the buckets and wipes the index.
    Clear();
    free(m_buckets);
    free(m_index);
}

// Builds a new index from the bucket chains. The capacity must be a power of two, since capacity -
// 1 serves as the probe mask, and must exceed the node count, or the search for a free slot would
// not end.
void CDS_Map::IndexRebuild(uint32_t capacity)
{
    // Allocated before the old index is released, so a failed allocation leaves the old one in
    // place.
    auto** fresh = static_cast<DsMapNode**>(calloc(capacity, sizeof(DsMapNode*)));
    if (fresh == nullptr) throw std::bad_alloc();
    free(m_index);
    m_index = fresh;
    m_indexCapacity = capacity;
    m_indexUsed = 0;
    for (int32_t b = 0; b <= m_mask; ++b)
        for (DsMapNode* n = m_buckets[b].first; n != nullptr; n = n->next) {
            uint32_t i = n->hash & (capacity - 1);
            while (m_index[i] != nullptr) i = (i + 1) & (capacity - 1);
            m_index[i] = n;
            ++m_indexUsed;
        }
}

// Expects the node to be linked into its bucket and counted already, because a rebuild collects
// nodes from the buckets.
void CDS_Map::IndexAdd(DsMapNode* node)
{
    // Keeps used slots, tombstones included, under three quarters, so every probe meets a null
    // slot and ends. With 16 slots and 11 used, the next add gives 48 >= 48 and rebuilds; at 12
    // live nodes, 26 >= 16 doubles the capacity to 32. If most used slots were tombstones, the
    // capacity can stay the same. A map with no index yet also enters here and starts at 16.
    if ((m_indexUsed + 1) * 4 >= m_indexCapacity * 3) {
        uint32_t cap = m_indexCapacity < 16 ? 16 : m_indexCapacity;
        while (uint64_t(m_count + 1) * 2 >= cap) cap *= 2;
        IndexRebuild(cap); // also drops the tombstones, and holds the node already
        return;
    }
    uint32_t i = node->hash & (m_indexCapacity - 1);
    while (m_index[i] != nullptr && m_index[i] != kTombstone) i = (i + 1) & (m_indexCapacity - 1);
    // A reused tombstone was already counted as used, so only a fresh slot raises the count.
    if (m_index[i] == nullptr) ++m_indexUsed;
    m_index[i] = node;
}

// Matches by pointer, so the right node goes even if another has an equal key.
void CDS_Map::IndexRemove(DsMapNode* node)
{
    if (m_indexCapacity == 0) return;
    uint32_t i = node->hash & (m_indexCapacity - 1);
    while (m_index[i] != nullptr) {
        if (m_index[i] == node) {
            // Writing null here would cut the probe chain. With 16 slots, hashes 0x13 and 0x23
            // both start at slot 3, so the second sits in slot 4; after the first is removed, a
            // search for the second must still step over slot 3. The used count stays, as the slot
            // is still occupied.
            m_index[i] = kTombstone;
            return;
        }
        i = (i + 1) & (m_indexCapacity - 1);
    }
}

DsMapNode* CDS_Map::IndexFind(uint32_t hash, const RValue* key) const
{
    if (m_indexCapacity == 0) return nullptr;
    uint32_t i = hash & (m_indexCapacity - 1);
    while (DsMapNode* n = m_index[i]) {
        // The tombstone test comes first because the other two read the node. The cheap hash test
        // then spares most value comparisons.
        if (n != kTombstone && n->hash == hash && DS_CompareValues(&n->key, key, g_DSPrecision) == 0) return n;
        i = (i + 1) & (m_indexCapacity - 1);
    }
    return nullptr;
}

DsMapNode* CDS_Map::Find(const RValue* key) const { return IndexFind(DS_HashValue(key), key); }

const DsMapNode* CDS_Map::FindString(const char* key) const
{
    // A null key finds nothing, whereas AddKey stores a null key as the empty string.
    if (key == nullptr) return nullptr;
    RValue k;
    RValue_InitString(&k, key);
    const DsMapNode* n = Find(&k);
    RValue_Free(&k);
    return n;
}

// Adds without looking for an equal key, so callers must check first if duplicates matter. Key and
// value are copied into the node.
void CDS_Map::Insert(uint32_t hash, const RValue* key, const RValue* value)
{
    auto* n = static_cast<DsMapNode*>(calloc(1, sizeof(DsMapNode)));
    if (n == nullptr) throw std::bad_alloc();
    // RValue_Copy writes over an existing value, so both fields are made valid undefined values
    // first.
    RValue_SetUndefined(&n->key);
    RValue_SetUndefined(&n->value);
    RValue_Copy(&n->key, key);
    RValue_Copy(&n->value, value);
    n->hash = hash;
    Bucket& b = m_buckets[hash & uint32_t(m_mask)];
    // Appending at the tail keeps the entries of one bucket in insertion order.
    n->prev = b.last;
    if (b.last != nullptr) b.last->next = n;
    else b.first = n;
    b.last = n;
    ++m_count;
    IndexAdd(n);
}

// Takes the node out of its chain and the index but does not free it; the caller still owns its
// key, value and memory. The hash must be unchanged, since it locates both the bucket and the
// index slot.
void CDS_Map::Unlink(DsMapNode* n)
{
    Bucket& b = m_buckets[n->hash & uint32_t(m_mask)];
    if (n->prev != nullptr) n->prev->next = n->next;
    else b.first = n->next;
    if (n->next != nullptr) n->next->prev = n->prev;
    else b.last = n->prev;
    IndexRemove(n);
    --m_count;
}

// An existing key keeps its old value and the result is false.
bool CDS_Map::Add(const RValue* key, const RValue* value)
{
    const uint32_t h = DS_HashValue(key);
    if (IndexFind(h, key) != nullptr) return false;
    DsWriteScope scope(this, DS_KindNeedsProxy(key->kind) || DS_KindNeedsProxy(value->kind));
    Insert(h, key, value);
    return true;
}

// Skips the duplicate check. If the key is already present, the map then holds two entries, both
// seen by iteration, while a lookup returns just one.
void CDS_Map::Append(const RValue* key, const RValue* value)
{
    DsWriteScope scope(this, DS_KindNeedsProxy(key->kind) || DS_KindNeedsProxy(value->kind));
    Insert(DS_HashValue(key), key, value);
}

bool CDS_Map::AddKey(const char* key, double real, const char* text)
{
    RValue k, v;
    RValue_InitString(&k, key != nullptr ? key : "");
    // The text decides the value's kind: non-null stores a string and ignores the number, null
    // stores the number.
    if (text != nullptr) RValue_InitString(&v, text);
    else RValue_SetReal(&v, real);
    const bool added = Add(&k, &v);
    RValue_Free(&k);
    RValue_Free(&v);
    return added;
}

void CDS_Map::Set(const RValue* key, const RValue* value, RValue* out)
{
    const uint32_t kk = key->kind & KIND_MASK;
    // Kinds refused as keys. The map and out stay untouched in that case.
    if (kk == VALUE_VEC3 || kk == VALUE_VEC4 || kk == VALUE_VEC44 || kk == VALUE_ACCESSOR || kk == VALUE_NULL ||
        kk == VALUE_ITERATOR || kk > VALUE_REF) {
        VM_Error("Illegal key type for ds_map");
        return;
    }
    const bool needs = DS_KindNeedsProxy(key->kind) || DS_KindNeedsProxy(value->kind);
    const uint32_t h = DS_HashValue(key);
    DsMapNode* n = IndexFind(h, key);
    if (n != nullptr) {
        // The old value must be saved before it is overwritten below.
        if (out != nullptr) RValue_Copy(out, &n->value);
        DsWriteScope scope(this, needs);
        // The stored key is replaced too, so it takes the kind of the latest one, for example real
        // 5.0 over an integer 5.
        RValue_Copy(&n->key, key);
        RValue_Copy(&n->value, value);
        return;
    }
    // With no old value to report, out receives the new one.
    if (out != nullptr) RValue_Copy(out, value);
    DsWriteScope scope(this, needs);
    Insert(h, key, value);
}

// The result tells whether the key was present. An absent key is still added, so false does not
// mean that nothing was stored.
bool CDS_Map::Replace(const RValue* key, const RValue* value)
{
    DsMapNode* n = Find(key);
    if (n == nullptr) {
        Add(key, value);
        return false;
    }
    DsWriteScope scope(this, DS_KindNeedsProxy(value->kind));
    RValue_Copy(&n->value, value);
    return true;
}

void CDS_Map::Delete(const RValue* key)
{
    DsMapNode* n = Find(key);
    if (n == nullptr) return;
    Unlink(n);
    RValue_Free(&n->key);
    RValue_Free(&n->value);
    free(n);
}

// Frees all nodes without destroying marked nested containers; Clear deals with those beforehand.
// The bucket array and the index keep their size for reuse.
void CDS_Map::FreeEntries()
{
    for (int32_t b = m_mask; b >= 0; --b) {
        DsMapNode* n = m_buckets[b].first;
        // The chain is detached before its nodes are freed, so the bucket never points at freed
        // memory.
        m_buckets[b].first = m_buckets[b].last = nullptr;
        while (n != nullptr) {
            DsMapNode* next = n->next;
            RValue_Free(&n->key);
            RValue_Free(&n->value);
            free(n);
            --m_count;
            n = next;
        }
    }
    m_count = 0;
    if (m_index != nullptr) memset(m_index, 0, m_indexCapacity * sizeof(DsMapNode*));
    m_indexUsed = 0;
}

void CDS_Map::Clear()
{
    DsLockGuard lock;
    DsClearingScope clearing(this);
    // Values are moved out first: a nested destruction may reach this map
    // again (a cycle of marks), and must then find nothing left to walk.
    for (int32_t b = 0; b <= m_mask; ++b)
        for (DsMapNode* n = m_buckets[b].first; n != nullptr; n = n->next) {
            if ((n->value.kind & (DS_MARK_MAP | DS_MARK_LIST)) != 0) {
                const RValue marked = n->value;
                RValue_SetUndefined(&n->value);
                DS_DestroyMarked(&marked);
            }
        }
    FreeEntries();
    DS_DetachProxy(this);
}

void CDS_Map::Copy(const CDS_Map* source)
{
    // Without this test the map would free its own entries before reading them.
    if (source == this) return;
    FreeEntries();
    if (proxy == nullptr && source->proxy != nullptr) DS_EnsureProxy(this);
    DsWriteScope scope(this, false);
    // Stored hashes are reused, as they do not depend on the bucket count. The bucket choice does,
    // so a copy with another bucket count may iterate in a different order.
    for (const DsMapNode* n = source->First(); n != nullptr; n = source->Next(n)) Insert(n->hash, &n->key, &n->value);
}

const DsMapNode* CDS_Map::First() const
{
    if (m_count == 0) return nullptr;
    for (int32_t b = 0; b <= m_mask; ++b)
        if (m_buckets[b].first != nullptr) return m_buckets[b].first;
    return nullptr;
}

// The node must still be linked. At the end of a chain, its hash tells which bucket it was in, and
// the search goes on from the following one.
const DsMapNode* CDS_Map::Next(const DsMapNode* node) const
{
    if (node->next != nullptr) return node->next;
    for (int32_t b = int32_t(node->hash & uint32_t(m_mask)) + 1; b <= m_mask; ++b)
        if (m_buckets[b].first != nullptr) return m_buckets[b].first;
    return nullptr;
}

const DsMapNode* CDS_Map::Last() const
{
    if (m_count == 0) return nullptr;
    for (int32_t b = m_mask; b >= 0; --b)
        if (m_buckets[b].last != nullptr) return m_buckets[b].last;
    return nullptr;
}

const DsMapNode* CDS_Map::FindNext(const RValue* key) const
{
    // The key's own node (same hash, equal) found through the index; its
    // successor in iteration order is the answer.
    const DsMapNode* n = Find(key);
    return n != nullptr ? Next(n) : nullptr;
}

void CDS_Map::MarkChildren()
{
    for (const DsMapNode* n = First(); n != nullptr; n = Next(n)) {
        DS_RememberValue(&n->key);
        DS_RememberValue(&n->value);
    }
}

// ---------------------------------------------------------------------------
// Index operations

int32_t DsMap_AllocSlot()
{
    DsLockGuard lock;
    return DS_Table(DS_TYPE_MAP).AllocSlot();
}

namespace {

// Takes ownership of the map: it is stored in a slot, or deleted with -1 returned when no slot is
// available.
int32_t PublishMap(CDS_Map* map)
{
    DsLockGuard lock;
    const int32_t slot = DS_Table(DS_TYPE_MAP).AllocSlot();
    if (slot < 0) {
        delete map;
        return -1;
    }
    DS_Table(DS_TYPE_MAP).slots[slot] = map;
    return slot;
}

} // namespace

// Reads n triples of key, real and text. The real must be passed as a double, such as 5.0 and not
// 5, because variadic arguments are not converted. A non-null text wins over the real, and a
// repeated key keeps its first value.
int32_t CreateDsMap(int32_t n, ...)
{
    auto* map = new CDS_Map();
    va_list args;
    va_start(args, n);
    for (int32_t i = 0; i < n; ++i) {
        const char* key = va_arg(args, const char*);
        const double real = va_arg(args, double);
        const char* text = va_arg(args, const char*);
        map->AddKey(key, real, text);
    }
    va_end(args);
    return PublishMap(map);
}

// Null for an index out of range or an empty slot. The lock is released on return, so a caller
// that goes on to use the map should hold it already.
CDS_Map* DsMap_Get(int32_t index)
{
    DsLockGuard lock;
    const DS_HandleTable& t = DS_Table(DS_TYPE_MAP);
    if (index < 0 || index >= t.capacity) return nullptr;
    return static_cast<CDS_Map*>(t.slots[index]);
}

bool DsMap_Destroy(int32_t index) { return DS_DestroySlot(DS_TYPE_MAP, index); }

bool DsMap_AddRealByIndex(int32_t index, const char* key, double value)
{
    // DsMap_Get locks again on the same thread, so this code relies on the lock being recursive.
    DsLockGuard lock;
    if (key == nullptr) return false;
    CDS_Map* m = DsMap_Get(index);
    if (m == nullptr) return false;
    // The result is ignored: an existing key keeps its value and the function still returns true,
    // unlike DsMap_AddReal, which then returns false.
    m->AddKey(key, value, nullptr);
    return true;
}

// The callers of these two pass live maps; a bad index is refused rather
// than trusted.
bool DsMap_AddReal(int32_t index, const char* key, double value)
{
    DsLockGuard lock;
    CDS_Map* m = DsMap_Get(index);
    return m != nullptr && m->AddKey(key, value, nullptr);
}

bool DsMap_AddString(int32_t index, const char* key, const char* value)
{
    DsLockGuard lock;
    CDS_Map* m = DsMap_Get(index);
    // A null value becomes an empty string here, since AddKey would take null text as a request to
    // store the real 0.0.
    return m != nullptr && m->AddKey(key, 0.0, value != nullptr ? value : "");
}

// ---------------------------------------------------------------------------
// Builtins

namespace {

constexpr int32_t kMaxBuckets = 1 << 16;

inline void SetNumber(RValue& r, double d) { RValue_Free(&r); RValue_SetReal(&r, d); }
inline void SetBoolResult(RValue& r, bool b) { RValue_Free(&r); RValue_SetBool(&r, b); }

CDS_Map* MapArg(int32_t argc, RValue* args, int32_t i = 0)
{
    return static_cast<CDS_Map*>(DS_CheckHandleArg(argc, args, i, DS_TYPE_MAP));
}

// A missing argument reads as undefined instead of reaching past the end of args. The shared value
// is const and must stay unmodified.
const RValue* Arg(int32_t argc, RValue* args, int32_t i)
{
    static const RValue s_undefined = RValue_MakeUndefined();
    return i < argc ? &args[i] : &s_undefined;
}

void F_Create(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    int32_t buckets = 256;
    if (argc == 1) {
        buckets = Arg_GetInt32(argc, args, 0);
        // The request is clamped to 1..65536: 0 becomes 1 and 100000 becomes 65536.
        if (buckets < 1) buckets = 1;
        if (buckets > kMaxBuckets) buckets = kMaxBuckets;
    }
    const int32_t slot = DS_Table(DS_TYPE_MAP).AllocSlot();
    if (slot < 0) return;
    DS_Table(DS_TYPE_MAP).slots[slot] = new CDS_Map(buckets);
    RValue_Free(&result);
    RValue_SetRef(&result, REFTAG_DS_MAP, slot);
}

void F_Destroy(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    const int32_t index = DS_HandleIndex(argc, args, 0, DS_TYPE_MAP);
    const DS_HandleTable& t = DS_Table(DS_TYPE_MAP);
    // An index outside the table is an error, while a slot in range that holds no map only
    // produces a warning below.
    if (index < 0 || index >= t.count) {
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", DS_BuiltinName(), 1, "ds_map",
                 index, t.count);
        return;
    }
    if (!DS_DestroySlot(DS_TYPE_MAP, index))
        VM_Warning("ds_map_destroy::Attempting to destroy a dsmap that is already null at index %d\n", index);
}

void F_Clear(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    if (CDS_Map* m = MapArg(argc, args)) m->Clear();
}

void F_Copy(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    CDS_Map* dest = MapArg(argc, args, 0);
    if (dest == nullptr) return;
    CDS_Map* src = MapArg(argc, args, 1);
    if (src == nullptr) return;
    dest->Copy(src);
}

void F_Size(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    if (CDS_Map* m = MapArg(argc, args)) SetNumber(result, m->Size());
}

void F_Empty(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    if (CDS_Map* m = MapArg(argc, args)) SetNumber(result, m->Size() == 0 ? 1.0 : 0.0);
}

void F_Add(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    SetNumber(result, 0.0);
    CDS_Map* m = MapArg(argc, args);
    if (m == nullptr) {
        VM_Error("Data structure with index %d, does not exist", DS_HandleIndex(argc, args, 0, DS_TYPE_MAP));
        return;
    }
    if (m->Add(Arg(argc, args, 1), Arg(argc, args, 2))) SetNumber(result, 1.0);
}

void F_Set(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    if (CDS_Map* m = MapArg(argc, args)) m->Set(Arg(argc, args, 1), Arg(argc, args, 2), nullptr);
}

void F_SetPre(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    if (CDS_Map* m = MapArg(argc, args)) {
        // Returns the new value, where F_SetPost returns the old one: with 3 stored and 4
        // assigned, this gives 4 and F_SetPost gives 3.
        RValue_Copy(&result, Arg(argc, args, 2));
        m->Set(Arg(argc, args, 1), Arg(argc, args, 2), nullptr);
    }
}

void F_SetPost(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    if (CDS_Map* m = MapArg(argc, args)) {
        m->Set(Arg(argc, args, 1), Arg(argc, args, 2), &result);
        // The old value may have carried a nested-container mark, which must not travel to the
        // script with the result.
        result.kind &= KIND_MASK;
    }
}

// ds_map_add_list / ds_map_add_map: the third argument is a checked handle
// of the nested type, stored with its mark.
void AddMarked(RValue& result, int32_t argc, RValue* args, int32_t nestedType, uint32_t mark)
{
    DsLockGuard lock;
    SetNumber(result, 0.0);
    CDS_Map* m = MapArg(argc, args);
    if (m == nullptr) return;
    if (DS_CheckHandleArg(argc, args, 2, nestedType) == nullptr) return;
    // A plain bitwise copy that args still owns, so it is not freed here.
    RValue v = *Arg(argc, args, 2);
    // A string naming the index is stored as the number it names.
    if (RValue_HoldsReference(v.kind)) v = RValue_MakeReal(DS_HandleIndex(argc, args, 2, nestedType));
    // Clears the top four bits of the kind before setting the mark, so no earlier mark remains. If
    // the key exists, Add refuses and the nested container is not attached to this map.
    v.kind = (v.kind & 0x0FFFFFFFu) | mark;
    if (m->Add(Arg(argc, args, 1), &v)) SetNumber(result, 1.0);
}

void F_AddList(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    AddMarked(result, argc, args, DS_TYPE_LIST, DS_MARK_LIST);
}

void F_AddMap(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    AddMarked(result, argc, args, DS_TYPE_MAP, DS_MARK_MAP);
}

void F_Replace(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    SetNumber(result, 0.0);
    if (CDS_Map* m = MapArg(argc, args))
        if (m->Replace(Arg(argc, args, 1), Arg(argc, args, 2))) SetNumber(result, 1.0);
}

// Replaces the key args[1] with a nested container's index and mark; the
// result is 1 when the key was present.
void ReplaceMarked(RValue& result, CDS_Map* m, int32_t argc, RValue* args, int32_t index, uint32_t mark)
{
    RValue v = RValue_MakeReal(index);
    v.kind |= mark;
    if (m->Replace(Arg(argc, args, 1), &v)) SetNumber(result, 1.0);
}

void F_ReplaceList(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    SetNumber(result, 0.0);
    CDS_Map* m = MapArg(argc, args);
    if (m == nullptr) return;
    const int32_t list = Arg_GetInt32(argc, args, 2);
    if (DS_Table(DS_TYPE_LIST).Get(list) == nullptr) {
        VM_Error("Invalid list index for value");
        return;
    }
    ReplaceMarked(result, m, argc, args, list, DS_MARK_LIST);
}

void F_ReplaceMap(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    SetNumber(result, 0.0);
    CDS_Map* m = MapArg(argc, args);
    if (m == nullptr) return;
    const int32_t nested = Arg_GetInt32(argc, args, 2);
    // A map marked as its own child would be reached again while it is being cleared.
    if (nested == DS_HandleIndex(argc, args, 0, DS_TYPE_MAP)) {
        VM_Error("Unable to use same map for replace");
        return;
    }
    if (DS_Table(DS_TYPE_MAP).Get(nested) == nullptr) {
        VM_Error("Invalid map index for value");
        return;
    }
    ReplaceMarked(result, m, argc, args, nested, DS_MARK_MAP);
}

void F_Delete(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    if (CDS_Map* m = MapArg(argc, args)) m->Delete(Arg(argc, args, 1));
}

void F_Exists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    if (CDS_Map* m = MapArg(argc, args)) SetNumber(result, m->Find(Arg(argc, args, 1)) != nullptr ? 1.0 : 0.0);
}

// Keys and values are written in the same iteration order, so the two arrays of an unchanged map
// line up by position.
void ToArray(RValue& result, int32_t argc, RValue* args, bool keys)
{
    DsLockGuard lock;
    CDS_Map* m = MapArg(argc, args);
    if (m == nullptr) return;
    RValue arr;
    int32_t start = 0;
    if (argc > 1) {
        if ((args[1].kind & KIND_MASK) != VALUE_ARRAY) {
            VM_Error("expected array got %s\n", RValue_KindName(&args[1]));
            return;
        }
        RValue_SetUndefined(&arr);
        RValue_Copy(&arr, &args[1]);
        // Entries go after the existing elements: a given array of length 3 and a map of 2 entries
        // fill positions 3 and 4, and the array is grown to 5 once, before the loop.
        start = arr.arr != nullptr ? arr.arr->length : 0;
    } else {
        RValue_SetUndefined(&arr);
        if (Array_MakeFresh(&arr, nullptr) == nullptr) return;
    }
    if (arr.arr != nullptr && m->Size() > 0) RefArray_Grow(arr.arr, int64_t(start) + m->Size());
    int32_t i = start;
    for (const DsMapNode* n = m->First(); n != nullptr; n = m->Next(n))
        Array_SetElement(&arr, keys ? &n->key : &n->value, nullptr, i++);
    RValue_Free(&result);
    // Hands the array over to the result without a copy, so arr must not be freed afterwards.
    result = arr;
}

void F_KeysToArray(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    ToArray(result, argc, args, true);
}

void F_ValuesToArray(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    ToArray(result, argc, args, false);
}

// The entry of the key args[1] in the map args[0], or null; the caller
// holds the lock.
const DsMapNode* KeyArg(int32_t argc, RValue* args)
{
    CDS_Map* m = MapArg(argc, args);
    return m != nullptr ? m->Find(Arg(argc, args, 1)) : nullptr;
}

void F_FindValue(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    // For a missing key, the result is left as it was.
    if (const DsMapNode* n = KeyArg(argc, args)) DS_ReturnValue(result, &n->value);
}

// ds_map_is_map, ds_map_is_list: whether the key's value carries the mark.
void IsMarked(RValue& result, int32_t argc, RValue* args, uint32_t mark)
{
    DsLockGuard lock;
    if (const DsMapNode* n = KeyArg(argc, args)) SetBoolResult(result, (n->value.kind & mark) != 0);
}

void F_IsMap(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IsMarked(result, argc, args, DS_MARK_MAP);
}

void F_IsList(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IsMarked(result, argc, args, DS_MARK_LIST);
}

void F_FindPrevious(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    CDS_Map* m = MapArg(argc, args);
    if (m == nullptr) return;
    const RValue* key = Arg(argc, args, 1);
    // Trails one step behind the walk. A node's own prev link stays within its bucket, so it could
    // not give the predecessor of a bucket's first entry. For the first key of the map there is
    // none, and the result is left alone.
    const DsMapNode* before = nullptr;
    for (const DsMapNode* n = m->First(); n != nullptr; before = n, n = m->Next(n)) {
        if (DS_CompareValues(&n->key, key, g_DSPrecision) == 0) {
            if (before != nullptr) DS_ReturnValue(result, &before->key);
            return;
        }
    }
}

// Returns the key of the entry `pick` chooses in the map args[0], if any.
template <class Pick>
void ReturnKey(RValue& result, int32_t argc, RValue* args, Pick pick)
{
    DsLockGuard lock;
    if (CDS_Map* m = MapArg(argc, args))
        if (const DsMapNode* n = pick(m)) DS_ReturnValue(result, &n->key);
}

void F_FindNext(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    ReturnKey(result, argc, args, [&](CDS_Map* m) { return m->FindNext(Arg(argc, args, 1)); });
}

void F_FindFirst(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    ReturnKey(result, argc, args, [](CDS_Map* m) { return m->First(); });
}

void F_FindLast(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    ReturnKey(result, argc, args, [](CDS_Map* m) { return m->Last(); });
}

} // namespace

void DsMap_RegisterBuiltins()
{
    Function_Add("ds_map_create", F_Create, 0);
    Function_Add("ds_map_destroy", F_Destroy, 1);
    Function_Add("ds_map_clear", F_Clear, 1);
    Function_Add("ds_map_copy", F_Copy, 2);
    Function_Add("ds_map_size", F_Size, 1);
    Function_Add("ds_map_empty", F_Empty, 1);
    Function_Add("ds_map_add", F_Add, 3);
    Function_Add("ds_map_set", F_Set, 3);
    Function_Add("ds_map_set_pre", F_SetPre, 3);
    Function_Add("ds_map_set_post", F_SetPost, 3);
    Function_Add("ds_map_add_list", F_AddList, 3);
    Function_Add("ds_map_add_map", F_AddMap, 3);
    Function_Add("ds_map_replace", F_Replace, 3);
    Function_Add("ds_map_replace_list", F_ReplaceList, 3);
    Function_Add("ds_map_replace_map", F_ReplaceMap, 3);
    Function_Add("ds_map_delete", F_Delete, 2);
    Function_Add("ds_map_exists", F_Exists, 2);
    // The target array is an optional second argument here, so no fixed argument count is given.
    Function_Add("ds_map_keys_to_array", F_KeysToArray, -1);
    Function_Add("ds_map_values_to_array", F_ValuesToArray, -1);
    Function_Add("ds_map_find_value", F_FindValue, 2);
    Function_Add("ds_map_is_map", F_IsMap, 2);
    Function_Add("ds_map_is_list", F_IsList, 2);
    Function_Add("ds_map_find_previous", F_FindPrevious, 2);
    Function_Add("ds_map_find_next", F_FindNext, 2);
    Function_Add("ds_map_find_first", F_FindFirst, 1);
    Function_Add("ds_map_find_last", F_FindLast, 1);
    DsText_Register(DS_TYPE_MAP);
    DsSecure_RegisterBuiltins();
}
