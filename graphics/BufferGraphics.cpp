#include "graphics/BufferGraphics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "data/IBuffer.h"
#include "data/files/FileReads.h"
#include "data/files/SafeFile.h"
#include "graphics/images/PngWriter.h"

namespace {

uint8_t* ReadAll(const char* path, int64_t* size)
{
    uint32_t n = 0;
    uint8_t* data = File_ReadAll(path, &n);
    *size = data != nullptr ? int64_t(n) : 0;
    return data;
}

// Writes a whole file, making missing parent folders; never through a
// symbolic link at the last component.
bool WriteAll(const char* path, const void* data, int64_t size)
{
    if (path == nullptr || path[0] == 0 || path[strlen(path) - 1] == '/') return false;
    // Inside the save area the one writer walks every folder without
    // following a link and replaces the file whole.
    std::string root, relative;
    if (size >= 0 && File_ResolveSaveParts("x", &root, &relative) && !root.empty() &&
        strncmp(path, root.c_str(), root.size()) == 0)
        return SafeFile_WriteAll(root, path + root.size(), data, size_t(size)) == SafeFileStatus::Ok;
    std::error_code ignored;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    bool ok = true;
    for (int64_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, p + done, size_t(size - done));
        if (n <= 0) ok = false;
        else done += n;
    }
    if (close(fd) != 0) ok = false;
    return ok;
}

} // namespace

void Buffer_InstallGraphicsHooks()
{
    g_BufferFileHooks.resolveSave = File_ResolveSavePath;
    g_BufferFileHooks.resolveBundle = File_ResolveBundlePath;
    g_BufferFileHooks.exists = File_Exists;
    g_BufferFileHooks.readAll = ReadAll;
    g_BufferFileHooks.writeAll = WriteAll;
}
