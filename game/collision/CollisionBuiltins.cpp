/*
 * Implements the script functions for collision tests, instance lookups and collision-aware moves,
 * and registers them by name. The collision_* and instance_position tests, along with
 * instance_place_list, read their arguments into an Args, pair it with a Form holding one test for
 * instances and one for tilemaps, and let RunValue walk the target. SingleResult then returns the
 * first hit, while ListResult orders the hits and appends them to a script list through
 * g_CollisionListServices. Placement tests and moves go through Instance_PlaceMeeting,
 * Instance_PlaceFree or Instance_PlaceEmpty instead, and the moves change self's position, speed
 * or direction in place. Functions that return an instance write the noone reference first, so an
 * early return already leaves a valid answer.
 */
#include "game/collision/CollisionBuiltins.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <vector>

#include "game/Instance.h"
#include "game/InstanceIterator.h"
#include "game/Object.h"
#include "game/collision/CollisionQueries.h"
#include "game/collision/CollisionTilemap.h"
#include "game/collision/CollisionWorld.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"

// Hooks through which the _list forms reach script lists. Both pointers are tested before use:
// without exists, each list index counts as missing and the call ends in an error.
CollisionListServices g_CollisionListServices;

namespace {

constexpr int32_t kNoone = -4;
constexpr float kPi = 3.1415927f;
// move_contact and move_outside walk at most this many unit steps, whatever
// the distance asked for.
constexpr int32_t kMaxUnitSteps = 1 << 20;

// The self or other passed to a script function may be a script object that is not an instance, so
// the kind is checked before it is used as one. The cast relies on CScriptObject sitting at the
// start of CInstance.
CInstance* AsInstance(CInstance* object)
{
    const auto* base = reinterpret_cast<const CScriptObject*>(object);
    return base != nullptr && base->objectKind == OBJECT_KIND_INSTANCE ? object : nullptr;
}

// Yields space 0 when self is null or not an instance, so the tests still have a space to run in.
int32_t SpaceOf(CInstance* self)
{
    if (CInstance* i = AsInstance(self)) return i->CollisionSpace();
    return 0;
}

// Converts without the undefined behaviour of casting an out-of-range float: NaN becomes 0 and
// values beyond either end stick to that end.
int32_t SaturateInt(float v)
{
    if (!(v == v)) return 0;
    // 2147483520 is the largest float below 2^31. The next float up is 2^31 itself, which no
    // longer fits an int32_t.
    if (v >= 2147483520.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

// Halves to even, whatever the rounding mode was left at.
float RoundEven(float v)
{
    // The rounding mode is shared by the whole thread, so the caller's mode is put back
    // afterwards. With FE_TONEAREST, 2.5 gives 2 and 3.5 gives 4.
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const float r = std::nearbyint(v);
    std::fesetround(mode);
    return r;
}

void SetInstance(RValue& result, int32_t id) { RValue_SetRef(&result, REFTAG_INSTANCE, id); }
// Splits a packed reference: the high 32 bits are the tag, the low 32 bits the id. InstanceRef
// packs the same way, so the two must change together.
void SetValue64(RValue* v, int64_t ref) { RValue_SetRef(v, uint32_t(uint64_t(ref) >> 32), int32_t(uint32_t(ref))); }

// The id goes through uint32_t first, because a negative id would otherwise sign-extend and
// overwrite the tag bits.
int64_t InstanceRef(const CInstance* c) { return int64_t((uint64_t(REFTAG_INSTANCE) << 32) | uint32_t(c->id)); }

bool IsTilemapRef(const RValue* v)
{
    // The kind is tested first, since the upper half of v64 is a tag only for a VALUE_REF.
    return RValue_GetKind(v) == VALUE_REF && uint32_t(uint64_t(v->v64) >> 32) == REFTAG_TILEMAP;
}

// A hit of a query: an instance or a tilemap reference.
struct Hit {
    // Null for a tilemap hit, and this is what tells the two sorts of hit apart. ref is 0 and
    // unused when an instance is set.
    CInstance* instance;
    int64_t ref;
};
using Hits = std::vector<Hit>;

// Which tests a target value goes to.
struct Form {
    // Format string for VM_Error, which passes the reference's tag as its one %d.
    const char* handleError;
    // An instance target (a number) through the core: the first hit, or every
    // hit appended to `list`.
    CInstance* (*core)(const struct Args& a, int32_t target, CollisionHits* list);
    // A tilemap reference.
    bool (*tile)(const struct Args& a, int64_t ref);
};

// Arguments shared by the tests. A form fills only what its tests read, and the rest stays zero
// from the value initialisation in Read and Circle.
struct Args {
    CInstance* self;
    // Two corners for rectangles and ellipses, the two ends for lines. Point and placement forms
    // use only x1 and y1.
    float x1, y1, x2, y2;
    bool precise, notme;
    int32_t space;
};

// Runs the tests of one target value; with `all` every element of an array
// is run, else the walk ends at the first hit. Hits are appended to `out`.
void RunValue(const Form& form, const Args& a, const RValue* v, bool all, Hits& out)
{
    // Tests one target. Tilemap references are taken out first because the number conversion below
    // is meant for instance and object targets.
    auto one = [&](const RValue* e) {
        if (IsTilemapRef(e)) {
            if (form.tile(a, e->v64)) out.push_back(Hit {nullptr, e->v64});
            return;
        }
        if (RValue_GetKind(e) == VALUE_REF) {
            const uint32_t tag = uint32_t(uint64_t(e->v64) >> 32);
            if (tag != REFTAG_OBJECT && tag != REFTAG_INSTANCE) VM_Error(form.handleError, int32_t(tag));
        }
        const int32_t target = Arg_GetInt32(1, e, 0);
        if (all) {
            // Hits are gathered per element and nothing removes duplicates across elements, so an
            // array naming both an object and one of its instances can list that instance twice.
            CollisionHits hits;
            form.core(a, target, &hits);
            for (CInstance* c : hits) out.push_back(Hit {c, 0});
        } else if (CInstance* c = form.core(a, target, nullptr)) {
            out.push_back(Hit {c, 0});
        }
    };
    if (RValue_GetKind(v) == VALUE_ARRAY) {
        const RefArray* arr = v->arr;
        // The tests run no scripts, so the array cannot change under the walk.
        for (int32_t i = 0; arr != nullptr && i < arr->length; ++i) {
            one(&arr->elements[i]);
            // A single-result form stops at the first element with a hit, so array order decides
            // which target wins, not distance.
            if (!all && !out.empty()) return;
        }
        return;
    }
    one(v);
}

// Writes the first hit, or noone when the target argument is missing or nothing is hit. objArg is
// the position of the target in args.
void SingleResult(RValue& result, const Form& form, const Args& a, int32_t argc, RValue* args, int32_t objArg)
{
    SetInstance(result, kNoone);
    if (argc <= objArg) return;
    Hits hits;
    RunValue(form, a, &args[objArg], false, hits);
    if (hits.empty()) return;
    if (hits[0].instance != nullptr) SetInstance(result, hits[0].instance->id);
    else SetValue64(&result, hits[0].ref);
}

// Decides whether ListResult may go on. An unset hook reads as a list that does not exist.
bool ListExists(int32_t index)
{
    return g_CollisionListServices.exists != nullptr && g_CollisionListServices.exists(index);
}

// The _list forms: every hit into the caller's list, by distance from
// (rx, ry) when ordered.
void ListResult(RValue& result, const Form& form, const Args& a, int32_t argc, RValue* args, int32_t objArg,
                int32_t listArg, float rx, float ry)
{
    // The ordered flag is expected right after the list argument, so callers pass only listArg.
    const int32_t list = Arg_GetInt32(argc, args, listArg);
    if (!ListExists(list)) {
        VM_Error("Data structure with index does not exist.");
        return;
    }
    // The list is checked before any test runs, so a bad index costs no collision work and leaves
    // the result unset by this function.
    const bool ordered = Arg_GetBool(argc, args, listArg + 1);
    Hits hits;
    if (argc > objArg) RunValue(form, a, &args[objArg], true, hits);
    if (ordered) {
        // Pairs each distance with its index in hits, so that only these small keys are sorted and
        // the hits are rebuilt from them afterwards.
        std::vector<std::pair<float, size_t>> keyed;
        keyed.reserve(hits.size());
        for (size_t i = 0; i < hits.size(); ++i) {
            // A tilemap whose position cannot be found keeps distance 0 and therefore sorts to the
            // front.
            float d = 0.0f;
            float hx, hy;
            if (hits[i].instance != nullptr) {
                const float dx = hits[i].instance->x - rx, dy = hits[i].instance->y - ry;
                // The squared distance gives the same order as the true one and saves the square
                // root: offsets (3, 4) give 25 and (6, 0) give 36.
                d = dx * dx + dy * dy;
            } else if (Tilemap_ElementPosition(hits[i].ref, &hx, &hy)) {
                d = (hx - rx) * (hx - rx) + (hy - ry) * (hy - ry);
            }
            keyed.emplace_back(d, i);
        }
        // The stable sort keeps hits at equal distance in the order the tests found them.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& p, const auto& q) { return p.first < q.first; });
        Hits sorted;
        sorted.reserve(hits.size());
        for (const auto& k : keyed) sorted.push_back(hits[k.second]);
        hits.swap(sorted);
    }
    // Appends to what the list already holds; nothing here empties it. The returned number is
    // therefore the hits of this call, not the length of the list.
    for (const Hit& h : hits) {
        RValue v;
        if (h.instance != nullptr) RValue_SetRef(&v, REFTAG_INSTANCE, h.instance->id);
        else SetValue64(&v, h.ref);
        if (g_CollisionListServices.append != nullptr) g_CollisionListServices.append(list, &v);
    }
    RValue_SetReal(&result, double(hits.size()));
}

// ---------------------------------------------------------------------------
// The forms

CInstance* PointCore(const Args& a, int32_t t, CollisionHits* l)
{
    // The point test takes no space, which is why the collision_point functions leave a.space at
    // 0.
    return Collision_FindPoint(a.self, a.x1, a.y1, t, a.precise, a.notme, l);
}
bool PointTile(const Args& a, int64_t ref) { return Tilemap_PointPlace(a.x1, a.y1, ref); }
CInstance* RectCore(const Args& a, int32_t t, CollisionHits* l)
{
    return Collision_FindRectangle(a.self, a.x1, a.y1, a.x2, a.y2, a.space, t, a.precise, a.notme, l);
}
bool RectTile(const Args& a, int64_t ref) { return Tilemap_CollisionRect(a.x1, a.y1, a.x2, a.y2, ref, a.precise); }
CInstance* EllipseCore(const Args& a, int32_t t, CollisionHits* l)
{
    return Collision_FindEllipse(a.self, a.x1, a.y1, a.x2, a.y2, t, a.precise, a.notme, l);
}
bool EllipseTile(const Args& a, int64_t ref)
{
    return Tilemap_CollisionEllipse(a.x1, a.y1, a.x2, a.y2, ref, a.precise);
}
CInstance* LineCore(const Args& a, int32_t t, CollisionHits* l)
{
    return Collision_FindLine(a.self, a.x1, a.y1, a.x2, a.y2, a.space, t, a.precise, a.notme, l);
}
bool LineTile(const Args& a, int64_t ref) { return Tilemap_CollisionLine(a.x1, a.y1, a.x2, a.y2, ref, a.precise); }
CInstance* PositionCore(const Args& a, int32_t t, CollisionHits* l)
{
    // This test has no precise or notme setting, so the instance_position forms call Read with
    // flagsAt -1.
    return Collision_FindPosition(a.x1, a.y1, a.space, t, l);
}
CInstance* PlaceCore(const Args& a, int32_t t, CollisionHits* l)
{
    return Instance_InstancePlace(a.self, a.x1, a.y1, t, l);
}
// The tilemap test needs an instance to place, so a null self is simply no hit.
bool PlaceTile(const Args& a, int64_t ref) { return a.self != nullptr && Tilemap_InstancePlace(a.self, a.x1, a.y1, ref); }

// Reads the leading coordinates (2 or 4 of them) and, unless flagsAt is negative, the precise and
// notme flags, which stand side by side. The space is left at 0 for callers whose test needs one
// to fill in.
Args Read(CInstance* self, int32_t argc, RValue* args, int32_t coords, int32_t flagsAt)
{
    Args a {};
    a.self = AsInstance(self);
    a.x1 = Arg_GetFloat(argc, args, 0);
    a.y1 = Arg_GetFloat(argc, args, 1);
    if (coords == 4) {
        a.x2 = Arg_GetFloat(argc, args, 2);
        a.y2 = Arg_GetFloat(argc, args, 3);
    }
    if (flagsAt >= 0) {
        a.precise = Arg_GetBool(argc, args, flagsAt);
        // Without an instance as self there is nothing to leave out, so notme is dropped.
        a.notme = Arg_GetBool(argc, args, flagsAt + 1) && a.self != nullptr;
    }
    return a;
}

// The calling space: self's, else 0 (the interpreter's frames are not
// reachable from here, and a frame's self is self).
int32_t CallingSpace(CInstance* self) { return SpaceOf(self); }

// Builds the message by joining adjacent literals, so the name must be a string literal and not a
// variable.
#define HANDLE(name) name " being called with handle that isn't a tilemap, instance or object %d\n"
constexpr const char* kSharedHandle = "Collision test being called with handle that isn't a tilemap, instance or object %d\n";

void F_CollisionPoint(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    // The target sits at index 2, between the coordinates and the flags, which therefore start at
    // 3. The list form continues with the list at 5 and ordered at 6.
    const Args a = Read(self, argc, args, 2, 3);
    SingleResult(r, Form {HANDLE("collision_point"), PointCore, PointTile}, a, argc, args, 2);
}
void F_CollisionPointList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const Args a = Read(self, argc, args, 2, 3);
    ListResult(r, Form {HANDLE("collision_point_list"), PointCore, PointTile}, a, argc, args, 2, 5, a.x1, a.y1);
}
void F_CollisionRectangle(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    Args a = Read(self, argc, args, 4, 5);
    a.space = CallingSpace(self);
    SingleResult(r, Form {HANDLE("collision_rectangle"), RectCore, RectTile}, a, argc, args, 4);
}
void F_CollisionRectangleList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    Args a = Read(self, argc, args, 4, 5);
    a.space = CallingSpace(self);
    // Four coordinates move the target to 4, the flags to 5 and 6, and the list to 7. Hits are
    // ordered from the centre of the rectangle.
    ListResult(r, Form {HANDLE("collision_rectangle_list"), RectCore, RectTile}, a, argc, args, 4, 7,
               (a.x1 + a.x2) / 2.0f, (a.y1 + a.y2) / 2.0f);
}
// Turns a centre and radius into the bounding box the ellipse tests take: centre (50, 40) with
// radius 10 becomes (40, 30) to (60, 50). The single radius argument puts the target at 3 and the
// flags at 4 and 5.
Args Circle(CInstance* self, int32_t argc, RValue* args)
{
    Args a {};
    a.self = AsInstance(self);
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1), rad = Arg_GetFloat(argc, args, 2);
    a.x1 = x - rad, a.y1 = y - rad, a.x2 = x + rad, a.y2 = y + rad;
    a.precise = Arg_GetBool(argc, args, 4);
    a.notme = Arg_GetBool(argc, args, 5) && a.self != nullptr;
    return a;
}
void F_CollisionCircle(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const Args a = Circle(self, argc, args);
    SingleResult(r, Form {kSharedHandle, EllipseCore, EllipseTile}, a, argc, args, 3);
}
void F_CollisionCircleList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const Args a = Circle(self, argc, args);
    // The centre is read from the arguments again because Args holds only the box.
    ListResult(r, Form {kSharedHandle, EllipseCore, EllipseTile}, a, argc, args, 3, 6, Arg_GetFloat(argc, args, 0),
               Arg_GetFloat(argc, args, 1));
}
void F_CollisionEllipse(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const Args a = Read(self, argc, args, 4, 5);
    SingleResult(r, Form {kSharedHandle, EllipseCore, EllipseTile}, a, argc, args, 4);
}
void F_CollisionEllipseList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const Args a = Read(self, argc, args, 4, 5);
    ListResult(r, Form {kSharedHandle, EllipseCore, EllipseTile}, a, argc, args, 4, 7, (a.x1 + a.x2) / 2.0f,
               (a.y1 + a.y2) / 2.0f);
}
void F_CollisionLine(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    Args a = Read(self, argc, args, 4, 5);
    a.space = CallingSpace(self);
    SingleResult(r, Form {HANDLE("collision_line"), LineCore, LineTile}, a, argc, args, 4);
}
void F_CollisionLineList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    Args a = Read(self, argc, args, 4, 5);
    a.space = CallingSpace(self);
    // Line hits are ordered from the line's first end, not from its middle as for rectangles and
    // ellipses.
    ListResult(r, Form {HANDLE("collision_line_list"), LineCore, LineTile}, a, argc, args, 4, 7, a.x1, a.y1);
}
void F_InstancePosition(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    Args a = Read(self, argc, args, 2, -1);
    a.space = CallingSpace(self);
    // Instance_position shares the tilemap test of collision_point, as a tilemap is tested at the
    // same single point.
    SingleResult(r, Form {HANDLE("instance_position"), PositionCore, PointTile}, a, argc, args, 2);
}
void F_InstancePositionList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    Args a = Read(self, argc, args, 2, -1);
    a.space = CallingSpace(self);
    ListResult(r, Form {HANDLE("instance_position_list"), PositionCore, PointTile}, a, argc, args, 2, 3, a.x1, a.y1);
}
void F_InstancePlace(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    SetInstance(r, kNoone);
    if (argc < 3) return;
    // Goes straight to Instance_PlaceMeeting, which already returns a packed reference for either
    // an instance or a tilemap, so no Form is needed. A self that is not an instance gives -1 and
    // leaves noone.
    const int64_t hit = Instance_PlaceMeeting(AsInstance(self), Arg_GetFloat(argc, args, 0),
                                              Arg_GetFloat(argc, args, 1), &args[2]);
    if (hit >= 0) SetValue64(&r, hit);
}
void F_InstancePlaceList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    Args a = Read(self, argc, args, 2, -1);
    // PlaceCore has to place self, so this form stops with an error here, whereas instance_place
    // quietly returns noone.
    if (a.self == nullptr) {
        VM_Error("current self is not an instance");
        return;
    }
    ListResult(r, Form {HANDLE("instance_place_list"), PlaceCore, PlaceTile}, a, argc, args, 2, 3, a.x1, a.y1);
}

// ---------------------------------------------------------------------------
// Instance queries

bool LiveInstance(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_INSTANCE && Collision_IsLive(static_cast<CInstance*>(o));
}

// Returns the n-th live instance of the target, counted from 0. Instances that are not live are
// skipped without being counted, so with the first of three dead, n = 0 gives the second. A
// negative n, or one past the end, gives noone.
void F_InstanceFind(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    SetInstance(r, kNoone);
    const int32_t target = Arg_GetInt32(argc, args, 0);
    const int32_t n = Arg_GetInt32(argc, args, 1);
    if (n < 0) return;
    CInstanceIterator it;
    it.Init(target, self, other, false);
    int32_t count = 0;
    for (CScriptObject* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
        if (!LiveInstance(o)) continue;
        if (count++ == n) {
            SetInstance(r, static_cast<CInstance*>(o)->id);
            return;
        }
    }
}

void F_InstanceExists(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    RValue_SetReal(&r, 0.0);
    if (argc < 1) return;
    const RValue* v = &args[0];
    int32_t target;
    // Reduces the argument to a number for the iterator. Kinds that cannot name an instance, such
    // as undefined, arrays or references with another tag, answer 0 without an error.
    switch (RValue_GetKind(v)) {
    case VALUE_OBJECT:
        if (v->obj == nullptr || v->obj->objectKind != OBJECT_KIND_INSTANCE) return;
        // Holding an instance value does not prove the instance is still there, so its id is
        // looked up again and checked like any other target.
        target = static_cast<CInstance*>(v->obj)->id;
        break;
    case VALUE_REF: {
        const uint32_t tag = uint32_t(uint64_t(v->v64) >> 32);
        if (tag != REFTAG_INSTANCE && tag != REFTAG_OBJECT) return;
        target = int32_t(uint32_t(v->v64));
        break;
    }
    case VALUE_UNDEFINED:
    case VALUE_ARRAY:
        return;
    default:
        target = Arg_GetInt32(argc, args, 0);
    }
    CInstanceIterator it;
    it.Init(target, self, other, false);
    for (CScriptObject* o = it.Current(); o != nullptr; it.Next(), o = it.Current())
        if (LiveInstance(o)) {
            RValue_SetReal(&r, 1.0);
            return;
        }
}

void F_InstanceNumber(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t target = Arg_GetInt32(argc, args, 0);
    int32_t n;
    // Collision_CountInstances receives only the target and cannot know self or other, so -1 and
    // -2 are answered here with 1 or 0.
    if (target == -1 || target == -2) {
        CInstance* i = AsInstance(target == -1 ? self : other);
        n = i != nullptr && Collision_IsLive(i) ? 1 : 0;
    } else {
        n = Collision_CountInstances(target);
    }
    RValue_SetReal(&r, double(n));
}

// Linear search by squared distance over live instances. The comparisons are strict, so of several
// at the same distance the first one met is kept.
void NearestOrFurthest(RValue& r, int32_t argc, RValue* args, bool furthest)
{
    SetInstance(r, kNoone);
    if (g_RoomInstances == nullptr) return;
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    const int32_t target = Arg_GetInt32(argc, args, 2);
    // Starting at -1 lets an instance at distance 0 still win as the furthest; the largest float
    // does the like for the nearest.
    float best = furthest ? -1.0f : 3.4028235e38f;
    CInstance* kept = nullptr;
    auto consider = [&](CInstance* c) {
        if (c == nullptr || !Collision_IsLive(c)) return;
        const float dx = c->x - x, dy = c->y - y;
        const float d = dx * dx + dy * dy;
        if (furthest ? d > best : d < best) {
            best = d;
            kept = c;
        }
    };
    // Takes -3 (the room's active list) or an object index from 0 to 99999. Other targets,
    // instance ids among them, match nothing and leave noone.
    if (target == -3) {
        for (CInstance* c = g_RoomInstances->active.first; c != nullptr; c = c->next) consider(c);
    } else if (target >= 0 && target < 100000) {
        if (CObject* o = Object_Find(target))
            for (ObjectInstanceNode* n = o->allInstances.first; n != nullptr; n = n->next) consider(n->instance);
    }
    if (kept != nullptr) SetInstance(r, kept->id);
}
void F_InstanceNearest(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    NearestOrFurthest(r, argc, args, false);
}
void F_InstanceFurthest(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    NearestOrFurthest(r, argc, args, true);
}

// ---------------------------------------------------------------------------
// Placement and collision-aware moves

// The number written back into a plain-number target: -1 self's id, -2
// other's id.
void WriteBackTarget(RValue* v, CInstance* self, CInstance* other)
{
    if (RValue_GetKind(v) != VALUE_REAL) return;
    // This has to happen before Instance_PlaceMeeting, which is given self but not other and so
    // could not resolve -2. Other numbers are written back in their integer form.
    int32_t t = RValue_ToInt32(v);
    if (t == -1 && AsInstance(self) != nullptr) t = AsInstance(self)->id;
    else if (t == -2 && AsInstance(other) != nullptr) t = AsInstance(other)->id;
    RValue_SetReal(v, double(t));
}

void F_PlaceFree(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    RValue_SetReal(&r, Instance_PlaceFree(AsInstance(self), x, y) ? 1.0 : 0.0);
}

void F_PlaceEmpty(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    bool empty;
    // The form depends on the argument count: exactly three tests against the given target, fewer
    // tests against everything Instance_PlaceEmpty considers, and more than three answers 0.
    if (argc == 3) empty = Instance_PlaceMeeting(AsInstance(self), x, y, &args[2]) < 0;
    else if (argc < 3) empty = Instance_PlaceEmpty(AsInstance(self), x, y);
    else empty = false;
    RValue_SetReal(&r, empty ? 1.0 : 0.0);
}

void F_PlaceMeeting(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    RValue_SetReal(&r, 0.0);
    if (argc < 3) return;
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    WriteBackTarget(&args[2], self, other);
    // Outside an instance nothing can be placed: nothing is met.
    if (AsInstance(self) == nullptr) return;
    RValue_SetReal(&r, Instance_PlaceMeeting(AsInstance(self), x, y, &args[2]) >= 0 ? 1.0 : 0.0);
}

// Turns a distance into a number of unit steps. Zero or less means 1000; otherwise it is rounded,
// so 2.5 gives 2 steps and 0.5 gives none.
int32_t UnitSteps(float maxdist)
{
    if (maxdist <= 0.0f) return 1000;
    return std::min(SaturateInt(RoundEven(maxdist)), kMaxUnitSteps);
}

// One unit along a direction in degrees. The sine is negated because y grows downwards: direction
// 90 gives about (0, -1), which is up.
void UnitStep(float direction, float* cx, float* cy)
{
    const float a = direction * kPi / 180.0f;
    *cx = std::cos(a);
    *cy = -std::sin(a);
}

// move_contact walks unit steps while the next place is clear; move_outside
// steps until the current place is clear. Both start only when the current
// place is (respectively is not) clear.
void MoveByUnitSteps(CInstance* self, int32_t argc, RValue* args, bool all, bool outside)
{
    CInstance* me = AsInstance(self);
    if (me == nullptr) {
        VM_Error("current self is not an instance");
        return;
    }
    float cx, cy;
    UnitStep(Arg_GetFloat(argc, args, 0), &cx, &cy);
    const int32_t steps = UnitSteps(Arg_GetFloat(argc, args, 1));
    // The "all" functions must clear what Instance_PlaceEmpty tests, the "solid" ones what
    // Instance_PlaceFree tests.
    auto clear = [&](float x, float y) { return all ? Instance_PlaceEmpty(me, x, y) : Instance_PlaceFree(me, x, y); };
    // One test serves both modes: contact returns when the start is not clear, outside when it is
    // clear already.
    if (clear(me->x, me->y) == outside) return;
    for (int32_t i = 0; i < steps; ++i) {
        const float nx = me->x + cx, ny = me->y + cy;
        if (outside) {
            // Moving comes before testing here, so when the steps run out self stays at the last
            // place tried, clear or not.
            me->SetPosition(nx, ny);
            if (clear(me->x, me->y)) break;
        } else {
            // Testing comes before moving, so self stops at the last clear place and does not
            // enter the obstacle.
            if (!clear(nx, ny)) break;
            me->SetPosition(nx, ny);
        }
    }
}

void MoveContact(CInstance* self, int32_t argc, RValue* args, bool all) { MoveByUnitSteps(self, argc, args, all, false); }
void MoveOutside(CInstance* self, int32_t argc, RValue* args, bool all) { MoveByUnitSteps(self, argc, args, all, true); }

void F_MoveContactSolid(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    MoveContact(self, argc, args, false);
}
void F_MoveContactAll(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    MoveContact(self, argc, args, true);
}
void F_MoveOutsideSolid(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    MoveOutside(self, argc, args, false);
}
void F_MoveOutsideAll(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    MoveOutside(self, argc, args, true);
}

void Reverse(CInstance* me, bool horizontal)
{
    float& v = horizontal ? me->hspeed : me->vspeed;
    const float before = v;
    v = -v;
    // A speed of 0 becomes -0, which compares equal, so a resting axis does not trigger a
    // recompute.
    if (v != before) me->ComputeSpeedDirection();
}

// Turns self's motion away from what blocks it. The advanced form searches directions in steps of
// 10 degrees; the plain form flips hspeed, vspeed or both.
void Bounce(CInstance* me, bool advanced, bool all)
{
    auto test = [&](float x, float y) { return all ? Instance_PlaceEmpty(me, x, y) : Instance_PlaceFree(me, x, y); };
    bool hit = false;
    if (!test(me->x, me->y)) {
        // Self already overlaps something, so it goes back to its previous position and the probes
        // start from there.
        me->SetPosition(me->xprevious, me->yprevious);
        hit = true;
    }
    const float x0 = me->x, y0 = me->y;
    if (advanced) {
        // Rounds to the nearest ten degrees: 274 becomes 270.
        const float base = RoundEven(me->direction / 10.0f) * 10.0f;
        const float speed = me->speed;
        auto probe = [&](float deg) {
            const float a = deg * kPi / 180.0f;
            return test(x0 + std::cos(a) * speed, y0 - std::sin(a) * speed);
        };
        // These ends stand when no probe on a side is clear. With both left, the formula below
        // gives base + 180, a straight reversal.
        float a = base - 350.0f, b = base + 350.0f;
        // Thirty-five steps of 10 degrees reach each other multiple of ten once, without returning
        // to base. The first clear one on this side becomes a, and on the other side b.
        for (int32_t k = 1; k <= 35; ++k) {
            const float d = base - 10.0f * float(k);
            if (probe(d)) {
                a = d;
                break;
            }
            hit = true;
        }
        bool freeB = false;
        for (int32_t k = 1; k <= 35; ++k) {
            const float d = base + 10.0f * float(k);
            if (probe(d)) {
                b = d;
                freeB = true;
                break;
            }
            hit = true;
        }
        // Nothing was overlapped and both neighbouring directions are clear, so there is nothing
        // to bounce off and the direction stays.
        if (freeB && !hit) return;
        // Mirrors the motion about the clear gap. Falling at 300 onto a flat floor with a = 180
        // and b = 360 gives 180 + 360 + 180 - 300 = 420, so 60: the same slant, now upwards.
        float dir = std::fmod(a + b + 180.0f - base, 360.0f);
        // fmod keeps the sign of its input, so a negative result is brought back into 0 to 360.
        if (dir < 0.0f) dir += 360.0f;
        me->direction = dir;
        me->ComputeHVSpeed();
        return;
    }
    const bool h = test(x0 + me->hspeed, y0);
    const bool v = test(x0, y0 + me->vspeed);
    const bool d = test(x0 + me->hspeed, y0 + me->vspeed);
    // Both axes flip when each is blocked alone, and also when each is clear alone but the
    // combined move is not, which is hitting a corner head on.
    if ((!h && !v) || (h && v && !d)) {
        Reverse(me, true);
        Reverse(me, false);
    } else if (!h) {
        Reverse(me, true);
    } else if (!v) {
        Reverse(me, false);
    }
}

void F_MoveBounceSolid(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const bool advanced = Arg_GetBool(argc, args, 0);
    if (AsInstance(self) == nullptr) {
        VM_Error("current self is not an instance");
        return;
    }
    Bounce(AsInstance(self), advanced, false);
}
void F_MoveBounceAll(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const bool advanced = Arg_GetBool(argc, args, 0);
    if (AsInstance(self) == nullptr) {
        VM_Error("current self is not an instance");
        return;
    }
    Bounce(AsInstance(self), advanced, true);
}

// An argument passed as undefined counts as left out, which lets a script skip one and still give
// a later one.
bool Given(int32_t argc, const RValue* args, int32_t i)
{
    return argc > i && RValue_GetKind(&args[i]) != VALUE_UNDEFINED;
}

// Moves self by (dx, dy) in n steps, sliding around what it meets, and returns an array of the
// references met, each once and in the order first met.
void F_MoveAndCollide(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    CInstance* me = AsInstance(self);
    if (me == nullptr) {
        VM_Error("Error:: move_and_collide::current self is not an instance");
        return;
    }
    // The array is made before the early returns below, so those calls return an empty array.
    RefArray* out = Array_NewResult(r, 0);
    const float dx = Arg_GetFloat(argc, args, 0), dy = Arg_GetFloat(argc, args, 1);
    int32_t n = 4;
    // A zero offset pair means no slide direction was chosen; a negative maximum means no limit on
    // that axis.
    float xoff = 0.0f, yoff = 0.0f, maxX = -1.0f, maxY = -1.0f;
    if (argc >= 4 && Given(argc, args, 3)) n = Arg_GetInt32(argc, args, 3);
    // The offsets count only as a pair, as do the limits below: with just five arguments, the
    // fourth index is ignored.
    if (argc >= 6) {
        if (Given(argc, args, 4)) xoff = Arg_GetFloat(argc, args, 4);
        if (Given(argc, args, 5)) yoff = Arg_GetFloat(argc, args, 5);
    }
    if (argc >= 8) {
        if (Given(argc, args, 6)) maxX = Arg_GetFloat(argc, args, 6);
        if (Given(argc, args, 7)) maxY = Arg_GetFloat(argc, args, 7);
    }
    if (argc < 3) return;
    RValue* target = &args[2];
    if (RValue_GetKind(target) == VALUE_REAL) {
        const int32_t t = RValue_ToInt32(target);
        if (t == -1) RValue_SetReal(target, double(me->id));
        else if (t == -2 && AsInstance(other) != nullptr) RValue_SetReal(target, double(AsInstance(other)->id));
        else if (t == kNoone) return;
    }
    const float x0 = me->x, y0 = me->y;
    // A self that already overlaps the target does not move at all, and what it overlaps is not
    // reported.
    if (Instance_PlaceMeeting(me, x0, y0, target) >= 0) return;
    // Limits the total travel from the start, not the single step: from x 100 with a maximum of 5,
    // candidates stay within 95 to 105.
    auto clampX = [&](float v) {
        if (!(maxX >= 0.0f)) return v;
        const float lo = x0 - maxX, hi = x0 + maxX;
        return v < lo ? lo : std::min(v, hi);
    };
    auto clampY = [&](float v) {
        if (!(maxY >= 0.0f)) return v;
        const float lo = y0 - maxY, hi = y0 + maxY;
        return v < lo ? lo : std::min(v, hi);
    };
    // Besides skipping a pointless move, this keeps length above zero for the divisions below.
    if (std::fabs(dx) < 1e-5f && std::fabs(dy) < 1e-5f) return;
    const bool slideGiven = !(xoff == 0.0f && yoff == 0.0f);
    float sx = 0.0f, sy = 0.0f;
    // The offset is scaled to length 1, so only its direction matters.
    if (slideGiven) {
        const float len = std::sqrt(xoff * xoff + yoff * yoff);
        sx = xoff / len, sy = yoff / len;
    }
    const float length = std::sqrt(dx * dx + dy * dy);
    const float ux = dx / length, uy = dy / length;
    // Must stay ahead of the division by n.
    if (n <= 0) return;
    const float step = length / float(n);
    float remaining = length;
    std::vector<int64_t> met;
    auto record = [&](int64_t hit) {
        // Negative means no hit. The search through met keeps an obstacle struck by several
        // candidates from being listed again.
        if (hit < 0 || std::find(met.begin(), met.end(), hit) != met.end()) return;
        met.push_back(hit);
        RValue v;
        SetValue64(&v, hit);
        Array_PushValue(out, &v);
    };
    // Tries a candidate; true when self moved there.
    auto tryAt = [&](float cx, float cy) {
        // The limits apply before the test, so the place tested is exactly the place self is moved
        // to.
        cx = clampX(cx), cy = clampY(cy);
        const int64_t hit = Instance_PlaceMeeting(me, cx, cy, target);
        if (hit < 0) {
            me->SetPosition(cx, cy);
            return true;
        }
        record(hit);
        return false;
    };
    // One over the square root of two. It makes the first diagonal slide as long as a straight
    // step.
    constexpr float k = 0.70710677f;
    for (int32_t i = 0; i < n; ++i) {
        float s = step;
        // The last step takes only what is left. Slides can use up more than one step's worth, so
        // nothing may remain before n steps are done.
        if (step > remaining) {
            if (remaining <= 0.0f) break;
            s = remaining;
        }
        if (tryAt(me->x + s * ux, me->y + s * uy)) {
            remaining -= s;
            continue;
        }
        bool slid = false;
        // Tries ever steeper slides, with fewer tries the later the step: with n = 4, the first
        // step may try four and the last one only one.
        for (int32_t j = 1; j <= n - i && !slid; ++j) {
            const float fj = float(j);
            if (!slideGiven) {
                // Without a given offset, both sides across the motion are tried. For a step of 2
                // along x, j = 1 tries (1.41, -1.41) and then (1.41, 1.41), and j = 2 tries (1.41,
                // -2.83) and (1.41, 2.83).
                slid = tryAt(me->x + (ux + fj * uy) * k * s, me->y + (uy - fj * ux) * k * s) ||
                       tryAt(me->x + (ux - fj * uy) * k * s, me->y + (uy + fj * ux) * k * s);
            } else {
                slid = tryAt(me->x + (ux + fj * sx) * k * s, me->y + (uy + fj * sy) * k * s);
            }
            // A wider slide costs more of the distance: j = 2 with a step of 2 takes 4, which can
            // end the move early.
            if (slid) remaining -= fj * s;
        }
        if (!slid) break;
    }
}

} // namespace

// Tests self at (x, y) against a number, a reference or an array of these, and returns the packed
// reference of the first hit or -1. Callers tell a hit by its not being negative, so reference
// tags must leave the top bit clear.
int64_t Instance_PlaceMeeting(CInstance* self, float x, float y, const RValue* target)
{
    if (self == nullptr) return -1;
    auto number = [&](const RValue* v) -> int64_t {
        CInstance* c = Instance_InstancePlace(self, x, y, Arg_GetInt32(1, v, 0), nullptr);
        return c != nullptr ? InstanceRef(c) : -1;
    };
    auto one = [&](const RValue* v) -> int64_t {
        if (IsTilemapRef(v)) return Tilemap_InstancePlace(self, x, y, v->v64) ? v->v64 : -1;
        if (RValue_GetKind(v) == VALUE_REF) {
            const uint32_t tag = uint32_t(uint64_t(v->v64) >> 32);
            if (tag != REFTAG_OBJECT && tag != REFTAG_INSTANCE) {
                VM_Error(kSharedHandle, int32_t(tag));
                return -1;
            }
        }
        return number(v);
    };
    if (RValue_GetKind(target) == VALUE_ARRAY) {
        const RefArray* arr = target->arr;
        // Elements are tried in order and the first hit ends the walk; a null or empty array gives
        // -1.
        for (int32_t i = 0; arr != nullptr && i < arr->length; ++i)
            if (const int64_t hit = one(&arr->elements[i]); hit >= 0) return hit;
        return -1;
    }
    return one(target);
}

// Must run before scripts can call these by name. Place_empty is added with 2 yet handles a third
// argument, and move_and_collide with 5 yet reads up to eight, so both go by argc and not by the
// number given here.
void CollisionBuiltins_Register()
{
    Function_Add("place_free", F_PlaceFree, 2);
    Function_Add("place_empty", F_PlaceEmpty, 2);
    Function_Add("place_meeting", F_PlaceMeeting, 3);
    Function_Add("move_contact_solid", F_MoveContactSolid, 2);
    Function_Add("move_contact_all", F_MoveContactAll, 2);
    Function_Add("move_outside_solid", F_MoveOutsideSolid, 2);
    Function_Add("move_outside_all", F_MoveOutsideAll, 2);
    Function_Add("move_and_collide", F_MoveAndCollide, 5);
    Function_Add("move_bounce_solid", F_MoveBounceSolid, 1);
    Function_Add("move_bounce_all", F_MoveBounceAll, 1);
    Function_Add("collision_point", F_CollisionPoint, 5);
    Function_Add("collision_point_list", F_CollisionPointList, 7);
    Function_Add("collision_rectangle", F_CollisionRectangle, 7);
    Function_Add("collision_rectangle_list", F_CollisionRectangleList, 9);
    Function_Add("collision_circle", F_CollisionCircle, 6);
    Function_Add("collision_circle_list", F_CollisionCircleList, 8);
    Function_Add("collision_ellipse", F_CollisionEllipse, 7);
    Function_Add("collision_ellipse_list", F_CollisionEllipseList, 9);
    Function_Add("collision_line", F_CollisionLine, 7);
    Function_Add("collision_line_list", F_CollisionLineList, 9);
    Function_Add("instance_find", F_InstanceFind, 2);
    Function_Add("instance_exists", F_InstanceExists, 1);
    Function_Add("instance_number", F_InstanceNumber, 1);
    Function_Add("instance_position", F_InstancePosition, 3);
    Function_Add("instance_position_list", F_InstancePositionList, 5);
    Function_Add("instance_nearest", F_InstanceNearest, 3);
    Function_Add("instance_furthest", F_InstanceFurthest, 3);
    Function_Add("instance_place", F_InstancePlace, 3);
    Function_Add("instance_place_list", F_InstancePlaceList, 5);
}
