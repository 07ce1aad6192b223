// Files through the engine: one run writes a text file and a buffer into
// the save area and ends; a second run of the same game reads them back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

// Calls a builtin with literal arguments: "text" (quoted), numbers, or
// variable references (self.x); the result is stored in `into`, or shown
// when `into` is empty.
Lines Fn(const std::string& name, const std::vector<std::string>& args, const std::string& into = "")
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        const std::string& a = *it;
        if (a[0] == '"') out.insert(out.end(), {"push.s " + a, "conv.s.v"});
        else if (a.rfind("self.", 0) == 0) out.push_back("push.v " + a);
        else out.insert(out.end(), {"push.i " + a, "conv.i.v"});
    }
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    if (into.empty()) out.insert(out.end(), {"call.i show_debug_message argc=1", "popz.v"});
    else out.push_back("pop.v.v " + into);
    return out;
}

std::string Game(const Lines& create)
{
    return "{\"general\": {\"projectName\": \"QvFiles\", \"speed\": 1000, \"roomOrder\": [0]},"
           " \"objects\": [{\"name\": \"QvFiler\", \"events\": [" +
           Event(0, 0, create + Call("game_end", {})) +
           "]}], \"rooms\": [{\"name\": \"QvRoom\", \"instances\": [{\"object\": \"QvFiler\"}]}]}";
}

Lines Marked(const std::string& output)
{
    Lines out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("@", 0) == 0) out.push_back(line);
    return out;
}

Lines Mark(const std::string& label, const std::string& reference)
{
    return Lines{"push.s \"@" + label + "=\"", "conv.s.v", "push.v " + reference, "call.i string argc=1",
                 "add.v.v", "call.i show_debug_message argc=1", "popz.v"};
}

} // namespace

TEST(EngineFiles, TextFileAndBufferSurviveTheRun)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const Lines write = Fn("file_text_open_write", {"\"notes/out.txt\""}, "self.f") +
                        Fn("file_text_write_string", {"self.f", "\"hello\""}, "self.z") +
                        Fn("file_text_writeln", {"self.f"}, "self.z") +
                        Fn("file_text_write_real", {"self.f", "7"}, "self.z") +
                        Fn("file_text_close", {"self.f"}, "self.c") + Mark("closed", "self.c") +
                        Fn("buffer_create", {"16", "1", "1"}, "self.b") +
                        Fn("buffer_write", {"self.b", "5", "123456"}, "self.z") +
                        Fn("buffer_save", {"self.b", "\"slot/data.bin\""}, "self.z") +
                        // A name outside the save area is refused and nothing is written.
                        Fn("file_text_open_write", {"\"../escape.txt\""}, "self.g") +
                        Fn("file_text_close", {"self.g"}, "self.c") + Mark("refused", "self.c");
    const RunResult first = RunEngine({"-game", WriteGame(Game(write))}, 60000);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(Marked(first.output), (Lines{"@closed=1", "@refused=0"})) << first.output;
    EXPECT_NE(first.output.find("Error! not allowing file operation with filename '" + tmp.Path() +
                                "data/escape.txt'."),
              std::string::npos)
        << first.output;
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "data/escape.txt"));
    std::ifstream text(tmp.Path() + "data/QvFiles/notes/out.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), {}), "hello\r\n7 ");

    const Lines read = Fn("file_text_open_read", {"\"notes/out.txt\""}, "self.f") +
                       Fn("file_text_read_string", {"self.f"}, "self.s") + Mark("string", "self.s") +
                       Fn("file_text_readln", {"self.f"}, "self.z") +
                       Fn("file_text_read_real", {"self.f"}, "self.r") + Mark("real", "self.r") +
                       Fn("file_text_eof", {"self.f"}, "self.e") + Mark("eof", "self.e") +
                       Fn("file_text_close", {"self.f"}, "self.z") +
                       Fn("buffer_load", {"\"slot/data.bin\""}, "self.b") +
                       Fn("buffer_read", {"self.b", "5"}, "self.v") + Mark("u32", "self.v") +
                       Fn("file_exists", {"\"slot/data.bin\""}, "self.x") + Mark("exists", "self.x");
    const RunResult second = RunEngine({"-game", WriteGame(Game(read))}, 60000);
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(Marked(second.output),
              (Lines{"@string=hello", "@real=7", "@eof=0", "@u32=123456", "@exists=1"}))
        << second.output;
}
