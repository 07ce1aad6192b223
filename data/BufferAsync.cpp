/*
 * Queues buffer saves and loads as asynchronous requests and carries them out later. A call
 * outside a group makes a one-item request at once; between group begin and end the items collect
 * in two lists, and the end call turns the filled one into a single request. The request's tick
 * does the file work through g_BufferFileHooks and marks it finished, after which its completion
 * builds the result map for the event. Saves copy their bytes when queued, while loads hold a
 * count on the target buffer until the default completion drops it.
 */
#include "data/BufferAsync.h"

#include <algorithm>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/BufferTable.h"
#include "data/IBuffer.h"
#include "data/files/Sandbox.h"
#include "data/ds/DsMap.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

bool g_BufferGroupOpen = false;
std::string g_BufferGroupName;
// The default forwards to the sandbox's allow list. The caller tests for null, so clearing the
// pointer turns the option into a no-op.
void (*g_BufferAddWritePrefix)(const char* path) = [](const char* path) { FileAllowList_AddScriptWritePrefix(path); };

namespace {
// Items of the open group, newest first. MakeItem refuses an item while the opposite list has
// entries, so at most one of the two is filled.
std::vector<BufferGroupItem> g_BufferGroupSaves;
std::vector<BufferGroupItem> g_BufferGroupLoads;

// Picks the save-area or the bundle resolver. A hook that is not installed counts as a name that
// does not resolve, so callers need no test of their own.
bool Resolve(bool save, const std::string& name, std::string* out)
{
    const BufferFileHooks& h = g_BufferFileHooks;
    if (save) return h.resolveSave != nullptr && h.resolveSave(name.c_str(), "buffer_async", out);
    return h.resolveBundle != nullptr && h.resolveBundle(name.c_str(), out);
}

bool ExistsAt(bool save, const std::string& name, std::string* path)
{
    return Resolve(save, name, path) && g_BufferFileHooks.exists != nullptr && g_BufferFileHooks.exists(path->c_str());
}

// Null when the file can't be resolved, found or read. A returned block belongs to the caller, who
// releases it with QV_FREE.
uint8_t* ReadAt(bool save, const std::string& name, int64_t* length)
{
    std::string path;
    if (!ExistsAt(save, name, &path) || g_BufferFileHooks.readAll == nullptr) return nullptr;
    return g_BufferFileHooks.readAll(path.c_str(), length);
}

// Copies up to item.size bytes (all of them when negative) to item.offset. A grow buffer is
// enlarged to fit; other types, wrap included, take only what fits before their end. Example: 100
// bytes for offset 20 of a fixed 64-byte buffer give min(100, 64 - 20) = 44. A buffer that is gone
// by now is skipped silently.
void CopyInto(const BufferGroupItem& item, const uint8_t* bytes, int64_t length)
{
    IBuffer* buffer = Buffer_Get(item.buffer);
    if (buffer == nullptr || length <= 0) return;
    int64_t count = item.size < 0 ? length : std::min<int64_t>(item.size, length);
    const int64_t offset = std::max<int32_t>(item.offset, 0);
    if (buffer->BufferType() == eBufferKind_Grow) {
        if (offset + count > int64_t(buffer->BufferSize()) && !buffer->Resize(offset + count)) return;
    } else {
        const int64_t size = int64_t(buffer->BufferSize());
        if (size == 0 || offset >= size) return;
        count = std::min(count, size - offset);
    }
    memcpy(buffer->DataBlock() + offset, bytes, size_t(count));
    buffer->UpdateUsed(offset + count);
}

} // namespace

// The base constructor links the request into the list, so creating one is enough to have
// BufferGroup_Process run at a later reap. A null completion selects BufferGroup_Complete.
BufferGroupRequest::BufferGroupRequest(AsyncResultFn completion, void* user)
    : AsyncRequest(nullptr, 0, completion != nullptr ? completion : BufferGroup_Complete, nullptr, nullptr, false),
      completionUser(user)
{
    userData = user;
    onTick = BufferGroup_Process;
}

void BufferGroup_Reset()
{
    g_BufferGroupOpen = false;
    g_BufferGroupName.clear();
    g_BufferGroupSaves.clear();
    g_BufferGroupLoads.clear();
}

int32_t BufferGroup_Start(bool save, std::vector<BufferGroupItem> items, const char* group, AsyncResultFn completion,
                          void* user, bool resetLists)
{
    // items came in by value, so clearing the lists can't touch this request's content, and a
    // refusal below leaves nothing collected.
    if (resetLists) {
        g_BufferGroupSaves.clear();
        g_BufferGroupLoads.clear();
    }
    if (!save) {
        int32_t bundled = 0;
        // Only loads of two or more items are checked against the bundle; a single load may come
        // from there.
        if (items.size() > 1) {
            for (const BufferGroupItem& item : items) {
                QV_DEBUG_LOG("LOAD: checking file %s\n", item.name.c_str());
                std::string path;
                if (ExistsAt(false, item.name, &path)) bundled = 1;
            }
        }
        QV_DEBUG_LOG("LOAD: numFiles %d, numBundleFiles %d\n", int32_t(items.size()), bundled);
        if (bundled != 0) {
            VM_Error("Do not mix buffer loads from bundle and savedata in one group.");
            return -1;
        }
    }
    // Not deleted here: the request is on the list already, and the reaper destroys it after it
    // has fired.
    auto* request = new BufferGroupRequest(completion, user);
    request->items = std::move(items);
    request->group = group != nullptr ? group : "";
    // With an empty group name the item names are used as they stand, with no folder in front.
    request->emptyName = request->group.empty();
    request->save = save;
    return request->id;
}

// Does all the file work of the request in one tick; the done flag keeps a later tick from
// repeating it. A failed item sets resultStatus to 0, but the items after it are still handled.
void BufferGroup_Process(AsyncRequest* base)
{
    auto* r = static_cast<BufferGroupRequest*>(base);
    if (r->done) return;
    for (const BufferGroupItem& item : r->items) {
        // Both parts pass the save-area resolver, so neither an absolute
        // name nor ".." leaves the save area.
        const std::string rel = r->emptyName ? item.name : r->group + "/" + item.name;
        if (r->save) {
            std::string path;
            const bool ok = Resolve(true, rel, &path) && g_BufferFileHooks.writeAll != nullptr &&
                            g_BufferFileHooks.writeAll(path.c_str(), item.saved.data(), int64_t(item.saved.size()));
            if (!ok) r->resultStatus = 0;
            continue;
        }
        int64_t length = 0;
        // The group folder is tried before the bare name, and the save area before the bundle each
        // time. For group "default" and name "a.sav": default/a.sav saved, default/a.sav bundled,
        // a.sav saved, a.sav bundled.
        uint8_t* bytes = ReadAt(true, rel, &length);
        if (bytes == nullptr) bytes = ReadAt(false, rel, &length);
        if (bytes == nullptr) bytes = ReadAt(true, item.name, &length);
        if (bytes == nullptr) bytes = ReadAt(false, item.name, &length);
        if (bytes == nullptr) {
            r->resultStatus = 0;
            continue;
        }
        CopyInto(item, bytes, length);
        QV_FREE(bytes);
    }
    r->done = true;
    r->status = ASYNC_FINISHED;
}

// Gives back the count each load took in MakeItem, so that buffer_delete accepts the buffer again.
// Saves took none, since they own a copy of their bytes. The return value is the number of the
// event that fires.
int32_t BufferGroup_Complete(AsyncRequest* base, void*, int32_t* asyncLoad)
{
    auto* r = static_cast<BufferGroupRequest*>(base);
    if (!r->save) {
        for (const BufferGroupItem& item : r->items) {
            if (item.buffer < 0 || item.buffer >= g_BufferTable.count) {
                QV_DEBUG_LOG("Attempting to dec buffer ref count on buffer with invalid index %d\n", item.buffer);
                continue;
            }
            IBuffer* buffer = Buffer_Get(item.buffer);
            if (buffer == nullptr) {
                QV_DEBUG_LOG("Attempting to dec buffer ref count on buffer that doesn't exist index: %d\n", item.buffer);
                continue;
            }
            // Clamped at 0 because a count left at -1 would cancel the hold of the next load, and
            // F_BufferDelete would then free a buffer still in use.
            if (--buffer->refCount < 0) {
                QV_DEBUG_LOG("Decrementing buffer ref count to less than zero\n");
                buffer->refCount = 0;
            }
        }
    }
    *asyncLoad = CreateDsMap(3, "id", double(r->id), nullptr, "status", double(r->resultStatus), nullptr, "error",
                             double(r->error), nullptr);
    return 72;
}

namespace {

// Checks and fills one item without queueing it. False means an error has been reported and no
// count was taken on the buffer.
bool MakeItem(bool save, int32_t index, const char* name, int64_t offset, int64_t size, BufferGroupItem* item)
{
    if (!(save ? g_BufferGroupLoads : g_BufferGroupSaves).empty()) {
        VM_Error("mixing async save and loads in the same group");
        return false;
    }
    IBuffer* buffer = Buffer_Get(index);
    if (buffer == nullptr) {
        VM_Error("Illegal Buffer Index %d", index);
        return false;
    }
    item->buffer = index;
    item->name = name != nullptr ? name : "";
    if (save) {
        const int64_t used = int64_t(buffer->UsedSize());
        // Offset and size are cut to the used bytes, not to the buffer's full size. With 10 used,
        // offset 4 and size 100 become offset 4 and size 6; a negative size also means the rest.
        offset = std::clamp<int64_t>(offset, 0, used);
        if (size < 0 || size > used - offset) size = used - offset;
        // The bytes are taken now, so writing to the buffer or deleting it before the tick does
        // not change what is saved.
        item->saved.assign(buffer->DataBlock() + offset, buffer->DataBlock() + offset + size);
        item->offset = int32_t(offset);
        item->size = int32_t(size);
    } else {
        // The file's length is unknown at this point, so the range is only narrowed to 32 bits;
        // CopyInto fits it to the data and the buffer.
        item->offset = int32_t(std::clamp<int64_t>(offset, INT32_MIN, INT32_MAX));
        item->size = int32_t(std::clamp<int64_t>(size, INT32_MIN, INT32_MAX));
        // This hold makes F_BufferDelete refuse the buffer while the load is pending.
        ++buffer->refCount;
    }
    return true;
}

// Returns -1 both for a refused item and for one added to an open group, whose request id comes
// from the end call instead.
int32_t QueueItem(bool save, int32_t index, const char* name, int64_t offset, int64_t size)
{
    BufferGroupItem item;
    if (!MakeItem(save, index, name, offset, size, &item)) return -1;
    if (g_BufferGroupOpen) {
        auto& list = save ? g_BufferGroupSaves : g_BufferGroupLoads;
        // Inserting at the front means the tick handles the last queued item first: queueing a
        // then b gives b, a.
        list.insert(list.begin(), std::move(item));
        return -1;
    }
    std::vector<BufferGroupItem> items;
    items.push_back(std::move(item));
    return BufferGroup_Start(save, std::move(items), "default", nullptr, nullptr, true);
}

void AsyncBuiltin(bool save, RValue& result, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    const int32_t index = Arg_GetRefChecked(argc, args, 0, REFTAG_BUFFER, g_BufferTable.count, nullptr, false, false);
    RValue_SetReal(&result, QueueItem(save, index, Arg_GetString(argc, args, 1), Arg_GetInt64(argc, args, 2),
                                      Arg_GetInt64(argc, args, 3)));
}

} // namespace

int32_t Buffer_SaveAsync(int32_t buffer, const char* name, int64_t offset, int64_t size)
{
    return QueueItem(true, buffer, name, offset, size);
}

int32_t Buffer_LoadAsync(int32_t buffer, const char* name, int64_t offset, int64_t size)
{
    return QueueItem(false, buffer, name, offset, size);
}

void F_BufferSaveAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    AsyncBuiltin(true, result, argc, args);
}

void F_BufferLoadAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    AsyncBuiltin(false, result, argc, args);
}

void F_BufferAsyncGroupBegin(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const char* name = Arg_GetString(argc, args, 0);
    if (g_BufferGroupOpen) {
        VM_Error("only one buffer group at a time");
        return;
    }
    // The name is later joined to each item name with a slash, so it must be a single path
    // component. An empty name passes and means no folder.
    if (strpbrk(name, " \t\r\n\\/") != nullptr) {
        VM_Error("Group name should not contain whitespace or slash characters.");
        return;
    }
    g_BufferGroupOpen = true;
    g_BufferGroupName = name;
}

void F_BufferAsyncGroupEnd(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, -1.0);
    if (!g_BufferGroupOpen) {
        VM_Error("no matching buffer_group_begin");
        return;
    }
    if (g_BufferGroupSaves.empty() && g_BufferGroupLoads.empty()) {
        VM_Error("no content in group to save");
        return;
    }
    // Both lists empty was refused above and both filled can't happen, so an empty load list means
    // a save group.
    const bool save = g_BufferGroupLoads.empty();
    std::vector<BufferGroupItem> items = std::move(save ? g_BufferGroupSaves : g_BufferGroupLoads);
    const std::string name = g_BufferGroupName;
    // Closed before BufferGroup_Start, which can report an error: a refused group must not block
    // the next begin.
    g_BufferGroupOpen = false;
    g_BufferGroupName.clear();
    // A refused load group gives its buffers back at once: no completion
    // will run for it.
    std::vector<int32_t> held;
    // The indexes are noted now because the move below takes the items away.
    if (!save)
        for (const BufferGroupItem& item : items) held.push_back(item.buffer);
    const int32_t id = BufferGroup_Start(save, std::move(items), name.c_str(), nullptr, nullptr, true);
    if (id < 0)
        for (int32_t index : held)
            if (IBuffer* buffer = Buffer_Get(index); buffer != nullptr && buffer->refCount > 0) --buffer->refCount;
    RValue_SetReal(&result, id);
}

// Answers 1 for the names in kAccepted, whose values are not read or stored, and 0 for everything
// else. Only "temprloc" has an effect: its value goes to the write-prefix hook.
void F_BufferAsyncGroupOption(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    const char* option = Arg_GetString(argc, args, 0);
    static const char* const kAccepted[] = {"subtitle",  "slottitle",       "ps4_titleid", "ps4_fingerprint",
                                            "ps5_titleid", "ps5_fingerprint", "showdialog"};
    static const char* const kIgnored[] = {"savepadindex",     "saveslotsize",      "vita_outofspace_msg",
                                           "accountindex",     "ps_create_backup",  "ps5_nospace_dialog",
                                           "ps5_retrysavewhennospace"};
    for (const char* name : kAccepted)
        if (strcmp(option, name) == 0) {
            RValue_SetReal(&result, 1.0);
            return;
        }
    if (strcmp(option, "temprloc") == 0) {
        if (g_BufferAddWritePrefix != nullptr) g_BufferAddWritePrefix(Arg_GetString(argc, args, 1));
        return;
    }
    for (const char* name : kIgnored)
        if (strcmp(option, name) == 0) {
            (void)Arg_GetReal(argc, args, 1);
            return;
        }
    QV_DEBUG_LOG("unknown option %s passed to F_BUFFER_Async_Group_Option\n", option);
}
