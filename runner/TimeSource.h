// Time sources: scripts' timers, in seconds of real or game time or in
// steps, forming a tree under three built-ins. The global source (id 0)
// follows real time, the game source (id 1) the game's delta time, and a
// hidden parent (id 2) holds the sources made by call_later. Ids come from
// one counter and are never reused.
//
// Main thread only; callbacks run inside the step.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

constexpr int32_t TIMESOURCE_GLOBAL = 0;
constexpr int32_t TIMESOURCE_GAME = 1;
constexpr int32_t TIMESOURCE_CALL_LATER = 2;

enum TimeSourceKind : int32_t {
    TSKIND_STATELESS_BUILTIN = 0, // global source, call_later parent
    TSKIND_STATEFUL_BUILTIN = 1,  // game source
    TSKIND_USER = 2,
    TSKIND_CALL_LATER = 3,
};
enum TimeSourceState : int32_t { TSSTATE_INITIAL = 0, TSSTATE_ACTIVE = 1, TSSTATE_PAUSED = 2, TSSTATE_STOPPED = 3 };
enum TimeSourceUnits : int32_t { TSUNITS_SECONDS = 0, TSUNITS_FRAMES = 1 };
enum TimeSourceExpiry : int32_t { TSEXPIRY_NEAREST = 0, TSEXPIRY_AFTER = 1 };

class TimeSource {
public:
    TimeSource(int32_t kind, int32_t id, TimeSource* parent);
    // Drops the callback and the arguments and destroys every child.
    ~TimeSource();
    TimeSource(const TimeSource&) = delete;
    TimeSource& operator=(const TimeSource&) = delete;

    bool IsBuiltin() const { return kind <= TSKIND_STATEFUL_BUILTIN; }
    // Built-ins are their own parent.
    TimeSource* GetParent() { return IsBuiltin() ? this : parent; }
    // Destroys one child and takes it off the list; a built-in passed
    // itself destroys all its children.
    void RemoveChild(TimeSource* child);
    void Tick(int64_t delta);
    // Hands the pending delta of a built-in down and clears it.
    void PropagateTick();
    void Process();
    TimeSource* FindRunning();
    void MarkForDestroy(bool subtree);
    void Start();
    void Fire();
    // Validates and stores a configuration (script errors for bad values).
    // `args` null: no arguments; `checkExtras` false skips the argument,
    // repetition and expiry checks (the four-argument reconfigure).
    bool Configure(double period, int32_t units, const RValue* callback, const RValue* args, int64_t repetitions,
                   int32_t expiry, bool checkExtras);
    TimeSource* FindInSubtree(int32_t id);
    void SetSubtreeState(int32_t state);

    int32_t kind;
    int32_t id;
    int32_t state = TSSTATE_INITIAL;
    int64_t pendingDelta = 0; // built-ins
    int64_t lastDelta = 0;    // user and call_later sources
    int64_t elapsed = 0;
    int64_t period = 0;
    int32_t units = TSUNITS_SECONDS;
    int32_t expiry = TSEXPIRY_AFTER;
    int64_t repetitions = 1;
    int64_t repsLeft = 1;
    int64_t repsCompleted = 0;
    RValue callback;
    RValue* args = nullptr;
    int32_t argCount = 0;
    bool running = false;
    bool destroyPending = false;
    TimeSource* parent;
    TimeSource** children = nullptr;
    int32_t childCount = 0;
    int32_t childCapacity = 0;

    void AddChild(TimeSource* child);
    int32_t ChildIndex(int32_t childId) const;
};

// Creates the id map and the three built-ins (the game source active).
// Calling it again first frees everything.
void TimeSource_InitAll();
void TimeSource_FreeAll();
// The source of an id in the map (global, game and user sources), or null.
TimeSource* TimeSource_Find(int32_t id);
TimeSource* TimeSource_Global();
TimeSource* TimeSource_Game();
TimeSource* TimeSource_CallLaterParent();
// New user source; -1 after "Error: Index %d does not correspond to an
// existing time source\n" for a missing parent, or after a configuration
// error.
int32_t TimeSource_Create(int32_t parentId, double period, int32_t units, const RValue* callback, const RValue* args,
                          int64_t repetitions, int32_t expiry);
// Removes the id and its descendants' ids from the map (0 and 1 stay).
void TimeSource_Unregister(int32_t id);
// Takes the next id (call_later sources).
int32_t TimeSource_TakeId();
// Next id the counter hands out (tests).
int32_t TimeSource_PeekNextId();

// The frame loop's entry, once per frame: the real time since the previous
// frame in microseconds goes to the global source and the call_later parent.
void TimeSource_FrameTick(int64_t realDeltaMicros);
// The time-source phase of the step: propagate the real time, tick the
// game source with the step's delta_time (microseconds), fire what is due.
void TimeSource_StepPhase(int64_t gameDeltaMicros);
// Game teardown: destroys every call_later source.
void TimeSource_ResetCallLater();

// Registers the "Time.." builtins in their table order (time_source_create ..
// call_cancel).
void TimeSourceBuiltins_Register();
