/*
 * Turns script names into real paths through the sandbox and reads whole files, either directly or
 * on a worker job. The resolvers only translate names, so a resolved path may still name no file;
 * File_Exists and File_ReadAll do the disk checks.
 */
#include "data/files/FileReads.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Platform/JobManager.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/files/Sandbox.h"

namespace {

// Owns a copy of the path, so the caller's name may go away once the load is started. `user` must
// stay valid until the callback has run.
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
    // Runs once per job, on failure too, and before the delete because it still reads the record.
    load->callback(data, size, load->user);
    delete load;
}

} // namespace

void GR_SetSaveDirectoryProvider(const char* (*provider)()) { g_SandboxSaveAreaProvider = provider; }

void File_SetBundleDirectoryProvider(const char* (*provider)()) { g_SandboxGameDirectoryProvider = provider; }

bool File_ResolveSaveParts(const char* name, std::string* root, std::string* relative)
{
    std::string path;
    return Sandbox_ResolveSavePathQuiet(name, &path) == 0 && Sandbox_SplitWritePath(path, root, relative);
}

bool File_ResolveSavePath(const char* name, const char*, std::string* out)
{
    return Sandbox_ResolveSavePath(name, out) == 0;
}

bool File_ResolveBundlePath(const char* name, std::string* out)
{
    return Sandbox_ResolveBundlePath(name, out) == 0 && !out->empty();
}

bool File_Exists(const char* path)
{
    // stat follows links, so a link to a file counts as that file.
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
        // One extra byte holds the terminator: a 10-byte file takes 11 bytes and reports 10. An
        // empty file gives a one-byte block, not null.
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
        // A job that was refused never runs, so the record is still owned here.
        delete load;
        return false;
    }
    return true;
}
