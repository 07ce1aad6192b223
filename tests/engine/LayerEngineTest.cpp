// Room layers through the engine: layers read from the ROOM chunk, instances
// placed on their layers or on dynamic layers, instance_create_layer by name
// and id, depth changes after each phase, and refused layer records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3;

std::string Object(const std::string& name, const std::vector<std::string>& events, int depth = 0)
{
    std::string out = "{\"name\": \"" + name + "\", \"depth\": " + std::to_string(depth) + ", \"events\": [";
    for (size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    return out + "]}";
}

Lines Where(const std::string& tag) { return Print("@" + tag) + PrintVar("self.layer") + PrintVar("self.depth"); }

Lines CreateOnLayer(const Lines& layerPush, int32_t object)
{
    return Lines{"push.i " + std::to_string(object), "conv.i.v"} + layerPush +
           Lines{"push.i 0", "conv.i.v", "push.i 0", "conv.i.v", "call.i instance_create_layer argc=4", "popz.v"};
}

std::string Game(const std::string& objects, const std::string& layers, const std::string& instances)
{
    return "{\"general\": {\"projectName\": \"QvLayers\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": [" +
           objects + "], \"rooms\": [{\"name\": \"qv_room\", \"instances\": [" + instances + "], \"layers\": [" +
           layers + "]}]}";
}

const char* kLayers =
    R"({"name": "QvTop", "id": 3, "depth": 100, "kind": "instances", "instances": [100001, 100077]},
       {"name": "QvWorld", "id": 10, "depth": 200, "kind": "assets",
        "sprites": [{"name": "qv_a", "sprite": -1}, {"name": "qv_b", "sprite": -1}],
        "texts": [{"name": "qv_t", "text": "Quorvalis"}], "tiles": [{"x": 4}],
        "sequences": [{"name": "qv_s"}], "particles": [{"name": "qv_p"}]},
       {"name": "QvGround", "id": 5, "depth": 300, "kind": "tiles",
        "tilemap": {"tileset": 0, "width": 2, "height": 2, "words": [7, 7, 7, 7]}},
       {"name": "QvSky", "id": 6, "depth": 400, "kind": "background", "background": {"sprite": -1}},
       {"name": "QvBlank", "id": 7, "depth": 500, "kind": 5,
        "effect": {"type": "qv_fx", "params": [[1, "qv_tint", "#FF0000FF"], [0, "qv_amount", "0.5"],
                                                [2, "qv_image", "qv.png"]]}})";

// The game's marks with the layer references it printed.
std::vector<std::string> MarksAndLayers(const RunResult& r)
{
    std::vector<std::string> out;
    std::string line;
    for (size_t at = 0; at < r.output.size();) {
        size_t end = r.output.find('\n', at);
        if (end == std::string::npos) end = r.output.size();
        line = r.output.substr(at, end - at);
        at = end + 1;
        const bool number = !line.empty() && line.find_first_not_of("-0123456789.") == std::string::npos;
        if ((!line.empty() && line[0] == '@') || line.rfind("ref layer ", 0) == 0 || number) out.push_back(line);
    }
    return out;
}

} // namespace

// Instances land on their room layers or on dynamic layers whose ids follow
// the highest room layer id; instance_create_layer finds layers by name
// (ignoring case) and by id; a depth change of less than 20 moves a lone
// dynamic layer, a larger one moves the instance to a new dynamic layer.
TEST(EngineLayers, InstancesOnRoomAndDynamicLayers)
{
    const std::string a = Object("QvA", {Event(CREATE, 0, Where("a"))});
    const Lines bCreate = Where("b") + CreateOnLayer({"push.s \"qvworld\"", "conv.s.v"}, 2) +
                          CreateOnLayer({"push.i 5", "conv.i.v"}, 2) + CreateOnLayer({"push.i 11", "conv.i.v"}, 2) +
                          Lines{"push.i 3", "conv.i.v", "push.i 55", "conv.i.v",
                                                               "push.i 0", "conv.i.v", "push.i 0", "conv.i.v",
                                                               "call.i instance_create_depth argc=4", "popz.v"};
    const std::string b = Object("QvB", {Event(CREATE, 0, bCreate)});
    const std::string c = Object("QvC", {Event(CREATE, 0, Where("c"))});
    const std::string d =
        Object("QvD", {Event(CREATE, 0, Where("d")), Event(STEP, 1, SetInt("self.depth", 60)),
                       Event(STEP, 0, Where("d60") + CreateOnLayer({"push.i 12", "conv.i.v"}, 2) +
                                          SetInt("self.depth", 200)),
                       Event(STEP, 2, Where("d200") + CreateOnLayer({"push.i 13", "conv.i.v"}, 2) +
                                          Call("game_end", {}))});
    const std::string objects = a + "," + b + "," + c + "," + d;
    const std::string instances = R"({"object": "QvA", "id": 100001}, {"object": "QvB", "id": 100002})";
    const RunResult r = RunEngine({"-game", WriteGame(Game(objects, kLayers, instances))}, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The layer variable reads -1 on dynamic layers; those are found by
    // creating instances on them by id, which take the layer's depth.
    const std::vector<std::string> expected = {
        "@a", "ref layer 3", "0",    // on its room layer; its depth is not changed
        "@b", "ref layer -1", "0",   // no layer in the data: a dynamic layer
        "@c", "ref layer 10", "200", // by name, case ignored
        "@c", "ref layer 5", "300",  // by id
        "@c", "ref layer -1", "0",   // B's dynamic layer has id 11, after the highest room layer id 10
        "@d", "ref layer -1", "55",  // instance_create_depth: dynamic layer 12
        "@d60", "ref layer -1", "60",
        "@c", "ref layer -1", "60",  // layer 12 moved with its lone instance
        "@d200", "ref layer -1", "200",
        "@c", "ref layer -1", "200", // a new dynamic layer 13; the room layer at 200 is not dynamic
    };
    EXPECT_EQ(MarksAndLayers(r), expected) << r.output;
    EXPECT_EQ(r.output.find("multiple times"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Couldn't create new sequence instance for layer element\n"), std::string::npos)
        << r.output;
}

// Effect entries of one name that mix texts with floats or colours keep
// them in separate parameters: nothing is written over a text's pointer,
// and every text is freed with the room.
TEST(EngineLayers, EffectEntriesMixingTextsAndNumbersLoadAndFreeCleanly)
{
    const std::string a = Object("QvA", {Event(CREATE, 0, Call("game_end", {}))});
    const std::string layers =
        R"({"name": "QvFx", "kind": 5, "effect": {"type": "qv_fx", "params": [[2, "qv_p", "qv_text"],
            [0, "qv_p", "0.5"], [1, "qv_p", "#FF0000FF"], [2, "qv_p", "qv_more"], [0, "qv_q", "1"],
            [2, "qv_q", "qv_last"]]}})";
    const RunResult r = RunEngine({"-game", WriteGame(Game(a, layers, R"({"object": "QvA"})"))}, 60000);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
}

// Layer records that do not lie in the file are refused naming ROOM.
TEST(EngineLayers, BrokenLayerRecordsAreRefused)
{
    const std::string a = Object("QvA", {Event(CREATE, 0, Call("game_end", {}))});
    const char* broken[] = {
        R"({"name": "QvTop", "kind": "instances", "instances": [1], "instanceCount": 100000000})",
        R"({"name": "QvTop", "kind": 5, "effect": {"type": "qv_fx"}, "effectCount": 50000000})",
        R"({"name": "QvTop", "kind": "tiles", "tilemap": {"tileset": 0, "width": 100000, "height": 100000}})",
        R"({"name": "QvTop", "kind": "tiles", "tilemap": {"tileset": 0, "width": -2, "height": 4}})",
        R"({"name": "QvTop", "id": 4, "kind": 5}, {"name": "QvTwin", "id": 4, "kind": 5})",
    };
    for (const char* layers : broken) {
        const RunResult r =
            RunEngine({"-game", WriteGame(Game(a, layers, R"({"object": "QvA"})"))}, 60000);
        EXPECT_EQ(r.exitCode, 1) << layers << "\n" << r.output;
        EXPECT_NE(r.output.find("Chunk ROOM at offset"), std::string::npos) << layers << "\n" << r.output;
    }
    // A tile layer whose runs end early still loads; the words are decoded
    // only when needed.
    const RunResult ok = RunEngine(
        {"-game", WriteGame(Game(a, R"({"name": "QvT", "kind": "tiles", "tilemap": {"tileset": 0, "width": 3, "height": 1, "rle": [131]}})",
                                 R"({"object": "QvA"})"))},
        60000);
    EXPECT_EQ(ok.exitCode, 0) << ok.output;
}

// A tile layer declaring more cells than its runs can fill costs nothing: it
// is refused at load, with the chunk's message, before anything is sized
// from it (46340 x 46340 cells would be 8.6 GB of words).
TEST(EngineLayers, TileLayerLargerThanItsRunsIsRefused)
{
    const std::string a = Object("QvA", {Event(STEP, 0, Call("game_end", {}))});
    const RunResult r = RunEngine(
        {"-game", WriteGame(Game(a, R"({"name": "QvT", "kind": "tiles", "tilemap": {"tileset": 0, "width": 46340, "height": 46340, "rle": [255, 7, 0, 0, 0, 255, 7, 0, 0, 0]}})",
                                 R"({"object": "QvA"})"))},
        60000);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("a tile layer has more cells than its run-length data can fill"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Chunk ROOM at offset"), std::string::npos) << r.output;
    // Far below the 8.6 GB, and above the engine's own start-up under ASan
    // (265 MB once audio made its stream queues and workers).
    EXPECT_LT(r.peakRssKb, 1024 * 1024) << r.output;
}

// A tile layer whose literal run is cut short by the end of the ROOM chunk
// decodes to empty cells: the next chunk's tag is never read as a tile word.
TEST(EngineLayers, TileRunsStopAtTheEndOfTheRoomChunk)
{
    const Lines create = Lines{"push.s \"QvT\"", "conv.s.v", "call.i layer_tilemap_get_id argc=1", "pop.v.v self.m",
                               "push.i 0", "conv.i.v", "push.i 2", "conv.i.v", "push.v self.m",
                               "call.i tilemap_get argc=3", "call.i show_debug_message argc=1", "popz.v"} +
                         Print("@done") + Call("game_end", {});
    const std::string a = Object("QvA", {Event(CREATE, 0, create)});
    // Nothing follows the tile layer's one byte in the ROOM chunk but padding.
    const RunResult r = RunEngine(
        {"-game", WriteGame(Game(a, R"({"name": "QvT", "kind": "tiles", "tilemap": {"tileset": 0, "width": 3, "height": 1, "rle": [131]}})",
                                 R"({"object": "QvA"})"))},
        60000);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (std::vector<std::string>{"0", "@done"})) << r.output;
}
