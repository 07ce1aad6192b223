/*
 * Implements the built-in variables that scripts read and write on an instance, from position and
 * sprite to paths, layers and physics. Variable_BuiltIn_InitInstance ties each name to a getter
 * and, where the name can be written, a setter; a name is known only after it has run. Most
 * handlers come from macros that supply the signature and the instance check. Getters fill an
 * RValue, while setters convert one and then either store a field or call the CInstance method
 * that keeps dependent state in step. A few values come from globals, and layer work goes through
 * a table of function pointers.
 */
#include "game/collision/CollisionWorld.h"
#include "game/InstanceVariables.h"

#include <cmath>
#include <cstddef>

#include "game/Instance.h"
#include "game/Object.h"
#include "game/Sprite.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/Opcodes.h"
#include "vm/RValue.h"
#include "vm/RValueConvert.h"
#include "vm/Variable.h"

// Served to scripts unscaled as delta_time; the conversion to double there is exact up to 2 to the
// power 53.
int64_t g_DeltaTimeMicros = 0;
// The value -1 stands for no map: until someone sets these two, async_load and event_data yield a
// map reference of -1.
int32_t g_AsyncLoadMap = -1;
int32_t g_EventDataMap = -1;
int32_t g_DisplayAAMask = 0;
// The pointers start as null, and each use in this file tests a pointer before calling it, so
// instances work without layer services: depth is then just a field and layer reads as -1.
InstanceLayerServices g_InstanceLayerServices = {nullptr, nullptr, nullptr, nullptr};

namespace {

// Type tags for references. A variable has to use the same tag in its getter and its setter, as
// sprite_index and mask_index do with REF_SPRITE, or a value read from it could not be assigned
// back.
constexpr uint32_t REF_SPRITE = 0x1000001;
constexpr uint32_t REF_PATH = 0x1000004;
constexpr uint32_t REF_TIMELINE = 0x1000007;
constexpr uint32_t REF_DS_MAP = 0x2000002;
constexpr uint32_t REF_LAYER = 0x8000006;

// Getters reached without an instance (a built-in push whose self is some
// other object) yield undefined.
inline bool IsInstance(const CInstance* self)
{
    // Self may really be some other kind of script object, so only its header is read here. No
    // CInstance field may be touched before this test has passed.
    return self != nullptr && reinterpret_cast<const CScriptObject*>(self)->objectKind == OBJECT_KIND_INSTANCE;
}

inline double Real(const RValue* v) { return RValue_GetReal(v); }
// Narrows to float, so a script can read back a slightly different number: 0.1 returns as about
// 0.10000000149.
inline float Single(const RValue* v) { return static_cast<float>(Real(v)); }
// True for whatever does not round to zero, negative numbers included. In the default rounding
// mode halves go to the even neighbour: 0.5 is false, 0.6 and -1 are true.
inline bool RoundingFlag(const RValue* v) { return std::nearbyint(Single(v)) != 0.0f; }
// Differs from RoundingFlag for negative numbers: -1 is false here and true there. It also rounds
// the double itself, without narrowing it first.
inline bool ThresholdFlag(const RValue* v) { return std::nearbyint(Real(v)) > 0.5; }
// Rounds to nearest with halves to even in the default mode: 2.5 gives 2 and 3.5 gives 4.
inline int32_t RoundedInt(const RValue* v) { return static_cast<int32_t>(std::nearbyint(Single(v))); }
inline void Flag(CInstance* self, uint32_t bit, bool on)
{
    if (on) self->instanceFlags |= bit;
    else self->instanceFlags &= ~bit;
}
inline void FlagReal(RValue* result, const CInstance* self, uint32_t bit)
{
    RValue_SetReal(result, (self->instanceFlags & bit) ? 1.0 : 0.0);
}

// The parameter names matter: the macros below refer to self, index, result and value, so a
// handler body must use these names as well.
#define GETTER(name) bool name(CInstance* self, int32_t index, RValue* result)
#define SETTER(name) bool name(CInstance* self, int32_t index, RValue* value)
// Returns from the enclosing getter, so it must stand before the first use of an instance field. A
// non-instance is no failure for a getter: the result is undefined and the return value true.
#define NEED_INSTANCE()                                                                                                \
    do {                                                                                                               \
        (void)index;                                                                                                   \
        if (!IsInstance(self)) {                                                                                       \
            RValue_SetUndefined(result);                                                                               \
            return true;                                                                                               \
        }                                                                                                              \
    } while (0)
// The setter's counterpart returns false instead, with nothing written.
#define NEED_INSTANCE_SET()                                                                                            \
    do {                                                                                                               \
        (void)index;                                                                                                   \
        if (!IsInstance(self)) return false;                                                                           \
    } while (0)

#define FLOAT_FIELD_GET(name, field)                                                                                   \
    GETTER(name)                                                                                                       \
    {                                                                                                                  \
        NEED_INSTANCE();                                                                                               \
        RValue_SetReal(result, self->field);                                                                           \
        return true;                                                                                                   \
    }
// Fits only fields from which nothing else is derived, since it stores the number and does no
// more. A field with dependents needs a setter of its own, as hspeed and image_alpha have.
#define FLOAT_FIELD_SET(name, field)                                                                                   \
    SETTER(name)                                                                                                       \
    {                                                                                                                  \
        NEED_INSTANCE_SET();                                                                                           \
        self->field = Single(value);                                                                                   \
        return true;                                                                                                   \
    }

// Position and motion -----------------------------------------------------

FLOAT_FIELD_GET(GetX, x)
FLOAT_FIELD_GET(GetY, y)
SETTER(SetX)
{
    NEED_INSTANCE_SET();
    // Goes through SetPosition with the other coordinate unchanged, because the bounding box
    // depends on the position and has to be marked dirty.
    self->SetPosition(Single(value), self->y);
    return true;
}
SETTER(SetY)
{
    NEED_INSTANCE_SET();
    self->SetPosition(self->x, Single(value));
    return true;
}
// Of the fields below, hspeed, vspeed, direction and speed get just a getter from the macros. They
// describe one motion in two forms, so their setters are written out to keep both forms in step.
FLOAT_FIELD_GET(GetXPrevious, xprevious)
FLOAT_FIELD_SET(SetXPrevious, xprevious)
FLOAT_FIELD_GET(GetYPrevious, yprevious)
FLOAT_FIELD_SET(SetYPrevious, yprevious)
FLOAT_FIELD_GET(GetXStart, xstart)
FLOAT_FIELD_SET(SetXStart, xstart)
FLOAT_FIELD_GET(GetYStart, ystart)
FLOAT_FIELD_SET(SetYStart, ystart)
FLOAT_FIELD_GET(GetHSpeed, hspeed)
FLOAT_FIELD_GET(GetVSpeed, vspeed)
FLOAT_FIELD_GET(GetDirection, direction)
FLOAT_FIELD_GET(GetSpeed, speed)
FLOAT_FIELD_GET(GetFriction, friction)
FLOAT_FIELD_SET(SetFriction, friction)
FLOAT_FIELD_GET(GetGravity, gravity)
FLOAT_FIELD_SET(SetGravity, gravity)
FLOAT_FIELD_GET(GetGravityDirection, gravityDirection)
FLOAT_FIELD_SET(SetGravityDirection, gravityDirection)

// A NaN on either side counts as different: only an exact match is skipped.
inline bool Same(float a, float b) { return a == b; }

SETTER(SetHSpeed)
{
    NEED_INSTANCE_SET();
    const float v = Single(value);
    // Writing the value already held returns before the recompute, which leaves speed and
    // direction exactly as they were.
    if (Same(v, self->hspeed)) return true;
    self->hspeed = v;
    self->ComputeSpeedDirection();
    return true;
}
SETTER(SetVSpeed)
{
    NEED_INSTANCE_SET();
    const float v = Single(value);
    if (Same(v, self->vspeed)) return true;
    // The component is stored first, because ComputeSpeedDirection works from the fields.
    self->vspeed = v;
    self->ComputeSpeedDirection();
    return true;
}
SETTER(SetSpeed)
{
    NEED_INSTANCE_SET();
    const float v = Single(value);
    if (Same(v, self->speed)) return true;
    self->speed = v;
    // The other way round from SetHSpeed: here speed is the given value and the two components
    // follow from it and the direction.
    self->ComputeHVSpeed();
    return true;
}
SETTER(SetDirection)
{
    NEED_INSTANCE_SET();
    // There is no test for an equal value here, so each write reaches the instance's own method.
    self->SetDirection(Single(value));
    return true;
}

// Identity, flags and depth -----------------------------------------------

GETTER(GetInCollisionTree)
{
    NEED_INSTANCE();
    FlagReal(result, self, IF_IN_COLLISION_TREE);
    return true;
}
GETTER(GetObjectIndex)
{
    NEED_INSTANCE();
    // Yields a tagged object reference and not a plain number; id does the same with the instance
    // tag.
    RValue_SetRef(result, REFTAG_OBJECT, self->objectIndex);
    return true;
}
GETTER(GetId)
{
    (void)index;
    // The common instance check is not used because non-instances get two different answers: an
    // object whose class name is "Object" reads as -1, while null and the rest read as undefined.
    const auto* object = reinterpret_cast<const CScriptObject*>(self);
    if (!IsInstance(self)) {
        if (object != nullptr && object->className != nullptr && strcmp(object->className, "Object") == 0)
            RValue_SetReal(result, -1.0);
        else
            RValue_SetUndefined(result);
        return true;
    }
    RValue_SetRef(result, REFTAG_INSTANCE, self->id);
    return true;
}
// An index outside 0 to 11 falls back to alarm 0, which keeps the array access in range: alarm[12]
// and alarm[-1] both read and write alarm[0].
inline int32_t AlarmIndex(int32_t index) { return index >= 0 && index < 12 ? index : 0; }
GETTER(GetAlarm)
{
    if (!IsInstance(self)) {
        RValue_SetUndefined(result);
        return true;
    }
    RValue_SetReal(result, self->alarm[AlarmIndex(index)]);
    return true;
}
SETTER(SetAlarm)
{
    if (!IsInstance(self)) return false;
    // Drops the fraction towards zero, unlike the rounding setters: 2.9 stores 2 and -0.5 stores
    // 0.
    self->alarm[AlarmIndex(index)] = Double_ToInt32(std::trunc(Real(value)));
    return true;
}
GETTER(GetSolid)
{
    NEED_INSTANCE();
    FlagReal(result, self, IF_SOLID);
    return true;
}
SETTER(SetSolid)
{
    NEED_INSTANCE_SET();
    if (RoundingFlag(value)) {
        self->instanceFlags |= IF_SOLID;
        // A newly solid instance has its box marked dirty so that the collision code looks at it
        // again.
        self->MarkBBoxDirty();
    } else {
        self->instanceFlags &= ~IF_SOLID;
        const CObject* o = self->object;
        // Solidity is one of several reasons to be known to the collision world. The instance is
        // taken out only if not everything is a target and its object has neither collision flag;
        // an instance without an object counts as having neither.
        if (!Collision_AllTargets() && !(o && (o->flags & (OF_COLLISION_EVENTS | OF_COLLISION_TARGET))))
            Collision_RemoveInstance(self);
    }
    return true;
}
GETTER(GetVisible)
{
    NEED_INSTANCE();
    FlagReal(result, self, IF_VISIBLE);
    return true;
}
SETTER(SetVisible)
{
    NEED_INSTANCE_SET();
    // With RoundingFlag, 0.4 hides the instance while 1 and -1 both show it.
    Flag(self, IF_VISIBLE, RoundingFlag(value));
    return true;
}
GETTER(GetManaged)
{
    NEED_INSTANCE();
    FlagReal(result, self, IF_MANAGED);
    return true;
}
GETTER(GetCollisionSpace)
{
    NEED_INSTANCE();
    RValue_SetReal(result, self->CollisionSpace());
    return true;
}
GETTER(GetPersistent)
{
    NEED_INSTANCE();
    FlagReal(result, self, IF_PERSISTENT);
    return true;
}
SETTER(SetPersistent)
{
    NEED_INSTANCE_SET();
    Flag(self, IF_PERSISTENT, RoundingFlag(value));
    return true;
}
FLOAT_FIELD_GET(GetDepth, depth)
SETTER(SetDepth)
{
    NEED_INSTANCE_SET();
    // On a UI layer the write raises an error and the depth stays as it was.
    if (self->instanceFlags & IF_ON_UI_LAYER) {
        VM_Error("Can't set depth on instance on ui layers");
        return true;
    }
    const float v = Single(value);
    // An equal depth returns early, so repeating the same assignment every step queues nothing.
    if (Same(v, self->depth)) return true;
    // The field is set before the hook runs, so the hook finds the new depth in the instance. Any
    // reordering is left to the hook; this setter does not touch the layers itself.
    self->depth = v;
    if (g_InstanceLayerServices.queueDepthChange != nullptr) g_InstanceLayerServices.queueDepthChange(self);
    return true;
}

// Bounding box --------------------------------------------------------------

#define BBOX_GET(name, edge)                                                                                           \
    GETTER(name)                                                                                                       \
    {                                                                                                                  \
        NEED_INSTANCE();                                                                                               \
        RValue_SetReal(result, self->GetBBox()[edge]);                                                                 \
        return true;                                                                                                   \
    }
// The box array is ordered left, top, right, bottom, which is why right is edge 2 and top is edge
// 1.
BBOX_GET(GetBBoxLeft, 0)
BBOX_GET(GetBBoxRight, 2)
BBOX_GET(GetBBoxTop, 1)
BBOX_GET(GetBBoxBottom, 3)

// Sprite and image ----------------------------------------------------------

GETTER(GetSpriteIndex)
{
    NEED_INSTANCE();
    RValue_SetRef(result, REF_SPRITE, self->spriteIndex);
    return true;
}
SETTER(SetSpriteIndex)
{
    NEED_INSTANCE_SET();
    // A setter has a single value, so it is passed as an argument list of length one, read at
    // position 0. The other Arg_ calls in this file work the same way.
    self->SetSpriteIndex(Arg_GetRef(1, value, 0, REF_SPRITE, false));
    return true;
}
GETTER(GetImageIndex)
{
    NEED_INSTANCE();
    // Asks the method and not the imageIndex field, which is only part of the state: the setter
    // below also has a wrap offset to reset.
    RValue_SetReal(result, self->GetImageIndex());
    return true;
}
SETTER(SetImageIndex)
{
    NEED_INSTANCE_SET();
    self->imageIndex = Single(value);
    // The offset belongs to the previous index. Left in place it would carry over to the index
    // just assigned, so both setters that write imageIndex clear it.
    self->animationWrapOffset = 0.0f;
    return true;
}
GETTER(GetImageSingle)
{
    NEED_INSTANCE();
    // Reads as -1 while the image speed is non-zero, and as the current frame once the animation
    // stands still.
    RValue_SetReal(result, self->imageSpeed != 0.0f ? -1.0 : static_cast<double>(self->GetImageIndex()));
    return true;
}
SETTER(SetImageSingle)
{
    NEED_INSTANCE_SET();
    const double v = Real(value);
    // A negative value restarts the animation at speed 1, whatever the speed was before, and keeps
    // the frame. Zero or more pins that frame and stops: after 3 is written, imageIndex is 3 and
    // imageSpeed is 0.
    if (v < 0.0) {
        self->imageSpeed = 1.0f;
        return true;
    }
    self->imageIndex = static_cast<float>(v);
    self->animationWrapOffset = 0.0f;
    self->imageSpeed = 0.0f;
    return true;
}
GETTER(GetImageNumber)
{
    NEED_INSTANCE();
    RValue_SetReal(result, self->GetFrameCount());
    return true;
}
// The expression may use s freely, because it is evaluated only when the sprite was found;
// otherwise the variable reads as 0.
#define SPRITE_GET(name, expr)                                                                                         \
    GETTER(name)                                                                                                       \
    {                                                                                                                  \
        NEED_INSTANCE();                                                                                               \
        const SpriteInfo* s = Sprite_GetInfo(self->spriteIndex);                                                       \
        RValue_SetReal(result, s != nullptr ? static_cast<double>(expr) : 0.0);                                        \
        return true;                                                                                                   \
    }
// The scale's sign is kept, so these can be negative: a width of 32 at an x scale of -2 reads as
// -64.
SPRITE_GET(GetSpriteWidth, static_cast<float>(s->width) * self->imageXScale)
SPRITE_GET(GetSpriteHeight, static_cast<float>(s->height) * self->imageYScale)
SPRITE_GET(GetSpriteXOffset, static_cast<float>(s->originX) * self->imageXScale)
SPRITE_GET(GetSpriteYOffset, static_cast<float>(s->originY) * self->imageYScale)
FLOAT_FIELD_GET(GetImageXScale, imageXScale)
FLOAT_FIELD_GET(GetImageYScale, imageYScale)
FLOAT_FIELD_GET(GetImageAngle, imageAngle)
FLOAT_FIELD_GET(GetImageAlpha, imageAlpha)
FLOAT_FIELD_GET(GetImageSpeed, imageSpeed)
FLOAT_FIELD_SET(SetImageSpeed, imageSpeed)
SETTER(SetImageXScale)
{
    NEED_INSTANCE_SET();
    // The scales and the angle are written through instance methods, although their getters read
    // the fields directly. Storing the field here would bypass whatever the method keeps up to
    // date.
    self->SetImageXScale(Single(value));
    return true;
}
SETTER(SetImageYScale)
{
    NEED_INSTANCE_SET();
    self->SetImageYScale(Single(value));
    return true;
}
SETTER(SetImageAngle)
{
    NEED_INSTANCE_SET();
    self->SetImageAngle(Single(value));
    return true;
}
SETTER(SetImageAlpha)
{
    NEED_INSTANCE_SET();
    self->imageAlpha = Single(value);
    // Must follow the store, since the flag is worked out from the instance's current values.
    // SetImageBlend has the same duty.
    self->UpdateDefaultDrawFlag();
    return true;
}
GETTER(GetImageBlend)
{
    NEED_INSTANCE();
    // A double holds each 32-bit unsigned value exactly, so the colour survives the conversion.
    RValue_SetReal(result, static_cast<double>(self->imageBlend));
    return true;
}
SETTER(SetImageBlend)
{
    NEED_INSTANCE_SET();
    self->imageBlend = Arg_GetUInt32(1, value, 0);
    self->UpdateDefaultDrawFlag();
    return true;
}
GETTER(GetMaskIndex)
{
    NEED_INSTANCE();
    RValue_SetRef(result, REF_SPRITE, self->maskIndex);
    return true;
}
SETTER(SetMaskIndex)
{
    NEED_INSTANCE_SET();
    const int32_t mask = Arg_GetRef(1, value, 0, REF_SPRITE, false);
    // Only a real change marks the box dirty, so assigning the same mask again costs no recompute.
    if (mask != self->maskIndex) {
        self->maskIndex = mask;
        self->MarkBBoxDirty();
    }
    return true;
}

// Path and timeline ---------------------------------------------------------

GETTER(GetPathIndex)
{
    NEED_INSTANCE();
    // Path state is a separate block that an instance may lack; the index then reads as -1,
    // meaning no path.
    RValue_SetRef(result, REF_PATH, self->pathState ? self->pathState->pathIndex : -1);
    return true;
}
// Reading does not create the path state: without it the given fallback is returned. The timeline
// fields live in the same block, so the timeline variables use this macro too.
#define PATH_GET(name, field, fallback)                                                                                \
    GETTER(name)                                                                                                       \
    {                                                                                                                  \
        NEED_INSTANCE();                                                                                               \
        RValue_SetReal(result, self->pathState ? static_cast<double>(self->pathState->field) : (fallback));           \
        return true;                                                                                                   \
    }
// The macro does not test pathState; an instance without one is left to the method named by call.
// The conv argument picks the conversion, Single for fractions and RoundedInt for whole numbers.
#define PATH_SET(name, call, conv)                                                                                     \
    SETTER(name)                                                                                                       \
    {                                                                                                                  \
        NEED_INSTANCE_SET();                                                                                           \
        self->call(conv(value));                                                                                       \
        return true;                                                                                                   \
    }
// The fallbacks are what scripts see on an instance without path state: 0 for most, 1 for the
// scale so that multiplying by it changes nothing, and -1 for timeline position and speed.
PATH_GET(GetPathPosition, pathPosition, 0.0)
PATH_SET(SetPathPosition, SetPathPosition, Single)
PATH_GET(GetPathPositionPrevious, pathPositionPrevious, 0.0)
PATH_SET(SetPathPositionPrevious, SetPathPositionPrevious, Single)
PATH_GET(GetPathSpeed, pathSpeed, 0.0)
PATH_SET(SetPathSpeed, SetPathSpeed, Single)
PATH_GET(GetPathScale, pathScale, 1.0)
PATH_SET(SetPathScale, SetPathScale, Single)
PATH_GET(GetPathOrientation, pathOrientation, 0.0)
PATH_SET(SetPathOrientation, SetPathOrientation, Single)
PATH_GET(GetPathEndAction, pathEndAction, 0.0)
PATH_SET(SetPathEndAction, SetPathEndAction, RoundedInt)
GETTER(GetTimelineIndex)
{
    NEED_INSTANCE();
    RValue_SetRef(result, REF_TIMELINE, self->pathState ? self->pathState->timelineIndex : -1);
    return true;
}
PATH_SET(SetTimelineIndex, SetTimelineIndex, RoundedInt)
PATH_GET(GetTimelinePosition, timelinePosition, -1.0)
PATH_SET(SetTimelinePosition, SetTimelinePosition, Single)
PATH_GET(GetTimelineSpeed, timelineSpeed, -1.0)
PATH_SET(SetTimelineSpeed, SetTimelineSpeed, Single)
GETTER(GetTimelineRunning)
{
    NEED_INSTANCE();
    FlagReal(result, self, IF_TIMELINE_RUNNING);
    return true;
}
SETTER(SetTimelineRunning)
{
    NEED_INSTANCE_SET();
    // ThresholdFlag makes negative numbers switch this off: timeline_running = -1 stops the
    // timeline, whereas visible = -1 shows the instance. The loop flag follows the same rule.
    Flag(self, IF_TIMELINE_RUNNING, ThresholdFlag(value));
    return true;
}
GETTER(GetTimelineLoop)
{
    NEED_INSTANCE();
    FlagReal(result, self, IF_TIMELINE_LOOP);
    return true;
}
SETTER(SetTimelineLoop)
{
    NEED_INSTANCE_SET();
    Flag(self, IF_TIMELINE_LOOP, ThresholdFlag(value));
    return true;
}

// Event data ----------------------------------------------------------------

GETTER(GetAsyncLoad)
{
    (void)self, (void)index;
    // Self is not looked at, so this value and the two after it can be read from whatever object
    // is running, with or without an instance.
    RValue_SetRef(result, REF_DS_MAP, g_AsyncLoadMap);
    return true;
}
GETTER(GetEventData)
{
    (void)self, (void)index;
    RValue_SetRef(result, REF_DS_MAP, g_EventDataMap);
    return true;
}
GETTER(GetIapData)
{
    (void)self, (void)index;
    // There is no map behind this variable, so it is a map reference of -1 on each read.
    RValue_SetRef(result, REF_DS_MAP, -1);
    return true;
}

// Physics -------------------------------------------------------------------
// No instance has a physics body and no room has a physics world until the
// physics subsystem exists: the getters yield undefined and the setters
// report what they would report for an instance without a body.

GETTER(GetPhysicsUndefined)
{
    (void)self, (void)index;
    RValue_SetUndefined(result);
    return true;
}

// Needs a real instance, which its callers have checked. The fallback text keeps a null pointer
// from reaching the %s of the error message.
const char* ObjectNameOf(const CInstance* self)
{
    return self->object != nullptr && self->object->name != nullptr ? self->object->name : "<undefined>";
}

// Reports the error and returns false, so that a setter can hand back its result directly.
bool NoBody(CInstance* self)
{
    VM_Error("Can not set the physics property for object \"%s\", as physics have not been enabled for this object.",
             ObjectNameOf(self));
    return false;
}

// One setter serves several names, because neither the value nor the name affects the outcome.
SETTER(SetPhysicsBody)
{
    (void)value;
    NEED_INSTANCE_SET();
    return NoBody(self);
}

// Position, linear velocity and speed setters look at the room first.
SETTER(SetPhysicsInWorld)
{
    (void)value;
    NEED_INSTANCE_SET();
    // Without a current room the assignment is accepted and ignored. In a room the error speaks of
    // the room, not of the object as NoBody does.
    if (g_RoomInstances == nullptr) return true;
    VM_Error("Can not set any physics properties as physics has not been in this room.");
    return false;
}

// A getter is not told which variable it serves, so each name gets its own instantiation, and
// Which selects the name for the error message. Its range is 0 to 3, the positions in kNames.
template <int Which>
bool GetCollisionIndexed(CInstance* self, int32_t index, RValue* result)
{
    (void)self;
    static const char* const kNames[] = {"phy_collision_x", "phy_collision_y", "phy_col_normal_x",
                                         "phy_col_normal_y"};
    // Tested before the index, so a negative index is reported only while a room exists; without
    // one the result is simply undefined.
    if (g_RoomInstances == nullptr) {
        RValue_SetUndefined(result);
        return true;
    }
    if (index < 0) {
        VM_Error("Invalid index passed to %s %d", kNames[Which], index);
        return false;
    }
    RValue_SetUndefined(result); // no physics world
    return true;
}

// Engine values ---------------------------------------------------------------

GETTER(GetDisplayAA)
{
    (void)self, (void)index;
    RValue_SetReal(result, g_DisplayAAMask);
    return true;
}
GETTER(GetDeltaTime)
{
    (void)self, (void)index;
    RValue_SetReal(result, static_cast<double>(g_DeltaTimeMicros));
    return true;
}
GETTER(GetWebGLEnabled)
{
    (void)self, (void)index;
    // A constant: the variable reads as 1 on each access.
    RValue_SetReal(result, 1.0);
    return true;
}

// Layers and sequences -----------------------------------------------------------

GETTER(GetLayer)
{
    NEED_INSTANCE();
    int32_t type = 0;
    bool dynamic = false;
    // The order of the tests matters: find fills in dynamic, so that flag means something only
    // after find has succeeded. An instance on a dynamic layer reads as -1, as if it were on no
    // layer.
    const bool shown = (self->instanceFlags & IF_ON_LAYER) && g_InstanceLayerServices.find != nullptr &&
                       g_InstanceLayerServices.find(self->layer, &type, &dynamic) && !dynamic;
    RValue_SetRef(result, REF_LAYER, shown ? self->layer : -1);
    return true;
}
SETTER(SetLayer)
{
    NEED_INSTANCE_SET();
    const int32_t id = Arg_GetRef(1, value, 0, REF_LAYER, false);
    int32_t type = 0;
    bool dynamic = false;
    // The old layer has to let go before the id is overwritten, because self->layer is what says
    // which layer to leave.
    if (self->instanceFlags & IF_ON_LAYER) {
        if (g_InstanceLayerServices.find != nullptr && g_InstanceLayerServices.find(self->layer, &type, &dynamic) &&
            g_InstanceLayerServices.removeInstance != nullptr) {
            g_InstanceLayerServices.removeInstance(self->layer, self);
        } else {
            // If the old layer can no longer be found, there is nothing to remove the instance
            // from, so the flags that tie it to a layer are cleared by hand.
            self->instanceFlags &= ~(IF_ON_LAYER | IF_ON_UI_LAYER | IF_GUI_SPACE);
        }
    }
    // The id is stored even if no such layer exists. GetLayer does not rely on the id alone: it
    // also wants IF_ON_LAYER and a successful find.
    self->layer = id;
    // Joining needs a layer that exists; for an unknown id the instance ends up with the number
    // but is added nowhere.
    if (g_InstanceLayerServices.find != nullptr && g_InstanceLayerServices.find(id, &type, &dynamic) &&
        g_InstanceLayerServices.addInstance != nullptr)
        g_InstanceLayerServices.addInstance(id, self);
    return true;
}
GETTER(GetOnUILayer)
{
    NEED_INSTANCE();
    int32_t type = 0;
    bool dynamic = false;
    // The layer's type decides, and types 2 and 4 count. Unlike GetLayer this accepts dynamic
    // layers as well.
    const bool ui = (self->instanceFlags & IF_ON_LAYER) && g_InstanceLayerServices.find != nullptr &&
                    g_InstanceLayerServices.find(self->layer, &type, &dynamic) && (type == 2 || type == 4);
    RValue_SetReal(result, ui ? 1.0 : 0.0);
    return true;
}
GETTER(GetInSequence)
{
    NEED_INSTANCE();
    FlagReal(result, self, IF_IN_SEQUENCE);
    return true;
}
GETTER(GetSequenceInstance)
{
    NEED_INSTANCE();
    if (self->sequenceInstance != nullptr) {
        // A temporary wrapper that presents the raw pointer as an object value, so that
        // RValue_AddRef can give the result a reference of its own.
        RValue held;
        held.obj = self->sequenceInstance;
        held.flags = 0;
        held.kind = VALUE_OBJECT;
        result->flags = 0;
        result->kind = VALUE_OBJECT;
        RValue_AddRef(result, &held);
    } else {
        RValue_SetUndefined(result);
    }
    return true;
}
GETTER(GetDrawnBySequence)
{
    NEED_INSTANCE();
    FlagReal(result, self, IF_DRAWN_BY_SEQUENCE);
    return true;
}
SETTER(SetDrawnBySequence)
{
    NEED_INSTANCE_SET();
    // Uses the argument conversion for booleans, a different route from the two rounding helpers
    // used by the other flags.
    Flag(self, IF_DRAWN_BY_SEQUENCE, Arg_GetBool(1, value, 0));
    return true;
}

} // namespace

// Offsets from the start of the instance, where its object header sits too
// (sites hold the instance as its header). The class is not standard-layout
// but has no virtual base: the offsets are fixed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define INSTANCE_FIELD_AT(field) static_cast<int32_t>(offsetof(CInstance, field))

// Registers the names with their handlers. A null setter marks a variable that has none, such as
// id or object_index. A new variable needs its handlers above and a line here.
void Variable_BuiltIn_InitInstance()
{
    // Plain float fields (the position setters only mark the box dirty):
    // the interpreter reads and writes them straight from a site.
    constexpr int32_t xAt = INSTANCE_FIELD_AT(x), yAt = INSTANCE_FIELD_AT(y);
    // The offset of the flag word lets a direct write mark the box dirty without calling a setter.
    constexpr int32_t flagsAt = INSTANCE_FIELD_AT(instanceFlags);
    // The four values are the field itself, the other coordinate, the flag word and the bit to
    // set. They have to do the same as SetX and SetY: if SetPosition gains another effect, these
    // two entries need it too.
    Variable_BuiltIn_AddQuickFloat("x", GetX, SetX, {xAt, yAt, flagsAt, IF_BBOX_DIRTY});
    Variable_BuiltIn_AddQuickFloat("y", GetY, SetY, {yAt, xAt, flagsAt, IF_BBOX_DIRTY});
    // Zeros in the last three places mean that there is no partner field and no flag to set, as
    // nothing is derived from these four fields.
    Variable_BuiltIn_AddQuickFloat("xprevious", GetXPrevious, SetXPrevious, {INSTANCE_FIELD_AT(xprevious), 0, 0, 0});
    Variable_BuiltIn_AddQuickFloat("yprevious", GetYPrevious, SetYPrevious, {INSTANCE_FIELD_AT(yprevious), 0, 0, 0});
    Variable_BuiltIn_AddQuickFloat("xstart", GetXStart, SetXStart, {INSTANCE_FIELD_AT(xstart), 0, 0, 0});
    Variable_BuiltIn_AddQuickFloat("ystart", GetYStart, SetYStart, {INSTANCE_FIELD_AT(ystart), 0, 0, 0});
    // Not registered as quick floats: a direct store would skip the recompute that keeps the two
    // forms of motion in step.
    Variable_BuiltIn_Add("hspeed", GetHSpeed, SetHSpeed);
    Variable_BuiltIn_Add("vspeed", GetVSpeed, SetVSpeed);
    Variable_BuiltIn_Add("direction", GetDirection, SetDirection);
    Variable_BuiltIn_Add("speed", GetSpeed, SetSpeed);
    Variable_BuiltIn_Add("friction", GetFriction, SetFriction);
    Variable_BuiltIn_Add("gravity", GetGravity, SetGravity);
    Variable_BuiltIn_Add("gravity_direction", GetGravityDirection, SetGravityDirection);
    Variable_BuiltIn_Add("in_collision_tree", GetInCollisionTree, nullptr);
    Variable_BuiltIn_Add("object_index", GetObjectIndex, nullptr);
    Variable_BuiltIn_Add("id", GetId, nullptr);
    Variable_BuiltIn_Add("alarm", GetAlarm, SetAlarm);
    Variable_BuiltIn_Add("solid", GetSolid, SetSolid);
    Variable_BuiltIn_Add("visible", GetVisible, SetVisible);
    Variable_BuiltIn_Add("managed", GetManaged, nullptr);
    Variable_BuiltIn_Add("collision_space", GetCollisionSpace, nullptr);
    Variable_BuiltIn_Add("persistent", GetPersistent, SetPersistent);
    Variable_BuiltIn_Add("depth", GetDepth, SetDepth);
    Variable_BuiltIn_Add("bbox_left", GetBBoxLeft, nullptr);
    Variable_BuiltIn_Add("bbox_right", GetBBoxRight, nullptr);
    Variable_BuiltIn_Add("bbox_top", GetBBoxTop, nullptr);
    Variable_BuiltIn_Add("bbox_bottom", GetBBoxBottom, nullptr);
    Variable_BuiltIn_Add("sprite_index", GetSpriteIndex, SetSpriteIndex);
    Variable_BuiltIn_Add("image_index", GetImageIndex, SetImageIndex);
    Variable_BuiltIn_Add("image_single", GetImageSingle, SetImageSingle);
    Variable_BuiltIn_Add("image_number", GetImageNumber, nullptr);
    Variable_BuiltIn_Add("sprite_width", GetSpriteWidth, nullptr);
    Variable_BuiltIn_Add("sprite_height", GetSpriteHeight, nullptr);
    Variable_BuiltIn_Add("sprite_xoffset", GetSpriteXOffset, nullptr);
    Variable_BuiltIn_Add("sprite_yoffset", GetSpriteYOffset, nullptr);
    Variable_BuiltIn_Add("image_xscale", GetImageXScale, SetImageXScale);
    Variable_BuiltIn_Add("image_yscale", GetImageYScale, SetImageYScale);
    Variable_BuiltIn_Add("image_angle", GetImageAngle, SetImageAngle);
    Variable_BuiltIn_Add("image_alpha", GetImageAlpha, SetImageAlpha);
    Variable_BuiltIn_Add("image_blend", GetImageBlend, SetImageBlend);
    Variable_BuiltIn_Add("image_speed", GetImageSpeed, SetImageSpeed);
    Variable_BuiltIn_Add("mask_index", GetMaskIndex, SetMaskIndex);
    // Has no setter, so assigning to the name does not start a path; StartPath does that, together
    // with speed, scale and origin.
    Variable_BuiltIn_Add("path_index", GetPathIndex, nullptr);
    Variable_BuiltIn_Add("path_position", GetPathPosition, SetPathPosition);
    Variable_BuiltIn_Add("path_positionprevious", GetPathPositionPrevious, SetPathPositionPrevious);
    Variable_BuiltIn_Add("path_speed", GetPathSpeed, SetPathSpeed);
    Variable_BuiltIn_Add("path_scale", GetPathScale, SetPathScale);
    Variable_BuiltIn_Add("path_orientation", GetPathOrientation, SetPathOrientation);
    Variable_BuiltIn_Add("path_endaction", GetPathEndAction, SetPathEndAction);
    Variable_BuiltIn_Add("timeline_index", GetTimelineIndex, SetTimelineIndex);
    Variable_BuiltIn_Add("timeline_position", GetTimelinePosition, SetTimelinePosition);
    Variable_BuiltIn_Add("timeline_speed", GetTimelineSpeed, SetTimelineSpeed);
    Variable_BuiltIn_Add("timeline_running", GetTimelineRunning, SetTimelineRunning);
    Variable_BuiltIn_Add("timeline_loop", GetTimelineLoop, SetTimelineLoop);
    Variable_BuiltIn_Add("async_load", GetAsyncLoad, nullptr);
    Variable_BuiltIn_Add("event_data", GetEventData, nullptr);
    Variable_BuiltIn_Add("iap_data", GetIapData, nullptr);
    // The setter chosen decides the message: position, linear velocity and speed components use
    // the one that looks at the room, the other writable names the one that names the object.
    Variable_BuiltIn_Add("phy_rotation", GetPhysicsUndefined, SetPhysicsBody);
    Variable_BuiltIn_Add("phy_position_x", GetPhysicsUndefined, SetPhysicsInWorld);
    Variable_BuiltIn_Add("phy_position_y", GetPhysicsUndefined, SetPhysicsInWorld);
    Variable_BuiltIn_Add("phy_angular_velocity", GetPhysicsUndefined, SetPhysicsBody);
    Variable_BuiltIn_Add("phy_linear_velocity_x", GetPhysicsUndefined, SetPhysicsInWorld);
    Variable_BuiltIn_Add("phy_linear_velocity_y", GetPhysicsUndefined, SetPhysicsInWorld);
    Variable_BuiltIn_Add("phy_speed_x", GetPhysicsUndefined, SetPhysicsInWorld);
    Variable_BuiltIn_Add("phy_speed_y", GetPhysicsUndefined, SetPhysicsInWorld);
    Variable_BuiltIn_Add("phy_angular_damping", GetPhysicsUndefined, SetPhysicsBody);
    Variable_BuiltIn_Add("phy_linear_damping", GetPhysicsUndefined, SetPhysicsBody);
    Variable_BuiltIn_Add("phy_bullet", GetPhysicsUndefined, SetPhysicsBody);
    Variable_BuiltIn_Add("phy_fixed_rotation", GetPhysicsUndefined, SetPhysicsBody);
    Variable_BuiltIn_Add("phy_active", GetPhysicsUndefined, SetPhysicsBody);
    // From here on the physics names have no setter.
    Variable_BuiltIn_Add("phy_mass", GetPhysicsUndefined, nullptr);
    Variable_BuiltIn_Add("phy_inertia", GetPhysicsUndefined, nullptr);
    Variable_BuiltIn_Add("phy_com_x", GetPhysicsUndefined, nullptr);
    Variable_BuiltIn_Add("phy_com_y", GetPhysicsUndefined, nullptr);
    Variable_BuiltIn_Add("phy_speed", GetPhysicsUndefined, nullptr);
    Variable_BuiltIn_Add("phy_dynamic", GetPhysicsUndefined, nullptr);
    Variable_BuiltIn_Add("phy_kinematic", GetPhysicsUndefined, nullptr);
    Variable_BuiltIn_Add("phy_sleeping", GetPhysicsUndefined, nullptr);
    Variable_BuiltIn_Add("phy_position_xprevious", GetPhysicsUndefined, nullptr);
    Variable_BuiltIn_Add("phy_position_yprevious", GetPhysicsUndefined, nullptr);
    Variable_BuiltIn_Add("phy_collision_points", GetPhysicsUndefined, nullptr);
    // The template arguments must follow the order of kNames, or an error would name the wrong
    // variable.
    Variable_BuiltIn_Add("phy_collision_x", GetCollisionIndexed<0>, nullptr);
    Variable_BuiltIn_Add("phy_collision_y", GetCollisionIndexed<1>, nullptr);
    Variable_BuiltIn_Add("phy_col_normal_x", GetCollisionIndexed<2>, nullptr);
    Variable_BuiltIn_Add("phy_col_normal_y", GetCollisionIndexed<3>, nullptr);
    Variable_BuiltIn_Add("display_aa", GetDisplayAA, nullptr);
    Variable_BuiltIn_Add("delta_time", GetDeltaTime, nullptr);
    Variable_BuiltIn_Add("webgl_enabled", GetWebGLEnabled, nullptr);
    Variable_BuiltIn_Add("layer", GetLayer, SetLayer);
    Variable_BuiltIn_Add("on_ui_layer", GetOnUILayer, nullptr);
    Variable_BuiltIn_Add("in_sequence", GetInSequence, nullptr);
    Variable_BuiltIn_Add("sequence_instance", GetSequenceInstance, nullptr);
    Variable_BuiltIn_Add("drawn_by_sequence", GetDrawnBySequence, SetDrawnBySequence);
}

#undef INSTANCE_FIELD_AT
#pragma GCC diagnostic pop
