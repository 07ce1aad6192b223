/*
 * Lets scripts change the stored room templates: size, persistence, views, cameras and instance
 * records. Each builtin resolves its first argument through one checked room lookup. The view
 * builtins pass that result to a slot lookup which turns a missing room or view into null, so they
 * then do nothing or give a default result. The function at the end hands every implementation to
 * the caller's setter under its script name.
 */
#include "game/RoomBuiltins.h"

#include "game/Room.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

namespace {

// A room argument checked against the table: an index outside it is
// reported; null for an empty slot.
CRoom* ReportedRoom(int32_t argc, RValue* args, int32_t index = 0, int32_t* outIndex = nullptr)
{
    const int32_t count = int32_t(g_RoomTemplates.Count());
    const int32_t i = Arg_GetRefChecked(argc, args, index, REFTAG_ROOM, count, nullptr, false, false);
    // Written before the existence test, so a caller that works by index gets the number even when
    // the slot is empty and the returned pointer is null.
    if (outIndex) *outIndex = i;
    return Room_Exists(i) ? g_RoomTemplates[uint64_t(i)] : nullptr;
}

// A template has eight view slots, 0 to 7, and a slot may itself be null. A null room is accepted,
// so callers test only the view they get back.
RoomView* View(CRoom* room, int32_t view)
{
    return room != nullptr && view >= 0 && view < 8 ? room->views[view] : nullptr;
}

void F_RoomSetWidth(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CRoom* r = ReportedRoom(argc, args)) r->width = Arg_GetInt32(argc, args, 1);
}

void F_RoomSetHeight(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CRoom* r = ReportedRoom(argc, args)) r->height = Arg_GetInt32(argc, args, 1);
}

void F_RoomSetPersistent(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CRoom* r = ReportedRoom(argc, args)) {
        r->persistent = Arg_GetBool(argc, args, 1);
        // The flag is held in two places, the template and its lists, and both must change
        // together or they would disagree about persistence.
        r->lists.persistent = r->persistent;
    }
}

void F_RoomSetViewEnabled(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CRoom* r = ReportedRoom(argc, args)) r->enableViews = Arg_GetBool(argc, args, 1);
}

void F_RoomSetViewport(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CRoom* r = ReportedRoom(argc, args);
    RoomView* v = View(r, Arg_GetInt32(argc, args, 1));
    if (v == nullptr) return;
    v->visible = Arg_GetBool(argc, args, 2);
    v->xport = Arg_GetInt32(argc, args, 3);
    v->yport = Arg_GetInt32(argc, args, 4);
    v->wport = Arg_GetInt32(argc, args, 5);
    v->hport = Arg_GetInt32(argc, args, 6);
}

void F_RoomGetViewport(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RoomView* v = View(ReportedRoom(argc, args), Arg_GetInt32(argc, args, 1));
    // A missing view still gives a full array, five zeros, so the script can index the result
    // without checking its length.
    const double values[5] = {v && v->visible ? 1.0 : 0.0, v ? double(v->xport) : 0.0, v ? double(v->yport) : 0.0,
                              v ? double(v->wport) : 0.0, v ? double(v->hport) : 0.0};
    RefArray* a = RefArray_Create();
    // On a failed allocation the half-made array is freed and result keeps the value it came with.
    if (a == nullptr || !a->Resize(5)) {
        if (a) RefArray_Free(a);
        return;
    }
    a->ownerStamp = g_ArrayOwnerStamp;
    // The order of the elements is visible to scripts: visible, x, y, width, height.
    for (int i = 0; i < 5; ++i) RValue_SetReal(&a->elements[i], values[i]);
    RValue_Free(&result);
    result.v64 = 0;
    result.arr = a;
    result.flags = 0;
    result.kind = VALUE_ARRAY;
}

void F_RoomGetCamera(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Set first so that a bad room or view answers -1; a view that exists overwrites it.
    RValue_SetReal(&result, -1.0);
    if (const RoomView* v = View(ReportedRoom(argc, args), Arg_GetInt32(argc, args, 1)))
        RValue_SetReal(&result, v->cameraID);
}

void F_RoomSetCamera(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (RoomView* v = View(ReportedRoom(argc, args), Arg_GetInt32(argc, args, 1)))
        v->cameraID = Arg_GetInt32(argc, args, 2);
}

void F_RoomAssign(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    int32_t target = -1, source = -1;
    // Only the indices matter here. The returned pointers are dropped, and Room_AssignTemplate
    // decides whether the pair can be assigned.
    ReportedRoom(argc, args, 0, &target);
    ReportedRoom(argc, args, 1, &source);
    if (!Room_AssignTemplate(target, source)) VM_Error("Error assigning a room.");
}

void F_RoomInstanceClear(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    int32_t index = -1;
    if (ReportedRoom(argc, args, 0, &index) != nullptr) Room_ClearTemplateInstances(index);
}

// The records a live room was built from stay its own when the template
// gains one.
void F_RoomInstanceAdd(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The values are read before the room is looked up, so no argument conversion comes between
    // finding r and using it.
    const int32_t object = Arg_GetInt32(argc, args, 3);
    const float y = Arg_GetFloat(argc, args, 2), x = Arg_GetFloat(argc, args, 1);
    int32_t index = -1;
    CRoom* r = ReportedRoom(argc, args, 0, &index);
    // A reference to instance -1 is the answer when the room is missing.
    RValue_SetRef(&result, REFTAG_INSTANCE, -1);
    if (r == nullptr) return;
    Room_DetachLiveRecords(index);
    RValue_SetRef(&result, REFTAG_INSTANCE, r->AddInstance(x, y, object));
}

} // namespace

void RoomTemplateBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl))
{
    set("room_set_width", F_RoomSetWidth);
    set("room_set_height", F_RoomSetHeight);
    set("room_set_persistent", F_RoomSetPersistent);
    set("room_set_viewport", F_RoomSetViewport);
    set("room_get_viewport", F_RoomGetViewport);
    set("room_set_view_enabled", F_RoomSetViewEnabled);
    set("room_assign", F_RoomAssign);
    set("room_instance_add", F_RoomInstanceAdd);
    set("room_instance_clear", F_RoomInstanceClear);
    set("room_get_camera", F_RoomGetCamera);
    set("room_set_camera", F_RoomSetCamera);
}
