/*
 * Orders two values by testing pairs of kinds in a fixed sequence, from the special ones down to a
 * general fallback. Later tests rely on earlier ones having returned: by the number tests, unset
 * values, arrays and undefined are gone. Numbers end either in an exact integer comparison or in
 * DS_CompareNumbers, which is where the tolerance is applied.
 */
#include "vm/DSCompare.h"

#include <cstring>

#include "vm/Error.h"
#include "vm/RValueConvert.h"

namespace {

bool IsNumber(uint32_t kind)
{
    return kind == VALUE_REAL || kind == VALUE_INT32 || kind == VALUE_INT64 || kind == VALUE_BOOL ||
           kind == VALUE_REF;
}

// Bool and ref are left out, so they compare as doubles with the tolerance.
bool IsInteger(uint32_t kind) { return kind == VALUE_INT32 || kind == VALUE_INT64; }

int64_t IntegerOf(const RValue* v)
{
    return (v->kind & KIND_MASK) == VALUE_INT32 ? static_cast<int64_t>(v->v32) : v->v64;
}

double NumberOf(const RValue* v)
{
    switch (v->kind & KIND_MASK) {
    case VALUE_INT32: return v->v32;
    case VALUE_INT64: return static_cast<double>(v->v64);
    case VALUE_REF: return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v->v64)));
    default: return v->real;
    }
}

const char* TextOf(const RValue* v)
{
    const char* text = RValue_StringText(v);
    return text != nullptr ? text : "";
}

template <class T> int ByAddress(const T* a, const T* b)
{
    if (a == b)
        return 0;
    // Compared as integers because < on pointers to unrelated objects has no specified order in
    // C++.
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b) ? -1 : 1;
}

} // namespace

int DS_CompareValues(const RValue* left, const RValue* right, double epsilon)
{
    const uint32_t kl = left->kind & KIND_MASK;
    const uint32_t kr = right->kind & KIND_MASK;
    if (kl == VALUE_UNSET || kr == VALUE_UNSET) {
        VM_Error("Cannot compare unset variables");
        return 1;
    }
    if (kl == VALUE_ARRAY || kr == VALUE_ARRAY)
        return kl == kr && left->arr == right->arr ? 0 : 1;
    const bool nl = IsNumber(kl);
    const bool nr = IsNumber(kr);
    if (kl == VALUE_UNDEFINED || kr == VALUE_UNDEFINED) {
        if (kl == kr)
            return 0;
        const uint32_t other = kl == VALUE_UNDEFINED ? kr : kl;
        if (IsNumber(other) || other == VALUE_OBJECT)
            return -2;
        return nl ? -1 : 1;
    }
    if (nl && nr) {
        // Two integers compare exactly: a double would merge neighbours
        // beyond 2^53.
        if (IsInteger(kl) && IsInteger(kr)) {
            const int64_t a = IntegerOf(left);
            const int64_t b = IntegerOf(right);
            // Compared rather than subtracted, since the difference of two distant int64 values
            // can overflow.
            return a == b ? 0 : (a < b ? -1 : 1);
        }
        return DS_CompareNumbers(NumberOf(left), NumberOf(right), epsilon);
    }
    if (kl == VALUE_STRING && kr == VALUE_STRING) {
        const int c = strcmp(TextOf(left), TextOf(right));
        // strcmp promises only a sign; reducing it to -1, 0 or 1 keeps it apart from the -2 used
        // for unordered pairs.
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if ((kl == VALUE_STRING && nr) || (nl && kr == VALUE_STRING)) {
        double parsed;
        if (!String_ToReal(TextOf(kl == VALUE_STRING ? left : right), &parsed))
            return 1;
        // The sides keep their places: with epsilon 0, "10" against 9 gives 1 and 9 against "10"
        // gives -1.
        return kl == VALUE_STRING ? DS_CompareNumbers(parsed, NumberOf(right), epsilon)
                                  : DS_CompareNumbers(NumberOf(left), parsed, epsilon);
    }
    if (kl == kr && kl == VALUE_OBJECT)
        return ByAddress(left->obj, right->obj);
    if (kl == kr && kl == VALUE_PTR)
        return ByAddress(static_cast<const void*>(left->ptr), static_cast<const void*>(right->ptr));
    return nl ? -1 : 1;
}
