/*
 * Keeps surfaces as records in a hashed map by id, each naming a colour texture and an optional
 * depth texture, and points the device's render targets at them. Creation makes the record, then
 * its textures; a resize frees the textures and goes through creation again under the same id;
 * removal deletes just the record, so its textures have to be freed first. Setting a stage 0
 * target saves the current targets, viewport and view on a fixed stack and a reset brings them
 * back, so the two must pair up. Draws and reads look the id up and pass its colour texture on.
 */
#include "graphics/device/Surface.h"

#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/textures/TexturedQuads.h"
#include "graphics/device/Transforms.h"
#include "vm/Error.h"

// Size of the application surface, which the width and height getters report instead of its
// record. It is 1 x 1 at the start and again when making that surface fails.
int32_t g_ApplicationSurfaceWidth = 1, g_ApplicationSurfaceHeight = 1;
bool g_SurfacesHaveDepth = true;
// Surface ids, not texture ids, with -1 for an unused stage. SetTarget compares against them to
// skip device work when nothing changes.
int32_t g_SurfaceColourTarget[4] = {-1, -1, -1, -1};
int32_t g_SurfaceDepthTarget = -1;
int32_t g_SurfaceStackDepth = 0;
bool GR_SpriteCullDisabled = false;
bool g_ApplicationSurfaceInUse = false;
void (*g_SurfaceGUIProjection)() = nullptr;

namespace {

// The pointer below starts at this variable, so the id can be read before a slot is handed over.
int32_t s_ownApplicationSurface = kNoApplicationSurface;
int32_t* s_applicationSurface = &s_ownApplicationSurface;

struct MapEntry { int32_t id; CSurface* record; };
std::vector<MapEntry> g_Chains[kSurfaceMapChains];
int32_t g_NextId = 0;

// What to go back to, not what is being set: setting A and then B from no target leaves -1 in
// entry 0 and A in entry 1, so popping B finds A.
struct StackEntry {
    GR_IntRect viewport;
    SurfaceView view;
    bool spriteCullDisabled;
    int32_t colour[4];
    int32_t depth;
};
StackEntry g_Stack[kSurfaceStackEntries];

// The mask works as a modulo because the number of chains is a power of two: id 130 lands in chain
// 2. The cast keeps negative ids in range, so -1 lands in chain 127.
std::vector<MapEntry>& Chain(int32_t id) { return g_Chains[uint32_t(id) & (kSurfaceMapChains - 1)]; }

} // namespace

// Null goes back to the layer's own variable, so the pointer is never null. The id held in the
// previous slot is not carried over.
void GR_Surface_SetApplicationSurfaceSlot(int32_t* slot)
{
    s_applicationSurface = slot ? slot : &s_ownApplicationSurface;
}
int32_t GR_Surface_ApplicationSurface() { return *s_applicationSurface; }
void GR_Surface_SetApplicationSurface(int32_t id) { *s_applicationSurface = id; }

void GR_Surface_ForgetCamera(int32_t cameraId)
{
    // Nested targets can have saved the same camera more than once, so the search goes on after a
    // match.
    for (int i = g_SurfaceStackDepth - 1; i >= 0; --i)
        if (g_Stack[i].view.cameraId == cameraId) g_Stack[i].view.cameraId = -2;
}

const char* GR_Surface_FormatName(int32_t format)
{
    switch (format) {
    case 6: return "surface_rgba8unorm";
    case 9: return "surface_r16float";
    case 10: return "surface_r32float";
    case 11: return "surface_rgba4unorm";
    case 12: return "surface_r8unorm";
    case 13: return "surface_rg8unorm";
    case 14: return "surface_rgba16float";
    case 15: return "surface_rgba32float";
    default: return "surface_unknown";
    }
}

// Accepts 6 and 9 to 15, the values FormatName has names for. 8 is refused here but used for depth
// textures in Create.
bool GR_Surface_IsValidFormat(int32_t format) { return format >= 6 && format <= 15 && format != 7 && format != 8; }

CSurface* GR_Surface_Find(int32_t id)
{
    for (const MapEntry& e : Chain(id))
        if (e.id == id && e.record) return e.record;
    return nullptr;
}

bool GR_Surface_Exists(int32_t id) { return GR_Surface_Find(id) != nullptr; }

// The map takes ownership and later deletes the record, so it must come from new. Duplicates are
// not checked: Find would return the record inserted first.
void GR_Surface_Insert(int32_t id, CSurface* record) { Chain(id).push_back({id, record}); }

// Deletes the record but not its textures. Their ids are lost with it, so FreeTextures has to come
// first.
bool GR_Surface_Remove(int32_t id)
{
    auto& chain = Chain(id);
    for (size_t i = 0; i < chain.size(); ++i)
        if (chain[i].id == id && chain[i].record) {
            delete chain[i].record;
            chain.erase(chain.begin() + ptrdiff_t(i));
            return true;
        }
    return false;
}

void GR_Surface_MapClear()
{
    for (auto& chain : g_Chains) {
        for (MapEntry& e : chain) delete e.record;
        chain.clear();
    }
}

// A negative id makes a new surface; any other id must already have a record, whose old textures
// the caller has freed, since their ids are overwritten here. Returns the id or -1.
int32_t GR_Surface_Create(int32_t width, int32_t height, int32_t id, int32_t format)
{
    CSurface* s;
    if (id < 0) {
        while (GR_Surface_Exists(g_NextId)) ++g_NextId;
        // The counter only grows, so a freed id is not handed out again; the loop steps over ids
        // inserted from elsewhere.
        id = g_NextId++;
        s = new CSurface{id, -1, -1, 0, 0};
        GR_Surface_Insert(id, s);
    } else {
        s = GR_Surface_Find(id);
        if (!s) return -1;
    }
    // Removes the record on the re-create path too, so a surface whose resize fails no longer
    // exists.
    auto fail = [&] {
        if (id == *s_applicationSurface) g_ApplicationSurfaceWidth = g_ApplicationSurfaceHeight = 1;
        GR_Surface_Remove(id);
        return -1;
    };
    // Render targets are not clamped and a target the device cannot make
    // would be handed out to draw nothing: such a surface is not made.
    const int32_t maxDim = GR_Texture_MaxDimension();
    if (width > maxDim || height > maxDim || GR_Texture_LevelBytes(format, width, height) > kMaxTextureBytes) {
        QV_LOG("Surface of %d x %d (format %d) is larger than the device can make\n", width, height, format);
        return fail();
    }
    const int32_t colour = GR_Texture_Create(width, height, true, format);
    if (colour < 0) return fail();
    int32_t depth = -1;
    // Read at each creation, so a resized surface gains or loses its depth texture according to
    // the current setting, not the one it was made with.
    if (g_SurfacesHaveDepth) {
        depth = GR_Texture_Create(width, height, false, 8);
        if (depth < 0) {
            // The record does not hold the colour id yet, so nothing else could free this texture.
            GR_Texture_Free(colour);
            return fail();
        }
    }
    // Filled in only once both textures exist, so a record never names half of a pair.
    s->colourId = colour;
    s->depthId = depth;
    s->width = width;
    s->height = height;
    if (id == *s_applicationSurface) g_ApplicationSurfaceWidth = width, g_ApplicationSurfaceHeight = height;
    return id;
}

int32_t GR_Surface_GetWidth(int32_t id)
{
    // Answers without a record as well; a missing surface with another id gives -1.
    if (id == *s_applicationSurface) return g_ApplicationSurfaceWidth;
    const CSurface* s = GR_Surface_Find(id);
    return s ? s->width : -1;
}

int32_t GR_Surface_GetHeight(int32_t id)
{
    if (id == *s_applicationSurface) return g_ApplicationSurfaceHeight;
    const CSurface* s = GR_Surface_Find(id);
    return s ? s->height : -1;
}

int32_t GR_Surface_GetTexture(int32_t id)
{
    const CSurface* s = GR_Surface_Find(id);
    return s ? s->colourId : -1;
}

// The format is kept by the colour texture, not by the surface, so it can no longer be asked for
// after FreeTextures. 0 stands for a missing surface or texture and is not a valid format.
int32_t GR_Surface_GetFormat(int32_t id)
{
    const CSurface* s = GR_Surface_Find(id);
    Texture* r = s ? GR_Texture_GetRecord(s->colourId) : nullptr;
    return r ? r->kind : 0;
}

// The record stays in the map, still holding the freed ids, so the caller must re-create or remove
// it next.
CSurface* GR_Surface_FreeTextures(int32_t id)
{
    CSurface* s = GR_Surface_Find(id);
    if (!s) return nullptr;
    bool current = g_SurfaceDepthTarget == id;
    for (int32_t c : g_SurfaceColourTarget) current = current || c == id;
    // Popped before the free, so that the device does not keep drawing into a texture that is
    // going away.
    if (current) GR_Surface_ResetTarget();
    GR_Texture_Free(s->colourId);
    GR_Texture_Free(s->depthId);
    return s;
}

bool GR_Surface_IsInUse(int32_t id)
{
    // -1 marks unused stages, so without this test an id of -1 would match them and count as in
    // use.
    if (id < 0) return false;
    if (g_SurfaceDepthTarget == id) return true;
    for (int32_t c : g_SurfaceColourTarget)
        if (c == id) return true;
    // A surface waiting on the stack counts as well, because a later reset makes it the target
    // again.
    for (int i = g_SurfaceStackDepth - 1; i >= 0; --i) {
        if (g_Stack[i].depth == id) return true;
        for (int32_t c : g_Stack[i].colour)
            if (c == id) return true;
    }
    return false;
}

bool GR_Surface_Resize(int32_t id, int32_t width, int32_t height)
{
    if (GR_Surface_IsInUse(id)) {
        VM_Error("Surface in use via surface_set_target(). It can not be resized until it has been removed from the "
                 "surface stack.");
        return false;
    }
    // Has to be read before the textures go, as it comes from the colour texture.
    const int32_t format = GR_Surface_GetFormat(id);
    // Batched draws may still use the old texture, so they go out before it is freed.
    GR_D3D_FlushBatch();
    CSurface* s = GR_Surface_FreeTextures(id);
    if (!s) return false;
    s->colourId = -1;
    s->width = s->height = 0;
    if (id == *s_applicationSurface) g_ApplicationSurfaceWidth = g_ApplicationSurfaceHeight = 1;
    return GR_Surface_Create(width, height, id, format) >= 0;
}

void GR_Surface_FreeAll()
{
    for (auto& chain : g_Chains) {
        // FreeTextures may reset targets but never changes the map.
        for (MapEntry& e : chain)
            if (e.record) GR_Surface_FreeTextures(e.id);
    }
    GR_Surface_MapClear();
    *s_applicationSurface = kNoApplicationSurface;
}

bool GR_Surface_SetTarget(int stage, int32_t id, int32_t depthId)
{
    if (stage < 0 || stage > 3) {
        QV_LOG("surface_set_target failing as stage not valid %d %d\n", stage, g_SurfaceStackDepth);
        return false;
    }
    // Without a depth surface of its own, stage 0 uses the depth texture of the colour surface.
    if (stage == 0 && depthId == -1) depthId = id;
    const bool changed = id != g_SurfaceColourTarget[stage] || (stage == 0 && depthId != g_SurfaceDepthTarget);
    if (changed) {
        if (!host::Gpu_Device()) {
            QV_LOG("surface_set_target failing as graphics are not valid %d\n", g_SurfaceStackDepth);
            return false;
        }
        // Draws batched so far belong to the old target and must reach it before the switch.
        GR_D3D_FlushBatch();
    }
    CSurface* s = GR_Surface_Find(id);
    if (!s) {
        VM_Error("Trying to set a surface target that does not exist.");
        return false;
    }
    Texture* depthRecord = nullptr;
    if (depthId != -1) {
        CSurface* d = GR_Surface_Find(depthId);
        if (!d) {
            VM_Error("Trying to use a depth buffer of a surface target that does not exist.");
            return false;
        }
        // A surface made without depth is accepted and simply gives no depth record.
        depthRecord = d->depthId >= 0 ? GR_Texture_GetRecord(d->depthId) : nullptr;
    }
    Texture* colour = GR_Texture_GetRecord(s->colourId);
    if (!colour) {
        QV_LOG("surface_set_target failing as texture is NULL\n");
        return false;
    }
    if (g_SurfaceStackDepth >= kSurfaceStackEntries) {
        VM_Error("Surface stack is full - ensure surface_reset_target() is called for each surface_set_target().");
        return false;
    }
    // Stages 1 to 3 add no stack entry. They are undone by the reset of the enclosing stage 0 set,
    // whose entry holds all four colour ids.
    if (stage > 0) {
        if (!changed) return true;
        g_SurfaceColourTarget[stage] = id;
        return GR_D3D_SetRenderTarget(stage, colour, nullptr);
    }
    // An entry is taken even when the target stays the same, so that each successful stage 0 set
    // is matched by one reset.
    StackEntry& e = g_Stack[g_SurfaceStackDepth++];
    e.viewport = g_CurrentViewport;
    // Without an active camera the current view's rectangle and angle are kept instead, with id -1
    // and zeroed matrices.
    if (!Camera_SaveForSurface(&e.view)) {
        e.view = SurfaceView{};
        e.view.x = g_CurrentView.x, e.view.y = g_CurrentView.y;
        e.view.width = g_CurrentView.width, e.view.height = g_CurrentView.height;
        e.view.angle = g_CurrentView.angle;
        e.view.cameraId = -1;
    }
    e.spriteCullDisabled = GR_SpriteCullDisabled;
    memcpy(e.colour, g_SurfaceColourTarget, sizeof e.colour);
    e.depth = g_SurfaceDepthTarget;
    if (!changed) return true;
    if (!GR_D3D_PushRenderTargets()) {
        VM_Error("surface stack is full - ensure surface_reset_target() is called for each surface_set_target().");
        return false;
    }
    if (!GR_D3D_SetRenderTarget(0, colour, depthRecord)) {
        QV_LOG("surface_set_target failing as SetRenderTarget failed %d\n", g_SurfaceStackDepth);
        return false;
    }
    // Viewport and view now cover the surface from 0, 0, so one unit is one pixel of it.
    GR_SetViewport(0, 0, s->width, s->height);
    Camera_SetTemporaryView(0, 0, float(s->width), float(s->height), 0);
    g_SurfaceColourTarget[0] = id;
    g_SurfaceDepthTarget = depthId;
    return true;
}

bool GR_Surface_ResetTarget()
{
    if (g_SurfaceStackDepth <= 0) {
        VM_Error("Unbalanced surface stack. you are trying to pop a surface that has not been set.");
        return false;
    }
    // Still readable after the depth is lowered below, since entries live in a fixed array and a
    // pop does not clear them.
    const StackEntry& e = g_Stack[g_SurfaceStackDepth - 1];
    bool changed = e.depth != g_SurfaceDepthTarget;
    // All four stages are compared, so extra targets set since the push are noticed even when
    // stage 0 is the same.
    for (int i = 0; i < 4; ++i) changed = changed || e.colour[i] != g_SurfaceColourTarget[i];
    if (changed) {
        if (!host::Gpu_Device()) {
            QV_LOG("surface_reset_target failing as graphics not valid %d\n", g_SurfaceStackDepth);
            return false;
        }
        GR_D3D_FlushBatch();
        GR_D3D_PopRenderTargets();
    }
    --g_SurfaceStackDepth;
    memcpy(g_SurfaceColourTarget, e.colour, sizeof e.colour);
    g_SurfaceDepthTarget = e.depth;
    GR_SpriteCullDisabled = e.spriteCullDisabled;
    // With the last entry gone and a hook set, the hook sets up the projection and the saved
    // viewport and view are not used.
    if (g_SurfaceStackDepth == 0 && g_SurfaceGUIProjection) {
        g_SurfaceGUIProjection();
        return true;
    }
    if (changed) {
        GR_SetViewport(e.viewport.x, e.viewport.y, e.viewport.width, e.viewport.height);
        Camera_RestoreForSurface(e.view);
    }
    return true;
}

void GR_Surface_DrawExt(int32_t id, float x, float y, float xs, float ys, float angle, uint32_t colour, float alpha)
{
    const CSurface* s = GR_Surface_Find(id);
    if (!s) return;
    // The angle comes in degrees and is passed on in radians: 90 becomes about 1.5708.
    GR_Texture_DrawExt(s->colourId, 0, 0, x, y, xs, ys, angle * 0.017453292f, colour, alpha);
}

void GR_Surface_DrawStretched(int32_t id, float x, float y, float w, float h, uint32_t colour, float alpha)
{
    const CSurface* s = GR_Surface_Find(id);
    // Written as !(w > 0) so that NaN is refused along with zero and negative sizes. The record's
    // own size is a divisor below: 100 wide from a 200 wide surface gives scale 0.5.
    if (!s || !(w > 0) || !(h > 0) || s->width <= 0 || s->height <= 0) return;
    GR_Texture_DrawExt(s->colourId, 0, 0, x, y, w / float(s->width), h / float(s->height), 0, colour, alpha);
}

bool GR_Surface_DrawPart(int32_t id, float left, float top, float w, float h, float x, float y, float xs, float ys,
                         uint32_t colour, float alpha)
{
    const CSurface* s = GR_Surface_Find(id);
    // Reports a missing surface itself, unlike the other draws here; callers tell that case from a
    // failed draw by asking whether the id exists.
    if (!s) {
        VM_Error("Trying to use non-existing surface.");
        return false;
    }
    return GR_Texture_DrawPart(s->colourId, left, top, w, h, x, y, xs, ys, 0, colour, alpha);
}

void GR_Surface_DrawTiled(int32_t id, float x, float y, float xs, float ys, const float area[4], uint32_t colour,
                          float alpha)
{
    const CSurface* s = GR_Surface_Find(id);
    if (!s) return;
    GR_Texture_DrawTiled(s->colourId, 0, 0, x, y, xs, ys, true, true, area[0], area[1], area[2], area[3], colour,
                         alpha);
}

uint8_t* GR_Surface_Screenshot_Part(int32_t id, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!host::Gpu_Device() || w <= 0 || h <= 0) return nullptr;
    GR_D3D_FlushBatch();
    const CSurface* s = GR_Surface_Find(id);
    Texture* r = s ? GR_Texture_GetRecord(s->colourId) : nullptr;
    if (!r) return nullptr;
    if (r->kind != 6) {
        QV_LOG("GR_Surface_Screenshot_Part - can't add surface with format %s, must be %s\n",
               GR_Surface_FormatName(r->kind), "surface_rgba8unorm");
        return nullptr;
    }
    // Summed in 64 bits so that a large x plus w cannot wrap and pass the test. It only logs, and
    // the read goes ahead.
    if (x < 0 || y < 0 || int64_t(x) + w > r->width || int64_t(y) + h > r->height)
        QV_LOG("Trying to grab data from outside surface bounds: x = %d, y = %d, w = %d, h = %d\n", x, y, w, h);
    // The read leaves what lies outside the surface zero.
    return GR_Texture_ReadRect(r, x, y, w, h);
}
