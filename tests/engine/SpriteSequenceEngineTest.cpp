// Sprites whose frames come from a sequence of their own, in a running game:
// sprite layer elements move their head through the sprite's sequence by
// its loop mode, take their frame from its frames track, and post its
// broadcast messages as "sprite event" Broadcast Message events.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using drawgame::Show;
using Lines = std::vector<std::string>;

namespace {

Lines Keep(const std::string& var, const std::string& name, const std::vector<std::string>& args)
{
    return drawgame::CallKeep(name, args) + Lines{"pop.v.v self." + var};
}
Lines ShowV(const std::string& name, const std::vector<std::string>& args) { return drawgame::ShowV(name, args); }
Lines Save(const std::string& file) { return drawgame::FnV("screen_save", {"\"" + file + "\""}); }

std::string Frame(const char* rgba)
{
    std::string hex;
    for (int i = 0; i < 16; ++i) hex += std::string(rgba) + " ";
    return "{\"rgba\": \"" + hex + "\", \"width\": 4, \"height\": 4}";
}

// Sprite 0: three 4 x 4 frames (red, green, blue), one frame per game
// frame, with its own 4-frame sequence in loop mode `loop`. Its frames
// track shows image 2 on [0, 1), 0 on [1, 2), nothing on [2, 3) and 1 on
// [3, 4); messages "@m1a" and "@m1b" lie on frame 1 and "@end" on frame 4.
// The controller puts an element of it at (8, 8) on a layer drawn before its
// own, shows its
// image index in every Step event and the message, event type and element
// id of every Broadcast Message event. screen_save reads the frame shown
// last: the Draw events of frames 2 and 5 save frames 1 and 4 as "f1.png"
// and "f4.png". The game ends after six frames.
std::string WriteSpriteSequenceGame(int loop, const Lines& extra = {})
{
    const std::string sequence =
        "{\"length\": 4, \"loopmode\": " + std::to_string(loop) +
        ", \"playbackSpeed\": 1, \"playbackSpeedType\": 1, "
        "\"messages\": [{\"frame\": 1, \"length\": 0, \"channels\": [{\"events\": [\"@m1a\", \"@m1b\"]}]},"
        "               {\"frame\": 4, \"length\": 0, \"channels\": [{\"events\": [\"@end\"]}]}],"
        "\"tracks\": [{\"type\": 13, \"name\": \"frames\", \"keyframes\": ["
        "  {\"frame\": 0, \"length\": 1, \"channels\": [{\"ints\": [2]}]},"
        "  {\"frame\": 1, \"length\": 1, \"channels\": [{\"ints\": [0]}]},"
        "  {\"frame\": 3, \"length\": 1, \"channels\": [{\"ints\": [1]}]}]}]}";
    const Lines create = SetInt("self.n", 0) + SetInt("self.first", -2) + SetInt("self.fourth", -5) +
                         Keep("e", "layer_sprite_create", {"\"QvSpr\"", "8", "8", "0"}) + PrintVar("self.e") + extra;
    const Lines step = ShowV("layer_sprite_get_index", {"self.e"});
    const Lines broadcast = ShowV("ds_map_find_value", {"builtin.async_load", "\"message\""}) +
                            ShowV("ds_map_find_value", {"builtin.async_load", "\"event_type\""}) +
                            ShowV("ds_map_find_value", {"builtin.async_load", "\"element_id\""});
    const Lines draw = Inc("self.n") + Inc("self.first") + Inc("self.fourth") +
                       IfAtLeast("self.first", 0, Save("f1.png") + SetInt("self.first", -100)) +
                       IfAtLeast("self.fourth", 0, Save("f4.png") + SetInt("self.fourth", -100)) +
                       IfAtLeast("self.n", 6, Call("game_end", {}));
    const std::string json =
        "{\"general\": {\"projectName\": \"QvSprSeq\", \"speed\": 1000, \"roomOrder\": [0], \"width\": 32, "
        "\"height\": 32}, \"sprites\": [{\"name\": \"QvFlip\", \"version\": 2, \"speed\": 1, \"speedType\": 1, "
        "\"frames\": [" + Frame("ff0000ff") + "," + Frame("00ff00ff") + "," + Frame("0000ffff") +
        "], \"sequence\": " + sequence + "}], \"objects\": [{\"name\": \"QvCtl\", \"events\": [" +
        Event(0, 0, create) + "," + Event(3, 0, step) + "," + Event(7, 76, broadcast) + "," + Event(8, 0, draw) +
        "]}], \"rooms\": [{\"name\": \"qv_room\", \"width\": 32, \"height\": 32, "
        "\"instances\": [{\"object\": \"QvCtl\", \"id\": 100001}], \"layers\": ["
        "{\"name\": \"QvL\", \"id\": 1, \"depth\": 0, \"kind\": \"instances\", \"instances\": [100001]},"
        "{\"name\": \"QvSpr\", \"id\": 2, \"depth\": 10, \"kind\": \"instances\", \"instances\": []}]}]}";
    return WriteGame(json, "sprseq");
}

} // namespace

// Per step the head moves one frame, then the Step event shows the frame and
// the Broadcast Message events follow. Loop: 1, 2, 3, then 4 wraps to 0
// (passing "@end" on the way), 1, 2. Play once: the head rests at 4, on the
// last keyframe, and "@end" fires once. Ping-pong: 4 reflects onto the end
// and turns; "@end" is passed on the way back, then 3, 2.
TEST(EngineSpriteSequence, SpriteElementsFollowTheirSpritesSequence)
{
    struct Case {
        int loop;
        std::vector<std::string> afterId; // marks after the element id
        uint32_t fourth;                  // colour of the fourth frame drawn
    };
    const Case cases[] = {
        {1, {"0", "-1", "@m1a", "E", "@m1b", "E", "1", "2", "@end", "E", "0", "-1", "@m1a", "E", "@m1b", "E"},
         0xFFFF0000u},
        {0, {"0", "-1", "@m1a", "E", "@m1b", "E", "1", "1", "@end", "E", "1", "1"}, 0xFF00FF00u},
        {2, {"0", "-1", "@m1a", "E", "@m1b", "E", "1", "1", "1", "@end", "E", "-1"}, 0xFF00FF00u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("loop mode " + std::to_string(c.loop));
        TempFolder tmp;
        ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
        const RunResult r = RunEngine({"-game", WriteSpriteSequenceGame(c.loop)});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
        std::vector<std::string> marks = r.Marks();
        ASSERT_FALSE(marks.empty()) << r.output;
        const std::string id = marks[0];
        marks.erase(marks.begin());
        std::vector<std::string> want = c.afterId;
        for (std::string& m : want)
            if (m == "E") m = id;
        EXPECT_EQ(marks, want) << r.output;
        EXPECT_TRUE(r.Has("sprite event")) << r.output;
        // Frame 1 shows image 0 (red) at (8, 8); frame 4 shows c.fourth.
        for (const auto& [file, colour] : {std::pair<std::string, uint32_t>{"f1.png", 0xFF0000FFu},
                                           std::pair<std::string, uint32_t>{"f4.png", c.fourth}}) {
            drawgame::Image img;
            ASSERT_TRUE(drawgame::ReadPng(tmp.Path() + "data/QvSprSeq/" + file, &img)) << file << r.output;
            int bad = 0;
            for (int y = 0; y < img.height; ++y)
                for (int x = 0; x < img.width; ++x) {
                    const bool in = x >= 8 && x < 12 && y >= 8 && y < 12;
                    if (drawgame::ChannelDistance(img.At(x, y), in ? colour : 0xFF000000u) > 3 && ++bad < 4)
                        ADD_FAILURE() << file << " " << x << "," << y << " is " << std::hex << img.At(x, y);
                }
            EXPECT_EQ(bad, 0) << file;
        }
    }
}

// Broken sequence records in sprites make no sequence and nothing else
// goes: a message count larger than the chunk, a name outside the file, a
// record cut by the end of its chunk. Elements of those sprites animate as
// plain sprites.
TEST(EngineSpriteSequence, BrokenSequenceRecordsMakeNoSequence)
{
    const char* records[] = {
        // name 0, loop 1, speed 1.0, type 1, length 4.0, origin 0 0, volume 1.0, size 0 0, 0x7fffffff messages
        "00000000 01000000 0000803f 01000000 00008040 00000000 00000000 0000803f 00000000 00000000 ffffff7f",
        "00ffffff 01000000 0000803f 01000000 00008040 00000000 00000000 0000803f 00000000 00000000 00000000"
        " 00000000 00000000 00000000",
        "00000000 01000000",
    };
    std::string sprites, create;
    Lines lines;
    for (int i = 0; i < 3; ++i) {
        std::string hex;
        for (int p = 0; p < 16; ++p) hex += "ffffffff ";
        sprites += std::string(i ? "," : "") + "{\"name\": \"QvBroken" + std::to_string(i) +
                   "\", \"version\": 2, \"speed\": 1, \"speedType\": 1, \"frames\": [{\"rgba\": \"" + hex +
                   "\", \"width\": 4, \"height\": 4}, {\"rgba\": \"" + hex + "\", \"width\": 4, \"height\": 4}],"
                   " \"sequence\": \"" + records[i] + "\"}";
        lines = lines + Keep("i", "sprite_get_info", {std::to_string(i)}) +
                ShowV("variable_struct_get", {"self.i", "\"messages\""}) +
                Keep("e" + std::to_string(i), "layer_sprite_create", {"\"QvL\"", "0", "0", std::to_string(i)});
    }
    const Lines step = ShowV("layer_sprite_get_index", {"self.e2"}) + Inc("self.n") +
                       IfAtLeast("self.n", 2, Call("game_end", {}));
    const std::string json =
        "{\"general\": {\"projectName\": \"QvSprBroken\", \"speed\": 1000, \"roomOrder\": [0]}, \"sprites\": [" +
        sprites + "], \"objects\": [{\"name\": \"QvCtl\", \"events\": [" + Event(0, 0, SetInt("self.n", 0) + lines) +
        "," + Event(3, 0, step) + "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"QvCtl\", \"id\": "
        "100001}], \"layers\": [{\"name\": \"QvL\", \"id\": 1, \"depth\": 0, \"kind\": \"instances\", \"instances\": "
        "[100001]}]}]}";
    const RunResult r = RunEngine({"-game", WriteGame(json, "sprbroken")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    // No messages (a sprite with a sequence has a list, empty or not), and the plain sprites' frames advance 1, 0.
    EXPECT_EQ(r.Marks(), (std::vector<std::string>{"1", "0"})) << r.output;
    std::istringstream output(r.output);
    int undefinedCount = 0;
    for (std::string line; std::getline(output, line);) undefinedCount += line == "undefined";
    EXPECT_EQ(undefinedCount, 3) << r.output;
}

// A graphic track showing a sprite with its own sequence takes the frame
// from that sequence at the track's local time (both play 30 frames a
// second, so one to one), after its loop mode: sprite sequence of length 4,
// looping, image 2 on [0, 1), 0 on [1, 2). Heads 4 and 5 wrap to 0 and 1:
// blue and red (the frame count alone would give green and blue).
TEST(EngineSpriteSequence, GraphicTracksTakeTheFrameFromTheSpritesSequence)
{
    const std::string own =
        "{\"length\": 4, \"loopmode\": 1, \"playbackSpeed\": 30, \"playbackSpeedType\": 0, \"tracks\": [{\"type\": "
        "13, \"keyframes\": [{\"frame\": 0, \"length\": 1, \"channels\": [{\"ints\": [2]}]},"
        " {\"frame\": 1, \"length\": 1, \"channels\": [{\"ints\": [0]}]}]}]}";
    const std::string outer =
        "{\"name\": \"seqShow\", \"length\": 40, \"loopmode\": 1, \"playbackSpeed\": 30, \"playbackSpeedType\": 0, "
        "\"tracks\": [{\"type\": 1, \"keyframes\": [{\"frame\": 0, \"length\": 40, \"channels\": [{\"ints\": [0]}]}]}]}";
    using HeadColour = std::pair<int, uint32_t>;
    for (const auto& [head, colour] : {HeadColour{4, 0xFFFF0000u}, HeadColour{5, 0xFF0000FFu}}) {
        SCOPED_TRACE("head " + std::to_string(head));
        TempFolder tmp;
        ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
        const Lines create = SetInt("self.n", 0) +
                             Keep("e", "layer_sequence_create", {"\"QvSeq\"", "8", "8", "0"}) +
                             drawgame::FnV("layer_sequence_headpos", {"self.e", std::to_string(head)}) +
                             drawgame::FnV("layer_sequence_pause", {"self.e"});
        const Lines draw = Inc("self.n") + IfAtLeast("self.n", 3, Save("f.png") + Call("game_end", {}));
        const std::string json =
            "{\"general\": {\"projectName\": \"QvSprTrack\", \"speed\": 1000, \"roomOrder\": [0], \"width\": 32, "
            "\"height\": 32}, \"sprites\": [{\"name\": \"QvFlip\", \"version\": 2, \"speed\": 30, \"frames\": [" +
            Frame("ff0000ff") + "," + Frame("00ff00ff") + "," + Frame("0000ffff") + "], \"sequence\": " + own +
            "}], \"sequences\": [" + outer + "], \"objects\": [{\"name\": \"QvCtl\", \"events\": [" +
            Event(0, 0, create) + "," + Event(8, 0, draw) +
            "]}], \"rooms\": [{\"name\": \"qv_room\", \"width\": 32, \"height\": 32, "
            "\"instances\": [{\"object\": \"QvCtl\", \"id\": 100001}], \"layers\": ["
            "{\"name\": \"QvL\", \"id\": 1, \"depth\": 0, \"kind\": \"instances\", \"instances\": [100001]},"
            "{\"name\": \"QvSeq\", \"id\": 2, \"depth\": 10, \"kind\": \"instances\", \"instances\": []}]}]}";
        const RunResult r = RunEngine({"-game", WriteGame(json, "sprtrack")});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        drawgame::Image img;
        ASSERT_TRUE(drawgame::ReadPng(tmp.Path() + "data/QvSprTrack/f.png", &img)) << r.output;
        int bad = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                const bool in = x >= 8 && x < 12 && y >= 8 && y < 12;
                if (drawgame::ChannelDistance(img.At(x, y), in ? colour : 0xFF000000u) > 3 && ++bad < 4)
                    ADD_FAILURE() << x << "," << y << " is " << std::hex << img.At(x, y);
            }
        EXPECT_EQ(bad, 0);
    }
}

// Hostile heads and speeds: a NaN or huge index or speed, and an unknown
// loop mode, neither crash nor read outside the frames track.
TEST(EngineSpriteSequence, HostileHeadsAndSpeedsAreSurvived)
{
    const std::vector<std::pair<int, Lines>> cases = {
        {1, drawgame::FnV("layer_sprite_index", {"self.e", "nan"})},
        {2, drawgame::FnV("layer_sprite_speed", {"self.e", "nan"})},
        {0, drawgame::FnV("layer_sprite_speed", {"self.e", "1e30"})},
        {1, drawgame::FnV("layer_sprite_speed", {"self.e", "-inf"})},
        {7, drawgame::FnV("layer_sprite_speed", {"self.e", "-3.5"})},
    };
    for (const auto& [loop, extra] : cases) {
        SCOPED_TRACE(std::to_string(loop) + " " + extra.back());
        TempFolder tmp;
        ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
        const RunResult r = RunEngine({"-game", WriteSpriteSequenceGame(loop, extra)});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << r.output;
    }
}
