// Sequence instances hear the asynchronous system event: a playing element's
// sequence runs its "event_async_system" method before the objects' own
// handlers; a paused one does not.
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
Lines Do(const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines{"popz.v"};
}

// A room with layer "QvSeq" and a controller whose Create event runs
// `create`, whose Other 75 event prints "@object", and whose Step event ends
// the game on the third step. Sequence 0 ("seqAsync", 60 frames, looping)
// has its asynchronous-system hook bound to a script printing "@sequence".
std::string WriteAsyncGame(const Lines& create)
{
    const std::string ctl = "{\"name\": \"QvCtl\", \"events\": [" + Event(0, 0, SetInt("self.n", 0) + create) + "," +
                            Event(7, 75, Print("@object")) + "," +
                            Event(3, 0, Inc("self.n") + IfAtLeast("self.n", 3, Call("game_end", {}))) + "]}";
    const std::string json =
        "{\"general\": {\"projectName\": \"QvSeqAsync\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": [" + ctl +
        "], \"rooms\": [{\"name\": \"qv_room\", \"instances\": [{\"object\": \"QvCtl\", \"id\": 100001}], "
        "\"layers\": [{\"name\": \"QvL\", \"id\": 1, \"depth\": 0, \"kind\": \"instances\", \"instances\": [100001]},"
        "{\"name\": \"QvSeq\", \"id\": 2, \"depth\": 10, \"kind\": \"instances\", \"instances\": []}]}], "
        "\"code\": [{\"name\": \"qvl_Script_scr_async\", \"asm\": " + Asm(Print("@sequence")) +
        "}], \"scripts\": [{\"name\": \"scr_async\", \"code\": \"qvl_Script_scr_async\"}]}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    EXPECT_TRUE(qvgame::LoadGameJson(json, "async.json", game, errors)) << (errors.empty() ? "" : errors[0]);
    qvgame::GameSequence seq;
    seq.name = "seqAsync";
    seq.length = 60;
    seq.loopmode = 1;
    seq.hooks = {{6, "scr_async"}};
    game.sequences = {seq};
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(game.Build(bytes, errors)) << (errors.empty() ? "" : errors[0]);
    const std::filesystem::path dir =
        std::filesystem::path(TempDirectory()) / testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "game.win").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

} // namespace

TEST(EngineSequenceEvents, AsyncSystemEventReachesPlayingSequences)
{
    struct Case {
        const char* name;
        Lines create;
        std::vector<std::string> want;
    };
    const Lines post = Keep("m", "ds_map_create", {}) + Do("event_perform_async", {"75", "self.m"});
    const Lines element = Keep("e", "layer_sequence_create", {"\"QvSeq\"", "0", "0", "0"});
    // The engine posts one system event of its own at start; the script
    // posts a second.
    const Case cases[] = {
        {"playing", element + post, {"@sequence", "@object", "@sequence", "@object"}},
        // Two elements: each instance runs the method.
        {"two", element + element + post, {"@sequence", "@sequence", "@object", "@sequence", "@sequence", "@object"}},
        {"paused", element + Do("layer_sequence_pause", {"self.e"}) + post, {"@object", "@object"}},
        // Another asynchronous number is not the sequences' to hear.
        {"other number", element + Keep("m", "ds_map_create", {}) + Do("event_perform_async", {"72", "self.m"}),
         {"@sequence", "@object"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunEngine({"-game", WriteAsyncGame(c.create)});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
        EXPECT_EQ(r.Marks(), c.want) << r.output;
    }
}
