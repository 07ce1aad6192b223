/*
 * Implements the script functions that create, change and read cameras and the eight views of the
 * running room, and registers them from one table. Camera handlers mostly store -1 as the result,
 * check the argument count and look the camera up by id, so an early return leaves a defined value
 * behind. Setters of position, size and angle only mark the view dirty; the matrix handlers here
 * and the camera's own update do the rebuild. View handlers go through a shared lookup in the
 * running room and are far more lenient about arguments. Templates parameterised by member pointer
 * or setter stamp out the near-identical handlers.
 */
#include "graphics/layers/CameraBuiltins.h"

#include <cmath>
#include <cstring>

#include "game/Room.h"
#include "graphics/layers/Camera.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

namespace {

using Impl = void (*)(RValue&, CInstance*, CInstance*, int32_t, RValue*);

// Frees whatever the result held before overwriting it, so a handler can call this twice: first
// for the default, then for the real answer.
void SetNumber(RValue& r, double d)
{
    RValue_Free(&r);
    RValue_SetReal(&r, d);
}

// Sets the default result and checks the count; false when the builtin
// must stop (after the error).
bool Start(RValue& r, const char* name, int32_t argc, int32_t expected)
{
    // The default goes in before the count check, so the result is already defined when the error
    // is raised.
    SetNumber(r, -1);
    if (argc != expected) {
        VM_Error("%s() - wrong number of arguments", name);
        return false;
    }
    return true;
}

// Null covers two cases the caller need not tell apart: a wrong count, which has raised an error,
// and an unknown id, which passes silently. In both the result is already -1, so callers simply
// return.
CCamera* StartCam(RValue& r, const char* name, int32_t argc, RValue* args, int32_t expected)
{
    if (!Start(r, name, argc, expected)) return nullptr;
    return Camera_Find(Arg_GetInt32(argc, args, 0));
}

// Builds the 16-element array completely before touching the result. If creation or resizing
// fails, the half-made array is freed and the result keeps the -1 its caller stored.
void NewMatrixArray(RValue& r, const float* m)
{
    RefArray* a = RefArray_Create();
    if (!a || !a->Resize(16)) {
        if (a) RefArray_Free(a);
        return;
    }
    // Stamps the new array with the current global owner stamp before a script can see it.
    a->ownerStamp = g_ArrayOwnerStamp;
    for (int i = 0; i < 16; ++i) RValue_SetReal(&a->elements[i], m[i]);
    // The old result is released only now that nothing can fail any more; the kind is written
    // last, once payload and flags are in place.
    RValue_Free(&r);
    r.v64 = 0;
    r.arr = a;
    r.flags = 0;
    r.kind = VALUE_ARRAY;
}

// Rounds to the nearest integer the way the processor does by default
// (halves to even); NaN and values outside 32 bits give INT32_MIN.
int32_t RoundInt(double d)
{
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    const double n = std::nearbyint(d);
    // Written as a negated range test because NaN fails both comparisons and so lands here too;
    // casting such a value to int32_t would be undefined. 2147483647.4 still fits, while
    // 2147483647.5 rounds to 2147483648 and is turned away.
    if (!(n >= -2147483648.0 && n <= 2147483647.0)) return INT32_MIN;
    return int32_t(n);
}

// ---------------------------------------------------------------------------
// Cameras

void F_CameraCreate(RValue& r, CInstance*, CInstance*, int32_t argc, RValue*)
{
    SetNumber(r, -1);
    if (argc != 0) {
        VM_Error("camera_create() - doesn't take any arguments");
        return;
    }
    SetNumber(r, Camera_Create()->id);
}

// Takes four required arguments (x, y, width, height) and up to six optional ones, so it tests for
// a minimum instead of using the exact count check. Omitted ones mean angle 0, no target (-1),
// speeds of -1 and borders of 0; anything past the tenth is ignored.
void F_CameraCreateView(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(r, -1);
    if (argc < 4) {
        VM_Error("camera_create_view() - must have at least 4 arguments");
        return;
    }
    // The camera is made first, then filled from the arguments in order.
    CCamera* c = Camera_Create();
    // The new id becomes the result before any argument is read.
    SetNumber(r, c->id);
    c->view_x = Arg_GetFloat(argc, args, 0), c->view_y = Arg_GetFloat(argc, args, 1);
    c->view_width = Arg_GetFloat(argc, args, 2), c->view_height = Arg_GetFloat(argc, args, 3);
    c->view_angle = argc > 4 ? Arg_GetFloat(argc, args, 4) : 0.0f;
    c->view_target = argc > 5 ? Arg_GetInt32(argc, args, 5) : -1;
    c->view_speed_x = argc > 6 ? Arg_GetFloat(argc, args, 6) : -1.0f;
    c->view_speed_y = argc > 7 ? Arg_GetFloat(argc, args, 7) : -1.0f;
    c->view_border_x = argc > 8 ? Arg_GetFloat(argc, args, 8) : 0.0f;
    c->view_border_y = argc > 9 ? Arg_GetFloat(argc, args, 9) : 0.0f;
    // Rebuilt at once instead of being marked dirty, so the matrices match the rectangle as soon
    // as the script has the id.
    c->RebuildViewMatrix();
}

void F_CameraDestroy(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CCamera* c = StartCam(r, "camera_destroy", argc, args, 1);
    if (!c) return;
    // The active pointer is dropped while the camera still exists; left alone it would point at a
    // deleted object.
    if (g_CameraManager.active == c) g_CameraManager.active = nullptr;
    Camera_Destroy(c->id);
}

void F_CameraApply(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CCamera* c = StartCam(r, "camera_apply", argc, args, 1);
    if (!c) return;
    c->Apply();
    // Applying only loads the matrices and the visible rectangle; recording the camera as active
    // is a separate step done here, which is what camera_get_active then reports.
    g_CameraManager.active = c;
}

// Unlike the handlers built on the shared camera lookup, this one raises an error for an unknown
// id. The destination is tested first, so when both are missing the message names the camera to
// copy to. The result stays -1 even after a successful copy.
void F_CameraCopyTransforms(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (!Start(r, "camera_copy_transforms", argc, 2)) return;
    CCamera* d = Camera_Find(Arg_GetInt32(argc, args, 0));
    CCamera* s = Camera_Find(Arg_GetInt32(argc, args, 1));
    if (!d) {
        VM_Error("camera_copy_transforms() - camera to copy to doesn't exist");
        return;
    }
    if (!s) {
        VM_Error("camera_copy_transforms() - camera to copy from doesn't exist");
        return;
    }
    if (d == s) {
        VM_Error("camera_copy_transforms() - source and destination cameras are the same");
        return;
    }
    // Rectangle, speeds, borders and angle are copied here; the target and the three scripts stay
    // those of the destination.
    d->view_x = s->view_x, d->view_y = s->view_y, d->view_width = s->view_width, d->view_height = s->view_height;
    d->view_speed_x = s->view_speed_x, d->view_speed_y = s->view_speed_y;
    d->view_border_x = s->view_border_x, d->view_border_y = s->view_border_y;
    d->view_angle = s->view_angle;
    // The matrices go through the setters instead of a plain copy, so that the destination's
    // inverse and combined matrices follow from them.
    d->SetViewMat(s->view_mat);
    d->SetProjMat(s->proj_mat);
}

void F_CameraGetActive(RValue& r, CInstance*, CInstance*, int32_t, RValue*)
{
    const CCamera* c = g_CameraManager.active;
    SetNumber(r, c ? c->id : -1);
}

void F_CameraGetDefault(RValue& r, CInstance*, CInstance*, int32_t, RValue*)
{
    // Looked up in the table instead of returning the stored id directly, so an id whose camera is
    // gone reads as -1.
    const CCamera* c = Camera_Find(g_CameraManager.default_camera_id);
    SetNumber(r, c ? c->id : -1);
}

// Ignores a missing argument or an unknown id, leaving the previous default in force, and never
// writes a result.
void F_CameraSetDefault(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc < 1) return;
    const int32_t id = Arg_GetInt32(argc, args, 0);
    if (Camera_Find(id)) g_CameraManager.default_camera_id = id;
}

// Shared body of the view and projection setters. All 16 numbers are converted into a local array
// first, so the camera is not changed while elements are still being read.
template <bool Projection>
void SetMatrix(RValue& r, int32_t argc, RValue* args)
{
    const char* name = Projection ? "camera_set_proj_mat" : "camera_set_view_mat";
    CCamera* c = StartCam(r, name, argc, args, 2);
    if (!c) return;
    const RValue& v = args[1];
    if (RValue_GetKind(&v) != VALUE_ARRAY || !v.arr) {
        VM_Error("%s() - array invalid (has it been created properly?)", name);
        return;
    }
    const RefArray* a = v.arr;
    if (a->length != 16) {
        VM_Error("%s() - must be 16 entries in array", name);
        return;
    }
    float m[16];
    // The array's elements are read as if they were an argument list of 16, which gives them the
    // same number conversion as ordinary arguments.
    for (int i = 0; i < 16; ++i) m[i] = Arg_GetFloat(16, a->elements, i);
    // The reads may run script code (accessors): find the camera again.
    c = Camera_Find(Arg_GetInt32(argc, args, 0));
    if (!c) return;
    // A pending rebuild has to come before the store: run afterwards, it would replace a view
    // matrix the script has just supplied.
    if (c->view_dirty) c->RebuildViewMatrix();
    if (Projection) c->SetProjMat(m);
    else c->SetViewMat(m);
}

void F_CameraSetViewMat(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { SetMatrix<false>(r, argc, args); }
void F_CameraSetProjMat(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { SetMatrix<true>(r, argc, args); }

// The setter checks the value and raises its own error for a bad script reference. Its return
// value is dropped, so the script sees -1 either way.
template <bool (*Setter)(CCamera*, const RValue*)>
void SetScript(RValue& r, const char* name, int32_t argc, RValue* args)
{
    if (CCamera* c = StartCam(r, name, argc, args, 2)) Setter(c, &args[1]);
}

void F_CameraSetUpdateScript(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetScript<Camera_SetUpdateScript>(r, "camera_set_update_script", argc, args);
}
void F_CameraSetBeginScript(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetScript<Camera_SetBeginScript>(r, "camera_set_begin_script", argc, args);
}
void F_CameraSetEndScript(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetScript<Camera_SetEndScript>(r, "camera_set_end_script", argc, args);
}

// Two float fields of a camera from arguments 1 and 2.
template <float CCamera::*A, float CCamera::*B, bool Dirty>
void SetPair(RValue& r, const char* name, int32_t argc, RValue* args)
{
    CCamera* c = StartCam(r, name, argc, args, 3);
    if (!c) return;
    c->*A = Arg_GetFloat(argc, args, 1);
    c->*B = Arg_GetFloat(argc, args, 2);
    // Position and size feed the view matrix and so mark it dirty; speed and border do not.
    // Setting position and then size therefore costs one later rebuild, not two.
    if (Dirty) c->view_dirty = true;
}

void F_CameraSetViewPos(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetPair<&CCamera::view_x, &CCamera::view_y, true>(r, "camera_set_view_pos", argc, args);
}
void F_CameraSetViewSize(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetPair<&CCamera::view_width, &CCamera::view_height, true>(r, "camera_set_view_size", argc, args);
}
void F_CameraSetViewSpeed(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetPair<&CCamera::view_speed_x, &CCamera::view_speed_y, false>(r, "camera_set_view_speed", argc, args);
}
void F_CameraSetViewBorder(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetPair<&CCamera::view_border_x, &CCamera::view_border_y, false>(r, "camera_set_view_border", argc, args);
}

void F_CameraSetViewAngle(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CCamera* c = StartCam(r, "camera_set_view_angle", argc, args, 2);
    if (!c) return;
    c->view_angle = Arg_GetFloat(argc, args, 1);
    c->view_dirty = true;
}

// The target does not mark the view dirty: it matters only when the camera's update next follows
// it.
void F_CameraSetViewTarget(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CCamera* c = StartCam(r, "camera_set_view_target", argc, args, 2);
    if (c) c->view_target = Arg_GetInt32(argc, args, 1);
}

template <bool Projection>
void GetMatrix(RValue& r, int32_t argc, RValue* args)
{
    CCamera* c = StartCam(r, Projection ? "camera_get_proj_mat" : "camera_get_view_mat", argc, args, 1);
    if (!c) return;
    // Performs any rebuild put off by the position, size or angle setters, so a script reads a
    // matrix that includes its latest changes.
    if (c->view_dirty) c->RebuildViewMatrix();
    // Works on a copy because the sign change below is meant for the script's array only; the
    // camera's own projection must stay as it is. The entries negated are 1, 5, 9 and 13.
    float m[16];
    std::memcpy(m, Projection ? c->proj_mat : c->view_mat, sizeof m);
    // The projection as the device gets it: the second column negated.
    if (Projection)
        for (int row = 0; row < 4; ++row) m[4 * row + 1] = -m[4 * row + 1];
    NewMatrixArray(r, m);
}

void F_CameraGetViewMat(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetMatrix<false>(r, argc, args); }
void F_CameraGetProjMat(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetMatrix<true>(r, argc, args); }

// An unknown camera leaves the default -1, which is also the value that stands for no script, so
// the two look alike to the caller.
template <RValue CCamera::*Field>
void GetScript(RValue& r, const char* name, int32_t argc, RValue* args)
{
    if (CCamera* c = StartCam(r, name, argc, args, 1)) RValue_Copy(&r, &(c->*Field));
}

void F_CameraGetUpdateScript(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GetScript<&CCamera::update_script>(r, "camera_get_update_script", argc, args);
}
void F_CameraGetBeginScript(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GetScript<&CCamera::begin_script>(r, "camera_get_begin_script", argc, args);
}
void F_CameraGetEndScript(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GetScript<&CCamera::end_script>(r, "camera_get_end_script", argc, args);
}

// The float is widened to double, so a stored 0.1 comes back as roughly 0.100000001. A field that
// really holds -1, such as an omitted speed, cannot be told from an unknown camera.
template <float CCamera::*Field>
void GetFloat(RValue& r, const char* name, int32_t argc, RValue* args)
{
    if (CCamera* c = StartCam(r, name, argc, args, 1)) SetNumber(r, c->*Field);
}

// Generates one complete handler per float field; the text is the script-visible name used in the
// wrong-count error and should match the name in the table below.
#define QV_CAMERA_GETTER(fn, field, text)                                                                             \
    void fn(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)                                            \
    {                                                                                                                 \
        GetFloat<&CCamera::field>(r, text, argc, args);                                                               \
    }
QV_CAMERA_GETTER(F_CameraGetViewX, view_x, "camera_get_view_x")
QV_CAMERA_GETTER(F_CameraGetViewY, view_y, "camera_get_view_y")
QV_CAMERA_GETTER(F_CameraGetViewWidth, view_width, "camera_get_view_width")
QV_CAMERA_GETTER(F_CameraGetViewHeight, view_height, "camera_get_view_height")
QV_CAMERA_GETTER(F_CameraGetViewSpeedX, view_speed_x, "camera_get_view_speed_x")
QV_CAMERA_GETTER(F_CameraGetViewSpeedY, view_speed_y, "camera_get_view_speed_y")
QV_CAMERA_GETTER(F_CameraGetViewBorderX, view_border_x, "camera_get_view_border_x")
QV_CAMERA_GETTER(F_CameraGetViewBorderY, view_border_y, "camera_get_view_border_y")
QV_CAMERA_GETTER(F_CameraGetViewAngle, view_angle, "camera_get_view_angle")
#undef QV_CAMERA_GETTER

void F_CameraGetViewTarget(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CCamera* c = StartCam(r, "camera_get_view_target", argc, args, 1);
    if (!c) return;
    // A negative target is returned as a plain number, so scripts can compare it with -1. Zero and
    // above is returned as an instance reference, even when the value is an object index such as
    // 3.
    if (c->view_target < 0) SetNumber(r, c->view_target);
    else {
        RValue_Free(&r);
        RValue_SetRef(&r, REFTAG_INSTANCE, c->view_target);
    }
}

// ---------------------------------------------------------------------------
// Views of the current room. No count check and no default result; an
// argument that was not passed is never read: a missing view index is view
// 0, a missing value changes nothing.

RoomView* ViewAt(int32_t argc, RValue* args)
{
    // Null means no room is running; callers then return a fallback value or skip the store.
    if (!g_RunRoom) return nullptr;
    int32_t i = argc > 0 ? Arg_GetInt32(argc, args, 0) : 0;
    // An index outside 0 to 7 is redirected to view 0 without an error, so 8 and -1 both address
    // the first view.
    if (i < 0 || i > 7) i = 0;
    return g_RunRoom->views[i];
}

template <int32_t RoomView::*Field>
void GetViewInt(RValue& r, int32_t argc, RValue* args)
{
    const RoomView* v = ViewAt(argc, args);
    SetNumber(r, v ? v->*Field : -1);
}

void F_ViewGetCamera(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RoomView* v = ViewAt(argc, args);
    // Without a room the answer is 0 here, whereas the integer getters give -1.
    SetNumber(r, v ? v->cameraID : 0);
}

void F_ViewGetVisible(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RoomView* v = ViewAt(argc, args);
    // Three outcomes: 1 visible, 0 hidden, -1 when there is no room.
    SetNumber(r, v ? (v->visible ? 1 : 0) : -1);
}

void F_ViewGetXport(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetViewInt<&RoomView::xport>(r, argc, args); }
void F_ViewGetYport(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetViewInt<&RoomView::yport>(r, argc, args); }
void F_ViewGetWport(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetViewInt<&RoomView::wport>(r, argc, args); }
void F_ViewGetHport(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { GetViewInt<&RoomView::hport>(r, argc, args); }

void F_ViewGetSurfaceId(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RoomView* v = ViewAt(argc, args);
    RValue_Free(&r);
    // Always a surface reference, even without a room, when it wraps -1.
    RValue_SetRef(&r, REFTAG_SURFACE, v ? v->surfaceId : -1);
}

void F_ViewSetCamera(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc < 2) return;
    // The value is converted before the view is looked up, so no view pointer is held during that
    // conversion; the other view setters keep the same order. The id is stored without checking
    // that such a camera exists.
    const int32_t camera = RoundInt(Arg_GetReal(argc, args, 1));
    if (RoomView* v = ViewAt(argc, args)) v->cameraID = camera;
}

void F_ViewSetVisible(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc < 2) return;
    // Rounding comes first, so 0.5 becomes 0 and hides the view while 0.6 becomes 1 and shows it.
    // Negative numbers and NaN hide it as well.
    const bool visible = double(RoundInt(Arg_GetReal(argc, args, 1))) > 0.5;
    if (RoomView* v = ViewAt(argc, args)) v->visible = visible;
}

// Stores a rounded integer in the chosen field: 10.5 gives 10 and 11.5 gives 12. With fewer than
// two arguments nothing is read or changed.
template <int32_t RoomView::*Field>
void SetViewInt(int32_t argc, RValue* args)
{
    if (argc < 2) return;
    const int32_t value = RoundInt(Arg_GetReal(argc, args, 1));
    if (RoomView* v = ViewAt(argc, args)) v->*Field = value;
}

void F_ViewSetXport(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { SetViewInt<&RoomView::xport>(argc, args); }
void F_ViewSetYport(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { SetViewInt<&RoomView::yport>(argc, args); }
void F_ViewSetWport(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { SetViewInt<&RoomView::wport>(argc, args); }
void F_ViewSetHport(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { SetViewInt<&RoomView::hport>(argc, args); }

void F_ViewSetSurfaceId(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc < 2) return;
    // Read as a surface reference instead of being rounded like the other view values.
    const int32_t surface = Arg_GetRef(argc, args, 1, REFTAG_SURFACE, false);
    if (RoomView* v = ViewAt(argc, args)) v->surfaceId = surface;
}

// One registration entry: script name, handler and the argument count passed along at
// registration.
struct Row {
    const char* name;
    Impl impl;
    int32_t argCount;
};

// The count here is separate from the checks inside the handlers, so both need changing together.
// For camera_create_view it is the minimum of 4, although the handler reads up to ten.
const Row kRows[] = {
    {"camera_create", F_CameraCreate, 0},
    {"camera_create_view", F_CameraCreateView, 4},
    {"camera_destroy", F_CameraDestroy, 1},
    {"camera_apply", F_CameraApply, 1},
    {"camera_copy_transforms", F_CameraCopyTransforms, 2},
    {"camera_get_active", F_CameraGetActive, 0},
    {"camera_get_default", F_CameraGetDefault, 0},
    {"camera_set_default", F_CameraSetDefault, 1},
    {"camera_set_view_mat", F_CameraSetViewMat, 2},
    {"camera_set_proj_mat", F_CameraSetProjMat, 2},
    {"camera_set_update_script", F_CameraSetUpdateScript, 2},
    {"camera_set_begin_script", F_CameraSetBeginScript, 2},
    {"camera_set_end_script", F_CameraSetEndScript, 2},
    {"camera_set_view_pos", F_CameraSetViewPos, 3},
    {"camera_set_view_size", F_CameraSetViewSize, 3},
    {"camera_set_view_speed", F_CameraSetViewSpeed, 3},
    {"camera_set_view_border", F_CameraSetViewBorder, 3},
    {"camera_set_view_angle", F_CameraSetViewAngle, 2},
    {"camera_set_view_target", F_CameraSetViewTarget, 2},
    {"camera_get_view_mat", F_CameraGetViewMat, 1},
    {"camera_get_proj_mat", F_CameraGetProjMat, 1},
    {"camera_get_update_script", F_CameraGetUpdateScript, 1},
    {"camera_get_begin_script", F_CameraGetBeginScript, 1},
    {"camera_get_end_script", F_CameraGetEndScript, 1},
    {"camera_get_view_x", F_CameraGetViewX, 1},
    {"camera_get_view_y", F_CameraGetViewY, 1},
    {"camera_get_view_width", F_CameraGetViewWidth, 1},
    {"camera_get_view_height", F_CameraGetViewHeight, 1},
    {"camera_get_view_speed_x", F_CameraGetViewSpeedX, 1},
    {"camera_get_view_speed_y", F_CameraGetViewSpeedY, 1},
    {"camera_get_view_border_x", F_CameraGetViewBorderX, 1},
    {"camera_get_view_border_y", F_CameraGetViewBorderY, 1},
    {"camera_get_view_angle", F_CameraGetViewAngle, 1},
    {"camera_get_view_target", F_CameraGetViewTarget, 1},
    {"view_get_camera", F_ViewGetCamera, 1},
    {"view_get_visible", F_ViewGetVisible, 1},
    {"view_get_xport", F_ViewGetXport, 1},
    {"view_get_yport", F_ViewGetYport, 1},
    {"view_get_wport", F_ViewGetWport, 1},
    {"view_get_hport", F_ViewGetHport, 1},
    {"view_get_surface_id", F_ViewGetSurfaceId, 1},
    {"view_set_camera", F_ViewSetCamera, 2},
    {"view_set_visible", F_ViewSetVisible, 2},
    {"view_set_xport", F_ViewSetXport, 2},
    {"view_set_yport", F_ViewSetYport, 2},
    {"view_set_wport", F_ViewSetWport, 2},
    {"view_set_hport", F_ViewSetHport, 2},
    {"view_set_surface_id", F_ViewSetSurfaceId, 2},
};
// Adding or removing a row stops the build until this total is adjusted, which catches an entry
// dropped by accident.
static_assert(sizeof kRows / sizeof kRows[0] == 48, "34 camera and 14 view builtins");

} // namespace

// Registers the rows in table order. The handlers have internal linkage, so this function is the
// way they reach the script engine.
void InitCameraFunctions()
{
    for (const Row& row : kRows) Function_Add(row.name, row.impl, row.argCount);
}
