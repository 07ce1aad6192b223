/*
 * Turns short event descriptions into a game file, runs the engine on it as a child process and
 * captures what it prints. The assembler helpers return lists of lines, which operator+ chains,
 * Asm closes with an exit and Event wraps as JSON. WriteGame builds that JSON into a file below a
 * temporary folder shared by the whole process, and RunEngine takes the path among its arguments.
 * The label counter and the folder name are the only state kept between calls.
 */
#include "tests/engine/EngineRun.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/qvgame/GameWriter.h"
#include "tests/TestPath.h"

namespace enginetest {

namespace {

// Quotes and backslashes gain a backslash, so push.s "hi" becomes "push.s \"hi\"" and survives
// JSON parsing.
std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Numbers the labels of IfAtLeast, so two conditions joined into one body never share a jump
// target.
int s_label = 0;

// Tests characters only and does not parse: -1 and 0.5 pass, and so would 1.2.3. Empty lines are
// refused, or each blank output line would count as a mark.
bool IsNumber(const std::string& line)
{
    if (line.empty()) return false;
    for (char c : line)
        if (!(isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    return true;
}

std::string s_tempDirectory;

// The games written by this test process go when it ends.
class TempCleanup : public testing::Environment {
public:
    void TearDown() override
    {
        if (s_tempDirectory.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(s_tempDirectory, ec);
        s_tempDirectory.clear();
    }
};
// Registered during static initialisation, hence before the tests run. GoogleTest owns the object
// and deletes it.
testing::Environment* const s_cleanup = testing::AddGlobalTestEnvironment(new TempCleanup);

} // namespace

std::string TempDirectory()
{
    if (s_tempDirectory.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv_engine_XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable string. The name
        // is stored only on success, and a later call tries again after a failure.
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a temporary folder: " << strerror(errno);
            return "";
        }
        s_tempDirectory = pattern;
    }
    return s_tempDirectory;
}

std::vector<std::string> RunResult::Marks() const
{
    std::vector<std::string> marks;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if ((!line.empty() && line[0] == '@') || IsNumber(line)) marks.push_back(line);
    return marks;
}

// Compares whole lines, so ###game_end###3 does not match ###game_end###30.
bool RunResult::Has(const std::string& line) const
{
    std::istringstream in(output);
    std::string l;
    while (std::getline(in, l))
        if (l == line) return true;
    return false;
}

std::string WriteGame(const std::string& json, const std::string& name)
{
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    const bool loaded = qvgame::LoadGameJson(json, name + ".json", game, errors);
    std::vector<uint8_t> bytes;
    const bool built = loaded && game.Build(bytes, errors);
    std::string all;
    for (const std::string& e : errors) all += e + "\n";
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function with a result. The
    // file is still written and its path returned after a failure.
    EXPECT_TRUE(built) << all;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // Needs a running test, whose name becomes the folder. Within one test, games need different
    // names or the later one overwrites the earlier.
    const std::filesystem::path dir = std::filesystem::path(TempDirectory()) / info->name();
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / (name + ".win");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

RunResult RunEngine(const std::vector<std::string>& args, int timeoutMs, const std::string& dir)
{
    RunResult r;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        // Both streams share one pipe, so error text lands in the same output as the marks.
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        // The engine draws offscreen (Mesa's software rasteriser): no test
        // needs or opens a display. A test that sets the driver to the empty
        // text lets the engine choose (the fallback from a display it cannot
        // open).
        const char* driver = getenv("SDL_VIDEODRIVER");
        if (driver == nullptr || driver[0] != 0) setenv("SDL_VIDEODRIVER", "offscreen", 1);
        // Nor a sound card: the engine plays into SDL's dummy output unless
        // a test names another driver (the disk driver, to measure it).
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        std::vector<char*> argv;
        std::string exe = TestPath(QVRUNNER_PATH);
        argv.push_back(exe.data());
        // execv wants mutable pointers. They point into these copies, which must stay unchanged
        // until the call.
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // _exit skips the exit handlers and buffered output inherited from the test process. A
        // caller sees 127 when the engine could not be started and 126 when the folder could not
        // be entered.
        _exit(127);
    }
    // While the parent held this write end, read would never report the end of the output.
    close(pipeFds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    char buf[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        // Waits at most a second at a time; a quiet or interrupted wait goes back to the deadline
        // check.
        if (poll(&p, 1, int(std::min<long long>(left, 1000))) <= 0) continue;
        const ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break; // every writer (a relaunched child too) has closed
        r.output.append(buf, size_t(n));
    }
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    // Reaps the child, killed or not, and unlike waitpid also yields its resource usage.
    wait4(pid, &status, 0, &usage);
    r.peakRssKb = usage.ru_maxrss;
    r.exitCode = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string Asm(const std::vector<std::string>& lines)
{
    std::string out = "[";
    // The trailing comma is always right because exit.i follows; an empty body gives just
    // ["exit.i"].
    for (const std::string& l : lines) out += JsonString(l) + ",";
    return out + "\"exit.i\"]";
}

std::vector<std::string> Print(const std::string& text)
{
    // The literal becomes a variable before the call, and popz.v drops the result to leave the
    // stack balanced.
    return {"push.s \"" + text + "\"", "conv.s.v", "call.i show_debug_message argc=1", "popz.v"};
}

std::vector<std::string> PrintVar(const std::string& reference)
{
    return {"push.v " + reference, "call.i show_debug_message argc=1", "popz.v"};
}

std::vector<std::string> Inc(const std::string& reference)
{
    return {"push.v " + reference, "push.i 1", "add.i.v", "pop.v.v " + reference};
}

std::vector<std::string> SetInt(const std::string& reference, int32_t value)
{
    return {"push.i " + std::to_string(value), "conv.i.v", "pop.v.v " + reference};
}

std::vector<std::string> Call(const std::string& function, const std::vector<int32_t>& args)
{
    std::vector<std::string> out;
    // Arguments go on the stack last first.
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        out.push_back("push.i " + std::to_string(*it));
        out.push_back("conv.i.v");
    }
    // For arguments {1, 2} the body pushes 2, then 1, then calls with argc=2.
    out.push_back("call.i " + function + " argc=" + std::to_string(args.size()));
    out.push_back("popz.v");
    return out;
}

std::vector<std::string> CallString(const std::string& function, const std::string& text)
{
    return {"push.s \"" + text + "\"", "conv.s.v", "call.i " + function + " argc=1", "popz.v"};
}

std::vector<std::string> IfAtLeast(const std::string& reference, int32_t value, const std::vector<std::string>& body)
{
    const std::string label = "skip" + std::to_string(++s_label);
    // With value 10, a variable at 9 jumps to the label and one at 10 falls into the body.
    std::vector<std::string> out = {"push.v " + reference, "push.i " + std::to_string(value), "set.i.v imm=0x500",
                                    "bf " + label};
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(label + ":");
    return out;
}

// Argument-dependent lookup does not search this namespace for standard vectors, so callers
// outside it need a using directive.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Event(int32_t type, int32_t number, const std::vector<std::string>& lines)
{
    return "{\"type\": " + std::to_string(type) + ", \"number\": " + std::to_string(number) + ", \"asm\": " +
           Asm(lines) + "}";
}

} // namespace enginetest
