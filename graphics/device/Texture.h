// GPU-side texture records: format kinds, lazy set-up from CPU pixels or an
// encoded image, stage binding and the render-target stack. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/device/TextureStages.h"
#include "host/gpu/GpuDevice.h"

// Record flags.
enum : uint32_t {
    kTexKeepFullSize = 0x2,
    kTexMipsAllowed = 0x10,
    kTexHasMips = 0x20,
    kTexMipCapable = 0x40,
    kTexResident = 0x80,
    kTexKeepResident = 0x100,
    kTexDepth = 0x200,
    kTexOwnMipChain = 0x400,
};

// Creation flags of GR_Texture_CreateRecord (not stored).
enum : uint32_t {
    kTexCreateRenderTarget = 0x2,
    kTexCreateDepth = 0x4,
    kTexCreateMipsAllowed = 0x20,
    kTexCreateKeepResident = 0x40,
    kTexCreateRawCopy = 0x80,
};

// Flags of D3DTextureObjects.
enum : uint32_t { kTexObjResolvePending = 1, kTexObjMultisampled = 2 };

struct D3DTextureObjects {
    host::GpuTextureDesc desc;   // what created `texture`
    host::GpuTexture texture;    // sampled; receives resolves
    host::GpuTexture multisampled;
    bool renderTarget;           // has a render-target view (on `multisampled` when there is one)
    bool depthView;
    uint32_t flags;
};

struct Texture {
    int32_t kind;
    int32_t width, height;
    int32_t mipLevels;
    int32_t id;
    int32_t sampleCount;
    uint32_t flags;
    D3DTextureObjects* objects;
    uint8_t* cpuBuffer;          // owned
    uint8_t* pixels;             // upload source (cpuBuffer or none)
    const uint8_t* blob;         // encoded image
    uint32_t blobSize;
    Texture* next;
    // The blob's header could not be read: set-up fails, binds fall back to white.
    bool blobUnreadable;
    int32_t pageScale;           // a TXTR page's value at record offset 4 (with kTexMipsAllowed)
};

struct ImageInfo {
    int32_t width, height, bitsPerTexel, mipLevels, kind;
};

// Largest byte size of one texture's CPU data or one level: byte counts are
// computed in 64 bits and anything above this is refused, never wrapped.
constexpr uint64_t kMaxTextureBytes = 0x7FFFFFFFull;
// Largest dimension SetupD3DTexture accepts.
constexpr int32_t kMaxSetupDimension = 16384;

// Bytes per texel, or per 4x4 block for the block kinds.
int32_t GR_Texture_UnitBytes(int32_t kind);
bool GR_Texture_IsBlockKind(int32_t kind);
host::GpuFormat GR_Texture_DXGIFormat(int32_t kind);
// Bytes of one level of w x h texels of a kind and its row pitch (per block
// row for the block kinds); 0 for a negative size.
uint64_t GR_Texture_LevelBytes(int32_t kind, int64_t w, int64_t h, uint64_t* rowPitch = nullptr);
// Largest texture dimension: the device's, 16384 before there is one.
int32_t GR_Texture_MaxDimension();

Texture* GR_Texture_CreateRecord(int32_t width, int32_t height, int32_t mipLevels, uint32_t creationFlags,
                                 int32_t kind);
void GR_Texture_InitRecord(Texture* record, int32_t width, int32_t height, int32_t mipLevels);
Texture* GR_Texture_DecodeImage(const uint8_t* blob, uint32_t size, ImageInfo* info, bool scale);
Texture* GR_Texture_CreateFromRaw(const uint8_t* pixels, uint64_t size, int32_t width, int32_t height,
                                  ImageInfo* info, int32_t kind, uint32_t creationFlags);
namespace Graphics {
bool CopySurface(Texture* record, int32_t width, int32_t height, const void* pixels, uint64_t size, int32_t kind);
}
bool GR_Texture_UploadRectFromCPU(Texture* record, int32_t x, int32_t y, int32_t w, int32_t h);
void SetupD3DTexture(Texture* record, int mipMode, const uint8_t* pixels, int32_t width, int32_t height);
void GR_Texture_EnsureUploaded(Texture* record, bool resolve, int mipMode, const uint8_t* pixels, int32_t width,
                               int32_t height);
void GR_Texture_Flush(Texture* record);
void GR_Texture_UnbindAndFlush(Texture* record);
// False when refused (the record is a surface target).
bool GR_Texture_Delete(Texture* record);
void GR_Texture_MarkResident(Texture* record);
// Head of the list of all records (newest first).
Texture* GR_Texture_FirstRecord();

// Blobs inside this range (the game-data image, the engine's embedded data)
// belong to their owner; every other blob is freed with its record.
void GR_Texture_SetStaticDataRange(const void* begin, const void* end);

// Default textures.
extern Texture* g_WhiteTexture;
extern Texture* g_FrameTextureRecord;
void GR_Texture_CreateWhite();
// Frame texture of width x height (each at least 1).
void GR_D3D_CreateFrameTexture(int32_t width, int32_t height);
void GR_D3D_DeleteDefaultTextures();
// Device start and reset: the white texture and the built-in shaders.
void GR_Texture_CreateDeviceObjects();
// Device loss and shutdown: surfaces freed, default textures deleted, the
// built-in shaders and vertex ring released, every record's device objects
// released (records come back on next use).
void GR_Texture_ReleaseDeviceObjects();

// Anti-aliasing level kept by display_reset (0, 2, 4, 8, 16).
extern int32_t GR_D3D_AntiAliasLevel;

// Stage binding (graphics/device/TextureStages.h has GR_D3D_SetTexture).
extern Texture* g_StageTexture[8];
extern uint32_t g_TextureBindCount;
void GR_D3D_ResetTextureStages();

// Render-target stack.
constexpr int kRenderTargetEntries = 9;
struct RenderTargetEntry { Texture* colour[4]; Texture* depth; };
extern RenderTargetEntry g_RenderTargets[kRenderTargetEntries];
extern int32_t g_RenderTargetIndex;
bool GR_D3D_PushRenderTargets();
// Drops the top entry (index stays at 0 at the bottom) and applies.
void GR_D3D_PopRenderTargets();
bool GR_D3D_SetRenderTarget(int slot, Texture* colour, Texture* depth);
void GR_D3D_ApplyRenderTargets();
// Frame start: entry 0 holds the frame texture in colour slot 0 and the depth slot.
void GR_D3D_ResetRenderTargets();
// Clears the record from every slot of every entry.
void GR_D3D_ForgetRenderTarget(Texture* record);
