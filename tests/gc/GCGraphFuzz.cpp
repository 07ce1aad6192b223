/*
 * Applies a seeded random series of stores, removals, root changes and collections to real
 * collector objects, and repeats each change in a model of nodes linked by index. After collector
 * work the two are compared: what the model can reach from its roots must be alive and unchanged,
 * and after a full collection the rest must be gone. Deaths come in through the weak-reference
 * hook, which fills a set by way of a file-level pointer that stays set while a run uses it.
 * Prepare readies the name tables and the collector, and each Run then works through a driver of
 * its own.
 */
#include "GCGraphFuzz.h"

#include <cstdio>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"

namespace gcfuzz {

namespace {

// Edge k is the variable kEdgeNames[k] on a struct and element 1 + k on an array, because element
// 0 holds the array's id. Edge 2, for example, is "e2" or element 3.
constexpr int32_t kEdges = 4;
const char* const kEdgeNames[kEdges] = {"e0", "e1", "e2", "e3"};

// Tokens whose target was freed: the objects' pre-free clears every weak
// reference, and the driver watches each node through one unregistered token.
std::set<const CScriptObject*>* s_cleared = nullptr;

// The hook is a plain function with no driver argument, so it finds the current run's set through
// s_cleared. The token serves only as a key and is not read.
void RecordCleared(CScriptObject* token)
{
    if (s_cleared != nullptr)
        s_cleared->insert(token);
}

// Model record of one heap object. It stays in m_nodes after the object's death, so indices held
// in edges and m_roots keep their meaning. An edge of -1 means no edge, and dead is set only once
// the cleared token has been noticed, not when the object becomes unreachable.
struct Node {
    CScriptObject* object = nullptr; // the struct, or the array's holder
    RefArray* array = nullptr;       // arrays only
    CScriptObject* token = nullptr;
    double id = 0;
    int32_t edges[kEdges] = {-1, -1, -1, -1}; // node indices
    bool dead = false;
};

class Driver {
public:
    explicit Driver(const Options& o) : m_options(o), m_rng(o.seed) {}

    Report Run();

private:
    // Zero for n == 0 avoids a division by zero but is no valid index into an empty list, so
    // callers test for empty lists before they index.
    uint32_t Next(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(m_rng() % n); }
    // Only the first failure is kept, since later ones may just follow from it. The constant false
    // lets Check return the call directly, and the cleared ok flag is what ends the loop in Run.
    bool Fail(const std::string& what)
    {
        if (m_report.ok) {
            char where[96];
            snprintf(where, sizeof where, " (seed %llu, step %d)", static_cast<unsigned long long>(m_options.seed),
                     m_step);
            m_report.ok = false;
            m_report.failure = what + where;
        }
        return false;
    }
    static int32_t Id(const char* name) { return Variable_GetOrAddSlot(name); }

    // An array node is stored as its RefArray, not as its holder object. Check goes the other way
    // with RefArray_ValueObject and compares the result with the node's object.
    RValue ValueOf(const Node& n) const
    {
        RValue v;
        v.flags = 0;
        if (n.array != nullptr) {
            v.arr = n.array;
            v.kind = VALUE_ARRAY;
        } else {
            v.obj = n.object;
            v.kind = VALUE_OBJECT;
        }
        return v;
    }

    // A reachable owner for a store of target: half the time one of an
    // older generation, the stores the generational barrier is about.
    int32_t PickOwner(const std::vector<int32_t>& live, int32_t target)
    {
        const int32_t any = live[Next(live.size())];
        if (Next(2) == 0)
            return any;
        // A higher number is an older generation. For a target in generation 2 and live owners in
        // 0, 2 and 3, only the last qualifies; if none is older, the owner drawn first is used.
        // The live list must not be empty.
        const int32_t generation = m_nodes[target].object->generation;
        std::vector<int32_t> older;
        for (int32_t n : live) {
            if (m_nodes[n].object->generation > generation)
                older.push_back(n);
        }
        return older.empty() ? any : older[Next(older.size())];
    }
    std::vector<bool> Reachable() const;
    std::vector<int32_t> ReachableList() const;
    int32_t AliveCount() const;
    int32_t NewNode();
    void SetEdge(int32_t owner, int32_t k, int32_t target);
    void ClearEdge(int32_t owner, int32_t k);
    void AddRoot(int32_t n);
    void RemoveRoot(int32_t n);
    // After collector work: deaths against the model, then every live
    // node's contents; with `full`, nothing unreachable may be left.
    bool Check(const char* after, bool full);
    void Cleanup();

    Options m_options;
    std::mt19937_64 m_rng;
    Report m_report;
    std::vector<Node> m_nodes;
    std::set<int32_t> m_roots;
    // Tokens stay allocated until Cleanup, so an address in this set cannot come to stand for a
    // different node during the run.
    std::set<const CScriptObject*> m_cleared;
    int32_t m_step = 0;
};

// Walks the model's edges from the roots with a work list. A node is marked before it is pushed,
// so cycles end and no node is queued twice. With root 0, edges 0 to 3 and 3 to 0, and a separate
// edge 1 to 2, only 0 and 3 are marked.
std::vector<bool> Driver::Reachable() const
{
    std::vector<bool> seen(m_nodes.size(), false);
    std::vector<int32_t> work(m_roots.begin(), m_roots.end());
    for (int32_t r : work)
        seen[r] = true;
    while (!work.empty()) {
        const int32_t n = work.back();
        work.pop_back();
        for (int32_t t : m_nodes[n].edges) {
            if (t >= 0 && !seen[t]) {
                seen[t] = true;
                work.push_back(t);
            }
        }
    }
    return seen;
}

std::vector<int32_t> Driver::ReachableList() const
{
    const std::vector<bool> seen = Reachable();
    std::vector<int32_t> list;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i])
            list.push_back(static_cast<int32_t>(i));
    }
    return list;
}

// Counts unreachable nodes too until their death is noticed, so the maxNodes limit also bounds
// garbage still waiting for a collection.
int32_t Driver::AliveCount() const
{
    int32_t n = 0;
    for (const Node& node : m_nodes)
        n += node.dead ? 0 : 1;
    return n;
}

// Returns the new index, or -1 with nothing recorded. The node starts without edges or a root, so
// the model treats it as garbage until Run links or roots it.
int32_t Driver::NewNode()
{
    // Mostly young; some born straight into older generations, the way the
    // engine places its long-lived records.
    static const int32_t kGenerations[10] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 4};
    const int32_t generation = kGenerations[Next(10)];
    const int32_t saved = g_GCState.allocationGeneration;
    g_GCState.allocationGeneration = generation;
    Node node;
    // The index plus a half is unique within the run and exact in a double: node 7 carries 7.5.
    // Check can therefore use plain inequality to notice a record that now holds another object's
    // values.
    node.id = static_cast<double>(m_nodes.size()) + 0.5;
    RValue idValue;
    RValue_SetReal(&idValue, node.id);
    if (Next(4) == 0) {
        node.array = RefArray_Create();
        node.object = node.array != nullptr ? RefArray_HolderObject(node.array) : nullptr;
        if (node.array != nullptr)
            node.array->SetElement(&idValue, node.object, 0);
    } else {
        node.object = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        if (node.object != nullptr)
            node.object->AddRealAt(Id("id"), node.id);
    }
    // Restored before the failure return and before the token is made, so the drawn generation
    // applies to the node's own allocation alone.
    g_GCState.allocationGeneration = saved;
    if (node.object == nullptr)
        return -1;
    node.token = new CScriptObject();
    node.object->AddWeakRef(node.token);
    m_nodes.push_back(node);
    ++m_report.created;
    return static_cast<int32_t>(m_nodes.size()) - 1;
}

// Changes the heap and the model together. An edge already in slot k is overwritten in both, which
// may cut off its old target. Owner and target may be the same node.
void Driver::SetEdge(int32_t owner, int32_t k, int32_t target)
{
    Node& o = m_nodes[owner];
    const RValue v = ValueOf(m_nodes[target]);
    if (o.array != nullptr)
        o.array->SetElement(&v, o.object, 1 + k);
    else
        o.object->AddValueAt(Id(kEdgeNames[k]), &v);
    o.edges[k] = target;
    ++m_report.stores;
}

void Driver::ClearEdge(int32_t owner, int32_t k)
{
    Node& o = m_nodes[owner];
    if (o.array != nullptr) {
        RValue undefined;
        RValue_SetUndefined(&undefined);
        // An array element cannot be removed like a variable, so it is set to undefined, and only
        // if it exists, so that clearing does not write past the array's length.
        if (1 + k < o.array->length)
            o.array->SetElement(&undefined, o.object, 1 + k);
    } else {
        o.object->RemoveVariable(Id(kEdgeNames[k]));
    }
    o.edges[k] = -1;
    ++m_report.removals;
}

void Driver::AddRoot(int32_t n)
{
    // Run may pick a node that is already rooted. Passing on only the first insertion keeps one
    // GCRoots_Add matched by one GCRoots_Remove.
    if (m_roots.insert(n).second)
        GCRoots_Add(m_nodes[n].object);
}

void Driver::RemoveRoot(int32_t n)
{
    if (m_roots.erase(n) != 0)
        GCRoots_Remove(m_nodes[n].object);
}

bool Driver::Check(const char* after, bool full)
{
    const std::vector<bool> reachable = Reachable();
    // This pass has to finish before the contents are compared, because an edge may lead to a node
    // with a higher index whose dead flag must be current by then.
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        Node& n = m_nodes[i];
        if (n.dead || m_cleared.count(n.token) == 0)
            continue;
        if (reachable[i])
            return Fail("reachable node " + std::to_string(i) + " freed by " + after);
        n.dead = true;
        ++m_report.freed;
    }
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        const Node& n = m_nodes[i];
        if (n.dead)
            continue;
        const std::string name = "node " + std::to_string(i);
        // Incremental steps and collections of some generations may leave garbage behind, so
        // survivors count as a failure only when full is set.
        if (full && !reachable[i])
            return Fail("unreachable " + name + " survived a full collection");
        if (n.object->tableSlot < 0 || ObjectSlot_Get(n.object->tableSlot) != n.object)
            return Fail(name + " lost its table slot after " + after);
        if (n.array != nullptr) {
            // The length test comes before the read of element 0, which an empty array would not
            // have.
            if (static_cast<CArrayObject*>(n.object)->array != n.array || n.array->length < 1 ||
                n.array->elements[0].real != n.id)
                return Fail(name + " (array) changed under its holder after " + after);
        } else {
            const RValue* idSlot = n.object->FindOwnSlot(Id("id"));
            if (idSlot == nullptr || (idSlot->kind & KIND_MASK) != VALUE_REAL || idSlot->real != n.id)
                return Fail(name + " (struct) holds another record's values after " + after);
        }
        for (int32_t k = 0; k < kEdges; ++k) {
            const int32_t t = n.edges[k];
            const RValue* slot = nullptr;
            // An array may be too short for edge k, which counts as no edge: at length 3, edge 1
            // is element 2, while edge 2 would be element 3 and gives null.
            if (n.array != nullptr)
                slot = 1 + k < n.array->length ? &n.array->elements[1 + k] : nullptr;
            else
                slot = n.object->FindOwnSlot(Id(kEdgeNames[k]));
            CScriptObject* held = slot != nullptr ? RefArray_ValueObject(slot) : nullptr;
            if (t < 0) {
                if (held != nullptr)
                    return Fail(name + " holds an edge the model removed");
                continue;
            }
            // Tested before the pointers are compared, since a stale pointer to a freed target
            // would still match. The rule covers unreachable owners as well: while an owner
            // stands, its targets must not have been freed.
            if (m_nodes[t].dead)
                return Fail(name + " points at freed node " + std::to_string(t) + " after " + after);
            if (held != m_nodes[t].object)
                return Fail(name + " lost its edge to node " + std::to_string(t) + " after " + after);
        }
    }
    return true;
}

void Driver::Cleanup()
{
    // Iterates over a copy because RemoveRoot erases from m_roots.
    for (int32_t r : std::vector<int32_t>(m_roots.begin(), m_roots.end()))
        RemoveRoot(r);
    GC_CollectAll();
    const std::vector<bool> none(m_nodes.size(), false);
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        Node& n = m_nodes[i];
        if (!n.dead && m_cleared.count(n.token) != 0)
            n.dead = true;
        if (!n.dead) {
            if (m_report.ok)
                Fail("node " + std::to_string(i) + " survived the final full collection");
            // A survivor still lists the token, so it is unlinked before the token is deleted;
            // otherwise the object would keep a dangling reference.
            n.object->RemoveWeakRef(n.token);
        }
        delete n.token;
        n.token = nullptr;
    }
}

Report Driver::Run()
{
    const auto savedHook = g_ObjectModelServices.clearWeakRefTarget;
    const int64_t savedBudget = GC_GetTimeBudget();
    g_ObjectModelServices.clearWeakRefTarget = RecordCleared;
    s_cleared = &m_cleared;
    // True only if this run started the thread, so one that was already running is left running at
    // the end.
    const bool startedThread = m_options.freeThread && !GC_FreeThreadRunning() && GC_StartFreeThread();
    GC_SetMultithreadedFree(m_options.freeThread);
    GC_CollectAll(); // applies the setting; starts from a settled collector
    GC_SetTimeBudget(0); // every incremental collection spans several steps

    for (m_step = 0; m_step < m_options.steps && m_report.ok; ++m_step) {
        // A branch whose condition fails passes its number on. With nothing reachable, every op
        // below 62 ends up creating a node, which is then rooted, so an emptied graph starts
        // again. With four roots, ops 62 to 65 drop one instead of adding one.
        const uint32_t op = Next(100);
        // Sparse graphs keep single paths through old objects, where a lost
        // remembered entry shows; dense ones keep many objects alive across
        // promotions. Each run alternates between the two.
        const bool sparse = (m_step / 500) % 2 == 0;
        const std::vector<int32_t> live = ReachableList();
        if (op < (sparse ? 14u : 22u) && !live.empty()) { // store a reachable node
            const int32_t target = live[Next(live.size())];
            SetEdge(PickOwner(live, target), static_cast<int32_t>(Next(kEdges)), target);
        } else if (op < 36 && !live.empty()) { // remove an edge
            std::vector<std::pair<int32_t, int32_t>> edges;
            for (int32_t owner : live) {
                for (int32_t k = 0; k < kEdges; ++k) {
                    if (m_nodes[owner].edges[k] >= 0)
                        edges.emplace_back(owner, k);
                }
            }
            if (!edges.empty()) {
                const auto [owner, k] = edges[Next(edges.size())];
                ClearEdge(owner, k);
            }
        } else if (op < 44 && !live.empty()) { // move an edge to another owner
            const int32_t from = live[Next(live.size())];
            const int32_t k = static_cast<int32_t>(Next(kEdges));
            const int32_t target = m_nodes[from].edges[k];
            if (target >= 0) {
                // The new edge is stored before the old one is cleared, so the target never loses
                // its last path in between. If the draw hits the same owner and slot, say node 5
                // and edge 2 again, the edge is rewritten and then cleared, and the move becomes a
                // removal.
                SetEdge(PickOwner(live, target), static_cast<int32_t>(Next(kEdges)), target);
                if (m_nodes[from].edges[k] == target)
                    ClearEdge(from, k);
            }
        } else if (op < 62) { // a new node, stored into a reachable one or rooted
            if (AliveCount() >= m_options.maxNodes)
                continue;
            const int32_t n = NewNode();
            if (n < 0)
                return Fail("allocation failed"), m_report;
            if (live.empty() || (m_roots.size() < 4 && Next(8) == 0))
                AddRoot(n);
            else
                SetEdge(PickOwner(live, n), static_cast<int32_t>(Next(kEdges)), n);
        } else if (op < 66 && !live.empty() && m_roots.size() < 4) { // root a reachable node
            AddRoot(live[Next(live.size())]);
        } else if (op < 71 && !m_roots.empty()) { // drop a root
            auto it = m_roots.begin();
            std::advance(it, Next(m_roots.size()));
            RemoveRoot(*it);
        } else if (op < 88) { // one incremental step
            GC_Frame();
            ++m_report.incrementalSteps;
            // The result can be ignored here, because a failure clears m_report.ok and the loop
            // condition sees it.
            Check("an incremental step", false);
        } else if (op < 98) { // a forced collection of generations 0..g
            const int32_t g = static_cast<int32_t>(Next(GC_GENERATIONS));
            GC_Collect(g);
            ++m_report.collections;
            Check(("a forced collection of generation " + std::to_string(g)).c_str(), false);
        } else {
            GC_CollectAll();
            ++m_report.collections;
            Check("a full collection", true);
        }
    }
    if (m_report.ok) {
        GC_CollectAll();
        Check("the closing full collection", true);
    }
    // The hook and s_cleared must still be in place here, since the last collection reports its
    // deaths through them.
    Cleanup();
    GC_SetTimeBudget(savedBudget);
    if (startedThread)
        GC_StopFreeThread();
    GC_SetMultithreadedFree(true);
    s_cleared = nullptr;
    g_ObjectModelServices.clearWeakRefTarget = savedHook;
    return m_report;
}

} // namespace

void Prepare()
{
    GC_SetMainThread();
    // The name tables are built once and then kept, while the collector is reset on every call.
    if (!g_VariableNameTablesExist) {
        Variable_BuiltIn_Init([] { Variable_BuiltIn_Add("x", nullptr, nullptr); }, nullptr);
        Variable_InitNameTables(0, 8);
    }
    GC_Reset();
    GC_Enable(true);
    g_GCState.allocationGeneration = 0;
}

Report Run(const Options& options)
{
    Driver driver(options);
    return driver.Run();
}

} // namespace gcfuzz
