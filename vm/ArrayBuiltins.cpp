#include "vm/ArrayBuiltins.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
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

// A pointer argument (kind word exactly 3) stands for the variable it names.
RValue* FollowReference(RValue* v)
{
    if (v->kind == VALUE_PTR && v->ptr != nullptr)
        return static_cast<RValue*>(v->ptr);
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

bool IsNumberKind(uint32_t kind)
{
    return kind == VALUE_REAL || kind == VALUE_INT32 || kind == VALUE_INT64 || kind == VALUE_BOOL;
}

double NumberOf(const RValue* v)
{
    switch (v->kind & KIND_MASK) {
    case VALUE_INT32: return v->v32;
    case VALUE_INT64: return static_cast<double>(v->v64);
    default: return v->real;
    }
}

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
        } else if (ArrayBuiltins_CompareValues(x, y) != 0) {
            return false;
        }
    }
    return true;
}

int CompareAscending(const void* a, const void* b)
{
    return ArrayBuiltins_CompareValues(static_cast<const RValue*>(a), static_cast<const RValue*>(b));
}
int CompareDescending(const void* a, const void* b)
{
    return -ArrayBuiltins_CompareValues(static_cast<const RValue*>(a), static_cast<const RValue*>(b));
}

// Grows a record's storage to `wanted` zero-filled slots (64-bit count,
// checked against the 32-bit length). False, record unchanged, on failure.
bool GrowTo(RefArray* a, int64_t wanted)
{
    if (wanted <= a->capacity)
        return true;
    if (wanted > INT32_MAX)
        return false;
    auto* grown = static_cast<RValue*>(QV_REALLOC(a->elements, static_cast<uint64_t>(wanted) * sizeof(RValue)));
    if (grown == nullptr)
        return false;
    memset(static_cast<void*>(grown + a->capacity), 0, static_cast<size_t>(wanted - a->capacity) * sizeof(RValue));
    a->elements = grown;
    a->capacity = static_cast<int32_t>(wanted);
    return true;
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

int ArrayBuiltins_CompareValues(const RValue* a, const RValue* b)
{
    const uint32_t ka = a->kind & KIND_MASK;
    const uint32_t kb = b->kind & KIND_MASK;
    const bool na = IsNumberKind(ka);
    const bool nb = IsNumberKind(kb);
    if (na && nb) {
        const double x = NumberOf(a);
        const double y = NumberOf(b);
        const double d = x - y;
        if (d < 0 ? -d <= g_CompareEpsilon : d <= g_CompareEpsilon)
            return 0;
        return x < y ? -1 : 1;
    }
    if (na != nb)
        return na ? -1 : 1;
    if (ka == VALUE_STRING && kb == VALUE_STRING) {
        const char* x = RValue_StringText(a);
        const char* y = RValue_StringText(b);
        const int c = strcmp(x ? x : "", y ? y : "");
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (ka != kb)
        return ka < kb ? -1 : 1;
    if (a->v64 != b->v64)
        return a->v64 < b->v64 ? -1 : 1;
    return 0;
}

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
    RValue* v = FollowReference(ArgValue(argc, args, 0));
    if (argc != 3 || !IsArrayWithRecord(v)) {
        if (v->kind == VALUE_ARRAY)
            VM_Error("array_get_2D :: takes 3 arguments");
        else
            VM_Error("array_get_2D :: argument 0 is not an array");
        return;
    }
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
    RValue* v = FollowReference(ArgValue(argc, args, 0));
    if (argc != 4 || !IsArrayWithRecord(v)) {
        if (v->kind == VALUE_ARRAY)
            VM_Error("array_set_2d_post :: takes 4 arguments");
        else
            VM_Error("array_set_2d_post :: argument 0 is not an array");
        return;
    }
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
        ArrayIndexError_Clear();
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

QV_ARRAY_BUILTIN(F_ArraySort)
{
    (void)result;
    RefArray* a = Arg_GetArray(argc, args, 0, true);
    if (a == nullptr)
        return;
    const RValue* order = ArgValue(argc, args, 1);
    if (order->kind == VALUE_BOOL) {
        if (a->length > 1)
            qsort(a->elements, static_cast<size_t>(a->length), sizeof(RValue),
                  order->real != 0 ? CompareAscending : CompareDescending);
        return;
    }
    // Any other order is a comparison function. Calling script functions
    // from builtins comes with the interpreter's method calls; until then a
    // callable order is reported rather than ignored.
    if (Arg_GetCallable(argc, args, 1, self, other) == nullptr)
        return;
    VM_Error("array_sort :: comparison functions are not supported yet");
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
}

void ArrayBuiltins_RegisterFirstLast()
{
    Function_Add("array_first", F_ArrayFirst, 1);
    Function_Add("array_last", F_ArrayLast, 1);
}

void ArrayBuiltins_RegisterConcat() { Function_Add("array_concat", F_ArrayConcat, -1); }

void ArrayBuiltins_RegisterOwner() { Function_Add("@@array_set_owner@@", F_ArraySetOwner, 1); }
