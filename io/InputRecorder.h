// The debug input recording: chosen parts of the input frame half, frame by
// frame, after a header with the random generator's state; saved as one
// zlib stream and played back into the frame half (the recorded parts then
// override live input). Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t INPUT_RECORDING_VERSION = 20833;
// Content flags.
constexpr int32_t RECORD_DEVICE0 = 1;
constexpr int32_t RECORD_ALL_DEVICES = 2;
constexpr int32_t RECORD_KEYBOARD = 4;

struct InputRecorder {
    std::string text;              // of the last loaded playback; none at start
    bool hasText = false;
    int32_t reserved = 0;
    bool hasRecord = false;
    std::vector<uint8_t> record;
    bool hasPlay = false;
    std::vector<uint8_t> play;
    size_t readPosition = 0;
    int32_t frameCount = 0;
    size_t frameCountPosition = 0;
    size_t playLength = 0;
    int32_t flags = 0;
    int32_t framesSinceStart = 0;
    int32_t lastStringLength = 0;
    bool playing = false, recording = false;
};
extern InputRecorder g_InputRecorder;

// debug_input_record: false (with a log line) when refused.
bool IO_RecordStart(int32_t flags);
void IO_RecordFrame();
// debug_input_save: stops recording, fills in the frame count and writes the
// compressed recording to the save area. False when nothing was saved.
bool IO_RecordSave(const char* name);
// The recording as it would be saved (compressed); empty when none.
std::vector<uint8_t> IO_RecordCompressed();

// Reads a recording from the game directory, else the save area.
bool IO_PlaybackLoad(const char* name);
bool IO_PlaybackLoadBytes(const uint8_t* data, size_t size);
// debug_input_playback: loads, then starts playing unless a playback or a
// recording runs (also when the load failed).
void IO_PlaybackStart(const char* name);
void IO_PlaybackFrame();
// debug_input_record, debug_input_save and debug_input_playback, in that
// order (they follow qvl_release_mode in the platform group).
void InputRecorder_RegisterBuiltins();
// Forgets everything (game end, tests).
void IO_RecorderReset();
