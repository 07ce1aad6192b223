// ds_list: growth, positions, marks, sort and shuffle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "data/ds/DsList.h"
#include "tests/data/ds/DsFixture.h"
#include "vm/MathBuiltins.h"

using dstest::DsTest;
using dstest::g_Messages;

namespace {

class DsListTest : public DsTest {
protected:
    // Reads the index from v32, so it needs the handle a create call returned and not a number
    // made with R().
    CDS_List* List(const RValue& h) { return DsList_Get(h.v32); }
    std::vector<double> Numbers(const RValue& h)
    {
        std::vector<double> out;
        for (int32_t i = 0; i < List(h)->Length(); ++i) out.push_back(Num("ds_list_find_value", {h, R(i)}));
        return out;
    }
};

TEST_F(DsListTest, AddGrowsBySixteenThenAnEighth)
{
    const RValue l = Call("ds_list_create", {});
    std::vector<int32_t> capacities;
    for (int i = 0; i < 205; ++i) {
        Call("ds_list_add", {l, R(i)});
        // Notes a capacity only when it differs from the last one, which leaves one entry for each
        // growth.
        if (capacities.empty() || capacities.back() != List(l)->Capacity()) capacities.push_back(List(l)->Capacity());
    }
    // The step is the larger of 16 and a truncated eighth of the capacity. Up to 128 that is 16;
    // then 144 / 8 = 18 gives 162, 162 / 8 = 20 gives 182, and so on. The 205th element no longer
    // fits in 204 and brings 229.
    const std::vector<int32_t> want = {16, 32, 48, 64, 80, 96, 112, 128, 144, 162, 182, 204, 229};
    EXPECT_EQ(capacities, want);
    Call("ds_list_add", {l, R(1), R(2), R(3)});
    EXPECT_EQ(Num("ds_list_size", {l}), 208);
}

TEST_F(DsListTest, PositionsPastTheEndAndNegative)
{
    const RValue l = Call("ds_list_create", {});
    // Setting position 5 of an empty list makes it six long and fills positions 0 to 4 with the
    // number 0.
    Call("ds_list_set", {l, R(5), Str("x")});
    EXPECT_EQ(Num("ds_list_size", {l}), 6);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Num("ds_list_find_value", {l, R(i)}), 0);
    // The post form returns the value that was there before: first 0 from the newly filled
    // position 9, then 7. The pre form returns the value just stored.
    EXPECT_EQ(Num("ds_list_set_post", {l, R(9), R(7)}), 0);
    EXPECT_EQ(Num("ds_list_set_post", {l, R(9), R(8)}), 7);
    EXPECT_EQ(Num("ds_list_set_pre", {l, R(9), R(3)}), 3);
    Call("ds_list_insert", {l, R(10), R(11)}); // appends
    // The list has 11 elements by now, so 11 would be the last position that appends. 12 and -1
    // are dropped without a message.
    Call("ds_list_insert", {l, R(12), R(12)}); // past the end: nothing
    Call("ds_list_insert", {l, R(-1), R(12)});
    EXPECT_EQ(Num("ds_list_size", {l}), 11);
    EXPECT_EQ(Num("ds_list_find_value", {l, R(10)}), 11);
    EXPECT_EQ(Num("ds_list_find_value", {l, R(11)}), -999999);
    EXPECT_EQ(Num("ds_list_find_value", {l, R(-1)}), -999999);
    EXPECT_TRUE(g_Messages.empty()) << Messages();

    // Unlike insert, these three report a bad position. Each leaves the list as it was, so the
    // size is still 11.
    Call("ds_list_replace", {l, R(11), R(0)});
    Call("ds_list_set", {l, R(-1), R(0)});
    Call("ds_list_set_pre", {l, R(-2), R(0)});
    ASSERT_EQ(g_Messages.size(), 3u) << Messages();
    EXPECT_EQ(g_Messages[0], "ds_list_replace :: Trying to access an out-of-bounds index [| 11]");
    EXPECT_EQ(g_Messages[1], "LIST 0 index is negative (-1)\n");
    EXPECT_EQ(g_Messages[2], "DS_LIST index is negative (-2)\n");
    EXPECT_EQ(Num("ds_list_size", {l}), 11);
}

TEST_F(DsListTest, DeleteInsertAndFindIndex)
{
    const RValue l = Call("ds_list_create", {});
    Call("ds_list_add", {l, R(1), Str("two"), R(3), R(4)});
    Call("ds_list_delete", {l, R(1)});
    Call("ds_list_delete", {l, R(7)});
    EXPECT_EQ(Numbers(l), (std::vector<double>{1, 3, 4}));
    // Three elements remain, so index 3 lies past the length and can be seen only through Items().
    EXPECT_EQ(List(l)->Items()[3].kind, uint32_t(VALUE_REAL)) << "the freed slot holds the number 0";
    Call("ds_list_insert", {l, R(0), R(0)});
    EXPECT_EQ(Numbers(l), (std::vector<double>{0, 1, 3, 4}));
    // The search uses the ds precision, which SetUp puts at 1e-8, so 3 + 1e-9 matches the 3 at
    // position 2.
    EXPECT_EQ(Num("ds_list_find_index", {l, R(3 + 1e-9)}), 2);
    EXPECT_EQ(Num("ds_list_find_index", {l, R(99)}), -1);
}

TEST_F(DsListTest, MarksDestroyNestedContainersOnClearNotOnDelete)
{
    const RValue l = Call("ds_list_create", {});
    const RValue m = Call("ds_map_create", {});
    const RValue inner = Call("ds_list_create", {});
    Call("ds_list_add", {l, m, inner});
    // Marking returns the stored value, here the index of the nested container, or -1 when the
    // position does not exist.
    EXPECT_EQ(Num("ds_list_mark_as_map", {l, R(0)}), m.v32);
    EXPECT_EQ(Num("ds_list_mark_as_list", {l, R(1)}), inner.v32);
    EXPECT_EQ(Num("ds_list_mark_as_list", {l, R(99)}), -1);
    EXPECT_EQ(Num("ds_list_is_map", {l, R(0)}), 1);
    EXPECT_EQ(Num("ds_list_is_list", {l, R(0)}), 0);
    EXPECT_EQ(Call("ds_list_find_value", {l, R(0)}).kind, uint32_t(VALUE_REF));
    // Delete drops the element together with its mark, so the nested list lives on. Clear below
    // destroys what is still marked, here the map.
    Call("ds_list_delete", {l, R(1)});
    EXPECT_EQ(Num("ds_exists", {inner, R(2)}), 1);
    Call("ds_list_clear", {l});
    EXPECT_EQ(Num("ds_exists", {m, R(1)}), 0);
    EXPECT_EQ(Num("ds_list_size", {l}), 0);

    // A list inside itself and a map and list inside each other.
    Call("ds_list_add", {l, l});
    Call("ds_list_mark_as_list", {l, R(0)});
    const RValue m2 = Call("ds_map_create", {});
    Call("ds_list_add", {inner, m2});
    Call("ds_list_mark_as_map", {inner, R(0)});
    Call("ds_map_add_list", {m2, Str("back"), inner});
    Call("ds_list_destroy", {l});
    // Destroying inner takes m2 with it, and m2 holds a mark leading back to inner, so the walk
    // has to stop at a container already being destroyed.
    Call("ds_list_destroy", {inner});
    Call("ds_list_destroy", {inner}); // twice: nothing
    EXPECT_EQ(Num("ds_exists", {m2, R(1)}), 0);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsListTest, SortBothWaysAndToleratesMixedKinds)
{
    const RValue l = Call("ds_list_create", {});
    Call("ds_list_add", {l, R(3), R(1), R(2), R(5), R(4)});
    Call("ds_list_sort", {l, RValue_MakeBool(true)});
    EXPECT_EQ(Numbers(l), (std::vector<double>{1, 2, 3, 4, 5}));
    Call("ds_list_sort", {l, RValue_MakeBool(false)});
    EXPECT_EQ(Numbers(l), (std::vector<double>{5, 4, 3, 2, 1}));
    // Strings, undefined, NaN and numbers: an order that is not consistent
    // still leaves every element in the list exactly once.
    const RValue m = Call("ds_list_create", {});
    // The four kinds take turns, so 300 elements hold 75 of each, the numbers checked after the
    // sort.
    for (int i = 0; i < 300; ++i) {
        if (i % 4 == 0) Call("ds_list_add", {m, Str(std::to_string(i).c_str())});
        else if (i % 4 == 1) Call("ds_list_add", {m, RValue_MakeUndefined()});
        else if (i % 4 == 2) Call("ds_list_add", {m, R(std::nan(""))});
        else Call("ds_list_add", {m, R(i)});
    }
    Call("ds_list_sort", {m, RValue_MakeBool(true)});
    int strings = 0, undefs = 0;
    for (int32_t i = 0; i < List(m)->Length(); ++i) {
        strings += List(m)->Items()[i].kind == VALUE_STRING;
        undefs += List(m)->Items()[i].kind == VALUE_UNDEFINED;
    }
    EXPECT_EQ(strings, 75);
    EXPECT_EQ(undefs, 75);
}

TEST_F(DsListTest, ShuffleDrawsSixteenPerElementAndRepeatsWithTheSeed)
{
    const RValue l = Call("ds_list_create", {});
    // Draws are counted by comparison: if the next number equals the first one after the same
    // seed, the shuffle took none.
    Random_Seed(5);
    Call("ds_list_shuffle", {l});
    const uint32_t next = Random_Next();
    Random_Seed(5);
    EXPECT_EQ(next, Random_Next()) << "an empty list draws nothing";
    Call("ds_list_add", {l, R(42)});
    Random_Seed(5);
    Call("ds_list_shuffle", {l});
    const uint32_t after = Random_Next();
    Random_Seed(5);
    // Skips the 16 draws that even a single element costs, so the 17th number after the seed has
    // to match.
    for (int i = 0; i < 16; ++i) Random_Next();
    EXPECT_EQ(after, Random_Next());
    EXPECT_EQ(Numbers(l), std::vector<double>{42});

    for (int i = 0; i < 20; ++i) Call("ds_list_add", {l, R(i)});
    Random_Seed(9);
    Call("ds_list_shuffle", {l});
    const std::vector<double> first = Numbers(l);
    // The outcome depends on the starting order as well as the seed, so the list is rebuilt as 42,
    // 0, 1 and so on before the second shuffle.
    Call("ds_list_clear", {l});
    Call("ds_list_add", {l, R(42)});
    for (int i = 0; i < 20; ++i) Call("ds_list_add", {l, R(i)});
    Random_Seed(9);
    Call("ds_list_shuffle", {l});
    EXPECT_EQ(Numbers(l), first);
}

TEST_F(DsListTest, CopyKeepsValuesAndSelfCopyIsANoOp)
{
    const RValue a = Call("ds_list_create", {});
    const RValue b = Call("ds_list_create", {});
    Call("ds_list_add", {a, Str("text"), R(2)});
    Call("ds_list_add", {b, R(9), R(9), R(9)});
    Call("ds_list_copy", {b, a});
    EXPECT_EQ(Num("ds_list_size", {b}), 2);
    EXPECT_STREQ(Call("ds_list_find_value", {b, R(0)}).str->text, "text");
    // A copy that emptied its target first would lose the text here, since source and target are
    // the same list.
    Call("ds_list_copy", {a, a});
    EXPECT_STREQ(Call("ds_list_find_value", {a, R(0)}).str->text, "text");
}

TEST_F(DsListTest, ProxyKeepsArraysAliveAcrossACollection)
{
    // The struct is not rooted, so the list is its only holder and clearing the list has to be
    // enough to let it go.
    CScriptObject* s = Make();
    const auto* watch = Watch(s);
    RValue sv;
    sv.obj = s;
    sv.flags = 0;
    sv.kind = VALUE_OBJECT;
    const RValue l = Call("ds_list_create", {});
    Call("ds_list_add", {l, sv});
    GC_CollectAll();
    EXPECT_FALSE(Dead(watch));
    Call("ds_list_clear", {l});
    GC_CollectAll();
    GC_CollectAll();
    EXPECT_TRUE(Dead(watch));
}

} // namespace
