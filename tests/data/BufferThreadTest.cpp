// The buffer table from several threads: lookups of live slots while other
// threads add buffers and make the table grow; zip archives built and
// inflated by worker jobs while the main thread makes, resizes and deletes
// buffers (the jobs work on bytes of their own, never on the table).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/JobManager.h"
#include "data/BufferTable.h"
#include "data/files/ZipArchive.h"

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

TEST(BufferTableThreads, ZipJobsOnWorkersShareNothingWithTheTable)
{
    Buffer_DeleteAll();
    JobManager jobs;
    JobManagerConfig config;
    config.hardwareThreads = 6;
    jobs.Init(config);
    struct Work {
        std::vector<ZipArchiveEntry> entries;
        std::vector<uint8_t> archive;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> extracted;
        int32_t count = -2;
        std::atomic<bool> done{false};
    };
    constexpr int kWorks = 8;
    Work works[kWorks];
    for (int w = 0; w < kWorks; ++w) {
        // The copies the main thread hands over, as zip_save does.
        for (int e = 0; e < 4; ++e) {
            ZipArchiveEntry entry;
            entry.name = "d" + std::to_string(w) + "/e" + std::to_string(e);
            entry.level = e * 3;
            for (int i = 0; i < 50000; ++i) entry.data.push_back(uint8_t((i * (e + 1) + w) % 97));
            works[w].entries.push_back(std::move(entry));
        }
        ASSERT_GE(jobs.AddJob(
                      [](void* argument) {
                          auto* work = static_cast<Work*>(argument);
                          if (ZipArchive_Build(work->entries, "threads", &work->archive))
                              work->count = ZipArchive_Extract(
                                  work->archive.data(), work->archive.size(), "threads", "out",
                                  [work](std::string joined, std::vector<uint8_t> data) {
                                      work->extracted.emplace_back(std::move(joined), std::move(data));
                                  });
                          work->done.store(true, std::memory_order_release);
                      },
                      &works[w]),
                  0);
    }
    int churns = 0;
    auto allDone = [&] {
        for (const Work& w : works)
            if (!w.done.load(std::memory_order_acquire)) return false;
        return true;
    };
    while (!allDone() || churns < 100) {
        const int32_t index = Buffer_Create(64, eBufferKind_Grow, 1);
        ASSERT_GE(index, 0);
        Buffer_Get(index)->Resize(4096);
        EXPECT_TRUE(Buffer_FreeSlot(index));
        ++churns;
    }
    for (int w = 0; w < kWorks; ++w) {
        ASSERT_EQ(works[w].count, 4) << w;
        ASSERT_EQ(works[w].extracted.size(), 4u);
        for (int e = 0; e < 4; ++e) {
            EXPECT_EQ(works[w].extracted[size_t(e)].first, "out/" + works[w].entries[size_t(e)].name);
            EXPECT_EQ(works[w].extracted[size_t(e)].second, works[w].entries[size_t(e)].data);
        }
    }
    Buffer_DeleteAll();
}

