/*
 * Makes and changes sprites at run time from files, data URLs, downloads, images, surfaces and
 * other sprites. A direct load goes from a name to encoded bytes to pixels, which are cut into
 * frame bitmaps before textures, page entries, bounding box and masks are made. An asynchronous
 * load reserves its slot first and then moves a request along; its callbacks find that request by
 * id under the texture load manager's lock, as it may vanish between steps. Sprite_FinishAsyncLoad
 * turns the finished request into sprite content.
 */
#include "graphics/sprites/SpriteRuntime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/ds/DsMap.h"
#include "graphics/device/Bitmap.h"
#include "data/files/FileReads.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Texture.h"
#include "graphics/device/Bitmap.h"
#include "data/files/FileReads.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Texture.h"
#include "graphics/images/ImageReaders.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TextureLoadManager.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "data/AsyncRequest.h"
#include "vm/Error.h"

// Null means that nobody follows box changes. Call it through Sprite_RefreshInstanceBoxes, which
// tests for that.
void (*g_SpriteRefreshInstanceBoxes)(int32_t sprite) = nullptr;

namespace {

// Without an HTTP client every download ends at once without data.
bool NoHttpClient(const char*, SpriteHttpDone done, void* user)
{
    // The callback runs before this returns, so a caller must be done with `user` and must not
    // hold a lock the callback takes. True tells the caller that `user` now belongs to the
    // callback.
    if (done) done(0, nullptr, 0, user);
    return true;
}

// Formats of pre-encoded frames.
constexpr int32_t kFormatRGBA8 = 6, kFormatDXT5 = 5, kFormatBC7 = 16, kFormatPreEncoded = 17;
// At this limit a block-compressed image is 4096 x 4096 blocks of 16 bytes, 256 MB, which still
// fits the 32-bit sizes used here.
constexpr int32_t kMaxDDSDimension = 16384;

// Put together byte by byte, so the pointer needs no alignment and the host's byte order does not
// matter.
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool StartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

bool EndsWithNoCase(const char* s, const char* suffix)
{
    const size_t n = strlen(s), m = strlen(suffix);
    // The length test comes first: without it s + n - m would point before the string when the
    // suffix is the longer one.
    return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

bool IsUrl(const char* name) { return StartsWith(name, "http://") || StartsWith(name, "https://"); }

// A script's file name: the save area first, then the game directory. Both
// refuse names that would leave their folder.
bool LocateFile(const char* name, const char* who, std::string* path, bool* inBundle = nullptr)
{
    // Resolved into a local string, so the caller's path changes only when a file was found. A
    // name that resolves in the save area but does not exist there goes on to the game directory.
    std::string p;
    if (File_ResolveSavePath(name, who, &p) && File_Exists(p.c_str())) {
        *path = p;
        if (inBundle) *inBundle = false;
        return true;
    }
    if (File_BundleExists(name) && File_ResolveBundlePath(name, &p)) {
        *path = p;
        if (inBundle) *inBundle = true;
        return true;
    }
    return false;
}

std::string NewSpriteName(int32_t index)
{
    char text[32];
    snprintf(text, sizeof text, "__newsprite%d", index);
    return text;
}

// w x h rgba words as a 32-bit image (owned by the caller).
IBitmap* ImageFromPixels(const uint8_t* pixels, int32_t w, int32_t h)
{
    // Refuses sizes that would make the row copy below meaningless. Callers must accept null, as
    // BitmapFromPixels does.
    if (!pixels || w <= 0 || h <= 0) return nullptr;
    CBitmap* image = CBitmap::Create();
    image->SetFormat(kBitmap32);
    image->SetWidth(w);
    image->SetHeight(h);
    uint8_t* rows = nullptr;
    int32_t pitch = 0;
    if (!image->Lock(0, &rows, &pitch)) {
        delete image;
        return nullptr;
    }
    // Copied row by row because the pitch of the locked image is its own and need not be w * 4.
    // The offsets are 64-bit so that large images do not overflow them.
    for (int32_t y = 0; y < h; ++y) memcpy(rows + int64_t(y) * pitch, pixels + int64_t(y) * w * 4, size_t(w) * 4);
    return image;
}

// The result is never null: when no image can be made, the caller gets an empty CBitmap32, which
// it owns like any other.
CBitmap32* BitmapFromPixels(const uint32_t* pixels, int32_t w, int32_t h)
{
    IBitmap* image = ImageFromPixels(reinterpret_cast<const uint8_t*>(pixels), w, h);
    auto* b = new CBitmap32();
    if (image) b->InitFromImageRect(image, false, false);
    delete image;
    return b;
}

CBitmap32* BitmapFromImage(IBitmap* image, bool removeBackground, bool smooth, bool asIs)
{
    auto* b = new CBitmap32();
    if (asIs) b->InitFromImageRect(image, removeBackground, smooth);
    else b->InitFromImage(image, removeBackground, smooth);
    return b;
}

// Decoded rgba pixels of JPEG, GIF, PNG or (when allowed) compact data, in
// an engine allocation the caller frees; null otherwise.
uint8_t* DecodeImage(const uint8_t* data, uint32_t size, bool allowCompact, int32_t* w, int32_t* h)
{
    // The signatures compared below are up to four bytes long, so shorter data is refused before
    // any of them is read.
    if (!data || size < 4) return nullptr;
    if (data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return ReadJPEG(data, size, w, h);
    if (memcmp(data, "GIF8", 4) == 0) return ReadGIF(data, size, w, h, false);
    if (data[0] == 0x89 && memcmp(data + 1, "PNG", 3) == 0) {
        // The reader's pixels sit in a shared buffer that ReadPNG_FreeShared gives up, so they are
        // copied to a block the caller can free like those of the other formats. The shared buffer
        // is released even when decoding failed.
        uint8_t* shared = ReadPNG_Shared(data, size, w, h, false);
        uint8_t* copy = nullptr;
        if (shared && *w > 0 && *h > 0) {
            const uint64_t bytes = uint64_t(*w) * uint64_t(*h) * 4;
            copy = static_cast<uint8_t*>(QV_ALLOC(bytes));
            memcpy(copy, shared, bytes);
        }
        ReadPNG_FreeShared();
        return copy;
    }
    if (allowCompact && (memcmp(data, "fioq", 4) == 0 || memcmp(data, "2zoq", 4) == 0)) return ReadQOIF(data, size, w, h);
    return nullptr;
}

// Reports refusals that Sprite_AddExt meets before a request exists, which is why it passes -1 as
// the id. There, status -3 means the file was not found and -4 that it could not be loaded. The
// caller's name may be null and is then sent as empty text.
void PostImageEvent(const char* name, int32_t id, int32_t status)
{
    const int32_t map = CreateDsMap(4, "filename", 0.0, name ? name : "", "id", double(id), nullptr, "http_status",
                                    0.0, nullptr, "status", double(status), nullptr);
    Async_PostMapEvent(map, 60);
}

// A one-image request for sprite slot `at`, handed to the load manager.
// Returns with the manager locked; the caller moves the request on and unlocks.
TextureLoadRequest* RegisterImageRequest(int32_t at, int32_t frames, int32_t ox, int32_t oy, bool prefetch, const char* name)
{
    // The returned pointer is good only while the lock is held. Callers copy r->id before
    // unlocking and look the request up again afterwards.
    auto* r = new TextureLoadRequest(at, frames <= 0 ? 1 : frames, ox, oy, prefetch, name);
    g_TextureLoadManager->Lock();
    g_TextureLoadManager->ProcessImageLoad(r);
    return r;
}

// Decode job result (worker thread): each frame's page entry is trimmed to
// its opaque pixels and keeps the full frame size as its original size.
void SpriteAddExtDecodeDone(uint8_t* pixels, int32_t w, int32_t h, uint64_t user)
{
    const int32_t id = int32_t(uint32_t(user));
    TextureLoadManager* m = g_TextureLoadManager;
    int32_t frames = 1;
    {
        // The job owns `pixels` on entry, so each way out must either free them or hand them to
        // the request.
        if (!m) {
            if (pixels) MemoryManager::Free(pixels);
            return;
        }
        // The lock is held just long enough to read the frame count. The scan below runs without
        // it, and the request is looked up again by id before the results are stored, since it may
        // have gone in the meantime.
        m->Lock();
        TextureLoadRequest* r = m->FindRequest(id);
        if (!r || !pixels || w <= 0 || h <= 0) {
            if (r) {
                r->state.exchange(14);
                r->pendingReads.fetch_sub(1);
            }
            m->Unlock();
            if (pixels) MemoryManager::Free(pixels);
            return;
        }
        frames = r->frameCount <= 0 ? 1 : r->frameCount;
        m->Unlock();
    }
    // More frames than columns would make frames of no width.
    if (frames > w) frames = w;
    // Columns left over by the division belong to no frame: 100 columns in 3 frames give 33 each,
    // and column 99 is not used.
    const int32_t fw = w / frames;
    const auto* px = reinterpret_cast<const uint32_t*>(pixels);
    auto* pages = new TPE[size_t(frames)];
    float left = 1e30f, right = -1e30f, top = 1e30f, bottom = -1e30f;
    for (int32_t f = 0; f < frames; ++f) {
        // These bounds are columns and rows of the whole strip, starting reversed; x1 still at -1
        // after the scan means that the frame has no opaque pixel.
        int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = f * fw; x < (f + 1) * fw; ++x)
                if (px[int64_t(y) * w + x] >> 24) {
                    x0 = std::min(x0, x);
                    x1 = std::max(x1, x);
                    y0 = std::min(y0, y);
                    y1 = std::max(y1, y);
                }
        if (x1 < 0) {
            // Nothing opaque: one pixel of the frame, drawn transparent.
            pages[f] = TPE{int16_t(f * fw), 0, 1, 1, 0, 0, 1, 1, int16_t(fw), int16_t(h), -1};
            continue;
        }
        // With frames 32 wide, opaque columns 40 to 49 of frame 1 give a source column of 40, a
        // width of 10 and an offset of 8 within the frame. The page stays -1 until
        // Sprite_FinishAsyncLoad has a texture to name.
        pages[f] = TPE{int16_t(x0), int16_t(y0), int16_t(x1 - x0 + 1), int16_t(y1 - y0 + 1), int16_t(x0 - f * fw),
                       int16_t(y0), int16_t(x1 - x0 + 1), int16_t(y1 - y0 + 1), int16_t(fw), int16_t(h), -1};
        // The sprite's box is in frame coordinates, so the frame's start is taken off before the
        // frames are joined.
        left = std::min(left, float(x0 - f * fw));
        right = std::max(right, float(x1 - f * fw));
        top = std::min(top, float(y0));
        bottom = std::max(bottom, float(y1));
    }
    // Still reversed when each frame was transparent: the box then becomes all zeros.
    if (right < left) left = right = top = bottom = 0;
    m->Lock();
    if (TextureLoadRequest* r = m->FindRequest(id)) {
        delete[] r->pages;
        r->pages = pages;
        r->pageCount = frames;
        r->box[0] = left;
        r->box[1] = right;
        r->box[2] = top;
        r->box[3] = bottom;
        r->imageWidth = w;
        r->imageHeight = h;
        // Only a prefetch keeps the decoded pixels, for upload when the load is finished.
        // Otherwise they served the scan alone and are freed below, and the texture decodes the
        // encoded bytes itself later.
        if (r->prefetch) {
            if (r->pixels) MemoryManager::Free(r->pixels);
            r->pixels = pixels;
            pixels = nullptr;
        }
        // The entries now belong to the request, and clearing the pointer turns the delete below
        // into one that does nothing. When the request is gone, that delete frees them.
        pages = nullptr;
        r->state.exchange(6);
        r->pendingReads.fetch_sub(1);
    }
    m->Unlock();
    delete[] pages;
    if (pixels) MemoryManager::Free(pixels);
}

// Starts the decode job of the request's data by its first bytes (the
// manager is locked). Data of no known image, or a job that cannot start,
// fails the decode.
void SpriteAddExtStartDecode(TextureLoadRequest* r)
{
    using Start = bool (*)(const uint8_t*, int32_t, DecodeCallback, uint64_t, int32_t);
    const uint8_t* d = r->data;
    const uint32_t n = r->size;
    Start start = nullptr;
    const char* refused = nullptr;
    if (d && n >= 4 && memcmp(d, "GIF8", 4) == 0)
        start = ReadGIF_Async, refused = "sprite_add_ext() - couldn't decompress GIF\n";
    else if (d && n >= 4 && d[0] == 0x89 && memcmp(d + 1, "PNG", 3) == 0)
        start = ReadPNG_Async, refused = "sprite_add_ext() - couldn't decompress PNG\n";
    else if (d && n >= 4 && (memcmp(d, "fioq", 4) == 0 || memcmp(d, "2zoq", 4) == 0))
        start = ReadQOIF_Async, refused = "sprite_add_ext() - couldn't decompress QIOF\n";
    else if (d && n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
        start = ReadJPEG_Async, refused = "sprite_add_ext() - couldn't decompress JPEG\n";
    if (!start) return void(r->state.exchange(14));
    // Counted before the start, because the decode's completion takes one off; a job that does not
    // start has its count taken back just below.
    r->pendingReads.fetch_add(1);
    const int32_t size = int32_t(std::min<uint32_t>(n, 0x7FFFFFFFu));
    // The job is given the request's id and not its address, so a request deleted during the
    // decode is simply not found. Going through uint32_t keeps the bits of a negative id intact.
    if (!start(d, size, SpriteAddExtDecodeDone, uint64_t(uint32_t(r->id)), -1)) {
        r->pendingReads.fetch_sub(1);
        QV_DEBUG_LOG("%s", refused);
        r->state.exchange(14);
    }
}

// Hands read or downloaded bytes (taken over) to the request: none is a
// failed load, anything else goes to its decode job. The manager is locked.
void SpriteAddExtTakeData(TextureLoadRequest* r, uint8_t* data, uint32_t size)
{
    // The block is owned from here on even when it holds no bytes, so it is freed before the
    // request is marked as failed.
    if (!data || size == 0) {
        if (data) MemoryManager::Free(data);
        return void(r->state.exchange(13));
    }
    if (r->data) MemoryManager::Free(r->data);
    // The encoded bytes stay with the request after decoding: the job reads them while it runs,
    // and Sprite_FinishAsyncLoad later gives the same block to the texture.
    r->data = data;
    r->size = size;
    SpriteAddExtStartDecode(r);
}

// A file of the game directory read on a job.
void SpriteAddExtFileLoaded(uint8_t* data, uint32_t size, void* user)
{
    const int32_t id = int32_t(reinterpret_cast<intptr_t>(user));
    TextureLoadManager* m = g_TextureLoadManager;
    if (!m) {
        if (data) MemoryManager::Free(data);
        return;
    }
    m->Lock();
    if (TextureLoadRequest* r = m->FindRequest(id)) {
        // Takes off the read that Sprite_AddExt counted. A decode started by the next call counts
        // itself anew.
        r->pendingReads.fetch_sub(1);
        SpriteAddExtTakeData(r, data, size);
        // SpriteAddExtTakeData took the block whatever came of it, so only a request that was not
        // found leaves it to be freed below.
        data = nullptr;
    }
    m->Unlock();
    if (data) MemoryManager::Free(data);
}

// A skeleton that never reached its sprite.
void ReleaseContext(void* context)
{
    if (context) Skeleton_Release(static_cast<CSkeletonSprite*>(context));
}

bool IsSkeletonFile(const char* name) { return strlen(name) > 4 && EndsWithNoCase(name, ".json"); }

// A usable skeleton becomes the sprite's whole content, sized by its setup pose.
void TakeSkeleton(CSprite& s, CSkeletonSprite* skeleton)
{
    // Clear frees the old content, so it has to come before the new fields are set. The skeleton
    // is attached before measuring, because Skeleton_MeasureBounds is given the sprite and not the
    // skeleton.
    s.Clear();
    s.frameCount = INT32_MAX;
    s.kind = kSpriteSkeleton;
    s.skeleton = skeleton;
    if (float b[4]; Skeleton_MeasureBounds(&s, b)) {
        // Rounded to the nearest whole pixel: bounds from -10.2 to 53.5 span 63.7 and make a width
        // of 64.
        s.width = int32_t(b[2] - b[0] + 0.5f);
        s.height = int32_t(b[3] - b[1] + 0.5f);
    }
    s.bboxMode = 1;
    s.collisionKind = kCollisionRect;
    s.ComputeBoundingBox();
}

bool SpriteExists(int32_t index) { return Sprite_Get(index) != nullptr; }

} // namespace

// May be replaced by a real client. Returning false promises that `done` will not run, as
// StartSpriteDownload then deletes the request itself; after true, the callback deletes it.
bool (*g_SpriteHttpGet)(const char* url, SpriteHttpDone done, void* user) = NoHttpClient;

namespace {

// One download of sprite_add or sprite_replace.
struct SpriteLoadRequest {
    // The sprite is named by index and looked up again when the download ends, because it may have
    // been deleted by then.
    int32_t sprite, frames, originX, originY;
    int32_t flags; // bit 0 precise collision, bit 1 remove background, bit 2 smooth
    std::string url;
};

void SpriteAddHttpDone(int32_t httpStatus, const uint8_t* data, uint32_t size, void* user)
{
    auto* r = static_cast<SpriteLoadRequest*>(user);
    // The event is posted before any decoding, so status 0 says only that bytes arrived. A reply
    // of 404 with a body also posts 0, with the 404 in http_status, and leaves the sprite as it
    // was.
    const int32_t map = CreateDsMap(4, "filename", 0.0, r->url.c_str(), "id", double(r->sprite), nullptr,
                                    "http_status", double(httpStatus), nullptr, "status",
                                    data != nullptr && size > 0 ? 0.0 : -1.0, nullptr);
    Async_PostMapEvent(map, 60);
    if (CSprite* s = Sprite_Get(r->sprite); s != nullptr && httpStatus == 200 && data != nullptr && size > 0) {
        const bool removeBackground = (r->flags & 2) != 0;
        if (!s->LoadFromData(data, size, r->frames, r->flags & 1, removeBackground, (r->flags & 4) != 0, r->originX,
                             r->originY, !removeBackground))
            QV_DEBUG_LOG("Failed to decode data in Sprite_Add %s\n", r->url.c_str());
        Sprite_RefreshInstanceBoxes(r->sprite);
    }
    delete r;
}

void StartSpriteDownload(const char* url, int32_t sprite, int32_t frames, int32_t flags, int32_t ox, int32_t oy)
{
    auto* r = new SpriteLoadRequest{sprite, frames, ox, oy, flags, url};
    if (!g_SpriteHttpGet(url, SpriteAddHttpDone, r)) delete r;
}

// A sprite_add_ext download names its request by id: the request may be
// gone (the sprite deleted) when the download ends.
void SpriteAddExtHttpDone(int32_t httpStatus, const uint8_t* data, uint32_t size, void* user)
{
    // `user` carries the id itself in the pointer's bits, so there is nothing to free here.
    const int32_t id = int32_t(reinterpret_cast<intptr_t>(user));
    if (!g_TextureLoadManager) return;
    g_TextureLoadManager->Lock();
    if (TextureLoadRequest* r = g_TextureLoadManager->FindRequest(id)) {
        r->httpStatus = httpStatus;
        // A sprite deleted during the download fails the request too, which saves decoding an
        // image that no sprite would receive.
        if (httpStatus != 200 || data == nullptr || size == 0 || Sprite_Get(r->sprite) == nullptr) {
            r->state.exchange(13);
        } else {
            // The client lends its bytes for the length of the call only, while the request frees
            // what it holds, so the request gets a copy of its own.
            auto* copy = static_cast<uint8_t*>(QV_ALLOC(size));
            memcpy(copy, data, size);
            SpriteAddExtTakeData(r, copy, size);
        }
    }
    g_TextureLoadManager->Unlock();
}

} // namespace

void Sprite_RefreshInstanceBoxes(int32_t sprite)
{
    if (g_SpriteRefreshInstanceBoxes) g_SpriteRefreshInstanceBoxes(sprite);
}

// Takes both the standard and the URL alphabet, skips blanks and line ends, and stops at the first
// '='. Any other character fails the whole text. On success the caller owns the block in *out; on
// failure *out is null and *size is 0.
bool Base64_Decode(const char* text, uint8_t** out, uint32_t* size)
{
    *out = nullptr;
    *size = 0;
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int32_t bits = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        int32_t v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else if (c == '=') break;
        else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        else return false;
        // Each character adds 6 bits and a byte leaves as soon as 8 are waiting: "TWFu" gives 'M'
        // after two characters with 4 bits left over, then 'a' and 'n'. Bits already written
        // remain higher up in acc, where the cast to uint8_t drops them.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(uint8_t(acc >> bits));
        }
    }
    // The upper limit leaves room for the extra zero byte and keeps the length within 32 bits.
    // That zero is not counted in *size.
    if (bytes.empty() || bytes.size() > 0xFFFFFFF0u) return false;
    *out = static_cast<uint8_t*>(QV_ALLOC(bytes.size() + 1));
    memcpy(*out, bytes.data(), bytes.size());
    (*out)[bytes.size()] = 0;
    *size = uint32_t(bytes.size());
    return true;
}

// ---------------------------------------------------------------------------
// Loads

void CSprite::Clear()
{
    // Name and index belong to the table slot and not to the image, so they are carried across
    // Free. Loading into an existing slot thus keeps its identity.
    const char* keepName = name;
    const int32_t keepIndex = index;
    Free();
    name = keepName;
    index = keepIndex;
    // What is loaded now is no longer the game data's.
    fromGameData = 0;
}

void CSprite::LoadStrip(IBitmap* image, bool removeBackground, bool smooth_, int32_t frames, bool asIs)
{
    Clear();
    transparent = removeBackground;
    smooth = smooth_;
    frameCount = frames;
    if (!image) {
        QV_DEBUG_LOG("CSprite::LoadStrip :: Unable to load sprite data\n");
        return;
    }
    const int32_t iw = image->GetWidth(), ih = image->GetHeight();
    // At least one frame is needed before the division that follows.
    if (frameCount <= 0) frameCount = 1;
    // More frames than columns would make frames of no width.
    if (frameCount > iw) frameCount = std::max(1, iw);
    width = iw / frameCount;
    height = ih;
    CBitmap32 strip;
    // The strip is converted once as a whole and then cut, so all frames share one conversion.
    // Taking the image as it is switches off both background removal and smoothing.
    strip.InitFromImageSized(image, asIs ? false : removeBackground, asIs ? false : smooth_, asIs);
    bitmaps = new CBitmap32*[size_t(frameCount)]();
    bitmapCount = frameCount;
    // One buffer serves all the frames in turn, which works because BitmapFromPixels copies the
    // pixels out before the next frame overwrites them.
    std::vector<uint32_t> frame(size_t(std::max(width, 0)) * size_t(std::max(height, 0)));
    for (int32_t i = 0; i < frameCount; ++i) {
        // A frame that cannot be cut gets an empty bitmap, so the array always has frameCount
        // entries, none of them null.
        if (!strip.valid || !strip.pixels || int64_t(strip.width) < int64_t(i + 1) * width || strip.height < height ||
            width <= 0 || height <= 0) {
            bitmaps[i] = new CBitmap32();
            continue;
        }
        // In a strip 128 wide with frames of 32, row 1 of frame 2 starts at pixel 128 + 64 = 192.
        for (int32_t y = 0; y < height; ++y)
            memcpy(&frame[size_t(y) * size_t(width)], strip.pixels + int64_t(y) * strip.width + int64_t(i) * width,
                   size_t(width) * 4);
        bitmaps[i] = BitmapFromPixels(frame.data(), width, height);
    }
}

bool CSprite::SetFromPixels(const uint8_t* pixels, int32_t w, int32_t h, int32_t frames, int32_t collision,
                            bool removeBackground, bool smooth_, int32_t ox, int32_t oy, bool asIs)
{
    IBitmap* image = ImageFromPixels(pixels, w, h);
    LoadStrip(image, removeBackground, smooth_, frames, asIs);
    delete image;
    // LoadStrip clears the sprite first, so these fields must be set after it. The box is computed
    // before the masks, which are laid out over it.
    bboxMode = 0;
    preload = 1;
    collisionKind = collision;
    originX = ox;
    originY = oy;
    InitTexture(false, false);
    InitTPE();
    ComputeBoundingBox();
    BuildMasksFromBitmaps();
    return true;
}

// One frame of encoded texture data: the texture keeps its own copy, the
// sprite keeps none once it is made.
static bool LoadEncodedFrame(CSprite& s, const uint8_t* data, uint32_t size, int32_t w, int32_t h, int32_t format,
                             bool second, int32_t collision, int32_t ox, int32_t oy)
{
    // The sprite keeps its size; only the frame has the data's.
    const int32_t keepWidth = s.width, keepHeight = s.height;
    // Clears before the texture is made, so when this fails the sprite's earlier content is
    // already gone.
    s.Clear();
    s.width = keepWidth;
    s.height = keepHeight;
    s.frameCount = 1;
    s.collisionKind = collision;
    s.originX = ox;
    s.originY = oy;
    s.bboxMode = 0;
    s.preload = 1;
    s.preEncodedFormat = format;
    auto* b = new CBitmap32();
    // The pointer type says pixels, but the block holds encoded bytes: its length is byteSize and
    // cannot be worked out from width and height.
    b->pixels = static_cast<uint32_t*>(QV_ALLOC(size));
    memcpy(b->pixels, data, size);
    b->byteSize = size;
    b->width = w;
    b->height = h;
    b->valid = true;
    s.bitmaps = new CBitmap32*[1]{b};
    s.bitmapCount = 1;
    s.InitTexture(true, second);
    s.InitTPE();
    // The box covers the sprite's kept size: the frame's bytes are encoded
    // blocks, not pixels, so there is nothing to scan.
    s.FreeBitmaps();
    s.bboxLeft = 0;
    s.bboxTop = 0;
    s.bboxRight = float(s.width - 1);
    s.bboxBottom = float(s.height - 1);
    s.ComputeBoundingRadius();
    // Only the texture decides success, since the bitmap that carried the data has been freed by
    // now.
    return s.ownTextureCount > 0 && s.ownTextures[0] >= 0;
}

bool CSprite::LoadPreEncoded(const uint8_t* data, uint32_t size, int32_t collision, int32_t ox, int32_t oy)
{
    // Byte 12 is the last one read from the header, hence the 13. Width and height are 24-bit,
    // lowest byte first: the bytes 00 01 00 mean 256.
    if (!data || size < 13) return false;
    const int32_t w = int32_t(data[7] | data[8] << 8 | data[9] << 16);
    const int32_t h = int32_t(data[10] | data[11] << 8 | data[12] << 16);
    if (w <= 0 || h <= 0) return false;
    return LoadEncodedFrame(*this, data, size, w, h, kFormatPreEncoded, false, collision, ox, oy);
}

bool CSprite::LoadDDS(const uint8_t* data, uint32_t size, int32_t collision, int32_t ox, int32_t oy)
{
    if (!data || size < 128 || memcmp(data, "DDS ", 4) != 0) return false;
    // A DDS header is 124 bytes after the 4-byte signature, with a 32-byte pixel format inside it.
    // The flag value 4 says that the format is given by the four-character code read below.
    if (LE32(data + 4) != 124 || LE32(data + 76) != 32 || LE32(data + 80) != 4) return false;
    const uint32_t height = LE32(data + 12), width = LE32(data + 16);
    if (width == 0 || height == 0 || width > kMaxDDSDimension || height > kMaxDDSDimension) return false;
    const uint32_t code = LE32(data + 84);
    uint32_t at = 128;
    int32_t format;
    if (memcmp(data + 84, "DXT5", 4) == 0) format = kFormatDXT5;
    else if (code == 0xFFFFFFFFu) format = kFormatPreEncoded;
    else if (memcmp(data + 84, "DX10", 4) == 0) {
        // A DX10 header adds 20 bytes, which moves the image data from 128 to 148; only its format
        // 98, BC7, is accepted.
        if (size < 148 || LE32(data + 128) != 98) return false;
        format = kFormatBC7;
        at = 148;
    } else {
        return false;
    }
    // Block-compressed data shorter than its header declares is refused.
    uint64_t need = 1;
    // Both block formats use 16 bytes for 4 x 4 pixels, with partial blocks rounded up: 130 x 64
    // makes 33 x 16 blocks, 8448 bytes. Data in the engine's own encoding has no such rule and
    // needs just one byte to be there.
    if (format != kFormatPreEncoded) need = uint64_t((width + 3) / 4) * uint64_t((height + 3) / 4) * 16;
    // The checks above make sure that size is at least `at`, so the subtraction cannot wrap.
    if (uint64_t(size) - at < need) return false;
    return LoadEncodedFrame(*this, data + at, size - at, int32_t(width), int32_t(height), format, true, collision,
                            ox, oy);
}

bool CSprite::LoadFromData(const uint8_t* data, uint32_t size, int32_t frames, int32_t collision,
                           bool removeBackground, bool smooth_, int32_t ox, int32_t oy, bool asIs)
{
    if (!data || size < 4) return false;
    // These two kinds go to the texture without being decoded, and make a single frame: the frame
    // count, background removal and smoothing asked for are not passed on.
    if (LE32(data) == 0x5CA1AB13u) return LoadPreEncoded(data, size, collision, ox, oy);
    if (memcmp(data, "DDS ", 4) == 0) return LoadDDS(data, size, collision, ox, oy);
    int32_t w = -1, h = -1;
    // Compact images are not allowed here, so data of that kind fails, while the decode jobs of
    // sprite_add_ext do take it.
    uint8_t* pixels = DecodeImage(data, size, false, &w, &h);
    if (!pixels) return false;
    const bool ok = SetFromPixels(pixels, w, h, frames, collision, removeBackground, smooth_, ox, oy, asIs);
    MemoryManager::Free(pixels);
    return ok;
}

bool CSprite::LoadFromFile(const char* fileName, int32_t frames, int32_t collision, bool removeBackground,
                           bool smooth_, int32_t ox, int32_t oy, bool asIs)
{
    if (!fileName) return false;
    // Skeleton files that make no usable skeleton go on as image files.
    if (std::string path; IsSkeletonFile(fileName) && LocateFile(fileName, "sprite_add", &path)) {
        // A usable skeleton passes to the sprite, which then owns it. An unusable one is released
        // here before the name is tried as an image.
        if (CSkeletonSprite* skeleton = Skeleton_LoadFromFiles(path.c_str(), -1)) {
            if (Skeleton_IsUsable(skeleton)) {
                TakeSkeleton(*this, skeleton);
                return true;
            }
            Skeleton_Release(skeleton);
        }
    }
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (StartsWith(fileName, "data:")) {
        // What stands before the first comma is not looked at, so the data is always read as
        // base64 whatever the URL declares, and its first bytes decide the format.
        const char* comma = strchr(fileName, ',');
        if (!comma || !Base64_Decode(comma + 1, &data, &size)) return false;
    } else {
        std::string path;
        if (!LocateFile(fileName, "sprite_add", &path)) return false;
        data = File_ReadAll(path.c_str(), &size);
        if (!data) return false;
    }
    const bool ok = LoadFromData(data, size, frames, collision, removeBackground, smooth_, ox, oy, asIs);
    // Both sources leave a block owned by this method, and the loaders copy what they need from
    // it, so it is freed whether or not the load worked.
    MemoryManager::Free(data);
    return ok;
}

int32_t Sprite_AddNew(const char* name)
{
    // The table count is taken as the index the sprite is about to get, so the generated name and
    // the slot agree: with 12 slots the next is __newsprite12.
    const int32_t index = Sprite_TableCount();
    return Sprite_Add(new CSprite(), name ? name : NewSpriteName(index).c_str());
}

int32_t Sprite_AddFile(const char* name, int32_t frames, bool removeBackground, bool smooth, int32_t ox, int32_t oy)
{
    if (!name) return -1;
    const int32_t index = Sprite_TableCount();
    const std::string slotName = NewSpriteName(index);
    if (IsUrl(name)) {
        // The slot must exist before the download starts, because the callback finds the sprite by
        // index and may run at once. The caller gets an index whose sprite is still empty.
        const int32_t at = Sprite_Add(new CSprite(), slotName.c_str());
        StartSpriteDownload(name, at, frames, int32_t(removeBackground) * 2 + int32_t(smooth) * 4, ox, oy);
        return at;
    }
    std::string path;
    // Only tests that the file can be found, before anything is allocated; the loader below works
    // out the path again.
    if (!StartsWith(name, "data:") && !LocateFile(name, "sprite_add", &path)) return -1;
    auto* s = new CSprite();
    bool ok;
    if (EndsWithNoCase(name, ".qbs")) ok = s->LoadVectorFile(name, ox, oy);
    else ok = s->LoadFromFile(name, frames, 0, removeBackground, smooth, ox, oy, !removeBackground);
    // The sprite is loaded before it joins the table, so a failed load leaves no empty slot
    // behind.
    if (!ok) {
        delete s;
        return -1;
    }
    return Sprite_Add(s, slotName.c_str());
}

// Failures found before a slot is taken return -1, and all but a null name also post an image
// event. Once the slot exists its index is returned in any case, and later failures show only in
// the state of the request.
int32_t Sprite_AddExt(const char* name, int32_t frames, int32_t ox, int32_t oy, bool prefetch)
{
    if (!name) return -1;
    const int32_t index = Sprite_TableCount();
    const std::string slotName = NewSpriteName(index);
    if (IsUrl(name)) {
        const int32_t at = Sprite_Add(new CSprite(), slotName.c_str());
        if (!g_TextureLoadManager) return at;
        auto* r = RegisterImageRequest(at, frames, ox, oy, prefetch, name);
        const int32_t id = r->id;
        // The lock is dropped before the download starts because the callback takes it, and with
        // no HTTP client the callback runs inside this very call.
        g_TextureLoadManager->Unlock();
        // The download moves the request on (decode, or failed).
        g_SpriteHttpGet(name, SpriteAddExtHttpDone, reinterpret_cast<void*>(intptr_t(id)));
        return at;
    }
    std::string path;
    bool inBundle = false;
    if (!LocateFile(name, "sprite_add_ext", &path, &inBundle)) {
        PostImageEvent(name, -1, -3);
        return -1;
    }
    if (EndsWithNoCase(name, ".qbs")) {
        auto* s = new CSprite();
        if (!s->LoadVectorFile(name, ox, oy)) {
            delete s;
            PostImageEvent(name, -1, -4);
            return -1;
        }
        return Sprite_Add(s, slotName.c_str());
    }
    // Tested before Sprite_Add, so that a refusal leaves no empty slot in the table.
    if (!g_TextureLoadManager) {
        PostImageEvent(name, -1, -4);
        return -1;
    }
    const int32_t at = Sprite_Add(new CSprite(), slotName.c_str());
    auto* r = RegisterImageRequest(at, frames, ox, oy, prefetch, name);
    const int32_t id = r->id;
    if (IsSkeletonFile(name)) {
        // Its atlas pages load through the request; without a skeleton
        // nothing would ever move it on.
        r->context = Skeleton_LoadFromFiles(path.c_str(), id);
        // Registration returned with the manager locked, so the state changes before anyone else
        // can look at the request.
        if (!r->context) r->state.exchange(13);
        g_TextureLoadManager->Unlock();
        return at;
    }
    if (inBundle) {
        // Read on a job; the request counts the read so it outlives it.
        r->pendingReads.fetch_add(1);
        const bool started = File_LoadAsync(name, SpriteAddExtFileLoaded, reinterpret_cast<void*>(intptr_t(id)));
        // A job that did not start falls through to the blocking read below, after its count has
        // been taken back.
        if (started) {
            g_TextureLoadManager->Unlock();
            return at;
        }
        r->pendingReads.fetch_sub(1);
    }
    // The lock is not held during the blocking read, so others can use the manager meanwhile. That
    // is why the request is looked up by id once more afterwards and the bytes are freed if it has
    // gone.
    g_TextureLoadManager->Unlock();
    uint32_t size = 0;
    uint8_t* data = File_ReadAll(path.c_str(), &size);
    g_TextureLoadManager->Lock();
    if (TextureLoadRequest* found = g_TextureLoadManager->FindRequest(id)) {
        SpriteAddExtTakeData(found, data, size);
        data = nullptr;
    }
    g_TextureLoadManager->Unlock();
    if (data) MemoryManager::Free(data);
    return at;
}

bool Sprite_FinishAsyncLoad(TextureLoadRequest* r)
{
    CSprite* s = r ? Sprite_Get(r->sprite) : nullptr;
    if (s && r->context) {
        auto* skeleton = static_cast<CSkeletonSprite*>(r->context);
        // Returning false here leaves the sprite as it was and the skeleton still with the
        // request.
        if (!Skeleton_CreateTextures(skeleton, r->id) || !Skeleton_IsUsable(skeleton)) return false;
        TakeSkeleton(*s, skeleton);
        return true;
    }
    if (!s || !r->pages || r->pageCount < 1 || !r->data || r->imageWidth <= 0 || r->imageHeight <= 0) return false;
    // The texture decodes the encoded bytes when first drawn and owns them.
    const int32_t tex = GR_Texture_CreateFromImage(r->data, r->size);
    // The texture is made before the sprite is cleared, so a failure up to this point leaves both
    // the old image and the request's data in place.
    if (tex < 0) return false;
    // The texture owns the bytes now; the request must forget them or they would be freed twice.
    r->data = nullptr;
    r->size = 0;
    const int32_t frames = r->pageCount, w = r->imageWidth, h = r->imageHeight;
    s->Clear();
    s->transparent = 0;
    s->smooth = 0;
    s->frameCount = frames;
    s->width = w / frames;
    s->height = h;
    s->bboxMode = 0;
    s->preload = 1;
    s->collisionKind = kCollisionRect;
    s->originX = r->originX;
    s->originY = r->originY;
    // All frames share this one texture, and each page entry picks its own rectangle of it.
    s->ownTextures = new int32_t[1]{tex};
    s->ownTextureCount = 1;
    if (r->pixels) {
        // Prefetched: the decoded pixels go up now.
        if (TextureEntry* e = GR_Texture_Entry(tex); e && e->record && !e->borrowed)
            GR_Texture_EnsureUploaded(e->record, true, int(RenderStateManager::g_State.appliedSampler[9]), r->pixels,
                                      w, h);
        MemoryManager::Free(r->pixels);
        r->pixels = nullptr;
    }
    s->framePages = new TPE*[size_t(frames)];
    for (int32_t f = 0; f < frames; ++f) {
        // Entries are copied one by one because the sprite owns and deletes them singly, while the
        // request holds its own as one array.
        auto* e = new TPE(r->pages[f]);
        e->page = int16_t(tex);
        TexturePage_Register(e);
        s->framePages[f] = e;
    }
    s->ownsPages = 1;
    s->ownedPageCount = frames;
    s->framePageCount = frames;
    // The request stores its box as left, right, top, bottom, an order that differs from that of
    // MaskBox.
    s->bboxLeft = r->box[0];
    s->bboxRight = r->box[1];
    s->bboxTop = r->box[2];
    s->bboxBottom = r->box[3];
    s->ComputeBoundingRadius();
    Sprite_RefreshInstanceBoxes(r->sprite);
    return true;
}

void SpriteRuntime_Install()
{
    // The texture load manager reaches sprites through these pointers, so they must be set before
    // the first sprite_add_ext request is worked on.
    g_TextureRequestServices.spriteExists = SpriteExists;
    g_TextureRequestServices.finishAsyncLoad = Sprite_FinishAsyncLoad;
    g_TextureRequestServices.releaseContext = ReleaseContext;
}

bool Sprite_Replace(int32_t index, const char* name, int32_t frames, bool removeBackground, bool smooth, int32_t ox,
                    int32_t oy)
{
    if (!name || index < 0 || index >= Sprite_TableCount()) return false;
    if (IsUrl(name)) {
        Sprite_EnsureSlot(index);
        // The 9 sets bit 0, precise collision, and bit 3, which SpriteAddHttpDone does not read.
        // The terms share no bits, so adding them works like OR.
        StartSpriteDownload(name, index, frames, int32_t(removeBackground) * 2 + int32_t(smooth) * 4 + 9, ox, oy);
        // False although the download may be running: nothing has been replaced yet, and the
        // result is reported by the event.
        return false;
    }
    std::string path;
    // Looked for before the slot is touched, so a name that cannot be found leaves the sprite as
    // it was.
    if (!StartsWith(name, "data:") && !LocateFile(name, "sprite_replace", &path)) return false;
    CSprite* s = Sprite_EnsureSlot(index);
    if (!s) return false;
    const bool ok = s->LoadFromFile(name, frames, kCollisionPrecise, removeBackground, smooth, ox, oy,
                                    !removeBackground);
    Sprite_RefreshInstanceBoxes(index);
    return ok;
}

// ---------------------------------------------------------------------------
// Edits

int32_t Sprite_Duplicate(int32_t index)
{
    CSprite* src = Sprite_Get(index);
    if (!src) return -1;
    auto* copy = new CSprite();
    const int32_t at = Sprite_Add(copy, NewSpriteName(Sprite_TableCount()).c_str());
    // Fetched again because Sprite_Add has changed the table since the first lookup.
    src = Sprite_Get(index);
    // Assign takes over the source's fields, so the copy's own name is saved here and its index
    // set again afterwards.
    const char* keepName = copy->name;
    copy->Assign(*src);
    copy->index = at;
    copy->name = keepName;
    // A sprite that draws from shared texture pages has no bitmaps, so its frames are read back to
    // give the copy pixels and textures of its own.
    if (copy->kind == kSpriteBitmap && copy->bitmapCount == 0 && copy->frameCount > 0) {
        if (copy->GenerateBitmaps()) {
            // The old entries are saved by value, because InitTPE puts new ones in their place and
            // their scale is needed afterwards.
            std::vector<TPE> old;
            if (copy->framePages)
                for (int32_t i = 0; i < copy->framePageCount; ++i)
                    old.push_back(copy->framePages[i] ? *copy->framePages[i] : TPE{});
            // Borrowed entries belong to someone else: only the array that points to them is the
            // copy's to delete.
            if (!copy->ownsPages) {
                delete[] copy->framePages;
                copy->framePages = nullptr;
                copy->framePageCount = 0;
            }
            copy->InitTexture(false, false);
            copy->InitTPE();
            // Entries stored reduced draw at their full size again.
            for (size_t i = 0; i < old.size() && int32_t(i) < copy->framePageCount; ++i) {
                TPE* e = copy->framePages[i];
                if (!e || old[i].width <= 0) continue;
                // An entry 32 wide that draws 64 wide gives k = 2, so the new entry's 32 becomes
                // 64 again. A k of 1 or less needs no change.
                const int32_t k = int32_t(float(old[i].cropWidth) / float(old[i].width));
                if (k <= 1) continue;
                e->cropWidth = e->untrimmedWidth = int16_t(k * e->cropWidth);
                e->cropHeight = e->untrimmedHeight = int16_t(k * e->cropHeight);
            }
        } else {
            // Drops whatever bitmaps were made before the failure; the copy goes on drawing from
            // the entries that Assign gave it.
            copy->FreeBitmaps();
        }
    }
    return at;
}

int32_t Sprite_CreatePlaceholder(int32_t index)
{
    const int32_t surface = GR_Surface_Create(64, 64, -1, kFormatRGBA8);
    if (surface < 0) return -1;
    // Without the target there is nothing to draw on, so the surface is given back before leaving.
    if (!GR_Surface_SetTarget(0, surface, -1)) {
        GR_Surface_FreeTextures(surface);
        GR_Surface_Remove(surface);
        return -1;
    }
    GR_DrawEllipse(0, 0, 64, 64, GR_DrawColour, GR_DrawColour, false);
    // The drawing is read back as pixels and turned into an image, because SetFromImage takes an
    // image and makes its own bitmap from it. Both intermediate copies are freed here.
    if (uint8_t* pixels = GR_Surface_Screenshot_Part(surface, 0, 0, 64, 64)) {
        IBitmap* image = ImageFromPixels(pixels, 64, 64);
        MemoryManager::Free(pixels);
        if (CSprite* s = Sprite_Get(index); s && image) s->SetFromImage(image, true, true, 0, 0, false);
        delete image;
    }
    // Drawing goes back to the former target before the surface is freed, and the batch is flushed
    // so that no pending draw still refers to its textures.
    GR_Surface_ResetTarget();
    if (surface != GR_Surface_ApplicationSurface()) {
        GR_D3D_FlushBatch();
        GR_Surface_FreeTextures(surface);
        GR_Surface_Remove(surface);
    }
    return index;
}

// Makes a one-frame sprite with precise collision and no preloading, unlike SetFromPixels, where
// the caller picks the collision kind and preloading is on. The image remains the caller's to
// delete.
void CSprite::SetFromImage(IBitmap* image, bool removeBackground, bool smooth_, int32_t ox, int32_t oy, bool asIs)
{
    Clear();
    frameCount = 1;
    width = image ? image->GetWidth() : 1;
    height = image ? image->GetHeight() : 1;
    bboxMode = 0;
    transparent = removeBackground;
    smooth = smooth_;
    preload = 0;
    collisionKind = kCollisionPrecise;
    originX = ox;
    originY = oy;
    bitmaps = new CBitmap32*[1]{BitmapFromImage(image, removeBackground, smooth_, asIs)};
    bitmapCount = 1;
    InitTexture(false, false);
    InitTPE();
    ComputeBoundingBox();
    BuildMasksFromBitmaps();
}

// Drops the page entries (owned ones are freed); the textures stay.
static void ReleasePages(CSprite& s)
{
    // Each owned entry leaves the register before its memory goes. The array itself always belongs
    // to the sprite, so it is deleted below in either case.
    if (s.framePages && s.ownsPages) {
        for (int32_t i = 0; i < s.ownedPageCount; ++i) {
            if (!s.framePages[i]) continue;
            TexturePage_Unregister(s.framePages[i]);
            delete s.framePages[i];
        }
    }
    delete[] s.framePages;
    s.framePages = nullptr;
    s.framePageCount = 0;
    s.ownedPageCount = 0;
}

// Appends bitmaps (taken over) as frames, each resized to the sprite.
static void AppendBitmaps(CSprite& s, std::vector<CBitmap32*>& add)
{
    // Only pointers move: the old array is deleted but not the bitmaps in it, and `add` is emptied
    // because the sprite owns its bitmaps from now on. Null entries are kept as empty frames.
    const int32_t before = s.bitmapCount;
    auto** grown = new CBitmap32*[size_t(before) + add.size()]();
    for (int32_t i = 0; i < before; ++i) grown[i] = s.bitmaps[i];
    for (size_t i = 0; i < add.size(); ++i) {
        if (add[i] && (add[i]->width != s.width || add[i]->height != s.height)) add[i]->Resize(s.width, s.height);
        grown[size_t(before) + i] = add[i];
    }
    delete[] s.bitmaps;
    s.bitmaps = grown;
    s.bitmapCount = before + int32_t(add.size());
    add.clear();
}

void CSprite::AddFrameFromImage(IBitmap* image, bool removeBackground, bool smooth_, bool asIs)
{
    // The first frame of an empty sprite sets its size, and later ones are resized to it by
    // AppendBitmaps.
    if (frameCount <= 0 && image) {
        width = image->GetWidth();
        height = image->GetHeight();
    }
    // Frames past the bitmaps (none expected) keep empty slots.
    std::vector<CBitmap32*> add;
    for (int32_t i = bitmapCount; i < frameCount; ++i) add.push_back(nullptr);
    add.push_back(BitmapFromImage(image, removeBackground, smooth_, asIs));
    AppendBitmaps(*this, add);
    frameCount = bitmapCount;
    ReleasePages(*this);
    // This path keeps one texture a frame. Existing ids are carried over so that only the new
    // frame is uploaded, and a frame without a texture holds -1.
    auto* textures = new int32_t[size_t(frameCount)];
    for (int32_t i = 0; i < frameCount; ++i) textures[i] = i < ownTextureCount ? ownTextures[i] : -1;
    delete[] ownTextures;
    ownTextures = textures;
    ownTextureCount = frameCount;
    CBitmap32* b = bitmaps[frameCount - 1];
    int32_t id = -1;
    if (b && b->valid && b->pixels)
        id = GR_Texture_CreateFromPixels(b->width, b->height, reinterpret_cast<const uint8_t*>(b->pixels),
                                         uint64_t(b->width) * uint64_t(b->height) * 4, kFormatRGBA8, 0);
    ownTextures[frameCount - 1] = id;
    // With preload set the texture is made ready now and not at its first draw.
    if (id >= 0 && preload && GR_Texture_Prepare(id, false, false, false, false))
        GR_Texture_Get(id, false, false, false, false);
    InitTPE();
    // An automatic box only has to take in the new frame, so it can grow but not shrink: 4 to 20
    // joined with 2 to 18 gives 2 to 20. The other modes compute the box afresh.
    if (bboxMode != 0) {
        ComputeBoundingBox();
    } else if (kind == kSpriteBitmap && b && b->valid) {
        float r[4] = {float(width - 1), float(height - 1), 0, 0};
        b->GetOpaqueBounds(r);
        bboxLeft = std::min(bboxLeft, r[0]);
        bboxTop = std::min(bboxTop, r[1]);
        bboxRight = std::max(bboxRight, r[2]);
        bboxBottom = std::max(bboxBottom, r[3]);
    }
    BuildMasksFromBitmaps();
}

// A copy of a texture in its own format and size; -1 when it cannot be read.
static int32_t DuplicateTexture(int32_t id)
{
    TextureEntry* e = id >= 0 ? GR_Texture_Get(id, false, false, true, false) : nullptr;
    // A borrowed texture or one without a record cannot be copied, and the caller gets -1 as for
    // any other failure.
    if (!e || !e->record || e->borrowed) return -1;
    Texture* r = e->record;
    const int32_t w = r->width, h = r->height, kind = r->kind;
    uint8_t* pixels = GR_Texture_ReadRect(r, 0, 0, w, h);
    if (!pixels) return -1;
    // The byte count depends on the texture's own kind, so the copy keeps that format and is not
    // turned into 32-bit colour.
    const int32_t copy =
        GR_Texture_CreateFromPixels(w, h, pixels, uint64_t(w) * uint64_t(h) * uint64_t(GR_Texture_UnitBytes(kind)),
                                    kind, 0);
    MemoryManager::Free(pixels);
    return copy;
}

// A page-entry field scaled to another sprite's size, truncated; a size
// past what the field holds stops at its limits.
static int16_t ScaledField(int16_t v, float scale)
{
    // At a scale of 0.5, 33 becomes 16; at 2, 20000 stops at 32767. The clamp comes before the
    // cast, which is undefined for values the field cannot hold.
    return int16_t(std::clamp(float(v) * scale, -32768.0f, 32767.0f));
}

// Merge into a destination that draws from textures only: the source's own
// textures are copied, and its page entries follow their copies, scaled to
// the destination's size. The destination owns every entry afterwards.
static void AddFromSpriteTextures(CSprite& d, const CSprite& source)
{
    // A destination 64 wide and a source 32 wide give 2. A source without a size scales by 1,
    // which avoids dividing by zero.
    const float sx = source.width > 0 ? float(d.width) / float(source.width) : 1.0f;
    const float sy = source.height > 0 ? float(d.height) / float(source.height) : 1.0f;
    // Everything of the source is read before the destination changes (the
    // two may be one sprite).
    const std::vector<int32_t> sourceTextures(source.ownTextures, source.ownTextures + source.ownTextureCount);
    struct Entry {
        TPE fields;
        int32_t texture;
    };
    std::vector<Entry> sourcePages;
    for (int32_t i = 0; source.framePages && i < source.framePageCount; ++i) {
        if (!source.framePages[i]) continue;
        int32_t texture = -1;
        // Resolved now, while the source entry still exists. An entry without a texture is kept
        // with -1, so the number of frames stays right.
        if (!TexturePage_TextureOf(source.framePages[i], &texture)) texture = -1;
        sourcePages.push_back({*source.framePages[i], texture});
    }
    const int32_t sourceFrames = source.frameCount, sourceIndex = source.index;
    const float box[4] = {source.bboxLeft * sx, source.bboxRight * sx, source.bboxTop * sy, source.bboxBottom * sy};
    // Noted before frameCount grows: it later decides whether the boxes are joined or the source's
    // is taken alone.
    const bool hadFrames = d.frameCount > 0;

    std::vector<int32_t> copies;
    for (int32_t t : sourceTextures) copies.push_back(DuplicateTexture(t));
    // The copies go after the destination's own textures, and a copy that failed keeps its place
    // as -1, so positions still match sourceTextures.
    auto* textures = new int32_t[size_t(d.ownTextureCount) + copies.size()];
    for (int32_t i = 0; i < d.ownTextureCount; ++i) textures[i] = d.ownTextures[i];
    for (size_t i = 0; i < copies.size(); ++i) textures[size_t(d.ownTextureCount) + i] = copies[i];
    delete[] d.ownTextures;
    d.ownTextures = textures;
    d.ownTextureCount += int32_t(copies.size());

    std::vector<TPE*> pages;
    for (int32_t i = 0; d.framePages && i < d.framePageCount; ++i) {
        TPE* e = d.framePages[i];
        // The destination will delete all its entries from now on, so borrowed ones are replaced
        // by copies. Those it already owns just move to the new array.
        if (e && !d.ownsPages) {
            e = new TPE(*e);
            TexturePage_Register(e);
        }
        pages.push_back(e);
    }
    for (const Entry& from : sourcePages) {
        auto* e = new TPE(from.fields);
        e->xOffset = ScaledField(e->xOffset, sx);
        e->cropWidth = ScaledField(e->cropWidth, sx);
        e->yOffset = ScaledField(e->yOffset, sy);
        e->cropHeight = ScaledField(e->cropHeight, sy);
        // The position in the source's list picks the copy: if the entry draws from the source's
        // second texture, it gets copies[1]. A texture that the source does not own was not
        // copied, so that entry has no page.
        const auto at = std::find(sourceTextures.begin(), sourceTextures.end(), from.texture);
        if (from.texture < 0 || at == sourceTextures.end()) {
            QV_DEBUG_LOG("CSprite::AddFromSprite() Error duplicating TPE data for sprite %d\n", sourceIndex);
            e->page = -1;
        } else {
            e->page = int16_t(copies[size_t(at - sourceTextures.begin())]);
        }
        TexturePage_Register(e);
        pages.push_back(e);
    }
    delete[] d.framePages;
    d.framePages = new TPE*[pages.size()];
    std::copy(pages.begin(), pages.end(), d.framePages);
    // Both counts cover the whole array, because each entry, old or new, is now owned.
    d.framePageCount = int32_t(pages.size());
    d.ownedPageCount = d.framePageCount;
    d.ownsPages = 1;
    d.frameCount += sourceFrames;
    if (hadFrames) {
        d.bboxLeft = std::min(d.bboxLeft, box[0]);
        d.bboxRight = std::max(d.bboxRight, box[1]);
        d.bboxTop = std::min(d.bboxTop, box[2]);
        d.bboxBottom = std::max(d.bboxBottom, box[3]);
    } else {
        d.bboxLeft = box[0];
        d.bboxRight = box[1];
        d.bboxTop = box[2];
        d.bboxBottom = box[3];
    }
}

void CSprite::AddFromSprite(CSprite& source)
{
    if (frameCount <= 0) {
        width = source.width;
        height = source.height;
    }
    // Sprites from the game data are refused; Clear resets this mark, so loading a new image into
    // the slot lifts the refusal.
    if (fromGameData) {
        VM_Error("sprite_merge() requires the destination sprite to have been either duplicated or loaded dynamically");
        return;
    }
    // The destination decides the route: without bitmaps the merge works on textures and page
    // entries, otherwise on pixels.
    if (bitmapCount == 0) {
        AddFromSpriteTextures(*this, source);
        BuildMasksFromBitmaps();
        return;
    }
    // The source's frames are copied before anything changes, so a sprite
    // merged with itself reads its frames as they were.
    std::vector<CBitmap32*> add;
    // A source frame without a bitmap is generated from what it draws with. Sizes may differ here,
    // because AppendBitmaps resizes each frame.
    for (int32_t i = 0; i < source.frameCount; ++i) {
        if (i < source.bitmapCount && source.bitmaps[i]) add.push_back(new CBitmap32(*source.bitmaps[i]));
        else add.push_back(source.GenerateBitmapDataForFrame(i));
    }
    // The empty slots go in front of the copies so that the source starts right after the old
    // frames: with 3 frames but 2 bitmaps, one null fills index 2 and the source begins at 3.
    for (int32_t i = bitmapCount; i < frameCount; ++i) add.insert(add.begin() + (i - bitmapCount), nullptr);
    AppendBitmaps(*this, add);
    frameCount = bitmapCount;
    FreeTextures();
    if (framePages && !ownsPages) {
        InitTPE();
        ComputeBoundingBox();
    } else {
        InitTexture(false, false);
        InitTPE();
        ComputeBoundingBox();
    }
    BuildMasksFromBitmaps();
}

void CSprite::SetAlphaFromSprite(const CSprite& source)
{
    // Returns before the modulo below, which would otherwise divide by zero.
    if (source.frameCount <= 0) return;
    if (framePages && !ownsPages) {
        VM_Error("sprite_set_alpha_from_sprite() requires the destination sprite to have been duplicated");
        return;
    }
    if (source.framePages && !source.ownsPages) {
        VM_Error("sprite_set_alpha_from_sprite() requires the source sprite to have been duplicated");
        return;
    }
    // Frames kept only on a texture (sprite_add_ext) have no pixels here:
    // rebuilding the texture from them would lose the image.
    auto hasPixels = [](const CSprite& sp) {
        // Checked for all frames before any pixel changes, so the call either works on complete
        // sprites or does nothing.
        if (sp.bitmapCount < sp.frameCount) return false;
        for (int32_t i = 0; i < sp.frameCount; ++i)
            if (!sp.bitmaps[i] || !sp.bitmaps[i]->valid || !sp.bitmaps[i]->pixels) return false;
        return true;
    };
    if (!hasPixels(*this) || !hasPixels(source)) {
        QV_DEBUG_LOG("sprite_set_alpha_from_sprite() - sprite %d holds no pixels to change, nothing done\n",
                     hasPixels(*this) ? source.index : index);
        return;
    }
    for (int32_t i = 0; i < frameCount && i < bitmapCount; ++i) {
        CBitmap32* d = bitmaps[i];
        // The source's frames repeat when it has fewer: with 3 of them, frame 5 takes its alpha
        // from frame 2.
        const int32_t j = i % source.frameCount;
        const CBitmap32* s = j < source.bitmapCount ? source.bitmaps[j] : nullptr;
        if (!d || !d->valid || !d->pixels || !s || !s->valid || !s->pixels) continue;
        // Only the area both frames cover is changed; pixels outside it keep their alpha.
        const int32_t w = std::min(d->width, s->width), h = std::min(d->height, s->height);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const uint32_t sp = s->pixels[int64_t(y) * s->width + x];
                uint32_t& dp = d->pixels[int64_t(y) * d->width + x];
                // The mean of the three colour channels acts as the new alpha, and the source's
                // own alpha is ignored. Channels 90, 120 and 150 give 120, so an alpha of 255
                // drops to 120 while one of 80 stays: opacity is never raised.
                const uint32_t grey = ((sp & 0xFF) + (sp >> 8 & 0xFF) + (sp >> 16 & 0xFF)) / 3;
                const uint32_t alpha = std::min(dp >> 24, grey);
                dp = (dp & 0x00FFFFFFu) | alpha << 24;
            }
    }
    // The bitmaps were changed in place, so the textures are made again from them, followed by the
    // page entries that refer to those textures.
    InitTexture(false, false);
    InitTPE();
}
