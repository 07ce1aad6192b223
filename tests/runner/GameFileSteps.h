// Shared by the fixtures that load a game file they own: building it with the
// writer, the pre-scan and the load, and dropping the engine's view of it
// (the data image, the code chunk and the string table all point into the
// file, so they go before it does).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runner/LoadGameData.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"

inline void BuildGameFile(const qvgame::GameWriter& g, std::vector<uint8_t>& file)
{
    std::vector<std::string> errors;
    ASSERT_TRUE(g.Build(file, errors)) << (errors.empty() ? "" : errors[0]);
}

// A reported load error ends the game, which mutes later reports: each step
// starts from a running game. Each pre-scan registers every builtin anew, as
// a fresh start does.
inline bool PreScanGameFile(std::vector<uint8_t>& file)
{
    Function_FreeAll();
    g_GameEndingAfterError = false;
    GameData_SetImage(file.data(), uint32_t(file.size()));
    return Code_Load();
}

inline bool LoadGameFile(std::vector<uint8_t>& file)
{
    g_GameEndingAfterError = false;
    return LoadGameData(file.data(), uint32_t(file.size()));
}

inline void ForgetGameImage()
{
    GameData_SetImage(nullptr, 0);
    Code_SetChunk(nullptr, 0, nullptr, 0);
    g_StringTable = nullptr;
    g_StringTableCount = 0;
}
