// Registers every builtin group the engine has, in the engine's order, with
// the extension functions' start-up lines kept off the test's output.
#pragma once

#include "Platform/OutputChannel.h"
#include "runner/Main.h"
#include "gamedata/Registration.h"

inline void RegisterEveryGroupQuietly()
{
    Runner_InstallBuiltinGroups();
    const bool capture = Output::CaptureEnabled();
    Output::SetCaptureEnabled(true);
    InitQVLFunctions();
    Output::TakeCapture();
    Output::SetCaptureEnabled(capture);
}
