#include "runner/Main.h"
#include "effects/particles/Particles.h"
#include "data/BufferBuiltins.h"
#include "graphics/BufferGraphics.h"
#include "data/ds/DsCore.h"
#include "data/ds/DsList.h"
#include "data/ds/DsJson.h"
#include "data/ds/DsSecure.h"
#include "graphics/textures/Background.h"
#include "graphics/textures/TextureBuiltins.h"
#include "graphics/fonts/FontUVs.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "Platform/JobManager.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "Platform/Timing.h"
#include "runner/ChunkReaders.h"
#include "animation/Animation.h"
#include "animation/SequencePlayback.h"
#include "animation/SpriteSequence.h"
#include "effects/layerfx/FXObject.h"
#include "graphics/layers/LayerDraw.h"
#include "data/files/FileReads.h"
#include "data/files/Sandbox.h"
#include "data/files/FileBuiltins.h"
#include "graphics/textures/TextureLoadManager.h"
#include "graphics/shader/Shader.h"
#include "game/Event.h"
#include "game/InstanceCreate.h"
#include "game/InstanceIterator.h"
#include "game/InstanceVariables.h"
#include "game/Lifecycle.h"
#include "game/MotionBuiltins.h"
#include "game/MotionPlanning.h"
#include "game/Path.h"
#include "game/ObjectBuiltins.h"
#include "game/PathBuiltins.h"
#include "game/RoomBuiltins.h"
#include "game/ScriptTimelineBuiltins.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/device/SurfaceBuiltins.h"
#include "graphics/sprites/TextSpriteBuiltins.h"
#include "graphics/layers/RoomInfo.h"
#include "graphics/layers/TileBuiltins.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteBuiltins.h"
#include "graphics/sprites/SpriteRuntime.h"
#include "game/Timeline.h"
#include "graphics/device/Builtins3D.h"
#include "graphics/device/DrawBuiltins.h"
#include "graphics/device/DrawState.h"
#include "graphics/layers/Camera.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/fonts/Font.h"
#include "graphics/fonts/FontSDF.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/vector/VectorCache.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/device/VertexBuffer.h"
#include "graphics/device/VertexFormat.h"
#include "graphics/sprites/PreciseCollision.h"
#include "graphics/layers/RoomCameras.h"
#include "graphics/layers/LayerScripts.h"
#include "game/collision/CollisionBuiltins.h"
#include "runner/AlarmBuiltins.h"
#include "graphics/layers/CameraBuiltins.h"
#include "runner/SaveGame.h"
#include "runner/CommandLine.h"
#include "runner/IOServices.h"
#include "io/DisplayBuiltins.h"
#include "io/GameWindow.h"
#include "io/InputBuiltins.h"
#include "io/Gamepad.h"
#include "io/GamepadBuiltins.h"
#include "io/InputRecorder.h"
#include "io/VirtualKeys.h"
#include "runner/Crash.h"
#include "gamedata/DebugSymbols.h"
#include "runner/FindGame.h"
#include "runner/GamePrepare.h"
#include "audio/AudioBridge.h"
#include "audio/AudioBuiltinsInstall.h"
#include "audio/AudioStructs.h"
#include "audio/SoundBuiltins.h"
#include "data/AsyncRequest.h"
#include "data/ds/DsMap.h"
#include "runner/AssetLookup.h"
#include "runner/GlobalVariables.h"
#include "runner/Lang.h"
#include "runner/LoadGameData.h"
#include "runner/MainLoop.h"
#include "runner/MainStandIns.h"
#include "runner/ProfilerHooks.h"
#include "Platform/Profiler.h"
#include "gamedata/Registration.h"
#include "graphics/layers/RoomDraw.h"
#include "runner/GuiSizeBuiltins.h"
#include "runner/ReleaseModeBuiltins.h"
#include "runner/Shutdown.h"
#include "runner/Step.h"
#include "runner/StepEvents.h"
#include "graphics/layers/LayerElementDraw.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerManager.h"
#include "runner/AssetBuiltins.h"
#include "runner/AssetLookup.h"
#include "runner/Tags.h"
#include "runner/TimeSource.h"
#include "vm/CallStack.h"
#include "vm/HandleParse.h"
#include "vm/Method.h"
#include "vm/Property.h"
#include "vm/Error.h"
#include "vm/Exception.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/NeighbourServices.h"
#include "vm/RValueConvert.h"
#include "vm/ScriptObject.h"
#include "vm/StartupGlobals.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VMExec.h"
#include "graphics/textures/RuntimeTextureGroups.h"

void SpriteInfo_RegisterBuiltins();
void FontInfo_RegisterBuiltins();

bool g_RunnerRelaunch = false;
char g_RelaunchCommandLine[4096];

namespace {

// ---------------------------------------------------------------------------
// Shared runner block

uint8_t s_staticBlock[SHARED_BLOCK_SIZE];
uint8_t* s_block = nullptr;
bool s_blockShared = false;
bool s_blockInherited = false;
int s_blockHandle = -1;

void Put32(uint8_t* b, int at, int32_t v) { memcpy(b + at, &v, 4); }

void FillDefaults(uint8_t* b)
{
    memset(b, 0, SHARED_BLOCK_SIZE);
    Put32(b, 0, 640);
    Put32(b, 4, 480);
    Put32(b, 8, 640);
    Put32(b, 12, 480);
    Put32(b, 24, -1);
    Put32(b, 28, -1);
    for (int at = 48; at <= 60; at += 4) Put32(b, at, -1);
    b[64] = 1;
    Put32(b, 92, 44); // length field of the window placement record
}

// ---------------------------------------------------------------------------
// Scheduler resolution: Linux timers need no period request, so the request
// is recorded and the sleep margin follows it as the engine expects.

bool s_resolutionRequested = false;
int32_t s_resolutionMs = 0;
int32_t s_savedSleepMargin = 10;
constexpr int32_t kMinPeriod = 1, kMaxPeriod = 1000000;

void ReleaseResolution()
{
    if (!s_resolutionRequested) return;
    g_DebugOutput.Output("Unsetting previous scheduler resolution of %d\n", s_resolutionMs);
    s_resolutionRequested = false;
    g_RunnerOptions.sleepMargin = s_savedSleepMargin;
}

// ---------------------------------------------------------------------------
// Directories

std::string s_saveDirectory;
bool s_saveDirectoryKnown = false;
} // namespace
void Runner_DeleteTempDirectory();
namespace {
std::string s_gameDirectory;
std::string s_tempDirectory;

void MakeTempDirectory()
{
    if (!s_tempDirectory.empty()) return;
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/qvrunner-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) == nullptr) return;
    s_tempDirectory = std::string(buf.data()) + "/";
    // Ends that skip the shutdown (a game file that cannot be read, a fatal
    // error) still take this run's directory with them.
    static bool s_cleanupRegistered = false;
    if (!s_cleanupRegistered) {
        s_cleanupRegistered = true;
        atexit(Runner_DeleteTempDirectory);
    }
}

// Builtins of this file's part of the "Game.." group.
BuiltinRegistrationFn s_previousGameRoutine = nullptr;
void RegisterGameGroup()
{
    if (s_previousGameRoutine != nullptr) s_previousGameRoutine();
    RoomBuiltins_Register();
    InstanceCreate_RegisterBuiltins();
    Shutdown_RegisterBuiltins();
    SpriteDraw_RegisterBuiltins();
    MotionBuiltins_Register();
    CollisionBuiltins_Register();
    MotionPlanning_Register();
    GeometryBuiltins_Register();
    // The collision queries' _list forms fill the script's ds_list.
    g_CollisionListServices.exists = [](int32_t index) { return DsList_Get(index) != nullptr; };
    g_CollisionListServices.append = [](int32_t index, const RValue* value) {
        if (CDS_List* list = DsList_Get(index)) list->Add(value);
    };
}

// The texture section: the font builtins, then run-time texture groups and
// the sprite and font information builtins (their own tables do not exist
// yet).
void RegisterTextureSection()
{
    Font_RegisterBuiltins();
    RuntimeTextureGroups_RegisterBuiltins();
    SpriteInfo_RegisterBuiltins();
    FontInfo_RegisterBuiltins();
    AssetBuiltins_RegisterConvexHull();
}

void PrepareSetFrameRate(double fps) { Timing_SetFrameRate(fps); }

} // namespace

// ---------------------------------------------------------------------------

void SharedRunnerBlock_Init()
{
    const char* inherited = getenv(SHARED_BLOCK_ENV);
    if (inherited != nullptr) {
        errno = 0;
        char* end = nullptr;
        const long fd = strtol(inherited, &end, 16);
        void* p = MAP_FAILED;
        if (end != inherited && *end == 0 && errno == 0 && fd >= 0 && fd <= 0x7FFFFFFF)
            p = mmap(nullptr, SHARED_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0);
        if (p == MAP_FAILED) {
            g_DebugOutput.Output("Unable to map inherited SharedRunnerBlock (error %u)!\n", unsigned(errno));
            fflush(nullptr);
            _exit(1);
        }
        s_block = static_cast<uint8_t*>(p);
        s_blockShared = true;
        s_blockInherited = true;
        s_blockHandle = int(fd);
        unsetenv(SHARED_BLOCK_ENV);
        return;
    }
    if (s_block != nullptr) return; // a later pass keeps the process's block
    const int fd = memfd_create("SharedRunnerBlock", 0);
    if (fd < 0 || ftruncate(fd, SHARED_BLOCK_SIZE) != 0) {
        g_DebugOutput.Output(
            "Unable to create file mapping for SharedRunnerBlock (error %u), game_change() will be unavailable\n",
            unsigned(errno));
        if (fd >= 0) close(fd);
        FillDefaults(s_staticBlock);
        s_block = s_staticBlock;
        return;
    }
    void* p = mmap(nullptr, SHARED_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        g_DebugOutput.Output("Unable to map SharedRunnerBlock (error %u), game_change() will be unavailable\n",
                             unsigned(errno));
        close(fd);
        FillDefaults(s_staticBlock);
        s_block = s_staticBlock;
        return;
    }
    s_block = static_cast<uint8_t*>(p);
    FillDefaults(s_block);
    s_blockShared = true;
    s_blockHandle = fd;
}

uint8_t* SharedRunnerBlock_Data()
{
    if (s_block == nullptr) {
        FillDefaults(s_staticBlock);
        s_block = s_staticBlock;
    }
    return s_block;
}
bool SharedRunnerBlock_IsShared() { return s_blockShared; }
int SharedRunnerBlock_Handle() { return s_blockShared ? s_blockHandle : -1; }

uint32_t SharedRunnerBlock_PresentCount()
{
    return __atomic_load_n(reinterpret_cast<uint32_t*>(SharedRunnerBlock_Data() + SHARED_BLOCK_PRESENT_COUNTER),
                           __ATOMIC_ACQUIRE);
}

void SharedRunnerBlock_NotePresent()
{
    __atomic_add_fetch(reinterpret_cast<uint32_t*>(SharedRunnerBlock_Data() + SHARED_BLOCK_PRESENT_COUNTER), 1u,
                       __ATOMIC_RELEASE);
}

void SetSchedulerResolution(int32_t ms)
{
    ReleaseResolution();
    if (ms <= 0) return;
    ms = std::clamp(ms, kMinPeriod, kMaxPeriod);
    g_DebugOutput.Output("Setting scheduler resolution to %d\n", ms);
    s_resolutionMs = ms;
    s_resolutionRequested = true;
    s_savedSleepMargin = g_RunnerOptions.sleepMargin;
    if (uint32_t(ms) < uint32_t(g_RunnerOptions.sleepMargin)) g_RunnerOptions.sleepMargin = ms;
}

int32_t Scheduler_GetResolution() { return s_resolutionRequested ? s_resolutionMs : -1; }

const char* Runner_SafeGameName(const char* name, char* buffer, size_t size)
{
    if (size == 0) return buffer;
    size_t n = 0;
    for (const char* p = name ? name : ""; *p && n + 1 < size; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // One path component: no separators, no control characters.
        buffer[n++] = (c == '/' || c == '\\' || c < 32 || c == ':') ? '_' : char(c);
    }
    buffer[n] = 0;
    // "." and ".." (after the replacements) would name a parent or the area itself.
    bool dotsOnly = n > 0;
    for (size_t i = 0; i < n; ++i) dotsOnly = dotsOnly && buffer[i] == '.';
    if (dotsOnly)
        for (size_t i = 0; i < n; ++i) buffer[i] = '_';
    return buffer;
}

const char* GetSaveDirectory()
{
    if (s_saveDirectoryKnown) return s_saveDirectory.c_str();
    const char* name = g_GameHeader.projectName;
    if (name == nullptr || name[0] == 0) return "";
    std::string base;
    if (const char* x = getenv("XDG_DATA_HOME"); x && x[0] == '/') {
        base = x;
    } else if (const char* h = getenv("HOME"); h && h[0] == '/') {
        base = std::string(h) + "/.local/share";
    } else {
        return "";
    }
    char safe[256];
    Runner_SafeGameName(name, safe, sizeof safe);
    s_saveDirectory = base + "/" + safe + "/";
    s_saveDirectoryKnown = true;
    if (g_RunnerOptions.startupTrace) g_MainOutput.Output("SavePrePend = %s\n", s_saveDirectory.c_str());
    return s_saveDirectory.c_str();
}

const char* GetGameDirectory()
{
    if (!s_gameDirectory.empty()) return s_gameDirectory.c_str();
    const std::string path = Runner_GetGamePath();
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) cut = path.find_last_of('\\');
    // A bare file name lies in the current directory (never the root: the
    // game directory is readable as a whole).
    s_gameDirectory = cut == std::string::npos ? std::string("./") : path.substr(0, cut) + "/";
    return s_gameDirectory.c_str();
}

const char* Runner_TempDirectory() { return s_tempDirectory.empty() ? nullptr : s_tempDirectory.c_str(); }

void Runner_ForgetDirectories()
{
    s_saveDirectory.clear();
    s_saveDirectoryKnown = false;
    s_gameDirectory.clear();
}

void Runner_DeleteTempDirectory()
{
    if (s_tempDirectory.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(s_tempDirectory, ec);
    s_tempDirectory.clear();
}

// ---------------------------------------------------------------------------

void GameGlobals_Reset()
{
    g_RunnerRunning = false;
    g_RunnerQuitRequested = false;
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    g_CurrentRoomIndex = 0;
    GlobalVariables_Reset();
    g_DrawnFrames = 0;
}

bool Runner_Init()
{
    Timing_Init();
    CRC32_InitTable();
    SharedRunnerBlock_Init();
    MakeTempDirectory();
    Sandbox_SetTempDirectory(Runner_TempDirectory());
    setlocale(LC_CTYPE, "C.UTF-8");
    setlocale(LC_NUMERIC, "C");
    setlocale(LC_TIME, "");
    GameGlobals_Reset();
    TimeSource_InitAll();
    Variable_BuiltIn_Init(Variable_BuiltIn_InitInstance, Variable_BuiltIn_InitGlobal);
    // The collector keeps every instance of the rooms alive and takes one
    // bounded step per frame.
    GC_RemoveRootProvider(Room_PushCollectorRoots);
    GC_AddRootProvider(Room_PushCollectorRoots);
    g_GCServices.gameSpeed = [] { return int32_t(Timing_GetFrameRate()); };
    g_GCServices.frameStartTime = [] { return g_FrameStats.frameStart; };
    g_GCServices.fullCollectionsOff = g_RunnerOptions.skipFullCollections;
    g_GCServices.callDisposer = [](CScriptObject* object, RValue* method) {
        RValue result;
        RValue_SetUnset(&result);
        Method_Call(object, object, &result, method, 0, nullptr);
        RValue_Free(&result);
    };
    g_GCServices.callStackText = VM_GetCallStackText;
    GC_Enable(g_RunnerOptions.collectorEnabled);
    g_RunCollectorStep = GC_Frame;
    g_ApplyDeferredChanges = Run_ApplyDeferredChanges;
    g_ComputeDisplaySize = Room_ComputeDisplaySize;
    CLayerManager::InitPools();
    Layer_InstallServices();
    Layer_InstallTileSetAnimation();
    RoomCameras_InstallServices();
    Layer_InstallScriptRoots();
    InitCameraFunctions();
    // The graphics layer paces with the engine's clock and sleep, counts
    // presents in the shared block, and opens no box where none can be
    // answered.
    GR_SetPacingSeams(Timing_Time, Timing_Sleep);
    g_GR_OnPresent = SharedRunnerBlock_NotePresent;
    g_GR_DialogsAllowed = !g_Headless;
    g_GraphicsServices.runnerBlockSize = [](int32_t* width, int32_t* height) {
        const uint8_t* block = SharedRunnerBlock_Data();
        memcpy(width, block, 4);
        memcpy(height, block + 4, 4);
        return *width > 0 && *height > 0;
    };
    // Tiled drawing covers the view only through a plain 2-D camera.
    g_GraphicsServices.cameraIsNot2D = [] {
        const CCamera* c = g_CameraManager.active;
        return c != nullptr && !c->is_2d;
    };
    g_GraphicsServices.roomSize = [](int32_t* width, int32_t* height) {
        if (!g_RunRoom) return false;
        *width = g_RunRoom->width;
        *height = g_RunRoom->height;
        return true;
    };
    g_GamePrepareServices.gamepadInit = [] {
        Gamepad_Init(nullptr, !g_RunnerOptions.noDirectInput);
        Joystick_Reset();
        g_JoystickEventHooks.anyHandler = [](int32_t n) {
            const ObjectEventList* list = ObjectLists_Get(EV_MOUSE, n);
            return list != nullptr && list->count > 0;
        };
        g_JoystickEventHooks.raise = Run_DispatchMouseEvent;
    };
    g_GamePrepareServices.setDefaultSamplers = [] { RenderStateManager::SetDefaultSamplers(g_TextureInterpolation); };
    g_GamePrepareServices.saveRenderStates = RenderStateManager::SaveStates;
    // "@@DrawColour" of the options is the default draw colour; without it
    // the default stays as the draw state has it.
    g_GamePrepareServices.applyStartingDrawColour = [] {
        if (g_OptionHasDrawColour) GR_DefaultDrawColour = g_OptionDrawColour;
        GR_DrawColour = GR_DefaultDrawColour;
    };
    ProcessMessages();
    return true;
}

namespace {

// Particle systems that sequence tracks run: no automatic update or drawing;
// the track places and steps them.
int32_t SequenceParticle_Create(int32_t assetIndex)
{
    CParticleSystemAsset* asset = ParticleSystemAsset_Find(assetIndex);
    if (asset == nullptr) return -1;
    const int32_t id = ParticleSystem_CreateFromAsset(asset, -1, false, nullptr, -1);
    if (CParticleSystem* s = ParticleSystem_Get(id)) {
        s->auto_update = 0;
        s->auto_draw = 0;
        return id;
    }
    return -1;
}

void SequenceParticle_Step(int32_t id, const float* matrix, bool wrapped)
{
    CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) return;
    if (wrapped) {
        for (int32_t i = 0; i < s->EmitterCount(); ++i) {
            CParticleEmitter* e = s->emitters[size_t(i)];
            if (e == nullptr) continue;
            ParticleEmitter_ResetDelay(e);
            if (e->in_use && e->enabled && e->mode == 1 && e->delay_countdown <= 0)
                ParticleEmitter_Burst(id, i, e->type, e->number);
            s = ParticleSystem_Get(id);
            if (s == nullptr) return;
        }
    }
    ParticleSystem_Update(id);
    // The update rebuilds the system's own transform; the track's stands.
    if ((s = ParticleSystem_Get(id)) != nullptr) std::memcpy(s->matrix, matrix, sizeof s->matrix);
}

} // namespace

void Runner_InstallBuiltinGroups()
{
    s_previousGameRoutine = Registration_GetRoutine(BuiltinRoutine::Game);
    if (s_previousGameRoutine == RegisterGameGroup) s_previousGameRoutine = nullptr;
    Registration_SetRoutine(BuiltinRoutine::Game, RegisterGameGroup);
    Registration_SetRoutine(BuiltinRoutine::ThreeD, Init3DFunctions);
    Registration_SetRoutine(BuiltinRoutine::Interaction, IO_RegisterInteractionBuiltins);
    Registration_SetRoutine(BuiltinRoutine::Gamepad, InitGamepadFunctions);
    Registration_SetRoutine(BuiltinRoutine::Particle, InitParticleFunctions);
    Registration_SetGraphicSection(GraphicSection::DisplayFirst, DisplayBuiltins_RegisterFirst);
    Registration_SetGraphicSection(GraphicSection::DisplayRest, DisplayBuiltins_RegisterRest);
    Registration_SetMiscSection(MiscSection::Events, Event_RegisterBuiltins);
    Registration_SetMiscSection(MiscSection::Window, AlarmBuiltins_RegisterWindow);
    Registration_SetMiscSection(MiscSection::Alarms, AlarmBuiltins_RegisterAlarms);
    Registration_SetMiscSection(MiscSection::GameSpeed, AlarmBuiltins_RegisterGameSpeed);
    Registration_SetMiscSection(MiscSection::Extensions, AlarmBuiltins_RegisterExtensions);
    // Shaders and vertex formats fill the "Shaders.." rows; vertex buffers
    // have a slot.
    Shader_RegisterBuiltins();
    int32_t n = 0;
    const VertexBuiltinEntry* formats = VertexFormat_Builtins(&n);
    for (int32_t i = 0; i < n; ++i) Registration_SetShaderBuiltin(formats[i].name, formats[i].impl);
    Buffer_InstallGraphicsHooks();
    Registration_SetRoutine(BuiltinRoutine::DS, InitDSFunctions);
    Registration_SetRoutine(BuiltinRoutine::Sound, InitSoundFunctions);
    // The audio bridge: -noaudio, start-up in the game's preparation, and
    // the sound table of the asset lookup.
    g_AudioOff = g_RunnerOptions.noAudio;
    g_AudioIsLiveWallpaper = [] { return g_RunnerOptions.liveWallpaper; };
    // audio_debug: the overlay with only its audio window, or none.
    g_AudioDebugOverlayHook = [](bool on) { g_RunnerOptions.debugOverlayFlags = on ? DEBUG_OVERLAY_AUDIO_FLAGS : 0; };
    g_GamePrepareServices.audioInit = [] {
        Audio_Init();
        g_AudioBusMain = Audio_MainBusStruct();
    };
    g_AssetTableServices.audioStarted = [] { return Audio_BridgeState() == 1; };
    g_AssetTableServices.soundFind = Audio_Find;
    g_AssetTableServices.soundExists = Audio_SoundExists;
    g_AssetTableServices.soundName = Audio_SoundGetName;
    g_AssetTableServices.soundIds = Audio_SoundList;
    g_DsFreeAllHook = [] { g_AsyncLoadMap = -1; };
    g_FileCommandLine = CommandLine_Args;
    if (!Registration_GetRoutine(BuiltinRoutine::File)) Registration_SetRoutine(BuiltinRoutine::File, InitFileFunctions);
    g_DsSecureResolvePath = [](const char* name, std::string* out) { return File_ResolveSavePath(name, "ds_map_secure", out); };
    Registration_SetRoutine(BuiltinRoutine::Buffer, Buffer_RegisterBuiltins);
    Registration_SetRoutine(BuiltinRoutine::VertexBuffer, VertexBuffer_RegisterBuiltins);
    // The platform group's builtins that exist, in the group's order.
    if (!Registration_GetRoutine(BuiltinRoutine::Platform))
        Registration_SetRoutine(BuiltinRoutine::Platform, [] {
            VirtualKeys_RegisterBuiltins();
            GuiSizeBuiltins_Register();
            ReleaseMode_RegisterBuiltins();
            InputRecorder_RegisterBuiltins();
        });
    Registration_SetGraphicSection(GraphicSection::DrawEvent, DrawBuiltins_RegisterDrawEvent);
    Registration_SetGraphicSection(GraphicSection::Draw, DrawBuiltins_Register);
    Registration_SetGraphicSection(GraphicSection::Texture, [] {
        TextureBuiltins_RegisterGraphic();
        FontUVs_Register();
        RegisterTextureSection();
    });
    // The resource group's rows (the asset tags are filled in from the start).
    SpriteBuiltins_SetResourceRows(Registration_SetResourceBuiltin);
    TextureBuiltins_SetResourceRows(Registration_SetResourceBuiltin);
    RoomBuiltins_SetResourceRows(Registration_SetResourceBuiltin);
    PathBuiltins_SetResourceRows(Registration_SetResourceBuiltin);
    ScriptTimelineBuiltins_SetResourceRows(Registration_SetResourceBuiltin);
    ObjectBuiltins_SetResourceRows(Registration_SetResourceBuiltin);
    RoomTemplateBuiltins_SetResourceRows(Registration_SetResourceBuiltin);
    RoomInfoBuiltins_SetResourceRows(Registration_SetResourceBuiltin);
    g_PathDrawServices = {Path_Count, Path_Draw};
    g_AssetTableServices.pathCount = Path_Count;
    g_AssetTableServices.pathName = [](int32_t i) { return Path_Find(i) != nullptr ? Path_GetName(i) : nullptr; };
    Animation_SetResourceRows(Registration_SetResourceBuiltin);
    g_LayerEffectHooks = {EffectsManager_Init, EffectsManager_Shutdown, LayerEffects_CallMethod};
    Animation_SetLayerRows(Registration_SetLayerBuiltin);
    Sequence_InstallLayerHooks(Timing_GetFrameRate, &g_InstanceBeingDrawn);
    Sequence_InstallSpriteServices();
    g_SequenceParticleHooks.create = SequenceParticle_Create;
    g_SequenceParticleHooks.destroy = ParticleSystem_Destroy;
    g_SequenceParticleHooks.exists = [](int32_t id) { return ParticleSystem_Get(id) != nullptr; };
    g_SequenceParticleHooks.step = SequenceParticle_Step;
    g_SequenceParticleHooks.draw = ParticleSystem_Draw;
    g_GamePrepareServices.sequencePrepare = Sequence_Prepare;
    g_AsyncSequenceTurn = [](int32_t n) { Sequence_PerformEvent(EV_OTHER, n); };
    SaveGame_InstallBuiltins();
    SpriteRuntime_Install();
    g_SpriteRefreshInstanceBoxes = Room_RefreshSpriteBoxes;
    // The layer group's rows are filled by their subsystems.
    TextureBuiltins_RegisterLayer(Registration_SetLayerBuiltin);
    ElementBuiltins_Install(Registration_SetLayerBuiltin);
    ParticleLayerBuiltins_Install(Registration_SetLayerBuiltin);
    Particles_InstallLayerHooks();
    // Particle-system assets by name (asset_get_index and the asset tags).
    g_AssetTableServices.particleSystemListCount = [] { return int32_t(g_ParticleSystemAssets.size()); };
    g_AssetTableServices.particleSystemEntry = [](int32_t position, int32_t* ownIndex, const char** name) {
        const CParticleSystemAsset* a = ParticleSystemAsset_Find(position);
        if (a == nullptr) return false;
        *ownIndex = a->index;
        *name = a->has_name ? a->name.c_str() : nullptr;
        return true;
    };
    g_ReferenceServices.particleSystemCount = ParticleSystem_Count;
    g_ReferenceServices.particleTypeCount = ParticleType_TableSize;
    g_ParticleServices.frameRate = Timing_GetFrameRate;
    g_ParticleServices.measuredFps = [] { return double(g_FrameStats.fps); };
    g_ParticleServices.deltaTime = [] { return int64_t(g_FrameStats.deltaTime); };
    LayerBuiltins_Register();
    // Asset lookup, fonts, tilesets and GIF recording fill their rows and sections.
    AssetBuiltins_Install();
    Registration_SetGraphicSection(GraphicSection::TextAndSprite, TextSpriteBuiltins_Register);
    Registration_SetGraphicSection(GraphicSection::Surface, SurfaceBuiltins_Register);
    Registration_SetGraphicSection(GraphicSection::VectorSprite, VectorCache_RegisterBuiltins);
}

void Runner_Startup()
{
    GC_SetMainThread();
    if (g_RunnerOptions.startupTrace) g_MainOutput.Output("Create Error Form\n");
    TextureLoadManager_Startup();
    JobManager_Startup();
    RunnerLoadGame();
    if (g_RunnerOptions.startupTrace) g_MainOutput.Output("Get Resolution\n");
    Runner_InstallBuiltinGroups();
    g_3D_DebugAidsOn = [] { return g_GameHeader.debugFlag == 0; };
    // The batcher's lookup of user vertex formats.
    VertexFormat_InstallLookup();
    VertexBuffer_InstallServices();
    // Screen and surface captures go into the game's save area.
    GR_SetSaveDirectoryProvider(GetSaveDirectory);
    Runner_InstallProfilerServices();
    File_SetBundleDirectoryProvider(GetGameDirectory);
    // Font files are also looked for beside the game; their caches follow
    // font_texture_page_size.
    g_FontServices.gameDirectory = GetGameDirectory;
    g_FontServices.pageSize = [] { return g_FontTexturePageSize; };
    Game_InstallChunkReaders();
    ParticleAssets_InstallChunkReaders();
    Animation_InstallChunkReaders();
    Audio_InstallChunkReaders();
    Shader_InstallServices();
    // The general information sets the target frame rate while it loads.
    g_GamePrepareServices.setFrameRate = PrepareSetFrameRate;
    // A refused game file ends the run with exit code 1; its message is out.
    if (!Code_Load()) {
        g_ExitCode = 1;
        return;
    }
    auto trace = [](const char* label) {
        if (g_RunnerOptions.startupTrace) g_MainOutput.Output("%s\n", label);
    };
    trace("Create Window");
    // Sizes outside what the window and GL accept are clamped (and logged)
    // before either sees them.
    GR_SetGameDisplay(int32_t(std::min<uint32_t>(g_GameHeader.windowWidth, 0x7FFFFFFF)),
                      int32_t(std::min<uint32_t>(g_GameHeader.windowHeight, 0x7FFFFFFF)), g_GameHeader.infoFlags);
    {
        int32_t width = 0, height = 0;
        GR_GetGameDisplay(&width, &height);
        // A block of this process's own holds this window's size; an
        // inherited one the size the parent's window had.
        if (!s_blockInherited) {
            Put32(SharedRunnerBlock_Data(), 0, width);
            Put32(SharedRunnerBlock_Data(), 4, height);
        }
        Runner_InstallIOServices();
        Window_Create(uint32_t(width), uint32_t(height));
        // A real screen may make the window smaller than the game asked.
        Window_Setup(width, height, g_GameHeader.infoFlags, g_GameHeader.displayName);
        if (!s_blockInherited && (g_WindowState.clientWidth != width || g_WindowState.clientHeight != height)) {
            Put32(SharedRunnerBlock_Data(), 0, g_WindowState.clientWidth);
            Put32(SharedRunnerBlock_Data(), 4, g_WindowState.clientHeight);
        }
    }
    trace("Init Graphics");
    trace("GR_D3D_Init()");
    if (!GR_D3D_Init()) return;
    trace("Tileset_InitTextures()");
    Tileset_InitTextures();
    trace("Sprite_InitTextures()");
    Sprite_InitTextures();
    trace("IO Init");
    Runner_InitIO();
    trace("Process Messages");
    ProcessMessages();
    trace("Splash!");
    trace("Start Frame");
    trace("Part Create Textures");
    ParticleShape_CreateTextures();
    trace("Debug Init Remote Interface");
    trace("VM Init");
    trace("Create Load Form");
    trace("Do The Work");
    if (!StartGame()) g_ExitCode = 1;
}

namespace {
// Tells the game whether it will be heard (System Event 75).
void PostAudioSystemStatus()
{
    const bool available = !g_AudioOff && Audio_EngineIsAvailable();
    const int32_t map = CreateDsMap(2, "event_type", 0.0, "audio_system_status", "status", 0.0,
                                    available ? "available" : "unavailable");
    Async_PostMapEvent(map, 75);
}
} // namespace

bool StartGame()
{
    srand(unsigned(time(nullptr)));
    CRC32_InitTable();
    if (g_RunnerOptions.startupTrace) g_MainOutput.Output("LoadGameData()\n");
    if (!LoadGameData(Runner_GameImage(), Runner_GameImageSize())) {
        g_DebugOutput.Output("Failed to load the game\n");
        return false;
    }
    ParticleShape_FindEmbeddedImages();
    // Texture arguments may point at the loaded page entries, and at nothing else.
    TexturePage_SetLoaded(Runner_GameImage(), Runner_GameImageSize(), g_TPAGBody, g_TPAGLength);
    GR_Texture_SetFallbackPage(g_FallbackTexture && g_FallbackTexture->tpe != 0 &&
                                       uint64_t(g_FallbackTexture->tpe) + 22 <= Runner_GameImageSize()
                                   ? Runner_GameImage() + g_FallbackTexture->tpe
                                   : nullptr);
    // Options of the current form drop the primitive offset unless they ask
    // for it (bit 35); the default bits keep it.
    GR_PrimOffsetX = GR_PrimOffsetY = ((g_OptionFlags >> 35) & 1) ? 1.0f : 0.0f;
    // Whole-pixel collisions (bit 27) for the instance tests.
    g_CollisionWholePixel = ((g_OptionFlags >> 27) & 1) != 0;
    // Bit 28 lets the game's files reach outside the game directory and the
    // save area. Names are worked out against the game's own folder.
    g_Sandbox.sandboxOff = ((g_OptionFlags >> 28) & 1) != 0;
    g_Sandbox.workingDirectory = Sandbox_GameDirectory();
    // Event, creation and moment code entries exist now: give them their
    // source lines so that their errors name them.
    DebugSymbols_AttachAll();
    g_RuntimeIdCounter = std::max<int32_t>(g_RuntimeIdCounter, int32_t(g_GameHeader.lastInstanceId));
    g_MainOutput.Output("Variable_Global_Init()\n");
    Variable_Global_ResetFlags();
    g_GamePrepareServices.resetBuiltinVariables = GlobalVariables_ResetForGame;
    g_GamePrepareServices.methodPrototype = FunctionPrototype_Get;
    g_MainOutput.Output("PrepareGame()\n");
    if (!Game_Prepare()) return false;
    g_MainOutput.Output("Run_Start\n");
    g_GameStarted = true;
    PostAudioSystemStatus();
    if (!g_RunnerRunning) {
        g_RunnerRunning = true;
        // A game end asked for by the global init scripts stops the start.
        Game_Start(false);
    }
    FrameStats_Reset();
    ProcessMessages();
    g_MainOutput.Output("**********************************.\n");
    g_MainOutput.Output("Entering main loop.\n");
    g_MainOutput.Output("**********************************.\n");
    g_FrameStats.previousFrameEnd = Timing_Time();
    // A game header that turns the debugging aids off keeps the profiler off.
    if (g_GameHeader.debugFlag == 0) Profiler_Start(g_RunnerOptions.profileDumpPath, g_RunnerOptions.profileDumpInterval);
    return true;
}

void Runner_ProcessSetup()
{
    StartupGlobals_Init();
    MemoryManager::EnablePools();
    Error_InstallPlatformReporter();
    ScriptObject_InstallValueServices();
    Props_InstallServices();
    Exception_Install();
    Instance_InstallServices();
    g_ReferenceServices.lastInstanceId = [] { return g_RuntimeIdCounter; };
    // Text forms of references name their type and, for assets, the asset.
    g_ValueServices.refTypeName = [](uint32_t tag) -> const char* {
        const char* name = RefType_GetName(tag);
        return strcmp(name, "unknown") == 0 ? nullptr : name;
    };
    AssetLookup_Install();
    g_ExceptionRunnerHooks.shutdown = RunnerShutdown;
    g_ExceptionRunnerHooks.setExitCode = [](int32_t code) { g_ExitCode = code; };
    Event_InstallNames();
}

int Runner_Main(int argc, char** argv)
{
    Runner_ProcessSetup();
    g_ExitCode = 0;
    {
        char* text = Runner_BuildCommandLine(argc, argv);
        Runner_SetCommandLineText(text);
        QV_FREE(text);
    }
    do {
        g_RunnerRelaunch = false;
        Runner_SetDefaultGameFileFrom(GetExecutablePath());
        Runner_ParseCommandLine();
        if (g_RunnerOptions.helpRequested) {
            fputs(Runner_UsageText(), stdout);
            fflush(nullptr);
            return 0;
        }
        // The save area follows the game's name, which is not read yet: dumps
        // go to -minidumpdir, else the working directory.
        Crash_Install(g_RunnerOptions, nullptr);
        Runner_MakeGamePathAbsolute();
        // Once per process, before the game is read.
        static bool s_movesDone = false;
        if (!s_movesDone) {
            s_movesDone = true;
            Runner_ApplyAtSignMoves(g_RunnerOptions.gameFilePath);
        }
        if (!Runner_Init()) return 0;
        SetSchedulerResolution(kMinPeriod);
        try {
            Runner_Startup();
            if (!g_Headless) Runner_MainLoop();
        } catch (const QBQVLException& e) {
            // Reports, runs the script's handler if any, shuts down and ends
            // the process with the handler's code.
            VM_HandleUnhandledException(e);
        }
        if (!g_RunnerRunning) Game_Teardown();
        Runner_AfterMainLoop();
        Audio_Quit();
        RunnerShutdown();
        Runner_PrepareRelaunch();
        Runner_EndOfPassCollection();
        if (g_RunnerRelaunch) Runner_SetCommandLineText(g_RelaunchCommandLine);
    } while (g_RunnerRelaunch);
    ReleaseResolution();
    fflush(nullptr);
    return g_ExitCode;
}
