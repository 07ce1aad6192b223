// The loader's fuzz entry, shared by the libFuzzer target and the loader tests
// that run a corpus of mutated files through it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Inputs that loaded completely and went on to the game preparation.
extern int g_LoaderFuzzPrepared;
// Undoes the settings the entry makes on its first input (quiet output, no
// message boxes, the engine's chunk readers, the fatal-exit hook), for a test
// process that goes on to other tests; the next input makes them again.
void LoaderFuzz_Release();
