// Compressed and streamed sounds of a game on the real engine: an Ogg Vorbis
// image in the game file and an Ogg Vorbis file beside it, both made by sox
// and oggenc, heard in the mix SDL's disk driver writes and measured by sox.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/audio/AudioTestUtil.h"
#include "tests/engine/EngineRun.h"
#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/SoundChunk.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

bool HaveTool(const char* tool) { return system((std::string(tool) + " --version > /dev/null 2>&1").c_str()) == 0; }

// audio_play_sound(sound, 0, 0), its result shown.
Lines PlayShown(int sound)
{
    return {"push.i 0", "conv.i.v", "push.i 0", "conv.i.v", "push.i " + std::to_string(sound), "conv.i.v",
            "call.i audio_play_sound argc=3", "call.i show_debug_message argc=1", "popz.v"};
}

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

} // namespace

// The in-memory sound plays from Create; its end starts the file stream.
// Each is heard for its length at its level and pitch; a third sound whose
// file is damaged is stopped with the stream's text and reported stopped.
TEST(StreamedSoundGames, OggInTheGameFileAndBesideItPlay)
{
    if (!HaveTool("sox") || !HaveTool("oggenc")) GTEST_SKIP() << "sox or oggenc (vorbis-tools) is not installed";
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = std::filesystem::path(TempDirectory()) / info->name();
    std::filesystem::create_directories(dir);
    const std::string d = dir.string() + "/";
    for (auto [name, hz] : {std::pair {"mem", 440}, {"music", 660}}) {
        const std::string cmd = "sox -n -r 48000 -c 1 -b 16 " + d + name + ".wav synth 1 sine " + std::to_string(hz) +
                                " vol 0.5 && oggenc -Q -q 6 -o " + d + name + ".ogg " + d + name + ".wav";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    qvgame::SoundData sounds;
    sounds.sounds.push_back({"snd_mem", false, 102, "", 1.0f, 0, 0, 1.0f});
    sounds.sounds.push_back({"snd_music", false, 100, "music.ogg", 1.0f, 0, -1, 1.0f});
    sounds.sounds.push_back({"snd_broken", false, 100, "broken.ogg", 1.0f, 0, -1, 1.0f});
    // An Ogg file cut after its first page: it opens as a file and fails as Vorbis.
    {
        std::vector<uint8_t> cut = ReadAll(d + "music.ogg");
        cut.resize(200);
        std::ofstream(d + "broken.ogg", std::ios::binary).write(reinterpret_cast<const char*>(cut.data()), 200);
    }
    sounds.groups.push_back({"audiogroup_default", "", false});
    sounds.data.push_back(ReadAll(d + "mem.ogg"));

    const Lines showEnd = {"push.s \"sound_id\"", "conv.s.v", "push.v builtin.async_load",
                           "call.i ds_map_find_value argc=2", "call.i show_debug_message argc=1", "popz.v",
                           "push.s \"was_stopped\"", "conv.s.v", "push.v builtin.async_load",
                           "call.i ds_map_find_value argc=2", "call.i show_debug_message argc=1", "popz.v"};
    const std::string json =
        "{\"general\": {\"projectName\": \"StreamTest\", \"speed\": 60, \"roomOrder\": [0]}, \"objects\": [{\"name\": "
        "\"obj\", \"events\": [" +
        Event(0, 0, SetInt("self.n", 0) + SetInt("self.go1", 1) + SetInt("self.go2", 0) + PlayShown(0)) + "," +
        Event(3, 0, Inc("self.n") + IfAtLeast("self.n", 200, Call("game_end", {}))) + "," +
        Event(7, 80,
              Print("@end") + showEnd + IfAtLeast("self.go2", 1, SetInt("self.go2", 0) + PlayShown(2)) +
                  IfAtLeast("self.go1", 1, SetInt("self.go1", 0) + SetInt("self.go2", 1) + PlayShown(1))) +
        "]}], \"rooms\": [{\"name\": \"r0\", \"instances\": [{\"object\": \"obj\"}]}]}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    ASSERT_TRUE(qvgame::LoadGameJson(json, "stream.json", game, errors));
    game.sounds = sounds;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(game.Build(bytes, errors));
    std::ofstream(d + "game.win", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    const std::string raw = d + "disk.raw";
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", raw);
    const RunResult r = RunEngine({"-game", d + "game.win"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Plays: 400001 (memory); its end; 400002 (file); its end starts the
    // damaged one, 400003, which fails and ends stopped.
    const Lines expected = {"400001", "@end", "400001", "0", "400002", "@end", "400002", "0",
                            "400003", "@end", "400003", "1"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
    EXPECT_NE(r.output.find("Error: "), std::string::npos) << r.output;

    std::vector<float> sound;
    {
        FILE* f = fopen(raw.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        float frame[2];
        while (fread(frame, sizeof frame, 1, f) == 1)
            if (frame[0] != 0.0f) sound.push_back(frame[0]);
        fclose(f);
    }
    // Two sounds of 48000 frames each (a sine hits an exact zero now and then).
    ASSERT_NEAR(double(sound.size()), 96000.0, 96000 * 0.01);
    auto measure = [&](size_t start, const char* name) {
        const std::string path = d + name;
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(sound.data() + start, sizeof(float), 38400, f);
        fclose(f);
        return audiotest::SoxStat("-t raw -e floating-point -b 32 -c 1 -r 48000 " + path, "");
    };
    // A centred sine of 0.5 is 0.3536 a channel: RMS 0.25.
    auto st = measure(4800, "first.raw");
    EXPECT_NEAR(st["RMS     amplitude"], 0.25, 0.01);
    EXPECT_NEAR(st["Rough   frequency"], 440, 4.4);
    st = measure(48000 + 4800, "second.raw");
    EXPECT_NEAR(st["RMS     amplitude"], 0.25, 0.01);
    EXPECT_NEAR(st["Rough   frequency"], 660, 6.6);
}

namespace {
Lines PushArg(const std::string& a)
{
    if (!a.empty() && a[0] == '$') return {"push.v " + a.substr(1)};
    if (!a.empty() && a[0] == '"') return {"push.s " + a, "conv.s.v"};
    return {"push.i " + a, "conv.i.v"};
}
Lines CallKeep(const std::string& name, const std::vector<std::string>& args)
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + PushArg(*it);
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}
Lines Show(const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines {"call.i show_debug_message argc=1", "popz.v"};
}
} // namespace

// An Ogg file beside the game becomes a stream by name and plays; a missing
// name reports its text. When the stream ends a sync group of three tracks
// starts: a sine, the same sine inverted, and a shorter tone. Started on the
// same frame the first two cancel exactly, so the mix holds the stream and
// the short tone and nothing else; a track one frame late would leave half a
// second of difference behind.
TEST(StreamedSoundGames, ScriptStreamAndSyncGroupStartTogether)
{
    if (!HaveTool("sox") || !HaveTool("oggenc")) GTEST_SKIP() << "sox or oggenc (vorbis-tools) is not installed";
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = std::filesystem::path(TempDirectory()) / info->name();
    std::filesystem::create_directories(dir);
    const std::string d = dir.string() + "/";
    const std::string make = "sox -n -r 48000 -c 1 -b 16 " + d + "music.wav synth 1 sine 440 vol 0.5 && oggenc -Q -q 6 -o " +
                             d + "music.ogg " + d + "music.wav";
    ASSERT_EQ(system(make.c_str()), 0) << make;

    qvgame::SoundData sounds;
    sounds.sounds.push_back({"snd_up", false, 0, "", 1.0f, 0, 0, 0.5f});
    sounds.sounds.push_back({"snd_down", false, 0, "", 1.0f, 0, 1, 0.5f});
    sounds.sounds.push_back({"snd_short", false, 0, "", 1.0f, 0, 2, 0.25f});
    sounds.groups.push_back({"audiogroup_default", "", false});
    sounds.data.push_back(qvgame::MakeSineWav(48000, 660, 0.5, 0.5));
    sounds.data.push_back(qvgame::MakeSineWav(48000, 660, 0.5, -0.5));
    sounds.data.push_back(qvgame::MakeSineWav(48000, 880, 0.25, 0.5));

    auto key = [](const std::string& k) {
        return Show("ds_map_find_value", {"$builtin.async_load", "\"" + k + "\""});
    };
    const Lines create =
        SetInt("self.n", 0) + SetInt("self.go", 1) + Show("audio_throw_on_error", {"0"}) +
        CallKeep("audio_create_stream", {"\"music.ogg\""}) + Lines {"pop.v.v self.s"} + PrintVar("self.s") +
        Show("audio_create_stream", {"\"nothing.ogg\""}) + CallKeep("audio_create_sync_group", {"0"}) +
        Lines {"pop.v.v self.g"} + Show("audio_play_in_sync_group", {"$self.g", "0"}) +
        Show("audio_play_in_sync_group", {"$self.g", "1"}) + Show("audio_play_in_sync_group", {"$self.g", "2"}) +
        Show("audio_play_in_sync_group", {"99", "2"}) + Show("audio_sync_group_is_playing", {"$self.g"}) +
        Show("audio_play_sound", {"$self.s", "0", "0"});
    const Lines start = SetInt("self.go", 0) + Print("@sync") + Show("audio_start_sync_group", {"$self.g"}) +
                        Show("audio_sync_group_is_playing", {"$self.g"}) + Show("audio_sync_group_is_paused", {"$self.g"}) +
                        Show("audio_destroy_stream", {"$self.s"}) + Show("audio_destroy_stream", {"$self.s"});
    const std::string json =
        "{\"general\": {\"projectName\": \"SyncTest\", \"speed\": 60, \"roomOrder\": [0]}, \"objects\": [{\"name\": "
        "\"obj\", \"events\": [" +
        Event(0, 0, create) + "," + Event(3, 0, Inc("self.n") + IfAtLeast("self.n", 150, Call("game_end", {}))) + "," +
        Event(7, 80, Print("@end") + key("sound_id") + key("was_stopped") + IfAtLeast("self.go", 1, start)) +
        "]}], \"rooms\": [{\"name\": \"r0\", \"instances\": [{\"object\": \"obj\"}]}]}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    ASSERT_TRUE(qvgame::LoadGameJson(json, "sync.json", game, errors));
    game.sounds = sounds;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(game.Build(bytes, errors));
    std::ofstream(d + "game.win", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    const std::string raw = d + "disk.raw";
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", raw);
    const RunResult r = RunEngine({"-game", d + "game.win"}, 20000, d);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* text : {"Error: audio_create_stream: could not find file 'nothing.ogg'",
                             "Error: Index did not map to an existing audio sync group",
                             "Error: Index did not map to an existing audio stream"})
        EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
    // Tracks 0-2 and a refused group 99; not playing until started; the
    // stream plays as 400001. Started, the group plays and is not paused;
    // the stream is destroyed once. Each track ends by itself, the short
    // tone first (the two that end together in either order).
    Lines marks = r.Marks();
    const Lines head = {"0", "1", "2", "-1", "0", "400001", "@end", "400001", "0", "@sync", "1", "0", "1", "-1"};
    ASSERT_EQ(marks.size(), head.size() + 9) << r.output;
    EXPECT_EQ(Lines(marks.begin(), marks.begin() + long(head.size())), head) << r.output;
    const Lines tail(marks.begin() + long(head.size()), marks.end());
    EXPECT_EQ(Lines(tail.begin(), tail.begin() + 3), (Lines {"@end", "400004", "0"})) << r.output;
    const Lines a = {"@end", "400002", "0", "@end", "400003", "0"}, b = {"@end", "400003", "0", "@end", "400002", "0"};
    const Lines last(tail.begin() + 3, tail.end());
    EXPECT_TRUE(last == a || last == b) << r.output;

    std::vector<float> sound;
    {
        FILE* f = fopen(raw.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        float frame[2];
        while (fread(frame, sizeof frame, 1, f) == 1)
            if (frame[0] != 0.0f) sound.push_back(frame[0]);
        fclose(f);
    }
    // The stream's 48000 frames, then the short tone's 12000.
    ASSERT_NEAR(double(sound.size()), 60000.0, 60000 * 0.01);
    auto measure = [&](size_t start, size_t frames, const char* name) {
        const std::string path = d + name;
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(sound.data() + start, sizeof(float), frames, f);
        fclose(f);
        return audiotest::SoxStat("-t raw -e floating-point -b 32 -c 1 -r 48000 " + path, "");
    };
    auto st = measure(4800, 38400, "stream.raw");
    EXPECT_NEAR(st["RMS     amplitude"], 0.25, 0.01);
    EXPECT_NEAR(st["Rough   frequency"], 440, 4.4);
    st = measure(48000 + 1200, 9600, "short.raw");
    EXPECT_NEAR(st["RMS     amplitude"], 0.25, 0.01);
    EXPECT_NEAR(st["Rough   frequency"], 880, 8.8);
}
