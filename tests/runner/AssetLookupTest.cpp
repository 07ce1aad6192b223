// Asset lookup over in-process tables: the kind order when names are shared,
// scripts and builtins, the audio warning, references in and out of the
// builtins, and the object table's bucket order past 512 objects.
#include "runner/AssetLookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "game/Object.h"
#include "graphics/sprites/Sprite.h"
#include "runner/CommandLine.h"
#include "runner/Tags.h"
#include "tests/runner/TimeTestSupport.h"
#include "vm/RefArray.h"
#include "vm/Script.h"

using timetest::Call;
using timetest::CaptureScope;
using timetest::Errors;
using timetest::Out;
using timetest::TextArgs;

namespace {

// Copies the text with its terminator, hence the extra byte, into memory from the program's own
// allocator rather than new[].
char* Copy(const std::string& s)
{
    auto* c = static_cast<char*>(QV_ALLOC(s.size() + 1));
    memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

// The index is given both to the object and to the table, and the two must agree. Object_DeleteAll
// in TearDown removes what is added here.
void AddObject(int32_t index, const std::string& name)
{
    auto* o = new CObject(index);
    o->name = Copy(name);
    Object_Add(index, o);
}

// Gives a registered builtin a body. The lookups need only its name and registry index, so it is
// not called.
void Nothing(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// An asset reference taken apart: the tag says which kind it is and the index which asset of that
// kind.
struct Ref {
    uint32_t tag;
    int32_t index;
    bool operator==(const Ref& o) const { return tag == o.tag && index == o.index; }
};

// The tag is the upper 32 bits and the index the lower 32. A value of 0x0100000100000001 gives tag
// 0x1000001 and index 1, which is sprite 1.
Ref RefOf(const RValue& v)
{
    EXPECT_EQ(RValue_GetKind(&v), uint32_t(VALUE_REF));
    return Ref{uint32_t(uint64_t(v.v64) >> 32), v.v32};
}

// Collects the indices of an array of references. A value of another kind fails the test and gives
// an empty list, since its array pointer must not be read. The caller still frees the array.
std::vector<int32_t> IdsOf(RValue& array)
{
    std::vector<int32_t> out;
    EXPECT_EQ(RValue_GetKind(&array), uint32_t(VALUE_ARRAY));
    if (RValue_GetKind(&array) != VALUE_ARRAY) return out;
    for (int32_t i = 0; i < array.arr->length; ++i) out.push_back(RefOf(array.arr->elements[i]).index);
    return out;
}

// The object, sprite, script and builtin tables are process-wide, so each test fills what it needs
// and TearDown empties them all.
class AssetLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Function_FreeAll();
        Function_Add("asset_get_index", F_AssetGetIndex, 1);
        Function_Add("asset_get_type", F_AssetGetType, 1);
        Function_Add("asset_get_ids", F_AssetGetIds, 1);
        Function_Add("sprite_get_tpe", F_SpriteGetTpe, 2);
        Function_Add("qv_probe_builtin", Nothing, 0);
        // Registered so that a test can show that this name is not found even though it is in the
        // registry.
        Function_Add("@@qv_internal@@", Nothing, 0);
        g_RunnerOptions.noAudio = false;
    }
    void TearDown() override
    {
        Object_DeleteAll();
        Sprite_FreeTable();
        Script_SetTable(0, nullptr, nullptr);
        Function_FreeAll();
        g_RunnerOptions.noAudio = false;
    }
    // Puts a preset into m_kind before the lookup. As -7 is no asset kind, a test can tell whether
    // a failed lookup left the value alone.
    int32_t Find(const char* name, int32_t preset = -7)
    {
        m_kind = preset;
        return Asset_FindByName(name, &m_kind);
    }
    int32_t m_kind = -7;
};

TEST_F(AssetLookupTest, EarlierKindsWinSharedNamesAndHigherScriptsWin)
{
    CaptureScope capture;
    AddObject(0, "qvShared");
    AddObject(1, "__QBInternalObject__1");
    // Sprites take indices in the order they are added: qvShared 0 and qvHero 1. The shared name
    // is therefore index 0 both as object and as sprite, and only the kind tells which one won.
    Sprite_Add(new CSprite(), "qvShared");
    Sprite_Add(new CSprite(), "qvHero");
    // Script ids start at 100000, so slot 2 is 100002. Slot 1 also answers to qvTool through its
    // prefix, which gives two matches. The arrays are static so that they are still valid when
    // TearDown resets the table.
    static const char* names[] = {"qvHero", "qvl_Script_qvTool", "qvTool"};
    static CScript s0, s1, s2;
    static CScript* table[] = {&s0, &s1, &s2};
    Script_SetTable(3, table, names);

    struct Case {
        const char* name;
        int32_t index, kind;
    } cases[] = {
        {"qvShared", 0, 0},                 // object over sprite
        {"__QBInternalObject__1", 1, 0},    // the internal object is found by name
        {"qvHero", 1, 1},                   // sprite over script
        {"qvTool", 100002, 5},              // the later of two matching scripts
        {"qv_probe_builtin", -2, 5},        // a builtin's registry index
        {"@@qv_internal@@", -1, -7},        // never among the builtins
        {"qvNothing", -1, -7},              // the preset kind is kept
    };
    // The probe's index depends on how many builtins were registered before it, so it is asked for
    // here and stands in for -2 in the table.
    int32_t probe = -1;
    ASSERT_TRUE(Function_Find("qv_probe_builtin", &probe));
    for (const Case& c : cases) {
        const int32_t want = c.index == -2 ? probe : c.index;
        EXPECT_EQ(Find(c.name), want) << c.name;
        EXPECT_EQ(m_kind, c.kind) << c.name;
        // Found assets must also map back from index and kind to the same name.
        if (want >= 0) EXPECT_STREQ(Asset_GetName(want, c.kind), c.name);
    }
    // A name registered twice is found at its first registration.
    const int32_t firstDup = g_BuiltinFunctions.count;
    // The count read just before is the index the first registration receives.
    Function_Add("qv_dup", Nothing, 0);
    Function_Add("qv_dup", Nothing, 1);
    EXPECT_EQ(Find("qv_dup"), firstDup);
    // The second registration reports one error. It is cleared so that the check at the end of the
    // test covers only the lookups.
    EXPECT_EQ(Errors().size(), 1u);
    Errors().clear();
    // A negative index and a kind without a name table both give null rather than a placeholder
    // name.
    EXPECT_EQ(Asset_GetName(-1, 0), nullptr);
    EXPECT_EQ(Asset_GetName(0, 12), nullptr);
    EXPECT_STREQ(Asset_KindName(12), "unknown");
    EXPECT_STREQ(Asset_KindName(13), "tile set");

    TextArgs text;
    RValue r = Call("asset_get_type", {text("qvShared")});
    EXPECT_EQ(r.real, 0.0);
    r = Call("asset_get_index", {text("qvShared")});
    // The tag is 0x1000000 plus the kind, so an object carries 0x1000000 and a sprite 0x1000001.
    EXPECT_TRUE(RefOf(r) == (Ref{0x1000000u, 0}));
    r = Call("asset_get_index", {text("qvHero")});
    EXPECT_TRUE(RefOf(r) == (Ref{0x1000001u, 1}));
    // A name that is not found gives the plain number -1, not a reference.
    EXPECT_EQ(Call("asset_get_index", {text("qvNothing")}).real, -1.0);
    EXPECT_EQ(Call("asset_get_type", {text("qvNothing")}).real, -1.0);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(AssetLookupTest, SoundsWarnUntilAudioStartsAndNeverWithNoAudio)
{
    CaptureScope capture;
    const std::string warning = "Warning: Prevented call into an uninitialised qbal from Audio_Find";
    // A missing name is tried against every kind, so the search reaches the sounds and warns.
    Find("qvMissing");
    EXPECT_NE(Out().find(warning), std::string::npos) << Out();
    // Names found before the sound table do not reach it.
    Out().clear();
    AddObject(0, "qvFirst");
    Find("qvFirst");
    EXPECT_EQ(Out().find("uninitialised qbal"), std::string::npos) << Out();
    TextArgs text;
    // Kind 2 is sounds. Before audio starts the list is empty and the warning names another
    // function.
    RValue ids = Call("asset_get_ids", {RValue_MakeReal(2)});
    EXPECT_TRUE(IdsOf(ids).empty());
    RValue_Free(&ids);
    EXPECT_NE(Out().find("uninitialised qbal from Audio_SoundList"), std::string::npos) << Out();

    Out().clear();
    // With audio switched off on purpose, both the lookup and the listing stay silent.
    g_RunnerOptions.noAudio = true;
    Find("qvMissing");
    ids = Call("asset_get_ids", {RValue_MakeReal(2)});
    RValue_Free(&ids);
    EXPECT_EQ(Out().find("qbal"), std::string::npos) << Out();
}

TEST_F(AssetLookupTest, ReferencesGoInAndComeOut)
{
    CaptureScope capture;
    g_RunnerOptions.noAudio = true;
    auto ref = [](uint32_t tag, int32_t index) {
        RValue v;
        RValue_SetRef(&v, tag, index);
        return v;
    };
    struct Case {
        uint32_t tag;
        int32_t index;
        // Both answers are doubles because the builtins return plain numbers for references.
        double index_, type;
    } cases[] = {
        {0x1000001u, 7, 7, 1},       // an asset reference gives its index as a number
        {0x100000Cu, 3, 3, 12},      // tilemap references are asset tags too
        {0x100000Du, 2, 2, 13},
        {REFTAG_INSTANCE, 100001, -1, -1},
        {REFTAG_DS_MAP, 0, -1, -1},
    };
    // This test registers no assets, yet reference 7 still gives 7: the answer comes from the tag
    // and index alone, without checking that the asset exists.
    for (const Case& c : cases) {
        RValue got = Call("asset_get_index", {ref(c.tag, c.index)});
        EXPECT_EQ(RValue_GetKind(&got), uint32_t(VALUE_REAL));
        EXPECT_EQ(got.real, c.index_) << std::hex << c.tag;
        EXPECT_EQ(Call("asset_get_type", {ref(c.tag, c.index)}).real, c.type) << std::hex << c.tag;
    }
    int32_t kind = -5;
    RValue v = ref(0x100000Du, 4);
    // The index is returned and the kind written through the pointer. For a reference that is no
    // asset the result is -1 and the preset -5 stays.
    EXPECT_EQ(Asset_KindOfRef(&v, &kind), 4);
    EXPECT_EQ(kind, 13);
    kind = -5;
    v = ref(REFTAG_INSTANCE, 4);
    EXPECT_EQ(Asset_KindOfRef(&v, &kind), -1);
    EXPECT_EQ(kind, -5);
    // A number is looked up as its text.
    EXPECT_EQ(Call("asset_get_index", {RValue_MakeReal(3)}).real, -1.0);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(AssetLookupTest, IdsFollowBucketOrderAndSkipTheInternalObject)
{
    CaptureScope capture;
    g_RunnerOptions.noAudio = true;
    constexpr int32_t kObjects = 1100;
    // Objects sit in 512 buckets by index modulo 512. Bucket 0 holds 0, 512 and 1024 and bucket 1
    // holds 1, 513 and 1025, so a listing does not run in index order.
    for (int32_t i = 0; i < kObjects; ++i) AddObject(i, "qvObj" + std::to_string(i));
    AddObject(kObjects, "__QBInternalObject__" + std::to_string(kObjects));
    // An object without a name is not listed either.
    Object_Add(kObjects + 1, new CObject(kObjects + 1));

    RValue ids = Call("asset_get_ids", {RValue_MakeReal(0)});
    const std::vector<int32_t> got = IdsOf(ids);
    RValue_Free(&ids);
    // 1102 objects were added, but the internal one and the unnamed one are left out.
    ASSERT_EQ(got.size(), size_t(kObjects));
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 6), (std::vector<int32_t>{0, 512, 1024, 1, 513, 1025}));
    // Bucket 76 holds 76, 588 and the internal object 1100, which is skipped.
    const auto at = std::find(got.begin(), got.end(), 76);
    ASSERT_NE(at, got.end());
    EXPECT_EQ(*(at + 1), 588);
    EXPECT_EQ(*(at + 2), 77);
    // Lookups by name see the same order: the first match in bucket order.
    EXPECT_EQ(Find("qvObj1024"), 1024);

    // The middle slot has neither script nor name, yet 100001 is still listed: script ids follow
    // the table's size, not its contents.
    static const char* names[] = {"qvA", nullptr, "qvC"};
    static CScript s0, s2;
    static CScript* table[] = {&s0, nullptr, &s2};
    Script_SetTable(3, table, names);
    // Kinds without a list, such as 99 or -1, answer an empty array and raise no error.
    for (double kind : {5.0, 12.0, 99.0, -1.0}) {
        RValue list = Call("asset_get_ids", {RValue_MakeReal(kind)});
        const std::vector<int32_t> want =
            kind == 5.0 ? std::vector<int32_t>{100000, 100001, 100002} : std::vector<int32_t>{};
        EXPECT_EQ(IdsOf(list), want) << kind;
        if (kind == 5.0) EXPECT_EQ(uint32_t(uint64_t(list.arr->elements[0].v64) >> 32), 0x1000005u);
        RValue_Free(&list);
    }
    TextArgs text;
    Call("asset_get_ids", {text("objects")});
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_NE(Errors()[0].find("expecting a Number"), std::string::npos) << Errors()[0];
}

TEST_F(AssetLookupTest, SpriteGetTpeValidatesAndAnswersZero)
{
    CaptureScope capture;
    // One sprite makes index 0 the only valid one; the "max is 1" in the message below is the
    // count.
    Sprite_Add(new CSprite(), "qvSpr");
    TextArgs text;
    auto sprite = [](int32_t i) {
        RValue v;
        RValue_SetRef(&v, REFTAG_SPRITE, i);
        return v;
    };
    EXPECT_EQ(Call("sprite_get_tpe", {sprite(0), RValue_MakeReal(0)}).real, 0.0);
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(Call("sprite_get_tpe", {sprite(3), RValue_MakeReal(0)}).real, 0.0);
    // An int32 is refused just like text: the second argument must be of kind real, even when the
    // number would be the same. Every refused call still answers 0.
    EXPECT_EQ(Call("sprite_get_tpe", {sprite(0), RValue_MakeInt32(0)}).real, 0.0);
    EXPECT_EQ(Call("sprite_get_tpe", {sprite(0), text("0")}).real, 0.0);
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "sprite_get_tpe argument 1 invalid reference to (sprite) - requested 3 max is 1",
                            "sprite_get_tpe argument 2 should be a Real!",
                            "sprite_get_tpe argument 2 should be a Real!"}));
}

} // namespace
