// Cameras: the view rectangle and matrices one view of a room draws through,
// and the engine-wide camera table that hands out camera ids (an id is the
// camera's slot, reused once the camera is destroyed). Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "vm/RValue.h"

class IBuffer;
class CScriptObject;

class CCamera {
public:
    float proj_mat[16], view_mat[16], view_proj_mat[16];
    float inv_proj_mat[16], inv_view_mat[16], inv_view_proj_mat[16];
    float view_x = 0, view_y = 0, view_width = 0, view_height = 0;
    float view_speed_x = 0, view_speed_y = 0, view_border_x = 0, view_border_y = 0;
    float view_angle = 0;
    int32_t view_target = -1;
    int32_t id = -1;
    bool is_2d = true;
    bool view_dirty = false;
    bool room_camera = false;
    bool keep_with_room = false;
    // Scripts: the number -1 (none), a script number or reference, or a
    // method. Owned values; the collector reaches them through the table.
    RValue begin_script, end_script, update_script;
    // Unique per camera made, so a caller can tell whether a script it ran
    // destroyed the camera.
    uint64_t serial = 0;

    CCamera();
    ~CCamera();
    CCamera(const CCamera&) = delete;
    CCamera& operator=(const CCamera&) = delete;
    // Releases the three script values (left undefined).
    void Free();
    // False when view x projection is singular (its inverse then holds the
    // plain product).
    bool SetProjMat(const float* m);
    bool SetViewMat(const float* m);
    void BuildViewMatrix2D(float cx, float cy);
    void BuildViewMatrixPerspective(float cx, float cy);
    void RebuildViewMatrix();
    void UpdateIs2D();
    // Makes the matrices the device's view and projection and sets the
    // visible rectangle; does not make the camera the active one.
    void Apply();
    // Runs the update script, else follows the target; then rebuilds a
    // dirty view. The update script may destroy the camera: nothing is
    // touched afterwards in that case.
    void Update();
    // Runs one of the three scripts with the camera-script instance as self
    // and other; false when the value reads as -1 (nothing to run). The
    // script may destroy this camera.
    bool RunScript(const RValue& script);
    void CopyView(const CCamera& source);
    // The 448-byte save record (112 values at alignment 1).
    bool Serialise(IBuffer* buffer) const;
    // False, camera unchanged, when fewer bytes remain than the record needs.
    bool Deserialise(IBuffer* buffer);
    // Sets the view rectangle and angle, rebuilds (2D views through the
    // cache of recent rectangles) and applies. A null camera is ignored.
    static void SetViewRect(float x, float y, float w, float h, float angle, CCamera* camera);

private:
    bool RecomputeProducts();
};

struct CameraManager {
    CCamera* active = nullptr;
    std::vector<CCamera*> cameras = std::vector<CCamera*>(1, nullptr);
    CCamera* defaults[9] = {};
    int32_t first_search_slot = 0;
    int32_t last_found = -1;
    CCamera* fallback = nullptr;
    int32_t default_camera_id = -1;
    // Self and other of camera scripts; made at room start, dropped at room
    // end (owned by the room lifecycle).
    CScriptObject* script_instance = nullptr;
    // The table owns its cameras: they go with it at exit.
    ~CameraManager() { Clear(); }
    void Clear();
};
extern CameraManager g_CameraManager;

// What following needs of the rooms and instances: the position of the
// followed target (an instance id of 100000 and above, else the first live
// instance of that object; its bounding box brought up to date) and the
// current room's size. Null hooks: no target, no room.
struct CameraServices {
    bool (*targetPosition)(int32_t target, float* x, float* y);
    bool (*roomSize)(int32_t* width, int32_t* height);
    // The camera ids of the current room's 8 views; false without a room.
    bool (*roomViewCameraIds)(int32_t* ids);
};
extern CameraServices g_CameraServices;

// Raises "%s :: invalid script reference" with `name` unless the value is a
// number (real, int32, int64, bool), a struct (method) or a script
// reference; true when it is acceptable.
bool RValue_CheckScriptRef(const RValue* value, const char* name);
// Check and store one script (names "camera_set_begin_script", ...).
bool Camera_SetBeginScript(CCamera* camera, const RValue* value);
bool Camera_SetEndScript(CCamera* camera, const RValue* value);
bool Camera_SetUpdateScript(CCamera* camera, const RValue* value);
// Whether the camera made with `serial` is still in the table.
bool Camera_IsLive(const CCamera* camera, uint64_t serial);
// Registers the collector roots of the camera table (script values and the
// camera-script instance); called once per start-up.
void Camera_InstallCollectorRoots();
// The camera section of a save: the capacity, then per slot 1 and the
// record or 0. Reading destroys every table camera first; a count, flag or
// record that does not fit the bytes left fails (cameras read so far stay).
bool Camera_SerialiseTable(IBuffer* buffer);
bool Camera_DeserialiseTable(IBuffer* buffer);

CCamera* Camera_Create();
// False when the camera was not taken (null, or a slot below -1); the
// caller still owns it then.
bool Camera_Insert(CCamera* camera, int32_t slot);
int32_t Camera_FindIndex(int32_t id);
CCamera* Camera_Find(int32_t id);
void Camera_Destroy(int32_t id);
// Refreshes the defaults: slot 0 the default camera, 1..8 the cameras named
// by `viewCameraIds` (null: no current room, nothing changes).
void Camera_UpdateDefaults(const int32_t* viewCameraIds);
// The default camera, else the fallback camera (made on first need).
CCamera* Camera_DefaultOrFallback();
// Entries of the 2D camera cache hit and stored since start (tests, bench).
struct CameraCacheStats { uint64_t hits, misses; };
CameraCacheStats Camera_CacheStats();
void Camera_ResetCache();
