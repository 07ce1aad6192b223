// A small stand-in for the ds_map store: just the interface the graphics
// state builtins use (make a map, add numeric keys, walk the entries, look a
// map up by index) under the global data-structure lock. The data-structures
// subsystem replaces it. Indices are handed to scripts as numbers, so every
// lookup goes through the table and a stale or made-up index finds nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DsMapEntry {
    std::string key;
    bool isString = false;
    double real = 0.0;
    std::string text;
};

class CDS_Map {
public:
    // Adds the key with a number; false (map unchanged) when the key exists.
    bool AddKey(const char* key, double value);
    bool AddKey(const char* key, const char* text);
    // The entry after `key` in iteration order; the first entry for a null
    // key; null at the end or when `key` is not in the map.
    const DsMapEntry* FindNext(const char* key) const;
    const DsMapEntry* Find(const char* key) const;
    int32_t Size() const { return int32_t(m_entries.size()); }

private:
    std::vector<DsMapEntry> m_entries;   // insertion order
};

// A new map holding `pairCount` pairs, each given as (const char* key,
// double real, const char* text or null): a non-null text makes a string
// value. Returns the map index: the first free slot.
int32_t CreateDsMap(int32_t pairCount, ...);
// The map of an index, or null when the index names no live map.
CDS_Map* DsMap_Get(int32_t index);
// Destroys the map of an index and clears its slot, which the next map may
// take; false when the index names no live map.
bool DsMap_Destroy(int32_t index);
void DS_Lock();
void DS_Unlock();
// Frees every map (shutdown, tests); indices restart at 0.
void DS_FreeAll();
