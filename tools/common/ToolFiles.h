// File helpers shared by the command-line tools.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace tools {

// Reads a whole file; false (errno set) when it cannot be opened or read.
// A folder opens as a stream that reads nothing: it is refused first.
inline bool ReadFile(const std::string& path, std::string& out)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

// The input path with its extension (if any) replaced by `extension`.
inline std::string ReplaceExtension(const std::string& input, const char* extension)
{
    const size_t slash = input.find_last_of('/');
    const size_t dot = input.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return input.substr(0, dot) + extension;
    return input + extension;
}

} // namespace tools
