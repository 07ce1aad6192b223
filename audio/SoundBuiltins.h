// The sound group of builtins ("Sound..", InitSoundFunctions): 117 rows in
// their fixed order. A row is registered once its implementation is given;
// the rows of emitters, listeners, buses, effects, buffer sounds, queues,
// streams, recording and sync groups are filled by their own code.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"

constexpr int32_t SOUND_BUILTIN_COUNT = 117;

// Gives a row its implementation; false for an unknown name.
bool Audio_SetSoundBuiltin(const char* name, BuiltinImpl impl);
void InitSoundFunctions();

// audio_debug(on) shows the debug overlay with only its audio window, or
// hides it; installed by the engine (the overlay lives above audio).
extern void (*g_AudioDebugOverlayHook)(bool on);
