/*
 * Turns one bytecode instruction into one line of text, collected in a TextBuffer. Both entry
 * points run the same Disassemble routine; one prints the line using the global name hooks, the
 * other returns it as a string using the caller's hooks. The instruction word alone decides the
 * size, the mnemonic and how the operand is read. The offset handed back is the next one to list,
 * so a caller walks code by feeding it in again.
 */
#include "vm/Disassemble.h"

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "vm/Opcodes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

DisassemblyNames g_DisassemblyNames;

// Appending 10 characters to an empty buffer asks for 11 bytes and gets 3 * 11 / 2 = 16. The old
// block is replaced, so pointers into the text do not survive growth.
void TextBuffer::Grow(TextBuffer* buffer, int64_t extra)
{
    int64_t capacity = 3 * (buffer->capacity > 0 ? buffer->capacity : extra) / 2;
    if (capacity < buffer->length + extra) capacity = 3 * (buffer->length + extra) / 2;
    char* data = static_cast<char*>(QV_ALLOC_NOCLEAR(static_cast<uint64_t>(capacity)));
    if (!data) return; // reported by the allocator; the text stays as it was
    if (buffer->data) {
        memcpy(data, buffer->data, static_cast<size_t>(buffer->length + 1));
        QV_FREE(buffer->data);
    } else {
        data[0] = '\0';
    }
    buffer->data = data;
    buffer->capacity = capacity;
}

void TextBuffer::Append(const char* fmt, ...)
{
    char scratch[4096];
    va_list args;
    va_start(args, fmt);
    int written = vsnprintf(scratch, sizeof scratch, fmt, args);
    va_end(args);
    if (written < 0) return;
    // vsnprintf returns the length the full text would have had, so a result of 4096 or more means
    // that only 4095 characters are in scratch.
    const int64_t textLength = written < int(sizeof scratch) ? written : int(sizeof scratch) - 1;
    // The first append has to grow, because 0 - 0 - 1 is below any textLength + 1. Growth starts
    // one byte early; if the allocation fails, the second test still admits text that fits and
    // drops text that does not.
    if (capacity - length - 1 < textLength + 1) {
        Grow(this, textLength + 1);
        if (capacity - length < textLength + 1) return;
    }
    memcpy(data + length, scratch, static_cast<size_t>(textLength) + 1);
    length += textLength;
}

void TextBuffer::Free()
{
    if (data) QV_FREE(data);
    data = nullptr;
    capacity = 0;
    length = 0;
}

namespace {

// Operands start 4 bytes into an instruction, so an 8-byte value may be misaligned; memcpy avoids
// an unaligned load.
template <typename T>
T ReadOperand(const uint8_t* p)
{
    T value;
    memcpy(&value, p, sizeof value);
    return value;
}

const char* Lookup(const DisassemblyNames* names, const char* (*DisassemblyNames::*hook)(void*, int32_t), int32_t id)
{
    if (!names || !(names->*hook)) return nullptr;
    return (names->*hook)(names->context, id);
}

void PadTo(TextBuffer& text, int& column, int target)
{
    while (column < target) {
        text.Append(" ");
        ++column;
    }
}

// Builds one listing line into `text`; returns the next offset.
int32_t Disassemble(TextBuffer& text, const uint8_t* bytes, int32_t offset, int32_t length,
                    const DisassemblyNames* names)
{
    const uint8_t* at = bytes + offset;
    const bool bounded = length >= 0;
    // With length 10 and offset 8 only two bytes are left: they are printed and 10 is returned,
    // which marks the end of the code.
    if (bounded && offset + 4 > length) {
        // Not even the word is there.
        text.Append("[%08x] %08x : ", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at)),
                    static_cast<uint32_t>(offset));
        for (int32_t i = offset; i < length; ++i) text.Append("%02x", bytes[i]);
        text.Append(" <truncated>\n");
        return length;
    }

    const uint32_t word = ReadOperand<uint32_t>(at);
    const uint8_t opcode = Instr_Opcode(word);
    const uint32_t type1 = Instr_Type1(word);
    const uint32_t type2 = Instr_Type2(word);
    const int32_t size = static_cast<int32_t>(Instruction_Size(word));
    const bool truncated = bounded && offset + size > length;
    const int32_t shown = truncated ? length - offset : size;

    text.Append("[%08x] %08x : ", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at)), static_cast<uint32_t>(offset));
    // The prefix has a fixed width, so this count need not match the real position on the line.
    // Eight bytes bring it to 27, and 9 spaces then pad it to 36.
    int column = 11;
    for (int32_t i = 0; i < shown; ++i) {
        text.Append("%02x", at[i]);
        column += 2;
    }
    PadTo(text, column, 36);

    const char* mnemonic = opcode == OP_BREAK ? Break_Name(Instr_Immediate(word)) : Opcode_Mnemonic(opcode);
    text.Append("%s", mnemonic);
    column += static_cast<int>(strlen(mnemonic));
    switch (Opcode_ShownTypeCount(opcode)) {
    case 1:
        text.Append("%s", VMType_Suffix(type1));
        column += 2;
        break;
    case 2:
        text.Append("%s%s", VMType_Suffix(type1), VMType_Suffix(type2));
        column += 4;
        break;
    default:
        break;
    }
    PadTo(text, column, 46);

    // The word is enough for the mnemonic, but operand bytes past length must not be read, so this
    // return has to come before any operand access.
    if (truncated) {
        text.Append("<truncated>\n");
        return length;
    }

    const uint8_t* operand = at + 4;
    if (opcode == OP_PUSHI) {
        text.Append("%d", Instr_Immediate(word));
    } else if (opcode & OPFLAG_OPERAND) {
        switch (type1) {
        case VMT_DOUBLE:
            text.Append("%f", ReadOperand<double>(operand));
            break;
        case VMT_FLOAT:
            text.Append("%f", static_cast<double>(ReadOperand<float>(operand)));
            break;
        case VMT_INT: {
            const int32_t value = ReadOperand<int32_t>(operand);
            const char* name = nullptr;
            // Ids from FUNCID_SCRIPT_BASE upwards are not looked up and print as numbers even when
            // the hook is set.
            if (opcode == OP_CALL && value < FUNCID_SCRIPT_BASE)
                name = Lookup(names, &DisassemblyNames::builtinName, value);
            if (name)
                text.Append("%s", name);
            else
                text.Append("%d", value);
            break;
        }
        case VMT_LONG:
            text.Append("%lld", static_cast<long long>(ReadOperand<int64_t>(operand)));
            break;
        case VMT_BOOL:
            text.Append("%s", ReadOperand<int32_t>(operand) == 1 ? "true" : "false");
            break;
        case VMT_VARIABLE: {
            const uint32_t ref = ReadOperand<uint32_t>(operand);
            if (ref & VARREF_SCOPE_IMMEDIATE) {
                const int32_t slot = static_cast<int32_t>(VarRef_Slot(ref));
                if (const char* name = Lookup(names, &DisassemblyNames::variableName, slot))
                    text.Append("$%s$", name);
                else
                    text.Append("$%d$", slot);
            } else {
                text.Append("$unknown$");
            }
            break;
        }
        case VMT_STRING:
        case VMT_FUNCNAME: {
            const int32_t index = ReadOperand<int32_t>(operand);
            const char* str = Lookup(
                names, type1 == VMT_STRING ? &DisassemblyNames::gameString : &DisassemblyNames::debuggerString, index);
            if (str)
                text.Append("\"%s\"", str);
            else
                text.Append("@%d", index);
            break;
        }
        default:
            break;
        }
    } else if (opcode & OPFLAG_BRANCH) {
        // Branch offsets count 4-byte words from the branch itself. At offset 0x40 a branch of -4
        // gives 0x40 - 16 = 0x30; unsigned arithmetic lets the negative product wrap to that
        // result.
        text.Append("0x%08x", static_cast<uint32_t>(offset) + 4u * static_cast<uint32_t>(Instr_BranchOffset(word)));
    } else if (type1 == VMT_IMMEDIATE) {
        text.Append("%d", Instr_Immediate(word));
    }
    text.Append("\n");
    return offset + size;
}

} // namespace

int32_t VM_DisassembleInstruction(const CCode* /*code*/, const uint8_t* bytes, int32_t offset, int32_t length)
{
    TextBuffer text;
    const int32_t next = Disassemble(text, bytes, offset, length, &g_DisassemblyNames);
    // The line goes through %s because names and strings in it may hold percent signs.
    if (text.data) g_DebugOutput.Output("%s", text.data);
    text.Free();
    return next;
}

std::string VM_DisassembleInstructionText(const uint8_t* bytes, int32_t offset, int32_t length,
                                          const DisassemblyNames* names, int32_t* nextOffset)
{
    TextBuffer text;
    const int32_t next = Disassemble(text, bytes, offset, length, names);
    // The string takes its own copy, since Free releases the block next.
    std::string line = text.data ? std::string(text.data, static_cast<size_t>(text.length)) : std::string();
    text.Free();
    if (nextOffset) *nextOffset = next;
    return line;
}
