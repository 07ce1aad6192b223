// Small helpers the VM, library and time tests share: values made the way
// the engine makes them, and builtins registered and called by name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "vm/Builtins.h"
#include "vm/Method.h"
#include "vm/Property.h"
#include "vm/RValue.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"

namespace vmtest {

// A struct value that does not own a reference of its own.
inline RValue StructValue(CScriptObject* o)
{
    RValue v;
    v.v64 = 0;
    v.obj = o;
    v.flags = 0;
    v.kind = VALUE_OBJECT;
    return v;
}

// A new array value of copies of the items.
inline RValue ArrayValue(std::initializer_list<RValue> items)
{
    RefArray* a = RefArray_Create();
    int32_t i = 0;
    for (const RValue& item : items) a->SetElement(&item, nullptr, i++);
    RValue v;
    v.arr = a;
    v.flags = 0;
    v.kind = VALUE_ARRAY;
    return v;
}

// The id of the named builtin, registering `impl` under it first when the
// name is not known yet.
inline int32_t RegisterBuiltin(const char* name, BuiltinImpl impl, int32_t argCount = -1)
{
    int32_t id = -1;
    if (!Function_Find(name, &id)) {
        Function_Add(name, impl, argCount);
        Function_Find(name, &id);
    }
    return id;
}

// Runs the named builtin as the interpreter would: the running entry set
// around the call. An unknown name fails the test and leaves `result` as it
// was.
inline void CallBuiltin(RValue& result, const char* name, std::vector<RValue>& args, CInstance* self = nullptr,
                        CInstance* other = nullptr)
{
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    BuiltinFunction* entry = Function_GetBuiltin(id);
    if (entry == nullptr) return;
    BuiltinFunction* saved = g_RunningBuiltin;
    g_RunningBuiltin = entry;
    entry->impl(result, self, other, static_cast<int32_t>(args.size()), args.data());
    g_RunningBuiltin = saved;
}

// The script-object services (values, properties, methods) installed for a
// test; Restore puts back those that were in place before.
class ObjectServices {
public:
    void Install()
    {
        m_objects = g_ObjectModelServices;
        m_values = g_ValueServices;
        ScriptObject_InstallValueServices();
        Props_InstallServices();
        Method_InstallServices();
    }
    void Restore() const
    {
        g_ObjectModelServices = m_objects;
        g_ValueServices = m_values;
    }

private:
    ObjectModelServices m_objects{};
    ValueServices m_values{};
};

} // namespace vmtest
