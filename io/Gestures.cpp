/*
 * Turns held pointer devices into queued gesture events and hands them to the engine through
 * g_GestureServices. Each Gesture_Update samples the held devices into tracks, runs the live
 * recognisers over them, dispatches the events they queued, drops the finished recognisers, and
 * only then starts new ones. One-contact recognisers form a chain, where a touch-down spawns a tap
 * or a drag and a tap may spawn a double tap, while pinch and rotate recognisers are detected from
 * pairs of tracks. Tracks, recognisers and the event queue are file-level state, so calls must not
 * overlap. The maps of dispatched events stay alive until the queue is next cleared.
 */
#include "io/Gestures.h"

#include <cmath>
#include <memory>

#include "data/ds/DsCore.h"
#include "data/ds/DsMap.h"
#include "io/GestureSettings.h"
#include "io/InputState.h"
#include "vm/RValueConvert.h"

// Any service may be null: the wrappers below test each pointer and fall back to raw coordinates,
// 96 pixels per inch, no view and no hits. Gesture_InstallEngineServices fills it for the engine.
GestureServices g_GestureServices;

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kDegreesPerRadian = 57.295776f;

// A position in pixels and in inches, converted once when sampled. Distances start again from the
// pixels, while angles and pinch directions use the inches.
struct Sample {
    int64_t time;
    int32_t x, y;
    float ix, iy; // inches
};

// One press of one device, from going down to release. A later press of the same device gets a new
// id, so recognisers that hold track ids cannot confuse the two.
struct Track {
    int32_t device;
    int32_t id;
    Sample start;
    // A ring that holds at most GESTURE_HISTORY - 1 samples, because equal indices mean empty.
    // With 4 slots, the fourth Add fills slot 3, write wraps to 0 and meets oldest, and oldest
    // moves to 1, leaving slots 1 to 3 readable.
    Sample history[GESTURE_HISTORY];
    int32_t write = 0, oldest = 0; // equal: empty
    bool released = false;
    int64_t releaseTime = -1;
    void Add(const Sample& s)
    {
        history[write] = s;
        write = (write + 1) % GESTURE_HISTORY;
        if (write == oldest) oldest = (oldest + 1) % GESTURE_HISTORY;
    }
    // Index of the newest sample, -1 when empty.
    int32_t Newest() const { return write == oldest ? -1 : (write + GESTURE_HISTORY - 1) % GESTURE_HISTORY; }
    // The sample before index i, -1 when i is the oldest.
    int32_t Before(int32_t i) const { return i == oldest ? -1 : (i + GESTURE_HISTORY - 1) % GESTURE_HISTORY; }
};

enum RecogniserType { TOUCH_DOWN = 0, TAP = 1, DOUBLE_TAP = 2, DRAG = 3, PINCH = 4, ROTATE = 5 };

// State machine for one gesture. State 0 is the first run, -1 marks it finished and due for
// removal after the dispatch, and the meaning of other states depends on the type.
struct Recogniser {
    int32_t id;
    int32_t type;
    // Ids of the instances that receive the events. Drags and two-finger gestures collect them at
    // the start and keep them, so an instance goes on receiving events after the contact has left
    // it.
    std::vector<int32_t> hits;
    int32_t state = 0;
    // stateTime is when the current wait began; lastUpdate is the time of the previous run, which
    // the flick speed needs.
    int64_t stateTime = 0, lastUpdate = 0;
    int32_t view = -1;
    // One contact.
    int32_t device = 0;
    // Current, previous and start position in window pixels, then the last movement, all of one
    // contact.
    int32_t cx = 0, cy = 0, px = 0, py = 0, sx = 0, sy = 0, stepX = 0, stepY = 0;
    int32_t tapCount = 0;
    // Two contacts.
    int32_t track1 = -1, track2 = -1;
    float midX = 0, midY = 0;
    // Distance in inches for a pinch, angle in radians for a rotation. The accumulated value is
    // the rotation's running total.
    float startValue = 0, lastValue = 0, accumulated = 0;
    // The newest samples and devices of the two tracks, kept for the end
    // event of tracks that have gone.
    Sample last1{}, last2{};
    int32_t device1 = -1, device2 = -1;
};

std::vector<std::unique_ptr<Track>> s_tracks;
// Held by pointer so that a reference to a recogniser stays valid when a spawn during the walk
// makes the vector grow.
std::vector<std::unique_ptr<Recogniser>> s_recognisers;
std::vector<GestureEvent> s_events;
// Gesture_Reset leaves these counters running, so ids are not reused after a reset.
int32_t s_trackIds = 0, s_recogniserIds = 0;
// A negative value means not counted yet. The count is cached until Gesture_Reset.
int32_t s_objectCount = -1;

int64_t Now() { return g_GestureServices.now ? g_GestureServices.now() : 0; }

// a - b, saturated: the times are the clock's, but the settings they are
// compared with come from scripts.
int64_t Minus(int64_t a, int64_t b)
{
    // Overflow can only go upwards when b is negative and downwards when it is positive, so the
    // sign of b picks the limit. For example 5 minus INT64_MIN gives INT64_MAX.
    int64_t out;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

// Only the first button of a device counts as contact. The index is not checked here, so d must be
// a valid device number.
bool Held(int32_t d) { return g_InputState.buttonHeld[d][0] != 0; }

void Position(int32_t d, int32_t* x, int32_t* y)
{
    *x = g_InputRaw.deviceX[d];
    *y = g_InputRaw.deviceY[d];
}

float Ppi(float (*f)())
{
    // Zero, negative, NaN and infinite densities all fall back to 96, which keeps every later
    // division finite. The engine's service returns 0 when it cannot ask the display.
    const float v = f ? f() : 0.0f;
    return v > 0 && std::isfinite(v) ? v : 96.0f;
}

float InchesX(double px) { return float(px / Ppi(g_GestureServices.pixelsPerInchX)); }
float InchesY(double px) { return float(px / Ppi(g_GestureServices.pixelsPerInchY)); }

// Each axis is scaled by its own density before the length is taken. At 96 pixels per inch, 48
// pixels along one axis are 0.5 inches.
double Inches(double dx, double dy)
{
    const double ix = InchesX(dx), iy = InchesY(dy);
    return std::sqrt(ix * ix + iy * iy);
}

Sample MakeSample(int64_t now, int32_t d)
{
    Sample s{now, 0, 0, 0, 0};
    Position(d, &s.x, &s.y);
    s.ix = InchesX(s.x);
    s.iy = InchesY(s.y);
    return s;
}

void Room(int32_t view, int32_t x, int32_t y, float* rx, float* ry)
{
    *rx = float(x), *ry = float(y);
    if (g_GestureServices.roomPoint) g_GestureServices.roomPoint(view, x, y, rx, ry);
}

void Gui(float x, float y, float* gx, float* gy)
{
    *gx = x, *gy = y;
    if (g_GestureServices.guiPoint) g_GestureServices.guiPoint(x, y, gx, gy);
}

int32_t ViewAt(int32_t x, int32_t y) { return g_GestureServices.viewAt ? g_GestureServices.viewAt(x, y) : -1; }

void HitTest(int32_t kind, int32_t x, int32_t y, std::vector<int32_t>* list, bool append)
{
    // Cleared here as well, so that without a service the caller gets an empty list rather than
    // the hits of an earlier test.
    if (!append) list->clear();
    if (g_GestureServices.hitTest) g_GestureServices.hitTest(kind, x, y, list, append);
}

struct Entry {
    // Any number converts, without narrowing complaints.
    template <class T>
    Entry(const char* k, T v) : key(k), value(double(v))
    {
    }
    const char* key;
    double value;
};

template <size_t N>
int32_t MakeMap(const Entry (&entries)[N])
{
    const int32_t map = CreateDsMap(0);
    for (const Entry& e : entries) DsMap_AddReal(map, e.key, e.value);
    return map;
}

// Describes a one-contact event at (x, y), with (px, py) as the point the differences are taken
// from. Every position is mapped to room and GUI space first and subtracted there, so a scaled
// view gives room differences in room units. The raw differences are taken as doubles, since two
// extreme int32 positions could overflow.
int32_t BuildMap(const Recogniser& r, int32_t x, int32_t y, int32_t px, int32_t py)
{
    float rx, ry, rpx, rpy, gx, gy, gpx, gpy, gsx, gsy, vsx, vsy;
    Room(r.view, x, y, &rx, &ry);
    Room(r.view, px, py, &rpx, &rpy);
    Gui(float(x), float(y), &gx, &gy);
    Gui(float(px), float(py), &gpx, &gpy);
    Gui(float(r.sx), float(r.sy), &gsx, &gsy);
    Room(r.view, r.sx, r.sy, &vsx, &vsy);
    const Entry entries[] = {
        {"gesture", r.id},       {"touch", r.device},      {"posX", rx},           {"posY", ry},
        {"rawposX", x},          {"rawposY", y},           {"guiposX", gx},        {"guiposY", gy},
        {"diffX", rx - rpx},     {"diffY", ry - rpy},      {"rawdiffX", double(x) - px},
        {"rawdiffY", double(y) - py},                      {"guidiffX", gx - gpx}, {"guidiffY", gy - gpy},
        {"rawstartposX", r.sx},  {"rawstartposY", r.sy},   {"guistartposX", gsx},  {"guistartposY", gsy},
        {"viewstartposX", vsx},  {"viewstartposY", vsy},
    };
    return MakeMap(entries);
}

// Records the serial of the map along with its id. A script may destroy the map and the id may
// then be given to another one; Gesture_ClearEvents compares serials to leave that other map
// alone.
void Queue(int32_t kind, int32_t map, const std::vector<int32_t>& hits)
{
    DS_Lock();
    const CDS_Map* m = DsMap_Get(map);
    const uint64_t serial = m != nullptr ? m->serial : 0;
    DS_Unlock();
    s_events.push_back({kind, map, hits, serial});
}

// Emits `kind` at (x, y): a map, a fresh hit test into the recogniser's list.
void Emit(Recogniser& r, int32_t kind, int32_t x, int32_t y, const char* extraKey = nullptr, double extra = 0)
{
    const int32_t map = BuildMap(r, x, y, r.px, r.py);
    if (extraKey) DsMap_AddReal(map, extraKey, extra);
    HitTest(kind, x, y, &r.hits, false);
    Queue(kind, map, r.hits);
}

// The returned reference outlives later appends because the object is on the heap. A recogniser
// appended during the walk in Gesture_Update still runs in that walk; one appended after it first
// runs in the next update.
Recogniser& Append(int32_t type, int64_t now)
{
    auto r = std::make_unique<Recogniser>();
    r->id = s_recogniserIds++;
    r->type = type;
    r->stateTime = r->lastUpdate = now;
    s_recognisers.push_back(std::move(r));
    return *s_recognisers.back();
}

// Continues the contact of `from` as another type, with a new id, fresh timers and its own start
// point. The caller sets its own state to -1 when it hands the contact over.
void Spawn(int32_t type, const Recogniser& from, int32_t x, int32_t y, int64_t now, int32_t sx, int32_t sy)
{
    const int32_t device = from.device;
    Recogniser& r = Append(type, now);
    r.device = device;
    r.cx = x, r.cy = y;
    r.sx = sx, r.sy = sy;
}

// Null once the track has been erased, which happens one update after its release. The pointer
// must not be kept across UpdateTracks.
Track* FindTrack(int32_t id)
{
    for (auto& t : s_tracks)
        if (t->id == id) return t.get();
    return nullptr;
}

bool TwoFinger(const Recogniser& r) { return r.type == PINCH || r.type == ROTATE; }

// Two-finger recognisers know tracks rather than devices, so their devices are looked up through
// whatever tracks still exist.
bool OwnsDevice(const Recogniser& r, int32_t d)
{
    if (!TwoFinger(r)) return r.device == d;
    for (int32_t id : {r.track1, r.track2})
        if (const Track* t = FindTrack(id); t != nullptr && t->device == d) return true;
    return false;
}

bool OwnsTouch(const Recogniser& r, int32_t id) { return TwoFinger(r) && (r.track1 == id || r.track2 == id); }

// ---------------------------------------------------------------------------
// One contact

void UpdatePosition(Recogniser& r)
{
    // After a release the last held position and movement stay as they are, so taps and drag ends
    // are reported where the contact was last seen.
    if (!Held(r.device)) return;
    r.px = r.cx, r.py = r.cy;
    Position(r.device, &r.cx, &r.cy);
    // Positions from a played-back recording may be anything.
    r.stepX = Double_SaturateToInt32(float(int64_t(r.cx) - r.px));
    // Subtracted in 64 bits and saturated, because the int32 difference of two extreme positions
    // would overflow.
    r.stepY = Double_SaturateToInt32(float(int64_t(r.cy) - r.py));
    // The view is looked up until one is found, then kept for the rest of the gesture, so room
    // positions do not jump between views as the contact crosses a view's edge.
    if (r.view == -1) r.view = ViewAt(r.cx, r.cy);
}

// True while a press may still become a tap. The distance is that of the latest movement: with the
// defaults at 96 pixels per inch, 9 pixels are 0.094 inches and pass, while 10 are 0.104 and do
// not.
bool StillWithinDrag(const Recogniser& r, int64_t now)
{
    const GestureSettings& g = g_GestureSettings;
    return Minus(now, r.stateTime) <= g.dragTime && Inches(r.stepX, r.stepY) <= g.dragDistance;
}

void ProcessOneContact(Recogniser& r, int64_t now)
{
    const GestureSettings& g = g_GestureSettings;
    UpdatePosition(r);
    const bool held = Held(r.device);
    switch (r.type) {
    // Decides what a new press becomes: a drag once it outlasts the time or distance limit, a tap
    // if it is released before that. Both keep the original start point.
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
        // Without tap counting the event is held back, because a second press may still turn this
        // into a double tap. The timeout is tested first, so a press that arrives too late does
        // not join this tap. A press in time but too far away releases the held event at once.
        if (!g.tapCount) {
            if (Minus(now, r.stateTime) > g.doubleTapTime) {
                Emit(r, GESTURE_TAP, r.cx, r.cy, "tapcount", 1);
                r.state = -1;
            } else if (held) {
                if (Inches(double(r.cx) - r.sx, double(r.cy) - r.sy) < g.doubleTapDistance) {
                    Spawn(DOUBLE_TAP, r, r.cx, r.cy, now, r.cx, r.cy);
                } else {
                    Emit(r, GESTURE_TAP, r.cx, r.cy, "tapcount", 1);
                }
                r.state = -1;
            }
            return;
        }
        // With tap counting, state 0 reports the first tap at once, state 1 waits for another
        // press and state 2 waits for its release. Each release returns to state 1 and restarts
        // the timer, so quick taps on one spot report 1, 2, 3 and so on.
        if (r.state == 0) {
            r.tapCount = 1;
            Emit(r, GESTURE_TAP, r.cx, r.cy, "tapcount", 1);
            r.state = 1;
            r.stateTime = now;
        } else if (r.state == 1) {
            if (Minus(now, r.stateTime) > g.doubleTapTime) {
                r.state = -1;
            } else if (held) {
                if (Inches(double(r.cx) - r.sx, double(r.cy) - r.sy) < g.doubleTapDistance) {
                    r.stateTime = now;
                    r.state = 2;
                    // Only the second press starts a double tap. Later presses only raise the
                    // count, so a run of three taps gives one double-tap event.
                    if (r.tapCount == 1) Spawn(DOUBLE_TAP, r, r.cx, r.cy, now, r.cx, r.cy);
                } else {
                    r.state = -1;
                }
            }
        } else if (r.state == 2) {
            if (held) {
                if (StillWithinDrag(r, now)) return;
                // A counted press that is held too long becomes a drag here. The double-tap
                // recogniser running beside it ends without spawning one, which keeps it to a
                // single drag.
                Spawn(DRAG, r, r.sx, r.sy, now, r.sx, r.sy);
                r.state = -1;
            } else {
                // Saturates: a contact tapped forever would otherwise wrap.
                if (r.tapCount < INT32_MAX) ++r.tapCount;
                Emit(r, GESTURE_TAP, r.cx, r.cy, "tapcount", r.tapCount);
                r.state = 1;
                r.stateTime = now;
            }
        }
        return;
    case DOUBLE_TAP:
        if (held) {
            if (StillWithinDrag(r, now)) return;
            // Without tap counting, the earlier tap was never reported, so it is sent now. The
            // spawned drag runs later in this walk, so its start event is queued after the tap.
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
        // Reports the start at the original press point with zero differences. Instances that
        // handle any of the four drag kinds are gathered together, since the dragging and end
        // events reuse this list without another test.
        if (r.state == 0) {
            const int32_t map = BuildMap(r, r.sx, r.sy, r.sx, r.sy);
            HitTest(GESTURE_DRAG_START, r.sx, r.sy, &r.hits, false);
            for (int32_t k : {GESTURE_DRAGGING, GESTURE_DRAG_END, GESTURE_FLICK}) HitTest(k, r.sx, r.sy, &r.hits, true);
            Queue(GESTURE_DRAG_START, map, r.hits);
            r.state = 1;
        } else if (held) {
            // A held contact that did not move in this update sends nothing.
            if (r.cx != r.px || r.cy != r.py) Queue(GESTURE_DRAGGING, BuildMap(r, r.cx, r.cy, r.px, r.py), r.hits);
        } else {
            // Speed comes from the last held movement divided by the time since the previous run;
            // a zero interval counts as no speed. Moving 30 pixels in 15625 microseconds is 1920
            // pixels per second, or 20 inches per second at 96 pixels per inch, well above the
            // default flick speed of 2.
            const double dt = double(Minus(now, r.lastUpdate)) / 1000000.0;
            const double vx = dt != 0 ? (double(r.cx) - r.px) / dt : 0, vy = dt != 0 ? (double(r.cy) - r.py) / dt : 0;
            const double speed = Inches(std::trunc(vx), std::trunc(vy));
            const bool flick = speed > g.flickSpeed;
            const int32_t map = BuildMap(r, r.cx, r.cy, r.px, r.py);
            DsMap_AddReal(map, "isflick", flick ? 1 : 0);
            Queue(GESTURE_DRAG_END, map, r.hits);
            if (flick) {
                // Appends, so instances under the release point receive the flick along with those
                // collected at the start.
                HitTest(GESTURE_FLICK, r.cx, r.cy, &r.hits, true);
                // Built anew so that each queued event has a map of its own; a script that changes
                // the drag-end map does not alter this one.
                Queue(GESTURE_FLICK, BuildMap(r, r.cx, r.cy, r.px, r.py), r.hits);
            }
            r.state = -1;
        }
        return;
    default:
        r.state = -1;
    }
}

// ---------------------------------------------------------------------------
// Two contacts

bool Coincide(const Sample& a, const Sample& b) { return a.ix == b.ix && a.iy == b.iy; }

float AngleOf(const Sample& a, const Sample& b) { return Gesture_Angle(a.ix, a.iy, b.ix, b.iy); }

// Takes the pixel differences as doubles, so far-apart positions cannot overflow.
float DistanceOf(const Sample& a, const Sample& b) { return float(Inches(double(b.x) - a.x, double(b.y) - a.y)); }

// The map of a pinch or rotation: both contacts, then the midpoint (the
// rotation's pivot) and the two values under the given names.
int32_t BuildTwoMap(const Recogniser& r, const char* const names[8], float relative, float absolute)
{
    // Reads the copies in the recogniser rather than the tracks, which may already be gone when
    // the end event is built.
    const Sample& sa = r.last1;
    const Sample& sb = r.last2;
    float ra[2], rb[2], ga[2], gb[2], rm[2], gm[2];
    Room(r.view, sa.x, sa.y, &ra[0], &ra[1]);
    Room(r.view, sb.x, sb.y, &rb[0], &rb[1]);
    Gui(float(sa.x), float(sa.y), &ga[0], &ga[1]);
    Gui(float(sb.x), float(sb.y), &gb[0], &gb[1]);
    Room(r.view, Double_SaturateToInt32(r.midX), Double_SaturateToInt32(r.midY), &rm[0], &rm[1]);
    Gui(r.midX, r.midY, &gm[0], &gm[1]);
    const Entry entries[] = {
        {"gesture", r.id},   {"touch1", r.device1}, {"touch2", r.device2}, {"posX1", ra[0]},    {"posY1", ra[1]},
        {"rawposX1", sa.x},  {"rawposY1", sa.y},   {"guiposX1", ga[0]},  {"guiposY1", ga[1]}, {"posX2", rb[0]},
        {"posY2", rb[1]},    {"rawposX2", sb.x},   {"rawposY2", sb.y},   {"guiposX2", gb[0]}, {"guiposY2", gb[1]},
        {names[0], rm[0]},   {names[1], rm[1]},    {names[2], r.midX},   {names[3], r.midY},  {names[4], gm[0]},
        {names[5], gm[1]},   {names[6], relative}, {names[7], absolute},
    };
    return MakeMap(entries);
}

// The order must match the entries in BuildTwoMap: point in room, raw and GUI space as x and y
// pairs, then the relative and the absolute value.
const char* const kPinchNames[8] = {"midpointX",    "midpointY",    "rawmidpointX",  "rawmidpointY",
                                    "guimidpointX", "guimidpointY", "relativescale", "absolutescale"};
const char* const kRotateNames[8] = {"pivotX",    "pivotY",    "rawpivotX",     "rawpivotY",
                                     "guipivotX", "guipivotY", "relativeangle", "absoluteangle"};

// State 0 of both: the midpoint, the hit list for the kinds in order, the
// view under the midpoint.
void StartTwo(Recogniser& r, const Sample& sa, const Sample& sb, std::initializer_list<int32_t> kinds)
{
    // Converted to float before adding, so the sum cannot overflow. The midpoint, the view and the
    // hit list are set only here and stay fixed for the rest of the gesture.
    r.midX = (float(sa.x) + float(sb.x)) * 0.5f;
    r.midY = (float(sa.y) + float(sb.y)) * 0.5f;
    const int32_t mx = Double_SaturateToInt32(r.midX), my = Double_SaturateToInt32(r.midY);
    bool append = false;
    for (int32_t k : kinds) {
        HitTest(k, mx, my, &r.hits, append);
        append = true;
    }
    r.view = ViewAt(mx, my);
}

// Compares the two newest samples; a track with one sample has not moved. The history must not be
// empty, which holds because a track receives its first sample when it is created.
bool Moved(const Track& t)
{
    const int32_t n = t.Newest(), p = t.Before(n);
    return p >= 0 && (t.history[n].x != t.history[p].x || t.history[n].y != t.history[p].y);
}

void ProcessTwoContacts(Recogniser& r)
{
    const Track* a = FindTrack(r.track1);
    const Track* b = FindTrack(r.track2);
    // Copied on every run while the track exists. If a contact is released just after detection,
    // this run still queues the start event; by the next one the track is erased, and the end
    // event depends on these copies.
    if (a != nullptr && a->Newest() >= 0) r.last1 = a->history[a->Newest()], r.device1 = a->device;
    if (b != nullptr && b->Newest() >= 0) r.last2 = b->history[b->Newest()], r.device2 = b->device;
    const bool ending = a == nullptr || b == nullptr || a->released || b->released;
    const bool pinch = r.type == PINCH;
    const char* const* names = pinch ? kPinchNames : kRotateNames;
    const Sample& sa = r.last1;
    const Sample& sb = r.last2;
    if (r.state == 0) {
        // A device that was never read means there is no position to report, so the recogniser
        // ends without any event.
        if (r.device1 < 0 || r.device2 < 0) {
            r.state = -1;
            return;
        }
        if (pinch) {
            StartTwo(r, sa, sb, {GESTURE_PINCH_IN, GESTURE_PINCH_OUT, GESTURE_PINCH_START, GESTURE_PINCH_END});
            r.startValue = r.lastValue = DistanceOf(sa, sb);
            Queue(GESTURE_PINCH_START, BuildTwoMap(r, names, 1, 1), r.hits);
        } else {
            StartTwo(r, sa, sb, {GESTURE_ROTATING, GESTURE_ROTATE_START, GESTURE_ROTATE_END});
            if (!Coincide(sa, sb)) r.startValue = r.lastValue = AngleOf(sa, sb);
            Queue(GESTURE_ROTATE_START, BuildTwoMap(r, names, 0, 0), r.hits);
        }
        r.state = 1;
        return;
    }
    // One released or missing contact ends the gesture for both.
    if (ending) {
        if (pinch) Queue(GESTURE_PINCH_END, BuildTwoMap(r, names, 1, 1), r.hits);
        else Queue(GESTURE_ROTATE_END, BuildTwoMap(r, names, 0, r.accumulated * kDegreesPerRadian), r.hits);
        r.state = -1;
        return;
    }
    if (pinch) {
        if (!Moved(*a) && !Moved(*b)) return;
        const float d = DistanceOf(sa, sb);
        if (!(r.lastValue > 0)) return;
        // Relative compares with the previous distance and absolute with the first. Going from 2
        // to 3 to 3.6 inches gives 1.5 and 1.5, then 1.2 and 1.8. A relative value of exactly 1
        // sends nothing.
        const float relative = d / r.lastValue;
        const float absolute = r.startValue > 0 ? d / r.startValue : 1.0f;
        r.lastValue = d;
        if (relative > 1.0f) Queue(GESTURE_PINCH_OUT, BuildTwoMap(r, names, relative, absolute), r.hits);
        else if (relative < 1.0f) Queue(GESTURE_PINCH_IN, BuildTwoMap(r, names, relative, absolute), r.hits);
        return;
    }
    // Two contacts on one point have no direction, so the last angle is kept until they separate.
    if (Coincide(sa, sb)) return;
    const float angle = AngleOf(sa, sb);
    if (angle == r.lastValue) return;
    // Wrapping keeps a small turn across the zero direction small: from 350 to 10 degrees is +20,
    // not -340. Summing wrapped steps lets the total grow past a full turn.
    const float diff = Gesture_WrapAngle(angle - r.lastValue);
    r.accumulated += diff;
    r.lastValue = angle;
    Queue(GESTURE_ROTATING, BuildTwoMap(r, names, diff * kDegreesPerRadian, r.accumulated * kDegreesPerRadian),
          r.hits);
}

// Whether a two-finger recogniser of `type` already runs on the pair, or
// any two-finger recogniser holds exactly one of them.
bool PairTaken(int32_t type, int32_t idA, int32_t idB)
{
    for (const auto& r : s_recognisers) {
        if (!TwoFinger(*r)) continue;
        const bool ownsA = OwnsTouch(*r, idA), ownsB = OwnsTouch(*r, idB);
        if (r->type == type && ownsA && ownsB) return true;
        // Holding both contacts with the other type is allowed, so a pinch and a rotation can run
        // on the same pair. A third finger cannot pair with a contact that is already in use.
        if (ownsA != ownsB) return true;
    }
    return false;
}

void AppendTwo(int32_t type, const Track& a, const Track& b, int64_t now)
{
    Recogniser& r = Append(type, now);
    r.track1 = a.id;
    r.track2 = b.id;
}

bool Within(float v, float low, float high) { return v >= low && v <= high; }

// Looks for two contacts moving along the line that joins them, measured from where each went
// down. Directions are compared as cosines: with the default 45 degrees, c1 is about 0.707 and c2
// about -0.707, and values between them mean mostly sideways movement.
void DetectPinch(int64_t now)
{
    const GestureSettings& g = g_GestureSettings;
    const float c1 = std::cos(g.pinchAngleTowards / kDegreesPerRadian);
    const float c2 = -std::cos(g.pinchAngleAway / kDegreesPerRadian);
    const float c3 = std::cos(45.0f / kDegreesPerRadian);
    const float limit = g.pinchDistance * g.pinchDistance;
    for (size_t i = 0; i < s_tracks.size(); ++i) {
        for (size_t j = i + 1; j < s_tracks.size(); ++j) {
            const Track& a = *s_tracks[i];
            const Track& b = *s_tracks[j];
            if (a.released || b.released || a.Newest() < 0 || b.Newest() < 0) continue;
            if (PairTaken(PINCH, a.id, b.id)) continue;
            const Sample& na = a.history[a.Newest()];
            const Sample& nb = b.history[b.Newest()];
            const float dax = na.ix - a.start.ix, day = na.iy - a.start.iy;
            const float dbx = nb.ix - b.start.ix, dby = nb.iy - b.start.iy;
            const float la2 = dax * dax + day * day, lb2 = dbx * dbx + dby * dby;
            // At least one contact must have moved further than the pinch distance. Both sides are
            // squared, which saves the square roots for pairs that go no further.
            if (la2 <= limit && lb2 <= limit) continue;
            // Unit vector from a to b, or zero when the two are on the same point, which avoids a
            // division by zero.
            float ux = nb.ix - na.ix, uy = nb.iy - na.iy;
            const float lu = std::sqrt(ux * ux + uy * uy);
            if (lu > 0) ux /= lu, uy /= lu;
            else ux = uy = 0;
            const float la = std::sqrt(la2), lb = std::sqrt(lb2);
            // 1 means a contact heads straight for the other and -1 straight away from it. With b
            // to the right of a, moving a left gives -1, and moving it up gives 0, which the
            // default angles reject.
            const float towardsA = la > 0 ? (dax * ux + day * uy) / la : 0.0f;
            const float towardsB = lb > 0 ? -(ux * dbx + uy * dby) / lb : 0.0f;
            // A contact that has hardly moved has no usable direction, so only the other one is
            // judged.
            if (la < 0.001f) {
                if (Within(lb < 0.001f ? towardsA : towardsB, c2, c1)) continue;
            } else if (lb < 0.001f) {
                if (Within(towardsA, c2, c1)) continue;
            } else {
                // The contacts must move apart by more than 135 degrees.
                if ((dax * dbx + day * dby) / (la * lb) >= -c3) continue;
                // It is enough that one of the two moves along the joining line; the pair is
                // dropped only when both move sideways.
                if (Within(towardsB, c2, c1) && Within(towardsA, c2, c1)) continue;
            }
            AppendTwo(PINCH, a, b, now);
        }
    }
}

// Looks for a steady turn of the line between two contacts, walking both histories from the newest
// samples back to the start of the time window. Angles of 96, 93 and 90 degrees, newest first, sum
// to -6, which passes the default of 5. The sign is reversed by walking backwards, but only the
// size is used.
void DetectRotate(int64_t now)
{
    const GestureSettings& g = g_GestureSettings;
    const int64_t windowStart = Minus(now, g.rotateTime);
    const float threshold = g.rotateAngle / kDegreesPerRadian;
    for (size_t i = 0; i < s_tracks.size(); ++i) {
        for (size_t j = i + 1; j < s_tracks.size(); ++j) {
            const Track& a = *s_tracks[i];
            const Track& b = *s_tracks[j];
            if (a.released || b.released) continue;
            if (PairTaken(ROTATE, a.id, b.id)) continue;
            int32_t ia = a.Newest(), ib = b.Newest();
            if (ia < 0 || ib < 0) continue;
            float total = 0, last = 0;
            bool haveLast = false;
            int64_t lastMin = INT64_MAX;
            // At most both histories: each turn steps at least one back.
            while (ia >= 0 && ib >= 0) {
                const Sample& sa = a.history[ia];
                const Sample& sb = b.history[ib];
                // Set before the window test, so that the sample that ends the walk counts as
                // having reached the window's start.
                lastMin = sa.time < sb.time ? sa.time : sb.time;
                if (sa.time < windowStart && sb.time < windowStart) break;
                if (!Coincide(sa, sb)) {
                    const float angle = AngleOf(sa, sb);
                    if (haveLast) {
                        const float old = total;
                        total += Gesture_WrapAngle(angle - last);
                        // A change of sign in the sum means the turn reversed within the window,
                        // so the walk stops there.
                        if ((old > 0 && total < 0) || (old < 0 && total > 0)) break;
                    }
                    haveLast = true;
                    last = angle;
                }
                // Steps back whichever sample is newer, or both when the times are equal, to keep
                // the two histories aligned in time.
                if (sa.time >= sb.time) ia = a.Before(ia);
                if (sb.time >= sa.time) ib = b.Before(ib);
            }
            // The walk must have reached the window's start, so contacts that have been down for
            // less than the rotate time cannot start a rotation.
            if (lastMin <= windowStart && std::fabs(total) > threshold) AppendTwo(ROTATE, a, b, now);
        }
    }
}

// ---------------------------------------------------------------------------

void UpdateTracks(int64_t now)
{
    // Tracks released in the previous update go first. A release therefore stays visible for
    // exactly one walk, in which two-finger recognisers notice it.
    std::erase_if(s_tracks, [](const std::unique_ptr<Track>& t) { return t->released; });
    for (auto& t : s_tracks) {
        if (Held(t->device)) {
            t->Add(MakeSample(now, t->device));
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
        // The start sample is also the first history entry, so Newest is valid from the moment the
        // track exists.
        t->start = MakeSample(now, d);
        t->Add(t->start);
        s_tracks.push_back(std::move(t));
    }
}

// Gives each held device that no recogniser owns a new touch-down. A tap waiting for its second
// press still owns its device, so that press goes to the waiting tap instead.
void StartTouchDowns(int64_t now)
{
    for (int32_t d = 0; d < IO_DEVICES; ++d) {
        if (!Held(d)) continue;
        bool owned = false;
        for (auto& r : s_recognisers) owned |= OwnsDevice(*r, d);
        if (owned) continue;
        Recogniser& r = Append(TOUCH_DOWN, now);
        r.device = d;
        Position(d, &r.cx, &r.cy);
        r.sx = r.cx, r.sy = r.cy;
    }
}

} // namespace

// Angle from the positive y direction, between 0 and 2 pi: (0, 1) gives 0, (1, 0) gives pi / 2 and
// (-1, 0) gives 3 pi / 2. Coinciding points give 0.
float Gesture_Angle(float ax, float ay, float bx, float by)
{
    const float dx = bx - ax, dy = by - ay;
    const float l = std::sqrt(dx * dx + dy * dy);
    if (!(l > 0)) return 0.0f;
    float c = dy / l;
    // Rounding can push the quotient just past 1, where acos would return NaN.
    c = c > 1.0f ? 1.0f : c < -1.0f ? -1.0f : c;
    const float angle = std::acos(c);
    // acos covers only half a turn, so directions with a negative x are mirrored into the other
    // half.
    return dx < 0 ? 2.0f * kPi - angle : angle;
}

// Maps a difference into the range above -pi up to and including pi. A non-finite input becomes 0,
// so one bad value cannot spoil a running total.
float Gesture_WrapAngle(float a)
{
    if (!std::isfinite(a)) return 0.0f;
    // Differences of two angles in [0, 2 pi] need one turn at most.
    if (a > kPi) a -= 2.0f * kPi;
    else if (a <= -kPi) a += 2.0f * kPi;
    return a;
}

int32_t Gesture_EventNumber(int32_t kind, bool global)
{
    // Callers get -1 for a kind outside 0 to 12, rather than a number that might belong to another
    // event.
    if (kind < 0 || kind > 12) return -1;
    return global ? GESTURE_GLOBAL_BASE + kind : kind;
}

void Gesture_ClearEvents()
{
    if (s_events.empty()) return;
    // Held across the serial check and the destroy, so the slot cannot change hands between them.
    DS_Lock();
    // Only while the slot still holds the map this queue made.
    for (GestureEvent& e : s_events)
        if (const CDS_Map* m = e.map >= 0 ? DsMap_Get(e.map) : nullptr; m != nullptr && m->serial == e.serial)
            DsMap_Destroy(e.map);
    DS_Unlock();
    s_events.clear();
}

// Drops running gestures without sending their end events, and makes the next update count the
// gesture objects again.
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
    // Read once, so all samples and timers of this update share one time. The rotation walk relies
    // on that to line up its histories.
    const int64_t now = Now();
    UpdateTracks(now);

    // Recognisers appended during the walk run in the same walk; each is
    // reached by index, since appending may move the list.
    for (size_t i = 0; i < s_recognisers.size(); ++i) {
        Recogniser* r = s_recognisers[i].get();
        if (TwoFinger(*r)) ProcessTwoContacts(*r);
        else ProcessOneContact(*r, now);
        // Set after the run, because a drag end needs the previous time to work out its flick
        // speed.
        r->lastUpdate = now;
    }
    // The dispatch runs scripts; the queue is walked by index and left
    // alone by them.
    if (g_GestureServices.dispatch)
        for (size_t i = 0; i < s_events.size(); ++i) g_GestureServices.dispatch(s_events[i]);
    // Must come before StartTouchDowns: a finished recogniser would still own its device and keep
    // a held contact from starting afresh.
    std::erase_if(s_recognisers, [](const std::unique_ptr<Recogniser>& r) { return r->state == -1; });

    StartTouchDowns(now);
    DetectPinch(now);
    DetectRotate(now);
}

// Still holds the events of the last processed update after their dispatch, until the queue is
// cleared.
const std::vector<GestureEvent>& Gesture_PendingEvents() { return s_events; }
int32_t Gesture_TrackCount() { return int32_t(s_tracks.size()); }
int32_t Gesture_RecogniserCount() { return int32_t(s_recognisers.size()); }
