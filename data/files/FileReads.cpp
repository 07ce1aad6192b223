#include "data/files/FileReads.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Platform/JobManager.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"

namespace {

const char* (*s_bundleDirectory)() = nullptr;
const char* (*s_saveDirectory)() = nullptr;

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

void GR_SetSaveDirectoryProvider(const char* (*provider)())
{
    s_saveDirectory = provider;
}

bool File_ResolveSaveParts(const char* name, std::string* root, std::string* relative)
{
    if (name == nullptr || name[0] == 0) return false;
    std::string rel(name);
    for (char& c : rel)
        if (c == '\\') c = '/';
    if (rel[0] == '/') return false;
    // Any ".." component could climb out of the save area.
    for (size_t start = 0; start <= rel.size();) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (rel.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    const char* base = s_saveDirectory ? s_saveDirectory() : nullptr;
    *root = base ? base : "";
    *relative = std::move(rel);
    return true;
}

bool File_ResolveSavePath(const char* name, const char* who, std::string* out)
{
    if (name == nullptr || name[0] == 0) {
        g_DebugOutput.Output("%s: no file name given\n", who);
        return false;
    }
    std::string root, relative;
    if (!File_ResolveSaveParts(name, &root, &relative)) {
        g_DebugOutput.Output("%s: \"%s\" is outside the save area - not saved\n", who, name);
        return false;
    }
    *out = root + relative;
    return true;
}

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
