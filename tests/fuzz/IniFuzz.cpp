// INI text as the script's ini_* files see it: any bytes are parsed, every
// key is looked up by its names, the text is written out and read back, and
// writes taken from the input land in the open file.
#include <cstdint>
#include <cstring>
#include <string>

#include "data/files/Ini.h"

namespace {

// Names and values that the quoted output keeps whole: no quote, no line
// break, no bytes the reader skips or cuts at the ends of a name.
bool Clean(const std::string& s, bool isName)
{
    if (s.find_first_of("\"\r\n") != std::string::npos) return false;
    if (!isName) return true;
    if (s.find_first_of("=[]#;") != std::string::npos) return false;
    return !s.empty() && s.find_first_of(" \t") != 0 && s.find_last_of(" \t") != s.size() - 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const INIFile ini(reinterpret_cast<const char*>(data), size);
    bool clean = true;
    for (const auto& [name, section] : ini.Sections()) {
        if (ini.GetSection(name) != &section) __builtin_trap();
        clean = clean && Clean(name, false) && name.find(']') == std::string::npos;
        for (const auto& [key, value] : section.keys) {
            if (ini.GetKey(name, key) != &value) __builtin_trap();
            clean = clean && Clean(key, true) && Clean(value.value, false);
        }
    }
    // Written out and read back: a clean file comes back the same.
    INIFile copy = ini;
    const std::string text = copy.Serialise();
    const INIFile again(text.data(), text.size());
    if (clean) {
        if (again.Sections().size() != ini.Sections().size()) __builtin_trap();
        for (const auto& [name, section] : ini.Sections())
            for (const auto& [key, value] : section.keys) {
                const INIKey* k = again.GetKey(name, key);
                if (k == nullptr || k->value != value.value) __builtin_trap();
            }
    }

    // The script's open file: opened from the text, written with pieces of
    // the input, closed (a file made from text is never written to disk).
    const std::string whole(reinterpret_cast<const char*>(data), size);
    Ini_OpenFromString(whole.c_str());
    for (size_t at = 0; at + 3 <= size && at < 64; at += 3) {
        // As a script passes them: texts end at their first zero byte.
        const std::string section = whole.substr(at, 1 + data[at] % 4).c_str();
        const std::string key = whole.substr(at + 1, 1 + data[at + 1] % 4).c_str();
        const std::string value = whole.substr(at + 2, data[at + 2] % 16).c_str();
        const bool stored = Ini_SetValue(section.c_str(), key.c_str(), value.c_str());
        const bool breaks = (section + key + value).find_first_of("\r\n") != std::string::npos;
        if (section == "SYSTEM_COMMAND") continue;
        if (stored == breaks) __builtin_trap(); // line breaks are refused, the rest stored
        if (stored && g_IniFile->GetKey(section, key)->value != value) __builtin_trap();
    }
    Ini_Close();
    return 0;
}
