/*
 * Checks the tag store and its script builtins against TAGS chunk images assembled in memory. Data
 * goes from literal tag and asset lists through BuildTags and TAGS_Load into the store, and is
 * read back through the Tags_ functions or through builtins called by name. The fixture also
 * installs a name lookup built on two small name tables and the script table. The store, the
 * tables and the lookup are globals, so SetUp fills them and TearDown empties them for the next
 * test.
 */
#include "runner/Tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "tests/runner/TimeTestSupport.h"
#include "vm/NeighbourServices.h"
#include "vm/RefArray.h"
#include "vm/Script.h"

using timetest::Call;
using timetest::CaptureScope;
using timetest::ChunkImage;
using timetest::Errors;
using timetest::Out;
using timetest::Str;
using timetest::TextArgs;

namespace {

// One asset entry for the chunk body. Tags_AssetKey packs kind and index into one word, which the
// record stores ahead of its tag count and tag names.
struct AssetRecord {
    int32_t kind, index;
    std::vector<std::string> tags;
};

// A TAGS body: version, tag list, asset list; every asset record's names
// are separate copies of the texts unless `shareTexts`.
void BuildTags(ChunkImage& img, uint32_t version, const std::vector<std::string>& tags,
               const std::vector<AssetRecord>& assets)
{
    // Offsets count from the start of the body: version at 0, tag count at 4, tag pointers from 8.
    // With two tags the pointers sit at 8 and 12, so the asset count lands at 16.
    img.Word(0, version);
    img.Word(4, uint32_t(tags.size()));
    const uint32_t assetsAt = 8 + 4 * uint32_t(tags.size());
    img.Word(assetsAt, uint32_t(assets.size()));
    // Zero the slots first, so that the body already covers the whole pointer table when records
    // are appended behind it. The real pointers replace the zeros at the end of each pass below.
    for (size_t i = 0; i < assets.size(); ++i) img.Word(assetsAt + 4 + 4 * uint32_t(i), 0);
    for (size_t i = 0; i < tags.size(); ++i) img.Word(8 + 4 * uint32_t(i), img.Text(tags[i]));
    for (size_t a = 0; a < assets.size(); ++a) {
        // rec is an offset in the body, while the asset table needs a position counted from the
        // file start. Abs makes that conversion once the record is complete.
        const uint32_t rec = img.Append(uint32_t(Tags_AssetKey(assets[a].kind, assets[a].index)));
        img.Append(uint32_t(assets[a].tags.size()));
        const uint32_t names = img.Size();
        // The name slots must follow the count without gaps, so all of them are appended before
        // the first name text is made.
        for (size_t j = 0; j < assets[a].tags.size(); ++j) img.Append(0);
        for (size_t j = 0; j < assets[a].tags.size(); ++j)
            img.Word(names + 4 * uint32_t(j), img.Text(assets[a].tags[j]));
        img.Word(assetsAt + 4 + 4 * uint32_t(a), img.Abs(rec));
    }
}

// Copies an asset's tags in list order, so that tests compare texts rather than addresses. An
// asset with no entry and one with an empty list both give an empty vector; Tags_FindAsset tells
// them apart.
std::vector<std::string> TagsOf(int32_t kind, int32_t index)
{
    std::vector<std::string> out;
    const TagList* list = Tags_FindAsset(Tags_AssetKey(kind, index));
    for (int32_t i = 0; list && i < list->count; ++i) out.emplace_back(list->ids[i]);
    return out;
}

// Reads an array result without ending the test on bad data: a non-string element becomes a marker
// text, so the caller's comparison still runs and shows what came back. The value is only read and
// stays the caller's to free.
std::vector<std::string> Strings(const RValue& v)
{
    std::vector<std::string> out;
    EXPECT_EQ(RValue_GetKind(&v), VALUE_ARRAY);
    // EXPECT_EQ does not leave the function, so this return is what keeps v.arr from being read on
    // a value that holds no array.
    if (RValue_GetKind(&v) != VALUE_ARRAY) return out;
    for (int32_t i = 0; i < v.arr->length; ++i) {
        const RValue& e = v.arr->elements[i];
        EXPECT_EQ(e.flags, 0u) << "element " << i;
        out.emplace_back(RValue_GetKind(&e) == VALUE_STRING ? RValue_StringText(&e) : "<not a string>");
    }
    return out;
}

// The position is the asset index: obj_enemy is object 1, the number that the Builtins test passes
// in and expects inside references.
const char* const kObjects[] = {"obj_player", "obj_enemy"};
const char* const kRooms[] = {"rm_start"};

// The tags reach assets through the installed lookup; this one covers the
// fixture's object and room names and the script table.
int32_t FindFixtureAsset(const char* name, int32_t* kind)
{
    // Objects are searched before rooms and rooms before scripts, and the first match wins. The
    // comma expression sets the kind and then returns the index, so *kind is written only on a
    // match.
    for (int32_t i = 0; i < g_ObjectNames.count; ++i)
        if (strcmp(g_ObjectNames.names[i], name) == 0) return *kind = ASSET_KIND_OBJECT, i;
    for (int32_t i = 0; i < g_RoomNames.count; ++i)
        if (strcmp(g_RoomNames.names[i], name) == 0) return *kind = ASSET_KIND_ROOM, i;
    // A negative result doubles as the not-found answer: it is returned as it is, and *kind stays
    // untouched.
    const int32_t script = Script_FindQualified(name);
    if (script >= 0) *kind = ASSET_KIND_SCRIPT;
    return script;
}
// The reverse of FindFixtureAsset. A kind without a table here, such as a sprite, gives null, and
// StoreOperations uses that to get a tagged asset that has no name.
const char* FixtureAssetName(int32_t index, int32_t kind)
{
    if (index < 0) return nullptr;
    if (kind == ASSET_KIND_OBJECT) return index < g_ObjectNames.count ? g_ObjectNames.names[index] : nullptr;
    if (kind == ASSET_KIND_ROOM) return index < g_RoomNames.count ? g_RoomNames.names[index] : nullptr;
    // Script asset indexes start at 100000, so script 1 is 100001 and a plain 1 has no name here.
    // The name is requested only after Script_Get has found a script.
    if (kind == ASSET_KIND_SCRIPT && index >= 100000) return Script_Get(index) != nullptr ? Script_GetName(index) : nullptr;
    return nullptr;
}

// Gives a test the registered tag builtins and the fixture's names. Loading a chunk is left to the
// test, so one that skips Load, such as Builtins, starts with an empty store.
class TagsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Function_FreeAll();
        TagBuiltins_Register();
        // The counts must match the array lengths, because the lookup functions use them as their
        // bounds.
        g_ObjectNames = {kObjects, 2};
        g_RoomNames = {kRooms, 1};
        Tags_SetAssetServices({FindFixtureAsset, FixtureAssetName});
    }
    void TearDown() override
    {
        // Ids of loaded tags point into the game data, so the store is emptied here, before the
        // fixture's image member is destroyed.
        Tags_Free();
        g_ObjectNames = {nullptr, 0};
        g_RoomNames = {nullptr, 0};
        Tags_SetAssetServices({nullptr, nullptr});
        Function_FreeAll();
    }
    // Leaves the outcome in m_loaded for the test to judge. The default version 1 is the one the
    // loader expects; another value drives the rejection path.
    void Load(const std::vector<std::string>& tags, const std::vector<AssetRecord>& assets, uint32_t version = 1)
    {
        BuildTags(m_img, version, tags, assets);
        m_loaded = TAGS_Load(ChunkView(g_GameData, m_img.Open()));
    }
    ChunkImage m_img{"TAGS", 0};
    bool m_loaded = false;
};

TEST_F(TagsTest, TagIdentityIsTheTextNotItsAddress)
{
    // Every record name is a separate copy of its text in this file.
    Load({"enemy", "boss"}, {{ASSET_KIND_SPRITE, 2, {"enemy", "boss"}}, {ASSET_KIND_OBJECT, 1, {"boss", "flying"}}});
    ASSERT_TRUE(m_loaded);
    const char* names[] = {"boss", "flying"};
    // Tags_GetIds replaces the texts in the array with the store's own pointers and returns how
    // many it kept. From here on names holds ids, which the checks below compare by address.
    ASSERT_EQ(Tags_GetIds(names, 2, false), 2);
    const TagList* sprite = Tags_FindAsset(Tags_AssetKey(ASSET_KIND_SPRITE, 2));
    const TagList* object = Tags_FindAsset(Tags_AssetKey(ASSET_KIND_OBJECT, 1));
    ASSERT_TRUE(sprite && object);
    EXPECT_EQ(sprite->ids[1], names[0]);
    EXPECT_EQ(object->ids[0], names[0]);
    // A name used by a record but missing from the tag list is still a tag.
    EXPECT_EQ(object->ids[1], names[1]);
    // For a name that came from the file, the id is the address of the text inside the loaded
    // data, not of a copy.
    EXPECT_TRUE(g_GameData.Contains(names[0]));

    // The query passes a literal instead of an id, so it has to be matched by text. The kind -1
    // accepts any kind, and both sprite 2 and object 1 carry "boss".
    const char* query[] = {"boss"};
    int32_t n = 0;
    int32_t* ids = Tags_GetAssetIds(query, 1, -1, &n);
    EXPECT_EQ(n, 2);
    QV_FREE(ids);
}

TEST_F(TagsTest, WrongVersionOrBrokenBodyLeavesEmptyStore)
{
    CaptureScope capture;
    Load({"enemy"}, {{ASSET_KIND_SPRITE, 0, {"enemy"}}}, 2);
    EXPECT_TRUE(m_loaded) << "a version this engine does not know leaves no tags but the game loads";
    EXPECT_NE(Out().find("unknown TAGS_VERSION:2 expected:1\n"), std::string::npos);
    // The body is well formed apart from its version, so the missing asset shows that the version
    // alone stopped the load.
    EXPECT_EQ(Tags_FindAsset(Tags_AssetKey(ASSET_KIND_SPRITE, 0)), nullptr);
    const char* names[] = {"enemy"};
    EXPECT_EQ(Tags_GetIds(names, 1, false), 0);

    // An asset record whose tag count runs past the chunk.
    ChunkImage img("TAGS", 0);
    BuildTags(img, 1, {"a"}, {{ASSET_KIND_SPRITE, 0, {"a"}}});
    // With one tag the asset count is at 8 + 4 * 1 = 12, and the pointer to the first record
    // follows at 16.
    const uint32_t assetsAt = 12;
    uint32_t rec = 0;
    const GameChunk& chunk = img.Open();
    memcpy(&rec, g_GameData.Base() + chunk.body + assetsAt + 4, 4);
    // rec counts from the file start and Word from the body start, hence the subtraction; the + 4
    // steps over the key to the tag count. The image is then opened again so that the loader sees
    // the patched word.
    img.Word(rec - ChunkImage::kBodyStart + 4, 1000);
    EXPECT_FALSE(TAGS_Load(ChunkView(g_GameData, img.Open())));
    EXPECT_EQ(Tags_FindAsset(Tags_AssetKey(ASSET_KIND_SPRITE, 0)), nullptr);
}

TEST_F(TagsTest, StoreOperations)
{
    Load({"red", "green", "blue"}, {{ASSET_KIND_SPRITE, 0, {"red"}}, {ASSET_KIND_OBJECT, 0, {"red"}},
                                    {ASSET_KIND_ROOM, 0, {"red"}}, {ASSET_KIND_SPRITE, 5, {"green"}}});
    ASSERT_TRUE(m_loaded);

    // The unknown middle name is dropped; the others move up.
    const char* names[] = {"red", "nope", "blue"};
    ASSERT_EQ(Tags_GetIds(names, 3, false), 2);
    EXPECT_STREQ(names[0], "red");
    EXPECT_STREQ(names[1], "blue");

    // Kind 1 ignores the object and the room that carry the same tag.
    const char* red[] = {"red", "green"};
    int32_t n = 0;
    int32_t* ids = Tags_GetAssetIds(red, 2, ASSET_KIND_SPRITE, &n);
    ASSERT_EQ(n, 2);
    // The test relies on no particular order of the results, so sprites 0 and 5 may come either
    // way round.
    EXPECT_EQ((ids[0] == 0 && ids[1] == 5) || (ids[0] == 5 && ids[1] == 0), true);
    QV_FREE(ids);
    const char* unknown[] = {"purple"};
    // Without a match there is no array to free: the result is null, and n is overwritten with 0
    // instead of keeping the 2 from the query above.
    EXPECT_EQ(Tags_GetAssetIds(unknown, 1, -1, &n), nullptr);
    EXPECT_EQ(n, 0);

    // Adding a tag the asset has changes nothing.
    const char* again[] = {"red"};
    EXPECT_FALSE(Tags_AddAssetTags(0, ASSET_KIND_SPRITE, again, 1));
    EXPECT_EQ(TagsOf(ASSET_KIND_SPRITE, 0), std::vector<std::string>({"red"}));
    EXPECT_FALSE(Tags_AddAssetTags(-1, ASSET_KIND_SPRITE, again, 1));

    // A run-time tag has one id in every list it joins.
    const char* fresh[] = {"shiny"};
    EXPECT_TRUE(Tags_AddAssetTags(0, ASSET_KIND_SPRITE, fresh, 1));
    // A separate array with the same text, so that the second call cannot depend on anything the
    // first one left in fresh.
    const char* fresh2[] = {"shiny"};
    // No loaded record covers sound 7, so this also creates its entry. The tag is therefore its
    // ids[0], while on sprite 0 it comes after "red" as ids[1].
    EXPECT_TRUE(Tags_AddAssetTags(7, ASSET_KIND_SOUND, fresh2, 1));
    const TagList* a = Tags_FindAsset(Tags_AssetKey(ASSET_KIND_SPRITE, 0));
    const TagList* b = Tags_FindAsset(Tags_AssetKey(ASSET_KIND_SOUND, 7));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ids[1], b->ids[0]);
    // The text of a run-time tag lives outside the game data, unlike the names read from the
    // chunk.
    EXPECT_FALSE(g_GameData.Contains(b->ids[0]));

    // Names of tagged assets; the sprite has no name table yet and is skipped.
    int32_t count = 0;
    const char** assets = Tags_GetAssets(again, 1, &count);
    std::vector<std::string> got(assets, assets + count);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, std::vector<std::string>({"obj_player", "rm_start"}));
    // Only the array is freed; the names in it belong to the fixture's tables.
    QV_FREE(assets);
}

TEST_F(TagsTest, ScriptAssetsAreListedByTheirAssetIndex)
{
    // Scripts are keyed by script index and listed by the index their name
    // resolves to: "qvl_Script_" is dropped before the lookup.
    static const char* names[] = {"qvl_Script_helper", "other"};
    static CScript s0, s1;
    static CScript* table[] = {&s0, &s1};
    Script_SetTable(2, table, names);
    // One record is keyed by the plain script index 0, the other by the asset index 100001. Both
    // must be listed in the second form, so 0 comes back as 100000 and 100001 stays as it is.
    Load({"util"}, {{ASSET_KIND_SCRIPT, 0, {"util"}}, {ASSET_KIND_SCRIPT, 100001, {"util"}}});
    ASSERT_TRUE(m_loaded);
    const char* q[] = {"util"};
    int32_t n = 0;
    int32_t* ids = Tags_GetAssetIds(q, 1, ASSET_KIND_SCRIPT, &n);
    ASSERT_EQ(n, 2);
    std::vector<int32_t> got(ids, ids + n);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, std::vector<int32_t>({100000, 100001}));
    QV_FREE(ids);
    // TearDown does not touch the script table, so the test removes its own.
    Script_ClearTable();
}

TEST_F(TagsTest, Builtins)
{
    TextArgs text; // texts passed straight into calls
    CaptureScope capture;
    // Builds an array argument from texts. A null item becomes the number 3, which gives the tests
    // an element that is not a string.
    auto arr = [](std::vector<const char*> items) {
        RValue v = RValue_MakeUndefined();
        RefArray* a = Array_MakeFresh(&v, nullptr);
        for (const char* s : items) {
            RValue e = s ? Str(s) : RValue_MakeReal(3);
            Array_PushValue(a, &e);
            RValue_Free(&e);
        }
        return v;
    };
    // Duplicates in one call are added once.
    RValue r = Call("asset_add_tags", {text("obj_enemy"), arr({"a", "b", "a", "c"})});
    EXPECT_EQ(r.real, 1.0);
    // The result tells whether the list changed, not whether the tag is present, so repeating a
    // tag gives 0.
    r = Call("asset_add_tags", {text("obj_enemy"), text("a")});
    EXPECT_EQ(r.real, 0.0);
    RValue tags = Call("asset_get_tags", {text("obj_enemy")});
    EXPECT_EQ(Strings(tags), std::vector<std::string>({"a", "b", "c"}));
    RValue_Free(&tags);

    // Removing the first moves the last into its place.
    EXPECT_EQ(Call("asset_remove_tags", {text("obj_enemy"), text("a")}).real, 1.0);
    tags = Call("asset_get_tags", {RValue_MakeReal(1), RValue_MakeReal(ASSET_KIND_OBJECT)});
    EXPECT_EQ(Strings(tags), std::vector<std::string>({"c", "b"}));
    RValue_Free(&tags);

    // The list is now c, b. The absent "never" fails the form that needs all tags but not the one
    // that needs a single match.
    EXPECT_EQ(Call("asset_has_tags", {text("obj_enemy"), arr({"b", "never"})}).real, 0.0);
    EXPECT_EQ(Call("asset_has_any_tag", {text("obj_enemy"), arr({"b", "never"})}).real, 1.0);
    EXPECT_EQ(Call("asset_has_tags", {text("obj_enemy"), arr({"b", "c"})}).real, 1.0);
    // An array of no strings: true in all mode, false in any mode.
    EXPECT_EQ(Call("asset_has_tags", {text("obj_enemy"), arr({nullptr})}).real, 1.0);
    EXPECT_EQ(Call("asset_has_any_tag", {text("obj_enemy"), arr({nullptr})}).real, 0.0);

    // Asset references come back for the requested kind.
    RValue ids = Call("tag_get_asset_ids", {text("b"), RValue_MakeReal(ASSET_KIND_OBJECT)});
    ASSERT_EQ(RValue_GetKind(&ids), VALUE_ARRAY);
    ASSERT_EQ(ids.arr->length, 1);
    EXPECT_EQ(RValue_GetKind(&ids.arr->elements[0]), VALUE_REF);
    // A reference holds its type in the upper 32 bits and the asset index in the lower 32, so this
    // is object 1, obj_enemy.
    EXPECT_EQ(uint64_t(ids.arr->elements[0].v64), (uint64_t(REFTAG_OBJECT) << 32) | 1u);
    RValue_Free(&ids);
    // Any kind: each reference names its own asset's kind.
    EXPECT_EQ(Call("asset_add_tags", {text("rm_start"), text("b")}).real, 1.0);
    ids = Call("tag_get_asset_ids", {text("b"), RValue_MakeReal(-1)});
    ASSERT_EQ(ids.arr->length, 2);
    std::vector<uint64_t> refs = {uint64_t(ids.arr->elements[0].v64), uint64_t(ids.arr->elements[1].v64)};
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, (std::vector<uint64_t>{(uint64_t(REFTAG_OBJECT) << 32) | 1u, (uint64_t(REFTAG_ROOM) << 32) | 0u}));
    RValue_Free(&ids);
    EXPECT_EQ(Call("asset_remove_tags", {text("rm_start"), text("b")}).real, 1.0);
    // With no usable tag the builtin still returns an array, of length 0, so a script can loop
    // over the result as usual.
    ids = Call("tag_get_asset_ids", {arr({nullptr}), RValue_MakeReal(0)});
    EXPECT_EQ(ids.arr->length, 0);
    RValue_Free(&ids);
    RValue names = Call("tag_get_assets", {text("c")});
    EXPECT_EQ(Strings(names), std::vector<std::string>({"obj_enemy"}));
    RValue_Free(&names);

    // Clearing keeps the entry: 1, then an empty list; never tagged: 0.
    EXPECT_EQ(Call("asset_clear_tags", {text("obj_enemy")}).real, 1.0);
    tags = Call("asset_get_tags", {text("obj_enemy")});
    EXPECT_TRUE(Strings(tags).empty());
    RValue_Free(&tags);
    EXPECT_EQ(Call("asset_clear_tags", {text("obj_player")}).real, 0.0);
    // Checked before the deliberate errors, so that the three counted below belong to them alone.
    EXPECT_TRUE(Errors().empty());

    // Errors: number without type, kind mismatch, argument count; malformed
    // tag arguments go to the debug output.
    tags = Call("asset_get_tags", {RValue_MakeReal(1)});
    RValue_Free(&tags);
    Call("asset_has_tags", {text("rm_start"), text("a"), RValue_MakeReal(ASSET_KIND_SOUND)});
    tags = Call("tag_get_assets", {text("a"), text("b")});
    RValue_Free(&tags);
    // ASSERT rather than EXPECT, because the lines below index into the list.
    ASSERT_EQ(Errors().size(), 3u);
    EXPECT_EQ(Errors()[0], "asset_get_tags() - asset type argument is required for numeric asset indexes");
    EXPECT_EQ(Errors()[1], "asset_has_tags() - asset 'rm_start' is a room, but optional asset type argument "
                           "specified a sound");
    EXPECT_EQ(Errors()[2], "tag_get_assets() - wrong number of arguments");
    RValue empty = RValue_MakeUndefined();
    Array_MakeFresh(&empty, nullptr);
    EXPECT_EQ(Call("asset_add_tags", {text("obj_player"), empty}).real, 0.0);
    EXPECT_EQ(Call("asset_add_tags", {text("obj_player"), RValue_MakeReal(4)}).real, 0.0);
    EXPECT_NE(Out().find("asset_add_tags: array parameter 2 invalid\n"), std::string::npos);
    EXPECT_NE(Out().find("asset_add_tags: parameter 2 should be string or array of strings\n"), std::string::npos);
    RValue_Free(&empty);
}

} // namespace
