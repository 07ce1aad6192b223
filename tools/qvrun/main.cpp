// qvrun: runs one bytecode program as a code entry and prints its result.
//
//   qvrun [-oldexec] [-trace] [-headless] [-suppress] [-nest N] [-exceptions] [FILE.asm | -]
//
// The source (a file, or standard input for "-" or no file) is assembled
// with the bytecode assembler, laid out as the only entry of a CODE chunk and
// run through Code_Execute. The result value's text form is printed on
// standard output, followed by a line feed. Engine errors print the engine's
// texts and end with the engine's exit codes (a fatal interpreter error -1,
// a stack overflow 1); an error that was shown but let the run finish ends
// the process with 1 after the result; assembly and usage errors exit 2.
//
//   -oldexec   the engine flag: Code_Execute runs nothing
//   -trace     the engine flag: log code entry on the debug output
//   -headless  the engine flag: no dialogs, stack overflow through the error channel
//   -suppress  run with errors suppressed; prints "suppressed" when one occurred
//   -nest N    run the program at N nested native levels (each level keeps
//              16 KB of native stack busy), as builtins calling code do
//   -h, --help print the usage and exit with 0
//   -exceptions  runtime errors are script exceptions, as once a game is
//              loaded: try blocks catch them, and one that nothing catches
//              ends the run through the unhandled-exception handling (its
//              report, or the exit code of exception_unhandled_handler's
//              handler). Registers the exception and call-stack builtins.
//
// A line ".script NAME [args=N] [locals=N]" starts the body of script NAME
// (script n, function id 100000 + n, in order of appearance); the main
// program is the text before the first such line and must end with ret or
// exit. "call.i NAME" of a script name calls that script, of a registered
// builtin that builtin.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "tools/common/ToolFiles.h"
#include "tools/qvrun/ProgramImage.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/CallStack.h"
#include "vm/Error.h"
#include "vm/Exception.h"
#include "vm/GCHooks.h"
#include "vm/RValueConvert.h"
#include "vm/Script.h"
#include "vm/VMExec.h"

namespace {

void Usage()
{
    fprintf(stderr,
            "usage: qvrun [-oldexec] [-trace] [-headless] [-suppress] [-nest N] [-exceptions] [FILE.asm | -]\n"
            "  FILE.asm     bytecode source to assemble and run (standard input for - or none)\n"
            "  -oldexec     the engine flag: code entries run nothing\n"
            "  -trace       the engine flag: log code entry on the debug output\n"
            "  -headless    the engine flag: no dialogs, stack overflow through the error channel\n"
            "  -suppress    run with errors suppressed; prints \"suppressed\" when one occurred\n"
            "  -nest N      run the program at N nested native levels\n"
            "  -exceptions  runtime errors are script exceptions, as once a game is loaded\n");
}

// Keeps `depth` levels of native frames of 16 KB busy and runs the code at
// each level on the way down.
__attribute__((noinline)) void Nest(CCode* code, RValue* result, int depth)
{
    volatile char pad[16384];
    pad[0] = static_cast<char>(depth);
    pad[sizeof pad - 1] = pad[0];
    RValue scratch;
    RValue_SetUndefined(&scratch);
    Code_Execute(nullptr, nullptr, code, depth == 0 ? result : &scratch);
    RValue_Free(&scratch);
    if (depth > 0) Nest(code, result, depth - 1);
    pad[1] = pad[0];
}

// The builtins -exceptions needs, unless something registered them already.
void RegisterExceptionBuiltins()
{
    const struct {
        const char* name;
        BuiltinImpl impl;
        int32_t args;
    } builtins[] = {
        {"@@try_hook@@", F_TryHook, 2},
        {"@@try_unhook@@", F_TryUnhook, 0},
        {"@@throw@@", F_Throw, 1},
        {"@@finish_catch@@", F_FinishCatch, 0},
        {"@@finish_finally@@", F_FinishFinally, 0},
        {"exception_unhandled_handler", F_ExceptionUnhandledHandler, 1},
        {"debug_get_callstack", F_DebugGetCallstack, -1},
    };
    for (const auto& b : builtins) {
        int32_t id;
        if (!Function_Find(b.name, &id)) Function_Add(b.name, b.impl, b.args);
    }
}

struct ScriptSection {
    std::string name;
    std::string label;
    int32_t args = 0;
    int32_t locals = 0;
};

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line.substr(0, line.find('#')));
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Turns ".script" lines into labels and script names in "call.i" into
// function ids. False (with a message) for a malformed section line.
bool SplitScripts(std::string& source, std::vector<ScriptSection>& scripts)
{
    std::vector<std::string> lines;
    std::istringstream in(source);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> w = Words(lines[i]);
        if (w.empty() || w[0] != ".script") continue;
        if (w.size() < 2) {
            fprintf(stderr, "%zu: .script needs a name\n", i + 1);
            return false;
        }
        ScriptSection section;
        section.name = w[1];
        section.label = "__qvrun_script_" + std::to_string(scripts.size());
        for (size_t k = 2; k < w.size(); ++k) {
            if (w[k].rfind("args=", 0) == 0) section.args = atoi(w[k].c_str() + 5);
            else if (w[k].rfind("locals=", 0) == 0) section.locals = atoi(w[k].c_str() + 7);
            else {
                fprintf(stderr, "%zu: unknown .script field %s\n", i + 1, w[k].c_str());
                return false;
            }
        }
        lines[i] = section.label + ":";
        scripts.push_back(section);
    }
    std::string out;
    for (std::string& line : lines) {
        const std::vector<std::string> w = Words(line);
        if (w.size() >= 2 && w[0] == "call.i") {
            int32_t id = -1;
            for (size_t n = 0; n < scripts.size() && id < 0; ++n)
                if (scripts[n].name == w[1]) id = FUNCTION_ID_SCRIPT_BASE + static_cast<int32_t>(n);
            if (id < 0 && !Function_Find(w[1].c_str(), &id)) id = -1;
            if (id >= 0) {
                const size_t at = line.find(w[1], line.find("call.i") + 6);
                line.replace(at, w[1].size(), std::to_string(id));
            }
        }
        out += line;
        out += '\n';
    }
    source = out;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const char* path = nullptr;
    bool suppress = false;
    bool exceptions = false;
    int nest = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "-oldexec") == 0) g_OldExec = true;
        else if (strcmp(a, "-trace") == 0) g_Trace = true;
        else if (strcmp(a, "-headless") == 0) g_Headless = true;
        else if (strcmp(a, "-suppress") == 0) suppress = true;
        else if (strcmp(a, "-nest") == 0 && i + 1 < argc) nest = atoi(argv[++i]);
        else if (strcmp(a, "-exceptions") == 0) exceptions = true;
        else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            Usage();
            return 0;
        } else if (a[0] == '-' && a[1] != 0) {
            Usage();
            return 2;
        } else if (path == nullptr) path = a;
        else {
            Usage();
            return 2;
        }
    }

    std::string source;
    if (path == nullptr || strcmp(path, "-") == 0) {
        std::ostringstream ss;
        ss << std::cin.rdbuf();
        source = ss.str();
    } else {
        if (!tools::ReadFile(path, source)) {
            fprintf(stderr, "qvrun: cannot read %s: %s\n", path, strerror(errno));
            return 2;
        }
    }

    CRC32_InitTable();
    MemoryManager::EnablePools();
    if (exceptions) {
        GC_SetMainThread();
        RegisterExceptionBuiltins();
        Exception_Install();
        g_VariableNameTablesExist = true;
    }

    std::vector<ScriptSection> sections;
    if (!SplitScripts(source, sections)) return 2;

    qvrun::ProgramImage image;
    std::string errors;
    if (!image.Load(source, &errors)) {
        fprintf(stderr, "%s", errors.c_str());
        return 2;
    }
    // Each script is an entry of its own on the image's bytecode.
    std::vector<CScript> scripts(sections.size());
    std::vector<CScript*> table;
    std::vector<const char*> names;
    for (size_t n = 0; n < sections.size(); ++n) {
        CCode* code = new CCode(0x7FFFFFFF);
        CodeRecord* record = new CodeRecord();
        record->bytecode = image.Code()->codeRecord->bytecode;
        record->length = image.Code()->codeRecord->length;
        code->codeRecord = record;
        code->startOffset = image.LabelOffset(sections[n].label);
        code->argumentCount = sections[n].args;
        code->localsCount = sections[n].locals;
        code->name = sections[n].name.c_str();
        scripts[n].code = code;
        table.push_back(&scripts[n]);
        names.push_back(sections[n].name.c_str());
    }
    Script_SetTable(static_cast<int32_t>(table.size()), table.data(), names.data());

    g_ErrorsSuppressed = suppress;
    RValue result;
    RValue_SetUndefined(&result);
    try {
        if (nest > 0) Nest(image.Code(), &result, nest);
        else Code_Execute(nullptr, nullptr, image.Code(), &result);
    } catch (const QBQVLException& e) {
        if (!exceptions) throw;
        VM_HandleUnhandledException(e);
    }
    const bool suppressedError = g_ErrorWhileSuppressed;
    g_ErrorsSuppressed = false;

    char* start = nullptr;
    char* position = nullptr;
    size_t capacity = 0;
    RValue_ToString(&position, &start, &capacity, &result);
    fputs(start != nullptr ? start : "", stdout);
    fputc('\n', stdout);
    if (suppress && suppressedError) fputs("suppressed\n", stdout);
    fflush(stdout);
    MemoryManager::Free(start);
    RValue_Free(&result);
    Script_ClearTable();
    for (CScript& script : scripts) {
        delete script.code->codeRecord;
        script.code->codeRecord = nullptr;
        delete script.code;
    }
    return g_ErrorOccurred ? 1 : 0;
}
