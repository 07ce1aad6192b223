// Particles through the engine: the builtins and their messages, the
// info-struct round trip, pixels of a system, an effect and a particle
// system asset placed in a room, and refused particle chunks.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace drawgame;
using enginetest::Event;
using enginetest::Print;

namespace {

// What the Create event of the first room printed.
std::vector<std::string> CreateLines(const std::string& output)
{
    // Nothing is kept until the "About to startroom" line has been read, and reading stops at the
    // first line that starts with "###game_end###". If the room never starts, the result is empty,
    // which is why the tests check its size before they index it. A game that changes rooms has
    // the lines of both rooms in the result, since only the end of the game stops the loop.
    std::vector<std::string> got;
    std::istringstream in(output);
    std::string line;
    bool on = false;
    while (std::getline(in, line)) {
        // A prefix test, so whatever follows the closing marker on the same line does not matter.
        // What the engine prints after it is left out.
        if (line.rfind("###game_end###", 0) == 0) break;
        // The push stands before the marker test, so the first marker line is not kept itself.
        // With the two the other way round, got[0] would be "About to startroom" and the indexes
        // used in the tests would be off by one.
        if (on) got.push_back(line);
        if (line == "About to startroom") on = true;
    }
    return got;
}

// One object whose Create event runs `lines` and ends the game.
enginetest::RunResult RunCreate(const Lines& lines, const std::string& extra = "")
{
    // game_end follows the caller's lines in the same event. A body that runs through therefore
    // ends the game by itself, while a script error in `lines` stops the event before this call.
    const Lines body = lines + enginetest::Call("game_end", {});
    // `extra` holds whole top-level JSON members without a trailing comma. The comma is added
    // here, and only when there is something to separate, because a doubled comma is not valid
    // JSON. A "chunks" member, for instance, lands between "general" and "objects".
    const std::string game = "{\"general\": {\"projectName\": \"PartTest\", \"speed\": 1000, \"roomOrder\": [0]}," +
                             (extra.empty() ? "" : extra + ",") + "\"objects\": [{\"name\": \"obj\", \"events\": [" +
                             Event(0, 0, body) +
                             "]}], \"rooms\": [{\"name\": \"r\", \"width\": 128, \"height\": 96, "
                             "\"instances\": [{\"object\": \"obj\"}]}]}";
    return enginetest::RunEngine({"-game", enginetest::WriteGame(game)});
}

TEST(ParticleEngine, SystemsTypesAndEmittersThroughScripts)
{
    // SetV stores a result, ShowV prints it and FnV drops it, so the expected lines follow the
    // ShowV calls in order: type exists, count, emitter before and after its destruction, count
    // after an update, layer, system, type. A ShowV added in the middle shifts the indexes of the
    // lines after it.
    const Lines lines = SetV("self.ps", "part_system_create", {}) + SetV("self.pt", "part_type_create", {}) +
                        FnV("part_type_life", {"self.pt", "30", "10"}) +
                        ShowV("part_type_exists", {"self.pt"}) +
                        FnV("part_particles_create", {"self.ps", "10.0", "10.0", "self.pt", "5"}) +
                        FnV("part_particles_create", {"self.ps", "10.0", "10.0", "self.pt", "-3"}) +
                        ShowV("part_particles_count", {"self.ps"}) +
                        SetV("self.em", "part_emitter_create", {"self.ps"}) +
                        ShowV("part_emitter_exists", {"self.ps", "self.em"}) +
                        FnV("part_emitter_destroy", {"self.ps", "self.em"}) +
                        ShowV("part_emitter_exists", {"self.ps", "self.em"}) +
                        FnV("part_system_update", {"self.ps"}) + ShowV("part_particles_count", {"self.ps"}) +
                        ShowV("part_system_get_layer", {"self.ps"}) + FnV("part_system_destroy", {"self.ps"}) +
                        ShowV("part_system_exists", {"self.ps"}) + FnV("part_system_destroy", {"self.ps"}) +
                        FnV("part_type_destroy", {"self.pt"}) + ShowV("part_type_exists", {"self.pt"}) +
                        Print("@done");
    const enginetest::RunResult r = RunCreate(lines);
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> got = CreateLines(r.output);
    // part_system_get_layer answers the id of the depth-0 dynamic layer made for it.
    ASSERT_GE(got.size(), 9u) << r.output;
    EXPECT_EQ("1", got[0]);
    EXPECT_EQ("5", got[1]) << "a negative number adds nothing";
    // The same emitter is asked about twice, before and after part_emitter_destroy, so the pair 1
    // and 0 shows that the answer follows the destruction and is not a constant.
    EXPECT_EQ("1", got[2]);
    EXPECT_EQ("0", got[3]);
    // The lifetime range was given with the larger number first, 30 then 10, and a single update
    // still leaves the five particles alive.
    EXPECT_EQ("5", got[4]);
    // The layer is made at run time, so its id is not known here. The test can only ask that the
    // system is on some layer, -1 being the answer for none.
    EXPECT_NE("-1", got[5]);
    // Printed after the first part_system_destroy. The script then destroys the same system again,
    // and "@done" in got[8] is only reached if that second call is not an error.
    EXPECT_EQ("0", got[6]);
    EXPECT_EQ("0", got[7]);
    EXPECT_EQ("@done", got[8]);
}

// The struct builtins are called with handwritten instructions. Arguments are pushed last first,
// so "emitters" goes on the stack before the struct that is argument 0 of variable_struct_get.
// Each such list prints its result and ends in popz.v to leave the stack as it found it.
TEST(ParticleEngine, InfoStructRoundTripAndValidation)
{
    // A system with two emitters, the second destroyed: its info lists both,
    // and an asset made from the info makes a system with two emitters.
    const Lines lines =
        SetV("self.ps", "part_system_create", {}) + SetV("self.pt", "part_type_create", {}) +
        FnV("part_type_life", {"self.pt", "10", "20"}) + SetV("self.a", "part_emitter_create", {"self.ps"}) +
        SetV("self.b", "part_emitter_create", {"self.ps"}) + FnV("part_emitter_stream", {"self.ps", "self.a", "self.pt", "2.9"}) +
        FnV("part_emitter_destroy", {"self.ps", "self.b"}) + SetV("self.info", "part_system_get_info", {"self.ps"}) +
        Lines{"push.v self.info", "call.i variable_struct_get_names argc=1", "call.i array_length argc=1",
              "call.i show_debug_message argc=1", "popz.v"} +
        SetV("self.asset", "particle_add", {"self.info"}) + ShowV("particle_exists", {"self.asset"}) +
        SetV("self.ps2", "part_system_create", {"self.asset"}) +
        SetV("self.info2", "particle_get_info", {"self.asset"}) +
        Lines{"push.s \"emitters\"", "conv.s.v", "push.v self.info2", "call.i variable_struct_get argc=2",
              "call.i array_length argc=1", "call.i show_debug_message argc=1", "popz.v"} +
        FnV("particle_delete", {"self.asset"}) + ShowV("particle_exists", {"self.asset"}) +
        ShowV("part_system_exists", {"self.ps2"}) + Print("@done");
    const enginetest::RunResult r = RunCreate(lines);
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> got = CreateLines(r.output);
    // The six lines are the number of members in the info struct, whether the asset exists, the
    // length of its "emitters" array, the same existence question after particle_delete, whether
    // the system made from the asset still exists, and "@done". Indexing below relies on this
    // check.
    ASSERT_GE(got.size(), 6u) << r.output;
    EXPECT_EQ("10", got[0]) << "name, origin, draw, order, space, angle, colour, emitters";
    EXPECT_EQ("1", got[1]);
    EXPECT_EQ("2", got[2]) << "the destroyed emitter's slot is listed too";
    EXPECT_EQ("0", got[3]);
    EXPECT_EQ("1", got[4]) << "systems made from a deleted asset keep running";
    EXPECT_EQ("@done", got[5]);
}

// particle_add(json_parse(text)).
Lines ParticleAdd(const std::string& json)
{
    // The JSON text becomes a quoted string operand of push.s, so its own quotes need a backslash:
    // {"mode": 2} is written as {\"mode\": 2}. Only quotes are treated, so the JSON given here
    // must not contain backslashes.
    std::string escaped;
    for (char c : json) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    // json_parse leaves its struct on the stack, where particle_add takes it as its only argument.
    // The closing popz.v drops the new asset's id, which the callers have no use for.
    return Lines{"push.s \"" + escaped + "\"", "conv.s.v", "call.i json_parse argc=1", "call.i particle_add argc=1",
                 "popz.v"};
}

// The positions in the messages come from the data. In the "mode" case entry 0 is accepted with
// -1, so the report must name emitters[1]. Fractions are cut off before the check: shape 3.5 is
// reported as 3, and particle shape 13.9 passes as 13 while 14 is refused. "max is 0" appears
// because no particle type was made in that game.
TEST(ParticleEngine, ReportsNameTheBuiltinAndArgument)
{
    struct Case {
        Lines lines;
        std::string message;
    } cases[] = {
        {SetV("self.ps", "part_system_create", {}) + SetV("self.em", "part_emitter_create", {"self.ps"}) +
             FnV("part_emitter_delay", {"self.ps", "self.em", "10", "30", "2"}),
         "part_emitter_delay invalid argument 5 expecting a time source unit"},
        {FnV("part_type_life", {"7", "1", "2"}), "part_type_life argument 1 invalid reference to (particle_type) - "
                                                 "requested 7 max is 0"},
        {Fn("particle_add", {"3"}), "particle_add argument 0 invalid type (number) needs to be a struct"},
        {ParticleAdd(R"({"emitters": [{"mode": -1}, {"mode": 2}]})"),
         "particle_add emitters[1].mode invalid value (2) needs to be a valid particle emitter mode constant"},
        {ParticleAdd(R"({"emitters": [{"shape": 3.5}]})"),
         "particle_add emitters[0].shape invalid value (3) needs to be a valid particle emitter shape constant"},
        {ParticleAdd(R"({"emitters": [{"parttype": {"shape": 13.9}}, {"parttype": {"shape": 14}}]})"),
         "particle_add emitters[1].parttype.shape invalid value (14) needs to be a valid particle shape constant"},
        {ParticleAdd(R"({"emitters": [{"parttype": {"size_xmin": "big"}}]})"),
         "particle_add emitters[0].parttype.size_xmin invalid type (string) needs to be a number"},
        {ParticleAdd(R"({"emitters": [3]})"), "particle_add emitters[0] invalid type (number) needs to be a struct"},
        {FnV("part_particles_count", {"3"}),
         "part_particles_count argument 1 invalid reference to (particle_system_instance) - requested 3"},
    };
    // Each case gets a game of its own, because an error in the Create event keeps the lines after
    // it from running. Only the message is compared, and EXPECT lets the remaining cases run when
    // one fails.
    for (const Case& c : cases) {
        const enginetest::RunResult r = RunCreate(c.lines);
        EXPECT_TRUE(r.output.find(c.message) != std::string::npos) << c.message << "\n" << r.output;
    }
}

TEST(ParticleEngine, SquareParticlesAndAFlareEffectDraw)
{
    // With the shape's 32 pixels at scale 0.5, the square centred on (32, 48) covers x 16 to 48
    // and y 32 to 64. That makes (20, 40) an inside point and (32, 70) one just below it. Colours
    // are packed with red in the lowest byte, so 255 is red and 65280 is green.
    TempFolder tmp;
    // Frame 1 makes a red square particle (32 x 32) at (32, 48) in its own
    // system and a large green flare above the instances at (96, 48).
    const Lines make = SetV("self.ps", "part_system_create", {}) + SetV("self.pt", "part_type_create", {}) +
                       FnV("part_type_shape", {"self.pt", "2"}) + FnV("part_type_size", {"self.pt", "0.5", "0.5", "0", "0"}) +
                       FnV("part_type_colour1", {"self.pt", "255"}) +
                       FnV("part_particles_create", {"self.ps", "32.0", "48.0", "self.pt", "1"}) +
                       Fn("effect_create_above", {"8", "96.0", "48.0", "2", "65280"});
    // Only in the first frame (self.n == 0).
    const Lines draw = Lines{"push.v self.n", "push.i 0", "set.i.v imm=0x300", "bf first_only"} + make +
                       Lines{"first_only:"};
    // The Draw event runs `draw` more than once before the picture is saved, so the branch on
    // self.n is needed: without it each run would add another system and another flare. The clear
    // colour 0 makes untouched pixels read 0xFF000000.
    const DrawRun run = RunDrawGame(tmp, draw, "\"p.png\"", "\"clear\": [0]", {}, 3);
    ASSERT_EQ(0, run.result.exitCode) << run.result.output;
    const Image img = LoadSaved(tmp, "DrawTest", "p.png");
    // ASSERT leaves the test here when the picture is not the expected one, so no pixel below is
    // read from an image that failed to load.
    ASSERT_EQ(128, img.width) << run.result.output;
    EXPECT_LE(ChannelDistance(img.At(32, 48), 0xFF0000FFu), 8) << std::hex << img.At(32, 48);
    EXPECT_LE(ChannelDistance(img.At(20, 40), 0xFF0000FFu), 8) << "inside the square";
    EXPECT_EQ(ChannelDistance(img.At(32, 70), 0xFF000000u), 0) << "below the square";
    // A flare has no flat colour to compare with, so the channels are tested one by one: green,
    // the second byte, must be strong in the centre and red, the lowest byte, nearly absent.
    const uint32_t flare = img.At(96, 48);
    EXPECT_GE(int((flare >> 8) & 0xFF), 200) << std::hex << flare;
    EXPECT_LE(int(flare & 0xFF), 8) << std::hex << flare;
    // A corner well away from both the square and the flare shows that neither has filled the
    // screen.
    EXPECT_EQ(ChannelDistance(img.At(127, 0), 0xFF000000u), 0);
}

TEST(ParticleEngine, RoomElementMakesItsSystemFromTheAsset)
{
    TempFolder tmp;
    // A burst emitter of one blue square particle at the emitter region's
    // centre, placed by a particle element at (64, 48) of an asset layer.
    const std::string assets =
        "\"particleEmitters\": [{\"name\": \"blue\", \"mode\": 1, \"number\": 1, \"shape\": 2, "
        "\"size_xmin\": 0.25, \"size_xmax\": 0.25, \"size_ymin\": 0.25, \"size_ymax\": 0.25, "
        "\"color1\": \"0xFFFF0000\", \"color2\": \"0xFFFF0000\", \"color3\": \"0xFFFF0000\", \"life_min\": 1000, "
        "\"life_max\": 1000}], \"particleSystems\": [{\"name\": \"ps_blue\", \"emitters\": [0]}]";
    // The systemId 8388608 in the room's element is the number the script later passes to
    // part_particles_count, so the two must be changed together. The long lifetime of 1000 keeps
    // the one particle alive until the screen is saved, which happens in the second Draw event
    // because self.n is raised before it is tested.
    const std::string game =
        "{\"general\": {\"projectName\": \"DrawTest\", \"speed\": 1000, \"roomOrder\": [0], \"width\": 128, "
        "\"height\": 96}, \"options\": {\"clear\": [0]}," + assets +
        ", \"objects\": [{\"name\": \"obj\", \"events\": [" +
        Event(0, 0, enginetest::SetInt("self.n", 0)) + "," +
        Event(8, 0,
              ShowV("part_particles_count", {"8388608"}) + ShowV("layer_particle_get_xscale", {"100000"}) +
                  Show("asset_get_index", {"\"ps_blue\""}) +
                  enginetest::Inc("self.n") +
                  enginetest::IfAtLeast("self.n", 2, Fn("screen_save", {"\"room.png\""}) +
                                                         enginetest::Call("game_end", {}))) +
        "]}], \"rooms\": [{\"name\": \"r\", \"width\": 128, \"height\": 96, \"instances\": [{\"object\": \"obj\"}], "
        "\"layers\": [{\"name\": \"Assets\", \"id\": 5, \"kind\": 3, \"depth\": 100, \"particles\": [{\"name\": "
        "\"pe\", \"systemId\": 8388608, \"system\": 0, \"x\": 64, \"y\": 48}]}, {\"name\": \"Inst\", \"id\": 6, "
        "\"kind\": 2, \"depth\": 0}]}]}";
    // The engine saves its files below XDG_DATA_HOME, in a folder named after the project. The
    // variable has to be set before the engine starts, and "projectName" has to stay "DrawTest",
    // the name LoadSaved is given below.
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const enginetest::RunResult r = enginetest::RunEngine({"-game", enginetest::WriteGame(game)});
    ASSERT_EQ(0, r.exitCode) << r.output;
    // (Looking the name up passes the sounds first, which warn without audio.)
    std::vector<std::string> got;
    // Two Draw events run and each prints the same three values, so more than three lines remain
    // after the filter. Only the first event's values are compared, hence the "at least" check
    // that follows.
    for (const std::string& line : MainLines(r.output))
        if (!line.empty() && line.rfind("Warning", 0) != 0) got.push_back(line);
    ASSERT_GE(got.size(), 3u) << r.output;
    EXPECT_EQ("1", got[0]) << "the asset burst once when the room made its system";
    EXPECT_EQ("1", got[1]) << "a fresh element's x scale (the id names no element: 1 too)";
    EXPECT_EQ("ref particle_system_resource ps_blue", got[2]) << "the asset is found by name";
    const Image img = LoadSaved(tmp, "DrawTest", "room.png");
    ASSERT_EQ(128, img.width) << r.output;
    // At scale 0.25 the square is 16 pixels wide, so around (64, 48) it covers x 56 to 72 and y 40
    // to 56. The point (64, 70) tested next is below it. 0xFFFF0000 is blue, since the third byte
    // holds that channel.
    EXPECT_LE(ChannelDistance(img.At(64, 48), 0xFFFF0000u), 8) << std::hex << img.At(64, 48);
    EXPECT_EQ(ChannelDistance(img.At(64, 70), 0xFF000000u), 0);
}

TEST(ParticleEngine, ParticleChunksOutsideTheirBoundsAreRefused)
{
    // PSEM: one record offset far past the chunk; PSYS: an emitter count
    // that runs past the chunk.
    const char* chunks[] = {
        "\"chunks\": [{\"tag\": \"PSEM\", \"words\": [0, 1, 4026531840]}]",
        "\"particleSystems\": [{\"name\": \"s\", \"emitters\": [0], \"emitterCountWord\": 1000000}]",
    };
    // `c` goes into the game as RunCreate's extra member. The second text claims 1000000 emitters
    // for a system whose list holds one.
    for (const char* c : chunks) {
        const enginetest::RunResult r = RunCreate(Print("@ran"), c);
        EXPECT_NE(0, r.exitCode) << c;
        EXPECT_TRUE(r.output.find("is corrupt") != std::string::npos) << r.output;
        // The missing "@ran" shows that the game is refused while it loads: a nonzero exit code
        // alone could also come from an error after the Create event had begun.
        EXPECT_FALSE(r.Has("@ran")) << c;
    }
}

} // namespace

namespace {

// Extreme and hostile values through every kind of particle builtin: the
// game survives them (run under the sanitizer build too) and ends normally.
TEST(ParticleEngine, HostileArgumentsAreSurvived)
{
    // Only four values are printed, so most of these calls are checked by the script getting past
    // them to "@done". The particle count is read straight after part_particles_create and before
    // the bursts, so it shows the limit as applied to the request for 2147483647 particles.
    const Lines lines =
        SetV("self.ps", "part_system_create", {}) + SetV("self.pt", "part_type_create", {}) +
        SetV("self.em", "part_emitter_create", {"self.ps"}) +
        FnV("part_type_size", {"self.pt", "inf", "-inf", "nan", "1e30"}) +
        FnV("part_type_speed", {"self.pt", "nan", "1e38", "-inf", "inf"}) +
        FnV("part_type_life", {"self.pt", "2147483647", "-5"}) + FnV("part_type_orientation", {"self.pt", "0.0", "inf", "nan", "1e30", "1"}) +
        FnV("part_type_colour_rgb", {"self.pt", "-1", "99999", "300", "-300", "0", "1e10"}) +
        FnV("part_particles_create", {"self.ps", "nan", "inf", "self.pt", "2147483647"}) +
        ShowV("part_particles_count", {"self.ps"}) +
        FnV("part_emitter_region", {"self.ps", "self.em", "nan", "inf", "-inf", "1e38", "1", "2"}) +
        FnV("part_emitter_burst", {"self.ps", "self.em", "self.pt", "1e30"}) +
        FnV("part_emitter_relative", {"self.ps", "self.em", "1"}) +
        FnV("part_emitter_burst", {"self.ps", "self.em", "self.pt", "-1e30"}) +
        FnV("part_emitter_delay", {"self.ps", "self.em", "0.0", "1e30", "1"}) +
        FnV("part_emitter_interval", {"self.ps", "self.em", "-1e30", "1e30", "0"}) +
        FnV("part_system_position", {"self.ps", "inf", "nan"}) + FnV("part_system_angle", {"self.ps", "nan"}) +
        FnV("part_system_global_space", {"self.ps", "1"}) + FnV("part_system_update", {"self.ps"}) +
        FnV("part_system_drawit", {"self.ps"}) + FnV("part_emitter_destroy", {"self.ps", "-7"}) +
        FnV("part_emitter_destroy", {"self.ps", "99999999"}) + FnV("part_system_destroy", {"-1"}) +
        FnV("part_system_depth", {"self.ps", "nan"}) + FnV("effect_create_below", {"3", "nan", "inf", "2", "-1"}) +
        FnV("effect_create_depth", {"-2147483648", "10", "0.0", "0.0", "2", "255"}) +
        FnV("effect_create_above", {"2147483647", "0.0", "0.0", "-9", "255"}) + FnV("effect_clear", {}) +
        ShowV("part_system_exists", {"self.ps"}) + FnV("part_system_destroy", {"self.ps"}) +
        FnV("part_system_destroy", {"self.ps"}) + ShowV("part_emitter_exists", {"self.ps", "self.em"}) + Print("@done");
    const enginetest::RunResult r = RunCreate(lines);
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> got = CreateLines(r.output);
    ASSERT_GE(got.size(), 4u) << r.output;
    EXPECT_EQ("262144", got[0]) << "one emitter holds at most 2^18 particles";
    // Asked after the NaN position, angle and depth, the update and the destroy call for system
    // -1, none of which may take this system away.
    EXPECT_EQ("1", got[1]);
    // By now the system has been destroyed twice, and asking for an emitter in it has to answer 0
    // and not raise an error.
    EXPECT_EQ("0", got[2]);
    EXPECT_EQ("@done", got[3]);
}

} // namespace

namespace {

// Room 0 makes a persistent system (id 0) and one that is not (id 1) on its
// layer "Effects", and an effect; room 1 has a layer "effects" (id 7).
TEST(ParticleEngine, PersistentSystemsFollowTheGameToTheNextRoom)
{
    // The count of system 3 is printed before room_goto, to show that the effect's system really
    // held a particle. Without that line, the 0 read in the next room would prove nothing.
    const Lines first = SetV("self.ps", "part_system_create_layer", {"\"Effects\"", "1"}) +
                        SetV("self.pt", "part_type_create", {}) +
                        FnV("part_particles_create", {"self.ps", "5.0", "5.0", "self.pt", "3"}) +
                        SetV("self.ps2", "part_system_create_layer", {"\"Effects\""}) +
                        Fn("effect_create_above", {"1", "10.0", "10.0", "1", "255"}) +
                        ShowV("part_particles_count", {"3"}) + enginetest::Call("room_goto", {1});
    // Runs in the Create event of the other object. The first object's variables are out of reach
    // here, so the systems are named by their plain ids 0, 1 and 3, which depend on the order of
    // creation in `first`.
    const Lines second = ShowV("part_system_exists", {"0"}) + ShowV("part_particles_count", {"0"}) +
                         ShowV("part_system_get_layer", {"0"}) + ShowV("part_system_exists", {"1"}) +
                         ShowV("part_system_exists", {"3"}) + ShowV("part_particles_count", {"3"}) +
                         enginetest::Call("game_end", {});
    const std::string game =
        "{\"general\": {\"projectName\": \"PartRooms\", \"speed\": 1000, \"roomOrder\": [0, 1]}, \"objects\": ["
        "{\"name\": \"a\", \"events\": [" + Event(0, 0, first) + "]}, {\"name\": \"b\", \"events\": [" +
        Event(0, 0, second) +
        "]}], \"rooms\": [{\"name\": \"r0\", \"instances\": [{\"object\": \"a\"}], \"layers\": [{\"name\": "
        "\"Effects\", \"id\": 3, \"kind\": 2, \"depth\": 10}]}, {\"name\": \"r1\", \"instances\": [{\"object\": "
        "\"b\"}], \"layers\": [{\"name\": \"effects\", \"id\": 7, \"kind\": 2, \"depth\": 20}]}]}";
    const enginetest::RunResult r = enginetest::RunEngine({"-game", enginetest::WriteGame(game)});
    ASSERT_EQ(0, r.exitCode) << r.output;
    std::vector<std::string> got;
    // Starting the second room adds engine lines between the values, so only lines that begin with
    // a digit or a minus sign are kept. The cast to uint8_t is needed because isdigit is undefined
    // for negative char values.
    for (const std::string& line : CreateLines(r.output))
        if (!line.empty() && (isdigit(uint8_t(line[0])) || line[0] == '-')) got.push_back(line);
    // An exact count, one value from the first room and six from the second, so a stray numeric
    // line cannot shift the comparisons unnoticed.
    ASSERT_EQ(7u, got.size()) << r.output;
    EXPECT_EQ("1", got[0]) << "the ring effect made one particle";
    EXPECT_EQ("1", got[1]) << "the persistent system lives on";
    EXPECT_EQ("3", got[2]) << "with its particles";
    EXPECT_EQ("7", got[3]) << "on the layer of the same name, letter case ignored";
    EXPECT_EQ("0", got[4]) << "the other ended with its room";
    EXPECT_EQ("1", got[5]) << "the effect system stays";
    EXPECT_EQ("0", got[6]) << "but loses its particles";
}

} // namespace

// part_system_clear takes a system off a layer whose depth is not 0 (onto
// the dynamic layer at 0) and leaves one on a depth-0 layer where it is;
// part_system_layer with a layer of another room, while the layer functions
// target that room, puts the system on this room's dynamic layer at its own
// depth.
TEST(ParticleEngine, ClearRelayersAndALayerOfAnotherRoom)
{
    // self.l is read again after every move, because the layer is what changes. The target room is
    // switched only to find "faraway" and to hand it to part_system_layer; it is reset before the
    // last reads, which ask about a layer of the running room.
    const Lines body =
        SetV("self.deep", "layer_get_id", {"\"deep\""}) + SetV("self.flat", "layer_get_id", {"\"flat\""}) +
        SetV("self.a", "part_system_create_layer", {"\"deep\"", "0"}) + SetV("self.l", "part_system_get_layer", {"self.a"}) +
        ShowV("layer_get_depth", {"self.l"}) + FnV("part_system_clear", {"self.a"}) +
        SetV("self.l", "part_system_get_layer", {"self.a"}) + ShowV("layer_get_depth", {"self.l"}) +
        ShowV("layer_get_name", {"self.l"}) + SetV("self.b", "part_system_create_layer", {"\"flat\"", "0"}) +
        FnV("part_system_clear", {"self.b"}) + SetV("self.l", "part_system_get_layer", {"self.b"}) +
        ShowV("layer_get_name", {"self.l"}) + SetV("self.c", "part_system_create_layer", {"\"deep\"", "0"}) +
        FnV("layer_set_target_room", {"1"}) + SetV("self.far", "layer_get_id", {"\"faraway\""}) +
        ShowV("layer_get_depth", {"self.far"}) + FnV("part_system_layer", {"self.c", "self.far"}) +
        FnV("layer_reset_target_room", {}) + SetV("self.l", "part_system_get_layer", {"self.c"}) +
        ShowV("layer_get_depth", {"self.l"}) + ShowV("layer_get_name", {"self.l"}) +
        ShowV("layer_get_element_type", {"self.l"}) + Print("@done") + enginetest::Call("game_end", {});
    const std::string game =
        "{\"general\": {\"projectName\": \"PartTest\", \"speed\": 1000, \"roomOrder\": [0, 1]}, \"objects\": ["
        "{\"name\": \"obj\", \"events\": [" + Event(0, 0, body) + "]}], \"rooms\": [{\"name\": \"r\", \"instances\": "
        "[{\"object\": \"obj\", \"id\": 100001}], \"layers\": [{\"name\": \"inst\", \"kind\": \"instances\", "
        "\"depth\": -10, \"instances\": [100001]}, {\"name\": \"deep\", \"kind\": \"assets\", \"depth\": 100}, "
        "{\"name\": \"flat\", \"kind\": \"assets\", \"depth\": 0}]}, {\"name\": \"r1\", \"layers\": [{\"name\": "
        "\"faraway\", \"kind\": \"assets\", \"depth\": 55}]}]}";
    const enginetest::RunResult r = enginetest::RunEngine({"-game", enginetest::WriteGame(game)});
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> got = CreateLines(r.output);
    ASSERT_GE(got.size(), 8u) << r.output;
    EXPECT_EQ("100", got[0]) << "made on the layer named";
    EXPECT_EQ("0", got[1]) << "cleared onto depth 0";
    // The dynamic layer's name is not fixed, so the test can only say which layer it is not. The
    // same holds for "faraway" below.
    EXPECT_NE("deep", got[2]);
    EXPECT_EQ("flat", got[3]) << "a depth-0 layer keeps it";
    EXPECT_EQ("55", got[4]) << "the other room's layer is found";
    EXPECT_EQ("100", got[5]) << "at the system's own depth in this room";
    EXPECT_NE("faraway", got[6]);
    // The result of layer_get_element_type is printed just before this line and is not compared,
    // so the end is looked up with back() and not by an index.
    EXPECT_EQ("@done", got.back()) << r.output;
}

// A type with a sprite draws the sprite (scaled, tinted), not a shape.
TEST(ParticleEngine, SpriteParticlesDrawTheirSprite)
{
    TempFolder tmp;
    std::string hex;
    // The 64 pixels are plain white, so tinting them with colour 255 gives pure red and the
    // comparison below needs no mixing of colours.
    for (int i = 0; i < 8 * 8; ++i) hex += "ffffffff ";
    const std::string sprites =
        "\"sprites\": [{\"name\": \"spr\", \"frames\": [{\"rgba\": \"" + hex + "\", \"width\": 8, \"height\": 8}]}]";
    const Lines make = SetV("self.ps", "part_system_create", {}) + SetV("self.pt", "part_type_create", {}) +
                       FnV("part_type_sprite", {"self.pt", "0", "0", "0", "0"}) +
                       FnV("part_type_size", {"self.pt", "2", "2", "0", "0"}) +
                       FnV("part_type_colour1", {"self.pt", "255"}) +
                       FnV("part_particles_create", {"self.ps", "40.0", "30.0", "self.pt", "1"});
    // As in the square test, the system is made only while self.n is 0, so one sprite and not a
    // pile of them is on the screen.
    const Lines draw = Lines{"push.v self.n", "push.i 0", "set.i.v imm=0x300", "bf first_only"} + make +
                       Lines{"first_only:"};
    const DrawRun run = RunDrawGame(tmp, draw, "\"p.png\"", "\"clear\": [0]", {}, 3, "128, \"height\": 96", {}, sprites);
    ASSERT_EQ(0, run.result.exitCode) << run.result.output;
    const Image img = LoadSaved(tmp, "DrawTest", "p.png");
    ASSERT_EQ(128, img.width) << run.result.output;
    // The 8 x 8 sprite at twice its size from its origin at the particle.
    EXPECT_LE(ChannelDistance(img.At(41, 31), 0xFF0000FFu), 8) << std::hex << img.At(41, 31);
    // Twice 8 pixels from the origin (40, 30) reaches x 56 and y 46, so (55, 45) lies in the last
    // row and column. Testing both this and (41, 31) fixes the size as well as the place.
    EXPECT_LE(ChannelDistance(img.At(55, 45), 0xFF0000FFu), 8) << std::hex << img.At(55, 45);
    EXPECT_EQ(ChannelDistance(img.At(57, 31), 0xFF000000u), 0) << "past its 16 pixels";
    EXPECT_EQ(ChannelDistance(img.At(38, 31), 0xFF000000u), 0) << "a shape would reach here";
}
