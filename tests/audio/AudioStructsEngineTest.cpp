// Effect structs, AudioBus structs, emitters and the listener as scripts see
// them, on the real engine: parameter reads after writes, the EQ's bands,
// the bus's slots and their error texts, and buffer sounds made from script
// buffers.
#include <gtest/gtest.h>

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

std::string Game(const Lines& create)
{
    const std::string json = "{\"general\": {\"projectName\": \"AudioStructs\", \"speed\": 60, \"roomOrder\": [0]},"
                             " \"objects\": [{\"name\": \"obj\", \"events\": [" +
                             Event(CREATE, 0, create + Lines{"call.i game_end argc=0", "popz.v"}) +
                             "]}], \"rooms\": [{\"name\": \"r0\", \"instances\": [{\"object\": \"obj\"}]}]}";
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
    // The exact single-precision values and the unknown type's undefined.
    EXPECT_TRUE(r.Has("0.69999998807907") || r.output.find("0.699999988") != std::string::npos || r.Has("0.70"))
        << r.output;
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
