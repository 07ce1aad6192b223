// Randomised object graphs against a shadow model: random stores, removals,
// roots and collections of every generation (forced and incremental), with
// the model's reachability as the oracle. Shared by the collector tests
// (fixed seeds) and the long run in bench/.
#pragma once

#include <cstdint>
#include <string>

namespace gcfuzz {

struct Options {
    uint64_t seed = 1;
    int32_t steps = 2000;
    // Non-forced collections hand their dead to the free thread.
    bool freeThread = false;
    // Nodes kept at most; stores of new nodes stop above it.
    int32_t maxNodes = 80;
};

struct Report {
    bool ok = true;
    std::string failure; // the first broken rule, with the step it was seen at
    int64_t collections = 0;
    int64_t incrementalSteps = 0;
    int64_t stores = 0;
    int64_t removals = 0;
    int64_t created = 0;
    int64_t freed = 0;
};

// Prepares the name tables and the collector for a run (idempotent) and
// installs the weak-reference hook the driver watches deaths through.
void Prepare();
// One run. Leaves nothing reachable behind: the run's roots are removed and a
// full collection reclaims its objects.
Report Run(const Options& options);

} // namespace gcfuzz
