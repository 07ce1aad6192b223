/*
 * Reads, writes, renames and deletes files named by a root folder and a relative path, without
 * following symbolic links below the root. Split breaks the path into components and rejects "..",
 * OpenParent walks the folders one descriptor at a time, and the operation then acts on the last
 * name relative to the folder left open. A link met on the way gives Refused and is reported to
 * the debug output. SafeFile_ReadAllFollowing stands apart: it takes a plain path and follows
 * links.
 */
#include "data/files/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "Platform/OutputChannel.h"

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    // Two copies would close the same descriptor twice, the second time perhaps one that has since
    // been reused.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    // Takes ownership of f and closes the old descriptor, which lets OpenParent step from folder
    // to subfolder while holding one.
    void Reset(int f)
    {
        if (fd >= 0) close(fd);
        fd = f;
    }
};

void ReportRefusal(const std::string& root, const std::string& relative)
{
    std::string whole = root;
    if (!whole.empty() && whole.back() != '/') whole += '/';
    whole += relative;
    g_DebugOutput.Output("Error! not allowing file operation with filename '%s'.\n", whole.c_str());
}

// The components of `relative`; "" and "." are dropped. False when one is
// "..".
bool Split(const std::string& relative, std::vector<std::string>* parts)
{
    size_t start = 0;
    // Empty parts are dropped, so "/a//b/" gives a and b, and a leading '/' still means below the
    // root. Only a whole ".." is rejected; "a..b" is an ordinary name.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(start, end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts->push_back(part);
        start = end + 1;
    }
    return true;
}

// The trusted root, made when asked and missing.
int OpenRoot(const std::string& root, bool create)
{
    const char* path = root.empty() ? "." : root.c_str();
    // Opened without O_NOFOLLOW: the root itself may be a link, unlike the folders below it.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || !create || errno != ENOENT) return fd;
    // Makes each prefix in turn: "/a/b" gives "/a" at i = 2 and "/a/b" at i = 4. Starting at 1
    // avoids an empty prefix for the leading '/', and EEXIST is normal for the parts already
    // there.
    for (size_t i = 1; i <= root.size(); ++i) {
        if (i < root.size() && root[i] != '/') continue;
        const std::string prefix = root.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// What a failed no-follow open of `name` in `dir` met.
SafeFileStatus Classify(int dir, const char* name, int error)
{
    struct stat st;
    // Tested before the error code, because opening a link with O_DIRECTORY and O_NOFOLLOW can
    // fail with ENOTDIR, which would pass for a plain file. The caller's errno comes in as a
    // parameter since fstatat may overwrite it.
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return SafeFileStatus::Refused;
    if (error == ENOENT) return SafeFileStatus::NotFound;
    if (error == ENOTDIR) return SafeFileStatus::NotRegular;
    return SafeFileStatus::Failed;
}

// Opens the folder that holds the last component, walking every folder
// below the root without following links; `create` makes missing ones.
SafeFileStatus OpenParent(const std::string& root, const std::vector<std::string>& parts, bool create, Fd* dir)
{
    dir->Reset(OpenRoot(root, create));
    if (dir->fd < 0) return errno == ENOENT ? SafeFileStatus::NotFound : SafeFileStatus::Failed;
    // Leaves the last component to the caller: for "a/b/c" it opens a, then b inside a. Each step
    // starts from an open descriptor, so renaming a folder already passed does not redirect the
    // walk.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        int next = openat(dir->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means that somebody else made the name in the meantime; the second open,
            // again without following links, decides whether it is a folder.
            if (mkdirat(dir->fd, name, 0755) != 0 && errno != EEXIST) return SafeFileStatus::Failed;
            next = openat(dir->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) return Classify(dir->fd, name, errno);
        dir->Reset(next);
    }
    return SafeFileStatus::Ok;
}

bool WriteFully(int fd, const uint8_t* data, size_t size)
{
    // write may take fewer bytes than asked, so the loop goes on from done. A result of 0 counts
    // as failure, since retrying it could loop forever. With size 0 data is not touched.
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Reads a regular file open on `fd` (made blocking again) into `out`.
SafeFileStatus ReadOpen(int fd, uint64_t maxBytes, std::vector<uint8_t>* out)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return SafeFileStatus::Failed;
    if (!S_ISREG(st.st_mode)) return SafeFileStatus::NotRegular;
    // Checked before the resize, so that the limit also bounds the memory taken.
    if (uint64_t(st.st_size) > maxBytes) return SafeFileStatus::TooLarge;
    const int flags = fcntl(fd, F_GETFL);
    // Both callers open with O_NONBLOCK; once the file is known to be regular the flag is cleared
    // before reading.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out->resize(size_t(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
        const ssize_t n = read(fd, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SafeFileStatus::Failed;
        if (n == 0) break; // shrank while read: what is there
        done += size_t(n);
    }
    out->resize(done);
    return SafeFileStatus::Ok;
}

} // namespace

SafeFileStatus SafeFile_WriteAll(const std::string& root, const std::string& relative, const void* data, size_t size)
{
    std::vector<std::string> parts;
    if (!Split(relative, &parts)) {
        ReportRefusal(root, relative);
        return SafeFileStatus::Refused;
    }
    // A trailing '/' names a folder. It is rejected here, before OpenParent could create folders
    // for a write that cannot succeed.
    if (parts.empty() || (!relative.empty() && relative.back() == '/')) return SafeFileStatus::NotRegular;
    Fd dir;
    SafeFileStatus status = OpenParent(root, parts, true, &dir);
    const char* name = parts.back().c_str();
    struct stat st;
    // A failing fstatat leaves the status at Ok, as a target that does not exist yet is the normal
    // case for a new file.
    if (status == SafeFileStatus::Ok && fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) status = SafeFileStatus::Refused;
        else if (!S_ISREG(st.st_mode)) status = SafeFileStatus::NotRegular;
    }
    if (status != SafeFileStatus::Ok) {
        if (status == SafeFileStatus::Refused) ReportRefusal(root, relative);
        return status;
    }
    // A hidden temporary beside the target, made exclusively (never an
    // existing file or link).
    static std::atomic<uint32_t> s_counter{0};
    std::string temp;
    Fd file;
    // Only a name already in use leads to another try, up to 64 times; other errors end the write
    // at once.
    for (int attempt = 0; attempt < 64 && file.fd < 0; ++attempt) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".%d.%u.%ld", int(getpid()), s_counter.fetch_add(1), long(now.tv_nsec));
        // For "save.txt", process 123, counter 0 and 456 nanoseconds this gives
        // ".save.txt.123.0.456". It lies in the target's own folder, so the rename needs no move
        // between folders.
        temp = "." + parts.back() + suffix;
        file.Reset(openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.fd < 0 && errno != EEXIST) return SafeFileStatus::Failed;
    }
    if (file.fd < 0) return SafeFileStatus::Failed;
    bool ok = WriteFully(file.fd, static_cast<const uint8_t*>(data), size);
    // close may report a write error that write did not, so it counts too. It stands before ok in
    // the condition so that it also runs after a failed write.
    ok = close(file.fd) == 0 && ok;
    // Keeps the destructor from closing a number that may by now belong to another file.
    file.fd = -1;
    // rename replaces a name, never follows it: a link made in the meantime
    // is replaced, not written through.
    if (ok) ok = renameat(dir.fd, temp.c_str(), dir.fd, name) == 0;
    // On failure only the temporary is removed; an existing target keeps its old contents.
    if (!ok) unlinkat(dir.fd, temp.c_str(), 0);
    return ok ? SafeFileStatus::Ok : SafeFileStatus::Failed;
}

SafeFileStatus SafeFile_ReadAll(const std::string& root, const std::string& relative, uint64_t maxBytes,
                                std::vector<uint8_t>* out)
{
    out->clear();
    std::vector<std::string> parts;
    if (!Split(relative, &parts)) {
        ReportRefusal(root, relative);
        return SafeFileStatus::Refused;
    }
    if (parts.empty()) return SafeFileStatus::NotRegular;
    Fd dir;
    SafeFileStatus status = OpenParent(root, parts, false, &dir);
    if (status == SafeFileStatus::Ok) {
        const char* name = parts.back().c_str();
        // Non-blocking, so that a FIFO is not waited on; refused below.
        Fd file(openat(dir.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        status = file.fd < 0 ? Classify(dir.fd, name, errno) : ReadOpen(file.fd, maxBytes, out);
    }
    if (status == SafeFileStatus::Refused) ReportRefusal(root, relative);
    // ReadOpen may fail with part of the file in the buffer, so callers get either the contents
    // with Ok or an empty vector.
    if (status != SafeFileStatus::Ok) out->clear();
    return status;
}

SafeFileStatus SafeFile_ReadAllFollowing(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>* out)
{
    out->clear();
    Fd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0) {
        // ENOTDIR means that a component on the way is not a folder, so the path cannot exist and
        // counts as not found.
        if (errno == ENOENT || errno == ENOTDIR) return SafeFileStatus::NotFound;
        return SafeFileStatus::Failed;
    }
    const SafeFileStatus status = ReadOpen(file.fd, maxBytes, out);
    if (status != SafeFileStatus::Ok) out->clear();
    return status;
}

namespace {

// The folder holding the last name of `relative` and that name, links on
// the way refused (and reported).
SafeFileStatus OpenLast(const std::string& root, const std::string& relative, bool create, Fd* dir,
                        std::string* name)
{
    std::vector<std::string> parts;
    if (!Split(relative, &parts)) {
        ReportRefusal(root, relative);
        return SafeFileStatus::Refused;
    }
    // An empty path would mean the root itself, so the root cannot be deleted, renamed or removed
    // through this function's callers.
    if (parts.empty()) return SafeFileStatus::NotFound;
    const SafeFileStatus status = OpenParent(root, parts, create, dir);
    if (status == SafeFileStatus::Refused) ReportRefusal(root, relative);
    *name = parts.back();
    return status;
}

// What the last name is, without following it: 'l' link, 'd' folder, 'f'
// anything else, 0 missing.
char KindOf(int dir, const std::string& name)
{
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return S_ISLNK(st.st_mode) ? 'l' : S_ISDIR(st.st_mode) ? 'd' : 'f';
}

// Each level of EmptyFolder holds an open folder and a stack frame. The top folder is level 1, and
// a subfolder met at level 256 makes the removal fail.
constexpr int kMaxTreeDepth = 256;

// Empties the folder open on `fd` (which it closes) and everything below.
bool EmptyFolder(int fd, int depth)
{
    // On success the DIR owns fd and closedir closes it; on failure fd must be closed by hand.
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    bool ok = true;
    std::vector<std::string> names;
    // Names are collected before any removal, because deleting entries while readdir runs makes it
    // unspecified which ones it still returns.
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // In name order; the first entry that cannot be removed ends the walk
    // and leaves the rest.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Only a real folder is entered. A link is removed as a name and its target is left alone.
        if (KindOf(dirfd(d), name) == 'd') {
            const int sub = depth < kMaxTreeDepth
                                ? openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                : -1;
            // The order matters: the subfolder must be open, then emptied, and only then can
            // AT_REMOVEDIR succeed.
            if (sub < 0 || !EmptyFolder(sub, depth + 1) || unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) != 0)
                ok = false;
        } else if (unlinkat(dirfd(d), name.c_str(), 0) != 0) {
            ok = false;
        }
        if (!ok) break;
    }
    closedir(d);
    return ok;
}

} // namespace

SafeFileStatus SafeFile_Delete(const std::string& root, const std::string& relative)
{
    Fd dir;
    std::string name;
    SafeFileStatus status = OpenLast(root, relative, false, &dir, &name);
    if (status != SafeFileStatus::Ok) return status;
    switch (KindOf(dir.fd, name)) {
    case 0: return SafeFileStatus::NotFound;
    case 'd': return SafeFileStatus::NotRegular;
    case 'l': ReportRefusal(root, relative); return SafeFileStatus::Refused;
    default: break;
    }
    return unlinkat(dir.fd, name.c_str(), 0) == 0 ? SafeFileStatus::Ok : SafeFileStatus::Failed;
}

SafeFileStatus SafeFile_Rename(const std::string& fromRoot, const std::string& fromRelative,
                               const std::string& toRoot, const std::string& toRelative)
{
    Fd from, to;
    std::string fromName, toName;
    SafeFileStatus status = OpenLast(fromRoot, fromRelative, false, &from, &fromName);
    if (status != SafeFileStatus::Ok) return status;
    // Missing folders are not made for the target, so renaming into one gives NotFound.
    status = OpenLast(toRoot, toRelative, false, &to, &toName);
    if (status != SafeFileStatus::Ok) return status;
    switch (KindOf(from.fd, fromName)) {
    case 0: return SafeFileStatus::NotFound;
    case 'd': return SafeFileStatus::NotRegular;
    case 'l': ReportRefusal(fromRoot, fromRelative); return SafeFileStatus::Refused;
    default: break;
    }
    // A link at the target is refused, while an existing file there is replaced by renameat.
    if (KindOf(to.fd, toName) == 'l') {
        ReportRefusal(toRoot, toRelative);
        return SafeFileStatus::Refused;
    }
    // renameat acts on the names themselves, never on what a link names.
    return renameat(from.fd, fromName.c_str(), to.fd, toName.c_str()) == 0 ? SafeFileStatus::Ok
                                                                            : SafeFileStatus::Failed;
}

SafeFileStatus SafeFile_CreateDirectories(const std::string& root, const std::string& relative)
{
    std::vector<std::string> parts;
    if (!Split(relative, &parts)) {
        ReportRefusal(root, relative);
        return SafeFileStatus::Refused;
    }
    // An empty path asks for the root alone, which OpenRoot makes with its missing parents.
    if (parts.empty()) {
        Fd top(OpenRoot(root, true));
        return top.fd >= 0 ? SafeFileStatus::Ok : SafeFileStatus::Failed;
    }
    Fd dir;
    const SafeFileStatus status = OpenParent(root, parts, true, &dir);
    if (status != SafeFileStatus::Ok) {
        if (status == SafeFileStatus::Refused) ReportRefusal(root, relative);
        return status;
    }
    const std::string& name = parts.back();
    if (mkdirat(dir.fd, name.c_str(), 0755) == 0) return SafeFileStatus::Ok;
    // mkdirat also fails when the name exists, so what stands there decides: a folder already
    // present counts as success.
    switch (KindOf(dir.fd, name)) {
    case 'd': return SafeFileStatus::Ok;
    case 'l': ReportRefusal(root, relative); return SafeFileStatus::Refused;
    case 'f': return SafeFileStatus::NotRegular;
    default: return SafeFileStatus::Failed;
    }
}

SafeFileStatus SafeFile_RemoveTree(const std::string& root, const std::string& relative)
{
    Fd dir;
    std::string name;
    SafeFileStatus status = OpenLast(root, relative, false, &dir, &name);
    if (status != SafeFileStatus::Ok) return status;
    // Opening as a folder without following links also checks the type: a plain file ends as
    // NotRegular and a link as Refused.
    const int folder = openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        status = Classify(dir.fd, name.c_str(), errno);
        if (status == SafeFileStatus::Refused) ReportRefusal(root, relative);
        return status;
    }
    // EmptyFolder closes the descriptor in either case. After a failure the entries already
    // removed are gone and the rest remain.
    if (!EmptyFolder(folder, 1)) return SafeFileStatus::Failed;
    return unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) == 0 ? SafeFileStatus::Ok : SafeFileStatus::Failed;
}

