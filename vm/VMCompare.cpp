// Comparison (set) and conversion (conv) instructions.
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/VMValueOps.h"

namespace {

// ---------------------------------------------------------------------------
// DoSet
// ---------------------------------------------------------------------------

enum CmpClass : uint8_t {
    CC_NUMBER,
    CC_FLOAT,
    CC_INT32,
    CC_INT64,
    CC_BOOL,
    CC_STRING,
    CC_ADDRESS,
    CC_UNDEFINED,
    CC_OTHER,   // a type code that is no stack type
    CC_REFUSED, // "Malformed variable"
};

struct CmpOperand {
    CmpClass cls;
    bool isArray;
    double d;
    float f;
    int64_t l;      // int32, int64 (sign-extended), bool
    uintptr_t addr;
    int32_t undef;  // an undefined value's 32-bit payload
    RefString* s;
    RValue value;   // a variable operand, released after the comparison
    bool variable;
};

uint32_t ReadCmpOperand(const uint8_t* p, uint32_t type, CmpOperand* o)
{
    o->isArray = false;
    o->variable = false;
    o->s = nullptr;
    switch (type) {
    case VMT_DOUBLE: o->cls = CC_NUMBER; o->d = VMStack_Read<double>(p); return 8;
    case VMT_FLOAT: o->cls = CC_FLOAT; o->f = VMStack_Read<float>(p); return 4;
    case VMT_INT: o->cls = CC_INT32; o->l = VMStack_Read<int32_t>(p); return 4;
    case VMT_LONG: o->cls = CC_INT64; o->l = VMStack_Read<int64_t>(p); return 8;
    case VMT_BOOL: o->cls = CC_BOOL; o->l = VMStack_Read<int32_t>(p); return 4;
    case VMT_STRING: o->cls = CC_STRING; o->s = VMStack_Read<RefString*>(p); return 8;
    case VMT_VARIABLE:
        o->variable = true;
        memcpy(static_cast<void*>(&o->value), p, 16);
        switch (o->value.kind & KIND_MASK) {
        case VALUE_REAL:
        case VALUE_BOOL: o->cls = CC_NUMBER; o->d = o->value.real; break;
        case VALUE_STRING: o->cls = CC_STRING; o->s = o->value.str; break;
        case VALUE_INT32:
        case VALUE_REF: o->cls = CC_INT32; o->l = o->value.v32; break; // a reference by its index
        case VALUE_INT64: o->cls = CC_INT64; o->l = o->value.v64; break;
        case VALUE_ARRAY: o->cls = CC_ADDRESS; o->isArray = true; o->addr = reinterpret_cast<uintptr_t>(o->value.ptr); break;
        case VALUE_PTR:
        case VALUE_OBJECT: o->cls = CC_ADDRESS; o->addr = reinterpret_cast<uintptr_t>(o->value.ptr); break;
        case VALUE_UNDEFINED: o->cls = CC_UNDEFINED; o->undef = o->value.v32; break;
        default: o->cls = CC_REFUSED; break;
        }
        return 16;
    default:
        o->cls = CC_OTHER;
        return 0;
    }
}

void ReleaseCmpOperand(CmpOperand* o)
{
    if (o->variable) {
        if (RValue_HoldsReference(o->value.kind)) RValue_Free(&o->value);
    } else if (o->cls == CC_STRING) {
        VM_ReleaseString(o->s);
    }
}

// The decision on the sign of an exact difference (no epsilon).
bool DecideSign(int kind, int sign)
{
    switch (kind) {
    case CMP_LT: return sign < 0;
    case CMP_LE: return sign <= 0;
    case CMP_EQ: return sign == 0;
    case CMP_NE: return sign != 0;
    case CMP_GE: return sign >= 0;
    case CMP_GT: return sign > 0;
    default: return false;
    }
}

// A NaN difference of an unordered pair: only not-equal holds.
bool Unordered(int kind)
{
    return kind == CMP_NE;
}

bool IsEquality(int kind)
{
    return kind == CMP_EQ || kind == CMP_NE;
}

int CompareBytes(const char* a, const char* b)
{
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != 0 && *x == *y) {
        ++x;
        ++y;
    }
    return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

bool CompareStrings(int kind, const RefString* l, const RefString* r)
{
    const char* lt = VM_StringText(l);
    const char* rt = VM_StringText(r);
    if (IsEquality(kind)) {
        bool equal;
        if (lt == rt) equal = true;
        // Lengths compare without the not-owned bit: the same text held by an
        // owning and a borrowing record is the same string.
        else if (VM_StringLength(l) != VM_StringLength(r)) equal = false;
        else equal = CompareBytes(lt, rt) == 0;
        return kind == CMP_EQ ? equal : !equal;
    }
    return DecideSign(kind, CompareBytes(lt, rt));
}

// Parses the string side of a mixed pair. False when the text does not
// parse; ordering kinds report it and go on with the parser's result.
bool ParseReal(int kind, const RefString* s, double* out)
{
    *out = 0.0;
    if (String_ToReal(VM_StringText(s), out)) return true;
    if (!IsEquality(kind)) VM_Error("unable to convert string \"%s\" to float", VM_StringText(s));
    return false;
}

bool ParseInt64(int kind, const RefString* s, int64_t* out)
{
    *out = 0;
    if (String_ToInt64(VM_StringText(s), out)) return true;
    if (!IsEquality(kind)) VM_Error("unable to convert string \"%s\" to int64", VM_StringText(s));
    return false;
}

bool ParseBool(int kind, const RefString* s, int64_t* out)
{
    bool failed = false;
    const bool b = String_ToBool(VM_StringText(s), !IsEquality(kind), &failed);
    *out = b ? 1 : 0;
    return !failed;
}

int64_t Sub64(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The comparison of the pair; `swapped` tells that the operands were
// exchanged to reach the table's order, so the difference flips sign.
bool Compare(int kind, const CmpOperand& left, const CmpOperand& right, double eps)
{
    const CmpOperand* a = &left;
    const CmpOperand* b = &right;
    double sign = 1.0;
    // Put the pair into the table's order: the lower class first.
    if (a->cls > b->cls) {
        std::swap(a, b);
        sign = -1.0;
    }
    auto decide = [&](double u) { return VM_CompareDecide(kind, sign * u, eps); };
    // A comparison of two things that cannot be compared.
    const bool unequal = kind == CMP_NE;

    switch (a->cls) {
    case CC_NUMBER:
        switch (b->cls) {
        case CC_NUMBER: {
            double u = a->d - b->d;
            if (std::isnan(u) && std::isinf(a->d) && std::isinf(b->d)) u = 0.0;
            if (std::isnan(u)) return Unordered(kind);
            return decide(u);
        }
        case CC_BOOL: {
            const double u = a->d - static_cast<double>(b->l != 0 ? 1 : 0);
            if (std::isnan(u)) return Unordered(kind);
            return decide(u);
        }
        case CC_STRING: {
            double v;
            if (!ParseReal(kind, b->s, &v) && IsEquality(kind)) return unequal;
            const double u = a->d - v;
            if (std::isnan(u)) return Unordered(kind);
            return decide(u);
        }
        case CC_INT32:
        case CC_INT64:
            // No NaN rule: with a NaN every kind is false.
            return decide(a->d - static_cast<double>(b->l));
        default:
            return unequal;
        }
    case CC_FLOAT:
        if (b->cls == CC_STRING) {
            double v;
            if (!ParseReal(kind, b->s, &v) && IsEquality(kind)) return unequal;
            return decide(static_cast<double>(a->f) - v);
        }
        return unequal;
    case CC_INT32:
    case CC_INT64:
        switch (b->cls) {
        case CC_INT32:
        case CC_INT64:
        case CC_BOOL:
            return decide(static_cast<double>(Sub64(a->l, b->l)));
        case CC_STRING: {
            int64_t v;
            if (!ParseInt64(kind, b->s, &v) && IsEquality(kind)) return unequal;
            return decide(static_cast<double>(Sub64(a->l, v)));
        }
        default:
            return unequal;
        }
    case CC_BOOL:
        switch (b->cls) {
        case CC_BOOL:
            return decide(static_cast<double>(Sub64(a->l, b->l)));
        case CC_STRING: {
            int64_t v;
            if (!ParseBool(kind, b->s, &v) && IsEquality(kind)) return unequal;
            return decide(static_cast<double>(static_cast<int32_t>(
                static_cast<uint32_t>(a->l) - static_cast<uint32_t>(v))));
        }
        default:
            return unequal;
        }
    case CC_STRING:
        if (b->cls == CC_STRING) {
            // Byte order decides; keep the original left/right order.
            return CompareStrings(kind, left.s, right.s);
        }
        return unequal;
    case CC_ADDRESS:
        if (b->cls == CC_ADDRESS) {
            const int64_t u = static_cast<int64_t>(left.addr - right.addr);
            return DecideSign(kind, u < 0 ? -1 : (u > 0 ? 1 : 0));
        }
        return unequal;
    case CC_UNDEFINED:
        if (b->cls == CC_UNDEFINED) {
            const int32_t u = static_cast<int32_t>(static_cast<uint32_t>(left.undef) - static_cast<uint32_t>(right.undef));
            return VM_CompareDecide(kind, static_cast<double>(u), eps);
        }
        return unequal;
    default:
        return unequal;
    }
}

} // namespace

// The general form: operands classified by kind.
[[gnu::noinline]] static uint8_t* SetGeneral(uint32_t word, uint8_t* sp, VMExecContext* ctx, int kind)
{
    CmpOperand r, l;
    const uint32_t wr = ReadCmpOperand(sp, Instr_Type1(word), &r);
    const uint32_t wl = ReadCmpOperand(sp + wr, Instr_Type2(word), &l);
    uint8_t* const top = sp + wr + wl;

    bool result = false;
    if (r.cls == CC_REFUSED || l.cls == CC_REFUSED) {
        ReleaseCmpOperand(&r);
        ReleaseCmpOperand(&l);
        if (r.cls == CC_REFUSED) VM_FatalError(ctx, "DoSet :1: Malformed variable");
        if (l.cls == CC_REFUSED) VM_FatalError(ctx, "DoSet :2: Malformed variable");
    } else {
        const bool arrayRefused =
            (r.isArray && !(l.isArray || l.cls == CC_UNDEFINED) && !IsEquality(kind)) ||
            (l.isArray && !(r.isArray || r.cls == CC_UNDEFINED) && !IsEquality(kind));
        if (arrayRefused) {
            ReleaseCmpOperand(&r);
            ReleaseCmpOperand(&l);
            VM_FatalError(ctx, "illegal array use");
        } else {
            result = Compare(kind, l, r, g_CompareEpsilon);
            ReleaseCmpOperand(&r);
            ReleaseCmpOperand(&l);
        }
    }
    VMStack_Write<int32_t>(top - 4, result ? 1 : 0);
    return top - 4;
}

QV_HANDLER(DoSet)
{
    const int kind = static_cast<int>((word >> 8) & 0xFu);
    // The commonest raw pairs, without classifying.
    if (Instr_TypeByte(word) == 0x22) {
        const int64_t u = static_cast<int64_t>(VMStack_Read<int32_t>(sp + 4)) - VMStack_Read<int32_t>(sp);
        VMStack_Write<int32_t>(sp + 4, VM_CompareDecide(kind, static_cast<double>(u), g_CompareEpsilon) ? 1 : 0);
        return sp + 4;
    }
    if (Instr_TypeByte(word) == 0x00) {
        const double l = VMStack_Read<double>(sp + 8);
        const double r = VMStack_Read<double>(sp);
        double u = l - r;
        bool result;
        if (std::isnan(u) && std::isinf(l) && std::isinf(r)) u = 0.0;
        if (std::isnan(u)) result = Unordered(kind);
        else result = VM_CompareDecide(kind, u, g_CompareEpsilon);
        VMStack_Write<int32_t>(sp + 12, result ? 1 : 0);
        return sp + 12;
    }
    if (Instr_TypeByte(word) == 0x52) {
        // A variable holding a number against an int32 (the loop test).
        const uint32_t lk = VMStack_Read<uint32_t>(sp + 16) & KIND_MASK;
        const int32_t r = VMStack_Read<int32_t>(sp);
        if (lk == VALUE_INT32) {
            const int64_t u = static_cast<int64_t>(VMStack_Read<int32_t>(sp + 4)) - r;
            VMStack_Write<int32_t>(sp + 16, VM_CompareDecide(kind, static_cast<double>(u), g_CompareEpsilon) ? 1 : 0);
            return sp + 16;
        }
        if (lk == VALUE_REAL || lk == VALUE_BOOL) {
            // No NaN rule against an integer: with a NaN every kind is false.
            const double u = VMStack_Read<double>(sp + 4) - static_cast<double>(r);
            VMStack_Write<int32_t>(sp + 16, VM_CompareDecide(kind, u, g_CompareEpsilon) ? 1 : 0);
            return sp + 16;
        }
    }
    return SetGeneral(word, sp, ctx, kind);
}

// ---------------------------------------------------------------------------
// DoConv: bits 16-19 the source type (the top entry), bits 20-23 the
// destination type
// ---------------------------------------------------------------------------

namespace {

enum ConvClass : uint8_t { CV_DOUBLE, CV_FLOAT, CV_INT, CV_LONG, CV_BOOL, CV_VARIABLE, CV_STRING, CV_ADDRESS };

RefString* Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
RefString* Format(const char* fmt, ...)
{
    char buffer[64];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return RefString_Create(buffer);
}

// Writes the destination entry below `top`; a ".v" destination writes its
// payload and kind word and leaves the flags word as it was.
uint8_t* PushDouble(uint8_t* top, double d) { VMStack_Write<double>(top - 8, d); return top - 8; }
uint8_t* PushFloat(uint8_t* top, float f) { VMStack_Write<float>(top - 4, f); return top - 4; }
uint8_t* PushInt(uint8_t* top, int32_t i) { VMStack_Write<int32_t>(top - 4, i); return top - 4; }
uint8_t* PushLong(uint8_t* top, int64_t l) { VMStack_Write<int64_t>(top - 8, l); return top - 8; }
uint8_t* PushString(uint8_t* top, RefString* s) { VMStack_Write<RefString*>(top - 8, s); return top - 8; }
uint8_t* PushVariable(uint8_t* top, uint64_t payload, uint32_t kind)
{
    VMStack_Write<uint64_t>(top - 16, payload);
    VMStack_Write<uint32_t>(top - 4, kind);
    return top - 16;
}
uint64_t Bits(double d)
{
    uint64_t u;
    memcpy(&u, &d, 8);
    return u;
}

// An entry of the destination type holding zero (the value after a refused
// conversion); null for a destination that is no stack type.
uint8_t* PushZero(uint8_t* top, uint32_t dest)
{
    switch (dest) {
    case VMT_DOUBLE: return PushDouble(top, 0.0);
    case VMT_FLOAT: return PushFloat(top, 0.0f);
    case VMT_INT:
    case VMT_BOOL: return PushInt(top, 0);
    case VMT_LONG: return PushLong(top, 0);
    case VMT_VARIABLE: return PushVariable(top, 0, VALUE_UNDEFINED);
    case VMT_STRING: return PushString(top, nullptr);
    default: return nullptr;
    }
}

// After a refused conversion: the destination entry holding zero, or the
// source popped when the destination is no stack type.
uint8_t* PushZeroOrTop(uint8_t* top, uint32_t dest)
{
    uint8_t* at = PushZero(top, dest);
    return at != nullptr ? at : top;
}

} // namespace

QV_HANDLER(DoConv)
{
    const uint32_t source = Instr_Type1(word);
    const uint32_t dest = Instr_Type2(word);
    const uint32_t width = VMType_StackSize(source);
    if (width == 0) {
        VM_FatalError(ctx, "DoConv :: Execution Error");
        return sp;
    }
    uint8_t* const top = sp + width;

    // The source value by class.
    ConvClass cls = static_cast<ConvClass>(source);
    double d = 0.0;
    float f = 0.0f;
    int32_t i = 0;
    int64_t l = 0;
    RefString* s = nullptr;
    uint64_t addr = 0;
    switch (source) {
    case VMT_DOUBLE: d = VMStack_Read<double>(sp); break;
    case VMT_FLOAT: f = VMStack_Read<float>(sp); break;
    case VMT_INT: i = VMStack_Read<int32_t>(sp); break;
    case VMT_LONG: l = VMStack_Read<int64_t>(sp); break;
    case VMT_BOOL: i = VMStack_Read<int32_t>(sp); break;
    case VMT_STRING: s = VMStack_Read<RefString*>(sp); break;
    case VMT_VARIABLE: {
        RValue v;
        memcpy(static_cast<void*>(&v), sp, 16);
        switch (v.kind & KIND_MASK) {
        case VALUE_REAL:
        case VALUE_BOOL: cls = CV_DOUBLE; d = v.real; break;
        case VALUE_STRING: cls = CV_STRING; s = v.str; break;
        case VALUE_INT32:
        case VALUE_REF: cls = CV_INT; i = v.v32; break;
        case VALUE_INT64: cls = CV_LONG; l = v.v64; break;
        case VALUE_PTR:
        case VALUE_OBJECT: cls = CV_ADDRESS; addr = static_cast<uint64_t>(v.v64); break;
        case VALUE_UNDEFINED:
        case VALUE_NULL:
            if (dest == VMT_BOOL) return PushInt(top, 0);
            VM_FatalError(ctx, "DoConv :1: illegal undefined/null use");
            return PushZeroOrTop(top, dest);
        case VALUE_UNSET:
            VM_FatalError(ctx, "DoConv :1: Could not find variable");
            return sp;
        case VALUE_ARRAY:
            RValue_Free(&v);
            VM_FatalError(ctx, "DoConv :1: illegal array use");
            return PushZeroOrTop(top, dest);
        default:
            RValue_Free(&v);
            VM_FatalError(ctx, "DoConv :1: Malformed variable");
            return PushZeroOrTop(top, dest);
        }
        break;
    }
    default: break;
    }

    switch (cls) {
    case CV_DOUBLE:
        switch (dest) {
        case VMT_DOUBLE: return PushDouble(top, d);
        case VMT_FLOAT: return PushFloat(top, static_cast<float>(d));
        case VMT_INT: return PushInt(top, VM_Trunc32(d));
        case VMT_LONG: return PushLong(top, VM_Trunc64(d));
        case VMT_BOOL: return PushInt(top, d > 0.5 ? 1 : 0);
        case VMT_VARIABLE: return PushVariable(top, Bits(d), VALUE_REAL);
        case VMT_STRING: return PushString(top, Format("%g", d));
        default: break;
        }
        break;
    case CV_FLOAT:
        switch (dest) {
        case VMT_DOUBLE: return PushDouble(top, static_cast<double>(VM_Trunc32(f)));
        case VMT_FLOAT: return PushFloat(top, f);
        case VMT_INT: return PushInt(top, VM_Trunc32(f));
        case VMT_LONG: return PushLong(top, VM_Trunc64(f));
        case VMT_BOOL: return PushInt(top, f > 0.5f ? 1 : 0);
        case VMT_VARIABLE: return PushVariable(top, Bits(static_cast<double>(f)), VALUE_REAL);
        case VMT_STRING: return PushString(top, Format("%g", static_cast<double>(f)));
        default: break;
        }
        break;
    case CV_INT:
        switch (dest) {
        case VMT_DOUBLE: return PushDouble(top, i);
        case VMT_FLOAT: return PushFloat(top, static_cast<float>(i));
        case VMT_INT: return PushInt(top, i);
        case VMT_LONG: return PushLong(top, i);
        case VMT_BOOL: return PushInt(top, i > 0 ? 1 : 0);
        case VMT_VARIABLE: return PushVariable(top, Bits(static_cast<double>(i)), VALUE_REAL);
        case VMT_STRING: return PushString(top, Format("%d", i));
        default: break;
        }
        break;
    case CV_LONG:
        switch (dest) {
        case VMT_DOUBLE: return PushDouble(top, static_cast<double>(l));
        case VMT_FLOAT: return PushFloat(top, static_cast<float>(l));
        case VMT_INT: return PushInt(top, static_cast<int32_t>(static_cast<uint32_t>(l)));
        case VMT_LONG: return PushLong(top, l);
        case VMT_BOOL: return PushInt(top, l > 0 ? 1 : 0);
        case VMT_VARIABLE: return PushVariable(top, static_cast<uint64_t>(l), VALUE_INT64);
        case VMT_STRING: return PushString(top, Format("%lld", static_cast<long long>(l)));
        default: break;
        }
        break;
    case CV_BOOL:
        switch (dest) {
        case VMT_DOUBLE: return PushDouble(top, i != 0 ? 1.0 : 0.0);
        case VMT_FLOAT: return PushFloat(top, i != 0 ? 1.0f : 0.0f);
        case VMT_INT: return PushInt(top, i != 0 ? 1 : 0);
        case VMT_LONG: return PushLong(top, i != 0 ? 1 : 0);
        case VMT_BOOL: return PushInt(top, i != 0 ? 1 : 0);
        case VMT_VARIABLE: return PushVariable(top, Bits(i != 0 ? 1.0 : 0.0), VALUE_BOOL);
        case VMT_STRING: return PushString(top, RefString_Create(i != 0 ? "true" : "false"));
        default: break;
        }
        break;
    case CV_STRING: {
        // The record moves with a ".v" or ".s" destination; a parsed one is
        // released.
        if (dest == VMT_VARIABLE) return PushVariable(top, reinterpret_cast<uintptr_t>(s), VALUE_STRING);
        if (dest == VMT_STRING) return PushString(top, s);
        const char* text = VM_StringText(s);
        switch (dest) {
        case VMT_DOUBLE:
        case VMT_FLOAT: {
            double v = 0.0;
            const bool ok = String_ToReal(text, &v);
            if (!ok) VM_Error("unable to convert string \"%s\" to float", text);
            VM_ReleaseString(s);
            return dest == VMT_DOUBLE ? PushDouble(top, v) : PushFloat(top, static_cast<float>(v));
        }
        case VMT_INT:
        case VMT_LONG: {
            int64_t v = 0;
            const bool ok = String_ToInt64(text, &v);
            if (!ok) VM_Error("unable to convert string \"%s\" to int64", text);
            VM_ReleaseString(s);
            return dest == VMT_LONG ? PushLong(top, v) : PushInt(top, static_cast<int32_t>(static_cast<uint32_t>(v)));
        }
        case VMT_BOOL: {
            bool failed = false;
            const bool v = String_ToBool(text, true, &failed);
            VM_ReleaseString(s);
            return PushInt(top, v ? 1 : 0);
        }
        default:
            VM_ReleaseString(s);
            break;
        }
        break;
    }
    case CV_ADDRESS:
        switch (dest) {
        case VMT_DOUBLE: return PushDouble(top, static_cast<double>(addr));
        case VMT_FLOAT: return PushFloat(top, static_cast<float>(addr));
        case VMT_INT: return PushInt(top, static_cast<int32_t>(static_cast<uint32_t>(addr)));
        case VMT_BOOL: return PushInt(top, addr != 0 ? 1 : 0);
        case VMT_VARIABLE: return PushVariable(top, addr, VALUE_INT64);
        case VMT_STRING: return PushString(top, Format("%lld", static_cast<long long>(addr)));
        default: break; // to ".l" is refused
        }
        break;
    default:
        break;
    }
    VM_FatalError(ctx, "DoConv :: Execution Error");
    return PushZeroOrTop(top, dest);
}

QV_HANDLER(DoConvIntToVar)
{
    // The 4-byte int becomes the kind word of a 16-byte number variable.
    const int32_t i = VMStack_Read<int32_t>(sp);
    sp -= 12;
    VMStack_Write<double>(sp, static_cast<double>(i));
    VMStack_Write<uint32_t>(sp + 12, VALUE_REAL);
    return sp;
}
