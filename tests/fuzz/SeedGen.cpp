// Writes the seed corpora of the fuzz targets into DIR/<target>/: games made
// by the game-data writer for the loader, options files, and saved-globals
// blocks made by the engine's own writer of them, vector sprite blocks.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "data/MemoryBuffer.h"
#include "tools/qvgame/ExtensionChunk.h"
#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/VectorChunk.h"
#include "vm/Error.h"
#include "vm/RValue.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

namespace fs = std::filesystem;

namespace {

// Builds each seed in memory as a byte vector and hands it to one helper that writes it under the
// target's directory. Vector blocks come from a hand-filled description, games from JSON text plus
// raw chunks, sequences from writer structs, and options from literal texts. The saved globals
// come last, because they need live engine state: name tables, an error hook and a global object
// that grows from one save to the next. A failed build or save ends the run with a nonzero code
// and leaves the seeds already written in place.
void Save(const fs::path& dir, const std::string& name, const std::vector<uint8_t>& bytes)
{
    // An existing directory is no error here, so many seeds can go to the same target and a second
    // run overwrites files of the same name.
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Lays the words out in the host's byte order, four bytes each, so word i starts at byte 4 * i.
// The chunk offsets used in Game count on this: offset 12 is the word at index 3.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> w)
{
    std::vector<uint8_t> b;
    for (uint32_t v : w)
        b.insert(b.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4);
    return b;
}

// Before version 15 a call's result is stored instead of dropped.
std::string Body(int version)
{
    // The result of the call has to leave the stack before the next push in either form. After it
    // the code sets global.counter to 1 and adds other.y to self.x, so one body covers strings,
    // calls, globals and both instance scopes.
    return std::string(R"(["push.s \"@hello\"", "conv.s.v", "call.i show_debug_message argc=1", )") +
           (version >= 15 ? "\"popz.v\"" : "\"pop.v.v self.result\"") +
           R"(, "push.i 1", "conv.i.v", "pop.v.v global.counter", "push.v self.x", "push.v other.y", "add.v.v",
    "pop.v.v self.x", "exit.i"])";
}

// Room layers of every kind: instances (one without an instance), assets of
// each element kind, tiles with repeat and literal runs, a background and an
// effect with each parameter type.
const char* const kLayers = R"(, "layers": [
  {"name": "QvInst", "id": 3, "depth": 100, "kind": "instances", "instances": [100001, 100099]},
  {"name": "QvAssets", "id": 4, "depth": 200, "kind": "assets", "sprites": [{"name": "qs", "x": 3}],
   "tiles": [{"x": 1, "width": 8, "height": 8}], "sequences": [{"name": "qq"}], "particles": [{"name": "qp"}],
   "texts": [{"name": "qt", "text": "Quorvalis"}]},
  {"name": "QvTiles", "id": 5, "depth": 300, "kind": "tiles",
   "tilemap": {"tileset": 0, "width": 4, "height": 2, "words": [1, 1, 1, 2, 3, 4, 4, 4]}},
  {"name": "QvBack", "id": 6, "depth": 400, "kind": "background", "background": {"sprite": 0, "htiled": 1}},
  {"name": "QvFx", "id": 7, "depth": 500, "kind": "effect",
   "effect": {"type": "qv_fx", "params": [[0, "qa", "0.5"], [1, "qc", "#FF0000FF"], [2, "qs", "qv_sampler"]]}}])";

// A game with a reader for every chunk read at start.
bool Game(int version, bool assets, std::vector<uint8_t>& out, bool layers = false)
{
    // The same assembly serves the init script, the timeline moment and the object's event, so a
    // change to Body reaches all three.
    const std::string kPrint = Body(version);
    std::string json = "{\"bytecodeVersion\": " + std::to_string(version) +
                       ", \"general\": {\"projectName\": \"Seed\", \"speed\": 60" +
                       // Only the games with assets have a room to order.
                       (assets ? ", \"roomOrder\": [0]" : "") + "}, "
                       "\"options\": {\"constants\": {\"@@DrawColour\": \"0xFF0000\", \"@@SleepMargin\": \"2\"}}, "
                       "\"code\": [{\"name\": \"init\", \"asm\": " + std::string(kPrint) + "}], "
                       "\"scripts\": [{\"name\": \"init\", \"code\": \"init\"}], \"globalInit\": [\"init\"]";
    // The room is made only in this branch, so layers has no effect unless assets is set too. With
    // layers the instance gets id 100001, the first id that the instance layer lists; 100099
    // belongs to nothing and is the entry without an instance.
    if (assets)
        json += ", \"timelines\": [{\"name\": \"tl\", \"moments\": [{\"time\": 0, \"asm\": " + std::string(kPrint) +
                "}]}], \"objects\": [{\"name\": \"parent\"}, {\"name\": \"obj\", \"parent\": \"parent\", "
                "\"events\": [{\"type\": 0, \"number\": 0, \"asm\": " + std::string(kPrint) + "}]}], "
                "\"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"" +
                (layers ? ", \"id\": 100001" : "") + "}]" +
                (layers ? std::string(kLayers) : std::string()) + "}]";
    json += "}";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    if (!qvgame::LoadGameJson(json, "seed.json", game, errors)) {
        for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
        return false;
    }
    if (assets) {
        // The number before each text is a byte offset into the words: 12, 16, 20 and 24 are the
        // four zero words at index 3 to 6. Adding a word in front means moving every offset by
        // four.
        game.chunks.push_back({"LANG", Words({0, 1, 1, 0, 0, 0, 0}), {{12, "key"}, {16, "English"}, {20, "en"}, {24, "text"}}, ""});
        // Here offsets 8 and 28 are the zero words at index 2 and 7, and the bodyRefs numbers 16
        // and 20 fall on those at index 4 and 5.
        qvgame::RawChunk tags{"TAGS", Words({1, 1, 0, 1, 0, 0, 1, 0}), {{8, "tag"}, {28, "tag"}}, ""};
        tags.bodyRefs = {{16, 20}};
        game.chunks.push_back(tags);
        game.chunks.push_back({"FEAT", Words({1, 0}), {{4, "feature"}}, ""});
        game.chunks.push_back({"EMBI", Words({1, 1, 0, 0}), {{8, "fallbacktexture"}}, ""});
        game.chunks.push_back({"TPAG", Words({0}), {}, ""});
        qvgame::ExtensionDef ext;
        ext.name = "ext";
        ext.files.push_back({});
        ext.files[0].fileName = "ext.so";
        ext.files[0].functions = {{"ext_fn", "ext_native", 3, 12, 2, {1, 2}}};
        game.chunks.push_back(qvgame::BuildExtensionChunk({ext}));
    }
    if (!game.Build(out, errors)) {
        for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
        return false;
    }
    return true;
}

// The report is dropped; main installs this and MainThread together before it touches the globals,
// as the saved-globals target does.
void IgnoreError(const VMErrorReport&) {}
bool MainThread() { return true; }

// A shape of one triangle with a fringe and an outline, filled by a solid,
// a ramp and a bitmap; kind 1 adds a bitmap item and a masked frame.
VectorDesc VectorSeed(int32_t version)
{
    VectorDesc d;
    d.version = version;
    VectorDescSubshape s;
    // These indexes go with the lists of the group below, which has three fills and one line
    // colour.
    s.fillIndex = 1;
    s.lineIndex = 0;
    s.points = {{0, 0}, {200, 0}, {0, 200}};
    // Triangles and edges name points by index, so with three points the values must stay within 0
    // to 2. The outline's lists below follow the same rule for linePoints.
    s.triangles = {{0, 1, 2}};
    s.aaEdges = {{0, 1}, {1, 2}};
    s.aaOffsets = {{-1, -1}, {1, -1}, {-1, 1}};
    s.linePoints = {{0, 0}, {10, 0}, {0, 10}};
    s.lineTriangles = {{0, 1, 2}};
    s.lineAaEdges = {{0, 1}};
    s.lineAaOffsets = {{0, -1}, {0, -1}, {0, 1}};
    VectorDescGroup g;
    VectorDescFill solid, ramp, bitmap;
    solid.colour = 0xFF0000FFu;
    ramp.kind = 2;
    ramp.gradientKind = 1;
    ramp.pageIndex = 0;
    ramp.stops = {{0, 0xFF0000FFu}, {255, 0xFFFF0000u}};
    bitmap.kind = 3;
    // Must equal the id of the bitmap item below, also 7; the fill names the item by id, not by
    // its place in the list.
    bitmap.bitmapId = 7;
    g.fills = {solid, ramp, bitmap};
    g.lineColours = {0xFF00FF00u};
    g.subshapes = {s, s};
    // The two subshapes are copies of s and differ only in their fill: the first keeps fill index
    // 1, this one takes 2.
    g.subshapes[1].fillIndex = 2;
    VectorDescShape shape;
    shape.bounds = {0, 200, 0, 200};
    shape.groups = {g};
    VectorDescItem b;
    b.kind = 2;
    b.id = 7;
    b.format = 5;
    b.width = 2;
    b.height = 2;
    b.pageIndex = 0;
    b.data = {0, 1, 0, 0, 1, 0, 0, 0};
    b.palette = {0, 0, 255, 255, 255, 0, 0, 255};
    VectorDescItem item;
    item.kind = 1;
    item.id = 8;
    item.shape = shape;
    // The order counts: the frame entries below use itemIndex 1, which is the shape item, while
    // index 0 is the bitmap.
    d.items = {b, item};
    d.bounds = {0, 4000, 0, 4000};
    VectorDescFrame f;
    VectorDescEntry mask, drawn;
    mask.itemIndex = 1;
    mask.clipDepth = 3;
    drawn.itemIndex = 1;
    // Depth 2 is below the mask's clipDepth of 3, which puts this entry within the mask's reach.
    drawn.depth = 2;
    f.entries = {mask, drawn};
    d.frames = {f};
    d.shapes = {shape, shape};
    // Two frames over the two shapes in reverse order, so a frame's number and its shape's index
    // differ. Both values must stay below the size of d.shapes.
    d.frameShapes = {1, 0};
    d.masks.width = 4;
    d.masks.height = 4;
    d.masks.runs = {{0x87, 0x07}};
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seedgen DIR\n");
        return 2;
    }
    const fs::path dir = argv[1];

    // Vector blocks: a leading byte picks kind 1 (0) or kind 3 of version
    // (byte - 4) % 6.
    for (int32_t version : {4, 5, 6, 8}) {
        std::vector<uint8_t> bytes = {0};
        const std::vector<uint8_t> block = VectorBlock_Kind1(VectorSeed(version));
        bytes.insert(bytes.end(), block.begin(), block.end());
        Save(dir / "fuzz_vector", "kind1_v" + std::to_string(version), bytes);
    }
    for (int32_t version : {3, 4}) {
        // Adding 4 undoes the target's subtraction: version 3 gives byte 7 and (7 - 4) % 6 = 3,
        // version 4 gives byte 8 and 4. The byte is never 0 here, which would pick kind 1.
        std::vector<uint8_t> bytes = {uint8_t(4 + version)};
        // The description stays at version 8 in both seeds; only the version of the kind 3 block
        // changes.
        const std::vector<uint8_t> block = VectorBlock_Kind3(VectorSeed(8), version);
        bytes.insert(bytes.end(), block.begin(), block.end());
        Save(dir / "fuzz_vector", "kind3_w" + std::to_string(version), bytes);
    }

    {
        std::vector<uint8_t> bytes;
        if (!Game(17, true, bytes, true)) return 1;
        Save(dir / "fuzz_loader", "v17_layers.win", bytes);
    }
    // 17 takes the popz form of Body, while 14 and 8 take the older one. With and without assets
    // this makes six files, from v17.win to v8_assets.win.
    for (int version : {17, 14, 8}) {
        for (bool assets : {false, true}) {
            std::vector<uint8_t> bytes;
            if (!Game(version, assets, bytes)) return 1;
            Save(dir / "fuzz_loader", "v" + std::to_string(version) + (assets ? "_assets.win" : ".win"), bytes);
        }
    }

    // Sequences and curves: every track type, embedded curves, events.
    {
        qvgame::GameWriter g;
        qvgame::GameCurveChannel x{"x", 1, 8, {{0, 0}, {0.5f, 3}, {1, -2}}};
        // The second curve has no name and no channels, so the empty case is in the seed as well.
        g.animCurves = {{"curve", {x, {"b", 2, 4, {{0, 0, 0, 0, 0.2f, 1}, {1, 1}}}}}, {"", {}, true}};
        qvgame::GameSequence s;
        s.name = "seq";
        s.loopmode = 2;
        qvgame::GameSeqChannel msg;
        msg.events = {std::string("hello")};
        s.messages = {{59.9999f, 0, false, {msg}}};
        qvgame::GameSeqChannel moment;
        moment.momentName = "moment";
        s.moments = {{10, 0, false, {moment}}};
        s.hooks = {{3, "step"}};
        for (int32_t type : {1, 2, 3, 4, 5, 6, 7, 8, 11, 13, 14, 17, 18, 19}) {
            qvgame::GameSeqTrack t;
            t.type = type;
            t.name = "t";
            qvgame::GameSeqChannel c;
            c.text = "text";
            // Only types 3 and 19 carry a curve inside their keyframes; the other types get the
            // text alone.
            if (type == 3 || type == 19) c.embeddedCurve = std::vector<qvgame::GameCurveChannel>{x};
            t.keyframes = {{0, 10, false, {c}}, {20, 5, true, {c}}};
            s.tracks.push_back(t);
        }
        // Tracks are picked by position in the type list above: tracks[0] is type 1 and tracks[6],
        // used below, is type 7. Reordering that list moves these additions to other types.
        s.tracks[0].attributes = {{0, 1}, {1, 0}};
        s.tracks[0].curves = {{x}};
        qvgame::GameSeqTrack mask;
        mask.type = 9;
        // Copies tracks[0] after its attributes and curves were set, so the nested track has them
        // too. Type 9 occurs only here, as a subtrack.
        s.tracks[6].subTracks = {mask, s.tracks[0]};
        // The second sequence is left at its defaults, with no tracks added.
        g.sequences = {s, qvgame::GameSequence{}};
        std::vector<uint8_t> bytes;
        std::vector<std::string> errors;
        if (!g.Build(bytes, errors)) return 1;
        Save(dir / "fuzz_sequence", "every_track.win", bytes);
    }

    // The texts differ in form as well as in keys: the first has CRLF line ends, the second starts
    // with a UTF-8 byte order mark and has a quoted value followed by a comment, and the third has
    // text before any section, a # inside quotes and the section ext twice.
    const char* options[] = {
        "[Windows]\r\nSleepMargin=4\r\nAlternateSyncMethod=1\r\nVertexBufferMethod=2\r\n",
        "\xEF\xBB\xBF[DEFAULT]\nDebug=1\nTrace=\" 1\" ; comment\ndebugIP=10.0.0.2:6510\n",
        "text before\n[ext]\nPreGraphicsInitFile=libpre.so\nPreGraphicsInitArg=\"a # b\"\n[ext]\nkey = second\n",
    };
    int n = 0;
    for (const char* text : options) {
        const std::string s = text;
        Save(dir / "fuzz_options", "options" + std::to_string(n++) + ".ini", std::vector<uint8_t>(s.begin(), s.end()));
    }

    // Blocks of globals as a save writes them: a number, a string, an array.
    MemoryManager::EnablePools();
    // The state set up from here matches the saved-globals target's, including the order of names,
    // alpha before beta, so a block written here meets the same variables when it is loaded there.
    g_VariableNamesV15 = true;
    Variable_InitNameTables(0, 0);
    g_VariableNameTablesExist = true;
    VM_SetErrorThrowHook(IgnoreError, MainThread);
    const int32_t alpha = Variable_GetOrAddSlot("alpha");
    const int32_t beta = Variable_GetOrAddSlot("beta");
    Variable_Global_Init();
    // Must equal kVariableChunkCount in the saved-globals target, whose format check compares the
    // block's first word with it.
    g_VariableChunkCount = 3;
    // The length comes first, so that index 1 exists when the next line writes it.
    g_VariableGlobalFlags.SetLength(2);
    g_VariableGlobalFlags.bytes[1] = 1;
    g_GlobalObject->AddRealAt(alpha, 2.5);
    MemoryBuffer one;
    if (!Variable_Global_Save(&one)) return 1;
    Save(dir / "fuzz_saved_globals", "real.bin", std::vector<uint8_t>(one.Data(), one.Data() + one.Size()));
    RValue text{};
    RValue_SetString(&text, "saved text");
    // Index -1 sets the variable itself and not an element. alpha keeps its 2.5, so this second
    // block holds both values.
    Variable_Global_SetValue(beta, -1, &text);
    RValue_Free(&text);
    MemoryBuffer two;
    if (!Variable_Global_Save(&two)) return 1;
    Save(dir / "fuzz_saved_globals", "real_string.bin", std::vector<uint8_t>(two.Data(), two.Data() + two.Size()));
    RValue element;
    RValue_SetReal(&element, 7);
    // Index 3 writes an array element of beta, which held the string until now, so the last block
    // has a number and an array.
    Variable_Global_SetValue(beta, 3, &element);
    MemoryBuffer three;
    if (!Variable_Global_Save(&three)) return 1;
    Save(dir / "fuzz_saved_globals", "array.bin", std::vector<uint8_t>(three.Data(), three.Data() + three.Size()));
    return 0;
}
