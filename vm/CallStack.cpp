/*
 * Turns the interpreter's live contexts into call-stack entries and formats them as plain text or
 * as a script array. CallStack_Walk starts at g_CurrentContext and follows the parent links
 * outward; within a context it goes from the newest frame to the oldest, handing each entry to a
 * callback. Both users of the walk pass a captureless lambda, keep their state behind the user
 * pointer and format through AppendEntry. A frame without the expected marker ends that context's
 * part only, and the walk goes on with the parent.
 */
#include "vm/CallStack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "vm/LineTable.h"
#include "vm/RefArray.h"
#include "vm/VMExec.h"

namespace {

// The debug pair that covers a bytecode offset: the last one whose offset is
// not above it. The 32-bit word count of the record lies just before it.
const CodeLinePair* CoveringPair(const CodeLinePair* record, int32_t offset)
{
    if (record == nullptr) return nullptr;
    // The count is in 32-bit words and a pair takes two, so a count of 6 means 3 pairs.
    const int32_t pairs = reinterpret_cast<const int32_t*>(record)[-1] / 2;
    int32_t lo = 0, hi = pairs;
    // Finds the first pair above the offset; the one before it covers. With pair offsets 0, 8, 20
    // and offset 12, lo ends at 2 and pair 1 is returned. If lo stays 0, the offset precedes every
    // pair.
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (record[mid].offset <= offset) lo = mid + 1;
        else hi = mid;
    }
    return lo > 0 ? &record[lo - 1] : nullptr;
}

CallStackEntry MakeEntry(const char* name, const CodeLinePair* lineRecord, const char* sourceText, int32_t offset)
{
    CallStackEntry e{name, lineRecord, -1};
    if (const CodeLinePair* pair = CoveringPair(lineRecord, offset)) e.line = Code_GetLineNumber(pair, sourceText);
    return e;
}

// Frames may sit at any 4-byte boundary: they are read by copy. The caller's
// frame address, or null when the frame is the run's first.
const uint8_t* CallerOf(const VMExecContext* ctx, const VMFrame& frame)
{
    // callerFrame is a distance back from the high end of the stack: with stackSize 4096 and
    // callerFrame 96 the caller lies at stack + 4000.
    if (frame.callerFrame < 0 || frame.callerFrame > ctx->stackSize || ctx->stack == nullptr) return nullptr;
    const uint8_t* caller = ctx->stack + ctx->stackSize - frame.callerFrame;
    uint32_t marker;
    memcpy(&marker, caller, 4);
    return marker == VMFRAME_MARKER ? caller : nullptr;
}

void AppendEntry(std::string& out, const CallStackEntry& e, bool alwaysLine)
{
    out += e.name != nullptr ? e.name : "";
    // Without a line record the result is "name:-1" if alwaysLine is set, else just "name".
    if (e.lineRecord != nullptr || alwaysLine) {
        char digits[16];
        snprintf(digits, sizeof digits, ":%d", e.lineRecord != nullptr ? e.line : -1);
        out += digits;
    }
}

} // namespace

int32_t CallStack_Walk(bool (*fn)(const CallStackEntry& entry, void* user), void* user)
{
    int32_t visited = 0;
    VM_SyncBodyContext();
    for (const VMExecContext* ctx = g_CurrentContext; ctx != nullptr; ctx = ctx->parent) {
        ++visited;
        if (!fn(MakeEntry(ctx->name, ctx->lineRecord, ctx->sourceText, ctx->currentInstruction), user)) return visited;
        if (ctx->stack == nullptr) continue;
        const uint8_t* at = reinterpret_cast<const uint8_t*>(ctx->frame);
        for (int32_t depth = 0; depth < ctx->callDepth && at != nullptr; ++depth) {
            VMFrame frame;
            memcpy(static_cast<void*>(&frame), at, sizeof frame);
            if (frame.marker != VMFRAME_MARKER) break;
            ++visited;
            // The frame holds its caller's name and tables, so returnPC is looked up in the
            // caller's line record.
            if (!fn(MakeEntry(frame.name, frame.lineRecord, frame.sourceText, frame.returnPC), user)) return visited;
            at = CallerOf(ctx, frame);
        }
    }
    return visited;
}

int32_t CallStack_Count()
{
    // Takes callDepth at its word without reading frames, so the count can exceed what a walk
    // visits when a marker check stops it early.
    int32_t total = 0;
    for (const VMExecContext* ctx = g_CurrentContext; ctx != nullptr; ctx = ctx->parent) total += ctx->callDepth + 1;
    return total;
}

char* VM_GetCallStackText()
{
    std::string text;
    if (g_CurrentContext == nullptr) {
        text = "allocated_outside_vm:-1";
    } else {
        CallStack_Walk(
            [](const CallStackEntry& e, void* user) {
                std::string& out = *static_cast<std::string*>(user);
                AppendEntry(out, e, true);
                out += '\n';
                return true;
            },
            &text);
    }
    char* copy = static_cast<char*>(QV_ALLOC_NOCLEAR(text.size() + 1));
    if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void F_DebugGetCallstack(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    int32_t depth = argc < 1 ? 100 : Arg_GetInt32(argc, args, 0);
    // Below -1 the element count would be negative: the array stays empty.
    const int32_t n = std::max(std::min(CallStack_Count(), depth), -1);

    struct Fill {
        std::vector<std::string> texts;
        int32_t limit;
    } fill{{}, n};
    if (n > 0) {
        fill.texts.reserve(static_cast<size_t>(n));
        CallStack_Walk(
            [](const CallStackEntry& e, void* user) {
                Fill& f = *static_cast<Fill*>(user);
                std::string entry;
                AppendEntry(entry, e, false);
                f.texts.push_back(std::move(entry));
                // Stops the walk once the limit is reached.
                return static_cast<int32_t>(f.texts.size()) < f.limit;
            },
            &fill);
    }
    // One slot more than the texts, for the closing 0: depth 2 with five entries open gives n = 2
    // and three elements, depth 0 gives the 0 alone, and -1 gives none. Slots the walk did not
    // fill keep a null text.
    const int32_t count = n + 1;
    std::vector<const char*> texts(static_cast<size_t>(count), nullptr);
    std::vector<double> zeros(static_cast<size_t>(count), 0.0);
    for (size_t i = 0; i < fill.texts.size() && i < texts.size(); ++i) texts[i] = fill.texts[i].c_str();
    RValue_Free(&result);
    RValue_CreateMixedArray(&result, count, zeros.data(), texts.data());
}

void CallStack_RegisterBuiltins() { Function_Add("debug_get_callstack", F_DebugGetCallstack, -1); }
