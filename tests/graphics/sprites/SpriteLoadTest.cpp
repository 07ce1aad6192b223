// The SPRT chunk as the writer makes it, read into the sprite table: every
// record layout, the box and masks as stored, the kinds handed to their
// services, the defaults, and the faults that refuse the chunk.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteMasks.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TexturePageEntries.h"
#include "gamedata/GameData.h"
#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/VectorChunk.h"
#include "vm/GC.h"
#include "vm/ScriptObject.h"

using namespace qvgame;

namespace {

std::string g_Out;

// An 8 x 8 frame with an opaque block (x0..x1, y0..y1) of one colour.
SpriteImage Block(int x0, int y0, int x1, int y1, uint32_t rgba = 0xFF336699u)
{
    SpriteImage f{8, 8, std::vector<uint8_t>(8 * 8 * 4, 0)};
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) memcpy(&f.rgba[(size_t(y) * 8 + x) * 4], &rgba, 4);
    return f;
}

class SpriteLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Out.clear();
        Output::SetCaptureEnabled(false);
        Output::SetStdoutSink([](const char* t, size_t n) { g_Out.append(t, n); });
    }
    void TearDown() override
    {
        Sprite_FreeTable();
        m_data.Close();
        Output::SetStdoutSink(nullptr);
    }
    // Builds the game and reads its SPRT chunk; the error text when refused.
    bool Load(GameWriter& game, std::string* error = nullptr)
    {
        std::vector<std::string> errors;
        m_file.clear();
        EXPECT_TRUE(game.Build(m_file, errors)) << (errors.empty() ? "" : errors[0]);
        m_data.Close();
        EXPECT_EQ(m_data.Open(m_file.data(), uint32_t(m_file.size())), GameData::Status::Ok);
        const GameChunk* c = m_data.Find(ChunkTag("SPRT"));
        EXPECT_NE(c, nullptr);
        if (!c) return false;
        m_chunk = *c;
        std::string why;
        SpriteChunk chunk{m_data.Base(), m_data.Size(), c->body, c->length, {}};
        if (const GameChunk* tpag = m_data.Find(ChunkTag("TPAG")))
            chunk.pageEntries = TexturePage_EntryOffsets(m_data.Base() + tpag->body, tpag->length);
        const bool ok = Sprite_Load(chunk, &why);
        if (error) *error = why;
        return ok;
    }
    static GameSprite Two(const std::string& name)
    {
        GameSprite s;
        s.name = name;
        s.originX = 3;
        s.originY = 5;
        s.frames = {Block(1, 2, 4, 6), Block(2, 1, 6, 3)};
        s.bbox = std::array<int32_t, 4>{1, 1, 6, 6};
        return s;
    }
    // The file offset of a sprite's record.
    uint32_t RecordOf(int i) const
    {
        uint32_t at;
        memcpy(&at, m_file.data() + m_chunk.body + 4 + 4 * i, 4);
        return at;
    }

    std::vector<uint8_t> m_file;
    GameData m_data;
    GameChunk m_chunk;
};

TEST_F(SpriteLoadTest, EveryLayoutReadsTheSameBitmapSprite)
{
    struct Layout { const char* layout; int version; };
    const Layout layouts[] = {{"count", 0}, {"zero", 0}, {"versioned", 1}, {"versioned", 2}, {"versioned", 3}};
    GameWriter game;
    std::vector<std::string> errors;
    for (const Layout& l : layouts) {
        GameSprite s = Two(std::string("spr_") + l.layout + std::to_string(l.version));
        s.layout = l.layout;
        s.version = l.version;
        s.speed = 12.5f;
        s.speedType = 1;
        s.collisionKind = 2;
        s.bboxMode = 2;
        s.transparent = false;
        s.preload = false;
        ASSERT_TRUE(AddSprite(game, s, errors));
    }
    ASSERT_TRUE(Load(game));
    ASSERT_EQ(Sprite_TableCount(), 5);
    const auto mask0 = SpriteMaskFromAlpha(Block(1, 2, 4, 6), {1, 1, 6, 6}, false);
    for (int i = 0; i < 5; ++i) {
        const CSprite* s = Sprite_Get(i);
        ASSERT_NE(s, nullptr) << i;
        SCOPED_TRACE(s->name);
        EXPECT_EQ(s->index, i);
        EXPECT_EQ(Sprite_Find(s->name), i);
        EXPECT_EQ(s->kind, kSpriteBitmap);
        EXPECT_EQ(s->frameCount, 2);
        EXPECT_EQ(Sprite_GetFrameCount(i), 2);
        EXPECT_EQ(s->width, 8);
        EXPECT_EQ(s->height, 8);
        EXPECT_EQ(s->originX, 3);
        EXPECT_EQ(s->originY, 5);
        EXPECT_EQ(s->bboxLeft, 1.0f);
        EXPECT_EQ(s->bboxTop, 1.0f);
        EXPECT_EQ(s->bboxRight, 6.0f);
        EXPECT_EQ(s->bboxBottom, 6.0f);
        EXPECT_EQ(s->bboxMode, 2);
        EXPECT_EQ(s->collisionKind, 2);
        EXPECT_EQ(s->transparent, 0);
        EXPECT_EQ(s->smooth, 0);
        EXPECT_EQ(s->preload, 0);
        EXPECT_EQ(s->fromGameData, 1);
        // Corner distances from (3, 5): sqrt(5^2 + 5^2) = 7.07 rounds up.
        EXPECT_EQ(s->boundingRadius, 8);
        ASSERT_NE(s->framePages, nullptr);
        EXPECT_EQ(s->framePages[1]->x, s->framePages[0]->width + 1);
        EXPECT_EQ(s->framePages[0]->untrimmedWidth, 8);
        // Two masks of 6 rows of one byte, one per frame.
        EXPECT_EQ(s->fileMaskCount, 2);
        EXPECT_EQ(s->separateMasks, 1);
        EXPECT_EQ(s->MaskBytes(), 6);
        ASSERT_NE(s->fileMasks, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(s->FileMask(0), s->FileMask(0) + 6), mask0);
        EXPECT_EQ(s->FileMask(1), s->fileMasks + 6);
        const bool versioned = i >= 2;
        EXPECT_EQ(s->playbackSpeed, versioned ? 12.5f : 30.0f);
        EXPECT_EQ(s->playbackSpeedType, versioned ? 1 : 0);
    }
    EXPECT_STREQ(Sprite_GetName(4), "spr_versioned3");
    EXPECT_STREQ(Sprite_GetName(5), "<undefined>");
    EXPECT_STREQ(Sprite_GetName(-1), "<undefined>");
    EXPECT_EQ(Sprite_GetFrameCount(9), 0);
}

TEST_F(SpriteLoadTest, MasksAreSeparateOnlyWhenThereIsOnePerFrame)
{
    GameWriter game;
    std::vector<std::string> errors;
    GameSprite shared = Two("sprShared");
    shared.frames.push_back(Block(0, 0, 7, 7));
    shared.maskMode = "shared";
    GameSprite none = Two("sprNone");
    none.maskMode = "none";
    GameSprite given = Two("sprGiven");
    given.maskMode = "given";
    given.bbox = std::array<int32_t, 4>{0, 0, 9, 1}; // two rows of two bytes
    given.masks = {{0x85, 0x02, 0xFF, 0xC0}};
    GameSprite missing;
    missing.missing = true;
    for (GameSprite* s : {&shared, &none, &given, &missing}) ASSERT_TRUE(AddSprite(game, *s, errors));
    ASSERT_TRUE(Load(game));
    const CSprite* a = Sprite_Get(0);
    EXPECT_EQ(a->fileMaskCount, 1);
    EXPECT_EQ(a->separateMasks, 0);
    EXPECT_EQ(a->FileMask(2), a->fileMasks);
    const CSprite* b = Sprite_Get(1);
    EXPECT_EQ(b->fileMaskCount, 0);
    EXPECT_EQ(b->fileMasks, nullptr);
    EXPECT_EQ(b->FileMask(0), nullptr);
    const CSprite* c = Sprite_Get(2);
    ASSERT_EQ(c->MaskBytes(), 4);
    EXPECT_EQ(c->separateMasks, 0); // one mask, two frames
    EXPECT_EQ(std::vector<uint8_t>(c->fileMasks, c->fileMasks + 4), std::vector<uint8_t>({0x85, 0x02, 0xFF, 0xC0}));
    // The empty slot.
    EXPECT_EQ(Sprite_Get(3), nullptr);
    EXPECT_STREQ(Sprite_GetName(3), "<undefined>");
    EXPECT_EQ(Sprite_GetFrameCount(3), 0);
    EXPECT_EQ(Sprite_TableCount(), 4);

    // Freeing forgets the stored masks and restores the defaults.
    CSprite* s = Sprite_Get(0);
    s->Free();
    EXPECT_EQ(s->fileMasks, nullptr);
    EXPECT_EQ(s->fileMaskCount, 0);
    EXPECT_EQ(s->framePages, nullptr);
    EXPECT_EQ(s->width, 1);
    EXPECT_EQ(s->collisionKind, 1);
    EXPECT_EQ(s->name, nullptr);
    EXPECT_EQ(s->fromGameData, 1); // kept
}

TEST_F(SpriteLoadTest, OtherKindsGoToTheirServices)
{
    GameWriter game;
    std::vector<std::string> errors;
    GameSprite skeleton;
    skeleton.name = "sprQVSkeleton";
    skeleton.layout = "versioned";
    skeleton.kind = 2;
    // Format 3, one unread word, JSON 4 bytes, atlas 4 bytes, 1 texture, then the data.
    skeleton.kindBlock = {3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, '{', '}', ' ', ' ', 'a', 't', 'l', 's'};
    GameSprite vector;
    vector.name = "sprQVVector";
    vector.kind = 1;
    vector.version = 2;
    VectorDesc empty;
    vector.kindBlock = {8, 0, 0, 0};
    const std::vector<uint8_t> kind1 = VectorBlock_Kind1(empty);
    vector.kindBlock.insert(vector.kindBlock.end(), kind1.begin(), kind1.end());
    vector.kindHasPageList = true;
    vector.sequence = std::vector<uint8_t>(16, 0);
    GameSprite frames;
    frames.name = "sprQVFrames";
    frames.kind = 3;
    frames.version = 3;
    frames.kindBlock = {0, 0, 0, 0};
    empty.shapes.resize(1);
    const std::vector<uint8_t> kind3 = VectorBlock_Kind3(empty, 0);
    frames.kindBlock.insert(frames.kindBlock.end(), kind3.begin(), kind3.end());
    frames.nineSlice = std::array<int32_t, 10>{2, 2, 2, 2, 1, 0, 0, 0, 0, 0};
    GameSprite sequenced = Two("sprQVSequenced");
    sequenced.layout = "versioned";
    sequenced.version = 2;
    sequenced.speed = 7;
    sequenced.sequence = std::vector<uint8_t>(16, 0);
    for (GameSprite* s : {&skeleton, &vector, &frames, &sequenced}) ASSERT_TRUE(AddSprite(game, *s, errors));
    ASSERT_TRUE(Load(game));

    const CSprite* k = Sprite_Get(0);
    EXPECT_EQ(k->kind, kSpriteSkeleton);
    EXPECT_EQ(k->frameCount, 2147483647);
    EXPECT_EQ(k->skeleton, nullptr); // no skeleton runtime: the report below
    const std::string bangs(77, '!');
    const std::string report = bangs + "\n" + bangs + "\nSpine Error Detected: sprQVSkeleton - " +
                               "skeletal animation is not available\n" + bangs + "\n" + bangs + "\n";
    EXPECT_EQ(g_Out, report);
    EXPECT_EQ(Sprite_GetFrameCount(0), 1); // without skeleton data
    const CSprite* v = Sprite_Get(1);
    EXPECT_EQ(v->kind, kSpriteVector);
    EXPECT_EQ(v->GetTexture(0), -1);
    EXPECT_EQ(v->sequence, nullptr);
    EXPECT_EQ(Sprite_Get(2)->kind, kSpriteVectorFrames);
    // The sequence service makes nothing yet: origin and speed stay the header's.
    const CSprite* q = Sprite_Get(3);
    EXPECT_EQ(q->originX, 3);
    EXPECT_EQ(q->originY, 5);
    EXPECT_EQ(q->playbackSpeed, 7.0f);
    EXPECT_EQ(q->frameCount, 2);
}

TEST_F(SpriteLoadTest, FramesAreLookedUpWrappedAndWrapPositiveWraps)
{
    GameWriter game;
    std::vector<std::string> errors;
    GameSprite s = Two("sprQVFour");
    s.frames = {Block(0, 0, 1, 1), Block(0, 0, 2, 2), Block(0, 0, 3, 3), Block(0, 0, 4, 4)};
    s.maskMode = "none";
    ASSERT_TRUE(AddSprite(game, s, errors));
    ASSERT_TRUE(Load(game));
    const CSprite* sp = Sprite_Get(0);
    auto handle = [&](int f) { return int64_t(reinterpret_cast<uintptr_t>(sp->framePages[f])); };
    EXPECT_EQ(sp->GetTexture(-1), handle(3));
    EXPECT_EQ(sp->GetTexture(9), handle(1));
    EXPECT_EQ(sp->GetTexture(-8), handle(0));
    struct W { float x, m, want; };
    for (W w : {W{-1, 4, 3}, W{5, 4, 1}, W{2, 0, 2}, W{-2.5f, 4, 1.5f}, W{3.5f, 4, 3.5f}, W{-7, -3, -7}})
        EXPECT_EQ(Math_WrapPositive(w.x, w.m), w.want) << w.x << " " << w.m;
}

// The sequence code lives above the sprites: a double of its services makes
// an object of the sequence kind with an origin, from any record.
struct DoubleSequence : CScriptObject {
    DoubleSequence()
    {
        Register();
        objectKind = OBJECT_KIND_SEQUENCE;
    }
    void Free(bool keepMap) override
    {
        CScriptObject::Free(keepMap);
        delete this;
    }
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override
    {
        CScriptObject::ThreadFree(keepMap, releaseList);
        delete this;
    }
};

struct SequenceServicesDouble {
    SequenceServicesDouble()
    {
        g_SpriteSequenceServices.loadFromChunk = [](const uint8_t*, uint64_t, uint64_t, uint64_t) {
            return reinterpret_cast<CSequence*>(static_cast<CScriptObject*>(new DoubleSequence()));
        };
        g_SpriteSequenceServices.origin = [](const CSequence*, float* x, float* y) { *x = 6.9f, *y = -2.5f; };
        g_SpriteSequenceServices.object = [](CSequence* s) { return reinterpret_cast<CScriptObject*>(s); };
    }
    ~SequenceServicesDouble() { g_SpriteSequenceServices = SpriteSequenceServices{}; }
};

// A sequence the service makes is rooted while its sprite holds it; the
// sprite takes its origin from it, truncated.
TEST_F(SpriteLoadTest, ALoadedSequenceIsRootedUntilTheSpriteIsFreed)
{
    GC_SetMainThread();
    GC_Reset();
    GC_Enable(true);
    GameWriter game;
    std::vector<std::string> errors;
    GameSprite sequenced = Two("sprQVSequenced");
    sequenced.layout = "versioned";
    sequenced.version = 2;
    sequenced.sequence = std::vector<uint8_t>(16, 0);
    ASSERT_TRUE(AddSprite(game, sequenced, errors));
    SequenceServicesDouble services;
    const bool loaded = Load(game);
    ASSERT_TRUE(loaded);
    CSprite* s = Sprite_Get(0);
    ASSERT_NE(s->sequence, nullptr);
    CScriptObject* o = Sequence_Object(s->sequence);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(GCRoots_Contains(o));
    EXPECT_EQ(s->originX, 6);
    EXPECT_EQ(s->originY, -2);
    s->Free();
    EXPECT_EQ(s->sequence, nullptr);
    EXPECT_FALSE(GCRoots_Contains(o));
    GC_CollectAll(); // frees it: LeakSanitizer would report it otherwise
}

// Loading over a table already filled: every slot holds the new chunk's
// record or nothing, slots past the new count go, and no earlier name is
// still found.
TEST_F(SpriteLoadTest, LoadingAgainReplacesEverySlot)
{
    GameWriter first;
    std::vector<std::string> errors;
    for (const char* n : {"sprQVA", "sprQVB", "sprQVC"}) ASSERT_TRUE(AddSprite(first, Two(n), errors));
    ASSERT_TRUE(Load(first));
    Sprite_Add(new CSprite(), "sprQVRunTime");
    ASSERT_EQ(Sprite_TableCount(), 4);
    GameWriter second;
    GameSprite missing;
    missing.missing = true;
    ASSERT_TRUE(AddSprite(second, missing, errors));
    ASSERT_TRUE(AddSprite(second, Two("sprQVD"), errors));
    ASSERT_TRUE(Load(second));
    EXPECT_EQ(Sprite_TableCount(), 2);
    EXPECT_EQ(Sprite_Get(0), nullptr);
    EXPECT_STREQ(Sprite_GetName(0), "<undefined>");
    EXPECT_EQ(Sprite_Find("sprQVD"), 1);
    for (const char* gone : {"sprQVA", "sprQVB", "sprQVC", "sprQVRunTime"}) EXPECT_EQ(Sprite_Find(gone), -1) << gone;
}

// A copy of a game-data sprite shares its page entries but not the masks
// stored in the file: without bitmaps it has no mask and is solid.
TEST_F(SpriteLoadTest, ACopyOfAGameDataSpriteHasNoMasks)
{
    GameWriter game;
    std::vector<std::string> errors;
    ASSERT_TRUE(AddSprite(game, Two("sprQVSource"), errors));
    ASSERT_TRUE(Load(game));
    const CSprite* src = Sprite_Get(0);
    ASSERT_NE(src->fileMasks, nullptr);
    CSprite copy;
    copy.Assign(*src);
    ASSERT_EQ(copy.frameCount, 2);
    ASSERT_NE(copy.framePages, nullptr);
    EXPECT_EQ(copy.framePages[1], src->framePages[1]);
    EXPECT_FALSE(copy.ownsPages);
    EXPECT_EQ(copy.fileMasks, nullptr);
    EXPECT_EQ(copy.fileMaskCount, 0);
    EXPECT_FALSE(copy.hasGeneratedMasks);
    MaskView m;
    EXPECT_FALSE(copy.GetMaskData(0, &m));
    // (6, 6) lies in the box but is clear in frame 0 (opaque 1..4 x 2..6).
    EXPECT_FALSE(src->PreciseCollisionPoint(0, 3, 5, 1, 1, 0, 6.5f, 6.5f));
    EXPECT_TRUE(copy.PreciseCollisionPoint(0, 3, 5, 1, 1, 0, 6.5f, 6.5f));
}

// Header numbers no frame can have still load, and nothing derived from
// them overflows.
TEST_F(SpriteLoadTest, HostileHeaderNumbersLoadWithoutOverflow)
{
    GameWriter game;
    std::vector<std::string> errors;
    GameSprite s = Two("sprQVHuge");
    s.maskMode = "none";
    ASSERT_TRUE(AddSprite(game, s, errors));
    GameSprite& w = game.sprites.sprites[0];
    w.words[12] = 0x80000000u; // left
    w.words[16] = 0x7FFFFFFFu; // right
    w.words[20] = 0x7FFFFFFFu; // bottom
    w.words[24] = 0x80000000u; // top
    w.words[48] = 0x80000000u; // origin x
    w.words[52] = 0x7FFFFFFFu; // origin y
    w.words[4] = 0x7FFFFFFFu;  // width
    ASSERT_TRUE(Load(game));
    const CSprite* sp = Sprite_Get(0);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->MaskBytes(), INT32_MAX);
    EXPECT_EQ(sp->boundingRadius, INT32_MAX);
    EXPECT_EQ(sp->fileMasks, nullptr);
}

// Faults written into an otherwise sound chunk; each refuses it.
TEST_F(SpriteLoadTest, BrokenRecordsRefuseTheChunk)
{
    struct Broken { const char* name; void (*apply)(GameWriter&); const char* says; };
    const Broken cases[] = {
        {"count", [](GameWriter& g) { g.sprites.countWord = 0x40000000u; }, "sprite list"},
        {"record outside", [](GameWriter& g) { g.sprites.sprites[0].offsetWord = 0x7FFFFFF0u; }, "does not fit"},
        {"frame count", [](GameWriter& g) { g.sprites.sprites[0].words[56] = 0x10000000u; }, "page-entry list"},
        {"negative frames", [](GameWriter& g) { g.sprites.sprites[0].words[56] = 0xFFFFFFF0u; }, "page-entry list"},
        {"page outside", [](GameWriter& g) { g.sprites.sprites[0].words[60] = 0xFFFFFFF0u; }, "outside the file"},
        // Inside the file but not a TPAG entry (the file header): drawing
        // would read and the page reader rewrite whatever lies there.
        {"page not an entry", [](GameWriter& g) { g.sprites.sprites[0].words[60] = 8; }, "not an entry"},
        {"mask count", [](GameWriter& g) { g.sprites.sprites[0].words[68] = 3; }, "masks"},
        {"negative masks", [](GameWriter& g) { g.sprites.sprites[0].words[68] = 0xFFFFFFFFu; }, "mask count"},
        // A box whose masks would pass the end of the chunk.
        {"box", [](GameWriter& g) { g.sprites.sprites[0].words[16] = 30000; }, "masks"},
        {"name", [](GameWriter& g) { g.sprites.sprites[0].words[0] = 0xFFFFFF00u; }, "name"},
        {"zero layout count", [](GameWriter& g) {
             g.sprites.sprites[0].words[56] = 0;
             g.sprites.sprites[0].words[60] = 0x20000000u;
         }, "page-entry list"},
    };
    for (const Broken& c : cases) {
        GameWriter game;
        std::vector<std::string> errors;
        GameSprite s = Two("sprQVBroken");
        ASSERT_TRUE(AddSprite(game, s, errors));
        c.apply(game);
        std::string why;
        EXPECT_FALSE(Load(game, &why)) << c.name;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(Sprite_TableCount(), 0) << c.name;
    }
}

} // namespace
