// Sequences and animation curves in a running game: the writer's SEQN and
// ACRV chunks read by the engine, and the animcurve_* and sequence_*
// builtins answering scripts, with their refusals through the real error
// handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"
#include "tools/qvgame/GameWriter.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

Lines Push(const std::string& a)
{
    if (a.rfind("self.", 0) == 0) return {"push.v " + a};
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
Lines Keep(const std::string& var, const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines{"pop.v.v self." + var};
}
Lines Show(const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines{"call.i show_debug_message argc=1", "popz.v"};
}
Lines Do(const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines{"popz.v"};
}

// One instance whose Create event runs `create` and ends the game; the
// game carries two curves and two sequences.
std::string WriteAnimationGame(const Lines& create)
{
    const std::string json = "{\"general\": {\"projectName\": \"AnimationTest\", \"speed\": 1000, \"roomOrder\": [0]}, "
                             "\"objects\": [{\"name\": \"obj\", \"events\": [" +
                             Event(0, 0, create + Call("game_end", {})) +
                             "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}]}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    EXPECT_TRUE(qvgame::LoadGameJson(json, "animation.json", game, errors));
    qvgame::GameCurveChannel x{"x", 0, 16, {{0, 0}, {1, 10}}};
    qvgame::GameCurveChannel y{"y", 2, 16, {{0, 0}, {1, 4}}};
    game.animCurves = {{"curveA", {x, y}}, {"", {}, true}};
    qvgame::GameSequence seq;
    seq.name = "seqA";
    seq.length = 60;
    qvgame::GameSeqTrack inst;
    inst.type = 14;
    for (int32_t object : {3, 5, 3}) {
        qvgame::GameSeqChannel c;
        c.ints[0] = object;
        inst.keyframes.push_back({float(inst.keyframes.size() * 10), 10, false, {c}});
    }
    seq.tracks = {inst};
    qvgame::GameSequence other;
    other.name = "seqB";
    game.sequences = {seq, other};
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(game.Build(bytes, errors)) << (errors.empty() ? "" : errors[0]);
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = std::filesystem::path(TempDirectory()) / info->name();
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / "game.win";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
}

} // namespace

TEST(EngineAnimation, CurvesAndSequencesAnswerScripts)
{
    const Lines create =
        Keep("c", "animcurve_get", {"0"}) + Show("animcurve_exists", {"self.c"}) +
        Show("variable_struct_get", {"self.c", "\"name\""}) +
        Keep("ch", "animcurve_get_channel", {"self.c", "\"x\""}) +
        Show("animcurve_channel_evaluate", {"self.ch", "0.25"}) +
        Show("animcurve_channel_evaluate", {"self.ch", "7.0"}) +
        Show("animcurve_get_channel_index", {"self.c", "\"y\""}) +
        Show("animcurve_get_channel_index", {"self.c", "\"none\""}) +
        Show("animcurve_get_channel", {"self.c", "\"none\""}) +
        Keep("b", "animcurve_get_channel", {"0", "1"}) + Show("animcurve_channel_evaluate", {"self.b", "0.5"}) +
        Show("animcurve_exists", {"1"}) + Show("animcurve_exists", {"9"}) +
        // A script curve takes the free slot 1, and leaves it again.
        Keep("n", "animcurve_create", {}) + Show("animcurve_exists", {"1"}) + Do("animcurve_destroy", {"self.n"}) +
        Show("animcurve_exists", {"self.n"}) +
        Keep("s", "sequence_get", {"\"seqA\""}) + Show("sequence_exists", {"self.s"}) +
        Show("variable_struct_get", {"self.s", "\"length\""}) +
        Keep("o", "sequence_get_objects", {"self.s"}) + Show("array_length", {"self.o"}) +
        Keep("o", "sequence_get_objects", {"1"}) + Show("array_length", {"self.o"}) +
        Keep("t", "sequence_create", {}) + Show("sequence_exists", {"self.t"}) +
        Show("variable_struct_get", {"self.t", "\"playbackSpeed\""}) + Do("sequence_destroy", {"self.t"}) +
        Show("sequence_exists", {"self.t"}) + Show("sequence_exists", {"2"});
    const RunResult r = RunEngine({"-game", WriteAnimationGame(create)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.Has("curveA")) << r.output;
    const std::vector<std::string> want = {"1", "2.50", "10", "1", "-1", "-1", "2", "0", "0",
                                           "1", "0", "1", "60", "2", "0", "1", "30", "0", "0"};
    EXPECT_EQ(r.Marks(), want) << r.output;
}

TEST(EngineAnimation, RefusalsGoThroughTheErrorHandler)
{
    struct Case {
        Lines call;
        const char* message;
    };
    const Case cases[] = {
        {Keep("s", "sequence_get", {"0"}) + Do("sequence_destroy", {"self.s"}),
         "sequence_destroy() - can't delete a sequence created in the IDE"},
        {Do("animcurve_destroy", {"0"}), "animcurve_destroy() - can't delete a curve created in the IDE"},
        {Do("animcurve_get", {"1"}), "animcurve_get() - specified curve not valid"},
        {Do("animcurve_get", {"7"}), "animcurve_get argument 1 invalid reference to (animcurve) - requested 7 max is 2"},
        {Do("animcurve_get_channel", {"0", "-1"}), "animcurve_get_channel() - specified channel index out of range"},
        {Do("animcurve_channel_evaluate", {"3", "0.5"}),
         "animcurve_channel_evaluate() - first parameter is not valid animation curve channel"},
        {Do("sequence_track_new", {"12"}), "Unsupported track type"},
        {Do("sequence_keyframe_new", {"19"}), "Unsupported keyframe type"},
        {Do("sequence_get", {"\"nope\""}), "sequence_get() - specified sequence not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = RunEngine({"-game", WriteAnimationGame(c.call + Show("show_debug_message", {"\"@after\""}))});
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(r.Has("@after")) << r.output;
    }
}
