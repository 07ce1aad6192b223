// Operands and expected results of the value instructions' table tests:
// an operand is a raw entry of a declared type or a variable holding a value
// of some kind; an expectation is a raw entry, a variable or error reports.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/vm/InterpreterHarness.h"
#include "vm/Opcodes.h"
#include "vm/RefArray.h"

namespace vmtest {

inline int32_t AddTestValue(const RValue& v)
{
    g_TestValues.push_back(v);
    return static_cast<int32_t>(g_TestValues.size() - 1);
}

// An operand: a raw entry of a declared type, or a variable (".v") holding a
// value of some kind.
struct Opnd {
    uint32_t type = 0;
    double d = 0;
    int64_t i = 0;
    std::string s;
    uint32_t kind = 0; // of a variable
    uint32_t tag = 0;  // of a reference
};

inline Opnd D(double v) { Opnd o; o.type = VMT_DOUBLE; o.d = v; return o; }
inline Opnd F(float v) { Opnd o; o.type = VMT_FLOAT; o.d = v; return o; }
inline Opnd I(int32_t v) { Opnd o; o.type = VMT_INT; o.i = v; return o; }
inline Opnd L(int64_t v) { Opnd o; o.type = VMT_LONG; o.i = v; return o; }
inline Opnd B(int32_t v) { Opnd o; o.type = VMT_BOOL; o.i = v; return o; }
inline Opnd S(const std::string& v) { Opnd o; o.type = VMT_STRING; o.s = v; return o; }
inline Opnd Var(uint32_t kind) { Opnd o; o.type = VMT_VARIABLE; o.kind = kind; return o; }
inline Opnd VD(double v) { Opnd o = Var(VALUE_REAL); o.d = v; return o; }
inline Opnd VBool(bool v) { Opnd o = Var(VALUE_BOOL); o.d = v ? 1 : 0; return o; }
inline Opnd VI(int32_t v) { Opnd o = Var(VALUE_INT32); o.i = v; return o; }
inline Opnd VL(int64_t v) { Opnd o = Var(VALUE_INT64); o.i = v; return o; }
inline Opnd VS(const std::string& v) { Opnd o = Var(VALUE_STRING); o.s = v; return o; }
inline Opnd VArr() { return Var(VALUE_ARRAY); }
inline Opnd VPtr() { Opnd o = Var(VALUE_PTR); o.i = 0x1000; return o; }
inline Opnd VUndef() { return Var(VALUE_UNDEFINED); }
inline Opnd VStruct() { Opnd o = Var(VALUE_OBJECT); o.i = 0x2000; return o; }
inline Opnd VRef(int32_t index = 3, uint32_t tag = 0x1000005) { Opnd o = Var(VALUE_REF); o.i = index; o.tag = tag; return o; }
// An array value of a record the test owns (arrays are released by count).
inline Opnd VArrOf(RefArray* array) { Opnd o = Var(VALUE_ARRAY); o.i = reinterpret_cast<intptr_t>(array); return o; }
inline Opnd VObj(uint32_t kind, int64_t payload) { Opnd o = Var(kind); o.i = payload; return o; }
inline Opnd VNull() { return Var(VALUE_NULL); }

inline std::string Escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Assembler line that pushes the operand (variables come from the value table).
inline std::string Push(const Opnd& o)
{
    switch (o.type) {
    case VMT_DOUBLE: return "push.d " + RealText(o.d) + "\n";
    case VMT_FLOAT: return "push.f " + RealText(o.d) + "\n";
    case VMT_INT: return "push.i " + std::to_string(o.i) + "\n";
    case VMT_LONG: return "push.l " + std::to_string(o.i) + "\n";
    case VMT_BOOL: return "push.b " + std::to_string(o.i) + "\n";
    case VMT_STRING: return "push.s \"" + Escape(o.s) + "\"\n";
    default: break;
    }
    RValue v;
    v.flags = 0;
    v.v64 = 0;
    switch (o.kind) {
    case VALUE_REAL: RValue_SetReal(&v, o.d); break;
    case VALUE_BOOL: RValue_SetBool(&v, o.d != 0); break;
    case VALUE_INT32: RValue_SetInt32(&v, static_cast<int32_t>(o.i)); break;
    case VALUE_INT64: RValue_SetInt64(&v, o.i); break;
    case VALUE_STRING: RValue_InitString(&v, o.s.c_str()); v.flags = 0; break;
    case VALUE_REF: RValue_SetRef(&v, o.tag, static_cast<int32_t>(o.i)); break;
    case VALUE_ARRAY:
        // The table holds one reference of a record the test made.
        v.v64 = o.i;
        v.kind = o.kind;
        RValue_AddRef(&v, &v);
        break;
    default:
        // Pointers and structs only need their payload: no handler follows
        // it before refusing or comparing it.
        v.v64 = o.i;
        v.kind = o.kind;
        break;
    }
    return "push.l.v $" + std::to_string(AddTestValue(v)) + "$\n";
}

// What the instruction must leave: a raw entry, a variable, or errors.
struct Expect {
    bool fatal = false;
    uint32_t type = 0;  // raw type, or VMT_VARIABLE
    uint32_t kind = 0;  // of a variable result
    double d = 0;
    int64_t i = 0;
    std::string s;
    std::vector<std::string> messages; // reports in order (the last ends the run when fatal)
    int32_t count = 1;                 // of a string result's record
};

inline Expect RD(double v) { Expect e; e.type = VMT_DOUBLE; e.d = v; return e; }
inline Expect RF(float v) { Expect e; e.type = VMT_FLOAT; e.d = v; return e; }
inline Expect RI(int32_t v) { Expect e; e.type = VMT_INT; e.i = v; return e; }
inline Expect RL(int64_t v) { Expect e; e.type = VMT_LONG; e.i = v; return e; }
inline Expect RB(int32_t v) { Expect e; e.type = VMT_BOOL; e.i = v; return e; }
inline Expect RS(const std::string& v) { Expect e; e.type = VMT_STRING; e.s = v; return e; }
inline Expect XD(double v, uint32_t kind = VALUE_REAL) { Expect e; e.type = VMT_VARIABLE; e.kind = kind; e.d = v; return e; }
inline Expect XI(int32_t v) { Expect e; e.type = VMT_VARIABLE; e.kind = VALUE_INT32; e.i = v; return e; }
inline Expect XL(int64_t v) { Expect e; e.type = VMT_VARIABLE; e.kind = VALUE_INT64; e.i = v; return e; }
inline Expect XS(const std::string& v) { Expect e; e.type = VMT_VARIABLE; e.kind = VALUE_STRING; e.s = v; return e; }
inline Expect Err(std::vector<std::string> messages) { Expect e; e.fatal = true; e.messages = std::move(messages); return e; }
inline Expect Err(const std::string& message) { return Err(std::vector<std::string>{message}); }
inline Expect With(Expect e, const std::string& message) { e.messages.push_back(message); return e; }
// A string result whose record the value table also holds.
inline Expect Shared(Expect e) { e.count = 2; return e; }

inline std::string Unable(const std::string& text, const char* to)
{
    return "unable to convert string \"" + text + "\" to " + to;
}

inline void CheckDouble(double got, double want)
{
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << got;
    else EXPECT_EQ(got, want);
}

inline void CheckEntry(const Captured& got, const Expect& e, bool variable)
{
    if (variable) {
        ASSERT_EQ(e.type, VMT_VARIABLE) << "the table must expect a variable result here";
        const RValue v = got.Value();
        ASSERT_EQ(v.kind, e.kind);
        switch (e.kind) {
        case VALUE_REAL:
        case VALUE_BOOL: CheckDouble(v.real, e.d); break;
        case VALUE_INT32: EXPECT_EQ(v.v32, e.i); break;
        case VALUE_INT64: EXPECT_EQ(v.v64, e.i); break;
        case VALUE_STRING:
            ASSERT_NE(v.str, nullptr);
            ASSERT_NE(v.str->text, nullptr);
            EXPECT_EQ(std::string(v.str->text), e.s);
            EXPECT_EQ(v.str->count, e.count);
            break;
        default: break;
        }
        return;
    }
    switch (e.type) {
    case VMT_DOUBLE: CheckDouble(got.Double(), e.d); break;
    case VMT_FLOAT: EXPECT_EQ(got.Float(), static_cast<float>(e.d)); break;
    case VMT_INT:
    case VMT_BOOL: EXPECT_EQ(got.Int(), e.i); break;
    case VMT_LONG: EXPECT_EQ(got.Long(), e.i); break;
    case VMT_STRING:
        ASSERT_NE(got.String(), nullptr);
        ASSERT_NE(got.String()->text, nullptr);
        EXPECT_EQ(std::string(got.String()->text), e.s);
        EXPECT_EQ(got.String()->count, e.count);
        break;
    default: ADD_FAILURE() << "bad expectation";
    }
}

} // namespace vmtest
