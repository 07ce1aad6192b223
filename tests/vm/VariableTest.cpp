#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "host/dialog/MessageBox.h"
#include "vm/Disassemble.h"
#include "vm/Error.h"
#include "vm/RValue.h"
#include "vm/Variable.h"

namespace {

bool GetNothing(CInstance*, int32_t, RValue*) { return true; }
bool SetNothing(CInstance*, int32_t, RValue*) { return true; }

void InstanceList()
{
    Variable_BuiltIn_Add("x", GetNothing, SetNothing);
    Variable_BuiltIn_Add("y", GetNothing, SetNothing);
    Variable_BuiltIn_Add("alarm", GetNothing, SetNothing);
}

void GlobalList()
{
    Variable_BuiltIn_Add("score", GetNothing, SetNothing);
    Variable_BuiltIn_Add("fps", GetNothing, nullptr);
}

std::vector<std::string> g_messages;
int RecordBox(const char*, const char* text)
{
    g_messages.emplace_back(text);
    return host::MB_RESULT_OK;
}

class VariableNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_savedNames = g_DisassemblyNames;
        g_VariableNamesV15 = true;
        Variable_BuiltIn_Init(InstanceList, GlobalList);
        Variable_InitNameTables(0, 4);
    }
    void TearDown() override
    {
        g_VariableNamesV15 = true;
        g_VariableNameTablesExist = false;
        g_DisassemblyNames = m_savedNames;
        host::SetMessageBoxImpl(nullptr);
    }

    DisassemblyNames m_savedNames;
};

TEST_F(VariableNames, BuiltInsTakeTheFirstSlotsPerInstanceFirst)
{
    EXPECT_EQ(Variable_BuiltIn_Count(), 5);
    EXPECT_EQ(Variable_BuiltIn_FirstGlobal(), 3);
    const char* const names[] = {"x", "y", "alarm", "score", "fps"};
    for (int32_t id = 0; id < 5; ++id) {
        const BuiltinVariable* entry = Variable_BuiltIn_Get(id);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, names[id]);
        EXPECT_NE(entry->name, names[id]) << "the table keeps its own copy";
        EXPECT_EQ(Variable_BuiltIn_Find(names[id]), id);
        EXPECT_STREQ(Variable_GetName(id), names[id]);
    }
    EXPECT_TRUE(Variable_BuiltIn_Get(3)->writable);
    EXPECT_FALSE(Variable_BuiltIn_Get(4)->writable);
    for (int32_t id : {-1, 5, 499, 500, INT_MIN})
        EXPECT_EQ(Variable_BuiltIn_Get(id), nullptr) << id;
    EXPECT_EQ(Variable_BuiltIn_Find("nothing"), -1);
}

TEST_F(VariableNames, FiveHundredBuiltInsFitAndTheNextIsRefused)
{
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < 501; ++i)
        names.push_back("builtin_" + std::to_string(i));
    names.shrink_to_fit();
    host::SetMessageBoxImpl(RecordBox);
    g_messages.clear();

    Variable_BuiltIn_Init(nullptr, [] {
        for (int i = 0; i < 500; ++i)
            Variable_BuiltIn_Add(names[i].c_str(), GetNothing, nullptr);
    });
    EXPECT_EQ(Variable_BuiltIn_Count(), 500);
    EXPECT_EQ(Variable_BuiltIn_Find("builtin_499"), 499);
    EXPECT_TRUE(g_messages.empty());

    Variable_BuiltIn_Add(names[500].c_str(), GetNothing, nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "INTERNAL ERROR: Adding too many variables");
    EXPECT_EQ(Variable_BuiltIn_Count(), 500);
    EXPECT_EQ(Variable_BuiltIn_Find("builtin_500"), -1);
    EXPECT_EQ(Variable_BuiltIn_Get(500), nullptr);
    // The refused name is an ordinary user name.
    EXPECT_EQ(Variable_GetOrAddSlot("builtin_500"), 100000);
}

TEST_F(VariableNames, UserNamesGetOneIdEachFrom100000)
{
    EXPECT_EQ(Variable_GetOrAddSlot("alpha"), 100000);
    EXPECT_EQ(Variable_GetOrAddSlot("beta"), 100001);
    EXPECT_EQ(Variable_FindSlot("gamma"), 100002);
    EXPECT_EQ(Variable_GetOrAddSlot("alpha"), 100000);
    EXPECT_EQ(Variable_FindSlot("beta"), 100001);
    EXPECT_EQ(Variable_GetSlot("gamma"), 100002);
    EXPECT_EQ(Variable_UserNameCount(), 3);

    // Lookups without adding, and built-in names, never make user names.
    EXPECT_EQ(Variable_GetSlot("delta"), -1);
    EXPECT_EQ(Variable_GetOrAddSlot("score"), 3);
    EXPECT_EQ(Variable_FindSlot("x"), 0);
    EXPECT_EQ(Variable_GetSlot("fps"), 4);
    EXPECT_EQ(Variable_UserNameCount(), 3);

    EXPECT_STREQ(Variable_GetName(100001), "beta");
    EXPECT_STREQ(Variable_GetName(99999), "<unknown built-in variable>");
    EXPECT_STREQ(Variable_GetName(-1), "<unknown built-in variable>");
    EXPECT_STREQ(Variable_GetName(INT_MIN), "<unknown built-in variable>");
    EXPECT_STREQ(Variable_GetName(100003), "<unknown variable>");
    EXPECT_STREQ(Variable_GetName(INT_MAX), "<unknown variable>");

    // Past the list's first length (4): it grows and every name stays put.
    for (int i = 0; i < 200; ++i) {
        const std::string name = "grown_" + std::to_string(i);
        ASSERT_EQ(Variable_GetOrAddSlot(name.c_str()), 100003 + i);
    }
    EXPECT_STREQ(Variable_GetName(100003 + 150), "grown_150");
    EXPECT_EQ(Variable_FindSlot("grown_7"), 100010);

    // A new set of tables starts over.
    Variable_InitNameTables(0, 0);
    EXPECT_EQ(Variable_GetSlot("alpha"), -1);
    EXPECT_STREQ(Variable_GetName(100000), "<unknown variable>");
    EXPECT_EQ(Variable_FindSlot("zeta"), 100000);
}

TEST_F(VariableNames, LookupByScopeKindAndNameEntry)
{
    const int32_t user = Variable_GetOrAddSlot("speedy");
    struct Case {
        const char* name;
        int32_t kind;
        int32_t expected;
    };
    const Case cases[] = {
        {"x", 0, 0}, {"x", 3, 0}, {"fps", 9, 4},
        {"speedy", 0, user}, {"speedy", 1, user}, {"speedy", 2, user}, {"speedy", 4, user},
        {"speedy", 3, -1}, {"speedy", 5, -1}, {"speedy", -1, -1}, {"unknown", 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Variable_FindSlotForKind(c.name, c.kind), c.expected) << c.name << " kind " << c.kind;

    const VariableNameMap::Bucket* entry = Variable_FindNameEntry("speedy");
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->key, "speedy");
    EXPECT_EQ(entry->value, user);
    EXPECT_EQ(Variable_FindNameEntry("x"), nullptr) << "built-in names are not in the user map";
    EXPECT_EQ(Variable_FindNameEntry("unknown"), nullptr);
}

TEST_F(VariableNames, LegacyNamesServeBytecodeBelow15)
{
    EXPECT_EQ(Variable_FindOrAddGlobalName("alarm"), 2);
    const int32_t a = Variable_FindOrAddGlobalName("old_a");
    const int32_t b = Variable_FindOrAddGlobalName("old_b");
    EXPECT_EQ(b, a + 1);
    EXPECT_GE(a, 100000);
    EXPECT_EQ(Variable_FindOrAddGlobalName("old_a"), a);

    Variable_GetOrAddSlot("modern");
    g_VariableNamesV15 = false;
    EXPECT_STREQ(Variable_GetName(b), "old_b");
    EXPECT_TRUE(Variable_IsValidSlot(b));
    g_VariableNamesV15 = true;
    EXPECT_STREQ(Variable_GetName(100000), "modern");
}

// The debug-symbols file's names resolve to the id the loader recorded for
// them, not to their position in the debug list (which would alias the
// built-in ids 0, 1, ...).
TEST_F(VariableNames, DebugNamesAnswerTheirRecordedId)
{
    Variable_InitNameTables(2, 8);
    const int32_t first = Variable_FindSlot("global_one");
    const int32_t second = Variable_FindSlot("global_two");
    Variable_AddName("global_two", second);
    Variable_AddName("global_one", first);
    EXPECT_EQ(Variable_FindSlot("global_two"), second);
    EXPECT_EQ(Variable_FindSlot("global_one"), first);
    // Past the list's length of 2 it grows.
    const int32_t third = Variable_FindSlot("global_three");
    Variable_AddName("global_three", third);
    EXPECT_EQ(Variable_FindSlot("global_three"), third);
    EXPECT_EQ(Variable_UserNameCount(), 3);
}

TEST_F(VariableNames, IdsFromOutsideAreBoundsChecked)
{
    Variable_GetOrAddSlot("known");
    struct Case {
        int32_t id;
        bool valid;
    };
    const Case cases[] = {{0, true}, {4, true}, {5, false}, {-1, false}, {9999, false}, {99999, false},
                          {100000, true}, {100001, false}, {INT_MIN, false}, {INT_MAX, false}};
    for (const Case& c : cases)
        EXPECT_EQ(Variable_IsValidSlot(c.id), c.valid) << c.id;
}

TEST_F(VariableNames, GlobalFlagArray)
{
    const int32_t g = Variable_GetOrAddSlot("g_lives");
    const int32_t l = Variable_GetOrAddSlot("local_thing");
    Variable_Global_ResetFlags();
    ASSERT_EQ(g_VariableGlobalFlags.length, 10000);
    for (int32_t i = 0; i < 10000; ++i)
        ASSERT_EQ(g_VariableGlobalFlags.bytes[i], 0) << i;

    EXPECT_TRUE(Variable_SetGlobalSlot(g, true));
    EXPECT_TRUE(Variable_IsGlobalSlot(g));
    EXPECT_FALSE(Variable_IsGlobalSlot(l));
    EXPECT_EQ(g_VariableGlobalFlags.bytes[g - 100000], 1);

    // Ids outside the array or naming no user variable: no read or write
    // past the bytes.
    for (int32_t id : {-1, 0, 99999, 100000 + 10000, 100000 + 50000, INT_MIN, INT_MAX})
        EXPECT_FALSE(Variable_IsGlobalSlot(id)) << id;
    for (int32_t id : {-1, 3, 99999, l + 1, INT_MIN, INT_MAX})
        EXPECT_FALSE(Variable_SetGlobalSlot(id, true)) << id;
    EXPECT_EQ(g_VariableGlobalFlags.length, 10000);

    EXPECT_TRUE(Variable_SetGlobalSlot(g, false));
    EXPECT_FALSE(Variable_IsGlobalSlot(g));
}

TEST_F(VariableNames, GlobalFlagArrayGrowsForUserSlotsPastItsEnd)
{
    Variable_Global_ResetFlags();
    int32_t last = -1;
    for (int i = 0; i <= 10000; ++i)
        last = Variable_GetOrAddSlot(("many_" + std::to_string(i)).c_str());
    ASSERT_EQ(last, 100000 + 10000);
    EXPECT_FALSE(Variable_IsGlobalSlot(last));
    EXPECT_TRUE(Variable_SetGlobalSlot(last, true));
    EXPECT_GT(g_VariableGlobalFlags.length, 10000);
    EXPECT_TRUE(Variable_IsGlobalSlot(last));
    EXPECT_FALSE(Variable_IsGlobalSlot(last - 1));
}

TEST(ByteArrayTest, SetLengthKeepsTheFrontAndZeroesTheRest)
{
    ByteArray a {0, nullptr};
    ASSERT_TRUE(a.SetLength(10000));
    for (int32_t i = 0; i < 10000; ++i)
        a.bytes[i] = static_cast<uint8_t>(i % 2 + 1);
    ASSERT_TRUE(a.SetLength(12000));
    EXPECT_EQ(a.length, 12000);
    bool frontKept = true, restZero = true;
    for (int32_t i = 0; i < 10000; ++i)
        frontKept = frontKept && a.bytes[i] == static_cast<uint8_t>(i % 2 + 1);
    for (int32_t i = 10000; i < 12000; ++i)
        restZero = restZero && a.bytes[i] == 0;
    EXPECT_TRUE(frontKept);
    EXPECT_TRUE(restZero);

    ASSERT_TRUE(a.SetLength(3));
    EXPECT_EQ(a.length, 3);
    EXPECT_EQ(a.bytes[2], 1);
    EXPECT_FALSE(a.SetLength(-5));
    EXPECT_EQ(a.length, 3);
    ASSERT_TRUE(a.SetLength(0));
    EXPECT_EQ(a.bytes, nullptr);
    EXPECT_EQ(a.length, 0);
}

TEST_F(VariableNames, TablesFeedTheListerAndTheErrorRoad)
{
    EXPECT_TRUE(g_VariableNameTablesExist);
    const int32_t id = Variable_GetOrAddSlot("listed");
    ASSERT_NE(g_DisassemblyNames.variableName, nullptr);
    EXPECT_STREQ(g_DisassemblyNames.variableName(g_DisassemblyNames.context, id), "listed");
    EXPECT_STREQ(g_DisassemblyNames.variableName(g_DisassemblyNames.context, 1), "y");
}

TEST_F(VariableNames, FreeEmptiesTheBuiltInTable)
{
    Variable_Global_ResetFlags();
    Variable_BuiltIn_Free();
    EXPECT_EQ(Variable_BuiltIn_Count(), 0);
    EXPECT_EQ(Variable_BuiltIn_Find("x"), -1);
    EXPECT_STREQ(Variable_GetName(0), "<unknown built-in variable>");
    EXPECT_EQ(g_VariableGlobalFlags.length, 0);
    EXPECT_EQ(g_VariableGlobalFlags.bytes, nullptr);
    // Without built-ins "x" is a user name like any other.
    EXPECT_EQ(Variable_GetOrAddSlot("x"), 100000);
}

} // namespace
