// The texture load manager and texture groups on the recording device:
// page loads stepped frame by frame from files written at test time, group
// loads, cancelling, and the TGIN reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Platform/JobManager.h"
#include "data/ds/DsMap.h"
#include "data/files/FileReads.h"
#include "graphics/images/PngWriter.h"
#include "data/files/FileReads.h"
#include "graphics/images/PngWriter.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TextureLoadManager.h"
#include "graphics/textures/TexturePageReader.h"
#include "runner/LoadGameData.h"
#include "tests/TempFolder.h"
#include "tests/graphics/TextureFixture.h"
#include "tools/qvgame/GameWriter.h"
#include "tests/PostedEvents.h"
#include "graphics/textures/TextureBuiltins.h"
#include "runner/CommandLine.h"
#include "vm/Builtins.h"

using namespace qvtest;

namespace {

std::string s_gameDir, s_saveDir;
const char* GameDir() { return s_gameDir.c_str(); }
const char* SaveDir() { return s_saveDir.c_str(); }

// A raw rgba8 image the device's decoder reads itself.
std::vector<uint8_t> Raw(int32_t w, int32_t h, uint32_t colour = 0xFF0000FFu)
{
    std::vector<uint8_t> b(16 + size_t(w) * size_t(h) * 4);
    memcpy(b.data(), "RAW ", 4);
    memcpy(b.data() + 4, &w, 4);
    memcpy(b.data() + 8, &h, 4);
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) memcpy(b.data() + 16 + 4 * i, &colour, 4);
    return b;
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A game-data image holding one TGIN body: texts, lists, group records.
struct Tgin {
    std::vector<uint8_t> f = std::vector<uint8_t>(8, 0);
    uint32_t U32(uint32_t v)
    {
        const uint32_t at = uint32_t(f.size());
        f.insert(f.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
        return at;
    }
    uint32_t Text(const char* s)
    {
        if (!s) return 0;
        U32(uint32_t(strlen(s)));
        const uint32_t at = uint32_t(f.size());
        f.insert(f.end(), s, s + strlen(s) + 1);
        return at;
    }
    uint32_t List(const std::vector<int32_t>& v)
    {
        const uint32_t at = U32(uint32_t(v.size()));
        for (int32_t x : v) U32(uint32_t(x));
        return at;
    }
    uint32_t Group(const char* name, const char* dir, const char* ext, int32_t type, const std::vector<int32_t>& pages)
    {
        const uint32_t n = Text(name), d = Text(dir), e = Text(ext), t = List(pages), s = List({}), fo = List({}),
                       ts = List({});
        const uint32_t at = U32(n);
        for (uint32_t v : {d, e, uint32_t(type), t, s, fo, ts}) U32(v);
        return at;
    }
    uint32_t body = 0;
    void Body(int32_t version, const std::vector<uint32_t>& groups)
    {
        body = U32(uint32_t(version));
        U32(uint32_t(groups.size()));
        for (uint32_t g : groups) U32(g);
    }
    bool Load(std::string* why = nullptr)
    {
        char text[256] = "";
        const bool ok = TGIN_Load(f.data(), uint32_t(f.size()), body, uint32_t(f.size()) - body, text, sizeof text);
        if (why) *why = text;
        return ok;
    }
};

class TextureLoadTest : public GraphicsTest {
protected:
    TempFolder game{"qv_texload_game"}, save{"qv_texload_save"};
    JobManager* jobs = nullptr;
    TextureLoadManager* m = nullptr;

    void SetUp() override
    {
        GraphicsTest::SetUp();
        s_gameDir = game.Path();
        s_saveDir = save.Path();
        File_SetBundleDirectoryProvider(GameDir);
        GR_SetSaveDirectoryProvider(SaveDir);
        jobs = new JobManager;
        JobManagerConfig config;
        config.hardwareThreads = 3;   // one worker: a test can hold it up
        jobs->Init(config);
        g_JobManager = jobs;
        TextureLoadManager_Startup();
        m = g_TextureLoadManager;
        g_TextureDebugLevel = 0;
    }
    void TearDown() override
    {
        TextureLoadManager_Shutdown();
        g_JobManager = nullptr;
        delete jobs;
        TextureGroup_FreeAll();
        File_SetBundleDirectoryProvider(nullptr);
        GR_SetSaveDirectoryProvider(nullptr);
        g_TextureDebugLevel = 0;
        GraphicsTest::TearDown();
    }

    // An entry like the TXTR reader makes for a page stored without data.
    static int32_t Page(int32_t pageIndex, int32_t groupPage = 0)
    {
        const int32_t id = GR_Texture_AddPage(nullptr, 0, false);
        TextureEntry* e = GR_Texture_Entry(id);
        e->pageIndex = pageIndex;
        e->groupPage = groupPage;
        return id;
    }
    static int32_t State(int32_t texture)
    {
        TexturePageLoad* p = g_TextureLoadManager->FindPageLoadOf(texture, false);
        return p ? p->state.load() : -1;
    }
    // One frame; a load waiting on a worker (states 2 and 4) gets its
    // callback first so that each frame's state is deterministic.
    void Frame(int32_t = -1)
    {
        for (int i = 0; i < 5000; ++i) {
            bool waiting = false;
            for (int32_t t = 0; t < GR_Texture_Count(); ++t) {
                const int32_t s = State(t);
                waiting |= s == PAGELOAD_WAIT_FILE || s == PAGELOAD_WAIT_DECODE;
            }
            if (!waiting) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m->Update();
    }
    // The states seen after each frame until the load is gone.
    std::vector<int32_t> Frames(int32_t texture)
    {
        std::vector<int32_t> seen;
        for (int i = 0; i < 20 && State(texture) >= 0; ++i) {
            Frame(texture);
            seen.push_back(State(texture));
        }
        return seen;
    }
    // Two groups bound to pages: "Level1" (dynamic; directory and extension
    // as given) and "Base" (default).
    void TwoGroups(const char* dir, const std::vector<int32_t>& level1Pages, int32_t pageCount,
                   std::vector<int32_t>* ids)
    {
        for (int32_t i = 0; i < pageCount; ++i) ids->push_back(Page(i, i));
        Tgin t;
        const uint32_t a = t.Group("Level1", dir, ".png", 1, level1Pages);
        const uint32_t b = t.Group("Base", "", "", 0, {});
        t.Body(1, {a, b});
        std::string why;
        ASSERT_TRUE(t.Load(&why)) << why;
        char text[128];
        ASSERT_TRUE(TextureGroup_BindPages(ids->data(), pageCount, text, sizeof text)) << text;
    }
};

TEST_F(TextureLoadTest, APageOutsideGroupsLoadsFromItsTxtrIndexOneStateAFrame)
{
    Page(0), Page(1);
    const int32_t id = Page(3);   // texture id 2, TXTR index 3
    ASSERT_EQ(id, 2);
    Write(game.Path() + "texture_3.qbtex", Raw(4, 2));
    g_TextureDebugLevel = 2;

    EXPECT_FALSE(GR_Texture_Prepare(id, false, false, false, true));
    EXPECT_EQ(State(id), PAGELOAD_LOCATE);
    // A second draw queues nothing more.
    EXPECT_FALSE(GR_Texture_Prepare(id, false, false, false, true));
    EXPECT_EQ(m->PageLoadCount(), 1);

    // Located (file read on a worker), chosen decoder (raw: here), decoded,
    // made resident, finished and removed.
    EXPECT_EQ(Frames(id), (std::vector<int32_t>{PAGELOAD_WAIT_FILE, PAGELOAD_DECODE_HERE, PAGELOAD_FETCH,
                                                PAGELOAD_SUCCESS, -1}));
    const TextureEntry* e = GR_Texture_Entry(id);
    ASSERT_NE(e->record, nullptr);
    EXPECT_FALSE(e->borrowed);
    EXPECT_EQ(e->width, 4);
    EXPECT_EQ(e->textureHeight, 2);
    EXPECT_FLOAT_EQ(e->texelWidth, 0.25f);
    EXPECT_TRUE(e->record->flags & kTexResident);
    EXPECT_TRUE(OutHas("Loaded texture - texture_3.qbtex - 48(00000030)\n")) << Out();
    EXPECT_TRUE(OutHas("Texture unpacked - Group: None, Texture ID: 2, Width: 4, Height 2\n")) << Out();
    EXPECT_TRUE(GR_Texture_Prepare(id, false, false, false, true));
}

TEST_F(TextureLoadTest, SynchronousLoadsFinishInsideTheCall)
{
    const int32_t id = Page(0);
    Write(game.Path() + "texture_0.qbtex", Raw(8, 8));
    m->asyncLoad = false;
    EXPECT_TRUE(GR_Texture_Prepare(id, false, false, false, true));
    EXPECT_EQ(m->PageLoadCount(), 0);
    EXPECT_EQ(GR_Texture_Entry(id)->width, 8);

    // The sync flag does the same while asynchronous loading is on.
    m->asyncLoad = true;
    const int32_t other = Page(1);
    Write(game.Path() + "texture_1.qbtex", Raw(2, 2));
    EXPECT_TRUE(GR_Texture_Prepare(other, false, false, true, true));
    EXPECT_EQ(m->PageLoadCount(), 0);

    // A missing file: the entry is marked, nothing is queued, not ready.
    const int32_t missing = Page(7);
    EXPECT_FALSE(GR_Texture_Prepare(missing, false, false, true, true));
    EXPECT_EQ(GR_Texture_Entry(missing)->loadError, -1);
    EXPECT_TRUE(GR_Texture_Prepare(missing, true, false, true, true));   // acceptPending
}

TEST_F(TextureLoadTest, FailedPageLoadsEndInTheirOwnStates)
{
    auto waitWhile = [this](int32_t texture, int32_t state) {
        for (int i = 0; i < 5000 && State(texture) == state; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // 13: the decode job gives no pixels. Not a failed file: no loadError.
    const int32_t broken = Page(0);
    Write(game.Path() + "texture_0.qbtex", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 9, 'I', 'H'});
    EXPECT_FALSE(GR_Texture_Prepare(broken, false, false, false, true));
    Frame();   // the file is read on a worker
    waitWhile(broken, PAGELOAD_WAIT_FILE);
    // Hold the only worker so the PNG job cannot fail before it is seen queued.
    static std::atomic<bool> release;
    release = false;
    jobs->AddJob([](void*) { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, nullptr);
    Frame();   // then handed to the PNG job
    EXPECT_EQ(State(broken), PAGELOAD_WAIT_DECODE);
    release = true;
    waitWhile(broken, PAGELOAD_WAIT_DECODE);
    EXPECT_EQ(State(broken), PAGELOAD_DECODE_FAILED);
    m->Update();
    EXPECT_EQ(State(broken), -1);
    EXPECT_EQ(GR_Texture_Entry(broken)->loadError, 0);
    EXPECT_EQ(GR_Texture_Entry(broken)->record, nullptr);

    // 12: the worker finds no file; the state is seen before the next frame.
    const int32_t missing = Page(5);
    EXPECT_FALSE(GR_Texture_Prepare(missing, false, false, false, true));
    m->Update();
    waitWhile(missing, PAGELOAD_WAIT_FILE);
    EXPECT_EQ(State(missing), PAGELOAD_NO_FILE);
    m->Update();
    EXPECT_EQ(State(missing), -1);
    EXPECT_EQ(GR_Texture_Entry(missing)->loadError, -1);

    // 11: a texture id outside the table, queued and removed by the next frame.
    TexturePageLoad* none = m->NewPageLoad(GR_Texture_Count() + 5, true);
    const int32_t noneId = none->id;
    EXPECT_FALSE(m->LoadTexturePage(none, true));
    EXPECT_EQ(none->state.load(), PAGELOAD_NO_ENTRY);
    EXPECT_EQ(m->FindById(noneId), none);
    m->Update();
    EXPECT_EQ(m->FindById(noneId), nullptr);
}

TEST_F(TextureLoadTest, PageFileNamesAreCutToTheirBuffer)
{
    std::vector<int32_t> ids = {Page(0, 2)};
    const std::string name(300, 'L');
    Tgin t;
    t.Body(1, {t.Group(name.c_str(), "pages", ".png", 1, {0})});
    ASSERT_TRUE(t.Load());
    char why[128];
    ASSERT_TRUE(TextureGroup_BindPages(ids.data(), 1, why, sizeof why)) << why;
    EXPECT_TRUE(m->LoadGroup(0, false, true));
    m->Update();   // the page load names its file
    const TexturePageLoad* p = m->FindPageLoadOf(ids[0], false);
    ASSERT_TRUE(p && p->fileName);
    EXPECT_EQ(std::string(p->fileName), ("pages/" + name).substr(0, 259));
    while (m->PageLoadCount() || m->GroupLoadCount()) Frame();
}

TEST_F(TextureLoadTest, TheSaveAreaIsReadFirstAndAtOnce)
{
    const int32_t id = Page(0);
    Write(game.Path() + "texture_0.qbtex", Raw(2, 2));
    Write(save.Path() + "texture_0.qbtex", Raw(6, 3));
    EXPECT_FALSE(GR_Texture_Prepare(id, false, false, false, true));
    // No wait on a worker: the save area's file is read in the first step.
    EXPECT_EQ(Frames(id), (std::vector<int32_t>{PAGELOAD_CHOOSE_DECODER, PAGELOAD_DECODE_HERE, PAGELOAD_FETCH,
                                                PAGELOAD_SUCCESS, -1}));
    EXPECT_EQ(GR_Texture_Entry(id)->width, 6);
}

TEST_F(TextureLoadTest, AutoLoadOffLoadsOnlyForcedOrInternalPages)
{
    const int32_t id = Page(0);
    Write(game.Path() + "texture_0.qbtex", Raw(2, 2));
    m->autoLoad = false;
    EXPECT_FALSE(GR_Texture_Prepare(id, false, false, true, true));
    EXPECT_EQ(GR_Texture_Entry(id)->record, nullptr);
    GR_Texture_Entry(id)->internal = 1;
    EXPECT_TRUE(GR_Texture_Prepare(id, false, false, true, true));
    GR_Texture_Free(id);
    GR_Texture_Entry(id)->internal = 0;
    EXPECT_TRUE(GR_Texture_Prepare(id, false, true, true, true));   // force
}

TEST_F(TextureLoadTest, DynamicGroupPagesAreNamedByDirectoryGroupAndPage)
{
    struct Case {
        const char* dir;
        const char* file;
    };
    for (const Case& c : {Case{"pages", "pages/Level1_2.png"}, Case{"", "Level1_2.png"}}) {
        SCOPED_TRACE(c.file);
        std::vector<int32_t> ids;
        TwoGroups(c.dir, {2}, 3, &ids);
        Write(game.Path() + c.file, Raw(5, 5));
        EXPECT_EQ(m->GetGroupStatus(0), 0);
        EXPECT_TRUE(m->LoadGroup(0, false, false));
        EXPECT_EQ(GR_Texture_Entry(ids[2])->width, 5);
        EXPECT_EQ(m->GetGroupStatus(0), 2);
        EXPECT_TRUE(m->UnloadGroup(0));
        EXPECT_EQ(m->GetGroupStatus(0), 0);
        // The slot stays: drawing the page starts its reload (through the group).
        EXPECT_TRUE(GR_Texture_Entry(ids[2])->inUse);
        EXPECT_FALSE(GR_Texture_Prepare(ids[2], false, false, false, true));
        EXPECT_EQ(m->GetGroupStatus(0), 1);
        while (m->GroupLoadCount() || m->PageLoadCount()) Frame(ids[2]);
        EXPECT_EQ(m->GetGroupStatus(0), 3);
        std::filesystem::remove(game.Path() + c.file);
        while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
        GR_Texture_FreeTable();
        GR_Texture_CreateWhite();
    }
}

TEST_F(TextureLoadTest, AMissingPageFailsTheGroupAndEndsItsLoad)
{
    std::vector<int32_t> ids;
    TwoGroups("pages", {0, 1}, 2, &ids);
    Write(game.Path() + "pages/Level1_0.png", Raw(2, 2));
    EXPECT_TRUE(m->LoadGroup(0, true, true));
    EXPECT_FALSE(m->LoadGroup(0, true, true));   // already queued
    EXPECT_EQ(m->GetGroupStatus(0), 1);
    for (int i = 0; i < 12; ++i) Frame(ids[1]);
    EXPECT_EQ(State(ids[1]), -1);
    EXPECT_EQ(GR_Texture_Entry(ids[1])->loadError, -1);
    const TextureGroup* g = TextureGroup_Get(0);
    EXPECT_TRUE(g->failed);
    EXPECT_FALSE(g->loaded);
    EXPECT_EQ(m->GroupLoadCount(), 0);
    EXPECT_EQ(m->GetGroupStatus(0), 0);
    EXPECT_NE(GR_Texture_Entry(ids[0])->record, nullptr);

    // A group load stepped by hand ends with false once the page failed.
    TextureGroupLoad* load = m->NewGroupLoad(0, false);
    m->asyncLoad = false;
    EXPECT_TRUE(m->StepGroupLoad(load, false));
    EXPECT_TRUE(m->StepGroupLoad(load, false));    // state 1 sees the failed group
    EXPECT_EQ(load->state.load(), GROUPLOAD_PAGE_FAILED);
    EXPECT_FALSE(m->StepGroupLoad(load, false));   // and the load ends false
    EXPECT_EQ(load->state.load(), GROUPLOAD_FINISHED);
    TextureLoadManager::FreeGroupLoad(load);
}

TEST_F(TextureLoadTest, AGroupLoadWhoseGroupGoesEndsInvalid)
{
    std::vector<int32_t> ids;
    TwoGroups("", {0}, 1, &ids);
    // A group that is gone while its load is queued (a new game's groups).
    TextureGroupLoad* load = m->NewGroupLoad(0, false);
    EXPECT_TRUE(m->StepGroupLoad(load, true));
    EXPECT_EQ(load->state.load(), GROUPLOAD_WAIT);
    TextureGroup_FreeAll();
    m->Update();
    EXPECT_EQ(load->state.load(), GROUPLOAD_INVALID);
    EXPECT_EQ(m->GroupLoadCount(), 1);
    m->Update();
    EXPECT_EQ(m->GroupLoadCount(), 0);
    // An index of no group is invalid at its first step; synchronously the
    // step answers false.
    TextureGroupLoad* none = m->NewGroupLoad(7, false);
    EXPECT_FALSE(m->StepGroupLoad(none, false));
    EXPECT_EQ(none->state.load(), GROUPLOAD_INVALID);
    TextureLoadManager::FreeGroupLoad(none);
    while (m->PageLoadCount()) Frame();
}

TEST_F(TextureLoadTest, CancellingAGroupEndsItsQueuedPagesCancelled)
{
    std::vector<int32_t> ids;
    TwoGroups("", {0, 1}, 2, &ids);
    Write(game.Path() + "Level1_0.png", Raw(2, 2));
    Write(game.Path() + "Level1_1.png", Raw(2, 2));
    EXPECT_TRUE(m->LoadGroup(0, false, true));
    Frame(ids[0]);   // both pages wait for their files
    m->CancelGroup(0);
    std::vector<int32_t> seen = Frames(ids[0]);
    EXPECT_EQ(seen, (std::vector<int32_t>{PAGELOAD_CANCELLED, -1}));
    EXPECT_EQ(GR_Texture_Entry(ids[0])->record, nullptr);
    EXPECT_EQ(m->GroupLoadCount(), 0);
    EXPECT_EQ(m->GetGroupStatus(0), 0);
    // Cancelling with no group load queued does nothing to page loads.
    EXPECT_FALSE(GR_Texture_Prepare(ids[0], false, false, false, false));
    m->CancelGroup(0);
    EXPECT_FALSE(m->FindPageLoadOf(ids[0], false)->cancel.load());
}

// A texture builtin of the resource rows, called with its arguments.
RValue CallRow(const char* name, std::vector<RValue> args)
{
    static std::map<std::string, BuiltinImpl> rows;
    if (rows.empty())
        TextureBuiltins_SetResourceRows([](const char* n, BuiltinImpl f) {
            rows[n] = f;
            return true;
        });
    RValue result;
    RValue_SetUndefined(&result);
    BuiltinImpl f = rows[name];
    EXPECT_NE(f, nullptr) << name;
    if (f) f(result, nullptr, nullptr, int32_t(args.size()), args.data());
    return result;
}

// texture_flush of a page cancels every queued load of that page (two
// here) and flags its group's load, which ends cancelled; the group's other
// page goes on loading.
TEST_F(TextureLoadTest, FlushingATextureCancelsItsPageLoadsAndOnlyFlagsItsGroupLoads)
{
    std::vector<int32_t> ids;
    TwoGroups("", {0, 1}, 2, &ids);
    Write(game.Path() + "Level1_0.png", Raw(2, 2));
    Write(game.Path() + "Level1_1.png", Raw(2, 2));
    ASSERT_TRUE(m->LoadGroup(0, false, true));
    TexturePageLoad* first = m->FindPageLoadOf(ids[0], false);
    TexturePageLoad* other = m->FindPageLoadOf(ids[1], false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(other, nullptr);
    TexturePageLoad* second = m->NewPageLoad(ids[0], true);
    m->LoadTexturePage(second, true);
    ASSERT_EQ(m->PageLoadCount(), 3);
    ASSERT_EQ(m->GroupLoadCount(), 1);

    EXPECT_EQ(CallRow("texture_flush", {RValue_MakeReal(ids[0])}).real, -1.0);
    EXPECT_TRUE(first->cancel.load());
    EXPECT_TRUE(second->cancel.load());
    EXPECT_FALSE(other->cancel.load());
    for (int i = 0; i < 100 && (m->PageLoadCount() > 0 || m->GroupLoadCount() > 0); ++i) Frame();
    EXPECT_EQ(m->PageLoadCount(), 0);
    EXPECT_EQ(m->GroupLoadCount(), 0);
    EXPECT_EQ(GR_Texture_Entry(ids[0])->record, nullptr);
    EXPECT_NE(GR_Texture_Entry(ids[1])->record, nullptr);
    EXPECT_EQ(m->GetGroupStatus(0), 0);
}

// texturegroup_set_mode: explicit mode turns automatic loading off (and
// back on); the debug flag opens the overlay's texture-group window in the
// overlay's open mask, and closes only that window; an unknown default
// sprite is reported and forgotten.
TEST_F(TextureLoadTest, SetModeSwitchesAutoLoadTheOverlayWindowAndTheDefaultSprite)
{
    const uint32_t saved = g_RunnerOptions.debugOverlayFlags;
    g_RunnerOptions.debugOverlayFlags = 0x4u;
    const int32_t id = Page(0);
    Write(game.Path() + "texture_0.qbtex", Raw(2, 2));
    m->asyncLoad = false;
    EXPECT_EQ(CallRow("texturegroup_set_mode", {RValue_MakeReal(1)}).real, -1.0);
    EXPECT_FALSE(m->autoLoad);
    EXPECT_FALSE(GR_Texture_Prepare(id, false, false, true, true));
    EXPECT_EQ(GR_Texture_Entry(id)->record, nullptr);
    CallRow("texturegroup_set_mode", {RValue_MakeReal(1), RValue_MakeReal(1)});
    EXPECT_EQ(g_RunnerOptions.debugOverlayFlags, 0x40000084u);
    CallRow("texturegroup_set_mode", {RValue_MakeReal(0), RValue_MakeReal(0), RValue_MakeReal(42)});
    EXPECT_EQ(g_RunnerOptions.debugOverlayFlags, 0x40000004u);
    EXPECT_TRUE(m->autoLoad);
    EXPECT_EQ(m->defaultSprite, -1);
    EXPECT_TRUE(OutHas("texturegroup_mode: Specified sprite 42 does not exist, switching back to default\n")) << Out();
    EXPECT_TRUE(GR_Texture_Prepare(id, false, false, true, true));
    g_RunnerOptions.debugOverlayFlags = saved;
}

TEST_F(TextureLoadTest, GroupsOfTheGameDataAreNotLoadedOrUnloaded)
{
    std::vector<int32_t> ids;
    TwoGroups("", {}, 1, &ids);
    EXPECT_TRUE(m->LoadGroup(1, false, true));
    EXPECT_TRUE(OutHas("TextureLoadManager::LoadGroup(): Only dynamic groups can be loaded with texturegroup_load() "
                       "- \"Base\" is of type Default\n")) << Out();
    EXPECT_FALSE(m->UnloadGroup(1));
    EXPECT_TRUE(OutHas("TextureLoadManager::UnloadGroup(): Texture group Base is in WAD and can't be unloaded\n"));
    EXPECT_FALSE(m->LoadGroup(9, false, true));
    EXPECT_TRUE(OutHas("TextureLoadManager::LoadGroup(): Texture group with index 9 not found\n"));
    EXPECT_FALSE(m->UnloadGroup(-1));
    EXPECT_TRUE(OutHas("TextureLoadManager::UnloadGroup(): Texture group with index -1 not found\n"));
    EXPECT_EQ(m->GetGroupStatus(9), -1);
    EXPECT_FALSE(TextureGroup_Delete(1));
    EXPECT_TRUE(TextureGroup_Get(1)->inUse);
    // An empty texture list is loaded and fetched after any update.
    TextureGroup_UpdateStatus(0);
    EXPECT_EQ(m->GetGroupStatus(0), 3);
}

TEST_F(TextureLoadTest, TginReadsGroupsAndRefusesBrokenBodies)
{
    Tgin good;
    const uint32_t a = good.Group("__QB__Internal", "", ".qbtex", 0, {1});
    const uint32_t b = good.Group("Level1", "pages", ".png", 1, {0, 2});
    good.Body(1, {a, b});
    ASSERT_TRUE(good.Load());
    ASSERT_EQ(g_TextureGroupCapacity, 2);
    EXPECT_STREQ(g_TextureGroups[1].directory, "pages");
    EXPECT_EQ(g_TextureGroups[1].textureCount, 2);
    EXPECT_TRUE(g_TextureGroups[0].loaded);
    EXPECT_FALSE(g_TextureGroups[1].loaded);
    std::vector<int32_t> ids = {Page(0), Page(1), Page(2)};
    std::swap(ids[0], ids[2]);   // page 0 has texture id 2
    char why[128];
    ASSERT_TRUE(TextureGroup_BindPages(ids.data(), 3, why, sizeof why));
    EXPECT_EQ(g_TextureGroups[1].textures[0], 2);
    EXPECT_EQ(GR_Texture_Entry(2)->group, 1);
    EXPECT_TRUE(GR_Texture_Entry(1)->internal);
    EXPECT_FALSE(GR_Texture_Entry(2)->internal);
    EXPECT_EQ(TextureGroup_FindByTexture(1), &g_TextureGroups[0]);
    EXPECT_EQ(TextureGroup_FindByTexture(99), nullptr);

    Tgin later;
    later.Body(2, {later.Group("X", "", "", 1, {})});
    EXPECT_TRUE(later.Load());
    EXPECT_EQ(g_TextureGroupCapacity, 0);

    struct Broken {
        const char* what;
        void (*spoil)(Tgin&);
    };
    const Broken cases[] = {
        {"group offsets past the body", [](Tgin& t) { t.f[t.body + 4] = 200; }},
        {"group record outside the file", [](Tgin& t) { memset(&t.f[t.body + 8], 0x7F, 4); }},
        {"text runs past the file", [](Tgin& t) { uint32_t n = 0x10000; memcpy(&t.f[8], &n, 4); }},
        {"list runs past the file", [](Tgin& t) { t.f[t.f.size() - 20] = 0; t.f.back() = 0xFF; }},
        {"short body", [](Tgin& t) { t.f.resize(t.body + 6); }},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.what);
        Tgin t;
        t.Body(1, {});   // placeholder, replaced below
        t = Tgin{};
        const uint32_t g = t.Group("G", "d", ".e", 1, {0});
        t.Body(1, {g});
        c.spoil(t);
        std::string text;
        EXPECT_FALSE(t.Load(&text));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(g_TextureGroupCapacity, 0);
    }
    // Load types are read as they are; only 0 starts loaded. Every group of
    // the file, whatever its type, has its page list bound to the pages.
    for (int32_t type : {2, 3, 7, -1}) {
        SCOPED_TRACE(type);
        Tgin t;
        t.Body(1, {t.Group("G", "", "", type, {0})});
        std::string text;
        ASSERT_TRUE(t.Load(&text)) << text;
        EXPECT_EQ(g_TextureGroups[0].loadType, type);
        EXPECT_FALSE(g_TextureGroups[0].loaded);
        ASSERT_TRUE(TextureGroup_BindPages(ids.data(), 3, why, sizeof why)) << why;
        EXPECT_EQ(g_TextureGroups[0].textures[0], 2);
        EXPECT_EQ(GR_Texture_Entry(2)->group, 0);
        // A group of the file stays, whatever its type.
        EXPECT_FALSE(TextureGroup_Delete(0));
        ASSERT_TRUE(g_TextureGroups[0].inUse);
        EXPECT_EQ(g_TextureGroups[0].textures[0], 2);
        EXPECT_EQ(g_TextureGroupUsed, 1);
    }

    // A listed page outside the pages refuses the file too.
    Tgin t;
    t.Body(1, {t.Group("G", "", "", 1, {5})});
    ASSERT_TRUE(t.Load());
    EXPECT_FALSE(TextureGroup_BindPages(ids.data(), 3, why, sizeof why));
    EXPECT_STREQ(why, "texture group 0 lists the page 5 of 3");
}

TEST_F(TextureLoadTest, RunTimeGroupsGrowByFiveAndReuseTheLastFreedIndex)
{
    Tgin t;
    t.Body(1, {t.Group("A", "", "", 0, {}), t.Group("B", "", "", 1, {})});
    ASSERT_TRUE(t.Load());
    int32_t first = -1, second = -1, third = -1;
    TextureGroup* g = TextureGroup_Add(&first);
    g->loadType = TEXGROUP_RUNTIME;
    EXPECT_EQ(first, 2);
    EXPECT_EQ(g_TextureGroupCapacity, 7);
    TextureGroup_Add(&second)->loadType = TEXGROUP_RUNTIME;
    EXPECT_EQ(second, 3);
    EXPECT_TRUE(TextureGroup_Delete(first));
    EXPECT_TRUE(TextureGroup_Delete(second));
    EXPECT_EQ(TextureGroup_Get(first), nullptr);
    TextureGroup_Add(&third);
    EXPECT_EQ(third, second);
    TextureGroup_Add(&third);
    EXPECT_EQ(third, first);

    // A used count that has gone wrong never hands out a record in use.
    g_TextureGroupUsed = 1;
    int32_t fresh = -1;
    TextureGroup* r = TextureGroup_Add(&fresh);
    EXPECT_TRUE(OutHas("Trying to reuse texture group ID ")) << Out();
    for (int32_t i : {0, 1, 2, 3}) EXPECT_NE(fresh, i);
    EXPECT_EQ(r, &g_TextureGroups[fresh]);
    EXPECT_STREQ(g_TextureGroups[0].name, "A");
}

TEST_F(TextureLoadTest, ImageRequestsPostTheirResultAsEvent60)
{
    static int32_t finished = 0;
    finished = 0;
    g_TextureRequestServices.spriteExists = [](int32_t sprite) { return sprite == 4; };
    g_TextureRequestServices.finishAsyncLoad = [](TextureLoadRequest* r) {
        ++finished;
        return r->fileSizes[0] == 48;
    };
    g_TextureRequestServices.releaseContext = nullptr;
    Write(game.Path() + "pic.raw", Raw(4, 2));
    int dummy = 0;

    // How a request is spoiled: its failed flag, or no job manager to take
    // the read's wait or the decodes.
    enum How { Plain, Failed, NoJobsToRead, NoJobsToDecode };
    struct Case {
        int32_t sprite;
        bool withContext;
        const char* file;
        How how;
        double status;
    };
    for (const Case& c : {Case{4, true, "pic.raw", Plain, 0}, Case{5, true, "pic.raw", Plain, -3},
                          Case{4, false, "pic.raw", Plain, -3}, Case{4, true, "none.raw", Plain, -6},
                          Case{4, true, "pic.raw", Failed, -2}, Case{4, true, "pic.raw", NoJobsToRead, -4},
                          Case{4, true, "pic.raw", NoJobsToDecode, -5}}) {
        SCOPED_TRACE(c.status);
        // Prefetch asks for the decodes on jobs.
        auto* r = new TextureLoadRequest(c.sprite, -2, 0, 0, c.how == NoJobsToDecode, c.file);
        EXPECT_EQ(r->frameCount, 0);
        r->context = c.withContext ? &dummy : nullptr;
        r->fileCount = 1;
        r->files = static_cast<char**>(QV_ALLOC(sizeof(char*)));
        r->files[0] = static_cast<char*>(QV_ALLOC(strlen(c.file) + 1));
        strcpy(r->files[0], c.file);
        m->ProcessImageLoad(r);
        EXPECT_EQ(r->state.load(), 1);
        const int32_t id = r->id;
        if (c.how == Failed) r->failed.store(true);
        if (c.how == NoJobsToRead) g_JobManager = nullptr;
        r->state.store(2);   // what the creator's callback does
        for (int i = 0; i < 2000 && m->RequestCount(); ++i) {
            if (c.how == NoJobsToDecode) {
                // The reads are done (the wait job has ended): take the
                // manager away before the decode step.
                const TextureLoadRequest* q = m->FindRequest(id);
                if (q && q->state.load() == 4) g_JobManager = nullptr;
            }
            m->Update();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        g_JobManager = jobs;
        EXPECT_EQ(m->RequestCount(), 0);
        int32_t map = -1, number = -1;
        ASSERT_TRUE(qvtest::TakePostedEvent(&map, &number));
        EXPECT_EQ(number, 60);
        CDS_Map* event = DsMap_Get(map);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->FindString("status")->value.real, c.status);
        EXPECT_EQ(event->FindString("id")->value.real, double(c.sprite));
        EXPECT_EQ(event->FindString("http_status")->value.real, 200.0);
        EXPECT_FALSE(qvtest::TakePostedEvent(&map, &number));
    }
    EXPECT_EQ(finished, 2);
    g_TextureRequestServices = {};
}

// --- Writer-made games ------------------------------------------------------

// Page 0 is stored in the file (group "Base", 3 at record offset 4); page 1 is page 2 of the
// dynamic group "Level1" (pages/Level1_2.png); page 2 is page 0 of
// "Level2", whose file is missing; page 3 is in no group (texture_3.qbtex).
const char* kPagesGame = R"J({
  "texturePages": [
    { "rgba": "ff0000ff 00ff00ff 0000ffff ffffffff", "width": 2, "height": 2, "scale": 3 },
    { "external": true, "width": 8, "height": 4, "groupPage": 2 },
    { "external": true, "width": 4, "height": 4, "groupPage": 0 },
    { "external": true, "width": 4, "height": 4 }
  ],
  "textureGroups": [
    { "name": "Base", "loadType": 0, "textures": [0] },
    { "name": "Level1", "directory": "pages", "extension": ".png", "loadType": 1, "textures": [1] },
    { "name": "Level2", "extension": ".png", "loadType": 1, "textures": [2] }
  ]
})J";

TEST_F(TextureLoadTest, ANotLoadedPageDrawsWithTheDefaultSpritesFirstFrame)
{
    const uint32_t red[4] = {0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu};
    const auto* px = reinterpret_cast<const uint8_t*>(red);
    const int32_t ownTex = GR_Texture_CreateFromPixels(2, 2, px, 16, 6, 0);
    const int32_t pageTex = GR_Texture_CreateFromPixels(2, 2, px, 16, 6, 0);
    // Sprite 0 draws from an own texture, sprite 1 from a page entry (its
    // first entry wins over own textures), sprite 2 has neither.
    {
        CSprite own, paged, bare;
        own.frameCount = 1;
        own.ownTextureCount = 1;
        own.ownTextures = new int32_t[1]{ownTex};
        TPE* entry = new TPE{0, 0, 2, 2, 0, 0, 2, 2, 2, 2, int16_t(pageTex)};
        TexturePage_Register(entry);
        paged.frameCount = 1;
        paged.framePages = new TPE*[1]{entry};
        paged.framePageCount = 1;
        paged.ownsPages = 1;
        paged.ownedPageCount = 1;
        paged.ownTextureCount = 1;
        paged.ownTextures = new int32_t[1]{-1};
        const CSprite* table[3] = {&own, &paged, &bare};
        Sprite_SetTable(table, 3);

        struct Case {
            int32_t defaultSprite;
            int32_t lender;   // -1: not drawn
        } cases[] = {{0, ownTex}, {1, pageTex}, {2, -1}, {-1, -1}, {9, -1}};
        int32_t pageIndex = 20;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.defaultSprite);
            m->defaultSprite = c.defaultSprite;
            const int32_t id = Page(pageIndex++);   // no file: never loads
            TextureEntry* e = GR_Texture_Get(id, false, false, false, true);
            if (c.lender < 0) {
                EXPECT_EQ(e, nullptr);
                continue;
            }
            ASSERT_NE(e, nullptr);
            EXPECT_TRUE(e->borrowed);
            EXPECT_EQ(e->record, GR_Texture_Entry(c.lender)->record);
            EXPECT_EQ(e->width, 1);   // the page keeps its own size
        }
        Sprite_SetTable(nullptr, 0);
        // The sprites free their textures and entries here.
    }
    for (int i = 0; i < 5; ++i) Frame();
}

class TextureLoadGameTest : public TextureLoadTest {
protected:
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> level1Pixels;

    void SetUp() override
    {
        TextureLoadTest::SetUp();
        qvgame::GameWriter g;
        std::vector<std::string> errors;
        ASSERT_TRUE(qvgame::LoadGameJson(kPagesGame, "pages.json", g, errors)) << errors[0];
        ASSERT_TRUE(g.Build(bytes, errors)) << errors[0];
        // A run-time texture first, so texture ids differ from TXTR indices.
        GR_Texture_AddPage(nullptr, 0, false);
        GameData_SetImage(bytes.data(), uint32_t(bytes.size()));
        const GameChunk* tgin = g_GameData.Find(ChunkTag("TGIN"));
        const GameChunk* txtr = g_GameData.Find(ChunkTag("TXTR"));
        ASSERT_TRUE(tgin && txtr);
        ASSERT_LT(tgin->body, txtr->body) << "groups come before the pages";
        char why[256];
        ASSERT_TRUE(TGIN_Load(g_GameData.Base(), g_GameData.Size(), tgin->body, tgin->length, why, sizeof why)) << why;
        g_TextureGroupsRemapPages = [](const int32_t* ids, uint32_t n) {
            char text[256];
            EXPECT_TRUE(TextureGroup_BindPages(ids, int32_t(n), text, sizeof text)) << text;
        };
        ASSERT_TRUE(TXTR_Load(ChunkView(g_GameData, *txtr)));
        // pages/Level1_2.png: 8 x 4 pixels, each its own colour.
        for (uint32_t i = 0; i < 32; ++i) level1Pixels.push_back(0xFF000000u | (i * 0x070503u));
        GR_SetSaveDirectoryProvider(GameDir);
        ASSERT_TRUE(write_png_file("pages/Level1_2.png", reinterpret_cast<const uint8_t*>(level1Pixels.data()), 8, 4));
        GR_SetSaveDirectoryProvider(SaveDir);
    }
    void TearDown() override
    {
        g_TextureGroupsRemapPages = nullptr;
        TextureLoadTest::TearDown();
        g_GameData.Close();
    }
    static int32_t IdOfGroupPage(int32_t group)
    {
        return TextureGroup_Get(group)->textures[0];
    }
    std::vector<uint32_t> ReadBack(int32_t id, int32_t w, int32_t h)
    {
        std::vector<uint32_t> out(size_t(w) * size_t(h));
        const Texture* r = GR_Texture_Entry(id)->record;
        EXPECT_TRUE(r && r->objects);
        if (r && r->objects)
            EXPECT_EQ(dev->rec.ReadTexture(r->objects->texture, host::GpuRect{0, 0, w, h}, out.data(), uint32_t(w) * 4),
                      host::kGpuOk);
        return out;
    }
};

TEST_F(TextureLoadGameTest, ADynamicGroupPageLoadsThroughItsGroupOneStateAFrame)
{
    const int32_t id = IdOfGroupPage(1);
    EXPECT_EQ(GR_Texture_Entry(id)->group, 1);
    // Stored without data: the record's size until its file is loaded.
    {
        const TextureEntry* e = GR_Texture_Entry(id);
        EXPECT_EQ(e->record, nullptr);
        EXPECT_EQ(e->width, 8);
        EXPECT_EQ(e->height, 4);
        EXPECT_EQ(e->textureWidth, 8);
        EXPECT_EQ(e->textureHeight, 4);
        EXPECT_EQ(e->texelWidth, 0.125f);
        EXPECT_EQ(e->texelHeight, 0.25f);
    }
    EXPECT_EQ(m->GetGroupStatus(1), 0);
    g_TextureDebugLevel = 1;
    EXPECT_EQ(m->GetGroupStatus(0), 2);   // pages in the file are loaded

    // Drawing the page queues its group's load: the page load is queued by
    // the group's first step.
    EXPECT_FALSE(GR_Texture_Prepare(id, false, false, false, true));
    EXPECT_EQ(m->GroupLoadCount(), 1);
    EXPECT_EQ(m->GetGroupStatus(1), 1);
    // File read on a worker, PNG decoded by a job, record made and
    // uploaded, finished.
    std::vector<int32_t> groupStates;
    std::vector<int32_t> pageStates;
    for (int i = 0; i < 8 && (m->PageLoadCount() || m->GroupLoadCount()); ++i) {
        Frame();
        pageStates.push_back(State(id));
        groupStates.push_back(m->GetGroupStatus(1));
    }
    EXPECT_EQ(pageStates, (std::vector<int32_t>{PAGELOAD_WAIT_FILE, PAGELOAD_WAIT_DECODE, PAGELOAD_SUCCESS, -1}));
    // The upload makes the group fetched; its load completes in that frame
    // and leaves in the next.
    EXPECT_EQ(groupStates, (std::vector<int32_t>{1, 1, 3, 3}));
    EXPECT_EQ(m->GroupLoadCount(), 0);
    EXPECT_EQ(ReadBack(id, 8, 4), level1Pixels);
    EXPECT_TRUE(GR_Texture_Prepare(id, false, false, false, true));
    EXPECT_TRUE(OutHas("Loaded texture - pages/Level1_2.png - ")) << Out();
    EXPECT_TRUE(OutHas("Texture unpacked - Group: \"Level1\", Texture ID: " + std::to_string(id) +
                       ", Width: 8, Height 4\n")) << Out();

    // Unloaded, the page keeps its id and drawing loads it again; the sync
    // flag runs the whole load inside the call.
    EXPECT_TRUE(m->UnloadGroup(1));
    EXPECT_EQ(GR_Texture_Entry(id)->record, nullptr);
    EXPECT_EQ(m->GetGroupStatus(1), 0);
    EXPECT_TRUE(GR_Texture_Prepare(id, false, false, true, true));
    EXPECT_EQ(m->GetGroupStatus(1), 3);
    EXPECT_EQ(m->PageLoadCount() + m->GroupLoadCount(), 0);
    EXPECT_EQ(ReadBack(id, 8, 4), level1Pixels);
}

TEST_F(TextureLoadGameTest, AFreedPageOfTheGameFileReloadsThroughAPageLoad)
{
    const int32_t id = IdOfGroupPage(0);
    TextureEntry* e = GR_Texture_Entry(id);
    ASSERT_NE(e->record, nullptr);
    // A non-zero value at record offset 4 allows the page mip maps.
    EXPECT_TRUE(e->record->flags & kTexMipsAllowed);
    EXPECT_EQ(e->record->pageScale, 3);
    g_TextureDebugLevel = 1;
    GR_Texture_Free(id);
    EXPECT_EQ(e->record, nullptr);
    EXPECT_FALSE(GR_Texture_Prepare(id, false, false, false, true));
    EXPECT_EQ(State(id), PAGELOAD_LOCATE);
    // No page file beside the game: its bytes in the game file are read at
    // once and decoded here (raw), one state a frame.
    EXPECT_EQ(Frames(id), (std::vector<int32_t>{PAGELOAD_CHOOSE_DECODER, PAGELOAD_DECODE_HERE, PAGELOAD_FETCH,
                                                PAGELOAD_SUCCESS, -1}));
    ASSERT_NE(e->record, nullptr);
    EXPECT_EQ(e->loadError, 0);
    EXPECT_TRUE(e->record->flags & kTexMipsAllowed);
    EXPECT_EQ(e->record->pageScale, 3);
    EXPECT_EQ(ReadBack(id, 2, 2), (std::vector<uint32_t>{0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu}));
    EXPECT_TRUE(OutHas("Loaded texture - Base_0 - 32(00000020)\n")) << Out();
    EXPECT_EQ(m->GetGroupStatus(0), 3);
}

TEST_F(TextureLoadGameTest, APageOfNoGroupLoadsFromItsTxtrIndex)
{
    const int32_t id = 4;   // TXTR page 3 after one run-time texture
    ASSERT_EQ(GR_Texture_Entry(id)->pageIndex, 3);
    EXPECT_EQ(GR_Texture_Entry(id)->group, -1);
    Write(game.Path() + "texture_3.qbtex", Raw(4, 4, 0xFF00FF00u));
    g_TextureDebugLevel = 1;   // pages of no group are logged from level 2 only
    EXPECT_FALSE(GR_Texture_Prepare(id, false, false, false, true));
    while (m->PageLoadCount()) Frame();
    EXPECT_EQ(ReadBack(id, 4, 4), std::vector<uint32_t>(16, 0xFF00FF00u));
    EXPECT_TRUE(OutHas("Loaded texture - texture_3.qbtex - 80(00000050)\n")) << Out();
    EXPECT_FALSE(OutHas("Group: None")) << Out();
}

TEST_F(TextureLoadGameTest, AMissingPageFileFailsItsGroup)
{
    const int32_t id = IdOfGroupPage(2);
    EXPECT_TRUE(m->LoadGroup(2, false, true));
    std::vector<int32_t> pageStates, status;
    for (int i = 0; i < 6 && (m->PageLoadCount() || m->GroupLoadCount()); ++i) {
        Frame();
        pageStates.push_back(State(id));
        status.push_back(m->GetGroupStatus(2));
    }
    // The worker finds no file: state 12, the group fails, its load ends.
    // Whether the first frame still sees the worker looking depends on the
    // worker's pace.
    ASSERT_GE(pageStates.size(), 2u);
    EXPECT_TRUE(pageStates[0] == PAGELOAD_WAIT_FILE || pageStates[0] == PAGELOAD_NO_FILE) << pageStates[0];
    EXPECT_EQ(pageStates.back(), -1);
    EXPECT_EQ(status.front(), 1);
    EXPECT_EQ(status.back(), 0);
    EXPECT_TRUE(TextureGroup_Get(2)->failed);
    EXPECT_EQ(GR_Texture_Entry(id)->loadError, -1);
    // Synchronously the load reports the failure at once.
    EXPECT_FALSE(m->LoadGroup(2, false, false));
}

TEST_F(TextureLoadGameTest, CancellingWhileDecodingStoresTheResultAndEndsCancelled)
{
    const int32_t id = IdOfGroupPage(1);
    EXPECT_TRUE(m->LoadGroup(1, false, true));
    m->Update();
    // Wait for the file, then hold the only worker so the decode queues.
    for (int i = 0; i < 5000 && State(id) == PAGELOAD_WAIT_FILE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    static std::atomic<bool> release;
    release = false;
    jobs->AddJob([](void*) { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, nullptr);
    // Without fetch the data is decoded here; ask for fetch to use a job.
    TexturePageLoad* load = m->FindPageLoadOf(id, false);
    ASSERT_NE(load, nullptr);
    ASSERT_EQ(load->state.load(), PAGELOAD_DECODE_HERE);
    load->fetch = true;
    load->state.store(PAGELOAD_CHOOSE_DECODER);
    m->Update();
    EXPECT_EQ(State(id), PAGELOAD_WAIT_DECODE);
    m->CancelGroup(1);
    release = true;
    for (int i = 0; i < 5000 && State(id) == PAGELOAD_WAIT_DECODE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(State(id), PAGELOAD_DECODED);   // the callback stored its pixels
    EXPECT_NE(load->pixels.load(), nullptr);
    m->Update();
    EXPECT_EQ(State(id), PAGELOAD_CANCELLED);
    m->Update();
    EXPECT_EQ(State(id), -1);
    EXPECT_EQ(m->GroupLoadCount(), 0);
    EXPECT_EQ(GR_Texture_Entry(id)->record, nullptr);
    EXPECT_EQ(m->GetGroupStatus(1), 0);
}

} // namespace
