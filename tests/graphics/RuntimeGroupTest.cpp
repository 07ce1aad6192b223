// Run-time texture groups below the script level: buffer pages and their
// reference counts, pages loaded from a buffer's bytes, names refused while
// errors are suppressed, page fields outside the group, and the masks that
// definitions generate; sprite_get_uvs refusing sprites with errors that
// return.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/BufferTable.h"
#include "data/MemoryBuffer.h"
#include "data/files/FileReads.h"
#include "animation/SpriteSequence.h"
#include "graphics/images/PngWriter.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/RuntimeTextureGroups.h"
#include "graphics/textures/TextureBuiltins.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TextureLoadManager.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "tests/TempFolder.h"
#include "tests/graphics/TextureFixture.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/RefArray.h"

using namespace qvtest;

// Declared here by hand for the two sprite_get_info tests. They call it themselves because SetUp
// clears the builtin table and then registers just the run-time group builtins.
void SpriteInfo_RegisterBuiltins();

namespace {

// The directory providers hand out raw char pointers, so the paths live in these globals instead
// of in the fixture. SetUp fills both before it installs the providers; assigning to one later
// could leave a pointer fetched earlier dangling.
std::string s_game, s_save;
const char* GameDir() { return s_game.c_str(); }
const char* SaveDir() { return s_save.c_str(); }

// Messages raised since the last clear, in order. A function-local static lets the captureless
// lambda in SetUp reach the list. It outlives each test, so SetUp empties it, and tests clear it
// again before a step whose exact messages they compare.
std::vector<std::string>& Errors()
{
    static std::vector<std::string> e;
    return e;
}

// A raw rgba8 image the device's decoder reads itself.
std::vector<uint8_t> Raw(int32_t w, int32_t h)
{
    // The layout is a 16-byte header, then four bytes per pixel: the tag at 0, the width at 4, the
    // height at 8. Bytes 12 to 15 keep the 0xFF fill, as do the pixels. Raw(6, 4) makes 16 + 96 =
    // 112 bytes, with the first pixel at offset 16.
    std::vector<uint8_t> b(16 + size_t(w) * size_t(h) * 4, 0xFF);
    memcpy(b.data(), "RAW ", 4);
    memcpy(b.data() + 4, &w, 4);
    memcpy(b.data() + 8, &h, 4);
    return b;
}

RValue Str(const char* s)
{
    RValue v;
    RValue_InitString(&v, s);
    return v;
}
// The index is not checked against the buffer table, which lets tests build references to an
// emptied slot or to index 999.
RValue BufferRef(int32_t index)
{
    RValue v;
    RValue_SetRef(&v, REFTAG_BUFFER, index);
    return v;
}

// Fixture that gives every test its own game and save folders, a synchronous texture loader, a
// fresh builtin table and an error hook that records messages. Tests drive the group builtins
// through Add and Delete, then look at the engine's tables directly.
class RuntimeGroupTest : public GraphicsTest {
protected:
    TempFolder game{"qv_rtgroup_game"}, save{"qv_rtgroup_save"};

    void SetUp() override
    {
        GraphicsTest::SetUp();
        s_game = game.Path();
        s_save = save.Path();
        File_SetBundleDirectoryProvider(GameDir);
        GR_SetSaveDirectoryProvider(SaveDir);
        TextureLoadManager_Startup();
        // Tests read a page's width straight after GR_Texture_Prepare, so the load has to be
        // finished when that call returns.
        g_TextureLoadManager->asyncLoad = false;
        Function_FreeAll();
        RuntimeTextureGroups_RegisterBuiltins();
        Errors().clear();
        // The hook records the message and returns, so a builtin that raises an error carries on
        // after it. Tests rely on this: one refused sprite_get_uvs call can leave two messages,
        // and a group with a bad buffer reference is still made.
        VM_SetErrorThrowHook([](const VMErrorReport& r) { Errors().emplace_back(r.message); }, [] { return true; });
        g_VariableNameTablesExist = true;
    }
    void TearDown() override
    {
        // Run-time groups go first, while the buffers and the sprite table still exist: deleting a
        // group drops its references on buffers and removes its sprites. Doing this after
        // Buffer_DeleteAll or Sprite_FreeTable would work on things already gone.
        for (int32_t i = 0; i < g_TextureGroupCapacity; ++i)
            if (g_TextureGroups[i].inUse && g_TextureGroups[i].loadType == TEXGROUP_RUNTIME) TextureGroup_Delete(i);
        TextureLoadManager_Shutdown();
        TextureGroup_FreeAll();
        Buffer_DeleteAll();
        Sprite_FreeTable();
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        // Reset here as well as in the test that sets it, so that a test which ends early cannot
        // silence errors for the next one.
        g_ErrorsSuppressed = false;
        Function_FreeAll();
        File_SetBundleDirectoryProvider(nullptr);
        GR_SetSaveDirectoryProvider(nullptr);
        GraphicsTest::TearDown();
    }

    // Calls texturegroup_add and frees the three arguments afterwards, so the caller must not free
    // page itself. The builtin's result is dropped; tests judge the outcome by Errors() and
    // Find().
    void Add(const char* name, RValue page, const char* json)
    {
        std::vector<RValue> args = {Str(name), page, Str(json)};
        RValue r = RValue_MakeUndefined();
        vmtest::CallBuiltin(r, "texturegroup_add", args);
        for (RValue& a : args) RValue_Free(&a);
    }
    bool Delete(const char* name)
    {
        std::vector<RValue> args = {Str(name)};
        RValue r = RValue_MakeUndefined();
        vmtest::CallBuiltin(r, "texturegroup_delete", args);
        RValue_Free(&args[0]);
        return RValue_ToBool(&r);
    }
    // Scans the group table for a slot in use with exactly this spelling and returns its index, or
    // -1. The comparison is case-sensitive, unlike the builtins' own name matching, so it shows
    // under which spelling a group is stored.
    static int32_t Find(const char* name)
    {
        for (int32_t i = 0; i < g_TextureGroupCapacity; ++i)
            if (g_TextureGroups[i].inUse && g_TextureGroups[i].name && !strcmp(g_TextureGroups[i].name, name))
                return i;
        return -1;
    }
    static void Write(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
};

} // namespace

TEST_F(RuntimeGroupTest, BufferPagesHoldAReferenceAndLoadFromTheBuffersBytes)
{
    std::vector<uint8_t> image = Raw(6, 4);
    // Gives the 96 pixel bytes a pattern instead of plain 0xFF. Multiplying by the odd number 7
    // keeps them all different modulo 256 (byte 16 becomes 112, byte 37 becomes 259 - 256 = 3), so
    // shifted rows or swapped channels would fail the comparison below.
    for (size_t i = 16; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    const int32_t slot = Buffer_AllocSlot();
    auto* buffer = new MemoryBuffer(image.data(), image.size());
    Buffer_SetSlot(slot, buffer);

    Add("grpQVBuf", BufferRef(slot), "{\"sprites\": {\"sprQVBuf\": {\"width\": 6, \"height\": 4, \"frames\": [{}]}}}");
    // The streamed Errors()[0] is evaluated only when the assertion fails, so an empty list is not
    // indexed.
    ASSERT_TRUE(Errors().empty()) << Errors()[0];
    const int32_t g = Find("grpQVBuf");
    ASSERT_GE(g, 0);
    // The page's reference is the whole count: the buffer starts at 0, and sitting in a table slot
    // does not add to it.
    EXPECT_EQ(buffer->refCount, 1);
    const TextureGroup& group = g_TextureGroups[g];
    ASSERT_EQ(group.textureCount, 1);
    EXPECT_EQ(group.buffers[0], buffer);
    const TextureEntry* e = GR_Texture_Entry(group.textures[0]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pageIndex, -2);
    EXPECT_EQ(e->group, g);
    EXPECT_EQ(e->width, 1);   // not loaded until needed

    // The page loads from the buffer's bytes.
    EXPECT_TRUE(GR_Texture_Prepare(group.textures[0], false, false, true, true));
    EXPECT_EQ(GR_Texture_Entry(group.textures[0])->width, 6);
    const Texture* record = GR_Texture_Entry(group.textures[0])->record;
    ASSERT_TRUE(record && record->objects);
    // Room for 6 x 4 pixels of four bytes, read back with a row pitch of 24. The rows come out
    // tightly packed and can be compared directly with the image after its 16-byte header.
    std::vector<uint8_t> pixels(6 * 4 * 4);
    ASSERT_EQ(dev->rec.ReadTexture(record->objects->texture, host::GpuRect{0, 0, 6, 4}, pixels.data(), 6 * 4),
              host::kGpuOk);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), image.begin() + 16));
    ASSERT_EQ(group.spriteCount, 1);
    const CSprite* s = Sprite_Get(group.sprites[0]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->FramePage(0)->page, group.textures[0]);

    // The table keeps a held buffer; delete drops the reference and the
    // sprite.
    EXPECT_FALSE(Buffer_FreeSlot(slot));
    EXPECT_TRUE(Errors().size() == 1 && Errors()[0] == "Cannot delete buffer, it's in use by 1 others");
    // Copied out before the delete, because the group's sprite list must not be read once the
    // group is gone.
    const int32_t sprite = group.sprites[0];
    // Deleted under another case than it was added with: the builtin matches names without regard
    // to case.
    EXPECT_TRUE(Delete("GRPQVBUF"));
    EXPECT_EQ(buffer->refCount, 0);
    EXPECT_EQ(Sprite_Get(sprite), nullptr);
    EXPECT_TRUE(Buffer_FreeSlot(slot));

    // A reference to an empty slot or outside the table.
    Errors().clear();
    // The slot was freed just above, so the same index now names an empty slot. Index 999 covers
    // the other case, one beyond the table.
    Add("grpQVGone", BufferRef(slot), "{}");
    Add("grpQVFar", BufferRef(999), "{}");
    EXPECT_EQ(Errors(), (std::vector<std::string>{"invalid buffer reference", "invalid buffer reference"}));
    // The error does not stop the group from being made: it exists with a page whose buffer is
    // null. TearDown later deletes this group, so TextureGroup_Delete has to cope with that null
    // as well.
    ASSERT_GE(Find("grpQVFar"), 0);
    EXPECT_EQ(g_TextureGroups[Find("grpQVFar")].buffers[0], nullptr);

    // Each page that names a buffer holds one reference.
    const int32_t shared = Buffer_AllocSlot();
    auto* twice = new MemoryBuffer(image.data(), image.size());
    Buffer_SetSlot(shared, twice);
    std::vector<RValue> both = {Str("grpQVTwice"), RValue_MakeUndefined(), Str("{}")};
    // The argument starts as undefined and becomes an array of two references to the same buffer
    // through these writes. Two pages then hold it, so the count is 2, and deleting the group has
    // to drop both.
    for (int32_t i = 0; i < 2; ++i) {
        const RValue page = BufferRef(shared);
        Array_SetElement(&both[1], &page, nullptr, i);
    }
    RValue r = RValue_MakeUndefined();
    vmtest::CallBuiltin(r, "texturegroup_add", both);
    for (RValue& a : both) RValue_Free(&a);
    EXPECT_EQ(twice->refCount, 2);
    EXPECT_TRUE(Delete("grpQVTwice"));
    EXPECT_EQ(twice->refCount, 0);

    // A count that is already 0 is not taken below it; the debug output says so.
    Add("grpQVOver", BufferRef(shared), "{}");
    EXPECT_EQ(twice->refCount, 1);
    // Forces the count out of step with the page that still holds the buffer, so the delete finds
    // nothing left to take away.
    twice->refCount = 0;
    EXPECT_TRUE(Delete("grpQVOver"));
    EXPECT_EQ(twice->refCount, 0);
    EXPECT_TRUE(OutHas("Decrementing buffer ref count to less than zero\n")) << Out();
}

TEST_F(RuntimeGroupTest, NamesPagesAndTheSandbox)
{
    // Each file has its own size, so the loaded width tells which one was read: 3 for the
    // save-area copy, 5 for the game copy of the same name, 7 for the file that exists in the game
    // folder alone.
    Write(save.Path() + "qvpage.raw", Raw(3, 3));
    Write(game.Path() + "qvpage.raw", Raw(5, 5));
    Write(game.Path() + "qvgame.raw", Raw(7, 2));
    // One level above the save area: a name that climbs out is not found.
    Write(save.Path() + "../qv_rtgroup_outside.raw", Raw(2, 2));

    Add("grpQV", Str("qvpage.raw"), "{}");
    Add("grpQVGame", Str("qvgame.raw"), "{}");
    ASSERT_TRUE(Errors().empty()) << Errors()[0];
    const TextureGroup& a = g_TextureGroups[Find("grpQV")];
    ASSERT_TRUE(GR_Texture_Prepare(a.textures[0], false, false, true, true));
    EXPECT_EQ(GR_Texture_Entry(a.textures[0])->width, 3);   // the save area first
    const TextureGroup& b = g_TextureGroups[Find("grpQVGame")];
    ASSERT_TRUE(GR_Texture_Prepare(b.textures[0], false, false, true, true));
    EXPECT_EQ(GR_Texture_Entry(b.textures[0])->width, 7);

    Add("grpQVOut", Str("../qv_rtgroup_outside.raw"), "{}");
    Add("grpQVAbs", Str((save.Path() + "qvpage.raw").c_str()), "{}");
    // An absolute name inside the save area names the save-area file.
    EXPECT_EQ(Errors(), (std::vector<std::string>{"unable to find texture ../qv_rtgroup_outside.raw\n"}));
    // The group itself is made although its page was not found; the page's file name stays null.
    EXPECT_EQ(g_TextureGroups[Find("grpQVOut")].fileNames[0], nullptr);
    // This file lies beside the save folder, not in it, so the test removes it by hand.
    std::filesystem::remove(save.Path() + "../qv_rtgroup_outside.raw");

    // Same name in other case: refused, also while errors are suppressed.
    Errors().clear();
    const int32_t groupsBefore = g_TextureGroupUsed;
    Add("GRPQV", Str("qvpage.raw"), "{}");
    // With errors suppressed the second attempt leaves no message, yet the group count must not
    // move either: the refusal cannot depend on the error stopping the call.
    g_ErrorsSuppressed = true;
    Add("grpqv", Str("qvpage.raw"), "{}");
    g_ErrorsSuppressed = false;
    EXPECT_EQ(g_TextureGroupUsed, groupsBefore);
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "texturegroup_add(): error - texture group with name \"GRPQV\" already exists\n"}));
    EXPECT_FALSE(Delete("grpQVNone"));
    // Deleting the group frees its name, so the add that was refused a moment ago now succeeds.
    EXPECT_TRUE(Delete("grpQV"));
    Add("grpQV", Str("qvpage.raw"), "{}");
    EXPECT_GE(Find("grpQV"), 0);
}

TEST_F(RuntimeGroupTest, FramePagesOutsideTheGroupNameNoTexture)
{
    Write(save.Path() + "qvpage.raw", Raw(4, 4));
    Add("grpQV", Str("qvpage.raw"),
        "{\"sprites\": {\"sprQV\": {\"width\": 4, \"height\": 4, "
        "\"frames\": [{}, {\"tp\": 1}, {\"tp\": -1}, {\"tp\": 0}, {\"texture\": 77}]}}}");
    const TextureGroup& g = g_TextureGroups[Find("grpQV")];
    const CSprite* s = Sprite_Get(g.sprites[0]);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->frameCount, 5);
    const int32_t page = g.textures[0];
    // The group has one page, so 0 is the one valid "tp". Frame by frame: no key defaults to page
    // 0, 1 and -1 fall outside the group and give -1, 0 gives the page, and "texture" is taken as
    // a texture number as it stands, here 77.
    const std::vector<int32_t> want = {page, -1, -1, page, 77};
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(s->FramePage(i)->page, want[size_t(i)]) << i;
    // Each frame's entry is one a texture argument may name.
    int32_t id = 0;
    EXPECT_TRUE(TexturePage_TextureOf(s->FramePage(0), &id));
}

TEST_F(RuntimeGroupTest, GeneratedMasks)
{
    // Ellipse over a 32 x 32 box: the centre set, the corners clear.
    CSprite s;
    // The box edges are inclusive: 0 to 31 makes 32 pixels.
    s.bboxRight = 31;
    s.bboxBottom = 31;
    s.frameCount = 3;
    Sprite_BuildMasksFromDefinition(&s, "sprQV", nullptr, 0, 2);
    // Three frames but one mask: a mask made from a shape is not repeated per frame.
    ASSERT_EQ(s.generatedMaskCount, 1);
    // One bit per pixel with rows padded to whole bytes: 32 pixels take 4 bytes, and 32 rows make
    // 128 bytes.
    ASSERT_EQ(s.generatedMasks[0].size, 4 * 32);
    // Reads a mask bit with the leftmost pixel in the highest bit. For (16, 16) the byte is 16 * 4
    // + 16 / 8 = 66 and the shift is 7 - 0 = 7.
    auto bit = [&](int32_t m, int x, int y) { return (s.generatedMasks[m].data[y * 4 + x / 8] >> (7 - x % 8)) & 1; };
    EXPECT_EQ(bit(0, 16, 16), 1);
    // At mid-height the ellipse reaches the box's left edge, so even column 0 is set there.
    EXPECT_EQ(bit(0, 0, 16), 1);
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(bit(0, x, y), 0) << x << "," << y;
    EXPECT_TRUE(s.hasGeneratedMasks);

    // Diamond: the middle of an edge is set, a point near a corner is not.
    CSprite d;
    d.bboxRight = 31;
    d.bboxBottom = 31;
    Sprite_BuildMasksFromDefinition(&d, "sprQV", nullptr, 0, 3);
    auto dbit = [&](int x, int y) { return (d.generatedMasks[0].data[y * 4 + x / 8] >> (7 - x % 8)) & 1; };
    // With the centre at 15.5, the point (16, 1) is 0.5 + 14.5 = 15 away by summed distance,
    // inside the half-width of about 16. The point (4, 4) is 11.5 + 11.5 = 23 away, well outside.
    EXPECT_EQ(dbit(16, 1), 1);
    EXPECT_EQ(dbit(4, 4), 0);

    // Nothing without arrays and without a shape.
    CSprite none;
    Sprite_BuildMasksFromDefinition(&none, "sprQV", nullptr, 0, -1);
    EXPECT_EQ(none.generatedMaskCount, 0);
    EXPECT_FALSE(none.hasGeneratedMasks);
}

TEST_F(RuntimeGroupTest, DefinitionsThroughJson)
{
    Write(save.Path() + "qvpage.raw", Raw(4, 4));
    Add("grpQV", Str("qvpage.raw"),
        "{\"sprites\": {\"sprQVMasks\": {\"width\": 8, \"height\": 2, \"bbox_kind\": 0, \"frames\": [{}, {}, {}],"
        " \"collision_masks\": [[255, 256, 1], [129, 3], 5]},"
        " \"sprQVHuge\": {\"width\": 100000, \"height\": 100000, \"bbox_left\": -1e9, \"bbox_top\": -1e9,"
        " \"bbox_kind\": 2}}}");
    const TextureGroup& g = g_TextureGroups[Find("grpQV")];
    ASSERT_EQ(g.spriteCount, 2);
    const CSprite* masks = Sprite_Get(Sprite_Find("sprQVMasks"));
    ASSERT_NE(masks, nullptr);
    // The third entry of "collision_masks" is the number 5 and not an array. It still takes up a
    // mask, which stays zero, so the count is 3 and later masks would keep their frame numbers.
    ASSERT_EQ(masks->generatedMaskCount, 3);
    EXPECT_TRUE(masks->separateMasks);
    // Row bytes 1, 2 rows: a long array is cut, a short one leaves zeros.
    EXPECT_EQ(masks->generatedMasks[0].data[0], 255);
    EXPECT_EQ(masks->generatedMasks[0].data[1], 0);   // 256 keeps its low 8 bits
    EXPECT_EQ(masks->generatedMasks[1].data[0], 129);
    EXPECT_EQ(masks->generatedMasks[1].data[1], 3);
    EXPECT_EQ(masks->generatedMasks[2].data[0], 0);
    // Sizes and box are clamped: the mask stays below 2^24 bytes.
    const CSprite* huge = Sprite_Find("sprQVHuge") >= 0 ? Sprite_Get(Sprite_Find("sprQVHuge")) : nullptr;
    ASSERT_NE(huge, nullptr);
    ASSERT_EQ(huge->generatedMaskCount, 1);
    // Unclamped, 100000 x 100000 pixels at one bit each would need 12500 * 100000 bytes, about
    // 1.25 billion. The bound of 1 << 24 is 16777216.
    EXPECT_LT(huge->generatedMasks[0].size, 1 << 24);
    EXPECT_GT(huge->generatedMasks[0].size, 0);
    EXPECT_EQ(huge->bboxLeft, -float(kDefinitionSizeLimit));
}

// Broadcast messages or frame timing give the sprite a sequence, rooted while
// the sprite holds it; a definition without either has none.
TEST_F(RuntimeGroupTest, ADefinitionSequenceIsRootedUntilTheSpriteIsFreed)
{
    // This test runs collections itself, so it claims the thread and resets the collector before
    // any sequence object is made.
    GC_SetMainThread();
    GC_Reset();
    GC_Enable(true);
    Write(save.Path() + "qvpage.raw", Raw(4, 4));
    // Must come before the Add: the definition's messages and frame timing become sequences
    // through these services while the group is being read.
    Sequence_InstallSpriteServices();
    Add("grpQV", Str("qvpage.raw"),
        "{\"sprites\": {\"sprQVTalks\": {\"width\": 4, \"height\": 4, \"frames\": [{}],"
        " \"messages\": [{\"frame\": 0, \"message\": \"qv\"}]},"
        " \"sprQVTimed\": {\"width\": 4, \"height\": 4, \"frames\": [{}],"
        " \"frame_info\": [{\"frame\": 0, \"duration\": 2, \"image_index\": 0}]},"
        " \"sprQVPlain\": {\"width\": 4, \"height\": 4, \"frames\": [{}]}}}");
    ASSERT_EQ(Find("grpQV") >= 0 ? g_TextureGroups[Find("grpQV")].spriteCount : -1, 3);
    EXPECT_EQ(Sprite_Get(Sprite_Find("sprQVPlain"))->sequence, nullptr);
    // The made sequences: messages as given; frame timing as given, or one
    // keyframe per frame without it.
    std::vector<SequenceKeyframeInfo> keys;
    // The same vector goes into each of the three reads without being cleared. A size of 1 every
    // time shows that a read replaces the old contents and does not append.
    ASSERT_TRUE(Sequence_MessageKeyframes(Sprite_Get(Sprite_Find("sprQVTalks"))->sequence, &keys));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].texts, std::vector<std::string>{"qv"});
    ASSERT_TRUE(Sequence_FrameKeyframes(Sprite_Get(Sprite_Find("sprQVTalks"))->sequence, &keys));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].length, 1.0f);
    ASSERT_TRUE(Sequence_FrameKeyframes(Sprite_Get(Sprite_Find("sprQVTimed"))->sequence, &keys));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].length, 2.0f);
    EXPECT_EQ(keys[0].imageIndex, 0);
    for (const char* name : {"sprQVTalks", "sprQVTimed"}) {
        CSprite* s = Sprite_Get(Sprite_Find(name));
        ASSERT_NE(s, nullptr) << name;
        ASSERT_NE(s->sequence, nullptr) << name;
        // Kept as a plain pointer across the collections and the sprite's Free. The last check
        // looks the address up among the roots and does not read the object.
        CScriptObject* o = Sequence_Object(s->sequence);
        EXPECT_TRUE(GCRoots_Contains(o)) << name;
        GC_CollectAll();
        EXPECT_TRUE(GCRoots_Contains(o)) << name; // a collection leaves it alone
        // Free releases what the sprite holds but leaves the sprite in the table, where TearDown's
        // Sprite_FreeTable finds it.
        s->Free();
        EXPECT_FALSE(GCRoots_Contains(o)) << name;
    }
    GC_CollectAll(); // frees them: LeakSanitizer would report them otherwise
}

// sprite_get_uvs with errors that return (suppressed): a sprite index past
// the table or naming an emptied slot gives the reference error, then the
// missing-sprite error; a sprite that is not a bitmap is refused. None of
// them answers.
TEST_F(RuntimeGroupTest, SpriteUVsRefuseMissingAndNonBitmapSprites)
{
    TextureBuiltins_RegisterGraphic();
    auto* vector = new CSprite();
    vector->kind = kSpriteVector;
    auto* skeleton = new CSprite();
    skeleton->kind = kSpriteSkeleton;
    // The table starts empty, so the indices are 0, 1 and 2 in the order of adding. They are
    // asserted because the cases and the message texts below are written for them.
    ASSERT_EQ(Sprite_Add(vector, "sprQVShapes"), 0);
    ASSERT_EQ(Sprite_Add(skeleton, "sprQVBones"), 1);
    ASSERT_EQ(Sprite_Add(new CSprite(), "sprQVGone"), 2);
    // Deleting the last sprite empties slot 2 without shrinking the table. That is why the
    // messages for both 2 and 3 say "max is 3": one names an empty slot, the other lies just past
    // the end.
    ASSERT_TRUE(Sprite_Delete(2));
    const std::string missing = "Trying to get texture from non-existing sprite.";
    const std::string nonBitmap = "sprite_get_uvs: not supported for non-bitmap sprites";
    const struct {
        double index;
        std::vector<std::string> want;
    } cases[] = {
        {0, {nonBitmap}},
        {1, {nonBitmap}},
        {2, {"sprite_get_uvs argument 1 invalid reference to (sprite) - requested 2 max is 3", missing}},
        {3, {"sprite_get_uvs argument 1 invalid reference to (sprite) - requested 3 max is 3", missing}},
    };
    for (const auto& c : cases) {
        Errors().clear();
        std::vector<RValue> args(2);
        RValue_SetReal(&args[0], c.index);
        RValue_SetReal(&args[1], 0);
        RValue r = RValue_MakeUndefined();
        vmtest::CallBuiltin(r, "sprite_get_uvs", args);
        EXPECT_EQ(Errors(), c.want) << c.index;
        // The result went in as undefined and must come out so; a number or an array here would
        // mean that a refused sprite was answered after all.
        EXPECT_EQ(r.kind, VALUE_UNDEFINED) << c.index;
    }
}

TEST_F(RuntimeGroupTest, SpriteInfoReadsOnlyPageEntriesThatExist)
{
    SpriteInfo_RegisterBuiltins();
    // Three frames but a table of one entry; a second sprite whose first
    // slot is empty.
    auto* s = new CSprite();
    const int32_t index = Sprite_Add(s, "sprQVShort");
    s->frameCount = 3;
    s->framePageCount = 1;
    s->framePages = new TPE*[1];
    // The fourth value, the height 4, and the last, the page 9, are read back below as "h" and
    // "texture". With ownsPages set, the entry belongs to the sprite, so the test does not delete
    // it.
    s->framePages[0] = new TPE{1, 2, 3, 4, 0, 0, 3, 4, 3, 4, 9};
    s->ownsPages = 1;
    s->ownedPageCount = 1;
    auto* e = new CSprite();
    const int32_t emptyFirst = Sprite_Add(e, "sprQVEmptyFirst");
    e->frameCount = 2;
    e->framePageCount = 2;
    // The empty slot comes first and a real entry second, so a lookup that tests just the first
    // slot and one that goes by the table's length give different answers.
    e->framePages = new TPE*[2]{nullptr, new TPE{}};
    e->ownsPages = 1;
    e->ownedPageCount = 2;

    auto info = [](int32_t sprite) {
        std::vector<RValue> args = {RValue_MakeReal(sprite)};
        RValue r = RValue_MakeUndefined();
        vmtest::CallBuiltin(r, "sprite_get_info", args);
        return r;
    };
    const RValue a = info(index);
    ASSERT_EQ(RValue_GetKind(&a), VALUE_OBJECT);
    // The count comes from frameCount, not from the one-entry page table. The frames array has the
    // same length 3, and a frame past the page table is left undefined instead of being read.
    EXPECT_EQ(RValue_ToReal(a.obj->FindVariable("num_subimages")), 3);
    const RValue* frames = a.obj->FindVariable("frames");
    ASSERT_TRUE(frames && RValue_GetKind(frames) == VALUE_ARRAY);
    ASSERT_EQ(frames->arr->length, 3);
    ASSERT_EQ(RValue_GetKind(&frames->arr->elements[0]), VALUE_OBJECT);
    EXPECT_EQ(RValue_ToReal(frames->arr->elements[0].obj->FindVariable("texture")), 9);
    EXPECT_EQ(RValue_ToReal(frames->arr->elements[0].obj->FindVariable("h")), 4);
    EXPECT_EQ(RValue_GetKind(&frames->arr->elements[2]), VALUE_UNDEFINED);

    const RValue b = info(emptyFirst);
    // An empty first slot makes the sprite report 0 images although frameCount is 2, and "frames"
    // is then a plain number instead of an array.
    EXPECT_EQ(RValue_ToReal(b.obj->FindVariable("num_subimages")), 0);
    const RValue* none = b.obj->FindVariable("frames");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(RValue_GetKind(none), VALUE_REAL);
    EXPECT_TRUE(Errors().empty());

    // A deleted sprite's slot and an index past the table are refused.
    Sprite_Delete(emptyFirst);
    const RValue gone = info(emptyFirst), far = info(100);
    EXPECT_EQ(RValue_GetKind(&gone), VALUE_UNDEFINED);
    EXPECT_EQ(RValue_GetKind(&far), VALUE_UNDEFINED);
    // One message per refused call, where sprite_get_uvs gives two. The slot of the deleted sprite
    // still counts, so both messages say "max is 2".
    ASSERT_EQ(Errors().size(), 2u);
    EXPECT_EQ(Errors()[0], "sprite_get_info argument 1 invalid reference to (sprite) - requested 1 max is 2");
    EXPECT_EQ(Errors()[1], "sprite_get_info argument 1 invalid reference to (sprite) - requested 100 max is 2");
}

// Kind-specific keys and the sequence keys come from the skeleton and
// sequence services. The skeleton service makes no skeleton yet: these are
// the answers for a skeleton record without atlas or data. The sequence
// keys read the definition's sequence back.
TEST_F(RuntimeGroupTest, SpriteInfoKindKeysAndSequenceKeysGoThroughTheirServices)
{
    SpriteInfo_RegisterBuiltins();
    Sequence_InstallSpriteServices();
    Write(save.Path() + "qvpage.raw", Raw(8, 4));
    Add("grpQVSeq", Str("qvpage.raw"),
        "{\"sprites\": {\"sprQVSeq\": {\"width\": 4, \"height\": 4, \"frame_speed\": 12, \"frames\": [{}, {}],"
        " \"messages\": [{\"frame\": 1, \"message\": \"qvhit\"}],"
        " \"frame_info\": [{\"frame\": 0, \"duration\": 2, \"image_index\": 1}]}}}");
    const int32_t seq = Sprite_Find("sprQVSeq");
    ASSERT_GE(seq, 0);
    EXPECT_NE(Sprite_Get(seq)->sequence, nullptr);

    auto* bare = new CSprite();
    const int32_t bareIndex = Sprite_Add(bare, "sprQVSkelBare");
    bare->kind = kSpriteSkeleton;
    auto* rigged = new CSprite();
    const int32_t riggedIndex = Sprite_Add(rigged, "sprQVSkel");
    rigged->kind = kSpriteSkeleton;
    // The stand-in never reads the record: any address stands for one.
    alignas(16) static unsigned char record[64];
    rigged->skeleton = reinterpret_cast<CSkeletonSprite*>(record);
    auto* vector = new CSprite();
    const int32_t vectorIndex = Sprite_Add(vector, "sprQVVec");
    vector->kind = kSpriteVector;
    // Has frames and still gets no "frames" key below: the sprite's kind decides that, not its
    // frame count.
    vector->frameCount = 2;

    auto info = [](int32_t sprite) {
        std::vector<RValue> args = {RValue_MakeReal(sprite)};
        RValue r = RValue_MakeUndefined();
        vmtest::CallBuiltin(r, "sprite_get_info", args);
        return r;
    };
    // Tells a missing key from a key that is present but undefined: the first gives -1, the second
    // VALUE_UNDEFINED. The checks below need the difference, since "frames" must be missing for
    // these kinds while "nineslice" and "messages" must be there without a value.
    auto kindOf = [](const RValue& r, const char* key) {
        const RValue* v = r.obj->FindVariable(key);
        return v == nullptr ? -1 : int(RValue_GetKind(v));
    };
    const char* skeletonKeys[] = {"num_atlas", "atlas_textures", "premultiplied", "animation_names",
                                  "skin_names", "bones", "slots"};

    const RValue a = info(seq);
    ASSERT_EQ(RValue_GetKind(&a), VALUE_OBJECT);
    EXPECT_EQ(RValue_ToReal(a.obj->FindVariable("frame_speed")), 12);
    // Reads a key of the list's first element, so each list's kind and length are asserted before
    // it is used.
    auto number = [](const RValue* list, const char* key) {
        return RValue_ToReal(list->arr->elements[0].obj->FindVariable(key));
    };
    ASSERT_EQ(kindOf(a, "messages"), VALUE_ARRAY);
    const RValue* messages = a.obj->FindVariable("messages");
    ASSERT_EQ(messages->arr->length, 1);
    EXPECT_EQ(number(messages, "frame"), 1);
    EXPECT_STREQ(RValue_StringText(messages->arr->elements[0].obj->FindVariable("message")), "qvhit");
    ASSERT_EQ(kindOf(a, "frame_info"), VALUE_ARRAY);
    const RValue* frameInfo = a.obj->FindVariable("frame_info");
    ASSERT_EQ(frameInfo->arr->length, 1);
    EXPECT_EQ(number(frameInfo, "frame"), 0);
    EXPECT_EQ(number(frameInfo, "duration"), 2);
    // The definition gives frame 0 the image index 1, so the two numbers cannot be mixed up
    // unnoticed.
    EXPECT_EQ(number(frameInfo, "image_index"), 1);
    EXPECT_EQ(kindOf(a, "frames"), VALUE_ARRAY);
    for (const char* k : skeletonKeys) EXPECT_EQ(kindOf(a, k), -1) << k;

    struct Case {
        int32_t sprite;
        bool skeletonRecord;
    };
    // Both skeleton sprites have the same kind, but just the one with a record gets skeleton keys.
    // The bare one is expected to look like the vector sprite, so the record is what brings the
    // keys in.
    for (const Case& c : {Case{bareIndex, false}, Case{riggedIndex, true}, Case{vectorIndex, false}}) {
        const RValue r = info(c.sprite);
        ASSERT_EQ(RValue_GetKind(&r), VALUE_OBJECT);
        EXPECT_EQ(kindOf(r, "frames"), -1) << c.sprite;
        EXPECT_EQ(kindOf(r, "nineslice"), VALUE_UNDEFINED);
        EXPECT_EQ(kindOf(r, "messages"), VALUE_UNDEFINED);
        if (!c.skeletonRecord) {
            for (const char* k : skeletonKeys) EXPECT_EQ(kindOf(r, k), -1) << c.sprite << " " << k;
            continue;
        }
        // No atlas pages: the count 0 and a list that stays the number 0;
        // no skeleton data: none of the data keys.
        EXPECT_EQ(kindOf(r, "num_atlas"), VALUE_REAL);
        EXPECT_EQ(RValue_ToReal(r.obj->FindVariable("num_atlas")), 0);
        EXPECT_EQ(kindOf(r, "atlas_textures"), VALUE_REAL);
        EXPECT_EQ(RValue_ToReal(r.obj->FindVariable("atlas_textures")), 0);
        EXPECT_EQ(kindOf(r, "premultiplied"), VALUE_BOOL);
        for (const char* k : {"animation_names", "skin_names", "bones", "slots"}) EXPECT_EQ(kindOf(r, k), -1) << k;
    }
    EXPECT_TRUE(Errors().empty()) << Errors()[0];
    // Taken back before TearDown frees the sprite table; otherwise the sprite's cleanup would
    // receive a static byte array as its skeleton.
    rigged->skeleton = nullptr;
}
