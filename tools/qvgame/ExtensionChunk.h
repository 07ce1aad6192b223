// Extensions for the game-data writer: the model of the EXTN chunk
// (extensions with their files, functions and options) and the raw chunk it
// becomes. Texts left empty are written as null references.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct ExtensionFunctionDef {
    std::string name;
    std::string externalName;
    int32_t id = 0;
    int32_t callConvention = 12;
    int32_t returnType = 2;
    std::vector<int32_t> argTypes; // the count written is their number
};

struct ExtensionFileDef {
    std::string fileName;
    std::string initFunction;
    std::string finalFunction;
    int32_t kind = 1;
    std::vector<ExtensionFunctionDef> functions;
    bool missing = false; // a 0 offset in the file list
};

struct ExtensionOptionDef {
    std::string name;
    std::string value; // stored base64-encoded
    int32_t kind = 2;  // 0 bool, 1 number, 2 string
};

struct ExtensionDef {
    std::string origin;
    std::string name;
    std::string version;
    std::string extra;
    std::vector<ExtensionFileDef> files;
    std::vector<ExtensionOptionDef> options;
    bool missing = false; // a 0 offset in the extension list
};

std::string Base64Encode(const std::string& bytes);

// The EXTN chunk of these extensions, to be added to GameWriter::chunks.
RawChunk BuildExtensionChunk(const std::vector<ExtensionDef>& extensions);

// The description's "extensions" array: read into ExtensionDefs and added to
// the game as its EXTN chunk. Faults are appended to `errors` as
// "file: extensions[i].key: message".
void LoadExtensionsJson(json_object* extensions, const std::string& fileName, GameWriter& game,
                        std::vector<std::string>& errors);

} // namespace qvgame
