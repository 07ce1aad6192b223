// The script value: a 16-byte tagged value that lives in variables, array
// elements, builtin arguments and results and (untagged) on the interpreter's
// value stack, plus the reference-counted string record string values share.
#pragma once

#include <cstdint>

class CScriptObject;
class CInstance;
struct RefArray;

enum RValueKind : uint32_t {
    VALUE_REAL = 0,
    VALUE_STRING = 1,
    VALUE_ARRAY = 2,
    VALUE_PTR = 3,
    VALUE_VEC3 = 4,
    VALUE_UNDEFINED = 5,
    VALUE_OBJECT = 6,
    VALUE_INT32 = 7,
    VALUE_VEC4 = 8,
    VALUE_VEC44 = 9,
    VALUE_INT64 = 10,
    VALUE_ACCESSOR = 11,
    VALUE_NULL = 12,
    VALUE_BOOL = 13,
    VALUE_ITERATOR = 14,
    VALUE_REF = 15,
    VALUE_UNSET = 0xFFFFFF,
};

constexpr uint32_t KIND_MASK = 0xFFFFFF;
// Kinds whose payload holds a reference: string, array, struct.
constexpr uint32_t KIND_REFCOUNTED_MASK = (1u << VALUE_STRING) | (1u << VALUE_ARRAY) | (1u << VALUE_OBJECT);

// Flags word.
constexpr uint32_t RVFLAG_ENUMERABLE = 1;
constexpr uint32_t RVFLAG_CONFIGURABLE = 2;
constexpr uint32_t RVFLAG_WRITABLE = 4;
constexpr uint32_t RVFLAG_OWNED_POINTER = 8; // kind 3: freeing deletes the pointee

// Pointee of an owned pointer value: deleted through its virtual destructor.
class RValueOwnedObject {
public:
    virtual ~RValueOwnedObject() = default;
};

struct RefString {
    const char* text; // UTF-8, zero-terminated; null for a string made from no text
    int32_t count;    // values referring to the record
    int32_t length;   // bytes without the terminator; negative: text not owned
};

struct RValue {
    union {
        double real;
        int32_t v32;
        int64_t v64;
        void* ptr;
        RefString* str;
        RefArray* arr;
        CScriptObject* obj;
    };
    uint32_t flags;
    uint32_t kind;
};
static_assert(sizeof(RValue) == 16, "RValue is 16 bytes");

// Reference kinds: (tag << 32) | index.
constexpr uint32_t REFTAG_OBJECT = 0x1000000;
constexpr uint32_t REFTAG_INSTANCE = 0x4000001;

inline uint32_t RValue_GetKind(const RValue* v) { return v->kind & KIND_MASK; }
inline bool RValue_HoldsReference(uint32_t kindWord)
{
    const uint32_t k = kindWord & KIND_MASK;
    return k < 32 && ((KIND_REFCOUNTED_MASK >> k) & 1u);
}

inline void RValue_SetReal(RValue* v, double d) { v->real = d; v->flags = 0; v->kind = VALUE_REAL; }
inline void RValue_SetBool(RValue* v, bool b) { v->real = b ? 1.0 : 0.0; v->flags = 0; v->kind = VALUE_BOOL; }
inline void RValue_SetInt32(RValue* v, int32_t i) { v->v64 = 0; v->v32 = i; v->flags = 0; v->kind = VALUE_INT32; }
inline void RValue_SetInt64(RValue* v, int64_t i) { v->v64 = i; v->flags = 0; v->kind = VALUE_INT64; }
inline void RValue_SetUndefined(RValue* v) { v->v64 = 0; v->flags = 0; v->kind = VALUE_UNDEFINED; }
inline void RValue_SetUnset(RValue* v) { v->v64 = 0; v->flags = 0; v->kind = VALUE_UNSET; }
inline void RValue_SetRef(RValue* v, uint32_t tag, int32_t index)
{
    v->v64 = static_cast<int64_t>((static_cast<uint64_t>(tag) << 32) | static_cast<uint32_t>(index));
    v->flags = 0;
    v->kind = VALUE_REF;
}

// Values by construction (no references held).
inline RValue RValue_MakeReal(double d) { RValue v; RValue_SetReal(&v, d); return v; }
inline RValue RValue_MakeBool(bool b) { RValue v; RValue_SetBool(&v, b); return v; }
inline RValue RValue_MakeInt32(int32_t i) { RValue v; RValue_SetInt32(&v, i); return v; }
inline RValue RValue_MakeInt64(int64_t i) { RValue v; RValue_SetInt64(&v, i); return v; }
inline RValue RValue_MakeUndefined() { RValue v; RValue_SetUndefined(&v); return v; }

// Kind 0: the payload; other kinds: the full conversion RValue_ToReal.
double RValue_ToReal(const RValue* v);
inline double RValue_GetReal(const RValue* v)
{
    return RValue_GetKind(v) == VALUE_REAL ? v->real : RValue_ToReal(v);
}

void RValue_AddRef(RValue* dest, const RValue* src);
// The general copy: releases what dest held, takes a reference to what src
// holds, notes a dropped object.
void RValue_CopySlow(RValue* dest, const RValue* src);
// Copies src into dest. Values that hold no reference on either side (the
// commonest: numbers) are copied in place without a call.
inline void RValue_Copy(RValue* dest, const RValue* src)
{
    const uint32_t newKind = src->kind & KIND_MASK;
    if (!RValue_HoldsReference(dest->kind) && !RValue_HoldsReference(newKind) && newKind != VALUE_UNDEFINED) {
        dest->kind = src->kind;
        dest->flags = src->flags;
        dest->v64 = src->v64;
        return;
    }
    RValue_CopySlow(dest, src);
}
// Releases what a string, array or owned pointer holds.
void RValue_FreeSlow(RValue* v);
// Releases what v holds; the other kinds hold nothing and cost no call.
inline void RValue_Free(RValue* v)
{
    const uint32_t k = v->kind & KIND_MASK;
    if (k == VALUE_STRING || k == VALUE_ARRAY || k == VALUE_PTR) RValue_FreeSlow(v);
}
// Release, then reset to undefined: the standard way to clear a value.
inline void RValue_Clear(RValue* v)
{
    RValue_Free(v);
    RValue_SetUndefined(v);
}

void RefString_Release(RefString* record);
void String_InitRefCounted(RefString* record, int32_t length);
char* String_Duplicate(const char* text);
// A new record (count 1) with its own copy of `text`; null on failure.
RefString* RefString_Create(const char* text);
RefString* RefString_CreateN(const char* text, int32_t length);
void RValue_InitString(RValue* v, const char* text);
void RValue_SetString(RValue* v, const char* text);
void RValue_SetStringRecord(RValue* v, RefString* record);
// Text of a string value, or null (null record or text).
inline const char* RValue_StringText(const RValue* v) { return v->str ? v->str->text : nullptr; }
