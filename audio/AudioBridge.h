// The engine's bridge to the audio library: every engine call into the
// library passes through here. A bridge refuses to call the library when
// audio is off (-noaudio: silently) or not running (a warning naming the
// bridge), turns library results into the engine's reports, and converts
// values. The frame loop ticks it; its notices become asynchronous events.
#pragma once

#include <cstdint>

#include "QBAL/src/AudioSounds.h"
#include "QBAL/src/QBAL.h"

// -noaudio: the library is never started and every bridge returns its
// default without a word. Set from the command line before start-up.
extern bool g_AudioOff;
// Library errors of kind 4, 5 and 7 and the bridges' own argument checks
// raise script errors while this is set, else warnings.
extern bool g_AudioThrowOnError;

// 0 not started, 1 running, 2 shut down.
int32_t Audio_BridgeState();

// True when the bridge may call the library; prints the guard warning with
// `name` when audio is on but not running.
bool Audio_Guard(const char* name);
AudioResult Audio_CheckError(AudioResult code);
void Audio_ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Start-up (host tables, library start); the frame's tick and the step's
// sub-tick; shutdown (a second call is silent).
void Audio_Init();
void Audio_Tick();
void Audio_SubTick();
void Audio_Quit();
// Game end and restart: every sound stops at once.
void Audio_SoundStopAll();

int32_t Audio_SoundPlay(const AudioPlayDescriptor& descriptor);
// Streams made by scripts: the file is looked up once, here, so a play does
// not test it again. -1 when there is no such file or no stream was made.
int32_t Audio_StreamCreate(const char* name);
// True when the library freed the stream.
bool Audio_StreamFree(int32_t id);
bool Audio_EngineIsAvailable();
int32_t Audio_Find(const char* name);
bool Audio_SoundExists(int32_t id);
const char* Audio_SoundGetName(int32_t id);
// Writes up to `capacity` ids; answers how many there are.
int32_t Audio_SoundList(int32_t* out, int32_t capacity);

// The SOND, AGRP and AUDO readers of the game-data loader.
void Audio_InstallChunkReaders();

// audio_group_load: reads the group's file and hands it to the library.
bool Audio_GroupLoad(int32_t group);
// Checks a group file image and attaches its sounds; the image then
// belongs to the library (true) or has been freed (false).
bool Audio_AttachGroupFile(int32_t group, const char* fileName, uint8_t* image, uint32_t size);
void Audio_LoadPendingGroupFiles();
