// The JPEG reader against djpeg's output of the same files, truncated data
// and where a fatal libjpeg error is reported.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "Platform/JobManager.h"
#include "graphics/images/ImageReaders.h"
#include "tests/graphics/images/ImageTestSupport.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"

namespace {

struct Result {
    uint8_t* pixels = nullptr;
    int32_t width = 0, height = 0;
};

void Collect(uint8_t* pixels, int32_t w, int32_t h, uint64_t user)
{
    auto* r = reinterpret_cast<Result*>(user);
    r->pixels = pixels, r->width = w, r->height = h;
}

Result RunJob(const std::vector<uint8_t>& data)
{
    Result r;
    auto* job = static_cast<DecodeJob*>(QV_ALLOC(sizeof(DecodeJob)));
    *job = DecodeJob{data.data(), int32_t(data.size()), 1, Collect, reinterpret_cast<uint64_t>(&r)};
    ReadJPEG_Job(job);
    return r;
}

// Offset just past the start-of-scan segment: the header ends there.
size_t HeaderEnd(const std::vector<uint8_t>& d)
{
    for (size_t i = 2; i + 3 < d.size(); ++i)
        if (d[i] == 0xFF && d[i + 1] == 0xDA) return i + 2 + (size_t(d[i + 2]) << 8 | d[i + 3]);
    return d.size();
}

class JpegDecode : public ::testing::Test {
protected:
    void SetUp() override
    {
        GC_SetMainThread();
        g_ErrorsSuppressed = true;
        g_ErrorWhileSuppressed = false;
    }
    void TearDown() override
    {
        g_ErrorsSuppressed = false;
        g_ErrorWhileSuppressed = false;
    }
};

TEST_F(JpegDecode, MatchesDjpeg)
{
    for (const char* name : {"jpeg_baseline", "jpeg_progressive", "jpeg_grey", "jpeg_subsampled"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> data = ImageRefs::Encoded(std::string(name) + ".jpg");
        const RefImage ref = ImageRefs::Ref(name);
        int32_t w = 0, h = 0;
        EXPECT_TRUE(Image_ReadJPEGHeader(data.data(), uint32_t(data.size()), &w, &h));
        EXPECT_EQ(w, ref.width);
        EXPECT_EQ(h, ref.height);
        uint8_t* pixels = ReadJPEG(data.data(), uint32_t(data.size()), &w, &h);
        EXPECT_TRUE(SameImage(pixels, w, h, ref));
        MemoryManager::Free(pixels);
        const Result job = RunJob(data);
        EXPECT_TRUE(SameImage(job.pixels, job.width, job.height, ref));
        MemoryManager::Free(job.pixels);
    }
    EXPECT_FALSE(g_ErrorWhileSuppressed);
}

TEST_F(JpegDecode, GreyGivesOpaqueGreyPixels)
{
    const std::vector<uint8_t> data = ImageRefs::Encoded("jpeg_grey.jpg");
    int32_t w = 0, h = 0;
    uint8_t* pixels = ReadJPEG(data.data(), uint32_t(data.size()), &w, &h);
    ASSERT_NE(pixels, nullptr);
    for (int32_t i = 0; i < w * h; ++i) {
        const uint8_t* p = pixels + i * 4;
        ASSERT_TRUE(p[0] == p[1] && p[1] == p[2] && p[3] == 255) << i;
    }
    MemoryManager::Free(pixels);
}

TEST_F(JpegDecode, TruncatedDataNeverReadsPastTheEnd)
{
    for (const char* name : {"jpeg_baseline", "jpeg_progressive"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> good = ImageRefs::Encoded(std::string(name) + ".jpg");
        const size_t header = HeaderEnd(good);
        ASSERT_LT(header, good.size());
        for (size_t cut = 0; cut < good.size(); cut += (cut < header ? 7 : 5)) {
            // Exactly sized copies, so ASan sees any read past the end.
            std::vector<uint8_t> part(good.begin(), good.begin() + long(cut));
            part.shrink_to_fit();
            g_ErrorWhileSuppressed = false;
            int32_t w = -7, h = -7;
            uint8_t* pixels = ReadJPEG(part.empty() ? nullptr : part.data(), uint32_t(part.size()), &w, &h);
            if (cut < header - 20) {
                // Ends inside the header: no image, a libjpeg error reported.
                EXPECT_EQ(pixels, nullptr) << cut;
                if (cut >= 2) EXPECT_TRUE(g_ErrorWhileSuppressed) << cut;
            } else if (cut >= header && !strcmp(name, "jpeg_baseline")) {
                // Ends inside the one scan: the image, finished with what is missing.
                ASSERT_NE(pixels, nullptr) << cut;
                EXPECT_EQ(w, ImageRefs::Ref(name).width);
            }
            MemoryManager::Free(pixels);
        }
    }
}

TEST_F(JpegDecode, FatalErrorOfADirectDecodeOnAWorkerIsRaisedOnTheMainThread)
{
    JobManager* saved = g_JobManager;
    JobManager manager;
    JobManagerConfig config;
    config.hardwareThreads = 3;
    manager.Init(config);
    g_JobManager = &manager;

    const std::vector<uint8_t> good = ImageRefs::Encoded("jpeg_baseline.jpg");
    const std::vector<uint8_t> broken(good.begin(), good.begin() + 40); // no frame header

    // The direct form on a thread that is not the main one.
    uint8_t* fromThread = reinterpret_cast<uint8_t*>(1);
    std::thread worker([&] {
        int32_t w, h;
        fromThread = ReadJPEG(broken.data(), uint32_t(broken.size()), &w, &h);
    });
    worker.join();
    EXPECT_EQ(fromThread, nullptr);
    EXPECT_FALSE(g_ErrorWhileSuppressed);
    manager.RunMainThreadJobs(1000000);
    EXPECT_TRUE(g_ErrorWhileSuppressed);

    // The job form on a worker fails its asset (no pixels) and raises
    // nothing later: the main thread would meet it in an unrelated event.
    g_ErrorWhileSuppressed = false;
    Result result{reinterpret_cast<uint8_t*>(1), 0, 0};
    const int32_t token = manager.CreateTaskToken();
    ASSERT_TRUE(ReadJPEG_Async(broken.data(), int32_t(broken.size()), Collect, reinterpret_cast<uint64_t>(&result), token));
    manager.ReleaseTaskToken(token); // the job holds the last reference
    for (int i = 0; i < 2000 && manager.TokenExists(token); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(manager.TokenExists(token));
    EXPECT_EQ(result.pixels, nullptr);
    manager.RunMainThreadJobs(1000000);
    EXPECT_FALSE(g_ErrorWhileSuppressed);

    // Refused submissions.
    EXPECT_FALSE(ReadJPEG_Async(nullptr, 10, Collect, 0, -1));
    EXPECT_FALSE(ReadJPEG_Async(good.data(), 0, Collect, 0, -1));
    EXPECT_FALSE(ReadJPEG_Async(good.data(), int32_t(good.size()), nullptr, 0, -1));
    g_JobManager = saved;
}

TEST_F(JpegDecode, OversizedFrameIsRefused)
{
    // 20000 x 20000 in the frame header: more than 2^28 pixels.
    std::vector<uint8_t> data = ImageRefs::Encoded("jpeg_baseline.jpg");
    size_t sof = 0;
    for (size_t i = 2; i + 9 < data.size(); ++i)
        if (data[i] == 0xFF && data[i + 1] == 0xC0) { sof = i; break; }
    ASSERT_NE(sof, 0u);
    data[sof + 5] = 20000 >> 8, data[sof + 6] = 20000 & 255;
    data[sof + 7] = 20000 >> 8, data[sof + 8] = 20000 & 255;
    int32_t w = 0, h = 0;
    EXPECT_FALSE(Image_ReadJPEGHeader(data.data(), uint32_t(data.size()), &w, &h));
    EXPECT_EQ(ReadJPEG(data.data(), uint32_t(data.size()), &w, &h), nullptr);
    EXPECT_EQ(w, 20000);
}

} // namespace
