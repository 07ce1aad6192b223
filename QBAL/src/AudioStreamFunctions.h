// Streams made at run time over a sound file, and sync groups, as the
// engine calls them. Main thread only.
#pragma once

#include "QBAL/src/QBAL.h"

#include <cstdint>

// Stream ids are 300000 + their slot; a freed slot is taken again.
AudioResult QBAL_StreamCreate(const char* path, uint8_t compressed, int32_t* outId);
AudioResult QBAL_StreamFree(int32_t id);

AudioResult QBAL_SyncGroupCreate(int32_t loop, int32_t* outIndex);
AudioResult QBAL_SyncGroupFree(int32_t index);
AudioResult QBAL_SyncGroupAddSound(int32_t index, int32_t assetId, int32_t* outTrack);
AudioResult QBAL_SyncGroupPlay(int32_t index);
AudioResult QBAL_SyncGroupPause(int32_t index);
AudioResult QBAL_SyncGroupResume(int32_t index);
AudioResult QBAL_SyncGroupStop(int32_t index);
AudioResult QBAL_SyncGroupGetPlaybackPosition(int32_t index, float* out);
AudioResult QBAL_SyncGroupIsPlaying(int32_t index, uint8_t* out);
AudioResult QBAL_SyncGroupIsPaused(int32_t index, uint8_t* out);
