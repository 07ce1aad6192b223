/*
 * Script functions that read and change object types in the object table. The existence and name
 * queries take their object through QuietIndex, the others through ReportedObject, and both paths
 * end in Object_Find. When no object is found, getters answer with a default and setters change
 * nothing. Setters write to the CObject itself, so later reads of that type see the new value.
 * ObjectBuiltins_SetResourceRows ties the functions to their script names.
 */
#include "game/ObjectBuiltins.h"

#include "game/Object.h"
#include "vm/Builtins.h"
#include "vm/RValue.h"

namespace {

// An object argument checked against the table: an index outside it is
// reported (argument `index` + 1); null for what the table does not hold.
CObject* ReportedObject(int32_t argc, RValue* args, int32_t index, int32_t* outIndex = nullptr)
{
    // The limit includes the internal object. A hole in the table lies within the range too, and
    // Object_Find then gives null.
    const int32_t i = Arg_GetRefChecked(argc, args, index, REFTAG_OBJECT, Object_Count(), nullptr, false, false);
    // Handed out even when the lookup finds nothing.
    if (outIndex) *outIndex = i;
    return Object_Find(i);
}

// Does no range check against the table. -1 stands for an argument that cannot name an object, and
// loading puts no object at that index.
int32_t QuietIndex(int32_t argc, RValue* args)
{
    if (argc < 1) return -1;
    const uint32_t kind = args[0].kind & KIND_MASK;
    if (kind == VALUE_UNDEFINED || kind == VALUE_OBJECT) return -1;
    // The upper 32 bits of a reference hold its tag and the lower ones its index, so a sprite
    // reference gives -1 even if an object has the same number.
    if (kind == VALUE_REF) return uint32_t(uint64_t(args[0].v64) >> 32) == REFTAG_OBJECT ? args[0].v32 : -1;
    return Arg_GetInt32(argc, args, 0);
}

void F_ObjectExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetBool(&result, Object_Find(QuietIndex(argc, args)) != nullptr);
}

void F_ObjectGetName(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CObject* o = Object_Find(QuietIndex(argc, args));
    RValue_SetString(&result, o != nullptr && o->name != nullptr ? o->name : "<undefined>");
}

template <uint32_t Bit> void F_GetFlag(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Stays the answer when no object is found.
    RValue_SetReal(&result, 0.0);
    if (const CObject* o = ReportedObject(argc, args, 0)) RValue_SetReal(&result, (o->flags & Bit) ? 1.0 : 0.0);
}

template <uint32_t Bit> void F_SetFlag(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CObject* o = ReportedObject(argc, args, 0);
    // The second argument is not read in this case.
    if (o == nullptr) return;
    if (Arg_GetBool(argc, args, 1)) o->flags |= Bit;
    else o->flags &= ~Bit;
}

void F_ObjectGetSprite(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CObject* o = ReportedObject(argc, args, 0);
    RValue_SetRef(&result, REFTAG_SPRITE, o != nullptr ? o->spriteIndex : -1);
}

void F_ObjectGetMask(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CObject* o = ReportedObject(argc, args, 0);
    RValue_SetRef(&result, REFTAG_SPRITE, o != nullptr ? o->maskIndex : -1);
}

void F_ObjectGetParent(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CObject* o = ReportedObject(argc, args, 0);
    // Gives the stored index, whether or not a parent pointer was linked for it.
    RValue_SetRef(&result, REFTAG_OBJECT, o != nullptr ? o->parentIndex : -1);
}

void F_ObjectGetPhysics(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CObject* o = ReportedObject(argc, args, 0);
    RValue_SetReal(&result, o != nullptr && o->physicsEnabled ? 1.0 : 0.0);
}

void F_ObjectIsAncestor(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    const CObject* o = ReportedObject(argc, args, 0);
    if (o == nullptr) return;
    int32_t ancestor = -1;
    // Called for the range report and the index; the object is not needed, as the walk compares
    // indices. With Bat below Enemy, (Bat, Enemy) gives 1 and (Enemy, Bat) gives 0.
    ReportedObject(argc, args, 1, &ancestor);
    // The walk is bounded by the object count, whatever the parent links.
    RValue_SetReal(&result, Object_IsDescendantOf(o, ancestor) ? 1.0 : 0.0);
}

void F_ObjectSetSprite(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CObject* o = ReportedObject(argc, args, 0)) o->spriteIndex = Arg_GetInt32(argc, args, 1);
}

void F_ObjectSetMask(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CObject* o = ReportedObject(argc, args, 0)) o->maskIndex = Arg_GetInt32(argc, args, 1);
}

} // namespace

// The solid, visible and persistent rows share the two flag templates, each instantiated with its
// own bit. The answers of `set` are not looked at.
void ObjectBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl))
{
    set("object_exists", F_ObjectExists);
    set("object_get_name", F_ObjectGetName);
    set("object_get_sprite", F_ObjectGetSprite);
    set("object_get_solid", F_GetFlag<OF_SOLID>);
    set("object_get_visible", F_GetFlag<OF_VISIBLE>);
    set("object_get_persistent", F_GetFlag<OF_PERSISTENT>);
    set("object_get_mask", F_ObjectGetMask);
    set("object_get_parent", F_ObjectGetParent);
    set("object_get_physics", F_ObjectGetPhysics);
    set("object_is_ancestor", F_ObjectIsAncestor);
    set("object_set_sprite", F_ObjectSetSprite);
    set("object_set_solid", F_SetFlag<OF_SOLID>);
    set("object_set_visible", F_SetFlag<OF_VISIBLE>);
    set("object_set_persistent", F_SetFlag<OF_PERSISTENT>);
    set("object_set_mask", F_ObjectSetMask);
}
