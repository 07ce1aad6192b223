/*
 * Tests the language table reader on LANG chunks laid out by hand and on one that went through the
 * game writer and the loader. In the hand-made cases a chunk image is filled word by word, opened
 * as a view of g_GameData and passed to LANG_Load, and the checks read the global g_Languages. The
 * texts found there still lie in the image, so the image has to outlive the table. Refused chunks
 * and counts that are not positive must both leave that table empty.
 */
#include "runner/Lang.h"

#include <gtest/gtest.h>

#include "tests/runner/TimeTestSupport.h"

using timetest::ChunkImage;

namespace {

// Body: unread word, L, K, K keys, then L records of (2 + K) words.
void LayOut(ChunkImage& img, int32_t languages, int32_t keys)
{
    img.Word(4, uint32_t(languages));
    img.Word(8, uint32_t(keys));
}

TEST(LangTest, ReadsKeysAndLanguagesWithNullTexts)
{
    // Three leading words, two keys and two records of four words each make 13. The first record
    // therefore starts at byte 20, after 12 bytes of leading words and 8 of keys, and the second
    // 16 bytes on, at 36.
    ChunkImage img("LANG", 3 + 2 + 2 * 4);
    LayOut(img, 2, 2);
    const uint32_t rec0 = 12 + 8, rec1 = rec0 + 16;
    img.Word(12, img.Text("greeting"));
    img.Word(16, img.Text("farewell"));
    img.Word(rec0, img.Text("English"));
    img.Word(rec0 + 4, img.Text("en"));
    img.Word(rec0 + 8, img.Text("Hello"));
    img.Word(rec0 + 12, img.Text("Bye"));
    img.Word(rec1, img.Text("Deutsch"));
    img.Word(rec1 + 4, 0);
    img.Word(rec1 + 8, img.Text("Hallo"));
    img.Word(rec1 + 12, 0); // a missing text
    ChunkView v(g_GameData, img.Open());
    ASSERT_TRUE(LANG_Load(v));
    ASSERT_EQ(g_Languages.languageCount, 2);
    ASSERT_EQ(g_Languages.keyCount, 2);
    EXPECT_STREQ(g_Languages.keys[1], "farewell");
    EXPECT_STREQ(g_Languages.languages[0].secondName, "en");
    EXPECT_STREQ(g_Languages.languages[0].texts[1], "Bye");
    EXPECT_STREQ(g_Languages.languages[1].firstName, "Deutsch");
    EXPECT_EQ(g_Languages.languages[1].secondName, nullptr);
    EXPECT_STREQ(g_Languages.languages[1].texts[0], "Hallo");
    EXPECT_EQ(g_Languages.languages[1].texts[1], nullptr);
    // Texts stay in the image.
    EXPECT_TRUE(g_GameData.Contains(g_Languages.languages[0].texts[0]));
    LANG_Free();
    EXPECT_EQ(g_Languages.keys, nullptr);
}

TEST(LangTest, NonPositiveCountsLeaveEmptyTables)
{
    // One count that is zero or negative is enough to empty both tables, even if the other is
    // valid, as in 3 languages without keys.
    const struct {
        int32_t languages, keys;
    } cases[] = {{3, 0}, {0, 4}, {-1, 2}, {2, -5}};
    for (const auto& c : cases) {
        ChunkImage img("LANG", 3);
        LayOut(img, c.languages, c.keys);
        ChunkView v(g_GameData, img.Open());
        EXPECT_TRUE(LANG_Load(v));
        EXPECT_EQ(g_Languages.languageCount, 0) << c.languages << "," << c.keys;
        EXPECT_EQ(g_Languages.keyCount, 0);
        EXPECT_EQ(g_Languages.keys, nullptr);
        EXPECT_EQ(g_Languages.languages, nullptr);
    }
}

TEST(LangTest, RefusesTablesOrTextsOutsideTheChunk)
{
    {
        // Counts that promise more records than the body holds (and would
        // size huge allocations if trusted).
        ChunkImage img("LANG", 4);
        // A record with one key takes three words, but four words are all the body has.
        LayOut(img, 0x7FFFFFFF, 1);
        ChunkView v(g_GameData, img.Open());
        EXPECT_FALSE(LANG_Load(v));
        EXPECT_EQ(g_Languages.languageCount, 0);
    }
    {
        ChunkImage img("LANG", 3 + 1 + 3);
        LayOut(img, 1, 1);
        img.Word(12, img.Text("key"));
        img.Word(16, 0xFFFFFF00u); // a text reference past the file
        ChunkView v(g_GameData, img.Open());
        EXPECT_FALSE(LANG_Load(v));
        EXPECT_EQ(g_Languages.keyCount, 0);
        EXPECT_EQ(g_Languages.keys, nullptr);
    }
}

} // namespace

#include "tools/qvgame/GameWriter.h"

namespace {

// Through the loader: the chunk is kept in the image and read from there.
TEST(LangTest, ReadsTheChunkTheLoaderKept)
{
    timetest::CaptureScope capture;
    qvgame::GameWriter g;
    qvgame::RawChunk lang;
    lang.tag = "LANG";
    // unread, L = 1, K = 1, key, record {first name, second name, text}
    const uint32_t words[] = {0, 1, 1, 0, 0, 0, 0};
    lang.body.resize(sizeof words);
    memcpy(lang.body.data(), words, sizeof words);
    // Each pair is a byte offset in the body and the text whose reference goes there: 12 is the
    // key, 16 to 24 the three words of the record.
    lang.stringRefs = {{12, "title"}, {16, "Francais"}, {20, "fr"}, {24, "Bonjour"}};
    g.chunks.push_back(lang);
    std::vector<uint8_t> file;
    std::vector<std::string> errors;
    ASSERT_TRUE(g.Build(file, errors)) << (errors.empty() ? "" : errors[0]);
    LoadGameData(file.data(), uint32_t(file.size()));
    ASSERT_NE(GameData_FindKept(ChunkTag("LANG")), nullptr);
    ASSERT_TRUE(LANG_LoadKept());
    ASSERT_EQ(g_Languages.keyCount, 1);
    EXPECT_STREQ(g_Languages.keys[0], "title");
    EXPECT_STREQ(g_Languages.languages[0].firstName, "Francais");
    EXPECT_STREQ(g_Languages.languages[0].texts[0], "Bonjour");
    LANG_Free();
    GameData_SetImage(nullptr, 0);
}

} // namespace
