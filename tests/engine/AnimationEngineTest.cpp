// Sequences and animation curves in a running game: the writer's SEQN and
// ACRV chunks read by the engine, and the animcurve_* and sequence_*
// builtins answering scripts, with their refusals through the real error
// handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"
#include "tools/qvgame/GameWriter.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

// Turns the text of one argument into the instructions that push it as a variant. The kind is read
// from how the text is written, and the tests below are in a fixed order because their patterns
// overlap.
Lines Push(const std::string& a)
{
    // Must come before the test for a dot, which "self.e" would also pass. Variables are pushed as
    // variants already and need no conversion.
    if (a.rfind("self.", 0) == 0 || a.rfind("builtin.", 0) == 0) return {"push.v " + a};
    // Also ahead of the dot test, since a quoted "f.png" contains one. The quotes are part of the
    // argument, so callers write them into the C++ string.
    if (!a.empty() && a[0] == '"') return {"push.s " + a, "conv.s.v"};
    // A number is a real only if it is written with a dot: "7.0" and "1.0e300" come here, "7" goes
    // on as an integer. "nan" has no dot and needs its own test.
    if (a.find('.') != std::string::npos || a == "nan") return {"push.d " + a, "conv.d.v"};
    return {"push.i " + a, "conv.i.v"};
}
Lines CallKeep(const std::string& name, const std::vector<std::string>& args)
{
    // The arguments are pushed in reverse, which puts the first one on top of the stack where the
    // call expects it. The result is left on the stack for the caller to store, print or drop, so
    // this is not a complete statement by itself.
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + Push(*it);
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}
Lines Keep(const std::string& var, const std::string& name, const std::vector<std::string>& args)
{
    // `var` is given without its prefix, but reading it back as an argument needs one: Keep("e",
    // ...) is followed by uses of "self.e".
    return CallKeep(name, args) + Lines{"pop.v.v self." + var};
}
Lines Show(const std::string& name, const std::vector<std::string>& args)
{
    // The value CallKeep leaves becomes the single argument of show_debug_message. popz.v then
    // removes what that second call returns.
    return CallKeep(name, args) + Lines{"call.i show_debug_message argc=1", "popz.v"};
}
Lines Do(const std::string& name, const std::vector<std::string>& args)
{
    // Even a call made for its effect leaves a value, and popz.v removes it so that the stack
    // stays level through a long list of statements.
    return CallKeep(name, args) + Lines{"popz.v"};
}

void SaveGame(qvgame::GameWriter& game, const std::string& path)
{
    // The first build error becomes the failure text. The failure is an EXPECT inside a helper, so
    // it marks the test as failed but does not stop it: the file is still written and the engine
    // still started.
    std::vector<uint8_t> bytes;
    std::vector<std::string> errors;
    EXPECT_TRUE(game.Build(bytes, errors)) << (errors.empty() ? "" : errors[0]);
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before the caller passes its path to the engine.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string GameDir()
{
    // Naming the folder after the running test keeps tests from overwriting each other's game.win.
    // It works only while a test is running, since there is no current test otherwise. A test that
    // writes several games reuses one path, so each has to be run before the next is written.
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = std::filesystem::path(TempDirectory()) / info->name();
    std::filesystem::create_directories(dir);
    // The closing slash lets callers append a file name directly.
    return dir.string() + "/";
}

// One instance whose Create event runs `create` and ends the game; the
// game carries two curves and two sequences.
std::string WriteAnimationGame(const Lines& create)
{
    // The JSON supplies the objects, the room and one script, while the curves and sequences are
    // added to the writer in C++ afterwards. The "code" entry's name and the one the script refers
    // to must match, or scr_step would have no body to bind to.
    const std::string json = "{\"general\": {\"projectName\": \"AnimationTest\", \"speed\": 1000, \"roomOrder\": [0]}, "
                             "\"objects\": [{\"name\": \"obj\", \"events\": [" +
                             Event(0, 0, create + Call("game_end", {})) +
                             "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}], "
                             "\"code\": [{\"name\": \"qvl_Script_scr_step\", \"asm\": " + Asm(Print("@hook")) +
                             "}], \"scripts\": [{\"name\": \"scr_step\", \"code\": \"qvl_Script_scr_step\"}]}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    EXPECT_TRUE(qvgame::LoadGameJson(json, "animation.json", game, errors));
    // Two keys each. On "x" the value runs from 0 to 10, so a read at 0.25 gives 2.5 and one at 7,
    // past the last key, stays at 10. On "y" it runs from 0 to 4, and the middle reads 2.
    qvgame::GameCurveChannel x{"x", 0, 16, {{0, 0}, {1, 10}}};
    qvgame::GameCurveChannel y{"y", 2, 16, {{0, 0}, {1, 4}}};
    // The second entry has its flag set and leaves slot 1 without a curve. animcurve_exists
    // therefore answers 0 for it, while error messages still count two slots ("max is 2").
    game.animCurves = {{"curveA", {x, y}}, {"", {}, true}};
    qvgame::GameSequence seq;
    seq.name = "seqA";
    seq.length = 60;
    // Hook 3 shows up in the struct as event_step and hook 4 as event_step_begin. No script is
    // called scr_missing, which gives the test a name that cannot be bound.
    seq.hooks = {{3, "scr_step"}, {4, "scr_missing"}};
    qvgame::GameSeqTrack inst;
    inst.type = 14;
    // Object 3 is keyed twice, so sequence_get_objects has to answer two objects for three
    // keyframes. The ids are only listed, as the sequence is not played in this game.
    for (int32_t object : {3, 5, 3}) {
        qvgame::GameSeqChannel c;
        c.ints[0] = object;
        // The start frame comes from the number of keyframes already in the list, which gives 0,
        // 10 and 20. With a length of 10 each, they follow one another without gaps.
        inst.keyframes.push_back({float(inst.keyframes.size() * 10), 10, false, {c}});
    }
    seq.tracks = {inst};
    // Has no tracks at all, for the case where the list of objects is empty.
    qvgame::GameSequence other;
    other.name = "seqB";
    game.sequences = {seq, other};
    const std::string path = GameDir() + "game.win";
    SaveGame(game, path);
    return path;
}

// A 64 x 32 room whose controller runs `create`, then in its Draw event
// runs `draw`, and in draw event `frames` saves the screen and ends. The
// game's sequence 0 ("seqMove", 40 frames, one frame per game frame, play
// once) shows a 4 x 4 red sprite on a graphic track whose "position" track
// moves it from (0, 0) at frame 0 to (40, 8) at frame 40.
std::string WritePlaybackGame(const Lines& create, const Lines& draw, int frames)
{
    // Part of the controller's Draw event and run at most once, since game_end follows the save.
    const Lines end = Do("screen_save", {"\"f.png\""}) + Call("game_end", {});
    // `draw` runs before self.n is raised and tested, so it runs exactly `frames` times, the last
    // time just before the screen is saved. Tests can therefore expect one set of printed values
    // per frame. SetInt stands before `create` so that the counter exists in any case.
    const std::string ctl = "{\"name\": \"QvCtl\", \"events\": [" + Event(0, 0, SetInt("self.n", 0) + create) + "," +
                            Event(8, 0, draw + Inc("self.n") + IfAtLeast("self.n", frames, end)) + "]}";
    const std::string json =
        "{\"general\": {\"projectName\": \"QvSeqPlay\", \"speed\": 1000, \"roomOrder\": [0], \"width\": 64, "
        "\"height\": 32}, \"sprites\": [{\"name\": \"QvBox\", \"frames\": [{\"rgba\": \"" +
        [] {
            std::string hex;
            for (int i = 0; i < 16; ++i) hex += "ff0000ff ";
            return hex;
        }() +
        "\", \"width\": 4, \"height\": 4}]}], \"objects\": [" + ctl +
        "], \"rooms\": [{\"name\": \"qv_room\", \"width\": 64, \"height\": 32, "
        "\"instances\": [{\"object\": \"QvCtl\", \"id\": 100001}], \"layers\": ["
        "{\"name\": \"QvL\", \"id\": 1, \"depth\": 0, \"kind\": \"instances\", \"instances\": [100001]},"
        "{\"name\": \"QvSeq\", \"id\": 2, \"depth\": 10, \"kind\": \"instances\", \"instances\": []}]}]}";
    // LoadGameJson fills the writer with everything but the sequence, which is assigned below. The
    // order matters: the sequence refers to sprite 0 and to nothing else from the JSON.
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    EXPECT_TRUE(qvgame::LoadGameJson(json, "playback.json", game, errors)) << (errors.empty() ? "" : errors[0]);
    qvgame::GameSequence seq;
    seq.name = "seqMove";
    seq.length = 40;
    seq.playbackSpeed = 1;
    seq.playbackSpeedType = 1;
    qvgame::GameSeqTrack graphic;
    graphic.type = 1;
    graphic.name = "box";
    qvgame::GameSeqChannel sprite;
    sprite.ints[0] = 0;
    // One keyframe from frame 0 with length 40 covers the whole sequence, so the sprite is shown
    // at every head position the tests use.
    graphic.keyframes = {{0, 40, false, {sprite}}};
    qvgame::GameSeqTrack position;
    position.type = 3;
    position.name = "position";
    position.subType = 14;
    // With this setting the position is blended between the keys: head 20, halfway along, gives
    // (20, 4).
    position.interpolation = 1;
    qvgame::GameSeqChannel x0, y0, x1, y1;
    // Channel 0 is x and channel 1 is y. x0 and y0 keep their default value, which is the starting
    // point (0, 0).
    x0.channel = 0, y0.channel = 1, x1.channel = 0, y1.channel = 1;
    x1.value = 40, y1.value = 8;
    position.keyframes = {{0, 1, false, {x0, y0}}, {40, 1, false, {x1, y1}}};
    // The tracks are assembled from the inside out because each list takes a copy. A change made
    // to `position` after this line would not reach the sequence.
    graphic.subTracks = {position};
    seq.tracks = {graphic};
    game.sequences = {seq};
    const std::string path = GameDir() + "game.win";
    SaveGame(game, path);
    return path;
}

} // namespace

TEST(EngineAnimation, CurvesAndSequencesAnswerScripts)
{
    // One long script whose printed values are compared as a single list. Keep stores what later
    // calls need, and names such as "o" are used again once their value has been printed. Curves
    // and sequences are named by struct, by id and by name in turn, so the different ways to refer
    // to them are covered too.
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
        // Hook 3 is bound to the script, the missing one stays -1.
        Keep("h", "variable_struct_get", {"self.s", "\"event_step\""}) + Show("is_method", {"self.h"}) +
        Show("variable_struct_get", {"self.s", "\"event_step_begin\""}) +
        Keep("o", "sequence_get_objects", {"self.s"}) + Show("array_length", {"self.o"}) +
        Keep("o", "sequence_get_objects", {"1"}) + Show("array_length", {"self.o"}) +
        Keep("t", "sequence_create", {}) + Show("sequence_exists", {"self.t"}) +
        Show("variable_struct_get", {"self.t", "\"playbackSpeed\""}) + Do("sequence_destroy", {"self.t"}) +
        Show("sequence_exists", {"self.t"}) + Show("sequence_exists", {"2"});
    const RunResult r = RunEngine({"-game", WriteAnimationGame(create)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The curve's name is not among the lines that Marks returns, so it is looked for separately
    // and has no place in the list below.
    EXPECT_TRUE(r.Has("curveA")) << r.output;
    // In order: the curve exists, values 2.50 and 10, index 1 for "y", -1 twice for the unknown
    // channel, 2 from the channel taken by index, and 0 for ids 1 and 9. The script curve then
    // gives 1 and 0. For sequences: exists, length 60, hook bound, hook missing, two objects,
    // none, then the new sequence with its default playback speed 30, and 0 twice at the end.
    const std::vector<std::string> want = {"1", "2.50", "10", "1", "-1", "-1", "2", "0", "0", "1", "0",
                                           "1", "60", "1", "-1", "2", "0", "1", "30", "0", "0"};
    EXPECT_EQ(r.Marks(), want) << r.output;
}

TEST(EngineAnimation, RefusalsGoThroughTheErrorHandler)
{
    struct Case {
        Lines call;
        const char* message;
    };
    // Two kinds of refusal look alike but are told apart: curve 1 is inside the table but empty
    // and is "not valid", while 7 lies past the table's end and is reported with its limit.
    // Objects loaded with the game can be read but not destroyed by scripts.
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
        // The extra Show stands right after the refused call, so "@after" would appear if the
        // script carried on past the error.
        const RunResult r = RunEngine({"-game", WriteAnimationGame(c.call + Show("show_debug_message", {"\"@after\""}))});
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(r.Has("@after")) << r.output;
        // AddressSanitizer also ends a process with code 1 by default, so the exit code alone
        // would not tell a proper refusal from a memory error. The output is searched for its name
        // to separate the two.
        EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    }
}

// A paused element at head 20 placed at (10, 20): the box sits at the
// position track's (20, 4) moved by the element, so (30, 24) to (34, 28).
TEST(EngineAnimation, SequenceElementDrawsItsSpriteWhereItsTracksPutIt)
{
    // Holds the saved picture. It must outlive the run and the reading of the file, so it is
    // declared first.
    TempFolder tmp;
    // The head is set and then paused in the Create event, before the first update, so the three
    // frames see the same position. Without the pause the saved picture would show the box a few
    // frames further along.
    const Lines create = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "10", "20", "\"seqMove\""}) +
                         Do("layer_sequence_headpos", {"self.e", "20"}) + Do("layer_sequence_pause", {"self.e"});
    const Lines draw = Show("layer_sequence_get_headpos", {"self.e"});
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WritePlaybackGame(create, draw, 3)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (std::vector<std::string>{"20", "20", "20"})) << r.output;
    drawgame::Image img;
    // The folder below data/ carries the project name from WritePlaybackGame, and the file name
    // comes from its screen_save call. All three have to agree.
    ASSERT_TRUE(drawgame::ReadPng(tmp.Path() + "data/QvSeqPlay/f.png", &img)) << r.output;
    ASSERT_EQ(img.width, 64);
    const uint32_t red = 0xFF0000FF;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            // The upper bounds are exclusive, so the box is exactly 4 x 4 pixels. A shift by one
            // pixel in either direction fails on both sides of an edge.
            const bool inside = x >= 30 && x < 34 && y >= 24 && y < 28;
            if (inside) EXPECT_LE(drawgame::ChannelDistance(img.At(x, y), red), 2) << x << "," << y;
            else EXPECT_GT(drawgame::ChannelDistance(img.At(x, y), red), 100) << x << "," << y;
        }
    }
}

// The head advances one frame per step and a play-once sequence finishes at
// its end; the builtins steer it (direction, play after the end).
TEST(EngineAnimation, SequenceElementsPlayAndAreSteeredByScripts)
{
    TempFolder tmp;
    // The headpos -5 call is printed with Show to see its return value as well as its effect. It
    // moves the head to 0, so the head is set to 37 a second time as the last step, three frames
    // before the end.
    const Lines create = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "0"}) +
                         Do("layer_sequence_headpos", {"self.e", "37"}) +
                         Show("layer_sequence_get_length", {"self.e"}) +
                         Show("layer_sequence_exists", {"\"QvSeq\"", "self.e"}) +
                         Show("sequence_instance_exists", {"0"}) + Show("layer_sequence_headpos", {"self.e", "-5"}) +
                         Show("layer_sequence_get_headpos", {"self.e"}) + Do("layer_sequence_headpos", {"self.e", "37"});
    // Two values per frame, head first and then the finished flag.
    const Lines draw = Show("layer_sequence_get_headpos", {"self.e"}) + Show("layer_sequence_is_finished", {"self.e"});
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WritePlaybackGame(create, draw, 5)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Create: length 40, exists 1, the room plays sequence 0, headpos -5 -> 0.
    // Then 38, 39, 40 (finished), 40 (still finished), 40.
    EXPECT_EQ(r.Marks(), (std::vector<std::string>{"40", "1", "1", "-1", "0", "38", "0", "39", "0", "40", "1", "40",
                                                   "1", "40", "1"}))
        << r.output;
}

// Scripts pull the ground from under playing elements: a script sequence
// destroyed while an element plays it, its slot reused by a new sequence,
// a NaN head position, a destroyed curve's channel still evaluated.
TEST(EngineAnimation, ElementsSurviveTheirSequencesChangingUnderThem)
{
    TempFolder tmp;
    // The element is made from the script sequence `t`, which is then destroyed while the element
    // still refers to it. The curve follows the same pattern: the channel `ch` is kept while its
    // curve goes. A second element on the file's own sequence takes the NaN, so the two cases do
    // not mix.
    const Lines create =
        Keep("t", "sequence_create", {}) + Keep("e", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "self.t"}) +
        Show("layer_sequence_get_length", {"self.e"}) + Do("sequence_destroy", {"self.t"}) +
        Keep("c", "animcurve_create", {}) + Keep("ch", "animcurve_channel_new", {}) +
        Do("animcurve_destroy", {"self.c"}) + Show("animcurve_channel_evaluate", {"self.ch", "0.5"}) +
        Keep("m", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "0"}) +
        Do("layer_sequence_headpos", {"self.m", "nan"}) + Show("layer_sequence_get_headpos", {"self.m"});
    // Each frame makes a new sequence and removes it again. The element refers to its sequence by
    // slot, so its length is -1 while the slot is empty and 0 while `u` occupies it. The second
    // frame shows that it returns to -1 once `u` is gone.
    const Lines draw = Show("layer_sequence_get_length", {"self.e"}) + Show("layer_sequence_get_headpos", {"self.e"}) +
                       Keep("u", "sequence_create", {}) + Show("layer_sequence_get_length", {"self.e"}) +
                       Do("sequence_destroy", {"self.u"});
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WritePlaybackGame(create, draw, 2)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    // Element length 0, evaluate 0, headpos 0; per frame the destroyed
    // sequence gives -1, the head stays where it was, and the reused slot
    // answers with the new sequence's length 0.
    EXPECT_EQ(r.Marks(), (std::vector<std::string>{"0", "0", "0", "-1", "0", "0", "-1", "0", "0"})) << r.output;
}

// Broadcast messages reach every instance's Other event 76 with their map,
// moments run their script with the playing instance as self, in the order
// the head passes them: the sequence pass comes before the Step events.
TEST(EngineAnimation, MessagesAndMomentsFireInOrder)
{
    // "@step" is printed first, so its place among the other marks shows whether a message or a
    // moment came before or after that frame's Step event. The game ends in the sixth step, well
    // before the sequence's ten frames are over.
    const Lines step = Print("@step") + Inc("self.n") + IfAtLeast("self.n", 6, Call("game_end", {}));
    // Runs once per message and prints the text, the event type and whether the element id is a
    // number. The type is text that Marks leaves out, so a message adds two marks: "@hello" and
    // "1".
    const Lines broadcast = Show("ds_map_find_value", {"builtin.async_load", "\"message\""}) +
                            Show("ds_map_find_value", {"builtin.async_load", "\"event_type\""}) +
                            Keep("k", "ds_map_find_value", {"builtin.async_load", "\"element_id\""}) +
                            Show("is_real", {"self.k"});
    const std::string json =
        "{\"general\": {\"projectName\": \"QvSeqEvents\", \"speed\": 1000, \"roomOrder\": [0]}, "
        "\"objects\": [{\"name\": \"QvCtl\", \"events\": [" +
        Event(0, 0, SetInt("self.n", 0) + Keep("e", "layer_sequence_create", {"\"QvL\"", "0", "0", "0"})) + "," +
        Event(3, 0, step) + "," + Event(7, 76, broadcast) +
        "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"QvCtl\", \"id\": 100001}], "
        "\"layers\": [{\"name\": \"QvL\", \"id\": 1, \"depth\": 0, \"kind\": \"instances\", \"instances\": [100001]}]}], "
        "\"code\": [{\"name\": \"qvl_Script_scr_moment\", \"asm\": " + Asm(Print("@moment")) +
        "}], \"scripts\": [{\"name\": \"scr_moment\", \"code\": \"qvl_Script_scr_moment\"}]}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    ASSERT_TRUE(qvgame::LoadGameJson(json, "events.json", game, errors)) << (errors.empty() ? "" : errors[0]);
    qvgame::GameSequence seq;
    seq.name = "seqEvents";
    seq.length = 10;
    seq.playbackSpeed = 1;
    seq.playbackSpeedType = 1;
    qvgame::GameSeqChannel hello, ab, moment;
    hello.events = {std::string("@hello")};
    // Two texts in one keyframe make two separate broadcasts in the order of the list, so the
    // handler runs twice in step 5.
    ab.events = {std::string("@a"), std::string("@b")};
    moment.momentName = "scr_moment";
    // The keyframes have length 0. They mark a single point that the head passes, unlike the
    // graphic keyframes, which hold for a span of frames.
    seq.messages = {{2, 0, false, {hello}}, {4, 0, false, {ab}}};
    seq.moments = {{3, 0, false, {moment}}};
    game.sequences = {seq};
    const std::string path = GameDir() + "game.win";
    SaveGame(game, path);
    const RunResult r = RunEngine({"-game", path});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    // Step k passes [k - 1, k): frame 2 in step 3, 3 in step 4, 4 in step 5.
    EXPECT_EQ(r.Marks(), (std::vector<std::string>{"@step", "@step", "@hello", "1", "@step", "@moment", "@step", "@a",
                                                   "1", "@b", "1", "@step", "@step"}))
        << r.output;
    // Stands in for the event type values, which are not part of the marks.
    EXPECT_TRUE(r.Has("sequence event")) << r.output;
}

// A handler that destroys the event's map and makes a new one (which takes
// the same slot) keeps its new map; one that destroys the element stops the
// messages of later steps.
TEST(EngineAnimation, MessageHandlersMayDestroyTheirMapAndTheElement)
{
    // self.k starts as -1 and holds the handler's new map afterwards. The 1 passed to ds_exists
    // asks for a map. Had the engine freed the event's map by its slot after the handler returned,
    // the new map in that slot would be gone and 0 would be printed.
    const Lines step = Print("@step") + Show("ds_exists", {"self.k", "1"}) + Inc("self.n") +
                       IfAtLeast("self.n", 6, Call("game_end", {}));
    // Runs once for each of the two texts, so the map swap and the destruction of the element both
    // happen twice. The second layer_sequence_destroy names an element that the first call has
    // already given up.
    const Lines broadcast = Print("@got") + Do("ds_map_destroy", {"builtin.async_load"}) +
                            Keep("k", "ds_map_create", {}) + Do("layer_sequence_destroy", {"self.e"});
    const std::string json =
        "{\"general\": {\"projectName\": \"QvSeqHostile\", \"speed\": 1000, \"roomOrder\": [0]}, "
        "\"objects\": [{\"name\": \"QvCtl\", \"events\": [" +
        Event(0, 0, SetInt("self.n", 0) + SetInt("self.k", -1) +
                        Keep("e", "layer_sequence_create", {"\"QvL\"", "0", "0", "0"})) + "," +
        Event(3, 0, step) + "," + Event(7, 76, broadcast) +
        "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"QvCtl\", \"id\": 100001}], "
        "\"layers\": [{\"name\": \"QvL\", \"id\": 1, \"depth\": 0, \"kind\": \"instances\", \"instances\": [100001]}]}]}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    ASSERT_TRUE(qvgame::LoadGameJson(json, "hostile.json", game, errors)) << (errors.empty() ? "" : errors[0]);
    qvgame::GameSequence seq;
    seq.name = "seqLoop";
    // Two frames in a loop with a message at frame 0 would bring the message round again every
    // second step. The four or more quiet steps in the expected marks are therefore the proof that
    // the element is gone.
    seq.length = 2;
    seq.loopmode = 1;
    seq.playbackSpeed = 1;
    seq.playbackSpeedType = 1;
    qvgame::GameSeqChannel msg;
    msg.events = {std::string("one"), std::string("two")};
    seq.messages = {{0, 0, false, {msg}}};
    game.sequences = {seq};
    const std::string path = GameDir() + "game.win";
    SaveGame(game, path);
    const RunResult r = RunEngine({"-game", path});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    // Both texts of the step-1 keyframe are delivered (the element goes after
    // the phase); the handler's new map survives; nothing fires afterwards.
    EXPECT_EQ(r.Marks(), (std::vector<std::string>{"@got", "@got", "@step", "1", "@step", "1", "@step", "1", "@step",
                                                   "1", "@step", "1", "@step", "1"}))
        << r.output;
}

// layer_sequence_get_sequence answers the sequence struct and
// layer_sequence_get_instance the playing instance; both answer -1 for an
// element that is not a sequence element.
TEST(EngineAnimation, LayerSequenceGettersAnswerStructs)
{
    TempFolder tmp;
    // Everything is read in the Create event, before the head can move, so 12 is exact without a
    // pause. The element id 99999 stands for an element that does not exist, and the last call
    // asks about one that has just been destroyed.
    const Lines create =
        Keep("e", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "\"seqMove\""}) +
        Do("layer_sequence_headpos", {"self.e", "12"}) + Keep("s", "layer_sequence_get_sequence", {"self.e"}) +
        Show("variable_struct_get", {"self.s", "\"name\""}) + Show("variable_struct_get", {"self.s", "\"length\""}) +
        Keep("i", "layer_sequence_get_instance", {"self.e"}) +
        Show("variable_struct_get", {"self.i", "\"headPosition\""}) +
        Show("variable_struct_get", {"self.i", "\"elementID\""}) + Show("string", {"self.e"}) +
        Show("is_struct", {"self.i"}) +
        Show("layer_sequence_get_sequence", {"99999"}) + Show("layer_sequence_get_instance", {"99999"}) +
        Do("layer_sequence_destroy", {"self.e"}) + Show("layer_sequence_get_instance", {"self.e"});
    // Left empty because game_end is added to the Create event and the test looks at no picture.
    const Lines draw;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WritePlaybackGame(create + Call("game_end", {}), draw, 1)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> marks = r.Marks();
    EXPECT_TRUE(r.Has("seqMove")) << r.output;
    // The eight marks leave out the sequence's name, which is checked with Has just above. The
    // size is asserted because the lines below index the list directly.
    ASSERT_EQ(marks.size(), 8u) << r.output;
    EXPECT_EQ(marks[0], "40");
    EXPECT_EQ(marks[1], "12");
    // The element's id is assigned at run time, so the two printed values are compared with each
    // other and not with a number.
    EXPECT_EQ(marks[2], marks[3]); // the instance names its element
    EXPECT_EQ(marks[4], "1");
    EXPECT_EQ(marks[5], "-1");
    EXPECT_EQ(marks[6], "-1");
    EXPECT_EQ(marks[7], "-1");
}

namespace {

std::string SolidSprite(const std::string& name, int w, int h, const std::string& rgba)
{
    // `rgba` is the hex text of one pixel, red first and alpha last, and is repeated w * h times.
    // The result is one JSON object without a trailing comma, so callers can join several into an
    // array.
    std::string hex;
    for (int i = 0; i < w * h; ++i) hex += rgba + " ";
    return "{\"name\": \"" + name + "\", \"frames\": [{\"rgba\": \"" + hex + "\", \"width\": " + std::to_string(w) +
           ", \"height\": " + std::to_string(h) + "}]}";
}

qvgame::GameSeqTrack GraphicTrack(int32_t sprite, float length)
{
    // The single keyframe runs from frame 0 for `length` frames, so a length equal to the
    // sequence's keeps the sprite visible throughout. `sprite` is an index into the game's sprite
    // list. Callers add a position by setting subTracks on the returned copy.
    qvgame::GameSeqTrack graphic;
    graphic.type = 1;
    qvgame::GameSeqChannel c;
    c.ints[0] = sprite;
    graphic.keyframes = {{0, length, false, {c}}};
    return graphic;
}

qvgame::GameSeqTrack RealTrack(const char* name, int32_t code, std::vector<std::pair<float, std::vector<float>>> keys)
{
    // Builds a track of numbers from pairs of a frame and its values. The place of a value in its
    // list is its channel: {{0, {0, 0}}, {40, {40, 8}}} makes two keyframes, with x on channel 0
    // and y on channel 1. `code` goes into subType and has to fit the name; the position tracks
    // here use 14.
    qvgame::GameSeqTrack t;
    t.type = 3;
    t.name = std::string(name);
    t.subType = code;
    t.interpolation = 1;
    for (auto& [frame, values] : keys) {
        // Length 1 is enough for a key: with interpolation on, the values between two keys are
        // blended, and a lone key at frame 0 still holds at head 10, as the nested and particle
        // tests rely on.
        qvgame::GameSeqKeyframe k{frame, 1, false, {}};
        for (size_t i = 0; i < values.size(); ++i) {
            qvgame::GameSeqChannel c;
            c.channel = int32_t(i);
            c.value = values[i];
            k.channels.push_back(c);
        }
        t.keyframes.push_back(k);
    }
    return t;
}

// A 64 x 32 room on a black background: the controller runs `create`,
// saves the screen in its third Draw event and ends. Sprites: 0 a red
// 4 x 4 box, 1 a white 8 x 8 square, 2 a green 16 x 16 square.
std::string WriteSequenceGame(const Lines& create, const std::vector<qvgame::GameSequence>& sequences,
                              const std::string& extra = "", const Lines& draw = {})
{
    // The screen is saved inside the controller's own Draw event. Its layer has depth 0 and
    // "QvSeq" has depth 10, and the deeper layer is drawn first, so what the element shows is
    // already on the screen.
    const Lines end = Do("screen_save", {"\"f.png\""}) + Call("game_end", {});
    const std::string ctl = "{\"name\": \"QvCtl\", \"events\": [" + Event(0, 0, SetInt("self.n", 0) + create) + "," +
                            Event(8, 0, draw + Inc("self.n") + IfAtLeast("self.n", 3, end)) + "]}";
    // Here `extra` must bring its own trailing comma, because it is placed directly in front of
    // "sprites". The order of the three sprites fixes the indexes that the graphic tracks use.
    const std::string json =
        "{\"general\": {\"projectName\": \"QvSeqPlay\", \"speed\": 1000, \"roomOrder\": [0], \"width\": 64, "
        "\"height\": 32}, " + extra + "\"sprites\": [" + SolidSprite("QvBox", 4, 4, "ff0000ff") + "," +
        SolidSprite("QvMask", 8, 8, "ffffffff") + "," + SolidSprite("QvGreen", 16, 16, "00ff00ff") +
        "], \"objects\": [" + ctl +
        "], \"rooms\": [{\"name\": \"qv_room\", \"width\": 64, \"height\": 32, "
        "\"instances\": [{\"object\": \"QvCtl\", \"id\": 100001}], \"layers\": ["
        "{\"name\": \"QvL\", \"id\": 1, \"depth\": 0, \"kind\": \"instances\", \"instances\": [100001]},"
        "{\"name\": \"QvSeq\", \"id\": 2, \"depth\": 10, \"kind\": \"instances\", \"instances\": []}]}]}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    EXPECT_TRUE(qvgame::LoadGameJson(json, "sequences.json", game, errors)) << (errors.empty() ? "" : errors[0]);
    // Indexes in the list are the sequence ids, both for layer_sequence_create and for tracks that
    // nest another sequence, so the order chosen by the caller matters.
    game.sequences = sequences;
    const std::string path = GameDir() + "game.win";
    SaveGame(game, path);
    return path;
}

// Pixels inside [x0, x1) x [y0, y1) have `inside`, the rest `outside`.
void ExpectRect(const drawgame::Image& img, int x0, int y0, int x1, int y1, uint32_t inside, uint32_t outside)
{
    // Every pixel is compared, so a stray mark anywhere fails as much as a wrong box. An image
    // without pixels would pass, which is why the callers first assert that the file was read.
    int bad = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
            // `bad` is raised for each wrong pixel, but only the first five are reported, which
            // keeps a completely wrong picture from filling the log. The distance of 3 allows for
            // rounding in the blending.
            if (drawgame::ChannelDistance(img.At(x, y), in ? inside : outside) > 3 && ++bad < 6)
                ADD_FAILURE() << x << "," << y << " is " << std::hex << img.At(x, y) << " want "
                              << (in ? inside : outside);
        }
    EXPECT_EQ(bad, 0);
}

qvgame::GameSequence Sequence(const char* name, float length, std::vector<qvgame::GameSeqTrack> tracks)
{
    // Sets a rate of one sequence frame per game frame, so head positions in the tests can be
    // counted in steps. The loop mode keeps its default, which plays once.
    qvgame::GameSequence s;
    s.name = std::string(name);
    s.length = length;
    s.playbackSpeed = 1;
    s.playbackSpeedType = 1;
    s.tracks = std::move(tracks);
    return s;
}

} // namespace

// A sequence track nests sequence 0 at the outer track's position, and its
// blend_multiply colour track darkens what the nested sequence draws. The
// element is paused at head 10: the inner box moved to (10, 2).
TEST(EngineAnimation, NestedSequencesFollowTheirTrackAndItsColour)
{
    TempFolder tmp;
    // At head 10, a quarter of the way, the inner box is at (10, 2). The outer track adds (20,
    // 10), so its corner lands on (30, 12), and with 4 pixels each way it ends at (34, 16).
    qvgame::GameSeqTrack box = GraphicTrack(0, 40);
    box.subTracks = {RealTrack("position", 14, {{0, {0, 0}}, {40, {40, 8}}})};
    qvgame::GameSeqTrack nest;
    nest.type = 7;
    qvgame::GameSeqChannel inner;
    // Refers to the inner sequence by its place in `seqs`, which is why the element itself is
    // created from sequence 1.
    inner.ints[0] = 0;
    nest.keyframes = {{0, 40, false, {inner}}};
    qvgame::GameSeqTrack blend;
    blend.type = 4;
    blend.name = std::string("image_blend");
    blend.subType = 10;
    qvgame::GameSeqChannel half;
    // The box is pure red, 0xFF0000FF. Multiplied by this colour the red byte falls from FF to 80,
    // which is the value ExpectRect asks for.
    half.colour = 0xFF000080u; // red halved
    blend.keyframes = {{0, 40, true, {half}}};
    nest.subTracks = {RealTrack("position", 14, {{0, {20, 10}}}), blend};
    const std::vector<qvgame::GameSequence> seqs = {Sequence("seqInner", 40, {box}), Sequence("seqOuter", 40, {nest})};
    const Lines create = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "1"}) +
                         Do("layer_sequence_headpos", {"self.e", "10"}) + Do("layer_sequence_pause", {"self.e"});
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WriteSequenceGame(create, seqs)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    drawgame::Image img;
    ASSERT_TRUE(drawgame::ReadPng(tmp.Path() + "data/QvSeqPlay/f.png", &img)) << r.output;
    ExpectRect(img, 30, 12, 34, 16, 0xFF000080u, 0xFF000000u);
}

// A clip mask shows its subject (a 16 x 16 green square) only where its
// mask (an 8 x 8 square) drew; the mask itself draws no colour.
TEST(EngineAnimation, ClipMasksCutTheirSubject)
{
    TempFolder tmp;
    qvgame::GameSeqTrack mask;
    mask.type = 9;
    // The white square is moved by (4, 4) inside the element at (20, 8), so the mask covers x 24
    // to 32 and y 12 to 20. The green subject alone would cover x 20 to 36 and y 8 to 24, so a
    // mask without effect shows as green outside the smaller box.
    qvgame::GameSeqTrack square = GraphicTrack(1, 10);
    square.subTracks = {RealTrack("position", 14, {{0, {4, 4}}})};
    mask.subTracks = {square};
    qvgame::GameSeqTrack subject;
    subject.type = 10;
    subject.subTracks = {GraphicTrack(2, 10)};
    qvgame::GameSeqTrack clip;
    clip.type = 8;
    // The clip holds the mask and the subject as sub-tracks, told apart by their types 9 and 10.
    // White pixels in the result would mean that the mask had been drawn as a picture.
    clip.subTracks = {mask, subject};
    const std::vector<qvgame::GameSequence> seqs = {Sequence("seqClip", 10, {clip})};
    const Lines create = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "20", "8", "0"}) +
                         Do("layer_sequence_pause", {"self.e"});
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WriteSequenceGame(create, seqs)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    drawgame::Image img;
    ASSERT_TRUE(drawgame::ReadPng(tmp.Path() + "data/QvSeqPlay/f.png", &img)) << r.output;
    ExpectRect(img, 24, 12, 32, 20, 0xFF00FF00u, 0xFF000000u);
}

// An instance track makes its object's instance on the element's first
// update and moves it with the track; sequence_instance_override_object
// swaps the object first. The sequence's create, step, destroy and clean-up
// methods run with the element's life; the sequence's own instance goes
// with the element.
TEST(EngineAnimation, InstanceTracksAndEventMethods)
{
    // Makes the "code" entry for one script. The "scripts" part of the JSON refers to it by the
    // same name with its prefix, so script("c", ...) belongs to scr_c.
    auto script = [](const std::string& name, const Lines& body) {
        return "{\"name\": \"qvl_Script_" + name + "\", \"asm\": " + Asm(body) + "}";
    };
    // The override is made in the Create event because the instance is created on the element's
    // first update. Object 1 is the one keyed on the track and object 2 takes its place.
    const Lines ctlCreate =
        SetInt("self.n", 0) + Keep("e", "layer_sequence_create", {"\"QvSeq\"", "10", "20", "0"}) +
        Keep("i", "layer_sequence_get_instance", {"self.e"}) +
        Do("sequence_instance_override_object", {"self.i", "1", "2"});
    // The controller's second step destroys the element and its third ends the game. The step in
    // between gives the clean-up and the instance's own Destroy event time to show in the output.
    const Lines ctlStep = Inc("self.n") + IfAtLeast("self.n", 2, Do("layer_sequence_destroy", {"self.e"})) +
                          IfAtLeast("self.n", 3, Call("game_end", {}));
    const Lines otherStep = Show("string", {"builtin.x"}) + Show("string", {"builtin.y"}) +
                            Show("string", {"builtin.in_sequence"});
    const std::string json =
        "{\"general\": {\"projectName\": \"QvSeqInst\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": ["
        "{\"name\": \"QvCtl\", \"events\": [" + Event(0, 0, ctlCreate) + "," + Event(3, 0, ctlStep) + "]},"
        "{\"name\": \"QvDriven\", \"events\": [" + Event(0, 0, Print("@driven")) + "]},"
        "{\"name\": \"QvOther\", \"events\": [" + Event(0, 0, Print("@other")) + "," + Event(3, 0, otherStep) + "," +
        Event(1, 0, Print("@gone")) + "]}], "
        "\"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"QvCtl\", \"id\": 100001}], \"layers\": ["
        "{\"name\": \"QvL\", \"id\": 1, \"depth\": 0, \"kind\": \"instances\", \"instances\": [100001]},"
        "{\"name\": \"QvSeq\", \"id\": 2, \"depth\": 10, \"kind\": \"instances\", \"instances\": []}]}], "
        "\"code\": [" + script("c", Print("@create")) + "," + script("s", Print("@seqstep")) + "," +
        script("d", Print("@destroy")) + "," + script("k", Print("@clean")) + "], \"scripts\": ["
        "{\"name\": \"scr_c\", \"code\": \"qvl_Script_c\"}, {\"name\": \"scr_s\", \"code\": \"qvl_Script_s\"},"
        "{\"name\": \"scr_d\", \"code\": \"qvl_Script_d\"}, {\"name\": \"scr_k\", \"code\": \"qvl_Script_k\"}]}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    ASSERT_TRUE(qvgame::LoadGameJson(json, "instances.json", game, errors)) << (errors.empty() ? "" : errors[0]);
    qvgame::GameSeqTrack inst;
    inst.type = 14;
    qvgame::GameSeqChannel driven;
    driven.ints[0] = 1;
    inst.keyframes = {{0, 40, false, {driven}}};
    // The track moves by one pixel per frame in both directions. From the element's place (10, 20)
    // the instance is at (11, 21) in the first step and (12, 22) in the second.
    inst.subTracks = {RealTrack("position", 14, {{0, {0, 0}}, {40, {40, 40}}})};
    qvgame::GameSequence seq = Sequence("seqDrive", 40, {inst});
    // The order of the list does not matter, as each entry names its event by number: 0 is create,
    // 3 step, 1 destroy and 2 clean-up.
    seq.hooks = {{0, "scr_c"}, {3, "scr_s"}, {1, "scr_d"}, {2, "scr_k"}};
    game.sequences = {seq};
    const std::string path = GameDir() + "game.win";
    SaveGame(game, path);
    const RunResult r = RunEngine({"-game", path});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    // QvDriven's Create event would print "@driven", so its absence proves that the object was
    // replaced before an instance was made and not exchanged afterwards.
    EXPECT_FALSE(r.Has("@driven")) << r.output;
    // In the second step "@destroy" comes at once from the controller's call, yet the instance
    // still runs its own Step and prints 12, 22 and 1. Only then do "@clean" and "@gone" follow,
    // so the element and its instance are taken down after the Step events.
    EXPECT_EQ(r.Marks(), (std::vector<std::string>{"@create", "@other", "@seqstep", "11", "21", "1", "@seqstep",
                                                   "@destroy", "12", "22", "1", "@clean", "@gone"}))
        << r.output;
}

// A particle track runs its system where the track is: one blue square
// burst at the system's origin shows at the track's position.
TEST(EngineAnimation, ParticleTracksRunTheirSystemWhereTheTrackIs)
{
    TempFolder tmp;
    // At scale 0.125 the square is 8 pixels wide, so at the track's place (20, 16) it covers x 16
    // to 24 and y 12 to 20. The lifetime of 1000 keeps the burst's only particle alive for the
    // whole run. The text ends in a comma, as WriteSequenceGame needs.
    const std::string assets =
        "\"particleEmitters\": [{\"name\": \"blue\", \"mode\": 1, \"number\": 1, \"shape\": 2, "
        "\"size_xmin\": 0.125, \"size_xmax\": 0.125, \"size_ymin\": 0.125, \"size_ymax\": 0.125, "
        "\"color1\": \"0xFFFF0000\", \"color2\": \"0xFFFF0000\", \"color3\": \"0xFFFF0000\", \"life_min\": 1000, "
        "\"life_max\": 1000}], \"particleSystems\": [{\"name\": \"ps_blue\", \"emitters\": [0]}], ";
    qvgame::GameSeqTrack particles;
    particles.type = 18;
    qvgame::GameSeqChannel system;
    system.ints[0] = 0;
    particles.keyframes = {{0, 40, false, {system}}};
    particles.subTracks = {RealTrack("position", 14, {{0, {20, 16}}})};
    const Lines create = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "0"}) +
                         Do("layer_sequence_headpos", {"self.e", "5"}) + Do("layer_sequence_pause", {"self.e"});
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r =
        RunEngine({"-game", WriteSequenceGame(create, {Sequence("seqParticles", 40, {particles})}, assets)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    drawgame::Image img;
    ASSERT_TRUE(drawgame::ReadPng(tmp.Path() + "data/QvSeqPlay/f.png", &img)) << r.output;
    // The two dark points on either side show that the square is at the track's position and has
    // not been spread or drawn twice.
    EXPECT_LE(drawgame::ChannelDistance(img.At(20, 16), 0xFFFF0000u), 8) << std::hex << img.At(20, 16);
    EXPECT_EQ(drawgame::ChannelDistance(img.At(40, 16), 0xFF000000u), 0) << std::hex << img.At(40, 16);
    EXPECT_EQ(drawgame::ChannelDistance(img.At(4, 4), 0xFF000000u), 0) << std::hex << img.At(4, 4);
}

// Hostile scripts and data: sequences nesting themselves (directly and
// through another), node properties given NaN and huge values, indexed
// writes out of range, an override naming no instance. Nothing breaks and
// the element still draws.
TEST(EngineAnimation, SelfNestingAndHostileNodeWritesAreSurvived)
{
    TempFolder tmp;
    // Makes a track that shows sequence `index` for 40 frames. With it sequence 0 contains itself
    // and sequence 1, and sequence 1 contains sequence 0 again, so there is both a direct loop and
    // one over two sequences.
    auto nest = [](int32_t index) {
        qvgame::GameSeqTrack t;
        t.type = 7;
        qvgame::GameSeqChannel c;
        c.ints[0] = index;
        t.keyframes = {{0, 40, false, {c}}};
        return t;
    };
    qvgame::GameSeqTrack box = GraphicTrack(0, 40);
    box.subTracks = {RealTrack("position", 14, {{0, {10, 10}}})};
    const std::vector<qvgame::GameSequence> seqs = {Sequence("seqSelf", 40, {box, nest(0), nest(1)}),
                                                    Sequence("seqBack", 40, {nest(0)})};
    const Lines create = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "0"}) +
                         Keep("i", "layer_sequence_get_instance", {"self.e"}) +
                         Do("sequence_instance_override_object", {"self.i", "0", "99999"});
    // activeTracks is read afresh in each frame and entry 1, the track that nests its own
    // sequence, is the one written to. Entry 0, the box, is left alone, so the picture can still
    // be compared pixel by pixel. The huge numbers are written with a dot so that Push makes reals
    // of them.
    const Lines draw = Keep("a", "variable_struct_get", {"self.i", "\"activeTracks\""}) +
                       Keep("m", "array_length", {"self.a"}) + Show("string", {"self.m"}) +
                       Keep("t", "array_get", {"self.a", "1"}) +
                       Do("variable_struct_set", {"self.t", "\"posx\"", "nan"}) +
                       Do("variable_struct_set", {"self.t", "\"imageindex\"", "1.0e300"}) +
                       Do("variable_struct_set", {"self.t", "\"coloradd\"", "-1.0e300"}) +
                       Show("variable_struct_get", {"self.t", "\"sequenceID\""}) + Print("@drawn");
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WriteSequenceGame(create, seqs, "", draw)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    // Three top-level nodes; the self-nesting track shows nothing.
    EXPECT_EQ(r.Marks(), (std::vector<std::string>{"3", "-1", "@drawn", "3", "-1", "@drawn", "3", "-1", "@drawn"}))
        << r.output;
    drawgame::Image img;
    ASSERT_TRUE(drawgame::ReadPng(tmp.Path() + "data/QvSeqPlay/f.png", &img)) << r.output;
    // The box is expected once, at (10, 10). If a nested copy of the sequence were drawn, a second
    // box would appear shifted by the position track or by the values written above.
    ExpectRect(img, 10, 10, 14, 14, 0xFF0000FFu, 0xFF000000u);
}

// An audio track plays its sound on its emitter while its keyframe is
// active; pausing the element pauses the sound.
TEST(EngineAnimation, AudioTracksPlayAndPauseTheirSound)
{
    TempFolder tmp;
    // SDL's dummy driver accepts sound without a device, so the test also runs on machines that
    // have none. The engine picks the driver when it starts, so the variable has to be set before
    // the run.
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    const std::string sounds = "\"sounds\": [{\"name\": \"snd_a\", \"duration\": 1}], \"audioGroups\": [{\"name\": "
                               "\"audiogroup_default\"}], \"soundData\": [{\"sine\": 440, \"seconds\": 1}], ";
    qvgame::GameSeqTrack audio;
    audio.type = 2;
    qvgame::GameSeqChannel sound;
    sound.ints[0] = 0;
    sound.ints[1] = -1;
    sound.ints[2] = 0;
    audio.keyframes = {{0, 40, false, {sound}}};
    const Lines create = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "0"}) +
                         Keep("i", "layer_sequence_get_instance", {"self.e"});
    // self.n is raised after `draw`, so it is 0, 1 and 2 in the three frames and the pause happens
    // only in the last. That gives three answers for playing and one for paused, the four marks
    // expected below.
    const Lines draw = Keep("a", "variable_struct_get", {"self.i", "\"activeTracks\""}) +
                       Keep("t", "array_get", {"self.a", "0"}) +
                       Keep("s", "variable_struct_get", {"self.t", "\"soundIndex\""}) +
                       Show("audio_is_playing", {"self.s"}) +
                       IfAtLeast("self.n", 2, Do("layer_sequence_pause", {"self.e"}) +
                                                  Show("audio_is_paused", {"self.s"}));
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WriteSequenceGame(create, {Sequence("seqSound", 40, {audio})}, sounds, draw)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    EXPECT_EQ(r.Marks(), (std::vector<std::string>{"1", "1", "1", "1"})) << r.output;
}

// A text track draws its keyframe's text in its font at the element's
// place, coloured by the track's blend colour: "AA" at (8, 8) blended to
// red looks exactly like draw_text of "AA" in red at (40, 8).
TEST(EngineAnimation, TextTracksDrawTheirTextInTheirFontAndColour)
{
    TempFolder tmp;
    std::string white;
    // The glyph for "A" covers the whole 8 x 8 page, so each letter is a solid white block. A
    // solid block takes the blend colour unchanged, which makes the comparison with pure red
    // possible.
    for (int i = 0; i < 64; ++i) white += "ffffffff";
    const std::string font = "\"texturePages\": [{\"rgba\": \"" + white + "\", \"width\": 8, \"height\": 8}],"
                             "\"fonts\": [{\"name\": \"fntQV\", \"face\": \"Quorvalis Sans\", \"size\": 12, "
                             "\"first\": 65, \"last\": 65, \"page\": [0, 0, 8, 8, 0, 0, 8, 8, 8, 8, 1], "
                             "\"glyphs\": [[65, 0, 0, 8, 8, 9, 0, 0]]}], ";
    qvgame::GameSeqTrack text;
    text.type = 17;
    text.name = std::string("label");
    qvgame::GameSeqChannel aa;
    aa.text = std::string("AA");
    aa.ints[0] = 0; // no wrap
    aa.ints[1] = 0; // left, top
    aa.ints[2] = 0; // font 0
    text.keyframes = {{0, 40, false, {aa}}};
    qvgame::GameSeqTrack blend;
    blend.type = 4;
    blend.name = std::string("image_blend");
    blend.subType = 10;
    qvgame::GameSeqChannel red;
    red.colour = 0xFF0000FFu;
    blend.keyframes = {{0, 40, true, {red}}};
    text.subTracks = {blend};
    const Lines create = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "8", "8", "0"}) +
                         Do("layer_sequence_headpos", {"self.e", "10"}) + Do("layer_sequence_pause", {"self.e"});
    // The reference text is drawn 32 pixels to the right of the element's, in the other half of
    // the 64 pixel wide room. The font and colour are set only for this draw_text; the track has
    // its own.
    const Lines draw = Do("draw_set_font", {"0"}) + Do("draw_set_colour", {"255"}) +
                       Do("draw_text", {"40", "8", "\"AA\""});
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r =
        RunEngine({"-game", WriteSequenceGame(create, {Sequence("seqText", 40, {text})}, font, draw)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    drawgame::Image img;
    ASSERT_TRUE(drawgame::ReadPng(tmp.Path() + "data/QvSeqPlay/f.png", &img)) << r.output;
    ASSERT_EQ(img.width, 64);
    int drawn = 0, bad = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < 32; ++x) {
            // Compares the left half with the right half point by point. This also covers letter
            // spacing and alignment, because a difference in either moves pixels on one side only.
            const uint32_t track = img.At(x, y), reference = img.At(x + 32, y);
            // Two black halves would match each other, so the drawn pixels are counted. Two
            // letters of 8 x 8 make 128 pixels, and at least 64 of them have to be there.
            if (track != 0xFF000000u) ++drawn;
            if (drawgame::ChannelDistance(track, reference) > 3 && ++bad < 6)
                ADD_FAILURE() << x << "," << y << " is " << std::hex << track << ", drawn text " << reference;
            // The comparison of the halves would also pass if both were drawn in the same wrong
            // colour, so pixels that are not black must be red as well. `bad` is shared with the
            // check above and limits the messages of both together.
            if (track != 0xFF000000u && drawgame::ChannelDistance(track, 0xFF0000FFu) > 3 && ++bad < 6)
                ADD_FAILURE() << x << "," << y << " is " << std::hex << track << ", not red";
        }
    EXPECT_EQ(bad, 0);
    EXPECT_GE(drawn, 2 * 8 * 4) << "the text track drew (almost) nothing";
}

// An audio track's effect sub-tracks give it a bus: the bus track sets the
// bus's own parameters, each effect track makes its effect, puts it in the
// highest free slot and keyframes its parameters; a ninth effect is refused.
TEST(EngineAnimation, AudioEffectTracksFillTheirTracksBus)
{
    TempFolder tmp;
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    const std::string sounds = "\"sounds\": [{\"name\": \"snd_a\", \"duration\": 1}], \"audioGroups\": [{\"name\": "
                               "\"audiogroup_default\"}], \"soundData\": [{\"sine\": 440, \"seconds\": 1}], ";
    // Makes one sub-track of type 19 with two channels: bypass on channel 0 with its default
    // value, and the gain on channel 1. `code` selects what it controls: 34 is used for the bus
    // itself and 38 for a gain effect.
    auto effectTrack = [](int32_t code, float gain) {
        qvgame::GameSeqTrack t;
        t.type = 19;
        t.subType = code;
        qvgame::GameSeqChannel bypass, g;
        g.channel = 1;
        g.value = gain;
        t.keyframes = {{0, 40, false, {bypass, g}}};
        return t;
    };
    auto audioTrack = [&](int effects) {
        qvgame::GameSeqTrack audio;
        audio.type = 2;
        qvgame::GameSeqChannel sound;
        sound.ints[0] = 0;
        sound.ints[1] = -1;
        audio.keyframes = {{0, 40, false, {sound}}};
        // The bus track comes first and is not counted in `effects`, as it takes no slot.
        audio.subTracks = {effectTrack(34, 0.5f)};
        // The gains differ by 1 per track, 0.25, 1.25 and so on, so the printed array shows which
        // track ended up in which slot.
        for (int i = 0; i < effects; ++i) audio.subTracks.push_back(effectTrack(38, 0.25f + float(i)));
        return audio;
    };
    const Lines create = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "0"}) +
                         Keep("q", "sequence_get", {"0"}) + Keep("a", "variable_struct_get", {"self.q", "\"tracks\""}) +
                         Keep("t", "array_get", {"self.a", "0"}) + Keep("b", "variable_struct_get", {"self.t", "\"bus\""}) +
                         Show("is_struct", {"self.b"});
    // The bus is fetched again in every frame, because it did not exist when the Create event
    // asked for it. Once there, its gain has to read 0.5 in each of the three frames.
    const Lines draw = Keep("b", "variable_struct_get", {"self.t", "\"bus\""}) +
                       Show("variable_struct_get", {"self.b", "\"gain\""}) +
                       Keep("f", "variable_struct_get", {"self.b", "\"effects\""}) +
                       Show("string", {"self.f"});
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    RunResult r = RunEngine({"-game", WriteSequenceGame(create, {Sequence("seqFx", 40, {audioTrack(2)})}, sounds, draw)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // No bus before the first evaluation; then bus gain 0.5, and the
    // effects with their keyframed gains in slots 7 and 6 (the reader keeps
    // sub-tracks newest first, so the writer's last effect takes slot 7).
    EXPECT_EQ(r.Marks(), (Lines{"0", "0.50", "0.50", "0.50"})) << r.output;
    // The struct array is printed as text, which gives the eight slots in order from 0 to 7. The
    // text is not one of the marks and is therefore looked for in the output.
    EXPECT_TRUE(r.Has("[ undefined,undefined,undefined,undefined,undefined,undefined,{ bypass : 0, gain : 0.25, type : "
                      "2 },{ bypass : 0, gain : 1.25, type : 2 } ]"))
        << r.output;

    // Writes over the first game's file, which is fine because that run has ended. Nine effects
    // are one more than the bus has slots, so this game must stop with the engine's message.
    r = RunEngine({"-game", WriteSequenceGame(create, {Sequence("seqFx", 40, {audioTrack(9)})}, sounds, draw)});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Failed to push effect to bus. Audio tracks cannot hold more than 8 audio effect tracks"),
              std::string::npos)
        << r.output;
}

// A play-once sequence reaching its end stops its sound and sends its
// emitter back from the audio track's own bus to the main bus.
TEST(EngineAnimation, FinishingReleasesTheTrackBussEmitters)
{
    TempFolder tmp;
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const std::string sounds = "\"sounds\": [{\"name\": \"snd_a\", \"duration\": 1}], \"audioGroups\": [{\"name\": "
                               "\"audiogroup_default\"}], \"soundData\": [{\"sine\": 440, \"seconds\": 1}], ";
    qvgame::GameSeqTrack gain;
    gain.type = 19;
    gain.subType = 38;
    qvgame::GameSeqChannel bypass;
    // The effect is there only to give the audio track a bus of its own; its one keyframe leaves
    // the value at its default. Its length matches the sequence's 4 frames.
    gain.keyframes = {{0, 4, false, {bypass}}};
    qvgame::GameSeqTrack audio;
    audio.type = 2;
    qvgame::GameSeqChannel sound;
    sound.ints[0] = 0;
    sound.ints[1] = -1;
    audio.keyframes = {{0, 4, false, {sound}}};
    audio.subTracks = {gain};
    qvgame::GameSequence seq = Sequence("seqEnd", 4, {audio});
    seq.playbackSpeed = 1;
    seq.playbackSpeedType = 1;
    // Starting at head 2 of 4, the first Draw event sees head 3 with the sound still playing and
    // the second sees the end. `t` is the sequence's track struct, through which the bus can be
    // read later.
    const Lines create = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "0"}) +
                         Do("layer_sequence_headpos", {"self.e", "2"}) + Keep("q", "sequence_get", {"0"}) +
                         Keep("a", "variable_struct_get", {"self.q", "\"tracks\""}) +
                         Keep("t", "array_get", {"self.a", "0"});
    // The bus is read through the track even after the end, so an answer of 0 means that it still
    // exists and has lost its emitter.
    const Lines draw = Show("layer_sequence_is_finished", {"self.e"}) +
                       Keep("b", "variable_struct_get", {"self.t", "\"bus\""}) +
                       Keep("m", "audio_bus_get_emitters", {"self.b"}) + Show("array_length", {"self.m"});
    const RunResult r = RunEngine({"-game", WriteSequenceGame(create, {seq}, sounds, draw)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    // (finished, emitters on the track's bus) per frame.
    EXPECT_EQ(r.Marks(), (Lines{"0", "1", "1", "0", "1", "0"})) << r.output;
}

// A bitcrusher's keyframes at 10 (bypass 1, factor 30) and 20 (bypass 0,
// factor 41) read at a paused head: before the first key the factor fades
// in from its default 20 at frame 0, bypass switches rather than fades, and
// the integer factor is rounded (36.6 -> 37, where the setter would floor).
TEST(EngineAnimation, AudioEffectChannelsStartFromDefaultsAndKeepIntegers)
{
    TempFolder tmp;
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const std::string sounds = "\"sounds\": [{\"name\": \"snd_a\", \"duration\": 1}], \"audioGroups\": [{\"name\": "
                               "\"audiogroup_default\"}], \"soundData\": [{\"sine\": 440, \"seconds\": 1}], ";
    // Writes a game for one interpolation setting and one head position and returns its path. The
    // head is passed as text because it goes straight into the script.
    auto game = [&](int32_t interpolation, const char* head) {
        qvgame::GameSeqTrack fx;
        fx.type = 19;
        fx.subType = 35;
        fx.interpolation = interpolation;
        // bypass stays on channel 0 and the factor goes to channel 2. Channel 1, the gain, is left
        // without a key on purpose, so its default can be checked too.
        auto key = [](float frame, float bypass, float factor) {
            qvgame::GameSeqChannel b, f;
            b.value = bypass;
            f.channel = 2;
            f.value = factor;
            return qvgame::GameSeqKeyframe{frame, 1, false, {b, f}};
        };
        fx.keyframes = {key(10, 1, 30), key(20, 0, 41)};
        qvgame::GameSeqTrack audio;
        audio.type = 2;
        qvgame::GameSeqChannel sound;
        sound.ints[0] = 0;
        sound.ints[1] = -1;
        audio.keyframes = {{0, 40, false, {sound}}};
        audio.subTracks = {fx};
        const Lines create = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "0"}) +
                             Do("layer_sequence_headpos", {"self.e", head}) + Do("layer_sequence_pause", {"self.e"}) +
                             Keep("q", "sequence_get", {"0"}) + Keep("a", "variable_struct_get", {"self.q", "\"tracks\""}) +
                             Keep("t", "array_get", {"self.a", "0"});
        const Lines draw = Keep("b", "variable_struct_get", {"self.t", "\"bus\""}) +
                           Keep("f", "variable_struct_get", {"self.b", "\"effects\""}) +
                           Keep("slot7", "array_get", {"self.f", "7"}) +
                           Show("variable_struct_get", {"self.slot7", "\"bypass\""}) +
                           Show("variable_struct_get", {"self.slot7", "\"factor\""}) +
                           Show("variable_struct_get", {"self.slot7", "\"gain\""});
        return WriteSequenceGame(create, {Sequence("seqFx", 40, {audio})}, sounds, draw);
    };
    struct Case {
        int32_t interpolation;
        const char* head;
        Lines want; // bypass, factor, gain (never keyed: stays 1)
    };
    // With interpolation, head 5 is halfway from the default 20 to 30 and gives 25, and head 16
    // gives 30 + 0.6 * 11 = 36.6, rounded to 37. Past the last key, at 25, its values hold.
    // Without interpolation, head 5 keeps the default 20 and head 16 the value 30 of the key
    // before it. Bypass follows the earlier key in both modes.
    const Case cases[] = {
        {1, "5", {"0", "25", "1"}},  {1, "16", {"1", "37", "1"}}, {1, "25", {"0", "41", "1"}},
        {0, "5", {"0", "20", "1"}},  {0, "16", {"1", "30", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("interpolation ") + std::to_string(c.interpolation) + " head " + c.head);
        const RunResult r = RunEngine({"-game", game(c.interpolation, c.head)});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const Lines marks = r.Marks();
        ASSERT_GE(marks.size(), 3u) << r.output;
        // Three values are printed per frame, and only the last frame's are compared. The size
        // check above is needed because end() - 3 would reach before the start of a shorter list.
        EXPECT_EQ(Lines(marks.end() - 3, marks.end()), c.want) << r.output;
    }
}
