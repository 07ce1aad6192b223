#include "runner/Shutdown.h"
#include "effects/particles/Particles.h"
#include "Platform/Profiler.h"
#include "io/Gamepad.h"
#include "io/Highscore.h"
#include "io/InputState.h"
#include "graphics/images/GifWriter.h"
#include "graphics/textures/Background.h"

#include "graphics/vector/VectorCache.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "Platform/Timing.h"
#include "data/BufferTable.h"
#include "graphics/layers/Camera.h"
#include "data/ds/DsCore.h"
#include "graphics/layers/Camera.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/fonts/Font.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/device/VertexBuffer.h"
#include "graphics/device/VertexFormat.h"
#include "game/Lifecycle.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "game/MotionPlanning.h"
#include "game/Path.h"
#include "game/Timeline.h"
#include "animation/Animation.h"
#include "effects/layerfx/FXObject.h"
#include "graphics/shader/Shader.h"
#include "graphics/shader/ShaderProgram.h"
#include "runner/CommandLine.h"
#include "runner/FindGame.h"
#include "runner/GamePrepare.h"
#include "runner/Lang.h"
#include "runner/Main.h"
#include "runner/MainLoop.h"
#include "runner/MainStandIns.h"
#include "runner/Tags.h"
#include "runner/TimeSource.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/Method.h"
#include "vm/Exception.h"
#include "vm/Script.h"
#include "vm/Variable.h"
#include "vm/VMExec.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TextureLoadManager.h"
#include "data/AsyncRequest.h"
#include "data/files/FileHandles.h"
#include "data/files/Zip.h"
#include "net/DebugViewQueue.h"

namespace {

// Splits launch parameters the way the command line is read: separators
// are bytes at or below 32 as signed 8-bit numbers, double quotes toggle
// quoting and are dropped.
std::vector<std::string> SplitParameters(const char* text)
{
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = text ? strlen(text) : 0;
    while (i < n) {
        while (i < n && static_cast<signed char>(text[i]) <= 32) ++i;
        if (i >= n) break;
        std::string token;
        bool quoted = false;
        while (i < n && (quoted || static_cast<signed char>(text[i]) > 32)) {
            if (text[i] == '"') quoted = !quoted;
            else token += text[i];
            ++i;
        }
        out.push_back(token);
    }
    return out;
}

} // namespace

void Runner_AfterMainLoop()
{
    // Gamepads, input recording and simulated keys belong to the input
    // subsystem, which does not exist yet.
    if (Profiler_ShutdownDumpWanted()) Profiler_DumpReport();
}

void RunnerShutdown()
{
    // Binary files still open are written back; text files are not.
    File_CloseAll();
    Function_FreeAll();
    // A game stopped by an error never reached its teardown.
    EffectsManager_Shutdown();
    Particles_Reset();
    ParticleShape_FreeTextures();
    Room_FreeAll();
    g_CameraManager.Clear();
    CLayerManager::FreePools();
    Room_FreeCarryList();
    Instance_DeleteAll();
    Runner_DeleteTempDirectory();
    g_MainOutput.Output("Script_Free called with %d and global %d\n", g_ScriptCount, g_GlobalInitCodeCount);
    Script_FreeTable();
    Variable_BuiltIn_Free();
    TimeSource_FreeAll();
    Timeline_FreeAll();
    Animation_FreeAll();
    Path_FreeAll();
    MPGrid_DeleteAll();
    LANG_Free();
    Tags_Free();
    Highscore_Save();
    IO_Shutdown();
    Gamepad_Shutdown();
    GamepadMapping_FreeAll();
    Audio_Quit();
    // Formats and vertex buffers (with their GPU copies) go before the device.
    VertexFormat_DeleteAll();
    VertexBuffer_DeleteAll();
    // Sprites free their own textures and page entries while the table lives.
    Sprite_FreeTable();
    Background_FreeTable();
    TexturePage_SetLoaded(nullptr, 0, nullptr, 0);
    // Fonts, with their glyph caches, go while the texture table is there.
    Font_Reset();
    // Cached vector buffers go with the device.
    VectorCache_Reset();
    TextureLoadManager_Shutdown();
    TextureGroup_FreeAll();
    GR_D3D_Shutdown();
    // Recordings never finished are dropped before their buffers.
    Gif_FreeAll();
    // Pending asynchronous events never fire; their buffers go before the
    // table.
    AsyncRequests_Shutdown();
    Zip_Reset();
    DebugView_FreeQueued();
    DS_FreeAll();
    Buffer_DeleteAll();
    Shader_FreeAll();
    GR_Shader_FreePrograms();
    Window_Destroy();
    GC_ReleaseRoots();
    // The method prototypes and the method cache go with the roots: a game
    // started after this one in the same process must not reach them.
    Method_Reset();
    GC_CollectAll();
    // A collection that ran disposers ("@@Dispose@@" of dying effect
    // structs) frees nothing until the next one: that one must come while
    // the objects the dead instances point at still exist.
    GC_CollectAll();
    Object_DeleteAll();
    GC_CollectAll();
    GC_Reset();
    g_GameStarted = false;
    Game_ResetEndScripts();
    // A game started after this one in the same process profiles afresh.
    Profiler_Reset();
}

void Runner_PrepareRelaunch()
{
    const char* exitPath = g_RunnerOptions.exitGamePath;
    if (exitPath == nullptr || exitPath[0] == 0) return;
    g_GameEndingAfterError = false;
    snprintf(g_RelaunchCommandLine, sizeof g_RelaunchCommandLine, "-game \"%s\"", exitPath);
    Runner_SetPath(&g_RunnerOptions.exitGamePath, nullptr);
    Runner_ForgetDirectories();
    g_RunnerRelaunch = true;
}

void Runner_EndOfPassCollection()
{
    if (g_Headless) return;
    const bool wasEnabled = GC_IsEnabled();
    GC_Enable(true);
    GC_Collect(4);
    if (GC_FreeThreadRunning()) {
        GC_WaitForFreeThread();
        GC_ProcessDecRefList();
    }
    GC_Enable(wasEnabled);
}

void RunnerChangeGame(const char* workingDirectory, const char* launchParameters, int32_t timeoutMs)
{
    const std::string exe = GetExecutablePath();
    if (exe.empty()) return;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return;
    std::string dir = cwd;
    if (workingDirectory && workingDirectory[0]) {
        if (dir.back() != '/') dir += '/';
        dir += workingDirectory;
    }
    g_DebugOutput.Output("Setting workingdir to %s\n", dir.c_str());

    uint8_t* block = SharedRunnerBlock_Data();
    const int32_t size[2] = {640, 480};
    memcpy(block + 8, size, 8);
    const int handle = SharedRunnerBlock_Handle();
    if (handle >= 0) {
        char text[32];
        snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(handle));
        setenv(SHARED_BLOCK_ENV, text, 1);
    }
    const uint32_t presents = SharedRunnerBlock_PresentCount();

    std::vector<std::string> args = SplitParameters(launchParameters);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) {
        g_DebugOutput.Output("CreateProcess() failed with error code: 0x%x\n", unsigned(errno));
        unsetenv(SHARED_BLOCK_ENV);
        return;
    }
    int32_t childId = int32_t(pid);
    memcpy(block + SHARED_BLOCK_CHILD_THREAD, &childId, 4);

    // Tear this engine down; the child takes over (with a temporary
    // directory of its own).
    Audio_Quit();
    GR_D3D_Shutdown();
    Buffer_DeleteAll();
    Runner_DeleteTempDirectory();

    // Wait for the child's first frame. A child that ends first, or that
    // never presents (a headless run), must not hold this process forever.
    const int64_t deadline = Timing_Time() + int64_t(timeoutMs) * 1000;
    int status = 0;
    for (;;) {
        if (SharedRunnerBlock_PresentCount() != presents) break;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            g_DebugOutput.Output("game_change: the new process ended before its first frame (exit code %d)\n", code);
            fflush(nullptr);
            _exit(code == 0 ? 0 : 1);
        }
        if (Timing_Time() >= deadline) {
            g_DebugOutput.Output("game_change: no frame from the new process within %d ms\n", timeoutMs);
            break;
        }
        Timing_Sleep(1000, false);
    }
    fflush(nullptr);
    _exit(0);
}

namespace {

void F_GameChange(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    if (g_RunnerOptions.liveWallpaper) {
        VM_Error("Error :: %s invalid in a Live Wallpaper\n", "game_change");
        return;
    }
    const std::string dir = Arg_GetString(argc, args, 0);
    const std::string params = Arg_GetString(argc, args, 1);
    RunnerChangeGame(dir.c_str(), params.c_str());
}

void F_Sleep(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t ms = Arg_GetInt32(argc, args, 0);
    // In 64 bits: a product that wrapped in 32 would turn a long sleep into
    // a short or no sleep; Timing_Sleep clamps to its longest sleep.
    Timing_Sleep(int64_t{ms} * 1000, false);
}

void F_SchedulerResolutionSet(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    SetSchedulerResolution(Arg_GetInt32(argc, args, 0));
}

void F_SchedulerResolutionGet(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, Scheduler_GetResolution());
}

} // namespace

void Shutdown_RegisterBuiltins()
{
    Function_Add("game_change", F_GameChange, 2);
    Function_Add("sleep", F_Sleep, 1);
    Function_Add("scheduler_resolution_set", F_SchedulerResolutionSet, 1);
    Function_Add("scheduler_resolution_get", F_SchedulerResolutionGet, 0);
}
