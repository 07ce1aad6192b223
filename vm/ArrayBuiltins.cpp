#include "vm/ArrayBuiltins.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "vm/Builtins.h"
#include "vm/DSCompare.h"
#include "vm/Error.h"
#include "vm/MathBuiltins.h"
#include "vm/MergeSort.h"
#include "vm/Method.h"
#include "vm/MethodCall.h"
#include "vm/MethodPlainCall.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/VMExec.h"

namespace {

RValue g_Undefined = RValue_MakeUndefined();

RValue* ArgValue(int32_t argc, RValue* args, int32_t index)
{
    if (index < 0 || index >= argc) {
        RValue_SetUndefined(&g_Undefined);
        return &g_Undefined;
    }
    return &args[index];
}

// A pointer argument (kind word exactly 3) stands for the variable it names,
// when it is an element reference the engine handed out and its array still
// holds; any other pointer stays the pointer value, which is not an array.
RValue* FollowReference(RValue* v)
{
    if (v->kind == VALUE_PTR)
        if (RValue* slot = Array_FollowElementRef(v))
            return slot;
    return v;
}

bool IsArrayWithRecord(const RValue* v) { return v->kind == VALUE_ARRAY && v->arr != nullptr; }

// A stack value that views a record, for the variable-level operations.
RValue ArrayView(RefArray* a)
{
    RValue v;
    v.arr = a;
    v.flags = 0;
    v.kind = VALUE_ARRAY;
    return v;
}

void MakeResultArray(RValue& result, RefArray* a)
{
    RValue_Free(&result);
    if (a == nullptr) {
        RValue_SetUndefined(&result);
        return;
    }
    a->ownerStamp = g_ArrayOwnerStamp;
    result.arr = a;
    result.flags = 0;
    result.kind = VALUE_ARRAY;
}

// Runs with g_ArrayOwnerStamp set to the array's own stamp, so stores
// through the variable-level operations never split it.
struct OwnStamp {
    int64_t saved;
    explicit OwnStamp(const RefArray* a) : saved(g_ArrayOwnerStamp) { g_ArrayOwnerStamp = a->ownerStamp; }
    ~OwnStamp() { g_ArrayOwnerStamp = saved; }
};

bool ArraysEqual(const RefArray* a, const RefArray* b)
{
    if (a == b)
        return true;
    if (a->length != b->length)
        return false;
    for (int32_t i = 0; i < a->length; ++i) {
        const RValue* x = &a->elements[i];
        const RValue* y = &b->elements[i];
        if (x->kind == VALUE_ARRAY && y->kind == VALUE_ARRAY) {
            if (x->arr == nullptr || y->arr == nullptr) {
                if (x->arr != y->arr)
                    return false;
                continue;
            }
            if (!ArraysEqual(x->arr, y->arr))
                return false;
        } else if (DS_CompareValues(x, y, g_CompareEpsilon) != 0) {
            return false;
        }
    }
    return true;
}

// Grows a record's storage to `wanted` zero-filled slots (64-bit count,
// checked against the 32-bit length). False, record unchanged, on failure.
bool GrowTo(RefArray* a, int64_t wanted)
{
    return RefArray_Grow(a, wanted);
}

// Shared body of array_set and array_set_pre.
bool SetCommon(int32_t argc, RValue* args, const char* name, bool preTexts)
{
    RValue* v = FollowReference(ArgValue(argc, args, 0));
    if (argc == 3 && IsArrayWithRecord(v)) {
        ArrayIndexError_Clear();
        v->arr->SetElement(&args[2], nullptr, Arg_GetInt32(argc, args, 1));
        if (g_ArrayIndexError.failed) {
            VM_Error("%s :: variable Index [%d] out of range [%d]", name, g_ArrayIndexError.index,
                     g_ArrayIndexError.length);
            return false;
        }
        return true;
    }
    // array_set tests the argument itself, array_set_pre the referenced value.
    const RValue* tested = preTexts ? v : ArgValue(argc, args, 0);
    if (tested->kind == VALUE_ARRAY)
        VM_Error("%s :: takes 3 arguments", name);
    else
        VM_Error("%s :: argument 0 is not an array", name);
    return false;
}

// The array argument 0 of a builtin that takes exactly `count` arguments;
// null, with the builtin's count or kind error, otherwise.
RValue* ArrayArgWithCount(int32_t argc, RValue* args, int32_t count, const char* name)
{
    RValue* v = FollowReference(ArgValue(argc, args, 0));
    if (argc == count && IsArrayWithRecord(v)) return v;
    if (v->kind == VALUE_ARRAY)
        VM_Error("%s :: takes %d arguments", name, count);
    else
        VM_Error("%s :: argument 0 is not an array", name);
    return nullptr;
}

// Row i of v in nested-write mode with growth; null (message given) when
// the row is not an array.
RValue* GetRowForWrite(RValue* v, int32_t i, const char* notArrayText)
{
    RValue rowRef = RValue_MakeUndefined();
    RValue* row = nullptr;
    if (Array_GetElementRef(&rowRef, v, nullptr, i, true, true) && rowRef.kind == VALUE_PTR)
        row = static_cast<RValue*>(rowRef.ptr);
    RValue_SetUndefined(&rowRef); // a plain pointer: nothing to release
    if (row == nullptr || !IsArrayWithRecord(row)) {
        if (!g_ArrayIndexError.failed)
            VM_Error("%s", notArrayText);
        return nullptr;
    }
    return row;
}

// Shared body of array_set_2D and array_set_2D_pre.
bool Set2DCommon(RValue& result, int32_t argc, RValue* args, bool pre)
{
    const char* countText = pre ? "array_set_2d_pre :: takes 4 arguments" : "array_set_2d :: takes 4 arguments";
    const char* notArray =
        pre ? "array_set_2d_pre :: argument 0 is not an array" : "array_set_2d :: argument 0 is not an array";
    RValue* v = FollowReference(ArgValue(argc, args, 0));
    if (argc != 4) {
        if (pre && v->kind != VALUE_ARRAY)
            VM_Error("%s", notArray);
        else
            VM_Error("%s", countText);
        return false;
    }
    const int32_t j = Arg_GetInt32(argc, args, 2);
    const int32_t i = Arg_GetInt32(argc, args, 1);
    if (v->kind != VALUE_ARRAY) {
        VM_Error("%s", notArray);
        return false;
    }
    if (v->arr == nullptr) {
        if (pre)
            VM_Error("%s", countText);
        return false;
    }
    ArrayIndexError_Clear();
    bool stored = false;
    {
        OwnStamp stamp(v->arr);
        RValue* row = GetRowForWrite(v, i,
                                     pre ? "array_set_2D_pre :: first referenced entry is not an array"
                                         : "array_set_2D :: first referenced entry is not an array");
        if (row != nullptr) {
            row->arr->SetElement(&args[3], nullptr, j);
            stored = true;
        }
    }
    if (g_ArrayIndexError.failed) {
        VM_Error(pre ? "array_set_2d_pre :: variable Index [%d] out of range [%d]"
                     : "array_set_2d :: variable Index [%d] out of range [%d]",
                 g_ArrayIndexError.index, g_ArrayIndexError.length);
        return false;
    }
    if (stored && pre)
        RValue_Copy(&result, &args[3]);
    return stored;
}

// Start index of a range from a signed position (negative counts from the
// end), clamped into 0 .. length - 1.
int64_t RangeStart(double position, int64_t length)
{
    const double start = position >= 0 ? (position < static_cast<double>(length - 1) ? position
                                                                                       : static_cast<double>(length - 1))
                                        : (position + static_cast<double>(length) > 0
                                               ? position + static_cast<double>(length)
                                               : 0.0);
    return static_cast<int64_t>(start);
}

} // namespace


// ---------------------------------------------------------------------------
// Length queries

QV_ARRAY_BUILTIN(F_ArrayLength)
{
    (void)self, (void)other;
    const RValue* a = ArgValue(argc, args, 0);
    RValue_Free(&result);
    RValue_SetReal(&result, IsArrayWithRecord(a) ? a->arr->length : 0);
}

QV_ARRAY_BUILTIN(F_ArrayLength2D)
{
    (void)self, (void)other;
    const int32_t n = Arg_GetInt32(argc, args, 1);
    const RValue* a = ArgValue(argc, args, 0);
    double length = 0;
    if (n >= 0 && IsArrayWithRecord(a) && n < a->arr->length) {
        const RValue* e = &a->arr->elements[n];
        if (IsArrayWithRecord(e))
            length = e->arr->length;
    }
    RValue_Free(&result);
    RValue_SetReal(&result, length);
}

QV_ARRAY_BUILTIN(F_ArrayHeight2D)
{
    (void)self, (void)other;
    const RValue* a = ArgValue(argc, args, 0);
    RValue_Free(&result);
    RValue_SetReal(&result, argc == 1 && IsArrayWithRecord(a) ? a->arr->length : 0);
}

// ---------------------------------------------------------------------------
// Element reads

QV_ARRAY_BUILTIN(F_ArrayGetInternal)
{
    (void)self, (void)other;
    RValue* v = FollowReference(ArgValue(argc, args, 0));
    if (v->kind != VALUE_ARRAY) {
        VM_Error("array_get :: argument 0 is not an array %d(%08x)", v->kind, v->kind);
        return;
    }
    if (v->arr == nullptr) {
        VM_Error("array_get :: takes 2 arguments");
        return;
    }
    const bool nestedWrite = argc > 2 ? Arg_GetBool(argc, args, 2) : false;
    const int32_t i = static_cast<int32_t>(static_cast<uint32_t>(Arg_GetInt32(argc, args, 1)) & 0x7FFFFFFFu);
    ArrayIndexError_Clear();
    Array_GetElementRef(&result, v, nullptr, i, nestedWrite, false);
    if (g_ArrayIndexError.failed)
        VM_Error("array_get :: Index [%d] out of range [%d]", g_ArrayIndexError.index, g_ArrayIndexError.length);
}

QV_ARRAY_BUILTIN(F_ArrayGet)
{
    (void)self, (void)other;
    RValue* v = ArgValue(argc, args, 0);
    if (v->kind != VALUE_ARRAY) {
        VM_Error("array_get :: argument 0 is not an array %d(%08x)", v->kind, v->kind);
        return;
    }
    if (v->arr == nullptr) {
        VM_Error("array_get :: takes 2 arguments");
        return;
    }
    const int32_t i = static_cast<int32_t>(static_cast<uint32_t>(Arg_GetInt32(argc, args, 1)) & 0x7FFFFFFFu);
    ArrayIndexError_Clear();
    Array_GetElementRef(&result, v, nullptr, i, false, false);
    if (g_ArrayIndexError.failed)
        VM_Error("array_get :: Index [%d] out of range [%d]", g_ArrayIndexError.index, g_ArrayIndexError.length);
}

QV_ARRAY_BUILTIN(F_ArrayGet2D)
{
    (void)self, (void)other;
    RValue* v = ArrayArgWithCount(argc, args, 3, "array_get_2D");
    if (v == nullptr) return;
    const int32_t i = Arg_GetInt32(argc, args, 1);
    const int32_t j = Arg_GetInt32(argc, args, 2);
    ArrayIndexError_Clear();
    {
        OwnStamp stamp(v->arr);
        RValue row = RValue_MakeUndefined();
        Array_GetElementRef(&row, v, nullptr, i, false, false);
        if (IsArrayWithRecord(&row))
            Array_GetElementRef(&result, &row, nullptr, j, false, false);
        else if (!g_ArrayIndexError.failed)
            VM_Error("array_get_2D :: first referenced entry is not an array");
        RValue_Free(&row);
    }
    if (g_ArrayIndexError.failed)
        VM_Error("array_get_2d :: variable Index [%d] out of range [%d]", g_ArrayIndexError.index,
                 g_ArrayIndexError.length);
}

// ---------------------------------------------------------------------------
// Element writes

QV_ARRAY_BUILTIN(F_ArraySet)
{
    (void)self, (void)other, (void)result;
    SetCommon(argc, args, "array_set", false);
}

QV_ARRAY_BUILTIN(F_ArraySetPre)
{
    (void)self, (void)other;
    if (SetCommon(argc, args, "array_set_pre", true))
        RValue_Copy(&result, &args[2]);
}

QV_ARRAY_BUILTIN(F_ArraySetPost)
{
    (void)self, (void)other;
    RValue* v = FollowReference(ArgValue(argc, args, 0));
    const int32_t i = Arg_GetInt32(argc, args, 1);
    ArrayIndexError_Clear();
    if (!Array_GetElementRef(&result, v, nullptr, i, false, false)) {
        VM_Error("array_set_post :: variable Index [%d] out of range [%d]", g_ArrayIndexError.index,
                 g_ArrayIndexError.length);
        return;
    }
    if (IsArrayWithRecord(v))
        v->arr->SetElement(ArgValue(argc, args, 2), nullptr, i);
}

QV_ARRAY_BUILTIN(F_ArraySet2D)
{
    (void)self, (void)other;
    Set2DCommon(result, argc, args, false);
}

QV_ARRAY_BUILTIN(F_ArraySet2DPre)
{
    (void)self, (void)other;
    Set2DCommon(result, argc, args, true);
}

QV_ARRAY_BUILTIN(F_ArraySet2DPost)
{
    (void)self, (void)other;
    RValue* v = ArrayArgWithCount(argc, args, 4, "array_set_2d_post");
    if (v == nullptr) return;
    const int32_t j = Arg_GetInt32(argc, args, 2);
    const int32_t i = Arg_GetInt32(argc, args, 1);
    ArrayIndexError_Clear();
    {
        OwnStamp stamp(v->arr);
        RValue* row = GetRowForWrite(v, i, "array_set_2D_post :: first referenced entry is not an array");
        if (row != nullptr) {
            Array_GetElementRef(&result, row, nullptr, j, false, false);
            // The read's failure is kept for the report; the store still runs.
            const ArrayIndexError readError = g_ArrayIndexError;
            row->arr->SetElement(&args[3], nullptr, j);
            if (readError.failed)
                g_ArrayIndexError = readError;
        }
    }
    if (g_ArrayIndexError.failed)
        VM_Error("array_set_2d_post :: variable Index [%d] out of range [%d]", g_ArrayIndexError.index,
                 g_ArrayIndexError.length);
}

QV_ARRAY_BUILTIN(F_ArraySetOwner)
{
    (void)self, (void)other, (void)result;
    g_ArrayOwnerStamp = Arg_GetInt64(argc, args, 0);
}

// ---------------------------------------------------------------------------
// Equality

QV_ARRAY_BUILTIN(F_ArrayEquals)
{
    (void)self, (void)other;
    RValue_Free(&result);
    RValue_SetBool(&result, false);
    if (argc != 2)
        VM_Error("array_equals :: takes 2 arguments");
    const RValue* a = ArgValue(argc, args, 0);
    const RValue* b = ArgValue(argc, args, 1);
    if ((a->kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("%s :: argument %d is not an array", g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function", 0);
        return;
    }
    if ((b->kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("%s :: argument %d is not an array", g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function", 1);
        return;
    }
    if (a->arr != nullptr && b->arr != nullptr)
        RValue_SetBool(&result, ArraysEqual(a->arr, b->arr));
}

// ---------------------------------------------------------------------------
// Creation and copying

QV_ARRAY_BUILTIN(F_ArrayCreate)
{
    (void)self, (void)other;
    RefArray* a = RefArray_Create();
    MakeResultArray(result, a);
    if (a == nullptr || argc < 1)
        return;
    const int32_t n = Arg_GetInt32(argc, args, 0);
    if (n <= 0)
        return;
    if (argc >= 2) {
        for (int32_t i = n - 1; i >= 0; --i)
            a->SetElement(&args[1], nullptr, i);
    } else {
        const RValue zero = RValue_MakeReal(0.0);
        a->SetElement(&zero, nullptr, n - 1);
    }
}

QV_ARRAY_BUILTIN(F_ArrayCopy)
{
    (void)self, (void)other, (void)result;
    if (argc != 5) {
        VM_Error("array_copy :: takes 5 arguments");
        return;
    }
    RefArray* d = Arg_GetArray(argc, args, 0, true);
    if (d == nullptr)
        return;
    if ((args[2].kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("%s :: argument %d is not an array", g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function", 2);
        return;
    }
    RefArray* s = args[2].arr;
    double di = Arg_GetReal(argc, args, 1);
    const double si = Arg_GetReal(argc, args, 3);
    double len = Arg_GetReal(argc, args, 4);
    if (s == nullptr || s->length == 0)
        return;
    const int64_t L = s->length;
    const int64_t start = RangeStart(si, L);
    int64_t step = 1;
    double limit = static_cast<double>(L - start);
    if (len < 0) {
        step = -1;
        limit = static_cast<double>(start + 1);
        len = -len;
    }
    // The count is computed in doubles and 64 bits so that huge or NaN
    // lengths cannot wrap.
    const double countReal = len < limit ? len : limit;
    if (!(countReal >= 1))
        return;
    const int64_t n = static_cast<int64_t>(countReal);
    if (di < 0)
        di = di + d->length > 0 ? di + d->length : 0;
    if (!(di >= 0))
        di = 0; // NaN: converting it to an integer is undefined
    if (di + static_cast<double>(n) - 1 > static_cast<double>(INT32_MAX - 1)) {
        VM_Error("array_copy :: variable Index [%lld] out of range [%d]",
                 static_cast<long long>(di + static_cast<double>(n) - 1), d->length);
        return;
    }
    const int64_t destStart = static_cast<int64_t>(di);
    // Within one array the source run is taken first, so that overlapping
    // ranges copy like memmove whichever way they overlap.
    std::vector<RValue> snapshot;
    if (d == s) {
        snapshot.resize(static_cast<size_t>(n));
        for (int64_t k = 0; k < n; ++k) {
            RValue_SetUndefined(&snapshot[static_cast<size_t>(k)]);
            RValue_Copy(&snapshot[static_cast<size_t>(k)], &s->elements[start + step * k]);
        }
    }
    int64_t sourcePos = start + step * (n - 1);
    for (int64_t k = n - 1; k >= 0; --k, sourcePos -= step) {
        const RValue* element;
        if (d == s) {
            element = &snapshot[static_cast<size_t>(k)];
        } else {
            if (args[2].kind != VALUE_ARRAY || args[2].arr != s || sourcePos < 0 || sourcePos >= s->length)
                continue;
            element = &s->elements[sourcePos];
        }
        if ((element->kind & KIND_MASK) == VALUE_UNSET) {
            VM_Error("ARRAY argument is unset");
            continue;
        }
        d->SetElement(element, nullptr, static_cast<int32_t>(destStart + k));
    }
    for (RValue& v : snapshot)
        RValue_Free(&v);
}

QV_ARRAY_BUILTIN(F_ArrayConcat)
{
    (void)self, (void)other;
    if (argc < 2) {
        VM_Error("array_concat :: needs at least 2 arguments to operate on");
        return;
    }
    RefArray* out = RefArray_Create();
    MakeResultArray(result, out);
    if (out == nullptr)
        return;
    int64_t total = 0;
    for (int32_t k = 0; k < argc; ++k) {
        if ((args[k].kind & KIND_MASK) != VALUE_ARRAY) {
            VM_Error("%s :: argument %d is not an array",
                     g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function", k);
            return;
        }
        if (args[k].arr == nullptr)
            return;
        total += args[k].arr->length;
    }
    // Summed in 64 bits: a total past the 32-bit length cannot be stored.
    if (total > INT32_MAX || !GrowTo(out, total))
        return;
    int64_t index = total;
    for (int32_t k = argc - 1; k >= 0; --k) {
        const RefArray* a = args[k].arr;
        for (int32_t e = a->length - 1; e >= 0; --e)
            out->SetElement(&a->elements[e], nullptr, static_cast<int32_t>(--index));
    }
}

// ---------------------------------------------------------------------------
// Length and order

QV_ARRAY_BUILTIN(F_ArrayResize)
{
    (void)self, (void)other, (void)result;
    RefArray* a = Arg_GetArray(argc, args, 0, true);
    if (a == nullptr)
        return;
    a->Resize(Arg_GetInt32(argc, args, 1));
}

QV_ARRAY_BUILTIN(F_ArrayPush)
{
    (void)self, (void)other, (void)result;
    RefArray* a = Arg_GetArray(argc, args, 0, true);
    if (a == nullptr)
        return;
    a->flags |= ARRAY_FLAG_GROW_BY_HALF;
    const int64_t k = argc - 1;
    if (k <= 0)
        return;
    const int64_t last = static_cast<int64_t>(a->length) + k - 1;
    if (last > INT32_MAX - 1) {
        VM_Error("array_push :: variable Index [%lld] out of range [%d]", static_cast<long long>(last), a->length);
        return;
    }
    RValue view = ArrayView(a);
    OwnStamp stamp(a);
    const int32_t base = a->length;
    for (int64_t v = k; v >= 1; --v)
        Array_SetElement(&view, &args[v], nullptr, static_cast<int32_t>(base + v - 1));
}

QV_ARRAY_BUILTIN(F_ArrayPop)
{
    (void)self, (void)other;
    RefArray* a = Arg_GetArray(argc, args, 0, true);
    if (a == nullptr)
        return;
    RValue_Free(&result);
    RValue_SetUndefined(&result);
    if (a->length <= 0)
        return;
    RValue view = ArrayView(a);
    const int32_t last = a->length - 1;
    Array_GetElementRef(&result, &view, nullptr, last, false, false);
    RValue_Free(&a->elements[last]);
    RValue_SetUndefined(&a->elements[last]);
    a->length = last;
}

QV_ARRAY_BUILTIN(F_ArrayShift)
{
    (void)self, (void)other;
    RefArray* a = Arg_GetArray(argc, args, 0, true);
    if (a == nullptr)
        return;
    RValue_Free(&result);
    RValue_SetUndefined(&result);
    if (a->length <= 0)
        return;
    RValue view = ArrayView(a);
    Array_GetElementRef(&result, &view, nullptr, 0, false, false);
    RValue_Free(&a->elements[0]);
    memmove(static_cast<void*>(a->elements), a->elements + 1, static_cast<size_t>(a->length - 1) * sizeof(RValue));
    RValue_SetUnset(&a->elements[a->length - 1]);
    --a->length;
}

QV_ARRAY_BUILTIN(F_ArrayInsert)
{
    (void)self, (void)other, (void)result;
    RefArray* a = Arg_GetArray(argc, args, 0, true);
    if (a == nullptr)
        return;
    if (argc < 3) {
        VM_Error("array_insert :: takes at least 3 arguments.");
        return;
    }
    const int64_t L = a->length;
    int64_t i = Arg_GetInt32(argc, args, 1);
    if (i < -L)
        i = -L;
    if (i < 0)
        i += L;
    const int64_t k = argc - 2;
    const int64_t newLength = L + k;
    if (newLength > INT32_MAX || i + k - 1 > INT32_MAX - 1) {
        VM_Error("array_insert :: variable Index [%lld] out of range [%d]", static_cast<long long>(i + k - 1),
                 a->length);
        return;
    }
    if (newLength > a->capacity) {
        int64_t wanted = (a->flags & ARRAY_FLAG_GROW_BY_HALF) ? static_cast<int64_t>(a->capacity) * 3 / 2 : newLength;
        if (wanted < newLength || wanted > INT32_MAX)
            wanted = newLength;
        if (!GrowTo(a, wanted))
            return;
    }
    if (i < L) {
        memmove(static_cast<void*>(a->elements + i + k), a->elements + i, static_cast<size_t>(L - i) * sizeof(RValue));
        memset(static_cast<void*>(a->elements + i), 0, static_cast<size_t>(k) * sizeof(RValue));
    }
    a->length = static_cast<int32_t>(newLength);
    RValue view = ArrayView(a);
    OwnStamp stamp(a);
    for (int64_t v = k - 1; v >= 0; --v)
        Array_SetElement(&view, &args[2 + v], nullptr, static_cast<int32_t>(i + v));
}

QV_ARRAY_BUILTIN(F_ArrayDelete)
{
    (void)self, (void)other, (void)result;
    RefArray* a = Arg_GetArray(argc, args, 0, true);
    if (a == nullptr)
        return;
    if (argc < 3) {
        VM_Error("array_delete :: takes 3 arguments.");
        return;
    }
    const double i = Arg_GetReal(argc, args, 1);
    const double n = Arg_GetReal(argc, args, 2);
    const int64_t L = a->length;
    if (!(i >= -static_cast<double>(L) && i < static_cast<double>(L))) {
        g_DebugOutput.Output("array_delete :: index is not within the array bounds.\n");
        return;
    }
    const int64_t start = RangeStart(i, L);
    int64_t first;
    int64_t count;
    if (n >= 0) {
        const double c = n < static_cast<double>(L - start) ? n : static_cast<double>(L - start);
        count = static_cast<int64_t>(c);
        first = start;
    } else {
        const double c = -n < static_cast<double>(start + 1) ? -n : static_cast<double>(start + 1);
        count = static_cast<int64_t>(c);
        first = start - count + 1;
    }
    if (count <= 0)
        return;
    for (int64_t e = first; e < first + count; ++e) {
        RValue_Free(&a->elements[e]);
        RValue_SetUndefined(&a->elements[e]);
    }
    memmove(static_cast<void*>(a->elements + first), a->elements + first + count,
            static_cast<size_t>(L - first - count) * sizeof(RValue));
    memset(static_cast<void*>(a->elements + L - count), 0, static_cast<size_t>(count) * sizeof(RValue));
    a->length = static_cast<int32_t>(L - count);
}

QV_ARRAY_BUILTIN(F_ArrayFirst)
{
    (void)self, (void)other;
    RValue_Free(&result);
    RValue_SetUndefined(&result);
    const RValue* a = ArgValue(argc, args, 0);
    if ((a->kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("%s :: argument %d is not an array", g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function", 0);
        return;
    }
    if (a->arr != nullptr && a->arr->length > 0)
        RValue_Copy(&result, &a->arr->elements[0]);
}

QV_ARRAY_BUILTIN(F_ArrayLast)
{
    (void)self, (void)other;
    RValue_Free(&result);
    RValue_SetUndefined(&result);
    const RValue* a = ArgValue(argc, args, 0);
    if ((a->kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("%s :: argument %d is not an array", g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function", 0);
        return;
    }
    if (a->arr != nullptr && a->arr->length > 0)
        RValue_Copy(&result, &a->arr->elements[a->arr->length - 1]);
}

// ---------------------------------------------------------------------------
// Callbacks

namespace {

// A callable that is no method (a function id): out of line, so that the
// common method call carries none of its frame.
__attribute__((noinline)) bool CallNonMethod(const RValue* callable, CScriptObject* self, CScriptObject* other,
                                             int32_t argc, RValue* args, RValue* result)
{
    return VM_CallValue(callable, self, other, argc, args, result);
}

// Runs `code`, the plain body of `m` (Method_PlainScriptCode), with two
// arguments read where they lie (VM_ExecTwo copies them bit for bit before
// the body runs), as Method_Call would: a bound method on its own self, the
// caller's self then its other. False when a script exception is propagating.
inline __attribute__((always_inline)) bool RunPlainTwo(const CScriptMethod* m, CCode* code, CScriptObject* self,
                                                        CScriptObject* other, RValue* out, const RValue* first,
                                                        const RValue* second)
{
    const bool bound = m->IsBound();
    RValue_Free(out);
    RValue_SetUndefined(out);
    VM_ExecTwo(code, bound ? m->boundSelf.obj : self, bound ? self : other, out, first, second);
    return !g_PendingCatch.pending;
}

// RunPlainTwo for any argument count.
inline __attribute__((always_inline)) bool RunPlainMethod(const CScriptMethod* m, CCode* code, CScriptObject* self,
                                                           CScriptObject* other, RValue* out, int32_t argc,
                                                           RValue* args)
{
    // Two arguments (a comparison) take VM_Exec's copy made for them.
    if (argc == 2) return RunPlainTwo(m, code, self, other, out, args, args + 1);
    const bool bound = m->IsBound();
    RValue_Free(out);
    RValue_SetUndefined(out);
    VM_Exec(code, bound ? m->boundSelf.obj : self, bound ? self : other, out, nullptr, argc, args);
    return !g_PendingCatch.pending;
}

// Builtin_CallCallback, inlined into the sort's comparison of two numbers
// (a call per comparison).
inline __attribute__((always_inline)) bool CallCallback(const RValue* callable, CInstance* self, CInstance* other,
                                                         int32_t argc, RValue* args, RValue* result)
{
    auto* s = reinterpret_cast<CScriptObject*>(self);
    auto* o = reinterpret_cast<CScriptObject*>(other);
    // A plain script method runs straight on VM_Exec, as Method_Call would
    // run it, without that road's frames.
    if (CScriptMethod* m = result != nullptr ? Method_FromValue(callable) : nullptr) {
        if (CCode* code = Method_PlainScriptCode(m, argc)) return RunPlainMethod(m, code, s, o, result, argc, args);
    }
    const int32_t status = Method_Call(s, o, result, callable, argc, args);
    if (__builtin_expect(status == 1, 0))
        return CallNonMethod(callable, s, o, argc, args, result);
    return status == 0;
}

} // namespace

bool Builtin_CallCallback(const RValue* callable, CInstance* self, CInstance* other, int32_t argc, RValue* args,
                          RValue* result)
{
    return CallCallback(callable, self, other, argc, args, result);
}

namespace {

const char* BuiltinName() { return g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function"; }

void SetResultReal(RValue& result, double d)
{
    RValue_Free(&result);
    RValue_SetReal(&result, d);
}

void SetResultBool(RValue& result, bool b)
{
    RValue_Free(&result);
    RValue_SetBool(&result, b);
}

// Read-only array argument: the kind is tested here (low 24 bits), the
// record may be null (an empty array). False, message given, otherwise.
bool ReadArrayArg(int32_t argc, RValue* args, int32_t index, RefArray** out)
{
    const RValue* v = ArgValue(argc, args, index);
    if ((v->kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("%s :: argument %d is not an array", BuiltinName(), index);
        return false;
    }
    *out = v->arr;
    return true;
}

int64_t LengthOf(const RefArray* a) { return a != nullptr ? a->length : 0; }

// The range rule: `count` elements from `start`, stepping by `step`.
struct Range {
    int64_t start = 0;
    int64_t step = 1;
    int64_t count = 0;
    int64_t At(int64_t k) const { return start + step * k; }
    // First index in array order (a backward range ends there).
    int64_t Lowest() const { return step > 0 ? start : start - count + 1; }
};

// Reads the offset and length at argument positions offsetIndex and
// offsetIndex + 1. False when the builtin returns its default result (the
// bounds text written when the offset lies outside the array).
bool ReadRange(int32_t argc, RValue* args, int32_t offsetIndex, int64_t L, const char* boundsText, Range* out)
{
    const double o = argc > offsetIndex ? Arg_GetReal(argc, args, offsetIndex) : 0.0;
    double n = argc > offsetIndex + 1 ? Arg_GetReal(argc, args, offsetIndex + 1) : static_cast<double>(L);
    const double length = static_cast<double>(L);
    if (o != 0 && (o < -length || o >= length)) {
        g_DebugOutput.Output("%s", boundsText);
        return false;
    }
    if (L == 0)
        return false;
    *out = Range{};
    out->start = RangeStart(o, L);
    double limit;
    if (n >= 0) {
        limit = static_cast<double>(L - out->start);
    } else {
        out->step = -1;
        limit = static_cast<double>(out->start + 1);
        n = -n;
    }
    const double c = n < limit ? n : limit; // NaN takes the limit
    out->count = c >= 1 ? static_cast<int64_t>(c) : 0;
    return out->count > 0;
}

// Arguments of one callback call, released however the call ends.
template <int N>
struct CallArgs {
    RValue v[N];
    CallArgs()
    {
        for (RValue& x : v)
            RValue_SetUndefined(&x);
    }
    CallArgs(const CallArgs&) = delete;
    ~CallArgs()
    {
        for (RValue& x : v)
            RValue_Free(&x);
    }
};

// A copy of element i as a visit sees it: the storage is looked up afresh
// (a callback may have changed the array); positions past a shortened length
// read the spare slots, and positions past the storage read undefined.
void ReadVisited(const RefArray* a, int64_t i, RValue* out)
{
    RValue_SetUndefined(out);
    if (a != nullptr && a->elements != nullptr && i >= 0 && i < a->capacity)
        RValue_Copy(out, &a->elements[i]);
}

// Calls the callback with (element copy, index); the result stays in *r.
// False when the visit must end (the call failed or a throw propagates).
bool CallOnElement(const RValue* callable, CInstance* self, CInstance* other, const RefArray* a, int64_t i,
                   RValue* r)
{
    CallArgs<2> callArgs;
    ReadVisited(a, i, &callArgs.v[0]);
    RValue_SetReal(&callArgs.v[1], static_cast<double>(i));
    RValue_SetUndefined(r);
    return Builtin_CallCallback(callable, self, other, 2, callArgs.v, r);
}

// The test form: the callback's result as a bool. *stop is set when the visit
// must end.
bool TestElement(const RValue* callable, CInstance* self, CInstance* other, const RefArray* a, int64_t i,
                 bool* stop)
{
    RValue r;
    *stop = !CallOnElement(callable, self, other, a, i, &r);
    const bool truth = !*stop && RValue_ToBool(&r);
    RValue_Free(&r);
    return truth;
}

// Position of the first element of r whose test gives want; -1 when none
// does or the visit was stopped.
int64_t FirstWhere(const RValue* callable, CInstance* self, CInstance* other, const RefArray* a, const Range& r,
                   bool want)
{
    for (int64_t k = 0; k < r.count; ++k) {
        bool stop;
        const bool truth = TestElement(callable, self, other, a, r.At(k), &stop);
        if (stop)
            return -1;
        if (truth == want)
            return r.At(k);
    }
    return -1;
}

// Values owned by a builtin while it runs: released however it ends (a
// script throw may unwind through the builtin).
struct OwnedValues {
    std::vector<RValue> values;
    ~OwnedValues()
    {
        for (RValue& v : values)
            RValue_Free(&v);
    }
};

struct OwnedValue {
    RValue v = RValue_MakeUndefined();
    OwnedValue() = default;
    OwnedValue(const OwnedValue&) = delete;
    ~OwnedValue() { RValue_Free(&v); }
};

// TestElement for the forms that keep what passed: *element (owned by the
// caller) receives the copy the callback was given.
bool TestKeptElement(const RValue* callable, CInstance* self, CInstance* other, const RefArray* a, int64_t i,
                     RValue* element, bool* stop)
{
    ReadVisited(a, i, element);
    CallArgs<2> callArgs;
    RValue_Copy(&callArgs.v[0], element);
    RValue_SetReal(&callArgs.v[1], static_cast<double>(i));
    OwnedValue rv;
    *stop = !Builtin_CallCallback(callable, self, other, 2, callArgs.v, &rv.v);
    return !*stop && RValue_ToBool(&rv.v);
}

// Moves a value into a slot of a record that nothing else sees yet.
void MoveInto(RefArray* a, int32_t i, RValue* v)
{
    RValue_Free(&a->elements[i]);
    a->elements[i] = *v;
    RValue_SetUndefined(v);
}

// The result becomes a new empty array (default of the array-building
// forms, made before anything is tested).
RefArray* NewResultArray(RValue& result)
{
    RefArray* a = RefArray_Create();
    MakeResultArray(result, a);
    return a;
}

// Shared head of the builtins that read (array, function, ...): the array
// is tested, then the function is read (also after a failed array test).
// False when the builtin returns its default.
bool ReadArrayAndCallable(int32_t argc, RValue* args, CInstance* self, CInstance* other, RefArray** array,
                          const RValue** callable)
{
    const bool isArray = ReadArrayArg(argc, args, 0, array);
    *callable = Arg_GetCallable(argc, args, 1, self, other);
    return isArray && *callable != nullptr;
}

// Same for the in-place forms, with the writable reader.
bool ReadWritableAndCallable(int32_t argc, RValue* args, CInstance* self, CInstance* other, RefArray** array,
                             const RValue** callable)
{
    *array = Arg_GetArray(argc, args, 0, true);
    if (*array == nullptr)
        return false;
    *callable = Arg_GetCallable(argc, args, 1, self, other);
    return *callable != nullptr;
}

struct BuiltInOrder {
    bool ascending;
    bool operator()(const RValue& x, const RValue& y) const
    {
        const int c = DS_CompareValues(&x, &y, g_CompareEpsilon);
        return ascending ? c > 0 : c < 0;
    }
};

// The built-in orders when every element is a plain number: the same answer
// as DS_CompareValues without its kind dispatch.
struct NumberOrder {
    bool ascending;
    double epsilon;
    bool operator()(const RValue& x, const RValue& y) const
    {
        const int c = DS_CompareNumbers(x.real, y.real, epsilon);
        return ascending ? c > 0 : c < 0;
    }
};

// Orders indices into a private snapshot by a script comparison function.
// After a failed call (a throw propagating) every answer is "in order" and
// no further call is made.
struct CallableOrder {
    const RValue* callable;
    CInstance* self;
    CInstance* other;
    const RValue* snapshot;
    bool failed = false;
    // The comparison function when it is a plain script method, checked
    // once for the sort and before each call for what a call can change.
    MethodPlainCall plain;
    // Every snapshot value is a number: the snapshot is the sort's own, and
    // nothing writes it while the sort runs.
    bool numbers = false;
    bool operator()(int32_t x, int32_t y)
    {
        if (failed)
            return false;
        OwnedValue r;
        if (!Call(snapshot[x], snapshot[y], &r.v)) {
            failed = true;
            return false;
        }
        return After(r.v);
    }

    // What a comparison's result says: the first value goes after the second.
    static bool After(const RValue& r)
    {
        if ((r.kind & KIND_MASK) == VALUE_REAL) {
            // Within int32 range the truncation is above 0 exactly from 1 on.
            if (r.real > -2147483649.0 && r.real < 2147483648.0)
                return r.real >= 1.0;
            return Double_ToInt32(r.real) > 0;
        }
        return RValue_ToInt32(&r) > 0;
    }

    // The body and arguments of the plain script call that Call would make
    // for snapshot[x] against snapshot[y] (its self and other are
    // SetRunScope's); null when Call would go another way.
    CCode* PlainRun(VMRunAgain* run, int32_t x, int32_t y) const
    {
        return plain.code != nullptr ? PlainRunAgain(run, x, y) : nullptr;
    }

    // PlainRun once a plain run was made (the method was found plain, which
    // stays so for the sort: only what a call can change is checked).
    // `allNumbers`: numbers is known set. The run's self and other are
    // SetRunScope's, written once.
    template <bool allNumbers = false>
    __attribute__((always_inline)) CCode* PlainRunAgain(VMRunAgain* run, int32_t x, int32_t y) const
    {
        const RValue& a = snapshot[x];
        const RValue& b = snapshot[y];
        if (!allNumbers && !numbers && (!IsNumber(a) || !IsNumber(b)))
            return nullptr;
        if (!plain.Holds())
            return nullptr;
        run->first = &a;
        run->second = &b;
        return plain.code;
    }

    // The self and other of every plain run, from the method as Prepare
    // found it. Its bound self changes only with a new stamp of its map
    // (Method_BoundSelfChanged), which Holds checks before each run: a
    // run that is made finds them still so.
    void SetRunScope(VMRunAgain* run) const
    {
        if (plain.code == nullptr)
            return;
        const CScriptMethod* const m = plain.method;
        const bool bound = m->IsBound();
        run->self = bound ? m->boundSelf.obj : reinterpret_cast<CScriptObject*>(self);
        run->other = bound ? reinterpret_cast<CScriptObject*>(self) : reinterpret_cast<CScriptObject*>(other);
    }

    static bool IsNumber(const RValue& v)
    {
        const uint32_t k = v.kind & KIND_MASK;
        return k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL;
    }

    // Inlined into the comparison: the result's reset and this frame's
    // set-up are then no work of their own on every call.
    __attribute__((always_inline)) bool Call(const RValue& a, const RValue& b, RValue* out)
    {
        RValue callArgs[2];
        if (numbers || (IsNumber(a) && IsNumber(b))) {
            // Numbers hold nothing: their copies are the bits, with nothing
            // to release. The snapshot is the sort's own: read in place.
            if (CCode* code = plain.Code())
                return RunPlainTwo(plain.method, code, reinterpret_cast<CScriptObject*>(self),
                                   reinterpret_cast<CScriptObject*>(other), out, &a, &b);
            callArgs[0] = a;
            callArgs[1] = b;
            return CallCallback(callable, self, other, 2, callArgs, out);
        }
        RValue_SetUndefined(&callArgs[0]);
        RValue_SetUndefined(&callArgs[1]);
        RValue_Copy(&callArgs[0], &a);
        RValue_Copy(&callArgs[1], &b);
        // The copies are released even when the call unwinds.
        struct Release {
            RValue* v;
            ~Release()
            {
                RValue_Free(&v[0]);
                RValue_Free(&v[1]);
            }
        } release{callArgs};
        return Builtin_CallCallback(callable, self, other, 2, callArgs, out);
    }
};

// The sort's comparisons by a plain script function over two numbers, run
// one after another by one context for as long as they keep coming: a run
// that ends with a number answers its comparison and names the next.
struct ComparisonRuns : VMRunAgain {
    CallableOrder* order;
    MergeSortSteps<int32_t>* steps;
    int32_t x = 0;
    int32_t y = 0;
    bool more = false;

    ComparisonRuns(CallableOrder* o, MergeSortSteps<int32_t>* s)
        : VMRunAgain{o->numbers ? Next<true> : Next<false>, nullptr, nullptr, nullptr, nullptr, false}, order(o),
          steps(s)
    {
        o->SetRunScope(this);
    }

    // Called once per comparison. Its common path (a real answer within
    // int32 range, a merge or search going on, a run started again) calls
    // nothing, so it saves no registers; every other path is a tail call.
    // `allNumbers`: every snapshot value is a number.
    template <bool allNumbers>
    static CCode* Next(VMRunAgain* again, RValue* result)
    {
        auto* const runs = static_cast<ComparisonRuns*>(again);
        const double answer = result->real;
        // After()'s first case; NaN and what lies outside go the long way.
        if ((result->kind & KIND_MASK) != VALUE_REAL || !(answer > -2147483649.0 && answer < 2147483648.0))
            return OtherAnswer(runs, result);
        RValue_SetUndefined(result);
        runs->resultPending = false;
        const bool after = answer >= 1.0;
        int32_t x;
        int32_t y;
        const int found = runs->steps->AnswerInPlace(after, &x, &y);
        if (__builtin_expect(found <= 0, 0))
            return Advance(runs, found < 0, after);
        runs->x = x;
        runs->y = y;
        return runs->order->template PlainRunAgain<allNumbers>(runs, x, y);
    }

    // Next for any other answer: read as the sort reads it; a number holds
    // nothing to release and reports nothing when read.
    __attribute__((noinline)) static CCode* OtherAnswer(ComparisonRuns* runs, RValue* result)
    {
        if (!CallableOrder::IsNumber(*result))
            return nullptr;
        const bool after = CallableOrder::After(*result);
        RValue_SetUndefined(result);
        runs->resultPending = false;
        runs->more = runs->steps->AnswerNext(after, &runs->x, &runs->y);
        return runs->more ? runs->order->PlainRunAgain(runs, runs->x, runs->y) : nullptr;
    }

    // The rest of the answer AnswerInPlace left (`answer`: it did nothing)
    // and the pair after it.
    __attribute__((noinline)) static CCode* Advance(ComparisonRuns* runs, bool answer, bool after)
    {
        if (answer)
            runs->steps->Answer(after);
        runs->more = runs->steps->Next(&runs->x, &runs->y);
        return runs->more ? runs->order->PlainRunAgain(runs, runs->x, runs->y) : nullptr;
    }
};

// Keeps an array immutable while a comparison function runs; lifted however
// the sort ends.
struct Freeze {
    RefArray* a;
    bool was;
    explicit Freeze(RefArray* array) : a(array), was((array->flags & ARRAY_FLAG_IMMUTABLE) != 0)
    {
        a->flags |= ARRAY_FLAG_IMMUTABLE;
    }
    ~Freeze()
    {
        if (!was)
            a->flags &= ~ARRAY_FLAG_IMMUTABLE;
    }
};

void SortWithCallable(RefArray* a, const RValue* callable, CInstance* self, CInstance* other)
{
    const int64_t n = a->length;
    if (n < 2)
        return;
    // The comparison function sees a frozen array and the sort works on a
    // private copy, written back only when the array still has its length:
    // a function that throws, resizes or answers inconsistently cannot make
    // the sort touch memory it does not own.
    OwnedValues snapshot;
    snapshot.values.resize(static_cast<size_t>(n));
    bool numbers = true;
    for (int64_t i = 0; i < n; ++i) {
        RValue_SetUndefined(&snapshot.values[static_cast<size_t>(i)]);
        RValue_Copy(&snapshot.values[static_cast<size_t>(i)], &a->elements[i]);
        numbers = numbers && CallableOrder::IsNumber(snapshot.values[static_cast<size_t>(i)]);
    }
    std::vector<int32_t> order(static_cast<size_t>(n));
    std::vector<int32_t> tmp(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        order[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    CallableOrder greater{callable, self, other, snapshot.values.data(), false, {}, numbers};
    greater.plain.Prepare(Method_FromValue(callable), 2);
    {
        Freeze freeze(a);
        MergeSortSteps<int32_t> steps(order.data(), tmp.data(), n);
        ComparisonRuns runs(&greater, &steps);
        runs.more = steps.Next(&runs.x, &runs.y);
        while (runs.more) {
            if (!greater.failed) {
                if (CCode* const code = greater.PlainRun(&runs, runs.x, runs.y)) {
                    OwnedValue r;
                    runs.resultPending = true;
                    VM_ExecTwoAgain(code, runs.self, runs.other, &r.v, runs.first, runs.second, &runs);
                    // Taken by the runs: x and y name the comparison after it.
                    if (!runs.resultPending)
                        continue;
                    if (g_PendingCatch.pending)
                        greater.failed = true;
                    runs.more = steps.AnswerNext(!greater.failed && CallableOrder::After(r.v), &runs.x, &runs.y);
                    continue;
                }
            }
            runs.more = steps.AnswerNext(greater(runs.x, runs.y), &runs.x, &runs.y);
        }
    }
    if (greater.failed || a->length != n || a->elements == nullptr)
        return;
    for (int64_t i = 0; i < n; ++i) {
        RValue_Free(&a->elements[i]);
        RValue& from = snapshot.values[static_cast<size_t>(order[static_cast<size_t>(i)])];
        a->elements[i] = from;
        RValue_SetUndefined(&from);
    }
}

using HashSet = std::unordered_set<uint64_t>;

} // namespace

// ---------------------------------------------------------------------------
// Creation with a function

QV_ARRAY_BUILTIN(F_ArrayCreateExt)
{
    RefArray* out = NewResultArray(result);
    if (out == nullptr || argc < 1)
        return;
    const RValue* callable = Arg_GetCallable(argc, args, 1, self, other);
    if (callable == nullptr)
        return;
    const int32_t n = Arg_GetInt32(argc, args, 0);
    if (n <= 0)
        return;
    RValue unset;
    RValue_SetUnset(&unset);
    out->SetElement(&unset, nullptr, n - 1);
    if (out->length != n)
        return; // could not be sized (reported by the store)
    for (int32_t i = 0; i < n; ++i) {
        OwnedValue r;
        RValue callArgs[1];
        RValue_SetReal(&callArgs[0], i);
        if (!Builtin_CallCallback(callable, self, other, 1, callArgs, &r.v))
            return;
        out->SetElement(&r.v, nullptr, i);
    }
}

// ---------------------------------------------------------------------------
// Searches and tests

QV_ARRAY_BUILTIN(F_ArrayFindIndex)
{
    SetResultReal(result, -1);
    RefArray* a;
    const RValue* f;
    if (!ReadArrayAndCallable(argc, args, self, other, &a, &f))
        return;
    Range r;
    if (!ReadRange(argc, args, 2, LengthOf(a), "array_find_index :: index is not within the array bounds.\n", &r))
        return;
    const int64_t found = FirstWhere(f, self, other, a, r, true);
    if (found >= 0)
        SetResultReal(result, static_cast<double>(found));
}

namespace {

// Index of the first element of the range equal to v, -1 when none is.
int64_t FindEqual(const RefArray* a, const Range& r, const RValue* v)
{
    for (int64_t k = 0; k < r.count; ++k) {
        const int64_t i = r.At(k);
        if (DS_CompareValues(&a->elements[i], v, g_CompareEpsilon) == 0)
            return i;
    }
    return -1;
}

} // namespace

QV_ARRAY_BUILTIN(F_ArrayGetIndex)
{
    (void)self, (void)other;
    SetResultReal(result, -1);
    RefArray* a;
    if (!ReadArrayArg(argc, args, 0, &a))
        return;
    Range r;
    if (!ReadRange(argc, args, 2, LengthOf(a), "array_get_index :: index is not within the array bounds.\n", &r))
        return;
    const int64_t i = FindEqual(a, r, ArgValue(argc, args, 1));
    if (i >= 0)
        SetResultReal(result, static_cast<double>(i));
}

QV_ARRAY_BUILTIN(F_ArrayContains)
{
    (void)self, (void)other;
    SetResultBool(result, false);
    RefArray* a;
    if (!ReadArrayArg(argc, args, 0, &a))
        return;
    Range r;
    if (!ReadRange(argc, args, 2, LengthOf(a), "array_contains :: index is not within the array bounds.\n", &r))
        return;
    if (FindEqual(a, r, ArgValue(argc, args, 1)) >= 0)
        SetResultBool(result, true);
}

QV_ARRAY_BUILTIN(F_ArrayContainsExt)
{
    (void)self, (void)other;
    SetResultBool(result, false);
    RefArray* a;
    RefArray* values;
    if (!ReadArrayArg(argc, args, 0, &a) || !ReadArrayArg(argc, args, 1, &values))
        return;
    const bool all = argc > 2 ? Arg_GetBool(argc, args, 2) : false;
    const int64_t valueCount = LengthOf(values);
    if (valueCount == 0) {
        SetResultBool(result, true);
        return;
    }
    Range r;
    if (!ReadRange(argc, args, 3, LengthOf(a), "array_contains_ext :: index is not within the array bounds.\n", &r))
        return;
    int64_t matches = 0;
    for (int64_t k = 0; k < r.count; ++k) {
        const RValue* e = &a->elements[r.At(k)];
        for (int64_t v = 0; v < valueCount; ++v) {
            if (DS_CompareValues(e, &values->elements[v], g_CompareEpsilon) != 0)
                continue;
            if (!all) {
                SetResultBool(result, true);
                return;
            }
            ++matches;
            break;
        }
    }
    SetResultBool(result, matches == valueCount);
}

namespace {

// array_any (stopOn true) and array_all (stopOn false).
void AnyAll(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args, bool stopOn,
            const char* boundsText)
{
    SetResultBool(result, !stopOn);
    RefArray* a;
    const RValue* f;
    if (!ReadArrayAndCallable(argc, args, self, other, &a, &f))
        return;
    Range r;
    if (!ReadRange(argc, args, 2, LengthOf(a), boundsText, &r))
        return;
    if (FirstWhere(f, self, other, a, r, stopOn) >= 0)
        SetResultBool(result, stopOn);
}

} // namespace

QV_ARRAY_BUILTIN(F_ArrayAny)
{
    AnyAll(result, self, other, argc, args, true, "array_any :: index is not within the array bounds.\n");
}

QV_ARRAY_BUILTIN(F_ArrayAll)
{
    AnyAll(result, self, other, argc, args, false, "array_all :: index is not within the array bounds.\n");
}

QV_ARRAY_BUILTIN(F_ArrayForeach)
{
    RValue_Free(&result);
    RValue_SetUndefined(&result);
    RefArray* a;
    const RValue* f;
    if (!ReadArrayAndCallable(argc, args, self, other, &a, &f))
        return;
    Range r;
    if (!ReadRange(argc, args, 2, LengthOf(a), "array_for_each :: index is not within the array bounds.\n", &r))
        return;
    for (int64_t k = 0; k < r.count; ++k) {
        OwnedValue ignored;
        if (!CallOnElement(f, self, other, a, r.At(k), &ignored.v))
            return;
    }
}

QV_ARRAY_BUILTIN(F_ArrayReduce)
{
    RValue_Free(&result);
    RValue_SetUndefined(&result);
    RefArray* a;
    const RValue* f;
    if (!ReadArrayAndCallable(argc, args, self, other, &a, &f))
        return;
    const bool haveInitial = argc > 2;
    Range r;
    const bool any =
        ReadRange(argc, args, 3, LengthOf(a), "array_reduce :: index is not within the array bounds.\n", &r);
    if (!any) {
        // An offset outside the array returns the default; an empty range
        // returns the initial value or reports that there is none.
        const double o = argc > 3 ? Arg_GetReal(argc, args, 3) : 0.0;
        const double L = static_cast<double>(LengthOf(a));
        if (o != 0 && (o < -L || o >= L))
            return;
        if (haveInitial)
            RValue_Copy(&result, &args[2]);
        else
            VM_Error("array_reduce :: called with both empty array and no initial value");
        return;
    }
    OwnedValue acc;
    int64_t k = 0;
    if (haveInitial) {
        RValue_Copy(&acc.v, &args[2]);
    } else {
        ReadVisited(a, r.At(0), &acc.v);
        k = 1;
    }
    for (; k < r.count; ++k) {
        const int64_t i = r.At(k);
        CallArgs<3> callArgs;
        RValue_Copy(&callArgs.v[0], &acc.v);
        ReadVisited(a, i, &callArgs.v[1]);
        RValue_SetReal(&callArgs.v[2], static_cast<double>(i));
        OwnedValue next;
        if (!Builtin_CallCallback(f, self, other, 3, callArgs.v, &next.v))
            return;
        RValue_Free(&acc.v);
        acc.v = next.v;
        RValue_SetUndefined(&next.v);
    }
    RValue_Free(&result);
    result = acc.v;
    RValue_SetUndefined(&acc.v);
}

// ---------------------------------------------------------------------------
// Building new arrays

namespace {

// array_filter (stopAtFalse false) and array_copy_while (true).
void FilterInto(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args, bool stopAtFalse,
                const char* boundsText)
{
    RefArray* out = NewResultArray(result);
    if (out == nullptr)
        return;
    RefArray* a;
    const RValue* f;
    if (!ReadArrayAndCallable(argc, args, self, other, &a, &f))
        return;
    Range r;
    if (!ReadRange(argc, args, 2, LengthOf(a), boundsText, &r))
        return;
    if (!out->Resize(static_cast<int32_t>(r.count)))
        return;
    int32_t kept = 0;
    // Trimmed to what was kept however the visit ends.
    struct Trim {
        RefArray* out;
        int32_t* kept;
        ~Trim() { out->Resize(*kept); }
    } trim{out, &kept};
    for (int64_t k = 0; k < r.count; ++k) {
        OwnedValue element;
        bool stop;
        const bool truth = TestKeptElement(f, self, other, a, r.At(k), &element.v, &stop);
        if (stop)
            return;
        if (truth) {
            MoveInto(out, kept++, &element.v);
        } else if (stopAtFalse) {
            return;
        }
    }
}

} // namespace

QV_ARRAY_BUILTIN(F_ArrayFilter)
{
    FilterInto(result, self, other, argc, args, false, "array_filter :: index is not within the array bounds.\n");
}

QV_ARRAY_BUILTIN(F_ArrayCopyWhile)
{
    FilterInto(result, self, other, argc, args, true, "array_copy_while :: index is not within the array bounds.\n");
}

QV_ARRAY_BUILTIN(F_ArrayFilterExt)
{
    SetResultReal(result, 0);
    RefArray* a;
    const RValue* f;
    if (!ReadWritableAndCallable(argc, args, self, other, &a, &f))
        return;
    Range r;
    if (!ReadRange(argc, args, 2, a->length, "array_filter_ext :: index is not within the array bounds.\n", &r))
        return;
    int64_t write = r.start;
    int64_t kept = 0;
    for (int64_t k = 0; k < r.count; ++k) {
        OwnedValue element;
        bool stop;
        const bool truth = TestKeptElement(f, self, other, a, r.At(k), &element.v, &stop);
        if (stop)
            break;
        if (truth) {
            a->SetElement(&element.v, nullptr, static_cast<int32_t>(write));
            write += r.step;
            ++kept;
        }
    }
    SetResultReal(result, static_cast<double>(kept));
}

QV_ARRAY_BUILTIN(F_ArrayMap)
{
    RefArray* out = NewResultArray(result);
    if (out == nullptr)
        return;
    if (argc < 2) {
        VM_Error("array_map : requires at least 2 arguments");
        return;
    }
    RefArray* a;
    const RValue* f;
    if (!ReadArrayAndCallable(argc, args, self, other, &a, &f))
        return;
    Range r;
    if (!ReadRange(argc, args, 2, LengthOf(a), "array_map :: index is not within the array bounds.\n", &r))
        return;
    if (!out->Resize(static_cast<int32_t>(r.count)))
        return;
    for (int64_t k = 0; k < r.count; ++k) {
        OwnedValue rv;
        if (!CallOnElement(f, self, other, a, r.At(k), &rv.v))
            return;
        MoveInto(out, static_cast<int32_t>(k), &rv.v);
    }
}

QV_ARRAY_BUILTIN(F_ArrayMapExt)
{
    SetResultReal(result, 0);
    RefArray* a;
    const RValue* f;
    if (!ReadWritableAndCallable(argc, args, self, other, &a, &f))
        return;
    Range r;
    if (!ReadRange(argc, args, 2, a->length, "array_map_ext :: index is not within the array bounds.\n", &r))
        return;
    for (int64_t k = 0; k < r.count; ++k) {
        OwnedValue rv;
        if (!CallOnElement(f, self, other, a, r.At(k), &rv.v))
            return;
        a->SetElement(&rv.v, nullptr, static_cast<int32_t>(r.At(k)));
    }
    SetResultReal(result, static_cast<double>(r.count));
}

QV_ARRAY_BUILTIN(F_ArrayUnique)
{
    (void)self, (void)other;
    RefArray* out = NewResultArray(result);
    if (out == nullptr)
        return;
    RefArray* a;
    if (!ReadArrayArg(argc, args, 0, &a))
        return;
    Range r;
    if (!ReadRange(argc, args, 1, LengthOf(a), "array_unique :: index is not within the array bounds.\n", &r))
        return;
    if (!out->Resize(static_cast<int32_t>(r.count)))
        return;
    HashSet seen;
    seen.reserve(static_cast<size_t>(r.count));
    int32_t appended = 0;
    for (int64_t k = 0; k < r.count; ++k) {
        const RValue* e = &a->elements[r.At(k)];
        if (seen.insert(RValue_HashKey(e)).second)
            RValue_Copy(&out->elements[appended++], e);
    }
    out->Resize(appended);
}

QV_ARRAY_BUILTIN(F_ArrayUniqueExt)
{
    (void)self, (void)other;
    SetResultReal(result, 0);
    RefArray* a = Arg_GetArray(argc, args, 0, true);
    if (a == nullptr)
        return;
    Range r;
    if (!ReadRange(argc, args, 1, a->length, "array_unique_ext :: index is not within the array bounds.\n", &r))
        return;
    HashSet seen;
    seen.reserve(static_cast<size_t>(r.count));
    OwnedValues firsts;
    RValue view = ArrayView(a);
    for (int64_t k = 0; k < r.count; ++k) {
        RValue e = RValue_MakeUndefined();
        Array_GetElementRef(&e, &view, nullptr, static_cast<int32_t>(r.At(k)), false, false);
        if (seen.insert(RValue_HashKey(&e)).second)
            firsts.values.push_back(e);
        else
            RValue_Free(&e);
    }
    const int64_t n = static_cast<int64_t>(firsts.values.size());
    for (int64_t k = 0; k < n; ++k)
        a->SetElement(&firsts.values[static_cast<size_t>(k)], nullptr, static_cast<int32_t>(r.At(k)));
    SetResultReal(result, static_cast<double>(n));
}

QV_ARRAY_BUILTIN(F_ArrayReverse)
{
    (void)self, (void)other;
    RefArray* out = NewResultArray(result);
    if (out == nullptr)
        return;
    RefArray* a;
    if (!ReadArrayArg(argc, args, 0, &a))
        return;
    Range r;
    if (!ReadRange(argc, args, 1, LengthOf(a), "array_reverse :: index is not within the array bounds.\n", &r))
        return;
    if (!out->Resize(static_cast<int32_t>(r.count)))
        return;
    for (int64_t k = 0; k < r.count; ++k)
        RValue_Copy(&out->elements[r.count - 1 - k], &a->elements[r.At(k)]);
}

QV_ARRAY_BUILTIN(F_ArrayReverseExt)
{
    (void)self, (void)other;
    SetResultReal(result, 0);
    RefArray* a = Arg_GetArray(argc, args, 0, true);
    if (a == nullptr)
        return;
    Range r;
    if (!ReadRange(argc, args, 1, a->length, "array_reverse_ext :: index is not within the array bounds.\n", &r))
        return;
    for (int64_t k = 0; k < r.count / 2; ++k) {
        RValue& x = a->elements[r.At(k)];
        RValue& y = a->elements[r.At(r.count - 1 - k)];
        const RValue t = x;
        x = y;
        y = t;
    }
    SetResultReal(result, static_cast<double>(r.count));
}

namespace {

// 8 x count swaps of raw slots at positions drawn from the engine's
// generator (no reference changes).
void ShuffleSlots(RValue* slots, int64_t count)
{
    if (count < 1)
        return;
    const uint32_t c = static_cast<uint32_t>(count);
    for (int64_t k = 0; k < 8 * count; ++k) {
        const uint32_t r1 = Random_Next();
        const uint32_t r2 = Random_Next();
        RValue& x = slots[r1 % c];
        RValue& y = slots[r2 % c];
        const RValue t = x;
        x = y;
        y = t;
    }
}

} // namespace

QV_ARRAY_BUILTIN(F_ArrayShuffle)
{
    (void)self, (void)other;
    RefArray* a;
    if (!ReadArrayArg(argc, args, 0, &a))
        return;
    Range r;
    if (!ReadRange(argc, args, 1, LengthOf(a), "array_shuffle :: index is not within the array bounds.\n", &r))
        return;
    RefArray* copy = RefArray_Copy(a, static_cast<int32_t>(r.Lowest()), static_cast<int32_t>(r.count));
    if (copy == nullptr)
        return;
    MakeResultArray(result, copy);
    ShuffleSlots(copy->elements, copy->length);
}

QV_ARRAY_BUILTIN(F_ArrayShuffleExt)
{
    (void)self, (void)other, (void)result;
    RefArray* a = Arg_GetArray(argc, args, 0, true);
    if (a == nullptr)
        return;
    Range r;
    if (!ReadRange(argc, args, 1, a->length, "array_shuffle_ext :: index is not within the array bounds.\n", &r))
        return;
    ShuffleSlots(a->elements + r.Lowest(), r.count);
}

// ---------------------------------------------------------------------------
// Set operations

QV_ARRAY_BUILTIN(F_ArrayUnion)
{
    (void)self, (void)other;
    if (argc < 2) {
        VM_Error("array_union :: needs at least 2 arguments to operate on");
        return;
    }
    RefArray* out = NewResultArray(result);
    if (out == nullptr)
        return;
    HashSet seen;
    std::vector<const RValue*> firsts;
    for (int32_t p = 0; p < argc; ++p) {
        RefArray* a;
        if (!ReadArrayArg(argc, args, p, &a) || a == nullptr)
            return;
        for (int32_t i = 0; i < a->length; ++i)
            if (seen.insert(RValue_HashKey(&a->elements[i])).second)
                firsts.push_back(&a->elements[i]);
    }
    const int64_t n = static_cast<int64_t>(firsts.size());
    if (n > INT32_MAX || !GrowTo(out, n))
        return;
    for (int64_t k = n - 1; k >= 0; --k)
        out->SetElement(firsts[static_cast<size_t>(k)], nullptr, static_cast<int32_t>(k));
}

QV_ARRAY_BUILTIN(F_ArrayIntersection)
{
    (void)self, (void)other;
    if (argc < 2) {
        VM_Error("array_intersection :: needs at least 2 arguments to operate on");
        return;
    }
    RefArray* out = NewResultArray(result);
    if (out == nullptr)
        return;
    std::unordered_map<uint64_t, int32_t> level;
    for (int32_t p = 1; p < argc; ++p) {
        RefArray* a;
        if (!ReadArrayArg(argc, args, p, &a) || a == nullptr)
            return;
        for (int32_t i = 0; i < a->length; ++i) {
            const uint64_t h = RValue_HashKey(&a->elements[i]);
            if (p == 1) {
                level[h] = 1;
            } else {
                auto it = level.find(h);
                if (it != level.end() && it->second == p - 1)
                    it->second = p;
            }
        }
    }
    RefArray* first;
    if (!ReadArrayArg(argc, args, 0, &first) || first == nullptr)
        return;
    std::vector<const RValue*> kept;
    for (int32_t i = 0; i < first->length; ++i) {
        auto it = level.find(RValue_HashKey(&first->elements[i]));
        if (it != level.end() && it->second == argc - 1) {
            kept.push_back(&first->elements[i]);
            it->second = -1;
        }
    }
    const int64_t n = static_cast<int64_t>(kept.size());
    for (int64_t k = n - 1; k >= 0; --k)
        out->SetElement(kept[static_cast<size_t>(k)], nullptr, static_cast<int32_t>(k));
}

// ---------------------------------------------------------------------------
// Sorting

QV_ARRAY_BUILTIN(F_ArraySort)
{
    (void)result;
    RefArray* a = Arg_GetArray(argc, args, 0, true);
    if (a == nullptr)
        return;
    const RValue* order = ArgValue(argc, args, 1);
    if (order->kind == VALUE_BOOL) {
        // A merge sort rather than a quicksort: the epsilon makes the order
        // intransitive, and a quicksort's unguarded scans can then run off
        // the array; a merge never leaves its two buffers.
        const int64_t n = a->length;
        if (n < 2)
            return;
        const bool ascending = order->real != 0;
        bool allNumbers = true;
        for (int64_t i = 0; i < n && allNumbers; ++i)
            allNumbers = a->elements[i].kind == VALUE_REAL;
        if (allNumbers) {
            auto* tmp = static_cast<RValue*>(QV_ALLOC_NOCLEAR(static_cast<uint64_t>(n) * sizeof(RValue)));
            if (tmp == nullptr)
                return;
            NumberOrder greater{ascending, g_CompareEpsilon};
            MergeSort(a->elements, tmp, n, greater);
            QV_FREE(tmp);
            return;
        }
        // The general order may report (an unset element), and a report may
        // unwind: the slots are sorted in a work copy and moved back only
        // when the sort completes, so an unwinding sort leaves the array as
        // it was.
        struct Buffers {
            RValue* work = nullptr;
            RValue* tmp = nullptr;
            ~Buffers()
            {
                QV_FREE(work);
                QV_FREE(tmp);
            }
        } buffers;
        const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(RValue);
        buffers.work = static_cast<RValue*>(QV_ALLOC_NOCLEAR(bytes));
        buffers.tmp = static_cast<RValue*>(QV_ALLOC_NOCLEAR(bytes));
        if (buffers.work == nullptr || buffers.tmp == nullptr)
            return;
        memcpy(static_cast<void*>(buffers.work), a->elements, static_cast<size_t>(bytes));
        BuiltInOrder greater{ascending};
        MergeSort(buffers.work, buffers.tmp, n, greater);
        if (a->length == n && a->elements != nullptr)
            memcpy(static_cast<void*>(a->elements), buffers.work, static_cast<size_t>(bytes));
        return;
    }
    // Any other order is a comparison function (a number is a function id).
    const RValue* callable = Arg_GetCallable(argc, args, 1, self, other);
    if (callable == nullptr)
        return;
    SortWithCallable(a, callable, self, other);
}

// ---------------------------------------------------------------------------
// Registration

void ArrayBuiltins_RegisterAccess()
{
    Function_Add("array_length", F_ArrayLength, 1);
    Function_Add("array_length_1d", F_ArrayLength, 1);
    Function_Add("array_length_2d", F_ArrayLength2D, 2);
    Function_Add("array_height_2d", F_ArrayHeight2D, 1);
    Function_Add("@@array_get@@", F_ArrayGetInternal, 2);
    Function_Add("array_get", F_ArrayGet, 2);
    Function_Add("array_set", F_ArraySet, 3);
    Function_Add("array_set_pre", F_ArraySetPre, 3);
    Function_Add("array_set_post", F_ArraySetPost, 3);
    Function_Add("@@array_get_2D@@", F_ArrayGet2D, 2);
    Function_Add("array_set_2D", F_ArraySet2D, 3);
    Function_Add("array_set_2D_pre", F_ArraySet2DPre, 3);
    Function_Add("array_set_2D_post", F_ArraySet2DPost, 3);
    Function_Add("array_equals", F_ArrayEquals, 2);
    Function_Add("array_create", F_ArrayCreate, -1);
    Function_Add("array_copy", F_ArrayCopy, 5);
    Function_Add("array_resize", F_ArrayResize, 2);
    Function_Add("array_push", F_ArrayPush, -1);
    Function_Add("array_pop", F_ArrayPop, 1);
    Function_Add("array_shift", F_ArrayShift, 1);
    Function_Add("array_insert", F_ArrayInsert, -1);
    Function_Add("array_delete", F_ArrayDelete, 3);
    Function_Add("array_sort", F_ArraySort, 2);
    Function_Add("array_shuffle", F_ArrayShuffle, -1);
    Function_Add("array_shuffle_ext", F_ArrayShuffleExt, -1);
}

void ArrayBuiltins_RegisterFirstLast()
{
    Function_Add("array_first", F_ArrayFirst, 1);
    Function_Add("array_last", F_ArrayLast, 1);
    Function_Add("array_create_ext", F_ArrayCreateExt, 2);
    Function_Add("array_find_index", F_ArrayFindIndex, -1);
    Function_Add("array_get_index", F_ArrayGetIndex, -1);
    Function_Add("array_contains", F_ArrayContains, -1);
    Function_Add("array_contains_ext", F_ArrayContainsExt, -1);
    Function_Add("array_any", F_ArrayAny, -1);
    Function_Add("array_all", F_ArrayAll, -1);
    Function_Add("array_foreach", F_ArrayForeach, -1);
    Function_Add("array_reduce", F_ArrayReduce, -1);
    Function_Add("array_filter", F_ArrayFilter, -1);
    Function_Add("array_filter_ext", F_ArrayFilterExt, -1);
    Function_Add("array_map", F_ArrayMap, -1);
    Function_Add("array_map_ext", F_ArrayMapExt, -1);
    Function_Add("array_copy_while", F_ArrayCopyWhile, -1);
    Function_Add("array_unique", F_ArrayUnique, -1);
    Function_Add("array_unique_ext", F_ArrayUniqueExt, -1);
    Function_Add("array_reverse", F_ArrayReverse, -1);
    Function_Add("array_reverse_ext", F_ArrayReverseExt, -1);
}

void ArrayBuiltins_RegisterConcat()
{
    Function_Add("array_concat", F_ArrayConcat, -1);
    Function_Add("array_union", F_ArrayUnion, -1);
    Function_Add("array_intersection", F_ArrayIntersection, -1);
}

void ArrayBuiltins_RegisterOwner() { Function_Add("@@array_set_owner@@", F_ArraySetOwner, 1); }
