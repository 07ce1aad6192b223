// What a user meets at start-up, through the real engine: the usage text,
// no game to run, and game files that are refused. Every refusal exits with
// code 1 and says why on standard error, in the loader's words, naming the
// chunk; a broken file never gets as far as running the game.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"
#include "tools/qvgame/ExtensionChunk.h"
#include "tools/qvgame/GameWriter.h"
#include "tests/TestPath.h"

namespace fs = std::filesystem;
using namespace enginetest;

namespace {

// A default-made Outcome is also what a test gets when the pipes cannot be made, and its -1
// matches neither the 0 nor the 1 that the tests expect, so a failed launch cannot pass for a
// result.
struct Outcome {
    int exitCode = -1; // -1: killed (time-out or signal)
    std::string out;
    std::string err;
};

// Runs `exe` with the arguments in `dir`, standard output and standard error
// kept apart.
Outcome RunProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& dir,
               int timeoutMs = 20000)
{
    // The child gets one pipe per stream, and the parent drains both at once until each reaches
    // its end, then collects the exit status. Reading before waiting matters: a pipe holds a
    // limited amount, so a child with much to print would block on a full pipe while the parent
    // waited for it to exit.
    Outcome r;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        // The pipe ends must become descriptors 1 and 2 before the originals are closed. After
        // that the engine holds the write ends under the standard numbers alone, so its exit ends
        // both streams.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        // The engine starts its audio: without a sound card SDL's other
        // drivers would write their complaints to standard error.
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        // execv takes pointers to writable text, so the arguments are copied into strings that the
        // child owns. Those strings must stay alive and unchanged until execv replaces the
        // process, because argv points straight into their buffers. The program's own path goes
        // first and a null pointer closes the list.
        std::vector<std::string> copies = args;
        std::string path = exe;
        std::vector<char*> argv{path.data()};
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv failed. 127 here, like 126 for a failed chdir, comes back as an
        // ordinary exit code that differs from the 0 and 1 the tests look for. _exit is used
        // instead of exit so that the forked copy of the test program does not flush inherited
        // stdio buffers or run exit handlers a second time.
        _exit(127);
    }
    // The parent has to give up its own write ends. A pipe reports end of file only when the last
    // write end is closed, so keeping one here would hold the loop below open until the time-out
    // even after the engine had exited.
    close(outPipe[1]);
    close(errPipe[1]);
    // One deadline covers the whole run, so output that keeps trickling in does not extend it. The
    // steady clock keeps changes to the system time from moving it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    // Counts the streams that have not ended yet; the loop finishes when both have.
    int open = 2;
    char buf[65536];
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A wait lasts at most a second and never longer than the time left. With 300 ms left it
        // waits 300 ms, with 20000 ms left it waits 1000. A return of 0 (nothing arrived) or -1
        // (for instance an interrupted call) goes back to the deadline check without touching
        // revents.
        if (poll(fds, 2, int(std::min<long long>(left, 1000))) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable because data can still be in the pipe after the writer
            // has gone. Reading goes on until read returns 0, so the last output before an exit is
            // not lost.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so an ended stream stays in the array without
                // waking the loop, and the clean-up after the loop knows not to close it twice.
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buf, size_t(n));
            }
        }
    }
    // Finds something to close only after a time-out, when the loop was left with a stream still
    // open.
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    // Collects the child in the killed case too, so that no zombie process is left behind.
    waitpid(pid, &status, 0);
    // The killed flag overrides the status: a child that exited by itself just as the time ran out
    // still counts as timed out.
    r.exitCode = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return r;
}

// memcpy lets the word sit at an unaligned offset and keeps the host's byte order. Nothing checks
// the range, so the caller must make sure that at + 4 is within the file; the same goes for Get32.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { memcpy(f.data() + at, &v, 4); }
uint32_t Get32(const std::vector<uint8_t>& f, size_t at)
{
    uint32_t v;
    memcpy(&v, f.data() + at, 4);
    return v;
}

// Chunk header offset of the first chunk with that tag (0 when absent).
size_t ChunkAt(const std::vector<uint8_t>& f, const char* tag)
{
    // Chunks start after the 8 bytes of the file header. Each is a 4-byte tag, a 4-byte body
    // length and the body, so a chunk at 8 with a length of 100 puts the next one at 8 + 8 + 100 =
    // 116. The loop condition makes sure that a whole header can be read, and since the walk
    // begins at 8, the result 0 cannot be a real chunk.
    for (size_t at = 8; at + 8 <= f.size(); at += 8 + Get32(f, at + 4))
        if (memcmp(f.data() + at, tag, 4) == 0) return at;
    return 0;
}

// Gives each test a new temporary directory that serves both as the place for its files and as the
// engine's working directory, so tests can run side by side without seeing each other's files.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the string needs a writable buffer and holds the
        // real directory name afterwards. If it fails, the fatal assertion keeps the test body
        // from running with an empty m_dir.
        std::string pattern = (fs::temp_directory_path() / "qv_startup_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        // With an error code remove_all does not throw, so a directory that cannot be removed does
        // not fail the test.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // Returns the full path for the command line. The name may contain a folder, which must exist
    // already. The stream is a temporary, so the file is flushed and closed at the end of that
    // statement, before an engine can be started on it.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path.string();
    }
    // Relative file names in the arguments are resolved against m_dir, since the child changes to
    // it before the engine starts.
    Outcome Engine(const std::vector<std::string>& args) { return RunProgram(TestPath(QVRUNNER_PATH), args, m_dir.string()); }

    fs::path m_dir;
};

// A game with a reader for every chunk the engine reads at start: objects,
// a room, a timeline, localisation strings, asset tags, features, embedded
// images and an option constant besides the code chunks. Its one instance
// prints "@created" and ends the game.
std::vector<uint8_t> FullGame(uint32_t tagsVersion = 1)
{
    // "init" is listed twice in globalInit so that the GLOB body is long enough for the Truncated
    // helper: a count and two entries make 12 bytes, just the 4 kept bytes plus the 8 of the
    // filler chunk's header.
    const std::string json =
        "{\"general\": {\"projectName\": \"StartupTest\", \"speed\": 1000, \"roomOrder\": [0]}, "
        "\"options\": {\"constants\": {\"@@DrawColour\": \"255\"}}, "
        "\"code\": [{\"name\": \"init\", \"asm\": " + Asm(Print("@init") + SetInt("global.counter", 1) + SetInt("global.other", 2) + PrintVar("global.counter")) + "}], "
        "\"scripts\": [{\"name\": \"init\", \"code\": \"init\"}], \"globalInit\": [\"init\", \"init\"], "
        "\"timelines\": [{\"name\": \"tl\", \"moments\": [{\"time\": 0, \"asm\": " + Asm(Print("@moment")) + "}]}], "
        "\"objects\": [{\"name\": \"obj\", \"events\": [" +
        Event(0, 0, Print("@created") + Call("game_end", {})) +
        "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}]}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    // EXPECT is used here and in the other builders because the ASSERT macros return without a
    // value and so do not compile in a function that returns one. A failure is recorded and the
    // function carries on.
    EXPECT_TRUE(qvgame::LoadGameJson(json, "startup.json", game, errors)) << (errors.empty() ? "" : errors[0]);
    // Lays out a chunk body word by word in the host's byte order. Words that must hold a text
    // reference are given as 0 and named by their byte offset in the list beside the body.
    auto words = [](std::initializer_list<uint32_t> w) {
        std::vector<uint8_t> b;
        for (uint32_t v : w) b.insert(b.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4);
        return b;
    };
    // One language with one key.
    game.chunks.push_back({"LANG", words({0, 1, 1, 0, 0, 0, 0}), {{12, "key"}, {16, "English"}, {20, "en"}, {24, "text"}}, ""});
    // One tag, on asset key 0.
    qvgame::RawChunk tags{"TAGS", words({tagsVersion, 1, 0, 1, 0, 0, 1, 0}), {{8, "tag"}, {28, "tag"}}, ""};
    // The word at body byte 16 is to point at the record that starts at body byte 20: asset key 0,
    // a count of 1 and the tag's name at byte 28. TagsRecordOutside later overwrites this same
    // word at 16.
    tags.bodyRefs = {{16, 20}};
    game.chunks.push_back(tags);
    // A count of 2 and two names, at bytes 4 and 8. The second name brings the body to 12 bytes,
    // the least that Truncated can cut down to 4.
    game.chunks.push_back({"FEAT", words({2, 0, 0}), {{4, "feature"}, {8, "other feature"}}, ""});
    // The image count is the second word and the name the third, which is why the EMBI cases below
    // damage bytes 4 and 8. The 16 bytes are the least that can be cut down to 8.
    game.chunks.push_back({"EMBI", words({1, 1, 0, 0}), {{8, "image"}}, ""});
    // One texture page entry (22 bytes, kept padded to a word).
    qvgame::RawChunk tpag{"TPAG", words({1, 0, 0, 0, 0, 0, 0, 0}), {}, ""};
    // The entry's pointer at byte 4 leads to the record at byte 8. The six words from there give
    // 24 bytes, the 22 of the entry and 2 of padding.
    tpag.bodyRefs = {{4, 8}};
    game.chunks.push_back(tpag);
    // One dynamic texture group (no pages: the file has none).
    game.textureGroups.push_back({"Level1", "pages", ".png", 1, {}, {}, {}, {}});
    // Two game-end scripts (lists of two leave room to cut one short) and
    // one extension with a file, a function and an
    // option.
    game.endScripts = {0, 0};
    qvgame::ExtensionFunctionDef fn;
    fn.name = "ext_fn";
    fn.externalName = "ext_fn";
    fn.id = 1;
    fn.argTypes = {2};
    qvgame::ExtensionFileDef file;
    file.fileName = "ext.qvx";
    file.functions = {fn};
    qvgame::ExtensionDef ext;
    ext.origin = "origin";
    ext.name = "ext";
    ext.version = "1.0";
    ext.files = {file};
    ext.options = {{"option", "value", 2}};
    game.chunks.push_back(qvgame::BuildExtensionChunk({ext}));
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(game.Build(bytes, errors)) << (errors.empty() ? "" : errors[0]);
    return bytes;
}

// ---------------------------------------------------------------------------

TEST_F(StartupTest, HelpPrintsTheUsageAndExits)
{
    // The last argument list names this playable game before -help, so the missing "@created"
    // shows that the help wins over a game that could have run.
    const std::string game = Write("game.win", FullGame());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-help"}, {"--help"}, {"-h"}, {"-bogus", "-game", game, "-help"}}) {
        SCOPED_TRACE(args.back());
        const Outcome r = Engine(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Usage: qvrunner [options]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n  -game FILE "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n  -headless "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("@created"), std::string::npos) << "the game does not run";
    }
    // An option the engine does not know is passed over and the game runs.
    const Outcome r = Engine({"-bogus", "-game", game});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("@created"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos);
}

// The checks compare the whole of standard error, so one extra line from the engine or a library
// would fail them.
TEST_F(StartupTest, NoGameSaysWhatWasLookedFor)
{
    // An engine without data.win beside it.
    const fs::path exe = m_dir / "bin" / "qvrunner";
    // The engine is copied into a new directory because it looks for data.win beside its own
    // executable, and the build directory might hold one. The run starts in m_dir, not in bin, so
    // the expected path also shows that the working directory is not what decides.
    fs::create_directories(exe.parent_path());
    fs::copy_file(TestPath(QVRUNNER_PATH), exe);
    Outcome r = RunProgram(exe.string(), {}, m_dir.string());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "Unable to find game!!: " + (m_dir / "bin" / "data.win").string() + "\n");

    r = Engine({"-game"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "Unable to find game!!: -game was given without a file name\n");

    // The name is given relative to the working directory, yet the message must show the full
    // path.
    r = Engine({"-game", "missing.win"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "Unable to find game!!: " + (m_dir / "missing.win").string() + "\n");

    // A FIFO is refused by its type instead of waiting for a writer.
    ASSERT_EQ(mkfifo((m_dir / "pipe.win").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. An engine that tried
    // would be killed at the time-out and give -1 instead of 1.
    r = Engine({"-game", "pipe.win"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "Unable to find game!!: " + (m_dir / "pipe.win").string() + "\n");
}

TEST_F(StartupTest, TheFullGameRunsAndAnUnknownTagsVersionLeavesNoTags)
{
    Outcome r = Engine({"-game", Write("game.win", FullGame())});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("@created"), std::string::npos) << r.out;
    // This is also the baseline for the refused files: the undamaged game leaves standard error
    // empty, so what a damaged copy of it writes there comes from the damage.
    EXPECT_EQ(r.err, "");

    // Only the version word differs from the game above. The complaint is expected on standard
    // output, and the run still ends with 0, so this is a warning and not a refusal.
    r = Engine({"-game", Write("tags2.win", FullGame(2))});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("unknown TAGS_VERSION:2 expected:1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@created"), std::string::npos) << r.out;
}

// Everything is laid out before the engine runs, because the moves happen during its start. A name
// is split at its @ signs into folders and a file name; the cases after the first two are names
// whose move must not happen.
TEST_F(StartupTest, AtSignNamesMoveIntoFoldersOfTheGamesDirectory)
{
    const fs::path gameDir = m_dir / "game";
    const fs::path outside = m_dir / "outside";
    fs::create_directories(gameDir);
    fs::create_directories(outside);
    // Writes the file's own name into it, so that a moved file can be told from one that was
    // already at the target.
    auto touch = [](const fs::path& p) { std::ofstream(p) << p.filename().string(); };
    touch(gameDir / "a@b@file.txt");
    touch(gameDir / "top@one.txt");
    touch(gameDir / ".hidden@x.txt");
    touch(gameDir / "ro@x.txt");
    // Made read-only after its content is written; the file is expected to stay where it is.
    fs::permissions(gameDir / "ro@x.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Taken literally this name would lead to ../escape.txt, which is m_dir / "escape.txt", the
    // path checked below.
    touch(gameDir / "..@escape.txt");
    // There is no folder name before the @ sign.
    touch(gameDir / "@empty.txt");
    fs::create_directory_symlink(outside, gameDir / "link");
    touch(gameDir / "link@through.txt");
    touch(gameDir / "taken@x.txt");
    // Here the target taken/x.txt exists already, with content that differs from what touch
    // writes.
    fs::create_directories(gameDir / "taken");
    std::ofstream(gameDir / "taken" / "x.txt") << "kept";
    // The working directory is not the game's: its files stay.
    touch(m_dir / "cwd@stay.txt");

    // The file goes into the game subdirectory while the engine still starts in m_dir, which keeps
    // the game's directory and the working directory apart for this test.
    const std::string game = Write("game/game.win", FullGame());
    const Outcome r = Engine({"-game", game});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    EXPECT_TRUE(fs::is_regular_file(gameDir / "a" / "b" / "file.txt"));
    EXPECT_FALSE(fs::exists(gameDir / "a@b@file.txt"));
    EXPECT_TRUE(fs::is_regular_file(gameDir / "top" / "one.txt"));
    for (const char* stays : {".hidden@x.txt", "ro@x.txt", "..@escape.txt", "@empty.txt", "link@through.txt",
                              "taken@x.txt"})
        EXPECT_TRUE(fs::is_regular_file(gameDir / stays)) << stays;
    EXPECT_FALSE(fs::exists(outside / "through.txt")) << "a link does not lead out of the game's directory";
    EXPECT_FALSE(fs::exists(m_dir / "escape.txt"));
    std::ifstream kept(gameDir / "taken" / "x.txt");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "kept") << "an existing file is not replaced";
    EXPECT_TRUE(fs::is_regular_file(m_dir / "cwd@stay.txt"));
}

// ---------------------------------------------------------------------------
// Refused files: each case is a file, the text its refusal must hold.

struct RefusedCase {
    // Becomes the end of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    // A function and not the bytes themselves, so the game is built while its own test runs. A
    // failed expectation inside a builder is then reported for that case, and the table costs
    // little to set up at program start.
    std::function<std::vector<uint8_t>()> file;
    const char* message; // on standard error
};

// GoogleTest finds this through the type's namespace and prints the case by name; otherwise it
// would dump the object's bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// The body of `tag` is cut to `keep` bytes; the rest of it becomes a chunk
// the loader passes over, so the file's framing stays whole and the chunk's
// own reader meets the short body.
std::vector<uint8_t> Truncated(const char* tag, uint32_t keep)
{
    std::vector<uint8_t> f = FullGame();
    const size_t at = ChunkAt(f, tag);
    EXPECT_NE(at, 0u) << tag;
    const uint32_t length = Get32(f, at + 4);
    // The filler chunk needs 8 bytes for its header. With a shorter body the length computed below
    // would wrap around to a huge unsigned number.
    EXPECT_GE(length, keep + 8) << tag;
    // FEAT with a body of 12 bytes and keep = 4: its length becomes 4, the filler's tag goes to
    // body byte 4 and its length is 12 - 4 - 8 = 0. The two chunks together take the same 20 bytes
    // as before, so the chunks that follow and the file's size word stay correct.
    Put32(f, at + 4, keep);
    memcpy(f.data() + at + 8 + keep, "HELP", 4);
    Put32(f, at + 8 + keep + 4, length - keep - 8);
    return f;
}

// The word at `field` of the body set to `value`; a field below 0 is
// `-field - 1` bytes into the record that the body's first list entry (at
// byte `list`) points at.
std::vector<uint8_t> Word(const char* tag, int64_t field, uint32_t value, uint32_t list = 4)
{
    std::vector<uint8_t> f = FullGame();
    const size_t at = ChunkAt(f, tag);
    EXPECT_NE(at, 0u) << tag;
    const size_t body = at + 8;
    // The word in the list is an offset from the start of the file, so body is not added to it. A
    // field of -1 is byte 0 of the record and -81 is byte 80; the extra 1 is there because 0
    // already means the first byte of the body.
    const size_t where = field >= 0 ? body + size_t(field) : size_t(Get32(f, body + list)) + size_t(-field - 1);
    Put32(f, where, value);
    return f;
}

// A name reference that points into the chunk's own body: not a text of the
// string table, and its length word (the chunk length) runs to a byte that
// is no terminator.
std::vector<uint8_t> BadName(const char* tag, int64_t field, uint32_t list = 4)
{
    std::vector<uint8_t> f = FullGame();
    // Unlike kOutside, this offset lies inside the file, so a range check alone would let it pass.
    const uint32_t body = uint32_t(ChunkAt(f, tag) + 8);
    const size_t where = field >= 0 ? body + size_t(field) : size_t(Get32(f, body + list)) + size_t(-field - 1);
    Put32(f, where, body);
    return f;
}

// Far more entries than these files can hold. Multiplied by 16 it is 2^32, which wraps to 0 in 32
// bits, so a size check done in 32-bit arithmetic could be fooled by it.
constexpr uint32_t kHuge = 0x10000000u;
// 256 bytes below 4 GiB, well past the end of these small files. Adding 256 or more in 32 bits
// wraps round to a small offset that would look valid again.
constexpr uint32_t kOutside = 0xFFFFFF00u;

// Positive fields are byte offsets in the chunk's body, negative ones reach into its first record,
// as Word explains. They follow the layout of FullGame, so a change to that game can move them.
// Most messages stop at "at offset", which pins down the refusing chunk but leaves out the
// position and the reason. 0x7FC00000 is a float NaN and 0x5F000000 is the finite float 2^63.
const RefusedCase kRefused[] = {
    {"Empty", [] { return std::vector<uint8_t>{}; }, "Error attempting to load wad file with unexpected size 0 szFORM 0\n"},
    {"Text", [] { const std::string t = "This is not a game.\n"; return std::vector<uint8_t>(t.begin(), t.end()); },
     "Error attempting to load wad file with unexpected size"},
    {"TruncatedFile", [] { std::vector<uint8_t> f = FullGame(); f.resize(f.size() / 2); return f; },
     "Error attempting to load wad file with unexpected size"},
    {"SizeWordDelta", [] { std::vector<uint8_t> f = FullGame(); Put32(f, 4, Get32(f, 4) + 4); return f; },
     "Error attempting to load wad file with unexpected size"},
    {"ChunkPastEnd", [] { std::vector<uint8_t> f = FullGame(); Put32(f, ChunkAt(f, "CODE") + 4, uint32_t(f.size())); return f; },
     "Chunk CODE at offset"},
    {"UnknownTag", [] { std::vector<uint8_t> f = FullGame(); memcpy(f.data() + ChunkAt(f, "FEAT"), "ZZZZ", 4); return f; },
     "unknown Chunk ZZZZ:"},
    // Every chunk reader: truncated body, count too large, an offset out of
    // the file, a name outside the string table.
    {"Gen8Truncated", [] { return Truncated("GEN8", 100); }, "Chunk GEN8 at offset"},
    {"Gen8RoomCount", [] { return Word("GEN8", 128, kHuge); }, "Chunk GEN8 at offset"},
    {"Gen8Name", [] { return BadName("GEN8", 40); }, "Chunk GEN8 at offset"},
    // The speed after a room order of one room: 172 + 4.
    {"Gen8SpeedNaN", [] { return Word("GEN8", 176, 0x7FC00000u); }, "Chunk GEN8 at offset"},
    {"OptnTruncated", [] { return Truncated("OPTN", 40); }, "Chunk OPTN at offset"},
    {"OptnCount", [] { return Word("OPTN", 60, kHuge); }, "Chunk OPTN at offset"},
    {"OptnName", [] { return BadName("OPTN", 64); }, "Chunk OPTN at offset"},
    {"LangTruncated", [] { return Truncated("LANG", 12); }, "Chunk LANG at offset"},
    {"LangCount", [] { return Word("LANG", 8, kHuge); }, "Chunk LANG at offset"},
    {"LangName", [] { return BadName("LANG", 12); }, "Chunk LANG at offset"},
    {"TagsTruncated", [] { return Truncated("TAGS", 12); }, "Chunk TAGS at offset"},
    {"TagsCount", [] { return Word("TAGS", 4, kHuge); }, "Chunk TAGS at offset"},
    {"TagsRecordOutside", [] { return Word("TAGS", 16, kOutside); }, "Chunk TAGS at offset"},
    {"TagsName", [] { return BadName("TAGS", 8); }, "Chunk TAGS at offset"},
    {"TmlnTruncated", [] { return Truncated("TMLN", 4); }, "Chunk TMLN at offset"},
    {"TmlnCount", [] { return Word("TMLN", 0, kHuge); }, "Chunk TMLN at offset"},
    {"TmlnRecordOutside", [] { return Word("TMLN", 4, kOutside); }, "Chunk TMLN at offset"},
    {"TmlnName", [] { return BadName("TMLN", -1); }, "Chunk TMLN at offset"},
    {"ObjtTruncated", [] { return Truncated("OBJT", 4); }, "Chunk OBJT at offset"},
    {"ObjtCount", [] { return Word("OBJT", 0, kHuge); }, "Chunk OBJT at offset"},
    {"ObjtRecordOutside", [] { return Word("OBJT", 4, kOutside); }, "Chunk OBJT at offset"},
    {"ObjtName", [] { return BadName("OBJT", -1); }, "Chunk OBJT at offset"},
    {"RoomTruncated", [] { return Truncated("ROOM", 4); }, "Chunk ROOM at offset"},
    {"RoomCount", [] { return Word("ROOM", 0, kHuge); }, "Chunk ROOM at offset"},
    {"RoomRecordOutside", [] { return Word("ROOM", 4, kOutside); }, "Chunk ROOM at offset"},
    {"RoomName", [] { return BadName("ROOM", -1); }, "Chunk ROOM at offset"},
    {"RoomGravityNaN", [] { return Word("ROOM", -81, 0x7FC00000u); }, "Chunk ROOM at offset"},
    {"RoomGravityHuge", [] { return Word("ROOM", -85, 0x5F000000u); }, "Chunk ROOM at offset"},
    {"ScptTruncated", [] { return Truncated("SCPT", 4); }, "Chunk SCPT at offset"},
    {"ScptCount", [] { return Word("SCPT", 0, kHuge); }, "Chunk SCPT at offset"},
    {"ScptRecordOutside", [] { return Word("SCPT", 4, kOutside); }, "Chunk SCPT at offset"},
    {"ScptName", [] { return BadName("SCPT", -1); }, "Chunk SCPT at offset"},
    {"GlobCount", [] { return Word("GLOB", 0, kHuge); }, "Chunk GLOB at offset"},
    {"CodeTruncated", [] { return Truncated("CODE", 4); }, "Chunk CODE at offset"},
    {"CodeCount", [] { return Word("CODE", 0, kHuge); }, "Chunk CODE at offset"},
    {"CodeRecordOutside", [] { return Word("CODE", 4, kOutside); }, "Chunk CODE at offset"},
    {"CodeName", [] { return BadName("CODE", -1); }, "Chunk CODE at offset"},
    {"VariTruncated", [] { return Truncated("VARI", 36); }, "Chunk VARI at offset"},
    {"VariCount", [] { return Word("VARI", 0, 0x7FFFFFFFu); }, "Chunk VARI at offset"},
    {"VariOccurrenceOutside", [] { return Word("VARI", 28, kOutside); }, "Chunk VARI at offset"},
    {"VariName", [] { return BadName("VARI", 12); }, "Chunk VARI at offset"},
    {"FuncTruncated", [] { return Truncated("FUNC", 4); }, "Chunk FUNC at offset"},
    {"FuncCount", [] { return Word("FUNC", 0, kHuge); }, "Chunk FUNC at offset"},
    {"FuncOccurrenceOutside", [] { return Word("FUNC", 12, kOutside); }, "Chunk FUNC at offset"},
    {"FuncName", [] { return BadName("FUNC", 4); }, "Chunk FUNC at offset"},
    {"StrgTruncated", [] { return Truncated("STRG", 4); }, "Chunk STRG at offset"},
    {"StrgCount", [] { return Word("STRG", 0, kHuge); }, "Chunk STRG at offset"},
    {"StrgRecordOutside", [] { return Word("STRG", 4, kOutside); }, "Chunk STRG at offset"},
    {"FeatCount", [] { return Word("FEAT", 0, kHuge); }, "Chunk FEAT at offset"},
    {"FeatName", [] { return BadName("FEAT", 4); }, "Chunk FEAT at offset"},
    {"EmbiCount", [] { return Word("EMBI", 4, kHuge); }, "Chunk EMBI at offset"},
    {"EmbiName", [] { return BadName("EMBI", 8); }, "Chunk EMBI at offset"},
    {"GlobTruncated", [] { return Truncated("GLOB", 4); }, "Chunk GLOB at offset"},
    {"FeatTruncated", [] { return Truncated("FEAT", 4); }, "Chunk FEAT at offset"},
    {"EmbiTruncated", [] { return Truncated("EMBI", 8); }, "Chunk EMBI at offset"},
    {"QvenTruncated", [] { return Truncated("QVEN", 4); }, "Chunk QVEN at offset"},
    {"QvenCount", [] { return Word("QVEN", 0, kHuge); }, "Chunk QVEN at offset"},
    {"TpagTruncated", [] { return Truncated("TPAG", 2); }, "Chunk TPAG at offset"},
    {"TpagCount", [] { return Word("TPAG", 0, kHuge); }, "Chunk TPAG at offset"},
    {"TpagRecordOutside", [] { return Word("TPAG", 4, kOutside); }, "Chunk TPAG at offset"},
    {"ExtnTruncated", [] { return Truncated("EXTN", 4); }, "Chunk EXTN at offset"},
    {"ExtnCount", [] { return Word("EXTN", 0, kHuge); }, "Chunk EXTN at offset"},
    {"ExtnRecordOutside", [] { return Word("EXTN", 4, kOutside); }, "Chunk EXTN at offset"},
    {"ExtnName", [] { return BadName("EXTN", -1); }, "Chunk EXTN at offset"},
    {"TginTruncated", [] { return Truncated("TGIN", 6); }, "Chunk TGIN at offset"},
    {"TginCount", [] { return Word("TGIN", 4, kHuge); }, "Chunk TGIN at offset"},
    {"TginRecordOutside", [] { return Word("TGIN", 8, kOutside); }, "Chunk TGIN at offset"},
    {"TginName", [] { return BadName("TGIN", -1, 8); }, "Chunk TGIN at offset"},
    {"TginListOutside", [] { return Word("TGIN", -17, kOutside, 8); }, "Chunk TGIN at offset"},
    // A group listing page 5 of a file with one page.
    {"TginPageIndex",
     [] {
         // FullGame has no texture pages and its group lists none, so this case builds a game of
         // its own. With one page the valid index is 0. The writer must accept the 5, because the
         // refusal is to come from the engine.
         qvgame::GameWriter g;
         std::vector<std::string> errors;
         EXPECT_TRUE(qvgame::LoadGameJson(R"({"texturePages": [{"rgba": "ffffffff", "width": 1, "height": 1}],
             "textureGroups": [{"name": "grpQV", "loadType": 1, "textures": [5]}]})",
                                          "tgin.json", g, errors));
         std::vector<uint8_t> bytes;
         EXPECT_TRUE(g.Build(bytes, errors)) << (errors.empty() ? "" : errors[0]);
         return bytes;
     },
     "Chunk TGIN at offset"},
};

// Combines the temporary directory and the Engine helper with the table's cases, one test per
// case.
class RefusedFileTest : public StartupTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFileTest, ExitsWithOneAndSaysWhy)
{
    const RefusedCase& c = GetParam();
    // The builder runs here; if it fails an expectation, the test goes on with whatever bytes it
    // returned.
    const std::string path = Write("broken.win", c.file());
    const Outcome r = Engine({"-game", path});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "standard error:\n" << r.err << "\nstandard output:\n" << r.out;
    // The same words are expected on both streams, which can be told apart because RunProgram
    // gives each its own pipe.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << "the log has it too";
    EXPECT_EQ(r.err.find("ERROR in action"), std::string::npos) << "the loader's own words, not a script error:\n"
                                                                 << r.err;
    EXPECT_EQ(r.out.find("@created"), std::string::npos) << "the game never runs";
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedFileTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
