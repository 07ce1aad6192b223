// The threaded first-failure walk: whichever thread finds a failure first,
// the lowest failing item is the one reported, with that thread's state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/FirstFailure.h"

namespace {

struct Seen {
    int64_t last = -1; // the item this thread checked last
};

int64_t Walk(int64_t count, int64_t slowBad, int64_t fastBad, int64_t* reportedState)
{
    return FindFirstFailure<Seen>(
        count,
        [&](int64_t i, Seen& s) {
            s.last = i;
            if (i == slowBad) {
                // Found late: other threads meet the later failure first.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return false;
            }
            return i != fastBad;
        },
        [&](int64_t i, Seen& s) { *reportedState = s.last == i ? i : -2; });
}

} // namespace

TEST(FirstFailureTest, TheLowestFailingItemWinsWhicheverThreadFindsItFirst)
{
    struct Case {
        int64_t count, slowBad, fastBad, expected;
    };
    const Case cases[] = {
        {200000, 700, 190000, 700},   // threads: the slow early failure still wins
        {200000, -1, 190000, 190000}, // one failure only
        {200000, -1, -1, -1},         // none
        {100, 70, 30, 30},            // too few items for threads
        {0, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        int64_t state = -3;
        EXPECT_EQ(Walk(c.count, c.slowBad, c.fastBad, &state), c.expected);
        // The state handed back is the one of the thread that checked it.
        EXPECT_EQ(state, c.expected >= 0 ? c.expected : -3);
    }
}
