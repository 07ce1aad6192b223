// Controller mapping strings: which raw button, axis or hat of a device type
// feeds each control of the standard pad layout. Texts come from scripts,
// files and the environment, so parsing checks every number it reads and the
// value computation checks every raw index against the device's counts.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

constexpr int32_t GAMEPAD_MAPPING_KEYS = 40;
// The mapping value of this many keys is always 0.
constexpr int32_t GAMEPAD_MAPPING_NO_OUTPUT = 40;

enum GamepadInputType : int32_t {
    GAMEPAD_INPUT_NONE = 0,
    GAMEPAD_INPUT_AXIS = 1,
    GAMEPAD_INPUT_BUTTON = 2,
    GAMEPAD_INPUT_HAT = 3,
};

constexpr int32_t GAMEPAD_FLAG_POSITIVE = 1;
constexpr int32_t GAMEPAD_FLAG_NEGATIVE = 2;
constexpr int32_t GAMEPAD_FLAG_INVERTED = 4;

enum GamepadPlatform : int32_t {
    GAMEPAD_PLATFORM_WINDOWS = 0,
    GAMEPAD_PLATFORM_MACOS = 1,
    GAMEPAD_PLATFORM_ANDROID = 4,
    GAMEPAD_PLATFORM_LINUX = 6,
};

struct GamepadMappingInput {
    int32_t type = GAMEPAD_INPUT_NONE;
    int32_t index = -1;
    int32_t hatMask = -1;
    int32_t flags = 0;
};

struct GamepadMappingEntry {
    GamepadMappingEntry* next = nullptr;
    std::string guid;
    std::string name;
    int32_t platform = GAMEPAD_PLATFORM_WINDOWS;
    bool listed = false; // a member of the mapping list; else owned by one pad
    GamepadMappingInput inputs[GAMEPAD_MAPPING_KEYS];
};

// The key of an input number (null outside 0-39).
const char* GamepadMapping_KeyName(int32_t input);

// A new unlisted entry, or null when the text has no GUID and name fields.
GamepadMappingEntry* GamepadMapping_Parse(const char* text);
// Heads the list with the entry and marks it listed.
void GamepadMapping_Add(GamepadMappingEntry* entry);
// Parses and adds; logs "Unable to parse mapping string - %s\n" on the debug
// output (or the main output when `mainOutput`) when the text fails.
bool GamepadMapping_AddString(const char* text, bool mainOutput);
// Frees an entry that is not listed (listed entries live until the list is freed).
void GamepadMapping_FreeUnlisted(GamepadMappingEntry* entry);
GamepadMappingEntry* GamepadMapping_Head();
// The first entry for that platform whose GUID equals the text ignoring case.
GamepadMappingEntry* GamepadMapping_Find(const char* guid, int32_t platform);
void GamepadMapping_FreeAll();

// The built-in table, in table order; returns the number added.
int32_t GamepadMapping_LoadBuiltins();
// Adds every mapping line of a text; returns the number added.
int32_t GamepadMapping_LoadText(const char* text, size_t length);
// Reads the file from the save area, else from the game directory.
int32_t GamepadMapping_LoadFile(const char* name);
// The start-up sources: built-in table, "gamecontrollerdb.txt", then the
// environment variable.
void GamepadMapping_LoadStartup();

// The value of one standard control (an input number, 40 gives 0) from the
// raw values: axes -1..1, buttons 0..1, hats as direction masks.
float GamepadMapping_Value(const GamepadMappingEntry& entry, int32_t output, const float* axes, int32_t axisCount,
                           const float* buttons, int32_t buttonCount, const int32_t* hats, int32_t hatCount);

// Clears `used`, then sets used[i] for every raw axis (button) i < length
// that an input of that type names.
void GamepadMapping_MarkUsedAxes(const GamepadMappingEntry& entry, bool* used, int32_t length);
void GamepadMapping_MarkUsedButtons(const GamepadMappingEntry& entry, bool* used, int32_t length);

std::string GamepadMapping_ToText(const GamepadMappingEntry& entry);
