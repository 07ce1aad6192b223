// The PNG writer: 8-bit RGBA files read back byte for byte, names mapped
// into the save area, and failures that leave no partial file behind.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "graphics/images/PngWriter.h"
#include "tests/TempFolder.h"

namespace {

std::string g_saveDir;
const char* SaveDir() { return g_saveDir.c_str(); }

std::string g_output;

class PngWriterTest : public ::testing::Test {
protected:
    TempFolder tmp;
    void SetUp() override
    {
        g_saveDir = tmp.Path();
        GR_SetSaveDirectoryProvider(SaveDir);
        g_output.clear();
        Output::SetStdoutSink([](const char* t, size_t n) { g_output.append(t, n); });
    }
    void TearDown() override
    {
        Output::SetStdoutSink(nullptr);
        GR_SetSaveDirectoryProvider(nullptr);
    }
    static std::vector<uint8_t> Read(const std::string& path, uint32_t* w, uint32_t* h)
    {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
        image.format = PNG_FORMAT_RGBA;
        std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
        *w = image.width;
        *h = image.height;
        if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return {};
        return px;
    }
    int FilesIn(const std::string& dir)
    {
        int n = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) n += e.is_regular_file();
        return n;
    }
};

TEST_F(PngWriterTest, OnePixelKeepsItsAlpha)
{
    const uint32_t word = 0x80FF0000u;   // alpha 128, blue 255
    ASSERT_TRUE(write_png_file("one.png", reinterpret_cast<const uint8_t*>(&word), 1, 1));
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> px = Read(tmp.Path() + "one.png", &w, &h);
    ASSERT_EQ(px.size(), 4u);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(px, (std::vector<uint8_t>{0, 0, 255, 128}));
    // The file header: 8-bit RGBA (colour type 6), no interlace.
    FILE* f = fopen((tmp.Path() + "one.png").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t head[29];
    ASSERT_EQ(fread(head, 1, sizeof head, f), sizeof head);
    fclose(f);
    EXPECT_EQ(head[24], 8);
    EXPECT_EQ(head[25], 6);
    EXPECT_EQ(head[28], 0);
    EXPECT_EQ(std::system(("pngcheck -q '" + tmp.Path() + "one.png' >/dev/null").c_str()), 0);
}

TEST_F(PngWriterTest, RowsTopFirstAndFoldersMade)
{
    // 3 x 2: each pixel's red is its index, alpha 255 - index.
    std::vector<uint32_t> px(6);
    for (uint32_t i = 0; i < 6; ++i) px[i] = i | ((255 - i) << 24) | (0x40u << 8);
    ASSERT_TRUE(write_png_file("a/b/c.png", reinterpret_cast<const uint8_t*>(px.data()), 3, 2));
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> back = Read(tmp.Path() + "a/b/c.png", &w, &h);
    ASSERT_EQ(back.size(), 24u);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(back[4 * i], i);
        EXPECT_EQ(back[4 * i + 1], 0x40);
        EXPECT_EQ(back[4 * i + 3], 255 - i);
    }
    // A file that exists is replaced whole.
    const uint32_t red = 0xFF0000FFu;
    ASSERT_TRUE(write_png_file("a\\b\\c.png", reinterpret_cast<const uint8_t*>(&red), 1, 1));
    EXPECT_EQ(Read(tmp.Path() + "a/b/c.png", &w, &h), (std::vector<uint8_t>{255, 0, 0, 255}));
    EXPECT_EQ(FilesIn(tmp.Path()), 1);
}

TEST_F(PngWriterTest, NamesOutsideTheSaveAreaAreRefused)
{
    const uint32_t px = 0xFFFFFFFFu;
    const auto* p = reinterpret_cast<const uint8_t*>(&px);
    const std::string outside = tmp.Path() + "outside.png";
    g_saveDir = tmp.Path() + "save/";
    std::filesystem::create_directories(g_saveDir);
    struct Case {
        std::string name;
    } cases[] = {{outside}, {"../outside.png"}, {"x/../../outside.png"}, {"..\\outside.png"}, {".."}, {""}};
    for (const Case& c : cases) {
        g_output.clear();
        EXPECT_FALSE(write_png_file(c.name.c_str(), p, 1, 1)) << c.name;
        // The sandbox names the refused place; an empty name is refused silently.
        EXPECT_EQ(g_output.find("Error! not allowing file operation with filename '") != std::string::npos,
                  !c.name.empty())
            << c.name << g_output;
    }
    EXPECT_EQ(FilesIn(tmp.Path()), 0);
    // Dots inside a component are an ordinary name.
    EXPECT_TRUE(write_png_file("..x.png", p, 1, 1));
    EXPECT_TRUE(std::filesystem::exists(g_saveDir + "..x.png"));
}

// A write that fails leaves neither the target nor a temporary file.
TEST_F(PngWriterTest, FailedWriteLeavesNoFile)
{
    const uint32_t px = 0xFFFFFFFFu;
    const auto* p = reinterpret_cast<const uint8_t*>(&px);
    // The folder cannot be made: a file stands where it should be.
    FILE* f = fopen((tmp.Path() + "blocker").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_FALSE(write_png_file("blocker/x.png", p, 1, 1));
    EXPECT_EQ(FilesIn(tmp.Path()), 1);
    // The last step fails (a folder holds the target's name): the complete
    // temporary file goes again.
    std::filesystem::create_directories(tmp.Path() + "taken.png/inner");
    EXPECT_FALSE(write_png_file("taken.png", p, 1, 1));
    EXPECT_EQ(FilesIn(tmp.Path()), 1);
    // The disk fills in the middle of the image (a file size limit in a
    // child process): the write fails and no partial file remains.
    std::vector<uint32_t> noise(256 * 256);
    uint32_t seed = 1;
    for (uint32_t& w : noise) w = seed = seed * 1664525u + 1013904223u;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool ok = write_png_file("cut.png", reinterpret_cast<const uint8_t*>(noise.data()), 256, 256);
        _exit(ok ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(FilesIn(tmp.Path()), 1);
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "cut.png"));
    // Bad sizes write nothing.
    g_saveDir = tmp.Path();
    EXPECT_FALSE(write_png_file("zero.png", p, 0, 1));
    EXPECT_FALSE(write_png_file("neg.png", p, 1, -1));
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "zero.png"));
}

} // namespace
