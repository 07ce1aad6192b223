/*
 * Draws the layers of the running room, highest depth first, and runs draw events on the instances
 * that sit on them. Two walks share one pattern: Room_DrawLayers draws the elements of each layer
 * by kind, while EventPass, behind the two Room_Perform functions, only performs events on
 * instance elements. Around each layer both push view state, set the shader, run the begin script,
 * do the work, run the end script and undo the state in turn. Scripts and events can free layers
 * and elements or change the room, so both walks hold ids and look records up again after such
 * calls. Pending vertices are flushed before scissor, matrix or shader changes that must not
 * affect them.
 */
#include "graphics/layers/LayerDraw.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "game/Event.h"
#include "game/Instance.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerElementDraw.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/LayerScripts.h"
#include "graphics/layers/Camera.h"
#include "graphics/device/Display.h"
#include "graphics/device/DrawBuiltins.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/shader/Shader.h"
#include "graphics/device/Graphics.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "host/gpu/GpuDevice.h"
#include "gamedata/Loader.h"
#include "graphics/layers/RoomDraw.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"
#include "vm/Script.h"

// Set only around the draw event that DrawInstanceElement performs; the event passes leave it
// alone.
CInstance* g_InstanceBeingDrawn = nullptr;

namespace {

// Masking with all four flags and comparing with IF_VISIBLE alone demands that the visible bit is
// set and the other three are clear in a single test.
constexpr uint32_t kDrawable = IF_DESTROYED | IF_DEACTIVATED | IF_VISIBLE | IF_DESTROY_DEFERRED;
// Both bits must be set for the layer pass to skip an instance; one of them alone does not stop it
// from being drawn.
constexpr uint32_t kSequenceDrawn = IF_SEQUENCE_OWNED | IF_DRAWN_BY_SEQUENCE;

bool Drawable(const CInstance* inst) { return (inst->instanceFlags & kDrawable) == IF_VISIBLE; }

void SetVisibleRect(const float r[4]) { g_VisibleRect = {r[0], r[1], r[2], r[3]}; }

// The layer's own depth is clamped to -16000..16000, so a layer at 20000 draws at 16000. A forced
// depth is used as it is, without the clamp.
void SetLayerDepth(const CLayer* layer)
{
    if (g_LayerForceDrawDepth) {
        GR_DrawDepth = g_LayerForcedDepth;
        return;
    }
    const float d = float(layer->depth);
    GR_DrawDepth = d < -16000.0f ? -16000.0f : d > 16000.0f ? 16000.0f : d;
}

bool HasEffect(const CLayer* layer)
{
    return RValue_GetKind(&layer->effect) != VALUE_UNDEFINED && layer->effectEnabled;
}

// The layers of a pass, highest depth first. Script code run by the pass
// may add or free layers, so the pass holds ids and looks each one up.
std::vector<int32_t>& LayerIds(CRoom* room, std::vector<int32_t>& ids)
{
    // The list is walked from its tail through prev, which gives the pass its back-to-front order.
    ids.clear();
    for (CLayer* l = room->layerState.layers.last; l != nullptr; l = l->prev) ids.push_back(l->id);
    return ids;
}

// Null means the layer is gone. Callers compare or replace their pointer with this result before
// they touch the layer again after script code.
CLayer* LiveLayer(CRoom* room, int32_t id)
{
    auto it = room->layerState.layer_map.find(id);
    return it == room->layerState.layer_map.end() ? nullptr : it->second;
}

// `e` may point at a freed record, so it is read only after the map has confirmed that `id` still
// leads to that same address. The order of the tests matters for this reason.
bool ElementOf(CRoom* room, CLayer* layer, CLayerElementBase* e, int32_t id)
{
    auto it = room->layerState.element_map.find(id);
    return it != room->layerState.element_map.end() && it->second == e && e->layer == layer;
}

// The element after `e` once script code has run: `next` as taken before,
// unless records were freed meanwhile; then `e`'s own next when `e` is still
// there, else `next` when it is, else none (the layer's walk ends).
CLayerElementBase* NextAfter(CRoom* room, CLayer* layer, int32_t layerId, CLayerElementBase* e, int32_t id,
                             CLayerElementBase* next, int32_t nextId, uint64_t freedBefore)
{
    // An unchanged count proves that no record went away, so the saved pointer can be used without
    // any lookup. This is the common case for elements that run no script.
    if (g_LayerRecordsFreed == freedBefore) return next;
    // After a room change, or when the layer's id no longer leads to the same record, neither `e`
    // nor `next` belongs to a list that can be walked on.
    if (g_RunRoom != room || LiveLayer(room, layerId) != layer) return nullptr;
    if (ElementOf(room, layer, e, id)) return e->next;
    return next && ElementOf(room, layer, next, nextId) ? next : nullptr;
}

// Per-layer view state of type-2 layers: drawn in view space through the
// port of the current view.
struct ViewState {
    // The viewport values are filled only when `pushed` is set and the view values only when
    // `camera` is set; PopViewState tests the flags before it uses them.
    bool pushed = false;
    bool camera = false; // the view below was saved from a camera
    int32_t viewport[4];
    float view[4];
};

// Does nothing for other layer types, and `pushed` then stays false so that the matching
// PopViewState is a no-op. Since the camera's begin script runs here, callers must look their
// layer up again afterwards and still pop the state if it is gone.
void PushViewState(CLayer* layer, ViewState* s)
{
    if (layer->type != eLayerType_GUI) return;
    s->pushed = true;
    CRoom* room = g_RunRoom;
    s->viewport[0] = g_CurrentViewport.x, s->viewport[1] = g_CurrentViewport.y;
    s->viewport[2] = g_CurrentViewport.width, s->viewport[3] = g_CurrentViewport.height;
    CCamera* cam = g_CameraManager.active;
    if (cam) {
        // The serial is taken before the script runs, because the camera can no longer be read for
        // it once the script has destroyed it.
        const uint64_t serial = cam->serial;
        cam->RunScript(cam->begin_script);
        // A camera the script destroyed is not used any more.
        if (!Camera_IsLive(cam, serial)) cam = nullptr;
    }
    if (cam) {
        s->camera = true;
        // The view is saved after the begin script and Apply, so what they leave in the camera is
        // what PopViewState puts back.
        cam->Apply();
        s->view[0] = cam->view_x, s->view[1] = cam->view_y, s->view[2] = cam->view_width, s->view[3] = cam->view_height;
    }
    if (room && room->enableViews) {
        const int32_t i = g_RoomDraw.viewCurrent;
        // A current view outside 0..7, or an empty view slot, leaves the viewport as it was.
        const RoomView* v = i >= 0 && i < 8 ? room->views[i] : nullptr;
        if (v) {
            // The port is scaled before it is rounded: an xport of 100 at a scale of 1.5 is placed
            // at 150.
            const float sx = g_RoomDraw.portScaleX, sy = g_RoomDraw.portScaleY;
            GR_SetViewport(Room_RoundPort(float(v->xport) * sx), Room_RoundPort(float(v->yport) * sy),
                           Room_RoundPort(float(v->wport) * sx), Room_RoundPort(float(v->hport) * sy));
        }
        // Without a camera only the port changes: there is no view to move.
        if (cam) CCamera::SetViewRect(0, 0, s->view[2], s->view[3], 0, cam);
    }
}

// Works in the order viewport, end script, view. The end script therefore still sees the view
// moved to (0, 0), and the saved view is restored only if the camera outlived the script.
void PopViewState(const ViewState& s)
{
    if (!s.pushed) return;
    CRoom* room = g_RunRoom;
    if (room && room->enableViews) GR_SetViewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
    CCamera* cam = g_CameraManager.active;
    if (cam == nullptr) return;
    const uint64_t serial = cam->serial;
    cam->RunScript(cam->end_script);
    // The saved width and height are cut to whole numbers on the way back, so 320.5 is restored as
    // 320; the corner keeps its fraction.
    if (s.camera && Camera_IsLive(cam, serial))
        CCamera::SetViewRect(s.view[0], s.view[1], float(int32_t(s.view[2])), float(int32_t(s.view[3])), 0, cam);
}

// Clip rectangles of the elements of one layer.
struct ClipState {
    // The scissor in force when the layer's walk began. It comes back for elements without a clip
    // rectangle and at the end of the walk.
    GR_DeviceRect start;
    bool active = false;
    // The element rectangle as given, before scaling. It means something only while `active` is
    // true.
    float last[4];
};

void ApplyClip(const CLayer* layer, const CLayerElementBase* e, ClipState* clip)
{
    if (e->clip_rect == nullptr) {
        if (clip->active) {
            // Vertices already batched belong to the clipped elements before this one and must be
            // drawn before the scissor widens.
            GR_D3D_FlushBatch();
            GR_D3D_SetScissor(clip->start.x, clip->start.y, clip->start.width, clip->start.height);
            clip->active = false;
        }
        return;
    }
    const float* r = e->clip_rect;
    // Neighbouring elements with the same rectangle share one scissor, which saves a flush for
    // each of them.
    if (clip->active && std::memcmp(r, clip->last, sizeof clip->last) == 0) return;
    float sx = 1, sy = 1, ox = 0, oy = 0;
    const CCamera* cam = g_CameraManager.active;
    // View units become viewport pixels: with a viewport 1280 wide and a view 640 wide, sx is 2
    // and a left edge of 10 lands at 20. The zero tests guard the divisions.
    if (layer->type == eLayerType_GUI && cam && cam->view_width != 0 && cam->view_height != 0) {
        sx = float(g_CurrentViewport.width) / cam->view_width;
        sy = float(g_CurrentViewport.height) / cam->view_height;
    }
    if (g_RunRoom && g_RunRoom->enableViews) ox = float(g_CurrentViewport.x), oy = float(g_CurrentViewport.y);
    float left = r[0] * sx + ox, top = r[1] * sy + oy;
    // The right and bottom edges are inclusive, hence the + 1: a rectangle from 10 to 19 is 10
    // units wide before scaling.
    float width = (r[2] - r[0] + 1) * sx, height = (r[3] - r[1] + 1) * sy;
    // Here the two opposite corners go through the view matrix and are then moved by half the
    // window size. With an identity matrix and a 1280 by 720 window, the point (0, 0) becomes
    // (640, 360). The size is taken from the moved corners, so the matrix scale is included.
    if (layer->type == eLayerType_GUISpace) {
        const float* m = g_Matrices[kMatrixView];
        const float hw = float(g_WindowWidth / 2), hh = float(g_WindowHeight / 2);
        const float x0 = left * m[0] + top * m[4] + m[12] + hw, y0 = left * m[1] + top * m[5] + m[13] + hh;
        const float x1 = (left + width) * m[0] + (top + height) * m[4] + m[12] + hw;
        const float y1 = (left + width) * m[1] + (top + height) * m[5] + m[13] + hh;
        left = x0, top = y0, width = x1 - x0, height = y1 - y0;
    }
    GR_D3D_FlushBatch();
    const int32_t il = Double_ToInt32(left), it = Double_ToInt32(top);
    GR_D3D_SetScissor(il, it, Double_ToInt32(width), Double_ToInt32(height));
    std::memcpy(clip->last, r, sizeof clip->last);
    clip->active = true;
}

// Event type, number and object are kept as a set so that a layer script run inside another event
// can hand that event its context back.
void SaveContext(int32_t saved[3]) { saved[0] = g_CurrentEventType, saved[1] = g_CurrentEventNumber, saved[2] = g_CurrentEventObject; }
void RestoreContext(const int32_t saved[3])
{
    g_CurrentEventType = saved[0], g_CurrentEventNumber = saved[1], g_CurrentEventObject = saved[2];
}

CInstance* ScriptInstance()
{
    Layer_EnsureScriptSelf();
    return g_LayerScriptSelf;
}

// Instance element (kind 2). False ends the walk of the layer.
bool DrawInstanceElement(const CLayer* layer, CLayerInstanceElement* e)
{
    CInstance* inst = e->instance;
    if (inst == nullptr) return true;
    // On this layer type a deactivated instance ends the walk: with three instances and the second
    // deactivated, only the first is drawn. On other types the Drawable test below merely skips
    // it.
    if (layer->type == eLayerType_Room && (inst->instanceFlags & IF_DEACTIVATED)) return false;
    if (!Drawable(inst) || (inst->instanceFlags & kSequenceDrawn) == kSequenceDrawn) return true;
    CObject* object = inst->object;
    if (object == nullptr) return true;
    if (object->HasEvent(EV_DRAW, 0)) {
        // An object with its own draw event is not given the default sprite drawing while events
        // are off; it simply does not appear.
        if (!g_DrawEventEnabled) return true;
        g_InstanceBeingDrawn = inst;
        Instance_PerformEvent(inst, inst, EV_DRAW, 0);
        g_InstanceBeingDrawn = nullptr;
    } else if (CSprite* s = Sprite_Get(inst->spriteIndex)) {
        if (inst->instanceFlags & IF_DEFAULT_DRAW) s->DrawInstanceSimple(inst);
        else s->DrawInstance(inst);
    }
    return true;
}

// The plain path passes the element's rotation on, but the tiled path has no angle argument, so a
// sprite tiled in either direction ignores image_angle. A missing sprite draws nothing.
void DrawSpriteElement(const CLayer* layer, const CLayerSpriteElement* e)
{
    CSprite* s = Sprite_Get(e->sprite_index);
    if (s == nullptr) return;
    const float x = e->x + layer->xoffset, y = e->y + layer->yoffset;
    if (!e->htiled && !e->vtiled)
        s->Draw(e->image_index, x, y, e->image_xscale, e->image_yscale, e->image_angle, e->image_blend, e->image_alpha);
    else
        s->DrawTiled(e->image_index, x, y, e->image_xscale, e->image_yscale, e->htiled, e->vtiled, e->tile_area[0],
                     e->tile_area[1], e->tile_area[2], e->tile_area[3], e->image_blend, e->image_alpha);
}

void DrawLegacyTiles(const float rect[4], const CLayer* layer, const CLayerOldTilemapElement* e)
{
    for (const COldTileBlock* b = e->blocks.first; b != nullptr; b = b->next) {
        // The count is held to 0..32 before it indexes the block's tiles.
        const int32_t n = b->count < 0 ? 0 : b->count > 32 ? 32 : b->count;
        for (int32_t i = 0; i < n; ++i) {
            const CLegacyTile& t = b->tiles[i];
            if (!t.visible) continue;
            CSprite* s = Sprite_Get(t.background_index);
            if (s == nullptr) continue;
            // A negative scale makes the far edge the smaller one: x 100, width 16 and scale -2
            // give 68, and the swap turns that into the range 68..100 for the overlap test.
            float x0 = t.x, x1 = t.x + float(t.width) * t.xscale, y0 = t.y, y1 = t.y + float(t.height) * t.yscale;
            if (x0 > x1) std::swap(x0, x1);
            if (y0 > y1) std::swap(y0, y1);
            // Tiles that just touch the rectangle are kept. Because the test is negated as a
            // whole, a NaN edge fails it and the tile is skipped.
            if (!(rect[2] >= x0 && rect[3] >= y0 && x1 >= rect[0] && y1 >= rect[1])) continue;
            s->DrawPart(0, float(t.left), float(t.top), float(t.width), float(t.height), t.x + layer->xoffset,
                        t.y + layer->yoffset, t.xscale, t.yscale, t.blend, t.alpha);
        }
    }
}

// A background without a sprite: the whole target in its colour.
void FillTarget(const CBackgroundRecord* b)
{
    if (host::Gpu_Device() == nullptr) return;
    // What is already batched must be drawn with the matrices and states that are about to be
    // replaced.
    GR_D3D_FlushBatch();
    float saved[3][16];
    std::memcpy(saved, g_Matrices, sizeof saved);
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // With all three matrices set to identity, the corners from -1 to 1 below are clip-space
    // positions and cover the viewport whatever the camera shows.
    for (int i = 0; i < 3; ++i) std::memcpy(g_Matrices[i], kIdentity, sizeof kIdentity);
    GR_UpdateDerivedMatrices();
    RenderStateManager::SaveStates();
    RenderStateManager::SetRenderState(8, 0);
    RenderStateManager::SetRenderState(13, 0);
    const float a = b->blendAlpha * 255.0f;
    // The negated test sends both negative and NaN alpha to 0 before the integer cast. An alpha of
    // 0.5 gives 127.5, which becomes 127.
    const uint32_t alpha = !(a > 0) ? 0u : a > 255.0f ? 255u : uint32_t(a);
    const uint32_t c = alpha << 24 | (b->blendColour & 0xFFFFFFu);
    const bool textured = g_CurrentShader != nullptr && g_WhiteTexture != nullptr;
    // When no vertices can be reserved the quad is left out, but the matrices and states are still
    // restored below.
    if (auto* v = reinterpret_cast<PrimVertex*>(
            GR_D3D_ReserveVertices(kPrimTriangleStrip, textured ? g_WhiteTexture : nullptr, 24, 4))) {
        const float xy[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        const float uv[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
        for (int i = 0; i < 4; ++i) v[i] = PrimVertex{uv[i][0], uv[i][1], c, xy[i][0], xy[i][1], 1.0f};
    }
    // The quad has to leave the batch while the identity matrices and changed states are in force,
    // so this flush comes before the restore.
    GR_D3D_FlushBatch();
    std::memcpy(g_Matrices, saved, sizeof saved);
    GR_UpdateDerivedMatrices();
    RenderStateManager::RestoreStates(false);
}

// The walk of one layer's elements in the layer pass.
void DrawElements(CRoom* room, CLayer* layer, const float rect[4])
{
    ClipState clip;
    clip.start = g_DeviceScissor;
    const int32_t layerId = layer->id;
    for (CLayerElementBase* e = layer->elements.first; e != nullptr;) {
        // Drawing may run script code that frees this element, so its id, its successor and the
        // successor's id are read first; NextAfter decides afterwards which of them still holds.
        CLayerElementBase* next = e->next;
        const int32_t id = e->id, nextId = next ? next->id : -1;
        const uint64_t freed = g_LayerRecordsFreed;
        if (e->drawable) {
            ApplyClip(layer, e, &clip);
            bool more = true;
            switch (e->type) {
            case eLayerElement_Background:
                Layer_DrawBackground(rect, layer, static_cast<CLayerBackgroundElement*>(e));
                break;
            case eLayerElement_Instance:
                more = DrawInstanceElement(layer, static_cast<CLayerInstanceElement*>(e));
                break;
            case eLayerElement_OldTilemap:
                DrawLegacyTiles(rect, layer, static_cast<CLayerOldTilemapElement*>(e));
                break;
            case eLayerElement_Sprite:
                DrawSpriteElement(layer, static_cast<CLayerSpriteElement*>(e));
                break;
            case eLayerElement_Tilemap:
                Layer_DrawTilemap(rect, layer, static_cast<CLayerTilemapElement*>(e), 0, 0, GR_DrawDepth);
                break;
            case eLayerElement_Tile:
                Layer_DrawTileElement(rect, layer, static_cast<CLayerTileElement*>(e));
                break;
            case eLayerElement_Text:
                Layer_DrawText(static_cast<CLayerTextElement*>(e));
                break;
            case eLayerElement_Particle:
                // The particle and sequence drawers are hooks that may be unset; such elements are
                // then passed over.
                if (g_ParticleElementHooks.draw != nullptr)
                    g_ParticleElementHooks.draw(static_cast<CLayerParticleElement*>(e));
                break;
            case eLayerElement_Sequence:
                if (g_SequenceElementHooks.draw) g_SequenceElementHooks.draw(layer, static_cast<CLayerSequenceElement*>(e));
                break;
            default:
                // A removal-pending element matches no kind.
                break;
            }
            // Leaves the element loop, not just the switch, so the scissor restore below still
            // runs.
            if (!more) break;
        }
        e = NextAfter(room, layer, layerId, e, id, next, nextId, freed);
    }
    if (clip.active) {
        GR_D3D_FlushBatch();
        GR_D3D_SetScissor(clip.start.x, clip.start.y, clip.start.width, clip.start.height);
    }
}

// Draw event `number` on the instance elements of one layer (the general
// walk of the event passes). `before` runs once before the first event.
template <class Before>
void LayerEvents(CRoom* room, CLayer* layer, int32_t number, int64_t pass, Before& before)
{
    // The id is kept because NextAfter needs it even when the event has freed the layer.
    const int32_t layerId = layer->id;
    for (CLayerElementBase* e = layer->elements.first; e != nullptr;) {
        CLayerElementBase* next = e->next;
        const int32_t id = e->id, nextId = next ? next->id : -1;
        const uint64_t freed = g_LayerRecordsFreed;
        if (e->type != eLayerElement_Instance) {
            // On this layer type the first element that is not an instance ends the walk; on
            // others it is skipped.
            if (layer->type == eLayerType_Room) break;
        } else if (CInstance* inst = static_cast<CLayerInstanceElement*>(e)->instance) {
            if (layer->type == eLayerType_Room && (inst->instanceFlags & IF_DEACTIVATED)) break;
            // An instance stamped later than this pass is left out. In pass 7 the counter already
            // stands at 8, so a stamp of 8 waits for the next pass while 7 or less is served.
            if (Drawable(inst) && inst->eventPassStamp <= pass && inst->object &&
                inst->object->HasEvent(EV_DRAW, number)) {
                // Called ahead of each event, not just the first; a callable that must act once,
                // like the pre-draw clear, keeps its own flag.
                before();
                Instance_PerformEvent(inst, inst, EV_DRAW, number);
            }
        }
        e = NextAfter(room, layer, layerId, e, id, next, nextId, freed);
    }
}

// The event passes (draw events and pre-draw). `preDraw`: every visible
// layer, no view state, no depth, scripts also on the fast path.
template <class Before>
void EventPass(int32_t number, uint32_t mask, bool preDraw, Before before)
{
    CRoom* room = g_RunRoom;
    if (room == nullptr || !g_DrawEventEnabled) return;
    // The pass takes the old counter value and leaves the counter one higher for the rest of the
    // pass, including passes nested inside it.
    const int64_t pass = g_EventPassCounter++;
    const ObjectEventList* list = ObjectLists_Get(EV_DRAW, number);
    // Once the layer script instance exists, layers without drawable instances may still have
    // scripts to run, so the shortcuts below are given up and every matching layer is walked.
    const bool scripts = g_LayerScriptSelf != nullptr;
    if (!scripts) {
        if (list == nullptr || list->count <= 0) return;
        CInstance* candidate = nullptr;
        bool general = false;
        for (int32_t k = 0; k < list->count && !general; ++k) {
            CObject* object = Object_Find(list->objects[k]);
            if (object == nullptr || object->ownInstances.first == nullptr) continue;
            CInstance* first = object->ownInstances.first->instance;
            if (first == nullptr || (first->instanceFlags & (IF_DESTROYED | IF_DESTROY_DEFERRED))) continue;
            // The shortcut needs exactly one listed object with exactly one instance. With two
            // listed objects, one usable instance is enough to choose the general walk, even if
            // the other object has none.
            if (list->count == 1 && object->ownInstances.first->next == nullptr) candidate = first;
            else general = true;
        }
        if (!general) {
            // No usable instance was found, so the pass ends before any view state or shader is
            // touched.
            if (candidate == nullptr) return;
            CLayer* layer = CLayerManager::GetLayerFromID(room, candidate->layer);
            if (layer == nullptr || !layer->visible || (!preDraw && !(uint32_t(layer->type) & mask))) return;
            ViewState vs;
            const int32_t layerId = layer->id;
            if (!preDraw) PushViewState(layer, &vs);
            // The camera's begin script may have destroyed the layer.
            if ((layer = LiveLayer(room, layerId)) == nullptr) {
                if (!preDraw) PopViewState(vs);
                return;
            }
            if (HasEffect(layer)) Layer_CallEffectHook(layer, "layer_begin", number);
            // The id is copied so that the reset below matches what was set here, even if a script
            // changes or frees the layer in between.
            const int32_t shader = layer->shaderID;
            Layer_SetShader(shader);
            if (preDraw) Layer_RunScript(layer->id, &layer->beginScript, number);
            // Tested again because the begin scripts may have hidden, deactivated or destroyed the
            // instance since it was chosen.
            if (Drawable(candidate) && candidate->object && candidate->object->HasEvent(EV_DRAW, number)) {
                if (!preDraw) SetLayerDepth(layer);
                before();
                Instance_PerformEvent(candidate, candidate, EV_DRAW, number);
            }
            layer = LiveLayer(room, layer->id) == layer ? layer : nullptr;
            if (preDraw && layer) Layer_RunScript(layer->id, &layer->endScript, number);
            Layer_ResetShader(shader);
            if (layer && HasEffect(layer)) Layer_CallEffectHook(layer, "layer_end", number);
            if (!preDraw) PopViewState(vs);
            return;
        }
    }
    static std::vector<int32_t> s_ids;
    std::vector<int32_t> ids;
    // The pass takes the shared buffer for itself, so a nested pass finds an empty one and cannot
    // overwrite the ids being walked. The swap at the end returns the storage for reuse.
    ids.swap(s_ids); // passes may nest through script code
    for (int32_t id : LayerIds(room, ids)) {
        // The ids belong to the room the pass began in; once the running room changes they mean
        // nothing.
        if (g_RunRoom != room) break;
        CLayer* layer = LiveLayer(room, id);
        if (layer == nullptr || !layer->visible || (!preDraw && !(uint32_t(layer->type) & mask))) continue;
        ViewState vs;
        if (!preDraw) PushViewState(layer, &vs);
        // The camera's begin script may have destroyed the layer, and a layer
        // made after it may have taken its record.
        if ((layer = LiveLayer(room, id)) == nullptr) {
            PopViewState(vs);
            continue;
        }
        if (HasEffect(layer)) Layer_CallEffectHook(layer, "layer_begin", number);
        const int32_t shader = layer->shaderID;
        Layer_SetShader(shader);
        // In a draw event pass, scripts run only once the script instance exists; pre-draw runs
        // them regardless. The global is read again here because an earlier script may have
        // created the instance during this pass.
        if ((layer = LiveLayer(room, id)) != nullptr && (g_LayerScriptSelf || preDraw))
            Layer_RunScript(id, &layer->beginScript, number);
        if ((layer = LiveLayer(room, id)) != nullptr) {
            if (!preDraw) SetLayerDepth(layer);
            LayerEvents(room, layer, number, pass, before);
        }
        if ((layer = LiveLayer(room, id)) != nullptr && (g_LayerScriptSelf || preDraw))
            Layer_RunScript(id, &layer->endScript, number);
        // Done from the copied id, so the shader is dropped even when the layer was freed by its
        // own scripts.
        if (shader != -1) {
            GR_D3D_FlushBatch();
            Shader_Select(nullptr);
        }
        if ((layer = LiveLayer(room, id)) != nullptr && HasEffect(layer))
            Layer_CallEffectHook(layer, "layer_end", number);
        PopViewState(vs);
    }
    ids.swap(s_ids);
}

} // namespace

// -1 means the layer has no shader. An id outside the table raises an error, while an empty slot
// or a shader that is already pending leaves the current choice unchanged.
void Layer_SetShader(int32_t id)
{
    if (id == -1) return;
    if (id < 0 || size_t(id) >= g_Shaders.size()) {
        VM_Error("Illegal shader handle");
        return;
    }
    Shader* s = g_Shaders[size_t(id)];
    if (s == nullptr || s == g_PendingShader) return;
    Shader_Select(s);
}

// The flush draws the layer's remaining vertices with its shader before it is dropped. The result
// is no selected shader, not the one that was selected before the layer.
void Layer_ResetShader(int32_t id)
{
    if (id == -1) return;
    GR_D3D_FlushBatch();
    Shader_Select(nullptr);
}

void Layer_RunScript(int32_t layerId, const RValue* script, int32_t number)
{
    if (script == nullptr) return;
    const uint32_t kind = RValue_GetKind(script);
    if (kind == VALUE_UNDEFINED || kind == VALUE_UNSET) return;
    RValue value;
    RValue_SetUndefined(&value);
    RValue_Copy(&value, script); // the layer may lose its script while it runs
    int32_t saved[3];
    SaveContext(saved);
    // While a layer script runs, the event object holds the layer's id, and type and number
    // describe the draw event being handled.
    g_CurrentEventObject = layerId, g_CurrentEventType = EV_DRAW, g_CurrentEventNumber = number;
    RValue result;
    RValue_SetUndefined(&result);
    bool called = false;
    if (kind == VALUE_OBJECT) {
        CInstance* self = ScriptInstance();
        // A return of 1 counts as not called, and the value is then tried as a script number
        // below.
        called = Method_Call(self, self, &result, &value, 0, nullptr) != 1;
    }
    if (!called) {
        const int32_t index = RValue_ToInt32(&value);
        if (index != -1) {
            CInstance* self = ScriptInstance();
            // Numbers up to 99999 are moved into the script id range: 5 becomes 100005, while
            // 100005 is already an id and stays.
            const int32_t id = index > 99999 ? index : index + 100000;
            // The shared script instance is placed on the layer for the length of the call, so
            // code that asks for its layer finds this one.
            self->layer = layerId;
            self->instanceFlags |= IF_ON_LAYER;
            Script_Perform(id, self, self, 0, &result, nullptr);
            // The script may have replaced the script instance; the old pointer is written only if
            // it is still the current one.
            if (g_LayerScriptSelf == self) {
                self->layer = -1;
                self->instanceFlags &= ~IF_ON_LAYER;
            }
        }
    }
    RValue_Free(&result);
    RValue_Free(&value);
    RestoreContext(saved);
}

void Layer_CallEffectHook(CLayer*, const char*, int32_t)
{
    // Layer effect objects (filters and effects) do not exist in this
    // engine yet: no effect value can hold one, so there is nothing to call.
}


// An absent or hidden background draws nothing, while a visible one without a sprite fills the
// whole target and pays no attention to `rect`.
void Layer_DrawBackground(const float rect[4], CLayer* layer, CLayerBackgroundElement* element)
{
    const CBackgroundRecord* b = element->background;
    if (b == nullptr || !b->visible) return;
    const int32_t spriteIndex = b->sprite_index;
    CSprite* s = Sprite_Get(spriteIndex);
    if (s == nullptr) {
        FillTarget(b);
        return;
    }
    // When the error returns (errors ignored or suppressed) the sprite is
    // drawn like any other: the tiled drawer then makes its own refusal.
    if (s->nineSlice && NineSlice_Enabled(s->nineSlice))
        VM_Error("Background can't draw sprites that have nine-slice drawing enabled\n");
    float xs = b->xscale, ys = b->yscale;
    // Stretching replaces the background's own scales: a 320 by 180 sprite in a 1280 by 720 room
    // gets 4 and 4. The size tests prevent a division by zero.
    if (b->stretch && g_RunRoom && s->width > 0 && s->height > 0) {
        xs = float(g_RunRoom->width) / float(s->width);
        ys = float(g_RunRoom->height) / float(s->height);
    }
    const float f = b->image_index;
    // The fraction is cut off, so 2.7 shows frame 2. Values outside the int32 range, and NaN,
    // select frame 0, since casting them would be undefined.
    const float frame = f > -2147483648.0f && f < 2147483648.0f ? float(int32_t(f)) : 0.0f;
    // The origin is (0, 0) for the call only, also when the drawer's own
    // error leaves by an exception.
    struct OriginRestore {
        int32_t index;
        CSprite* sprite;
        int32_t x, y;
        ~OriginRestore()
        {
            // The sprite is looked up again, so an origin is not written into one that was freed
            // or replaced during the draw.
            if (Sprite_Get(index) == sprite) sprite->originX = x, sprite->originY = y;
        }
    } restore{spriteIndex, s, s->originX, s->originY};
    s->originX = 0, s->originY = 0;
    // The drawer takes a corner and a size, while `rect` holds two corners: {100, 50, 740, 410} is
    // passed as 100, 50, 640, 360.
    s->DrawTiled(frame, layer->xoffset, layer->yoffset, xs, ys, b->htiled, b->vtiled, rect[0], rect[1],
                 rect[2] - rect[0], rect[3] - rect[1], b->blendColour, b->blendAlpha);
}

// `mask` selects layers by the bits of their type. Unlike the draw event pass, this walk runs
// begin and end scripts whether or not the script instance already exists.
void Room_DrawLayers(const float rect[4], uint32_t mask)
{
    CRoom* room = g_RunRoom;
    if (room == nullptr) return;
    static std::vector<int32_t> s_ids;
    std::vector<int32_t> ids;
    // Same buffer exchange as in EventPass, with a separate buffer, so a draw started from within
    // a script does not disturb this list.
    ids.swap(s_ids);
    for (int32_t id : LayerIds(room, ids)) {
        if (g_RunRoom != room) break;
        CLayer* layer = LiveLayer(room, id);
        if (layer == nullptr || !layer->visible || !(uint32_t(layer->type) & mask)) continue;
        SetLayerDepth(layer);
        ViewState vs;
        PushViewState(layer, &vs);
        // The camera's begin script may have destroyed the layer, and a layer
        // made after it may have taken its record.
        if ((layer = LiveLayer(room, id)) == nullptr) {
            PopViewState(vs);
            continue;
        }
        if (HasEffect(layer)) Layer_CallEffectHook(layer, "layer_begin", 0);
        const int32_t shader = layer->shaderID;
        Layer_SetShader(shader);
        Layer_RunScript(id, &layer->beginScript, 0);
        if ((layer = LiveLayer(room, id)) != nullptr) DrawElements(room, layer, rect);
        if ((layer = LiveLayer(room, id)) != nullptr) Layer_RunScript(id, &layer->endScript, 0);
        if (shader != -1) Layer_ResetShader(shader);
        if ((layer = LiveLayer(room, id)) != nullptr && HasEffect(layer))
            Layer_CallEffectHook(layer, "layer_end", 0);
        PopViewState(vs);
    }
    ids.swap(s_ids);
    // Leaves nothing of this pass in the batch for later state changes to affect.
    GR_D3D_FlushBatch();
}

void Room_PerformDrawEvent(const float rect[4], int32_t number, uint32_t mask)
{
    SetVisibleRect(rect);
    EventPass(number, mask, false, [] {});
}

// The clear waits for the first pre-draw event that is really performed. Without one, the target
// is left untouched and the result is false even when `clear` was asked for.
bool Room_PerformPreDrawEvent(const float rect[4], bool clear)
{
    SetVisibleRect(rect);
    bool cleared = false;
    // The mask has no effect here, because a pre-draw pass skips the layer type test.
    EventPass(76, ~0u, true, [&] {
        if (clear && !cleared) {
            // Vertices batched earlier are drawn first, so they fall under the clear instead of
            // appearing on top of it.
            GR_D3D_FlushBatch();
            GR_D3D_Clear(g_OptionWindowColour & 0xFFFFFFu, 1.0f, 0, kClearColour | kClearDepth | kClearStencil);
            cleared = true;
        }
    });
    return cleared;
}
