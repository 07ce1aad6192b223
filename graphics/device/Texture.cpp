/*
 * Keeps one record per texture and builds its device objects from that record on demand. A record
 * gets its content from an image blob, from a CPU pixel buffer, or from nothing when it is a
 * render target. SetupD3DTexture turns the content into device textures, and
 * GR_Texture_EnsureUploaded decides when that has to happen or be redone. Flushing drops the
 * device objects but keeps the record, so a later use can build them again. Render targets live in
 * a small stack of entries whose top is turned into device bindings by GR_D3D_ApplyRenderTargets.
 * Records sit on one global list, and device teardown walks it.
 */
#include "graphics/device/Texture.h"

#include <algorithm>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/device/Display.h"
#include "graphics/device/Graphics.h"
#include "graphics/images/ImageReaders.h"
#include "graphics/device/Surface.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/device/VertexBatcher.h"
#include "vm/Error.h"

using namespace host;

Texture* g_WhiteTexture = nullptr;
Texture* g_FrameTextureRecord = nullptr;
int32_t GR_D3D_AntiAliasLevel = 0;
// Entries 0 to g_RenderTargetIndex are live. Popping leaves the old contents above the index, so
// code that asks whether a texture is bound must stop at the index.
RenderTargetEntry g_RenderTargets[kRenderTargetEntries] = {};
int32_t g_RenderTargetIndex = 0;

namespace {

// Head of the list linked through Texture::next. GR_Texture_InitRecord adds to it and
// GR_Texture_Delete unlinks from it.
Texture* g_AllRecords = nullptr;
// Half-open range of blob memory that the records do not own. GR_Texture_Delete frees a blob only
// when it lies outside this range.
const uint8_t* g_StaticBegin = nullptr;
const uint8_t* g_StaticEnd = nullptr;

// Assembles the value byte by byte in little-endian order, so the pointer needs no alignment:
// bytes 7C 00 00 00 give 124.
uint32_t Rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool IsStaticBlob(const uint8_t* p)
{
    return g_StaticBegin && p >= g_StaticBegin && p < g_StaticEnd;
}

// Bytes of a DDS mip chain of `levels` levels, 0 when it is over the limit.
uint64_t ChainBytes(int32_t kind, int32_t w, int32_t h, int32_t levels)
{
    // For kind 5 at 8 x 8 with 4 levels the sum is 64 + 16 + 16 + 16 = 112, because a level
    // smaller than a block still takes a whole 16-byte block.
    uint64_t total = 0;
    for (int32_t i = 0; i < levels; ++i) {
        total += GR_Texture_LevelBytes(kind, w, h);
        // Tested after every level, so a huge level count taken from a file ends the loop once the
        // limit is passed.
        if (total > kMaxTextureBytes) return 0;
        // Each level halves, rounding down, as the device sizes its levels.
        w = std::max(w / 2, 1);
        h = std::max(h / 2, 1);
    }
    return total;
}

// Box filter for pixels of four 8-bit channels. It must not be given a 1 x 1 source, since each
// branch reads a neighbour along at least one axis. An odd last row or column is dropped: a width
// of 5 gives 2, made from columns 0 to 3.
void AverageLevel(const uint8_t* src, int32_t sw, int32_t sh, uint8_t* dst, int32_t dw, int32_t dh)
{
    for (int32_t y = 0; y < dh; ++y)
        for (int32_t x = 0; x < dw; ++x)
            for (int c = 0; c < 4; ++c) {
                unsigned v;
                // With a single source row there is no row below to average, so only the
                // horizontal pair is used; the next branch does the same for a single column.
                if (sh == 1)
                    v = (src[(2 * x) * 4 + c] + src[(2 * x + 1) * 4 + c]) / 2;
                else if (sw == 1)
                    v = (src[(2 * y) * 4 + c] + src[(2 * y + 1) * 4 + c]) / 2;
                else {
                    const uint8_t* a = src + (size_t(2 * y) * sw + 2 * x) * 4 + c;
                    const uint8_t* b = a + size_t(sw) * 4;
                    // The division truncates: 10, 20, 30 and 41 add up to 101 and give 25.
                    v = (a[0] + a[4] + b[0] + b[4]) / 4;
                }
                dst[(size_t(y) * dw + x) * 4 + c] = uint8_t(v);
            }
}

void UploadLevel(GpuDevice* dev, GpuTexture tex, uint32_t level, int32_t kind, int32_t w, int32_t h,
                 const uint8_t* data)
{
    // The pitch has to come from GR_Texture_LevelBytes, because for block kinds it spans a row of
    // blocks and not a row of pixels.
    uint64_t pitch = 0;
    GR_Texture_LevelBytes(kind, w, h, &pitch);
    dev->UpdateTexture(tex, level, nullptr, GpuSubresourceData{data, uint32_t(pitch)});
}

void ReleaseObjects(Texture* r)
{
    // Without a device the handles are dropped unreleased and only the CPU-side structure is
    // deleted. Clearing r->objects is what makes later code see the texture as not uploaded.
    D3DTextureObjects* o = r->objects;
    if (!o) return;
    if (GpuDevice* dev = Gpu_Device()) {
        if (o->texture) dev->Release(o->texture);
        if (o->multisampled) dev->Release(o->multisampled);
    }
    delete o;
    r->objects = nullptr;
}

void LogResidency(Texture* r, const char* what)
{
    // Records without an id skip both the log and the group update below.
    if (r->id < 0) return;
    if (g_TextureDebugLevel > 0) {
        if (const TextureGroup* g = TextureGroup_FindByTexture(r->id))
            QV_LOG("Texture %s - Group: \"%s\", Texture ID: %d, Width: %d, Height %d\n", what, g->name ? g->name : "",
                   r->id, r->width, r->height);
        else if (g_TextureDebugLevel > 1)
            QV_LOG("Texture %s - Group: None, Texture ID: %d, Width: %d, Height %d\n", what, r->id, r->width, r->height);
    }
    // Residency changes the group's fetched state.
    if (const TextureEntry* e = GR_Texture_Entry(r->id); e && e->record == r) TextureGroup_UpdateStatus(e->group);
}

bool SampleCountUsable(uint32_t level)
{
    GpuDevice* dev = Gpu_Device();
    // Bit n of the mask stands for n samples, so level 4 tests bit 4. Levels 0 and 1 mean no
    // multisampling, and a negative setting cast to unsigned fails the upper bound.
    return dev && level > 1 && level <= 16 && (dev->MultisampleMask() >> level & 1u);
}

} // namespace

// The unit is a 4 x 4 block for the kinds GR_Texture_IsBlockKind accepts and a single pixel for
// the others. The two functions must agree, or every size derived from them is wrong.
int32_t GR_Texture_UnitBytes(int32_t kind)
{
    switch (kind) {
    case 1: case 2: return 8;
    case 3: case 4: case 5: case 16: return 16;
    case 6: case 8: case 10: return 4;
    case 9: case 11: case 13: return 2;
    case 12: return 1;
    case 14: return 8;
    case 15: return 16;
    default: return 1;
    }
}

bool GR_Texture_IsBlockKind(int32_t kind) { return (kind >= 1 && kind <= 5) || kind == 16; }

GpuFormat GR_Texture_DXGIFormat(int32_t kind)
{
    switch (kind) {
    case 1: case 2: return GpuFormat::BC1;
    case 3: case 4: return GpuFormat::BC2;
    case 5: return GpuFormat::BC3;
    case 6: return GpuFormat::RGBA8;
    case 8: return GpuFormat::D24S8;
    case 9: return GpuFormat::R16F;
    case 10: return GpuFormat::R32F;
    case 11: return GpuFormat::RGBA4;
    case 12: return GpuFormat::R8;
    case 13: return GpuFormat::RG8;
    case 14: return GpuFormat::RGBA16F;
    case 15: return GpuFormat::RGBA32F;
    case 16: return GpuFormat::BC7;
    default: return GpuFormat::Unknown;
    }
}

// Kind 1 at 10 x 6 has 3 x 2 blocks, so the pitch is 24 and the result 48; kind 6 at the same size
// has a pitch of 40 and a result of 240. The 64-bit arguments keep the rounding up by 3 from
// overflowing for sizes near the int32_t limit.
uint64_t GR_Texture_LevelBytes(int32_t kind, int64_t w, int64_t h, uint64_t* rowPitch)
{
    if (w < 0 || h < 0) {
        if (rowPitch) *rowPitch = 0;
        return 0;
    }
    const uint64_t b = uint64_t(GR_Texture_UnitBytes(kind));
    uint64_t pitch, rows;
    if (GR_Texture_IsBlockKind(kind)) {
        pitch = uint64_t((w + 3) / 4) * b;
        rows = uint64_t((h + 3) / 4);
    } else {
        pitch = uint64_t(w) * b;
        rows = uint64_t(h);
    }
    if (rowPitch) *rowPitch = pitch;
    return pitch * rows;
}

int32_t GR_Texture_MaxDimension()
{
    GpuDevice* dev = Gpu_Device();
    return dev ? int32_t(dev->MaxTextureDimension()) : 16384;
}

void GR_Texture_SetStaticDataRange(const void* begin, const void* end)
{
    g_StaticBegin = static_cast<const uint8_t*>(begin);
    g_StaticEnd = static_cast<const uint8_t*>(end);
}

Texture* GR_Texture_FirstRecord() { return g_AllRecords; }

// Call this once per record: linking a record that is already the head would make it point to
// itself and the list endless. It also clears the flags, so callers set theirs afterwards.
void GR_Texture_InitRecord(Texture* r, int32_t width, int32_t height, int32_t mipLevels)
{
    r->width = width;
    r->height = height;
    r->mipLevels = mipLevels;
    r->id = -1;
    r->sampleCount = 1;
    r->flags = 0;
    r->objects = nullptr;
    r->next = g_AllRecords;
    g_AllRecords = r;
}

// Returns null for a negative size or one over the byte limit, and a valid 0 x 0 record without a
// buffer when either side is zero. When both the target and depth bits are given, target wins.
Texture* GR_Texture_CreateRecord(int32_t width, int32_t height, int32_t mipLevels, uint32_t creationFlags,
                                 int32_t kind)
{
    if (width < 0 || height < 0) return nullptr;
    const bool target = creationFlags & kTexCreateRenderTarget;
    const bool depth = !target && (creationFlags & kTexCreateDepth);
    if (width != 0 && height != 0) {
        if (target || (creationFlags & kTexCreateDepth)) {
            mipLevels = 0;
        } else {
            const int32_t maxDim = GR_Texture_MaxDimension();
            // Oversized plain textures are clamped and not refused, so the record can be smaller
            // than asked for. Callers must read the size back from it.
            width = std::min(width, maxDim);
            height = std::min(height, maxDim);
        }
    }
    uint64_t bytes = 0;
    if (width != 0 && height != 0 && !target && !depth) {
        bytes = GR_Texture_LevelBytes(kind, width, height);
        if (bytes > kMaxTextureBytes) {
            QV_LOG("Texture of %d x %d is too large (%llu bytes)\n", width, height, (unsigned long long)bytes);
            return nullptr;
        }
    }
    auto* r = new Texture{};
    r->kind = kind;
    if (width == 0 || height == 0) {
        GR_Texture_InitRecord(r, 0, 0, mipLevels);
        return r;
    }
    GR_Texture_InitRecord(r, width, height, mipLevels);
    if (!target) {
        if (depth)
            r->flags |= kTexDepth;
        else {
            // The buffer starts uninitialised and the caller has to fill it. Render targets get
            // none, and the missing pixels are what later tells SetupD3DTexture to make a render
            // target.
            r->cpuBuffer = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(bytes ? bytes : 1));
            r->pixels = r->cpuBuffer;
        }
    }
    if (creationFlags & kTexCreateMipsAllowed) r->flags |= kTexMipsAllowed;
    if (creationFlags & kTexCreateKeepResident) r->flags |= kTexKeepResident;
    return r;
}

// Picks the format from the leading bytes and takes only the size and kind; pixels are decoded
// later in SetupD3DTexture. The record keeps the blob pointer without copying, so the blob must
// outlive it, and GR_Texture_Delete will free it unless it is static. On a null return the blob
// stays with the caller.
Texture* GR_Texture_DecodeImage(const uint8_t* blob, uint32_t size, ImageInfo* info, bool scale)
{
    if (!blob || size < 4) return nullptr;
    int32_t kind = 6, bits = 32, w = 1, h = 1, mips = 0;
    bool unreadable = false;
    uint32_t extraFlags = scale ? 0u : uint32_t(kTexKeepFullSize);
    // A recognised but broken image still yields a 1 x 1 record, and its blobUnreadable flag keeps
    // SetupD3DTexture from touching the data.
    auto fail = [&] {
        QV_LOG("an error occured");
        unreadable = true;
        w = h = 1;
    };
    if (!memcmp(blob, "RAW ", 4)) {
        if (size < 16) {
            fail();
        } else {
            w = int32_t(Rd32(blob + 4));
            h = int32_t(Rd32(blob + 8));
            if (Rd32(blob + 12) == 1) kind = 11, bits = 16;
            const uint64_t need = GR_Texture_LevelBytes(kind, w, h);
            // A negative side makes the computed size 0, which would pass the other tests, so it
            // is checked on its own. The subtraction cannot wrap because size is at least 16 here.
            if (w < 0 || h < 0 || need > kMaxTextureBytes || need > uint64_t(size) - 16) {
                kind = 6, bits = 32;
                fail();
            }
        }
    } else if (!memcmp(blob, "GIF8", 4)) {
        if (!Image_ReadGIFHeader(blob, size, &w, &h)) fail();
    } else if (blob[0] == 0x89 && !memcmp(blob + 1, "PNG", 3)) {
        if (!ReadPNG_Local(blob, size, &w, &h)) fail();
    } else if (!memcmp(blob, "fioq", 4) || !memcmp(blob, "2zoq", 4)) {
        if (size < 8) fail();
        else w = Rd16(blob + 4), h = Rd16(blob + 6);
    } else if (blob[0] == 0xFF && blob[1] == 0xD8 && blob[2] == 0xFF) {
        if (!Image_ReadJPEGHeader(blob, size, &w, &h)) fail();
    } else if (!memcmp(blob, "DDS ", 4)) {
        // The DDS header must state its own size of 124, a pixel format size of 32 and flags
        // saying that only a four-character code describes the format. Pixel data follows at 4 +
        // 124 = 128.
        if (size < 128 || Rd32(blob + 4) != 124 || Rd32(blob + 76) != 32 || Rd32(blob + 80) != 4) {
            fail();
            kind = 0;
        } else {
            h = int32_t(Rd32(blob + 12));
            w = int32_t(Rd32(blob + 16));
            mips = int32_t(Rd32(blob + 28));
            const uint32_t code = Rd32(blob + 84);
            uint32_t header = 128;
            if (!memcmp(blob + 84, "DXT5", 4))
                kind = 5;
            else if (!memcmp(blob + 84, "DX10", 4)) {
                // A DX10 code adds a 20-byte extension, moving the pixels to 148. Its first field
                // is the DXGI format, where 98 is BC7.
                header = 148;
                kind = (size >= 132 && Rd32(blob + 128) == 98) ? 16 : 6;
            } else if (code == 0xFFFFFFFFu)
                kind = 17;
            else
                kind = 0;   // not a format this engine reads: 1 x 1 without a kind
            bits = kind == 6 ? 32 : 16;
            if (kind == 0) {
                w = h = 1, mips = 0;
            } else if (kind != 17) {
                // A level count of 0 in the header still means one level of pixels. A zero chain
                // means the limit was passed, and size is compared with header first so that the
                // subtraction cannot wrap.
                const uint64_t chain = ChainBytes(kind, w, h, std::max(mips, 1));
                if (w < 0 || h < 0 || size < header || chain == 0 || chain > uint64_t(size) - header) {
                    fail();
                    mips = 0;
                }
            }
            if (!unreadable && mips > 1) extraFlags |= kTexOwnMipChain;
            else if (mips < 0) mips = 0;
        }
    } else {
        return nullptr;
    }
    auto* r = new Texture{};
    r->kind = kind;
    // The level count is kept only for a chain stored in the file. In other records a positive
    // mipLevels would limit how many levels SetupD3DTexture generates.
    GR_Texture_InitRecord(r, w, h, (extraFlags & kTexOwnMipChain) ? mips : 0);
    // Added after GR_Texture_InitRecord, which sets the flags to 0.
    r->flags |= extraFlags;
    r->blob = blob;
    r->blobSize = size;
    r->blobUnreadable = unreadable;
    if (info) *info = ImageInfo{r->width, r->height, bits, r->mipLevels, kind};
    return r;
}

Texture* GR_Texture_CreateFromRaw(const uint8_t* pixels, uint64_t size, int32_t width, int32_t height,
                                  ImageInfo* info, int32_t kind, uint32_t creationFlags)
{
    const int32_t maxDim = GR_Texture_MaxDimension();
    // Filled before the record is created, so the caller gets the clamped size even when creation
    // fails.
    if (info)
        *info = ImageInfo{std::min(width, maxDim), std::min(height, maxDim), GR_Texture_UnitBytes(kind) * 8, 0,
                          kind};
    Texture* r = GR_Texture_CreateRecord(width, height, 0, creationFlags, kind);
    if (!r) return nullptr;
    if (creationFlags & kTexCreateRawCopy) {
        if (r->cpuBuffer) {
            const uint64_t cap = GR_Texture_LevelBytes(kind, r->width, r->height);
            // Bounded by both sides: no more than the source holds and no more than the buffer
            // takes.
            memcpy(r->cpuBuffer, pixels, std::min(size, cap));
        }
    } else {
        Graphics::CopySurface(r, width, height, pixels, size, kind);
    }
    return r;
}

// Copies the overlap of source and texture into the CPU buffer. A smaller source also has its last
// column and row repeated once: 3 x 3 pixels in an 8 x 8 texture also fill column 3 and row 3, so
// linear filtering at the edge meets the same colour and not unset memory. An empty size on either
// side counts as success.
bool Graphics::CopySurface(Texture* r, int32_t w, int32_t h, const void* pixels, uint64_t size, int32_t kind)
{
    const int32_t W = r->width, H = r->height;
    if (W <= 0 || H <= 0 || w <= 0 || h <= 0) return true;
    if (kind != r->kind) {
        QV_LOG("Graphics::CopySurface - source buffer does not match format of destination texture\n");
        return false;
    }
    const uint64_t b = uint64_t(GR_Texture_UnitBytes(kind));
    const int32_t n = std::min(H, h);
    // Only the rows that will be copied are required, but each at the full source width, since the
    // source stride is w pixels even when the texture is narrower.
    if (size < b * uint64_t(n) * uint64_t(w)) {
        QV_LOG("Graphics::CopySurface - source buffer does not have enough data for specified width/height\n");
        return false;
    }
    if (!r->cpuBuffer) return false;
    const auto* src = static_cast<const uint8_t*>(pixels);
    const uint64_t dp = uint64_t(W) * b, sp = uint64_t(w) * b;
    const uint64_t rowBytes = uint64_t(std::min(W, w)) * b;
    for (int32_t y = 0; y < n; ++y) memcpy(r->cpuBuffer + y * dp, src + y * sp, rowBytes);
    if (w < W)
        for (int32_t y = 0; y < n; ++y)
            memcpy(r->cpuBuffer + y * dp + uint64_t(w) * b, r->cpuBuffer + y * dp + uint64_t(w - 1) * b, b);
    if (h < H) {
        memcpy(r->cpuBuffer + uint64_t(h) * dp, r->cpuBuffer + uint64_t(h - 1) * dp, rowBytes);
        // The corner pixel needs its own copy, because rowBytes covers only the source width.
        if (w < W)
            memcpy(r->cpuBuffer + uint64_t(h) * dp + uint64_t(w) * b,
                   r->cpuBuffer + uint64_t(h - 1) * dp + uint64_t(w - 1) * b, b);
    }
    // Without device objects nothing is sent here; the next SetupD3DTexture uploads the whole
    // buffer.
    if (r->objects && r->objects->texture)
        if (GpuDevice* dev = Gpu_Device())
            dev->UpdateTexture(r->objects->texture, 0, nullptr, GpuSubresourceData{r->cpuBuffer, uint32_t(dp)});
    return true;
}

// Sends a changed part of the CPU buffer to level 0. It returns false only when there is no CPU
// buffer; a texture not yet on the device returns true, as its later setup reads the buffer
// anyway.
bool GR_Texture_UploadRectFromCPU(Texture* r, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!r || !r->cpuBuffer) return false;
    if (!r->objects) return true;
    // Clipping in 64 bits keeps x + w from overflowing. With x = -2 and w = 5 the columns sent are
    // 0 to 2.
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(x) + w, r->width), y1 = std::min<int64_t>(int64_t(y) + h, r->height);
    if (x1 <= x0 || y1 <= y0) return true;
    GpuDevice* dev = Gpu_Device();
    if (!dev || GR_Texture_IsBlockKind(r->kind)) return true;
    const uint64_t b = uint64_t(GR_Texture_UnitBytes(r->kind));
    const uint64_t cw = uint64_t(x1 - x0), ch = uint64_t(y1 - y0);
    auto* tmp = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(cw * ch * b));
    // The rectangle is packed without gaps, so its pitch is cw * b and not the pitch of the full
    // texture.
    for (uint64_t row = 0; row < ch; ++row)
        memcpy(tmp + row * cw * b, r->cpuBuffer + ((uint64_t(y0) + row) * uint64_t(r->width) + uint64_t(x0)) * b, cw * b);
    GpuRect box{int32_t(x0), int32_t(y0), int32_t(x1), int32_t(y1)};
    dev->UpdateTexture(r->objects->texture, 0, &box, GpuSubresourceData{tmp, uint32_t(cw * b)});
    MemoryManager::Free(tmp);
    return true;
}

void GR_Texture_MarkResident(Texture* r)
{
    // The early return keeps the log line and group update to one per stay on the device.
    if (r->flags & kTexResident) return;
    r->flags |= kTexResident;
    LogResidency(r, "unpacked");
}

// Builds fresh device objects. Any earlier ones must be flushed first, because r->objects is
// simply overwritten. The source is r->pixels for a record without a blob, then the given pixels,
// then the decoded blob. mipMode 1 asks for levels if the texture is mip capable, 2 if its flags
// allow them, and other values ask for none. On failure r->objects stays unset.
void SetupD3DTexture(Texture* r, int mipMode, const uint8_t* given, int32_t gw, int32_t gh)
{
    GpuDevice* dev = Gpu_Device();
    if (!r || !dev) return;
    r->flags &= ~kTexHasMips;
    const uint8_t* src = nullptr;
    uint8_t* decoded = nullptr;
    bool sharedPng = false;   // decoded belongs to the shared PNG reader
    uint64_t srcBytes = 0;    // bytes available at src (blob sources)
    int32_t w = r->width, h = r->height;
    if (!r->blob) {
        src = r->pixels;
    } else if (given) {
        src = given, w = gw, h = gh;
        srcBytes = ~0ull;
    } else {
        if (r->blobUnreadable) return;
        const uint8_t* b = r->blob;
        if (!memcmp(b, "RAW ", 4)) {
            src = b + 16;
            w = int32_t(Rd32(b + 4)), h = int32_t(Rd32(b + 8));
            srcBytes = r->blobSize - 16;
        } else if (!memcmp(b, "DDS ", 4)) {
            const uint32_t header = memcmp(b + 84, "DX10", 4) ? 128 : 148;
            // DecodeImage checked the whole chain against the blob size.
            src = b + header;
            srcBytes = r->blobSize - header;
        } else {
            if (!memcmp(b, "GIF8", 4)) decoded = ReadGIF(b, r->blobSize, &w, &h);
            else if (b[0] == 0x89) {
                decoded = ReadPNG_Shared(b, r->blobSize, &w, &h, !(r->flags & kTexKeepFullSize));
                sharedPng = true;
            }
            else if (b[0] == 0xFF) {
                // Uploads happen in whatever event first draws the page: a
                // broken image fails this texture, not the event.
                char why[256];
                decoded = ReadJPEG_Quiet(b, r->blobSize, &w, &h, why, sizeof why);
                if (!decoded) {
                    QV_LOG("Texture image could not be decoded (JPEG: %s)\n", why[0] ? why : "no image");
                    // Remembered so that later draws return early instead of decoding and logging
                    // the same image again.
                    r->blobUnreadable = true;
                }
            }
            else decoded = ReadQOIF(b, r->blobSize, &w, &h);
            if (!decoded) {
                // The shared reader is released even when it produced no image.
                if (sharedPng) ReadPNG_FreeShared();
                return;
            }
            src = decoded;
            srcBytes = ~0ull;
        }
    }
    (void)srcBytes;
    // Each return from here on has to call this. PNG pixels go back to their reader, the other
    // decoded images to the memory manager, and pixels read straight from the record or blob are
    // not freed.
    auto freeDecoded = [&] {
        if (sharedPng) ReadPNG_FreeShared();
        else if (decoded) MemoryManager::Free(decoded);
    };
    if (w > kMaxSetupDimension || h > kMaxSetupDimension) {
        char text[256];
        snprintf(text, sizeof text,
                 "Attempting to create a texture of size %d x %d in SetupD3DTexture, this is bigger than the "
                 "maximum allowable dimension (%d)\n",
                 r->width, r->height, kMaxSetupDimension);
        ShowMessageBox(text);
        freeDecoded();
        return;
    }
    const bool depth = r->flags & kTexDepth;
    const GpuFormat format = depth ? GpuFormat::D24S8 : GR_Texture_DXGIFormat(r->kind);
    auto* o = new D3DTextureObjects{};
    GpuTextureDesc desc;
    desc.width = uint32_t(std::max(w, 0));
    desc.height = uint32_t(std::max(h, 0));
    desc.mipLevels = 1;
    desc.format = format;
    desc.sampleCount = 1;
    desc.bind = kGpuBindShaderResource;
    // Set only for four-byte pixels with data to shrink, which is the layout AverageLevel works
    // on.
    if (format == GpuFormat::RGBA8 && src) r->flags |= kTexMipCapable;

    uint32_t levels = 1;
    if (((r->flags & kTexMipCapable) && mipMode == 1) || (mipMode == 2 && (r->flags & kTexMipsAllowed))) {
        // Counts halvings of the longer side: 256 x 64 takes 8, giving 9 levels. A positive
        // mipLevels counts the levels below the base here, so 2 limits the result to 3.
        uint32_t m = uint32_t(std::max(w, h));
        while (m > 1) m /= 2, ++levels;
        if (r->mipLevels > 0) levels = std::min(levels, uint32_t(r->mipLevels) + 1);
    }
    // For a chain from the file mipLevels includes the base level, so nothing is added, and the
    // chain is used whole whatever mipMode says.
    if (r->flags & kTexOwnMipChain) levels = uint32_t(std::max(r->mipLevels, 1));
    desc.mipLevels = levels;

    GpuResult res = kGpuOk;
    if (depth) {
        desc.bind = kGpuBindDepthStencil | kGpuBindShaderResource;
        // A depth texture is itself created multisampled, unlike a colour target, which gets a
        // second texture to resolve into.
        if (SampleCountUsable(uint32_t(GR_D3D_AntiAliasLevel))) {
            desc.sampleCount = uint32_t(GR_D3D_AntiAliasLevel);
            r->sampleCount = GR_D3D_AntiAliasLevel;
            o->flags |= kTexObjMultisampled;
        }
        res = dev->CreateTexture2D(desc, nullptr, &o->texture);
        o->depthView = true;
    } else {
        // No pixels at all means the texture will be drawn into.
        const bool target = !src;
        if (target) {
            if (SampleCountUsable(uint32_t(GR_D3D_AntiAliasLevel))) {
                // Drawing goes to the multisampled texture, while o->texture stays single-sampled
                // for shaders and is filled by the resolve in GR_Texture_EnsureUploaded. Without
                // multisampling one texture serves both purposes and needs both bind flags.
                GpuTextureDesc ms = desc;
                ms.bind = kGpuBindRenderTarget;
                ms.sampleCount = uint32_t(GR_D3D_AntiAliasLevel);
                r->sampleCount = GR_D3D_AntiAliasLevel;
                res = dev->CreateTexture2D(ms, nullptr, &o->multisampled);
                o->flags |= kTexObjMultisampled;
            } else {
                desc.bind = kGpuBindShaderResource | kGpuBindRenderTarget;
            }
            o->renderTarget = true;
        }
        if (src && GR_Texture_IsBlockKind(r->kind)) {
            // Block formats are given whole at creation, every level at once.
            GpuSubresourceData initial[16] = {};
            const uint8_t* p = src;
            int32_t lw = w, lh = h;
            for (uint32_t level = 0; level < levels && level < 16; ++level) {
                uint64_t pitch = 0;
                const uint64_t bytes = GR_Texture_LevelBytes(r->kind, lw, lh, &pitch);
                initial[level] = GpuSubresourceData{p, uint32_t(pitch)};
                p += bytes;
                lw = std::max(lw / 2, 1);
                lh = std::max(lh / 2, 1);
            }
            // The array above holds 16 levels, so a longer chain is cut and the description must
            // say the same number.
            if (levels > 16) desc.mipLevels = levels = 16;
            res = dev->CreateTexture2D(desc, initial, &o->texture);
            if (levels > 1) r->flags |= kTexHasMips;
        } else if (!GpuFailed(res)) {
            res = dev->CreateTexture2D(desc, nullptr, &o->texture);
        }
        if (!GpuFailed(res) && src && !GR_Texture_IsBlockKind(r->kind)) {
            UploadLevel(dev, o->texture, 0, r->kind, w, h, src);
            if (levels > 1 && (r->flags & kTexOwnMipChain)) {
                const uint8_t* p = src + GR_Texture_LevelBytes(r->kind, w, h);
                int32_t lw = w, lh = h;
                for (uint32_t level = 1; level < levels; ++level) {
                    lw = std::max(lw / 2, 1);
                    lh = std::max(lh / 2, 1);
                    UploadLevel(dev, o->texture, level, r->kind, lw, lh, p);
                    p += GR_Texture_LevelBytes(r->kind, lw, lh);
                }
                r->flags |= kTexHasMips;
            } else if (levels > 1) {
                const int32_t hw = std::max(w / 2, 1), hh = std::max(h / 2, 1);
                // Each level is averaged from the one before, so two scratch buffers take turns
                // and source and destination never overlap. For 64 x 32, a holds 32 x 16 and b 16
                // x 8; level 3 is read from b and fits in a, as later levels only shrink.
                auto* a = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(uint64_t(hw) * hh * 4));
                auto* b = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(uint64_t(std::max(hw / 2, 1)) * std::max(hh / 2, 1) * 4));
                const uint8_t* cur = src;
                int32_t cw = w, ch = h;
                for (uint32_t level = 1; level < levels; ++level) {
                    const int32_t nw = std::max(cw / 2, 1), nh = std::max(ch / 2, 1);
                    uint8_t* dst = (level & 1) ? a : b;
                    AverageLevel(cur, cw, ch, dst, nw, nh);
                    UploadLevel(dev, o->texture, level, r->kind, nw, nh, dst);
                    cur = dst, cw = nw, ch = nh;
                    if (nw == 1 && nh == 1) break;
                }
                MemoryManager::Free(a);
                MemoryManager::Free(b);
                r->flags |= kTexHasMips;
            }
        }
    }
    if (GpuFailed(res)) {
        GR_CHECK(res, "GR_D3D_Device->CreateTexture2D");
        if (o->texture) dev->Release(o->texture);
        if (o->multisampled) dev->Release(o->multisampled);
        delete o;
        // Since r->objects was never set, the next GR_Texture_EnsureUploaded will try again.
        r->flags &= ~kTexHasMips;
        freeDecoded();
        return;
    }
    o->desc = desc;
    r->objects = o;
    freeDecoded();
    GR_Texture_MarkResident(r);
}

// Mode 0 wants a texture without mips, mode 1 wants them where the texture is capable, and mode 2
// wants them exactly where they are allowed, leaving a chain from the file alone. A mismatch
// rebuilds the objects. Any other mode, such as -1, accepts what is there.
void GR_Texture_EnsureUploaded(Texture* r, bool resolve, int mode, const uint8_t* pixels, int32_t w, int32_t h)
{
    if (!r) return;
    const uint32_t f = r->flags;
    const bool again = !r->objects || (mode == 0 && (f & kTexHasMips)) ||
                       (mode == 1 && (f & kTexMipCapable) && !(f & kTexHasMips)) ||
                       (mode == 2 && (((f & kTexMipsAllowed) && !(f & kTexHasMips)) ||
                                      ((f & kTexHasMips) && !(f & (kTexMipsAllowed | kTexOwnMipChain)))));
    if (again) {
        if (r->objects) GR_Texture_Flush(r);
        SetupD3DTexture(r, mode, pixels, w, h);
    }
    // The pending bit is set when GR_D3D_ApplyRenderTargets binds the multisampled texture, so a
    // target not bound since its last resolve is not resolved again.
    if (resolve && r->objects && (r->objects->flags & kTexObjMultisampled) &&
        (r->objects->flags & kTexObjResolvePending)) {
        if (GpuDevice* dev = Gpu_Device()) dev->ResolveTexture(r->objects->texture, r->objects->multisampled);
        r->objects->flags &= ~kTexObjResolvePending;
    }
}

// The blob and CPU buffer survive, so ordinary textures can be rebuilt. A render target has
// neither, and its contents are lost.
void GR_Texture_Flush(Texture* r)
{
    if (!r || !r->objects) return;
    if (r->flags & kTexResident) {
        r->flags &= ~kTexResident;
        LogResidency(r, "flushed");
    }
    ReleaseObjects(r);
}

void GR_D3D_ForgetRenderTarget(Texture* r)
{
    // Covers the entries above the current index as well, so no stale pointer remains anywhere in
    // the array.
    for (auto& e : g_RenderTargets) {
        for (auto& c : e.colour)
            if (c == r) c = nullptr;
        if (e.depth == r) e.depth = nullptr;
    }
}

void GR_Texture_UnbindAndFlush(Texture* r)
{
    if (!r) return;
    GR_D3D_ForgetBatchTexture(r);
    GR_D3D_ForgetRenderTarget(r);
    GR_Texture_Flush(r);
}

// Returns false and leaves the record alive when it is a colour target of any live stack entry,
// pushed ones included. The frame texture is exempt, and a texture bound only as depth is quietly
// unbound.
bool GR_Texture_Delete(Texture* r)
{
    if (!r) return true;
    RenderStateManager::ForgetTexture(r);
    GR_D3D_ForgetBatchTexture(r);
    // Entries above the top are left-overs of popped targets, not bindings.
    if (r != g_FrameTextureRecord)
        for (int i = 0; i <= g_RenderTargetIndex; ++i)
            for (auto* c : g_RenderTargets[i].colour)
                if (c == r) {
                    VM_Error("Cannot free this surface - call surface_reset_target before calling surface_free\n");
                    return false;
                }
    GR_D3D_ForgetRenderTarget(r);
    // The stages are cleared before the flush, so no stage still refers to a texture whose device
    // objects are gone.
    for (int s = 0; s < 8; ++s)
        if (g_StageTexture[s] == r) GR_D3D_SetTexture(s, nullptr, false);
    GR_Texture_Flush(r);
    if (r->blob && !IsStaticBlob(r->blob)) MemoryManager::Free(const_cast<uint8_t*>(r->blob));
    if (r->cpuBuffer) MemoryManager::Free(r->cpuBuffer);
    // Walking the links themselves and not the records lets the head be removed without a special
    // case.
    for (Texture** p = &g_AllRecords; *p; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            break;
        }
    // These globals are cleared so that the create and delete functions do not free the same
    // record twice.
    if (r == g_WhiteTexture) g_WhiteTexture = nullptr;
    if (r == g_FrameTextureRecord) g_FrameTextureRecord = nullptr;
    delete r;
    return true;
}

void GR_Texture_CreateWhite()
{
    if (g_WhiteTexture) GR_Texture_Delete(g_WhiteTexture);
    g_WhiteTexture = GR_Texture_CreateRecord(16, 16, 1, 0, 6);
    // 16 x 16 pixels of 4 bytes make exactly 1024. Only the CPU buffer is filled here; the device
    // texture follows on first use.
    uint8_t white[1024];
    memset(white, 0xFF, sizeof white);
    Graphics::CopySurface(g_WhiteTexture, 16, 16, white, sizeof white, 6);
}

void GR_D3D_CreateFrameTexture(int32_t width, int32_t height)
{
    if (g_FrameTextureRecord) GR_Texture_Delete(g_FrameTextureRecord);
    // The lower bound of 1 matters because GR_Texture_CreateRecord answers a zero size with an
    // empty record and a negative one with null.
    g_FrameTextureRecord = GR_Texture_CreateRecord(std::max(width, 1), std::max(height, 1), 0, 0x46, 6);
    if (!g_FrameTextureRecord) return;
    SetupD3DTexture(g_FrameTextureRecord, 0, nullptr, 0, 0);
    GR_Texture_EnsureUploaded(g_FrameTextureRecord, true, -1, nullptr, 0, 0);
}

void GR_D3D_DeleteDefaultTextures()
{
    if (g_WhiteTexture) GR_Texture_Delete(g_WhiteTexture);
    if (g_FrameTextureRecord) GR_Texture_Delete(g_FrameTextureRecord);
}

// Copies the top entry, so the current targets stay bound and no device call is needed. Returns
// false when the stack is full, and then the caller must not pop.
bool GR_D3D_PushRenderTargets()
{
    if (g_RenderTargetIndex >= kRenderTargetEntries - 1) return false;
    g_RenderTargets[g_RenderTargetIndex + 1] = g_RenderTargets[g_RenderTargetIndex];
    ++g_RenderTargetIndex;
    return true;
}

void GR_D3D_PopRenderTargets()
{
    // At the bottom the index stays at 0 and that entry is simply applied again.
    if (g_RenderTargetIndex > 0) --g_RenderTargetIndex;
    GR_D3D_ApplyRenderTargets();
}

// Changes one slot of the top entry. Only slot 0 touches depth, and without a depth texture the
// colour texture stands in; for the frame texture GR_D3D_ApplyRenderTargets then finds
// g_FrameDepth.
bool GR_D3D_SetRenderTarget(int slot, Texture* colour, Texture* depth)
{
    if (slot < 0 || slot > 3) return false;
    // Vertices already queued belong to the old targets and must be drawn before the change.
    GR_D3D_FlushBatch();
    RenderTargetEntry& top = g_RenderTargets[g_RenderTargetIndex];
    top.colour[slot] = colour;
    if (slot == 0) top.depth = depth ? depth : colour;
    GR_D3D_ApplyRenderTargets();
    return true;
}

void GR_D3D_ApplyRenderTargets()
{
    GpuDevice* dev = Gpu_Device();
    if (!dev) return;
    RenderTargetEntry& top = g_RenderTargets[g_RenderTargetIndex];
    GpuTexture colour[4] = {};
    GpuTexture depth{};
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        Texture* r = top.colour[i];
        if (!r) continue;
        // Targets get their device objects on first binding. A texture that has pixels does not
        // become a render target, and its slot is left empty by the next check.
        if (!r->objects) SetupD3DTexture(r, 0, nullptr, 0, 0);
        if (!r->objects || !r->objects->renderTarget) continue;
        if (r->objects->flags & kTexObjMultisampled) {
            r->objects->flags |= kTexObjResolvePending;
            colour[i] = r->objects->multisampled;
        } else {
            colour[i] = r->objects->texture;
        }
        any = true;
        // Direct3D does not let a texture be read by a shader while it is drawn into, so it is
        // taken off every stage first.
        for (int s = 0; s < 8; ++s)
            if (g_StageTexture[s] == r) GR_D3D_SetTexture(s, nullptr, true);
    }
    if (Texture* d = top.depth) {
        if (!d->objects) SetupD3DTexture(d, 0, nullptr, 0, 0);
        if (d->objects && d->objects->depthView) {
            depth = d->objects->texture;
            any = true;
        } else if (d == g_FrameTextureRecord && g_FrameDepth) {
            depth = g_FrameDepth;
            any = true;
        }
    }
    if (!any) {
        GR_D3D_BindBackBuffer();
        return;
    }
    dev->SetRenderTargets(colour, 4, depth);
    // The recorded size comes from colour slot 0, or from the depth texture when that slot is
    // empty; slots 1 to 3 do not affect it.
    const Texture* first = top.colour[0] ? top.colour[0] : top.depth;
    GR_NoteBoundTargets(colour[0], depth, first ? first->width : 0, first ? first->height : 0, colour + 1);
}

void GR_D3D_ResetRenderTargets()
{
    g_RenderTargetIndex = 0;
    // Any pushed entries are abandoned. If there is no frame texture, both pointers are null and
    // the apply step binds the back buffer.
    g_RenderTargets[0] = RenderTargetEntry{{g_FrameTextureRecord, nullptr, nullptr, nullptr}, g_FrameTextureRecord};
    GR_D3D_ApplyRenderTargets();
}

void GR_Texture_CreateDeviceObjects()
{
    GR_Texture_CreateWhite();
    GR_D3D_CreateBuiltinShaders();
}

// Must run while the device still exists, since ReleaseObjects can release handles only through
// it. Surfaces and default textures are deleted outright, while the remaining records stay on the
// list with their CPU data and lose only their device objects.
void GR_Texture_ReleaseDeviceObjects()
{
    GR_Surface_FreeAll();
    if (g_WhiteTexture) GR_Texture_Delete(g_WhiteTexture);
    if (g_FrameTextureRecord) GR_Texture_Delete(g_FrameTextureRecord);
    GR_D3D_ReleaseBuiltinShaders();
    for (Texture* r = g_AllRecords; r; r = r->next) GR_Texture_UnbindAndFlush(r);
    for (auto& s : g_StageTexture) s = nullptr;
    g_RenderTargetIndex = 0;
}
