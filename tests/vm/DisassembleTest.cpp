/*
 * Pins down the text the bytecode disassembler makes, byte for byte, along with the growth of its
 * text buffer and the decoding of instruction words. Raw little-endian bytes go into
 * VM_DisassembleInstructionText, and the tests compare the line and the offset of the following
 * instruction. One test walks a listing through the debug output by feeding each returned offset
 * back in; it swaps the global name hooks and the output sinks and puts them back before its
 * checks. Names of operands come from stub hooks that know a few ids.
 */
#include "vm/Disassemble.h"
#include "vm/Opcodes.h"

#include "Platform/OutputChannel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A null answer makes the disassembler print the number. Id 5 alone has a name here, so the call
// of id 100000 in the table below prints as 100000.
const char* BuiltinName(void*, int32_t id) { return id == 5 ? "show_debug_message" : nullptr; }
const char* VariableName(void*, int32_t slot) { return slot == 100000 ? "x" : nullptr; }
const char* GameString(void*, int32_t index) { return index == 0 ? "hello" : index == 1 ? "world" : nullptr; }
const char* DebuggerString(void*, int32_t index) { return index == 0 ? "dbg" : nullptr; }

DisassemblyNames TestNames()
{
    DisassemblyNames names;
    names.builtinName = BuiltinName;
    names.variableName = VariableName;
    names.gameString = GameString;
    names.debuggerString = DebuggerString;
    return names;
}

// The address field depends on where the bytes lie; everything after it is
// fixed.
std::string AddressField(const uint8_t* at)
{
    char buf[16];
    // Cut to the low 32 bits, as %08x takes an unsigned int: on a 64-bit machine 0x7f0012345678
    // prints as [12345678].
    snprintf(buf, sizeof buf, "[%08x] ", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at)));
    return buf;
}

// One instruction and the line it must give. The bytes are in memory order: {0x00, 0x00, 0x02,
// 0xc0} is the word 0xc0020000, with the opcode 0xc0 on top, the type codes in the nibbles of the
// next byte, the low one printed first, and the signed 16-bit immediate at the bottom.
struct LayoutCase {
    const char* what;
    int32_t offset;
    std::vector<uint8_t> bytes;
    const char* expected; // the line after the address field, without the line feed
};

// The hex column is 24 wide, enough for a 12-byte instruction, and the name with its suffixes is
// padded to 10 columns. A .ds suffix counts as two columns though it has three characters, so
// push.ds gets four spaces just like push.s. A name over 10 columns, as in unknown.d.d, runs
// straight into its operand. Branches count words from their own offset: at 0x40, -1 gives 0x40 -
// 4 = 0x3c and +3 gives 0x40 + 12 = 0x4c. With bit 29 clear, slot 100000 prints as $unknown$
// although the hook has a name for it.
const LayoutCase kLayoutCases[] = {
    {"push.i constant", 0x0, {0x00, 0x00, 0x02, 0xc0, 0x05, 0x00, 0x00, 0x00}, "00000000 : 000002c005000000         push.i    5"},
    {"push.i negative", 0x0, {0x00, 0x00, 0x02, 0xc0, 0xf9, 0xff, 0xff, 0xff}, "00000000 : 000002c0f9ffffff         push.i    -7"},
    {"immediate is signed", 0x0, {0xfd, 0xff, 0x0f, 0x84}, "00000000 : fdff0f84                 push.i.e  -3"},
    {"double", 0x0, {0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40}, "00000000 : 000000c00000000000000440 push.d    2.500000"},
    {"float", 0x0, {0x00, 0x00, 0x01, 0xc0, 0x00, 0x00, 0xa0, 0xbf}, "00000000 : 000001c00000a0bf         push.f    -1.250000"},
    {"int64", 0x0, {0x00, 0x00, 0x03, 0xc0, 0xec, 0xe5, 0x66, 0x41, 0xe3, 0xff, 0xff, 0xff}, "00000000 : 000003c0ece56641e3ffffff push.l    -123456789012"},
    {"bool 1", 0x0, {0x00, 0x00, 0x04, 0xc0, 0x01, 0x00, 0x00, 0x00}, "00000000 : 000004c001000000         push.b    true"},
    {"bool 2 is false", 0x0, {0x00, 0x00, 0x04, 0xc0, 0x02, 0x00, 0x00, 0x00}, "00000000 : 000004c002000000         push.b    false"},
    {"variable, bit 29 set", 0x0, {0xff, 0xff, 0x05, 0xc0, 0xa0, 0x86, 0x01, 0xa0}, "00000000 : ffff05c0a08601a0         push.v    $x$"},
    {"variable, bit 29 clear", 0x0, {0xff, 0xff, 0x05, 0xc0, 0xa0, 0x86, 0x01, 0x80}, "00000000 : ffff05c0a0860180         push.v    $unknown$"},
    {"string", 0x0, {0x00, 0x00, 0x06, 0xc0, 0x01, 0x00, 0x00, 0x00}, "00000000 : 000006c001000000         push.s    \"world\""},
    {"debugger string", 0x0, {0x00, 0x00, 0x07, 0xc0, 0x00, 0x00, 0x00, 0x00}, "00000000 : 000007c000000000         push.ds    \"dbg\""},
    {"call of builtin 5", 0x0, {0x01, 0x00, 0x02, 0xd9, 0x05, 0x00, 0x00, 0x00}, "00000000 : 010002d905000000         call.i    show_debug_message"},
    {"call of id 100000", 0x0, {0x02, 0x00, 0x02, 0xd9, 0xa0, 0x86, 0x01, 0x00}, "00000000 : 020002d9a0860100         call.i    100000"},
    {"callv", 0x0, {0x02, 0x00, 0x05, 0x99}, "00000000 : 02000599                 call.v    "},
    {"branch -1 at 0x40", 0x40, {0xff, 0xff, 0x7f, 0xb6}, "00000040 : ffff7fb6                 b         0x0000003c"},
    {"branch +3 at 0x40", 0x40, {0x03, 0x00, 0x00, 0xb8}, "00000040 : 030000b8                 bf        0x0000004c"},
    {"two types", 0x0, {0x00, 0x00, 0x02, 0x0c}, "00000000 : 0000020c                 add.i.d   "},
    {".ds counts two columns", 0x0, {0x00, 0x00, 0x77, 0x07}, "00000000 : 00007707                 conv.ds.ds  "},
    {"code 10 prints no suffix", 0x0, {0x00, 0x00, 0x0a, 0xc0}, "00000000 : 00000ac0                 push    "},
    {"type 15 prints the immediate", 0x0, {0xfb, 0xff, 0x0f, 0x80}, "00000000 : fbff0f80                 pushv.e   -5"},
    {"break chkindex", 0x0, {0xff, 0xff, 0x0f, 0xff}, "00000000 : ffff0fff                 chkindex  "},
    {"break without a name", 0x0, {0x07, 0x00, 0x0f, 0xff}, "00000000 : 07000fff                 break     "},
    {"pushref operand", 0x0, {0xf5, 0xff, 0x02, 0xff, 0x05, 0x00, 0x00, 0x0e}, "00000000 : f5ff02ff0500000e         pushref   234881029"},
    {"unknown opcode", 0x0, {0x00, 0x00, 0x00, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f}, "00000000 : 00000046000000000000f03f unknown.d.d1.000000"},
};

std::vector<std::string> g_lines;
void CaptureLine(const char* text) { g_lines.emplace_back(text); }
void DropStdout(const char*, size_t) {}

} // namespace

TEST(Disassemble, LineLayoutIsByteExact)
{
    const DisassemblyNames names = TestNames();
    for (const LayoutCase& c : kLayoutCases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> code(static_cast<size_t>(c.offset) + c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), code.begin() + c.offset);
        int32_t next = -1;
        const std::string line =
            VM_DisassembleInstructionText(code.data(), c.offset, static_cast<int32_t>(code.size()), &names, &next);
        EXPECT_EQ(line, AddressField(code.data() + c.offset) + c.expected + "\n");
        EXPECT_EQ(next, c.offset + static_cast<int32_t>(c.bytes.size()));
    }
}

TEST(Disassemble, PrintsOnTheDebugOutputAndReturnsTheNextOffset)
{
    // push.d 2.5; push.i 5 (constant); exit
    const std::vector<uint8_t> code = {0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
                                       0x40, 0x00, 0x00, 0x02, 0xc0, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x0f, 0x9d};
    g_lines.clear();
    Output::SetLineSink(CaptureLine);
    Output::SetStdoutSink(DropStdout);
    const DisassemblyNames saved = g_DisassemblyNames;
    g_DisassemblyNames = DisassemblyNames();
    std::vector<int32_t> offsets;
    // The loop has no step of its own; the returned offset moves it on. The instructions take 12,
    // 8 and 4 bytes, hence the offsets 0, 12 and 20.
    for (int32_t offset = 0; offset < static_cast<int32_t>(code.size());) {
        offsets.push_back(offset);
        offset = VM_DisassembleInstruction(nullptr, code.data(), offset);
    }
    // Put back before the checks, because a failing ASSERT_EQ leaves the test at once and later
    // tests would then run with these sinks and empty hooks.
    g_DisassemblyNames = saved;
    Output::SetLineSink(nullptr);
    Output::SetStdoutSink(nullptr);

    EXPECT_EQ(offsets, (std::vector<int32_t>{0, 12, 20}));
    ASSERT_EQ(g_lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(g_lines[i], VM_DisassembleInstructionText(code.data(), offsets[i], -1, nullptr));
    EXPECT_EQ(g_lines[2].substr(g_lines[2].find(" : ")), " : 00000f9d                 exit.e    0\n");
}

TEST(Disassemble, MissingNamesPrintTheNumber)
{
    struct Case {
        std::vector<uint8_t> bytes;
        const char* operand;
    } const cases[] = {
        {{0x00, 0x00, 0x05, 0xc0, 0x07, 0x00, 0x00, 0xa0}, "$7$"},
        {{0x00, 0x00, 0x06, 0xc0, 0x09, 0x00, 0x00, 0x00}, "@9"},
        {{0x00, 0x00, 0x07, 0xc0, 0x02, 0x00, 0x00, 0x00}, "@2"},
        {{0x00, 0x00, 0x02, 0xd9, 0x05, 0x00, 0x00, 0x00}, "5"},
    };
    DisassemblyNames noAnswers; // hooks set but answering null, and no hooks at all
    // The written return type is needed: a lambda returning plain nullptr yields nullptr_t and
    // would not convert to the hook's function pointer type.
    noAnswers.variableName = [](void*, int32_t) -> const char* { return nullptr; };
    for (const Case& c : cases) {
        const DisassemblyNames* const hooks[] = {nullptr, &noAnswers};
        for (const DisassemblyNames* names : hooks) {
            const std::string line = VM_DisassembleInstructionText(c.bytes.data(), 0, 8, names);
            EXPECT_EQ(line.substr(line.size() - strlen(c.operand) - 1), std::string(c.operand) + "\n");
        }
    }
}

TEST(Disassemble, TruncatedInstructionsStayInsideTheCode)
{
    // push.d whose 8-byte operand is cut after 2 bytes; then a 2-byte tail.
    std::vector<uint8_t> code = {0x00, 0x00, 0x00, 0xc0, 0x11, 0x22};
    int32_t next = 0;
    // The word asks for 4 + 8 bytes but the code ends at 6. The two operand bytes present still
    // show in hex, and next stops at 6 instead of 12, so a listing loop ends there.
    std::string line = VM_DisassembleInstructionText(code.data(), 0, 6, nullptr, &next);
    EXPECT_EQ(line.substr(line.find(" : ")), " : 000000c01122             push.d    <truncated>\n");
    EXPECT_EQ(next, 6);
    // Two bytes remain from offset 4, too few for an instruction word, so the line has neither a
    // name nor padding.
    line = VM_DisassembleInstructionText(code.data(), 4, 6, nullptr, &next);
    EXPECT_EQ(line.substr(line.find(" : ")), " : 1122 <truncated>\n");
    EXPECT_EQ(next, 6);
}

TEST(Disassemble, TextBufferGrowsByHalf)
{
    TextBuffer buffer;
    TextBuffer::Grow(&buffer, 10); // empty: 3/2 of the request
    EXPECT_EQ(buffer.capacity, 15);
    // Room is asked for the text and its zero beyond the one byte kept
    // spare: 15 - 0 - 1 < 14 + 1 grows to 3/2 x 15 = 22.
    buffer.Append("%s", "0123456789abcd");
    EXPECT_EQ(buffer.capacity, 22);
    buffer.Append("x"); // 22 - 14 - 1 >= 2: no growth
    EXPECT_EQ(buffer.capacity, 22);
    buffer.Append("%030d", 7); // 3/2 x 22 = 33 < 15 + 31: 3/2 x 46 = 69
    EXPECT_EQ(buffer.capacity, 69);
    EXPECT_EQ(buffer.length, 45);
    EXPECT_EQ(std::string(buffer.data), "0123456789abcdx000000000000000000000000000007");
    // Free leaves an empty buffer that can be filled again: the length of 4095 below shows that
    // the old 45 characters no longer count.
    buffer.Free();
    EXPECT_EQ(buffer.data, nullptr);

    // Appends longer than the 4096-byte scratch area are cut to 4095.
    std::string big(5000, 'y');
    buffer.Append("%s", big.c_str());
    EXPECT_EQ(buffer.length, 4095);
    buffer.Free();
}

TEST(Opcodes, InstructionSize)
{
    // Bit 30 clear: 4 whatever the types.
    EXPECT_EQ(Instruction_Size(Instr_Make(OP_ADD, VMT_DOUBLE, VMT_DOUBLE, 0)), 4u);
    EXPECT_EQ(Instruction_Size(Instr_Make(OP_PUSHV, VMT_LONG, 0, 0)), 4u);
    // Bit 30 set: 4 + the operand of type 1.
    const uint32_t expected[16] = {12, 8, 8, 12, 8, 8, 8, 8, 4, 4, 4, 4, 4, 4, 4, 4};
    // Types 0 and 3 carry an 8-byte operand, types 8 and up carry none, and the others carry 4
    // bytes.
    for (uint32_t t = 0; t < 16; ++t) EXPECT_EQ(Instruction_Size(Instr_Make(OP_PUSH, t, 0, 0)), expected[t]) << t;
    EXPECT_EQ(Instruction_Size(Instr_Make(OP_BREAK, VMT_INT, 0, BREAK_PUSHREF)), 8u);
    // The branch field is the low 23 bits with its sign in bit 22: 0x7fffff is -1, 0x400000 the
    // lowest value and 0x3fffff the highest.
    EXPECT_EQ(Instr_BranchOffset(0xB67FFFFFu), -1);
    EXPECT_EQ(Instr_BranchOffset(0xB6400000u), -(1 << 22));
    EXPECT_EQ(Instr_BranchOffset(0xB63FFFFFu), (1 << 22) - 1);
    EXPECT_EQ(Instr_HandlerIndex(0xFF000000u), 31u);
    EXPECT_STREQ(Break_Name(-11), "pushref");
    EXPECT_STREQ(Break_Name(-12), "break");
    EXPECT_STREQ(Break_Name(0), "break");
    EXPECT_STREQ(Opcode_Mnemonic(0x01), "unknown");
}

TEST(Disassemble, ListingArbitraryBytesStaysInsideTheCode)
{
    // Heap blocks of exactly the code's size, so that the address sanitizer
    // sees any read past the end.
    uint32_t seed = 1;
    // A linear congruential generator that wraps at 32 bits. The byte comes from bits 16 to 23,
    // since the lowest bits of such a generator repeat after few steps.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    for (int round = 0; round < 500; ++round) {
        const size_t size = 1 + round % 37;
        std::vector<uint8_t> code(size);
        for (uint8_t& b : code) b = next();
        // The last whole word has operand words, which may run past the end.
        if (size >= 4) code[(size - 4) / 4 * 4 + 3] |= 0x40;
        int32_t offset = 0, lines = 0;
        while (offset < static_cast<int32_t>(size)) {
            int32_t following = -1;
            const std::string line =
                VM_DisassembleInstructionText(code.data(), offset, static_cast<int32_t>(size), nullptr, &following);
            // Moving forward is what ends the loop. These are assertions and not expectations,
            // because going on with a bad offset could loop forever or read outside the code.
            ASSERT_GT(following, offset);
            ASSERT_LE(following, static_cast<int32_t>(size));
            ASSERT_EQ(line.back(), '\n');
            offset = following;
            ++lines;
        }
        // An instruction takes at least 4 bytes unless the end cuts it, so 6 bytes give at most (6
        // + 3) / 4 = 2 lines.
        EXPECT_LE(lines, static_cast<int>(size + 3) / 4);
    }
}
