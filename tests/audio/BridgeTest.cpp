// The engine bridge: group files checked before any of their bytes are
// trusted, and the result checker's reports.
#include "tests/audio/AudioTestUtil.h"

#include "Platform/MemoryManager.h"
#include "QBAL/src/AudioSounds.h"
#include "audio/AudioBridge.h"
#include "audio/AudioHost.h"
#include "tools/qvgame/SoundChunk.h"

#include <cstring>

using namespace audiotest;

namespace {

ALCdevice_struct* MakeOffline() { return new ALCdevice_offline(AL_FORMAT_STEREO_FLOAT32, 48000); }

struct GroupLibrary {
    GroupLibrary()
    {
        // The engine's tables: the library frees group images with the
        // engine allocator that made them.
        EXPECT_EQ(Audio_InstallHostTables(), AUDIO_OK);
        // Any earlier library state goes first; the asset and both groups are then declared before
        // QBAL_Init.
        QBAL_Quit();
        QBAL_SetOutputDeviceFactory(MakeOffline);
        AudioAssetDescriptor d {"snd_music", nullptr, 0, 1.0f, 1, 0, 0.1f};
        int32_t id = -1;
        EXPECT_EQ(QBAL_AssetCreate(&d, &id), AUDIO_OK);
        EXPECT_EQ(QBAL_GroupCreate("audiogroup_default", "", &id), AUDIO_OK);
        // Created second, after the default group; the tests address it as group 1.
        EXPECT_EQ(QBAL_GroupCreate("music", "music.dat", &id), AUDIO_OK);
        EXPECT_EQ(QBAL_Init(), AUDIO_OK);
    }
    ~GroupLibrary()
    {
        // Quitting has to come before InstallDefaults: group images must be freed while the
        // engine's allocator is still installed.
        QBAL_Quit();
        QBAL_SetOutputDeviceFactory(nullptr);
        InstallDefaults();
    }
};

uint8_t* Copy(const std::vector<uint8_t>& bytes)
{
    // An empty vector still asks for one byte, so that a real pointer comes back.
    uint8_t* p = static_cast<uint8_t*>(MemoryManager::Alloc(bytes.size() ? bytes.size() : 1, __FILE__, __LINE__, true));
    if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
    return p;
}

// Writes in host byte order; the caller keeps at + 4 within the vector.
void Put(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

} // namespace

TEST(AudioBridge, GroupFilesAreCheckedAgainstTheirSize)
{
    GroupLibrary lib;
    const std::vector<uint8_t> good = qvgame::BuildAudioGroupFile({qvgame::MakeSineWav(48000, 440, 0.1, 0.5)});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> b = good;
    // Ten bytes end inside the tag at offset 8, so neither tag nor size can be read and both are
    // reported as 0.
    b.resize(10);
    cases.push_back({"cut in the header", b, "Format error loading music.dat, id=00000000, size=00000000\n"});
    b = good;
    // The tag is printed as a little-endian number: A, U, D, X is 41 55 44 58, hence 58445541.
    memcpy(b.data() + 8, "AUDX", 4);
    cases.push_back({"wrong tag", b, "Format error loading music.dat, id=58445541, size="});
    b = good;
    Put(b, 12, 0);
    cases.push_back({"empty chunk", b, "Format error loading music.dat, id=4f445541, size=00000000\n"});
    b = good;
    // Times four bytes an entry this is 2^32, which wraps to 0 in 32-bit arithmetic.
    Put(b, 16, 0x40000000);
    cases.push_back({"count past the end", b, "Format error loading music.dat"});
    b = good;
    // Only two bytes remain at this offset, too few for a four-byte length.
    Put(b, 20, uint32_t(good.size() - 2));
    cases.push_back({"offset past the end", b, "Format error loading music.dat"});
    b = good;
    // Also a wrap: the data would start at 28, and 28 + 0xFFFFFFF0 is 12 in 32 bits.
    Put(b, 24, 0xFFFFFFF0u);
    cases.push_back({"length past the end", b, "Format error loading music.dat"});
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(Audio_AttachGroupFile(1, "music.dat", Copy(c.bytes), uint32_t(c.bytes.size()))) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        // A refused file must leave the group unloaded, so each case starts from the same state.
        int32_t state = -1;
        QBAL_GroupIsLoaded(1, &state);
        EXPECT_EQ(state, 0) << c.what;
    }
    // The undamaged file still loads into the same group after all the refusals.
    EXPECT_TRUE(Audio_AttachGroupFile(1, "music.dat", Copy(good), uint32_t(good.size())));
    int32_t state = -1;
    QBAL_GroupIsLoaded(1, &state);
    EXPECT_EQ(state, 1);
}

// The checker's reports: 0 and 8 say nothing; codes it does not know are a
// bug of the library and say so.
TEST(AudioBridge, UnknownResultCodesAreReportedAsBugs)
{
    // The flag is global, so it is saved here and put back after the last check; with it off, the
    // report can be read as output.
    const bool throwOnError = g_AudioThrowOnError;
    g_AudioThrowOnError = false;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Audio_CheckError(AUDIO_OK), AUDIO_OK);
    EXPECT_EQ(Audio_CheckError(AUDIO_NOTHING), AUDIO_NOTHING);
    // Both streams are joined, so the test does not depend on which one the checker writes to.
    const std::string quiet = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Audio_CheckError(9), 9u);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    g_AudioThrowOnError = throwOnError;
    EXPECT_EQ(quiet, "");
    EXPECT_NE(out.find("Error: Unknown qbal error - please report this as a bug!"), std::string::npos) << out;
}
