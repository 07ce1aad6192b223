// Game-data loading: a game file of about 100 MB made with the game-data
// writer (many code entries, each with its own variables and string
// constants, so the string table, the code table and the variable and
// function chains are all large) goes through the pre-scan and the full load.
// The file is written once to a temporary folder and read as the engine
// reads it: each iteration maps it afresh (timed, with the file in the page
// cache), so the loader's patches start from the file's own bytes. Reported
// as bytes of game file per second. With QV_LOADBENCH_FILE the process loads
// a kept file without making it first, so its heap starts fresh as the
// engine's does (making the file leaves memory behind that hides the cost of
// first touching the loader's tables).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "runner/Extensions.h"
#include "runner/FindGame.h"
#include "runner/GamePrepare.h"
#include "runner/LoadGameData.h"
#include "gamedata/Registration.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/VMExec.h"

namespace {

// QV_LOADBENCH_MB overrides the size of the file (in MiB).
size_t TargetBytes()
{
    const char* mb = getenv("QV_LOADBENCH_MB");
    const long n = mb != nullptr ? atol(mb) : 0;
    return (n > 0 ? size_t(n) : size_t(100)) << 20;
}

// One entry's body: eight blocks, each reading and writing its own variables
// and printing its own text.
std::string Template()
{
    std::string s;
    for (int k = 0; k < 8; ++k) {
        const std::string n = std::to_string(k);
        s += "push.v self.a" + n + "\npush.v other.b" + n + "\nadd.v.v\npop.v.v self.a" + n + "\n";
        s += "push.v global.g" + n + "\npop.v.v self.b" + n + "\n";
        s += "push.s \"text " + n + "\"\nconv.s.v\ncall.i show_debug_message argc=1\npopz.v\n";
    }
    return s + "exit.i\n";
}

const std::vector<uint8_t>& GameFile()
{
    static std::vector<uint8_t> file;
    if (!file.empty()) return file;
    // The engine's start-up turns the small-block pools on (runner/Main.cpp)
    // before it loads; QV_NOPOOLS=1 measures the plain heap for comparison.
    if (const char* off = getenv("QV_NOPOOLS"); off == nullptr || off[0] == 0) MemoryManager::EnablePools();
    const qvasm::Assembly base = qvasm::Assemble(Template(), nullptr);
    if (!base.Ok()) {
        fprintf(stderr, "template: %s\n", base.errors[0].message.c_str());
        return file;
    }
    qvgame::GameWriter g;
    // Per entry: the bytecode, its entry record, its string records and
    // VARI entries for its variables.
    const size_t perEntry = base.code.size() + 20 + 4 + base.strings.size() * 40 + 16 * 20 + 250;
    const size_t entries = TargetBytes() / perEntry;
    for (size_t i = 0; i < entries; ++i) {
        qvasm::Assembly a = base;
        const std::string suffix = "_" + std::to_string(i);
        for (qvasm::VariableFixup& v : a.variables)
            if (v.name[0] != 'g') v.name += suffix; // globals stay shared
        for (std::string& text : a.strings) text += " of entry " + std::to_string(i);
        std::string error;
        if (g.AddCode("qvl_Script_entry" + suffix, a, &error) < 0) {
            fprintf(stderr, "entry %zu: %s\n", i, error.c_str());
            return file;
        }
        if (i % 8 == 0) g.AddScript("qvl_Script_entry" + suffix, int32_t(i));
    }
    std::vector<std::string> errors;
    if (!g.Build(file, errors)) {
        fprintf(stderr, "build: %s\n", errors.empty() ? "" : errors[0].c_str());
        file.clear();
    }
    return file;
}

void Quiet(const char*, size_t) {}

// The game file in a folder of its own, removed at exit.
const std::string& GamePath()
{
    static std::string path;
    static struct Cleanup {
        std::string dir;
        ~Cleanup()
        {
            if (!dir.empty()) std::filesystem::remove_all(dir);
        }
    } cleanup;
    if (!path.empty()) return path;
    // QV_LOADBENCH_FILE names a game file kept between runs: made there
    // once, then loaded as it is (making it takes far longer than loading).
    if (const char* kept = getenv("QV_LOADBENCH_FILE"); kept != nullptr && kept[0] != 0) {
        if (!std::filesystem::exists(kept)) {
            const std::vector<uint8_t>& bytes = GameFile();
            if (bytes.empty()) return path;
            std::ofstream out(kept, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            if (!out.good()) return path;
        } else if (const char* off = getenv("QV_NOPOOLS"); off == nullptr || off[0] == 0) {
            MemoryManager::EnablePools();
        }
        path = kept;
        return path;
    }
    const std::vector<uint8_t>& bytes = GameFile();
    if (bytes.empty()) return path;
    std::string dir = (std::filesystem::temp_directory_path() / "qv_loadbench_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return path;
    cleanup.dir = dir;
    const std::string file = dir + "/game.win";
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (out.good()) path = file;
    return path;
}

void Load(benchmark::State& state, bool full)
{
    const std::string& path = GamePath();
    if (path.empty()) {
        state.SkipWithError("the game file could not be made");
        return;
    }
    Output::SetStdoutSink(Quiet);
    g_Headless = true;
    Loader_SetBuiltinRegistration(InitQVLFunctions);
    bool ok = true;
    uint32_t size = 0;
    uint8_t* image = nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        GameData_SetImage(nullptr, 0);
        Runner_FreeGameImage(image, size);
        Script_FreeTable();
        Function_FreeAll();
        g_GameEndingAfterError = false;
        state.ResumeTiming();
        image = Runner_ReadGameImage(path.c_str(), &size);
        if (image == nullptr) {
            ok = false;
            break;
        }
        GameData_SetImage(image, size);
        ok = Code_Load() && ok;
        if (full) ok = LoadGameData(image, size) && ok;
        benchmark::DoNotOptimize(g_StringTableCount);
    }
    if (!ok) state.SkipWithError("the game file did not load");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["file_MB"] = double(size) / double(1 << 20);
    state.counters["strings"] = double(g_StringTableCount);
    state.counters["code_entries"] = double(Code_ChunkEntryCount());
    Script_FreeTable();
    Extension_FreeAll();
    GameData_SetImage(nullptr, 0);
    Runner_FreeGameImage(image, size);
    Code_SetChunk(nullptr, 0, nullptr, 0);
    Output::SetStdoutSink(nullptr);
}

void BM_PreScan(benchmark::State& state) { Load(state, false); }
void BM_PreScanAndLoad(benchmark::State& state) { Load(state, true); }

// Wall time: parts of the load run on several threads, which the calling
// thread's CPU time would not count.
// QV_LOADBENCH_LOADS=1 with a filter for one benchmark times only the first
// load of the process, as the engine's start: later loads reuse memory the
// process has touched already, which costs far less than fresh memory.
int64_t Loads()
{
    const char* n = getenv("QV_LOADBENCH_LOADS");
    const long loads = n != nullptr ? atol(n) : 0;
    return loads > 0 ? int64_t(loads) : 10;
}

BENCHMARK(BM_PreScan)->Unit(benchmark::kMillisecond)->Iterations(Loads())->UseRealTime();
BENCHMARK(BM_PreScanAndLoad)->Unit(benchmark::kMillisecond)->Iterations(Loads())->UseRealTime();

} // namespace

BENCHMARK_MAIN();
