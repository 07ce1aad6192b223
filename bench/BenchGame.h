// Starting the engine in-process on a game the bench builds with the
// game-data writer, as qvrunner would start on it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/CommandLine.h"
#include "runner/Main.h"
#include "tools/qvgame/GameWriter.h"

// Builds `game` (its errors go to standard error), writes it to a file of the
// temporary folder named after `tag` and this process, and runs start-up on
// it; the file goes once it is loaded. False when any step fails.
inline bool BenchGame_Start(const qvgame::GameWriter& game, const char* tag)
{
    std::vector<uint8_t> bytes;
    std::vector<std::string> errors;
    if (!game.Build(bytes, errors)) {
        for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
        return false;
    }
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("qv_" + std::string(tag) + "_" + std::to_string(getpid()) + ".win")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    const std::string commandLine = "qvrunner -game \"" + path + "\"";
    Runner_SetCommandLineText(commandLine.c_str());
    Runner_ParseCommandLine();
    const bool ok = Runner_Init();
    if (ok) Runner_Startup();
    std::filesystem::remove(path);
    return ok;
}
