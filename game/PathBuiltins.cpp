// The path builtins of the resource group: queries, edits and transforms of
// the path table's paths.
#include "game/PathBuiltins.h"

#include <cmath>
#include <vector>

#include "game/Path.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

namespace {

constexpr float kPi = 3.1415927f;

// A path argument checked against the table: a missing index is reported,
// an empty slot is quiet; null either way.
CPath* ReportedPath(int32_t argc, RValue* args, int32_t index, int32_t* outIndex = nullptr)
{
    const int32_t i = Arg_GetRefChecked(argc, args, index, REFTAG_PATH, Path_Count(), nullptr, false, false);
    // The index is handed out even when its slot is empty, because F_PathAssign can fill such a
    // slot.
    if (outIndex) *outIndex = i;
    return Path_Find(i);
}

// Index of a path argument without any report (-1 when it is not one).
int32_t QuietIndex(int32_t argc, RValue* args, int32_t index)
{
    const RValue* v = index < argc ? &args[index] : nullptr;
    if (v == nullptr) return -1;
    const uint32_t kind = v->kind & KIND_MASK;
    if (kind == VALUE_UNDEFINED || kind == VALUE_OBJECT) return -1;
    // A reference holds its asset type in the upper 32 bits and the index in the lower: path type
    // with 5 below gives 5, and a reference of another type gives -1.
    if (kind == VALUE_REF) return uint32_t(uint64_t(v->v64) >> 32) == REFTAG_PATH ? v->v32 : -1;
    return Arg_GetInt32(argc, args, index);
}

void F_PathExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // An index of -1 needs no test of its own, as Path_Find answers null for it.
    RValue_SetReal(&result, Path_Find(QuietIndex(argc, args, 0)) != nullptr ? 1.0 : 0.0);
}

void F_PathGetName(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetString(&result, Path_GetName(QuietIndex(argc, args, 0)));
}

// Defines a getter that first stores DEFAULT and replaces it only when the path exists. EXPR is
// written in terms of the local `p`.
#define PATH_GETTER(NAME, EXPR, DEFAULT)                                                     \
    void NAME(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)            \
    {                                                                                        \
        RValue_SetReal(&result, DEFAULT);                                                    \
        if (const CPath* p = ReportedPath(argc, args, 0)) RValue_SetReal(&result, (EXPR));   \
    }

// The closed getter falls back to 0 for a missing path, the other four to -1.
PATH_GETTER(F_PathGetLength, p->Length(), -1.0)
PATH_GETTER(F_PathGetKind, p->kind, -1.0)
PATH_GETTER(F_PathGetClosed, p->closed ? 1.0 : 0.0, 0.0)
PATH_GETTER(F_PathGetPrecision, p->precision, -1.0)
PATH_GETTER(F_PathGetNumber, p->ControlCount(), -1.0)

template <int Field> void F_PathGetPoint(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    const int32_t n = Arg_GetInt32(argc, args, 1);
    const CPath* p = ReportedPath(argc, args, 0);
    if (p == nullptr) return;
    // A point index outside the path gives x 0, y 0 and speed 1, while a missing path leaves the
    // -1 set above.
    PathPoint q{0.0f, 0.0f, 1.0f};
    if (n >= 0 && n < p->ControlCount()) q = p->control[size_t(n)];
    RValue_SetReal(&result, Field == 0 ? q.x : Field == 1 ? q.y : q.speed);
}

template <int Field> void F_PathGetAt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    // A fraction of the path's length, clamped to 0..1 by GetPosition. An existing path without
    // points answers 0, 0 and speed 100, not -1.
    const float t = Arg_GetFloat(argc, args, 1);
    const CPath* p = ReportedPath(argc, args, 0);
    if (p == nullptr) return;
    float x, y, s;
    p->GetPosition(t, &x, &y, &s);
    RValue_SetReal(&result, Field == 0 ? x : Field == 1 ? y : s);
}

void F_PathSetKind(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t kind = Arg_GetInt32(argc, args, 1);
    if (CPath* p = ReportedPath(argc, args, 0)) {
        // Kinds other than 0 and 1 are stored as 0, straight, so path_get_kind reads back 0 after
        // a 7 was set.
        p->kind = kind == 0 || kind == 1 ? kind : 0;
        p->ComputeInternal();
    }
}

void F_PathSetClosed(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const bool closed = Arg_GetBool(argc, args, 1);
    if (CPath* p = ReportedPath(argc, args, 0)) {
        p->closed = closed;
        p->ComputeInternal();
    }
}

void F_PathSetPrecision(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t precision = Arg_GetInt32(argc, args, 1);
    if (CPath* p = ReportedPath(argc, args, 0)) {
        // Clamped when stored, so path_get_precision gives 8 after 20 was set. A precision loaded
        // from the game file is kept as it is and limited only while the curve is built.
        p->precision = precision < 0 ? 0 : precision > kPathMaxDepth ? kPathMaxDepth : precision;
        p->ComputeInternal();
    }
}

void F_PathAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // The result is a path reference, where F_PathDuplicate gives a plain number.
    RValue_SetRef(&result, REFTAG_PATH, Path_AddNew());
}

void F_PathDuplicate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    int32_t index = -1;
    ReportedPath(argc, args, 0, &index);
    // ReportedPath has already looked at the argument; Path_Duplicate looks the slot up again and
    // gives -1 for an empty or missing one, which ends in the error below with a result of 0.
    const int32_t copy = Path_Duplicate(index);
    if (copy < 0) {
        VM_Error("Trying to duplicate non-existing path.");
        return;
    }
    RValue_SetReal(&result, copy);
}

// The source must hold a path, but the target only needs to be a slot of the table, empty or not.
// The target's kind, closed flag and precision are replaced along with its points.
void F_PathAssign(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    int32_t target = -1, source = -1;
    ReportedPath(argc, args, 0, &target);
    const CPath* from = ReportedPath(argc, args, 1, &source);
    if (source < 0 || from == nullptr || target < 0 || target >= Path_Count()) {
        VM_Error("Error assigning a path.");
        return;
    }
    if (target == source) {
        VM_Error("ERROR: Can not assign a path to itself!");
        return;
    }
    // A deleted path comes back to life here under its old index. Path_SetSlot clears the name, so
    // it has none afterwards.
    CPath* to = Path_Find(target);
    if (to == nullptr) {
        to = new CPath;
        Path_SetSlot(target, to);
    }
    to->Assign(*from);
}

// Takes over only the control points: the target keeps its own kind, closed flag and precision,
// and its whole polyline is built again.
void F_PathAppend(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CPath* to = ReportedPath(argc, args, 0);
    const CPath* from = ReportedPath(argc, args, 1);
    if (to == nullptr) {
        VM_Error("Appending to non-existing path.");
        return;
    }
    if (from == nullptr) {
        VM_Error("Appending a non-existing path.");
        return;
    }
    // Nothing to add, so the target is not rebuilt either.
    if (from->control.empty()) return;
    // Copied before the target grows: a path appended to itself doubles.
    const std::vector<PathPoint> added = from->control;
    to->control.insert(to->control.end(), added.begin(), added.end());
    to->ComputeInternal();
}

void F_PathDelete(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    int32_t index = -1;
    // The index is filled in along with the check, and Path_Delete then empties that slot without
    // moving the others.
    if (ReportedPath(argc, args, 0, &index) == nullptr) {
        VM_Error("Trying to delete non-existing path.");
        return;
    }
    Path_Delete(index);
    RValue_SetReal(&result, 1.0);
}

void F_PathAddPoint(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The arguments are converted from the last to the first, and the path is looked up after
    // them.
    const float speed = Arg_GetFloat(argc, args, 3), y = Arg_GetFloat(argc, args, 2), x = Arg_GetFloat(argc, args, 1);
    // Inserting at the count is an append, which InsertPoint can do without rebuilding the whole
    // polyline.
    if (CPath* p = ReportedPath(argc, args, 0)) p->InsertPoint(p->ControlCount(), x, y, speed);
}

void F_PathInsertPoint(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float speed = Arg_GetFloat(argc, args, 4), y = Arg_GetFloat(argc, args, 3), x = Arg_GetFloat(argc, args, 2);
    const int32_t n = Arg_GetInt32(argc, args, 1);
    // n is passed on unchecked because InsertPoint ignores positions outside 0..count; n equal to
    // the count appends.
    if (CPath* p = ReportedPath(argc, args, 0)) p->InsertPoint(n, x, y, speed);
}

void F_PathChangePoint(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float speed = Arg_GetFloat(argc, args, 4), y = Arg_GetFloat(argc, args, 3), x = Arg_GetFloat(argc, args, 2);
    const int32_t n = Arg_GetInt32(argc, args, 1);
    CPath* p = ReportedPath(argc, args, 0);
    // Unlike an insertion, n equal to the count is refused: there is no point there to change.
    if (p == nullptr || n < 0 || n >= p->ControlCount()) return;
    p->control[size_t(n)] = PathPoint{x, y, speed};
    p->ComputeInternal();
}

void F_PathDeletePoint(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t n = Arg_GetInt32(argc, args, 1);
    CPath* p = ReportedPath(argc, args, 0);
    if (p == nullptr || n < 0 || n >= p->ControlCount()) return;
    // The last remaining point can go too; the path is then empty with length 0, but still exists.
    p->control.erase(p->control.begin() + n);
    p->ComputeInternal();
}

void F_PathClearPoints(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The slot stays in the table with its name, so the path can be filled again under the same
    // index.
    if (CPath* p = ReportedPath(argc, args, 0)) p->Clear();
}

void F_PathReverse(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CPath* p = ReportedPath(argc, args, 0)) p->Reverse();
}

// Centre, shift to the origin, change each point, shift back.
template <typename Change> void AboutCentre(CPath* p, Change change)
{
    float cx, cy;
    // The centre has to be taken before the first shift, as the second one needs it to move the
    // points back. An empty path gives (0, 0) and passes through unchanged.
    p->GetCentre(&cx, &cy);
    p->Shift(-cx, -cy);
    // Only the control points change here; the polyline catches up in the second Shift, which
    // rebuilds it.
    for (PathPoint& q : p->control) change(q);
    p->Shift(cx, cy);
}

void F_PathMirror(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // With x from 0 to 10 the centre is 5: a point at 2 becomes -3, then 3, and ends at 8.
    if (CPath* p = ReportedPath(argc, args, 0)) AboutCentre(p, [](PathPoint& q) { q.x = -q.x; });
}

void F_PathFlip(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CPath* p = ReportedPath(argc, args, 0)) AboutCentre(p, [](PathPoint& q) { q.y = -q.y; });
}

void F_PathRotate(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float angle = Arg_GetFloat(argc, args, 1);
    CPath* p = ReportedPath(argc, args, 0);
    if (p == nullptr || p->control.empty()) return;
    // The angle is in degrees. Turning by 90 takes (1, 0) to (0, -1), which is counter-clockwise
    // where y grows downwards.
    const float a = angle * kPi / 180.0f;
    const float c = std::cos(a), s = std::sin(a);
    AboutCentre(p, [c, s](PathPoint& q) {
        // Both results are worked out from the old x and y before either is stored; otherwise y
        // would be made from the turned x.
        const float x = c * q.x + s * q.y, y = c * q.y - s * q.x;
        q.x = x;
        q.y = y;
    });
}

void F_PathRescale(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float ys = Arg_GetFloat(argc, args, 2), xs = Arg_GetFloat(argc, args, 1);
    // The centre stays in place: x from 0 to 10 with a factor of 2 becomes -5 to 15. A negative
    // factor also mirrors.
    if (CPath* p = ReportedPath(argc, args, 0)) AboutCentre(p, [xs, ys](PathPoint& q) {
            q.x *= xs;
            q.y *= ys;
        });
}

void F_PathShift(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float dy = Arg_GetFloat(argc, args, 2), dx = Arg_GetFloat(argc, args, 1);
    if (CPath* p = ReportedPath(argc, args, 0)) p->Shift(dx, dy);
}

} // namespace

// For the templated getters the number picks the value: 0 is x, 1 is y and 2 is speed.
void PathBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl))
{
    set("path_exists", F_PathExists);
    set("path_get_name", F_PathGetName);
    set("path_get_length", F_PathGetLength);
    set("path_get_kind", F_PathGetKind);
    set("path_get_closed", F_PathGetClosed);
    set("path_get_precision", F_PathGetPrecision);
    set("path_get_number", F_PathGetNumber);
    set("path_get_point_x", F_PathGetPoint<0>);
    set("path_get_point_y", F_PathGetPoint<1>);
    set("path_get_point_speed", F_PathGetPoint<2>);
    set("path_get_x", F_PathGetAt<0>);
    set("path_get_y", F_PathGetAt<1>);
    set("path_get_speed", F_PathGetAt<2>);
    set("path_set_kind", F_PathSetKind);
    set("path_set_closed", F_PathSetClosed);
    set("path_set_precision", F_PathSetPrecision);
    set("path_add", F_PathAdd);
    set("path_duplicate", F_PathDuplicate);
    set("path_assign", F_PathAssign);
    set("path_append", F_PathAppend);
    set("path_delete", F_PathDelete);
    set("path_add_point", F_PathAddPoint);
    set("path_insert_point", F_PathInsertPoint);
    set("path_change_point", F_PathChangePoint);
    set("path_delete_point", F_PathDeletePoint);
    set("path_clear_points", F_PathClearPoints);
    set("path_reverse", F_PathReverse);
    set("path_mirror", F_PathMirror);
    set("path_flip", F_PathFlip);
    set("path_rotate", F_PathRotate);
    set("path_rescale", F_PathRescale);
    set("path_shift", F_PathShift);
}
