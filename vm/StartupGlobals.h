// The state every engine-wide global holds when the program's entry point
// starts. StartupGlobals_Init is start-up's first call (before Runner_Init):
// it puts the globals of the runtime support and the interpreter into their
// start state and builds the start records of the subsystems that take them
// from here. Main thread, before any other thread exists.
#pragma once

#include <atomic>
#include <cstdint>

#include "vm/RValue.h"

// Puts every global below (and the random generator, Part of the maths
// builtins) into its start state. Calling it again restores that state; the
// "<nobody>" name record is made once and kept.
void StartupGlobals_Init();

// ---------------------------------------------------------------------------
// Random generator: the state of seed 0 (words 38, 162, 567, ..., index 0).
constexpr uint32_t kStartRandomWords[16] = {38,    162,   567,  1890, 6210,  20317, 849,   2811,
                                            9218,  30140, 32927, 42028, 6212, 20324, 872,  2886};

// ---------------------------------------------------------------------------
// Frame clock record (Run_Frame, Timing_SetFrameRate): read by the collector
// before it computes an adaptive budget. Written with interlocked stores.
struct FrameClockRecord {
    std::atomic<double> frameTime;
    std::atomic<int32_t> firstFrame; // 1 at start
    std::atomic<int64_t> lastTime;
    std::atomic<int64_t> nextTime;
    std::atomic<int64_t> totalTime;
    int32_t secondFlag;
};
extern FrameClockRecord g_FrameClock;

// ---------------------------------------------------------------------------
// Window and input: the name Highscore_Clear gives empty entries ("<nobody>",
// length 8, one reference held by this global).
extern RefString* g_HighscoreEmptyName;

// ---------------------------------------------------------------------------
// Audio: ids below the base are sound assets, ids from it on playing sound
// instances; each new instance takes the counter and raises it by one.
constexpr int32_t AUDIO_INSTANCE_ID_BASE = 400000;
extern int32_t g_AudioNextInstanceId; // 400001 at start

// ---------------------------------------------------------------------------
// UI layers: the names allowed for a flex-panel node's "flexAnchor".
struct OriginName {
    const char* name;
    int32_t value;
};
constexpr int32_t ORIGIN_NAME_COUNT = 10;
extern const OriginName g_OriginNames[ORIGIN_NAME_COUNT];
// The value of an origin name (exact, case-sensitive), -1 for any other text.
int32_t Origin_FromName(const char* name);

// ---------------------------------------------------------------------------
// Rollback multiplayer.

// Bits a limit needs: count values while halving until the value is at most
// 1 (500 -> 9, 250 -> 8, 16000 -> 14).
constexpr int32_t Startup_BitsForLimit(uint32_t limit)
{
    int32_t bits = 0;
    for (uint32_t v = limit;; v >>= 1) {
        ++bits;
        if (v <= 1)
            break;
    }
    return bits;
}
constexpr uint32_t ROLLBACK_LIMITS[3] = {500, 250, 16000};
extern int32_t g_RollbackBitWidths[3];

extern const char* const g_RollbackStatusInterrupted; // "INTERRUPTED"
extern const char* const g_RollbackStatusResumed;     // "RESUMED"
extern const char* const g_RollbackStatusDisconnected; // "DISCONNECTED"

// Start state of the rollback record: player id -1, the following word 0, a
// second id -1, the mode 3, both flags 1, the rest clear.
struct RollbackStartState {
    int64_t playerId;
    int64_t afterPlayerId;
    int32_t secondId;
    int32_t mode;
    uint8_t flagA;
    uint8_t flagB;
    uint8_t block[801];
};
extern RollbackStartState g_RollbackState;
