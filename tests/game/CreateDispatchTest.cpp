// Creation events run through the instance dispatch: a script exception
// thrown by a new instance's Create event is not the creator's to catch but
// goes to the unhandled-exception handling, which ends the game.
#include <gtest/gtest.h>

#include <unistd.h>

#include "game/Event.h"
#include "game/Instance.h"
#include "game/InstanceCreate.h"
#include "game/Object.h"
#include "game/Room.h"
#include "runner/LoadGameData.h"
#include "tests/game/GameTestFixture.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/VMExec.h"

using namespace gametest;

namespace {

void F_ThrowIt(RValue&, CInstance*, CInstance*, int32_t, RValue*) { throw QBQVLException(RValue_MakeReal(7)); }

void Register()
{
    Function_Add("throw_it", F_ThrowIt, 0);
    Function_Add("log_event", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {}, 1);
    Event_RegisterBuiltins();
}

class CreateDispatchTest : public GameTest {};

TEST_F(CreateDispatchTest, ExceptionFromCreateIsUnhandledNotTheCreators)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Loader_SetBuiltinRegistration(Register);
    qvgame::GameWriter game;
    auto a = Object("A");
    AddLogEvent(game, a, EV_CREATE, 0, "create", "call.i throw_it argc=0\npopz.v\n");
    game.objects = {a};
    Load(game);
    auto create = [] {
        VM_SetErrorThrowHook(nullptr, nullptr);
        CRoom room;
        Room_SetCurrent(&room);
        try {
            Instance_CreateDepth(0, 0, 0, 0, nullptr, nullptr);
        } catch (const QBQVLException&) {
            _exit(7); // the creator caught it
        }
        _exit(0);
    };
    EXPECT_EXIT(create(), testing::ExitedWithCode(1), "");
}

} // namespace
