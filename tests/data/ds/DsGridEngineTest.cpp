// ds_grid_to_mp_grid through the engine, where the motion planner is linked
// in: cells blocked by their numeric value (NaN counts as set) or by a
// method called row by row with (value, x, y); grids of different sizes
// refused before any cell changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

Lines Num(const std::string& literal) { return {"push.d " + literal, "conv.d.v"}; }
Lines Int(int32_t n) { return {"push.i " + std::to_string(n), "conv.i.v"}; }
Lines Var(const std::string& reference) { return {"push.v " + reference}; }
Lines Fn(const std::string& name, const std::vector<Lines>& args = {})
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + *it;
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}
Lines Do(const std::string& name, const std::vector<Lines>& args = {}) { return Fn(name, args) + Lines{"popz.v"}; }
Lines Show(const Lines& value) { return value + Lines{"call.i show_debug_message argc=1", "popz.v"}; }

// Every cell of the 3 x 2 motion-planning grid, row by row.
Lines ShowCells()
{
    Lines out;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) out = out + Show(Fn("mp_grid_get_cell", {Var("self.g"), Int(x), Int(y)}));
    return out;
}

TEST(EngineDsGrid, ToMpGridByValueByMethodAndSizeCheck)
{
    const Lines body =
        Fn("mp_grid_create", {Int(0), Int(0), Int(3), Int(2), Int(16), Int(16)}) + Lines{"pop.v.v self.g"} +
        Fn("ds_grid_create", {Int(3), Int(2)}) + Lines{"pop.v.v self.d"} +
        Do("ds_grid_set", {Var("self.d"), Int(1), Int(0), Num("nan")}) +
        Do("ds_grid_set", {Var("self.d"), Int(0), Int(1), Num("-0.5")}) +
        Do("ds_grid_set", {Var("self.d"), Int(2), Int(1), Num("1e-300")}) +
        Do("ds_grid_to_mp_grid", {Var("self.d"), Var("self.g")}) + ShowCells() +
        // The method sees (value, x, y) row by row and blocks where it
        // answers true: here the cells with x >= 1.
        Fn("method", {Int(-1), Int(100000)}) + Lines{"pop.v.v self.m"} +
        Do("ds_grid_to_mp_grid", {Var("self.d"), Var("self.g"), Var("self.m")}) + ShowCells() +
        Fn("ds_grid_create", {Int(2), Int(3)}) + Lines{"pop.v.v self.w"} +
        Do("ds_grid_to_mp_grid", {Var("self.w"), Var("self.g")}) + Show(Num("99"));
    const Lines pick = Show(Var("builtin.argument1")) + Show(Var("builtin.argument2")) + Var("builtin.argument1") +
                       Lines{"ret.v"};
    const std::string game =
        "{\"general\": {\"projectName\": \"QvGrids\", \"speed\": 1000, \"roomOrder\": [0]}, \"code\": ["
        "{\"name\": \"qvl_Script_pick\", \"asm\": " +
        Asm(pick) +
        "}], \"scripts\": [{\"name\": \"pick\", \"code\": \"qvl_Script_pick\"}],"
        " \"objects\": [{\"name\": \"obj\", \"events\": [" +
        Event(0, 0, body + Call("game_end", {})) +
        "]}], \"rooms\": [{\"name\": \"QvRoom\", \"instances\": [{\"object\": \"obj\"}]}]}";
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    const Lines byValue = {"0", "-1", "0", "-1", "0", "-1"};
    const Lines calls = {"0", "0", "1", "0", "2", "0", "0", "1", "1", "1", "2", "1"};
    const Lines byMethod = {"0", "-1", "-1", "0", "-1", "-1"};
    Lines expected = byValue;
    expected.insert(expected.end(), calls.begin(), calls.end());
    expected.insert(expected.end(), byMethod.begin(), byMethod.end());
    EXPECT_EQ(r.Marks(), expected) << r.output;
    EXPECT_TRUE(r.Has("ds_grid_to_mp_grid :: Error, grid sizes do not match")) << r.output;
}

} // namespace
