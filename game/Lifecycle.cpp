/*
 * Takes a game from its first room to its teardown and moves it between rooms. Room_Switch ends
 * the current room and starts the next; between the two, surviving instances wait in a carry list
 * that Room_End fills and Room_Start empties into the new room. g_PendingRoomChange ties the parts
 * together: game code only records a wish there, and the start and end steps set it aside or act
 * on it. Deferred changes and destroyed instances are settled after a batch of events, not during
 * it. Persistent rooms stay in g_LiveRooms and are re-entered without running their creation steps
 * again.
 */
#include "graphics/device/RenderStateManager.h"
#include "game/Lifecycle.h"

#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "game/CollisionTrees.h"
#include "game/Event.h"
#include "game/Instance.h"
#include "game/InstanceCreate.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/RoomCameras.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/LayerScripts.h"
#include "gamedata/Loader.h"
#include "gamedata/DebugSymbols.h"
#include "runner/TimeSource.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "graphics/device/DrawBuiltins.h"
#include "graphics/device/DrawState.h"
#include "graphics/fonts/SpriteFontDraw.h"
#include "vm/NeighbourServices.h"
#include "vm/ScriptObject.h"
#include "vm/VariableAccess.h"

bool g_RunnerRunning = false;
int32_t g_ExitCode = 0;
// Null between Room_End and the next Room_Start, which makes a new one.
CInstance* g_InternalInstance = nullptr;
bool g_EndScriptsRunning = false;

namespace {

// Carried instances. Layer names would go beside them; there are no layers
// yet, so every carried instance goes back on no layer.
std::vector<CInstance*> s_carry;
// Counts the slots in use, not the instances: s_carry may be longer, and a slot below the count
// may be null once its instance was placed or dropped, so loops over it test for null.
int32_t s_carryCount = 0;
// -1 once the end scripts have run.
int32_t s_endScriptCount = 0;
// While this is set the script count is not read again, which keeps the -1 of a finished run in
// force until Game_ResetEndScripts.
bool s_endScriptsKnown = false;

void ApplyAndRemove(bool roomEnding);

// Runs a code entry for an instance with an error context; a failed run is
// reported with the interpreter's last error.
void RunInstanceCode(CCode* code, CInstance* inst, bool setContext)
{
    const int32_t savedType = g_CurrentEventType, savedNumber = g_CurrentEventNumber,
                  savedObject = g_CurrentEventObject;
    // With setContext the code sees itself as part of the pre-create event of the instance's
    // object, and the old context returns afterwards. Without it the code runs in whatever event
    // context is current.
    if (setContext) {
        g_CurrentEventObject = inst->objectIndex;
        g_CurrentEventType = EV_PRECREATE;
        g_CurrentEventNumber = 0;
    }
    RValue result;
    RValue_SetUndefined(&result);
    Code_Execute(inst, inst, code, &result);
    RValue_Free(&result);
    if (setContext) {
        g_CurrentEventType = savedType;
        g_CurrentEventNumber = savedNumber;
        g_CurrentEventObject = savedObject;
    }
}

// Once some creation code has asked for another room, ordinary instances stop running their
// remaining steps. Instances on a UI layer, persistent ones and those of a persistent room go on,
// since they outlive the room change. For example, with room 3 pending, a plain instance in a
// plain room gets false.
bool MayRun(const CInstance* inst)
{
    return (inst->instanceFlags & IF_ON_UI_LAYER) || g_PendingRoomChange == ROOM_CHANGE_NONE ||
           (inst->instanceFlags & IF_PERSISTENT) || (g_RunRoom && g_RunRoom->persistent);
}

} // namespace

// Called without a null test in ApplyAndRemove, so a replacement must be a real function; the two
// hooks below may stay null.
void (*g_ApplyDeferredChanges)() = Room_ApplyDeferredChanges;
void (*g_ComputeDisplaySize)() = nullptr;
void (*g_RoomEndInputHook)() = nullptr;
LayerEffectHooks g_LayerEffectHooks;

namespace {
// Deferred changes are applied before destroyed instances are removed, so the removal works on the
// settled state.
void ApplyAndRemove(bool roomEnding)
{
    g_ApplyDeferredChanges();
    Room_RemoveDestroyedInstances(roomEnding);
}
} // namespace

// Returns true even when no room was started. In that case g_RunnerRunning is false or
// g_PendingRoomChange holds the quit state set by Room_Goto.
bool Game_Start(bool restart)
{
    if (g_LayerEffectHooks.start) g_LayerEffectHooks.start();
    g_MainOutput.Output("Done g_EffectsManager.Init()\n");
    // The game starts from the render state saved when it was prepared.
    RenderStateManager::RestoreStates(false);
    RenderStateManager::SaveStates();
    g_MainOutput.Output("Done RenderStateManager\n");
    ObjectLists_Init();
    g_MainOutput.Output("Done ObjectLists\n");
    g_MainOutput.Output("Done Extension_Initialize\n");
    if (restart) g_FirstRoomCopied = false;
    // Only grows the table, so live rooms already in it keep their slots.
    if (g_LiveRooms.Count() < g_RoomTemplates.Count()) g_LiveRooms.SetLength(g_RoomTemplates.Count());
    if (s_carryCount > 0) {
        g_MainOutput.Output("Doing Persistent Instances\n");
        for (int32_t i = 0; i < s_carryCount; ++i) {
            CInstance* inst = s_carry[i];
            if (inst == nullptr) continue;
            // A fresh start drops every carried instance. A restart drops just the persistent
            // ones; the rest, carried for their UI layer, keep their slots for Room_Start to
            // place.
            if (!restart || (inst->instanceFlags & IF_PERSISTENT)) {
                s_carry[i] = nullptr;
                Room_DropInstance(inst);
            }
        }
        g_MainOutput.Output("Done Persistent Instances\n");
    }
    // After a restart the count must stay, or the instances kept above would never reach the first
    // room.
    if (!restart) s_carryCount = 0;
    // Without a chosen room the first of the room order is taken, or -1 if the order is empty. A
    // room index that is already pending is kept and becomes the starting room.
    if (g_PendingRoomChange == ROOM_CHANGE_NONE || g_PendingRoomChange == ROOM_CHANGE_RESTART) {
        g_PendingRoomChange = (g_RoomOrder.length == 0) ? -1 : g_RoomOrder[0];
    } else if (g_PendingRoomChange == ROOM_CHANGE_END || g_PendingRoomChange == ROOM_CHANGE_QUIT_AFTER_ERROR) {
        g_DebugOutput.Output("Game ended before loading first room\n");
        g_RunnerRunning = false;
        return true;
    }
    g_MainOutput.Output("About to startroom\n");
    if (!Room_Exists(g_PendingRoomChange)) {
        // A game without rooms (or whose first room is missing) cannot run.
        Room_Goto(g_PendingRoomChange);
        return true;
    }
    Room_Start(g_PendingRoomChange, true);
    // Room_Start resets the pending change first, so an index found here was asked for by code
    // that ran during the start. One switch is made; a request made during that second start stays
    // pending.
    if (g_PendingRoomChange >= 0) Room_Switch(g_PendingRoomChange);
    return true;
}

// Starts the room at index, which must have a template unless the room is already live. The order
// matters: instances are registered before the collision trees are rebuilt, and carried ones are
// placed before any creation event runs.
void Room_Start(int32_t index, bool gameStart)
{
    // Cleared first so that MayRun reacts only to room changes requested during this start.
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    if (gameStart) IO_Clear();
    if (g_LiveRooms.Count() < uint64_t(index) + 1) g_LiveRooms.SetLength(uint64_t(index) + 1);
    g_CurrentRoomIndex = index;
    bool reentered = false;
    // A filled slot is a persistent room left earlier; Room_End empties the slot of any other
    // room.
    if (g_LiveRooms[uint64_t(index)] != nullptr) {
        CRoom* room = g_LiveRooms[uint64_t(index)];
        Room_SetCurrent(room);
        // Undoes what Room_End did on leaving: the instances return to their objects' lists and to
        // the id map. The tree bit is cleared because the old trees are gone, and a stale bit
        // would claim membership in the new ones.
        for (CInstance* inst = room->lists.active.first; inst != nullptr; inst = inst->next) {
            if (inst->object == nullptr) inst->object = Object_Find(inst->objectIndex);
            if (inst->object) inst->object->AddInstance(inst);
            CInstance::AddToIdMap(inst);
            inst->instanceFlags &= ~IF_IN_COLLISION_TREE;
            inst->ComputeBoundingBox(true);
        }
        // Room_End takes only active instances out of the id map, so these need just the tree bit
        // cleared.
        for (CInstance* inst = room->lists.inactive.first; inst != nullptr; inst = inst->next)
            inst->instanceFlags &= ~IF_IN_COLLISION_TREE;
        reentered = true;
    } else {
        CRoom* room = new CRoom();
        g_LiveRooms[uint64_t(index)] = room;
        Room_SetCurrent(room);
        room->Assign(g_RoomTemplates[uint64_t(index)], true);
        RoomCameras_CopyFromTemplate(room, g_RoomTemplates[uint64_t(index)]);
    }
    Collision_RebuildTrees(true);
    CRoom* room = g_RunRoom;
    if (g_InternalInstance == nullptr) {
        g_InternalInstance = new CInstance(0.0f, 0.0f, 0, Object_InternalIndex(), false);
    }
    RoomCameras_Start(room);
    if (g_ComputeDisplaySize) g_ComputeDisplaySize();
    CLayerManager::PendingLayersFlush(room);
    // Runs before the layer data is built, so carried instances are already in the room's lists by
    // then.
    Room_PlaceCarriedInstances();
    CLayerManager::BuildRuntimeData(room);
    if (g_ParticleElementHooks.roomStart != nullptr) g_ParticleElementHooks.roomStart();
    if (!reentered) {
        // The creation steps may run code that changes the order list.
        const std::vector<int32_t> order = room->creationOrder;
        // Walks ids, not pointers, and looks each one up again, because the creation code of one
        // instance can destroy another that is still to come.
        for (int32_t id : order) {
            CInstance* inst = CInstance::Find(id);
            if (inst == nullptr) continue;
            // This instance came from the previous room or took over a carried state, so its
            // creation steps must not run a second time. The mark is used up here.
            if (inst->instanceFlags & IF_RESTORED) {
                inst->instanceFlags &= ~IF_RESTORED;
                continue;
            }
            if (inst->instanceFlags & (IF_DESTROYED | IF_DESTROY_DEFERRED)) continue;
            // The fixed order is pre-create event, pre-creation code, create event, creation code.
            // MayRun is asked again before each step, as any of them may request a room change.
            if (MayRun(inst)) PerformEvent(inst, inst, inst->objectIndex, EV_PRECREATE, 0);
            if (inst->preCreationCode && MayRun(inst)) RunInstanceCode(inst->preCreationCode, inst, true);
            // Set even when MayRun held the steps back, and before the create event, so code in
            // that event already sees the instance as created.
            inst->instanceFlags |= IF_CREATED;
            if (MayRun(inst)) PerformEvent(inst, inst, inst->objectIndex, EV_CREATE, 0);
            if (inst->creationCode && MayRun(inst)) RunInstanceCode(inst->creationCode, inst, false);
        }
        // The list serves the first entry only; a persistent room that is entered again skips this
        // whole block.
        room->creationOrder.clear();
        room->creationOrder.shrink_to_fit();
    }
    ApplyAndRemove(false);
    s_carryCount = 0;
    if (gameStart) {
        // Comes after all creation steps but before the room's creation code.
        Event_PerformAll(EV_OTHER, 2);
        ApplyAndRemove(false);
    }
    // Room creation code belongs to no instance, so it runs on a fresh struct as self and other,
    // with an event context that names no object. It is skipped when a persistent room is entered
    // again.
    if (!reentered && room->creationCodeText != nullptr && room->creationCode != nullptr) {
        CScriptObject* scope = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        if (scope) Struct_InitPlain(scope);
        const int32_t savedType = g_CurrentEventType, savedNumber = g_CurrentEventNumber,
                      savedObject = g_CurrentEventObject;
        g_CurrentEventObject = -1;
        g_CurrentEventType = -2;
        g_CurrentEventNumber = -1;
        RValue result;
        RValue_SetUndefined(&result);
        Code_Execute(scope, scope, room->creationCode, &result);
        RValue_Free(&result);
        g_CurrentEventType = savedType;
        g_CurrentEventNumber = savedNumber;
        g_CurrentEventObject = savedObject;
    }
    // Sent on first entry and on re-entry alike, after all creation code.
    Event_PerformAll(EV_OTHER, 4);
    if (g_LayerEffectHooks.callMethod) g_LayerEffectHooks.callMethod("room_start");
    ApplyAndRemove(false);
}

void Room_CarryInstance(CInstance* instance)
{
    // Grows five slots at a time: with 10 of 10 in use, the next instance makes the list 15 long.
    // Duplicates are not looked for.
    if (s_carryCount >= int32_t(s_carry.size())) s_carry.resize(s_carryCount + 5, nullptr);
    s_carry[s_carryCount++] = instance;
}

// An instance counts as carried only until it is placed, because placing it nulls its slot.
bool Room_IsCarried(int32_t id)
{
    for (int32_t i = 0; i < s_carryCount; ++i)
        if (s_carry[i] && s_carry[i]->id == id) return true;
    return false;
}

// Starts a new list, so earlier entries must have been placed or dropped before. Without
// roomEnding only UI layer instances are taken; with it, persistent ones that are neither
// destroyed nor deactivated come too.
void Room_CarryPersistent(bool roomEnding)
{
    s_carryCount = 0;
    s_carry.assign(10, nullptr);
    if (g_RunRoom == nullptr) return;
    for (CInstance* inst = g_RunRoom->lists.active.first; inst != nullptr; inst = inst->next) {
        const uint32_t f = inst->instanceFlags;
        if ((f & IF_ON_UI_LAYER) ||
            (roomEnding && !(f & (IF_DESTROYED | IF_DEACTIVATED | IF_DESTROY_DEFERRED)) && (f & IF_PERSISTENT)))
            Room_CarryInstance(inst);
    }
    for (CInstance* inst = g_RunRoom->lists.inactive.first; inst != nullptr; inst = inst->next)
        if (inst->instanceFlags & IF_ON_UI_LAYER) Room_CarryInstance(inst);
    // A persistent room lives on with its lists, so carried instances must leave them now or they
    // would belong to two rooms.
    if (g_RunRoom->persistent) Room_TakeCarriedOut(g_RunRoom);
    ApplyAndRemove(true);
}

void Room_TakeCarriedOut(CRoom* room)
{
    for (int32_t i = 0; i < s_carryCount; ++i) {
        CInstance* inst = s_carry[i];
        if (inst == nullptr) continue;
        CObject* object = inst->object;
        // The carry list keeps its entries; only the room lets go of them. The object pointer is
        // put back after the removal because Room_PlaceCarriedInstances uses it to rejoin the
        // object's list.
        room->RemoveInstance(inst, false, !(inst->instanceFlags & IF_ON_UI_LAYER), true);
        inst->object = object;
    }
}

// Each carried instance either hands its state to an instance of the same id already in the room,
// or joins the room itself. Both ways end with IF_RESTORED set, which makes Room_Start skip its
// creation steps.
void Room_PlaceCarriedInstances()
{
    if (g_RunRoom == nullptr) return;
    for (int32_t i = 0; i < s_carryCount; ++i) {
        CInstance* q = s_carry[i];
        if (q == nullptr) continue;
        CInstance* p = nullptr;
        for (CInstance* a = g_RunRoom->lists.active.first; a != nullptr; a = a->next)
            if (a->id == q->id && a != q) p = a;
        // A restored twin may be a deactivated one: two of an id in the room
        // would both be in the id map.
        for (CInstance* a = g_RunRoom->lists.inactive.first; p == nullptr && a != nullptr; a = a->next)
            if (a->id == q->id && a != q) p = a;
        if (p != nullptr) {
            // A restored room that holds it already: the copy in the room
            // takes the carried state.
            p->depth = q->depth;
            // Off its layer first: clearing the bits below would leave its
            // element behind, and placing it again would then be refused.
            if (p->instanceFlags & IF_ON_LAYER) CLayerManager::RemoveInstance(g_RunRoom, p);
            p->CopyFrom(q, true);
            // The copied layer and tree bits describe the carried instance's old place, not this
            // one's, so they are reset.
            p->layer = -1;
            p->instanceFlags &= ~(IF_ON_LAYER | IF_ON_UI_LAYER | IF_GUI_SPACE | IF_IN_COLLISION_TREE);
            p->instanceFlags |= IF_RESTORED;
            // Dropped only after the copy, which still reads from it.
            Room_DropInstance(q);
        } else {
            if (q->object == nullptr) q->object = Object_Find(q->objectIndex);
            // Deactivated instances stay out of the object's list.
            if (!(q->instanceFlags & IF_DEACTIVATED) && q->object) q->object->AddInstance(q);
            q->instanceFlags |= IF_BBOX_DIRTY;
            q->MarkBBoxDirty();
            // Only a deactivated UI layer instance goes to the inactive list. Prepending reverses
            // the order: A and B, carried in that order, end up as B, A at the head.
            if ((q->instanceFlags & IF_ON_UI_LAYER) && (q->instanceFlags & IF_DEACTIVATED))
                g_RunRoom->lists.inactive.Prepend(q);
            else
                g_RunRoom->lists.active.Prepend(q);
            CInstance::AddToIdMap(q);
            // Layers belong to the room that was left, so the old layer id means nothing here. UI
            // layer instances keep theirs.
            if (!(q->instanceFlags & IF_ON_UI_LAYER)) {
                q->instanceFlags &= ~IF_ON_LAYER;
                q->layer = -1;
            }
            q->instanceFlags &= ~IF_IN_COLLISION_TREE;
            q->instanceFlags |= IF_RESTORED;
            CObject* object = q->object;
            // An object without collision flags becomes a target if any ancestor has one. If only
            // the grandparent has OF_COLLISION_EVENTS, the loop passes the parent, marks this
            // object and stops.
            if (object && !(object->flags & (OF_COLLISION_EVENTS | OF_COLLISION_TARGET))) {
                for (CObject* a = object->parent; a != nullptr; a = a->parent)
                    if (a->flags & (OF_COLLISION_EVENTS | OF_COLLISION_TARGET)) {
                        object->flags |= OF_COLLISION_TARGET;
                        break;
                    }
            }
        }
        s_carry[i] = nullptr;
    }
    s_carry.clear();
    s_carry.shrink_to_fit();
    s_carryCount = 0;
}

// Between two rooms a carried instance may be in no room's lists, so the collector has to be told
// about it here.
void Room_PushCarriedRoots()
{
    for (int32_t i = 0; i < s_carryCount; ++i)
        if (s_carry[i]) GC_PushRoot(s_carry[i]);
}

void Room_FreeCarryList()
{
    // Carried instances belong to no room any more: they go to the collector
    // with the list.
    for (int32_t i = 0; i < s_carryCount && i < int32_t(s_carry.size()); ++i)
        if (s_carry[i]) Room_DropInstance(s_carry[i]);
    s_carry.clear();
    s_carry.shrink_to_fit();
    s_carryCount = 0;
}

// Sends the end events, fills the carry list, then either parks a persistent room or frees the
// room. Does nothing without a current room. The carry list is left filled for the next Room_Start
// or Game_Start.
void Room_End(bool gameEnding)
{
    if (g_RunRoom == nullptr) return;
    CRoom* room = g_RunRoom;
    // The internal instance is made again by the next room start; the old
    // one goes to the collector like any instance that left its room.
    if (g_InternalInstance) {
        g_InternalInstance->LeaveObjectLists();
        g_InternalInstance = nullptr;
    }
    Layer_DropScriptSelf();
    ApplyAndRemove(true);
    // The pending change is set aside while the end events run and put back afterwards, so a room
    // change requested by those events is overwritten.
    const int32_t pending = g_PendingRoomChange;
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    if (g_LayerEffectHooks.callMethod) g_LayerEffectHooks.callMethod("room_end");
    Event_PerformAll(EV_OTHER, 5);
    ApplyAndRemove(true);
    if (gameEnding) {
        Event_PerformAll(EV_OTHER, 3);
        // Persistent instances are carried and not cleared with the room, so at the end of the
        // game their clean-up event is sent here. Those already gone are passed over.
        for (CInstance* inst = room->lists.active.first; inst != nullptr; inst = inst->next)
            if ((inst->instanceFlags & IF_PERSISTENT) && !(inst->instanceFlags & IF_GONE_MASK))
                Instance_PerformEvent(inst, inst, EV_CLEANUP, 0);
        ApplyAndRemove(true);
    }
    g_PendingRoomChange = pending;
    // Must come before the carry step, which looks for persistent instances in the active list
    // only and skips deactivated ones.
    Room_ReactivateInstances();
    PendingActivation_Clear();
    Room_CarryPersistent(true);
    g_InstanceActivationListsDirty = true;
    if (g_ParticleElementHooks.roomEnd != nullptr) g_ParticleElementHooks.roomEnd();
    if (g_RoomEndInputHook != nullptr) g_RoomEndInputHook();
    RoomCameras_End(room);
    Layer_DropScriptSelf();
    CLayerManager::ReleaseRuntimeData(room);
    // The room stays in its slot, but its own instances leave the object lists and the id map, so
    // the next room's code does not find them there. Room_Start registers them again.
    if (room->persistent) {
        CLayerManager::RemoveUILayers(room);
        for (CInstance* inst = room->lists.active.first; inst != nullptr; inst = inst->next) {
            if (inst->instanceFlags &
                (IF_ON_UI_LAYER | IF_DESTROY_DEFERRED | IF_PERSISTENT | IF_DEACTIVATED | IF_DESTROYED))
                continue;
            if (inst->object) inst->object->RemoveInstance(inst);
            Room_RemoveFromIdMap(inst);
        }
        Collision_ResetTrees();
    } else {
        const int32_t index = g_CurrentRoomIndex;
        // Releasing the slot clears the room and frees it.
        if (index >= 0 && g_LiveRooms.Get(uint64_t(index)) == room) {
            // The carry list is still filled at this point, so Room_IsCarried can answer for
            // carried instances while the room is cleared.
            g_LiveRooms.ReleaseElement(uint64_t(index));
        } else {
            room->Clear();
            delete room;
        }
        // Only a freed room is unset here. After a persistent one g_RunRoom keeps pointing to it
        // until the next Room_Start.
        Room_SetCurrent(nullptr);
    }
    PendingActivation_Clear();
}

void Room_Switch(int32_t index)
{
    Room_End(false);
    Room_Start(index, false);
}

void Game_Teardown()
{
    // Must run before the live rooms are cleared, since the end events and the carry step need the
    // current room. Instances it carries stay listed for a following Game_Start.
    Room_End(true);
    if (g_LayerEffectHooks.end) g_LayerEffectHooks.end();
    // Every live room left (persistent ones) is cleared and freed with its
    // slot.
    g_LiveRooms.Clear();
    Room_SetCurrent(nullptr);
    g_CurrentRoomIndex = -1;
    Collision_ResetTrees();
    IO_Clear();
    TimeSource_ResetCallLater();
    // The next game starts from the default draw colour at full alpha.
    GR_ResetDrawColour(GR_DefaultDrawColour);
    g_DrawEventEnabled = true;
    // ... and the default font, left and top aligned.
    Text_ResetState();
    // What the ended game held goes now, not over the next frames of a
    // restarted game.
    GC_Collect(4);
}

// ---------------------------------------------------------------------------

void Room_Goto(int32_t index)
{
    // Once the game is ending, no later request can bring it back to a room.
    if (g_PendingRoomChange == ROOM_CHANGE_QUIT_AFTER_ERROR || g_PendingRoomChange == ROOM_CHANGE_END) {
        g_DebugOutput.Output("Unable to change room when exiting the game\n");
        return;
    }
    // Only records the wish; the switch itself happens later, outside the calling code.
    g_PendingRoomChange = index;
    if (!Room_Exists(index)) {
        g_PendingRoomChange = ROOM_CHANGE_QUIT_AFTER_ERROR;
        VM_Error("Unexisting room number: %d", index);
    }
}

// Gives -1 for a missing room, the first room or one outside the order. With the order 4, 7, 2 the
// room before 7 is 4, and before 4 there is none. If a room is listed twice, its first place
// counts.
int32_t Room_PreviousOf(int32_t index)
{
    const int32_t n = g_RoomOrder.length;
    if (!Room_Exists(index) || n == 0 || g_RoomOrder[0] == index) return -1;
    for (int32_t i = 1; i < n; ++i)
        if (g_RoomOrder[i] == index) return g_RoomOrder[i - 1];
    return -1;
}

int32_t Room_NextOf(int32_t index)
{
    const int32_t n = g_RoomOrder.length;
    if (!Room_Exists(index) || n == 0 || g_RoomOrder[n - 1] == index) return -1;
    // Searches from the back, so the last place of a repeated room counts: with the order 7, 4, 7,
    // 2 the room after 7 is 2.
    for (int32_t i = n - 2; i >= 0; --i)
        if (g_RoomOrder[i] == index) return g_RoomOrder[i + 1];
    return -1;
}

void Room_GotoPrevious()
{
    if (!(g_RoomOrder.length == 0) && g_RoomOrder[0] == g_CurrentRoomIndex) {
        g_PendingRoomChange = ROOM_CHANGE_QUIT_AFTER_ERROR;
        VM_Error("Moving to previous room before the first room.");
        return;
    }
    // A current room that is not in the order gives -1 here, which Room_Goto turns into its
    // missing room error.
    Room_Goto(Room_PreviousOf(g_CurrentRoomIndex));
}

void Room_GotoNext()
{
    // The length test comes first because an empty order would otherwise be read at index -1.
    if (!(g_RoomOrder.length == 0) && g_RoomOrder[g_RoomOrder.length - 1] == g_CurrentRoomIndex) {
        g_PendingRoomChange = ROOM_CHANGE_QUIT_AFTER_ERROR;
        VM_Error("Moving to next room after the last room.");
        return;
    }
    Room_Goto(Room_NextOf(g_CurrentRoomIndex));
}

// Needed before the end scripts can run again, since a finished run leaves the count at -1.
void Game_ResetEndScripts()
{
    s_endScriptsKnown = false;
    g_EndScriptsRunning = false;
}

// Runs each end script once per reset. With 3 scripts the first call runs 0 to 2 and sets the
// count to -1; a second call fails the loop test at once and only requests the end of the game
// again.
void Game_RunEndScripts()
{
    if (!s_endScriptsKnown) {
        s_endScriptCount = int32_t(g_GameEndScripts.count);
        s_endScriptsKnown = true;
    }
    g_EndScriptsRunning = true;
    for (int32_t i = 0; i < s_endScriptCount; ++i) {
        CCode* code = new CCode(g_GameEndScripts.At(uint32_t(i)));
        DebugSymbols_Attach(code);
        RValue result;
        RValue_SetUndefined(&result);
        // End scripts run on the global object, as no instance can be relied on at this point.
        const bool ok = Code_Execute(g_GlobalObject, g_GlobalObject, code, &result);
        RValue_Free(&result);
        // The error flag is cleared after the report, so one failing script does not leave it set
        // for the next.
        if (!ok && g_LastError != nullptr && g_LastError->text != nullptr) {
            VM_Error("%s", g_LastError->text);
            g_ErrorOccurred = false;
        }
        delete code;
    }
    s_endScriptCount = -1;
    g_EndScriptsRunning = false;
    // From here on Room_Goto refuses every room change.
    g_PendingRoomChange = ROOM_CHANGE_END;
}
