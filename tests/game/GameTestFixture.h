// Shared fixture of the game tests: builds a game file with the writer,
// loads it (pre-scan, chunk walk, objects), keeps a stand-in current room and
// records what the events log through the test builtin log_event(tag) and
// what the error channel reports.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/Instance.h"
#include "tools/qvgame/GameWriter.h"

namespace gametest {

// Raised by the error channel's throw hook.
struct ErrorStop {
    std::string message;
};

extern std::vector<std::string> g_Log;      // "tag:type:number:object:selfid"
extern std::vector<std::string> g_Errors;   // every error report
extern std::string g_Output;                // main output channel

class GameTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds and loads the game; objects are then in the table.
    void Load(qvgame::GameWriter& game);
    // A created instance in the current room (id map, active list, object lists).
    CInstance* Spawn(int32_t objectIndex, int32_t id, float x = 0, float y = 0);
    int32_t Slot(const char* name);

    static qvgame::GameObject Object(const std::string& name, int32_t parent = -1);
    // Adds an event whose code logs `tag` (and runs `extra` assembler lines first).
    static void AddLogEvent(qvgame::GameWriter& game, qvgame::GameObject& object, int32_t type, int32_t number,
                            const std::string& tag, const std::string& extra = "");

    RoomInstanceState m_room;
    std::vector<uint8_t> m_file;
    std::vector<CInstance*> m_spawned;
};

} // namespace gametest
