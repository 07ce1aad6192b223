// The texture load manager: brings texture pages into memory and onto the
// GPU when they are needed, one page when a draw asks for it or a whole
// texture group, from the game data or from external page files, decoding
// on worker jobs; it also steps the background image loads of sprites made
// at run time and posts their asynchronous events. The draw pass steps it
// once per frame.
//
// Only the main thread steps, creates and deletes loads and touches the
// texture table. Worker threads (file loads, decode jobs) take the lock,
// find their load by id and store results and a new state.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/sync/Sync.h"

struct TextureEntry;
struct TPE;

// Page-load states.
enum : int32_t {
    PAGELOAD_START = 0, PAGELOAD_LOCATE = 1, PAGELOAD_WAIT_FILE = 2, PAGELOAD_CHOOSE_DECODER = 3,
    PAGELOAD_WAIT_DECODE = 4, PAGELOAD_DECODE_HERE = 5, PAGELOAD_DECODED = 6, PAGELOAD_FETCH = 7,
    PAGELOAD_SUCCESS = 8, PAGELOAD_CANCELLED = 9, PAGELOAD_FINISHED = 10, PAGELOAD_NO_ENTRY = 11,
    PAGELOAD_NO_FILE = 12, PAGELOAD_DECODE_FAILED = 13, PAGELOAD_FAILED = 14,
};
// Group-load states.
enum : int32_t {
    GROUPLOAD_START = 0, GROUPLOAD_WAIT = 1, GROUPLOAD_COMPLETE = 2, GROUPLOAD_CANCELLED = 3,
    GROUPLOAD_FINISHED = 4, GROUPLOAD_INVALID = 5, GROUPLOAD_PAGE_FAILED = 6,
};

struct TexturePageLoad {
    TexturePageLoad* prev;
    TexturePageLoad* next;
    int32_t id;
    int32_t texture;
    bool fetch;
    char* fileName;
    std::atomic<uint8_t*> data;
    std::atomic<uint32_t> size;
    std::atomic<uint8_t*> pixels;
    std::atomic<int32_t> pixelWidth, pixelHeight;
    int32_t decoder;   // -1 not chosen, 1 PNG, 2 compact, 3 GIF, 4 JPEG, 5 container
    std::atomic<int32_t> state;
    std::atomic<bool> cancel;
    TextureEntry* entry;
    // The data is a copy of the page's image in the game file; decoded with
    // the page's own scalable flag, like when the file was loaded.
    bool fromGameFile;
    bool scalable;
};

struct TextureGroupLoad {
    TextureGroupLoad* prev;
    TextureGroupLoad* next;
    int32_t id;
    int32_t group;
    bool fetch;
    std::atomic<int32_t> state;
    std::atomic<bool> cancel;
};

// One background image load of a sprite made at run time or of a skeleton
// atlas. Its creator fills the fields; the manager steps it and posts the
// asynchronous event (number 60) with its result.
struct TextureLoadRequest {
    TextureLoadRequest(int32_t sprite, int32_t frames, int32_t originX, int32_t originY, bool prefetch,
                       const char* name);
    ~TextureLoadRequest();
    TextureLoadRequest(const TextureLoadRequest&) = delete;
    TextureLoadRequest& operator=(const TextureLoadRequest&) = delete;

    TextureLoadRequest* prev = nullptr;
    TextureLoadRequest* next = nullptr;
    int32_t id;
    int32_t sprite;
    int32_t frameCount;
    int32_t originX, originY;
    bool prefetch;
    char* name;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    int32_t httpStatus = 200;
    void* context = nullptr;   // what the creator builds from the files
    char** files = nullptr;
    int32_t fileCount = 0;
    uint8_t** fileData = nullptr;
    uint32_t* fileSizes = nullptr;
    uint8_t** filePixels = nullptr;
    int32_t* fileWidths = nullptr;
    int32_t* fileHeights = nullptr;
    // A single image's decoded result (sprite loads): one page entry per
    // frame (page field unset), the box (left, right, top, bottom), the
    // image size, and its pixels when the request keeps them. Whoever takes
    // a pointer clears it; what is left is freed with the request.
    TPE* pages = nullptr;
    int32_t pageCount = 0;
    float box[4] = {0, 0, 0, 0};
    int32_t imageWidth = 0, imageHeight = 0;
    uint8_t* pixels = nullptr;
    // Reads and decode jobs still running for the request (they hold its data).
    std::atomic<int32_t> pendingReads {0};
    std::atomic<int32_t> state {0};
    std::atomic<bool> cancelled {false};
    std::atomic<bool> failed {false};
    bool handedOver = false;
};

// What the creators of image requests supply: finishing the sprite from the
// decoded files (true on success) and releasing a context not handed over.
struct TextureRequestServices {
    bool (*spriteExists)(int32_t sprite);
    bool (*finishAsyncLoad)(TextureLoadRequest* request);
    void (*releaseContext)(void* context);
};
extern TextureRequestServices g_TextureRequestServices;

template <typename T>
struct LoadList {
    T* head = nullptr;
    T* tail = nullptr;
    int32_t count = 0;
};

class TextureLoadManager {
public:
    TextureLoadManager();
    ~TextureLoadManager();
    TextureLoadManager(const TextureLoadManager&) = delete;
    TextureLoadManager& operator=(const TextureLoadManager&) = delete;

    void Update();
    bool LoadTexturePage(TexturePageLoad* load, bool async);
    bool StepGroupLoad(TextureGroupLoad* load, bool async);
    bool ProcessImageLoad(TextureLoadRequest* request, bool unused = false);

    TexturePageLoad* FindById(int32_t id);
    TextureLoadRequest* FindRequest(int32_t id);
    // Marks every pending request of the sprite cancelled; their count.
    int32_t CancelSpriteRequests(int32_t sprite);
    int32_t FindGroupLoad(int32_t group, bool fetchOnly);
    // A queued page load of the texture (with fetch set when asked), or null.
    TexturePageLoad* FindPageLoadOf(int32_t texture, bool fetchOnly);
    void CancelGroup(int32_t group);
    // Flags every queued page load of the texture cancelled and, for those
    // of a page in a group, that group's queued group loads (their other
    // page loads go on).
    void CancelTextureLoads(int32_t texture);
    void CancelLoad(TextureGroupLoad* load);

    bool LoadGroup(int32_t group, bool fetch, bool async);
    bool UnloadGroup(int32_t group);
    int32_t GetGroupStatus(int32_t group);

    // New loads (the caller either queues them through a first async step
    // or runs them synchronously and frees them with Free*).
    TexturePageLoad* NewPageLoad(int32_t texture, bool fetch);
    TextureGroupLoad* NewGroupLoad(int32_t group, bool fetch);
    static void FreePageLoad(TexturePageLoad* load);
    static void FreeGroupLoad(TextureGroupLoad* load);

    // The table's load of a texture that is not ready, or of a page of a
    // dynamic group (GR_Texture_Prepare): starts the page or group load, or
    // runs it when `sync` or asynchronous loading is off. True when the
    // texture counts as available: its group is loaded.
    bool LoadForTable(int32_t id, bool sync, bool viaGroup);

    void Lock() { m_lock.Enter(); }
    void Unlock() { m_lock.Leave(); }

    int32_t PageLoadCount() const { return m_pages.count; }
    int32_t RequestCount() const { return m_requests.count; }
    int32_t GroupLoadCount() const { return m_groups.count; }

    bool autoLoad = true;
    bool asyncLoad = true;
    int32_t defaultSprite = -1;

private:
    static int32_t NextId(int32_t& counter);
    void FinishPageLoad(TexturePageLoad* load);
    bool StepPage(TexturePageLoad* load, bool async);
    void DecodeHere(TexturePageLoad* load);
    enum class PageRead { Failed, Data, Started };
    PageRead ReadPageFile(TexturePageLoad* load, bool async);
    void PostRequestEvent(TextureLoadRequest* request, double status);
    void StartRequestReads(TextureLoadRequest* request);
    void StartRequestDecodes(TextureLoadRequest* request);

    LoadList<TexturePageLoad> m_pages;
    LoadList<TextureLoadRequest> m_requests;
    LoadList<TextureGroupLoad> m_groups;
    int32_t m_pageIds = 0, m_requestIds = 0, m_groupIds = 0;
    host::CriticalSection m_lock {1024};
};

// The engine's manager: made at start-up, null before.
extern TextureLoadManager* g_TextureLoadManager;
void TextureLoadManager_Startup();
void TextureLoadManager_Shutdown();

