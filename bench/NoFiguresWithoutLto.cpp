// Linked into the benchmarks of a release tree configured with
// -DQV_BENCH_LTO=OFF (what scripts/test.sh does to keep the test command
// short): their code is the libraries' plain object code, not the engine's
// link-time optimised build, so any figure they printed would mislead. They
// still build and link; run them only after reconfiguring.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct RefuseFigures {
    RefuseFigures() {
        const char* ok = std::getenv("QV_BENCH_WITHOUT_LTO");
        if (ok != nullptr && std::strcmp(ok, "1") == 0) return;
        std::fputs("This benchmark was linked without link-time optimisation (a build check\n"
                   "of the test command); its figures would not stand for the engine.\n"
                   "Rebuild it first: cmake --preset release -DQV_BENCH_LTO=ON &&\n"
                   "cmake --build build/release --target <benchmark>\n"
                   "(QV_BENCH_WITHOUT_LTO=1 runs it anyway.)\n",
                   stderr);
        std::_Exit(2);
    }
};

const RefuseFigures refuseFigures;

} // namespace
