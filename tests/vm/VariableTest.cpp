/*
 * Checks how variable names become slot ids: built-ins count up from 0 in the order they are
 * registered, user names from 100000 in the order they are first added. The tables are global
 * state, so the fixture builds them anew before each test, built-ins first and the user-name
 * tables second. Many expected ids are literals, so adding or moving a call that registers a name
 * shifts the numbers after it. The last test resolves the same names one by one and in bulk, and
 * compares copies of the whole resulting tables.
 */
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

// The tests look at names, ids and the writable flag rather than at values, so these accessors
// leave their arguments alone.
bool GetNothing(CInstance*, int32_t, RValue*) { return true; }
bool SetNothing(CInstance*, int32_t, RValue*) { return true; }

// The order of these calls fixes the ids: x is 0, y is 1 and alarm is 2. Tests use those numbers
// directly.
void InstanceList()
{
    Variable_BuiltIn_Add("x", GetNothing, SetNothing);
    Variable_BuiltIn_Add("y", GetNothing, SetNothing);
    Variable_BuiltIn_Add("alarm", GetNothing, SetNothing);
}

// Numbering carries on from the instance list, so score is 3 and fps is 4.
void GlobalList()
{
    Variable_BuiltIn_Add("score", GetNothing, SetNothing);
    // The null setter is what makes fps read-only; the first test checks this through the writable
    // flag.
    Variable_BuiltIn_Add("fps", GetNothing, nullptr);
}

std::vector<std::string> g_messages;
// Takes the place of the real message box so that the text can be compared. The list outlives a
// test, so whoever installs this clears it first.
int RecordBox(const char*, const char* text)
{
    g_messages.emplace_back(text);
    return host::MB_RESULT_OK;
}

class VariableNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Building the tables leaves a name callback in this global, as a later test checks, so
        // the earlier contents are copied first and put back in TearDown.
        m_savedNames = g_DisassemblyNames;
        g_VariableNamesV15 = true;
        Variable_BuiltIn_Init(InstanceList, GlobalList);
        // The first number sizes the debug-name list and the second the user-name list. Four is
        // small on purpose: a test adding about 200 names has to make the list grow.
        Variable_InitNameTables(0, 4);
    }
    void TearDown() override
    {
        // One test turns this off halfway through. Resetting it here covers the case where that
        // test stops before turning it on again.
        g_VariableNamesV15 = true;
        g_VariableNameTablesExist = false;
        g_DisassemblyNames = m_savedNames;
        // Null takes out the recorder, whether or not the test installed one.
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
        // On two char pointers this compares addresses, while the check above compares text. Equal
        // text at a different address is what shows the copy.
        EXPECT_NE(entry->name, names[id]) << "the table keeps its own copy";
        EXPECT_EQ(Variable_BuiltIn_Find(names[id]), id);
        EXPECT_STREQ(Variable_GetName(id), names[id]);
    }
    EXPECT_TRUE(Variable_BuiltIn_Get(3)->writable);
    EXPECT_FALSE(Variable_BuiltIn_Get(4)->writable);
    // The limit is the number registered, not the table's capacity: 5 is the first unused id, 499
    // is the last place in a table of 500, and 500 is just past it.
    for (int32_t id : {-1, 5, 499, 500, INT_MIN})
        EXPECT_EQ(Variable_BuiltIn_Get(id), nullptr) << id;
    EXPECT_EQ(Variable_BuiltIn_Find("nothing"), -1);
}

TEST_F(VariableNames, FiveHundredBuiltInsFitAndTheNextIsRefused)
{
    // Static storage lets the lambda below use the names without a capture, which it needs in
    // order to convert to a plain function pointer.
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < 501; ++i)
        names.push_back("builtin_" + std::to_string(i));
    names.shrink_to_fit();
    host::SetMessageBoxImpl(RecordBox);
    g_messages.clear();

    // Starting again replaces the five built-ins of SetUp; otherwise the count would pass 500. The
    // null instance list adds nothing, so builtin_0 gets id 0 and builtin_499 gets 499.
    Variable_BuiltIn_Init(nullptr, [] {
        for (int i = 0; i < 500; ++i)
            Variable_BuiltIn_Add(names[i].c_str(), GetNothing, nullptr);
    });
    EXPECT_EQ(Variable_BuiltIn_Count(), 500);
    EXPECT_EQ(Variable_BuiltIn_Find("builtin_499"), 499);
    EXPECT_TRUE(g_messages.empty());

    // The 501st name is reported once and leaves no trace: the count, the lookup by name and the
    // lookup by id all answer as before.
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
    // Variable_FindSlot adds a name it does not know, just as Variable_GetOrAddSlot does. Only
    // Variable_GetSlot looks without adding, which is why it returns -1 for delta below.
    EXPECT_EQ(Variable_FindSlot("gamma"), 100002);
    EXPECT_EQ(Variable_GetOrAddSlot("alpha"), 100000);
    EXPECT_EQ(Variable_FindSlot("beta"), 100001);
    EXPECT_EQ(Variable_GetSlot("gamma"), 100002);
    EXPECT_EQ(Variable_UserNameCount(), 3);

    // Lookups without adding, and built-in names, never make user names.
    EXPECT_EQ(Variable_GetSlot("delta"), -1);
    // Built-ins are matched before user names, even by the calls that add, so score gives its id 3
    // and the user count stays at 3.
    EXPECT_EQ(Variable_GetOrAddSlot("score"), 3);
    EXPECT_EQ(Variable_FindSlot("x"), 0);
    EXPECT_EQ(Variable_GetSlot("fps"), 4);
    EXPECT_EQ(Variable_UserNameCount(), 3);

    EXPECT_STREQ(Variable_GetName(100001), "beta");
    // Which fallback text comes back depends on the side of 100000 the id falls: 99999 counts as a
    // built-in, while 100003, the first id after three user names, counts as a user variable.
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
    // Three names came earlier, so grown_7 is 100003 + 7 = 100010, and it keeps that id after the
    // list has grown.
    EXPECT_EQ(Variable_FindSlot("grown_7"), 100010);

    // A new set of tables starts over.
    Variable_InitNameTables(0, 0);
    // Variable_GetSlot is used here because an adding lookup would give alpha the id 100000 that
    // zeta is expected to get.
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
    // Built-ins answer under each kind tried, even 9. A user name answers for kinds 0, 1, 2 and 4
    // and gives -1 for 3, 5 and -1. A name found nowhere gives -1 and is not added.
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
    // Built-ins come first on this path too, so alarm gives 2 rather than a new id.
    EXPECT_EQ(Variable_FindOrAddGlobalName("alarm"), 2);
    const int32_t a = Variable_FindOrAddGlobalName("old_a");
    const int32_t b = Variable_FindOrAddGlobalName("old_b");
    EXPECT_EQ(b, a + 1);
    EXPECT_GE(a, 100000);
    EXPECT_EQ(Variable_FindOrAddGlobalName("old_a"), a);

    // The two old names used up no user ids: modern still becomes 100000. The two numberings can
    // therefore overlap, and g_VariableNamesV15 decides which list an id is looked up in.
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
    // On fresh tables these become 100000 and 100001. They are then recorded in reverse order, so
    // an answer taken from the list position would give 0 for global_two instead of 100001.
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
    // Three names went through both lists, yet the count is 3: recording a debug name makes no
    // second user name.
    EXPECT_EQ(Variable_UserNameCount(), 3);
}

TEST_F(VariableNames, IdsFromOutsideAreBoundsChecked)
{
    Variable_GetOrAddSlot("known");
    struct Case {
        int32_t id;
        bool valid;
    };
    // With five built-ins and one user name, the valid ids are 0 to 4 and 100000. The ids on
    // either side of those ranges and the int extremes are refused.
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
    // The byte index is the slot id minus 100000, so g, the first user name, owns byte 0.
    EXPECT_EQ(g_VariableGlobalFlags.bytes[g - 100000], 1);

    // Ids outside the array or naming no user variable: no read or write
    // past the bytes.
    for (int32_t id : {-1, 0, 99999, 100000 + 10000, 100000 + 50000, INT_MIN, INT_MAX})
        EXPECT_FALSE(Variable_IsGlobalSlot(id)) << id;
    // Id l + 1 is 100002, whose index 2 lies well inside the 10000 bytes. It is refused because no
    // variable has that id, so setting a flag depends on the name list and not just on the array
    // length.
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
    // The loop adds 10001 names, so the last has index 10000, one past the final byte of the reset
    // array.
    for (int i = 0; i <= 10000; ++i)
        last = Variable_GetOrAddSlot(("many_" + std::to_string(i)).c_str());
    ASSERT_EQ(last, 100000 + 10000);
    EXPECT_FALSE(Variable_IsGlobalSlot(last));
    EXPECT_TRUE(Variable_SetGlobalSlot(last, true));
    // Only growth is required; the exact new length is left open.
    EXPECT_GT(g_VariableGlobalFlags.length, 10000);
    EXPECT_TRUE(Variable_IsGlobalSlot(last));
    EXPECT_FALSE(Variable_IsGlobalSlot(last - 1));
}

TEST(ByteArrayTest, SetLengthKeepsTheFrontAndZeroesTheRest)
{
    ByteArray a {0, nullptr};
    ASSERT_TRUE(a.SetLength(10000));
    // The pattern alternates 1 and 2 and never holds 0, so a front byte lost while growing cannot
    // pass for one that was kept.
    for (int32_t i = 0; i < 10000; ++i)
        a.bytes[i] = static_cast<uint8_t>(i % 2 + 1);
    ASSERT_TRUE(a.SetLength(12000));
    EXPECT_EQ(a.length, 12000);
    // The results are gathered into two flags so that a broken resize gives one failure each
    // instead of thousands.
    bool frontKept = true, restZero = true;
    for (int32_t i = 0; i < 10000; ++i)
        frontKept = frontKept && a.bytes[i] == static_cast<uint8_t>(i % 2 + 1);
    for (int32_t i = 10000; i < 12000; ++i)
        restZero = restZero && a.bytes[i] == 0;
    EXPECT_TRUE(frontKept);
    EXPECT_TRUE(restZero);

    ASSERT_TRUE(a.SetLength(3));
    EXPECT_EQ(a.length, 3);
    // Shrinking keeps the front as well: index 2 was filled with 2 % 2 + 1 = 1.
    EXPECT_EQ(a.bytes[2], 1);
    // A negative length is refused and the array stays at 3. A length of 0 is accepted and also
    // leaves the pointer null.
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
    // SetUp's table building put this callback in place. It must be called with the context stored
    // beside it, and it serves user ids and built-in ids alike.
    ASSERT_NE(g_DisassemblyNames.variableName, nullptr);
    EXPECT_STREQ(g_DisassemblyNames.variableName(g_DisassemblyNames.context, id), "listed");
    EXPECT_STREQ(g_DisassemblyNames.variableName(g_DisassemblyNames.context, 1), "y");
}

TEST_F(VariableNames, FreeEmptiesTheBuiltInTable)
{
    // Gives the flag array 10000 bytes first, so the checks below show that freeing the built-ins
    // releases the flags too.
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

namespace {

// What one-by-one resolution or the bulk one leaves behind.
struct NameTablesState {
    std::vector<int32_t> ids;
    std::vector<std::string> userNames;
    std::vector<std::pair<uint32_t, int32_t>> buckets; // hash, value
    std::vector<std::string> keys;
    int32_t capacity = 0, count = 0, longestProbe = 0;
};

// Copies every string out of the tables, so a snapshot can still be compared after the tables have
// been built again.
NameTablesState Snapshot(std::vector<int32_t> ids)
{
    NameTablesState s;
    s.ids = std::move(ids);
    for (int32_t i = 0; i < Variable_UserNameCount(); ++i) s.userNames.emplace_back(Variable_GetName(VARIABLE_USER_BASE + i));
    const VariableNameMap* map = Variable_UserNameMap();
    s.capacity = map->Capacity();
    s.count = map->Count();
    s.longestProbe = map->LongestProbe();
    for (int32_t i = 0; i < map->Capacity(); ++i) {
        const VariableNameMap::Bucket& b = map->Buckets()[i];
        // A hash of 0 marks an empty bucket. Its value and key are replaced by fixed ones, so
        // leftovers in unused buckets cannot make two equal maps differ.
        s.buckets.emplace_back(b.hash, b.hash != 0 ? b.value : 0);
        s.keys.emplace_back(b.hash != 0 ? b.key : "");
    }
    return s;
}

} // namespace

TEST_F(VariableNames, BulkResolutionLeavesWhatOneByOneDoes)
{
    // A map of 64 buckets (room for 25 names), so the home buckets are
    // chosen: runs that cross from one thread's range into the next, one
    // home for every name, runs wrapping past the end, repeats and
    // built-in names. -1 stands for a built-in, -2 for the name of the
    // entry before.
    constexpr int32_t kRoom = 25;
    struct Case {
        const char* what;
        std::vector<int> homes;
    };
    std::vector<Case> cases = {
        {"runs over range edges", {7, 7, 6, 15, 15, 14, 15, 23, 7, 31, 30, 31, 29, 7, 6, 39, 39, 47, 47, 47, 46, 55, 7, 15, 5}},
        {"one home", std::vector<int>(25, 5)},
        {"wrapping", {63, 63, 62, 63, 0, 1, 63, 62, 0, 61, 63, 2, 63, 0}},
        {"repeats and built-ins", {3, -2, 4, -1, 3, 60, -2, -1, 7, 8, -2, 3, 63, 63, -2, 9}},
        {"spread", {0, 9, 18, 27, 36, 45, 54, 63, 1, 10, 19, 28, 37, 46, 55, 62, 8, 16, 24, 32, 40, 48, 56}},
    };
    // Crowds of a few neighbouring homes, in random orders.
    uint32_t seed = 12345;
    // Even rounds draw homes from 6 to 11. Odd rounds start at 61, and the mask turns 61 to 66
    // into 61, 62, 63, 0, 1, 2, so those runs wrap past the end. The fixed seed repeats the same
    // crowds on every run.
    for (int round = 0; round < 16; ++round) {
        Case c{"crowded at random", {}};
        const int around = round % 2 == 0 ? 6 : 61;
        for (int i = 0; i < kRoom; ++i) {
            seed = seed * 1103515245u + 12345u;
            c.homes.push_back((around + int(seed >> 16) % 6) & 63);
        }
        cases.push_back(c);
    }
    // Names with a given home, taken in turn.
    std::vector<std::vector<std::string>> byHome(64);
    for (int i = 0; i < 20000; ++i) {
        std::string name = "v" + std::to_string(i);
        // With 64 buckets the home is the low six bits of the hash. Thirty names per home is more
        // than the 25 a case can ask for, so the one-home case does not run out.
        auto& pool = byHome[Variable_NameHash(name.c_str()) & 63];
        if (pool.size() < 30) pool.push_back(std::move(name));
    }
    const char* builtins[] = {"x", "score", "alarm"};
    for (const Case& c : cases) {
        std::vector<std::string> names;
        std::vector<size_t> used(64, 0);
        size_t builtin = 0;
        for (int home : c.homes) {
            if (home == -1) names.emplace_back(builtins[builtin++ % 3]);
            else if (home == -2) names.push_back(names.back());
            else names.push_back(byHome[size_t(home)].at(used[size_t(home)]++));
        }
        std::vector<VariableNameRef> refs;
        // Each ref points into a string in names, so names must be complete before this loop and
        // stay unchanged while the refs are in use.
        for (const std::string& n : names) refs.push_back(VariableNameRef{n.c_str(), Variable_NameHash(n.c_str()), 0});

        Variable_InitNameTables(0, kRoom);
        // The homes were picked with a mask of 63, so with any other capacity the cases would no
        // longer produce the collisions they describe.
        ASSERT_EQ(Variable_UserNameMap()->Capacity(), 64);
        std::vector<int32_t> ids;
        for (const VariableNameRef& r : refs) ids.push_back(Variable_FindSlotHashed(r.text, r.hash));
        const NameTablesState one = Snapshot(ids);

        // No case has more than 25 entries, so 64 also covers having more threads than names. The
        // result must be the same for every thread count.
        for (unsigned threads : {1u, 2u, 8u, 64u}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            Variable_InitNameTables(0, kRoom);
            // The tables hand out no id of -7, so an entry the bulk call failed to write shows up
            // in the comparison.
            std::vector<int32_t> bulkIds(refs.size(), -7);
            ASSERT_TRUE(Variable_ResolveNamesInBulk(refs.data(), int64_t(refs.size()), bulkIds.data(), threads));
            const NameTablesState bulk = Snapshot(bulkIds);
            EXPECT_EQ(bulk.ids, one.ids);
            EXPECT_EQ(bulk.userNames, one.userNames);
            // Compares bucket by bucket, so each name must sit in the same place as before; being
            // findable is not enough.
            EXPECT_EQ(bulk.buckets, one.buckets);
            EXPECT_EQ(bulk.keys, one.keys);
            EXPECT_EQ(bulk.count, one.count);
            EXPECT_EQ(bulk.longestProbe, one.longestProbe);
            // The tables go on as usual.
            EXPECT_EQ(Variable_GetOrAddSlot("after_bulk"), VARIABLE_USER_BASE + one.count);
            EXPECT_EQ(Variable_FindSlot(names[0].c_str()), one.ids[0]);
        }
    }
    // Only fresh tables, and no more names than the map takes unchanged.
    Variable_InitNameTables(0, kRoom);
    std::vector<std::string> many;
    for (int i = 0; i < kRoom + 1; ++i) many.push_back("m" + std::to_string(i));
    std::vector<VariableNameRef> refs;
    for (const std::string& n : many) refs.push_back(VariableNameRef{n.c_str(), Variable_NameHash(n.c_str()), 0});
    std::vector<int32_t> ids(refs.size());
    // The tables are fresh here, so the 26th name alone causes the refusal.
    EXPECT_FALSE(Variable_ResolveNamesInBulk(refs.data(), kRoom + 1, ids.data(), 8));
    Variable_GetOrAddSlot("first");
    // Three names would fit, so this refusal comes from the one name already in the tables.
    EXPECT_FALSE(Variable_ResolveNamesInBulk(refs.data(), 3, ids.data(), 8));
}
