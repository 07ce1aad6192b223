// Encoded test images and their reference pixels, made at test time by
// make_image_refs.py (Pillow, djpeg) in a folder of the test run's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "tests/TempFolder.h"
#include "tests/TestPath.h"

// Supplies encoded test images with reference pixels and compares a reader's output with them. The
// first request for an image runs a Python script that fills a temporary folder, and later
// requests read from that folder. A reference loads as a width, a height and raw RGBA bytes, which
// are checked against decoded pixels byte by byte. Text the engine prints is captured separately
// through a stdout sink that appends to one static string.
struct RefImage {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file starts with width and height as two 4-byte integers copied in host byte order, then the
// pixels. A missing or short file gives an empty 0 x 0 image, which then fails the size
// comparison.
inline RefImage ReadRef(const std::string& path)
{
    RefImage r;
    const std::vector<uint8_t> b = ReadBytes(path);
    if (b.size() < 8) return r;
    memcpy(&r.width, b.data(), 4);
    memcpy(&r.height, b.data() + 4, 4);
    r.rgba.assign(b.begin() + 8, b.end());
    return r;
}

// Runs the reference maker once per process; Folder() holds its output.
class ImageRefs {
public:
    static const std::string& Folder()
    {
        static TempFolder* folder = nullptr;
        static bool made = false;
        // The pointer is set before the script runs, so a failed run is not repeated: each later
        // call fails the expectation again.
        if (!folder) {
            folder = new TempFolder("qv_images");
            const std::string cmd = std::string("/usr/bin/python3 '") + TestPath(IMAGE_REFS_SCRIPT) + "' '" + folder->Path() + "'";
            made = std::system(cmd.c_str()) == 0;
            std::atexit([] { delete folder; });
        }
        EXPECT_TRUE(made) << "the reference maker failed";
        return folder->Path();
    }
    static std::vector<uint8_t> Encoded(const std::string& name) { return ReadBytes(Folder() + name); }
    static RefImage Ref(const std::string& name) { return ReadRef(Folder() + name + ".ref"); }
};

// Collects what the engine writes to its output channels.
class OutputCapture {
public:
    OutputCapture()
    {
        s_text.clear();
        Output::SetStdoutSink([](const char* t, size_t n) { s_text.append(t, n); });
    }
    ~OutputCapture() { Output::SetStdoutSink(nullptr); }
    const std::string& Text() const { return s_text; }
    void Clear() { s_text.clear(); }

private:
    // Static because the sink lambda captures nothing. Two live captures would share this text,
    // and the first one destroyed would remove the sink for both.
    static inline std::string s_text;
};

// Compares decoded pixels with a reference; reports the first difference.
inline ::testing::AssertionResult SameImage(const uint8_t* pixels, int32_t w, int32_t h, const RefImage& ref)
{
    if (!pixels) return ::testing::AssertionFailure() << "no pixels";
    if (w != ref.width || h != ref.height)
        return ::testing::AssertionFailure() << "size " << w << "x" << h << ", expected " << ref.width << "x" << ref.height;
    // Keeps the loop, which is bounded by the reference, within the decoded pixels. At width 23, a
    // difference at byte 101 is reported as pixel 25, x 2, y 1, channel 1.
    if (ref.rgba.size() != size_t(w) * size_t(h) * 4) return ::testing::AssertionFailure() << "bad reference";
    for (size_t i = 0; i < ref.rgba.size(); ++i)
        if (pixels[i] != ref.rgba[i])
            return ::testing::AssertionFailure() << "pixel " << i / 4 << " (x " << (i / 4) % size_t(w) << ", y "
                                                 << (i / 4) / size_t(w) << ") channel " << i % 4 << ": "
                                                 << int(pixels[i]) << ", expected " << int(ref.rgba[i]);
    return ::testing::AssertionSuccess();
}
