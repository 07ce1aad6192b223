// Sync groups: sounds played as tracks of one piece, each on its own voice,
// all sources tied to the first track's so they start, pause, resume and
// stop on the same frame. Engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class SyncGroup {
public:
    enum State : int32_t { Stopped = 0, Playing = 1, Paused = 2, Stopping = 3 };

    explicit SyncGroup(bool loop) : m_loop(loop) {}
    ~SyncGroup();
    void AddTrack(int32_t assetId);
    // False when a track could not start: the tracks already given voices
    // are released again and the group stays stopped.
    bool Play();
    void Pause();
    void Resume();
    void Stop();
    void ForceStop();
    float GetPlaybackPosition() const;
    void Update();
    int32_t GetState() const { return m_state; }
    size_t TrackCount() const { return m_tracks.size(); }
    // The instance id of a track (-1 while not playing).
    int32_t TrackInstance(size_t i) const { return i < m_tracks.size() ? m_tracks[i].instanceId : -1; }
    const std::vector<uint32_t>& Sources() const { return m_sources; }

private:
    struct Track {
        int32_t assetId;
        int32_t instanceId = -1;
    };
    void Reset();
    std::vector<Track> m_tracks;
    std::vector<uint32_t> m_sources;
    std::vector<uint8_t> m_stopFlags;
    int32_t m_state = Stopped;
    bool m_loop;
};

// Group slots of the running library: -1 while it is not running.
int32_t SyncGroup_Create(bool loop);
bool SyncGroup_Free(int32_t index);
SyncGroup* SyncGroup_Lookup(int32_t index);
// Library hooks: the tick, pausing and resuming everything, the end.
void SyncGroups_Update();
void SyncGroups_PauseAll();
void SyncGroups_ResumeAll();
void SyncGroups_DestroyAll();

// What a sync group needs of the sounds (defined with them).
// Takes a voice for the asset at the highest priority, configures it and
// marks it active without starting its source. False with *invalid set when
// the play parameters were invalid, false alone when no voice was free.
bool Sounds_TrackConfigure(int32_t assetId, bool loop, uint32_t* source, int32_t* instanceId, bool* invalid);
// Starts a configured track's decoding (streamed) or names its buffer, and
// posts its end-of-playback notice.
void Sounds_TrackStart(int32_t instanceId);
// The instance is no longer active (its source stopped or never started).
void Sounds_TrackRelease(int32_t instanceId);
void Sounds_TrackMarkStopped(int32_t instanceId);
bool Sounds_TrackAlive(int32_t instanceId);
bool Sounds_Running();
