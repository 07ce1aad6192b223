// A fault in a running game writes its crash dump into the game's save area
// (the data home named by XDG_DATA_HOME, then the game's name), readable by
// the user only.
#include "tests/DumpFiles.h"
#include "tests/TempFolder.h"
#include "tests/engine/EngineRun.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "tests/TestPath.h"

using namespace enginetest;

namespace {

struct FaultRun {
    int exitCode = -1; // -1: did not exit by itself
    std::string output;
};

// Runs the engine in `dir` with `args` and the data home `dataHome`; once the
// game has printed `ready`, the engine's main thread gets SIGSEGV as a wild
// write would give it.
FaultRun RunAndFault(const std::vector<std::string>& args, const std::string& dir, const std::string& dataHome,
                     const std::string& ready)
{
    FaultRun r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        std::string exe = TestPath(QVRUNNER_PATH);
        std::vector<std::string> copies = args;
        std::vector<char*> argv{exe.data()};
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool faulted = false, timedOut = false;
    char buf[65536];
    for (;;) {
        if (!faulted && r.output.find(ready) != std::string::npos) {
            syscall(SYS_tgkill, pid, pid, SIGSEGV);
            faulted = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace

TEST(CrashDump, AFaultAfterLoadingWritesTheDumpToTheSaveArea)
{
    const TempFolder temp("qv_crashdump");
    const std::string dataHome = temp.Path() + "data", work = temp.Path() + "work";
    ASSERT_EQ(mkdir(dataHome.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    // The room's creation code says it is running, then spins until the fault.
    const std::string game = WriteGame(
        "{\"general\": {\"projectName\": \"CrashDump\", \"speed\": 1000}, \"rooms\": [{\"creationCode\": {\"asm\": " +
        Asm(Print("@ready") + std::vector<std::string>{"spin:", "b spin"}) + "}}]}");

    const std::string saveArea = dataHome + "/CrashDump/";
    for (const char* option : {"-minidump", "-headless"}) {
        SCOPED_TRACE(option);
        const FaultRun r = RunAndFault({"-game", game, option}, work, dataHome, "@ready\n");
        EXPECT_EQ(r.exitCode, 1) << r.output;
        const std::vector<std::string> dumps = DumpsIn(saveArea);
        ASSERT_EQ(dumps.size(), 1u) << r.output;
        EXPECT_NE(r.output.find("Minidump filepath is " + saveArea + dumps[0] + ".\n"), std::string::npos) << r.output;
        struct stat st {};
        ASSERT_EQ(stat((saveArea + dumps[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_GT(st.st_size, 0);
        EXPECT_TRUE(DumpsIn(work).empty());
        unlink((saveArea + dumps[0]).c_str());
    }
}
