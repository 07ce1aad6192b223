/*
 * Holds images as memory blocks with a header in front of the rows, and converts them to and from
 * 32-bit working bitmaps. CBitmap makes its block on the first Lock or adopts one through SetData,
 * which checks the header against the block size. CBitmap32 reads an image through Lock, can clear
 * its background and soften the edges, and goes back to an image through ToImage. Blocks come from
 * MemoryManager and have one owner each, so copies duplicate the bytes. A failed load leaves a
 * CBitmap32 with valid false.
 */
#include "graphics/device/Bitmap.h"

#include <algorithm>
#include <cstring>

#include "Platform/MemoryManager.h"

namespace {

// Largest block the bitmaps make or accept.
constexpr uint64_t kMaxBlockBytes = 0x7FFFFFFFull;

// Asks for at least one byte, so an empty bitmap still requests a real block and callers can take
// null as failure.
uint8_t* AllocBlock(uint64_t bytes)
{
    return static_cast<uint8_t*>(MemoryManager::Alloc(bytes ? bytes : 1, __FILE__, __LINE__, true));
}

// Copies the bytes because p need not be aligned for a 32-bit read.
uint32_t Read32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Rows carry no padding: 3 pixels at 24 bits take 9 bytes. A negative width counts as 0.
int32_t PitchOf(int32_t format, int32_t width)
{
    const int64_t w = std::max(width, 0);
    int64_t p;
    switch (format) {
    case kBitmap1: p = w / 8; break;
    case kBitmap4: p = w / 2; break;
    case kBitmap8: p = w; break;
    case kBitmap15:
    case kBitmap16: p = 2 * w; break;
    case kBitmap24: p = 3 * w; break;
    default: p = 4 * w; break;
    }
    // Caps the pitch instead of letting it wrap negative; with any positive height Lock then finds
    // the block too large and refuses.
    return int32_t(std::min<int64_t>(p, 0x7FFFFFFF));
}

// An unknown bit count is taken as 32 bits per pixel.
int32_t FormatFromBits(uint16_t bits)
{
    switch (bits) {
    case 1: return kBitmap1;
    case 4: return kBitmap4;
    case 8: return kBitmap8;
    case 15: return kBitmap15;
    case 16: return kBitmap16;
    case 24: return kBitmap24;
    default: return kBitmap32;
    }
}

// True for any alpha above zero, so half-transparent pixels count too.
inline bool Opaque(uint32_t p) { return p > 0xFFFFFFu; }

} // namespace

// ---- CBitmap ----

CBitmap* CBitmap::Create()
{
    return new CBitmap();
}

CBitmap::~CBitmap()
{
    FreeData();
}

void CBitmap::UpdatePitch()
{
    m_pitch = PitchOf(m_format, m_width);
}

// Changes the pitch but not a block that already exists, so size and format belong before the
// first Lock.
void CBitmap::SetWidth(int32_t width)
{
    m_width = width;
    UpdatePitch();
}

void CBitmap::SetHeight(int32_t height)
{
    m_height = height;
    UpdatePitch();
}

void CBitmap::SetFormat(int32_t format)
{
    m_format = format;
    UpdatePitch();
}

// Makes the block on first use. The result points at row 0 whatever row is asked for; the row
// itself comes back through rowPointer. The row number is not checked, and on failure neither
// output is written.
uint8_t* CBitmap::Lock(int32_t row, uint8_t** rowPointer, int32_t* pitch)
{
    if (m_block == nullptr) {
        // A 10 x 4 image at 32 bits has a pitch of 40 and needs 160 + 52 = 212 bytes; its row 2
        // starts 52 + 80 = 132 bytes into the block.
        const uint64_t bytes = uint64_t(std::max(m_pitch, 0)) * uint64_t(std::max(m_height, 0)) + kBitmapHeaderBytes;
        if (bytes > kMaxBlockBytes) return nullptr;
        m_block = AllocBlock(bytes);
        if (m_block == nullptr) return nullptr;
        m_blockSize = uint32_t(bytes);
        const uint32_t offset = kBitmapHeaderBytes;
        // Stores where the pixels begin, in the field AdoptHeader reads.
        memcpy(m_block + 8, &offset, 4);
        m_pixels = m_block + kBitmapHeaderBytes;
    }
    if (rowPointer) *rowPointer = m_pixels + int64_t(row) * m_pitch;
    if (pitch) *pitch = m_pitch;
    return m_pixels;
}

// Uses m_format for the pitch, so callers set the format first. On false the size may already have
// changed, and the caller frees the block.
bool CBitmap::AdoptHeader()
{
    if (m_block == nullptr || m_blockSize < kBitmapHeaderBytes) return false;
    const uint32_t offset = Read32(m_block + 8);
    const int32_t w = int32_t(Read32(m_block + 16)), h = int32_t(Read32(m_block + 20));
    // The header comes from outside: its pixels must lie inside the block.
    if (offset < kBitmapHeaderBytes || offset > m_blockSize || w < 0 || h < 0) return false;
    m_width = w;
    m_height = h;
    m_pixels = m_block + offset;
    UpdatePitch();
    // Compared in 64 bits so that a huge size cannot wrap. A 2 x 2 image at 32 bits needs 16 bytes
    // after the offset, so with offset 52 the block must hold at least 68.
    if (uint64_t(m_pitch) * uint64_t(h) > uint64_t(m_blockSize - offset)) return false;
    return true;
}

void CBitmap::CopyFrom(IBitmap* other)
{
    FreeData();
    if (other == nullptr) return;
    m_width = other->GetWidth();
    m_height = other->GetHeight();
    auto* src = dynamic_cast<CBitmap*>(other);
    // A source without a block passes on its size only; pixels are then made by a later Lock.
    if (src == nullptr || src->m_block == nullptr) {
        UpdatePitch();
        return;
    }
    m_block = AllocBlock(src->m_blockSize);
    if (m_block == nullptr) return;
    memcpy(m_block, src->m_block, src->m_blockSize);
    m_blockSize = src->m_blockSize;
    uint16_t bits = 32;
    // The bit count lives at byte 26 of the header and must be known before AdoptHeader works out
    // the pitch.
    if (m_blockSize >= kBitmapHeaderBytes) memcpy(&bits, m_block + 26, 2);
    m_format = FormatFromBits(bits);
    if (!AdoptHeader()) FreeData();
}

void CBitmap::FreeData()
{
    if (m_block) MemoryManager::Free(m_block);
    m_block = nullptr;
    m_pixels = nullptr;
    m_blockSize = 0;
}

// Takes the block as 32-bit pixels whatever bit count its header gives. A block that fails the
// check is freed at once and the size becomes 0 x 0, so the caller must not touch it again in
// either case.
void CBitmap::SetData(uint8_t* block, uint32_t size)
{
    FreeData();
    m_block = block;
    m_blockSize = size;
    m_format = kBitmap32;
    if (!AdoptHeader()) {
        FreeData();
        m_width = m_height = 0;
    }
    m_pitch = 4 * m_width;
}

// ---- CBitmapFrames ----

CBitmapFrames::CBitmapFrames(uint8_t* block, uint32_t size, int32_t count) : m_block(block), m_size(size), m_count(count) {}

CBitmapFrames::~CBitmapFrames()
{
    if (m_block) MemoryManager::Free(m_block);
}

// Returns a new bitmap with its own copy of the pixels, which the caller must delete, or null for
// an index out of range or a header that does not fit the block.
IBitmap* CBitmapFrames::GetFrame(int32_t index)
{
    if (index >= m_count || index < 0 || m_block == nullptr || m_size < kBitmapHeaderBytes) return nullptr;
    const int32_t w = int32_t(Read32(m_block + 16)), h = int32_t(Read32(m_block + 20));
    if (w < 0 || h < 0) return nullptr;
    // Even the largest 32-bit width and height keep this sum within 64 bits, and the check below
    // keeps the copy inside the block.
    const uint64_t bytes = uint64_t(w) * uint64_t(h) * 4 + kBitmapHeaderBytes;
    if (bytes > m_size) return nullptr;
    uint8_t* copy = AllocBlock(bytes);
    if (copy == nullptr) return nullptr;
    memcpy(copy, m_block, bytes);
    CBitmap* image = CBitmap::Create();
    image->SetData(copy, uint32_t(bytes));
    return image;
}

// ---- CBitmap32 ----

CBitmap32::CBitmap32(const CBitmap32& other)
{
    valid = other.valid;
    width = other.width;
    height = other.height;
    if (valid && Allocate(width, height) && other.pixels) memcpy(pixels, other.pixels, byteSize);
}

CBitmap32::~CBitmap32()
{
    Release();
}

void CBitmap32::Release()
{
    if (pixels) MemoryManager::Free(pixels);
    pixels = nullptr;
    byteSize = 0;
}

// Drops the old pixels first. An empty size succeeds with byteSize 0; a size over the block limit
// clears valid and the dimensions as well.
bool CBitmap32::Allocate(int32_t w, int32_t h)
{
    Release();
    const uint64_t bytes = uint64_t(std::max(w, 0)) * uint64_t(std::max(h, 0)) * 4;
    if (bytes > kMaxBlockBytes) {
        valid = false;
        width = height = 0;
        return false;
    }
    width = w;
    height = h;
    byteSize = uint32_t(bytes);
    pixels = reinterpret_cast<uint32_t*>(AllocBlock(bytes));
    return pixels != nullptr;
}

void CBitmap32::Assign(const CBitmap32& other)
{
    // Release would otherwise free the very pixels about to be copied.
    if (&other == this) return;
    Release();
    valid = other.valid;
    width = other.width;
    height = other.height;
    if (other.pixels) {
        pixels = reinterpret_cast<uint32_t*>(AllocBlock(other.byteSize));
        if (pixels) {
            memcpy(pixels, other.pixels, other.byteSize);
            byteSize = other.byteSize;
        }
    }
}

// Formats other than 24 and 32 bits are copied first, since CopyFrom takes the format from the
// block's own header. If the copy is still neither, valid stays false.
void CBitmap32::InitFromImage(IBitmap* image, bool removeBackground, bool smooth)
{
    valid = false;
    if (image == nullptr) return;
    const int32_t format = image->GetFormat();
    if (format == kBitmap24 || format == kBitmap32) {
        ConvertFromImage(image, removeBackground, smooth);
        return;
    }
    CBitmap* copy = CBitmap::Create();
    copy->CopyFrom(image);
    if (copy->GetFormat() == kBitmap24 || copy->GetFormat() == kBitmap32) ConvertFromImage(copy, removeBackground, smooth);
    delete copy;
}

// Makes every pixel fully opaque, dropping any alpha a 32-bit source has; InitFromImageRect is the
// variant that keeps it.
void CBitmap32::ConvertFromImage(IBitmap* image, bool removeBackground, bool smooth)
{
    const int32_t format = image ? image->GetFormat() : 0;
    if (format != kBitmap24 && format != kBitmap32) {
        valid = false;
        return;
    }
    const int32_t w = image->GetWidth(), h = image->GetHeight();
    int32_t pitch = 0;
    uint8_t* row = nullptr;
    if (w < 0 || h < 0 || !Allocate(w, h) || image->Lock(0, &row, &pitch) == nullptr) {
        Release();
        valid = false;
        return;
    }
    valid = true;
    const int32_t step = format == kBitmap24 ? 3 : 4;
    for (int32_t y = 0; y < h; ++y, row += pitch) {
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = row + int64_t(x) * step;
            // Source bytes run blue, green, red: 0x10, 0x20, 0x30 become 0xFF302010.
            pixels[int64_t(y) * w + x] = 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
    }
    image->Unlock(nullptr);
    // Smoothing works around transparent pixels, so it runs only after the background has been
    // cleared.
    if (removeBackground) {
        RemoveBackground();
        if (smooth) SmoothEdges();
    }
}

// Accepts 32-bit images only and copies the rows unchanged, alpha included.
void CBitmap32::InitFromImageRect(IBitmap* image, bool removeBackground, bool smooth)
{
    valid = false;
    if (image == nullptr || image->GetFormat() != kBitmap32) return;
    const int32_t w = image->GetWidth(), h = image->GetHeight();
    int32_t pitch = 0;
    uint8_t* row = nullptr;
    if (w < 0 || h < 0 || !Allocate(w, h) || image->Lock(0, &row, &pitch) == nullptr) {
        Release();
        return;
    }
    valid = true;
    // Goes row by row because the source pitch belongs to the image and need not equal w * 4.
    for (int32_t y = 0; y < h; ++y, row += pitch) memcpy(pixels + int64_t(y) * w, row, size_t(w) * 4);
    image->Unlock(nullptr);
    if (removeBackground) {
        RemoveBackground();
        if (smooth) SmoothEdges();
    }
}

// Loads into a temporary and then copies, so a failed load also clears this bitmap.
void CBitmap32::InitFromImageSized(IBitmap* image, bool removeBackground, bool smooth, bool keepAlpha)
{
    CBitmap32* temp = new CBitmap32();
    if (keepAlpha)
        temp->InitFromImageRect(image, removeBackground, smooth);
    else
        temp->InitFromImage(image, removeBackground, smooth);
    Assign(*temp);
    delete temp;
}

// Takes the colour of the first pixel in the last row as background and clears the alpha of every
// pixel with that colour, wherever it lies.
void CBitmap32::RemoveBackground()
{
    if (!valid || width <= 0 || height <= 0 || pixels == nullptr) return;
    const int32_t w = width, h = height;
    const uint32_t key = pixels[int64_t(h - 1) * w] & 0xFFFFFFu;
    const int64_t n = int64_t(w) * h;
    for (int64_t i = 0; i < n; ++i)
        if ((pixels[i] & 0xFFFFFFu) == key) pixels[i] &= 0xFFFFFFu;
    // Transparent pixels take their neighbour's colour, so that filtering at
    // the edges does not pull in the key colour.
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint32_t& p = pixels[int64_t(y) * w + x];
            if (p >> 24) continue;
            // Neighbours are tried left, right, above, below, and the first opaque one wins.
            const int32_t nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
            for (int k = 0; k < 4; ++k) {
                if (nx[k] < 0 || nx[k] >= w || ny[k] < 0 || ny[k] >= h) continue;
                const uint32_t q = pixels[int64_t(ny[k]) * w + nx[k]];
                if (Opaque(q)) {
                    // Alpha stays 0, so a filled pixel is not opaque itself and the colour spreads
                    // by one pixel only.
                    p = q & 0xFFFFFFu;
                    break;
                }
            }
        }
    }
}

// Each transparent pixel takes 32 off the alpha of the pixels around it, diagonals included, and
// the losses add up: alpha 255 next to three transparent pixels ends at 255 - 96 = 159.
void CBitmap32::SmoothEdges()
{
    if (!valid || width <= 0 || height <= 0 || pixels == nullptr) return;
    const int32_t w = width, h = height;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            if (pixels[int64_t(y) * w + x] >> 24) continue;
            for (int32_t yy = std::max(y - 1, 0); yy <= std::min(y + 1, h - 1); ++yy) {
                for (int32_t xx = std::max(x - 1, 0); xx <= std::min(x + 1, w - 1); ++xx) {
                    uint32_t& q = pixels[int64_t(yy) * w + xx];
                    const uint32_t a = q >> 24;
                    // Alpha below 32 is left alone, so a pixel that starts at 255 stops at 31
                    // after seven steps and never turns transparent itself.
                    if (a >= 32) q = (q & 0xFFFFFFu) | ((a - 32) << 24);
                }
            }
        }
    }
}

// Picks the nearest lower source pixel without blending. An invalid bitmap, an unchanged or empty
// size, or a failed allocation leaves everything as it was.
void CBitmap32::Resize(int32_t newWidth, int32_t newHeight)
{
    if (!valid || (newWidth == width && newHeight == height)) return;
    // A size of nothing would leave a bitmap that claims pixels it lacks.
    if (newWidth <= 0 || newHeight <= 0) return;
    const uint64_t bytes = uint64_t(newWidth) * uint64_t(newHeight) * 4;
    if (bytes > kMaxBlockBytes) return;
    auto* out = reinterpret_cast<uint32_t*>(AllocBlock(bytes));
    if (out == nullptr) return;
    for (int32_t y = 0; y < newHeight; ++y) {
        const int64_t sy = int64_t(y) * height / newHeight;
        for (int32_t x = 0; x < newWidth; ++x) {
            // Widening 2 pixels to 4 reads columns 0, 0, 1, 1; narrowing 4 to 2 reads 0 and 2. The
            // index stays below width, and 64 bits keep the product from overflowing.
            const int64_t sx = int64_t(x) * width / newWidth;
            out[int64_t(y) * newWidth + x] = pixels ? pixels[sy * width + sx] : 0;
        }
    }
    // The old pixels are the source of the loop above and can be freed only now.
    Release();
    pixels = out;
    width = newWidth;
    height = newHeight;
    byteSize = uint32_t(bytes);
}

// Writes left, top, right, bottom as inclusive pixel positions, so one opaque pixel at (3, 5)
// gives 3, 5, 3, 5. With nothing opaque all four are 0.
void CBitmap32::GetOpaqueBounds(float* rect)
{
    rect[0] = rect[1] = rect[2] = rect[3] = 0.0f;
    if (!valid || width <= 0 || height <= 0 || pixels == nullptr) return;
    // Starts with the bounds crossed, so the first opaque pixel sets all four sides.
    int32_t left = width - 1, top = height - 1, right = 0, bottom = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            if (!Opaque(pixels[int64_t(y) * width + x])) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (left > right) return;
    rect[0] = float(left);
    rect[1] = float(top);
    rect[2] = float(right);
    rect[3] = float(bottom);
}

// Returns a new image the caller must delete, or null if this bitmap is invalid or no block can be
// made.
IBitmap* CBitmap32::ToImage()
{
    if (!valid) return nullptr;
    CBitmap* image = CBitmap::Create();
    // Format and size must be set before Lock, which sizes the block from them.
    image->SetFormat(kBitmap32);
    image->SetWidth(width);
    image->SetHeight(height);
    uint8_t* row = nullptr;
    int32_t pitch = 0;
    if (image->Lock(0, &row, &pitch) == nullptr) {
        delete image;
        return nullptr;
    }
    for (int32_t y = 0; y < height; ++y, row += pitch)
        if (pixels) memcpy(row, pixels + int64_t(y) * width, size_t(width) * 4);
    image->Unlock(nullptr);
    return image;
}
