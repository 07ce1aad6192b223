// The container framework (handles, marks, the proxy, free-all) and ds_map.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "data/ds/DsMap.h"
#include "tests/data/ds/DsFixture.h"
#include "vm/RefArray.h"
#include "vm/RValueConvert.h"

using dstest::DsTest;
using dstest::g_Messages;

namespace {

// Builds a reference with any tag and index without creating a container, so that tests can pass
// handles of the wrong type.
RValue Ref(uint32_t tag, int32_t index)
{
    RValue v;
    RValue_SetRef(&v, tag, index);
    return v;
}

class DsFramework : public DsTest {};
class DsMapTest : public DsTest {};

TEST_F(DsFramework, FreedSlotsAreReusedLowestFirstAndTablesGrowBySixteen)
{
    // TearDown frees all containers after each test, so handles start at 0 again and the tests can
    // rely on fixed indices.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Num("ds_map_create", {}), i);
    Call("ds_map_destroy", {R(1)});
    // Index 1 is the only gap below the count, so it is filled before index 3 is used, and the
    // count stays at 3.
    EXPECT_EQ(Num("ds_map_create", {}), 1);
    EXPECT_EQ(DS_Table(DS_TYPE_MAP).count, 3);
    while (DS_Table(DS_TYPE_MAP).count < 16) Call("ds_map_create", {});
    // Indices 0 to 15 are taken at this point. The next map gets index 16 and the table has to
    // grow for it.
    const int32_t before = DS_Table(DS_TYPE_MAP).capacity;
    EXPECT_EQ(Num("ds_map_create", {}), 16);
    EXPECT_EQ(DS_Table(DS_TYPE_MAP).capacity, before + 16);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsFramework, InvalidHandlesReportTheIndexAndTheCount)
{
    Call("ds_map_create", {});
    Call("ds_map_create", {});
    const int32_t count = DS_Table(DS_TYPE_MAP).count; // only grows: earlier tests count too
    // Freeing a map empties its slot but does not lower the count, so index 1 is within range and
    // must still be refused, with the same maximum in the message.
    Call("ds_map_destroy", {R(1)});
    const std::string prefix = "ds_map_size argument 1 invalid reference to (ds_map) - requested ";
    const std::string max = " max is " + std::to_string(count);
    // Covers an index below zero, the first one past the count, one far outside, and the slot that
    // was just freed.
    for (const int32_t index : {-1, count, 1000000000, 1}) {
        g_Messages.clear();
        EXPECT_EQ(Num("ds_map_size", {R(index)}), -999999) << index;
        ASSERT_EQ(g_Messages.size(), 1u);
        EXPECT_EQ(g_Messages[0], prefix + std::to_string(index) + max);
    }
    // A reference of another type is refused by the reader itself.
    g_Messages.clear();
    // Index 0 is a live map, so the tag alone is the reason for the refusal.
    Num("ds_map_size", {Ref(REFTAG_DS_LIST, 0)});
    EXPECT_TRUE(HasMessage("expecting a ds_map")) << Messages();
}

TEST_F(DsFramework, ExistsChecksTypeTagIndexAndSlot)
{
    const RValue m = Call("ds_map_create", {});
    // The second argument is the container type, where 1 stands for a map and 2 for a list. A
    // plain number works as a handle as well as a reference does.
    EXPECT_EQ(Num("ds_exists", {m, R(1)}), 1);
    EXPECT_EQ(Num("ds_exists", {R(0), R(1)}), 1);
    EXPECT_EQ(Num("ds_exists", {RValue_MakeUndefined(), R(1)}), 0);
    // The index names a live map, but a reference tagged as a list does not count as one.
    EXPECT_EQ(Num("ds_exists", {Ref(REFTAG_DS_LIST, 0), R(1)}), 0);
    EXPECT_EQ(Num("ds_exists", {R(3), R(7)}), 0);
    EXPECT_EQ(Num("ds_exists", {R(1), R(1)}), 0);
    Call("ds_map_destroy", {m});
    // A handle that has gone stale gives 0 without a message, so scripts can ask before they use
    // it.
    EXPECT_EQ(Num("ds_exists", {m, R(1)}), 0);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsFramework, PrecisionIsTheAbsoluteValue)
{
    // The new precision does not reach other tests, because SetUp sets it back to 1e-8.
    Call("ds_set_precision", {R(-0.5)});
    EXPECT_EQ(g_DSPrecision, 0.5);
}

TEST_F(DsFramework, FreeAllInvalidatesEveryHandleAndRestartsAtZero)
{
    Call("ds_map_create", {});
    Call("ds_map_create", {});
    // TearDown calls this a second time after the test, so it has to cope with tables that were
    // already emptied.
    DS_FreeAll();
    EXPECT_EQ(Num("ds_exists", {R(0), R(1)}), 0);
    EXPECT_EQ(Num("ds_map_create", {}), 0);
}

TEST_F(DsFramework, ProxyKeepsHeldStructsAliveUntilTheContainerGoes)
{
    CScriptObject* s = Make();
    const auto* watch = Watch(s);
    const RValue m = Call("ds_map_create", {});
    // The value is filled in by hand and never given to the fixture, which leaves the map as the
    // one holder of the struct.
    RValue sv;
    sv.obj = s;
    sv.flags = 0;
    sv.kind = VALUE_OBJECT;
    Call("ds_map_add", {m, Str("s"), sv});
    GC_CollectAll();
    GC_CollectAll();
    EXPECT_FALSE(Dead(watch)) << "held by the map's proxy";
    Call("ds_map_destroy", {m});
    GC_CollectAll();
    GC_CollectAll();
    EXPECT_TRUE(Dead(watch));
}

// ---------------------------------------------------------------------------

TEST_F(DsMapTest, HashIsTheUninvertedCrcRegister)
{
    RValue v;
    RValue_InitString(&v, "abc");
    // The usual CRC-32 of "abc" is 0x352441C2. Leaving out the final inversion gives its
    // complement, 0xCADBBE3D. An empty string leaves the register at its start value of all ones.
    EXPECT_EQ(DS_HashValue(&v), 0xCADBBE3Du);
    RValue_SetString(&v, "");
    EXPECT_EQ(DS_HashValue(&v), 0xFFFFFFFFu);
    RValue_Free(&v);
    RValue none;
    // A string value without a body hashes like the empty string, so the null pointer must not be
    // followed.
    none.str = nullptr;
    none.flags = 0;
    none.kind = VALUE_STRING;
    EXPECT_EQ(DS_HashValue(&none), 0xFFFFFFFFu);
    const RValue undef = RValue_MakeUndefined();
    EXPECT_EQ(DS_HashValue(&undef), 0u);
    // The value 1 hashes alike as real, int32, int64 and bool. Without that, a key stored as one
    // kind could not be found through another.
    const RValue one = R(1.0), i1 = RValue_MakeInt32(1), l1 = RValue_MakeInt64(1), t = RValue_MakeBool(true);
    EXPECT_EQ(DS_HashValue(&one), 0x3807EC16u);
    EXPECT_EQ(DS_HashValue(&i1), 0x3807EC16u);
    EXPECT_EQ(DS_HashValue(&l1), 0x3807EC16u);
    EXPECT_EQ(DS_HashValue(&t), 0x3807EC16u);
    // The two zeros compare equal as numbers but differ in the sign bit, and the hash sees the
    // difference.
    const RValue z = R(0.0), nz = R(-0.0);
    EXPECT_NE(DS_HashValue(&z), DS_HashValue(&nz));
}

TEST_F(DsMapTest, KeysMatchByHashAndComparison)
{
    const RValue m = Call("ds_map_create", {});
    EXPECT_EQ(Num("ds_map_add", {m, RValue_MakeInt32(1), Str("first")}), 1);
    // The key already exists as an int32, so add refuses, returns 0 and keeps "first".
    EXPECT_EQ(Num("ds_map_add", {m, R(1.0), Str("second")}), 0);
    EXPECT_EQ(std::string(Call("ds_map_find_value", {m, R(1)}).str->text), "first");
    EXPECT_EQ(Num("ds_map_exists", {m, RValue_MakeBool(true)}), 1);
    EXPECT_EQ(Num("ds_map_exists", {m, Str("1")}), 0);
    Call("ds_map_set", {m, R(0.0), R(5)});
    // The hash is checked before the comparison, so -0.0 misses the entry stored under 0.0
    // although the two are equal.
    EXPECT_EQ(Num("ds_map_exists", {m, R(-0.0)}), 0);
    // 0.1 + 0.2 differs from 0.3 by about 5.6e-17, far inside the ds precision, yet the hashes
    // differ and two entries result. With 1 and 0.0 that makes the four keys counted below.
    Call("ds_map_set", {m, R(0.1 + 0.2), R(1)});
    Call("ds_map_set", {m, R(0.3), R(2)});
    EXPECT_EQ(Num("ds_map_size", {m}), 4);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

// The order is checked against each key's hash rather than a fixed list.
TEST_F(DsMapTest, IterationFollowsBucketsThenInsertionOrder)
{
    const RValue m = Call("ds_map_create", {});
    std::vector<std::string> keys;
    // 600 keys in 256 buckets force some keys to share one, so the order inside a bucket is tested
    // too.
    for (int i = 0; i < 600; ++i) keys.push_back("k" + std::to_string(i));
    for (const std::string& k : keys) Call("ds_map_add", {m, Str(k.c_str()), R(1)});
    // Walk with find_first / find_next: buckets ascending; equal buckets in
    // insertion order (index in `keys`).
    auto bucketOf = [](const std::string& k) {
        RValue v;
        RValue_InitString(&v, k.c_str());
        // The mask stands for 256 buckets and holds only while the map keeps that number, which
        // the last line of the test checks.
        const uint32_t h = DS_HashValue(&v) & 255u;
        RValue_Free(&v);
        return h;
    };
    auto indexOf = [](const std::string& k) { return std::stoi(k.substr(1)); };
    std::vector<std::string> walked;
    RValue k = Call("ds_map_find_first", {m});
    // find_next gives undefined after the last key, and this ends the loop. All keys are strings,
    // so the kind is a sufficient test.
    while (k.kind == VALUE_STRING) {
        walked.push_back(k.str->text);
        k = Call("ds_map_find_next", {m, k});
    }
    ASSERT_EQ(walked.size(), keys.size());
    for (size_t i = 1; i < walked.size(); ++i) {
        const uint32_t a = bucketOf(walked[i - 1]), b = bucketOf(walked[i]);
        // Neighbours must be in ascending buckets or, within one bucket, in the order they were
        // added. Checking each pair in turn proves the order of the whole walk.
        ASSERT_TRUE(a < b || (a == b && indexOf(walked[i - 1]) < indexOf(walked[i])))
            << walked[i - 1] << " before " << walked[i];
    }
    EXPECT_EQ(std::string(Call("ds_map_find_last", {m}).str->text), walked.back());
    EXPECT_EQ(Num("ds_map_find_previous", {m, Str(walked[0].c_str())}), -999999);
    EXPECT_EQ(Num("ds_map_find_next", {m, Str(walked.back().c_str())}), -999999);
    // An absent key has no neighbours and gives undefined, just as stepping past either end does.
    EXPECT_EQ(Num("ds_map_find_next", {m, Str("absent")}), -999999);
    EXPECT_EQ(std::string(Call("ds_map_find_previous", {m, Str(walked[5].c_str())}).str->text), walked[4]);

    // set keeps the place; delete and add again moves the key to its
    // bucket's end.
    const std::string first = walked[0];
    // The loop overwrites its result on each match, so it ends with the last key in the bucket of
    // the first one. After the delete and add, the moved key must come right behind it.
    std::string sameBucket;
    for (const std::string& w : walked)
        if (w != first && bucketOf(w) == bucketOf(first)) sameBucket = w;
    ASSERT_FALSE(sameBucket.empty());
    Call("ds_map_set", {m, Str(first.c_str()), R(7)});
    EXPECT_EQ(std::string(Call("ds_map_find_first", {m}).str->text), first);
    Call("ds_map_delete", {m, Str(first.c_str())});
    Call("ds_map_add", {m, Str(first.c_str()), R(8)});
    EXPECT_EQ(std::string(Call("ds_map_find_next", {m, Str(sameBucket.c_str())}).str->text), first);
    // This is the first map of the test, so it sits in slot 0.
    EXPECT_EQ(static_cast<CDS_Map*>(DS_Table(DS_TYPE_MAP).slots[0])->BucketCount(), 256);
}

TEST_F(DsMapTest, SetPreAndPostResults)
{
    const RValue m = Call("ds_map_create", {});
    // With no earlier value to return, post gives the value just stored, 1. The second call also
    // gives 1, this time as the old value that 2 replaces.
    EXPECT_EQ(Num("ds_map_set_post", {m, Str("a"), R(1)}), 1);
    EXPECT_EQ(Num("ds_map_set_post", {m, Str("a"), R(2)}), 1);
    EXPECT_EQ(Num("ds_map_set_pre", {m, Str("a"), R(3)}), 3);
    EXPECT_EQ(Num("ds_map_find_value", {m, Str("a")}), 3);
    // Replace returns 0 for a key that was missing but stores the value anyway, which is why the
    // same call then returns 1.
    EXPECT_EQ(Num("ds_map_replace", {m, Str("b"), R(4)}), 0);
    EXPECT_EQ(Num("ds_map_replace", {m, Str("b"), R(5)}), 1);
    EXPECT_EQ(Num("ds_map_find_value", {m, Str("b")}), 5);
    EXPECT_EQ(Num("ds_map_empty", {m}), 0);
    Call("ds_map_clear", {m});
    EXPECT_EQ(Num("ds_map_empty", {m}), 1);
}

TEST_F(DsMapTest, IllegalKeyKindsAreRefusedBySetOnly)
{
    const RValue m = Call("ds_map_create", {});
    RValue vec;
    // Clears the payload so that hashing the key does not read indeterminate bytes.
    vec.v64 = 0;
    vec.flags = 0;
    vec.kind = VALUE_VEC3;
    Call("ds_map_set", {m, vec, R(1)});
    EXPECT_TRUE(HasMessage("Illegal key type for ds_map")) << Messages();
    EXPECT_EQ(Num("ds_map_size", {m}), 0);
    g_Messages.clear();
    // The same key that set has just refused is accepted by add, which reports nothing.
    EXPECT_EQ(Num("ds_map_add", {m, vec, R(1)}), 1);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsMapTest, MarkedMapsAreDestroyedWithTheirParentOnly)
{
    const RValue parent = Call("ds_map_create", {});
    const RValue child = Call("ds_map_create", {});
    EXPECT_EQ(Num("ds_map_add_map", {parent, Str("c"), child}), 1);
    EXPECT_EQ(Num("ds_map_is_map", {parent, Str("c")}), 1);
    EXPECT_EQ(Num("ds_map_is_list", {parent, Str("c")}), 0);
    // An absent key gives undefined, not 0, so it can be told from a value that is there but not
    // marked.
    EXPECT_EQ(Num("ds_map_is_map", {parent, Str("none")}), -999999);
    const RValue found = Call("ds_map_find_value", {parent, Str("c")});
    EXPECT_EQ(found.kind, uint32_t(VALUE_REF)) << "the mark never reaches a script";
    // Deleting the entry drops its mark and leaves the child alive. The child is then added again
    // so that clear finds a mark and destroys it.
    Call("ds_map_delete", {parent, Str("c")});
    EXPECT_EQ(Num("ds_exists", {child, R(1)}), 1);
    Call("ds_map_add_map", {parent, Str("c"), child});
    Call("ds_map_clear", {parent});
    EXPECT_EQ(Num("ds_exists", {child, R(1)}), 0);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsMapTest, CyclesAndSharedMarksAreDestroyedOnce)
{
    // A map marked inside itself, two maps marking each other, and a child
    // marked by two parents (copy keeps marks).
    const RValue self = Call("ds_map_create", {});
    Call("ds_map_add_map", {self, Str("me"), self});
    const RValue a = Call("ds_map_create", {});
    const RValue b = Call("ds_map_create", {});
    Call("ds_map_add_map", {a, Str("b"), b});
    Call("ds_map_add_map", {b, Str("a"), a});
    const RValue p1 = Call("ds_map_create", {});
    const RValue p2 = Call("ds_map_create", {});
    const RValue shared = Call("ds_map_create", {});
    Call("ds_map_add_map", {p1, Str("s"), shared});
    // The copy takes the marks along, so p1 and p2 now both claim the shared child.
    Call("ds_map_copy", {p2, p1});
    Call("ds_map_copy", {p2, p2}); // a self-copy changes nothing
    EXPECT_EQ(Num("ds_map_size", {p2}), 1);
    Call("ds_map_destroy", {self});
    Call("ds_map_destroy", {a});
    // This destroys the shared child as well. The mark left in p2 then names a map that is gone,
    // and destroying p2 must pass over it without a message.
    Call("ds_map_destroy", {p1});
    Call("ds_map_destroy", {p2});
    for (const RValue& h : {self, a, b, p1, p2, shared}) EXPECT_EQ(Num("ds_exists", {h, R(1)}), 0);

    // Clearing (not destroying) one of two maps that mark each other: the
    // other goes, the cleared one stays, empty.
    const RValue c = Call("ds_map_create", {});
    const RValue d = Call("ds_map_create", {});
    Call("ds_map_add_map", {c, Str("d"), d});
    Call("ds_map_add_map", {d, Str("c"), c});
    // Clearing c destroys d, and the mark in d leads back to c. The walk must not destroy c, whose
    // handle stays valid.
    Call("ds_map_clear", {c});
    EXPECT_EQ(Num("ds_exists", {c, R(1)}), 1);
    EXPECT_EQ(Num("ds_map_size", {c}), 0);
    EXPECT_EQ(Num("ds_exists", {d, R(1)}), 0);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsMapTest, DestroyTwiceWarnsOnly)
{
    const RValue m = Call("ds_map_create", {});
    Call("ds_map_destroy", {m});
    EXPECT_TRUE(g_Messages.empty());
    // The second call changes nothing but does report, unlike ds_list_destroy, which stays silent
    // on a repeated call.
    Call("ds_map_destroy", {m});
    ASSERT_EQ(g_Messages.size(), 1u);
    EXPECT_EQ(g_Messages[0], "ds_map_destroy::Attempting to destroy a dsmap that is already null at index 0\n");
}

TEST_F(DsMapTest, ReplaceListAndMapCheckTheirIndex)
{
    const RValue m = Call("ds_map_create", {});
    const RValue other = Call("ds_map_create", {});
    // No list exists, so list index 0 is refused. In the next two calls, map 0 is m itself and 9
    // names no map. None of the three stores an entry, so the size stays 0.
    Call("ds_map_replace_list", {m, Str("l"), R(0)});
    Call("ds_map_replace_map", {m, Str("x"), R(0)});
    Call("ds_map_replace_map", {m, Str("x"), R(9)});
    ASSERT_EQ(g_Messages.size(), 3u) << Messages();
    EXPECT_EQ(g_Messages[0], "Invalid list index for value");
    EXPECT_EQ(g_Messages[1], "Unable to use same map for replace");
    EXPECT_EQ(g_Messages[2], "Invalid map index for value");
    EXPECT_EQ(Num("ds_map_size", {m}), 0);
    // The key is still missing, so replace returns 0 here although the map is stored and marked.
    EXPECT_EQ(Num("ds_map_replace_map", {m, Str("x"), other}), 0);
    EXPECT_EQ(Num("ds_map_is_map", {m, Str("x")}), 1);
}

TEST_F(DsMapTest, KeysAndValuesToArray)
{
    const RValue m = Call("ds_map_create", {});
    for (int i = 0; i < 3; ++i) Call("ds_map_add", {m, R(i), R(i * 10)});
    RValue given = RValue_MakeUndefined();
    Array_MakeFresh(&given, nullptr);
    for (int i = 0; i < 5; ++i) {
        const RValue e = R(-1);
        Array_SetElement(&given, &e, nullptr, i);
    }
    m_owned.push_back(given);
    // The keys are appended to the array passed in: five old elements and three keys make eight,
    // and the old ones keep their -1.
    const RValue r = Call("ds_map_keys_to_array", {m, given});
    ASSERT_EQ(r.kind, uint32_t(VALUE_ARRAY));
    ASSERT_EQ(r.arr->length, 8);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.arr->elements[i].real, -1);
    const RValue v = Call("ds_map_values_to_array", {m});
    ASSERT_EQ(v.arr->length, 3);
    double sum = 0;
    // Values come in hash order, so the sum is checked and not the positions: 0 + 10 + 20 = 30.
    for (int i = 0; i < 3; ++i) sum += v.arr->elements[i].real;
    EXPECT_EQ(sum, 30);
    Call("ds_map_keys_to_array", {m, R(1)});
    EXPECT_TRUE(HasMessage("expected array got number")) << Messages();
}

TEST_F(DsMapTest, AddOnABadHandleReportsTwice)
{
    // No map has index 4. The bad handle gives one message and the add itself a second, and only
    // the text of the second is pinned.
    EXPECT_EQ(Num("ds_map_add", {R(4), Str("k"), R(1)}), 0);
    ASSERT_EQ(g_Messages.size(), 2u) << Messages();
    EXPECT_EQ(g_Messages[1], "Data structure with index 4, does not exist");
}

TEST_F(DsMapTest, BucketCountArgumentIsClamped)
{
    // 1e12 does not fit in 32 bits, and zero or fewer buckets could hold nothing. Whatever is
    // asked for, the count must end between 1 and 65536 and all 50 keys must be found.
    for (double n : {-5.0, 0.0, 1.0, 3.0, 1e12}) {
        const RValue m = Call("ds_map_create", {R(n)});
        for (int i = 0; i < 50; ++i) Call("ds_map_set", {m, R(i), R(i)});
        EXPECT_EQ(Num("ds_map_size", {m}), 50) << n;
        EXPECT_EQ(Num("ds_map_find_value", {m, R(49)}), 49) << n;
        const int32_t buckets = static_cast<CDS_Map*>(DS_Table(DS_TYPE_MAP).Get(m.v32))->BucketCount();
        EXPECT_GE(buckets, 1);
        EXPECT_LE(buckets, 1 << 16);
    }
}

TEST_F(DsMapTest, CreateDsMapKeepsTheFirstOfRepeatedKeys)
{
    // After the count come groups of three: key, number, text. A null text stores the number,
    // otherwise the text wins, as for "b". The second "a" is ignored, so two entries remain and
    // "a" keeps 1.0.
    const int32_t i = CreateDsMap(3, "a", 1.0, nullptr, "b", 0.0, "text", "a", 2.0, nullptr);
    const CDS_Map* m = DsMap_Get(i);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Size(), 2);
    EXPECT_EQ(m->FindString("a")->value.real, 1.0);
    EXPECT_STREQ(m->FindString("b")->value.str->text, "text");
    EXPECT_TRUE(DsMap_AddReal(i, "c", 3.0));
    // The key "c" was added just before, so the add is refused and returns false.
    EXPECT_FALSE(DsMap_AddString(i, "c", "x"));
    EXPECT_FALSE(DsMap_AddReal(i + 5, "c", 3.0)) << "an index naming no map is refused";
    EXPECT_TRUE(DsMap_Destroy(i));
    // Here a repeated destroy is told by the return value: true for the first call, false for the
    // second.
    EXPECT_FALSE(DsMap_Destroy(i));
}

} // namespace

namespace {

// The group registers 137 builtins, from ds_set_precision to
// ds_grid_to_mp_grid, in one run of ids.
TEST_F(DsFramework, RegistersTheWholeGroupInOrder)
{
    // Scripts may be bound to ids, so the checks compare distances between ids and not absolute
    // values, which depend on what was registered earlier.
    int32_t first = -1, last = -1, mapCreate = -1, listSetPre = -1, stackCreate = -1;
    ASSERT_TRUE(Function_Find("ds_set_precision", &first));
    ASSERT_TRUE(Function_Find("ds_grid_to_mp_grid", &last));
    ASSERT_TRUE(Function_Find("ds_map_create", &mapCreate));
    ASSERT_TRUE(Function_Find("ds_list_set_pre", &listSetPre));
    ASSERT_TRUE(Function_Find("ds_stack_create", &stackCreate));
    // Both ends belong to the group, hence the + 1.
    EXPECT_EQ(last - first + 1, 137);
    EXPECT_EQ(stackCreate, first + 2);
    EXPECT_EQ(mapCreate, listSetPre + 1);
    for (int32_t id = first; id <= last; ++id)
        EXPECT_EQ(std::string(Function_GetBuiltin(id)->name).rfind("ds_", 0), 0u) << Function_GetBuiltin(id)->name;
    EXPECT_EQ(Function_GetBuiltin(first + 1)->argCount, 2);
    // The last builtin is called with two or three arguments in the grid test, and its count is
    // -1, not a fixed number.
    EXPECT_EQ(Function_GetBuiltin(last)->argCount, -1);
}

} // namespace
