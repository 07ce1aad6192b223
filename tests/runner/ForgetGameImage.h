// Shared by the fixtures that load a game file they own: the data image, the
// code chunk and the string table all point into that file, so they are
// dropped before it goes.
#pragma once

#include "runner/LoadGameData.h"
#include "vm/Code.h"

inline void ForgetGameImage()
{
    GameData_SetImage(nullptr, 0);
    Code_SetChunk(nullptr, 0, nullptr, 0);
    g_StringTable = nullptr;
    g_StringTableCount = 0;
}
