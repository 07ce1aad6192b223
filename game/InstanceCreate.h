// Creating, copying, destroying, re-typing, deactivating and activating
// instances: the cores that builtins, rooms and later the layer and sequence
// systems share, and the instance builtins.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"

class CInstance;
class CScriptObject;

// Every creator runs: make the instance in the current room, PreCreate,
// copy of the struct's variables, created bit, Create. None (null) without
// a current room or for an object that does not exist (reported).
CInstance* Instance_CreateDepth(int32_t objectIndex, float x, float y, float depth, CScriptObject* owner,
                                CScriptObject* varStruct);
void Instance_CopyStructVariables(CInstance* instance, CScriptObject* varStruct);
// Destroy and clean-up events once; then the destroyed bit.
void Instance_Destroy(CScriptObject* instance);
void Instance_Change(CScriptObject* instance, int32_t objectIndex, bool performEvents);
void Instance_DestroyTargets(CScriptObject* self, CScriptObject* other, int32_t target, bool performEvents,
                             bool force);

// Registers the instance builtins (instance_create_depth, instance_destroy,
// ...) and the room and game builtins.
void InstanceCreate_RegisterBuiltins();
void RoomBuiltins_Register();
// room_exists, room_get_name, room_add, room_duplicate, room_instance_add: rows
// of the resource group.
// Marks the boxes of the current room's instances (active, then
// deactivated) that collide with the sprite as needing a recompute.
void Room_RefreshSpriteBoxes(int32_t sprite);
// The save and load rows (game_save, game_load, game_save_buffer,
// game_load_buffer); until set they report that saving is unsupported.
void RoomBuiltins_SetSaveRows(BuiltinImpl save, BuiltinImpl load, BuiltinImpl saveBuffer, BuiltinImpl loadBuffer);
void RoomBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl));
