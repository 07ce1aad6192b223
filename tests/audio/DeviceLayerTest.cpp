/*
 * Checks the device layer beneath the mixer without sound hardware: error codes, format sizes,
 * speaker layouts, buffers and the parsing of wave images. Most tests hold an OfflineContext,
 * whose current context the global qbal calls act on, and read the outcome back through FindBuffer
 * or the context's fields. An error stays pending until qbalGetError reads it, so tests read it
 * between steps that may fail. The speaker tests need no context and lay out a bare device
 * instead. Wav and Fmt build the images that the parser tests feed in, whole or damaged.
 */
#include "tests/audio/AudioTestUtil.h"

#include <memory>
#include <thread>

using namespace audiotest;

// ---- errors, formats, context --------------------------------------------------

TEST(AudioDeviceLayer, ErrorTextsAndFormatTable)
{
    // The code just past the last known one, 0xA006, gets the fallback text.
    struct { uint32_t code; const char* text; } texts[] = {
        {0, "No error"}, {0xA001, "Invalid name"}, {0xA002, "Invalid enum"}, {0xA003, "Invalid value"},
        {0xA004, "Invalid operation"}, {0xA005, "Out of memory"}, {0xA006, "Unknown error"}};
    for (auto& t : texts) EXPECT_STREQ(qbalGetErrorString(t.code), t.text) << std::hex << t.code;

    // The byte count is for one channel's sample: 0x1103 has 2 channels of 2 bytes, so a frame is
    // 4 bytes. Codes without an entry give 0 for both, even those like 0x1207 that lie between
    // known ones.
    struct { uint32_t format, channels, bytes; } formats[] = {
        {0x1100, 1, 1}, {0x1101, 1, 2}, {0x1102, 2, 1}, {0x1103, 2, 2}, {0x1204, 4, 1}, {0x1206, 4, 4},
        {0x1207, 0, 0}, {0x1209, 0, 0}, {0x120A, 6, 1}, {0x120C, 6, 4}, {0x120E, 7, 2}, {0x1211, 8, 2},
        {0x10004, 4, 1}, {0x10005, 4, 2}, {0x10010, 1, 4}, {0x10011, 2, 4}, {0x10012, 1, 8}, {0x10013, 2, 8},
        {0x1234, 0, 0}};
    for (auto& f : formats) {
        EXPECT_EQ(ChannelsOfFormat(f.format), f.channels) << std::hex << f.format;
        EXPECT_EQ(BytesPerSample(f.format), f.bytes) << std::hex << f.format;
    }
}

TEST(AudioDeviceLayer, ContextDefaultsErrorsAndDistanceModel)
{
    OfflineContext ctx;
    ALCcontext_struct* c = ctx.context;
    // The listener starts with +y up and facing -z.
    EXPECT_EQ(c->listenerUp[1], 1.0f);
    EXPECT_EQ(c->listenerForward[2], -1.0f);
    EXPECT_EQ(c->speedOfSound, 343.3f);
    EXPECT_EQ(c->playListenerMask, 1u);
    // A bare device, not the context's own, shows the defaults before any format is chosen.
    ALCdevice_struct base;
    EXPECT_EQ(base.format, 0x1103u);
    EXPECT_EQ(base.frequency, 48000u);
    EXPECT_EQ(base.updateSize, 1600u);

    // A refused model leaves the current one in place and only raises the error.
    qbalDistanceModel(0xD009);
    EXPECT_EQ(c->distanceModel, 0);
    EXPECT_EQ(qbalGetError(), 0xA003u);
    EXPECT_EQ(qbalGetError(), 0u) << "reading the error clears it";
    qbalDistanceModel(AL_EXPONENT_DISTANCE_SCALED);
    EXPECT_EQ(c->distanceModel, AL_EXPONENT_DISTANCE_SCALED);
    // 0 is a valid model and not an error, unlike the unknown values.
    qbalDistanceModel(0);
    EXPECT_EQ(qbalGetError(), 0u);
    EXPECT_EQ(c->distanceModel, 0);

    // The device layer's error is per thread as well.
    qbalSourcef(12345, AL_PITCH, 1); // unknown id: ignored
    // The bad model raises an error on the other thread only. The join makes sure it has happened
    // before this thread reads its own error, which also shows that the unknown source id raised
    // none.
    std::thread([] { qbalDistanceModel(7); }).join();
    EXPECT_EQ(qbalGetError(), 0u);
}

TEST(AudioDeviceLayer, DeviceQueries)
{
    OfflineContext ctx;
    CaptureLogs();
    EXPECT_STREQ(qbalcGetString(ctx.device, ALC_DEVICE_SPECIFIER), "QBOpenAL Device");
    EXPECT_EQ(qbalcGetString(nullptr, ALC_DEVICE_SPECIFIER), nullptr);
    EXPECT_EQ(qbalcGetString(ctx.device, ALC_CAPTURE_DEVICE_SPECIFIER), nullptr);
    // Exactly one line: the two queries before it, one of them with a null device, do not log
    // this.
    EXPECT_EQ(CountLog("QBOpenAl qbalcGetString currently does not support getting the name of a device\n"), 1);
    int32_t v = -7;
    // With room for 0 values nothing is written, so the marker -7 survives; with room for 1 the
    // answer is 0.
    qbalcGetIntegerv(ctx.device, ALC_CAPTURE_SAMPLES, 0, &v);
    EXPECT_EQ(v, -7);
    qbalcGetIntegerv(ctx.device, ALC_CAPTURE_SAMPLES, 1, &v);
    EXPECT_EQ(v, 0);
    qbalcGetIntegerv(ctx.device, 0x999, 1, &v);
    // 2457 is 0x999 in decimal.
    EXPECT_EQ(CountLog("QBOpenAl qbalcGetIntegerv currently does not support parameter 2457\n"), 1);
    EXPECT_EQ(g_log.back().first, 1);
    // Unsupported queries are logged but raise no error.
    EXPECT_EQ(qbalGetError(), 0u);
    InstallDefaults();
}

// ---- speaker layout and pan table ------------------------------------------------

namespace {
// A device with nothing but a format and the layout worked out from it. The format has to be set
// before SetSpeakerLayout reads it.
struct LaidOut : ALCdevice_struct {
    explicit LaidOut(uint32_t f)
    {
        format = f;
        SetSpeakerLayout(this);
    }
};
} // namespace

TEST(AudioSpeakerLayout, PanTableIsConstantPowerOnEveryRow)
{
    for (uint32_t format : {0x1103u, 0x1205u, 0x120Bu, 0x120Eu, 0x1211u}) {
        LaidOut d(format);
        for (int k = 0; k < kPanDirections; ++k) {
            float sum = 0;
            // Constant power means that the squared gains of a row add up to 1, so a sound keeps
            // its loudness as it turns. The low-frequency channel takes no part in panning.
            for (int s = 0; s < kMaxChannels; ++s) sum += d.panTable[k][s] * d.panTable[k][s];
            ASSERT_NEAR(sum, 1.0f, 1e-5f) << std::hex << format << " row " << std::dec << k;
            ASSERT_EQ(d.panTable[k][SPK_LFE], 0.0f);
        }
    }
    LaidOut stereo(0x1103);
    // Rows run clockwise from the front: 128 is full right, 256 behind and 384 full left. In front
    // and behind, both stereo speakers get the square root of one half, and 0.5 + 0.5 is 1.
    EXPECT_EQ(stereo.panTable[0][SPK_FRONT_LEFT], 0.70710677f);
    EXPECT_EQ(stereo.panTable[0][SPK_FRONT_RIGHT], 0.70710677f);
    EXPECT_EQ(stereo.panTable[256][SPK_FRONT_LEFT], 0.70710677f);
    EXPECT_EQ(stereo.panTable[256][SPK_FRONT_RIGHT], 0.70710677f);
    EXPECT_EQ(stereo.panTable[128][SPK_FRONT_RIGHT], 1.0f);
    EXPECT_EQ(stereo.panTable[128][SPK_FRONT_LEFT], 0.0f);
    // A bound instead of equality, since rounding may leave this gain a hair under 1.
    EXPECT_GT(stereo.panTable[384][SPK_FRONT_LEFT], 0.9999f);

    LaidOut quad(0x1205);
    EXPECT_NEAR(quad.panTable[0][SPK_FRONT_LEFT], 0.70710677f, 1e-6f);
    EXPECT_NEAR(quad.panTable[0][SPK_FRONT_RIGHT], 0.70710677f, 1e-6f);

    LaidOut x51(0x120B);
    // With a speaker straight ahead, the front row goes to it alone.
    EXPECT_EQ(x51.panTable[0][SPK_FRONT_CENTER], 1.0f);
    EXPECT_EQ(x51.panTable[0][SPK_FRONT_LEFT], 0.0f);

    // 6.1: between back-centre (180) and side-left (-90).
    LaidOut x61(0x120E);
    // Row 320 is halfway from 256 to 384, which is 225 degrees or -135, so both neighbours must
    // sound.
    EXPECT_GT(x61.panTable[320][SPK_BACK_CENTER], 0);
    EXPECT_GT(x61.panTable[320][SPK_SIDE_LEFT], 0);
    EXPECT_EQ(x61.speakers[6], SPK_SIDE_RIGHT);

    LaidOut mono(0x1101);
    EXPECT_EQ(mono.speakerCount, 1u);
    // One speaker takes the full gain from every direction; a step of 37 samples the rows.
    for (int k = 0; k < kPanDirections; k += 37) EXPECT_EQ(mono.panTable[k][SPK_FRONT_CENTER], 1.0f);
}

TEST(AudioSpeakerLayout, ChannelOrder)
{
    // The position in the list is the channel's place in an output frame, and the value is the
    // speaker it feeds.
    struct { uint32_t format; std::vector<uint32_t> order; } cases[] = {
        {0x1103, {SPK_FRONT_LEFT, SPK_FRONT_RIGHT}},
        {0x1101, {SPK_FRONT_CENTER}},
        {0x1205, {SPK_FRONT_LEFT, SPK_FRONT_RIGHT, SPK_BACK_LEFT, SPK_BACK_RIGHT}},
        {0x120B, {SPK_FRONT_LEFT, SPK_FRONT_RIGHT, SPK_FRONT_CENTER, SPK_LFE, SPK_BACK_LEFT, SPK_BACK_RIGHT}},
        {0x120E, {SPK_FRONT_LEFT, SPK_FRONT_RIGHT, SPK_FRONT_CENTER, SPK_LFE, SPK_BACK_CENTER, SPK_SIDE_LEFT, SPK_SIDE_RIGHT}},
        {0x1211, {SPK_FRONT_LEFT, SPK_FRONT_RIGHT, SPK_FRONT_CENTER, SPK_LFE, SPK_BACK_LEFT, SPK_BACK_RIGHT, SPK_SIDE_LEFT, SPK_SIDE_RIGHT}},
    };
    for (auto& c : cases) {
        LaidOut d(c.format);
        EXPECT_EQ(d.speakerCount, c.order.size()) << std::hex << c.format;
        for (size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(d.speakers[i], c.order[i]) << std::hex << c.format << " ch " << i;
    }
    LaidOut unknown(0x1234);
    // An unknown format still counts two speakers, but its first pan gain stays 0.
    EXPECT_EQ(unknown.speakerCount, 2u);
    EXPECT_EQ(unknown.panTable[0][0], 0.0f);
}

// ---- buffers and PCM blocks --------------------------------------------------------

TEST(AudioBuffers, DataLoopPointsAndErrors)
{
    OfflineContext ctx;
    EXPECT_FALSE(qbalIsBuffer(0));
    uint32_t b = 0;
    qbalGenBuffers(1, &b);
    EXPECT_TRUE(qbalIsBuffer(b));
    int16_t data[8] = {};
    // A stereo 16-bit frame is 4 bytes, so 6 bytes would be one and a half frames.
    qbalBufferData(b, AL_FORMAT_STEREO16, data, 6, 48000);
    EXPECT_EQ(qbalGetError(), 0xA003u) << "not a whole frame";
    qbalBufferData(b, AL_FORMAT_STEREO16, data, 8, 48000);
    EXPECT_EQ(qbalGetError(), 0u);
    // Later uploads to the same id change this object in place, so the pointer is used until the
    // buffer is deleted.
    ALbuffer* buf = FindBuffer(ctx.context, b);
    EXPECT_EQ(buf->frameCount, 2u);
    // Without loop points of its own, the loop ends at the last frame.
    EXPECT_EQ(buf->loopEnd, 2u);
    // Eight bytes are exactly one quad frame, so the size is fine and it is the format that is
    // refused.
    qbalBufferData(b, AL_FORMAT_QUAD16, data, 8, 48000);
    EXPECT_EQ(qbalGetError(), 0xA002u);
    qbalBufferData(b, AL_FORMAT_MONO16, data, 0, 48000);
    EXPECT_EQ(qbalGetError(), 0xA003u);
    qbalBufferData(999, AL_FORMAT_MONO16, data, 2, 48000);
    EXPECT_EQ(qbalGetError(), 0xA003u);

    // Loop points on a 100-frame buffer at 100 Hz.
    std::vector<int16_t> pcm(100);
    // At 100 Hz a time in seconds times 100 is the frame: 0.5 gives 50.
    qbalBufferData(b, AL_FORMAT_MONO16, pcm.data(), 200, 100);
    buf->SetLoopStart(0.5);
    EXPECT_EQ(buf->loopStart, 50u);
    // Frame 20 lies before the start at 50, so the end moves to 51 and the loop keeps at least one
    // frame.
    buf->SetLoopEnd(0.2);
    EXPECT_EQ(buf->loopEnd, 51u) << "before the start: start + 1";
    buf->SetLoopEnd(0);
    EXPECT_EQ(buf->loopEnd, 100u) << "0 means the frame count";
    // The end is now frame 80; a start at 90 is pulled back to 79.
    buf->SetLoopEnd(0.8);
    buf->SetLoopStart(0.9);
    EXPECT_EQ(buf->loopStart, 79u) << "beyond the end: end - 1";
    // Times far beyond the integer range are clamped to the frame count, and a NaN start becomes
    // 0.
    buf->SetLoopEnd(1e30);
    EXPECT_EQ(buf->loopEnd, 100u);
    buf->SetLoopStart(std::nan(""));
    EXPECT_EQ(buf->loopStart, 0u);
    EXPECT_EQ(buf->LoopLength(), 100u);

    qbalBufferSetName(b, "step");
    EXPECT_EQ(buf->name, "step");
    qbalDeleteBuffers(1, &b);
    EXPECT_FALSE(qbalIsBuffer(b));
}

namespace {

// Joins chunks into a RIFF image. The overall size field stays 0, and images built this way are
// still expected to parse. Ids must be four characters; sizes are little-endian, and an odd body
// gets a pad byte that its size does not count.
std::vector<uint8_t> Wav(std::initializer_list<std::pair<std::string, std::vector<uint8_t>>> chunks)
{
    std::vector<uint8_t> w = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (auto& [id, body] : chunks) {
        w.insert(w.end(), id.begin(), id.end());
        uint32_t n = uint32_t(body.size());
        for (int i = 0; i < 4; ++i) w.push_back(uint8_t(n >> (8 * i)));
        w.insert(w.end(), body.begin(), body.end());
        if (n & 1) w.push_back(0);
    }
    return w;
}

// The byte rate and block size stay 0. Channels and bits are written as one byte, so they must be
// under 256. The extra bytes lengthen the chunk: 2 makes the 18-byte form.
std::vector<uint8_t> Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t extra = 0)
{
    std::vector<uint8_t> f = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(channels), 0, uint8_t(rate), uint8_t(rate >> 8),
                              uint8_t(rate >> 16), uint8_t(rate >> 24), 0, 0, 0, 0, 0, 0, uint8_t(bits), 0};
    f.resize(16 + extra, 0);
    return f;
}

} // namespace

TEST(AudioBuffers, RiffWaveParser)
{
    OfflineContext ctx;
    // Eight bytes give 4 frames as mono 16-bit, 2 as stereo 16-bit and 8 as mono 8-bit, which are
    // the counts expected below.
    const std::vector<uint8_t> pcm = {1, 0, 2, 0, 3, 0, 4, 0};
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        bool ok;
        uint32_t frames;
    } cases[] = {
        {"plain", Wav({{"fmt ", Fmt(1, 1, 22050, 16)}, {"data", pcm}}), true, 4},
        {"18-byte fmt", Wav({{"fmt ", Fmt(1, 2, 44100, 16, 2)}, {"data", pcm}}), true, 2},
        {"odd LIST then data", Wav({{"fmt ", Fmt(1, 1, 8000, 8)}, {"LIST", {1, 2, 3}}, {"data", pcm}}), true, 8},
        {"float tag", Wav({{"fmt ", Fmt(3, 1, 48000, 32)}, {"data", pcm}}), false, 0},
        {"3 channels", Wav({{"fmt ", Fmt(1, 3, 48000, 16)}, {"data", std::vector<uint8_t>(12)}}), false, 0},
        {"24 bits", Wav({{"fmt ", Fmt(1, 1, 48000, 24)}, {"data", std::vector<uint8_t>(6)}}), false, 0},
        {"data before fmt", Wav({{"data", pcm}, {"fmt ", Fmt(1, 1, 8000, 16)}}), false, 0},
        {"short fmt", Wav({{"fmt ", std::vector<uint8_t>(14)}, {"data", pcm}}), false, 0},
        {"no data", Wav({{"fmt ", Fmt(1, 1, 8000, 16)}}), false, 0},
    };
    for (auto& c : cases) {
        uint32_t id = CreateBufferFromWav(c.image.data(), int64_t(c.image.size()));
        EXPECT_EQ(id != 0, c.ok) << c.what;
        if (id) {
            ALbuffer* b = FindBuffer(ctx.context, id);
            EXPECT_EQ(b->frameCount, c.frames) << c.what;
            // The buffer does not copy the samples, so the image has to outlive it.
            EXPECT_GE(b->data, c.image.data());
            EXPECT_LT(b->data, c.image.data() + c.image.size()) << "points into the image";
        }
        qbalGetError();
    }
    // Truncated and oversized chunks fail without reading past the image.
    auto good = Wav({{"fmt ", Fmt(1, 1, 8000, 16)}, {"data", pcm}});
    // The cuts fall inside the RIFF id, inside WAVE, right after the fmt chunk's header (12 + 8 =
    // 20), and one byte short of the end, where the data chunk claims 8 bytes and has 7.
    for (size_t cut : {size_t(3), size_t(11), size_t(20), good.size() - 1}) {
        std::vector<uint8_t> part(good.begin(), good.begin() + long(cut));
        EXPECT_EQ(CreateBufferFromWav(part.data(), int64_t(part.size())), 0u) << cut;
    }
    auto huge = good;
    // Bytes 16 to 19 hold the fmt chunk's size, which becomes 0x7FFFFFFF.
    huge[16] = 0xFF;
    huge[17] = 0xFF;
    huge[18] = 0xFF;
    huge[19] = 0x7F;
    EXPECT_EQ(CreateBufferFromWav(huge.data(), int64_t(huge.size())), 0u);
}

// Hostile images: random damage to a valid one never reads outside it.
TEST(AudioBuffers, RiffWaveParserSurvivesDamagedImages)
{
    OfflineContext ctx;
    const auto good = Wav({{"fmt ", Fmt(1, 2, 44100, 16, 2)}, {"LIST", {1, 2, 3}}, {"data", std::vector<uint8_t>(64, 7)}});
    // A fixed seed makes every run damage the same bytes, so a failure can be repeated.
    uint32_t seed = 12345;
    // Steps the seed and returns its upper 16 bits, a value from 0 to 65535.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    int parsed = 0;
    uint32_t player = 0;
    qbalGenSources(1, &player);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> img(good);
        // One to four bytes are overwritten, then up to seven are cut from the end.
        const int hits = 1 + int(next() % 4);
        for (int h = 0; h < hits; ++h) img[next() % img.size()] = uint8_t(next());
        img.resize(img.size() - next() % 8);
        // An exact-size heap copy, so that any overread is caught.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[img.size()]);
        memcpy(copy.get(), img.data(), img.size());
        const uint32_t id = CreateBufferFromWav(copy.get(), int64_t(img.size()));
        if (id) {
            ++parsed;
            ALbuffer* b = FindBuffer(ctx.context, id);
            ASSERT_LE(b->data + b->size, copy.get() + img.size());
            // Whatever rate and layout the damage left, the mixer reads
            // only inside the image, looping or not, at any pitch.
            qbalSourceHalt(player);
            qbalSourcei(player, AL_BUFFER, int32_t(id));
            qbalSourcei(player, AL_LOOPING, int32_t(next() & 1));
            // Pitches from 0 to 7.99, so a stopped read position is covered as well as fast ones.
            qbalSourcef(player, AL_PITCH, float(next() % 800) / 100.0f);
            qbalSourcePlay(player);
            ctx.Render(960);
            // The buffer points into this round's copy, so it has to go before the copy is freed.
            qbalDeleteBuffers(1, &id);
        }
        qbalGetError();
    }
    // At least one damaged image must get through the parser, or the mixing above was never
    // exercised.
    EXPECT_GT(parsed, 0);
}

TEST(AudioBuffers, PcmBlockFormatAndUpload)
{
    OfflineContext ctx;
    CaptureLogs();
    uint8_t mem[64] = {};
    uint32_t b = 0;
    qbalGenBuffers(1, &b);
    PcmBlock block(mem, sizeof mem, b);
    EXPECT_EQ(block.Format(), -1);
    block.SetFormat(44100, 3, 2);
    EXPECT_EQ(block.Format(), -1);
    EXPECT_EQ(CountLog("Error: Failed to set buffer format\n"), 1);
    // Emptiness is tested before the format: the block lacks both here, yet the error is the one
    // for the size.
    EXPECT_EQ(block.UploadToBuffer(), 0xA003u) << "empty block";
    qbalGetError();
    block.Advance(8);
    EXPECT_EQ(block.UploadToBuffer(), 0xA002u) << "no format";
    qbalGetError();
    struct { uint32_t ch, bytes; int32_t code; } table[] = {
        {1, 1, 0x1100}, {2, 2, 0x1103}, {1, 4, 0x10010}, {2, 8, 0x10013}, {4, 4, 0x1206}, {6, 2, 0x120B},
        {7, 1, 0x120D}, {8, 4, 0x1212}, {8, 8, -1}, {5, 2, -1}, {2, 3, -1}};
    // A refused combination sets the format back to -1 instead of keeping the previous one: 8
    // channels of 8 bytes follow a valid row and still give -1.
    for (auto& t : table) {
        block.SetFormat(22050, t.ch, t.bytes);
        EXPECT_EQ(block.Format(), t.code) << t.ch << "x" << t.bytes;
    }
    // The table ended on a refused row, so a valid format is needed again. The 8 bytes advanced
    // earlier are then 2 stereo 16-bit frames.
    block.SetFormat(22050, 2, 2);
    block.AddSegment(0, 1000);
    EXPECT_EQ(block.UploadToBuffer(), 0u);
    ALbuffer* buf = FindBuffer(ctx.context, b);
    EXPECT_EQ(buf->frameCount, 2u);
    EXPECT_EQ(buf->frequency, 22050u);
    // The buffer points at the block's own segment list, so the block has to live as long as the
    // buffer uses it.
    EXPECT_EQ(buf->segments, &block.Segments());
    PcmBlock other(mem, sizeof mem, 777);
    other.SetFormat(22050, 1, 2);
    other.Advance(2);
    // The block has data and a format, which leaves the buffer id as the only cause; the error is
    // both returned and left pending.
    EXPECT_EQ(other.UploadToBuffer(), 0xA003u) << "unknown buffer id";
    EXPECT_EQ(qbalGetError(), 0xA003u);
    block.Reset();
    EXPECT_EQ(block.UsedBytes(), 0u);
    EXPECT_TRUE(block.Segments().empty());
    InstallDefaults();
}
