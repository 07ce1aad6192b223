// Room copies of layers and the layer save stream: ids kept and element
// groups reversed by the copy, run-length coded tile words made owned, the
// stream value by value, its round trip, and broken streams refused.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "data/MemoryBuffer.h"
#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/LayerRoomData.h"
#include "graphics/layers/LayerScripts.h"
#include "graphics/layers/LayerStream.h"
#include "tests/game/GameTestFixture.h"
#include "vm/Method.h"
#include "tests/vm/TestSupport.h"

using namespace gametest;

namespace {

// Checks that layers survive being copied between rooms and written to and read from a byte
// stream. Each test builds layers in a source room, passes them through the layer manager into a
// second room, and inspects the result there. One hand-written byte sequence serves both as the
// expected output of a write and as the valid input that the broken streams are made from. The
// builder of the saved layer and that byte sequence must therefore change together. Both rooms
// belong to the fixture and are cleaned before they are deleted.
class LayerStreamTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        qvgame::GameWriter game;
        game.objects = {Object("QvBlock")};
        Load(game);
        CLayerManager::InitPools();
        m_source = new CRoom();
        m_dest = new CRoom();
    }
    // Layers are cleaned out while their rooms still exist. The layer script instance is a global
    // that outlives the rooms, so it is dropped separately, or the next test would start with it
    // already present.
    void TearDown() override
    {
        CLayerManager::CleanRoomLayers(m_source);
        CLayerManager::CleanRoomLayers(m_dest);
        delete m_source;
        delete m_dest;
        Layer_DropScriptSelf();
        GameTest::TearDown();
    }

    // Gives the list order as text: an instance element becomes "i" and its instance id, any other
    // "k", its kind, "#" and its element id. A sprite element with id 12 reads "k4#12".
    static std::string Elements(const CLayer* l)
    {
        std::string s;
        for (const CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
            if (!s.empty()) s += " ";
            if (e->Kind() == eLayerElement_Instance)
                s += "i" + std::to_string(static_cast<const CLayerInstanceElement*>(e)->inst_id);
            else s += "k" + std::to_string(e->Kind()) + "#" + std::to_string(e->id);
        }
        return s;
    }

    CRoom* m_source = nullptr;
    CRoom* m_dest = nullptr;
};

// The source list is built in a known order and asserted first, so that the reversal seen later
// can only come from the copy.
TEST_F(LayerStreamTest, CopiesKeepIdsReverseEachGroupAndOwnTheirTiles)
{
    CLayer* l = CLayerManager::AddLayer(m_source, 10, nullptr, 1);
    for (int32_t inst : {100001, 100002}) {
        auto* e = CLayerManager::NewInstanceElement();
        e->id = g_NextElementId++;
        e->inst_id = inst;
        CLayerManager::AddElement(m_source, l, e, true);
    }
    int32_t s1 = 0, s2 = 0;
    for (int32_t* id : {&s1, &s2}) {
        auto* e = CLayerManager::NewSpriteElement();
        e->id = *id = g_NextElementId++;
        CLayerManager::AddElement(m_source, l, e, true);
    }
    ASSERT_EQ(Elements(l), "i100001 i100002 k4#" + std::to_string(s1) + " k4#" + std::to_string(s2));
    // A template tilemap whose words are still run-length coded: 0x85 = six
    // copies of 9.
    const std::vector<uint8_t> rle = {0x85, 9, 0, 0, 0};
    // The element only points into the local vector, so rle has to stay alive until the copy has
    // decoded it. Width 3 times height 2 asks for six words, just what the single run yields.
    auto* tm = CLayerManager::NewTilemapElement();
    tm->id = g_NextElementId++;
    tm->width = 3, tm->height = 2;
    tm->tiles_rle = rle.data(), tm->tiles_rle_end = rle.data() + rle.size();
    CLayer* tiles = CLayerManager::AddLayer(m_source, 20, nullptr, 1);
    CLayerManager::AddElement(m_source, tiles, tm, true);
    const RValue script = RValue_MakeReal(4);
    ASSERT_TRUE(l->SetScriptBegin(&script));

    CLayerManager::CopyRoomLayers(m_dest, m_source);
    CLayer* copy = CLayerManager::GetLayerFromID(m_dest, l->id);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, l);
    // Instances still come before sprites; only the order inside each of the two groups is turned
    // round.
    EXPECT_EQ(Elements(copy), "i100002 i100001 k4#" + std::to_string(s2) + " k4#" + std::to_string(s1));
    // Finding the sprite by its old id shows that the id was kept, and its layer pointer must now
    // name the copied layer, not the source one.
    CLayerElementBase* found = CLayerManager::GetElementFromID(m_dest, s1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->layer, copy);
    EXPECT_EQ(copy->beginScript.real, 4.0);
    EXPECT_NE(g_LayerScriptSelf, nullptr) << "a copied script makes the layer script instance";

    auto* tmCopy = static_cast<CLayerTilemapElement*>(CLayerManager::GetElementFromID(m_dest, tm->id));
    ASSERT_NE(tmCopy, nullptr);
    EXPECT_EQ(tmCopy->tiles_rle, nullptr);
    ASSERT_NE(tmCopy->tiles, nullptr);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(tmCopy->tiles[i], 9u) << i;
    EXPECT_EQ(tm->tiles, nullptr) << "the template keeps its coded words";
    // A copy of the copy takes the words as they are.
    tmCopy->tiles[5] = 77;
    CRoom third;
    CLayerManager::CopyRoomLayers(&third, m_dest);
    auto* tm3 = static_cast<CLayerTilemapElement*>(CLayerManager::GetElementFromID(&third, tm->id));
    ASSERT_NE(tm3, nullptr);
    EXPECT_NE(tm3->tiles, tmCopy->tiles);
    EXPECT_EQ(tm3->tiles[5], 77u);
    // This room is local to the test and TearDown does not know it, so its layers have to be
    // cleaned here.
    CLayerManager::CleanRoomLayers(&third);
}

// Appends the value low byte first, whatever the host's byte order: 300 is 0x12C and gives 2C 01
// 00 00. The cast to unsigned keeps the shifts well defined for negative values.
void PutS32(std::vector<uint8_t>& out, int32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}
// Appends the bit pattern of the float, not its rounded value: 1.5 is 0x3FC00000 and gives 00 00
// C0 3F.
void PutF32(std::vector<uint8_t>& out, float f)
{
    int32_t bits;
    std::memcpy(&bits, &f, 4);
    PutS32(out, bits);
}

// A GUI layer without a name, a method as end script, two backgrounds, a
// tilemap, a sprite, a tile, and an instance and a text element that the
// stream leaves out.
CLayer* MakeSavedLayer(CRoom* room)
{
    CLayer* l = CLayerManager::AddLayer(room, 300, nullptr, 2);
    // The id is overwritten after the layer was added and the room's id map is not rebuilt, so use
    // the returned pointer rather than a lookup by id.
    l->id = 7;
    l->xoffset = 1.5f, l->yoffset = -2, l->hspeed = 0.25f, l->vspeed = 3;
    l->dynamic = 1;
    l->shaderID = 4;
    const RValue begin = RValue_MakeReal(12);
    l->SetScriptBegin(&begin);
    const RValue method = vmtest::StructValue(Method_FromBuiltin([](RValue&, CInstance*, CInstance*, int32_t, RValue*) {}, 0));
    EXPECT_TRUE(l->SetScriptEnd(&method));
    for (int k = 0; k < 2; ++k) {
        auto* b = CLayerManager::NewBackgroundElement();
        b->background = new CBackgroundRecord();
        b->background->visible = 1, b->background->sprite_index = 3 + k, b->background->vtiled = 1;
        b->background->xscale = 2, b->background->blendColour = 0xFF00FF00u, b->background->blendAlpha = 0.5f;
        b->background->image_speed = 15, b->background->speed_type = 1;
        CLayerManager::AddNewElement(room, l, b, false);
    }
    auto* tm = CLayerManager::NewTilemapElement();
    tm->tileset_index = 2, tm->name = "qv_tiles", tm->x = 8, tm->y = 16, tm->width = 2, tm->height = 3;
    tm->frame = 1;
    tm->tiles = static_cast<uint32_t*>(calloc(6, sizeof(uint32_t)));
    // Each word has its top bit set and carries its own index, so a lost high bit or a swapped
    // word shows up in the comparison.
    for (uint32_t i = 0; i < 6; ++i) tm->tiles[i] = 0x80000000u | i;
    tm->data_mask = 0x7FFFFFF0u;
    CLayerManager::AddNewElement(room, l, tm, false);
    auto* sp = CLayerManager::NewSpriteElement();
    sp->sprite_index = 5, sp->image_speed = 2, sp->speed_type = 1, sp->image_xscale = -1, sp->image_angle = 90;
    sp->image_blend = 0x80FFFFFFu, sp->image_alpha = 0.25f, sp->x = 100, sp->y = 200;
    CLayerManager::AddNewElement(room, l, sp, false);
    auto* tile = CLayerManager::NewTileElement();
    tile->visible = 1, tile->sprite_index = 6, tile->x = 4, tile->y = 5, tile->width = 16, tile->height = 8;
    tile->image_blend = 0x12345678u, tile->xo = 32, tile->yo = 48;
    CLayerManager::AddNewElement(room, l, tile, false);
    auto* inst = CLayerManager::NewInstanceElement();
    inst->inst_id = 100009;
    CLayerManager::AddNewElement(room, l, inst, false);
    CLayerManager::AddNewElement(room, l, CLayerManager::NewTextElement(), false);
    return l;
}

// Written out by hand, without the stream writer, so that a layout change cannot hide. A header of
// 50 bytes is followed by four groups, each a count and its records: backgrounds, tilemaps,
// sprites, tiles. Values that MakeSavedLayer does not set appear here as the defaults of a new
// layer or element.
std::vector<uint8_t> ExpectedStream()
{
    std::vector<uint8_t> e;
    PutS32(e, 7);
    e.push_back(4), e.push_back(0); // no name: the text of code 4
    PutS32(e, 300);
    for (float f : {1.5f, -2.0f, 0.25f, 3.0f}) PutF32(e, f);
    // The method set as end script has no number to store, so its place holds -1, the same as no
    // script.
    for (int32_t v : {1, 1, 12, -1, -1, 4}) PutS32(e, v); // visible, dynamic, scripts, effect, shader
    PutS32(e, 2);
    // On a non-room layer, elements of equal order stay in the order they were added, so sprite 3
    // comes before sprite 4.
    for (int k = 0; k < 2; ++k) {
        for (int32_t v : {1, 0, 3 + k, 0, 1}) PutS32(e, v);
        PutF32(e, 2), PutF32(e, 1);
        PutS32(e, 0), PutS32(e, int32_t(0xFF00FF00u));
        for (float f : {0.5f, 0.0f, 15.0f}) PutF32(e, f);
        PutS32(e, 1);
    }
    PutS32(e, 1);
    PutS32(e, 2);
    for (char c : std::string("qv_tiles")) e.push_back(uint8_t(c));
    e.push_back(0);
    PutF32(e, 8), PutF32(e, 16), PutS32(e, 2), PutS32(e, 3), PutF32(e, 1);
    // No word count is stored: the reader has to derive it from width times height, here 2 x 3 =
    // 6.
    for (uint32_t i = 0; i < 6; ++i) PutS32(e, int32_t(0x80000000u | i));
    PutS32(e, 0x7FFFFFF0);
    PutS32(e, 1);
    PutS32(e, 5), PutF32(e, 2), PutS32(e, 1), PutF32(e, -1), PutF32(e, 1), PutF32(e, 90);
    PutS32(e, int32_t(0x80FFFFFFu)), PutF32(e, 0.25f), PutF32(e, 100), PutF32(e, 200);
    PutS32(e, 1);
    PutS32(e, 1), PutS32(e, 6), PutF32(e, 4), PutF32(e, 5), PutS32(e, 16), PutS32(e, 8);
    PutF32(e, 1), PutF32(e, 1), PutF32(e, 0), PutS32(e, 0x12345678), PutF32(e, 1), PutS32(e, 32), PutS32(e, 48);
    return e;
}

TEST_F(LayerStreamTest, TheStreamValueByValueAndBack)
{
    CLayer* saved = MakeSavedLayer(m_source);
    MemoryBuffer b;
    ASSERT_TRUE(CLayerManager::WriteLayer(&b, saved));
    const std::vector<uint8_t> expected = ExpectedStream();
    EXPECT_EQ(std::vector<uint8_t>(b.Data(), b.Data() + b.Size()), expected);

    // Building the saved layer may already have made the script instance. Dropping it lets the
    // later check show that reading the layer makes one.
    Layer_DropScriptSelf();
    b.Seek(0);
    // Element ids are not in the stream, so each loaded element must get one from this counter or
    // above. The layer's own id, 7, does come from the stream.
    const int32_t idsBefore = g_NextElementId;
    ASSERT_TRUE(CLayerManager::ReadLayer(m_dest, &b));
    EXPECT_EQ(b.BytesRemaining(), 0);
    CLayer* l = CLayerManager::GetLayerFromID(m_dest, 7);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->type, 1) << "a GUI layer loads as a room layer";
    EXPECT_STREQ(l->name, "\x04");
    EXPECT_EQ(l->depth, 300);
    EXPECT_EQ(l->xoffset, 1.5f);
    EXPECT_EQ(l->vspeed, 3.0f);
    EXPECT_EQ(l->dynamic, 1);
    EXPECT_EQ(l->shaderID, 4);
    EXPECT_EQ(l->beginScript.real, 12.0);
    EXPECT_EQ(RValue_GetKind(&l->endScript), uint32_t(VALUE_REAL));
    EXPECT_EQ(l->endScript.real, -1.0) << "a method is lost";
    EXPECT_FALSE(l->HasScriptEnd());
    EXPECT_NE(g_LayerScriptSelf, nullptr);
    // Two backgrounds, a tilemap, a sprite and a tile; the instance and text elements were never
    // written.
    EXPECT_EQ(l->elements.element_count, 5);
    int backgrounds = 0;
    for (CLayerElementBase* e = l->elements.first; e; e = e->next) {
        EXPECT_GE(e->id, idsBefore) << "new ids";
        EXPECT_EQ(e->layer, l);
        if (e->Kind() == eLayerElement_Background) {
            const CBackgroundRecord* r = static_cast<CLayerBackgroundElement*>(e)->background;
            ASSERT_NE(r, nullptr);
            ++backgrounds;
            // Either sprite is accepted because the loaded list does not keep the stream's order.
            EXPECT_TRUE(r->sprite_index == 3 || r->sprite_index == 4);
            EXPECT_EQ(r->visible, 1);
            EXPECT_EQ(r->vtiled, 1);
            EXPECT_EQ(r->xscale, 2.0f);
            EXPECT_EQ(r->blendColour, 0xFF00FF00u);
            EXPECT_EQ(r->blendAlpha, 0.5f);
            EXPECT_EQ(r->image_speed, 15.0f);
            EXPECT_EQ(r->speed_type, 1);
        } else if (e->Kind() == eLayerElement_Tilemap) {
            const auto* t = static_cast<CLayerTilemapElement*>(e);
            EXPECT_STREQ(t->name, "qv_tiles");
            ASSERT_NE(t->tiles, nullptr);
            EXPECT_EQ(t->tiles[5], 0x80000005u);
            EXPECT_EQ(t->data_mask, 0x7FFFFFF0u);
        }
    }
    EXPECT_EQ(backgrounds, 2);
    // Written again, the loaded layer gives a stream of the same size and
    // header; its elements were linked by the list rule, which reverses
    // each kind's order.
    MemoryBuffer again;
    ASSERT_TRUE(CLayerManager::WriteLayer(&again, l));
    ASSERT_EQ(again.Size(), expected.size());
    // The comparison stops before the groups, since the two backgrounds have changed places: the
    // sprite index at byte 62 would now be 4 instead of 3.
    EXPECT_EQ(std::vector<uint8_t>(again.Data(), again.Data() + 50), std::vector<uint8_t>(expected.begin(), expected.begin() + 50));
}

TEST_F(LayerStreamTest, BrokenStreamsAreRefusedWithoutAllocating)
{
    const std::vector<uint8_t> good = ExpectedStream();
    // Returns a copy of the good stream with four bytes replaced at the given offset, and the next
    // four as well if a second value is passed. INT32_MIN means no second value, so it cannot
    // itself be patched in there. The bytes are copied in host order.
    auto patched = [&good](size_t at, int32_t value, int32_t next = INT32_MIN) {
        std::vector<uint8_t> d = good;
        std::memcpy(d.data() + at, &value, 4);
        if (next != INT32_MIN) std::memcpy(d.data() + at + 4, &next, 4);
        return d;
    };
    // Offsets: the background count after the 50-byte header, the tilemap
    // count after two 52-byte backgrounds, the width after the count, the
    // tile set, "qv_tiles" and x, y.
    constexpr size_t kBackgroundCount = 50, kTilemap = 54 + 2 * 52, kWidth = kTilemap + 4 + 4 + 9 + 8;
    struct Case {
        std::string what;
        std::vector<uint8_t> data;
    };
    // Both products of 65536 and of -65536 are 2^32, which is 0 in 32 bits, so a check on the
    // truncated product would pass. Width 1000 with height 3 needs 12000 bytes of tile words, far
    // more than remain.
    std::vector<Case> cases = {
        {"a background count the bytes cannot hold", patched(kBackgroundCount, 0x7FFFFFFF)},
        {"a negative background count", patched(kBackgroundCount, -1)},
        {"a tilemap count the bytes cannot hold", patched(kTilemap, 0x40000000)},
        {"width x height past 32 bits", patched(kWidth, 65536, 65536)},
        {"width x height past 32 bits, both negative", patched(kWidth, -65536, -65536)},
        {"a width the bytes cannot hold", patched(kWidth, 1000)},
        {"no terminated name", std::vector<uint8_t>(good.begin(), good.begin() + 5)},
    };
    // The cuts fall before any data, inside the id, one byte short of the full header, inside the
    // first background, in the middle of the tilemap width, and one byte before the end.
    for (size_t cut : {size_t(0), size_t(3), size_t(49), size_t(60), kWidth + 2, good.size() - 1})
        cases.push_back({"cut at " + std::to_string(cut), std::vector<uint8_t>(good.begin(), good.begin() + cut)});
    // All cases read into the same room, so a layer or element left behind by one refused stream
    // would also fail the cases after it.
    for (const Case& c : cases) {
        MemoryBuffer b(c.data.data(), c.data.size());
        EXPECT_FALSE(CLayerManager::ReadLayer(m_dest, &b)) << c.what;
        EXPECT_EQ(m_dest->layerState.layers.count, 0) << c.what << ": nothing added";
        EXPECT_TRUE(m_dest->layerState.element_map.empty()) << c.what;
    }
    // A layer id the room already has is refused too.
    MemoryBuffer first(good.data(), good.size()), second(good.data(), good.size());
    ASSERT_TRUE(CLayerManager::ReadLayer(m_dest, &first));
    EXPECT_FALSE(CLayerManager::ReadLayer(m_dest, &second));
    EXPECT_EQ(m_dest->layerState.layers.count, 1);
}

} // namespace
