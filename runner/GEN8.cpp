// General information (GEN8) and options (OPTN).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "data/ds/DsJson.h"
#include "runner/CommandLine.h"
#include "runner/GamePrepare.h"
#include "runner/LoadGameData.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

GameHeader g_GameHeader;
int32_t g_RuntimeIdCounter = 0;
CDynamicArray<int32_t> g_RoomOrder;

uint64_t g_OptionFlags = OPTION_DEFAULT_BITS;
uint32_t g_OptionWindowColour = 0xFF000000u;
int32_t g_OptionSleepMargin = -1;
bool g_OptionHasDrawColour = false;
uint32_t g_OptionDrawColour = 0;
int32_t g_GameVersionNumbers[4] = {};

namespace {

// A margin beyond a second would only turn the pacing into spinning.
constexpr long kMaxSleepMarginMs = 1000;

// Reports the body length and returns false, so a reader can write "return Short(v, version)" as
// its whole failure path. The version is 0 in the message when the version byte itself could not
// be read.
bool Short(const ChunkView& v, int32_t version)
{
    Loader_ChunkError(v.Chunk(), "a body of %u bytes is too short for bytecode version %d", v.Length(), version);
    return false;
}

// Where the room order lies: the count, then the indices right after it.
uint32_t RoomOrderAt(int32_t version)
{
    // The order follows the last fixed field of its version, so every field added before it moves
    // it. Up to version 7 it comes right after the project name at 40, so 40 + 4 = 44; version 10
    // adds the display name at 100, giving 104; from version 14 the debugger port at 124 pushes it
    // to 128.
    if (version <= 7) return 44;
    if (version <= 9) return 100;
    if (version == 10) return 104;
    if (version == 11) return 112;
    if (version == 12) return 120;
    if (version == 13) return 124;
    return 128;
}

} // namespace

// The pre-scan's part: names, flags, window size (fields marked P).
bool GEN8_ReadPrescan(const ChunkView& v)
{
    // Everything is read into locals and checked first; g_GameHeader is written only after the
    // last check, so a refused chunk leaves the header as it was.
    uint8_t debugFlag, version;
    if (!v.U8(0, &debugFlag) || !v.U8(1, &version)) return Short(v, 0);
    GameHeader& h = g_GameHeader;
    const char* config;
    const char* project;
    int32_t gameId;
    if (!v.Text(8, &config) || !v.I32(20, &gameId) || !v.Text(40, &project)) {
        // The failed condition covers two cases. When the body reaches offset 44, the end of the
        // project name's reference, the fields are present and it must be a name that points
        // outside the file.
        if (!v.Has(44, 0)) return Short(v, version);
        Loader_ChunkError(v.Chunk(), "a name lies outside the file");
        return false;
    }
    uint32_t width = 0, height = 0, flags = 0, port = 0;
    // Versions below 12 carry no mask, so all bits stay set for them.
    uint64_t features = ~0ull;
    const char* display = nullptr;
    if (version >= 8 && (!v.U32(60, &width) || !v.U32(64, &height) || !v.U32(68, &flags))) return Short(v, version);
    if (version >= 10) {
        if (!v.Has(100, 4)) return Short(v, version);
        if (!v.Text(100, &display)) {
            Loader_ChunkError(v.Chunk(), "the display name lies outside the file");
            return false;
        }
    }
    if (version >= 12 && !v.U64(112, &features)) return Short(v, version);
    if (version >= 14 && !v.U32(124, &port)) return Short(v, version);

    h.body = v.Body();
    h.debugFlag = debugFlag;
    h.bytecodeVersion = version;
    h.configName = config != nullptr ? config : "Default";
    h.gameId = gameId;
    h.projectName = project != nullptr ? project : "";
    if (version >= 8) {
        if (g_RunnerOptions.inAWindow) flags &= ~GEN8_FULLSCREEN;
        // The store-build switch must be set before the builtins are registered.
        if (flags & GEN8_STEAM) g_RunnerOptions.storeBuild = true;
        // The application surface takes its first size from the window here; GEN8_Load writes the
        // window size again but not the surface size.
        h.windowWidth = h.appSurfaceWidth = width;
        h.windowHeight = h.appSurfaceHeight = height;
        h.infoFlags = flags;
    }
    // Below version 10, or with a null reference, the display name keeps its earlier value.
    if (display != nullptr) h.displayName = display;
    h.featureMask = features;
    h.debuggerPort = port;
    return true;
}

// Reads the chunk again for the full load. The names, debug flag, feature mask and debugger port
// are not touched here, so they are whatever GEN8_ReadPrescan stored. As there, all checks come
// before the first write to the header, the id counter or the room order.
bool GEN8_Load(const ChunkView& v)
{
    GameHeader& h = g_GameHeader;
    uint8_t version = 0;
    uint32_t lastId = 0, saved = 0, kept[4] = {};
    int32_t gameId = 0;
    if (!v.U8(1, &version) || !v.U32(12, &lastId) || !v.U32(16, &saved) || !v.I32(20, &gameId) ||
        !v.U32(24, &kept[0]) || !v.U32(28, &kept[1]) || !v.U32(32, &kept[2]) || !v.U32(36, &kept[3]))
        return Short(v, version);
    uint32_t width = 0, height = 0, flags = 0;
    uint64_t keptLong = 0;
    // Bytes 76 to 91 are only tested for presence here, because they are copied raw from the body
    // further down.
    if (version >= 8 && (!v.U32(60, &width) || !v.U32(64, &height) || !v.U32(68, &flags) || !v.Has(76, 16) ||
                         !v.U64(92, &keptLong)))
        return Short(v, version);
    const uint32_t orderAt = RoomOrderAt(version);
    uint32_t rooms;
    // The list check fails both for a missing count and for a count too large for the chunk.
    // Testing the four count bytes alone tells the two apart, and the second case can name the
    // claimed number.
    if (!v.List(orderAt, 4, &rooms)) {
        if (!v.Has(orderAt, 4)) return Short(v, version);
        uint32_t claimed = 0;
        v.U32(orderAt, &claimed);
        Loader_ChunkError(v.Chunk(), "a room order of %u rooms runs past the end of the chunk", claimed);
        return false;
    }
    float speed = 0.0f;
    // 40 bytes past the end of the room order.
    if (version >= 14 && !v.F32(172 + 4ull * rooms, &speed)) {
        Loader_ChunkError(v.Chunk(), "the game speed lies past the end of the chunk");
        return false;
    }
    // The frame rate is also used as a whole number: NaN and speeds beyond
    // 32 bits are no speed.
    if (!(double(speed) <= 2147483647.0)) {
        Loader_ChunkError(v.Chunk(), "the game speed %g is not a frame rate", double(speed));
        return false;
    }

    h.body = v.Body();
    h.bytecodeVersion = version;
    h.lastInstanceId = lastId;
    h.savedWord = saved;
    h.gameId = gameId;
    memcpy(h.keptWords, kept, sizeof kept);
    g_RuntimeIdCounter = int32_t(lastId);
    if (version >= 8) {
        // The flags were read afresh from the chunk and replace those of the pre-scan, so the
        // command line's window choice has to be applied again.
        if (g_RunnerOptions.inAWindow) flags &= ~GEN8_FULLSCREEN;
        h.windowWidth = width;
        h.windowHeight = height;
        h.infoFlags = flags;
        memcpy(h.keptBytes, v.Body() + 76, 16);
        h.keptLong = keptLong;
    }
    g_RoomOrder.SetLength(int32_t(rooms));
    // The list check has already shown that these bytes lie in the body. An empty order skips the
    // copy, so its data pointer is not used.
    if (rooms != 0) memcpy(g_RoomOrder.data, v.Body() + orderAt + 4, 4ull * rooms);
    if (version >= 14) {
        h.gameSpeed = speed;
        // The target frame rate: the frame clock restarts now (at 0 for a
        // speed of 0 or less).
        if (g_GamePrepareServices.setFrameRate != nullptr) g_GamePrepareServices.setFrameRate(double(speed));
    }
    return true;
}

// Copies option bits into the globals that the rest of the program reads; a change to
// g_OptionFlags does not reach them until this runs again. Bits 21 and 29 switch a behaviour on,
// while 30, 31 and 32 switch one off: with bit 31 set, g_StrictNumberParsing becomes false.
void Options_Apply()
{
    g_AbortOnAllErrors = (g_OptionFlags >> 21) & 1;
    g_ArrayCopyOnWrite = (g_OptionFlags >> 29) & 1;
    g_StrictNumberParsing = !((g_OptionFlags >> 31) & 1);
    g_MethodOtherOption = !((g_OptionFlags >> 32) & 1);
    g_JsonStrictEnd = !((g_OptionFlags >> 30) & 1);
}

bool OPTN_Load(const ChunkView& v)
{
    int32_t marker;
    if (!v.I32(0, &marker)) {
        Loader_ChunkError(v.Chunk(), "the chunk is too short");
        return false;
    }
    // Only a negative first word announces the layout read below. Any other value is accepted with
    // nothing read, and the options keep their present values.
    if (marker >= 0) return true;
    uint32_t version;
    if (!v.U32(4, &version)) {
        Loader_ChunkError(v.Chunk(), "the chunk is too short");
        return false;
    }
    if (version != 2) return false;
    uint64_t bits;
    uint32_t colour, count;
    if (!v.U64(8, &bits) || !v.U32(20, &colour) || !v.Has(60, 4)) {
        Loader_ChunkError(v.Chunk(), "a body of %u bytes is too short for the options", v.Length());
        return false;
    }
    if (!v.List(60, 8, &count)) {
        Loader_ChunkError(v.Chunk(), "the constant list runs past the end of the chunk");
        return false;
    }
    // Every constant's name and value must be readable before any takes effect.
    for (uint32_t i = 0; i < count; ++i) {
        const char* name;
        const char* value;
        if (!v.Text(64 + 8ull * i, &name) || !v.Text(68 + 8ull * i, &value)) {
            Loader_ChunkError(v.Chunk(), "constant %u lies outside the file", i);
            return false;
        }
    }
    g_OptionFlags = bits;
    Options_Apply();
    g_OptionWindowColour = colour | 0xFF000000u;

    // Settings are applied in the first pass and version numbers in the second. The results of
    // Text are not tested again because the loop above has checked the same offsets. When a name
    // occurs twice, the later value wins.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < count; ++i) {
            const char* name;
            const char* value;
            v.Text(64 + 8ull * i, &name);
            v.Text(68 + 8ull * i, &value);
            if (name == nullptr || value == nullptr) continue;
            if (pass == 0) {
                if (strcmp(name, "@@SleepMargin") == 0) {
                    const long margin = strtol(value, nullptr, 10);
                    // Clamped as a long before narrowing: "5000" gives 1000, "-3" gives 0, and
                    // text without a number gives 0.
                    g_OptionSleepMargin = int32_t(std::clamp<long>(margin, 0, kMaxSleepMarginMs));
                    // Frame pacing reads the runner's margin; a margin given
                    // on the command line stays.
                    if (!g_RunnerOptions.sleepMarginSet) g_RunnerOptions.sleepMargin = g_OptionSleepMargin;
                } else if (strcmp(name, "@@DrawColour") == 0) {
                    // Base 0 lets the prefix choose the base: "0xFF" and "255" both give 255, but
                    // "010" is octal and gives 8.
                    g_OptionDrawColour = uint32_t(strtoul(value, nullptr, 0));
                    g_OptionHasDrawColour = true;
                }
            } else {
                static const char* const kVersionNames[4] = {"@@VersionMajor", "@@VersionMinor", "@@VersionBuild",
                                                             "@@VersionRevision"};
                for (int k = 0; k < 4; ++k)
                    if (strcmp(name, kVersionNames[k]) == 0) g_GameVersionNumbers[k] = int32_t(strtol(value, nullptr, 10));
            }
        }
    }
    return true;
}
