// The script and timeline builtins of the resource group: calling functions
// by value, asking about scripts, and building timelines at run time.
#include "game/ScriptTimelineBuiltins.h"

#include <algorithm>
#include <vector>

#include "game/Timeline.h"
#include "vm/Builtins.h"
#include "vm/Conversions.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/VMExec.h"

namespace {

// Index of a value of the given tag without any report; -1 when it is not
// one (undefined, a struct, a reference of another tag).
int32_t QuietRef(int32_t argc, RValue* args, int32_t index, uint32_t tag)
{
    // An argument that was not passed counts as no reference, so callers need no argc check of
    // their own.
    if (index >= argc) return -1;
    const RValue* v = &args[index];
    const uint32_t kind = v->kind & KIND_MASK;
    if (kind == VALUE_UNDEFINED || kind == VALUE_OBJECT) return -1;
    // A reference keeps its tag in the upper 32 bits of v64 and its index in v32. A script
    // reference tested against the timeline tag therefore gives -1, not its index.
    if (kind == VALUE_REF) return uint32_t(uint64_t(v->v64) >> 32) == tag ? v->v32 : -1;
    return Arg_GetInt32(argc, args, index);
}

// Asks the method builtin for the index through a local result and takes the number out before
// freeing it. Anything but a reference in the answer becomes -1.
int32_t MethodIndex(RValue* method)
{
    RValue r;
    RValue_SetUndefined(&r);
    F_MethodGetIndex(r, nullptr, nullptr, 1, method);
    const int32_t id = RValue_GetKind(&r) == VALUE_REF ? r.v32 : -1;
    RValue_Free(&r);
    return id;
}

void F_ScriptExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    int32_t id = QuietRef(argc, args, 0, REFTAG_SCRIPT);
    // Both numberings are accepted: with the base at 100000, 100003 and 3 both test table slot 3.
    if (id >= FUNCTION_ID_SCRIPT_BASE) id -= FUNCTION_ID_SCRIPT_BASE;
    RValue_SetReal(&result, id >= 0 && id < g_ScriptCount && g_ScriptTable[id] != nullptr ? 1.0 : 0.0);
}

void F_ScriptGetName(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Methods are tried first, since they carry a name of their own; the numeric path below serves
    // plain ids and references.
    if (CScriptMethod* m = Method_FromValue(argc > 0 ? &args[0] : nullptr)) {
        // A method without a name that has a script behind it gets the name looked up once and
        // stored in m->name, so later calls find it there.
        if (m->name == nullptr && (m->script != nullptr || m->compiled != nullptr)) {
            // The script's stored name lives as long as the script table.
            const int32_t id = MethodIndex(&args[0]);
            if (id >= FUNCTION_ID_SCRIPT_BASE) m->name = Script_GetName(id);
        }
        // A method that still has no name leaves result untouched.
        if (m->name != nullptr) RValue_SetString(&result, m->name);
        return;
    }
    // The number picks the table: below 0 is undefined, from the script base up is a script, and
    // below the builtin count is a builtin. The gap between the builtin count and the script base
    // is unknown.
    const int32_t id = Arg_GetRef(argc, args, 0, REFTAG_SCRIPT, false);
    if (id < 0) RValue_SetString(&result, "<undefined>");
    else if (id >= FUNCTION_ID_SCRIPT_BASE) RValue_SetString(&result, Script_GetName(id));
    else if (id < g_BuiltinFunctions.count) RValue_SetString(&result, g_BuiltinFunctions.entries[id].name);
    else RValue_SetString(&result, "<unknown>");
}

// The function a value names: a builtin index (below 100000) or a script
// function id; -1 (reported) when it names nothing that can run.
int32_t FindFunction(int32_t argc, RValue* args)
{
    int32_t id;
    // A method value is reduced to its function index first, so both kinds of argument go through
    // the same range checks below.
    if (argc > 0 && Method_FromValue(&args[0]) != nullptr) id = MethodIndex(&args[0]);
    else id = Arg_GetRef(argc, args, 0, REFTAG_SCRIPT, false);
    if (id >= 0 && id < FUNCTION_ID_SCRIPT_BASE && id < g_BuiltinFunctions.count) return id;
    // Strips one script base or two: 100003 gives 3, and 200003 gives 100003 after one base, which
    // is too large, so two are taken and it is 3 as well. A small id past the builtins goes
    // negative and is reported. The 64-bit arithmetic keeps very negative ids from overflowing.
    const int64_t n = int64_t(id) - FUNCTION_ID_SCRIPT_BASE < FUNCTION_ID_SCRIPT_BASE
                          ? int64_t(id) - FUNCTION_ID_SCRIPT_BASE
                          : int64_t(id) - 2 * FUNCTION_ID_SCRIPT_BASE;
    if (n < 0 || n >= g_ScriptCount || g_ScriptTable[n] == nullptr) {
        VM_Error("Trying to execute non-existing script.");
        return -1;
    }
    // Put back on a single base, so 200003 leaves as 100003 and Run can tell builtins from scripts
    // by one comparison.
    return int32_t(n) + FUNCTION_ID_SCRIPT_BASE;
}

// Runs the function for self and other with the values given; a script's
// result replaces `result`.
void Run(int32_t id, RValue& result, CInstance* self, CInstance* other, int32_t count, RValue* values,
         bool nameBuiltin)
{
    // Callers may pass a negative count, such as a negative length given to script_execute_ext; it
    // means no arguments.
    count = std::max(count, 0);
    if (id < FUNCTION_ID_SCRIPT_BASE) {
        BuiltinFunction* f = &g_BuiltinFunctions.entries[id];
        BuiltinFunction* const saved = g_RunningBuiltin;
        // script_execute names the called builtin as the running one, while script_execute_ext
        // leaves the current one in place. The destructor puts the old value back even if the call
        // leaves by an exception.
        if (nameBuiltin) g_RunningBuiltin = f;
        struct Restore {
            BuiltinFunction* saved;
            ~Restore() { g_RunningBuiltin = saved; }
        } restore{saved};
        // A builtin given fewer values than it reads sees undefined for the
        // rest: the argument readers never look past the count.
        f->impl(result, self, other, count, count > 0 ? values : nullptr);
        return;
    }
    const int32_t savedCount = g_CurrentArgCount;
    // Nested calls overwrite this count, so the caller's own is restored once the script returns.
    g_CurrentArgCount = count;
    struct RestoreCount {
        int32_t saved;
        ~RestoreCount() { g_CurrentArgCount = saved; }
    } restoreCount{savedCount};
    // The script writes to a local, and only afterwards is the old result freed and replaced. The
    // plain assignment moves ownership, so temp must not be freed as well.
    RValue temp;
    RValue_SetUndefined(&temp);
    Script_Perform(id, reinterpret_cast<CScriptObject*>(self), reinterpret_cast<CScriptObject*>(other), count, &temp,
                   count > 0 ? values : nullptr);
    RValue_Free(&result);
    result = temp;
}

// Holds g_Constructing at 1 for its lifetime. The member initialiser saves the old value before
// the constructor body overwrites it, so nested allowances unwind correctly.
struct ConstructorAllowance {
    int32_t saved = g_Constructing;
    ConstructorAllowance() { g_Constructing = 1; }
    ~ConstructorAllowance() { g_Constructing = saved; }
};

void F_ScriptExecute(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t id = FindFunction(argc, args);
    if (id < 0) return;
    ConstructorAllowance allow;
    // The function itself is argument 0, so its own arguments start one further on and number one
    // less.
    Run(id, result, self, other, argc - 1, argc > 1 ? args + 1 : nullptr, true);
}

void F_ScriptExecuteExt(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const RefArray* array = nullptr;
    int32_t length = 0;
    if (argc >= 2 && RValue_GetKind(&args[1]) == VALUE_ARRAY) {
        array = args[1].arr;
        length = array != nullptr && array->elements != nullptr ? array->length : 0;
    }
    int32_t offset = 0;
    if (argc >= 3) {
        offset = Arg_GetInt32(argc, args, 2);
        // An offset equal to the length is valid and passes no arguments. For an array of 5,
        // offset 2 leaves 3 values, and a requested count of 10 is then cut to those 3.
        if (offset < 0 || offset > length) {
            VM_Error("array base offset %d is out of range 0..%d", offset, length);
            return;
        }
        length -= offset;
    }
    if (argc >= 4) length = std::min(length, Arg_GetInt32(argc, args, 3));
    // Tested after the offset, so a non-array with a nonzero offset gets the range error instead.
    // With only the function given there is no array to test and it runs without arguments.
    if (argc >= 2 && array == nullptr && RValue_GetKind(&args[1]) != VALUE_ARRAY) {
        VM_Error("script_execute_ext : argument 2 is not an array");
        return;
    }
    ConstructorAllowance allow;
    const int32_t id = FindFunction(argc, args);
    if (id < 0) return;
    // Copies taken before the call: the function may change or free the
    // array it was given.
    std::vector<RValue> copies(size_t(std::max(length, 0)));
    for (int32_t i = 0; i < length; ++i) {
        // Made undefined first so that the copy starts from a valid value.
        RValue_SetUndefined(&copies[size_t(i)]);
        RValue_Copy(&copies[size_t(i)], &array->elements[offset + i]);
    }
    struct Release {
        std::vector<RValue>& values;
        // Runs once the call is over, also on an exception, and before the vector goes, because
        // release is declared after copies.
        ~Release()
        {
            for (RValue& v : values) RValue_Free(&v);
        }
    } release{copies};
    Run(id, result, self, other, length, copies.data(), false);
}

// ---------------------------------------------------------------------------
// Timelines

CTimeline* ReportedTimeline(int32_t argc, RValue* args, int32_t* outIndex = nullptr)
{
    const int32_t count = int32_t(g_Timelines.Count());
    const int32_t i = Arg_GetRefChecked(argc, args, 0, REFTAG_TIMELINE, count, nullptr, false, false);
    // Handed out even when no timeline is there, for callers that report the failure themselves or
    // look the timeline up again.
    if (outIndex) *outIndex = i;
    return Timeline_Get(i);
}

void F_TimelineExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Timeline_Get answers null for -1, so a value that is no timeline simply gives 0.
    RValue_SetReal(&result, Timeline_Get(QuietRef(argc, args, 0, REFTAG_TIMELINE)) != nullptr ? 1.0 : 0.0);
}

void F_TimelineGetName(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetString(&result, Timeline_NameOrUndefined(QuietRef(argc, args, 0, REFTAG_TIMELINE)));
}

void F_TimelineAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetRef(&result, REFTAG_TIMELINE, Timeline_Add());
}

void F_TimelineDelete(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    int32_t index = -1;
    ReportedTimeline(argc, args, &index);
    if (!Timeline_Delete(index)) {
        VM_Error("Trying to delete non-existing timeline.");
        return;
    }
    RValue_SetReal(&result, 1.0);
}

void F_TimelineMomentClear(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CTimeline* t = ReportedTimeline(argc, args);
    const int32_t step = Arg_GetInt32(argc, args, 1);
    // An empty timeline must stop here, because the search below starts from the last moment's
    // index.
    if (t == nullptr || t->MomentCount() == 0) return;
    int32_t i = t->MomentCount() - 1;
    // Finds the first time at or after step, or stays on the last moment. With times 10, 20, 30,
    // step 20 stops at index 1 and removes it; step 25 stops at 30, which does not match, so
    // nothing changes.
    for (int32_t k = 0; k < t->MomentCount(); ++k)
        if (t->times[k] >= step) {
            i = k;
            break;
        }
    if (t->times[i] == step) t->RemoveMoment(i);
}

void F_TimelineClear(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CTimeline* t = ReportedTimeline(argc, args)) t->Clear();
}

void F_TimelineSize(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (CTimeline* t = ReportedTimeline(argc, args)) RValue_SetReal(&result, t->MomentCount());
}

void F_TimelineMaxMoment(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    // Takes the last time as the greatest, which relies on the times being in ascending order. An
    // empty timeline gives 0, a missing one -1.
    if (CTimeline* t = ReportedTimeline(argc, args))
        RValue_SetReal(&result, t->MomentCount() > 0 ? t->times[t->MomentCount() - 1] : 0);
}

void F_TimelineMomentAddScript(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    int32_t index = -1;
    ReportedTimeline(argc, args, &index);
    const int32_t step = Arg_GetInt32(argc, args, 1);
    int32_t id;
    // A callable method is stored by its function index, anything else as the plain number given.
    // AddScript refuses a step that is already taken, and that refusal is not reported here.
    if (argc > 2 && JS_IsCallable(&args[2]) && Method_FromValue(&args[2]) != nullptr) id = MethodIndex(&args[2]);
    else id = Arg_GetInt32(argc, args, 2);
    // Looked up again: reading the arguments may have run script code.
    if (CTimeline* t = Timeline_Get(index)) t->AddScript(step, id);
}

} // namespace

void ScriptTimelineBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl))
{
    set("script_exists", F_ScriptExists);
    set("script_get_name", F_ScriptGetName);
    set("script_execute", F_ScriptExecute);
    set("script_execute_ext", F_ScriptExecuteExt);
    set("timeline_exists", F_TimelineExists);
    set("timeline_get_name", F_TimelineGetName);
    set("timeline_add", F_TimelineAdd);
    set("timeline_delete", F_TimelineDelete);
    set("timeline_moment_clear", F_TimelineMomentClear);
    set("timeline_clear", F_TimelineClear);
    set("timeline_moment_add_script", F_TimelineMomentAddScript);
    set("timeline_size", F_TimelineSize);
    set("timeline_max_moment", F_TimelineMaxMoment);
}
