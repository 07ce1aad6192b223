// The layer pass on the recording device: clip rectangles of elements as the
// device scissor, set once for equal neighbours and put back after the
// layer, and colour-filling backgrounds drawn as one full-target strip.
#include <array>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/device/Display.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/Transforms.h"
#include "graphics/layers/Camera.h"
#include "graphics/device/Surface.h"
#include "graphics/sprites/NineSlice.h"
#include "graphics/sprites/Sprite.h"
#include "vm/GCHooks.h"
#include "vm/Error.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerScripts.h"
#include "graphics/layers/LayerDraw.h"
#include "runner/GlobalVariables.h"
#include "runner/MainStandIns.h"
#include "graphics/layers/RoomDraw.h"
#include "tests/graphics/TextureFixture.h"

using namespace qvtest;

namespace {

struct V24 { float u, v; uint32_t c; float x, y, z; };

class LayerPass : public GraphicsTest {
protected:
    CRoom* room = nullptr;
    CRoom* previous = nullptr;
    float savedView[16];
    void SetUp() override
    {
        GraphicsTest::SetUp();
        CLayerManager::InitPools();
        previous = g_RunRoom;
        room = new CRoom();
        Room_SetCurrent(room);
        std::memcpy(savedView, g_Matrices[kMatrixView], sizeof savedView);
        g_WindowWidth = 640, g_WindowHeight = 480;
        GR_SetViewport(100, 50, 200, 100);
        GR_D3D_SetScissor(0, 0, 640, 480);
        dev->rec.ClearLines();
        dev->rec.ClearDraws();
    }
    void TearDown() override
    {
        Layer_ApplyPendingRemovals();
        CLayerManager::CleanRoomLayers(room);
        Room_SetCurrent(previous);
        delete room;
        std::memcpy(g_Matrices[kMatrixView], savedView, sizeof savedView);
        g_LayerForceDrawDepth = false;
        GraphicsTest::TearDown();
    }
    // A background element without a sprite (a colour fill), clipped when
    // `clip` is given.
    void Fill(CLayer* layer, int32_t order, const float* clip, uint32_t colour = 0x00FF8040u, float alpha = 0.5f)
    {
        auto* e = CLayerManager::NewBackgroundElement();
        e->background = new CBackgroundRecord();
        e->background->visible = 1;
        e->background->sprite_index = -1;
        e->background->blendColour = colour;
        e->background->blendAlpha = alpha;
        e->order = order;
        if (clip) {
            e->clip_rect = static_cast<float*>(malloc(4 * sizeof(float)));
            std::memcpy(e->clip_rect, clip, 4 * sizeof(float));
        }
        CLayerManager::AddNewElement(room, layer, e, false);
    }
    int ScissorCalls() const
    {
        int n = 0;
        for (const std::string& l : dev->rec.Lines()) n += l.rfind("SetScissor", 0) == 0;
        return n;
    }
};

std::string Rect(const host::GpuRect& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

TEST_F(LayerPass, ClipRectanglesBecomeTheScissor)
{
    const float a[4] = {10, 20, 29, 39}, b[4] = {0.5f, 1.5f, 9.2f, 9.9f};
    struct Case { bool views; const char* first; const char* fractional; };
    for (const Case c : {Case{false, "10,20,30,40", "0,1,9,10"}, Case{true, "110,70,130,90", "100,51,109,60"}}) {
        SCOPED_TRACE(c.views ? "views on: offset by the viewport" : "views off");
        Layer_ApplyPendingRemovals();
        CLayerManager::CleanRoomLayers(room);
        room->enableViews = c.views;
        CLayer* layer = CLayerManager::AddLayer(room, 10, "QvClip", eLayerType_Room);
        // Added last to first (each goes to the front of the list): a, a
        // again (not set twice), none (the pass's starting scissor), b
        // (truncated after scaling).
        Fill(layer, 1, b);
        Fill(layer, 2, nullptr);
        Fill(layer, 3, a);
        Fill(layer, 4, a);
        dev->rec.ClearLines();
        dev->rec.ClearDraws();
        const float rect[4] = {0, 0, 640, 480};
        Room_DrawLayers(rect, 3);
        const auto& d = dev->rec.Draws();
        ASSERT_EQ(d.size(), 4u);
        EXPECT_EQ(Rect(d[0].bound.scissor), c.first);
        EXPECT_EQ(Rect(d[1].bound.scissor), c.first);
        EXPECT_EQ(Rect(d[2].bound.scissor), "0,0,640,480");
        EXPECT_EQ(Rect(d[3].bound.scissor), c.fractional);
        EXPECT_EQ(ScissorCalls(), 4); // a, start, b, start after the layer
        EXPECT_EQ(Rect(dev->rec.Bound().scissor), "0,0,640,480");
    }
}

// A GUI-space layer's clip corners go through the view matrix and the half
// window; a layer of another type or an invisible one is not drawn.
TEST_F(LayerPass, GuiSpaceClipsFollowTheViewMatrixAndMasksPickLayers)
{
    const float a[4] = {10, 20, 29, 39};
    // x' = 2x - 320 + 320, y' = 2y - 240 + 240.
    const float view[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, -320, -240, 0, 1};
    std::memcpy(g_Matrices[kMatrixView], view, sizeof view);
    Fill(CLayerManager::AddLayer(room, 10, "QvGui", eLayerType_GUISpace), 1, a);
    Fill(CLayerManager::AddLayer(room, 20, "QvRoom", eLayerType_Room), 1, nullptr);
    CLayer* hidden = CLayerManager::AddLayer(room, 30, "QvHidden", eLayerType_GUISpace);
    hidden->visible = 0;
    Fill(hidden, 1, nullptr);
    const float rect[4] = {0, 0, 640, 480};
    Room_DrawLayers(rect, 4);
    ASSERT_EQ(dev->rec.Draws().size(), 1u);
    EXPECT_EQ(Rect(dev->rec.Draws()[0].bound.scissor), "20,40,60,80");
    dev->rec.ClearDraws();
    Room_DrawLayers(rect, 3);
    ASSERT_EQ(dev->rec.Draws().size(), 1u);
    EXPECT_EQ(Rect(dev->rec.Draws()[0].bound.scissor), "0,0,640,480");
}

// The fill is one strip over the whole target in clip space whatever the
// matrices, in the element's colour with its alpha as a byte; the matrices
// are back afterwards.
TEST_F(LayerPass, ABackgroundWithoutASpriteFillsTheTarget)
{
    const float view[16] = {3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 7, 9, 0, 1};
    std::memcpy(g_Matrices[kMatrixView], view, sizeof view);
    CLayer* layer = CLayerManager::AddLayer(room, 10, "QvFill", eLayerType_Room);
    // Drawn in the reverse of this order.
    Fill(layer, 1, nullptr, 0x00778899u, -1.0f); // negative alpha: 0
    Fill(layer, 2, nullptr, 0xFF445566u, 7.0f);  // alpha above 1: 255; high byte of the colour dropped
    Fill(layer, 3, nullptr, 0x00112233u, 0.5f);
    const float rect[4] = {0, 0, 640, 480};
    Room_DrawLayers(rect, 1);
    const auto& d = dev->rec.Draws();
    ASSERT_EQ(d.size(), 3u);
    const uint32_t colours[3] = {0x7F112233u, 0xFF445566u, 0x00778899u};
    for (size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(d[k].vertexCount, 4u);
        EXPECT_EQ(d[k].bound.topology, host::GpuTopology::TriangleStrip);
        const float xy[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        for (size_t i = 0; i < 4; ++i) {
            V24 v;
            std::memcpy(&v, d[k].vertices.data() + i * sizeof v, sizeof v);
            EXPECT_EQ(v.x, xy[i][0]);
            EXPECT_EQ(v.y, xy[i][1]);
            EXPECT_EQ(v.z, 1.0f);
            EXPECT_EQ(v.c, colours[k]) << k;
        }
    }
    EXPECT_EQ(std::memcmp(g_Matrices[kMatrixView], view, sizeof view), 0);
}

} // namespace

namespace {

// The drawing depth per layer: the layer's depth clamped to +-16000, or the
// forced depth unclamped while one is set; a layer shader outside the shader
// table is reported and the layer is drawn with the shader that was current.
TEST_F(LayerPass, DepthPerLayerAndAnIllegalLayerShader)
{
    CLayer* layer = CLayerManager::AddLayer(room, 30000, "QvDeep", eLayerType_Room);
    Fill(layer, 1, nullptr);
    const float rect[4] = {0, 0, 640, 480};
    struct Case { bool force; float forced; int32_t depth; float want; };
    for (const Case c : {Case{false, 0, 30000, 16000}, Case{false, 0, -30000, -16000}, Case{false, 0, 77, 77},
                         Case{true, -20000, 77, -20000}}) {
        g_LayerForceDrawDepth = c.force, g_LayerForcedDepth = c.forced;
        layer->depth = c.depth;
        GR_DrawDepth = 5;
        Room_DrawLayers(rect, 1);
        EXPECT_EQ(GR_DrawDepth, c.want) << c.depth;
    }
    g_LayerForceDrawDepth = false;
    layer->shaderID = 3;
    dev->rec.ClearDraws();
    Room_DrawLayers(rect, 1);
    EXPECT_TRUE(OutHas("Illegal shader handle") || CapturedBoxes().find("Illegal shader handle") != std::string::npos)
        << Out();
    EXPECT_EQ(dev->rec.Draws().size(), 1u);
}

} // namespace

namespace {

// A view-space layer (type 2) is drawn through the current view's port with
// the camera's view moved to (0, 0); its clip rectangles scale by port over
// view; viewport and camera view are back afterwards.
TEST_F(LayerPass, AViewSpaceLayerDrawsInThePortOfTheView)
{
    room->enableViews = true;
    ASSERT_NE(room->views[0], nullptr);
    room->views[0]->visible = true;
    room->views[0]->xport = 10, room->views[0]->yport = 20, room->views[0]->wport = 100, room->views[0]->hport = 50;
    g_RoomDraw.viewCurrent = 0;
    g_RoomDraw.portScaleX = g_RoomDraw.portScaleY = 1;
    CCamera* cam = Camera_Create();
    g_CameraManager.active = cam;
    CCamera::SetViewRect(300, 200, 50, 25, 0, cam);
    GR_SetViewport(0, 0, 640, 480);
    const float clip[4] = {5, 5, 14, 14};
    Fill(CLayerManager::AddLayer(room, 10, "QvView", eLayerType_GUI), 1, clip);
    dev->rec.ClearDraws();
    const float rect[4] = {0, 0, 640, 480};
    Room_DrawLayers(rect, 3);
    ASSERT_EQ(dev->rec.Draws().size(), 1u);
    const host::GpuViewport& v = dev->rec.Draws()[0].bound.viewport;
    EXPECT_EQ(v.x, 10);
    EXPECT_EQ(v.y, 20);
    EXPECT_EQ(v.width, 100);
    EXPECT_EQ(v.height, 50);
    // Scale (100 / 50, 50 / 25) = (2, 2), offset by the port.
    EXPECT_EQ(Rect(dev->rec.Draws()[0].bound.scissor), "20,30,40,50");
    EXPECT_EQ(g_CurrentViewport.x, 0);
    EXPECT_EQ(g_CurrentViewport.width, 640);
    EXPECT_EQ(cam->view_x, 300);
    EXPECT_EQ(cam->view_y, 200);
    EXPECT_EQ(cam->view_width, 50);
    g_CameraManager.active = nullptr;
    Camera_Destroy(cam->id);
}

} // namespace

namespace {

// A 16 x 16 sprite on a page of its own, installed as sprite 0.
struct PageSprite {
    TPE entry{};
    CSprite sprite;
    TPE* pages[1];
    PageSprite()
    {
        const int32_t page = GR_Texture_Create(16, 16, false, 6);
        entry = TPE{0, 0, 16, 16, 0, 0, 16, 16, 16, 16, int16_t(page)};
        TexturePage_Register(&entry);
        pages[0] = &entry;
        sprite.name = "QvTileSprite";
        sprite.width = sprite.height = 16;
        sprite.frameCount = sprite.framePageCount = 1;
        sprite.framePages = pages;
        const CSprite* table[1] = {&sprite};
        Sprite_SetTable(table, 1);
    }
    ~PageSprite()
    {
        Sprite_SetTable(nullptr, 0);
        sprite.framePages = nullptr;
        TexturePage_Unregister(&entry);
    }
};

// Legacy tiles: culled against the visible rectangle at their own position
// (the layer offset is not part of the test), drawn with the layer offset;
// invisible tiles and tiles of missing sprites draw nothing.
TEST_F(LayerPass, LegacyTilesCullWithoutTheLayerOffset)
{
    PageSprite ps;
    CLayer* layer = CLayerManager::AddLayer(room, 10, "QvOld", eLayerType_Room);
    layer->xoffset = 100, layer->yoffset = 5;
    auto* e = CLayerManager::NewOldTilemapElement();
    auto* block = new COldTileBlock();
    auto tile = [](float x, float y, int32_t sprite, uint8_t visible) {
        return CLegacyTile{x, y, sprite, 4, 2, 8, 8, 0, 0, 1, 1, 0xFFFFFF, 1, visible};
    };
    block->tiles[0] = tile(10, 10, 0, 1);   // drawn at (110, 15)
    block->tiles[1] = tile(-50, 10, 0, 1);  // off to the left: culled, though +100 would show it
    block->tiles[2] = tile(700, 10, 0, 1);  // off to the right
    block->tiles[3] = tile(20, 20, 0, 0);   // invisible
    block->tiles[4] = tile(30, 30, 7, 1);   // no sprite 7
    block->count = 5;
    block->next = block->prev = nullptr;
    e->blocks.first = e->blocks.last = block;
    e->blocks.count = 1;
    CLayerManager::AddNewElement(room, layer, e, false);
    dev->rec.ClearDraws();
    const float rect[4] = {0, 0, 640, 480};
    Room_DrawLayers(rect, 1);
    size_t vertices = 0;
    float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
    for (const auto& d : dev->rec.Draws()) {
        for (size_t i = 0; i < d.vertexCount; ++i) {
            V24 v;
            std::memcpy(&v, d.vertices.data() + i * sizeof v, sizeof v);
            minX = std::min(minX, v.x), maxX = std::max(maxX, v.x), minY = std::min(minY, v.y), maxY = std::max(maxY, v.y);
            ++vertices;
        }
    }
    EXPECT_EQ(vertices, 6u); // one quad
    EXPECT_EQ(minX, 110);
    EXPECT_EQ(maxX, 118);
    EXPECT_EQ(minY, 15);
    EXPECT_EQ(maxY, 23);
    e->blocks.first = e->blocks.last = nullptr;
    delete block;
}

} // namespace

namespace {

// The cursor sprite, the last thing of a room draw: one quad at the mouse's
// window position for a sprite that exists, nothing for an index that names
// none, and nothing in a frame that ends with an unbalanced surface stack
// (whose error is reported and leaves view_current as the views left it).
TEST_F(LayerPass, CursorSpriteAtTheMouseAndNotAfterAnUnbalancedStack)
{
    PageSprite ps;
    room->width = 640, room->height = 480;
    const bool requested = g_RoomDraw.appSurfaceRequested;
    g_RoomDraw.appSurfaceRequested = false; // straight to the window: only the cursor draws
    g_InputState.mouseX = 100, g_InputState.mouseY = 50;
    auto quads = [&] {
        GR_D3D_FlushBatch();
        std::vector<std::array<float, 4>> out;
        for (const auto& d : dev->rec.Draws()) {
            float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
            for (size_t i = 0; i < d.vertexCount; ++i) {
                V24 v;
                std::memcpy(&v, d.vertices.data() + i * sizeof v, sizeof v);
                minX = std::min(minX, v.x), maxX = std::max(maxX, v.x), minY = std::min(minY, v.y), maxY = std::max(maxY, v.y);
            }
            if (d.vertexCount == 6) out.push_back({minX, minY, maxX, maxY});
        }
        dev->rec.ClearDraws();
        return out;
    };
    for (int32_t index : {0, 1, -1, 99, INT32_MIN}) {
        GlobalVariables_SetCursorSprite(index);
        dev->rec.ClearDraws();
        Room_Draw();
        const auto got = quads();
        if (index == 0) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], (std::array<float, 4>{100, 50, 116, 66}));
        } else {
            EXPECT_TRUE(got.empty()) << index;
        }
    }
    GlobalVariables_SetCursorSprite(0);
    const int32_t s = GR_Surface_Create(8, 8, -1, 6);
    ASSERT_TRUE(GR_Surface_SetTarget(0, s, -1));
    room->enableViews = true; // no view enabled: the loop leaves view_current at 7
    dev->rec.ClearDraws();
    Room_Draw();
    EXPECT_TRUE(quads().empty());
    EXPECT_NE((Out() + CapturedBoxes()).find("Unbalanced surface stack. You MUST use surface_reset_target() for each set. {1}"),
              std::string::npos)
        << Out() << CapturedBoxes();
    EXPECT_EQ(g_RoomDraw.viewCurrent, 7);
    room->enableViews = false;
    GR_Surface_ResetTarget();
    GR_Surface_FreeTextures(s);
    GR_Surface_Remove(s);
    GlobalVariables_SetCursorSprite(-1);
    g_InputState = InputState{};
    g_RoomDraw.appSurfaceRequested = requested;
}

} // namespace

namespace {

std::vector<std::string> g_raised;
void RecordRaise(const VMErrorReport& r) { g_raised.emplace_back(r.message); }
bool OnMain() { return true; }

// A background whose sprite has an enabled nine-slice: the refusal is raised
// and, when the error returns (an ignoring handler), the sprite goes on to
// the tiled drawer, which refuses it in turn and draws nothing; the
// sprite's origin is its own again afterwards.
TEST_F(LayerPass, ANineSliceBackgroundIsRefusedThenHandedToTheTiledDrawer)
{
    PageSprite ps;
    ps.sprite.originX = 5, ps.sprite.originY = 6;
    GC_SetMainThread();
    auto* slice = new NineSlice();
    slice->enabled = 1;
    ps.sprite.nineSlice = slice;
    auto* e = CLayerManager::NewBackgroundElement();
    e->background = new CBackgroundRecord();
    e->background->visible = 1;
    e->background->sprite_index = 0;
    e->background->htiled = e->background->vtiled = 1;
    CLayerManager::AddNewElement(room, CLayerManager::AddLayer(room, 10, "QvNine", eLayerType_Room), e, false);
    g_raised.clear();
    VM_SetErrorThrowHook(RecordRaise, OnMain);
    g_VariableNameTablesExist = true;
    dev->rec.ClearDraws();
    const float rect[4] = {0, 0, 640, 480};
    Room_DrawLayers(rect, 1);
    VM_SetErrorThrowHook(nullptr, nullptr);
    g_VariableNameTablesExist = false;
    ps.sprite.nineSlice = nullptr;
    slice->Free(false);
    ASSERT_EQ(g_raised.size(), 2u);
    EXPECT_EQ(g_raised[0], "Background can't draw sprites that have nine-slice drawing enabled\n");
    EXPECT_EQ(g_raised[1], "This function can't be used to draw sprites that have nine-slice drawing enabled");
    EXPECT_TRUE(dev->rec.Draws().empty());
    EXPECT_EQ(ps.sprite.originX, 5);
    EXPECT_EQ(ps.sprite.originY, 6);
}

} // namespace

namespace {

// The camera update fills one view-port record per enabled view (a record
// left from an earlier frame goes), keeps the in-use count and scales the
// ports' union onto the application surface; with views off the records go
// and the scales stay.
TEST_F(LayerPass, CameraUpdateFillsTheViewPortRecords)
{
    const int32_t aw = g_ApplicationSurfaceWidth, ah = g_ApplicationSurfaceHeight;
    g_ApplicationSurfaceWidth = 400, g_ApplicationSurfaceHeight = 300;
    for (ViewPortRecord& r : g_ViewPorts.records) r = ViewPortRecord{};
    g_ViewPorts.records[2].inUse = 1, g_ViewPorts.inUseCount = 1;
    room->enableViews = true;
    RoomView* a = room->views[1];
    RoomView* b = room->views[4];
    ASSERT_TRUE(a && b);
    a->visible = b->visible = true;
    a->xview = 10, a->yview = 20, a->wview = 30, a->hview = 40, a->angle = 15;
    a->xport = 5, a->yport = 6, a->wport = 100, a->hport = 50;
    b->xport = 105, b->yport = 6, b->wport = 100, b->hport = 150, b->surfaceId = 9;
    Room_UpdateCameras();
    EXPECT_EQ(g_ViewPorts.inUseCount, 2);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(g_ViewPorts.records[i].inUse, i == 1 || i == 4) << i;
    const ViewPortRecord& r = g_ViewPorts.records[1];
    EXPECT_EQ((std::array<float, 9>{r.viewX, r.viewY, r.viewWidth, r.viewHeight, r.portX, r.portY, r.portWidth,
                                    r.portHeight, r.angle}),
              (std::array<float, 9>{10, 20, 30, 40, 5, 6, 100, 50, 15}));
    EXPECT_EQ(r.surfaceId, -1);
    EXPECT_EQ(g_ViewPorts.records[4].surfaceId, 9);
    EXPECT_EQ(g_ViewPorts.records[4].portHeight, 150);
    // Union (5, 6) to (205, 156): 400 / 200 and 300 / 150.
    EXPECT_EQ(g_RoomDraw.portScaleX, 2.0f);
    EXPECT_EQ(g_RoomDraw.portScaleY, 2.0f);
    room->enableViews = false;
    g_RoomDraw.portScaleX = 3;
    Room_UpdateCameras();
    EXPECT_EQ(g_ViewPorts.inUseCount, 0);
    EXPECT_EQ(g_ViewPorts.records[1].inUse, 0);
    EXPECT_EQ(g_ViewPorts.records[4].inUse, 0);
    EXPECT_EQ(g_RoomDraw.portScaleX, 3.0f);
    g_RoomDraw.portScaleX = g_RoomDraw.portScaleY = 1;
    a->visible = b->visible = false;
    g_ApplicationSurfaceWidth = aw, g_ApplicationSurfaceHeight = ah;
}

// The display size of a room: the ports' extent with views (at least 8 by
// 8), else the room's size, each clamped to the display's largest size
// before it is compared with, and becomes, the last display size.
TEST_F(LayerPass, DisplaySizeClampedToTheDisplay)
{
    const auto block = g_GraphicsServices.runnerBlockSize;
    const int32_t sw = g_ScreenWidth, sh = g_ScreenHeight;
    const RoomDrawState saved = g_RoomDraw;
    g_GraphicsServices.runnerBlockSize = [](int32_t* w, int32_t* h) {
        *w = 100, *h = 80;
        return true;
    };
    struct Case { bool views; int32_t roomW, roomH, portW, portH; int32_t w, h; };
    for (const Case c : {Case{false, 300, 50, 0, 0, 100, 50}, Case{false, 60, 900, 0, 0, 60, 80},
                         Case{true, 300, 300, 2, 3, 8, 8}, Case{true, 300, 300, 150, 70, 100, 70}}) {
        SCOPED_TRACE(std::to_string(c.roomW) + "x" + std::to_string(c.roomH) + " port " + std::to_string(c.portW));
        room->width = c.roomW, room->height = c.roomH;
        room->enableViews = c.views;
        room->views[0]->visible = c.views;
        room->views[0]->xport = room->views[0]->yport = 0;
        room->views[0]->wport = c.portW, room->views[0]->hport = c.portH;
        g_RoomDraw.lastDisplayWidth = g_RoomDraw.lastDisplayHeight = 0;
        Room_ComputeDisplaySize();
        EXPECT_EQ(g_RoomDraw.lastDisplayWidth, c.w);
        EXPECT_EQ(g_RoomDraw.lastDisplayHeight, c.h);
        EXPECT_EQ(g_ScreenWidth, c.w);
        EXPECT_EQ(g_ScreenHeight, c.h);
    }
    room->enableViews = false;
    room->views[0]->visible = false;
    g_GraphicsServices.runnerBlockSize = block;
    g_RoomDraw = saved;
    GR_SetScreenSize(sw, sh);
}

} // namespace
