// Pixels in main memory: the image interface with its block-backed
// implementation (a 52-byte bitmap-file style header, then the rows), a
// frame list over one block, and the 32-bit working bitmap that sprite
// loading uses for masks, background removal, smoothing, resizing and
// bounding boxes.
#pragma once

#include <cstdint>

// Image pixel formats: 1, 4, 8, 15, 16, 24 and 32 bits per pixel.
enum : int32_t { kBitmap1 = 1, kBitmap4, kBitmap8, kBitmap15, kBitmap16, kBitmap24, kBitmap32 };

constexpr uint32_t kBitmapHeaderBytes = 52;

class IBitmap {
public:
    virtual ~IBitmap() = default;
    virtual void SetWidth(int32_t width) = 0;
    virtual int32_t GetWidth() = 0;
    virtual void SetHeight(int32_t height) = 0;
    virtual int32_t GetHeight() = 0;
    virtual void SetFormat(int32_t format) = 0;
    virtual int32_t GetFormat() = 0;
    virtual uint8_t* Lock(int32_t row, uint8_t** rowPointer, int32_t* pitch) = 0;
    virtual void Unlock(uint8_t* lockResult) = 0;
    virtual void CopyFrom(IBitmap* other) = 0;
    virtual void FreeData() = 0;
    virtual void* GetAuxData() = 0;
    // Adopts `block` (owned from now on).
    virtual void SetData(uint8_t* block, uint32_t size) = 0;
};

class CBitmap final : public IBitmap {
public:
    static CBitmap* Create();
    ~CBitmap() override;
    void SetWidth(int32_t width) override;
    int32_t GetWidth() override { return m_width; }
    void SetHeight(int32_t height) override;
    int32_t GetHeight() override { return m_height; }
    void SetFormat(int32_t format) override;
    int32_t GetFormat() override { return m_format; }
    uint8_t* Lock(int32_t row, uint8_t** rowPointer, int32_t* pitch) override;
    void Unlock(uint8_t*) override {}
    void CopyFrom(IBitmap* other) override;
    void FreeData() override;
    void* GetAuxData() override { return nullptr; }
    void SetData(uint8_t* block, uint32_t size) override;

    const uint8_t* Block() const { return m_block; }
    uint32_t BlockSize() const { return m_blockSize; }
    int32_t Pitch() const { return m_pitch; }

private:
    CBitmap() = default;
    void UpdatePitch();
    // Pixel offset, width and height from the header, checked against the
    // block size; false leaves the object without data.
    bool AdoptHeader();

    uint8_t* m_block = nullptr;
    uint8_t* m_pixels = nullptr;
    uint32_t m_blockSize = 0;
    int32_t m_format = kBitmap32;
    int32_t m_width = 0, m_height = 0, m_pitch = 0;
};

class IBitmapFrames {
public:
    virtual ~IBitmapFrames() = default;
    virtual bool QueryFlag() = 0;
    virtual int32_t GetCount() = 0;
    virtual IBitmap* GetFrame(int32_t index) = 0;
};

class CBitmapFrames final : public IBitmapFrames {
public:
    // Adopts `block` (a header and 32-bit rows).
    CBitmapFrames(uint8_t* block, uint32_t size, int32_t count);
    ~CBitmapFrames() override;
    bool QueryFlag() override { return false; }
    int32_t GetCount() override { return m_count; }
    IBitmap* GetFrame(int32_t index) override;

private:
    uint8_t* m_block;
    uint32_t m_size;
    int32_t m_count;
};

class CBitmap32 {
public:
    CBitmap32() = default;
    CBitmap32(const CBitmap32& other);
    CBitmap32& operator=(const CBitmap32&) = delete;
    virtual ~CBitmap32();

    void Assign(const CBitmap32& other);
    void InitFromImage(IBitmap* image, bool removeBackground, bool smooth);
    void ConvertFromImage(IBitmap* image, bool removeBackground, bool smooth);
    void InitFromImageRect(IBitmap* image, bool removeBackground, bool smooth);
    void InitFromImageSized(IBitmap* image, bool removeBackground, bool smooth, bool keepAlpha);
    void Resize(int32_t newWidth, int32_t newHeight);
    void GetOpaqueBounds(float* rect);
    IBitmap* ToImage();

    bool valid = false;
    int32_t width = 0, height = 0;
    uint32_t byteSize = 0;
    uint32_t* pixels = nullptr;

private:
    void Release();
    bool Allocate(int32_t w, int32_t h);
    void RemoveBackground();
    void SmoothEdges();
};
