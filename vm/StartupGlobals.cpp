/*
 * Holds engine-wide globals, gives them their start values and turns origin names into numbers by
 * a linear search of a short table. The static initialisers alone are not the start state: the
 * rollback ids and bit widths are zero until StartupGlobals_Init has run, so it must come before
 * anything that reads them.
 */
#include "vm/StartupGlobals.h"

#include <cstring>

#include "vm/MathBuiltins.h"

FrameClockRecord g_FrameClock;
RefString* g_HighscoreEmptyName = nullptr;
int32_t g_AudioNextInstanceId = AUDIO_INSTANCE_ID_BASE + 1;
int32_t g_RollbackBitWidths[3] = {};
RollbackStartState g_RollbackState = {};

const char* const g_RollbackStatusInterrupted = "INTERRUPTED";
const char* const g_RollbackStatusResumed = "RESUMED";
const char* const g_RollbackStatusDisconnected = "DISCONNECTED";

const OriginName g_OriginNames[ORIGIN_NAME_COUNT] = {
    {"TopLeft", 0},    {"TopCentre", 1},    {"TopRight", 2},    {"MiddleLeft", 3}, {"MiddleCentre", 4},
    {"MiddleRight", 5}, {"BottomLeft", 6}, {"BottomCentre", 7}, {"BottomRight", 8}, {"Custom", 9},
};

int32_t Origin_FromName(const char* name)
{
    if (name == nullptr)
        return -1;
    for (const OriginName& o : g_OriginNames)
        if (strcmp(o.name, name) == 0)
            return o.value;
    return -1;
}

static_assert(Startup_BitsForLimit(500) == 9 && Startup_BitsForLimit(250) == 8 && Startup_BitsForLimit(16000) == 14,
              "rollback bit widths");

void StartupGlobals_Init()
{
    // Random generator: seed 0's words, index 0, remembered seed 0.
    memcpy(g_RandomState.words, kStartRandomWords, sizeof(g_RandomState.words));
    g_RandomState.index = 0;
    g_RandomState.seed = 0;

    g_FrameClock.frameTime.store(0.0);
    g_FrameClock.firstFrame.store(1);
    g_FrameClock.lastTime.store(0);
    g_FrameClock.nextTime.store(0);
    g_FrameClock.totalTime.store(0);
    g_FrameClock.secondFlag = 0;

    // Without this test a second call would make another record and drop the reference held here.
    if (g_HighscoreEmptyName == nullptr)
        g_HighscoreEmptyName = RefString_CreateN("<nobody>", 8);

    g_AudioNextInstanceId = AUDIO_INSTANCE_ID_BASE + 1;

    for (int32_t i = 0; i < 3; ++i)
        g_RollbackBitWidths[i] = Startup_BitsForLimit(ROLLBACK_LIMITS[i]);
    // The whole record is cleared first, padding included. The five assignments below set the
    // fields that do not start at zero, so they must come after the memset, which would wipe them.
    memset(&g_RollbackState, 0, sizeof(g_RollbackState));
    g_RollbackState.playerId = -1;
    g_RollbackState.secondId = -1;
    g_RollbackState.mode = 3;
    g_RollbackState.flagA = 1;
    g_RollbackState.flagB = 1;
}
