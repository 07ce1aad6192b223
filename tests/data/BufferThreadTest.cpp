// The buffer table from several threads: lookups of live slots while other
// threads add buffers and make the table grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "data/BufferTable.h"

TEST(BufferTableThreads, LookupsStayValidWhileOtherThreadsGrowTheTable)
{
    Buffer_DeleteAll();
    const int32_t first = Buffer_Create(16, eBufferKind_Fixed, 1);
    ASSERT_GE(first, 0);
    IBuffer* expected = Buffer_Get(first);
    ASSERT_NE(expected, nullptr);

    constexpr int kEach = 3000;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> lookups{0}, wrong{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (Buffer_Get(first) != expected) wrong.fetch_add(1);
            // Indices no maker reaches read as nothing, never as memory
            // (the count itself may be filled between its read and the
            // lookup, so it is no such index).
            if (Buffer_Get(int64_t(2 * kEach) + 100) != nullptr) wrong.fetch_add(1);
            if (Buffer_Get(int64_t(1) << 40) != nullptr) wrong.fetch_add(1);
            lookups.fetch_add(1);
        }
    });
    // Two makers: the table doubles many times while the reader looks.
    std::vector<int32_t> made[2];
    std::thread makers[2];
    for (int m = 0; m < 2; ++m)
        makers[m] = std::thread([&, m] {
            for (int i = 0; i < kEach; ++i) made[m].push_back(Buffer_Create(8, eBufferKind_Grow, 1));
        });
    for (std::thread& t : makers) t.join();
    // Let the reader see the grown table at least once.
    const int64_t before = lookups.load();
    while (lookups.load() < before + 100) std::this_thread::yield();
    stop = true;
    reader.join();

    EXPECT_EQ(wrong.load(), 0);
    std::set<int32_t> all(made[0].begin(), made[0].end());
    all.insert(made[1].begin(), made[1].end());
    EXPECT_EQ(all.size(), size_t(2 * kEach)) << "every buffer got its own slot";
    EXPECT_EQ(all.count(first), 0u);
    EXPECT_GE(int32_t(g_BufferTable.count), 2 * kEach + 1);
    for (int32_t index : all) {
        ASSERT_NE(Buffer_Get(index), nullptr);
        EXPECT_TRUE(Buffer_FreeSlot(index));
    }
    EXPECT_EQ(Buffer_Get(first), expected) << "the first buffer never moved";
    Buffer_DeleteAll();
}
