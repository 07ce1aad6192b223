// Saving and loading the game through the engine: a save, changes, a load
// queued in the same step and applied at the next frame, and what the game
// sees before and after.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3;

// if (reference == value) { body }
Lines IfEqual(const std::string& reference, int32_t value, const Lines& body)
{
    static int label = 0;
    const std::string skip = "eq" + std::to_string(++label);
    Lines out = {"push.v " + reference, "push.i " + std::to_string(value), "set.i.v imm=0x300", "bf " + skip};
    out = out + body;
    out.push_back(skip + ":");
    return out;
}

std::string Game(const Lines& create, const Lines& step)
{
    return "{\"general\": {\"projectName\": \"QvSaveGame\", \"speed\": 1000, \"roomOrder\": [0]},"
           " \"objects\": [{\"name\": \"QvSaver\", \"events\": [" +
           Event(CREATE, 0, create) + "," + Event(STEP, 0, step) +
           "]}, {\"name\": \"QvExtra\", \"events\": []}],"
           " \"rooms\": [{\"name\": \"QvRoomA\", \"instances\": [{\"object\": \"QvSaver\"}]}]}";
}

std::vector<std::string> MarkLines(const std::string& output)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (!line.empty() && (line[0] == '@' || line.rfind("WARNING", 0) == 0 || isdigit(line[0]) || line[0] == '-'))
            out.push_back(line);
        start = end + 1;
    }
    return out;
}

} // namespace

// game_save, then changes to an instance variable, a global, the score and
// the instances; game_load of the same file in the same step. The changes
// hold until the frame ends; the next frame runs on the saved state. A
// second game_load while the first is queued is refused.
TEST(EngineSaveGame, SaveChangeLoadRoundTrip)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const Lines create = SetInt("self.v", 10) + SetInt("global.g", 5) + SetInt("self.f", 0) +
                         SetInt("builtin.score", 3);
    const Lines first = CallString("game_save", "saves/slot.qsav") + SetInt("self.v", 99) + SetInt("global.g", 7) +
                        SetInt("builtin.score", 8) + Call("instance_create_depth", {0, 0, 0, 1}) +
                        CallString("game_load", "saves/slot.qsav") + CallString("game_load", "saves/slot.qsav") +
                        Print("@queued") + PrintVar("self.v") + PrintVar("global.g") + PrintVar("builtin.score") +
                        PrintVar("builtin.instance_count");
    const Lines second = Print("@loaded") + PrintVar("self.v") + PrintVar("global.g") + PrintVar("builtin.score") +
                         PrintVar("builtin.instance_count") + PrintVar("self.f") + Call("game_end", {}) + Lines{"exit.i"};
    const Lines step = Inc("self.f") + IfEqual("self.f", 1, first) + IfEqual("self.f", 2, second) +
                       IfAtLeast("self.f", 3, Print("@ran-on") + Call("game_end", {}));
    const RunResult run = RunEngine({"-game", WriteGame(Game(create, step))}, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> want = {
        "WARNING: Load game being ignored due to load game already queued",
        "@queued", "99", "7", "8", "2",
        "@loaded", "10", "5", "3", "1", "2"};
    EXPECT_EQ(MarkLines(run.output), want) << run.output;
    EXPECT_TRUE(std::filesystem::exists(tmp.Path() + "data/QvSaveGame/saves/slot.qsav"));
    // Nothing is left of the temporary file the save was written through.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.Path() + "data/QvSaveGame/saves")) ++files, (void)e;
    EXPECT_EQ(files, 1);
}

// A broken save file is refused at the next frame and the game runs on
// unchanged; a missing file and a name outside the save area are refused
// at the call.
TEST(EngineSaveGame, BrokenAndMissingFilesLeaveTheGameAlone)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    std::filesystem::create_directories(tmp.Path() + "data/QvSaveGame");
    {
        // The marker and a few header words, then nothing.
        std::ofstream f(tmp.Path() + "data/QvSaveGame/cut.qsav", std::ios::binary);
        const unsigned char bytes[] = {0x56, 0x03, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        f.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    const Lines first = SetInt("self.v", 42) + CallString("game_load", "cut.qsav") +
                        CallString("game_load", "none.qsav") + CallString("game_load", "../escape.qsav");
    const Lines second = Print("@after") + PrintVar("self.v") + PrintVar("builtin.instance_count") + Call("game_end", {}) +
                         Lines{"exit.i"};
    const Lines step = Inc("self.f") + IfEqual("self.f", 1, first) + IfEqual("self.f", 2, second);
    const RunResult run = RunEngine({"-game", WriteGame(Game(SetInt("self.f", 0), step))}, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(run.Has("WARNING: Game load failed, the header is cut short - the game is unchanged")) << run.output;
    EXPECT_NE(run.output.find("WARNING: Game load failed,  not found"), std::string::npos) << run.output;
    const std::vector<std::string> marks = MarkLines(run.output);
    ASSERT_GE(marks.size(), 3u) << run.output;
    EXPECT_EQ(std::vector<std::string>(marks.end() - 3, marks.end()), (std::vector<std::string>{"@after", "42", "1"}))
        << run.output;
}

// A persistent room that is not the current one at the save comes back
// from a load with its instances, and they are on its layers once the
// room is entered again: its draw event runs.
TEST(EngineSaveGame, SavedPersistentRoomDrawsItsInstancesWhenVisited)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const Lines atB = CallString("game_save", "p.qsav") + SetInt("global.m", 1) + CallString("game_load", "p.qsav") +
                      Print("@queued");
    const Lines loaded = PrintVar("global.m") + Print("@back") + Call("room_goto", {0});
    const Lines end = Print("@end") + Call("game_end", {}) + Lines{"exit.i"};
    const Lines step = Inc("global.f") + IfEqual("global.f", 2, Call("room_goto", {1})) + IfEqual("global.f", 3, atB) +
                       IfEqual("global.f", 4, loaded) + IfEqual("global.f", 7, end);
    const std::string game =
        "{\"general\": {\"projectName\": \"QvSaveRooms\", \"speed\": 1000, \"roomOrder\": [0, 1]},"
        " \"objects\": [{\"name\": \"QvCtl\", \"persistent\": true, \"events\": [" +
        Event(CREATE, 0, SetInt("global.f", 0) + SetInt("global.m", 0)) + "," + Event(STEP, 0, step) +
        "]}, {\"name\": \"QvPainter\", \"events\": [" + Event(8, 0, Print("@painted")) +
        "]}],"
        " \"rooms\": [{\"name\": \"QvRoomA\", \"persistent\": true,"
        " \"instances\": [{\"object\": \"QvCtl\"}, {\"object\": \"QvPainter\", \"x\": 8, \"y\": 8}]},"
        " {\"name\": \"QvRoomB\"}]}";
    const RunResult run = RunEngine({"-game", WriteGame(game)}, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> marks = MarkLines(run.output);
    const auto at = [&](const std::string& m) { return std::find(marks.begin(), marks.end(), m); };
    const auto back = at("@back");
    ASSERT_NE(back, marks.end()) << run.output;
    ASSERT_NE(at("@queued"), marks.end()) << run.output;
    EXPECT_EQ(*(back - 1), "0") << "the load took the game back to before the marker was set\n" << run.output;
    EXPECT_LT(at("@painted"), at("@queued")) << "drawn on the first visit\n" << run.output;
    const auto last = std::find(back, marks.end(), "@end");
    ASSERT_NE(last, marks.end()) << run.output;
    EXPECT_NE(std::find(back, last, "@painted"), last) << "drawn after the load\n" << run.output;
}

// A room that simulates physics is saved without its physics state: the
// file is written, then the error is raised in the script that saved.
TEST(EngineSaveGame, PhysicsRoomSavesAndRaisesTheError)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const Lines step = CallString("game_save", "phys.qsav") + Print("@after") + Call("game_end", {}) + Lines{"exit.i"};
    std::string game = Game(Lines{}, step);
    const std::string room = "{\"name\": \"QvRoomA\",";
    ASSERT_NE(game.find(room), std::string::npos);
    game.replace(game.find(room), room.size(), room + " \"physicsWorld\": true, \"pixToMeters\": 0.1,");
    const RunResult run = RunEngine({"-game", WriteGame(game)}, 60000);
    EXPECT_TRUE(run.Has("ERROR: game_save unavailable for rooms using physics")) << run.output;
    EXPECT_FALSE(run.Has("@after")) << "the error stops the script\n" << run.output;
    EXPECT_TRUE(std::filesystem::exists(tmp.Path() + "data/QvSaveGame/phys.qsav"));
}

namespace {

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void PutS32(std::vector<uint8_t>* bytes, size_t at, int32_t v)
{
    for (int i = 0; i < 4; ++i) (*bytes)[at + size_t(i)] = uint8_t(uint32_t(v) >> (8 * i));
}

// Runs a game that prints @go, loads each file of `names` in turn (one per
// frame, printing self.v after each frame) and then ends.
RunResult LoadEach(const std::vector<std::string>& names, const std::vector<std::string>& extraArgs = {})
{
    Lines step = Inc("self.f") + PrintVar("self.v");
    for (size_t i = 0; i < names.size(); ++i) step = step + IfEqual("self.f", int32_t(i) + 1, CallString("game_load", names[i]));
    step = step + IfEqual("self.f", int32_t(names.size()) + 2, Print("@end") + Call("game_end", {}) + Lines{"exit.i"});
    std::vector<std::string> args = {"-game", WriteGame(Game(SetInt("self.f", 0) + SetInt("self.v", 7), step))};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return RunEngine(args, 60000);
}

} // namespace

// A save made before a global was added holds one global fewer than the
// game: the load reports it and goes on, with the engine's own error
// handler, with and without -noerrors.
TEST(EngineSaveGame, DifferentNumberOfGlobalsReportsAndGoesOn)
{
    for (const bool noErrors : {false, true}) {
        TempFolder tmp;
        ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
        const Lines first = SetInt("global.g", 5) + CallString("game_save", "g.qsav") + SetInt("global.g", 6) +
                            SetInt("global.added", 1) + CallString("game_load", "g.qsav");
        const Lines second = Print("@loaded") + PrintVar("global.g");
        const Lines end = Print("@end") + Call("game_end", {}) + Lines{"exit.i"};
        const Lines step = Inc("self.f") + IfEqual("self.f", 1, first) + IfEqual("self.f", 2, second) +
                           IfEqual("self.f", 4, end);
        std::vector<std::string> args = {"-game", WriteGame(Game(SetInt("self.f", 0), step))};
        if (noErrors) args.push_back("-noerrors");
        const RunResult run = RunEngine(args, 60000);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_TRUE(run.Has("Save game format has changed")) << run.output;
        const std::vector<std::string> marks = MarkLines(run.output);
        const auto loaded = std::find(marks.begin(), marks.end(), "@loaded");
        ASSERT_NE(loaded, marks.end()) << run.output;
        ASSERT_NE(loaded + 1, marks.end());
        EXPECT_EQ(*(loaded + 1), "5") << run.output;
        EXPECT_NE(std::find(marks.begin(), marks.end(), "@end"), marks.end()) << run.output;
    }
}

// Saves that name what does not exist (a negative or repeated instance id,
// a room change to a room past the table or far below it, an object or
// sprite the game lacks) are refused whole with a line naming the field;
// the game runs on unchanged and ends cleanly (a negative id used to be
// freed twice at exit).
TEST(EngineSaveGame, SavesNamingWhatDoesNotExistAreRefused)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const std::string area = tmp.Path() + "data/QvSaveGame/";
    int32_t id = 0;
    {
        const Lines step = Print("@id") + PrintVar("self.id") + CallString("game_save", "base.qsav") +
                           Call("game_end", {}) + Lines{"exit.i"};
        const RunResult run = RunEngine({"-game", WriteGame(Game(Lines{}, step))}, 60000);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const size_t at = run.output.find("@id\nref instance ");
        ASSERT_NE(at, std::string::npos) << run.output;
        id = std::stoi(run.output.substr(at + 17));
    }
    const std::vector<uint8_t> base = ReadFile(area + "base.qsav");
    ASSERT_GT(base.size(), 64u);
    // The saver's record: its id, its flag word, object 0 (found after the
    // header and the globals).
    size_t record = 0;
    for (size_t at = 64; at + 12 <= base.size() && record == 0; ++at) {
        int32_t v[3];
        memcpy(v, &base[at], sizeof v);
        if (v[0] == id && v[2] == 0) record = at;
    }
    ASSERT_NE(record, 0u) << "no instance record of " << id;
    struct Case {
        const char* name;
        size_t at;
        int32_t value;
        const char* message;
    };
    const Case cases[] = {
        {"room_max.qsav", 12, 2147483647, "the pending room change names room 2147483647"},
        {"room_neg.qsav", 12, -993, "the pending room change names room -993"},
        {"id_neg.qsav", record, -5, "has the id -5"},
        {"object.qsav", record + 8, 77, "names object 77, which does not exist"},
        {"sprite.qsav", record + 12, 999, "sprite_index 999 does not exist"},
    };
    std::vector<std::string> names;
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = base;
        PutS32(&bytes, c.at, c.value);
        WriteFile(area + c.name, bytes);
        names.push_back(c.name);
    }
    const RunResult run = LoadEach(names);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (const Case& c : cases) {
        const size_t at = run.output.find(c.message);
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << run.output;
        const size_t line = run.output.rfind('\n', at) + 1;
        EXPECT_EQ(run.output.compare(line, 27, "WARNING: Game load failed, "), 0) << c.name;
    }
    EXPECT_NE(run.output.find("@end"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("\n0\n"), std::string::npos) << "the game changed\n" << run.output;
}

// game_load reads only regular files of a bounded size, checked before a
// byte is read: a FIFO is refused at once (it used to hang the game), a
// file too large is reported as such, a folder is not a file.
TEST(EngineSaveGame, LoadRefusesWhatIsNotARegularFileOfSaneSize)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const std::string area = tmp.Path() + "data/QvSaveGame/";
    std::filesystem::create_directories(area + "folder.qsav");
    ASSERT_EQ(mkfifo((area + "fifo.qsav").c_str(), 0644), 0);
    {
        std::ofstream f(area + "huge.qsav", std::ios::binary);
    }
    std::filesystem::resize_file(area + "huge.qsav", (uint64_t(1) << 30) + 1); // sparse
    const RunResult run = LoadEach({"fifo.qsav", "huge.qsav", "folder.qsav"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(run.Has("WARNING: Game load failed, " + area + "fifo.qsav is not a regular file")) << run.output;
    EXPECT_NE(run.output.find("WARNING: Game load failed, " + area + "huge.qsav is too large"), std::string::npos)
        << run.output;
    EXPECT_TRUE(run.Has("WARNING: Game load failed, " + area + "folder.qsav is not a regular file")) << run.output;
    EXPECT_NE(run.output.find("@end"), std::string::npos) << run.output;
}

// No save or load follows a symbolic link out of the save
// area: a link as the file or as a folder on the way is refused with the
// sandbox's line, and the file it points at is neither written nor read.
TEST(EngineSaveGame, LinksInTheSaveAreaAreNeverFollowed)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const std::string area = tmp.Path() + "data/QvSaveGame/";
    const std::string outside = tmp.Path() + "outside/";
    std::filesystem::create_directories(area);
    std::filesystem::create_directories(outside);
    WriteFile(outside + "target.qsav", {1, 2, 3});
    std::filesystem::create_symlink(outside + "target.qsav", area + "link.qsav");
    std::filesystem::create_symlink(outside, area + "dir");
    const Lines step = CallString("game_save", "link.qsav") + CallString("game_save", "dir/new.qsav") +
                       CallString("game_load", "link.qsav") + CallString("game_load", "dir/target.qsav") +
                       Print("@end") + Call("game_end", {}) + Lines{"exit.i"};
    const RunResult run = RunEngine({"-game", WriteGame(Game(Lines{}, step))}, 60000);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (const std::string name : {"link.qsav", "dir/new.qsav", "dir/target.qsav"})
        EXPECT_TRUE(run.Has("Error! not allowing file operation with filename '" + area + name + "'."))
            << name << "\n" << run.output;
    EXPECT_EQ(ReadFile(outside + "target.qsav"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(outside + "new.qsav"));
    EXPECT_TRUE(std::filesystem::is_symlink(area + "link.qsav"));
    EXPECT_TRUE(run.Has("@end")) << run.output;
}

namespace {

Lines Str(const std::string& text) { return {"push.s \"" + text + "\"", "conv.s.v"}; }
// struct.name = <value pushed by `value`>
Lines StructSet(const std::string& structRef, const std::string& name, const Lines& value)
{
    return value + Str(name) + Lines{"push.v " + structRef, "call.i variable_struct_set argc=3", "popz.v"};
}
// Pushes struct.name (the struct pushed by `of`).
Lines StructGet(const Lines& of, const std::string& name)
{
    return Str(name) + of + Lines{"call.i variable_struct_get argc=2"};
}
Lines Show(const Lines& value) { return value + Lines{"call.i show_debug_message argc=1", "popz.v"}; }
Lines CallOf(const Lines& method) { return method + Lines{"call.i method_call argc=1", "popz.v"}; }
// Pushes method(<self pushed by `self`>, show).
Lines MethodOf(const Lines& self) { return Lines{"push.i 100000", "conv.i.v"} + self + Lines{"call.i method argc=2"}; }

} // namespace

// Structs, methods and instances held by instance variables and globals come
// back from a save: members, nested structs, a struct that holds itself, a
// method bound to its struct and one bound to the instance. What a save
// cannot keep (a weak reference) is named in a warning at the save.
TEST(EngineSaveGame, StructsAndMethodsComeBack)
{
    TempFolder tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    // self.s = {v: "@struct", inner: {v: "@inner"}, me: self.s, f: method(self.s, show)};
    // self.m = method(self, show); global.gs = self.s; self.w = weak_ref_create(self.s)
    const Lines create = Str("@inst") + Lines{"pop.v.v self.v", "call.i gc_get_stats argc=0", "pop.v.v self.s",
                                              "call.i gc_get_stats argc=0", "pop.v.v self.t"} +
                         StructSet("self.s", "v", Str("@struct")) + StructSet("self.t", "v", Str("@inner")) +
                         StructSet("self.s", "inner", {"push.v self.t"}) +
                         StructSet("self.s", "me", {"push.v self.s"}) +
                         StructSet("self.s", "f", MethodOf({"push.v self.s"})) +
                         MethodOf({"push.i -1", "conv.i.v"}) + Lines{"pop.v.v self.m"} +
                         Lines{"push.v self.s", "pop.v.v global.gs", "push.v self.s",
                               "call.i weak_ref_create argc=1", "pop.v.v self.w"} +
                         SetInt("self.f", 0);
    const Lines first = CallString("game_save", "st.qsav") + SetInt("self.s", 0) + SetInt("self.t", 0) +
                        SetInt("self.m", 0) + SetInt("global.gs", 0) + CallString("game_load", "st.qsav");
    const Lines s = {"push.v self.s"};
    const Lines second = Print("@loaded") + Show(StructGet(s, "v")) + Show(StructGet(StructGet(s, "inner"), "v")) +
                         Show(StructGet(StructGet(s, "me"), "v")) + CallOf(StructGet(s, "f")) +
                         CallOf({"push.v self.m"}) + Show(StructGet({"push.v global.gs"}, "v")) + Print("@end") +
                         Call("game_end", {}) + Lines{"exit.i"};
    const Lines step = Inc("self.f") + IfEqual("self.f", 1, first) + IfEqual("self.f", 2, second);
    const std::string game =
        "{\"general\": {\"projectName\": \"QvSaveGame\", \"speed\": 1000, \"roomOrder\": [0]},"
        " \"objects\": [{\"name\": \"QvSaver\", \"events\": [" +
        Event(CREATE, 0, create) + "," + Event(STEP, 0, step) +
        "]}], \"rooms\": [{\"name\": \"QvRoomA\", \"instances\": [{\"object\": \"QvSaver\"}]}],"
        " \"code\": [{\"name\": \"qvl_Script_show\", \"asm\": " +
        Asm(PrintVar("self.v")) + "}], \"scripts\": [{\"name\": \"show\", \"code\": \"qvl_Script_show\"}]}";
    const RunResult run = RunEngine({"-game", WriteGame(game)}, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> marks = MarkLines(run.output);
    const auto loaded = std::find(marks.begin(), marks.end(), "@loaded");
    ASSERT_NE(loaded, marks.end()) << run.output;
    EXPECT_EQ(Lines(loaded, marks.end()),
              (Lines{"@loaded", "@struct", "@inner", "@struct", "@struct", "@inst", "@struct", "@end"}))
        << run.output;
    EXPECT_TRUE(run.Has("WARNING: game_save: variable 'w' holds an object that is not a struct, a method or an "
                        "instance, which a saved game does not keep; it loads as undefined"))
        << run.output;
}
