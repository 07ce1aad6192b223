// Effect structs, AudioBus structs, emitters and the listener as scripts see
// them, on the real engine: parameter reads after writes, the EQ's bands,
// the bus's slots and their error texts, and buffer sounds made from script
// buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0;

// One value pushed: $ref, "text", a number (with a '.': real).
Lines Push(const std::string& a)
{
    if (a == "undefined") return {"pushv.e -5"};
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
Lines Store(const std::string& var, const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines{"pop.v.v self." + var};
}
// show_debug_message(self.<object>.<member>)
Lines ShowMember(const std::string& object, const std::string& member)
{
    return {"push.v self." + object, "push.v instance." + member, "call.i show_debug_message argc=1", "popz.v"};
}
// self.<object>.<member> = value
Lines SetMember(const std::string& object, const std::string& member, const std::string& value)
{
    return Push(value) + Lines{"push.v self." + object, "pop.v.v instance." + member};
}
// self.<into> = self.<object>.<member>
Lines GetMember(const std::string& into, const std::string& object, const std::string& member)
{
    return {"push.v " + (object.find('.') == std::string::npos ? "self." + object : object), "push.v instance." + member, "pop.v.v self." + into};
}

// A game of one object: its Create event ends the game unless other
// events are given (they end it themselves).
std::string Game(const Lines& create, const std::vector<std::string>& more = {})
{
    std::string events = Event(CREATE, 0, more.empty() ? create + Lines{"call.i game_end argc=0", "popz.v"} : create);
    for (const std::string& e : more) events += "," + e;
    const std::string json = "{\"general\": {\"projectName\": \"AudioStructs\", \"speed\": 60, \"roomOrder\": [0]},"
                             " \"objects\": [{\"name\": \"obj\", \"events\": [" +
                             events + "]}], \"rooms\": [{\"name\": \"r0\", \"instances\": [{\"object\": \"obj\"}]}]}";
    return WriteGame(json);
}

RunResult RunGame(const Lines& create, bool audio = true)
{
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    std::vector<std::string> args = {"-game", Game(create)};
    if (!audio) args.insert(args.begin(), "-noaudio");
    return RunEngine(args);
}

} // namespace

// Defaults pass through single precision; values are clamped, integer
// parameters floored, filters held below 0.45 of the output rate; the EQ's
// bands take their shape from what it was made with.
TEST(AudioStructGames, EffectParametersAfterWrites)
{
    const Lines body =
        Store("rev", "audio_effect_create", {"5"}) + ShowMember("rev", "size") + ShowMember("rev", "damp") +
        ShowMember("rev", "mix") + ShowMember("rev", "type") + ShowMember("rev", "bypass") +
        Store("init", "json_parse", {"\"{\\\"time\\\": 9}\""}) + Store("del", "audio_effect_create", {"1", "$self.init"}) +
        ShowMember("del", "time") + SetMember("del", "feedback", "-1") + ShowMember("del", "feedback") +
        Store("bc", "audio_effect_create", {"0"}) + SetMember("bc", "factor", "3.7") + ShowMember("bc", "factor") +
        SetMember("bc", "resolution", "1") + ShowMember("bc", "resolution") + SetMember("bc", "bypass", "0.7") +
        ShowMember("bc", "bypass") + Store("lpf", "audio_effect_create", {"4"}) + SetMember("lpf", "cutoff", "1") +
        ShowMember("lpf", "cutoff") + Store("peak", "audio_effect_create", {"7"}) + ShowMember("peak", "freq") +
        ShowMember("peak", "gain") + Store("eq", "audio_effect_create", {"10"}) + ShowMember("eq", "type") +
        GetMember("band", "eq", "eq1") + ShowMember("band", "freq") + ShowMember("band", "gain") +
        GetMember("band", "eq", "locut") + ShowMember("band", "type") +
        Store("empty", "json_parse", {"\"{}\""}) + Store("flat", "audio_effect_create", {"10", "$self.empty"}) +
        GetMember("band", "flat", "eq1") + ShowMember("band", "gain") +
        Store("one", "json_parse", {"\"{\\\"eq1\\\": {\\\"freq\\\": 800}}\""}) +
        Store("eq8", "audio_effect_create", {"10", "$self.one"}) + GetMember("band", "eq8", "eq1") +
        ShowMember("band", "freq") + ShowMember("band", "gain") + GetMember("band", "eq8", "eq2") +
        ShowMember("band", "freq") + Show("audio_effect_create", {"12"});
    const RunResult r = RunGame(body);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"0.70", "0.10", "0.35", "5",   "0",    "5",    "0",   "3",    "2",    "1",
                            "10",   "1500", "0.01", "10",  "500",  "0.06", "3",   "1",    "800",  "0.01",
                            "1000"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
    // An unknown type makes no struct.
    EXPECT_TRUE(r.Has("undefined")) << r.output;
}

// The bus's properties: gain clamped at 0, bypass through the bool
// conversion, a copy of the slots, and the three error texts of "effects".
TEST(AudioStructGames, BusPropertiesAndSlotErrors)
{
    const Lines base = {"push.v builtin.audio_bus_main", "pop.v.v self.bus"};
    const Lines body = base + Store("b", "audio_bus_create", {}) + SetMember("b", "gain", "-1") + ShowMember("b", "gain") +
                       SetMember("b", "gain", "2.5") + ShowMember("b", "gain") + SetMember("b", "bypass", "0.7") +
                       ShowMember("b", "bypass") + SetMember("b", "bypass", "0.3") + ShowMember("b", "bypass") +
                       GetMember("slots", "b", "effects") + Show("array_length", {"$self.slots"}) +
                       Store("e", "audio_emitter_create", {}) + SetMember("bus", "tag", "7") + SetMember("b", "tag", "8") +
                       Store("eb", "audio_emitter_get_bus", {"$self.e"}) + ShowMember("eb", "tag") +
                       Show("audio_emitter_bus", {"$self.e", "$self.b"}) +
                       Store("eb", "audio_emitter_get_bus", {"$self.e"}) + ShowMember("eb", "tag") +
                       Show("audio_bus_get_emitters", {"$self.b"}) + Show("audio_get_listener_count", {}) +
                       Show("audio_emitter_get_pitch", {"$self.e"}) + Show("audio_emitter_get_listener_mask", {"$self.e"}) +
                       Show("audio_emitter_get_x", {"99"});
    const RunResult r = RunGame(body);
    ASSERT_NE(r.exitCode, 0) << r.output; // the last call's missing emitter is a script error
    const Lines expected = {"0", "2.50", "1", "0", "8", "7", "8", "1", "1", "1"};
    Lines marks = r.Marks();
    EXPECT_EQ(marks, expected) << r.output;
    EXPECT_TRUE(r.output.find("Index did not map to an existing audio emitter") != std::string::npos) << r.output;

    const Lines slotErrors[] = {SetMember("b", "effects", "0")};
    const RunResult over = RunGame(Store("b", "audio_bus_create", {}) + slotErrors[0] + Print("@after"));
    EXPECT_NE(over.exitCode, 0) << over.output;
    EXPECT_TRUE(over.output.find("Cannot overwrite Struct.AudioBus.effects - access elements by index.") !=
                std::string::npos)
        << over.output;
    EXPECT_FALSE(over.Has("@after")) << over.output;
}

// With -noaudio the struct builtins give their defaults: no main bus, no
// new bus, and no warning.
TEST(AudioStructGames, NoAudioGivesNoBuses)
{
    const Lines body = Lines{"push.v builtin.audio_bus_main", "call.i is_undefined argc=1",
                             "call.i show_debug_message argc=1", "popz.v"} +
                       CallKeep("audio_bus_create", {}) +
                       Lines{"call.i is_undefined argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                       Show("audio_emitter_create", {}) + Show("audio_emitter_get_x", {"0"});
    const RunResult r = RunGame(body, false);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"1", "1", "-1", "0"})) << r.output;
    EXPECT_EQ(r.output.find("Prevented call"), std::string::npos) << r.output;
}

// A buffer sound of 44100 bytes of 16-bit stereo at 11025 Hz lasts one
// second; bad pieces report their texts (as warnings once errors are
// turned off); freeing a queue with three pieces posts three Audio Playback
// events with "queue_shutdown" 1 before it returns; a buffer a sound still
// uses cannot be deleted.
TEST(AudioStructGames, BufferSoundsQueuesAndTheirEvents)
{
    constexpr int STEP = 3, OTHER = 7;
    auto showKey = [](const std::string& key) {
        return Show("ds_map_find_value", {"$builtin.async_load", "\"" + key + "\""});
    };
    const Lines create =
        SetInt("self.n", 0) + Store("b", "buffer_create", {"44100", "0", "1"}) +
        Show("buffer_set_used_size", {"$self.b", "44100"}) + Show("audio_throw_on_error", {"0"}) +
        Store("s", "audio_create_buffer_sound", {"$self.b", "4", "11025", "0", "44100", "1"}) +
        Show("audio_sound_length", {"$self.s"}) +
        Show("audio_create_buffer_sound", {"$self.b", "4", "11025", "1", "44100", "1"}) +
        Show("audio_create_buffer_sound", {"$self.b", "4", "11025", "0", "0", "1"}) +
        Store("q", "audio_create_play_queue", {"4", "11025", "1"}) + Show("audio_create_play_queue", {"4", "100", "1"}) +
        Show("audio_queue_sound", {"$self.q", "$self.b", "900", "44000"}) +
        Show("audio_queue_sound", {"$self.q", "$self.b", "0", "4400"}) +
        Show("audio_queue_sound", {"$self.q", "$self.b", "4400", "4400"}) +
        Show("audio_queue_sound", {"$self.q", "$self.b", "8800", "4400"}) + Print("@free") +
        Show("audio_free_play_queue", {"$self.q"});
    const Lines step = Inc("self.n") + IfAtLeast("self.n", 3, Print("@delete") + Show("buffer_delete", {"$self.b"}));
    const Lines other = Print("@event") + showKey("queue_shutdown") + showKey("buffer_id");
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    const RunResult r = RunEngine({"-game", Game(create, {Event(STEP, 0, step), Event(OTHER, 74, other)})});
    EXPECT_NE(r.exitCode, 0) << r.output;
    const Lines expected = {"1",      "-1", "-1", "400001", "400001", "400001", "@free",  "1",
                            "@event", "1",  "0",  "@event", "1",      "0",      "@event", "1", "0", "@delete"};
    Lines marks = r.Marks();
    EXPECT_EQ(marks, expected) << r.output;
    for (const char* text :
         {"Error: audio_create_buffer_sound: not enough data in buffer to create sound with offset 1 length 44100",
          "Error: audio_create_buffer_sound: length must be greater than zero",
          "Error: audio_queue_sound: not enough data in buffer to queue sound with offset 900 and length 44000",
          "Error: audio_create_play_queue: unsupported sample rate (use a value between 8kHz and 48kHz)",
          "Cannot delete buffer, it's in use by 1 others"})
        EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
}

// Recording through SDL's disk driver, which reads a raw file as its
// capture device: the device is listed with its fixed format, a recording
// starts, its sound arrives as Audio Recording events (73) with a buffer,
// and it stops once (the second stop reports and gives -1).
TEST(AudioStructGames, RecordingThroughSdlsCaptureDevice)
{
    constexpr int STEP = 3, OTHER = 7;
    const std::string raw = TempDirectory() + "/capture_in.raw";
    {
        std::vector<int16_t> pcm(16000 * 2);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 16000));
        FILE* f = fopen(raw.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(pcm.data(), 2, pcm.size(), f);
        fclose(f);
    }
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    ScopedEnv in("SDL_DISKAUDIOFILEIN", raw);
    ScopedEnv out("SDL_DISKAUDIOFILE", TempDirectory() + "/capture_out.raw");
    auto key = [](const std::string& map, const std::string& k) {
        return Show("ds_map_find_value", {map, "\"" + k + "\""});
    };
    const Lines create = SetInt("self.n", 0) + SetInt("self.got", 0) + Show("audio_throw_on_error", {"0"}) +
                         Show("audio_get_recorder_count", {}) + Store("info", "audio_get_recorder_info", {"0"}) +
                         key("$self.info", "data_format") + key("$self.info", "sample_rate") +
                         key("$self.info", "channels") + Store("h", "audio_start_recording", {"0"}) + PrintVar("self.h");
    const Lines step = Inc("self.n") + IfAtLeast("self.n", 60, Print("@stop") + Show("audio_stop_recording", {"$self.h"}) +
                                                                   Show("audio_stop_recording", {"$self.h"}) +
                                                                   Call("game_end", {}));
    const Lines other = IfAtLeast("self.got", 1, Lines{"exit.i"}) + SetInt("self.got", 1) + Print("@recorded") +
                        key("$builtin.async_load", "channel_index");
    const RunResult r = RunEngine({"-game", Game(create, {Event(STEP, 0, step), Event(OTHER, 73, other)})});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"1", "4", "16000", "0", "0", "@recorded", "0", "@stop", "0", "-1"})) << r.output;
    EXPECT_NE(r.output.find("Error: Handle did not map to an active audio input"), std::string::npos) << r.output;
}
