// Checksums of shader bytecode containers. The container's 16-byte checksum
// is MD5's compression function run over everything after the checksum
// field, with a final block laid out differently from plain MD5: the bit
// count comes first and (bit count >> 2) | 1 last. Loaders refuse a
// container whose checksum does not match, so every container the writer
// makes goes through here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qvshader {

using Digest = std::array<uint8_t, 16>;

// Plain MD5 (for the known-answer tests of the shared compression function).
Digest Md5(const void* data, size_t size);

// The container variant over `size` bytes (the bytes after offset 20 of a
// container). Only the low 32 bits of the bit count enter the last block, as
// in the format.
Digest ContainerDigest(const void* data, size_t size);

// Writes the checksum of a whole container (at least 20 bytes) into bytes
// 4..19. Returns false for a shorter buffer.
bool StampContainerChecksum(uint8_t* container, size_t size);

} // namespace qvshader
