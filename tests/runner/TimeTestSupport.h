// Shared by the time-area tests: a one-chunk game-data image built by hand
// (texts placed after the body's fixed part, references absolute), builtin
// calls as the interpreter makes them, and capture of errors and output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "gamedata/GameData.h"
#include "runner/LoadGameData.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValue.h"

namespace timetest {

// FORM, size, then one chunk. Words are written at body offsets; Text()
// appends a string record to the image and returns its absolute reference.
class ChunkImage {
public:
    ChunkImage(const char* tag, uint32_t fixedWords) : m_tag(tag) { m_body.resize(fixedWords * 4, 0); }
    static constexpr uint32_t kBodyStart = 16; // FORM header + chunk header

    void Word(uint32_t at, uint32_t value)
    {
        if (m_body.size() < at + 4) m_body.resize(at + 4, 0);
        memcpy(m_body.data() + at, &value, 4);
    }
    uint32_t Size() const { return uint32_t(m_body.size()); }
    // Appends a word at the end; returns its body offset.
    uint32_t Append(uint32_t value)
    {
        const uint32_t at = Size();
        Word(at, value);
        return at;
    }
    uint32_t Abs(uint32_t bodyOffset) const { return kBodyStart + bodyOffset; }
    // A new copy of the text every call (so equal texts get distinct
    // addresses when asked twice).
    uint32_t Text(const std::string& s)
    {
        Append(uint32_t(s.size()));
        const uint32_t at = Size();
        m_body.resize(at + ((s.size() + 4) & ~size_t(3)), 0);
        memcpy(m_body.data() + at, s.data(), s.size());
        return Abs(at);
    }
    // Builds the image and opens it as g_GameData; returns the chunk.
    const GameChunk& Open()
    {
        m_file.assign(kBodyStart + m_body.size(), 0);
        const uint32_t formSize = uint32_t(8 + m_body.size()), bodySize = uint32_t(m_body.size());
        memcpy(m_file.data(), "FORM", 4);
        memcpy(m_file.data() + 4, &formSize, 4);
        memcpy(m_file.data() + 8, m_tag, 4);
        memcpy(m_file.data() + 12, &bodySize, 4);
        if (bodySize) memcpy(m_file.data() + kBodyStart, m_body.data(), bodySize);
        GameData_SetImage(m_file.data(), uint32_t(m_file.size()));
        return g_GameData.Chunk(0);
    }
    ~ChunkImage() { GameData_SetImage(nullptr, 0); }

private:
    const char* m_tag;
    std::vector<uint8_t> m_body;
    std::vector<uint8_t> m_file;
};

inline std::vector<std::string>& Errors()
{
    static std::vector<std::string> errors;
    return errors;
}
inline std::string& Out()
{
    static std::string out;
    return out;
}

// Captures runtime errors (messages) and standard output for a test.
class CaptureScope {
public:
    CaptureScope()
    {
        Errors().clear();
        Out().clear();
        VM_SetErrorThrowHook([](const VMErrorReport& r) { Errors().emplace_back(r.message); }, [] { return true; });
        g_VariableNameTablesExist = true;
        Output::SetStdoutSink([](const char* text, size_t len) { Out().append(text, len); });
    }
    ~CaptureScope()
    {
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        Output::SetStdoutSink(nullptr);
    }
};

// Fills the stack the builtin's frames will take with a pattern, so that a
// value built on an uninitialised local shows as a wrong word, not by luck.
[[gnu::noinline]] inline void ScribbleStack()
{
    volatile uint8_t pad[8192];
    for (size_t i = 0; i < sizeof(pad); ++i) pad[i] = 0xA5;
}

inline RValue Call(const char* name, std::vector<RValue> args, CInstance* self = nullptr)
{
    RValue result = RValue_MakeUndefined();
    ScribbleStack();
    vmtest::CallBuiltin(result, name, args, self, self);
    return result;
}

inline RValue Str(const char* s)
{
    RValue v;
    RValue_InitString(&v, s);
    return v;
}

// Texts for arguments written inline: each keeps its creating reference
// until the pool goes, at the end of the test.
class TextArgs {
public:
    TextArgs() = default;
    TextArgs(const TextArgs&) = delete;
    ~TextArgs()
    {
        for (RValue& v : values_) RValue_Free(&v);
    }
    RValue operator()(const char* s)
    {
        values_.push_back(Str(s));
        return values_.back();
    }

private:
    std::vector<RValue> values_;
};

} // namespace timetest
