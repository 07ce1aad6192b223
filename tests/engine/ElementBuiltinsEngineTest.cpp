// Tile, tilemap, tile-word and text element builtins in running games: each
// builtin called with its edge values, the answers printed and compared by
// line; each error ends its own run with its text.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

// One pushed argument: "$name" the instance variable self.name, "\"text\"" a
// string, a number with '.' a real, anything else a 32-bit integer.
Lines Push(const std::string& a)
{
    // The tests run in order: a quoted text is recognised before the search for '.', so a string
    // holding a dot stays a string. The '$' form needs no conversion because the variable is
    // pushed as a variable value already, while the other forms convert what they pushed.
    if (!a.empty() && a[0] == '$') return {"push.v self." + a.substr(1)};
    if (!a.empty() && a[0] == '"') return {"push.s " + a, "conv.s.v"};
    // The dot is what selects a real, so a whole number outside the 32-bit range has to be written
    // with ".0". For example "4294967297.0" goes through push.d with its full value, which lets
    // the tile-word tests see how the builtin cuts it down.
    if (a.find('.') != std::string::npos) return {"push.d " + a, "conv.d.v"};
    return {"push.i " + a, "conv.i.v"};
}

// Builds the call and leaves its result on the stack. Show, Keep and Fn each add the instructions
// that consume that result; a caller using CallKeep directly must do the same, as the rows that
// pass a found id straight to tilemap_get_width do.
Lines CallKeep(const std::string& name, const std::vector<std::string>& args)
{
    Lines out;
    // The arguments are pushed last to first, so the first one ends on top of the stack. For args
    // {a, b} the listing is b, a, call; pushing them forwards would hand the builtin its arguments
    // reversed.
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + Push(*it);
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}

// show_debug_message(name(args...)).
Lines Show(const std::string& name, const std::vector<std::string>& args)
{
    // The result still on the stack serves as the single argument of show_debug_message, so the
    // printed line shows the builtin's answer as the engine formats it: 10.5 comes out as "10.50"
    // and an asset as "ref font fntQV". The popz then drops the answer of the print call itself.
    return CallKeep(name, args) + Lines{"call.i show_debug_message argc=1", "popz.v"};
}
// self.var = name(args...).
Lines Keep(const std::string& var, const std::string& name, const std::vector<std::string>& args)
{
    // The result goes into an instance variable, so later rows, and the Step event of the same
    // object, can pass it on as "$var".
    return CallKeep(name, args) + Lines{"pop.v.v self." + var};
}
// Drops the answer, for calls that matter only for their effect or for the error they raise.
// Nothing is printed for such a call, so it adds no line to a row's expected output unless the
// builtin itself warns.
Lines Fn(const std::string& name, const std::vector<std::string>& args) { return CallKeep(name, args) + Lines{"popz.v"}; }

// An 8 x 8 page, a font on it, sprites of 8 x 8, 8 x 8 and 4 x 4, three
// tile sets (16 tiles of 8 x 8 with one frame each; no tiles at all; 16
// tiles whose collision mask is sprite 0) and a room whose layers are:
//   QvGround  a tile layer with a 4 x 3 map named like the layer
//   QvAssets  an asset layer with a sprite and a text of one name, and a text
//             whose alignment word is 0x0102
//   QvMaps    an empty instance layer for script-made elements.
std::string Game(const Lines& create, const Lines& step)
{
    // One opaque white pixel is eight hex digits, red, green, blue and alpha, so 64 of them fill
    // the 8 x 8 page.
    std::string hex;
    for (int i = 0; i < 64; ++i) hex += "ffffffff";
    // Gives "0, 1, ..., 15": with one frame per tile, each of the 16 tiles shows itself. Both tile
    // sets that hold tiles use this list, and its length has to agree with their tile count times
    // their frame count.
    std::string identity;
    for (int i = 0; i < 16; ++i) identity += (i ? ", " : "") + std::to_string(i);
    // The Create lines run first and the Step lines follow. game_end is appended to the Step
    // event, so a run without errors ends after its first Step even when the caller passes no step
    // lines.
    const std::string object = "{\"name\": \"QvProbe\", \"events\": [" + Event(0, 0, create) + "," +
                               Event(3, 0, step + Call("game_end", {})) + "]}";
    // Makes a sprite of one white frame with its pixels given inline. Only the size matters to
    // these tests: the two 8 x 8 sprites fit the 8 x 8 tiles as collision masks, and the 4 x 4 one
    // is there to be refused.
    auto sprite = [](const char* name, int size) {
        std::string pixels;
        for (int i = 0; i < size * size; ++i) pixels += "ffffffff";
        return std::string("{\"name\": \"") + name + "\", \"frames\": [{\"rgba\": \"" + pixels +
               "\", \"width\": " + std::to_string(size) + ", \"height\": " + std::to_string(size) + "}]}";
    };
    // In a "tile" list the first two numbers are the tile size, the last three the frames per
    // tile, the tile count and the mask sprite, -1 for none. List positions are the indices the
    // tests use: tile sets 0 to 2, sprites 0 to 2 and font 0. The last map word, 2147483660, is
    // 2^31 + 12, so bit 31 is set on tile 12. Changing an order or a size here changes expected
    // answers throughout the tests.
    return "{\"general\": {\"projectName\": \"QvElements\", \"speed\": 1000, \"roomOrder\": [0]},"
           "\"texturePages\": [{\"rgba\": \"" + hex + "\", \"width\": 8, \"height\": 8}],"
           "\"fonts\": [{\"name\": \"fntQV\", \"face\": \"Quorvalis Sans\", \"size\": 12, \"first\": 65, \"last\": 65,"
           " \"page\": [0, 0, 8, 8, 0, 0, 8, 8, 8, 8, 1], \"glyphs\": [[65, 0, 0, 8, 8, 9, 0, 0]]}],"
           "\"backgrounds\": [{\"name\": \"tsQV\", \"tile\": [8, 8, 0, 0, 0, 0, 4, 1, 16, -1], \"animation\": [" +
           identity + "]}, {\"name\": \"tsQVEmpty\", \"tile\": [8, 8, 0, 0, 0, 0, 4, 1, 0, -1]},"
           " {\"name\": \"tsQVMasked\", \"tile\": [8, 8, 0, 0, 0, 0, 4, 1, 16, 0], \"animation\": [" + identity + "]}],"
           "\"sprites\": [" + sprite("sprQVMask", 8) + "," + sprite("sprQVSame", 8) + "," + sprite("sprQVSmall", 4) + "],"
           "\"objects\": [" + object + "], \"rooms\": [{\"name\": \"qv_room\", \"width\": 64, \"height\": 64,"
           " \"instances\": [{\"object\": \"QvProbe\"}], \"layers\": ["
           "{\"name\": \"QvGround\", \"id\": 5, \"depth\": 300, \"kind\": \"tiles\", \"tilemap\": {\"tileset\": 0,"
           " \"width\": 4, \"height\": 3, \"words\": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 2147483660]}},"
           "{\"name\": \"QvAssets\", \"id\": 6, \"depth\": 200, \"kind\": \"assets\","
           " \"sprites\": [{\"name\": \"qv_twin\", \"sprite\": -1}],"
           " \"texts\": [{\"name\": \"qv_twin\", \"text\": \"twin\"},"
           " {\"name\": \"qv_label\", \"text\": \"Quorvalis\", \"alignment\": 258}]},"
           "{\"name\": \"QvMaps\", \"id\": 7, \"depth\": 100, \"kind\": \"instances\", \"instances\": []}]}]}";
}

// Writes the game data and runs the engine on it once. Every call is a fresh run, so no element or
// variable carries over from one call to the next.
RunResult RunGame(const Lines& create, const Lines& step = {})
{
    return RunEngine({"-game", WriteGame(Game(create, step))}, 60000);
}

// Lines printed from the first room's start, warnings shortened to their
// text.
std::vector<std::string> MainLines(const std::string& output)
{
    // Reduces the engine's log to what the script caused. Collecting starts after the "About to
    // startroom" line and stops at the game_end marker, so start-up and shutdown messages never
    // reach the comparison.
    std::vector<std::string> got;
    std::istringstream in(output);
    std::string line;
    bool main = false;
    while (std::getline(in, line)) {
        if (line.rfind("###game_end###", 0) == 0) break;
        // A warning keeps only the text after its first " : ", with "W " in front, so expected
        // rows need not repeat what the engine puts before it. Being rewritten rather than
        // dropped, a warning stays in its place among the printed answers, which checks that it
        // comes before the builtin's return value is shown.
        if (line.rfind("Warning! - ", 0) == 0) line = "W " + line.substr(line.find(" : ") + 3);
        // Besides the engine's own two lines, blank lines are dropped, so a row cannot expect an
        // empty string to be printed.
        if (main && line != "**********************************." && line != "Entering main loop." && !line.empty())
            got.push_back(line);
        // The flag is set after the test above, so the marker line itself is not collected.
        if (line == "About to startroom") main = true;
    }
    return got;
}

// A step of a test and the lines it should print. Rows are joined into one event of one object, so
// they share its variables and elements: a row may rely on what earlier rows made, and moving or
// removing one can change the answers of those after it. Setup rows have an empty `printed`.
struct Row {
    Lines lines;
    std::vector<std::string> printed;
};

// Runs the rows' lines in the Create event (and `step` in the first Step)
// and compares what each printed.
void ExpectRows(const std::vector<Row>& rows, const std::vector<Row>& step = {})
{
    // The rows become a single script and a single expected list, with the Create rows before the
    // Step rows, as the engine runs them.
    Lines create, stepLines;
    std::vector<std::string> want;
    for (const Row& r : rows) create = create + r.lines, want.insert(want.end(), r.printed.begin(), r.printed.end());
    for (const Row& r : step) stepLines = stepLines + r.lines, want.insert(want.end(), r.printed.begin(), r.printed.end());
    const RunResult r = RunGame(create, stepLines);
    // The exit code is checked first and stops the function, because after an early end the line
    // comparison would only report missing lines.
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The whole lists are compared, so a surplus line, such as an unexpected warning, fails the
    // test just as a wrong answer does.
    EXPECT_EQ(MainLines(r.output), want) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
}

// Lines that must stop the game, and text that must occur in the output. The message is searched
// as a substring; where it ends in a newline, it also requires that nothing follows it on that
// line.
struct ErrorCase {
    Lines lines;
    const char* message;
};

void ExpectErrors(const std::vector<ErrorCase>& cases, const Lines& setup = {})
{
    // An error ends the game, so each case needs its own run, with `setup` repeated in front of it
    // to make the elements again.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.message);
        // The "@after" print stands behind the failing lines. Its absence from the output shows
        // that the error ended the event there, not merely that a message was logged and the
        // script went on.
        const RunResult r = RunGame(setup + c.lines + Print("@after"));
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("@after"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    }
}

// An element id that belongs to no element in these games. It has no dot, so Push sends it as a
// plain integer rather than as a reference, and the builtins must look it up and fail.
const char* kMissing = "999999";

} // namespace

TEST(ElementBuiltins, TileElements)
{
    // The arguments after the layer are x, y, sprite, then left, top, width and height of the
    // region. The game has only sprites 0 to 2, so sprite 3, and 9 further down, show that the
    // index is stored without being checked. The text element on the same layer is there to tell
    // "any element" from "a tile".
    const Lines make = Keep("t", "layer_tile_create", {"\"QvAssets\"", "10.5", "20", "3", "1", "2", "16", "8"}) +
                       Keep("txt", "layer_text_create", {"\"QvAssets\"", "0", "0", "0", "\"QV\""});
    // Setters write to the one tile the later rows read, so the destroy row has to come after
    // them. Colours come back as unsigned 32-bit numbers: -2 reads as 2^32 - 2 = 4294967294. A
    // missing layer gives only a warning and -1 here, whereas creating a tilemap or a text on one
    // ends the run. The Step row completes the destroy row: the one-argument form still finds the
    // tile in Create and no longer does by the first Step.
    ExpectRows(
        {
            {make, {}},
            {Show("layer_tile_get_sprite", {"$t"}) + Show("layer_tile_get_x", {"$t"}) +
                 Show("layer_tile_get_y", {"$t"}) + Show("layer_tile_get_region", {"$t"}) +
                 Show("layer_tile_get_visible", {"$t"}) + Show("layer_tile_get_blend", {"$t"}) +
                 Show("layer_tile_get_xscale", {"$t"}) + Show("layer_tile_get_alpha", {"$t"}),
             {"3", "10.50", "20", "[ 1,2,16,8 ]", "1", "4294967295", "1", "1"}},
            // Setters answer -1; the region is stored as given, colours unsigned.
            {Show("layer_tile_region", {"$t", "4", "5", "-5", "7"}) + Show("layer_tile_get_region", {"$t"}) +
                 Fn("layer_tile_blend", {"$t", "-2"}) + Show("layer_tile_get_blend", {"$t"}) +
                 Fn("layer_tile_alpha", {"$t", "3"}) + Show("layer_tile_get_alpha", {"$t"}) +
                 Fn("layer_tile_change", {"$t", "9"}) + Show("layer_tile_get_sprite", {"$t"}) +
                 Fn("layer_tile_yscale", {"$t", "2.5"}) + Show("layer_tile_get_yscale", {"$t"}),
             {"-1", "[ 4,5,-5,7 ]", "4294967294", "3", "9", "2.50"}},
            // The flag is a number: 0.3 is visible.
            {Fn("layer_tile_visible", {"$t", "0"}) + Show("layer_tile_get_visible", {"$t"}) +
                 Fn("layer_tile_visible", {"$t", "0.3"}) + Show("layer_tile_get_visible", {"$t"}),
             {"0", "1"}},
            // A missing element: each getter's own default.
            {Show("layer_tile_get_xscale", {kMissing}) + Show("layer_tile_get_visible", {kMissing}) +
                 Show("layer_tile_get_region", {kMissing}) + Show("layer_tile_get_sprite", {kMissing}) +
                 Show("layer_tile_get_blend", {kMissing}) + Show("layer_tile_x", {kMissing, "4"}),
             {"1", "0", "-1", "-1", "0", "-1"}},
            // One argument: any element; two: a tile on that layer.
            {Show("layer_tile_exists", {"$t"}) + Show("layer_tile_exists", {"$txt"}) +
                 Show("layer_tile_exists", {"\"qvassets\"", "$t"}) + Show("layer_tile_exists", {"\"QvAssets\"", "$txt"}) +
                 Show("layer_tile_exists", {"\"QvMaps\"", "$t"}) + Show("layer_tile_exists", {kMissing}),
             {"1", "1", "1", "0", "0", "0"}},
            // Destroyed this step: still an element, no longer a tile.
            {Show("layer_tile_destroy", {"$t"}) + Show("layer_tile_exists", {"$t"}) +
                 Show("layer_tile_exists", {"\"QvAssets\"", "$t"}) + Show("layer_tile_get_x", {"$t"}),
             {"-1", "1", "0", "0"}},
            {Show("layer_tile_create", {"\"QvNowhere\"", "0", "0", "0", "0", "0", "1", "1"}),
             {"W layer_tile_create() - could not find specified layer in current room", "-1"}},
        },
        {{Show("layer_tile_exists", {"$t"}), {"0"}}});
    // `make` runs first, so $t is a real tile and only the argument count is wrong. The message
    // format differs by builtin: the simple property calls put their name in quotes, while region,
    // create and exists do not, so the texts are compared as they stand.
    ExpectErrors({
                     {Fn("layer_tile_alpha", {"$t"}), "\"layer_tile_alpha\"() - wrong number of arguments"},
                     {Fn("layer_tile_x", {"$t", "1", "2"}), "\"layer_tile_x\"() - wrong number of arguments"},
                     {Fn("layer_tile_get_x", {}), "\"layer_tile_get_x\"() - wrong number of arguments"},
                     {Fn("layer_tile_get_region", {"$t", "1"}), "layer_tile_get_region() - wrong number of arguments"},
                     {Fn("layer_tile_region", {"$t", "1"}), "layer_tile_region() - wrong number of arguments"},
                     {Fn("layer_tile_create", {"\"QvAssets\"", "0"}), "layer_tile_create() - wrong number of arguments"},
                     {Fn("layer_tile_exists", {"\"QvAssets\"", "$t", "1"}),
                      "layer_tile_exists() - takes one or two parameters"},
                 },
                 make);
}

// The answers pin the layout of a tile word: the index in the low 19 bits (mask 524287), mirror in
// bit 28 (268435456), flip in bit 29 (536870912) and rotate in bit 30 (1073741824). These builtins
// work on plain numbers, so the test creates no elements.
TEST(ElementBuiltins, TileWords)
{
    // tile_set_empty turns 1879048197, which is 0x70000005, into 0x70000000: the index goes and
    // the flags stay. A new index is not cut to 19 bits, so 524288 is stored whole. A flag of 0.5
    // counts as off and 0.51 as on. Setting index 5 in -2147483648 keeps bit 31 and prints as a
    // signed number, -2147483643. In the second row -1.9 truncates to -1, whose low 19 bits are
    // 524287.
    ExpectRows({
        {Show("tile_set_index", {"0", "524288"}) + Show("tile_set_empty", {"1879048197"}) +
             Show("tile_get_empty", {"1879048192"}) + Show("tile_get_empty", {"1879048193"}) +
             Show("tile_set_flip", {"536870912", "0.5"}) + Show("tile_set_flip", {"0", "0.51"}) +
             Show("tile_set_mirror", {"5", "1"}) + Show("tile_set_rotate", {"1073741829", "0"}) +
             Show("tile_get_index", {"2147483647"}) + Show("tile_get_flip", {"536870912"}) +
             Show("tile_get_mirror", {"536870912"}) + Show("tile_get_rotate", {"1073741824"}) +
             Show("tile_set_index", {"-2147483648", "5"}),
         {"524288", "1879048192", "1", "0", "0", "536870912", "268435461", "5", "524287", "1", "0", "1",
          "-2147483643"}},
        // Words and indices are read as 32-bit integers: the low 32 bits of
        // the truncated number, below -2^31 too (-5 x 2^30 is 0xC0000000).
        {Show("tile_get_index", {"-4294967295.0"}) + Show("tile_get_rotate", {"-5368709120.0"}) +
             Show("tile_get_mirror", {"-5100273664.0"}) + Show("tile_set_empty", {"-4294967295.0"}) +
             Show("tile_set_index", {"-4294967296.0", "-4294967293.0"}) +
             Show("tile_set_flip", {"-5368709120.0", "1"}) + Show("tile_get_index", {"4294967297.0"}) +
             Show("tile_get_index", {"-1.9"}) + Show("tile_get_empty", {"-2147483648.5"}),
         {"1", "1", "1", "0", "3", "-536870912", "1", "524287", "1"}},
    });
    // The getters report a wrong count under a tilemap_tile_get_ name, while the setter and the
    // type check report the name that was called. The mix is part of the expected text.
    ExpectErrors({
        {Fn("tile_get_index", {}), "tilemap_tile_get_index() - wrong number of arguments"},
        {Fn("tile_get_empty", {"1", "2"}), "tilemap_tile_get_empty() - wrong number of arguments"},
        {Fn("tile_set_index", {"1"}), "tile_set_index() - wrong number of arguments"},
        {Fn("tile_get_flip", {}), "tilemap_tile_get_flip() - wrong number of arguments"},
        {Fn("tile_get_mirror", {"1", "2"}), "tilemap_tile_get_mirror() - wrong number of arguments"},
        {Fn("tile_get_rotate", {}), "tilemap_tile_get_rotate() - wrong number of arguments"},
        {Fn("tile_get_index", {"\"QV\""}), "tile_get_index argument 1 incorrect type (string) expecting a Number (QBGI32)"},
    });
}

TEST(ElementBuiltins, TilemapCellsMasksAndSizes)
{
    // The arguments are layer, x, y, tile set, width and height. m is the ordinary 4 x 3 map, z
    // has cells but a tile set without tiles, and e has width 0 and therefore no cells at all,
    // though its height is 5.
    const Lines make = Keep("m", "layer_tilemap_create", {"\"QvMaps\"", "16", "8", "0", "4", "3"}) +
                       Keep("z", "layer_tilemap_create", {"\"QvMaps\"", "0", "0", "1", "2", "2"}) +
                       Keep("e", "layer_tilemap_create", {"\"QvMaps\"", "0", "0", "0", "0", "5"});
    // The rows change m step by step, so their order matters. Its mask, 0x7FFFFFF0, stays set: 18
    // masks to 16 and is refused by a set of 16 tiles, while 15 masks to 0, passes and is stored
    // as 15. The size setters raise anything below 1 to 1, unlike creation, where a width of -3
    // leaves a map without cells. The move to x 2.5 is undone at the end of its row. In the lookup
    // by layer, width 4 identifies m, the first map made on QvMaps; on QvGround the same width
    // rules out the new 7-wide map.
    ExpectRows(
        {
            {Show("tilemap_get_global_mask", {}) + make, {"2147483647"}},
            // The room's own map, its last word with bit 31 set.
            {Keep("g", "layer_tilemap_get_id", {"\"qvground\""}) + Show("tilemap_get", {"$g", "0", "0"}) +
                 Show("tilemap_get", {"$g", "3", "2"}) + Show("tilemap_get_width", {"$g"}),
             {"1", "2147483660", "4"}},
            // 4 x 3 bounds.
            {Show("tilemap_set", {"$m", "5", "4", "0"}) + Show("tilemap_set", {"$m", "5", "0", "3"}) +
                 Show("tilemap_set", {"$m", "5", "-1", "0"}) + Show("tilemap_set", {"$m", "7", "3", "2"}) +
                 Show("tilemap_get", {"$m", "3", "2"}) + Show("tilemap_get", {"$m", "4", "0"}),
             {"0", "0", "0", "1", "7", "-1"}},
            // The index check masks, the stored word is not masked.
            {Fn("tilemap_set_mask", {"$m", "2147483632"}) + Show("tilemap_get_mask", {"$m"}) +
                 Show("tilemap_set", {"$m", "18", "0", "0"}) + Show("tilemap_set", {"$m", "15", "1", "0"}) +
                 Show("tilemap_get", {"$m", "1", "0"}) + Show("tilemap_set", {"$m", "268435471", "2", "0"}) +
                 Show("tilemap_get", {"$m", "2", "0"}),
             {"2147483632", "W tilemap_set() - tile index outside tile set size", "0", "1", "15", "1", "268435471"}},
            // The word is read as a 32-bit integer: the low 32 bits of
            // -4294967295 are 1, not the mask reader's 0x80000000.
            {Show("tilemap_set", {"$m", "-4294967295.0", "0", "2"}) + Show("tilemap_get", {"$m", "0", "2"}),
             {"1", "1"}},
            // Not found: each builtin's warning and its default.
            {Show("layer_tilemap_exists", {"\"QvNowhere\"", "$m"}) + Show("tilemap_get_mask", {kMissing}) +
                 Show("draw_tilemap", {kMissing, "0", "0"}) + Show("draw_tile", {"9", "1", "0", "0", "0"}) +
                 Show("tilemap_set", {kMissing, "1", "0", "0"}) +
                 Show("tilemap_set_at_pixel", {kMissing, "1", "0", "0"}) +
                 Show("tilemap_get_at_pixel", {kMissing, "0", "0"}) +
                 Show("tilemap_get_cell_x_at_pixel", {kMissing, "0", "0"}) +
                 Show("tilemap_get_cell_y_at_pixel", {kMissing, "0", "0"}),
             {"W layer_tilemap_exists() - specified tilemap not found", "0",
              "W tilemap_get_mask() - couldn't find specified tilemap", "-1",
              "W draw_tilemap() - couldn't find specified tilemap", "-1",
              "W draw_tile() - couldn't find specified tilemap", "-1",
              "W tilemap_set() - couldn't find specified tilemap", "0",
              "W tilemap_set_at_pixel() - couldn't find specified tilemap", "0",
              "W tilemap_get_at_pixel() - couldn't find specified tilemap", "-1",
              "W tilemap_get_cell_x_at_pixel() - couldn't find specified tilemap", "-1",
              "W tilemap_get_cell_y_at_pixel() - couldn't find specified tilemap", "-1"}},
            // Collision masks: the tile set's sprite until one of its size is
            // set; a tile set without a mask sprite takes none.
            {Keep("k", "layer_tilemap_create", {"\"QvMaps\"", "0", "0", "2", "2", "2"}) +
                 Show("layer_tilemap_get_colmask", {"$k"}) + Show("layer_tilemap_set_colmask", {"$k", "1"}) +
                 Show("layer_tilemap_get_colmask", {"$k"}) + Show("layer_tilemap_set_colmask", {"$m", "1"}) +
                 Show("layer_tilemap_get_colmask", {"$m"}),
             {"ref sprite sprQVMask", "0", "ref sprite sprQVSame", "-1", "ref sprite -1"}},
            // No tiles in the set: even the empty word is refused.
            {Show("tilemap_set", {"$z", "0", "0", "0"}),
             {"W tilemap_set() - tile index outside tile set size", "0"}},
            {Show("tilemap_set", {"$e", "1", "0", "0"}) + Show("tilemap_get_width", {"$e"}),
             {"W tilemap_set() - tilemap is 0 by 0, not setting anything", "0", "0"}},
            // Resizing keeps the shared cells; cells grown back are empty.
            {Fn("tilemap_set", {"$m", "3", "0", "1"}) + Show("tilemap_set_width", {"$m", "0"}) +
                 Show("tilemap_get_width", {"$m"}) + Show("tilemap_get", {"$m", "0", "1"}) +
                 Fn("tilemap_set_width", {"$m", "4"}) + Show("tilemap_get", {"$m", "1", "0"}) +
                 Show("tilemap_get", {"$m", "3", "2"}) + Show("tilemap_get", {"$m", "0", "1"}) +
                 Fn("tilemap_set_height", {"$m", "-4"}) + Show("tilemap_get_height", {"$m"}) +
                 Show("tilemap_get", {"$m", "0", "1"}) + Fn("tilemap_set_height", {"$m", "3"}),
             {"-1", "1", "3", "0", "0", "3", "1", "-1"}},
            // A negative or overflowing size makes a map without cells.
            {Keep("n", "layer_tilemap_create", {"\"QvMaps\"", "0", "0", "0", "-3", "4"}) +
                 Show("tilemap_get_width", {"$n"}) + Show("tilemap_set", {"$n", "1", "0", "0"}) +
                 Keep("o", "layer_tilemap_create", {"\"QvMaps\"", "0", "0", "0", "100000", "100000"}) +
                 Show("tilemap_get_height", {"$o"}) + Fn("tilemap_set_width", {"$o", "2"}) +
                 Show("tilemap_get_width", {"$o"}) + Show("tilemap_get", {"$o", "1", "0"}),
             {"0", "W tilemap_set() - tilemap is 0 by 0, not setting anything", "0", "0", "2", "0"}},
            // Properties; a tile set that is never checked when set.
            {Fn("tilemap_x", {"$m", "2.5"}) + Show("tilemap_get_x", {"$m"}) + Show("tilemap_get_y", {"$m"}) +
                 Show("tilemap_get_tile_width", {"$m"}) + Show("tilemap_get_frame", {"$m"}) +
                 Show("tilemap_get_tileset", {"$m"}) + Show("layer_tilemap_get_colmask", {"$m"}) +
                 Keep("u", "layer_tilemap_create", {"\"QvMaps\"", "0", "0", "77", "2", "1"}) +
                 Show("tilemap_get_tileset", {"$u"}) + Show("tilemap_set", {"$u", "524287", "1", "0"}) +
                 Show("tilemap_get", {"$u", "1", "0"}) + Fn("tilemap_x", {"$m", "16"}),
             {"2.50", "8", "8", "0", "ref tileset tsQV", "ref sprite -1", "ref tileset 77", "1", "524287"}},
            // Missing maps: warnings where the builtin gives them, defaults.
            {Show("tilemap_get_frame", {kMissing}) + Show("tilemap_get", {kMissing, "0", "0"}) +
                 Show("tilemap_get_width", {kMissing}) + Show("tilemap_get_tileset", {kMissing}) +
                 Show("tilemap_set_mask", {kMissing, "1"}),
             {"W tilemap_get_frame() - couldn't find specified tilemap", "-1",
              "W tilemap_get() - couldn't find specified tilemap", "-1", "-1", "ref tileset -1",
              "W tilemap_set_mask() - couldn't find specified tilemap", "-1"}},
            // The layer's last tilemap, or the one named like the layer.
            {Show("tilemap_get_width", {"$m"}) + CallKeep("layer_tilemap_get_id", {"\"QvMaps\""}) +
                 Lines{"call.i tilemap_get_width argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                 Fn("layer_tilemap_create", {"\"QvGround\"", "0", "0", "0", "7", "1"}) +
                 CallKeep("layer_tilemap_get_id", {"\"QVGROUND\""}) +
                 Lines{"call.i tilemap_get_width argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                 Show("layer_tilemap_get_id", {"\"QvAssets\""}) + Show("layer_tilemap_get_id", {"\"QvNowhere\""}),
             {"4", "4", "4", "ref tilemap -1", "W layer_tilemap_get_id() - specified tilemap not found",
              "ref tilemap -1"}},
            {Show("layer_tilemap_exists", {"\"QvMaps\"", "$m"}) + Show("layer_tilemap_destroy", {"$m"}) +
                 Show("layer_tilemap_exists", {"\"QvMaps\"", "$m"}) + Show("tilemap_get_width", {"$m"}),
             {"1", "-1", "0", "-1"}},
        },
        {{Show("tilemap_get_global_mask", {}), {"2147483647"}}});
    // Map e shows which builtins end the run on a map without cells, where tilemap_set only
    // warned. The resize to 2^30 columns by 3 rows at 4 bytes a cell needs 12884901888 bytes,
    // exactly 3 x 2^32, so a 32-bit size would have wrapped to 0. tilemap_tileset accepts the
    // nonexistent set 77, and the error comes from the next call that needs the tile size. Sprite
    // 7 is rejected although m takes no mask, so the reference is checked before the map is
    // considered.
    ExpectErrors(
        {
            {Fn("tilemap_set", {"$m", "1", "0"}), "tilemap_set() - wrong number of arguments\n"},
            {Fn("tilemap_get", {"$e", "0", "0"}), "tilemap_get() - tilemap element corrupted"},
            {Fn("tilemap_clear", {"$e", "0"}), "tilemap_clear() - tilemap element corrupted"},
            {Fn("layer_tilemap_create", {"\"QvNowhere\"", "0", "0", "0", "1", "1"}),
             "layer_tilemap_create() - could not find specified layer in current room\n"},
            {Fn("tilemap_tileset", {"$m", "77"}) + Fn("tilemap_get_tile_width", {"$m"}),
             "tilemap_get_tile_width() - could not find tileset for this map"},
            {Fn("tilemap_set_width", {"$m"}), "tilemap_set_width() - wrong number of arguments"},
            // 2^30 x 3 cells: refused whole, never a wrapped size.
            {Fn("tilemap_set_width", {"$m", "1073741824"}),
             "Memory allocation failed: Attempting to allocate 12884901888 bytes"},
            // A reference of another kind is not a layer.
            {Fn("layer_tilemap_create", {"$m", "0", "0", "0", "1", "1"}),
             "layer_tilemap_create argument 1 incorrect type (tilemap) expecting a layer"},
            {Fn("layer_tilemap_set_colmask", {"$m", "7"}),
             "layer_tilemap_set_colmask argument 2 invalid reference to (sprite) - requested 7 max is 3"},
            {Keep("k", "layer_tilemap_create", {"\"QvMaps\"", "0", "0", "2", "2", "2"}) +
                 Fn("layer_tilemap_set_colmask", {"$k", "2"}),
             "layer_tilemap_set_colmask size mismatch, expecting 8 by 8 and received 4 by 4\n"},
            {Fn("draw_tilemap", {"$e", "0", "0"}), "draw_tilemap() - tilemap element corrupted"},
            {Fn("tilemap_set_at_pixel", {"$e", "1", "0", "0"}), "tilemap_set_at_pixel() - tilemap element corrupted\n"},
            {Fn("tilemap_get_at_pixel", {"$e", "0", "0"}), "tilemap_get_at_pixel() - tilemap element corrupted"},
            {Fn("tilemap_get_cell_x_at_pixel", {"$e", "0", "0"}),
             "tilemap_get_cell_x_at_pixel() - tilemap element corrupted"},
            {Fn("tilemap_get_cell_y_at_pixel", {"$e", "0", "0"}),
             "tilemap_get_cell_y_at_pixel() - tilemap element corrupted"},
            {Fn("tilemap_tileset", {"$m", "77"}) + Fn("tilemap_set_at_pixel", {"$m", "1", "0", "0"}),
             "tilemap_set_at_pixel() - could not find tileset for this map\n"},
            {Fn("tilemap_tileset", {"$m", "77"}) + Fn("tilemap_get_cell_x_at_pixel", {"$m", "0", "0"}),
             "tilemap_get_cell_x_at_pixel() - could not find tileset for this map"},
            {Fn("tilemap_tileset", {"$m", "77"}) + Fn("tilemap_get_cell_y_at_pixel", {"$m", "0", "0"}),
             "tilemap_get_cell_y_at_pixel() - could not find tileset for this map"},
            {Fn("tilemap_tileset", {"$m", "77"}) + Fn("tilemap_get_tile_height", {"$m"}),
             "tilemap_get_tile_height() - could not find tileset for this map"},
        },
        make);
}

TEST(ElementBuiltins, TilemapPixels)
{
    // A 4 x 3 map of 8 x 8 tiles at (16, 8): it covers x 16 to 48, y 8 to 32.
    const Lines make = Keep("m", "layer_tilemap_create", {"\"QvMaps\"", "16", "8", "0", "4", "3"});
    // A pixel is turned into a cell by subtracting the map's position and dividing by the tile
    // size: x 47.9 gives 31.9 / 8, column 3, while 48 is already outside. Both coordinates must
    // lie on the map even when one is asked for, so the column at (20, 32) is -1. Pixel (25, 17)
    // is cell (1, 1), which tilemap_get confirms. A pixel off the map answers 0 from the setter
    // without a warning, whereas word 16, past the 16 tiles, does warn. tilemap_clear writes its
    // word to the cells, as the two corners read back show.
    ExpectRows({
        {make + Show("tilemap_get_cell_x_at_pixel", {"$m", "16", "8"}) +
             Show("tilemap_get_cell_x_at_pixel", {"$m", "48", "8"}) +
             Show("tilemap_get_cell_x_at_pixel", {"$m", "47.9", "8"}) +
             Show("tilemap_get_cell_y_at_pixel", {"$m", "20", "31.5"}) +
             Show("tilemap_get_cell_x_at_pixel", {"$m", "20", "32"}) +
             Show("tilemap_get_cell_y_at_pixel", {"$m", "15.9", "9"}),
         {"0", "-1", "3", "2", "-1", "-1"}},
        {Show("tilemap_set_at_pixel", {"$m", "5", "25", "17"}) + Show("tilemap_get", {"$m", "1", "1"}) +
             Show("tilemap_get_at_pixel", {"$m", "31.9", "23.9"}) + Show("tilemap_get_at_pixel", {"$m", "8", "8"}) +
             Show("tilemap_set_at_pixel", {"$m", "16", "25", "17"}) + Show("tilemap_set_at_pixel", {"$m", "1", "0", "0"}),
         {"1", "5", "5", "-1", "W tilemap_set_at_pixel() - tile index outside tile set count", "0", "0"}},
        {Fn("tilemap_clear", {"$m", "9"}) + Show("tilemap_get", {"$m", "3", "2"}) +
             Show("tilemap_get_at_pixel", {"$m", "16", "8"}),
         {"9", "9"}},
    });
    // The game has three tile sets, so 5 is none of them. Assigning it succeeds, and only the
    // pixel lookup, which needs the tile size, ends the run.
    ExpectErrors({{Fn("tilemap_tileset", {"$m", "5"}) + Fn("tilemap_get_at_pixel", {"$m", "16", "8"}),
                   "tilemap_get_at_pixel() - could not find tileset for this map"}},
                 make);
}

TEST(ElementBuiltins, TextElements)
{
    // The arguments are layer, x, y, font and text. The element goes on the asset layer beside the
    // room's own texts, so the lookups by name further down have to pick theirs out from among
    // several elements.
    const Lines make = Keep("t", "layer_text_create", {"\"QvAssets\"", "5", "6.5", "0", "\"Quorvalis\""});
    // The alignment setters keep one byte: 258 is 0x0102 and gives 2, 513 is 0x0201 and gives 1,
    // and setting the vertical one leaves the horizontal one at 2. For the room text the one word
    // 258 holds both, with 2 in the low byte and 1 in the next. Wrap treats 0.5 as off, while a
    // tile's visible flag took 0.3 as on, so the two kinds of element read flags differently.
    // Setters differ too, some answering 0 and others -1. The row that destroys $t has to stay
    // last.
    ExpectRows(
        {
            {make + Show("layer_text_get_x", {"$t"}) + Show("layer_text_get_y", {"$t"}) +
                 Show("layer_text_get_text", {"$t"}) + Show("layer_text_get_font", {"$t"}) +
                 Show("layer_text_get_blend", {"$t"}) + Show("layer_text_get_alpha", {"$t"}) +
                 Show("layer_text_get_framew", {"$t"}) + Show("layer_text_get_halign", {"$t"}) +
                 Show("layer_text_get_xscale", {"$t"}) + Show("layer_text_get_wrap", {"$t"}),
             {"5", "6.50", "Quorvalis", "ref font fntQV", "16777215", "1", "-1", "0", "1", "0"}},
            // Alignment bytes; colours unsigned; the flag reader's 0.5.
            {Show("layer_text_halign", {"$t", "258"}) + Show("layer_text_get_halign", {"$t"}) +
                 Show("layer_text_valign", {"$t", "513"}) + Show("layer_text_get_valign", {"$t"}) +
                 Show("layer_text_get_halign", {"$t"}) + Show("layer_text_blend", {"$t", "-1"}) +
                 Show("layer_text_get_blend", {"$t"}) + Fn("layer_text_wrap", {"$t", "0.51"}) +
                 Show("layer_text_get_wrap", {"$t"}) + Fn("layer_text_wrap", {"$t", "0.5"}) +
                 Show("layer_text_get_wrap", {"$t"}),
             {"0", "2", "0", "1", "2", "-1", "4294967295", "1", "0"}},
            // The position setters take any count of two or more.
            {Show("layer_text_x", {"$t", "7", "99"}) + Show("layer_text_get_x", {"$t", "1"}) +
                 Fn("layer_text_text", {"$t", "\"QV\""}) + Fn("layer_text_text", {"$t", "\"QVL\""}) +
                 Show("layer_text_get_text", {"$t"}) + Fn("layer_text_origin", {"$t", "11"}) +
                 Show("layer_text_get_origin", {"$t"}) + Fn("layer_text_wrapmode", {"$t", "-3"}) +
                 Show("layer_text_get_wrapmode", {"$t"}) + Fn("layer_text_font", {"$t", "0"}) +
                 Show("layer_text_get_font", {"$t"}),
             {"0", "7", "QVL", "11", "-3", "ref font fntQV"}},
            // Missing: the defaults, numbers even where a reference or text
            // would come back.
            {Show("layer_text_get_font", {kMissing}) + Show("layer_text_get_text", {kMissing}) +
                 Show("layer_text_get_xscale", {kMissing}) + Show("layer_text_get_x", {kMissing}) +
                 Show("layer_text_get_halign", {kMissing}) + Show("layer_text_angle", {kMissing, "1"}) +
                 Show("layer_text_text", {kMissing, "\"x\""}),
             {"0", "0", "-1", "0", "0", "-1", "0"}},
            // Room texts: the alignment word split, found by name (case
            // ignored); the first element of a name that is a sprite hides
            // the text behind it.
            {CallKeep("layer_text_get_id", {"\"QvAssets\"", "\"QV_LABEL\""}) +
                 Lines{"pop.v.v self.r"} + Show("layer_text_get_halign", {"$r"}) +
                 Show("layer_text_get_valign", {"$r"}) + Show("layer_text_get_text", {"$r"}) +
                 Fn("layer_text_text", {"$r", "\"Quorvalis QV\""}) + Show("layer_text_get_text", {"$r"}) +
                 Show("layer_text_get_id", {"\"QvAssets\"", "\"qv_twin\""}) +
                 Show("layer_text_get_id", {"\"QvAssets\"", "\"qv_none\""}),
             {"2", "1", "Quorvalis", "Quorvalis QV", "-1", "-1"}},
            {Show("layer_text_exists", {"\"QvAssets\"", "$t"}) + Show("layer_text_exists", {"\"QvMaps\"", "$t"}) +
                 Show("layer_text_destroy", {"$t"}) + Show("layer_text_exists", {"\"QvAssets\"", "$t"}) +
                 Show("layer_text_get_x", {"$t"}),
             {"1", "0", "-1", "0", "0"}},
        });
    // Creation reports a missing layer or a wrong count as layer_textitem_create, but a bad font
    // under the name that was called. The game has one font, so index 1 is the first one refused,
    // and -1 is refused as well instead of standing for no font.
    ExpectErrors(
        {
            {Fn("layer_text_create", {"\"QvNowhere\"", "0", "0", "0", "\"QV\""}),
             "layer_textitem_create() - could not find specified layer in current room\n"},
            {Fn("layer_text_create", {"\"QvAssets\"", "0", "0", "0"}),
             "layer_textitem_create() - wrong number of arguments"},
            {Fn("layer_text_create", {"\"QvAssets\"", "0", "0", "1", "\"QV\""}),
             "layer_text_create argument 4 invalid reference to (font) - requested 1 max is 1"},
            {Fn("layer_text_font", {"$t", "-1"}),
             "layer_text_font argument 2 invalid reference to (font) - requested -1 max is 1"},
            {Fn("layer_text_frameh", {"$t"}), "layer_text_frameh() - wrong number of arguments"},
            {Fn("layer_text_x", {"$t"}), "layer_text_x() - wrong number of arguments"},
            {Fn("layer_text_get_y", {}), "layer_text_get_y() - wrong number of arguments"},
        },
        make);
}

namespace {

// Four 8 x 8 tiles side by side on a 32 x 8 page: empty, red, green, blue.
std::string TilePage()
{
    // Colours are red, green, blue, alpha. The first tile has alpha 0, so a cell with index 0
    // would add nothing even if it were drawn. The page is written row by row, and x / 8 picks the
    // colour, so the tile index equals the 8-pixel column.
    const char* colours[4] = {"00000000", "ff0000ff", "00ff00ff", "0000ffff"};
    std::string hex;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 32; ++x) hex += colours[x / 8];
    return "{\"rgba\": \"" + hex + "\", \"width\": 32, \"height\": 8}";
}

} // namespace

// draw_tilemap places the map's top-left corner at its arguments (the map's
// own position is elsewhere); draw_tile draws one word with its flags; a
// tile set without frames, or an index past the set, draws nothing.
TEST(ElementBuiltins, DrawTilemapAndDrawTile)
{
    // The data folder of the run is pointed into this temporary folder through XDG_DATA_HOME, so
    // the screenshot ends up in data/QvTiles, named after the project, and can be read back after
    // the run.
    TempFolder tmp;
    // The map's own position, (1000, 1000), lies outside the 64 x 64 room, so what shows at (8,
    // 16) can only come from the draw_tilemap call. Three cells get red, green and blue, and cell
    // (1, 1) keeps the empty word. self.n counts Draw events: the second one saves the picture and
    // ends the game.
    const Lines create =
        Keep("m", "layer_tilemap_create", {"\"QvMaps\"", "1000", "1000", "0", "2", "2"}) +
        Fn("tilemap_set", {"$m", "1", "0", "0"}) + Fn("tilemap_set", {"$m", "2", "1", "0"}) +
        Fn("tilemap_set", {"$m", "3", "0", "1"}) + SetInt("self.n", 0);
    // draw_tile draws in the draw colour: white.
    const Lines draw = Fn("draw_clear", {"0"}) + Fn("draw_set_colour", {"16777215"}) +
                       Fn("draw_tilemap", {"$m", "8", "16"}) +
                       Fn("draw_tile", {"0", "2", "0", "40", "40"}) +
                       // frame -1 of one frame per tile is frame 0
                       Fn("draw_tile", {"0", "268435457", "-1", "48", "8"}) +
                       Fn("draw_tile", {"1", "1", "0", "40", "8"}) + Fn("draw_tile", {"0", "7", "0", "8", "48"}) +
                       Inc("self.n") +
                       IfAtLeast("self.n", 2, Fn("screen_save", {"\"tiles.png\""}) + Call("game_end", {}));
    // This object has no Step event, unlike the one Game builds, so the run ends only through the
    // game_end in the Draw event. The call follows screen_save, which must have run by then.
    const std::string object = "{\"name\": \"QvProbe\", \"events\": [" + Event(0, 0, create) + "," +
                               Event(8, 0, draw) + "]}";
    // Here the tile sets name a texture page entry, which gives them pixels to draw. Both have
    // four tiles; the second differs in its frame count of 0 and has no animation list, the case
    // in which draw_tile draws nothing.
    const std::string game =
        "{\"general\": {\"projectName\": \"QvTiles\", \"speed\": 1000, \"roomOrder\": [0], \"width\": 64,"
        " \"height\": 64}, \"texturePages\": [" + TilePage() + "],"
        " \"texturePageEntries\": [{\"x\": 0, \"y\": 0, \"width\": 32, \"height\": 8, \"page\": 0}],"
        " \"backgrounds\": [{\"name\": \"tsQV\", \"entry\": 0, \"tile\": [8, 8, 0, 0, 0, 0, 4, 1, 4, -1],"
        " \"animation\": [0, 1, 2, 3]}, {\"name\": \"tsQVNoFrames\", \"entry\": 0,"
        " \"tile\": [8, 8, 0, 0, 0, 0, 4, 0, 4, -1]}],"
        " \"objects\": [" + object + "], \"rooms\": [{\"name\": \"qv_room\", \"width\": 64, \"height\": 64,"
        " \"instances\": [{\"object\": \"QvProbe\"}], \"layers\": [{\"name\": \"QvMaps\", \"id\": 7,"
        " \"depth\": 100, \"kind\": \"instances\", \"instances\": []}]}]}";
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WriteGame(game)}, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // This warning belongs to the draw_tile call with word 7, which lies past the four tiles. The
    // run still has to end with exit code 0, so the call skips its drawing and the event
    // continues.
    EXPECT_NE(r.output.find("draw_tile() - tile index outside tile set count\n"), std::string::npos) << r.output;
    drawgame::Image img;
    ASSERT_TRUE(drawgame::ReadPng(tmp.Path() + "data/QvTiles/tiles.png", &img)) << r.output;
    ASSERT_EQ(img.width, 64);
    // The pixels are compared as numbers with alpha in the top byte, then blue, green and red, so
    // red is 0xFF0000FF and blue 0xFFFF0000. That is the reverse of the byte order in which
    // TilePage spells its colours.
    const uint32_t black = 0xFF000000u, red = 0xFF0000FFu, green = 0xFF00FF00u, blue = 0xFFFF0000u;
    // The 2 x 2 map at (8, 16) covers x 8 to 23 and y 16 to 31. The probes at x 7 and 24 and at y
    // 15 and 32 sit just outside it, so a shift of one pixel in those directions would show. The
    // single tile covers 40 to 47 in the same way. The mirrored word is 2^28 + 1, tile 1, and
    // since that tile is one plain colour, the probe checks that the flag does not disturb the
    // index, not the mirroring itself.
    struct Probe {
        int x, y;
        uint32_t colour;
    } probes[] = {
        {12, 20, red}, {20, 20, green}, {12, 28, blue}, {20, 28, black}, // the map at (8, 16)
        {7, 20, black}, {24, 20, black}, {12, 15, black}, {12, 32, black},
        {44, 44, green}, {39, 44, black}, {48, 44, black},               // one tile at (40, 40)
        {52, 12, red},                                                    // a mirror bit, frame -1
        {44, 12, black},                                                  // no frames: nothing
        {12, 52, black},                                                  // index past the set
    };
    // A distance of up to 8 is accepted instead of exact equality. EXPECT rather than ASSERT lets
    // the loop report every wrong pixel, with its position and the colour found in hexadecimal.
    for (const Probe& p : probes)
        EXPECT_LE(drawgame::ChannelDistance(img.At(p.x, p.y), p.colour), 8)
            << p.x << "," << p.y << " is " << std::hex << img.At(p.x, p.y);
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
}
