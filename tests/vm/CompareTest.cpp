// Comparison (set) and conversion (conv) instructions: the pairs of classes
// with the epsilon, NaN and infinity rules, string order, identity of
// objects, and every cell of the conversion table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/vm/InterpreterHarness.h"
#include "tests/vm/ValueCases.h"
#include "vm/Opcodes.h"
#include "vm/RefArray.h"

using namespace vmtest;

namespace {

// Runs rows of operands through the interpreter: each becomes a short assembler program that
// pushes its values, executes set or conv and captures what is left on the stack. CheckSet and
// CheckConv build the program, compare messages and captured entries, and rebuild the fixture
// between rows. The enumerators here are the comparison codes themselves: CheckSet prints them
// into the second byte of the immediate, so EQ becomes imm=0x300.
enum Kind { LT = 1, LE = 2, EQ = 3, NE = 4, GE = 5, GT = 6 };

struct SetCase {
    Opnd left;
    int kind;
    Opnd right;
    int expected;                       // -1: a fatal report
    std::vector<std::string> messages = {};
};

class CompareTest : public VMTest {
protected:
    // Messages are checked whether or not the run is expected to fail, since a row may report a
    // bad string and still produce a result.
    void CheckSet(const std::vector<SetCase>& cases)
    {
        for (const SetCase& c : cases) {
            SCOPED_TRACE(Describe(c));
            char imm[32];
            snprintf(imm, sizeof imm, " imm=0x%x00", c.kind);
            // The left operand is pushed first and the right ends on top, yet the suffixes name
            // the right type first. The row D(3), EQ, I(3) thus runs as set.i.d imm=0x300.
            const std::string program = Push(c.left) + Push(c.right) + "set" + kVMTypeSuffix[c.right.type] +
                                        kVMTypeSuffix[c.left.type] + imm + "\npush.g.v $4$\n";
            const bool ran = Run(program);
            EXPECT_EQ(g_Messages, c.messages);
            if (c.expected < 0) {
                EXPECT_FALSE(ran);
            } else {
                ASSERT_TRUE(ran);
                ASSERT_EQ(g_Captured.size(), 1u);
                EXPECT_EQ(g_Captured[0].Int(), c.expected);
            }
            // Running the fixture's steps by hand gives each row a fresh state, and the closing
            // SetUp pairs with the TearDown gtest runs after the test. A failed ASSERT above
            // leaves the function, so the table's remaining rows don't run.
            TearDown();
            SetUp();
        }
    }

    static std::string Describe(const SetCase& c)
    {
        return std::string(kVMTypeSuffix[c.left.type]) + "/" + std::to_string(c.left.kind) + " " +
               std::to_string(c.kind) + " " + kVMTypeSuffix[c.right.type] + "/" + std::to_string(c.right.kind) +
               " " + c.left.s + "|" + c.right.s;
    }
};

TEST_F(CompareTest, NumbersWithTheEpsilon)
{
    CheckSet({
        {D(0.1 + 0.2), EQ, D(0.3), 1},
        {D(1), EQ, D(1.000001), 1},
        {D(1), NE, D(1.000001), 0},
        {D(1), LT, D(1.0001), 1},
        {D(1), LT, D(1.000001), 0},
        {D(1.000001), LE, D(1), 1},
        {D(1.0001), LE, D(1), 0},
        {D(1), GE, D(1.000001), 1},
        {D(1), GT, D(1.000001), 0},
        {D(1.0001), GT, D(1), 1},
        // NaN against a number: unordered, only not-equal holds
        {D(NAN), EQ, D(NAN), 0},
        {D(NAN), NE, D(NAN), 1},
        {D(NAN), LT, D(1), 0},
        {D(NAN), GE, D(1), 0},
        // infinities of the same sign are equal
        {D(INFINITY), EQ, D(INFINITY), 1},
        {D(INFINITY), NE, D(INFINITY), 0},
        {D(INFINITY), GT, D(-INFINITY), 1},
        {D(-INFINITY), LT, D(INFINITY), 1},
        // a number against a bool: 0 or 1, NaN unordered
        {D(1), EQ, B(1), 1},
        {B(1), GT, D(0.5), 1},
        {D(NAN), NE, B(1), 1},
        {D(NAN), EQ, B(0), 0},
        // against integers: no NaN rule, every kind false with a NaN
        {D(3), EQ, I(3), 1},
        {D(2.5), LT, L(3), 1},
        {L(5), GT, D(4.5), 1},
        {D(NAN), EQ, I(3), 0},
        {D(NAN), NE, I(3), 0},
        {I(3), NE, D(NAN), 0},
        // a bool variable is a number
        {VBool(true), EQ, D(1), 1},
        {VD(2), EQ, VI(2), 1},
    });
}

// Bools keep their stored integer here: 3 doesn't equal true, and 2 and 1 are different bools. The
// wrap row subtracts 1 from INT64_MIN and gets INT64_MAX; the positive sign reads as greater, so
// LT is false.
TEST_F(CompareTest, IntegersAndBools)
{
    CheckSet({
        {I(1), EQ, B(1), 1},
        {I(3), EQ, B(1), 0},
        {B(1), GT, I(0), 1},
        {I(-1), LT, I(0), 1},
        {B(1), EQ, B(1), 1},
        {B(2), NE, B(1), 1},
        {L(1LL << 40), GT, I(5), 1},
        {I(5), LT, L(1LL << 40), 1},
        {L(7), EQ, B(1), 0},
        {L(-3), EQ, L(-3), 1},
        // the 64-bit difference wraps
        {L(INT64_MIN), LT, L(1), 0},
        {VI(4), EQ, VL(4), 1},
        // references compare by their index, whatever their tags
        {VRef(3, 0x1000005), EQ, VRef(3, 0x1000001), 1},
        {VRef(3), EQ, I(3), 1},
        {VRef(2), LT, VRef(3), 1},
    });
}

// A variable against an int32 constant (the loop test) takes a short path
// for numbers: the epsilon, no NaN rule, no int32 wrap, and every other kind
// still compared by the general rules.
TEST_F(CompareTest, VariableAgainstAnInteger)
{
    // INT32_MIN is below 1 because the difference isn't cut to 32 bits, where it would wrap to
    // INT32_MAX and flip the answer. NE with a NaN is false here, unlike NaN against a double. The
    // string row is parsed: 3 is less than 4.
    CheckSet({
        {VD(1.5), LT, I(2), 1},
        {VD(2.000001), EQ, I(2), 1},
        {VD(2.1), GT, I(2), 1},
        {VD(NAN), NE, I(0), 0},
        {VD(NAN), LT, I(0), 0},
        {VBool(true), EQ, I(1), 1},
        {VI(INT32_MIN), LT, I(1), 1},
        {VI(7), GE, I(7), 1},
        {VI(7), GT, I(7), 0},
        {VL(1LL << 40), GT, I(5), 1},
        {VS("3"), LT, I(4), 1},
    });
}

// The other operand picks the parser: float for a double or float, int64 for an int32, bool for a
// bool. If the text doesn't parse, an ordering reports it and uses 0, so "ten" is below 10 as 0 <
// 10, while equality stays silent and counts as unequal. Between strings, byte 0xc3 is 195 and
// sorts above z, 122; as a signed char it would be -61 and sort below.
TEST_F(CompareTest, StringsAgainstNumbersAndStrings)
{
    CheckSet({
        {D(10), EQ, S("10"), 1},
        {S("10"), EQ, D(10), 1},
        {D(10), EQ, S("ten"), 0},     // no message for equality
        {D(10), NE, S("ten"), 1},
        {S("ten"), LT, D(10), 1, {Unable("ten", "float")}}, // goes on with the parser's 0
        {I(10), LT, S("ten"), 0, {Unable("ten", "int64")}},
        {I(10), EQ, S("ten"), 0},
        {I(3), EQ, S("3"), 1},
        {L(3), LT, S("4"), 1},
        {D(NAN), NE, S("1"), 1},      // unordered
        {D(1), EQ, S("nan"), 0},
        {F(1.5f), EQ, S("1.5"), 1},
        {F(1.5f), LT, S("2"), 1},
        {F(1.5f), LT, S("x"), 0, {Unable("x", "float")}}, // 1.5 against the parser's 0
        {B(1), EQ, S("true"), 1},
        {B(0), EQ, S("1"), 0},
        {B(1), EQ, S("yes"), 0},
        {B(1), GT, S("yes"), 1, {Unable("yes", "bool")}},
        // strings: bytes, unsigned, no epsilon
        {S("abc"), LT, S("abd"), 1},
        {S("abc"), LT, S("abcd"), 1},
        {S(""), LT, S("a"), 1},
        {S("b"), GT, S("abc"), 1},
        {S("abc"), EQ, S("abc"), 1},
        {S("abc"), NE, S("abc"), 0},
        {S("abc"), EQ, S("abd"), 0},
        {S("abc"), GE, S("abc"), 1},
        {S("abc"), LE, S("abb"), 0},
        {S("\xc3\xa9"), GT, S("z"), 1},
        {VS("abc"), EQ, S("abc"), 1},
        {VS(""), EQ, S(""), 1},
    });
}

// A float beside a number or bool gets no numeric comparison: even 1 EQ 1 fails, and of these rows
// only NE is true. No message points out the mismatch.
TEST_F(CompareTest, FloatsCompareOnlyWithStrings)
{
    CheckSet({
        {F(1), EQ, D(1), 0},
        {F(1), NE, D(1), 1},
        {F(1), EQ, F(1), 0},
        {I(1), LT, F(2), 0},
        {F(1), GE, B(1), 0},
    });
}

TEST_F(CompareTest, ObjectsByIdentityArraysAndUndefined)
{
    RefArray* a = RefArray_Create();
    RefArray* b = RefArray_Create();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The heap decides which array has the lower address, so the two are sorted first; the LT row
    // for arrays needs a known order.
    const int64_t lower = reinterpret_cast<intptr_t>(a) < reinterpret_cast<intptr_t>(b) ? reinterpret_cast<intptr_t>(a) : reinterpret_cast<intptr_t>(b);
    const int64_t higher = lower == reinterpret_cast<intptr_t>(a) ? reinterpret_cast<intptr_t>(b) : reinterpret_cast<intptr_t>(a);
    // The object rows use invented addresses, which works because the address alone is compared.
    // 0x2000 against the number 8192 is unequal although the values match. In the malformed
    // messages the operand number counts from the top of the stack: 1 is the right operand, 2 the
    // left.
    CheckSet({
        {VObj(VALUE_OBJECT, 0x2000), EQ, VObj(VALUE_OBJECT, 0x2000), 1},
        {VObj(VALUE_OBJECT, 0x2000), EQ, VObj(VALUE_OBJECT, 0x3000), 0},
        {VObj(VALUE_OBJECT, 0x2000), LT, VObj(VALUE_OBJECT, 0x3000), 1},
        {VObj(VALUE_PTR, 0x3000), GT, VObj(VALUE_OBJECT, 0x2000), 1},
        {VObj(VALUE_OBJECT, 0x2000), EQ, D(8192), 0},
        {VObj(VALUE_OBJECT, 0x2000), NE, S("x"), 1},
        {VArrOf(a), EQ, VArrOf(a), 1},
        {VArrOf(a), EQ, VArrOf(b), 0},
        {VObj(VALUE_ARRAY, lower), LT, VObj(VALUE_ARRAY, higher), 1},
        {VArrOf(a), LT, VUndef(), 0},  // accepted: the other is undefined
        {VArrOf(a), EQ, D(1), 0},      // accepted for equality
        {VArrOf(a), NE, D(1), 1},
        {VArrOf(a), LT, D(1), -1, {"illegal array use"}},
        {S("a"), GE, VArrOf(a), -1, {"illegal array use"}},
        {VUndef(), EQ, VUndef(), 1},
        {VUndef(), NE, VUndef(), 0},
        {VUndef(), EQ, D(0), 0},
        {VUndef(), NE, D(0), 1},
        {VUndef(), LT, S("a"), 0},
        {VNull(), EQ, D(1), -1, {"DoSet :2: Malformed variable"}},
        {D(1), EQ, Var(VALUE_UNSET), -1, {"DoSet :1: Malformed variable"}},
        {Var(VALUE_ACCESSOR), NE, D(1), -1, {"DoSet :2: Malformed variable"}},
    });
    // Every compare released the copies it popped.
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(b->count, 1);
    RefArray_Free(a);
    RefArray_Free(b);
}

TEST_F(CompareTest, TheEpsilonIsTheEngineWideValue)
{
    // Widened so that 1.0 and 1.05, only 0.05 apart, fall within it, while 3 and 4 stay a full 1
    // apart and remain unequal.
    g_CompareEpsilon = 0.1;
    ASSERT_TRUE(Run("push.d 1.0\npush.d 1.05\nset.d.d imm=0x300\npush.g.v $4$\n"
                    "push.i 3\npush.i 4\nset.i.i imm=0x300\npush.g.v $4$\n"));
    EXPECT_EQ(g_Captured.at(0).Int(), 1);
    EXPECT_EQ(g_Captured.at(1).Int(), 0);
    // The smallest stored epsilon still tolerates rounding noise.
    g_CompareEpsilon = 0.00000000001;
    // The constants differ by about 5.6e-17, far under the 1e-11 set above, though an exact
    // comparison would tell them apart.
    ASSERT_TRUE(Run("push.d 0.30000000000000004\npush.d 0.3\nset.d.d imm=0x300\npush.g.v $4$\n"));
    EXPECT_EQ(g_Captured.at(0).Int(), 1);
}

// ---------------------------------------------------------------------------
// conv
// ---------------------------------------------------------------------------

struct ConvCase {
    Opnd source;
    uint32_t dest;
    Expect expect;
};

class ConvTest : public VMTest {
protected:
    // The 4321 pushed below the operand is read back last. It shows that conv replaced exactly one
    // entry even where source and result differ in size.
    void CheckConv(const std::vector<ConvCase>& cases)
    {
        for (const ConvCase& c : cases) {
            SCOPED_TRACE(std::string(kVMTypeSuffix[c.source.type]) + "/" + std::to_string(c.source.kind) + " -> " +
                         kVMTypeSuffix[c.dest] + " " + c.source.s + " " + RealText(c.source.d) + " " +
                         std::to_string(c.source.i));
            const std::string program = "push.i 4321\n" + Push(c.source) + "conv" + kVMTypeSuffix[c.source.type] +
                                        (c.dest < 10 ? kVMTypeSuffix[c.dest] : ".t10") + "\npush.g.v $" +
                                        std::to_string(c.dest) + "$\npush.g.v $2$\n";
            const bool ran = Run(program);
            EXPECT_EQ(g_Messages, c.expect.messages);
            if (c.expect.fatal) {
                EXPECT_FALSE(ran);
            } else {
                ASSERT_TRUE(ran);
                ASSERT_EQ(g_Captured.size(), 2u);
                CheckEntry(g_Captured[0], c.expect, c.dest == VMT_VARIABLE);
                EXPECT_EQ(g_Captured[1].Int(), 4321);
            }
            TearDown();
            SetUp();
        }
    }
};

// A bool variable holds its value as a real, 1 or 0; its kind sets it apart from a number.
Expect XB(bool v) { return XD(v ? 1 : 0, VALUE_BOOL); }

// Integers drop the fraction toward zero, so -2.7 gives -2 and 2147483647.9 still fits as
// INT32_MAX. A bool needs more than 0.5, so 0.5 itself is false. A float reaches double through an
// int32, 2.7 becoming 2, but reaches a variable whole. Text keeps six significant digits: 1234567
// turns into 1.23457e+06.
TEST_F(ConvTest, FromDoubleAndFloat)
{
    CheckConv({
        {D(2.5), VMT_DOUBLE, RD(2.5)},
        {D(2.5), VMT_FLOAT, RF(2.5f)},
        {D(2.7), VMT_INT, RI(2)},
        {D(-2.7), VMT_INT, RI(-2)},
        {D(1e20), VMT_INT, RI(INT32_MIN)},       // out of range: the most negative value
        {D(NAN), VMT_INT, RI(INT32_MIN)},
        {D(-2147483648.0), VMT_INT, RI(INT32_MIN)},
        {D(2147483647.9), VMT_INT, RI(INT32_MAX)},
        {D(2.7), VMT_LONG, RL(2)},
        {D(1e30), VMT_LONG, RL(INT64_MIN)},
        {D(-INFINITY), VMT_LONG, RL(INT64_MIN)},
        {D(0.5), VMT_BOOL, RB(0)},
        {D(0.51), VMT_BOOL, RB(1)},
        {D(2.5), VMT_VARIABLE, XD(2.5)},
        {D(0.1), VMT_STRING, RS("0.1")},
        {D(1234567.0), VMT_STRING, RS("1.23457e+06")},
        {F(2.7f), VMT_DOUBLE, RD(2)},            // through a 32-bit integer
        {F(2.5f), VMT_FLOAT, RF(2.5f)},
        {F(-2.7f), VMT_INT, RI(-2)},
        {F(3e9f), VMT_INT, RI(INT32_MIN)},
        {F(3e9f), VMT_LONG, RL(3000000000LL)},
        {F(0.6f), VMT_BOOL, RB(1)},
        {F(0.1f), VMT_VARIABLE, XD(static_cast<double>(0.1f))}, // widened exactly
        {F(2.5f), VMT_STRING, RS("2.5")},
    });
}

// Negative integers are false, since the bool test is greater than zero. An int64 narrows to its
// low 32 bits: 0x100000005 becomes 5. Precision is lost where the target lacks bits: 16777217 is
// 2^24 + 1 and becomes 16777216 as a float. A bool stored as 5 comes out as 1.
TEST_F(ConvTest, FromIntegersAndBools)
{
    CheckConv({
        {I(-3), VMT_DOUBLE, RD(-3)},
        {I(16777217), VMT_FLOAT, RF(16777216.0f)},
        {I(-3), VMT_INT, RI(-3)},
        {I(-1), VMT_LONG, RL(-1)},
        {I(-1), VMT_BOOL, RB(0)},
        {I(2), VMT_BOOL, RB(1)},
        {I(7), VMT_VARIABLE, XD(7)},             // a number, never kind 7
        {I(-7), VMT_STRING, RS("-7")},
        {L(1LL << 53 | 1), VMT_DOUBLE, RD(9007199254740992.0)},
        {L(1LL << 40), VMT_FLOAT, RF(1099511627776.0f)},
        {L(0x100000005LL), VMT_INT, RI(5)},
        {L(-5), VMT_LONG, RL(-5)},
        {L(-5), VMT_BOOL, RB(0)},
        {L(5), VMT_BOOL, RB(1)},
        {L(1LL << 40), VMT_VARIABLE, XL(1LL << 40)},
        {L(1LL << 40), VMT_STRING, RS("1099511627776")},
        {B(1), VMT_DOUBLE, RD(1)},
        {B(0), VMT_FLOAT, RF(0)},
        {B(5), VMT_INT, RI(1)},
        {B(5), VMT_LONG, RL(1)},
        {B(5), VMT_BOOL, RB(1)},
        {B(1), VMT_VARIABLE, XB(true)},           // kind 13
        {B(1), VMT_STRING, RS("true")},
        {B(0), VMT_STRING, RS("false")},
    });
}

// Text bound for an int32 is parsed as 64 bits and then cut: 4294967301 is 2^32 + 5, so 5 remains.
// Text that doesn't parse is reported, yet the conversion goes on and yields 0 or false.
TEST_F(ConvTest, FromStrings)
{
    CheckConv({
        {S("2.5"), VMT_DOUBLE, RD(2.5)},
        {S("x"), VMT_DOUBLE, With(RD(0), Unable("x", "float"))},
        {S("0.1"), VMT_FLOAT, RF(0.1f)},
        {S("4294967301"), VMT_INT, RI(5)},
        {S("x"), VMT_INT, With(RI(0), Unable("x", "int64"))},
        {S("-9000000000"), VMT_LONG, RL(-9000000000LL)},
        {S("TRUE"), VMT_BOOL, RB(1)},
        {S("0.2"), VMT_BOOL, RB(0)},
        {S("yes"), VMT_BOOL, With(RB(0), Unable("yes", "bool"))},
        {S("kept"), VMT_VARIABLE, XS("kept")},
        {S("kept"), VMT_STRING, RS("kept")},
        {VS("3"), VMT_DOUBLE, RD(3)},
        {VS("kept"), VMT_VARIABLE, Shared(XS("kept"))}, // the record moves: the table's and the entry's count
    });
}

// Objects and pointers convert by address, cut to 32 bits for an int, so 0x100002000 gives 0x2000.
// An object is refused as an int64 entry, yet a variable receives its address as an int64. Offset
// 20 in the last message is the length of the two pushes ahead of the conv.
TEST_F(ConvTest, FromVariables)
{
    CheckConv({
        {VD(2.5), VMT_INT, RI(2)},
        {VBool(true), VMT_DOUBLE, RD(1)},
        {VBool(true), VMT_VARIABLE, XD(1)},       // converts as a number
        {VI(7), VMT_DOUBLE, RD(7)},
        {VI(7), VMT_VARIABLE, XD(7)},
        {VRef(9), VMT_INT, RI(9)},
        {VL(-2), VMT_STRING, RS("-2")},
        {VL(-2), VMT_VARIABLE, XL(-2)},
        // addresses
        {VObj(VALUE_OBJECT, 0x2000), VMT_DOUBLE, RD(8192)},
        {VObj(VALUE_PTR, 0x2000), VMT_FLOAT, RF(8192)},
        {VObj(VALUE_OBJECT, 0x100002000LL), VMT_INT, RI(0x2000)},
        {VObj(VALUE_PTR, 0), VMT_BOOL, RB(0)},
        {VObj(VALUE_OBJECT, 0x2000), VMT_BOOL, RB(1)},
        {VObj(VALUE_OBJECT, 0x2000), VMT_VARIABLE, XL(0x2000)},
        {VObj(VALUE_PTR, 0x2000), VMT_STRING, RS("8192")},
        {VObj(VALUE_OBJECT, 0x2000), VMT_LONG, Err("DoConv :: Execution Error")},
        // undefined and null only become false
        {VUndef(), VMT_BOOL, RB(0)},
        {VNull(), VMT_BOOL, RB(0)},
        {VUndef(), VMT_DOUBLE, Err("DoConv :1: illegal undefined/null use")},
        {VNull(), VMT_STRING, Err("DoConv :1: illegal undefined/null use")},
        {Var(VALUE_UNSET), VMT_DOUBLE, Err("DoConv :1: Could not find variable")},
        {VArr(), VMT_DOUBLE, Err("DoConv :1: illegal array use")},
        {Var(VALUE_ACCESSOR), VMT_DOUBLE, Err("DoConv :1: Malformed variable")},
        // destinations that are no stack type
        {D(1), 10, Err("Malformed bytecode in qvrun_main: the instruction at offset 20 converts type 0 to type 10")},
    });
}

TEST_F(ConvTest, IntToVariableFastFormMatchesTheGenericConversion)
{
    ASSERT_TRUE(Run("push.i 9\npush.i -12\nconv.i.v\npush.g.v $5$\npush.i -12\nconv.i.v imm=0x100\npush.g.v $5$\n"
                    "push.g.v $2$\n"));
    // The index counts instructions, not bytes: entry 2 is the plain conv.i.v, which gets the fast
    // handler. The imm=0x100 on entry 5 keeps the second one on the generic handler, so one run
    // exercises both.
    ASSERT_EQ(m_image.Code()->codeRecord->handlers[2], DoConvIntToVar);
    ASSERT_EQ(m_image.Code()->codeRecord->handlers[5], DoConv);
    ASSERT_EQ(g_Captured.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(g_Captured[i].Value().kind, VALUE_REAL);
        EXPECT_EQ(g_Captured[i].Value().real, -12.0);
    }
    // The 9 pushed first must still lie underneath after both conversions.
    EXPECT_EQ(g_Captured[2].Int(), 9);
}

} // namespace
