// Operand decoding shared by the arithmetic, comparison and conversion
// handlers: the untagged stack entries by declared type, the class a
// variable's kind gives, and the explicit double-to-integer truncations.
#pragma once

#include <cstdint>
#include <cstring>

#include "vm/Opcodes.h"
#include "vm/RValue.h"
#include "vm/VMHandlers.h"

// Towards zero; NaN and values outside the width give its most negative
// integer (the result the interpreter defines for them).
inline int32_t VM_Trunc32(double d)
{
    if (d > -2147483649.0 && d < 2147483648.0) return static_cast<int32_t>(d);
    return INT32_MIN;
}
inline int64_t VM_Trunc64(double d)
{
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
    return INT64_MIN;
}

// Text of a string record (null record or text: ""), and its true length.
inline const char* VM_StringText(const RefString* s)
{
    return s != nullptr && s->text != nullptr ? s->text : "";
}
inline int32_t VM_StringLength(const RefString* s)
{
    return s != nullptr && s->text != nullptr ? (s->length & 0x7FFFFFFF) : 0;
}
inline void VM_ReleaseString(RefString* s)
{
    if (s != nullptr) RefString_Release(s);
}

// Operand classes of the arithmetic handlers.
enum VMOpClass : uint8_t {
    OC_NUMBER,
    OC_INT32,
    OC_INT64,
    OC_STRING,
    OC_BOOL,
    OC_FLOAT,
    OC_NONE,    // a type code that is no stack type: takes no room
    OC_REFUSED, // a variable of a refused kind (reported by the handler)
};

struct VMOperand {
    VMOpClass cls;
    bool variable;  // declared ".v"
    uint32_t kind;  // the variable's kind
    double d;
    float f;
    int32_t i;      // int32 and bool
    int64_t l;
    RefString* s;   // string: the entry's count, released by the handler
    RValue value;   // the whole variable
};

// Reads the entry of declared type `type` at p for the arithmetic handlers
// and returns its width.
inline uint32_t VM_ReadArithOperand(const uint8_t* p, uint32_t type, VMOperand* o)
{
    o->variable = false;
    o->kind = 0;
    o->s = nullptr;
    switch (type) {
    case VMT_DOUBLE:
        o->cls = OC_NUMBER;
        o->d = VMStack_Read<double>(p);
        return 8;
    case VMT_FLOAT:
        o->cls = OC_FLOAT;
        o->f = VMStack_Read<float>(p);
        return 4;
    case VMT_INT:
        o->cls = OC_INT32;
        o->i = VMStack_Read<int32_t>(p);
        return 4;
    case VMT_LONG:
        o->cls = OC_INT64;
        o->l = VMStack_Read<int64_t>(p);
        return 8;
    case VMT_BOOL:
        o->cls = OC_BOOL;
        o->i = VMStack_Read<int32_t>(p);
        return 4;
    case VMT_STRING:
        o->cls = OC_STRING;
        o->s = VMStack_Read<RefString*>(p);
        return 8;
    case VMT_VARIABLE: {
        o->variable = true;
        memcpy(static_cast<void*>(&o->value), p, 16);
        o->kind = o->value.kind & KIND_MASK;
        switch (o->kind) {
        case VALUE_REAL:
        case VALUE_BOOL:
            o->cls = OC_NUMBER;
            o->d = o->value.real;
            break;
        case VALUE_STRING:
            o->cls = OC_STRING;
            o->s = o->value.str;
            break;
        case VALUE_INT32:
            o->cls = OC_INT32;
            o->i = o->value.v32;
            break;
        case VALUE_INT64:
            o->cls = OC_INT64;
            o->l = o->value.v64;
            break;
        default:
            o->cls = OC_REFUSED;
            break;
        }
        return 16;
    }
    default:
        o->cls = OC_NONE;
        return 0;
    }
}

// A variable operand of a refused kind: releases what it holds (arrays and
// structs are the collector's; strings never reach here).
inline void VM_ReleaseRefused(VMOperand* o)
{
    if (o->cls == OC_REFUSED) RValue_Free(&o->value);
}
