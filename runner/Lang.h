// Localised texts of the LANG chunk: a key list and, per language, one text
// per key. Nothing looks texts up yet; the tables live as long as the game
// data, and every text stays in the game-data image.
#pragma once

#include <cstdint>

class ChunkView;

struct LanguageEntry {
    const char* firstName;  // null when the reference is 0
    const char* secondName;
    const char** texts;     // keyCount entries, null for a reference of 0
};

struct LanguageTables {
    int32_t languageCount = 0;
    int32_t keyCount = 0;
    const char** keys = nullptr;
    LanguageEntry* languages = nullptr;
};
extern LanguageTables g_Languages;

// Reads the chunk body. A count of 0 or below leaves both counts 0 and
// allocates nothing. A body whose tables or texts do not lie inside the
// chunk and the file is refused (false, tables empty).
bool LANG_Load(const ChunkView& body);
// Reads the LANG chunk the loader kept, if any (true without one).
bool LANG_LoadKept();
// Frees the tables (game end, game change).
void LANG_Free();
