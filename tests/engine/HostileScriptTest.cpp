// The engine executable on games whose scripts try to break it: pointer
// values made up by a script or kept past the life of what they named, a
// weak reference's property kept after the reference died, a time-source
// callback that reconfigures its own source, and element texts whose
// conversion shrinks the array being read. Each game must end with a script
// error or a clean result, never a crash; run under ASan these are the
// probes for reads and writes of freed memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3;

struct Script {
    std::string name;
    Lines body; // "exit.i" is appended
};

// One object whose Create (and Step, when given) run the bodies; scripts are
// numbered in order (function id 100000 + n).
std::string Game(const Lines& create, const Lines& step = {}, const std::vector<Script>& scripts = {})
{
    std::string code, list;
    for (size_t i = 0; i < scripts.size(); ++i) {
        const std::string entry = "qvl_Script_" + scripts[i].name;
        code += std::string(i ? "," : "") + "{\"name\": \"" + entry + "\", \"asm\": " + Asm(scripts[i].body) + "}";
        list += std::string(i ? "," : "") + "{\"name\": \"" + scripts[i].name + "\", \"code\": \"" + entry + "\"}";
    }
    std::string events = Event(CREATE, 0, create);
    if (!step.empty()) events += "," + Event(STEP, 0, step);
    return "{\"general\": {\"projectName\": \"Hostile\", \"speed\": 1000, \"roomOrder\": [0]}, \"code\": [" + code +
           "], \"scripts\": [" + list + "], \"objects\": [{\"name\": \"obj\", \"events\": [" + events +
           "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}]}";
}

Lines Int(int32_t n) { return {"push.i " + std::to_string(n), "conv.i.v"}; }
Lines Str(const std::string& text) { return {"push.s \"" + text + "\"", "conv.s.v"}; }
Lines Push(const std::string& reference) { return {"push.v " + reference}; }
Lines Store(const std::string& reference) { return {"pop.v.v " + reference}; }
// Calls with the arguments already pushed (last argument first).
Lines CallN(const std::string& function, int argc) { return {"call.i " + function + " argc=" + std::to_string(argc)}; }
Lines Drop() { return {"popz.v"}; }
// show_debug_message of the value on the stack.
Lines Show() { return {"call.i show_debug_message argc=1", "popz.v"}; }
Lines End() { return Call("game_end", {}); }
// ptr(n) on the stack.
Lines Ptr(int32_t n) { return Int(n) + CallN("ptr", 1); }

RunResult RunGame(const std::string& json) { return RunEngine({"-game", WriteGame(json)}); }

// A run that ended with the given script error: the error report, the exit
// code of an unhandled error, and nothing after the failing call.
void ExpectScriptError(const RunResult& r, const std::string& message)
{
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("@after"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
}

} // namespace

// A pointer value a script made up (ptr of a number) is never followed: the
// array builtins that take a reference and the array break operations report
// their type errors instead.
TEST(HostileScript, MadeUpPointersAreTypeErrors)
{
    struct Case {
        const char* name;
        Lines body;
        const char* message;
    } cases[] = {
        {"array_set", Int(1) + Int(0) + Ptr(16) + CallN("array_set", 3) + Drop(),
         "array_set :: argument 0 is not an array"},
        {"array_set_pre", Int(1) + Int(0) + Ptr(16) + CallN("array_set_pre", 3) + Drop(),
         "array_set_pre :: argument 0 is not an array"},
        {"array_set_2D", Int(1) + Int(0) + Int(0) + Ptr(4096) + CallN("array_set_2D", 4) + Drop(),
         "array_set_2d :: argument 0 is not an array"},
        {"array_set_post", Int(1) + Int(0) + Ptr(16) + CallN("array_set_post", 3) + Drop(),
         "trying to index a variable which is not an array"},
        {"popaf", Int(5) + Ptr(16) + Lines{"push.i 0", "popaf"}, "Array setup incorrect"},
        {"pushaf", Ptr(16) + Lines{"push.i 0", "pushaf", "popz.v"}, "trying to index a variable which is not an array"},
        {"pushac", Ptr(16) + Lines{"push.i 0", "pushac", "popz.v"}, "variable is not an array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectScriptError(RunGame(Game(c.body + Print("@after") + End())), c.message);
    }
}

// An element reference the engine handed out (pushac) stays usable while its
// array holds the element, and is refused once the array's storage moved or
// the array was collected: the pointer would name freed memory.
TEST(HostileScript, ElementReferencesOutlivingTheirStorage)
{
    // global.a = [[0]]; global.r = reference to global.a[0]
    const Lines setup = Int(0) + Int(1) + CallN("array_create", 2) + Store("global.inner") + Push("global.inner") +
                        Int(1) + CallN("array_create", 2) + Store("global.a") + Push("global.a") +
                        Lines{"push.i 0", "pushac"} + Store("global.r");
    // Used at once, the reference writes into the array's element.
    const RunResult fresh = RunGame(Game(setup + Int(7) + Int(1) + Push("global.r") + CallN("array_set", 3) + Drop() +
                                     Int(8) + Push("global.r") + Lines{"push.i 2", "popaf"} + Push("global.a") +
                                     Show() + End()));
    EXPECT_EQ(fresh.exitCode, 0) << fresh.output;
    EXPECT_TRUE(fresh.Has("[ [ 0,7,8 ] ]")) << fresh.output;

    // global.a grown far past its capacity: its storage moved.
    const Lines grow = Int(100000) + Push("global.a") + CallN("array_resize", 2) + Drop();
    ExpectScriptError(RunGame(Game(setup + grow + Int(7) + Int(1) + Push("global.r") + CallN("array_set", 3) + Drop() +
                               Print("@after") + End())),
                      "array_set :: argument 0 is not an array");
    ExpectScriptError(RunGame(Game(setup + grow + Int(8) + Push("global.r") + Lines{"push.i 1", "popaf"} +
                               Print("@after") + End())),
                      "Array setup incorrect");

    // global.a dropped; collections run at the ends of the next frames, and
    // the fifth step uses the reference.
    const Lines drop = Int(0) + Store("global.a") + Int(0) + Store("global.inner") + Int(0) + Store("self.n");
    const Lines step = Push("self.n") + Lines{"push.i 1", "add.i.v"} + Store("self.n") + CallN("gc_collect", 0) +
                       Drop() +
                       IfAtLeast("self.n", 5, Int(7) + Int(1) + Push("global.r") + CallN("array_set", 3) + Drop() +
                                                  Print("@after") + End());
    ExpectScriptError(RunGame(Game(setup + drop, step)), "array_set :: argument 0 is not an array");
}

// A weak reference's "ref" is a Property bound to the reference itself.
// struct_foreach hands it to a script, which keeps it after the reference and
// its target are dropped; collections follow, and new weak references take
// the freed memory. Reading the kept Property reads the reference, which the
// Property keeps alive: its target is gone, so "ref" is undefined.
TEST(HostileScript, WeakReferencePropertyKeepsItsReference)
{
    const Script keep{"keep", Push("builtin.argument1") + Store("global.p")};
    const Lines create = Int(0) + Store("self.n") + Int(0) + CallN("array_create", 1) + Store("global.keep") +
                         CallN("gc_get_stats", 0) + Store("global.other") + CallN("gc_get_stats", 0) +
                         CallN("weak_ref_create", 1) + Store("global.w") + Int(100000) + Push("global.w") +
                         CallN("struct_foreach", 2) + Drop() + Int(0) + Store("global.w") + CallN("gc_collect", 0) +
                         Drop();
    // Every step collects and makes 100 weak references to global.other
    // (kept); the tenth reads global.p.
    const Lines more = Int(0) + Store("self.k") + Lines{"loop:"} + Push("global.other") + CallN("weak_ref_create", 1) +
                       Push("global.keep") + CallN("array_push", 2) + Drop() + Push("self.k") +
                       Lines{"push.i 1", "add.i.v"} + Store("self.k") + Push("self.k") +
                       Lines{"push.i 100", "set.i.v imm=0x100", "bt loop"};
    const Lines step = Push("self.n") + Lines{"push.i 1", "add.i.v"} + Store("self.n") + more +
                       CallN("gc_collect", 0) + Drop() +
                       IfAtLeast("self.n", 10, Print("@read") + Push("global.p") + CallN("is_undefined", 1) + Show() +
                                                   End());
    const RunResult r = RunGame(Game(create, step, {keep}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"@read", "1"})) << r.output;
}

// A time-source callback that reconfigures its own source, dropping the
// source's arguments, still runs with its own: argument0, a 600-character
// string made at run time whose only holder is the source (the array it came
// from is collected before the source fires), reads after the reconfigure.
TEST(HostileScript, CallbackReconfiguresItsOwnSource)
{
    const Script fire{"fire", Push("global.cb2") + Int(1) + Int(1) + Push("global.ts") +
                                  CallN("time_source_reconfigure", 4) + Drop() + Push("builtin.argument0") + Show() +
                                  Int(1) + Store("global.fired")};
    const Script other{"other", Print("@other")};
    // time_source_create(time_source_game, 3, frames, fire, [string_repeat("@", 600)], -1)
    const Lines create = Int(0) + Store("global.fired") + Int(100001) + Store("global.cb2") + Int(-1) + Int(600) +
                         Str("@") + CallN("string_repeat", 2) + Int(1) + CallN("array_create", 2) + Int(100000) +
                         Int(1) + Int(3) + Int(1) + CallN("time_source_create", 6) + Store("global.ts") +
                         Push("global.ts") + CallN("time_source_start", 1) + Drop() + Int(0) + Store("self.n") +
                         CallN("gc_collect", 0) + Drop();
    const Lines step = Push("self.n") + Lines{"push.i 1", "add.i.v"} + Store("self.n") +
                       IfAtLeast("self.n", 6, Push("global.fired") + Show() + End());
    const RunResult r = RunGame(Game(create, step, {fire, other}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{std::string(600, '@'), "1"})) << r.output;
}

// call_later takes three or four arguments.
TEST(HostileScript, CallLaterRefusesAFifthArgument)
{
    const Lines call = Int(0) + Int(0) + Int(100000) + Int(1) + Int(1) + CallN("call_later", 5) + Drop();
    ExpectScriptError(RunGame(Game(call + Print("@after") + End(), {}, {{"noop", {}}})),
                      "call_later: 3-4 arguments are required");
}

// The texts of an array's elements are taken while a later element's text
// form (a struct's toString) empties the array: the texts already taken stay
// valid and what is gone reads as the empty text.
TEST(HostileScript, ElementTextsSurviveTheArrayShrinking)
{
    // toString of global.s: array_resize(global.arr, 0); return "T"
    const Script shrink{"shrink", Int(0) + Push("global.arr") + CallN("array_resize", 2) + Drop() + Str("T") +
                                      Lines{"ret.v"}};
    // global.arr = [string_repeat("ab", 2), global.s, 5]
    const Lines setup = CallN("gc_get_stats", 0) + Store("global.s") + Int(100000) + Push("global.s") +
                        CallN("method", 2) + Push("global.s") + Lines{"pop.v.v instance.toString"} + Int(3) +
                        CallN("array_create", 1) + Store("global.arr") + Int(2) + Str("ab") +
                        CallN("string_repeat", 2) + Int(0) + Push("global.arr") + CallN("array_set", 3) + Drop() +
                        Push("global.s") + Int(1) + Push("global.arr") + CallN("array_set", 3) + Drop() + Int(5) +
                        Int(2) + Push("global.arr") + CallN("array_set", 3) + Drop();
    struct Case {
        const char* name;
        Lines call;
        const char* printed;
    } cases[] = {
        {"show_debug_message_ext", Push("global.arr") + Str("@{0}|{1}|{2}") + CallN("show_debug_message_ext", 2) +
                                       Drop(),
         "@abab|T|"},
        {"string_ext", Push("global.arr") + Str("@{0}|{1}|{2}") + CallN("string_ext", 2) + Show(), "@abab|T|"},
        {"string_split_ext", Push("global.arr") + Str("@xababyTz") + CallN("string_split_ext", 2) + Show(),
         "[ \"@x\",\"y\",\"z\" ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunGame(Game(setup + c.call + End(), {}, {shrink}));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_TRUE(r.Has(c.printed)) << r.output;
    }
}

// array_sort with a script comparison function (argument0 - argument1) that
// acts on the game as it runs: it collects, frees the array it is sorting,
// sorts again inside itself, asks the game to end, resizes the array being
// sorted, throws. The sort and the game carry on or stop as each says.
TEST(HostileScript, SortComparatorsThatActOnTheGame)
{
    // global.a = [5, 3, 1, 4, 2]; global.b = [9, 7, 8]
    Lines fill = Int(0) + CallN("array_create", 1) + Store("global.a") + Int(0) + CallN("array_create", 1) +
                 Store("global.b");
    for (int v : {5, 3, 1, 4, 2}) fill = fill + Int(v) + Push("global.a") + CallN("array_push", 2) + Drop();
    for (int v : {9, 7, 8}) fill = fill + Int(v) + Push("global.b") + CallN("array_push", 2) + Drop();
    const Lines diff = Push("builtin.argument0") + Push("builtin.argument1") + Lines{"sub.v.v", "ret.v"};
    // The sort of global.a, its array kept on the stack only, then what is
    // left of the game's view of it.
    const Lines sort = Int(0) + Store("global.calls") + Int(100000) + Push("global.a") + CallN("array_sort", 2) +
                       Drop() + Print("@sorted") + PrintVar("global.a") + PrintVar("global.b") + End();
    struct Case {
        const char* name;
        Lines act; // run by the comparator before its answer
        int exitCode;
        Lines shown; // after "@sorted": global.a and global.b; else the error report
    };
    const Case cases[] = {
        {"collects", CallN("gc_collect", 0) + Drop(), 0, {"[ 1,2,3,4,5 ]", "[ 9,7,8 ]"}},
        // Its only holder now the sort's own argument: kept, sorted, then
        // dropped by the game.
        {"frees the array",
         Int(0) + Store("global.a") + CallN("gc_collect", 0) + Drop() + Int(7) + CallN("array_create", 1) +
             Store("global.fill"),
         0,
         {"0", "[ 9,7,8 ]"}},
        {"sorts again inside",
         IfAtLeast("global.calls", 1, diff) + Inc("global.calls") + Int(100000) + Push("global.b") +
             CallN("array_sort", 2) + Drop() + Int(0) + Store("global.calls"),
         0,
         {"[ 1,2,3,4,5 ]", "[ 7,8,9 ]"}},
        {"ends the game", End(), 0, {"[ 1,2,3,4,5 ]", "[ 9,7,8 ]"}},
        {"resizes the array", Int(0) + Push("global.a") + CallN("array_resize", 2) + Drop(), 1,
         {"array_resize :: argument 0 cannot be an immutable array"}},
        {"throws", Str("@thrown") + CallN("@@throw@@", 1) + Drop(), 1, {"@thrown"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunGame(Game(fill + sort, {}, {{"cmp", c.act + diff}}));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        const size_t sorted = r.output.find("@sorted");
        EXPECT_EQ(sorted != std::string::npos, c.exitCode == 0) << r.output;
        // In order, each after the one before: whole lines after the sort,
        // a part of the report after an error.
        size_t at = sorted != std::string::npos ? sorted : 0;
        for (const std::string& line : c.shown) {
            at = r.output.find(c.exitCode == 0 ? "\n" + line + "\n" : line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << r.output;
            ++at;
        }
        EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    }
}
