// The load-time check of bytecode: along every path from an entry point it
// follows the value stack's depth and the type of each entry, and refuses
// code whose instructions would read an entry as another type, pop past the
// body's frame, call with more arguments than the stack holds, or reach one
// instruction with two different stacks. What it learns (the stack on entry
// to every instruction) stays with the predecoded form: the catch of a throw
// uses it to release what lies above the try, and later work can use the
// known types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vm/VMExec.h"

// Types of value-stack entries; 0 to 6 are the instruction type codes.
enum StackEntryType : uint8_t {
    SE_DOUBLE = 0,
    SE_FLOAT = 1,
    SE_INT = 2,
    SE_LONG = 3,
    SE_BOOL = 4,
    SE_VARIABLE = 5,
    SE_STRING = 6,
    SE_WITH = 7, // a with-statement record: 24, 32 or 40 bytes, told by its top word
    SE_ANY = 0xFF, // in a stand-in's StackEffect: whatever entry is on top
};

// One entry of an interned stack shape: the shape below it is `parent`; 0
// is the empty stack. Equal shapes have equal ids.
struct StackShapeNode {
    int32_t parent;
    int32_t depth;   // entries, this one included
    uint8_t type;    // StackEntryType
    bool known;      // an int (or an int turned variable) of known value
    int32_t constant;
};

class StackShapes {
public:
    StackShapes();
    // Inline: the check interns a shape for nearly every instruction, and
    // most of them exist already.
    __attribute__((always_inline)) int32_t Push(int32_t shape, uint8_t type, bool known = false, int32_t constant = 0)
    {
        if (!known) constant = 0;
        if (__builtin_expect(m_nodes.size() * 2 > m_slots.size(), 0)) Grow();
        const size_t mask = m_slots.size() - 1;
        for (size_t i = Hash(shape, type, known, constant) >> m_shift;; i = (i + 1) & mask) {
            const int32_t id = m_slots[i];
            if (id < 0) return Insert(i, shape, type, known, constant);
            const StackShapeNode& n = m_nodes[static_cast<size_t>(id)];
            if (n.parent == shape && n.type == type && n.known == known && n.constant == constant) return id;
        }
    }
    // Back to the empty stack alone, keeping the storage.
    void Reset();
    const StackShapeNode& Node(int32_t shape) const { return m_nodes[static_cast<size_t>(shape)]; }
    size_t Count() const { return m_nodes.size(); }

private:
    static uint64_t Hash(int32_t parent, uint8_t type, bool known, int32_t constant)
    {
        const uint64_t a = (uint64_t(uint32_t(parent)) << 32) | uint32_t(constant);
        return (a * 0x9E3779B97F4A7C15ull) ^ ((uint64_t(type) * 2u + (known ? 1u : 0u)) * 0xC2B2AE3D27D4EB4Full);
    }
    int32_t Insert(size_t slot, int32_t shape, uint8_t type, bool known, int32_t constant);
    void Grow();
    std::vector<StackShapeNode> m_nodes;
    // Open-addressed index of every node but the root by (parent, type,
    // known, constant): node ids, -1 in free slots. A block pushes a shape
    // per instruction; a heap node per shape made checking a large game
    // mostly allocation.
    std::vector<int32_t> m_slots;
    unsigned m_shift = 64;
};

// What the check knows of one bytecode block.
struct BytecodeCheck {
    StackShapes shapes;
    // Per instruction (and one more for the end of the code): the stack on
    // entry, -1 while no path reaches it.
    std::vector<int32_t> entryShape;
    // Per instruction: how many of the entries on top it consumes.
    std::vector<uint16_t> consumed;
    std::vector<int32_t> offsets; // byte offset of each instruction
    std::string refusal;          // why the block was refused; empty while it is not

    // Forgets everything learnt, keeping the storage for the next block.
    void Clear()
    {
        shapes.Reset();
        entryShape.clear();
        consumed.clear();
        offsets.clear();
        refusal.clear();
    }
};

// The stack use of a handler that stands in for a base handler (tests
// replace some): the entries it takes from the top, of these types, then
// the entries it pushes.
struct StackEffect {
    uint8_t takeCount = 0;
    uint8_t take[4] = {};
    uint8_t pushCount = 0;
    uint8_t push[4] = {};
};
// Asked first for every instruction when set; true when it gave the effect.
extern bool (*g_StackEffectHook)(uint32_t word, const uint8_t* operand, StackEffect* effect);

// Checks the paths from the instruction at byte offset `start` of a
// predecoded block (`handlers` and `offsetMap` as the predecode step made
// them, `count` instructions). Instructions whose stack use depends on a
// value the check cannot know get a checking handler in `handlers`. False,
// with a one-line `error` naming the offset, when the code is refused.
bool BytecodeCheck_Run(BytecodeCheck* check, const uint8_t* code, int32_t length, VMHandler* handlers,
                       const int32_t* offsetMap, int32_t count, int32_t start, char* error, size_t errorSize);

// Bytes an entry of the type takes at `at` (a with record reads its top word).
uint32_t StackEntry_Size(uint8_t type, const uint8_t* at);

// Releases the entries of `shape` lying from `sp` up to `limit` after
// skipping the first `skip` of them: variables and strings are released and
// their slots cleared. Stops at an entry that would run past `limit`.
void StackEntries_Release(const StackShapes& shapes, int32_t shape, int32_t skip, uint8_t* sp, const uint8_t* limit);
