// The profiler's call tree, its overhead accounting, the profile block and
// the text report, driven in-process with a scripted clock.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Profiler.h"
#include "tests/TempFolder.h"

namespace {

// Each read takes the next scripted time; with nothing scripted, the last.
std::deque<int64_t> s_times;
int64_t s_last = 1000;
int64_t ScriptedNow()
{
    if (!s_times.empty()) {
        s_last = s_times.front();
        s_times.pop_front();
    }
    return s_last;
}
void At(std::initializer_list<int64_t> times) { s_times.insert(s_times.end(), times); }

class ProfilerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Profiler_Reset();
        g_ProfilerServices = ProfilerServices{};
        g_ProfilerServices.now = ScriptedNow;
        s_times.clear();
        s_last = 1000;
    }
    void TearDown() override
    {
        Profiler_Reset();
        g_ProfilerServices = ProfilerServices{};
    }
    // Started without a report, then asked for (as the debugger does).
    static void StartWanted()
    {
        Profiler_Start(nullptr, 0);
        g_Profiler.wanted = true;
    }
    static const ProfilerNode& Node(int32_t i) { return g_Profiler.nodes.at(static_cast<size_t>(i)); }
    static uint32_t Key(int32_t kind, int32_t index) { return (uint32_t(kind) << 28) | uint32_t(index); }
};

std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> w(bytes.size() / 4);
    memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

} // namespace

// Nodes nest under their caller; the same (kind, index) under two parents is
// two nodes, under one parent one node whatever the number of calls.
TEST_F(ProfilerTest, NestingAndTheSameNodeUnderTwoParents)
{
    StartWanted();
    Profiler_BeginFrame();
    ASSERT_TRUE(g_ProfilerOn);
    Profiler_Push(PROFILER_KIND_CODE, 7);     // script 7
    Profiler_Push(PROFILER_KIND_BUILTIN, 42); //   builtin 42
    Profiler_Pop();
    Profiler_Push(PROFILER_KIND_BUILTIN, 42); //   builtin 42 again: same node
    Profiler_Pop();
    Profiler_Pop();
    Profiler_Push(PROFILER_KIND_CODE, 8);     // script 8
    Profiler_Push(PROFILER_KIND_BUILTIN, 42); //   builtin 42 under another parent
    Profiler_Pop();
    Profiler_Pop();
    Profiler_EndFrame();

    ASSERT_EQ(g_Profiler.nodes.size(), 5u);
    EXPECT_EQ(Node(1).key, Key(1, 7));
    EXPECT_EQ(Node(2).key, Key(0, 42));
    EXPECT_EQ(Node(3).key, Key(1, 8));
    EXPECT_EQ(Node(4).key, Key(0, 42));
    EXPECT_EQ(Node(0).firstChild, 1);
    EXPECT_EQ(Node(1).nextSibling, 3);
    EXPECT_EQ(Node(1).firstChild, 2);
    EXPECT_EQ(Node(3).firstChild, 4);
    EXPECT_EQ(Node(2).calls, 2u);
    EXPECT_EQ(Node(4).calls, 1u);
    EXPECT_EQ(Node(1).calls, 1u);
    EXPECT_EQ(g_Profiler.frames, 1);
    EXPECT_EQ(g_Profiler.currentNode, 0);
}

// The time spent inside pushes is left out of every open node and of the
// frame: the outer node does not pay for the inner push.
TEST_F(ProfilerTest, PushBookkeepingIsExcluded)
{
    StartWanted();
    At({100});
    Profiler_BeginFrame();    // frame starts at 100
    At({100, 102});           // push A costs 2
    Profiler_Push(PROFILER_KIND_SECTION, PROF_DO_A_STEP);
    At({110, 113});           // push B costs 3
    Profiler_Push(PROFILER_KIND_BUILTIN, 5);
    At({120});
    Profiler_Pop();           // B: 120 - 110 less its own push
    At({130});
    Profiler_Pop();           // A: 30 less both pushes
    At({140});
    Profiler_EndFrame();      // frame: 40 less both pushes
    EXPECT_EQ(Node(2).total, 7u);
    EXPECT_EQ(Node(1).total, 25u);
    EXPECT_EQ(Node(1).frameTime, 25u);
    EXPECT_EQ(g_Profiler.overhead, 5);
    EXPECT_EQ(g_Profiler.frameTotal, 35u);

    // The next frame remembers the overhead for the pacing and starts afresh.
    At({200});
    Profiler_BeginFrame();
    EXPECT_EQ(g_Profiler.previousOverhead, 5);
    EXPECT_EQ(g_Profiler.overhead, 0);
    EXPECT_EQ(g_Profiler.frameToFrameTotal, 100u);
}

// Scopes close what they opened on every exit path, including nodes opened
// inside them and left open; a stray pop never breaks the tree; nothing opens
// while profiling is off.
TEST_F(ProfilerTest, ScopesUnmatchedPopsAndTheOffState)
{
    StartWanted();
    Profiler_BeginFrame();
    try {
        ProfilerScope outer(PROFILER_KIND_SECTION, PROF_DRAW_ROOM);
        Profiler_Push(PROFILER_KIND_CODE, 3); // its frame is abandoned by the throw
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(Profiler_Depth(), 0);
    EXPECT_EQ(Node(1).calls, 1u);
    EXPECT_EQ(Node(2).calls, 1u);
    Profiler_Pop();
    Profiler_PopTo(-3);
    EXPECT_EQ(g_Profiler.currentNode, 0);
    Profiler_EndFrame();

    g_Profiler.wanted = false;
    Profiler_BeginFrame();
    EXPECT_FALSE(g_ProfilerOn);
    EXPECT_EQ(g_Profiler.frameStart, 0);
    {
        ProfilerScope off(PROFILER_KIND_SECTION, PROF_DRAW_ROOM);
    }
    EXPECT_EQ(g_Profiler.nodes.size(), 3u);

    // A halted game is not profiled even while wanted.
    g_Profiler.wanted = true;
    g_ProfilerServices.halted = [] { return true; };
    Profiler_BeginFrame();
    EXPECT_FALSE(g_ProfilerOn);
}

// The profile block: nothing while a frame is open (and nothing lost), the
// node table once frames closed, then a reset tree; a tree of only the root
// writes n = 1 without entries.
TEST_F(ProfilerTest, ProfileBlockAndReset)
{
    StartWanted();
    At({1000});
    Profiler_BeginFrame();
    At({1000, 1000});
    Profiler_Push(PROFILER_KIND_CODE, 9);
    At({1500});
    Profiler_Pop();
    std::vector<uint8_t> reply;
    Profiler_WriteFrames(&reply);
    EXPECT_EQ(Words(reply), std::vector<uint32_t>{0});
    At({3000});
    Profiler_EndFrame();

    reply.clear();
    Profiler_WriteFrames(&reply);
    std::vector<uint32_t> w = Words(reply);
    ASSERT_EQ(w.size(), 5u + 2 * 5 + 1);
    EXPECT_EQ(w[0], 1u);
    float frameMs;
    memcpy(&frameMs, &w[1], 4);
    EXPECT_FLOAT_EQ(frameMs, 2.0f);
    EXPECT_EQ(w[4], 2u);
    // Root, then the code node: index + kind x 100000, calls, total, links.
    EXPECT_EQ((std::vector<uint32_t>(w.begin() + 5, w.begin() + 10)), (std::vector<uint32_t>{0, 0, 0, 1, 0xFFFFFFFFu}));
    EXPECT_EQ((std::vector<uint32_t>(w.begin() + 10, w.begin() + 15)),
              (std::vector<uint32_t>{100009, 1, 500, 0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_EQ(w[15], 0u);
    EXPECT_EQ(g_Profiler.nodes.size(), 1u);
    EXPECT_EQ(g_Profiler.frames, 0);

    Profiler_BeginFrame();
    Profiler_EndFrame();
    reply.clear();
    Profiler_WriteFrames(&reply);
    w = Words(reply);
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(w[4], 1u);
    EXPECT_EQ(w[5], 0u);
}

// A bare report name goes to the save area, a path with a folder is kept.
TEST_F(ProfilerTest, ReportPathMapping)
{
    g_ProfilerServices.resolveSavePath = [](const char* name, std::string* out) {
        *out = std::string("/save/area/") + name;
        return true;
    };
    Profiler_Start("qv_profile.txt", 0);
    EXPECT_EQ(g_Profiler.dumpPath, "/save/area/qv_profile.txt");
    EXPECT_TRUE(g_Profiler.wanted);
    EXPECT_TRUE(Profiler_ShutdownDumpWanted());
    Profiler_Start("out/qv_profile.txt", 0);
    EXPECT_EQ(g_Profiler.dumpPath, "out/qv_profile.txt");
    Profiler_Start(nullptr, 0);
    EXPECT_FALSE(Profiler_ShutdownDumpWanted());
}

// The report merges nodes of one key into one row, sorts rows by time, names
// sections, builtins and code entries (and "<?>" for what has no name), and
// prints per-frame and per-call figures.
TEST_F(ProfilerTest, ReportRowsAndNames)
{
    TempFolder dir("qv_prof");
    const std::string path = dir.Path() + "report.txt";
    g_ProfilerServices.gameFilePath = [] { return "/games/qv_game.win"; };
    g_ProfilerServices.builtinName = [](int32_t id) -> const char* { return id == 42 ? "qv_builtin" : nullptr; };
    g_ProfilerServices.codeNames = [] { return std::vector<std::string>{"qv_code0", "qv_code1"}; };
    Profiler_Start(path.c_str(), 0);
    for (int frame = 0; frame < 2; ++frame) {
        const int64_t t = 10000 + frame * 10000;
        At({t});
        Profiler_BeginFrame();
        At({t, t});
        Profiler_Push(PROFILER_KIND_CODE, 0);
        At({t, t});
        Profiler_Push(PROFILER_KIND_BUILTIN, 42);
        At({t + 1000});
        Profiler_Pop();
        At({t + 4000});
        Profiler_Pop();
        At({t + 4000, t + 4000});
        Profiler_Push(PROFILER_KIND_CODE, 1);
        At({t + 4000, t + 4000});
        Profiler_Push(PROFILER_KIND_BUILTIN, 42);
        At({t + 6000});
        Profiler_Pop();
        At({t + 6000});
        Profiler_Pop();
        At({t + 6000, t + 6000});
        Profiler_Push(PROFILER_KIND_SECTION, PROF_DRAW_ROOM);
        At({t + 6500});
        Profiler_Pop();
        At({t + 6500, t + 6500});
        Profiler_Push(PROFILER_KIND_BUILTIN, 77); // no name
        At({t + 6600});
        Profiler_Pop();
        At({t + 8000});
        Profiler_EndFrame();
    }
    Profiler_DumpReport();
    const std::vector<std::string> lines = ReadLines(path);
    const std::vector<std::string> expected = {
        "/games/qv_game.win (Win32)",
        "Frame Count:                   2",
        "Frame total ms:                16",
        "Average frame time(ms):        8.00",
        "Average step time(ms):         0.00",
        "",
        "CALL                                               MS/FRAME     MS/CALL      CALLS/FRAME",
        // 4 ms + 2 ms a frame, 3 ms + 2 ms in the builtin across two parents.
        "qv_code0                                           4.000        4.000        1.000",
        "qv_builtin                                         3.000        1.500        2.000",
        "qv_code1                                           2.000        2.000        1.000",
        "[DrawRoom]                                         0.500        0.500        1.000",
        "<?>                                                0.100        0.100        1.000",
    };
    EXPECT_EQ(lines, expected);
    // Dumping reads the counters without resetting them.
    EXPECT_EQ(g_Profiler.frames, 2);
}

// A report of no profiled frames (a game that ends in its first frame)
// prints zero averages, not NaN or infinity.
TEST_F(ProfilerTest, ReportOfNoFrames)
{
    TempFolder dir("qv_prof");
    const std::string path = dir.Path() + "empty.txt";
    Profiler_Start(path.c_str(), 0);
    Profiler_BeginFrame();
    Profiler_Push(PROFILER_KIND_BUILTIN, 1); // still open: 0 calls
    Profiler_DumpReport();
    const std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[3], "Average frame time(ms):        0.00");
    EXPECT_EQ(lines[4], "Average step time(ms):         0.00");
    EXPECT_EQ(lines[7], "<?>                                                0.000        0.000        0.000");
}

// With an interval the first report comes more than the interval after the
// first profiled frame; a report that cannot be opened is skipped.
TEST_F(ProfilerTest, ReportInterval)
{
    TempFolder dir("qv_prof");
    const std::string path = dir.Path() + "every5.txt";
    Profiler_Start(path.c_str(), 5);
    auto frameAt = [](int64_t t) {
        At({t});
        Profiler_BeginFrame();
        At({t});
        Profiler_EndFrame();
    };
    frameAt(1000000);
    frameAt(6000000); // exactly 5 s later: not yet
    EXPECT_FALSE(std::ifstream(path).good());
    frameAt(6000001);
    EXPECT_TRUE(std::ifstream(path).good());
    EXPECT_EQ(g_Profiler.lastDumpTime, 6000001);

    g_Profiler.dumpPath = dir.Path() + "missing/folder/x.txt";
    frameAt(12000000);
    EXPECT_FALSE(std::ifstream(g_Profiler.dumpPath).good());
}
