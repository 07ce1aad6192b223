// Files through the engine: one run writes a text file and a buffer into
// the save area and ends; a second run of the same game reads them back.
#include <gtest/gtest.h>

#include <cstring>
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
    // Arguments are pushed last to first, so the first one ends on top of the stack.
    // Fn("file_text_write_string", {"self.f", "\"hello\""}, "self.z") gives push.s "hello",
    // conv.s.v, push.v self.f, call.i file_text_write_string argc=2, pop.v.v self.z.
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        const std::string& a = *it;
        // Literals need a conversion to the variable type, while self. references already have it.
        // Text arguments must carry their own quotes, and anything that is neither quoted nor
        // starts with self. goes out as an integer push.
        if (a[0] == '"') out.insert(out.end(), {"push.s " + a, "conv.s.v"});
        else if (a.rfind("self.", 0) == 0) out.push_back("push.v " + a);
        else out.insert(out.end(), {"push.i " + a, "conv.i.v"});
    }
    // argc counts arguments, not the instructions emitted for them: a literal takes two
    // instructions but counts once.
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    // Both branches consume the call's result, so the stack is level again and snippets can be
    // joined with +. The first branch also has to drop what show_debug_message returns.
    if (into.empty()) out.insert(out.end(), {"call.i show_debug_message argc=1", "popz.v"});
    else out.push_back("pop.v.v " + into);
    return out;
}

std::string Game(const Lines& create, const Lines& saveLoad = {})
{
    // With no saveLoad code the Create event ends the game itself. Otherwise Create leaves the
    // game running for the background work, and saveLoad must call game_end at some point or the
    // run does not end by itself.
    const std::string events = saveLoad.empty()
                                   ? Event(0, 0, create + Call("game_end", {}))
                                   : Event(0, 0, create) + "," + Event(7, 72, saveLoad);
    // The project name also names the save folder: the tests look for their files under
    // data/QvFiles/, so the two must change together.
    return "{\"general\": {\"projectName\": \"QvFiles\", \"speed\": 1000, \"roomOrder\": [0]},"
           " \"objects\": [{\"name\": \"QvFiler\", \"events\": [" +
           events + "]}], \"rooms\": [{\"name\": \"QvRoom\", \"instances\": [{\"object\": \"QvFiler\"}]}]}";
}

// if (reference == value) { body }
Lines IfEqual(const std::string& reference, int32_t value, const Lines& body)
{
    // The counter is static so that several IfEqual blocks joined into one event get different
    // labels; a shared label would make the jumps ambiguous.
    static int label = 0;
    const std::string skip = "feq" + std::to_string(++label);
    // bf jumps when the comparison is false, so body runs on equality and is skipped otherwise.
    // Body must leave the stack level, as both paths meet at the label.
    Lines out = {"push.v " + reference, "push.i " + std::to_string(value), "set.i.v imm=0x300", "bf " + skip};
    out = out + body;
    out.push_back(skip + ":");
    return out;
}

Lines Marked(const std::string& output)
{
    // Lines without a leading @ are dropped, so the engine's own messages do not disturb the
    // comparisons. The order of output is kept, which lets a test check the sequence of events as
    // well as the values.
    Lines out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("@", 0) == 0) out.push_back(line);
    return out;
}

Lines Mark(const std::string& label, const std::string& reference)
{
    // The label is pushed before the value, so add.v.v yields label then value, as in "@closed=1".
    // The call to string turns numbers into text first, so that the add joins texts.
    return Lines{"push.s \"@" + label + "=\"", "conv.s.v", "push.v " + reference, "call.i string argc=1",
                 "add.v.v", "call.i show_debug_message argc=1", "popz.v"};
}

} // namespace

TEST(EngineFiles, TextFileAndBufferSurviveTheRun)
{
    TempFolder tmp;
    // The save area is moved into the temporary folder. The variable has to stay set for both
    // runs, as the second one finds the files only if it resolves to the same folder.
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    // self.z takes results nobody looks at. self.c is used twice, which works because its first
    // value is printed before the second close overwrites it.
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
    // Closing the open file gives 1. The refused open leaves a handle in self.g whose close gives
    // 0, and the script carries on to game_end.
    EXPECT_EQ(Marked(first.output), (Lines{"@closed=1", "@refused=0"})) << first.output;
    // The message holds the resolved path: data/QvFiles/../escape.txt has become data/escape.txt,
    // one level above the game's save folder.
    EXPECT_NE(first.output.find("Error! not allowing file operation with filename '" + tmp.Path() +
                                "data/escape.txt'."),
              std::string::npos)
        << first.output;
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "data/escape.txt"));
    // Binary mode keeps the line end as written, so the check sees the \r\n of file_text_writeln
    // and the space that file_text_write_real puts after the number.
    std::ifstream text(tmp.Path() + "data/QvFiles/notes/out.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), {}), "hello\r\n7 ");

    // Reading mirrors the writing. file_text_read_string stops at the line end, so
    // file_text_readln is needed to reach the line with the 7. After that number its trailing
    // space is still unread, which is why eof is expected to be 0.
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

// zip_save builds an archive in the background (one Save-Load event with
// the status), zip_unzip_async unpacks it (another event); a source that
// cannot be loaded fails the save with status -1 and writes no archive.
TEST(EngineFiles, ZipSaveAndAsyncUnzip)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    // Saving the archive without entries returns -1 at once and raises no event, so the first
    // event belongs to out.zip. Level 12 is reported, yet zip_create still returns an archive that
    // can be filled and saved.
    const Lines create = Fn("file_text_open_write", {"\"src.txt\""}, "self.f") +
                         Fn("file_text_write_string", {"self.f", "\"zipped text\""}, "self.z") +
                         Fn("file_text_close", {"self.f"}, "self.z") + SetInt("self.n", 0) +
                         Fn("zip_create", {}, "self.e") + Fn("zip_save", {"self.e", "\"empty.zip\""}, "self.r") +
                         Mark("empty", "self.r") + Fn("zip_create", {"12"}, "self.a") +
                         Fn("zip_add_file", {"self.a", "\"in/a.txt\"", "\"src.txt\""}, "self.z") +
                         Fn("zip_add_file", {"self.a", "\"in/deep/b.txt\"", "\"src.txt\""}, "self.z") +
                         Fn("zip_save", {"self.a", "\"out.zip\""}, "self.r");
    // self.n is raised first and then picks the next stage: 1 is out.zip saved, so unzip it; 2 is
    // the unzip finished, so try the save with the missing source; 3 is that failure, so end the
    // game. The map lookup is written by hand because Fn would treat builtin.async_load as a
    // number.
    const Lines event =
        Inc("self.n") + Lines{"push.s \"status\"", "conv.s.v", "push.v builtin.async_load"} +
        Lines{"call.i ds_map_find_value argc=2", "pop.v.v self.st"} + Mark("status", "self.st") +
        IfEqual("self.n", 1, Fn("zip_unzip_async", {"\"out.zip\"", "\"unz\""}, "self.z")) +
        IfEqual("self.n", 2,
                Fn("zip_create", {}, "self.b") +
                    Fn("zip_add_file", {"self.b", "\"x.txt\"", "\"missing.txt\""}, "self.z") +
                    Fn("zip_save", {"self.b", "\"bad.zip\""}, "self.z")) +
        IfEqual("self.n", 3, Call("game_end", {}));
    // Without audio: with the audio device's thread running, LeakSanitizer's
    // tracer dies at this run's exit (signal 11 inside the tracer, not a
    // report); not yet understood, and not what this test is about.
    const RunResult run = RunEngine({"-game", WriteGame(Game(create, event)), "-noaudio"}, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Marked(run.output), (Lines{"@empty=-1", "@status=0", "@status=0", "@status=-1"})) << run.output;
    EXPECT_NE(run.output.find("zip_create() - compression level must be between 0 and 9 but specified value was 12"),
              std::string::npos);
    const std::string save = tmp.Path() + "data/QvFiles/";
    // The archive is checked by the unzip tool, not by the engine's own reader, so a mistake
    // shared by the engine's writer and reader would still show. The tool must be installed.
    EXPECT_EQ(system(("unzip -tq " + save + "out.zip > /dev/null").c_str()), 0);
    std::ifstream a(save + "unz/in/a.txt"), b(save + "unz/in/deep/b.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "zipped text");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "zipped text");
    EXPECT_FALSE(std::filesystem::exists(save + "bad.zip"));
}

// A game named by a bare file name lies in the current folder: its game
// folder is that folder, so a relative name reads beside the game and never
// from the root of the file system.
TEST(EngineFiles, BareGameNameReadsBesideTheGameNotFromTheRoot)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    // Both names are relative. If the game folder came out empty and a slash were put before the
    // name, etc/passwd would turn into a file that exists, and the second mark would be 1.
    const Lines probe = Fn("file_exists", {"\"beside.txt\""}, "self.b") + Mark("beside", "self.b") +
                        Fn("file_exists", {"\"etc/passwd\""}, "self.r") + Mark("root", "self.r");
    const std::string game = WriteGame(Game(probe));
    const std::string folder = std::filesystem::path(game).parent_path().string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the engine starts.
    std::ofstream(folder + "/beside.txt") << "x";
    // Without this file on the host, "@root=0" would hold whatever the engine did.
    ASSERT_TRUE(std::filesystem::exists("/etc/passwd"));
    const RunResult run =
        RunEngine({"-game", std::filesystem::path(game).filename().string()}, 60000, folder);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Marked(run.output), (Lines{"@beside=1", "@root=0"})) << run.output;
}

// zip_unzip_async inflates on a worker: the game keeps stepping while a
// large archive (four 16 MB entries) unpacks, and the event comes after
// those steps. Inflating on the main thread held the whole unpack inside
// one step (two steps counted between the call and the event).
TEST(EngineFiles, StepsGoOnWhileALargeArchiveUnzips)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const std::string save = tmp.Path() + "data/QvFiles/";
    // The script below writes big.zip straight into the save folder before any engine run could
    // have created it.
    std::filesystem::create_directories(save);
    const std::string script = tmp.Path() + "mkzip.py";
    std::ofstream(script) << "import zipfile,sys\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                             "    for i in range(4): z.writestr('big/part%d.bin' % i, bytes([i]) * (16 << 20))\n";
    ASSERT_EQ(system(("python3 " + script + " " + save + "big.zip").c_str()), 0);
    const Lines create = SetInt("self.steps", 0) + Fn("zip_unzip_async", {"\"big.zip\"", "\"out\""}, "self.req") +
                         Mark("req", "self.req");
    const Lines step = Inc("self.steps");
    const Lines event = Lines{"push.s \"status\"", "conv.s.v", "push.v builtin.async_load"} +
                        Lines{"call.i ds_map_find_value argc=2", "pop.v.v self.st"} + Mark("status", "self.st") +
                        Mark("steps", "self.steps") + Call("game_end", {});
    // Game has no place for a Step event, so the description is built here with the same project,
    // object and room names.
    const std::string game = "{\"general\": {\"projectName\": \"QvFiles\", \"speed\": 1000, \"roomOrder\": [0]},"
                             " \"objects\": [{\"name\": \"QvFiler\", \"events\": [" +
                             Event(0, 0, create) + "," + Event(3, 0, step) + "," + Event(7, 72, event) +
                             "]}], \"rooms\": [{\"name\": \"QvRoom\", \"instances\": [{\"object\": \"QvFiler\"}]}]}";
    const RunResult run = RunEngine({"-game", WriteGame(game), "-noaudio"}, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Lines marks = Marked(run.output);
    // The size is asserted first because marks[1] and marks[2] are read next. The request mark is
    // only counted, as its value is not fixed by the test.
    ASSERT_EQ(marks.size(), 3u) << run.output;
    EXPECT_EQ(marks[1], "@status=0");
    // Cuts the seven characters of the prefix, so "@steps=12" gives 12.
    const int steps = std::stoi(marks[2].substr(strlen("@steps=")));
    // Five lies above the two steps counted when the unpacking blocked the main thread, and leaves
    // room for a fast machine.
    EXPECT_GE(steps, 5) << run.output;
    // 16 << 20 is 16777216 bytes, the size the script gave each part.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::filesystem::file_size(save + "out/big/part" + std::to_string(i) + ".bin"), uint64_t(16) << 20);
}

// Compression levels reach the archive: an entry's own level (1-9) over
// the archive's, 0 meaning libzip's default (its maximum). The deflate flag
// bits record the class: 1 maximum (9), 2 fast (1-2), 0 normal (3-8).
TEST(EngineFiles, ZipLevelsReachTheArchive)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    // The four entries cover the cases: normal.txt takes the archive's 5, fast.txt its own 1,
    // plain.txt has no level anywhere, and bad.txt asks for 12, which is out of range.
    const Lines create = Fn("file_text_open_write", {"\"src.txt\""}, "self.f") +
                         Fn("file_text_write_string", {"self.f", "\"level text level text level text\""}, "self.z") +
                         Fn("file_text_close", {"self.f"}, "self.z") + SetInt("self.n", 0) +
                         Fn("zip_create", {"5"}, "self.a") +
                         Fn("zip_add_file", {"self.a", "\"normal.txt\"", "\"src.txt\""}, "self.z") +
                         Fn("zip_add_file", {"self.a", "\"fast.txt\"", "\"src.txt\"", "1"}, "self.z") +
                         Fn("zip_save", {"self.a", "\"levels.zip\""}, "self.r") + Fn("zip_create", {}, "self.b") +
                         Fn("zip_add_file", {"self.b", "\"plain.txt\"", "\"src.txt\""}, "self.z") +
                         Fn("zip_add_file", {"self.b", "\"bad.txt\"", "\"src.txt\"", "12"}, "self.z") +
                         Fn("zip_save", {"self.b", "\"default.zip\""}, "self.r");
    // Each of the two saves raises one event, so the game ends only when both archives are
    // finished, whichever comes first.
    const Lines event = Inc("self.n") + IfEqual("self.n", 2, Call("game_end", {}));
    const RunResult run = RunEngine({"-game", WriteGame(Game(create, event)), "-noaudio"}, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string save = tmp.Path() + "data/QvFiles/";
    const std::string script = tmp.Path() + "levels.py";
    // Bits 1 and 2 of the flags hold the class: flags of 4 print 2, flags of 2 print 1.
    std::ofstream(script) << "import zipfile,sys\n"
                             "for path in sys.argv[1:]:\n"
                             "    for i in zipfile.ZipFile(path).infolist():\n"
                             "        print(i.filename, i.compress_type, (i.flag_bits >> 1) & 3)\n";
    const std::string listing = tmp.Path() + "levels.txt";
    ASSERT_EQ(system(("python3 " + script + " " + save + "levels.zip " + save + "default.zip > " + listing).c_str()),
              0);
    std::ifstream in(listing);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The 8 is the deflate method. bad.txt is still stored, with the same class as plain.txt, so
    // its invalid level falls back to the archive's default.
    EXPECT_EQ(text, "normal.txt 8 0\nfast.txt 8 2\nplain.txt 8 1\nbad.txt 8 1\n");
}
