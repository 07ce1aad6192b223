// Ogg Vorbis streams over libvorbisfile (memory or host files) and the WAV
// file stream with its strict header reader.
#include "QBAL/src/AudioStream.h"

#include "QBAL/src/QBAL.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Casting a double outside the int64 range is undefined in C++, so such values are clamped first:
// NaN gives 0, and anything at or beyond 9.2e18 in size (just under 2^63) gives the matching
// limit. Infinity therefore becomes a usable, huge frame number that callers can clamp further.
int64_t SaturateToInt64(double v)
{
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

// The decoder is passed around as a void pointer. Deleting it needs the real type back, so every
// use goes through this cast.
OggVorbis_File* Vf(void* p) { return static_cast<OggVorbis_File*>(p); }

// Reads the decoder's figures into `info` (and the stream when given); the
// first failure is the stream's, or is logged when there is none.
bool VorbisStream_ReadInfo(OggVorbis_File* vf, StreamInfo& info, int64_t* dataSize, int64_t* totalFrames,
                           std::string* failure)
{
    const char* text = nullptr;
    // Link -1 asks for the current logical bitstream here; in the two totals below it means the
    // sum over all links of the file.
    vorbis_info* vi = ov_info(vf, -1);
    ogg_int64_t encoded = 0, decoded = 0;
    if (!vi) text = "Failed to retrieve vorbis info\n";
    else if (vi->rate <= 0) text = "Sample rate was invalid\n";
    else if (vi->channels <= 0) text = "Number of channels was invalid\n";
    if (!text) {
        // Both totals return OV_EINVAL, a negative number, when the source cannot seek. It is
        // tested before the general check for nothing there, so the message names the right cause.
        encoded = ov_raw_total(vf, -1);
        if (encoded == OV_EINVAL) text = "Failed to read the length of the encoded stream\n";
        else if (encoded <= 0) text = "Encoded stream contained no data\n";
    }
    if (!text) {
        decoded = ov_pcm_total(vf, -1);
        if (decoded == OV_EINVAL) text = "Failed to read the length of the decoded stream\n";
        else if (decoded <= 0) text = "Decoded stream contained no data\n";
    }
    // The outputs are written only past this point, so after a false return the caller's info,
    // size and frame count are untouched.
    if (text) {
        if (failure) *failure = text;
        else QBAL_Log(QBAL_LOG_ERROR, "%s", text);
        return false;
    }
    // The rate is a long in the decoder's record; the stream keeps 32 bits.
    info.sampleRate = int32_t(std::min<long>(vi->rate, std::numeric_limits<int32_t>::max()));
    info.channels = vi->channels;
    // Divides by the rate already narrowed to 32 bits, so duration and stored rate agree: 88200
    // frames at 44100 give 2.0 seconds.
    info.duration = double(decoded) / double(info.sampleRate);
    if (dataSize) *dataSize = encoded;
    if (totalFrames) *totalFrames = decoded;
    return true;
}

// Lets vorbisfile read straight from a host file. Because close_func is set, ov_clear on a
// successfully opened decoder also closes the file, and nobody else may close it after that.
ov_callbacks HostCallbacks()
{
    const QBAL_FilesystemFunctions& fs = QBAL_Filesystem();
    ov_callbacks cb;
    cb.read_func = fs.read;
    cb.seek_func = reinterpret_cast<int (*)(void*, ogg_int64_t, int)>(fs.seek);
    cb.close_func = fs.close;
    cb.tell_func = fs.tell;
    return cb;
}

// All five functions are required: open starts the request, and the other four are used on the
// file it delivers. Callers check this before they ask for a file.
bool HostFilesReady()
{
    const QBAL_FilesystemFunctions& fs = QBAL_Filesystem();
    return fs.open && fs.close && fs.read && fs.seek && fs.tell;
}

} // namespace

// ---- base ------------------------------------------------------------------------

int64_t CompressedAudioStream::FramesOf(double seconds) const
{
    // Truncates toward zero: 1.5 s at 44100 is frame 66150, and -0.5 s is -22050. Negative results
    // are left for the callers to handle.
    return SaturateToInt64(std::trunc(double(m_info.sampleRate) * seconds));
}

void CompressedAudioStream::SetLoopState(bool on)
{
    m_loop = on;
    Refresh();
}

void CompressedAudioStream::SetLoopStart(double seconds)
{
    int64_t f = FramesOf(seconds);
    // Together these lines keep the start inside the sound and below the loop end, so a loop holds
    // at least one frame. With 48000 frames, a loop end of 24000 and a request for frame 96000,
    // the value drops to 47999 and then to 23999.
    if (f >= m_totalFrames) f = std::max<int64_t>(m_totalFrames - 1, 0);
    if (f < 0) f = 0;
    if (f >= m_loopEnd) f = std::max<int64_t>(m_loopEnd - 1, 0);
    m_loopStart = f;
    Refresh();
}

void CompressedAudioStream::SetLoopEnd(double seconds)
{
    int64_t f = FramesOf(seconds);
    // Zero means "to the end of the sound", as does anything past it. It has to be tested before
    // the clamp to the loop start, which would otherwise turn 0 into a one-frame loop.
    if (f == 0 || f > m_totalFrames) f = m_totalFrames;
    // A negative end becomes the shortest one, not the whole sound. With a loop start of 100, the
    // next line then raises 1 to 101.
    if (f < 0) f = 1;
    if (f <= m_loopStart) f = std::min(m_totalFrames, m_loopStart + 1);
    m_loopEnd = f;
    Refresh();
}

// Brings an ended stream back to Ready when a seek or a loop change has given it something to
// decode again. Other states are left alone, so a failed or closed stream is not revived by
// changing its loop.
void CompressedAudioStream::Refresh()
{
    if (GetState() != Ended) return;
    if (m_position < m_totalFrames || (m_loop && IsInLoopRegion())) SetState(Ready);
}

// ---- Vorbis ------------------------------------------------------------------------

const char* Vorbis_ErrorText(int code)
{
    // The cases are libvorbis result codes, for example -131 for OV_EINVAL and -138 for
    // OV_ENOSEEK. A code of 0 is success there and would come out as unknown, so callers pass only
    // nonzero results.
    switch (code) {
    case -1: return "The call returned a 'false' status.\n";
    case -2: return "Reached end of file.\n";
    case -3:
        return "There was an interruption in the data (one of: garbage between pages, loss of sync followed by "
               "recapture, or a corrupt page)\n";
    case -128: return "A read from media returned an error.\n";
    case -129: return "Internal logic fault; indicates a bug or heap/stack corruption.\n";
    case -130: return "The bitstream makes use of a feature not implemented in this library version.\n";
    case -131: return "Invalid argument value.\n";
    case -132: return "Bitstream/page/packet is not Vorbis data.\n";
    case -133: return "Invalid Vorbis bitstream header.\n";
    case -134: return "Vorbis version mismatch.\n";
    case -135: return "Packet data submitted to vorbis_synthesis is not audio data.\n";
    case -136: return "Invalid packet submitted to vorbis_synthesis.\n";
    case -137:
        return "Invalid stream section supplied to libvorbis/libvorbisfile, or the requested link is corrupt.\n";
    case -138: return "Bitstream is not seekable.\n";
    default: return "Unknown error code.\n";
    }
}

VorbisStream::VorbisStream() : m_decoder(new OggVorbis_File()) {}

VorbisStream::~VorbisStream()
{
    // Must come before the delete: ov_clear works on the decoder's own record and, for host files,
    // closes the file through it.
    ReleaseDecoder();
    delete Vf(m_decoder);
}

void VorbisStream::ReleaseDecoder()
{
    // The flag guards ov_clear, so a second release does nothing and a decoder whose open failed
    // is not cleared here.
    if (m_decoderOpen) ov_clear(Vf(m_decoder));
    m_decoderOpen = false;
}

// Common end of an open, for memory and file streams. It takes the ov_open_callbacks result and
// either fails the stream or fills in its figures, with the loop covering the whole sound from
// frame 0.
void VorbisStream::Opened(int result)
{
    if (result != 0) {
        // The decoder released itself on a failed open (the file too).
        m_decoderOpen = false;
        Fail(Vorbis_ErrorText(result));
        return;
    }
    // Set before the figures are read, so that a failure there goes through Fail and releases the
    // decoder that is now open.
    m_decoderOpen = true;
    SetState(Ready);
    std::string failure;
    if (!VorbisStream_ReadInfo(Vf(m_decoder), m_info, &m_dataSize, &m_totalFrames, &failure)) {
        Fail(failure.c_str());
        return;
    }
    m_loopEnd = m_totalFrames;
    m_position = 0;
}

void VorbisStream::Close()
{
    ReleaseDecoder();
    SetState(Closed);
}

// Every failure ends here: the decoder is released first, so a Failed stream holds no open file,
// and the text is kept for ErrorText.
void VorbisStream::Fail(const char* text)
{
    ReleaseDecoder();
    SetState(Failed);
    m_error = text ? text : "";
}

// Fills the block from the current position until it has no room for another frame, the sound ends
// or decoding fails. When looping it jumps back to the loop start as often as needed, so one block
// can hold several passes of a short loop.
void VorbisStream::Decode(PcmBlock& b)
{
    // The channel check also protects the divisions below, since frameBytes would be 0 without
    // channels.
    if (!m_decoderOpen || m_info.channels <= 0) return Fail(Vorbis_ErrorText(-131));
    b.SetFormat(uint32_t(m_info.sampleRate), uint32_t(m_info.channels), 2);
    const uint64_t frameBytes = uint64_t(m_info.channels) * 2;
    // A segment ties a frame index in the block to a frame of the sound. A new one is needed
    // wherever the position jumps, which is here and after each loop wrap.
    b.AddSegment(int64_t(b.UsedBytes() / frameBytes), m_position);
    while (b.FreeBytes() > 0) {
        // Whole frames only: the decoder refuses a read shorter than a frame,
        // and a block is not a multiple of 6 or 7 channels' frames.
        uint64_t request = b.FreeBytes() / frameBytes * frameBytes;
        // Capped at the loop end also before the loop region: a read across
        // it would play what lies past the loop end once.
        if (m_loop && m_position < m_loopEnd)
            request = std::min<uint64_t>(request, uint64_t(m_loopEnd - m_position) * frameBytes);
        // With 6 channels a frame is 12 bytes, so 100 free bytes allow a request of 96 and the
        // last 4 stay unused. Without this return the loop would ask for 0 bytes.
        if (request == 0) return; // less than one frame of room
        const int64_t before = m_position;
        // Asks for little-endian, 2-byte, signed samples, matching the 2 given to SetFormat.
        // ov_read may return far less than requested, which is why this sits in a loop; the cap
        // keeps the length within an int.
        const long got = ov_read(Vf(m_decoder), reinterpret_cast<char*>(b.WritePointer()),
                                 int(std::min<uint64_t>(request, 1u << 30)), 0, 2, 1, nullptr);
        // The end shows only when a read returns nothing. A block filled exactly to the last frame
        // leaves the stream Ready, and the next Decode call marks it Ended.
        if (got == 0) {
            SetState(Ended);
            return;
        }
        if (got < 0) return Fail(Vorbis_ErrorText(int(got)));
        b.Advance(uint64_t(got));
        m_position = ov_pcm_tell(Vf(m_decoder));
        // Wraps only if this read crossed the loop end. A position already past the end, as after
        // a seek there, plays on to the end of the sound.
        if (m_loop && before < m_loopEnd && m_position >= m_loopEnd) {
            const int r = ov_pcm_seek(Vf(m_decoder), m_loopStart);
            if (r != 0) return Fail(Vorbis_ErrorText(r));
            m_position = ov_pcm_tell(Vf(m_decoder));
            b.AddSegment(int64_t(b.UsedBytes() / frameBytes), m_position);
        }
    }
}

void VorbisStream::Seek(double seconds)
{
    const int64_t target = FramesOf(seconds);
    if (target == m_position) return;
    if (!m_decoderOpen) return Fail(Vorbis_ErrorText(-131));
    const int r = ov_pcm_seek(Vf(m_decoder), target);
    if (r != 0) return Fail(Vorbis_ErrorText(r));
    // Asks the decoder where it landed instead of trusting the target, so m_position matches what
    // the next read delivers.
    m_position = ov_pcm_tell(Vf(m_decoder));
    Refresh();
}

// Gives vorbisfile stdio-like access to bytes in memory. The user pointer is the
// VorbisMemoryStream handed over in Open, and m_cursor is the file position.
struct VorbisMemoryCallbacks {
    static size_t Read(void* out, size_t size, size_t count, void* user)
    {
        auto* s = static_cast<VorbisMemoryStream*>(user);
        if (size == 0 || count == 0) return 0;
        // The product is saturated because size times count could wrap to a small number; the
        // request is then cut to the bytes left.
        const uint64_t want = (count > UINT64_MAX / size) ? UINT64_MAX : uint64_t(size) * count;
        const uint64_t left = uint64_t(s->m_bytesSize - s->m_cursor);
        const uint64_t n = std::min(want, left);
        if (n) memcpy(out, s->m_bytes + s->m_cursor, n);
        s->m_cursor += int64_t(n);
        // Like fread, returns whole items, and 0 at the end of the data.
        return size_t(n / size);
    }
    static int Seek(void* user, ogg_int64_t offset, int origin)
    {
        auto* s = static_cast<VorbisMemoryStream*>(user);
        int64_t base;
        if (origin == 0) base = 0;
        else if (origin == 1) base = s->m_cursor;
        else if (origin == 2) base = s->m_bytesSize;
        else return -1;
        int64_t at;
        // An offset that overflows is replaced by a value just outside the data on the matching
        // side, so the range checks below treat it like any other bad seek.
        if (__builtin_add_overflow(base, offset, &at)) at = offset < 0 ? -1 : s->m_bytesSize + 1;
        // Landing exactly on the size is allowed: vorbisfile seeks to the end to learn the length.
        // Only positions beyond it are refused, with the cursor left at the nearer edge.
        if (at > s->m_bytesSize) {
            s->m_cursor = s->m_bytesSize;
            return -1;
        }
        if (at < 0) {
            s->m_cursor = 0;
            return -1;
        }
        s->m_cursor = at;
        return 0;
    }
    // Frees nothing, so ov_clear leaves the bytes alone. They are read in place and must stay
    // valid for as long as the stream is open.
    static int Close(void*) { return 0; }
    static long Tell(void* user) { return long(static_cast<VorbisMemoryStream*>(user)->m_cursor); }
};

// The size is limited to INT64_MAX because the cursor arithmetic is signed.
VorbisMemoryStream::VorbisMemoryStream(const uint8_t* data, uint64_t size)
    : m_bytes(data), m_bytesSize(int64_t(std::min<uint64_t>(size, uint64_t(INT64_MAX))))
{
    m_dataSize = m_bytesSize;
    if (!m_bytes) m_bytesSize = 0;
}

void VorbisMemoryStream::Open()
{
    // Opening again starts over: the old decoder is released before its record is reused, and the
    // cursor returns to 0 so the headers are read from the beginning.
    if (GetState() == Ready || GetState() == Ended) ReleaseDecoder();
    SetState(Opening);
    m_cursor = 0;
    ov_callbacks cb;
    cb.read_func = VorbisMemoryCallbacks::Read;
    cb.seek_func = VorbisMemoryCallbacks::Seek;
    cb.close_func = VorbisMemoryCallbacks::Close;
    cb.tell_func = VorbisMemoryCallbacks::Tell;
    Opened(ov_open_callbacks(this, Vf(m_decoder), nullptr, 0, cb));
}

VorbisFileStream::VorbisFileStream(const char* path) : m_path(path ? path : "") {}

void VorbisFileStream::Open()
{
    if (GetState() == Ready || GetState() == Ended) ReleaseDecoder();
    SetState(Opening);
    if (!HostFilesReady()) return Fail("Failed to open file stream\n");
    // The outcome arrives through OnOpened or OnFailed, and the stream stays Opening until one of
    // them runs. Both get a raw pointer to this stream, so it must still exist then.
    QBAL_Filesystem().open(m_path.c_str(), this, OnOpened, OnFailed);
}

int32_t VorbisFileStream::OnOpened(void* file, void* user)
{
    auto* s = static_cast<VorbisFileStream*>(user);
    const int r = ov_open_callbacks(file, Vf(s->m_decoder), nullptr, 0, HostCallbacks());
    if (r != 0) {
        // A failed open leaves the file to its caller.
        QBAL_Filesystem().close(file);
        s->Fail(Vorbis_ErrorText(r));
        return 0;
    }
    s->m_file = file;
    // The failure case was dealt with above, since it also has to close the file. From here on the
    // decoder owns the file and closes it in ov_clear.
    s->Opened(0);
    return 0;
}

int32_t VorbisFileStream::OnFailed(void* user)
{
    static_cast<VorbisFileStream*>(user)->Fail("Failed to open file stream\n");
    return 0;
}

// ---- whole-sound helpers ---------------------------------------------------------

PcmBlock* VorbisMemory_DecodeAll(const uint8_t* data, uint64_t size, StreamInfo* info)
{
    VorbisMemoryStream stream(data, size);
    stream.Open();
    if (stream.GetState() != CompressedAudioStream::Ready) {
        QBAL_Log(QBAL_LOG_ERROR, "%s", stream.ErrorText().c_str());
        return nullptr;
    }
    // The length comes from the file's last page: a claim, bounded by the
    // most a Vorbis packet can yield per byte and by a fixed cap.
    const uint64_t frameBytes = uint64_t(stream.Info().channels) * 2;
    const uint64_t frames = uint64_t(stream.TotalFrames());
    const uint64_t perByte = 4096;
    // Dividing before comparing keeps frames * frameBytes below from wrapping. The second test
    // scales with the input: 1000 bytes may claim up to 4100095 frames, and 4100096 is refused.
    if (frames > kMaxDecodedBytes / frameBytes || frames / perByte > size) {
        QBAL_Log(QBAL_LOG_ERROR, "Error: Decoded stream is too long (%llu frames)\n", (unsigned long long)frames);
        return nullptr;
    }
    const uint64_t bytes = frames * frameBytes;
    auto* memory = static_cast<uint8_t*>(QBAL_Alloc(bytes));
    if (!memory) return nullptr;
    auto* block = new PcmBlock(memory, bytes, 0);
    // The block has exactly the size of the claimed sound, so one call is enough. The stream may
    // come out Ready or Ended, and only Failed counts as an error.
    stream.Decode(*block);
    if (stream.GetState() == CompressedAudioStream::Failed) {
        QBAL_Log(QBAL_LOG_ERROR, "%s", stream.ErrorText().c_str());
        QBAL_Free(memory);
        delete block;
        return nullptr;
    }
    // A mismatch between claimed and decoded length is only logged; the block is still returned.
    if (block->FreeBytes() != 0 || stream.Position() != stream.TotalFrames())
        QBAL_Log(QBAL_LOG_WARNING, "Warning: Memory stream did not finish where expected\n");
    if (info) *info = stream.Info();
    stream.Close();
    return block;
}

// Opens the stream only to read its figures; no samples are decoded.
bool VorbisMemory_GetInfo(const uint8_t* data, uint64_t size, StreamInfo* out)
{
    VorbisMemoryStream stream(data, size);
    stream.Open();
    if (stream.GetState() != CompressedAudioStream::Ready) {
        QBAL_Log(QBAL_LOG_ERROR, "%s", stream.ErrorText().c_str());
        return false;
    }
    if (out) *out = stream.Info();
    stream.Close();
    return true;
}

namespace {
// Carries the request into the open callback and the answer back out; ok stays false unless the
// callback has read valid figures.
struct InfoQuery {
    StreamInfo* out;
    bool ok = false;
    bool wav = false;
};

int32_t InfoOpened(void* file, void* user)
{
    auto* q = static_cast<InfoQuery*>(user);
    const QBAL_FilesystemFunctions& fs = QBAL_Filesystem();
    if (q->wav) {
        WavHeader h;
        WavFile_ReadHeader(h, file);
        if (!h.error.empty()) {
            // WAV files have no decoder to own them, so this branch closes the file itself on both
            // success and failure.
            fs.close(file);
            QBAL_Log(QBAL_LOG_ERROR, "Error: Failed to open file stream: %s\n", h.error.c_str());
            return 0;
        }
        StreamInfo info;
        info.sampleRate = int32_t(h.sampleRate);
        info.channels = h.channels;
        // Bytes divided by bytes per second: 352800 bytes of 16-bit stereo at 44100 are 352800 /
        // (4 * 44100) = 2 seconds. The header check has already ruled out a zero divisor.
        info.duration = double(h.dataSize) / (double(h.blockAlign) * double(h.sampleRate));
        if (q->out) *q->out = info;
        q->ok = true;
        fs.close(file);
        return 0;
    }
    OggVorbis_File vf;
    const int r = ov_open_callbacks(file, &vf, nullptr, 0, HostCallbacks());
    if (r != 0) {
        fs.close(file);
        QBAL_Log(QBAL_LOG_ERROR, "Error: Failed to open file stream: %s\n", Vorbis_ErrorText(r));
        return 0;
    }
    StreamInfo info;
    // With no failure string passed, a problem is logged inside the call.
    q->ok = VorbisStream_ReadInfo(&vf, info, nullptr, nullptr, nullptr);
    if (q->ok && q->out) *q->out = info;
    // Also closes the host file through close_func, so there is no separate close on this path.
    ov_clear(&vf);
    return 0;
}

int32_t InfoFailed(void*)
{
    QBAL_Log(QBAL_LOG_ERROR, "Error: Failed to open file stream\n");
    return 0;
}

bool FileInfo(const char* path, StreamInfo* out, bool wav)
{
    // InfoFailed is called for its log line; it returns 0, so the comparison yields false.
    if (!HostFilesReady() || !path) return InfoFailed(nullptr) != 0;
    InfoQuery q {out};
    q.wav = wav;
    // The query lives on this stack frame and its result is read right after the call, so this
    // relies on the host's open running one of the callbacks before it returns.
    QBAL_Filesystem().open(path, &q, InfoOpened, InfoFailed);
    return q.ok;
}
} // namespace

bool VorbisFile_GetInfo(const char* path, StreamInfo* out) { return FileInfo(path, out, false); }
bool WavFile_GetInfo(const char* path, StreamInfo* out) { return FileInfo(path, out, true); }

// ---- WAV ---------------------------------------------------------------------------

namespace {
// Item size 1 makes the returned count a byte count, so a short read at the end of the file
// compares unequal and gives false.
bool ReadExact(void* file, void* out, size_t n) { return QBAL_Filesystem().read(out, 1, n, file) == n; }
// WAV numbers are little-endian; putting them together byte by byte works on any host byte order
// and alignment. The bytes 0x44 0xAC give 44100.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Returns null for an accepted format, otherwise the text of the first rule broken. A header that
// passes has a block align of 1, 2 or 4, which the divisions elsewhere depend on.
const char* CheckFormat(const WavHeader& h)
{
    if (h.formatTag != 1) return "Invalid 'fmt' subchunk: Format is not uncompressed PCM\n";
    if (h.channels != 1 && h.channels != 2) return "Invalid 'fmt' subchunk: Number of channels is not supported\n";
    static const uint32_t rates[] = {5512, 11025, 22050, 32000, 44100, 48000};
    if (std::find(std::begin(rates), std::end(rates), h.sampleRate) == std::end(rates))
        return "Invalid 'fmt' subchunk: Sample rate is not supported\n";
    if (h.bitsPerSample != 8 && h.bitsPerSample != 16) return "Invalid 'fmt' subchunk: Bit depth is not supported\n";
    const uint64_t frameBytes = uint64_t(h.channels) * (h.bitsPerSample / 8);
    // The redundant fields must agree with the others: 16-bit stereo at 44100 needs a block align
    // of 4 and a byte rate of 176400. The 64-bit product cannot wrap into a false match.
    if (uint64_t(h.byteRate) != uint64_t(h.sampleRate) * frameBytes) return "Invalid 'fmt' subchunk: Byte rate is invalid\n";
    if (uint64_t(h.blockAlign) != frameBytes) return "Invalid 'fmt' subchunk: Block align is invalid\n";
    return nullptr;
}
} // namespace

// On success error is empty and the file stands at the first sample byte. On failure error holds
// the reason, and closing the file is left to the caller.
void WavFile_ReadHeader(WavHeader& h, void* file)
{
    const QBAL_FilesystemFunctions& fs = QBAL_Filesystem();
    h.file = file;
    h.error.clear();
    uint8_t riff[12];
    if (!ReadExact(file, riff, 12)) h.error = "Failed to read RIFF header\n";
    else if (memcmp(riff, "RIFF", 4) != 0) h.error = "File is not of RIFF format\n";
    else if (U32(riff + 4) < 4) h.error = "RIFF chunk size is invalid\n";
    else if (memcmp(riff + 8, "WAVE", 4) != 0) h.error = "File is not of WAV format\n";
    if (h.error.empty()) {
        memcpy(h.riff, riff, 4);
        h.riffSize = U32(riff + 4);
        memcpy(h.wave, riff + 8, 4);
        bool haveFmt = false, haveData = false;
        int64_t at = 12; // file position of the next chunk header, in 64 bits
        // Chunks may come in any order with unknown ones between them. The walk ends when both are
        // found or when no further chunk header can be read; the checks after the loop tell which
        // one was missing.
        while (!(haveFmt && haveData)) {
            uint8_t head[8];
            if (!ReadExact(file, head, 8)) break;
            at += 8;
            const uint32_t size = U32(head + 4);
            // RIFF pads odd-sized chunks with one byte that the size does not count. A 25-byte
            // chunk whose body starts at 20 is followed by the next header at 46.
            const int64_t next = at + int64_t(size) + (size & 1);
            if (memcmp(head, "fmt", 3) == 0) {
                uint8_t body[16];
                // Only the 16 bytes common to all versions of this chunk are read; a longer one
                // has its extra bytes skipped by the seek to the next chunk.
                if (size < 16 || !ReadExact(file, body, 16)) {
                    h.error = "Failed to read 'fmt' subchunk\n";
                    break;
                }
                h.formatTag = U16(body);
                h.channels = U16(body + 2);
                h.sampleRate = U32(body + 4);
                h.byteRate = U32(body + 8);
                h.blockAlign = U16(body + 12);
                h.bitsPerSample = U16(body + 14);
                if (const char* e = CheckFormat(h)) {
                    h.error = e;
                    break;
                }
                haveFmt = true;
            } else if (memcmp(head, "data", 4) == 0) {
                h.dataSize = size;
                // Offsets past 4 GiB cannot be named by the header's field.
                if (at > int64_t(UINT32_MAX)) break;
                h.dataOffset = uint32_t(at);
                haveData = true;
                if (haveFmt) break;
            }
            // Step over the rest of the chunk (a data chunk before fmt too).
            if (fs.seek(file, next, 0) != 0) break;
            at = next;
        }
        if (h.error.empty() && !haveFmt) h.error = "Failed to find 'fmt' subchunk\n";
        else if (h.error.empty() && !haveData) h.error = "Failed to find 'data' subchunk\n";
        // Needed when the data chunk came before fmt: the file then stands past the samples. The
        // seek goes back to them.
        if (h.error.empty() && fs.seek(file, int64_t(h.dataOffset), 0) != 0) h.error = "Failed to find 'data' subchunk\n";
    }
    // Clears the handle so the header does not keep a file that the caller is about to close.
    if (!h.error.empty()) h.file = nullptr;
}

WavFileStream::WavFileStream(const char* path) : m_path(path ? path : "") {}

WavFileStream::~WavFileStream() { Release(); }

// Closes the file if one is held and resets the header, which forgets the handle, so calling it
// again does not close the file twice.
void WavFileStream::Release()
{
    if (m_header.file) QBAL_Filesystem().close(m_header.file);
    m_header = WavHeader();
}

void WavFileStream::Open()
{
    Release();
    SetState(Opening);
    if (!HostFilesReady()) return Fail("Failed to open file stream\n");
    QBAL_Filesystem().open(m_path.c_str(), this, OnOpened, OnFailed);
}

int32_t WavFileStream::OnOpened(void* file, void* user)
{
    auto* s = static_cast<WavFileStream*>(user);
    WavFile_ReadHeader(s->m_header, file);
    if (!s->m_header.error.empty()) {
        // Copied out because resetting the header below, and again inside Fail, would destroy the
        // string the text points into.
        const std::string text = s->m_header.error;
        QBAL_Filesystem().close(file);
        s->m_header = WavHeader();
        s->Fail(text.c_str());
        return 0;
    }
    const WavHeader& h = s->m_header;
    s->m_info.sampleRate = int32_t(h.sampleRate);
    s->m_info.channels = h.channels;
    s->m_info.duration = double(h.dataSize) / (double(h.blockAlign) * double(h.sampleRate));
    // Integer division drops an incomplete last frame: 1001 bytes at 4 per frame are 250 frames.
    // The loop initially spans the whole sound.
    s->m_totalFrames = s->m_loopEnd = int64_t(h.dataSize / h.blockAlign);
    s->m_dataSize = s->m_totalFrames;
    s->m_position = 0;
    s->SetState(Ready);
    return 0;
}

int32_t WavFileStream::OnFailed(void* user)
{
    static_cast<WavFileStream*>(user)->Fail("Failed to open file stream\n");
    return 0;
}

void WavFileStream::Close()
{
    Release();
    SetState(Closed);
}

void WavFileStream::Fail(const char* text)
{
    Release();
    SetState(Failed);
    m_error = text ? text : "";
}

// Turns the byte position of the file into a frame: with data at byte 44 and 4 bytes per frame,
// byte 444 is frame 100. Needs an open file and a nonzero block align.
int64_t WavFileStream::FilePosition() const
{
    const long p = QBAL_Filesystem().tell(m_header.file);
    return (int64_t(p) - int64_t(m_header.dataOffset)) / m_header.blockAlign;
}

void WavFileStream::Decode(PcmBlock& b)
{
    if (!m_header.file || m_header.blockAlign == 0) return Fail("Failed to open file stream\n");
    b.SetFormat(m_header.sampleRate, m_header.channels, m_header.bitsPerSample / 8u);
    const uint64_t a = m_header.blockAlign;
    b.AddSegment(int64_t(b.UsedBytes() / a), m_position);
    while (b.FreeBytes() > 0) {
        // Bounded by the data chunk, not by the end of the file, so chunks stored after the
        // samples are not played as sound.
        const int64_t left = m_totalFrames - m_position;
        if (left <= 0) {
            SetState(Ended);
            return;
        }
        uint64_t request = std::min<uint64_t>(b.FreeBytes(), uint64_t(left) * a);
        // Stops the read at the loop end: at frame 480 with the end at 500, 4-byte frames and 100
        // bytes free, min(25, 20) * 4 asks for 80 bytes.
        if (m_loop && m_position < m_loopEnd)
            request = std::min<uint64_t>(b.FreeBytes() / a, uint64_t(m_loopEnd - m_position)) * a;
        if (request == 0) return;
        const int64_t before = m_position;
        const size_t got = QBAL_Filesystem().read(b.WritePointer(), 1, size_t(request), m_header.file);
        // A file cut inside a frame: the partial frame is not sound.
        const size_t whole = got - got % a;
        if (whole == 0) {
            SetState(Ended);
            return;
        }
        b.Advance(whole);
        m_position = FilePosition();
        // The same wrap rule as for Vorbis: only a read that crosses the loop end jumps back, and
        // the jump starts a new segment.
        if (m_loop && before < m_loopEnd && m_position >= m_loopEnd) {
            if (QBAL_Filesystem().seek(m_header.file, int64_t(m_header.dataOffset) + m_loopStart * int64_t(a), 0) != 0)
                return Fail("Failed to open file stream\n");
            m_position = FilePosition();
            b.AddSegment(int64_t(b.UsedBytes() / a), m_position);
        }
    }
}

void WavFileStream::Seek(double seconds)
{
    // Clamped to the sound: the product with the block align must not wrap.
    const int64_t target = std::clamp<int64_t>(FramesOf(seconds), 0, m_totalFrames);
    if (target == m_position || !m_header.file) return;
    QBAL_Filesystem().seek(m_header.file, int64_t(m_header.dataOffset) + target * int64_t(m_header.blockAlign), 0);
    // Taken from the file, not from the target, so the position stays true to where the next read
    // begins even if the seek did not succeed.
    m_position = FilePosition();
    Refresh();
}
