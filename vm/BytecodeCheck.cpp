/*
 * Walks a bytecode body along its branch paths, tracks the entry types on the stack, and refuses
 * code that takes missing or mistyped entries. Stacks are shapes: linked nodes hashed so that
 * equal stacks share one id, which makes most comparisons a single integer test. A work list feeds
 * instructions to a step function, which takes and pushes entries and merges the result into the
 * successors until nothing changes. Where a scope or with target is not a known constant, the
 * instruction gets a handler that tests it at run time. A separate walk uses a shape to release
 * the values on a live stack.
 */
#include "vm/BytecodeCheck.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/Exception.h"
#include "vm/Opcodes.h"
#include "vm/RValue.h"
#include "vm/VMHandlers.h"
#include "vm/VMValueOps.h"

// Optional extension point: when it is set and returns true, the effect it filled in replaces the
// built-in rules for that instruction, which then falls through to the next one. While it is null,
// the switch in Checker::Step decides alone.
bool (*g_StackEffectHook)(uint32_t word, const uint8_t* operand, StackEffect* effect) = nullptr;

StackShapes::StackShapes()
{
    // Node 0 is the empty stack. Walks over parents stop at id 0, and Take treats it as nothing
    // left to pop. It must exist before the first Insert, which reads the depth of the parent
    // node.
    m_nodes.push_back(StackShapeNode{-1, 0, 0, false, 0});
}

// Drops the shapes but keeps node 0 and the table's capacity, so m_shift still fits. Shape ids
// handed out earlier mean nothing afterwards.
void StackShapes::Reset()
{
    m_nodes.resize(1);
    std::fill(m_slots.begin(), m_slots.end(), -1);
}

// Doubles the table, starting at 64 slots, and puts the nodes back by linear probing. The nodes
// are already distinct, so finding a free slot is enough. Ids survive, since they index m_nodes,
// but slot numbers found before the call are stale.
void StackShapes::Grow()
{
    const size_t capacity = m_slots.empty() ? 64 : m_slots.size() * 2;
    m_slots.assign(capacity, -1);
    // The index comes from the top bits of the hash, so the capacity must stay a power of two: 64
    // slots have 6 trailing zero bits, which gives a shift of 58 and an index from 0 to 63.
    m_shift = 64u - static_cast<unsigned>(__builtin_ctzll(capacity));
    const size_t mask = capacity - 1;
    // Node 0 stays out of the table because it describes no entry to look up.
    for (size_t id = 1; id < m_nodes.size(); ++id) {
        const StackShapeNode& n = m_nodes[id];
        size_t i = Hash(n.parent, n.type, n.known, n.constant) >> m_shift;
        while (m_slots[i] >= 0) i = (i + 1) & mask;
        m_slots[i] = static_cast<int32_t>(id);
    }
}

// Adds one entry on top of a shape and returns the new id. The slot must be the free one that
// probing for these same values ended at; growing the table in between would make it wrong.
int32_t StackShapes::Insert(size_t slot, int32_t shape, uint8_t type, bool known, int32_t constant)
{
    const int32_t made = static_cast<int32_t>(m_nodes.size());
    // The parent's depth is copied into the temporary before push_back can move the node storage.
    m_nodes.push_back(StackShapeNode{shape, m_nodes[static_cast<size_t>(shape)].depth + 1, type, known, constant});
    m_slots[slot] = made;
    return made;
}

// Gives the bytes an entry occupies. A with record must be read from memory, because its top word
// tells how many 8-byte words it has: 0 means three (24), -1 means five (40), another value means
// four (32). A result of 0 tells the caller that the type has no known size.
uint32_t StackEntry_Size(uint8_t type, const uint8_t* at)
{
    switch (type) {
    case SE_DOUBLE:
    case SE_LONG:
    case SE_STRING: return 8;
    case SE_FLOAT:
    case SE_INT:
    case SE_BOOL: return 4;
    case SE_VARIABLE: return 16;
    case SE_WITH: {
        // [0][other][self], [second][0][other][self] or [-1][cursor][array][other][self].
        const int64_t top = VMStack_Read<int64_t>(at);
        return top == -1 ? 40 : top == 0 ? 24 : 32;
    }
    default: return 0;
    }
}

// Follows the shape from its top entry while moving up through memory from sp, so the two must
// describe the same stack. The first skip entries are stepped over without being released; skip
// counts entries, not bytes.
void StackEntries_Release(const StackShapes& shapes, int32_t shape, int32_t skip, uint8_t* sp, const uint8_t* limit)
{
    uint8_t* p = sp;
    for (int32_t s = shape; s > 0 && p < limit; s = shapes.Node(s).parent) {
        const StackShapeNode& n = shapes.Node(s);
        const uint32_t size = StackEntry_Size(n.type, p);
        // Without a size the position of the entries below cannot be worked out, so the walk ends
        // instead of reading at a wrong address. An entry that would cross the limit ends it too.
        if (size == 0 || p + size > limit) return;
        if (skip > 0) {
            --skip;
        } else if (n.type == SE_VARIABLE) {
            RValue v = VMStack_Read<RValue>(p);
            RValue_Free(&v);
            // The slot must not go on holding a reference that was just given up: another walk
            // over this memory would release it twice.
            VMStack_WriteUndefined(p);
        } else if (n.type == SE_STRING) {
            VM_ReleaseString(VMStack_Read<RefString*>(p));
            VMStack_Write<RefString*>(p, nullptr);
        }
        // With records own nothing here: their instance arrays go with the
        // throw that discards them.
        p += size;
    }
}

// ---------------------------------------------------------------------------
// Checking handlers: a scope or with target taken from the stack that the
// check could not know must not make the instruction take more entries than
// the check allowed for.
// ---------------------------------------------------------------------------

namespace {

// Reads the scope that a variable reference takes from the stack, with p at the first of the
// reference's own entries. An array index lies above the scope if there is one, hence the 4-byte
// step. The order mirrors Checker::TakeReference and has to change with it.
int32_t ScopeOnStack(uint32_t ref, const uint8_t* p)
{
    if ((ref & VARREF_NO_INDEX) == 0 || (ref & VARREF_ARRAY_FORM) != 0) p += 4;
    int32_t scope = VMStack_Read<int32_t>(p);
    if ((ref & VARREF_SCOPE_PLUS_100000) != 0) scope += 100000;
    return scope;
}

// True when the run-time scope is one of the two that take further entries: an instance value, or
// a container with its key. The check did not count those, so the error is raised before the real
// handler moves the stack.
bool RefuseUnknownScope(VMExecContext* ctx, int32_t scope)
{
    if (scope != VSCOPE_STACKTOP && scope != VSCOPE_CONTAINER) return false;
    VM_FatalError(ctx, "Malformed bytecode in %s: the instruction at offset %d takes scope %d from the stack, which "
                       "the code check could not know",
                  ctx->name != nullptr ? ctx->name : "<code>", ctx->currentInstruction, scope);
    return true;
}

// Installed by Checker::Step for a variable push whose scope was not constant. On refusal sp is
// returned unchanged, so nothing has been taken.
QV_HANDLER(DoPushCheckedScope)
{
    const uint32_t ref = VMStack_Read<uint32_t>(operand);
    if (RefuseUnknownScope(ctx, ScopeOnStack(ref, sp))) return sp;
    return DoPush(word, sp, operand, ctx);
}

QV_HANDLER(DoPopCheckedScope)
{
    const uint32_t ref = VMStack_Read<uint32_t>(operand);
    const uint8_t* p = sp;
    // In this form the value lies above the reference, so its size is stepped over first; an int
    // value puts p 4 bytes above sp. The other form has the reference on top.
    if (Instr_Type1(word) == VMT_INT) p += VMType_StackSize(Instr_Type2(word));
    if (RefuseUnknownScope(ctx, ScopeOnStack(ref, p))) return sp;
    return DoPop(word, sp, operand, ctx);
}

QV_HANDLER(DoPushEnvCheckedTarget)
{
    const int32_t target = VMStack_Read<int32_t>(sp);
    // This target makes the instruction take an instance value from below as well, one entry more
    // than the check counted.
    if (target == VSCOPE_STACKTOP) {
        VM_FatalError(ctx, "Malformed bytecode in %s: the with-statement at offset %d takes target %d from the stack, "
                           "which the code check could not know",
                      ctx->name != nullptr ? ctx->name : "<code>", ctx->currentInstruction, target);
        return sp;
    }
    return DoPushEnv(word, sp, operand, ctx);
}

// ---------------------------------------------------------------------------
// The check
// ---------------------------------------------------------------------------

// Operand classes of the arithmetic handlers.
enum ArithClass { AC_NUMBER, AC_FLOAT, AC_INT32, AC_INT64, AC_BOOL, AC_STRING, AC_ERROR };

// Variables and with records have no class and give AC_ERROR. Step deals with variable operands
// before it asks for a class.
ArithClass ClassOf(uint8_t type)
{
    switch (type) {
    case SE_DOUBLE: return AC_NUMBER;
    case SE_FLOAT: return AC_FLOAT;
    case SE_INT: return AC_INT32;
    case SE_LONG: return AC_INT64;
    case SE_BOOL: return AC_BOOL;
    case SE_STRING: return AC_STRING;
    default: return AC_ERROR;
    }
}

bool IsInteger(ArithClass c) { return c == AC_INT32 || c == AC_INT64; }
// Floats and bools do not count as numeric here, so a float operand makes ArithResult answer
// AC_ERROR.
bool IsNumeric(ArithClass c) { return c == AC_NUMBER || IsInteger(c); }

// The class of an arithmetic result from raw operands (l below, r on top),
// as the handlers compute it; AC_ERROR where they report an error (and
// nothing runs after the instruction).
ArithClass ArithResult(uint32_t handler, ArithClass l, ArithClass r)
{
    const bool numbers = IsNumeric(l) && IsNumeric(r);
    const bool anyNumber = l == AC_NUMBER || r == AC_NUMBER;
    const bool bothInt32 = l == AC_INT32 && r == AC_INT32;
    auto numeric = [&]() { return anyNumber ? AC_NUMBER : bothInt32 ? AC_INT32 : AC_INT64; };
    switch (handler) {
    case VMH_ADD:
        if (numbers) return numeric();
        // The right operand selects the string case. String plus string stays a string, an int
        // plus a string on its right takes the int's class, and a string plus an int on its right
        // is an error.
        if (r == AC_STRING) {
            if (l == AC_STRING) return AC_STRING;
            if (l == AC_NUMBER || l == AC_INT32 || l == AC_INT64) return l;
        }
        return AC_ERROR;
    case VMH_MUL:
        if (numbers) return numeric();
        // A double or 32-bit int on the left of a string gives a string. An int64 on the left is
        // an error, and so is a string on the left.
        if (r == AC_STRING && (l == AC_NUMBER || l == AC_INT32)) return AC_STRING;
        return AC_ERROR;
    default:
        break;
    }
    // The other handlers parse string operands into numbers first.
    if (l == AC_STRING) l = AC_NUMBER;
    // From here on a string counts as a double, so a string minus an int has the class of a
    // double.
    if (r == AC_STRING) r = AC_NUMBER;
    const bool numbers2 = IsNumeric(l) && IsNumeric(r);
    const bool anyNumber2 = l == AC_NUMBER || r == AC_NUMBER;
    const bool bothInt32b = l == AC_INT32 && r == AC_INT32;
    switch (handler) {
    case VMH_SUB:
    case VMH_DIV:
    case VMH_MOD:
        if (!numbers2) return AC_ERROR;
        return anyNumber2 ? AC_NUMBER : bothInt32b ? AC_INT32 : AC_INT64;
    case VMH_REM:
        if (!numbers2) return AC_ERROR;
        // Operand order matters: a double with an int64 on its right gives an int64, while an
        // int64 with a double on its right gives a double.
        if (l == AC_NUMBER && r == AC_INT64) return AC_INT64;
        return anyNumber2 ? AC_NUMBER : bothInt32b ? AC_INT32 : AC_INT64;
    case VMH_AND:
    case VMH_OR:
    case VMH_XOR:
        if (numbers2) {
            // An int64 on either side wins over a double, whereas in the shifts below the double
            // wins. An int32 with a double gives a double.
            if (l == AC_INT64 || r == AC_INT64) return AC_INT64;
            return bothInt32b ? AC_INT32 : AC_NUMBER;
        }
        // A bool pairs with a double or another bool, but not with an int. With a double, AND and
        // OR give a double and XOR is an error.
        if ((l == AC_NUMBER && r == AC_BOOL) || (l == AC_BOOL && r == AC_NUMBER))
            return handler == VMH_XOR ? AC_ERROR : AC_NUMBER;
        if (l == AC_BOOL && r == AC_BOOL) return AC_BOOL;
        return AC_ERROR;
    case VMH_SHL:
    case VMH_SHR:
        if (!numbers2) return AC_ERROR;
        if (bothInt32b) return AC_INT32;
        if (l == AC_NUMBER || r == AC_NUMBER) return AC_NUMBER;
        return AC_INT64;
    default:
        return AC_ERROR;
    }
}

uint8_t TypeOfClass(ArithClass c)
{
    switch (c) {
    case AC_INT32: return SE_INT;
    case AC_INT64: return SE_LONG;
    case AC_STRING: return SE_STRING;
    case AC_BOOL: return SE_BOOL;
    default: return SE_DOUBLE; // a number, and what an error leaves
    }
}

const char* TypeName(uint8_t type)
{
    // Indexed by the SE_ value, so the order has to follow that enum.
    static const char* const names[] = {"double", "float", "int", "int64", "bool", "variable", "string", "with record"};
    return type < 8 ? names[type] : "unknown";
}

// The name with its article: "an int", "a string".
std::string TypeNameA(uint8_t type)
{
    const char* name = TypeName(type);
    return std::string(strchr("aeiou", name[0]) != nullptr ? "an " : "a ") + name;
}

// A stack type for a type code 0-6; false for the rest.
bool StackTypeOf(uint32_t code, uint8_t* type)
{
    // The cast below needs type codes 0-6 and the SE_ values to share their numbering. Pushing a
    // type code as an entry type in Step depends on the same match.
    if (code > VMT_STRING) return false;
    *type = static_cast<uint8_t>(code);
    return true;
}

// A 4-byte int entry: ints and bools are the same word.
bool IntLike(uint8_t type) { return type == SE_INT || type == SE_BOOL; }

// Applied when an instruction takes an entry, where an int may stand in for a bool. Joined is
// stricter and wants the types to be equal.
bool Matches(uint8_t expected, uint8_t actual)
{
    return expected == actual || (IntLike(expected) && IntLike(actual));
}

// Relies on the plain number types and bool coming first in the enum, with variables, strings and
// with records after them.
bool IsRaw(uint8_t type) { return type <= SE_BOOL; }

// One stack entry copied out of a shape node, so that it stays valid when a push makes the node
// storage move. The constant has meaning only while known is set.
struct Entry {
    uint8_t type = 0;
    bool known = false;
    int32_t constant = 0;
};

// Runs the check from one start offset. Entry shapes and consumed counts live in the BytecodeCheck
// and outlast this object, but the work list is shared per thread, so two checkers must not be run
// interleaved on one thread.
class Checker {
public:
    Checker(BytecodeCheck* c, const uint8_t* code, int32_t length, VMHandler* handlers, const int32_t* map,
            int32_t count, char* error, size_t errorSize)
        : m_c(c), m_code(code), m_length(length), m_handlers(handlers), m_map(map), m_count(count), m_error(error),
          m_errorSize(errorSize), m_work(Scratch().work), m_queued(Scratch().queued)
    {
    }

    // Begins with an empty stack at the given byte offset and steps queued instructions until none
    // is left. A later call with another start builds on the entry shapes already found, so a
    // start that other code reaches with entries on the stack is refused by Merge.
    bool Run(int32_t start)
    {
        // An instruction is queued at most once at a time: count slots hold
        // the work list, filled without growth checks.
        m_work.resize(static_cast<size_t>(m_count) + 1);
        m_top = 0;
        m_queued.assign(static_cast<size_t>(m_count) + 1, 0);
        // An entry shape of -1 means not reached yet. There is one more slot than instructions:
        // index m_count stands for the end of the code, so that a jump there is merged like the
        // rest.
        if (m_c->entryShape.empty()) {
            m_c->entryShape.assign(static_cast<size_t>(m_count) + 1, -1);
            m_c->consumed.assign(static_cast<size_t>(m_count), 0);
            // The predecode step may have left the offsets already.
            if (m_c->offsets.size() != static_cast<size_t>(m_count)) {
                m_c->offsets.resize(static_cast<size_t>(m_count));
                int32_t i = 0;
                // Instructions differ in size, so their offsets can be found only by walking from
                // the start. m_count must equal the number of instructions met here, as it sized
                // the array.
                for (int32_t o = 0; o < m_length; ++i) {
                    m_c->offsets[static_cast<size_t>(i)] = o;
                    uint32_t word;
                    memcpy(&word, m_code + o, 4);
                    o += static_cast<int32_t>(Instruction_Size(word));
                }
            }
        }
        // m_map is indexed by 4-byte word and yields an instruction index: byte offset 24 is
        // looked up at entry 6.
        const int32_t index = start >= m_length ? m_count : m_map[start / 4];
        if (!Merge(index, 0, start)) return false;
        while (m_top > 0) {
            const int32_t i = m_work[--m_top];
            // Cleared before the step, so that an instruction that branches to itself can be
            // queued again.
            m_queued[static_cast<size_t>(i)] = 0;
            if (!Step(i)) return false;
        }
        return true;
    }

private:
    // Writes the message and returns false, which lets callers fail in one statement. The detail
    // is cut at 399 characters and the full text to fit m_errorSize.
    __attribute__((noinline, cold)) bool Fail(int32_t offset, const char* fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        char detail[400];
        va_list args;
        va_start(args, fmt);
        vsnprintf(detail, sizeof detail, fmt, args);
        va_end(args);
        snprintf(m_error, m_errorSize, "the instruction at offset %d %s", offset, detail);
        return false;
    }

    // Joins a path's stack into what reaches instruction i: the shapes must
    // agree entry for entry; known values that differ become unknown.
    __attribute__((always_inline)) bool Merge(int32_t i, int32_t shape, int32_t fromOffset)
    {
        // This reference stays valid through Joined, which adds nodes to the shapes but leaves
        // entryShape alone.
        int32_t& slot = m_c->entryShape[static_cast<size_t>(i)];
        if (slot == shape) return true;
        if (slot >= 0) {
            const int32_t merged = Joined(i, slot, shape, fromOffset);
            if (merged < 0) return false;
            if (merged == slot) return true;
            // A join can lose known constants but not regain them, so an instruction is requeued a
            // limited number of times and loops settle. Ints 1 and 2 from two paths become an
            // unknown int; a third path bringing 3 then changes nothing.
            slot = merged;
        } else {
            slot = shape;
        }
        // The end of the code has no instruction to step, so its shape is recorded but not queued.
        // An instruction already waiting needs no second place, because it reads its entry shape
        // when it is stepped.
        if (i < m_count && !m_queued[static_cast<size_t>(i)]) {
            m_queued[static_cast<size_t>(i)] = 1;
            m_work[m_top++] = i;
        }
        return true;
    }

    // The join of two different shapes reaching instruction i; -1 (refused)
    // when they differ in depth or in a type. Kept out of line: the common
    // merge is one compare.
    __attribute__((noinline)) int32_t Joined(int32_t i, int32_t slot, int32_t shape, int32_t fromOffset)
    {
        const StackShapes& s = m_c->shapes;
        if (s.Node(slot).depth != s.Node(shape).depth) {
            Fail(fromOffset, "reaches offset %d with %d stack entries where another path has %d", OffsetOf(i),
                 s.Node(shape).depth, s.Node(slot).depth);
            return -1;
        }
        std::vector<Entry>& entries = Scratch().joined;
        entries.clear();
        // Equal depths make both chains reach the empty stack together, so testing one of them is
        // enough.
        for (int32_t a = slot, b = shape; a > 0; a = s.Node(a).parent, b = s.Node(b).parent) {
            const StackShapeNode& x = s.Node(a);
            const StackShapeNode& y = s.Node(b);
            if (x.type != y.type) {
                Fail(fromOffset, "reaches offset %d with %s where another path has %s", OffsetOf(i),
                     TypeNameA(y.type).c_str(), TypeNameA(x.type).c_str());
                return -1;
            }
            const bool known = x.known && y.known && x.constant == y.constant;
            // Unknown entries carry constant 0 because the constant is part of the hash. A
            // leftover value would give equal stacks different ids, and Merge would see a change
            // where there is none.
            entries.push_back(Entry{x.type, known, known ? x.constant : 0});
        }
        int32_t merged = 0;
        // The list was filled from the top down, so it is read from its end to rebuild the stack
        // from the bottom.
        for (size_t k = entries.size(); k-- > 0;)
            merged = m_c->shapes.Push(merged, entries[k].type, entries[k].known, entries[k].constant);
        return merged;
    }

    int32_t OffsetOf(int32_t i) const { return i >= m_count ? m_length : m_c->offsets[static_cast<size_t>(i)]; }

    // --- stack operations on the shape being stepped -----------------------

    __attribute__((always_inline)) bool Take(Entry* e)
    {
        if (m_shape == 0) return Fail(m_offset, "pops past the start of its body's stack");
        const StackShapeNode& n = m_c->shapes.Node(m_shape);
        *e = Entry{n.type, n.known, n.constant};
        m_shape = n.parent;
        // Counts entries, not bytes, and a later Push does not lower it: taking two and pushing
        // one leaves 2.
        ++m_taken;
        return true;
    }
    __attribute__((always_inline)) bool TakeType(uint8_t expected, const char* what, Entry* e = nullptr)
    {
        Entry got;
        if (!Take(&got)) return false;
        if (!Matches(expected, got.type))
            return Fail(m_offset, "takes %s as %s, but the stack holds %s there", what, TypeNameA(expected).c_str(),
                        TypeNameA(got.type).c_str());
        if (e != nullptr) *e = got;
        return true;
    }
    __attribute__((always_inline)) void Push(uint8_t type, bool known = false, int32_t constant = 0)
    {
        m_shape = m_c->shapes.Push(m_shape, type, known, constant);
    }
    __attribute__((always_inline)) bool Next(int32_t shape) { return Merge(m_index + 1, shape, m_offset); }
    // The target is a byte offset. One at or past the end of the code goes to the end slot and is
    // not looked up in m_map.
    __attribute__((always_inline)) bool Jump(int32_t target, int32_t shape)
    {
        const int32_t index = target >= m_length ? m_count : m_map[target / 4];
        return Merge(index, shape, m_offset);
    }

    // Has to come before the operand is read: without one, the bytes after the word belong to the
    // next instruction.
    __attribute__((always_inline)) bool NeedOperand(uint32_t word, uint32_t bytes)
    {
        if (!Instr_HasOperand(word) || VMType_OperandSize(Instr_Type1(word)) < bytes)
            return Fail(m_offset, "has no %u-byte operand", bytes);
        return true;
    }

    // Takes the entries a variable reference names below itself: the array
    // index, the scope and the instance or container values.
    __attribute__((always_inline)) bool TakeReference(uint32_t word, bool* checkScope)
    {
        // The caller must already know that the word has an operand, as both uses in Step make
        // sure.
        const uint32_t ref = VMStack_Read<uint32_t>(m_code + m_offset + 4);
        *checkScope = false;
        if ((ref & VARREF_NO_INDEX) == 0 || (ref & VARREF_ARRAY_FORM) != 0) {
            if (!TakeType(SE_INT, "an array index")) return false;
        }
        bool known = true;
        int32_t scope = Instr_Immediate(word);
        if ((ref & VARREF_SCOPE_IMMEDIATE) == 0) {
            Entry e;
            if (!TakeType(SE_INT, "a scope", &e)) return false;
            known = e.known;
            scope = e.constant;
        }
        // Added before the comparisons below, as in ScopeOnStack, since the sum is what selects
        // the scope.
        if ((ref & VARREF_SCOPE_PLUS_100000) != 0) scope += 100000;
        if (!known) {
            *checkScope = true;
            // Further entries are not taken for an unknown scope. The caller installs a checking
            // handler, which refuses the scopes that would need them.
            return true;
        }
        if (scope == VSCOPE_STACKTOP) return TakeType(SE_VARIABLE, "an instance value");
        if (scope == VSCOPE_CONTAINER)
            return TakeType(SE_VARIABLE, "a container key") && TakeType(SE_VARIABLE, "a container value");
        return true;
    }

    // Moves the entries making up the top `bytes` bytes into `out` (top
    // first); false when the bytes do not end on an entry boundary.
    bool TakeBytes(uint32_t bytes, std::vector<Entry>* out, const char* what)
    {
        // Works in whole entries: 16 bytes may be one variable, two doubles or four ints. With an
        // int above a variable a request for 16 fails, since 4 + 16 = 20 overshoots it.
        uint32_t got = 0;
        while (got < bytes) {
            Entry e;
            if (!Take(&e)) return false;
            // The size of a with record depends on what it holds at run time, so it cannot be
            // counted here.
            if (e.type == SE_WITH) return Fail(m_offset, "%s a with record", what);
            got += VMType_StackSize(e.type);
            out->push_back(e);
        }
        if (got != bytes) return Fail(m_offset, "%s part of a stack entry", what);
        return true;
    }

    bool Step(int32_t i);
    bool StepCall(uint32_t word);
    bool StepDup(uint32_t word);

    BytecodeCheck* m_c;
    const uint8_t* m_code;
    int32_t m_length;
    VMHandler* m_handlers;
    const int32_t* m_map;
    int32_t m_count;
    char* m_error;
    size_t m_errorSize;
    // The work list and its membership flags live beside the checker: a
    // large game checks tens of thousands of blocks, and fresh vectors per
    // block made the check mostly allocation.
    struct WorkScratch {
        std::vector<int32_t> work;
        std::vector<uint8_t> queued;
        std::vector<Entry> joined;
        std::vector<Entry> taken[3]; // what TakeBytes moves, per use within one instruction
    };
    static WorkScratch& Scratch()
    {
        static thread_local WorkScratch scratch;
        return scratch;
    }
    // Hands out one of three scratch lists, emptied. Asking for the same k twice within an
    // instruction would clear entries still in use, so different uses there need different
    // numbers.
    std::vector<Entry>& Taken(int k)
    {
        std::vector<Entry>& v = Scratch().taken[k];
        v.clear();
        return v;
    }
    std::vector<int32_t>& m_work;
    std::vector<uint8_t>& m_queued;
    // The instruction being stepped.
    int32_t m_index = 0;
    int32_t m_offset = 0;
    int32_t m_shape = 0;
    int32_t m_taken = 0;
    size_t m_top = 0; // entries of m_work in use
};

// Models both forms of dup: with bit 15 of the immediate set it swaps two groups of bytes,
// otherwise it copies the top ones. It merges into the next instruction itself, so Step must not
// do that again.
bool Checker::StepDup(uint32_t word)
{
    const uint32_t typeByte = Instr_TypeByte(word);
    const uint32_t immediate = word & 0xFFFFu;
    if (typeByte > VMT_STRING) return Next(m_shape); // the handler does nothing
    if (immediate & 0x8000u) {
        // An immediate of 0x8802 with type int gives n = 2 and m = 1: the top 8 bytes move below
        // the next 4.
        const uint32_t n = immediate & 0x7FFu;
        const uint32_t m = (immediate >> 11) & 0xFu;
        uint32_t unit;
        if (typeByte == VMT_INT) unit = 4;
        else if (typeByte == VMT_VARIABLE) unit = 16;
        else return Fail(m_offset, "is a dup swap of type %u, which has no swap form", typeByte);
        std::vector<Entry>& moved = Taken(0);
        std::vector<Entry>& passed = Taken(1);
        if (!TakeBytes(n * unit, &moved, "swaps") || !TakeBytes(m * unit, &passed, "swaps")) return false;
        // The m units come to the top, the n units follow them.
        for (size_t k = moved.size(); k-- > 0;) Push(moved[k].type, moved[k].known, moved[k].constant);
        for (size_t k = passed.size(); k-- > 0;) Push(passed[k].type, passed[k].known, passed[k].constant);
        m_c->consumed[static_cast<size_t>(m_index)] = static_cast<uint16_t>(moved.size() + passed.size());
        return Next(m_shape);
    }
    // The immediate is one less than the count: 1 with type int copies 8 bytes, which may be two
    // ints or a single double.
    const uint32_t count = (immediate & 0x7FFFu) + 1;
    const uint32_t size = VMType_StackSize(typeByte);
    std::vector<Entry>& values = Taken(0);
    if (!TakeBytes(count * size, &values, "duplicates")) return false;
    for (const Entry& e : values) {
        const bool ok = typeByte == VMT_VARIABLE ? e.type == SE_VARIABLE
                        : typeByte == VMT_STRING ? e.type == SE_STRING
                                                 : IsRaw(e.type);
        if (!ok)
            return Fail(m_offset, "duplicates %s as %s", TypeNameA(e.type).c_str(), TypeName(static_cast<uint8_t>(typeByte)));
    }
    // Each round pushes from the deepest entry up, so both copies keep the original order. The
    // first round puts back what TakeBytes removed. Known constants carry over into both.
    for (int copy = 0; copy < 2; ++copy)
        for (size_t k = values.size(); k-- > 0;) Push(values[k].type, values[k].known, values[k].constant);
    return Next(m_shape);
}

// Takes what the call uses, pushes one variable as its result and merges into the next
// instruction. In the variable form the callee and receiver lie above the arguments; in the int
// form the function id is in the operand.
bool Checker::StepCall(uint32_t word)
{
    const int32_t argc = Instr_Immediate(word);
    if (argc < 0) return Fail(m_offset, "calls with a negative argument count %d", argc);
    const uint32_t type = Instr_Type1(word);
    if (type == VMT_VARIABLE) {
        if (!TakeType(SE_VARIABLE, "the callee") || !TakeType(SE_VARIABLE, "the receiver")) return false;
    } else if (type == VMT_INT) {
        if (!NeedOperand(word, 4)) return false;
    } else {
        return Fail(m_offset, "is a call of type %u", type);
    }
    const int32_t id = type == VMT_INT ? VMStack_Read<int32_t>(m_code + m_offset + 4) : -1;
    const int32_t base = m_shape;
    Entry args[2] = {}; // the try hook reads its first two
    for (int32_t k = 0; k < argc; ++k) {
        Entry e;
        if (m_shape == 0)
            return Fail(m_offset, "calls with %d arguments, but its body's stack holds %d", argc,
                        m_c->shapes.Node(base).depth);
        if (!Take(&e)) return false;
        if (e.type != SE_VARIABLE) return Fail(m_offset, "passes %s as argument %d", TypeNameA(e.type).c_str(), k + 1);
        if (k < 2) args[k] = e;
    }
    if (type == VMT_INT && id == FUNCID_SCRIPT_ON_STACK && argc < 1)
        return Fail(m_offset, "calls by a script id on the stack without one");
    const int32_t after = m_shape;
    Push(SE_VARIABLE);
    // The hook is recognised by its implementation, and the id is tested against the table's
    // bounds before it is used as an index.
    if (type == VMT_INT && id >= 0 && id < g_BuiltinFunctions.count &&
        g_BuiltinFunctions.entries[id].impl == F_TryHook) {
        // The try hook: its two constant arguments are the catch and finally
        // offsets; a throw resumes at one of them with the thrown value on
        // the stack as it was once the hook's arguments were gone.
        int32_t targets[2] = {-1, -1};
        for (int32_t k = 0; k < 2 && k < argc; ++k) {
            // A constant can get here from an int push followed by a conversion to variable, which
            // keeps it known. Without it there would be no telling which instruction the thrown
            // value reaches.
            if (!args[k].known)
                return Fail(m_offset, "calls the try hook with a handler offset that is not a constant");
            targets[k] = args[k].constant < 0 ? -1 : args[k].constant;
            const int32_t t = targets[k];
            // m_map is read only once the offset is known to lie inside the code and on a word
            // boundary. A negative entry means that no instruction starts at that word.
            if (t >= 0 && (t >= m_length || (t & 3) != 0 || m_map[t / 4] < 0))
                return Fail(m_offset, "calls the try hook with handler offset %d, which is not an instruction", t);
        }
        // The first offset wins when present, and negative ones were turned into -1 above.
        // Constants 64 and -1 give 64, -1 and 64 give 64 too, and two negative ones add no path.
        const int32_t handler = targets[0] != -1 ? targets[0] : targets[1];
        if (handler != -1) {
            const int32_t shape = m_c->shapes.Push(after, SE_VARIABLE);
            if (!Jump(handler, shape)) return false;
        }
    }
    return Next(m_shape);
}

// Applies one instruction to the shape that reaches it and merges the outcome into its successors.
// It may run several times for the same instruction as known constants are lost, so what it writes
// to handlers and consumed must also hold for the earlier shapes.
bool Checker::Step(int32_t i)
{
    m_index = i;
    m_offset = m_c->offsets[static_cast<size_t>(i)];
    m_shape = m_c->entryShape[static_cast<size_t>(i)];
    m_taken = 0;
    uint32_t word;
    memcpy(&word, m_code + m_offset, 4);
    const uint32_t handler = Instr_HandlerIndex(word);
    const uint32_t t1 = Instr_Type1(word);
    const uint32_t t2 = Instr_Type2(word);
    // Branch offsets count 4-byte words from the branch itself: an offset of -3 at byte 40 leads
    // to byte 28.
    const int32_t branchTarget = m_offset + 4 * Instr_BranchOffset(word);
    bool ok = true;
    uint8_t type = 0;

    // Records the number of entries taken and, if asked, passes the shape on. The count never
    // shrinks, so repeated steps keep the largest, and it stops at 65535, the most 16 bits hold.
    // Cases that change m_taken must do so before calling this.
    auto finish = [&](bool fallThrough) __attribute__((always_inline)) {
        if (m_c->consumed[static_cast<size_t>(i)] < m_taken) m_c->consumed[static_cast<size_t>(i)] = static_cast<uint16_t>(m_taken > 0xFFFF ? 0xFFFF : m_taken);
        return fallThrough ? Next(m_shape) : true;
    };

    StackEffect effect;
    Entry any;
    if (g_StackEffectHook != nullptr && g_StackEffectHook(word, m_code + m_offset + 4, &effect)) {
        // Takes run from the top of the stack down and pushes from the bottom up, with at most
        // four of each being read.
        for (uint8_t k = 0; k < effect.takeCount && k < 4; ++k)
            if (effect.take[k] == SE_ANY ? !Take(&any) : !TakeType(effect.take[k], "an entry")) return false;
        for (uint8_t k = 0; k < effect.pushCount && k < 4; ++k) Push(effect.push[k]);
        return finish(true);
    }

    switch (handler) {
    case VMH_PUSH:
        if (t1 == VMT_VARIABLE) {
            if (!Instr_HasOperand(word)) return Fail(m_offset, "pushes a variable without a reference operand");
            bool checkScope;
            if (!TakeReference(word, &checkScope)) return false;
            // The checking handler stays once installed. That fits the merges, since a scope that
            // became unknown here does not become known again.
            if (checkScope) m_handlers[i] = DoPushCheckedScope;
            Push(SE_VARIABLE);
            return finish(true);
        }
        if (t1 == VMT_IMMEDIATE) {
            // The value is remembered because a later variable reference, with statement or try
            // hook may need it.
            Push(SE_INT, true, Instr_Immediate(word));
            return finish(true);
        }
        if (t1 > VMT_FUNCNAME) return finish(true); // pushes nothing
        if (!NeedOperand(word, VMType_OperandSize(t1))) return false;
        if (t1 == VMT_FUNCNAME) Push(SE_STRING);
        else if (t1 == VMT_INT) Push(SE_INT, true, VMStack_Read<int32_t>(m_code + m_offset + 4));
        else Push(static_cast<uint8_t>(t1));
        return finish(true);
    case VMH_PUSHLOC:
    case VMH_PUSHGLB:
    case VMH_PUSHBLTN:
        if (!NeedOperand(word, 4)) return false;
        Push(SE_VARIABLE);
        return finish(true);
    case VMH_PUSHI:
        Push(SE_INT, true, Instr_Immediate(word));
        return finish(true);
    case VMH_POP: {
        if (t1 == VMT_IMMEDIATE) {
            // Swap of the top two values of type 2, then a drop of whole entries.
            const uint32_t size = t2 == VMT_VARIABLE ? 16 : (t2 == VMT_DOUBLE || t2 == VMT_LONG || t2 == VMT_STRING) ? 8 : 4;
            std::vector<Entry>& top = Taken(0);
            std::vector<Entry>& below = Taken(1);
            if (!TakeBytes(size, &top, "swaps") || !TakeBytes(size, &below, "swaps")) return false;
            // The old top goes back first and so ends up below the other value.
            for (size_t k = top.size(); k-- > 0;) Push(top[k].type, top[k].known, top[k].constant);
            for (size_t k = below.size(); k-- > 0;) Push(below[k].type, below[k].known, below[k].constant);
            // A signed count of 4-byte words, applied after the swap: 4 drops 16 bytes, which may
            // be one variable.
            const int32_t shift = static_cast<int8_t>((word >> 8) & 0xFFu);
            if (shift < 0) return Fail(m_offset, "moves the stack pointer down by %d bytes", -4 * shift);
            std::vector<Entry>& dropped = Taken(2);
            if (shift > 0 && !TakeBytes(static_cast<uint32_t>(shift) * 4, &dropped, "drops")) return false;
            // Take has counted the dropped entries too, so the count is set back to the swapped
            // ones.
            m_taken = static_cast<int32_t>(top.size() + below.size());
            return finish(true);
        }
        if ((t1 != VMT_INT && t1 != VMT_VARIABLE) || !Instr_HasOperand(word))
            return Fail(m_offset, "is a pop of type %u without a variable reference", t1);
        bool checkScope = false;
        // Type int has the value on top and the reference below it; type variable has the
        // reference on top. DoPopCheckedScope depends on the same order.
        if (t1 == VMT_INT) {
            if (!StackTypeOf(t2, &type) || t2 == VMT_FLOAT) return Fail(m_offset, "pops a value of type %u", t2);
            if (!TakeType(type, "the value") || !TakeReference(word, &checkScope)) return false;
        } else {
            if (!TakeReference(word, &checkScope)) return false;
            if (t2 == VMT_DELETE) {
                Push(SE_INT); // the answer of the delete
            } else if (t2 != VMT_UNSET) {
                if (!StackTypeOf(t2, &type) || t2 == VMT_FLOAT) return Fail(m_offset, "pops a value of type %u", t2);
                if (!TakeType(type, "the value")) return false;
            }
        }
        if (checkScope) m_handlers[i] = DoPopCheckedScope;
        return finish(true);
    }
    case VMH_DUP:
        return StepDup(word) && finish(false);
    case VMH_CONV: {
        uint8_t from, to;
        if (!StackTypeOf(t1, &from) || !StackTypeOf(t2, &to))
            return Fail(m_offset, "converts type %u to type %u", t1, t2);
        Entry e;
        if (!TakeType(from, "the value", &e)) return false;
        // A known constant survives a conversion to int or variable, so a scope or handler offset
        // can still be read afterwards. Other target types forget it.
        const bool keep = e.known && (to == SE_INT || to == SE_VARIABLE);
        Push(to, keep, keep ? e.constant : 0);
        return finish(true);
    }
    case VMH_NEG:
    case VMH_NOT:
        if (!StackTypeOf(t1, &type)) return finish(true); // the handler does nothing
        if (!TakeType(type, "the operand")) return false;
        // A string operand yields a variable, 16 bytes in place of 8; other types keep their own.
        Push(type == SE_STRING ? static_cast<uint8_t>(SE_VARIABLE) : type);
        return finish(true);
    case VMH_MUL:
    case VMH_DIV:
    case VMH_REM:
    case VMH_MOD:
    case VMH_ADD:
    case VMH_SUB:
    case VMH_AND:
    case VMH_OR:
    case VMH_XOR:
    case VMH_SHL:
    case VMH_SHR:
    case VMH_SET: {
        uint8_t right, left;
        if (!StackTypeOf(t1, &right) || !StackTypeOf(t2, &left))
            return Fail(m_offset, "operates on types %u and %u", t1, t2);
        // The right operand is on top and belongs to the first type code, the left one to the
        // second.
        if (!TakeType(right, "the right operand") || !TakeType(left, "the left operand")) return false;
        if (handler == VMH_SET) Push(SE_BOOL);
        else if (right == SE_VARIABLE || left == SE_VARIABLE) Push(SE_VARIABLE);
        else Push(TypeOfClass(ArithResult(handler, ClassOf(left), ClassOf(right))));
        return finish(true);
    }
    case VMH_B:
        return finish(false) && Jump(branchTarget, m_shape);
    case VMH_BT:
    case VMH_BF:
        if (!TakeType(SE_BOOL, "the condition")) return false;
        // Both paths continue without the condition, which was taken before either merge.
        return finish(true) && Jump(branchTarget, m_shape);
    case VMH_CALL:
        ok = StepCall(word);
        return ok && finish(false);
    case VMH_PUSHENV: {
        // With this bit set no branch is followed: the record is pushed and control goes to the
        // next instruction.
        if ((word & INSTR_BRANCH_BIT23) != 0) {
            if (!TakeType(SE_VARIABLE, "the struct")) return false;
            Push(SE_WITH);
            return finish(true);
        }
        Entry target;
        if (!TakeType(SE_INT, "the with target", &target)) return false;
        // The entry that a stack-top target would need is left alone here, because the installed
        // handler refuses that target at run time.
        if (!target.known) m_handlers[i] = DoPushEnvCheckedTarget;
        else if (target.constant == VSCOPE_STACKTOP && !TakeType(SE_VARIABLE, "the with value")) return false;
        Push(SE_WITH);
        // The branch path carries the record as well, so its target must expect one on the stack,
        // as the instruction in VMH_POPENV does.
        return finish(true) && Jump(branchTarget, m_shape);
    }
    case VMH_POPENV: {
        if (!TakeType(SE_WITH, "a with record")) return false;
        if (Instr_TypeByte(word) == 0xF0) return finish(true);
        const int32_t without = m_shape;
        // Pushing the record again restores the shape that came in: the branch keeps the record,
        // and the fall-through path goes on without it.
        Push(SE_WITH);
        if (!Jump(branchTarget, m_shape)) return false;
        m_shape = without;
        return finish(true);
    }
    case VMH_RET: {
        const uint32_t typeByte = Instr_TypeByte(word);
        if (typeByte == VMT_IMMEDIATE) return finish(false);
        if (typeByte != VMT_VARIABLE) return Fail(m_offset, "returns type %u, which is not a variable", typeByte);
        Entry e;
        if (!TakeType(SE_VARIABLE, "the return value", &e)) return false;
        // The value's type is checked, but it is not recorded as consumed.
        m_taken = 0;
        return finish(false);
    }
    case VMH_EXIT:
        return finish(false);
    case VMH_POPZ:
        if (!StackTypeOf(t1, &type)) return finish(true); // drops nothing
        if (!TakeType(type, "the value")) return false;
        return finish(true);
    case VMH_BREAK:
        switch (Instr_Immediate(word)) {
        case BREAK_DEBUGGER:
        case BREAK_SETSTATIC:
        case BREAK_SAVEAREF:
        case BREAK_RESTOREAREF:
            return finish(true);
        case BREAK_CHKINDEX:
            if (!TakeType(SE_INT, "the index")) return false;
            Push(SE_INT);
            // The index goes back on as an int, so nothing is recorded as consumed. A constant it
            // had is forgotten by the push above.
            m_taken = 0;
            return finish(true);
        case BREAK_PUSHAF:
        case BREAK_PUSHAC:
            if (!TakeType(SE_INT, "the index") || !TakeType(SE_VARIABLE, "the array")) return false;
            Push(SE_VARIABLE);
            return finish(true);
        case BREAK_POPAF:
            // From the top down the order is index, array reference, then the value to store.
            if (!TakeType(SE_INT, "the index") || !TakeType(SE_VARIABLE, "the array reference") ||
                !TakeType(SE_VARIABLE, "the value"))
                return false;
            return finish(true);
        case BREAK_SETOWNER:
            if (!TakeType(SE_INT, "the owner")) return false;
            return finish(true);
        case BREAK_ISSTATICOK:
            Push(SE_INT);
            return finish(true);
        case BREAK_ISNULLISH: {
            Entry e;
            if (!TakeType(SE_VARIABLE, "the value", &e)) return false;
            Push(SE_VARIABLE);
            Push(SE_INT);
            // The tested value remains below the int answer and therefore does not count as
            // consumed.
            m_taken = 0;
            return finish(true);
        }
        case BREAK_PUSHREF:
            Push(SE_VARIABLE);
            return finish(true);
        default:
            return Fail(m_offset, "is break %d, which has no meaning", Instr_Immediate(word));
        }
    default:
        return Fail(m_offset, "has no handler");
    }
}

} // namespace

// Checks the paths from one start offset; on false, error holds the message. The offset map gives
// the instruction index for each 4-byte word. Entries in handlers may have been replaced by
// checking versions, even when the result is false, and check keeps its findings for further
// starts in the same code.
bool BytecodeCheck_Run(BytecodeCheck* check, const uint8_t* code, int32_t length, VMHandler* handlers,
                       const int32_t* offsetMap, int32_t count, int32_t start, char* error, size_t errorSize)
{
    Checker checker(check, code, length, handlers, offsetMap, count, error, errorSize);
    return checker.Run(start);
}
