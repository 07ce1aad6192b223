// The EXTN chunk: records read by the pre-scan, the lookups by name and id,
// typed option values, function ids linked into the code as 500000 + id, and
// broken chunks refused.
#include "tests/runner/PrepFixture.h"

#include <cmath>
#include <cstring>

#include "tools/qvgame/ExtensionChunk.h"

namespace preptest {
namespace {

using qvgame::ExtensionDef;
using qvgame::GameWriter;

// Stands in for a builtin's body. The test only looks at which id a name links to, so it is never
// called.
void Nothing(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// Returns three slots, not two: an author's extension, an empty slot and the engine's own. The
// tests use their positions 0, 1 and 2 as extension indexes, so the order matters.
std::vector<ExtensionDef> TwoExtensions()
{
    ExtensionDef a;
    a.origin = "Author";
    a.name = "first";
    a.version = "1.2.3";
    a.extra = "kept";
    qvgame::ExtensionFileDef lib;
    lib.fileName = "first.dll";
    lib.initFunction = "first_init";
    lib.finalFunction = "first_final";
    lib.kind = 1;
    std::vector<int32_t> twenty(20, 1);
    // The fields are name, external name, id, calling convention, return type and argument types.
    // ext_add is there twice, with ids 7 and 11, so a lookup by that name has to choose, while
    // second_add still reaches the later one.
    lib.functions = {{"ext_add", "native_add", 7, 12, 2, {2, 2}},
                     {"ext_many", "native_many", 9, 0, 1, twenty},
                     {"ext_add", "second_add", 11, 12, 2, {}}};
    // Written as a zero offset between two real files, to show that the files after a gap keep
    // their index.
    qvgame::ExtensionFileDef gap;
    gap.missing = true;
    qvgame::ExtensionFileDef scripts;
    scripts.fileName = "helpers.qvl";
    // Id 12 without a name. The engine's extension has a named function with the same id, which
    // lets the test see the search by id move on.
    scripts.functions = {{"", "unnamed_twelve", 12, 12, 2, {}}};
    a.files = {lib, gap, scripts};
    // The last field is the kind: 0 is a bool, 1 a real, 2 a string. 7 is none of these, so
    // reading that option must give undefined.
    a.options = {{"enabled", "True", 0}, {"lower", "true", 0}, {"ratio", "0.1", 1}, {"label", "hello", 2},
                 {"odd", "x", 7}};
    ExtensionDef missing;
    missing.missing = true;
    ExtensionDef engine;
    engine.origin = "QuboGames";
    engine.name = "engine_side";
    engine.version = "9";
    qvgame::ExtensionFileDef own;
    own.fileName = "engine.dll";
    // Id 400 is far above the author's ids. If this extension were counted, the highest id in the
    // test below would be 400 and not 12.
    own.functions = {{"engine_fn", "engine_fn", 400, 12, 2, {}}, {"named_twelve", "x12", 12, 12, 2, {}}};
    engine.files = {own};
    return {a, missing, engine};
}

TEST_F(PrepTest, ExtensionRecordsAndLookups)
{
    GameWriter g;
    g.chunks.push_back(qvgame::BuildExtensionChunk(TwoExtensions()));
    Build(g);
    ASSERT_TRUE(PreScan()) << g_out;

    ASSERT_EQ(g_ExtensionCount, 3);
    ASSERT_NE(g_Extensions[0], nullptr);
    EXPECT_EQ(g_Extensions[1], nullptr) << "a zero offset leaves its slot empty";
    const CExtension* a = g_Extensions[0];
    EXPECT_STREQ(a->origin, "Author");
    EXPECT_STREQ(a->version, "1.2.3");
    EXPECT_STREQ(a->extra, "kept");
    ASSERT_EQ(a->fileCount, 3);
    EXPECT_STREQ(a->files[0]->initFunction, "first_init");
    EXPECT_STREQ(a->files[0]->finalFunction, "first_final");
    // Unlike a missing extension, whose pointer is null, a missing file still has a record, with a
    // null name and no functions. Code that walks the files can follow the pointer but must expect
    // the null name.
    EXPECT_EQ(a->files[1]->fileName, nullptr) << "a zero file offset stays an empty record";
    EXPECT_EQ(a->files[1]->functionCount, 0);
    const CExtensionFunction* many = a->files[0]->functions[1];
    EXPECT_EQ(many->argCount, 20);
    EXPECT_EQ(many->argTypes[15], 1);
    EXPECT_EQ(many->returnType, 1);
    EXPECT_EQ(many->callConvention, 0);
    EXPECT_EQ(many->owner, a);

    // The result is the index in g_Extensions with the empty slot counted, which puts engine_side
    // at 2. Case matters, so "First" is not found.
    EXPECT_EQ(Extension_Find("first"), 0);
    EXPECT_EQ(Extension_Find("engine_side"), 2);
    EXPECT_EQ(Extension_Find("First"), -1);
    // Either name matches; the earlier function wins.
    EXPECT_EQ(Extension_FindFile(g_Extensions[0], "native_add")->id, 7);
    EXPECT_EQ(Extension_FindFile(g_Extensions[0], "ext_add")->id, 7);
    EXPECT_EQ(Extension_FindFile(g_Extensions[0], "second_add")->id, 11);
    EXPECT_EQ(Extension_FindFile(g_Extensions[0], "nothing"), nullptr);
    // The search by id covers all extensions and gives the function's own name, not the external
    // native_many.
    EXPECT_STREQ(Extension_FindFunctionName(9), "ext_many");
    // An unnamed match sends the search on to the next extension.
    EXPECT_STREQ(Extension_FindFunctionName(12), "named_twelve");
    EXPECT_EQ(Extension_FindFunctionName(13), nullptr);
    // The engine's own extension is left out of the id tables.
    EXPECT_EQ(g_ExtensionMaxFunctionId, 12);
    ASSERT_NE(g_ExtensionFunctionKind, nullptr);
    // The table is indexed by function id and includes the highest one, so it has 13 slots here.
    // After the pre-scan alone each of them is still -1.
    for (int32_t i = 0; i <= g_ExtensionMaxFunctionId; ++i) EXPECT_EQ(g_ExtensionFunctionKind[i], -1);

    // Options by kind.
    RValue v;
    Extension_GetOptionValue(0, "enabled", &v);
    ASSERT_EQ(RValue_GetKind(&v), uint32_t(VALUE_BOOL));
    // A bool keeps its value in the real field, as 1.0 or 0.0.
    EXPECT_EQ(v.real, 1.0);
    Extension_GetOptionValue(0, "lower", &v);
    ASSERT_EQ(RValue_GetKind(&v), uint32_t(VALUE_BOOL));
    EXPECT_EQ(v.real, 0.0) << "only \"True\" is true";
    Extension_GetOptionValue(0, "ratio", &v);
    ASSERT_EQ(RValue_GetKind(&v), uint32_t(VALUE_REAL));
    // The text is read in float precision and then widened, so the result is about 0.1000000015
    // and would not equal the double 0.1.
    EXPECT_EQ(v.real, double(0.1f));
    Extension_GetOptionValue(0, "label", &v);
    ASSERT_EQ(RValue_GetKind(&v), uint32_t(VALUE_STRING));
    EXPECT_STREQ(RValue_StringText(&v), "hello");
    // Lets go of the string before v is used for the next values.
    RValue_Free(&v);
    // In turn: an unknown kind, an unknown name, the empty slot, an index past the end and a
    // negative index.
    for (auto [index, name] : {std::pair{0, "odd"}, std::pair{0, "missing"}, std::pair{1, "enabled"},
                               std::pair{3, "enabled"}, std::pair{-1, "enabled"}}) {
        SCOPED_TRACE(name);
        // Gives v a known value first, so a lookup that returned without writing to it would be
        // noticed.
        RValue_SetReal(&v, 5.0);
        Extension_GetOptionValue(index, name, &v);
        EXPECT_EQ(RValue_GetKind(&v), uint32_t(VALUE_UNDEFINED));
    }
}

// The chunk is present but lists nothing, so even index 0 is out of range and the lookups have to
// answer from the count.
TEST_F(PrepTest, AnEmptyExtensionChunkAnswersNothing)
{
    GameWriter g;
    g.chunks.push_back(qvgame::BuildExtensionChunk({}));
    Build(g);
    ASSERT_TRUE(PreScan()) << g_out;
    EXPECT_EQ(g_ExtensionCount, 0);
    EXPECT_EQ(Extension_Find("first"), -1);
    EXPECT_EQ(Extension_FindFunctionName(0), nullptr);
    RValue v;
    Extension_GetOptionValue(0, "x", &v);
    EXPECT_EQ(RValue_GetKind(&v), uint32_t(VALUE_UNDEFINED));
}

TEST_F(PrepTest, ExtensionFunctionsAreLinkedAfterScriptsAndBeforeBuiltins)
{
    // Names: a script hides an extension function, which hides a builtin.
    Loader_SetBuiltinRegistration([] {
        InitQVLFunctions();
        // Both names are also extension functions, and "shadowed" is a script as well, so each
        // call below has more than one candidate.
        Function_Add("ext_add", Nothing, 2);
        Function_Add("shadowed", Nothing, 0);
    });
    std::vector<ExtensionDef> exts = TwoExtensions();
    exts[0].files[0].functions.push_back({"shadowed", "shadowed_native", 5, 12, 2, {}});
    exts[0].files[0].functions.push_back({"zero_fn", "zero_native", 0, 12, 2, {}});
    GameWriter g;
    g.general.bytecodeVersion = 17;
    Add(g, "main", "call.i ext_add argc=0\npopz.v\ncall.i shadowed argc=0\npopz.v\ncall.i native_many argc=0\n"
                   "popz.v\ncall.i zero_fn argc=0\npopz.v\nexit.i\n");
    Add(g, "shadowed", "exit.i\n");
    // The script has index 0 and runs code entry 1. The linked id is built from the script index,
    // hence the + 0 expected below.
    g.AddScript("shadowed", 1);
    g.chunks.push_back(qvgame::BuildExtensionChunk(exts));
    Build(g);
    // The pre-scan has to come before the load, because it reads the extension functions that the
    // code is linked against.
    ASSERT_TRUE(PreScan()) << g_out;
    ASSERT_TRUE(Load()) << g_out;
    CCode code(0);
    ASSERT_NE(code.codeRecord, nullptr);
    const uint8_t* b = code.codeRecord->bytecode;
    // A call takes 8 bytes, with the function id in its second word, and the popz after it takes
    // 4. Call n therefore starts at 12 * n; for n = 2 the id is at byte 28.
    auto operand = [b](int n) {
        uint32_t w;
        memcpy(&w, b + 12 * n + 4, 4);
        return w;
    };
    // With the base of 500000 this is 500007: of the two functions named ext_add the earlier one
    // is linked, and it wins over the builtin.
    EXPECT_EQ(operand(0), uint32_t(FUNCTION_ID_EXTENSION_BASE + 7));
    EXPECT_EQ(operand(1), uint32_t(FUNCTION_ID_SCRIPT_BASE + 0));
    EXPECT_EQ(operand(2), uint32_t(FUNCTION_ID_EXTENSION_BASE + 9)) << "the external name links too";
    EXPECT_EQ(operand(3), uint32_t(FUNCTION_ID_EXTENSION_BASE)) << "id 0 links as 500000";
}

TEST_F(PrepTest, BrokenExtensionChunksAreRefused)
{
    GameWriter g;
    g.chunks.push_back(qvgame::BuildExtensionChunk(TwoExtensions()));
    Build(g);
    // The intact file has to pass first. That also fills g_GameData, from which the place of the
    // chunk is taken.
    ASSERT_TRUE(PreScan());
    const GameChunk* extn = g_GameData.Find(ChunkTag("EXTN"));
    ASSERT_NE(extn, nullptr);
    const uint32_t body = extn->body;
    auto word = [this](uint32_t at) {
        uint32_t w;
        memcpy(&w, m_file.data() + at, 4);
        return w;
    };
    // Follows the offsets down to the first file record. Each list starts with its count, so its
    // first element is 4 bytes in. An extension record keeps the offset of its file list at 16 and
    // of its option list at 20.
    const uint32_t ext0 = word(body + 4);
    const uint32_t files = word(ext0 + 16);
    const uint32_t file0 = word(files + 4);
    const uint32_t options = word(ext0 + 20);
    const uint32_t size = uint32_t(m_file.size());
    struct Case {
        const char* what;
        uint32_t at;
        uint32_t value;
        const char* error;
    };
    // Each case replaces one word and leaves the size alone. The file count 0x3FFFFFFF is picked
    // for its arithmetic: 4 bytes for the count plus 4 for each entry is exactly 2^32, which would
    // wrap to 0 in 32 bits.
    const Case cases[] = {
        {"extension count past the chunk", body, 0x10000000u, "the extension list does not fit in the chunk"},
        {"extension record past the end", body + 4, size - 8, "an extension record lies outside the file"},
        {"name outside the file", ext0 + 4, 0xFFFFFFF0u, "a name of an extension lies outside the file"},
        {"file list past the end", ext0 + 16, size - 2, "a file list runs past the file"},
        {"file count huge", files, 0x3FFFFFFFu, "a file list runs past the file"},
        {"function count huge", file0 + 16, 0x40000000u, "a function list runs past the file"},
        {"function record past the end", file0 + 20, size - 4, "a function record lies outside the file"},
        {"option record outside", options + 4, 0xFFFFFFFFu, "an option record lies outside the file"},
    };
    // Restored before each case, so only one word is ever wrong.
    const std::vector<uint8_t> original = m_file;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_file = original;
        memcpy(m_file.data() + c.at, &c.value, 4);
        g_out.clear();
        EXPECT_FALSE(PreScan());
        EXPECT_NE(g_out.find("Chunk EXTN at offset " + std::to_string(extn->start) + " is corrupt: " + c.error),
                  std::string::npos)
            << g_out;
        EXPECT_EQ(g_ExtensionCount, 0) << "no half-read list is left";
        EXPECT_EQ(Extension_Find("first"), -1);
    }
    // A function record that ends the file exactly, with its argument types
    // beyond it.
    m_file = original;
    // Six words fill the last 24 bytes of the file. The last of them, 5, is the argument count, so
    // the first type would start exactly at the end of the file.
    const uint32_t last[6] = {0, 3, 12, 2, 0, 5};
    memcpy(m_file.data() + size - 24, last, 24);
    const uint32_t lastAt = size - 24;
    // Points the first function slot of the first file at that record.
    memcpy(m_file.data() + file0 + 20, &lastAt, 4);
    g_out.clear();
    EXPECT_FALSE(PreScan());
    EXPECT_NE(g_out.find("the argument types of a function run past the file"), std::string::npos) << g_out;

    // Lists may share records: every file slot names the same file record.
    m_file = original;
    const uint32_t fileCount = word(files);
    // This also fills the slot that was zero, so all three entries now lead to one record. It must
    // load, since sharing is no fault.
    for (uint32_t i = 0; i < fileCount; ++i) memcpy(m_file.data() + files + 4 + 4 * i, &file0, 4);
    g_out.clear();
    EXPECT_TRUE(PreScan()) << g_out;
}

TEST_F(PrepTest, ExtensionsFromTheJsonDescription)
{
    const char* json = R"({
      "code": [ { "name": "main", "asm": ["call.i json_fn argc=0", "popz.v", "exit.i"] } ],
      "extensions": [
        { "origin": "Author", "name": "json_ext", "version": "2.0",
          "files": [ { "fileName": "json.dll", "kind": 1,
                       "functions": [ { "name": "json_fn", "externalName": "json_native", "id": 4,
                                        "argTypes": [1, 2, 1] } ] } ],
          "options": [ { "name": "mode", "value": "fast", "kind": "string" },
                       { "name": "on", "value": "True", "kind": "bool" } ] },
        { "missing": true }
      ]
    })";
    GameWriter g;
    std::vector<std::string> errors;
    // The description fills the same writer the other tests fill by hand, so from Build on the
    // path is the same.
    ASSERT_TRUE(qvgame::LoadGameJson(json, "game.json", g, errors)) << (errors.empty() ? "" : errors[0]);
    Build(g);
    ASSERT_TRUE(PreScan()) << g_out;
    ASSERT_EQ(g_ExtensionCount, 2);
    EXPECT_EQ(g_Extensions[1], nullptr);
    EXPECT_EQ(Extension_Find("json_ext"), 0);
    const CExtensionFunction* fn = Extension_FindFile(g_Extensions[0], "json_fn");
    ASSERT_NE(fn, nullptr);
    // No count is given in the JSON; it comes from the length of argTypes.
    EXPECT_EQ(fn->argCount, 3);
    EXPECT_EQ(fn->argTypes[2], 1);
    RValue v;
    Extension_GetOptionValue(0, "mode", &v);
    ASSERT_EQ(RValue_GetKind(&v), uint32_t(VALUE_STRING));
    EXPECT_STREQ(RValue_StringText(&v), "fast");
    RValue_Free(&v);
    Extension_GetOptionValue(0, "on", &v);
    EXPECT_EQ(RValue_GetKind(&v), uint32_t(VALUE_BOOL));
    ASSERT_TRUE(Load()) << g_out;
    // The id is known only after Load has linked the code, and here it is 500004.
    EXPECT_EQ(IdOf("json_fn"), FUNCTION_ID_EXTENSION_BASE + 4);

    // Faults name their place.
    GameWriter bad;
    // The single error counted below must come from the bad description alone.
    errors.clear();
    EXPECT_FALSE(qvgame::LoadGameJson(R"({"extensions": [{"files": [{"functions": [{"id": "x", "colour": 1}]}]}]})",
                                      "bad.json", bad, errors));
    // The id is a string instead of a number as well, but the entry yields one message only, the
    // one for the unknown key.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "bad.json: extensions[0].files[0].functions[0]: unknown key \"colour\"");
}

} // namespace
} // namespace preptest
