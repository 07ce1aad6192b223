#pragma once

// Field readers shared by the chunk readers of the JSON front end (objects,
// rooms): each reports a bad value under its path and leaves the target as it
// was, so one pass collects every error of a description.

#include <json-c/json.h>

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/SpriteChunk.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qvgame {

class JsonFields {
protected:
    JsonFields(const std::string& file, std::vector<std::string>& errors) : m_file(file), m_errors(errors) {}

    void Error(const std::string& path, const std::string& message)
    {
        m_errors.push_back(m_file + ": " + path + ": " + message);
    }

    static json_object* Member(json_object* o, const char* key)
    {
        json_object* v = nullptr;
        return json_object_object_get_ex(o, key, &v) ? v : nullptr;
    }

    // Reports keys outside `allowed`; false only when `o` is not an object.
    bool Keys(json_object* o, const std::string& p, std::initializer_list<const char*> allowed)
    {
        if (!json_object_is_type(o, json_type_object)) {
            Error(p, "expected an object");
            return false;
        }
        json_object_object_foreach(o, key, val)
        {
            (void)val;
            bool known = false;
            for (const char* a : allowed) known = known || strcmp(a, key) == 0;
            if (!known) Error(p, std::string("unknown key \"") + key + "\"");
        }
        return true;
    }

    // A text of hexadecimal bytes (white space ignored) appended to `out`.
    void Hex(json_object* v, const std::string& p, std::vector<uint8_t>& out)
    {
        if (!json_object_is_type(v, json_type_string)) {
            Error(p, "expected a text of hexadecimal bytes");
            return;
        }
        std::string digits;
        for (const char* c = json_object_get_string(v); *c; ++c)
            if (!isspace(static_cast<unsigned char>(*c))) digits += *c;
        if (digits.size() % 2) {
            Error(p, "odd number of hexadecimal digits");
            return;
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            if (!isxdigit(static_cast<unsigned char>(digits[i])) || !isxdigit(static_cast<unsigned char>(digits[i + 1]))) {
                Error(p, "bad hexadecimal digits \"" + digits.substr(i, 2) + "\"");
                return;
            }
            out.push_back(uint8_t(strtol(digits.substr(i, 2).c_str(), nullptr, 16)));
        }
    }

    // The folder of the description, where relative file names start.
    std::string Folder() const
    {
        const size_t slash = m_file.find_last_of('/');
        return slash == std::string::npos ? std::string() : m_file.substr(0, slash + 1);
    }

    // An image given as {"png": file} or {"rgba": hex, "width", "height"}
    // (defined with the sprite writer, which owns the PNG reading).
    bool Image(json_object* o, const std::string& p, SpriteImage& image);

    // A JSON integer, or a text in decimal or 0x hexadecimal.
    std::optional<int64_t> AsInt(json_object* v, const std::string& p)
    {
        if (json_object_is_type(v, json_type_int)) return json_object_get_int64(v);
        if (json_object_is_type(v, json_type_string)) {
            const char* s = json_object_get_string(v);
            char* end = nullptr;
            errno = 0;
            const long long r = strtoll(s, &end, 0);
            if (end != s && *end == '\0' && errno == 0) return r;
        }
        Error(p, "expected an integer");
        return std::nullopt;
    }

    void Float(json_object* o, const std::string& p, const char* key, float& out)
    {
        if (json_object* v = Member(o, key)) {
            if (json_object_is_type(v, json_type_double) || json_object_is_type(v, json_type_int))
                out = static_cast<float>(json_object_get_double(v));
            else
                Error(p + "." + key, "expected a number");
        }
    }

    // The code entry of a record that gives "asm" (a text or an array of
    // lines, assembled as entry `name`) or "code" (an entry's name or index).
    // False when the record is to be skipped: both given, or "asm" of the
    // wrong kind. `out` is left as it was when neither is given.
    bool CodeOf(json_object* e, const std::string& p, const std::string& name, GameWriter& game, int32_t& out)
    {
        json_object* assembly = Member(e, "asm");
        json_object* code = Member(e, "code");
        if (assembly != nullptr && code != nullptr) {
            Error(p, "give \"asm\" or \"code\", not both");
            return false;
        }
        if (assembly != nullptr) {
            std::string source;
            if (json_object_is_type(assembly, json_type_string)) {
                source = json_object_get_string(assembly);
            } else if (json_object_is_type(assembly, json_type_array)) {
                for (size_t l = 0; l < json_object_array_length(assembly); ++l) {
                    source += json_object_get_string(json_object_array_get_idx(assembly, l));
                    source += '\n';
                }
            } else {
                Error(p + ".asm", "expected a text or an array of lines");
                return false;
            }
            std::vector<qvasm::Diagnostic> diagnostics;
            out = game.AddCode(name, source, &diagnostics);
            for (const qvasm::Diagnostic& d : diagnostics)
                Error(p + ".asm", "line " + std::to_string(d.line) + ": " + d.message);
        } else if (code != nullptr) {
            if (json_object_is_type(code, json_type_string)) {
                out = game.FindCode(json_object_get_string(code));
                if (out < 0) Error(p + ".code", std::string("no code entry \"") + json_object_get_string(code) + "\"");
            } else if (auto c = AsInt(code, p + ".code")) {
                out = static_cast<int32_t>(*c);
            }
        }
        return true;
    }

    void Bool(json_object* o, const std::string& p, const char* key, bool& out)
    {
        if (json_object* v = Member(o, key)) {
            if (json_object_is_type(v, json_type_boolean))
                out = json_object_get_boolean(v);
            else
                Error(p + "." + key, "expected true or false");
        }
    }

    void Text(json_object* o, const std::string& p, const char* key, std::string& out)
    {
        if (json_object* v = Member(o, key)) {
            if (json_object_is_type(v, json_type_string))
                out = json_object_get_string(v);
            else
                Error(p + "." + key, "expected a text");
        }
    }

    const std::string& m_file;
    std::vector<std::string>& m_errors;
};

} // namespace qvgame
