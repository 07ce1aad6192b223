// Run-time sprite records: DDS and pre-encoded frames (formats, short data
// refused, the texture keeping its own copy), the image-load event of a
// missing sprite_add_ext file (read from the event queue: scripts do not
// receive asynchronous events yet), new-slot names, and a delete that
// cancels a pending background load and never gives its index again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/JobManager.h"
#include "data/ds/DsMap.h"
#include "data/files/FileReads.h"
#include "graphics/images/PngWriter.h"
#include "data/files/FileReads.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/Bitmap.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteBuiltins.h"
#include "graphics/sprites/SpriteRuntime.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TextureLoadManager.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "tests/TempFolder.h"
#include "tests/graphics/TextureFixture.h"
#include "tests/PostedEvents.h"
#include "vm/Error.h"

namespace {

void Le32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

std::vector<uint8_t> Dds(const char* code, uint32_t dxgi, size_t blocks, uint32_t side = 8)
{
    const bool dx10 = std::string(code) == "DX10";
    std::vector<uint8_t> v(128 + (dx10 ? 20 : 0) + blocks, 0);
    memcpy(v.data(), "DDS ", 4);
    Le32(v, 4, 124);
    Le32(v, 12, side);
    Le32(v, 16, side);
    Le32(v, 76, 32);
    Le32(v, 80, 4);
    memcpy(v.data() + 84, code, 4);
    if (dx10) Le32(v, 128, dxgi);
    for (size_t i = v.size() - blocks; i < v.size(); ++i) v[i] = uint8_t(i * 7);
    return v;
}

std::string g_saveDir;

class SpriteRuntimeTest : public qvtest::GraphicsTest {
protected:
    void TearDown() override
    {
        Sprite_FreeTable();
        int32_t map, number;
        while (qvtest::TakePostedEvent(&map, &number)) {}
        DS_FreeAll();
        GraphicsTest::TearDown();
    }
};

TEST_F(SpriteRuntimeTest, EncodedFramesTakeTheirFormatAndRefuseShortData)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool loads;
        int32_t format;
    };
    std::vector<uint8_t> container(13 + 64, 0);
    Le32(container, 0, 0x5CA1AB13u);
    container[7] = 12;   // width 12 (24 bits at byte 7)
    container[10] = 4;   // height 4 (24 bits at byte 10)
    const std::vector<uint8_t> dx10 = Dds("DX10", 98, 64);
    const Case cases[] = {
        {"DXT5", Dds("DXT5", 0, 64), true, 5},
        {"DX10 BC7", Dds("DX10", 98, 64), true, 16},
        {"DX10 other", Dds("DX10", 95, 64), false, 0},
        {"DXT1", Dds("DXT1", 0, 64), false, 0},
        {"DXT5 one byte short", Dds("DXT5", 0, 63), false, 0},
        {"DX10 header cut", std::vector<uint8_t>(dx10.begin(), dx10.begin() + 140), false, 0},
        {"container", container, true, 17},
        {"container header cut", std::vector<uint8_t>(container.begin(), container.begin() + 9), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSprite s;
        s.width = 5;
        s.height = 7;
        // The caller's bytes go away as soon as the load returns.
        auto* bytes = new uint8_t[c.file.size()];
        memcpy(bytes, c.file.data(), c.file.size());
        const bool ok = s.LoadFromData(bytes, uint32_t(c.file.size()), 1, 0, false, false, 0, 0, true);
        delete[] bytes;
        EXPECT_EQ(ok, c.loads);
        if (!c.loads) continue;
        EXPECT_EQ(s.preEncodedFormat, c.format);
        EXPECT_EQ(s.frameCount, 1);
        EXPECT_EQ(s.bitmapCount, 0) << "the sprite keeps no copy of the encoded bytes";
        // The sprite keeps its size; the frame has the data's.
        EXPECT_EQ(s.width, 5);
        EXPECT_EQ(s.height, 7);
        // ... and so does its box.
        EXPECT_EQ(s.bboxLeft, 0.0f);
        EXPECT_EQ(s.bboxTop, 0.0f);
        EXPECT_EQ(s.bboxRight, 4.0f);
        EXPECT_EQ(s.bboxBottom, 6.0f);
        ASSERT_EQ(s.framePageCount, 1);
        ASSERT_NE(s.framePages[0], nullptr);
        EXPECT_EQ(s.framePages[0]->cropWidth, c.format == 17 ? 12 : 8);
        EXPECT_EQ(s.framePages[0]->cropHeight, c.format == 17 ? 4 : 8);
        ASSERT_EQ(s.ownTextureCount, 1);
        const TextureEntry* e = GR_Texture_Get(s.ownTextures[0], false, false, false, false);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->record, nullptr);
        if (c.format != 17) {
            // The texture holds the block data, not a pointer into the file.
            ASSERT_NE(e->record->cpuBuffer, nullptr);
            const std::vector<uint8_t> want = Dds(c.format == 5 ? "DXT5" : "DX10", 98, 64);
            EXPECT_EQ(memcmp(e->record->cpuBuffer, want.data() + want.size() - 64, 64), 0);
        }
    }
}

TEST_F(SpriteRuntimeTest, AMissingBackgroundLoadPostsItsEventAndTakesNoSlot)
{
    TempFolder tmp;
    g_saveDir = tmp.Path();
    GR_SetSaveDirectoryProvider([] { return g_saveDir.c_str(); });
    for (int i = 0; i < 12; ++i) Sprite_AddNew(nullptr);
    EXPECT_EQ(Sprite_AddExt("missing.png", 1, 0, 0, false), -1);
    EXPECT_EQ(Sprite_AddFile("missing.png", 1, false, false, 0, 0), -1);
    EXPECT_EQ(Sprite_TableCount(), 12);
    int32_t map = -1, number = -1;
    ASSERT_TRUE(qvtest::TakePostedEvent(&map, &number));
    EXPECT_EQ(number, 60);
    const CDS_Map* m = DsMap_Get(map);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->FindString("filename"), nullptr);
    EXPECT_EQ(std::string(m->FindString("filename")->value.str->text), "missing.png");
    ASSERT_NE(m->FindString("id"), nullptr);
    EXPECT_EQ(m->FindString("id")->value.real, -1.0);
    ASSERT_NE(m->FindString("status"), nullptr);
    EXPECT_EQ(m->FindString("status")->value.real, -3.0);
    ASSERT_NE(m->FindString("http_status"), nullptr);
    EXPECT_EQ(m->FindString("http_status")->value.real, 0.0);
    EXPECT_FALSE(qvtest::TakePostedEvent(&map, &number)) << "sprite_add posts nothing";
    EXPECT_STREQ(Sprite_GetName(Sprite_AddNew(nullptr)), "__newsprite12");
    GR_SetSaveDirectoryProvider(nullptr);
}

// A strip without an image (the decoded pixels could not be wrapped) is
// reported and leaves the sprite without frame bitmaps.
TEST_F(SpriteRuntimeTest, AStripWithoutAnImageIsReported)
{
    CSprite* s = Sprite_Get(Sprite_AddNew(nullptr));
    ASSERT_NE(s, nullptr);
    s->LoadStrip(nullptr, true, false, 3, false);
    EXPECT_TRUE(OutHas("CSprite::LoadStrip :: Unable to load sprite data\n")) << Out();
    EXPECT_EQ(s->bitmaps, nullptr);
    EXPECT_EQ(s->bitmapCount, 0);
    EXPECT_EQ(s->frameCount, 3);
    EXPECT_TRUE(s->transparent);
}

// The sprite builtins by name, as the resource rows hand them out.
BuiltinImpl SpriteBuiltin(const char* name)
{
    static std::vector<std::pair<std::string, BuiltinImpl>> rows;
    if (rows.empty())
        SpriteBuiltins_SetResourceRows([](const char* n, BuiltinImpl impl) {
            rows.emplace_back(n, impl);
            return true;
        });
    for (const auto& [n, impl] : rows)
        if (n == name) return impl;
    return nullptr;
}

// A sequence-backed sprite plays at its sequence's speed (the sequence
// stand-in answers 30 frames per second), others at what was set last.
TEST_F(SpriteRuntimeTest, SpeedsOfSequenceBackedSpritesComeFromTheSequence)
{
    const BuiltinImpl set = SpriteBuiltin("sprite_set_speed"), speed = SpriteBuiltin("sprite_get_speed"),
                      type = SpriteBuiltin("sprite_get_speed_type");
    ASSERT_TRUE(set && speed && type);
    const int32_t plain = Sprite_AddNew(nullptr), sequenced = Sprite_AddNew(nullptr);
    CSprite* s = Sprite_Get(sequenced);
    s->sequence = reinterpret_cast<CSequence*>(s); // never read by the stand-in
    for (int32_t index : {plain, sequenced}) {
        SCOPED_TRACE(index);
        RValue args[3] = {RValue_MakeReal(index), RValue_MakeReal(12.5), RValue_MakeReal(1)};
        RValue result = RValue_MakeReal(0);
        set(result, nullptr, nullptr, 3, args);
        const bool fromSequence = index == sequenced;
        speed(result, nullptr, nullptr, 1, args);
        EXPECT_EQ(result.real, fromSequence ? 30.0 : 12.5);
        type(result, nullptr, nullptr, 1, args);
        EXPECT_EQ(result.real, fromSequence ? 0.0 : 1.0);
    }
    EXPECT_EQ(s->playbackSpeed, 12.5f) << "the sprite keeps what was set";
    s->sequence = nullptr;
}

std::vector<std::string> g_reports;

// What each sprite builtin says when it refuses: a missing sprite, a
// skeleton sprite (kind 2; the stand-in makes none, so one is faked), or a
// bad argument. Reports return here, as they do when a handler goes on, so
// the lines written after a report are seen too.
TEST_F(SpriteRuntimeTest, RefusalsReportTheirOwnTexts)
{
    const int32_t bitmap = Sprite_AddNew(nullptr), skeleton = Sprite_AddNew(nullptr);
    CSprite* k = Sprite_Get(skeleton);
    ASSERT_NE(k, nullptr);
    k->kind = 2;
    k->frameCount = 1;
    k->bboxMode = 1;
    VM_SetErrorThrowHook([](const VMErrorReport& r) { g_reports.emplace_back(r.message); }, [] { return true; });
    g_VariableNameTablesExist = true;  // the hook is used once a game is loaded
    struct Restore {
        CSprite* k;
        ~Restore()
        {
            VM_SetErrorThrowHook(nullptr, nullptr);
            g_VariableNameTablesExist = false;
            k->kind = 0;
        }
    } restore {k};
    const double b = bitmap, s = skeleton, gone = 99;
    struct Case {
        const char* name;
        std::vector<double> args;
        const char* report;  // the last report, or null for none at all
        const char* debug;   // the debug output, or "" for none
        int textArg = -1;    // argument given as the text "qv.png"
    };
    const Case cases[] = {
        {"sprite_assign", {b, gone}, "Cannot assign to or from non-existing sprite", ""},
        {"sprite_merge", {gone, b}, "Cannot merge to or from non-existing sprite", ""},
        {"sprite_assign", {s, b}, "sprite_assign: not supported for skeleton based sprites - destination sprite is a skeleton sprite", ""},
        {"sprite_assign", {b, s}, "sprite_assign: not supported for skeleton based sprites - source sprite is a skeleton sprite", ""},
        {"sprite_merge", {s, b}, "sprite_merge: not supported for skeleton based sprites - destination sprite is a skeleton sprite", ""},
        {"sprite_merge", {b, s}, "sprite_merge: not supported for skeleton based sprites - source sprite is a skeleton sprite", ""},
        {"sprite_duplicate", {s}, "sprite_duplicate: not supported for skeleton based sprites", ""},
        {"sprite_save", {s, 0, 0}, "sprite_save: not supported for vector sprites", "", 2},
        {"sprite_save_strip", {s, 0}, "sprite_save_strip: not supported for vector sprites", "", 1},
        {"sprite_set_alpha_from_sprite", {s, b},
         "sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to change is a vector sprite", ""},
        {"sprite_set_alpha_from_sprite", {b, s},
         "sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to derive transparency from is a "
         "vector sprite", ""},
        {"sprite_add_from_surface", {s, 0, 0, 0, 4, 4, 0, 0},
         "sprite_add_from_surface: not supported with vector sprites", ""},
        {"sprite_set_bbox_mode", {s, 0},
         "sprite_set_bbox_mode: bboxmode_automatic cannot be set on Spine sprites (except via the IDE)", ""},
        {"sprite_collision_mask", {s, 1, 0, 0, 0, 4, 4, 1, 0},
         "sprite_collision_mask: bboxmode must be bboxmode_fullimage or bboxmode_manual for Spine sprites", ""},
        {"sprite_collision_mask", {s, 1, 2, 0, 0, 4, 4, 0, 0},
         "sprite_collision_mask: kind must be bboxkind_rectangular or bboxkind_spine for Spine sprites", ""},
        // The speed and nine-slice builtins write their own line after the reference report.
        {"sprite_set_speed", {gone, 10, 0}, "", "Sprite id 99 not found\n"},
        {"sprite_get_speed", {-1}, "", "Sprite id -1 not found\n"},
        {"sprite_get_nineslice", {gone}, "", "Sprite id 99 not found\n"},
        {"sprite_set_nineslice", {gone, -1}, "", "Sprite id 99 not found\n"},
        {"sprite_set_nineslice", {b, 5}, nullptr,
         "Invalid second argument passed to sprite_set_nineslice() - should be a nineslice object\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.args[0]));
        const BuiltinImpl f = SpriteBuiltin(c.name);
        ASSERT_NE(f, nullptr);
        std::vector<RValue> args;
        for (size_t i = 0; i < c.args.size(); ++i) {
            RValue v = RValue_MakeReal(c.args[i]);
            if (int(i) == c.textArg) RValue_SetString(&v, "qv.png");
            args.push_back(v);
        }
        g_reports.clear();
        qvtest::CapturedOutput().clear();
        RValue result = RValue_MakeReal(0);
        f(result, nullptr, nullptr, int32_t(args.size()), args.data());
        RValue_Free(&result);
        for (RValue& a : args) RValue_Free(&a);
        if (c.report == nullptr) {
            EXPECT_TRUE(g_reports.empty()) << g_reports.front();
        } else {
            ASSERT_FALSE(g_reports.empty());
            // A missing sprite is reported as an invalid reference first.
            if (*c.report) EXPECT_EQ(g_reports.back(), c.report);
            else EXPECT_NE(g_reports.back().find("invalid reference to (sprite)"), std::string::npos) << g_reports.back();
        }
        EXPECT_EQ(Out(), c.debug);
    }
    // The refused skeleton sprite kept its box settings.
    EXPECT_EQ(k->bboxMode, 1);
    EXPECT_EQ(k->kind, 2);
}

// Without an HTTP client a URL gets its slot at once and its download ends
// without data: sprite_add and sprite_replace report "status" -1,
// sprite_add_ext's request fails with -4; the slots stay empty sprites.
TEST_F(SpriteRuntimeTest, DownloadsWithoutAClientEndWithoutData)
{
    TextureLoadManager_Startup();
    SpriteRuntime_Install();
    const int32_t added = Sprite_AddFile("http://qv.example/a.png", 3, true, false, 0, 0);
    const int32_t ext = Sprite_AddExt("https://qv.example/b.png", 2, 0, 0, false);
    EXPECT_FALSE(Sprite_Replace(added, "https://qv.example/c.png", 1, false, false, 0, 0));
    ASSERT_EQ(added, 0);
    ASSERT_EQ(ext, 1);
    for (int i = 0; i < 4; ++i) g_TextureLoadManager->Update();
    struct Want {
        const char* file;
        double id, status;
    };
    for (const Want& w : {Want{"http://qv.example/a.png", 0, -1}, Want{"https://qv.example/c.png", 0, -1},
                          Want{"https://qv.example/b.png", 1, -4}}) {
        SCOPED_TRACE(w.file);
        int32_t map = -1, number = -1;
        ASSERT_TRUE(qvtest::TakePostedEvent(&map, &number));
        EXPECT_EQ(number, 60);
        const CDS_Map* m = DsMap_Get(map);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(m->FindString("filename") && m->FindString("id") && m->FindString("status") && m->FindString("http_status"));
        EXPECT_EQ(std::string(m->FindString("filename")->value.str->text), w.file);
        EXPECT_EQ(m->FindString("id")->value.real, w.id);
        EXPECT_EQ(m->FindString("status")->value.real, w.status);
        EXPECT_EQ(m->FindString("http_status")->value.real, 0.0);
    }
    int32_t map, number;
    EXPECT_FALSE(qvtest::TakePostedEvent(&map, &number));
    EXPECT_EQ(g_TextureLoadManager->RequestCount(), 0);
    for (int32_t i : {added, ext}) {
        ASSERT_NE(Sprite_Get(i), nullptr);
        EXPECT_EQ(Sprite_Get(i)->bitmapCount, 0);
    }
    TextureLoadManager_Shutdown();
}

// The image-load event of one finished request: its "status" (NaN when none).
double TakeLoadStatus(double* id = nullptr)
{
    int32_t map = -1, number = -1;
    if (!qvtest::TakePostedEvent(&map, &number) || number != 60) return std::nan("");
    const CDS_Map* m = DsMap_Get(map);
    if (!m || !m->FindString("status") || !m->FindString("id")) return std::nan("");
    if (id) *id = m->FindString("id")->value.real;
    return m->FindString("status")->value.real;
}

// Steps the manager until its requests are done (decode jobs run meanwhile).
bool StepUntilIdle()
{
    for (int i = 0; i < 2000; ++i) {
        g_TextureLoadManager->Update();
        if (g_TextureLoadManager->RequestCount() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string g_gameDir;

// Background loads with files in the save area and the game directory, and
// (unless a test takes it away) a job system for reads and decodes.
class SpriteBackgroundLoad : public SpriteRuntimeTest {
protected:
    TempFolder save, game;
    JobManager* jobs = nullptr;

    void SetUp() override
    {
        SpriteRuntimeTest::SetUp();
        g_saveDir = save.Path();
        g_gameDir = game.Path();
        GR_SetSaveDirectoryProvider([] { return g_saveDir.c_str(); });
        File_SetBundleDirectoryProvider([] { return g_gameDir.c_str(); });
        jobs = new JobManager;
        JobManagerConfig config;
        config.hardwareThreads = 3;
        jobs->Init(config);
        g_JobManager = jobs;
        TextureLoadManager_Startup();
        SpriteRuntime_Install();
    }
    void TearDown() override
    {
        TextureLoadManager_Shutdown();
        g_JobManager = nullptr;
        delete jobs;
        File_SetBundleDirectoryProvider(nullptr);
        GR_SetSaveDirectoryProvider(nullptr);
        SpriteRuntimeTest::TearDown();
    }
    static void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
};

// What a load that cannot finish posts: an empty file fails the load (-4);
// data of no known image, a decode that yields nothing, and a decode job
// that cannot start (said on the debug output, by format) fail the decode
// (-5).
TEST_F(SpriteBackgroundLoad, FailedLoadsAndDecodesPostTheirOwnStatus)
{
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 1, 2, 3};
    struct Case {
        const char* file;
        std::vector<uint8_t> bytes;
        bool jobs;
        double status;
        const char* said;
    };
    const Case cases[] = {
        {"empty.png", {}, true, -4, nullptr},
        {"text.png", {'q', 'v', 'l', ' ', 'n', 'o', 't', 'e'}, true, -5, nullptr},
        {"cut.png", png, true, -5, nullptr},
        {"cut.png", png, false, -5, "sprite_add_ext() - couldn't decompress PNG\n"},
        {"a.gif", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, false, -5, "sprite_add_ext() - couldn't decompress GIF\n"},
        {"a.qvi", {'f', 'i', 'o', 'q', 0, 0, 0, 0}, false, -5, "sprite_add_ext() - couldn't decompress QIOF\n"},
        {"a.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0}, false, -5, "sprite_add_ext() - couldn't decompress JPEG\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.jobs ? " with jobs" : " without jobs"));
        WriteBytes(g_saveDir + c.file, c.bytes);
        qvtest::CapturedOutput().clear();
        g_JobManager = c.jobs ? jobs : nullptr;
        const int32_t index = Sprite_AddExt(c.file, 1, 0, 0, false);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(StepUntilIdle());
        double id = -2;
        EXPECT_EQ(TakeLoadStatus(&id), c.status);
        EXPECT_EQ(id, double(index));
        if (c.said) EXPECT_EQ(Out(), c.said);
        else EXPECT_EQ(Out().find("couldn't decompress"), std::string::npos) << Out();
    }
    g_JobManager = jobs;
}

// A decoded strip (from the save area, or read on a job from the game
// directory) becomes one page entry per frame, trimmed to its opaque pixels
// with the full frame size kept as the original size.
TEST_F(SpriteBackgroundLoad, DecodedFramesAreTrimmedToTheirOpaquePixels)
{
    // 8 x 4 in two frames: frame 0 opaque at (1,1)-(2,2), frame 1 at (6,0)-(6,3).
    std::vector<uint32_t> px(8 * 4, 0);
    for (int y : {1, 2})
        for (int x : {1, 2}) px[size_t(y * 8 + x)] = 0xFF0000FFu;
    for (int y = 0; y < 4; ++y) px[size_t(y * 8 + 6)] = 0xFF00FF00u;
    ASSERT_TRUE(write_png_file("strip.png", reinterpret_cast<const uint8_t*>(px.data()), 8, 4));
    for (const std::string& dir : {g_saveDir, g_gameDir}) {
        for (bool prefetch : {false, true}) {
            SCOPED_TRACE(dir + (prefetch ? " prefetched" : ""));
            std::filesystem::copy_file(g_saveDir + "strip.png", dir + "trim.png");
            const int32_t index = Sprite_AddExt("trim.png", 2, 1, 2, prefetch);
            ASSERT_GE(index, 0);
            ASSERT_TRUE(StepUntilIdle());
            EXPECT_EQ(TakeLoadStatus(), 0.0);
            const CSprite* s = Sprite_Get(index);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->frameCount, 2);
            EXPECT_EQ(s->width, 4);
            EXPECT_EQ(s->height, 4);
            EXPECT_EQ(s->originX, 1);
            EXPECT_EQ(s->originY, 2);
            ASSERT_EQ(s->framePageCount, 2);
            const TPE& a = *s->framePages[0];
            const TPE& b = *s->framePages[1];
            EXPECT_EQ((std::vector<int>{a.x, a.y, a.width, a.height, a.xOffset, a.yOffset, a.untrimmedWidth, a.untrimmedHeight}),
                      (std::vector<int>{1, 1, 2, 2, 1, 1, 4, 4}));
            EXPECT_EQ((std::vector<int>{b.x, b.y, b.width, b.height, b.xOffset, b.yOffset, b.untrimmedWidth, b.untrimmedHeight}),
                      (std::vector<int>{6, 0, 1, 4, 2, 0, 4, 4}));
            ASSERT_EQ(s->ownTextureCount, 1);
            EXPECT_EQ(a.page, s->ownTextures[0]);
            EXPECT_EQ((std::vector<float>{s->bboxLeft, s->bboxRight, s->bboxTop, s->bboxBottom}),
                      (std::vector<float>{1, 2, 0, 3}));
            std::filesystem::remove(dir + "trim.png");
        }
    }
}

// Merging into a sprite that draws from textures only (a background load)
// copies the source's textures and scales its page entries to the
// destination's size; an entry on a texture the source does not own is
// reported and keeps no texture.
TEST_F(SpriteBackgroundLoad, MergingIntoATextureOnlySpriteScalesTheSourceEntries)
{
    std::vector<uint32_t> px(8 * 4, 0xFF0000FFu);
    ASSERT_TRUE(write_png_file("strip.png", reinterpret_cast<const uint8_t*>(px.data()), 8, 4));
    ASSERT_TRUE(write_png_file("small.png", reinterpret_cast<const uint8_t*>(px.data()), 2, 2));
    const int32_t dest = Sprite_AddExt("strip.png", 2, 0, 0, true);
    ASSERT_TRUE(StepUntilIdle());
    EXPECT_EQ(TakeLoadStatus(), 0.0);
    const int32_t small = Sprite_AddFile("small.png", 1, false, false, 0, 0);
    ASSERT_GE(small, 0);
    // A source whose only entry lies on a texture it does not own.
    const int32_t foreign = Sprite_AddNew(nullptr);
    CSprite* f = Sprite_Get(foreign);
    const int32_t elsewhere = GR_Texture_CreateFromPixels(2, 2, reinterpret_cast<const uint8_t*>(px.data()), 16, 6, 0);
    f->frameCount = 1;
    f->width = f->height = 4;
    f->framePages = new TPE*[1]{new TPE{0, 0, 4, 4, 1, 1, 4, 4, 4, 4, int16_t(elsewhere)}};
    TexturePage_Register(f->framePages[0]);
    f->framePageCount = f->ownedPageCount = 1;
    f->ownsPages = 1;
    CSprite* d = Sprite_Get(dest);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->bitmapCount, 0);
    qvtest::CapturedOutput().clear();
    d->AddFromSprite(*Sprite_Get(small));
    d->AddFromSprite(*f);
    EXPECT_EQ(Out(), "CSprite::AddFromSprite() Error duplicating TPE data for sprite " + std::to_string(foreign) + "\n");
    EXPECT_EQ(d->frameCount, 4);
    ASSERT_EQ(d->framePageCount, 4);
    EXPECT_EQ(d->bitmapCount, 0);
    EXPECT_EQ(d->width, 4);
    // 2 x 2 into 4 x 4: offsets and crop sizes doubled, on a copy of the texture.
    const TPE& scaled = *d->framePages[2];
    EXPECT_EQ((std::vector<int>{scaled.xOffset, scaled.yOffset, scaled.cropWidth, scaled.cropHeight}),
              (std::vector<int>{0, 0, 4, 4}));
    const CSprite* src = Sprite_Get(small);
    ASSERT_EQ(src->ownTextureCount, 1);
    EXPECT_NE(scaled.page, src->ownTextures[0]);
    EXPECT_NE(std::find(d->ownTextures, d->ownTextures + d->ownTextureCount, scaled.page), d->ownTextures + d->ownTextureCount);
    // 4 x 4 into 4 x 4: unscaled, no texture.
    const TPE& lost = *d->framePages[3];
    EXPECT_EQ((std::vector<int>{lost.xOffset, lost.yOffset, lost.cropWidth, lost.cropHeight, lost.page}),
              (std::vector<int>{1, 1, 4, 4, -1}));
    EXPECT_TRUE(d->ownsPages);
    EXPECT_EQ(d->ownedPageCount, 4);

    // Scaled past what an entry holds, offsets and crops stop at its limits.
    d->width = 40000;
    f->framePages[0]->xOffset = -4;
    d->AddFromSprite(*f);
    ASSERT_EQ(d->framePageCount, 5);
    const TPE& wide = *d->framePages[4];
    EXPECT_EQ((std::vector<int>{wide.xOffset, wide.cropWidth, wide.yOffset, wide.cropHeight}),
              (std::vector<int>{-32768, 32767, 1, 4}));
}

// A sprite drawn from its texture only (sprite_add_ext) has no pixels for
// sprite_set_alpha_from_sprite to change: it is left as it is, said on the
// debug output, in either role. Between sprites with pixels a white source
// leaves the alpha alone and a darker one lowers it.
TEST_F(SpriteBackgroundLoad, AlphaFromSpriteKeepsATextureOnlySpriteWhole)
{
    std::vector<uint32_t> px(4 * 4, 0xFF0000FFu), white(4 * 4, 0xFFFFFFFFu), grey(4 * 4, 0xFF333333u);
    ASSERT_TRUE(write_png_file("red.png", reinterpret_cast<const uint8_t*>(px.data()), 4, 4));
    ASSERT_TRUE(write_png_file("white.png", reinterpret_cast<const uint8_t*>(white.data()), 4, 4));
    ASSERT_TRUE(write_png_file("grey.png", reinterpret_cast<const uint8_t*>(grey.data()), 4, 4));
    const int32_t ext = Sprite_AddExt("red.png", 1, 0, 0, false);
    ASSERT_TRUE(StepUntilIdle());
    EXPECT_EQ(TakeLoadStatus(), 0.0);
    const int32_t w = Sprite_AddFile("white.png", 1, false, false, 0, 0);
    const int32_t g = Sprite_AddFile("grey.png", 1, false, false, 0, 0);
    const int32_t red = Sprite_AddFile("red.png", 1, false, false, 0, 0);
    ASSERT_TRUE(ext >= 0 && w >= 0 && g >= 0 && red >= 0);
    CSprite* d = Sprite_Get(ext);
    ASSERT_EQ(d->framePageCount, 1);
    const TPE before = *d->framePages[0];
    const int32_t texture = d->ownTextureCount > 0 ? d->ownTextures[0] : -1;
    qvtest::CapturedOutput().clear();
    d->SetAlphaFromSprite(*Sprite_Get(w));
    EXPECT_EQ(Out(), "sprite_set_alpha_from_sprite() - sprite " + std::to_string(ext) +
                         " holds no pixels to change, nothing done\n");
    ASSERT_EQ(d->framePageCount, 1);
    EXPECT_EQ(memcmp(d->framePages[0], &before, sizeof before), 0);
    ASSERT_EQ(d->ownTextureCount, 1);
    EXPECT_EQ(d->ownTextures[0], texture);
    // As the source, too: the destination keeps its pixels.
    CSprite* r = Sprite_Get(red);
    r->SetAlphaFromSprite(*d);
    EXPECT_EQ(r->bitmaps[0]->pixels[5], 0xFF0000FFu);

    r->SetAlphaFromSprite(*Sprite_Get(w));
    EXPECT_EQ(r->bitmaps[0]->pixels[5], 0xFF0000FFu);
    r->SetAlphaFromSprite(*Sprite_Get(g));
    EXPECT_EQ(r->bitmaps[0]->pixels[5], 0x330000FFu);
}

// Skeleton files go to the skeleton loader; without a skeleton runtime it
// makes none: sprite_add reads the file as an image (and fails), and
// sprite_add_ext's request fails its load (it is never read as an image).
TEST_F(SpriteBackgroundLoad, SkeletonFilesWithoutASkeletonRuntimeFailTheirLoad)
{
    std::ofstream(g_saveDir + "hero.JSON") << "{\"skeleton\": {}}";
    EXPECT_EQ(Sprite_AddFile("hero.JSON", 1, false, false, 0, 0), -1);
    const int32_t index = Sprite_AddExt("hero.JSON", 1, 0, 0, false);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(StepUntilIdle());
    EXPECT_EQ(TakeLoadStatus(), -4.0);
    EXPECT_EQ(Sprite_Get(index)->kind, kSpriteBitmap);
}

TEST_F(SpriteBackgroundLoad, DeletingASpriteCancelsItsPendingLoadAndItsIndexIsNeverReused)
{
    std::vector<uint32_t> px(16 * 16, 0xFFFFFFFFu);
    ASSERT_TRUE(write_png_file("qv.png", reinterpret_cast<const uint8_t*>(px.data()), 16, 16));
    const int32_t index = Sprite_AddExt("qv.png", 1, 0, 0, false);
    ASSERT_GE(index, 0);
    ASSERT_EQ(g_TextureLoadManager->RequestCount(), 1);
    EXPECT_TRUE(Sprite_Delete(index));
    EXPECT_FALSE(Sprite_Delete(index));
    ASSERT_TRUE(StepUntilIdle());
    int32_t map, number;
    EXPECT_FALSE(qvtest::TakePostedEvent(&map, &number)) << "a cancelled load reports nothing";
    EXPECT_EQ(Sprite_Get(index), nullptr);
    EXPECT_EQ(Sprite_AddNew(nullptr), index + 1);
    // Loads still decoding when the manager goes: it waits for their jobs,
    // which read the requests' bytes.
    for (int i = 0; i < 8; ++i) ASSERT_GE(Sprite_AddExt("qv.png", 1, 0, 0, i % 2 == 0), 0);
    TextureLoadManager_Shutdown();
}

} // namespace
