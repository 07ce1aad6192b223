// Command-line face of the INI files for the Python oracle beside it.
//   write: opens a file from empty text, runs the commands of stdin through
//          the ini_* builtins and prints what ini_close returns. Commands,
//          one a line, fields split by TAB with \n \r \t \\ escaped:
//            s SECTION KEY VALUE   ini_write_string
//            r SECTION KEY NUMBER  ini_write_real
//            d SECTION KEY         ini_key_delete
//            D SECTION             ini_section_delete
//   read:  parses stdin as INI text and prints "SECTION\tKEY\tVALUE" (same
//          escapes) for every key, sections and keys in file order.
//   batch: many cases in one process (a process each costs a sanitizer
//          start-up): lines "write <bytes>" or "read <bytes>", each followed
//          by that many bytes of input; each answer is "<bytes>\n" and the
//          output. The oracle reruns a case alone when a batch dies.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "data/files/Ini.h"
#include "vm/Builtins.h"
#include "vm/RValueConvert.h"

namespace {

std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

std::string Escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

RValue Text(const std::string& s)
{
    RValue v;
    RValue_SetUndefined(&v);
    RValue_SetString(&v, s.c_str());
    return v;
}

void Call(const char* name, std::vector<RValue> args, RValue* result = nullptr)
{
    int32_t id = -1;
    if (!Function_Find(name, &id)) {
        fprintf(stderr, "no builtin %s\n", name);
        exit(2);
    }
    RValue r;
    RValue_SetUndefined(&r);
    BuiltinFunction* entry = Function_GetBuiltin(id);
    g_RunningBuiltin = entry;
    entry->impl(r, nullptr, nullptr, int32_t(args.size()), args.data());
    g_RunningBuiltin = nullptr;
    for (RValue& a : args) RValue_Free(&a);
    if (result != nullptr) *result = r;
    else RValue_Free(&r);
}

int Write(std::istream& in, std::string& out)
{
    Call("ini_open_from_string", {Text("")});
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(Unescape(line.substr(start, tab - start)));
        f.push_back(Unescape(line.substr(start)));
        if (f[0] == "s" && f.size() == 4) Call("ini_write_string", {Text(f[1]), Text(f[2]), Text(f[3])});
        else if (f[0] == "r" && f.size() == 4)
            Call("ini_write_real", {Text(f[1]), Text(f[2]), RValue_MakeReal(strtod(f[3].c_str(), nullptr))});
        else if (f[0] == "d" && f.size() == 3) Call("ini_key_delete", {Text(f[1]), Text(f[2])});
        else if (f[0] == "D" && f.size() == 2) Call("ini_section_delete", {Text(f[1])});
        else return 2;
    }
    RValue text;
    Call("ini_close", {}, &text);
    out = RValue_StringText(&text);
    RValue_Free(&text);
    return 0;
}

int Read(const std::string& text, std::string& out)
{
    const INIFile ini(text.data(), text.size());
    std::vector<const INISection*> sections;
    for (const auto& [name, s] : ini.Sections()) sections.push_back(&s);
    std::sort(sections.begin(), sections.end(), [](auto* a, auto* b) { return a->order < b->order; });
    for (const INISection* s : sections) {
        std::vector<const INIKey*> keys;
        for (const auto& [name, k] : s->keys) keys.push_back(&k);
        std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->order < b->order; });
        for (const INIKey* k : keys) out += Escape(s->name) + "\t" + Escape(k->name) + "\t" + Escape(k->value) + "\n";
    }
    return 0;
}

int Batch()
{
    std::string head;
    while (std::getline(std::cin, head)) {
        char mode[8] = {};
        long long bytes = -1;
        if (sscanf(head.c_str(), "%7s %lld", mode, &bytes) != 2 || bytes < 0 || bytes > (1LL << 30)) return 2;
        std::string input(size_t(bytes), '\0');
        if (!std::cin.read(input.data(), bytes)) return 2;
        std::string out;
        std::istringstream lines(input);
        const int code = strcmp(mode, "write") == 0 ? Write(lines, out) : strcmp(mode, "read") == 0 ? Read(input, out) : 2;
        if (code != 0) return code;
        printf("%zu\n", out.size());
        fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Ini_RegisterBuiltins();
    const std::string mode = argc > 1 ? argv[1] : "";
    std::string out;
    int code = 2;
    if (mode == "batch") return Batch();
    if (mode == "write") code = Write(std::cin, out);
    else if (mode == "read")
        code = Read(std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>()), out);
    else {
        fprintf(stderr, "usage: qv_ini_oracle write|read|batch\n");
        return 2;
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return code;
}
