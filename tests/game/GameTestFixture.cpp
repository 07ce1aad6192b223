/*
 * Puts the engine's global state into a known condition before each test, loads a game built in
 * memory, and takes it all down again. SetUp installs the hooks and builtins that loading and
 * running need, so it precedes Load, and Load precedes Spawn, whose instances look up their
 * object. While events run, log_event adds lines to g_Log, and Raise turns each reported error
 * into an entry of g_Errors and an ErrorStop exception. TearDown goes the other way: instances
 * first, then objects, then the image and tables.
 */
#include "tests/game/GameTestFixture.h"

#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "game/Event.h"
#include "game/InstanceIterator.h"
#include "game/InstanceVariables.h"
#include "game/Object.h"
#include "runner/CommandLine.h"
#include "runner/LoadGameData.h"
#include "tests/runner/GameFileSteps.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/VMWith.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

namespace gametest {

std::vector<std::string> g_Log;
std::vector<std::string> g_Errors;
std::string g_Output;

namespace {

void Capture(const char* text, size_t len) { g_Output.append(text, len); }

void Raise(const VMErrorReport& report)
{
    // Recorded before the throw, so the message survives whoever catches the exception.
    g_Errors.emplace_back(report.message);
    throw ErrorStop{report.message};
}
bool OnMainThread() { return true; }

void F_LogEvent(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const char* tag = Arg_GetString(argc, args, 0);
    const auto* base = reinterpret_cast<const CScriptObject*>(self);
    // Self may be null or a struct, and only an instance has an id; the others log -1.
    const int32_t id = base != nullptr && base->objectKind == OBJECT_KIND_INSTANCE ? self->id : -1;
    g_Log.push_back(std::string(tag) + ":" + std::to_string(g_CurrentEventType) + ":" +
                    std::to_string(g_CurrentEventNumber) + ":" + std::to_string(g_CurrentEventObject) + ":" +
                    std::to_string(id));
}

void Nothing(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

void RegisterBuiltins()
{
    Function_Add("log_event", F_LogEvent, 1);
    Function_Add("show_debug_message", Nothing, -1);
    Event_RegisterBuiltins();
}

} // namespace

void GameTest::SetUp()
{
    MemoryManager::EnablePools();
    g_Log.clear();
    g_Errors.clear();
    g_Output.clear();
    Output::SetStdoutSink(Capture);
    g_Headless = true;
    g_GameEndingAfterError = false;
    g_AbortOnAllErrors = false;
    g_ErrorOccurred = false;
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    Function_FreeAll();
    Loader_SetBuiltinRegistration(RegisterBuiltins);
    Variable_BuiltIn_Init(Variable_BuiltIn_InitInstance, nullptr);
    g_GameHeader = GameHeader{};
    g_OptionFlags = OPTION_DEFAULT_BITS;
    Options_Apply();
    VM_SetErrorThrowHook(Raise, OnMainThread);
    Instance_InstallServices();
    g_RoomInstances = &m_room;
}

void GameTest::TearDown()
{
    for (CInstance* i : m_spawned) {
        // A test may have put the instance on either list. It leaves the lists and the id map
        // before the delete, so that none keeps a pointer to freed memory.
        m_room.active.Remove(i);
        m_room.inactive.Remove(i);
        CInstance::RemoveFromIdMap(i);
        delete i;
    }
    m_spawned.clear();
    // Takes the instances a test put in the id map itself; the spawned ones have already left it.
    Instance_DeleteAll();
    ChangedObjects_Apply();
    PendingActivation_Clear();
    // Comes after the instances, which point to their objects and sit on the objects' lists.
    Object_DeleteAll();
    // m_room is a member of the test and goes away with it.
    g_RoomInstances = nullptr;
    Variable_ResetInstanceServices();
    g_WithGatherHook = nullptr;
    g_EventNameHook = nullptr;
    VM_SetErrorThrowHook(nullptr, nullptr);
    ForgetGameImage();
    Function_FreeAll();
    Variable_BuiltIn_Free();
    g_OptionFlags = OPTION_DEFAULT_BITS;
    Options_Apply();
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    g_GameEndingAfterError = false;
    Output::SetStdoutSink(nullptr);
}

void GameTest::Load(qvgame::GameWriter& game)
{
    std::vector<std::string> errors;
    ASSERT_TRUE(game.Build(m_file, errors)) << (errors.empty() ? "" : errors[0]);
    g_GameEndingAfterError = false;
    // The engine is given a pointer into m_file, which is a member so that the bytes outlive this
    // call, until ForgetGameImage.
    GameData_SetImage(m_file.data(), uint32_t(m_file.size()));
    ASSERT_TRUE(Code_Load());
    ASSERT_TRUE(LoadGameData(m_file.data(), uint32_t(m_file.size())));
    // Objects come last because their events refer to code by index.
    ASSERT_TRUE(Object_LoadFromGameData());
}

CInstance* GameTest::Spawn(int32_t objectIndex, int32_t id, float x, float y)
{
    auto* instance = new CInstance(x, y, id, objectIndex, true);
    CInstance::AddToIdMap(instance);
    m_room.active.Append(instance);
    // Without this bit Clean-up is refused and the with-statement's gathering passes the instance
    // over.
    instance->instanceFlags |= IF_CREATED;
    m_spawned.push_back(instance);
    return instance;
}

int32_t GameTest::Slot(const char* name) { return Variable_BuiltIn_Find(name); }

qvgame::GameObject GameTest::Object(const std::string& name, int32_t parent)
{
    qvgame::GameObject o;
    o.name = name;
    o.parent = parent;
    return o;
}

void GameTest::AddLogEvent(qvgame::GameWriter& game, qvgame::GameObject& object, int32_t type, int32_t number,
                           const std::string& tag, const std::string& extra)
{
    // The tag is logged first and `extra` runs after it, so nested events log after their caller.
    const std::string source = "push.s \"" + tag + "\"\nconv.s.v\ncall.i log_event argc=1\npopz.v\n" + extra +
                               "exit.i\n";
    std::vector<qvasm::Diagnostic> diagnostics;
    const int32_t code = game.AddCode("qvl_Object_" + object.name + "_" + std::to_string(type) + "_" +
                                          std::to_string(number),
                                      source, &diagnostics);
    // A negative index means that the source did not assemble.
    ASSERT_GE(code, 0) << (diagnostics.empty() ? "" : diagnostics[0].message);
    object.events.push_back(qvgame::ObjectEvent{type, number, code});
}

} // namespace gametest
