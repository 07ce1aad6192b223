// The table of the ten best scores with a player name each, kept in
// "hiscore.dat" in the save area: loaded on the first builtin that needs it,
// written back at shutdown when a score was added. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t HIGHSCORE_PLACES = 10;
// Longer names in a file end its reading.
constexpr int32_t HIGHSCORE_MAX_NAME = 256;

struct HighscoreEntry {
    bool hasName = true;
    std::string name = "<nobody>";
    int32_t score = 0;
};

struct HighscoreTable {
    HighscoreEntry entries[HIGHSCORE_PLACES];
    bool loaded = false;
    bool changed = false;
};
extern HighscoreTable g_Highscore;

// Every place becomes "<nobody>" with score 0 (the flags are left alone).
void Highscore_Clear();
// Reads "hiscore.dat" from the save area into the table.
void Highscore_Load();
// Writes the file when the table changed; clears the changed flag.
void Highscore_Save();

// The file's bytes for the table as it stands, and the table read from
// bytes (false, table unchanged, for no data, a wrong magic or a file
// shorter than its stated length).
std::vector<uint8_t> Highscore_Encode();
bool Highscore_Decode(const uint8_t* data, size_t size);

// Inserts at the first place whose score is below `score`; false when none.
bool Highscore_Add(const char* name, int32_t score);

// Gives the five highscore rows of the interaction group their builtins.
void Highscore_InstallBuiltins();
