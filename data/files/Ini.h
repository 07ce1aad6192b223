// INI text: named sections of key=value pairs, read leniently and written
// back quoted with CR LF in the order of first appearance. One reader serves
// the start-up's "options.ini" (read only) and the script's ini_* files
// (written back into the save area).
//
// The grammar is lenient in fixed ways: comments from '#' or ';' where space
// is skipped, quoted values, text before the first section never read, a
// value must start on the line of its '=', the first of repeated sections
// and keys wins, an optional UTF-8 byte-order mark. Names compare as bytes,
// so lookups are exact and case-sensitive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vm/RValue.h"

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
    INIFile() = default;
    // Parses `length` bytes of text (the text is not kept; never written).
    INIFile(const char* text, size_t length) { ParseText(text, length); }
    // A named file. With readNow the text is read and parsed at once: from
    // the game directory only when gameDirectoryOnly, else the save area
    // first.
    INIFile(const char* name, bool readNow, bool gameDirectoryOnly);
    // A nameless file parsed from text (never written).
    static std::unique_ptr<INIFile> FromText(const char* text);

    // Reads the named file by the read lookup when no text was read yet and
    // parses it; false when it cannot be read (the file stays empty).
    bool Parse();
    // Reads a file by its path as it stands and parses it; false (the file
    // stays empty) when it cannot be read.
    bool Load(const char* path);
    // Replaces the contents with those parsed from text.
    void ParseText(const char* text, size_t length);

    INISection* GetSection(const std::string& name);
    const INISection* GetSection(const std::string& name) const;
    INIKey* GetKey(const std::string& section, const std::string& key);
    const INIKey* GetKey(const std::string& section, const std::string& key) const;
    // A new section with the next order number; null when the name exists.
    INISection* AddSection(const std::string& name);
    // Sections in name order.
    const std::map<std::string, INISection>& Sections() const { return sections; }
    // The file's text; a changed file with a name is also written.
    std::string Serialise();

    bool changed = false;
    std::map<std::string, INISection> sections;

private:
    bool ReadText(bool gameDirectoryOnly);

    std::string m_name;
    bool m_hasName = false;
    std::string m_text;
    bool m_haveText = false;
    int32_t m_sectionCounter = 0;
};

// The script's open INI file (none at first).
extern std::unique_ptr<INIFile> g_IniFile;
// Stores a value into the open file; false when refused (no file, no
// section or key, or a line break in any of the three).
bool Ini_SetValue(const char* section, const char* key, const char* value);
void Ini_OpenFromString(const char* text);
void Ini_Close();

// Integer options: decimal digits after optional white space and a sign; 0
// when there are none. Values beyond 32 bits saturate.
int32_t INI_ParseInt(const char* text);

void Ini_RegisterBuiltins();
