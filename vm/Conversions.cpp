/*
 * Turns script values into numbers, text and primitives. Primitive kinds are converted directly.
 * An object first goes through F_JS_ToPrimitive and JS_DefaultValue, which call its valueOf or
 * toString script methods, and the primitive that comes back is converted by a second pass of the
 * same function. Since a script method can throw, the status 2 travels back unchanged through
 * these steps, and temporaries are released on the way.
 */
#include "vm/Conversions.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Platform/NumberText.h"
#include "Platform/UTF8.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/Property.h"
#include "vm/RValueConvert.h"
#include "vm/ScriptObject.h"

namespace {

bool IsPrimitiveKind(uint32_t k)
{
    switch (k) {
    case VALUE_REAL: case VALUE_STRING: case VALUE_UNDEFINED: case VALUE_INT32:
    case VALUE_INT64: case VALUE_NULL: case VALUE_BOOL: case VALUE_REF:
        return true;
    default:
        return false;
    }
}

// Stops on the first character that is not white space, without consuming it. The terminator is
// such a character, so callers can test the returned text for its end.
const char* SkipSpace(const char* p)
{
    for (;;) {
        const char* next = p;
        const uint32_t c = UTF8_GetChar(next);
        if (c == 0 || !JS_IsWhiteSpace(c)) return p;
        p = next;
    }
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Follows the kind already in out, so that must have been set to a number kind first: a real
// becomes NaN, while an int64, which has no NaN, gets its largest value.
void SetNotANumber(RValue* out)
{
    if ((out->kind & KIND_MASK) == VALUE_REAL) out->real = std::numeric_limits<double>::quiet_NaN();
    else out->v64 = 0x7FFFFFFFFFFFFFFFLL;
}

void StringToNumber(RValue* out, const char* text, bool preferInt64)
{
    // Zero is the answer for empty or blank text. It also makes out a real, which the direct
    // writes to out->real and SetNotANumber below rely on.
    RValue_SetReal(out, 0.0);
    const char* p = SkipSpace(text != nullptr ? text : "");
    if (*p == 0) return;
    bool parsed = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        if (HexDigit(*p) < 0) {
            SetNotANumber(out);
            return;
        }
        uint64_t n = 0;
        // Each digit moves the earlier ones up four bits: 1F goes from 1 to 1 * 16 + 15 = 31. Past
        // 16 significant digits the top ones are shifted out.
        for (; HexDigit(*p) >= 0; ++p) n = (n << 4) | static_cast<uint64_t>(HexDigit(*p));
        const auto value = static_cast<int64_t>(n);
        // 0xFFFFFFFF is 4294967295, beyond the int32 range, so it becomes an int64 even when
        // preferInt64 is false, while 0x1F is then stored as a real.
        if (preferInt64 || value > INT32_MAX || value < INT32_MIN) RValue_SetInt64(out, value);
        else RValue_SetReal(out, static_cast<double>(value));
        parsed = true;
    } else if (strncmp(p, "+Infinity", 9) == 0 || strncmp(p, "Infinity", 8) == 0) {
        p += p[0] == '+' ? 9 : 8;
        out->real = std::numeric_limits<double>::infinity();
        parsed = true;
    } else if (strncmp(p, "-Infinity", 9) == 0) {
        p += 9;
        out->real = -std::numeric_limits<double>::infinity();
        parsed = true;
    } else if (*p == '+' || *p == '-' || *p == '.' || (*p >= '0' && *p <= '9')) {
        char* end = nullptr;
        const double d = strtod(p, &end);
        if (end != p) {
            out->real = d;
            p = end;
            parsed = true;
        }
    }
    if (!parsed) {
        SetNotANumber(out);
        return;
    }
    // Only white space may follow the number, so "12 " gives 12 and "12px" is not a number.
    if (*SkipSpace(p) != 0) SetNotANumber(out);
}

// Numeric value of the number kinds.
double NumberOf(const RValue* v)
{
    switch (v->kind & KIND_MASK) {
    case VALUE_INT32: case VALUE_REF: return v->v32;
    case VALUE_INT64: return static_cast<double>(v->v64);
    default: return v->real;
    }
}

} // namespace

bool JS_IsCallable(const RValue* value)
{
    const uint32_t k = value->kind & KIND_MASK;
    switch (k) {
    case VALUE_REAL: case VALUE_STRING: case VALUE_UNDEFINED: case VALUE_INT32: case VALUE_INT64:
    case VALUE_NULL: case VALUE_BOOL: case VALUE_REF: case VALUE_UNSET:
        return false;
    case VALUE_OBJECT:
        // JS_DefaultValue casts obj to CScriptMethod on a true answer, so the null test and the
        // kind test must both hold.
        return value->obj != nullptr && value->obj->objectKind == OBJECT_KIND_METHOD;
    default:
        VM_Error("unhandled type for JS_IsCallable %d", static_cast<int>(k));
        return false;
    }
}

bool JS_SameValue(const RValue* a, const RValue* b)
{
    const uint32_t k = a->kind & KIND_MASK;
    if (k != (b->kind & KIND_MASK)) return false;
    switch (k) {
    case VALUE_REAL: case VALUE_INT32: case VALUE_INT64: case VALUE_REF: {
        double x, y;
        memcpy(&x, &a->v64, sizeof x);
        memcpy(&y, &b->v64, sizeof y);
        return x == y;
    }
    case VALUE_STRING: {
        const char* x = RValue_StringText(a);
        const char* y = RValue_StringText(b);
        if (x == nullptr || y == nullptr) return x == y;
        return strcmp(x, y) == 0;
    }
    case VALUE_UNDEFINED: case VALUE_NULL:
        return true;
    case VALUE_OBJECT:
        return a->obj == b->obj;
    default:
        return false;
    }
}

bool JS_IsWhiteSpace(uint32_t c)
{
    if (c == 32 || (c >= 9 && c <= 13) || c == 0xA0 || c == 0x2028) return true;
    if (c < 0xA0) return false;
    const int32_t category = Unicode_GetCategory(c);
    return category == 7 || (category >= 23 && category <= 29);
}

int32_t JS_ToNumber(RValue* out, const RValue* value, bool preferInt64)
{
    switch (value->kind & KIND_MASK) {
    case VALUE_REAL: case VALUE_BOOL:
        RValue_SetReal(out, value->real);
        return 0;
    case VALUE_INT32: case VALUE_REF:
        RValue_SetReal(out, value->v32);
        return 0;
    case VALUE_INT64:
        RValue_SetReal(out, static_cast<double>(value->v64));
        return 0;
    case VALUE_NULL:
        RValue_SetReal(out, 0.0);
        return 0;
    case VALUE_UNDEFINED:
        RValue_SetReal(out, std::numeric_limits<double>::quiet_NaN());
        return 0;
    case VALUE_STRING:
        StringToNumber(out, RValue_StringText(value), preferInt64);
        return 0;
    case VALUE_OBJECT: {
        int32_t id = 0;
        // An object that has an instance id converts to that id, and its valueOf is not called.
        if (value->obj != nullptr && g_ValueServices.instanceId != nullptr && g_ValueServices.instanceId(value->obj, &id)) {
            RValue_SetReal(out, id);
            return 0;
        }
        RValue primitive;
        RValue_SetUndefined(&primitive);
        const int32_t r = F_JS_ToPrimitive(&primitive, value, 0);
        if (r != 0) {
            RValue_Free(&primitive);
            return r;
        }
        // The primitive is converted by one more pass, which cannot come back here, because an
        // object result is turned into a failure instead of another round.
        const int32_t again = (primitive.kind & KIND_MASK) == VALUE_OBJECT ? 1 : JS_ToNumber(out, &primitive, preferInt64);
        RValue_Free(&primitive);
        return again;
    }
    default:
        return 0;
    }
}

int32_t F_JS_ToPrimitive(RValue* out, const RValue* value, int32_t hint)
{
    const uint32_t k = value->kind & KIND_MASK;
    if (IsPrimitiveKind(k)) {
        RValue_Copy(out, value);
        return 0;
    }
    if (k == VALUE_OBJECT && value->obj != nullptr) return JS_DefaultValue(value->obj, out, hint);
    VM_Error("unhandled type for F_JS_ToPrimitive (%d)", static_cast<int>(k));
    return 1;
}

int32_t JS_DefaultValue(CScriptObject* object, RValue* out, int32_t hint)
{
    static const char* const kStringFirst[] = {"toString", "valueOf"};
    static const char* const kNumber[] = {"valueOf"};
    // Text conversion tries toString, then valueOf; number conversion tries valueOf alone.
    const char* const* names = hint == 1 ? kStringFirst : kNumber;
    const int32_t count = hint == 1 ? 2 : 1;
    for (int32_t i = 0; i < count; ++i) {
        RValue property;
        JS_GetValue(object, &property, names[i]);
        if (!JS_IsCallable(&property)) continue;
        RValue r;
        RValue_SetUndefined(&r);
        const int32_t called =
            Method_CallWithArgs(object, object, &r, static_cast<CScriptMethod*>(property.obj), 0, nullptr);
        // An exception stops the search at once; trying the next method would run script code
        // while it propagates.
        if (called == 2) {
            RValue_Free(&r);
            return 2;
        }
        // A method that returns an object is passed over for the next name. A primitive is moved
        // into out by plain assignment, so r must not be freed on this path.
        if (IsPrimitiveKind(r.kind & KIND_MASK)) {
            RValue_Free(out);
            *out = r;
            return 0;
        }
        RValue_Free(&r);
    }
    // Without a usable valueOf a number conversion still succeeds, with NaN; only text conversion
    // fails with 1.
    if (hint != 1) {
        RValue_Free(out);
        RValue_SetReal(out, std::numeric_limits<double>::quiet_NaN());
        return 0;
    }
    return 1;
}

int32_t JS_ToString(RValue* out, const RValue* value)
{
    RValue_SetUnset(out);
    switch (value->kind & KIND_MASK) {
    case VALUE_STRING:
        RValue_Copy(out, value);
        return 0;
    case VALUE_UNDEFINED:
        RValue_InitString(out, "undefined");
        return 0;
    case VALUE_NULL:
        RValue_InitString(out, "null");
        return 0;
    case VALUE_BOOL:
        // A bool keeps its state in the real field, so any value other than zero reads as true.
        RValue_InitString(out, value->real == 0.0 ? "false" : "true");
        return 0;
    case VALUE_REAL: case VALUE_INT32: case VALUE_INT64: case VALUE_REF: {
        char buf[kNumberTextSize];
        RValue_InitString(out, Double_ToText(NumberOf(value), buf));
        return 0;
    }
    case VALUE_OBJECT: {
        RValue primitive;
        RValue_SetUndefined(&primitive);
        int32_t r = F_JS_ToPrimitive(&primitive, value, 1);
        if (r == 0) r = JS_ToString(out, &primitive);
        // The primitive is released whether or not the conversion worked, and a 1 or 2 from the
        // step before goes back with out still unset.
        RValue_Free(&primitive);
        return r;
    }
    default:
        RValue_InitString(out, "[[unknown]]");
        return 0;
    }
}
