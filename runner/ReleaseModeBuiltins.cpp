/*
 * Turns one script argument into a checked or unchecked mode, recorded in a global flag and passed
 * inverted to the vertex-buffer and grid modules.
 */
#include "runner/ReleaseModeBuiltins.h"

#include "graphics/device/VertexBuffer.h"
#include "data/ds/DsGrid.h"
#include "graphics/device/VertexBuffer.h"
#include "runner/CommandLine.h"
#include "vm/Builtins.h"

bool g_ReleaseModeChecked = true;

namespace {

void F_QvlReleaseMode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    (void)result;
    // Under live wallpaper the call changes nothing, so the current mode stays.
    if (g_RunnerOptions.liveWallpaper) return;
    // 0 gives checked = true and both setters get false; 1 gives the reverse.
    const bool checked = Arg_GetReal(argc, args, 0) < 0.5;
    g_ReleaseModeChecked = checked;
    VertexBuffer_SetReleaseMode(!checked);
    DsGrid_SetReleaseMode(!checked);
}

} // namespace

void ReleaseMode_RegisterBuiltins() { Function_Add("qvl_release_mode", F_QvlReleaseMode, 1); }
