// Map files bound to the machine: the map's JSON text in base64 behind an
// 80-character key derived from the machine's identifier. Nothing is
// enciphered: the key only ties the file to the machine that wrote it.
#pragma once

#include <string>

// The 80 lower-case hex digits of this machine's key.
std::string DsMap_SecureKey();
// Whether the first 80 characters of the text are this machine's key.
bool DsMap_SecureKeyMatches(const char* text);

// Maps a script's file name into the save area (false: refused). Installed
// by the owner of the save area; without it nothing is saved or loaded.
extern bool (*g_DsSecureResolvePath)(const char* name, std::string* out);
// The machine identifier's source files, in order (tests point them elsewhere).
extern const char* g_DsMachineIdFiles[2];

// ds_map_secure_save, ds_map_secure_load, ds_map_secure_load_buffer,
// ds_map_secure_save_buffer (in the ds_map group's order).
void DsSecure_RegisterBuiltins();
