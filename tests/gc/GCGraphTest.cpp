// Randomised graphs against the shadow model, on a fixed list of seeds; the
// long run is bench/GcGraphSoak.

#include <gtest/gtest.h>

#include "GCFixture.h"
#include "GCGraphFuzz.h"

using gctest::GCFixture;

namespace {

class CollectorGraphs : public GCFixture {};
class FreeThreadGraphs : public GCFixture {};

TEST_F(CollectorGraphs, RandomStoresRemovalsAndCollectionsAgreeWithTheModel)
{
    for (uint64_t seed : {1u, 2u, 3u, 5u, 13u, 19u, 21u, 34u, 51u, 55u, 89u, 144u}) {
        gcfuzz::Options options;
        options.seed = seed;
        options.steps = 3000;
        const gcfuzz::Report r = gcfuzz::Run(options);
        ASSERT_TRUE(r.ok) << r.failure;
        // The mix must have exercised every kind of event.
        EXPECT_GT(r.collections, 0) << seed;
        EXPECT_GT(r.incrementalSteps, 0) << seed;
        EXPECT_GT(r.removals, 0) << seed;
        EXPECT_GT(r.freed, 0) << seed;
    }
}

TEST_F(FreeThreadGraphs, RandomGraphsWithTheFreeThreadAgreeWithTheModel)
{
    for (uint64_t seed : {7u, 8u, 16u, 17u}) {
        gcfuzz::Options options;
        options.seed = seed;
        options.steps = 3000;
        options.freeThread = true;
        const gcfuzz::Report r = gcfuzz::Run(options);
        ASSERT_TRUE(r.ok) << r.failure;
        EXPECT_GT(r.freed, 0) << seed;
    }
    EXPECT_GT(GC_FreeBatchesPosted(), 0) << "incremental collections handed batches to the free thread";
}

} // namespace
