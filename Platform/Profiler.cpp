/*
 * Times nested sections as a call tree and reports the totals as a binary reply or a text file.
 * Between Profiler_BeginFrame and Profiler_EndFrame, Profiler_Push enters a child of the current
 * node and Profiler_Pop adds the elapsed time to it. The time Push itself spends gathers in
 * overhead and is subtracted from section, step and frame times. The state sits in g_Profiler
 * without a lock, so callers must not overlap. Profiler_WriteFrames empties the totals after
 * sending them, while Profiler_DumpReport leaves them to accumulate.
 */
#include "Platform/Profiler.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Platform/OutputChannel.h"
#include "Platform/Timing.h"

ProfilerState g_Profiler;
bool g_ProfilerOn = false;
ProfilerServices g_ProfilerServices;

namespace {

// Indexed by section number, so the order must follow the PROF_ constants; an entry inserted in
// the middle shifts the names after it.
const char* const kSectionNames[PROF_SECTION_COUNT] = {
    "HandleCollision", "Collision_Instance", "Compute_BoundingBox", "PreciseCollision", "HandleStep",
    "HandleInstanceMovement", "PhysicsWorldUpdate", "UpdateActiveLists", "HandleAlarm", "HandleMouse",
    "HandleOther", "ParticleSystem_UpdateAll", "DrawRoom", "DrawTheRoom", "GraphicsFlush", "SpriteDraw",
    "SpriteDrawSimple", "SoundTick", "ProcessMessages", "Mainloop_Process", "RoomSpeedSync", "DoAStep",
    "RoundTrip", "ProfileCode", "TickDebugger", "Start_Frame", "End_Frame",
};

// Either clock must count microseconds: reports divide by 1000 for milliseconds and the dump
// interval is scaled by 1000000.
inline int64_t Now() { return g_ProfilerServices.now ? g_ProfilerServices.now() : Timing_Time(); }

constexpr size_t kInitialNodes = 128;
constexpr size_t kInitialStack = 10;

// The -1 links mean no child and no sibling; 0 cannot serve, being the root's index.
ProfilerNode MakeNode(uint32_t key) { return ProfilerNode{key, 0, 0, -1, -1, 0}; }

// Leaves just the root at index 0, which stands for no section and is skipped by the text report.
// The stack goes too, since its entries hold indices into the old nodes.
void ResetTree()
{
    ProfilerState& p = g_Profiler;
    p.stack.clear();
    p.nodes.clear();
    p.nodes.push_back(MakeNode(0));
    p.currentNode = 0;
}

// Low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void PutU32(std::vector<uint8_t>* out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutF32(std::vector<uint8_t>* out, float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    PutU32(out, v);
}

bool HasFolder(const char* path) { return strchr(path, '/') != nullptr || strchr(path, '\\') != nullptr; }

// Formats one report line into 1022 characters and ends it with a newline.
void Line(FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Line(FILE* f, const char* format, ...)
{
    char text[1023];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fputs(text, f);
    fputc('\n', f);
}

// Splits the key back into kind (top 4 bits) and index (low 28 bits). An index without a name, or
// an unknown kind, gives "<?>", so a row is still printed.
std::string RowName(uint32_t key)
{
    const int32_t kind = static_cast<int32_t>(key >> 28);
    const int32_t index = static_cast<int32_t>(key & 0x0FFFFFFFu);
    const char* name = nullptr;
    if (kind == PROFILER_KIND_SECTION) {
        const char* section = Profiler_SectionName(index);
        if (section != nullptr) {
            char text[256];
            snprintf(text, sizeof text, "[%s]", section);
            return text;
        }
    } else if (kind == PROFILER_KIND_CODE) {
        const std::vector<std::string>& names = g_Profiler.codeNames;
        if (static_cast<size_t>(index) < names.size() && !names[static_cast<size_t>(index)].empty())
            return names[static_cast<size_t>(index)];
    } else if (kind == PROFILER_KIND_BUILTIN && g_ProfilerServices.builtinName) {
        name = g_ProfilerServices.builtinName(index);
    }
    return name != nullptr && name[0] != 0 ? std::string(name) : std::string("<?>");
}

} // namespace

const char* Profiler_SectionName(int32_t index)
{
    return index >= 0 && index < PROF_SECTION_COUNT ? kSectionNames[index] : nullptr;
}

void Profiler_Reset()
{
    g_Profiler = ProfilerState{};
    g_ProfilerOn = false;
}

void Profiler_Start(const char* path, int32_t intervalSeconds)
{
    ProfilerState& p = g_Profiler;
    const bool withPath = path != nullptr && path[0] != 0;
    p.started = true;
    p.dumpWanted = withPath;
    p.lastDumpTime = 0;
    p.codeNames.clear();
    p.codeNamesBuilt = false;
    p.dumpPath.clear();
    p.dumpInterval = intervalSeconds;
    p.frames = 0;
    p.frameTotal = 0;
    p.frameStart = 0;
    p.stepStart = 0;
    p.stepTotal = 0;
    p.stack.reserve(kInitialStack);
    p.nodes.reserve(kInitialNodes);
    ResetTree();
    g_ProfilerOn = false;
    if (withPath) {
        p.wanted = true;
        // A path with a folder is used as given; a bare file name goes through resolveSavePath
        // first and is kept unchanged if that is absent or fails.
        if (HasFolder(path)) {
            p.dumpPath = path;
        } else if (!g_ProfilerServices.resolveSavePath || !g_ProfilerServices.resolveSavePath(path, &p.dumpPath)) {
            p.dumpPath = path;
        }
    }
}

void Profiler_BeginFrame()
{
    ProfilerState& p = g_Profiler;
    if (p.wanted && g_ProfilerServices.halted && g_ProfilerServices.halted()) {
        g_ProfilerOn = false;
        // Zero marks the frame chain as broken, so the next measured frame does not add the idle
        // gap to frameToFrameTotal.
        p.frameStart = 0;
        return;
    }
    if (!p.wanted) {
        g_ProfilerOn = false;
        p.frameStart = 0;
        return;
    }
    g_ProfilerOn = true;
    p.frameOpen = true;
    p.previousOverhead = p.overhead;
    p.overhead = 0;
    // Sections left open by the previous frame are dropped untimed; their start values were
    // relative to the overhead just zeroed.
    p.stack.clear();
    p.currentNode = 0;
    const int64_t now = Now();
    if (p.frameStart != 0) p.frameToFrameTotal += static_cast<uint64_t>(now - p.frameStart);
    p.frameStart = now;
}

// Finds the current node's child for this kind and index by walking the sibling list, or appends a
// new one at its tail, so siblings stay in first-seen order. The same section under two parents
// gets two nodes.
int32_t Profiler_FindChild(int32_t kind, int32_t index)
{
    ProfilerState& p = g_Profiler;
    const uint32_t key = (static_cast<uint32_t>(kind) << 28) | (static_cast<uint32_t>(index) & 0x0FFFFFFFu);
    // After Profiler_Reset the vector has no root yet, and the parent lookup below needs one.
    if (p.nodes.empty()) ResetTree();
    int32_t parent = p.currentNode;
    if (parent < 0 || static_cast<size_t>(parent) >= p.nodes.size()) parent = 0;
    int32_t last = -1;
    for (int32_t n = p.nodes[static_cast<size_t>(parent)].firstChild; n >= 0;
         n = p.nodes[static_cast<size_t>(n)].nextSibling) {
        if (p.nodes[static_cast<size_t>(n)].key == key) return n;
        last = n;
    }
    // Doubles the capacity one slot early: at 127 nodes of 128 it reserves 256. Nodes may move
    // here, which is why links and stack entries hold indices, not pointers.
    if (p.nodes.size() + 1 >= p.nodes.capacity()) p.nodes.reserve(std::max(kInitialNodes, p.nodes.capacity() * 2));
    const int32_t fresh = static_cast<int32_t>(p.nodes.size());
    p.nodes.push_back(MakeNode(key));
    if (last < 0)
        p.nodes[static_cast<size_t>(parent)].firstChild = fresh;
    else
        p.nodes[static_cast<size_t>(last)].nextSibling = fresh;
    return fresh;
}

void Profiler_Push(int32_t kind, int32_t index)
{
    ProfilerState& p = g_Profiler;
    const int64_t t0 = Now();
    const int32_t node = Profiler_FindChild(kind, index);
    p.currentNode = node;
    if (p.stack.size() == p.stack.capacity()) p.stack.reserve(p.stack.capacity() + kInitialStack);
    // The start is kept on a clock that excludes overhead. With overhead 5, t0 100 and t1 103,
    // start is 95 and overhead becomes 8; a pop at 150 computes 150 - 8 - 95 = 47, exactly the
    // time since t1.
    p.stack.push_back(ProfilerStackEntry{kind, index, node, t0 - p.overhead});
    const int64_t t1 = Now();
    p.overhead += t1 - t0;
}

void Profiler_Pop()
{
    ProfilerState& p = g_Profiler;
    // An unmatched pop is the caller's fault; it must not take the tree down.
    if (p.stack.empty()) return;
    const int64_t t = Now() - p.overhead;
    const ProfilerStackEntry top = p.stack.back();
    p.stack.pop_back();
    // Held in 32 bits, so a single section longer than about 71 minutes wraps.
    const uint32_t elapsed = static_cast<uint32_t>(t - top.start);
    if (top.node >= 0 && static_cast<size_t>(top.node) < p.nodes.size()) {
        ProfilerNode& n = p.nodes[static_cast<size_t>(top.node)];
        n.calls += 1;
        n.total += elapsed;
        n.frameTime += elapsed;
    }
    p.currentNode = p.stack.empty() ? 0 : p.stack.back().node;
}

// Closes sections until depth entries remain, crediting each with its time up to now; a depth at
// or above the current one does nothing.
void Profiler_PopTo(int32_t depth)
{
    if (depth < 0) depth = 0;
    while (static_cast<int32_t>(g_Profiler.stack.size()) > depth) Profiler_Pop();
}

// Must be paired with Profiler_EndStep inside one frame, because Profiler_BeginFrame zeroes the
// overhead both subtract.
void Profiler_BeginStep()
{
    g_Profiler.stepStart = Now() - g_Profiler.overhead;
}

void Profiler_EndStep()
{
    ProfilerState& p = g_Profiler;
    p.stepTime = Now() - p.overhead - p.stepStart;
    p.stepTotal += static_cast<uint64_t>(p.stepTime);
}

void Profiler_EndFrame()
{
    ProfilerState& p = g_Profiler;
    p.frameOpen = false;
    if (!g_ProfilerOn) return;
    p.frames += 1;
    const int64_t now = Now();
    p.frameTotal += static_cast<uint64_t>(now - p.overhead - p.frameStart);
    if (p.dumpWanted && p.dumpInterval > 0) {
        // The first measured frame only arms the timer. With an interval of 5, the next dump comes
        // at the first frame end more than 5000000 microseconds later.
        if (p.lastDumpTime == 0) p.lastDumpTime = now;
        if (now - p.lastDumpTime > static_cast<int64_t>(p.dumpInterval) * 1000000) {
            Profiler_DumpReport();
            p.lastDumpTime = now;
        }
    }
}

void Profiler_WriteFrames(std::vector<uint8_t>* reply)
{
    ProfilerState& p = g_Profiler;
    // A request inside a frame answers nothing and keeps collecting.
    if (p.frameOpen || p.frames == 0) {
        PutU32(reply, 0);
        return;
    }
    PutU32(reply, static_cast<uint32_t>(p.frames));
    PutF32(reply, static_cast<float>(p.frameTotal) / 1000.0f);
    PutF32(reply, static_cast<float>(p.stepTotal) / 1000.0f);
    PutF32(reply, static_cast<float>(p.frameToFrameTotal) / 1000.0f);
    const int32_t n = static_cast<int32_t>(p.nodes.size());
    PutU32(reply, static_cast<uint32_t>(n));
    // A tree holding just the root sends its count of 1 but no node records, so a reader must not
    // expect any before the closing zero.
    if (n > 1) {
        for (const ProfilerNode& node : p.nodes) {
            const uint32_t kind = node.key >> 28;
            // Kind and index are packed in decimal here, unlike in the key: kind 2, index 5
            // becomes 200005. Missing links go out as 0xFFFFFFFF.
            PutU32(reply, (node.key & 0x0FFFFFFFu) + kind * 100000u);
            PutU32(reply, static_cast<uint32_t>(node.calls));
            PutU32(reply, static_cast<uint32_t>(node.total));
            PutU32(reply, static_cast<uint32_t>(node.firstChild));
            PutU32(reply, static_cast<uint32_t>(node.nextSibling));
        }
    }
    PutU32(reply, 0);
    p.frames = 0;
    p.frameTotal = 0;
    p.stepTotal = 0;
    p.frameToFrameTotal = 0;
    ResetTree();
}

bool Profiler_ShutdownDumpWanted()
{
    return g_Profiler.started && g_Profiler.dumpWanted && !g_Profiler.dumpPath.empty();
}

void Profiler_DumpReport()
{
    ProfilerState& p = g_Profiler;
    FILE* f = fopen(p.dumpPath.c_str(), "w");
    g_DebugOutput.Output("Dumping profile data to %s\n", p.dumpPath.c_str());
    if (f == nullptr) {
        g_DebugOutput.Output("...FAILED to open file\n");
        return;
    }
    if (!p.codeNamesBuilt) {
        // Set before asking, so the names are fetched once per Profiler_Start, even if the service
        // is absent or returns none.
        p.codeNamesBuilt = true;
        if (g_ProfilerServices.codeNames) p.codeNames = g_ProfilerServices.codeNames();
    }

    struct Row {
        uint32_t key;
        uint64_t calls;
        uint64_t total;
    };
    // Merges nodes by key across parents: 3 calls of 40 microseconds in total and 2 calls of 10
    // give one row with 5 calls and 50. Times include nested sections, so rows do not add up to
    // the frame total.
    std::vector<Row> rows;
    for (size_t i = 1; i < p.nodes.size(); ++i) {
        const ProfilerNode& n = p.nodes[i];
        auto same = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.key == n.key; });
        if (same == rows.end()) {
            rows.push_back(Row{n.key, n.calls, n.total});
        } else {
            same->calls += n.calls;
            same->total += n.total;
        }
    }
    // Costliest first; equal totals keep the order in which they were first seen.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.total > b.total; });

    // Averages over no frames or no calls would print NaN or infinity.
    const float frames = static_cast<float>(p.frames);
    auto per = [](float value, float count) { return count > 0.0f ? value / count : 0.0f; };
    const char* game = g_ProfilerServices.gameFilePath ? g_ProfilerServices.gameFilePath() : nullptr;
    Line(f, "%s (%s)", game != nullptr ? game : "", "Win32");
    Line(f, "%-30s %d", "Frame Count:", p.frames);
    Line(f, "%-30s %d", "Frame total ms:", static_cast<int32_t>(static_cast<float>(p.frameTotal) / 1000.0f));
    Line(f, "%-30s %.2f", "Average frame time(ms):", per(static_cast<float>(p.frameTotal) / 1000.0f, frames));
    Line(f, "%-30s %.2f", "Average step time(ms):", per(static_cast<float>(p.stepTotal) / 1000.0f, frames));
    Line(f, "%s", "");
    Line(f, "%-50s %-12s %-12s %s", "CALL", "MS/FRAME", "MS/CALL", "CALLS/FRAME");
    for (const Row& r : rows) {
        const float total = static_cast<float>(r.total) * 0.001f;
        const float calls = static_cast<float>(r.calls);
        // For 12000 microseconds, 8 calls and 4 frames this prints 3.000 ms per frame, 1.500 ms
        // per call and 2.000 calls per frame.
        Line(f, "%-50s %-12.3f %-12.3f %.3f", RowName(r.key).c_str(), per(total, frames), per(total, calls),
             per(calls, frames));
    }
    fclose(f);
}
