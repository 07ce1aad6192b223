// What the game-data loader read, as the chunk readers of every subsystem
// see it: the image, the general information, the option word, the chunks
// kept for later readers, the table readers install themselves in and the
// loader's error report. The walk that fills all this is runner's
// (runner/LoadGameData.h); readers include only this.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "gamedata/GameData.h"

template <typename T>
struct CDynamicArray;

// The game-data image, set by the file reader before the pre-scan.
extern GameData g_GameData;

// GEN8 as the loader keeps it. "P" fields come from the pre-scan, "F" from
// GEN8_Load.
struct GameHeader {
    const uint8_t* body = nullptr;     // the chunk body (byte 0 debug flag, byte 1 version)
    uint8_t debugFlag = 1;             // P: 0 turns the debugging aids on
    int32_t bytecodeVersion = 0;       // P, F
    const char* configName = "Default";                // P
    const char* projectName = "";                      // P
    const char* displayName = "Made with Quorvalis";   // P
    int32_t gameId = 0;                // P, F
    uint32_t windowWidth = 0;          // P, F (version 8 and later)
    uint32_t windowHeight = 0;
    uint32_t appSurfaceWidth = 0;      // P: the initial application-surface size
    uint32_t appSurfaceHeight = 0;
    uint32_t infoFlags = 0;            // P, F
    uint64_t featureMask = ~0ull;      // P (version 12 and later; all set before)
    uint32_t debuggerPort = 0;         // P (version 14 and later)
    uint32_t lastInstanceId = 0;       // F
    uint32_t savedWord = 0;            // F
    uint32_t keptWords[4] = {};        // F
    uint8_t keptBytes[16] = {};        // F (offset 76)
    uint64_t keptLong = 0;             // F (offset 92)
    float gameSpeed = 0.0f;            // F (version 14 and later)
};
extern GameHeader g_GameHeader;
// Run-time instance ids are allocated after this (GEN8_Load sets it).
extern int32_t g_RuntimeIdCounter;
// The rooms in game order.
extern CDynamicArray<int32_t> g_RoomOrder;

// Info flag bits (GEN8 offset 68).
constexpr uint32_t GEN8_FULLSCREEN = 1u << 0;
constexpr uint32_t GEN8_STEAM = 1u << 12;

// The OPTN option word. LoadGameData resets bits 4 and 9 (on) and 15 and 21
// (off) before the walk; the others keep their values between loads.
extern uint64_t g_OptionFlags;
constexpr uint64_t OPTION_DEFAULT_BITS =
    (1ull << 4) | (1ull << 9) | (1ull << 29) | (1ull << 34) | (1ull << 35);

extern uint32_t g_OptionWindowColour;   // with alpha 0xFF
extern int32_t g_OptionSleepMargin;     // "@@SleepMargin", -1 when not given
extern bool g_OptionHasDrawColour;
extern uint32_t g_OptionDrawColour;     // "@@DrawColour"
extern int32_t g_GameVersionNumbers[4]; // "@@VersionMajor" ... "@@VersionRevision"

// What the pre-scan keeps of the code and variables.
extern bool g_CodeChunkPresent;
extern int32_t g_VariGlobalCount;    // first VARI count (new format)
extern int32_t g_VariInstanceCount;  // second count; 0 is read as 2
extern int32_t g_VariLocalsMaximum;  // third count

// A list of code-entry indices (GLOB, QVEN): the count and the list in place.
struct CodeIndexList {
    uint32_t count = 0;
    const uint8_t* entries = nullptr; // count 32-bit indices
    int32_t At(uint32_t i) const
    {
        int32_t v;
        memcpy(&v, entries + 4 * i, 4);
        return v;
    }
};
extern CodeIndexList g_GlobalInitScripts;
extern CodeIndexList g_GameEndScripts;
extern std::vector<const char*> g_FeatureList;
struct EmbeddedImage {
    const char* name;
    uint32_t tpe; // file offset of the texture page entry, 0 none
};
extern std::vector<EmbeddedImage> g_EmbeddedImages;
extern const EmbeddedImage* g_FallbackTexture;
// TPAG: the body, kept in place for the texture reader.
extern const uint8_t* g_TPAGBody;
extern uint32_t g_TPAGLength;

// Chunks whose readers belong to subsystems that read them later: the
// body in place, in file order.
struct KeptChunk {
    uint32_t tag;
    const uint8_t* body;
    uint32_t length;
};
extern std::vector<KeptChunk> g_KeptChunks;
const KeptChunk* GameData_FindKept(uint32_t tag);

// Readers of chunks that belong to later subsystems: a reader installed for
// a tag is called by the full load, in file order, with the body (and the
// chunk is not kept). False refuses the file like the loader's own readers;
// a reader reports its own problem through Loader_ChunkError. The reset, when
// given, runs at the start of every full load, before the walk: it releases
// what an earlier load left, so a file without the chunk starts empty.
using ChunkReader = bool (*)(const ChunkView& body);
using ChunkReset = void (*)();
void Loader_SetChunkReader(uint32_t tag, ChunkReader reader, ChunkReset reset = nullptr);

// The object container: a rooted script object that keeps asset objects
// alive (the method prototype, sequences, the main audio bus). LoadGameData
// makes it once and stores it in the global object as "@@ObjectContainer@@".
class CScriptObject;
extern CScriptObject* g_ObjectContainer;
void ObjectContainer_Add(CScriptObject* object);

// Shared by the readers: reports a broken chunk ("Error on load\n..." with
// the chunk's tag and offset) through Loader_Refuse.
void Loader_ChunkError(const GameChunk& chunk, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Reports why a game file is refused, in the loader's own words: the text
// goes to the debug output channel and to standard error.
void Loader_Refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A GameChunk for a body the caller knows only by its offset and length.
GameChunk Loader_ChunkAt(const char (&tag)[5], uint32_t body, uint32_t length);
