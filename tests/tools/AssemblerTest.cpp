/*
 * Checks the bytecode assembler against the VM's own encoders and its lister. Most tests assemble
 * a short source, often with names from TestResolver, and compare the words of the code with what
 * Instr_Make, Instr_MakeBranch and VarRef_Make give. Several then list the code and assemble the
 * listing again, which ties the two text forms together. Other tests cover error messages, random
 * input and symbol files. The last part is built when QVASM_PATH is defined; it runs the finished
 * tools through the shell and checks their exit codes and captured output.
 */
#include "tools/qvasm/Assembler.h"

#include "tests/TempFolder.h"
#include "vm/Disassemble.h"
#include "vm/Opcodes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "tests/TestPath.h"

using qvasm::Assemble;
using qvasm::Assembly;
using qvasm::AssemblyNames;
using qvasm::MapResolver;

namespace {

// Returns a new resolver per call, so slots assigned during one assembly cannot leak into the
// next. The user variables are numbered from 100000 up; image_index has a low number, as a
// built-in does.
MapResolver TestResolver()
{
    MapResolver r;
    r.variables = {{"x", 100000}, {"score", 100001}, {"i", 100002}, {"image_index", 12}};
    r.functions = {{"show_debug_message", 5}, {"my_script", 100003}};
    return r;
}

// Appends the word in the host's byte order, the same order WordAt reads back, so expected and
// assembled bytes can be compared directly.
void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    uint8_t b[4];
    memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

// The 64-bit form, for double and long operands, which take two code words.
void Put64(std::vector<uint8_t>& out, uint64_t v)
{
    uint8_t b[8];
    memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
}

// The offset counts bytes, not words, and the caller keeps offset + 4 within the code. Copying
// with memcpy avoids an unaligned or wrongly typed read of the byte buffer.
uint32_t WordAt(const std::vector<uint8_t>& code, size_t offset)
{
    uint32_t w = 0;
    memcpy(&w, code.data() + offset, 4);
    return w;
}

// Gives one "line: message" row per error, or an empty string if there are none. It serves as the
// failure text of the Ok() checks.
std::string ErrorsOf(const Assembly& a)
{
    std::string out;
    for (const auto& e : a.errors) out += std::to_string(e.line) + ": " + e.message + "\n";
    return out;
}

// The listing's mnemonic-and-operand text of the instruction at `offset`
// (everything from column 36 of the line, without the line feed).
std::string ListedText(const std::vector<uint8_t>& code, int32_t offset, const DisassemblyNames* names)
{
    const std::string line =
        VM_DisassembleInstructionText(code.data(), offset, static_cast<int32_t>(code.size()), names);
    EXPECT_GE(line.size(), 48u);
    // The text starts at index 47 and the final line feed is dropped, so a line of 60 characters
    // gives 12. A line under 48 characters fails the check above and gives an empty string, which
    // keeps substr in range. The lines of ListCode are cut at 36 instead.
    return line.size() >= 48 ? line.substr(47, line.size() - 48) : std::string();
}

// Splits at runs of white space, so two listings that differ just in column padding compare equal.
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// `text` goes into the source, `bytes` is what must follow the instruction word, and `listed` is
// what the lister must print. The last two stay empty for an instruction without an operand.
struct Sample {
    std::string text;
    std::vector<uint8_t> bytes;
    std::string listed;
};

// One operand of each type as written, encoded (with the test resolver)
// and listed.
Sample OperandSample(uint8_t opcode, uint32_t type)
{
    Sample s;
    switch (type) {
    case VMT_DOUBLE: {
        // 2.5, like the -1.25 below, is exact in binary and in six decimals, so going from text to
        // bits and back loses nothing.
        const double d = 2.5;
        uint64_t bits;
        memcpy(&bits, &d, 8);
        Put64(s.bytes, bits);
        s.text = s.listed = "2.500000";
        break;
    }
    case VMT_FLOAT: {
        const float f = -1.25f;
        uint32_t bits;
        memcpy(&bits, &f, 4);
        Put32(s.bytes, bits);
        s.text = s.listed = "-1.250000";
        break;
    }
    case VMT_INT:
        // An int operand of call is a function id, and 5 is show_debug_message in TestResolver.
        // The lister prints the name, not the number.
        if (opcode == OP_CALL) {
            Put32(s.bytes, 5);
            s.text = s.listed = "show_debug_message";
        } else {
            Put32(s.bytes, static_cast<uint32_t>(-7));
            s.text = s.listed = "-7";
        }
        break;
    case VMT_LONG:
        // The value does not fit in 32 bits, so a lost or swapped high word would show.
        Put64(s.bytes, static_cast<uint64_t>(-123456789012LL));
        s.text = s.listed = "-123456789012";
        break;
    case VMT_BOOL:
        Put32(s.bytes, 1);
        s.text = s.listed = "true";
        break;
    case VMT_VARIABLE:
        // 100000 is the slot of x. The scope is not in this word but in the instruction's
        // immediate, which is why the round-trip test picks an immediate to suit the opcode.
        Put32(s.bytes, VARREF_NO_INDEX | VARREF_SCOPE_IMMEDIATE | 100000u);
        s.text = s.listed = "$x$";
        break;
    case VMT_STRING:
        // Operands of this type are indexes into the string table, and the first string of a
        // program gets 0. The function-name type below has its own table, which starts at 0 as
        // well.
        Put32(s.bytes, 0);
        s.text = s.listed = "\"hello\"";
        break;
    case VMT_FUNCNAME:
        Put32(s.bytes, 0);
        s.text = s.listed = "\"dbg\"";
        break;
    default:
        break;
    }
    return s;
}

// Type codes without a letter suffix are written by number, so 12 becomes ".t12". The lister
// prints nothing for those, which is why this differs from the listed mnemonic.
std::string SuffixSource(uint32_t type)
{
    return *VMType_Suffix(type) ? VMType_Suffix(type) : ".t" + std::to_string(type);
}

// One opcode can have many names: a named break is OP_BREAK with a negative sub-operation in its
// immediate. The opcode alone therefore does not identify an entry.
struct Mnemonic {
    uint8_t opcode;
    std::string name;
    int32_t breakSub; // the fixed immediate of a named break
};

std::vector<Mnemonic> AllMnemonics()
{
    std::vector<Mnemonic> all;
    for (const OpcodeInfo& info : kOpcodeTable)
        if (info.opcode != OP_BREAK) all.push_back({info.opcode, info.mnemonic, 0});
    // The named sub-operations run from -1 down to -kBreakNamedCount. OP_BREAK is left out of the
    // table walk above and comes in here once per name, then once more as the plain "break" with
    // immediate 0.
    for (int32_t sub = -1; sub >= -kBreakNamedCount; --sub) all.push_back({OP_BREAK, Break_Name(sub), sub});
    all.push_back({OP_BREAK, "break", 0});
    return all;
}

} // namespace

// Every opcode with every pair of type codes: assembling the written form
// gives the expected encoding, the listing shows the same mnemonic,
// suffixes and operand, and assembling the listing's text gives the same
// bytes when the text determines them (otherwise the same listing again).
TEST(Assembler, RoundTripOfEveryOpcodeAndTypeCombination)
{
    int combinations = 0, exact = 0;
    for (const Mnemonic& m : AllMnemonics()) {
        const uint8_t op = m.opcode;
        // Plain branches use the type bits for their offset, so there are no type pairs to try. An
        // opcode that has the operand flag too stays in this loop.
        if ((op & OPFLAG_BRANCH) && !(op & OPFLAG_OPERAND)) continue; // branches: below
        const int shown = Opcode_ShownTypeCount(op);
        for (uint32_t t1 = 0; t1 < 16; ++t1) {
            for (uint32_t t2 = 0; t2 < 16; ++t2) {
                std::string source = m.name;
                std::string listedMnemonic = m.name;
                const uint32_t types[2] = {t1, t2};
                std::string annotations;
                // Types the mnemonic shows become suffixes, and the rest become annotations. With
                // t1 = 12 and t2 = 3, an opcode showing one type is written "name.t12 t2=3", and
                // one showing none "name t1=12 t2=3".
                for (int i = 0; i < 2; ++i) {
                    if (i < shown) {
                        source += SuffixSource(types[i]);
                        listedMnemonic += VMType_Suffix(types[i]);
                    } else {
                        annotations += " t" + std::to_string(i + 1) + "=" + std::to_string(types[i]);
                    }
                }
                // Operand words follow when the opcode takes an operand and type 1 has a size;
                // otherwise the instruction is a single word.
                const bool operandWords = (op & OPFLAG_OPERAND) && VMType_OperandSize(t1) > 0;
                Sample operand;
                int32_t imm = op == OP_BREAK ? m.breakSub : 0;
                bool immShown = false;
                // This opcode keeps its value in the immediate field, so the sample has text but
                // no operand bytes.
                if (op == OP_PUSHI) {
                    operand.text = operand.listed = "-3";
                    imm = -3;
                    immShown = true;
                } else if (operandWords) {
                    operand = OperandSample(op, t1);
                    // A bare $x$ takes its scope from the opcode: -7 for locals, -5 for globals,
                    // -6 for built-ins and -1 (self) for the rest. A break is left out because its
                    // immediate already holds the sub-operation.
                    if (t1 == VMT_VARIABLE && op != OP_BREAK)
                        imm = op == OP_PUSHLOC ? -7 : op == OP_PUSHGLB ? -5 : op == OP_PUSHBLTN ? -6 : -1;
                } else if (!(op & OPFLAG_OPERAND) && t1 == VMT_IMMEDIATE) {
                    operand.text = operand.listed = "7";
                    imm = 7;
                    immShown = true;
                }
                // An immediate the text does not show is written out, even when it is 0. One
                // already given as the operand must not be repeated, since the assembler reports
                // an immediate given twice.
                if (op != OP_BREAK && !immShown) annotations += " imm=" + std::to_string(imm);
                // Without operand words the name "call" does not settle the opcode, so the source
                // gives the number as well; 217 is OP_CALL. The listing has no such note, hence
                // the exception for call further down.
                if (op == OP_CALL && !operandWords) annotations += " opcode=217";
                source += " " + operand.text + annotations;
                SCOPED_TRACE(source);
                ++combinations;

                MapResolver resolver = TestResolver();
                const Assembly first = Assemble(source, &resolver);
                ASSERT_TRUE(first.Ok()) << ErrorsOf(first);
                std::vector<uint8_t> expected;
                // The expected bytes come from the encoder and the sample, not from the source
                // text, so an error in parsing cannot hide in both sides of the comparison.
                Put32(expected, Instr_Make(op, t1, t2, imm));
                if (op & OPFLAG_OPERAND) expected.insert(expected.end(), operand.bytes.begin(), operand.bytes.end());
                ASSERT_EQ(first.code, expected);

                AssemblyNames names(first);
                const std::string listed = ListedText(first.code, 0, names.Hooks());
                ASSERT_EQ(listed.compare(0, listedMnemonic.size(), listedMnemonic), 0) << listed;
                // This has to hold before the substr calls below, as their lengths are unsigned
                // subtractions that would wrap on a short line.
                ASSERT_GE(listed.size(), listedMnemonic.size() + operand.listed.size()) << listed;
                EXPECT_EQ(listed.substr(listed.size() - operand.listed.size()), operand.listed) << listed;
                // What remains between mnemonic and operand may be nothing but spaces. It may also
                // be empty, because long break names touch their operand.
                const std::string gap = listed.substr(
                    listedMnemonic.size(), listed.size() - listedMnemonic.size() - operand.listed.size());
                EXPECT_EQ(gap.find_first_not_of(' '), std::string::npos) << listed;

                MapResolver again = TestResolver();
                const Assembly second = Assemble(listed, &again);
                ASSERT_TRUE(second.Ok()) << ErrorsOf(second) << listed;
                // The listing leaves out hidden types, hidden immediates and
                // unnamed type codes; it determines the bytes when those are
                // at the assembler's defaults.
                auto named = [](uint32_t t) { return t < 10 || t == 15; };
                // A listing fixes the bytes when its printed types have a suffix and a hidden type
                // 2 is 0, the assembler's default. With both types shown, type 2 may be any named
                // code.
                bool determined = named(t1) && (shown < 2 || named(t2)) && (shown == 2 || t2 == 0);
                // With no suffix shown, type 1 has to be read from the form of the operand, which
                // works for these six codes. A decimal such as -1.250000, for instance, does not
                // tell a float from a double.
                if (shown == 0) determined = determined && (t1 == 0 || t1 == 2 || t1 == 4 || t1 == 5 || t1 == 6 || t1 == 15);
                if (op == OP_CALL && !operandWords) determined = false;
                if (determined) {
                    ++exact;
                    EXPECT_EQ(second.code, first.code) << listed;
                } else {
                    // The same mnemonic, suffixes and operand; the padding
                    // may differ, as the lister counts columns by type count.
                    AssemblyNames secondNames(second);
                    EXPECT_EQ(Words(ListedText(second.code, 0, secondNames.Hooks())), Words(listed));
                }
            }
        }
    }
    // 256 is the 16 x 16 type pairs. From the opcode table the break row and the five branches go
    // out; the named breaks and the plain break come in.
    EXPECT_EQ(combinations, (kOpcodeCount - 1 - 5 + kBreakNamedCount + 1) * 256);
    // Determined: two-type opcodes with both types named (17 x 11 x 11), one-type
    // opcodes with a named type and type 2 at 0 (11 x 11, and 8 for call with
    // operand words), breaks whose operand form gives type 1 (12 x 6).
    EXPECT_EQ(exact, 17 * 121 + 11 * 11 + 8 + 12 * 6);
}

TEST(Assembler, BranchesRoundTrip)
{
    for (const char* mnemonic : {"b", "bt", "bf", "pushenv", "popenv"}) {
        SCOPED_TRACE(mnemonic);
        const std::string m = mnemonic;
        // Four adds fill 0x00-0x0c and `back` is the fifth, at 0x10. The branch at 0x14 goes back
        // one word (-1), the one at 0x18 goes to `fwd` at 0x1c (+1, with bit 23 set), and the one
        // at 0x1c goes to address 0, which is -0x1c / 4 = -7.
        const std::string source = "add.d.d\nadd.d.d\nadd.d.d\nadd.d.d\nback: add.d.d\n" + m + " back\n" + m +
                                   " fwd bit23\nfwd:\n" + m + " 0x00000000\n";
        const Assembly a = Assemble(source);
        ASSERT_TRUE(a.Ok()) << ErrorsOf(a);
        uint8_t opcode = 0;
        for (const OpcodeInfo& info : kOpcodeTable)
            if (m == info.mnemonic) opcode = info.opcode;
        ASSERT_EQ(a.code.size(), 32u);
        EXPECT_EQ(WordAt(a.code, 0x14), Instr_MakeBranch(opcode, -1));
        EXPECT_EQ(WordAt(a.code, 0x18), Instr_MakeBranch(opcode, 1, true));
        EXPECT_EQ(WordAt(a.code, 0x1c), Instr_MakeBranch(opcode, -7));

        const std::string listing = qvasm::ListCode(a.code, nullptr);
        // The lister prints the absolute target, not the offset, after padding the mnemonic to ten
        // columns.
        EXPECT_NE(listing.find(m + std::string(10 - m.size(), ' ') + "0x00000010\n"), std::string::npos) << listing;
        EXPECT_NE(listing.find(m + std::string(10 - m.size(), ' ') + "0x0000001c\n"), std::string::npos) << listing;

        // Reassembling the listing keeps every offset; only bit 23 is not shown.
        std::string text;
        std::istringstream lines(listing);
        // Cutting at column 36 leaves the instruction text alone. The targets in it are absolute,
        // so they still fit as long as each line assembles to its old size.
        for (std::string line; std::getline(lines, line);) text += line.substr(36) + "\n";
        const Assembly again = Assemble(text);
        ASSERT_TRUE(again.Ok()) << ErrorsOf(again) << text;
        std::vector<uint8_t> expected = a.code;
        const uint32_t withoutBit23 = WordAt(a.code, 0x18) & ~INSTR_BRANCH_BIT23;
        memcpy(expected.data() + 0x18, &withoutBit23, 4);
        EXPECT_EQ(again.code, expected);
    }

    const Assembly exitForm = Assemble("popenv exitform");
    ASSERT_TRUE(exitForm.Ok()) << ErrorsOf(exitForm);
    // The exit form has no target to compute an offset from, so the whole word is compared with a
    // constant.
    EXPECT_EQ(WordAt(exitForm.code, 0), 0xBBF00000u);
}

TEST(Assembler, ProgramWithNamesStringsAndFixups)
{
    const char* source = R"(# a small loop
start:
    push.i 5
    pop.v.i self.x          # the reference above an int value
    push.v global.score
    push.l.v i
    push.s "hello\n"
    push.s "world"
    push.s "hello\n"        # reused: same index
    push.ds "name"
    call.i show_debug_message argc=1
    popz.v
    call.i my_script argc=0
    push.v stack.x index
    pop.v.v other.score arrayform
    push.v $image_index$ scope=builtin
    dup.v swap=1,1
loop:
    push.i.e -1
    bt loop
    pushref 0x0E000005
    isstaticok
    b done
done:
    exit.i
)";
    MapResolver resolver = TestResolver();
    const Assembly a = Assemble(source, &resolver);
    ASSERT_TRUE(a.Ok()) << ErrorsOf(a);

    // A repeated string shares its entry, so three push.s give two strings. The push.ds text goes
    // into a table of its own.
    EXPECT_EQ(a.strings, (std::vector<std::string>{"hello\n", "world"}));
    EXPECT_EQ(a.nameStrings, (std::vector<std::string>{"name"}));

    // `offset` is the place of the operand word; the instruction that owns it starts four bytes
    // earlier. `scope` is the value expected in that instruction's immediate.
    struct Var {
        uint32_t offset;
        const char* name;
        uint32_t kind;
        int32_t scope;
        uint32_t slot;
    } const vars[] = {
        {0x0c, "x", 0x14, -1, 100000}, {0x14, "score", 0x14, -5, 100001}, {0x1c, "i", 0x14, -7, 100002},
        {0x58, "x", 0x00, 0, 100000},  {0x60, "score", 0x16, -2, 100001}, {0x68, "image_index", 0x14, -6, 12},
    };
    ASSERT_EQ(a.variables.size(), std::size(vars));
    for (size_t i = 0; i < std::size(vars); ++i) {
        SCOPED_TRACE(vars[i].name);
        EXPECT_EQ(a.variables[i].offset, vars[i].offset);
        EXPECT_EQ(a.variables[i].instructionOffset, vars[i].offset - 4);
        EXPECT_EQ(a.variables[i].name, vars[i].name);
        EXPECT_EQ(a.variables[i].kind, vars[i].kind);
        EXPECT_EQ(a.variables[i].scope, vars[i].scope);
        EXPECT_EQ(WordAt(a.code, vars[i].offset), VarRef_Make(vars[i].slot, vars[i].kind));
        EXPECT_EQ(Instr_Immediate(WordAt(a.code, vars[i].offset - 4)), vars[i].scope);
    }
    ASSERT_EQ(a.functions.size(), 2u);
    EXPECT_EQ(a.functions[0].offset, 0x44u);
    EXPECT_EQ(a.functions[0].name, "show_debug_message");
    EXPECT_EQ(a.functions[1].offset, 0x50u);
    EXPECT_EQ(a.functions[1].name, "my_script");
    // argc goes into the immediate, and the function id follows as the operand word. The calls sit
    // at 0x40 and 0x4c because popz.v between them takes one word and the first call two.
    EXPECT_EQ(WordAt(a.code, 0x40), Instr_Make(OP_CALL, VMT_INT, 0, 1));
    EXPECT_EQ(WordAt(a.code, 0x44), 5u);
    EXPECT_EQ(WordAt(a.code, 0x4c), Instr_Make(OP_CALL, VMT_INT, 0, 0));
    EXPECT_EQ(WordAt(a.code, 0x50), 100003u);
    EXPECT_EQ(WordAt(a.code, 0x08), Instr_Make(OP_POP, VMT_VARIABLE, VMT_INT, -1));
    EXPECT_EQ(WordAt(a.code, 0x24), 0u); // "hello\n"
    EXPECT_EQ(WordAt(a.code, 0x2c), 1u); // "world"
    EXPECT_EQ(WordAt(a.code, 0x34), 0u); // "hello\n" again
    EXPECT_EQ(WordAt(a.code, 0x38), Instr_Make(OP_PUSH, VMT_FUNCNAME, 0, 0));
    // swap=n,m puts n in the low 11 bits and m above them, with the top bit set: 1,1 gives 0x8000
    // + 0x800 + 1 = 0x8801.
    EXPECT_EQ(WordAt(a.code, 0x6c), Instr_Make(OP_DUP, VMT_VARIABLE, 0, 0x8000 | (1 << 11) | 1));
    // The .e suffix makes push.i a PUSHI, which holds -1 in its immediate and needs no operand
    // word.
    EXPECT_EQ(WordAt(a.code, 0x70), Instr_Make(OP_PUSHI, VMT_IMMEDIATE, 0, -1));
    EXPECT_EQ(WordAt(a.code, 0x74), Instr_MakeBranch(OP_BT, -1));
    EXPECT_EQ(WordAt(a.code, 0x78), Instr_Make(OP_BREAK, VMT_INT, 0, BREAK_PUSHREF));
    EXPECT_EQ(WordAt(a.code, 0x7c), 0x0E000005u);
    // A named break takes type 1 from its operand. pushref has an integer, so it becomes int with
    // a word after it; isstaticok has none here, so it becomes the immediate type and stays one
    // word long.
    EXPECT_EQ(WordAt(a.code, 0x80), Instr_Make(OP_BREAK, VMT_IMMEDIATE, 0, BREAK_ISSTATICOK));
    EXPECT_EQ(WordAt(a.code, 0x84), Instr_MakeBranch(OP_B, 1));
    EXPECT_EQ(WordAt(a.code, 0x88), Instr_Make(OP_EXIT, VMT_INT, 0, 0));
    EXPECT_EQ(a.code.size(), 0x8cu);

    ASSERT_EQ(a.labels.size(), 3u);
    // Copied into a map so that the comparison does not depend on the order in which the assembler
    // lists the labels.
    std::map<std::string, uint32_t> labels;
    for (const auto& l : a.labels) labels[l.name] = l.offset;
    EXPECT_EQ(labels, (std::map<std::string, uint32_t>{{"start", 0u}, {"loop", 0x70u}, {"done", 0x88u}}));

    // Without a resolver the names stay 0 in the code and only the fix-ups
    // carry them.
    const Assembly unresolved = Assemble(source);
    ASSERT_TRUE(unresolved.Ok()) << ErrorsOf(unresolved);
    EXPECT_EQ(unresolved.variables.size(), a.variables.size());
    // The kind bits are already set and just the slot is 0, so the word is not plain zero as the
    // function id below is.
    EXPECT_EQ(WordAt(unresolved.code, 0x0c), VarRef_Make(0, 0x14));
    EXPECT_EQ(WordAt(unresolved.code, 0x44), 0u);
}

// The compiled-code helpers are called by their "@@name@@"; anything else
// between at-signs is not a function name.
TEST(Assembler, HelperNamesInCalls)
{
    MapResolver resolver;
    resolver.functions = {{"@@throw@@", 41}, {"@@NewQVLArray@@", 42}};
    const Assembly a = Assemble("call.i @@throw@@ argc=1\ncall.i @@NewQVLArray@@ argc=0\nexit.i\n", &resolver);
    ASSERT_TRUE(a.Ok()) << ErrorsOf(a);
    EXPECT_EQ(WordAt(a.code, 0), Instr_Make(OP_CALL, VMT_INT, 0, 1));
    EXPECT_EQ(WordAt(a.code, 4), 41u);
    EXPECT_EQ(WordAt(a.code, 12), 42u);
    ASSERT_EQ(a.functions.size(), 2u);
    EXPECT_EQ(a.functions[0].name, "@@throw@@");
    EXPECT_EQ(a.functions[1].name, "@@NewQVLArray@@");
    // The lister prints the name back, and that reassembles.
    const AssemblyNames names(a);
    const std::string listing = qvasm::ListCode(a.code, names.Hooks());
    EXPECT_NE(listing.find("@@throw@@"), std::string::npos) << listing;
    std::string text;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) text += line.substr(36) + "\n";
    const Assembly again = Assemble(text, &resolver);
    ASSERT_TRUE(again.Ok()) << ErrorsOf(again) << text;
    ASSERT_EQ(again.functions.size(), 2u);
    EXPECT_EQ(again.functions[0].name, "@@throw@@");
    EXPECT_EQ(WordAt(again.code, 4), 41u); // the listing does not show the argument count

    // All have a valid argc, so the name must be what fails: no closing signs, nothing between the
    // signs, an open end, a space inside, and a digit at the start.
    for (const char* bad : {"call.i @@ argc=0", "call.i @@@@ argc=0", "call.i @@x argc=0", "call.i @@x y@@ argc=0",
                            "call.i @@1x@@ argc=0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Assemble(bad, &resolver).Ok());
    }
    // This name is well formed, so it gets as far as the resolver and fails there with a different
    // kind of error.
    EXPECT_EQ(Assemble("call.i @@typeof@@ argc=1", &resolver).errors.at(0).message, "unknown function '@@typeof@@'");
}

TEST(Assembler, UserSlotsFollowFirstUse)
{
    MapResolver resolver;
    resolver.assignUserSlots = true;
    // b is met first and gets 100000, a gets 100001, and the second b finds its old slot again.
    // Instructions here are eight bytes long, which puts the operand words at 4, 12 and 20.
    const Assembly a = Assemble("push.v self.b\npush.v self.a\npop.v.v self.b\n", &resolver);
    ASSERT_TRUE(a.Ok()) << ErrorsOf(a);
    EXPECT_EQ(VarRef_Slot(WordAt(a.code, 4)), 100000u);
    EXPECT_EQ(VarRef_Slot(WordAt(a.code, 12)), 100001u);
    EXPECT_EQ(VarRef_Slot(WordAt(a.code, 20)), 100000u);
}

TEST(Assembler, ListerQuirksReassemble)
{
    struct Case {
        const char* text;
        uint32_t word;
        // The low 27 bits hold the slot and the five above them the kind. kind=31 gives 31 << 27 =
        // 0xF8000000, and $42$ gives slot 0x2A under the usual 0xA0000000. `index` takes the top
        // bit away, leaving 0x20000000, while plus100000 and bit27 add 0x40000000 and 0x08000000.
        uint32_t operand;
    } const cases[] = {
        // Long break names run into their operand in the listing.
        {"isstaticok5", Instr_Make(OP_BREAK, VMT_INT, 0, BREAK_ISSTATICOK), 5},
        {"restorearef$x$", Instr_Make(OP_BREAK, VMT_VARIABLE, 0, BREAK_RESTOREAREF), 0xA0000000u | 100000u},
        {"restoreareftrue", Instr_Make(OP_BREAK, VMT_BOOL, 0, BREAK_RESTOREAREF), 1},
        // A reference whose scope is on the stack lists as $unknown$.
        {"push.v $unknown$", Instr_Make(OP_PUSH, VMT_VARIABLE, 0, 0), 0x80000000u},
        {"push.v $42$", Instr_Make(OP_PUSH, VMT_VARIABLE, 0, -1), 0xA000002Au},
        {"push.s @7", Instr_Make(OP_PUSH, VMT_STRING, 0, 0), 7},
        {"push.v self.x kind=31", Instr_Make(OP_PUSH, VMT_VARIABLE, 0, -1), 0xF8000000u | 100000u},
        {"push.v x plus100000 bit27 scope=3", Instr_Make(OP_PUSH, VMT_VARIABLE, 0, 3), 0xE8000000u | 100000u},
        {"push.b.v argument.x index", Instr_Make(OP_PUSHBLTN, VMT_VARIABLE, 0, -15), 0x20000000u | 100000u},
        {"pop.v self.x", Instr_Make(OP_POP, VMT_VARIABLE, 10, -1), 0xA0000000u | 100000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MapResolver resolver = TestResolver();
        const Assembly a = Assemble(c.text, &resolver);
        ASSERT_TRUE(a.Ok()) << ErrorsOf(a);
        ASSERT_EQ(a.code.size(), 8u);
        EXPECT_EQ(WordAt(a.code, 0), c.word);
        EXPECT_EQ(WordAt(a.code, 4), c.operand);
    }
    // pop with one suffix and no operand: the suffix is type 2.
    const Assembly pop = Assemble("pop.v");
    ASSERT_TRUE(pop.Ok()) << ErrorsOf(pop);
    // Code 10 stands in for the type the text leaves out: type 1 here, type 2 in the "pop.v
    // self.x" row above.
    EXPECT_EQ(WordAt(pop.code, 0), Instr_Make(OP_POP, 10, VMT_VARIABLE, 0));
    EXPECT_EQ(pop.code.size(), 4u);
}

TEST(Assembler, ErrorsNameTheLineAndTheProblem)
{
    // Several rows sit just past a limit. b 0x1000000 is 0x400000 words away, while a signed
    // 23-bit offset ends at 0x3FFFFF. 40000 is above the 16-bit maximum of 32767, and 0x100000000
    // is one more than 32 bits can hold.
    struct Case {
        const char* source;
        int line;
        const char* message;
    } const cases[] = {
        {"frob 1", 1, "unknown mnemonic 'frob'"},
        {"\nb nowhere", 2, "undefined label 'nowhere'"},
        {"push.i abc", 1, "bad operand 'abc' for 'push': expected a 32-bit integer"},
        {"push.d 1.5x", 1, "bad operand '1.5x' for 'push': expected a number"},
        {"push.b maybe", 1, "bad operand 'maybe' for 'push': expected true, false or a 32-bit integer"},
        {"push.s hello", 1, "bad operand 'hello' for 'push': expected a quoted string"},
        {"push.v 12", 1, "bad operand '12' for 'push': expected a variable ($name$, name or scope.name)"},
        {"push.v nowhere.x", 1, "bad operand 'nowhere.x' for 'push': expected a variable ($name$, name or scope.name)"},
        {"call.i 1.5", 1, "bad operand '1.5' for 'call': expected a function name or a 32-bit id"},
        {"push.i 99999999999", 1, "bad operand '99999999999' for 'push': expected a 32-bit integer"},
        {"push.s \"abc", 1, "unterminated string"},
        {"push.s \"a\\qb\"", 1, "unknown escape '\\q' in string"},
        {"push.v $abc", 1, "unterminated $name$"},
        {"push.v.v.v $x$", 1, "'push' takes 1 type suffix; give hidden types with t2= in 'push.v.v.v'"},
        {"push.q 1", 1, "bad type suffix '.q' in 'push.q'"},
        {"add.i.d 5", 1, "'add' takes no operand here (got '5')"},
        {"push.v", 1, "missing operand for 'push'"},
        {"b", 1, "missing operand for 'b'"},
        {"x:\nx: exit.i", 2, "label 'x' defined twice"},
        {"push.i.e 5 imm=3", 1, "the immediate is given twice (imm= and immediate)"},
        {"push.v self.x scope=2", 1, "the immediate is given twice (scope= and the scope prefix)"},
        {"push.i.e 40000", 1, "bad immediate '40000': expected a 16-bit integer"},
        {"chkindex imm=3", 1, "imm= is not allowed on 'chkindex' (the sub-operation is the immediate)"},
        {"break imm=-3", 1, "break sub-operation -3 has a name: write 'popaf'"},
        {"pop.v.v self.x kind=3 index", 1,
         "kind= cannot be combined with index, arrayform, plus100000, bit27 or a stack. prefix"},
        {"add.i.i index", 1, "index, arrayform, plus100000, bit27 and kind= are only for variable operands"},
        {"add.i.i t2=v", 1, "t2= is not allowed: type 2 is given by the suffix"},
        {"b 0x6", 1, "branch target 6 is not a multiple of 4 bytes away"},
        {"b 0x1000000", 1, "branch target out of range (23-bit word offset)"},
        {"b x t1=v\nx:", 1, "branches have no types (their offset fills bits 0-22)"},
        {"b x exitform\nx:", 1, "exitform is only for popenv"},
        {"popenv x exitform\nx:", 1, "popenv exitform takes no target"},
        {"dup.v swap=1", 1, "bad swap= '1': expected n,m with n 0-2047 and m 0-15"},
        {"add.i.i argc=1", 1, "argc= is only for call"},
        {"push.i.e 1 foo=2", 1, "unknown annotation 'foo='"},
        {"push.i.e 1 imm=", 1, "annotation 'imm=' needs a value"},
        {"call.v opcode=12", 1, "opcode=12 is not an opcode listed as 'call'"},
        {".frob", 1, "unknown directive '.frob'"},
        {".word 0x100000000", 1, "bad .word value '0x100000000': expected a 32-bit integer"},
        {"push.s \"x\"y", 1, "unexpected text after string: 'y'"},
        {"push.i.e 1 2", 1, "unexpected '2' after the operand of 'push.i'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const Assembly a = Assemble(c.source);
        // Exactly one error per source, so a row also shows that a faulty line brings no follow-up
        // errors with it.
        ASSERT_EQ(a.errors.size(), 1u) << ErrorsOf(a);
        EXPECT_EQ(a.errors[0].line, c.line);
        EXPECT_EQ(a.errors[0].message, c.message);
    }

    // Resolver failures, and every faulty line reported in one pass.
    MapResolver resolver = TestResolver();
    const Assembly a = Assemble("call.i nosuch argc=1\npush.i 1\npush.v self.nobody\nfrob\n", &resolver);
    ASSERT_EQ(a.errors.size(), 3u) << ErrorsOf(a);
    EXPECT_EQ(a.errors[0].line, 1);
    EXPECT_EQ(a.errors[0].message, "unknown function 'nosuch'");
    EXPECT_EQ(a.errors[1].line, 3);
    EXPECT_EQ(a.errors[1].message, "unknown variable 'nobody'");
    EXPECT_EQ(a.errors[2].line, 4);
}

TEST(Assembler, GarbageInputNeverCrashes)
{
    // Mostly halves of tokens: a lone quote, an annotation without its value, a number too large,
    // bytes that are not valid UTF-8. Joined at random, they produce input that breaks off in odd
    // places.
    static const char* const kPieces[] = {
        "push", ".v", ".i", ".ds", ".t12", "pop", "call", "b", "isstaticok", "break", "dup", " ", " ", "  ",
        "$", "\"", "\\", "#", ":", "=", "imm=", "t1=", "swap=", ",", "-", "0x", "7", "99999999999999999999",
        "1.5", "self.", "stack.", "x", "@", "kind=", "index", "exitform", "bit23", "\t", "\xC3", "\x80", ".word",
    };
    // The seed is fixed, and the remainder is used in place of a library distribution, so the same
    // sources come up with each standard library and a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string source;
        const int lines = 1 + static_cast<int>(rng() % 4);
        for (int l = 0; l < lines; ++l) {
            const int pieces = static_cast<int>(rng() % 8);
            for (int p = 0; p < pieces; ++p) source += kPieces[rng() % std::size(kPieces)];
            source += '\n';
        }
        MapResolver resolver = TestResolver();
        resolver.assignUserSlots = (round & 1) != 0;
        // Every third round runs without a resolver. Among the others, odd rounds assign new user
        // slots and even rounds report unknown names, so the three ways of handling names are
        // mixed.
        const Assembly a = Assemble(source, round % 3 ? &resolver : nullptr);
        for (const auto& e : a.errors) {
            EXPECT_GE(e.line, 1) << source;
            // Each line ends in a line feed, so the empty text after the last one can still count
            // as a line; hence the + 1.
            EXPECT_LE(e.line, lines + 1) << source;
            EXPECT_FALSE(e.message.empty());
        }
        if (a.Ok()) {
            EXPECT_EQ(a.code.size() % 4, 0u) << source;
            AssemblyNames names(a);
            // The text is not looked at. The call shows that code accepted from random input can
            // also be walked by the lister.
            qvasm::ListCode(a.code, names.Hooks());
        }
    }
}

TEST(Assembler, SymbolFiles)
{
    MapResolver r;
    std::vector<qvasm::Diagnostic> errors;
    EXPECT_TRUE(qvasm::LoadSymbols("# names\nvar x 100004\nfunc f 7\n\nvar y 3 # builtin\n", r, errors));
    EXPECT_EQ(r.variables.at("x"), 100004);
    EXPECT_EQ(r.variables.at("y"), 3);
    EXPECT_EQ(r.functions.at("f"), 7);
    // One past the highest user slot loaded, 100004, so names assigned later do not collide. The
    // built-in at 3 does not affect it.
    EXPECT_EQ(r.nextUserSlot, 100005);
    // 134217728 is 2^27, the first value too large for the slot field. The errors are added to the
    // same vector, which the first load left empty, so the count of 3 belongs to this call.
    EXPECT_FALSE(qvasm::LoadSymbols("var x\nvar z 134217728\nfoo a 1\n", r, errors));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].line, 1);
    EXPECT_EQ(errors[1].message, "slot id 134217728 does not fit in 27 bits");
    EXPECT_EQ(errors[2].line, 3);
}

#ifdef QVASM_PATH
namespace {
// Binary mode keeps the bytecode bytes as they are. A file that cannot be opened gives an empty
// string, which then fails the comparison in the caller.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
} // namespace

TEST(AssemblerTool, WritesBytecodeAndReportsErrors)
{
    const TempFolder temp("qvasm");
    const std::string dir = temp.Path();
    const std::string good = dir + "qvasm_good.asm", bad = dir + "qvasm_bad.asm", sym = dir + "qvasm.sym";
    const std::string out = dir + "qvasm_good.bin", log = dir + "qvasm.log", err = dir + "qvasm.err";
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // tool starts.
    std::ofstream(good) << "push.v self.x\ncall.i show_debug_message argc=1\nexit.i\n";
    std::ofstream(bad) << "push.i 1\nfrob\nb nowhere\n";
    std::ofstream(sym) << "func show_debug_message 5\n";

    const std::string tool = TestPath(QVASM_PATH);
    // The listing goes to the log and the messages to the error file, so the two can be checked
    // apart.
    int rc = std::system((tool + " -l -s " + sym + " -o " + out + " " + good + " >" + log + " 2>" + err).c_str());
    // std::system returns a wait status, not an exit code. WEXITSTATUS means something just when
    // the process ended normally, so that is asserted first.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0) << ReadAll(err);
    const std::string bytes = ReadAll(out);
    std::vector<uint8_t> expected;
    Put32(expected, Instr_Make(OP_PUSH, VMT_VARIABLE, 0, -1));
    // x is not in the symbol file, so the tool itself has to give it the first user slot, 100000.
    Put32(expected, VarRef_Make(100000, 0x14));
    Put32(expected, Instr_Make(OP_CALL, VMT_INT, 0, 1));
    Put32(expected, 5);
    Put32(expected, Instr_Make(OP_EXIT, VMT_INT, 0, 0));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
    const std::string listing = ReadAll(log);
    EXPECT_NE(listing.find("var      00000004 x kind=0x14 scope=-1 slot=100000"), std::string::npos) << listing;
    EXPECT_NE(listing.find("call.i    show_debug_message"), std::string::npos) << listing;

    rc = std::system((tool + " -o " + out + " " + bad + " 2>" + err).c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    // Both faulty lines are reported in one run, with the path as it was given on the command
    // line. The whole text is compared, so extra output on the error stream fails too.
    EXPECT_EQ(ReadAll(err), bad + ":2: unknown mnemonic 'frob'\n" + bad + ":3: undefined label 'nowhere'\n");

    rc = std::system((tool + " " + dir + "qvasm_missing.asm 2>" + err).c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    // A file that cannot be read gives 2, which scripts can tell from the 1 for errors in the
    // source.
    EXPECT_EQ(WEXITSTATUS(rc), 2);
    EXPECT_NE(ReadAll(err).find("cannot read"), std::string::npos);
}

// -h and --help print the usage and succeed; an unknown option is a usage
// error.
TEST(ToolHelp, HelpExitsWithZero)
{
    const TempFolder temp("qvtools");
    const std::string err = temp.Path() + "help.err";
    for (const auto& [tool, name] : {std::pair<std::string, std::string>{TestPath(QVASM_PATH), "qvasm"},
                                     std::pair<std::string, std::string>{TestPath(QVRUN_PATH), "qvrun"}}) {
        for (const char* option : {"-h", "--help"}) {
            SCOPED_TRACE(name + " " + option);
            // Standard input comes from /dev/null, so a tool that went on to read it would meet
            // the end of input at once and not hang the test.
            const int rc = std::system((tool + " " + option + " </dev/null 2>" + err).c_str());
            ASSERT_TRUE(WIFEXITED(rc));
            EXPECT_EQ(WEXITSTATUS(rc), 0);
            // rfind with position 0 tests for a prefix. The space after the name makes sure the
            // whole name is matched, and the usage is expected on the error stream.
            EXPECT_EQ(ReadAll(err).rfind("usage: " + name + " ", 0), 0u) << ReadAll(err);
        }
        const int rc = std::system((tool + " -no-such-option </dev/null 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), 2) << name;
    }
}

// A folder given as the input is a file error (exit 2, with a line saying
// so), not an empty program.
TEST(ToolHelp, FolderInputIsAFileError)
{
    const TempFolder temp("qvtools");
    const std::string err = temp.Path() + "dir.err";
    for (const auto& [tool, name] : {std::pair<std::string, std::string>{TestPath(QVASM_PATH), "qvasm"},
                                     std::pair<std::string, std::string>{TestPath(QVRUN_PATH), "qvrun"}}) {
        SCOPED_TRACE(name);
        const int rc = std::system((tool + " " + temp.Path() + " >/dev/null 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), 2);
        // On Linux a folder can be opened for reading and fails at the first read. A tool that
        // checks just the open would take it for empty input, so the system's own message is
        // looked for.
        EXPECT_NE(ReadAll(err).find("Is a directory"), std::string::npos) << ReadAll(err);
    }
}
#endif
