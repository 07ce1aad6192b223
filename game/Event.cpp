/*
 * Runs object events on instances and turns the current event into readable text. A request brings
 * an instance, a type and a number: EventMayRun decides whether the event may run now,
 * PerformEvent looks it up on an object, and RunEvent limits the nesting and publishes type,
 * number and object in globals while the code runs. event_inherited reads those globals to
 * continue at the parent object, and Event_GetDisplayName reads them to build its text.
 * Event_DispatchOther is a separate path that calls PerformEvent directly, without EventMayRun.
 */
#include "game/Event.h"

#include <cstdio>
#include <vector>

#include "game/Instance.h"
#include "game/Object.h"
#include "data/AsyncRequest.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Exception.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/VMExec.h"

namespace {

// How many events are nested at this moment. RunEvent raises it and lowers it on every way out,
// exceptions included.
int32_t s_depth = 0;

// Text is returned from these buffers, so it lasts until the next call on the same thread; copy it
// to keep it. Two are needed because a key name is an input when the event text is formatted, and
// one buffer would be both source and target.
thread_local char t_eventName[512];
thread_local char t_keyName[64];

// The numbers have gaps between the groups, so each range is tested before its table is indexed:
// 23 gives entry 2 of the first joystick's buttons, "Joystick 1 Button 3", while 20 lies in a gap
// and gives "<unknown>".
const char* MouseName(int32_t n)
{
    static const char* const kButtons[] = {"Left Button",    "Right Button",   "Middle Button",  "No Button",
                                           "Left Pressed",   "Right Pressed",  "Middle Pressed", "Left Released",
                                           "Right Released", "Middle Released", "Mouse Enter",   "Mouse Leave"};
    static const char* const kJoy1[] = {"Joystick 1 Left", "Joystick 1 Right", "Joystick 1 Up", "Joystick 1 Down"};
    static const char* const kJoy2[] = {"Joystick 2 Left", "Joystick 2 Right", "Joystick 2 Up", "Joystick 2 Down"};
    static const char* const kJoy1Buttons[] = {"Joystick 1 Button 1", "Joystick 1 Button 2", "Joystick 1 Button 3",
                                               "Joystick 1 Button 4", "Joystick 1 Button 5", "Joystick 1 Button 6",
                                               "Joystick 1 Button 7", "Joystick 1 Button 8"};
    static const char* const kJoy2Buttons[] = {"Joystick 2 Button 1", "Joystick 2 Button 2", "Joystick 2 Button 3",
                                               "Joystick 2 Button 4", "Joystick 2 Button 5", "Joystick 2 Button 6",
                                               "Joystick 2 Button 7", "Joystick 2 Button 8"};
    static const char* const kGlob[] = {"Glob Left Button",   "Glob Right Button",   "Glob Middle Button",
                                        "Glob Left Pressed",  "Glob Right Pressed",  "Glob Middle Pressed",
                                        "Glob Left Released", "Glob Right Released", "Glob Middle Released"};
    if (n >= 0 && n <= 11) return kButtons[n];
    if (n >= 16 && n <= 19) return kJoy1[n - 16];
    if (n >= 21 && n <= 28) return kJoy1Buttons[n - 21];
    if (n >= 31 && n <= 34) return kJoy2[n - 31];
    if (n >= 36 && n <= 43) return kJoy2Buttons[n - 36];
    if (n >= 50 && n <= 58) return kGlob[n - 50];
    if (n == 60) return "Mouse Wheel Up";
    if (n == 61) return "Mouse Wheel Down";
    return "<unknown>";
}

// Covers the numbers below 60; Event_GetDisplayName sends the rest to AsyncName. User events start
// at 10, so 12 gives "User Defined 2".
const char* OtherName(int32_t n)
{
    static const char* const kFirst[] = {"Outside Room", "Intersect Boundary", "Game Start",    "Game End",
                                         "Room Start",   "Room End",           "No More Lives", "Animation End",
                                         "End Of Path",  "No More Health"};
    static const char* const kUser[] = {"User Defined 0",  "User Defined 1",  "User Defined 2",  "User Defined 3",
                                        "User Defined 4",  "User Defined 5",  "User Defined 6",  "User Defined 7",
                                        "User Defined 8",  "User Defined 9",  "User Defined 10", "User Defined 11",
                                        "User Defined 12", "User Defined 13", "User Defined 14", "User Defined 15"};
    static const char* const kOutsideView[] = {"Outside View 0", "Outside View 1", "Outside View 2", "Outside View 3",
                                               "Outside View 4", "Outside View 5", "Outside View 6", "Outside View 7"};
    static const char* const kBoundaryView[] = {"Boundary View 0", "Boundary View 1", "Boundary View 2",
                                                "Boundary View 3", "Boundary View 4", "Boundary View 5",
                                                "Boundary View 6", "Boundary View 7"};
    if (n >= 0 && n <= 9) return kFirst[n];
    if (n >= 10 && n <= 25) return kUser[n - 10];
    if (n == 30) return "Close Button";
    if (n >= 40 && n <= 47) return kOutsideView[n - 40];
    if (n >= 50 && n <= 57) return kBoundaryView[n - 50];
    if (n == 58) return "Animation Update";
    return "<unknown>";
}

const char* AsyncName(int32_t n)
{
    switch (n) {
    case 60: return "Image Loaded";
    case 61: return "Sound Loaded";
    case 62: return "HTTP";
    case 63: return "Dialog";
    case 66: return "IAP";
    case 67: return "Cloud";
    case 68: return "Networking";
    case 69: return "Steam";
    case 70: return "Social";
    case 71: return "Push";
    case 72: return "Save-Load";
    case 73: return "Audio Recording";
    case 74: return "Audio Playback";
    case 75: return "System Event";
    case 80: return "Audio Playback Ended";
    default: return "<unknown>";
    }
}

// Returns null both for a null pointer and for a script object of another kind, so callers need a
// single test before they read instance fields.
CInstance* AsInstance(CInstance* object)
{
    const auto* base = reinterpret_cast<const CScriptObject*>(object);
    return base != nullptr && base->objectKind == OBJECT_KIND_INSTANCE ? object : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Running events

namespace {

// CEvent::Execute, inlined into the dispatch of every event.
inline __attribute__((always_inline)) void ExecuteEventCode(CCode* code, CInstance* self, CInstance* other)
{
    // An event without code counts as done, not as an error.
    if (code == nullptr) return;
    // The return value of event code is not used, but it must still be freed, because it may hold
    // a reference or a string.
    RValue result;
    RValue_SetUndefined(&result);
    const bool ok = Code_Execute(reinterpret_cast<CScriptObject*>(self), reinterpret_cast<CScriptObject*>(other), code,
                                 &result);
    RValue_Free(&result);
    // The flag is cleared after the report, since EventMayRun refuses clean-up events for as long
    // as it is set.
    if (!ok && g_LastError != nullptr && g_LastError->text != nullptr) {
        VM_Error("%s", g_LastError->text);
        g_ErrorOccurred = false;
    }
}

} // namespace

void CEvent::Execute(CInstance* self, CInstance* other) { ExecuteEventCode(code, self, other); }

int32_t Event_RecursionDepth() { return s_depth; }

namespace {

// Runs an event found for (type, number): the depth guard, the current
// event context around the code. Inlined into the dispatch of every event.
inline __attribute__((always_inline)) void RunEvent(CEvent* event, CInstance* self, CInstance* other, int32_t type, int32_t number)
{
    // The limit itself is still allowed: the event that would go one level beyond EVENT_MAX_DEPTH
    // is reported and does not run.
    if (++s_depth > EVENT_MAX_DEPTH) {
        // Restored before the report: the error channel may throw.
        --s_depth;
        VM_Error("PerformEvent recursion depth failure - check for infinite loops, check objects for parenting");
        return;
    }
    // Events nest, so the outer event's context is kept here and put back when this one ends.
    const int32_t savedType = g_CurrentEventType;
    const int32_t savedNumber = g_CurrentEventNumber;
    const int32_t savedObject = g_CurrentEventObject;
    g_CurrentEventType = type;
    g_CurrentEventNumber = number;
    // Taken from the event, not from self. event_inherited continues at the parent of this object,
    // so each inherited call climbs one step; starting from the instance's own object would find
    // the same event again.
    g_CurrentEventObject = event->objectIndex;
    // A destructor does the restoring so that it also happens when the event code throws. The
    // early return above comes before this object exists, which is why it lowers the depth itself.
    struct Restore {
        int32_t type, number, object;
        ~Restore()
        {
            g_CurrentEventType = type;
            g_CurrentEventNumber = number;
            g_CurrentEventObject = object;
            --s_depth;
        }
    } restore{savedType, savedNumber, savedObject};
    ExecuteEventCode(event->code, self, other);
}

// Whether an event of `type` may run on self now; reports a non-instance.
inline __attribute__((always_inline)) bool EventMayRun(CInstance* self, int32_t type, bool force)
{
    // If the report returns, the checks below go on with a null instance, so each of them tests
    // for null before it reads the flags.
    CInstance* instance = AsInstance(self);
    if (instance == nullptr) VM_Error("Attempt to dispatch event on non-instance object");
    if (g_RoomInstances == nullptr) return false;
    // Clean-up events have their own rule: neither a pending room change nor `force` matters, but
    // the instance must carry IF_CREATED and no error may be pending.
    if (type == EV_CLEANUP) {
        if (g_ErrorOccurred) return false;
        if (instance == nullptr || !(instance->instanceFlags & IF_CREATED)) return false;
    } else {
        // Instances on UI layers are exempt from the room change limits below.
        if (instance != nullptr && (instance->instanceFlags & IF_ON_UI_LAYER)) force = true;
        // Once a room change is pending, events go on only for persistent instances or in a
        // persistent room, and then only for the types listed below. A step event, for example, is
        // refused even on a persistent instance.
        if (!force && g_PendingRoomChange != ROOM_CHANGE_NONE) {
            const bool persistent = instance != nullptr && (instance->instanceFlags & IF_PERSISTENT);
            if (!persistent && !g_RoomInstances->persistent) return false;
            if (type > EV_PRECREATE ||
                !(type == EV_CREATE || type == EV_DESTROY || type == EV_ALARM || type == EV_OTHER ||
                  type == EV_PRECREATE))
                return false;
        }
    }
    return true;
}

} // namespace

// Looks up and runs without asking EventMayRun; callers that need that check use
// Instance_PerformEventForObject. The object may differ from self's own, which is how a parent's
// event runs on a child. An unknown object or a missing event does nothing.
void PerformEvent(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type, int32_t number)
{
    CObject* object = Object_Find(objectIndex);
    if (object == nullptr) return;
    CEvent* event = object->GetEvent(type, number);
    if (event == nullptr) return;
    RunEvent(event, self, other, type, number);
}

// The result says that the event was allowed, not that one was found: an object without such an
// event still gives true.
bool Instance_PerformEventForObject(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type,
                                    int32_t number, bool force)
{
    if (!EventMayRun(self, type, force)) return false;
    PerformEvent(self, other, objectIndex, type, number);
    return true;
}

// For callers that have already looked the event up. Self also stands in as other, and a null
// event still gives true when the type is allowed.
bool Instance_PerformFoundEvent(CInstance* self, CEvent* event, int32_t type, int32_t number)
{
    if (self == nullptr) return false;
    try {
        if (!EventMayRun(self, type, false)) return false;
        if (event != nullptr) RunEvent(event, self, self, type, number);
        return true;
    } catch (const QBQVLException& exception) {
        VM_HandleUnhandledException(exception);
    }
}

bool CInstance::PerformEventForObject(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type,
                                      int32_t number, bool force)
{
    return Instance_PerformEventForObject(self, other, objectIndex, type, number, force);
}

// Runs the event of the instance's own object. Script exceptions are caught here, whereas
// Instance_PerformEventForObject lets them travel on to its caller.
bool Instance_PerformEvent(CInstance* self, CInstance* other, int32_t type, int32_t number)
{
    if (self == nullptr) return false;
    try {
        return Instance_PerformEventForObject(self, other, self->objectIndex, type, number, false);
    } catch (const QBQVLException& exception) {
        VM_HandleUnhandledException(exception);
    }
}

void Event_PerformAll(int32_t type, int32_t number)
{
    // Tested once, before the walk. If an event asks for a room change midway, EventMayRun applies
    // its limits to the instances that remain.
    if (g_PendingRoomChange != ROOM_CHANGE_NONE || g_RoomInstances == nullptr) return;
    for (CInstance* instance = g_RoomInstances->active.first; instance != nullptr;) {
        // Read before the event runs, because the event may change this instance's links.
        CInstance* next = instance->next;
        if (!(instance->instanceFlags & IF_GONE_MASK))
            Instance_PerformEventForObject(instance, instance, instance->objectIndex, type, number, false);
        instance = next;
    }
}

void Event_DispatchOther(int32_t number)
{
    // The pass takes the old value and leaves the counter one higher. If the counter was 7, this
    // is pass 7: instances stamped 7 or less take part, and those stamped 8 or more are skipped
    // below.
    const int64_t pass = g_EventPassCounter++;
    const ObjectEventList* list = ObjectLists_Get(EV_OTHER, number);
    if (list == nullptr || list->count <= 0) return;
    // A copy, so that event code that changes the list cannot disturb this loop.
    const std::vector<int32_t> objects(list->objects, list->objects + list->count);
    struct Target {
        CInstance* instance;
        int32_t id;
    };
    // Collected per object before its events run, so the node list is not walked while event code
    // may edit it. The vector is declared outside the loop to reuse its memory.
    std::vector<Target> targets;
    for (const int32_t objectIndex : objects) {
        targets.clear();
        CObject* object = Object_Find(objectIndex);
        if (object == nullptr) continue;
        for (ObjectInstanceNode* node = object->ownInstances.first; node != nullptr; node = node->next)
            if (node->instance != nullptr) targets.push_back({node->instance, node->instance->id});
        for (const Target& t : targets) {
            // An earlier event may have destroyed the target, so the saved pointer is only
            // compared, never followed. Targets are not null, so a failed lookup also counts as a
            // mismatch and ends the test before inst is read.
            CInstance* inst = CInstance::Find(t.id);
            if (inst != t.instance || (inst->instanceFlags & IF_GONE_MASK) || inst->eventPassStamp > pass) continue;
            try {
                // The object index is read afresh, so an instance whose object was changed by an
                // earlier event runs the event of its present object.
                PerformEvent(inst, inst, inst->objectIndex, EV_OTHER, number);
            } catch (const QBQVLException& exception) {
                VM_HandleUnhandledException(exception);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Names

const char* Key_GetName(int32_t key)
{
    // Keys with a fixed name return a literal; the ranges below format theirs into the thread's
    // buffer.
    switch (key) {
    case 0: return "<no key>";
    case 1: return "<any key>";
    case 8: return "<Backspace>";
    case 9: return "<Tab>";
    case 13: return "<Enter>";
    case 16: return "<Shift>";
    case 17: return "<Ctrl>";
    case 18: return "<Alt>";
    case 27: return "<Escape>";
    case 32: return "<Space>";
    case 33: return "<Page Up>";
    case 34: return "<Page Down>";
    case 35: return "<End>";
    case 36: return "<Home>";
    case 37: return "<Left>";
    case 38: return "<Up>";
    case 39: return "<Right>";
    case 40: return "<Down>";
    case 45: return "<Insert>";
    case 46: return "<Delete>";
    case 106: return "Keypad *";
    case 107: return "Keypad +";
    case 109: return "Keypad -";
    case 110: return "Keypad .";
    case 111: return "Keypad /";
    default: break;
    }
    // These are the ASCII codes of the digits and capital letters, so the key number prints as its
    // own character: 65 gives "A-key".
    if ((key >= 48 && key <= 57) || (key >= 65 && key <= 90)) {
        snprintf(t_keyName, sizeof t_keyName, "%c-key", key);
        return t_keyName;
    }
    // Counted from 96, so 101 gives "Keypad-5".
    if (key >= 96 && key <= 105) {
        snprintf(t_keyName, sizeof t_keyName, "Keypad-%d", key - 96);
        return t_keyName;
    }
    // Counted from 111 so that the names start at one: 112 gives "F1" and 123 gives "F12".
    if (key >= 112 && key <= 123) {
        snprintf(t_keyName, sizeof t_keyName, "F%d", key - 111);
        return t_keyName;
    }
    return "<unknown>";
}

const char* Event_GetDisplayName()
{
    // Fixed texts are returned as literals; the others are written to t_eventName, where snprintf
    // cuts anything too long for the buffer.
    const int32_t n = g_CurrentEventNumber;
    switch (g_CurrentEventType) {
    case EV_CREATE: return "Create Event";
    case EV_DESTROY: return "Destroy Event";
    case EV_PRECREATE: return "PreCreate Event";
    case EV_DRAW: return "Draw Event";
    case EV_ALARM: snprintf(t_eventName, sizeof t_eventName, "Alarm Event for alarm %d", n); break;
    case EV_STEP: snprintf(t_eventName, sizeof t_eventName, " Step Event%d", n); break;
    case EV_COLLISION: snprintf(t_eventName, sizeof t_eventName, " Step Event%s", Object_GetName(n)); break;
    case EV_KEYBOARD:
        snprintf(t_eventName, sizeof t_eventName, "%s%s%s", "Keyboard Event for ", Key_GetName(n), " Key");
        break;
    case EV_KEYPRESS:
        snprintf(t_eventName, sizeof t_eventName, "%s%s%s", "Key Press Event for ", Key_GetName(n), " Key");
        break;
    case EV_KEYRELEASE:
        snprintf(t_eventName, sizeof t_eventName, "%s%s%s", "Key Release Event for ", Key_GetName(n), " Key");
        break;
    case EV_MOUSE: snprintf(t_eventName, sizeof t_eventName, "%s%s", "Mouse Event for ", MouseName(n)); break;
    case EV_OTHER:
        // One event type serves two families, split at 60: 12 reads "Other Event: User Defined 2"
        // and 62 reads "Async Event: HTTP".
        if (n < 60) snprintf(t_eventName, sizeof t_eventName, "%s%s", "Other Event: ", OtherName(n));
        else snprintf(t_eventName, sizeof t_eventName, "Async Event: %s", AsyncName(n));
        break;
    default: return "<Unknown Event>";
    }
    return t_eventName;
}

// ---------------------------------------------------------------------------
// Builtins

namespace {

void F_EventInherited(RValue& result, CInstance* self, CInstance* other, int32_t, RValue*)
{
    // The object that owns the running event, which need not be the instance's own object.
    CObject* object = Object_Find(g_CurrentEventObject);
    if (object == nullptr) {
        VM_Error("Attempt to dispatch event on non-instance object");
        return;
    }
    // Same type and number, one level up. If the parent index finds no object, PerformEvent
    // returns quietly, so calling this at the top of a family is harmless.
    Instance_PerformEventForObject(self, other, object->parentIndex, g_CurrentEventType, g_CurrentEventNumber, false);
    (void)result;
}

void F_EventPerform(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t type = Arg_GetInt32(argc, args, 0);
    const int32_t number = Arg_GetInt32(argc, args, 1);
    // True means the event was allowed to run, even if the object has none.
    RValue_SetBool(&result, Instance_PerformEvent(self, other, type, number));
}

// The map then belongs to the event: it is destroyed once the event ran.
void F_EventPerformAsync(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t number = Arg_GetInt32(argc, args, 0);
    const int32_t map = Arg_GetInt32(argc, args, 1);
    // The script gives the number first and the map second; this call takes them the other way
    // round.
    Async_PostMapEvent(map, number);
}

void F_EventUser(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    // User events follow the first ten "other" events, so event_user(3) performs number 13, "User
    // Defined 3".
    Instance_PerformEvent(self, other, EV_OTHER, Arg_GetInt32(argc, args, 0) + 10);
}

// Runs another object's event on self. While it runs, the current object comes from that event, so
// event_inherited inside it climbs that object's family and not self's.
void F_EventPerformObject(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t object = Arg_GetInt32(argc, args, 0);
    const int32_t type = Arg_GetInt32(argc, args, 1);
    const int32_t number = Arg_GetInt32(argc, args, 2);
    RValue_SetBool(&result, Instance_PerformEventForObject(self, other, object, type, number, false));
}

} // namespace

// The number in each row equals the count of arguments its function reads.
void Event_RegisterBuiltins()
{
    Function_Add("event_inherited", F_EventInherited, 0);
    Function_Add("event_perform", F_EventPerform, 2);
    Function_Add("event_perform_async", F_EventPerformAsync, 2);
    Function_Add("event_user", F_EventUser, 1);
    Function_Add("event_perform_object", F_EventPerformObject, 3);
}

void Event_InstallNames() { g_EventNameHook = Event_GetDisplayName; }
