// Zip archives unpacked into the save area.
#pragma once

#include <cstdint>

#include "data/files/ZipArchive.h"

// Unpacks the archive at a resolved path into a resolved folder → the
// number of entries in the archive (refused ones included), 0 when it
// cannot be opened.
int32_t Zip_Unzip(const char* archivePath, const char* destinationPath);

// The same for an archive held in memory → entry count, or -1 when it is
// no archive ("label" names it in messages).
int32_t Zip_UnzipMemory(const uint8_t* bytes, uint64_t size, const char* destinationPath,
                        const char* label = "memory");

void Zip_RegisterBuiltins();
// Forgets saves whose requests were dropped unfinished (shutdown).
void Zip_Reset();
