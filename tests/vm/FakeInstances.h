// A small fake of the instance services for variable-access and push/pop
// tests: instances are plain script objects of kind 1 kept in a list, with
// ids, object indices and flag words; a few built-in variables are
// registered (per-instance "id" read-only and "hp"; global
// "argument_relative", "argument", "argument0".."argument15" and "score").
#pragma once

#include <string>
#include <vector>

#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/ScriptObject.h"
#include "vm/VariableAccess.h"
#include "vm/Variable.h"

namespace vmtest {

struct FakeInstance {
    CScriptObject* object;
    int32_t id;
    int32_t objectIndex;
    uint32_t flags;
    double hp;
};

class FakeInstances {
public:
    std::vector<FakeInstance> instances;
    std::vector<std::string> objectNames;
    bool roomCurrent = true;
    double score = 0;
    int32_t hp = -1, idSlot = -1, scoreSlot = -1, argumentSlot = -1;

    void Install();
    void Uninstall();
    // Publishes objectNames as the object name table.
    void SetObjectNames(std::vector<std::string> names);
    CScriptObject* Add(int32_t id, int32_t objectIndex);
    CScriptObject* Struct();
    FakeInstance* Find(const CScriptObject* object);

    static FakeInstances* current;

private:
    std::vector<const char*> m_names;
};

// Installed for one scope: the built-in table with argument0 .. argument15,
// as a game has it, taken down again however the scope ends.
struct ScopedFakeInstances {
    FakeInstances fake;
    ScopedFakeInstances() { fake.Install(); }
    ~ScopedFakeInstances() { fake.Uninstall(); }
    ScopedFakeInstances(const ScopedFakeInstances&) = delete;
    ScopedFakeInstances& operator=(const ScopedFakeInstances&) = delete;
};

} // namespace vmtest
