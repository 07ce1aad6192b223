/*
 * Builds view and projection matrices from a view rectangle and keeps the table that owns the
 * cameras. Setting either matrix also refreshes its inverse, the product and the 2D flag, so a
 * camera's matrices stay in step. SetViewRect serves 2D cameras through one shared cache, then
 * Apply passes the result to the view state and, when there is one, to the device. Camera_Insert
 * hands out slots as ids, Camera_Find looks them up, and Camera_Destroy clears the manager's
 * pointers before it frees a camera.
 */
#include "graphics/Camera.h"

#include <cmath>
#include <cstring>

#include "Platform/Matrix.h"
#include "graphics/Surface.h"
#include "graphics/Transforms.h"
#include "graphics/VertexBatcher.h"
#include "host/gpu/GpuDevice.h"

CameraManager g_CameraManager;

namespace {

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

void Invert(float* out, const float* in)
{
    std::memcpy(out, in, 16 * sizeof(float));
    Matrix_Invert(out); // a singular matrix is left as the plain copy
}

// The 2D camera cache: recent view rectangles with their built matrices.
struct CacheEntry {
    // Carries just what CopyView moves; its id stays -1 and it never enters the camera table.
    CCamera camera;
    int64_t stamp = -1; // frame last stored or hit; -1 free
};
CacheEntry s_cache[16];
CameraCacheStats s_stats = {0, 0};

// The tolerance is absolute: above 128 neighbouring floats lie more than 0.00001 apart, so there
// only equal values match. NaN never matches.
bool Near(float a, float b) { return std::fabs(double(a) - double(b)) <= 0.00001; }

} // namespace

// Identity is its own inverse, so the six matrices agree from the start and the default is_2d of
// true fits them.
CCamera::CCamera()
{
    for (float* m : {proj_mat, view_mat, view_proj_mat, inv_proj_mat, inv_view_mat, inv_view_proj_mat})
        std::memcpy(m, kIdentity, sizeof kIdentity);
}

bool CCamera::RecomputeProducts()
{
    // Vectors are rows here (translation sits in the last row), so the view matrix comes first.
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

// Tests for exact zeros. p(2, 3) feeds depth into w and is nonzero for a perspective projection;
// the two view terms tilt world x or y into depth. Turning the view about the z axis keeps a
// camera 2D.
void CCamera::UpdateIs2D()
{
    auto p = [this](int r, int c) { return proj_mat[4 * r + c]; };
    auto v = [this](int r, int c) { return view_mat[4 * r + c]; };
    is_2d = p(2, 3) == 0 && p(1, 0) == 0 && p(2, 0) == 0 && p(0, 1) == 0 && p(2, 1) == 0 && p(0, 2) == 0 &&
            p(1, 2) == 0 && v(0, 2) == 0 && v(1, 2) == 0;
}

void CCamera::BuildViewMatrix2D(float cx, float cy)
{
    // Degrees to radians, negated. An angle of 0 gives the up vector (0, 1, 0), an angle of 90
    // about (-1, 0, 0).
    const float r = -view_angle * 0.0174532924f;
    // With the eye at -16000 and a depth range of 0 to 32000, world depths from -16000 to 16000
    // are in view.
    const float eye[3] = {cx, cy, -16000.0f}, target[3] = {cx, cy, 0.0f};
    const float up[3] = {sinf(r), cosf(r), 0.0f};
    float view[16], proj[16];
    Matrix_BuildLookAt(view, eye, target, up);
    Matrix_BuildOrtho(proj, view_width, view_height, 0.0f, 32000.0f);
    SetViewMat(view);
    SetProjMat(proj);
    view_dirty = false;
}

// Puts the eye view_width away from the z = 0 plane, where the view rectangle then exactly fills
// the screen.
void CCamera::BuildViewMatrixPerspective(float cx, float cy)
{
    const float r = -view_angle * 0.0174532924f;
    const float eye[3] = {cx, cy, -view_width}, target[3] = {cx, cy, 0.0f};
    const float up[3] = {sinf(r), cosf(r), 0.0f};
    float view[16], proj[16];
    Matrix_BuildLookAt(view, eye, target, up);
    const float f = view_width != 0 ? -view_height / view_width : 0.0f;
    // A zero width or height gives no usable ratio, and 2 / f would divide by zero.
    if (f == 0.0f || !std::isfinite(f)) {
        std::memcpy(proj, kIdentity, sizeof proj);
    } else {
        // Near plane 1, far plane 32000: depth 1 maps to q - q = 0, depth 32000 to 1 after the
        // division by w.
        const float q = 32000.0f / 31999.0f;
        // For a 640 x 480 view f is -0.75. A point 320 right of the centre gives 2 * 320 / 640 =
        // 1, one 240 along y gives 240 * (2 / -0.75) / 640 = -1.
        const float m[16] = {2, 0, 0, 0, 0, 2 / f, 0, 0, 0, 0, q, 1, 0, 0, -q, 0};
        std::memcpy(proj, m, sizeof proj);
    }
    SetViewMat(view);
    SetProjMat(proj);
    view_dirty = false;
}

void CCamera::RebuildViewMatrix()
{
    const float cx = view_x + view_width * 0.5f, cy = view_y + view_height * 0.5f;
    // The current projection picks the kind of rebuild: this element is 0 in an orthographic
    // matrix and 1 in the perspective one built above.
    if (proj_mat[4 * 2 + 3] == 0.0f) BuildViewMatrix2D(cx, cy);
    else BuildViewMatrixPerspective(cx, cy);
}

void CCamera::Apply()
{
    if (view_dirty) RebuildViewMatrix();
    GR_SetViewFromMatrices(view_mat, proj_mat, inv_view_mat, inv_view_proj_mat);
    if (!host::Gpu_Device()) return;
    // The device's y axis points the other way: negate the second column.
    float proj[16];
    // The flip is made on a copy, so proj_mat still matches its stored inverse and product.
    std::memcpy(proj, proj_mat, sizeof proj);
    for (int r = 0; r < 4; ++r) proj[4 * r + 1] = -proj[4 * r + 1];
    GR_D3D_SetMatrix(kMatrixView, view_mat);
    GR_D3D_SetMatrix(kMatrixProjection, proj);
}

void CCamera::Update()
{
    // Following a target and update scripts come with the camera builtins.
    if (view_dirty) RebuildViewMatrix();
}

// Leaves id, is_2d, view_dirty and the target fields alone, so a caller has to bring the flags up
// to date itself.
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
    // Only 2D cameras use the cache; perspective views are built anew on each call.
    if (camera->is_2d) {
        for (CacheEntry& e : s_cache) {
            const CCamera& c = e.camera;
            if (e.stamp >= 0 && Near(c.view_x, x) && Near(c.view_y, y) && Near(c.view_width, w) &&
                Near(c.view_height, h) && Near(c.view_angle, angle)) {
                e.stamp = frame;
                camera->CopyView(c);
                camera->UpdateIs2D();
                // Must be cleared before Apply, which would otherwise rebuild the matrices just
                // copied.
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
        // With no free entry the one unused for longest is replaced; among equal stamps the lowest
        // index goes.
        if (!slot) {
            slot = &s_cache[0];
            for (CacheEntry& e : s_cache)
                if (e.stamp < slot->stamp) slot = &e;
        }
        slot->camera.CopyView(*camera);
        slot->stamp = frame;
        return;
    }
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
    // Lookups skip negative stamps, so the old matrices can stay in place.
    for (CacheEntry& e : s_cache) e.stamp = -1;
    s_stats = {0, 0};
}

void CameraManager::Clear()
{
    for (CCamera*& c : cameras) {
        delete c;
        c = nullptr;
    }
    // One empty slot must remain: Camera_Insert grows the table by doubling, which would leave a
    // size of zero at zero.
    cameras.assign(1, nullptr);
    // The defaults only borrow cameras from the table, so they are not deleted.
    for (CCamera*& d : defaults) d = nullptr;
    delete fallback;
    active = fallback = nullptr;
    last_found = -1;
    first_search_slot = 0;
}

CCamera* Camera_Create()
{
    auto* c = new CCamera();
    Camera_Insert(c, -1);
    // Lets the next Camera_Find for this id succeed on its first check.
    g_CameraManager.last_found = c->id;
    return c;
}

// Places a camera in the table, which owns it from then on, and sets its id to the slot. Slot -1
// means the first free one; a null camera or a slot below -1 changes nothing.
void Camera_Insert(CCamera* camera, int32_t slot)
{
    auto& m = g_CameraManager;
    if (!camera || slot < -1) return;
    auto& t = m.cameras;
    if (slot == -1) {
        const size_t capacity = t.size();
        for (size_t s = size_t(m.first_search_slot < 0 ? 0 : m.first_search_slot); s < capacity; ++s)
            if (!t[s]) {
                t[s] = camera;
                camera->id = int32_t(s);
                return;
            }
        // A table of size 1 holding one camera grows to 2, and the new camera gets id 1; the next
        // one grows it to 4 and gets id 2.
        t.resize(capacity * 2, nullptr);
        t[capacity] = camera;
        camera->id = int32_t(capacity);
        return;
    }
    const size_t capacity = t.size();
    // From a size of 4, slot 5 grows the table to 8, while slot 20 lies past the doubled size and
    // gives 36.
    if (size_t(slot) >= capacity) t.resize(size_t(slot) >= 2 * capacity ? size_t(slot) + 16 : 2 * capacity, nullptr);
    // Ids equal slots, so the slot serves as the id of the camera being displaced.
    if (t[size_t(slot)] && t[size_t(slot)] != camera) Camera_Destroy(slot);
    t[size_t(slot)] = camera;
    camera->id = slot;
}

// Searches the table alone and, unlike Camera_Find, leaves last_found unchanged.
int32_t Camera_FindIndex(int32_t id)
{
    if (id == -1) return -1;
    auto& m = g_CameraManager;
    if (m.last_found >= 0 && size_t(m.last_found) < m.cameras.size() && m.cameras[size_t(m.last_found)] &&
        m.cameras[size_t(m.last_found)]->id == id)
        return m.last_found;
    for (size_t s = 0; s < m.cameras.size(); ++s)
        if (m.cameras[s] && m.cameras[s]->id == id) return int32_t(s);
    return -1;
}

// Tries the last hit, then the defaults, then the whole table. Only a hit in the table scan moves
// last_found.
CCamera* Camera_Find(int32_t id)
{
    auto& m = g_CameraManager;
    if (m.last_found >= 0 && size_t(m.last_found) < m.cameras.size()) {
        CCamera* c = m.cameras[size_t(m.last_found)];
        if (c && c->id == id) return c;
    }
    for (CCamera* d : m.defaults)
        if (d && d->id == id) return d;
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
    // Every pointer the manager holds to this camera is cleared before the delete, or it would
    // dangle.
    if (m.active == c) m.active = nullptr;
    if (m.fallback == c) m.fallback = nullptr;
    GR_Surface_ForgetCamera(id);
    for (CCamera*& d : m.defaults)
        if (d == c) d = nullptr;
    delete c;
    m.cameras[size_t(slot)] = nullptr;
    if (m.last_found == slot) m.last_found = -1;
}

void Camera_UpdateDefaults(const int32_t* viewCameraIds)
{
    if (!viewCameraIds) return;
    auto& m = g_CameraManager;
    // Scans the table directly, since Camera_Find also consults the defaults being rewritten here.
    // An unknown id gives null.
    auto lookup = [&m](int32_t id) -> CCamera* {
        if (id == -1) return nullptr;
        for (CCamera* c : m.cameras)
            if (c && c->id == id) return c;
        return nullptr;
    };
    m.defaults[0] = lookup(m.default_camera_id);
    // The caller's array must hold eight ids.
    for (int i = 0; i < 8; ++i) m.defaults[i + 1] = lookup(viewCameraIds[i]);
}

CCamera* Camera_DefaultOrFallback()
{
    auto& m = g_CameraManager;
    if (CCamera* c = Camera_Find(m.default_camera_id)) return c;
    if (!m.fallback) m.fallback = new CCamera(); // outside the table, owned here
    return m.fallback;
}

// Returns the camera that was active before, so that the caller can put it back.
CCamera* Camera_SetTemporaryView(float x, float y, float w, float h, float angle)
{
    CCamera* previous = g_CameraManager.active;
    CCamera* c = Camera_DefaultOrFallback();
    CCamera::SetViewRect(x, y, w, h, angle, c);
    // The fallback camera has id -1 and cannot be found by id, so its pointer is used directly.
    g_CameraManager.active = c->id >= 0 ? Camera_Find(c->id) : c;
    return previous;
}
