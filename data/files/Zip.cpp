#include "data/files/Zip.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform/JobManager.h"
#include "Platform/OutputChannel.h"
#include "data/IBuffer.h"
#include "data/files/FileHandles.h"
#include "data/files/FileReads.h"
#include "data/files/SafeFile.h"
#include "data/files/ZipArchive.h"
#include "data/files/Sandbox.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/ScriptObject.h"
#include "data/AsyncRequest.h"
#include "data/BufferAsync.h"
#include "data/BufferTable.h"
#include "data/ds/DsMap.h"

namespace {

// zip_unzip's writer: each entry is written as soon as it is read.
int32_t ExtractAndWrite(const uint8_t* bytes, uint64_t size, const char* label, const char* destinationPath)
{
    return ZipArchive_Extract(bytes, size, label, destinationPath != nullptr ? destinationPath : "",
                              [](std::string joined, std::vector<uint8_t> data) {
                                  std::string root, relative;
                                  if (!File_ResolveSaveParts(joined.c_str(), &root, &relative) ||
                                      SafeFile_WriteAll(root, relative, data.data(), data.size()) !=
                                          SafeFileStatus::Ok)
                                      QV_DEBUG_LOG("UNZIP: Failed to write compressed file entry :o\n");
                              });
}

} // namespace

int32_t Zip_UnzipMemory(const uint8_t* bytes, uint64_t size, const char* destinationPath, const char* label)
{
    return ExtractAndWrite(bytes, size, label, destinationPath);
}

int32_t Zip_Unzip(const char* archivePath, const char* destinationPath)
{
    FileHandle* file = archivePath != nullptr && archivePath[0] ? FileHandle_OpenPath(archivePath, "rb") : nullptr;
    const int32_t count = ExtractAndWrite(file != nullptr ? file->buffer->DataBlock() : nullptr,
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

void PostEvent(int32_t id, int32_t status)
{
    Async_PostMapEvent(CreateDsMap(2, "id", double(id), nullptr, "status", double(status), nullptr), 72);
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

// The used bytes of a buffer copied out on the main thread: worker jobs read
// only memory of their own, never a buffer of the table, which a script may
// resize or delete (and the game's end destroy) while they run.
std::vector<uint8_t> UsedBytes(const IBuffer* buffer)
{
    return std::vector<uint8_t>(buffer->DataBlock(), buffer->DataBlock() + buffer->UsedSize());
}

// Work done on a worker and finished on the main thread. The hand back does
// not use the main thread's job queue, which an unpaced frame loop never
// drains: the asynchronous pass of every frame looks at `done`, and once the
// worker has set it, Finish runs in the completion of a request of that
// pass, where new requests may be started. Worker and request share the
// stage, so either may outlive the other (the game's end drops requests).
struct WorkerStage {
    virtual ~WorkerStage() = default;
    virtual void Work() = 0;                                    // worker
    virtual void Finish(std::shared_ptr<WorkerStage> self) = 0; // main thread
    std::atomic<bool> done{false};
};

struct HandoffRequest : AsyncRequest {
    explicit HandoffRequest(std::shared_ptr<WorkerStage> s)
        : AsyncRequest(nullptr, 0, Complete, nullptr, nullptr, true), stage(std::move(s))
    {
        onTick = Poll;
    }
    static void Poll(AsyncRequest* base)
    {
        auto* request = static_cast<HandoffRequest*>(base);
        if (request->stage->done.load(std::memory_order_acquire)) request->status = ASYNC_FINISHED;
    }
    static int32_t Complete(AsyncRequest* base, void*, int32_t*)
    {
        auto* request = static_cast<HandoffRequest*>(base);
        request->stage->Finish(request->stage);
        return 0;
    }
    std::shared_ptr<WorkerStage> stage;
};

void RunStage(void* argument)
{
    std::unique_ptr<std::shared_ptr<WorkerStage>> stage(static_cast<std::shared_ptr<WorkerStage>*>(argument));
    (*stage)->Work();
    (*stage)->done.store(true, std::memory_order_release);
}

// Main thread: starts the stage on a worker → false when no worker takes it.
bool ToWorker(const std::shared_ptr<WorkerStage>& stage)
{
    if (g_JobManager == nullptr) return false;
    auto* request = new HandoffRequest(stage);
    auto* held = new std::shared_ptr<WorkerStage>(stage);
    if (g_JobManager->AddJob(RunStage, held) >= 0) return true;
    delete held;
    AsyncRequest_Remove(request);
    return false;
}

// One zip_unzip_async from the call to its event: the archive loads into a
// buffer (main thread), is copied out and inflated on a worker, and the
// entries are saved by asynchronous buffer saves (main thread) whose last
// completion posts the event.
struct UnzipJob : WorkerStage {
    std::string archive, destination;
    int32_t buffer = -1;
    int32_t requestId = -1;
    std::vector<uint8_t> bytes;
    struct Entry {
        std::string path;
        std::vector<uint8_t> data;
    };
    std::vector<Entry> extracted;
    bool opened = false;
    int32_t pending = 0;
    int32_t status = 0;
    void Work() override;
    void Finish(std::shared_ptr<WorkerStage> self) override;
};
// Jobs in a main-thread stage (loading, writing), which the game's end
// drops; a job on a worker is held by the worker and its hand back.
std::vector<std::shared_ptr<UnzipJob>> g_Unzipping;

std::shared_ptr<UnzipJob> TakeJob(UnzipJob* job)
{
    for (auto it = g_Unzipping.begin(); it != g_Unzipping.end(); ++it)
        if (it->get() == job) {
            std::shared_ptr<UnzipJob> held = std::move(*it);
            g_Unzipping.erase(it);
            return held;
        }
    return nullptr;
}

int32_t UnzipWritten(AsyncRequest* base, void* user, int32_t* asyncLoad)
{
    auto* request = static_cast<BufferGroupRequest*>(base);
    auto* job = static_cast<UnzipJob*>(user);
    if (request->resultStatus == 0) {
        QV_DEBUG_LOG("Couldn't write file: %s\n", request->items.empty() ? "" : request->items[0].name.c_str());
        job->status = -1;
    }
    if (--job->pending > 0) return 0;
    const int32_t id = job->requestId, status = job->status;
    TakeJob(job);
    return PostResult(id, status, asyncLoad);
}

// Worker: inflate into memory of the job's own.
void UnzipJob::Work()
{
    opened = ZipArchive_Extract(bytes.empty() ? nullptr : bytes.data(), bytes.size(), archive.c_str(), destination,
                                [this](std::string joined, std::vector<uint8_t> data) {
                                    extracted.push_back({std::move(joined), std::move(data)});
                                }) >= 0;
    std::vector<uint8_t>().swap(bytes);
}

// Main thread: one asynchronous save per extracted entry.
void UnzipJob::Finish(std::shared_ptr<WorkerStage> self)
{
    if (!opened) {
        PostEvent(requestId, -1);
        return;
    }
    g_Unzipping.push_back(std::static_pointer_cast<UnzipJob>(self));
    std::vector<Entry> entries = std::move(extracted);
    // One over the count until every save is started.
    pending = int32_t(entries.size()) + 1;
    for (Entry& e : entries) {
        // The joined path passes the save-area resolver again when written.
        BufferGroupItem item;
        item.name = e.path;
        item.saved = std::move(e.data);
        std::vector<BufferGroupItem> items;
        items.push_back(std::move(item));
        if (BufferGroup_Start(true, std::move(items), "", UnzipWritten, this, false) < 0) {
            QV_DEBUG_LOG("Couldn't write file: %s\n", e.path.c_str());
            status = -1;
            --pending;
        }
    }
    if (--pending > 0) return;
    PostEvent(requestId, status);
    TakeJob(this);
}

// The archive is in its buffer (main thread): its bytes go to a worker.
int32_t UnzipLoaded(AsyncRequest* base, void* user, int32_t* asyncLoad)
{
    auto* request = static_cast<BufferGroupRequest*>(base);
    std::shared_ptr<UnzipJob> job = TakeJob(static_cast<UnzipJob*>(user));
    if (job == nullptr) return 0;
    IBuffer* buffer = Buffer_Get(job->buffer);
    int32_t status = 0;
    if (buffer == nullptr) {
        QV_DEBUG_LOG("Couldn't load zip file: %s, as buffer %d no longer exists\n", job->archive.c_str(), job->buffer);
        status = -1;
    } else if (request->resultStatus == 0) {
        QV_DEBUG_LOG("Couldn't load zip file: %s\n", job->archive.c_str());
        status = -1;
    } else {
        job->bytes = UsedBytes(buffer);
    }
    ReleaseBuffer(job->buffer);
    job->buffer = -1;
    job->requestId = request->id;
    if (status == 0 && ToWorker(job)) return 0;
    return PostResult(request->id, -1, asyncLoad);
}

void F_ZipUnzipAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1);
    if (g_BufferGroupOpen) {
        VM_Error("zip_unzip_async() not supported within buffer_async_group_begin()/buffer_async_group_end() block");
        return;
    }
    const char* name = Arg_GetString(argc, args, 0);
    auto job = std::make_shared<UnzipJob>();
    job->archive = name != nullptr ? name : "";
    Sandbox_ResolveSavePath(Arg_GetString(argc, args, 1), &job->destination);
    while (job->destination.size() > 1 && job->destination.back() == '/') job->destination.pop_back();
    // A refused destination has had the sandbox's message.
    if (job->destination.empty()) return;
    job->buffer = HeldBuffer();
    if (job->buffer < 0) {
        VM_Error("Illegal Buffer Index %d", job->buffer);
        return;
    }
    BufferGroupItem item;
    item.buffer = job->buffer;
    item.name = job->archive;
    std::vector<BufferGroupItem> items;
    items.push_back(std::move(item));
    const int32_t buffer = job->buffer;
    const int32_t id = BufferGroup_Start(false, std::move(items), "", UnzipLoaded, job.get(), false);
    if (id < 0) ReleaseBuffer(buffer);
    else g_Unzipping.push_back(std::move(job));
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
    // Counts saves, so that a build finishing after the game's end forgot
    // this save (or after a new one began) is recognised as stale.
    uint32_t saveSerial = 0;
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

// What a worker needs to build an archive: copies, so that it reads
// nothing the main thread may change meanwhile.
// Builds the archive of a zip_save on a worker from copies, so that it
// reads nothing the main thread may change meanwhile.
struct ZipBuildJob : WorkerStage {
    CZipFile* zip = nullptr; // compared, never read, off the main thread
    uint32_t serial = 0;
    std::string output;
    std::vector<ZipArchiveEntry> entries;
    std::vector<uint8_t> archive;
    bool built = false;
    void Work() override
    {
        built = ZipArchive_Build(entries, output.c_str(), &archive);
        std::vector<ZipArchiveEntry>().swap(entries);
    }
    void Finish(std::shared_ptr<WorkerStage> self) override;
};

// The level an entry is written with: its own when it gave one from 1 to 9,
// else the archive's; 0 is libzip's default.
int32_t EntryLevel(int32_t entryLevel, int32_t zipLevel)
{
    if (entryLevel >= 1 && entryLevel <= 9) return entryLevel;
    return zipLevel >= 1 && zipLevel <= 9 ? zipLevel : 0;
}

// The save of this serial still runs (main thread).
bool StillSaving(CZipFile* zip, uint32_t serial)
{
    return std::find(g_Saving.begin(), g_Saving.end(), zip) != g_Saving.end() && zip->saveSerial == serial;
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

// Main thread: the built archive is saved by an asynchronous buffer save.
void ZipBuildJob::Finish(std::shared_ptr<WorkerStage>)
{
    // After the game's end dropped the save (or a new save began) the
    // object is not read: it may be gone.
    if (!StillSaving(zip, serial)) return;
    if (built) {
        BufferGroupItem item;
        item.name = zip->output;
        item.saved = std::move(archive);
        std::vector<BufferGroupItem> items;
        items.push_back(std::move(item));
        if (BufferGroup_Start(true, std::move(items), "", SaveWritten, zip, false) >= 0) return;
        QV_DEBUG_LOG("Unable to start job to write zip file %s\n", zip->output.c_str());
    }
    zip->status = -1;
    PostEvent(zip->requestId, -1);
    LetGo(zip);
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
    if (zip->status == 0) {
        auto job = std::make_shared<ZipBuildJob>();
        job->zip = zip;
        job->serial = zip->saveSerial;
        job->output = zip->output;
        for (ZipEntry& e : zip->entries) {
            if (const IBuffer* buffer = Buffer_Get(e.buffer)) {
                ZipArchiveEntry copy;
                copy.name = e.destination;
                copy.level = EntryLevel(e.level, zip->level);
                copy.data = UsedBytes(buffer);
                job->entries.push_back(std::move(copy));
            }
            if (e.buffer >= 0) ReleaseBuffer(e.buffer);
            e.buffer = -1;
        }
        if (ToWorker(job)) return 0;
        QV_DEBUG_LOG("Unable to start job to build zip file %s\n", zip->output.c_str());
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
    ++zip->saveSerial;
    // A save starts afresh: an earlier failure does not fail this one.
    zip->status = 0;
    Hold(zip);
    zip->pending = int32_t(zip->entries.size());
    int32_t first = -1;
    // Entries whose buffer could not be made: reported once the save's state
    // is settled, since a report may end the call.
    int32_t lost = 0;
    for (size_t i = 0; i < zip->entries.size(); ++i) {
        ZipEntry& e = zip->entries[i];
        e.buffer = HeldBuffer();
        if (e.buffer < 0) ++lost;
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
    if (first < 0) LetGo(zip);
    else zip->requestId = first;
    RValue_SetReal(&result, first);
    for (int32_t i = 0; i < lost; ++i) VM_Error("Illegal Buffer Index %d", -1);
}

} // namespace

void Zip_Reset()
{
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
