/*
 * Unpacks and builds zip archives held in memory through libzip. Extraction walks the entries by
 * index, filters each by name, stated size and running total, then inflates it in chunks and moves
 * the bytes into the caller's sink. Building goes the other way: entries are queued on an
 * in-memory source, zip_close produces the archive there, and the result is read back from that
 * source.
 */
#include "data/files/ZipArchive.h"

#include <zip.h>

#include <algorithm>
#include <cstring>

#include "Platform/OutputChannel.h"

uint64_t g_ZipMaxEntryBytes = uint64_t(256) << 20;
uint64_t g_ZipMaxTotalBytes = uint64_t(1) << 30;

namespace {

// An entry name may only name a place below the destination: no absolute
// name, drive letter, '\' (a second separator that other tools honour),
// control byte or ".." segment.
bool EntryNameIsSafe(const char* name, size_t length)
{
    if (length == 0 || name[0] == '/') return false;
    if (length >= 2 && name[1] == ':') return false;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as negative
    // and be refused as a control byte.
    for (size_t i = 0; i < length; ++i)
        if (name[i] == '\\' || uint8_t(name[i]) < 0x20) return false;
    // Compares whole segments, so "a/../b" is refused at its second segment while "a..b" passes.
    // The condition allows start == length, which gives a name ending in '/' one last empty
    // segment before the loop ends.
    for (size_t start = 0; start <= length;) {
        size_t end = start;
        while (end < length && name[end] != '/') ++end;
        if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
        start = end + 1;
    }
    return true;
}

} // namespace

int32_t ZipArchive_Extract(const uint8_t* bytes, uint64_t size, const char* label, const std::string& destination,
                           const ZipEntrySink& sink)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = bytes != nullptr ? zip_source_buffer_create(bytes, size, 0, &error) : nullptr;
    zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (archive == nullptr) {
        if (source != nullptr) zip_source_free(source);
        QV_DEBUG_LOG("Unable to open %s for decompression\n", label);
        return -1;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0)
            continue;
        // A NUL inside a stored name ends it here: the name judged is the
        // name used.
        std::string joined = destination + "/" + st.name;
        if (!EntryNameIsSafe(st.name, strlen(st.name))) {
            QV_DEBUG_LOG("UNZIP: Suspicious zip entry file will be ignored: %s\n", joined.c_str());
            continue;
        }
        if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size == 0) continue;
        // The total counts bytes actually read so far, and the stated size is added to it before
        // anything is inflated. With the default caps and 900 MiB already read, a 200 MiB entry is
        // skipped but a later 100 MiB one still fits.
        if (st.size > g_ZipMaxEntryBytes || total + st.size > g_ZipMaxTotalBytes) {
            QV_DEBUG_LOG("UNZIP: zip entry too large, ignored: %s\n", joined.c_str());
            continue;
        }
        zip_file_t* entry = zip_fopen_index(archive, zip_uint64_t(i), 0);
        if (entry == nullptr) continue;
        // Read at most the stated size plus one byte: more data than the
        // header states is refused, less is what gets written. The buffer
        // grows with what arrives, not with what the header claims.
        std::vector<uint8_t> data;
        const uint64_t limit = st.size + 1;
        uint8_t chunk[16384];
        // For a stated size of 20000 the limit is 20001: the first read asks for 16384 bytes and,
        // if that is filled, the next asks for 3617. Getting that last byte proves the entry is
        // larger than stated.
        while (data.size() < limit) {
            const zip_int64_t n = zip_fread(entry, chunk, std::min<uint64_t>(sizeof chunk, limit - data.size()));
            if (n <= 0) break;
            data.insert(data.end(), chunk, chunk + n);
        }
        const uint64_t got = data.size();
        zip_fclose(entry);
        if (got > st.size) {
            QV_DEBUG_LOG("UNZIP: zip entry larger than stated, ignored: %s\n", joined.c_str());
            continue;
        }
        if (got < st.size) g_MainOutput.Output("read underflow detected");
        total += got;
        if (got == 0) continue;
        sink(std::move(joined), std::move(data));
    }
    zip_close(archive);
    return int32_t(count > INT32_MAX ? INT32_MAX : count);
}

bool ZipArchive_Build(const std::vector<ZipArchiveEntry>& entries, const char* label, std::vector<uint8_t>* out)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = memory != nullptr ? zip_open_from_source(memory, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (archive == nullptr) {
        if (memory != nullptr) zip_source_free(memory);
        QV_DEBUG_LOG("Couldn't start creation of zip: %s\n", label);
        return false;
    }
    // zip_close and zip_discard both drop the archive's reference to the source; the extra one
    // taken here keeps the finished bytes readable until the zip_source_free at the end.
    zip_source_keep(memory);
    for (const ZipArchiveEntry& e : entries) {
        // The 0 leaves the buffer with the caller: libzip reads e.data only in zip_close, so the
        // entries must stay alive and unchanged until then.
        zip_source_t* data = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
        if (data == nullptr) continue;
        const zip_int64_t index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(data);
            continue;
        }
        if (e.level > 0) zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, zip_uint32_t(e.level));
    }
    bool ok = zip_close(archive) == 0;
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    if (!ok) {
        zip_discard(archive);
        QV_DEBUG_LOG("Couldn't finish creation of zip: %s\n", label);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (ok && zip_source_stat(memory, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 && zip_source_open(memory) == 0) {
        out->resize(size_t(st.size));
        ok = zip_source_read(memory, out->data(), st.size) == zip_int64_t(st.size);
        zip_source_close(memory);
    } else {
        ok = false;
    }
    zip_source_free(memory);
    return ok;
}
