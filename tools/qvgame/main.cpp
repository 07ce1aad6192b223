// qvgame: writes a game-data file from a JSON game description.
//
//   qvgame [-o OUTPUT] [-d] GAME.json
//
// Errors are printed as "file: message"; the exit code is 0 on success, 1
// when the description is faulty and 2 on usage or file errors.
#include "tools/common/ToolFiles.h"
#include "tools/qvgame/GameWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void Usage()
{
    fprintf(stderr,
            "usage: qvgame [-o OUTPUT] [-d] GAME.json\n"
            "  -o OUTPUT  game-data file to write (default: GAME with the extension .win)\n"
            "  -d         also write the debug-symbols file (OUTPUT with the extension .qbdebug);\n"
            "             written anyway when the description has source texts or line records\n");
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    if (out) return true;
    fprintf(stderr, "%s: cannot write: %s\n", path.c_str(), strerror(errno));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    std::string input, output;
    bool debugFile = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "-o") == 0 && i + 1 < argc) {
            output = argv[++i];
        } else if (strcmp(a, "-d") == 0) {
            debugFile = true;
        } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            Usage();
            return 0;
        } else if (a[0] == '-' || !input.empty()) {
            Usage();
            return 2;
        } else {
            input = a;
        }
    }
    if (input.empty()) {
        Usage();
        return 2;
    }
    if (output.empty()) output = tools::ReplaceExtension(input, ".win");

    std::string text;
    if (!tools::ReadFile(input, text)) {
        fprintf(stderr, "%s: cannot read: %s\n", input.c_str(), strerror(errno));
        return 2;
    }
    qvgame::GameWriter game;
    std::vector<std::string> loadErrors, errors;
    const bool loaded = qvgame::LoadGameJson(text, input, game, loadErrors);
    std::vector<uint8_t> data, symbols;
    const bool withSymbols = debugFile || game.HasDebugSymbols();
    // The faults found while writing (names resolved only then, encodings)
    // are reported with those of the description, so one run shows them all.
    const bool built = game.Build(data, errors) && (!withSymbols || game.BuildDebugSymbols(symbols, errors));
    if (!loaded || !built) {
        for (const std::string& e : loadErrors) fprintf(stderr, "%s\n", e.c_str());
        for (const std::string& e : errors) fprintf(stderr, "%s: %s\n", input.c_str(), e.c_str());
        return 1;
    }
    if (!WriteFile(output, data)) return 2;
    if (withSymbols && !WriteFile(qvgame::DebugSymbolsPath(output), symbols)) return 2;
    const size_t slash = output.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : output.substr(0, slash + 1);
    for (const auto& [name, bytes] : game.sideFiles)
        if (!WriteFile(folder + name, bytes)) return 2;
    return 0;
}
