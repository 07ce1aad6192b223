#include "data/files/Zip.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "data/IBuffer.h"
#include "data/files/FileHandles.h"
#include "data/files/FileReads.h"
#include "data/files/SafeFile.h"
#include "data/files/Sandbox.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/ScriptObject.h"
#include "data/BufferAsync.h"
#include "data/BufferTable.h"
#include "data/ds/DsMap.h"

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
    for (size_t i = 0; i < length; ++i)
        if (name[i] == '\\' || uint8_t(name[i]) < 0x20) return false;
    for (size_t start = 0; start <= length;) {
        size_t end = start;
        while (end < length && name[end] != '/') ++end;
        if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
        start = end + 1;
    }
    return true;
}

} // namespace

namespace {

// Extracts an archive held in memory → its entry count, or -1 when it is no
// archive.
int32_t ExtractFromMemory(const uint8_t* bytes, uint64_t size, const char* label, const char* destinationPath)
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
    const std::string destination = destinationPath != nullptr ? destinationPath : "";
    uint64_t total = 0;
    std::vector<uint8_t> data;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0)
            continue;
        // A NUL inside a stored name ends it here: the name judged is the
        // name used.
        const std::string joined = destination + "/" + st.name;
        if (!EntryNameIsSafe(st.name, strlen(st.name))) {
            QV_DEBUG_LOG("UNZIP: Suspicious zip entry file will be ignored: %s\n", joined.c_str());
            continue;
        }
        if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size == 0) continue;
        if (st.size > g_ZipMaxEntryBytes || total + st.size > g_ZipMaxTotalBytes) {
            QV_DEBUG_LOG("UNZIP: zip entry too large, ignored: %s\n", joined.c_str());
            continue;
        }
        zip_file_t* entry = zip_fopen_index(archive, zip_uint64_t(i), 0);
        if (entry == nullptr) continue;
        // Read at most the stated size plus one byte: more data than the
        // header states is refused, less is what gets written.
        data.resize(size_t(st.size) + 1);
        uint64_t got = 0;
        while (got < data.size()) {
            const zip_int64_t n = zip_fread(entry, data.data() + got, data.size() - got);
            if (n <= 0) break;
            got += uint64_t(n);
        }
        zip_fclose(entry);
        if (got > st.size) {
            QV_DEBUG_LOG("UNZIP: zip entry larger than stated, ignored: %s\n", joined.c_str());
            continue;
        }
        if (got < st.size) g_MainOutput.Output("read underflow detected");
        total += got;
        std::string root, relative;
        if (!File_ResolveSaveParts(joined.c_str(), &root, &relative) ||
            SafeFile_WriteAll(root, relative, data.data(), size_t(got)) != SafeFileStatus::Ok)
            QV_DEBUG_LOG("UNZIP: Failed to write compressed file entry :o\n");
    }
    zip_close(archive);
    return int32_t(count > INT32_MAX ? INT32_MAX : count);
}

} // namespace

int32_t Zip_UnzipMemory(const uint8_t* bytes, uint64_t size, const char* destinationPath, const char* label)
{
    return ExtractFromMemory(bytes, size, label, destinationPath);
}

int32_t Zip_Unzip(const char* archivePath, const char* destinationPath)
{
    FileHandle* file = archivePath != nullptr && archivePath[0] ? FileHandle_OpenPath(archivePath, "rb") : nullptr;
    const int32_t count = ExtractFromMemory(file != nullptr ? file->buffer->DataBlock() : nullptr,
                                            file != nullptr ? file->buffer->UsedSize() : 0,
                                            archivePath != nullptr ? archivePath : "", destinationPath);
    FileHandle_Close(file);
    return count < 0 ? 0 : count;
}

namespace {

void F_ZipUnzip(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const char* name = Arg_GetString(argc, args, 0);
    const char* destination = Arg_GetString(argc, args, 1);
    std::string archive, folder;
    if (name != nullptr && !Sandbox_FindForReading(name, &archive)) Sandbox_ResolveSavePathQuiet(name, &archive);
    Sandbox_ResolveSavePath(destination, &folder);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    RValue_SetReal(&result, folder.empty() ? 0 : Zip_Unzip(archive.c_str(), folder.c_str()));
}

} // namespace

namespace {

int32_t PostResult(int32_t id, int32_t status, int32_t* asyncLoad)
{
    *asyncLoad = CreateDsMap(2, "id", double(id), nullptr, "status", double(status), nullptr);
    return 72;
}

// Lets a buffer the work held go: the use count drops and the buffer is
// deleted (it was never the script's).
void ReleaseBuffer(int32_t index)
{
    IBuffer* buffer = Buffer_Get(index);
    if (buffer == nullptr) return;
    if (--buffer->refCount < 0) {
        QV_DEBUG_LOG("Decrementing buffer ref count to less than zero\n");
        buffer->refCount = 0;
    }
    Buffer_FreeSlot(index);
}

// A new grow buffer held by the work, or -1.
int32_t HeldBuffer()
{
    const int32_t index = Buffer_Create(0, eBufferKind_Grow, 1);
    IBuffer* buffer = Buffer_Get(index);
    if (buffer == nullptr) return -1;
    ++buffer->refCount;
    return index;
}

struct UnzipJob {
    std::string archive, destination;
    int32_t buffer = -1;
};
// Extractions whose archive is still loading.
std::vector<UnzipJob*> g_Unzipping;

void ForgetJob(UnzipJob* job)
{
    g_Unzipping.erase(std::remove(g_Unzipping.begin(), g_Unzipping.end(), job), g_Unzipping.end());
    delete job;
}

// The archive is in its buffer: extract it (on the main thread) and report.
int32_t UnzipLoaded(AsyncRequest* base, void* user, int32_t* asyncLoad)
{
    auto* request = static_cast<BufferGroupRequest*>(base);
    auto* job = static_cast<UnzipJob*>(user);
    IBuffer* buffer = Buffer_Get(job->buffer);
    int32_t status = 0;
    if (buffer == nullptr) {
        QV_DEBUG_LOG("Couldn't load zip file: %s, as buffer %d no longer exists\n", job->archive.c_str(), job->buffer);
        status = -1;
    } else if (request->resultStatus == 0) {
        QV_DEBUG_LOG("Couldn't load zip file: %s\n", job->archive.c_str());
        status = -1;
    } else if (ExtractFromMemory(buffer->DataBlock(), buffer->UsedSize(), job->archive.c_str(),
                                 job->destination.c_str()) < 0) {
        status = -1;
    }
    ReleaseBuffer(job->buffer);
    const int32_t id = request->id;
    ForgetJob(job);
    return PostResult(id, status, asyncLoad);
}

void F_ZipUnzipAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1);
    if (g_BufferGroupOpen) {
        VM_Error("zip_unzip_async() not supported within buffer_async_group_begin()/buffer_async_group_end() block");
        return;
    }
    const char* name = Arg_GetString(argc, args, 0);
    auto* job = new UnzipJob;
    job->archive = name != nullptr ? name : "";
    Sandbox_ResolveSavePath(Arg_GetString(argc, args, 1), &job->destination);
    while (job->destination.size() > 1 && job->destination.back() == '/') job->destination.pop_back();
    job->buffer = job->destination.empty() ? -1 : HeldBuffer();
    if (job->buffer < 0) {
        delete job;
        return;
    }
    BufferGroupItem item;
    item.buffer = job->buffer;
    item.name = job->archive;
    std::vector<BufferGroupItem> items;
    items.push_back(std::move(item));
    const int32_t buffer = job->buffer;
    const int32_t id = BufferGroup_Start(false, std::move(items), "", UnzipLoaded, job, false);
    if (id < 0) {
        ReleaseBuffer(buffer);
        delete job;
    } else {
        g_Unzipping.push_back(job);
    }
    RValue_SetReal(&result, id);
}

// ---------------------------------------------------------------------------
// Building archives

class CZipFile;

struct ZipEntry {
    CZipFile* owner = nullptr;
    std::string destination, source;
    int32_t level = 0;
    int32_t buffer = -1;
};

class CZipFile : public CScriptObject {
public:
    CZipFile()
    {
        Register();
        objectKind = OBJECT_KIND_ZIP_FILE;
        Struct_InitPlain(this);
        className = "ZipFile";
    }
    void Free(bool keepMap) override
    {
        CScriptObject::Free(keepMap);
        delete this;
    }
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override
    {
        CScriptObject::ThreadFree(keepMap, releaseList);
        delete this;
    }
    int32_t level = 0;
    std::vector<ZipEntry> entries;
    std::string output;
    int32_t requestId = -1;
    int32_t pending = 0;
    bool saving = false;
    int32_t status = 0;
};

// Archives being saved stay alive until their save ends.
std::vector<CZipFile*> g_Saving;

void PushSavingRoots()
{
    for (CZipFile* zip : g_Saving) GC_PushRoot(zip);
}

void Hold(CZipFile* zip)
{
    if (g_Saving.empty()) GC_AddRootProvider(PushSavingRoots);
    g_Saving.push_back(zip);
}

void LetGo(CZipFile* zip)
{
    zip->saving = false;
    for (ZipEntry& e : zip->entries) {
        if (e.buffer >= 0) ReleaseBuffer(e.buffer);
        e.buffer = -1;
    }
    g_Saving.erase(std::remove(g_Saving.begin(), g_Saving.end(), zip), g_Saving.end());
    if (g_Saving.empty()) GC_RemoveRootProvider(PushSavingRoots);
}

CZipFile* ZipArg(int32_t argc, RValue* args, int32_t index)
{
    if (index >= argc || (args[index].kind & KIND_MASK) != VALUE_OBJECT || args[index].obj == nullptr ||
        args[index].obj->objectKind != OBJECT_KIND_ZIP_FILE)
        return nullptr;
    return static_cast<CZipFile*>(args[index].obj);
}

bool IsText(int32_t argc, RValue* args, int32_t index)
{
    return index < argc && (args[index].kind & KIND_MASK) == VALUE_STRING;
}

// The archive's bytes, built in memory from the entries' loaded buffers.
bool BuildArchive(CZipFile* zip, std::vector<uint8_t>* out)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = memory != nullptr ? zip_open_from_source(memory, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (archive == nullptr) {
        if (memory != nullptr) zip_source_free(memory);
        QV_DEBUG_LOG("Couldn't start creation of zip: %s\n", zip->output.c_str());
        return false;
    }
    zip_source_keep(memory);
    for (const ZipEntry& e : zip->entries) {
        IBuffer* buffer = Buffer_Get(e.buffer);
        if (buffer == nullptr) continue;
        zip_source_t* data = zip_source_buffer(archive, buffer->DataBlock(), buffer->UsedSize(), 0);
        if (data != nullptr && zip_file_add(archive, e.destination.c_str(), data, ZIP_FL_ENC_UTF_8) < 0)
            zip_source_free(data);
    }
    bool ok = zip_close(archive) == 0;
    if (!ok) {
        zip_discard(archive);
        QV_DEBUG_LOG("Couldn't finish creation of zip: %s\n", zip->output.c_str());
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

int32_t SaveWritten(AsyncRequest* base, void* user, int32_t* asyncLoad)
{
    auto* request = static_cast<BufferGroupRequest*>(base);
    auto* zip = static_cast<CZipFile*>(user);
    if (request->resultStatus == 0) {
        QV_DEBUG_LOG("Couldn't write file: %s\n", zip->output.c_str());
        zip->status = -1;
    }
    const int32_t id = zip->requestId, status = zip->status;
    LetGo(zip);
    return PostResult(id, status, asyncLoad);
}

int32_t SaveLoaded(AsyncRequest* base, void* user, int32_t* asyncLoad)
{
    auto* request = static_cast<BufferGroupRequest*>(base);
    // The entries do not change while their archive is saved.
    const ZipEntry& entry = *static_cast<ZipEntry*>(user);
    CZipFile* zip = entry.owner;
    if (Buffer_Get(entry.buffer) == nullptr) {
        QV_DEBUG_LOG("Couldn't load file: %s, as buffer %d no longer exists\n", entry.source.c_str(), entry.buffer);
        zip->status = -1;
    } else if (request->resultStatus == 0) {
        QV_DEBUG_LOG("Couldn't load file: %s to add to zip: %s\n", entry.source.c_str(), zip->output.c_str());
        zip->status = -1;
    }
    if (--zip->pending > 0) return 0;
    std::vector<uint8_t> bytes;
    if (zip->status == 0 && BuildArchive(zip, &bytes)) {
        BufferGroupItem item;
        item.name = zip->output;
        item.saved = std::move(bytes);
        std::vector<BufferGroupItem> items;
        items.push_back(std::move(item));
        for (ZipEntry& e : zip->entries) {
            if (e.buffer >= 0) ReleaseBuffer(e.buffer);
            e.buffer = -1;
        }
        if (BufferGroup_Start(true, std::move(items), "", SaveWritten, zip, false) >= 0) return 0;
        QV_DEBUG_LOG("Unable to start job to write zip file %s\n", zip->output.c_str());
    }
    zip->status = -1;
    const int32_t id = zip->requestId;
    LetGo(zip);
    return PostResult(id, -1, asyncLoad);
}

void F_ZipCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    auto* zip = new CZipFile;
    if (argc > 0) {
        const int32_t level = Arg_GetInt32(argc, args, 0);
        if (level < 0 || level > 9)
            QV_DEBUG_LOG("zip_create() - compression level must be between 0 and 9 but specified value was %d - "
                         "reverting to default\n",
                         level);
        else zip->level = level;
    }
    RValue_Free(&result);
    result.obj = zip;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

void F_ZipAddFile(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1);
    if (argc < 3) return VM_Error("zip_add_file() - wrong number of arguments passed to function");
    CZipFile* zip = ZipArg(argc, args, 0);
    if (zip == nullptr) return VM_Error("zip_add_file() - first argument should be zip file object");
    if (!IsText(argc, args, 1))
        return VM_Error("zip_add_file() - second argument should be path to destination location in zip file");
    if (!IsText(argc, args, 2)) return VM_Error("zip_add_file() - third argument should be path to source file");
    if (zip->saving)
        return VM_Error("zip_add_file() - can't add new file as specified zip file is currently being saved");
    ZipEntry e;
    e.owner = zip;
    e.destination = Arg_GetString(argc, args, 1);
    e.source = Arg_GetString(argc, args, 2);
    e.level = argc > 3 ? Arg_GetInt32(argc, args, 3) : 0;
    zip->entries.push_back(std::move(e));
    RValue_SetReal(&result, 0);
}

void F_ZipSave(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1);
    if (g_BufferGroupOpen)
        return VM_Error("zip_save() not supported within buffer_async_group_begin()/buffer_async_group_end() block");
    if (argc != 2) return VM_Error("zip_save() - wrong number of arguments passed to function");
    CZipFile* zip = ZipArg(argc, args, 0);
    if (zip == nullptr) return VM_Error("zip_save() - first argument should be zip file object");
    if (!IsText(argc, args, 1)) return VM_Error("zip_save() - second argument should be output path");
    if (zip->saving)
        return VM_Error("zip_save() - can't trigger save as a save of the specified zip file is currently in progress");
    if (zip->entries.empty()) return;
    zip->output = Arg_GetString(argc, args, 1);
    zip->saving = true;
    // A save starts afresh: an earlier failure does not fail this one.
    zip->status = 0;
    Hold(zip);
    zip->pending = int32_t(zip->entries.size());
    int32_t first = -1;
    for (size_t i = 0; i < zip->entries.size(); ++i) {
        ZipEntry& e = zip->entries[i];
        e.buffer = HeldBuffer();
        int32_t id = -1;
        if (e.buffer >= 0) {
            BufferGroupItem item;
            item.buffer = e.buffer;
            item.name = e.source;
            std::vector<BufferGroupItem> items;
            items.push_back(std::move(item));
            id = BufferGroup_Start(false, std::move(items), "", SaveLoaded, &e, false);
        }
        if (id < 0) {
            if (e.buffer >= 0) ReleaseBuffer(e.buffer);
            e.buffer = -1;
            --zip->pending;
            zip->status = -1;
            continue;
        }
        if (first < 0) first = id;
    }
    if (first < 0) {
        LetGo(zip);
        return;
    }
    zip->requestId = first;
    RValue_SetReal(&result, first);
}

} // namespace

void Zip_Reset()
{
    for (UnzipJob* job : g_Unzipping) delete job;
    g_Unzipping.clear();
    g_Saving.clear();
    GC_RemoveRootProvider(PushSavingRoots);
}

void Zip_RegisterBuiltins()
{
    Function_Add("zip_unzip", F_ZipUnzip, 2);
    Function_Add("zip_unzip_async", F_ZipUnzipAsync, 2);
    Function_Add("zip_create", F_ZipCreate, -1);
    Function_Add("zip_add_file", F_ZipAddFile, 3);
    Function_Add("zip_save", F_ZipSave, 2);
}
