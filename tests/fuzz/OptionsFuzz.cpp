// Fuzz entry of the options file: any bytes are parsed as options.ini, every
// section and key is looked up as the engine looks them up, and the settings
// are applied. Each input starts from the process-start settings.
#include <cstdint>
#include <cstring>
#include <string>

#include "Platform/OutputChannel.h"
#include "runner/CommandLine.h"
#include "runner/FindGame.h"
#include "data/files/Ini.h"
#include "vm/VMExec.h"

namespace {

void Quiet(const char*, size_t) {}
size_t s_libraries = 0;
void CountLibrary(const char* library, const char* argument) { s_libraries += strlen(library) + strlen(argument); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        Output::SetStdoutSink(Quiet);
        Runner_SetPreGraphicsInit(CountLibrary);
        return true;
    }();
    (void)ready;
    g_RunnerOptions.sleepMargin = 10;
    g_RunnerOptions.sleepMarginSet = false;
    g_RunnerOptions.alternateSync = false;
    g_RunnerOptions.vertexBufferMethodSet = false;
    g_RunnerOptions.debugOverlayFlags = 0;
    g_Trace = false;
    g_DebuggerIdeHost.clear();
    g_DebuggerIdePort = 0;
    g_OptionsVertexBufferMethod = 0;

    const INIFile ini(reinterpret_cast<const char*>(data), size);
    // Every key read back by its own names.
    for (const auto& [name, section] : ini.Sections()) {
        if (ini.GetSection(name) != &section) __builtin_trap();
        for (const auto& [key, value] : section.keys)
            if (ini.GetKey(name, key) != &value) __builtin_trap();
    }
    Runner_ApplyOptions(ini);
    if (g_RunnerOptions.sleepMargin < 0) __builtin_trap();
    g_Trace = false;
    return 0;
}
