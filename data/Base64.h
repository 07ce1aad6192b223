// Base64 with the standard alphabet, '=' padding and no line breaks.
#pragma once

#include <cstddef>
#include <cstdint>

// Characters of the encoding of n bytes (without the zero byte).
inline size_t base64_encoded_length(size_t n) { return (n + 2) / 3 * 4; }

// Writes the text and a zero byte into area; when they do not fit, reports
// through the script error channel, writes nothing and returns false.
bool base64_encode(const uint8_t* bytes, size_t length, char* area, size_t areaLength);
// Decodes up to the first '=' or character outside the alphabet, storing
// at most areaLength bytes; with terminate, a zero byte follows the data
// when room remains. → bytes decoded (including any not stored).
size_t base64_decode(const char* text, size_t areaLength, uint8_t* area, bool terminate);
// Bytes the text decodes to, counting its groups of four characters.
int64_t base64_decode_size(const char* text);
