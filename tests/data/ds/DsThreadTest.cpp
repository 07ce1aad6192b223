// Result maps built on worker threads while the main thread runs ds_map
// builtins: every map is published whole, under its own index.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/ds/DsMap.h"
#include "tests/data/ds/DsFixture.h"

using dstest::DsTest;
using dstest::g_Messages;

namespace {

// Four workers build maps through the C++ calls while the main thread creates, fills and destroys
// others through the builtins. Once the workers are joined, each recorded index must be unique and
// lead to a map with its maker's values.
class DsThreads : public DsTest {};

TEST_F(DsThreads, FourThreadsCreateMapsWhileBuiltinsRun)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    std::vector<std::vector<int32_t>> made(kThreads);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &made, &done] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = "t" + std::to_string(t);
                // The id encodes its maker: thread 2 at i = 7 stores 20007, and i stays below
                // 10000, so ids never collide.
                const int32_t m = CreateDsMap(2, "id", double(t * 10000 + i), nullptr, "who", 0.0, text.c_str());
                DsMap_AddReal(m, "extra", double(i));
                // Each worker appends only to its own inner vector and the outer one is already
                // sized, so no lock is needed.
                made[size_t(t)].push_back(m);
            }
            done.fetch_add(1);
        });
    // The main thread makes, fills and destroys maps of its own meanwhile.
    int rounds = 0;
    // Runs until all workers finish, and for at least 50 rounds even if they finish early.
    while (done.load() < kThreads || rounds < 50) {
        const RValue m = Call("ds_map_create", {});
        for (int k = 0; k < 8; ++k) Call("ds_map_set", {m, R(k), R(k)});
        EXPECT_EQ(Num("ds_map_size", {m}), 8);
        Call("ds_map_destroy", {m});
        ++rounds;
    }
    // The join must come before made is read below.
    for (std::thread& th : threads) th.join();
    std::set<int32_t> seen;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            const int32_t index = made[size_t(t)][size_t(i)];
            EXPECT_TRUE(seen.insert(index).second) << "index handed out twice: " << index;
            const CDS_Map* m = DsMap_Get(index);
            ASSERT_NE(m, nullptr);
            // The entries are id, who and extra.
            EXPECT_EQ(m->Size(), 3);
            EXPECT_EQ(m->FindString("id")->value.real, double(t * 10000 + i));
            EXPECT_STREQ(m->FindString("who")->value.str->text, ("t" + std::to_string(t)).c_str());
        }
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

} // namespace
