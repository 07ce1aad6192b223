/*
 * Keeps the table of cameras, builds their view and projection matrices, and sends them to the
 * renderer. A camera's id is its slot in g_CameraManager.cameras, which owns it; defaults and
 * active only point at cameras, while the fallback is owned outside the table. Each frame's Update
 * runs the camera's script or follows a target, then rebuilds the matrices, and Apply uploads
 * them. Scripts can destroy cameras while one is running, so code that continues afterwards checks
 * the pointer and serial with Camera_IsLive. Surfaces save the active view and put it back through
 * the two ForSurface functions.
 */
#include "graphics/layers/Camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/Matrix.h"
#include "data/IBuffer.h"
#include "data/SaveStream.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "host/gpu/GpuDevice.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"
#include "vm/Script.h"

CameraManager g_CameraManager;
// Hooks into the room and its instances. Any of them may be unset, so each is tested before it is
// called.
CameraServices g_CameraServices;

namespace {

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

void Invert(float* out, const float* in)
{
    std::memcpy(out, in, 16 * sizeof(float));
    Matrix_Invert(out); // a singular matrix is left as the plain copy
}

// The 2D camera cache: recent view rectangles with their built matrices.
struct CacheEntry {
    CCamera camera;
    int64_t stamp = -1; // frame last stored or hit; -1 free
};
CacheEntry s_cache[16];
CameraCacheStats s_stats = {0, 0};

// The tolerance is absolute. From 128 upwards neighbouring floats are more than 0.00001 apart, so
// there only equal values match. NaN never matches.
bool Near(float a, float b) { return std::fabs(double(a) - double(b)) <= 0.00001; }

// Each constructed camera takes the next number, which tells it apart from an earlier camera that
// was freed at the same address.
uint64_t s_nextSerial = 0;

// The number -1 means "no script"; RunScript tests for exactly this value.
void SetNone(RValue* v) { RValue_SetReal(v, -1.0); }

// A script value as the save record holds it: -1 for a struct (a method is
// not saved), else its 32-bit integer.
int32_t SavedScript(const RValue& v) { return RValue_GetKind(&v) == VALUE_OBJECT ? -1 : RValue_ToInt32(&v); }

// Element [2][3] makes w depend on depth: it is 0 in an orthographic projection and 1 in the one
// BuildViewMatrixPerspective makes. The current projection therefore decides which kind is built
// next.
void Rebuild(CCamera* c, float cx, float cy)
{
    if (c->proj_mat[4 * 2 + 3] == 0.0f) c->BuildViewMatrix2D(cx, cy);
    else c->BuildViewMatrixPerspective(cx, cy);
}

// One axis of following: the new corner for target p with view size w,
// border b and corner x0.
float Follow(float p, float w, float b, float x0)
{
    // Borders that meet or overlap leave no free zone, so the target is centred. With w = 640 and
    // b = 320, a target at 1000 puts the corner at 680.
    if (2 * b >= w) return p - w * 0.5f;
    if (x0 > p - b) return p - b;
    // The view moves just far enough to keep the border. With w = 640, b = 100 and x0 = 0, a
    // target at 600 gives 600 + 100 - 640 = 60.
    if (p + b > x0 + w) return p + b - w;
    return x0;
}

float Limit(float n, float x0, float speed)
{
    // A negative speed means no limit, while 0 holds the axis still. With x0 = 0 and speed 4, a
    // wanted corner of 60 becomes 4.
    if (speed < 0) return n;
    if (n < x0 - speed) return x0 - speed;
    if (n > x0 + speed) return x0 + speed;
    return n;
}

bool StoreScript(CCamera* camera, RValue* slot, const RValue* value, const char* name)
{
    if (!camera || !value || !RValue_CheckScriptRef(value, name)) return false;
    RValue copy;
    RValue_SetUndefined(&copy);
    // The copy is taken before the slot is released, because `value` may be the slot itself or
    // depend on what it holds. The slot then takes over the copy, so the copy is not freed here.
    RValue_Copy(&copy, value);
    RValue_Free(slot);
    *slot = copy;
    return true;
}

// Stored method values and the script instance are held from C++ only, so the collector has to be
// told about them. Empty slots are skipped.
void PushRoots()
{
    auto& m = g_CameraManager;
    for (CCamera* c : m.cameras)
        if (c)
            for (const RValue* v : {&c->begin_script, &c->end_script, &c->update_script}) GC_PushRootValue(v);
    if (m.script_instance) GC_PushRoot(m.script_instance);
}

} // namespace

// All six matrices start as identity, so the inverses and the product already agree with each
// other before the first build.
CCamera::CCamera()
{
    for (float* m : {proj_mat, view_mat, view_proj_mat, inv_proj_mat, inv_view_mat, inv_view_proj_mat})
        std::memcpy(m, kIdentity, sizeof kIdentity);
    SetNone(&begin_script);
    SetNone(&end_script);
    SetNone(&update_script);
    serial = ++s_nextSerial;
}

CCamera::~CCamera() { Free(); }

void CCamera::Free()
{
    for (RValue* v : {&begin_script, &end_script, &update_script}) {
        RValue_Free(v);
        // Resetting to undefined makes a second Free harmless, which is needed since the
        // destructor calls it again.
        RValue_SetUndefined(v);
    }
}

// Both setters end here, so the product, its inverse and is_2d always follow the latest pair. The
// result is false when the combined matrix can't be inverted. When both matrices change, the
// result of the second setter is the one that covers the final pair.
bool CCamera::RecomputeProducts()
{
    Matrix_Multiply(view_proj_mat, view_mat, proj_mat);
    std::memcpy(inv_view_proj_mat, view_proj_mat, sizeof view_proj_mat);
    const bool ok = Matrix_Invert(inv_view_proj_mat);
    UpdateIs2D();
    return ok;
}

bool CCamera::SetProjMat(const float* m)
{
    std::memcpy(proj_mat, m, sizeof proj_mat);
    Invert(inv_proj_mat, proj_mat);
    return RecomputeProducts();
}

bool CCamera::SetViewMat(const float* m)
{
    std::memcpy(view_mat, m, sizeof view_mat);
    Invert(inv_view_mat, view_mat);
    return RecomputeProducts();
}

// The camera counts as 2D when the projection has no perspective term and mixes no axes, and the
// view takes no depth from x or y. Rotation about the z axis still counts as 2D, since v(0,1) and
// v(1,0) are not tested. The comparisons with 0 are exact.
void CCamera::UpdateIs2D()
{
    auto p = [this](int r, int c) { return proj_mat[4 * r + c]; };
    auto v = [this](int r, int c) { return view_mat[4 * r + c]; };
    is_2d = p(2, 3) == 0 && p(1, 0) == 0 && p(2, 0) == 0 && p(0, 1) == 0 && p(2, 1) == 0 && p(0, 2) == 0 &&
            p(1, 2) == 0 && v(0, 2) == 0 && v(1, 2) == 0;
}

void CCamera::BuildViewMatrix2D(float cx, float cy)
{
    const float r = -view_angle * 0.0174532924f;
    // The eye sits 16000 in front of the z = 0 plane and the depth range is 32000, so z from
    // -16000 to 16000 is covered. The factor above turns degrees into radians.
    const float eye[3] = {cx, cy, -16000.0f}, target[3] = {cx, cy, 0.0f};
    const float up[3] = {sinf(r), cosf(r), 0.0f};
    float view[16], proj[16];
    Matrix_BuildLookAt(view, eye, target, up);
    Matrix_BuildOrtho(proj, view_width, view_height, 0.0f, 32000.0f);
    SetViewMat(view);
    SetProjMat(proj);
    view_dirty = false;
}

void CCamera::BuildViewMatrixPerspective(float cx, float cy)
{
    const float r = -view_angle * 0.0174532924f;
    // The eye is one view width away from the plane. With an x scale of 2, x = view_width / 2
    // lands on 2 * (w / 2) / w = 1, so the plane z = 0 shows exactly the view rectangle.
    const float eye[3] = {cx, cy, -view_width}, target[3] = {cx, cy, 0.0f};
    const float up[3] = {sinf(r), cosf(r), 0.0f};
    float view[16], proj[16];
    Matrix_BuildLookAt(view, eye, target, up);
    const float f = view_width != 0 ? -view_height / view_width : 0.0f;
    // A zero or non-finite ratio would put an infinity or NaN into 2 / f, so identity is used
    // instead. For 640 by 360, f is -0.5625.
    if (f == 0.0f || !std::isfinite(f)) {
        std::memcpy(proj, kIdentity, sizeof proj);
    } else {
        // q maps depth 1 to 0 and depth 32000 to 1, after the division by w.
        const float q = 32000.0f / 31999.0f;
        const float m[16] = {2, 0, 0, 0, 0, 2 / f, 0, 0, 0, 0, q, 1, 0, 0, -q, 0};
        std::memcpy(proj, m, sizeof proj);
    }
    SetViewMat(view);
    SetProjMat(proj);
    view_dirty = false;
}

// view_x and view_y are the corner, while the builders want the centre: a 640 wide view at x = 100
// is centred on 420.
void CCamera::RebuildViewMatrix()
{
    const float cx = view_x + view_width * 0.5f, cy = view_y + view_height * 0.5f;
    if (proj_mat[4 * 2 + 3] == 0.0f) BuildViewMatrix2D(cx, cy);
    else BuildViewMatrixPerspective(cx, cy);
}

void CCamera::Apply()
{
    // Setters may only mark the view dirty, so pending changes must be built before any matrix is
    // handed out.
    if (view_dirty) RebuildViewMatrix();
    GR_SetViewFromMatrices(view_mat, proj_mat, inv_view_mat, inv_view_proj_mat);
    // Without a device the engine's own view state above has still been updated.
    if (!host::Gpu_Device()) return;
    // The device's y axis points the other way: negate the second column.
    float proj[16];
    // The flip is made on a copy. proj_mat stays unflipped, which its inverse, the product and
    // GR_SetViewFromMatrices rely on.
    std::memcpy(proj, proj_mat, sizeof proj);
    for (int r = 0; r < 4; ++r) proj[4 * r + 1] = -proj[4 * r + 1];
    GR_D3D_SetMatrix(kMatrixView, view_mat);
    GR_D3D_SetMatrix(kMatrixProjection, proj);
}

// Returns false only when the stored value is the number -1. A struct or any other number returns
// true even if nothing could be called, and Update then skips target following.
bool CCamera::RunScript(const RValue& script)
{
    auto& m = g_CameraManager;
    const int32_t savedObject = g_CurrentEventObject;
    // The script sees the camera's id as the current event object. The former value is put back at
    // the end, so nested runs unwind properly.
    g_CurrentEventObject = id;
    // The script may replace or release the stored value, or destroy the
    // camera: run from a copy and never touch `this` afterwards.
    RValue v;
    RValue_SetUndefined(&v);
    RValue_Copy(&v, &script);
    RValue result;
    RValue_SetUndefined(&result);
    bool ran = true;
    if (RValue_GetKind(&v) == VALUE_OBJECT) {
        if (CScriptMethod* method = Method_FromValue(&v)) {
            // An unbound method runs with the shared script instance as self; a bound one keeps
            // its own self and gets that instance as other.
            CScriptObject* self = method->BoundSelf() ? method->BoundSelf() : m.script_instance;
            if (self && m.script_instance) Method_CallWithArgs(self, m.script_instance, &result, method, 0, nullptr);
        }
    } else {
        const int32_t n = RValue_ToInt32(&v);
        if (n == -1) {
            ran = false;
        } else if (m.script_instance) {
            // Small numbers are script indices and get the base added; numbers at or above the
            // base are already function ids.
            const int32_t function = n >= FUNCTION_ID_SCRIPT_BASE ? n : FUNCTION_ID_SCRIPT_BASE + n;
            Script_Perform(function, m.script_instance, m.script_instance, 0, &result, nullptr);
        }
    }
    RValue_Free(&result);
    RValue_Free(&v);
    g_CurrentEventObject = savedObject;
    return ran;
}

void CCamera::Update()
{
    // Read before the script runs, because afterwards `this` may already be freed.
    const uint64_t mine = serial;
    if (RunScript(update_script)) {
        // The check receives only the pointer and the saved serial, so a destroyed camera is not
        // read.
        if (!Camera_IsLive(this, mine)) return;
    } else if (view_target >= 0) {
        float px, py;
        if (g_CameraServices.targetPosition && g_CameraServices.targetPosition(view_target, &px, &py)) {
            px = floorf(px), py = floorf(py);
            const float hw = view_width * 0.5f, hh = view_height * 0.5f;
            float nx = Follow(px, view_width, view_border_x, view_x);
            float ny = Follow(py, view_height, view_border_y, view_y);
            // The order decides conflicts: the left and top limit comes first, then the room's far
            // edge. In a room 320 wide, a 640 wide view ends at 320 - 640 = -320.
            nx = std::max(0.0f, nx), ny = std::max(0.0f, ny);
            int32_t rw, rh;
            if (g_CameraServices.roomSize && g_CameraServices.roomSize(&rw, &rh)) {
                if (nx + view_width > float(rw)) nx = float(rw) - view_width;
                if (ny + view_height > float(rh)) ny = float(rh) - view_height;
            }
            // The speed limit comes last, so a view outside the room moves back at its own speed
            // and does not jump.
            nx = Limit(nx, view_x, view_speed_x);
            ny = Limit(ny, view_y, view_speed_y);
            view_x = nx, view_y = ny;
            // The rebuild also clears view_dirty. The check at the end is for changes made by the
            // script or by setters when nothing was followed.
            Rebuild(this, nx + hw, ny + hh);
        }
    }
    if (view_dirty) RebuildViewMatrix();
}

// The field order is the save format and must stay in step with Deserialise. After the first
// failed write the rest is skipped. The serial is not written, so a loaded camera keeps the one
// from its constructor.
bool CCamera::Serialise(IBuffer* b) const
{
    using namespace SaveStream;
    bool ok = WriteS32(b, id);
    for (const float* m : {proj_mat, view_mat, view_proj_mat, inv_proj_mat, inv_view_mat, inv_view_proj_mat})
        for (int i = 0; i < 16; ++i) ok = ok && WriteF32(b, m[i]);
    for (float f : {view_x, view_y, view_width, view_height, view_speed_x, view_speed_y, view_border_x, view_border_y,
                    view_angle})
        ok = ok && WriteF32(b, f);
    ok = ok && WriteS32(b, view_target);
    for (const RValue* v : {&begin_script, &end_script, &update_script}) ok = ok && WriteS32(b, SavedScript(*v));
    return ok && WriteS32(b, is_2d ? 1 : 0) && WriteS32(b, view_dirty ? 1 : 0);
}

bool CCamera::Deserialise(IBuffer* b)
{
    using namespace SaveStream;
    // The record is 112 words: the id, 96 matrix floats, 9 view floats, the target, 3 scripts and
    // 2 flags.
    constexpr int64_t kRecordBytes = 112 * 4;
    if (!b || b->BytesRemaining() < kRecordBytes) return false;
    // Everything is read into locals first, so a failed read leaves the camera as it was.
    int32_t ints[7];
    float floats[105];
    if (!ReadS32(b, &ints[0])) return false;
    for (float& f : floats)
        if (!ReadF32(b, &f)) return false;
    for (int i = 1; i < 7; ++i)
        if (!ReadS32(b, &ints[i])) return false;
    id = ints[0];
    float* mats[6] = {proj_mat, view_mat, view_proj_mat, inv_proj_mat, inv_view_mat, inv_view_proj_mat};
    for (int k = 0; k < 6; ++k) std::memcpy(mats[k], floats + 16 * k, 16 * sizeof(float));
    const float* f = floats + 96;
    view_x = f[0], view_y = f[1], view_width = f[2], view_height = f[3];
    view_speed_x = f[4], view_speed_y = f[5], view_border_x = f[6], view_border_y = f[7], view_angle = f[8];
    view_target = ints[1];
    RValue* scripts[3] = {&begin_script, &end_script, &update_script};
    for (int k = 0; k < 3; ++k) {
        RValue_Free(scripts[k]);
        // Scripts come back as plain numbers; a struct was written as -1 and so returns as "no
        // script".
        RValue_SetReal(scripts[k], double(ints[2 + k]));
    }
    is_2d = ints[5] != 0;
    view_dirty = ints[6] != 0;
    return true;
}

// Copies the matrices and the rectangle only. Identity, scripts and following settings stay with
// the target, and so do is_2d and view_dirty, which the caller has to settle.
void CCamera::CopyView(const CCamera& s)
{
    std::memcpy(proj_mat, s.proj_mat, sizeof proj_mat);
    std::memcpy(view_mat, s.view_mat, sizeof view_mat);
    std::memcpy(view_proj_mat, s.view_proj_mat, sizeof view_proj_mat);
    std::memcpy(inv_proj_mat, s.inv_proj_mat, sizeof inv_proj_mat);
    std::memcpy(inv_view_mat, s.inv_view_mat, sizeof inv_view_mat);
    std::memcpy(inv_view_proj_mat, s.inv_view_proj_mat, sizeof inv_view_proj_mat);
    view_x = s.view_x, view_y = s.view_y, view_width = s.view_width, view_height = s.view_height;
    view_angle = s.view_angle;
}

void CCamera::SetViewRect(float x, float y, float w, float h, float angle, CCamera* camera)
{
    if (!camera) return;
    const int64_t frame = int64_t(g_FrameNumber);
    if (camera->is_2d) {
        for (CacheEntry& e : s_cache) {
            const CCamera& c = e.camera;
            if (e.stamp >= 0 && Near(c.view_x, x) && Near(c.view_y, y) && Near(c.view_width, w) &&
                Near(c.view_height, h) && Near(c.view_angle, angle)) {
                // A hit refreshes the stamp, which keeps views in current use from being evicted.
                e.stamp = frame;
                camera->CopyView(c);
                camera->UpdateIs2D();
                // This must come before Apply, which would otherwise rebuild and throw the cached
                // matrices away.
                camera->view_dirty = false;
                ++s_stats.hits;
                camera->Apply();
                return;
            }
        }
        ++s_stats.misses;
        camera->view_x = x, camera->view_y = y, camera->view_width = w, camera->view_height = h;
        camera->view_angle = angle;
        camera->BuildViewMatrix2D(x + w / 2, y + h / 2);
        camera->Apply();
        CacheEntry* slot = nullptr;
        for (CacheEntry& e : s_cache)
            if (e.stamp < 0) { slot = &e; break; }
        if (!slot) {
            // With no free entry the one with the oldest stamp is replaced: among 10, 7 and 12 it
            // is 7. On a tie the lower index goes.
            slot = &s_cache[0];
            for (CacheEntry& e : s_cache)
                if (e.stamp < slot->stamp) slot = &e;
        }
        slot->camera.CopyView(*camera);
        slot->stamp = frame;
        return;
    }
    // Perspective views are not cached; their matrices are built anew on each call.
    const float r = -angle * 0.017453292f;
    const float eye[3] = {x + w / 2, y + h / 2, -w}, target[3] = {x + w / 2, y + h / 2, 0};
    const float up[3] = {sinf(r), cosf(r), 0};
    float view[16], proj[16];
    Matrix_BuildLookAt(view, eye, target, up);
    Matrix_BuildPerspective(proj, 1.0f, w != 0 ? -(h / w) : 0.0f, 1.0f, 32000.0f);
    camera->SetViewMat(view);
    camera->SetProjMat(proj);
    camera->Apply();
    g_CurrentView = {x, y, w, h, angle};
    GR_CalcVisibleRect(x, y, w, h, angle);
}

CameraCacheStats Camera_CacheStats() { return s_stats; }

void Camera_ResetCache()
{
    // A stamp of -1 is enough to retire an entry, since lookups skip it and the next store fills
    // it. The old matrices can stay.
    for (CacheEntry& e : s_cache) e.stamp = -1;
    s_stats = {0, 0};
}

void CameraManager::Clear()
{
    for (CCamera*& c : cameras) {
        delete c;
        c = nullptr;
    }
    // One empty slot is kept because Camera_Insert grows a full table by doubling, and doubling
    // zero would add no room.
    cameras.assign(1, nullptr);
    // These only point into the table, so they are cleared and not deleted; the fallback is
    // separate and is deleted here.
    for (CCamera*& d : defaults) d = nullptr;
    delete fallback;
    active = fallback = nullptr;
    script_instance = nullptr;
    last_found = -1;
    first_search_slot = 0;
}

CCamera* Camera_Create()
{
    auto* c = new CCamera();
    Camera_Insert(c, -1);
    // Priming the hint lets the next Camera_Find for this id succeed at its first test.
    g_CameraManager.last_found = c->id;
    return c;
}

// Takes ownership of the camera. Slot -1 means the first free slot from first_search_slot on; any
// other slot is used as given and its occupant destroyed. The id is set to the slot in both cases.
bool Camera_Insert(CCamera* camera, int32_t slot)
{
    auto& m = g_CameraManager;
    if (!camera) return false;
    if (slot < -1) {
        delete camera; // refused: nobody else would free it
        return false;
    }
    auto& t = m.cameras;
    if (slot == -1) {
        const size_t capacity = t.size();
        for (size_t s = size_t(m.first_search_slot < 0 ? 0 : m.first_search_slot); s < capacity; ++s)
            if (!t[s]) {
                t[s] = camera;
                camera->id = int32_t(s);
                return true;
            }
        t.resize(capacity * 2, nullptr);
        // The old capacity is the index of the first new slot: a full table of 4 grows to 8 and
        // the camera gets id 4.
        t[capacity] = camera;
        camera->id = int32_t(capacity);
        return true;
    }
    const size_t capacity = t.size();
    // With 4 slots, slot 5 doubles the table to 8, while slot 20 lies beyond that and makes it 36.
    if (size_t(slot) >= capacity) t.resize(size_t(slot) >= 2 * capacity ? size_t(slot) + 16 : 2 * capacity, nullptr);
    // Destruction goes by id, which works because an occupant's id equals its slot. The second
    // test keeps a camera from being destroyed when it is put into its own slot.
    if (t[size_t(slot)] && t[size_t(slot)] != camera) Camera_Destroy(slot);
    t[size_t(slot)] = camera;
    camera->id = slot;
    return true;
}

int32_t Camera_FindIndex(int32_t id)
{
    if (id == -1) return -1;
    auto& m = g_CameraManager;
    // last_found is only a hint: its range, slot and id are checked on every use, so a stale value
    // costs just a full search. Unlike Camera_Find, this function does not update it.
    if (m.last_found >= 0 && size_t(m.last_found) < m.cameras.size() && m.cameras[size_t(m.last_found)] &&
        m.cameras[size_t(m.last_found)]->id == id)
        return m.last_found;
    for (size_t s = 0; s < m.cameras.size(); ++s)
        if (m.cameras[s] && m.cameras[s]->id == id) return int32_t(s);
    return -1;
}

CCamera* Camera_Find(int32_t id)
{
    auto& m = g_CameraManager;
    if (m.last_found >= 0 && size_t(m.last_found) < m.cameras.size()) {
        CCamera* c = m.cameras[size_t(m.last_found)];
        if (c && c->id == id) return c;
    }
    for (CCamera* d : m.defaults)
        if (d && d->id == id) return d;
    // This test comes after the defaults, so -1 can still match there but never starts a table
    // search.
    if (id == -1) return nullptr;
    for (size_t s = 0; s < m.cameras.size(); ++s)
        if (m.cameras[s] && m.cameras[s]->id == id) {
            m.last_found = int32_t(s);
            return m.cameras[s];
        }
    return nullptr;
}

void Camera_Destroy(int32_t id)
{
    auto& m = g_CameraManager;
    const int32_t slot = Camera_FindIndex(id);
    if (slot < 0) return;
    CCamera* c = m.cameras[size_t(slot)];
    // Every borrowed pointer to the camera is dropped before the delete, or later code would use
    // freed memory.
    if (m.active == c) m.active = nullptr;
    if (m.fallback == c) m.fallback = nullptr;
    GR_Surface_ForgetCamera(id);
    for (CCamera*& d : m.defaults)
        if (d == c) d = nullptr;
    // Out of the table before it is freed, so nothing reached from the free
    // finds it.
    m.cameras[size_t(slot)] = nullptr;
    if (m.last_found == slot) m.last_found = -1;
    delete c;
    // The defaults follow the views as they are now (a view_set_camera since
    // room start included); without a room they only lose this camera.
    int32_t ids[8];
    if (g_CameraServices.roomViewCameraIds && g_CameraServices.roomViewCameraIds(ids)) Camera_UpdateDefaults(ids);
}

// The pointer is compared with the live ones before its serial is read, so a dangling pointer is
// never followed. The serial then rejects a new camera at a reused address.
bool Camera_IsLive(const CCamera* camera, uint64_t serial)
{
    if (!camera) return false;
    for (CCamera* c : g_CameraManager.cameras)
        if (c == camera && c->serial == serial) return true;
    return g_CameraManager.fallback == camera && camera->serial == serial;
}

bool RValue_CheckScriptRef(const RValue* value, const char* name)
{
    switch (RValue_GetKind(value)) {
    case VALUE_REAL:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_BOOL:
    case VALUE_OBJECT:
        return true;
    case VALUE_REF:
        // The upper 32 bits of a reference hold its kind, and only script references pass. Plain
        // numbers are accepted without a range check, -1 included, which is how a script is
        // removed.
        if (uint32_t(uint64_t(value->v64) >> 32) == REFTAG_SCRIPT) return true;
        break;
    default:
        break;
    }
    VM_Error("%s :: invalid script reference", name);
    return false;
}

bool Camera_SetBeginScript(CCamera* c, const RValue* v)
{
    return c && StoreScript(c, &c->begin_script, v, "camera_set_begin_script");
}

bool Camera_SetEndScript(CCamera* c, const RValue* v)
{
    return c && StoreScript(c, &c->end_script, v, "camera_set_end_script");
}

bool Camera_SetUpdateScript(CCamera* c, const RValue* v)
{
    return c && StoreScript(c, &c->update_script, v, "camera_set_update_script");
}

void Camera_InstallCollectorRoots()
{
    // Removing first keeps a repeated call from registering the provider twice.
    GC_RemoveRootProvider(PushRoots);
    GC_AddRootProvider(PushRoots);
}

// Writes the slot count, then for each slot a flag, followed by a camera record if the slot is
// used.
bool Camera_SerialiseTable(IBuffer* b)
{
    auto& t = g_CameraManager.cameras;
    bool ok = SaveStream::WriteS32(b, int32_t(t.size()));
    for (CCamera* c : t) {
        ok = ok && SaveStream::WriteS32(b, c ? 1 : 0);
        if (c) ok = ok && c->Serialise(b);
    }
    return ok;
}

bool Camera_DeserialiseTable(IBuffer* b)
{
    auto& m = g_CameraManager;
    // The current cameras go before anything is read, so a failed load does not bring them back;
    // records loaded up to that point stay in the table.
    for (size_t s = 0; s < m.cameras.size(); ++s)
        if (m.cameras[s]) Camera_Destroy(m.cameras[s]->id);
    int32_t capacity = 0;
    // Every slot takes at least its 4-byte flag.
    if (!SaveStream::ReadCount(b, 4, &capacity)) return false;
    for (int32_t s = 0; s < capacity; ++s) {
        int32_t used = 0;
        if (!SaveStream::ReadS32(b, &used)) return false;
        if (used == 0) continue;
        auto* c = new CCamera();
        // The id picks the slot, so it must lie within the saved capacity; a damaged id could
        // otherwise make the table huge. Until Camera_Insert takes it, the camera still belongs to
        // this function.
        if (!c->Deserialise(b) || c->id < 0 || c->id >= capacity) {
            delete c;
            return false;
        }
        Camera_Insert(c, c->id);
    }
    return true;
}

void Camera_UpdateDefaults(const int32_t* viewCameraIds)
{
    if (!viewCameraIds) return;
    auto& m = g_CameraManager;
    // Searches the table itself because Camera_Find also looks through the defaults, which are
    // being rewritten here, and moves last_found.
    auto lookup = [&m](int32_t id) -> CCamera* {
        if (id == -1) return nullptr;
        for (CCamera* c : m.cameras)
            if (c && c->id == id) return c;
        return nullptr;
    };
    // Entry 0 is the default camera and entries 1 to 8 belong to views 0 to 7. An id that is not
    // in the table gives null.
    m.defaults[0] = lookup(m.default_camera_id);
    for (int i = 0; i < 8; ++i) m.defaults[i + 1] = lookup(viewCameraIds[i]);
}

CCamera* Camera_DefaultOrFallback()
{
    auto& m = g_CameraManager;
    if (CCamera* c = Camera_Find(m.default_camera_id)) return c;
    if (!m.fallback) m.fallback = new CCamera(); // outside the table, owned here
    return m.fallback;
}

// With no active camera it returns false and leaves `out` untouched.
bool Camera_SaveForSurface(SurfaceView* out)
{
    const CCamera* c = g_CameraManager.active;
    if (!c) return false;
    out->x = c->view_x, out->y = c->view_y, out->width = c->view_width, out->height = c->view_height;
    out->angle = c->view_angle;
    std::memcpy(out->viewMatrix, c->view_mat, sizeof out->viewMatrix);
    std::memcpy(out->projMatrix, c->proj_mat, sizeof out->projMatrix);
    out->cameraId = c->id;
    return true;
}

void Camera_RestoreForSurface(const SurfaceView& saved)
{
    auto& m = g_CameraManager;
    if (saved.cameraId >= 0) {
        if (CCamera* c = Camera_Find(saved.cameraId)) {
            m.active = c;
            c->SetViewMat(saved.viewMatrix);
            c->SetProjMat(saved.projMatrix);
            c->Apply();
            // Any other camera is done at this point. The default camera goes on, so that its view
            // rectangle is set as well as its matrices.
            if (c->id != m.default_camera_id) return;
        }
    }
    if (!m.active) {
        Camera_SetTemporaryView(saved.x, saved.y, saved.width, saved.height, saved.angle);
        return;
    }
    CCamera::SetViewRect(saved.x, saved.y, saved.width, saved.height, saved.angle, m.active);
    // Matrices were saved only with a camera (a destroyed one's included).
    if (saved.cameraId == -1 || !m.active) return;
    // SetViewRect has just replaced the matrices with ones derived from the rectangle, so custom
    // ones must be put back after it and applied again.
    m.active->SetViewMat(saved.viewMatrix);
    m.active->SetProjMat(saved.projMatrix);
    m.active->Apply();
}

// Sets the rectangle on the default or fallback camera and makes that camera active. The
// previously active camera is returned so that the caller can go back to it.
CCamera* Camera_SetTemporaryView(float x, float y, float w, float h, float angle)
{
    CCamera* previous = g_CameraManager.active;
    CCamera* c = Camera_DefaultOrFallback();
    CCamera::SetViewRect(x, y, w, h, angle, c);
    g_CameraManager.active = c->id >= 0 ? Camera_Find(c->id) : c;
    return previous;
}
