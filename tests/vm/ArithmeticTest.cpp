// Arithmetic and bitwise instructions: every cell of each handler's operand
// matrix, the string rules and the error texts, as tables of programs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/vm/InterpreterHarness.h"
#include "tests/vm/ValueCases.h"
#include "vm/Error.h"
#include "vm/Opcodes.h"

using namespace vmtest;

namespace {

// One program of the tables. The left operand is pushed first and the right one lies on top of it,
// so a row reads in the order of the expression: {"sub", I(5), I(7), ...} means 5 - 7.
struct Case {
    const char* op;  // mnemonic, or "op imm=..." for the word's low bits
    Opnd left;
    Opnd right;
    Expect expect;
};

class ArithmeticTest : public VMTest {
protected:
    // Runs the rows one after another inside a single gtest test. RunCase expects exactly one
    // captured entry, so the fixture is cycled after each row. gtest's own SetUp comes before the
    // first row and its TearDown after the last, which keeps the calls paired. An ASSERT that
    // fails in RunCase leaves only that row, and the loop goes on with the next one on a fresh
    // fixture.
    void Check(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            // The trace lives until the end of this iteration, so a failure reported from inside
            // RunCase or CheckEntry carries the mnemonic and both operand types. Without it the
            // failures would all point at the same lines of RunCase.
            SCOPED_TRACE(Describe(c));
            RunCase(c);
            TearDown();
            SetUp();
        }
    }

    static std::string Describe(const Case& c)
    {
        return std::string(c.op) + " left " + kVMTypeSuffix[c.left.type] + "/" + std::to_string(c.left.kind) +
               " right " + kVMTypeSuffix[c.right.type] + "/" + std::to_string(c.right.kind);
    }

    // Turns a row into program text: push left, push right, the instruction, then a push.g.v whose
    // slot number tells the harness as which type to capture the top entry. For I(2) + I(3) the
    // middle of the program is "add.i.i" and the end is "push.g.v $2$".
    void RunCase(const Case& c)
    {
        std::string op = c.op;
        std::string extra;
        // A mnemonic with operand bits is split at its first space, because the type suffixes go
        // between the two parts. "shr imm=0x8000" with two int32 operands becomes "shr.i.i
        // imm=0x8000"; the rest keeps its leading space, so nothing has to be added when it is
        // appended.
        const size_t space = op.find(' ');
        if (space != std::string::npos) {
            extra = op.substr(space);
            op = op.substr(0, space);
        }
        // A variable on either side makes the result a variable, whatever kind it holds, so the
        // capture must use the variable type then. Otherwise the row's expected type is also the
        // type to capture with.
        const bool variable = c.left.type == VMT_VARIABLE || c.right.type == VMT_VARIABLE;
        const uint32_t captureType = variable ? static_cast<uint32_t>(VMT_VARIABLE) : c.expect.type;
        // The instruction names the type of the top entry first, so the right operand's suffix
        // precedes the left's: "a" + 1.0 is written add.d.s. Swapping them would make the handler
        // read both entries with the wrong type.
        const std::string program = Push(c.left) + Push(c.right) + op + kVMTypeSuffix[c.right.type] +
                                    kVMTypeSuffix[c.left.type] + extra + "\npush.g.v $" +
                                    std::to_string(captureType) + "$\n";
        const bool ran = Run(program);
        // The messages are compared before the outcome is looked at, because a run that succeeds
        // can report too: 1 + "x" answers 1 and still reports that "x" could not be converted.
        EXPECT_EQ(g_Messages, c.expect.messages);
        // A fatal row ends here. The run is expected to stop in the handler, ahead of the capture
        // instruction, so there is no entry to check.
        if (c.expect.fatal) {
            EXPECT_FALSE(ran);
            return;
        }
        ASSERT_TRUE(ran);
        // An ASSERT rather than an EXPECT, since the next line reads entry 0 and must not be
        // reached when nothing was captured.
        ASSERT_EQ(g_Captured.size(), 1u);
        CheckEntry(g_Captured[0], c.expect, variable);
    }
};

// Limits for the wrapping rows. Integer overflow is expected to wrap in two's complement: kI32Max
// + 1 gives kI32Min, and kI32Min / -1 gives kI32Min again.
constexpr int32_t kI32Min = INT32_MIN;
constexpr int32_t kI32Max = INT32_MAX;
constexpr int64_t kI64Min = INT64_MIN;
constexpr int64_t kI64Max = INT64_MAX;

// The refused variable kinds by the common scheme, on both sides.
std::vector<Case> SchemeRefusals(const char* op, const char* handler)
{
    // The number between the colons tells the side: ":1:" is the right operand on top of the
    // stack, ":2:" the left one below it. Handlers whose texts differ, such as mul on both sides
    // and shl on the right, list their refusals in their own tables instead.
    const std::string h = handler;
    return {
        {op, D(1), VArr(), Err(h + " :1: illegal array use")},
        {op, VArr(), D(1), Err(h + " :2: illegal array use")},
        {op, D(1), VPtr(), Err(h + " :1: illegal pointer use")},
        {op, VPtr(), I(1), Err(h + " :2: illegal pointer use")},
        {op, I(1), VUndef(), Err(h + " :1: undefined value")},
        {op, VUndef(), I(1), Err(h + " :2: undefined value")},
        {op, D(1), VStruct(), Err(h + " :1: Malformed variable")},
        {op, VNull(), D(1), Err(h + " :2: Malformed variable")},
        {op, D(1), VRef(), Err(h + " :1: Malformed variable")},
    };
}

TEST_F(ArithmeticTest, Add)
{
    // The result takes the wider type: a double on either side gives a double, int32 with int64
    // gives int64. A string beside a number is parsed first, and a text that does not parse counts
    // as 0 with a report, so 1 + "x" is 1. "4294967297" is 2^32 + 1, whose low 32 bits are 1,
    // hence 2 + 1 = 3. Two strings are joined, but a string on the left of a number is refused.
    std::vector<Case> cases = {
        // left number
        {"add", D(1.5), D(2.25), RD(3.75)},
        {"add", D(1.5), I(2), RD(3.5)},
        {"add", D(1.5), L(2), RD(3.5)},
        {"add", D(1.5), S("2.7"), RD(3.5)}, // the parsed text is truncated to an int32
        {"add", D(2), S("3"), RD(5)},
        {"add", D(1), S("x"), With(RD(1), Unable("x", "float"))},
        // left int32
        {"add", I(2), D(0.5), RD(2.5)},
        {"add", I(2), I(3), RI(5)},
        {"add", I(kI32Max), I(1), RI(kI32Min)},
        {"add", I(2), L(3), RL(5)},
        {"add", I(2), S("3"), RI(5)},
        {"add", I(2), S("4294967297"), RI(3)}, // the low 32 bits of the int64
        {"add", I(1), S("x"), With(RI(1), Unable("x", "int64"))},
        // left int64
        {"add", L(2), D(0.5), RD(2.5)},
        {"add", L(2), I(3), RL(5)},
        {"add", L(kI64Max), L(1), RL(kI64Min)},
        {"add", L(2), S("40"), RL(42)},
        // left string
        {"add", S("ab"), S("cd"), RS("abcd")},
        {"add", S(""), S(""), RS("")},
        {"add", S("a"), D(1), Err("DoAdd :: Execution Error")},
        {"add", S("a"), I(1), Err("DoAdd :: Execution Error")},
        {"add", S("a"), L(1), Err("DoAdd :: Execution Error")},
        // bool and float are not operands of add
        {"add", B(1), I(1), Err("DoAdd :: Execution Error")},
        {"add", D(1), B(1), Err("DoAdd :: Execution Error")},
        {"add", F(1), D(1), Err("DoAdd :: Execution Error")},
        // variables: the result is a variable of the result's kind
        {"add", VI(2), VI(3), XI(5)},
        {"add", I(2), VD(0.5), XD(2.5)},
        {"add", VI(2), L(3), XL(5)},
        {"add", VBool(true), VBool(true), XD(2)}, // bools add as numbers, kind 0
        {"add", VS("ab"), S("c"), XS("abc")},
        {"add", S("a"), VS("b"), XS("ab")},
        {"add", VD(1), VS("2"), XD(3)},
    };
    // The shared refusals run after the table through the same Check, so they are tested on
    // operands of the same program shape as the rows above.
    const std::vector<Case> refused = SchemeRefusals("add", "DoAdd");
    cases.insert(cases.end(), refused.begin(), refused.end());
    Check(cases);
}

// The shapes a compiler emits most (a variable and an int32 constant, two
// variables) take a short path for numbers: the same results as the general
// one, and the other kinds still reach it.
TEST_F(ArithmeticTest, VariableAndIntegerShapes)
{
    // The kinds decide the arithmetic. A bool variable adds as a number, so true + 2 is 3 with
    // kind real. Two int32 kinds wrap, so kI32Max + 2 is kI32Min + 1. As soon as a double takes
    // part the sum is made in double, and kI32Min - 1.0 is -2147483649 without wrapping. The
    // string and undefined rows show that refused kinds still give the general texts.
    Check({
        {"add", VD(1.5), I(2), XD(3.5)},
        {"add", VI(kI32Max), I(1), XI(kI32Min)},
        {"add", VBool(true), I(2), XD(3)},
        {"add", VL(5), I(1), XL(6)},
        {"add", VS("ab"), I(1), Err("DoAdd :: Execution Error")},
        {"add", VD(0.5), VD(0.25), XD(0.75)},
        {"add", VD(0.5), VI(2), XD(2.5)},
        {"add", VI(2), VD(0.5), XD(2.5)},
        {"add", VI(kI32Max), VI(2), XI(kI32Min + 1)},
        {"add", VI(2), VBool(true), XD(3)},
        {"add", VI(2), VL(3), XL(5)},
        {"sub", VD(1.5), I(2), XD(-0.5)},
        {"sub", VI(kI32Min), I(1), XI(kI32Max)},
        {"sub", VI(2), VD(0.5), XD(1.5)},
        {"sub", VD(2), VI(3), XD(-1)},
        {"sub", VI(5), VI(7), XI(-2)},
        {"sub", VL(5), VI(7), XL(-2)},
        // A variable and a double on top.
        {"add", VD(1.5), D(0.25), XD(1.75)},
        {"add", VI(2), D(0.5), XD(2.5)},
        {"add", VBool(true), D(0.5), XD(1.5)},
        {"add", VL(5), D(0.5), XD(5.5)},
        {"add", VS("ab"), D(1), Err("DoAdd :: Execution Error")},
        {"sub", VD(1), D(3), XD(-2)},
        {"sub", VI(kI32Min), D(1), XD(double(kI32Min) - 1)},
        {"sub", VUndef(), D(1), Err("DoSub :2: undefined value")},
    });
}

TEST_F(ArithmeticTest, SubAndDiv)
{
    // Unlike add, sub and div do not go on with 0 after a text that cannot be converted. Such a
    // row expects two messages in this order: the conversion report, then the handler's own text,
    // which ends the run.
    const std::string subString = "DoSub :: Execution Engine - Cannot operate on string type";
    const std::string divString = "DoDiv :: Execution Engine - Cannot operate on string type";
    // Texts that do convert become doubles, so "10" - 4 is 6 as a double even beside an int32.
    // Integer division truncates toward zero: 7 / 2 is 3 and -7 / 2 is -3. Dividing by zero is
    // fatal only between integers; doubles give infinity for 1 / 0 and NaN for 0 / 0. For a string
    // variable that fails to convert, div's text has ":1:" when it is the right operand and the
    // plain form when it is the left.
    std::vector<Case> cases = {
        {"sub", D(5), D(1.5), RD(3.5)},
        {"sub", D(5), I(2), RD(3)},
        {"sub", D(5), L(2), RD(3)},
        {"sub", I(5), D(0.5), RD(4.5)},
        {"sub", I(5), I(7), RI(-2)},
        {"sub", I(kI32Min), I(1), RI(kI32Max)},
        {"sub", I(5), L(7), RL(-2)},
        {"sub", L(5), D(0.5), RD(4.5)},
        {"sub", L(5), I(7), RL(-2)},
        {"sub", L(kI64Min), L(1), RL(kI64Max)},
        {"sub", S("10"), I(4), RD(6)},   // strings turn into numbers first
        {"sub", I(10), S("4"), RD(6)},
        {"sub", S("x"), I(1), Err({Unable("x", "float"), subString})},
        {"sub", B(1), D(1), Err("DoSub:: Execution Error")},
        {"sub", D(1), F(1), Err("DoSub:: Execution Error")},
        {"sub", VI(5), VI(7), XI(-2)},
        {"sub", VBool(true), D(3), XD(-2)},

        {"div", D(7), D(2), RD(3.5)},
        {"div", D(7), I(2), RD(3.5)},
        {"div", D(7), L(2), RD(3.5)},
        {"div", I(7), D(2), RD(3.5)},
        {"div", I(7), I(2), RI(3)},
        {"div", I(-7), I(2), RI(-3)},
        {"div", I(kI32Min), I(-1), RI(kI32Min)}, // wraps, never traps
        {"div", I(7), L(2), RL(3)},
        {"div", L(7), D(2), RD(3.5)},
        {"div", L(-7), I(2), RL(-3)},
        {"div", L(kI64Min), L(-1), RL(kI64Min)},
        {"div", D(1), D(0), RD(INFINITY)},
        {"div", D(0), D(0), RD(NAN)},
        {"div", I(7), I(0), Err("DoDiv :: Divide by zero")},
        {"div", I(7), L(0), Err("DoDiv :: Divide by zero")},
        {"div", L(7), I(0), Err("DoDiv :: Divide by zero")},
        {"div", S("9"), S("2"), RD(4.5)},
        {"div", D(1), S("x"), Err({Unable("x", "float"), divString})},
        {"div", D(1), VS("x"), Err({Unable("x", "float"), "DoDiv :1: Execution Engine - Cannot operate on string type"})},
        {"div", VS("x"), D(1), Err({Unable("x", "float"), divString})},
        {"div", B(1), D(1), Err("DoDiv :: Execution Error")},
        {"div", VI(7), VI(2), XI(3)},
    };
    // Both handlers use the common refusal texts, so their rows are built from the handler name
    // and appended to the same list.
    for (const auto& r : {SchemeRefusals("sub", "DoSub"), SchemeRefusals("div", "DoDiv")})
        cases.insert(cases.end(), r.begin(), r.end());
    Check(cases);
}

TEST_F(ArithmeticTest, Mul)
{
    // A number on the left of a string repeats it: 3.9 truncates to 3 copies, while 0 and -1 give
    // the empty string. An int64 count is refused, and so is a string on the left. 0x10000 *
    // 0x10000 is 2^32, whose low 32 bits are 0. The refusals at the end are spelled out because
    // mul's texts carry no handler name, and an array is worded differently on the right and on
    // the left.
    const std::vector<Case> cases = {
        {"mul", D(1.5), D(2), RD(3)},
        {"mul", D(1.5), I(2), RD(3)},
        {"mul", D(1.5), L(2), RD(3)},
        {"mul", D(3.9), S("ab"), RS("ababab")}, // the count is truncated
        {"mul", D(0), S("ab"), RS("")},
        {"mul", I(2), D(1.25), RD(2.5)},
        {"mul", I(6), I(7), RI(42)},
        {"mul", I(0x10000), I(0x10000), RI(0)},
        {"mul", I(6), L(7), RL(42)},
        {"mul", I(3), S("ab"), RS("ababab")},
        {"mul", I(-1), S("ab"), RS("")},
        {"mul", I(2), S(""), RS("")},
        {"mul", L(2), D(1.25), RD(2.5)},
        {"mul", L(6), I(7), RL(42)},
        {"mul", L(6), L(7), RL(42)},
        {"mul", L(3), S("ab"), Err("DoMul :: Execution Error")},
        {"mul", S("ab"), I(3), Err("DoMul :: Execution Error")},
        {"mul", S("ab"), D(3), Err("DoMul :: Execution Error")},
        {"mul", S("ab"), L(3), Err("DoMul :: Execution Error")},
        {"mul", S("ab"), S("c"), Err("DoMul :: Execution Error")},
        {"mul", B(1), D(2), Err("DoMul :: Execution Error")},
        {"mul", VI(3), VS("xy"), XS("xyxyxy")},
        {"mul", VI(6), VI(7), XI(42)},
        // refused kinds: no handler prefix, different words for each side
        {"mul", D(1), VArr(), Err("illegal array use")},
        {"mul", D(1), VPtr(), Err("illegal pointer use")},
        {"mul", D(1), VUndef(), Err("undefined value")},
        {"mul", D(1), VStruct(), Err("Variable is malformed")},
        {"mul", VArr(), D(1), Err("Variable is malformed")},
        {"mul", VPtr(), D(1), Err("illegal pointer use")},
        {"mul", VUndef(), D(1), Err("undefined value")},
        {"mul", VRef(), D(1), Err("Variable is malformed")},
    };
    Check(cases);
}

TEST_F(ArithmeticTest, RemAndMod)
{
    // Expected as the second message, after the conversion report, when a text that is not a
    // number reaches rem as a plain string.
    const std::string remString = "DoRem :: Execution Engine - Cannot operate on string type";
    // rem truncates both sides to integers and then divides: 7.9 rem 2.5 is 7 / 2 = 3. A divisor
    // between -1 and 1 therefore becomes 0 and is refused, as in 5 rem 0.5. mod keeps the fraction
    // when a double takes part: 5.5 mod 2 is 1.5. Its sign follows the left side, so -7 mod 3 is
    // -1. A double divisor as small as 0.00000000001 counts as zero in mod.
    std::vector<Case> cases = {
        // rem: integer quotient, numbers truncated first
        {"rem", D(7.9), D(2.5), RD(3)},
        {"rem", D(-7.9), I(2), RD(-3)},
        {"rem", D(7.9), L(2), RL(3)},
        {"rem", I(7), D(2.5), RD(3)},
        {"rem", I(7), I(2), RI(3)},
        {"rem", I(kI32Min), I(-1), RI(kI32Min)},
        {"rem", I(7), L(2), RL(3)},
        {"rem", L(7), D(2.9), RD(3)},
        {"rem", L(7), I(2), RL(3)},
        {"rem", L(kI64Min), L(-1), RL(kI64Min)},
        {"rem", D(5), D(0.5), Err("DoRem :: Divide by zero")},
        {"rem", I(5), D(-0.9), Err("DoRem :: Divide by zero")},
        {"rem", D(5), I(0), Err("DoRem :: Divide by zero")},
        {"rem", L(5), L(0), Err("DoRem :: Divide by zero")},
        {"rem", S("9"), I(2), RD(4)},
        {"rem", D(1), VS("x"), Err({Unable("x", "float"), "DoRem :1: Execution Engine - Cannot operate on string type"})},
        {"rem", S("x"), I(1), Err({Unable("x", "float"), remString})},
        {"rem", B(1), I(1), Err("DoRem :: Execution Error")},
        {"rem", I(1), F(1), Err("DoRem :: Execution Error")},
        // mod: fmod with a number on either side, else integer remainder
        {"mod", D(-7), D(3), RD(-1)},
        {"mod", D(5.5), I(2), RD(1.5)},
        {"mod", D(5.5), L(2), RD(1.5)},
        {"mod", I(-7), D(3), RD(-1)},
        {"mod", I(-7), I(3), RI(-1)},
        {"mod", I(kI32Min), I(-1), RI(0)},
        {"mod", I(7), L(3), RL(1)},
        {"mod", L(7), D(2.5), RD(2)},
        {"mod", L(-7), I(3), RL(-1)},
        {"mod", L(kI64Min), L(-1), RL(0)},
        {"mod", D(5.5), D(0.00000000001), Err("DoMod :: Divide by zero")},
        {"mod", D(5.5), I(0), Err("DoMod :: Divide by zero")},
        {"mod", I(5), I(0), Err("DoMod :: Divide by zero")},
        {"mod", L(5), L(0), Err("DoMod :: Divide by zero")},
        {"mod", S("x"), D(2), Err({Unable("x", "float"), "DoMod :: Execution Engine - Cannot operate on string type"})},
        {"mod", B(1), D(2), Err("DoMod :: Execution Error")},
        {"mod", VI(-7), VI(3), XI(-1)},
    };
    // Here too the refusals follow the common scheme on both sides, under each handler's own name.
    for (const auto& r : {SchemeRefusals("rem", "DoRem"), SchemeRefusals("mod", "DoMod")})
        cases.insert(cases.end(), r.begin(), r.end());
    Check(cases);
}

TEST_F(ArithmeticTest, AndOrXor)
{
    // 12 = 0b1100, 10 = 0b1010: and 8, or 14, xor 6.
    struct Cell {
        // One operand pair with its three answers, so that and, or and xor are tested on the same
        // operands and a difference between the handlers shows in one row.
        Opnd left, right;
        Expect andResult, orResult, xorResult;
    };
    // xor refuses a bool beside a number even where and and or accept it, so this expectation is
    // shared by the rows that pair the two.
    const Expect xorBoolError = Err("DoXor :: Execution Error");
    // Doubles are truncated first, so 12.9 and 10.2 act as 12 and 10. An int64 on either side
    // makes the result int64. An int32 is widened with its sign: -1 & 0x100000000 keeps the high
    // bit. Two bools count only as zero or not zero, so 2 xor 1 is 0. Beside a double, and uses
    // the bool's value (12 & -1 = 12), while or takes anything but 1 as 0 (12 | 0 = 12).
    const std::vector<Cell> cells = {
        {D(12.9), D(10.2), RD(8), RD(14), RD(6)},
        {D(12), I(10), RD(8), RD(14), RD(6)},
        {D(12), L(10), RL(8), RL(14), RL(6)},
        {D(13), B(1), RD(1), RD(13), xorBoolError},
        {D(12), B(-1), RD(12), RD(12), xorBoolError}, // and: the bool's value; or: 1 only for exactly 1
        {I(12), D(10), RD(8), RD(14), RD(6)},
        {I(12), I(10), RI(8), RI(14), RI(6)},
        {I(-1), L(0x100000000LL), RL(0x100000000LL), RL(-1), RL(~0x100000000LL)}, // sign-extended
        {I(12), B(1), Err("DoAnd :: Execution Error"), Err("DoOr :: Execution Error"), xorBoolError},
        {L(12), D(10), RL(8), RL(14), RL(6)},
        {L(12), I(10), RL(8), RL(14), RL(6)},
        {L(12), L(10), RL(8), RL(14), RL(6)},
        {L(12), B(1), Err("DoAnd :: Execution Error"), Err("DoOr :: Execution Error"), xorBoolError},
        {B(1), D(3), RD(1), RD(3), xorBoolError},
        {B(1), I(3), Err("DoAnd :: Execution Error"), Err("DoOr :: Execution Error"), xorBoolError},
        {B(1), L(3), Err("DoAnd :: Execution Error"), Err("DoOr :: Execution Error"), xorBoolError},
        {B(1), B(0), RB(0), RB(1), RB(1)},
        {B(2), B(1), RB(1), RB(1), RB(0)},
        {B(0), B(0), RB(0), RB(0), RB(0)},
        {S("12"), S("10"), RD(8), RD(14), RD(6)},
        {F(1), D(1), Err("DoAnd :: Execution Error"), Err("DoOr :: Execution Error"), Err("DoXor :: Execution Error")},
        {VI(12), VI(10), XI(8), XI(14), XI(6)},
        {VD(12), VL(10), XL(8), XL(14), XL(6)},
    };
    std::vector<Case> cases;
    // Each cell expands into three rows, which then run in fresh fixtures of their own.
    for (const Cell& c : cells) {
        cases.push_back({"and", c.left, c.right, c.andResult});
        cases.push_back({"or", c.left, c.right, c.orResult});
        cases.push_back({"xor", c.left, c.right, c.xorResult});
    }
    // Texts that are not numbers stay outside the cells, because their error names the handler and
    // could not be shared by the three answers.
    cases.push_back({"and", S("x"), D(1), Err({Unable("x", "float"), "DoAnd :: Execution Engine - Cannot operate on string type"})});
    cases.push_back({"or", D(1), S("y"), Err({Unable("y", "float"), "DoOr :: Execution Engine - Cannot operate on string type"})});
    cases.push_back({"xor", S("z"), D(1), Err({Unable("z", "float"), "DoXor :: Execution Engine - Cannot operate on string type"})});
    for (const auto& r : {SchemeRefusals("and", "DoAnd"), SchemeRefusals("or", "DoOr"), SchemeRefusals("xor", "DoXor")})
        cases.insert(cases.end(), r.begin(), r.end());
    Check(cases);
}

TEST_F(ArithmeticTest, ShlAndShr)
{
    // -8 >> 1 is -4, which read as an unsigned 64-bit number is 2^64 - 4. Doubles of that size are
    // 2048 or more apart, so the value rounds to 2^64 itself.
    const double two64 = 18446744073709551616.0;
    // The count is taken modulo the width of the shifted value: 3 << 66 shifts by 2 and gives 12,
    // while an int32 1 << 33 shifts by 1 and gives 2. An int64 count widens an int32, so the same
    // 1 << 33 is then 0x200000000. For shr, bit 15 clears the sign bit after the arithmetic shift:
    // the int32 -8 >> 1 is -4, or 0x7FFFFFFC with the bit set.
    std::vector<Case> cases = {
        // shl
        {"shl", D(3), D(2), RD(12)},
        {"shl", D(3), I(66), RD(12)},  // count modulo 64
        {"shl", D(-3), L(2), RD(-12)},
        {"shl", I(1), D(31), RD(-2147483648.0)}, // 32-bit shift, number from the signed value
        {"shl", I(1), I(33), RI(2)},   // count modulo 32
        {"shl", I(1), L(33), RL(0x200000000LL)},
        {"shl", L(1), D(63), RD(-9223372036854775808.0)},
        {"shl", L(1), I(40), RL(1LL << 40)},
        {"shl", L(1), L(65), RL(2)},
        {"shl", VI(1), VI(4), XI(16)},
        {"shl", B(1), I(1), Err("DoShl :: Execution Error")},
        {"shl", D(1), VArr(), Err("DoShl :: illegal array use")}, // right side: " :: "
        {"shl", D(1), VPtr(), Err("DoShl :: illegal pointer use")},
        {"shl", D(1), VUndef(), Err("DoShl :: undefined value")},
        {"shl", D(1), VStruct(), Err("DoShl :: Malformed variable")},
        {"shl", VUndef(), D(1), Err("DoShl :2: undefined value")},
        {"shl", VArr(), D(1), Err("DoShl :2: illegal array use")},
        {"shl", S("x"), D(1), Err({Unable("x", "float"), "DoShl :: Execution Engine - Cannot operate on string type"})},
        // shr: arithmetic, then bit 15 of the word clears the sign bit
        {"shr", L(-8), I(1), RL(-4)},
        {"shr imm=0x8000", L(-8), I(1), RL(0x7FFFFFFFFFFFFFFCLL)},
        {"shr", D(-8), D(1), RD(two64)}, // the unsigned reading of -4
        {"shr imm=0x8000", D(-8), D(1), RD(9223372036854775804.0)},
        {"shr", D(64), I(2), RD(16)},
        {"shr", D(64), L(2), RD(16)},
        {"shr", I(-8), D(1), RD(4294967292.0)}, // 32 bits read unsigned
        {"shr", I(-8), I(1), RI(-4)},
        {"shr imm=0x8000", I(-8), I(1), RI(0x7FFFFFFC)},
        {"shr", I(-8), L(1), RL(-4)},
        {"shr", L(-8), D(1), RD(two64)},
        {"shr", L(256), L(68), RL(16)},
        {"shr", S("x"), D(1), Err({Unable("x", "float"), "DoShr :: Execution Engine - Cannot operate on string type"})},
        {"shr", F(1), I(1), Err("DoShr :: Execution Error")},
    };
    // Only shr takes the common refusals. The texts of shl for its right side have " :: " in place
    // of ":1:", so its rows stand in the table above.
    const std::vector<Case> refused = SchemeRefusals("shr", "DoShr");
    cases.insert(cases.end(), refused.begin(), refused.end());
    Check(cases);
}

// ---------------------------------------------------------------------------
// neg and not work in place on the top entry
// ---------------------------------------------------------------------------

struct UnaryCase {
    // The bare mnemonic. CheckUnary appends the operand's type suffix twice, so "neg" on an int32
    // runs as neg.i.i.
    const char* op;
    Opnd operand;
    Expect expect;
};

class UnaryTest : public ArithmeticTest {
protected:
    // Runs each unary row on a stack that already holds 1234, and captures two entries afterwards:
    // the result and the one below. This shows that the instruction neither pops nor pushes too
    // much, also where a string entry is replaced by a variable of another size.
    void CheckUnary(const std::vector<UnaryCase>& cases)
    {
        for (const UnaryCase& c : cases) {
            SCOPED_TRACE(std::string(c.op) + " " + kVMTypeSuffix[c.operand.type] + "/" + std::to_string(c.operand.kind));
            // A ".s" operand comes back as a number variable.
            const uint32_t capture = c.expect.type;
            const std::string t = kVMTypeSuffix[c.operand.type];
            const std::string program =
                "push.i 1234\n" + Push(c.operand) + c.op + t + t + "\npush.g.v $" + std::to_string(capture) +
                "$\npush.g.v $2$\n";
            // Messages are compared for failing and succeeding rows alike; only a row that
            // succeeds has captures to look at.
            const bool ran = Run(program);
            EXPECT_EQ(g_Messages, c.expect.messages);
            if (c.expect.fatal) {
                EXPECT_FALSE(ran);
            } else {
                // This check stands in CheckUnary itself, so when it fails the remaining rows are
                // not run. gtest's TearDown still follows and closes the fixture.
                ASSERT_TRUE(ran);
                ASSERT_EQ(g_Captured.size(), 2u);
                CheckEntry(g_Captured[0], c.expect, capture == VMT_VARIABLE);
                // The entry below is untouched: the result took the operand's place.
                EXPECT_EQ(g_Captured[1].Int(), 1234);
            }
            // A new fixture per row, so the two captures counted above belong to this row alone.
            TearDown();
            SetUp();
        }
    }
};

TEST_F(UnaryTest, NegAndNot)
{
    const std::string negString = "DoNeg :: Execution Engine - Cannot operate on string type";
    const std::string notString = "DoNot :: Execution Engine - Cannot operate on string type";
    // neg wraps for kI32Min and turns a string into a real variable. not first truncates a number:
    // 1.7 becomes 1, and ~1 is -2. A bool entry is negated logically, so 5 gives 0, whereas a bool
    // variable gets the bitwise complement and keeps its kind: true becomes -2. The refusal texts
    // differ too: neg writes ":1:", not writes " :: " and calls undefined and pointer variables
    // malformed.
    CheckUnary({
        {"neg", D(2.5), RD(-2.5)},
        {"neg", F(1.5f), RF(-1.5f)},
        {"neg", I(5), RI(-5)},
        {"neg", I(kI32Min), RI(kI32Min)},
        {"neg", L(5), RL(-5)},
        {"neg", B(1), RB(-1)},
        {"neg", VD(2), XD(-2)},
        {"neg", VBool(true), XD(-1, VALUE_BOOL)}, // the kind stays
        {"neg", VI(5), XI(-5)},
        {"neg", VL(5), XL(-5)},
        {"neg", VS("5"), XD(-5)},
        {"neg", S("5"), XD(-5)},                    // the string entry grows into a variable
        {"neg", S("x"), Err({Unable("x", "float"), negString})},
        {"neg", VArr(), Err("DoNeg :1: illegal array use")},
        {"neg", VPtr(), Err("DoNeg :1: illegal pointer use")},
        {"neg", VUndef(), Err("DoNeg :1: undefined value")},
        {"neg", VRef(), Err("DoNeg :1: illegal reference use")},
        {"neg", VStruct(), Err("DoNeg :1: Malformed variable")},

        {"not", D(1.7), RD(-2)},
        {"not", F(1.7f), RF(-2)},
        {"not", I(0), RI(-1)},
        {"not", L(0), RL(-1)},
        {"not", B(0), RB(1)},
        {"not", B(5), RB(0)},
        {"not", VD(5), XD(-6)},
        {"not", VBool(true), XD(-2, VALUE_BOOL)},
        {"not", VI(0), XI(-1)},
        {"not", VL(7), XL(-8)},
        {"not", VS("5"), XD(-6)},
        {"not", S("5"), XD(-6)},
        {"not", VS("x"), Err({Unable("x", "float"), notString})},
        {"not", VArr(), Err("DoNot :: illegal array use")},
        {"not", VUndef(), Err("DoNot :: Malformed variable")},
        {"not", VPtr(), Err("DoNot :: Malformed variable")},
    });
}

TEST_F(UnaryTest, OtherTypeCodesAreLeftAlone)
{
    // Type codes that neither handler treats must leave the stack as it is: the 9 pushed first is
    // still on top after both instructions.
    ASSERT_TRUE(Run("push.i 9\nneg.e.e\nnot.t10.t10\npush.g.v $2$\n"));
    // at() throws when nothing was captured, so a missing capture fails the test instead of
    // reading outside the vector.
    EXPECT_EQ(g_Captured.at(0).Int(), 9);
}

TEST_F(ArithmeticTest, SuppressedFatalErrorEndsTheRun)
{
    // The handler still pops its operands and pushes an entry; the suppressed
    // fatal error then finishes the context.
    g_ErrorsSuppressed = true;
    // The left operand is a string and the right one a double, a pair that add refuses. Run
    // reports success although the program stopped early, so the outcome has to be read from the
    // flag and from the missing capture.
    ASSERT_TRUE(Run("push.i 5\npush.s \"a\"\npush.d 1.0\nadd.d.s\npopz.d\npush.g.v $2$\n"));
    EXPECT_TRUE(g_ErrorWhileSuppressed);
    // VM_FatalError ends the context: nothing after the add ran.
    EXPECT_TRUE(g_Captured.empty());
}

} // namespace
