/*
 * Checks that StartupGlobals_Init gives process-wide tables, records and the random generator
 * their starting values, whatever they held before. The tests share those globals, so each one
 * calls the init itself and then reads the results. Two of them first store other values, which
 * the init has to overwrite.
 */
#include "vm/StartupGlobals.h"

#include "vm/MathBuiltins.h"
#include "vm/Script.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(StartupGlobals, RandomGeneratorStartsAtSeedZero)
{
    // Moves the generator off its starting state, so the checks below fail if the init leaves the
    // old words, index or seed in place.
    Random_Seed(1234);
    Random_Next();
    StartupGlobals_Init();
    const uint32_t words[16] = {38, 162, 567, 1890, 6210, 20317, 849, 2811,
                                9218, 30140, 32927, 42028, 6212, 20324, 872, 2886};
    EXPECT_EQ(memcmp(g_RandomState.words, words, sizeof words), 0);
    EXPECT_EQ(g_RandomState.index, 0u);
    EXPECT_EQ(g_RandomState.seed, 0u);
    // The same stream as seeding with 0.
    const uint32_t first = Random_Next();
    Random_Seed(0);
    EXPECT_EQ(Random_Next(), first);
}

TEST(StartupGlobals, TablesAndRecords)
{
    g_AudioNextInstanceId = 7;
    g_FrameClock.firstFrame.store(0);
    g_RollbackState.playerId = 5;
    StartupGlobals_Init();

    EXPECT_EQ(Origin_FromName("TopLeft"), 0);
    EXPECT_EQ(Origin_FromName("MiddleCentre"), 4);
    EXPECT_EQ(Origin_FromName("Custom"), 9);
    EXPECT_EQ(Origin_FromName("topleft"), -1);
    EXPECT_EQ(Origin_FromName("Center"), -1);
    EXPECT_EQ(Origin_FromName(""), -1);
    EXPECT_EQ(Origin_FromName(nullptr), -1);
    for (int32_t i = 0; i < ORIGIN_NAME_COUNT; ++i) EXPECT_EQ(g_OriginNames[i].value, i);

    EXPECT_EQ(g_RollbackBitWidths[0], 9);
    EXPECT_EQ(g_RollbackBitWidths[1], 8);
    EXPECT_EQ(g_RollbackBitWidths[2], 14);
    // The result is the bits needed to hold the limit itself: 1 fits in one bit, 2 is binary 10
    // and needs two, and 0 still gets one.
    EXPECT_EQ(Startup_BitsForLimit(1), 1);
    EXPECT_EQ(Startup_BitsForLimit(2), 2);
    EXPECT_EQ(Startup_BitsForLimit(0), 1);
    EXPECT_EQ(g_RollbackState.playerId, -1);
    EXPECT_EQ(g_RollbackState.afterPlayerId, 0);
    EXPECT_EQ(g_RollbackState.secondId, -1);
    EXPECT_EQ(g_RollbackState.mode, 3);
    EXPECT_EQ(g_RollbackState.flagA, 1);
    EXPECT_EQ(g_RollbackState.flagB, 1);
    EXPECT_STREQ(g_RollbackStatusDisconnected, "DISCONNECTED");

    EXPECT_EQ(g_AudioNextInstanceId, 400001);
    EXPECT_EQ(g_FrameClock.firstFrame.load(), 1);
    EXPECT_EQ(g_FrameClock.frameTime.load(), 0.0);
    EXPECT_EQ(g_FrameClock.totalTime.load(), 0);

    ASSERT_NE(g_HighscoreEmptyName, nullptr);
    // Kept for the comparison after the second init, which must leave the existing record in
    // place.
    RefString* name = g_HighscoreEmptyName;
    EXPECT_STREQ(name->text, "<nobody>");
    EXPECT_EQ(name->length, 8);
    EXPECT_EQ(name->count, 1);
    StartupGlobals_Init();
    EXPECT_EQ(g_HighscoreEmptyName, name); // made once
}

TEST(StartupGlobals, NoScriptNameBeforeGameData)
{
    StartupGlobals_Init();
    EXPECT_EQ(Script_Find("anything"), -1);
    EXPECT_EQ(Script_FindQualified("anything"), -1);
}

} // namespace
