// The "Time.." builtins over the time-source tree.
#include <cmath>
#include <limits>

#include "Platform/OutputChannel.h"
#include "runner/TimeSource.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

namespace {

// Gives each builtin the same signature. The two instance parameters stay unnamed because no
// function below reads them.
#define TS_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

// Shared by SourceArg and call_cancel, which search different places but report a failed lookup
// with the same text.
constexpr const char* kNoSuchSource = "Error: Index %d does not correspond to an existing time source\n";

// The source argument: a time_source reference or a number, looked up in
// the map. Null after the "Index %d" message.
TimeSource* SourceArg(int32_t argc, RValue* args, int32_t index)
{
    const int32_t id = Arg_GetRef(argc, args, index, REFTAG_TIME_SOURCE, false);
    TimeSource* s = TimeSource_Find(id);
    if (s == nullptr) QV_DEBUG_LOG(kNoSuchSource, id);
    return s;
}

// Failed creations go through here too: the script then gets a time_source reference holding -1,
// not undefined.
void SetRef(RValue& result, int32_t id) { RValue_SetRef(&result, REFTAG_TIME_SOURCE, id); }

// Getters answer only for the kinds named, and never with -1.
void SetNumberOrUndefined(RValue& result, bool ok, double value)
{
    // A field that holds -1 reads as undefined even when ok is true, while 0 goes through as a
    // number. A source with repsLeft -1 therefore has undefined repetitions remaining.
    if (ok && value != -1.0)
        RValue_SetReal(&result, value);
    else
        RValue_SetUndefined(&result);
}

// False for the three built-ins. Stop, reset and reconfigure then refuse with a debug line, and
// most getters answer undefined.
bool IsUserKind(const TimeSource* s) { return s->kind == TSKIND_USER || s->kind == TSKIND_CALL_LATER; }

// Shared by create and reconfigure: arguments 1.. after the first.
struct ConfigArgs {
    double period;
    int32_t units;
    // This pointer and the next one point into the builtin's args, so a ConfigArgs must not
    // outlive the call.
    const RValue* callback;
    const RValue* array;
    int64_t repetitions;
    int32_t expiry;
};
// Needs at least four arguments, because &args[3] is taken unchecked; both callers test argc
// first. Omitted trailing arguments get defaults: with five, the array is args[4], repetitions is
// 1 and expiry is TSEXPIRY_AFTER.
ConfigArgs ReadConfig(int32_t argc, RValue* args)
{
    ConfigArgs c;
    c.period = Arg_GetReal(argc, args, 1);
    c.units = Arg_GetInt32(argc, args, 2);
    c.callback = &args[3];
    c.array = argc > 4 ? &args[4] : nullptr;
    c.repetitions = argc > 5 ? Arg_GetInt64(argc, args, 5) : 1;
    c.expiry = argc > 6 ? Arg_GetInt32(argc, args, 6) : TSEXPIRY_AFTER;
    return c;
}

TS_BUILTIN(F_TimeSourceCreate)
{
    if (argc < 4 || argc > 7) {
        VM_Error("time_source_create: 4-7 arguments are required");
        return;
    }
    // The parent is not looked up here. TimeSource_Create does that, prints the message for an
    // unknown id and returns -1.
    const int32_t parentId = Arg_GetRef(argc, args, 0, REFTAG_TIME_SOURCE, false);
    const ConfigArgs c = ReadConfig(argc, args);
    SetRef(result, TimeSource_Create(parentId, c.period, c.units, c.callback, c.array, c.repetitions, c.expiry));
}

TS_BUILTIN(F_TimeSourceDestroy)
{
    // Set before the checks so that each early return below leaves undefined behind.
    RValue_SetUndefined(&result);
    TimeSource* s = SourceArg(argc, args, 0);
    if (s == nullptr) return;
    const bool tree = argc > 1 && Arg_GetBool(argc, args, 1);
    if (!tree) {
        if (s->IsBuiltin()) {
            QV_DEBUG_LOG("Error: Cannot destroy a built-in time source\n");
            return;
        }
        // Destroying a source takes its children with it, so a script has to ask for that with a
        // true second argument.
        if (s->childCount > 0) {
            QV_DEBUG_LOG("Error: Cannot destroy the time source (index %d) until its children have been destroyed\n",
                         s->id);
            return;
        }
        // The id leaves the map while s can still be read; RemoveChild may free it. From here on
        // scripts cannot find the source, even if it lives on until its callback returns.
        TimeSource_Unregister(s->id);
        // A source can be destroyed from its own callback. Freeing it then would pull the object
        // from under the code that is firing it, so it is only marked.
        if (s->running)
            s->MarkForDestroy(false);
        else
            s->parent->RemoveChild(s);
        return;
    }
    // Built-ins are allowed on this path. Their GetParent is themselves, and RemoveChild given the
    // source itself destroys its children: destroying id 0 with true empties the global source but
    // keeps it.
    TimeSource_Unregister(s->id);
    // One running source anywhere in the subtree holds back the whole subtree, which is then
    // marked instead of freed.
    if (s->FindRunning() != nullptr)
        s->MarkForDestroy(true);
    else
        s->GetParent()->RemoveChild(s);
}

TS_BUILTIN(F_TimeSourceStart)
{
    RValue_SetUndefined(&result);
    TimeSource* s = SourceArg(argc, args, 0);
    if (s == nullptr) return;
    if (s->kind == TSKIND_STATELESS_BUILTIN)
        QV_DEBUG_LOG("Error: Cannot change the state of a stateless built-in time source\n");
    else if (s->kind == TSKIND_STATEFUL_BUILTIN || s->kind == TSKIND_USER)
        s->Start();
}

// Stops a source and its descendants. The recursion also goes below a source that is itself
// skipped, so an active child of an unstarted parent still stops.
void StopSubtree(TimeSource* s)
{
    // Skips sources that were not started and those that have used up their repetitions. The test
    // is != 0 because a negative count, as call_later passes for repeating, still has work left.
    if (s->state != TSSTATE_INITIAL && s->repsLeft != 0) {
        s->state = TSSTATE_STOPPED;
        s->elapsed = 0;
    }
    for (int32_t i = 0; i < s->childCount; ++i) StopSubtree(s->children[i]);
}

TS_BUILTIN(F_TimeSourceStop)
{
    RValue_SetUndefined(&result);
    TimeSource* s = SourceArg(argc, args, 0);
    if (s == nullptr) return;
    if (!IsUserKind(s)) {
        QV_DEBUG_LOG("Error: Cannot stop a built-in time source\n");
        return;
    }
    StopSubtree(s);
}

// Changes just the sources that are exactly in `from`, so a stopped child stays stopped through
// pause and resume. Earlier states are not remembered: a child paused on its own resumes together
// with its parent.
void SwapState(TimeSource* s, int32_t from, int32_t to)
{
    if (s->state == from) s->state = to;
    for (int32_t i = 0; i < s->childCount; ++i) SwapState(s->children[i], from, to);
}

void PauseOrResume(int32_t argc, RValue* args, int32_t from, int32_t to)
{
    TimeSource* s = SourceArg(argc, args, 0);
    if (s == nullptr) return;
    if (s->kind == TSKIND_STATELESS_BUILTIN) {
        QV_DEBUG_LOG("Error: Cannot change the state of a stateless built-in time source\n");
        return;
    }
    // Unlike stop and reset, this accepts the game source, so scripts can pause it with all that
    // hangs below it.
    if (s->kind == TSKIND_STATEFUL_BUILTIN || s->kind == TSKIND_USER) SwapState(s, from, to);
}

TS_BUILTIN(F_TimeSourcePause)
{
    RValue_SetUndefined(&result);
    PauseOrResume(argc, args, TSSTATE_ACTIVE, TSSTATE_PAUSED);
}

TS_BUILTIN(F_TimeSourceResume)
{
    RValue_SetUndefined(&result);
    PauseOrResume(argc, args, TSSTATE_PAUSED, TSSTATE_ACTIVE);
}

TS_BUILTIN(F_TimeSourceReset)
{
    RValue_SetUndefined(&result);
    TimeSource* s = SourceArg(argc, args, 0);
    if (s == nullptr) return;
    if (!IsUserKind(s)) {
        QV_DEBUG_LOG("Error: Cannot reset a built-in time source\n");
        return;
    }
    // The state is reset for the descendants too, while the counters below are those of s.
    // Refilling repsLeft lets a source that had run out run again.
    s->SetSubtreeState(TSSTATE_INITIAL);
    s->repsLeft = s->repetitions;
    s->elapsed = 0;
    s->repsCompleted = 0;
}

TS_BUILTIN(F_TimeSourceReconfigure)
{
    RValue_SetUndefined(&result);
    if (argc < 4 || argc > 7) {
        VM_Error("time_source_reconfigure: 4-7 arguments are required");
        return;
    }
    TimeSource* s = SourceArg(argc, args, 0);
    if (s == nullptr) return;
    if (!IsUserKind(s)) {
        QV_DEBUG_LOG("Error: Cannot reset a built-in time source\n");
        return;
    }
    const ConfigArgs c = ReadConfig(argc, args);
    // The four-argument form passes false for checkExtras, so the null, 1 and TSEXPIRY_AFTER given
    // here are not checked.
    if (argc == 4)
        s->Configure(c.period, c.units, c.callback, nullptr, 1, TSEXPIRY_AFTER, false);
    else
        s->Configure(c.period, c.units, c.callback, c.array, c.repetitions, c.expiry, true);
}

TS_BUILTIN(F_TimeSourceGetPeriod)
{
    TimeSource* s = SourceArg(argc, args, 0);
    // Worked out first because the value argument is evaluated before the call and must not read
    // through a null s.
    const bool ok = s != nullptr && IsUserKind(s);
    // Periods in seconds are kept as whole microseconds: 1500000 reads as 1.5. A period in frames,
    // such as 90, is returned as it is.
    SetNumberOrUndefined(result, ok,
                         ok ? (s->units == TSUNITS_SECONDS ? double(s->period) / 1000000.0 : double(s->period)) : 0);
}

TS_BUILTIN(F_TimeSourceGetRepsCompleted)
{
    TimeSource* s = SourceArg(argc, args, 0);
    const bool ok = s != nullptr && IsUserKind(s);
    SetNumberOrUndefined(result, ok, ok ? double(s->repsCompleted) : 0);
}

TS_BUILTIN(F_TimeSourceGetRepsRemaining)
{
    TimeSource* s = SourceArg(argc, args, 0);
    const bool ok = s != nullptr && IsUserKind(s);
    SetNumberOrUndefined(result, ok, ok ? double(s->repsLeft) : 0);
}

TS_BUILTIN(F_TimeSourceGetUnits)
{
    TimeSource* s = SourceArg(argc, args, 0);
    const bool ok = s != nullptr && IsUserKind(s);
    SetNumberOrUndefined(result, ok, ok ? double(s->units) : 0);
}

TS_BUILTIN(F_TimeSourceGetTimeRemaining)
{
    TimeSource* s = SourceArg(argc, args, 0);
    const bool ok = s != nullptr && IsUserKind(s);
    double left = 0;
    if (ok) {
        const int64_t r = s->period - s->elapsed;
        // Elapsed time can pass the period. The clamp also keeps a frame source at 11 of 10 from
        // giving -1, which would read as undefined.
        left = r > 0 ? double(r) : 0.0;
        if (s->units == TSUNITS_SECONDS) left /= 1000000.0;
    }
    SetNumberOrUndefined(result, ok, left);
}

TS_BUILTIN(F_TimeSourceGetState)
{
    TimeSource* s = SourceArg(argc, args, 0);
    // The game source has a state that scripts can change, so it answers here, although it is no
    // user source. The stateless built-ins give undefined.
    const bool ok = s != nullptr && (s->kind == TSKIND_STATEFUL_BUILTIN || s->kind == TSKIND_USER);
    SetNumberOrUndefined(result, ok, ok ? double(s->state) : 0);
}

TS_BUILTIN(F_TimeSourceGetParent)
{
    TimeSource* s = SourceArg(argc, args, 0);
    const bool ok = s != nullptr && IsUserKind(s) && s->parent != nullptr;
    SetNumberOrUndefined(result, ok, ok ? double(s->parent->id) : 0);
}

TS_BUILTIN(F_TimeSourceGetChildren)
{
    TimeSource* s = SourceArg(argc, args, 0);
    if (s == nullptr) {
        RValue_SetUndefined(&result);
        return;
    }
    // Takes built-ins as well, so a script can list the top-level sources. The elements are plain
    // numbers, not references.
    RefArray* out = Array_MakeFresh(&result, nullptr);
    for (int32_t i = 0; out != nullptr && i < s->childCount; ++i) {
        const RValue id = RValue_MakeReal(s->children[i]->id);
        Array_PushValue(out, &id);
    }
}

TS_BUILTIN(F_TimeSourceExists)
{
    // Does not use SourceArg, which would log an error for an id that is simply gone.
    const RValue* v = argc > 0 ? &args[0] : nullptr;
    const uint32_t kind = v != nullptr ? RValue_GetKind(v) : VALUE_UNDEFINED;
    bool exists = false;
    if (kind == VALUE_REF) {
        // A reference keeps its tag in the upper 32 bits and the id in v32. Checking the tag keeps
        // a reference of another type with the same number from counting as a time source.
        exists = static_cast<uint32_t>(static_cast<uint64_t>(v->v64) >> 32) == REFTAG_TIME_SOURCE &&
                 TimeSource_Find(v->v32) != nullptr;
    } else if (kind != VALUE_UNDEFINED && kind != VALUE_OBJECT) {
        // Other kinds go through the reader, which refuses strings.
        exists = TimeSource_Find(Arg_GetRef(argc, args, 0, REFTAG_TIME_SOURCE, false)) != nullptr;
    }
    RValue_SetBool(&result, exists);
}

TS_BUILTIN(F_TimeSecondsToBpm)
{
    const double s = Arg_GetReal(argc, args, 0);
    // Half a second gives 120. Zero, negative and NaN input fail the comparison and give infinity.
    RValue_SetReal(&result, s > 0 ? 60.0 / s : std::numeric_limits<double>::infinity());
}

TS_BUILTIN(F_TimeBpmToSeconds)
{
    const double bpm = Arg_GetReal(argc, args, 0);
    RValue_SetReal(&result, bpm > 0 ? 60.0 / bpm : std::numeric_limits<double>::infinity());
}

TS_BUILTIN(F_CallLater)
{
    if (argc < 3 || argc > 4) {
        VM_Error("call_later: 3-4 arguments are required");
        return;
    }
    TimeSource* parent = TimeSource_CallLaterParent();
    if (parent == nullptr) {
        QV_DEBUG_LOG("Error: Failed to find the self-destructing time source parent\n");
        SetRef(result, -1);
        return;
    }
    const double period = Arg_GetReal(argc, args, 0);
    const int32_t units = Arg_GetInt32(argc, args, 1);
    const bool repeat = argc > 3 && Arg_GetBool(argc, args, 3);
    // Starts with id -1 so that a refused configuration uses up no id. The source is not put in
    // the map; call_cancel finds it through the parent.
    auto* s = new TimeSource(TSKIND_CALL_LATER, -1, parent);
    if (!s->Configure(period, units, &args[2], nullptr, repeat ? -1 : 1, TSEXPIRY_AFTER, true)) {
        // Can be deleted directly, since no child list holds it yet.
        delete s;
        SetRef(result, -1);
        return;
    }
    s->id = TimeSource_TakeId();
    // Active at once, since call_later has no separate start.
    s->state = TSSTATE_ACTIVE;
    parent->AddChild(s);
    SetRef(result, s->id);
}

TS_BUILTIN(F_CallCancel)
{
    RValue_SetUndefined(&result);
    const int32_t id = Arg_GetRef(argc, args, 0, REFTAG_TIME_SOURCE, false);
    TimeSource* parent = TimeSource_CallLaterParent();
    // Searches below the hidden parent instead of the map, so the id of a user source is reported
    // as unknown here.
    TimeSource* s = parent != nullptr ? parent->FindInSubtree(id) : nullptr;
    if (s == nullptr) {
        QV_DEBUG_LOG(kNoSuchSource, id);
        return;
    }
    // Keeps the hidden parent (id 2) from being removed should the search return it.
    if (!IsUserKind(s)) {
        QV_DEBUG_LOG("Error: Cannot destroy a built-in time source\n");
        return;
    }
    if (s->running)
        s->MarkForDestroy(false);
    else
        s->parent->RemoveChild(s);
}

} // namespace

void TimeSourceBuiltins_Register()
{
    // The last argument is the argument count; -1 marks the builtins that accept a varying number
    // and read argc themselves.
    Function_Add("time_source_create", F_TimeSourceCreate, -1);
    Function_Add("time_source_destroy", F_TimeSourceDestroy, -1);
    Function_Add("time_source_start", F_TimeSourceStart, 1);
    Function_Add("time_source_stop", F_TimeSourceStop, 1);
    Function_Add("time_source_pause", F_TimeSourcePause, 1);
    Function_Add("time_source_resume", F_TimeSourceResume, 1);
    Function_Add("time_source_reset", F_TimeSourceReset, 1);
    Function_Add("time_source_reconfigure", F_TimeSourceReconfigure, -1);
    Function_Add("time_source_get_period", F_TimeSourceGetPeriod, 1);
    Function_Add("time_source_get_reps_completed", F_TimeSourceGetRepsCompleted, 1);
    Function_Add("time_source_get_reps_remaining", F_TimeSourceGetRepsRemaining, 1);
    Function_Add("time_source_get_units", F_TimeSourceGetUnits, 1);
    Function_Add("time_source_get_time_remaining", F_TimeSourceGetTimeRemaining, 1);
    Function_Add("time_source_get_state", F_TimeSourceGetState, 1);
    Function_Add("time_source_get_parent", F_TimeSourceGetParent, 1);
    Function_Add("time_source_get_children", F_TimeSourceGetChildren, 1);
    Function_Add("time_source_exists", F_TimeSourceExists, 1);
    Function_Add("time_seconds_to_bpm", F_TimeSecondsToBpm, 1);
    Function_Add("time_bpm_to_seconds", F_TimeBpmToSeconds, 1);
    Function_Add("call_later", F_CallLater, -1);
    Function_Add("call_cancel", F_CallCancel, 1);
}
