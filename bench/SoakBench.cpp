// Memory over a long game: every frame a script makes 2,000 bound methods,
// 300 structs each with a weak reference and an array holding both and a
// string, and 20 instances (each with a struct of its own) that the end step
// destroys again. Frames run back to back through the engine's own frame
// (no pacing); the process's peak resident size is reported at frames 100,
// 1,000 and 3,000. Goal: flat within 5% from frame 100 on.
//
// Usage: SoakBench [frames]   (default 3000; checkpoints past it are skipped)
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Platform/MemoryManager.h"
#include "game/Lifecycle.h"
#include "game/Room.h"
#include "runner/CommandLine.h"
#include "runner/Main.h"
#include "runner/MainLoop.h"
#include "tools/qvasm/Assembler.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/GC.h"
#include "vm/ScriptObject.h"

namespace {

constexpr int kMethodsPerFrame = 2000;
constexpr int kStructsPerFrame = 300;
constexpr int kInstancesPerFrame = 20;

// The assembler takes no "@@" names: the VM helpers are written under
// stand-in names and their fix-ups renamed before the code is added.
const std::pair<const char*, const char*> kHelperNames[] = {
    {"vm_this", "@@This@@"}, {"vm_new_object", "@@NewObject@@"}, {"vm_new_array", "@@NewQVLArray@@"}};

int32_t AddHelperCode(qvgame::GameWriter& game, const char* name, const std::string& source)
{
    qvasm::Assembly assembly = qvasm::Assemble(source);
    for (const qvasm::Diagnostic& d : assembly.errors) fprintf(stderr, "%s: line %d: %s\n", name, d.line, d.message.c_str());
    if (!assembly.Ok()) return -1;
    for (qvasm::FunctionFixup& f : assembly.functions) {
        for (const auto& [standIn, real] : kHelperNames)
            if (f.name == standIn) f.name = real;
    }
    return game.AddCode(name, assembly);
}

std::string Loop(const std::string& name, int count, const std::string& body)
{
    return "push.i 0\nconv.i.v\npop.v.v self.i\n" + name + ":\npush.v self.i\npush.i " + std::to_string(count) +
           "\nset.i.v imm=0x100\nbf " + name + "_done\n" + body +
           "push.v self.i\npush.i 1\nadd.i.v\npop.v.v self.i\nb " + name + "\n" + name + "_done:\n";
}

bool StartSoakGame(const std::string& dir)
{
    qvgame::GameWriter game;
    game.general.projectName = "SoakBench";
    game.general.roomOrder = {0};
    game.general.gameSpeed = 60.0f;
    const int32_t script = game.AddCode("qvl_Script_soak_target", "exit.i\n");
    // method(self, soak_target): the arguments go on the stack last first.
    const std::string methods = Loop("methods", kMethodsPerFrame,
                                     "push.i 100000\nconv.i.v\ncall.i vm_this argc=0\n"
                                     "call.i method argc=2\npop.v.v self.m\n");
    // s = {a: i}; w = weak_ref_create(s); arr = [s, w, "text"]
    const std::string structs = Loop("structs", kStructsPerFrame,
                                     "push.v self.i\npush.s \"a\"\nconv.s.v\ncall.i vm_new_object argc=2\n"
                                     "pop.v.v self.s\n"
                                     "push.v self.s\ncall.i weak_ref_create argc=1\npop.v.v self.w\n"
                                     "push.s \"text\"\nconv.s.v\npush.v self.w\npush.v self.s\n"
                                     "call.i vm_new_array argc=3\npop.v.v self.arr\n");
    const std::string instances = Loop("instances", kInstancesPerFrame,
                                       "push.i 1\nconv.i.v\npush.i 0\nconv.i.v\npush.i 0\nconv.i.v\n"
                                       "push.i 0\nconv.i.v\ncall.i instance_create_depth argc=4\npopz.v\n");
    const int32_t step = AddHelperCode(game, "qvl_Object_soak_Step", methods + structs + instances + "exit.i\n");
    const int32_t endStep =
        game.AddCode("qvl_Object_soak_EndStep", "push.i 1\nconv.i.v\ncall.i instance_destroy argc=1\npopz.v\nexit.i\n");
    const int32_t blipCreate = AddHelperCode(game, "qvl_Object_blip_Create",
                                            "push.i 1\nconv.i.v\npush.s \"b\"\nconv.s.v\n"
                                            "call.i vm_new_object argc=2\npop.v.v self.v\nexit.i\n");
    if (script < 0 || step < 0 || endStep < 0 || blipCreate < 0) {
        fprintf(stderr, "a code entry did not assemble\n");
        return false;
    }
    game.AddScript("soak_target", script);
    qvgame::GameObject soak;
    soak.name = "soak";
    soak.events.push_back(qvgame::ObjectEvent{3, 0, step});
    soak.events.push_back(qvgame::ObjectEvent{3, 2, endStep});
    game.objects.push_back(soak);
    qvgame::GameObject blip;
    blip.name = "blip";
    blip.events.push_back(qvgame::ObjectEvent{0, 0, blipCreate});
    game.objects.push_back(blip);
    qvgame::Room room;
    room.name = "rm_soak";
    qvgame::RoomInstance in;
    in.objectName = "soak";
    room.instances.push_back(in);
    game.rooms.push_back(room);
    qvgame::AssignRoomInstanceIds(game);
    std::vector<uint8_t> bytes;
    std::vector<std::string> errors;
    if (!game.Build(bytes, errors)) {
        for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
        return false;
    }
    const std::string path = dir + "/soak.win";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    // The process set-up of the real runner (allocator pools included): the
    // memory figures are those of the engine as it ships.
    Runner_ProcessSetup();
    const std::string commandLine = "qvrunner -game \"" + path + "\"";
    Runner_SetCommandLineText(commandLine.c_str());
    Runner_ParseCommandLine();
    if (!Runner_Init()) {
        fprintf(stderr, "the engine did not initialise\n");
        return false;
    }
    Runner_Startup();
    if (g_RunRoom == nullptr) fprintf(stderr, "no room after start-up\n");
    return g_RunRoom != nullptr;
}

long PeakRssKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long CurrentRssKb()
{
    long pages = 0;
    long resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? atoi(argv[1]) : 3000;
    char pattern[] = "/tmp/qv_soakbench_XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    const bool started = StartSoakGame(dir);
    std::filesystem::remove_all(dir);
    if (!started) {
        fprintf(stderr, "the soak game did not start\n");
        return 2;
    }
    // QV_SOAK_PACED=1 runs at the game's speed instead of back to back;
    // QV_SOAK_MAIN_FREE=1 frees dead objects on the main thread.
    g_FramePacingEnabled = getenv("QV_SOAK_PACED") != nullptr;
    if (getenv("QV_SOAK_MAIN_FREE") != nullptr) GC_SetMultithreadedFree(false);
    const int checkpoints[] = {100, 1000, 3000};
    long peaks[3] = {0, 0, 0};
    int next = 0;
    // QV_SOAK_TRACE=1: one line per frame (objects by generation, heap in
    // use, the generation collected and the step's time), to see where a
    // backlog builds up.
    const bool trace = getenv("QV_SOAK_TRACE") != nullptr;
    for (int frame = 1; frame <= frames && g_RunnerRunning; ++frame) {
        Run_Frame();
        if (trace) {
            GCStats s {};
            GC_GetStats(&s);
            int64_t used = 0, poolFree = 0, peakUsed = 0;
            MemoryManager_Usage(&used, &poolFree, &peakUsed);
            printf("T %d gen %d %d %d %d heap %lld KB rss %ld KB collected g%d time %u us state %d\n", frame,
                   s.objectsInGeneration[0], s.objectsInGeneration[1], s.objectsInGeneration[2],
                   s.objectsInGeneration[3], static_cast<long long>(used / 1024), CurrentRssKb(),
                   s.generationCollected, s.collectionTime, GC_State());
        }
        if (next < 3 && frame == checkpoints[next]) {
            peaks[next] = PeakRssKb();
            GCStats stats {};
            GC_GetStats(&stats);
            int32_t objects = 0;
            for (int32_t g = 0; g < GC_GENERATIONS; ++g) objects += stats.objectsInGeneration[g];
            // The engine's own heap in use, beside the process figures: a
            // peak resident size stays at the largest garbage backlog of the
            // run, since freed memory is kept by the C library.
            int64_t used = 0, poolFree = 0, peakUsed = 0;
            MemoryManager_Usage(&used, &poolFree, &peakUsed);
            printf("frame %5d: peak RSS %ld KB, current RSS %ld KB, engine heap in use %lld KB, pool free %lld KB, "
                   "objects %d, freed so far %lld\n",
                   frame, peaks[next], CurrentRssKb(), static_cast<long long>(used / 1024),
                   static_cast<long long>(poolFree / 1024), objects, static_cast<long long>(GC_FreedCount()));
            fflush(stdout);
            // QV_SOAK_MALLOC_STATS=1: the C library's arenas at each checkpoint
            // (system bytes against bytes in use), on stderr.
            if (getenv("QV_SOAK_MALLOC_STATS") != nullptr) malloc_stats();
            ++next;
        }
    }
    if (next < 3) {
        printf("ended before the last checkpoint\n");
        return next == 0 ? 1 : 0;
    }
    const double growth = 100.0 * static_cast<double>(peaks[2] - peaks[0]) / static_cast<double>(peaks[0]);
    const double late = 100.0 * static_cast<double>(peaks[2] - peaks[1]) / static_cast<double>(peaks[1]);
    printf("peak RSS growth from frame 100 to frame 3000: %.2f%%, from frame 1000: %.2f%% (goal: within 5%%)\n",
           growth, late);
    return growth <= 5.0 ? 0 : 1;
}
