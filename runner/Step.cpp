#include "effects/layerfx/FXObject.h"
#include "graphics/device/DrawBuiltins.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/textures/TextureLoadManager.h"
#include "runner/Step.h"
#include "runner/SaveGame.h"
#include "graphics/layers/RoomDraw.h"
#include "runner/StepEvents.h"

#include "game/Event.h"
#include "io/Gamepad.h"
#include "game/collision/CollisionEvents.h"
#include "game/Instance.h"
#include "game/Lifecycle.h"
#include "game/Motion.h"
#include "game/Object.h"
#include "game/Room.h"
#include "game/Timeline.h"
#include "graphics/layers/LayerManager.h"
#include "animation/SequencePlayback.h"
#include "graphics/layers/LayerScroll.h"
#include "runner/LoadGameData.h"
#include "runner/MainStandIns.h"
#include "runner/MainLoop.h"
#include "runner/TimeSource.h"
#include "data/AsyncRequest.h"
#include "vm/NeighbourServices.h"
#include "Platform/Profiler.h"
#include "effects/particles/Particles.h"

void (*g_RunCollectorStep)() = nullptr;
int64_t g_DrawnFrames = 0;

namespace {

// "Apply" of the step: the deferred changes, then whether the step goes on.
bool ApplyAndContinue()
{
    Run_ApplyDeferredChanges();
    return g_PendingRoomChange == ROOM_CHANGE_NONE;
}

// Option bit 15: the game freezes while its window is inactive.
constexpr uint64_t OPTION_FREEZE_WHEN_INACTIVE = 1ull << 15;

// fn(instance, object) for each instance of each object listed for the event.
template <class Fn>
void ForEachDispatchable(int32_t type, int32_t number, int64_t pass, Fn fn)
{
    const ObjectEventList* list = ObjectLists_Get(type, number);
    if (list == nullptr) return;
    for (int32_t k = 0; k < list->count; ++k) {
        CObject* object = Object_Find(list->objects[k]);
        if (object == nullptr) continue;
        // The list can only grow at its end during the phase (new instances,
        // which the pass stamp skips); removals wait for the deferred apply.
        for (ObjectInstanceNode* node = object->ownInstances.first; node != nullptr; node = node->next) {
            CInstance* inst = node->instance;
            if (inst == nullptr || inst->eventPassStamp > pass || (inst->instanceFlags & IF_GONE_MASK)) continue;
            fn(inst, object);
        }
    }
}

} // namespace

void Run_ApplyDeferredChanges()
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_UPDATE_ACTIVE_LISTS);
    Room_ApplyDeferredChanges();
    Layer_ApplyDepthChanges();
    ParticleSystem_ApplyDepthChanges();
    Layer_ApplyPendingRemovals();
    Audio_SubTick();
}

void Run_DispatchStepEvent(int32_t number)
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_HANDLE_STEP);
    Sequence_PerformEvent(EV_STEP, number);
    const int64_t pass = g_EventPassCounter++;
    // The object's event is looked up once for all of its instances; one that
    // has become another object's meanwhile looks up its own.
    CObject* eventOf = nullptr;
    CEvent* event = nullptr;
    ForEachDispatchable(EV_STEP, number, pass, [&](CInstance* inst, CObject* object) {
        if (inst->objectIndex != object->index) {
            Instance_PerformEvent(inst, inst, EV_STEP, number);
            return;
        }
        if (object != eventOf) {
            eventOf = object;
            event = object->GetEvent(EV_STEP, number);
        }
        Instance_PerformFoundEvent(inst, event, EV_STEP, number);
    });
}

void Run_Alarms()
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_HANDLE_ALARM);
    const int64_t pass = g_EventPassCounter++;
    for (int32_t i = 0; i < 12; ++i) {
        ForEachDispatchable(EV_ALARM, i, pass, [&](CInstance* inst, CObject*) {
            if (inst->alarm[i] < 0) return;
            --inst->alarm[i];
            if (inst->alarm[i] == 0) Instance_PerformEvent(inst, inst, EV_ALARM, i);
        });
    }
}

void Run_Update()
{
    CRoom* room = g_RunRoom;
    bool anyTimeline = false;
    bool anyPath = false;
    if (room != nullptr) {
        for (CInstance* inst = room->lists.active.first; inst != nullptr; inst = inst->next) {
            inst->xprevious = inst->x;
            inst->yprevious = inst->y;
            if (inst->pathState) inst->pathState->pathPositionPrevious = inst->pathState->pathPosition;
            // Animation pre-step without sprites: the index only advances.
            inst->imageIndex += inst->imageSpeed;
            if (inst->instanceFlags & IF_TIMELINE_RUNNING) anyTimeline = true;
            if (inst->pathState && inst->pathState->pathIndex >= 0) anyPath = true;
        }
    }

    Room_ScrollLayers(Timing_GetFrameRate());
    Run_DispatchStepEvent(1);
    if (!ApplyAndContinue()) return;
    // Networking: not built.
    if (!ApplyAndContinue()) return;
    if (anyTimeline) Timeline_StepAll();
    if (!ApplyAndContinue()) return;
    TimeSource_StepPhase(g_FrameStats.deltaTime);
    if (!ApplyAndContinue()) return;
    Run_Alarms();
    if (!ApplyAndContinue()) return;
    Run_KeyboardEvents();
    if (!ApplyAndContinue()) return;
    Joystick_Update();
    if (!ApplyAndContinue()) return;
    Run_MouseEvents();
    if (!ApplyAndContinue()) return;
    LayerEffects_Step();
    Sequence_StepRoom(g_RunRoom, Timing_GetFrameRate());
    if (!ApplyAndContinue()) return;
    Run_DispatchStepEvent(0);
    if (!ApplyAndContinue()) return;
    // The sprite messages that the layers' animation collected this step.
    Sprite_FireMessageEvents();
    // Motion step; a step that moved a physics world has no collision phase.
    const bool physics = Instance_MoveAll(anyPath);
    if (!ApplyAndContinue()) return;
    Run_OtherEvents();
    if (!ApplyAndContinue()) return;
    HTTP_Update();
    if (!ApplyAndContinue()) return;
    if (!physics) Collision_HandleEvents();
    if (!ApplyAndContinue()) return;
    Run_DispatchStepEvent(2);
    if (!ApplyAndContinue()) return;
    {
        ProfilerScope scope(PROFILER_KIND_SECTION, PROF_PARTICLE_UPDATE_ALL);
        ParticleSystem_UpdateAll();
    }
    if (!ApplyAndContinue()) return;
}

void Run_Draw()
{
    // Queued texture loads move one state a frame.
    if (g_TextureLoadManager) g_TextureLoadManager->Update();
    if (g_PendingRoomChange != ROOM_CHANGE_NONE) return;
    Room_RemoveDestroyedInstances(false);
    Room_Draw();
    ++g_DrawnFrames;
}

void Run_CollectGarbage()
{
    if (g_RunCollectorStep) g_RunCollectorStep();
}

void Run_PreUpdate()
{
    // The frame starts from the render state the device really has.
    RenderStateManager::Flush();
}

void Run_StepAndDraw()
{
    Run_PreUpdate();
    // A load queued by the previous frame takes effect before its input.
    Game_ProcessPendingLoad();
    IO_Update();
    if ((g_OptionFlags & OPTION_FREEZE_WHEN_INACTIVE) && !Window_IsActive()) return;
    Run_Update();
    Run_Draw();
    if (g_PendingRoomChange == ROOM_CHANGE_NONE) Run_CollectGarbage();
    // Destroyed instances of a frame that ended early leave the room here
    // too, so that a room change in every frame cannot hold them forever.
}

bool Run_EndFrame()
{
    const int32_t pending = g_PendingRoomChange;
    if (pending == ROOM_CHANGE_NONE) return false;
    if (pending == ROOM_CHANGE_END || pending == ROOM_CHANGE_QUIT_AFTER_ERROR) {
        Audio_SoundStopAll();
        g_RunnerRunning = false;
        return true;
    }
    if (pending == ROOM_CHANGE_RESTART) {
        // No sound of the old game fades into the new one.
        Audio_SoundStopAll();
        Game_Teardown();
        Game_Start(true);
        Gamepad_ReannounceConnected();
        return false;
    }
    Room_Switch(pending);
    return false;
}
