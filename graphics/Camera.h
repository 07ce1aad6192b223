// Cameras: the view rectangle and matrices one view of a room draws through,
// and the engine-wide camera table that hands out camera ids (an id is the
// camera's slot, reused once the camera is destroyed). Main thread only.
//
// Following a target, camera scripts and the save record are not built: the
// script fields hold the number -1 and Update only rebuilds a dirty view.
#pragma once

#include <cstdint>
#include <vector>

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

    CCamera();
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
    void Update();
    void CopyView(const CCamera& source);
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
    void Clear();
};
extern CameraManager g_CameraManager;

CCamera* Camera_Create();
void Camera_Insert(CCamera* camera, int32_t slot);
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
