// Games with sounds on the real engine: the writer's SOND, AGRP and AUDO
// chunks, the sound builtins, the end-of-playback and system events, and
// the mix the SDL disk driver writes, measured with sox.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/audio/AudioTestUtil.h"
#include "tests/engine/EngineRun.h"
#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/SoundChunk.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3, OTHER = 7;

Lines Push(const std::string& a)
{
    if (!a.empty() && a[0] == '$') return {"push.v " + a.substr(1)};
    if (!a.empty() && a[0] == '"') return {"push.s " + a, "conv.s.v"};
    if (a.find('.') != std::string::npos) return {"push.d " + a, "conv.d.v"};
    return {"push.i " + a, "conv.i.v"};
}

Lines CallKeep(const std::string& name, const std::vector<std::string>& args)
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + Push(*it);
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}

Lines Show(const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines{"call.i show_debug_message argc=1", "popz.v"};
}

Lines ShowKey(const std::string& key)
{
    return Print("@" + key) + Show("ds_map_find_value", {"$builtin.async_load", "\"" + key + "\""});
}

// A game of one object in one room, with the sounds added to the writer.
// `members`: more of the description (the sounds in JSON).
std::string WriteSoundGame(const std::vector<std::string>& events, const qvgame::SoundData& sounds, int speed = 60,
                           const std::string& members = "")
{
    std::string objs = "{\"name\": \"obj_sound\", \"events\": [";
    for (size_t i = 0; i < events.size(); ++i) objs += (i ? "," : "") + events[i];
    objs += "]}";
    const std::string json = "{\"general\": {\"projectName\": \"SoundTest\", \"speed\": " + std::to_string(speed) +
                             ", \"roomOrder\": [0]}, \"objects\": [" + objs +
                             "], \"rooms\": [{\"name\": \"r0\", \"instances\": [{\"object\": \"obj_sound\"}]}]" + members + "}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    EXPECT_TRUE(qvgame::LoadGameJson(json, "sound.json", game, errors));
    if (!sounds.sounds.empty()) game.sounds = sounds;
    std::vector<uint8_t> bytes;
    const bool built = game.Build(bytes, errors);
    std::string all;
    for (const std::string& e : errors) all += e + "\n";
    EXPECT_TRUE(built) << all;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = std::filesystem::path(TempDirectory()) / info->name();
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / "game.win";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
}

// Two sounds in the game file: a 440 Hz sine of 0.5 for 1 s and the same
// for 0.5 s.
qvgame::SoundData TwoSounds()
{
    qvgame::SoundData s;
    s.sounds.push_back({"snd_a", false, 0, "", 1.0f, 0, 0, 1.0f});
    s.sounds.push_back({"snd_b", false, 0, "", 1.0f, 0, 1, 0.5f});
    s.groups.push_back({"audiogroup_default", "", false});
    s.data.push_back(qvgame::MakeSineWav(48000, 440, 1.0, 0.5));
    s.data.push_back(qvgame::MakeSineWav(48000, 440, 0.5, 0.5));
    return s;
}

Lines Marks(const RunResult& r) { return r.Marks(); }

std::vector<float> ReadLeft(const std::string& raw)
{
    std::vector<float> left;
    FILE* f = fopen(raw.c_str(), "rb");
    if (!f) return left;
    float frame[2];
    while (fread(frame, sizeof frame, 1, f) == 1) left.push_back(frame[0]);
    fclose(f);
    return left;
}

// sox's figures of `seconds` of the left channel from `start`.
std::map<std::string, double> Measure(const std::vector<float>& left, size_t start, double seconds, const std::string& path)
{
    const size_t n = std::min(left.size() - std::min(left.size(), start), size_t(seconds * 48000));
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(left.data() + start, sizeof(float), n, f);
        fclose(f);
    }
    return audiotest::SoxStat("-t raw -e floating-point -b 32 -c 1 -r 48000 " + path, "");
}

} // namespace

// The first sound plays from the Create event; its end event starts the
// second at gain 0.5 and pitch 1.5. Both are in the disk driver's output at
// their level and pitch, and each end is reported once with its map.
TEST(SoundGames, SoundsPlayAtTheirLevelAndPitchAndReportTheirEnds)
{
    const std::string raw = TempDirectory() + "/sounds_disk.raw";
    std::remove(raw.c_str());
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", raw);
    const Lines playSecond = SetInt("self.go", 0) + Print("@second") +
                             Show("audio_play_sound", {"1", "0", "0", "0.5", "0", "1.5"});
    const std::string game = WriteSoundGame(
        {Event(CREATE, 0, SetInt("self.n", 0) + SetInt("self.go", 1) + Show("audio_play_sound", {"0", "0", "0"}) +
                              Show("audio_get_name", {"0"}) + Show("audio_sound_length", {"1"})),
         Event(STEP, 0, Inc("self.n") + IfAtLeast("self.n", 150, Call("game_end", {}))),
         Event(OTHER, 75, ShowKey("event_type") + ShowKey("status")),
         Event(OTHER, 80, ShowKey("sound_id") + ShowKey("asset_id") + ShowKey("was_stopped") +
                              IfAtLeast("self.go", 1, playSecond))},
        TwoSounds());
    const RunResult r = RunEngine({"-game", game});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"400001", "0.50", "@event_type", "@status",
                            "@sound_id", "400001", "@asset_id", "0", "@was_stopped", "0", "@second", "400002",
                            "@sound_id", "400002", "@asset_id", "1", "@was_stopped", "0"};
    EXPECT_EQ(Marks(r), expected) << r.output;
    EXPECT_TRUE(r.Has("snd_a") && r.Has("audio_system_status") && r.Has("available")) << r.output;

    // The disk driver fills the gaps of a late mix with exact zeros (so does
    // the time between the two sounds): without them the output is the first
    // sound's 48000 frames, then the second's 16000 (a sine sampled at 48 kHz
    // hits an exact zero once in 600 frames).
    std::vector<float> sound;
    for (float v : ReadLeft(raw))
        if (v != 0.0f) sound.push_back(v);
    ASSERT_NEAR(double(sound.size()), 64000.0 * (1 - 1.0 / 600), 64000 * 0.01);
    // A centred sine of 0.5 is 0.3536 a channel: RMS 0.25.
    auto st = Measure(sound, 4800, 0.8, TempDirectory() + "/first.raw");
    EXPECT_NEAR(st["RMS     amplitude"], 0.25, 0.01);
    EXPECT_NEAR(st["Rough   frequency"], 440, 4.4);
    // Pitch 1.5 plays the 0.5 s sound in a third of a second, a fifth higher.
    st = Measure(sound, 48000 + 1600, 0.25, TempDirectory() + "/second.raw");
    EXPECT_NEAR(st["RMS     amplitude"], 0.125, 0.005);
    EXPECT_NEAR(st["Rough   frequency"], 660, 6.6);
}

// -noaudio: the builtins give their defaults without a word, the system
// event says "unavailable", and no end event ever comes.
TEST(SoundGames, NoAudioGivesDefaultsSilently)
{
    const std::string game = WriteSoundGame(
        {Event(CREATE, 0, SetInt("self.n", 0) + Show("audio_play_sound", {"0", "0", "0"}) +
                              Show("audio_is_playing", {"0"}) + Show("audio_get_name", {"0"}) +
                              Show("audio_system_is_initialised", {}) + Show("audio_system_is_available", {}) +
                              Show("audio_group_load", {"1"})),
         Event(STEP, 0, Inc("self.n") + IfAtLeast("self.n", 30, Call("game_end", {}))),
         Event(OTHER, 75, ShowKey("status")), Event(OTHER, 80, Print("@ended"))},
        TwoSounds(), 1000);
    const RunResult r = RunEngine({"-noaudio", "-game", game});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"-1", "0", "1", "0", "0", "@status"};
    EXPECT_EQ(Marks(r), expected) << r.output;
    EXPECT_TRUE(r.Has("<undefined>") && r.Has("unavailable")) << r.output;
    EXPECT_EQ(r.output.find("Prevented call"), std::string::npos) << r.output;
}

// A sound stopped by script reports was_stopped 1; a fade counts as not
// playing at once; too few arguments are a script error.
TEST(SoundGames, StoppedSoundsAndArgumentErrors)
{
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    const std::string game = WriteSoundGame(
        {Event(CREATE, 0, SetInt("self.n", 0) + CallKeep("audio_play_sound", {"0", "0", "1"}) +
                              Lines{"pop.v.v self.snd"} + Show("audio_is_playing", {"$self.snd"}) +
                              Show("audio_stop_sound", {"$self.snd"}) + Show("audio_is_playing", {"$self.snd"}) +
                              Show("audio_play_sound", {"0", "0", "0", "1", "0", "1", "1", "9"}) +
                              Show("audio_sound_get_asset", {"$self.snd"}) + Show("audio_exists", {"99"})),
         Event(STEP, 0, Inc("self.n") + IfAtLeast("self.n", 20, Show("audio_play_sound", {"0", "0"}))),
         Event(OTHER, 80, ShowKey("sound_id") + ShowKey("was_stopped"))},
        {}, 1000,
        // The sounds as the writer's JSON describes them.
        ", \"sounds\": [{\"name\": \"snd_a\", \"duration\": 1}, {\"name\": \"snd_b\", \"duration\": 0.5}],"
        " \"audioGroups\": [{\"name\": \"audiogroup_default\"}],"
        " \"soundData\": [{\"sine\": 440, \"seconds\": 1}, {\"sine\": 440, \"seconds\": 0.5}]");
    const RunResult r = RunEngine({"-game", game});
    EXPECT_NE(r.exitCode, 0) << r.output;
    // With 8 arguments the optional ones are ignored: the play goes on.
    const Lines expected = {"1", "0", "400002", "0", "@sound_id", "400001", "@was_stopped", "1"};
    Lines marks = Marks(r);
    if (marks.size() > expected.size()) marks.resize(expected.size());
    EXPECT_EQ(marks, expected) << r.output;
    EXPECT_TRUE(r.output.find("audio_play_sound requires at least 3 arguments") != std::string::npos) << r.output;
}

// A group of its own file beside the game: audio_group_load reads it, the
// loader prepares it, one loaded event (72) names it, and its sound plays.
// A second load while loading is refused with the group's state; too many
// voices are held to the bound with a warning.
TEST(SoundGames, AudioGroupLoadsFromItsFileAndReportsOnce)
{
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    qvgame::SoundData s;
    s.sounds.push_back({"snd_ui", false, 0, "", 1.0f, 0, 0, 0.2f});
    s.sounds.push_back({"snd_music", false, 0, "", 1.0f, 1, 0, 0.2f});
    s.groups.push_back({"audiogroup_default", "", false});
    s.groups.push_back({"music", "audiogroup1.dat", false});
    s.data.push_back(qvgame::MakeSineWav(48000, 440, 0.2, 0.5));
    const std::string game = WriteSoundGame(
        {Event(CREATE, 0, SetInt("self.n", 0) + Show("audio_group_is_loaded", {"1"}) +
                              Show("audio_play_sound", {"1", "0", "0"}) + Show("audio_group_load", {"1"}) +
                              Show("audio_group_load", {"1"}) + Show("audio_group_load", {"0"}) +
                              Show("audio_group_name", {"1"}) + Show("audio_channel_num", {"100000"})),
         Event(STEP, 0, Inc("self.n") + IfAtLeast("self.n", 40, Call("game_end", {}))),
         Event(OTHER, 72, ShowKey("type") + ShowKey("group_id") + Show("audio_group_is_loaded", {"1"}) +
                              Show("audio_play_sound", {"1", "0", "0"}) + Show("audio_group_load_progress", {"1"}))},
        s, 100);
    const std::vector<uint8_t> file = qvgame::BuildAudioGroupFile({qvgame::MakeSineWav(48000, 440, 0.2, 0.5)});
    const std::string dir = std::filesystem::path(game).parent_path().string();
    std::ofstream(dir + "/audiogroup1.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const RunResult r = RunEngine({"-game", game}, 20000, dir);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"0", "-1", "1", "0", "0", "@type", "@group_id", "1", "1", "400001", "100"};
    EXPECT_EQ(Marks(r), expected) << r.output;
    EXPECT_TRUE(r.Has("audio_group_load() -> Group 'music' is currently loading")) << r.output;
    EXPECT_TRUE(r.Has("Audio group 1 -> Loaded")) << r.output;
    EXPECT_NE(r.output.find("audio_channel_num: 100000 voices is more than the 4096 supported; using 4096"),
              std::string::npos)
        << r.output;
}

// A sound data entry whose length runs past the end of the file refuses the
// game file before any byte behind it is read.
TEST(SoundGames, SoundDataPastTheEndOfTheFileRefusesTheGame)
{
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    qvgame::SoundData s = TwoSounds();
    s.lengthWords = {{1, 0x7FFFFFF0u}};
    const std::string game = WriteSoundGame({Event(CREATE, 0, Print("@started"))}, s, 100);
    const RunResult r = RunEngine({"-game", game});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.find("sound data entry 1 at offset") != std::string::npos) << r.output;
    EXPECT_FALSE(r.Has("@started")) << r.output;
}

// A bus's effect acts on what its emitters play: the same sound on the same
// emitter, first through the bus with empty slots, then with a gain of 0.25
// in slot 0, measured in the disk driver's output.
TEST(SoundGames, BusGainEffectScalesItsEmittersSounds)
{
    const std::string raw = TempDirectory() + "/bus_effect_disk.raw";
    std::remove(raw.c_str());
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", raw);
    auto set = [](const std::string& object, const std::string& member, const Lines& value) {
        return value + Lines{"push.v self." + object, "pop.v.v instance." + member};
    };
    // self.b.effects[0] = self.fx
    const Lines fill = {"push.v self.fx", "push.v self.b", "push.i 0", "pop.v.v instance.effects index"};
    const Lines second = SetInt("self.go", 0) + CallKeep("audio_effect_create", {"2"}) + Lines{"pop.v.v self.fx"} +
                         set("fx", "gain", Push("0.25")) + fill + Print("@second") +
                         Show("audio_play_sound_on", {"$self.e", "1", "0", "0"});
    const std::string game = WriteSoundGame(
        {Event(CREATE, 0, SetInt("self.n", 0) + SetInt("self.go", 1) + CallKeep("audio_bus_create", {}) +
                              Lines{"pop.v.v self.b"} + CallKeep("audio_emitter_create", {}) + Lines{"pop.v.v self.e"} +
                              Show("audio_emitter_bus", {"$self.e", "$self.b"}) +
                              Show("audio_play_sound_on", {"$self.e", "0", "0", "0"})),
         Event(STEP, 0, Inc("self.n") + IfAtLeast("self.n", 150, Call("game_end", {}))),
         Event(OTHER, 80, IfAtLeast("self.go", 1, second))},
        TwoSounds());
    const RunResult r = RunEngine({"-game", game});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(r.Has("@second")) << r.output;
    std::vector<float> sound;
    for (float v : ReadLeft(raw))
        if (v != 0.0f) sound.push_back(v);
    ASSERT_NEAR(double(sound.size()), 72000.0, 72000 * 0.02);
    const double first = Measure(sound, 4800, 0.8, TempDirectory() + "/bus_first.raw")["RMS     amplitude"];
    const double after = Measure(sound, 48000 + 4800, 0.4, TempDirectory() + "/bus_second.raw")["RMS     amplitude"];
    ASSERT_GT(first, 0.05) << r.output;
    EXPECT_NEAR(after / first, 0.25, 0.01);
}
