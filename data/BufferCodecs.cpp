// What buffers exchange with files and codecs: saving and loading raw
// bytes, zlib streams, digests and base64.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/Base64.h"
#include "data/Digest.h"
#include "data/IBuffer.h"

namespace {

// [o, o + s) of the used bytes; false when the range is empty.
bool UsedRange(int64_t used, int64_t* o, int64_t* s)
{
    // The used size is tested first because the clamp below would otherwise turn an offset into -1
    // for an empty buffer.
    if (used <= 0) return false;
    *o = std::max<int64_t>(*o, 0);
    // An offset past the end is pulled back to the last used byte instead of failing. With 10 used
    // bytes, offset 15 and size -1 become offset 9 and size 1.
    if (*o >= used) *o = used - 1;
    // A negative size asks for everything; the next line cuts it to what is left after the offset.
    if (*s < 0) *s = used;
    *s = std::min(*s, used - *o);
    return *s > 0;
}

// The range of a digest over the whole size; a wrap buffer's range runs
// around the end (capped at the largest buffer).
bool WholeRange(int64_t size, bool wrap, int64_t* o, int64_t* s)
{
    if (size <= 0) return false;
    // The double modulo brings negative offsets into the buffer: with size 10, offset -3 becomes
    // 7. The length may exceed the buffer size, in which case bytes are visited more than once.
    if (wrap) {
        *o = ((*o % size) + size) % size;
        if (*s < 0) *s = size;
        *s = std::min(*s, kBufferMaxSize);
        return *s > 0;
    }
    return UsedRange(size, o, s);
}

// Feeds a range to fn as contiguous pieces, restarting at byte 0 after the end. The offset must
// lie in [0, size), as WholeRange leaves it, or the loop would not advance properly. Size 10,
// offset 7 and length 15 give pieces of 3, 10 and 2 bytes.
template <typename Fn> void ForEachPiece(const uint8_t* data, int64_t size, int64_t o, int64_t s, Fn&& fn)
{
    while (s > 0) {
        const int64_t piece = std::min(s, size - o);
        fn(data + o, size_t(piece));
        s -= piece;
        o = 0;
    }
}

// The comparison is case-sensitive and looks only at the prefix.
bool IsUrl(const char* name) { return strncmp(name, "http://", 7) == 0 || strncmp(name, "https://", 8) == 0; }

} // namespace

// Goes by the used size, not the allocated one, so bytes never marked as used stay out of the
// file.
bool IBuffer::Save(const char* name, int64_t offset, int64_t size)
{
    const BufferFileHooks& h = g_BufferFileHooks;
    if (name == nullptr || h.resolveSave == nullptr || h.writeAll == nullptr) return false;
    std::string path;
    if (!h.resolveSave(name, "buffer_save", &path)) return false;
    // An empty range still writes a file of zero length, and the result is that of the write.
    if (!UsedRange(m_used, &offset, &size)) return h.writeAll(path.c_str(), nullptr, 0);
    return h.writeAll(path.c_str(), m_data + offset, size);
}

// Returns 1 once the file has been read, even when the offsets leave nothing to copy; 0 means no
// file could be found or read.
int32_t IBuffer::Load(const char* name, int64_t sourceOffset, int64_t sourceSize, int64_t destinationOffset)
{
    const BufferFileHooks& h = g_BufferFileHooks;
    if (name == nullptr || IsUrl(name) || h.readAll == nullptr || h.exists == nullptr) return 0;
    std::string path;
    // The save area is searched before the bundle, so a saved file hides a bundled one of the same
    // name.
    bool found = h.resolveSave != nullptr && h.resolveSave(name, "buffer_load", &path) && h.exists(path.c_str());
    if (!found) found = h.resolveBundle != nullptr && h.resolveBundle(name, &path) && h.exists(path.c_str());
    if (!found) return 0;
    int64_t length = 0;
    uint8_t* bytes = h.readAll(path.c_str(), &length);
    if (bytes == nullptr) return 0;
    // Unlike UsedRange, a source offset at or past the end copies nothing.
    if (length > 0 && sourceOffset < length) {
        // A negative size means the whole file and is then cut at its end: 100 bytes read from
        // offset 30 give 70.
        if (sourceSize < 0) sourceSize = length;
        sourceOffset = std::clamp<int64_t>(sourceOffset, 0, length - 1);
        int64_t n = std::min(sourceSize, length - sourceOffset);
        const uint8_t* src = bytes + sourceOffset;
        if (m_type == eBufferKind_Grow) {
            destinationOffset = std::clamp<int64_t>(destinationOffset, 0, kBufferMaxSize);
            // Keeps the end of the copy within the largest buffer, so the size handed to Resize
            // never exceeds it.
            n = std::min(n, kBufferMaxSize - destinationOffset);
            // Resize runs only when the data would pass the current end. m_data is read after it,
            // so the copy goes to the storage of the resized buffer.
            if (destinationOffset + n <= m_size || Resize(destinationOffset + n)) {
                memcpy(m_data + destinationOffset, src, size_t(n));
                UpdateUsed(destinationOffset + n);
            }
        } else if (m_size > 0) {
            // The m_size check above protects these modulo operations from dividing by zero.
            if (m_type == eBufferKind_Wrap) {
                destinationOffset = ((destinationOffset % m_size) + m_size) % m_size;
                // Each piece runs to the end of the buffer at most, then writing continues at 0.
                // With size 10, destination 8 and 15 bytes, the pieces are 2, 10 and 3, so later
                // bytes overwrite earlier ones.
                for (int64_t done = 0; done < n;) {
                    const int64_t piece = std::min(n - done, m_size - destinationOffset);
                    memcpy(m_data + destinationOffset, src + done, size_t(piece));
                    UpdateUsed(destinationOffset + piece);
                    destinationOffset = (destinationOffset + piece) % m_size;
                    done += piece;
                }
            } else {
                // Kinds that neither grow nor wrap drop whatever does not fit; a destination at or
                // past the end writes nothing.
                destinationOffset = std::max<int64_t>(destinationOffset, 0);
                if (destinationOffset < m_size) {
                    n = std::min(n, m_size - destinationOffset);
                    memcpy(m_data + destinationOffset, src, size_t(n));
                    UpdateUsed(destinationOffset + n);
                }
            }
        }
    }
    // The block from readAll belongs to this method, so that hook has to allocate with the engine
    // allocator.
    QV_FREE(bytes);
    return 1;
}

// Compresses a used range into a new engine-allocated block that the caller must free. Null with a
// length of 0 means an empty range or a failure.
uint8_t* IBuffer::Compress(int64_t offset, int64_t size, int64_t* outLength)
{
    *outLength = 0;
    if (!UsedRange(m_used, &offset, &size)) return nullptr;
    // For 1000 bytes this is 1000 + 10 + 12 = 1022.
    const uLong bound = uLong(size + size / 100 + 12);
    // The classic bound can be short of zlib's own for tiny inputs.
    const uLong capacity = std::max<uLong>(bound, compressBound(uLong(size)));
    auto* out = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(capacity));
    if (out == nullptr) return nullptr;
    z_stream z = {};
    // Window bits of 15 select the zlib header and trailer, which Decompress expects with the same
    // value.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        QV_FREE(out);
        return nullptr;
    }
    z.next_in = m_data + offset;
    z.avail_in = uInt(size);
    z.next_out = out;
    z.avail_out = uInt(capacity);
    // The output has room for the worst case, so one call with Z_FINISH must end the stream; any
    // other result counts as failure.
    const int result = deflate(&z, Z_FINISH);
    const int64_t produced = int64_t(z.total_out);
    deflateEnd(&z);
    if (result != Z_STREAM_END) {
        QV_FREE(out);
        return nullptr;
    }
    // Gives back the unused tail. If the shrink fails, the old block is still valid and is
    // returned instead.
    auto* shrunk = static_cast<uint8_t*>(QV_REALLOC(out, size_t(std::max<int64_t>(produced, 1))));
    *outLength = produced;
    return shrunk != nullptr ? shrunk : out;
}

// Inflates the used bytes from the start of the buffer. The caller frees the returned block, which
// may be larger than outLength.
uint8_t* IBuffer::Decompress(int64_t* outLength)
{
    *outLength = 0;
    if (m_data == nullptr || m_used <= 0) return nullptr;
    z_stream z = {};
    int result = inflateInit2(&z, 15);
    if (result != Z_OK) {
        QV_DEBUG_LOG("inflateInit failed with error:%d\n", result);
        return nullptr;
    }
    // The first guess is twice the input, within 8192 and the largest buffer: 3000 used bytes
    // start with 8192, 10000 with 20000.
    const int64_t step = std::min(std::max<int64_t>(8192, 2 * m_used), kBufferMaxSize);
    int64_t capacity = step;
    auto* out = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(size_t(capacity)));
    if (out == nullptr) {
        inflateEnd(&z);
        return nullptr;
    }
    z.next_in = m_data;
    z.avail_in = uInt(m_used);
    z.next_out = out;
    z.avail_out = uInt(capacity);
    for (;;) {
        result = inflate(&z, Z_NO_FLUSH);
        // Input after the end of the stream is left unread.
        if (result == Z_STREAM_END) break;
        if (result == Z_OK && z.avail_out == 0) {
            // The output never passes the largest buffer (no zip bombs).
            if (capacity >= kBufferMaxSize) {
                QV_DEBUG_LOG("inflate failed with error:%d %s\n", Z_BUF_ERROR, "output exceeds the largest buffer");
                QV_FREE(out);
                inflateEnd(&z);
                return nullptr;
            }
            // Doubling keeps the copies of a large output linear in its size.
            const int64_t grown = std::min(std::max(capacity + step, 2 * capacity), kBufferMaxSize);
            auto* bigger = static_cast<uint8_t*>(QV_REALLOC(out, size_t(grown)));
            // A failed realloc leaves the old block allocated, so it is freed here.
            if (bigger == nullptr) {
                QV_FREE(out);
                inflateEnd(&z);
                return nullptr;
            }
            out = bigger;
            // The block may have moved, so the write position is rebuilt from the old capacity,
            // before capacity is updated. Growing 8192 to 16384 resumes at byte 8192 with 8192
            // free.
            z.next_out = out + capacity;
            z.avail_out = uInt(grown - capacity);
            capacity = grown;
            continue;
        }
        // Output space remains, so inflate is called again; once it can make no progress it
        // returns Z_BUF_ERROR, which leaves the loop.
        if (result == Z_OK) continue;
        // Z_BUF_ERROR with input left means truncated data.
        QV_DEBUG_LOG("inflate failed with error:%d %s\n", result == Z_OK ? Z_BUF_ERROR : result, z.msg ? z.msg : "");
        QV_FREE(out);
        inflateEnd(&z);
        return nullptr;
    }
    *outLength = int64_t(z.total_out);
    inflateEnd(&z);
    return out;
}

void IBuffer::Base64Encode(RValue* result, int64_t offset, int64_t size)
{
    if (result == nullptr) return;
    if (!UsedRange(m_used, &offset, &size)) {
        RValue_SetString(result, "");
        return;
    }
    // Room for the padded text and its terminator: 10 bytes reserve 13 + 4 + 1 = 18, while the
    // text needs 16 + 1.
    const size_t area = size_t(4 * size / 3 + 4) + 1;
    auto* text = static_cast<char*>(QV_ALLOC_NOCLEAR(area));
    if (text == nullptr) {
        RValue_SetString(result, "");
        return;
    }
    if (base64_encode(m_data + offset, size_t(size), text, area)) RValue_SetString(result, text);
    else RValue_SetString(result, "");
    QV_FREE(text);
}

int32_t IBuffer::Base64Decode(const char* text, int64_t destinationOffset, int64_t count)
{
    if (text == nullptr) return 0;
    const int64_t size = base64_decode_size(text);
    // Text that decodes to nothing returns 0 and leaves the buffer untouched.
    if (size <= 0) return 0;
    auto* bytes = static_cast<uint8_t*>(QV_ALLOC(size_t(size)));
    if (bytes == nullptr) return 0;
    base64_decode(text, size_t(size), bytes, false);
    // Grow buffers and those of size 0 set the first flag, wrap buffers the second.
    Buffer_CopyRegion(this, bytes, size, 0, count, destinationOffset, m_type == eBufferKind_Grow || m_size == 0,
                      m_type == eBufferKind_Wrap, false);
    QV_FREE(bytes);
    return 1;
}

// Digests cover the allocated size, not the used size that Save and Compress go by. A buffer of
// size 0 leaves result unchanged.
void IBuffer::MD5(RValue* result, int64_t offset, int64_t size)
{
    if (result == nullptr || m_size <= 0) return;
    MD5Context c;
    MD5_Init(&c);
    if (WholeRange(m_size, m_type == eBufferKind_Wrap, &offset, &size))
        ForEachPiece(m_data, m_size, offset, size, [&](const uint8_t* p, size_t n) { MD5_Update(&c, p, n); });
    MD5_Final(&c);
    char hex[33];
    Digest_Hex(c.digest, 16, hex);
    RValue_SetString(result, hex);
}

// Unlike MD5, a buffer of size 0 still yields a string, the digest of no input.
void IBuffer::SHA1(RValue* result, int64_t offset, int64_t size)
{
    if (result == nullptr) return;
    SHA1Context c;
    SHA1_Init(&c);
    if (WholeRange(m_size, m_type == eBufferKind_Wrap, &offset, &size))
        ForEachPiece(m_data, m_size, offset, size, [&](const uint8_t* p, size_t n) { SHA1_Update(&c, p, n); });
    SHA1_Final(&c);
    char hex[41];
    // Each word fills 8 digits plus a terminator that the next word overwrites; the last
    // terminator lands in hex[40].
    for (int i = 0; i < 5; ++i) snprintf(hex + 8 * i, 9, "%08x", c.state[i]);
    RValue_SetString(result, hex);
}

void IBuffer::CRC32(RValue* result, int64_t offset, int64_t size)
{
    if (result == nullptr) return;
    // The register carries over from piece to piece and is returned without a final inversion
    // here. An empty range therefore gives 4294967295, which a double holds exactly.
    uint32_t crc = 0xFFFFFFFFu;
    if (WholeRange(m_size, m_type == eBufferKind_Wrap, &offset, &size))
        ForEachPiece(m_data, m_size, offset, size, [&](const uint8_t* p, size_t n) { crc = CRC32_Register(crc, p, n); });
    RValue_SetReal(result, double(crc));
}
