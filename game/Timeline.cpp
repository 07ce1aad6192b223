/*
 * Holds the timeline table and its names, fills them from the TMLN chunk or from script calls, and
 * runs the moments that instances pass in each step. A timeline is two parallel arrays, times and
 * entries, where an entry is either an event with code or a script id packed into the pointer.
 * Timeline_StepAll works out which moments lie between an instance's old and new position and
 * gives each to Timeline_PerformMoment. Moment code may change or delete the timeline being run,
 * so lookups are repeated by index and freeing is put off until no moment runs.
 */
#include "game/Timeline.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "game/Instance.h"
#include "game/Object.h"
#include "gamedata/GameData.h"
#include "gamedata/Loader.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"
#include "vm/Script.h"

PointerArray<CTimeline> g_Timelines(PointerArrayOwnership::VirtualDelete);
CDynamicArray<const char*> g_TimelineNameTable;

namespace {

// The error channel's name lookups read the same table.
void PublishNames()
{
    // Copies the data pointer and length, so it must be called again after each resize of the name
    // table or the error channel would read a stale block.
    g_TimelineNames = AssetNameTable{g_TimelineNameTable.data, g_TimelineNameTable.length};
}

// A moment's code may clear or delete its own timeline while it runs: the
// events released meanwhile are freed once no moment runs any more.
int32_t s_momentDepth = 0;
std::vector<CEvent*> s_releasedWhileRunning;

// Script entries are packed numbers, not heap objects, and must never reach delete. An event
// released while a moment runs is queued, since its code may be the code that is executing.
void ReleaseEvent(CEvent* e)
{
    if (e == nullptr || CTimeline::IsScriptEntry(e)) return;
    if (s_momentDepth > 0) {
        s_releasedWhileRunning.push_back(e);
        return;
    }
    delete e->code;
    delete e;
}

} // namespace

CTimeline::~CTimeline() { Clear(); }

void CTimeline::RemoveMoment(int32_t index)
{
    const int32_t m = MomentCount();
    if (index < 0 || index >= m) return;
    ReleaseEvent(moments.Get(uint64_t(index)));
    for (int32_t i = index; i + 1 < m; ++i) {
        moments[uint64_t(i)] = moments.Get(uint64_t(i) + 1);
        times[i] = times[i + 1];
    }
    // After the shift the last slot repeats the pointer before it, so it is emptied before the
    // array shrinks and a live event is not dropped with it.
    moments[uint64_t(m) - 1] = nullptr;
    moments.SetLength(uint64_t(m) - 1);
    times.SetLength(m - 1);
}

bool CTimeline::AddScript(int32_t step, int32_t functionId)
{
    const int32_t m = MomentCount();
    // Ends as the slot after the last smaller time, which keeps the times ascending: step 20 into
    // 10, 30 gives slot 1. A step already present returns false with nothing changed.
    int32_t at = 0;
    for (int32_t i = 0; i < m; ++i) {
        if (times[i] == step) return false;
        if (times[i] < step) at = i + 1;
    }
    moments.SetLength(uint64_t(m) + 1);
    // Runs from the end down so that each entry is moved before its slot is overwritten.
    for (int32_t i = m; i > at; --i) moments[uint64_t(i)] = moments.Get(uint64_t(i) - 1);
    moments[uint64_t(at)] = ScriptEntry(functionId);
    times.Insert(at, step);
    return true;
}

void CTimeline::Clear()
{
    for (uint64_t i = moments.Count(); i-- > 0;) {
        ReleaseEvent(moments.Get(i));
        moments[i] = nullptr;
    }
    moments.Clear();
    times.SetLength(0);
}

// Resizes the entries only; the caller must give times the same length. New slots are for the
// caller to fill, and a negative count means zero.
void CTimeline::SetMomentCount(int32_t n)
{
    for (uint64_t i = uint64_t(n > 0 ? n : 0); i < moments.Count(); ++i) {
        ReleaseEvent(moments.Get(i));
        moments[i] = nullptr;
    }
    moments.SetLength(uint64_t(n > 0 ? n : 0));
}

void Timeline_SetCount(int32_t n)
{
    const int32_t count = n > 0 ? n : 0;
    g_Timelines.SetLength(uint64_t(count));
    // Names of dropped slots are never engine copies from the chunk, and
    // SetLength frees those that are.
    g_TimelineNameTable.SetLength(count);
    PublishNames();
}

void Timeline_FreeAll()
{
    g_Timelines.SetLength(0);
    g_TimelineNameTable.SetLength(0);
    PublishNames();
}

int32_t Timeline_Add()
{
    const int32_t index = int32_t(g_Timelines.Count());
    const int32_t old = g_TimelineNameTable.length;
    // The name table may be shorter than the timeline table, so the new slots are set to null
    // before any of them is read.
    if (old < index + 1) {
        g_TimelineNameTable.SetLength(index + 1);
        for (int32_t i = old; i <= index; ++i) g_TimelineNameTable[i] = nullptr;
    }
    const char* previous = g_TimelineNameTable[index];
    // Only blocks from the engine's allocator may be freed; other names belong to someone else.
    if (previous != nullptr && DynamicArray_IsEngineBlock(previous)) QV_FREE(const_cast<char*>(previous));
    // The longest name, 13 characters and a ten-digit index with its terminator, takes 24 bytes
    // and fits.
    char text[32];
    const int n = snprintf(text, sizeof text, "__newtimeline%d", index);
    auto* name = static_cast<char*>(QV_ALLOC(uint64_t(n) + 1));
    memcpy(name, text, size_t(n) + 1);
    g_TimelineNameTable[index] = name;
    g_Timelines.SetLength(uint64_t(index) + 1);
    g_Timelines[uint64_t(index)] = new CTimeline();
    PublishNames();
    return index;
}

bool Timeline_Delete(int32_t index)
{
    if (Timeline_Get(index) == nullptr) return false;
    g_Timelines.ReleaseElement(uint64_t(index));
    if (index < g_TimelineNameTable.length) {
        const char* name = g_TimelineNameTable[index];
        if (name != nullptr && DynamicArray_IsEngineBlock(name)) QV_FREE(const_cast<char*>(name));
        // The name slot is emptied rather than removed, so the names of later timelines keep their
        // indices.
        g_TimelineNameTable[index] = nullptr;
    }
    PublishNames();
    return true;
}

const char* Timeline_NameOrUndefined(int32_t index)
{
    // A missing timeline reads "<undefined>", while one that exists without a name gives an empty
    // string.
    if (Timeline_Get(index) == nullptr || index >= g_TimelineNameTable.length) return "<undefined>";
    const char* name = g_TimelineNameTable[index];
    return name != nullptr ? name : "";
}

CTimeline* Timeline_Get(int32_t index)
{
    return index >= 0 && uint64_t(index) < g_Timelines.Count() ? g_Timelines.Get(uint64_t(index)) : nullptr;
}

bool TMLN_Load(const ChunkView& v)
{
    uint32_t n = 0;
    // The chunk body is a count followed by that many 32-bit record offsets, starting at byte 4.
    // On a bad list the old table is dropped too, so a failed load leaves no timelines.
    if (!v.List(0, 4, &n)) {
        v.U32(0, &n);
        Loader_ChunkError(v.Chunk(), "a list of %u timelines does not fit in a body of %u bytes", n, v.Length());
        Timeline_FreeAll();
        return false;
    }
    Timeline_FreeAll();
    Timeline_SetCount(int32_t(n));
    const GameData& data = v.Data();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t record = 0;
        v.U32(4 + uint64_t(i) * 4, &record);
        // A zero offset is an empty slot; it keeps its index so later timelines are not
        // renumbered.
        if (record == 0) continue;
        uint32_t nameRef = 0, m = 0;
        const char* name = nullptr;
        // A record is a name reference, a moment count and then eight bytes per moment, a time and
        // an event offset. For a record at 1000 the first pair is at 1008 and 1012, the second at
        // 1016 and 1020. The whole range is checked in 64 bits before anything is allocated for
        // the record.
        bool ok = data.U32(record, &nameRef) && data.Text(nameRef, &name) && data.U32(uint64_t(record) + 4, &m) &&
                  data.InFile(uint64_t(record) + 8, uint64_t(m) * 8);
        if (!ok) {
            Loader_ChunkError(v.Chunk(), "timeline %u at offset %u runs past the end of the file or names outside it",
                              i, record);
            Timeline_FreeAll();
            return false;
        }
        auto* t = new CTimeline();
        t->SetMomentCount(int32_t(m));
        t->times.SetLength(int32_t(m));
        for (uint32_t j = 0; j < m; ++j) {
            uint32_t time = 0, eventData = 0;
            data.U32(uint64_t(record) + 8 + 8 * uint64_t(j), &time);
            data.U32(uint64_t(record) + 12 + 8 * uint64_t(j), &eventData);
            t->times[int32_t(j)] = int32_t(time);
            auto* e = new CEvent();
            // Marks the event as belonging to no object.
            e->objectIndex = -1;
            e->Init(data, eventData);
            t->moments[j] = e;
        }
        g_Timelines[i] = t;
        g_TimelineNameTable[int32_t(i)] = name;
    }
    PublishNames();
    return true;
}

bool TMLN_LoadKept()
{
    const KeptChunk* kept = GameData_FindKept(ChunkTag("TMLN"));
    // A game without this chunk is not an error; the table stays as it is.
    if (kept == nullptr) return true;
    GameChunk chunk;
    chunk.tag = kept->tag;
    memcpy(chunk.name, "TMLN", 5);
    chunk.body = uint32_t(kept->body - g_GameData.Base());
    chunk.start = chunk.body - 8;
    chunk.length = kept->length;
    return TMLN_Load(ChunkView(g_GameData, chunk));
}

void Timeline_PerformMoment(CInstance* self, CInstance* other, int32_t timelineIndex, int32_t momentIndex)
{
    // Once a room change is pending, the remaining moments of the same window are skipped as well.
    if (g_PendingRoomChange != ROOM_CHANGE_NONE) return;
    CTimeline* t = Timeline_Get(timelineIndex);
    if (t == nullptr || momentIndex < 0 || momentIndex >= t->MomentCount()) return;
    CEvent* entry = t->moments.Get(uint64_t(momentIndex));
    if (entry == nullptr) return;
    const int32_t savedType = g_CurrentEventType;
    const int32_t savedNumber = g_CurrentEventNumber;
    const int32_t savedObject = g_CurrentEventObject;
    // While a moment runs, the event globals carry the timeline index as the object and the
    // moment's time as the number.
    g_CurrentEventObject = timelineIndex;
    g_CurrentEventNumber = t->times[momentIndex];
    g_CurrentEventType = EV_TIMELINE_MOMENT;
    struct Restore {
        int32_t type, number, object;
        ~Restore()
        {
            g_CurrentEventType = type;
            g_CurrentEventNumber = number;
            g_CurrentEventObject = object;
        }
    } restore{savedType, savedNumber, savedObject};
    struct Depth {
        Depth() { ++s_momentDepth; }
        ~Depth()
        {
            // Only the outermost moment empties the queue. The depth is zero by then, so
            // ReleaseEvent deletes instead of queueing again, and the swap keeps the list being
            // walked apart from the shared one.
            if (--s_momentDepth > 0) return;
            std::vector<CEvent*> released;
            released.swap(s_releasedWhileRunning);
            for (CEvent* e : released) ReleaseEvent(e);
        }
    } depth;
    if (CTimeline::IsScriptEntry(entry)) {
        // The shift drops the tag bit that marks a script entry. Ids below 100000 are raised to
        // the script range, so 7 runs as 100007.
        const int32_t s = static_cast<int32_t>(reinterpret_cast<intptr_t>(entry) >> 1);
        RValue result;
        RValue_SetUndefined(&result);
        Script_Perform(s < 100000 ? s + 100000 : s, reinterpret_cast<CScriptObject*>(self),
                       reinterpret_cast<CScriptObject*>(other), 0, &result, nullptr);
        RValue_Free(&result);
    } else {
        entry->Execute(self, other);
    }
}

namespace {

// First index whose time is >= x (count when none): the window bounds.
int32_t FirstAtOrAbove(const CTimeline* t, double x)
{
    const int32_t m = t->times.length;
    for (int32_t i = 0; i < m; ++i)
        if (double(t->times.data[i]) >= x) return i;
    return m;
}

// First index whose time is > x (count when none).
int32_t FirstAbove(const CTimeline* t, double x)
{
    const int32_t m = t->times.length;
    for (int32_t i = 0; i < m; ++i)
        if (double(t->times.data[i]) > x) return i;
    return m;
}

} // namespace

void Timeline_StepAll()
{
    // Keeps the value from before the increment. An instance stamped with the raised counter while
    // the loop runs is above pass and waits for the next step.
    const int64_t pass = g_EventPassCounter++;
    if (g_RoomInstances == nullptr) return;
    for (CInstance* inst = g_RoomInstances->active.first; inst != nullptr;) {
        // Destroyed instances stay linked until the draw pass, so the next
        // link is still good after the moments ran.
        CInstance* next = inst->next;
        CInstance* self = inst;
        inst = next;
        if ((self->instanceFlags & IF_GONE_MASK) != 0 || self->eventPassStamp > pass) continue;
        if ((self->instanceFlags & IF_TIMELINE_RUNNING) == 0 || self->pathState == nullptr) continue;
        const int32_t index = self->pathState->timelineIndex;
        CTimeline* t = Timeline_Get(index);
        if (t == nullptr || t->moments.Count() == 0) continue;

        const float p = self->pathState->timelinePosition;
        const float q = self->pathState->timelinePositionPrevious;
        const float s = self->pathState->timelineSpeed;
        // Time runs from p to next_p. With times 0, 10, 20, position 10 and speed 1 the window
        // [10, 11) runs the moment at 10, and the next step starts at 11 without repeating it.
        const float next_p = s == 0.0f ? p : p + s;
        if (s >= 0.0f) {
            // [q, p) at speed 0 (a script moved the position), else [p, p').
            const int32_t a = FirstAtOrAbove(t, s == 0.0f ? double(q) : double(p));
            const int32_t b = FirstAtOrAbove(t, double(next_p));
            for (int32_t i = a; i < b; ++i) Timeline_PerformMoment(self, self, index, i);
        } else {
            // Backwards, the mirror of the forward window: (p', p], highest
            // moment first. Every moment is passed exactly once.
            const int32_t high = FirstAbove(t, double(p)) - 1;
            const int32_t low = FirstAbove(t, double(next_p));
            for (int32_t i = high; i >= low; --i) Timeline_PerformMoment(self, self, index, i);
        }
        PathState* st = self->EnsurePathState();
        // Advances only if the moments left the position alone; a position set by their code wins.
        if (st->timelinePosition == p) st->timelinePosition = next_p;
        // Lets the next step at speed 0 see a jump: moved from 5 to 12, it runs the moments in [5,
        // 12).
        st->timelinePositionPrevious = p;
        if ((self->instanceFlags & IF_TIMELINE_LOOP) != 0) {
            // Looked up afresh because a moment may have switched or deleted the timeline.
            CTimeline* now = Timeline_Get(st->timelineIndex);
            const int32_t m = now != nullptr ? now->times.length : 0;
            if (m > 0) {
                const double last = double(now->times.data[m - 1]);
                // Wraps only past the end, so a position exactly on the last time still runs that
                // moment in the next step. With the last time at 20 and speed 1, 20 advances to 21
                // and then becomes 0.
                if (s >= 0.0f && double(st->timelinePosition) > last)
                    st->timelinePosition = 0.0f;
                else if (s < 0.0f && st->timelinePosition < 0.0f)
                    st->timelinePosition = float(last);
            }
        }
    }
}
