// What the shader builtins need of the binary buffers: the bytes and size of
// a live buffer by index (false for none). The buffer table by default.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"

using ShaderBufferLookup = bool (*)(int32_t index, const uint8_t** data, uint64_t* size);
extern ShaderBufferLookup g_ShaderBufferLookup;

// The implementation of one of the shader builtins by name (tests).
BuiltinImpl ShaderBuiltin_Find(const char* name);
