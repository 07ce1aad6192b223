/*
 * Prepares the collector's global state for each test, and offers helpers to make, root, link and
 * watch objects. SetUp swaps in a weak-reference callback that records cleared tokens in
 * g_Cleared, so a test can look there for the token Watch returned. TearDown drops the roots
 * before the final collection and deletes the tokens only after it, since dying objects may still
 * refer to them.
 */
#include "GCFixture.h"

#include "vm/Error.h"
#include "vm/GCHooks.h"

namespace gctest {

std::set<const CScriptObject*> g_Cleared;

void GCFixture::SetUp()
{
    GC_SetMainThread();
    m_savedServices = g_ObjectModelServices;
    g_ObjectModelServices.clearWeakRefTarget = [](CScriptObject* ref) { g_Cleared.insert(ref); };
    Variable_BuiltIn_Init([] { Variable_BuiltIn_Add("x", nullptr, nullptr); }, nullptr);
    Variable_InitNameTables(0, 8);
    g_Cleared.clear();
    GC_Reset();
    GC_Enable(true);
    GC_SetTimeBudget(100);
    g_GCState.allocationGeneration = 0;
}

void GCFixture::TearDown()
{
    for (CScriptObject* r : m_roots)
        GCRoots_Remove(r);
    m_roots.clear();
    GC_Enable(true);
    g_GameStarted = false;
    // Reset before GC_CollectAll, so the final collection cannot call a disposer the test
    // installed.
    g_GCServices.callDisposer = nullptr;
    g_GCState.allocationGeneration = 0;
    // Everything the test made is unreachable now.
    GC_CollectAll();
    for (CScriptObject* t : m_tokens)
        delete t;
    m_tokens.clear();
    g_ObjectModelServices = m_savedServices;
    g_VariableNameTablesExist = false;
}

CScriptObject* GCFixture::Make() { return CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT); }

CScriptObject* GCFixture::MakeOld(int32_t generation)
{
    // Make takes no generation, so the global is changed around the call and put back for later
    // allocations.
    const int32_t saved = g_GCState.allocationGeneration;
    g_GCState.allocationGeneration = generation;
    CScriptObject* o = Make();
    g_GCState.allocationGeneration = saved;
    return o;
}

const CScriptObject* GCFixture::Watch(CScriptObject* object)
{
    // An unregistered record: marking may queue it but never marks or frees
    // it, and only this fixture deletes it.
    auto* token = new CScriptObject();
    object->AddWeakRef(token);
    m_tokens.push_back(token);
    return token;
}

void GCFixture::Root(CScriptObject* object)
{
    GCRoots_Add(object);
    m_roots.push_back(object);
}

void GCFixture::Store(CScriptObject* parent, const char* name, CScriptObject* child)
{
    parent->AddObjectAt(Id(name), child, 0);
}

RefArray* GCFixture::StoreArray(CScriptObject* parent, const char* name)
{
    RValue* slot = parent->GetOrAddSlot(Id(name));
    return Array_MakeFresh(slot, parent);
}

} // namespace gctest
