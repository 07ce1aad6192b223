/*
 * Checks the crash handler by causing real faults in forked children, so the test program itself
 * survives. CrashInChild sends the child's output to a file, installs the handler and runs a small
 * script whose builtin writes to a forbidden page; the parent then examines the exit status, the
 * printed text and the dump files. Dump reads a minidump's stream directory, and CheckDump follows
 * the offsets found there to compare registers, stack, modules and memory with one another. Other
 * tests cover dump names and paths and the hook for runtime errors.
 */
#include "runner/Crash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runner/CommandLine.h"
#include "runner/Minidump.h"
#include "tests/DumpFiles.h"
#include "tools/qvrun/ProgramImage.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/VMExec.h"

namespace {

// --- the fault, from a test-only builtin ------------------------------------

// A page no access is allowed to: writing it is a real SIGSEGV that the
// sanitizers do not intercept as undefined behaviour.
int* Guard()
{
    // Mapped once, at program start through g_nowhere. A forked child inherits the mapping at the
    // same address, which lets CheckDump compare the address in a dump with Guard() in the parent.
    static int* page = static_cast<int*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    return page;
}
// The pointer itself is volatile, so the compiler has to load it at run time and cannot assume
// where it points.
int* volatile g_nowhere = Guard();

void FaultBuiltin(RValue&, CInstance*, CInstance*, int32_t, RValue*)
{
    *g_nowhere = 42;
}

// exitCode holds the exit status after a normal end and the negated signal number otherwise, for
// example -11 for a child killed by SIGSEGV on Linux.
struct ChildResult {
    int exitCode = -1;
    bool exited = false;
    std::string out;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs the crash in a child process: handler installed with `options`,
// then a script calls the faulting builtin. Standard output goes to a file.
ChildResult CrashInChild(const CommandLineOptions& options, const char* saveDirectory,
                         const std::function<void()>& beforeFault = {})
{
    char outPath[] = "/tmp/qv_crash_out_XXXXXX";
    const int outFd = mkstemp(outPath);
    EXPECT_GE(outFd, 0);
    // Text still in the buffer would be copied by fork and could come out a second time in the
    // captured file.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, STDOUT_FILENO);
        Function_Add("test_fault", FaultBuiltin, 0);
        int32_t id = -1;
        // The script's call instruction names a builtin by number, so the id is looked up before
        // the program text is put together.
        Function_Find("test_fault", &id);
        qvrun::ProgramImage image;
        std::string errors;
        // The script calls the builtin without arguments, drops the result and exits. Codes 3 and
        // 4 differ from the handler's 1, so a failed load or a fault that did not happen cannot
        // pass for a handled crash. _exit leaves out the exit handlers inherited from the parent.
        if (!image.Load("call.i " + std::to_string(id) + " argc=0\npopz.v\nexit.i\n", &errors)) _exit(3);
        Crash_Install(options, saveDirectory);
        // Runs after the install, so a test can change the save directory or working directory
        // that the handler finds at fault time.
        if (beforeFault) beforeFault();
        RValue result = RValue_MakeUndefined();
        Code_Execute(nullptr, nullptr, image.Code(), &result);
        _exit(4); // not reached: the fault ends the process
    }
    ChildResult r;
    int status = 0;
    // The child has to end before its output is read, or the text could be incomplete.
    waitpid(pid, &status, 0);
    r.exited = WIFEXITED(status);
    r.exitCode = r.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
    close(outFd);
    r.out = ReadFile(outPath);
    unlink(outPath);
    return r;
}

std::string MakeTempDir()
{
    char dir[] = "/tmp/qv_crash_dir_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
}

// rmdir works on empty directories only, so the dumps go first. Subdirectories are not handled;
// callers remove a nested directory before its parent.
void RemoveDir(const std::string& dir)
{
    for (const std::string& f : DumpsIn(dir)) unlink((dir + "/" + f).c_str());
    rmdir(dir.c_str());
}

// --- reading a dump back ------------------------------------------------------

struct Dump {
    std::string bytes;
    template <typename T>
    T At(uint64_t offset) const
    {
        // A read past the end gives zero, so a file cut short shows up as wrong values in the
        // checks. memcpy is used because a field may lie at an unaligned offset.
        T v{};
        if (offset + sizeof(T) <= bytes.size()) memcpy(&v, bytes.data() + offset, sizeof(T));
        return v;
    }
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams; // type -> (rva, size)
    // The version is in the low 16 bits of the second word; the stream count is at 8 and the
    // directory's offset at 12. A directory entry takes 12 bytes, holding type, size and offset in
    // that order, so entry 2 starts at dir + 24. One stream that reaches past the end of the file
    // fails the whole parse.
    bool Parse()
    {
        if (At<uint32_t>(0) != MD_SIGNATURE || (At<uint32_t>(4) & 0xFFFF) != MD_VERSION) return false;
        const uint32_t n = At<uint32_t>(8), dir = At<uint32_t>(12);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t e = dir + 12 * i;
            const uint32_t rva = At<uint32_t>(e + 8), size = At<uint32_t>(e + 4);
            // Added in 64 bits, since a 32-bit sum could wrap round to a small number and pass.
            if (uint64_t(rva) + size > bytes.size()) return false;
            // Keyed by type, so a repeated stream would replace the earlier entry.
            streams[At<uint32_t>(e)] = {rva, size};
        }
        return true;
    }
    // A string is stored as its length in bytes followed by two-byte characters: a name of 3
    // characters has length 6 and units at rva + 4, + 6 and + 8. Each unit is cut to one byte,
    // which suits ASCII paths.
    std::string String(uint32_t rva) const
    {
        std::string s;
        const uint32_t n = At<uint32_t>(rva);
        for (uint32_t i = 0; i < n / 2; ++i) s += char(At<uint16_t>(rva + 4 + 2 * i));
        return s;
    }
};

std::string SelfPath()
{
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Expects a dump that Parse has accepted. The stream offsets come from at(), which throws if a
// stream is absent.
void CheckDump(const Dump& d, bool full)
{
    EXPECT_EQ(d.At<uint64_t>(24), full ? MINIDUMP_KIND_FULL : MINIDUMP_KIND_NORMAL);
    for (uint32_t type : {MD_SYSTEM_INFO, MD_THREAD_LIST, MD_EXCEPTION, MD_MODULE_LIST, MD_MEMORY_LIST})
        EXPECT_EQ(d.streams.count(type), 1u) << type;
    EXPECT_EQ(d.streams.count(MD_MEMORY64_LIST), full ? 1u : 0u);

    const uint32_t sys = d.streams.at(MD_SYSTEM_INFO).first;
    EXPECT_EQ(d.At<uint16_t>(sys), 9);         // AMD64
    EXPECT_EQ(d.At<uint32_t>(sys + 20), 0x8201u); // Linux

    const uint32_t ex = d.streams.at(MD_EXCEPTION).first;
    EXPECT_EQ(d.At<uint32_t>(ex + 8), uint32_t(SIGSEGV));
    EXPECT_EQ(d.At<uint64_t>(ex + 48), reinterpret_cast<uint64_t>(Guard())); // the data address written to

    const uint32_t threads = d.streams.at(MD_THREAD_LIST).first;
    ASSERT_EQ(d.At<uint32_t>(threads), 1u);
    // The list is a 4-byte count followed by the thread records, so the first record starts at
    // threads + 4. Within it, the size of the saved registers is at 40 and their file offset at
    // 44.
    const uint32_t ctx = d.At<uint32_t>(threads + 4 + 44);
    EXPECT_EQ(d.At<uint32_t>(threads + 4 + 40), MD_CONTEXT_AMD64_SIZE);
    const uint64_t rip = d.At<uint64_t>(ctx + 248), rsp = d.At<uint64_t>(ctx + 152);
    // The exception stream has its own copy of the faulting address. Equal values show that the
    // saved registers are those at the fault and not those of the handler.
    EXPECT_EQ(rip, d.At<uint64_t>(ex + 24));
    // The stack pointer lies inside the saved stack, which the memory list
    // names and the file holds.
    const uint64_t stackStart = d.At<uint64_t>(threads + 4 + 24);
    const uint32_t stackSize = d.At<uint32_t>(threads + 4 + 32), stackRva = d.At<uint32_t>(threads + 4 + 36);
    EXPECT_GE(rsp, stackStart);
    EXPECT_LT(rsp, stackStart + stackSize);
    EXPECT_LE(uint64_t(stackRva) + stackSize, d.bytes.size());
    const uint32_t mem = d.streams.at(MD_MEMORY_LIST).first;
    ASSERT_EQ(d.At<uint32_t>(mem), 1u);
    // The first memory range follows the 4-byte count and must start where the thread record says
    // its stack does.
    EXPECT_EQ(d.At<uint64_t>(mem + 4), stackStart);

    // The faulting instruction lies in one of the listed modules: this test
    // program.
    const uint32_t mods = d.streams.at(MD_MODULE_LIST).first;
    bool selfListed = false, ripInModule = false;
    for (uint32_t i = 0; i < d.At<uint32_t>(mods); ++i) {
        // Module records are 108 bytes long and follow a 4-byte count, so record 1 starts at mods
        // + 112.
        const uint32_t m = mods + 4 + 108 * i;
        const uint64_t base = d.At<uint64_t>(m), size = d.At<uint32_t>(m + 8);
        const std::string name = d.String(d.At<uint32_t>(m + 20));
        if (name == SelfPath()) selfListed = true;
        if (rip >= base && rip < base + size && name == SelfPath()) ripInModule = true;
    }
    EXPECT_TRUE(selfListed);
    EXPECT_TRUE(ripInModule);

    if (full) {
        const uint32_t m64 = d.streams.at(MD_MEMORY64_LIST).first;
        // The list holds the number of ranges, the file offset of their data and then 16-byte
        // entries of start address and size, which puts the first size at 24. The data lies back
        // to back up to the end of the file: with base 1000 and ranges of 4096 and 8192 bytes, the
        // file would be 13288 bytes long.
        const uint64_t count = d.At<uint64_t>(m64), base = d.At<uint64_t>(m64 + 8);
        uint64_t total = 0;
        for (uint64_t i = 0; i < count; ++i) total += d.At<uint64_t>(m64 + 24 + 16 * i);
        EXPECT_GT(count, 0u);
        EXPECT_EQ(base + total, d.bytes.size());
    }
}

TEST(CrashTest, DumpPathAndUuid)
{
    // 36 characters and the terminating zero.
    char uuid[37];
    Crash_NewUuid(uuid);
    // The fixed 4 and the group [89ab] are the version and variant digits of a random UUID.
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << uuid;
    char other[37];
    Crash_NewUuid(other);
    EXPECT_STRNE(uuid, other);

    const struct {
        const char* dir;
        const char* expected;
    } cases[] = {{"/tmp/dumps/", "/tmp/dumps/U.dmp"}, {"/tmp/dumps", "/tmp/dumps/U.dmp"},
                 {"C:\\dumps\\", "C:\\dumps\\U.dmp"}, {"", "/U.dmp"}};
    // A separator is added unless the directory already ends in a slash or backslash. An empty
    // directory gets one too, which gives a path in the root.
    for (const auto& c : cases) {
        char path[64];
        EXPECT_TRUE(Crash_DumpPath(path, sizeof path, c.dir, "U"));
        EXPECT_STREQ(path, c.expected);
    }
    char small[8];
    // A path that does not fit is reported as false, yet the buffer holds a terminated beginning
    // of it: 7 characters in 8 bytes.
    EXPECT_FALSE(Crash_DumpPath(small, sizeof small, "/tmp/dumps", "U"));
    EXPECT_EQ(strlen(small), 7u);
}

TEST(CrashTest, WithoutTheOptionNothingIsInstalled)
{
    // Default options leave crashDump off. The call can run in the test process itself, because no
    // handler may result from it.
    CommandLineOptions options;
    Crash_Install(options, "/tmp");
    EXPECT_FALSE(Crash_IsInstalled());
}

TEST(CrashTest, HeadlessFaultPrintsStackWritesOneDumpAndExitsWithOne)
{
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "normal");
        const std::string dir = MakeTempDir();
        // The -minidumpdir directory does not exist yet: the handler makes it.
        const std::string dumpDir = dir + "/dumps";
        // The destructor also runs when an ASSERT leaves the test early. The inner directory goes
        // first, since the outer one must be empty for rmdir.
        struct Cleanup {
            std::string dir, dumps;
            ~Cleanup()
            {
                RemoveDir(dumps);
                rmdir(dir.c_str());
            }
        } cleanup{dir, dumpDir};
        CommandLineOptions options;
        options.crashDump = true;
        options.fullCrashDump = full;
        // Borrowed from dumpDir and set back to null once the child has ended, so options does not
        // keep text it does not own.
        options.dumpDirectory = const_cast<char*>(dumpDir.c_str());
        // The save area passed here does not exist, so a dump found in dumpDir also shows which of
        // the two directories was used.
        const ChildResult r = CrashInChild(options, "/nonexistent-save-area");
        options.dumpDirectory = nullptr;

        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        const std::vector<std::string> dumps = DumpsIn(dumpDir);
        ASSERT_EQ(dumps.size(), 1u) << r.out;
        // Cuts off the four characters of ".dmp", leaving the UUID that the printed text must
        // repeat.
        const std::string uuid = dumps[0].substr(0, dumps[0].size() - 4);
        EXPECT_TRUE(std::regex_match(dumps[0], std::regex("[0-9a-f-]{36}\\.dmp")));
        const std::string expected = "\nException detected during headless!\n"
                                     "QVL stack frame is!\n"
                                     "qvrun_main\n"
                                     "CreateMiniDump called...\n"
                                     "minidump - " + uuid + "\n"
                                     "Minidump created.\n"
                                     "Minidump filepath is " + dumpDir + "/" + dumps[0] + ".\n";
        // Just the beginning is compared literally, because the line after it holds an address
        // that varies. The code there, 0000000b, is 11 in hexadecimal, the number of SIGSEGV.
        EXPECT_EQ(r.out.substr(0, expected.size()), expected);
        EXPECT_TRUE(std::regex_search(r.out, std::regex("Exception happened code=0000000b address=0x[0-9a-f]+\n$")))
            << r.out;

        // The dump holds the process's memory: only the user may read it.
        struct stat st {};
        ASSERT_EQ(stat((dumpDir + "/" + dumps[0]).c_str(), &st), 0);
        // The mask drops the file type bits of st_mode and keeps the permissions.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(stat(dumpDir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        Dump d;
        d.bytes = ReadFile(dumpDir + "/" + dumps[0]);
        ASSERT_TRUE(d.Parse());
        CheckDump(d, full);
    }
}

// Before the game is loaded the save area is unknown and dumps go to the
// working directory; once it is published the handler, reading it at fault
// time, writes there.
TEST(CrashTest, DumpGoesToTheSaveAreaKnownAtFaultTime)
{
    const std::string work = MakeTempDir(), save = MakeTempDir() + "/area/";
    struct Cleanup {
        std::string work, save;
        ~Cleanup()
        {
            RemoveDir(work);
            RemoveDir(save);
            // Cuts the six characters of "/area/" to get back to the temporary directory that
            // contains the area.
            rmdir(save.substr(0, save.size() - 6).c_str());
        }
    } cleanup{work, save};
    CommandLineOptions options;
    options.crashDump = true;

    // The directory change happens in the child, so the parent's working directory stays as it
    // was.
    ChildResult r = CrashInChild(options, nullptr, [&] { EXPECT_EQ(chdir(work.c_str()), 0); });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(DumpsIn(work).size(), 1u) << r.out;

    // The handler was installed without a save directory and is given one afterwards, so the dump
    // can land there only if the current value is used.
    r = CrashInChild(options, nullptr, [&] { Crash_SetSaveDirectory(save.c_str()); });
    EXPECT_EQ(r.exitCode, 1);
    const std::vector<std::string> dumps = DumpsIn(save);
    ASSERT_EQ(dumps.size(), 1u) << r.out;
    EXPECT_NE(r.out.find("Minidump filepath is " + save + dumps[0] + ".\n"), std::string::npos) << r.out;
    struct stat st {};
    ASSERT_EQ(stat((save + dumps[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // -minidumpdir wins over the save area; an emptied save area falls back
    // to the working directory.
    const std::string chosen = work + "/chosen";
    options.dumpDirectory = const_cast<char*>(chosen.c_str());
    r = CrashInChild(options, save.c_str());
    options.dumpDirectory = nullptr;
    EXPECT_EQ(DumpsIn(chosen).size(), 1u) << r.out;
    // Still the one dump from before, so the run with a chosen directory wrote nothing to the save
    // area.
    EXPECT_EQ(DumpsIn(save).size(), 1u);
    RemoveDir(chosen);
    r = CrashInChild(options, save.c_str(), [&] {
        Crash_SetSaveDirectory("");
        EXPECT_EQ(chdir(work.c_str()), 0);
    });
    // One dump is from the first run and one from this run, after the save directory was emptied.
    EXPECT_EQ(DumpsIn(work).size(), 2u) << r.out;
    EXPECT_EQ(DumpsIn(save).size(), 1u);
}

// The debugger opens a dump and sees the signal on the faulting thread.
TEST(CrashTest, DebuggerReadsTheDump)
{
    if (access("/usr/bin/lldb", X_OK) != 0) GTEST_SKIP() << "lldb is not installed";
    const std::string dir = MakeTempDir();
    struct Cleanup {
        std::string dir;
        ~Cleanup() { RemoveDir(dir); }
    } cleanup{dir};
    CommandLineOptions options;
    options.crashDump = true;
    options.dumpDirectory = const_cast<char*>(dir.c_str());
    const ChildResult r = CrashInChild(options, nullptr);
    options.dumpDirectory = nullptr;
    const std::vector<std::string> dumps = DumpsIn(dir);
    ASSERT_EQ(dumps.size(), 1u) << r.out;
    Dump d;
    d.bytes = ReadFile(dir + "/" + dumps[0]);
    ASSERT_TRUE(d.Parse());

    // The debugger runs in batch mode on the dump as a core file, and timeout ends it after 120
    // seconds so that it cannot hang the test.
    const std::string cmd = "timeout 120 /usr/bin/lldb -b -c '" + dir + "/" + dumps[0] +
                            "' -o 'thread list' -o 'register read rip' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    EXPECT_NE(out.find("SIGSEGV"), std::string::npos) << out;
    char rip[32];
    // Builds the text the debugger should print, padded to 16 digits. The 48 is the 4-byte thread
    // count plus 44, where the first record keeps the offset of its registers; rip is at 248
    // within them.
    snprintf(rip, sizeof rip, "rip = 0x%016llx",
             static_cast<unsigned long long>(
                 d.At<uint64_t>(d.At<uint32_t>(d.streams.at(MD_THREAD_LIST).first + 48) + 248)));
    EXPECT_NE(out.find(rip), std::string::npos) << out;
}

TEST(CrashTest, UnwritableDirectoryIsReportedAndStillExitsWithOne)
{
    CommandLineOptions options;
    options.crashDump = true;
    // Directories cannot be created under /proc, even by root, so opening the dump file has to
    // fail.
    const ChildResult r = CrashInChild(options, "/proc/no-such-dir");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("CreateFile /proc/no-such-dir/[0-9a-f-]{36}\\.dmp failed\\. "
                                                    "Error: [0-9]+ \n")))
        << r.out;
    // A failed dump does not cut the report short: the line naming the signal is still printed.
    EXPECT_NE(r.out.find("Exception happened code=0000000b"), std::string::npos);
}

TEST(CrashTest, RuntimeErrorHookPrintsAndExitsWithOne)
{
    char outPath[] = "/tmp/qv_crash_out_XXXXXX";
    const int outFd = mkstemp(outPath);
    ASSERT_GE(outFd, 0);
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, STDOUT_FILENO);
        // The hook ends the child itself with status 1, so no _exit follows here.
        Runner_RuntimeErrorHook(3, "render.cpp", 77, "qvrunner");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(outFd);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The whole output is compared, so a trailing newline or further text would fail the test.
    EXPECT_EQ(ReadFile(outPath), "Error type 3 at render.cpp line 77 in qvrunner");
    unlink(outPath);
}

} // namespace
