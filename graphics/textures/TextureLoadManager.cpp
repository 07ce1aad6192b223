/*
 * Loads texture pages, texture groups and sprite image requests as state machines, kept in three
 * locked lists that Update advances step by step. A page load finds its bytes, decodes them on a
 * worker or on the calling thread, gives the table entry its record and, when fetching, uploads
 * it. A group load starts loads for its listed pages and then watches the group's flags. A request
 * reads several files, may decode them ahead, and passes them to installed services. Worker
 * callbacks look up their load by id under the lock, store the result and move its state.
 */
#include "graphics/textures/TextureLoadManager.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/JobManager.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/ds/DsMap.h"
#include "data/files/FileReads.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Texture.h"
#include "data/files/FileReads.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/images/ImageReaders.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "data/AsyncRequest.h"
#include "data/IBuffer.h"

// Worker callbacks and the table's hooks reach the manager through this pointer. It is null before
// startup and after shutdown, so they test it before use.
TextureLoadManager* g_TextureLoadManager = nullptr;
// Functions installed from outside to check sprites, finish requests and release contexts. Each
// pointer may be null and is tested before it is called here.
TextureRequestServices g_TextureRequestServices = {};

namespace {

// Holds the manager's lock for a scope. The lock has to be re-entrant: CancelGroup holds it while
// CancelLoad takes it again, and Update holds it while the steps it runs lock once more.
struct Guard {
    explicit Guard(TextureLoadManager* m) : manager(m) { manager->Lock(); }
    ~Guard() { manager->Unlock(); }
    TextureLoadManager* manager;
};

// Adds at the tail, so loads are stepped in the order they were started. The item must not be in a
// list already, since its links are overwritten; the caller holds the lock.
template <typename T>
void Append(LoadList<T>& list, T* item)
{
    item->prev = list.tail;
    item->next = nullptr;
    if (list.tail) list.tail->next = item;
    else list.head = item;
    list.tail = item;
    ++list.count;
}

// The item must be in this list: with no neighbour on a side, the list's own head or tail is
// rewritten instead. Nothing is freed here, so the caller deletes the item afterwards.
template <typename T>
void Unlink(LoadList<T>& list, T* item)
{
    if (item->prev) item->prev->next = item->next;
    else list.head = item->next;
    if (item->next) item->next->prev = item->prev;
    else list.tail = item->prev;
    item->prev = item->next = nullptr;
    --list.count;
}

// The copy belongs to the caller and goes back through MemoryManager::Free. Null stays null, which
// lets an optional name pass straight through.
char* CopyText(const char* s)
{
    if (!s) return nullptr;
    const size_t n = strlen(s) + 1;
    auto* out = static_cast<char*>(QV_ALLOC_NOCLEAR(n));
    memcpy(out, s, n);
    return out;
}

// 1 PNG, 2 compact image, 3 GIF, 4 JPEG, 5 pre-encoded container, 0 other.
int32_t DecoderFor(const uint8_t* d, uint32_t size)
{
    // The tests below read up to four bytes, so shorter data is turned away before any of them.
    // For example, data starting FF D8 FF E0 fails the first three tests and gives 4, while three
    // bytes FF D8 FF give 0.
    if (size < 4) return 0;
    if (d[0] == 0x89 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G') return 1;
    if (!memcmp(d, "fioq", 4) || !memcmp(d, "2zoq", 4)) return 2;
    if (!memcmp(d, "GIF8", 4)) return 3;
    if (d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return 4;
    if (d[0] == 0x13 && d[1] == 0xAB && d[2] == 0xA1 && d[3] == 0x5C) return 5;
    return 0;
}

} // namespace

// Weak: a build without the compact decoder's job decodes those pages on the
// main thread instead.
extern void ReadQOIF_Job(void* job) __attribute__((weak));

namespace {

// Null means no worker can decode this kind, as for 5 and 0. A page load then decodes on the main
// thread, while a request leaves that file without pixels.
JobFunction DecodeJobBody(int32_t decoder)
{
    switch (decoder) {
    case 1: return ReadPNG_Job;
    case 2: return ReadQOIF_Job ? ReadQOIF_Job : nullptr;
    case 3: return ReadGIF_Job;
    case 4: return ReadJPEG_Job;
    default: return nullptr;
    }
}

int CurrentMipSetting()
{
    return int(RenderStateManager::g_State.appliedSampler[9]);
}

bool HasOwnRecord(const TextureEntry* e) { return e->record && !e->borrowed; }

// The state that follows once the record is in place: a fetching load still has to be uploaded and
// goes through PAGELOAD_FETCH, a plain one is done.
int32_t GoodOrFetched(const TexturePageLoad* load) { return load->fetch ? PAGELOAD_FETCH : PAGELOAD_SUCCESS; }

// Exchanging the pointer for null before freeing makes a second call harmless, so a state step and
// FreePageLoad may both call this for the same load.
void FreeData(TexturePageLoad* load)
{
    if (uint8_t* d = load->data.exchange(nullptr)) MemoryManager::Free(d);
    load->size.store(0);
}

void FreePixels(TexturePageLoad* load)
{
    if (uint8_t* p = load->pixels.exchange(nullptr)) MemoryManager::Free(p);
}

// The page's file callback and decode callback: any thread.
void PageFileLoaded(uint8_t* data, uint32_t size, void* user)
{
    TextureLoadManager* m = g_TextureLoadManager;
    // The callback is given the id and not the load's address, because the load may be gone by the
    // time the file arrives; an id that is no longer listed is simply not found.
    const int32_t id = int32_t(reinterpret_cast<intptr_t>(user));
    if (m) {
        Guard g(m);
        if (TexturePageLoad* load = m->FindById(id)) {
            if (data && size) {
                // Data and size are stored before the state moves, because the new state tells
                // StepPage that they are ready. Only a fetching load goes on to choose a worker
                // decoder; a plain one needs no pixels and is decoded on the main thread.
                load->data.store(data);
                load->size.store(size);
                load->state.exchange(load->fetch ? PAGELOAD_CHOOSE_DECODER : PAGELOAD_DECODE_HERE);
            } else {
                // An empty file counts as missing. Its buffer was never given to the load, so it
                // is freed here.
                load->state.exchange(PAGELOAD_NO_FILE);
                if (data) MemoryManager::Free(data);
            }
            return;
        }
    }
    // The load has gone: the data has no owner but this callback.
    if (data) MemoryManager::Free(data);
}

void PageDecoded(uint8_t* pixels, int32_t width, int32_t height, uint64_t userData)
{
    TextureLoadManager* m = g_TextureLoadManager;
    if (m) {
        Guard g(m);
        if (TexturePageLoad* load = m->FindById(int32_t(userData))) {
            if (!pixels) {
                // The encoded data stays with the load and is freed with it; StepPage ends this
                // state in its default branch.
                load->state.exchange(PAGELOAD_DECODE_FAILED);
            } else {
                // The load owns the pixels from here on. They are used for the upload in
                // PAGELOAD_DECODED and freed there, or by FreePageLoad if that step is never
                // reached.
                load->pixels.store(pixels);
                load->pixelWidth.store(width);
                load->pixelHeight.store(height);
                load->state.exchange(PAGELOAD_DECODED);
            }
            return;
        }
    }
    if (pixels) MemoryManager::Free(pixels);
}

void ApplyRecord(TexturePageLoad* load, Texture* r)
{
    GR_Texture_SetRecord(load->texture, r);
    // The page takes the size of its image.
    load->entry->width = int16_t(r->width);
    load->entry->height = int16_t(r->height);
}

} // namespace

// ---------------------------------------------------------------------------

TextureLoadRequest::TextureLoadRequest(int32_t spriteIndex, int32_t frames, int32_t ox, int32_t oy, bool pre,
                                       const char* fileName)
    : id(0), sprite(spriteIndex), frameCount(frames < 0 ? 0 : frames), originX(ox), originY(oy), prefetch(pre),
      name(CopyText(fileName))
{
}

// Frees whatever the request still holds at any stage, so each array and each element may be null.
// After a successful finish handedOver is set: the decoded pixels and the context then belong to
// the receiver and are left alone, while the arrays that held the pixel pointers are still freed.
TextureLoadRequest::~TextureLoadRequest()
{
    if (name) MemoryManager::Free(name);
    if (data) MemoryManager::Free(data);
    delete[] pages;
    if (pixels) MemoryManager::Free(pixels);
    for (int32_t i = 0; i < fileCount; ++i) {
        if (files && files[i]) MemoryManager::Free(files[i]);
        if (fileData && fileData[i]) MemoryManager::Free(fileData[i]);
        if (!handedOver && filePixels && filePixels[i]) MemoryManager::Free(filePixels[i]);
    }
    for (void* p : {static_cast<void*>(files), static_cast<void*>(fileData), static_cast<void*>(fileSizes),
                    static_cast<void*>(filePixels), static_cast<void*>(fileWidths), static_cast<void*>(fileHeights)})
        if (p) MemoryManager::Free(p);
    if (!handedOver && context && g_TextureRequestServices.releaseContext) g_TextureRequestServices.releaseContext(context);
}

// ---------------------------------------------------------------------------

TextureLoadManager::TextureLoadManager() = default;

// Waits up to 2000 rounds of about 1 ms, roughly two seconds, for file and decode callbacks,
// because a worker may still be reading a buffer owned by a load. After that every list is
// emptied, whatever state its loads are in.
TextureLoadManager::~TextureLoadManager()
{
    // Loads waiting on a worker still receive their callback: give running
    // jobs a moment to deliver before the lists go.
    for (int tries = 0; tries < 2000; ++tries) {
        bool waiting = false;
        {
            // The lock is held only while the lists are scanned and is released before the sleep.
            // The callbacks being waited for need the same lock, so sleeping with it held would
            // keep them from ever delivering.
            Guard g(this);
            for (TexturePageLoad* p = m_pages.head; p; p = p->next) {
                const int32_t s = p->state.load();
                if (s == PAGELOAD_WAIT_FILE || s == PAGELOAD_WAIT_DECODE) waiting = true;
            }
            for (TextureLoadRequest* r = m_requests.head; r; r = r->next) {
                const int32_t s = r->state.load();
                if (s == 3 || s == 5 || r->pendingReads.load() > 0) waiting = true;
            }
        }
        if (!waiting) break;
        usleep(1000);
    }
    Guard g(this);
    while (TexturePageLoad* p = m_pages.head) {
        Unlink(m_pages, p);
        FreePageLoad(p);
    }
    while (TextureLoadRequest* r = m_requests.head) {
        Unlink(m_requests, r);
        delete r;
    }
    while (TextureGroupLoad* l = m_groups.head) {
        Unlink(m_groups, l);
        FreeGroupLoad(l);
    }
}

// Ids run from the counter's start up to 2147483647 and then begin again at 0, so they do not turn
// negative and -1 stays free to mean "none". The counter has no protection of its own: callers
// hold the lock.
int32_t TextureLoadManager::NextId(int32_t& counter)
{
    const int32_t id = counter;
    counter = counter == INT32_MAX ? 0 : counter + 1;
    return id;
}

// The new load is in no list yet. An asynchronous first step appends it and Update frees it later;
// a synchronous load is never listed, so the caller must free it with FreePageLoad.
TexturePageLoad* TextureLoadManager::NewPageLoad(int32_t texture, bool fetch)
{
    auto* load = new TexturePageLoad{};
    {
        Guard g(this);
        load->id = NextId(m_pageIds);
    }
    load->texture = texture;
    load->fetch = fetch;
    load->decoder = -1;
    load->state.store(PAGELOAD_START);
    return load;
}

TextureGroupLoad* TextureLoadManager::NewGroupLoad(int32_t group, bool fetch)
{
    auto* load = new TextureGroupLoad{};
    {
        Guard g(this);
        load->id = NextId(m_groupIds);
    }
    load->group = group;
    load->fetch = fetch;
    load->state.store(GROUPLOAD_START);
    return load;
}

// The load must already be unlinked, or never have been listed. It must not be waiting on a decode
// job either, since the job reads the load's data buffer without owning it.
void TextureLoadManager::FreePageLoad(TexturePageLoad* load)
{
    if (!load) return;
    if (load->fileName) MemoryManager::Free(load->fileName);
    FreeData(load);
    FreePixels(load);
    delete load;
}

void TextureLoadManager::FreeGroupLoad(TextureGroupLoad* load) { delete load; }

// Loads are unlinked and freed under the lock, so a worker may use the result only while it holds
// the lock around both the lookup and the use. Synchronous loads are not in the list and are not
// found.
TexturePageLoad* TextureLoadManager::FindById(int32_t id)
{
    Guard g(this);
    for (TexturePageLoad* p = m_pages.head; p; p = p->next)
        if (p->id == id) return p;
    return nullptr;
}

TextureLoadRequest* TextureLoadManager::FindRequest(int32_t id)
{
    Guard g(this);
    for (TextureLoadRequest* r = m_requests.head; r; r = r->next)
        if (r->id == id) return r;
    return nullptr;
}

// Gives the load's id, or -1 for none. With fetchOnly set, a load that only makes records is
// passed over, because it would not put the pages on the GPU.
int32_t TextureLoadManager::FindGroupLoad(int32_t group, bool fetchOnly)
{
    Guard g(this);
    for (TextureGroupLoad* l = m_groups.head; l; l = l->next)
        if (l->group == group && (!fetchOnly || l->fetch)) return l->id;
    return -1;
}

TexturePageLoad* TextureLoadManager::FindPageLoadOf(int32_t texture, bool fetchOnly)
{
    Guard g(this);
    for (TexturePageLoad* p = m_pages.head; p; p = p->next)
        if (p->texture == texture && (!fetchOnly || p->fetch)) return p;
    return nullptr;
}

// Only sets flags: each load notices at a later step and frees its own buffers there. Page loads
// are matched by texture, so a load started for a single page of this group is cancelled as well.
// If the group no longer exists, just the group load is marked.
void TextureLoadManager::CancelLoad(TextureGroupLoad* load)
{
    Guard g(this);
    load->cancel.store(true);
    const TextureGroup* group = TextureGroup_Get(load->group);
    if (!group) return;
    for (TexturePageLoad* p = m_pages.head; p; p = p->next)
        for (int32_t i = 0; i < group->textureCount; ++i)
            if (group->textures[i] == p->texture) {
                p->cancel.store(true);
                break;
            }
}

void TextureLoadManager::CancelGroup(int32_t group)
{
    Guard g(this);
    for (TextureGroupLoad* l = m_groups.head; l; l = l->next)
        if (l->group == group) CancelLoad(l);
}

// Cancelling one page also cancels the loads of its group. Such a group load waits for the group
// to become loaded, which cannot happen through a page that was dropped.
void TextureLoadManager::CancelTextureLoads(int32_t texture)
{
    Guard g(this);
    for (TexturePageLoad* p = m_pages.head; p; p = p->next) {
        if (p->texture != texture) continue;
        p->cancel.store(true);
        const TextureEntry* e = p->entry ? p->entry : GR_Texture_Entry(texture);
        if (e == nullptr || TextureGroup_Get(e->group) == nullptr) continue;
        for (TextureGroupLoad* l = m_groups.head; l; l = l->next)
            if (l->group == e->group) l->cancel.store(true);
    }
}

// --- Page loads ------------------------------------------------------------

// Names the page's file (or, for a page of a run-time group held in a
// buffer, copies the buffer in as the data) and reads it.
TextureLoadManager::PageRead TextureLoadManager::ReadPageFile(TexturePageLoad* load, bool async)
{
    TextureEntry* e = load->entry;
    char name[260];
    name[0] = 0;
    const TextureGroup* group = TextureGroup_Get(e->group);
    if (group && group->loadType == TEXGROUP_RUNTIME) {
        // The position of the texture in the group's list selects its file name or buffer, as
        // those arrays run parallel to it. A file name wins over a buffer; with neither, or with
        // an empty buffer, the read fails.
        int32_t pos = -1;
        for (int32_t i = 0; i < group->textureCount; ++i)
            if (group->textures[i] == load->texture) {
                pos = i;
                break;
            }
        if (pos >= 0 && group->fileNames && group->fileNames[pos]) {
            snprintf(name, sizeof name, "%s", group->fileNames[pos]);
        } else {
            IBuffer* buffer = (pos >= 0 && group->buffers) ? group->buffers[pos] : nullptr;
            const uint64_t used = buffer ? buffer->UsedSize() : 0;
            if (!buffer || used == 0 || used >= 0xFFFFFFF0u || !buffer->DataBlock()) return PageRead::Failed;
            // One extra byte holds a closing zero and is not counted in the size. The copy gives
            // the load data of its own, so the buffer may change or go while the load is still
            // running.
            auto* copy = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(used + 1));
            memcpy(copy, buffer->DataBlock(), used);
            copy[used] = 0;
            load->data.store(copy);
            load->size.store(uint32_t(used));
            return PageRead::Data;
        }
    } else if (group) {
        // With directory "tex", name "level", page 2 and extension ".png" this gives
        // "tex/level_2.png", or "level_2.png" without a directory. The dot must be part of the
        // extension, since none is added here.
        const char* dir = group->directory ? group->directory : "";
        const char* ext = group->extension ? group->extension : "";
        const char* gname = group->name ? group->name : "";
        if (dir[0]) snprintf(name, sizeof name, "%s/%s_%d%s", dir, gname, e->groupPage, ext);
        else snprintf(name, sizeof name, "%s_%d%s", gname, e->groupPage, ext);
    } else {
        snprintf(name, sizeof name, "texture_%d.qbtex", e->pageIndex);
    }
    if (load->fileName) MemoryManager::Free(load->fileName);
    load->fileName = CopyText(name);

    uint32_t size = 0;
    uint8_t* data = nullptr;
    std::string path;
    const uint8_t* inFile;
    uint32_t inFileSize;
    bool scalable;
    // Sources are tried in order: a file in the save area, then the bytes inside the game file,
    // then a bundled file. The game file's bytes are used only when no bundled file of that name
    // exists, so a page file shipped beside the game replaces them.
    if (File_ResolveSavePath(name, "texture page", &path) && File_Exists(path.c_str())) {
        data = File_ReadAll(path.c_str(), &size);
    } else if (GR_Texture_PageData(load->texture, &inFile, &inFileSize, &scalable) && !File_BundleExists(name)) {
        // A page stored in the game file, with no page file beside the game:
        // its bytes in the game file are the file's data.
        if (inFileSize == 0 || inFileSize >= 0xFFFFFFF0u) return PageRead::Failed;
        // The bytes are copied because the load, and later the record, own and free their data,
        // while the game file image has to stay whole.
        data = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(inFileSize));
        memcpy(data, inFile, inFileSize);
        size = inFileSize;
        load->fromGameFile = true;
        load->scalable = scalable;
    } else if (async) {
        // The state moves first: the callback may run before the call returns.
        load->state.exchange(PAGELOAD_WAIT_FILE);
        // On failure the wait state is still set, but the caller replaces it with
        // PAGELOAD_NO_FILE, so the load does not wait for a callback that will not come.
        if (!File_LoadAsync(name, PageFileLoaded, reinterpret_cast<void*>(intptr_t(load->id))))
            return PageRead::Failed;
        return PageRead::Started;
    } else if (File_ResolveBundlePath(name, &path)) {
        data = File_ReadAll(path.c_str(), &size);
    }
    if (!data) return PageRead::Failed;
    load->data.store(data);
    load->size.store(size);
    return PageRead::Data;
}

void TextureLoadManager::DecodeHere(TexturePageLoad* load)
{
    // Takes the data out of the load first: from here it belongs either to the new record or, if
    // decoding fails, to this method, which frees it. FreePageLoad then finds null and cannot free
    // it a second time.
    uint8_t* data = load->data.exchange(nullptr);
    const uint32_t size = load->size.exchange(0);
    if (g_TextureDebugLevel > 0)
        QV_DEBUG_LOG("Loaded texture - %s - %d(%08x)\n", load->fileName ? load->fileName : "", int32_t(size), size);
    ImageInfo info{};
    // The record keeps the data as its encoded image.
    Texture* r = GR_Texture_DecodeImage(data, size, &info, load->fromGameFile && load->scalable);
    if (r) ApplyRecord(load, r);
    else MemoryManager::Free(data);
}

// The group's status is refreshed before the load is marked finished, because group loads learn
// only from the group's flags that their pages are done.
void TextureLoadManager::FinishPageLoad(TexturePageLoad* load)
{
    if (load->entry) TextureGroup_UpdateStatus(load->entry->group);
    load->state.exchange(PAGELOAD_FINISHED);
}

// One state step. The result is the load's: true once it ended loaded or
// cancelled.
bool TextureLoadManager::StepPage(TexturePageLoad* load, bool async)
{
    // In asynchronous use each call makes at most one move, so a page takes several frames. A
    // fetched page read from the save area goes LOCATE, CHOOSE_DECODER, WAIT_DECODE, DECODED,
    // SUCCESS, FINISHED; a plain one goes LOCATE, DECODE_HERE, SUCCESS, FINISHED.
    TextureEntry* e = load->entry;
    switch (load->state.load()) {
    case PAGELOAD_START:
        e = GR_Texture_Entry(load->texture);
        load->entry = e;
        load->state.exchange(e ? PAGELOAD_LOCATE : PAGELOAD_NO_ENTRY);
        // The state has already left PAGELOAD_START here, so Update cannot run this case again and
        // append the load twice. The file is not touched until the next step.
        if (async) {
            Guard g(this);
            Append(m_pages, load);
        }
        return false;
    case PAGELOAD_LOCATE:
        if (load->cancel.load()) load->state.exchange(PAGELOAD_CANCELLED);
        else if (!e) load->state.exchange(PAGELOAD_NO_ENTRY);
        else if (HasOwnRecord(e)) load->state.exchange(GoodOrFetched(load));
        else {
            // A read that was started needs no branch below: ReadPageFile has already set the wait
            // state and the callback may have moved it on, so writing a state here could undo
            // that.
            const PageRead read = ReadPageFile(load, async);
            if (read == PageRead::Failed) {
                e->loadError = -1;
                load->state.exchange(PAGELOAD_NO_FILE);
            } else if (read == PageRead::Data) {
                load->state.exchange(async && load->fetch ? PAGELOAD_CHOOSE_DECODER : PAGELOAD_DECODE_HERE);
            }
        }
        return false;
    // Cancelling is not looked at while waiting. A decode job still reads load->data, so the load
    // and its buffer must stay until the callback moves the state; the next step then sees the
    // flag.
    case PAGELOAD_WAIT_FILE:
    case PAGELOAD_WAIT_DECODE:
    case PAGELOAD_FINISHED:
        return false;
    // Each working state checks again for cancelling and for a record of its own, since frames may
    // pass between steps and another load can have filled the page meanwhile. The waiting data is
    // then dropped and the existing record kept.
    case PAGELOAD_CHOOSE_DECODER: {
        if (load->cancel.load()) {
            FreeData(load);
            load->state.exchange(PAGELOAD_CANCELLED);
        } else if (!e) {
            load->state.exchange(PAGELOAD_NO_ENTRY);
        } else if (HasOwnRecord(e)) {
            FreeData(load);
            load->state.exchange(GoodOrFetched(load));
        } else if (!load->data.load()) {
            e->loadError = -1;
            load->state.exchange(PAGELOAD_NO_FILE);
        } else {
            const uint32_t size = load->size.load();
            load->decoder = DecoderFor(load->data.load(), size);
            JobFunction body = DecodeJobBody(load->decoder);
            bool submitted = false;
            // Without a decoder job, data or a job manager, or when the queue refuses the job, the
            // load falls back to decoding on the main thread, so a page is not lost for want of a
            // worker.
            if (body && size && g_JobManager) {
                auto* job = static_cast<DecodeJob*>(QV_ALLOC(sizeof(DecodeJob)));
                // The job only borrows the data; the load keeps it, because PAGELOAD_DECODED needs
                // the encoded bytes again to build the record.
                job->data = load->data.load();
                job->size = int32_t(size > 0x7FFFFFFFu ? 0x7FFFFFFFu : size);
                job->downscale = load->fromGameFile ? uint8_t(load->scalable) : 1;
                job->callback = PageDecoded;
                job->userData = uint64_t(load->id);
                // The state moves first: the callback may run before AddJob returns.
                load->state.exchange(PAGELOAD_WAIT_DECODE);
                submitted = g_JobManager->AddJob(body, job) >= 0;
                if (!submitted) MemoryManager::Free(job);
            }
            if (!submitted) load->state.exchange(PAGELOAD_DECODE_HERE);
        }
        return false;
    }
    case PAGELOAD_DECODE_HERE:
        if (load->cancel.load()) {
            FreeData(load);
            load->state.exchange(PAGELOAD_CANCELLED);
        } else if (!e) {
            load->state.exchange(PAGELOAD_NO_ENTRY);
        } else if (HasOwnRecord(e)) {
            FreeData(load);
            load->state.exchange(GoodOrFetched(load));
        } else if (!load->data.load()) {
            e->loadError = -1;
            load->state.exchange(PAGELOAD_NO_FILE);
        } else {
            DecodeHere(load);
            load->state.exchange(GoodOrFetched(load));
        }
        return false;
    case PAGELOAD_DECODED:
        if (load->cancel.load()) {
            FreeData(load);
            FreePixels(load);
            load->state.exchange(PAGELOAD_CANCELLED);
        } else if (!e) {
            load->state.exchange(PAGELOAD_NO_ENTRY);
        } else if (HasOwnRecord(e)) {
            FreeData(load);
            FreePixels(load);
            load->state.exchange(PAGELOAD_SUCCESS);
        } else if (!load->data.load()) {
            e->loadError = -1;
            load->state.exchange(PAGELOAD_NO_FILE);
        } else {
            // The worker delivers only pixels, so the record is still made here from the encoded
            // data. The pixels then go straight into the upload and are freed, which is why this
            // state ends in SUCCESS and skips PAGELOAD_FETCH.
            DecodeHere(load);
            if (uint8_t* px = load->pixels.exchange(nullptr)) {
                if (HasOwnRecord(e))
                    GR_Texture_EnsureUploaded(e->record, true, CurrentMipSetting(), px, load->pixelWidth.load(),
                                              load->pixelHeight.load());
                MemoryManager::Free(px);
            }
            load->state.exchange(PAGELOAD_SUCCESS);
        }
        return false;
    case PAGELOAD_FETCH:
        // Cancelling at this point skips only the upload; the record made earlier stays with the
        // entry.
        if (load->cancel.load()) {
            load->state.exchange(PAGELOAD_CANCELLED);
            return false;
        }
        if (e && HasOwnRecord(e)) GR_Texture_EnsureUploaded(e->record, true, CurrentMipSetting(), nullptr, 0, 0);
        load->state.exchange(PAGELOAD_SUCCESS);
        return false;
    case PAGELOAD_SUCCESS:
    case PAGELOAD_CANCELLED:
        FinishPageLoad(load);
        return e != nullptr;
    default:   // 11-14: failed
        // A file the worker could not read fails the page like one missing.
        if (e && load->state.load() == PAGELOAD_NO_FILE) e->loadError = -1;
        FinishPageLoad(load);
        return false;
    }
}

bool TextureLoadManager::LoadTexturePage(TexturePageLoad* load, bool async)
{
    if (async) return StepPage(load, true);
    bool result = false;
    // Synchronous: no state waits on another thread, so every step moves on.
    for (int guard = 0; guard < 32 && load->state.load() != PAGELOAD_FINISHED; ++guard) result = StepPage(load, false);
    return result;
}

// --- Group loads -----------------------------------------------------------

bool TextureLoadManager::StepGroupLoad(TextureGroupLoad* load, bool async)
{
    switch (load->state.load()) {
    case GROUPLOAD_START: {
        const TextureGroup* group = TextureGroup_Get(load->group);
        if (!group) {
            load->state.exchange(GROUPLOAD_INVALID);
        } else {
            for (int32_t i = 0; i < group->textureCount; ++i) {
                const int32_t tex = group->textures[i];
                // A listed id outside the texture table is skipped and gets no page load.
                if (tex < 0 || tex >= GR_Texture_Count()) continue;
                TexturePageLoad* page = NewPageLoad(tex, load->fetch);
                // Asynchronously this only puts the page in the list, and Update frees it once
                // finished. Synchronously the page runs to its end here and is freed at once.
                LoadTexturePage(page, async);
                if (!async) FreePageLoad(page);
                // A synchronous page load may have touched the group table;
                // look the group up again.
                group = TextureGroup_Get(load->group);
                if (!group) break;
            }
            load->state.exchange(GROUPLOAD_WAIT);
        }
        if (async) {
            Guard g(this);
            // Appended after the state has moved on, so Update starts with the wait state and the
            // pages are not started twice.
            Append(m_groups, load);
            return true;
        }
        return load->state.load() != GROUPLOAD_INVALID;
    }
    case GROUPLOAD_WAIT: {
        const TextureGroup* group = TextureGroup_Get(load->group);
        // The order decides between outcomes: a cancelled load ends as cancelled even if its pages
        // have failed or are all loaded. With none of the conditions met, the load stays here and
        // looks again on the next Update.
        if (load->cancel.load()) load->state.exchange(GROUPLOAD_CANCELLED);
        else if (!group) load->state.exchange(GROUPLOAD_INVALID);
        else if (group->failed) load->state.exchange(GROUPLOAD_PAGE_FAILED);
        else if (group->loaded && (!load->fetch || group->fetched)) load->state.exchange(GROUPLOAD_COMPLETE);
        return true;
    }
    case GROUPLOAD_COMPLETE:
    case GROUPLOAD_CANCELLED:
        load->state.exchange(GROUPLOAD_FINISHED);
        return true;
    case GROUPLOAD_INVALID:
    case GROUPLOAD_PAGE_FAILED:
        load->state.exchange(GROUPLOAD_FINISHED);
        return false;
    default:
        return true;
    }
}

// True means done or, for an asynchronous call, started; the pages may still be missing then. A
// default group is only logged and reported as true. While a matching load is already listed,
// nothing new is started and the result is false.
bool TextureLoadManager::LoadGroup(int32_t index, bool fetch, bool async)
{
    const TextureGroup* group = TextureGroup_Get(index);
    if (!group) {
        QV_DEBUG_LOG("TextureLoadManager::LoadGroup(): Texture group with index %d not found\n", index);
        return false;
    }
    if (group->loadType == TEXGROUP_DEFAULT) {
        QV_DEBUG_LOG("TextureLoadManager::LoadGroup(): Only dynamic groups can be loaded with texturegroup_load() - "
                     "\"%s\" is of type Default\n", group->name ? group->name : "");
        return true;
    }
    if (group->loaded && (!fetch || group->fetched)) return true;
    // A load that only makes records does not satisfy a fetch request, so a second, fetching load
    // may run beside it. A plain request is content with either kind.
    if (FindGroupLoad(index, fetch) >= 0) return false;
    TextureGroupLoad* load = NewGroupLoad(index, fetch);
    if (async) return StepGroupLoad(load, true);
    // Every page ran to its end inside the first step; the group's flags
    // now tell the outcome (a page without record leaves it unloaded).
    StepGroupLoad(load, false);
    FreeGroupLoad(load);
    group = TextureGroup_Get(index);
    return group && group->loaded && (!fetch || group->fetched);
}

bool TextureLoadManager::UnloadGroup(int32_t index)
{
    TextureGroup* group = TextureGroup_Get(index);
    if (!group) {
        QV_DEBUG_LOG("TextureLoadManager::UnloadGroup(): Texture group with index %d not found\n", index);
        return false;
    }
    if (group->loadType == TEXGROUP_DEFAULT) {
        QV_DEBUG_LOG("TextureLoadManager::UnloadGroup(): Texture group %s is in WAD and can't be unloaded\n",
                     group->name ? group->name : "");
        return false;
    }
    // Loads are cancelled before any record is freed; otherwise one still under way could give a
    // page its record back after the unload. The batch is flushed next, while the textures it may
    // use still exist.
    CancelGroup(index);
    GR_D3D_FlushBatch();
    for (int32_t i = 0; i < group->textureCount; ++i) {
        // Table slots of pages stay: only their records go.
        const int32_t tex = group->textures[i];
        if (GR_Texture_Entry(tex)) GR_Texture_Free(tex);
    }
    TextureGroup_UpdateStatus(index);
    return true;
}

// Gives -1 for no such group, 0 not loaded, 1 loading, 2 loaded and 3 also resident on the GPU.
// Being loaded outranks a running load: a loaded group that is just being fetched reports 2 until
// every page is resident.
int32_t TextureLoadManager::GetGroupStatus(int32_t index)
{
    const TextureGroup* group = TextureGroup_Get(index);
    if (!group) return -1;
    if (group->fetched) return 3;
    Guard g(this);
    if (FindGroupLoad(index, false) >= 0) return group->loaded ? 2 : 1;
    return group->loaded ? 2 : 0;
}

// --- The table's load hook ---------------------------------------------------

bool TextureLoadManager::LoadForTable(int32_t id, bool sync, bool viaGroup)
{
    TextureEntry* e = GR_Texture_Entry(id);
    if (!e) return false;
    // The load runs over later frames only if the caller does not insist on a finished one and
    // asyncLoad is on.
    const bool runAsync = !sync && asyncLoad;
    const TextureGroup* group = viaGroup ? TextureGroup_Get(e->group) : nullptr;
    // A page of a dynamic group brings in the whole group. True is returned only when that group
    // was loaded before the call; after a load was started, or even run to its end here, the
    // result is false.
    if (group && group->loadType == TEXGROUP_DYNAMIC) {
        if (group->loaded) return true;
        if (FindGroupLoad(e->group, true) < 0) {
            TextureGroupLoad* load = NewGroupLoad(e->group, true);
            StepGroupLoad(load, runAsync);
            if (!runAsync) FreeGroupLoad(load);
        }
        return false;
    }
    if (HasOwnRecord(e)) return false;
    // Keeps repeated calls for a page that is still loading from starting a load each time. Loads
    // from this hook always fetch, so a listed load without fetch is not enough to hold one back.
    if (!FindPageLoadOf(id, true)) {
        TexturePageLoad* load = NewPageLoad(id, true);
        LoadTexturePage(load, runAsync);
        if (!runAsync) FreePageLoad(load);
    }
    return false;
}

// --- Image requests ----------------------------------------------------------

namespace {

void RequestFileLoaded(uint8_t* data, uint32_t size, void* user)
{
    // The slot was allocated for this one callback and is freed here whether or not the request
    // still exists.
    auto* slot = static_cast<std::pair<int32_t, int32_t>*>(user);
    const int32_t id = slot->first, index = slot->second;
    delete slot;
    TextureLoadManager* m = g_TextureLoadManager;
    if (m) {
        Guard g(m);
        if (TextureLoadRequest* r = m->FindRequest(id)) {
            if (data && size) {
                r->fileData[index] = data;
                r->fileSizes[index] = size;
                data = nullptr;
            }
            // Counts down for failed reads as well, as the wait job only looks for zero. A file
            // that could not be read shows by its null entry in fileData.
            r->pendingReads.fetch_sub(1);
        }
    }
    if (data) MemoryManager::Free(data);
}

// Carried by RequestWaitJob from one run to the next. It names the request by id, so the request
// may disappear in the meantime.
struct RequestWait {
    int32_t id;
    int32_t nextState;
    int32_t token;   // -1: wait for the reads instead
};

void RequestWaitJob(void* argument)
{
    auto* w = static_cast<RequestWait*>(argument);
    TextureLoadManager* m = g_TextureLoadManager;
    bool done = true;
    if (m) {
        // The lock covers this check only and is released before the sleep below, so the callbacks
        // being waited for can get in. If the request has gone, the job counts as done and just
        // frees its argument.
        Guard g(m);
        if (TextureLoadRequest* r = m->FindRequest(w->id)) {
            const bool waiting =
                w->token >= 0 ? g_JobManager->TokenExists(w->token) : r->pendingReads.load() > 0;
            if (waiting) done = false;
            else r->state.exchange(w->nextState);
        }
    }
    if (done) {
        delete w;
        return;
    }
    // Still waiting: run again later.
    usleep(200);
    // Queues itself again instead of looping, which lets the worker take other jobs in between;
    // those may be the very ones being waited for.
    if (g_JobManager->AddJob(RequestWaitJob, w) < 0) delete w;
}

struct RequestDecode {
    int32_t id;
    int32_t index;
};

void RequestDecoded(uint8_t* pixels, int32_t width, int32_t height, uint64_t userData)
{
    auto* d = reinterpret_cast<RequestDecode*>(userData);
    TextureLoadManager* m = g_TextureLoadManager;
    if (m) {
        Guard g(m);
        if (TextureLoadRequest* r = m->FindRequest(d->id)) {
            // The pixels now belong to the request, which frees them unless it is handed over.
            // Clearing the local pointer keeps the line below from freeing them here.
            r->filePixels[d->index] = pixels;
            r->fileWidths[d->index] = width;
            r->fileHeights[d->index] = height;
            pixels = nullptr;
        }
    }
    if (pixels) MemoryManager::Free(pixels);
    delete d;
}

} // namespace

// A status of 0 means success and -2 a failed request; -3 to -6 stand for the states 12 to 15. A
// cancelled request posts no event.
void TextureLoadManager::PostRequestEvent(TextureLoadRequest* r, double status)
{
    const int32_t map = CreateDsMap(4, "filename", 0.0, r->name ? r->name : "", "id", double(r->sprite), nullptr,
                                    "http_status", double(r->httpStatus), nullptr, "status", status, nullptr);
    Async_PostMapEvent(map, 60);
}

void TextureLoadManager::StartRequestReads(TextureLoadRequest* r)
{
    if (r->cancelled.load()) return void(r->state.exchange(9));
    if (r->failed.load()) return void(r->state.exchange(8));
    if (!r->context || r->fileCount <= 0 || !r->files) return void(r->state.exchange(12));
    const int32_t n = r->fileCount;
    // The entries must start out null: a failed read or decode leaves its entry untouched, and
    // later steps and the destructor take a null entry as "nothing there".
    r->fileData = static_cast<uint8_t**>(QV_ALLOC(sizeof(uint8_t*) * uint64_t(n)));
    r->filePixels = static_cast<uint8_t**>(QV_ALLOC(sizeof(uint8_t*) * uint64_t(n)));
    r->fileSizes = static_cast<uint32_t*>(QV_ALLOC(sizeof(uint32_t) * uint64_t(n)));
    r->fileWidths = static_cast<int32_t*>(QV_ALLOC(sizeof(int32_t) * uint64_t(n)));
    r->fileHeights = static_cast<int32_t*>(QV_ALLOC(sizeof(int32_t) * uint64_t(n)));
    // Set to the full count before the first read starts, because a callback may arrive at once.
    // With three files it goes 3, 2, 1, 0, whichever way each of them ends.
    r->pendingReads.store(n);
    for (int32_t i = 0; i < n; ++i) {
        const char* file = r->files[i];
        std::string path;
        uint32_t size = 0;
        uint8_t* data = nullptr;
        bool started = false;
        // A file in the save area is read here and now and takes precedence over a bundled one.
        // Only bundled files are read asynchronously, with a direct read as the fallback if that
        // cannot be started.
        if (file && File_ResolveSavePath(file, "sprite_add", &path) && File_Exists(path.c_str())) {
            data = File_ReadAll(path.c_str(), &size);
        } else if (file && File_BundleExists(file)) {
            // The callback gets the request's id and the file's index in a small block of its own,
            // since the request may be deleted before the read ends. If the read does not start,
            // no callback will free the block, so it is deleted here.
            auto* slot = new std::pair<int32_t, int32_t>(r->id, i);
            started = File_LoadAsync(file, RequestFileLoaded, slot);
            if (!started) {
                delete slot;
                if (File_ResolveBundlePath(file, &path)) data = File_ReadAll(path.c_str(), &size);
            }
        }
        if (started) continue;
        Guard g(this);
        r->fileData[i] = data;
        r->fileSizes[i] = data ? size : 0;
        r->pendingReads.fetch_sub(1);
    }
    // State 3 is set before the wait job is queued, since that job writes the next state and must
    // not be overwritten. A prefetching request goes on to 4 to decode its files; others skip to 6
    // with only the encoded data.
    r->state.exchange(3);
    auto* w = new RequestWait{r->id, r->prefetch ? 4 : 6, -1};
    if (!g_JobManager || g_JobManager->AddJob(RequestWaitJob, w) < 0) {
        delete w;
        r->state.exchange(13);
    }
}

void TextureLoadManager::StartRequestDecodes(TextureLoadRequest* r)
{
    if (r->cancelled.load()) return void(r->state.exchange(9));
    if (r->failed.load()) return void(r->state.exchange(8));
    if (!r->context || r->fileCount <= 0 || !r->fileData) return void(r->state.exchange(12));
    if (!g_JobManager) return void(r->state.exchange(14));
    // All decode jobs of the request share one token, so a single wait job can tell when they are
    // all done. Files that were not read or have no worker decoder get no job and keep null
    // pixels.
    const int32_t token = g_JobManager->CreateTaskToken();
    for (int32_t i = 0; i < r->fileCount; ++i) {
        JobFunction body = r->fileData[i] ? DecodeJobBody(DecoderFor(r->fileData[i], r->fileSizes[i])) : nullptr;
        if (!body || !r->fileSizes[i]) continue;
        auto* job = static_cast<DecodeJob*>(QV_ALLOC(sizeof(DecodeJob)));
        job->data = r->fileData[i];
        job->size = int32_t(r->fileSizes[i] > 0x7FFFFFFFu ? 0x7FFFFFFFu : r->fileSizes[i]);
        job->downscale = 0;
        job->callback = RequestDecoded;
        job->userData = uint64_t(reinterpret_cast<uintptr_t>(new RequestDecode{r->id, i}));
        if (g_JobManager->AddJob(body, job, token) < 0) {
            // A job that was not accepted never calls RequestDecoded, so both its argument and the
            // job itself have to be freed here.
            delete reinterpret_cast<RequestDecode*>(job->userData);
            MemoryManager::Free(job);
        }
    }
    r->state.exchange(5);
    auto* w = new RequestWait{r->id, 6, token};
    // Given up only after the last decode job was added under it. The wait job moves the request
    // to state 6 once TokenExists no longer reports the token.
    g_JobManager->ReleaseTaskToken(token);
    if (g_JobManager->AddJob(RequestWaitJob, w) < 0) {
        delete w;
        r->state.exchange(14);
    }
}

// Returns how many requests were newly marked; those cancelled earlier are not counted again.
// Nothing is freed here: a marked request ends through state 9 when a later step sees the flag.
int32_t TextureLoadManager::CancelSpriteRequests(int32_t sprite)
{
    Guard g(this);
    int32_t n = 0;
    for (TextureLoadRequest* r = m_requests.head; r; r = r->next) {
        if (r->sprite != sprite || r->cancelled.load()) continue;
        r->cancelled.store(true);
        ++n;
    }
    return n;
}

bool TextureLoadManager::ProcessImageLoad(TextureLoadRequest* r, bool)
{
    switch (r->state.load()) {
    case 0: {
        Guard g(this);
        // The request gets its id only when it is first processed and joins the list in the same
        // locked step, so callbacks can find it from then on.
        r->id = NextId(m_requestIds);
        r->state.exchange(1);
        Append(m_requests, r);
        return false;
    }
    case 2: StartRequestReads(r); return false;
    case 4: StartRequestDecodes(r); return false;
    case 6:
        if (r->cancelled.load()) r->state.exchange(9);
        else if (r->failed.load()) r->state.exchange(8);
        else if (g_TextureRequestServices.spriteExists && g_TextureRequestServices.spriteExists(r->sprite))
            r->state.exchange(g_TextureRequestServices.finishAsyncLoad && g_TextureRequestServices.finishAsyncLoad(r)
                                  ? 7 : 15);
        else r->state.exchange(12);
        return false;
    case 7:
        PostRequestEvent(r, 0);
        // Tells the destructor to leave the pixels and context alone. Update deletes the request
        // in the same pass, so without this flag the destructor would free what the finished
        // sprite was given.
        r->handedOver = true;
        r->state.exchange(11);
        return true;
    case 8:
        PostRequestEvent(r, -2);
        r->state.exchange(11);
        return true;
    case 9:
        r->state.exchange(11);
        return true;
    case 10: r->state.exchange(11); return false;
    case 12: case 13: case 14: case 15:
        // The state number becomes the status: 12 gives -3, 13 gives -4, 14 gives -5 and 15 gives
        // -6. The request then passes through state 10 and is deleted on the next Update.
        PostRequestEvent(r, double(-3 - (r->state.load() - 12)));
        r->state.exchange(10);
        return false;
    default:   // 1, 3, 5 wait; 11 finished
        return false;
    }
}

// --- The frame step ---------------------------------------------------------

void TextureLoadManager::Update()
{
    {
        Guard g(this);
        for (TexturePageLoad* p = m_pages.head; p;) {
            // The successor is saved first because the load may be freed below. It stays valid
            // while this load is stepped, since loads are unlinked only here and in the manager's
            // destructor.
            TexturePageLoad* next = p->next;
            LoadTexturePage(p, true);
            if (p->state.load() == PAGELOAD_FINISHED) {
                Unlink(m_pages, p);
                FreePageLoad(p);
            }
            p = next;
        }
    }
    {
        Guard g(this);
        for (TextureLoadRequest* r = m_requests.head; r;) {
            TextureLoadRequest* next = r->next;
            ProcessImageLoad(r);
            if (r->state.load() == 11) {
                Unlink(m_requests, r);
                delete r;
            }
            r = next;
        }
    }
    {
        // Groups come after pages, so a group whose last page finished in this same Update already
        // sees the new flags.
        Guard g(this);
        for (TextureGroupLoad* l = m_groups.head; l;) {
            TextureGroupLoad* next = l->next;
            StepGroupLoad(l, true);
            if (l->state.load() == GROUPLOAD_FINISHED) {
                Unlink(m_groups, l);
                FreeGroupLoad(l);
            }
            l = next;
        }
    }
}

namespace {

// Texture id of the default sprite's first frame: the page of its first
// page entry, else its first own texture; -1 when there is none.
int32_t DefaultSpriteTexture()
{
    if (!g_TextureLoadManager) return -1;
    const CSprite* s = Sprite_Get(g_TextureLoadManager->defaultSprite);
    if (!s) return -1;
    if (s->framePages && s->framePageCount > 0) {
        int32_t id = -1;
        // A first frame without a page entry, or whose entry has no texture, falls through to the
        // sprite's own textures.
        if (s->framePages[0] && TexturePage_TextureOf(s->framePages[0], &id)) return id;
    }
    return s->ownTextureCount > 0 && s->ownTextures ? s->ownTextures[0] : -1;
}

} // namespace

// A second call does nothing. The manager is created before the hooks are installed, so the table
// cannot call into one that does not exist yet.
void TextureLoadManager_Startup()
{
    if (g_TextureLoadManager) return;
    g_TextureLoadManager = new TextureLoadManager();
    TextureLoadHooks hooks{};
    // Without a manager automatic loading is reported as on; the load hook then simply returns
    // false.
    hooks.autoLoad = [] { return !g_TextureLoadManager || g_TextureLoadManager->autoLoad; };
    hooks.load = [](int32_t id, bool sync, bool viaGroup) {
        return g_TextureLoadManager && g_TextureLoadManager->LoadForTable(id, sync, viaGroup);
    };
    // A page that is not loaded yet borrows the default sprite's first frame.
    hooks.standIn = [] { return DefaultSpriteTexture(); };
    // A page freed by itself leaves its group unloaded.
    hooks.pageFreed = [](int32_t group) {
        if (TextureGroup* g = TextureGroup_Get(group)) g->loaded = 0;
    };
    GR_Texture_SetLoadHooks(hooks);
}

void TextureLoadManager_Shutdown()
{
    // The hooks go first, so the table cannot start new loads while the destructor waits for
    // running ones. The global is cleared only after the delete, because callbacks arriving during
    // that wait still find their loads through it.
    GR_Texture_SetLoadHooks(TextureLoadHooks{});
    delete g_TextureLoadManager;
    g_TextureLoadManager = nullptr;
}
