/*
 * Checks the runner's command line handling from raw text to settings: splitting into tokens,
 * options that write g_RunnerOptions and the engine's global flags, and lookup of name=value
 * arguments. Most tests go through Parse, which stores a line and runs the parser over it, then
 * read the results back from the globals or through Tokens. Those results live in process-wide
 * state that a later parse resets only in part. The fixture therefore frees the command line and
 * restores the engine flags before and after a test, and loops in which a leftover value could
 * satisfy the next case repeat that cleanup themselves.
 */
#include "runner/CommandLine.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Platform/OutputChannel.h"
#include "vm/Error.h"
#include "vm/VMExec.h"

namespace {

// Filled by CaptureStdout and cleared in SetUp, so text printed during an earlier test cannot
// satisfy a later one.
std::string g_stdout;
// The text comes with its length, so exactly len bytes are appended and no terminating zero is
// relied on.
void CaptureStdout(const char* text, size_t len) { g_stdout.append(text, len); }

// Restores the settings that options change outside g_RunnerOptions. It is paired with
// Runner_FreeCommandLine wherever a test needs a clean start. g_ShowErrorDialogs goes back to true
// because -noerrors clears it, while the other flags are off by default.
void ResetEngineFlags()
{
    g_Trace = false;
    g_OldExec = false;
    g_Headless = false;
    g_ShowErrorDialogs = true;
    Output::SetSystemDebuggerEnabled(false);
    // -output and -debugoutput point the channels at files, so both are given a null path to keep
    // one test's log files from carrying over into the next.
    Output::SetLogFile(0, nullptr);
    Output::SetLogFile(1, nullptr);
}

// Fixture that puts the same cleanup on both sides of a test, so the tests depend neither on their
// order nor on what ran before them in the process.
class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_stdout.clear();
        // Must be in place before the first parse, because parsing prints the banner that one of
        // the tests reads from g_stdout.
        Output::SetStdoutSink(CaptureStdout);
        Runner_FreeCommandLine();
        ResetEngineFlags();
    }
    void TearDown() override
    {
        Runner_FreeCommandLine();
        // The text given to Parse often belongs to a local string of the test, which is gone by
        // now, so the setter gets null instead of keeping the last line.
        Runner_SetCommandLineText(nullptr);
        ResetEngineFlags();
        // Removed last, so that text printed by the steps above would still go to the capture.
        Output::SetStdoutSink(nullptr);
    }

    // The parser takes no argument and works on the stored text, so the line has to be set first.
    // Nothing is cleaned up here: two calls in one test show what a pass leaves behind for the
    // next.
    static void Parse(const char* line)
    {
        Runner_SetCommandLineText(line);
        Runner_ParseCommandLine();
    }

    // Copies the parsed tokens into strings, so they compare by value and stay usable after
    // another parse.
    static std::vector<std::string> Tokens()
    {
        // If the count were left unwritten, -1 would keep the loop from running at all.
        int32_t count = -1;
        const char* const* args = CommandLine_Args(&count);
        std::vector<std::string> out;
        for (int32_t i = 0; i < count; ++i) out.emplace_back(args[i]);
        return out;
    }

    // Turns a null path into a visible marker, so a setting that was not given differs from one
    // given as empty text, and no std::string is built from a null pointer.
    static std::string Text(const char* owned) { return owned ? owned : "<null>"; }

    // A file that cannot be opened gives an empty string, so the caller's comparison with the
    // expected text fails.
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Tokenizer

TEST_F(CommandLineTest, TokenizerSplitsAndQuotesAsSpecified)
{
    struct Case {
        const char* line;
        Strings tokens;
    };
    // Control bytes such as tab, newline and 0x01 separate tokens just as spaces do. Some literals
    // are split in two because a hex escape swallows all hex digits that follow: "\x01e" would be
    // the single byte 0x1E, not 0x01 and the letter e.
    const Case cases[] = {
        {"a b c", {"a", "b", "c"}},
        {"   lead   trail   ", {"lead", "trail"}},
        {"a\tb\nc\rd\x01" "e", {"a", "b", "c", "d", "e"}},
        // Quoted text keeps its spaces; the quotes are dropped.
        {"-game \"C:\\My Games\\data.win\" x", {"-game", "C:\\My Games\\data.win", "x"}},
        // A quote mid-word only toggles quoting.
        {"mid\"dle wo\"rd next", {"middle word", "next"}},
        {"a\"\"b", {"ab"}},
        // Empty quotes make an empty token.
        {"x \"\" y", {"x", "", "y"}},
        // Bytes from 0x80 up end an unquoted token and are skipped as
        // separators; quoted, they are kept.
        {"caf\xC3\xA9 x", {"caf", "x"}},
        {"\xC3\xA9lan", {"lan"}},
        {"\"caf\xC3\xA9\" x", {"caf\xC3\xA9", "x"}},
        // DEL (0x7F) is an ordinary byte.
        {"a\x7F" "b", {"a\x7F" "b"}},
        // An unterminated quote runs to the end of the text.
        {"one \"two  three", {"one", "two  three"}},
        {"", {}},
        {"    ", {}},
    };
    for (const Case& c : cases) {
        // No cleanup is needed between cases: a token left from the previous line would show up as
        // a mismatch.
        Parse(c.line);
        EXPECT_EQ(Tokens(), c.tokens) << "line: " << c.line;
    }
}

// Steps through a text by hand, feeding the returned position into the next call. The first call
// stops at 2, right after ab. The second skips two spaces, joins the quoted part with the
// adjoining e and ends at 10, the length of the text.
TEST_F(CommandLineTest, NextTokenReturnsTheEndingPositionAndAppendsOnlyRealTokens)
{
    const char* text = "ab  \"c d\"e";
    size_t pos = Runner_NextCommandLineToken(0, text);
    EXPECT_EQ(pos, 2u);
    EXPECT_STREQ(Runner_CurrentToken(), "ab");
    pos = Runner_NextCommandLineToken(pos, text);
    EXPECT_EQ(pos, strlen(text));
    EXPECT_STREQ(Runner_CurrentToken(), "c de");
    // At the end: no token, position unchanged, nothing appended.
    EXPECT_EQ(Runner_NextCommandLineToken(pos, text), pos);
    // A call that finds nothing empties the current token, so a caller does not see the previous
    // one again.
    EXPECT_STREQ(Runner_CurrentToken(), "");
    // Null text counts as being at its end already, so the start position comes back.
    EXPECT_EQ(Runner_NextCommandLineToken(0, nullptr), 0u);
    // Trailing separators only: position at the end, nothing appended.
    EXPECT_EQ(Runner_NextCommandLineToken(0, "   "), 3u);
    // Five calls were made, but just the first two found a token, so the list holds two entries.
    EXPECT_EQ(Tokens(), (Strings{"ab", "c de"}));
}

TEST_F(CommandLineTest, TokensAndTokenCountsHaveNoFixedLimit)
{
    // Both a very long token and a large number of tokens are tried, since either could overrun or
    // be cut by a buffer of fixed size.
    std::string longPath(10000, 'p');
    std::string line = "game.exe -game " + longPath;
    for (int i = 0; i < 300; ++i) line += " t" + std::to_string(i);
    Parse(line.c_str());
    EXPECT_EQ(Text(g_RunnerOptions.gameFilePath), longPath);
    Strings tokens = Tokens();
    // game.exe, -game and the path make three, and t0 to t299 add 300, which puts the path at
    // index 2 and t299 at index 302.
    ASSERT_EQ(tokens.size(), 303u);
    EXPECT_EQ(tokens[2], longPath);
    EXPECT_EQ(tokens[302], "t299");
}

TEST_F(CommandLineTest, TokenListIsRebuiltOnEveryParse)
{
    Parse("first.exe -noaudio a b");
    EXPECT_EQ(Tokens(), (Strings{"first.exe", "-noaudio", "a", "b"}));
    Parse("second.exe c");
    EXPECT_EQ(Tokens(), (Strings{"second.exe", "c"}));
    // An empty command line leaves no tokens of the earlier pass behind.
    Parse("");
    EXPECT_TRUE(Tokens().empty());
    Runner_SetCommandLineText(nullptr);
    // Having no text at all must clear the list just as an empty line does.
    Parse(nullptr);
    EXPECT_TRUE(Tokens().empty());
}

// Round trip: an argument array is joined into one line and parsed back. Spaces, the tab, the
// empty argument and bytes from 0x80 up survive, which the tokenizer allows only inside quotes.
// Quote characters do not survive, because the tokenizer drops them: say"hi" comes back as sayhi.
TEST_F(CommandLineTest, BuiltCommandLineGivesTheArgumentsBack)
{
    const char* argv[] = {"/opt/qv/runner", "-game", "My Games/data.win", "", "caf\xC3\xA9", "tab\there",
                          "say\"hi\"", "plain"};
    // The count must match the number of entries in argv, here 8.
    char* line = Runner_BuildCommandLine(8, argv);
    ASSERT_NE(line, nullptr);
    Parse(line);
    EXPECT_EQ(Tokens(), (Strings{"/opt/qv/runner", "-game", "My Games/data.win", "", "caf\xC3\xA9", "tab\there",
                                 "sayhi", "plain"}));
    EXPECT_EQ(Text(g_RunnerOptions.gameFilePath), "My Games/data.win");
    // The built line is given up by setting it to a null path, which must leave the caller's
    // pointer null as well.
    Runner_SetPath(&line, nullptr);
    EXPECT_EQ(line, nullptr);
}

// ---------------------------------------------------------------------------
// Options

TEST_F(CommandLineTest, BannerNamesTheRunnerAndItsVersionFramedByAsterisks)
{
    Parse("");
    char version[64];
    // Built from the runner's own constants, so a new version number needs no change here.
    snprintf(version, sizeof(version), "%s v%d.%d.%d.%d", RUNNER_PRODUCT_NAME, RUNNER_VERSION[0], RUNNER_VERSION[1],
             RUNNER_VERSION[2], RUNNER_VERSION[3]);
    std::istringstream in(g_stdout);
    std::string top, middle, bottom;
    // Stops the test if a line is missing, because front and back below need a middle line that is
    // not empty.
    ASSERT_TRUE(std::getline(in, top) && std::getline(in, middle) && std::getline(in, bottom));
    EXPECT_NE(middle.find(version), std::string::npos) << middle;
    // The frame is measured against the middle line and not a fixed width, so a longer name or
    // version must widen it.
    EXPECT_EQ(top, std::string(middle.size(), '*'));
    EXPECT_EQ(bottom, top);
    EXPECT_EQ(middle.front(), '*');
    EXPECT_EQ(middle.back(), '*');
}

// Takes an option through three steps: its setting is off before, on after the parse, and still
// off when the option is written in capitals.
TEST_F(CommandLineTest, FlagOptionsSetTheirSettings)
{
    // The checks are lambdas without captures, which convert to plain function pointers. A check
    // can join two settings: -minidump has to turn crashDump on and leave fullCrashDump off.
    struct Case {
        const char* option;
        bool (*isSet)();
    };
    const Case cases[] = {
        {"-trace", [] { return g_Trace; }},
        {"-vmtrace", [] { return g_RunnerOptions.vmTrace; }},
        {"-ext", [] { return g_RunnerOptions.extensionCallsDisabled; }},
        {"-noerrors", [] { return !g_RunnerOptions.showErrors && !g_ShowErrorDialogs; }},
        {"-oldexec", [] { return g_OldExec; }},
        {"-noaudio", [] { return g_RunnerOptions.noAudio; }},
        {"-inawindow", [] { return g_RunnerOptions.inAWindow; }},
        {"-minidump", [] { return g_RunnerOptions.crashDump && !g_RunnerOptions.fullCrashDump; }},
        {"-fullminidump", [] { return g_RunnerOptions.crashDump && g_RunnerOptions.fullCrashDump; }},
        {"-outputdebugstring", [] { return Output::SystemDebuggerEnabled(); }},
        {"-steam", [] { return g_RunnerOptions.storeBuild; }},
        {"-audiodebug", [] { return g_RunnerOptions.debugOverlayFlags == DEBUG_OVERLAY_AUDIO_FLAGS; }},
        {"-networkdebug", [] { return g_RunnerOptions.networkDebug; }},
        {"-multivb", [] { return g_RunnerOptions.vertexBufferMethodSet; }},
        {"-novb", [] { return g_RunnerOptions.vertexBufferMethodSet; }},
        {"-manualvsync", [] { return g_RunnerOptions.alternateSync; }},
        {"-nodirectinput", [] { return g_RunnerOptions.noDirectInput; }},
        {"-wallpaper", [] { return g_RunnerOptions.liveWallpaper; }},
    };
    for (const Case& c : cases) {
        Runner_FreeCommandLine();
        ResetEngineFlags();
        // Without this, a setting that is on by default or left over from the previous row would
        // make the check after the parse meaningless.
        EXPECT_FALSE(c.isSet()) << c.option << " before";
        std::string line = std::string("game.exe ") + c.option;
        Parse(line.c_str());
        EXPECT_TRUE(c.isSet()) << c.option;
        // Case-sensitive: the option in capitals is not recognised.
        Runner_FreeCommandLine();
        ResetEngineFlags();
        std::string upper = c.option;
        // toupper is defined for unsigned char values and EOF, so the cast keeps a negative char
        // away from it. The dash stays as it is.
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        line = "game.exe " + upper;
        Parse(line.c_str());
        EXPECT_FALSE(c.isSet()) << upper;
    }
}

TEST_F(CommandLineTest, PathOptionsStoreOwnedCopiesAndReplaceEarlierValues)
{
    Parse("game.exe -minidumpdir \"/tmp/dump dir\" -game first.win -game second.win -exit next.win -dir /work "
          "-qbdebugpath sym.qbdebug -record in.rec");
    // A reference to the global, not a copy, so it also shows the results of the second parse
    // below.
    const CommandLineOptions& o = g_RunnerOptions;
    EXPECT_EQ(Text(o.dumpDirectory), "/tmp/dump dir");
    EXPECT_EQ(Text(o.gameFilePath), "second.win");
    EXPECT_EQ(Text(o.exitGamePath), "next.win");
    EXPECT_EQ(Text(o.workingDirectory), "/work");
    EXPECT_EQ(Text(o.debugSymbolsPath), "sym.qbdebug");
    EXPECT_TRUE(o.recordInput);
    EXPECT_FALSE(o.playbackInput);
    EXPECT_EQ(Text(o.inputFilePath), "in.rec");
    // The stored texts are copies: the command line text can go away.
    Runner_SetCommandLineText("other.exe");
    EXPECT_EQ(Text(o.gameFilePath), "second.win");

    // -playback shares the file path with -record.
    Parse("game.exe -record a.rec -playback b.rec");
    EXPECT_TRUE(o.recordInput);
    EXPECT_TRUE(o.playbackInput);
    // Both options write the same path, so the one further right on the line decides it.
    EXPECT_EQ(Text(o.inputFilePath), "b.rec");
}

// -debug takes effect only if no game file path is set at the moment the option is met, so its
// place on the line matters, and so does a path stored before the parse.
TEST_F(CommandLineTest, DebugOnlyWhileNoGameFileIsKnown)
{
    Parse("game.exe -debug -audiodebug");
    EXPECT_TRUE(g_RunnerOptions.debugMode);
    // The bits of both options are combined in the first word, while the second word gets the bits
    // of -debug alone.
    EXPECT_EQ(g_RunnerOptions.debugOverlayFlags, DEBUG_OVERLAY_DEBUG_FLAGS | DEBUG_OVERLAY_AUDIO_FLAGS);
    EXPECT_EQ(g_RunnerOptions.debugOverlayFlags2, DEBUG_OVERLAY_DEBUG_FLAGS);

    // After -game.
    Runner_FreeCommandLine();
    Parse("game.exe -game my.win -debug");
    EXPECT_FALSE(g_RunnerOptions.debugMode);
    EXPECT_EQ(g_RunnerOptions.debugOverlayFlags, 0u);
    EXPECT_EQ(g_RunnerOptions.debugOverlayFlags2, 0u);

    // With the default data.win found by the entry before the parse.
    Runner_FreeCommandLine();
    // Has to come after the free call and before the parse, since the path must be in place when
    // -debug is met.
    Runner_SetPath(&g_RunnerOptions.gameFilePath, "/opt/game/data.win");
    Parse("game.exe -debug");
    EXPECT_FALSE(g_RunnerOptions.debugMode);
    EXPECT_EQ(g_RunnerOptions.debugOverlayFlags, 0u);
}

TEST_F(CommandLineTest, HeadlessSetsEverythingItImplies)
{
    // -fullminidump comes first to show that -headless turns a full dump back into a normal one:
    // crashDump stays on and fullCrashDump goes off.
    Parse("game.exe -fullminidump -headless");
    const CommandLineOptions& o = g_RunnerOptions;
    EXPECT_TRUE(g_Headless);
    EXPECT_TRUE(o.noErrorDialog);
    EXPECT_TRUE(o.noSplash);
    EXPECT_TRUE(o.crashDump);
    EXPECT_FALSE(o.fullCrashDump);
    EXPECT_TRUE(o.skipFullCollections);
    EXPECT_FALSE(o.collectorEnabled);
}

// The conversion skips leading spaces, takes a sign and digits and stops at the first other
// character, so "+12ms" gives 12. Without digits the value is 0. A number too large for int32_t
// ends at the nearest limit instead of wrapping round.
TEST_F(CommandLineTest, NumberArgumentsConvertFromTheirLeadingDigits)
{
    struct Case {
        const char* argument;
        int32_t value;
    };
    // The quotes around -7 keep its leading spaces inside the token, so it is the conversion that
    // has to skip them.
    const Case cases[] = {
        {"25", 25}, {"\"  -7\"", -7}, {"+12ms", 12}, {"abc", 0}, {"", 0}, {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        // Clears sleepMarginSet from the previous case, which would otherwise make the check on it
        // pass by itself.
        Runner_FreeCommandLine();
        std::string line = std::string("game.exe -sleepmargin ") + c.argument;
        Parse(line.c_str());
        EXPECT_EQ(g_RunnerOptions.sleepMargin, c.value) << c.argument;
        // The mark follows the presence of the option, not the quality of its argument: abc and a
        // missing number set it too.
        EXPECT_TRUE(g_RunnerOptions.sleepMarginSet) << c.argument;
    }
    // The default of 10 is not among the expected values above, so a parse that left the margin
    // alone would be noticed.
    EXPECT_EQ(CommandLineOptions{}.sleepMargin, 10);

    // One option can take two arguments, read in order: first the path, then the interval.
    Parse("game.exe -profiledump prof.csv 120");
    EXPECT_EQ(Text(g_RunnerOptions.profileDumpPath), "prof.csv");
    EXPECT_EQ(g_RunnerOptions.profileDumpInterval, 120);
}

// The words main and span must match exactly. Other text goes through the number conversion, so
// Main, with its capital, selects monitor 0, and so does a missing argument.
TEST_F(CommandLineTest, MonitorTakesMainSpanOrANumber)
{
    struct Case {
        const char* argument;
        int32_t mode;
        int32_t number;
    };
    // In the two named modes the number reads -1, which keeps it distinct from monitor 0.
    const Case cases[] = {
        {"main", MONITOR_MODE_MAIN, -1}, {"span", MONITOR_MODE_SPAN, -1}, {"2", MONITOR_MODE_NUMBERED, 2},
        {"Main", MONITOR_MODE_NUMBERED, 0}, {"", MONITOR_MODE_NUMBERED, 0},
    };
    for (const Case& c : cases) {
        Runner_FreeCommandLine();
        std::string line = std::string("game.exe -monitor ") + c.argument;
        Parse(line.c_str());
        EXPECT_EQ(g_RunnerOptions.monitorMode, c.mode) << c.argument;
        EXPECT_EQ(g_RunnerOptions.monitorNumber, c.number) << c.argument;
    }
}

TEST_F(CommandLineTest, OutputOptionsLogToFiles)
{
    // Writable arrays, because mkstemp replaces the XXXXXX in place with the name it chose.
    char mainPath[] = "/tmp/qv_cmdline_mainXXXXXX";
    char debugPath[] = "/tmp/qv_cmdline_debugXXXXXX";
    int fd1 = mkstemp(mainPath);
    int fd2 = mkstemp(debugPath);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    // Just the unique names are needed; the parse attaches the outputs to these files by path.
    close(fd1);
    close(fd2);
    std::string line = std::string("game.exe -output ") + mainPath + " -debugoutput " + debugPath;
    Parse(line.c_str());
    g_MainOutput.Output("main line\n");
    g_DebugOutput.Output("debug line\n");
    // Read while the logs are still attached, so the text must have reached the file by the time
    // Output returns.
    EXPECT_EQ(ReadFile(mainPath), "main line\n");
    EXPECT_EQ(ReadFile(debugPath), "debug line\n");
    EXPECT_TRUE(g_RunnerOptions.startupTrace);
    unlink(mainPath);
    unlink(debugPath);
}

TEST_F(CommandLineTest, AcceptedOptionsWithoutEffectChangeNothing)
{
    Parse("game.exe -software -intel -vanillaGFX -compresstextures -runTest");
    // Comparing with a default object covers the options as a whole. The engine flags live outside
    // it and need the check that follows.
    EXPECT_TRUE(g_RunnerOptions == CommandLineOptions{});
    EXPECT_FALSE(g_Trace || g_OldExec || g_Headless);
    // Nothing was taken as an argument: the option after them still applies.
    Parse("game.exe -software -intel -vanillaGFX -compresstextures -runTest -noaudio");
    EXPECT_TRUE(g_RunnerOptions.noAudio);
}

TEST_F(CommandLineTest, UnknownOptionsAreIgnoredButListed)
{
    Parse("game.exe -Game x.win -GAME y.win -gamex z -unknown --game w.win -noaudio");
    // One expected difference from the defaults. If an unknown option such as -Game were taken for
    // -game, the path would differ and the comparison would fail.
    CommandLineOptions expected;
    expected.noAudio = true;
    EXPECT_TRUE(g_RunnerOptions == expected);
    EXPECT_EQ(Tokens(), (Strings{"game.exe", "-Game", "x.win", "-GAME", "y.win", "-gamex", "z", "-unknown", "--game",
                                 "w.win", "-noaudio"}));
}

TEST_F(CommandLineTest, MissingArgumentsReadAsEmptyText)
{
    Parse("game.exe -game");
    // An option at the end of the line stores an empty string, not null, so it remains visible
    // that the option was given.
    ASSERT_NE(g_RunnerOptions.gameFilePath, nullptr);
    EXPECT_EQ(Text(g_RunnerOptions.gameFilePath), "");

    // The trailing spaces hold no token, so the interval is read from empty text and becomes 0.
    Parse("game.exe -profiledump p.csv   ");
    EXPECT_EQ(Text(g_RunnerOptions.profileDumpPath), "p.csv");
    EXPECT_EQ(g_RunnerOptions.profileDumpInterval, 0);

    Parse("game.exe -record");
    EXPECT_TRUE(g_RunnerOptions.recordInput);
    EXPECT_EQ(Text(g_RunnerOptions.inputFilePath), "");
    // The empty argument is not a token.
    EXPECT_EQ(Tokens(), (Strings{"game.exe", "-record"}));
}

TEST_F(CommandLineTest, AnArgumentIsTakenEvenWhenItLooksLikeAnOption)
{
    // -exit takes the next token whatever it looks like, so -headless becomes a path and is not
    // acted on. Parsing then goes on with -noaudio.
    Parse("game.exe -exit -headless -noaudio");
    EXPECT_EQ(Text(g_RunnerOptions.exitGamePath), "-headless");
    EXPECT_FALSE(g_Headless);
    EXPECT_TRUE(g_RunnerOptions.noAudio);
}

TEST_F(CommandLineTest, OnlyThePerParseGroupIsResetByANewParse)
{
    // Turns on settings of both groups. The second line names none of them, so whatever is off
    // afterwards was reset by the parse itself. No -game is present, as that would keep -debug
    // from working.
    Parse("game.exe -debug -ext -noaudio -inawindow -record r.rec -oldexec -steam -trace -vmtrace -nodirectinput "
          "-sleepmargin 4 -monitor 3 -exit next.win -headless -wallpaper");
    Parse("game.exe -playback p.rec");
    const CommandLineOptions& o = g_RunnerOptions;
    // Reset by every parse.
    EXPECT_FALSE(o.debugMode);
    EXPECT_EQ(o.debugOverlayFlags, 0u);
    EXPECT_FALSE(o.extensionCallsDisabled);
    EXPECT_FALSE(o.noAudio);
    EXPECT_FALSE(o.inAWindow);
    EXPECT_FALSE(o.recordInput);
    EXPECT_TRUE(o.playbackInput);
    EXPECT_FALSE(g_OldExec);
    // Kept from the earlier pass.
    EXPECT_EQ(o.debugOverlayFlags2, DEBUG_OVERLAY_DEBUG_FLAGS);
    EXPECT_TRUE(o.storeBuild);
    EXPECT_TRUE(g_Trace);
    EXPECT_TRUE(o.vmTrace);
    EXPECT_TRUE(o.noDirectInput);
    EXPECT_EQ(o.sleepMargin, 4);
    EXPECT_TRUE(o.sleepMarginSet);
    EXPECT_EQ(o.monitorMode, MONITOR_MODE_NUMBERED);
    EXPECT_EQ(o.monitorNumber, 3);
    EXPECT_EQ(Text(o.exitGamePath), "next.win");
    EXPECT_TRUE(g_Headless);
    EXPECT_FALSE(o.collectorEnabled);
    EXPECT_TRUE(o.liveWallpaper);
    EXPECT_EQ(Text(o.inputFilePath), "p.rec");

    // An empty command line still applies the resets.
    Parse("game.exe -oldexec -noaudio");
    Parse("");
    EXPECT_FALSE(g_OldExec);
    EXPECT_FALSE(o.noAudio);
}

// ---------------------------------------------------------------------------
// name=value arguments

TEST_F(CommandLineTest, NameValueArgumentsForTheRollbackKeys)
{
    // The first token has the form name=value as well, to show that the executable is passed over.
    // The quotes keep the space inside the value dev host.
    Parse("api_env=from-exe.exe trackx=9 track=3 \"api_env=dev host\" frontend_env= -game g.win "
          "api_env=second game=lobby=7");
    struct Case {
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"track", "3"},              // "trackx=9" is another name
        {"api_env", "dev host"},     // first match wins; the executable is not an argument
        {"frontend_env", ""},        // present but empty
        {"game", "lobby=7"},         // the text after the first "="
        {"missing", ""},
    };
    // A key that is missing and one with an empty value both give empty text, so a caller cannot
    // tell them apart by the result.
    for (const Case& c : cases) EXPECT_STREQ(CommandLine_FindValue(c.key), c.value) << c.key;
    EXPECT_STREQ(CommandLine_FindValue(nullptr), "");

    Parse("game.exe");
    // The lookup works on the latest parse, so track=3 from the line before is no longer found.
    EXPECT_STREQ(CommandLine_FindValue("track"), "");
}

} // namespace
