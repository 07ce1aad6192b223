// Finding the game: the default "data.win" beside the executable, "-game",
// the message and exit when no game can be read, "options.ini" with the INI
// grammar it is read with, and the settings it applies before graphics.
#include "runner/FindGame.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "host/dialog/MessageBox.h"
#include "runner/CommandLine.h"
#include "data/files/Ini.h"
#include "runner/LoadGameData.h"
#include "tests/TempFolder.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/VMExec.h"

namespace fs = std::filesystem;

namespace {

std::string g_log;
// Message texts in the order they were shown. Recording them keeps a test from waiting for someone
// to press a button.
std::vector<std::string> g_boxes;
// Library and argument of each call, in call order, so the test can compare order as well as
// content.
std::vector<std::pair<std::string, std::string>> g_preGraphics;

// Thrown in place of ending the process, so a test can see the exit code and carry on.
struct ExitCalled {
    int code;
};

void Capture(const char* text, size_t len) { g_log.append(text, len); }
// Drops the title and answers OK at once.
int RecordBox(const char*, const char* text)
{
    g_boxes.push_back(text);
    return host::MB_RESULT_OK;
}
// The exception leaves RunnerLoadGame at the point where the process would have ended, and Load in
// the fixture catches it.
[[noreturn]] void ThrowExit(int code) { throw ExitCalled{code}; }
void RecordPreGraphics(const char* library, const char* argument) { g_preGraphics.emplace_back(library, argument); }

// A failed ASSERT returns from this helper only; the calling test continues, marked as failed.
void WriteFile(const fs::path& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Builds an otherwise empty game. The instance id changes the bytes but not the size, which lets a
// test tell two games of equal length apart.
std::string GameBytes(uint32_t lastInstanceId)
{
    qvgame::GameWriter g;
    g.general.lastInstanceId = lastInstanceId;
    std::vector<uint8_t> out;
    std::vector<std::string> errors;
    EXPECT_TRUE(g.Build(out, errors)) << (errors.empty() ? "" : errors[0]);
    return std::string(out.begin(), out.end());
}

// Gives each test its own folder and replaces the sink, the message box, the exit and the
// pre-graphics call with recorders. The runner keeps its state in globals, so both SetUp and
// TearDown clear it.
class FindGameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qv_findgame_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        g_log.clear();
        g_boxes.clear();
        g_preGraphics.clear();
        Output::SetStdoutSink(Capture);
        host::SetMessageBoxImpl(RecordBox);
        RunnerLoadGame_SetExitHook(ThrowExit);
        Runner_SetPreGraphicsInit(RecordPreGraphics);
        Runner_FreeCommandLine();
        Runner_ResetGameFiles();
        // options.ini can change these globals and the two reset calls above are not relied on for
        // them, so they are set by hand.
        g_Trace = false;
        g_DebuggerIdeHost.clear();
        g_DebuggerIdePort = 0;
        g_OptionsVertexBufferMethod = 0;
    }
    void TearDown() override
    {
        // The game files and command line go first, and then the hooks are cleared, so nothing in
        // a later test calls into this one's recorders.
        Runner_ResetGameFiles();
        Runner_FreeCommandLine();
        Runner_SetCommandLineText(nullptr);
        Runner_SetPreGraphicsInit(nullptr);
        RunnerLoadGame_SetExitHook(nullptr);
        host::SetMessageBoxImpl(nullptr);
        Output::SetStdoutSink(nullptr);
        g_Trace = false;
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Parses a command line, as the entry does after the default game file.
    void Parse(const std::string& arguments)
    {
        // The word "runner" takes the place of the program name, so the arguments start where the
        // parser expects them.
        Runner_SetCommandLineText(("runner " + arguments).c_str());
        Runner_ParseCommandLine();
    }
    // RunnerLoadGame; the exit code when it ended the process, else -1.
    int Load()
    {
        // A load either returns true or ends in ThrowExit. The value -1 for "did not exit" stays
        // distinct from the exit code 1 of a failed load.
        try {
            EXPECT_TRUE(RunnerLoadGame());
        } catch (const ExitCalled& e) {
            return e.code;
        }
        return -1;
    }
    // A game with options.ini beside it, loaded.
    void LoadWithOptions(const std::string& ini)
    {
        // Both files must be in place before the load, because options.ini is looked for beside
        // the game while it runs. A test that wants command-line settings calls Parse before this.
        WriteFile(m_dir / "game.win", GameBytes(100000));
        WriteFile(m_dir / "options.ini", ini);
        Runner_SetPath(&g_RunnerOptions.gameFilePath, (m_dir / "game.win").c_str());
        ASSERT_EQ(Load(), -1);
    }

    fs::path m_dir;
};

// Only the last extension is replaced, so x.y.win becomes x.y.qbdebug, and a name without one
// simply gains it. Both '/' and '\\' count as separators when the folder is taken off.
TEST(FindGamePaths, OptionsAndDebugSymbolsBesideTheGame)
{
    struct Case {
        const char* game;
        const char* options;
        const char* symbols;
    };
    const Case cases[] = {
        {"C:/games/x.win", "C:/games/options.ini", "C:/games/x.qbdebug"},
        // The separator written is always '/'.
        {"C:\\games\\x.win", "C:\\games/options.ini", "C:\\games\\x.qbdebug"},
        {"/g/x.y.win", "/g/options.ini", "/g/x.y.qbdebug"},
        // No separator: no options file.
        {"x.win", "", "x.qbdebug"},
        // A dot in a directory name is not the file's extension.
        {"/tmp/a.b/data", "/tmp/a.b/options.ini", "/tmp/a.b/data.qbdebug"},
        {"/tmp/a.b/data.win", "/tmp/a.b/options.ini", "/tmp/a.b/data.qbdebug"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Runner_OptionsPath(c.game), c.options) << c.game;
        EXPECT_EQ(Runner_DebugSymbolsPath(c.game), c.symbols) << c.game;
    }
}

TEST(FindGamePaths, ExecutablePathIsThisTestProgram)
{
    const std::string exe = GetExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    // Tied to the name of the test program, so renaming that means changing this line.
    EXPECT_EQ(fs::path(exe).filename(), "qv_tests_runner");
    EXPECT_TRUE(fs::is_regular_file(exe));
}

TEST_F(FindGameTest, DataWinBesideTheExecutableIsTheDefault)
{
    // This file is never created; only its folder matters for finding data.win.
    const std::string exe = (m_dir / "runner").string();
    Runner_SetDefaultGameFileFrom(exe.c_str());
    EXPECT_EQ(g_RunnerOptions.gameFilePath, nullptr) << "no data.win: no game file known";

    const std::string game = GameBytes(100000);
    WriteFile(m_dir / "data.win", game);
    // The same call as before, now with data.win there, so the file's presence alone makes the
    // difference.
    Runner_SetDefaultGameFileFrom(exe.c_str());
    ASSERT_NE(g_RunnerOptions.gameFilePath, nullptr);
    EXPECT_EQ(std::string(g_RunnerOptions.gameFilePath), (m_dir / "data.win").string());

    ASSERT_EQ(Load(), -1);
    EXPECT_EQ(std::string(Runner_GetGamePath()), (m_dir / "data.win").string());
    EXPECT_EQ(Runner_GameImageSize(), game.size());
    // The game data is read straight from the loaded image, not from a copy, so the image must
    // stay alive as long as g_GameData is in use.
    EXPECT_EQ(g_GameData.Base(), Runner_GameImage());
    EXPECT_EQ(g_GameData.GetStatus(), GameData::Status::Ok);
    EXPECT_NE(g_log.find("Loaded File " + (m_dir / "data.win").string() + "(" + std::to_string(game.size()) + ")\n"),
              std::string::npos)
        << g_log;
    EXPECT_NE(g_log.find("Reading File " + (m_dir / "data.win").string() + " took "), std::string::npos);
    // The working directory keeps its closing separator, so a file name can be appended directly.
    EXPECT_STREQ(Runner_GetLoadWorkingDirectory(), (m_dir.string() + "/").c_str());
    // With a start position of 0, rfind can only match at the very beginning, so this checks that
    // it is the first line logged.
    EXPECT_EQ(g_log.rfind("RunnerLoadGame: " + (m_dir / "data.win").string() + "\n", 0), 0u) << g_log;
    EXPECT_NE(g_log.find("QBG Game launching. Game file: " + (m_dir / "data.win").string() + "\n"),
              std::string::npos);
    EXPECT_EQ(g_log.find("not in bundle"), std::string::npos);
}

TEST_F(FindGameTest, KnownGamePathBecomesItsFullPath)
{
    // Without a known path the call must leave the null pointer alone.
    Runner_MakeGamePathAbsolute();
    EXPECT_EQ(g_RunnerOptions.gameFilePath, nullptr);
    // "sub/.." cancels out, and the relative rest is joined to the current folder.
    Runner_SetPath(&g_RunnerOptions.gameFilePath, "sub/../rel.win");
    Runner_MakeGamePathAbsolute();
    ASSERT_NE(g_RunnerOptions.gameFilePath, nullptr);
    EXPECT_EQ(std::string(g_RunnerOptions.gameFilePath), (fs::current_path() / "rel.win").string());
}

TEST_F(FindGameTest, DashGameNamesAnotherGame)
{
    // A default game that would load, so the test fails if -game does not replace it.
    WriteFile(m_dir / "data.win", GameBytes(100000));
    const std::string other = GameBytes(123456);
    // With equal sizes, only the byte comparison at the end can show which game was read.
    ASSERT_EQ(other.size(), GameBytes(100000).size());
    WriteFile(m_dir / "other.win", other);
    // The default is set first and the command line parsed after it, so the later setting of the
    // path wins.
    Runner_SetDefaultGameFileFrom((m_dir / "runner").c_str());
    Parse("-game " + (m_dir / "other.win").string());
    ASSERT_EQ(Load(), -1);
    EXPECT_EQ(std::string(Runner_GetGamePath()), (m_dir / "other.win").string());
    ASSERT_EQ(Runner_GameImageSize(), other.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Runner_GameImage()), other.size()), other);
}

TEST_F(FindGameTest, UnreadableGameShowsTheMessageAndExits)
{
    const std::string missing = (m_dir / "missing.win").string();
    Runner_SetPath(&g_RunnerOptions.gameFilePath, missing.c_str());
    // The message is shown before the exit, so both can be checked after one load.
    EXPECT_EQ(Load(), 1);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], "Unable to find game!!: " + missing);
    EXPECT_NE(g_log.find("not in bundle\n"), std::string::npos);
    EXPECT_NE(g_log.find("FAILED to load File " + missing + "\n"), std::string::npos);
    EXPECT_EQ(Runner_GameImage(), nullptr);

    // A directory of that name is not a game either.
    g_boxes.clear();
    // Opening a directory for reading can succeed on Linux, so being able to open the path is not
    // proof of a game file.
    fs::create_directory(m_dir / "dir.win");
    Runner_ResetGameFiles();
    Runner_SetPath(&g_RunnerOptions.gameFilePath, (m_dir / "dir.win").c_str());
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(g_boxes.size(), 1u);

    // A FIFO is refused by its type instead of waiting for a writer, and an
    // options.ini that is one is passed over.
    g_boxes.clear();
    // Opening a FIFO for reading blocks until something opens it for writing. If the type were not
    // checked first, the test would hang here instead of failing.
    ASSERT_EQ(mkfifo((m_dir / "pipe.win").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((m_dir / "options.ini").c_str(), 0600), 0);
    Runner_ResetGameFiles();
    Runner_SetPath(&g_RunnerOptions.gameFilePath, (m_dir / "pipe.win").c_str());
    EXPECT_EQ(Load(), 1);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], "Unable to find game!!: " + (m_dir / "pipe.win").string());
    EXPECT_EQ(g_log.find("INIFile " + (m_dir / "options.ini").string() + " Exists"), std::string::npos);
    // Nor is a FIFO named data.win beside the executable taken as the default.
    ASSERT_EQ(mkfifo((m_dir / "data.win").c_str(), 0600), 0);
    // Clears the path left by the load above, so a null afterwards shows that the FIFO was not
    // picked up.
    Runner_FreeCommandLine();
    Runner_SetDefaultGameFileFrom((m_dir / "qvrunner").c_str());
    EXPECT_EQ(g_RunnerOptions.gameFilePath, nullptr);
}

TEST_F(FindGameTest, NoGamePathSaysWhatWasLookedFor)
{
    // No data.win beside the executable: the message names where it was looked for.
    const std::string exe = (m_dir / "bin" / "qvrunner").string();
    // The "bin" folder does not exist, so the lookup fails but its place is still remembered for
    // the message.
    Runner_SetDefaultGameFileFrom(exe.c_str());
    ASSERT_EQ(g_RunnerOptions.gameFilePath, nullptr);
    EXPECT_EQ(Load(), 1);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], "Unable to find game!!: " + (m_dir / "bin" / "data.win").string());
    // -game without a value.
    g_boxes.clear();
    // An empty path is not the same as a null one: null means no default was found, while empty
    // means -game came without a name, and each has its own message.
    Runner_SetPath(&g_RunnerOptions.gameFilePath, "");
    EXPECT_EQ(Load(), 1);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], "Unable to find game!!: -game was given without a file name");
}

TEST_F(FindGameTest, OptionsIniSettingsAreApplied)
{
    // Mixes the forms a hand-edited file may have: a byte order mark, CR LF line ends, spaces
    // around '=', a comment after a value and quoted values. The Trace value has a space before
    // the 1 and still counts as on. The pre-graphics keys are looked up in sections of any name.
    LoadWithOptions("\xEF\xBB\xBF"
                    "[Windows]\r\n"
                    "SleepMargin=-5\r\n"
                    "AlternateSyncMethod = 2 ; comment\r\n"
                    "VertexBufferMethod=3\r\n"
                    "[DEFAULT]\r\n"
                    "Debug=1\r\n"
                    "Trace=\" 1\"\r\n"
                    "debugIP=10.0.0.2:6510\r\n"
                    "[ext]\r\n"
                    "PreGraphicsInitFile=libpre.so\r\n"
                    "PreGraphicsInitArg=\"a # b\"\r\n"
                    "[noarg]\r\n"
                    "PreGraphicsInitFile=libother.so\r\n");
    const std::string ini = (m_dir / "options.ini").string();
    EXPECT_NE(g_log.find("Checking if INIFile exists at " + ini + "\n"), std::string::npos);
    EXPECT_NE(g_log.find("INIFile " + ini + " Exists, loading....\n"), std::string::npos);
    ASSERT_NE(g_OptionsFile, nullptr);
    EXPECT_EQ(g_RunnerOptions.sleepMargin, 0) << "-5 gives 0";
    // The file says 2; any value other than 0 turns the setting on.
    EXPECT_TRUE(g_RunnerOptions.alternateSync);
    EXPECT_EQ(g_OptionsVertexBufferMethod, 3);
    EXPECT_EQ(g_RunnerOptions.debugOverlayFlags, 0x40000002u);
    EXPECT_TRUE(g_Trace);
    EXPECT_EQ(g_DebuggerIdeHost, "10.0.0.2");
    EXPECT_EQ(g_DebuggerIdePort, 6510);
    EXPECT_NE(g_log.find("debugIP=10.0.0.2 Port=6510\n"), std::string::npos);
    // One call per section that names a library, in file order. The quotes keep the '#' in the
    // argument, and a section without an argument passes an empty string.
    const std::vector<std::pair<std::string, std::string>> expected = {{"libpre.so", "a # b"}, {"libother.so", ""}};
    EXPECT_EQ(g_preGraphics, expected);
}

TEST_F(FindGameTest, CommandLineSettingsAreNotOverridden)
{
    // Must run before the load, since the options file is applied during it and has to see which
    // settings the command line already made.
    Parse("-sleepmargin 3 -manualvsync -multivb");
    LoadWithOptions("[Windows]\nSleepMargin=7\nAlternateSyncMethod=0\nVertexBufferMethod=3\n"
                    "[DEFAULT]\nDebug=0\nTrace=0\n");
    // The command line's 3 stands against the file's 7, and -manualvsync against
    // AlternateSyncMethod=0.
    EXPECT_EQ(g_RunnerOptions.sleepMargin, 3);
    EXPECT_TRUE(g_RunnerOptions.alternateSync);
    EXPECT_EQ(g_OptionsVertexBufferMethod, 0) << "not read after -multivb";
    EXPECT_EQ(g_RunnerOptions.debugOverlayFlags, 0u);
    EXPECT_FALSE(g_Trace);
}

TEST_F(FindGameTest, DebugIPWithoutAColonSetsOnlyTheHost)
{
    // Different from the 0 set by the fixture, so an untouched port can be told from one that was
    // reset.
    g_DebuggerIdePort = 6509;
    LoadWithOptions("[DEFAULT]\ndebugIP=devbox\n[Windows]\nSleepMargin=4\n");
    EXPECT_EQ(g_DebuggerIdeHost, "devbox");
    EXPECT_EQ(g_DebuggerIdePort, 6509);
    EXPECT_NE(g_log.find("debugIP=devbox Port=6509\n"), std::string::npos);
    EXPECT_EQ(g_RunnerOptions.sleepMargin, 4);
}

TEST_F(FindGameTest, MissingOptionsIniChangesNothing)
{
    WriteFile(m_dir / "game.win", GameBytes(100000));
    Runner_SetPath(&g_RunnerOptions.gameFilePath, (m_dir / "game.win").c_str());
    // A copy taken before the load, because the load works on the global itself.
    const CommandLineOptions before = g_RunnerOptions;
    ASSERT_EQ(Load(), -1);
    EXPECT_EQ(g_OptionsFile, nullptr);
    EXPECT_EQ(g_log.find("Exists, loading"), std::string::npos);
    EXPECT_EQ(g_RunnerOptions.sleepMargin, before.sleepMargin);
    EXPECT_EQ(g_RunnerOptions.alternateSync, before.alternateSync);
    EXPECT_EQ(g_RunnerOptions.debugOverlayFlags, before.debugOverlayFlags);
    EXPECT_TRUE(g_DebuggerIdeHost.empty());
}

TEST_F(FindGameTest, WorkingDirectoryIsKeptFromTheFirstGame)
{
    // The first call sets the directory and later ones are ignored until Runner_ResetGameFiles
    // clears it. Loading a second game without that reset would keep the first one's folder.
    SetWorkingDirectoryFromPath("/first/game.win");
    SetWorkingDirectoryFromPath("/second/game.win");
    EXPECT_STREQ(Runner_GetLoadWorkingDirectory(), "/first/");
    Runner_ResetGameFiles();
    // The separator found in the path is kept as it is, here a backslash.
    SetWorkingDirectoryFromPath("C:\\games\\x.win");
    EXPECT_STREQ(Runner_GetLoadWorkingDirectory(), "C:\\games\\");
    Runner_ResetGameFiles();
    // Without a separator there is no folder to take, which gives an empty string and not null.
    SetWorkingDirectoryFromPath("x.win");
    EXPECT_STREQ(Runner_GetLoadWorkingDirectory(), "");
}

// ---------------------------------------------------------------------------
// The INI grammar options.ini is read with
// ---------------------------------------------------------------------------

std::string Value(const INIFile& f, const char* section, const char* key)
{
    const INIKey* k = f.GetKey(section, key);
    return k != nullptr ? "=" + k->value : "<none>";
}

TEST(IniFile, Grammar)
{
    // Each line tries one rule. In single='it''s' the value ends at the first closing quote, so a
    // doubled quote is no escape and the rest of the line is dropped. "next=" and "end=" look
    // alike, but only the first has another line after it.
    const std::string text = "before=ignored\n"
                             "[A]\n"
                             "  bare = value with = sign   \t; comment\n"
                             "quoted = \"keeps # and ; \" rest ignored\n"
                             "single='it''s'\n"
                             "unclosed=\"runs to the line end\n"
                             "# a comment line\n"
                             "next=\n"
                             "after=1\n"
                             "dup=first\n"
                             "dup=second\n"
                             "Case=upper\n"
                             "[B]\n"
                             "k=b1\n"
                             "[A]\n"
                             "lost=1\n"
                             "[]\n"
                             "empty=section\n"
                             "end=";
    // The text is passed with its length, so the parser must stop there and not look for a
    // terminator.
    const INIFile f(text.data(), text.size());
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"A", "before", "<none>"},
        {"A", "bare", "=value with = sign"},
        {"A", "quoted", "=keeps # and ; "},
        {"A", "single", "=it"},
        {"A", "unclosed", "=runs to the line end"},
        {"A", "next", "<none>"}, // the value would start on the next line
        {"A", "after", "=1"},
        {"A", "dup", "=first"},
        {"A", "Case", "=upper"},
        {"A", "case", "<none>"},
        {"a", "Case", "<none>"},
        {"A", "lost", "<none>"}, // keys of a repeated section are lost
        {"B", "k", "=b1"},
        {"", "empty", "=section"},
        {"", "end", "="},
    };
    for (const Case& c : cases) EXPECT_EQ(Value(f, c.section, c.key), c.value) << c.section << "/" << c.key;
    // A, B and the section with the empty name. The second [A] adds neither a section nor keys,
    // and B keeps order 1.
    EXPECT_EQ(f.Sections().size(), 3u);
    EXPECT_EQ(f.GetSection("A")->order, 0);
    EXPECT_EQ(f.GetSection("B")->order, 1);
}

TEST(IniFile, ByteOrderMarkLineEndsAndBrokenText)
{
    // A lone CR ends a line too, so the header and the key are told apart without any LF.
    const std::string crOnly = "\xEF\xBB\xBF[S]\rk=v\r";
    const INIFile a(crOnly.data(), crOnly.size());
    EXPECT_EQ(Value(a, "S", "k"), "=v");

    // Keys before the first header belong to no section and are dropped, and no unnamed section is
    // made for them.
    const std::string noHeader = "k=v\nx=y\n";
    EXPECT_TRUE(INIFile(noHeader.data(), noHeader.size()).Sections().empty());

    // The header of T is never closed. What came before it is kept, and T does not come into
    // being.
    const std::string unclosed = "[S]\nk=v\n[T\nx=y";
    const INIFile b(unclosed.data(), unclosed.size());
    EXPECT_EQ(Value(b, "S", "k"), "=v");
    EXPECT_EQ(b.GetSection("T"), nullptr);

    // No '=' anywhere after a name: nothing more is read, nothing is overrun.
    const std::string noEquals = "[S]\nk";
    EXPECT_TRUE(INIFile(noEquals.data(), noEquals.size()).GetSection("S")->keys.empty());
    const std::string openQuote = "[S]\nk=\"";
    // A quote opened on the last byte gives an empty value, not a missing key.
    EXPECT_EQ(Value(INIFile(openQuote.data(), openQuote.size()), "S", "k"), "=");

    INIFile missing;
    EXPECT_FALSE(missing.Load("/nonexistent/options.ini"));
}

// Blanks are skipped, then one sign and the digits up to the first other character are taken.
// "3.9" gives 3, "- 4" gives 0 because a space follows the sign, and numbers beyond 32 bits stop
// at the nearest limit instead of wrapping.
TEST(IniFile, IntegersFromLeadingDigits)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"12", 12},         {"  \t-5", -5},        {"+7x", 7},         {"3.9", 3},
        {"abc", 0},         {"", 0},               {"- 4", 0},         {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(INI_ParseInt(text), value) << text;
}

// The image is read whole, a large file in parts on several threads: sizes
// around the part size and the threshold for threads, each byte compared.
// It is a copy: the file cut short or rewritten afterwards changes nothing
// in it, and reading all of it does not fault.
TEST(GameImage, ReadWholeInPartsAndKeptAsACopy)
{
    TempFolder folder("qv_image");
    constexpr uint32_t kMB = 1u << 20;
    // 16 MB and one byte more lie on either side of a boundary, and 21 MB + 4097 leaves an uneven
    // last part. Size 0 is the file without any bytes.
    const uint32_t sizes[] = {0, 5, 2 * kMB - 1, 16 * kMB, 16 * kMB + 1, 21 * kMB + 4097};
    for (const uint32_t size : sizes) {
        const std::string path = folder.Path() + "/image" + std::to_string(size) + ".qvgame";
        std::vector<uint8_t> bytes(size);
        // Varies with the position, so a part placed at the wrong offset shows.
        for (uint32_t i = 0; i < size; ++i) bytes[i] = uint8_t((i * 2654435761u) >> 13);
        {
            // The stream lives in its own block, so it is closed and its bytes written out before
            // the file is read.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size));
        }
        // A value none of the sizes has, so for the empty file a count that was never written
        // would show.
        uint32_t got = 12345;
        uint8_t* image = Runner_ReadGameImage(path.c_str(), &got);
        // An empty file must also give a pointer that is not null, so size 0 is not mistaken for a
        // failed read.
        ASSERT_NE(image, nullptr) << size;
        EXPECT_EQ(got, size);
        // With size 0 the vector's data pointer may be null, so memcmp is not called.
        EXPECT_EQ(size == 0 || memcmp(image, bytes.data(), size) == 0, true) << size;

        // Cut to nothing, then rewritten with other bytes.
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        {
            std::ofstream out(path, std::ios::binary);
            const std::vector<uint8_t> other(size / 2, 0xAB);
            out.write(reinterpret_cast<const char*>(other.data()), std::streamsize(other.size()));
        }
        // Were the image a mapping of the file, it could now show the 0xAB bytes, and touching
        // pages past the new, shorter end would raise SIGBUS.
        EXPECT_EQ(size == 0 || memcmp(image, bytes.data(), size) == 0, true) << size;
        // Freeing takes the size as well, so the caller has to keep the count it got from the
        // read.
        Runner_FreeGameImage(image, got);
    }
}

} // namespace
