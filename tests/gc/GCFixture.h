// Shared fixture of the collector tests: objects made through the object
// model, watched through their weak-reference lists (a dead object's
// pre-free clears every weak reference, which the fixture records).
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "vm/GC.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"

namespace gctest {

extern std::set<const CScriptObject*> g_Cleared;

class GCFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A plain struct of the current allocation generation.
    CScriptObject* Make();
    // A struct made while the collector allocates into `generation`.
    CScriptObject* MakeOld(int32_t generation);
    // Watches an object: Dead(token) turns true once its pre-free ran.
    const CScriptObject* Watch(CScriptObject* object);
    static bool Dead(const CScriptObject* token) { return g_Cleared.count(token) != 0; }
    // Keeps an object alive through the root set until the test ends.
    void Root(CScriptObject* object);
    // Stores child under `name` in parent (through the barrier).
    static void Store(CScriptObject* parent, const char* name, CScriptObject* child);
    // Makes parent.name a new array and returns its record.
    static RefArray* StoreArray(CScriptObject* parent, const char* name);
    static int32_t Id(const char* name) { return Variable_GetOrAddSlot(name); }

    std::vector<CScriptObject*> m_tokens;
    std::vector<CScriptObject*> m_roots;
    ObjectModelServices m_savedServices {};
};

} // namespace gctest
