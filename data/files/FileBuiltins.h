// Whole files and directories by name, file-name text, the command line and
// environment queries, CSV into a ds_grid, and the registration of the
// "File.." group.
#pragma once

#include <cstdint>
#include <string>

// The command-line words (entry 0 the executable), installed by the runner.
extern const char* const* (*g_FileCommandLine)(int32_t* count);

// Empties the file tables, then registers the group's builtins in order.
void InitFileFunctions();

// CSV text → a new ds_grid index of strings, or -1 (no row, no grid).
int32_t CSV_Parse(const uint8_t* data, size_t size);
// The file by the read lookup → grid index or -1.
int32_t CSV_Load(const char* name);
