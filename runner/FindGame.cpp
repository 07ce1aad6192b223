#include "runner/FindGame.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "Platform/Timing.h"
#include "Platform/WorkerPool.h"
#include "host/process/ExecutablePath.h"
#include "runner/CommandLine.h"
#include "gamedata/DebugSymbols.h"
#include "data/files/Ini.h"
#include "runner/LoadGameData.h"
#include "vm/VMExec.h"

INIFile* g_OptionsFile = nullptr;
std::string g_DebuggerIdeHost;
int32_t g_DebuggerIdePort = 0;
int32_t g_OptionsVertexBufferMethod = 0;

namespace {

std::string s_executablePath;
bool s_executablePathKnown = false;
std::string s_gamePath;
// Where the default game was looked for: "data.win" beside the executable.
std::string s_defaultGamePath;
std::string s_workingDirectory;
bool s_workingDirectorySet = false;
uint8_t* s_image = nullptr;
uint32_t s_imageSize = 0;
PreGraphicsInitFn s_preGraphicsInit = nullptr;
void (*s_exitHook)(int) = nullptr;

[[noreturn]] void EndProcess(int code)
{
    fflush(nullptr);
    if (s_exitHook != nullptr) s_exitHook(code);
    std::exit(code);
}

bool FileExists(const char* path)
{
    struct stat st;
    // Regular files only: a FIFO or a device would block the reader.
    return path != nullptr && path[0] != 0 && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The whole file in one block of the engine allocator; null when it cannot
// be read or does not fit the 32-bit sizes of the container.
uint8_t* ReadAll(const char* path, uint32_t* size)
{
    // The type first: fopen of a FIFO blocks until a writer comes, and a
    // device never ends.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return nullptr;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        uint64_t(st.st_size) > 0xFFFFFFFFull) {
        fclose(f);
        return nullptr;
    }
    const uint32_t n = uint32_t(st.st_size);
    uint8_t* block = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(n != 0 ? n : 1));
    const bool ok = fread(block, 1, n, f) == n;
    fclose(f);
    if (!ok) {
        QV_FREE(block);
        return nullptr;
    }
    *size = n;
    return block;
}

size_t LastSeparator(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash != std::string::npos ? slash : path.find_last_of('\\');
}

} // namespace

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// Bytes of the image's mapping: whole huge pages, plus one to align to.
size_t MappedBytes(uint32_t size) { return ((size_t(size) + kHugePage - 1) & ~(kHugePage - 1)) + kHugePage; }

// Bytes [from, to) of the file into image + from; false when it ends early.
bool ReadRange(int fd, uint8_t* image, uint64_t from, uint64_t to)
{
    while (from < to) {
        const ssize_t got = pread(fd, image + from, size_t(to - from), off_t(from));
        if (got <= 0) return false;
        from += uint64_t(got);
    }
    return true;
}

// The whole file, a large one in huge-page parts on several threads: each
// page's first touch (which on a virtual machine can cost far more than the
// copy) and the copy from the page cache run side by side. A part that ends
// early fails the whole read.
bool ReadParts(int fd, uint8_t* image, uint32_t n)
{
    constexpr uint64_t kParallelFrom = uint64_t(16) << 20;
    const unsigned threads = std::min(std::max(std::thread::hardware_concurrency(), 1u), 8u);
    if (n < kParallelFrom || threads == 1) return ReadRange(fd, image, 0, n);
    const uint64_t parts = (uint64_t(n) + kHugePage - 1) / kHugePage;
    std::atomic<uint64_t> nextPart{0};
    std::atomic<bool> ok{true};
    auto run = [&] {
        for (;;) {
            const uint64_t part = nextPart.fetch_add(1, std::memory_order_relaxed);
            if (part >= parts || !ok.load(std::memory_order_relaxed)) return;
            const uint64_t from = part * kHugePage;
            if (!ReadRange(fd, image, from, std::min<uint64_t>(n, from + kHugePage)))
                ok.store(false, std::memory_order_relaxed);
        }
    };
    WorkerPool::Shared().Run(threads, [&](unsigned) { run(); });
    return ok.load();
}

} // namespace

uint8_t* Runner_ReadGameImage(const char* path, uint32_t* size)
{
    // The type first: opening a FIFO blocks until a writer comes, and a
    // device never ends.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || uint64_t(st.st_size) > 0xFFFFFFFFull) {
        close(fd);
        return nullptr;
    }
    const uint32_t n = uint32_t(st.st_size);
    // The loader patches the image in place, so it lives in private memory.
    // A mapping of the file itself would take a copy-on-write fault per 4 KB
    // page it patches; an anonymous mapping on huge pages filled by one read
    // takes a fault per 2 MB and copies from the page cache at memory speed.
    const size_t mapped = MappedBytes(n);
    void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto* image = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(region) + kHugePage - 1) & ~(kHugePage - 1));
    madvise(image, mapped - kHugePage, MADV_HUGEPAGE);
    // The header in front of the image remembers where the region starts.
    // (The alignment leaves at least a page before it unless the region was
    // aligned already; then the image moves up by a whole huge page.)
    if (image == region) image += kHugePage;
    memcpy(image - sizeof(void*), &region, sizeof(void*));
    const bool whole = ReadParts(fd, image, n);
    close(fd);
    if (!whole) {
        munmap(region, mapped);
        return nullptr;
    }
    *size = n;
    return image;
}

void Runner_FreeGameImage(uint8_t* image, uint32_t size)
{
    if (image == nullptr) return;
    void* region;
    memcpy(&region, image - sizeof(void*), sizeof(void*));
    munmap(region, MappedBytes(size));
}

const char* GetExecutablePath()
{
    if (!s_executablePathKnown) {
        s_executablePath = host::Process_ExecutablePath();
        s_executablePathKnown = true;
    }
    return s_executablePath.c_str();
}

void Runner_SetDefaultGameFileFrom(const char* executablePath)
{
    const std::string exe = executablePath != nullptr ? executablePath : "";
    const size_t cut = LastSeparator(exe);
    const std::string path = (cut != std::string::npos ? exe.substr(0, cut + 1) : std::string()) + "data.win";
    s_defaultGamePath = path;
    // Only a regular file: opening a FIFO or a device would wait for a writer.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        fclose(f);
        Runner_SetPath(&g_RunnerOptions.gameFilePath, path.c_str());
    }
}

void Runner_ApplyAtSignMoves(const char* gamePath)
{
    const std::string path = gamePath != nullptr ? gamePath : "";
    const size_t cut = LastSeparator(path);
    if (path.empty() || cut == std::string::npos) return;
    const std::string directory = path.substr(0, cut + 1);
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    // The names first: the directory changes while the files move.
    std::vector<std::string> names;
    if (DIR* listing = fdopendir(dup(dir))) {
        while (const dirent* e = readdir(listing))
            if (e->d_name[0] != '.' && strchr(e->d_name, '@') != nullptr) names.emplace_back(e->d_name);
        closedir(listing);
    }
    for (const std::string& name : names) {
        // Regular files only, not read-only; hidden ones were left out above.
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            (st.st_mode & S_IWUSR) == 0)
            continue;
        std::vector<std::string> parts;
        size_t from = 0;
        for (size_t at; (at = name.find('@', from)) != std::string::npos; from = at + 1)
            parts.push_back(name.substr(from, at - from));
        parts.push_back(name.substr(from));
        // Every folder stays inside the game's directory: no empty, "." or
        // ".." part, and no part that is anything but a real folder.
        bool inside = !parts.back().empty();
        std::string target;
        for (size_t i = 0; inside && i + 1 < parts.size(); ++i) {
            inside = !parts[i].empty() && parts[i] != "." && parts[i] != "..";
            if (!inside) break;
            target += parts[i];
            mkdirat(dir, target.c_str(), 0777);
            struct stat folder;
            inside = fstatat(dir, target.c_str(), &folder, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(folder.st_mode);
            target += '/';
        }
        if (!inside) continue;
        target += parts.back();
        // Moved, never replacing a file already there.
        if (linkat(dir, name.c_str(), dir, target.c_str(), 0) == 0) unlinkat(dir, name.c_str(), 0);
    }
    close(dir);
}

void Runner_SetDefaultGameFile() { Runner_SetDefaultGameFileFrom(GetExecutablePath()); }

void Runner_MakeGamePathAbsolute()
{
    const char* path = g_RunnerOptions.gameFilePath;
    if (path == nullptr || path[0] == 0) return;
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (!ec) Runner_SetPath(&g_RunnerOptions.gameFilePath, full.lexically_normal().c_str());
}

std::string Runner_OptionsPath(const char* gamePath)
{
    const std::string path = gamePath != nullptr ? gamePath : "";
    const size_t cut = LastSeparator(path);
    if (cut == std::string::npos) return std::string();
    return path.substr(0, cut) + "/options.ini";
}

std::string Runner_DebugSymbolsPath(const char* gamePath)
{
    const std::string path = gamePath != nullptr ? gamePath : "";
    // Only a '.' of the file name starts its extension: a dot in a directory
    // name must not put the symbols outside the game's directory.
    const size_t dot = path.find_last_of('.');
    const size_t cut = LastSeparator(path);
    if (dot == std::string::npos || (cut != std::string::npos && dot < cut)) return path + ".qbdebug";
    return path.substr(0, dot) + ".qbdebug";
}

void SetWorkingDirectoryFromPath(const char* gamePath)
{
    if (s_workingDirectorySet) return;
    const std::string path = gamePath != nullptr ? gamePath : "";
    const size_t cut = LastSeparator(path);
    s_workingDirectory = cut != std::string::npos ? path.substr(0, cut + 1) : std::string();
    s_workingDirectorySet = true;
}

const char* Runner_GetLoadWorkingDirectory() { return s_workingDirectory.c_str(); }

void Runner_SetPreGraphicsInit(PreGraphicsInitFn fn) { s_preGraphicsInit = fn; }

void Runner_ApplyOptions(const INIFile& options)
{
    for (const auto& [name, section] : options.Sections()) {
        const auto file = section.keys.find("PreGraphicsInitFile");
        if (file == section.keys.end()) continue;
        const auto arg = section.keys.find("PreGraphicsInitArg");
        const char* argument = arg != section.keys.end() ? arg->second.value.c_str() : "";
        if (s_preGraphicsInit != nullptr) s_preGraphicsInit(file->second.value.c_str(), argument);
    }

    CommandLineOptions& o = g_RunnerOptions;
    if (!o.vertexBufferMethodSet) {
        if (const INIKey* k = options.GetKey("Windows", "VertexBufferMethod"))
            g_OptionsVertexBufferMethod = INI_ParseInt(k->value.c_str());
    }
    if (!o.alternateSync) {
        if (const INIKey* k = options.GetKey("Windows", "AlternateSyncMethod"))
            if (INI_ParseInt(k->value.c_str()) != 0) o.alternateSync = true;
    }
    if (!o.sleepMarginSet) {
        if (const INIKey* k = options.GetKey("Windows", "SleepMargin")) {
            const int32_t margin = INI_ParseInt(k->value.c_str());
            o.sleepMargin = margin > 0 ? margin : 0;
        }
    }

    if (const INIKey* k = options.GetKey("DEFAULT", "Debug"))
        if (INI_ParseInt(k->value.c_str()) != 0) o.debugOverlayFlags = DEBUG_OVERLAY_DEBUG_FLAGS;
    if (const INIKey* k = options.GetKey("DEFAULT", "Trace"))
        if (INI_ParseInt(k->value.c_str()) != 0) g_Trace = true;
    if (const INIKey* k = options.GetKey("DEFAULT", "debugIP")) {
        const std::string& value = k->value;
        const size_t colon = value.find(':');
        g_DebuggerIdeHost = value.substr(0, colon);
        if (colon != std::string::npos) g_DebuggerIdePort = INI_ParseInt(value.c_str() + colon + 1);
        g_MainOutput.Output("debugIP=%s Port=%d\n", g_DebuggerIdeHost.c_str(), g_DebuggerIdePort);
    }
}

bool RunnerLoadGame()
{
    const char* given = g_RunnerOptions.gameFilePath;
    g_MainOutput.Output("RunnerLoadGame: %s\n", given != nullptr ? given : "");

    if (given == nullptr || given[0] == 0) {
        // There is no open-file dialog on this platform: a run without a
        // game ends as a cancelled dialog does, saying what was looked for.
        const std::string message =
            std::string("Unable to find game!!: ") +
            (given == nullptr ? s_defaultGamePath : std::string("-game was given without a file name"));
        ShowMessageBox(message.c_str());
        EndProcess(1);
    }
    std::string path = given;
    SetWorkingDirectoryFromPath(path.c_str());
    if (!FileExists(path.c_str())) {
        // The save area has no place yet (it is named by the game's own
        // header), so the name is read as given.
        g_MainOutput.Output("not in bundle\n");
    }
    s_gamePath = path;
    Runner_SetPath(&g_RunnerOptions.gameFilePath, path.c_str());

    // A new pass starts without the options and symbols of the last game.
    delete g_OptionsFile;
    g_OptionsFile = nullptr;
    DebugSymbols_Free();

    g_MainOutput.Output("QBG Game launching. Game file: %s\n", path.c_str());
    const std::string optionsPath = Runner_OptionsPath(path.c_str());
    if (!optionsPath.empty()) {
        g_MainOutput.Output("Checking if INIFile exists at %s\n", optionsPath.c_str());
        if (FileExists(optionsPath.c_str())) {
            g_MainOutput.Output("INIFile %s Exists, loading....\n", optionsPath.c_str());
            g_OptionsFile = new INIFile();
            g_OptionsFile->Load(optionsPath.c_str());
            Runner_ApplyOptions(*g_OptionsFile);
        }
    }

    const std::string symbolsPath = Runner_DebugSymbolsPath(path.c_str());
    if (FileExists(symbolsPath.c_str())) {
        uint32_t size = 0;
        if (uint8_t* symbols = ReadAll(symbolsPath.c_str(), &size))
            DebugSymbols_SetImage(symbols, size, symbolsPath.c_str());
    }

    const int64_t start = Timing_Time();
    uint32_t size = 0;
    uint8_t* image = Runner_ReadGameImage(path.c_str(), &size);
    if (image != nullptr) g_MainOutput.Output("Loaded File %s(%d)\n", path.c_str(), int32_t(size));
    else g_MainOutput.Output("FAILED to load File %s\n", path.c_str());
    g_MainOutput.Output("Reading File %s took %d ms\n", path.c_str(), int32_t((Timing_Time() - start) / 1000));

    if (image == nullptr) {
        const std::string message = "Unable to find game!!: " + path;
        ShowMessageBox(message.c_str());
        EndProcess(1);
    }
    if (s_image != nullptr && s_image != image) {
        GameData_SetImage(nullptr, 0);
        Runner_FreeGameImage(s_image, s_imageSize);
    }
    s_image = image;
    s_imageSize = size;
    GameData_SetImage(image, size);
    return true;
}

const char* Runner_GetGamePath() { return s_gamePath.c_str(); }
uint8_t* Runner_GameImage() { return s_image; }
uint32_t Runner_GameImageSize() { return s_imageSize; }

void RunnerLoadGame_SetExitHook(void (*hook)(int code)) { s_exitHook = hook; }

void Runner_ResetGameFiles()
{
    if (s_image != nullptr) {
        if (g_GameData.Base() == s_image) GameData_SetImage(nullptr, 0);
        Runner_FreeGameImage(s_image, s_imageSize);
    }
    s_image = nullptr;
    s_imageSize = 0;
    DebugSymbols_Free();
    delete g_OptionsFile;
    g_OptionsFile = nullptr;
    s_gamePath.clear();
    s_workingDirectory.clear();
    s_workingDirectorySet = false;
}
