/*
 * Manages the cameras behind room views through the shared camera table. The table is reset, each
 * template view gets a camera, and the slot reached is noted once the templates are done. A live
 * room then receives copies of those cameras, start points the defaults at them, and end destroys
 * the copies that are not kept. The hooks installed last let the camera code ask for target
 * positions, the room size and the view cameras.
 */
#include "graphics/layers/RoomCameras.h"

#include "game/Instance.h"
#include "game/Lifecycle.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/Camera.h"

namespace {

// A null pointer counts as not live, so lookup results can be passed straight in.
bool Live(const CInstance* inst) { return inst && !(inst->instanceFlags & IF_GONE_MASK); }

// Values from 100000 up are instance ids; smaller ones are object indexes, for which the first
// live instance in the object's list is taken. Without a live match the outputs stay untouched.
bool TargetPosition(int32_t target, float* x, float* y)
{
    CInstance* found = nullptr;
    if (target >= 100000) {
        found = CInstance::Find(target);
        if (!Live(found)) return false;
    } else if (CObject* object = Object_Find(target)) {
        for (ObjectInstanceNode* n = object->ownInstances.first; n && !found; n = n->next)
            if (Live(n->instance)) found = n->instance;
    }
    if (!found) return false;
    if (found->instanceFlags & IF_BBOX_DIRTY) found->ComputeBoundingBox(true);
    *x = found->x, *y = found->y;
    return true;
}

bool RoomSize(int32_t* w, int32_t* h)
{
    if (!g_RunRoom) return false;
    *w = g_RunRoom->width, *h = g_RunRoom->height;
    return true;
}

// The array must hold eight ids; an empty view slot gives -1.
void ViewCameraIds(const CRoom* room, int32_t* ids)
{
    for (int i = 0; i < 8; ++i) ids[i] = room->views[i] ? room->views[i]->cameraID : -1;
}

} // namespace

void RoomCameras_ResetForGameData()
{
    auto& m = g_CameraManager;
    // Clearing comes first, since the default camera must live in the new table.
    m.Clear();
    m.default_camera_id = Camera_Create()->id;
}

void RoomCameras_MakeTemplateCameras(CRoom* room)
{
    if (!room) return;
    for (RoomView* v : room->views) {
        if (!v) continue;
        CCamera* c = Camera_Create();
        c->view_x = v->xview, c->view_y = v->yview, c->view_width = v->wview, c->view_height = v->hview;
        c->view_border_x = float(v->hborder), c->view_border_y = float(v->vborder);
        c->view_speed_x = float(v->hspeed), c->view_speed_y = float(v->vspeed);
        c->view_angle = 0;
        c->view_target = v->object;
        // The matrix is built around the centre of the view: x 100 with width 640 gives 420.
        c->BuildViewMatrix2D(c->view_x + c->view_width * 0.5f, c->view_y + c->view_height * 0.5f);
        v->cameraID = c->id;
    }
}

// RoomCameras_End starts its sweep at this slot, which spares it the walk through earlier template
// cameras.
void RoomCameras_TemplatesDone() { g_CameraManager.first_search_slot = g_CameraManager.last_found; }

void RoomCameras_CopyFromTemplate(CRoom* live, const CRoom* source)
{
    if (!live || !source) return;
    for (int i = 0; i < 8; ++i) {
        RoomView* v = live->views[i];
        if (!v) continue;
        const CCamera* t = source->views[i] ? Camera_Find(source->views[i]->cameraID) : nullptr;
        if (!t) {
            v->cameraID = -1;
            continue;
        }
        CCamera* c = Camera_Create();
        c->view_x = t->view_x, c->view_y = t->view_y, c->view_width = t->view_width, c->view_height = t->view_height;
        c->view_speed_x = t->view_speed_x, c->view_speed_y = t->view_speed_y;
        c->view_border_x = t->view_border_x, c->view_border_y = t->view_border_y;
        c->view_angle = t->view_angle;
        c->view_target = t->view_target;
        // The template's values passed the check when they were stored.
        Camera_SetBeginScript(c, &t->begin_script);
        Camera_SetEndScript(c, &t->end_script);
        Camera_SetUpdateScript(c, &t->update_script);
        c->SetViewMat(t->view_mat);
        c->SetProjMat(t->proj_mat);
        // Marks the copy as one that room end may destroy; template cameras made above are not
        // marked here.
        c->room_camera = true;
        c->keep_with_room = t->keep_with_room;
        v->cameraID = c->id;
    }
}

void RoomCameras_Start(CRoom* room)
{
    auto& m = g_CameraManager;
    if (!m.script_instance) m.script_instance = new CInstance(0.0f, 0.0f, 0, Object_InternalIndex(), false);
    if (!room) return;
    int32_t ids[8];
    ViewCameraIds(room, ids);
    Camera_UpdateDefaults(ids);
}

void RoomCameras_End(CRoom* room)
{
    auto& m = g_CameraManager;
    // The flags are set before the sweep below, which reads them to decide what survives.
    if (room)
        for (RoomView* v : room->views)
            if (v)
                if (CCamera* c = Camera_Find(v->cameraID)) c->keep_with_room = room->persistent;
    // Like the internal instance, the script instance goes to the collector.
    if (m.script_instance) {
        static_cast<CInstance*>(m.script_instance)->LeaveObjectLists();
        m.script_instance = nullptr;
    }
    // A negative slot means no start was recorded, so the sweep begins at 0.
    const size_t from = size_t(m.first_search_slot < 0 ? 0 : m.first_search_slot);
    for (size_t s = from; s < m.cameras.size(); ++s) {
        CCamera* c = m.cameras[s];
        if (c && c->room_camera && !c->keep_with_room) Camera_Destroy(c->id);
    }
    // The defaults may point at cameras just destroyed, so all are cleared.
    for (CCamera*& d : m.defaults) d = nullptr;
}

void RoomCameras_InstallServices()
{
    g_CameraServices.targetPosition = TargetPosition;
    g_CameraServices.roomSize = RoomSize;
    g_CameraServices.roomViewCameraIds = [](int32_t* ids) {
        if (!g_RunRoom) return false;
        ViewCameraIds(g_RunRoom, ids);
        return true;
    };
    Camera_InstallCollectorRoots();
}
