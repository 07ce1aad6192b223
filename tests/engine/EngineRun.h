// Runs the real engine executable on game files written by the writer and
// collects what it prints. Games are described in the writer's JSON; the
// helpers below make the assembler lines of the usual event bodies.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace enginetest {

struct RunResult {
    int exitCode = -1;     // -1: killed (time-out or signal)
    std::string output;    // standard output and standard error
    long peakRssKb = 0;    // the process's peak resident size
    // Lines that start with '@' (the games' own marks) or hold a number.
    std::vector<std::string> Marks() const;
    bool Has(const std::string& line) const;
};

// This test process's own temporary folder (made on first use, removed when
// the process ends).
std::string TempDirectory();

// Writes `json` as a game file into a fresh directory under the test's temp
// area and returns its path. Fails the test when the description is broken.
std::string WriteGame(const std::string& json, const std::string& name = "game");

// Runs the engine with the arguments (the executable is prepended) in `dir`
// (empty: the current directory), ending it after `timeoutMs`.
RunResult RunEngine(const std::vector<std::string>& args, int timeoutMs = 20000, const std::string& dir = "");

// JSON text of an assembler body: the lines joined into a JSON array,
// "exit.i" appended.
std::string Asm(const std::vector<std::string>& lines);
// Body lines.
std::vector<std::string> Print(const std::string& text);          // show_debug_message("text")
std::vector<std::string> PrintVar(const std::string& reference);   // show_debug_message(reference)
std::vector<std::string> Inc(const std::string& reference);        // reference += 1
std::vector<std::string> SetInt(const std::string& reference, int32_t value);
std::vector<std::string> Call(const std::string& function, const std::vector<int32_t>& args);
std::vector<std::string> CallString(const std::string& function, const std::string& text);
// if (reference >= value) { body }
std::vector<std::string> IfAtLeast(const std::string& reference, int32_t value, const std::vector<std::string>& body);
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b);

// One event of an object: {"type": t, "number": n, "asm": [...]}.
std::string Event(int32_t type, int32_t number, const std::vector<std::string>& lines);

// Sets an environment variable for a scope (the engine runs the tests start
// inherit it) and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = getenv(name)) m_old = old, m_had = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_had) setenv(m_name, m_old.c_str(), 1);
        else unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

// The texture id of a game's page: the engine's white texture and the
// fourteen particle shapes are made at start-up, before the pages.
constexpr int kFirstPageTexture = 15;
inline std::string PageTexture(int page) { return std::to_string(kFirstPageTexture + page); }

} // namespace enginetest
