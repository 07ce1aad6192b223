/*
 * Moves texels between GPU textures and ordinary memory, and turns single texels into script
 * values. The transfers flush the vertex batch first, so that queued draws are neither missed by a
 * read nor applied after a write, and then make sure the texture has device objects. Reads return
 * a buffer that the caller must release with MemoryManager::Free, or null when nothing could be
 * read. The transformed copy goes through the batch instead, as a textured quad under temporary
 * matrices.
 */
#include "graphics/device/ReadBack.h"

#include <algorithm>
#include <cstring>

#include "Platform/Matrix.h"
#include "Platform/MemoryManager.h"
#include "graphics/device/Display.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TexturedQuads.h"
#include "graphics/device/Transforms.h"
#include "vm/Error.h"
#include "vm/RValue.h"
#include "vm/RefArray.h"

using namespace host;

namespace {

// Set up when it has no objects; resolve a pending multisample.
bool MakeReady(Texture* r)
{
    // Creates the device objects on first use; a record that still has none is reported as not
    // ready.
    if (!r->objects) SetupD3DTexture(r, -1, nullptr, 0, 0);
    if (!r->objects) return false;
    GR_Texture_EnsureUploaded(r, true, -1, nullptr, 0, 0);
    // Tested again after the upload step, because callers go on to dereference `objects`.
    return r->objects != nullptr;
}

void* AllocOrError(uint64_t bytes)
{
    // Asks for at least one byte, so that a null result means failure and not an empty request.
    void* p = MemoryManager::AllocUnchecked(bytes ? bytes : 1, __FILE__, __LINE__, true);
    if (!p) VM_Error("Memory allocation failed: Attempting to allocate %llu bytes\n", (unsigned long long)bytes);
    return p;
}

} // namespace

uint8_t* GR_Texture_ReadRect(Texture* r, int32_t x, int32_t y, int32_t w, int32_t h)
{
    GR_D3D_FlushBatch();
    if (!r || w <= 0 || h <= 0) return nullptr;
    // 64-bit arithmetic keeps x + w from overflowing for extreme script values.
    const int64_t W = r->width, H = r->height;
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    // Clips to the texture. With a width of 10, x = -2 and w = 5 give cw = 3; x = 8 and w = 5 give
    // 2; x = -2 and w = 20 give 10.
    const int64_t cw = int64_t(x) + w > W ? W - x0 : int64_t(w) + std::min<int64_t>(x, 0);
    const int64_t ch = int64_t(y) + h > H ? H - y0 : int64_t(h) + std::min<int64_t>(y, 0);
    if (cw <= 0 || ch <= 0) return nullptr;
    GpuDevice* dev = Gpu_Device();
    if (!dev || GR_Texture_IsBlockKind(r->kind) || !MakeReady(r)) return nullptr;
    const uint64_t b = uint64_t(GR_Texture_UnitBytes(r->kind));
    // The buffer has the size of the requested rectangle, not the clipped one, so callers can
    // index it by w and h whatever was cut off.
    const uint64_t bytes = uint64_t(w) * uint64_t(h) * b;
    if (bytes > kMaxTextureBytes) return nullptr;
    auto* out = static_cast<uint8_t*>(AllocOrError(bytes));
    if (!out) return nullptr;
    const uint64_t pitch = uint64_t(w) * b;
    // Texels cut off at the left and top shift the destination, so each one read lands at its
    // place in the requested rectangle: x = -2 with 4-byte texels starts each row 8 bytes in.
    const uint64_t dx = x < 0 ? uint64_t(-int64_t(x)) : 0, dy = y < 0 ? uint64_t(-int64_t(y)) : 0;
    const GpuRect rect{int32_t(x0), int32_t(y0), int32_t(x0 + cw), int32_t(y0 + ch)};
    if (GpuFailed(dev->ReadTexture(r->objects->texture, rect, out + dy * pitch + dx * b, uint32_t(pitch)))) {
        MemoryManager::Free(out);
        return nullptr;
    }
    return out;
}

// Expects 4-byte texels with depth in the low 24 bits; the kind is not checked here. Multisampled
// records are refused both before and after they are made ready.
float* GR_Texture_ReadDepth(Texture* r)
{
    if (!r || r->sampleCount > 1) return nullptr;
    GR_D3D_FlushBatch();
    GpuDevice* dev = Gpu_Device();
    if (!dev || !MakeReady(r) || r->sampleCount > 1 || r->width <= 0 || r->height <= 0) return nullptr;
    const uint64_t n = uint64_t(r->width) * uint64_t(r->height);
    if (n * 4 > kMaxTextureBytes) return nullptr;
    auto* words = static_cast<uint32_t*>(AllocOrError(n * 4));
    if (!words) return nullptr;
    if (GpuFailed(dev->ReadTexture(r->objects->texture, GpuRect{0, 0, r->width, r->height}, words,
                                   uint32_t(r->width) * 4))) {
        MemoryManager::Free(words);
        return nullptr;
    }
    auto* out = reinterpret_cast<float*>(words);
    // Converts in place, each word read before its own slot is overwritten. The high byte is
    // masked off, and 0xFFFFFF maps to exactly 1.0.
    for (uint64_t i = 0; i < n; ++i) out[i] = float(words[i] & 0xFFFFFF) / 16777215.0f;
    return out;
}

// Writes at the top-left corner and clips to the texture. `pixels` must hold w x h texels in the
// texture's own format, because nothing is converted.
void GR_Texture_WriteRect(const uint8_t* pixels, Texture* r, int32_t w, int32_t h)
{
    GR_D3D_FlushBatch();
    if (!r || !pixels) return;
    const int32_t ww = std::min(r->width, w), wh = std::min(r->height, h);
    if (ww <= 0 || wh <= 0) return;
    GpuDevice* dev = Gpu_Device();
    if (!dev || GR_Texture_IsBlockKind(r->kind) || !MakeReady(r)) return;
    const uint64_t b = uint64_t(GR_Texture_UnitBytes(r->kind));
    const uint64_t pitch = uint64_t(w) * b;
    // A source that fits whole goes up in one call, even when it is smaller than the texture.
    if (ww == w && wh == h) {
        const GpuRect box{0, 0, w, h};
        dev->UpdateTexture(r->objects->texture, 0, &box, GpuSubresourceData{pixels, uint32_t(pitch)});
        return;
    }
    // A clipped source goes row by row. The step is the full source pitch: with w = 10 on a
    // texture 8 wide, 8 texels are written and the next row starts 10 further on.
    for (int32_t row = 0; row < wh; ++row) {
        const GpuRect box{0, row, ww, row + 1};
        dev->UpdateTexture(r->objects->texture, 0, &box, GpuSubresourceData{pixels + uint64_t(row) * pitch, uint32_t(pitch)});
    }
}

// `depths` must hold width x height floats. Only the low 24 bits of each word are replaced, which
// is why the current contents are read first; if that read fails, the high bytes become 0.
bool GR_Texture_WriteDepth(const float* depths, Texture* r)
{
    if (!r || !depths || r->sampleCount > 1) return false;
    GR_D3D_FlushBatch();
    GpuDevice* dev = Gpu_Device();
    if (!dev || !MakeReady(r) || r->sampleCount > 1 || r->width <= 0 || r->height <= 0) return false;
    const uint64_t n = uint64_t(r->width) * uint64_t(r->height);
    if (n * 4 > kMaxTextureBytes) return false;
    auto* words = static_cast<uint32_t*>(AllocOrError(n * 4));
    if (!words) return false;
    // Stencil bytes are kept from what the record holds now.
    if (GpuFailed(dev->ReadTexture(r->objects->texture, GpuRect{0, 0, r->width, r->height}, words,
                                   uint32_t(r->width) * 4)))
        memset(words, 0, n * 4);
    for (uint64_t i = 0; i < n; ++i) {
        const float v = std::clamp(depths[i], 0.0f, 1.0f);
        // NaN passes through the clamp and is caught by v == v, giving depth 0. Other values are
        // truncated: 0.5 becomes 8388607.
        const uint32_t d = v == v ? uint32_t(v * 16777215.0f) : 0;
        words[i] = (words[i] & 0xFF000000u) | d;
    }
    dev->UpdateTexture(r->objects->texture, 0, nullptr, GpuSubresourceData{words, uint32_t(r->width) * 4});
    MemoryManager::Free(words);
    return true;
}

// `dest` supplies only the size for the projection and is not bound here, so it must already be
// the render target. The copy keeps the scale: the w x h area at (sx, sy) fills the same size at
// (x, y).
void GR_Texture_CopyTransformed(Texture* dest, float x, float y, Texture* source, float sx, float sy, float w,
                                float h)
{
    GR_D3D_FlushBatch();
    if (!dest || !source || source->width <= 0 || source->height <= 0) return;
    float saved[3][16];
    // Saved after the flush, so that earlier draws have used these matrices before they are
    // replaced.
    memcpy(saved, g_Matrices, sizeof saved);
    const float wd = float(dest->width), hd = float(dest->height);
    // The eye sits over the middle of the target, so x from 0 to its width spans the view. The
    // plane z = 0 is 16000 away, well between the clip distances 1 and 32000.
    const float eye[3] = {wd * 0.5f, hd * 0.5f, -16000.0f}, target[3] = {wd * 0.5f, hd * 0.5f, 0.0f};
    const float up[3] = {0.0f, 1.0f, 0.0f};
    float view[16], projection[16];
    Matrix_BuildLookAt(view, eye, target, up);
    Matrix_BuildOrtho(projection, wd, -hd, 1.0f, 32000.0f);
    GR_D3D_SetMatrix(kMatrixView, view);
    GR_D3D_SetMatrix(kMatrixProjection, projection);
    const float ws = float(source->width), hs = float(source->height);
    // Texture coordinates are fractions of the source: sx = 16 and w = 32 on a source 64 wide run
    // from 0.25 to 0.75.
    GR_EmitTexturedQuad(source, x, y, x + w, y, x + w, y + h, x, y + h, sx / ws, sy / hs, (sx + w) / ws,
                        (sy + h) / hs, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
    // The quad must be drawn before the saved matrices return, or it would use those instead.
    GR_D3D_FlushBatch();
    for (int slot = 0; slot < 3; ++slot) GR_D3D_SetMatrix(slot, saved[slot]);
    GR_D3D_SetViewport(g_DeviceViewport.x, g_DeviceViewport.y, g_DeviceViewport.width, g_DeviceViewport.height);
}

// HalfToFloat is the buffer layer's (data/IBuffer.cpp).

namespace {

template <typename T> T LoadTexel(const uint8_t* p)
{
    T v;
    // Copied by bytes because a texel pointer need not be aligned for T.
    memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

// `texel` must point to as many bytes as the kind needs, from 1 for kind 12 to 16 for kind 15. An
// unknown kind returns false and leaves `result` untouched.
bool GR_TexelToValue(int32_t kind, const uint8_t* texel, RValue* result)
{
    double n[4] = {0, 0, 0, 0};
    switch (kind) {
    case 6: RValue_SetReal(result, double(LoadTexel<uint32_t>(texel))); return true;
    // Single-channel float kinds still give four numbers, with the last three 0, so scripts see
    // the same array shape as for kinds 14 and 15.
    case 9:
        n[0] = HalfToFloat(LoadTexel<uint16_t>(texel));
        RValue_CreateNumberArray(result, 4, n);
        return true;
    case 10:
        n[0] = LoadTexel<float>(texel);
        RValue_CreateNumberArray(result, 4, n);
        return true;
    case 11: {
        const uint16_t p = LoadTexel<uint16_t>(texel);
        auto channel = [](uint32_t nibble) {
            const uint32_t v = uint32_t(double(nibble) / 15.0 * 255.0);
            return v > 255 ? 255u : v;
        };
        // Spreads four 4-bit channels over a word with red lowest: bits 8-11 become the low byte,
        // 4-7 the second, 0-3 the third and 12-15 the high byte. 0xFF00 gives 0xFF0000FF.
        const uint32_t word = channel((p >> 8) & 0xF) | channel((p >> 4) & 0xF) << 8 | channel(p & 0xF) << 16 |
                              channel((p >> 12) & 0xF) << 24;
        RValue_SetReal(result, double(word));
        return true;
    }
    case 12: RValue_SetReal(result, double(texel[0])); return true;
    case 13: RValue_SetReal(result, double(LoadTexel<uint16_t>(texel))); return true;
    case 14:
        for (int i = 0; i < 4; ++i) n[i] = HalfToFloat(LoadTexel<uint16_t>(texel + 2 * i));
        RValue_CreateNumberArray(result, 4, n);
        return true;
    case 15:
        for (int i = 0; i < 4; ++i) n[i] = LoadTexel<float>(texel + 4 * i);
        RValue_CreateNumberArray(result, 4, n);
        return true;
    default: return false;
    }
}

