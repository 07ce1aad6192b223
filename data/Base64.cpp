/*
 * Converts bytes to Base64 text and back. One alphabet string drives both directions: the encoder
 * indexes it, and a reverse table built from it during static initialisation serves the decoder
 * and the size calculation. Nothing here allocates; callers supply the output area and its length.
 */
#include "data/Base64.h"

#include <cstring>

#include "vm/Error.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
    int8_t v[256];
    DecodeTable()
    {
        // -1 marks characters outside the alphabet, '=' and the zero byte included, so one sign
        // test ends decoding at padding or at the end of the text.
        memset(v, -1, sizeof v);
        for (int i = 0; i < 64; ++i) v[uint8_t(kAlphabet[i])] = int8_t(i);
    }
};
const DecodeTable g_Decode;

} // namespace

bool base64_encode(const uint8_t* bytes, size_t n, char* area, size_t areaLength)
{
    const size_t encoded = base64_encoded_length(n);
    // The extra 1 is the zero byte: 3 input bytes need 4 characters and so 5 bytes of area.
    if (area == nullptr || encoded + 1 > areaLength) {
        VM_Error("base64_encode:: error too small a buffer passed in to base64_encode, encoded size %d, buffer size %d\n",
                 int32_t(encoded), int32_t(areaLength));
        return false;
    }
    char* out = area;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
        out += 4;
    }
    if (i < n) {
        const bool two = i + 1 < n;
        const uint32_t v = uint32_t(bytes[i]) << 16 | (two ? uint32_t(bytes[i + 1]) << 8 : 0);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = two ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    *out = 0;
    return true;
}

size_t base64_decode(const char* text, size_t areaLength, uint8_t* area, bool terminate)
{
    if (text == nullptr) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    size_t produced = 0;
    auto put = [&](uint8_t b) {
        if (produced < areaLength) area[produced] = b;
        ++produced;
    };
    uint32_t group = 0;
    int32_t count = 0;
    for (;; ++p) {
        const int8_t v = g_Decode.v[*p];
        if (v < 0) break;
        group = group << 6 | uint32_t(v);
        if (++count == 4) {
            put(uint8_t(group >> 16));
            put(uint8_t(group >> 8));
            put(uint8_t(group));
            group = 0;
            count = 0;
        }
    }
    // Two leftover characters carry 12 bits, of which the low 4 are dropped: "QQ" gives 16 << 6 |
    // 16 = 1040, and 1040 >> 4 = 65. A single leftover character yields no byte.
    if (count == 2) {
        put(uint8_t(group >> 4));
    } else if (count == 3) {
        put(uint8_t(group >> 10));
        put(uint8_t(group >> 2));
    }
    if (terminate && produced < areaLength) area[produced] = 0;
    return produced;
}

int64_t base64_decode_size(const char* text)
{
    if (text == nullptr) return 0;
    const size_t length = strlen(text);
    if (length == 0) return 0;
    const size_t groups = (length + 3) / 4;
    const char* last = text + (groups - 1) * 4;
    int64_t valid = 0;
    for (const char* c = last; *c != 0 && c < last + 4; ++c) {
        if (g_Decode.v[uint8_t(*c)] < 0) break;
        ++valid;
    }
    // Earlier groups count as full without being checked; k valid characters in the last one give
    // k - 1 bytes. "QUJDRA==" has 2 groups and 2 valid characters at the end: 3 + 1 = 4.
    return 3 * int64_t(groups - 1) + (valid > 0 ? valid - 1 : 0);
}
