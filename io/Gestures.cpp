#include "io/Gestures.h"

#include <cmath>
#include <memory>

#include "data/ds/DsMap.h"
#include "io/GestureSettings.h"
#include "io/InputState.h"

GestureServices g_GestureServices;

namespace {

struct Sample {
    int64_t time;
    int32_t x, y;
};

struct Track {
    int32_t device;
    int32_t id;
    Sample start;
    Sample history[GESTURE_HISTORY];
    int32_t write = 0, oldest = 0;
    bool released = false;
    int64_t releaseTime = -1;
    void Add(const Sample& s)
    {
        history[write] = s;
        write = (write + 1) % GESTURE_HISTORY;
        if (write == oldest) oldest = (oldest + 1) % GESTURE_HISTORY;
    }
};

enum RecogniserType { TOUCH_DOWN = 0, TAP = 1, DOUBLE_TAP = 2, DRAG = 3 };

struct Recogniser {
    int32_t id;
    int32_t type;
    std::vector<int32_t> hits;
    int32_t state = 0;
    int64_t stateTime = 0, lastUpdate = 0;
    int32_t device = 0;
    int32_t view = -1;
    int32_t cx = 0, cy = 0, px = 0, py = 0, sx = 0, sy = 0, stepX = 0, stepY = 0;
    int32_t tapCount = 0;
};

std::vector<std::unique_ptr<Track>> s_tracks;
std::vector<std::unique_ptr<Recogniser>> s_recognisers;
std::vector<GestureEvent> s_events;
int32_t s_trackIds = 0, s_recogniserIds = 0;
int32_t s_objectCount = -1;

int64_t Now() { return g_GestureServices.now ? g_GestureServices.now() : 0; }

bool Held(int32_t d) { return g_InputState.buttonHeld[d][0] != 0; }

void Position(int32_t d, int32_t* x, int32_t* y)
{
    if (d == 0) *x = g_InputState.mouseX, *y = g_InputState.mouseY;
    else *x = g_InputRaw.deviceX[d], *y = g_InputRaw.deviceY[d];
}

float Ppi(float (*f)())
{
    const float v = f ? f() : 0.0f;
    return v > 0 && std::isfinite(v) ? v : 96.0f;
}

double Inches(double dx, double dy)
{
    const double ix = dx / Ppi(g_GestureServices.pixelsPerInchX), iy = dy / Ppi(g_GestureServices.pixelsPerInchY);
    return std::sqrt(ix * ix + iy * iy);
}

void Room(int32_t view, int32_t x, int32_t y, float* rx, float* ry)
{
    if (g_GestureServices.roomPoint) g_GestureServices.roomPoint(view, x, y, rx, ry);
    else *rx = float(x), *ry = float(y);
}

void Gui(int32_t x, int32_t y, float* gx, float* gy)
{
    if (g_GestureServices.guiPoint) g_GestureServices.guiPoint(x, y, gx, gy);
    else *gx = float(x), *gy = float(y);
}

void HitTest(int32_t kind, int32_t x, int32_t y, std::vector<int32_t>* list, bool append)
{
    if (!append) list->clear();
    if (g_GestureServices.hitTest) g_GestureServices.hitTest(kind, x, y, list, append);
}

int32_t BuildMap(const Recogniser& r, int32_t x, int32_t y, int32_t px, int32_t py)
{
    const int32_t map = CreateDsMap(0);
    float rx, ry, rpx, rpy, gx, gy, gpx, gpy, gsx, gsy, vsx, vsy;
    Room(r.view, x, y, &rx, &ry);
    Room(r.view, px, py, &rpx, &rpy);
    Gui(x, y, &gx, &gy);
    Gui(px, py, &gpx, &gpy);
    Gui(r.sx, r.sy, &gsx, &gsy);
    Room(r.view, r.sx, r.sy, &vsx, &vsy);
    const struct {
        const char* key;
        double value;
    } entries[] = {
        {"gesture", r.id},       {"touch", r.device},      {"posX", rx},           {"posY", ry},
        {"rawposX", x},          {"rawposY", y},           {"guiposX", gx},        {"guiposY", gy},
        {"diffX", rx - rpx},     {"diffY", ry - rpy},      {"rawdiffX", double(x) - px},
        {"rawdiffY", double(y) - py},                      {"guidiffX", gx - gpx}, {"guidiffY", gy - gpy},
        {"rawstartposX", r.sx},  {"rawstartposY", r.sy},   {"guistartposX", gsx},  {"guistartposY", gsy},
        {"viewstartposX", vsx},  {"viewstartposY", vsy},
    };
    for (const auto& e : entries) DsMap_AddReal(map, e.key, e.value);
    return map;
}

void Queue(int32_t kind, int32_t map, const std::vector<int32_t>& hits) { s_events.push_back({kind, map, hits}); }

// Emits `kind` at (x, y): a map, a fresh hit test into the recogniser's list.
void Emit(Recogniser& r, int32_t kind, int32_t x, int32_t y, const char* extraKey = nullptr, double extra = 0)
{
    const int32_t map = BuildMap(r, x, y, r.px, r.py);
    if (extraKey) DsMap_AddReal(map, extraKey, extra);
    HitTest(kind, x, y, &r.hits, false);
    Queue(kind, map, r.hits);
}

void Spawn(int32_t type, const Recogniser& from, int32_t x, int32_t y, int64_t now, int32_t sx, int32_t sy)
{
    auto r = std::make_unique<Recogniser>();
    r->id = s_recogniserIds++;
    r->type = type;
    r->device = from.device;
    r->stateTime = r->lastUpdate = now;
    r->cx = x, r->cy = y;
    r->sx = sx, r->sy = sy;
    s_recognisers.push_back(std::move(r));
}

void UpdatePosition(Recogniser& r)
{
    if (!Held(r.device)) return;
    r.px = r.cx, r.py = r.cy;
    Position(r.device, &r.cx, &r.cy);
    r.stepX = r.cx - r.px, r.stepY = r.cy - r.py;
    if (r.view == -1 && g_GestureServices.viewAt) r.view = g_GestureServices.viewAt(r.cx, r.cy);
}

bool StillWithinDrag(const Recogniser& r, int64_t now)
{
    const GestureSettings& g = g_GestureSettings;
    return now - r.stateTime <= g.dragTime && Inches(r.stepX, r.stepY) <= g.dragDistance;
}

void Process(Recogniser& r, int64_t now)
{
    const GestureSettings& g = g_GestureSettings;
    UpdatePosition(r);
    const bool held = Held(r.device);
    switch (r.type) {
    case TOUCH_DOWN:
        if (held) {
            if (StillWithinDrag(r, now)) return;
            Spawn(DRAG, r, r.sx, r.sy, now, r.sx, r.sy);
        } else {
            Spawn(TAP, r, r.cx, r.cy, now, r.sx, r.sy);
        }
        r.state = -1;
        return;
    case TAP:
        if (!g.tapCount) {
            if (now - r.stateTime > g.doubleTapTime) {
                Emit(r, GESTURE_TAP, r.cx, r.cy, "tapcount", 1);
                r.state = -1;
            } else if (held) {
                if (Inches(r.cx - r.sx, r.cy - r.sy) < g.doubleTapDistance) {
                    Spawn(DOUBLE_TAP, r, r.cx, r.cy, now, r.cx, r.cy);
                } else {
                    Emit(r, GESTURE_TAP, r.cx, r.cy, "tapcount", 1);
                }
                r.state = -1;
            }
            return;
        }
        if (r.state == 0) {
            r.tapCount = 1;
            Emit(r, GESTURE_TAP, r.cx, r.cy, "tapcount", 1);
            r.state = 1;
            r.stateTime = now;
        } else if (r.state == 1) {
            if (now - r.stateTime > g.doubleTapTime) {
                r.state = -1;
            } else if (held) {
                if (Inches(r.cx - r.sx, r.cy - r.sy) < g.doubleTapDistance) {
                    r.stateTime = now;
                    r.state = 2;
                    if (r.tapCount == 1) Spawn(DOUBLE_TAP, r, r.cx, r.cy, now, r.cx, r.cy);
                } else {
                    r.state = -1;
                }
            }
        } else if (r.state == 2) {
            if (held) {
                if (StillWithinDrag(r, now)) return;
                Spawn(DRAG, r, r.sx, r.sy, now, r.sx, r.sy);
                r.state = -1;
            } else {
                ++r.tapCount;
                Emit(r, GESTURE_TAP, r.cx, r.cy, "tapcount", r.tapCount);
                r.state = 1;
                r.stateTime = now;
            }
        }
        return;
    case DOUBLE_TAP:
        if (held) {
            if (StillWithinDrag(r, now)) return;
            if (!g.tapCount) {
                Spawn(DRAG, r, r.sx, r.sy, now, r.sx, r.sy);
                Emit(r, GESTURE_TAP, r.sx, r.sy, "tapcount", 1);
            }
        } else {
            Emit(r, GESTURE_DOUBLE_TAP, r.cx, r.cy);
        }
        r.state = -1;
        return;
    case DRAG:
        if (r.state == 0) {
            const int32_t map = BuildMap(r, r.sx, r.sy, r.sx, r.sy);
            HitTest(GESTURE_DRAG_START, r.sx, r.sy, &r.hits, false);
            for (int32_t k : {GESTURE_DRAGGING, GESTURE_DRAG_END, GESTURE_FLICK}) HitTest(k, r.sx, r.sy, &r.hits, true);
            Queue(GESTURE_DRAG_START, map, r.hits);
            r.state = 1;
        } else if (held) {
            if (r.cx != r.px || r.cy != r.py) Queue(GESTURE_DRAGGING, BuildMap(r, r.cx, r.cy, r.px, r.py), r.hits);
        } else {
            const double dt = double(now - r.lastUpdate) / 1000000.0;
            const double vx = dt != 0 ? (r.cx - r.px) / dt : 0, vy = dt != 0 ? (r.cy - r.py) / dt : 0;
            const double speed = Inches(std::trunc(vx), std::trunc(vy));
            const bool flick = speed > g.flickSpeed;
            const int32_t map = BuildMap(r, r.cx, r.cy, r.px, r.py);
            DsMap_AddReal(map, "isflick", flick ? 1 : 0);
            Queue(GESTURE_DRAG_END, map, r.hits);
            if (flick) {
                HitTest(GESTURE_FLICK, r.cx, r.cy, &r.hits, true);
                Queue(GESTURE_FLICK, BuildMap(r, r.cx, r.cy, r.px, r.py), r.hits);
            }
            r.state = -1;
        }
        return;
    default:
        r.state = -1;
    }
}

} // namespace

int32_t Gesture_EventNumber(int32_t kind, bool global)
{
    if (kind < 0 || kind > 12) return -1;
    return global ? 64 + kind : kind;
}

void Gesture_ClearEvents()
{
    for (GestureEvent& e : s_events)
        if (e.map >= 0) DsMap_Destroy(e.map);
    s_events.clear();
}

void Gesture_Reset()
{
    Gesture_ClearEvents();
    s_tracks.clear();
    s_recognisers.clear();
    s_objectCount = -1;
}

void Gesture_Update()
{
    if (s_objectCount < 0)
        s_objectCount = g_GestureServices.gestureObjectCount ? g_GestureServices.gestureObjectCount() : 0;
    if (s_objectCount <= 0) return;
    Gesture_ClearEvents();
    const int64_t now = Now();

    // Tracks: released ones go, held ones grow, new contacts start one.
    std::erase_if(s_tracks, [](const std::unique_ptr<Track>& t) { return t->released; });
    for (auto& t : s_tracks) {
        if (Held(t->device)) {
            Sample s{now, 0, 0};
            Position(t->device, &s.x, &s.y);
            t->Add(s);
        } else {
            t->released = true;
            t->releaseTime = now;
        }
    }
    for (int32_t d = 0; d < IO_DEVICES; ++d) {
        if (!Held(d)) continue;
        bool tracked = false;
        for (auto& t : s_tracks) tracked |= t->device == d;
        if (tracked) continue;
        auto t = std::make_unique<Track>();
        t->device = d;
        t->id = s_trackIds++;
        Sample s{now, 0, 0};
        Position(d, &s.x, &s.y);
        t->Add(s);
        t->start = s;
        s_tracks.push_back(std::move(t));
    }

    // Recognisers appended during the walk run in the same walk.
    for (size_t i = 0; i < s_recognisers.size(); ++i) {
        Recogniser& r = *s_recognisers[i];
        Process(r, now);
        s_recognisers[i]->lastUpdate = now;
    }
    if (g_GestureServices.dispatch)
        for (size_t i = 0; i < s_events.size(); ++i) g_GestureServices.dispatch(s_events[i]);
    std::erase_if(s_recognisers, [](const std::unique_ptr<Recogniser>& r) { return r->state == -1; });

    for (int32_t d = 0; d < IO_DEVICES; ++d) {
        if (!Held(d)) continue;
        bool owned = false;
        for (auto& r : s_recognisers) owned |= r->device == d;
        if (owned) continue;
        auto r = std::make_unique<Recogniser>();
        r->id = s_recogniserIds++;
        r->type = TOUCH_DOWN;
        r->device = d;
        r->stateTime = r->lastUpdate = now;
        Position(d, &r->cx, &r->cy);
        r->sx = r->cx, r->sy = r->cy;
        s_recognisers.push_back(std::move(r));
    }
}

const std::vector<GestureEvent>& Gesture_PendingEvents() { return s_events; }
int32_t Gesture_TrackCount() { return int32_t(s_tracks.size()); }
int32_t Gesture_RecogniserCount() { return int32_t(s_recognisers.size()); }
