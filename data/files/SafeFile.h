// Files below a trusted folder (the save area) that no symbolic link can
// lead out of: every component below the folder is opened with O_NOFOLLOW
// relative to its parent, so a link planted in the folder (or a folder
// swapped for one) is refused instead of followed. Writes go to a temporary
// file beside the target that is renamed over it once complete: a failed
// write leaves no partial file and keeps the old one.
//
// `root` is trusted as given ("" is the current directory); `relative` is
// below it with '/' separators and no ".." (callers map script names first;
// a ".." here is refused as well).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class SafeFileStatus {
    Ok,
    Refused,     // a link in the way, or a name that climbs out; reported
    NotFound,
    NotRegular,  // a folder, FIFO, device or socket
    TooLarge,    // over the caller's limit, found before anything is read
    Failed,      // any other system error
};

// Writes `size` bytes as the file `relative` below `root`, making missing
// folders. A refusal prints "Error! not allowing file operation with
// filename '%s'.\n" on the debug output.
SafeFileStatus SafeFile_WriteAll(const std::string& root, const std::string& relative, const void* data,
                                 size_t size);

// Reads the whole regular file `relative` below `root` into `out`, links
// refused as for writes. A file larger than `maxBytes` is TooLarge; a FIFO
// is refused without waiting for a writer.
SafeFileStatus SafeFile_ReadAll(const std::string& root, const std::string& relative, uint64_t maxBytes,
                                std::vector<uint8_t>* out);

// The same for a path outside the save area (the game directory, which is
// read-only and may hold links of its own): links are followed, but only a
// regular file within the limit is read.
SafeFileStatus SafeFile_ReadAllFollowing(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>* out);

// Changes below a trusted root, every folder on the way opened without
// following links and the last name acted on relative to its folder, so
// that what is checked is what is changed (no window for a link to be
// swapped in between). A link as the last name is refused (reported as
// for writes), never followed.
//
// Deletes the file `relative` (anything but a folder).
SafeFileStatus SafeFile_Delete(const std::string& root, const std::string& relative);
// Renames a file (not a folder) to a name that need not exist; the target's
// folder must.
SafeFileStatus SafeFile_Rename(const std::string& fromRoot, const std::string& fromRelative,
                               const std::string& toRoot, const std::string& toRelative);
// Makes the folder `relative` and the missing ones on the way ("" : the
// root itself).
SafeFileStatus SafeFile_CreateDirectories(const std::string& root, const std::string& relative);
// Deletes the folder `relative` with everything in it; links inside are
// removed, never followed. Trees deeper than 256 folders are left as they
// are below that depth (and the call fails).
SafeFileStatus SafeFile_RemoveTree(const std::string& root, const std::string& relative);
