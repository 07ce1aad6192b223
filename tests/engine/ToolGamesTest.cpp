// Games written with the tools the way a user writes them: the documented
// example, a description without a room order, and code that calls the
// compiled-code helpers by name, each run through the engine.
#include "tests/TempFolder.h"
#include "tests/engine/EngineRun.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>
#include "tests/TestPath.h"

using namespace enginetest;

namespace {

// The lines of the output from the first that equals `first` on.
std::vector<std::string> LinesFrom(const std::string& output, const std::string& first)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        if (!lines.empty() || line == first) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

} // namespace

// tools/README.md's example, written by qvgame and run by the engine: it
// greets, runs its room, whose creation code ends the game, and exits 0.
TEST(ToolGames, HelloExampleRunsToItsEnd)
{
    const TempFolder temp("qv_hello");
    const std::string game = temp.Path() + "hello.win";
    const std::string command = TestPath(QVGAME_PATH) + " -o " + game + " " + TestPath(QVGAME_EXAMPLES) + "/hello.json";
    const int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;

    const RunResult r = RunEngine({"-game", game});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
    const std::vector<std::string> lines = LinesFrom(r.output, "Hello, world!");
    ASSERT_FALSE(lines.empty()) << r.output;
    size_t end = 0;
    while (end < lines.size() && lines[end] != "###game_end###0") ++end;
    EXPECT_LT(end, lines.size()) << "the game ends through game_end\n" << r.output;
}

// Without general.roomOrder every room of the description runs, in order.
TEST(ToolGames, RoomsRunWithoutARoomOrder)
{
    const std::string rooms =
        "{\"name\": \"rm_first\", \"creationCode\": {\"asm\": " +
        Asm(Print("@first") + Call("room_goto_next", {})) + "}}, "
        "{\"name\": \"rm_second\", \"creationCode\": {\"asm\": " +
        Asm(Print("@second") + Call("room_goto_next", {})) + "}}, "
        "{\"name\": \"rm_third\", \"creationCode\": {\"asm\": " +
        Asm(Print("@third") + Call("game_end", {})) + "}}";
    const RunResult r = RunEngine(
        {"-game", WriteGame("{\"general\": {\"projectName\": \"RoomOrder\", \"speed\": 1000}, \"rooms\": [" + rooms + "]}")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> expected = {"@first", "@second", "@third"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// Game code names the compiled-code helpers as the compiler does.
TEST(ToolGames, CompiledHelpersAreCalledByName)
{
    const auto typeOf = [](const std::vector<std::string>& push) {
        return std::vector<std::string>{"push.s \"@type:\"", "conv.s.v"} + push +
               std::vector<std::string>{"call.i @@typeof@@ argc=1", "add.v.v", "call.i show_debug_message argc=1",
                                        "popz.v"};
    };
    const std::string body = Asm(typeOf({"push.s \"text\"", "conv.s.v"}) + typeOf({"push.d 2.5", "conv.d.v"}) +
                                 Call("game_end", {}));
    const RunResult r = RunEngine({"-game", WriteGame("{\"general\": {\"projectName\": \"Helpers\", \"speed\": 1000}, "
                                                      "\"rooms\": [{\"creationCode\": {\"asm\": " + body + "}}]}")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> expected = {"@type:string", "@type:number"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}
