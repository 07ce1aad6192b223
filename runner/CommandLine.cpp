/*
 * Splits the command line into tokens and turns the known options into settings in g_RunnerOptions
 * and a few engine globals. Runner_SetCommandLineText stores the text first;
 * Runner_ParseCommandLine then reads token after token, and an option's handler pulls its own
 * arguments from the same position. The tokens read are also kept in a list that CommandLine_Args
 * and CommandLine_FindValue serve afterwards. Token buffer, token list and stored text are shared
 * static state, so pointers handed out last only until the next parse or Runner_FreeCommandLine.
 */
#include "runner/CommandLine.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "vm/Error.h"
#include "vm/VMExec.h"

// Owns its path strings: they are set through Runner_SetPath and freed in Runner_FreeCommandLine.
CommandLineOptions g_RunnerOptions;

namespace {

char* s_commandLine = nullptr;

// The current token: grown as needed, so tokens have no length limit.
char* s_token = nullptr;
// Characters in the current token, without the terminating zero.
size_t s_tokenLength = 0;
size_t s_tokenCapacity = 0;

// The token list: every token read, in order; grown as needed.
char** s_tokens = nullptr;
int32_t s_tokenCount = 0;
int32_t s_tokenListCapacity = 0;

// Bytes up to 32 read as signed are separators: spaces, control characters
// and every byte from 0x80 up.
inline bool IsSeparator(char c) { return static_cast<int8_t>(c) <= 32; }

// Makes room for at least this many bytes, terminator included, by doubling from 256: a request
// for 600 gives 1024. On failure the old buffer and its contents stay in use.
bool ReserveToken(size_t bytes)
{
    if (bytes <= s_tokenCapacity) return true;
    size_t capacity = s_tokenCapacity ? s_tokenCapacity : 256;
    while (capacity < bytes) capacity *= 2;
    char* grown = static_cast<char*>(QV_REALLOC(s_token, capacity));
    if (!grown) return false;
    s_token = grown;
    s_tokenCapacity = capacity;
    return true;
}

// Frees the strings but keeps the pointer array, so the next parse can reuse its capacity.
void ClearTokenList()
{
    for (int32_t i = 0; i < s_tokenCount; ++i) QV_FREE(s_tokens[i]);
    s_tokenCount = 0;
}

// Stores a separate copy, because the token buffer is overwritten by the next token. When memory
// runs out the token is left out of the list, while the current token stays readable for the
// option parser.
void AppendToken(const char* text, size_t length)
{
    if (s_tokenCount == s_tokenListCapacity) {
        // Keeps the doubling below from overflowing int32_t.
        if (s_tokenListCapacity > INT32_MAX / 2) return;
        int32_t capacity = s_tokenListCapacity ? s_tokenListCapacity * 2 : 16;
        char** grown = static_cast<char**>(QV_REALLOC(s_tokens, sizeof(char*) * static_cast<size_t>(capacity)));
        if (!grown) return;
        s_tokens = grown;
        s_tokenListCapacity = capacity;
    }
    char* copy = static_cast<char*>(QV_ALLOC_NOCLEAR(length + 1));
    if (!copy) return;
    memcpy(copy, text, length);
    copy[length] = '\0';
    s_tokens[s_tokenCount++] = copy;
}

// Decimal integer from the leading digits after optional white space and a
// sign; anything else gives 0. Out-of-range values saturate.
int32_t ParseInt(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    // Reads and steps over the sign in one go; a plus sign is accepted and changes nothing.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Stops at 2147483648, one above INT32_MAX, because its negative still fits: -3000000000
        // becomes -2147483648 and 3000000000 becomes 2147483647. Stopping early also keeps the
        // 64-bit value from overflowing on long digit runs.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) {
            value = static_cast<int64_t>(INT32_MAX) + 1;
            break;
        }
    }
    if (negative) return static_cast<int32_t>(-value);
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

void WriteBanner()
{
    char title[128];
    snprintf(title, sizeof(title), "*    %s v%d.%d.%d.%d    *", RUNNER_PRODUCT_NAME, RUNNER_VERSION[0],
             RUNNER_VERSION[1], RUNNER_VERSION[2], RUNNER_VERSION[3]);
    // Takes its length from the finished title, so the box lines up however many digits the
    // version has.
    std::string frame(strlen(title), '*');
    g_MainOutput.Output("%s\n", frame.c_str());
    g_MainOutput.Output("%s\n", title);
    g_MainOutput.Output("%s\n", frame.c_str());
}

// Parse position over the command line text while options read arguments.
struct ParseState {
    const char* text;
    size_t pos;

    // The next token as an option's argument; an absent argument is empty.
    const char* Argument()
    {
        // Moves the shared position, so the parser does not see the argument again as an option:
        // in "-game -noaudio" the second word becomes the path and audio stays on. The pointer
        // returned is the token buffer, which the next call overwrites.
        pos = Runner_NextCommandLineToken(pos, text);
        return Runner_CurrentToken();
    }
};

using OptionHandler = void (*)(ParseState& state, CommandLineOptions& o);

struct Option {
    const char* name;
    OptionHandler apply;
};

// Lets an option be recognised without changing a setting.
void NoEffect(ParseState&, CommandLineOptions&) {}

// Tested in this order; the first exact (case-sensitive) match wins.
const Option kOptions[] = {
    {"-debug",
     [](ParseState&, CommandLineOptions& o) {
         // Only while no game file is known (no data.win, no earlier -game).
         if (o.gameFilePath) return;
         // Order matters: with no path set beforehand, "-debug -game x" gets here, while "-game x
         // -debug" has returned above.
         o.debugMode = true;
         o.debugOverlayFlags = DEBUG_OVERLAY_DEBUG_FLAGS;
         o.debugOverlayFlags2 = DEBUG_OVERLAY_DEBUG_FLAGS;
     }},
    {"-trace", [](ParseState&, CommandLineOptions&) { g_Trace = true; }},
    {"-vmtrace", [](ParseState&, CommandLineOptions& o) { o.vmTrace = true; }},
    {"-ext", [](ParseState&, CommandLineOptions& o) { o.extensionCallsDisabled = true; }},
    {"-noerrors",
     [](ParseState&, CommandLineOptions& o) {
         // Both the option and the global are cleared, so code that reads either one sees the same
         // choice.
         o.showErrors = false;
         g_ShowErrorDialogs = false;
     }},
    {"-oldexec", [](ParseState&, CommandLineOptions&) { g_OldExec = true; }},
    {"-noaudio", [](ParseState&, CommandLineOptions& o) { o.noAudio = true; }},
    {"-inawindow", [](ParseState&, CommandLineOptions& o) { o.inAWindow = true; }},
    {"-minidump",
     [](ParseState&, CommandLineOptions& o) {
         // Shares its two flags with -fullminidump and -headless, so the last of them on the line
         // decides the kind of dump.
         o.crashDump = true;
         o.fullCrashDump = false;
     }},
    {"-fullminidump",
     [](ParseState&, CommandLineOptions& o) {
         o.crashDump = true;
         o.fullCrashDump = true;
     }},
    {"-outputdebugstring", [](ParseState&, CommandLineOptions&) { Output::SetSystemDebuggerEnabled(true); }},
    {"-minidumpdir", [](ParseState& s, CommandLineOptions& o) { Runner_SetPath(&o.dumpDirectory, s.Argument()); }},
    {"-game", [](ParseState& s, CommandLineOptions& o) { Runner_SetPath(&o.gameFilePath, s.Argument()); }},
    {"-exit", [](ParseState& s, CommandLineOptions& o) { Runner_SetPath(&o.exitGamePath, s.Argument()); }},
    {"-dir", [](ParseState& s, CommandLineOptions& o) { Runner_SetPath(&o.workingDirectory, s.Argument()); }},
    {"-qbdebugpath",
     [](ParseState& s, CommandLineOptions& o) { Runner_SetPath(&o.debugSymbolsPath, s.Argument()); }},
    {"-record",
     [](ParseState& s, CommandLineOptions& o) {
         o.recordInput = true;
         Runner_SetPath(&o.inputFilePath, s.Argument());
     }},
    {"-steam", [](ParseState&, CommandLineOptions& o) { o.storeBuild = true; }},
    {"-software", NoEffect},
    {"-intel", NoEffect},
    {"-audiodebug", [](ParseState&, CommandLineOptions& o) { o.debugOverlayFlags |= DEBUG_OVERLAY_AUDIO_FLAGS; }},
    {"-networkdebug", [](ParseState&, CommandLineOptions& o) { o.networkDebug = true; }},
    {"-vanillaGFX", NoEffect},
    {"-playback",
     [](ParseState& s, CommandLineOptions& o) {
         o.playbackInput = true;
         Runner_SetPath(&o.inputFilePath, s.Argument());
     }},
    {"-output", [](ParseState& s, CommandLineOptions&) { Output::SetLogFile(0, s.Argument()); }},
    {"-debugoutput",
     [](ParseState& s, CommandLineOptions& o) {
         Output::SetLogFile(1, s.Argument());
         o.startupTrace = true;
     }},
    {"-headless",
     [](ParseState&, CommandLineOptions& o) {
         // Sets a whole group of options at once. Later options can still change single ones, for
         // instance -fullminidump after it asks for full dumps again.
         g_Headless = true;
         o.noErrorDialog = true;
         o.noSplash = true;
         o.crashDump = true;
         o.fullCrashDump = false;
         o.skipFullCollections = true;
         o.collectorEnabled = false;
     }},
    {"-profiledump",
     [](ParseState& s, CommandLineOptions& o) {
         // The path is copied before the second argument is read, since both pass through the same
         // token buffer. "-profiledump out.txt 30" gives the path out.txt and the interval 30.
         Runner_SetPath(&o.profileDumpPath, s.Argument());
         o.profileDumpInterval = ParseInt(s.Argument());
     }},
    {"-sleepmargin",
     [](ParseState& s, CommandLineOptions& o) {
         o.sleepMargin = ParseInt(s.Argument());
         // Records that a margin was given, which the number alone cannot show, as 0 is also a
         // possible argument.
         o.sleepMarginSet = true;
     }},
    {"-multivb", [](ParseState&, CommandLineOptions& o) { o.vertexBufferMethodSet = true; }},
    {"-novb", [](ParseState&, CommandLineOptions& o) { o.vertexBufferMethodSet = true; }},
    {"-compresstextures", NoEffect},
    {"-manualvsync", [](ParseState&, CommandLineOptions& o) { o.alternateSync = true; }},
    {"-nodirectinput", [](ParseState&, CommandLineOptions& o) { o.noDirectInput = true; }},
    {"-runTest", NoEffect},
    {"-wallpaper", [](ParseState&, CommandLineOptions& o) { o.liveWallpaper = true; }},
    {"-help", [](ParseState&, CommandLineOptions& o) { o.helpRequested = true; }},
    {"--help", [](ParseState&, CommandLineOptions& o) { o.helpRequested = true; }},
    {"-h", [](ParseState&, CommandLineOptions& o) { o.helpRequested = true; }},
    {"-monitor",
     [](ParseState& s, CommandLineOptions& o) {
         const char* arg = s.Argument();
         if (strcmp(arg, "main") == 0) {
             o.monitorMode = MONITOR_MODE_MAIN;
         } else if (strcmp(arg, "span") == 0) {
             o.monitorMode = MONITOR_MODE_SPAN;
         } else {
             // Whatever is not main or span counts as a number, so a word that is not numeric
             // selects monitor 0.
             o.monitorMode = MONITOR_MODE_NUMBERED;
             o.monitorNumber = ParseInt(arg);
         }
     }},
};

} // namespace

void Runner_SetCommandLineText(const char* text) { Runner_SetPath(&s_commandLine, text); }

const char* Runner_GetCommandLineText() { return s_commandLine; }

// Joins the arguments into one line that Runner_NextCommandLineToken splits again into the same
// words, apart from quotes, which are dropped. The arguments run, "a b" and an empty one become:
// run "a b" "". The block comes from QV_ALLOC_NOCLEAR, belongs to the caller, and is null when
// memory runs out.
char* Runner_BuildCommandLine(int argc, const char* const* argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i] ? argv[i] : "";
        std::string word;
        bool needsQuotes = false;
        for (const char* p = arg; *p; ++p) {
            // A quote would toggle quoting when the line is split again, and the tokenizer has no
            // escape for it.
            if (*p == '"') continue;
            // Uses the tokenizer's own test, so a word with bytes from 0x80 up is quoted too;
            // without quotes it would be split at those bytes.
            needsQuotes |= IsSeparator(*p);
            word.push_back(*p);
        }
        // Without quotes an empty argument would vanish and shift the ones after it.
        needsQuotes |= word.empty();
        if (i > 0) line.push_back(' ');
        if (needsQuotes) line.push_back('"');
        line += word;
        if (needsQuotes) line.push_back('"');
    }
    char* out = static_cast<char*>(QV_ALLOC_NOCLEAR(line.size() + 1));
    if (out) memcpy(out, line.c_str(), line.size() + 1);
    return out;
}

// Replaces an owned string with a copy of value; null clears it. The old string is freed before
// the copy is made, so value must not point into it. When memory runs out the setting ends up
// null.
void Runner_SetPath(char** setting, const char* value)
{
    QV_FREE(*setting);
    *setting = nullptr;
    if (!value) return;
    size_t length = strlen(value);
    char* copy = static_cast<char*>(QV_ALLOC_NOCLEAR(length + 1));
    if (!copy) return;
    memcpy(copy, value, length + 1);
    *setting = copy;
}

// Reads one token from pos into the shared buffer, appends it to the token list and returns the
// position just after it. At the end of the text nothing is appended and the current token is
// empty. For the text: -dir "my games" the second call yields my games without its quotes.
size_t Runner_NextCommandLineToken(size_t pos, const char* text)
{
    // Cleared before the early returns, so a missing argument reads as empty and not as the
    // previous token.
    s_tokenLength = 0;
    if (s_token) s_token[0] = '\0';
    if (!text || text[pos] == '\0') return pos;

    while (text[pos] != '\0' && IsSeparator(text[pos])) ++pos;
    if (text[pos] == '\0') return pos;

    // A quote toggles quoting and is dropped; inside quotes separators are
    // part of the token.
    bool quoted = false;
    // Once one character cannot be stored, later ones are skipped too, so a shortened token is a
    // true beginning of the original and has no holes.
    bool complete = true;
    for (char c = text[pos]; c != '\0'; c = text[++pos]) {
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && IsSeparator(c)) break;
        // Asks for two bytes, the character and the terminator, so a token that has any characters
        // can be ended below without growing the buffer.
        if (complete && ReserveToken(s_tokenLength + 2)) {
            s_token[s_tokenLength++] = c;
        } else {
            // The allocator's failure report has been made; keep the part
            // read so far and still consume the whole token.
            complete = false;
        }
    }
    if (!ReserveToken(s_tokenLength + 1)) return pos;
    s_token[s_tokenLength] = '\0';
    // A quoted empty token is appended as well, so it keeps its place in the list.
    AppendToken(s_token, s_tokenLength);
    return pos;
}

const char* Runner_CurrentToken() { return s_token ? s_token : ""; }

// Resets part of the options, then applies the line from left to right, so later options override
// earlier ones. Tokens that match no option are ignored without a message but stay in the token
// list, where CommandLine_FindValue can find them.
void Runner_ParseCommandLine()
{
    WriteBanner();

    CommandLineOptions& o = g_RunnerOptions;
    // Only the settings listed here are reset. Others keep the value they had before the parse,
    // such as gameFilePath, which -debug tests.
    g_OldExec = false;
    o.debugOverlayFlags = 0;
    o.debugMode = false;
    o.extensionCallsDisabled = false;
    o.recordInput = false;
    o.playbackInput = false;
    o.noAudio = false;
    o.inAWindow = false;
    o.helpRequested = false;

    // The token list is rebuilt on every parse, also for an empty command
    // line, so no tokens of an earlier pass are ever reported.
    ClearTokenList();

    const char* text = s_commandLine;
    if (!text || text[0] == '\0') return;

    ParseState state{text, 0};
    // Ends for any input, because each call on remaining text skips a separator or takes in at
    // least one character.
    while (text[state.pos] != '\0') {
        state.pos = Runner_NextCommandLineToken(state.pos, text);
        const char* token = Runner_CurrentToken();
        for (const Option& option : kOptions) {
            if (strcmp(token, option.name) == 0) {
                // May move state.pos past the option's arguments, so the next round starts behind
                // them.
                option.apply(state, o);
                break;
            }
        }
    }
}

// Answers a string literal, which must not be freed. The options without effect, -dir and
// -qbdebugpath are not mentioned in it.
const char* Runner_UsageText()
{
    return "Usage: qvrunner [options]\n"
           "Runs data.win beside the engine, or the game named with -game.\n"
           "  -game FILE           the game-data file to run\n"
           "  -exit FILE           the game to run after this one ends\n"
           "  -headless            no main loop: start the game, then shut down\n"
           "  -noaudio             never start audio; sound chunks are skipped\n"
           "  -inawindow           start in a window even when the game asks for full screen\n"
           "  -noerrors            report runtime errors without the error dialog\n"
           "  -trace               log every script call\n"
           "  -vmtrace             trace the interpreter\n"
           "  -debug               open the debug overlay (only without a game file yet)\n"
           "  -audiodebug          open the audio debug overlay\n"
           "  -ext                 extension calls return without calling the native function\n"
           "  -oldexec             code entries return without running\n"
           "  -steam               no external_define, external_call or external_free\n"
           "  -minidump            write a crash dump on a crash\n"
           "  -fullminidump        write a full crash dump on a crash\n"
           "  -minidumpdir DIR     write crash dumps to DIR\n"
           "  -output FILE         append the main log to FILE\n"
           "  -debugoutput FILE    append the debug log to FILE\n"
           "  -outputdebugstring   copy every log line to the system debugger\n"
           "  -networkdebug        log every network read and write\n"
           "  -record FILE         record input to FILE\n"
           "  -playback FILE       play input back from FILE\n"
           "  -profiledump FILE N  dump the profile to FILE every N seconds\n"
           "  -sleepmargin MS      sleep margin of the frame pacing, in milliseconds\n"
           "  -monitor main|span|N the monitor the window opens on\n"
           "  -manualvsync         alternate sync method\n"
           "  -multivb, -novb      do not read VertexBufferMethod from options.ini\n"
           "  -nodirectinput       use only XInput pads and legacy joysticks\n"
           "  -wallpaper           live-wallpaper mode\n"
           "  -help, --help, -h    print this text and exit\n";
}

// The array and its strings stay owned here, and the next parse frees the strings. The count may
// be skipped with null; the array itself is null until a first token has been stored.
const char* const* CommandLine_Args(int32_t* count)
{
    if (count) *count = s_tokenCount;
    return s_tokens;
}

// Finds the first token of the form key=value and returns the part after the equals sign. With the
// token mode=fast, the key mode gives fast, while the key mod gives nothing because the next
// character is not an equals sign. An empty result can mean a missing key or an empty value.
const char* CommandLine_FindValue(const char* key)
{
    if (!key) return "";
    size_t keyLength = strlen(key);
    // Starts at 1 because the first token is taken to be the program name.
    for (int32_t i = 1; i < s_tokenCount; ++i) {
        const char* arg = s_tokens[i];
        if (strncmp(arg, key, keyLength) == 0 && arg[keyLength] == '=') return arg + keyLength + 1;
    }
    return "";
}

// Returns tokens and options to their initial state, so a later parse can start afresh. Pointers
// from CommandLine_Args, CommandLine_FindValue and the option paths are invalid afterwards.
void Runner_FreeCommandLine()
{
    // Must come before the array is freed, since it walks the array to free each string.
    ClearTokenList();
    QV_FREE(s_tokens);
    s_tokens = nullptr;
    s_tokenListCapacity = 0;
    QV_FREE(s_token);
    s_token = nullptr;
    s_tokenLength = 0;
    s_tokenCapacity = 0;

    CommandLineOptions& o = g_RunnerOptions;
    // Each option that owns a string has to be listed here; one that is not would leak when the
    // struct is replaced below.
    for (char** text : {&o.dumpDirectory, &o.profileDumpPath, &o.inputFilePath, &o.gameFilePath, &o.exitGamePath,
                        &o.workingDirectory, &o.debugSymbolsPath}) {
        QV_FREE(*text);
    }
    // Replacing the whole struct also drops the pointers just freed, so a later Runner_SetPath
    // does not free them a second time.
    o = CommandLineOptions{};
}
