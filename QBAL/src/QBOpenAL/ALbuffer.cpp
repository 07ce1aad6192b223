// Buffers, PCM blocks, and buffers made from PCM or a RIFF WAVE image.
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Gate in front of SetBufferStorage: qbalBufferData and PcmBlock::UploadToBuffer answer a code
// outside this list with AL_INVALID_ENUM. The table in PcmBlock::SetFormat can yield further
// codes, such as 0x1204, and a block with one of those is refused at upload.
bool PlayableFormat(uint32_t format)
{
    switch (format) {
    case 0x1100: case 0x1101: case 0x1102: case 0x1103:
    case 0x10010: case 0x10011: case 0x10012: case 0x10013: return true;
    default: return false;
    }
}

// Saturating seconds -> frame number (NaN and negatives give 0).
uint32_t FramesOf(double frequency, double seconds)
{
    // Truncates rather than rounds: 0.00001 s at 44100 Hz is 0.441 and gives frame 0.
    double f = std::trunc(frequency * seconds);
    // Written as a negation because NaN fails every ordered comparison, so it ends up here too.
    if (!(f > 0)) return 0;
    // Must come before the cast: converting a double beyond the uint32_t range is undefined.
    if (f >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(f);
}

} // namespace

// Takes no lock itself. Callers hold the context mutex for as long as they use the returned
// pointer, since qbalDeleteBuffers frees the record under that mutex.
ALbuffer* FindBuffer(ALCcontext_struct* context, uint32_t id)
{
    if (!context || id == 0) return nullptr;
    for (ALbuffer* b = context->bufferHead; b; b = b->listNext)
        if (b->id == id) return b;
    return nullptr;
}

// Stores the caller's pointer and copies no samples, so the memory has to stay valid while the
// buffer refers to it. All checks come before the first write, so a refused call leaves the
// earlier storage and loop points as they were.
uint32_t SetBufferStorage(ALbuffer* buffer, const void* data, int32_t size, uint32_t frequency, uint32_t format)
{
    uint32_t frameBytes = ChannelsOfFormat(format) * BytesPerSample(format);
    // The zero test comes first because it guards the modulo. With 2 channels of 2 bytes a frame
    // is 4 bytes: 4096 bytes make 1024 frames, while 4098 bytes are refused as a partial frame.
    if (frameBytes == 0 || size <= 0 || static_cast<uint32_t>(size) % frameBytes != 0) return AL_INVALID_VALUE;
    uint32_t frames = static_cast<uint32_t>(size) / frameBytes;
    buffer->frameCount = frames;
    // New data resets the loop to the whole buffer; loopEnd is exclusive.
    buffer->loopEnd = frames;
    buffer->loopStart = 0;
    buffer->data = static_cast<const uint8_t*>(data);
    buffer->size = static_cast<uint32_t>(size);
    buffer->format = format;
    buffer->frequency = frequency;
    return AL_NO_ERROR;
}

// A time that works out to frame 0 means the end of the data. With 1000 frames and loopStart 400,
// a request for frame 100 is raised to 401 and one for frame 5000 is cut to 1000.
void ALbuffer::SetLoopEnd(double seconds)
{
    uint32_t f = FramesOf(frequency, seconds);
    if (f == 0) f = frameCount;
    // Keeps at least one frame in the loop; the min with frameCount covers a buffer without data.
    uint32_t lower = std::min(frameCount, loopStart + 1);
    loopEnd = std::min(frameCount, std::max(lower, f));
}

// The start is kept below the current end, so the order of calls matters when a loop moves later.
// With loopEnd 1000, asking for start 2000 gives 999 unless SetLoopEnd has been called first.
void ALbuffer::SetLoopStart(double seconds)
{
    uint32_t f = FramesOf(frequency, seconds);
    uint32_t e = loopEnd ? loopEnd : frameCount;
    // Avoids the unsigned wrap of 0 - 1 on an empty buffer.
    uint32_t upper = e > 0 ? e - 1 : 0;
    loopStart = std::min(upper, f);
}

void qbalGenBuffers(int32_t count, uint32_t* ids)
{
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c || !ids) return;
    QBALLock lock(c->mutex);
    for (int32_t i = 0; i < count; ++i) {
        auto* b = new ALbuffer();
        b->id = c->nextBufferId++;
        // Id 0 means "no buffer" to FindBuffer, so the counter skips it when it wraps.
        if (c->nextBufferId == 0) c->nextBufferId = 1;
        b->listPrev = c->bufferTail;
        if (c->bufferTail) c->bufferTail->listNext = b;
        else c->bufferHead = b;
        c->bufferTail = b;
        ids[i] = b->id;
    }
}

void qbalDeleteBuffers(int32_t count, const uint32_t* ids)
{
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c || !ids) return;
    QBALLock lock(c->mutex);
    for (int32_t i = 0; i < count; ++i) {
        ALbuffer* b = FindBuffer(c, ids[i]);
        // Unknown ids are passed over without an error. So is an id repeated in the array, because
        // its first occurrence has already left the list.
        if (!b) continue;
        // Has to run before the unlink and the delete: it clears the sources' current pointers and
        // the queue links, which would otherwise point at freed memory.
        DetachBuffer(c, b);
        if (b->listPrev) b->listPrev->listNext = b->listNext;
        else c->bufferHead = b->listNext;
        if (b->listNext) b->listNext->listPrev = b->listPrev;
        else c->bufferTail = b->listPrev;
        // Sample memory is released only for buffers marked through qbalBufferOwnData; for others
        // it remains the business of whoever supplied it.
        if (b->ownsData) QBAL_Free(const_cast<uint8_t*>(b->data));
        delete b;
    }
}

bool qbalIsBuffer(uint32_t id)
{
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c || id == 0) return false;
    QBALLock lock(c->mutex);
    return FindBuffer(c, id) != nullptr;
}

void qbalBufferData(uint32_t id, uint32_t format, const void* data, int32_t size, int32_t frequency)
{
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c) return;
    QBALLock lock(c->mutex);
    ALbuffer* b = FindBuffer(c, id);
    if (!b || size <= 0) return qbalSetError(c, AL_INVALID_VALUE);
    if (!PlayableFormat(format)) return qbalSetError(c, AL_INVALID_ENUM);
    if (uint32_t e = SetBufferStorage(b, data, size, static_cast<uint32_t>(frequency), format)) qbalSetError(c, e);
}

void qbalBufferSetName(uint32_t id, const char* name)
{
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c) return;
    QBALLock lock(c->mutex);
    if (ALbuffer* b = FindBuffer(c, id)) b->name = name ? name : "";
}

// The flag takes effect at deletion, when the data pointer goes to QBAL_Free, so the memory must
// have come from the allocator that matches it.
void qbalBufferOwnData(uint32_t id)
{
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c) return;
    QBALLock lock(c->mutex);
    if (ALbuffer* b = FindBuffer(c, id)) b->ownsData = 1;
}

uint32_t CreateBufferFromPcm(const void* data, int32_t size, int32_t channels, int32_t bits, float frequency)
{
    uint32_t id = 0;
    qbalGenBuffers(1, &id);
    // The id stays 0 when there is no current context, because qbalGenBuffers then returns without
    // writing it.
    if (qbalGetError() != AL_NO_ERROR || id == 0) return 0;
    if ((channels != 1 && channels != 2) || (bits != 8 && bits != 16)) return 0;
    uint32_t format = channels == 1 ? (bits == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16)
                                    : (bits == 8 ? AL_FORMAT_STEREO8 : AL_FORMAT_STEREO16);
    int32_t rate = 0;
    // As a float 2147483647 rounds up to 2147483648, so >= catches every value the cast could not
    // hold. NaN, zero and negatives leave the rate at 0.
    if (frequency > 0) rate = frequency >= 2147483647.0f ? 2147483647 : static_cast<int32_t>(frequency);
    qbalBufferData(id, format, data, size, rate);
    return qbalGetError() == AL_NO_ERROR ? id : 0;
}

// Walks the chunks until the first "data" chunk and makes the buffer from it. The buffer points
// into the image, so the image must outlive it.
uint32_t CreateBufferFromWav(const void* image, int64_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(image);
    if (!p || size <= 3 || size < 12) return 0;
    // Builds the numbers byte by byte, which makes them independent of the host's byte order and
    // of the alignment of the chunk.
    auto u16 = [](const uint8_t* q) { return uint32_t(q[0]) | uint32_t(q[1]) << 8; };
    auto u32 = [](const uint8_t* q) { return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24; };
    if (memcmp(p, "RIFF", 4) != 0 || memcmp(p + 8, "WAVE", 4) != 0) return 0;
    int64_t at = 12;
    bool haveFormat = false;
    uint32_t tag = 0, channels = 0, rate = 0, bits = 0;
    while (at + 8 <= size) {
        const uint8_t* id = p + at;
        uint32_t chunk = u32(p + at + 4);
        at += 8;
        // A chunk that claims to run past the end of the image rejects the whole image, so the
        // reads from body below stay inside it.
        if (chunk > size || at + chunk > size) return 0;
        const uint8_t* body = p + at;
        if (memcmp(id, "fmt ", 4) == 0) {
            if (chunk < 16) return 0;
            tag = u16(body);
            channels = u16(body + 2);
            rate = u32(body + 4);
            bits = u16(body + 14);
            if (tag != 1) return 0;
            haveFormat = true;
        } else if (memcmp(id, "data", 4) == 0) {
            // The format must be known before the samples, and the length has to fit the int32_t
            // that CreateBufferFromPcm takes.
            if (!haveFormat || chunk > 0x7FFFFFFF) return 0;
            return CreateBufferFromPcm(body, static_cast<int32_t>(chunk), int32_t(channels), int32_t(bits), float(rate));
        }
        at += chunk;
        // Chunks start on even offsets: a 5-byte body at offset 20 ends at 25 and the next header
        // is read at 26.
        if (chunk & 1) ++at;
    }
    return 0;
}

// ---- PCM blocks ------------------------------------------------------------------

void PcmBlock::SetFormat(uint32_t frequency, uint32_t channels, uint32_t bytes)
{
    m_frequency = frequency;
    // -1 stays for a combination the table lacks; UploadToBuffer later reports it as
    // AL_INVALID_ENUM.
    int32_t code = -1;
    static const int32_t table[][4] = {
        {0x1100, 0x1101, 0x10010, 0x10012}, {0x1102, 0x1103, 0x10011, 0x10013}, {0x1204, 0x1205, 0x1206, -1},
        {0x120A, 0x120B, 0x120C, -1},       {0x120D, 0x120E, 0x120F, -1},       {0x1210, 0x1211, 0x1212, -1},
    };
    // The channel count picks the row and the bytes per sample the column: 2 channels of 2 bytes
    // give row 1, column 1, code 0x1103.
    int row = channels == 1 ? 0 : channels == 2 ? 1 : channels == 4 ? 2 : channels == 6 ? 3 : channels == 7 ? 4
            : channels == 8 ? 5 : -1;
    int col = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : bytes == 8 ? 3 : -1;
    if (row >= 0 && col >= 0) code = table[row][col];
    m_format = code;
    if (code == -1) QBAL_Log(QBAL_LOG_ERROR, "Error: Failed to set buffer format\n");
}

uint32_t PcmBlock::UploadToBuffer()
{
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c) return AL_INVALID_OPERATION;
    QBALLock lock(c->mutex);
    ALbuffer* b = FindBuffer(c, m_bufferId);
    uint32_t e = AL_NO_ERROR;
    // The upper bound protects the cast of m_used to int32_t below.
    if (!b || m_used == 0 || m_used > 0x7FFFFFFF) e = AL_INVALID_VALUE;
    else if (m_format < 0 || !PlayableFormat(static_cast<uint32_t>(m_format))) e = AL_INVALID_ENUM;
    else e = SetBufferStorage(b, m_data, static_cast<int32_t>(m_used), m_frequency, static_cast<uint32_t>(m_format));
    if (e != AL_NO_ERROR) {
        qbalSetError(c, e);
        return e;
    }
    // Attached only after a successful upload. The buffer now refers to both the samples and the
    // segment list inside this block, so the block must outlive that use; ALsource::GetSecOffset
    // reads the list.
    b->segments = &m_segments;
    return AL_NO_ERROR;
}
