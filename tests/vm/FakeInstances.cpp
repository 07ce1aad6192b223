/*
 * Backs variable access in tests with a plain list of instances instead of a running game. Install
 * publishes one object through the static pointer current, registers the built-ins and hands the
 * VM a set of service callbacks. Those callbacks and the accessors are free functions without a
 * context argument, so they reach the list, the score and the object names through current and
 * work only between Install and Uninstall. Per-instance lookups go through Find, which matches on
 * the script object's address.
 */
#include "tests/vm/FakeInstances.h"

namespace vmtest {

FakeInstances* FakeInstances::current = nullptr;

namespace {

CScriptObject* AsObject(CInstance* i) { return reinterpret_cast<CScriptObject*>(i); }

bool GetId(CInstance* self, int32_t, RValue* out)
{
    FakeInstance* f = FakeInstances::current->Find(AsObject(self));
    // For an object not in the list the getter reports failure and leaves out unwritten.
    if (f == nullptr) return false;
    RValue_SetReal(out, f->id);
    return true;
}
bool GetHp(CInstance* self, int32_t, RValue* out)
{
    FakeInstance* f = FakeInstances::current->Find(AsObject(self));
    if (f == nullptr) return false;
    RValue_SetReal(out, f->hp);
    return true;
}
bool SetHp(CInstance* self, int32_t, RValue* value)
{
    FakeInstance* f = FakeInstances::current->Find(AsObject(self));
    if (f == nullptr) return false;
    f->hp = RValue_GetReal(value);
    return true;
}
bool GetScore(CInstance*, int32_t, RValue* out)
{
    RValue_SetReal(out, FakeInstances::current->score);
    return true;
}
bool SetScore(CInstance*, int32_t, RValue* value)
{
    FakeInstances::current->score = RValue_GetReal(value);
    return true;
}
// Reports success without writing the output, so the argument names have slots to look up but this
// getter supplies no value.
bool GetNothing(CInstance*, int32_t, RValue*) { return true; }

void InstanceList()
{
    Variable_BuiltIn_Add("id", GetId, nullptr);
    Variable_BuiltIn_Add("hp", GetHp, SetHp);
}

void GlobalList()
{
    static const char* const kArgs[] = {"argument0", "argument1", "argument2", "argument3", "argument4",
                                        "argument5", "argument6", "argument7", "argument8", "argument9",
                                        "argument10", "argument11", "argument12", "argument13", "argument14",
                                        "argument15"};
    Variable_BuiltIn_Add("argument_relative", GetNothing, nullptr);
    Variable_BuiltIn_Add("argument", GetNothing, nullptr);
    for (const char* name : kArgs) Variable_BuiltIn_Add(name, GetNothing, nullptr);
    Variable_BuiltIn_Add("score", GetScore, SetScore);
}

CScriptObject* FindInstance(int32_t id)
{
    for (FakeInstance& f : FakeInstances::current->instances)
        if (f.id == id) return f.object;
    return nullptr;
}

bool ForEachActive(int32_t target, bool (*visit)(CScriptObject*, void*), void* user)
{
    FakeInstances* fake = FakeInstances::current;
    // Only this case returns false; a walk that matches nothing, or that the visitor stops early,
    // still returns true.
    if (target == -3 && !fake->roomCurrent) return false;
    for (FakeInstance& f : fake->instances) {
        if ((f.flags & (INSTANCE_FLAG_DESTROYED | INSTANCE_FLAG_DEACTIVATED | INSTANCE_FLAG_NO_LOOP)) != 0) continue;
        // Target -3 takes instances of every object index; another target must equal the index
        // exactly, with no parent lookup.
        if (target != -3 && f.objectIndex != target) continue;
        if (!visit(f.object, user)) break;
    }
    return true;
}

uint32_t Flags(const CScriptObject* o)
{
    FakeInstance* f = FakeInstances::current->Find(o);
    return f != nullptr ? f->flags : 0;
}

int32_t ObjectIndex(const CScriptObject* o)
{
    FakeInstance* f = FakeInstances::current->Find(o);
    return f != nullptr ? f->objectIndex : -1;
}

bool ObjectExists(int32_t index)
{
    return index >= 0 && index < static_cast<int32_t>(FakeInstances::current->objectNames.size());
}

} // namespace

void FakeInstances::Install()
{
    // Set first, because the callbacks registered below dereference it.
    current = this;
    g_VariableNamesV15 = true;
    Variable_BuiltIn_Init(InstanceList, GlobalList);
    Variable_InitNameTables(0, 0);
    Variable_Global_ResetFlags();
    // Slots can be looked up only after Variable_BuiltIn_Init has run the two list functions.
    hp = Variable_BuiltIn_Find("hp");
    idSlot = Variable_BuiltIn_Find("id");
    scoreSlot = Variable_BuiltIn_Find("score");
    argumentSlot = Variable_BuiltIn_Find("argument");
    Variable_Global_Init();
    g_GlobalObject->ClearVariables();
    g_VariableInstanceServices = VariableInstanceServices{FindInstance, ForEachActive, Flags, ObjectIndex, ObjectExists};
    // The parameter is by value, so this passes a copy and republishes names assigned before
    // Install.
    SetObjectNames(objectNames);
}

void FakeInstances::Uninstall()
{
    Variable_ResetInstanceServices();
    // The table points into m_names, which dies with this object.
    g_ObjectNames = AssetNameTable{nullptr, 0};
    if (g_GlobalObject != nullptr) g_GlobalObject->ClearVariables();
    current = nullptr;
}

void FakeInstances::SetObjectNames(std::vector<std::string> names)
{
    objectNames = std::move(names);
    m_names.clear();
    // Pointers are taken after the move, since a short string's text can lie inside the string
    // object itself. Changing objectNames directly would leave them stale.
    for (const std::string& n : objectNames) m_names.push_back(n.c_str());
    g_ObjectNames = AssetNameTable{m_names.data(), static_cast<int32_t>(m_names.size())};
}

CScriptObject* FakeInstances::Add(int32_t id, int32_t objectIndex)
{
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_INSTANCE);
    // Growing the vector may move its elements, so a FakeInstance pointer from Find must not be
    // kept across Add.
    instances.push_back(FakeInstance{o, id, objectIndex, 0, 0});
    return o;
}

CScriptObject* FakeInstances::Struct()
{
    return CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
}

FakeInstance* FakeInstances::Find(const CScriptObject* object)
{
    for (FakeInstance& f : instances)
        if (f.object == object) return &f;
    return nullptr;
}

} // namespace vmtest
