// Shared by the loader tests and the fuzz harness.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Inputs that loaded completely and went on to the game preparation.
extern int g_LoaderFuzzPrepared;
