// Script arrays: the record an array value (kind 2) points at, and the
// engine-wide copy-on-write state.
//
// Only the record and what the value core needs (creation, release, length
// changes) live here for now; element stores, copies and the holder object
// (CArrayObject, the collected object that owns each record) are added with
// the object model and the collector.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CArrayObject;
class CScriptObject;

constexpr uint32_t ARRAY_FLAG_IMMUTABLE = 1;    // scripts may not change it
constexpr uint32_t ARRAY_FLAG_GROW_BY_HALF = 2; // element stores grow geometrically

struct RefArray {
    CArrayObject* holder; // the collected object that owns this record
    RValue* elements;     // `capacity` slots; null while capacity is 0
    int64_t ownerStamp;   // copy-on-write owner; 0 = not yet claimed
    int32_t count;        // values referring to it; kept only while g_ArrayCopyOnWrite is on
    uint32_t flags;       // ARRAY_FLAG_*
    int32_t length;       // elements in use
    int32_t capacity;     // slots allocated; storage never shrinks

    // Sets the length to n (a negative n counts as 0). Elements cut off are
    // released and become undefined; slots beyond the old capacity are the
    // number 0; slots between the old length and n within the old capacity
    // keep what they held. Returns false (array unchanged) when the storage
    // could not be grown.
    bool Resize(int32_t n);
};
static_assert(sizeof(RefArray) == 40, "RefArray layout");

// Copy-on-write of arrays: on until the game data says otherwise.
extern bool g_ArrayCopyOnWrite;
// Owner stamp of the running script call.
extern int64_t g_ArrayOwnerStamp;

// A new empty record (count 1 when copy-on-write is on, stamp 0); null when
// it could not be allocated. The holder is null until the object model
// creates CArrayObject.
RefArray* RefArray_Create();

// Releases every element, frees the storage and the record. This is what the
// holder's destructor does; until holders exist, whoever made a record with
// RefArray_Create frees it with this.
void RefArray_Free(RefArray* array);

// The holder as a script object, for the collector hooks (null while the
// record has no holder).
CScriptObject* RefArray_HolderObject(const RefArray* array);
