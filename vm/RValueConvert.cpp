/*
 * Converts script values to numbers, booleans, pointers, hashes and text, parses the strings those
 * conversions meet, and stores values in a byte buffer in a plain and a saved-game form.
 * Conversions branch on the masked kind and send strings through the shared String_ parsers. Text
 * output recurses through arrays and structs, guarded by a visited set and a nesting depth that
 * are file-wide state and not locked. The saved form numbers structs so that shared and cyclic
 * ones survive. A load leaves methods bound to instances in a pending list, which
 * RValue_BindSavedMethods must settle once the instances exist.
 */
#include "vm/RValueConvert.h"

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <unordered_map>
#include <vector>
#include <utf8proc.h>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "Platform/StringBuilder.h"
#include "data/IBuffer.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/Variable.h"

// When set, String_ToInt64 and String_ToReal refuse text with characters left after the number;
// when clear, "12abc" reads as 12. String_ToInt32 demands a complete match either way.
bool g_StrictNumberParsing = true;
// Above zero while the elements of an array are being printed, which makes nested strings appear
// in quotes. A top-level string prints bare.
int32_t g_ValueTextDepth = 0;
// Hooks into the rest of the engine. The code below tests a hook for null before calling it, so
// conversions still work, with poorer results, before the hooks are set.
ValueServices g_ValueServices = {};

// ---------------------------------------------------------------------------
// Numeric conversions

int64_t Double_ToInt64(double d)
{
    // The range is tested before the cast because converting an out-of-range double or a NaN to an
    // integer is undefined in C++. Results saturate: 1e30 gives INT64_MAX, and NaN gives 0.
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775808.0) // 2^63
        return INT64_MAX;
    // Strictly below, since -2^63 is itself a valid int64 and exact as a double. The upper test
    // uses 2^63 because INT64_MAX has no exact double.
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d); // in range: truncation towards zero
}

// Wraps instead of saturating: the value goes to int64 first and its low 32 bits are kept. So
// 4294967297.0 gives 1 and 3000000000.0 gives -1294967296. Use Double_SaturateToInt32 where large
// values must stay large.
int32_t Double_ToInt32(double d)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Double_ToInt64(d))));
}

// Clamps to the int32 range, so 3000000000.0 gives INT32_MAX, where Double_ToInt32 would wrap to a
// negative number.
int32_t Double_SaturateToInt32(double d)
{
    // NaN is the one value unequal to itself. It must be caught here because it fails both range
    // tests and would reach the undefined cast.
    if (!(d == d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(d);
}

namespace {

// Indexed directly by kind, so the order must follow RValueKind from VALUE_REAL (0) to VALUE_REF
// (15). A new kind needs an entry here and a higher bound in RValue_KindNameOf.
const char* const kKindNames[] = {
    "number", "string", "array", "ptr", "vec3", "undefined", "struct", "int32",
    "vec4", "vec44", "int64", "accessor", "null", "bool", "iterator", "ref",
};

// True when the object is an instance, with its id in *id. Callers use *id after a true result
// only, as a null object or a missing hook leaves it unset.
bool InstanceId(const CScriptObject* object, int32_t* id)
{
    return object != nullptr && g_ValueServices.instanceId != nullptr && g_ValueServices.instanceId(object, id);
}

// Text of a string value, or null for a null record or text.
const char* StringText(const RValue* v) { return v->str != nullptr ? v->str->text : nullptr; }

} // namespace

const char* RValue_KindNameOf(uint32_t kind)
{
    // Container markers above the low 24 bits are dropped first. VALUE_UNSET (0xFFFFFF) lies
    // beyond the table and comes out as "unknown".
    kind &= KIND_MASK;
    return kind < 16 ? kKindNames[kind] : "unknown";
}

const char* RValue_KindName(const RValue* v)
{
    const uint32_t kind = RValue_GetKind(v);
    // Methods share the kind of structs, so telling them apart needs the hook; without it a method
    // is reported as "struct".
    if (kind == VALUE_OBJECT && v->obj != nullptr && g_ValueServices.isMethod != nullptr &&
        g_ValueServices.isMethod(v->obj))
        return "method";
    return RValue_KindNameOf(kind);
}

// Converts to a double, raising a script error for kinds with no numeric meaning. VM_Error may
// throw or return, so a 0 follows it for the case where it returns. A string with no text counts
// as 0 without an error.
double RValue_ToReal(const RValue* v)
{
    switch (RValue_GetKind(v)) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return v->real;
    case VALUE_STRING: {
        const char* text = StringText(v);
        if (text == nullptr)
            return 0.0;
        double d;
        if (String_ToReal(text, &d))
            return d;
        VM_Error("unable to convert string \"%s\" to number", text);
        return 0.0;
    }
    // A reference keeps its index in the low 32 bits, which v32 reads; the tag above them is
    // ignored.
    case VALUE_INT32:
    case VALUE_REF:
        return v->v32;
    // Integers beyond 2^53 in magnitude may be rounded, since a double has 53 bits of precision.
    case VALUE_INT64:
        return static_cast<double>(v->v64);
    // An instance stands for its id; a plain struct, a method or a null object is an error.
    case VALUE_OBJECT: {
        int32_t id;
        if (InstanceId(v->obj, &id))
            return id;
        VM_Error("REAL argument incorrect type %s", RValue_KindName(v));
        return 0.0;
    }
    case VALUE_UNSET:
        VM_Error("REAL argument is unset");
        return 0.0;
    default:
        VM_Error("REAL argument incorrect type %s", RValue_KindName(v));
        return 0.0;
    }
}

// Integer counterpart of RValue_ToReal. Out-of-range reals wrap through Double_ToInt32, and
// strings must be whole integers: "12.5" is an error here, though RValue_ToReal accepts it.
int32_t RValue_ToInt32(const RValue* v)
{
    const uint32_t kind = RValue_GetKind(v);
    switch (kind) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return Double_ToInt32(v->real);
    case VALUE_STRING: {
        const char* text = StringText(v);
        if (text == nullptr)
            return 0;
        int32_t i;
        if (String_ToInt32(text, &i))
            return i;
        VM_Error("unable to convert string \"%s\" to integer", text);
        return 0;
    }
    // The low 32 bits are taken without a range check, so an int64 of 4294967298 gives 2. For a
    // reference those bits are the index.
    case VALUE_PTR:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_REF:
        return v->v32;
    case VALUE_ARRAY:
        VM_Error("I32 argument is array");
        return 0;
    case VALUE_UNDEFINED:
        VM_Error("I32 argument is undefined");
        return 0;
    case VALUE_OBJECT: {
        int32_t id;
        if (InstanceId(v->obj, &id))
            return id;
        VM_Error("I32 argument incorrect type %d", static_cast<int>(kind));
        return 0;
    }
    case VALUE_UNSET:
        VM_Error("I32 argument is unset");
        return 0;
    default:
        VM_Error("I32 argument incorrect type %d", static_cast<int>(kind));
        return 0;
    }
}

// Reals saturate at the int64 limits here, unlike the wrapping of RValue_ToInt32. Objects other
// than instances raise an error.
int64_t RValue_ToInt64(const RValue* v)
{
    const uint32_t kind = RValue_GetKind(v);
    switch (kind) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return Double_ToInt64(v->real);
    case VALUE_STRING: {
        const char* text = StringText(v);
        if (text == nullptr)
            return 0;
        int64_t i;
        if (String_ToInt64(text, &i))
            return i;
        VM_Error("unable to convert string \"%s\" to int64", text);
        return 0;
    }
    case VALUE_PTR:
    case VALUE_INT64:
        return v->v64;
    // Read through v32 so the index is sign-extended and the tag stays out. Instance reference 5
    // has the payload 0x0400000100000005 but converts to 5.
    case VALUE_INT32:
    case VALUE_REF:
        return v->v32;
    case VALUE_ARRAY:
        VM_Error("INT64 argument is array");
        return 0;
    case VALUE_UNDEFINED:
        VM_Error("I64 argument is undefined");
        return 0;
    case VALUE_OBJECT: {
        int32_t id;
        if (InstanceId(v->obj, &id))
            return id;
        VM_Error("I64 argument incorrect type %d", static_cast<int>(kind));
        return 0;
    }
    case VALUE_UNSET:
        VM_Error("I64 argument is unset");
        return 0;
    default:
        VM_Error("I64 argument incorrect type %d", static_cast<int>(kind));
        return 0;
    }
}

bool RValue_ToBool(const RValue* v)
{
    const uint32_t kind = RValue_GetKind(v);
    switch (kind) {
    case VALUE_REAL:
    case VALUE_BOOL:
        // The threshold is 0.5, not zero: 0.5 and negative numbers are false, 0.6 is true. NaN
        // fails the comparison and is false.
        return v->real > 0.5;
    case VALUE_STRING: {
        const char* text = StringText(v);
        if (text == nullptr)
            return false;
        bool b;
        if (String_ParseBool(text, &b))
            return b;
        VM_Error("unable to convert string \"%s\" to bool", text);
        return false;
    }
    // Undefined is quietly false here, whereas the numeric conversions raise an error for it.
    case VALUE_UNDEFINED:
        return false;
    case VALUE_PTR:
    case VALUE_OBJECT:
        return v->ptr != nullptr;
    // Integers must be positive to be true, so -1 is false, in line with the comparison used for
    // reals. A reference is judged by its index.
    case VALUE_INT32:
    case VALUE_REF:
        return v->v32 > 0;
    case VALUE_INT64:
        return v->v64 > 0;
    case VALUE_ARRAY:
        VM_Error("bool argument is array");
        return false;
    case VALUE_UNSET:
        VM_Error("bool argument is unset");
        return false;
    default:
        VM_Error("bool argument incorrect type %d", static_cast<int>(kind));
        return false;
    }
}

void* RValue_ToPointer(const RValue* v)
{
    const uint32_t kind = RValue_GetKind(v);
    switch (kind) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return reinterpret_cast<void*>(static_cast<uintptr_t>(Double_ToInt64(v->real)));
    case VALUE_STRING: {
        const char* text = StringText(v);
        if (text == nullptr)
            return nullptr;
        // Read as hexadecimal with or without "0x", so "ff" and "0xff" both give address 255. No
        // error is raised for bad text: strtoull stops at the first character that does not fit
        // and gives 0 if nothing did.
        return reinterpret_cast<void*>(static_cast<uintptr_t>(strtoull(text, nullptr, 16)));
    }
    case VALUE_ARRAY:
    case VALUE_PTR:
    case VALUE_OBJECT:
    case VALUE_INT64:
        return v->ptr;
    case VALUE_INT32:
    case VALUE_REF:
        return reinterpret_cast<void*>(static_cast<intptr_t>(v->v32));
    case VALUE_UNDEFINED:
        VM_Error("PTR argument is undefined");
        return nullptr;
    case VALUE_UNSET:
        VM_Error("PTR argument is unset");
        return nullptr;
    default:
        VM_Error("PTR argument incorrect type %d", static_cast<int>(kind));
        return nullptr;
    }
}

// Finds the object a value names: a struct directly, a number or an object or instance reference
// through the findFirstInstance hook. Other kinds give null without an error, so callers can use
// it as a test.
CScriptObject* RValue_GetObject(const RValue* v)
{
    // The whole kind word: a value carrying container markers names nothing.
    switch (v->kind) {
    case VALUE_OBJECT:
        return v->obj;
    case VALUE_REF: {
        // The shift is done unsigned so that a payload with its top bit set does not smear sign
        // bits into the tag.
        const uint32_t tag = static_cast<uint32_t>(static_cast<uint64_t>(v->v64) >> 32);
        if (tag != REFTAG_OBJECT && tag != REFTAG_INSTANCE)
            return nullptr;
        break;
    }
    case VALUE_REAL:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_BOOL:
        break;
    default:
        return nullptr;
    }
    if (g_ValueServices.findFirstInstance == nullptr)
        return nullptr;
    // RValue_ToInt64 reduces a reference to its index and cuts a real's fraction, so 7.9 looks up
    // 7.
    return g_ValueServices.findFirstInstance(static_cast<int32_t>(RValue_ToInt64(v)));
}

// ---------------------------------------------------------------------------
// Hashes

uint32_t RValue_Hash(const RValue* v)
{
    // A 32-bit hash for choosing a bucket, not for proving equality: reals are truncated first, so
    // 1.2 and 1.9 both hash to 1.
    switch (RValue_GetKind(v)) {
    case VALUE_REAL:
        return static_cast<uint32_t>(Double_ToInt32(v->real));
    case VALUE_STRING: {
        if (v->str == nullptr)
            return 0;
        const auto* p = reinterpret_cast<const unsigned char*>(v->str->text);
        if (p == nullptr)
            return 0xFFFFFFFFu;
        // CRC-32 without the final inversion.
        const uint32_t* table = CRC32_Table();
        uint32_t crc = 0xFFFFFFFFu;
        for (; *p != 0; ++p)
            crc = table[(crc ^ *p) & 0xFF] ^ (crc >> 8);
        return crc;
    }
    // Arrays hash by the address of their element storage and not by content, so two equal arrays
    // with separate storage normally differ.
    case VALUE_ARRAY:
        return v->arr != nullptr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v->arr->elements)) : 0;
    case VALUE_UNDEFINED:
        return 1;
    case VALUE_UNSET:
        VM_Error("HASH argument is unset");
        return static_cast<uint32_t>(v->v64);
    default:
        return static_cast<uint32_t>(v->v64);
    }
}

uint64_t RValue_HashKey(const RValue* v)
{
    // A 64-bit key that keeps more than RValue_Hash does: reals use their full bit pattern, so 1.2
    // and 1.9 get different keys. Strings still carry a 32-bit CRC, so different texts can share a
    // key.
    switch (RValue_GetKind(v)) {
    case VALUE_STRING:
        return RValue_Hash(v);
    case VALUE_UNDEFINED:
        return 1;
    // Sign-extended so that an int32 and an int64 of the same value share a key: -1 gives
    // 0xFFFFFFFFFFFFFFFF for both.
    case VALUE_INT32:
        return static_cast<uint64_t>(static_cast<int64_t>(v->v32));
    case VALUE_UNSET:
        VM_Error("HASH argument is unset");
        return static_cast<uint64_t>(v->v64);
    default:
        return static_cast<uint64_t>(v->v64);
    }
}

// ---------------------------------------------------------------------------
// Text form

namespace {

// Containers now being printed, sorted by address so that lookups can use binary search.
// Duplicates are allowed, and one removal undoes one insertion.
struct VisitedSet {
    const void** entries = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};
VisitedSet s_visited;

// First entry not below the object.
int32_t VisitedLowerBound(const void* object)
{
    // Addresses are compared as integers because ordering unrelated pointers with < is unspecified
    // in C++. The result equals count when every entry is below the object, so callers must check
    // it before indexing.
    const auto key = reinterpret_cast<uintptr_t>(object);
    int32_t lo = 0, hi = s_visited.count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (reinterpret_cast<uintptr_t>(s_visited.entries[mid]) < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

} // namespace

// Adds the object and returns its position, or -1 when memory runs out, in which case the set is
// unchanged and must not be asked to remove the object.
int32_t VisitedSet_Insert(const void* object)
{
    if (s_visited.count == s_visited.capacity) {
        // Grows by half, starting at 10: 10, 15, 22, 33.
        const int32_t capacity = s_visited.capacity == 0 ? 10 : s_visited.capacity + s_visited.capacity / 2;
        auto* grown = static_cast<const void**>(
            QV_REALLOC(s_visited.entries, static_cast<uint64_t>(capacity) * sizeof(void*)));
        if (grown == nullptr)
            return -1;
        s_visited.entries = grown;
        s_visited.capacity = capacity;
    }
    // After any equal entries: the first entry above the object.
    const auto key = reinterpret_cast<uintptr_t>(object);
    int32_t at = VisitedLowerBound(object);
    while (at < s_visited.count && reinterpret_cast<uintptr_t>(s_visited.entries[at]) == key)
        ++at;
    memmove(&s_visited.entries[at + 1], &s_visited.entries[at],
        static_cast<size_t>(s_visited.count - at) * sizeof(void*));
    s_visited.entries[at] = object;
    ++s_visited.count;
    return at;
}

void VisitedSet_Remove(const void* object)
{
    // Takes out the first of several equal entries; they are interchangeable, so which one goes
    // does not matter. An object that is absent leaves the set as it was.
    const int32_t at = VisitedLowerBound(object);
    if (at >= s_visited.count || s_visited.entries[at] != object) {
        g_DebugOutput.Output("This should not happen\n");
        return;
    }
    memmove(&s_visited.entries[at], &s_visited.entries[at + 1],
        static_cast<size_t>(s_visited.count - at - 1) * sizeof(void*));
    --s_visited.count;
}

bool VisitedSet_Contains(const void* object)
{
    const int32_t at = VisitedLowerBound(object);
    return at < s_visited.count && s_visited.entries[at] == object;
}

// Appends to a growing heap buffer that the caller owns and must free through *start. *position
// marks the terminator, and *start may be null for a buffer not yet allocated. The text must not
// lie inside the buffer, since growing may move it. On failure the three values stay as they were.
bool VisitedSet_AppendText(char** position, char** start, size_t* capacity, const char* text, size_t length)
{
    // Taken before the buffer can move: afterwards *position would point into the old block.
    const size_t used = *start != nullptr ? static_cast<size_t>(*position - *start) : 0;
    if (*capacity < used + length + 1) {
        // At least doubles, to keep repeated appends cheap. With 256 bytes, 250 used and 10 to
        // add, 261 are needed and the buffer becomes 512.
        const size_t grown = std::max(*capacity * 2, used + length + 2);
        auto* buffer = static_cast<char*>(QV_REALLOC(*start, grown));
        if (buffer == nullptr)
            return false;
        *start = buffer;
        *capacity = grown;
    }
    memcpy(*start + used, text, length);
    (*start)[used + length] = '\0';
    *position = *start + used + length;
    return true;
}

bool VisitedSet_AppendText(char** position, char** start, size_t* capacity, const char* text)
{
    return VisitedSet_AppendText(position, start, capacity, text, strlen(text));
}

namespace {

// Bundles the caller's three buffer variables. It holds pointers to them, so a reallocation is
// seen at once by the caller and by struct printing, which writes to the same buffer.
struct TextOut {
    char** position;
    char** start;
    size_t* capacity;

    void Append(const char* text, size_t length) { VisitedSet_AppendText(position, start, capacity, text, length); }
    void Append(const char* text) { Append(text, strlen(text)); }
    // For numbers and pointers only: "%.2f" of the largest double needs 313
    // characters.
    void Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char buffer[400];
        va_list args;
        va_start(args, fmt);
        const int n = vsnprintf(buffer, sizeof buffer, fmt, args);
        va_end(args);
        // vsnprintf returns the length it wanted, which can exceed the buffer, so the count is
        // capped at what was really written.
        if (n > 0)
            Append(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
    }
};

// Whole numbers that fit an int64 print without a fraction, the rest with two decimals: 3.0 gives
// "3", 3.14159 gives "3.14", and 1e20, being too large, gives "100000000000000000000.00". The
// range tests come before the cast because casting an out-of-range double is undefined.
void AppendNumber(TextOut& out, double d)
{
    if (std::isnan(d)) {
        out.Append("NaN");
    } else if (std::isinf(d)) {
        out.Append(d > 0 ? "inf" : "-inf");
    } else if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
               static_cast<double>(static_cast<int64_t>(d)) == d) {
        out.Format("%lld", static_cast<long long>(d));
    } else {
        out.Format("%.2f", d);
    }
}

void AppendValue(TextOut& out, const RValue* v);

// Errors raised while printing may be thrown as script exceptions; the
// visited set and the nesting depth must be as before when they are caught.
class VisitScope {
public:
    explicit VisitScope(const void* object) : m_object(object), m_inserted(VisitedSet_Insert(object) >= 0) {}
    ~VisitScope()
    {
        if (m_inserted)
            VisitedSet_Remove(m_object);
    }
    VisitScope(const VisitScope&) = delete;
    VisitScope& operator=(const VisitScope&) = delete;

    // False when the set could not grow: printing on could not stop at a cycle.
    bool Inserted() const { return m_inserted; }

private:
    const void* m_object;
    bool m_inserted;
};

// Restores the saved depth rather than subtracting one, so the level is right again even if nested
// code left it changed.
class DepthScope {
public:
    DepthScope() : m_saved(g_ValueTextDepth) { ++g_ValueTextDepth; }
    ~DepthScope() { g_ValueTextDepth = m_saved; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    int32_t m_saved;
};

// Prints elements between brackets: 1 and "a" give [ 1,"a" ]. The visited test must come before
// VisitScope inserts the array, or each array would find itself and count as recursive. The scope
// removes it on exit, so an array that appears twice side by side is printed twice.
void AppendArray(TextOut& out, RefArray* array)
{
    // A null array gets the same text as a recursive one.
    if (array == nullptr || VisitedSet_Contains(array)) {
        out.Append("\"Warning: recursive array found\"");
        return;
    }
    VisitScope visit(array);
    if (!visit.Inserted())
        return;
    out.Append("[ ");
    // Reading an element claims an unclaimed array for the running call.
    if (array->length > 0 && array->ownerStamp == 0)
        array->ownerStamp = g_ArrayOwnerStamp;
    {
        DepthScope nested;
        // Indexed afresh each time: a struct's text may change the array.
        for (int32_t i = 0; i < array->length; ++i) {
            if (i > 0)
                out.Append(",");
            AppendValue(out, &array->elements[i]);
        }
    }
    out.Append(" ]");
}

// Prints "ref type name" when the asset hook knows a name, otherwise "ref type index", for example
// "ref unknown 5" when no type name is found either.
void AppendRef(TextOut& out, int64_t payload)
{
    const auto tag = static_cast<uint32_t>(static_cast<uint64_t>(payload) >> 32);
    const auto index = static_cast<int32_t>(payload);
    const char* typeName = g_ValueServices.refTypeName != nullptr ? g_ValueServices.refTypeName(tag) : nullptr;
    if (typeName == nullptr)
        typeName = "unknown";
    // Assets have 1 in the tag's top byte and their type in the lower 24 bits. An instance tag
    // (0x4000001) has 4 there, so instances are printed by number.
    if ((tag >> 24) == 0x01 && index >= 0 && g_ValueServices.assetName != nullptr) {
        if (const char* name = g_ValueServices.assetName(index, static_cast<int32_t>(tag & 0xFFFFFF))) {
            // Names can be of any length: appended, not formatted.
            out.Append("ref ");
            out.Append(typeName);
            out.Append(" ");
            out.Append(name);
            return;
        }
    }
    out.Append("ref ");
    out.Append(typeName);
    out.Format(" %d", index);
}

void AppendValue(TextOut& out, const RValue* v)
{
    switch (RValue_GetKind(v)) {
    case VALUE_UNSET:
        VM_Error("STRING argument is unset");
        break;
    case VALUE_REAL:
        AppendNumber(out, v->real);
        break;
    case VALUE_STRING: {
        const char* text = StringText(v);
        if (text == nullptr)
            break;
        // Quoted inside an array, bare at top level. The text is copied as it stands: quotes or
        // line breaks in it are not escaped.
        if (g_ValueTextDepth > 0) {
            out.Append("\"");
            out.Append(text);
            out.Append("\"");
        } else {
            out.Append(text);
        }
        break;
    }
    case VALUE_ARRAY:
        AppendArray(out, v->arr);
        break;
    case VALUE_PTR:
        if (v->ptr == nullptr)
            out.Append("null");
        else
            out.Format("%p", v->ptr);
        break;
    case VALUE_UNDEFINED:
        out.Append("undefined");
        break;
    case VALUE_OBJECT:
        if (v->obj == nullptr) {
            out.Append("null");
        } else if (VisitedSet_Contains(v->obj)) {
            out.Append("\"Warning: recursive struct found\"");
        } else {
            // The object is kept in a local because the hook may run code that overwrites the
            // value it came from. The scope also spans the hook, so a struct that reaches itself
            // through its members is caught on the way back.
            CScriptObject* object = v->obj;
            VisitScope visit(object);
            if (visit.Inserted() && g_ValueServices.appendStructText != nullptr)
                g_ValueServices.appendStructText(out.position, out.start, out.capacity, object);
        }
        break;
    case VALUE_INT32:
        out.Format("%d", v->v32);
        break;
    case VALUE_INT64:
        out.Format("%lld", static_cast<long long>(v->v64));
        break;
    case VALUE_BOOL:
        out.Append(v->real != 0.0 ? "1" : "0");
        break;
    case VALUE_REF:
        AppendRef(out, v->v64);
        break;
    default: // vec3, vec4, vec44, accessor, null, iterator
        break;
    }
}

} // namespace

// Appends the text of a value to the caller's buffer. It neither clears the visited set nor resets
// the depth, so a call made from within struct printing still detects cycles and quotes strings as
// the outer call requires.
void RValue_ToString(char** position, char** start, size_t* capacity, const RValue* v)
{
    TextOut out{position, start, capacity};
    AppendValue(out, v);
}

void StringBuilder_AppendValue(StringBuilder& builder, const RValue* v)
{
    // Owns the scratch buffer so that it is freed even if an error is thrown while printing.
    // RValue_ToString updates start when the buffer moves, so the destructor frees the current
    // block.
    struct Temporary {
        size_t capacity = 256;
        char* start = static_cast<char*>(QV_ALLOC_NOCLEAR(256));
        ~Temporary() { QV_FREE(start); }
    } temp;
    if (temp.start == nullptr)
        return;
    temp.start[0] = '\0';
    char* position = temp.start;
    RValue_ToString(&position, &temp.start, &temp.capacity, v);
    const size_t length = static_cast<size_t>(position - temp.start);
    // The builder counts in int32, so the length plus its terminator has to fit; longer text is
    // dropped whole.
    if (length <= static_cast<size_t>(INT32_MAX) - 1 && builder.Reserve(static_cast<int32_t>(length) + 1) != nullptr)
        builder.Append(temp.start, static_cast<int32_t>(length));
}

// ---------------------------------------------------------------------------
// Parsers

namespace {

// Tests the ASCII white space characters by hand, tab to carriage return being a contiguous range,
// so the result does not depend on the locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitOf(char c, int base)
{
    int d;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    else
        return -1;
    // Also rejects digits too large for the base: '7' is no digit in base 2, nor is 'a' in base
    // 10.
    return d < base ? d : -1;
}

// After a "_" run: hexadecimal groups start only with 0-9 or A-F.
bool StartsGroup(char c, int base)
{
    // Lower case is still accepted inside a group. So "0x1_AB" reads as 0x1AB, but "0x1_ab" stops
    // before "ab".
    if (base == 16 && c >= 'a' && c <= 'f')
        return false;
    return DigitOf(c, base) >= 0;
}

// Reads the digit groups of an integer in `base` at p (white space and a
// sign first). The value is exact while it fits and saturates beyond the
// int64 range; the sign applies to the whole number, groups included.
// Returns the position after the number, or null when no digit was read.
const char* ReadGroups(const char* p, int base, int64_t* out)
{
    while (IsSpace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Checked before anything is accepted, so a sign or white space alone is not a number, nor is
    // text beginning with "_".
    if (DigitOf(*p, base) < 0)
        return nullptr;

    // The negative side reaches one further: 2^63 against 2^63 - 1.
    const uint64_t limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
    uint64_t magnitude = 0;
    bool over = false;
    auto readGroup = [&](const char* s) {
        int d;
        // The loop goes on after an overflow without adding up, so the returned position is still
        // past the last digit and strict callers see the text as fully read.
        while ((d = DigitOf(*s, base)) >= 0) {
            if (!over) {
                // The limit is divided instead of multiplying the magnitude, which could itself
                // overflow. At 922337203685477580 in base 10 a positive number may still take a 7,
                // but an 8 marks it as over.
                if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
                    over = true;
                else
                    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            }
            ++s;
        }
        return s;
    };
    p = readGroup(p);
    // Joins further groups: "1_000" gives 1000, and a run of underscores counts as one separator.
    // Trailing underscores are consumed too, so "12_" reads as 12.
    while (*p == '_') {
        while (*p == '_')
            ++p;
        if (!StartsGroup(*p, base))
            break;
        p = readGroup(p);
    }
    if (over)
        magnitude = limit;
    *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return p;
}

// The integer forms: "0b", "0x" or decimal. Null when nothing was parsed.
const char* ParseInteger(const char* text, int64_t* out)
{
    // The prefix is recognised at the very start and in lower case. The sign comes after it:
    // "0x-1F" is -31, while "-0x1F" is read as decimal and stops at the "x".
    if (text[0] == '0' && text[1] == 'b')
        return ReadGroups(text + 2, 2, out);
    if (text[0] == '0' && text[1] == 'x')
        return ReadGroups(text + 2, 16, out);
    return ReadGroups(text, 10, out);
}

// A decimal floating-point number (white space, sign, digits, fraction,
// exponent, or the infinity and not-a-number words). Hexadecimal floats are
// not decimal: "0x..." reads as its leading 0. Null when nothing was parsed.
const char* ParseDecimal(const char* text, double* out)
{
    const char* p = text;
    while (IsSpace(*p))
        ++p;
    const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
    // Caught before strtod, which would accept the hexadecimal form. The returned position is at
    // the "x", so strict parsing rejects the text and lenient parsing yields zero with its sign
    // kept.
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        *out = *p == '-' ? -0.0 : 0.0;
        return digits + 1;
    }
    char* end;
    const double d = strtod(text, &end);
    if (end == text)
        return nullptr;
    *out = d;
    return end;
}

bool IntegerPrefix(const char* text) { return text[0] == '0' && (text[1] == 'b' || text[1] == 'x'); }

} // namespace

bool String_ToInt32(const char* text, int32_t* out)
{
    if (text == nullptr)
        return false;
    int64_t value;
    const char* end = ParseInteger(text, &value);
    // The whole text must match whatever g_StrictNumberParsing says. The low 32 bits are then
    // kept, so "4294967295" gives -1.
    if (end == nullptr || *end != '\0')
        return false;
    *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
    return true;
}

bool String_ToInt64(const char* text, int64_t* out)
{
    if (text == nullptr)
        return false;
    int64_t value;
    const char* end = ParseInteger(text, &value);
    // "1.5" stops at the point: refused in strict mode, 1 otherwise. Numbers too large for an
    // int64 saturate and are not treated as failures.
    if (end == nullptr || (g_StrictNumberParsing && *end != '\0'))
        return false;
    *out = value;
    return true;
}

// Text with a "0b" or "0x" prefix goes through the integer reader, other text through the decimal
// one. *out is written on success only.
bool String_ToReal(const char* text, double* out)
{
    if (text == nullptr)
        return false;
    double value;
    const char* end;
    if (IntegerPrefix(text)) {
        int64_t i;
        end = ParseInteger(text, &i);
        value = static_cast<double>(i);
    } else {
        end = ParseDecimal(text, &value);
        // Accepts "ref 12" as 12. It is tried only after the plain form found no number.
        if (end == nullptr && strncmp(text, "ref ", 4) == 0)
            end = ParseDecimal(text + 4, &value);
    }
    if (end == nullptr || (g_StrictNumberParsing && *end != '\0'))
        return false;
    *out = value;
    return true;
}

bool String_ParseBool(const char* text, bool* out)
{
    if (text == nullptr)
        return false;
    // A number is tried first and judged by the same 0.5 threshold as RValue_ToBool; the words
    // "true" and "false" follow, in any letter case. So "0.5" is false, "2" is true, and "yes"
    // fails with *out untouched.
    double d;
    if (String_ToReal(text, &d)) {
        *out = d > 0.5;
        return true;
    }
    if (strcasecmp(text, "true") == 0) {
        *out = true;
        return true;
    }
    if (strcasecmp(text, "false") == 0) {
        *out = false;
        return true;
    }
    return false;
}

bool String_ToBool(const char* text, bool report, bool* failed)
{
    bool b = false;
    const bool ok = String_ParseBool(text, &b);
    // Set before the error is raised, since VM_Error may throw and the caller would otherwise miss
    // it.
    if (failed != nullptr)
        *failed = !ok;
    if (!ok && report)
        VM_Error("unable to convert string \"%s\" to bool", text != nullptr ? text : "");
    return ok && b;
}

// ---------------------------------------------------------------------------
// Serialisation

namespace {

// The arrays being written, innermost first: an array met again on its own
// path is a cycle.
struct ArrayPath {
    // Links live in the stack frames of the recursion, so nothing is allocated or freed. Only
    // enclosing arrays are on the path: an array stored twice side by side is no cycle and is
    // written in full both times.
    const RefArray* array;
    const ArrayPath* outer;
};

bool OnPath(const ArrayPath* path, const RefArray* array)
{
    for (; path != nullptr; path = path->outer)
        if (path->array == array)
            return true;
    return false;
}

// The buffer reports success as 0; this turns it into a bool that can be chained with &&.
bool WriteItem(IBuffer* buffer, int32_t type, const RValue& item) { return buffer->Write(type, &item) == 0; }

RValue Number(double d) { return RValue_MakeReal(d); }

RValue Int32(int32_t i) { return RValue_MakeInt32(i); }

RValue Int64(int64_t i) { return RValue_MakeInt64(i); }

// Writes the kind word, then the payload that DeserialisePayload expects for that kind; the two
// must be changed together. Structs leave just their kind here. False means a write failed and the
// buffer holds a partial value.
bool SerialiseValue(const RValue* v, IBuffer* buffer, const ArrayPath* path)
{
    uint32_t kindWord = v->kind;
    // An array inside itself would be written forever; the repeat is cut.
    if (kindWord == VALUE_ARRAY && v->arr != nullptr && OnPath(path, v->arr))
        kindWord = VALUE_UNDEFINED;
    if (!WriteItem(buffer, eBuffer_U32, Number(kindWord)))
        return false;

    switch (kindWord) { // the whole word: marked values are written as their kind alone
    case VALUE_REAL:
    case VALUE_BOOL:
        return WriteItem(buffer, eBuffer_F64, Number(v->real));
    case VALUE_STRING: {
        const char* text = StringText(v);
        return buffer->WriteString(text != nullptr ? text : "") == 0;
    }
    case VALUE_ARRAY: {
        // A null record is written as an empty array: the reader always
        // expects a count after the kind.
        const RefArray* array = v->arr;
        if (!WriteItem(buffer, eBuffer_S32, Int32(array != nullptr ? array->length : 0)))
            return false;
        if (array == nullptr)
            return true;
        const ArrayPath inner{array, path};
        for (int32_t i = 0; i < array->length; ++i)
            if (!SerialiseValue(&array->elements[i], buffer, &inner))
                return false;
        return true;
    }
    case VALUE_PTR:
    case VALUE_INT64:
    case VALUE_REF:
        // Passed as an int64 rather than a real, which would round values above 2^53 and damage a
        // reference's tag and index.
        return WriteItem(buffer, eBuffer_U64, Int64(v->v64));
    case VALUE_INT32:
        return WriteItem(buffer, eBuffer_S32, Int32(v->v32));
    default:
        return true;
    }
}

bool LoadFailed(RValue* v)
{
    // Overwrites without releasing, so it may be used only while v holds no reference. Callers do
    // so before they store a string or array in it.
    RValue_SetUndefined(v);
    return false;
}

bool DeserialiseValue(RValue* v, IBuffer* buffer, int32_t depth);

// The value after its kind word.
bool DeserialisePayload(RValue* v, IBuffer* buffer, int32_t depth, uint32_t kindWord)
{
    // The old contents of v are overwritten, not released, so v must hold nothing on entry. A
    // false result from inside an array leaves v holding the elements read so far, which the
    // caller has to free.
    v->v64 = 0;
    v->kind = kindWord;
    RValue item;

    switch (kindWord) {
    case VALUE_REAL:
    case VALUE_BOOL:
        if (buffer->Read(eBuffer_F64, &item) != 0)
            return LoadFailed(v);
        v->real = item.real;
        return true;
    case VALUE_STRING: {
        char* text = buffer->ReadString();
        // A text that ran to the end of the data had no terminator.
        if (text != nullptr && buffer->Position() > buffer->BufferSize()) {
            QV_FREE(text);
            text = nullptr;
        }
        if (text == nullptr)
            return LoadFailed(v);
        RValue_SetString(v, text);
        QV_FREE(text);
        return true;
    }
    case VALUE_ARRAY: {
        if (buffer->Read(eBuffer_S32, &item) != 0)
            return LoadFailed(v);
        const int32_t count = RValue_ToInt32(&item);
        // Every element takes at least its 4-byte kind word.
        if (count < 0 || count > buffer->BytesRemaining() / 4 || depth >= kDeserialiseMaxDepth)
            return LoadFailed(v);
        RefArray* array = RefArray_Create();
        if (array == nullptr || !array->Resize(count)) {
            RefArray_Free(array);
            return LoadFailed(v);
        }
        // Stored before the elements are read, so that after a failure part-way the array is still
        // reachable through v and can be released.
        v->arr = array;
        for (int32_t i = 0; i < count; ++i)
            if (!DeserialiseValue(&array->elements[i], buffer, depth + 1))
                return false;
        return true;
    }
    case VALUE_PTR:
        // An address from another run means nothing here.
        if (buffer->Read(eBuffer_U64, &item) != 0)
            return LoadFailed(v);
        RValue_SetUndefined(v);
        return true;
    case VALUE_INT64:
    case VALUE_REF:
        if (buffer->Read(eBuffer_U64, &item) != 0)
            return LoadFailed(v);
        v->v64 = item.v64;
        return true;
    case VALUE_INT32:
        if (buffer->Read(eBuffer_S32, &item) != 0)
            return LoadFailed(v);
        v->v32 = RValue_ToInt32(&item);
        return true;
    case VALUE_VEC3:
    case VALUE_UNDEFINED:
    case VALUE_OBJECT:
    case VALUE_VEC4:
    case VALUE_VEC44:
    case VALUE_ACCESSOR:
    case VALUE_NULL:
    case VALUE_ITERATOR:
    case VALUE_UNSET:
        // SerialiseValue writes no payload for these kinds, so reading one would put the stream
        // out of step. A struct comes back as a null one.
        return true; // the kind alone, payload null
    default:
        // No such kind, or a word carrying container markers: nothing in the
        // stream says what it referred to.
        RValue_SetUndefined(v);
        return true;
    }
}

bool DeserialiseValue(RValue* v, IBuffer* buffer, int32_t depth)
{
    v->v64 = 0;
    RValue item;
    if (buffer->Read(eBuffer_S32, &item) != 0)
        return LoadFailed(v);
    return DeserialisePayload(v, buffer, depth, static_cast<uint32_t>(RValue_ToInt32(&item)));
}

// ---------------------------------------------------------------------------
// The saved-game form (see RValueConvert.h).

enum SavedForm : int32_t {
    // These numbers are stored in the data, so changing one would make existing saves unreadable.
    // A struct is followed by constructor index, member count and name-value pairs, a repeat by
    // the struct's number, a method by its function id and bound self, and an instance by its id.
    SAVED_NOTHING = 0,
    SAVED_STRUCT = 1,
    SAVED_AGAIN = 2,
    SAVED_METHOD = 3,
    SAVED_INSTANCE = 4,
};

// Nesting of arrays, structs and bound selves that a saved value may have:
// the writer and the reader recurse once per level, on the main thread's
// stack.
constexpr int32_t kSavedMaxDepth = 1024;
// Smallest member of a saved struct: a one-byte name and a kind word.
constexpr int64_t kSavedMemberMinBytes = 5;

bool WriteS32(IBuffer* b, int32_t v) { return WriteItem(b, eBuffer_S32, Int32(v)); }

bool ReadS32(IBuffer* b, int32_t* out)
{
    RValue item;
    if (b->Read(eBuffer_S32, &item) != 0)
        return false;
    *out = RValue_ToInt32(&item);
    return true;
}

// Script index of the constructor whose static struct is `prototype`, -1
// when it is none (plain structs). The table is kept between saves; a hit is
// checked against the script table, a miss rebuilds it once per value.
int32_t ConstructorOf(const CScriptObject* prototype, bool* rebuilt)
{
    // The prototype is only compared as an address, not followed. Because the table outlives a
    // save, an address may since belong to something else, hence the check of each hit. After the
    // one permitted rebuild a miss means a plain struct, so a save full of plain structs does not
    // rescan the scripts for each of them.
    static std::unordered_map<const CScriptObject*, int32_t> s_byPrototype;
    if (prototype == nullptr)
        return -1;
    for (;;) {
        const auto hit = s_byPrototype.find(prototype);
        if (hit != s_byPrototype.end()) {
            const CScript* s = Script_Get(hit->second);
            if (s != nullptr && s->code != nullptr && s->code->staticStruct == prototype)
                return hit->second;
        }
        if (*rebuilt)
            return -1;
        *rebuilt = true;
        s_byPrototype.clear();
        for (int32_t i = 0; i < g_ScriptCount; ++i) {
            const CScript* s = g_ScriptTable[i];
            if (s != nullptr && s->code != nullptr && s->code->staticStruct != nullptr)
                s_byPrototype[s->code->staticStruct] = i;
        }
    }
}

// Writes one variable. Structs are numbered in the order first met and later meetings write just
// the number, which keeps sharing and ends cycles. The numbering must match the order in which
// SavedReader fills m_structs. Arrays get no number: one shared by two members loads as two
// copies.
class SavedWriter {
public:
    SavedWriter(IBuffer* b, const char* name) : m_b(b), m_name(name) {}

    bool Value(const RValue* v, int32_t depth, const ArrayPath* path)
    {
        // Compares the whole kind word, so a value with container markers falls through to
        // SerialiseValue, which writes its kind alone.
        if (v->kind == VALUE_OBJECT)
            return WriteItem(m_b, eBuffer_U32, Number(VALUE_OBJECT)) && Object(v->obj, depth + 1);
        if (v->kind != VALUE_ARRAY)
            return SerialiseValue(v, m_b, path);
        const RefArray* array = v->arr;
        if (array != nullptr && depth + 1 >= kSavedMaxDepth) {
            Warn("an array nested too deeply");
            return WriteItem(m_b, eBuffer_U32, Number(VALUE_UNDEFINED));
        }
        // An array inside itself is cut where it recurs.
        if (array != nullptr && OnPath(path, array))
            return WriteItem(m_b, eBuffer_U32, Number(VALUE_UNDEFINED));
        if (!WriteItem(m_b, eBuffer_U32, Number(VALUE_ARRAY)) ||
            !WriteS32(m_b, array != nullptr ? array->length : 0))
            return false;
        if (array == nullptr)
            return true;
        const ArrayPath inner{array, path};
        for (int32_t i = 0; i < array->length; ++i)
            if (!Value(&array->elements[i], depth + 1, &inner))
                return false;
        return true;
    }

private:
    bool Object(CScriptObject* o, int32_t depth)
    {
        if (o == nullptr)
            return WriteS32(m_b, SAVED_NOTHING);
        if (depth >= kSavedMaxDepth) {
            Warn("a struct nested too deeply");
            return WriteS32(m_b, SAVED_NOTHING);
        }
        int32_t id = 0;
        // Asked before the object kind is looked at: an instance is saved by id, without its
        // contents.
        if (InstanceId(o, &id))
            return WriteS32(m_b, SAVED_INSTANCE) && WriteS32(m_b, id);
        if (o->objectKind == OBJECT_KIND_METHOD) {
            const auto* m = static_cast<const CScriptMethod*>(o);
            if (m->functionId < 0) {
                Warn("a method of no known function");
                return WriteS32(m_b, SAVED_NOTHING);
            }
            if (!WriteS32(m_b, SAVED_METHOD) || !WriteS32(m_b, m->functionId))
                return false;
            // The self is written as a full value. A struct holding a method bound to that same
            // struct writes a repeat number here, so the pair does not recurse without end.
            if (CScriptObject* self = m->BoundSelf())
                return WriteItem(m_b, eBuffer_U32, Number(VALUE_OBJECT)) && Object(self, depth + 1);
            return WriteItem(m_b, eBuffer_U32, Number(VALUE_UNDEFINED));
        }
        if (o->objectKind != OBJECT_KIND_STRUCT) {
            Warn("an object that is not a struct, a method or an instance");
            return WriteS32(m_b, SAVED_NOTHING);
        }
        const auto again = m_index.find(o);
        if (again != m_index.end())
            return WriteS32(m_b, SAVED_AGAIN) && WriteS32(m_b, again->second);
        // Numbered before its members are written, so a member leading back to this struct finds
        // the number. The size is taken before the insertion, giving 0, 1, 2 and so on.
        m_index.emplace(o, int32_t(m_index.size()));
        // The members are listed first: writing them runs no script, but
        // the map is not walked while values are written all the same.
        const VariableMap* map = o->variables;
        std::vector<std::pair<int32_t, const RValue*>> members;
        // Entries without a positive hash or without a value are skipped. Collecting the rest
        // first also gives the exact count that has to precede them.
        for (int32_t i = 0; map != nullptr && i < map->capacity; ++i)
            if (map->entries[i].hash > 0 && map->entries[i].value != nullptr)
                members.emplace_back(map->entries[i].id, map->entries[i].value);
        if (!WriteS32(m_b, SAVED_STRUCT) || !WriteS32(m_b, ConstructorOf(o->prototype, &m_rebuilt)) ||
            !WriteS32(m_b, int32_t(members.size())))
            return false;
        // The array path starts afresh inside a struct. A cycle through both still ends: array A
        // holding struct S, whose member is A, writes A once more, and there S is already
        // numbered.
        for (const auto& [slot, value] : members)
            if (m_b->WriteString(Variable_GetName(slot)) != 0 || !Value(value, depth, nullptr))
                return false;
        return true;
    }

    void Warn(const char* what)
    {
        // One warning per saved variable is enough, and a null name silences them.
        if (m_name == nullptr || m_warned)
            return;
        m_warned = true;
        g_DebugOutput.Output("WARNING: game_save: variable '%s' holds %s, which a saved game does not keep; it "
                             "loads as undefined\n",
                             m_name, what);
    }

    IBuffer* m_b;
    const char* m_name;
    bool m_warned = false;
    bool m_rebuilt = false;
    std::unordered_map<const CScriptObject*, int32_t> m_index;
};

// A method whose bound self was an instance, bound once the instances exist.
struct SavedMethodBinding {
    // The load creates the method unbound and lists it here with the id it needs;
    // RValue_BindSavedMethods later finds the instance and binds it. The variable name is copied
    // for the warning given when the instance is absent.
    CScriptMethod* method;
    int32_t instanceId;
    std::string variable;
};
std::vector<SavedMethodBinding> s_savedMethodBindings;

// Until it is bound a listed method may be held by nothing the collector
// sees (a value staged, or dropped as the load went on): the list keeps it.
void PushSavedMethodRoots()
{
    for (const SavedMethodBinding& b : s_savedMethodBindings)
        GC_PushRoot(b.method);
}

void SetObject(RValue* v, CScriptObject* o)
{
    // Cleared first so that the full 8-byte payload is defined even where a pointer is narrower.
    v->v64 = 0;
    v->obj = o;
    v->flags = 0;
    v->kind = VALUE_OBJECT;
}

// Mirror of SavedWriter: it must consume exactly what the writer produced, field by field. After a
// false result the stream position is of no use and the value may be partly filled.
class SavedReader {
public:
    SavedReader(IBuffer* b, const char* name) : m_b(b), m_name(name) {}

    bool Value(RValue* v, int32_t depth)
    {
        RValue_SetUndefined(v);
        int32_t kind = 0;
        if (!ReadS32(m_b, &kind))
            return false;
        if (static_cast<uint32_t>(kind) == VALUE_OBJECT)
            return Object(v, depth + 1);
        // Arrays are handled below and do not reach this call, so the depth of 0 passed here has
        // no effect.
        if (static_cast<uint32_t>(kind) != VALUE_ARRAY)
            return DeserialisePayload(v, m_b, 0, static_cast<uint32_t>(kind));
        int32_t count = 0;
        if (!ReadS32(m_b, &count) || count < 0 || count > m_b->BytesRemaining() / 4 || depth + 1 >= kSavedMaxDepth)
            return false;
        RefArray* array = RefArray_Create();
        if (array == nullptr || !array->Resize(count)) {
            RefArray_Free(array);
            return false;
        }
        v->arr = array;
        v->kind = VALUE_ARRAY;
        for (int32_t i = 0; i < count; ++i)
            if (!Value(&array->elements[i], depth + 1))
                return false;
        return true;
    }

private:
    bool Object(RValue* v, int32_t depth)
    {
        int32_t form = 0;
        if (!ReadS32(m_b, &form))
            return false;
        // The writer cuts at the cap with "nothing kept"; anything else that
        // deep is refused.
        if (depth >= kSavedMaxDepth && form != SAVED_NOTHING)
            return false;
        switch (form) {
        case SAVED_NOTHING:
            // v is already undefined from Value, so an object that was null or could not be kept
            // loads as undefined.
            return true;
        case SAVED_INSTANCE: {
            int32_t id = 0;
            if (!ReadS32(m_b, &id))
                return false;
            // Instances do not exist yet at this point, so the value becomes a reference by id
            // instead of a pointer.
            RValue_SetRef(v, REFTAG_INSTANCE, id);
            return true;
        }
        case SAVED_AGAIN: {
            int32_t k = 0;
            if (!ReadS32(m_b, &k) || k < 0 || size_t(k) >= m_structs.size())
                return false;
            // Points to the same struct, not a copy. It may still be in the middle of being
            // filled, which is how cycles are rebuilt.
            SetObject(v, m_structs[size_t(k)]);
            return true;
        }
        case SAVED_METHOD:
            return Method(v, depth);
        case SAVED_STRUCT:
            return Struct(v, depth);
        default:
            return false;
        }
    }

    bool Method(RValue* v, int32_t depth)
    {
        int32_t functionId = 0;
        if (!ReadS32(m_b, &functionId))
            return false;
        RValue self;
        // The self is read before the function is looked up, so that an unknown function still
        // leaves the stream at the next value.
        const bool read = Value(&self, depth);
        CScriptMethod* source = read ? Method_ForFunctionId(functionId) : nullptr;
        if (read && source == nullptr && m_name != nullptr)
            g_DebugOutput.Output("WARNING: game_load: variable '%s' holds a method of function %d, which does not "
                                 "exist in this game; it loads as undefined\n",
                                 m_name, functionId);
        if (source != nullptr) {
            // A struct self is already available and is bound at once, to a copy so that the
            // function's shared method stays unbound.
            if ((self.kind & KIND_MASK) == VALUE_OBJECT && self.obj != nullptr) {
                RValue_SetMethod(v, Method_CopyBoundTo(source, self.obj));
            } else if ((self.kind & KIND_MASK) == VALUE_REF && self.v32 >= 0) {
                // The instances are not there yet: bound once they are.
                CScriptMethod* m = Method_CopyBoundTo(source, nullptr);
                RValue_SetMethod(v, m);
                if (s_savedMethodBindings.empty())
                    GC_AddRootProvider(PushSavedMethodRoots);
                s_savedMethodBindings.push_back({m, self.v32, m_name != nullptr ? m_name : ""});
            } else {
                RValue_SetMethod(v, source);
            }
        }
        // Damaged data may have supplied a string or an array as the self; this releases it.
        RValue_Free(&self);
        return read;
    }

    bool Struct(RValue* v, int32_t depth)
    {
        int32_t constructor = -1, n = 0;
        // Widened to 64 bits before multiplying, as a large count times 5 would overflow an int32.
        // The test bounds the count by the bytes that are left.
        if (!ReadS32(m_b, &constructor) || !ReadS32(m_b, &n) || n < 0 ||
            int64_t(n) * kSavedMemberMinBytes > m_b->BytesRemaining())
            return false;
        Struct_Create(v);
        if ((v->kind & KIND_MASK) != VALUE_OBJECT || v->obj == nullptr)
            return false;
        CScriptObject* o = v->obj;
        // Registered before the members are read, at the same point where the writer gave the
        // number, so repeats inside them resolve to this struct.
        m_structs.push_back(o);
        const CScript* script = constructor >= 0 && constructor < FUNCTION_ID_SCRIPT_BASE ? Script_Get(constructor)
                                                                                            : nullptr;
        if (script != nullptr && script->code != nullptr) {
            // Restores the link to the constructor's static struct. If the script is gone the
            // struct still loads, as a plain one.
            if (CScriptObject* prototype = Code_GetStaticStruct(script->code)) {
                o->prototype = prototype;
                // The collector has to be told of a reference stored by plain assignment; the
                // member copies below name their owner instead.
                GC_WriteBarrier(o, prototype);
                if (prototype->className != nullptr)
                    o->className = prototype->className;
            }
        }
        for (int32_t i = 0; i < n; ++i) {
            char* name = m_b->ReadString();
            // A text that ran to the end of the data had no terminator.
            if (name != nullptr && m_b->Position() > m_b->BufferSize()) {
                QV_FREE(name);
                name = nullptr;
            }
            if (name == nullptr)
                return false;
            int32_t slot = Variable_GetSlot(name);
            // Unknown names get a new slot. An empty name gets none, and its value is read and
            // then dropped.
            if (slot < 0)
                slot = name[0] != 0 ? Variable_GetOrAddSlot(name) : -1;
            QV_FREE(name);
            RValue member;
            // Read even when there is no slot, to keep the stream in step. The value goes to a
            // local first, so nested structs have finished their own owner push and pop before
            // this one starts.
            const bool ok = Value(&member, depth);
            if (slot >= 0) {
                GC_PushWriteOwner(o);
                if (RValue* dest = o->GetOrAddSlot(slot))
                    RValue_Copy(dest, &member);
                GC_PopWriteOwner();
            }
            // RValue_Copy took its own reference, so the local one has to be given up. This runs
            // before the failure check so that a half-read member is not leaked.
            RValue_Free(&member);
            if (!ok)
                return false;
        }
        return true;
    }

    IBuffer* m_b;
    const char* m_name;
    std::vector<CScriptObject*> m_structs;
};

} // namespace

// The name appears in warnings; null turns them off. Struct numbers start afresh with each call,
// so a struct shared by two variables saved separately loads as two structs.
bool RValue_SerialiseSaved(const RValue* v, IBuffer* buffer, const char* name)
{
    SavedWriter writer(buffer, name);
    return writer.Value(v, 0, nullptr);
}

// v must hold no reference on entry, as it is reset without a release. After a failure the caller
// still owns whatever was read into it.
bool RValue_DeserialiseSaved(RValue* v, IBuffer* buffer, const char* name)
{
    SavedReader reader(buffer, name);
    return reader.Value(v, 0);
}

// Call this after the instances of the loaded game have been created. A method whose instance is
// not found stays in its variable, unbound.
void RValue_BindSavedMethods(CScriptObject* (*find)(int32_t id))
{
    std::vector<SavedMethodBinding> bindings;
    // Emptying the shared list up front means a repeated call, or one made from within find, does
    // not bind the same methods again.
    bindings.swap(s_savedMethodBindings);
    for (const SavedMethodBinding& b : bindings) {
        CScriptObject* self = find != nullptr ? find(b.instanceId) : nullptr;
        if (self != nullptr)
            Method_Bind(b.method, self);
        else if (!b.variable.empty())
            g_DebugOutput.Output("WARNING: game_load: variable '%s' holds a method bound to instance %d, which is "
                                 "not in the saved game; it is left unbound\n",
                                 b.variable.c_str(), b.instanceId);
    }
}

// Drops the pending bindings, for a load that is given up. The methods stay unbound, and the list
// no longer keeps them alive.
void RValue_ForgetSavedMethods() { s_savedMethodBindings.clear(); }

// The plain form, in which struct contents are not kept; RValue_SerialiseSaved writes those. The
// two forms differ for structs, so data must be read by the matching function.
bool RValue_Serialise(const RValue* v, IBuffer* buffer) { return SerialiseValue(v, buffer, nullptr); }

bool RValue_Deserialise(RValue* v, IBuffer* buffer) { return DeserialiseValue(v, buffer, 0); }

// ---------------------------------------------------------------------------

int32_t Unicode_GetCategory(uint32_t codePoint)
{
    // Tested before the cast, because a large unsigned value would turn negative. 0 is utf8proc's
    // category for unassigned code points.
    if (codePoint > 0x10FFFF)
        return 0;
    return static_cast<int32_t>(utf8proc_category(static_cast<utf8proc_int32_t>(codePoint)));
}
