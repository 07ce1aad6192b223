// qvrun: runs one bytecode program as a code entry and prints its result.
//
//   qvrun [-oldexec] [-trace] [-headless] [-suppress] [-nest N] [FILE.asm | -]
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "tools/qvrun/ProgramImage.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/VMExec.h"

namespace {

void Usage()
{
    fprintf(stderr, "usage: qvrun [-oldexec] [-trace] [-headless] [-suppress] [-nest N] [FILE.asm | -]\n");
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

} // namespace

int main(int argc, char** argv)
{
    const char* path = nullptr;
    bool suppress = false;
    int nest = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "-oldexec") == 0) g_OldExec = true;
        else if (strcmp(a, "-trace") == 0) g_Trace = true;
        else if (strcmp(a, "-headless") == 0) g_Headless = true;
        else if (strcmp(a, "-suppress") == 0) suppress = true;
        else if (strcmp(a, "-nest") == 0 && i + 1 < argc) nest = atoi(argv[++i]);
        else if (a[0] == '-' && a[1] != 0) {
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
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "qvrun: cannot read %s\n", path);
            return 2;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        source = ss.str();
    }

    CRC32_InitTable();
    MemoryManager::EnablePools();

    qvrun::ProgramImage image;
    std::string errors;
    if (!image.Load(source, &errors)) {
        fprintf(stderr, "%s", errors.c_str());
        return 2;
    }

    g_ErrorsSuppressed = suppress;
    RValue result;
    RValue_SetUndefined(&result);
    if (nest > 0) Nest(image.Code(), &result, nest);
    else Code_Execute(nullptr, nullptr, image.Code(), &result);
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
    return g_ErrorOccurred ? 1 : 0;
}
