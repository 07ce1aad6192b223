// Typed values of the save streams (layers, cameras) written to and read
// from an IBuffer: signed and unsigned 32-bit integers, 32-bit floats and
// zero-terminated texts, little-endian at the buffer's alignment. A float is
// stored as its 4 IEEE bytes through the buffer's 32-bit integer item, which
// lays it out exactly as a float item would.
#pragma once

#include <cstdint>

class IBuffer;

namespace SaveStream {

bool WriteS32(IBuffer* b, int32_t v);
bool WriteU32(IBuffer* b, uint32_t v);
bool WriteF32(IBuffer* b, float v);
// A null text is written as the one-character text whose code is 4.
bool WriteString(IBuffer* b, const char* text);

// False (out untouched) when the buffer holds too few bytes.
bool ReadS32(IBuffer* b, int32_t* out);
bool ReadU32(IBuffer* b, uint32_t* out);
bool ReadF32(IBuffer* b, float* out);
// A count of entries that each take at least `entryBytes`: false when it is
// negative or the bytes left cannot hold that many (checked before anything
// is sized from it).
bool ReadCount(IBuffer* b, int64_t entryBytes, int32_t* n);
// An engine-allocated copy, or null when no terminated text remains.
char* ReadString(IBuffer* b);

} // namespace SaveStream
