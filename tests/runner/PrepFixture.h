// Shared by the preparation, registration and extension tests: a fixture
// that builds a game with the writer, runs the pre-scan, the full load and
// the game preparation on it, and captures the main channel and message
// boxes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "host/dialog/MessageBox.h"
#include "runner/CommandLine.h"
#include "runner/Extensions.h"
#include "runner/GamePrepare.h"
#include "runner/LoadGameData.h"
#include "gamedata/Registration.h"
#include "tests/runner/GameFileSteps.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"
#include "vm/Variable.h"

namespace preptest {

// Carries a written game through the loader's stages and keeps what it prints. The output sink and
// the message box hook are lambdas that capture nothing, so they store into these two
// namespace-scope variables, which SetUp empties for each test. A test calls Build to fill m_file,
// then PreScan, Load and the preparation, in that order; Start chains the last three. TearDown
// puts back the options and services saved by SetUp.
inline std::string g_out;
inline std::vector<std::string> g_boxes;

class PrepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_out.clear();
        g_boxes.clear();
        Output::SetStdoutSink([](const char* text, size_t len) { g_out.append(text, len); });
        host::SetMessageBoxImpl([](const char*, const char* text) {
            g_boxes.push_back(text);
            return int(host::MB_RESULT_OK);
        });
        g_Headless = true;
        g_GameEndingAfterError = false;
        g_AbortOnAllErrors = false;
        g_PendingRoomChange = ROOM_CHANGE_NONE;
        m_savedOptions = g_RunnerOptions;
        Function_FreeAll();
        Registration_Reset();
        Loader_SetBuiltinRegistration(InitQVLFunctions);
        m_savedServices = g_GamePrepareServices;
        // A fresh header keeps flags such as infoFlags, set by one test, from steering
        // registration in the next.
        g_GameHeader = GameHeader{};
        g_OptionFlags = OPTION_DEFAULT_BITS;
        Options_Apply();
    }
    void TearDown() override
    {
        Script_FreeTable();
        Extension_FreeAll();
        ForgetGameImage();
        Function_FreeAll();
        Registration_Reset();
        g_GamePrepareServices = m_savedServices;
        g_RunnerOptions = m_savedOptions;
        g_OptionFlags = OPTION_DEFAULT_BITS;
        Options_Apply();
        g_PendingRoomChange = ROOM_CHANGE_NONE;
        g_GameEndingAfterError = false;
        host::SetMessageBoxImpl(nullptr);
        Output::SetStdoutSink(nullptr);
    }

    void Build(const qvgame::GameWriter& g) { BuildGameFile(g, m_file); }
    bool PreScan() { return PreScanGameFile(m_file); }
    bool Load() { return LoadGameFile(m_file); }
    // Pre-scan, load and preparation; the output from the preparation on
    // is left in g_out.
    bool Start()
    {
        // A failed pre-scan skips the load, and either failure returns before g_out is cleared, so
        // the caller can still print the text that explains it.
        if (!PreScan() || !Load()) return false;
        g_out.clear();
        return Game_Prepare();
    }
    static int32_t Add(qvgame::GameWriter& g, const std::string& name, const std::string& source)
    {
        std::vector<qvasm::Diagnostic> errors;
        // A negative index means the source was refused. The check below is not fatal, so that
        // index still reaches the caller.
        const int32_t i = g.AddCode(name, source, &errors);
        EXPECT_GE(i, 0) << name << ": " << (errors.empty() ? "" : errors[0].message);
        return i;
    }
    static int32_t IdOf(const char* name)
    {
        // The id stays -1 for a name that is not registered, and the tests compare against that
        // value.
        int32_t id = -1;
        Function_Find(name, &id);
        return id;
    }

    std::vector<uint8_t> m_file;
    CommandLineOptions m_savedOptions;
    GamePrepareServices m_savedServices;
};

// Bytecode that prints a text with show_debug_message.
inline std::string Print(const std::string& text)
{
    // The text goes between the quotes unescaped. The call's result is popped, so the stack ends
    // as it began.
    return "push.s \"" + text + "\"\nconv.s.v\ncall.i show_debug_message argc=1\npopz.v\n";
}

} // namespace preptest
