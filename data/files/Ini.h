// INI text: named sections of key=value pairs, read leniently and written
// back quoted in the order of first appearance, always into the save area.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vm/RValue.h"

class CInstance;

// The file subsystem's INI files (reading and writing); its own namespace
// keeps it apart from the start-up's read-only options reader.
namespace files {

struct INIKey {
    std::string name, value;
    int32_t order = 0;
};

struct INISection {
    std::string name;
    int32_t keyCounter = 0;
    int32_t order = 0;
    std::map<std::string, INIKey> keys;
};

class INIFile {
public:
    // With readNow the text is read and parsed at once: from the game
    // directory only when gameDirectoryOnly, else the save area first.
    INIFile(const char* name, bool readNow, bool gameDirectoryOnly);
    // A nameless file parsed from text (never written).
    static std::unique_ptr<INIFile> FromText(const char* text);

    // Reads the text when none was read yet; false when it cannot be read.
    bool Parse();
    INISection* GetSection(const std::string& name);
    INIKey* GetKey(const std::string& section, const std::string& key);
    INISection* AddSection(const std::string& name);
    // The file's text; a changed file with a name is also written.
    std::string Serialise();

    bool changed = false;
    std::map<std::string, INISection> sections;

private:
    bool ReadText(bool gameDirectoryOnly);
    void SkipSpace();
    bool ReadHeader(std::string* name);
    // False without a key; `dropped` tells a key whose value was not on its line.
    bool ReadKey(std::string* name, std::string* value, bool* dropped);

    std::string m_name;
    bool m_hasName = false;
    std::string m_text;
    bool m_haveText = false;
    size_t m_cursor = 0;
    int32_t m_line = 0;
    int32_t m_sectionCounter = 0;
};

} // namespace files

// The script's open INI file (none at first).
extern std::unique_ptr<files::INIFile> g_IniFile;
// Stores a value into the open file; false when refused (no file, no
// section or key, or a line break in any of the three).
bool Ini_SetValue(const char* section, const char* key, const char* value);
void Ini_OpenFromString(const char* text);
void Ini_Close();

void Ini_RegisterBuiltins();
