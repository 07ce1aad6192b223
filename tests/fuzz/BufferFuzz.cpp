// Binary buffers driven by bytes: the first bytes make a buffer (kind, size,
// alignment), the rest is a list of operations with their arguments (typed
// writes and reads, peeks and pokes, seeks, fills, copies, resizes, base64,
// digests, compression and decompression of what the buffer holds). After
// every operation the position and used size stay inside the buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/IBuffer.h"
#include "vm/Error.h"
#include "vm/RValue.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    int64_t Small(int64_t range) { return int64_t((Byte() | uint32_t(Byte()) << 8) % uint64_t(range)); }
    // Offsets and counts: mostly near the buffer, sometimes far outside it.
    int64_t Offset(int64_t size)
    {
        const uint8_t how = Byte();
        if (how < 200) return Small(size + 17) - 8;
        const int64_t far[] = {INT64_MIN, INT64_MAX, -1, kBufferMaxSize, kBufferMaxSize + 1, INT32_MAX, INT32_MIN};
        return far[how % 7];
    }
    RValue Value()
    {
        RValue v;
        RValue_SetUndefined(&v);
        const uint8_t kind = Byte();
        if (kind % 4 == 0) {
            std::string text;
            for (int n = Byte() % 24; n > 0; --n) text += char(Byte());
            RValue_SetString(&v, text.c_str());
        } else if (kind % 4 == 1) {
            RValue_SetInt32(&v, int32_t(uint32_t(Byte()) << 24 | uint32_t(Byte()) << 8 | Byte()));
        } else {
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = bits << 8 | Byte();
            double d;
            memcpy(&d, &bits, 8);
            RValue_SetReal(&v, kind % 4 == 2 ? d : double(int64_t(bits) >> 40));
        }
        return v;
    }
};

// Fills, copies, digests and base64 run around a wrap buffer for as long as
// they are asked to, up to the 2 GiB cap: seconds each, so lengths over a
// wrap buffer stay within 64 laps here.
int64_t Laps(const IBuffer& b, int64_t length)
{
    if (b.BufferType() != eBufferKind_Wrap) return length;
    return std::min<int64_t>(length, 64 * (int64_t(b.BufferSize()) + 1));
}

// A grow buffer grows to whatever place is written, up to 2 GiB: places in
// one stay within 1 MiB here so that runs keep to the memory limit.
int64_t Room(const IBuffer& b, int64_t offset)
{
    if (b.BufferType() != eBufferKind_Grow) return offset;
    return std::min<int64_t>(offset, 1 << 20);
}

void Check(const IBuffer& b)
{
    if (b.UsedSize() > b.BufferSize()) __builtin_trap();
    if (b.BufferSize() > uint64_t(kBufferMaxSize)) __builtin_trap();
    if (b.BufferSize() > 0 && b.DataBlock() == nullptr) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        Output::SetStdoutSink([](const char*, size_t) {});
        VM_SetErrorThrowHook([](const VMErrorReport&) {}, [] { return true; });
        return true;
    }();
    (void)ready;
    Reader in{data, size};
    const int32_t kind = in.Byte() % 5;
    const int64_t bufferSize = in.Small(4096);
    const int32_t alignment = 1 + in.Byte() % 16;
    IBuffer* b = kind == eBufferKind_Fast ? new CFastBuffer(bufferSize, alignment) : new IBuffer(bufferSize, kind, alignment);
    IBuffer other(in.Small(256), in.Byte() % 3, 1);
    for (int steps = 0; in.More() && steps < 256; ++steps) {
        const int64_t limit = int64_t(b->BufferSize()) + 1;
        const uint8_t op = in.Byte() % 16;
        const int32_t type = in.Byte() % 15;
        RValue out;
        RValue_SetUndefined(&out);
        switch (op) {
        case 0:
        case 1: {
            RValue v = in.Value();
            b->Write(type, &v);
            RValue_Free(&v);
            break;
        }
        case 2:
        case 3: b->Read(type, &out); break;
        case 4: b->Peek(in.Offset(limit), type, &out); break;
        case 5: {
            RValue v = in.Value();
            b->Poke(in.Offset(limit), type, &v);
            RValue_Free(&v);
            break;
        }
        case 6: b->Seek(in.Byte() % 3, Room(*b, in.Offset(limit))); break;
        case 7: {
            RValue v = in.Value();
            const int64_t offset = in.Offset(limit), length = Laps(*b, in.Offset(limit));
            b->Fill(offset, length, type, &v, -1, in.Byte() & 1);
            RValue_Free(&v);
            break;
        }
        case 8: {
            const int64_t from = in.Offset(limit), count = Laps(other, Laps(*b, in.Offset(limit))),
                          to = Room(*b, Room(other, in.Offset(limit)));
            if (in.Byte() & 1) b->Copy(from, count, &other, to, false);
            else other.Copy(from, count, b, to, true);
            break;
        }
        case 9: b->Resize(in.Small(8192)); break;
        case 10: {
            const int64_t offset = in.Offset(limit), length = Laps(*b, in.Offset(limit));
            b->Base64Encode(&out, offset, length);
            if (RValue_GetKind(&out) == VALUE_STRING) b->Base64Decode(RValue_StringText(&out), Room(*b, in.Offset(limit)), -1);
            break;
        }
        case 11: {
            std::string text;
            for (int n = in.Byte() % 64; n > 0; --n) text += char(in.Byte());
            b->Base64Decode(text.c_str(), Room(*b, in.Offset(limit)), in.Offset(limit));
            break;
        }
        case 12: {
            const int64_t offset = in.Offset(limit), length = Laps(*b, in.Offset(limit));
            switch (type % 3) {
            case 0: b->MD5(&out, offset, length); break;
            case 1: b->SHA1(&out, offset, length); break;
            default: b->CRC32(&out, offset, length); break;
            }
            break;
        }
        case 13: {
            int64_t length = 0;
            const int64_t offset = in.Offset(limit), count = in.Offset(limit);
            uint8_t* z = b->Compress(offset, count, &length);
            if (z != nullptr) {
                // The compressed bytes inflate back through another buffer.
                IBuffer packed(0, eBufferKind_Grow, 1);
                packed.WriteBytes(z, 1, length);
                int64_t unpacked = 0;
                uint8_t* back = packed.Decompress(&unpacked);
                if (back == nullptr) __builtin_trap();
                QV_FREE(back);
                QV_FREE(z);
            }
            break;
        }
        case 14: {
            // Whatever the buffer holds, taken as zlib data.
            int64_t length = 0;
            uint8_t* back = b->Decompress(&length);
            if (back != nullptr) QV_FREE(back);
            break;
        }
        default: {
            uint8_t bytes[64];
            const int64_t n = in.Small(64);
            if (in.Byte() & 1) b->WriteBytes(data, 1, std::min<int64_t>(n, int64_t(size)));
            else b->ReadBytes(bytes, n);
            break;
        }
        }
        RValue_Free(&out);
        Check(*b);
        Check(other);
    }
    delete b;
    return 0;
}
