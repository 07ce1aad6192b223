// The reading half of the engine's INI files, enough for "options.ini":
// sections of key=value pairs, comments from '#' or ';' where space is
// skipped, quoted values, an optional UTF-8 byte-order mark. The grammar is
// lenient in fixed ways (text before the first section is never read, a
// value must start on the line of its '=', the first of repeated sections
// and keys wins). Names compare as bytes: lookups are exact and
// case-sensitive. Writing and the ini_* builtins belong to the file
// subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct INIKey {
    std::string name;
    std::string value;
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
    // Parses `length` bytes of text (the text is not kept).
    INIFile(const char* text, size_t length) { Parse(text, length); }

    // Reads and parses a whole file; false (the file stays empty) when it
    // cannot be read.
    bool Load(const char* path);
    void Parse(const char* text, size_t length);

    const INISection* GetSection(const std::string& name) const;
    const INIKey* GetKey(const std::string& section, const std::string& key) const;
    // Sections in name order.
    const std::map<std::string, INISection>& Sections() const { return m_sections; }

private:
    std::map<std::string, INISection> m_sections;
    int32_t m_sectionCounter = 0;
};

// Integer options: decimal digits after optional white space and a sign; 0
// when there are none. Values beyond 32 bits saturate.
int32_t INI_ParseInt(const char* text);
