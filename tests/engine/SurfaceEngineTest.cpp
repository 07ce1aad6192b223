// Surface, text and sprite builtins in running games on the GL device:
// pixels copied without blending, saved surfaces keeping their alpha, a
// surface drawn into the frame, and the text and sprite checks as a game
// sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using namespace drawgame;

namespace {

// Arguments: "@name" the instance variable self.name, "\"text\"" a string,
// "undefined" (the answer of a builtin that only acts), a number with '.'
// a real, else an integer.
Lines Arg(const std::string& a)
{
    if (a == "undefined") return {"push.i 0", "conv.i.v", "call.i draw_set_valign argc=1"};
    if (!a.empty() && a[0] == '@') return {"push.v self." + a.substr(1)};
    if (!a.empty() && a[0] == '"') return {"push.s " + a, "conv.s.v"};
    if (a.find('.') != std::string::npos) return {"push.d " + a, "conv.d.v"};
    return {"push.i " + a, "conv.i.v"};
}

Lines Invoke(const std::string& name, const std::vector<std::string>& args)
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + Arg(*it);
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}
Lines Do(const std::string& name, const std::vector<std::string>& args) { return Invoke(name, args) + Lines{"popz.v"}; }
Lines Keep(const std::string& var, const std::string& name, const std::vector<std::string>& args)
{
    return Invoke(name, args) + Lines{"pop.v.v self." + var};
}
Lines Say(const std::string& name, const std::vector<std::string>& args)
{
    return Invoke(name, args) + Lines{"call.i show_debug_message argc=1", "popz.v"};
}

// The numbers the game printed, in order.
std::vector<std::string> Numbers(const RunResult& r)
{
    std::vector<std::string> out;
    for (const std::string& m : r.Marks())
        if (!m.empty() && m[0] != '@') out.push_back(m);
    return out;
}

TEST(SurfaceGame, CopiesSavesAndDrawsSurfaces)
{
    TempFolder tmp;
    // s: red at half alpha; d: opaque blue, then s copied to (2, 2).
    const Lines work =
        Keep("s", "surface_create", {"8", "8"}) + Do("surface_set_target", {"@s"}) +
        Do("draw_clear_alpha", {"255", "0.5"}) + Do("surface_reset_target", {}) +
        Keep("d", "surface_create", {"8", "8"}) + Do("surface_set_target", {"@d"}) +
        Do("draw_clear", {"16711680"}) + Do("surface_reset_target", {}) + Do("surface_copy", {"@d", "2", "2", "@s"}) +
        Say("surface_getpixel_ext", {"@d", "1", "1"}) + Say("surface_getpixel_ext", {"@d", "3", "3"}) +
        Say("surface_getpixel", {"@d", "3", "3"}) + Say("surface_get_target", {}) +
        Do("surface_save", {"@d", "\"d.png\""}) + Do("surface_save_part", {"@d", "\"p.png\"", "1", "1", "3", "2"}) +
        Do("surface_copy_part", {"@d", "0", "0", "@s", "0", "0", "1", "1"}) +
        Say("surface_getpixel_ext", {"@d", "0", "0"}) + Say("surface_exists", {"@d"}) +
        Do("draw_surface", {"@d", "0", "0"}) + Do("draw_surface_ext", {"@d", "40", "0", "2", "2", "0", "16777215", "1"}) +
        Do("screen_save", {"\"frame.png\""}) + Do("surface_free", {"@s"}) + Say("surface_exists", {"@s"});
    // In Draw GUI the target is the window (-1) and screen_save reads what this
    // frame drew there; in Draw it would be the application surface.
    const DrawRun run = RunDrawGameIn(64, tmp, Do("draw_clear", {"0"}), "", "", work);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    EXPECT_EQ(Numbers(run.result), std::vector<std::string>({"4294901760", "2130706687", "255", "-1", "2130706687",
                                                             "1", "0"}))
        << run.result.output;

    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "d.png", &img)) << run.result.output;
    EXPECT_TRUE(PngCheck(run.saveDir + "d.png"));
    ASSERT_EQ(img.width, 8);
    EXPECT_EQ(img.At(1, 1), 0xFFFF0000u);
    EXPECT_EQ(img.At(3, 3), 0x7F0000FFu);   // the copy's alpha, kept in the file
    EXPECT_EQ(img.At(7, 7), 0x7F0000FFu);
    ASSERT_TRUE(ReadPng(run.saveDir + "p.png", &img));
    ASSERT_EQ(img.width, 3);
    ASSERT_EQ(img.height, 2);
    EXPECT_EQ(img.At(0, 0), 0xFFFF0000u);
    EXPECT_EQ(img.At(1, 1), 0x7F0000FFu);

    // In the frame: d's opaque blue over black; its half-alpha red blended.
    ASSERT_TRUE(ReadPng(run.saveDir + "frame.png", &img));
    EXPECT_EQ(img.At(1, 1), 0xFFFF0000u);
    EXPECT_LE(ChannelDistance(img.At(3, 3), 0xFF00007Fu), 1) << std::hex << img.At(3, 3);
    EXPECT_EQ(img.At(43, 3), 0xFFFF0000u);   // draw_surface_ext at 2x: d(1, 1)
    EXPECT_EQ(img.At(20, 20), 0xFF000000u);
}

TEST(SurfaceGame, TextAndSpriteChecks)
{
    TempFolder tmp;
    const Lines work = Do("draw_set_halign", {"3"}) + Say("draw_get_halign", {}) + Do("draw_set_valign", {"2"}) +
                       Say("draw_get_valign", {}) + Do("draw_set_font", {"4"}) +
                       Do("draw_text", {"1", "2", "\"hello\""}) + Say("string_width", {"\"hello\""}) +
                       Do("draw_self", {}) + Say("surface_get_target_ext", {"4"}) +
                       Do("draw_sprite", {"5", "0", "0", "0"});
    const DrawRun run = RunDrawGame(tmp, Do("draw_clear", {"0"}), "", "", work);
    EXPECT_NE(run.result.exitCode, 0);
    // string_width("hello") in the default font: 5 x 9.
    EXPECT_EQ(Numbers(run.result), std::vector<std::string>({"0", "2", "45", "-1"})) << run.result.output;
    EXPECT_NE(run.result.output.find("draw_sprite argument 1 invalid reference to (sprite) - requested 5 max is 0"),
              std::string::npos)
        << run.result.output;
}

TEST(SurfaceGame, SurfaceTextsEndTheGame)
{
    struct Case {
        Lines call;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Do("surface_create", {"0", "10"}),
         "Can't create a surface with either a width or height with a value less than or equal to zero"},
        {Do("surface_create", {"10", "10", "7"}), "Surface can't be created with format 7"},
        {Do("draw_surface", {"99", "0", "0"}), "Trying to use non-existing surface."},
    };
    for (const Case& c : cases) {
        TempFolder tmp;
        const DrawRun run = RunDrawGame(tmp, Do("draw_clear", {"0"}), "", "",
                                        Do("surface_free", {"-1"}) + Do("surface_free", {"undefined"}) + c.call);
        EXPECT_NE(run.result.exitCode, 0) << c.text;
        EXPECT_NE(run.result.output.find(c.text), std::string::npos) << run.result.output;
    }
}

} // namespace

namespace {

// A restarted game starts from the default font and alignments again.
TEST(SurfaceGame, RestartResetsTheTextState)
{
    const Lines show = Say("draw_get_halign", {}) + Say("draw_get_valign", {});
    const Lines step = Inc("global.restarts") +
                       IfAtLeast("global.restarts", 2, Call("game_end", {}) + Lines{"exit.i"}) +
                       Do("draw_set_halign", {"2"}) + Do("draw_set_valign", {"1"}) + show +
                       Call("game_restart", {});
    const std::string object = "{\"name\": \"obj\", \"events\": [" + Event(0, 0, show) + "," + Event(3, 0, step) +
                               "]}";
    const std::string game =
        "{\"general\": {\"projectName\": \"TextReset\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": [" +
        object + "], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}], \"code\": [{\"name\": "
        "\"init\", \"asm\": " + Asm(SetInt("global.restarts", 0)) + "}], \"globalInit\": [\"init\"]}";
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Numbers(r), std::vector<std::string>({"0", "0", "2", "1", "0", "0"})) << r.output;
}

} // namespace

namespace {

// Surfaces the device cannot make are refused (no surface) instead of being
// handed out to draw nothing; one it can make still is.
TEST(SurfaceGame, SurfacesBeyondTheDeviceAreRefused)
{
    TempFolder tmp;
    const Lines draw = Keep("a", "surface_create", {"100000", "100000"}) + Say("surface_exists", {"@a"}) +
                       Keep("b", "surface_create", {"16384", "16384", "15"}) + Say("surface_exists", {"@b"}) +
                       Keep("c", "surface_create", {"8", "8"}) + Say("surface_exists", {"@c"});
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.output;
    EXPECT_EQ(Numbers(run.result), std::vector<std::string>({"0", "0", "1"})) << run.result.output;
    EXPECT_LT(run.result.peakRssKb, 512 * 1024) << run.result.output;
}

} // namespace
