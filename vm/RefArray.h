// Script arrays: the record an array value (kind 2) points at, the collected
// holder object that owns each record, element reads and writes (including
// nested writes that create inner arrays), growth, resizing, copy-on-write
// and the shared index-error record.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/RValue.h"
#include "vm/ScriptObject.h"

class CArrayObject;

constexpr uint32_t ARRAY_FLAG_IMMUTABLE = 1;    // scripts may not change it
constexpr uint32_t ARRAY_FLAG_GROW_BY_HALF = 2; // element stores grow geometrically

// Index that stands for the whole variable rather than an element.
constexpr int32_t ARRAY_NO_INDEX = INT32_MIN;

struct RefArray {
    CArrayObject* holder; // the collected object that owns this record
    RValue* elements;     // `capacity` slots; null while capacity is 0
    int64_t ownerStamp;   // copy-on-write owner; 0 = not yet claimed
    int32_t count;        // values referring to it; kept only while g_ArrayCopyOnWrite is on
    uint32_t flags;       // ARRAY_FLAG_*
    int32_t length;       // elements in use
    int32_t capacity;     // slots allocated; storage never shrinks
    int32_t spare;        // zeroed slots the storage holds past `capacity`, never written

    // Sets the length to n (a negative n counts as 0). Elements cut off are
    // released and become undefined; slots beyond the old capacity are the
    // number 0; slots between the old length and n within the old capacity
    // keep what they held. Returns false (array unchanged) when the storage
    // could not be grown.
    bool Resize(int32_t n);

    // Stores a copy of x into element i, growing the array when i is past
    // its end. A negative index (or one the storage cannot reach) sets
    // g_ArrayIndexError and changes nothing; an immutable array reports
    // "Unable to write to immutable array".
    void SetElement(const RValue* x, CScriptObject* self, int32_t i);
};
// The record is a 64-byte pool block whatever its size up to 64 bytes.
static_assert(sizeof(RefArray) <= 64, "RefArray layout");

// The holder: a script object of kind 5 that the collector tracks. Holder
// and record are made together and die together.
class CArrayObject final : public CScriptObject {
public:
    CArrayObject();
    ~CArrayObject() override;
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void Free(bool keepMap) override;

    RefArray* array = nullptr;
};

struct ArrayIndexError {
    bool failed;
    int32_t index;
    int32_t length;
};

// Copy-on-write of arrays: on until the game data says otherwise.
extern bool g_ArrayCopyOnWrite;
// Owner stamp of the running script call.
extern int64_t g_ArrayOwnerStamp;
// Set by a failed element access, reported by its caller. Each reader clears
// it before the access it reports on: nothing else need clear it, and the
// interpreter's inline reads and stores leave it as they find it.
extern ArrayIndexError g_ArrayIndexError;
// The object holding the variable being indexed (named by the caller of
// Array_GetElementRef for the duration of the call).
extern CScriptObject* g_ArrayVariableOwner;
// Holder of the array whose element Array_GetElementRef last returned for
// writing; null after a read.
extern CScriptObject* g_ArrayElementHolder;
// The interpreter's current reference serial, placed in the flags word of
// nested-write results.
extern uint32_t g_ArrayReferenceSerial;

// Property-aware access to a slot, installed by the property objects. Null:
// slots are read and written as plain values.
// Store x into slot (a Property in the slot gets its setter called with the
// index; self stands in for a property without a bound self). Returns true
// when it handled the store.
extern bool (*g_ArrayPropertySet)(RValue* slot, const RValue* x, CScriptObject* self, int32_t index);

// The flag alone: the index and length are read only while it is set, and
// a failure writes all three.
inline void ArrayIndexError_Clear() { g_ArrayIndexError.failed = false; }

// A new empty record with its holder (count 1 when copy-on-write is on,
// stamp 0); null when it could not be allocated.
RefArray* RefArray_Create();
// Releases what `v` holds and makes it a new empty array; the store passes
// through the write barrier of `owner`. Returns the record (null on failure).
RefArray* Array_MakeFresh(RValue* v, CScriptObject* owner);

// Copies of source elements start .. start + count - 1 into a new record
// owned by g_ArrayOwnerStamp; count 2147483647 means the source's whole
// length. Null for a null source; a range outside the source copies only
// the part inside it (the rest stays the number 0).
RefArray* RefArray_Copy(const RefArray* source, int32_t start, int32_t count);

// Deletes the holder and so the record (elements released, storage freed).
// For records that are known to be unreachable (the collector does this
// for the rest).
void RefArray_Free(RefArray* array);

// Raises the capacity to `wanted` slots; the new ones read as the number 0.
// Growth step by step costs amortised constant time: storage that has to
// grow keeps spare slots, which later growth takes without the allocator.
// False, record unchanged, when `wanted` does not fit a 32-bit length or
// memory ran out (the allocator reports that).
bool RefArray_Grow(RefArray* a, int64_t wanted);

// The holder as a script object (for the collector hooks).
CScriptObject* RefArray_HolderObject(const RefArray* array);

// The object a value of `kind` keeps reachable: an array's holder, a
// struct's or an accessor's object; null for the other kinds. The kind is
// passed apart for payloads whose kind word was already overwritten.
inline CScriptObject* RefArray_ValueObject(uint32_t kind, const RValue* v)
{
    switch (kind) {
    case VALUE_ARRAY:
        return v->arr != nullptr ? RefArray_HolderObject(v->arr) : nullptr;
    case VALUE_OBJECT:
    case VALUE_ACCESSOR:
        return v->obj;
    default:
        return nullptr;
    }
}
inline CScriptObject* RefArray_ValueObject(const RValue* v) { return RefArray_ValueObject(v->kind & KIND_MASK, v); }

// Stores x into the variable v: element i, or the whole variable when i is
// ARRAY_NO_INDEX. Makes v an array when it is not one and splits a shared
// copy-on-write array first.
void Array_SetElement(RValue* v, const RValue* x, CScriptObject* self, int32_t i);

// Reads element i of v into r (the whole value for ARRAY_NO_INDEX). With
// nestedWrite, r becomes a pointer value (kind 3) to the element, which is
// made an array when it is not one; with mayGrow too, an index past the end
// lengthens the array first. False on an index error (g_ArrayIndexError
// set, r the number 0).
bool Array_GetElementRef(RValue* r, RValue* v, CScriptObject* self, int32_t i, bool nestedWrite, bool mayGrow);

// The element slot a pointer value (kind 3) names, when it is a reference
// Array_GetElementRef handed out for a nested write and its array is alive
// and still holds that slot at that index; null for any other value. The
// pointer itself is never dereferenced to decide: a script may make a
// pointer value of any address.
RValue* Array_FollowElementRef(const RValue* v);

// Appends a copy of the value (storage grows by one slot).
void Array_PushValue(RefArray* array, const RValue* value);

// r becomes a new array of `count` numbers; the mixed form takes, for each
// element, the text when it is not null, else the number.
// A builtin's result becomes a new array of `length` undefined elements (the
// old result released first); null, with the result undefined, when it
// cannot be made.
RefArray* Array_NewResult(RValue& result, int32_t length);
void RValue_CreateNumberArray(RValue* r, int32_t count, const double* numbers);
void RValue_CreateMixedArray(RValue* r, int32_t count, const double* numbers, const char* const* texts);
