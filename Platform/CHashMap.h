// The engine's open-addressing hash map: linear probing with Robin Hood
// displacement, backward-shift deletion (no tombstones), a power-of-two
// capacity that doubles under load, and a stored 31-bit hash per bucket
// where 0 marks an empty bucket. Instances differ only in key type, value
// type and hash policy; keys and values are plain data moved by copy.
//
// Every lookup compares the key as well as the stored hash, so two keys with
// the same 31-bit hash never alias. A key whose masked hash is 0 is stored
// under hash 1, so it never reads as an empty bucket.
#pragma once

#include "Platform/MemoryManager.h"
#include "Platform/UTF8.h"

#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace chashmap_detail {
// A policy may ask for the key before the value (kKeyFirst): a pointer key
// with a 4-byte value then fills a 16-byte bucket instead of a padded 24.
template <typename P, typename = void>
struct KeyFirst : std::false_type {};
template <typename P>
struct KeyFirst<P, std::void_t<decltype(P::kKeyFirst)>> : std::bool_constant<P::kKeyFirst> {};

template <typename K, typename V, bool keyFirst>
struct BucketOf {
    V value;
    K key;
    uint32_t hash; // 0: empty
};
template <typename K, typename V>
struct BucketOf<K, V, true> {
    K key;
    V value;
    uint32_t hash; // 0: empty
};

template <typename K>
inline uintptr_t AddressOf(K key)
{
    if constexpr (std::is_pointer_v<K>)
        return reinterpret_cast<uintptr_t>(key);
    else
        return static_cast<uintptr_t>(key);
}
} // namespace chashmap_detail

// Hash policies: Hash gives the raw hash (the map masks it to 31 bits),
// Equal tells whether two keys are the same key.

// Zero-terminated text keys (variable names, asset and other name maps). The
// map stores the pointer; the text must outlive its entry.
struct CHashTextPolicy {
    static constexpr bool kKeyFirst = true;
    static uint32_t Hash(const char* key) { return MurmurHash3_x86_32(key); }
    static bool Equal(const char* a, const char* b) { return a == b || strcmp(a, b) == 0; }
};

// 32-bit integer keys: most integer-keyed maps.
struct CHashInt32Policy {
    template <typename K>
    static uint32_t Hash(K key) { return static_cast<uint32_t>(key) * 0x1E3779B1u + 1u; }
    template <typename K>
    static bool Equal(K a, K b) { return a == b; }
};

// Variable slot ids: already spread, used as they are.
struct CHashSlotIdPolicy {
    template <typename K>
    static uint32_t Hash(K key) { return static_cast<uint32_t>(key) + 1u; }
    template <typename K>
    static bool Equal(K a, K b) { return a == b; }
};

// Addresses of engine objects (records at least 256 bytes apart in practice).
struct CHashEngineObjectPolicy {
    template <typename K>
    static uint32_t Hash(K key) { return static_cast<uint32_t>((chashmap_detail::AddressOf(key) >> 8) + 1); }
    template <typename K>
    static bool Equal(K a, K b) { return a == b; }
};

// Pointers to collected objects (the collector's object sets).
struct CHashCollectedObjectPolicy {
    template <typename K>
    static uint32_t Hash(K key) { return static_cast<uint32_t>((chashmap_detail::AddressOf(key) >> 6) * 7 + 1); }
    template <typename K>
    static bool Equal(K a, K b) { return a == b; }
};

template <typename K, typename V, typename Policy>
class CHashMap {
    static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
        "CHashMap moves keys and values by plain copy");

public:
    using Bucket = chashmap_detail::BucketOf<K, V, chashmap_detail::KeyFirst<Policy>::value>;

    // Called with (key, bucket) when an insert overwrites an equal key, and
    // for every entry when the map is freed.
    using ElementCallback = void (*)(K* key, Bucket* bucket);

    static constexpr int32_t kInitialCapacity = 8;
    static constexpr int32_t kProbeLimit = 16;

    // capacity: a power of two (8 for every engine map).
    explicit CHashMap(ElementCallback callback = nullptr, int32_t capacity = kInitialCapacity)
        : m_capacity(capacity)
        , m_elementCallback(callback)
    {
        assert(capacity > 0 && (capacity & (capacity - 1)) == 0);
        Init();
    }
    ~CHashMap()
    {
        if (m_buckets != nullptr)
            Free();
    }
    CHashMap(const CHashMap&) = delete;
    CHashMap& operator=(const CHashMap&) = delete;

    // Allocates the buckets for the current capacity, all empty, and resets
    // count, longest probe and both limits. Only on a map without buckets
    // (fresh or freed). When the allocation fails and the error channel
    // returns, the map is left empty and the next insert tries again.
    void Init()
    {
        assert(m_buckets == nullptr || m_buckets == NoBuckets());
        Bucket* buckets = Allocate(m_capacity);
        if (buckets != nullptr)
            Reset(buckets, m_capacity);
        else
            Reset(NoBuckets(), 0);
    }

    // Stores the pair; an entry with an equal key is overwritten (after the
    // element callback has seen it). Returns the bucket now holding the key,
    // or null when the map could not grow and has no free bucket left.
    Bucket* Insert(K key, V value) { return InsertWithHash(key, value, HashOf(key)); }

    // Insert and Find for a caller that already holds HashOf(key): a loader
    // resolving a million names hashes each one once.
    Bucket* InsertWithHash(K key, V value, uint32_t h)
    {
        assert(h == HashOf(key));
        if (m_count > m_growLimit || (m_longestProbe > kProbeLimit && m_count > m_earlyGrowLimit)) {
            Grow();
            if (m_count >= m_capacity)
                return InsertIntoFull(key, value);
        }
        return InsertHashed(key, value, h);
    }

    // The bucket holding the key, or null. Bucket pointers stay valid until
    // the next Insert, Remove or Free.
    Bucket* Find(K key) const { return FindWithHash(key, HashOf(key)); }

    Bucket* FindWithHash(K key, uint32_t h) const
    {
        assert(h == HashOf(key));
        const uint32_t mask = static_cast<uint32_t>(m_mask);
        Bucket* buckets = m_buckets;
        uint32_t i = h & mask;
        for (uint32_t d = 0;; ++d) {
            Bucket& b = buckets[i];
            const uint32_t stored = b.hash;
            if (stored == h && Policy::Equal(b.key, key))
                return &b;
            if (stored == 0)
                return nullptr;
            if (d > ((i - stored) & mask))
                return nullptr;
            i = (i + 1) & mask;
        }
    }

    // Grows ahead of a known number of inserts, so that filling the map does
    // not re-place its entries again and again.
    void Reserve(int32_t count)
    {
        while (m_growLimit < count && m_capacity <= (INT32_MAX >> 1)) {
            const int32_t before = m_capacity;
            Grow();
            if (m_capacity == before)
                return;
        }
    }

    // For a caller that wrote the bucket array itself, every entry exactly
    // where one-by-one inserts of absent keys would have put it: the count
    // and the longest probe those inserts would have left.
    void AdoptPlaced(int32_t count, int32_t longestProbe)
    {
        m_count = count;
        m_longestProbe = longestProbe;
    }

    // Asks the cache for the bucket where a lookup of the key starts: callers
    // that know their next keys early hide the miss behind other work.
    void PrefetchHash(uint32_t h) const { __builtin_prefetch(&m_buckets[h & static_cast<uint32_t>(m_mask)]); }

    V* FindValue(K key) const
    {
        Bucket* b = Find(key);
        return b != nullptr ? &b->value : nullptr;
    }

    // Removes the entry with that key, if any, shifting the displaced entries
    // after it back by one. The longest probe is kept.
    bool Remove(K key)
    {
        Bucket* hit = Find(key);
        if (hit == nullptr)
            return false;
        const uint32_t mask = static_cast<uint32_t>(m_mask);
        Bucket* buckets = m_buckets;
        uint32_t i = static_cast<uint32_t>(hit - buckets);
        // Bounded for a table left full by a failed growth; otherwise an
        // empty bucket always ends the run first.
        for (int32_t left = m_capacity - 1; left > 0; --left) {
            const uint32_t next = (i + 1) & mask;
            const uint32_t stored = buckets[next].hash;
            if (stored == 0 || ((next - stored) & mask) == 0)
                break;
            buckets[i] = buckets[next];
            i = next;
        }
        buckets[i].hash = 0;
        --m_count;
        return true;
    }

    // Calls the element callback for every entry, then releases the buckets.
    // The map needs Init before it is used again.
    void Free()
    {
        if (m_buckets == nullptr)
            return;
        if (m_elementCallback != nullptr) {
            for (int32_t i = 0; i < m_capacity; ++i) {
                Bucket& b = m_buckets[i];
                if (b.hash != 0)
                    m_elementCallback(&b.key, &b);
            }
        }
        if (m_buckets != NoBuckets())
            MemoryManager::Free(m_buckets);
        m_buckets = nullptr;
        m_count = 0;
    }

    static uint32_t HashOf(K key)
    {
        const uint32_t h = Policy::Hash(key) & 0x7FFFFFFFu;
        return h | static_cast<uint32_t>(h == 0);
    }

    int32_t Capacity() const { return m_capacity; }
    int32_t Count() const { return m_count; }
    int32_t Mask() const { return m_mask; }
    int32_t GrowLimit() const { return m_growLimit; }
    int32_t EarlyGrowLimit() const { return m_earlyGrowLimit; }
    int32_t LongestProbe() const { return m_longestProbe; }
    const Bucket* Buckets() const { return m_buckets; }
    Bucket* Buckets() { return m_buckets; }
    ElementCallback GetElementCallback() const { return m_elementCallback; }
    void SetElementCallback(ElementCallback callback) { m_elementCallback = callback; }

    // Iteration over the occupied buckets in index order.
    template <typename B>
    class BasicIterator {
    public:
        BasicIterator(B* at, B* end) : m_at(at), m_end(end) { Skip(); }
        B& operator*() const { return *m_at; }
        B* operator->() const { return m_at; }
        BasicIterator& operator++()
        {
            ++m_at;
            Skip();
            return *this;
        }
        bool operator==(const BasicIterator& other) const { return m_at == other.m_at; }
        bool operator!=(const BasicIterator& other) const { return m_at != other.m_at; }

    private:
        void Skip()
        {
            while (m_at != m_end && m_at->hash == 0)
                ++m_at;
        }
        B* m_at;
        B* m_end;
    };
    using Iterator = BasicIterator<Bucket>;
    using ConstIterator = BasicIterator<const Bucket>;

    Iterator begin() { return Iterator(m_buckets, EndBucket()); }
    Iterator end() { return Iterator(EndBucket(), EndBucket()); }
    ConstIterator begin() const { return ConstIterator(m_buckets, EndBucket()); }
    ConstIterator end() const { return ConstIterator(EndBucket(), EndBucket()); }

private:
    Bucket* EndBucket() const { return m_buckets != nullptr ? m_buckets + m_capacity : nullptr; }

    // The bucket array of a map whose allocation failed: one empty bucket
    // that lookups can read and nothing ever writes (capacity 0).
    static Bucket* NoBuckets()
    {
        static Bucket s_none {};
        return &s_none;
    }

    static Bucket* Allocate(int32_t capacity)
    {
        if (capacity <= 0)
            return nullptr;
        // Cleared memory: every stored hash starts at 0.
        return static_cast<Bucket*>(
            QV_ALLOC(static_cast<uint64_t>(capacity) * sizeof(Bucket)));
    }

    void Reset(Bucket* buckets, int32_t capacity)
    {
        m_buckets = buckets;
        m_capacity = capacity;
        m_mask = capacity - 1 < 0 ? 0 : capacity - 1;
        m_count = 0;
        m_longestProbe = 0;
        if (capacity > 0) {
            m_growLimit = static_cast<int32_t>(static_cast<float>(capacity) * 0.6f);
            m_earlyGrowLimit = static_cast<int32_t>(static_cast<float>(capacity) * 0.4f);
        } else {
            m_growLimit = -1; // retry the allocation on the next insert
            m_earlyGrowLimit = -1;
        }
    }

    // Doubles the capacity and re-inserts every entry in old index order.
    // The old array stays in place when the new one cannot be allocated.
    void Grow()
    {
        if (m_capacity > (INT32_MAX >> 1))
            return;
        const int32_t capacity = m_capacity > 0 ? m_capacity * 2 : kInitialCapacity;
        Bucket* fresh = Allocate(capacity);
        if (fresh == nullptr)
            return;
        Bucket* old = m_buckets;
        const int32_t oldCapacity = m_capacity;
        Reset(fresh, capacity);
        for (int32_t i = 0; i < oldCapacity; ++i) {
            if (old[i].hash != 0)
                Place(old[i]);
        }
        if (old != NoBuckets())
            MemoryManager::Free(old);
    }

    void NoteProbe(int32_t steps)
    {
        if (steps > m_longestProbe)
            m_longestProbe = steps;
    }

    Bucket* InsertHashed(K key, V value, uint32_t h)
    {
        ++m_count;
        const uint32_t mask = static_cast<uint32_t>(m_mask);
        Bucket* buckets = m_buckets;
        uint32_t i = h & mask;
        for (uint32_t d = 0;; ++d, i = (i + 1) & mask) {
            Bucket& b = buckets[i];
            const uint32_t stored = b.hash;
            if (stored == 0) {
                b.value = value;
                b.key = key;
                b.hash = h;
                NoteProbe(static_cast<int32_t>(d));
                return &b;
            }
            if (stored == h && Policy::Equal(b.key, key)) {
                if (m_elementCallback != nullptr)
                    m_elementCallback(&b.key, &b);
                b.value = value;
                b.key = key;
                --m_count;
                return &b;
            }
            const uint32_t residentDistance = (i - stored) & mask;
            if (residentDistance < d) {
                // The new entry takes this bucket. By the Robin Hood order the
                // key cannot be stored further on, so the displaced entries
                // only need placing, without key comparisons.
                Bucket carried = b;
                b.value = value;
                b.key = key;
                b.hash = h;
                PlaceFrom(carried, (i + 1) & mask, residentDistance + 1, static_cast<int32_t>(d) + 1);
                return &b;
            }
        }
    }

    // Places an entry whose key is known to be absent, starting at its home.
    void Place(const Bucket& entry)
    {
        ++m_count;
        PlaceFrom(entry, entry.hash & static_cast<uint32_t>(m_mask), 0, 0);
    }

    void PlaceFrom(Bucket carried, uint32_t i, uint32_t d, int32_t steps)
    {
        const uint32_t mask = static_cast<uint32_t>(m_mask);
        Bucket* buckets = m_buckets;
        for (;; ++d, ++steps, i = (i + 1) & mask) {
            Bucket& b = buckets[i];
            const uint32_t stored = b.hash;
            if (stored == 0) {
                b = carried;
                NoteProbe(steps);
                return;
            }
            const uint32_t residentDistance = (i - stored) & mask;
            if (residentDistance < d) {
                const Bucket resident = b;
                b = carried;
                carried = resident;
                d = residentDistance;
            }
        }
    }

    // Only after a failed growth left no free bucket: overwriting an existing
    // key still works, a new key cannot be stored.
    Bucket* InsertIntoFull(K key, V value)
    {
        Bucket* b = m_buckets != NoBuckets() ? Find(key) : nullptr;
        if (b == nullptr)
            return nullptr;
        if (m_elementCallback != nullptr)
            m_elementCallback(&b->key, b);
        b->value = value;
        b->key = key;
        return b;
    }

    int32_t m_capacity = kInitialCapacity;
    int32_t m_count = 0;
    int32_t m_mask = kInitialCapacity - 1;
    int32_t m_growLimit = 0;
    Bucket* m_buckets = nullptr;
    ElementCallback m_elementCallback = nullptr;
    int32_t m_longestProbe = 0;
    int32_t m_earlyGrowLimit = 0;
};
