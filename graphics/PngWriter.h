// Writing 32-bit pixels as 8-bit RGBA PNG files into the save area, and the
// mapping of script file names into that area. Main thread only.
#pragma once

#include <cstdint>
#include <string>

// Where the save area is: set by the runner (the game's save directory,
// ending in '/'); none or an empty answer means the current directory.
void GR_SetSaveDirectoryProvider(const char* (*provider)());

// Maps a script's file name into the save area. Names that would leave it
// (absolute paths, ".." components, empty names) are refused with a debug
// line naming `who`; '\' counts as a separator like '/'.
bool File_ResolveSavePath(const char* name, const char* who, std::string* out);
// The same, silent, as the save area's folder and the name below it (for
// the writers and readers of data/files/SafeFile.h).
bool File_ResolveSaveParts(const char* name, std::string* root, std::string* relative);

// Writes width x height pixels (rows top first, each pixel's bytes red,
// green, blue, alpha) to the file name mapped into the save area, through
// the save area's one writer (no link followed, temporary file renamed once
// complete). False on any failure.
bool write_png_file(const char* fileName, const uint8_t* pixels, int32_t width, int32_t height);
