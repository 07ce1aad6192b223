// The script-visible hash map, and the index operations other subsystems
// use to build result maps for asynchronous events (also off the main
// thread: CreateDsMap fills a private map and publishes it under the lock).
#pragma once

#include <cstdint>

#include "data/ds/DsCore.h"

struct DsMapNode {
    DsMapNode* prev;
    DsMapNode* next;
    uint32_t hash; // DS_HashValue of the key when inserted
    RValue key;
    RValue value;
};

// The key hash: a CRC-32 register (no final inversion) over a string's
// bytes or a number's 8 bytes; other kinds as described in DsMap.cpp.
uint32_t DS_HashValue(const RValue* v);

class CDS_Map : public DsContainer {
public:
    explicit CDS_Map(int32_t bucketCount = 256);
    ~CDS_Map() override;

    DsMapNode* Find(const RValue* key) const;
    // A node whose key is the string `key`, or null.
    const DsMapNode* FindString(const char* key) const;
    // False, map unchanged, when the key is present.
    bool Add(const RValue* key, const RValue* value);
    // Appends an entry without looking for an equal key (the oldest text
    // form keeps repeated keys).
    void Append(const RValue* key, const RValue* value);
    // Add with a string key and a string value (text not null) or a number.
    bool AddKey(const char* key, double real, const char* text = nullptr);
    bool AddKey(const char* key, const char* text) { return AddKey(key, 0.0, text != nullptr ? text : ""); }
    // Insert or overwrite; out (optional) receives the old value when the
    // key was present, else the new one. Refuses the illegal key kinds.
    void Set(const RValue* key, const RValue* value, RValue* out);
    // True when a present key's value was replaced; else Add and false.
    bool Replace(const RValue* key, const RValue* value);
    void Delete(const RValue* key);
    // Destroys marked nested containers, frees every entry, detaches the
    // proxy. Takes the data-structure lock.
    void Clear();
    // Frees every entry (nothing nested destroyed), then copies the
    // source's entries in its iteration order.
    void Copy(const CDS_Map* source);

    // Iteration order: buckets ascending, each bucket in insertion order.
    const DsMapNode* First() const;
    const DsMapNode* Next(const DsMapNode* node) const;
    const DsMapNode* Last() const;
    // The node after the key's node in iteration order.
    const DsMapNode* FindNext(const RValue* key) const;

    int32_t Size() const { return m_count; }
    int32_t BucketCount() const { return m_mask + 1; }
    void MarkChildren() override;

private:
    struct Bucket {
        DsMapNode* first;
        DsMapNode* last;
    };
    void Insert(uint32_t hash, const RValue* key, const RValue* value);
    void Unlink(DsMapNode* node);
    void FreeEntries();
    // Side index of nodes by full hash (open addressing) so that a long
    // chain does not make a lookup linear.
    DsMapNode* IndexFind(uint32_t hash, const RValue* key) const;
    void IndexAdd(DsMapNode* node);
    void IndexRemove(DsMapNode* node);
    void IndexRebuild(uint32_t capacity);

    Bucket* m_buckets = nullptr;
    int32_t m_mask = 0;
    int32_t m_count = 0;
    DsMapNode** m_index = nullptr;
    uint32_t m_indexCapacity = 0;
    uint32_t m_indexUsed = 0; // live entries and tombstones
};

// A new map of n entries given as (const char* key, double real, const
// char* text or null) triples; a text makes a string value. Safe on any
// thread. Returns the map's index.
int32_t CreateDsMap(int32_t n, ...);
// The map of an index (null for a bad index or an empty slot), under the lock.
CDS_Map* DsMap_Get(int32_t index);
int32_t DsMap_AllocSlot();
// Deletes the map of an index and empties its slot; false when none.
bool DsMap_Destroy(int32_t index);
bool DsMap_AddRealByIndex(int32_t index, const char* key, double value);
bool DsMap_AddReal(int32_t index, const char* key, double value);
bool DsMap_AddString(int32_t index, const char* key, const char* value);

// Builtins of the ds_map group (registered by InitDSFunctions).
void DsMap_RegisterBuiltins();
