// Fixture of the method, callv, with-statement and VM-helper tests: real
// variable and call handlers over the fake instances, a script table built
// from labels of one assembled program, and a builtin that records the self,
// other and arguments it was called with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/vm/FakeInstances.h"
#include "tests/vm/InterpreterHarness.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/MethodCall.h"
#include "vm/Script.h"
#include "vm/VMHandlers.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

namespace vmtest {

struct Call {
    CScriptObject* self;
    CScriptObject* other;
    std::vector<RValue> args; // copies, released by the fixture
    int64_t arrayOwner;       // g_ArrayOwnerStamp during the call
};
extern std::vector<Call> g_Calls;

class MethodVM : public VMTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the program and makes script n of each (label, declared args,
    // constructor flag).
    struct Body {
        std::string label;
        int32_t args = 0;
        bool constructor = false;
        int32_t locals = 0;
    };
    void Scripts(const std::string& program, const std::vector<Body>& bodies);
    // Loads (unless Scripts did) and runs the main program for m_self and
    // m_other; true when it ran to its end.
    bool Exec(const std::string& program = "");
    // A method value for function id `id`, bound to `self` when given.
    RValue MethodOf(int32_t id, CScriptObject* self = nullptr);
    // Stores a value into m_self's variable `name` (the program reads it
    // with push.v self.name).
    void SetSelfVar(const char* name, const RValue& v);
    // "$<slot>$" of a variable name: self scope by default.
    static std::string V(const char* name) { return "$" + std::to_string(Variable_GetOrAddSlot(name)) + "$"; }
    static std::string Num(double d) { return "push.d " + RealText(d) + "\nconv.d.v\n"; }
    const char* LastMessage() const { return g_Messages.empty() ? "" : g_Messages.back().c_str(); }

    FakeInstances m_fake;
    CScriptObject* m_self = nullptr;
    CScriptObject* m_other = nullptr;
    RValue m_result{};
    int32_t who = -1;   // records a call, returns its argument count
    int32_t argn = -1;  // the running body's argument count (g_CurrentArgCount)
    std::vector<CScript> m_scripts;
    std::vector<CScript*> m_table;
    std::vector<std::string> m_nameText;
    std::vector<const char*> m_names;
    bool m_loaded = false;
};

} // namespace vmtest
