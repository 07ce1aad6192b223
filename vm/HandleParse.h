// References from text: the handle_parse builtin, which turns the text form
// of a reference ("ref sprite 3", "ref sprite spr_player") back into a
// reference value, and the existence test it shares with the JSON reader.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CInstance;

// What the existence test needs of the asset tables, data structures,
// instances, particles, buffers, graphics, the debug view and time sources.
// Each owner installs its entry; a null entry answers "none": no asset
// found by name, no such data structure, no instance id handed out, a table
// size or count of 0, no time source.
struct ReferenceServices {
    // Index of the first asset named `name` and its asset kind, or -1.
    int32_t (*assetFindByName)(const char* name, int32_t* kind);
    // ds_exists for (tag, index) and the container type code (1 map, 2 list,
    // 3 stack, 4 queue, 5 grid, 6 priority, 0 other).
    bool (*dsExists)(uint32_t tag, int32_t index, int32_t typeCode);
    // The last instance id handed out.
    int32_t (*lastInstanceId)();
    int32_t (*debugViewRefCount)();
    // Sum of the entry counts of the two particle-system tables.
    int32_t (*particleSystemCount)();
    int32_t (*particleTypeCount)();
    int32_t (*bufferCount)();
    int32_t (*vertexBufferCount)();
    int32_t (*vertexFormatCount)();
    // The next surface id to be handed out.
    int32_t (*nextSurfaceId)();
    bool (*timeSourceExists)(int32_t id);
};
extern ReferenceServices g_ReferenceServices;

// Whether a reference of type `tag` with `index` names something that
// exists now. Asset names come from g_ValueServices.assetName (until it is
// installed: the object, room and timeline name tables); the script kind
// from the builtin registry (ids below 100000) and the script table.
bool Reference_Exists(uint32_t tag, int32_t index);

// The empty index of a tag: -4 (no instance) for instances, else -1.
inline int32_t Reference_EmptyIndex(uint32_t tag) { return tag == REFTAG_INSTANCE ? -4 : -1; }

// Parses a reference's text form. False when the text is not one (no
// "ref " prefix, no space after the type name, or an unknown type name);
// otherwise *tag and *index receive the reference, the index replaced by
// the tag's empty index when nothing exists under it. A negative index is
// never taken from the text: it gives the empty index.
bool Reference_Parse(const char* text, uint32_t* tag, int32_t* index);

void F_HandleParse(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// Registers handle_parse (between ptr and string_format in the maths list).
void HandleParse_Register();
