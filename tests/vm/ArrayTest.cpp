/*
 * Drives script arrays through their write, nested-reference, resize, copy and push calls, then
 * inspects the record behind each variable: length, capacity, spare slots, sharing count and owner
 * stamp. The fixture owns the variables and puts the global copy-on-write option and owner stamp
 * back after each test. Failures show up in two places: bad indices are kept in g_ArrayIndexError,
 * while other errors pass through the throw hook into g_errors. Tests set the option and stamp
 * before they create arrays, because both decide whether a later write splits a shared record.
 */
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "vm/Error.h"
#include "vm/RValue.h"
#include "vm/RefArray.h"
#include "vm/VariableMap.h"

namespace {

std::vector<std::string> g_errors;
void RecordError(const VMErrorReport& r) { g_errors.emplace_back(r.message); }
bool MainThread() { return true; }

class Arrays : public ::testing::Test {
protected:
    void SetUp() override
    {
        MemoryManager::EnablePools();
        g_errors.clear();
        // Tests overwrite both globals freely, so their values are kept here and put back in
        // TearDown; otherwise one test's stamp or option would leak into the next.
        m_savedCow = g_ArrayCopyOnWrite;
        m_savedStamp = g_ArrayOwnerStamp;
        g_VariableNameTablesExist = true;
        // With the hook in place a report is only recorded and control comes back to the array
        // code, so a test can check what state the refused call left behind.
        VM_SetErrorThrowHook(RecordError, MainThread);
        // The last index error is global and stays set until cleared, so a failure left by an
        // earlier test would otherwise be read as this one's.
        ArrayIndexError_Clear();
    }
    void TearDown() override
    {
        // Variables are released while the test's own option and stamp are still in force; the
        // saved settings return only afterwards.
        for (RValue& v : m_values) RValue_Free(&v);
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        g_ArrayCopyOnWrite = m_savedCow;
        g_ArrayOwnerStamp = m_savedStamp;
    }
    // A variable holding a new array of numbers (owned by the test).
    RValue* NewArray(std::vector<double> numbers)
    {
        m_values.emplace_back();
        RValue* v = &m_values.back();
        RValue_CreateNumberArray(v, static_cast<int32_t>(numbers.size()), numbers.data());
        return v;
    }
    RValue* Var()
    {
        // The new variable starts as undefined so that a later copy or store finds a valid old
        // value to replace.
        m_values.emplace_back();
        RValue_SetUndefined(&m_values.back());
        return &m_values.back();
    }
    // Reads the number field without looking at the kind, so a test that must tell the number 0
    // from undefined has to check the kind itself.
    static double At(const RValue* v, int32_t i) { return v->arr->elements[i].real; }

    // A deque keeps the addresses of its elements when more are appended at the end. The pointers
    // returned by NewArray and Var therefore stay valid while a test creates further variables; a
    // vector could move them.
    std::deque<RValue> m_values;
    bool m_savedCow = true;
    int64_t m_savedStamp = 0;
};

// Record and holder point at each other, and the slot number stored in the holder leads back to
// that same holder through the object table.
TEST_F(Arrays, HolderIsAnArrayObjectOfTheObjectTable)
{
    RValue* v = NewArray({1, 2});
    ASSERT_NE(v->arr->holder, nullptr);
    EXPECT_EQ(v->arr->holder->array, v->arr);
    EXPECT_EQ(v->arr->holder->objectKind, OBJECT_KIND_ARRAY);
    EXPECT_EQ(ObjectSlot_Get(v->arr->holder->tableSlot), v->arr->holder);
}

// Copy-on-write: a value copied into another call's variable and written
// there splits only when the option is on.
TEST_F(Arrays, CopyOnWriteSplitsSharedArraysOnlyWhenOn)
{
    for (bool cow : {true, false}) {
        SCOPED_TRACE(cow);
        g_ArrayCopyOnWrite = cow;
        g_ArrayOwnerStamp = 1;
        RValue* caller = NewArray({1, 2});
        // The stamp is set by hand so that the record clearly belongs to owner 1. Moving the
        // global stamp to 2 below then makes the write a foreign one.
        caller->arr->ownerStamp = 1;
        RValue* callee = Var();
        RValue_Copy(callee, caller); // count 2 when on
        g_ArrayOwnerStamp = 2;
        const RValue nine = RValue_MakeReal(9);
        Array_SetElement(callee, &nine, nullptr, 0);
        EXPECT_EQ(At(callee, 0), 9);
        // With the option on, count 2 and owner 1 against stamp 2 force a copy: the callee gets a
        // record stamped 2, and the caller's count drops from 2 to 1 with its element 0 still 1.
        // With it off, both variables keep one record and its count stays 0 although two variables
        // point at it.
        if (cow) {
            EXPECT_NE(callee->arr, caller->arr);
            EXPECT_EQ(At(caller, 0), 1);
            EXPECT_EQ(caller->arr->count, 1);
            EXPECT_EQ(callee->arr->ownerStamp, 2);
        } else {
            EXPECT_EQ(callee->arr, caller->arr);
            EXPECT_EQ(caller->arr->count, 0);
        }
    }
}

// A split needs both a foreign stamp and a count above one. The first half has count 2 under the
// matching stamp, the second a foreign stamp with count 1, and neither copies.
TEST_F(Arrays, WritesUnderTheOwnStampOrWithCountOneStayInPlace)
{
    g_ArrayCopyOnWrite = true;
    g_ArrayOwnerStamp = 7;
    RValue* a = NewArray({1, 2});
    RValue* b = Var();
    RValue_Copy(b, a); // claims the record for stamp 7, count 2
    ASSERT_EQ(a->arr->ownerStamp, 7);
    const RValue x = RValue_MakeReal(5);
    // The write goes through b, yet a sees it as well: stamp 7 owns the record, so both variables
    // still share it.
    Array_SetElement(b, &x, nullptr, 1);
    EXPECT_EQ(b->arr, a->arr);
    EXPECT_EQ(At(a, 1), 5);

    g_ArrayOwnerStamp = 8;
    RValue_Clear(b); // count 1 again
    RefArray* const before = a->arr;
    Array_SetElement(a, &x, nullptr, 0);
    EXPECT_EQ(a->arr, before);
    EXPECT_EQ(At(a, 0), 5);
    EXPECT_EQ(a->arr->ownerStamp, 7) << "an unsplit record keeps its owner";
}

// A nested write into a shared copy-on-write array lengthens the shared
// record first (seen by every sharer), then copies it for the writer.
TEST_F(Arrays, NestedWriteLengthensBeforeSplitting)
{
    g_ArrayCopyOnWrite = true;
    g_ArrayOwnerStamp = 1;
    RValue* shared = NewArray({1});
    shared->arr->ownerStamp = 1;
    RValue* writer = Var();
    RValue_Copy(writer, shared);
    RefArray* const old = shared->arr;
    g_ArrayOwnerStamp = 2;
    RValue ref;
    RValue_SetUndefined(&ref);
    // Index 5 needs six slots in a record of one. The two true arguments ask for a nested write,
    // which may lengthen the array and turns the element into an array.
    ASSERT_TRUE(Array_GetElementRef(&ref, writer, nullptr, 5, true, true));
    EXPECT_EQ(old->length, 6) << "the shared record grew";
    EXPECT_NE(writer->arr, old);
    EXPECT_EQ(writer->arr->length, 6);
    EXPECT_EQ(old->count, 1);
    ASSERT_EQ(ref.kind, VALUE_PTR);
    // The reference is a raw pointer into the writer's element storage, so it is good only until
    // that storage moves. It must point into the copy, not into the record still shared.
    EXPECT_EQ(ref.ptr, &writer->arr->elements[5]);
    EXPECT_EQ(writer->arr->elements[5].kind, VALUE_ARRAY) << "the element became an array";
    // The global names the holder of the record the pointer lies in, which after the split is the
    // copy's holder.
    EXPECT_EQ(g_ArrayElementHolder, writer->arr->holder);
    // Element 0 of element 5 is written through the delivered pointer.
    const RValue x = RValue_MakeReal(3);
    Array_SetElement(static_cast<RValue*>(ref.ptr), &x, nullptr, 0);
    EXPECT_EQ(writer->arr->elements[5].arr->elements[0].real, 3);
    EXPECT_EQ(old->elements[5].kind, VALUE_REAL) << "the shared record's new slot stays the number 0";
}

TEST_F(Arrays, StoresPastTheEndAndSpareSlots)
{
    g_ArrayCopyOnWrite = false;
    RValue* v = Var();
    const RValue x = RValue_MakeReal(8);
    // A number variable written at 3 becomes an array of 4; the gap is 0.
    RValue_SetReal(v, 42);
    // The old number is dropped and not kept as element 0: the loop below expects 0 there, not 42.
    Array_SetElement(v, &x, nullptr, 3);
    ASSERT_EQ(v->kind, VALUE_ARRAY);
    ASSERT_EQ(v->arr->length, 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(v->arr->elements[i].kind, VALUE_REAL);
        EXPECT_EQ(At(v, i), 0);
    }
    // Resize to 2 keeps the storage; slots 2 and 3 come back undefined.
    RValue* five = NewArray({1, 2, 3, 4, 5});
    five->arr->Resize(2);
    EXPECT_EQ(five->arr->capacity, 5);
    // Storing at 4 lengthens the array from 2 to 5 inside its capacity of 5. The skipped slots
    // become undefined, unlike the slots of new capacity above, which read as the number 0.
    Array_SetElement(five, &x, nullptr, 4);
    EXPECT_EQ(five->arr->elements[2].kind, VALUE_UNDEFINED);
    EXPECT_EQ(five->arr->elements[3].kind, VALUE_UNDEFINED);
    EXPECT_EQ(At(five, 4), 8);
    // A negative size is treated as 0.
    five->arr->Resize(-3);
    EXPECT_EQ(five->arr->length, 0);
}

TEST_F(Arrays, GrowthExactOrByHalf)
{
    g_ArrayCopyOnWrite = false;
    const RValue x = RValue_MakeReal(1);
    RValue* exact = NewArray({0, 0, 0, 0});
    // Without the flag a full array of 4 takes just the slot it lacks, so the capacity goes from 4
    // to 5.
    Array_SetElement(exact, &x, nullptr, 4);
    EXPECT_EQ(exact->arr->capacity, 5);
    RValue* half = NewArray({0, 0, 0, 0});
    // With the flag a full array of 4 grows to 4 + 2 = 6 slots although the store needs only 5, so
    // length and capacity differ afterwards.
    half->arr->flags |= ARRAY_FLAG_GROW_BY_HALF;
    Array_SetElement(half, &x, nullptr, 4);
    EXPECT_EQ(half->arr->capacity, 6);
    EXPECT_EQ(half->arr->length, 5);
    Array_SetElement(half, &x, nullptr, 20); // half (9) is less than needed
    EXPECT_EQ(half->arr->capacity, 21);
}

TEST_F(Arrays, AppendsGrowTheStorageFromReserveKeepingTheCapacityExact)
{
    g_ArrayCopyOnWrite = false;
    constexpr int32_t kCount = 20000;
    RValue* v = NewArray({});
    // Collects the storage address each time it differs from the last one seen, so the size of the
    // list counts the moves.
    std::vector<const RValue*> blocks;
    for (int32_t i = 0; i < kCount; ++i) {
        const RValue x = RValue_MakeReal(i);
        Array_SetElement(v, &x, nullptr, i);
        ASSERT_EQ(v->arr->length, i + 1);
        ASSERT_EQ(v->arr->capacity, i + 1) << "the capacity scripts see grows by one slot";
        if (blocks.empty() || blocks.back() != v->arr->elements) blocks.push_back(v->arr->elements);
    }
    // One store at a time must not move the storage each time: it is
    // resized from room kept in reserve, a logarithmic number of times.
    EXPECT_LT(blocks.size(), 64u);
    for (int32_t i = 0; i < kCount; ++i) ASSERT_EQ(At(v, i), i);
    // Slots grown past the old capacity read as the number 0, whatever the
    // reserve held.
    const RValue x = RValue_MakeReal(-1);
    Array_SetElement(v, &x, nullptr, kCount + 100);
    EXPECT_EQ(v->arr->capacity, kCount + 101);
    for (int32_t i = kCount; i < kCount + 100; ++i) {
        ASSERT_EQ(v->arr->elements[i].kind, VALUE_REAL);
        ASSERT_EQ(At(v, i), 0);
    }
    EXPECT_EQ(At(v, kCount + 100), -1);
}

// Spare storage past the capacity is taken by later growth without the
// allocator, and must read as the number 0 whatever the array held before a
// shrink: only slots within the capacity keep their old contents.
TEST_F(Arrays, GrowthIntoSpareStorageReadsZeroPastTheOldCapacity)
{
    g_ArrayCopyOnWrite = false;
    RValue* v = NewArray({});
    for (int32_t i = 0; i < 40; ++i) {
        // Stored values start at 1, so old contents can't be mistaken for the 0 that fresh slots
        // must hold.
        const RValue x = RValue_MakeReal(i + 1);
        Array_SetElement(v, &x, nullptr, i);
    }
    ASSERT_GT(v->arr->spare, 0) << "appends keep spare storage";
    const RValue* storage = v->arr->elements;
    v->arr->Resize(5);
    EXPECT_EQ(v->arr->capacity, 40);
    v->arr->Resize(40); // within the capacity: the old slots come back undefined
    EXPECT_EQ(v->arr->elements[20].kind, VALUE_UNDEFINED);
    // Index of the last spare slot: with 10 spare slots behind a capacity of 40 it would be 49. A
    // store there uses up the whole reserve without moving the storage.
    const int32_t past = 40 + v->arr->spare - 1;
    const RValue x = RValue_MakeReal(-1);
    Array_SetElement(v, &x, nullptr, past);
    EXPECT_EQ(v->arr->elements, storage) << "grown within its spare slots";
    EXPECT_EQ(v->arr->capacity, past + 1);
    EXPECT_EQ(v->arr->spare, 0);
    for (int32_t i = 40; i < past; ++i) {
        ASSERT_EQ(v->arr->elements[i].kind, VALUE_REAL) << i;
        ASSERT_EQ(At(v, i), 0) << i;
    }
    // The next store needs new storage: contents move, the tail is 0.
    Array_SetElement(v, &x, nullptr, past + 3);
    EXPECT_EQ(At(v, past), -1);
    EXPECT_EQ(At(v, past + 1), 0);
    EXPECT_EQ(At(v, past + 3), -1);
    // Element 4 was inside the shrink to 5, so its original value has survived both resizes and
    // the move.
    EXPECT_EQ(At(v, 4), 5);
}

TEST_F(Arrays, IndexErrorsChangeNothing)
{
    g_ArrayCopyOnWrite = false;
    RValue* v = NewArray({1, 2, 3});
    const RValue x = RValue_MakeReal(1);
    // INT32_MAX is refused under both growth rules because the length it needs, index plus one,
    // does not fit in 32 bits.
    struct Case {
        int32_t index;
        uint32_t flags;
    } cases[] = {{-1, 0}, {INT32_MIN + 1, 0}, {INT32_MAX, 0}, {INT32_MAX, ARRAY_FLAG_GROW_BY_HALF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ArrayIndexError_Clear();
        v->arr->flags = c.flags;
        Array_SetElement(v, &x, nullptr, c.index);
        EXPECT_TRUE(g_ArrayIndexError.failed);
        EXPECT_EQ(g_ArrayIndexError.index, c.index);
        EXPECT_EQ(g_ArrayIndexError.length, 3);
        EXPECT_EQ(v->arr->length, 3);
        EXPECT_EQ(v->arr->capacity, 3);
    }
    // Reads: past the end and negative fail with the number 0.
    for (int32_t i : {3, -2}) {
        ArrayIndexError_Clear();
        RValue r;
        // Starts as undefined so that the number 0 checked below must have been written by the
        // failing read.
        RValue_SetUndefined(&r);
        EXPECT_FALSE(Array_GetElementRef(&r, v, nullptr, i, false, false));
        EXPECT_EQ(r.kind, VALUE_REAL);
        EXPECT_EQ(r.real, 0);
        EXPECT_EQ(g_ArrayIndexError.index, i);
        EXPECT_EQ(g_ArrayIndexError.length, 3);
    }
    // Nested growth to INT32_MAX + 1 elements cannot happen.
    ArrayIndexError_Clear();
    RValue r;
    RValue_SetUndefined(&r);
    EXPECT_FALSE(Array_GetElementRef(&r, v, nullptr, INT32_MAX, true, true));
    EXPECT_EQ(v->arr->length, 3);
    EXPECT_TRUE(g_ArrayIndexError.failed);
    // Index failures are left in g_ArrayIndexError alone; none of them reaches the throw hook.
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(Arrays, WholeValueAccessAndNonArrays)
{
    g_ArrayCopyOnWrite = false;
    RValue* v = NewArray({4, 5});
    RValue r;
    RValue_SetUndefined(&r);
    // With no index the result is the array itself, sharing v's record, so it is released before r
    // is used again.
    ASSERT_TRUE(Array_GetElementRef(&r, v, nullptr, ARRAY_NO_INDEX, false, false));
    EXPECT_EQ(r.arr, v->arr);
    RValue_Free(&r);
    // Writing with no index assigns the whole variable.
    const RValue seven = RValue_MakeReal(7);
    Array_SetElement(v, &seven, nullptr, ARRAY_NO_INDEX);
    EXPECT_EQ(v->kind, VALUE_REAL);
    EXPECT_EQ(v->real, 7);
    // Indexing a number for reading reports and yields the value.
    RValue_SetUndefined(&r);
    // The call still returns true after reporting, with the variable's own value as the result, so
    // the return value alone does not reveal the error.
    EXPECT_TRUE(Array_GetElementRef(&r, v, nullptr, 0, false, false));
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], "trying to index a variable which is not an array");
    EXPECT_EQ(r.real, 7);
    // A nested write through an element holding a number replaces it.
    RValue* outer = NewArray({1, 2});
    ASSERT_TRUE(Array_GetElementRef(&r, outer, nullptr, 1, true, true));
    EXPECT_EQ(outer->arr->elements[1].kind, VALUE_ARRAY);
    EXPECT_EQ(outer->arr->elements[1].arr->length, 0);
}

TEST_F(Arrays, StoringAnOwnSlotThatMovesKeepsItsValue)
{
    g_ArrayCopyOnWrite = false;
    RValue* v = Var();
    const RValue text = [] { RValue t; RValue_InitString(&t, "moved"); t.flags = 0; return t; }();
    Array_SetElement(v, &text, nullptr, 0);
    // Gives up the test's own hold on the string through a second value, as text is const. The
    // array is then the only holder, which is why the count ends at exactly 2.
    RValue copy = text;
    RValue_Free(&copy);
    ASSERT_EQ(v->arr->capacity, 1);
    // The source points into the array's own storage, and growing from 1 to 11 slots replaces that
    // storage. The value has to be secured before the old slots go, or the store would read
    // released memory.
    v->arr->SetElement(&v->arr->elements[0], nullptr, 10);
    ASSERT_EQ(v->arr->length, 11);
    ASSERT_EQ(v->arr->elements[10].kind, VALUE_STRING);
    EXPECT_STREQ(v->arr->elements[10].str->text, "moved");
    EXPECT_EQ(v->arr->elements[10].str, v->arr->elements[0].str);
    EXPECT_EQ(v->arr->elements[0].str->count, 2);
}

TEST_F(Arrays, ImmutableArraysRefuseWrites)
{
    RValue* v = NewArray({1});
    v->arr->flags |= ARRAY_FLAG_IMMUTABLE;
    const RValue x = RValue_MakeReal(2);
    // Calls the record's own method, so the refusal is shown to sit there: one report, and the
    // element keeps its 1.
    v->arr->SetElement(&x, nullptr, 0);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], "Unable to write to immutable array");
    EXPECT_EQ(At(v, 0), 1);
}

TEST_F(Arrays, CopyPushAndMixedArrays)
{
    g_ArrayCopyOnWrite = true;
    g_ArrayOwnerStamp = 3;
    RValue* v = Var();
    const double numbers[] = {1, 0, 3};
    // A null text means the number at the same position is used, so the array holds 1, "two" and
    // 3.
    const char* const texts[] = {nullptr, "two", nullptr};
    RValue_CreateMixedArray(v, 3, numbers, texts);
    // A newly created record has no owner yet, although the current stamp is 3; the copy made
    // below is stamped at once.
    EXPECT_EQ(v->arr->ownerStamp, 0);
    EXPECT_STREQ(v->arr->elements[1].str->text, "two");

    // Takes two elements from index 1. The string is shared, not duplicated, so its count rises
    // from 1 to 2.
    RefArray* part = RefArray_Copy(v->arr, 1, 2);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->ownerStamp, 3);
    EXPECT_EQ(part->length, 2);
    EXPECT_EQ(part->elements[0].str, v->arr->elements[1].str);
    EXPECT_EQ(v->arr->elements[1].str->count, 2);
    EXPECT_EQ(part->elements[1].real, 3);
    // A length beyond the end is cut to what is there, three elements, and the string's count
    // becomes 3.
    RefArray* whole = RefArray_Copy(v->arr, 0, INT32_MAX);
    EXPECT_EQ(whole->length, 3);
    EXPECT_EQ(RefArray_Copy(nullptr, 0, 1), nullptr);

    const RValue four = RValue_MakeReal(4);
    Array_PushValue(part, &four);
    EXPECT_EQ(part->length, 3);
    EXPECT_EQ(part->capacity, 3);
    Array_PushValue(part, &part->elements[0]); // its own slot, storage moves
    EXPECT_EQ(part->elements[3].str, v->arr->elements[1].str);
    EXPECT_EQ(v->arr->elements[1].str->count, 4);
    // Neither record belongs to a variable, so they are freed directly. The first gives back two
    // holds on the string and the second one, taking the count from 4 to 1.
    RefArray_Free(part);
    RefArray_Free(whole);
    EXPECT_EQ(v->arr->elements[1].str->count, 1);
}

} // namespace
