// Timelines: lists of moments (a step number and the code to run when an
// instance's timeline position passes it), read from the TMLN chunk or made
// by scripts, and the per-step advance of every running timeline.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "game/DynamicArray.h"
#include "game/Object.h" // CEvent, EV_TIMELINE_MOMENT: the type moments run under

class ChunkView;
class CInstance;

class CTimeline {
public:
    CTimeline() = default;
    virtual ~CTimeline();
    CTimeline(const CTimeline&) = delete;
    CTimeline& operator=(const CTimeline&) = delete;

    // Empties the timeline: script entries are dropped, events and their
    // code freed, the times emptied.
    void Clear();
    void SetMomentCount(int32_t n);
    int32_t MomentCount() const { return times.length; }
    // Drops one moment (its code released) from both lists.
    void RemoveMoment(int32_t index);
    // A moment running the function at `step`, in step order; false (no
    // change) when a moment has that step already.
    bool AddScript(int32_t step, int32_t functionId);

    // An entry is a CEvent*, or a script id tagged with bit 0 (id * 2 + 1).
    static bool IsScriptEntry(const CEvent* entry) { return (reinterpret_cast<uintptr_t>(entry) & 1u) != 0; }
    static CEvent* ScriptEntry(int32_t scriptId)
    {
        return reinterpret_cast<CEvent*>(static_cast<uintptr_t>(static_cast<intptr_t>(scriptId) * 2 + 1));
    }

    PointerArray<CEvent> moments; // released by Clear (events are not plain blocks)
    CDynamicArray<int32_t> times; // ascending, kept so by their producers
};

// The timeline table and its parallel name table (names from the chunk
// point into the game-data image).
extern PointerArray<CTimeline> g_Timelines;
extern CDynamicArray<const char*> g_TimelineNameTable;

// Reads the chunk, replacing the tables. False (tables empty) when a record,
// a name or a moment list does not lie inside the file.
bool TMLN_Load(const ChunkView& body);
// Reads the TMLN chunk the loader kept (true without one).
bool TMLN_LoadKept();
void Timeline_SetCount(int32_t n);
void Timeline_FreeAll();
CTimeline* Timeline_Get(int32_t index);
// A new empty timeline at the end named "__newtimeline<index>"; its index.
int32_t Timeline_Add();
// Empties the slot (timeline and name); false for a missing timeline.
bool Timeline_Delete(int32_t index);
// The slot's name, "<undefined>" for a missing timeline.
const char* Timeline_NameOrUndefined(int32_t index);

// Runs one moment's code with the current event set to (type 100000,
// number = the moment's time, object = the timeline index); nothing while
// a room change is pending or for a moment that does not exist.
void Timeline_PerformMoment(CInstance* self, CInstance* other, int32_t timelineIndex, int32_t momentIndex);
// The timelines phase of the step.
void Timeline_StepAll();
