// Writing 32-bit pixels as 8-bit RGBA PNG files into the save area (names
// mapped as data/files/FileReads.h maps them). Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "data/files/FileReads.h" // the save area

// Writes width x height pixels (rows top first, each pixel's bytes red,
// green, blue, alpha) to the file name mapped into the save area. The file
// is written beside its target under a temporary name and renamed once
// complete, so a failure leaves no partial file. False on any failure.
bool write_png_file(const char* fileName, const uint8_t* pixels, int32_t width, int32_t height);
