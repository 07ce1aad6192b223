/*
 * Parses INI text into maps of sections and keys, turns them back into text, and lets scripts read
 * and change one open file through the ini_* builtins. A Parser walks the text while ParseText
 * stores each pair under the section opened last. The builtins share g_IniFile, so an open call
 * must come before reads and writes, and opening another file closes the one before. Changes stay
 * in memory until Serialise runs, on close or on a flush command, and it writes through
 * g_BufferFileHooks only for a changed file that has a name.
 */
#include "data/files/Ini.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "data/IBuffer.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"

// Destroying an INIFile writes nothing, so Serialise has to run before this pointer is replaced or
// reset; otherwise pending changes are lost.
std::unique_ptr<INIFile> g_IniFile;

namespace {

// '#' and ';' count as space so that SkipSpace enters the comments they start. ReadKey trims names
// with the same test, so "key ;=5" gives the name "key".
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || c == ';'; }

class Parser {
public:
    Parser(const char* text, size_t length) : m_text(text), m_length(length) {}

    size_t pos = 0;
    // Counts just the line ends that SkipSpace crosses, so it is not a true line number. ReadKey
    // compares it before and after a single SkipSpace call.
    int32_t line = 0;

    bool AtEnd() const { return pos >= m_length; }
    // Needs AtEnd() to be false, as nothing is checked here.
    char Here() const { return m_text[pos]; }

    void SkipSpace()
    {
        while (pos < m_length && IsSpace(m_text[pos])) {
            const char c = m_text[pos];
            if (c == '#' || c == ';') {
                // A comment runs to its line end, which it takes with it.
                while (pos < m_length && m_text[pos] != '\n' && m_text[pos] != '\r') ++pos;
                if (pos < m_length) {
                    if (m_text[pos] == '\r' && pos + 1 < m_length && m_text[pos + 1] == '\n') ++pos;
                    ++pos;
                }
                // Counted even when the text ends inside the comment: in "a= ;x" the value is
                // taken as missing and the key is dropped.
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
        // Leading comments go first, so the '[' in "; [x]" does not open a section.
        SkipSpace();
        while (pos < m_length && m_text[pos] != '[') ++pos;
        if (pos >= m_length) return false;
        const size_t start = pos + 1;
        // With '[' as the last byte the searched length is 0 and nothing is found. The name is
        // taken byte for byte, so "[ a ]" is named " a ".
        const void* close = memchr(m_text + start, ']', m_length - start);
        if (close == nullptr) {
            pos = m_length;
            return false;
        }
        const size_t end = size_t(static_cast<const char*>(close) - m_text);
        name->assign(m_text + start, end - start);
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
        size_t nameEnd = equals;
        while (nameEnd > pos && IsSpace(m_text[nameEnd - 1])) --nameEnd;
        name->assign(m_text + pos, nameEnd - pos);
        pos = equals + 1;
        // For "a=\nb=2" SkipSpace crosses the line end, line goes from 0 to 1 and a is dropped.
        // The cursor then stands on b, which the next call reads as a key of its own.
        const int32_t lineOfEquals = line;
        SkipSpace();
        // The value must begin on the line of its '='.
        if (line != lineOfEquals) return false;
        value->clear();
        // "a=" at the very end of the text is a key with an empty value, while "a=" before a line
        // feed was dropped above.
        if (pos >= m_length) return true;
        const char first = m_text[pos];
        // A quoted value ends at the same quote character or at the line end, so a missing closing
        // quote does not run into the next line. '#', ';' and outer spaces are kept, there are no
        // escapes, and the rest of the line is ignored: a="x;y" z gives x;y.
        if (first == '"' || first == '\'') {
            const size_t start = ++pos;
            while (pos < m_length && m_text[pos] != first && m_text[pos] != '\r' && m_text[pos] != '\n') ++pos;
            value->assign(m_text + start, pos - start);
            while (pos < m_length && m_text[pos] != '\r' && m_text[pos] != '\n') ++pos;
            return true;
        }
        // An unquoted value keeps inner spaces and stops before a comment: "a= 1 2 ; n" gives "1
        // 2", with the cursor left on ';' for the next SkipSpace.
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

// The read lookup: the save area first, then the game directory.
bool ReadFile(const std::string& name, bool gameDirectoryOnly, std::string* text)
{
    const BufferFileHooks& h = g_BufferFileHooks;
    if (h.readAll == nullptr || h.exists == nullptr) return false;
    std::string path;
    // A resolved save path counts only when a file exists there; otherwise the bundle is tried.
    bool found = !gameDirectoryOnly && h.resolveSave != nullptr && h.resolveSave(name.c_str(), "ini_open", &path) &&
                 h.exists(path.c_str());
    if (!found) found = h.resolveBundle != nullptr && h.resolveBundle(name.c_str(), &path) && h.exists(path.c_str());
    if (!found) return false;
    int64_t size = 0;
    uint8_t* bytes = h.readAll(path.c_str(), &size);
    if (bytes == nullptr) return false;
    text->assign(reinterpret_cast<char*>(bytes), size_t(size));
    QV_FREE(bytes);
    return true;
}

} // namespace

INIFile::INIFile(const char* name, bool readNow, bool gameDirectoryOnly)
{
    if (name != nullptr) {
        m_name = name;
        m_hasName = true;
    }
    // ReadText applies the caller's choice of lookup. Parse then finds m_haveText set and does not
    // start its own lookup, which would try the save area first.
    if (readNow && ReadText(gameDirectoryOnly)) Parse();
}

std::unique_ptr<INIFile> INIFile::FromText(const char* text)
{
    auto file = std::make_unique<INIFile>();
    if (text != nullptr) file->ParseText(text, strlen(text));
    return file;
}

bool INIFile::ReadText(bool gameDirectoryOnly)
{
    if (!m_hasName) return false;
    m_haveText = ReadFile(m_name, gameDirectoryOnly, &m_text);
    return m_haveText;
}

bool INIFile::Parse()
{
    if (!m_haveText && !ReadText(false)) return false;
    ParseText(m_text.data(), m_text.size());
    m_text.clear();
    m_text.shrink_to_fit();
    return true;
}

bool INIFile::Load(const char* path)
{
    sections.clear();
    m_sectionCounter = 0;
    FILE* f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr) return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    const bool ok = ferror(f) == 0;
    fclose(f);
    // A read error discards the part already read, so half a file is never parsed.
    if (!ok) return false;
    ParseText(text.data(), text.size());
    return true;
}

void INIFile::ParseText(const char* text, size_t length)
{
    sections.clear();
    m_sectionCounter = 0;
    m_haveText = true;
    if (text == nullptr) return;
    Parser p(text, length);
    // ReadHeader would scan past the mark anyway, but a comment right behind it would go
    // unrecognised and a '[' in that comment would open a section.
    if (length > 2 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) p.pos = 3;

    // Keys after a repeated header go into a section that is then dropped.
    INISection discarded;
    // Points into sections or at discarded. std::map does not move its elements on insertion, so
    // the pointer stays valid while sections are added.
    INISection* current = nullptr;
    auto openSection = [&](const std::string& name) {
        current = AddSection(name);
        if (current == nullptr) {
            discarded = INISection{};
            current = &discarded;
        }
    };

    std::string name, value;
    // Without a header the cursor is now at the end and the loop does not run, so keys outside a
    // section are not stored.
    if (p.ReadHeader(&name)) openSection(name);
    while (!p.AtEnd()) {
        const size_t before = p.pos;
        if (p.ReadKey(&name, &value)) {
            if (current == nullptr) continue;
            // Duplicates use up a number too, which does no harm because only relative order
            // matters. Of a=1, b=2, a=3 the section keeps a=1 with order 0 and b=2 with order 1.
            const int32_t order = current->keyCounter++;
            auto [it, added] = current->keys.try_emplace(name);
            if (added) it->second = INIKey{name, value, order};
            continue;
        }
        if (!p.AtEnd() && p.Here() == '[') {
            if (p.ReadHeader(&name)) openSection(name);
        } else if (p.pos == before) {
            break; // cannot happen: every failed read moves or ends
        }
    }
}

INISection* INIFile::AddSection(const std::string& name)
{
    const int32_t order = m_sectionCounter++;
    if (sections.count(name) != 0) return nullptr;
    INISection& s = sections[name];
    s.name = name;
    s.order = order;
    return &s;
}

INISection* INIFile::GetSection(const std::string& name)
{
    auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
}

const INISection* INIFile::GetSection(const std::string& name) const
{
    auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
}

INIKey* INIFile::GetKey(const std::string& section, const std::string& key)
{
    return const_cast<INIKey*>(static_cast<const INIFile*>(this)->GetKey(section, key));
}

const INIKey* INIFile::GetKey(const std::string& section, const std::string& key) const
{
    const INISection* s = GetSection(section);
    if (s == nullptr) return nullptr;
    auto it = s->keys.find(key);
    return it == s->keys.end() ? nullptr : &it->second;
}

// The maps iterate by name, so pointers are sorted by order instead: a section b read before a has
// order 0 and comes out first. Comments and dropped duplicates were not stored by the parser, so
// they are absent from the new text.
std::string INIFile::Serialise()
{
    std::vector<const INISection*> ordered;
    for (const auto& [name, s] : sections) ordered.push_back(&s);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->order < b->order; });
    std::string out;
    for (const INISection* s : ordered) {
        out += "[" + s->name + "]\r\n";
        std::vector<const INIKey*> keys;
        for (const auto& [name, k] : s->keys) keys.push_back(&k);
        std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->order < b->order; });
        for (const INIKey* k : keys) out += k->name + "=\"" + k->value + "\"\r\n";
    }
    if (changed && m_hasName) {
        const BufferFileHooks& h = g_BufferFileHooks;
        std::string path;
        if (h.resolveSave != nullptr && h.writeAll != nullptr && h.resolveSave(m_name.c_str(), "ini_close", &path))
            h.writeAll(path.c_str(), out.data(), int64_t(out.size()));
        changed = false;
    }
    return out;
}

bool Ini_SetValue(const char* section, const char* key, const char* value)
{
    if (g_IniFile == nullptr) return false;
    // Set before the command check, so that a flush finds the file changed and writes it even if
    // no value was stored since the last write.
    g_IniFile->changed = true;
    // This section name is a command channel: nothing under it is stored, and the call returns
    // true whatever the key and value are.
    if (section != nullptr && strcmp(section, "SYSTEM_COMMAND") == 0) {
        if (key != nullptr && value != nullptr && strcmp(key, "INI_FILE_FLUSH") == 0 && strcmp(value, "NOW") == 0)
            g_IniFile->Serialise();
        return true;
    }
    if (section == nullptr || key == nullptr) return false;
    // A line break would end the line early and the text would not read back.
    if (strpbrk(section, "\r\n") || strpbrk(key, "\r\n") || (value != nullptr && strpbrk(value, "\r\n"))) return false;
    INIKey* k = g_IniFile->GetKey(section, key);
    if (k == nullptr) {
        INISection* s = g_IniFile->GetSection(section);
        // AddSection cannot return null here, because GetSection has just missed this name.
        if (s == nullptr) s = g_IniFile->AddSection(section);
        const int32_t order = s->keyCounter++;
        k = &s->keys.emplace(key, INIKey{key, "", order}).first->second;
    }
    k->value = value != nullptr ? value : "";
    return true;
}

void Ini_Close()
{
    if (g_IniFile != nullptr) g_IniFile->Serialise();
    g_IniFile.reset();
}

void Ini_OpenFromString(const char* text)
{
    Ini_Close();
    g_IniFile = INIFile::FromText(text);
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
        // Capping after each digit keeps the next multiplication far inside 64 bits. The cap is
        // one above INT32_MAX so that the lowest value can be reached: "-2147483648" gives v =
        // 2147483648 and returns -2147483648, while "2147483648" returns 2147483647.
        if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;
    }
    if (negative) return int32_t(-v);
    return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

namespace {

std::string ArgText(int32_t argc, RValue* args, int32_t at) { return Arg_GetString(argc, args, at); }

void F_IniOpen(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const std::string name = ArgText(argc, args, 0);
    if (name.empty()) return;
    // Closing first matters when the same file is opened again: its pending changes are written
    // before Parse reads it.
    Ini_Close();
    g_IniFile = std::make_unique<INIFile>(name.c_str(), false, false);
    // The result is ignored: a file that cannot be read opens as an empty one, which values can
    // still be written to.
    g_IniFile->Parse();
}

void F_IniOpenFromString(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Ini_OpenFromString(argc > 0 ? Arg_GetString(argc, args, 0) : "");
}

void F_IniClose(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    const std::string text = g_IniFile != nullptr ? g_IniFile->Serialise() : std::string();
    g_IniFile.reset();
    RValue_Free(&result);
    RValue_SetString(&result, text.c_str());
}

void F_IniReadString(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (g_IniFile == nullptr) {
        VM_Error("Trying to read from undefined INI file");
        return;
    }
    const INIKey* k = g_IniFile->GetKey(ArgText(argc, args, 0), ArgText(argc, args, 1));
    RValue_Free(&result);
    if (k != nullptr) {
        RValue_SetString(&result, k->value.c_str());
        return;
    }
    // The default may be any value: its text form.
    char* start = nullptr;
    // RValue_ToString fills a buffer that this function must free, after RValue_SetString has been
    // given it. Without a third argument start stays null and the result is empty text.
    char* position = nullptr;
    size_t capacity = 0;
    if (argc > 2) RValue_ToString(&position, &start, &capacity, &args[2]);
    RValue_SetString(&result, start != nullptr ? start : "");
    QV_FREE(start);
}

void F_IniReadReal(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double fallback = Arg_GetReal(argc, args, 2);
    RValue_SetReal(&result, fallback);
    if (g_IniFile == nullptr) {
        VM_Error("Trying to read from undefined INI file");
        return;
    }
    const INIKey* k = g_IniFile->GetKey(ArgText(argc, args, 0), ArgText(argc, args, 1));
    // atof reads a leading number, so "12px" gives 12. A key that exists but holds no number gives
    // 0, not the fallback.
    if (k != nullptr) RValue_SetReal(&result, atof(k->value.c_str()));
}

void F_IniWriteString(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (g_IniFile == nullptr) {
        VM_Error("Trying to write to undefined INI file");
        return;
    }
    const std::string section = ArgText(argc, args, 0), key = ArgText(argc, args, 1), value = ArgText(argc, args, 2);
    Ini_SetValue(section.c_str(), key.c_str(), value.c_str());
}

void F_IniWriteReal(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (g_IniFile == nullptr) {
        VM_Error("Trying to write to undefined INI file");
        return;
    }
    // Sized to the number: 1e300 has 301 digits before the point.
    const double v = Arg_GetReal(argc, args, 2);
    // The first call only measures: 0.5 becomes "0.500000", length 8. The second is given 9 bytes,
    // the last for the terminating null, which lands on the string's own.
    const int length = snprintf(nullptr, 0, "%f", v);
    std::string text(size_t(std::max(length, 0)), '\0');
    snprintf(text.data(), text.size() + 1, "%f", v);
    const std::string section = ArgText(argc, args, 0), key = ArgText(argc, args, 1);
    Ini_SetValue(section.c_str(), key.c_str(), text.c_str());
}

void F_IniKeyExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (g_IniFile == nullptr) {
        VM_Error("Trying to read from undefined INI file");
        return;
    }
    RValue_SetReal(&result, g_IniFile->GetKey(ArgText(argc, args, 0), ArgText(argc, args, 1)) != nullptr ? 1 : 0);
}

void F_IniSectionExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (g_IniFile == nullptr) {
        VM_Error("Trying to read from undefined INI file");
        return;
    }
    RValue_SetReal(&result, g_IniFile->GetSection(ArgText(argc, args, 0)) != nullptr ? 1 : 0);
}

void F_IniKeyDelete(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (g_IniFile == nullptr) {
        VM_Error("Trying to change undefined INI file");
        return;
    }
    INISection* s = g_IniFile->GetSection(ArgText(argc, args, 0));
    // Marked only when a key was removed, so a delete that finds nothing causes no write. A
    // section that loses its last key stays and is written as a bare header.
    if (s != nullptr && s->keys.erase(ArgText(argc, args, 1)) > 0) g_IniFile->changed = true;
}

void F_IniSectionDelete(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (g_IniFile == nullptr) {
        VM_Error("Trying to change undefined INI file");
        return;
    }
    // A section added again under this name gets a new order number and is written after the
    // existing ones.
    if (g_IniFile->sections.erase(ArgText(argc, args, 0)) > 0) g_IniFile->changed = true;
}

} // namespace

void Ini_RegisterBuiltins()
{
    Function_Add("ini_open_from_string", F_IniOpenFromString, 1);
    Function_Add("ini_open", F_IniOpen, 1);
    Function_Add("ini_close", F_IniClose, 0);
    Function_Add("ini_read_string", F_IniReadString, 3);
    Function_Add("ini_read_real", F_IniReadReal, 3);
    Function_Add("ini_write_string", F_IniWriteString, 3);
    Function_Add("ini_write_real", F_IniWriteReal, 3);
    Function_Add("ini_key_exists", F_IniKeyExists, 2);
    Function_Add("ini_section_exists", F_IniSectionExists, 1);
    Function_Add("ini_key_delete", F_IniKeyDelete, 2);
    Function_Add("ini_section_delete", F_IniSectionDelete, 1);
}
