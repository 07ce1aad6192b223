// Writes to the argument variables past the running body's argument count:
// those slots are the caller's stack, so the write is refused with the
// illegal-access error and nothing past the arguments changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/GlobalVariables.h"
#include "vm/Error.h"
#include "vm/Opcodes.h"
#include "vm/RValue.h"
#include "vm/Variable.h"
#include "vm/VMExec.h"

namespace {

std::vector<std::string> g_Reported;
void Record(const VMErrorReport& report) { g_Reported.emplace_back(report.message); }
bool OnMain() { return true; }

TEST(ArgumentWrite, PastTheCountIsRefused)
{
    Variable_BuiltIn_Init(nullptr, Variable_BuiltIn_InitGlobal);
    VM_SetErrorThrowHook(Record, OnMain);
    g_VariableNameTablesExist = true;
    // Two arguments, then what the caller keeps right after them.
    RValue stack[4] = {RValue_MakeReal(1), RValue_MakeReal(2), RValue_MakeReal(77), RValue_MakeReal(88)};
    RValue* const savedArgs = g_CurrentArgs;
    const int32_t savedCount = g_CurrentArgCount;
    g_CurrentArgs = stack;
    g_CurrentArgCount = 2;
    struct Case {
        const char* name;
        int32_t index;
        bool refused;
        int32_t changed; // slot written when accepted
    } cases[] = {
        {"argument1", VM_NO_ARRAY_INDEX, false, 1},
        {"argument2", VM_NO_ARRAY_INDEX, true, -1},
        {"argument3", VM_NO_ARRAY_INDEX, true, -1},
        {"argument", 1, false, 1},
        {"argument", 2, true, -1},
        {"argument", 3, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.index));
        g_Reported.clear();
        stack[1] = RValue_MakeReal(2);
        const int32_t id = Variable_BuiltIn_Find(c.name);
        ASSERT_GE(id, 0);
        const BuiltinVariable* v = Variable_BuiltIn_Get(id);
        ASSERT_NE(v->setter, nullptr);
        RValue value = RValue_MakeReal(5);
        v->setter(nullptr, c.index, &value);
        EXPECT_EQ(stack[2].real, 77.0);
        EXPECT_EQ(stack[3].real, 88.0);
        if (c.refused) {
            ASSERT_EQ(g_Reported.size(), 1u);
            EXPECT_EQ(g_Reported[0], "illegal access of argument, argument is not provided to script");
            EXPECT_EQ(stack[1].real, 2.0);
        } else {
            EXPECT_TRUE(g_Reported.empty());
            EXPECT_EQ(stack[c.changed].real, 5.0);
        }
    }
    g_CurrentArgs = savedArgs;
    g_CurrentArgCount = savedCount;
    VM_SetErrorThrowHook(nullptr, nullptr);
    g_VariableNameTablesExist = false;
    Variable_BuiltIn_Free();
}

} // namespace
