// The gesture recogniser's view of the engine: the step clock, the gesture
// event lists of the objects, the screen's pixels per inch, the window-to-
// room and window-to-GUI mappings, the hit test and the dispatch.
#include <SDL.h>

#include "Platform/Timing.h"
#include "game/Event.h"
#include "game/Instance.h"
#include "game/InstanceVariables.h"
#include "game/Object.h"
#include "host/window/Window.h"
#include "io/Coordinates.h"
#include "io/Gestures.h"
#include "io/VirtualKeys.h"

namespace {

int32_t GestureObjectCount()
{
    int32_t count = 0;
    for (int32_t kind = 0; kind <= GESTURE_ROTATE_END; ++kind)
        for (bool global : {false, true})
            if (const ObjectEventList* list = ObjectLists_Get(EV_GESTURE, Gesture_EventNumber(kind, global)))
                count += list->count;
    return count;
}

// Asked each time: the window may have moved to another screen.
float Dpi(bool vertical)
{
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return 0;
    SDL_Window* window = Window_Handle();
    int display = window != nullptr ? SDL_GetWindowDisplayIndex(window) : 0;
    if (display < 0) display = 0;
    float h = 0, v = 0;
    if (SDL_GetDisplayDPI(display, nullptr, &h, &v) != 0) return 0;
    return vertical ? v : h;
}

void RoomPoint(int32_t view, int32_t x, int32_t y, float* rx, float* ry)
{
    const CoordInputs& in = IO_CoordinateInputs();
    int32_t ix = x, iy = y;
    if (view >= 0) {
        if (!Window_PointToRoomForView(in, view, x, y, &ix, &iy, true)) Window_PointToRoom(in, x, y, &ix, &iy, true);
    } else {
        Window_PointToRoom(in, x, y, &ix, &iy, true);
    }
    *rx = float(ix), *ry = float(iy);
}

// The same window-to-GUI matrix the virtual keys read (the room drawing
// installs it).
void GuiPoint(float x, float y, float* gx, float* gy)
{
    if (g_VirtualKeyServices.windowToGui == nullptr) {
        *gx = x, *gy = y;
        return;
    }
    float m[16];
    g_VirtualKeyServices.windowToGui(m);
    *gx = x * m[0] + y * m[4] + m[12];
    *gy = x * m[1] + y * m[5] + m[13];
}

int32_t ViewAt(int32_t x, int32_t y) { return View_IndexAtWindowPoint(IO_CoordinateInputs(), x, y); }

template <class Fn>
void ForEachLiveInstance(int32_t number, int64_t pass, Fn fn)
{
    const ObjectEventList* list = ObjectLists_Get(EV_GESTURE, number);
    if (list == nullptr) return;
    for (int32_t k = 0; k < list->count; ++k) {
        CObject* object = Object_Find(list->objects[k]);
        if (object == nullptr) continue;
        // The successor first: an event may take the instance off the list.
        for (ObjectInstanceNode* node = object->ownInstances.first; node != nullptr;) {
            ObjectInstanceNode* following = node->next;
            CInstance* inst = node->instance;
            if (inst != nullptr && inst->eventPassStamp <= pass && !(inst->instanceFlags & IF_GONE_MASK)) fn(inst);
            node = following;
        }
    }
}

// Room instances are tested at the room point of the gesture; instances in
// GUI space at its GUI point; instances on UI layers at the point mapped
// through the view without its camera (port-relative).
void HitTest(int32_t kind, int32_t x, int32_t y, std::vector<int32_t>* hits, bool append)
{
    if (!append) hits->clear();
    const CoordInputs& in = IO_CoordinateInputs();
    int32_t rx = x, ry = y, ux = x, uy = y;
    Window_PointToRoom(in, x, y, &rx, &ry, true);
    Window_PointToRoom(in, x, y, &ux, &uy, false);
    float gx, gy;
    GuiPoint(float(x), float(y), &gx, &gy);
    const int64_t pass = g_EventPassCounter++;
    ForEachLiveInstance(kind, pass, [&](CInstance* inst) {
        float px = float(rx), py = float(ry);
        if (inst->instanceFlags & IF_GUI_SPACE) px = gx, py = gy;
        else if (inst->instanceFlags & IF_ON_UI_LAYER) px = float(ux), py = float(uy);
        if (!inst->CollisionPoint(px, py, true)) return;
        if (append)
            for (int32_t id : *hits)
                if (id == inst->id) return;
        hits->push_back(inst->id);
    });
}

// event_data is the event's map for the whole of its dispatch; instances
// are found again by id, since earlier events may have destroyed them.
void Dispatch(const GestureEvent& e)
{
    const int32_t saved = g_EventDataMap;
    g_EventDataMap = e.map;
    const int64_t pass = g_EventPassCounter++;
    for (int32_t id : e.instances) {
        CInstance* inst = CInstance::Find(id);
        if (inst == nullptr || (inst->instanceFlags & IF_GONE_MASK) || inst->eventPassStamp > pass) continue;
        Instance_PerformEvent(inst, inst, EV_GESTURE, e.kind);
    }
    const int32_t global = Gesture_EventNumber(e.kind, true);
    const int64_t globalPass = g_EventPassCounter++;
    ForEachLiveInstance(global, globalPass,
                        [&](CInstance* inst) { Instance_PerformEvent(inst, inst, EV_GESTURE, global); });
    g_EventDataMap = saved;
}

} // namespace

void Gesture_InstallEngineServices()
{
    GestureServices& s = g_GestureServices;
    s.now = Timing_Time;
    s.gestureObjectCount = GestureObjectCount;
    s.pixelsPerInchX = [] { return Dpi(false); };
    s.pixelsPerInchY = [] { return Dpi(true); };
    s.roomPoint = RoomPoint;
    s.guiPoint = GuiPoint;
    s.viewAt = ViewAt;
    s.hitTest = HitTest;
    s.dispatch = Dispatch;
}
