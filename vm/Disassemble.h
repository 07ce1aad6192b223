// The bytecode lister: one instruction of a code entry as one line of text
// (address, offset, raw bytes, mnemonic with type suffixes, operand).
#pragma once

#include <cstdint>
#include <string>

class CCode;

// Growable character buffer of the lister. The block comes from the engine
// allocator; the text is kept zero-terminated.
struct TextBuffer {
    char* data = nullptr;
    int64_t capacity = 0;
    int64_t length = 0;

    // Enlarges the buffer so that `extra` more bytes fit after the text:
    // 3/2 of the old capacity (of `extra` when empty), or 3/2 of
    // length + extra when that is still too small.
    static void Grow(TextBuffer* buffer, int64_t extra);

    void Append(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Free();
};

// Names the lister takes from other subsystems. Each hook may be null and
// may answer null; the lister then prints the bare number (a builtin or
// function id as "%d", a slot id as "$%d$", a string index as "@%d").
struct DisassemblyNames {
    void* context = nullptr;
    // Registered name of a builtin (registry index below 100000).
    const char* (*builtinName)(void* context, int32_t id) = nullptr;
    // Variable_GetName of a slot id.
    const char* (*variableName)(void* context, int32_t slot) = nullptr;
    // Text of a game-data string by string-table index (".s").
    const char* (*gameString)(void* context, int32_t index) = nullptr;
    // Text of a string constant of debugger-uploaded code (".ds").
    const char* (*debuggerString)(void* context, int32_t index) = nullptr;
};

// The engine-wide hooks used by VM_DisassembleInstruction; filled by the
// subsystems that own the names.
extern DisassemblyNames g_DisassemblyNames;

// Lists the instruction at `offset` of `bytes` on the debug output and
// returns the offset of the next instruction. With a non-negative `length`
// (the code length), an instruction whose operand would run past it prints
// the bytes that are there followed by "<truncated>" and returns `length`.
int32_t VM_DisassembleInstruction(const CCode* code, const uint8_t* bytes, int32_t offset, int32_t length = -1);

// The same line (with its line feed) as text, with explicit name hooks
// (null: no names). `nextOffset` receives the next instruction's offset.
std::string VM_DisassembleInstructionText(const uint8_t* bytes, int32_t offset, int32_t length,
                                          const DisassemblyNames* names, int32_t* nextOffset = nullptr);

// Column at which the mnemonic starts and at which the operand starts in a
// listing line, counted from the first byte of the raw-bytes field.
constexpr int kDisasmBytesColumn = 11;
constexpr int kDisasmMnemonicColumn = 36;
constexpr int kDisasmOperandColumn = 46;
