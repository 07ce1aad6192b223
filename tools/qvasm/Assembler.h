// Bytecode assembler: turns the lister's own text (mnemonic with type
// suffixes, operand as the lister prints it) plus a few annotations for the
// fields the lister does not show into bytecode, the string constants it
// uses and the fix-up lists from which game data is written. The syntax is
// described in tools/README.md.
#pragma once

#include "vm/Disassemble.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvasm {

// A variable reference operand: the word at `offset` holds the slot id in
// bits 0-26 and the reference kind in bits 27-31.
struct VariableFixup {
    uint32_t offset;            // byte offset of the operand word
    uint32_t instructionOffset; // byte offset of its instruction
    std::string name;
    uint32_t kind;  // bits 27-31 of the operand, as a number 0-31
    int32_t scope;  // the instruction's immediate
    int line;
};

// A function id operand of a call (the whole 32-bit operand word).
struct FunctionFixup {
    uint32_t offset;
    uint32_t instructionOffset;
    std::string name;
    int line;
};

struct Label {
    std::string name;
    uint32_t offset;
};

struct Diagnostic {
    int line;
    std::string message;
};

struct Assembly {
    std::vector<uint8_t> code;
    std::vector<std::string> strings;     // ".s" constants; index = position
    std::vector<std::string> nameStrings; // ".ds" constants; index = position
    std::vector<VariableFixup> variables;
    std::vector<FunctionFixup> functions;
    std::vector<Label> labels;
    std::vector<Diagnostic> errors;

    bool Ok() const { return errors.empty(); }
};

// Turns names into the ids the loader gives them. Returning nothing makes
// the reference an error.
class Resolver {
public:
    virtual ~Resolver() = default;
    virtual std::optional<int32_t> ResolveVariable(const std::string& name) = 0;
    virtual std::optional<int32_t> ResolveFunction(const std::string& name) = 0;
};

// Resolver over two name maps. With `assignUserSlots`, a variable name the
// map lacks gets the next user slot id (the loader numbers new names
// 100000 + n in the order of the variable chunk, which the game-data writer
// fills in first-use order) and is added to the map.
class MapResolver : public Resolver {
public:
    std::unordered_map<std::string, int32_t> variables;
    std::unordered_map<std::string, int32_t> functions;
    bool assignUserSlots = false;
    int32_t nextUserSlot = 100000;

    std::optional<int32_t> ResolveVariable(const std::string& name) override;
    std::optional<int32_t> ResolveFunction(const std::string& name) override;
};

// Assembles `source`. Without a resolver every name is left as id 0 in the
// code and only recorded in the fix-up lists. Errors never stop the pass
// early: every faulty line is reported.
Assembly Assemble(std::string_view source, Resolver* resolver = nullptr);

// Reads a symbol file into a map resolver: lines "var NAME ID" and
// "func NAME ID"; '#' starts a comment. nextUserSlot is moved past the
// largest user slot id given.
bool LoadSymbols(std::string_view text, MapResolver& resolver, std::vector<Diagnostic>& errors);

// Name hooks for the lister taken from an assembly: variable and function
// names from its fix-ups, strings from its constant lists.
class AssemblyNames {
public:
    explicit AssemblyNames(const Assembly& assembly);
    AssemblyNames(const AssemblyNames&) = delete;
    AssemblyNames& operator=(const AssemblyNames&) = delete;

    const DisassemblyNames* Hooks() const { return &m_hooks; }

private:
    std::unordered_map<int32_t, std::string> m_variables;
    std::unordered_map<int32_t, std::string> m_functions;
    std::vector<std::string> m_strings;
    std::vector<std::string> m_nameStrings;
    DisassemblyNames m_hooks;
};

// The lister's lines for a whole code block, without the address field
// (which depends on where the bytes happen to lie).
std::string ListCode(const std::vector<uint8_t>& code, const DisassemblyNames* names);

} // namespace qvasm
