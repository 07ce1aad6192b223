// The save area's writer and reader: links are refused wherever they sit,
// a write replaces a file whole through a temporary, a read takes only a
// regular file within its limit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "data/BufferBuiltins.h"
#include "data/MemoryBuffer.h"
#include "data/files/SafeFile.h"
#include "graphics/BufferGraphics.h"
#include "graphics/images/PngWriter.h"
#include "tests/TempFolder.h"

namespace {

std::string s_lines;
void Collect(const char* text) { s_lines += text; }

std::vector<uint8_t> Read(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class SafeFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_lines.clear();
        Output::SetLineSink(Collect);
        m_root = m_tmp.Path() + "area/";
        m_out = m_tmp.Path() + "outside/";
        std::filesystem::create_directories(m_out);
        std::ofstream(m_out + "secret") << "kept";
    }
    void TearDown() override { Output::SetLineSink(nullptr); }

    TempFolder m_tmp;
    std::string m_root, m_out;
};

} // namespace

// A write makes the missing folders (the area itself included), replaces
// an older file whole and leaves no temporary behind; a read gives the
// bytes back.
TEST_F(SafeFileTest, WritesAndReadsBelowTheRoot)
{
    const std::vector<uint8_t> first = {1, 2, 3}, second = {9};
    ASSERT_EQ(SafeFile_WriteAll(m_root, "a/b/c.bin", first.data(), first.size()), SafeFileStatus::Ok);
    ASSERT_EQ(SafeFile_WriteAll(m_root, "a/b/c.bin", second.data(), second.size()), SafeFileStatus::Ok);
    EXPECT_EQ(Read(m_root + "a/b/c.bin"), second);
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(m_root + "a/b")) ++entries, (void)e;
    EXPECT_EQ(entries, 1);
    std::vector<uint8_t> back;
    EXPECT_EQ(SafeFile_ReadAll(m_root, "a/b/c.bin", 1, &back), SafeFileStatus::Ok);
    EXPECT_EQ(back, second);
    EXPECT_EQ(SafeFile_ReadAll(m_root, "a/b/none.bin", 100, &back), SafeFileStatus::NotFound);
    EXPECT_EQ(SafeFile_ReadAll(m_root, "a/b/c.bin", 0, &back), SafeFileStatus::TooLarge);
    EXPECT_TRUE(back.empty());
    EXPECT_TRUE(s_lines.empty()) << s_lines;
}

// A link as the file, as a folder on the way, or pointing back inside, is
// refused for writes and reads alike, with the sandbox's line; what lies
// outside is untouched. A ".." is refused too.
TEST_F(SafeFileTest, LinksAndClimbingNamesAreRefused)
{
    std::filesystem::create_directories(m_root + "real");
    std::filesystem::create_symlink(m_out + "secret", m_root + "file");
    std::filesystem::create_symlink(m_out, m_root + "dir");
    std::filesystem::create_symlink(m_root + "real", m_root + "inner");
    const uint8_t byte = 7;
    for (const char* name : {"file", "dir/secret", "dir/new", "inner/x", "../outside/secret", "real/../../x"}) {
        s_lines.clear();
        EXPECT_EQ(SafeFile_WriteAll(m_root, name, &byte, 1), SafeFileStatus::Refused) << name;
        std::vector<uint8_t> got;
        EXPECT_EQ(SafeFile_ReadAll(m_root, name, 100, &got), SafeFileStatus::Refused) << name;
        const std::string line = "Error! not allowing file operation with filename '" + m_root + name + "'.\n";
        EXPECT_EQ(s_lines, line + line) << name;
    }
    EXPECT_EQ(Read(m_out + "secret"), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
    EXPECT_FALSE(std::filesystem::exists(m_out + "new"));
    EXPECT_FALSE(std::filesystem::exists(m_root + "real/x"));
}

// Only regular files are read (a FIFO is refused without waiting for a
// writer) or replaced (a folder stays a folder).
TEST_F(SafeFileTest, OnlyRegularFilesAreReadOrReplaced)
{
    std::filesystem::create_directories(m_root + "folder");
    ASSERT_EQ(mkfifo((m_root + "fifo").c_str(), 0644), 0);
    std::vector<uint8_t> got;
    EXPECT_EQ(SafeFile_ReadAll(m_root, "fifo", 100, &got), SafeFileStatus::NotRegular);
    EXPECT_EQ(SafeFile_ReadAll(m_root, "folder", 100, &got), SafeFileStatus::NotRegular);
    EXPECT_EQ(SafeFile_ReadAllFollowing(m_root + "fifo", 100, &got), SafeFileStatus::NotRegular);
    const uint8_t byte = 1;
    EXPECT_EQ(SafeFile_WriteAll(m_root, "folder", &byte, 1), SafeFileStatus::NotRegular);
    EXPECT_EQ(SafeFile_WriteAll(m_root, "fifo", &byte, 1), SafeFileStatus::NotRegular);
    EXPECT_TRUE(std::filesystem::is_directory(m_root + "folder"));
    // The game directory's reader follows links, to regular files only.
    std::filesystem::create_symlink(m_out + "secret", m_root + "shipped");
    EXPECT_EQ(SafeFile_ReadAllFollowing(m_root + "shipped", 100, &got), SafeFileStatus::Ok);
    EXPECT_EQ(got.size(), 4u);
}

// The PNG writer and buffer_save go through the same writer: a link in the
// way refuses them and nothing is written outside.
TEST_F(SafeFileTest, PngAndBufferWritesRefuseLinks)
{
    static std::string s_root;
    s_root = m_root;
    GR_SetSaveDirectoryProvider([] { return s_root.c_str(); });
    std::filesystem::create_directories(m_root);
    std::filesystem::create_symlink(m_out, m_root + "dir");
    const uint8_t pixels[4] = {255, 0, 0, 255};
    EXPECT_FALSE(write_png_file("dir/shot.png", pixels, 1, 1));
    EXPECT_FALSE(std::filesystem::exists(m_out + "shot.png"));
    EXPECT_NE(s_lines.find("Error! not allowing file operation with filename '" + m_root + "dir/shot.png'."),
              std::string::npos)
        << s_lines;
    MemoryBuffer buffer(pixels, sizeof pixels);
    Buffer_InstallGraphicsHooks();
    EXPECT_FALSE(buffer.Save("dir/buf.bin", 0, int64_t(sizeof pixels)));
    EXPECT_FALSE(std::filesystem::exists(m_out + "buf.bin"));
    EXPECT_TRUE(write_png_file("ok/shot.png", pixels, 1, 1));
    const std::vector<uint8_t> png = Read(m_root + "ok/shot.png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    GR_SetSaveDirectoryProvider(nullptr);
}
