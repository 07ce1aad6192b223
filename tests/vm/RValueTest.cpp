// Script values: layout, copy and free rules per kind, reference-counted
// strings, and the minimal array record.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "Platform/MemoryManager.h"
#include "vm/RValue.h"
#include "vm/RefArray.h"

namespace {

uint64_t LiveBytes()
{
    MemoryStatistics stats;
    MemoryManager::GetStatistics(&stats);
    return stats.currentBytes;
}

RValue Raw(uint64_t payload, uint32_t flags, uint32_t kind)
{
    RValue v;
    v.v64 = static_cast<int64_t>(payload);
    v.flags = flags;
    v.kind = kind;
    return v;
}

// Restores the copy-on-write option and owner stamp after a test changes them.
class ArrayOptions : public ::testing::Test {
protected:
    void TearDown() override
    {
        g_ArrayCopyOnWrite = true;
        g_ArrayOwnerStamp = 0;
    }
};

struct Owned : RValueOwnedObject {
    explicit Owned(int* deletions) : m_deletions(deletions) {}
    ~Owned() override { ++*m_deletions; }
    int* m_deletions;
};

} // namespace

TEST(RValueLayout, SixteenBytesWithPayloadFlagsKind)
{
    static_assert(sizeof(RValue) == 16);
    EXPECT_EQ(offsetof(RValue, flags), 8u);
    EXPECT_EQ(offsetof(RValue, kind), 12u);
    static_assert(sizeof(RefString) == 16);
    EXPECT_EQ(offsetof(RefString, count), 8u);
    EXPECT_EQ(offsetof(RefString, length), 12u);
    EXPECT_EQ(offsetof(RefArray, ownerStamp), 16u);
    EXPECT_EQ(offsetof(RefArray, count), 24u);
    EXPECT_EQ(offsetof(RefArray, capacity), 36u);
}

TEST(RValueLayout, OnlyStringArrayStructHoldReferences)
{
    for (uint32_t kind = 0; kind < 16; ++kind) {
        const bool expected = kind == VALUE_STRING || kind == VALUE_ARRAY || kind == VALUE_OBJECT;
        EXPECT_EQ(RValue_HoldsReference(kind), expected) << kind;
        // The high byte of the kind word carries no meaning here.
        EXPECT_EQ(RValue_HoldsReference(kind | 0xC0000000u), expected) << kind;
    }
    EXPECT_FALSE(RValue_HoldsReference(VALUE_UNSET));
    EXPECT_FALSE(RValue_HoldsReference(0x20));
}

TEST(RValueCopy, PlainKindsCopyBitForBit)
{
    int deletions = 0;
    Owned owned(&deletions);
    const RValue sources[] = {
        Raw(0xFFFFFFFF80000001ull, 4, VALUE_INT32),
        Raw(0x8000000000000001ull, 1, VALUE_INT64),
        Raw(0x3FF0000000000000ull, 0, VALUE_BOOL),
        Raw((uint64_t{REFTAG_INSTANCE} << 32) | 100007, 0, VALUE_REF),
        Raw(reinterpret_cast<uintptr_t>(&owned), 0, VALUE_PTR),
        Raw(reinterpret_cast<uintptr_t>(&owned), RVFLAG_OWNED_POINTER, VALUE_PTR),
        Raw(0x400921FB54442D18ull, 7, VALUE_REAL | 0x80000000u), // high bits travel along
        Raw(0, 0, VALUE_UNDEFINED),
        Raw(0x1234, 0, VALUE_UNSET),
    };
    for (const RValue& src : sources) {
        RValue dest = Raw(0xDEADBEEF, 3, VALUE_REAL);
        RValue_Copy(&dest, &src);
        EXPECT_EQ(0, memcmp(&dest, &src, sizeof(RValue))) << "kind " << src.kind;
    }
    EXPECT_EQ(deletions, 0); // copying never deletes a pointee
}

TEST(RValueString, CopiesShareOneRecordAndTheLastFreeReleasesIt)
{
    const uint64_t before = LiveBytes();
    RValue a = Raw(0, 5, VALUE_UNDEFINED);
    RValue_InitString(&a, "shared text");
    EXPECT_EQ(a.kind, VALUE_STRING);
    EXPECT_EQ(a.flags, 5u); // InitString leaves the flags alone
    RefString* record = a.str;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->count, 1);
    EXPECT_EQ(record->length, 11);
    EXPECT_STREQ(record->text, "shared text");

    RValue b;
    RValue_SetUndefined(&b);
    RValue_Copy(&b, &a);
    EXPECT_EQ(b.str, record);
    EXPECT_EQ(record->count, 2);

    RValue_Free(&a);
    EXPECT_EQ(a.v64, 0); // the string payload is cleared
    EXPECT_EQ(record->count, 1);
    EXPECT_STREQ(b.str->text, "shared text");

    RValue_Free(&b);
    EXPECT_EQ(LiveBytes(), before); // text and record are gone
}

TEST(RValueString, OverwritingAStringReleasesIt)
{
    const uint64_t before = LiveBytes();
    RValue v;
    RValue_SetUndefined(&v);
    RValue_InitString(&v, "old");
    const RValue number = Raw(0x4000000000000000ull, 0, VALUE_REAL);
    RValue_Copy(&v, &number);
    EXPECT_EQ(v.kind, VALUE_REAL);
    EXPECT_EQ(v.real, 2.0);
    EXPECT_EQ(LiveBytes(), before);
}

TEST(RValueString, NegativeLengthRecordNeverFreesItsText)
{
    char* text = String_Duplicate("borrowed");
    ASSERT_NE(text, nullptr);
    auto* record = static_cast<RefString*>(QV_ALLOC(sizeof(RefString)));
    record->text = text;
    record->count = 1;
    record->length = -1;

    const uint64_t withRecord = LiveBytes();
    RValue v;
    RValue_SetUndefined(&v);
    RValue_SetStringRecord(&v, record);
    EXPECT_EQ(record->count, 2);
    RValue_Free(&v);
    EXPECT_EQ(record->count, 1);
    RefString_Release(record);
    // Only the record went; the text is still the owner's.
    EXPECT_EQ(withRecord - LiveBytes(), sizeof(RefString));
    EXPECT_STREQ(text, "borrowed");
    QV_FREE(text);
}

TEST(RValueString, InitStringWithNoTextIsEmptyWithNullText)
{
    RValue v = Raw(0, 0, VALUE_UNDEFINED);
    RValue_InitString(&v, nullptr);
    ASSERT_NE(v.str, nullptr);
    EXPECT_EQ(v.str->text, nullptr);
    EXPECT_EQ(v.str->length, 0);
    EXPECT_EQ(v.str->count, 1);
    EXPECT_EQ(RValue_StringText(&v), nullptr);

    // Copy and free skip nothing they should not: the record is counted.
    RValue w;
    RValue_SetUndefined(&w);
    RValue_Copy(&w, &v);
    EXPECT_EQ(v.str->count, 2);
    RValue_Free(&w);
    RValue_Free(&v);

    // A string value without a record is legal and skipped.
    RValue none = Raw(0, 0, VALUE_STRING);
    RValue copy;
    RValue_SetUndefined(&copy);
    RValue_Copy(&copy, &none);
    EXPECT_EQ(copy.str, nullptr);
    RValue_Free(&copy);
    RValue_Free(&none);
}

TEST(RValueString, SetStringFromItsOwnTextAndRecord)
{
    const uint64_t before = LiveBytes();
    RValue v = Raw(0, 7, VALUE_UNDEFINED);
    RValue_InitString(&v, "self");
    // The text belongs to the record being replaced.
    RValue_SetString(&v, v.str->text);
    EXPECT_STREQ(RValue_StringText(&v), "self");
    EXPECT_EQ(v.flags, 0u);
    EXPECT_EQ(v.str->count, 1);

    // Setting a value to the record it already holds keeps it alive.
    RefString* record = v.str;
    RValue_SetStringRecord(&v, record);
    EXPECT_EQ(v.str, record);
    EXPECT_EQ(record->count, 1);
    EXPECT_STREQ(record->text, "self");
    RValue_Free(&v);
    EXPECT_EQ(LiveBytes(), before);
}

TEST(RValueString, RecordHelpers)
{
    EXPECT_EQ(String_Duplicate(nullptr), nullptr);
    char* copy = String_Duplicate("abc");
    EXPECT_STREQ(copy, "abc");
    QV_FREE(copy);

    RefString record;
    String_InitRefCounted(&record, 5);
    ASSERT_NE(record.text, nullptr);
    EXPECT_EQ(record.count, 1);
    EXPECT_EQ(record.length, 5);
    memcpy(const_cast<char*>(record.text), "hello", 6); // length + 1 bytes are usable
    QV_FREE(const_cast<char*>(record.text));

    RefString* part = RefString_CreateN("abcdef", 3);
    EXPECT_STREQ(part->text, "abc");
    EXPECT_EQ(part->length, 3);
    RefString_Release(part);
}

TEST(RValueString, ReleasesFromSeveralThreadsFreeTheRecordOnce)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50000;
    const uint64_t before = LiveBytes();
    RValue origin = Raw(0, 0, VALUE_UNDEFINED);
    RValue_InitString(&origin, "contended");
    // Copies are made on the main thread; only releases run elsewhere.
    std::vector<RValue> copies(kThreads * kPerThread);
    for (RValue& c : copies) {
        RValue_SetUndefined(&c);
        RValue_Copy(&c, &origin);
    }
    EXPECT_EQ(origin.str->count, kThreads * kPerThread + 1);

    {
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // All start together, so that the releases overlap.
                --waiting;
                while (waiting.load() > 0) {
                }
                for (int i = 0; i < kPerThread; ++i)
                    RValue_Free(&copies[static_cast<size_t>(t * kPerThread + i)]);
            });
        for (std::thread& th : threads)
            th.join();
    }
    EXPECT_EQ(origin.str->count, 1);
    RValue_Free(&origin);
    copies.clear();
    copies.shrink_to_fit();
    EXPECT_EQ(LiveBytes(), before);
}

TEST(RValuePointer, OwnedPointeeIsDeletedOnce)
{
    int deletions = 0;
    RValue borrowed = Raw(reinterpret_cast<uintptr_t>(new Owned(&deletions)), 0, VALUE_PTR);
    RValue_Free(&borrowed);
    EXPECT_EQ(deletions, 0);

    RValue owning = borrowed;
    owning.flags = RVFLAG_OWNED_POINTER;
    RValue_Free(&owning);
    EXPECT_EQ(deletions, 1);
    RValue_Free(&owning); // freed twice: the pointee is not deleted again
    EXPECT_EQ(deletions, 1);

    RValue null = Raw(0, RVFLAG_OWNED_POINTER, VALUE_PTR);
    RValue_Free(&null);
}

TEST_F(ArrayOptions, CopyOnWriteOffChangesNoCounts)
{
    g_ArrayCopyOnWrite = false;
    RefArray* array = RefArray_Create();
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->count, 0);
    RValue a = Raw(0, 0, VALUE_ARRAY);
    a.arr = array;
    RValue b;
    RValue_SetUndefined(&b);
    g_ArrayOwnerStamp = 77;
    RValue_Copy(&b, &a);
    EXPECT_EQ(b.arr, array);
    EXPECT_EQ(array->count, 0);
    EXPECT_EQ(array->ownerStamp, 0);
    RValue_Free(&b);
    EXPECT_EQ(array->count, 0);
    EXPECT_EQ(array->ownerStamp, 0);
    RefArray_Free(array);
}

TEST_F(ArrayOptions, CopyOnWriteOnCountsAndClaims)
{
    g_ArrayCopyOnWrite = true;
    RefArray* array = RefArray_Create();
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->count, 1); // the value about to hold it
    RValue a = Raw(0, 0, VALUE_ARRAY);
    a.arr = array;

    g_ArrayOwnerStamp = 42;
    RValue b;
    RValue_SetUndefined(&b);
    RValue_Copy(&b, &a);
    EXPECT_EQ(array->count, 2);
    EXPECT_EQ(array->ownerStamp, 42);

    // A claimed array keeps its owner.
    g_ArrayOwnerStamp = 43;
    RValue c;
    RValue_SetUndefined(&c);
    RValue_Copy(&c, &b);
    EXPECT_EQ(array->count, 3);
    EXPECT_EQ(array->ownerStamp, 42);

    // Overwriting with undefined releases the array's count.
    const RValue undefined = Raw(0, 0, VALUE_UNDEFINED);
    RValue_Copy(&c, &undefined);
    EXPECT_EQ(c.kind, VALUE_UNDEFINED);
    EXPECT_EQ(array->count, 2);
    RValue_Free(&b);
    EXPECT_EQ(array->count, 1);

    // Freeing an unclaimed array claims it for the running call.
    RefArray* fresh = RefArray_Create();
    RValue f = Raw(0, 0, VALUE_ARRAY);
    f.arr = fresh;
    RValue_Free(&f);
    EXPECT_EQ(fresh->count, 0);
    EXPECT_EQ(fresh->ownerStamp, 43);
    RefArray_Free(fresh);
    RefArray_Free(array);
}

TEST_F(ArrayOptions, ResizeZeroFillsReleasesAndExposesSpareSlots)
{
    // Every record has a holder in the object table; the table's first
    // allocation stays for the process, so it is made before counting.
    RefArray_Free(RefArray_Create());
    const uint64_t before = LiveBytes();
    RefArray* array = RefArray_Create();
    ASSERT_TRUE(array->Resize(5));
    EXPECT_EQ(array->length, 5);
    EXPECT_EQ(array->capacity, 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(array->elements[i].kind, VALUE_REAL);
        EXPECT_EQ(array->elements[i].real, 0.0);
    }
    RValue_InitString(&array->elements[3], "dropped");

    ASSERT_TRUE(array->Resize(2));
    EXPECT_EQ(array->length, 2);
    EXPECT_EQ(array->capacity, 5); // storage never shrinks
    ASSERT_TRUE(array->Resize(4));
    EXPECT_EQ(array->elements[2].kind, VALUE_UNDEFINED);
    EXPECT_EQ(array->elements[3].kind, VALUE_UNDEFINED);

    ASSERT_TRUE(array->Resize(-3));
    EXPECT_EQ(array->length, 0);
    RefArray_Free(array);
    EXPECT_EQ(LiveBytes(), before); // the released string went with it
}
