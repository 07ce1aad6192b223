// Test support: turns bytecode source into the smallest game data that the
// interpreter runs (a string table and a CODE chunk of one entry) and makes
// its code entry. Used by qvrun and by the interpreter's in-process tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class CCode;

namespace qvrun {

class ProgramImage {
public:
    ProgramImage() = default;
    ProgramImage(const ProgramImage&) = delete;
    ProgramImage& operator=(const ProgramImage&) = delete;
    ~ProgramImage();

    // Assembles `source` and lays it out as one CODE entry of the given
    // bytecode version (15 and above: the 20-byte entry; below: 8 bytes with
    // the bytecode inline). `argumentCount` and `localsCount` go into the
    // entry's words (version 15 and above). Installs the image's string
    // table and CODE chunk as the engine's. False with `errors` filled
    // ("line: message" lines) when the source does not assemble.
    bool Load(std::string_view source, std::string* errors, int32_t bytecodeVersion = 17, int32_t argumentCount = 0,
              int32_t localsCount = 0, const char* name = "qvrun_main");

    // Raw bytecode instead of source (for malformed code).
    bool LoadBytecode(const std::vector<uint8_t>& bytecode, int32_t bytecodeVersion = 17, int32_t argumentCount = 0,
                      int32_t localsCount = 0, const char* name = "qvrun_main");

    // The code entry of the image (owned by the image).
    CCode* Code() const { return m_code; }
    const std::vector<uint8_t>& Data() const { return m_data; }
    // Byte offset of a label of the source, or -1.
    int32_t LabelOffset(const std::string& label) const
    {
        auto it = m_labels.find(label);
        return it != m_labels.end() ? static_cast<int32_t>(it->second) : -1;
    }

    // Drops the entry and the engine's view of the image.
    void Clear();

private:
    void Build(const std::vector<uint8_t>& bytecode, const std::vector<std::string>& strings, int32_t version,
               int32_t argumentCount, int32_t localsCount, const char* name);

    std::vector<uint8_t> m_data;
    std::vector<const uint8_t*> m_strings;
    std::map<std::string, uint32_t> m_labels;
    CCode* m_code = nullptr;
};

} // namespace qvrun
