// qvl_release_mode: trades run-time checks for speed by putting unchecked
// routines behind a fixed set of builtin names, or the checked ones back.
#pragma once

// True while the checked routines are installed (the start).
extern bool g_ReleaseModeChecked;

// Registers qvl_release_mode (1 argument). It belongs to the platform group;
// until that group is built this routine stands in its slot.
void ReleaseMode_RegisterBuiltins();
