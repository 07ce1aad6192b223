/*
 * Turns the key and button state in g_InputState, and where instances stand against the room and
 * its views, into event calls on instances. A dispatch takes a number from g_EventPassCounter and
 * walks the instances of the objects listed for one event, passing over those with a later stamp.
 * Run_MouseEvents fills g_MouseSnapshot before its pointer tests read it. The view events work
 * from geometry gathered before the first of them is dispatched. Run_Update calls the keyboard,
 * mouse and other-event phases in that order and applies deferred changes between them.
 */
#include "runner/StepEvents.h"

#include <algorithm>
#include <cmath>

#include "game/Event.h"
#include "game/Instance.h"
#include "game/Object.h"
#include "game/Room.h"
#include "game/Sprite.h"
#include "graphics/layers/Camera.h"
#include "graphics/device/Display.h"
#include "io/Gestures.h"
#include "runner/MainStandIns.h"
#include "graphics/layers/RoomDraw.h"
#include "Platform/Profiler.h"
#include "vm/RValueConvert.h"

// Filled once per mouse phase, so a handler that moves a camera does not shift the room point for
// the instances tested after it.
MouseSnapshot g_MouseSnapshot;

namespace {

// Instances on UI layers are left out of the boundary and view events.
constexpr uint32_t kSkipWithUI = IF_GONE_MASK | IF_ON_UI_LAYER;

// The walk over thousands of instances waits on memory: while one instance
// is tested, the node after the next and the next instance's fields that
// the tests read are fetched. Only reads; the walk itself still goes by the
// successor read before the event runs.
inline void Prefetch(const ObjectInstanceNode* following)
{
    // The caller has checked `following` itself; its successor and its instance may still be null.
    if (following->next != nullptr) __builtin_prefetch(following->next);
    const CInstance* i = following->instance;
    if (i == nullptr) return;
    __builtin_prefetch(&i->eventPassStamp);
    __builtin_prefetch(&i->instanceFlags);
    __builtin_prefetch(&i->x);
    __builtin_prefetch(&i->bbox);
}

// Calls fn for the listed objects' instances, leaving out those with a flag of `skip` or a stamp
// above `pass`. Flags and stamp are read when the walk reaches the instance, so a flag set by an
// earlier handler of the same walk already counts.
template <class Fn>
void ForEachInstance(int32_t type, int32_t number, int64_t pass, uint32_t skip, Fn fn)
{
    const ObjectEventList* list = ObjectLists_Get(type, number);
    if (list == nullptr) return;
    for (int32_t k = 0; k < list->count; ++k) {
        CObject* object = Object_Find(list->objects[k]);
        if (object == nullptr) continue;
        // The successor is read first: the event may take the instance off
        // the list. Instances added meanwhile carry a newer stamp.
        for (ObjectInstanceNode* node = object->ownInstances.first; node != nullptr;) {
            ObjectInstanceNode* following = node->next;
            if (following != nullptr) Prefetch(following);
            CInstance* inst = node->instance;
            if (inst != nullptr && inst->eventPassStamp <= pass && !(inst->instanceFlags & skip)) fn(inst);
            node = following;
        }
    }
}

void Dispatch(int32_t type, int32_t number)
{
    // The value before the increment is the limit. With the counter at 41 the pass is 41 and the
    // counter moves to 42, so an instance stamped 42 during the walk fails the test and waits for
    // a later dispatch.
    const int64_t pass = g_EventPassCounter++;
    ForEachInstance(type, number, pass, IF_GONE_MASK,
                    [&](CInstance* inst) { Instance_PerformEvent(inst, inst, type, number); });
}

// The point an instance is tested against for the mouse events.
void TestPoint(const CInstance* inst, float* px, float* py)
{
    const MouseSnapshot& m = g_MouseSnapshot;
    if (inst->instanceFlags & IF_GUI_SPACE) {
        // GUI instances take the raw window point through the inverse GUI transform, as a row
        // vector with z 0 and w 1; the snapshot's room point plays no part.
        GUITransform t;
        GUI_ComputeTransform(&t);
        const float* M = t.inverse;
        const float wx = float(m.windowX), wy = float(m.windowY);
        *px = wx * M[0] + wy * M[4] + M[12];
        *py = wx * M[1] + wy * M[5] + M[13];
        return;
    }
    if (inst->instanceFlags & IF_ON_UI_LAYER) {
        CRoom* room = g_RunRoom;
        float portX, portY;
        const int32_t view = room != nullptr && room->enableViews
                                 ? View_FindAtWindowPoint(float(m.windowX), float(m.windowY), &portX, &portY)
                                 : -1;
        // A view of -1 also covers the null room, so room->views is read only when a room exists.
        CCamera* camera = view >= 0 && room->views[view] ? Camera_Find(room->views[view]->cameraID) : nullptr;
        // UI layers are tested relative to the camera's view origin: room x 900 with view_x 640
        // gives 260.
        if (camera != nullptr) {
            *px = float(m.roomX) - camera->view_x;
            *py = float(m.roomY) - camera->view_y;
        } else {
            // Without a view or camera, passing false asks for a point that has no view offset
            // added.
            Window_PointToRoom(float(m.windowX), float(m.windowY), px, py, false);
        }
        return;
    }
    *px = float(m.roomX);
    *py = float(m.roomY);
}

bool UnderPointer(CInstance* inst)
{
    float px, py;
    TestPoint(inst, &px, &py);
    return inst->CollisionPoint(px, py, true);
}

// A plain cast of a float outside the int32_t range is undefined in C++, so room points and view
// bounds are clamped here instead.
int32_t Saturate(float v)
{
    return Double_SaturateToInt32(v);
}

// Either the sprite or the mask is enough. When both are missing the callers cannot measure a box,
// and they test x and y or skip the instance.
bool HasShape(const CInstance* inst)
{
    return Sprite_GetInfo(inst->spriteIndex) != nullptr || Sprite_GetInfo(inst->maskIndex) != nullptr;
}

// Sign of the cross product of edge k (corner k to k + 1, wrapping from 3 to 0) with the vector to
// the point. With corners (0,480), (640,480), (640,0), (0,0), the point (320,240) gives (240 -
// 480) * 640 = -153600 for edge 0, so it is inside. A point on the edge line gives 0 and counts as
// not inside.
bool OnInnerSide(const ViewGeometry& g, int k, float x, float y)
{
    const int n = (k + 1) & 3;
    const float ex = g.cx[n] - g.cx[k], ey = g.cy[n] - g.cy[k];
    return (y - g.cy[k]) * ex - (x - g.cx[k]) * ey < 0.0f;
}

// The box is ordered left, top, right, bottom. The comparisons are strict, so a box that only
// touches the view bounds is not apart from them.
bool BoxApart(const float* b, const ViewGeometry& g)
{
    return b[2] < float(g.left) || b[0] > float(g.right) || b[3] < float(g.top) || b[1] > float(g.bottom);
}

} // namespace

// ---------------------------------------------------------------------------
// Window points

int32_t View_FindAtWindowPoint(float wx, float wy, float* px, float* py)
{
    CRoom* room = g_RunRoom;
    if (room == nullptr) return -1;
    // Going from 7 down makes the higher-numbered view win where ports overlap.
    for (int32_t v = 7; v >= 0; --v) {
        const RoomView* view = room->views[v];
        if (view == nullptr || !view->visible) continue;
        // The left and top edges belong to the port, the right and bottom ones do not, so a point
        // on the seam of two adjacent ports matches one of them. On a miss px and py stay
        // unwritten.
        if (wx >= float(view->xport) && wx < float(view->xport) + float(view->wport) && wy >= float(view->yport) &&
            wy < float(view->yport) + float(view->hport)) {
            *px = wx - float(view->xport);
            *py = wy - float(view->yport);
            return v;
        }
    }
    return -1;
}

void Window_PointToRoom(float wx, float wy, float* rx, float* ry, bool throughCamera)
{
    CRoom* room = g_RunRoom;
    float px, py;
    const int32_t v = room != nullptr && room->enableViews ? View_FindAtWindowPoint(wx, wy, &px, &py) : -1;
    if (v >= 0) {
        const RoomView* view = room->views[v];
        const float u = view->wport > 0 ? px / float(view->wport) : 0.0f;
        const float w = view->hport > 0 ? py / float(view->hport) : 0.0f;
        CCamera* camera = Camera_Find(view->cameraID);
        if (throughCamera && camera != nullptr) {
            // Port fractions to clip space, then through the clip-to-room
            // matrix (row vector on the left).
            const float cx = u * 2.0f - 1.0f, cy = w * 2.0f - 1.0f;
            // Example: 160 units into a port 640 wide gives u = 0.25 and cx = -0.5. With M[0] and
            // M[12] both 320 and M[4] zero, the room x is -160 + 320 = 160.
            const float* M = camera->inv_view_proj_mat;
            *rx = cx * M[0] + cy * M[4] + M[12];
            *ry = cx * M[1] + cy * M[5] + M[13];
            return;
        }
        // The camera's size takes precedence over the view's own. The offset xview, yview is added
        // only when room coordinates were asked for and the view has no camera to go through.
        const float vw = camera != nullptr ? camera->view_width : view->wview;
        const float vh = camera != nullptr ? camera->view_height : view->hview;
        *rx = u * vw + (throughCamera ? view->xview : 0.0f);
        *ry = w * vh + (throughCamera ? view->yview : 0.0f);
        return;
    }
    // Room-to-window scale; 1 without a window size.
    const float sx = room != nullptr && g_WindowWidth > 0 ? float(room->width) / float(g_WindowWidth) : 1.0f;
    // Example: a room 960 high in a window 480 high gives sy = 2, so window y 100 becomes room y
    // 200.
    const float sy = room != nullptr && g_WindowHeight > 0 ? float(room->height) / float(g_WindowHeight) : 1.0f;
    *rx = wx * sx;
    *ry = wy * sy;
}

// Gives both the four corners, which keep a camera's rotation, and the upright integer box around
// them. The box serves as a cheap first test and the corners decide the rest.
ViewGeometry View_ComputeGeometry(const float* M)
{
    ViewGeometry g;
    g.active = true;
    // Without a matrix the view still takes part, with its box left at zero; hasCamera stays
    // false, which keeps the corner tests from being used.
    if (M == nullptr) return g;
    g.hasCamera = true;
    const float Xx = M[0], Xy = M[1], Yx = M[4], Yy = M[5], Tx = M[12], Ty = M[13];
    // The corners are the clip points (-1,1), (1,1), (1,-1) and (-1,-1) carried through the
    // matrix. OnInnerSide depends on this winding order.
    g.cx[0] = Tx + Yx - Xx, g.cy[0] = Ty + Yy - Xy;
    g.cx[1] = Tx + Yx + Xx, g.cy[1] = Ty + Yy + Xy;
    g.cx[2] = Tx + Xx - Yx, g.cy[2] = Ty + Xy - Yy;
    g.cx[3] = Tx - Xx - Yx, g.cy[3] = Ty - Xy - Yy;
    // A rotated or mirrored camera can put any corner at any extreme, so all four are compared.
    float l = g.cx[0], r = g.cx[0], t = g.cy[0], b = g.cy[0];
    for (int k = 1; k < 4; ++k) {
        l = std::fmin(l, g.cx[k]);
        r = std::fmax(r, g.cx[k]);
        t = std::fmin(t, g.cy[k]);
        b = std::fmax(b, g.cy[k]);
    }
    g.left = Saturate(l);
    g.right = Saturate(r);
    g.top = Saturate(t);
    g.bottom = Saturate(b);
    return g;
}

// ---------------------------------------------------------------------------
// Dispatchers and phases

void Run_DispatchKeyboardEvent(int32_t number) { Dispatch(EV_KEYBOARD, number); }
void Run_DispatchKeyPressEvent(int32_t number) { Dispatch(EV_KEYPRESS, number); }
void Run_DispatchKeyReleaseEvent(int32_t number) { Dispatch(EV_KEYRELEASE, number); }
void Run_DispatchMouseEvent(int32_t number) { Dispatch(EV_MOUSE, number); }

void Run_KeyboardEvents()
{
    const InputState& in = g_InputState;
    // These flags double as event numbers at the end of the phase: 1 for any key, 0 for none.
    int32_t anyHeld = in.anyKeyHeld || in.anyKeyPressed ? 1 : 0;
    int32_t anyPressed = in.anyKeyPressed ? 1 : 0;
    int32_t anyReleased = in.anyKeyReleased ? 1 : 0;
    for (int32_t k = 8; k <= 255; ++k) {
        // A key pressed and released between two steps may no longer be held; testing keyPressed
        // as well still gives it a held event.
        if (in.keyHeld[k] || in.keyPressed[k]) {
            anyHeld = 1;
            Run_DispatchKeyboardEvent(k);
            if (in.keyPressed[k]) {
                anyPressed = 1;
                Run_DispatchKeyPressEvent(k);
            }
        }
        if (in.keyReleased[k]) {
            anyReleased = 1;
            Run_DispatchKeyReleaseEvent(k);
        }
    }
    // One number per type goes out each step. If key 65 is only released, the phase sends its
    // release event, then held 0, press 0 and release 1.
    Run_DispatchKeyboardEvent(anyHeld);
    Run_DispatchKeyPressEvent(anyPressed);
    Run_DispatchKeyReleaseEvent(anyReleased);
}

void Run_DispatchMouseEventUnderPointer(int32_t number)
{
    const int64_t pass = g_EventPassCounter++;
    ForEachInstance(EV_MOUSE, number, pass, IF_GONE_MASK, [&](CInstance* inst) {
        // The test runs right before the instance's event, so instances moved by earlier handlers
        // are tested where they now stand.
        if (UnderPointer(inst)) Instance_PerformEvent(inst, inst, EV_MOUSE, number);
    });
}

// Works in two rounds: first the over state of the instances is brought up to date without running
// events, then the enter and leave events fire from that state. Handlers therefore cannot affect
// which instances are found under the pointer.
void Run_DispatchMouseEnterLeave()
{
    const int64_t p = g_EventPassCounter++;
    for (int32_t number : {10, 11}) {
        const ObjectEventList* list = ObjectLists_Get(EV_MOUSE, number);
        if (list == nullptr) continue;
        for (int32_t k = 0; k < list->count; ++k) {
            CObject* object = Object_Find(list->objects[k]);
            if (object == nullptr) continue;
            for (ObjectInstanceNode* node = object->ownInstances.first; node != nullptr; node = node->next) {
                CInstance* inst = node->instance;
                // An object may be listed for both numbers. The stamp set below makes the second
                // visit skip the instance, since updating twice would wipe out the change bits.
                if (inst == nullptr || (inst->instanceFlags & IF_GONE_MASK) || inst->eventPassStamp >= p) continue;
                inst->eventPassStamp = p;
                const uint16_t cur = UnderPointer(inst) ? 1 : 2;
                // Bits 0 and 1 hold over and not over; bits 2 and 3 mark which of them changed.
                // Going from 2 to over gives 1 | (3 << 2) = 13, which fires enter. Staying over
                // gives 1 and fires nothing. Going off gives 2 | (3 << 2) = 14, which fires leave.
                inst->mouseOverState = uint16_t(cur | (((inst->mouseOverState & 3) ^ cur) << 2));
            }
        }
    }
    // The new pass is above the stamp p written in the first round, so the instances stamped there
    // still qualify.
    const int64_t enter = g_EventPassCounter++;
    ForEachInstance(EV_MOUSE, 10, enter, IF_GONE_MASK, [&](CInstance* inst) {
        if ((inst->mouseOverState & 4) && (inst->mouseOverState & 1)) Instance_PerformEvent(inst, inst, EV_MOUSE, 10);
    });
    const int64_t leave = g_EventPassCounter++;
    ForEachInstance(EV_MOUSE, 11, leave, IF_GONE_MASK, [&](CInstance* inst) {
        if ((inst->mouseOverState & 8) && (inst->mouseOverState & 2)) Instance_PerformEvent(inst, inst, EV_MOUSE, 11);
    });
}

void Run_MouseEvents()
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_HANDLE_MOUSE);
    // Gestures come before the mouse events of the step.
    Gesture_Update();
    const InputState& in = g_InputState;
    MouseSnapshot& m = g_MouseSnapshot;
    m.windowX = in.mouseX;
    m.windowY = in.mouseY;
    if (g_RunRoom != nullptr) {
        float rx, ry;
        // The camera is used as it stands now; cameras marked dirty are updated only later, in
        // Run_OtherEvents.
        Window_PointToRoom(float(in.mouseX), float(in.mouseY), &rx, &ry, true);
        m.roomX = Saturate(rx);
        m.roomY = Saturate(ry);
    } else {
        m.roomX = in.mouseX;
        m.roomY = in.mouseY;
    }
    // Each button sends an event to the instances under the pointer and then a global one. For b =
    // 1 a press sends 5 and 54, followed by 1 and 51 from the held loop.
    for (int32_t b = 0; b < 3; ++b) {
        if (!in.buttonPressed[0][b]) continue;
        Run_DispatchMouseEventUnderPointer(4 + b);
        Run_DispatchMouseEvent(53 + b);
    }
    bool anyButton = false;
    for (int32_t b = 0; b < 3; ++b) {
        // A press counts as held too, so a click shorter than a step still produces the held
        // events.
        if (!in.buttonHeld[0][b] && !in.buttonPressed[0][b]) continue;
        anyButton = true;
        Run_DispatchMouseEventUnderPointer(b);
        Run_DispatchMouseEvent(50 + b);
    }
    // Released buttons do not count here, so the step of a release can send both the no-button
    // event and the release events.
    if (!anyButton) Run_DispatchMouseEventUnderPointer(3);
    for (int32_t b = 0; b < 3; ++b) {
        if (!in.buttonReleased[0][b]) continue;
        Run_DispatchMouseEventUnderPointer(7 + b);
        Run_DispatchMouseEvent(56 + b);
    }
    Run_DispatchMouseEnterLeave();
    if (in.wheelUp[0]) Run_DispatchMouseEvent(60);
    if (in.wheelDown[0]) Run_DispatchMouseEvent(61);
}

void Run_OtherEvents()
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_HANDLE_OTHER);
    CRoom* room = g_RunRoom;
    if (room == nullptr) return;
    const float W = float(room->width), H = float(room->height);

    // Outside room: once per departure.
    int64_t pass = g_EventPassCounter++;
    // IF_OUTSIDE_ROOM remembers the last result. It is kept up to date only for instances of
    // objects listed for this event.
    ForEachInstance(EV_OTHER, 0, pass, IF_GONE_MASK, [&](CInstance* inst) {
        bool outside;
        if (HasShape(inst)) {
            const float* b = inst->GetBBox();
            outside = b[2] < 0.0f || b[0] > W || b[3] < 0.0f || b[1] > H;
        } else {
            outside = inst->x < 0.0f || inst->x > W || inst->y < 0.0f || inst->y > H;
        }
        if (!outside) {
            inst->instanceFlags &= ~IF_OUTSIDE_ROOM;
            return;
        }
        if (!(inst->instanceFlags & IF_OUTSIDE_ROOM)) Instance_PerformEvent(inst, inst, EV_OTHER, 0);
        // Set even if the handler moved the instance back inside; the next step's test then clears
        // it, and a later departure fires again.
        inst->instanceFlags |= IF_OUTSIDE_ROOM;
    });

    // Intersect boundary: every step the test holds.
    pass = g_EventPassCounter++;
    ForEachInstance(EV_OTHER, 1, pass, kSkipWithUI, [&](CInstance* inst) {
        bool fire;
        if (HasShape(inst)) {
            const float* b = inst->GetBBox();
            // An edge of the box beyond the room is enough, so an instance wholly outside fires as
            // well, each step.
            fire = b[0] < 0.0f || b[2] > W || b[1] < 0.0f || b[3] > H;
        } else {
            fire = inst->x < 0.0f || inst->x > W || inst->y < 0.0f || inst->y > H;
        }
        if (fire) Instance_PerformEvent(inst, inst, EV_OTHER, 1);
    });

    // The view geometry of the step, fixed before any view event runs.
    ViewGeometry views[8];
    // Entries of invisible or missing views stay inactive and are skipped by both loops below.
    if (!room->enableViews) return;
    for (int32_t j = 0; j < 8; ++j) {
        const RoomView* view = room->views[j];
        if (view == nullptr || !view->visible) continue;
        CCamera* camera = Camera_Find(view->cameraID);
        if (camera != nullptr && camera->view_dirty) {
            // The serial is taken before Update because the camera may no longer exist afterwards.
            const uint64_t serial = camera->serial;
            camera->Update();
            // The update script may have destroyed the camera (or put another
            // in its slot): look the view's camera up again.
            if (!Camera_IsLive(camera, serial))
                camera = room->views[j] != nullptr ? Camera_Find(room->views[j]->cameraID) : nullptr;
        }
        views[j] = View_ComputeGeometry(camera != nullptr ? camera->inv_view_proj_mat : nullptr);
    }

    // All eight views share one pass, so an instance created by a handler for view 0 is skipped
    // for views 1 to 7 too. An instance may fire for several views in one step.
    pass = g_EventPassCounter++;
    for (int32_t j = 0; j < 8; ++j) {
        const ViewGeometry& g = views[j];
        if (!g.active) continue;
        ForEachInstance(EV_OTHER, 40 + j, pass, kSkipWithUI, [&](CInstance* inst) {
            bool fire = false;
            if (HasShape(inst)) {
                const float* b = inst->GetBBox();
                if (BoxApart(b, g)) {
                    fire = true;
                } else if (g.hasCamera) {
                    // The upright bounds of a rotated view are larger than the view. A box that
                    // overlaps them is still outside if all four of its corners fail the inner
                    // test of a single edge.
                    const float bx[4] = {b[0], b[2], b[2], b[0]}, by[4] = {b[1], b[1], b[3], b[3]};
                    for (int k = 0; k < 4 && !fire; ++k) {
                        bool allOff = true;
                        for (int c = 0; c < 4 && allOff; ++c) allOff = !OnInnerSide(g, k, bx[c], by[c]);
                        fire = allOff;
                    }
                }
            } else {
                const float x = inst->x, y = inst->y;
                if (x < float(g.left) || x > float(g.right) || y < float(g.top) || y > float(g.bottom)) {
                    fire = true;
                } else if (g.hasCamera) {
                    // A lone point must lie strictly inside all four edges, so one exactly on an
                    // edge line counts as outside.
                    for (int k = 0; k < 4 && !fire; ++k) fire = !OnInnerSide(g, k, x, y);
                }
            }
            if (fire) Instance_PerformEvent(inst, inst, EV_OTHER, 40 + j);
        });
    }

    pass = g_EventPassCounter++;
    for (int32_t j = 0; j < 8; ++j) {
        const ViewGeometry& g = views[j];
        if (!g.active) continue;
        ForEachInstance(EV_OTHER, 50 + j, pass, kSkipWithUI, [&](CInstance* inst) {
            if (!HasShape(inst)) return;
            const float* b = inst->GetBBox();
            // A box wholly clear of the view belongs to the outside event above, not to the
            // boundary event.
            if (BoxApart(b, g)) return;
            bool fire;
            if (!g.hasCamera) {
                // Without a camera the box must be strictly within the bounds to stay quiet;
                // touching them fires.
                fire = !(b[2] < float(g.right) && b[0] > float(g.left) && b[3] < float(g.bottom) &&
                         b[1] > float(g.top));
            } else {
                const float bx[4] = {b[0], b[2], b[2], b[0]}, by[4] = {b[1], b[1], b[3], b[3]};
                // The box crosses the boundary when no edge shuts it out and some corner lies
                // beyond an edge. In a 640 by 480 view, a box from x 600 to 700 and y 100 to 150
                // has inner corners for each edge, while its corners at 700 lie past the right
                // one, so it fires.
                bool everyEdgeHasInner = true, someOutside = false;
                for (int k = 0; k < 4; ++k) {
                    bool anyInner = false;
                    for (int c = 0; c < 4; ++c) {
                        if (OnInnerSide(g, k, bx[c], by[c])) anyInner = true;
                        else {
                            // Strictly outside: on the outer side, not on the edge line.
                            const int n = (k + 1) & 3;
                            const float ex = g.cx[n] - g.cx[k], ey = g.cy[n] - g.cy[k];
                            if ((by[c] - g.cy[k]) * ex - (bx[c] - g.cx[k]) * ey > 0.0f) someOutside = true;
                        }
                    }
                    if (!anyInner) everyEdgeHasInner = false;
                }
                fire = everyEdgeHasInner && someOutside;
            }
            if (fire) Instance_PerformEvent(inst, inst, EV_OTHER, 50 + j);
        });
    }
}
