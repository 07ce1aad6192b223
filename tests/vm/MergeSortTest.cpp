/*
 * Runs the same sort twice, once through MergeSort with a callback and once through
 * MergeSortSteps, which hands out each pair and waits for its answer. Both sort indices into one
 * shared key vector, and a Recorder on each side logs the pairs asked and computes the answers.
 * The logs and the final index arrays must match.
 */
#include "vm/MergeSort.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<int32_t, int32_t>>;

// An answer for each comparison of keys x and y, the n-th comparison of a sort.
using Order = bool (*)(int32_t x, int32_t y, uint32_t n);

// The "inconsistent" order looks only at the comparison number, so both sorts get the same answers
// as long as they ask in step.
uint32_t Mix(uint32_t v)
{
    v ^= v >> 16;
    v *= 0x45d9f3bu;
    v ^= v >> 16;
    return v;
}

// The operands are indices, not keys, so the log tells equal keys apart. It is read after the
// sort, so the sort must call this object and not a copy.
struct Recorder {
    const std::vector<int32_t>* keys;
    Order order;
    Pairs pairs;
    bool operator()(int32_t x, int32_t y)
    {
        pairs.emplace_back(x, y);
        // Counted after the append, so the first comparison is number 1.
        return order((*keys)[x], (*keys)[y], static_cast<uint32_t>(pairs.size()));
    }
};

// The steps ask for exactly the comparisons MergeSort makes, in its order,
// and end with its permutation, whatever the answers (an inconsistent order
// included), over sizes around the insertion runs and the merge widths.
TEST(MergeSortSteps, AskWhatMergeSortAsksAndEndTheSame)
{
    const std::pair<const char*, Order> orders[] = {
        {"ascending", [](int32_t x, int32_t y, uint32_t) { return x > y; }},
        {"descending", [](int32_t x, int32_t y, uint32_t) { return x < y; }},
        {"always after", [](int32_t, int32_t, uint32_t) { return true; }},
        {"never after", [](int32_t, int32_t, uint32_t) { return false; }},
        {"inconsistent", [](int32_t, int32_t, uint32_t n) { return (Mix(n) & 1u) != 0; }},
    };
    for (const int64_t n : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 48, 100, 257}) {
        std::vector<int32_t> keys(static_cast<size_t>(n));
        // Keys lie in 0 to 22, so sizes from 31 up must contain equal keys.
        for (int64_t i = 0; i < n; ++i)
            keys[static_cast<size_t>(i)] = static_cast<int32_t>(Mix(static_cast<uint32_t>(i) + 7) % 23);
        for (const auto& [name, order] : orders) {
            for (const bool fused : {false, true}) {
                SCOPED_TRACE(std::string(name) + " n=" + std::to_string(n) + (fused ? " AnswerNext" : " Answer+Next"));
                std::vector<int32_t> want(static_cast<size_t>(n)), wantTmp(static_cast<size_t>(n));
                for (int64_t i = 0; i < n; ++i) want[static_cast<size_t>(i)] = static_cast<int32_t>(i);
                // Copied before MergeSort reorders want, so both sorts start from 0, 1, 2 and so
                // on.
                std::vector<int32_t> got = want, gotTmp(static_cast<size_t>(n));
                Recorder reference{&keys, order, {}};
                MergeSort(want.data(), wantTmp.data(), n, reference);

                Recorder asked{&keys, order, {}};
                MergeSortSteps<int32_t> steps(got.data(), gotTmp.data(), n);
                int32_t x = -1, y = -1;
                bool more = steps.Next(&x, &y);
                while (more) {
                    const bool after = asked(x, y);
                    if (fused) {
                        more = steps.AnswerNext(after, &x, &y);
                    } else {
                        steps.Answer(after);
                        more = steps.Next(&x, &y);
                    }
                }
                EXPECT_EQ(asked.pairs, reference.pairs);
                EXPECT_EQ(got, want);
                // A finished sort must keep answering false when asked again.
                EXPECT_FALSE(steps.Next(&x, &y));
            }
        }
    }
}

} // namespace
