// Streams: Ogg Vorbis decoded against sox's decode of the same file, loop
// regions and seeks, failure texts; the WAV stream's header rules against
// soxi and its failure table; buffer queues, the pool and decode workers;
// streamed sounds played by the library.
#include "tests/audio/AudioTestUtil.h"

#include "QBAL/src/AudioSounds.h"
#include "QBAL/src/AudioStream.h"
#include "QBAL/src/AudioStreamQueue.h"
#include "QBAL/src/AudioSyncGroup.h"

#include <atomic>
#include <cfloat>
#include <chrono>
#include <fstream>
#include <thread>
#include <memory>

using namespace audiotest;

namespace {

bool HaveTool(const char* tool) { return system((std::string(tool) + " --version > /dev/null 2>&1").c_str()) == 0; }

#define NEED_TOOLS()                                                                  \
    do {                                                                              \
        if (!HaveTool("sox")) GTEST_SKIP() << "sox is not installed";                \
        if (!HaveTool("oggenc")) GTEST_SKIP() << "oggenc (vorbis-tools) is not installed"; \
    } while (0)

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string Shell(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// An Ogg Vorbis file of `seconds` of a chord made by sox and oggenc.
std::string MakeOgg(const std::string& dir, const std::string& name, int rate, int channels, double seconds)
{
    const std::string wav = dir + name + ".wav", ogg = dir + name + ".ogg";
    const std::string cmd = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + wav +
                            " synth " + std::to_string(seconds) + " sine 440 sine 660 gain -6 && oggenc -Q -q 4 -o " +
                            ogg + " " + wav;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return ogg;
}

// The stream decoded block by block through 16 KiB blocks.
std::vector<int16_t> DecodeAll(CompressedAudioStream& s, std::vector<PcmSegment>* segments = nullptr, int maxBlocks = 100000)
{
    std::vector<int16_t> out;
    std::vector<uint8_t> mem(16384);
    for (int i = 0; i < maxBlocks && s.GetState() == CompressedAudioStream::Ready; ++i) {
        PcmBlock b(mem.data(), mem.size(), 0);
        s.Decode(b);
        const int16_t* p = reinterpret_cast<const int16_t*>(mem.data());
        out.insert(out.end(), p, p + b.UsedBytes() / 2);
        if (segments) segments->insert(segments->end(), b.Segments().begin(), b.Segments().end());
    }
    return out;
}

struct LogCapture {
    LogCapture()
    {
        InstallDefaults();
        CaptureLogs();
    }
    ~LogCapture() { InstallDefaults(); }
};

} // namespace

// ---- Ogg Vorbis ------------------------------------------------------------------------

TEST(VorbisStreams, DecodeMatchesSoxFrameForFrame)
{
    NEED_TOOLS();
    LogCapture logs;
    TempFolder dir {"qv_ogg"};
    struct Case {
        int rate, channels;
        double seconds;
    };
    for (const Case& c : {Case {44100, 2, 1.3}, Case {22050, 1, 0.7}, Case {48000, 2, 0.05}, Case {48000, 6, 0.5}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels));
        const std::string ogg = MakeOgg(dir.Path(), "f" + std::to_string(c.rate), c.rate, c.channels, c.seconds);
        const std::string raw = dir.Path() + "sox.raw";
        ASSERT_EQ(system(("sox " + ogg + " -t raw -e signed -b 16 -L " + raw).c_str()), 0);
        const long long soxFrames = atoll(Shell("soxi -s " + ogg).c_str());
        const std::vector<uint8_t> bytes = ReadAll(ogg), ref = ReadAll(raw);

        StreamInfo info;
        ASSERT_TRUE(VorbisMemory_GetInfo(bytes.data(), bytes.size(), &info));
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_NEAR(info.duration, double(soxFrames) / c.rate, 1e-9);
        StreamInfo fileInfo;
        ASSERT_TRUE(VorbisFile_GetInfo(ogg.c_str(), &fileInfo));
        EXPECT_EQ(fileInfo.sampleRate, c.rate);

        // Streamed from the file through the host file table.
        VorbisFileStream s(ogg.c_str());
        s.Open();
        ASSERT_EQ(s.GetState(), CompressedAudioStream::Ready) << s.ErrorText();
        EXPECT_EQ(s.TotalFrames(), soxFrames);
        const std::vector<int16_t> pcm = DecodeAll(s);
        EXPECT_EQ(s.GetState(), CompressedAudioStream::Ended);
        ASSERT_EQ(pcm.size(), size_t(soxFrames) * c.channels);
        ASSERT_EQ(ref.size(), pcm.size() * 2);
        int maxDiff = 0;
        for (size_t i = 0; i < pcm.size(); ++i) {
            const int16_t r = int16_t(ref[2 * i] | ref[2 * i + 1] << 8);
            maxDiff = std::max(maxDiff, std::abs(int(r) - int(pcm[i])));
        }
        // Both decode with the same float decoder; sox rounds its own way to 16 bits.
        EXPECT_LE(maxDiff, 1);

        // The whole sound at once from memory: the same samples.
        PcmBlock* all = VorbisMemory_DecodeAll(bytes.data(), bytes.size());
        ASSERT_NE(all, nullptr);
        ASSERT_EQ(all->UsedBytes(), pcm.size() * 2);
        EXPECT_EQ(memcmp(all->Data(), pcm.data(), pcm.size() * 2), 0);
        EXPECT_EQ(CountLog("Warning: Memory stream did not finish where expected\n"), 0);
        QBAL_Free(all->Data());
        delete all;
    }
}

// A loop region inside one block: the block is filled by jumps back to the
// loop start, each with a position entry, and never runs past the loop end.
// An ended stream seeked back to 0 becomes ready and decodes again.
TEST(VorbisStreams, LoopRegionsPositionEntriesAndSeeks)
{
    NEED_TOOLS();
    LogCapture logs;
    TempFolder dir {"qv_ogg"};
    const std::vector<uint8_t> bytes = ReadAll(MakeOgg(dir.Path(), "loop", 48000, 1, 1.0));
    VorbisMemoryStream s(bytes.data(), bytes.size());
    s.Open();
    ASSERT_EQ(s.GetState(), CompressedAudioStream::Ready);
    const std::vector<int16_t> plain = DecodeAll(s);

    VorbisMemoryStream l(bytes.data(), bytes.size());
    l.Open();
    l.SetLoopState(true);
    l.SetLoopEnd(0.03);   // frame 1440
    l.SetLoopStart(0.02); // frame 960
    EXPECT_EQ(l.LoopStart(), 960);
    EXPECT_EQ(l.LoopEnd(), 1440);
    std::vector<uint8_t> mem(16384);
    PcmBlock b(mem.data(), mem.size(), 0);
    l.Decode(b);
    ASSERT_EQ(b.FreeBytes(), 0u);
    EXPECT_EQ(l.GetState(), CompressedAudioStream::Ready);
    const auto& seg = b.Segments();
    ASSERT_GE(seg.size(), 3u);
    EXPECT_EQ(seg[0].bufferFrame, 0);
    EXPECT_EQ(seg[0].streamFrame, 0);
    EXPECT_EQ(seg[1].bufferFrame, 1440);
    EXPECT_EQ(seg[1].streamFrame, 960);
    for (size_t i = 2; i < seg.size(); ++i) EXPECT_EQ(seg[i].bufferFrame, 1440 + int64_t(i - 1) * 480);
    const int16_t* p = reinterpret_cast<const int16_t*>(mem.data());
    EXPECT_EQ(memcmp(p, plain.data(), 1440 * 2), 0);
    // After a jump the decoder restarts at the loop start: the same sound.
    auto maxDiff = [&](const int16_t* a, const int16_t* b, int n) {
        int m = 0;
        for (int i = 0; i < n; ++i) m = std::max(m, std::abs(a[i] - b[i]));
        return m;
    };
    EXPECT_LE(maxDiff(p + 1440, plain.data() + 960, 480), 2);
    EXPECT_LE(maxDiff(p + 1920, plain.data() + 960, 480), 2);

    // Loop setters' clamps: an end of 0 is the whole sound; a start past it
    // the last frame (then below the end).
    l.SetLoopEnd(0);
    EXPECT_EQ(l.LoopEnd(), l.TotalFrames());
    l.SetLoopStart(99);
    EXPECT_EQ(l.LoopStart(), l.TotalFrames() - 1);
    l.SetLoopEnd(-3);
    EXPECT_EQ(l.LoopEnd(), l.TotalFrames());

    // Ended, then seeked back.
    EXPECT_EQ(s.GetState(), CompressedAudioStream::Ended);
    s.Seek(0);
    EXPECT_EQ(s.GetState(), CompressedAudioStream::Ready);
    EXPECT_EQ(DecodeAll(s), plain);
    s.Seek(0.5);
    EXPECT_EQ(s.Position(), 24000);
    const std::vector<int16_t> tail = DecodeAll(s);
    ASSERT_EQ(tail.size(), plain.size() - 24000);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), plain.begin() + 24000));
}

// Damaged Ogg data fails with a text of the decoder's table and stops there.
TEST(VorbisStreams, DamagedDataFailsWithTheDecoderText)
{
    NEED_TOOLS();
    LogCapture logs;
    TempFolder dir {"qv_ogg"};
    const std::vector<uint8_t> good = ReadAll(MakeOgg(dir.Path(), "bad", 44100, 2, 0.5));
    const std::vector<uint8_t> garbage(4000, 0x5A);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* text;
    };
    std::vector<Case> cases = {
        {"empty", {}, "Bitstream/page/packet is not Vorbis data.\n"},
        {"garbage", garbage, "Bitstream/page/packet is not Vorbis data.\n"},
        {"first page only", std::vector<uint8_t>(good.begin(), good.begin() + 58), nullptr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        VorbisMemoryStream s(c.bytes.data(), c.bytes.size());
        s.Open();
        EXPECT_EQ(s.GetState(), CompressedAudioStream::Failed);
        if (c.text) EXPECT_EQ(s.ErrorText(), c.text);
        else EXPECT_FALSE(s.ErrorText().empty());
        EXPECT_EQ(VorbisMemory_DecodeAll(c.bytes.data(), c.bytes.size()), nullptr);
    }
    // Cut in the middle of the audio: either the decoder fails when it
    // reads, or the stream ends early; never more frames than were claimed.
    for (size_t cut : {good.size() / 2, good.size() - 100}) {
        std::vector<uint8_t> part(good.begin(), good.begin() + std::ptrdiff_t(cut));
        VorbisMemoryStream s(part.data(), part.size());
        s.Open();
        if (s.GetState() != CompressedAudioStream::Ready) continue;
        const size_t n = DecodeAll(s).size();
        EXPECT_TRUE(s.GetState() == CompressedAudioStream::Ended || s.GetState() == CompressedAudioStream::Failed);
        EXPECT_LE(n, size_t(s.TotalFrames()) * 2 + 8192);
    }
    EXPECT_STREQ(Vorbis_ErrorText(-3),
                 "There was an interruption in the data (one of: garbage between pages, loss of sync followed by "
                 "recapture, or a corrupt page)\n");
    EXPECT_STREQ(Vorbis_ErrorText(-138), "Bitstream is not seekable.\n");
    EXPECT_STREQ(Vorbis_ErrorText(7), "Unknown error code.\n");
    VorbisFileStream missing((dir.Path() + "none.ogg").c_str());
    missing.Open();
    EXPECT_EQ(missing.GetState(), CompressedAudioStream::Failed);
    EXPECT_EQ(missing.ErrorText(), "Failed to open file stream\n");
}

// ---- WAV ---------------------------------------------------------------------------------

namespace {

struct WavLayout {
    uint16_t tag = 1, channels = 2;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    int32_t byteRateDelta = 0;
    uint32_t fmtSize = 16;
    bool listBefore = false, fmt = true, data = true, dataFirst = false, tailChunk = false;
    uint32_t dataBytes = 4410;
};

std::vector<uint8_t> BuildWav(const WavLayout& s)
{
    std::vector<uint8_t> w {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) w.push_back(uint8_t(v >> (8 * i))); };
    auto u16 = [&](uint16_t v) { w.push_back(uint8_t(v)), w.push_back(uint8_t(v >> 8)); };
    auto chunk = [&](const char* id) { w.insert(w.end(), id, id + 4); };
    auto data = [&] {
        chunk("data");
        u32(s.dataBytes);
        for (uint32_t i = 0; i < s.dataBytes; ++i) w.push_back(uint8_t(i * 7));
        if (s.dataBytes & 1) w.push_back(0);
    };
    if (s.listBefore) {
        chunk("LIST");
        u32(5);
        w.insert(w.end(), {'I', 'N', 'F', 'O', 'x', 0});
    }
    if (s.data && s.dataFirst) data();
    if (s.fmt) {
        chunk("fmt ");
        u32(s.fmtSize);
        const uint16_t align = uint16_t(s.channels * (s.bits / 8));
        u16(s.tag), u16(s.channels), u32(s.rate), u32(uint32_t(int64_t(s.rate) * align + s.byteRateDelta)), u16(align),
            u16(s.bits);
        for (uint32_t i = 16; i < s.fmtSize; ++i) w.push_back(0);
    }
    if (s.data && !s.dataFirst) data();
    if (s.tailChunk) {
        chunk("junk");
        u32(4);
        u32(0x7F7F7F7F);
    }
    const uint32_t riff = uint32_t(w.size() - 8);
    memcpy(&w[4], &riff, 4);
    return w;
}

} // namespace

TEST(WavStreams, HeaderRulesAndTheirTexts)
{
    LogCapture logs;
    TempFolder dir {"qv_wav"};
    auto with = [](auto change) {
        WavLayout s;
        change(s);
        return s;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"96 kHz", BuildWav(with([](WavLayout& s) { s.rate = 96000; })), "Invalid 'fmt' subchunk: Sample rate is not supported\n"},
        {"24 bit", BuildWav(with([](WavLayout& s) { s.bits = 24; })), "Invalid 'fmt' subchunk: Bit depth is not supported\n"},
        {"3 channels", BuildWav(with([](WavLayout& s) { s.channels = 3; })),
         "Invalid 'fmt' subchunk: Number of channels is not supported\n"},
        {"float", BuildWav(with([](WavLayout& s) { s.tag = 3, s.bits = 32; })),
         "Invalid 'fmt' subchunk: Format is not uncompressed PCM\n"},
        {"byte rate + 1", BuildWav(with([](WavLayout& s) { s.byteRateDelta = 1; })),
         "Invalid 'fmt' subchunk: Byte rate is invalid\n"},
        {"no fmt", BuildWav(with([](WavLayout& s) { s.fmt = false, s.data = false; })), "Failed to find 'fmt' subchunk\n"},
        {"no data", BuildWav(with([](WavLayout& s) { s.data = false; })), "Failed to find 'data' subchunk\n"},
        {"short fmt", BuildWav(with([](WavLayout& s) { s.fmtSize = 14; })), "Failed to read 'fmt' subchunk\n"},
        {"8 bytes", {'R', 'I', 'F', 'F', 4, 0, 0, 0}, "Failed to read RIFF header\n"},
        {"RIFX", {'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, "File is not of RIFF format\n"},
        {"size 3", {'R', 'I', 'F', 'F', 3, 0, 0, 0, 'W', 'A', 'V', 'E'}, "RIFF chunk size is invalid\n"},
        {"AVI", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, "File is not of WAV format\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Path() + "case.wav";
        WriteAll(path, c.bytes);
        WavFileStream s(path.c_str());
        s.Open();
        EXPECT_EQ(s.GetState(), CompressedAudioStream::Failed);
        EXPECT_EQ(s.ErrorText(), c.text);
        g_log.clear();
        EXPECT_FALSE(WavFile_GetInfo(path.c_str(), nullptr));
        EXPECT_EQ(CountLog(std::string("Error: Failed to open file stream: ") + c.text + "\n"), 1);
    }
    WavFileStream missing((dir.Path() + "none.wav").c_str());
    missing.Open();
    EXPECT_EQ(missing.ErrorText(), "Failed to open file stream\n");
}

// Valid files, sox's and our own odd ones: the header agrees with soxi and
// the stream copies exactly the data chunk (nothing after it).
TEST(WavStreams, ValidFilesAgreeWithSoxiAndPlayTheirDataChunk)
{
    LogCapture logs;
    TempFolder dir {"qv_wav"};
    std::vector<std::string> files;
    auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        WriteAll(dir.Path() + name, bytes);
        files.push_back(dir.Path() + name);
    };
    write("list18.wav", BuildWav([] {
              WavLayout s;
              s.fmtSize = 18, s.listBefore = true, s.tailChunk = true;
              return s;
          }()));
    write("datafirst.wav", BuildWav([] {
              WavLayout s;
              s.dataFirst = true, s.channels = 1, s.rate = 22050, s.bits = 8, s.dataBytes = 1001;
              return s;
          }()));
    const bool sox = HaveTool("sox");
    if (sox)
        for (const char* setup : {"-r 48000 -c 2 -b 16", "-r 11025 -c 1 -b 8", "-r 32000 -c 1 -b 16", "-r 5512 -c 2 -b 8"}) {
            const std::string path = dir.Path() + "sox" + std::to_string(files.size()) + ".wav";
            ASSERT_EQ(system(("sox -n " + std::string(setup) + " " + path + " synth 0.3 sine 300").c_str()), 0);
            files.push_back(path);
        }
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        WavFileStream s(path.c_str());
        s.Open();
        ASSERT_EQ(s.GetState(), CompressedAudioStream::Ready) << s.ErrorText();
        const WavHeader h = s.Header();
        StreamInfo info;
        ASSERT_TRUE(WavFile_GetInfo(path.c_str(), &info));
        EXPECT_EQ(info.sampleRate, int32_t(h.sampleRate));
        if (sox && path.find("datafirst") == std::string::npos) {
            EXPECT_EQ(atoll(Shell("soxi -r '" + path + "'").c_str()), h.sampleRate);
            EXPECT_EQ(atoll(Shell("soxi -c '" + path + "'").c_str()), h.channels);
            EXPECT_EQ(atoll(Shell("soxi -b '" + path + "'").c_str()), h.bitsPerSample);
            EXPECT_EQ(atoll(Shell("soxi -s '" + path + "'").c_str()), s.TotalFrames());
        }
        const std::vector<uint8_t> file = ReadAll(path);
        ASSERT_LE(uint64_t(h.dataOffset) + h.dataSize, file.size());
        std::vector<uint8_t> got;
        std::vector<uint8_t> mem(16384);
        while (s.GetState() == CompressedAudioStream::Ready) {
            PcmBlock b(mem.data(), mem.size(), 0);
            s.Decode(b);
            got.insert(got.end(), mem.begin(), mem.begin() + std::ptrdiff_t(b.UsedBytes()));
        }
        EXPECT_EQ(s.GetState(), CompressedAudioStream::Ended);
        const size_t whole = h.dataSize / h.blockAlign * h.blockAlign;
        ASSERT_EQ(got.size(), whole);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin() + h.dataOffset));
    }
    // 4410 data bytes of stereo 16-bit: 1102 frames, 0.025 s (the odd bytes dropped).
    WavFileStream s(files[0].c_str());
    s.Open();
    EXPECT_EQ(s.TotalFrames(), 1102);
    EXPECT_NEAR(s.Info().duration, 0.025, 1e-12);
}

// A file cut inside its data: the stream plays what is there in whole
// frames and ends; it never reads beyond the file.
TEST(WavStreams, TruncatedDataEndsTheStream)
{
    LogCapture logs;
    TempFolder dir {"qv_wav"};
    std::vector<uint8_t> w = BuildWav(WavLayout());
    w.resize(w.size() - 1001);
    const std::string path = dir.Path() + "cut.wav";
    WriteAll(path, w);
    WavFileStream s(path.c_str());
    s.Open();
    ASSERT_EQ(s.GetState(), CompressedAudioStream::Ready);
    std::vector<uint8_t> mem(16384);
    PcmBlock b(mem.data(), mem.size(), 0);
    s.Decode(b);
    EXPECT_EQ(s.GetState(), CompressedAudioStream::Ended);
    EXPECT_EQ(b.UsedBytes(), (4410u - 1001u) / 4 * 4);
    s.Seek(1e300);
    s.Seek(-5);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(s.GetState(), CompressedAudioStream::Ready);
}

// ---- buffer queues -----------------------------------------------------------------------

TEST(BufferQueues, PoolFlagsAndLateBlocks)
{
    OfflineContext ctx;
    BufferQueuePool pool(64);
    EXPECT_EQ(pool.Count(), 64u);
    std::vector<StreamBufferQueue*> taken;
    for (int i = 0; i < 64; ++i) taken.push_back(pool.Acquire());
    EXPECT_EQ(pool.AvailableCount(), 0u);
    StreamBufferQueue* extra = pool.Acquire();
    EXPECT_EQ(pool.Count(), 65u);
    EXPECT_EQ(pool.AvailableCount(), 0u);
    EXPECT_NE(extra, taken[0]);

    // Producer fills, consumer plays and returns.
    StreamBufferQueue* q = taken[0];
    PcmBlock* a = q->TakeFree();
    PcmBlock* b = q->TakeFree();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(q->TakeFree(), nullptr);
    a->Advance(100);
    q->Submit(a);
    EXPECT_EQ(q->TakeFilled(), a);
    q->ReturnPlayed(a->BufferId());
    EXPECT_EQ(a->UsedBytes(), 0u);
    q->ReturnPlayed(12345); // no such buffer: nothing
    EXPECT_EQ(q->FreeCount(), 1u);

    // The end flag reads set only once no filled block waits.
    b->Advance(64);
    q->Submit(b);
    q->SetFlags(1);
    EXPECT_EQ(q->GetFlags() & 1, 0u);
    EXPECT_EQ(q->TakeFilled(), b);
    EXPECT_EQ(q->GetFlags() & 1, 1u);

    // A block submitted after the source let go comes back empty.
    q->SetFlags(4);
    PcmBlock* late = q->TakeFree();
    EXPECT_EQ(late, nullptr); // none handed out once a side let go
    b->Advance(32);
    q->Submit(b);
    EXPECT_EQ(b->UsedBytes(), 0u);
    EXPECT_EQ(q->FilledCount(), 0u);
    // Then the producer: the queue returns once, reset.
    q->SetFlags(2);
    EXPECT_EQ(q->RawFlags(), 0u);
    EXPECT_EQ(q->FreeCount(), 2u);
    EXPECT_EQ(pool.AvailableCount(), 1u);
    q->SetFlags(2); // a repeat is not a second return
    q->SetFlags(4);
    EXPECT_EQ(pool.AvailableCount(), 1u);

    // The other order.
    taken[1]->SetFlags(2);
    EXPECT_EQ(pool.AvailableCount(), 1u);
    taken[1]->SetFlags(4);
    EXPECT_EQ(pool.AvailableCount(), 2u);
    EXPECT_EQ(pool.Acquire(), q);

    for (auto [voices, queues] : {std::pair {48, 32u}, {128, 64u}, {16, 16u}, {0, 0u}, {4096, 2048u}}) {
        SCOPED_TRACE(voices);
        pool.Resize(BufferQueuePool::QueuesForVoices(voices));
        EXPECT_EQ(pool.Count(), queues);
        EXPECT_EQ(pool.AvailableCount(), queues);
    }
}

// ---- decode workers ----------------------------------------------------------------------

TEST(DecodeWorkers, TaskPlacementMessagesAndRejections)
{
    NEED_TOOLS();
    OfflineContext ctx;
    CaptureLogs();
    TempFolder dir {"qv_ogg"};
    const std::vector<uint8_t> ogg = ReadAll(MakeOgg(dir.Path(), "w", 48000, 2, 6.0));
    BufferQueuePool pool(16);
    DecodingTaskManager m(0);
    std::map<uint32_t, StreamBufferQueue*> queues;
    auto add = [&](uint32_t id) {
        queues[id] = pool.Acquire();
        m.AddTask(std::make_unique<DecodingTask>(std::make_unique<VorbisMemoryStream>(ogg.data(), ogg.size()),
                                                 queues[id], id, 0));
    };
    // Twelve tasks: worker k holds ids k+1, k+5 and k+9.
    for (uint32_t id = 1; id <= 12; ++id) add(id);
    EXPECT_EQ(m.Loads(), (std::vector<size_t> {3, 3, 3, 3}));
    // A seek queued before the stream opens is applied once it is ready.
    m.PostMessage(4, {DecodingTaskMessage::Seek, 3.5});
    for (uint32_t id : {1u, 2u, 6u, 3u, 7u}) m.PostMessage(id, {DecodingTaskMessage::Stop, 0});
    m.RunOnCallingThread();
    PcmBlock* first = queues[4]->TakeFilled();
    ASSERT_NE(first, nullptr);
    ASSERT_FALSE(first->Segments().empty());
    EXPECT_EQ(first->Segments()[0].streamFrame, 168000);
    EXPECT_EQ(queues[4]->FilledCount(), 1u); // both blocks filled in the one pass

    // The stopped tasks finished; messages to them are rejected, unknown
    // ids are not found.
    g_log.clear();
    m.PostMessage(2, {DecodingTaskMessage::LoopEnd, 1.0});
    EXPECT_EQ(CountLog("Warning: Message for sound with id 2 was rejected as it has finished and is waiting to "
                       "deinitialise\n"),
              1);
    m.PostMessage(99, {DecodingTaskMessage::LoopEnd, 1.0});
    EXPECT_EQ(CountLog("Error: Could not find decoding task for sound with id 99\n"), 1);
    auto finished = m.CollectFinished();
    ASSERT_EQ(finished.size(), 5u);
    for (auto& t : finished) EXPECT_EQ(t->GetState(), DecodingTask::Finished);
    // Their queues went back to the pool: the producer let go and so did the
    // consumer (no source held them; the test lets go for it).
    for (uint32_t id : {1u, 2u, 6u, 3u, 7u}) EXPECT_EQ(queues[id]->RawFlags(), 2u);
    EXPECT_EQ(m.Loads(), (std::vector<size_t> {2, 1, 1, 3}));
    add(13);
    EXPECT_EQ(m.Loads(), (std::vector<size_t> {2, 2, 1, 3}));

    // A corrupt stream fails its task in the first pass.
    std::vector<uint8_t> bad(ogg.begin(), ogg.begin() + 100);
    queues[20] = pool.Acquire();
    m.AddTask(std::make_unique<DecodingTask>(std::make_unique<VorbisMemoryStream>(bad.data(), bad.size()), queues[20], 20, 0));
    m.RunOnCallingThread();
    finished = m.CollectFinished();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]->GetState(), DecodingTask::FailedState);
    EXPECT_FALSE(finished[0]->GetStreamError().empty());
    EXPECT_EQ(queues[20]->RawFlags() & 2, 2u);
}

// ---- streamed sounds in the library ------------------------------------------------------

namespace {

ALCdevice_struct* MakeOffline() { return new ALCdevice_offline(AL_FORMAT_STEREO_FLOAT32, 48000); }

// The library on the offline device, its decode passes run by SubTick, with
// compressed sounds (type 102) registered from Ogg images.
struct StreamLibrary {
    std::vector<std::vector<uint8_t>> entries;

    // `types`: the asset type of each image (102, compressed, when absent;
    // 0 for a WAV image).
    explicit StreamLibrary(const std::vector<std::vector<uint8_t>>& oggs, std::vector<int32_t> types = {},
                           bool threaded = false)
    {
        InstallDefaults();
        CaptureLogs();
        QBAL_Quit();
        g_now = 1'000'000'000;
        QBAL_SetClock(FakeNow);
        QBAL_SetOutputDeviceFactory(MakeOffline);
        Streams_SetThreaded(threaded);
        for (size_t i = 0; i < oggs.size(); ++i) {
            std::vector<uint8_t> e(4);
            const uint32_t n = uint32_t(oggs[i].size());
            memcpy(e.data(), &n, 4);
            e.insert(e.end(), oggs[i].begin(), oggs[i].end());
            entries.push_back(std::move(e));
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string name = "snd_ogg" + std::to_string(i);
            const int32_t type = i < types.size() ? types[i] : 102;
            AudioAssetDescriptor d {name.c_str(), nullptr, type, 1.0f, 0, int32_t(i), -1.0f};
            int32_t id = -1;
            EXPECT_EQ(QBAL_AssetCreate(&d, &id), AUDIO_OK);
            EXPECT_EQ(QBAL_GroupSetAssetData(0, int32_t(i), entries[i].data()), AUDIO_OK);
        }
        int32_t g = -1;
        EXPECT_EQ(QBAL_GroupCreate("audiogroup_default", "", &g), AUDIO_OK);
        EXPECT_EQ(QBAL_Init(), AUDIO_OK);
        QBAL_Tick();
    }
    ~StreamLibrary()
    {
        QBAL_Quit();
        Streams_SetThreaded(true);
        QBAL_SetOutputDeviceFactory(nullptr);
        QBAL_SetClock(nullptr);
        InstallDefaults();
    }
    // Left channel of `frames`, in 10 ms blocks: decode pass, mix, tick.
    std::vector<float> Render(uint32_t frames)
    {
        std::vector<float> out, tmp(480 * 2);
        auto* device = static_cast<ALCdevice_offline*>(qbalcGetContextsDevice(qbalcGetCurrentContext()));
        for (uint32_t done = 0; done < frames; done += 480) {
            QBAL_SubTick();
            device->Render(tmp.data(), 480);
            for (size_t i = 0; i < 480; ++i) out.push_back(tmp[2 * i]);
            g_now += 10'000'000;
            QBAL_Tick();
        }
        return out;
    }
};

int32_t PlaySound(int32_t sound, bool loop = false)
{
    AudioPlayDescriptor d;
    d.soundId = sound;
    d.loop = loop;
    int32_t id = -2;
    EXPECT_EQ(QBAL_AudioPlay(&d, &id), AUDIO_OK) << QBAL_GetLastError();
    return id;
}

std::vector<AudioPlaybackEndNotice> EndNotices()
{
    std::vector<AudioPlaybackEndNotice> out;
    AudioPlaybackEndNotice n {};
    while (QBAL_AudioPopPlaybackEnded(&n) == AUDIO_OK) out.push_back(n);
    return out;
}

} // namespace

// A compressed sound plays its decoded samples (centred: x 0.7071 a
// channel) and ends with one notice; a looping one keeps playing; a corrupt
// one is stopped at the next tick with the stream's text, reported stopped.
TEST(StreamedSounds, CompressedSoundsPlayLoopAndFail)
{
    NEED_TOOLS();
    TempFolder dir {"qv_ogg"};
    const std::vector<uint8_t> ogg = ReadAll(MakeOgg(dir.Path(), "s", 48000, 1, 0.5));
    std::vector<uint8_t> bad(ogg.begin(), ogg.begin() + 200);
    std::vector<int16_t> pcm;
    {
        VorbisMemoryStream s(ogg.data(), ogg.size());
        s.Open();
        pcm = DecodeAll(s);
    }
    ASSERT_EQ(pcm.size(), 24000u);
    StreamLibrary lib({ogg, bad});

    const int32_t id = PlaySound(0);
    ASSERT_GE(id, 400001);
    const std::vector<float> out = lib.Render(48000);
    size_t start = 0;
    while (start < out.size() && out[start] == 0.0f) ++start;
    ASSERT_LT(start, 960u);
    // The first decoded samples may be exact zeros: align on the best fit.
    size_t best = 0;
    double bestErr = 1e30;
    for (size_t lag = 0; lag <= start; ++lag) {
        double e = 0;
        for (size_t i = 0; i < 4000; ++i) e += std::fabs(out[lag + i] - pcm[i] / 32768.0 * M_SQRT1_2);
        if (e < bestErr) bestErr = e, best = lag;
    }
    double maxErr = 0;
    size_t worst = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double e = std::fabs(out[best + i] - pcm[i] / 32768.0 * M_SQRT1_2);
        if (e > maxErr) maxErr = e, worst = i;
    }
    EXPECT_LT(maxErr, 1e-4) << "at frame " << worst << " of " << pcm.size() << ", lag " << best;
    for (size_t i = best + pcm.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    auto notices = EndNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].instanceId, id);
    EXPECT_EQ(notices[0].stopped, 0);

    // Looping: still sounding after three lengths; the position stays inside.
    const int32_t looped = PlaySound(0, true);
    const std::vector<float> more = lib.Render(72000);
    double tail = 0;
    for (size_t i = more.size() - 4800; i < more.size(); ++i) tail += std::fabs(more[i]);
    EXPECT_GT(tail, 100.0);
    float pos = -1;
    EXPECT_EQ(QBAL_AudioGetPlaybackPosition(looped, &pos), AUDIO_OK);
    EXPECT_GE(pos, 0.0f);
    EXPECT_LT(pos, 0.5f);
    EXPECT_EQ(QBAL_AudioStop(looped), AUDIO_OK);
    lib.Render(9600);
    notices = EndNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].stopped, 1);

    // The corrupt one.
    g_log.clear();
    const int32_t broken = PlaySound(1);
    lib.Render(4800);
    int errors = 0;
    for (auto& [level, line] : g_log) errors += level == QBAL_LOG_ERROR && line.rfind("Error: ", 0) == 0;
    EXPECT_EQ(errors, 1);
    uint8_t playing = 1;
    EXPECT_EQ(QBAL_AudioIsPlaying(broken, &playing), AUDIO_OK);
    EXPECT_EQ(playing, 0);
    notices = EndNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].instanceId, broken);
    EXPECT_EQ(notices[0].stopped, 1);
}

// A compressed sound of a loaded group decodes straight from the group's
// image. Unloading stops it, but its decoding task reads the image until it
// has taken its stop: the image comes back to the engine (which frees it)
// only once no task of the group is left, however many ticks pass first.
TEST(StreamedSounds, GroupImageOutlivesItsDecodingTasks)
{
    NEED_TOOLS();
    TempFolder dir {"qv_ogg"};
    const std::vector<uint8_t> ogg = ReadAll(MakeOgg(dir.Path(), "g", 48000, 1, 2.0));
    InstallDefaults();
    CaptureLogs();
    QBAL_Quit();
    g_now = 1'000'000'000;
    QBAL_SetClock(FakeNow);
    QBAL_SetOutputDeviceFactory(MakeOffline);
    Streams_SetThreaded(false);
    AudioAssetDescriptor d {"snd_grouped", nullptr, 102, 1.0f, 1, 0, -1.0f};
    int32_t sound = -1, g = -1;
    ASSERT_EQ(QBAL_AssetCreate(&d, &sound), AUDIO_OK);
    ASSERT_EQ(QBAL_GroupCreate("audiogroup_default", "", &g), AUDIO_OK);
    ASSERT_EQ(QBAL_GroupCreate("music", "audiogroup1.dat", &g), AUDIO_OK);
    ASSERT_EQ(QBAL_Init(), AUDIO_OK);

    uint8_t* image = static_cast<uint8_t*>(QBAL_Alloc(ogg.size() + 4));
    const uint32_t n = uint32_t(ogg.size());
    memcpy(image, &n, 4);
    memcpy(image + 4, ogg.data(), ogg.size());
    ASSERT_EQ(QBAL_GroupSetAssetData(1, 0, image), AUDIO_OK);
    ASSERT_EQ(QBAL_GroupLoad(1, image), AUDIO_OK);
    int32_t state = 0;
    for (int i = 0; i < 500 && state != 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QBAL_Tick();
        QBAL_GroupIsLoaded(1, &state);
    }
    ASSERT_EQ(state, 2);
    auto tasks = [] {
        size_t t = 0;
        for (size_t load : Streams_Manager()->Loads()) t += load;
        return t;
    };
    ASSERT_GE(PlaySound(sound), 400001);
    QBAL_SubTick(); // the task opens and decodes its first blocks
    ASSERT_EQ(tasks(), 1u);

    ASSERT_EQ(QBAL_GroupUnload(1), AUDIO_OK);
    // No decode pass runs: the task has not taken its stop and still holds
    // the image, whatever the sound's voice did meanwhile.
    auto* device = static_cast<ALCdevice_offline*>(qbalcGetContextsDevice(qbalcGetCurrentContext()));
    std::vector<float> tmp(480 * 2);
    uint8_t* back = nullptr;
    for (int i = 0; i < 20; ++i) {
        device->Render(tmp.data(), 480);
        g_now += 10'000'000;
        QBAL_Tick();
        ASSERT_EQ(QBAL_GroupPopReleasedImage(&back), AUDIO_NOTHING) << "tick " << i;
    }
    QBAL_GroupIsLoaded(1, &state);
    EXPECT_EQ(state, 3);
    // The pass lets the task finish; the tick after it hands the image back.
    QBAL_SubTick();
    EXPECT_EQ(tasks(), 0u);
    QBAL_Tick();
    QBAL_GroupIsLoaded(1, &state);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(QBAL_GroupPopReleasedImage(&back), AUDIO_OK);
    EXPECT_EQ(back, image);
    QBAL_Free(back);

    QBAL_Quit();
    Streams_SetThreaded(true);
    QBAL_SetOutputDeviceFactory(nullptr);
    QBAL_SetClock(nullptr);
    InstallDefaults();
}

// ---- sync groups -------------------------------------------------------------------------

namespace {
std::vector<uint8_t> MonoWav(double hz, double seconds)
{
    const std::vector<int16_t> pcm = Sine(hz, 0.5, 48000, uint32_t(48000 * seconds));
    WavLayout setup;
    setup.channels = 1, setup.rate = 48000, setup.dataBytes = uint32_t(pcm.size() * 2);
    std::vector<uint8_t> w = BuildWav(setup);
    memcpy(w.data() + w.size() - setup.dataBytes, pcm.data(), setup.dataBytes);
    return w;
}

float Offset(uint32_t source)
{
    float v = -1;
    qbalGetSourcef(source, AL_SEC_OFFSET, &v);
    return v;
}
} // namespace

// Slots are reused; a streamed and a static track start on the same frame
// (the static one waits for the first decoded block), stay aligned through
// pause and resume; stops fade or end at once; wrong states only log.
TEST(SyncGroups, TracksStartTogetherAndStopTogether)
{
    NEED_TOOLS();
    EXPECT_EQ(SyncGroup_Create(false), -1); // no library
    TempFolder dir {"qv_sync"};
    const std::vector<uint8_t> ogg = ReadAll(MakeOgg(dir.Path(), "t", 48000, 1, 2.0));
    StreamLibrary lib({ogg, MonoWav(330, 2.0)}, {102, 0});
    EXPECT_EQ(SyncGroup_Create(true), 0);
    EXPECT_EQ(SyncGroup_Create(true), 1);
    EXPECT_EQ(SyncGroup_Create(true), 2);
    EXPECT_TRUE(SyncGroup_Free(1));
    EXPECT_FALSE(SyncGroup_Free(1));
    EXPECT_FALSE(SyncGroup_Free(7));
    EXPECT_EQ(SyncGroup_Create(false), 1);
    SyncGroup* g = SyncGroup_Lookup(1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(SyncGroup_Lookup(9), nullptr);

    g_log.clear();
    EXPECT_FALSE(g->Play());
    EXPECT_EQ(CountLog("Error: Cannot play a sync group that contains no tracks\n"), 1);
    g->AddTrack(0);
    g->AddTrack(1);
    EXPECT_EQ(g->GetPlaybackPosition(), 0.0f);
    // Played right after a decode pass: the streamed track has no data
    // until the next one, and the static one must wait for it.
    QBAL_SubTick();
    ASSERT_TRUE(g->Play());
    ASSERT_EQ(g->Sources().size(), 2u);
    lib.Render(4800);
    const float a = Offset(g->Sources()[0]), b = Offset(g->Sources()[1]);
    EXPECT_GT(a, 0.05f);
    EXPECT_FLOAT_EQ(a, b);
    g->AddTrack(0);
    EXPECT_EQ(CountLog("Error: Cannot add assets to a sync group that isn't stopped\n"), 1);
    EXPECT_EQ(g->TrackCount(), 2u);
    g->Pause();
    lib.Render(2400);
    EXPECT_FLOAT_EQ(Offset(g->Sources()[0]), a);
    g->Resume();
    lib.Render(4800);
    EXPECT_FLOAT_EQ(Offset(g->Sources()[0]), Offset(g->Sources()[1]));
    EXPECT_NEAR(g->GetPlaybackPosition(), a + 0.1f, 0.011f);
    g->Resume();
    EXPECT_EQ(CountLog("Error: Cannot resume a sync group that isn't paused\n"), 1);

    // Playing sources fade: the group is stopping until no track lives.
    EndNotices();
    g->Stop();
    EXPECT_EQ(g->GetState(), SyncGroup::Stopping);
    lib.Render(9600);
    EXPECT_EQ(g->GetState(), SyncGroup::Stopped);
    auto notices = EndNotices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].stopped + notices[1].stopped, 2);
    // Paused sources stop at once.
    ASSERT_TRUE(g->Play());
    lib.Render(960);
    g->Pause();
    g->Stop();
    EXPECT_EQ(g->GetState(), SyncGroup::Stopped);
    EXPECT_EQ(g->GetPlaybackPosition(), 0.0f);
    g->Stop();
    EXPECT_EQ(CountLog("Error: Cannot stop a sync group that isn't playing\n"), 1);
    g->ForceStop();
    EXPECT_EQ(CountLog("Error: Cannot force stop a sync group that is already stopped\n"), 1);
    // A playing group freed is stopped first.
    ASSERT_TRUE(g->Play());
    EXPECT_TRUE(SyncGroup_Free(1));
    lib.Render(960);
    uint8_t playing = 1;
    EXPECT_EQ(QBAL_AudioIsPlaying(0, &playing), AUDIO_OK);
    EXPECT_EQ(playing, 0);
}

// A group whose second track finds no voice gives the first one back: no
// track stays active at the highest priority holding a voice.
TEST(SyncGroups, AFailedPlayRollsBack)
{
    NEED_TOOLS();
    TempFolder dir {"qv_sync"};
    const std::vector<uint8_t> ogg = ReadAll(MakeOgg(dir.Path(), "t", 48000, 1, 1.0));
    StreamLibrary lib({ogg, MonoWav(330, 1.0)}, {102, 0});
    ASSERT_EQ(QBAL_EngineSetNumVoices(1), AUDIO_OK);
    SyncGroup* g = SyncGroup_Lookup(SyncGroup_Create(false));
    ASSERT_NE(g, nullptr);
    g->AddTrack(1);
    g->AddTrack(0);
    g_log.clear();
    EXPECT_FALSE(g->Play());
    EXPECT_EQ(CountLog("Error: Failed to play sync group - could not acquire voice for channel\n"), 1);
    EXPECT_EQ(g->GetState(), SyncGroup::Stopped);
    EXPECT_EQ(g->TrackInstance(0), -1);
    // The one voice is free for an ordinary sound of the lowest priority.
    AudioPlayDescriptor d;
    d.soundId = 1;
    d.priority = -1e9;
    int32_t id = -1;
    EXPECT_EQ(QBAL_AudioPlay(&d, &id), AUDIO_OK);
    EXPECT_GE(id, 400001);
    lib.Render(960);
    EXPECT_TRUE(EndNotices().empty()); // the rolled-back track left no notice
    // An invalid track (no such asset) fails with its own text.
    SyncGroup* h = SyncGroup_Lookup(SyncGroup_Create(false));
    h->AddTrack(55);
    EXPECT_FALSE(h->Play());
    EXPECT_EQ(CountLog("Error: Failed to play sync group - playback configuration was invalid\n"), 1);
}

// 64 looping streams decoded by the four worker threads while a device
// thread mixes 10 ms blocks at the pace of real time and the main thread
// ticks (run under TSan for the races). Every sound is still playing at the
// end; the blocks where a started source waited for data (underruns) are
// printed. QV_STREAM_SOAK_SECONDS sets the length (3 s by default).
TEST(StreamSoak, SixtyFourStreamsOnTheWorkerThreads)
{
    NEED_TOOLS();
    TempFolder dir {"qv_soak"};
    const std::vector<uint8_t> ogg = ReadAll(MakeOgg(dir.Path(), "soak", 22050, 1, 2.0));
    StreamLibrary lib({ogg}, {}, true);
    const char* env = getenv("QV_STREAM_SOAK_SECONDS");
    const int seconds = env ? std::max(1, atoi(env)) : 3;
    std::vector<int32_t> ids;
    for (int i = 0; i < 64; ++i) ids.push_back(PlaySound(0, true));
    auto* device = static_cast<ALCdevice_offline*>(qbalcGetContextsDevice(qbalcGetCurrentContext()));
    ALCcontext_struct* context = qbalcGetCurrentContext();
    std::atomic<bool> done {false};
    std::atomic<int> underruns {0}, blocks {0};
    std::thread mixer([&] {
        std::vector<float> out(480 * 2);
        std::vector<bool> started(context->sources.size(), false);
        auto next = std::chrono::steady_clock::now();
        for (int b = 0; b < seconds * 100; ++b) {
            device->Render(out.data(), 480);
            {
                QBALLock lock(context->mutex);
                for (size_t i = 0; i < context->sources.size() && i < started.size(); ++i) {
                    const int32_t st = context->sources[i]->state;
                    if (st == AL_PLAYING) started[i] = true;
                    else if (st == AL_PENDING && started[i]) underruns.fetch_add(1);
                }
            }
            blocks.fetch_add(1);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        done = true;
    });
    while (!done) {
        QBAL_Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    mixer.join();
    int playing = 0;
    for (int32_t id : ids) {
        uint8_t p = 0;
        QBAL_AudioIsPlaying(id, &p);
        playing += p;
    }
    EXPECT_EQ(playing, 64);
    // Whether the workers keep ahead depends on the machine's load (and the
    // sanitizer's slow-down): a figure to read, not a pass condition.
    RecordProperty("underruns", underruns.load());
    printf("underruns: %d in %d blocks of 10 ms\n", underruns.load(), blocks.load());
    EXPECT_EQ(QBAL_AudioStopAll(1), AUDIO_OK);
}

// Script values reach a streamed sound's seek and loop messages unchecked
// by the caller: NaN, infinities, huge and negative seconds. Each is clamped
// or fails that stream alone (a seek past the end is the decoder's invalid
// argument, and stops the sound); the other sound plays on.
TEST(StreamedSounds, HostileSecondsOnlyTouchTheirOwnStream)
{
    NEED_TOOLS();
    TempFolder dir {"qv_ogg"};
    const std::vector<uint8_t> ogg = ReadAll(MakeOgg(dir.Path(), "h", 48000, 2, 1.0));
    StreamLibrary lib({ogg});
    const int32_t victim = PlaySound(0, true), bystander = PlaySound(0, true);
    lib.Render(960);
    const double values[] = {NAN, INFINITY, -INFINITY, -1.0, 0.0, 0.5, 1e30, DBL_MAX, -DBL_MAX, 3e9};
    for (double v : values) {
        QBAL_LoopSetStart(victim, v);
        QBAL_LoopSetEnd(victim, v);
        QBAL_LoopSetState(victim, v != 0);
        lib.Render(480);
    }
    for (double v : {0.25, 0.0, double(NAN), -5.0}) {
        QBAL_AudioSetPlaybackPosition(victim, float(v));
        lib.Render(960);
    }
    g_log.clear();
    QBAL_AudioSetPlaybackPosition(victim, 1e30f);
    lib.Render(2400);
    uint8_t playing = 1;
    QBAL_AudioIsPlaying(victim, &playing);
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(CountLog("Error: Invalid argument value.\n"), 1);
    QBAL_AudioIsPlaying(bystander, &playing);
    EXPECT_EQ(playing, 1);
    float pos = -1;
    EXPECT_EQ(QBAL_AudioGetPlaybackPosition(bystander, &pos), AUDIO_OK);
    EXPECT_GE(pos, 0.0f);
}

// A WAV file stream feeding a device-layer source through its queue: the
// mix carries the file's samples in order across block changes, and the
// source ends when the stream does.
TEST(StreamedSounds, WavFileStreamFeedsItsSource)
{
    OfflineContext ctx;
    CaptureLogs();
    TempFolder dir {"qv_wavplay"};
    const std::vector<int16_t> pcm = Sine(300, 0.5, 48000, 30000); // 60000 bytes: four blocks
    WavLayout setup;
    setup.channels = 1, setup.rate = 48000, setup.dataBytes = uint32_t(pcm.size() * 2), setup.listBefore = true;
    std::vector<uint8_t> wav = BuildWav(setup);
    memcpy(wav.data() + wav.size() - setup.dataBytes, pcm.data(), setup.dataBytes);
    const std::string path = dir.Path() + "s.wav";
    WriteAll(path, wav);

    BufferQueuePool pool(2);
    DecodingTaskManager m(0);
    StreamBufferQueue* q = pool.Acquire();
    uint32_t src = 0;
    qbalGenSources(1, &src);
    qbalSourcei(src, AL_SOURCE_TYPE, AL_STREAMING);
    qbalSourcep(src, AL_STREAM_QUEUE, q);
    m.AddTask(std::make_unique<DecodingTask>(std::make_unique<WavFileStream>(path.c_str()), q, 7, src));
    qbalSourcePlay(src);
    std::vector<float> left;
    for (int b = 0; b < 100; ++b) {
        m.RunOnCallingThread();
        const std::vector<float> out = ctx.Render(480);
        for (size_t i = 0; i < 480; ++i) left.push_back(out[2 * i]);
    }
    size_t start = 0;
    while (start < left.size() && left[start] == 0.0f && pcm[start] != 0) ++start;
    ASSERT_LT(start, 480u);
    double worst = 0;
    for (size_t i = 0; i + 1 < pcm.size(); ++i)
        worst = std::max(worst, std::fabs(left[start + i] - pcm[i] / 32768.0 * M_SQRT1_2));
    EXPECT_LT(worst, 1e-5);
    int32_t state = 0;
    qbalGetSourcei(src, AL_SOURCE_STATE, &state);
    EXPECT_EQ(state, AL_STOPPED);
    m.RunOnCallingThread();
    auto finished = m.CollectFinished();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]->GetState(), DecodingTask::Finished);
    EXPECT_EQ(pool.AvailableCount(), 2u); // back in the pool: both sides let go
}
