// Images that declare far more pixels than their bytes hold: each decode runs
// in a child process whose peak resident size is measured, and must fail
// without costing the declared size.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "Platform/MemoryManager.h"
#include "graphics/images/ImageReaders.h"
#include "tests/graphics/images/ImageTestSupport.h"
#include "vm/Error.h"

namespace {

struct ChildRun {
    int exitCode = -1;
    long peakKb = 0;   // above what the child was given at the fork
};

// Resident kilobytes of this process now.
long ResidentKb()
{
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `body` in a child; its exit code is the body's result. The child
// starts with the parent's resident pages (many under ASan after earlier
// tests): those are not the decode's.
ChildRun InChild(const std::function<int()>& body)
{
    const long given = ResidentKb();
    const pid_t pid = fork();
    if (pid == 0) {
        g_ErrorsSuppressed = true;
        _exit(body());
    }
    ChildRun r;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    r.peakKb = usage.ru_maxrss - given;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

constexpr long kPeakLimitKb = 200 * 1024;

// A 35-byte GIF: a 16384 x 16384 screen holding one 1 x 1 image.
std::vector<uint8_t> GifBomb()
{
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', 0x00, 0x40, 0x00, 0x40, 0x80, 0, 0,
                              255, 0, 0, 0, 0, 255,                             // two colours
                              0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0,                  // image 1 x 1
                              2, 2, 0x44, 0x01, 0, 0x3B};                       // clear, 0, end
    return g;
}

// The test JPEG with its frame header changed to 16384 x 16384.
std::vector<uint8_t> JpegBomb(const char* name, uint8_t frameMarker)
{
    std::vector<uint8_t> d = ImageRefs::Encoded(name);
    for (size_t i = 2; i + 9 < d.size(); ++i)
        if (d[i] == 0xFF && d[i + 1] == frameMarker) {
            d[i + 5] = 0x40, d[i + 6] = 0;
            d[i + 7] = 0x40, d[i + 8] = 0;
            return d;
        }
    ADD_FAILURE() << name << " has no frame header";
    return {};
}

TEST(ImageBounds, DeclaredSizesBeyondTheDataAreRefusedCheaply)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint8_t* (*decode)(const std::vector<uint8_t>&, int32_t*, int32_t*);
    };
    auto gif = [](const std::vector<uint8_t>& d, int32_t* w, int32_t* h) {
        return ReadGIF(d.data(), uint32_t(d.size()), w, h, true);
    };
    auto jpeg = [](const std::vector<uint8_t>& d, int32_t* w, int32_t* h) {
        return ReadJPEG(d.data(), uint32_t(d.size()), w, h);
    };
    const Case cases[] = {
        {"GIF screen of 16384 x 16384 around a 1 x 1 image", GifBomb(), gif},
        {"baseline JPEG of 16384 x 16384 in a few kilobytes", JpegBomb("jpeg_baseline.jpg", 0xC0), jpeg},
        {"progressive JPEG of 16384 x 16384 in a few kilobytes", JpegBomb("jpeg_progressive.jpg", 0xC2), jpeg},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.data.empty()) << c.what;
        const ChildRun r = InChild([&] {
            int32_t w = 0, h = 0;
            uint8_t* pixels = c.decode(c.data, &w, &h);
            return pixels == nullptr ? 0 : 1;
        });
        EXPECT_EQ(r.exitCode, 0) << c.what;
        EXPECT_LT(r.peakKb, kPeakLimitKb) << c.what;
    }
    // The GIF's header alone is refused too: a texture is never sized from it.
    const std::vector<uint8_t> bomb = GifBomb();
    int32_t w = 0, h = 0;
    EXPECT_FALSE(Image_ReadGIFHeader(bomb.data(), uint32_t(bomb.size()), &w, &h));
    // The same image on a small screen still decodes.
    std::vector<uint8_t> small = bomb;
    small[6] = 2, small[7] = 0, small[8] = 2, small[9] = 0;
    uint8_t* pixels = ReadGIF(small.data(), uint32_t(small.size()), &w, &h, false);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(pixels[0], 255);
    EXPECT_EQ(pixels[3], 255);
    MemoryManager::Free(pixels);
}

} // namespace
