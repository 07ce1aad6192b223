// The profiler: per frame, the time spent in named sections, builtins and
// code entries, kept as a call tree. Main thread only.
//
// Call sites test g_ProfilerOn (or use ProfilerScope), so that profiling
// costs one branch while it is off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Node kinds.
constexpr int32_t PROFILER_KIND_BUILTIN = 0; // index = builtin function id
constexpr int32_t PROFILER_KIND_CODE = 1;    // index = code index
constexpr int32_t PROFILER_KIND_SECTION = 6; // index into the section table

// Sections (kind 6).
enum ProfilerSection : int32_t {
    PROF_HANDLE_COLLISION = 0,
    PROF_COLLISION_INSTANCE = 1,
    PROF_COMPUTE_BOUNDING_BOX = 2,
    PROF_PRECISE_COLLISION = 3,
    PROF_HANDLE_STEP = 4,
    PROF_HANDLE_INSTANCE_MOVEMENT = 5,
    PROF_PHYSICS_WORLD_UPDATE = 6,
    PROF_UPDATE_ACTIVE_LISTS = 7,
    PROF_HANDLE_ALARM = 8,
    PROF_HANDLE_MOUSE = 9,
    PROF_HANDLE_OTHER = 10,
    PROF_PARTICLE_UPDATE_ALL = 11,
    PROF_DRAW_ROOM = 12,
    PROF_DRAW_THE_ROOM = 13,
    PROF_GRAPHICS_FLUSH = 14,
    PROF_SPRITE_DRAW = 15,
    PROF_SPRITE_DRAW_SIMPLE = 16,
    PROF_SOUND_TICK = 17,
    PROF_PROCESS_MESSAGES = 18,
    PROF_MAINLOOP_PROCESS = 19,
    PROF_ROOM_SPEED_SYNC = 20,
    PROF_DO_A_STEP = 21,
    PROF_ROUND_TRIP = 22,
    PROF_PROFILE_CODE = 23,
    PROF_TICK_DEBUGGER = 24,
    PROF_START_FRAME = 25,
    PROF_END_FRAME = 26,
    PROF_SECTION_COUNT = 27,
};

// Name of a section, null outside the table.
const char* Profiler_SectionName(int32_t index);

// One node of the call tree (node 0 is the root, key 0).
struct ProfilerNode {
    uint32_t key;        // kind in bits 28-31, index in bits 0-27
    uint64_t calls;      // closed calls since the last reset
    uint64_t total;      // µs inside the node since the last reset, overhead excluded
    int32_t firstChild;  // -1: none
    int32_t nextSibling; // -1: none
    uint32_t frameTime;  // µs inside the node in the current frame
};

struct ProfilerStackEntry {
    int32_t kind;
    int32_t index;
    int32_t node;
    int64_t start; // on the overhead-free clock
};

struct ProfilerState {
    bool started = false;
    bool wanted = false;
    bool frameOpen = false;
    bool dumpWanted = false;
    std::string dumpPath; // empty: none
    int32_t dumpInterval = 0;
    int64_t lastDumpTime = 0;
    std::vector<ProfilerNode> nodes;
    std::vector<ProfilerStackEntry> stack;
    int32_t currentNode = 0;
    int64_t overhead = 0;
    int64_t previousOverhead = 0;
    int64_t frameStart = 0;
    int64_t stepStart = 0;
    int64_t stepTime = 0;
    int32_t frames = 0;
    uint64_t frameTotal = 0;
    uint64_t stepTotal = 0;
    uint64_t frameToFrameTotal = 0;
    bool codeNamesBuilt = false;
    std::vector<std::string> codeNames;
};

extern ProfilerState g_Profiler;
// Profiling is on for the current frame; every call site tests it.
extern bool g_ProfilerOn;

// What the report needs from the rest of the engine; the runner fills it in.
// A missing service gives "<?>" names, no save-area mapping and an empty
// game path.
struct ProfilerServices {
    const char* (*gameFilePath)() = nullptr;
    const char* (*builtinName)(int32_t id) = nullptr;
    // Names of the code entries by code index.
    std::vector<std::string> (*codeNames)() = nullptr;
    // Maps a bare file name into the save area; false when it cannot.
    bool (*resolveSavePath)(const char* name, std::string* out) = nullptr;
    // The debugger holds the game stopped: no profiling while it does.
    bool (*halted)() = nullptr;
    // The clock, µs; null: engine time.
    int64_t (*now)() = nullptr;
};
extern ProfilerServices g_ProfilerServices;

// Starts the profiler; a non-empty path asks for a report there every
// `intervalSeconds` (0: only at shutdown).
void Profiler_Start(const char* path, int32_t intervalSeconds);
// Top of every frame: decides whether this frame is profiled.
void Profiler_BeginFrame();
void Profiler_Push(int32_t kind, int32_t index);
void Profiler_Pop();
// Closes nodes until the stack is `depth` deep (no-op when it is not deeper).
void Profiler_PopTo(int32_t depth);
inline int32_t Profiler_Depth() { return static_cast<int32_t>(g_Profiler.stack.size()); }
int32_t Profiler_FindChild(int32_t kind, int32_t index);
void Profiler_EndFrame();
// The step-and-draw of a frame, overhead excluded.
void Profiler_BeginStep();
void Profiler_EndStep();
// The profile block of the debugger's state reply (little-endian words);
// resets the tree and the counters once written.
void Profiler_WriteFrames(std::vector<uint8_t>* reply);
// Writes the text report to the dump path.
void Profiler_DumpReport();
// Whether the shutdown dump applies (started, a dump asked for, a path).
bool Profiler_ShutdownDumpWanted();
// Back to the state before Profiler_Start (a new game in the same process).
void Profiler_Reset();

// Opens a node when profiling is on and closes it on every exit path.
class ProfilerScope {
public:
    // `when` false opens nothing (a section that only some paths time).
    ProfilerScope(int32_t kind, int32_t index, bool when = true)
    {
        if (__builtin_expect(g_ProfilerOn, 0) && when) Open(kind, index);
    }
    ~ProfilerScope()
    {
        if (__builtin_expect(m_depth >= 0, 0)) Profiler_PopTo(m_depth);
    }
    ProfilerScope(const ProfilerScope&) = delete;
    ProfilerScope& operator=(const ProfilerScope&) = delete;

private:
    void Open(int32_t kind, int32_t index)
    {
        m_depth = Profiler_Depth();
        Profiler_Push(kind, index);
    }
    int32_t m_depth = -1;
};
