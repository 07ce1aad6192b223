// The engine on writer-made games that move: an instance following a path
// of the game file (PATH chunk) frame by frame; a hostile PATH chunk refused
// at load; and the path, motion, geometry, motion-planning, script and
// timeline builtins called from a game's code.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

// The event type numbers handed to Event() as its first argument; the second is the subtype. OTHER
// with subtype 8 is the End Of Path event of the path test.
constexpr int CREATE = 0, STEP = 3, OTHER = 7, DRAW = 8;

// Call arguments and pop.v.v both work on variable-typed values, so a literal is pushed in its own
// type and then converted to v. The same holds for Num and Str.
Lines Int(int32_t n) { return {"push.i " + std::to_string(n), "conv.i.v"}; }
// std::to_string writes six decimals: 0.001 becomes 0.001000, and anything smaller than half a
// millionth would reach the game as 0.
Lines Num(double d) { return {"push.d " + std::to_string(d), "conv.d.v"}; }
// The text goes between quotes without escaping, so it must hold no quote or backslash of its own.
Lines Str(const std::string& text) { return {"push.s \"" + text + "\"", "conv.s.v"}; }
// The reference carries its scope in front, as in self.n, argument.argument0 or builtin.room.
Lines Var(const std::string& reference) { return {"push.v " + reference}; }
// Pops one value, so it must follow something that leaves one on the stack, such as Fn; after Do
// the stack holds nothing for it.
Lines Store(const std::string& reference) { return {"pop.v.v " + reference}; }
// name(args...): the value stays on the stack.
Lines Fn(const std::string& name, const std::vector<Lines>& args = {})
{
    // Arguments are pushed last to first, so the first one ends on top of the stack.
    // Fn("path_get_point_x", {p, 4}) pushes 4, then p, then calls with argc=2. An argument may
    // itself be an Fn, since its lines also leave exactly one value; nested calls therefore run
    // right to left as well.
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + *it;
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}
// For calls made for their effect: popz.v drops the value the call leaves, so statements can be
// chained without the stack growing.
Lines Do(const std::string& name, const std::vector<Lines>& args = {}) { return Fn(name, args) + Lines{"popz.v"}; }
// Prints the value on a line of its own. The tests compare numbers and texts that start with @ in
// order through Marks(); names, references and undefined do not show up there and are looked for
// with Has().
Lines Show(const Lines& value) { return value + Lines{"call.i show_debug_message argc=1", "popz.v"}; }
Lines End() { return Call("game_end", {}); }

// The chunk descriptions take whole 32-bit words, so a float is passed as the integer with the
// same bits: 1.0f gives 1065353216. memcpy does this without breaking the aliasing rules a pointer
// cast would.
uint32_t Bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The place in the vector fixes the function id, so the first script is called as 100000 and the
// second as 100001. A body whose result is used must end with a value and ret.v.
struct Script {
    std::string name;
    Lines body;
};

// One object "obj" with the given events in a 640 x 480 room; scripts are
// function ids 100000 + n; `chunks` raw chunk descriptions.
std::string Game(const std::string& events, const std::vector<Script>& scripts = {}, const std::string& chunks = "")
{
    // Builds two lists in step: `code` holds the assembled bodies under their entry names, and
    // `list` ties each script name to its entry. Both keep the order of `scripts`, which the
    // function ids rely on.
    std::string code, list;
    for (size_t i = 0; i < scripts.size(); ++i) {
        const std::string entry = "qvl_Script_" + scripts[i].name;
        code += std::string(i ? "," : "") + "{\"name\": \"" + entry + "\", \"asm\": " + Asm(scripts[i].body) + "}";
        list += std::string(i ? "," : "") + "{\"name\": \"" + scripts[i].name + "\", \"code\": \"" + entry + "\"}";
    }
    // The chunks key is left out altogether when none are given. The one object has index 0 and
    // its one instance starts at (5, 5), positions the motion tests below count on.
    return "{\"general\": {\"projectName\": \"QvMotion\", \"speed\": 1000, \"roomOrder\": [0]}, \"code\": [" + code +
           "], \"scripts\": [" + list + "], " + (chunks.empty() ? "" : "\"chunks\": [" + chunks + "], ") +
           "\"objects\": [{\"name\": \"obj\", \"events\": [" + events +
           "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"x\": 5, \"y\": 5, \"object\": \"obj\"}]}]}";
}

// A PATH chunk of one straight open path "pth" through the points.
std::string PathChunk(const std::vector<std::array<float, 3>>& points, uint32_t countWord = 0xFFFFFFFF)
{
    // Word 0 is the number of paths and word 1 the offset of the path record. That word and the
    // name word at byte 8 are written as 0 and supplied through `refs` and `strings`. The point
    // count is word 6, followed by x, y and speed for each point. The default countWord means the
    // true number of points; another value makes the count disagree with the data behind it.
    std::string words = "1, 0, 0, 0, 0, 0, " + std::to_string(countWord == 0xFFFFFFFF ? points.size() : countWord);
    for (const auto& p : points)
        for (float f : p) words += ", " + std::to_string(Bits(f));
    return "{\"tag\": \"PATH\", \"words\": [" + words + "], \"refs\": [[4, 8]], \"strings\": [[8, \"pth\"]]}";
}

} // namespace

TEST(EngineMotion, InstanceFollowsAPathOfTheGameFile)
{
    // Absolute start at speed 10 along (0, 0) - (30, 0) - (30, 40); each Step
    // (before the motion step) prints the position; End Of Path prints
    // "@end" once the stop action took the instance off the path.
    const std::string events =
        Event(CREATE, 0, Do("path_start", {Int(0), Int(10), Int(0), Int(1)}) + SetInt("self.n", 0)) + "," +
        Event(STEP, 0, Show(Fn("round", {Var("self.x")})) + Show(Fn("round", {Var("self.y")})) + Inc("self.n") +
                           IfAtLeast("self.n", 9, End())) +
        "," + Event(OTHER, 8, Print("@end") + Show(Var("self.path_index")));
    // The path is 30 + 40 = 70 long. A speed of 100 at each point leaves the path speed of 10 as
    // it is, so positions advance by 10 and one of them falls exactly on the corner at (30, 0).
    const std::string chunk = PathChunk({{0, 0, 100}, {30, 0, 100}, {30, 40, 100}});
    const RunResult r = RunEngine({"-game", WriteGame(Game(events, {}, chunk))});
    // Fatal on purpose: when the game failed, comparing its marks would only add noise. The output
    // is streamed into each check so that a failure shows what the engine printed.
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The eighth motion step reaches the end: End Of Path runs inside it,
    // with the stop action already applied.
    const Lines expected = {"0",  "0",  "10", "0",  "20",   "0",  "30", "0",  "30", "10",
                            "30", "20", "30", "30", "@end", "30", "40", "30", "40"};
    // Nine Step events print two numbers each and End Of Path adds one mark, 19 in all. The last
    // two positions are equal because the instance has left the path and stays at its end.
    EXPECT_EQ(r.Marks(), expected) << r.output;
    // path_index is printed as a reference and not as a bare number, so it is checked apart from
    // the marks. The -1 shows that the instance was already off the path when the event ran.
    EXPECT_TRUE(r.Has("ref path -1")) << r.output;
}

TEST(EngineMotion, HostilePathChunkIsRefusedAtLoad)
{
    // Each case breaks one number the loader must check before using it. In the first, 0x7FFFFFFF
    // points of 12 bytes come to -12 in signed 32-bit arithmetic, so the size has to be worked out
    // wider than that. In the third, 4000000000 lies beyond the signed 32-bit range. `message` is
    // a part of the expected error; the first case leaves out the offset itself.
    struct Case {
        const char* what;
        std::string chunk;
        const char* message;
    } cases[] = {
        {"a point count past the chunk", PathChunk({{0, 0, 100}}, 0x7FFFFFFF),
         "path 0 at offset"},
        {"a path count past the chunk", "{\"tag\": \"PATH\", \"words\": [100000000, 0]}",
         "a list of 100000000 paths does not fit in a body of 8 bytes"},
        {"a record outside the chunk", "{\"tag\": \"PATH\", \"words\": [1, 4000000000]}",
         "path 0 at offset 4000000000 runs past the end of the chunk"},
    };
    for (const Case& c : cases) {
        // Names the case in any failure below. The checks do not stop the loop, so one failing
        // case still lets the others run.
        SCOPED_TRACE(c.what);
        // The game itself does nothing but end, so a non-zero exit code can only come from loading
        // the chunk.
        const RunResult r = RunEngine({"-game", WriteGame(Game(Event(CREATE, 0, End()), {}, c.chunk))});
        EXPECT_NE(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("Chunk PATH at offset"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    // The good chunk loads and runs.
    const RunResult ok =
        RunEngine({"-game", WriteGame(Game(Event(CREATE, 0, End()), {}, PathChunk({{0, 0, 100}})))});
    // The control run: the same game and chunk builder with an honest count must exit with 0,
    // which ties the refusals above to the altered numbers and not to the way the game is put
    // together.
    EXPECT_EQ(ok.exitCode, 0) << ok.output;
}

TEST(EngineMotion, PathBuiltinsEditAndTransform)
{
    // Three points with speeds 100, 50 and 100. The middle one differs, so a speed taken from the
    // wrong point could be told apart.
    const Lines make = Fn("path_add") + Store("self.p") +
                       Do("path_add_point", {Var("self.p"), Int(0), Int(0), Int(100)}) +
                       Do("path_add_point", {Var("self.p"), Int(10), Int(0), Int(50)}) +
                       Do("path_add_point", {Var("self.p"), Int(10), Int(20), Int(100)});
    // The order matters, because each call works on what the earlier ones left. Mirroring swaps x
    // 0 and 10; the speed at index 99 of three points reads as 1, not as a stored speed; precision
    // 20 is held to 8 and kind 2 becomes 0. Appending the path to itself must read a fixed count
    // while the list grows: 3 points become 6, not an endless list.
    const Lines body =
        make + Show(Fn("path_get_name", {Var("self.p")})) + Show(Fn("path_get_length", {Var("self.p")})) +
        Do("path_mirror", {Var("self.p")}) + Show(Fn("path_get_point_x", {Var("self.p"), Int(0)})) +
        Show(Fn("path_get_point_x", {Var("self.p"), Int(1)})) + Show(Fn("path_get_point_speed", {Var("self.p"), Int(99)})) +
        Do("path_set_precision", {Var("self.p"), Int(20)}) + Show(Fn("path_get_precision", {Var("self.p")})) +
        Do("path_set_kind", {Var("self.p"), Int(2)}) + Show(Fn("path_get_kind", {Var("self.p")})) +
        Do("path_append", {Var("self.p"), Var("self.p")}) + Show(Fn("path_get_number", {Var("self.p")})) +
        Fn("path_duplicate", {Var("self.p")}) + Store("self.q") + Show(Var("self.q")) +
        Show(Fn("path_get_name", {Var("self.q")})) + Show(Fn("path_delete", {Var("self.q")})) +
        Show(Fn("path_exists", {Var("self.q")})) + Do("path_clear_points", {Var("self.p")}) +
        Show(Fn("path_get_length", {Var("self.p")})) + Show(Fn("path_get_closed", {Var("self.p")})) +
        Show(Fn("path_get_x", {Var("self.p"), Num(0.5)})) + Show(Fn("path_get_speed", {Var("self.p"), Num(0.5)})) +
        Do("path_assign", {Var("self.p"), Var("self.p")}) + Print("@not reached");
    const RunResult r = RunEngine({"-game", WriteGame(Game(Event(CREATE, 0, body + End())))});
    // The last statement assigns the path to itself, which is a game error, so the run has to
    // fail.
    EXPECT_NE(r.exitCode, 0);
    // A new path is closed: 10 + 20 + the closing 22.36. Mirrored about x = 5.
    const Lines expected = {"52.36", "10", "0", "1", "8", "0", "6", "1", "1", "0", "0", "1", "0", "100"};
    // After clearing, the path has length 0 but is still closed, and its speed reads as 100. The
    // exact comparison also proves that the copy was gone after path_delete and that the mark
    // behind the failing path_assign was not printed.
    EXPECT_EQ(r.Marks(), expected) << r.output;
    EXPECT_TRUE(r.Has("__newpath0")) << r.output;
    EXPECT_TRUE(r.Has("__newpath1")) << r.output;
    EXPECT_TRUE(r.Has("ERROR: Can not assign a path to itself!")) << r.output;
}

TEST(EngineMotion, MotionAndGeometryBuiltins)
{
    // y grows downwards, so direction 90 at speed 5 gives vspeed -5. From (5, 5) to (8, 9) the
    // offset is (3, 4) with length 5, so speed 5 gives just these components. A snap size of 0
    // puts no condition on its axis. Wrapping in the 640 wide room takes -1 to 639 and 641 to 1,
    // while 640 stays, as it is on the edge and not past it. That last x is also the start for the
    // distance calls.
    const Lines body =
        Do("motion_set", {Int(90), Int(5)}) + Show(Var("self.hspeed")) + Show(Var("self.vspeed")) +
        Do("move_towards_point", {Int(8), Int(9), Int(5)}) + Show(Var("self.hspeed")) + Show(Var("self.vspeed")) +
        SetInt("self.x", 32) + SetInt("self.y", 48) + Show(Fn("place_snapped", {Int(16), Int(16)})) +
        SetInt("self.y", 49) + Show(Fn("place_snapped", {Int(16), Int(16)})) +
        Show(Fn("place_snapped", {Int(0), Int(0)})) + Do("move_snap", {Int(16), Int(16)}) + Show(Var("self.y")) +
        SetInt("self.x", -1) + Do("move_wrap", {Int(1), Int(0), Int(0)}) + Show(Var("self.x")) +
        SetInt("self.x", 641) + Do("move_wrap", {Int(1), Int(0), Int(0)}) + Show(Var("self.x")) +
        SetInt("self.x", 640) + Do("move_wrap", {Int(1), Int(0), Int(0)}) + Show(Var("self.x")) +
        Show(Fn("distance_to_point", {Int(643), Int(52)})) + Show(Fn("distance_to_object", {Int(0)})) +
        Show(Fn("point_in_rectangle", {Int(5), Int(5), Int(10), Int(10), Int(0), Int(0)})) +
        Show(Fn("point_in_rectangle", {Int(10), Int(10), Int(0), Int(0), Int(10), Int(10)})) +
        Show(Fn("point_in_triangle", {Int(5), Int(5), Int(0), Int(0), Int(10), Int(0), Int(0), Int(10)})) +
        Show(Fn("point_in_circle", {Int(3), Int(4), Int(0), Int(0), Int(5)})) +
        Show(Fn("rectangle_in_rectangle", {Int(0), Int(0), Int(10), Int(10), Int(10), Int(0), Int(20), Int(10)})) +
        Show(Fn("rectangle_in_triangle", {Int(10), Int(0), Int(20), Int(5), Int(0), Int(0), Int(10), Int(0), Int(0), Int(10)})) +
        Show(Fn("rectangle_in_circle", {Int(0), Int(0), Int(10), Int(10), Int(15), Int(5), Int(5)})) +
        SetInt("self.hspeed", 0) + SetInt("self.vspeed", 0) + Do("move_random", {Int(0), Int(0)}) +
        Show(Fn("point_in_rectangle", {Var("self.x"), Var("self.y"), Int(0), Int(0), Int(640), Int(480)}));
    const RunResult r = RunEngine({"-game", WriteGame(Game(Event(CREATE, 0, body + End())))});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // From (640, 48) to (643, 52) is again 3, 4, 5. The caller is the only instance of object 0,
    // so distance_to_object finds no other and gives 1000000. Rectangle corners in reverse order
    // contain nothing, and a point on the far corner counts as inside, but one on the slanted side
    // of the triangle does not. Two rectangles sharing an edge, or one touched by a circle, give 2
    // for a partial overlap; touching a triangle in a single corner gives 0.
    const Lines expected = {"0", "-5", "3", "4", "1", "0", "1", "48", "639", "1", "640", "5",
                            "1000000", "0", "1", "0", "1", "2", "0", "2", "1"};
    // The last mark comes from move_random: the new position is not predictable, so the game
    // itself tests that it lies within the room and prints 1.
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// The wall is given in pixels: x 32 to 47 is column 2, and y 0 to 143 ends in row 8, since 143 /
// 16 is 8.9; one pixel more would close row 9 and with it the only way round. The second search
// writes to the same path and finds 21 points, not 43, so a search replaces the old points. An
// occupied cell reads as -1 and a free one as 0; a column outside the grid also reads as -1.
TEST(EngineMotion, GridRoutesAndConversions)
{
    // A 10 x 10 grid of 16-pixel cells with a wall in column 2 (rows 0-8):
    // the route from (8, 8) to (56, 8) goes round its foot in row 9.
    const Lines body =
        Fn("mp_grid_create", {Int(0), Int(0), Int(10), Int(10), Int(16), Int(16)}) + Store("self.g") +
        Do("mp_grid_add_rectangle", {Var("self.g"), Int(32), Int(0), Int(47), Int(143)}) +
        Fn("path_add") + Store("self.p") +
        Show(Fn("mp_grid_path", {Var("self.g"), Var("self.p"), Int(8), Int(8), Int(56), Int(8), Int(0)})) +
        Show(Fn("path_get_number", {Var("self.p")})) +
        Show(Fn("mp_grid_path", {Var("self.g"), Var("self.p"), Int(8), Int(8), Int(56), Int(8), Int(1)})) +
        Show(Fn("path_get_number", {Var("self.p")})) +
        Show(Fn("mp_grid_get_cell", {Var("self.g"), Int(2), Int(5)})) +
        Show(Fn("mp_grid_get_cell", {Var("self.g"), Int(2), Int(9)})) +
        Show(Fn("mp_grid_get_cell", {Var("self.g"), Int(99), Int(9)})) +
        Fn("ds_grid_create", {Int(10), Int(10)}) + Store("self.d") +
        Do("mp_grid_to_ds_grid", {Var("self.g"), Var("self.d")}) +
        Show(Fn("ds_grid_get", {Var("self.d"), Int(2), Int(0)})) +
        Show(Fn("ds_grid_get", {Var("self.d"), Int(3), Int(0)})) + Do("ds_grid_clear", {Var("self.d"), Int(0)}) +
        Do("ds_grid_set", {Var("self.d"), Int(4), Int(4), Int(7)}) + Do("ds_grid_to_mp_grid", {Var("self.d"), Var("self.g")}) +
        Show(Fn("mp_grid_get_cell", {Var("self.g"), Int(2), Int(5)})) +
        Show(Fn("mp_grid_get_cell", {Var("self.g"), Int(4), Int(4)})) +
        // A method that destroys the ds_grid at its first call: the
        // conversion stops there.
        Fn("method", {Int(-1), Int(100000)}) + Store("self.m") +
        Do("ds_grid_to_mp_grid", {Var("self.d"), Var("self.g"), Var("self.m")}) + Print("@survived") +
        Show(Fn("mp_grid_get_cell", {Var("self.g"), Int(0), Int(0)})) +
        Show(Fn("mp_grid_get_cell", {Var("self.g"), Int(4), Int(4)})) +
        Show(Fn("mp_grid_create", {Int(0), Int(0), Int(10), Int(10), Int(0), Int(16)}));
    // Called for the first cell, it destroys the very grid that the conversion is reading and
    // returns 1. The conversion must look the grid up again after the call; a pointer or size kept
    // from before would refer to freed memory.
    const std::vector<Script> scripts = {
        {"killer", Do("ds_grid_destroy", {Var("self.d")}) + Print("@called") + Int(1) + Lines{"ret.v"}}};
    const RunResult r = RunEngine({"-game", WriteGame(Game(Event(CREATE, 0, body + End()), scripts))});
    // Orthogonal: 21 moves (down 9, across 3, up 9), so 22 points from the
    // start point through 20 cell centres to the goal point; diagonals save
    // one move at the top-left, none past the wall's blocked corners.
    const Lines expected = {"1", "22", "1", "21", "-1", "0", "-1", "-1", "0", "0", "-1", "@called", "@survived",
                            "-1", "-1"};
    // A single @called shows that no second cell was asked for. Cell (0, 0) was free before and is
    // now -1, so the value returned by the first call was still applied; cell (4, 4) keeps the -1
    // from the earlier conversion, where 7, like other non-zero values, marked it as occupied.
    EXPECT_EQ(r.Marks(), expected) << r.output;
    // The cell width of 0 is refused with a message. This call comes last in the body, and its
    // result adds nothing to the marks above.
    EXPECT_TRUE(r.Has("mp_grid_create :: invalid grid size (10 x 10 cells of 0 x 16)")) << r.output;
}

TEST(EngineMotion, ScriptExecuteAndRunTimeTimelines)
{
    // "show" prints its two arguments (a missing one as undefined).
    const std::vector<Script> scripts = {
        {"show", Show(Var("argument.argument0")) + Show(Var("argument.argument1"))},
        {"tick", Print("@tick") + Show(Var("self.n"))},
    };
    // script_exists takes both a plain index and a function id: 1 and 100001 name the same script,
    // and 2 is past the end. The moments are added as 3, 1, 2 to show that they are kept by time
    // and not by order of adding. Clearing moment 9, which does not exist, leaves the size at 2.
    // The timeline is started last, when its moments are in place.
    const Lines create =
        Do("script_execute", {Int(100000), Int(7)}) +
        Do("script_execute", {Int(100000), Int(1), Int(2), Int(3)}) + Show(Fn("script_exists", {Int(1)})) +
        Show(Fn("script_exists", {Int(100001)})) + Show(Fn("script_exists", {Int(2)})) +
        Show(Fn("script_get_name", {Int(100001)})) + Show(Fn("script_get_name", {Int(-1)})) +
        Fn("timeline_add") + Store("self.t") + Show(Fn("timeline_get_name", {Var("self.t")})) +
        Do("timeline_moment_add_script", {Var("self.t"), Int(3), Int(100001)}) +
        Do("timeline_moment_add_script", {Var("self.t"), Int(1), Int(100001)}) +
        Do("timeline_moment_add_script", {Var("self.t"), Int(2), Int(100001)}) +
        Show(Fn("timeline_size", {Var("self.t")})) + Show(Fn("timeline_max_moment", {Var("self.t")})) +
        Do("timeline_moment_clear", {Var("self.t"), Int(2)}) + Do("timeline_moment_clear", {Var("self.t"), Int(9)}) +
        Show(Fn("timeline_size", {Var("self.t")})) + SetInt("self.n", 0) + Var("self.t") +
        Store("self.timeline_index") + SetInt("self.timeline_running", 1);
    // n counts the frames, so the value printed by "tick" tells when a moment ran. The game goes
    // on to 5, past the last moment at 3.
    const Lines step = Inc("self.n") + IfAtLeast("self.n", 5, End());
    const RunResult r = RunEngine(
        {"-game", WriteGame(Game(Event(CREATE, 0, create) + "," + Event(STEP, 0, step), scripts))});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // script_execute(show, 7) pads the second argument with undefined;
    // extra arguments are passed along. Moments at 1 and 3 stay after step
    // 2's is cleared; they run in the frames where n is 1 and 3.
    const Lines expected = {"7", "1", "2", "1", "1", "0", "3", "3", "2", "@tick", "1", "@tick", "3"};
    // Had the cleared moment still run, there would be a third @tick with 2 between the two
    // expected ones.
    EXPECT_EQ(r.Marks(), expected) << r.output;
    // What Marks() leaves out: the padded argument, the script name found by id, the text given
    // for the bad id -1, and the generated timeline name.
    for (const char* text : {"undefined", "tick", "<undefined>", "__newtimeline0"})
        EXPECT_TRUE(r.Has(text)) << text << "\n" << r.output;
}

// The engine must keep the moment's code alive until it returns, even though the list that holds
// it is emptied and the timeline removed halfway through.
TEST(EngineMotion, TimelineMomentDeletesItsOwnTimelineWhileRunning)
{
    // A moment of the game file's timeline deletes that timeline while its
    // code runs; a run-time moment (a script) does the same. Under ASan
    // these are the probes for freed moment code.
    const Lines wipe = Print("@wipe") + Do("timeline_clear", {Int(0)}) + Do("timeline_delete", {Int(0)}) +
                       Show(Fn("timeline_exists", {Int(0)}));
    // The body prints and calls on after the deletion, so instructions are still fetched from the
    // moment at that point. The timeline no longer existing is part of what it prints.
    const std::vector<Script> scripts = {{"wipe", wipe}};
    // Both rounds run the same body. In the first it is compiled into the timeline of the game
    // file; in the second that timeline starts empty and gets the body as script 100000.
    for (bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile ? "file moment" : "script moment");
        const Lines create =
            (fromFile ? Lines{} : Do("timeline_moment_add_script", {Int(0), Int(1), Int(100000)})) +
            SetInt("self.n", 0) + SetInt("self.timeline_index", 0) + SetInt("self.timeline_running", 1);
        // Ending at the third Step leaves the engine at least one frame in which the instance
        // still has the deleted timeline set and running.
        const Lines step = Inc("self.n") + IfAtLeast("self.n", 3, End());
        std::string json = Game(Event(CREATE, 0, create) + "," + Event(STEP, 0, step), scripts);
        const std::string moments = fromFile ? "{\"time\": 1, \"asm\": " + Asm(wipe) + "}" : "";
        // Game() has no parameter for timelines, so the key is put in right behind the opening
        // brace; the trailing comma joins it to the keys that follow. This timeline has index 0,
        // which the code above uses.
        json.insert(1, "\"timelines\": [{\"name\": \"tl\", \"moments\": [" + moments + "]}], ");
        const RunResult r = RunEngine({"-game", WriteGame(json)});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // Exactly one @wipe: the deleted timeline must not run its moment again in the later
        // frames.
        EXPECT_EQ(r.Marks(), (Lines{"@wipe", "0"})) << r.output;
    }
}

// Only checks that drawing completes twice and the game goes on; no pixels are compared. The path
// is drawn by its index 0 with the absolute flag set, and n is counted in the Draw event so that
// the game ends on the second draw.
TEST(EngineMotion, DrawPathDrawsAGamePath)
{
    const std::string events =
        Event(CREATE, 0, SetInt("self.n", 0)) + "," +
        Event(DRAW, 0, Do("draw_path", {Int(0), Int(0), Int(0), Int(1)}) + Print("@drawn") + Inc("self.n") +
                           IfAtLeast("self.n", 2, End()));
    const std::string chunk = PathChunk({{0, 0, 100}, {300, 0, 100}, {300, 400, 100}});
    const RunResult r = RunEngine({"-game", WriteGame(Game(events, {}, chunk))});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"@drawn", "@drawn"})) << r.output;
}

TEST(EngineMotion, ObjectDefaultsAndAncestors)
{
    // obj_a <- obj_b <- obj_c; "maker" changes obj_a's defaults and then
    // makes one: the new instance starts invisible and solid.
    const Lines maker =
        Show(Fn("object_exists", {Int(0)})) + Show(Fn("object_exists", {Int(-1)})) +
        Show(Fn("object_exists", {Fn("asset_get_index", {Str("obj_c")})})) +
        Show(Fn("object_get_name", {Int(2)})) + Show(Fn("object_is_ancestor", {Int(2), Int(0)})) +
        Show(Fn("object_is_ancestor", {Int(0), Int(2)})) + Show(Fn("object_is_ancestor", {Int(1), Int(1)})) +
        Show(Fn("object_get_parent", {Int(2)})) + Show(Fn("object_get_sprite", {Int(0)})) +
        Do("object_set_sprite", {Int(0), Int(9999)}) + Show(Fn("object_get_sprite", {Int(0)})) +
        Do("object_set_sprite", {Int(0), Int(-1)}) + Do("object_set_visible", {Int(0), Int(0)}) +
        Do("object_set_solid", {Int(0), Int(1)}) + Show(Fn("object_get_solid", {Int(0)})) +
        Show(Fn("object_get_visible", {Int(0)})) + Do("instance_create_depth", {Int(0), Int(0), Int(0), Int(0)}) +
        Show(Fn("object_get_persistent", {Int(99)})) + Print("@not reached");
    // The room lists an obj_a before the maker, so that instance prints the untouched defaults,
    // visible 1 and solid 0, ahead of everything else. Object indices follow the order here: obj_a
    // is 0, obj_b 1, obj_c 2 and maker 3.
    const std::string json =
        "{\"general\": {\"projectName\": \"QvObjects\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": ["
        "{\"name\": \"obj_a\", \"events\": [" + Event(CREATE, 0, Show(Var("self.visible")) + Show(Var("self.solid"))) +
        "]}, {\"name\": \"obj_b\", \"parent\": \"obj_a\"}, {\"name\": \"obj_c\", \"parent\": \"obj_b\"}, "
        "{\"name\": \"maker\", \"events\": [" + Event(CREATE, 0, maker) + "]}], "
        "\"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj_a\"}, {\"object\": \"maker\"}]}]}";
    const RunResult r = RunEngine({"-game", WriteGame(json)});
    // Asking for object 99 is a game error and ends the run, so the @not reached mark must be
    // missing from the list below.
    EXPECT_NE(r.exitCode, 0);
    // After the first instance's 1 and 0 come the existence checks, then the ancestor checks:
    // obj_a is an ancestor of obj_c, not the other way round, and no object is its own ancestor.
    // The last pair, 0 and 1, is printed by the new instance and mirrors the first, as it took
    // over the changed defaults.
    const Lines expected = {"1", "0", "1", "0", "1", "1", "0", "0", "1", "0", "0", "1"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
    // The sprite setter stores 9999 although the game has no sprites, so the getter returns it.
    // The maker sets it back to -1 before it creates an instance.
    for (const char* text : {"obj_c", "ref object obj_b", "ref sprite -1", "ref sprite 9999",
                             "object_get_persistent argument 1 invalid reference to (object) - requested 99 max is 5"})
        EXPECT_TRUE(r.Has(text)) << text << "\n" << r.output;
}

TEST(EngineMotion, RoomTemplatesChangedAndAssigned)
{
    // Room 1 places a probe; "ctl" in room 0 clears that, adds one at
    // (3, 4), narrows room 1, copies it over room 2, adds another to room 1
    // only, and goes to room 2: one probe, at (3, 4), in a room 320 wide.
    const Lines ctl =
        Do("room_set_viewport", {Int(0), Int(1), Int(1), Int(10), Int(20), Int(30), Int(40)}) +
        Show(Fn("room_get_viewport", {Int(0), Int(1)})) + Show(Fn("room_get_viewport", {Int(0), Int(8)})) +
        Show(Fn("room_get_camera", {Int(0), Int(-1)})) + Do("room_set_camera", {Int(0), Int(2), Int(7)}) +
        Show(Fn("room_get_camera", {Int(0), Int(2)})) + Do("room_instance_clear", {Int(1)}) +
        Show(Fn("room_instance_add", {Int(1), Int(3), Int(4), Int(1)})) + Do("room_set_width", {Int(1), Int(320)}) +
        Do("room_assign", {Int(2), Int(2)}) + Do("room_assign", {Int(2), Int(1)}) +
        Show(Fn("room_get_name", {Int(2)})) + Do("room_instance_add", {Int(1), Int(5), Int(6), Int(1)}) +
        Do("room_goto", {Int(2)});
    // Runs in whichever room the probe is created, so it reports where the copied template put it.
    // It ends the game itself, as nothing else does after the change of room.
    const Lines probe = Print("@probe") + Show(Var("self.x")) + Show(Var("self.y")) + Show(Var("builtin.room_width")) +
                        Show(Var("builtin.room")) + End();
    const std::string json =
        "{\"general\": {\"projectName\": \"QvRooms\", \"speed\": 1000, \"roomOrder\": [0, 1, 2]}, \"objects\": ["
        "{\"name\": \"ctl\", \"events\": [" + Event(CREATE, 0, ctl) + "]}, {\"name\": \"probe\", \"events\": [" +
        Event(CREATE, 0, probe) + "]}], \"rooms\": [{\"name\": \"r0\", \"instances\": [{\"object\": \"ctl\"}]}, "
        "{\"name\": \"r1\", \"instances\": [{\"x\": 50, \"y\": 60, \"object\": \"probe\"}]}, {\"name\": \"r2\"}]}";
    const RunResult r = RunEngine({"-game", WriteGame(json)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The -1 is the camera of view -1, which is out of range, and 7 the camera just set. Then one
    // probe at (3, 4) in a width of 320: the first clearing reached the copy, and the later
    // addition to room 1 at (5, 6) did not, so the two rooms share no instance list after
    // room_assign.
    EXPECT_EQ(r.Marks(), (Lines{"-1", "7", "@probe", "3", "4", "320"})) << r.output;
    // View 8 is past the last view and reads as zeros. Room 2 is still called r2 after the copy,
    // so room_assign leaves the name alone; the earlier assignment of the room to itself does no
    // harm.
    for (const char* text : {"[ 1,10,20,30,40 ]", "[ 0,0,0,0,0 ]", "r2", "ref instance 100003", "ref room r2"})
        EXPECT_TRUE(r.Has(text)) << text << "\n" << r.output;
}

TEST(EngineMotion, LinearAndPotentialStepsAroundASolidWall)
{
    // 16 x 16 boxes centred on their origins; a solid column of three boxes
    // at x = 100 (its boxes span 92..107) between the mover at (40, 100)
    // and the goal at (200, 100).
    std::string hex;
    // 256 opaque white pixels of four bytes each, for a 16 x 16 frame. With no transparent pixel
    // the collision box covers the whole frame.
    for (int i = 0; i < 256; ++i) hex += "FFFFFFFF";
    // With the origin at (8, 8) a box at x covers x - 8 to x + 7. The mover at 80 ends at 87,
    // clear of the wall's 92; at 90 it would end at 97 and overlap. With steps of 10 from 40, the
    // last free position is therefore 80.
    const std::string sprite = "{\"name\": \"qv_box\", \"origin\": [8, 8], \"frames\": [{\"rgba\": \"" + hex +
                               "\", \"width\": 16, \"height\": 16}]}";
    const Lines mover =
        Fn("path_add") + Store("self.p") +
        // Built and put back: blocked at x = 80, so the linear route fails.
        Show(Fn("mp_linear_path", {Var("self.p"), Int(200), Int(100), Int(10), Int(0)})) +
        Show(Fn("path_get_number", {Var("self.p")})) + Show(Fn("path_get_point_x", {Var("self.p"), Int(4)})) +
        Show(Var("self.x")) +
        // The potential route goes round the column and ends on the goal.
        Show(Fn("mp_potential_path", {Var("self.p"), Int(200), Int(100), Int(4), Int(4), Int(0)})) +
        Show(Fn("path_get_point_x", {Var("self.p"), Fn("path_get_number", {Var("self.p")}) + Int(1) +
                                                        Lines{"sub.v.v"}})) +
        Show(Var("self.x")) +
        // A factor below 1 builds nothing.
        Show(Fn("mp_potential_path", {Var("self.p"), Int(200), Int(100), Int(4), Num(0.5), Int(0)})) +
        // Stepping: 10 at a time up to the column, then no further.
        Show(Fn("mp_linear_step", {Int(200), Int(100), Int(10), Int(0)})) + Show(Var("self.x")) +
        Show(Fn("mp_linear_step", {Int(200), Int(100), Int(10), Int(0)})) +
        Show(Fn("mp_linear_step", {Int(200), Int(100), Int(10), Int(0)})) +
        Show(Fn("mp_linear_step", {Int(200), Int(100), Int(10), Int(0)})) + Show(Var("self.x")) +
        Show(Fn("mp_linear_step", {Int(200), Int(100), Int(10), Int(0)})) + Show(Var("self.x")) +
        // A goal within one step counts as reached even when it is taken.
        Show(Fn("mp_linear_step", {Int(88), Int(100), Int(10), Int(0)})) + Show(Var("self.x")) +
        Show(Fn("mp_linear_step_object", {Int(80), Int(100), Int(10), Int(1)})) + End();
    const std::string json =
        "{\"general\": {\"projectName\": \"QvPlan\", \"speed\": 1000, \"roomOrder\": [0]}, \"sprites\": [" + sprite +
        "], \"objects\": [{\"name\": \"mover\", \"sprite\": 0, \"events\": [" + Event(CREATE, 0, mover) +
        "]}, {\"name\": \"wall\", \"sprite\": 0, \"solid\": true}], \"rooms\": [{\"name\": \"r\", \"instances\": ["
        "{\"x\": 100, \"y\": 84, \"object\": \"wall\"}, {\"x\": 100, \"y\": 100, \"object\": \"wall\"}, "
        "{\"x\": 100, \"y\": 116, \"object\": \"wall\"}, {\"x\": 40, \"y\": 100, \"object\": \"mover\"}]}]}";
    const RunResult r = RunEngine({"-game", WriteGame(json)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The failed linear path still holds the five points 40, 50, 60, 70 and 80, and both planners
    // leave the mover at 40, since they only try positions. In the stepping part 0 means not yet
    // there, whether the mover moved or was blocked. For the goal at 88 the step returns 1 without
    // moving, as a box there would reach 95.
    const Lines expected = {"0", "5", "80", "40", "1", "200", "40", "0",
                            "0", "50", "0", "0", "0", "80", "0", "80", "1", "80", "1"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

TEST(EngineMotion, HostileArgumentsStayInBounds)
{
    // Extreme numbers at every coordinate, count and index; the game must
    // reach its end (under ASan: without a bad read or write).
    const int32_t big = 2147483647, low = -2147483647 - 1;
    // Most results are printed but not compared; what counts is that every call returns. Some
    // inputs aim at sizes: the grid's right edge is near 15 billion, past the 32-bit range, and a
    // linear path to (100000, 100000) in steps of 0.001 would need about 141 million points, so
    // the engine must limit it. Others aim at negative indices, such as the argument count for
    // script_execute_ext.
    const Lines body =
        Fn("path_add") + Store("self.p") + Do("path_add_point", {Var("self.p"), Int(big), Int(low), Int(big)}) +
        Do("path_add_point", {Var("self.p"), Int(low), Int(big), Int(0)}) +
        Do("path_set_kind", {Var("self.p"), Int(1)}) + Do("path_set_precision", {Var("self.p"), Int(big)}) +
        Do("path_insert_point", {Var("self.p"), Int(big), Int(1), Int(1), Int(1)}) +
        Do("path_insert_point", {Var("self.p"), Int(low), Int(1), Int(1), Int(1)}) +
        Do("path_change_point", {Var("self.p"), Int(big), Int(1), Int(1), Int(1)}) +
        Do("path_delete_point", {Var("self.p"), Int(low)}) + Do("path_rotate", {Var("self.p"), Int(big)}) +
        Do("path_rescale", {Var("self.p"), Int(big), Int(big)}) +
        Show(Fn("path_get_x", {Var("self.p"), Int(big)})) +
        Show(Fn("path_get_point_y", {Var("self.p"), Int(low)})) +
        Do("path_append", {Var("self.p"), Var("self.p")}) + Do("path_append", {Var("self.p"), Var("self.p")}) +
        Show(Fn("path_get_number", {Var("self.p")})) +
        Do("path_start", {Var("self.p"), Int(big), Int(big), Int(0)}) + Do("path_end") +
        Fn("mp_grid_create", {Int(low), Int(low), Int(8), Int(8), Int(big), Int(big)}) + Store("self.g") +
        Do("mp_grid_add_rectangle", {Var("self.g"), Int(low), Int(low), Int(big), Int(big)}) +
        Do("mp_grid_clear_rectangle", {Var("self.g"), Int(big), Int(big), Int(low), Int(low)}) +
        Do("mp_grid_add_cell", {Var("self.g"), Int(big), Int(low)}) +
        Show(Fn("mp_grid_path", {Var("self.g"), Var("self.p"), Int(low), Int(low), Int(big), Int(big), Int(1)})) +
        Show(Fn("mp_grid_get_cell", {Int(big), Int(0), Int(0)})) + Do("mp_grid_destroy", {Int(low)}) +
        Do("mp_grid_draw", {Var("self.g")}) + Do("mp_potential_settings", {Int(low), Int(low), Int(low), Int(0)}) +
        Show(Fn("mp_potential_step", {Int(big), Int(big), Int(big), Int(0)})) +
        Show(Fn("mp_linear_path", {Var("self.p"), Int(100000), Int(100000), Num(0.001), Int(0)})) +
        Do("move_snap", {Int(big), Int(low)}) + Do("move_random", {Int(big), Int(low)}) +
        Do("move_wrap", {Int(1), Int(1), Int(big)}) + Do("motion_add", {Int(big), Int(big)}) +
        Show(Fn("place_snapped", {Int(big), Int(low)})) +
        Show(Fn("point_in_triangle", {Int(0), Int(0), Int(0), Int(0), Int(0), Int(0), Int(0), Int(0)})) +
        Fn("timeline_add") + Store("self.t") +
        Do("timeline_moment_add_script", {Var("self.t"), Int(big), Int(big)}) +
        Do("timeline_moment_add_script", {Var("self.t"), Int(low), Int(low)}) +
        Do("timeline_moment_clear", {Var("self.t"), Int(low)}) + Show(Fn("timeline_size", {Var("self.t")})) +
        Show(Fn("script_execute_ext", {Int(100000), Fn("array_create", {Int(3), Int(7)}), Int(1), Int(low)})) +
        Print("@end") + Show(Fn("mp_grid_create", {Int(0), Int(0), Int(65536), Int(65536), Int(1), Int(1)})) +
        End();
    // Gives script_execute_ext a real function to call, so the test covers its argument range and
    // not an unknown id.
    const std::vector<Script> scripts = {{"noop", Int(5) + Lines{"ret.v"}}};
    const RunResult r = RunEngine({"-game", WriteGame(Game(Event(CREATE, 0, body), scripts))}, 60000);
    // Everything up to the end ran; a grid of 2^32 cells is refused.
    EXPECT_TRUE(r.Has("@end")) << r.output;
    // 65536 x 65536 wraps to 0 in 32 bits, which would pass for a tiny grid, so the product has to
    // be checked in a wider type. The call stands behind the @end mark because it is meant to
    // fail; for the same reason the exit code is not checked.
    EXPECT_TRUE(r.Has("mp_grid_create :: invalid grid size (65536 x 65536 cells of 1 x 1)")) << r.output;
    // Sanitizer reports carry this word in their text, so a bad access is noticed even when the
    // marks look right.
    EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
}

TEST(EngineMotion, RoomInfoDescribesATemplateRoom)
{
    // Room 1 is never entered: its template is read. Its tile layer holds
    // two 3 x 2 maps coded as one run of 7 and as two literals and a run of
    // 0; its asset layer a text; view 0 follows object 0, view 1 instance
    // 100005. The game then reads the running room 0 live and not.
    const Lines ctl =
        Show(Fn("json_stringify", {Fn("room_get_info", {Int(1)})})) +
        Show(Fn("variable_struct_names_count", {Fn("room_get_info", {Int(1), Int(0), Int(0), Int(0)})})) +
        Show(Fn("json_stringify", {Fn("room_get_info", {Int(1), Int(0), Int(0), Int(1), Int(0)})})) +
        Show(Fn("json_stringify", {Fn("room_get_info", {Int(1), Int(0), Int(0), Int(1), Int(1), Int(0)})})) +
        Do("layer_create", {Int(-50), Str("made")}) +
        Show(Fn("array_length", {Fn("variable_struct_get", {Fn("room_get_info", {Int(0), Int(0), Int(0), Int(1),
                                                                                  Int(0), Int(0), Int(1)}),
                                                            Str("layers")})})) +
        Show(Fn("array_length", {Fn("variable_struct_get", {Fn("room_get_info", {Int(0)}), Str("layers")})})) +
        Show(Fn("variable_struct_exists", {Fn("room_get_info", {Int(1), Fn("variable_struct_get", {Fn("room_get_info", {Int(0), Int(0), Int(0), Int(0)}), Str("nope")})}),
                                            Str("views")})) +
        Show(Fn("room_get_info", {Int(7)})) + Print("@not reached") + End();
    // The numbers are chosen so that their decoding shows in the output. Alignment 513 is 2 * 256
    // + 1, giving v_align 2 and h_align 1. Colour 4278190335 does not fit a signed 32-bit integer
    // and comes out as -16776961. Each tile map has 3 x 2 = 6 cells, so both codings must expand
    // to exactly six values.
    const std::string json =
        "{\"general\": {\"projectName\": \"QvRoomInfo\", \"speed\": 1000, \"roomOrder\": [0, 1]}, \"objects\": ["
        "{\"name\": \"ctl\", \"events\": [" + Event(CREATE, 0, ctl) + "]}], \"rooms\": ["
        "{\"name\": \"r0\", \"instances\": [{\"object\": \"ctl\"}], \"layers\": [{\"name\": \"base\", \"kind\": "
        "\"instances\", \"depth\": 0}]}, "
        "{\"name\": \"r1\", \"width\": 320, \"persistent\": true, \"enableViews\": true, \"views\": [{\"visible\": "
        "true, \"object\": 0}, {\"object\": 100005}], \"instances\": [{\"x\": 4, \"y\": 6, \"object\": \"ctl\", "
        "\"colour\": 4278190335}], \"layers\": [{\"name\": \"tl\", \"kind\": \"tiles\", \"depth\": 10, \"tilemap\": "
        "{\"tileset\": 0, \"width\": 3, \"height\": 2, \"rle\": [133, 7, 0, 0, 0]}}, {\"name\": \"tl2\", \"kind\": "
        "\"tiles\", \"depth\": 20, \"tilemap\": {\"tileset\": 0, \"width\": 3, \"height\": 2, \"rle\": [2, 1, 0, 0, "
        "0, 2, 0, 0, 0, 131, 0, 0, 0, 0]}}, {\"name\": \"as\", \"kind\": \"assets\", \"depth\": 30, \"texts\": "
        "[{\"name\": \"t\", \"x\": 3, \"y\": 4, \"text\": \"hi\", \"lineSpacing\": 4, \"paragraphSpacing\": 9, "
        "\"alignment\": 513}]}]}]}";
    const RunResult r = RunEngine({"-game", WriteGame(json)});
    // Room 7 does not exist, so the last query is a game error, and the run ends before the @not
    // reached mark.
    EXPECT_NE(r.exitCode, 0) << "room 7 is past the table";
    // Ten top-level members alone; the live room with the layer made at run
    // time and the one its unlayered instance was given (3), the template
    // with its one layer; an undefined flag counts as true.
    EXPECT_EQ(r.Marks(), (Lines{"10", "3", "1", "1"})) << r.output;
    EXPECT_NE(r.output.find("room_get_info argument 1 invalid reference to (room) - requested 7 max is 2"),
              std::string::npos) << r.output;
    // These are searched in the whole output, where the first query, made with all parts included,
    // supplies them. The text must match to the letter, including the .0 that the numbers carry.
    for (const char* part :
         {"\"tiles\":[7,7,7,7,7,7]", "\"tiles\":[1,2,0,0,0,0]", "\"line_spacing\":4.0", "\"paragraph_spacing\":9.0",
          "\"h_align\":1.0", "\"v_align\":2.0", "\"object\":\"@ref object(ctl)\"",
          "\"object\":\"@ref instance(100005)\"", "\"object_index\":\"ctl\"", "\"colour\":-16776961.0",
          "\"id\":\"@ref instance(100002)\"", "\"width\":320.0", "\"persistent\":true", "\"type\":5.0",
          "\"type\":9.0", "\"text\":\"hi\"", "\"name\":\"tl2\""})
        EXPECT_NE(r.output.find(part), std::string::npos) << part << "\n" << r.output;
    // Without layer elements there are no "elements"; without tile data no "tiles".
    const size_t third = r.output.find("\n10\n");
    // The member count of the second query stands alone on a line and serves as the anchor: the
    // third and fourth JSON texts are the two lines after it.
    ASSERT_NE(third, std::string::npos) << r.output;
    // The four characters skipped are the two line breaks and the 10 between them.
    const size_t noElements = third + 4, noTiles = r.output.find('\n', noElements) + 1;
    // The absence checks need single lines, because the first JSON text does contain elements,
    // tiles and views, and a search of the whole output would find them there.
    const std::string line3 = r.output.substr(noElements, noTiles - noElements);
    const std::string line4 = r.output.substr(noTiles, r.output.find('\n', noTiles) - noTiles);
    EXPECT_EQ(line3.find("\"elements\""), std::string::npos) << line3;
    // Shows that the flags are told apart: the layers are still listed while their elements and
    // the views are left out.
    EXPECT_NE(line3.find("\"layers\""), std::string::npos) << line3;
    EXPECT_EQ(line3.find("\"views\""), std::string::npos) << line3;
    // The tile map element itself remains and only its tile data is missing, so the last flag
    // trims the element without removing it.
    EXPECT_NE(line4.find("\"type\":5.0"), std::string::npos) << line4;
    EXPECT_EQ(line4.find("\"tiles\""), std::string::npos) << line4;
}
