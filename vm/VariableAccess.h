// Variable access by slot id: reads and writes of one object's variables
// (built-in getters and setters for instances, the object's own map, the
// prototype chain), of the global object and of every instance a target
// denotes; and the block of globals inside a saved game.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CScriptObject;
class IBuffer;

// Instance flag bits read here.
constexpr uint32_t INSTANCE_FLAG_DESTROYED = 1u << 0;
constexpr uint32_t INSTANCE_FLAG_DEACTIVATED = 1u << 1;
constexpr uint32_t INSTANCE_FLAG_NO_LOOP = 1u << 20;
constexpr uint32_t INSTANCE_FLAG_MANAGED = 1u << 21;

// What variable access needs of instances and rooms. The rooms-and-instances
// subsystem installs the real ones; until then the defaults know no
// instance, no object and no current room.
struct VariableInstanceServices {
    // The instance with that id, or null (negative ids give null).
    CScriptObject* (*findInstance)(int32_t id);
    // Calls visit for each active instance (bits 0, 1 and 20 clear) of the
    // object with that index and its descendants (index >= 0), or of the
    // current room's active list (-3), until visit returns false. Returns
    // false when -3 is asked and no room is current.
    bool (*forEachActive)(int32_t target, bool (*visit)(CScriptObject* instance, void* user), void* user);
    // Flag word and object index of an instance.
    uint32_t (*instanceFlags)(const CScriptObject* instance);
    int32_t (*instanceObjectIndex)(const CScriptObject* instance);
    // Whether an object with that index exists.
    bool (*objectExists)(int32_t objectIndex);
};
extern VariableInstanceServices g_VariableInstanceServices;
// Puts the do-nothing defaults back.
void Variable_ResetInstanceServices();

// The global object: holds the global variables. Made by
// Variable_Global_Init; null before.
extern CScriptObject* g_GlobalObject;
// Makes the global object when there is none (rooted); returns it.
CScriptObject* Variable_Global_Init();

// The engine-wide not-found flag that target reads set. Each reader clears
// it before the reads it reports on: nothing else need clear it, and the
// interpreter's inline reads leave it as they find it.
extern bool g_VariableNotFound;
// The first count of the game data's variable chunk: the saved globals'
// format check.
extern int32_t g_VariableChunkCount;
// Static struct of the running code entry (the prototype-chain fallback of
// objects without a prototype); null when none.
CScriptObject* Variable_CurrentStaticStruct();

// Makes `result` a method value calling function `functionId`; installed by
// the method objects. Null: an unset global named like a function stays unset.
extern bool (*g_VariableGlobalFunctionHook)(int32_t functionId, RValue* result);

bool Variable_GetValue(CScriptObject* object, int32_t slot, int32_t arrayIndex, RValue* result, bool create,
                       bool arrayForm = false, bool mayGrow = false);
bool Variable_SetValue(CScriptObject* object, int32_t slot, int32_t arrayIndex, const RValue* value);
bool Variable_Global_GetValue(int32_t slot, int32_t arrayIndex, RValue* result, bool makeArray,
                              bool arrayForm = false, bool mayGrow = false);
bool Variable_Global_SetValue(int32_t slot, int32_t arrayIndex, const RValue* value);
bool Variable_GetValueOnTarget(int32_t target, int32_t slot, int32_t arrayIndex, RValue* result, bool create,
                               bool arrayForm = false, bool mayGrow = false);
bool Variable_GetValueOnObject(int32_t objectIndex, int32_t slot, int32_t arrayIndex, RValue* result, bool create,
                               bool arrayForm = false, bool mayGrow = false);
bool Variable_SetValueOnTarget(int32_t target, int32_t slot, int32_t arrayIndex, const RValue* value);
// Name of the object or struct a target resolves to, for error texts.
const char* Variable_TargetName(CScriptObject* self, CScriptObject* other, int32_t target, int32_t slot);
// The first active instance of an object (or descendant), else the instance
// with that id; null with "Unable to find any instance for object index
// '%d' name '%s'".
CScriptObject* Object_FindFirstInstance(int32_t index);

// Appends the block of globals to the save buffer. False when the buffer
// refused an item.
bool Variable_Global_Save(IBuffer* buffer);
// Reads the block and applies it; false (nothing changed) when the format
// check fails or the block is cut short before its entries.
bool Variable_Global_Load(IBuffer* buffer, bool keepStructs);
