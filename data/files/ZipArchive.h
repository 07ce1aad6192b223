// The zip format work itself (libzip), on bytes in memory: nothing here
// touches the engine's tables or files, so worker jobs run it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Per entry and per archive, the bytes an extraction yields at most; larger
// entries are skipped (a small archive may claim or inflate to gigabytes).
// Set before work starts; read by workers.
extern uint64_t g_ZipMaxEntryBytes;
extern uint64_t g_ZipMaxTotalBytes;

// An accepted entry that holds data: the destination joined with its name,
// and its bytes.
using ZipEntrySink = std::function<void(std::string joined, std::vector<uint8_t> data)>;

// Inflates an archive held in memory and hands each accepted entry to
// `sink` → the archive's entry count (refused and empty ones included), or
// -1 when it is no archive ("label" names it in messages). A name that
// could leave the destination is refused ("UNZIP: Suspicious zip entry file
// will be ignored: %s\n"); sizes are held to the caps and checked against
// what is actually read.
int32_t ZipArchive_Extract(const uint8_t* bytes, uint64_t size, const char* label, const std::string& destination,
                           const ZipEntrySink& sink);

struct ZipArchiveEntry {
    std::string name;
    int32_t level = 0; // 1-9 a deflate level; 0 libzip's default
    std::vector<uint8_t> data;
};
// Builds an archive of the entries in memory → false (reported with
// `label`) when libzip cannot.
bool ZipArchive_Build(const std::vector<ZipArchiveEntry>& entries, const char* label, std::vector<uint8_t>* out);
