// The long run of the collector's randomised graphs (the test suite runs a
// short fixed list of seeds): many seeds, many steps each, with and without
// the free thread, every collection checked against the shadow model. Build
// it in a sanitizer tree too to run it under ASan.
//
// Usage: GcGraphSoak [seeds] [steps per seed] [first seed]
//        (defaults 40, 50000, 1000; every fourth seed runs with the free thread)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/gc/GCGraphFuzz.h"

int main(int argc, char** argv)
{
    const int seeds = argc > 1 ? atoi(argv[1]) : 40;
    const int steps = argc > 2 ? atoi(argv[2]) : 50000;
    const unsigned long long first = argc > 3 ? strtoull(argv[3], nullptr, 10) : 1000;
    gcfuzz::Prepare();
    const auto start = std::chrono::steady_clock::now();
    gcfuzz::Report total;
    int failed = 0;
    for (int i = 0; i < seeds; ++i) {
        gcfuzz::Options options;
        options.seed = first + static_cast<unsigned long long>(i);
        options.steps = steps;
        options.freeThread = i % 4 == 3;
        const gcfuzz::Report r = gcfuzz::Run(options);
        if (!r.ok) {
            ++failed;
            printf("FAILED: %s\n", r.failure.c_str());
        }
        total.collections += r.collections;
        total.incrementalSteps += r.incrementalSteps;
        total.stores += r.stores;
        total.removals += r.removals;
        total.created += r.created;
        total.freed += r.freed;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%d seeds x %d steps in %.1f s: %lld forced/full collections, %lld incremental steps, %lld stores, "
           "%lld removals, %lld objects made, %lld freed; %d failed\n",
           seeds, steps, seconds, static_cast<long long>(total.collections),
           static_cast<long long>(total.incrementalSteps), static_cast<long long>(total.stores),
           static_cast<long long>(total.removals), static_cast<long long>(total.created),
           static_cast<long long>(total.freed), failed);
    return failed == 0 ? 0 : 1;
}
