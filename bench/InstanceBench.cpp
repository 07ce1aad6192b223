// Instance hot paths: one event dispatch (map probe and context save, no
// code), a walk over every instance of an object with descendants, and
// built-in variable writes that keep speed and direction consistent.
#include <benchmark/benchmark.h>

#include <vector>

#include "Platform/MemoryManager.h"
#include "game/Event.h"
#include "game/Instance.h"
#include "game/InstanceIterator.h"
#include "game/InstanceVariables.h"
#include "game/Object.h"
#include "vm/Opcodes.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

namespace {

// Builds the global object, instance and variable tables that the engine calls read, and takes
// them down again when it goes out of scope. Because that state is global, only one World may
// exist at a time.
struct World {
    RoomInstanceState room;
    std::vector<CInstance*> instances;

    explicit World(int32_t count)
    {
        MemoryManager::EnablePools();
        Variable_BuiltIn_Init(Variable_BuiltIn_InitInstance, nullptr);
        Instance_InstallServices();
        auto* parent = new CObject(0);
        auto* child = new CObject(1);
        child->parentIndex = 0;
        child->parent = parent;
        parent->AddChild(1, child);
        // A realistic map: a dozen events, the dispatched one among them.
        for (int32_t n = 0; n < 12; ++n) parent->AddOwnEvent(EV_ALARM, n, nullptr);
        parent->AddOwnEvent(EV_STEP, 0, nullptr);
        child->AddOwnEvent(EV_CREATE, 0, nullptr);
        Object_Add(0, parent);
        Object_Add(1, child);
        // Must follow the parent link and the parent's AddOwnEvent calls: the child itself owns
        // only EV_CREATE, so its step event has to come from object 0.
        child->InheritEvents();
        g_RoomInstances = &room;
        for (int32_t i = 0; i < count; ++i) {
            // Ids start at 100000 and stay distinct. The object index alternates, so i = 0 gives
            // object 0, i = 1 gives object 1, and 10000 instances split 5000 to each.
            auto* instance = new CInstance(0, 0, 100000 + i, i & 1, true);
            CInstance::AddToIdMap(instance);
            room.active.Append(instance);
            instance->instanceFlags |= IF_CREATED;
            instances.push_back(instance);
        }
    }
    ~World()
    {
        // Unlinks the instances while they still exist; Instance_DeleteAll comes after.
        for (CInstance* i : instances) room.active.Remove(i);
        instances.clear();
        Instance_DeleteAll();
        Object_DeleteAll();
        // The global points at the room member, which dies with this World.
        g_RoomInstances = nullptr;
        Variable_ResetInstanceServices();
        Variable_BuiltIn_Free();
    }
};

void BM_PerformStepEvent(benchmark::State& state)
{
    World world(1);
    CInstance* self = world.instances[0];
    // Index 1 is the child, so the event dispatched is the inherited one.
    for (auto _ : state) PerformEvent(self, self, 1, EV_STEP, 0);
}
BENCHMARK(BM_PerformStepEvent);

// The user pointer must address an int64_t.
bool Count(CScriptObject*, void* user)
{
    ++*static_cast<int64_t*>(user);
    return true;
}

void BM_WalkObjectWithDescendants(benchmark::State& state)
{
    World world(static_cast<int32_t>(state.range(0)));
    int64_t seen = 0;
    for (auto _ : state) g_VariableInstanceServices.forEachActive(0, Count, &seen);
    benchmark::DoNotOptimize(seen);
    // The total already spans all iterations, so it isn't multiplied by their number.
    state.SetItemsProcessed(seen);
}
BENCHMARK(BM_WalkObjectWithDescendants)->Arg(10000);

void BM_SetHSpeedVSpeed(benchmark::State& state)
{
    World world(1);
    CInstance* self = world.instances[0];
    // Resolved before the loop, so only the writes are timed.
    const int32_t hspeed = Variable_BuiltIn_Find("hspeed");
    const int32_t vspeed = Variable_BuiltIn_Find("vspeed");
    double v = 0;
    for (auto _ : state) {
        // Every pass writes new values: 0.25 and -0.25, then 0.5 and -0.5.
        v += 0.25;
        RValue a = RValue_MakeReal(v), b = RValue_MakeReal(-v);
        Variable_SetValue(self, hspeed, VM_NO_ARRAY_INDEX, &a);
        Variable_SetValue(self, vspeed, VM_NO_ARRAY_INDEX, &b);
    }
    benchmark::DoNotOptimize(self->direction);
}
BENCHMARK(BM_SetHSpeedVSpeed);

} // namespace

BENCHMARK_MAIN();
