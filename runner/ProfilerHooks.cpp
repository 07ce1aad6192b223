/*
 * Fills the profiler's service table with lambdas that capture nothing, so the game path, builtin
 * names, code names and save paths are looked up when the profiler asks, not when this installer
 * runs.
 */
#include "runner/ProfilerHooks.h"

#include <string>
#include <vector>

#include "graphics/images/PngWriter.h"
#include "Platform/Profiler.h"
#include "runner/CommandLine.h"
#include "vm/Builtins.h"
#include "vm/Code.h"

void Runner_InstallProfilerServices()
{
    g_ProfilerServices.gameFilePath = [] { return const_cast<const char*>(g_RunnerOptions.gameFilePath); };
    g_ProfilerServices.builtinName = [](int32_t id) -> const char* {
        const BuiltinFunction* entry = Function_GetBuiltin(id);
        return entry != nullptr ? entry->name : nullptr;
    };
    g_ProfilerServices.codeNames = [] {
        // Code indexes come from the CODE chunk; entries made at run time
        // beyond it have no name in the report.
        const int32_t count = Code_ChunkEntryCount();
        // A zero or negative count gives an empty list.
        std::vector<std::string> names(count > 0 ? static_cast<size_t>(count) : 0);
        for (const CCode* c = g_CodeList; c != nullptr; c = c->next) {
            // The low 28 bits are the index, so 0x10000003 lands in slot 3.
            const int32_t index = c->codeIndex & 0x0FFFFFFF;
            // With a count of 5, index 5 is skipped; the first non-empty name for a slot wins.
            if (index < count && c->name != nullptr && names[static_cast<size_t>(index)].empty())
                names[static_cast<size_t>(index)] = c->name;
        }
        return names;
    };
    g_ProfilerServices.resolveSavePath = [](const char* name, std::string* out) {
        return File_ResolveSavePath(name, "profiledump", out);
    };
}
