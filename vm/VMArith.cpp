// Arithmetic and bitwise instructions. Bits 16-19 of the word give the type
// of the top entry (the right operand, ":1:" in messages), bits 20-23 the
// entry below it (the left operand, ":2:").
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Platform/MemoryManager.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/VMValueOps.h"

namespace {

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

struct Result {
    // Selects which payload field below counts; the others keep their zero defaults. A Result that
    // is never assigned stays OC_NONE, and the handlers use that to detect an operand pair without
    // a rule.
    VMOpClass cls = OC_NONE; // OC_NONE: an error left no value
    double d = 0.0;
    int32_t i = 0;           // int32 and bool
    int64_t l = 0;
    RefString* s = nullptr;
};

Result Number(double d)
{
    Result r;
    r.cls = OC_NUMBER;
    r.d = d;
    return r;
}
Result Int32(int32_t i)
{
    Result r;
    r.cls = OC_INT32;
    r.i = i;
    return r;
}
Result Int64(int64_t l)
{
    Result r;
    r.cls = OC_INT64;
    r.l = l;
    return r;
}
// Normalises the flag to exactly 1 or 0 and keeps it in the int32 field, so PushResult can write a
// raw bool and a raw int32 with the same code.
Result Bool(bool b)
{
    Result r;
    r.cls = OC_BOOL;
    r.i = b ? 1 : 0;
    return r;
}
// Stores the pointer without adding a reference. PushResult does not add one either, so whatever
// reference the new record carries goes along with the stack entry.
Result String(RefString* s)
{
    Result r;
    r.cls = OC_STRING;
    r.s = s;
    return r;
}

// Pushes the result below `top` (the address above both popped operands): a
// variable entry (payload and kind word; the flags word is not written) when
// either operand was declared ".v", else a raw entry of the result's type.
uint8_t* PushResult(uint8_t* top, bool asVariable, const Result& r)
{
    // The stack grows towards lower addresses, so the result has to end exactly at top. For a
    // 16-byte variable and a 4-byte int32, top is sp + 20 and the variable result starts at sp +
    // 4.
    if (asVariable) {
        uint8_t* at = top - 16;
        uint32_t kind;
        switch (r.cls) {
        case OC_NUMBER: VMStack_Write<double>(at, r.d); kind = VALUE_REAL; break;
        // The cast through uint32_t zero-extends, so the upper four payload bytes become 0 even
        // for negative values: -1 is stored as 0x00000000FFFFFFFF. Readers must take the low 32
        // bits as the value.
        case OC_INT32: VMStack_Write<int64_t>(at, static_cast<uint32_t>(r.i)); kind = VALUE_INT32; break;
        case OC_INT64: VMStack_Write<int64_t>(at, r.l); kind = VALUE_INT64; break;
        case OC_STRING: VMStack_Write<RefString*>(at, r.s); kind = VALUE_STRING; break;
        // A bool inside a variable is held as a double, 1.0 or 0.0, unlike the raw bool entry
        // below, which is an int32.
        case OC_BOOL: VMStack_Write<double>(at, r.i != 0 ? 1.0 : 0.0); kind = VALUE_BOOL; break;
        // After an error, a variable result becomes undefined, so the stack still holds one
        // well-formed entry for the next instruction.
        default: VMStack_Write<int64_t>(at, 0); kind = VALUE_UNDEFINED; break;
        }
        // The kind word sits at offset 12, after the 8-byte payload and the 4-byte flags word. The
        // flags keep whatever bytes the popped operands left there.
        VMStack_Write<uint32_t>(at + 12, kind);
        return at;
    }
    // Raw entries differ in size: int32 and bool take 4 bytes, the other classes 8. The returned
    // address is the new stack pointer, so it must match the size written.
    switch (r.cls) {
    case OC_INT32:
    case OC_BOOL:
        VMStack_Write<int32_t>(top - 4, r.i);
        return top - 4;
    case OC_INT64:
        VMStack_Write<int64_t>(top - 8, r.l);
        return top - 8;
    case OC_STRING:
        VMStack_Write<RefString*>(top - 8, r.s);
        return top - 8;
    case OC_NUMBER:
        VMStack_Write<double>(top - 8, r.d);
        return top - 8;
    // With no value and no variable operand, a double 0.0 fills the result slot.
    default:
        VMStack_Write<double>(top - 8, 0.0);
        return top - 8;
    }
}

// ---------------------------------------------------------------------------
// Operand reading and the error texts
// ---------------------------------------------------------------------------

// How a handler names a refused variable kind.
enum class RefusalStyle {
    Scheme,   // "<handler> :1: <problem>" / ":2:"
    Mul,      // no prefix; different words per side
    ShlRight, // right operand "<handler> :: <problem>", left by the scheme
};

// Returns string literals, so the caller has nothing to free. Kinds without a case of their own,
// references among them, get the "Malformed variable" text.
const char* SchemeProblem(uint32_t kind)
{
    switch (kind) {
    case VALUE_ARRAY: return "illegal array use";
    case VALUE_PTR: return "illegal pointer use";
    case VALUE_UNDEFINED: return "undefined value";
    default: return "Malformed variable";
    }
}

// Side 1 is the right operand and side 2 the left. With the Scheme style, an undefined left
// operand of an addition gives "DoAdd :2: undefined value".
void ReportRefused(VMExecContext* ctx, const char* handler, RefusalStyle style, int side, uint32_t kind)
{
    if (style == RefusalStyle::Mul) {
        const char* problem;
        if (side == 1) {
            switch (kind) {
            case VALUE_ARRAY: problem = "illegal array use"; break;
            case VALUE_PTR: problem = "illegal pointer use"; break;
            case VALUE_UNDEFINED: problem = "undefined value"; break;
            default: problem = "Variable is malformed"; break;
            }
        } else {
            switch (kind) {
            // The left side has no array case, so an array there gets the default text, while on
            // the right it is named as illegal array use.
            case VALUE_PTR: problem = "illegal pointer use"; break;
            case VALUE_UNDEFINED: problem = "undefined value"; break;
            default: problem = "Variable is malformed"; break;
            }
        }
        VM_FatalError(ctx, "%s", problem);
        return;
    }
    // Only the right operand loses its side number, as in "DoShl :: illegal array use"; a refused
    // left operand goes on to the numbered form below.
    if (style == RefusalStyle::ShlRight && side == 1) {
        VM_FatalError(ctx, "%s :: %s", handler, SchemeProblem(kind));
        return;
    }
    VM_FatalError(ctx, "%s :%d: %s", handler, side, SchemeProblem(kind));
}

// Both operands in decoded form, with what PushResult needs to place the result. Strings in r and
// l still hold the references popped from the stack, so each path through a handler has to release
// them once.
struct Binary {
    VMOperand r;   // top entry
    VMOperand l;   // entry below
    uint8_t* top;  // address above both
    bool variable; // either was ".v"
};

// VM_ReadArithOperand returns the byte size of the entry it read, and that size locates the next
// one. With an int32 on top of a double, the left operand is read at sp + 4 and top becomes sp +
// 12.
void ReadBinary(uint32_t word, uint8_t* sp, Binary* b)
{
    const uint32_t wr = VM_ReadArithOperand(sp, Instr_Type1(word), &b->r);
    const uint32_t wl = VM_ReadArithOperand(sp + wr, Instr_Type2(word), &b->l);
    b->top = sp + wr + wl;
    // One variable operand is enough to make the result a variable, even when the other operand is
    // raw.
    b->variable = b->r.variable || b->l.variable;
}

// Releases the popped strings and refused variables, then reports the
// refused kinds (right first). True when an operand was refused.
bool ReportRefusals(VMExecContext* ctx, Binary* b, const char* handler, RefusalStyle style)
{
    // The usual case leaves here with both operands untouched, so the handler still owns any
    // strings in them.
    if (b->r.cls != OC_REFUSED && b->l.cls != OC_REFUSED) return false;
    // A string can be paired with a refused operand. The handler returns right after a refusal and
    // never reaches its own release, so the string has to be let go here.
    if (b->r.cls == OC_STRING) VM_ReleaseString(b->r.s);
    if (b->l.cls == OC_STRING) VM_ReleaseString(b->l.s);
    VM_ReleaseRefused(&b->r);
    VM_ReleaseRefused(&b->l);
    // The kind is read after VM_ReleaseRefused has run, so that function must leave the field
    // intact. The checks are independent: if both operands are refused, the left is reported after
    // the right, provided the first report returns.
    if (b->r.cls == OC_REFUSED) ReportRefused(ctx, handler, style, 1, b->r.kind);
    if (b->l.cls == OC_REFUSED) ReportRefused(ctx, handler, style, 2, b->l.kind);
    return true;
}

// Keeps the start of a text for a message made after its record is gone.
struct TextCopy {
    // Holds at most 999 bytes of text and the terminator; longer strings are cut in the message.
    char text[1000];
    void Take(const RefString* s)
    {
        // The length scan stops at 999 bytes, so a very long string is not walked to its end, and
        // the terminator written at index n always fits.
        const char* t = VM_StringText(s);
        const size_t n = strnlen(t, sizeof text - 1);
        memcpy(text, t, n);
        text[n] = 0;
    }
};

// Turns string operands into numbers (every handler but DoAdd and DoMul):
// a text that does not parse reports "unable to convert string ..." and then
// the handler's "Cannot operate on string type" text. `rightVariableText`,
// when given, is that text for a string held in a right-operand variable.
void StringsToNumbers(VMExecContext* ctx, Binary* b, const char* stringText, const char* rightVariableText)
{
    // Both operands are converted and their strings released before anything is reported, so the
    // failed texts must survive in local copies until the messages are built.
    TextCopy failedRight, failedLeft;
    bool rightFailed = false, leftFailed = false;
    const bool rightWasVariable = b->r.variable;
    for (VMOperand* o : {&b->r, &b->l}) {
        if (o->cls != OC_STRING) continue;
        double d = 0.0;
        const bool ok = String_ToReal(VM_StringText(o->s), &d);
        // The copy has to come before the release two statements later, since that may free the
        // text.
        if (!ok) (o == &b->r ? failedRight : failedLeft).Take(o->s);
        (o == &b->r ? rightFailed : leftFailed) = !ok;
        VM_ReleaseString(o->s);
        o->s = nullptr;
        // From here on the operand is a number whether or not it parsed; after a failure it holds
        // what String_ToReal left in d, which starts at 0.0. Because no OC_STRING remains,
        // handlers that use this function do not call ReleaseStrings.
        o->cls = OC_NUMBER;
        o->d = d;
    }
    // The right operand is reported first, as with refusals. If both texts fail and the reports
    // return, both pairs of messages are given.
    if (rightFailed) {
        VM_Error("unable to convert string \"%s\" to float", failedRight.text);
        // The special text is used only when the string sat in a variable and the handler supplied
        // one, as DoDiv and DoRem do with their ":1:" wording.
        VM_FatalError(ctx, "%s", rightWasVariable && rightVariableText != nullptr ? rightVariableText : stringText);
    }
    if (leftFailed) {
        VM_Error("unable to convert string \"%s\" to float", failedLeft.text);
        VM_FatalError(ctx, "%s", stringText);
    }
}

// For DoAdd and DoMul, whose rules read string operands directly. Call it only after the result is
// built, because concatenation, repetition and parsing all read the operand text.
void ReleaseStrings(Binary* b)
{
    if (b->r.cls == OC_STRING) VM_ReleaseString(b->r.s);
    if (b->l.cls == OC_STRING) VM_ReleaseString(b->l.s);
}

// Packs two classes into one integer for use as a case label. Codes are unique as long as class
// values stay below 8: values 2 and 3 give 2 * 8 + 3 = 19, and the swapped pair gives 26. The left
// class always comes first.
constexpr int Pair(VMOpClass l, VMOpClass r) { return l * 8 + r; }

// Two's complement wrapping arithmetic.
inline int32_t Add32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int64_t Add64(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
inline int32_t Sub32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int64_t Sub64(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
// Multiplying as unsigned keeps overflow defined: 65536 * 65536 wraps to 0, where the signed
// product would be undefined behaviour.
inline int32_t Mul32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
inline int64_t Mul64(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }
// Quotient and remainder with a non-zero divisor; the most negative value
// divided by -1 wraps to itself (remainder 0) instead of trapping.
inline int32_t Div32(int32_t a, int32_t b) { return b == -1 ? static_cast<int32_t>(0u - static_cast<uint32_t>(a)) : a / b; }
inline int64_t Div64(int64_t a, int64_t b) { return b == -1 ? static_cast<int64_t>(0u - static_cast<uint64_t>(a)) : a / b; }
// The remainder takes the sign of the dividend: Rem32(-7, 3) is -1, matching Div32(-7, 3), which
// is -2. A zero divisor must be caught by the caller.
inline int32_t Rem32(int32_t a, int32_t b) { return b == -1 ? 0 : a % b; }
inline int64_t Rem64(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }

// Parses a right-hand string for an integer row of DoAdd.
int64_t ParseInt64Reporting(const RefString* s)
{
    // A failed parse is reported through VM_Error, not VM_FatalError, and the addition then goes
    // on with v, which is 0 unless the parser wrote to it. The string is only read; the caller
    // releases it.
    int64_t v = 0;
    if (!String_ToInt64(VM_StringText(s), &v)) VM_Error("unable to convert string \"%s\" to int64", VM_StringText(s));
    return v;
}

// The real-number counterpart, used when the left operand of DoAdd is a number and the right one a
// string.
double ParseRealReporting(const RefString* s)
{
    double v = 0.0;
    if (!String_ToReal(VM_StringText(s), &v)) VM_Error("unable to convert string \"%s\" to float", VM_StringText(s));
    return v;
}

// Builds a new record and leaves both inputs and their references to the caller.
RefString* Concatenate(const RefString* a, const RefString* b)
{
    const int64_t la = VM_StringLength(a);
    const int64_t lb = VM_StringLength(b);
    // The sum is taken in 64 bits so it cannot wrap. Lengths from INT32_MAX up are turned away
    // because the record length is 32 bits; the caller then gets an empty string, so its result is
    // still of string class.
    if (la + lb >= INT32_MAX) {
        MemoryManager::ReportAllocFailure(static_cast<uint64_t>(la + lb) + 1);
        return RefString_CreateN("", 0);
    }
    RefString* record = static_cast<RefString*>(QV_ALLOC_NOCLEAR(sizeof(RefString)));
    if (record == nullptr) return nullptr;
    String_InitRefCounted(record, static_cast<int32_t>(la + lb));
    char* text = const_cast<char*>(record->text);
    // Without a text buffer the length set by the initialiser would be untrue, so it is reset to 0
    // and the record is returned as an empty string.
    if (text == nullptr) {
        record->length = 0;
        return record;
    }
    // An operand of length 0 is skipped, so its text pointer is not read at all.
    if (la > 0) memcpy(text, a->text, static_cast<size_t>(la));
    if (lb > 0) memcpy(text + la, b->text, static_cast<size_t>(lb));
    text[la + lb] = 0;
    return record;
}

RefString* Repeat(const RefString* s, int64_t count)
{
    const int64_t length = VM_StringLength(s);
    // Zero and negative counts give an empty string, not an error: -3 * "ab" is "". The test for
    // length 0 also protects the division below.
    if (count <= 0 || length == 0) return RefString_CreateN("", 0);
    // A size beyond the 32-bit record length is an allocation failure.
    if (count > (INT32_MAX - 1) / length) {
        // The limit was tested by division, which cannot overflow. For a 10-byte string it is
        // 2147483646 / 10 = 214748364 copies; one more ends up here with an empty result.
        MemoryManager::ReportAllocFailure(static_cast<uint64_t>(length) * static_cast<uint64_t>(count) + 1);
        return RefString_CreateN("", 0);
    }
    RefString* record = static_cast<RefString*>(QV_ALLOC_NOCLEAR(sizeof(RefString)));
    if (record == nullptr) return nullptr;
    String_InitRefCounted(record, static_cast<int32_t>(length * count));
    char* text = const_cast<char*>(record->text);
    if (text == nullptr) {
        record->length = 0;
        return record;
    }
    // Copies are laid end to end: three copies of "ab" start at offsets 0, 2 and 4, and the
    // terminator goes to offset 6.
    for (int64_t k = 0; k < count; ++k) memcpy(text + k * length, s->text, static_cast<size_t>(length));
    text[length * count] = 0;
    return record;
}

// Meant for number, int32 and int64 operands; any other class falls to the d field, so callers
// check the class first. Integers beyond 2^53 in magnitude may be rounded.
double AsDouble(const VMOperand& o)
{
    switch (o.cls) {
    case OC_INT32: return static_cast<double>(o.i);
    case OC_INT64: return static_cast<double>(o.l);
    default: return o.d;
    }
}

// Integers pass through exactly and numbers go through VM_Trunc64. A bool keeps its value in the i
// field and would be misread here, so callers rule it out first.
int64_t AsInt64(const VMOperand& o)
{
    switch (o.cls) {
    case OC_INT32: return o.i;
    case OC_INT64: return o.l;
    default: return VM_Trunc64(o.d);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// DoAdd
// ---------------------------------------------------------------------------

// Add and subtract of a variable and an int32 (add.i.v) or of two variables
// (add.v.v) holding plain numbers, without classifying: real or bool with
// anything gives a real, int32 with int32 an int32 (as the general path).
// The result is a variable entry (payload and kind). Null when the operands
// need the general path.
template <typename IntOp, typename RealOp>
inline uint8_t* FastVariableArith(uint32_t word, uint8_t* sp, IntOp intOp, RealOp realOp)
{
    // Real and bool variables both keep a double in the payload, so they can be read the same way.
    auto number = [](uint32_t k) { return k == VALUE_REAL || k == VALUE_BOOL; };
    // One 16-byte store (the flags word kept): the next instruction reads
    // the entry whole, which a store in pieces would stall.
    using Entry = long long __attribute__((vector_size(16)));
    auto write = [](uint8_t* at, uint64_t payload, uint32_t kind) {
        const uint64_t flags = VMStack_Read<uint32_t>(at + 8);
        // The second half of the entry joins flags in its low 32 bits and the kind in its high 32
        // bits. In little-endian order this puts flags at offset 8 and kind at offset 12, as
        // PushResult does.
        const Entry e = {static_cast<long long>(payload), static_cast<long long>(flags | uint64_t{kind} << 32)};
        // Raw entries of 4 bytes can leave the stack pointer off a 16-byte boundary, so the store
        // goes through memcpy, which assumes no alignment.
        __builtin_memcpy(at, &e, 16);
        return at;
    };
    auto writeReal = [&](uint8_t* at, double d) {
        uint64_t bits;
        __builtin_memcpy(&bits, &d, 8);
        return write(at, bits, VALUE_REAL);
    };
    auto writeInt32 = [&](uint8_t* at, int32_t i) { return write(at, static_cast<uint32_t>(i), VALUE_INT32); };
    const uint32_t typeByte = Instr_TypeByte(word);
    // The low hex digit is the right operand and the high one the left: here a variable on the
    // left and a raw int32 on top. The result overwrites the left entry at sp + 4, which also pops
    // the 4-byte int32.
    if (typeByte == 0x52) {
        uint8_t* const at = sp + 4;
        const uint32_t lk = VMStack_Read<uint32_t>(at + 12) & KIND_MASK;
        const int32_t r = VMStack_Read<int32_t>(sp);
        // The left value must be the first argument. DoSub shares this template, and a variable
        // holding 10.0 minus 3 has to give 7.0.
        if (number(lk)) return writeReal(at, realOp(VMStack_Read<double>(at), static_cast<double>(r)));
        if (lk == VALUE_INT32) return writeInt32(at, intOp(VMStack_Read<int32_t>(at), r));
        // Nothing has been written at this point, so the caller can hand the same sp to the
        // general form. The same holds for the other null return.
        return nullptr;
    }
    if (typeByte == 0x55) {
        // Both operands are variables, so the left one lies 16 bytes above sp and receives the
        // result in place.
        uint8_t* const at = sp + 16;
        const uint32_t lk = VMStack_Read<uint32_t>(at + 12) & KIND_MASK;
        const uint32_t rk = VMStack_Read<uint32_t>(sp + 12) & KIND_MASK;
        if (number(lk)) {
            if (number(rk)) return writeReal(at, realOp(VMStack_Read<double>(at), VMStack_Read<double>(sp)));
            if (rk == VALUE_INT32)
                return writeReal(at, realOp(VMStack_Read<double>(at), static_cast<double>(VMStack_Read<int32_t>(sp))));
        } else if (lk == VALUE_INT32) {
            // An int32 converts to double exactly, so mixing it with a real loses nothing before
            // the operation itself.
            if (number(rk))
                return writeReal(at, realOp(static_cast<double>(VMStack_Read<int32_t>(at)), VMStack_Read<double>(sp)));
            if (rk == VALUE_INT32) return writeInt32(at, intOp(VMStack_Read<int32_t>(at), VMStack_Read<int32_t>(sp)));
        }
    }
    return nullptr;
}

// The general form: operands classified by kind.
[[gnu::noinline]] static uint8_t* AddGeneral(uint32_t word, uint8_t* sp, VMExecContext* ctx)
{
    // Takes what the shortcuts in DoAdd leave over, such as strings, int64 variables and refused
    // kinds.
    Binary b;
    ReadBinary(word, sp, &b);
    if (ReportRefusals(ctx, &b, "DoAdd", RefusalStyle::Scheme)) return PushResult(b.top, b.variable, Result());
    const VMOperand& l = b.l;
    const VMOperand& r = b.r;
    // Starts as OC_NONE and keeps that class if no case below matches, which is what the check
    // after the switch looks for.
    Result res;
    switch (Pair(l.cls, r.cls)) {
    case Pair(OC_NUMBER, OC_NUMBER): res = Number(l.d + r.d); break;
    // A number on either side makes a numeric result a number. Without one, int32 with int32 stays
    // 32-bit and wraps, while an int64 on either side widens the sum to 64 bits.
    case Pair(OC_NUMBER, OC_INT32): res = Number(l.d + r.i); break;
    case Pair(OC_NUMBER, OC_INT64): res = Number(l.d + static_cast<double>(r.l)); break;
    // The text is parsed as a real and then cut to 32 bits before the sum, so 1.5 + "2.7" gives
    // 1.5 + 2 = 3.5.
    case Pair(OC_NUMBER, OC_STRING): res = Number(l.d + VM_Trunc32(ParseRealReporting(r.s))); break;
    case Pair(OC_INT32, OC_NUMBER): res = Number(l.i + r.d); break;
    case Pair(OC_INT32, OC_INT32): res = Int32(Add32(l.i, r.i)); break;
    case Pair(OC_INT32, OC_INT64): res = Int64(Add64(l.i, r.l)); break;
    // The text is parsed as a 64-bit integer, but only its low 32 bits enter the sum, so the
    // result stays an int32.
    case Pair(OC_INT32, OC_STRING): res = Int32(Add32(l.i, static_cast<int32_t>(ParseInt64Reporting(r.s)))); break;
    case Pair(OC_INT64, OC_NUMBER): res = Number(static_cast<double>(l.l) + r.d); break;
    case Pair(OC_INT64, OC_INT32): res = Int64(Add64(l.l, r.i)); break;
    case Pair(OC_INT64, OC_INT64): res = Int64(Add64(l.l, r.l)); break;
    case Pair(OC_INT64, OC_STRING): res = Int64(Add64(l.l, ParseInt64Reporting(r.s))); break;
    // A string on the left is accepted only with another string on the right; with a number there
    // the pair has no case and ends in the error below.
    case Pair(OC_STRING, OC_STRING): res = String(Concatenate(l.s, r.s)); break;
    default: break;
    }
    // Has to follow the switch, whose cases still read the operand texts. It also runs for
    // unsupported pairs, so their strings are released before the error is raised.
    ReleaseStrings(&b);
    if (res.cls == OC_NONE) VM_FatalError(ctx, "DoAdd :: Execution Error");
    return PushResult(b.top, b.variable, res);
}

// Each path returns the new stack pointer: both operands are popped and one result is left.
QV_HANDLER(DoAdd)
{
    // The commonest raw pairs, without classifying.
    switch (Instr_TypeByte(word)) {
    // Equal-sized raw operands: the result replaces the left entry, and moving sp past the right
    // one completes the pop.
    case 0x22:
        VMStack_Write<int32_t>(sp + 4, Add32(VMStack_Read<int32_t>(sp + 4), VMStack_Read<int32_t>(sp)));
        return sp + 4;
    case 0x00:
        VMStack_Write<double>(sp + 8, VMStack_Read<double>(sp + 8) + VMStack_Read<double>(sp));
        return sp + 8;
    case 0x33:
        VMStack_Write<int64_t>(sp + 8, Add64(VMStack_Read<int64_t>(sp + 8), VMStack_Read<int64_t>(sp)));
        return sp + 8;
    case 0x23: // int32 left, int64 right
        // The int64 occupies sp to sp + 8 and the int32 the next 4 bytes, so the 8-byte result
        // must start at sp + 4 to end at sp + 12. It overlaps both operands, which works because
        // both are read before the write.
        VMStack_Write<int64_t>(sp + 4, Add64(VMStack_Read<int32_t>(sp + 8), VMStack_Read<int64_t>(sp)));
        return sp + 4;
    case 0x32: // int64 left, int32 right
        // The left int64 already sits at sp + 4, so here the result lands exactly on it.
        VMStack_Write<int64_t>(sp + 4, Add64(VMStack_Read<int64_t>(sp + 4), VMStack_Read<int32_t>(sp)));
        return sp + 4;
    case 0x20: // int32 left, number right
        VMStack_Write<double>(sp + 4, VMStack_Read<int32_t>(sp + 8) + VMStack_Read<double>(sp));
        return sp + 4;
    case 0x02: // number left, int32 right
        VMStack_Write<double>(sp + 4, VMStack_Read<double>(sp + 4) + VMStack_Read<int32_t>(sp));
        return sp + 4;
    default:
        // A null result means the entries are unchanged, so the general form below can decode them
        // again from the same sp.
        if (uint8_t* at = FastVariableArith(word, sp, Add32, [](double a, double b) { return a + b; })) return at;
        break;
    }
    return AddGeneral(word, sp, ctx);
}

// ---------------------------------------------------------------------------
// DoSub, DoDiv
// ---------------------------------------------------------------------------

// The general form: operands classified by kind.
[[gnu::noinline]] static uint8_t* SubGeneral(uint32_t word, uint8_t* sp, VMExecContext* ctx)
{
    Binary b;
    ReadBinary(word, sp, &b);
    if (ReportRefusals(ctx, &b, "DoSub", RefusalStyle::Scheme)) return PushResult(b.top, b.variable, Result());
    // Subtraction has no string rule, so a numeric text is used as a number: "7" - 2 gives the
    // number 5.0 even though the other operand is an integer.
    StringsToNumbers(ctx, &b, "DoSub :: Execution Engine - Cannot operate on string type", nullptr);
    const VMOperand& l = b.l;
    const VMOperand& r = b.r;
    Result res;
    switch (Pair(l.cls, r.cls)) {
    case Pair(OC_NUMBER, OC_NUMBER): res = Number(l.d - r.d); break;
    case Pair(OC_NUMBER, OC_INT32): res = Number(l.d - r.i); break;
    case Pair(OC_NUMBER, OC_INT64): res = Number(l.d - static_cast<double>(r.l)); break;
    case Pair(OC_INT32, OC_NUMBER): res = Number(l.i - r.d); break;
    // Wraps instead of overflowing: the smallest int32 minus 1 gives the largest one.
    case Pair(OC_INT32, OC_INT32): res = Int32(Sub32(l.i, r.i)); break;
    case Pair(OC_INT32, OC_INT64): res = Int64(Sub64(l.i, r.l)); break;
    case Pair(OC_INT64, OC_NUMBER): res = Number(static_cast<double>(l.l) - r.d); break;
    case Pair(OC_INT64, OC_INT32): res = Int64(Sub64(l.l, r.i)); break;
    case Pair(OC_INT64, OC_INT64): res = Int64(Sub64(l.l, r.l)); break;
    // Reached by classes that have no arithmetic rule here, such as a bool class operand; res then
    // stays OC_NONE.
    default: VM_FatalError(ctx, "DoSub:: Execution Error"); break;
    }
    return PushResult(b.top, b.variable, res);
}

QV_HANDLER(DoSub)
{
    // Only two raw pairs have a shortcut here. Other raw mixes, such as int32 with int64, fail the
    // variable test and go on to SubGeneral.
    switch (Instr_TypeByte(word)) {
    case 0x22:
        VMStack_Write<int32_t>(sp + 4, Sub32(VMStack_Read<int32_t>(sp + 4), VMStack_Read<int32_t>(sp)));
        return sp + 4;
    case 0x00:
        VMStack_Write<double>(sp + 8, VMStack_Read<double>(sp + 8) - VMStack_Read<double>(sp));
        return sp + 8;
    default:
        if (uint8_t* at = FastVariableArith(word, sp, Sub32, [](double a, double b) { return a - b; })) return at;
        break;
    }
    return SubGeneral(word, sp, ctx);
}

QV_HANDLER(DoDiv)
{
    Binary b;
    ReadBinary(word, sp, &b);
    if (ReportRefusals(ctx, &b, "DoDiv", RefusalStyle::Scheme)) return PushResult(b.top, b.variable, Result());
    StringsToNumbers(ctx, &b, "DoDiv :: Execution Engine - Cannot operate on string type",
                     "DoDiv :1: Execution Engine - Cannot operate on string type");
    const VMOperand& l = b.l;
    const VMOperand& r = b.r;
    Result res;
    const int pair = Pair(l.cls, r.cls);
    switch (pair) {
    // When either side is a number the division is done in floating point without a zero check, so
    // 1.0 / 0 follows IEEE rules and gives infinity. Only integer pairs report a division by zero.
    case Pair(OC_NUMBER, OC_NUMBER): res = Number(l.d / r.d); break;
    case Pair(OC_NUMBER, OC_INT32): res = Number(l.d / r.i); break;
    case Pair(OC_NUMBER, OC_INT64): res = Number(l.d / static_cast<double>(r.l)); break;
    case Pair(OC_INT32, OC_NUMBER): res = Number(l.i / r.d); break;
    case Pair(OC_INT64, OC_NUMBER): res = Number(static_cast<double>(l.l) / r.d); break;
    // Two integers divide as integers and drop the fraction: 7 / 2 is 3 and -7 / 2 is -3. The same
    // values with one side a number give 3.5 and -3.5.
    case Pair(OC_INT32, OC_INT32):
    case Pair(OC_INT32, OC_INT64):
    case Pair(OC_INT64, OC_INT32):
    case Pair(OC_INT64, OC_INT64): {
        // The result is 32-bit only if both operands are; one int64 is enough to divide and return
        // in 64 bits.
        const bool wide = pair != Pair(OC_INT32, OC_INT32);
        // The check must come before Div32 or Div64, which expect a non-zero divisor. After the
        // report, a 0 of the normal result class is pushed so the stack layout does not change.
        if (AsInt64(r) == 0) {
            VM_FatalError(ctx, "DoDiv :: Divide by zero");
            res = wide ? Int64(0) : Int32(0);
        } else {
            res = wide ? Int64(Div64(AsInt64(l), AsInt64(r))) : Int32(Div32(l.i, r.i));
        }
        break;
    }
    default: VM_FatalError(ctx, "DoDiv :: Execution Error"); break;
    }
    return PushResult(b.top, b.variable, res);
}

// ---------------------------------------------------------------------------
// DoMul
// ---------------------------------------------------------------------------

QV_HANDLER(DoMul)
{
    // Unlike DoAdd and DoSub, variables have no shortcut here and go through the full decoding
    // below.
    switch (Instr_TypeByte(word)) {
    case 0x22:
        VMStack_Write<int32_t>(sp + 4, Mul32(VMStack_Read<int32_t>(sp + 4), VMStack_Read<int32_t>(sp)));
        return sp + 4;
    case 0x00:
        VMStack_Write<double>(sp + 8, VMStack_Read<double>(sp + 8) * VMStack_Read<double>(sp));
        return sp + 8;
    default:
        break;
    }
    Binary b;
    ReadBinary(word, sp, &b);
    if (ReportRefusals(ctx, &b, "DoMul", RefusalStyle::Mul)) return PushResult(b.top, b.variable, Result());
    const VMOperand& l = b.l;
    const VMOperand& r = b.r;
    Result res;
    switch (Pair(l.cls, r.cls)) {
    case Pair(OC_NUMBER, OC_NUMBER): res = Number(l.d * r.d); break;
    case Pair(OC_NUMBER, OC_INT32): res = Number(l.d * r.i); break;
    case Pair(OC_NUMBER, OC_INT64): res = Number(l.d * static_cast<double>(r.l)); break;
    // A number times a string repeats the string, with the count cut to 32 bits: 2.9 * "ab" gives
    // "abab". The count has to be the left operand; a string on the left has no case.
    case Pair(OC_NUMBER, OC_STRING): res = String(Repeat(r.s, VM_Trunc32(l.d))); break;
    case Pair(OC_INT32, OC_NUMBER): res = Number(l.i * r.d); break;
    case Pair(OC_INT32, OC_INT32): res = Int32(Mul32(l.i, r.i)); break;
    case Pair(OC_INT32, OC_INT64): res = Int64(Mul64(l.i, r.l)); break;
    // No matching case exists for an int64 count, which therefore ends in the execution error.
    case Pair(OC_INT32, OC_STRING): res = String(Repeat(r.s, l.i)); break;
    case Pair(OC_INT64, OC_NUMBER): res = Number(static_cast<double>(l.l) * r.d); break;
    case Pair(OC_INT64, OC_INT32): res = Int64(Mul64(l.l, r.i)); break;
    case Pair(OC_INT64, OC_INT64): res = Int64(Mul64(l.l, r.l)); break;
    default: break;
    }
    // Runs after Repeat has copied the text it needs; the new record does not share the operand's
    // buffer.
    ReleaseStrings(&b);
    if (res.cls == OC_NONE) VM_FatalError(ctx, "DoMul :: Execution Error");
    return PushResult(b.top, b.variable, res);
}

// ---------------------------------------------------------------------------
// DoRem (integer quotient), DoMod
// ---------------------------------------------------------------------------

QV_HANDLER(DoRem)
{
    Binary b;
    ReadBinary(word, sp, &b);
    if (ReportRefusals(ctx, &b, "DoRem", RefusalStyle::Scheme)) return PushResult(b.top, b.variable, Result());
    StringsToNumbers(ctx, &b, "DoRem :: Execution Engine - Cannot operate on string type",
                     "DoRem :1: Execution Engine - Cannot operate on string type");
    const VMOperand& l = b.l;
    const VMOperand& r = b.r;
    // Computed after StringsToNumbers, which changes the class of string operands; an earlier
    // value would select the wrong case.
    const int pair = Pair(l.cls, r.cls);
    // The divisor's zero test: a number whose magnitude truncates to 0 in 32
    // bits, or an integer equal to 0.
    bool zero = false;
    bool supported = true;
    switch (r.cls) {
    // A divisor such as 0.5 counts as zero here, since the quotient is formed from truncated
    // operands and would otherwise divide by 0.
    case OC_NUMBER: zero = VM_Trunc32(r.d) == 0; break;
    case OC_INT32: zero = r.i == 0; break;
    case OC_INT64: zero = r.l == 0; break;
    default: supported = false; break;
    }
    if (l.cls != OC_NUMBER && l.cls != OC_INT32 && l.cls != OC_INT64) supported = false;
    // Classes are checked before anything else, so both switches on pair below cover the
    // combinations that can still occur.
    if (!supported) {
        VM_FatalError(ctx, "DoRem :: Execution Error");
        return PushResult(b.top, b.variable, Result());
    }
    Result res;
    // Sets a zero of the class the real quotient would have, which is what gets pushed if the
    // divisor is zero. A number with an int64 gives an int64 here, whereas DoDiv gives a number
    // for that pair.
    switch (pair) {
    case Pair(OC_NUMBER, OC_NUMBER): res = Number(0.0); break;
    case Pair(OC_NUMBER, OC_INT32): res = Number(0.0); break;
    case Pair(OC_NUMBER, OC_INT64): res = Int64(0); break;
    case Pair(OC_INT32, OC_NUMBER): res = Number(0.0); break;
    case Pair(OC_INT32, OC_INT32): res = Int32(0); break;
    case Pair(OC_INT32, OC_INT64): res = Int64(0); break;
    case Pair(OC_INT64, OC_NUMBER): res = Number(0.0); break;
    case Pair(OC_INT64, OC_INT32): res = Int64(0); break;
    case Pair(OC_INT64, OC_INT64): res = Int64(0); break;
    }
    if (zero) {
        VM_FatalError(ctx, "DoRem :: Divide by zero");
        return PushResult(b.top, b.variable, res);
    }
    switch (pair) {
    case Pair(OC_NUMBER, OC_NUMBER): {
        // Both operands are truncated before dividing, and the integer quotient is stored as a
        // number: 7.9 with 2.9 becomes 7 / 2 = 3.0.
        const int64_t d = VM_Trunc64(r.d);
        res = Number(static_cast<double>(Div64(VM_Trunc64(l.d), d)));
        break;
    }
    case Pair(OC_NUMBER, OC_INT32): res = Number(static_cast<double>(Div64(VM_Trunc64(l.d), r.i))); break;
    case Pair(OC_NUMBER, OC_INT64): res = Int64(Div64(VM_Trunc64(l.d), r.l)); break;
    // An int32 on the left divides in 32 bits, so the divisor is truncated to 32 bits, the same
    // conversion the zero test used.
    case Pair(OC_INT32, OC_NUMBER): res = Number(static_cast<double>(Div32(l.i, VM_Trunc32(r.d)))); break;
    case Pair(OC_INT32, OC_INT32): res = Int32(Div32(l.i, r.i)); break;
    case Pair(OC_INT32, OC_INT64): res = Int64(Div64(l.i, r.l)); break;
    case Pair(OC_INT64, OC_NUMBER): res = Number(static_cast<double>(Div64(l.l, VM_Trunc64(r.d)))); break;
    case Pair(OC_INT64, OC_INT32): res = Int64(Div64(l.l, r.i)); break;
    case Pair(OC_INT64, OC_INT64): res = Int64(Div64(l.l, r.l)); break;
    }
    return PushResult(b.top, b.variable, res);
}

QV_HANDLER(DoMod)
{
    Binary b;
    ReadBinary(word, sp, &b);
    if (ReportRefusals(ctx, &b, "DoMod", RefusalStyle::Scheme)) return PushResult(b.top, b.variable, Result());
    StringsToNumbers(ctx, &b, "DoMod :: Execution Engine - Cannot operate on string type", nullptr);
    const VMOperand& l = b.l;
    const VMOperand& r = b.r;
    const bool lOk = l.cls == OC_NUMBER || l.cls == OC_INT32 || l.cls == OC_INT64;
    const bool rOk = r.cls == OC_NUMBER || r.cls == OC_INT32 || r.cls == OC_INT64;
    if (!lOk || !rOk) {
        VM_FatalError(ctx, "DoMod :: Execution Error");
        return PushResult(b.top, b.variable, Result());
    }
    // A number divisor counts as zero when its magnitude is below 1e-10, so 0.5 is valid here
    // though DoRem reports it as zero.
    const bool zero = r.cls == OC_NUMBER ? std::fabs(r.d) < 1e-10 : AsInt64(r) == 0;
    Result res;
    if (l.cls == OC_NUMBER || r.cls == OC_NUMBER) {
        // fmod keeps the fraction and the sign of the dividend: 5.25 with 0.5 gives 0.25, and -7.5
        // with 2 gives -1.5. An int64 operand is first converted to double and may be rounded.
        res = Number(zero ? 0.0 : std::fmod(AsDouble(l), AsDouble(r)));
    } else if (l.cls == OC_INT32 && r.cls == OC_INT32) {
        res = Int32(zero ? 0 : Rem32(l.i, r.i));
    } else {
        res = Int64(zero ? 0 : Rem64(AsInt64(l), AsInt64(r)));
    }
    // The report comes after res has been set to a zero of the proper class, so the push below is
    // the same with or without an error.
    if (zero) VM_FatalError(ctx, "DoMod :: Divide by zero");
    return PushResult(b.top, b.variable, res);
}

// ---------------------------------------------------------------------------
// DoAnd, DoOr, DoXor
// ---------------------------------------------------------------------------

namespace {

enum class BitOp { And, Or, Xor };

// Works out the value only; the caller reports through its own text when supported comes back
// false. That flag is set on every path, so the caller need not initialise it.
Result Bitwise(BitOp op, const VMOperand& l, const VMOperand& r, bool* supported)
{
    // Works in 64 bits for all classes; narrower operands are sign-extended first, which leaves
    // the low 32 bits of the result unchanged.
    auto apply = [op](int64_t a, int64_t b) -> int64_t {
        switch (op) {
        case BitOp::And: return a & b;
        case BitOp::Or: return a | b;
        default: return a ^ b;
        }
    };
    *supported = true;
    switch (Pair(l.cls, r.cls)) {
    case Pair(OC_NUMBER, OC_NUMBER):
    case Pair(OC_NUMBER, OC_INT32):
    case Pair(OC_INT32, OC_NUMBER):
        // Numbers are truncated, combined as integers and returned as a number: 6.9 and 3 under
        // And give 6 & 3 = 2.0.
        return Number(static_cast<double>(apply(AsInt64(l), AsInt64(r))));
    case Pair(OC_NUMBER, OC_INT64):
    case Pair(OC_INT32, OC_INT64):
    case Pair(OC_INT64, OC_NUMBER):
    case Pair(OC_INT64, OC_INT32):
    case Pair(OC_INT64, OC_INT64):
        return Int64(apply(AsInt64(l), AsInt64(r)));
    case Pair(OC_INT32, OC_INT32):
        // Cutting back to 32 bits loses nothing: -1 & 255 is computed on sign-extended values and
        // yields 255.
        return Int32(static_cast<int32_t>(apply(l.i, r.i)));
    case Pair(OC_NUMBER, OC_BOOL):
    case Pair(OC_BOOL, OC_NUMBER): {
        // Leaves the outer switch, so Xor of a number and a bool ends as unsupported.
        if (op == BitOp::Xor) break;
        const VMOperand& n = l.cls == OC_NUMBER ? l : r;
        // The two class tests let one body serve both operand orders, which is possible because
        // And and Or are symmetric.
        const VMOperand& flag = l.cls == OC_BOOL ? l : r;
        // And takes the bool's 32-bit value, Or only a bool that is exactly 1.
        const int64_t bit = op == BitOp::And ? static_cast<int64_t>(flag.i) : (flag.i == 1 ? 1 : 0);
        return Number(static_cast<double>(apply(VM_Trunc64(n.d), bit)));
    }
    case Pair(OC_BOOL, OC_BOOL):
        // Two bools combine by truth value, not bit by bit: entries holding 2 and 1 give true
        // under And, where 2 & 1 would be 0.
        switch (op) {
        case BitOp::And: return Bool(l.i != 0 && r.i != 0);
        case BitOp::Or: return Bool(l.i != 0 || r.i != 0);
        default: return Bool((l.i != 0) != (r.i != 0));
        }
    default:
        break;
    }
    *supported = false;
    return Result();
}

uint8_t* BitwiseHandler(BitOp op, const char* name, const char* stringText, const char* errorText, uint32_t word,
                        uint8_t* sp, VMExecContext* ctx)
{
    Binary b;
    ReadBinary(word, sp, &b);
    if (ReportRefusals(ctx, &b, name, RefusalStyle::Scheme)) return PushResult(b.top, b.variable, Result());
    StringsToNumbers(ctx, &b, stringText, nullptr);
    bool supported;
    const Result res = Bitwise(op, b.l, b.r, &supported);
    // After this report res has class OC_NONE, so PushResult leaves an undefined variable or a raw
    // 0.0.
    if (!supported) VM_FatalError(ctx, "%s", errorText);
    return PushResult(b.top, b.variable, res);
}

} // namespace

QV_HANDLER(DoAnd)
{
    return BitwiseHandler(BitOp::And, "DoAnd", "DoAnd :: Execution Engine - Cannot operate on string type",
                          "DoAnd :: Execution Error", word, sp, ctx);
}

QV_HANDLER(DoOr)
{
    return BitwiseHandler(BitOp::Or, "DoOr", "DoOr :: Execution Engine - Cannot operate on string type",
                          "DoOr :: Execution Error", word, sp, ctx);
}

QV_HANDLER(DoXor)
{
    return BitwiseHandler(BitOp::Xor, "DoXor", "DoXor :: Execution Engine - Cannot operate on string type",
                          "DoXor :: Execution Error", word, sp, ctx);
}

// ---------------------------------------------------------------------------
// DoShl, DoShr
// ---------------------------------------------------------------------------

namespace {

uint8_t* ShiftHandler(bool left, uint32_t word, uint8_t* sp, VMExecContext* ctx)
{
    const char* name = left ? "DoShl" : "DoShr";
    Binary b;
    ReadBinary(word, sp, &b);
    // The two directions differ in how a refused right operand is worded, so the style is picked
    // here while the rest of the decoding is shared.
    if (ReportRefusals(ctx, &b, name, left ? RefusalStyle::ShlRight : RefusalStyle::Scheme))
        return PushResult(b.top, b.variable, Result());
    StringsToNumbers(ctx, &b,
                     left ? "DoShl :: Execution Engine - Cannot operate on string type"
                          : "DoShr :: Execution Engine - Cannot operate on string type",
                     nullptr);
    const VMOperand& l = b.l;
    const VMOperand& r = b.r;
    const bool lOk = l.cls == OC_NUMBER || l.cls == OC_INT32 || l.cls == OC_INT64;
    const bool rOk = r.cls == OC_NUMBER || r.cls == OC_INT32 || r.cls == OC_INT64;
    if (!lOk || !rOk) {
        VM_FatalError(ctx, left ? "DoShl :: Execution Error" : "DoShr :: Execution Error");
        return PushResult(b.top, b.variable, Result());
    }
    // Bit 15 of the word: the right shift clears the result's sign bit.
    const bool clearSign = (word & 0x8000u) != 0;
    // A number count is truncated first, so shifting by 2.9 shifts by 2.
    const int64_t count = AsInt64(r);

    auto shift64 = [&](int64_t value) -> int64_t {
        // Keeps the count within 0 to 63, since a larger or negative shift is undefined in C++. A
        // count of 64 therefore shifts by 0 and -1 shifts by 63.
        const unsigned n = static_cast<unsigned>(count & 63);
        if (left) return static_cast<int64_t>(static_cast<uint64_t>(value) << n);
        // The sign bit is copied in from the left; clearSign then clears only the topmost bit of
        // the result. With the flag, -8 shifted by 1 goes from -4 to 0x7FFFFFFFFFFFFFFC.
        const int64_t shifted = value >> n;
        return clearSign ? (shifted & INT64_MAX) : shifted;
    };
    auto shift32 = [&](int32_t value) -> int32_t {
        // In 32 bits only the low five bits of the count matter: 1 shifted left by 33 gives 2.
        const unsigned n = static_cast<unsigned>(count & 31);
        if (left) return static_cast<int32_t>(static_cast<uint32_t>(value) << n);
        const int32_t shifted = value >> n;
        return clearSign ? (shifted & INT32_MAX) : shifted;
    };

    Result res;
    if (l.cls == OC_INT32 && r.cls == OC_INT32) {
        res = Int32(shift32(l.i));
    } else if (l.cls == OC_INT32 && r.cls == OC_NUMBER) {
        // A 32-bit shift of the left operand with a number result.
        const int32_t v = shift32(l.i);
        // A right shift is read back as unsigned when it becomes a number: -8 shifted by 1 without
        // clearSign is -4 in 32 bits and is pushed as 4294967292.0. A left shift keeps its sign.
        res = Number(left ? static_cast<double>(v) : static_cast<double>(static_cast<uint32_t>(v)));
    } else if (l.cls == OC_NUMBER) {
        // A number on the left is shifted in 64 bits whatever the class of the count, and so can
        // move past bit 31, unlike an int32 on the left with a number count.
        const int64_t v = shift64(VM_Trunc64(l.d));
        res = Number(left ? static_cast<double>(v) : static_cast<double>(static_cast<uint64_t>(v)));
    } else if (r.cls == OC_NUMBER) {
        // int64 left, number count.
        const int64_t v = shift64(l.l);
        res = Number(left ? static_cast<double>(v) : static_cast<double>(static_cast<uint64_t>(v)));
    } else {
        // Covers the remaining integer pairs. An int32 with an int64 count is widened first, so 1
        // shifted left by 40 gives 2^40 and not the 32-bit result 256.
        res = Int64(shift64(AsInt64(l)));
    }
    return PushResult(b.top, b.variable, res);
}

} // namespace

QV_HANDLER(DoShl)
{
    return ShiftHandler(true, word, sp, ctx);
}

QV_HANDLER(DoShr)
{
    return ShiftHandler(false, word, sp, ctx);
}

// ---------------------------------------------------------------------------
// DoNeg, DoNot: in place on the top entry, by its declared type
// ---------------------------------------------------------------------------

namespace {

// A string that becomes a number (kind 0) for neg and not.
double StringOperandToNumber(VMExecContext* ctx, RefString* s, const char* handlerText)
{
    // Consumes the entry's string reference on both paths, so the caller must not use s
    // afterwards.
    double d = 0.0;
    if (String_ToReal(VM_StringText(s), &d)) {
        VM_ReleaseString(s);
        return d;
    }
    // The text is copied before the release so that the message can still show it.
    TextCopy copy;
    copy.Take(s);
    VM_ReleaseString(s);
    VM_Error("unable to convert string \"%s\" to float", copy.text);
    VM_FatalError(ctx, "%s", handlerText);
    return d;
}

// Returns sp unchanged except for a raw string, the one case where the entry changes size.
uint8_t* UnaryHandler(bool negate, uint32_t word, uint8_t* sp, VMExecContext* ctx)
{
    const char* stringText = negate ? "DoNeg :: Execution Engine - Cannot operate on string type"
                                    : "DoNot :: Execution Engine - Cannot operate on string type";
    // Inverting a number goes through a 64-bit integer, so 5.7 becomes ~5 = -6.0, while negation
    // keeps the fraction.
    auto number = [negate](double x) { return negate ? -x : static_cast<double>(~VM_Trunc64(x)); };
    switch (Instr_Type1(word)) {
    case VMT_DOUBLE:
        VMStack_Write<double>(sp, number(VMStack_Read<double>(sp)));
        return sp;
    case VMT_FLOAT: {
        const float x = VMStack_Read<float>(sp);
        VMStack_Write<float>(sp, negate ? -x : static_cast<float>(~VM_Trunc32(x)));
        return sp;
    }
    case VMT_INT: {
        const int32_t x = VMStack_Read<int32_t>(sp);
        // Subtracting from 0 with wrapping keeps the smallest int32 defined: its negation is
        // itself.
        VMStack_Write<int32_t>(sp, negate ? Sub32(0, x) : ~x);
        return sp;
    }
    case VMT_LONG: {
        const int64_t x = VMStack_Read<int64_t>(sp);
        VMStack_Write<int64_t>(sp, negate ? Sub64(0, x) : ~x);
        return sp;
    }
    case VMT_BOOL: {
        const int32_t x = VMStack_Read<int32_t>(sp);
        // Not on a raw bool is logical and gives 0 or 1, unlike the bitwise inversion of the
        // integer types; negation stays arithmetic, so 1 becomes -1.
        VMStack_Write<int32_t>(sp, negate ? Sub32(0, x) : (x == 0 ? 1 : 0));
        return sp;
    }
    case VMT_STRING: {
        // The 8-byte string entry grows into a 16-byte number variable.
        RefString* s = VMStack_Read<RefString*>(sp);
        const double d = number(StringOperandToNumber(ctx, s, stringText));
        // The entry must keep its upper end, so the extra 8 bytes are taken below it: a string at
        // sp to sp + 8 becomes a variable at sp - 8 to sp + 8. The string pointer was read and
        // released before this space is overwritten.
        sp -= 8;
        RValue v;
        RValue_SetReal(&v, d);
        // All 16 bytes are copied, flags included, because the lower half of the new entry held no
        // valid data.
        memcpy(sp, &v, 16);
        return sp;
    }
    case VMT_VARIABLE: {
        RValue v = VMStack_Read<RValue>(sp);
        const uint32_t kind = v.kind & KIND_MASK;
        switch (kind) {
        case VALUE_REAL:
        case VALUE_BOOL:
            VMStack_Write<double>(sp, number(v.real));
            return sp;
        case VALUE_INT32:
            // Only the low four payload bytes change; the kind word already says int32 and stays
            // valid.
            VMStack_Write<int32_t>(sp, negate ? Sub32(0, v.v32) : ~v.v32);
            return sp;
        case VALUE_INT64:
            VMStack_Write<int64_t>(sp, negate ? Sub64(0, v.v64) : ~v.v64);
            return sp;
        case VALUE_STRING: {
            const double d = number(StringOperandToNumber(ctx, v.str, stringText));
            VMStack_Write<double>(sp, d);
            // The payload changed from a pointer to a double, so the kind must change too;
            // otherwise later code would treat the number's bits as a string record.
            VMStack_Write<uint32_t>(sp + 12, VALUE_REAL);
            return sp;
        }
        default:
            break;
        }
        // Kinds that cannot be negated or inverted are reported, and the entry is left on the
        // stack as it was, still owning its contents. References have their own text only for
        // negation.
        if (negate) {
            switch (kind) {
            case VALUE_ARRAY: VM_FatalError(ctx, "DoNeg :1: illegal array use"); break;
            case VALUE_PTR: VM_FatalError(ctx, "DoNeg :1: illegal pointer use"); break;
            case VALUE_UNDEFINED: VM_FatalError(ctx, "DoNeg :1: undefined value"); break;
            case VALUE_REF: VM_FatalError(ctx, "DoNeg :1: illegal reference use"); break;
            default: VM_FatalError(ctx, "DoNeg :1: Malformed variable"); break;
            }
        } else {
            if (kind == VALUE_ARRAY) VM_FatalError(ctx, "DoNot :: illegal array use");
            else VM_FatalError(ctx, "DoNot :: Malformed variable");
        }
        return sp;
    }
    // Any other declared type passes through unchanged and without an error.
    default:
        return sp;
    }
}

} // namespace

QV_HANDLER(DoNeg)
{
    return UnaryHandler(true, word, sp, ctx);
}

QV_HANDLER(DoNot)
{
    return UnaryHandler(false, word, sp, ctx);
}
