#pragma once
// Tools, games and source files that tests use are named relative to the test
// program's own folder. Absolute paths in compile definitions would differ in
// every clone and make every file that sees them miss the compiler cache.
#include <climits>
#include <string>
#include <unistd.h>

inline std::string TestPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    static const std::string folder = [] {
        char exe[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return std::string(".");
        const std::string self(exe, size_t(n));
        return self.substr(0, self.rfind('/'));
    }();
    return folder + "/" + path;
}
