#include "vm/ArrayBuiltins.h"

#include "Platform/OutputChannel.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"
#include "vm/VMExec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_messages;
void RecordMessage(const VMErrorReport& r) { g_messages.emplace_back(r.message); }
bool OnMainThread() { return true; }

RValue Real(double d) { return RValue_MakeReal(d); }

// A new array value of copies of the items.
RValue Arr(std::initializer_list<RValue> items)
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

// Values owned by the test: arrays are freed with their records.
struct Values {
    std::vector<RValue> values;
    Values(std::initializer_list<RValue> list) : values(list) {}
    Values(const Values&) = delete;
    ~Values()
    {
        for (RValue& v : values) Release(v);
    }
    static void Release(RValue& v)
    {
        if (v.kind == VALUE_ARRAY && v.arr != nullptr) {
            RefArray_Free(v.arr);
            RValue_SetUndefined(&v);
        }
        RValue_Free(&v);
    }
    RValue& operator[](size_t i) { return values[i]; }
};

// The numbers of an array (NaN for other kinds).
std::vector<double> Numbers(const RValue& v)
{
    std::vector<double> out;
    if (v.kind != VALUE_ARRAY || v.arr == nullptr) return out;
    for (int32_t i = 0; i < v.arr->length; ++i) {
        const RValue& e = v.arr->elements[i];
        out.push_back(e.kind == VALUE_REAL ? e.real : (e.kind == VALUE_INT32 ? e.v32 : -999));
    }
    return out;
}

class ArrayBuiltinsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Function_FreeAll();
        ArrayBuiltins_RegisterAccess();
        ArrayBuiltins_RegisterFirstLast();
        ArrayBuiltins_RegisterConcat();
        ArrayBuiltins_RegisterOwner();
        g_messages.clear();
        VM_SetErrorThrowHook(RecordMessage, OnMainThread);
        g_VariableNameTablesExist = true;
        savedCapture_ = Output::CaptureEnabled();
        Output::SetCaptureEnabled(true);
        Output::TakeCapture();
        savedStamp_ = g_ArrayOwnerStamp;
    }
    void TearDown() override
    {
        g_ArrayOwnerStamp = savedStamp_;
        Output::SetCaptureEnabled(savedCapture_);
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        Function_FreeAll();
    }
    // Runs the builtin with the running entry set; the result is released
    // by the caller (Values::Release).
    static RValue Call(const char* name, std::vector<RValue>& args)
    {
        int32_t id = -1;
        EXPECT_TRUE(Function_Find(name, &id)) << name;
        RValue result = RValue_MakeUndefined();
        BuiltinFunction* entry = Function_GetBuiltin(id);
        if (!entry) return result;
        BuiltinFunction* saved = g_RunningBuiltin;
        g_RunningBuiltin = entry;
        entry->impl(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
        g_RunningBuiltin = saved;
        return result;
    }
    bool savedCapture_ = false;
    int64_t savedStamp_ = 0;
};

TEST_F(ArrayBuiltinsTest, RegistrationFollowsTheEngineOrder)
{
    const char* expected[] = {"array_length", "array_length_1d", "array_length_2d", "array_height_2d",
                              "@@array_get@@", "array_get", "array_set", "array_set_pre", "array_set_post",
                              "@@array_get_2D@@", "array_set_2D", "array_set_2D_pre", "array_set_2D_post",
                              "array_equals", "array_create", "array_copy", "array_resize", "array_push",
                              "array_pop", "array_shift", "array_insert", "array_delete", "array_sort",
                              "array_first", "array_last", "array_concat", "@@array_set_owner@@"};
    const int32_t counts[] = {1, 1, 2, 1, 2, 2, 3, 3, 3, 2, 3, 3, 3, 2, -1, 5, 2, -1, 1, 1, -1, 3, 2, 1, 1, -1, 1};
    ASSERT_EQ(g_BuiltinFunctions.count, 27);
    for (int32_t i = 0; i < 27; ++i) {
        EXPECT_STREQ(g_BuiltinFunctions.entries[i].name, expected[i]);
        EXPECT_EQ(g_BuiltinFunctions.entries[i].argCount, counts[i]) << expected[i];
    }
}

TEST_F(ArrayBuiltinsTest, LengthQueries)
{
    Values v{Arr({Real(1), Arr({Real(1), Real(2), Real(3)})}), Real(4)};
    struct Case { const char* name; std::vector<RValue> args; double want; };
    std::vector<Case> cases = {
        {"array_length", {v[0]}, 2},
        {"array_length_1d", {v[0]}, 2},
        {"array_length", {v[1]}, 0},
        {"array_length_2d", {v[0], Real(1)}, 3},
        {"array_length_2d", {v[0], Real(0)}, 0},
        {"array_length_2d", {v[0], Real(-1)}, 0},
        {"array_length_2d", {v[0], Real(2)}, 0},
        {"array_height_2d", {v[0]}, 2},
        {"array_height_2d", {v[0], Real(1)}, 0},
    };
    for (Case& c : cases) {
        RValue r = Call(c.name, c.args);
        EXPECT_EQ(r.kind, VALUE_REAL) << c.name;
        EXPECT_EQ(r.real, c.want) << c.name << " argc " << c.args.size();
    }
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(ArrayBuiltinsTest, GetReadsAndReportsTheExactTexts)
{
    Values v{Arr({Real(10), Real(20)})};
    std::vector<RValue> a = {v[0], Real(1)};
    RValue r = Call("array_get", a);
    EXPECT_EQ(r.real, 20);
    a = {v[0], Real(-1)};
    Call("array_get", a);
    a = {Real(3), Real(0)};
    Call("array_get", a);
    a = {v[0], Real(2)};
    Call("@@array_get@@", a);
    ASSERT_EQ(g_messages.size(), 3u);
    EXPECT_EQ(g_messages[0], "array_get :: Index [2147483647] out of range [2]");
    EXPECT_EQ(g_messages[1], "array_get :: argument 0 is not an array 0(00000000)");
    EXPECT_EQ(g_messages[2], "array_get :: Index [2] out of range [2]");
}

TEST_F(ArrayBuiltinsTest, GetFollowsAReference)
{
    Values v{Arr({Real(5)})};
    RValue ref;
    ref.ptr = &v[0];
    ref.flags = 0;
    ref.kind = VALUE_PTR;
    std::vector<RValue> a = {ref, Real(0)};
    RValue r = Call("@@array_get@@", a);
    EXPECT_EQ(r.real, 5);
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(ArrayBuiltinsTest, SetFormsGrowOrRefuse)
{
    Values v{Arr({Real(1)})};
    std::vector<RValue> a = {v[0], Real(3), Real(7)};
    Call("array_set", a);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{1, 0, 0, 7}));

    a = {v[0], Real(0), Real(9)};
    RValue pre = Call("array_set_pre", a);
    EXPECT_EQ(pre.real, 9);
    a = {v[0], Real(0), Real(11)};
    RValue post = Call("array_set_post", a);
    EXPECT_EQ(post.real, 9);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{11, 0, 0, 7}));

    a = {v[0], Real(4), Real(1)};
    Call("array_set_post", a);
    EXPECT_EQ(Numbers(v[0]).size(), 4u);
    a = {v[0], Real(1)};
    Call("array_set", a);
    a = {Real(1), Real(1), Real(1)};
    Call("array_set", a);
    Call("array_set_pre", a);
    a = {v[0], Real(-1), Real(1)};
    Call("array_set", a);
    ASSERT_EQ(g_messages.size(), 5u);
    EXPECT_EQ(g_messages[0], "array_set_post :: variable Index [4] out of range [4]");
    EXPECT_EQ(g_messages[1], "array_set :: takes 3 arguments");
    EXPECT_EQ(g_messages[2], "array_set :: argument 0 is not an array");
    EXPECT_EQ(g_messages[3], "array_set_pre :: argument 0 is not an array");
    EXPECT_EQ(g_messages[4], "array_set :: variable Index [-1] out of range [4]");
}

TEST_F(ArrayBuiltinsTest, Set2DMakesRowsAndReports)
{
    Values v{Arr({})};
    std::vector<RValue> a = {v[0], Real(2), Real(1), Real(8)};
    Call("array_set_2D", a);
    ASSERT_EQ(v[0].arr->length, 3);
    EXPECT_EQ(v[0].arr->elements[0].kind, VALUE_REAL);
    EXPECT_EQ(v[0].arr->elements[1].kind, VALUE_REAL);
    EXPECT_EQ(Numbers(v[0].arr->elements[2]), (std::vector<double>{0, 8}));

    a = {v[0], Real(2), Real(1)};
    RValue got = Call("@@array_get_2D@@", a);
    EXPECT_EQ(got.real, 8);

    a = {v[0], Real(2), Real(0), Real(4)};
    RValue pre = Call("array_set_2D_pre", a);
    EXPECT_EQ(pre.real, 4);
    EXPECT_TRUE(g_messages.empty());

    a = {v[0], Real(2), Real(3), Real(6)};
    RValue post = Call("array_set_2D_post", a);
    EXPECT_EQ(post.real, 0);
    EXPECT_EQ(Numbers(v[0].arr->elements[2]), (std::vector<double>{4, 8, 0, 6}));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "array_set_2d_post :: variable Index [3] out of range [2]");

    g_messages.clear();
    a = {v[0], Real(2), Real(9)};
    Call("@@array_get_2D@@", a);
    a = {v[0], Real(2)};
    Call("@@array_get_2D@@", a);
    a = {Real(0), Real(2), Real(9)};
    Call("@@array_get_2D@@", a);
    a = {v[0], Real(1), Real(9)};
    Call("array_set_2D", a);
    a = {Real(0), Real(1), Real(9), Real(1)};
    Call("array_set_2D", a);
    Call("array_set_2D_pre", a);
    Call("array_set_2D_post", a);
    a = {v[0], Real(-1), Real(0), Real(1)};
    Call("array_set_2D", a);
    const std::vector<std::string> want = {
        "array_get_2d :: variable Index [9] out of range [4]",
        "array_get_2D :: takes 3 arguments",
        "array_get_2D :: argument 0 is not an array",
        "array_set_2d :: takes 4 arguments",
        "array_set_2d :: argument 0 is not an array",
        "array_set_2d_pre :: argument 0 is not an array",
        "array_set_2d_post :: argument 0 is not an array",
        "array_set_2d :: variable Index [-1] out of range [3]",
    };
    EXPECT_EQ(g_messages, want);
}

TEST_F(ArrayBuiltinsTest, CreateAndOwnerStamp)
{
    std::vector<RValue> a = {Real(77)};
    Call("@@array_set_owner@@", a);
    EXPECT_EQ(g_ArrayOwnerStamp, 77);
    a = {Real(3)};
    Values r{Call("array_create", a)};
    EXPECT_EQ(Numbers(r[0]), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(r[0].arr->ownerStamp, 77);
    for (double n : {0.0, -1.0}) {
        a = {Real(n), Real(5)};
        Values e{Call("array_create", a)};
        ASSERT_EQ(e[0].kind, VALUE_ARRAY);
        EXPECT_EQ(e[0].arr->length, 0);
    }
    a = {Real(2), RValue_MakeInt32(4)};
    Values f{Call("array_create", a)};
    ASSERT_EQ(f[0].arr->length, 2);
    EXPECT_EQ(f[0].arr->elements[0].kind, VALUE_INT32);
    EXPECT_EQ(f[0].arr->elements[1].v32, 4);
}

TEST_F(ArrayBuiltinsTest, CopyRanges)
{
    struct Case { double di, si, len; std::vector<double> want; };
    const std::vector<Case> cases = {
        {0, 0, 3, {1, 2, 3, 0}},            // forward into the start
        {0, 3, -3, {4, 3, 2, 0}},           // backwards: reversed
        {-1, 0, 2, {0, 0, 0, 1, 2}},        // -1 on length 4 writes from 3
        {2, -2, 10, {0, 0, 3, 4}},          // negative start, clamped length
        {0, 9, 1, {4, 0, 0, 0}},            // start clamped to the last
        {0, 0, 0, {0, 0, 0, 0}},
        {NAN, 0, 1, {1, 0, 0, 0}},          // NaN destination index: 0
    };
    for (const Case& c : cases) {
        Values v{Arr({Real(0), Real(0), Real(0), Real(0)}), Arr({Real(1), Real(2), Real(3), Real(4)})};
        std::vector<RValue> a = {v[0], Real(c.di), v[1], Real(c.si), Real(c.len)};
        Call("array_copy", a);
        EXPECT_EQ(Numbers(v[0]), c.want) << c.di << " " << c.si << " " << c.len;
    }
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(ArrayBuiltinsTest, CopyWithinOneArrayActsLikeMemmove)
{
    struct Case { double di, si, len; std::vector<double> want; };
    const std::vector<Case> cases = {
        {1, 0, 4, {1, 1, 2, 3, 4}},
        {0, 1, 4, {2, 3, 4, 5, 5}},
        {0, 3, -4, {4, 3, 2, 1, 5}},
        {2, 0, 3, {1, 2, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        Values v{Arr({Real(1), Real(2), Real(3), Real(4), Real(5)})};
        std::vector<RValue> a = {v[0], Real(c.di), v[0], Real(c.si), Real(c.len)};
        Call("array_copy", a);
        EXPECT_EQ(Numbers(v[0]), c.want) << c.di << " " << c.si << " " << c.len;
    }
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(ArrayBuiltinsTest, CopyErrors)
{
    Values v{Arr({Real(1)})};
    std::vector<RValue> a = {v[0], Real(0), v[0], Real(0)};
    Call("array_copy", a);
    a = {v[0], Real(0), Real(1), Real(0), Real(1)};
    Call("array_copy", a);
    a = {v[0], Real(2147483647), v[0], Real(0), Real(1)};
    Call("array_copy", a);
    ASSERT_EQ(g_messages.size(), 3u);
    EXPECT_EQ(g_messages[0], "array_copy :: takes 5 arguments");
    EXPECT_EQ(g_messages[1], "array_copy :: argument 2 is not an array");
    EXPECT_EQ(g_messages[2], "array_copy :: variable Index [2147483647] out of range [1]");
    EXPECT_EQ(v[0].arr->length, 1);
}

TEST_F(ArrayBuiltinsTest, PushPopShiftResize)
{
    Values v{Arr({Real(1)})};
    std::vector<RValue> a = {v[0], Real(2), Real(3)};
    Call("array_push", a);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(v[0].arr->flags & ARRAY_FLAG_GROW_BY_HALF);
    a = {v[0]};
    RValue p = Call("array_pop", a);
    EXPECT_EQ(p.real, 3);
    RValue s = Call("array_shift", a);
    EXPECT_EQ(s.real, 1);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{2}));
    a = {v[0], Real(3)};
    Call("array_resize", a);
    // Slots within the capacity keep what shift and pop left in them.
    ASSERT_EQ(v[0].arr->length, 3);
    EXPECT_EQ(v[0].arr->elements[0].real, 2);
    EXPECT_EQ(v[0].arr->elements[1].kind, VALUE_UNSET);
    EXPECT_EQ(v[0].arr->elements[2].kind, VALUE_UNDEFINED);
    a = {v[0], Real(0)};
    Call("array_resize", a);
    a = {v[0]};
    EXPECT_EQ(Call("array_pop", a).kind, VALUE_UNDEFINED);
    EXPECT_EQ(Call("array_shift", a).kind, VALUE_UNDEFINED);
    a = {Real(1)};
    Call("array_pop", a);
    v[0].arr->flags |= ARRAY_FLAG_IMMUTABLE;
    a = {v[0], Real(1)};
    Call("array_push", a);
    v[0].arr->flags &= ~ARRAY_FLAG_IMMUTABLE;
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0], "array_pop :: argument 0 is not an array");
    EXPECT_EQ(g_messages[1], "array_push :: argument 0 cannot be an immutable array");
}

TEST_F(ArrayBuiltinsTest, PushChangesASharedArrayInPlace)
{
    const bool savedCow = g_ArrayCopyOnWrite;
    g_ArrayCopyOnWrite = true;
    Values v{Arr({Real(1)})};
    v[0].arr->ownerStamp = 5;
    v[0].arr->count = 2; // a second value shares it
    g_ArrayOwnerStamp = 9;
    RefArray* record = v[0].arr;
    std::vector<RValue> a = {v[0], Real(2)};
    Call("array_push", a);
    a = {v[0], Real(0), Real(0)};
    Call("array_insert", a);
    EXPECT_EQ(v[0].arr, record);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(g_ArrayOwnerStamp, 9);
    v[0].arr->count = 1;
    g_ArrayCopyOnWrite = savedCow;
}

TEST_F(ArrayBuiltinsTest, InsertPositions)
{
    struct Case { double index; std::vector<double> want; };
    const std::vector<Case> cases = {
        {-1, {1, 2, 9, 3}},
        {-10, {9, 1, 2, 3}},
        {1, {1, 9, 2, 3}},
        {3, {1, 2, 3, 9}},
    };
    for (const Case& c : cases) {
        Values v{Arr({Real(1), Real(2), Real(3)})};
        std::vector<RValue> a = {v[0], Real(c.index), Real(9)};
        Call("array_insert", a);
        EXPECT_EQ(Numbers(v[0]), c.want) << c.index;
    }
    Values v{Arr({Real(1)})};
    std::vector<RValue> a = {v[0], Real(0), Real(7), Real(8)};
    Call("array_insert", a);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{7, 8, 1}));
    a = {v[0], Real(0)};
    Call("array_insert", a);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "array_insert :: takes at least 3 arguments.");
}

TEST_F(ArrayBuiltinsTest, DeleteRuns)
{
    struct Case { double index, number; std::vector<double> want; bool outOfBounds; };
    const std::vector<Case> cases = {
        {3, 1, {1, 2, 3}, true},
        {-4, 1, {1, 2, 3}, true},
        {1, -5, {3}, false},
        {1, 5, {1}, false},
        {-1, 1, {1, 2}, false},
        {0, 0, {1, 2, 3}, false},
    };
    for (const Case& c : cases) {
        Values v{Arr({Real(1), Real(2), Real(3)})};
        std::vector<RValue> a = {v[0], Real(c.index), Real(c.number)};
        Call("array_delete", a);
        EXPECT_EQ(Numbers(v[0]), c.want) << c.index << " " << c.number;
        const std::string out = Output::TakeCapture();
        EXPECT_EQ(out.find("array_delete :: index is not within the array bounds.\n") != std::string::npos,
                  c.outOfBounds)
            << out;
    }
    Values v{Arr({Real(1)})};
    std::vector<RValue> a = {v[0], Real(0)};
    Call("array_delete", a);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"array_delete :: takes 3 arguments."}));
}

TEST_F(ArrayBuiltinsTest, SortWithTheBuiltInOrders)
{
    Values v{Arr({Real(3), Real(1), Real(2), RValue_MakeInt32(0)})};
    std::vector<RValue> a = {v[0], RValue_MakeBool(true)};
    Call("array_sort", a);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{0, 1, 2, 3}));
    a = {v[0], RValue_MakeBool(false)};
    Call("array_sort", a);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{3, 2, 1, 0}));
    // Without a function registry nothing is callable: a number is read as
    // a function id and refused by the callable reader, the array untouched.
    a = {v[0], Real(1)};
    Call("array_sort", a);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{3, 2, 1, 0}));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "array_sort :: argument 1 is neither a method or a function");
}

TEST_F(ArrayBuiltinsTest, EqualsUsesTheEpsilonAndRecurses)
{
    const double savedEpsilon = g_CompareEpsilon;
    g_CompareEpsilon = 0.00001;
    struct Case { RValue a, b; bool want; };
    std::vector<Case> cases = {
        {Arr({Real(1), Arr({Real(2)})}), Arr({RValue_MakeInt32(1), Arr({Real(2)})}), true},
        {Arr({Real(1)}), Arr({Real(1.000001)}), true},
        {Arr({Real(1)}), Arr({Real(1.1)}), false},
        {Arr({Real(1)}), Arr({Real(1), Real(2)}), false},
        {Arr({Arr({Real(1)})}), Arr({Arr({Real(2)})}), false},
    };
    for (Case& c : cases) {
        Values v{c.a, c.b};
        std::vector<RValue> a = {v[0], v[1]};
        RValue r = Call("array_equals", a);
        EXPECT_EQ(r.kind, VALUE_BOOL);
        EXPECT_EQ(r.real != 0, c.want);
    }
    Values v{Arr({})};
    std::vector<RValue> a = {v[0], Real(1)};
    Call("array_equals", a);
    a = {v[0]};
    Call("array_equals", a);
    g_CompareEpsilon = savedEpsilon;
    EXPECT_EQ(g_messages, (std::vector<std::string>{"array_equals :: argument 1 is not an array",
                                                    "array_equals :: takes 2 arguments",
                                                    "array_equals :: argument 1 is not an array"}));
}

TEST_F(ArrayBuiltinsTest, FirstLastConcat)
{
    Values v{Arr({Real(1), Real(2)}), Arr({}), Arr({Real(3)})};
    std::vector<RValue> a = {v[0]};
    EXPECT_EQ(Call("array_first", a).real, 1);
    EXPECT_EQ(Call("array_last", a).real, 2);
    a = {v[1]};
    EXPECT_EQ(Call("array_first", a).kind, VALUE_UNDEFINED);
    EXPECT_EQ(Call("array_last", a).kind, VALUE_UNDEFINED);
    a = {v[0], v[1], v[2]};
    Values c{Call("array_concat", a)};
    EXPECT_EQ(Numbers(c[0]), (std::vector<double>{1, 2, 3}));
    a = {v[0]};
    RValue none = Call("array_concat", a);
    EXPECT_EQ(none.kind, VALUE_UNDEFINED);
    a = {v[0], Real(1)};
    Values bad{Call("array_concat", a)};
    a = {Real(1)};
    Call("array_last", a);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"array_concat :: needs at least 2 arguments to operate on",
                                                    "array_concat :: argument 1 is not an array",
                                                    "array_last :: argument 0 is not an array"}));
}

} // namespace
