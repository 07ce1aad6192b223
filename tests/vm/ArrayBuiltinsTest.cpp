/*
 * Calls the array builtins by name with hand-made argument lists and checks results, in-place
 * changes and exact message texts. The base fixture registers the builtins and collects reports in
 * g_messages; the derived one adds a recorded callback whose body each test sets. Values releases
 * what a test owns, while Text leaves its reference with the fixture. Later tests assemble
 * bytecode, publish its labels as script functions through ScriptTableOf and let sort, map and
 * reduce run them in the interpreter. Messages, texts and callback body are global, so a test
 * relies on SetUp and TearDown to start fresh.
 */
#include "tests/vm/TestSupport.h"
#include "tests/vm/OrderedRuns.h"
#include "vm/ArrayBuiltins.h"

#include "CallbackRecorder.h"

#include "Platform/OutputChannel.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/VMExec.h"
#include "vm/Method.h"
#include "vm/Code.h"
#include "vm/DSCompare.h"
#include "vm/MergeSort.h"
#include "vm/Script.h"
#include "tools/qvrun/ProgramImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Reports in the order they arrive. Tests compare the whole list or its size, so a test that
// checks in several parts clears it in between.
std::vector<std::string> g_messages;
// Returns instead of throwing, so the builtin goes on after its report. This is why one call can
// leave two messages, as array_any does when both its array and its function are refused.
void RecordMessage(const VMErrorReport& r) { g_messages.emplace_back(r.message); }
bool OnMainThread() { return true; }

RValue Real(double d) { return RValue_MakeReal(d); }

using vmtest::ArrayValue;

// Texts made by Text(): the creating reference stays here until the test
// ends, so that a text written inline as an argument or element is released.
std::vector<RValue> g_texts;
void ReleaseTexts()
{
    // Frees the references and then empties the list, so that the next TearDown does not release
    // the same texts again.
    for (RValue& v : g_texts) RValue_Free(&v);
    g_texts.clear();
}

// Values owned by the test: arrays are freed with their records.
struct Values {
    // The destructor releases these values in list order, also when an ASSERT leaves the test
    // early. Argument lists made from them are plain copies that add no reference, so they must
    // not be used after this object is gone.
    std::vector<RValue> values;
    Values(std::initializer_list<RValue> list) : values(list) {}
    // A copy would release the same values a second time, so copying is ruled out.
    Values(const Values&) = delete;
    ~Values()
    {
        for (RValue& v : values) Release(v);
    }
    static void Release(RValue& v)
    {
        // An array's record is freed directly, whatever its reference count says, and the value is
        // then set to undefined. That way the RValue_Free below finds nothing left of it. Other
        // kinds, and an array value without a record, go only through RValue_Free.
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
    // A value that is not an array gives the same empty list as an empty array. Tests for which
    // the difference matters check the kind as well.
    if (v.kind != VALUE_ARRAY || v.arr == nullptr) return out;
    for (int32_t i = 0; i < v.arr->length; ++i) {
        const RValue& e = v.arr->elements[i];
        // Only real and int32 elements are read as numbers; an element of another kind appears as
        // -999, which keeps the positions of the others intact.
        out.push_back(e.kind == VALUE_REAL ? e.real : (e.kind == VALUE_INT32 ? e.v32 : -999));
    }
    return out;
}

class ArrayBuiltinsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry is emptied before registering, so the entries start at position 0 in a
        // known order. RegistrationFollowsTheEngineOrder compares positions and would fail on
        // leftovers.
        Function_FreeAll();
        ArrayBuiltins_RegisterAccess();
        ArrayBuiltins_RegisterFirstLast();
        ArrayBuiltins_RegisterConcat();
        ArrayBuiltins_RegisterOwner();
        g_messages.clear();
        VM_SetErrorThrowHook(RecordMessage, OnMainThread);
        g_VariableNameTablesExist = true;
        // Bounds reports go to the output channel and not through the error hook, so capturing is
        // switched on and its former state kept. Taking the capture once drops any text written
        // earlier.
        savedCapture_ = Output::CaptureEnabled();
        Output::SetCaptureEnabled(true);
        Output::TakeCapture();
        // Kept because tests set this global themselves, both directly and through
        // @@array_set_owner@@.
        savedStamp_ = g_ArrayOwnerStamp;
    }
    void TearDown() override
    {
        // Undoes SetUp: the globals get their saved values, the hooks are removed and the registry
        // is emptied. The texts go last, after the test body and its Values objects have finished
        // with them.
        g_ArrayOwnerStamp = savedStamp_;
        Output::SetCaptureEnabled(savedCapture_);
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        Function_FreeAll();
        ReleaseTexts();
    }
    // Runs the builtin with the running entry set; the result is released
    // by the caller (Values::Release).
    static RValue Call(const char* name, std::vector<RValue>& args)
    {
        // The result starts as undefined, so a builtin that reports and returns without an answer
        // shows as VALUE_UNDEFINED. Several tests check exactly that.
        RValue result = RValue_MakeUndefined();
        vmtest::CallBuiltin(result, name, args);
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
                              "array_shuffle", "array_shuffle_ext", "array_first", "array_last",
                              "array_create_ext", "array_find_index", "array_get_index", "array_contains",
                              "array_contains_ext", "array_any", "array_all", "array_foreach", "array_reduce",
                              "array_filter", "array_filter_ext", "array_map", "array_map_ext",
                              "array_copy_while", "array_unique", "array_unique_ext", "array_reverse",
                              "array_reverse_ext", "array_concat", "array_union", "array_intersection",
                              "@@array_set_owner@@"};
    // Parallel to the names above. -1 stands where the number of arguments can vary: array_create,
    // for one, is called below with one and with two arguments.
    const int32_t counts[] = {1, 1, 2, 1, 2, 2, 3, 3, 3, 2, 3, 3, 3, 2, -1, 5, 2, -1, 1, 1, -1, 3, 2, // .. array_sort
                              -1, -1, 1, 1, 2,                                                     // .. array_create_ext
                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // find_index .. reverse_ext
                              -1, -1, -1, 1};
    // Stops the build when a name is added without its count, since a shorter second table would
    // be read past its end in the loop.
    static_assert(std::size(expected) == std::size(counts));
    // An ASSERT, because the loop indexes the registry by the length of the expected table.
    ASSERT_EQ(g_BuiltinFunctions.count, static_cast<int32_t>(std::size(expected)));
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(expected)); ++i) {
        EXPECT_STREQ(g_BuiltinFunctions.entries[i].name, expected[i]);
        EXPECT_EQ(g_BuiltinFunctions.entries[i].argCount, counts[i]) << expected[i];
    }
}

TEST_F(ArrayBuiltinsTest, LengthQueries)
{
    // An array whose element 0 is a number and whose element 1 is a row of three, next to a plain
    // number that is no array at all.
    Values v{ArrayValue({Real(1), ArrayValue({Real(1), Real(2), Real(3)})}), Real(4)};
    struct Case { const char* name; std::vector<RValue> args; double want; };
    // The length queries answer 0 instead of reporting: for a value that is no array, for row 0,
    // which is a number, and for rows -1 and 2, which lie outside. array_height_2d answers 2 for
    // one argument but 0 when it gets a second.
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
    Values v{ArrayValue({Real(10), Real(20)})};
    std::vector<RValue> a = {v[0], Real(1)};
    RValue r = Call("array_get", a);
    EXPECT_EQ(r.real, 20);
    // The index -1 appears in the report as 2147483647, not as -1.
    a = {v[0], Real(-1)};
    Call("array_get", a);
    a = {Real(3), Real(0)};
    Call("array_get", a);
    a = {v[0], Real(2)};
    // The inner form @@array_get@@ reports under the plain name array_get. An index equal to the
    // length, here 2, is already out of range.
    Call("@@array_get@@", a);
    ASSERT_EQ(g_messages.size(), 3u);
    EXPECT_EQ(g_messages[0], "array_get :: Index [2147483647] out of range [2]");
    EXPECT_EQ(g_messages[1], "array_get :: argument 0 is not an array 0(00000000)");
    EXPECT_EQ(g_messages[2], "array_get :: Index [2] out of range [2]");
}

TEST_F(ArrayBuiltinsTest, GetFollowsAReference)
{
    // A reference the engine handed out (a nested write's) is followed.
    Values v{ArrayValue({ArrayValue({Real(5)})})};
    // The reference points at element 0 of the outer array, which is the inner array [5]. Reading
    // index 0 through it must therefore give 5.
    RValue ref = RValue_MakeUndefined();
    ASSERT_TRUE(Array_GetElementRef(&ref, &v[0], nullptr, 0, true, false));
    std::vector<RValue> a = {ref, Real(0)};
    RValue r = Call("@@array_get@@", a);
    EXPECT_EQ(r.real, 5);
    EXPECT_TRUE(g_messages.empty());
    // A pointer to a variable the engine never handed out is not.
    ref.ptr = &v[0];
    // Only the target of the reference was changed, its kind is the same. The refusal thus depends
    // on where the pointer came from, not on what it points to, although v[0] does hold an array.
    a = {ref, Real(0)};
    Call("@@array_get@@", a);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "array_get :: argument 0 is not an array 3(00000003)");
}

TEST_F(ArrayBuiltinsTest, SetFormsGrowOrRefuse)
{
    Values v{ArrayValue({Real(1)})};
    // Index 3 in an array of length 1 makes it grow to 4, and the places in between are filled
    // with 0.
    std::vector<RValue> a = {v[0], Real(3), Real(7)};
    Call("array_set", a);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{1, 0, 0, 7}));

    // The two forms differ in what they return: pre gives the value just written, 9, and post
    // gives the one that was there before, so writing 11 over it returns 9 again.
    a = {v[0], Real(0), Real(9)};
    RValue pre = Call("array_set_pre", a);
    EXPECT_EQ(pre.real, 9);
    a = {v[0], Real(0), Real(11)};
    RValue post = Call("array_set_post", a);
    EXPECT_EQ(post.real, 9);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{11, 0, 0, 7}));

    // Where array_set would grow the array, the post form refuses index 4 at length 4 and leaves
    // the size alone.
    a = {v[0], Real(4), Real(1)};
    Call("array_set_post", a);
    EXPECT_EQ(Numbers(v[0]).size(), 4u);
    a = {v[0], Real(1)};
    Call("array_set", a);
    // One argument list serves two builtins, to show that each reports under its own name.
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
    Values v{ArrayValue({})};
    // Writing to row 2 of an empty array creates three places. The skipped ones hold plain
    // numbers, and only row 2 becomes an array, [0, 8], its own gap filled with 0.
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

    // Column 3 lies outside the row of length 2. The post form reports that and still writes: the
    // row grows to [4, 8, 0, 6], and the value returned is 0.
    a = {v[0], Real(2), Real(3), Real(6)};
    RValue post = Call("array_set_2D_post", a);
    EXPECT_EQ(post.real, 0);
    EXPECT_EQ(Numbers(v[0].arr->elements[2]), (std::vector<double>{4, 8, 0, 6}));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "array_set_2d_post :: variable Index [3] out of range [2]");

    g_messages.clear();
    // From here on only the reports matter: a column outside its row, too few arguments, a first
    // argument that is no array, and a negative row. The last is measured against the outer length
    // 3.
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
    // The texts are compared letter by letter, including "2D" in some and "2d" in others.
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
    // Sets the global stamp that arrays created from then on carry; the array made next must show
    // 77 as its owner.
    std::vector<RValue> a = {Real(77)};
    Call("@@array_set_owner@@", a);
    EXPECT_EQ(g_ArrayOwnerStamp, 77);
    a = {Real(3)};
    Values r{Call("array_create", a)};
    EXPECT_EQ(Numbers(r[0]), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(r[0].arr->ownerStamp, 77);
    // A size of 0 or below gives an empty array, not undefined and not a report, even when a fill
    // value is passed.
    for (double n : {0.0, -1.0}) {
        a = {Real(n), Real(5)};
        Values e{Call("array_create", a)};
        ASSERT_EQ(e[0].kind, VALUE_ARRAY);
        EXPECT_EQ(e[0].arr->length, 0);
    }
    // The fill value is stored with its own kind: an int32 4 stays an int32 and does not become a
    // real.
    a = {Real(2), RValue_MakeInt32(4)};
    Values f{Call("array_create", a)};
    ASSERT_EQ(f[0].arr->length, 2);
    EXPECT_EQ(f[0].arr->elements[0].kind, VALUE_INT32);
    EXPECT_EQ(f[0].arr->elements[1].v32, 4);
}

TEST_F(ArrayBuiltinsTest, CopyRanges)
{
    struct Case { double di, si, len; std::vector<double> want; };
    // The source is [1, 2, 3, 4]. A destination of -1 counts from the end, so with length 4 the
    // copy starts at 3 and grows the array to 5. A source start of -2 means index 2, and the
    // length 10 is cut to the two elements left. A negative length walks backwards: from 3 with -3
    // it reads 4, 3, 2.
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
        // New arrays for each row, because a copy may change the values and the length of its
        // destination.
        Values v{ArrayValue({Real(0), Real(0), Real(0), Real(0)}), ArrayValue({Real(1), Real(2), Real(3), Real(4)})};
        std::vector<RValue> a = {v[0], Real(c.di), v[1], Real(c.si), Real(c.len)};
        Call("array_copy", a);
        EXPECT_EQ(Numbers(v[0]), c.want) << c.di << " " << c.si << " " << c.len;
    }
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(ArrayBuiltinsTest, CopyWithinOneArrayActsLikeMemmove)
{
    struct Case { double di, si, len; std::vector<double> want; };
    // The elements arrive as if they had all been read before the first write. In the first row a
    // simple forward loop would copy the 1 it had just written and give 1, 1, 1, 1, 1 instead of
    // 1, 1, 2, 3, 4. In the third row places 3 to 0 are read backwards into 0 to 3.
    const std::vector<Case> cases = {
        {1, 0, 4, {1, 1, 2, 3, 4}},
        {0, 1, 4, {2, 3, 4, 5, 5}},
        {0, 3, -4, {4, 3, 2, 1, 5}},
        {2, 0, 3, {1, 2, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        Values v{ArrayValue({Real(1), Real(2), Real(3), Real(4), Real(5)})};
        std::vector<RValue> a = {v[0], Real(c.di), v[0], Real(c.si), Real(c.len)};
        Call("array_copy", a);
        EXPECT_EQ(Numbers(v[0]), c.want) << c.di << " " << c.si << " " << c.len;
    }
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(ArrayBuiltinsTest, CopyErrors)
{
    Values v{ArrayValue({Real(1)})};
    std::vector<RValue> a = {v[0], Real(0), v[0], Real(0)};
    Call("array_copy", a);
    // Argument 2, the source, is checked as well as the destination and is named by its position
    // counted from 0.
    a = {v[0], Real(0), Real(1), Real(0), Real(1)};
    Call("array_copy", a);
    // The largest int32 as destination index is refused, and the array keeps its length of 1.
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
    Values v{ArrayValue({Real(1)})};
    // Push takes any number of values and appends them in order. It also leaves
    // ARRAY_FLAG_GROW_BY_HALF set on the record.
    std::vector<RValue> a = {v[0], Real(2), Real(3)};
    Call("array_push", a);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(v[0].arr->flags & ARRAY_FLAG_GROW_BY_HALF);
    // pop takes the 3 from the end and shift the 1 from the front; each returns what it removed,
    // and only the 2 remains.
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
    // On an array without elements pop and shift return undefined without a report, so the message
    // count at the end includes neither call.
    a = {v[0]};
    EXPECT_EQ(Call("array_pop", a).kind, VALUE_UNDEFINED);
    EXPECT_EQ(Call("array_shift", a).kind, VALUE_UNDEFINED);
    a = {Real(1)};
    Call("array_pop", a);
    // The flag is set by hand to stand for an array that is being sorted, and cleared again right
    // after the refused push.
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
    // The record is made to look shared: its count is 2, and its owner stamp 5 differs from the
    // current 9. Push and insert must still write into this very record, so the pointer taken
    // below is compared afterwards.
    Values v{ArrayValue({Real(1)})};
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
    // There is no real second holder, so the count goes back to 1 before the array is released.
    v[0].arr->count = 1;
    g_ArrayCopyOnWrite = savedCow;
}

TEST_F(ArrayBuiltinsTest, InsertPositions)
{
    struct Case { double index; std::vector<double> want; };
    // A negative index counts from the end: -1 in a length of 3 is place 2, so 9 goes in before
    // the 3. An index too far below zero, -10, is clamped to the start, and an index equal to the
    // length appends.
    const std::vector<Case> cases = {
        {-1, {1, 2, 9, 3}},
        {-10, {9, 1, 2, 3}},
        {1, {1, 9, 2, 3}},
        {3, {1, 2, 3, 9}},
    };
    for (const Case& c : cases) {
        Values v{ArrayValue({Real(1), Real(2), Real(3)})};
        std::vector<RValue> a = {v[0], Real(c.index), Real(9)};
        Call("array_insert", a);
        EXPECT_EQ(Numbers(v[0]), c.want) << c.index;
    }
    Values v{ArrayValue({Real(1)})};
    // Several values are inserted as a block in the order given: 7 and 8 both land ahead of the 1.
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
    // A negative count deletes backwards from the index and includes it: from 1 with -5 the places
    // 1 and 0 go, and 3 remains. A count that is too large stops at the end. The indexes 3 and -4
    // lie outside a length of 3 and change nothing; a count of 0 changes nothing either, but
    // without a report.
    const std::vector<Case> cases = {
        {3, 1, {1, 2, 3}, true},
        {-4, 1, {1, 2, 3}, true},
        {1, -5, {3}, false},
        {1, 5, {1}, false},
        {-1, 1, {1, 2}, false},
        {0, 0, {1, 2, 3}, false},
    };
    for (const Case& c : cases) {
        Values v{ArrayValue({Real(1), Real(2), Real(3)})};
        std::vector<RValue> a = {v[0], Real(c.index), Real(c.number)};
        Call("array_delete", a);
        EXPECT_EQ(Numbers(v[0]), c.want) << c.index << " " << c.number;
        // Taking the capture also empties it, so each row sees only its own output.
        const std::string out = Output::TakeCapture();
        EXPECT_EQ(out.find("array_delete :: index is not within the array bounds.\n") != std::string::npos,
                  c.outOfBounds)
            << out;
    }
    Values v{ArrayValue({Real(1)})};
    std::vector<RValue> a = {v[0], Real(0)};
    Call("array_delete", a);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"array_delete :: takes 3 arguments."}));
}

TEST_F(ArrayBuiltinsTest, SortWithTheBuiltInOrders)
{
    // One int32 among the reals, to show that the built-in order compares by value over both
    // kinds.
    Values v{ArrayValue({Real(3), Real(1), Real(2), RValue_MakeInt32(0)})};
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
    // The refused sort must leave the descending order of the call before.
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{3, 2, 1, 0}));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "array_sort :: argument 1 is neither a method or a function");
}

TEST_F(ArrayBuiltinsTest, EqualsUsesTheEpsilonAndRecurses)
{
    const double savedEpsilon = g_CompareEpsilon;
    // Set to a fixed value so that the rows do not depend on the current setting: 1 and 1.000001
    // differ by 0.000001, which is within 0.00001, while 1.1 is not.
    g_CompareEpsilon = 0.00001;
    struct Case { RValue a, b; bool want; };
    // An int32 1 equals a real 1. Inner arrays are compared element by element, not by identity,
    // and arrays of different lengths are unequal.
    std::vector<Case> cases = {
        {ArrayValue({Real(1), ArrayValue({Real(2)})}), ArrayValue({RValue_MakeInt32(1), ArrayValue({Real(2)})}), true},
        {ArrayValue({Real(1)}), ArrayValue({Real(1.000001)}), true},
        {ArrayValue({Real(1)}), ArrayValue({Real(1.1)}), false},
        {ArrayValue({Real(1)}), ArrayValue({Real(1), Real(2)}), false},
        {ArrayValue({ArrayValue({Real(1)})}), ArrayValue({ArrayValue({Real(2)})}), false},
    };
    for (Case& c : cases) {
        // Hands the arrays built in the table to an owner, so each row releases its own pair.
        Values v{c.a, c.b};
        std::vector<RValue> a = {v[0], v[1]};
        RValue r = Call("array_equals", a);
        EXPECT_EQ(r.kind, VALUE_BOOL);
        EXPECT_EQ(r.real != 0, c.want);
    }
    Values v{ArrayValue({})};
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
    Values v{ArrayValue({Real(1), Real(2)}), ArrayValue({}), ArrayValue({Real(3)})};
    std::vector<RValue> a = {v[0]};
    EXPECT_EQ(Call("array_first", a).real, 1);
    EXPECT_EQ(Call("array_last", a).real, 2);
    // An empty array has no first or last element; both calls answer undefined, and neither adds a
    // message.
    a = {v[1]};
    EXPECT_EQ(Call("array_first", a).kind, VALUE_UNDEFINED);
    EXPECT_EQ(Call("array_last", a).kind, VALUE_UNDEFINED);
    // The empty array in the middle adds nothing, and the elements keep the order of the
    // arguments.
    a = {v[0], v[1], v[2]};
    Values c{Call("array_concat", a)};
    EXPECT_EQ(Numbers(c[0]), (std::vector<double>{1, 2, 3}));
    a = {v[0]};
    RValue none = Call("array_concat", a);
    EXPECT_EQ(none.kind, VALUE_UNDEFINED);
    // The result is owned by a Values object although the call reports an error, so whatever it
    // returns is released.
    a = {v[0], Real(1)};
    Values bad{Call("array_concat", a)};
    a = {Real(1)};
    Call("array_last", a);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"array_concat :: needs at least 2 arguments to operate on",
                                                    "array_concat :: argument 1 is not an array",
                                                    "array_last :: argument 0 is not an array"}));
}

// ---------------------------------------------------------------------------
// Ranges, searches and sets

// (i * step) mod n for i = 0 .. n-1 as an array: each of 0 .. n-1 once
// when step and n share no factor, in order only for step 1.
RValue Residues(int32_t n, int32_t step)
{
    // With n 5 and step 2 the elements are 0, 2, 4, 1, 3. The sort tests use such fixed mixed
    // orders instead of random ones. The product i * step is computed in int32, so n and step must
    // stay small.
    RefArray* a = RefArray_Create();
    for (int32_t i = 0; i < n; ++i) {
        const RValue x = Real((i * step) % n);
        a->SetElement(&x, nullptr, i);
    }
    RValue v;
    // Fills in the value by hand around the new record. Nothing here releases it, so the caller
    // must give the value to a Values object.
    v.arr = a;
    v.flags = 0;
    v.kind = VALUE_ARRAY;
    return v;
}

// Numbers 0 .. n-1 as an array.
RValue Iota(int32_t n) { return Residues(n, 1); }

RValue Text(const char* t)
{
    RValue v = RValue_MakeUndefined();
    RValue_SetString(&v, t);
    // The list keeps the creating reference, and the returned value only points to the same text.
    // A caller may therefore use it inline and must not free it; ReleaseTexts does that at the end
    // of the test.
    g_texts.push_back(v);
    return v;
}

// A text with a reference of its own, for Values to release.
RValue OwnText(const char* t)
{
    RValue v = RValue_MakeUndefined();
    RValue_SetString(&v, t);
    return v;
}

// The fixture's call for use outside it (callback bodies).
RValue ArrayBuiltinsTest_Call(const char* name, std::vector<RValue> args)
{
    // Looks the builtin up by name and calls its implementation directly. An unknown name fails
    // the test and gives undefined, so that a callback body can still return normally.
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result = RValue_MakeUndefined();
    BuiltinFunction* entry = Function_GetBuiltin(id);
    if (!entry) return result;
    // The running entry is put back by a destructor, because this function is also called from
    // inside a callback: the outer builtin must find its own entry again, also after a throw.
    BuiltinFunction* saved = g_RunningBuiltin;
    g_RunningBuiltin = entry;
    struct Restore {
        BuiltinFunction* saved;
        ~Restore() { g_RunningBuiltin = saved; }
    } restore{saved};
    // A throw leaves through the caller, which releases what the builtin
    // had put in its result.
    try {
        entry->impl(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    } catch (...) {
        // After a throw no one would receive the result, so anything the builtin had stored in it
        // is released before the exception goes on.
        Values::Release(result);
        throw;
    }
    return result;
}

// Runs a builtin and gives its result's text form (cbtest::Text), releasing
// the result.
std::string CallText(const char* name, std::vector<RValue> args)
{
    RValue r = ArrayBuiltinsTest_Call(name, args);
    // The text is made before the release, since it is read out of the array or string that the
    // next line gives up.
    std::string t = cbtest::Text(&r);
    Values::Release(r);
    return t;
}

TEST_F(ArrayBuiltinsTest, RangeRuleByTable)
{
    struct Case {
        std::vector<double> range; // offset [, length]
        const char* visited;       // array_reverse's result reversed back, or null: bounds text
    };
    // A negative length walks backwards from the offset, so {3, -2} visits 3 and then 2, and {-1,
    // -10} stops at the start. Fractions are cut off: {1.7, 2.9} means offset 1, length 2. An
    // offset of -0.5 counts as negative and reaches the last element, not the first. For a length
    // of 5 the offsets from -5 to 4 are valid; 5, -6 and -10 give the bounds text.
    const Case cases[] = {
        {{}, "[0,1,2,3,4]"},
        {{3, -2}, "[3,2]"},
        {{-1}, "[4]"},
        {{-1, -10}, "[4,3,2,1,0]"},
        {{1.7, 2.9}, "[1,2]"},
        {{-0.5}, "[4]"},
        {{2, 0}, "[]"},
        {{0, -1}, "[0]"},
        {{-5}, "[0,1,2,3,4]"},
        {{5}, nullptr},
        {{-6}, nullptr},
        {{-10}, nullptr},
    };
    for (const Case& c : cases) {
        Values v{Iota(5)};
        std::vector<RValue> a = {v[0]};
        for (double d : c.range) a.push_back(Real(d));
        // array_reverse returns the visited elements in reverse, so reading its result from the
        // back restores the order in which the range was walked.
        Values r{Call("array_reverse", a)};
        const std::string line = Output::TakeCapture();
        ASSERT_EQ(r[0].kind, VALUE_ARRAY);
        std::vector<double> got = Numbers(r[0]);
        std::string visited = "[";
        // The index is unsigned, so it is tested and then lowered in one step; the loop ends at 0
        // without wrapping and does not run for an empty result.
        for (size_t k = got.size(); k-- > 0;) {
            char b[32];
            snprintf(b, sizeof b, "%s%g", visited.size() > 1 ? "," : "", got[k]);
            visited += b;
        }
        visited += "]";
        // A range outside the array gives an empty array plus one line on the output channel.
        // c.range has an entry here, because each such row names an offset.
        if (c.visited == nullptr) {
            EXPECT_EQ(line, "array_reverse :: index is not within the array bounds.\n") << c.range[0];
            EXPECT_EQ(visited, "[]");
        } else {
            EXPECT_EQ(visited, c.visited) << (c.range.empty() ? 0 : c.range[0]);
            EXPECT_EQ(line, "");
        }
    }
    // An empty array with offset 0 gives the default silently.
    Values e{ArrayValue({})};
    // Offset 0 equals the length of an empty array and would be outside by the rule above, yet no
    // line is written for it.
    std::vector<RValue> a = {e[0], Real(0)};
    Values r{Call("array_reverse", a)};
    EXPECT_EQ(Output::TakeCapture(), "");
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(ArrayBuiltinsTest, SearchesCompareWithTheEpsilon)
{
    Values v{ArrayValue({Real(1), Text("x"), Real(2.000001), Real(1)}), ArrayValue({Real(9), Real(1)}), ArrayValue({})};
    // The 2.000001 at index 2 counts as equal to 2.
    EXPECT_EQ(CallText("array_get_index", {v[0], Real(2)}), "2");
    EXPECT_EQ(CallText("array_get_index", {v[0], Text("x")}), "1");
    // A range starting at 1 skips the first 1 and finds the one at 3. The next row walks backwards
    // over 2, 1 and 0 and returns the index in the array, 0, not the position in the walk.
    EXPECT_EQ(CallText("array_get_index", {v[0], Real(1), Real(1)}), "3");
    EXPECT_EQ(CallText("array_get_index", {v[0], Real(1), Real(2), Real(-3)}), "0");
    EXPECT_EQ(CallText("array_get_index", {v[0], Real(7)}), "-1");
    EXPECT_EQ(CallText("array_contains", {v[0], RValue_MakeInt32(2)}), "true");
    EXPECT_EQ(CallText("array_contains", {v[0], Text("y")}), "false");
    EXPECT_EQ(CallText("array_contains", {v[0], Real(1), Real(1), Real(1)}), "false");
    // contains_ext: any of the values; with the all flag, every visited
    // element must equal one of them (counted per element).
    EXPECT_EQ(CallText("array_contains_ext", {v[0], v[1]}), "true");
    // An empty list of values gives true when the flag is not passed.
    EXPECT_EQ(CallText("array_contains_ext", {v[0], v[2]}), "true");
    EXPECT_EQ(CallText("array_contains_ext", {v[0], v[1], RValue_MakeBool(true)}), "true"); // 1 and 1
    // With the flag, the answers follow a count of the elements that match any value, compared
    // with the number of values. [1, 1] against [1, 2] has two matches for two values and gives
    // true; the longer array has three matches and gives false. Limited to its first two elements
    // it has one match, which is false as well.
    Values ones{ArrayValue({Real(1), Real(1)}), ArrayValue({Real(1), Real(2)})};
    EXPECT_EQ(CallText("array_contains_ext", {ones[0], ones[1], RValue_MakeBool(true)}), "true");
    EXPECT_EQ(CallText("array_contains_ext", {v[0], ones[1], RValue_MakeBool(true)}), "false"); // 3 matches
    EXPECT_EQ(CallText("array_contains_ext", {v[0], ones[1], RValue_MakeBool(true), Real(0), Real(2)}), "false");
    EXPECT_EQ(CallText("array_contains_ext", {v[2], v[1]}), "false");
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(CallText("array_contains_ext", {v[0], Real(1)}), "false");
    EXPECT_EQ(CallText("array_get_index", {Real(3), Real(1)}), "-1");
    EXPECT_EQ(g_messages, (std::vector<std::string>{"array_contains_ext :: argument 1 is not an array",
                                                    "array_get_index :: argument 0 is not an array"}));
    // An offset equal to the length is outside the range: the search answers false and writes to
    // the output channel, not to g_messages.
    EXPECT_EQ(CallText("array_contains", {v[0], Real(1), Real(4)}), "false");
    EXPECT_EQ(Output::TakeCapture(), "array_contains :: index is not within the array bounds.\n");
}

// The shared value ordering, case by case. Struct and pointer values are
// compared by address only, so distinct addresses stand in for objects.
TEST_F(ArrayBuiltinsTest, CompareValuesByTable)
{
    const double eps = 0.00001;
    // Two neighbours in one array, so the address of the first is surely the lower one. This fixes
    // the expected signs: S1 against S2 is -1, and the other way round is 1. The pointers are only
    // compared, not followed.
    int cells[2];
    CScriptObject* s1 = reinterpret_cast<CScriptObject*>(&cells[0]);
    CScriptObject* s2 = reinterpret_cast<CScriptObject*>(&cells[1]);
    const RValue S1 = vmtest::StructValue(s1), S2 = vmtest::StructValue(s2);
    RValue P1, P2;
    // The 64-bit field is cleared before the pointer is stored, so the payload has no undefined
    // bytes even where a pointer is narrower.
    P1.v64 = 0, P1.ptr = &cells[0], P1.flags = 0, P1.kind = VALUE_PTR;
    P2.v64 = 0, P2.ptr = &cells[1], P2.flags = 0, P2.kind = VALUE_PTR;
    RValue noText;
    noText.v64 = 0, noText.str = nullptr, noText.flags = 0, noText.kind = VALUE_STRING;
    const RValue U = RValue_MakeUndefined();
    const double nan = std::nan("");
    RValue ref3, null;
    RValue_SetRef(&ref3, 0x2000001, 3);
    null.v64 = 0, null.flags = 0, null.kind = VALUE_NULL;
    // The texts and arrays belong to this list; the short names below are plain copies for the
    // table and are not released.
    Values owned{ArrayValue({Real(1)}), ArrayValue({Real(1)}), OwnText("5"), OwnText("abc"), OwnText("6"),
                 OwnText("a"), OwnText("b"), OwnText(""), OwnText("x"), OwnText("0x10")};
    RValue A = owned[0], B = owned[1];
    // The name seven holds the text "0x10", which is read as hexadecimal and equals 16 in the
    // table.
    RValue five = owned[2], abc = owned[3], six = owned[4], a = owned[5], b = owned[6], empty = owned[7],
           x = owned[8], seven = owned[9];
    struct Case {
        RValue l, r;
        int want;
    };
    // -2 is the answer for values that have no order, such as a NaN or undefined against a number,
    // and it is the same from both sides. A text that is no number gives 1 on either side. The
    // int64 pair 2^60 and 2^60 + 1 would be equal as doubles, so its -1 shows that they are
    // compared as integers.
    const Case cases[] = {
        // numbers of every numeric kind, within the epsilon
        {Real(1), Real(1.000001), 0}, {Real(1), Real(2), -1}, {Real(2), Real(1), 1},
        {RValue_MakeInt32(5), Real(5), 0}, {RValue_MakeInt32(5), RValue_MakeInt32(5), 0},
        {RValue_MakeBool(true), Real(1), 0}, {RValue_MakeInt64(int64_t(1) << 60), RValue_MakeInt64((int64_t(1) << 60) + 1), -1},
        {ref3, Real(3), 0},
        // a NaN difference
        {Real(nan), Real(1), -2}, {Real(1), Real(nan), -2}, {Real(nan), Real(nan), -2},
        // a string against a number is converted first
        {five, Real(5), 0}, {Real(5), five, 0}, {RValue_MakeInt32(5), five, 0}, {six, Real(5), 1}, {Real(5), six, -1},
        {abc, Real(5), 1}, {Real(5), abc, 1}, {seven, Real(16), 0},
        // two strings by their bytes; a missing text is the empty one
        {a, b, -1}, {b, a, 1}, {a, a, 0}, {noText, empty, 0},
        // arrays only equal themselves and give 1 against anything else
        {A, A, 0}, {A, B, 1}, {A, Real(1), 1}, {Real(1), A, 1}, {A, U, 1}, {U, A, 1}, {A, five, 1},
        // structs and pointers: themselves, else by address
        {S1, S1, 0}, {S1, S2, -1}, {S2, S1, 1}, {P1, P1, 0}, {P1, P2, -1}, {P2, P1, 1},
        // undefined
        {U, Real(1), -2}, {Real(1), U, -2}, {U, RValue_MakeBool(false), -2}, {U, S1, -2}, {S1, U, -2},
        {U, U, 0}, {U, x, 1}, {x, U, 1},
        // any other pair: 1 unless the left value is a number
        {S1, Real(1), 1}, {Real(1), S1, -1}, {x, S1, 1}, {S1, P1, 1}, {null, null, 1},
    };
    int i = 0;
    for (const Case& c : cases) {
        // The number printed on a failure is the place in the table, counted from 0, since the
        // rows have no names.
        EXPECT_EQ(DS_CompareValues(&c.l, &c.r, eps), c.want) << "case " << i;
        ++i;
    }
    EXPECT_TRUE(g_messages.empty());
    // An unset value on either side is reported.
    RValue unset;
    // Both positions are tried, and each comparison must give one report; what it returns is not
    // checked.
    RValue_SetUnset(&unset);
    DS_CompareValues(&unset, &five, eps);
    DS_CompareValues(&five, &unset, eps);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Cannot compare unset variables", "Cannot compare unset variables"}));
}

TEST_F(ArrayBuiltinsTest, SearchesAndSortsUseTheSharedOrdering)
{
    const double nan = std::nan("");
    Values v{ArrayValue({Real(5)}), ArrayValue({Text("5")}), ArrayValue({Real(nan), RValue_MakeUndefined(), Real(0)}),
             ArrayValue({Text("10"), Real(9), Real(8), Real(11)})};
    // A plain copy that points to the same record as v[0]. The first nested array holds this
    // record and the second one an equal but separate [5], so only the first can be found by
    // identity.
    RValue inner = v[0];
    Values nested{ArrayValue({inner}), ArrayValue({ArrayValue({Real(5)})})};
    // A number and the text that spells it match in both directions, whether the text is the value
    // sought or the element.
    EXPECT_EQ(CallText("array_contains", {v[0], Text("5")}), "true");
    EXPECT_EQ(CallText("array_get_index", {v[1], Real(5)}), "0");
    EXPECT_EQ(CallText("array_get_index", {v[1], RValue_MakeInt32(5)}), "0");
    EXPECT_EQ(CallText("array_contains_ext", {v[0], v[1]}), "true");
    // NaN and undefined match nothing but undefined itself.
    EXPECT_EQ(CallText("array_get_index", {v[2], Real(nan)}), "-1");
    EXPECT_EQ(CallText("array_get_index", {v[2], RValue_MakeUndefined()}), "1");
    EXPECT_EQ(CallText("array_get_index", {v[2], Real(0)}), "2");
    // An array element equals only that same array.
    EXPECT_EQ(CallText("array_get_index", {nested[0], inner}), "0");
    EXPECT_EQ(CallText("array_get_index", {nested[1], inner}), "-1");
    // A text that holds a number sorts among the numbers.
    std::vector<RValue> a = {v[3], RValue_MakeBool(true)};
    Call("array_sort", a);
    EXPECT_EQ(cbtest::Text(&v[3]), "[8,9,10,11]");
    // The text is compared as 10 but keeps its kind: sorting moves the elements and does not
    // convert them.
    EXPECT_EQ(v[3].arr->elements[2].kind, VALUE_STRING);
    a = {v[3], RValue_MakeBool(false)};
    Call("array_sort", a);
    EXPECT_EQ(cbtest::Text(&v[3]), "[11,10,9,8]");
    EXPECT_TRUE(g_messages.empty());
    // Plain numbers take the fast order: the same answer for NaN.
    Values plain{ArrayValue({Real(2), Real(nan), Real(1)}), ArrayValue({Real(2), Real(nan), RValue_MakeInt32(1)})};
    for (bool ascending : {true, false}) {
        // The first array holds only reals. The second has the same values with one int32 among
        // them, so the two take different paths and must still end in the same order.
        a = {plain[0], RValue_MakeBool(ascending)};
        Call("array_sort", a);
        a = {plain[1], RValue_MakeBool(ascending)};
        Call("array_sort", a);
        EXPECT_EQ(Numbers(plain[0]).size(), 3u);
        for (int i = 0; i < 3; ++i) {
            const RValue& x = plain[0].arr->elements[i];
            const RValue& y = plain[1].arr->elements[i];
            const double yv = y.kind == VALUE_INT32 ? y.v32 : y.real;
            // NaN is not equal to itself, so two NaNs at the same place have to be accepted
            // separately.
            EXPECT_TRUE(x.real == yv || (std::isnan(x.real) && std::isnan(yv))) << i << " ascending " << ascending;
        }
    }
}

TEST_F(ArrayBuiltinsTest, UnsetElementsAreReportedAndAnUnwindingSortLeavesTheArray)
{
    RValue unset;
    RValue_SetUnset(&unset);
    Values v{ArrayValue({Real(3), Text("b"), Real(1)})};
    v[0].arr->SetElement(&unset, nullptr, 1);
    // The unset element at 1 is reported once, and the search goes on to find the 1 at index 2.
    EXPECT_EQ(CallText("array_get_index", {v[0], Real(1)}), "2");
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Cannot compare unset variables"}));
    // The error channel throws: the sort stops and the slots stay where
    // they were, each exactly once.
    Values w{ArrayValue({Text("c"), Text("a"), Text("b"), Real(1)})};
    w[0].arr->SetElement(&unset, nullptr, 3);
    int32_t counts[3];
    // Counts taken before the sort; comparing them afterwards shows whether the abandoned sort
    // kept or lost a reference.
    for (int i = 0; i < 3; ++i) counts[i] = w[0].arr->elements[i].str->count;
    VM_SetErrorThrowHook([](const VMErrorReport& r) { throw cbtest::Thrown{static_cast<int32_t>(strlen(r.message))}; },
                         OnMainThread);
    std::vector<RValue> a = {w[0], RValue_MakeBool(true)};
    EXPECT_THROW(Call("array_sort", a), cbtest::Thrown);
    // The collecting hook is put back before the checks, so a later report is recorded again and
    // does not throw.
    VM_SetErrorThrowHook(RecordMessage, OnMainThread);
    EXPECT_EQ(cbtest::Text(&w[0]), "[c,a,b,?]");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w[0].arr->elements[i].str->count, counts[i]) << i;
}

TEST_F(ArrayBuiltinsTest, UniqueUnionIntersectionUseValueHashes)
{
    Values a{ArrayValue({Real(1), RValue_MakeInt32(1), Real(1)}), ArrayValue({Real(1), Real(2)}), ArrayValue({Real(2), Real(3)}),
             ArrayValue({Real(1), Real(1), Real(2)}), ArrayValue({Real(1)}), ArrayValue({Real(2), Real(1)}), ArrayValue({Real(3)}),
             ArrayValue({Text("a"), Text("b"), Text("a")}), ArrayValue({ArrayValue({Real(1)}), ArrayValue({Real(1)})})};
    // Uniqueness is judged by hash, not by the ordering used in the searches: a real 1 and an
    // int32 1 both remain, although the comparison calls them equal.
    EXPECT_EQ(CallText("array_unique", {a[0]}), "[1,i1]");
    EXPECT_EQ(CallText("array_unique", {a[7]}), "[a,b]");
    EXPECT_EQ(CallText("array_unique", {a[8]}), "[[1],[1]]"); // distinct arrays stay distinct
    // The range walks backwards from 2 over the elements 2, 1, 1, so the first of each value met
    // is 2 and then 1.
    EXPECT_EQ(CallText("array_unique", {a[3], Real(2), Real(-3)}), "[2,1]");
    EXPECT_EQ(CallText("array_union", {a[1], a[2]}), "[1,2,3]");
    EXPECT_EQ(CallText("array_union", {a[3], a[7], a[4]}), "[1,2,a,b]");
    EXPECT_EQ(CallText("array_intersection", {a[3], a[4]}), "[1]");
    EXPECT_EQ(CallText("array_intersection", {a[1], a[5], a[6]}), "[]");
    // The result follows the first array, without its repeats, and keeps a value only when it
    // occurs in all the others too.
    EXPECT_EQ(CallText("array_intersection", {a[3], a[5], a[1]}), "[1,2]");
    EXPECT_TRUE(g_messages.empty());

    EXPECT_EQ(CallText("array_union", {a[1]}), "undefined");
    // An argument that is no array gives a report and an empty array, whereas too few arguments
    // give undefined.
    EXPECT_EQ(CallText("array_union", {a[1], Real(2), a[2]}), "[]");
    EXPECT_EQ(CallText("array_intersection", {Real(0), a[1]}), "[]");
    EXPECT_EQ(g_messages, (std::vector<std::string>{"array_union :: needs at least 2 arguments to operate on",
                                                    "array_union :: argument 1 is not an array",
                                                    "array_intersection :: argument 0 is not an array"}));

    // In place: the distinct values go to the front of the range.
    Values u{ArrayValue({Real(5), Real(1), Real(5), Real(2), Real(1)})};
    // The return value is the number of distinct values, here 5, 1 and 2. The array keeps its
    // length, so the 2 and 1 behind them are simply the old elements.
    EXPECT_EQ(CallText("array_unique_ext", {u[0]}), "3");
    EXPECT_EQ(Numbers(u[0]), (std::vector<double>{5, 1, 2, 2, 1}));
    Values w{ArrayValue({Real(1), Real(2), Real(3), Real(3), Real(3)})};
    // A backward range is written in its own direction. The walk from 4 meets 3, 3, 3, 2, 1 and
    // puts the distinct 3, 2, 1 at 4, 3 and 2, while places 0 and 1 keep 1 and 2.
    EXPECT_EQ(CallText("array_unique_ext", {w[0], Real(4), Real(-5)}), "3");
    EXPECT_EQ(Numbers(w[0]), (std::vector<double>{1, 2, 1, 2, 3}));
}

TEST_F(ArrayBuiltinsTest, ReverseAndShuffleInPlace)
{
    Values v{Iota(7)};
    // Places 1 to 5 are reversed, and the number of visited elements is returned. The next call
    // covers places 6 and 5, whose two values change places.
    EXPECT_EQ(CallText("array_reverse_ext", {v[0], Real(1), Real(5)}), "5");
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{0, 5, 4, 3, 2, 1, 6}));
    EXPECT_EQ(CallText("array_reverse_ext", {v[0], Real(6), Real(-2)}), "2");
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{0, 5, 4, 3, 2, 6, 1}));

    // array_shuffle copies the range (in array order) and shuffles the copy.
    Values s{Iota(6)};
    EXPECT_EQ(CallText("array_shuffle", {s[0], Real(0), Real(-1)}), "[0]");
    // The backward range from 4 takes the elements 4, 3 and 2. Their order in the result is
    // random, so the numbers are sorted before the comparison.
    RValue shuffled = ArrayBuiltinsTest_Call("array_shuffle", {s[0], Real(4), Real(-3)});
    std::vector<double> got = Numbers(shuffled);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<double>{2, 3, 4}));
    Values::Release(shuffled);
    EXPECT_EQ(Numbers(s[0]), (std::vector<double>{0, 1, 2, 3, 4, 5}));

    // array_shuffle_ext keeps the elements outside the range where they are
    // and permutes the ones inside it.
    Values big{Iota(40)};
    RValue r = ArrayBuiltinsTest_Call("array_shuffle_ext", {big[0], Real(10), Real(20)});
    EXPECT_EQ(r.kind, VALUE_UNDEFINED);
    got = Numbers(big[0]);
    std::vector<double> inside(got.begin() + 10, got.begin() + 30);
    std::sort(inside.begin(), inside.end());
    // The sorted inner part must again be 10 to 29: every element is still there exactly once.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(inside[static_cast<size_t>(i)], 10 + i);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
    for (int i = 30; i < 40; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
    // The shuffled part must differ from the sorted one. Only one of the 20! possible orders would
    // fail here by chance.
    EXPECT_NE(std::vector<double>(got.begin() + 10, got.begin() + 30), inside);
}

TEST_F(ArrayBuiltinsTest, SortOfPlainNumbersAnswersLikeTheGeneralOrder)
{
    // Same values, once all plain numbers (the fast path) and once with a
    // bool standing for 1 (the general order): with ties inside the epsilon
    // both give the same sequence, so both paths answer alike.
    std::vector<double> values;
    // A small generator with a fixed start, so the 300 values are the same on each run and a
    // failure can be repeated.
    uint32_t x = 7;
    for (int i = 0; i < 300; ++i) {
        x = x * 1103515245u + 12345u;
        // The values are 1 plus a multiple of 0.000004, from 1 up to 1.000196. The steps are that
        // small so that many different values still tie when compared.
        values.push_back(1 + static_cast<double>((x >> 16) % 50) * 0.000004);
    }
    // Element 0 becomes exactly 1, because the mixed array has the bool true in its place and both
    // arrays must hold equal values.
    values[0] = 1;
    for (bool ascending : {true, false}) {
        RefArray* plain = RefArray_Create();
        RefArray* mixed = RefArray_Create();
        // Filled from the top down, so the first write already makes room for all 300 elements.
        for (int i = 299; i >= 0; --i) {
            const RValue v = Real(values[static_cast<size_t>(i)]);
            plain->SetElement(&v, nullptr, i);
            const RValue w = i == 0 ? RValue_MakeBool(true) : v;
            mixed->SetElement(&w, nullptr, i);
        }
        RValue pv, mv;
        pv.arr = plain, pv.flags = 0, pv.kind = VALUE_ARRAY;
        mv.arr = mixed, mv.flags = 0, mv.kind = VALUE_ARRAY;
        Values owned{pv, mv};
        std::vector<RValue> a = {owned[0], RValue_MakeBool(ascending)};
        Call("array_sort", a);
        a = {owned[1], RValue_MakeBool(ascending)};
        Call("array_sort", a);
        for (int i = 0; i < 300; ++i) {
            const RValue& e = mixed->elements[i];
            // The bool is read as 1.0 wherever the sort has moved it.
            EXPECT_EQ(plain->elements[i].real, e.kind == VALUE_BOOL ? 1.0 : e.real) << i;
        }
        for (int i = 1; i < 300; ++i) {
            const double d = plain->elements[i].real - plain->elements[i - 1].real;
            // Elements within the epsilon of each other count as tied and are not exchanged, so
            // neighbours may be slightly out of order, but by no more than the epsilon.
            EXPECT_GE(ascending ? d : -d, -g_CompareEpsilon) << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Callbacks

class ArrayCallbackTest : public ArrayBuiltinsTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first because it empties the function table; the callback is
        // installed afterwards, and its function id is passed to the builtins as a number.
        ArrayBuiltinsTest::SetUp();
        f_ = cbtest::Install();
    }
    void TearDown() override
    {
        // In the reverse order of SetUp: the callback's state goes while the functions are still
        // registered.
        cbtest::Reset();
        ArrayBuiltinsTest::TearDown();
    }
    // The callback answers a copy of `value` (owned by the test) for every
    // call.
    static void Answer(RValue value)
    {
        // The body holds a plain copy of the value and gives every call its own reference through
        // RValue_Copy. The test must keep the original alive for as long as this body is in use.
        cbtest::g_body = [value](RValue& result, int32_t, RValue*) { RValue_Copy(&result, &value); };
    }
    // The callback answers element > limit (bool).
    static void Greater(double limit)
    {
        // The limit is captured by value, since the body is called long after this function has
        // returned.
        cbtest::g_body = [limit](RValue& result, int32_t, RValue* args) {
            RValue_SetBool(&result, args[0].real > limit);
        };
    }
    double f_ = -1;
};

TEST_F(ArrayCallbackTest, TestsAndVisits)
{
    Values v{ArrayValue({Real(1), Real(5), Real(2), Real(7)}), ArrayValue({})};
    // Elements above 4 pass: the 5 at index 1 and the 7 at index 3.
    Greater(4);
    EXPECT_EQ(CallText("array_find_index", {v[0], Real(f_)}), "1");
    // A call is recorded as element|index. Only two are listed, because the search stops at the
    // first element that passes.
    EXPECT_EQ(cbtest::g_calls, (std::vector<std::string>{"1|0", "5|1"}));
    cbtest::g_calls.clear();
    // Walking backwards from the last element, the 7 passes at once and its index in the array, 3,
    // is returned.
    EXPECT_EQ(CallText("array_find_index", {v[0], Real(f_), Real(-1), Real(-2)}), "3");
    EXPECT_EQ(CallText("array_find_index", {v[0], Real(f_), Real(2), Real(1)}), "-1");
    EXPECT_EQ(CallText("array_any", {v[0], Real(f_)}), "true");
    EXPECT_EQ(CallText("array_all", {v[0], Real(f_)}), "false");
    EXPECT_EQ(CallText("array_all", {v[0], Real(f_), Real(1), Real(1)}), "true");
    cbtest::g_calls.clear();
    // Over no elements all is true and any is false, and the callback is not called.
    EXPECT_EQ(CallText("array_all", {v[1], Real(f_)}), "true");
    EXPECT_EQ(CallText("array_any", {v[1], Real(f_)}), "false");
    EXPECT_TRUE(cbtest::g_calls.empty());

    // foreach ignores what the callback answers and visits 3 and then 2. The index passed is the
    // place in the array, not the number of the visit.
    EXPECT_EQ(CallText("array_foreach", {v[0], Real(f_), Real(3), Real(-2)}), "undefined");
    EXPECT_EQ(cbtest::g_calls, (std::vector<std::string>{"7|3", "2|2"}));
    EXPECT_EQ(CallText("array_find_index", {v[0], Real(f_), Real(4)}), "-1");
    EXPECT_EQ(CallText("array_foreach", {v[0], Real(f_), Real(4)}), "undefined");
    EXPECT_EQ(Output::TakeCapture(), "array_find_index :: index is not within the array bounds.\n"
                                     "array_for_each :: index is not within the array bounds.\n");
    EXPECT_TRUE(g_messages.empty());

    // The array test comes first and the function is still read after it.
    EXPECT_EQ(CallText("array_any", {Real(1), Text("nope")}), "false");
    EXPECT_EQ(g_messages, (std::vector<std::string>{"array_any :: argument 0 is not an array",
                                                    "array_any :: argument 1 is neither a method or a function"}));
}

TEST_F(ArrayCallbackTest, TestResultsConvertToBool)
{
    Values v{ArrayValue({Real(1), Real(2)})};
    // These answers must outlive the calls below, because the callback body refers to them without
    // a reference of its own.
    Values answers{OwnText("true"), OwnText("maybe"), ArrayValue({})};
    Answer(answers[0]);
    EXPECT_EQ(CallText("array_filter", {v[0], Real(f_)}), "[1,2]");
    // A text that does not name a bool counts as false and is reported for each element, which
    // makes two messages for the two elements. The empty array as an answer behaves the same way
    // with its own text.
    Answer(answers[1]);
    EXPECT_EQ(CallText("array_filter", {v[0], Real(f_)}), "[]");
    Answer(answers[2]);
    EXPECT_EQ(CallText("array_filter", {v[0], Real(f_)}), "[]");
    // A real answer is not cut to an integer first: 0.6 counts as true.
    Answer(Real(0.6));
    EXPECT_EQ(CallText("array_filter", {v[0], Real(f_)}), "[1,2]");
    EXPECT_EQ(g_messages, (std::vector<std::string>{"unable to convert string \"maybe\" to bool",
                                                    "unable to convert string \"maybe\" to bool",
                                                    "bool argument is array", "bool argument is array"}));
}

TEST_F(ArrayCallbackTest, BuildingAndInPlaceForms)
{
    Values v{ArrayValue({Real(3), Real(8), Real(1), Real(9), Real(4)})};
    Greater(2);
    EXPECT_EQ(CallText("array_filter", {v[0], Real(f_)}), "[3,8,9,4]");
    // The backward range visits 4, 9 and 1. The kept elements come out in that order, [4,9].
    EXPECT_EQ(CallText("array_filter", {v[0], Real(f_), Real(-1), Real(-3)}), "[4,9]");
    // Copying ends at the first element that fails, the 1, so the 9 and the 4 behind it are not
    // taken although they would pass.
    EXPECT_EQ(CallText("array_copy_while", {v[0], Real(f_)}), "[3,8]");
    cbtest::g_calls.clear();
    EXPECT_EQ(CallText("array_copy_while", {v[0], Real(f_), Real(2)}), "[]");
    EXPECT_EQ(cbtest::g_calls.size(), 1u); // stops at the first failure

    // Answers element * 10 + index, so that a wrong index shows in the result: 8 at 1 gives 81,
    // and 1 at 2 gives 12.
    cbtest::g_body = [](RValue& result, int32_t, RValue* args) { RValue_SetReal(&result, args[0].real * 10 + args[1].real); };
    EXPECT_EQ(CallText("array_map", {v[0], Real(f_), Real(1), Real(2)}), "[81,12]");
    EXPECT_EQ(CallText("array_map", {v[0]}), "[]");
    EXPECT_EQ(g_messages, (std::vector<std::string>{"array_map : requires at least 2 arguments"}));
    g_messages.clear();

    Values m{ArrayValue({Real(1), Real(2), Real(3)})};
    // Works backwards in place on 2 and 1: 3 becomes 32 and 2 becomes 21. The number of elements
    // mapped is returned.
    EXPECT_EQ(CallText("array_map_ext", {m[0], Real(f_), Real(2), Real(-2)}), "2");
    EXPECT_EQ(Numbers(m[0]), (std::vector<double>{1, 21, 32}));

    Greater(2);
    Values fe{ArrayValue({Real(3), Real(1), Real(5), Real(0), Real(7)})};
    // The kept 3, 5 and 7 move to the front and their number is returned. The length does not
    // change, so the old 0 and 7 remain behind them.
    EXPECT_EQ(CallText("array_filter_ext", {fe[0], Real(f_)}), "3");
    EXPECT_EQ(Numbers(fe[0]), (std::vector<double>{3, 5, 7, 0, 7}));
    Values back{ArrayValue({Real(3), Real(1), Real(5), Real(0), Real(7)})};
    // Walking backwards keeps 7, 5 and 3 and writes them from the last place down, to 4, 3 and 2.
    // The places 0 and 1 are left with their old 3 and 1.
    EXPECT_EQ(CallText("array_filter_ext", {back[0], Real(f_), Real(-1), Real(-5)}), "3");
    EXPECT_EQ(Numbers(back[0]), (std::vector<double>{3, 1, 3, 5, 7}));

    // For array_create_ext the callback gets the index as its argument, so squaring it gives 0, 1,
    // 4, 9.
    cbtest::g_body = [](RValue& result, int32_t, RValue* args) { RValue_SetReal(&result, args[0].real * args[0].real); };
    EXPECT_EQ(CallText("array_create_ext", {Real(4), Real(f_)}), "[0,1,4,9]");
    EXPECT_EQ(CallText("array_create_ext", {Real(0), Real(f_)}), "[]");
    EXPECT_EQ(CallText("array_create_ext", {Real(3), Text("x")}), "[]");
    EXPECT_EQ(g_messages, (std::vector<std::string>{"array_create_ext :: argument 1 is neither a method or a function"}));
}

TEST_F(ArrayCallbackTest, Reduce)
{
    Values v{ArrayValue({Real(1), Real(2), Real(3)}), ArrayValue({})};
    // Appends the element as a decimal digit, so the result spells the order of the visits: 1,
    // then 12, then 123.
    cbtest::g_body = [](RValue& result, int32_t, RValue* args) { RValue_SetReal(&result, args[0].real * 10 + args[1].real); };
    EXPECT_EQ(CallText("array_reduce", {v[0], Real(f_)}), "123");
    // Recorded as accumulator|element|index. Without an initial value the first element is the
    // start, so the calls begin at index 1 and there is one fewer than there are elements.
    EXPECT_EQ(cbtest::g_calls, (std::vector<std::string>{"1|2|1", "12|3|2"}));
    EXPECT_EQ(CallText("array_reduce", {v[0], Real(f_), Real(5)}), "5123");
    // With 0 as the initial value and a backward range the steps are 3, 32 and 321.
    EXPECT_EQ(CallText("array_reduce", {v[0], Real(f_), Real(0), Real(-1), Real(-3)}), "321");
    cbtest::g_calls.clear();
    // With nothing to visit the initial value itself comes back and the callback is not called.
    // Without one there is nothing to return, which is reported.
    EXPECT_EQ(CallText("array_reduce", {v[1], Real(f_), Text("init")}), "init");
    EXPECT_TRUE(cbtest::g_calls.empty());
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(CallText("array_reduce", {v[1], Real(f_)}), "undefined");
    EXPECT_EQ(g_messages, (std::vector<std::string>{"array_reduce :: called with both empty array and no initial value"}));
    EXPECT_EQ(CallText("array_reduce", {v[0], Real(f_), Real(0), Real(3)}), "undefined");
    EXPECT_EQ(Output::TakeCapture(), "array_reduce :: index is not within the array bounds.\n");
}

TEST_F(ArrayCallbackTest, AThrowingCallbackEndsTheBuiltinWithoutLeaks)
{
    Values v{ArrayValue({Text("a"), Text("b"), Text("c")})};
    // Copies its first argument into the result until the second call throws. By then the builtin
    // has texts in its hands, so a missing release would show in their counts.
    cbtest::g_body = [](RValue& result, int32_t, RValue* args) {
        if (cbtest::g_calls.size() == 2) throw cbtest::Thrown{2};
        RValue_Copy(&result, &args[0]);
    };
    int32_t counts[3];
    for (int i = 0; i < 3; ++i) counts[i] = v[0].arr->elements[i].str->count;
    // Builtins that build a new array, work in place, carry an accumulator or only visit, since
    // each has different copies to give back when a call throws.
    for (const char* name : {"array_map", "array_filter", "array_filter_ext", "array_reduce", "array_map_ext",
                             "array_foreach", "array_find_index", "array_any"}) {
        cbtest::g_calls.clear();
        std::vector<RValue> a = {v[0], Real(f_)};
        EXPECT_THROW(ArrayBuiltinsTest_Call(name, a), cbtest::Thrown) << name;
        EXPECT_EQ(cbtest::g_calls.size(), 2u) << name;
        // Every copy made for the calls was released on the way out.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(v[0].arr->elements[i].str->count, counts[i]) << name << " " << i;
    }
    g_messages.clear();
}


// Script callbacks through the interpreter: a bytecode script reads its two
// arguments with a helper builtin.
void ScriptArg(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Hands a script one of the arguments it was called with. An index outside its argument count
    // leaves the result as it was, so a script can ask for more than it received.
    const int32_t i = Arg_GetInt32(argc, args, 0);
    if (i >= 0 && i < g_CurrentArgCount) RValue_Copy(&result, &g_CurrentArgs[i]);
}

// Scripts 0.. of the table run from the labels `names` of one image, each
// taking two arguments (function ids 100000 + k). Gone with the object.
struct ScriptTableOf {
    // The codes are owned here. The table handed to Script_SetTable points into scripts and names,
    // so neither vector may change its size after the constructor.
    std::vector<CCode*> codes;
    std::vector<CScript> scripts;
    std::vector<CScript*> table;
    std::vector<const char*> names;
    ScriptTableOf(qvrun::ProgramImage& image, std::vector<const char*> labels)
        : scripts(labels.size()), names(std::move(labels))
    {
        for (size_t k = 0; k < names.size(); ++k) {
            auto* code = new CCode(0x7FFFFFFF);
            auto* record = new CodeRecord();
            // The script gets a record of its own but shares the bytecode of the image, so the
            // image must be declared first and outlive this object.
            record->bytecode = image.Code()->codeRecord->bytecode;
            record->length = image.Code()->codeRecord->length;
            code->codeRecord = record;
            // The scripts differ only in where they start: each begins at the offset of its label
            // in the common bytecode.
            code->startOffset = image.LabelOffset(names[k]);
            code->argumentCount = 2;
            code->name = names[k];
            scripts[k].code = code;
            codes.push_back(code);
            table.push_back(&scripts[k]);
        }
        Script_SetTable(static_cast<int32_t>(table.size()), table.data(), names.data());
    }
    ~ScriptTableOf()
    {
        // The table goes first, so nothing can look up a script while its code is being deleted.
        Script_ClearTable();
        cbtest::Reset(); // the cached methods name the scripts
        for (CCode* c : codes) delete c;
    }
};

TEST_F(ArrayCallbackTest, ScriptFunctionsRunThroughTheInterpreter)
{
    Function_Add("script_arg", ScriptArg, -1);
    int32_t arg = -1;
    ASSERT_TRUE(Function_Find("script_arg", &arg));
    // Used after a push.d of an argument's index: the index is turned into a variable, script_arg
    // is called with it, and the answer is turned into a double for the arithmetic.
    const std::string a = "conv.d.v\ncall.i " + std::to_string(arg) + " argc=1\nconv.v.d\n";
    // script 0: y - x (descending comparator); script 1: x * 10 + index;
    // script 2, given a third argument past its two: sum + value * index
    const std::string source = "push.i 0\nconv.i.v\nret.v\n"
                               "desc: push.d 1.0\n" + a + "push.d 0.0\n" + a + "sub.d.d\nconv.d.v\nret.v\n"
                               "map: push.d 0.0\n" + a + "push.d 10.0\nmul.d.d\npush.d 1.0\n" + a +
                               "add.d.d\nconv.d.v\nret.v\n"
                               "sum: push.d 0.0\n" + a + "push.d 1.0\n" + a + "push.d 2.0\n" + a +
                               "mul.d.d\nadd.d.d\nconv.d.v\nret.v\n";
    qvrun::ProgramImage image;
    std::string errors;
    ASSERT_TRUE(image.Load(source, &errors)) << errors;
    ScriptTableOf scripts(image, {"desc", "map", "sum"});

    Values v{ArrayValue({Real(3), Real(1), Real(2)})};
    // element * 10 + index over 3, 1, 2 gives 30, 11 and 22.
    EXPECT_EQ(CallText("array_map", {v[0], Real(100001)}), "[30,11,22]");
    // desc answers y - x, which is positive when the second argument is larger. The sort then puts
    // that one first, so the result is descending.
    std::vector<RValue> args = {v[0], Real(100000)};
    Call("array_sort", args);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{3, 2, 1}));
    // Over [3, 2, 1] from 100: 100 + 3 * 0 + 2 * 1 + 1 * 2.
    EXPECT_EQ(CallText("array_reduce", {v[0], Real(100002), Real(100)}), "104");
    EXPECT_TRUE(g_messages.empty());
}

// A script comparator whose run sorts another array with itself (a run
// started inside a run started by the sort), and one whose run is left by
// a throw: each run ends with its context gone and the arrays right.
TEST_F(ArrayCallbackTest, ScriptComparatorsSortAgainInsideAndThrow)
{
    Function_Add("script_arg", ScriptArg, -1);
    // Static, because a builtin is a plain function and its lambda cannot capture anything.
    static RValue* s_inner;
    static int s_mode; // 1: sort the inner array once; 2: throw at the third call
    static int s_calls;
    static int s_depth;
    Function_Add("cmp_hook", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {
        ++s_calls;
        // Only the first call at depth 0 starts the inner sort. The inner comparisons run this
        // same hook, and without the two conditions they would start further sorts.
        if (s_mode == 1 && s_depth == 0 && s_calls == 1) {
            ++s_depth;
            std::vector<RValue> inner = {*s_inner, Real(100000)};
            ArrayBuiltinsTest_Call("array_sort", inner);
            --s_depth;
        }
        if (s_mode == 2 && s_calls == 3) throw cbtest::Thrown{3};
    }, 0);
    int32_t arg = -1, hook = -1;
    ASSERT_TRUE(Function_Find("script_arg", &arg));
    ASSERT_TRUE(Function_Find("cmp_hook", &hook));
    const std::string a = "conv.d.v\ncall.i " + std::to_string(arg) + " argc=1\nconv.v.d\n";
    // The hook is called after the difference has been computed: y - x waits on the stack while
    // the hook sorts or throws, and popz.v then removes the hook's own answer so that ret returns
    // the difference.
    const std::string source = "push.i 0\nconv.i.v\nret.v\n"
                               "desc: push.d 1.0\n" + a + "push.d 0.0\n" + a + "sub.d.d\nconv.d.v\n"
                               "call.i " + std::to_string(hook) + " argc=0\npopz.v\nret.v\n";
    qvrun::ProgramImage image;
    std::string errors;
    ASSERT_TRUE(image.Load(source, &errors)) << errors;
    ScriptTableOf scripts(image, {"desc"});

    Values v{ArrayValue({Real(2), Real(3), Real(1), Real(5)}), ArrayValue({Real(5), Real(4), Real(6)})};
    s_inner = &v[1];
    s_mode = 1;
    s_calls = s_depth = 0;
    std::vector<RValue> args = {v[0], Real(100000)};
    Call("array_sort", args);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{5, 3, 2, 1}));
    EXPECT_EQ(Numbers(v[1]), (std::vector<double>{6, 5, 4}));
    // Sorting n elements takes at least n - 1 comparisons, 3 for the outer array and 2 for the
    // inner one. More than 5 calls shows that both sorts went through the script.
    EXPECT_GT(s_calls, 5);
    EXPECT_EQ(g_CurrentContext, nullptr);
    EXPECT_TRUE(g_messages.empty());

    Values w{ArrayValue({Real(1), Real(4), Real(2), Real(3)})};
    s_mode = 2;
    s_calls = 0;
    std::vector<RValue> thrown = {w[0], Real(100000)};
    // The exception passes through the interpreter run and the sort. The array, the current
    // context and the argument count must afterwards be as they were before the call.
    EXPECT_THROW(Call("array_sort", thrown), cbtest::Thrown);
    EXPECT_EQ(Numbers(w[0]), (std::vector<double>{1, 4, 2, 3}));
    EXPECT_EQ(g_CurrentContext, nullptr);
    EXPECT_EQ(g_CurrentArgCount, 0);

    // The runs after a thrown one start clean.
    s_mode = 0;
    Call("array_sort", thrown);
    EXPECT_EQ(Numbers(w[0]), (std::vector<double>{4, 3, 2, 1}));
    EXPECT_EQ(g_CurrentContext, nullptr);
}

// A script comparator (y - x) that first recurses deep enough to grow its
// run's stack on some comparisons: the runs after such a one start on a
// stack block of the usual size, and the sort ends right.
TEST_F(ArrayCallbackTest, ScriptComparatorGrowingItsStackSortsRight)
{
    Function_Add("script_arg", ScriptArg, -1);
    static int s_calls;
    // Every third comparison recurses 3,000 calls deep, the others not at all.
    Function_Add("cmp_depth", [](RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
        // The calls numbered 1, 4, 7 and so on answer 3000, the others 0. Deep and flat
        // comparisons thus alternate within one sort.
        RValue_SetReal(&result, ++s_calls % 3 == 1 ? 3000.0 : 0.0);
    }, 0);
    int32_t arg = -1, depth = -1;
    ASSERT_TRUE(Function_Find("script_arg", &arg));
    ASSERT_TRUE(Function_Find("cmp_depth", &depth));
    const std::string a = "conv.d.v\ncall.i " + std::to_string(arg) + " argc=1\nconv.v.d\n";
    // Calls the second script of the table, deep, by its function id. The argument is the variable
    // that lies on top of the stack at that point.
    const std::string deep = "call.i " + std::to_string(FUNCTION_ID_SCRIPT_BASE + 1) + " argc=1\n";
    // deep(n) = n <= 0 ? 0 : deep(n - 1)
    const std::string source = "push.i 0\nconv.i.v\nret.v\n"
                               "desc: call.i " + std::to_string(depth) + " argc=0\n" + deep + "popz.v\n"
                               "push.d 1.0\n" + a + "push.d 0.0\n" + a + "sub.d.d\nconv.d.v\nret.v\n"
                               "deep: push.d 0.0\n" + a + "push.d 0.0\nset.d.d imm=0x200\nbf rec\n"
                               "push.i 0\nconv.i.v\nret.v\n"
                               "rec: push.d 0.0\n" + a + "push.d 1.0\nsub.d.d\nconv.d.v\n" + deep + "ret.v\n";
    qvrun::ProgramImage image;
    std::string errors;
    ASSERT_TRUE(image.Load(source, &errors)) << errors;
    ScriptTableOf scripts(image, {"desc", "deep"});

    // 30 distinct numbers in a fixed mixed order, 0, 7, 14, 21, 28, 5 and so on, so the descending
    // result has only one correct form.
    Values v{Residues(30, 7)};
    s_calls = 0;
    std::vector<RValue> args = {v[0], Real(FUNCTION_ID_SCRIPT_BASE)};
    Call("array_sort", args);
    std::vector<double> want;
    for (int i = 29; i >= 0; --i) want.push_back(i);
    EXPECT_EQ(Numbers(v[0]), want);
    // With more than 30 comparisons, about ten of the runs went deep.
    EXPECT_GT(s_calls, 30);
    EXPECT_EQ(g_CurrentContext, nullptr);
    EXPECT_EQ(g_CurrentArgCount, 0);
    EXPECT_TRUE(g_messages.empty());
}

// A script comparator that calls another function of its own code (one
// record, another start) each time: the record's checked start is then the
// other function's when the comparator returns, so the next comparison
// cannot start again from the index the record keeps. The same when the
// call grows the stack, which ends the run before a restart at the return.
TEST_F(ArrayCallbackTest, ScriptComparatorCallingAFunctionOfItsOwnCodeSortsRight)
{
    Function_Add("script_arg", ScriptArg, -1);
    int32_t arg = -1;
    ASSERT_TRUE(Function_Find("script_arg", &arg));
    const std::string a = "conv.d.v\ncall.i " + std::to_string(arg) + " argc=1\nconv.v.d\n";
    // Calls the second script and drops its answer. The comparison does not depend on it; only the
    // entry into another body matters.
    const std::string other = "call.i " + std::to_string(FUNCTION_ID_SCRIPT_BASE + 1) + " argc=1\npopz.v\n";
    // desc(x, y) = help(n); y - x
    const struct Case {
        const char* name;
        std::string source;
    } cases[] = {
        {"a plain call", "push.i 0\nconv.i.v\nret.v\n"
                         "desc: push.d 7.0\nconv.d.v\n" + other + "push.d 1.0\n" + a + "push.d 0.0\n" + a +
                         "sub.d.d\nconv.d.v\nret.v\n"
                         "help: push.i 5\nconv.i.v\nret.v\n"},
        // help(n) = n <= 0 ? 0 : help(n - 1), 3,000 deep: the block grows.
        {"a call that grows the stack", "push.i 0\nconv.i.v\nret.v\n"
                                        "desc: push.d 3000.0\nconv.d.v\n" + other + "push.d 1.0\n" + a +
                                        "push.d 0.0\n" + a + "sub.d.d\nconv.d.v\nret.v\n"
                                        "help: push.d 0.0\n" + a + "push.d 0.0\nset.d.d imm=0x200\nbf rec\n"
                                        "push.i 0\nconv.i.v\nret.v\n"
                                        "rec: push.d 0.0\n" + a + "push.d 1.0\nsub.d.d\nconv.d.v\n"
                                        "call.i " + std::to_string(FUNCTION_ID_SCRIPT_BASE + 1) + " argc=1\nret.v\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Method_InstallServices(); // the last case's table reset them
        qvrun::ProgramImage image;
        std::string errors;
        ASSERT_TRUE(image.Load(c.source, &errors)) << errors;
        // The table is built anew for each case and removed at the end of the loop body, together
        // with its image.
        ScriptTableOf scripts(image, {"desc", "help"});
        // help runs on desc's record; its own goes back before both go.
        struct Share {
            CCode* code;
            CodeRecord* own;
            // Declared after the table object, this destructor runs before the table's. Each code
            // then has its own record again when the codes are deleted.
            ~Share() { code->codeRecord = own; }
        } share{scripts.codes[1], scripts.codes[1]->codeRecord};
        // Both codes now name one record and differ only in their start offset, which makes the
        // call go to another function of the same code.
        scripts.codes[1]->codeRecord = scripts.codes[0]->codeRecord;

        // The numbers 0 to 11 in the order 0, 5, 10, 3, 8, 1 and so on, so that the sort needs
        // many comparisons and returns from the helper that often.
        Values v{Residues(12, 5)};
        std::vector<RValue> args = {v[0], Real(FUNCTION_ID_SCRIPT_BASE)};
        Call("array_sort", args);
        std::vector<double> want;
        for (int i = 11; i >= 0; --i) want.push_back(i);
        EXPECT_EQ(Numbers(v[0]), want);
        EXPECT_EQ(g_CurrentContext, nullptr);
        EXPECT_TRUE(g_messages.empty());
    }
}

// A script comparator (x - y) whose method or script changes after the
// second comparison: each later call runs the way the changed method says,
// although the sort found the method before its first call.
TEST_F(ArrayCallbackTest, ScriptComparatorChangedDuringTheSort)
{
    Function_Add("script_arg", ScriptArg, -1);
    static std::function<void()> s_change;
    static int s_calls;
    // Filled once per run of the first body; the place in the list is the number of the
    // comparison, counted from 0.
    static std::vector<int32_t> s_argCounts; // per call: the arguments the body ran with
    static std::vector<CInstance*> s_selves;
    static int s_secondBody;
    // Runs whose first frame is not what the collector and the debugger
    // expect of a run's first body.
    static int s_badFrames;
    // Held in a static function pointer so that the two builtins below, which cannot capture, can
    // both call it.
    static void (*checkFrame)() = [] {
        const VMExecContext* const c = g_CurrentContext;
        VMFrame f;
        // The frame is copied out bytewise, so the check does not depend on its alignment on the
        // VM stack.
        memcpy(static_cast<void*>(&f), c->frame, sizeof f);
        // The frame stores the caller's arguments as a distance from the end of the stack block
        // and not as an address, so the same distance is computed here from the context.
        const int64_t argsFromEnd = c->stack + c->stackSize - reinterpret_cast<const uint8_t*>(c->args);
        if (c->callDepth != 0 || f.marker != VMFRAME_MARKER || f.callerFrame != -1 || f.callerArgCount != c->argCount ||
            f.callerArgs != argsFromEnd || f.returnPC != 0 || f.code != nullptr || f.tryRecord != nullptr ||
            f.locals != nullptr || f.spare != 0)
            ++s_badFrames;
    };
    Function_Add("cmp_seen", [](RValue&, CInstance* self, CInstance*, int32_t, RValue*) {
        s_argCounts.push_back(g_CurrentArgCount);
        s_selves.push_back(self);
        checkFrame();
        // The change is made during the second comparison, which still finishes in the body it
        // began with. The third one is the first that can follow the new state.
        if (++s_calls == 2 && s_change) s_change();
    }, 0);
    Function_Add("cmp_second", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {
        ++s_secondBody;
        checkFrame();
    }, 0);
    int32_t arg = -1, seen = -1, second = -1;
    ASSERT_TRUE(Function_Find("script_arg", &arg));
    ASSERT_TRUE(Function_Find("cmp_seen", &seen));
    ASSERT_TRUE(Function_Find("cmp_second", &second));
    const std::string a = "conv.d.v\ncall.i " + std::to_string(arg) + " argc=1\nconv.v.d\n";
    // x - y, so the sort is ascending.
    const std::string diff = "push.d 0.0\n" + a + "push.d 1.0\n" + a + "sub.d.d\nconv.d.v\n";
    // asc and asc2 compute the same difference and differ only in the builtin they call, which
    // shows which body ran. none exits without a value, and left exits with two numbers still on
    // the stack, which must not be taken for an answer.
    const std::string source = "push.i 0\nconv.i.v\nret.v\n"
                               "asc: call.i " + std::to_string(seen) + " argc=0\npopz.v\n" + diff + "ret.v\n"
                               "asc2: call.i " + std::to_string(second) + " argc=0\npopz.v\n" + diff + "ret.v\n"
                               "none: call.i " + std::to_string(seen) + " argc=0\npopz.v\nexit.i\n"
                               "left: call.i " + std::to_string(seen) +
                               " argc=0\npopz.v\npush.d 1.0\npush.d 2.0\nexit.i\n";
    qvrun::ProgramImage image;
    std::string errors;
    ASSERT_TRUE(image.Load(source, &errors)) << errors;
    // The function ids follow the order of the labels: 100000 is asc, 100001 asc2, 100002 none and
    // 100003 left.
    ScriptTableOf scripts(image, {"asc", "asc2", "none", "left"});

    CScriptObject* const bound = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    struct Case {
        const char* name;
        double function;
        std::function<void()> change;
        // The number of arguments a run must see from the third comparison on; the first two
        // always have two.
        int32_t argCountAfter;
        bool boundAfter;
        bool secondBodyRuns;
        std::vector<double> sorted;
        const char* perCall = nullptr; // reported once for every comparison
        bool boundBefore = false;      // the method is bound before the sort
    };
    // Each row names the change and what the later runs must show. The sorted order is the same
    // for all rows whose comparator answers. Where it gives no answer, every pair counts as in
    // order and the array stays 4, 1, 6, 2, 5, 3.
    const std::vector<Case> cases = {
        {"unchanged", 100000, nullptr, 2, false, false, {1, 2, 3, 4, 5, 6}},
        // A declared length above the two passed pads the later calls.
        {"length raised", 100000,
         [] {
             // Finds the length slot of the cached method itself, the object the sort is already
             // using, and raises it to 3 in the middle of the sort.
             RValue* length = Method_ForFunctionId(100000)->FindOwnSlot(Method_LengthSlot());
             ASSERT_NE(length, nullptr);
             RValue_SetReal(length, 3);
         },
         3, false, false, {1, 2, 3, 4, 5, 6}},
        {"script redefined", 100000, [&scripts] { scripts.scripts[0].code = scripts.codes[1]; }, 2, false, true,
         {1, 2, 3, 4, 5, 6}},
        // The later runs' frames lie one argument lower than the first's.
        {"script redefined with a third argument", 100000,
         [&scripts] {
             scripts.codes[1]->argumentCount = 3;
             scripts.scripts[0].code = scripts.codes[1];
         },
         3, false, true, {1, 2, 3, 4, 5, 6}},
        {"bound in place", 100000, [bound] { Method_Bind(Method_ForFunctionId(100000), bound); }, 2, true, false,
         {1, 2, 3, 4, 5, 6}},
        // No result (exit): reported, and every pair counts as in order.
        {"no result", 100002, nullptr, 2, false, false, {4, 1, 6, 2, 5, 3}, "I32 argument is undefined"},
        // An exit over two numbers exactly a value's size: still no result.
        {"exit over numbers", 100003, nullptr, 2, false, false, {4, 1, 6, 2, 5, 3}, "I32 argument is undefined"},
        // Every run, the first and those started again, on the bound self.
        {"bound before the sort", 100000, nullptr, 2, false, false, {1, 2, 3, 4, 5, 6}, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Method_Reset(); // a fresh cached method per case
        // Takes back what an earlier row changed: the script's body and the argument count of the
        // second body.
        scripts.scripts[0].code = scripts.codes[0];
        scripts.codes[1]->argumentCount = 2;
        s_badFrames = 0;
        Values v{ArrayValue({Real(4), Real(1), Real(6), Real(2), Real(5), Real(3)})};
        s_change = c.change;
        s_calls = s_secondBody = 0;
        s_argCounts.clear();
        s_selves.clear();
        // Done after the reset above, because the method that is bound here must be the one the
        // sort will find.
        if (c.boundBefore) Method_Bind(Method_ForFunctionId(100000), bound);
        std::vector<RValue> args = {v[0], Real(c.function)};
        Call("array_sort", args);
        EXPECT_EQ(Numbers(v[0]), c.sorted);
        // One report per comparison where the row names a text, otherwise an empty list. The
        // number comes from the run itself, so the test does not fix how many comparisons a sort
        // makes.
        const std::vector<std::string> reports(c.perCall != nullptr ? static_cast<size_t>(s_calls) : 0u,
                                               c.perCall != nullptr ? c.perCall : "");
        EXPECT_EQ(g_messages, reports);
        g_messages.clear();
        EXPECT_EQ(g_CurrentContext, nullptr);
        EXPECT_EQ(s_badFrames, 0);
        if (c.secondBodyRuns) {
            // The first body ran twice; every later comparison ran the new one.
            EXPECT_EQ(s_calls, 2);
            EXPECT_GT(s_secondBody, 3);
            continue;
        }
        EXPECT_EQ(s_secondBody, 0);
        // Guards the loop below: with only two runs it would never reach one that came after the
        // change.
        ASSERT_GT(s_argCounts.size(), 4u);
        for (size_t i = 0; i < s_argCounts.size(); ++i) {
            // Indexes 0 and 1 are the comparisons up to and including the one that makes the
            // change.
            const bool after = i >= 2;
            EXPECT_EQ(s_argCounts[i], after ? c.argCountAfter : 2) << i;
            // A run must see the bound object as self either from the start or only after the
            // change, depending on the row, and any other run must not see it.
            EXPECT_EQ(s_selves[i] == reinterpret_cast<CInstance*>(bound), c.boundBefore || (after && c.boundAfter))
                << i;
        }
    }
    // Some changes refer to the local script table, so the static function must not keep one past
    // the end of the test.
    s_change = nullptr;
}

// A script comparator whose body hands its two arguments to a builtin and
// returns its answer: every comparison the sort makes runs it once, with
// the pair MergeSort compares at that point, whether the pairs run one
// after another in one context (numbers) or each by itself (a string among
// them), and whatever the answers (an inconsistent order, bools, a run that
// exits without one, or exits over it, among runs that answer).
TEST_F(ArrayCallbackTest, ScriptComparatorRunsEachComparisonOfTheSortOnce)
{
    // The answer to the n-th comparison (from 1) of x with y.
    // 0: ascending, strings after numbers; 1: inconsistent; 2: ascending as a
    // bool; 3: past int32, as the int32 they wrap to (x > y: 1, x < y: -2^31,
    // equal: 1 from below).
    static int s_mode;
    // Maps a value to a number for comparing: a string counts as 1000 plus its length and so sorts
    // after the small numbers used here.
    auto key = [](const RValue& v) { return (v.kind & KIND_MASK) == VALUE_STRING ? 1000.0 + v.str->length : v.real; };
    static std::function<void(RValue&, const RValue&, const RValue&, uint32_t)> s_answer;
    // The answer depends only on the mode, the pair and the number of the comparison. The model
    // below and the script can therefore both ask it and get the same answers. In mode 1 one bit
    // of the multiplied count decides between 2.5 and -0.5, whatever the pair is.
    s_answer = [key](RValue& out, const RValue& x, const RValue& y, uint32_t n) {
        const double d = key(x) - key(y);
        if (s_mode == 1)
            RValue_SetReal(&out, ((n * 2654435761u) >> 13 & 1u) != 0 ? 2.5 : -0.5);
        else if (s_mode == 2)
            RValue_SetBool(&out, d > 0);
        else if (s_mode == 3)
            RValue_SetReal(&out, d > 0 ? 4294967297.0 : d < 0 ? 2147483648.0 : -4294967295.0);
        else
            RValue_SetReal(&out, d);
    };
    static std::vector<std::string> s_seen;
    static std::vector<int32_t> s_argCounts;
    static std::vector<int32_t> s_stringCounts; // the references of each string argument met
    static uint32_t s_exitEvery; // every n-th run exits (0: none does)
    static bool s_exitKeeps;     // and leaves its answer on top (the run's result)
    // Records the pair before it answers, so the size of s_seen is the number of this comparison
    // counted from 1, as s_answer expects.
    Function_Add("cmp_answer", [](RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
        s_seen.push_back(cbtest::Text(&g_CurrentArgs[0]) + "|" + cbtest::Text(&g_CurrentArgs[1]));
        s_argCounts.push_back(g_CurrentArgCount);
        for (int i = 0; i < 2; ++i)
            if ((g_CurrentArgs[i].kind & KIND_MASK) == VALUE_STRING) s_stringCounts.push_back(g_CurrentArgs[i].str->count);
        s_answer(result, g_CurrentArgs[0], g_CurrentArgs[1], static_cast<uint32_t>(s_seen.size()));
    }, 0);
    // Runs after cmp_answer in the same script run, so the size already includes the current
    // comparison. With s_exitEvery 4 the runs 4, 8, 12 and so on exit.
    Function_Add("cmp_exits", [](RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
        RValue_SetBool(&result, s_exitEvery != 0 && s_seen.size() % s_exitEvery == 0);
    }, 0);
    Function_Add("cmp_keeps", [](RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
        RValue_SetBool(&result, s_exitKeeps);
    }, 0);
    int32_t answer = -1, exits = -1, keeps = -1;
    ASSERT_TRUE(Function_Find("cmp_answer", &answer));
    ASSERT_TRUE(Function_Find("cmp_exits", &exits));
    ASSERT_TRUE(Function_Find("cmp_keeps", &keeps));
    // The answer stays on the stack while the script asks whether to exit. A run that does not
    // exit returns it. One that does either drops it first and ends without a result, or exits
    // with the answer on top, which then counts as the result.
    const std::string source = "push.i 0\nconv.i.v\nret.v\n"
                               "cmp: call.i " + std::to_string(answer) + " argc=0\ncall.i " + std::to_string(exits) +
                               " argc=0\nconv.v.b\nbt leave\nret.v\n"
                               "leave: call.i " + std::to_string(keeps) + " argc=0\nconv.v.b\nbt keep\npopz.v\nexit.i\n"
                               "keep: exit.i\n";
    qvrun::ProgramImage image;
    std::string errors;
    ASSERT_TRUE(image.Load(source, &errors)) << errors;
    ScriptTableOf scripts(image, {"cmp"});

    // 40 numbers with repeats; every seventh a string in the mixed rows.
    auto values = [](bool strings) {
        // With strings, the places 3, 10, 17 and so on hold texts of one to five letters. The
        // numbers are (i * 37) % 11, so 40 places share 11 values and ties occur.
        std::vector<RValue> out;
        for (int i = 0; i < 40; ++i)
            out.push_back(strings && i % 7 == 3 ? Text(std::string(static_cast<size_t>(i % 5 + 1), 's').c_str())
                                                : Real((i * 37) % 11));
        return out;
    };
    struct Case {
        const char* name;
        int mode;
        bool strings;
        uint32_t exitEvery;
        bool exitKeeps = false;
    };
    for (const Case& c : {Case{"numbers", 0, false, 0}, Case{"inconsistent", 1, false, 0}, Case{"bools", 2, false, 0},
                          Case{"past int32", 3, false, 0},
                          Case{"numbers and strings", 0, true, 0}, Case{"inconsistent with strings", 1, true, 0},
                          Case{"some runs exit", 0, false, 4}, Case{"strings, some runs exit", 1, true, 5},
                          Case{"some runs exit over their answer", 1, false, 3, true}}) {
        SCOPED_TRACE(c.name);
        s_mode = c.mode;
        s_exitEvery = c.exitEvery;
        s_exitKeeps = c.exitKeeps;
        const std::vector<RValue> items = values(c.strings);
        // What MergeSort asks with the same answers.
        std::vector<std::string> want;
        // Stands in for the script in a direct MergeSort: it notes the pair, asks the same answer
        // function with the same number and reads the answer as the sort must. The list it leaves
        // is the exact sequence of comparisons to expect.
        auto greater = [&](int32_t x, int32_t y) {
            const RValue& a = items[static_cast<size_t>(x)];
            const RValue& b = items[static_cast<size_t>(y)];
            want.push_back(cbtest::Text(&a) + "|" + cbtest::Text(&b));
            RValue r = RValue_MakeUndefined();
            s_answer(r, a, b, static_cast<uint32_t>(want.size()));
            // No result: reported, and the pair counts as in order.
            if (c.exitEvery != 0 && !c.exitKeeps && want.size() % c.exitEvery == 0) return false;
            // A bool answer is tested against 0. Other numbers are first turned into an int32 and
            // must be above 0, so 2.5 counts as greater and 4294967297, which wraps to 1, does
            // too.
            return (r.kind & KIND_MASK) == VALUE_BOOL ? r.real != 0 : Double_ToInt32(r.real) > 0;
        };
        // MergeSort orders indexes and not the values, with a second buffer of the same length to
        // merge into.
        std::vector<int32_t> order(items.size()), tmp(items.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
        MergeSort(order.data(), tmp.data(), static_cast<int64_t>(order.size()), greater);
        std::string sorted;
        for (int32_t i : order) sorted += (sorted.empty() ? "" : ",") + cbtest::Text(&items[static_cast<size_t>(i)]);

        RefArray* a = RefArray_Create();
        for (size_t i = 0; i < items.size(); ++i) a->SetElement(&items[i], nullptr, static_cast<int32_t>(i));
        RValue array;
        array.arr = a;
        array.flags = 0;
        array.kind = VALUE_ARRAY;
        Values v{array};
        s_seen.clear();
        s_argCounts.clear();
        s_stringCounts.clear();
        // Each string's references before the sort (every string is held
        // alike); a call holds two more, the sort's copy and its own.
        int32_t held = -1;
        // Keeps the count of the last string found; one is enough because all strings in the list
        // are held the same number of times. In rows without strings it stays -1 and is not used.
        for (int64_t i = 0; i < a->length; ++i)
            if ((a->elements[i].kind & KIND_MASK) == VALUE_STRING) held = a->elements[i].str->count;
        std::vector<RValue> args = {v[0], Real(100000)};
        Call("array_sort", args);
        // The same pairs in the same order and the same number of them: no comparison is repeated,
        // left out or turned round.
        EXPECT_EQ(s_seen, want);
        EXPECT_EQ(s_stringCounts.empty(), !c.strings);
        for (const int32_t count : s_stringCounts) EXPECT_EQ(count, held + 2);
        EXPECT_EQ(s_argCounts, std::vector<int32_t>(want.size(), 2));
        EXPECT_EQ(cbtest::Text(&v[0]), "[" + sorted + "]");
        EXPECT_EQ(g_CurrentContext, nullptr);
        EXPECT_EQ(g_CurrentArgCount, 0);
        // Every exitEvery-th comparison gave no result: 100 comparisons with every fourth exiting
        // would mean 25 reports. A run that exits over its answer gives none.
        const size_t unanswered = c.exitEvery != 0 && !c.exitKeeps ? want.size() / c.exitEvery : 0u;
        EXPECT_EQ(g_messages, std::vector<std::string>(unanswered, "I32 argument is undefined"));
        g_messages.clear();
    }
    // Drops the function object at the end of the test, since the static would otherwise keep it
    // until the program exits.
    s_answer = nullptr;
}

// Runs started again in one context (VM_ExecTwoAgain) follow the body each
// is given, among three at the same start offset: 100 + x - y with two
// arguments, 200 + x + y with three (another record), 100 + x - y with three
// (the first's record). Each
// run names its own body and has its own arguments (both change from run
// to run) and answer.
TEST_F(ArrayCallbackTest, RunsStartedAgainFollowTheBodyEachIsGiven)
{
    Function_Add("script_arg", ScriptArg, -1);
    static std::vector<std::string> s_seen; // per run: the body's name and argument count
    // Notes the name of the running context and its argument count, which together tell the three
    // bodies apart.
    Function_Add("run_seen", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {
        const char* const name = g_CurrentContext != nullptr ? g_CurrentContext->name : nullptr;
        s_seen.push_back(std::string(name != nullptr ? name : "?") + "/" + std::to_string(g_CurrentArgCount));
    }, 0);
    int32_t arg = -1, seen = -1;
    ASSERT_TRUE(Function_Find("script_arg", &arg));
    ASSERT_TRUE(Function_Find("run_seen", &seen));
    const std::string a = "conv.d.v\ncall.i " + std::to_string(arg) + " argc=1\nconv.v.d\n";
    // k + (x op y), k pushed first: an instruction the loop runs itself,
    // from the bytecode and the tables it holds for the body.
    auto body = [&](const char* k, const char* op) {
        // Both images are built from the same instructions apart from the constant and the
        // operation, so the label f lies at the same place in each.
        return std::string("push.i 0\nconv.i.v\nret.v\nf: push.d ") + k + "\npush.d 0.0\n" + a + "push.d 1.0\n" + a +
               op + "\nadd.d.d\nconv.d.v\ncall.i " + std::to_string(seen) + " argc=0\npopz.v\nret.v\n";
    };
    qvrun::ProgramImage images[2];
    std::string errors;
    ASSERT_TRUE(images[0].Load(body("100.0", "sub.d.d"), &errors)) << errors;
    ASSERT_TRUE(images[1].Load(body("200.0", "add.d.d"), &errors)) << errors;
    // The test depends on this: with equal start offsets a run cannot recognise its body by the
    // offset alone.
    ASSERT_EQ(images[0].LabelOffset("f"), images[1].LabelOffset("f"));
    // Two records for three codes. The first and second code own one each, and the third uses the
    // first's again.
    CodeRecord* const records[2] = {new CodeRecord(), new CodeRecord()};
    for (int k = 0; k < 2; ++k) {
        records[k]->bytecode = images[k].Code()->codeRecord->bytecode;
        records[k]->length = images[k].Code()->codeRecord->length;
    }
    std::unique_ptr<CCode> codes[3];
    const char* const names[3] = {"diff", "sum", "diff3"};
    for (int k = 0; k < 3; ++k) {
        codes[k] = std::make_unique<CCode>(0x7FFFFFFF);
        codes[k]->codeRecord = records[k % 2];
        codes[k]->startOffset = images[0].LabelOffset("f");
        // The first and third code share record and start and differ only in the argument count, 2
        // against 3.
        codes[k]->argumentCount = k == 0 ? 2 : 3;
        codes[k]->name = names[k];
    }
    // The record the third shares is the first's to delete.
    struct Unshare {
        CCode* code;
        // Declared after the codes, so this runs before they are deleted and the third no longer
        // names the shared record by then.
        ~Unshare() { code->codeRecord = nullptr; }
    } unshare{codes[2].get()};

    // The order contains every step from one body to another or to itself: among the three bodies
    // all nine pairs of neighbours occur, so each kind of change and each repetition is tried.
    static const int kOrder[] = {0, 1, 0, 2, 2, 0, 1, 1, 2, 1, 0, 0};
    constexpr int kRuns = sizeof kOrder / sizeof kOrder[0];
    CScriptObject* const self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    vmtest::OrderedRuns runs(kOrder, kRuns, true, 3);
    for (int k = 0; k < 3; ++k) runs.codes[k] = codes[k].get();
    runs.self = self;
    runs.other = self;
    RValue result = RValue_MakeUndefined();
    // A run goes on into a body whose start a run has checked: the second
    // record's is, by a run of its own.
    VM_ExecTwo(codes[1].get(), self, self, &result, &runs.x, &runs.y);
    // The second body with the first pair of arguments: 200 + 10 + 3.
    EXPECT_EQ(result.real, 213);
    // Forgets that preparing run, so the list below holds only the runs of the sequence.
    s_seen.clear();
    VM_ExecTwoAgain(codes[0].get(), self, self, &result, &runs.x, &runs.y, &runs);
    std::vector<double> answers;
    std::vector<std::string> seenWanted;
    for (int k = 0; k < kRuns; ++k) {
        const double x = 10 + k, y = 3 + 2 * (k % 3);
        // The arguments change with every run: x is 10 + k and y goes 3, 5, 7 and round again. Run
        // 0 gives 100 + 10 - 3 = 107, and run 1 with the second body 200 + 11 + 5 = 216. An answer
        // computed with stale arguments would therefore differ.
        answers.push_back(kOrder[k] == 1 ? 200 + x + y : 100 + x - y);
        seenWanted.push_back(std::string(names[kOrder[k]]) + (kOrder[k] == 0 ? "/2" : "/3"));
    }
    EXPECT_EQ(runs.answers, answers);
    EXPECT_EQ(s_seen, seenWanted);
    EXPECT_EQ(g_CurrentContext, nullptr);
    EXPECT_EQ(g_CurrentArgCount, 0);
    EXPECT_TRUE(g_messages.empty());
}

// ---------------------------------------------------------------------------
// Sorting with a comparison function

TEST_F(ArrayCallbackTest, SortWithAFunctionIsStable)
{
    // Compares the numbers only: equal numbers keep their order.
    cbtest::g_body = [](RValue& result, int32_t, RValue* args) {
        // The elements are pairs [key, original place], and only the key is compared.
        RValue_SetReal(&result, args[0].arr->elements[0].real - args[1].arr->elements[0].real);
    };
    RefArray* a = RefArray_Create();
    // The places are made first and then filled directly, so each inner array's only reference
    // goes to the outer one. The keys (i * 37) % 10 occur ten times each, which gives many ties.
    a->Resize(100);
    for (int i = 0; i < 100; ++i) a->elements[i] = ArrayValue({Real((i * 37) % 10), Real(i)}); // takes the record
    RValue av;
    av.arr = a;
    av.flags = 0;
    av.kind = VALUE_ARRAY;
    Values v{av};
    std::vector<RValue> args = {v[0], Real(f_)};
    Call("array_sort", args);
    EXPECT_TRUE(g_messages.empty());
    ASSERT_EQ(a->length, 100);
    for (int i = 1; i < 100; ++i) {
        const RValue* x = a->elements[i - 1].arr->elements;
        const RValue* y = a->elements[i].arr->elements;
        ASSERT_LE(x[0].real, y[0].real) << i;
        // Among equal keys the second number, the original place, must still rise; otherwise the
        // sort has exchanged equal elements.
        if (x[0].real == y[0].real) {
            EXPECT_LT(x[1].real, y[1].real) << i;
        }
    }
    // The array is frozen while a comparison function sorts it, and must be open to changes again
    // afterwards.
    EXPECT_EQ(a->flags & ARRAY_FLAG_IMMUTABLE, 0u);
}

TEST_F(ArrayCallbackTest, SortComparatorThatThrowsLeavesTheArrayAsItWas)
{
    Values v{ArrayValue({Text("d"), Text("a"), Text("c"), Text("b")})};
    // Gives no answer in its first two calls and throws in the third, in the middle of the sort.
    cbtest::g_body = [](RValue&, int32_t, RValue*) {
        if (cbtest::g_calls.size() == 3) throw cbtest::Thrown{3};
    };
    int32_t counts[4];
    for (int i = 0; i < 4; ++i) counts[i] = v[0].arr->elements[i].str->count;
    std::vector<RValue> args = {v[0], Real(f_)};
    EXPECT_THROW(Call("array_sort", args), cbtest::Thrown);
    // Nothing is written back before the order is complete, so the elements are still in their old
    // places.
    EXPECT_EQ(cbtest::Text(&v[0]), "[d,a,c,b]");
    EXPECT_EQ(v[0].arr->flags & ARRAY_FLAG_IMMUTABLE, 0u);
    // The private copy was released: no reference is left behind.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[0].arr->elements[i].str->count, counts[i]) << i;
}

// The comparison is called with copies of the two elements: a string gains
// a reference for the call (beyond the sort's own snapshot), a number is
// passed as it is; every copy is released afterwards.
TEST_F(ArrayCallbackTest, SortComparatorIsCalledWithCopies)
{
    Values v{ArrayValue({Text("b"), Real(2), Text("a"), Real(1)})};
    static std::vector<int32_t> s_seen; // string reference counts met in calls
    static int32_t s_numbers;
    s_seen.clear();
    s_numbers = 0;
    // Answers 0 for every pair, so nothing moves; only the arguments it receives are of interest.
    cbtest::g_body = [](RValue& result, int32_t, RValue* args) {
        for (int i = 0; i < 2; ++i) {
            if ((args[i].kind & KIND_MASK) == VALUE_STRING) s_seen.push_back(args[i].str->count);
            else if ((args[i].kind & KIND_MASK) == VALUE_REAL) ++s_numbers;
        }
        RValue_SetReal(&result, 0);
    };
    const int32_t before = v[0].arr->elements[0].str->count;
    // Both texts must start with the same count, because one number is used below to judge them
    // both.
    ASSERT_EQ(v[0].arr->elements[2].str->count, before);
    std::vector<RValue> args = {v[0], Real(f_)};
    Call("array_sort", args);
    ASSERT_FALSE(s_seen.empty());
    EXPECT_GT(s_numbers, 0);
    // Two references beyond the starting count: one for the sort's own copy of the elements and
    // one for the argument of the call.
    for (int32_t count : s_seen) EXPECT_EQ(count, before + 2);
    EXPECT_EQ(v[0].arr->elements[0].str->count, before);
    EXPECT_EQ(v[0].arr->elements[2].str->count, before);
}

TEST_F(ArrayCallbackTest, SortComparatorCannotResizeOrCorrupt)
{
    // A comparator that tries to empty the array is refused (the array is
    // frozen while the sort runs); the sort still completes.
    Values v{ArrayValue({Real(3), Real(1), Real(2)})};
    static RValue* s_array;
    s_array = &v[0];
    cbtest::g_body = [](RValue& result, int32_t, RValue* args) {
        // Tries to cut the array to length 0 from inside its own sort, in every comparison.
        std::vector<RValue> resize = {*s_array, Real(0)};
        ArrayBuiltinsTest_Call("array_resize", resize);
        RValue_SetReal(&result, args[0].real - args[1].real);
    };
    std::vector<RValue> args = {v[0], Real(f_)};
    Call("array_sort", args);
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{1, 2, 3}));
    ASSERT_FALSE(g_messages.empty());
    // Only the first message is compared, since each comparison adds another one.
    EXPECT_EQ(g_messages[0], "array_resize :: argument 0 cannot be an immutable array");

    // An inconsistent comparator gives some order of the same elements.
    Values big{Iota(500)};
    // A generator with a fixed start value: the answers -1, 0 and 1 follow no order at all, but
    // are the same on each run.
    uint32_t state = 12345;
    cbtest::g_body = [&state](RValue& result, int32_t, RValue*) {
        state = state * 1103515245u + 12345u;
        RValue_SetReal(&result, static_cast<double>(static_cast<int32_t>(state >> 16) % 3 - 1));
    };
    args = {big[0], Real(f_)};
    Call("array_sort", args);
    std::vector<double> got = Numbers(big[0]);
    // Any order is accepted, so the result is sorted before it is compared. What counts is that
    // all of 0 to 499 are still there, none lost or doubled.
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
}

TEST_F(ArrayCallbackTest, NestedSortsUseTheirOwnFunctions)
{
    Values v{ArrayValue({Real(2), Real(3), Real(1)}), ArrayValue({Real(5), Real(4), Real(6)})};
    static RValue* s_inner;
    static double s_f;
    // The callback body reads its array and function id through statics, because it starts the
    // nested sort itself.
    s_inner = &v[1];
    s_f = f_;
    static int s_depth = 0;
    cbtest::g_body = [](RValue& result, int32_t, RValue* args) {
        // The depth decides the direction. An outer comparison first sorts the inner array again
        // and then answers x - y; the comparisons of that nested sort see depth 1 and answer y -
        // x.
        if (s_depth == 0) {
            // The outer order sorts the inner array descending by a nested
            // sort with the same function at depth 1.
            ++s_depth;
            std::vector<RValue> inner = {*s_inner, Real(s_f)};
            ArrayBuiltinsTest_Call("array_sort", inner);
            --s_depth;
            RValue_SetReal(&result, args[0].real - args[1].real);
        } else {
            RValue_SetReal(&result, args[1].real - args[0].real);
        }
    };
    std::vector<RValue> args = {v[0], Real(f_)};
    Call("array_sort", args);
    // The outer array comes out ascending although descending sorts with the same function ran
    // during its comparisons. Neither sort has taken over the state of the other.
    EXPECT_EQ(Numbers(v[0]), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(Numbers(v[1]), (std::vector<double>{6, 5, 4}));
}

} // namespace
