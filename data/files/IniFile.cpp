/*
 * Reads INI text into a map of sections, each with its map of keys, and answers lookups by exact
 * name. Load reads a whole file into memory and hands it to Parse, which empties the old contents
 * and drives a Parser over the bytes. The Parser only finds headers and pairs; Parse decides which
 * section they belong to and which duplicates are dropped. Pointers from the lookups point into
 * these maps and die with the next Load or Parse.
 */
#include "data/files/IniFile.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Comment starters count as space, so SkipSpace handles blanks and comments in one loop and
// ReadKey also trims them from the end of a name.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || c == ';'; }

class Parser {
public:
    Parser(const char* text, size_t length) : m_text(text), m_length(length) {}

    size_t pos = 0;
    int32_t line = 0;

    bool AtEnd() const { return pos >= m_length; }
    char Here() const { return m_text[pos]; }

    void SkipSpace()
    {
        while (pos < m_length && IsSpace(m_text[pos])) {
            const char c = m_text[pos];
            if (c == '#' || c == ';') {
                // A comment runs to its line end, which it takes with it.
                while (pos < m_length && m_text[pos] != '\n' && m_text[pos] != '\r') ++pos;
                if (pos < m_length) {
                    // Steps over CR LF as a pair, so that one comment adds one to line and not
                    // two.
                    if (m_text[pos] == '\r' && pos + 1 < m_length && m_text[pos + 1] == '\n') ++pos;
                    ++pos;
                }
                ++line;
            } else {
                if (c == '\n') ++line;
                ++pos;
            }
        }
    }

    // A section header: false when no '[' ... ']' follows (the cursor then
    // stands at the end).
    bool ReadHeader(std::string* name)
    {
        SkipSpace();
        while (pos < m_length && m_text[pos] != '[') ++pos;
        // The scan above has used up the text, so the caller's AtEnd() turns true and its loop
        // ends.
        if (pos >= m_length) return false;
        const size_t start = pos + 1;
        const void* close = memchr(m_text + start, ']', m_length - start);
        if (close == nullptr) {
            pos = m_length;
            return false;
        }
        const size_t end = size_t(static_cast<const char*>(close) - m_text);
        name->assign(m_text + start, end - start);
        // What follows ']' on the same line is left for ReadKey: "[a] x=1" puts x into a.
        pos = end + 1;
        return true;
    }

    // False when there is no key here, or when it was dropped.
    bool ReadKey(std::string* name, std::string* value)
    {
        SkipSpace();
        if (pos >= m_length || m_text[pos] == '[') return false;
        const void* eq = memchr(m_text + pos, '=', m_length - pos);
        if (eq == nullptr) {
            pos = m_length;
            return false;
        }
        const size_t equals = size_t(static_cast<const char*>(eq) - m_text);
        // Stops at pos, so "=5" is a pair with an empty name.
        size_t nameEnd = equals;
        while (nameEnd > pos && IsSpace(m_text[nameEnd - 1])) --nameEnd;
        name->assign(m_text + pos, nameEnd - pos);
        pos = equals + 1;
        // SkipSpace raises line when it passes a line feed or a comment, so "a= ;note" is dropped
        // like "a=" with its value on the next line.
        const int32_t lineOfEquals = line;
        SkipSpace();
        // The value must begin on the line of its '='.
        if (line != lineOfEquals) return false;
        value->clear();
        if (pos >= m_length) return true;
        const char first = m_text[pos];
        // Only the quote character that opened the value closes it, so "it's" in double quotes
        // keeps its apostrophe.
        if (first == '"' || first == '\'') {
            const size_t start = ++pos;
            while (pos < m_length && m_text[pos] != first && m_text[pos] != '\r' && m_text[pos] != '\n') ++pos;
            value->assign(m_text + start, pos - start);
            while (pos < m_length && m_text[pos] != '\r' && m_text[pos] != '\n') ++pos;
            return true;
        }
        const size_t start = pos;
        while (pos < m_length && m_text[pos] != '\r' && m_text[pos] != '\n' && m_text[pos] != '#' &&
               m_text[pos] != ';')
            ++pos;
        size_t end = pos;
        while (end > start && (m_text[end - 1] == ' ' || m_text[end - 1] == '\t')) --end;
        value->assign(m_text + start, end - start);
        return true;
    }

private:
    const char* m_text;
    size_t m_length;
};

} // namespace

void INIFile::Parse(const char* text, size_t length)
{
    m_sections.clear();
    m_sectionCounter = 0;
    if (text == nullptr) return;
    Parser p(text, length);
    if (length > 2 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) p.pos = 3;

    // Keys after a repeated header go into a section that is then dropped.
    INISection discarded;
    INISection* current = nullptr;
    auto openSection = [&](std::string name) {
        // The number is taken even for a repeated header. That leaves a gap but keeps the order of
        // first appearance.
        const int32_t order = m_sectionCounter++;
        // try_emplace copies the name as the map key, so the string can still be moved into the
        // section below.
        auto [it, added] = m_sections.try_emplace(name);
        if (added) {
            it->second.name = std::move(name);
            it->second.order = order;
            current = &it->second;
        } else {
            // Reset for each repeated header, so that the keys of earlier ones do not pile up.
            discarded = INISection{};
            current = &discarded;
        }
    };

    std::string name, value;
    if (p.ReadHeader(&name)) openSection(name);
    while (!p.AtEnd()) {
        const size_t before = p.pos;
        if (p.ReadKey(&name, &value)) {
            if (current == nullptr) continue;
            const int32_t order = current->keyCounter++;
            auto [it, added] = current->keys.try_emplace(name);
            if (added) it->second = INIKey{name, value, order};
            continue;
        }
        // A dropped key can also leave the cursor on '[', so this tests the position and not why
        // ReadKey failed.
        if (!p.AtEnd() && p.Here() == '[') {
            if (p.ReadHeader(&name)) openSection(name);
        } else if (p.pos == before) {
            break; // cannot happen: every failed read moves or ends
        }
    }
}

bool INIFile::Load(const char* path)
{
    // Emptied before the file is opened, so that a failed Load does not leave the sections of an
    // earlier one.
    m_sections.clear();
    m_sectionCounter = 0;
    FILE* f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr) return false;
    std::vector<char> text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.insert(text.end(), chunk, chunk + n);
    const bool ok = ferror(f) == 0;
    fclose(f);
    if (!ok) return false;
    Parse(text.data(), text.size());
    return true;
}

const INISection* INIFile::GetSection(const std::string& name) const
{
    const auto it = m_sections.find(name);
    return it != m_sections.end() ? &it->second : nullptr;
}

const INIKey* INIFile::GetKey(const std::string& section, const std::string& key) const
{
    const INISection* s = GetSection(section);
    if (s == nullptr) return nullptr;
    const auto it = s->keys.find(key);
    return it != s->keys.end() ? &it->second : nullptr;
}

int32_t INI_ParseInt(const char* text)
{
    if (text == nullptr) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // Holds v at 2147483648 at most, so a long run of digits cannot overflow 64 bits:
        // "99999999999" returns 2147483647 and "-99999999999" returns -2147483648.
        if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;
    }
    if (negative) return int32_t(-v);
    return v > INT32_MAX ? INT32_MAX : int32_t(v);
}
