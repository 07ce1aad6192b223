/*
 * Maps script names to real paths and decides from the text of the normalised path where each may
 * be read or written. Reads are steered to the game directory and writes to the save area: paths
 * below the current or working directory are moved there, and the allow lists admit places
 * outside. These tests compare prefixes, so they depend on folders ending with '/' and on
 * Path_Normalise having taken back '..' first. Text alone cannot show symbolic links;
 * Sandbox_OpenBelow refuses those below its root while opening.
 */
#include "data/files/Sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Platform/OutputChannel.h"

SandboxState g_Sandbox;
const char* (*g_SandboxSaveAreaProvider)() = nullptr;
const char* (*g_SandboxGameDirectoryProvider)() = nullptr;

namespace {

// The path is kept normalised, so that a lookup can compare it as plain text with a name
// normalised the same way.
struct AllowEntry {
    std::string path;
    bool prefix;
};
// Indexed by FileAllowListKind, hence the range check on `list` when adding and looking up.
std::vector<AllowEntry> g_Allow[2];

bool StartsWith(const std::string& s, const std::string& prefix)
{
    // An empty prefix matches nothing. An unknown folder is an empty string, and compare alone
    // would find it at the start of every path.
    return !prefix.empty() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string CurrentDirectory()
{
    char buffer[4096];
    // With the empty result no path counts as lying below the current directory, so none is
    // redirected from there.
    if (getcwd(buffer, sizeof buffer) == nullptr) return std::string();
    std::string cwd(buffer);
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    return cwd;
}

std::string WithSlash(std::string s)
{
    if (!s.empty() && s.back() != '/') s += '/';
    return s;
}

// The given folder wins, then the provider's answer, then the current directory, as an empty text
// counts as relative. With "/home/u/" current, "" gives "/home/u/" and "saves" gives
// "/home/u/saves/".
std::string DirectoryFrom(const std::string& given, const char* (*provider)())
{
    std::string dir = given;
    if (dir.empty() && provider != nullptr) {
        const char* answer = provider();
        if (answer != nullptr) dir = answer;
    }
    if (dir.empty() || (dir[0] != '/' && dir[0] != '\\')) dir = CurrentDirectory() + dir;
    return WithSlash(Path_Normalise(dir));
}

bool IsRegularFile(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Paths no longer than this are resolved (the system's own limit).
constexpr size_t kMaxPath = 4095;

} // namespace

std::string Sandbox_SaveArea()
{
    // Every script path passes here: the normalised folder is kept for the
    // text it was made from (the state's, else the provider's answer).
    static std::mutex s_lock;
    // The raw text and the folder made from it, changed together under the lock. When the state or
    // the provider names another folder, the comparison fails and the work is done again.
    static std::string s_from, s_area;
    const char* given = g_Sandbox.saveArea.c_str();
    if (given[0] == 0 && g_SandboxSaveAreaProvider != nullptr) {
        const char* answer = g_SandboxSaveAreaProvider();
        if (answer != nullptr) given = answer;
    }
    // A relative answer depends on the current directory, which may change, so it is neither
    // looked up nor kept.
    const bool absolute = given[0] == '/';
    {
        std::lock_guard<std::mutex> guard(s_lock);
        if (absolute && !s_area.empty() && s_from == given) return s_area;
    }
    // The provider has been asked above, so none is passed on. This runs outside the lock; at
    // worst two threads repeat the work.
    std::string area = DirectoryFrom(given, nullptr);
    if (absolute) {
        std::lock_guard<std::mutex> guard(s_lock);
        s_from = given;
        s_area = area;
    }
    return area;
}

std::string Sandbox_TrustedRootOf(const std::string& path)
{
    const std::string save = Sandbox_SaveArea();
    // The size test makes the match strict: the save area's own path leaves no name below it.
    if (path.size() > save.size() && StartsWith(path, save)) return save;
    const std::string& temp = g_Sandbox.tempDirectory;
    if (path.size() > temp.size() && StartsWith(path, temp)) return temp;
    return std::string();
}

bool Sandbox_SplitWritePath(const std::string& path, std::string* root, std::string* relative)
{
    // With save area "/s/g/", "/s/g/d/a.txt" splits into "/s/g/" and "d/a.txt". Outside the
    // trusted folders the cut falls after the last '/', so "/opt/out/a.txt" gives "/opt/out/" and
    // "a.txt".
    size_t cut = Sandbox_TrustedRootOf(path).size();
    if (cut == 0) {
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) return false;
        cut = slash + 1;
    }
    *root = path.substr(0, cut);
    *relative = path.substr(cut);
    return !relative->empty();
}

std::string Sandbox_GameDirectory()
{
    return DirectoryFrom(g_Sandbox.gameDirectory, g_SandboxGameDirectoryProvider);
}

void Sandbox_SetTempDirectory(const char* path)
{
    if (path == nullptr || path[0] != '/') return;
    g_Sandbox.tempDirectory = WithSlash(Path_Normalise(path));
    // The entry keeps its closing '/', so a prefix "/tmp/a.1/" does not match "/tmp/a.12/x".
    FileAllowList_Add(eAllowRead, g_Sandbox.tempDirectory.c_str(), true);
    FileAllowList_Add(eAllowWrite, g_Sandbox.tempDirectory.c_str(), true);
}

bool Sandbox_FindForReading(const char* name, std::string* out)
{
    // The save area comes first, so a saved file hides the game's own file of the same name. The
    // lookup is quiet because a name refused here may still be found in the game directory.
    if (Sandbox_ResolveSavePathQuiet(name, out) == 0 && IsRegularFile(*out)) return true;
    if (Sandbox_ResolveBundlePath(name, out) == 0 && IsRegularFile(*out)) return true;
    out->clear();
    return false;
}

void FileAllowList_Add(int32_t list, const char* path, bool prefix)
{
    if (path == nullptr || (list != eAllowRead && list != eAllowWrite)) return;
    g_Allow[list].insert(g_Allow[list].begin(), AllowEntry{Path_Normalise(path), prefix});
}

bool FileAllowList_Contains(int32_t list, const char* path)
{
    if (path == nullptr || (list != eAllowRead && list != eAllowWrite)) return false;
    const std::string p = Path_Normalise(path);
    for (const AllowEntry& e : g_Allow[list])
        if (e.prefix ? StartsWith(p, e.path) : p == e.path) return true;
    return false;
}

void FileAllowList_Clear()
{
    g_Allow[0].clear();
    g_Allow[1].clear();
}

bool FileAllowList_AddScriptWritePrefix(const char* path)
{
    if (path == nullptr || path[0] != '/') return false;
    std::string p = Path_Normalise(path);
    // The added slash lets the save folder itself count as inside, while a sibling "/s/game2" does
    // not match "/s/game/".
    const std::string dir = WithSlash(p);
    const std::string save = Sandbox_SaveArea();
    const bool inside = StartsWith(dir, save) ||
                        (!g_Sandbox.tempDirectory.empty() && StartsWith(dir, g_Sandbox.tempDirectory));
    if (!inside) {
        QV_DEBUG_LOG("Error! not allowing file operation with filename '%s'.\n", path);
        return false;
    }
    FileAllowList_Add(eAllowWrite, p.c_str(), true);
    return true;
}

// Works on a stack of names without asking the file system, so links before a '..' are not
// resolved. "/a/./b/../c" gives "/a/c".
std::string Path_Normalise(const std::string& path)
{
    const bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\');
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&]() {
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // With no name left to take back, '..' is dropped from an absolute path ("/../b" gives
            // "/b") but kept in a relative one ("a/../../b" gives "../b"). A kept '..' must not be
            // popped by the next one.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        part.clear();
    };
    for (char c : path) {
        if (c == '/' || c == '\\') flush();
        else part += c;
    }
    // A closing separator survives because folder prefixes depend on it. The bare root already is
    // one and gets no second.
    const bool trailing = !path.empty() && (path.back() == '/' || path.back() == '\\');
    flush();
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    if (trailing && !parts.empty()) out += '/';
    return out;
}

int32_t Sandbox_ResolveBundlePath(const char* name, std::string* out)
{
    out->clear();
    if (name == nullptr) return -1;
    // An empty name is not an error: it gives status 0 with an empty path, as a refusal does, so
    // callers must look at the path too.
    if (name[0] == 0) return 0;
    const std::string cwd = CurrentDirectory();
    const bool absolute = name[0] == '/' || name[0] == '\\';
    // Relative names are placed below the current directory first and moved afterwards. With
    // "/home/u/" current and the game in "/opt/g/", "d/a.txt" becomes "/home/u/d/a.txt", then
    // "/opt/g/d/a.txt".
    const std::string full = Path_Normalise(absolute ? std::string(name) : cwd + name);
    if (full.size() > kMaxPath) return 0;
    const std::string game = Sandbox_GameDirectory();
    // A path already in the game directory stays as it is. With the game in "/home/u/g/", moving
    // "/home/u/g/a" would give "/home/u/g/g/a".
    if (StartsWith(full, cwd)) {
        *out = StartsWith(full, game) ? full : game + full.substr(cwd.size());
    } else if (StartsWith(full, g_Sandbox.workingDirectory)) {
        *out = game + full.substr(g_Sandbox.workingDirectory.size());
    } else if (g_Sandbox.sandboxOff || FileAllowList_Contains(eAllowRead, full.c_str())) {
        *out = full;
    }
    return 0;
}

namespace {

int32_t ResolveSave(const char* name, std::string* out, bool quiet)
{
    out->clear();
    if (name == nullptr || name[0] == 0) return -1;
    const bool absolute = name[0] == '/' || name[0] == '\\';
    const std::string save = Sandbox_SaveArea();
    // Relative names start at the save area here. With "/s/g/" as save area, "../x" becomes
    // "/s/x", which no longer matches it and must pass by a later rule.
    const std::string combined = Path_Normalise(absolute ? std::string(name) : save + name);
    if (combined.size() > kMaxPath) {
        if (!g_Sandbox.sandboxOff && !quiet) QV_DEBUG_LOG("Error! not allowing file operation with filename '%s'.\n", "");
        return -1;
    }
    // A listed path is still redirected when it lies below the current or working directory; the
    // list then only decides whether the warning is printed.
    const bool onList = FileAllowList_Contains(eAllowWrite, combined.c_str());
    if (!g_Sandbox.sandboxOff) {
        const std::string cwd = CurrentDirectory();
        bool matched = true;
        // A path already in the save area stays as it is, before the current
        // and working directories redirect theirs: where the save area lies
        // below one of them (a game started from the home folder), redirecting
        // first would move saves into a copy of the save area's own path, and
        // where one lies below the save area, two names would share a file.
        if (StartsWith(combined, save)) *out = combined;
        else if (StartsWith(combined, cwd)) *out = save + combined.substr(cwd.size());
        else if (StartsWith(combined, g_Sandbox.workingDirectory))
            *out = save + combined.substr(g_Sandbox.workingDirectory.size());
        else matched = false;
        if (matched) {
            if (onList && *out != combined && !quiet) QV_DEBUG_LOG("Warning! Save location - redirected to: '%s'\n", out->c_str());
            return 0;
        }
    }
    // Reached with the sandbox off, where nothing is redirected, or for a path outside the three
    // folders, which the write list can admit unchanged.
    if (g_Sandbox.sandboxOff || onList) {
        *out = combined;
        return 0;
    }
    if (!quiet) QV_DEBUG_LOG("Error! not allowing file operation with filename '%s'.\n", combined.c_str());
    return -1;
}

} // namespace

int32_t Sandbox_ResolveSavePath(const char* name, std::string* out) { return ResolveSave(name, out, false); }
int32_t Sandbox_ResolveSavePathQuiet(const char* name, std::string* out) { return ResolveSave(name, out, true); }

int Sandbox_OpenBelow(const std::string& root, const std::string& path, int flags, int mode)
{
    const std::string base = WithSlash(Path_Normalise(root));
    const std::string full = Path_Normalise(path);
    // Refuses an empty root, "/" as root, and a path that is the root itself or lies outside it.
    if (base.size() < 2 || !StartsWith(full, base) || full.size() == base.size()) return -1;
    // The root is trusted, so links in its own path are followed; O_NOFOLLOW starts with the first
    // name below it.
    int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 && (flags & O_CREAT) != 0 && Directory_Create(base.c_str()))
        dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    std::string rest = full.substr(base.size());
    for (;;) {
        const size_t slash = rest.find('/');
        if (slash == std::string::npos) break;
        const std::string part = rest.substr(0, slash);
        rest.erase(0, slash + 1);
        // The result is ignored on purpose: the folder often exists already, and a real failure
        // shows in the openat that follows.
        if ((flags & O_CREAT) != 0) mkdirat(dir, part.c_str(), 0755);
        const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The parent is closed before the result is tested, so neither outcome leaks it and one
        // folder is held at a time.
        close(dir);
        if (next < 0) return -1;
        dir = next;
    }
    // A path ending in '/' leaves no file name to open.
    if (rest.empty()) {
        close(dir);
        return -1;
    }
    const int fd = openat(dir, rest.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    close(dir);
    return fd;
}

bool File_CreateTempDirectory(const char* gameName)
{
    const char* env = getenv("TMPDIR");
    const std::string base = WithSlash(env != nullptr && env[0] == '/' ? std::string(env) : std::string("/tmp"));
    std::string name;
    for (const char* p = gameName != nullptr ? gameName : ""; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        name += (c == '/' || c == '\\' || c < 32 || c == ':') ? '_' : char(c);
    }
    // A name that is empty or only dots is replaced by a fixed one.
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "Quorvalis";
    // mkdir itself tests for a free name, so an existing directory is never taken over: if number
    // 1000 is in use, 1001 is tried. Any error but EEXIST ends the loop.
    for (long long counter = (long long)time(nullptr);; ++counter) {
        const std::string dir = base + name + "." + std::to_string(counter);
        if (mkdir(dir.c_str(), 0700) == 0) {
            g_Sandbox.tempDirectory = dir + "/";
            FileAllowList_Add(eAllowRead, g_Sandbox.tempDirectory.c_str(), true);
            FileAllowList_Add(eAllowWrite, g_Sandbox.tempDirectory.c_str(), true);
            return true;
        }
        if (errno != EEXIST) {
            QV_DEBUG_LOG("Unable to create temporary directory %s (%u)\n", dir.c_str(), unsigned(errno));
            return false;
        }
    }
}

bool Directory_Exists(const char* path)
{
    struct stat st;
    return path != nullptr && path[0] != 0 && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool Directory_Create(const char* path)
{
    if (path == nullptr || path[0] == 0) return false;
    if (Directory_Exists(path)) return true;
    // Recursion stops when no parent is left: "/a/b" asks for "/a", whose parent is "".
    const std::string parent = Filename_Path(path, false);
    if (!parent.empty() && !Directory_Create(parent.c_str())) return false;
    if (!Directory_Exists(path) && mkdir(path, 0755) != 0 && errno != EEXIST) {
        QV_DEBUG_LOG("Error creating directory %s (error code %u)\n", path, unsigned(errno));
        return false;
    }
    return true;
}

bool Directory_Delete(const char* path)
{
    struct stat st;
    // lstat judges a link as a link, so one that points to a folder is not deleted through this
    // call.
    if (path == nullptr || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // remove_all removes links themselves and never walks through them.
    std::error_code error;
    // With the error argument failures are reported instead of thrown. A false result may leave
    // the tree partly deleted.
    std::filesystem::remove_all(path, error);
    return !error;
}

std::string Filename_Path(const char* path, bool keepSeparator)
{
    if (path == nullptr) return std::string();
    const std::string p(path);
    // "/a/b.txt" gives "/a/" with the separator and "/a" without; a name with no separator gives
    // "".
    const size_t cut = p.find_last_of("/\\");
    if (cut == std::string::npos) return std::string();
    return p.substr(0, keepSeparator ? cut + 1 : cut);
}

std::string File_GetExtension(const char* name)
{
    if (name == nullptr) return std::string();
    // The dot is part of the result: "a.tar.gz" gives ".gz".
    const char* dot = strrchr(name, '.');
    return dot != nullptr ? std::string(dot) : std::string();
}

bool Environment_GetVariable(const char* name, std::string* out)
{
    const char* value = name != nullptr ? getenv(name) : nullptr;
    // `out` keeps its old value here; a variable set to an empty text still counts as found.
    if (value == nullptr) return false;
    *out = value;
    return true;
}
