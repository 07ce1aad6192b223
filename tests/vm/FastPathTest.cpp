// What the interpreter loop's inline paths must keep: a local's slot found
// once and reused by later reads and stores of the same body is dropped when
// the locals map lets go of it, and survives what leaves it in place.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/vm/CallerLocals.h"
#include "tests/vm/FakeInstances.h"
#include "tests/vm/InterpreterHarness.h"
#include "tests/vm/TestSupport.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"
#include "vm/VMExec.h"
#include "vm/VMHandlers.h"

namespace {

using vmtest::g_Messages;

int32_t g_X = -1, g_Y = -1, g_N = -1;

// Removes local x of the running body and makes local y = 9, which takes the
// value slot x had.
void F_MoveXToY(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    CScriptObject* locals = g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr;
    if (locals == nullptr) return;
    locals->RemoveVariable(g_X);
    locals->AddRealAt(g_Y, 9.0);
}

// Removes local x and makes it again (a new slot, 7), then y = 9.
void F_RemakeX(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    CScriptObject* locals = g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr;
    if (locals == nullptr) return;
    locals->RemoveVariable(g_X);
    locals->AddRealAt(g_Y, 9.0);
    locals->AddRealAt(g_X, 7.0);
}

// Takes the predecoded handlers from the caller's code record, from inside a
// script call, as a record predecoded again leaves it: the return finds
// them again.
void F_DropCallersHandlers(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    VMExecContext* const ctx = g_CurrentContext;
    if (ctx == nullptr || ctx->frame == nullptr || ctx->callDepth <= 0) return;
    VMFrame frame;
    memcpy(static_cast<void*>(&frame), ctx->frame, sizeof frame);
    if (frame.codeRecord != nullptr) frame.codeRecord->handlers = nullptr;
}

// F_MoveXToY on the caller's locals, from inside a script call.
void F_MoveCallersXToY(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    CScriptObject* const locals = vmtest::CallersLocals();
    if (locals == nullptr) return;
    locals->RemoveVariable(g_X);
    locals->AddRealAt(g_Y, 9.0);
}

// The size of the running body's stack block.
int32_t g_StackSize = 0;
void F_StackSize(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    g_StackSize = g_CurrentContext != nullptr ? g_CurrentContext->stackSize : -1;
}

// Makes the running body's locals a struct (looking at them does).
void F_MakeLocals(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, VM_Locals(g_CurrentContext) != nullptr ? 1.0 : 0.0);
}

// A full collection while the body runs.
void F_Collect(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    GC_CollectAll();
}

class FastPath : public vmtest::VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        UseRealPushHandlers();
        g_X = Variable_GetOrAddSlot("fast_x");
        g_Y = Variable_GetOrAddSlot("fast_y");
        g_N = Variable_GetOrAddSlot("fast_n");
    }
    bool Exec(const std::string& source, RValue* result)
    {
        std::string errors;
        EXPECT_TRUE(m_image.Load(source, &errors, 17, 0, 2)) << errors;
        RValue_SetUndefined(result);
        try {
            VM_Exec(m_image.Code(), nullptr, nullptr, result, nullptr, 0, nullptr);
            return true;
        } catch (const vmtest::ErrorStop&) {
            return false;
        }
    }
    // Runs `program`, whose label "f" is script 100000 with `calleeLocals`
    // locals; false when an error report stopped it.
    bool RunWithCallee(const std::string& program, int32_t calleeLocals, RValue* result)
    {
        DropEntries();
        std::string errors;
        EXPECT_TRUE(m_image.Load(program, &errors, 17, 0, 2)) << errors;
        CScript f;
        f.code = Entry("f");
        f.code->localsCount = calleeLocals;
        CScript* table[] = {&f};
        const char* names[] = {"f"};
        return RunLoaded(1, table, names, result);
    }
    // Runs the loaded program with scripts 100000… of `table`; false when
    // an error report stopped it.
    bool RunLoaded(int32_t count, CScript** table, const char** names, RValue* result)
    {
        Script_SetTable(count, table, names);
        RValue_SetUndefined(result);
        bool ran = true;
        try {
            VM_Exec(m_image.Code(), nullptr, nullptr, result, nullptr, 0, nullptr);
        } catch (const vmtest::ErrorStop&) {
            ran = false;
        }
        Script_ClearTable();
        return ran;
    }
    // Runs `program` with a locals struct of our own and the branch count
    // from 0; the slots of locals `ids` afterwards (false when one is
    // missing or an error report stopped the run).
    bool RunWithLocals(const std::string& program, std::initializer_list<int32_t> ids, std::vector<RValue>* slots)
    {
        g_Messages.clear();
        m_image.Clear();
        std::string errors;
        if (!m_image.Load(program, &errors, 17, 0, 2)) {
            ADD_FAILURE() << errors;
            return false;
        }
        CScriptObject* locals = Locals_Create(3);
        RValue result;
        RValue_SetUndefined(&result);
        g_BranchCount = 0;
        bool ran = true;
        try {
            VM_Exec(m_image.Code(), nullptr, nullptr, &result, locals, 0, nullptr);
        } catch (const vmtest::ErrorStop&) {
            ran = false;
        }
        RValue_Free(&result);
        slots->clear();
        for (const int32_t id : ids) {
            const RValue* const slot = locals->variables != nullptr ? locals->variables->Find(id) : nullptr;
            if (slot == nullptr) ran = false;
            else slots->push_back(*slot); // numbers only: nothing to reference
        }
        CScriptObject_ReleaseLocals(locals);
        EXPECT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
        return ran;
    }
    static std::string Local(int32_t slot) { return "$" + std::to_string(slot) + "$ scope=local"; }
    // Stores 1, 2, ... into one local more than the loop keeps (their ids
    // in `ids`) and leaves their sum on the stack, read inline.
    static std::string SumOfManyLocals(std::vector<int32_t>* ids)
    {
        std::string program;
        for (int32_t i = 0; i <= VM_CACHED_LOCALS; ++i) {
            ids->push_back(Variable_GetOrAddSlot(("fast_many_" + std::to_string(i)).c_str()));
            program += "push.i " + std::to_string(i + 1) + "\nconv.i.v\npop.v.v " + Local(ids->back()) + "\n";
        }
        program += "push.l.v " + Local((*ids)[0]) + "\n";
        for (int32_t i = 1; i <= VM_CACHED_LOCALS; ++i) program += "push.l.v " + Local((*ids)[i]) + "\nadd.v.v\n";
        return program;
    }
    static std::string Call(const char* name, BuiltinImpl impl)
    {
        return "call.i " + std::to_string(vmtest::RegisterBuiltin(name, impl, 0)) + " argc=0\npopz.v\n";
    }
};

// x = 5 is read and stored inline (its slot found and kept) in a loop, then
// a builtin changes the locals map under the body; the reads and stores
// after it see the map as it now is.
TEST_F(FastPath, LocalSlotKeptByTheLoopFollowsTheLocalsMap)
{
    // Two passes: x += 1 by the inline read, add and store.
    const std::string warm = "push.d 5.0\npop.v.d " + Local(g_X) + "\n" +
                             "push.i.e 0\npop.v.i " + Local(g_N) + "\n"
                             "loop: push.l.v " + Local(g_N) + "\npush.i 2\nset.i.v imm=0x100\nbf out\n"
                             "push.l.v " + Local(g_X) + "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_X) + "\n"
                             "push.l.v " + Local(g_N) + "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_N) + "\n"
                             "b loop\nout: ";
    const std::string readX = "push.l.v " + Local(g_X) + "\nret.v\n";
    const std::string bumpX = "push.l.v " + Local(g_X) + "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_X) + "\n";
    struct Case {
        const char* name;
        std::string program;
        bool runs;
        double result;
        const char* message; // error text when it does not run
    } cases[] = {
        {"x removed, its slot now y's", warm + Call("@@fast_move_x@@", F_MoveXToY) + readX, false, 0,
         "local variable fast_x"},
        {"x removed, read by push.v", warm + Call("@@fast_move_x@@", F_MoveXToY) + "push.v " + Local(g_X) + "\nret.v\n",
         false, 0, "fast_x"},
        // The struct is the same before and after: only its map's stamp
        // tells that x's slot went.
        {"x removed from a struct made before the loop",
         Call("@@fast_make_locals@@", F_MakeLocals) + warm + Call("@@fast_move_x@@", F_MoveXToY) + readX, false, 0,
         "local variable fast_x"},
        {"x removed and made again", warm + Call("@@fast_remake_x@@", F_RemakeX) + bumpX + readX, true, 8.0, ""},
        {"a collection leaves x in place", warm + Call("@@fast_collect@@", F_Collect) + bumpX + readX, true, 8.0, ""},
        {"nothing in between", warm + readX, true, 7.0, ""},
        {"nothing in between, read by push.v", warm + "push.v " + Local(g_X) + "\nret.v\n", true, 7.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        m_image.Clear();
        RValue result;
        const bool ran = Exec(c.program, &result);
        ASSERT_EQ(ran, c.runs) << (g_Messages.empty() ? "" : g_Messages.back());
        if (c.runs) {
            EXPECT_EQ(result.kind, VALUE_REAL);
            EXPECT_EQ(result.real, c.result);
        } else {
            ASSERT_FALSE(g_Messages.empty());
            EXPECT_NE(g_Messages.back().find(c.message), std::string::npos) << g_Messages.back();
        }
        RValue_Free(&result);
    }
}

// The caller's kept slots survive a script call that leaves its locals map
// alone, and are found again when the callee changed that map or freed a
// map of its own. The caller makes x = 7 with its slot kept, then three
// times calls f and adds 1 to x inline, then reads x.
TEST_F(FastPath, CallersKeptLocalSlotsAcrossAScriptCall)
{
    g_VMBaseHandlers[VMH_CALL] = DoCall;
    const std::string warm = "push.d 5.0\npop.v.d " + Local(g_X) + "\n" +
                             "push.i.e 0\npop.v.i " + Local(g_N) + "\n"
                             "loop: push.l.v " + Local(g_N) + "\npush.i 2\nset.i.v imm=0x100\nbf out\n"
                             "push.l.v " + Local(g_X) + "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_X) + "\n"
                             "push.l.v " + Local(g_N) + "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_N) + "\n"
                             "b loop\nout: push.i.e 0\npop.v.i " + Local(g_N) + "\n"
                             "calls: push.l.v " + Local(g_N) + "\npush.i 3\nset.i.v imm=0x100\nbf done\n"
                             "call.i 100000 argc=0\npopz.v\n"
                             "push.l.v " + Local(g_X) + "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_X) + "\n"
                             "push.l.v " + Local(g_N) + "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_N) + "\n"
                             "b calls\ndone: push.l.v " + Local(g_X) + "\nret.v\n"
                             "f: ";
    // The callee's own local (a struct made and freed per call).
    const std::string ownLocal = "push.d 1.0\npop.v.d " + Local(g_Y) + "\npush.l.v " + Local(g_Y) + "\npopz.v\n";
    struct Case {
        const char* name;
        std::string body;
        int32_t calleeLocals;
        bool runs;
        double result;
    } cases[] = {
        {"the callee touches nothing", "exit.i\n", 0, true, 10.0},
        {"the callee has a local of its own", ownLocal + "exit.i\n", 1, true, 10.0},
        {"a collection inside the callee", Call("@@fast_collect@@", F_Collect) + "exit.i\n", 0, true, 10.0},
        {"the caller's record loses its handlers",
         Call("@@fast_drop_callers_handlers@@", F_DropCallersHandlers) + "exit.i\n", 0, true, 10.0},
        {"the callee removes the caller's x", Call("@@fast_move_callers_x@@", F_MoveCallersXToY) + "exit.i\n", 0,
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        RValue result;
        const bool ran = RunWithCallee(warm + c.body, c.calleeLocals, &result);
        ASSERT_EQ(ran, c.runs) << (g_Messages.empty() ? "" : g_Messages.back());
        if (c.runs) {
            EXPECT_EQ(result.kind, VALUE_REAL);
            EXPECT_EQ(result.real, c.result);
        } else {
            ASSERT_FALSE(g_Messages.empty());
            EXPECT_NE(g_Messages.back().find("local variable fast_x"), std::string::npos) << g_Messages.back();
        }
        RValue_Free(&result);
    }
}

// A body entered without any locals (none declared) finds none of its
// caller's, kept or not: the same code record gives its read of x the
// caller's dense index, and the read stops the run as when nothing was kept.
// The caller keeps x's slot (x = 5, then x + 1 inline) before the call: run
// once with its locals a block and once after a builtin made them a struct.
TEST_F(FastPath, ABodyWithoutLocalsSeesNoneOfItsCallersKeptSlots)
{
    g_VMBaseHandlers[VMH_CALL] = DoCall;
    const std::string keep = "push.d 5.0\npop.v.d " + Local(g_X) + "\n" + "push.l.v " + Local(g_X) +
                             "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_X) + "\n";
    const std::string callee = "f: push.l.v " + Local(g_X) + "\nret.v\n";
    for (const bool asStruct : {false, true}) {
        SCOPED_TRACE(asStruct ? "caller's locals a struct" : "caller's locals a block");
        const std::string program = keep + (asStruct ? Call("@@fast_make_locals@@", F_MakeLocals) + keep : "") +
                                    "call.i 100000 argc=0\nret.v\n" + callee;
        g_Messages.clear();
        RValue result;
        const bool ran = RunWithCallee(program, 0, &result);
        EXPECT_FALSE(ran) << "the callee read " << (result.kind == VALUE_REAL ? result.real : -1.0);
        ASSERT_FALSE(g_Messages.empty());
        EXPECT_NE(g_Messages.back().find("local variable fast_x"), std::string::npos) << g_Messages.back();
        RValue_Free(&result);
    }
}

} // namespace

namespace {

// A string in a local, read inline (the read takes its reference) and
// stored into another local by the handler, three times over in a loop:
// when the run is over only the result holds the string.
TEST_F(FastPath, StringLocalReadInlineTakesItsReference)
{
    const std::string text = Local(g_X), copy = Local(g_Y), n = Local(g_N);
    const std::string program = "push.s \"counted text\"\nconv.s.v\npop.v.v " + text + "\n"
                                "push.i.e 0\npop.v.i " + n + "\n"
                                "loop: push.l.v " + n + "\npush.i 3\nset.i.v imm=0x100\nbf out\n"
                                "push.l.v " + text + "\npop.v.v " + copy + "\n"
                                "push.l.v " + n + "\npush.i.e 1\nadd.i.v\npop.v.v " + n + "\n"
                                "b loop\n"
                                "out: push.l.v " + copy + "\nret.v\n";
    RValue result;
    ASSERT_TRUE(Exec(program, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    ASSERT_EQ(result.kind, VALUE_STRING);
    ASSERT_NE(result.str, nullptr);
    EXPECT_STREQ(RValue_StringText(&result), "counted text");
    EXPECT_EQ(result.str->count, 1);
    RValue_Free(&result);
}

// Inline cases that keep the stack's depth skip the room check; one that
// pushes does not. 6,000 inline local reads (96 KB, past the first block),
// each followed by a fused increment of that local, then added back up.
TEST_F(FastPath, PushesBetweenFusedSequencesStillGrowTheStack)
{
    const std::string n = Local(g_N);
    const std::string bump = "push.l.v " + n + "\npush.i.e 1\nadd.i.v\npop.v.v " + n + "\n";
    std::string source = "push.i.e 1\npop.v.i " + n + "\n";
    for (int i = 0; i < 6000; ++i) source += "push.l.v " + n + "\n" + bump;
    source += Call("@@fast_stack_size@@", F_StackSize);
    for (int i = 1; i < 6000; ++i) source += "add.v.v\n";
    source += "ret.v\n";
    g_StackSize = 0;
    RValue result;
    ASSERT_TRUE(Exec(source, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(result.kind, VALUE_REAL);
    EXPECT_EQ(result.real, 6000.0 * 6001.0 / 2);
    EXPECT_GE(g_StackSize, 96000) << "the block grew under the values";
    RValue_Free(&result);
}

} // namespace

namespace {

// Its argument as an int32 value (stores of script constants make reals).
void F_Int32Of(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetInt32(&result, argc > 0 ? static_cast<int32_t>(args[0].real) : 0);
}

// Source storing `value` into local `to` as a real, or as the int32 value
// F_Int32Of makes of it.
std::string StoreReal(const char* value, const std::string& to)
{
    return std::string("push.d ") + value + "\npop.v.d " + to + "\n";
}
std::string StoreInt32(const char* value, const std::string& to)
{
    return std::string("push.d ") + value + "\nconv.d.v\ncall.i " +
           std::to_string(vmtest::RegisterBuiltin("@@fast_int32_of@@", F_Int32Of, 1)) + " argc=1\npop.v.v " + to + "\n";
}

// The whole local's slot: value, flags word and kind.
struct SlotBits {
    uint64_t payload;
    uint32_t flags, kind;
    bool operator==(const SlotBits&) const = default;
};

// Fused local arithmetic and loop tests run straight on the kept slots once
// those are found. Each expression runs twice in its fused form (the first
// pass finds the slots, the second takes the direct path) and once in
// push.v form, which is never fused; the local it stores and the result it
// leaves must agree bit for bit, and so must the cases the inline path
// leaves to the handlers (int64, a string destination).
TEST_F(FastPath, FusedSequencesOnKeptSlotsMatchTheUnfusedForms)
{
    const std::string a = Local(g_X), b = Local(g_Y), d = Local(g_N);
    struct Case {
        const char* name;
        std::string setup;                          // stores a, b and d
        std::function<std::string(const char*)> body; // the expression over push.l.v or push.v
    };
    auto set = [](const std::string& push, const char* type, const std::string& to) {
        return push + "\npop.v." + type + " " + to + "\n";
    };
    const auto setInt = StoreInt32;
    const std::string ints = setInt("2147483647.0", a) + setInt("1.0", b) + set("push.d 0.5", "d", d);
    const std::string mixed = setInt("-3.0", a) + set("push.d 0.25", "d", b) + setInt("4.0", d);
    const std::string boolReal = set("push.b true", "b", a) + set("push.d 2.5", "d", b) + set("push.d 0.0", "d", d);
    const std::string reals = set("push.d 1.25", "d", a) + set("push.d 2.5", "d", b) + set("push.d 0.0", "d", d);
    const std::string wide = set("push.l 5000000000", "l", a) + set("push.i 2", "i", b) + set("push.d 0.0", "d", d);
    const std::string toText = set("push.d 1.5", "d", a) + set("push.i 2", "i", b) +
                               "push.s \"held\"\nconv.s.v\npop.v.v " + d + "\n";
    auto vv = [&](const char* op, const char* push) {
        return std::string(push) + " " + a + "\n" + push + " " + b + "\n" + op + ".v.v\npop.v.v " + d + "\n";
    };
    auto vi = [&](const char* constant, const char* op, const char* push) {
        return std::string(push) + " " + a + "\n" + constant + "\n" + op + ".i.v\npop.v.v " + d + "\n";
    };
    // The store followed by a jump (here to the next instruction).
    int labels = 0;
    auto viJump = [&](const char* constant, const char* op, const char* push) {
        const std::string next = "next" + std::to_string(labels++);
        return vi(constant, op, push) + "b " + next + "\n" + next + ": ";
    };
    // d = (a <cmp> constant) by a test and branch.
    auto test = [&](const char* constant, const char* cmp, const char* branch, const char* push) {
        const std::string no = "no" + std::to_string(labels), done = "done" + std::to_string(labels);
        ++labels;
        return std::string(push) + " " + a + "\n" + constant + "\nset.i.v imm=" + cmp + "\n" + branch + " " + no +
               "\npush.i 1\npop.v.i " + d + "\nb " + done + "\n" + no + ": push.i 0\npop.v.i " + d + "\n" + done + ": ";
    };
    const Case cases[] = {
        {"int32 add wraps", ints, [&](const char* p) { return vv("add", p); }},
        {"int32 sub", ints, [&](const char* p) { return vv("sub", p); }},
        {"int32 and real", mixed, [&](const char* p) { return vv("sub", p); }},
        {"bool and real", boolReal, [&](const char* p) { return vv("add", p); }},
        {"two reals into another local", reals, [&](const char* p) { return vv("sub", p); }},
        {"two reals into another local leave the first as it was", reals,
         [&](const char* p) { return vv("sub", p) + p + " " + a + "\npop.v.v " + d + "\n"; }},
        {"int64 goes to the handler", wide, [&](const char* p) { return vv("add", p); }},
        {"string destination goes to the handler", toText, [&](const char* p) { return vv("add", p); }},
        {"int32 plus immediate wraps", ints, [&](const char* p) { return vi("push.i.e 1", "add", p); }},
        {"real minus operand constant", mixed, [&](const char* p) { return vi("push.i 100000", "sub", p); }},
        {"bool plus constant", boolReal, [&](const char* p) { return vi("push.i.e -2", "add", p); }},
        {"int64 constant arithmetic", wide, [&](const char* p) { return vi("push.i.e 1", "add", p); }},
        {"int32 times int32 wraps", ints, [&](const char* p) { return vv("mul", p); }},
        {"int32 times real", mixed, [&](const char* p) { return vv("mul", p); }},
        {"bool times real", boolReal, [&](const char* p) { return vv("mul", p); }},
        {"int64 times int32 goes to the handler", wide, [&](const char* p) { return vv("mul", p); }},
        {"string destination of a product goes to the handler", toText, [&](const char* p) { return vv("mul", p); }},
        {"int32 plus constant, then a jump", ints, [&](const char* p) { return viJump("push.i.e 1", "add", p); }},
        {"real minus constant, then a jump", mixed, [&](const char* p) { return viJump("push.i 7", "sub", p); }},
        {"int64 plus constant, then a jump", wide, [&](const char* p) { return viJump("push.i.e 1", "add", p); }},
        {"string destination, then a jump", toText, [&](const char* p) { return viJump("push.i.e 1", "add", p); }},
        {"lt taken", ints, [&](const char* p) { return test("push.i 2147483647", "0x100", "bf", p); }},
        {"le on int32", ints, [&](const char* p) { return test("push.i 2147483647", "0x200", "bf", p); }},
        {"eq within epsilon", boolReal, [&](const char* p) { return test("push.i.e 1", "0x300", "bt", p); }},
        {"ne on real", mixed, [&](const char* p) { return test("push.i.e -3", "0x400", "bt", p); }},
        {"gt on int64", wide, [&](const char* p) { return test("push.i.e 1", "0x600", "bf", p); }},
    };
    // Runs `program` with a locals struct of our own; d's slot afterwards.
    auto run = [&](const std::string& program, SlotBits* out) {
        std::vector<RValue> slots;
        if (!RunWithLocals(program, {g_N}, &slots)) return false;
        *out = SlotBits{static_cast<uint64_t>(slots[0].v64), slots[0].flags, slots[0].kind};
        return true;
    };
    // The unfused form: each push.v of a local is followed by a copy dropped
    // at once, which no sequence takes in.
    auto unfused = [](std::string text) {
        for (size_t at = 0; (at = text.find("push.v ", at)) != std::string::npos;) {
            at = text.find('\n', at) + 1;
            text.insert(at, "dup.v\npopz.v\n");
        }
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotBits plain{};
        ASSERT_TRUE(run(c.setup + unfused(c.body("push.v")) + "exit.i\n", &plain));
        for (const char* push : {"push.l.v", "push.v"}) {
            SCOPED_TRACE(push);
            SlotBits fused{};
            ASSERT_TRUE(run(c.setup + c.body(push) + c.body(push) + "exit.i\n", &fused));
            EXPECT_EQ(fused.kind, plain.kind);
            EXPECT_EQ(fused.payload, plain.payload);
            EXPECT_EQ(fused.flags, plain.flags);
        }
    }
    // The expected values themselves, for the cases above that the inline
    // path takes: the agreement is not with a shared mistake.
    SlotBits s{};
    ASSERT_TRUE(run(ints + vv("add", "push.l.v") + vv("add", "push.l.v") + "exit.i\n", &s));
    EXPECT_EQ(s.kind & KIND_MASK, VALUE_INT32);
    EXPECT_EQ(static_cast<int32_t>(s.payload), INT32_MIN);
    ASSERT_TRUE(run(mixed + vv("sub", "push.l.v") + vv("sub", "push.l.v") + "exit.i\n", &s));
    EXPECT_EQ(s.kind & KIND_MASK, VALUE_REAL);
    double real;
    memcpy(&real, &s.payload, 8);
    EXPECT_EQ(real, -3.25);
    ASSERT_TRUE(run(ints + vv("mul", "push.l.v") + vv("mul", "push.l.v") + "exit.i\n", &s));
    EXPECT_EQ(s.kind & KIND_MASK, VALUE_INT32);
    EXPECT_EQ(static_cast<int32_t>(s.payload), INT32_MAX) << "2147483647 * 1";
    ASSERT_TRUE(run(mixed + vv("mul", "push.l.v") + vv("mul", "push.l.v") + "exit.i\n", &s));
    memcpy(&real, &s.payload, 8);
    EXPECT_EQ(real, -0.75);
    ASSERT_TRUE(run(ints + viJump("push.i.e 1", "add", "push.l.v") + viJump("push.i.e 1", "add", "push.l.v") +
                        "exit.i\n",
                    &s));
    EXPECT_EQ(s.kind & KIND_MASK, VALUE_INT32);
    EXPECT_EQ(static_cast<int32_t>(s.payload), INT32_MIN);
    ASSERT_TRUE(run(boolReal + test("push.i.e 1", "0x300", "bf", "push.l.v") +
                        test("push.i.e 1", "0x300", "bf", "push.l.v") + "exit.i\n",
                    &s));
    memcpy(&real, &s.payload, 8);
    EXPECT_EQ(real, 1.0) << "true is 1 within epsilon";
}

} // namespace

namespace {

// conv.v.i runs inline for ints, reals and bools, and keeps the handler's
// numbers: towards zero, out-of-range and NaN to the most negative int. A
// string still goes through the handler (parsed).
TEST_F(FastPath, VariableToIntConversionInlineKeepsTheHandlersNumbers)
{
    const std::string x = Local(g_X);
    struct Case {
        const char* store; // puts the value in x
        double expected;
    } cases[] = {
        {"push.i -7\npop.v.i", -7},
        {"push.d 3.7\npop.v.d", 3},
        {"push.d -3.7\npop.v.d", -3},
        {"push.d 1e20\npop.v.d", INT32_MIN},
        {"push.d -2147483648.5\npop.v.d", INT32_MIN},
        {"push.b true\npop.v.b", 1},
        {"push.l 4294967301\npop.v.l", 5},
        {"push.s \"12\"\nconv.s.v\npop.v.v", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        g_Messages.clear();
        m_image.Clear();
        // Twice through a loop, so the second pass reads a kept slot.
        const std::string program = std::string(c.store) + " " + x + "\npush.i.e 0\npop.v.i " + Local(g_N) + "\n" +
                                    "push.i.e 0\npop.v.i " + Local(g_Y) + "\n"
                                    "loop: push.l.v " + Local(g_N) + "\npush.i 2\nset.i.v imm=0x100\nbf out\n"
                                    "push.l.v " + x + "\nconv.v.i\nconv.i.v\npop.v.v " + Local(g_Y) + "\n"
                                    "push.l.v " + Local(g_N) + "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_N) + "\n"
                                    "b loop\nout: push.l.v " + Local(g_Y) + "\nret.v\n";
        RValue result;
        ASSERT_TRUE(Exec(program, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(RValue_GetKind(&result), VALUE_REAL);
        EXPECT_EQ(result.real, c.expected);
        RValue_Free(&result);
    }
}

} // namespace

// dup.v run inline: the copy takes the reference the handler's copy takes,
// so a string duplicated into a local that is freed at the end comes back
// with one count; a number is doubled through both copies.
TEST_F(FastPath, DuplicateInlineTakesTheCopysReference)
{
    const std::string x = Local(g_X);
    RValue result;
    ASSERT_TRUE(Exec("push.s \"twice held\"\nconv.s.v\ndup.v\npop.v.v " + x + "\nret.v\n", &result))
        << (g_Messages.empty() ? "" : g_Messages.back());
    ASSERT_EQ(RValue_GetKind(&result), VALUE_STRING);
    ASSERT_NE(result.str, nullptr);
    EXPECT_STREQ(RValue_StringText(&result), "twice held");
    EXPECT_EQ(result.str->count, 1);
    RValue_Free(&result);

    m_image.Clear();
    ASSERT_TRUE(Exec("push.d 2.5\nconv.d.v\ndup.v\nadd.v.v\nret.v\n", &result));
    EXPECT_EQ(RValue_GetKind(&result), VALUE_REAL);
    EXPECT_EQ(result.real, 5.0);
}
// A struct whose only references are copies on the value stack (push.l.v
// and dup.v run inline, with no write barrier) once the local that held it
// is overwritten: full collections in between keep it, since the collector
// scans the value stacks.
CScriptObject* g_Made = nullptr;
void F_MakeStruct(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    g_Made = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    RValue_SetReal(&result, 0.0);
    if (g_Made == nullptr) return;
    g_Made->AddRealAt(g_Y, 4.0);
    result.obj = g_Made;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}
void F_DropXAndCollect(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    CScriptObject* locals = g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr;
    if (locals != nullptr) locals->AddRealAt(g_X, 0.0);
    GC_CollectAll();
    GC_CollectAll();
}

TEST_F(FastPath, StructHeldOnlyOnTheValueStackOutlivesCollections)
{
    const std::string x = Local(g_X), n = Local(g_N), y = "$" + std::to_string(g_Y) + "$ scope=instance";
    const int32_t make = vmtest::RegisterBuiltin("@@fast_make_struct@@", F_MakeStruct, 0);
    const std::string program = "call.i " + std::to_string(make) + " argc=0\npop.v.v " + x + "\n"
                                "push.l.v " + x + "\ndup.v\n" + Call("@@fast_drop_x@@", F_DropXAndCollect) +
                                "push.v " + y + "\npop.v.v " + n + "\n"
                                "push.v " + y + "\npush.l.v " + n + "\nadd.v.v\nret.v\n";
    RValue result;
    ASSERT_TRUE(Exec(program, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    ASSERT_NE(g_Made, nullptr);
    EXPECT_EQ(RValue_GetKind(&result), VALUE_REAL);
    EXPECT_EQ(result.real, 8.0);
}

// Elements of an array in a local read and stored inline: what the
// element store and read give, and the handler wherever the inline case
// does not hold (a shared copy-on-write record, an immutable one, an index
// out of range, an element that holds a string).
enum class Prep { NONE, GROW_BY_HALF, SHARED, IMMUTABLE, STRING };
Prep g_Prep = Prep::NONE;
RefArray* g_Prepared = nullptr;
struct Shape {
    int32_t length = -1, capacity = -1, spare = -1;
};
Shape g_Seen;

// Local x becomes [1, 2, 3] shaped for the case (or an empty array that
// grows by half).
void F_PrepareX(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    CScriptObject* locals = g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr;
    RValue* v = locals != nullptr ? locals->GetOrAddSlot(g_X) : nullptr;
    RefArray* a = v != nullptr ? Array_MakeFresh(v, locals) : nullptr;
    g_Prepared = a;
    if (a == nullptr) return;
    if (g_Prep == Prep::GROW_BY_HALF) {
        a->flags |= ARRAY_FLAG_GROW_BY_HALF;
        return;
    }
    if (!RefArray_Grow(a, 3)) return;
    a->length = 3;
    for (int k = 0; k < 3; ++k) RValue_SetReal(&a->elements[k], k + 1.0);
    if (g_Prep == Prep::SHARED) {
        // Another owner's record, held by one more value.
        a->ownerStamp = 777;
        a->count = 2;
        GCRoots_Add(RefArray_HolderObject(a));
    } else if (g_Prep == Prep::IMMUTABLE) {
        a->flags |= ARRAY_FLAG_IMMUTABLE;
    } else if (g_Prep == Prep::STRING) {
        RValue_Free(&a->elements[0]);
        RValue_SetString(&a->elements[0], "element");
    }
}

// The array in local x of the running body, or null.
const RefArray* LocalXArray()
{
    CScriptObject* locals = g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr;
    const RValue* v = locals != nullptr ? locals->FindOwnSlot(g_X) : nullptr;
    return v != nullptr && (v->kind & KIND_MASK) == VALUE_ARRAY ? v->arr : nullptr;
}

void F_SeeX(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    const RefArray* a = LocalXArray();
    g_Seen = a != nullptr ? Shape{a->length, a->capacity, a->spare} : Shape{};
}

TEST_F(FastPath, LocalArrayElementsInlineKeepTheElementStoresResults)
{
    const std::string a = Local(g_X) + " index", i = Local(g_Y), n = Local(g_N);
    const std::string prepare = Call("@@fast_prepare_x@@", F_PrepareX), see = Call("@@fast_see_x@@", F_SeeX);
    // a[i] = i for i < 250, then n = sum of a[i] (250: a length at which growth
    // by half leaves no spare slots, one by one would).
    const std::string fill = "push.i.e 0\npop.v.i " + i + "\n"
                             "fill: push.l.v " + i + "\npush.i 250\nset.i.v imm=0x100\nbf summing\n"
                             "push.l.v " + i + "\npush.l.v " + i + "\nconv.v.i\npop.v.v " + a + "\n"
                             "push.l.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\nb fill\n"
                             "summing: push.i.e 0\npop.v.i " + n + "\npush.i.e 0\npop.v.i " + i + "\n"
                             "sum: push.l.v " + i + "\npush.i 250\nset.i.v imm=0x100\nbf done\n"
                             "push.l.v " + n + "\npush.l.v " + i + "\nconv.v.i\npush.v " + a + "\nadd.v.v\npop.v.v " + n + "\n"
                             "push.l.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\nb sum\n"
                             "done: " + see + "push.l.v " + n + "\nret.v\n";
    const std::string store5 = "push.i.e 5\nconv.i.v\npush.i.e 0\npop.v.v " + a + "\n";
    const std::string read0 = "push.i.e 0\npush.v " + a + "\nret.v\n";
    // The same through the fused local forms: a[i] = n, and n = n + a[i].
    const std::string store5Fused = "push.d 5.0\npop.v.d " + n + "\npush.i.e 0\npop.v.i " + i + "\n"
                                    "push.l.v " + n + "\npush.l.v " + i + "\nconv.v.i\npop.v.v " + a + "\n";
    auto readFused = [&](const char* at, const char* op = "add") {
        return "push.d 0.5\npop.v.d " + n + "\npush.i.e " + at + "\npop.v.i " + i + "\n"
               "push.l.v " + n + "\npush.l.v " + i + "\nconv.v.i\npush.v " + a + "\n" + op + ".v.v\npop.v.v " + n + "\n"
               "push.l.v " + n + "\nret.v\n";
    };
    struct Case {
        const char* name;
        Prep prep;
        std::string body; // after the preparation
        bool runs;
        const char* message; // part of the last message, when it stops
        double value = 3.5;  // the result of a run on an immutable record
    } cases[] = {
        {"fill and sum", Prep::NONE, fill, true, nullptr},
        {"fill and sum, growth by half", Prep::GROW_BY_HALF, fill, true, nullptr},
        {"store into a shared record copies it", Prep::SHARED, store5 + read0, true, nullptr},
        {"store into an immutable record", Prep::IMMUTABLE, store5 + read0, false, "Unable to write to immutable array"},
        {"read past the end", Prep::NONE, "push.i.e 3\npush.v " + a + "\nret.v\n", false, "out of range"},
        {"read of a string element", Prep::STRING, read0, true, nullptr},
        {"fused store into a shared record copies it", Prep::SHARED, store5Fused + read0, true, nullptr},
        {"fused store into an immutable record", Prep::IMMUTABLE, store5Fused + read0, false,
         "Unable to write to immutable array"},
        {"fused read past the end", Prep::NONE, readFused("3"), false, "out of range"},
        {"fused read before the start", Prep::NONE, readFused("-1"), false, "out of range"},
        {"fused read within", Prep::IMMUTABLE, readFused("2"), true, nullptr},
        {"fused read within, minus", Prep::IMMUTABLE, readFused("2", "sub"), true, nullptr, -2.5},
        {"fused read within, times", Prep::IMMUTABLE, readFused("2", "mul"), true, nullptr, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        m_image.Clear();
        g_Prep = c.prep;
        g_Prepared = nullptr;
        RValue result;
        const bool ran = Exec(prepare + c.body, &result);
        ASSERT_EQ(ran, c.runs) << (g_Messages.empty() ? "" : g_Messages.back());
        ASSERT_NE(g_Prepared, nullptr);
        if (c.message != nullptr) {
            ASSERT_FALSE(g_Messages.empty());
            EXPECT_NE(g_Messages.back().find(c.message), std::string::npos) << g_Messages.back();
        }
        if (c.prep == Prep::IMMUTABLE) {
            EXPECT_EQ(g_Prepared->elements[0].real, 1.0);
        }
        if (!c.runs) continue;
        switch (c.prep) {
        case Prep::NONE:
        case Prep::GROW_BY_HALF: {
            EXPECT_EQ(RValue_GetReal(&result), 31125.0);
            // The same appends through the element store give the same storage.
            RefArray* reference = RefArray_Create();
            ASSERT_NE(reference, nullptr);
            if (c.prep == Prep::GROW_BY_HALF) reference->flags |= ARRAY_FLAG_GROW_BY_HALF;
            for (int k = 0; k < 250; ++k) {
                const RValue x = RValue_MakeReal(k);
                reference->SetElement(&x, nullptr, k);
            }
            EXPECT_EQ(g_Seen.length, reference->length);
            EXPECT_EQ(g_Seen.capacity, reference->capacity);
            EXPECT_EQ(g_Seen.spare, reference->spare);
            RefArray_Free(reference);
            break;
        }
        case Prep::SHARED:
            EXPECT_EQ(RValue_GetReal(&result), 5.0);
            EXPECT_EQ(g_Prepared->elements[0].real, 1.0) << "the other value's record is left alone";
            GCRoots_Remove(RefArray_HolderObject(g_Prepared));
            break;
        case Prep::IMMUTABLE:
            EXPECT_EQ(RValue_GetReal(&result), c.value) << "0.5 op a[2] (3)";
            break;
        case Prep::STRING:
            ASSERT_EQ(RValue_GetKind(&result), VALUE_STRING);
            EXPECT_STREQ(RValue_StringText(&result), "element");
            EXPECT_EQ(result.str->count, 2) << "the element and the result";
            break;
        }
        RValue_Free(&result);
    }
}

namespace {

TEST_F(FastPath, VariableAndDoubleArithmeticInlineKeepsTheHandlersNumbers)
{
    const std::string x = Local(g_X);
    struct Case {
        const char* store; // puts the value in x
        const char* op;
        double expected;
    } cases[] = {
        {"push.d 1.5\npop.v.d", "add.d.v", 1.75},
        {"push.i -7\npop.v.i", "add.d.v", -6.75},
        {"push.b true\npop.v.b", "add.d.v", 1.25},
        {"push.l 5\npop.v.l", "add.d.v", 5.25}, // int64: the handler's case
        {"push.d 1\npop.v.d", "sub.d.v", 0.75},
        {"push.i -2147483648\npop.v.i", "sub.d.v", -2147483648.25},
        {"push.b false\npop.v.b", "sub.d.v", -0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.store) + " " + c.op);
        g_Messages.clear();
        m_image.Clear();
        const std::string program = std::string(c.store) + " " + x + "\npush.l.v " + x + "\npush.d 0.25\n" + c.op +
                                    "\nret.v\n";
        RValue result;
        ASSERT_TRUE(Exec(program, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(RValue_GetKind(&result), VALUE_REAL);
        EXPECT_EQ(result.real, c.expected);
        RValue_Free(&result);
    }
}

} // namespace

namespace {

int g_Pumps = 0;
void CountPumps() { ++g_Pumps; }

// The operand of a push of the named parameter `name` (argument0, ...).
std::string ArgumentRef(const char* name)
{
    return "$" + std::to_string(Variable_BuiltIn_Find(name)) + "$ scope=argument";
}

// A named parameter's test-and-branch and its arithmetic with an int
// constant run fused on the argument itself; the kinds the fused form does
// not take (int64) run piece by piece. Each case gives the value, kind and
// flags the pieces give.
TEST_F(FastPath, FusedArgumentSequencesKeepThePiecesResults)
{
    const vmtest::ScopedFakeInstances fake;
    ASSERT_GE(Variable_BuiltIn_Find("argument0"), 0);
    const std::string arg = ArgumentRef("argument0");
    // 1 when argument0 < 2, else 0.
    const std::string test = "push.v " + arg + "\npush.i.e 2\nset.i.v imm=0x100\nbf no\n"
                             "push.d 1.0\nconv.d.v\nret.v\nno: push.d 0.0\nconv.d.v\nret.v\n";
    // 1 when argument0 >= 2 (bt, another compare), else 0.
    const std::string testGe = "push.v " + arg + "\npush.i.e 2\nset.i.v imm=0x500\nbt yes\n"
                               "push.d 0.0\nconv.d.v\nret.v\nyes: push.d 1.0\nconv.d.v\nret.v\n";
    // 1 when argument0 < 2 (bt: the decision taken as a value), else 0.
    const std::string testBt = "push.v " + arg + "\npush.i.e 2\nset.i.v imm=0x100\nbt yes\n"
                               "push.d 0.0\nconv.d.v\nret.v\nyes: push.d 1.0\nconv.d.v\nret.v\n";
    const std::string subtract = "push.v " + arg + "\npush.i 100000\nsub.i.v\nret.v\n";
    const std::string add = "push.v " + arg + "\npush.i.e -3\nadd.i.v\nret.v\n";
    RValue int32Arg, realArg, realTwoArg, boolArg, wideArg, withinEpsilonArg, pastEpsilonArg, nanArg;
    RValue_SetInt32(&int32Arg, INT32_MIN + 5);
    RValue_SetReal(&realArg, 1.5);
    RValue_SetReal(&realTwoArg, 2.0);
    // The comparison's epsilon (1e-5) decides these.
    RValue_SetReal(&withinEpsilonArg, 2.0 - 1e-6);
    RValue_SetReal(&pastEpsilonArg, 2.0 - 1e-4);
    RValue_SetReal(&nanArg, std::numeric_limits<double>::quiet_NaN());
    ASSERT_EQ(g_CompareEpsilon, 1e-5);
    RValue_SetBool(&boolArg, true);
    RValue_SetInt64(&wideArg, 5000000000LL);
    int32Arg.flags = 0x5; // carried by the pieces into the result entry
    struct Case {
        const char* name;
        const std::string* program;
        const RValue* argument;
        uint32_t kind;
        double number; // the result as a real (int kinds converted)
        uint32_t flags;
    } cases[] = {
        {"int32 below", &test, &int32Arg, VALUE_REAL, 1.0, 0},
        {"real below", &test, &realArg, VALUE_REAL, 1.0, 0},
        {"bool below", &test, &boolArg, VALUE_REAL, 1.0, 0},
        {"int64 not below", &test, &wideArg, VALUE_REAL, 0.0, 0},
        {"real at the constant", &test, &realTwoArg, VALUE_REAL, 0.0, 0},
        {"real within the epsilon", &test, &withinEpsilonArg, VALUE_REAL, 0.0, 0},
        {"real past the epsilon", &test, &pastEpsilonArg, VALUE_REAL, 1.0, 0},
        {"NaN not below", &test, &nanArg, VALUE_REAL, 0.0, 0},
        {"real below, bt", &testBt, &realArg, VALUE_REAL, 1.0, 0},
        {"real within the epsilon, bt", &testBt, &withinEpsilonArg, VALUE_REAL, 0.0, 0},
        {"NaN not below, bt", &testBt, &nanArg, VALUE_REAL, 0.0, 0},
        {"int32 not at least", &testGe, &int32Arg, VALUE_REAL, 0.0, 0},
        {"real at least", &testGe, &realTwoArg, VALUE_REAL, 1.0, 0},
        {"int64 at least", &testGe, &wideArg, VALUE_REAL, 1.0, 0},
        {"int32 minus wraps", &subtract, &int32Arg, VALUE_INT32,
         static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(INT32_MIN + 5) - 100000u)), 0x5},
        {"real minus", &subtract, &realArg, VALUE_REAL, 1.5 - 100000, 0},
        {"bool plus", &add, &boolArg, VALUE_REAL, -2.0, 0},
        {"int64 minus", &subtract, &wideArg, VALUE_INT64, 5000000000.0 - 100000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        m_image.Clear();
        std::string errors;
        ASSERT_TRUE(m_image.Load(*c.program, &errors, 17, 1, 0)) << errors;
        RValue args[1];
        memcpy(static_cast<void*>(args), c.argument, sizeof(RValue));
        RValue result;
        RValue_SetUndefined(&result);
        VM_Exec(m_image.Code(), nullptr, nullptr, &result, nullptr, 1, args);
        ASSERT_TRUE(g_Messages.empty()) << g_Messages.back();
        ASSERT_EQ(result.kind & KIND_MASK, c.kind);
        if (c.kind == VALUE_INT32) EXPECT_EQ(result.v32, static_cast<int32_t>(c.number));
        else if (c.kind == VALUE_INT64) EXPECT_EQ(result.v64, static_cast<int64_t>(c.number));
        else EXPECT_EQ(result.real, c.number);
        EXPECT_EQ(result.flags, c.flags);
        EXPECT_EQ(c.argument->kind, args[0].kind) << "the argument is left as it was";
        RValue_Free(&result);
    }
}

// The first body's push.v argument; ret.v over an entry that is not a
// variable: the run's result is the argument, found by the return's own
// position (the entry below it is left to the release).
TEST_F(FastPath, TheFirstBodysArgumentReturnOverARawEntryIsTheResult)
{
    const vmtest::ScopedFakeInstances fake;
    ASSERT_GE(Variable_BuiltIn_Find("argument0"), 0);
    const std::string program = "push.d 5.0\nseq: push.v " + ArgumentRef("argument0") + "\nret.v\n";
    std::string errors;
    ASSERT_TRUE(m_image.Load(program, &errors, 17, 1, 0)) << errors;
    for (int32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        RValue args[1];
        RValue_SetReal(&args[0], 2.5);
        RValue result;
        RValue_SetUndefined(&result);
        VM_Exec(m_image.Code(), nullptr, nullptr, &result, nullptr, 1, args);
        ASSERT_TRUE(g_Messages.empty()) << g_Messages.back();
        ASSERT_EQ(result.kind & KIND_MASK, VALUE_REAL);
        EXPECT_EQ(result.real, 2.5);
    }
    const CodeRecord* const record = m_image.Code()->codeRecord;
    ASSERT_NE(record->loopTables, nullptr);
    EXPECT_EQ(record->loopTables->fastOps[record->offsetMap[m_image.LabelOffset("seq") / 4]], VMF_PUSH_ARG_RET);
}

// push.v argument0; push.v argument1; add/sub/mul.v.v runs as one kind: two
// reals give the pieces' entry (the first's flags word kept); every other
// pair runs as the pieces, whose results each case gives.
TEST_F(FastPath, ArgumentPairArithmeticKeepsThePiecesResults)
{
    const vmtest::ScopedFakeInstances fake;
    ASSERT_GE(Variable_BuiltIn_Find("argument1"), 0);
    const std::string pair = "push.v " + ArgumentRef("argument0") + "\npush.v " + ArgumentRef("argument1") + "\n";
    const std::string add = pair + "add.v.v\nret.v\n", sub = pair + "sub.v.v\nret.v\n",
                      mul = pair + "mul.v.v\nret.v\n";
    RValue flagged, two, three, lowest, one, yes, left, right;
    RValue_SetReal(&flagged, 7.5);
    flagged.flags = 0x5;
    RValue_SetReal(&two, 2.0);
    RValue_SetInt32(&three, 3);
    RValue_SetInt32(&lowest, INT32_MIN);
    RValue_SetInt32(&one, 1);
    RValue_SetBool(&yes, true);
    RValue_SetUndefined(&left);
    RValue_SetUndefined(&right);
    RValue_SetString(&left, "left ");
    RValue_SetString(&right, "right");
    struct Case {
        const char* name;
        const std::string* program;
        uint8_t kind; // the loop kind of the first push
        const RValue* first;
        const RValue* second;
        uint32_t resultKind;
        double number; // the result as a real (an int32 converted)
        uint32_t flags;
    } cases[] = {
        {"reals minus", &sub, VMF_ARG_PAIR_SUB, &flagged, &two, VALUE_REAL, 5.5, 0x5},
        {"reals plus", &add, VMF_ARG_PAIR_ADD, &flagged, &two, VALUE_REAL, 9.5, 0x5},
        {"reals times", &mul, VMF_ARG_PAIR_MUL, &flagged, &two, VALUE_REAL, 15.0, 0x5},
        {"reals the other way", &sub, VMF_ARG_PAIR_SUB, &two, &flagged, VALUE_REAL, -5.5, 0},
        {"int32s wrap", &sub, VMF_ARG_PAIR_SUB, &lowest, &one, VALUE_INT32, INT32_MAX, 0},
        {"real minus int32", &sub, VMF_ARG_PAIR_SUB, &flagged, &three, VALUE_REAL, 4.5, 0x5},
        {"int32 times real", &mul, VMF_ARG_PAIR_MUL, &three, &two, VALUE_REAL, 6.0, 0},
        {"bool plus real", &add, VMF_ARG_PAIR_ADD, &yes, &two, VALUE_REAL, 3.0, 0},
        {"strings joined", &add, VMF_ARG_PAIR_ADD, &left, &right, VALUE_STRING, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        m_image.Clear();
        std::string errors;
        ASSERT_TRUE(m_image.Load(*c.program, &errors, 17, 2, 0)) << errors;
        RValue args[2];
        memcpy(static_cast<void*>(&args[0]), c.first, sizeof(RValue));
        memcpy(static_cast<void*>(&args[1]), c.second, sizeof(RValue));
        RValue result;
        RValue_SetUndefined(&result);
        VM_Exec(m_image.Code(), nullptr, nullptr, &result, nullptr, 2, args);
        ASSERT_TRUE(g_Messages.empty()) << g_Messages.back();
        const CodeRecord* const record = m_image.Code()->codeRecord;
        ASSERT_NE(record->loopTables, nullptr);
        EXPECT_EQ(record->loopTables->fastOps[0], c.kind);
        ASSERT_EQ(result.kind & KIND_MASK, c.resultKind);
        if (c.resultKind == VALUE_STRING) EXPECT_STREQ(RValue_StringText(&result), "left right");
        else if (c.resultKind == VALUE_INT32) EXPECT_EQ(result.v32, static_cast<int32_t>(c.number));
        else EXPECT_EQ(result.real, c.number);
        EXPECT_EQ(result.flags, c.flags);
        EXPECT_EQ(memcmp(&args[0], c.first, sizeof(RValue)), 0) << "the arguments are left as they were";
        EXPECT_EQ(memcmp(&args[1], c.second, sizeof(RValue)), 0);
        RValue_Free(&result);
    }
    RValue_Free(&left);
    RValue_Free(&right);
}

// The fused pair pushes one entry: 6,000 of them (96 KB, past the first
// block) still grow the stack, then are added back up.
TEST_F(FastPath, ArgumentPairsStillGrowTheStack)
{
    const vmtest::ScopedFakeInstances fake;
    const std::string difference = "push.v " + ArgumentRef("argument0") + "\npush.v " + ArgumentRef("argument1") + "\nsub.v.v\n";
    std::string source;
    for (int i = 0; i < 6000; ++i) source += difference;
    source += Call("@@fast_stack_size@@", F_StackSize);
    for (int i = 1; i < 6000; ++i) source += "add.v.v\n";
    source += "ret.v\n";
    std::string errors;
    ASSERT_TRUE(m_image.Load(source, &errors, 17, 2, 0)) << errors;
    RValue args[2];
    RValue_SetReal(&args[0], 5.0);
    RValue_SetReal(&args[1], 2.0);
    g_StackSize = 0;
    RValue result;
    RValue_SetUndefined(&result);
    VM_Exec(m_image.Code(), nullptr, nullptr, &result, nullptr, 2, args);
    ASSERT_TRUE(g_Messages.empty()) << g_Messages.back();
    EXPECT_EQ(m_image.Code()->codeRecord->loopTables->fastOps[0], VMF_ARG_PAIR_SUB);
    EXPECT_EQ(result.kind, VALUE_REAL);
    EXPECT_EQ(result.real, 3.0 * 6000);
    EXPECT_GE(g_StackSize, 96000) << "the block grew under the values";
}

// A loop on the fused test-and-branch and the inline jump counts its
// branches as the handlers do: 10,000 rounds make 20,001 branches (the test
// runs once more) and the messages are pumped at every 4096th.
TEST_F(FastPath, InlineLoopBranchesAreCountedAndPumpMessages)
{
    const std::string i = Local(g_N), sum = Local(g_X);
    // The sum alone is a whole round; with a second step (2 more) the
    // counter and its test run as a sequence of their own.
    const auto program = [&](bool twoSteps) {
        return "push.d 0.0\npop.v.d " + sum + "\npush.i.e 0\npop.v.i " + i + "\n"
               "loop: push.l.v " + i + "\npush.i 10000\nset.i.v imm=0x100\nbf done\n"
               "push.l.v " + sum + "\npush.l.v " + i + "\nadd.v.v\npop.v.v " + sum + "\n" +
               (twoSteps ? "push.l.v " + sum + "\npush.i.e 2\nadd.i.v\npop.v.v " + sum + "\n" : "") +
               "counter: push.l.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\n"
               "b loop\n"
               "done: push.l.v " + sum + "\nret.v\n";
    };
    // From an even count the 4096th branch is always the back branch, from an
    // odd one always the test; from 4094 and 4095 the first round already
    // meets it.
    const struct {
        uint32_t start;
        int pumps;
    } starts[] = {{0u, 4}, {1u, 4}, {4094u, 5}, {4095u, 5}};
    for (const bool twoSteps : {false, true})
    for (const auto [start, pumps] : starts) {
        SCOPED_TRACE(start);
        SCOPED_TRACE(twoSteps ? "two steps" : "one step");
        void (*const savedHook)() = g_ProcessMessagesHook;
        g_ProcessMessagesHook = CountPumps;
        g_Pumps = 0;
        g_BranchCount = start;
        m_image.Clear();
        RValue result;
        const bool ran = Exec(program(twoSteps), &result);
        g_ProcessMessagesHook = savedHook;
        ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
        const CodeRecord* const record = m_image.Code()->codeRecord;
        ASSERT_NE(record->loopTables, nullptr);
        EXPECT_EQ(record->loopTables->fastOps[record->offsetMap[m_image.LabelOffset("counter") / 4]],
                  twoSteps ? VMF_LOCAL_COUNTER_LT_B : VMF_LOCAL_LOOP_B);
        EXPECT_EQ(result.real, 10000.0 * 9999.0 / 2 + (twoSteps ? 2.0 * 10000 : 0.0));
        EXPECT_EQ(g_BranchCount, start + 20001u);
        EXPECT_EQ(g_Pumps, pumps);
    }
}

} // namespace

namespace {

// A jump into the middle of a fused sequence runs its pieces from there: the
// value the jump brings is the one added, not the sequence's own first local.
// A loop whose store and back branch run fused with its test: every round is
// counted as two branches, and the test at the target sees the new value.
TEST_F(FastPath, JumpsIntoAndOutOfFusedSequencesKeepThePieces)
{
    const std::string a = Local(g_X), b = Local(g_Y), d = Local(g_N);
    // Twice: the second pass runs on kept slots.
    const std::string into = "push.i.e 0\npop.v.i " + d + "\n"
                             "push.d 10.0\npop.v.d " + a + "\npush.d 100.0\npop.v.d " + b + "\n"
                             "again: push.l.v " + b + "\nb mid\n"
                             "start: push.l.v " + a + "\n"
                             "mid: push.i.e 1\nadd.i.v\npop.v.v " + b + "\n"
                             "push.l.v " + d + "\npush.i.e 1\nadd.i.v\npop.v.v " + d + "\n"
                             "push.l.v " + d + "\npush.i.e 2\nset.i.v imm=0x100\nbt again\n"
                             "push.l.v " + b + "\nret.v\n";
    RValue result;
    ASSERT_TRUE(Exec(into, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(result.real, 102.0) << "b + 1 twice; a is never read";

    // i counts down by 3 from 10 while i > 0: 10, 7, 4, 1 run the body; the
    // sum of a product per round exercises mul on kept slots.
    const std::string down = "push.d 0.0\npop.v.d " + a + "\npush.d 10.0\npop.v.d " + d + "\n"
                             "push.d 2.0\npop.v.d " + b + "\n"
                             "loop: push.l.v " + d + "\npush.i.e 0\nset.i.v imm=0x600\nbf done\n"
                             "push.l.v " + d + "\npush.l.v " + b + "\nmul.v.v\npop.v.v " + a + "\n"
                             "push.l.v " + d + "\npush.i.e 3\nsub.i.v\npop.v.v " + d + "\n"
                             "b loop\n"
                             "done: push.l.v " + a + "\npush.l.v " + d + "\nadd.v.v\nret.v\n";
    g_BranchCount = 0;
    m_image.Clear();
    ASSERT_TRUE(Exec(down, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(result.real, 2.0 + -2.0) << "the last product (1 * 2) plus the final i (-2)";
    EXPECT_EQ(g_BranchCount, 9u) << "four rounds of two branches and the last test";

    // The back branch's store is to b, the test at its target reads d.
    const std::string other = "push.d 0.0\npop.v.d " + b + "\npush.d 0.0\npop.v.d " + d + "\n"
                              "loop: push.l.v " + d + "\npush.i.e 3\nset.i.v imm=0x100\nbf done\n"
                              "push.l.v " + d + "\npush.i.e 1\nadd.i.v\npop.v.v " + d + "\n"
                              "push.l.v " + b + "\npush.i.e 2\nadd.i.v\npop.v.v " + b + "\nb loop\n"
                              "done: push.l.v " + b + "\nret.v\n";
    m_image.Clear();
    ASSERT_TRUE(Exec(other, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(result.real, 6.0) << "three rounds, counted on d";

    // A store whose jump goes to the end of the code: the body ends there.
    for (int round = 0; round < 2; ++round) {
        m_image.Clear();
        ASSERT_TRUE(Exec("push.d 1.0\npop.v.d " + d + "\nagain: push.l.v " + d + "\npush.i.e 1\nadd.i.v\npop.v.v " + d +
                             "\nb end\nend: ",
                         &result))
            << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_TRUE(g_Messages.empty());
    }

    // A loop whose test leaves to the end of the code: the counter's store
    // and back branch run fused, and the body ends where the test jumps, with
    // the value below the loop as its result.
    m_image.Clear();
    ASSERT_TRUE(Exec("push.d 7.0\nconv.d.v\npush.d 0.0\npop.v.d " + d + "\nloop: push.l.v " + d +
                         "\npush.i.e 3\nset.i.v imm=0x100\nbf end\npush.l.v " + d + "\npush.i.e 1\nadd.i.v\npop.v.v " +
                         d + "\nb loop\nend: ",
                     &result))
        << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(result.kind, VALUE_REAL);
    EXPECT_EQ(result.real, 7.0);
}

} // namespace

namespace {

// Loop counters whose store, back branch and test run as one: the counter's
// final kind, payload and flags word, the rounds run and the branches
// counted agree with the same loop whose local reads are never fused, and
// with the values worked out by hand.
TEST_F(FastPath, LoopCountersRunWithTheirTestMatchTheUnfusedLoop)
{
    const std::string i = Local(g_N), n = Local(g_Y);
    const std::string int32Of =
        "conv.d.v\ncall.i " + std::to_string(vmtest::RegisterBuiltin("@@fast_int32_of@@", F_Int32Of, 1)) + " argc=1";
    struct Case {
        const char* name;
        std::string start;                   // pushes i's first value, and the pop that stores it
        const char* step;                    // the constant and add.i.v or sub.i.v
        const char* test;                    // the constant, set.i.v and the branch that leaves
        int rounds;                          // body runs
        uint32_t kind;                       // i's kind at the end
        double value;                        // i's value at the end
    };
    const Case cases[] = {
        {"real counter, i < 5", "push.d 0.0\npop.v.d", "push.i.e 1\nadd.i.v", "push.i 5\nset.i.v imm=0x100\nbf", 5, VALUE_REAL, 5.0},
        {"real counter past the end at once", "push.d 9.5\npop.v.d", "push.i.e 1\nadd.i.v", "push.i 5\nset.i.v imm=0x100\nbf", 0,
         VALUE_REAL, 9.5},
        {"NaN counter never enters", "push.d nan\npop.v.d", "push.i.e 1\nadd.i.v", "push.i 5\nset.i.v imm=0x100\nbf", 0,
         VALUE_REAL, 0.0 / 0.0},
        {"int32 counter wraps, i > 0", "push.d 2147483646.0\n" + int32Of + "\npop.v.v", "push.i.e 1\nadd.i.v",
         "push.i.e 0\nset.i.v imm=0x600\nbf", 2, VALUE_INT32, -2147483648.0},
        {"int32 minus the lowest int32 wraps", "push.d 1.0\n" + int32Of + "\npop.v.v", "push.i -2147483648\nsub.i.v",
         "push.i.e 0\nset.i.v imm=0x600\nbf", 1, VALUE_INT32, -2147483647.0},
        {"real minus the lowest int32", "push.d 0.0\npop.v.d", "push.i -2147483648\nsub.i.v", "push.i 5\nset.i.v imm=0x100\nbf", 1,
         VALUE_REAL, 2147483648.0},
        {"real counting down, i >= -1", "push.d 2.5\npop.v.d", "push.i.e 2\nsub.i.v", "push.i.e -1\nset.i.v imm=0x500\nbf", 2,
         VALUE_REAL, -1.5},
        {"bool counter becomes real", "push.b true\npop.v.b", "push.i.e 1\nadd.i.v", "push.i.e 3\nset.i.v imm=0x100\nbf", 2,
         VALUE_REAL, 3.0},
        {"leaves on bt, i > 3", "push.d 0.0\npop.v.d", "push.i.e 1\nadd.i.v", "push.i.e 3\nset.i.v imm=0x600\nbt", 4, VALUE_REAL,
         4.0},
        {"int64 counter runs the pieces", "push.l -3\npop.v.l", "push.i.e 1\nadd.i.v", "push.i.e 2\nset.i.v imm=0x100\nbf", 5,
         VALUE_INT64, 2.0},
    };
    // A body of two steps (n, then x) is no whole round: the counter runs
    // as a sequence of its own.
    const std::string x = Local(g_X);
    auto program = [&](const Case& c, const char* push, bool unfused, bool twoSteps) {
        const std::string copy = unfused ? "dup.v\npopz.v\n" : "";
        const std::string second = twoSteps ? push + (" " + x) + "\n" + copy + "push.i.e 1\nadd.i.v\npop.v.v " + x + "\n" : "";
        return c.start + " " + i + "\npush.d 0.0\npop.v.d " + n + "\npush.d 0.0\npop.v.d " + x + "\n" +
               "loop: " + push + " " + i + "\n" + copy + c.test + " done\n" +
               push + " " + n + "\n" + copy + "push.i.e 1\nadd.i.v\npop.v.v " + n + "\n" + second +
               "counter: " + push + " " + i + "\n" + copy + c.step + "\npop.v.v " + i + "\nb loop\n" +
               "done: exit.i\n";
    };
    struct Outcome {
        SlotBits i;
        double rounds;
        uint32_t branches;
    };
    auto run = [&](const std::string& text, Outcome* out) {
        std::vector<RValue> slots;
        if (!RunWithLocals(text, {g_N, g_Y}, &slots)) return false;
        out->branches = g_BranchCount;
        out->i = SlotBits{static_cast<uint64_t>(slots[0].v64), slots[0].flags, slots[0].kind};
        out->rounds = slots[1].real;
        return true;
    };
    for (const Case& c : cases)
    for (const bool twoSteps : {false, true}) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(twoSteps ? "two steps" : "one step");
        Outcome plain{};
        ASSERT_TRUE(run(program(c, "push.v", true, twoSteps), &plain));
        EXPECT_EQ(plain.rounds, c.rounds);
        EXPECT_EQ(plain.i.kind & KIND_MASK, c.kind);
        EXPECT_EQ(plain.branches, 2u * static_cast<uint32_t>(c.rounds) + 1u);
        double value;
        if (c.kind == VALUE_REAL) memcpy(&value, &plain.i.payload, 8);
        else if (c.kind == VALUE_INT32) value = static_cast<int32_t>(plain.i.payload);
        else value = static_cast<double>(static_cast<int64_t>(plain.i.payload));
        if (c.value != c.value) EXPECT_NE(value, value);
        else EXPECT_EQ(value, c.value);
        for (const char* push : {"push.l.v", "push.v"}) {
            SCOPED_TRACE(push);
            Outcome fused{};
            ASSERT_TRUE(run(program(c, push, false, twoSteps), &fused));
            // `i < constant; bf` has the counter kind of its own.
            const CodeRecord* const record = m_image.Code()->codeRecord;
            ASSERT_NE(record->loopTables, nullptr);
            const uint8_t kind = record->loopTables->fastOps[record->offsetMap[m_image.LabelOffset("counter") / 4]];
            if (twoSteps) {
                EXPECT_EQ(kind == VMF_LOCAL_COUNTER_LT_B, std::string(c.test).find("imm=0x100\nbf") != std::string::npos);
            }
            EXPECT_EQ(fused.rounds, plain.rounds);
            EXPECT_EQ(fused.branches, plain.branches);
            EXPECT_EQ(fused.i, plain.i);
        }
    }
}

// Loops whose body between test and counter is one local step `s = s op y`
// or `s = s + constant` run whole rounds at once. The sum, the counter, the
// other operand and the branches counted agree bit for bit with the same
// loop never fused, for the kinds the rounds take and for those they leave
// to the pieces; some results are also checked against values worked out
// here.
TEST_F(FastPath, WholeLoopRoundsMatchTheUnfusedLoop)
{
    const std::string i = Local(g_N), s = Local(g_X), y = Local(g_Y);
    const auto real = StoreReal;
    const auto int32 = StoreInt32;
    // A read of a local that finds its slot (kept from then on).
    auto read = [](const std::string& local) { return "push.l.v " + local + "\npopz.v\n"; };
    // 3 * 1 * 2 * ... * 39 in 32 bits.
    uint32_t product = 3;
    for (uint32_t k = 1; k < 40; ++k) product *= k;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::string setup;      // i, s and y
        const std::string* sum; // the body's destination and first operand
        const std::string* y;   // its second operand; null: `constant`
        const char* op;         // add, sub or mul
        const char* constant;   // the push of the constant (y null)
        const char* test;       // constant, set.i.v and the branch that leaves
        const char* step;       // constant and add.i.v or sub.i.v
        bool enterAtStep;       // the loop starts with a jump to the counter
        bool checked;           // s's value below is checked (as a real)
        double expected;
        bool secondStep = false; // y = y + 1 between the body and the counter
        const std::string* dest = nullptr; // the body's destination when not `sum`
    };
    const char* const lt100 = "push.i 100\nset.i.v imm=0x100\nbf";
    const char* const plus1 = "push.i.e 1\nadd.i.v";
    const Case cases[] = {
        {"real sum plus int32 counter", int32("0.0", i) + real("0.5", s), &s, &i, "add", nullptr, lt100, plus1, false,
         true, 0.5 + 4950},
        {"the same entered at the counter step", int32("0.0", i) + real("0.5", s), &s, &i, "add", nullptr, lt100, plus1,
         true, true, 0.5 + 4950 - 0},
        {"real sum minus real counter counting down, i > -7", real("20.0", i) + real("0.0", s), &s, &i, "sub", nullptr,
         "push.i.e -7\nset.i.v imm=0x600\nbf", "push.i.e 3\nsub.i.v", false, true, -(20 + 17 + 14 + 11 + 8 + 5 + 2 - 1 - 4)},
        {"int32 product of the counter wraps", int32("1.0", i) + int32("3.0", s), &s, &i, "mul", nullptr,
         "push.i 40\nset.i.v imm=0x100\nbf", plus1, false, true, static_cast<double>(static_cast<int32_t>(product))},
        {"real sum times a bool local", real("0.0", i) + real("1.5", s) + "push.b true\npop.v.b " + y + "\n", &s, &y,
         "mul", nullptr, "push.i.e 5\nset.i.v imm=0x100\nbf", plus1, false, true, 1.5},
        {"real sum plus an int32 local, i <= 9", int32("0.0", i) + real("0.0", s) + int32("7.0", y), &s, &y, "add",
         nullptr, "push.i.e 9\nset.i.v imm=0x200\nbf", plus1, false, true, 70},
        {"int32 sum plus an int32 local wraps, real counter", real("0.0", i) + int32("2147483600.0", s) +
         int32("10.0", y), &s, &y, "add", nullptr, "push.i.e 10\nset.i.v imm=0x100\nbf", plus1, false, true,
         static_cast<double>(static_cast<int32_t>(2147483600u + 100u))},
        {"int32 sum plus a constant wraps", int32("0.0", i) + int32("2147483640.0", s), &s, nullptr, "add", "push.i.e 1",
         "push.i.e 20\nset.i.v imm=0x100\nbf", plus1, false, true, static_cast<double>(static_cast<int32_t>(2147483660u))},
        {"real sum minus an operand constant, i != 6", real("0.0", i) + real("0.0", s), &s, nullptr, "sub",
         "push.i 100000", "push.i.e 6\nset.i.v imm=0x400\nbf", plus1, false, true, -600000},
        {"leaves on bt once i == 4", int32("0.0", i) + real("0.0", s), &s, &i, "add", nullptr,
         "push.i.e 4\nset.i.v imm=0x300\nbt", plus1, false, true, 6},
        {"real counter within epsilon of the bound, i <= 3", real("0.000001", i) + real("0.0", s), &s, nullptr, "add",
         "push.i.e 1", "push.i.e 3\nset.i.v imm=0x200\nbf", plus1, false, true, 4},
        {"i >= 3 counting up leaves at once", int32("0.0", i) + real("0.0", s), &s, &i, "add", nullptr,
         "push.i.e 3\nset.i.v imm=0x500\nbf", plus1, false, true, 0},
        {"NaN sum", int32("0.0", i) + real("nan", s), &s, &i, "add", nullptr, lt100, plus1, false, true, nan},
        {"5000 rounds past two pumps' worth of branches", int32("0.0", i) + real("0.0", s), &s, &i, "add", nullptr,
         "push.i 5000\nset.i.v imm=0x100\nbf", plus1, false, true, 5000.0 * 4999 / 2},
        {"int32 sum of a real counter becomes real: the pieces", real("0.0", i) + int32("0.0", s), &s, &i, "add",
         nullptr, lt100, plus1, false, true, 4950},
        {"bool sum: the pieces", int32("0.0", i) + "push.b true\npop.v.b " + s + "\n", &s, &i, "add", nullptr, lt100,
         plus1, false, true, 4951},
        {"int64 sum: the pieces", int32("0.0", i) + "push.l 5000000000\npop.v.l " + s + "\n", &s, &i, "add", nullptr,
         lt100, plus1, false, true, 5000004950.0},
        {"int64 counter: the pieces", "push.l 0\npop.v.l " + i + "\n" + real("0.0", s), &s, &i, "add", nullptr, lt100,
         plus1, false, true, 4950},
        {"bool counter: the pieces, then rounds", "push.b true\npop.v.b " + i + "\n" + real("0.0", s), &s, &i, "add",
         nullptr, lt100, plus1, false, true, 4950},
        {"int64 other operand: the pieces", int32("0.0", i) + real("0.0", s) + "push.l 3\npop.v.l " + y + "\n", &s, &y,
         "add", nullptr, lt100, plus1, false, true, 300},
        {"the sum is the counter", int32("0.0", i) + real("0.0", y), &i, &y, "add", nullptr, lt100, plus1, false, false,
         0},
        {"the sum is its own operand", int32("0.0", i) + real("1.0", s), &s, &s, "add", nullptr,
         "push.i.e 10\nset.i.v imm=0x100\nbf", plus1, false, true, 1024},
        {"int32 sum and a real local not found yet, entered at the counter step", int32("0.0", i) +
         int32("5.0", s) + real("0.5", y) + read(i) + read(s), &s, &y, "add", nullptr, lt100, plus1, true, true,
         5 + 99 * 0.5},
        {"int32 sum and a real local found before, entered at the counter step: the pieces", int32("0.0", i) +
         int32("5.0", s) + real("0.5", y) + read(i) + read(s) + read(y), &s, &y, "add", nullptr, lt100, plus1, true,
         true, 5 + 99 * 0.5},
        {"a second step between the body and the counter", int32("0.0", i) + real("0.0", s) + real("0.0", y), &s, &i,
         "add", nullptr, lt100, plus1, false, true, 4950, true},
        {"the body stores into another local", int32("0.0", i) + real("0.5", s) + real("0.0", y), &s, &i, "add", nullptr,
         lt100, plus1, false, true, 0.5, false, &y},
    };
    auto program = [&](const Case& c, const char* push, bool unfused) {
        const std::string copy = unfused ? "dup.v\npopz.v\n" : "";
        const std::string operand =
            c.y != nullptr ? std::string(push) + " " + *c.y + "\n" + copy + c.op + ".v.v\n"
                           : std::string(c.constant) + "\n" + c.op + ".i.v\n";
        return c.setup + (c.enterAtStep ? "b step\n" : "") + "loop: " + push + " " + i + "\n" + copy + c.test +
               " done\n" + push + " " + *c.sum + "\n" + copy + operand + "pop.v.v " + *(c.dest != nullptr ? c.dest : c.sum) + "\n" +
               (c.secondStep ? push + (" " + y) + "\n" + copy + "push.i.e 1\nadd.i.v\npop.v.v " + y + "\n" : "") + "step: " +
               push + " " + i + "\n" + copy + c.step + "\npop.v.v " + i + "\nb loop\n" + "done: exit.i\n";
    };
    struct Outcome {
        SlotBits i, s, y;
        uint32_t branches;
    };
    auto run = [&](const std::string& text, Outcome* out) {
        std::vector<RValue> slots;
        if (!RunWithLocals(text, {g_N, g_X, g_Y}, &slots)) return false;
        auto bits = [](const RValue& v) { return SlotBits{static_cast<uint64_t>(v.v64), v.flags, v.kind}; };
        *out = Outcome{bits(slots[0]), bits(slots[1]), bits(slots[2]), g_BranchCount};
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every local is set before the loop (the rounds and the pieces alike
        // then find three numbers).
        const std::string setup = c.setup;
        Case full = c;
        for (const std::string* local : {&i, &s, &y})
            if (setup.find(*local) == std::string::npos) full.setup += real("0.0", *local);
        Outcome plain{};
        ASSERT_TRUE(run(program(full, "push.v", true), &plain));
        if (c.checked) {
            double value;
            const uint32_t kind = plain.s.kind & KIND_MASK;
            if (kind == VALUE_INT32) value = static_cast<int32_t>(plain.s.payload);
            else if (kind == VALUE_INT64) value = static_cast<double>(static_cast<int64_t>(plain.s.payload));
            else memcpy(&value, &plain.s.payload, 8);
            if (c.expected != c.expected) EXPECT_NE(value, value);
            else EXPECT_EQ(value, c.expected);
        }
        for (const char* push : {"push.l.v", "push.v"}) {
            SCOPED_TRACE(push);
            Outcome fused{};
            ASSERT_TRUE(run(program(full, push, false), &fused));
            EXPECT_EQ(fused.s, plain.s);
            EXPECT_EQ(fused.i, plain.i);
            EXPECT_EQ(fused.y, plain.y);
            EXPECT_EQ(fused.branches, plain.branches);
        }
    }
}

// Local x's array as the loop left it: its shape and every element's bits.
struct ArrayDigest {
    int32_t length = -1, capacity = -1, spare = -1;
    int64_t ownerStamp = -1;
    uint64_t elements = 0;
    bool operator==(const ArrayDigest&) const = default;
};
ArrayDigest g_Digest;
void F_DigestX(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    g_Digest = ArrayDigest{};
    const RefArray* a = LocalXArray();
    if (a == nullptr) return;
    uint64_t h = 1469598103934665603ull;
    for (int32_t k = 0; k < a->length; ++k) {
        const RValue& e = a->elements[k];
        const uint32_t kind = e.kind & KIND_MASK;
        // A string's payload is its own copy's address: its kind stands for it.
        const uint64_t payload = kind == VALUE_STRING ? 0 : static_cast<uint64_t>(e.v64);
        h = (h ^ kind) * 1099511628211ull;
        h = (h ^ payload) * 1099511628211ull;
    }
    g_Digest = ArrayDigest{a->length, a->capacity, a->spare, a->ownerStamp, h};
}

// The run's copy-on-write owner becomes one no record has yet, so that a
// record a read or a store claims shows it.
void F_ClaimStamp(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    g_ArrayOwnerStamp = 4242;
}

// Loops whose body is an element store `a[i] = v` or an element sum
// `s = s op a[i]` run whole rounds at once: the array, the locals and the
// branches counted are what the unfused loop leaves, also where a body
// leaves its fused form (storage that has to move, a value or a record
// the inline store does not take) and rounds resume after it.
TEST_F(FastPath, WholeElementLoopRoundsMatchTheUnfusedLoop)
{
    const std::string i = Local(g_N), a = Local(g_X), y = Local(g_Y);
    const std::string digest = Call("@@fast_digest_x@@", F_DigestX);
    const std::string prepare =
        Call("@@fast_claim_stamp@@", F_ClaimStamp) + Call("@@fast_prepare_x@@", F_PrepareX);
    const auto real = StoreReal;
    const auto int32 = StoreInt32;
    // A counted loop from i's value below `bound`, body between test and step.
    auto loop = [&](const char* label, const std::string& bound, const std::string& body) {
        const std::string l(label);
        return l + ": push.l.v " + i + "\npush.i " + bound + "\nset.i.v imm=0x100\nbf " + l + "_done\n" + body +
               l + "_step: push.l.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\nb " + l + "\n" + l + "_done:\n";
    };
    auto store = [&](const std::string& value) {
        return "push.l.v " + value + "\npush.l.v " + i + "\nconv.v.i\npop.v.v " + a + " index\n";
    };
    auto accum = [&](const char* op) {
        return "push.l.v " + y + "\npush.l.v " + i + "\nconv.v.i\npush.v " + a + " index\n" + op + ".v.v\npop.v.v " + y +
               "\n";
    };
    const std::string fill5000 = real("0.0", i) + loop("fill", "5000", store(i));
    struct Case {
        const char* name;
        Prep prep;
        std::string program; // before the digest
        bool rounds;         // the last loop's counter runs whole rounds
    };
    const Case cases[] = {
        {"a[i] = i, real counter, past the spare slots and two pumps", Prep::NONE, fill5000, true},
        {"a[i] = i, int32 counter", Prep::NONE, int32("0.0", i) + loop("fill", "3000", store(i)), true},
        {"a[i] = i from 3 into a record that grows by half", Prep::GROW_BY_HALF,
         real("3.0", i) + loop("fill", "3000", store(i)), true},
        {"a[i] = y over [1, 2, 3] shared with another owner: the first store copies", Prep::SHARED,
         real("0.0", i) + real("7.5", y) + loop("fill", "10", store(y)), true},
        {"a[i] = y, y a string: every body is the pieces", Prep::NONE,
         real("0.0", i) + "push.s \"qv\"\nconv.s.v\npop.v.v " + y + "\n" + loop("fill", "100", store(y)), true},
        {"a[i] = i from 1 over a string element 0", Prep::STRING, real("1.0", i) + loop("fill", "50", store(i)), true},
        {"s = s + a[i] over 5000 elements", Prep::NONE,
         fill5000 + real("0.25", y) + real("0.0", i) + loop("sum", "5000", accum("add")), true},
        {"int32 s = s * a[i] over int32 elements wraps", Prep::NONE,
         int32("1.0", i) + loop("fill", "40", store(i)) + int32("3.0", y) + int32("1.0", i) +
             loop("sum", "40", accum("mul")), true},
        {"real s = s * a[i] over real elements, then int32 ones through the body", Prep::NONE,
         int32("3.0", i) + loop("fill", "40", store(i)) + real("0.5", y) + real("0.0", i) +
             loop("sum", "40", accum("mul")), true},
        {"real s = s + a[s], the sum its own index", Prep::NONE,
         real("0.0", i) + loop("fill", "60", store(i)) + real("1.0", y) + real("0.0", i) +
             loop("sum", "5", "push.l.v " + y + "\npush.l.v " + y + "\nconv.v.i\npush.v " + a + " index\nadd.v.v\npop.v.v " + y + "\n"),
         true},
        {"a second pass over a fresh [1, 2, 3] from the step: the rounds' reads claim the record", Prep::IMMUTABLE,
         real("-1.0", i) + "b sum_step\n" + loop("sum", "3", accum("add")) + Call("@@fast_prepare_x@@", F_PrepareX) +
             real("-1.0", i) + "b again_step\n" +
             loop("again", "3", accum("add")),
         true},
        {"s = s - a[i] over an immutable [1, 2, 3]", Prep::IMMUTABLE,
         real("0.0", y) + real("0.0", i) + loop("sum", "3", accum("sub")), true},
        {"the sum is the counter: no rounds", Prep::NONE,
         real("0.0", i) + loop("fill", "50", store(i)) + real("0.0", i) +
             loop("sum", "50", "push.l.v " + i + "\npush.l.v " + i + "\nconv.v.i\npush.v " + a + " index\nadd.v.v\npop.v.v " + i + "\n"),
         false},
    };
    // The unfused form: a copy dropped after each read of a local, which no
    // sequence takes in.
    auto unfused = [](std::string text) {
        for (const char* push : {"push.l.v ", "push.v "})
            for (size_t at = 0; (at = text.find(push, at)) != std::string::npos;) {
                at = text.find('\n', at) + 1;
                text.insert(at, "dup.v\npopz.v\n");
            }
        return text;
    };
    struct Outcome {
        SlotBits i, y;
        uint32_t branches;
        int pumps;
        ArrayDigest array;
    };
    auto run = [&](const Case& c, const std::string& text, Outcome* out) {
        g_Prep = c.prep;
        std::vector<RValue> slots;
        g_Digest = ArrayDigest{};
        void (*const savedHook)() = g_ProcessMessagesHook;
        g_ProcessMessagesHook = CountPumps;
        g_Pumps = 0;
        const bool ran = RunWithLocals(text, {g_N, g_Y}, &slots);
        g_ProcessMessagesHook = savedHook;
        if (!ran) return false;
        auto bits = [](const RValue& v) { return SlotBits{static_cast<uint64_t>(v.v64), v.flags, v.kind}; };
        const SlotBits yBits = (slots[1].kind & KIND_MASK) == VALUE_STRING ? SlotBits{} : bits(slots[1]);
        *out = Outcome{bits(slots[0]), yBits, g_BranchCount, g_Pumps, g_Digest};
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = prepare + real("0.0", y) + c.program + "done: " + digest + "exit.i\n";
        Outcome plain{}, fused{};
        ASSERT_TRUE(run(c, unfused(text), &plain));
        ASSERT_TRUE(run(c, text, &fused));
        const CodeRecord* const record = m_image.Code()->codeRecord;
        ASSERT_NE(record->loopTables, nullptr);
        const char* const step = c.program.find("sum_step") != std::string::npos ? "sum_step" : "fill_step";
        const uint8_t counterKind = record->loopTables->fastOps[record->offsetMap[m_image.LabelOffset(step) / 4]];
        if (c.rounds) EXPECT_EQ(counterKind, VMF_LOCAL_LOOP_B);
        else EXPECT_NE(counterKind, VMF_LOCAL_LOOP_B);
        EXPECT_GE(plain.array.length, 0);
        EXPECT_EQ(fused.array, plain.array);
        EXPECT_EQ(fused.i, plain.i);
        EXPECT_EQ(fused.y, plain.y);
        EXPECT_EQ(fused.branches, plain.branches);
        EXPECT_EQ(fused.pumps, plain.pumps);
    }
}

struct ReportAt {
    std::string message;
    int32_t instruction;
};
std::vector<ReportAt> g_ReportsAt;
void RaiseAt(const VMErrorReport& report)
{
    g_ReportsAt.push_back({report.message, g_CurrentContext != nullptr ? g_CurrentContext->currentInstruction : -1});
    if (strncmp(report.message, "unable to convert string", 24) == 0) return;
    throw vmtest::ErrorStop{report.message};
}
bool OnTheMainThread() { return true; }

// A loop entered at its counter whose body's other operand holds a string:
// no rounds run at once; the counter goes on alone and the body's pieces
// report at the subtraction itself, with the branches counted so far.
TEST_F(FastPath, WholeLoopLeavesABodyOnAStringToItsPieces)
{
    const std::string i = Local(g_N), s = Local(g_X), y = Local(g_Y);
    const std::string program = "push.d 0.0\npop.v.d " + s + "\npush.s \"x\"\nconv.s.v\npop.v.v " + y + "\n" +
                                "push.d 0.0\npop.v.d " + i + "\nb step\n" +
                                "loop: push.l.v " + i + "\npush.i 10\nset.i.v imm=0x100\nbf done\n" +
                                "push.l.v " + s + "\npush.l.v " + y + "\nbad: sub.v.v\npop.v.v " + s + "\n" +
                                "step: push.l.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\nb loop\n" +
                                "done: exit.i\n";
    VM_SetErrorThrowHook(RaiseAt, OnTheMainThread);
    g_ReportsAt.clear();
    g_BranchCount = 0;
    RValue result;
    EXPECT_FALSE(Exec(program, &result));
    ASSERT_FALSE(g_ReportsAt.empty());
    EXPECT_EQ(g_ReportsAt.back().message, "DoSub :: Execution Engine - Cannot operate on string type");
    EXPECT_EQ(g_ReportsAt.back().instruction, m_image.LabelOffset("bad"));
    EXPECT_EQ(g_BranchCount, 3u) << "the jump to the counter, its back branch and the test";
}

// A fused sequence is followed by one that cannot run fused (it ends the
// code, so it has no next instruction): the first goes on to the second's
// pieces. Also a test-and-branch that ends the code.
TEST_F(FastPath, FusedSequenceBeforeOneThatRunsAsPieces)
{
    const std::string a = Local(g_X), b = Local(g_Y), d = Local(g_N);
    const std::string setup = "push.d 1.5\npop.v.d " + a + "\npush.d 2.0\npop.v.d " + b + "\n";
    std::vector<RValue> slots;
    ASSERT_TRUE(RunWithLocals(setup + "push.l.v " + a + "\npush.l.v " + b + "\nadd.v.v\npop.v.v " + d + "\n" +
                                  "push.l.v " + d + "\npush.i.e 1\nadd.i.v\npop.v.v " + a + "\n",
                              {g_N, g_X}, &slots));
    EXPECT_EQ(slots[0].real, 3.5);
    EXPECT_EQ(slots[1].real, 4.5);
    ASSERT_TRUE(RunWithLocals(setup + "push.l.v " + a + "\npush.l.v " + b + "\nadd.v.v\npop.v.v " + a + "\n" +
                                  "push.l.v " + a + "\npush.i.e 4\nset.i.v imm=0x100\nbf out\nout: ",
                              {g_X}, &slots));
    EXPECT_EQ(slots[0].real, 3.5);
    EXPECT_EQ(g_BranchCount, 1u);
}

} // namespace

namespace {

// A fused store over a local holding a string leaves it to the pieces, which
// release the string: a second local sharing the record is then its only
// owner.
TEST_F(FastPath, FusedStoresOverAStringReleaseIt)
{
    const int32_t k = Variable_GetOrAddSlot("fast_k");
    const std::string a = Local(g_X), b = Local(g_Y), d = Local(g_N), keep = Local(k);
    const std::string setUp = "push.s \"held\"\nconv.s.v\npop.v.v " + d + "\npush.l.v " + d + "\npop.v.v " + keep + "\n"
                              "push.d 1.5\npop.v.d " + a + "\npush.d 2.0\npop.v.d " + b + "\n";
    const std::string bodies[] = {
        "push.l.v " + a + "\npush.l.v " + b + "\nmul.v.v\npop.v.v " + d + "\n",
        "push.l.v " + a + "\npush.i.e 1\nadd.i.v\npop.v.v " + d + "\n",
        "push.l.v " + a + "\npush.i.e 1\nsub.i.v\npop.v.v " + d + "\nb next\nnext: ",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        g_Messages.clear();
        m_image.Clear();
        std::string errors;
        ASSERT_TRUE(m_image.Load(setUp + body + "exit.i\n", &errors, 17, 0, 2)) << errors;
        CScriptObject* locals = Locals_Create(4);
        RValue result;
        RValue_SetUndefined(&result);
        VM_Exec(m_image.Code(), nullptr, nullptr, &result, locals, 0, nullptr);
        ASSERT_TRUE(g_Messages.empty()) << g_Messages.back();
        const RValue* kept = locals->variables->Find(k);
        const RValue* stored = locals->variables->Find(g_N);
        ASSERT_NE(kept, nullptr);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->kind & KIND_MASK, VALUE_REAL);
        ASSERT_EQ(kept->kind & KIND_MASK, VALUE_STRING);
        EXPECT_EQ(kept->str->count, 1) << "the store over the string released it";
        CScriptObject_ReleaseLocals(locals);
    }
}

// A body's locals before anything looks at them as a struct: what the loop
// stored inline is what each observer finds, the body goes on with the
// struct once made, and the arena gives back what calls leave.
struct SeenLocals {
    bool any = false;
    std::string className;
    int32_t variables = -1;
    double x = -1, n = -1;
    bool hasY = true;
};
SeenLocals g_SeenLocals;
void F_SeeLocals(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    g_SeenLocals = SeenLocals{};
    CScriptObject* const locals = g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr;
    if (locals == nullptr) return;
    g_SeenLocals.any = true;
    g_SeenLocals.className = locals->className != nullptr ? locals->className : "";
    g_SeenLocals.variables = locals->variables != nullptr ? locals->variables->count : 0;
    if (const RValue* v = locals->FindOwnSlot(g_X)) g_SeenLocals.x = RValue_ToReal(v);
    if (const RValue* v = locals->FindOwnSlot(g_N)) g_SeenLocals.n = RValue_ToReal(v);
    g_SeenLocals.hasY = locals->FindOwnSlot(g_Y) != nullptr;
}

TEST_F(FastPath, LocalsStoredInlineAreWhatEachObserverFinds)
{
    const std::string x = Local(g_X), n = Local(g_N), y = Local(g_Y);
    // x = 5, then x += 1 twice inline (n counts): x 7, n 2, y never set.
    const std::string warm = "push.d 5.0\npop.v.d " + x + "\npush.i.e 0\npop.v.i " + n + "\n"
                             "loop: push.l.v " + n + "\npush.i 2\nset.i.v imm=0x100\nbf out\n"
                             "push.l.v " + x + "\npush.i.e 1\nadd.i.v\npop.v.v " + x + "\n"
                             "push.l.v " + n + "\npush.i.e 1\nadd.i.v\npop.v.v " + n + "\n"
                             "b loop\nout: ";
    const std::string bumpX = "push.l.v " + x + "\npush.i.e 1\nadd.i.v\npop.v.v " + x + "\n";
    const std::string see = Call("@@fast_see_locals@@", F_SeeLocals);
    const std::string xOrSelf = "$" + std::to_string(g_X) + "$ scope=localorself";
    const std::string argChain1 = "$" + std::to_string(1 << 8) + "$ scope=argchain";
    struct Case {
        const char* name;
        std::string program;
        double result;
        double seenX; // x when the builtin looked
    } cases[] = {
        {"a builtin", warm + see + bumpX + "push.l.v " + x + "\nret.v\n", 8, 7},
        {"the local-or-self read", warm + "push.v " + xOrSelf + "\n" + bumpX + "push.l.v " + x + "\nadd.v.v\n" + see +
                                       "ret.v\n", 15, 8},
        {"the argument chain one level out", warm + "push.v " + argChain1 + "\npopz.v\n" + see + bumpX +
                                                 "push.l.v " + x + "\nret.v\n", 8, 7},
        // y[0] = 3 makes y an array (the array-access form), then y[0] + x.
        {"an element store", warm + "push.i.e 3\nconv.i.v\npush.i.e 0\npop.v.v " + y + " index\n" + bumpX +
                                 "push.i.e 0\npush.v " + y + " index\npush.l.v " + x + "\nadd.v.v\nret.v\n", 11, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        m_image.Clear();
        g_SeenLocals = SeenLocals{};
        RValue result;
        ASSERT_TRUE(Exec(c.program, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(RValue_ToReal(&result), c.result);
        RValue_Free(&result);
        if (!g_SeenLocals.any) continue; // the element case has no builtin
        EXPECT_EQ(g_SeenLocals.className, "Locals");
        EXPECT_EQ(g_SeenLocals.x, c.seenX);
        EXPECT_EQ(g_SeenLocals.n, 2.0);
        // A local never stored is no variable of the struct.
        EXPECT_FALSE(g_SeenLocals.hasY);
        EXPECT_EQ(g_SeenLocals.variables, 2);
    }
    EXPECT_EQ(LocalsArena_Last(t_localsArena), nullptr);
}

// Reading a local never stored stops the run with the handler's message,
// whether the read is inline or general; a handed-in struct gets the stores.
TEST_F(FastPath, UnsetLocalsAndHandedInLocals)
{
    const std::string x = Local(g_X), y = Local(g_Y);
    const std::string set = "push.d 5.0\npop.v.d " + x + "\npush.l.v " + x + "\npopz.v\n";
    const std::string id = std::to_string(g_Y);
    const std::pair<std::string, std::string> reads[] = {
        {"push.l.v " + y, "local variable fast_y(" + id + ") not set before reading it."},
        {"push.v " + y, "Variable <unknown_object>.fast_y(" + id + ", -2147483648) not set before reading it."},
    };
    for (const auto& [read, message] : reads) {
        SCOPED_TRACE(read);
        g_Messages.clear();
        m_image.Clear();
        RValue result;
        EXPECT_FALSE(Exec(set + read + "\nret.v\n", &result));
        ASSERT_FALSE(g_Messages.empty());
        EXPECT_NE(g_Messages.back().find(message), std::string::npos) << g_Messages.back();
        RValue_Free(&result);
    }
    EXPECT_EQ(LocalsArena_Last(t_localsArena), nullptr);

    m_image.Clear();
    std::string errors;
    ASSERT_TRUE(m_image.Load(set + "push.l.v " + x + "\npush.i.e 1\nadd.i.v\npop.v.v " + x + "\nexit.i\n", &errors, 17,
                             0, 2))
        << errors;
    CScriptObject* const handed = Locals_Create(2);
    ASSERT_NE(handed, nullptr);
    RValue result;
    RValue_SetUndefined(&result);
    VM_Exec(m_image.Code(), nullptr, nullptr, &result, handed, 0, nullptr);
    const RValue* v = handed->FindOwnSlot(g_X);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(RValue_ToReal(v), 6.0);
    CScriptObject_ReleaseLocals(handed);
}

// More locals than the loop keeps by dense index: the first store past them
// (inline, so the loop's own slot step meets the block) makes the struct,
// which takes the values stored so far.
TEST_F(FastPath, LocalPastTheKeptOnesMakesTheStructWithTheValuesSoFar)
{
    std::vector<int32_t> ids;
    std::string program = SumOfManyLocals(&ids);
    program += "push.v " + Local(ids[VM_CACHED_LOCALS]) + "\nadd.v.v\n" + Call("@@fast_see_locals@@", F_SeeLocals) +
               "ret.v\n";
    RValue result;
    ASSERT_TRUE(Exec(program, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    const int32_t n = VM_CACHED_LOCALS + 1;
    EXPECT_EQ(RValue_ToReal(&result), n * (n + 1) / 2 + n);
    EXPECT_EQ(g_SeenLocals.variables, n);
    RValue_Free(&result);
}

namespace {
// A value a stale slot pointer would reach: stack memory painted with its
// address stands for whatever an earlier native call left there.
RValue g_Decoy;
__attribute__((noinline)) void PaintStackWithDecoy()
{
    volatile uintptr_t area[8192];
    for (uintptr_t& word : const_cast<uintptr_t(&)[8192]>(area)) word = reinterpret_cast<uintptr_t>(&g_Decoy);
    asm volatile("" : : "r"(area) : "memory");
}
} // namespace

// The same past the kept locals in a callee (a call depth with slots of its
// own): the entry every uncached local maps to holds no slot, whatever the
// memory under it held before the run.
TEST_F(FastPath, CalleesLocalPastTheKeptOnesIsItsOwnOnAPaintedStack)
{
    g_VMBaseHandlers[VMH_CALL] = DoCall;
    std::vector<int32_t> ids;
    const std::string callee = "f: " + SumOfManyLocals(&ids) + Call("@@fast_see_locals@@", F_SeeLocals) + "ret.v\n";
    RValue_SetReal(&g_Decoy, -1000.0);
    PaintStackWithDecoy();
    RValue result;
    ASSERT_TRUE(RunWithCallee("call.i 100000 argc=0\nret.v\n" + callee, VM_CACHED_LOCALS + 1, &result))
        << (g_Messages.empty() ? "" : g_Messages.back());
    const int32_t n = VM_CACHED_LOCALS + 1;
    EXPECT_EQ(RValue_ToReal(&result), n * (n + 1) / 2);
    EXPECT_EQ(g_SeenLocals.variables, n);
    EXPECT_EQ(RValue_ToReal(&g_Decoy), -1000.0);
    RValue_Free(&result);
}

// A struct stored into a local of a body whose numbers sat in its block:
// collections in a builtin and inside a called script keep it.
TEST_F(FastPath, StructInALocalOutlivesCollectionsInABuiltinAndACallee)
{
    g_VMBaseHandlers[VMH_CALL] = DoCall;
    const std::string x = Local(g_X), n = Local(g_N);
    const int32_t make = vmtest::RegisterBuiltin("@@fast_make_struct@@", F_MakeStruct, 0);
    const std::string program = "push.d 3.0\npop.v.d " + n + "\npush.l.v " + n + "\npopz.v\n"
                                "call.i " + std::to_string(make) + " argc=0\npop.v.v " + x + "\n" +
                                Call("@@fast_collect@@", F_Collect) + "call.i 100000 argc=0\npopz.v\n"
                                "push.l.v " + x + "\npush.v $" + std::to_string(g_Y) + "$ scope=instance\n"
                                "push.l.v " + n + "\nadd.v.v\nret.v\n"
                                "f: push.d 1.0\npop.v.d " + n + "\n" + Call("@@fast_collect@@", F_Collect) + "exit.i\n";
    RValue result;
    const bool ran = RunWithCallee(program, 1, &result);
    ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(RValue_ToReal(&result), 7.0); // y 4 of the struct + n 3
    RValue_Free(&result);
    EXPECT_EQ(LocalsArena_Last(t_localsArena), nullptr);
}

// A struct held only as a call's argument, with a full collection inside the
// callee: the second call is entered by the loop itself, and its frame and
// arguments must be roots just like the first's.
TEST_F(FastPath, ArgumentsOfALaterCallOutliveACollectionInTheCallee)
{
    g_VMBaseHandlers[VMH_CALL] = DoCall;
    const vmtest::ScopedFakeInstances fake;
    ASSERT_GE(Variable_BuiltIn_Find("argument0"), 0);
    const std::string arg = "$" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument";
    const int32_t make = vmtest::RegisterBuiltin("@@fast_make_struct@@", F_MakeStruct, 0);
    const std::string makeAndCall = "call.i " + std::to_string(make) + " argc=0\ncall.i 100000 argc=1\n";
    const std::string program = makeAndCall + makeAndCall + "add.v.v\nret.v\n"
                                "f: " + Call("@@fast_collect@@", F_Collect) + "push.v " + arg + "\n"
                                "push.v $" + std::to_string(g_Y) + "$ scope=instance\nret.v\n";
    RValue result;
    const bool ran = RunWithCallee(program, 0, &result);
    ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(RValue_ToReal(&result), 8.0); // y 4 of each struct
    RValue_Free(&result);
}

// The arena takes blocks back out of order: a block goes only once nothing
// live lies above it, and a chunk is left for the next when full.
TEST(LocalsArena, ReclaimsReleasedBlocksOnceNothingLiveLiesAbove)
{
    ASSERT_EQ(LocalsArena_Last(t_localsArena), nullptr);
    static const int32_t ids[2] = {100001, 100002};
    static const VMLocalNames one{ids, 1}, two{ids, 2};
    CScriptObject* const a = LazyLocals_Push(&two, 2);
    CScriptObject* const b = LazyLocals_Push(&one, 1);
    CScriptObject* const c = LazyLocals_Push(&two, 2);
    ASSERT_TRUE(Locals_IsLazy(a) && Locals_IsLazy(b) && Locals_IsLazy(c));
    EXPECT_EQ(Locals_LazyBlock(a)->Slots()[1].kind, VALUE_UNSET);
    LazyLocals_Release(Locals_LazyBlock(b)); // below c: kept
    EXPECT_EQ(LocalsArena_Last(t_localsArena), Locals_LazyBlock(c));
    CScriptObject* const d = LazyLocals_Push(&one, 1);
    EXPECT_GT(reinterpret_cast<uintptr_t>(d), reinterpret_cast<uintptr_t>(c));
    LazyLocals_Release(Locals_LazyBlock(d));
    LazyLocals_Release(Locals_LazyBlock(c)); // c and b go
    EXPECT_EQ(LocalsArena_Last(t_localsArena), Locals_LazyBlock(a));
    EXPECT_EQ(LazyLocals_Push(&one, 1), b); // where b was
    LazyLocals_Release(Locals_LazyBlock(b));

    // Past one chunk, and back.
    std::vector<CScriptObject*> blocks;
    const size_t perChunk = LOCALS_ARENA_CHUNK / LazyLocals_Bytes(2);
    for (size_t i = 0; i < 3 * perChunk; ++i) blocks.push_back(LazyLocals_Push(&two, 2));
    EXPECT_GE(t_localsArena.chunk, 2);
    EXPECT_EQ(LocalsArena_ChunkOf(Locals_LazyBlock(blocks.back())), t_localsArena.chunk);
    for (size_t i = blocks.size(); i-- > 0;) LazyLocals_Release(Locals_LazyBlock(blocks[i]));
    EXPECT_EQ(LocalsArena_Last(t_localsArena), Locals_LazyBlock(a));
    // The top is back in a's chunk: the room left is what that chunk has.
    const auto inTopChunk = [](CScriptObject* block) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(Locals_LazyBlock(block));
        const uintptr_t limit = reinterpret_cast<uintptr_t>(t_localsArena.limit);
        return at < limit && limit - at <= LOCALS_ARENA_CHUNK;
    };
    EXPECT_TRUE(inTopChunk(a));
    EXPECT_EQ(t_localsArena.top, reinterpret_cast<uint8_t*>(Locals_LazyBlock(a)) + LazyLocals_Bytes(2));

    // Released out of order across chunks: a block of the first chunk and
    // one of the second stay until everything above them goes, then the top
    // returns chunk by chunk with them.
    blocks.clear();
    for (size_t i = 0; i < 2 * perChunk; ++i) blocks.push_back(LazyLocals_Push(&two, 2));
    const int32_t firstChunk = LocalsArena_ChunkOf(Locals_LazyBlock(blocks.front()));
    const int32_t lastChunk = LocalsArena_ChunkOf(Locals_LazyBlock(blocks.back()));
    ASSERT_GT(lastChunk, firstChunk);
    const size_t early = 1, late = perChunk + perChunk / 2;
    ASSERT_EQ(LocalsArena_ChunkOf(Locals_LazyBlock(blocks[late])), firstChunk + 1);
    LazyLocals_Release(Locals_LazyBlock(blocks[early]));
    LazyLocals_Release(Locals_LazyBlock(blocks[late]));
    EXPECT_EQ(t_localsArena.dead, 2);
    for (size_t i = blocks.size(); i-- > late + 1;) LazyLocals_Release(Locals_LazyBlock(blocks[i]));
    // The one above the late block went and took it too.
    EXPECT_EQ(t_localsArena.dead, 1);
    EXPECT_EQ(LocalsArena_Last(t_localsArena), Locals_LazyBlock(blocks[late - 1]));
    EXPECT_EQ(t_localsArena.top, reinterpret_cast<uint8_t*>(Locals_LazyBlock(blocks[late])));
    for (size_t i = late; i-- > early + 1;) LazyLocals_Release(Locals_LazyBlock(blocks[i]));
    EXPECT_EQ(t_localsArena.dead, 0);
    EXPECT_EQ(LocalsArena_Last(t_localsArena), Locals_LazyBlock(blocks[0]));
    EXPECT_EQ(t_localsArena.chunk, firstChunk);
    EXPECT_TRUE(inTopChunk(blocks[0]));
    // The next block lands where the early one was.
    EXPECT_EQ(LazyLocals_Push(&two, 2), blocks[early]);
    LazyLocals_Release(Locals_LazyBlock(blocks[early]));
    LazyLocals_Release(Locals_LazyBlock(blocks[0]));

    // A block released below one that then ends on top goes with it: pairs
    // released out of order, over and over, keep the top where it was.
    uint8_t* const before = t_localsArena.top;
    for (int i = 0; i < 3; ++i) {
        CScriptObject* const low = LazyLocals_Push(&two, 2);
        CScriptObject* const high = LazyLocals_Push(&one, 1);
        LazyLocals_Release(Locals_LazyBlock(low));
        LazyLocals_Release(Locals_LazyBlock(high));
        EXPECT_EQ(t_localsArena.top, before);
        EXPECT_EQ(t_localsArena.dead, 0);
    }
    // The same with the upper block the first of a new chunk.
    blocks.clear();
    while (t_localsArena.chunk == LocalsArena_ChunkOf(Locals_LazyBlock(a)))
        blocks.push_back(LazyLocals_Push(&two, 2));
    LazyLocals_Release(Locals_LazyBlock(blocks[blocks.size() - 2]));
    LazyLocals_Release(Locals_LazyBlock(blocks.back()));
    EXPECT_EQ(t_localsArena.chunk, LocalsArena_ChunkOf(Locals_LazyBlock(a)));
    EXPECT_EQ(LocalsArena_Last(t_localsArena), Locals_LazyBlock(blocks[blocks.size() - 3]));
    for (size_t i = blocks.size() - 2; i-- > 0;) LazyLocals_Release(Locals_LazyBlock(blocks[i]));
    EXPECT_EQ(t_localsArena.top, before);
    EXPECT_EQ(t_localsArena.dead, 0);

    LazyLocals_Release(Locals_LazyBlock(a));
    EXPECT_EQ(LocalsArena_Last(t_localsArena), nullptr);
    EXPECT_EQ(t_localsArena.dead, 0);
    EXPECT_EQ(LazyLocals_Push(&two, 2), a);
    LazyLocals_Release(Locals_LazyBlock(a));
}

} // namespace

// What a builtin finds in the context when the loop's own script call and
// return ran just before its instruction, which leave the position and the
// body's fields to the loop: the same as after the handler's call and
// return.
struct SeenContext {
    const CCode* code;
    int32_t current;
    int32_t pcPastCurrent;
    bool indexFollowsPc;
    bool handlersAreTheRecords;
    bool bodyFieldsAreTheCodes;
    int32_t spareWord;
};
std::vector<SeenContext> g_SeenContexts;
void F_SeeContext(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    const VMExecContext* const ctx = g_CurrentContext;
    const CodeRecord* const record = ctx->codeRecord;
    g_SeenContexts.push_back({ctx->code, ctx->currentInstruction, ctx->pc - ctx->currentInstruction,
                      ctx->offsetMap != nullptr && ctx->instructionIndex == ctx->offsetMap[ctx->pc / 4],
                      ctx->handlers == record->handlers,
                      ctx->bytecode == record->bytecode && ctx->length == record->length &&
                          ctx->lineRecord == ctx->code->lineRecord && ctx->sourceText == ctx->code->sourceText &&
                          ctx->name == ctx->code->name,
                      ctx->spareWord});
}

// f and g are entered first by the call handler (which checks them), then
// by the loop's own call; f returns by exit.i, g by ret.v after calling f
// (a frame deeper), and g runs on a handler table of its own. A builtin looks at the context as each body's first
// instruction and as the first one after each return. g first calls k, which
// looks at nothing and returns across the tables.
TEST_F(FastPath, ContextAfterTheLoopsOwnCallAndReturn)
{
    g_VMBaseHandlers[VMH_CALL] = DoCall;
    const std::string see = "call.i " + std::to_string(vmtest::RegisterBuiltin("@@fast_see@@", F_SeeContext, 0)) +
                            " argc=0\npopz.v\n";
    const std::string program = "call.i 100000 argc=0\npopz.v\n"
                                "m1: " + see + "call.i 100000 argc=0\npopz.v\n"
                                "m2: " + see + "call.i 100001 argc=0\npopz.v\n"
                                "m3: " + see + "call.i 100001 argc=0\npopz.v\n"
                                "m4: " + see + "push.d 4.0\nconv.d.v\nret.v\n"
                                "f: " + see + "exit.i\n"
                                "g: " + see + "call.i 100002 argc=0\npopz.v\ncall.i 100000 argc=0\npopz.v\n"
                                "g1: " + see + "push.d 2.0\nconv.d.v\nret.v\n"
                                "k: exit.i\n";
    DropEntries();
    std::string errors;
    ASSERT_TRUE(m_image.Load(program, &errors, 17, 0, 2)) << errors;
    CScript f, g, k;
    f.code = Entry("f");
    g.code = Entry("g");
    k.code = Entry("k");
    // g's record on a copy of the bytecode: a table of its own, so the
    // returns between g and the others change tables.
    CodeRecord* const gRecord = g.code->codeRecord;
    const std::vector<uint8_t> gBytecode(gRecord->bytecode, gRecord->bytecode + gRecord->length);
    gRecord->bytecode = gBytecode.data();
    CScript* table[] = {&f, &g, &k};
    const char* names[] = {"f", "g", "k"};
    g_SeenContexts.clear();
    RValue result;
    ASSERT_TRUE(RunLoaded(3, table, names, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(result.kind, VALUE_REAL);
    EXPECT_EQ(result.real, 4.0);
    const CCode* const main = m_image.Code();
    const struct {
        const CCode* code;
        const char* label;
    } expected[] = {{f.code, "f"}, {main, "m1"}, {f.code, "f"},  {main, "m2"}, {g.code, "g"}, {f.code, "f"},
                    {g.code, "g1"}, {main, "m3"}, {g.code, "g"}, {f.code, "f"}, {g.code, "g1"}, {main, "m4"}};
    ASSERT_EQ(g_SeenContexts.size(), std::size(expected));
    for (size_t i = 0; i < g_SeenContexts.size(); ++i) {
        SCOPED_TRACE(i);
        const SeenContext& s = g_SeenContexts[i];
        EXPECT_EQ(s.code, expected[i].code);
        EXPECT_EQ(s.current, m_image.LabelOffset(expected[i].label));
        EXPECT_EQ(s.pcPastCurrent, 8);
        EXPECT_TRUE(s.indexFollowsPc);
        EXPECT_TRUE(s.handlersAreTheRecords);
        EXPECT_TRUE(s.bodyFieldsAreTheCodes);
        EXPECT_EQ(s.spareWord, 0);
    }
    g_SeenContexts.clear();
    RValue_Free(&result);
}


// A callee in a block of its own (another predecoded form, another offset
// map) whose unfused branch runs after the loop's own call: the branch finds
// its target's index in the callee's map, not in the caller's, which the
// loop's call leaves in the context. The first call goes through the
// handler; the other two are the loop's.
TEST_F(FastPath, UnfusedBranchInACalleeOfAnotherBlockUsesItsOwnOffsetMap)
{
    g_VMBaseHandlers[VMH_CALL] = DoCall;
    std::string errors;
    qvrun::ProgramImage calleeImage;
    ASSERT_TRUE(calleeImage.Load("b over\npush.i.e 100\nconv.i.v\nret.v\n"
                                  "over: push.i.e 2\nconv.i.v\nret.v\n",
                                  &errors, 17, 0, 2))
        << errors;
    DropEntries();
    // A builtin between the calls runs through its handler, whose sync
    // gives the context the caller's map again. The caller's instructions
    // at the callee's target offset are others.
    const std::string call = "call.i 100000 argc=0\n", sync = Call("@@fast_collect@@", F_Collect);
    ASSERT_TRUE(m_image.Load(call + sync + call + "add.v.v\n" + sync + call + "add.v.v\nret.v\n", &errors, 17, 0, 2))
        << errors;
    CScript f;
    f.code = calleeImage.Code();
    CScript* table[] = {&f};
    const char* names[] = {"f"};
    RValue result;
    ASSERT_TRUE(RunLoaded(1, table, names, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(RValue_ToReal(&result), 6.0);
    RValue_Free(&result);
}
