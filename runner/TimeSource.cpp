/*
 * Runs timers that call script callbacks, kept as three trees under built-in roots: global, game
 * and call-later. Time enters through TimeSource_FrameTick and TimeSource_StepPhase, is collected
 * at the roots, handed down to the sources, and only then are due callbacks fired. An id map
 * serves lookups from outside, while the trees own the sources. Because a callback may change the
 * trees while they are being walked, destruction can be left as a mark that Process acts on, and
 * walks go by id. TimeSource_InitAll must run before sources can be created.
 */
#include "runner/TimeSource.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/CHashMap.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/HandleParse.h"
#include "vm/MethodCall.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/VariableAccess.h"

namespace {

// 64-bit FNV-1a over the id's four bytes.
struct TimeSourceIdPolicy {
    static uint32_t Hash(int32_t key)
    {
        // The bytes are taken lowest first, and the upper half is folded into the lower at the end
        // so that all 64 bits affect the 32-bit result.
        uint64_t h = 0xcbf29ce484222325ull;
        const uint32_t k = static_cast<uint32_t>(key);
        for (int i = 0; i < 4; ++i) {
            h ^= (k >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ull;
        }
        return static_cast<uint32_t>(h ^ (h >> 32));
    }
    static bool Equal(int32_t a, int32_t b) { return a == b; }
};
using TimeSourceMap = CHashMap<int32_t, TimeSource*, TimeSourceIdPolicy>;

// Does not own the sources; deleting a tree does that. An entry may be gone before its source is,
// see UnregisterSubtree.
TimeSourceMap* s_map = nullptr;
TimeSource* s_global = nullptr;
TimeSource* s_game = nullptr;
TimeSource* s_callLater = nullptr;
int32_t s_nextId = 0;
// Survives TimeSource_FreeAll on purpose: the provider stays registered, and adding it again would
// push the same roots twice.
bool s_rootProviderAdded = false;

// Child-id snapshots of Process, one per tree depth, kept between frames so
// that a steady tree allocates nothing per step.
std::vector<std::vector<int32_t>> s_snapshots;
// Number of Process calls now on the stack, which is also the index of the next free snapshot.
int32_t s_processDepth = 0;

// This is 2^63 - 1024, the largest double below 2^63, so it is the highest period a double can
// carry into int64_t.
constexpr int64_t kPeriodCeiling = 0x7FFFFFFFFFFFFC00;

void PushSubtreeRoots(TimeSource* s)
{
    GC_PushRootValue(&s->callback);
    for (int32_t i = 0; i < s->argCount; ++i) GC_PushRootValue(&s->args[i]);
    for (int32_t i = 0; i < s->childCount; ++i) PushSubtreeRoots(s->children[i]);
}

// The callback and arguments of each callback running now, copied from its
// source: the callback may reconfigure or destroy the source, which drops
// the source's own copies while the call still uses them.
std::vector<std::vector<RValue>*> s_firing;

// Callbacks and their arguments stay alive as long as their source, and as
// long as a call of them runs.
void PushRoots()
{
    for (TimeSource* s : {s_global, s_game, s_callLater})
        if (s != nullptr) PushSubtreeRoots(s);
    for (std::vector<RValue>* values : s_firing)
        for (RValue& v : *values) GC_PushRootValue(&v);
}

void FreeArgs(TimeSource* s)
{
    for (int32_t i = 0; i < s->argCount; ++i) RValue_Free(&s->args[i]);
    QV_FREE(s->args);
    s->args = nullptr;
    s->argCount = 0;
}

// A source that has reached its period is due in either expiry mode; the rest decides whether a
// nearest source in seconds fires one tick early.
bool FiresNow(const TimeSource* c)
{
    if (c->elapsed >= c->period) return true;
    if (c->expiry != TSEXPIRY_NEAREST || c->units != TSUNITS_SECONDS) return false;
    // Early when the expiry lies nearer to now than to the next tick of the
    // same length.
    const int64_t r = c->period - c->elapsed;
    // With period 100000, elapsed 95000 and a last tick of 16000, r is 5000 and the next tick
    // would overshoot by 11000, so it fires now. At elapsed 90000 it is 10000 against 6000, so it
    // waits.
    return r <= c->lastDelta && r < (c->elapsed + c->lastDelta - c->period);
}

} // namespace

// ---------------------------------------------------------------------------

TimeSource::TimeSource(int32_t kind_, int32_t id_, TimeSource* parent_) : kind(kind_), id(id_), parent(parent_)
{
    RValue_SetUndefined(&callback);
}

TimeSource::~TimeSource()
{
    RValue_Free(&callback);
    FreeArgs(this);
    // Deleting a source takes its whole subtree with it.
    for (int32_t i = 0; i < childCount; ++i) delete children[i];
    QV_FREE(children);
    // Never leave the map pointing at a freed source.
    if (s_map != nullptr) {
        // The entry is removed only if it still points here. A source whose Configure failed still
        // has id -1 and was never entered.
        TimeSource** mapped = s_map->FindValue(id);
        if (mapped != nullptr && *mapped == this) s_map->Remove(id);
    }
}

void TimeSource::AddChild(TimeSource* child)
{
    if (childCount == childCapacity) {
        // Capacity goes 4, 8, 16 and so on, and the child now belongs to this source.
        childCapacity = childCapacity == 0 ? 4 : childCapacity * 2;
        children = static_cast<TimeSource**>(QV_REALLOC(children, sizeof(TimeSource*) * size_t(childCapacity)));
    }
    children[childCount++] = child;
}

int32_t TimeSource::ChildIndex(int32_t childId) const
{
    for (int32_t i = 0; i < childCount; ++i)
        if (children[i]->id == childId) return i;
    return -1;
}

void TimeSource::RemoveChild(TimeSource* child)
{
    // Passing the source itself means "delete all children"; the source stays.
    // TimeSource_ResetCallLater relies on this.
    if (child == this) {
        // Children may be destroyed while others are deleted below: take
        // them off the list first.
        TimeSource** list = children;
        const int32_t n = childCount;
        children = nullptr;
        childCount = childCapacity = 0;
        for (int32_t i = 0; i < n; ++i) delete list[i];
        QV_FREE(list);
        return;
    }
    for (int32_t i = 0; i < childCount; ++i)
        if (children[i] == child) {
            // Closes the gap and keeps the order, which the search hint in Process depends on. The
            // child leaves the list before it is deleted.
            memmove(children + i, children + i + 1, sizeof(TimeSource*) * size_t(childCount - i - 1));
            --childCount;
            delete child;
            return;
        }
}

void TimeSource::Tick(int64_t delta)
{
    // Roots only collect time, which PropagateTick hands on later. Two frame ticks of 8000 thus
    // reach the children as one tick of 16000, and a source counting frames advances by 1, not 2.
    if (IsBuiltin()) {
        pendingDelta += delta;
        return;
    }
    lastDelta = delta;
    // Only the source's own state matters here: children are ticked below even when this one is
    // not active.
    if (state == TSSTATE_ACTIVE) elapsed += units == TSUNITS_SECONDS ? delta : 1;
    for (int32_t i = 0; i < childCount; ++i) children[i]->Tick(delta);
}

void TimeSource::PropagateTick()
{
    // Cleared before the children are ticked, so no time is handed on twice.
    const int64_t d = pendingDelta;
    pendingDelta = 0;
    for (int32_t i = 0; i < childCount; ++i) children[i]->Tick(d);
}

// Fires the due children and then descends into each. It works on a snapshot of child ids, so a
// child added to this source during the pass waits for the next one.
void TimeSource::Process()
{
    if (s_processDepth >= int32_t(s_snapshots.size())) s_snapshots.emplace_back();
    std::vector<int32_t>& ids = s_snapshots[size_t(s_processDepth)];
    ids.clear();
    for (int32_t i = 0; i < childCount; ++i) ids.push_back(children[i]->id);
    ++s_processDepth;
    // By id, not by pointer: a callback may destroy a sibling, whose memory
    // a new source could then take. The list rarely changes during a pass,
    // so each child is looked for where the previous one was found first.
    int32_t hint = 0;
    auto find = [&](int32_t childId) {
        // In an unchanged list the hint hits at once and each lookup is constant; otherwise
        // ChildIndex searches the whole list.
        const int32_t at = hint < childCount && children[hint]->id == childId ? hint : ChildIndex(childId);
        if (at >= 0) hint = at;
        return at;
    };
    // The snapshot is indexed afresh each time because a nested Process may grow s_snapshots and
    // move its elements, which would leave the reference ids dangling.
    for (size_t k = 0; k < s_snapshots[size_t(s_processDepth - 1)].size(); ++k) {
        const int32_t childId = s_snapshots[size_t(s_processDepth - 1)][k];
        int32_t at = find(childId);
        // The child was removed by a callback earlier in this pass.
        if (at < 0) continue;
        TimeSource* c = children[at];
        // Marked before its turn came, so it is deleted without firing. The hint stays put, since
        // the next child has moved into that slot.
        if (c->destroyPending) {
            RemoveChild(c);
            continue;
        }
        if (c->state == TSSTATE_ACTIVE && FiresNow(c)) c->Fire();
        c->Process();
        // Callbacks of the child or its subtree may have changed this list, so the old position
        // cannot be relied on.
        at = find(childId);
        if (at < 0) continue;
        if (children[at]->destroyPending)
            RemoveChild(children[at]);
        else
            hint = at + 1;
    }
    --s_processDepth;
}

// Searches parents before children, so if callbacks are nested within one subtree, the outermost
// source is returned.
TimeSource* TimeSource::FindRunning()
{
    if (running) return this;
    for (int32_t i = 0; i < childCount; ++i)
        if (TimeSource* r = children[i]->FindRunning()) return r;
    return nullptr;
}

// Only sets flags; the deletion happens when Process of the parent reaches the source. A built-in
// root is not marked itself, but its children are, whatever subtree says.
void TimeSource::MarkForDestroy(bool subtree)
{
    if (!IsBuiltin()) destroyPending = true;
    if (subtree || IsBuiltin())
        for (int32_t i = 0; i < childCount; ++i) children[i]->MarkForDestroy(true);
}

void TimeSource::SetSubtreeState(int32_t s)
{
    state = s;
    for (int32_t i = 0; i < childCount; ++i) children[i]->SetSubtreeState(s);
}

void TimeSource::Start()
{
    // A user source that has used up its repetitions starts over from zero. One stopped midway
    // keeps its elapsed time and remaining count and simply resumes.
    if (kind == TSKIND_USER && repsLeft == 0) {
        repsLeft = repetitions;
        elapsed = 0;
    }
    SetSubtreeState(TSSTATE_ACTIVE);
}

// All bookkeeping is done before the callback runs, so a callback that restarts or reconfigures
// its own source does not have its changes overwritten afterwards.
void TimeSource::Fire()
{
    ++repsCompleted;
    // An endless source has repsLeft -1, which is neither reduced here nor equal to 0 below.
    if (repsLeft > 0) --repsLeft;
    if (repsLeft == 0) {
        // A call-later source is finished for good and is removed by the Process pass that fired
        // it. Other sources stay, stopped, and can be started again.
        if (kind == TSKIND_CALL_LATER)
            destroyPending = true;
        else {
            state = TSSTATE_STOPPED;
            elapsed = period;
        }
    } else {
        // An early fire leaves a negative elapsed: the rest of this period
        // is owed to the next one.
        elapsed = elapsed < period ? elapsed - period : (period > 0 ? elapsed % period : 0);
    }
    running = true;
    // [0] the callback, then the arguments; released and unrooted however
    // the call ends.
    struct Firing {
        std::vector<RValue> values;
        explicit Firing(size_t n) : values(n)
        {
            for (RValue& v : values) RValue_SetUndefined(&v);
            s_firing.push_back(&values);
        }
        ~Firing()
        {
            s_firing.pop_back();
            for (RValue& v : values) RValue_Free(&v);
        }
    } call(size_t(argCount) + 1);
    RValue_Copy(&call.values[0], &callback);
    for (int32_t i = 0; i < argCount; ++i) RValue_Copy(&call.values[size_t(i) + 1], &args[i]);
    const int32_t n = argCount;
    RValue result;
    RValue_SetUndefined(&result);
    VM_CallValue(&call.values[0], g_GlobalObject, g_GlobalObject, n, call.values.data() + 1, &result);
    RValue_Free(&result);
    running = false;
}

bool TimeSource::Configure(double p, int32_t u, const RValue* cb, const RValue* argArray, int64_t reps, int32_t exp,
                           bool checkExtras)
{
    if (u != TSUNITS_SECONDS && u != TSUNITS_FRAMES) {
        VM_Error("Illegal time source unit type: %d", u);
        if (g_ErrorsSuppressed) {
            QV_DEBUG_LOG("Error: Time source units were invalid and so the period could not be validated.\n");
            VM_Error("Illegal time source unit type: %d", u);
        }
        return false;
    }
    if (u == TSUNITS_FRAMES) {
        if (p < 1.0)
            QV_DEBUG_LOG("Warning: Frame-based time source period was too low and will be clipped (min: 1).\n");
        else if (p != std::floor(p))
            QV_DEBUG_LOG("Warning: Non-integral period for a frame-based time source will be converted to an "
                         "integer.\n");
    } else if (p < 1e-6) {
        QV_DEBUG_LOG("Warning: Second-based time source period was too low and will be clipped (min: 1e-6).\n");
    }
    if (!Function_IsCallable(cb)) {
        VM_Error("Time source callback must be a method or function");
        return false;
    }
    const RefArray* array = nullptr;
    if (checkExtras) {
        if (argArray != nullptr) {
            if (RValue_GetKind(argArray) != VALUE_ARRAY || argArray->arr == nullptr) {
                VM_Error("Time source callback arguments must be an array");
                return false;
            }
            array = argArray->arr;
        }
        if (reps == 0 || reps < -1) {
            VM_Error("Illegal time source repetition value: %lld", static_cast<long long>(reps));
            return false;
        }
        if (exp != TSEXPIRY_NEAREST && exp != TSEXPIRY_AFTER) {
            VM_Error("Illegal time source expiry type: %d", exp);
            return false;
        }
    }
    // fmax also turns a NaN period into the minimum rather than into an
    // undefined conversion.
    const double scaled = u == TSUNITS_SECONDS ? std::fmax(p, 1e-6) * 1000000.0 : std::fmax(p, 1.0);
    period = scaled > 9.223372036854775e18 ? kPeriodCeiling : static_cast<int64_t>(scaled);
    units = u;
    repetitions = reps;
    expiry = exp;
    RValue_Free(&callback);
    RValue_Copy(&callback, cb);
    FreeArgs(this);
    if (array != nullptr && array->length > 0) {
        args = static_cast<RValue*>(QV_ALLOC(sizeof(RValue) * size_t(array->length)));
        for (int32_t i = 0; i < array->length; ++i) RValue_Copy(&args[i], &array->elements[i]);
        argCount = array->length;
    }
    SetSubtreeState(TSSTATE_INITIAL);
    repsLeft = repetitions;
    elapsed = 0;
    repsCompleted = 0;
    return true;
}

TimeSource* TimeSource::FindInSubtree(int32_t wanted)
{
    if (id == wanted) return this;
    for (int32_t i = 0; i < childCount; ++i)
        if (TimeSource* s = children[i]->FindInSubtree(wanted)) return s;
    return nullptr;
}

// ---------------------------------------------------------------------------

void TimeSource_FreeAll()
{
    delete s_global;
    delete s_game;
    delete s_callLater;
    s_global = s_game = s_callLater = nullptr;
    delete s_map;
    s_map = nullptr;
    s_nextId = 0;
}

void TimeSource_InitAll()
{
    TimeSource_FreeAll();
    s_map = new TimeSourceMap();
    g_ReferenceServices.timeSourceExists = [](int32_t id) { return TimeSource_Find(id) != nullptr; };
    s_global = new TimeSource(TSKIND_STATELESS_BUILTIN, s_nextId++, nullptr);
    s_game = new TimeSource(TSKIND_STATEFUL_BUILTIN, s_nextId++, nullptr);
    s_callLater = new TimeSource(TSKIND_STATELESS_BUILTIN, s_nextId++, nullptr);
    s_game->state = TSSTATE_ACTIVE;
    s_map->Insert(s_global->id, s_global);
    s_map->Insert(s_game->id, s_game);
    if (!s_rootProviderAdded) {
        GC_AddRootProvider(PushRoots);
        s_rootProviderAdded = true;
    }
}

TimeSource* TimeSource_Find(int32_t id)
{
    if (s_map == nullptr) return nullptr;
    TimeSource** s = s_map->FindValue(id);
    return s != nullptr ? *s : nullptr;
}

TimeSource* TimeSource_Global() { return s_global; }
TimeSource* TimeSource_Game() { return s_game; }
TimeSource* TimeSource_CallLaterParent() { return s_callLater; }
int32_t TimeSource_PeekNextId() { return s_nextId; }

int32_t TimeSource_Create(int32_t parentId, double period, int32_t units, const RValue* callback, const RValue* args,
                          int64_t repetitions, int32_t expiry)
{
    TimeSource* parent = TimeSource_Find(parentId);
    if (parent == nullptr) {
        QV_DEBUG_LOG("Error: Index %d does not correspond to an existing time source\n", parentId);
        return -1;
    }
    auto* s = new TimeSource(TSKIND_USER, -1, parent);
    if (!s->Configure(period, units, callback, args, repetitions, expiry, true)) {
        delete s;
        return -1;
    }
    // The id is taken only by a source that exists.
    s->id = s_nextId++;
    parent->AddChild(s);
    s_map->Insert(s->id, s);
    return s->id;
}

namespace {
void UnregisterSubtree(TimeSource* s)
{
    if (s->id != TIMESOURCE_GLOBAL && s->id != TIMESOURCE_GAME && s_map != nullptr) {
        TimeSource** mapped = s_map->FindValue(s->id);
        if (mapped != nullptr && *mapped == s) s_map->Remove(s->id);
    }
    for (int32_t i = 0; i < s->childCount; ++i) UnregisterSubtree(s->children[i]);
}
} // namespace

void TimeSource_Unregister(int32_t id)
{
    TimeSource* s = TimeSource_Find(id);
    if (s != nullptr) UnregisterSubtree(s);
}

void TimeSource_FrameTick(int64_t realDeltaMicros)
{
    if (s_global == nullptr) return;
    s_global->Tick(realDeltaMicros);
    s_callLater->Tick(realDeltaMicros);
}

void TimeSource_StepPhase(int64_t gameDeltaMicros)
{
    if (s_global == nullptr) return;
    s_global->PropagateTick();
    s_callLater->PropagateTick();
    s_game->Tick(gameDeltaMicros);
    s_game->PropagateTick();
    s_global->Process();
    s_callLater->Process();
    s_game->Process();
}

void TimeSource_ResetCallLater()
{
    if (s_callLater != nullptr) s_callLater->RemoveChild(s_callLater);
}

// Used by the builtins.
int32_t TimeSource_TakeId() { return s_nextId++; }
