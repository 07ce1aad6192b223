// The collector proper: generations, the per-frame step, marking with a time
// budget, sweep, disposers, freeing, promotion, compaction and statistics.

#include "vm/GC.h"

#include <cstring>
#include <new>

#include "Platform/MemoryManager.h"
#include "Platform/Timing.h"
#include "vm/GCInternal.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/VMExec.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"

// One collection is spread over as many steps as its time budget needs. Step picks a target
// generation, and CollectGenerations marks from the remembered set and the step's roots, sweeps
// the unmarked slots, runs disposers, then frees, ages and compacts. g_GC carries the progress
// between frames: state 0 is idle, 1 is a collection under way that the next step resumes, and 2
// is one that ended after running disposers without freeing anything. Mark bits are indexed by
// table slot, so objects may change slots only once the sweep has read them.
GCCollector g_GC;
// The hooks gameSpeed, frameStartTime and callDisposer start null and are tested before use:
// without them the speed counts as 60, the step's own start stands for the frame start, and no
// disposers run.
GCServices g_GCServices = {nullptr, nullptr, nullptr, nullptr, nullptr, true, false};

namespace {

// Paired with a highest slot of -1 this marks empty bounds: the first real slot compared against
// them replaces both.
constexpr int32_t kNoSlot = 0x7fffffff;
constexpr int32_t kMaxTarget = 3; // escalation and gc_collect stop here

// Set for the whole of a step, so a collection asked for from inside a disposer or a root provider
// returns at once instead of restarting the marking under way.
bool s_inCollector = false;

// Length of one frame in microseconds, 16666 at speed 60. A speed below 1 counts as 1, which also
// keeps the division from failing on zero.
int64_t FrameMicros()
{
    int32_t speed = g_GCServices.gameSpeed != nullptr ? g_GCServices.gameSpeed() : 60;
    if (speed < 1)
        speed = 1;
    return 1000000 / speed;
}

// ---------------------------------------------------------------------------
// Mark bitmap

bool SizeMarkBits()
{
    // Rounded up to whole words: a capacity of 1000 slots needs (1000 + 31) / 32 = 32 words, which
    // is 1024 bits.
    const int32_t words = (g_ObjectTable.capacity + 31) / 32;
    if (words <= g_GC.markWords)
        return true;
    auto* bits = static_cast<uint32_t*>(QV_REALLOC(g_GC.markBits, static_cast<uint64_t>(words) * sizeof(uint32_t)));
    if (bits == nullptr)
        return false;
    // Only the added words are cleared. Bits set earlier in a running collection must survive the
    // growth, or objects already marked would look dead to the sweep.
    memset(bits + g_GC.markWords, 0, static_cast<size_t>(words - g_GC.markWords) * sizeof(uint32_t));
    g_GC.markBits = bits;
    g_GC.markWords = words;
    return true;
}

inline int32_t MarkBitCount() { return g_GC.markWords * 32; }

// ---------------------------------------------------------------------------
// Roots

void PushRoot(CScriptObject* object)
{
    // Null is accepted, so callers can pass fields and lookup results unchecked. An object that is
    // already queued or already carries this collection's mark stamp is skipped, which makes
    // pushing the same roots again on every step cheap.
    if (object == nullptr)
        return;
    if ((object->flags & OBJFLAG_GC_QUEUED) != 0 || object->markStamp == g_GCState.collectionNumber)
        return;
    object->flags |= OBJFLAG_GC_QUEUED;
    g_GC.markStack.Push(GCMarkEntry {object, 0, 1});
}

// Live objects and array records by address, for recognising the untyped
// entries of value stacks. Built only while a script runs.
using AddressSet = CHashMap<const void*, CScriptObject*, CHashCollectedObjectPolicy>;

// An array is entered under two addresses, its own and that of its array record, both leading to
// the holder object, because that is what has to be marked. The whole object table is walked on
// each call.
void FillAddressSet(AddressSet* set)
{
    const ObjectTable& t = g_ObjectTable;
    for (int32_t s = 0; s < t.capacity; ++s) {
        CScriptObject* o = t.objects[s];
        if (o == nullptr)
            continue;
        set->Insert(o, o);
        if (o->objectKind == OBJECT_KIND_ARRAY) {
            auto* holder = static_cast<CArrayObject*>(o);
            if (holder->array != nullptr)
                set->Insert(holder->array, o);
        }
    }
}

// Scans a stack block for 16-byte values that hold a live array, struct or
// accessor. Entries are untyped and 4-byte aligned, so every position is
// tried; only addresses of live objects count, so stale words can keep an
// object alive but never name a dead one.
void ScanStackBlock(const uint8_t* from, const uint8_t* to, const AddressSet& set)
{
    // A value has its pointer in the first 8 bytes and its kind at offset 12. A block of 24 bytes
    // is tried at offsets 0, 4 and 8. The words are read with memcpy because a 4-byte step can
    // leave the pointer misaligned.
    for (const uint8_t* p = from; p + 16 <= to; p += 4) {
        uint32_t kind;
        memcpy(&kind, p + 12, 4);
        kind &= KIND_MASK;
        if (kind != VALUE_ARRAY && kind != VALUE_OBJECT && kind != VALUE_ACCESSOR)
            continue;
        const void* pointer;
        memcpy(&pointer, p, sizeof pointer);
        if (pointer == nullptr)
            continue;
        if (CScriptObject* const* hit = set.FindValue(pointer))
            PushRoot(*hit);
    }
}

// Roots of the running interpreter contexts: self, other and locals of every
// context and every call frame, the current arguments, and the value stacks.
void PushInterpreterRoots()
{
    // Without a running script there are no stacks to look at, and the cost of building the
    // address set is saved.
    if (g_CurrentContext == nullptr)
        return;
    AddressSet set(nullptr, 1024);
    FillAddressSet(&set);
    for (VMExecContext* ctx = g_CurrentContext; ctx != nullptr; ctx = ctx->parent) {
        PushRoot(ctx->self);
        PushRoot(ctx->other);
        // A block of locals whose struct is not made holds plain numbers only.
        if (!Locals_IsLazy(ctx->locals))
            PushRoot(ctx->locals);
        if (ctx->args != nullptr) {
            for (int32_t i = 0; i < ctx->argCount; ++i) {
                const RValue* v = &ctx->args[i];
                if (CScriptObject* o = RefArray_ValueObject(v)) {
                    // The object taken from an argument is pushed only if the table still holds
                    // it, so a stale argument cannot put a freed object on the mark stack.
                    if (set.Find(o) != nullptr)
                        PushRoot(o);
                }
            }
        }
        if (ctx->stack == nullptr || ctx->stackSize <= 0)
            continue;
        uint8_t* const end = ctx->stack + ctx->stackSize;
        ScanStackBlock(ctx->stack, end, set);
        uint8_t* at = reinterpret_cast<uint8_t*>(ctx->frame);
        // Walks the saved call frames from the innermost outwards. The walk ends at a frame that
        // does not fit in the stack block, at a wrong marker, at a callerFrame of -1, or once
        // callDepth steps are done, so a damaged chain cannot lead it astray or round in circles.
        for (int32_t step = 0; at != nullptr && at >= ctx->stack && at + sizeof(VMFrame) <= end; ++step) {
            VMFrame frame;
            memcpy(static_cast<void*>(&frame), at, sizeof frame);
            if (frame.marker != VMFRAME_MARKER)
                break;
            PushRoot(frame.self);
            PushRoot(frame.other);
            if (!Locals_IsLazy(frame.locals))
                PushRoot(frame.locals);
            if (step >= ctx->callDepth || frame.callerFrame == -1)
                break;
            // callerFrame is a distance from the end of the stack block, not an address: 256 means
            // the caller's frame starts 256 bytes below the end.
            at = end - frame.callerFrame;
        }
    }
}

// Runs on every step, not just the first, because globals, provider roots and script stacks can
// change in the frames between two steps of one collection.
void PushStepRoots()
{
    PushRoot(GC_RootHolder());
    PushRoot(g_GlobalObject);
    for (int32_t i = 0; i < g_GC.providers.count; ++i)
        g_GC.providers.items[i]();
    PushInterpreterRoots();
}

// ---------------------------------------------------------------------------
// Remembered sets

void ShrinkSet(GCGeneration& gen)
{
    // Rebuilds the set smaller when under a sixteenth of it is used. With 40 entries in a capacity
    // of 1024, 40 * 16 = 640 is below 1024, the wanted size is about 66.7, and doubling from 16
    // gives 128. A set of capacity 16 is left alone.
    GCObjectSet* set = gen.remembered;
    const int32_t entries = set->Count();
    if (set->Capacity() <= 16 || entries * 16 >= set->Capacity())
        return;
    const double wanted = entries * 1.6666666 > 16.0 ? entries * 1.6666666 : 16.0;
    int32_t size = 16;
    while (size < wanted)
        size *= 2;
    if (size > set->Capacity())
        return;
    auto* fresh = new (std::nothrow) GCObjectSet(nullptr, size);
    // If there is no memory for the smaller set, the large one simply stays in use.
    if (fresh == nullptr)
        return;
    for (auto& b : *set)
        fresh->Insert(b.key, 0);
    delete set;
    gen.remembered = fresh;
}

// Has to happen before an object is freed: the sets hold plain pointers, and StartCollection
// follows each one it finds in the target's set. The flags spare objects that are in no set the
// lookup.
void RemoveFromSets(CScriptObject* o)
{
    if ((o->flags & (OBJFLAG_GC_REMEMBERED | OBJFLAG_GC_REMEMBERED_BETWEEN)) == 0)
        return;
    GC_DropRemembered(o);
}

// Abandons the pending marking. The queued flag has to be taken off each waiting object, otherwise
// PushRoot would take it for queued in the next collection and never mark it.
void ClearStack()
{
    for (int32_t i = 0; i < g_GC.markStack.count; ++i) {
        const GCMarkEntry& e = g_GC.markStack.items[i];
        if (!e.isValue && e.pointer != nullptr)
            static_cast<CScriptObject*>(e.pointer)->flags &= ~OBJFLAG_GC_QUEUED;
    }
    g_GC.markStack.count = 0;
}

// ---------------------------------------------------------------------------
// Collection phases

void StartCollection(int32_t target)
{
    GCCollector& gc = g_GC;
    // Raising the number first makes the mark stamps of the previous collection out of date, so
    // the pushes below accept those objects again. It also sets the stamp that protects objects
    // created from here on.
    ++g_GCState.collectionNumber;
    g_GCState.targetGeneration = target;
    GCGeneration& t = gc.generations[target];
    // The time of the last collection of this generation is kept as the forecast for this one;
    // currentTime then adds up over all the steps. Before a first collection the value is -1,
    // which turns the forecast off.
    t.previousTime = t.currentTime;
    t.currentTime = 0;
    t.deadCount = 0;
    int32_t lo = kNoSlot;
    int32_t hi = -1;
    for (int32_t g = 0; g <= target; ++g) {
        if (gc.generations[g].lowestSlot < lo)
            lo = gc.generations[g].lowestSlot;
        if (gc.generations[g].highestSlot > hi)
            hi = gc.generations[g].highestSlot;
    }
    if (hi < 0 || lo == kNoSlot) {
        gc.rangeStart = 0;
        gc.rangeEnd = 0;
    } else {
        gc.rangeStart = lo;
        // The range is half open and spans every generation up to the target: bounds of 10 and 50
        // give slots 10 to 50, with rangeEnd 51.
        gc.rangeEnd = hi + 1;
    }
    ClearStack();
    if (gc.markWords > 0)
        memset(gc.markBits, 0, static_cast<size_t>(gc.markWords) * sizeof(uint32_t));
    gc.state = 1;
    g_GCState.markedCount = 0;
    gc.firstStepOfCollection = true;
    gc.sweepDeferred = false;

    const uint32_t n = g_GCState.collectionNumber;
    int32_t highestAge = 0;
    // The objects in the target's remembered set are roots of this collection. Those of the target
    // generation itself also give the highest age, counted in collections started since their
    // creation.
    for (auto& b : *t.remembered) {
        CScriptObject* o = b.key;
        if (o->generation == target) {
            // Unsigned subtraction keeps the age right when the counter wraps: number 5 less stamp
            // 0xFFFFFFFE gives 7.
            const int32_t age = static_cast<int32_t>(n - static_cast<uint32_t>(o->creationStamp));
            if (age > highestAge)
                highestAge = age;
        }
        PushRoot(o);
    }
    t.highestAge = highestAge;
}

// Marks until the stack is empty (true) or the deadline passed (false).
bool MarkUntil(bool forced, int64_t deadline)
{
    GCCollector& gc = g_GC;
    uint32_t* bits = gc.markBits;
    int64_t processed = 0;
    while (gc.markStack.count > 0) {
        const GCMarkEntry e = gc.markStack.items[--gc.markStack.count];
        // A value entry is not marked here: the object it holds, if there is one, is handed to
        // GC_Remember.
        if (e.isValue) {
            if (CScriptObject* o = RefArray_ValueObject(static_cast<const RValue*>(e.pointer)))
                GC_Remember(o, false);
        } else if (e.pointer != nullptr) {
            auto* o = static_cast<CScriptObject*>(e.pointer);
            o->flags &= ~OBJFLAG_GC_QUEUED;
            // A record recycled outside a collection (a finished call's
            // "Locals") has no slot and nothing to mark.
            if (o->tableSlot >= 0) {
                if (gc.markWords * 32 < g_ObjectTable.capacity) {
                    // The table grew under a disposer or a provider.
                    SizeMarkBits();
                    // Growing the bitmap can move it, so the local pointer has to be read again
                    // before Mark writes through it.
                    bits = gc.markBits;
                }
                // forceMark is on only while an entry pushed as a root is being marked, and is
                // switched off again before the next entry.
                g_GCState.forceMark = e.isRoot != 0;
                o->Mark(bits, MarkBitCount());
                g_GCState.forceMark = false;
                o->flags &= ~OBJFLAG_GC_QUEUED;
            }
        }
        ++processed;
        // The clock is read only at every 32nd entry, and not before learnedEntries of them are
        // done, so each step makes some progress even when its deadline has already passed. A
        // forced run never stops early.
        if (!forced && (processed & 31) == 0 && static_cast<double>(processed) >= gc.learnedEntries &&
            Timing_Time() > deadline)
            return gc.markStack.count == 0;
    }
    return true;
}

// An object is a candidate if it is no older than the target and was not created during this
// collection. A new object may have been missed by the marking, so lacking a mark says nothing
// about it.
inline bool Collectable(const CScriptObject* o, int32_t target)
{
    return o->generation <= target && static_cast<uint32_t>(o->creationStamp) != g_GCState.collectionNumber;
}

void Sweep(int32_t* liveInRange, int32_t* firstDead)
{
    GCCollector& gc = g_GC;
    gc.deadList.count = 0;
    *liveInRange = 0;
    *firstDead = -1;
    const ObjectTable& t = g_ObjectTable;
    const int32_t end = gc.rangeEnd < t.capacity ? gc.rangeEnd : t.capacity;
    if (gc.rangeStart >= end)
        return;
    // Works on 32 slots at a time. For a range of 37 to 70 (end excluded) the first word is 1 with
    // slots 32 to 36 masked off, and the last word is 2 with only slots 64 to 69 kept.
    const int32_t firstWord = gc.rangeStart >> 5;
    const int32_t lastWord = (end - 1) >> 5;
    for (int32_t w = firstWord; w <= lastWord; ++w) {
        uint32_t occupied = t.liveBits[w];
        // Bits outside the range count as neither live nor dead.
        if (w == firstWord)
            occupied &= ~0u << (gc.rangeStart & 31);
        // An end on a word boundary needs no mask, and must not get one: a shift by 0 would yield
        // an empty mask and drop the whole last word.
        if (w == lastWord && ((end & 31) != 0))
            occupied &= (1u << (end & 31)) - 1u;
        if (occupied == 0)
            continue;
        const uint32_t marked = w < gc.markWords ? gc.markBits[w] : 0;
        *liveInRange += __builtin_popcount(occupied & marked);
        uint32_t dead = occupied & ~marked;
        while (dead != 0) {
            const int32_t bit = __builtin_ctz(dead);
            // Clears the lowest set bit, so the loop visits the dead slots in ascending order and
            // the first candidate found is the lowest.
            dead &= dead - 1;
            const int32_t slot = (w << 5) + bit;
            CScriptObject* o = t.objects[slot];
            // Older objects and those made during this collection are not
            // candidates; leaving them out keeps the list short.
            if (o == nullptr || !Collectable(o, g_GCState.targetGeneration))
                continue;
            if (*firstDead < 0)
                *firstDead = slot;
            gc.deadList.Push(o);
        }
    }
}

bool RunDisposers(int32_t target)
{
    GCCollector& gc = g_GC;
    // If the name was never registered, no object can have such a method, and the lookup on every
    // dead object is saved.
    if (g_GCServices.callDisposer == nullptr || Variable_FindNameEntry("@@Dispose@@") == nullptr)
        return false;
    bool any = false;
    // Objects made or stored by a disposer must not be queued on a stack
    // that the next collection starts from scratch.
    gc.state = 2;
    for (int32_t i = 0; i < gc.deadList.count; ++i) {
        CScriptObject* o = gc.deadList.items[i];
        if (!Collectable(o, target) || (o->flags & OBJFLAG_DISPOSED) != 0)
            continue;
        RValue* method = o->GetDisposeMethod();
        if (method == nullptr || (method->kind & KIND_MASK) == VALUE_UNSET)
            continue;
        // Set before the call, so the method runs at most once per object. If the object is still
        // unreachable in a later collection it is then freed without another call.
        o->flags |= OBJFLAG_DISPOSED;
        any = true;
        ++gc.disposedCount;
        RValue copy = *method; // the slot may move while the method runs
        g_GCServices.callDisposer(o, &copy);
    }
    if (!any)
        gc.state = 1;
    return any;
}

// toThread: the dead objects go to the free thread as one batch (it is
// idle and its last batch was completed); otherwise they are freed here.
void FreeDead(int32_t target, bool toThread)
{
    GCCollector& gc = g_GC;
    GCGeneration& t = gc.generations[target];
    toThread = toThread && GC_FreeThreadAvailable();
    GCVector<CScriptObject*>& here = gc.freeHere; // freed on this thread
    here.count = 0;
    for (int32_t i = gc.deadList.count - 1; i >= 0; --i) {
        CScriptObject* o = gc.deadList.items[i];
        if (!Collectable(o, target))
            continue;
        RemoveFromSets(o);
        ++t.deadCount;
        ++gc.freedCount;
        if (toThread) {
            // For the thread, PreFree and the release of the slot are done here, before the object
            // is handed over. The table then no longer refers to it, and its slot can be reused
            // while the thread is still freeing.
            o->PreFree();
            ObjectSlot_Release(o->tableSlot);
            o->tableSlot = -1;
            GC_FreeList_Add(o);
        } else {
            here.Push(o);
        }
    }
    if (here.count > 0)
        GC_FreeNow(here.items, here.count);
    here.count = 0;
    gc.deadList.count = 0;
    if (toThread && GC_FreeList_Count() > 0)
        GC_FreeList_Post();
}

// Moves the remembered sets along with the objects that Compact ages by one generation. For target
// 3, set 1 is merged into set 2, set 0 becomes set 1, and the emptied set becomes the new set 0.
// Below target 2 nothing ages, so the sets stay where they are.
void Promote(int32_t target)
{
    if (target < 2)
        return;
    GCGeneration* gens = g_GC.generations;
    GCObjectSet* emptied = gens[target - 2].remembered;
    for (auto& b : *emptied)
        gens[target - 1].remembered->Insert(b.key, 0);
    emptied->Free();
    emptied->Init();
    // Runs from the top down so that each set pointer is copied upwards before its place is
    // overwritten.
    for (int32_t g = target - 3; g >= 0; --g)
        gens[g + 1].remembered = gens[g].remembered;
    gens[0].remembered = emptied;
}

// Bounds only ever grow here; Compact and ResetFigures are what empty them. They may therefore be
// wider than needed, which costs sweep time but misses no object.
void WidenBounds(CScriptObject* o)
{
    const int32_t g = o->generation;
    if (g < 0 || g >= GC_GENERATIONS)
        return;
    GCGeneration& gen = g_GC.generations[g];
    if (o->tableSlot < gen.lowestSlot)
        gen.lowestSlot = o->tableSlot;
    if (o->tableSlot > gen.highestSlot)
        gen.highestSlot = o->tableSlot;
}

// Moves the live objects of generations 0..last down into free slots and
// ages those below target - 1 by one generation.
void Compact(int32_t last, int32_t target, int32_t firstDead)
{
    GCCollector& gc = g_GC;
    ObjectTable& t = g_ObjectTable;
    int32_t lo = kNoSlot;
    int32_t hi = -1;
    for (int32_t g = 0; g <= last; ++g) {
        GCGeneration& gen = gc.generations[g];
        if (gen.lowestSlot < lo)
            lo = gen.lowestSlot;
        if (gen.highestSlot > hi)
            hi = gen.highestSlot;
        // Emptied so that the walk below can build them afresh from where the objects end up, in
        // the generation they then belong to.
        gen.lowestSlot = kNoSlot;
        gen.highestSlot = -1;
    }
    // Starting at the lowest freed slot lets the objects above slide down into the gap the sweep
    // has just left.
    if (firstDead >= 0 && firstDead < lo)
        lo = firstDead;
    if (hi < 0 || lo == kNoSlot)
        return;
    if (hi >= t.capacity)
        hi = t.capacity - 1;
    int32_t freeSlot = lo;
    while (freeSlot <= hi && t.objects[freeSlot] != nullptr)
        ++freeSlot;
    int32_t lastPlaced = lo > 0 ? lo : 0;
    // Objects older than `last` stay put and are stepped over. With young objects in slots 4, 7
    // and 9, an older one in 5, and 6 and 8 free, 7 moves to 6 and 9 moves to 7; the allocator
    // then continues from slot 7 and finds 8 free.
    for (int32_t s = lo; s <= hi; ++s) {
        CScriptObject* o = t.objects[s];
        if (o == nullptr || o->generation > last || o->generation < 0)
            continue;
        // Ageing stops at target - 1, so for target 3 generation 0 becomes 1 and 1 becomes 2,
        // while for targets 0 and 1 nothing ages.
        if (o->generation < target - 1)
            ++o->generation;
        if (freeSlot < s) {
            t.objects[freeSlot] = o;
            t.objects[s] = nullptr;
            // The occupancy bits and the object's own slot number must move together with the
            // pointer, since Sweep finds objects through the bits and Mark relies on the slot.
            // Mark bits are not moved: they have been used and are cleared at the next start.
            t.liveBits[freeSlot >> 5] |= 1u << (freeSlot & 31);
            t.liveBits[s >> 5] &= ~(1u << (s & 31));
            o->tableSlot = freeSlot;
            do
                ++freeSlot;
            while (freeSlot <= hi && t.objects[freeSlot] != nullptr);
        }
        WidenBounds(o);
        lastPlaced = o->tableSlot;
    }
    // Every slot below the walk's last object is taken or was passed over;
    // the allocator skips the occupied ones of the remaining range.
    t.ranges[0] = lastPlaced;
    t.ranges[1] = t.capacity - 1;
    t.rangeCount = 1;
    if (freeSlot < t.lowestFree)
        t.lowestFree = freeSlot;
}

void RecordStatistics(int32_t target, int32_t step)
{
    GCCollector& gc = g_GC;
    GCGeneration& g = gc.generations[target];
    const int32_t marked = static_cast<int32_t>(g_GCState.markedCount);
    // The first collection of a generation provides the figures that NextTarget measures later
    // growth against.
    if (g.lastCollectionStep == -1) {
        g.markedBaseline = marked;
        g.deadBaseline = g.deadCount;
    } else if (g.lastCollectionStep != step - 1) {
        // After a gap in which an older generation was collected, the old baseline no longer fits
        // and is taken again. The ratio is dead per marked object: 300 dead and 600 marked give
        // 0.5, and 4096 stands in when nothing was marked.
        for (int32_t older = target + 1; older < GC_GENERATIONS; ++older) {
            if (gc.generations[older].lastCollectionStep > g.lastCollectionStep) {
                g.markedBaseline = marked;
                g.ratio = marked > 0 ? static_cast<float>(g.deadCount) / static_cast<float>(marked) : 4096.0f;
                g.previousHighestAge = g.highestAge;
                g.baselineGeneration = older;
            }
        }
    }
    g.lastCollectionStep = step;
    g.markedCount = marked;
    gc.haveLastStats = true;
}

void EndCollection(int32_t target)
{
    (void)target;
    g_GC.state = 0;
    g_GC.rangeStart = 0;
    g_GC.rangeEnd = 0;
}

// The collector proper.
void CollectGenerations(int32_t target, int32_t step, bool forced)
{
    GCCollector& gc = g_GC;
    const int64_t start = Timing_Time();
    SizeMarkBits();
    // A target outside the generations collects nothing and only records the time spent; the check
    // also protects the array access below.
    if (target >= GC_GENERATIONS || target < 0) {
        gc.lastCollectionTime = static_cast<uint32_t>(Timing_Time() - start);
        return;
    }
    GCGeneration& gen = gc.generations[target];
    auto record = [&]() { gen.currentTime += Timing_Time() - start; };

    if (gc.state == 0)
        StartCollection(target);

    // Budget.
    int64_t budget = gc.budget < 0 ? -gc.budget : gc.budget;
    // A positive budget is fixed, while a negative one is a minimum that may grow to fill the
    // frame. At speed 60 and 5000 microseconds into the frame, 16666 - 5000 - 2000 = 9666 are
    // left, so a budget of -1000 becomes 9666, with 2000 held back for the rest of the frame.
    if (gc.budget < 0 && g_GCServices.adaptiveBudget) {
        const int64_t frameStart = g_GCServices.frameStartTime != nullptr ? g_GCServices.frameStartTime() : start;
        const int64_t left = FrameMicros() - (start - frameStart) - 2000;
        if (left > budget)
            budget = left;
    }
    const int64_t deadline = start + budget;
    const int32_t live = g_ObjectTable.liveCount;
    if (gc.previousLive >= 0) {
        const int32_t grown = live - gc.previousLive > 0 ? live - gc.previousLive : 0;
        // A slow average of three times the growth in live objects, used by MarkUntil as the least
        // work per step. From 1000, with 500 more objects, it becomes 500 * 3 * 0.02 + 980 = 1010.
        // A shrinking heap counts as no growth.
        gc.learnedEntries = grown * 3.0 * 0.02 + gc.learnedEntries * 0.98;
    }
    gc.previousLive = live;

    PushStepRoots();
    const bool first = gc.firstStepOfCollection;
    gc.firstStepOfCollection = false;
    for (;;) {
        if (!MarkUntil(forced, deadline)) {
            // State stays 1 and the mark stack is kept, so the next step goes on from here; the
            // time used so far is added to the generation's total.
            record();
            return;
        }
        // A sweep expected not to fit is put off to the next frame, once:
        // deferring until the steps' own small times add up to a long
        // previous collection would let garbage pile up for thousands of
        // frames, each pile making the next collection longer still.
        if (!forced && !first && !gc.sweepDeferred && gen.previousTime > 0 &&
            Timing_Time() + (gen.previousTime - gen.currentTime - (Timing_Time() - start)) > deadline) {
            gc.sweepDeferred = true;
            record();
            return;
        }
        // Stacks of running scripts are not behind the barrier: look at them
        // again right before the sweep.
        PushInterpreterRoots();
        // Only when the second look at the stacks finds nothing unmarked may the sweep run;
        // otherwise the new finds, and what they refer to, are marked first.
        if (gc.markStack.count == 0)
            break;
    }

    // The thread takes this collection's dead objects only when it has
    // finished the previous batch. Holding the sweep until it has would keep
    // every frame's garbage in the heap for as long as the thread lags, and
    // each held frame makes the next batch, and the next lag, longer; while
    // it is busy, the dead objects are freed here instead, so at most one
    // batch is ever in flight. A forced step, or one that switches the
    // thread off, waits for it as before.
    bool toThread = false;
    if (gc.multithreadedFree) {
        if ((forced || gc.pendingMultithreadedFree == 0) && !GC_FreeThreadIdle())
            GC_WaitForFreeThread();
        if (GC_FreeThreadIdle()) {
            GC_ProcessDecRefList();
            // A forced collection frees on this thread, so its dead objects are gone when the call
            // returns.
            toThread = !forced;
        }
    }
    // A requested switch takes effect only here, with -1 meaning none is waiting. Switching off
    // has waited for the thread just above, so no batch is left behind, and FreeDead then frees
    // this round's objects here.
    if (gc.pendingMultithreadedFree >= 0) {
        gc.multithreadedFree = gc.pendingMultithreadedFree != 0;
        gc.pendingMultithreadedFree = -1;
    }

    int32_t liveInRange = 0;
    int32_t firstDead = -1;
    const int32_t range = gc.rangeEnd - gc.rangeStart;
    Sweep(&liveInRange, &firstDead);

    // A disposer may have stored a dead object somewhere reachable, so nothing from this sweep is
    // freed. A later collection decides again which objects are dead.
    if (RunDisposers(target)) {
        gc.deadList.count = 0;
        gc.state = 2;
        gc.rangeStart = 0;
        gc.rangeEnd = 0;
        gc.haveLastStats = false;
        record();
        return;
    }

    FreeDead(target, toThread && gc.multithreadedFree);
    Promote(target);

    // The range is sparse when under half of its slots are live: 100 live in 300 gives 3.0 and
    // compacts, 150 gives exactly 2.0 and does not. The test for zero comes first to avoid the
    // division.
    const bool sparse = range > 0 && (liveInRange == 0 || static_cast<double>(range) / liveInRange > 2.0);
    // From target 2 upwards Compact runs either way, because it is also what ages the objects; for
    // targets 0 and 1 it only closes gaps.
    if (sparse)
        Compact(target >= 2 ? target - 2 : target, target, firstDead);
    else if (target >= 2)
        Compact(target - 2, target, firstDead);

    RecordStatistics(target, step);
    EndCollection(target);
    // The time has to be complete before Step calls NextTarget, which compares it between
    // generations.
    record();
    gc.lastCollectionTime = static_cast<uint32_t>(gen.currentTime);
}

// Chooses the next generation to collect from the figures of the last one: back to 0 when little
// was done or garbage is still being found at a good rate, one older when memory grows or the
// yield drops.
int32_t NextTarget(int32_t g)
{
    GCGeneration* gens = g_GC.generations;
    GCGeneration& G = gens[g];
    if (G.markedCount <= 200 && G.currentTime <= 500)
        return 0;
    bool escalate = false;
    // Compares survivors with the baseline's. With 1000 marked and 200 dead then, and 2000 marked
    // and 300 dead now, 1700 / 800 = 2.125 is above 2 and escalates.
    const int32_t base = G.markedBaseline - G.deadBaseline;
    if (base > 0 && static_cast<double>(G.markedCount - G.deadCount) / base > 2.0)
        escalate = true;
    if (!escalate && g < 3 && G.markedCount > 0 && G.ratio == 0.0f)
        escalate = true;
    if (!escalate && g < 3 && G.markedCount > 0 && G.ratio > 0.0f) {
        const double perMarked = static_cast<double>(G.deadCount) / G.markedCount;
        // Escalates when the yield has fallen below half the baseline's: 100 dead for 1000 marked
        // is 0.1, a fifth of a ratio of 0.5. With the starting ratio of 4096, anything under 4
        // dead per marked object passes.
        if (perMarked < 4.0 && perMarked / G.ratio < 0.5) {
            escalate = true;
            G.ratio *= 1.1f;
        }
    }
    if (!escalate && (g == 1 || g == 2) && gens[g - 1].currentTime > 0 &&
        static_cast<double>(G.currentTime) / static_cast<double>(gens[g - 1].currentTime) > 2.0)
        escalate = true;
    if (!escalate) {
        // Raising the ratio a little each time makes the yield test easier to meet, so a
        // generation with a steady yield still leads to an older one in the end.
        if (G.ratio > 0.0f)
            G.ratio *= 1.1f;
        return 0;
    }
    if (g + 1 > kMaxTarget) {
        // There is nothing older to go to, so the current size becomes the new baseline and
        // survivors have to outgrow it before the growth test passes again.
        gens[3].markedBaseline = gens[3].markedCount;
        return kMaxTarget;
    }
    return g + 1;
}

// A request of -1 is the automatic step, which works within the budget and can resume; 0 or more
// forces a complete collection of that generation. A pending collect request runs even while the
// collector is disabled, and raises the generation to at least 3.
int32_t Step(int32_t requested, bool ignoreEnabled)
{
    GCCollector& gc = g_GC;
    GC_EnsureInit();
    if (s_inCollector)
        return gc.state;
    if (!gc.enabled && !gc.collectRequest && !ignoreEnabled)
        return gc.state;
    s_inCollector = true;
    GC_SetFrameMicros(FrameMicros());
    bool forced = false;
    if (gc.collectRequest) {
        gc.collectRequest = false;
        if (requested < kMaxTarget)
            requested = kMaxTarget;
    }
    if (requested >= 0) {
        // A forced collection does not continue a half-finished one, whose target may be younger.
        // The pending marking is dropped and everything starts again.
        if (gc.state == 1) {
            ClearStack();
            gc.state = 0;
        }
        forced = true;
    }
    if (gc.state != 1) {
        if (requested == -1) {
            // A requested generation can raise the target but never lower it: a request for 1
            // gives 2, which replaces a target of 0 but not one of 3. The idle value -1 gives 0
            // and changes nothing.
            int32_t wanted = gc.requestedGeneration + 1;
            if (wanted > kMaxTarget)
                wanted = kMaxTarget;
            if (wanted > gc.target)
                gc.target = wanted;
            gc.requestedGeneration = -1;
        } else {
            gc.target = requested;
        }
        for (int32_t g = 0; g < gc.target && g < GC_GENERATIONS; ++g)
            ShrinkSet(gc.generations[g]);
    }
    const int32_t target = gc.target;
    CollectGenerations(target, gc.stepCounter, forced);
    const int32_t result = gc.state;
    // The target is left as it was after a disposer round, so the next automatic step collects at
    // least that generation again and can free what was disposed. The caller still gets 2,
    // although the state is already back to 0.
    if (gc.state == 2) {
        gc.lastCollected = target;
        gc.state = 0;
        ++gc.stepCounter;
    } else if (gc.state == 0) {
        gc.lastCollected = target;
        if (target >= 0 && target < GC_GENERATIONS)
            gc.target = NextTarget(target);
        ++gc.stepCounter;
    }
    s_inCollector = false;
    return result;
}

} // namespace

// ---------------------------------------------------------------------------
// Generations

void GCGeneration::Init()
{
    remembered = new GCObjectSet(nullptr, 16);
    ResetFigures();
    currentTime = -1;
    previousTime = -1;
}

void GCGeneration::Destroy()
{
    delete remembered;
    remembered = nullptr;
}

// Leaves the times and the remembered set alone; Init and GC_Reset deal with the set themselves.
void GCGeneration::ResetFigures()
{
    lowestSlot = kNoSlot;
    highestSlot = -1;
    lastCollectionStep = -1;
    markedBaseline = 0;
    deadBaseline = 0;
    markedCount = 0;
    deadCount = 0;
    ratio = 4096.0f;
    previousHighestAge = 0;
    highestAge = 0;
    baselineGeneration = 0;
}

// The first entry point that needs the generations allocates them; later calls return at once.
void GC_EnsureInit()
{
    if (g_GC.initialised)
        return;
    g_GC.initialised = true;
    for (GCGeneration& g : g_GC.generations)
        g.Init();
    // Objects registered before the collector existed widen the bounds now.
    const ObjectTable& t = g_ObjectTable;
    for (int32_t s = 0; s < t.capacity; ++s) {
        if (CScriptObject* o = t.objects[s])
            WidenBounds(o);
    }
}

// ---------------------------------------------------------------------------
// Entry points

int32_t GC_Collect(int32_t requestedGeneration) { return Step(requestedGeneration, false); }

void GC_Frame() { Step(-1, false); }

// Works even while the collector is disabled. Waiting afterwards finishes any batch an earlier
// automatic step had given to the free thread.
void GC_CollectAll()
{
    if (g_GCServices.fullCollectionsOff)
        return;
    Step(GC_GENERATIONS - 1, true);
    if (g_GC.multithreadedFree) {
        GC_WaitForFreeThread();
        GC_ProcessDecRefList();
    }
}

void GC_Reset()
{
    GCCollector& gc = g_GC;
    GC_EnsureInit();
    if (gc.multithreadedFree) {
        GC_WaitForFreeThread();
        GC_ProcessDecRefList();
    }
    if (gc.state == 1)
        ClearStack();
    // The collection number is not reset: surviving objects carry creation and mark stamps that
    // are compared with it.
    gc.state = 0;
    gc.target = 0;
    gc.stepCounter = 0;
    gc.requestedGeneration = -1;
    gc.collectRequest = false;
    for (GCGeneration& g : gc.generations) {
        // The flags state membership in a set, so they have to be cleared while the sets can still
        // be walked; afterwards nothing would lead to those objects.
        for (auto& b : *g.remembered)
            b.key->flags &= ~(OBJFLAG_GC_REMEMBERED | OBJFLAG_GC_REMEMBERED_BETWEEN);
        g.remembered->Free();
        g.remembered->Init();
        g.ResetFigures();
    }
    // Objects that outlive the reset stay collectable: their generations'
    // bounds are taken in again.
    const ObjectTable& t = g_ObjectTable;
    for (int32_t s = 0; s < t.capacity; ++s) {
        if (CScriptObject* o = t.objects[s])
            WidenBounds(o);
    }
    // The root holder goes straight back into the oldest generation's set, flags included, since
    // emptying the sets has just taken it out.
    if (CScriptObject* holder = GC_RootHolder()) {
        holder->flags |= OBJFLAG_GC_REMEMBERED | OBJFLAG_GC_REMEMBERED_BETWEEN;
        gc.generations[GC_GENERATIONS - 1].remembered->Insert(holder, 0);
    }
}

void GC_ReleaseRoots()
{
    GCCollector& gc = g_GC;
    GC_EnsureInit();
    if (gc.multithreadedFree) {
        GC_WaitForFreeThread();
        GC_ProcessDecRefList();
    }
    if (CScriptObject* global = g_GlobalObject) {
        // An object can be in the sets of every generation up to its own, so all of them are
        // searched. PushStepRoots still pushes the global object for as long as g_GlobalObject is
        // set.
        for (int32_t g = 0; g <= global->generation && g < GC_GENERATIONS; ++g)
            gc.generations[g].remembered->Remove(global);
        global->flags &= ~(OBJFLAG_GC_REMEMBERED | OBJFLAG_GC_REMEMBERED_BETWEEN);
    }
    GC_ForgetRootHolder();
    ScriptObject_ForgetSharedPrototypes();
    GC_ResetWriteOwners();
}

// Only leaves a note: the next step does the work, as a forced collection.
void GC_RequestCollect() { g_GC.collectRequest = true; }
void GC_Enable(bool enabled) { g_GC.enabled = enabled; }
bool GC_IsEnabled() { return g_GC.enabled; }
void GC_SetTimeBudget(int64_t microseconds) { g_GC.budget = microseconds; }
int64_t GC_GetTimeBudget() { return g_GC.budget; }

// Asking for the mode already in force cancels a switch that is still waiting; any other request
// waits for the next collection to reach its sweep.
void GC_SetMultithreadedFree(bool on)
{
    if (on == g_GC.multithreadedFree)
        g_GC.pendingMultithreadedFree = -1;
    else
        g_GC.pendingMultithreadedFree = on ? 1 : 0;
}

bool GC_MultithreadedFree() { return g_GC.multithreadedFree; }

void GC_GetStats(GCStats* out)
{
    GCCollector& gc = g_GC;
    GC_EnsureInit();
    *out = GCStats {};
    const int32_t g = gc.lastCollected;
    // There are no last figures after a round that ended in disposers, because that collection was
    // never completed.
    if (gc.haveLastStats && g >= 0 && g < GC_GENERATIONS) {
        out->haveLast = true;
        out->objectsTouched = gc.generations[g].markedCount;
        out->objectsCollected = gc.generations[g].deadCount;
        out->traversalTime = gc.generations[g].currentTime;
    }
    out->collectionTime = gc.lastCollectionTime;
    out->gcFrame = gc.stepCounter;
    out->generationCollected = g;
    const ObjectTable& t = g_ObjectTable;
    for (int32_t s = 0; s < t.capacity; ++s) {
        const CScriptObject* o = t.objects[s];
        if (o != nullptr && o->generation >= 0 && o->generation < GC_GENERATIONS)
            ++out->objectsInGeneration[o->generation];
    }
}

int32_t GC_State() { return g_GC.state; }
int32_t GC_TargetGeneration() { return g_GC.target; }
int32_t GC_RequestedGeneration() { return g_GC.requestedGeneration; }
uint32_t GC_CollectionNumber() { return g_GCState.collectionNumber; }

int32_t GC_RememberedCount(int32_t generation)
{
    GC_EnsureInit();
    if (generation < 0 || generation >= GC_GENERATIONS)
        return 0;
    return g_GC.generations[generation].remembered->Count();
}

bool GC_IsRemembered(int32_t generation, CScriptObject* object)
{
    GC_EnsureInit();
    if (generation < 0 || generation >= GC_GENERATIONS)
        return false;
    return g_GC.generations[generation].remembered->Find(object) != nullptr;
}

void GC_GenerationBounds(int32_t generation, int32_t* lowest, int32_t* highest)
{
    GC_EnsureInit();
    // An unknown generation reports the same empty bounds as one without objects, with the lowest
    // slot above the highest.
    if (generation < 0 || generation >= GC_GENERATIONS) {
        *lowest = kNoSlot;
        *highest = -1;
        return;
    }
    *lowest = g_GC.generations[generation].lowestSlot;
    *highest = g_GC.generations[generation].highestSlot;
}

int64_t GC_DisposedCount() { return g_GC.disposedCount; }
int64_t GC_FreedCount() { return g_GC.freedCount; }

void GC_AddRootProvider(GCRootProvider provider)
{
    if (provider == nullptr)
        return;
    // A provider added twice is kept once, so it runs once per step.
    for (int32_t i = 0; i < g_GC.providers.count; ++i) {
        if (g_GC.providers.items[i] == provider)
            return;
    }
    g_GC.providers.Push(provider);
}

void GC_RemoveRootProvider(GCRootProvider provider)
{
    GCVector<GCRootProvider>& p = g_GC.providers;
    for (int32_t i = 0; i < p.count; ++i) {
        if (p.items[i] == provider) {
            // The last provider fills the gap, so the order in which providers run is not kept.
            p.items[i] = p.items[--p.count];
            return;
        }
    }
}

// Outside marking this does nothing, and nothing is lost by that: providers are asked again on
// every step of a collection.
void GC_PushRoot(CScriptObject* object)
{
    if (GC_Marking())
        PushRoot(object);
}

void GC_PushRootValue(const RValue* value)
{
    if (value != nullptr && GC_Marking())
        PushRoot(RefArray_ValueObject(value));
}
