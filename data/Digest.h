// MD5, SHA-1 and CRC-32 of byte ranges, shared by the buffer digests, the
// string digest builtins and the network handshakes.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5Context {
    uint32_t count[2]; // bit count, low word first
    uint32_t state[4];
    uint8_t block[64];
    uint8_t digest[16];
};
void MD5_Init(MD5Context* context);
void MD5_Update(MD5Context* context, const void* bytes, size_t length);
// Pads, appends the length and leaves the digest in context->digest.
void MD5_Final(MD5Context* context);
void MD5_Transform(uint32_t state[4], const uint8_t block[64]);

struct SHA1Context {
    uint32_t state[5];
    uint32_t lengthLow, lengthHigh; // message length in bits
    int32_t index; // bytes in block
    uint8_t block[64];
    bool computed;
    bool corrupted; // the length overflowed 64 bits: nothing more is hashed
};
void SHA1_Init(SHA1Context* context);
void SHA1_Update(SHA1Context* context, const void* bytes, size_t length);
// Pads and leaves the result in context->state.
void SHA1_Final(SHA1Context* context);
void SHA1_ProcessBlock(SHA1Context* context);
// Blocks run on the processor's SHA instructions when it has them. Tests
// force the portable routine to compare the two; → false when the
// processor has none (both settings then run the portable one).
bool SHA1_UsePortable(bool portable);

// The reflected-polynomial register run over bytes, without the final
// inversion: start with 0xFFFFFFFF.
uint32_t CRC32_Register(uint32_t crc, const void* bytes, size_t length);

// Lowercase hex of bytes into out (2 × length characters and a zero).
void Digest_Hex(const uint8_t* bytes, size_t length, char* out);
