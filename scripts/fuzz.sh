#!/usr/bin/env bash
# Runs one fuzz target of the game-file readers with libFuzzer:
#
#     scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#     scripts/fuzz.sh --seeds          # rewrites the checked-in seed corpora
#     scripts/fuzz.sh --replay         # builds every target, replays its seeds
#                                      # and regressions once (the test suite)
#
# TARGET is fuzz_loader, fuzz_options, fuzz_saved_globals, fuzz_vector, fuzz_buffer,
# fuzz_ini, fuzz_bytecode
# (whose seeds are assembled programs, kept as they are), or an image
# decoder's fuzz_png, fuzz_jpeg, fuzz_gif or fuzz_qoif (small images, kept
# as they are too), or fuzz_ogg and fuzz_wav (short sox tones). The clang build
# goes to build/fuzz. New inputs collect in build/fuzz/corpus/TARGET (the
# checked-in seeds and regressions are read, never written); a crash leaves
# its input in build/fuzz/findings/ — once fixed, copy it to
# tests/fuzz/regressions/TARGET/ so the test suite replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ "${1:-}" == "--seeds" ]]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target fuzz_seedgen
    for t in fuzz_loader fuzz_options fuzz_saved_globals fuzz_vector; do rm -f "tests/fuzz/corpus/$t"/*; done
    build/release/tests/fuzz/fuzz_seedgen tests/fuzz/corpus
    exit 0
fi

# Every target of tests/fuzz/CMakeLists.txt.
all_targets() {
    sed -n 's/^ *qv_fuzz_target(\(fuzz_[a-z_]*\) .*/\1/p' tests/fuzz/CMakeLists.txt
    for d in png jpeg gif qoif ogg wav; do echo "fuzz_$d"; done
}

configure() {
    build=$root/build/fuzz
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
        -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
}

if [[ "${1:-}" == "--replay" ]]; then
    configure
    mapfile -t targets < <(all_targets)
    cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
    for t in "${targets[@]}"; do
        dirs=()
        for d in "tests/fuzz/corpus/$t" "tests/fuzz/regressions/$t"; do [[ -d $d ]] && dirs+=("$d"); done
        echo "=== replay $t"
        # -runs=0: every input once, no new ones.
        supp=""; [[ $t == fuzz_ogg ]] && supp="suppressions=$root/tests/fuzz/vorbisfile.supp"
        LSAN_OPTIONS=$supp "$build/tests/fuzz/$t" -runs=0 -rss_limit_mb=4096 "${dirs[@]}" 2>&1 | tail -n 2
        [[ ${PIPESTATUS[0]} -eq 0 ]] || { echo "replay of $t failed" >&2; exit 1; }
    done
    exit 0
fi

if [[ $# -lt 2 ]]; then
    echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
    exit 2
fi
target=$1
seconds=$2
shift 2

# libFuzzer comes with clang's runtime libraries.
if ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    if [[ $(id -u) -eq 0 ]]; then apt-get install -y clang-14 libclang-rt-14-dev
    else sudo apt-get install -y clang-14 libclang-rt-14-dev; fi
fi

configure
cmake --build "$build" --target "$target"

corpus=$build/corpus/$target
mkdir -p "$corpus" "$build/findings"
# Targets without findings yet have no regressions folder (libFuzzer stops at
# a folder that is missing).
inputs=("$corpus")
for d in "tests/fuzz/corpus/$target" "tests/fuzz/regressions/$target"; do [[ -d $d ]] && inputs+=("$d"); done
# A leak inside the Ogg Vorbis decoding library itself is not ours to find.
if [[ $target == fuzz_ogg ]]; then export LSAN_OPTIONS=suppressions=$root/tests/fuzz/vorbisfile.supp; fi
exec "$build/tests/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" "$@" "${inputs[@]}"
