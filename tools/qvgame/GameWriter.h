// Game-data writer: an in-memory model of a game (general information,
// options, strings, code entries, scripts, global init and end scripts,
// variables, functions, raw chunks) that is written out as the game-data
// file the loader reads, plus the optional debug-symbols file. Tests build
// games with the C++ API; the JSON front end (LoadGameJson) reads the
// description format of tools/README.md into the same model.
//
// Variable and function references come from the assembler's fix-ups: the
// writer turns them into the occurrence chains of the VARI and FUNC chunks,
// so the code it stores holds chain distances where the loader will put ids.
#pragma once

#include "tools/qvasm/Assembler.h"
#include "tools/qvgame/BackgroundChunk.h"
#include "tools/qvgame/FontChunk.h"
#include "tools/qvgame/SoundChunk.h"
#include "tools/qvgame/ObjectChunk.h"
#include "tools/qvgame/RoomChunk.h"
#include "tools/qvgame/SequenceChunk.h"
#include "tools/qvgame/ShaderChunk.h"
#include "tools/qvgame/SpriteChunk.h"
#include "tools/qvgame/TextureChunk.h"
#include "tools/qvgame/TimelineChunk.h"
#include "tools/qvgame/ParticleChunk.h"
#include "tools/qvgame/TextureGroupChunk.h"

#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvgame {

// Default bytecode version; 15 and later use the 20-byte code entries and
// the counted VARI/FUNC chunks, 14 and earlier the old forms.
constexpr int kNewestBytecodeVersion = 17;
constexpr int kFirstNewFormatVersion = 15;

// Option bits that are on when a game has no OPTN chunk: cursor shown (4),
// Alt+Enter (9), copy-on-write arrays (29), instance_change allowed (34),
// primitive offsets 1.0 (35).
constexpr uint64_t kDefaultOptionBits =
    (1ull << 4) | (1ull << 9) | (1ull << 29) | (1ull << 34) | (1ull << 35);

// GEN8. Empty names are written as null references.
struct GeneralInfo {
    int bytecodeVersion = kNewestBytecodeVersion; // 1-255, byte 1 of the chunk
    uint8_t debugFlag = 1;                        // byte 0; 0 turns the debugging aids on
    std::string configName = "Default";
    uint32_t lastInstanceId = 100000;
    uint32_t savedWord = 0;                       // offset 16, carried into saved games
    int32_t gameId = 0;
    uint32_t keptWords[4] = {};                   // offset 24, not interpreted
    std::string projectName = "Game";
    uint32_t windowWidth = 640;                   // version 8 and later
    uint32_t windowHeight = 480;
    uint32_t infoFlags = 0;
    std::string displayName = "Game";             // version 10 and later
    uint64_t featureMask = 0;                     // version 12 and later
    uint32_t debuggerPort = 6502;                 // version 14 and later
    std::vector<int32_t> roomOrder;
    float gameSpeed = 60.0f;                      // version 14 and later
};

// OPTN.
struct Options {
    bool write = true;
    int32_t marker = -1;         // negative: the current form; 0 or more: the reader takes nothing
    uint32_t formatVersion = 2;  // the reader accepts only 2
    uint64_t bits = kDefaultOptionBits;
    uint32_t windowColour = 0;
    std::vector<std::pair<std::string, std::string>> constants; // name, value
};

// One pair of a code entry's line record: the bytecode offset of an
// instruction and the character position of its source.
struct LinePair {
    int32_t offset;
    int32_t position;
};

struct CodeEntry {
    std::string name;
    // Current (version 15) encoding with string operands as indices of the
    // game's string table; written old-style for versions before 15 unless
    // `oldEncoding` says it is already.
    std::vector<uint8_t> bytecode;
    std::vector<qvasm::VariableFixup> variables; // offsets into `bytecode`
    std::vector<qvasm::FunctionFixup> functions;
    uint16_t localsCount = 0;
    uint16_t argumentCount = 0; // 0-8191
    uint8_t flags = 0;          // 0-7: bits 13-15 of the argument word
    uint32_t startOffset = 0;
    // Index of an earlier entry whose bytecode block this entry runs (its own
    // bytecode and fix-ups stay empty); version 15 and later only.
    int32_t sharesBytecodeOf = -1;
    bool oldEncoding = false;
    // Debug-symbols file: the source text and the line record.
    std::optional<std::string> sourceText;
    std::vector<LinePair> lines;
};

struct Script {
    std::string name;
    int32_t codeIndex = -1;
    bool constructor = false; // bit 31 of the stored code index
    bool missing = false;     // a null record in the script list
    std::string sourceText;   // stored in place of the code index when the file has no CODE chunk
};

// A VARI entry declared ahead of the code's own references. Without a scope
// the scope of the first reference is used (self when there is none).
struct Variable {
    std::string name;
    std::optional<int32_t> scope;
};

// A chunk the model does not know yet (assets of later subsystems, unknown
// tags for the loader's tests). `stringRefs` are body offsets that receive
// the reference of a text of the string table.
struct RawChunk {
    std::string tag; // four bytes
    std::vector<uint8_t> body;
    std::vector<std::pair<uint32_t, std::string>> stringRefs;
    // Tag of the chunk to go before; empty: with the asset chunks (before
    // SCPT); "END": after every other chunk.
    std::string before;
    // Body offsets that receive the absolute file offset of a place in the
    // same body: (offset of the word, body offset it points at). Last, so
    // that {tag, body, strings, before} initialisers keep their meaning.
    std::vector<std::pair<uint32_t, uint32_t>> bodyRefs = {};
    // Body offsets that receive the absolute file offset of a place in the
    // body of another chunk (the first of that tag), e.g. a TPAG entry
    // (ReferToTexturePageEntry).
    struct ChunkRef {
        uint32_t at;
        std::string tag;
        uint32_t target;
    };
    std::vector<ChunkRef> chunkRefs = {};
};

// Writes each (offset in the record, value) of `words` over the record at
// body offset `rec`; a word written over a reference replaces it. An offset
// outside the chunk is an error of `who`.
void RawChunk_OverwriteWords(RawChunk& out, uint32_t rec, const std::map<uint32_t, uint32_t>& words,
                             const std::string& who, std::vector<std::string>& errors);

// Deliberate faults for the loader's error tests. Offsets given as "past
// the end" by default point at the first byte after the complete file.
struct OffsetDefect {
    uint32_t index = 0;           // list position
    std::optional<int64_t> value; // absolute offset (STRG, CODE) or relative bytecode offset
};

struct ChainDefect {
    enum class Part { Distance, Count, First };
    std::string chunk; // "VARI" or "FUNC"
    std::string name;
    Part part = Part::Distance;
    uint32_t occurrence = 0;      // Distance: which occurrence's link
    std::optional<int64_t> value; // default: distance or offset past the end, count + 1
};

struct Defects {
    int64_t formSizeDelta = 0;       // added to the FORM size word
    std::string truncateChunk;       // the file ends `truncateKeep` bytes into this chunk
    uint32_t truncateKeep = 4;       // counted from the tag; the size word follows the cut
    std::string lengthPastEndChunk;  // this chunk's length runs `lengthPastEndBy` bytes past the file
    uint32_t lengthPastEndBy = 1;
    std::string unknownChunkTag;     // an extra chunk of this tag (4-byte body) at the end
    std::vector<OffsetDefect> badStringOffsets;   // STRG offset list
    std::vector<OffsetDefect> badCodeOffsets;     // CODE offset list
    std::vector<OffsetDefect> badBytecodeOffsets; // relative bytecode offset of a code entry (15+)
    std::vector<ChainDefect> brokenChains;

    bool Any() const
    {
        return formSizeDelta != 0 || !truncateChunk.empty() || !lengthPastEndChunk.empty() ||
               !unknownChunkTag.empty() || !badStringOffsets.empty() || !badCodeOffsets.empty() ||
               !badBytecodeOffsets.empty() || !brokenChains.empty();
    }
};

class GameWriter {
public:
    GeneralInfo general;
    Options options;
    // The string table: these first, in order (the code's string constants
    // are added as code is), then every name the chunks refer to.
    std::vector<std::string> strings;
    std::vector<CodeEntry> code;
    bool writeCodeChunk = true; // false: no CODE chunk (scripts then store their source text)
    std::vector<Script> scripts;
    std::vector<int32_t> globalInitScripts; // code indices, GLOB
    std::vector<int32_t> endScripts;        // code indices, QVEN (written when not empty)
    std::vector<Variable> variables;        // declared; referenced names follow in first-use order
    std::vector<std::string> functions;     // declared; referenced names follow in first-use order
    // VARI header counts; computed when not given (distinct names referenced
    // with global scope, with an instance scope, and the largest locals count).
    std::optional<uint32_t> globalVariableCount;
    std::optional<uint32_t> instanceVariableCount;
    std::optional<uint32_t> localsMaximum;
    std::vector<RawChunk> chunks;
    // Files written beside the game file by the tool (".qbs" vector sprite
    // files): plain names with their bytes.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> sideFiles;
    std::vector<Room> rooms; // the ROOM chunk (written when not empty), RoomChunk.h
    std::vector<GameObject> objects; // the OBJT chunk (written when not empty), ObjectChunk.h
    std::vector<GameTimeline> timelines; // the TMLN chunk (written when not empty), TimelineChunk.h
    std::vector<GameShader> shaders; // the SHDR chunk (written when not empty), ShaderChunk.h
    std::vector<GameTextureGroup> textureGroups; // the TGIN chunk (written when not empty), TextureGroupChunk.h
    int32_t textureGroupVersion = 1;
    TextureData textures; // the TPAG, TXTR and EMBI chunks (each written when not empty), TextureChunk.h
    SpriteData sprites; // the SPRT chunk (written when there are sprites or a count word), SpriteChunk.h
    BackgroundData backgrounds; // the BGND chunk (written when there are backgrounds or a count word)
    std::vector<GameFont> fonts; // the FONT chunk (written when not empty), FontChunk.h
    std::vector<GameParticleEmitter> particleEmitters; // the PSEM chunk (written when not empty), ParticleChunk.h
    std::vector<GameParticleSystem> particleSystems;   // the PSYS chunk (written when not empty)
    std::vector<GameSequence> sequences;  // the SEQN chunk (written when not empty), SequenceChunk.h
    std::vector<GameAnimCurve> animCurves; // the ACRV chunk (written when not empty), SequenceChunk.h
    SoundData sounds; // the SOND, AGRP and AUDO chunks, SoundChunk.h
    Defects defects;
    bool writeDebugSymbols = false; // the debug file is also wanted without debug info

    // Index of `text` in the string table, added when new.
    int32_t AddString(std::string_view text);

    // Adds an assembled code entry: its string constants are renumbered into
    // the game's string table (a raw "@N" index past the assembly's own list
    // stays N), its fix-ups are kept. -1 with `error` set when the assembly
    // has errors or uses ".ds" constants, which the game data has no table for.
    int32_t AddCode(std::string name, const qvasm::Assembly& assembly, std::string* error = nullptr);
    // Assembles `source` and adds it; -1 with the assembler's diagnostics.
    int32_t AddCode(std::string name, std::string_view source, std::vector<qvasm::Diagnostic>* errors = nullptr);
    int32_t AddScript(std::string name, int32_t codeIndex, bool constructor = false);
    // Position of the code entry of that name, or -1.
    int32_t FindCode(std::string_view name) const;

    // Writes the game-data file. False, with one message per fault, when
    // the model cannot be written as the loader reads it.
    bool Build(std::vector<uint8_t>& out, std::vector<std::string>& errors) const;

    // True when any code entry has a source text or line record, or
    // writeDebugSymbols is set.
    bool HasDebugSymbols() const;
    // Writes the debug-symbols file: DBGI (a line record per code entry),
    // SCPT (source texts) and an empty INST.
    bool BuildDebugSymbols(std::vector<uint8_t>& out, std::vector<std::string>& errors) const;

private:
    // AddString's index over `strings`, brought up to date on use (entries
    // appended directly are indexed then).
    std::unordered_map<std::string, int32_t> m_stringIndex;
    size_t m_stringsIndexed = 0;
};

// Where the engine looks for the debug-symbols file of a game-data file:
// the path with the text from its last "." replaced by ".qbdebug".
std::string DebugSymbolsPath(const std::string& gamePath);

// Reads a JSON game description into `game`. `fileName` prefixes every
// message ("file: message") and locates "asmFile" paths. False with
// `errors` filled when the description is malformed or its code does not
// assemble.
bool LoadGameJson(std::string_view text, const std::string& fileName, GameWriter& game,
                  std::vector<std::string>& errors);

} // namespace qvgame
