#include "data/files/Ini.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "data/IBuffer.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"

std::unique_ptr<files::INIFile> g_IniFile;

using namespace files;

namespace {

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == ';'; }

// The read lookup: the save area first, then the game directory.
bool ReadFile(const std::string& name, bool gameDirectoryOnly, std::string* text)
{
    const BufferFileHooks& h = g_BufferFileHooks;
    if (h.readAll == nullptr || h.exists == nullptr) return false;
    std::string path;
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
    if (readNow && ReadText(gameDirectoryOnly)) Parse();
}

std::unique_ptr<INIFile> INIFile::FromText(const char* text)
{
    auto file = std::make_unique<INIFile>(nullptr, false, false);
    file->m_text = text != nullptr ? text : "";
    file->m_haveText = true;
    file->Parse();
    return file;
}

bool INIFile::ReadText(bool gameDirectoryOnly)
{
    if (!m_hasName) return false;
    m_haveText = ReadFile(m_name, gameDirectoryOnly, &m_text);
    return m_haveText;
}

void INIFile::SkipSpace()
{
    const size_t n = m_text.size();
    while (m_cursor < n && IsSpace(m_text[m_cursor])) {
        const char c = m_text[m_cursor];
        if (c == '#' || c == ';') {
            while (m_cursor < n && m_text[m_cursor] != '\r' && m_text[m_cursor] != '\n') ++m_cursor;
            if (m_cursor < n && m_text[m_cursor] == '\r') ++m_cursor;
            if (m_cursor < n && m_text[m_cursor] == '\n') ++m_cursor;
            ++m_line;
            continue;
        }
        if (c == '\n') ++m_line;
        ++m_cursor;
    }
}

bool INIFile::ReadHeader(std::string* name)
{
    SkipSpace();
    const size_t open = m_text.find('[', m_cursor);
    if (open == std::string::npos) {
        m_cursor = m_text.size();
        return false;
    }
    const size_t close = m_text.find(']', open + 1);
    if (close == std::string::npos) {
        m_cursor = m_text.size();
        return false;
    }
    *name = m_text.substr(open + 1, close - open - 1);
    for (size_t i = m_cursor; i < close; ++i)
        if (m_text[i] == '\n') ++m_line;
    m_cursor = close + 1;
    return true;
}

bool INIFile::ReadKey(std::string* name, std::string* value, bool* dropped)
{
    *dropped = false;
    SkipSpace();
    const size_t n = m_text.size();
    if (m_cursor >= n || m_text[m_cursor] == '[') return false;
    const size_t eq = m_text.find('=', m_cursor);
    if (eq == std::string::npos) {
        m_cursor = n;
        return false;
    }
    size_t end = eq;
    while (end > m_cursor && IsSpace(m_text[end - 1])) --end;
    *name = m_text.substr(m_cursor, end - m_cursor);
    for (size_t i = m_cursor; i < eq; ++i)
        if (m_text[i] == '\n') ++m_line;
    m_cursor = eq + 1;
    const int32_t line = m_line;
    if (m_cursor >= n) {
        value->clear();
        return true;
    }
    SkipSpace();
    if (m_line != line) {
        // The value would start on a later line: the key is dropped.
        name->clear();
        *dropped = true;
        return false;
    }
    if (m_cursor >= n) {
        value->clear();
        return true;
    }
    const char first = m_text[m_cursor];
    if (first == '"' || first == '\'') {
        const size_t start = m_cursor + 1;
        size_t stop = start;
        while (stop < n && m_text[stop] != first && m_text[stop] != '\r' && m_text[stop] != '\n') ++stop;
        *value = m_text.substr(start, stop - start);
        m_cursor = stop;
        while (m_cursor < n && m_text[m_cursor] != '\r' && m_text[m_cursor] != '\n') ++m_cursor;
        return true;
    }
    size_t stop = m_cursor;
    while (stop < n && m_text[stop] != '\r' && m_text[stop] != '\n' && m_text[stop] != '#' && m_text[stop] != ';') ++stop;
    size_t trimmed = stop;
    while (trimmed > m_cursor && (m_text[trimmed - 1] == ' ' || m_text[trimmed - 1] == '\t')) --trimmed;
    *value = m_text.substr(m_cursor, trimmed - m_cursor);
    m_cursor = stop;
    return true;
}

bool INIFile::Parse()
{
    if (!m_haveText && !ReadText(false)) return false;
    m_cursor = m_text.size() > 2 && m_text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    m_line = 0;
    // A repeated section's keys go into a throwaway section: the first wins.
    INISection lost;
    INISection* current = nullptr;
    std::string name, value;
    if (ReadHeader(&name)) current = AddSection(name);
    bool dropped = false;
    while (m_cursor < m_text.size()) {
        if (ReadKey(&name, &value, &dropped)) {
            if (current == nullptr) continue;
            const int32_t order = current->keyCounter++;
            if (current->keys.count(name) == 0) current->keys.emplace(name, INIKey{name, value, order});
            continue;
        }
        if (dropped) continue;
        if (m_cursor < m_text.size() && m_text[m_cursor] == '[') {
            if (!ReadHeader(&name)) break;
            current = AddSection(name);
            if (current == nullptr) {
                lost.keys.clear();
                current = &lost;
            }
        }
    }
    m_text.clear();
    m_text.shrink_to_fit();
    m_haveText = true;
    return true;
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

INIKey* INIFile::GetKey(const std::string& section, const std::string& key)
{
    INISection* s = GetSection(section);
    if (s == nullptr) return nullptr;
    auto it = s->keys.find(key);
    return it == s->keys.end() ? nullptr : &it->second;
}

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
    g_IniFile->changed = true;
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

namespace {

std::string ArgText(int32_t argc, RValue* args, int32_t at) { return Arg_GetString(argc, args, at); }

void F_IniOpen(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const std::string name = ArgText(argc, args, 0);
    if (name.empty()) return;
    Ini_Close();
    g_IniFile = std::make_unique<INIFile>(name.c_str(), false, false);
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
    RValue_SetString(&result, k != nullptr ? k->value.c_str() : Arg_GetString(argc, args, 2));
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
    if (s != nullptr && s->keys.erase(ArgText(argc, args, 1)) > 0) g_IniFile->changed = true;
}

void F_IniSectionDelete(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (g_IniFile == nullptr) {
        VM_Error("Trying to change undefined INI file");
        return;
    }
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
