/*
 * Moves instances towards a goal and builds routes into paths, either by stepping an instance or
 * by searching a grid of cells. The builtins read script arguments and pass them to the step
 * functions, the route builders or a grid looked up by its id. A route builder clears the path,
 * drives the real instance with the same step functions that scripts call, records where it goes,
 * then puts it back. Grid searches write distances into the cells themselves and erase them before
 * returning. The grid table, the search queue and the potential settings are shared by all
 * callers, so the potential settings affect every instance.
 */
#include "game/MotionPlanning.h"

#include <algorithm>
#include <cmath>

#include "data/ds/DsGrid.h"
#include "game/Instance.h"
#include "game/InstanceIterator.h"
#include "game/Path.h"
#include "game/Sprite.h"
#include "game/collision/CollisionQueries.h"
#include "gamedata/Loader.h"
#include "graphics/device/Primitives.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"
#include "vm/ScriptObject.h"

namespace {

constexpr float kPi = 3.1415927f;
// As a target this selects the general place tests in IsFreeAt instead of a test against one
// object or instance.
constexpr int32_t kAll = -3;
// Route building runs a step at a time; a goal absurdly many steps away
// ends the build as a failure instead of growing the path without end.
constexpr int32_t kMaxRouteSteps = 1 << 20;

// A grid's id is its index here. The table owns the grids; a destroyed one leaves a null slot that
// a later create fills again.
std::vector<MPGrid*> s_grids;
// The search queue: every cell enters at most once per search, so a buffer
// of the cell count never wraps. Made on first use, it only grows.
std::vector<int32_t> s_queue;

// Angles are in degrees. maxRotation caps the turn a step may make from the current direction,
// rotateStep is the gap between directions tried, ahead multiplies the step length for the
// look-ahead test, and onSpot lets a stuck instance turn without moving.
struct PotentialSettings {
    float maxRotation = 30.0f;
    float rotateStep = 10.0f;
    float ahead = 3.0f;
    bool onSpot = true;
} s_potential;

// The kind is read through the CScriptObject base before self is used as an instance, because a
// builtin's self can be another kind of script object. Null and other kinds both give null.
CInstance* AsInstance(CInstance* self)
{
    const auto* base = reinterpret_cast<const CScriptObject*>(self);
    return base != nullptr && base->objectKind == OBJECT_KIND_INSTANCE ? self : nullptr;
}

// Integer division towards zero in 64 bits, saturated into int32.
int32_t CellOf(int64_t coordinate, int64_t origin, int64_t size)
{
    // Truncation puts coordinates less than one cell before the origin into cell 0: with origin 0
    // and size 32, -10 gives 0 and -40 gives -1. Size must not be zero, which MPGrid_Create
    // ensures.
    const int64_t q = (coordinate - origin) / size;
    return int32_t(std::clamp<int64_t>(q, INT32_MIN, INT32_MAX));
}

// Converting a float outside int32's range is undefined in C++, so the limits are tested first.
// 2147483520 is the largest float below 2^31; not a number gives 0.
int32_t TruncToInt(float v)
{
    if (!(v == v)) return 0;
    if (v >= 2147483520.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

// checkAll matters only when target is kAll, where it picks Instance_PlaceEmpty over
// Instance_PlaceFree. With any other target the spot is free when Instance_InstancePlace finds
// nothing there.
bool IsFreeAt(CInstance* self, float x, float y, int32_t target, bool checkAll)
{
    if (target == kAll) return checkAll ? Instance_PlaceEmpty(self, x, y) : Instance_PlaceFree(self, x, y);
    return Instance_InstancePlace(self, x, y, target, nullptr) == nullptr;
}

void MoveTo(CInstance* self, float x, float y)
{
    // The direction is taken from the old position, so it must be worked out before SetPosition.
    // Point_Direction can round up to exactly 360 for a goal a hair below the horizontal; fmod
    // turns that into 0.
    self->direction = std::fmod(Point_Direction(self->x, self->y, x, y), 360.0f);
    if (self->direction < 0.0f) self->direction += 360.0f;
    self->ComputeHVSpeed();
    self->SetPosition(x, y);
}

// Brings an angle into 0 up to but not including 360: -90 gives 270, and 0 goes up to 360 and back
// to 0. The loops would not end for an infinite value, so callers pass only finite angles already
// reduced by fmod.
float Fold(float d)
{
    while (d <= 0.0f) d += 360.0f;
    while (d >= 360.0f) d -= 360.0f;
    return d;
}

// Tries one step of the given length in direction d. Self changes only when every test passes, so
// the caller can go on to the next direction after a false.
bool PotentialTry(float d, CInstance* self, float step, int32_t target, bool checkAll)
{
    if (!std::isfinite(d)) return false;
    d = Fold(std::fmod(d, 360.0f));
    const float current = Fold(std::isfinite(self->direction) ? std::fmod(self->direction, 360.0f) : 0.0f);
    float diff = std::fabs(d - current);
    // Takes the shorter way round: from 350 to 10 the plain difference is 340, the real turn 20.
    if (diff > 180.0f) diff = 360.0f - diff;
    if (diff > s_potential.maxRotation) return false;
    const float a = d * kPi / 180.0f;
    const float c = std::cos(a), s = std::sin(a);
    // The point further ahead is tested before the step itself, so a direction that soon runs into
    // something is dropped early. The sine is subtracted because y grows downwards while angles
    // run counter-clockwise.
    if (!IsFreeAt(self, self->x + c * step * s_potential.ahead, self->y - s * step * s_potential.ahead, target,
                  checkAll))
        return false;
    const float nx = self->x + c * step, ny = self->y - s * step;
    if (!IsFreeAt(self, nx, ny, target, checkAll)) return false;
    self->SetDirection(d);
    self->SetPosition(nx, ny);
    return true;
}

// Inserting at the current count puts the point at the end.
void AppendPoint(CPath* path, float x, float y) { path->InsertPoint(path->ControlCount(), x, y, 100.0f); }

// Drops whatever the path held. The stepping routes call this before they know whether they will
// succeed, so on failure the path keeps a partial route; FindPath calls it only once a route is
// found.
void StartRoute(CPath* path)
{
    path->Clear();
    path->kind = 0;
    path->closed = false;
    path->ComputeInternal();
}

// Reports an unknown path itself and returns null, so callers leave without a second error.
CPath* RoutePath(int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetRef(argc, args, 0, REFTAG_PATH, false);
    CPath* path = Path_Find(index);
    if (path == nullptr) VM_Error("Trying to assign to a non-existing path.");
    return path;
}

// Runs linear steps into the path; self put back afterwards.
bool LinearRoute(CInstance* self, CPath* path, float gx, float gy, float step, int32_t target, bool checkAll)
{
    // Written as a negation so that a step that is not a number is refused along with zero and
    // negative ones.
    if (!(step > 0.0f)) return false;
    // The steps below move the real instance, so its position and direction are saved here and
    // restored on every way out of the loop.
    const float x0 = self->x, y0 = self->y, d0 = self->direction;
    StartRoute(path);
    bool ok = false;
    for (int32_t i = 0; i < kMaxRouteSteps; ++i) {
        // Each position is recorded before the step leaves it, and the goal is added at the end.
        // From (0,0) to (10,0) with step 4 and nothing in the way, the path gets (0,0), (4,0),
        // (8,0) and (10,0).
        AppendPoint(path, self->x, self->y);
        const float px = self->x, py = self->y;
        if (Motion_LinearStep(self, gx, gy, step, target, checkAll)) {
            AppendPoint(path, gx, gy);
            ok = true;
            break;
        }
        // A step that did not move was blocked, and repeating it from the same place would give
        // the same answer, so the route ends as a failure.
        if (self->x == px && self->y == py) break;
    }
    self->SetPosition(x0, y0);
    self->SetDirection(d0);
    return ok;
}

// Like LinearRoute, but the instance may steer around things, so standing still for one step does
// not end the build. The length limit and the stall count do.
bool PotentialRoute(CInstance* self, CPath* path, float gx, float gy, float step, float factor, int32_t target,
                    bool checkAll)
{
    if (!(factor >= 1.0f) || !(step > 0.0f)) return false;
    const float x0 = self->x, y0 = self->y, d0 = self->direction;
    const float dx = gx - x0, dy = gy - y0;
    // The longest route accepted, as a multiple of the straight distance: 100 units away with
    // factor 4 allows 400. A factor below 1 is refused above, as it could not even cover the
    // straight line.
    const float limit = std::sqrt(dx * dx + dy * dy) * factor;
    StartRoute(path);
    AppendPoint(path, x0, y0);
    bool ok = false;
    float lastLength = path->Length();
    int32_t stalls = 0;
    for (int32_t i = 0; i < kMaxRouteSteps; ++i) {
        if (Motion_PotentialStep(self, gx, gy, step, target, checkAll)) {
            AppendPoint(path, gx, gy);
            ok = true;
            break;
        }
        AppendPoint(path, self->x, self->y);
        if (path->Length() > limit) break;
        // An instance that only turns on the spot adds the same point again and the length stays
        // put. Up to 100 such steps in a row are tolerated, since a turn may open a way out; any
        // growth in length starts the count afresh.
        if (path->Length() == lastLength) {
            if (++stalls > 100) break;
        } else {
            stalls = 0;
            lastLength = path->Length();
        }
    }
    self->SetPosition(x0, y0);
    self->SetDirection(d0);
    return ok;
}

// ---------------------------------------------------------------------------
// Builtins

// mp_linear_step(_object) and mp_potential_step(_object): the step itself
// differs, the arguments and the self check do not.
void StepBuiltin(RValue& result, CInstance* self, int32_t argc, RValue* args, bool object,
                 bool (*stepper)(CInstance*, float, float, float, int32_t, bool))
{
    RValue_SetReal(&result, 0.0);
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1), step = Arg_GetFloat(argc, args, 2);
    // In the object variants the fourth argument is the target; in the plain ones it is checkAll,
    // and the target is kAll.
    const int32_t target = object ? Arg_GetInt32(argc, args, 3) : kAll;
    const bool checkAll = object ? true : Arg_GetBool(argc, args, 3);
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("current self is not an instance");
        return;
    }
    RValue_SetReal(&result, stepper(inst, x, y, step, target, checkAll) ? 1.0 : 0.0);
}

void F_LinearStep(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args, bool object)
{
    StepBuiltin(result, self, argc, args, object, Motion_LinearStep);
}

void F_PotentialStep(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args, bool object)
{
    StepBuiltin(result, self, argc, args, object, Motion_PotentialStep);
}

// The path is argument 0, so the goal, step and target arguments sit one place later than in
// StepBuiltin.
void F_LinearPath(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args, bool object)
{
    RValue_SetReal(&result, 0.0);
    CPath* path = RoutePath(argc, args);
    const float gx = Arg_GetFloat(argc, args, 1), gy = Arg_GetFloat(argc, args, 2), step = Arg_GetFloat(argc, args, 3);
    const int32_t target = object ? Arg_GetInt32(argc, args, 4) : kAll;
    const bool checkAll = object ? true : Arg_GetBool(argc, args, 4);
    CInstance* inst = AsInstance(self);
    // RoutePath has already reported the missing path, so this leaves before the self check can
    // raise another error.
    if (path == nullptr) return;
    if (inst == nullptr) {
        VM_Error("current self is not an instance");
        return;
    }
    RValue_SetReal(&result, LinearRoute(inst, path, gx, gy, step, target, checkAll) ? 1.0 : 0.0);
}

void F_PotentialPath(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args, bool object)
{
    RValue_SetReal(&result, 0.0);
    CPath* path = RoutePath(argc, args);
    const float gx = Arg_GetFloat(argc, args, 1), gy = Arg_GetFloat(argc, args, 2), step = Arg_GetFloat(argc, args, 3);
    // The length factor takes argument 4, which moves the target or checkAll flag to argument 5.
    const float factor = Arg_GetFloat(argc, args, 4);
    const int32_t target = object ? Arg_GetInt32(argc, args, 5) : kAll;
    const bool checkAll = object ? true : Arg_GetBool(argc, args, 5);
    CInstance* inst = AsInstance(self);
    if (path == nullptr) return;
    if (inst == nullptr) {
        VM_Error("current self is not an instance");
        return;
    }
    RValue_SetReal(&result, PotentialRoute(inst, path, gx, gy, step, factor, target, checkAll) ? 1.0 : 0.0);
}

#define MP_BUILTIN(NAME) void NAME(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
// A builtin's signature has no room for the object flag, so each shared body gets two thin
// wrappers that fix it to false or true.
#define FORWARD(NAME, BODY, OBJECT) \
    MP_BUILTIN(NAME) { (void)other; BODY(result, self, other, argc, args, OBJECT); }

FORWARD(F_MpLinearStep, F_LinearStep, false)
FORWARD(F_MpLinearStepObject, F_LinearStep, true)
FORWARD(F_MpPotentialStep, F_PotentialStep, false)
FORWARD(F_MpPotentialStepObject, F_PotentialStep, true)
FORWARD(F_MpLinearPath, F_LinearPath, false)
FORWARD(F_MpLinearPathObject, F_LinearPath, true)
FORWARD(F_MpPotentialPath, F_PotentialPath, false)
FORWARD(F_MpPotentialPathObject, F_PotentialPath, true)

MP_BUILTIN(F_MpPotentialSettings)
{
    (void)result, (void)self, (void)other;
    const float maxRot = Arg_GetFloat(argc, args, 0), rotStep = Arg_GetFloat(argc, args, 1);
    const float ahead = Arg_GetFloat(argc, args, 2);
    const bool onSpot = Arg_GetBool(argc, args, 3);
    // Not a number counts as below 1: the search's step must stay positive.
    s_potential.maxRotation = maxRot >= 1.0f ? maxRot : 1.0f;
    // With at least 1 degree between tries, the search in Motion_PotentialStep ends after at most
    // 180 offsets to each side.
    s_potential.rotateStep = rotStep >= 1.0f ? rotStep : 1.0f;
    // At 1 or more the look-ahead point never lies nearer than the step's own end.
    s_potential.ahead = ahead >= 1.0f ? ahead : 1.0f;
    s_potential.onSpot = onSpot;
}

MP_BUILTIN(F_MpGridCreate)
{
    (void)self, (void)other;
    int32_t v[6];
    for (int32_t i = 0; i < 6; ++i) v[i] = Arg_GetInt32(argc, args, i);
    RValue_SetReal(&result, MPGrid_Create(v[0], v[1], v[2], v[3], v[4], v[5]));
}

MP_BUILTIN(F_MpGridDestroy)
{
    (void)result, (void)self, (void)other;
    MPGrid_Destroy(Arg_GetInt32(argc, args, 0));
}

MP_BUILTIN(F_MpGridClearAll)
{
    (void)result, (void)self, (void)other;
    if (MPGrid* g = MPGrid_Get(Arg_GetInt32(argc, args, 0))) g->Clear();
}

// Shared by the add and clear builtins, which differ only in the value stored: -1 blocks, 0 frees.
// An unknown grid or a cell outside it is ignored without an error.
void SetCell(int32_t argc, RValue* args, int32_t value)
{
    const int32_t id = Arg_GetInt32(argc, args, 0), c = Arg_GetInt32(argc, args, 1), r = Arg_GetInt32(argc, args, 2);
    if (MPGrid* g = MPGrid_Get(id))
        if (int32_t* cell = g->Cell(c, r)) *cell = value;
}

MP_BUILTIN(F_MpGridClearCell)
{
    (void)result, (void)self, (void)other;
    SetCell(argc, args, 0);
}

MP_BUILTIN(F_MpGridAddCell)
{
    (void)result, (void)self, (void)other;
    SetCell(argc, args, -1);
}

MP_BUILTIN(F_MpGridGetCell)
{
    (void)self, (void)other;
    // The default also covers an unknown grid and a cell outside it, so a script sees these as
    // blocked.
    RValue_SetReal(&result, -1.0);
    const int32_t id = Arg_GetInt32(argc, args, 0), c = Arg_GetInt32(argc, args, 1), r = Arg_GetInt32(argc, args, 2);
    if (MPGrid* g = MPGrid_Get(id))
        if (const int32_t* cell = g->Cell(c, r)) RValue_SetReal(&result, *cell);
}

void SetRectangle(int32_t argc, RValue* args, int32_t value)
{
    int32_t v[5];
    for (int32_t i = 0; i < 5; ++i) v[i] = Arg_GetInt32(argc, args, i);
    if (MPGrid* g = MPGrid_Get(v[0])) g->SetRectangle(v[1], v[2], v[3], v[4], value);
}

MP_BUILTIN(F_MpGridClearRectangle)
{
    (void)result, (void)self, (void)other;
    SetRectangle(argc, args, 0);
}

MP_BUILTIN(F_MpGridAddRectangle)
{
    (void)result, (void)self, (void)other;
    SetRectangle(argc, args, -1);
}

MP_BUILTIN(F_MpGridAddInstances)
{
    (void)result;
    const int32_t id = Arg_GetInt32(argc, args, 0), obj = Arg_GetInt32(argc, args, 1);
    const bool precise = Arg_GetBool(argc, args, 2);
    if (MPGrid_Get(id) == nullptr) return;
    CInstanceIterator it;
    it.Init(obj, reinterpret_cast<CScriptObject*>(self), reinterpret_cast<CScriptObject*>(other), false);
    for (CScriptObject* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
        // The cast below holds only for instances, so other kinds of script object are skipped
        // first.
        if (o->objectKind != OBJECT_KIND_INSTANCE) continue;
        auto* inst = reinterpret_cast<CInstance*>(o);
        if (inst->instanceFlags & IF_GONE_MASK) continue;
        // Re-fetched: the grid table cannot change here, but stay exact.
        if (MPGrid* g = MPGrid_Get(id)) g->AddInstance(inst, precise);
    }
}

MP_BUILTIN(F_MpGridPath)
{
    (void)self, (void)other;
    RValue_SetReal(&result, 0.0);
    const int32_t id = Arg_GetInt32(argc, args, 0);
    const int32_t pathIndex = Arg_GetRef(argc, args, 1, REFTAG_PATH, false);
    int32_t v[4];
    for (int32_t i = 0; i < 4; ++i) v[i] = Arg_GetInt32(argc, args, 2 + i);
    const bool diagonal = Arg_GetBool(argc, args, 6);
    MPGrid* g = MPGrid_Get(id);
    CPath* path = Path_Find(pathIndex);
    // A missing grid or path gives 0 without an error, the same answer as when no route exists.
    if (g == nullptr || path == nullptr) return;
    RValue_SetReal(&result, g->FindPath(path, v[0], v[1], v[2], v[3], diagonal) ? 1.0 : 0.0);
}

MP_BUILTIN(F_MpGridDraw)
{
    (void)result, (void)self, (void)other;
    if (MPGrid* g = MPGrid_Get(Arg_GetInt32(argc, args, 0))) g->Draw();
}

MP_BUILTIN(F_MpGridToDsGrid)
{
    (void)result, (void)self, (void)other;
    const int32_t id = Arg_GetInt32(argc, args, 0), ds = Arg_GetInt32(argc, args, 1);
    MPGrid* g = MPGrid_Get(id);
    CDS_Grid* d = DsGrid_Get(ds);
    if (g == nullptr || d == nullptr) {
        VM_Error("Invalid source or destination grid");
        return;
    }
    // Equal sizes are what let the copy below dereference g->Cell without a null check.
    if (d->width != g->columns || d->height != g->rows) {
        VM_Error("Error, grid sizes do not match (mp_grid_to_ds_grid) ");
        return;
    }
    for (int32_t c = 0; c < g->columns; ++c)
        for (int32_t r = 0; r < g->rows; ++r) {
            RValue v;
            // Blocked cells arrive as -1 and free ones as 0. MPGrid_FromDSGrid without a callable
            // blocks on any non-zero value, so copying back restores the same cells.
            RValue_SetReal(&v, *g->Cell(c, r));
            d->SetCell(c, r, &v);
        }
}

} // namespace

// ---------------------------------------------------------------------------
// Grids

void MPGrid::Clear() { std::fill(cells.begin(), cells.end(), 0); }

void MPGrid::SetRectangle(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t value)
{
    // The corners may come in either order and both end cells are included. With left 0 and cells
    // 32 wide, x1 = 70 and x2 = 10 cover columns 0 to 2. Clamping to the grid leaves an empty loop
    // for a rectangle far outside it.
    const int32_t c0 = std::max(0, CellOf(std::min(x1, x2), left, cellWidth));
    const int32_t c1 = std::min(columns - 1, CellOf(std::max(x1, x2), left, cellWidth));
    const int32_t r0 = std::max(0, CellOf(std::min(y1, y2), top, cellHeight));
    const int32_t r1 = std::min(rows - 1, CellOf(std::max(y1, y2), top, cellHeight));
    for (int32_t c = c0; c <= c1; ++c)
        for (int32_t r = r0; r <= r1; ++r) cells[size_t(int64_t(c) * rows + r)] = value;
}

void MPGrid::AddInstance(CInstance* inst, bool precise)
{
    const float* box = inst->GetBBox();
    // Shrinks the box slightly so that an edge lying exactly on a cell border does not claim the
    // next cell. With left 0 and cells 32 wide, a right edge of 64 becomes 63.9999 and gives
    // column 1, where 64 would give 2. Bit 27 of the option flags turns this off.
    const float e = (g_OptionFlags & (uint64_t(1) << 27)) ? 0.0f : 0.0001f;
    const int32_t c0 = std::max(0, TruncToInt((box[0] + e - float(left)) / float(cellWidth)));
    const int32_t c1 = std::min(TruncToInt((box[2] - e - float(left)) / float(cellWidth)), columns - 1);
    const int32_t r0 = std::max(0, TruncToInt((box[1] + e - float(top)) / float(cellHeight)));
    const int32_t r1 = std::min(TruncToInt((box[3] - e - float(top)) / float(cellHeight)), rows - 1);
    // When set, each cell under the box gets its own collision test; otherwise the whole box is
    // blocked. Even without precise, an instance with no mask of its own is tested cell by cell if
    // its sprite's collisionKind is 2.
    bool test = precise;
    if (!test && inst->maskIndex < 0)
        if (const SpriteInfo* s = Sprite_GetInfo(inst->spriteIndex)) test = s->collisionKind == 2;
    for (int32_t c = c0; c <= c1; ++c)
        for (int32_t r = r0; r <= r1; ++r) {
            int32_t& cell = cells[size_t(int64_t(c) * rows + r)];
            if (!test) {
                cell = -1;
                continue;
            }
            // The test can only block a cell, so one already blocked needs no costly check.
            if (cell == -1) continue;
            // The tested rectangle stops one short of the next cell's start: with left 0 and width
            // 32, column 1 spans 32 to 63.
            const float x1 = float(left + int64_t(c) * cellWidth), y1 = float(top + int64_t(r) * cellHeight);
            if (inst->CollisionRectangle(x1, y1, x1 + float(cellWidth) - 1.0f, y1 + float(cellHeight) - 1.0f, true))
                cell = -1;
        }
}

// Breadth-first search that keeps its distances in cells: 0 is free and unvisited, -1 blocked, and
// a positive value is the step count from the start plus one. It relies on cells holding no
// positive values on entry. A diagonal counts as one step, like a straight move.
bool MPGrid::FindPath(CPath* path, int32_t xstart, int32_t ystart, int32_t xgoal, int32_t ygoal, bool diagonal)
{
    const int32_t sc = CellOf(xstart, left, cellWidth), sr = CellOf(ystart, top, cellHeight);
    const int32_t gc = CellOf(xgoal, left, cellWidth), gr = CellOf(ygoal, top, cellHeight);
    int32_t* start = Cell(sc, sr);
    int32_t* goal = Cell(gc, gr);
    if (start == nullptr || goal == nullptr || *start == -1 || *goal == -1) return false;
    const size_t count = cells.size();
    if (s_queue.size() < count) s_queue.resize(std::max<size_t>(count, 4096));
    // Taken after the resize, which may move the buffer.
    int32_t* q = s_queue.data();
    int32_t* v = cells.data();
    const int32_t R = rows;
    const int32_t startIndex = int32_t(int64_t(sc) * R + sr), goalIndex = int32_t(int64_t(gc) * R + gr);
    size_t head = 0, tail = 0;
    // The start counts as 1, because 0 would mark it as unvisited and let the search enter it
    // again.
    v[startIndex] = 1;
    q[tail++] = startIndex;
    bool found = false;
    while (head < tail) {
        const int32_t a = q[head++];
        if (a == goalIndex) {
            found = true;
            break;
        }
        // Columns lie R apart and rows 1 apart. With R = 10, index 23 is column 2, row 3; its left
        // and right neighbours are 13 and 33, the ones above and below 22 and 24. The bounds tests
        // keep row 0 from running into the column before it.
        const int32_t c = a / R, r = a % R, next = v[a] + 1;
        const bool l = c > 0 && v[a - R] == 0, rt = c < columns - 1 && v[a + R] == 0;
        const bool u = r > 0 && v[a - 1] == 0, d = r < R - 1 && v[a + 1] == 0;
        // A diagonal needs both cells beside it unblocked; cells the search
        // has already reached still count as open corners, so diagonal
        // routes stay shortest.
        const bool lo = c > 0 && v[a - R] != -1, ro = c < columns - 1 && v[a + R] != -1;
        const bool uo = r > 0 && v[a - 1] != -1, dn = r < R - 1 && v[a + 1] != -1;
        const bool dl = diagonal && lo && dn && v[a - R + 1] == 0, ul = diagonal && lo && uo && v[a - R - 1] == 0;
        const bool dr = diagonal && ro && dn && v[a + R + 1] == 0, ur = diagonal && ro && uo && v[a + R - 1] == 0;
        // Straight neighbours are queued before diagonal ones; -1 stands for no move. The eight
        // targets are different cells, and each is marked as it is queued, so none can enter the
        // queue twice.
        const int32_t order[8] = {l ? a - R : -1,      rt ? a + R : -1,     u ? a - 1 : -1,      d ? a + 1 : -1,
                                  dl ? a - R + 1 : -1, ul ? a - R - 1 : -1, dr ? a + R + 1 : -1, ur ? a + R - 1 : -1};
        for (int32_t n : order)
            if (n >= 0) {
                v[n] = next;
                q[tail++] = n;
            }
    }
    if (found) {
        // The path is replaced only from here on, so a failed search leaves it alone. Points are
        // added from the goal back to the start and turned round at the end.
        StartRoute(path);
        AppendPoint(path, float(xgoal), float(ygoal));
        int32_t a = goalIndex;
        const auto blocked = [&](int32_t i) { return v[i] == -1; };
        while (a != startIndex) {
            // Any reachable neighbour holding one less lies on a shortest route, so following such
            // cells down to 1 leads to the start. Straight moves are preferred where both kinds
            // fit.
            const int32_t c = a / R, r = a % R, want = v[a] - 1;
            int32_t to = -1;
            const bool hasL = c > 0, hasR = c < columns - 1, hasU = r > 0, hasD = r < R - 1;
            if (hasL && v[a - R] == want) to = a - R;
            else if (hasR && v[a + R] == want) to = a + R;
            else if (hasU && v[a - 1] == want) to = a - 1;
            else if (hasD && v[a + 1] == want) to = a + 1;
            else if (diagonal) {
                // The same corner rule as in the search: without it the walk back could cut past a
                // blocked cell that the search had to go round.
                if (hasD && hasL && v[a - R + 1] == want && !blocked(a - R) && !blocked(a + 1)) to = a - R + 1;
                else if (hasD && hasR && v[a + R + 1] == want && !blocked(a + R) && !blocked(a + 1)) to = a + R + 1;
                else if (hasU && hasL && v[a - R - 1] == want && !blocked(a - R) && !blocked(a - 1)) to = a - R - 1;
                else if (hasU && hasR && v[a + R - 1] == want && !blocked(a + R) && !blocked(a - 1)) to = a + R - 1;
            }
            if (to < 0) break; // cannot happen with values written by the search
            a = to;
            // The start and goal cells contribute the exact coordinates given, not their centres.
            // When both lie in one cell the loop never runs and the path is just those two points.
            if (a == startIndex) break;
            const int32_t cc = a / R, cr = a % R;
            // Cell centre: with left 0 and width 32, column 2 gives 64 + 16 = 80.
            AppendPoint(path, float(left + int64_t(cc) * cellWidth) + float(cellWidth) / 2.0f,
                        float(top + int64_t(cr) * cellHeight) + float(cellHeight) / 2.0f);
        }
        AppendPoint(path, float(xstart), float(ystart));
        path->Reverse();
    }
    // Runs whether or not a route was found. Distances left behind would look like visited cells
    // to the next search and close them off; blocked cells keep their -1.
    for (size_t i = 0; i < count; ++i)
        if (v[i] > 0) v[i] = 0;
    return found;
}

void MPGrid::Draw()
{
    for (int32_t c = 0; c < columns; ++c)
        for (int32_t r = 0; r < rows; ++r) {
            const uint32_t colour = cells[size_t(int64_t(c) * rows + r)] == -1 ? 0x0000FFu : 0x008000u;
            const float x1 = float(left + int64_t(c) * cellWidth), y1 = float(top + int64_t(r) * cellHeight);
            // Each rectangle ends where the next begins, so the cells join without gaps.
            GR_DrawRectangle(x1, y1, x1 + float(cellWidth), y1 + float(cellHeight), colour, colour, colour, colour,
                             false);
        }
}

int32_t MPGrid_Create(int32_t left, int32_t top, int32_t columns, int32_t rows, int32_t cellWidth, int32_t cellHeight)
{
    // Cell sizes must be positive because CellOf divides by them. The product is taken in 64 bits
    // since 65536 x 65536 would not fit in 32, and the cap keeps every cell index within int32,
    // which the search queue stores.
    if (columns <= 0 || rows <= 0 || cellWidth <= 0 || cellHeight <= 0 ||
        int64_t(columns) * int64_t(rows) > kMPGridMaxCells) {
        VM_Error("mp_grid_create :: invalid grid size (%d x %d cells of %d x %d)", columns, rows, cellWidth,
                 cellHeight);
        return -1;
    }
    auto* g = new MPGrid;
    g->left = left;
    g->top = top;
    g->columns = columns;
    g->rows = rows;
    g->cellWidth = cellWidth;
    g->cellHeight = cellHeight;
    g->cells.assign(size_t(int64_t(columns) * rows), 0);
    // The lowest empty slot is used first: after destroying grid 1 of 0, 1 and 2, the next grid
    // gets id 1. A script that kept the old id would then reach the new grid.
    for (size_t i = 0; i < s_grids.size(); ++i)
        if (s_grids[i] == nullptr) {
            s_grids[i] = g;
            return int32_t(i);
        }
    s_grids.push_back(g);
    return int32_t(s_grids.size()) - 1;
}

// Negative, too large and destroyed ids all give null. The pointer stays valid while the table
// grows, as the table holds pointers, but not past the grid's destruction.
MPGrid* MPGrid_Get(int32_t id) { return id >= 0 && size_t(id) < s_grids.size() ? s_grids[size_t(id)] : nullptr; }

void MPGrid_Destroy(int32_t id)
{
    if (MPGrid* g = MPGrid_Get(id)) {
        delete g;
        // The slot is emptied rather than erased, since erasing would shift the ids of the grids
        // after it. Destroying the same id twice does nothing the second time.
        s_grids[size_t(id)] = nullptr;
    }
}

void MPGrid_DeleteAll()
{
    for (MPGrid* g : s_grids) delete g;
    // Swapping with an empty vector also gives back the table's memory, and ids start again at 0.
    std::vector<MPGrid*>().swap(s_grids);
}

void MPGrid_FromDSGrid(int32_t gridId, int32_t dsGridId, RValue* callable)
{
    MPGrid* g = MPGrid_Get(gridId);
    const CDS_Grid* d = DsGrid_Get(dsGridId);
    if (g == nullptr || d == nullptr) {
        VM_Error("ds_grid_to_mp_grid :: Invalid source or destination grid");
        return;
    }
    if (d->width != g->columns || d->height != g->rows) {
        VM_Error("ds_grid_to_mp_grid :: Error, grid sizes do not match");
        return;
    }
    // A called method may destroy or resize either grid: both are looked up
    // again after every call, and the conversion stops once they no longer
    // match.
    const int32_t columns = g->columns, rows = g->rows;
    // Goes row by row, which fixes the order in which a callable sees the cells. Cells already
    // converted keep their new values if the loop stops early.
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            g = MPGrid_Get(gridId);
            d = DsGrid_Get(dsGridId);
            if (g == nullptr || d == nullptr || g->columns != columns || g->rows != rows || d->width != columns ||
                d->height != rows)
                return;
            const RValue* cell = d->Cell(c, r);
            if (cell == nullptr) return;
            bool blocked;
            if (callable == nullptr) {
                blocked = RValue_ToReal(cell) != 0.0;
            } else {
                RValue callArgs[3];
                // RValue_Copy writes into an existing value, so the slot is given a defined state
                // first. Only this copy and out can hold something to release; the column and row
                // are plain reals.
                RValue_SetUndefined(&callArgs[0]);
                RValue_Copy(&callArgs[0], cell);
                RValue_SetReal(&callArgs[1], c);
                RValue_SetReal(&callArgs[2], r);
                RValue out;
                RValue_SetUndefined(&out);
                const int32_t status = Method_Call(nullptr, nullptr, &out, callable, 3, callArgs);
                // The answer is read before out is freed, and both values are freed before the
                // status check, so no return below leaves them behind.
                blocked = RValue_ToBool(&out);
                RValue_Free(&out);
                RValue_Free(&callArgs[0]);
                if (status == 2) return; // a script exception is on its way out
                g = MPGrid_Get(gridId);
                if (g == nullptr || g->columns != columns || g->rows != rows) return;
            }
            *g->Cell(c, r) = blocked ? -1 : 0;
        }
}

// ---------------------------------------------------------------------------
// Steps

float Point_Direction(float x1, float y1, float x2, float y2)
{
    // Degrees counter-clockwise with y growing downwards: right is 0, up 90, left 180, down 270.
    // atan2 sees y the other way round, so its sign is flipped: from (0,0) to (10,-10) it gives
    // -45 and the result is 45, while (10,10) gives 315. Vertical lines get exact values, and two
    // equal points give 0.
    const float dx = x2 - x1, dy = y2 - y1;
    if (dx == 0.0f) return dy > 0.0f ? 270.0f : dy < 0.0f ? 90.0f : 0.0f;
    const float a = std::atan2(dy, dx) * 180.0f / kPi;
    return a <= 0.0f ? -a : 360.0f - a;
}

// True means the goal was within one step, not that self moved there: if the last spot is taken,
// self stays put and the answer is still true.
bool Motion_LinearStep(CInstance* self, float x, float y, float step, int32_t target, bool checkAll)
{
    if (self->x == x && self->y == y) return true;
    const float dx = x - self->x, dy = y - self->y;
    const float d = std::sqrt(dx * dx + dy * dy);
    float cx = x, cy = y;
    bool reached = true;
    if (!(step >= d)) {
        // Scales the offset down to the step length: from (0,0) to (30,40) with step 10, d is 50
        // and the step ends at (6,8).
        cx = self->x + dx * step / d;
        cy = self->y + dy * step / d;
        reached = false;
    }
    if (IsFreeAt(self, cx, cy, target, checkAll)) MoveTo(self, cx, cy);
    return reached;
}

bool Motion_PotentialStep(CInstance* self, float x, float y, float step, int32_t target, bool checkAll)
{
    if (self->x == x && self->y == y) return true;
    const float dx = x - self->x, dy = y - self->y;
    if (step >= std::sqrt(dx * dx + dy * dy)) {
        if (IsFreeAt(self, x, y, target, checkAll)) MoveTo(self, x, y);
        return true;
    }
    const float g = Point_Direction(self->x, self->y, x, y);
    // Fans out from the goal's direction, trying the smaller angle first at each offset, and takes
    // the first that PotentialTry accepts. With the default settings, current direction 0 and goal
    // at 90, everything fails the 30 degree turn limit until 90 - 60 = 30, which is then tested
    // for space.
    for (float o = 0.0f; o < 180.0f; o += s_potential.rotateStep) {
        if (PotentialTry(g - o, self, step, target, checkAll)) return false;
        if (PotentialTry(g + o, self, step, target, checkAll)) return false;
    }
    // No direction worked. Turning by the full allowance, always the same way round, brings other
    // directions within reach of the next call.
    if (s_potential.onSpot) {
        float d = std::fmod(self->direction + s_potential.maxRotation, 360.0f);
        if (d < 0.0f) d += 360.0f;
        self->direction = d;
        self->ComputeHVSpeed();
    }
    return false;
}

// The last number of each entry is one more than the highest argument index its builtin reads, so
// the two must change together.
void MotionPlanning_Register()
{
    Function_Add("mp_linear_step", F_MpLinearStep, 4);
    Function_Add("mp_linear_path", F_MpLinearPath, 5);
    Function_Add("mp_linear_step_object", F_MpLinearStepObject, 4);
    Function_Add("mp_linear_path_object", F_MpLinearPathObject, 5);
    Function_Add("mp_potential_settings", F_MpPotentialSettings, 4);
    Function_Add("mp_potential_step", F_MpPotentialStep, 4);
    Function_Add("mp_potential_path", F_MpPotentialPath, 6);
    Function_Add("mp_potential_step_object", F_MpPotentialStepObject, 4);
    Function_Add("mp_potential_path_object", F_MpPotentialPathObject, 6);
    Function_Add("mp_grid_create", F_MpGridCreate, 6);
    Function_Add("mp_grid_destroy", F_MpGridDestroy, 1);
    Function_Add("mp_grid_clear_all", F_MpGridClearAll, 1);
    Function_Add("mp_grid_clear_cell", F_MpGridClearCell, 3);
    Function_Add("mp_grid_clear_rectangle", F_MpGridClearRectangle, 5);
    Function_Add("mp_grid_add_cell", F_MpGridAddCell, 3);
    Function_Add("mp_grid_get_cell", F_MpGridGetCell, 3);
    Function_Add("mp_grid_add_rectangle", F_MpGridAddRectangle, 5);
    Function_Add("mp_grid_add_instances", F_MpGridAddInstances, 3);
    Function_Add("mp_grid_path", F_MpGridPath, 7);
    Function_Add("mp_grid_draw", F_MpGridDraw, 1);
    Function_Add("mp_grid_to_ds_grid", F_MpGridToDsGrid, 2);
    // ds_grid_to_mp_grid reaches this conversion through a function pointer, which is set here.
    g_DsGridToMpGrid = MPGrid_FromDSGrid;
}
