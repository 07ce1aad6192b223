// The audio builtins filled in by their own files; InitSoundFunctions runs
// these before it registers the sound group.
#pragma once

// Emitters, the listener, buses and effects.
void Audio_InstallBusBuiltins();
// Buffer sounds and play queues.
void Audio_InstallQueueBuiltins();
// The finished pieces of play queues as Audio Playback events (74); run by
// the audio tick and by audio_free_play_queue.
void Audio_GenerateQueueEvents();
// Streams made from files and sync groups.
void Audio_InstallStreamBuiltins();
// Recording: the builtins, and the audio tick's pass over the recording
// inputs (Audio Recording events, 73).
void Audio_InstallRecordingBuiltins();
void Audio_TickInputs();
// Live-wallpaper mode refuses the recording builtins; set by the runner.
extern bool (*g_AudioIsLiveWallpaper)();
