// The crash dumps (".dmp" files) a folder holds, by name.
#pragma once

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

inline std::vector<std::string> DumpsIn(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strstr(e->d_name, ".dmp") != nullptr) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}
