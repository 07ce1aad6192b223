#include "data/files/FileReads.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Platform/JobManager.h"
#include "Platform/MemoryManager.h"

namespace {

const char* (*s_bundleDirectory)() = nullptr;

bool NameStaysInside(const char* name)
{
    if (!name || !name[0] || name[0] == '/' || name[0] == '\\') return false;
    // Every component between separators ('/' or '\') must not be "..".
    const char* part = name;
    for (const char* p = name;; ++p) {
        if (*p == '/' || *p == '\\' || *p == 0) {
            if (p - part == 2 && part[0] == '.' && part[1] == '.') return false;
            if (*p == 0) break;
            part = p + 1;
        }
    }
    return true;
}

struct AsyncLoad {
    std::string path;
    FileLoadCallback callback;
    void* user;
};

void AsyncLoadJob(void* argument)
{
    auto* load = static_cast<AsyncLoad*>(argument);
    uint32_t size = 0;
    uint8_t* data = File_ReadAll(load->path.c_str(), &size);
    if (!data) size = 0;
    load->callback(data, size, load->user);
    delete load;
}

} // namespace

void File_SetBundleDirectoryProvider(const char* (*provider)()) { s_bundleDirectory = provider; }

bool File_ResolveBundlePath(const char* name, std::string* out)
{
    if (!NameStaysInside(name)) return false;
    const char* dir = s_bundleDirectory ? s_bundleDirectory() : nullptr;
    *out = dir ? dir : "";
    if (!out->empty() && out->back() != '/') *out += '/';
    for (const char* p = name; *p; ++p) *out += *p == '\\' ? '/' : *p;
    return true;
}

bool File_Exists(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool File_BundleExists(const char* name)
{
    std::string path;
    return File_ResolveBundlePath(name, &path) && File_Exists(path.c_str());
}

uint8_t* File_ReadAll(const char* path, uint32_t* size)
{
    *size = 0;
    if (!File_Exists(path)) return nullptr;
    FILE* f = fopen(path, "rb");
    if (!f) return nullptr;
    uint8_t* data = nullptr;
    long length = -1;
    if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
    if (length >= 0 && uint64_t(length) < 0xFFFFFFF0u && fseek(f, 0, SEEK_SET) == 0) {
        data = static_cast<uint8_t*>(QV_ALLOC(uint64_t(length) + 1));
        if (fread(data, 1, size_t(length), f) != size_t(length)) {
            MemoryManager::Free(data);
            data = nullptr;
        } else {
            data[length] = 0;
            *size = uint32_t(length);
        }
    }
    fclose(f);
    return data;
}

bool File_LoadAsync(const char* name, FileLoadCallback callback, void* user)
{
    std::string path;
    if (!g_JobManager || !callback || !File_ResolveBundlePath(name, &path)) return false;
    auto* load = new AsyncLoad{std::move(path), callback, user};
    if (g_JobManager->AddJob(AsyncLoadJob, load) < 0) {
        delete load;
        return false;
    }
    return true;
}
