// Streams: encoded sounds turned into PCM block by block, with a position,
// a loop region and an error state. Ogg Vorbis from memory or from a file,
// and uncompressed PCM WAV files. A stream is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class PcmBlock;

struct StreamInfo {
    double duration = -1.0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
};

class CompressedAudioStream {
public:
    enum State : int32_t { Closed = 0, Opening = 1, Ready = 2, Ended = 3, Failed = 4 };

    virtual ~CompressedAudioStream() = default;
    virtual void Open() = 0;
    virtual void Close() = 0;
    virtual void Fail(const char* text) = 0;
    virtual void Decode(PcmBlock& block) = 0;
    virtual void Seek(double seconds) = 0;

    void SetLoopState(bool on);
    void SetLoopStart(double seconds);
    void SetLoopEnd(double seconds);
    void Refresh();
    bool IsInLoopRegion() const { return m_loopStart <= m_position && m_position < m_loopEnd; }
    int32_t GetState() const { return m_state.load(std::memory_order_acquire); }
    bool IsReady() const { return GetState() == Ready || GetState() == Ended; }
    const std::string& ErrorText() const { return m_error; }
    const StreamInfo& Info() const { return m_info; }
    int64_t Position() const { return m_position; }
    int64_t TotalFrames() const { return m_totalFrames; }
    int64_t LoopStart() const { return m_loopStart; }
    int64_t LoopEnd() const { return m_loopEnd; }
    bool Looping() const { return m_loop; }

protected:
    // The sample rate times the seconds, truncated and saturated (NaN: 0).
    int64_t FramesOf(double seconds) const;
    void SetState(int32_t s) { m_state.store(s, std::memory_order_release); }

    int64_t m_dataSize = 0;
    int64_t m_totalFrames = 0;
    int64_t m_cursor = 0;
    int64_t m_position = 0;
    int64_t m_loopStart = 0, m_loopEnd = 0;
    bool m_loop = false;
    StreamInfo m_info;
    std::atomic<int32_t> m_state {Closed};
    std::string m_error;
};

// Ogg Vorbis through the decoding library; one open decoder per stream.
class VorbisStream : public CompressedAudioStream {
public:
    ~VorbisStream() override;
    void Close() override;
    void Fail(const char* text) override;
    void Decode(PcmBlock& block) override;
    void Seek(double seconds) override;

protected:
    VorbisStream();
    void ReleaseDecoder();
    // Called once the decoder opened (result 0) or failed.
    void Opened(int result);
    void* m_decoder; // the decoder's file state (owned)
    bool m_decoderOpen = false;
};

class VorbisMemoryStream : public VorbisStream {
public:
    VorbisMemoryStream(const uint8_t* data, uint64_t size);
    void Open() override;

private:
    friend struct VorbisMemoryCallbacks;
    const uint8_t* m_bytes;
    int64_t m_bytesSize;
};

class VorbisFileStream : public VorbisStream {
public:
    explicit VorbisFileStream(const char* path);
    void Open() override;

private:
    static int32_t OnOpened(void* file, void* user);
    static int32_t OnFailed(void* user);
    std::string m_path;
    void* m_file = nullptr;
};

struct WavHeader {
    char riff[4] = {};
    uint32_t riffSize = 0;
    char wave[4] = {};
    uint16_t formatTag = 0, channels = 0;
    uint32_t sampleRate = 0, byteRate = 0;
    uint16_t blockAlign = 0, bitsPerSample = 0;
    uint32_t dataSize = 0;
    uint32_t dataOffset = 0;
    void* file = nullptr;
    std::string error;
};

// Reads the header from the file's start; on success the file stands at the
// data offset. On failure `error` holds the first problem and `file` is null
// (the caller closes the file).
void WavFile_ReadHeader(WavHeader& header, void* file);

class WavFileStream : public CompressedAudioStream {
public:
    explicit WavFileStream(const char* path);
    ~WavFileStream() override;
    void Open() override;
    void Close() override;
    void Fail(const char* text) override;
    void Decode(PcmBlock& block) override;
    void Seek(double seconds) override;
    const WavHeader& Header() const { return m_header; }

private:
    static int32_t OnOpened(void* file, void* user);
    static int32_t OnFailed(void* user);
    void Release();
    int64_t FilePosition() const;
    std::string m_path;
    WavHeader m_header;
};

// The whole of an in-memory Ogg Vorbis sound as one PCM block (none on
// failure). The block's bytes come from the host allocator; free them with
// QBAL_Free(block->Data()) and delete the block.
PcmBlock* VorbisMemory_DecodeAll(const uint8_t* data, uint64_t size, StreamInfo* info = nullptr);
bool VorbisMemory_GetInfo(const uint8_t* data, uint64_t size, StreamInfo* out);
bool VorbisFile_GetInfo(const char* path, StreamInfo* out);
bool WavFile_GetInfo(const char* path, StreamInfo* out);
const char* Vorbis_ErrorText(int code);

// Largest PCM block a whole-sound decode makes: a documented cap, since the
// length it is sized from comes from the file.
constexpr uint64_t kMaxDecodedBytes = uint64_t(512) << 20;
