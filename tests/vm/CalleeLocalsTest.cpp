// A called body's locals while they live in the locals arena: the fused
// store of `argument op constant` into a local and the fused return of a
// local give what their pieces give, the block is right for every observer
// (builtins, collections, with-statements, the caller's frame), bodies with
// more locals than the fixed slot block keep their own, and every way out
// of a body gives its block back.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/vm/OrderedRuns.h"
#include "tests/vm/MethodFixture.h"
#include "tests/vm/CallerLocals.h"
#include "tests/vm/TestSupport.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/VMExec.h"
#include "vm/Variable.h"

namespace {

using vmtest::g_Messages;

// What a builtin found when it looked at the running body's locals or at
// its caller's.
struct Seen {
    bool made = false;
    double t = -1;
    double a = -1;
};
Seen g_Seen;

double LocalReal(CScriptObject* locals, const char* name)
{
    const RValue* v = locals != nullptr ? locals->FindOwnSlot(Variable_GetOrAddSlot(name)) : nullptr;
    return v != nullptr ? RValue_ToReal(v) : -1;
}

void QvlSeeLocals(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    CScriptObject* const locals = g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr;
    g_Seen.made = locals != nullptr;
    g_Seen.t = LocalReal(locals, "qvl_t");
}

void QvlSeeCallerLocals(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    if (g_CurrentContext == nullptr || g_CurrentContext->frame == nullptr) return;
    CScriptObject* const locals = vmtest::CallersLocals();
    g_Seen.made = locals != nullptr;
    g_Seen.a = LocalReal(locals, "qvl_a");
}

// qvl_a of the running body's locals, and the same taken out of its
// caller's struct.
void QvlSeeOwnA(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    g_Seen.a = LocalReal(g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr, "qvl_a");
}
void QvlDropCallersA(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    CScriptObject* const locals = vmtest::CallersLocals();
    RValue_SetReal(&result, locals != nullptr && locals->RemoveVariable(Variable_GetOrAddSlot("qvl_a")) ? 1.0 : 0.0);
}

// qvl_u to qvl_y and qvl_a of the running body's locals (made into its
// struct), -1 for one it does not have.
double g_SeenSix[6];
void QvlSeeSix(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    CScriptObject* const locals = g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr;
    const char* names[] = {"qvl_u", "qvl_v", "qvl_w", "qvl_x", "qvl_y", "qvl_a"};
    for (int i = 0; i < 6; ++i) g_SeenSix[i] = LocalReal(locals, names[i]);
}

void QvlCollect(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    GC_CollectAll();
}

// A struct with qvl_v = argument 0, and its reader: qvl_v of the struct in
// argument 0 when argument 1 is the text "deep", else -1000.
void QvlMakeStruct(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    CScriptObject* const o = CScriptObject_Alloc(1, VALUE_UNSET, OBJECT_KIND_STRUCT);
    o->AddRealAt(Variable_GetOrAddSlot("qvl_v"), RValue_ToReal(&args[0]));
    result = vmtest::StructValue(o);
}
void QvlReadStruct(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    const bool deep = RValue_GetKind(&args[1]) == VALUE_STRING && strcmp(RValue_StringText(&args[1]), "deep") == 0;
    const RValue* const v = RValue_GetKind(&args[0]) == VALUE_OBJECT && args[0].obj != nullptr
                                ? args[0].obj->FindOwnSlot(Variable_GetOrAddSlot("qvl_v"))
                                : nullptr;
    RValue_SetReal(&result, deep && v != nullptr ? RValue_ToReal(v) : -1000.0);
}
// A full collection, and how many objects it freed.
int64_t g_FreedAtBottom = -1;
void QvlCollectCounting(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    const int64_t before = GC_FreedCount();
    GC_CollectAll();
    g_FreedAtBottom = GC_FreedCount() - before;
}

// A string the test holds; each call gives the body another reference.
RValue g_Held = RValue_MakeUndefined();
void QvlHeldText(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_Copy(&result, &g_Held); }

// The program with its "{cut}" mark dropped (fused) or made a jump to the
// next line, which keeps the pieces on either side of it apart.
std::string WithCut(std::string program, bool fused)
{
    program.replace(program.find("{cut}"), 5, fused ? "" : "b cut\ncut:\n");
    return program;
}

// One run of a program whose fused and split forms are compared.
struct Outcome {
    bool ran = false;
    RValue result{};
    std::string message;
    int32_t textCount = 0; // references the run left on the test's string
};

class CalleeLocals : public vmtest::MethodVM {
protected:
    void SetUp() override
    {
        MethodVM::SetUp();
        g_Seen = Seen{};
        ASSERT_GE(Variable_BuiltIn_Find("argument0"), 0);
        arg0 = "$" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument";
    }
    void TearDown() override
    {
        // Whatever way each run left its bodies, the arena has them back,
        // its top where its first block goes.
        EXPECT_EQ(LocalsArena_Last(t_localsArena), nullptr);
        EXPECT_EQ(t_localsArena.dead, 0);
        if (t_localsArena.chunkCount > 0) EXPECT_EQ(t_localsArena.top, t_localsArena.chunks[0].base);
        MethodVM::TearDown();
    }
    // Runs the loaded main body with `locals` locals of its own (made on
    // entry) or the handed-in struct, and one argument.
    bool RunMain(int32_t locals, const RValue* argument = nullptr, CScriptObject* handed = nullptr)
    {
        m_image.Code()->localsCount = locals;
        RValue_Free(&m_result);
        RValue_SetUndefined(&m_result);
        RValue args[1];
        if (argument != nullptr) memcpy(static_cast<void*>(args), argument, sizeof(RValue));
        try {
            VM_Exec(m_image.Code(), m_self, m_other, &m_result, handed, argument != nullptr ? 1 : 0, args);
            return true;
        } catch (const vmtest::ErrorStop&) {
            return false;
        }
    }
    // The program with each local.qvl_NAME as the engine's own variable id,
    // the id the builtins look up.
    static std::string Resolve(const std::string& program)
    {
        static const std::regex local("local\\.(qvl_[a-z]+)");
        std::string out;
        size_t last = 0;
        for (std::sregex_iterator it(program.begin(), program.end(), local), end; it != end; ++it) {
            out += program.substr(last, static_cast<size_t>(it->position()) - last);
            out += "$" + std::to_string(Variable_GetOrAddSlot((*it)[1].str().c_str())) + "$ scope=local";
            last = static_cast<size_t>(it->position() + it->length());
        }
        return out + program.substr(last);
    }
    // A body at `label` of `other`, a second bytecode: an entry of its own
    // sharing that bytecode, deleted with the fixture's entries.
    CCode* EntryIn(const qvrun::ProgramImage& other, const char* label, int32_t declaredArgs)
    {
        CCode* const code = new CCode(-1 & 0x7FFFFFFF);
        code->codeRecord = new CodeRecord();
        code->codeRecord->bytecode = other.Code()->codeRecord->bytecode;
        code->codeRecord->length = other.Code()->codeRecord->length;
        code->startOffset = other.LabelOffset(label);
        code->argumentCount = declaredArgs;
        code->name = label;
        m_entries.push_back(code);
        return code;
    }
    void Load(const std::string& program) { ASSERT_NE(MethodVM::Load(Resolve(program)), nullptr); }
    void Scripts(const std::string& program, const std::vector<Body>& bodies) { MethodVM::Scripts(Resolve(program), bodies); }
    static std::string Call(int32_t id, int32_t argc)
    {
        return "call.i " + std::to_string(id) + " argc=" + std::to_string(argc) + "\n";
    }
    // t = argument0 op constant: the fused form.
    std::string StoreArg(const std::string& constant, const char* op, const char* local = "qvl_t") const
    {
        return "push.v " + arg0 + "\n" + constant + "\n" + op + "\npop.v.v local." + local + "\n";
    }

    std::string arg0;
};

// The fused `t = argument0 +/- constant` gives the kind, value and flags the
// pieces give, on a block or on a handed-in struct, over a local that held
// a number or a string; kinds it does not take (int64) run as the pieces.
// The fused `push.l.v t; ret.v` returns it, at the top level through the
// return's handler. Followed by that return, the store and the return are
// one kind: called with the argument it reads as its last one (the result
// takes that argument's place) or with one more, and at the top level; a
// read of another local keeps the kinds apart and returns that local.
TEST_F(CalleeLocals, FusedArgumentStoreAndLocalReturnKeepThePiecesResults)
{
    RValue int32Arg, realArg, boolArg, wideArg;
    RValue_SetInt32(&int32Arg, INT32_MIN + 5);
    int32Arg.flags = 0x5; // carried by the pieces into the result entry
    RValue_SetReal(&realArg, 1.5);
    RValue_SetBool(&boolArg, true);
    RValue_SetInt64(&wideArg, 5000000000LL);
    RValue flaggedArg;
    RValue_SetReal(&flaggedArg, 1.5);
    flaggedArg.flags = 0x5;
    RValue_InitString(&g_Held, "qvl held");
    const int32_t held = vmtest::RegisterBuiltin("@@qvl_held_text@@", QvlHeldText, 0);
    // The store over the string (its slot kept by the read) gives its
    // reference back.
    const std::string heldString = Call(held, 0) + "pop.v.v local.qvl_t\npush.l.v local.qvl_t\npopz.v\n";
    struct Case {
        const char* name;
        std::string program;
        const RValue* argument;
        bool handed; // the body runs on a struct handed in
        uint32_t kind;
        double number;
        uint32_t flags;
        const char* returned = "qvl_t"; // the local the body returns
        bool topOnly = false;            // a body only the top level runs
    } cases[] = {
        {"int32 plus", StoreArg("push.i.e 7", "add.i.v"), &int32Arg, false, VALUE_INT32, INT32_MIN + 12.0, 0x5},
        {"int32 minus wraps", StoreArg("push.i 100000", "sub.i.v"), &int32Arg, false, VALUE_INT32,
         static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(INT32_MIN + 5) - 100000u)), 0x5},
        {"real plus", StoreArg("push.i.e 1", "add.i.v"), &realArg, false, VALUE_REAL, 2.5, 0},
        {"real minus, flags carried", StoreArg("push.i 100000", "sub.i.v"), &flaggedArg, false, VALUE_REAL, -99998.5,
         0x5},
        {"bool plus", StoreArg("push.i.e -3", "add.i.v"), &boolArg, false, VALUE_REAL, -2.0, 0},
        {"int64 minus", StoreArg("push.i 100000", "sub.i.v"), &wideArg, false, VALUE_INT64, 5000000000.0 - 100000, 0},
        {"over a string", heldString + StoreArg("push.i.e 1", "add.i.v"), &realArg, false, VALUE_REAL, 2.5, 0},
        {"on a handed-in struct", StoreArg("push.i.e 1", "add.i.v"), &realArg, true, VALUE_REAL, 2.5, 0},
        {"handed-in, over a string", heldString + StoreArg("push.i.e 1", "sub.i.v"), &realArg, true, VALUE_REAL, 0.5,
         0},
        // The struct's slot held a number and is kept: the fused store
        // writes it, where the caller of the run sees it.
        {"handed-in, over a number", "push.d 0.5\nconv.d.v\npop.v.v local.qvl_t\npush.l.v local.qvl_t\npopz.v\n" +
                                         StoreArg("push.i.e 1", "add.i.v"),
         &realArg, true, VALUE_REAL, 2.5, 0},
        {"another local returned", "push.d 9.0\nconv.d.v\npop.v.v local.qvl_u\n" + StoreArg("push.i.e 1", "add.i.v"),
         &realArg, false, VALUE_REAL, 9.0, 0, "qvl_u"},
        // The run's end releases what lies under the result by the shape at
        // the return, which the fused return must name.
        {"a string left under the result", Call(held, 0) + StoreArg("push.i.e 1", "add.i.v"), &realArg, false,
         VALUE_REAL, 2.5, 0, "qvl_t", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        // Called (the inline return) with one argument or two, and at the
        // top level.
        for (const int32_t called : {1, 2, 0}) {
            if (c.topOnly && called != 0) continue;
            SCOPED_TRACE(called == 0 ? "top level" : called == 1 ? "called, one argument" : "called, two arguments");
            const bool other = std::string(c.returned) != "qvl_t";
            const int32_t locals = other ? 2 : 1; // the body's own
            std::string body = c.program + "push.l.v local." + c.returned + "\nret.v\n";
            body.insert(body.rfind("push.v " + arg0), "seq: ");
            const std::string second = called == 2 ? "push.d 0.25\nconv.d.v\n" : "";
            Load(called != 0 ? second + "push.v " + arg0 + "\n" + Call(100000, called) + "ret.v\nf: " + body : body);
            m_loaded = true;
            CScript script;
            CScript* table[] = {&script};
            const char* names[] = {"f"};
            if (called != 0) {
                script.code = Entry("f", called);
                script.code->localsCount = locals;
                Script_SetTable(1, table, names);
            }
            CScriptObject* const handed = c.handed ? Locals_Create(2) : nullptr;
            const bool ran = RunMain(locals, c.argument, handed);
            Script_ClearTable();
            ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
            const CodeRecord* const record = m_image.Code()->codeRecord;
            ASSERT_NE(record->loopTables, nullptr);
            EXPECT_EQ(record->loopTables->fastOps[record->offsetMap[m_image.LabelOffset("seq") / 4]],
                      other ? VMF_ARG_INT_ARITH_LOCAL : VMF_ARG_INT_ARITH_LOCAL_RET);
            EXPECT_EQ(g_Held.str->count, 1);
            ASSERT_EQ(m_result.kind & KIND_MASK, c.kind);
            if (c.kind == VALUE_INT32) EXPECT_EQ(m_result.v32, static_cast<int32_t>(c.number));
            else if (c.kind == VALUE_INT64) EXPECT_EQ(m_result.v64, static_cast<int64_t>(c.number));
            else EXPECT_EQ(m_result.real, c.number);
            EXPECT_EQ(m_result.flags, c.flags);
            if (handed != nullptr) {
                // The top-level body stored into the struct itself.
                if (!called) {
                    EXPECT_EQ(LocalReal(handed, "qvl_t"), RValue_ToReal(&m_result));
                }
                CScriptObject_ReleaseLocals(handed);
            }
        }
    }
    RValue_Free(&g_Held);
}

// A body's last two steps run with one dispatch (push.v argument; ret.v,
// add/sub.v.v; ret.v), and so does a caller's sum with a call's result into
// a local (add/sub.v.v; pop local): each gives what its pieces give when a
// jump keeps them apart ({cut}), for the numbers it takes and for what it
// leaves to the handlers (a string, an undefined value, an int64), and a
// jump that lands on the second piece runs that piece alone.
TEST_F(CalleeLocals, FusedReturnsAndSumsAfterACallKeepThePiecesResults)
{
    ASSERT_GE(Variable_BuiltIn_Find("argument1"), 0);
    const std::string arg1 = "$" + std::to_string(Variable_BuiltIn_Find("argument1")) + "$ scope=argument";
    // f(main's argument, 0.25)
    const std::string call = "push.d 0.25\nconv.d.v\npush.v " + arg0 + "\n" + Call(100000, 2);
    // f's own local a = its first argument, then a op its second.
    const std::string aThen = "push.v " + arg0 + "\npop.v.v local.qvl_a\npush.l.v local.qvl_a\npush.v " + arg1 + "\n";
    // main's local s = 2, pushed below the call's result.
    const std::string sBelow = "push.d 2.0\nconv.d.v\npop.v.v local.qvl_s\npush.l.v local.qvl_s\n";
    // s holds a string the test holds too (its slot kept by a read), then 1.
    RValue_InitString(&g_Held, "qvl held");
    const int32_t held = vmtest::RegisterBuiltin("@@qvl_held_text@@", QvlHeldText, 0);
    const std::string sHeld = Call(held, 0) + "pop.v.v local.qvl_s\npush.l.v local.qvl_s\npopz.v\npush.d 1.0\nconv.d.v\n";
    struct Case {
        const char* name;
        std::string program; // f at label f, the sequence at label seq
        uint8_t kind;        // of seq, fused
        double real;         // the result for the argument 1.5
        int32_t declared = 2; // f's arguments
    } cases[] = {
        {"argument returned", call + "ret.v\nf:\nseq: push.v " + arg0 + "\n{cut}ret.v\n", VMF_PUSH_ARG_RET, 1.5},
        // The last argument lies where the result goes; the first is
        // released by the return all the same.
        {"last argument returned", call + "ret.v\nf:\nseq: push.v " + arg1 + "\n{cut}ret.v\n", VMF_PUSH_ARG_RET, 0.25},
        {"only argument returned", "push.v " + arg0 + "\n" + Call(100000, 1) + "ret.v\nf:\nseq: push.v " + arg0 +
                                   "\n{cut}ret.v\n", VMF_PUSH_ARG_RET, 1.5, 1},
        // The result under the caller's next step, which reads it and the
        // value below it.
        {"only argument returned into a sum", sBelow + "push.v " + arg0 + "\n" + Call(100000, 1) +
                                              "add.v.v\nret.v\nf:\nseq: push.v " + arg0 + "\n{cut}ret.v\n",
         VMF_PUSH_ARG_RET, 3.5, 1},
        // The run's first body: the return is the handler's road.
        {"argument returned by the first body", "seq: push.v " + arg0 + "\n{cut}ret.v\nf: exit.i\n", VMF_PUSH_ARG_RET,
         1.5},
        {"difference returned", call + "ret.v\nf: " + aThen + "seq: sub.v.v\n{cut}ret.v\n", VMF_SUB_VV_RET, 1.25},
        {"sum returned", call + "ret.v\nf: " + aThen + "seq: add.v.v\n{cut}ret.v\n", VMF_ADD_VV_RET, 1.75},
        {"sum into a local", sBelow + call + "seq: add.v.v\n{cut}pop.v.v local.qvl_s\npush.l.v local.qvl_s\nret.v\n"
                             "f: push.v " + arg0 + "\nret.v\n", VMF_ADD_VV_POP_LOCAL, 3.5},
        // The store over the string gives its reference back.
        {"sum into a local holding a string", sHeld + call + "seq: add.v.v\n{cut}pop.v.v local.qvl_s\n"
                                              "push.l.v local.qvl_s\nret.v\nf: push.v " + arg0 + "\nret.v\n",
         VMF_ADD_VV_POP_LOCAL, 2.5},
        // The call's result on the left: its flags word is the one kept.
        {"difference into a local, the call's result first",
         "push.d 2.0\nconv.d.v\npop.v.v local.qvl_s\n" + call + "push.l.v local.qvl_s\nseq: sub.v.v\n"
         "{cut}pop.v.v local.qvl_s\npush.l.v local.qvl_s\nret.v\nf: push.v " + arg0 + "\nret.v\n",
         VMF_SUB_VV_POP_LOCAL, -0.5},
        {"difference into a local", sBelow + call + "seq: sub.v.v\n{cut}pop.v.v local.qvl_s\npush.l.v local.qvl_s\n"
                                    "ret.v\nf: push.v " + arg0 + "\nret.v\n", VMF_SUB_VV_POP_LOCAL, 0.5},
        // 0.25 < 1: the first argument, by the jump onto the return.
        {"jump onto the return", call + "ret.v\nf: push.v " + arg1 + "\npush.i.e 1\nset.i.v imm=0x100\nbf seq\n"
                                 "push.v " + arg0 + "\nb mid\nseq: push.v " + arg1 + "\n{cut}mid: ret.v\n",
         VMF_PUSH_ARG_RET, 1.5},
        // The jump stores the call's result over s; the sum is never run.
        {"jump onto the pop", sBelow + call + "b mid\nseq: add.v.v\n{cut}mid: pop.v.v local.qvl_s\n"
                              "push.l.v local.qvl_s\nret.v\nf: push.v " + arg0 + "\nret.v\n", VMF_ADD_VV_POP_LOCAL, 1.5},
    };
    RValue real, int32, wide, text, undefined;
    RValue_SetReal(&real, 1.5);
    real.flags = 0x5; // carried into the result by the pieces that copy it
    RValue_SetInt32(&int32, 7);
    int32.flags = 0x5;
    RValue_SetInt64(&wide, 5000000000LL);
    RValue_InitString(&text, "qvl text");
    text.flags = 0; // the string init leaves the flags word, which the result carries
    RValue_SetUndefined(&undefined);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const RValue* argument : {&real, &int32, &wide, &text, &undefined}) {
            SCOPED_TRACE(RValue_KindNameOf(argument->kind & KIND_MASK));
            Outcome outcomes[2];
            for (int fused = 0; fused < 2; ++fused) {
                const std::string program = WithCut(c.program, fused != 0);
                g_Messages.clear();
                Scripts(program, {{"f", c.declared, false, 1}});
                Outcome& o = outcomes[fused];
                const int32_t countBefore = text.str->count;
                o.ran = RunMain(1, argument);
                EXPECT_EQ(g_Held.str->count, 1) << "only the test holds the string s held";
                const CodeRecord* const record = m_image.Code()->codeRecord;
                ASSERT_NE(record, nullptr);
                ASSERT_NE(record->loopTables, nullptr);
                const uint8_t kind = record->loopTables->fastOps[record->offsetMap[m_image.LabelOffset("seq") / 4]];
                if (fused != 0) EXPECT_EQ(kind, c.kind);
                else EXPECT_NE(kind, c.kind);
                Script_ClearTable();
                o.message = g_Messages.empty() ? "" : g_Messages.back();
                if (o.ran) RValue_Copy(&o.result, &m_result);
                RValue_Free(&m_result);
                RValue_SetUndefined(&m_result);
                // References the run left besides its result.
                o.textCount = text.str->count - countBefore - (RValue_GetKind(&o.result) == VALUE_STRING && o.result.str == text.str ? 1 : 0);
            }
            const Outcome &pieces = outcomes[0], &one = outcomes[1];
            EXPECT_EQ(one.ran, pieces.ran) << one.message << " / " << pieces.message;
            EXPECT_EQ(one.message, pieces.message);
            EXPECT_EQ(one.textCount, pieces.textCount) << "the string's references";
            if (one.ran && pieces.ran) {
                ASSERT_EQ(RValue_GetKind(&one.result), RValue_GetKind(&pieces.result));
                EXPECT_EQ(one.result.flags, pieces.result.flags);
                if (RValue_GetKind(&one.result) == VALUE_STRING) {
                    EXPECT_STREQ(RValue_StringText(&one.result), RValue_StringText(&pieces.result));
                } else if (RValue_GetKind(&one.result) != VALUE_UNDEFINED) {
                    EXPECT_EQ(one.result.v64, pieces.result.v64) << RValue_ToReal(&one.result);
                }
            }
            if (argument == &real) {
                EXPECT_TRUE(one.ran) << one.message;
                EXPECT_EQ(RValue_ToReal(&one.result), c.real);
            }
            for (Outcome& o : outcomes) RValue_Free(&o.result);
        }
    }
    EXPECT_EQ(text.str->count, 1);
    RValue_Free(&text);
    RValue_Free(&g_Held);
}

// The fused return of a local that is no number: a string holds the count
// the unfused return (push.v then ret.v) leaves, an array goes through the
// read's handler, and a local never set stops the run with the read's
// message (and gives its block back).
TEST_F(CalleeLocals, FusedLocalReturnOfOtherKinds)
{
    const std::string call = Call(100000, 0);
    struct Case {
        const char* name;
        std::string callee;
        std::string main; // after the call
        std::string result; // "" when the run stops
    } cases[] = {
        {"string", "push.s \"qvl text\"\nconv.s.v\npop.v.v local.qvl_t\n", "", "qvl text"},
        {"array", "push.s \"qvl element\"\nconv.s.v\npush.i.e 0\npop.v.v local.qvl_t index\n",
         "pop.v.v local.qvl_a\npush.i.e 0\npush.v local.qvl_a index\n", "qvl element"},
        {"unset", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t counts[2] = {-1, -1};
        for (const char* read : {"push.l.v", "push.v"}) {
            SCOPED_TRACE(read);
            g_Messages.clear();
            Scripts(call + c.main + "ret.v\nf: " + c.callee + read + " local.qvl_t\nret.v\n", {{"f", 0, false, 1}});
            const bool ran = RunMain(2);
            Script_ClearTable();
            if (c.result.empty()) {
                EXPECT_FALSE(ran);
                ASSERT_FALSE(g_Messages.empty());
                EXPECT_NE(g_Messages.back().find("not set before reading it"), std::string::npos) << g_Messages.back();
                continue;
            }
            ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
            ASSERT_EQ(m_result.kind & KIND_MASK, VALUE_STRING);
            EXPECT_EQ(std::string(RValue_StringText(&m_result)), c.result);
            counts[read[5] == 'l' ? 0 : 1] = m_result.str->count;
        }
        EXPECT_EQ(counts[0], counts[1]);
    }
}

// Two reads of locals in a row run as one kind: the values land in order
// (a - b), a string gains its reference, an array goes through its read's
// handler, and a local not set stops the run naming that local, whichever
// of the two it is. A pair never takes the first read of a sequence of its
// own (the second read of a local-local sum stays that sum's, a read before
// a return the fused return's).
TEST_F(CalleeLocals, PairOfLocalReads)
{
    RValue_InitString(&g_Held, "qvl pair");
    const int32_t held = vmtest::RegisterBuiltin("@@qvl_held_text_pair@@", QvlHeldText, 0);
    const std::string setA = "push.d 9.0\npop.v.d local.qvl_a\n", setB = "push.d 4.0\npop.v.d local.qvl_b\n";
    const std::string pair = "pair: push.l.v local.qvl_a\npush.l.v local.qvl_b\n";
    struct Case {
        const char* name;
        std::string before, after;
        double number;        // the result when a number
        const char* text;     // the result when a string
        const char* notSet;   // the local the run stops on, else null
    } cases[] = {
        {"numbers, in order", setA + setB, "sub.v.v\nret.v\n", 5, nullptr, nullptr},
        {"a string second", setA + Call(held, 0) + "pop.v.v local.qvl_b\n",
         "pop.v.v local.qvl_c\npush.l.v local.qvl_c\nret.v\n", 0, "qvl pair", nullptr},
        {"an array second", setA + "push.d 7.0\nconv.d.v\npush.i.e 2\npop.v.v local.qvl_b index\n",
         "pop.v.v local.qvl_c\npush.l.v local.qvl_a\nsub.v.v\npush.i.e 2\npush.v local.qvl_c index\nadd.v.v\nret.v\n",
         7, nullptr, nullptr},
        {"first not set", setB, "sub.v.v\nret.v\n", 0, nullptr, "qvl_a"},
        {"second not set", setA, "sub.v.v\nret.v\n", 0, nullptr, "qvl_b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        Load(c.before + pair + c.after);
        m_loaded = true;
        const bool ran = RunMain(3);
        const CodeRecord* const record = m_image.Code()->codeRecord;
        ASSERT_NE(record, nullptr);
        ASSERT_NE(record->loopTables, nullptr);
        EXPECT_EQ(record->loopTables->fastOps[record->offsetMap[m_image.LabelOffset("pair") / 4]], VMF_PUSH_LOCAL_PAIR);
        if (c.notSet != nullptr) {
            EXPECT_FALSE(ran);
            ASSERT_FALSE(g_Messages.empty());
            EXPECT_NE(g_Messages.back().find(c.notSet), std::string::npos) << g_Messages.back();
            EXPECT_NE(g_Messages.back().find("not set before reading it"), std::string::npos) << g_Messages.back();
            continue;
        }
        ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
        if (c.text != nullptr) {
            ASSERT_EQ(m_result.kind & KIND_MASK, VALUE_STRING);
            EXPECT_EQ(std::string(RValue_StringText(&m_result)), c.text);
            // The test's and the result's: the locals' went with the body.
            EXPECT_EQ(g_Held.str->count, 2);
        } else {
            EXPECT_EQ(RValue_ToReal(&m_result), c.number);
        }
    }
    RValue_Free(&m_result);
    RValue_SetUndefined(&m_result);
    RValue_Free(&g_Held);

    // a; b; c; add; pop: the pair would take b from the sum b + c.
    Load("push.d 1.0\npop.v.d local.qvl_a\npush.d 2.0\npop.v.d local.qvl_b\npush.d 3.0\npop.v.d local.qvl_c\n"
         "first: push.l.v local.qvl_a\nsum: push.l.v local.qvl_b\npush.l.v local.qvl_c\nadd.v.v\n"
         "pop.v.v local.qvl_c\npush.l.v local.qvl_c\nsub.v.v\nret.v\n");
    m_loaded = true;
    ASSERT_TRUE(RunMain(3)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(RValue_ToReal(&m_result), 1.0 - 5.0);
    const CodeRecord* const record = m_image.Code()->codeRecord;
    const uint8_t* const kinds = record->loopTables->fastOps;
    EXPECT_EQ(kinds[record->offsetMap[m_image.LabelOffset("first") / 4]], VMF_PUSH_LOCAL);
    EXPECT_EQ(kinds[record->offsetMap[m_image.LabelOffset("sum") / 4]], VMF_LOCAL_LOCAL_ARITH);

    // a; b; ret.v: b is the fused return's read.
    Load("push.d 1.0\npop.v.d local.qvl_a\npush.d 2.0\npop.v.d local.qvl_b\n"
         "first: push.l.v local.qvl_a\nlast: push.l.v local.qvl_b\nret.v\n");
    m_loaded = true;
    ASSERT_TRUE(RunMain(3)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(RValue_ToReal(&m_result), 2.0);
    const CodeRecord* const returning = m_image.Code()->codeRecord;
    EXPECT_EQ(returning->loopTables->fastOps[returning->offsetMap[m_image.LabelOffset("first") / 4]], VMF_PUSH_LOCAL);
    EXPECT_EQ(returning->loopTables->fastOps[returning->offsetMap[m_image.LabelOffset("last") / 4]], VMF_PUSH_LOCAL_RET);
}

// Two reads of locals right before a script call (one dispatch for both,
// the second copied by halves): each program gives what its pieces give
// when a jump keeps the reads apart ({cut}), for the values the pair copies
// (entries of two kinds among them) and for what it leaves to the pieces'
// handlers (a string, a local not set, whose message names it) or the call
// leaves to its own (an argument short of the declared count); a jump onto
// the call runs the call alone, and a recursion deep enough to grow the
// stack reaches the growth on the way.
TEST_F(CalleeLocals, PairOfLocalReadsBeforeACallKeepsThePiecesResults)
{
    ASSERT_GE(Variable_BuiltIn_Find("argument1"), 0);
    const std::string arg1 = "$" + std::to_string(Variable_BuiltIn_Find("argument1")) + "$ scope=argument";
    const std::string setA = "push.d 9.0\nconv.d.v\npop.v.v local.qvl_a\n";
    const std::string setB = "push.d 4.0\nconv.d.v\npop.v.v local.qvl_b\n";
    // A string the test holds too.
    RValue_InitString(&g_Held, "qvl pair text");
    const int32_t held = vmtest::RegisterBuiltin("@@qvl_held_text_pair_call@@", QvlHeldText, 0);
    const std::string textA = Call(held, 0) + "pop.v.v local.qvl_a\n";
    const std::string textB = Call(held, 0) + "pop.v.v local.qvl_b\n";
    const std::string pair = "pair: push.l.v local.qvl_a\n{cut}push.l.v local.qvl_b\n";
    const std::string plusOne = "f: push.v " + arg0 + "\npush.i.e 1\nadd.i.v\nret.v\n";
    const std::string same = "f: push.v " + arg0 + "\nret.v\n";
    // f(n) { a = n; b = n - 1; if (n <= 0) return 0; return a + f(b) }
    const std::string deep = "push.i 3000\nconv.i.v\n" + Call(100000, 1) + "ret.v\n"
                             "f: push.v " + arg0 + "\npop.v.v local.qvl_a\npush.v " + arg0 + "\npush.i.e 1\nsub.i.v\n"
                             "pop.v.v local.qvl_b\npush.v " + arg0 + "\npush.i.e 0\nset.i.v imm=0x200\nbf deeper\n"
                             "push.i.e 0\nconv.i.v\nret.v\ndeeper:\n" + pair + Call(100000, 1) + "add.v.v\nret.v\n";
    const double none = -1e300; // no number to check: a string or a stop
    struct Case {
        const char* name;
        std::string program;
        int32_t declared;  // f's declared arguments
        double number;     // the result worked out by hand
        const char* stops; // the local the run stops on, else null
    } cases[] = {
        {"the second the argument, the first kept below", setA + setB + pair + Call(100000, 1) + "sub.v.v\nret.v\n" + plusOne,
         1, 9.0 - 5.0, nullptr},
        // Entries of two kinds (main's argument, a flagged int32 7): each
        // keeps its own flags word and kind.
        {"an int32 second", setA + "push.v " + arg0 + "\npop.v.v local.qvl_b\n" + pair + Call(100000, 1) +
                                "sub.v.v\nret.v\n" + plusOne,
         1, 9.0 - 8.0, nullptr},
        {"both arguments, in order", setA + setB + pair + Call(100000, 2) + "ret.v\nf: push.v " + arg0 + "\npush.v " +
                                         arg1 + "\nsub.v.v\nret.v\n",
         2, 4.0 - 9.0, nullptr},
        {"a string second", setA + textB + pair + Call(100000, 1) + "pop.v.v local.qvl_c\npopz.v\npush.l.v local.qvl_c\nret.v\n" + same,
         1, none, nullptr},
        {"a string first", textA + setB + pair + Call(100000, 1) + "popz.v\nret.v\n" + same, 1, none, nullptr},
        {"first not set", setB + pair + Call(100000, 1) + "sub.v.v\nret.v\n" + same, 1, none, "qvl_a"},
        {"second not set", setA + pair + Call(100000, 1) + "sub.v.v\nret.v\n" + same, 1, none, "qvl_b"},
        // The call's handler runs f with its second argument undefined.
        {"an argument short", setA + setB + pair + Call(100000, 1) + "sub.v.v\nret.v\n" + same, 2, 9.0 - 4.0, nullptr},
        {"jump onto the call", setA + setB + "push.l.v local.qvl_b\npush.l.v local.qvl_a\nb mid\n" + pair +
                                   "mid: " + Call(100000, 1) + "sub.v.v\nret.v\n" + plusOne,
         1, 4.0 - 10.0, nullptr},
        {"a recursion that grows the stack", deep, 1, 3000.0 * 3001 / 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcomes[2];
        for (int fused = 0; fused < 2; ++fused) {
            const std::string program = WithCut(c.program, fused != 0);
            g_Messages.clear();
            Scripts(program, {{"f", c.declared, false, 2}});
            Outcome& o = outcomes[fused];
            const int32_t countBefore = g_Held.str->count;
            RValue flaggedInt32;
            RValue_SetInt32(&flaggedInt32, 7);
            flaggedInt32.flags = 0x5;
            o.ran = RunMain(3, &flaggedInt32);
            // The result's reference, when it is the string, is the only
            // one the run leaves: the locals' and the stack's went with it.
            EXPECT_EQ(g_Held.str->count - countBefore, o.ran && RValue_GetKind(&m_result) == VALUE_STRING ? 1 : 0);
            const CodeRecord* const record = m_image.Code()->codeRecord;
            ASSERT_NE(record, nullptr);
            ASSERT_NE(record->loopTables, nullptr);
            const uint8_t kind = record->loopTables->fastOps[record->offsetMap[m_image.LabelOffset("pair") / 4]];
            EXPECT_EQ(kind, fused != 0 ? VMF_PUSH_LOCAL_PAIR : VMF_PUSH_LOCAL);
            Script_ClearTable();
            o.message = g_Messages.empty() ? "" : g_Messages.back();
            if (o.ran) RValue_Copy(&o.result, &m_result);
            RValue_Free(&m_result);
            RValue_SetUndefined(&m_result);
        }
        const Outcome &pieces = outcomes[0], &one = outcomes[1];
        EXPECT_EQ(one.ran, pieces.ran) << one.message << " / " << pieces.message;
        EXPECT_EQ(one.message, pieces.message);
        if (c.stops != nullptr) {
            EXPECT_FALSE(one.ran);
            EXPECT_NE(one.message.find(c.stops), std::string::npos) << one.message;
            EXPECT_NE(one.message.find("not set before reading it"), std::string::npos) << one.message;
        } else {
            EXPECT_TRUE(one.ran) << one.message;
        }
        if (one.ran && pieces.ran) {
            ASSERT_EQ(RValue_GetKind(&one.result), RValue_GetKind(&pieces.result));
            EXPECT_EQ(one.result.flags, pieces.result.flags);
            if (RValue_GetKind(&one.result) == VALUE_STRING) {
                EXPECT_EQ(one.result.str, g_Held.str);
                EXPECT_EQ(pieces.result.str, g_Held.str);
            } else {
                EXPECT_EQ(one.result.v64, pieces.result.v64) << RValue_ToReal(&one.result);
            }
        }
        if (c.number != none) {
            EXPECT_EQ(RValue_ToReal(&one.result), c.number);
        }
        for (Outcome& o : outcomes) RValue_Free(&o.result);
    }
    EXPECT_EQ(g_Held.str->count, 1);
    RValue_Free(&g_Held);
}

// Bodies with more locals than the fixed block of kept slots: the caller's
// six read back right after a callee stored six of its own, and a callee
// local past the first four that was not stored this call is unset even
// though the last call left a number where its block lies now.
TEST_F(CalleeLocals, BodiesWithManyLocalsKeepTheirOwn)
{
    const char* names[] = {"qvl_a", "qvl_b", "qvl_c", "qvl_d", "qvl_e", "qvl_f"};
    const char* calleeNames[] = {"qvl_u", "qvl_v", "qvl_w", "qvl_x", "qvl_y", "qvl_z"};
    std::string main, callee, sum, calleeSum;
    for (int i = 0; i < 6; ++i) {
        main += "push.i " + std::to_string(i + 1) + "\nconv.i.v\npop.v.v local." + names[i] + "\n";
        sum += "push.l.v local." + std::string(names[i]) + (i > 0 ? "\nadd.v.v\n" : "\n");
        callee += StoreArg("push.i " + std::to_string(10 * (i + 1)), "add.i.v", calleeNames[i]);
        calleeSum += "push.l.v local." + std::string(calleeNames[i]) + (i > 0 ? "\nadd.v.v\n" : "\n");
    }
    // f(0) stores all six and returns their sum; f(1) stores the first five
    // and reads the sixth.
    const std::string program = main + "push.i.e 0\nconv.i.v\n" + Call(100000, 1) + sum + "add.v.v\n" +
                                "push.i.e 1\nconv.i.v\n" + Call(100000, 1) + "add.v.v\nret.v\n"
                                "f: push.v " + arg0 + "\npush.i.e 1\nset.i.v imm=0x100\nbf part\n" + callee + calleeSum +
                                "ret.v\npart: " + callee.substr(0, callee.rfind("push.v ")) + calleeSum + "ret.v\n";
    Scripts(program, {{"f", 1, false, 6}});
    EXPECT_FALSE(RunMain(6));
    ASSERT_FALSE(g_Messages.empty());
    EXPECT_NE(g_Messages.back().find("qvl_z"), std::string::npos) << g_Messages.back();
    EXPECT_NE(g_Messages.back().find("not set before reading it"), std::string::npos) << g_Messages.back();

    // Without the second call: 210 + 21.
    Script_ClearTable();
    g_Messages.clear();
    Scripts(main + "push.i.e 0\nconv.i.v\n" + Call(100000, 1) + sum + "add.v.v\nret.v\n"
                   "f: " + callee + calleeSum + "ret.v\n",
            {{"f", 1, false, 6}});
    ASSERT_TRUE(RunMain(6)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(RValue_ToReal(&m_result), 231.0);
}

// The struct made from a block of more locals than a call makes inline
// holds every local stored, under its own name, and none not stored (the
// caller's a, one of the shared bytecode's locals, is not the callee's);
// the body reads its locals from the struct after it.
TEST_F(CalleeLocals, StructMadeFromABlockOfManyLocals)
{
    const int32_t see = vmtest::RegisterBuiltin("@@qvl_see_six@@", QvlSeeSix, 0);
    const char* calleeNames[] = {"qvl_u", "qvl_v", "qvl_w", "qvl_x", "qvl_y"};
    std::string callee, calleeSum;
    for (int i = 0; i < 5; ++i) {
        callee += StoreArg("push.i " + std::to_string(10 * (i + 1)), "add.i.v", calleeNames[i]);
        calleeSum += "push.l.v local." + std::string(calleeNames[i]) + (i > 0 ? "\nadd.v.v\n" : "\n");
    }
    // f(3): u..y = 13, 23, 33, 43, 53; returns their sum
    // read after the struct is made; main adds its own a = 5.
    const std::string program = "push.d 5.0\npop.v.d local.qvl_a\npush.i.e 3\nconv.i.v\n" + Call(100000, 1) +
                                "push.l.v local.qvl_a\nadd.v.v\nret.v\n"
                                "f: " + callee + Call(see, 0) + "popz.v\n" + calleeSum + "ret.v\n";
    Scripts(program, {{"f", 1, false, 6}});
    for (double& v : g_SeenSix) v = -2;
    ASSERT_TRUE(RunMain(1)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(RValue_ToReal(&m_result), 165.0 + 5.0);
    const double expected[6] = {13, 23, 33, 43, 53, -1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(g_SeenSix[i], expected[i]) << "local " << i;
}

// Two entries of one bytecode (two records, one predecoded form) called in
// turn at the same depth: each call's block lands where the other's was,
// and each body reads its own locals by the form's shared indices. A local
// the other entry set stays unset in this one's fresh block.
TEST_F(CalleeLocals, EntriesOfOneBytecodeCalledInTurnKeepTheirOwn)
{
    // f(a) { t = a + 1; return t }  g(a) { u = a + 10; v = a + 100; return u + v }
    const std::string f = "f: " + StoreArg("push.i.e 1", "add.i.v") + "push.l.v local.qvl_t\nret.v\n";
    const std::string g = "g: " + StoreArg("push.i.e 10", "add.i.v", "qvl_u") +
                          StoreArg("push.i 100", "add.i.v", "qvl_v") +
                          "push.l.v local.qvl_u\npush.l.v local.qvl_v\nadd.v.v\nret.v\n";
    const auto call = [](int n, int32_t id) { return "push.i " + std::to_string(n) + "\nconv.i.v\n" + Call(id, 1); };
    // f(1) + g(2) + f(3) + g(4) = 2 + 114 + 4 + 118.
    Scripts(call(1, 100000) + call(2, 100001) + "add.v.v\n" + call(3, 100000) + "add.v.v\n" + call(4, 100001) +
                "add.v.v\nret.v\n" + f + g,
            {{"f", 1, false, 1}, {"g", 1, false, 2}});
    ASSERT_TRUE(RunMain(0)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(RValue_ToReal(&m_result), 238.0);

    // h(a) reads t, which only f sets: after f(1) at the same place, h
    // still finds it unset.
    Script_ClearTable();
    g_Messages.clear();
    Scripts(call(1, 100000) + call(2, 100001) + "add.v.v\nret.v\n" + f +
                "h: " + StoreArg("push.i.e 10", "add.i.v", "qvl_u") + "push.l.v local.qvl_u\npush.l.v local.qvl_t\n"
                "add.v.v\nret.v\n",
            {{"f", 1, false, 1}, {"h", 1, false, 2}});
    EXPECT_FALSE(RunMain(0));
    ASSERT_FALSE(g_Messages.empty());
    EXPECT_NE(g_Messages.back().find("qvl_t"), std::string::npos) << g_Messages.back();
    EXPECT_NE(g_Messages.back().find("not set before reading it"), std::string::npos) << g_Messages.back();
    Script_ClearTable();
}

// Bodies of two bytecodes (two predecoded forms whose dense indices differ)
// called in turn at the same depth: the second's block lands where the
// first's was, and its local reads still go by its own form's indices.
// f: x = a + 1; m = a + 50; return x. g: m = a + 50; x = a + 1; return x.
TEST_F(CalleeLocals, BodiesOfTwoBytecodesCalledInTurnReadTheirOwnIndices)
{
    const std::string tail = StoreArg("push.i.e 50", "add.i.v", "qvl_m") + "push.l.v local.qvl_x\nret.v\n";
    const std::string storeX = StoreArg("push.i.e 1", "add.i.v", "qvl_x");
    // Main, then f at the same instruction index as g in the other bytecode.
    Load("push.i.e 1\nconv.i.v\n" + Call(100000, 1) + "push.i.e 1\nconv.i.v\n" + Call(100001, 1) +
         "add.v.v\nret.v\nf: " + storeX + tail);
    m_loaded = true;
    qvrun::ProgramImage other;
    std::string errors;
    ASSERT_TRUE(other.Load(Resolve("push.i.e 1\nconv.i.v\npopz.v\npush.i.e 1\nconv.i.v\npopz.v\npush.i.e 0\nret.v\n"
                                   "g: " + StoreArg("push.i.e 50", "add.i.v", "qvl_m") + storeX +
                                   "push.l.v local.qvl_x\nret.v\n"),
                           &errors))
        << errors;
    CCode* const g = EntryIn(other, "g", 1);
    CScript scripts[2];
    scripts[0].code = Entry("f", 1);
    scripts[1].code = g;
    CScript* table[] = {&scripts[0], &scripts[1]};
    const char* names[] = {"f", "g"};
    for (CScript& script : scripts) script.code->localsCount = 2;
    Script_SetTable(2, table, names);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const bool ran = RunMain(0);
        ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(RValue_ToReal(&m_result), 4.0);
    }
    Script_ClearTable();
    DropEntries();
}

// Returns that keep the caller's bytecode (the callee on the same one) and
// returns onto another bytecode, in turn: main (bytecode A) calls f (A),
// then g (B), which calls h (B) twice, then f again. Each body has its own
// x, which it reads after its callees returned, so every return must leave
// the caller's position and the slots of the caller's locals. f(a) = a + 1,
// h(a) = a + 2, g(a) = h(a) + h(a + 10) + (a + 100); main: x = 3,
// f(5) + g(1) + f(7) + x = 6 + 117 + 8 + 3.
TEST_F(CalleeLocals, ReturnsWithinAndAcrossBytecodesKeepEachBodysOwn)
{
    Load("push.i.e 3\nconv.i.v\npop.v.v local.qvl_x\n"
         "push.i.e 5\nconv.i.v\n" + Call(100000, 1) + "push.i.e 1\nconv.i.v\n" + Call(100001, 1) +
         "add.v.v\npush.i.e 7\nconv.i.v\n" + Call(100000, 1) +
         "add.v.v\npush.l.v local.qvl_x\nadd.v.v\nret.v\n"
         "f: " + StoreArg("push.i.e 1", "add.i.v", "qvl_x") + "push.l.v local.qvl_x\nret.v\n");
    m_loaded = true;
    qvrun::ProgramImage other;
    std::string errors;
    ASSERT_TRUE(other.Load(Resolve("push.i.e 0\nret.v\n"
                                   "g: " + StoreArg("push.i.e 100", "add.i.v", "qvl_x") +
                                   "push.v " + arg0 + "\n" + Call(100002, 1) + "push.v " + arg0 +
                                   "\npush.i.e 10\nadd.i.v\n" + Call(100002, 1) +
                                   "add.v.v\npush.l.v local.qvl_x\nadd.v.v\nret.v\n"
                                   "h: " + StoreArg("push.i.e 2", "add.i.v", "qvl_x") +
                                   "push.l.v local.qvl_x\nret.v\n"),
                           &errors))
        << errors;
    const char* names[] = {"f", "g", "h"};
    CScript scripts[3];
    scripts[0].code = Entry("f", 1);
    for (int32_t i = 1; i < 3; ++i) scripts[i].code = EntryIn(other, names[i], 1);
    CScript* table[] = {&scripts[0], &scripts[1], &scripts[2]};
    for (CScript& script : scripts) script.code->localsCount = 1;
    Script_SetTable(3, table, names);
    // The first run enters each body through the call handler, the second
    // through the loop's own calls.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const bool ran = RunMain(1);
        ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(RValue_ToReal(&m_result), 134.0);
    }
    Script_ClearTable();
    DropEntries();
}

// A callee whose local sits in its block meets a builtin that makes its
// struct, one that makes its caller's struct (a block below the callee's
// goes first), a collection and a with-statement; stores after each go
// where later reads look, and both bodies read their own locals back.
TEST_F(CalleeLocals, CalleesBlockSeenByEachObserver)
{
    const int32_t see = vmtest::RegisterBuiltin("@@qvl_see_locals@@", QvlSeeLocals, 0);
    const int32_t seeCaller = vmtest::RegisterBuiltin("@@qvl_see_caller_locals@@", QvlSeeCallerLocals, 0);
    const int32_t collect = vmtest::RegisterBuiltin("@@qvl_collect@@", QvlCollect, 0);
    const std::string bump = "push.l.v local.qvl_t\npush.i.e 1\nadd.i.v\npop.v.v local.qvl_t\n";
    struct Case {
        const char* name;
        std::string observe;
        double result; // f(2) + f(3) + a
        Seen seen;     // after the last call
    } cases[] = {
        // f(n): t = n + 1; observe; t = t + 1; return t, so (3+1) + (4+1) + 5 = 14.
        {"the body's own struct", Call(see, 0) + "popz.v\n", 14, {true, 4, -1}},
        {"the caller's struct", Call(seeCaller, 0) + "popz.v\n", 14, {true, -1, 5}},
        {"a collection", Call(collect, 0) + "popz.v\n", 14, {}},
        // with (self) bumps t once more per call; with (noone) not at all.
        {"with over self", "push.i -1\npushenv wdone\nwbody: " + bump + "wdone: popenv wbody\n", 16, {}},
        {"with over noone", "push.i -4\npushenv wdone\nwbody: " + bump + "wdone: popenv wbody\n", 14, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        g_Seen = Seen{};
        const std::string program = "push.d 5.0\npop.v.d local.qvl_a\n"
                                    "push.i.e 2\nconv.i.v\n" + Call(100000, 1) + "push.i.e 3\nconv.i.v\n" +
                                    Call(100000, 1) + "add.v.v\npush.l.v local.qvl_a\nadd.v.v\nret.v\n"
                                    "f: " + StoreArg("push.i.e 1", "add.i.v") + c.observe + bump +
                                    "push.l.v local.qvl_t\nret.v\n";
        Scripts(program, {{"f", 1, false, 1}});
        const bool ran = RunMain(1);
        Script_ClearTable();
        ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(RValue_ToReal(&m_result), c.result);
        EXPECT_EQ(g_Seen.made, c.seen.made);
        EXPECT_EQ(g_Seen.t, c.seen.t);
        EXPECT_EQ(g_Seen.a, c.seen.a);
    }
}

// After a call, the caller's own stores and reads land in its locals as
// they are then: its block, its struct made by something in the callee, its
// struct with a local the callee took out, or its block after a recursion
// deeper than the slots the loop keeps per depth. The caller reads a before
// the call (its slot is known), then, with nothing between that looks at
// its locals, a = f(8) (7); a = a + 2, and a builtin sees 9 in its struct.
TEST_F(CalleeLocals, CallersStoresAfterTheReturnLandInItsLocals)
{
    const int32_t seeOwn = vmtest::RegisterBuiltin("@@qvl_see_own_a@@", QvlSeeOwnA, 0);
    const int32_t seeCaller = vmtest::RegisterBuiltin("@@qvl_see_caller_locals@@", QvlSeeCallerLocals, 0);
    const int32_t dropA = vmtest::RegisterBuiltin("@@qvl_drop_callers_a@@", QvlDropCallersA, 0);
    const std::string leaf = "push.l.v local.qvl_t\nret.v\n";
    struct Case {
        const char* name;
        std::string before; // the caller, before the call
        std::string callee; // f(n), after t = n - 1
    } cases[] = {
        {"a plain callee", "", leaf},
        {"the caller's struct made in the callee", "", Call(seeCaller, 0) + "popz.v\n" + leaf},
        {"a local taken out of the caller's struct", Call(seeOwn, 0) + "popz.v\n", Call(dropA, 0) + "popz.v\n" + leaf},
        // f(n) { t = n - 1; if (t > 0) f(t); return t }: 8 deep, each level
        // reading its own t after its call.
        {"a recursion past the banks", "",
         "push.l.v local.qvl_t\npush.i.e 1\nset.i.v imm=0x100\nbf deeper\n" + leaf + "deeper: push.l.v local.qvl_t\n" +
             Call(100000, 1) + "popz.v\n" + leaf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        const std::string program = "push.d 5.0\npop.v.d local.qvl_a\n" + c.before +
                                    "push.l.v local.qvl_a\npopz.v\npush.i.e 8\nconv.i.v\n" + Call(100000, 1) +
                                    "pop.v.v local.qvl_a\npush.l.v local.qvl_a\npush.i.e 2\nadd.i.v\n"
                                    "pop.v.v local.qvl_a\n" + Call(seeOwn, 0) + "popz.v\npush.l.v local.qvl_a\nret.v\n"
                                    "f: " + StoreArg("push.i.e 1", "sub.i.v") + c.callee;
        Scripts(program, {{"f", 1, false, 1}});
        // The first run enters f through the call handler, the second
        // through the loop's own call.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            g_Seen = Seen{};
            const bool ran = RunMain(1);
            ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
            EXPECT_EQ(RValue_ToReal(&m_result), 9.0);
            EXPECT_EQ(g_Seen.a, 9.0);
        }
        Script_ClearTable();
    }
}

// Bodies that declare no locals called from, and calling, bodies that
// keep theirs: a local such a body reads is never the caller's nor a
// returned callee's, nor one it stored itself (each read is an error naming
// it), and every body with locals reads its own again after the calls. main: a = 5; then
// a = a + g(2); return a. f(n) { t = n - 1; return t } keeps t; h and g
// declare none.
TEST_F(CalleeLocals, BodiesWithoutLocalsAmongBodiesWithThem)
{
    const std::string f = "f: " + StoreArg("push.i.e 1", "sub.i.v") + "push.l.v local.qvl_t\nret.v\n";
    const std::string callF = "push.v " + arg0 + "\n" + Call(100000, 1);
    struct Case {
        const char* name;
        std::string g;     // g(n), without locals
        std::string h;     // h(n), without locals
        const char* unset; // the local whose read fails, or null: main returns `result`
        double result;
    } cases[] = {
        {"g reads the caller's local", "push.l.v local.qvl_a\nret.v\n", "", "qvl_a", 0},
        {"g reads a local after f returned", callF + "popz.v\npush.l.v local.qvl_t\nret.v\n", "", "qvl_t", 0},
        // g(n) = h(n) + f(n) with h(n) = f(n) + n: (1 + 2) + 1.
        {"g calls h, which calls f", "push.v " + arg0 + "\n" + Call(100002, 1) + callF + "add.v.v\nret.v\n",
         callF + "push.v " + arg0 + "\nadd.v.v\nret.v\n", nullptr, 9},
        // A body without locals keeps no store to one: h, called by g after
        // f returned to g, reads back nothing.
        {"h reads what it stored", callF + "popz.v\npush.v " + arg0 + "\n" + Call(100002, 1) + "ret.v\n",
         "push.v " + arg0 + "\npop.v.v local.qvl_t\npush.l.v local.qvl_t\nret.v\n", "qvl_t", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        const std::string program = "push.d 5.0\npop.v.d local.qvl_a\npush.l.v local.qvl_a\npopz.v\n"
                                    "push.i.e 2\nconv.i.v\n" + Call(100001, 1) +
                                    "push.l.v local.qvl_a\nadd.v.v\npop.v.v local.qvl_a\npush.l.v local.qvl_a\nret.v\n" +
                                    f + "g: " + c.g + "h: " + (c.h.empty() ? "push.i.e 0\nret.v\n" : c.h);
        Scripts(program, {{"f", 1, false, 1}, {"g", 1, false, 0}, {"h", 1, false, 0}});
        // The first run enters the bodies through the call handler, the
        // second through the loop's own calls.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            g_Messages.clear();
            const bool ran = RunMain(1);
            if (c.unset != nullptr) {
                EXPECT_FALSE(ran);
                ASSERT_FALSE(g_Messages.empty());
                EXPECT_NE(g_Messages.back().find(c.unset), std::string::npos) << g_Messages.back();
                EXPECT_NE(g_Messages.back().find("not set before reading it"), std::string::npos) << g_Messages.back();
            } else {
                ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
                EXPECT_EQ(RValue_ToReal(&m_result), c.result);
            }
        }
        Script_ClearTable();
    }
}

// A body run on a struct handed in (the native caller's) keeps it across
// calls of bodies with and without locals of their own, by either call and
// by a method's entry: after each return its store lands in that struct,
// which the run's end leaves to the caller. A lost borrowed mark would have
// the end release the struct (its variables gone).
TEST_F(CalleeLocals, HandedInStructStaysTheCallersAcrossCalls)
{
    const std::string bodies = "g: push.i.e 0\nconv.i.v\nret.v\n"
                               "f: push.d 1.0\npop.v.d local.qvl_t\npush.l.v local.qvl_t\nret.v\n"
                               "n: push.i.e 0\nconv.i.v\nret.v\n"
                               "gf: " + Call(100001, 0) + "ret.v\n";
    const std::string method = "push.d 0.0\nconv.d.v\npush.v " + V("qvl_m") + "\ncall.v argc=0\n";
    const struct Case {
        const char* name;
        std::string call;
    } cases[] = {
        {"a body without locals", Call(100000, 0)},
        {"a body with locals", Call(100001, 0)},
        {"a body flagged to run without locals", Call(100002, 0)},
        {"a body without locals that calls one with", Call(100003, 0)},
        {"a method without locals", method},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripts(c.call + "popz.v\npush.d 7.0\npop.v.d local.qvl_a\npush.l.v local.qvl_a\nret.v\n" + bodies,
                {{"g", 0}, {"f", 0, false, 1}, {"n", 0}, {"gf", 0}});
        m_scripts[2].code->localsCount = 2;
        m_scripts[2].code->flags = CODEFLAG_NO_LOCALS;
        SetSelfVar("qvl_m", MethodOf(100000));
        // The first run enters the body through the handler, the second
        // through the loop's own call or entry.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            CScriptObject* const handed = Locals_Create(2);
            ASSERT_TRUE(RunMain(0, nullptr, handed)) << (g_Messages.empty() ? "" : g_Messages.back());
            EXPECT_EQ(RValue_ToReal(&m_result), 7.0);
            EXPECT_EQ(LocalReal(handed, "qvl_a"), 7.0);
            CScriptObject_ReleaseLocals(handed);
        }
        Script_ClearTable();
    }
}

// A called body's fused `self.f = self.f + local` reads its own local, not
// the caller's local of the same name (the same index in the bytecode's
// tables): main keeps t = 100, f(2) sets its t = 7 and adds it to self's
// qvl_x, first through the call handler, then through the loop's call.
TEST_F(CalleeLocals, FieldArithmeticInACalleeReadsItsOwnLocal)
{
    const std::string x = V("qvl_x") + " scope=self";
    Scripts("push.d 100.0\npop.v.d local.qvl_t\npush.i.e 2\nconv.i.v\n" + Call(100000, 1) +
                "popz.v\npush.l.v local.qvl_t\nret.v\n"
                "f: " + StoreArg("push.i.e 5", "add.i.v") + "push.v " + x + "\npush.l.v local.qvl_t\nadd.v.v\npop.v.v " +
                x + "\npush.i.e 0\nconv.i.v\nret.v\n",
            {{"f", 1, false, 1}});
    SetSelfVar("qvl_x", RValue_MakeReal(1.0));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const bool ran = RunMain(1);
        ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(RValue_ToReal(&m_result), 100.0) << "main's own t";
        const RValue* const v = m_self->FindOwnSlot(Variable_GetOrAddSlot("qvl_x"));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(RValue_ToReal(v), 1.0 + 7.0 * (run + 1));
    }
    Script_ClearTable();
}

// Runs started again in one context, in turn of r and x, where r (no
// locals) calls x (no locals), which calls f (a local of its own), with x
// on r's bytecode or on another: each run of x after one of r runs on x's
// own bytecode and tables. r(a) = x(a) + 1000, x(a) = f(a) + 100,
// f(a) = a - 1.
TEST_F(CalleeLocals, RunsStartedAgainAfterCallsThroughBodiesWithoutLocals)
{
    const std::string x = "x: push.v " + arg0 + "\n" + Call(100000, 1) + "push.i 100\nconv.i.v\nadd.v.v\nret.v\n";
    const std::string rf = "push.i.e 0\nret.v\n"
                           "r: push.v " + arg0 + "\n" + Call(100001, 1) + "push.i 1000\nconv.i.v\nadd.v.v\nret.v\n"
                           "f: " + StoreArg("push.i.e 1", "sub.i.v") + "push.l.v local.qvl_t\nret.v\n";
    for (const bool sameBytecode : {false, true}) {
        SCOPED_TRACE(sameBytecode ? "x on r's bytecode" : "x on another bytecode");
        g_Messages.clear();
        // Each body on a record of its own (a record keeps one checked
        // start, which a run again needs).
        qvrun::ProgramImage images[2];
        std::string errors;
        ASSERT_TRUE(images[0].Load(Resolve(rf + (sameBytecode ? x : "")), &errors)) << errors;
        ASSERT_TRUE(images[1].Load(Resolve("push.i.e 0\nret.v\n" + x), &errors)) << errors;
        const char* names[] = {"f", "x"};
        CScript scripts[2];
        scripts[0].code = EntryIn(images[0], "f", 1);
        scripts[0].code->localsCount = 1;
        scripts[1].code = EntryIn(images[sameBytecode ? 0 : 1], "x", 1);
        CScript* table[] = {&scripts[0], &scripts[1]};
        Script_SetTable(2, table, names);

        static const int kOrder[] = {0, 1, 0, 1, 1, 0, 0, 1};
        constexpr int kRuns = sizeof kOrder / sizeof kOrder[0];
        vmtest::OrderedRuns runs(kOrder, kRuns, false, 0);
        runs.codes[0] = EntryIn(images[0], "r", 1);
        runs.codes[1] = scripts[1].code;
        runs.self = m_self;
        runs.other = m_other;
        // A run goes on into a body whose start a run has checked.
        RValue result = RValue_MakeUndefined();
        VM_ExecTwo(scripts[1].code, m_self, m_other, &result, &runs.x, &runs.y);
        EXPECT_EQ(RValue_ToReal(&result), 109.0);
        VM_ExecTwoAgain(runs.codes[0], m_self, m_other, &result, &runs.x, &runs.y, &runs);
        std::vector<double> wanted;
        for (int k = 0; k < kRuns; ++k) wanted.push_back(10 + k + 99 + (kOrder[k] == 0 ? 1000 : 0));
        EXPECT_EQ(runs.answers, wanted);
        EXPECT_TRUE(g_Messages.empty()) << (g_Messages.empty() ? "" : g_Messages.back());
        Script_ClearTable();
        DropEntries();
    }
}

// r(n) { t = n - 1; if (t < 0) return t; return r(t) + t } 3000 deep, the
// fused store and return at every level: past one chunk of the arena and
// back, each level reading its own local after its call.
TEST_F(CalleeLocals, DeepRecursionOnTheFusedForms)
{
    const std::string program = "push.i 3000\nconv.i.v\n" + Call(100000, 1) + "ret.v\n"
                                "r: " + StoreArg("push.i.e 1", "sub.i.v") +
                                "push.l.v local.qvl_t\npush.i.e 0\nset.i.v imm=0x100\nbf deeper\n"
                                "push.l.v local.qvl_t\nret.v\n"
                                "deeper: push.l.v local.qvl_t\n" + Call(100000, 1) +
                                "push.l.v local.qvl_t\nadd.v.v\nret.v\n";
    Scripts(program, {{"r", 1, false, 1}});
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(RunMain(1)) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(RValue_ToReal(&m_result), 3000.0 * 2999 / 2 - 1);
        EXPECT_EQ(LocalsArena_Last(t_localsArena), nullptr);
        EXPECT_GE(t_localsArena.chunkCount, 2);
    }
}

// r(n, s) { t = make(n); if (n <= 0) { collect; return read(t, s) }
// return r(n - 1, s) + read(t, s) } 1500 deep, the stack grown on the way:
// a collection at the bottom finds every level's struct through the locals
// its frame holds, and every level's string argument is still the text.
TEST_F(CalleeLocals, CollectionAtTheBottomOfADeepRecursionKeepsEachLevelsValues)
{
    const int32_t make = vmtest::RegisterBuiltin("@@qvl_make_struct@@", QvlMakeStruct, 1);
    const int32_t read = vmtest::RegisterBuiltin("@@qvl_read_struct@@", QvlReadStruct, 2);
    const int32_t collect = vmtest::RegisterBuiltin("@@qvl_collect_counting@@", QvlCollectCounting, 0);
    ASSERT_GE(Variable_BuiltIn_Find("argument1"), 0);
    const std::string arg1 = "$" + std::to_string(Variable_BuiltIn_Find("argument1")) + "$ scope=argument";
    const std::string readT = "push.v " + arg1 + "\npush.l.v local.qvl_t\n" + Call(read, 2);
    const int32_t collectFirst = vmtest::RegisterBuiltin("@@qvl_collect_first@@", QvlCollect, 0);
    // What earlier runs left goes first: the collection at the bottom has
    // only this run's values to look at.
    const std::string program = Call(collectFirst, 0) + "popz.v\npush.s \"deep\"\nconv.s.v\npush.i 1500\nconv.i.v\n" + Call(100000, 2) + "ret.v\n"
                                "r: push.v " + arg0 + "\n" + Call(make, 1) + "pop.v.v local.qvl_t\n"
                                "push.v " + arg0 + "\npush.i.e 0\nset.i.v imm=0x200\nbf deeper\n" +
                                Call(collect, 0) + "popz.v\n" + readT + "ret.v\n"
                                "deeper: push.v " + arg1 + "\npush.v " + arg0 + "\npush.i.e 1\nsub.i.v\n" +
                                Call(100000, 2) + readT + "add.v.v\nret.v\n";
    Scripts(program, {{"r", 2, false, 1}});
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        g_FreedAtBottom = -1;
        ASSERT_TRUE(RunMain(0)) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(RValue_ToReal(&m_result), 1500.0 * 1501 / 2);
        EXPECT_EQ(g_FreedAtBottom, 0);
    }
}

// A body whose first steps store `argument op constant` into a local and
// return it, called three times from the loop (the first call is the
// handler's, the others the loop's own), each result summed into the
// caller's local s: it gives what the same body gives when a jump at its
// start ({cut}) has its locals made on entry. So for each argument kind
// (numbers; an int64 and a string the fused store leaves to the pieces; no
// argument at all), when the argument read is the last one or not, and when
// the caller's locals are a block or a struct. The caller keeps a local t of
// its own, at the callee's t's place in the shared tables, which the calls
// must leave alone.
TEST_F(CalleeLocals, StoreAndReturnBodyCalledByTheLoopKeepsThePiecesResults)
{
    ASSERT_GE(Variable_BuiltIn_Find("argument1"), 0);
    const std::string arg1 = "$" + std::to_string(Variable_BuiltIn_Find("argument1")) + "$ scope=argument";
    const int32_t see = vmtest::RegisterBuiltin("@@qvl_see_locals_loop@@", QvlSeeLocals, 0);
    struct Case {
        const char* name;
        std::string pushArgs; // f's arguments, main's own argument among them
        int32_t argc;
        const std::string* read; // the argument f reads
        bool callerStruct = false;
        double real = 0; // the result for the argument 1.5
    } cases[] = {
        {"only argument", "push.v " + arg0 + "\n", 1, &arg0, false, 100 + 3 * 2.5},
        {"last of two", "push.v " + arg0 + "\npush.d 0.25\nconv.d.v\n", 2, &arg1, false, 100 + 3 * 2.5},
        {"first of two", "push.d 0.25\nconv.d.v\npush.v " + arg0 + "\n", 2, &arg0, false, 100 + 3 * 2.5},
        {"caller's locals a struct", "push.v " + arg0 + "\n", 1, &arg0, true, 100 + 3 * 2.5},
        {"argument missing", "", 0, &arg0, false},
    };
    RValue real, int32, boolean, wide, text;
    RValue_SetReal(&real, 1.5);
    real.flags = 0x5; // carried into the local by the pieces
    RValue_SetInt32(&int32, INT32_MAX);
    int32.flags = 0x5;
    RValue_SetBool(&boolean, true);
    RValue_SetInt64(&wide, 5000000000LL);
    RValue_InitString(&text, "qvl text");
    text.flags = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string callF;
        for (int i = 0; i < 3; ++i)
            callF += "push.l.v local.qvl_s\n" + c.pushArgs + Call(100000, c.argc) + "add.v.v\npop.v.v local.qvl_s\n";
        const std::string program =
            (c.callerStruct ? Call(see, 0) + "popz.v\n" : std::string()) +
            "push.d 100.0\nconv.d.v\npop.v.v local.qvl_t\npush.d 0.0\nconv.d.v\npop.v.v local.qvl_s\n" + callF +
            "push.l.v local.qvl_s\npush.l.v local.qvl_t\nadd.v.v\nret.v\n"
            "f: {cut}seq: push.v " + *c.read + "\npush.i.e 1\nadd.i.v\npop.v.v local.qvl_t\n"
            "push.l.v local.qvl_t\nret.v\n";
        for (const RValue* argument : {&real, &int32, &boolean, &wide, &text}) {
            SCOPED_TRACE(RValue_KindNameOf(argument->kind & KIND_MASK));
            Outcome outcomes[2];
            for (int fused = 0; fused < 2; ++fused) {
                g_Messages.clear();
                Scripts(WithCut(program, fused != 0), {{"f", c.argc, false, 2}});
                Outcome& o = outcomes[fused];
                o.ran = RunMain(2, argument);
                const CodeRecord* const record = m_image.Code()->codeRecord;
                ASSERT_NE(record, nullptr);
                ASSERT_NE(record->loopTables, nullptr);
                // Fused in both: only the jump before it tells them apart.
                EXPECT_EQ(record->loopTables->fastOps[record->offsetMap[m_image.LabelOffset("seq") / 4]],
                          VMF_ARG_INT_ARITH_LOCAL_RET);
                Script_ClearTable();
                o.message = g_Messages.empty() ? "" : g_Messages.back();
                if (o.ran) RValue_Copy(&o.result, &m_result);
                RValue_Free(&m_result);
                RValue_SetUndefined(&m_result);
            }
            const Outcome &pieces = outcomes[0], &first = outcomes[1];
            EXPECT_EQ(first.ran, pieces.ran) << first.message << " / " << pieces.message;
            EXPECT_EQ(first.message, pieces.message);
            if (first.ran && pieces.ran) {
                ASSERT_EQ(RValue_GetKind(&first.result), RValue_GetKind(&pieces.result));
                EXPECT_EQ(first.result.flags, pieces.result.flags);
                if (RValue_GetKind(&first.result) == VALUE_STRING) {
                    EXPECT_STREQ(RValue_StringText(&first.result), RValue_StringText(&pieces.result));
                } else {
                    EXPECT_EQ(first.result.v64, pieces.result.v64) << RValue_ToReal(&first.result);
                }
            }
            if (argument == &real && c.argc > 0) {
                EXPECT_TRUE(first.ran) << first.message;
                EXPECT_EQ(RValue_ToReal(&first.result), c.real);
            }
            if (argument == &wide && c.argc > 0) {
                EXPECT_TRUE(first.ran) << first.message;
                EXPECT_EQ(RValue_ToReal(&first.result), 100 + 3 * (5000000000.0 + 1));
            }
            for (Outcome& o : outcomes) RValue_Free(&o.result);
        }
    }
    EXPECT_EQ(text.str->count, 1);
    RValue_Free(&text);
}

} // namespace
