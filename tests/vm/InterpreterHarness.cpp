#include "tests/vm/InterpreterHarness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "vm/BytecodeCheck.h"
#include "vm/Error.h"
#include "vm/VMHandlers.h"
#include "tests/TestPath.h"

namespace vmtest {

std::vector<Captured> g_Captured;
std::vector<RValue> g_TestValues;
std::vector<std::string> g_Messages;
std::vector<std::string> g_Reports;
std::vector<Probe> g_Probes;
// Not owned here: bodies made by Entry belong to m_entries, so this list is only cleared, and its
// pointers dangle after DropEntries.
std::vector<CCode*> g_Callees;
int32_t g_CatchTarget = -1;

// The accessors reinterpret the first bytes without checking `type`; the caller picks the one that
// matches the type captured.
double Captured::Double() const { double v; memcpy(&v, bytes, 8); return v; }
float Captured::Float() const { float v; memcpy(&v, bytes, 4); return v; }
int32_t Captured::Int() const { int32_t v; memcpy(&v, bytes, 4); return v; }
int64_t Captured::Long() const { int64_t v; memcpy(&v, bytes, 8); return v; }
// A bit copy with no reference added: the captured entry keeps the reference and TearDown releases
// it, so the caller must not free the result.
RValue Captured::Value() const { RValue v; memcpy(static_cast<void*>(&v), bytes, 16); return v; }
RefString* Captured::String() const { RefString* s; memcpy(&s, bytes, 8); return s; }

namespace {

void Raise(const VMErrorReport& report)
{
    g_Messages.emplace_back(report.message);
    std::string whole = report.longMessage != nullptr ? report.longMessage : "";
    for (int32_t i = 0; i < report.stackLineCount; ++i) whole += std::string("\n") + report.stackLines[i];
    g_Reports.push_back(std::move(whole));
    // Compares only the 24 characters of this prefix, so the text after it may vary. Returning
    // lets the reporting handler continue; the message is already recorded.
    if (strncmp(report.message, "unable to convert string", 24) == 0) return;
    throw ErrorStop{report.message};
}

bool OnMainThread() { return true; }

// push.l.v $k$: pushes test value k.
QV_HANDLER(TestPushValue)
{
    uint32_t ref;
    memcpy(&ref, operand, 4);
    // at() throws for an index that AddValue never gave out.
    const RValue& v = g_TestValues.at(VarRef_Slot(ref));
    RValue copy = v;
    // The stack entry needs a reference of its own, because popping it releases one while
    // g_TestValues keeps another until TearDown.
    RValue_AddRef(&copy, &v);
    sp -= 16;
    VMStack_Write<RValue>(sp, copy);
    return sp;
}

// push.g.v $T$: captures and pops the top entry of declared type T.
QV_HANDLER(TestCapture)
{
    uint32_t ref;
    memcpy(&ref, operand, 4);
    Captured c{};
    // The slot number serves as the type, and nothing compares it with the real entry: $2$ on top
    // of a 16-byte variable would take just 4 bytes and leave the stack misaligned for what
    // follows.
    c.type = VarRef_Slot(ref);
    const uint32_t width = VMType_StackSize(c.type);
    // The bytes move out with their reference, so nothing is released here; TearDown does that for
    // strings and variables.
    memcpy(c.bytes, sp, width);
    g_Captured.push_back(c);
    return sp + width;
}

// push.b.v $0$: records the context. $1$: throws the top value (popped) as
// a script exception. $2$: enters a try block whose catch is at g_CatchTarget
// for the current frame, at the current stack position.
QV_HANDLER(TestProbe)
{
    uint32_t ref;
    memcpy(&ref, operand, 4);
    if (VarRef_Slot(ref) == 1) {
        RValue thrown;
        memcpy(static_cast<void*>(&thrown), sp, 16);
        QBQVLException e(thrown);
        // The throw leaves without returning a new stack pointer, so the popped entry's reference
        // is released here by hand.
        RValue_Free(&thrown);
        throw e;
    }
    uint8_t* const tryField = reinterpret_cast<uint8_t*>(ctx->frame) + offsetof(VMFrame, tryRecord);
    if (VarRef_Slot(ref) == 2) {
        VMTryRecord* t = static_cast<VMTryRecord*>(QV_ALLOC(sizeof(VMTryRecord)));
        // New records go to the front of the frame's list, so the innermost try is found first.
        // TestThrowPath unlinks and frees them.
        t->next = VMStack_Read<VMTryRecord*>(tryField);
        t->self = ctx->self;
        t->other = ctx->other;
        // Kept as an offset from the block's start, as is argsOffset; TestThrowPath adds both to
        // ctx->stack to get pointers again.
        t->stackPosition = static_cast<int32_t>(sp - ctx->stack);
        t->catchTarget = g_CatchTarget;
        t->finallyTarget = -1;
        t->argCount = ctx->argCount;
        t->argsOffset = static_cast<int32_t>(reinterpret_cast<uint8_t*>(ctx->args) - ctx->stack);
        VMStack_Write<VMTryRecord*>(tryField, t);
        return sp;
    }
    Probe p;
    // Positions are measured from the block's end because that distance survives growth. With four
    // arguments, argsFromEnd is 16 + 64 = 80 and frameFromEnd is 80 + 120 = 200.
    uint8_t* end = ctx->stack + ctx->stackSize;
    p.argCount = ctx->argCount;
    for (int32_t i = 0; i < ctx->argCount; ++i)
        p.args.push_back(VMStack_Read<RValue>(reinterpret_cast<uint8_t*>(ctx->args) + 16 * i));
    p.stackSize = ctx->stackSize;
    p.spFromEnd = end - sp;
    p.frameFromEnd = end - reinterpret_cast<uint8_t*>(ctx->frame);
    p.argsFromEnd = end - reinterpret_cast<uint8_t*>(ctx->args);
    p.frameMarker = VMStack_Read<uint32_t>(reinterpret_cast<uint8_t*>(ctx->frame));
    p.frameBytes.assign(reinterpret_cast<uint8_t*>(ctx->frame), reinterpret_cast<uint8_t*>(ctx->frame) + sizeof(VMFrame));
    p.callDepth = ctx->callDepth;
    p.currentArgsAreContextArgs = g_CurrentArgs == ctx->args && g_CurrentArgCount == ctx->argCount;
    g_Probes.push_back(p);
    return sp;
}

// call.i 500001+k argc=n: enters g_Callees[k] the way a script call does:
// arguments padded to the declared count, a frame below them, the context
// switched to the callee.
QV_HANDLER(TestCall)
{
    int32_t id;
    memcpy(&id, operand, 4);
    // Id 500001 gives index 0. A smaller id turns into a huge size_t, which at() rejects.
    CCode* callee = g_Callees.at(static_cast<size_t>(id - 500001));
    int32_t n = Instr_Immediate(word);
    // Growing can move the block, so this comes before any address is taken from sp or ctx; a
    // pointer computed earlier could be stale.
    sp = VMStack_Grow(sp, ctx, 0x4000);
    if (n < callee->argumentCount) {
        const int32_t missing = callee->argumentCount - n;
        // The first argument lies at the lowest address, so padding belongs above the passed ones.
        // With 1 passed and 3 declared, the argument moves down 32 bytes and undefined values fill
        // sp + 16 and sp + 32. The ranges can overlap, hence memmove. Arguments beyond the
        // declared count stay.
        memmove(sp - 16 * missing, sp, 16 * static_cast<size_t>(n));
        sp -= 16 * missing;
        for (int32_t i = n; i < callee->argumentCount; ++i) VMStack_WriteUndefined(sp + 16 * i);
        n = callee->argumentCount;
    }
    uint8_t* end = ctx->stack + ctx->stackSize;
    // Built in a local and copied, since 4-byte ints on the stack can leave sp at an address
    // unsuitable for a VMFrame.
    VMFrame record;
    VMFrame* frame = &record;
    // Fields not set below stay zero, among them tryRecord, so the callee starts with no try
    // block.
    memset(static_cast<void*>(frame), 0, sizeof(VMFrame));
    frame->marker = VMFRAME_MARKER;
    frame->returnPC = ctx->pc;
    frame->returnIndex = ctx->instructionIndex;
    frame->spareWord = ctx->spareWord;
    frame->callerArgCount = ctx->argCount;
    // Stored as a distance from the end, like callerArgs, so that it still holds if the block
    // grows during the call; -1 means there was no caller frame.
    frame->callerFrame = ctx->frame != nullptr ? static_cast<int32_t>(end - reinterpret_cast<uint8_t*>(ctx->frame)) : -1;
    frame->localsBorrowed = ctx->localsBorrowed;
    frame->callerArgs = static_cast<int32_t>(end - reinterpret_cast<uint8_t*>(ctx->args));
    frame->self = ctx->self;
    frame->other = ctx->other;
    frame->code = ctx->code;
    frame->codeRecord = ctx->codeRecord;
    frame->lineRecord = ctx->lineRecord;
    frame->sourceText = ctx->sourceText;
    frame->name = ctx->name;
    frame->locals = ctx->locals;
    uint8_t* const at = sp - sizeof(VMFrame);
    memcpy(at, &record, sizeof record);

    // From here the caller's state is overwritten, so the frame must already hold it.
    ctx->code = callee;
    ctx->codeRecord = callee->codeRecord;
    ctx->bytecode = callee->codeRecord->bytecode;
    ctx->length = callee->codeRecord->length;
    ctx->lineRecord = callee->lineRecord;
    ctx->sourceText = callee->sourceText;
    ctx->name = callee->name;
    ctx->spareWord = 0;
    ctx->pc = callee->startOffset;
    ctx->frame = reinterpret_cast<VMFrame*>(at);
    ctx->args = reinterpret_cast<RValue*>(sp);
    ctx->argCount = n;
    g_CurrentArgs = ctx->args;
    g_CurrentArgCount = n;
    // Must precede the next three lines: it fills the handler table and the offset map they read.
    EXPECT_TRUE(VM_PredecodeCode(callee->codeRecord));
    ctx->handlers = callee->codeRecord->handlers;
    ctx->offsetMap = callee->codeRecord->offsetMap;
    // The map has one entry per 4-byte word, so a pc of 20 looks up entry 5. The start offset has
    // to be that of an instruction, as operand words map to -1.
    ctx->instructionIndex = ctx->offsetMap[ctx->pc / 4];
    // No locals: the borrowed mark stays the caller's, as the engine's push
    // leaves it (the pop restores it only after a body with locals).
    ctx->locals = nullptr;
    ++ctx->callDepth;
    // The callee's stack begins directly below its frame.
    return at;
}

} // namespace

void TestThrowPath(const RValue* thrown)
{
    // The innermost try record of the current context's frame decides.
    VMExecContext* ctx = g_CurrentContext;
    uint8_t* const tryField = reinterpret_cast<uint8_t*>(ctx->frame) + offsetof(VMFrame, tryRecord);
    // The frame must have a try record, since t is used without a null check.
    VMTryRecord* t = VMStack_Read<VMTryRecord*>(tryField);
    // Unlinking first means a later throw in this frame reaches the next outer try.
    VMStack_Write<VMTryRecord*>(tryField, t->next);
    ctx->pc = t->catchTarget;
    g_PendingCatch.pending = true;
    g_PendingCatch.target = ctx;
    g_PendingCatch.stackPosition = ctx->stack + t->stackPosition;
    g_PendingCatch.value = *thrown;
    // The pending catch holds its own reference, independent of the thrown value's lifetime.
    RValue_AddRef(&g_PendingCatch.value, thrown);
    g_PendingCatch.argCount = t->argCount;
    g_PendingCatch.args = reinterpret_cast<RValue*>(ctx->stack + t->argsOffset);
    MemoryManager::Free(t);
}

namespace {

// The code check's view of the stand-ins above.
bool StandInEffect(uint32_t word, const uint8_t* operand, StackEffect* effect)
{
    const uint32_t handler = Instr_HandlerIndex(word);
    if ((handler != VMH_PUSHGLB && handler != VMH_PUSHBLTN) || !Instr_HasOperand(word) ||
        VMType_OperandSize(Instr_Type1(word)) < 4)
        return false;
    uint32_t ref;
    memcpy(&ref, operand, 4);
    const uint32_t slot = VarRef_Slot(ref);
    if (handler == VMH_PUSHGLB && g_VMBaseHandlers[VMH_PUSHGLB] == TestCapture) {
        // Cases that end in a fatal error capture by the type they expected.
        if (VMType_StackSize(slot) != 0) effect->take[effect->takeCount++] = SE_ANY;
        return true;
    }
    if (handler == VMH_PUSHBLTN && g_VMBaseHandlers[VMH_PUSHBLTN] == TestProbe) {
        // Only $1$ pops something; $0$ and $2$ leave the stack as it is.
        if (slot == 1) effect->take[effect->takeCount++] = SE_VARIABLE;
        return true;
    }
    return false;
}

} // namespace

void VMTest::SetUp()
{
    MemoryManager::EnablePools();
    g_Captured.clear();
    g_TestValues.clear();
    g_Messages.clear();
    g_Reports.clear();
    g_Probes.clear();
    g_Callees.clear();
    g_CatchTarget = -1;
    g_PendingCatch = VMPendingCatch{};
    g_VMThrowHandler = TestThrowPath;
    g_ErrorsSuppressed = false;
    g_ErrorWhileSuppressed = false;
    g_GameEndingAfterError = false;
    g_CompareEpsilon = 0.00001;
    g_OldExec = false;
    g_VariableNameTablesExist = true;
    VM_SetErrorThrowHook(Raise, OnMainThread);
    memcpy(m_savedHandlers, g_VMBaseHandlers, sizeof m_savedHandlers);
    g_VMBaseHandlers[VMH_PUSHLOC] = TestPushValue;
    g_VMBaseHandlers[VMH_PUSHGLB] = TestCapture;
    g_VMBaseHandlers[VMH_PUSHBLTN] = TestProbe;
    g_VMBaseHandlers[VMH_CALL] = TestCall;
    g_StackEffectHook = StandInEffect;
}

void VMTest::TearDown()
{
    // Entries point into the image's bytecode, so they go before it is cleared.
    DropEntries();
    m_image.Clear();
    memcpy(g_VMBaseHandlers, m_savedHandlers, sizeof m_savedHandlers);
    g_StackEffectHook = nullptr;
    VM_SetErrorThrowHook(nullptr, nullptr);
    g_VMThrowHandler = nullptr;
    g_VariableNameTablesExist = false;
    g_ErrorsSuppressed = false;
    g_CompareEpsilon = 0.00001;
    // Only strings and variables hold references; numbers need no release. Probe arguments are bit
    // copies and are not released either.
    for (Captured& c : g_Captured) {
        if (c.type == VMT_STRING) {
            if (RefString* s = c.String()) RefString_Release(s);
        } else if (c.type == VMT_VARIABLE) {
            RValue v = c.Value();
            RValue_Free(&v);
        }
    }
    g_Captured.clear();
    for (RValue& v : g_TestValues) RValue_Free(&v);
    g_TestValues.clear();
    g_Callees.clear();
    g_CurrentContext = nullptr;
}

CCode* VMTest::Load(const std::string& source, int32_t declaredArgs, int32_t version)
{
    DropEntries();
    std::string errors;
    const bool ok = m_image.Load(source, &errors, version, declaredArgs);
    EXPECT_TRUE(ok) << errors;
    return ok ? m_image.Code() : nullptr;
}

void VMTest::DropEntries()
{
    for (CCode* c : m_entries) delete c;
    m_entries.clear();
}

CCode* VMTest::Entry(const std::string& label, int32_t declaredArgs)
{
    const int32_t offset = m_image.LabelOffset(label);
    EXPECT_GE(offset, 0) << label;
    // The value is 0x7FFFFFFF: the top bit stays clear because CCode treats it as a flag, not as
    // part of the index.
    CCode* code = new CCode(-1 & 0x7FFFFFFF); // past the chunk: no record of its own
    CodeRecord* record = new CodeRecord();
    // Shares the loaded image's bytecode, so Load must have succeeded first.
    record->bytecode = m_image.Code()->codeRecord->bytecode;
    record->length = m_image.Code()->codeRecord->length;
    code->codeRecord = record;
    code->startOffset = offset;
    code->argumentCount = declaredArgs;
    code->name = "callee";
    m_entries.push_back(code);
    return code;
}

int32_t VMTest::AddValue(const RValue& v)
{
    // The table takes over the caller's reference without adding one; TearDown frees it, so the
    // caller must not.
    g_TestValues.push_back(v);
    return static_cast<int32_t>(g_TestValues.size() - 1);
}

bool VMTest::Run(const std::string& source, RValue* result)
{
    CCode* code = Load(source);
    if (code == nullptr) return false;
    try {
        Code_Execute(nullptr, nullptr, code, result);
        // Only ErrorStop becomes false; a script exception that no try catches passes on to the
        // test.
        return true;
    } catch (const ErrorStop&) {
        return false;
    }
}

ProcessResult RunQvrun(const std::string& source, const std::string& flags)
{
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/qvrun_test_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {-1, ""};
    const ssize_t written = write(fd, source.data(), source.size());
    EXPECT_EQ(written, static_cast<ssize_t>(source.size()));
    close(fd);
    // The shell splits `flags`, so one string can carry several options, such as "-headless -nest
    // 1000000".
    const std::string command = TestPath(QVRUN_PATH) + " " + flags + " " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe != nullptr) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    unlink(path);
    // A normal exit gives its own code; death by a signal gives 128 plus its number, so signal 11
    // yields 139.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return {code, output};
}

std::string RealText(double d)
{
    // Handled before formatting, since "inf" and "nan" contain no '.' or 'e' and would otherwise
    // gain a ".0".
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buffer[64];
    // 17 significant digits are enough to read back the same double. 3.0 prints as "3" and becomes
    // "3.0" below, while 1e+300 stays as it is.
    snprintf(buffer, sizeof buffer, "%.17g", d);
    std::string s = buffer;
    // The assembler reads a number without '.', 'e' or 'E' as an integer.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

} // namespace vmtest
