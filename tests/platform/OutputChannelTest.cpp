#include "Platform/OutputChannel.h"

#include "Platform/ErrorHook.h"
#include "Platform/MemoryManager.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string g_stdout;
void CaptureStdout(const char* text, size_t len) { g_stdout.append(text, len); }

std::vector<std::string> g_sinkLines;
void Sink(const char* text) { g_sinkLines.emplace_back(text); }

class OutputChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_stdout.clear();
        g_sinkLines.clear();
        Output::SetStdoutSink(CaptureStdout);
        Output::SetCaptureEnabled(true);
        Output::TakeCapture();
    }
    void TearDown() override
    {
        Output::SetStdoutSink(nullptr);
        Output::SetLineSink(nullptr);
        Output::SetLogFile(0, nullptr);
        Output::SetLogFile(1, nullptr);
    }
};

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

TEST_F(OutputChannelTest, LineEndsFoldOnStandardOutputOnly)
{
    const char* text = "a\r\nb\n\rc\rd\ne";
    g_MainOutput.Output("%s", text);
    EXPECT_EQ(g_stdout, "a\nb\nc\rd\ne");
    // The capture and the sink see the message as formatted.
    EXPECT_EQ(Output::TakeCapture(), text);
}

TEST_F(OutputChannelTest, MessagesAreCutAt4095Characters)
{
    std::string big(5000, 'x');
    Output::SetLineSink(Sink);
    g_DebugOutput.Output("%s", big.c_str());
    ASSERT_EQ(g_sinkLines.size(), 1u);
    EXPECT_EQ(g_sinkLines[0].size(), 4095u);
    EXPECT_EQ(g_stdout.size(), 4095u);
}

TEST_F(OutputChannelTest, NullFormatWritesNothing)
{
    Output::SetLineSink(Sink);
    g_MainOutput.Output(nullptr);
    EXPECT_TRUE(g_stdout.empty());
    EXPECT_TRUE(g_sinkLines.empty());
    EXPECT_EQ(Output::CaptureLength(), 0u);
}

TEST_F(OutputChannelTest, CaptureRefusesAMessageThatExactlyFillsTheRoom)
{
    // Fill to 32000 bytes, leaving 767 below the 0x7fff limit.
    std::string chunk(4000, 'c');
    for (int i = 0; i < 8; ++i) g_MainOutput.Output("%s", chunk.c_str());
    ASSERT_EQ(Output::CaptureLength(), 32000u);
    std::string exact(0x7fff - 32000, 'e');
    g_MainOutput.Output("%s", exact.c_str());
    EXPECT_EQ(Output::CaptureLength(), 32000u) << "strict comparison: exact fit is not captured";
    std::string shorter(0x7fff - 32000 - 1, 's');
    g_MainOutput.Output("%s", shorter.c_str());
    EXPECT_EQ(Output::CaptureLength(), 0x7fffu - 1);
    // Capture off: nothing more is appended, standard output still gets it.
    Output::TakeCapture();
    Output::SetCaptureEnabled(false);
    g_MainOutput.Output("late\n");
    EXPECT_EQ(Output::CaptureLength(), 0u);
    EXPECT_NE(g_stdout.find("late\n"), std::string::npos);
}

TEST_F(OutputChannelTest, LogFilesFollowTheirOwnChannel)
{
    char dir[] = "/tmp/qvlogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string mainLog = std::string(dir) + "/main.log";
    std::string debugLog = std::string(dir) + "/debug.log";

    g_MainOutput.Output("before\n");  // no file option yet: nothing written
    Output::SetLogFile(0, mainLog.c_str());
    g_MainOutput.Output("main %d\n", 1);
    g_DebugOutput.Output("debug %d\n", 2);
    g_MainOutput.Output("main %d\n", 3);
    EXPECT_EQ(ReadFile(mainLog), "main 1\nmain 3\n");
    EXPECT_FALSE(std::ifstream(debugLog).good());

    Output::SetLogFile(1, debugLog.c_str());
    g_DebugOutput.Output("debug %d\r\n", 4);
    EXPECT_EQ(ReadFile(debugLog), "debug 4\r\n") << "files receive the text unfolded";
    unlink(mainLog.c_str());
    unlink(debugLog.c_str());
    rmdir(dir);
}

// Output from inside output: a line sink that prints, a sink whose failed
// allocation prints the memory report and the error, a sink that changes the
// channel settings. None may hang, so each runs in a child process that is
// killed after ten seconds; the child exits 0 when its checks pass.
namespace {

int g_sinkCalls = 0;
std::vector<std::string> g_reported;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void LoggingSink(const char* text)
{
    ++g_sinkCalls;
    g_sinkLines.emplace_back(text);
    g_DebugOutput.Output("sink saw %zu bytes\n", strlen(text));
}

void FailingSink(const char*)
{
    ++g_sinkCalls;
    void* p = MemoryManager::Alloc(uint64_t(1) << 63, __FILE__, __LINE__, false);
    if (p != nullptr) MemoryManager::Free(p);
}

void SettingsSink(const char*)
{
    ++g_sinkCalls;
    g_reported.push_back(Output::TakeCapture());
    Output::SetLineSink(nullptr);
}

void Report(const char* text) { g_reported.emplace_back(text); }

} // namespace

TEST_F(OutputChannelTest, OutputFromInsideOutputNeverHangs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A sink that logs: its line reaches the other stages, not the sink again.
    EXPECT_EXIT(
        {
            alarm(10);
            Output::SetLineSink(LoggingSink);
            g_MainOutput.Output("outer\n");
            g_MainOutput.Output("second\n");
            const std::string captured = Output::TakeCapture();
            // The inner line reaches each stage as it runs: the capture after
            // the outer line, standard output before it.
            const bool ok = g_sinkCalls == 2 && g_sinkLines[0] == "outer\n" && g_sinkLines[1] == "second\n" &&
                            g_stdout == "sink saw 6 bytes\nouter\nsink saw 7 bytes\nsecond\n" &&
                            captured == "outer\nsink saw 6 bytes\nsecond\nsink saw 7 bytes\n";
            if (!ok) fprintf(stderr, "calls %d stdout [%s] capture [%s]\n", g_sinkCalls, g_stdout.c_str(), captured.c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // A sink whose allocation fails: the memory report goes out on the main
    // channel and the error reaches the reporter.
    EXPECT_EXIT(
        {
            alarm(10);
            Platform_SetErrorReporter(Report);
            Output::SetLineSink(FailingSink);
            g_MainOutput.Output("line\n");
            const bool ok = g_sinkCalls == 1 && Has(g_stdout, "line\n") && Has(g_stdout, "Peak memory used = ") &&
                            g_reported.size() == 1 && Has(g_reported[0], "Memory allocation failed");
            if (!ok) fprintf(stderr, "calls %d stdout [%s]\n", g_sinkCalls, g_stdout.c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The same with the default reporter, which prints the error and ends
    // the process with code 1.
    EXPECT_EXIT(
        {
            alarm(10);
            Output::SetStdoutSink(nullptr);
            Output::SetLineSink(FailingSink);
            g_MainOutput.Output("line\n");
            _exit(0);
        },
        testing::ExitedWithCode(1), "");
    // A sink that takes the capture and removes itself.
    EXPECT_EXIT(
        {
            alarm(10);
            Output::SetLineSink(SettingsSink);
            g_MainOutput.Output("first\n");
            g_MainOutput.Output("second\n");
            const bool ok = g_sinkCalls == 1 && g_reported.size() == 1 && g_reported[0] == "first\n" &&
                            Output::TakeCapture() == "second\n" && g_stdout == "first\nsecond\n";
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Crc32Test, TableMatchesZlibAndBuildingTwiceChangesNothing)
{
    CRC32_InitTable();
    const uint32_t* t = CRC32_Table();
    const z_crc_t* z = get_crc_table();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], z[i]) << i;
    CRC32_InitTable();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(CRC32_Table()[i], z[i]) << i;
    const char* s = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(CRC32_Update(0, s, strlen(s)), 0x414FA339u);
    EXPECT_EQ(CRC32_Update(0, s, strlen(s)), crc32(0, reinterpret_cast<const Bytef*>(s), strlen(s)));
}

TEST(SprintfS, ReportsOverflowAsFailure)
{
    char buf[8];
    EXPECT_EQ(sprintf_s(buf, sizeof buf, "%d", 1234567), 7);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(sprintf_s(buf, sizeof buf, "%d", 12345678), -1);
    EXPECT_EQ(sprintf_s(buf, 0, "x"), -1);
}
