/*
 * Runs several sounds through one shared play, pause and stop cycle, and keeps the groups in a
 * table whose indexes serve as handles. Play gathers a voice per track, ties every source to the
 * first one and then plays the whole source array in a single call; pause, resume and stop act on
 * that same array. A group whose sources need time to fade waits in Stopping until the per-tick
 * update finds no track alive. Reset is the common way back to Stopped and keeps the track list,
 * so a group can be played again.
 */
#include "QBAL/src/AudioSyncGroup.h"

#include "QBAL/src/QBAL.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <memory>

#define CHECK_AL(step, function) Audio_CheckALError((step), "SyncGroup", (function), __LINE__)

namespace {
// A freed group leaves a null slot behind, so the indexes of the other groups never shift.
std::vector<std::unique_ptr<SyncGroup>> g_groups;
}

SyncGroup::~SyncGroup()
{
    // ForceStop logs an error for a group that is already stopped, hence the test.
    if (m_state != Stopped) ForceStop();
}

void SyncGroup::AddTrack(int32_t assetId)
{
    if (m_state == Playing || m_state == Paused) {
        QBAL_Log(QBAL_LOG_ERROR, "Error: Cannot add assets to a sync group that isn't stopped\n");
        return;
    }
    m_tracks.push_back({assetId});
    // One flag per track, so that Stop can index the flags by track number.
    m_stopFlags.push_back(0);
}

void SyncGroup::Reset()
{
    for (Track& t : m_tracks) t.instanceId = -1;
    std::fill(m_stopFlags.begin(), m_stopFlags.end(), 0);
    // Play appends to this list and takes its front as the leader, so no source of an earlier run
    // may remain.
    m_sources.clear();
    m_state = Stopped;
}

bool SyncGroup::Play()
{
    // Playing again during a fade cuts the fade short instead of failing.
    if (m_state == Stopping) ForceStop();
    if (m_state == Playing || m_state == Paused) {
        QBAL_Log(QBAL_LOG_ERROR, "Error: Cannot play a sync group that isn't stopped\n");
        return false;
    }
    if (m_tracks.empty()) {
        QBAL_Log(QBAL_LOG_ERROR, "Error: Cannot play a sync group that contains no tracks\n");
        return false;
    }
    // Every track gets its voice first; nothing starts (no decoding, no
    // notice) until all have one, so a failure leaves no track behind.
    for (Track& t : m_tracks) {
        uint32_t source = 0;
        int32_t id = -1;
        bool invalid = false;
        if (!Sounds_TrackConfigure(t.assetId, m_loop, &source, &id, &invalid)) {
            QBAL_Log(QBAL_LOG_ERROR, invalid ? "Error: Failed to play sync group - playback configuration was invalid\n"
                                             : "Error: Failed to play sync group - could not acquire voice for channel\n");
            // The track that failed still has id -1, so only the tracks configured earlier in this
            // call are released.
            for (Track& u : m_tracks)
                if (u.instanceId != -1) Sounds_TrackRelease(u.instanceId);
            Reset();
            return false;
        }
        t.instanceId = id;
        m_sources.push_back(source);
        // The first source finds itself at the front and leads itself: sources 7, 9 and 12 all get
        // leader 7.
        qbalSourcei(source, AL_SYNC_LEADER, int32_t(m_sources.front()));
        CHECK_AL("Setting source sync leader", "Play");
    }
    for (Track& t : m_tracks) Sounds_TrackStart(t.instanceId);
    qbalSourcePlayv(int32_t(m_sources.size()), m_sources.data());
    CHECK_AL("Playing sources", "Play");
    m_state = Playing;
    return true;
}

void SyncGroup::Pause()
{
    if (m_state != Playing) {
        QBAL_Log(QBAL_LOG_ERROR, "Error: Cannot pause a sync group that isn't playing\n");
        return;
    }
    qbalSourcePausev(int32_t(m_sources.size()), m_sources.data());
    CHECK_AL("Pausing sources", "Pause");
    m_state = Paused;
}

void SyncGroup::Resume()
{
    if (m_state != Paused) {
        QBAL_Log(QBAL_LOG_ERROR, "Error: Cannot resume a sync group that isn't paused\n");
        return;
    }
    qbalSourcePlayv(int32_t(m_sources.size()), m_sources.data());
    CHECK_AL("Playing sources", "Resume");
    m_state = Playing;
}

void SyncGroup::Stop()
{
    if (m_state != Playing && m_state != Paused) {
        QBAL_Log(QBAL_LOG_ERROR, "Error: Cannot stop a sync group that isn't playing\n");
        return;
    }
    for (Track& t : m_tracks)
        if (t.instanceId != -1) Sounds_TrackMarkStopped(t.instanceId);
    // Source i belongs to track i. A nonzero result means that the source has stopped already,
    // zero that it is still fading.
    std::vector<int32_t> results(m_sources.size(), 1);
    qbalSourceStopv(int32_t(m_sources.size()), m_sources.data(), results.data());
    CHECK_AL("Fading sources", "Stop");
    bool all = true;
    for (size_t i = 0; i < m_tracks.size() && i < results.size(); ++i) {
        m_stopFlags[i] = results[i] ? 1 : 0;
        if (results[i]) Sounds_TrackRelease(m_tracks[i].instanceId);
        else all = false;
    }
    // With results 1, 0, 1 the middle track is still fading, so the group stays in Stopping and
    // Update resets it later.
    if (all) Reset();
    else m_state = Stopping;
}

void SyncGroup::ForceStop()
{
    if (m_state == Stopped) {
        QBAL_Log(QBAL_LOG_ERROR, "Error: Cannot force stop a sync group that is already stopped\n");
        return;
    }
    // A group in Stopping had its tracks marked by Stop already.
    if (m_state == Playing || m_state == Paused)
        for (Track& t : m_tracks)
            if (t.instanceId != -1) Sounds_TrackMarkStopped(t.instanceId);
    qbalSourceHaltv(int32_t(m_sources.size()), m_sources.data());
    CHECK_AL("Stopping sources", "ForceStop");
    for (Track& t : m_tracks)
        if (t.instanceId != -1) Sounds_TrackRelease(t.instanceId);
    Reset();
}

float SyncGroup::GetPlaybackPosition() const
{
    // The leader's offset stands for the whole group; a stopped or fading group reports 0.
    if ((m_state != Playing && m_state != Paused) || m_sources.empty()) return 0;
    float seconds = 0;
    qbalGetSourcef(m_sources.front(), AL_SEC_OFFSET, &seconds);
    CHECK_AL("Getting source offset", "GetPlaybackPosition");
    return seconds;
}

void SyncGroup::Update()
{
    if (m_state == Stopped) return;
    // One living track keeps the group as it is, so tracks of different lengths end the group with
    // the last of them.
    for (const Track& t : m_tracks)
        if (t.instanceId != -1 && Sounds_TrackAlive(t.instanceId)) return;
    Reset();
}

int32_t SyncGroup_Create(bool loop)
{
    if (!Sounds_Running()) return -1;
    // The lowest empty slot is reused first: with groups 0, 1 and 2, freeing 1 makes the next
    // create return 1.
    for (size_t i = 0; i < g_groups.size(); ++i)
        if (!g_groups[i]) {
            g_groups[i] = std::make_unique<SyncGroup>(loop);
            return int32_t(i);
        }
    g_groups.push_back(std::make_unique<SyncGroup>(loop));
    return int32_t(g_groups.size() - 1);
}

bool SyncGroup_Free(int32_t index)
{
    if (index < 0 || size_t(index) >= g_groups.size() || !g_groups[size_t(index)]) return false;
    // Destroying the group halts its sources if it is not stopped; the empty slot stays for reuse.
    g_groups[size_t(index)].reset();
    return true;
}

SyncGroup* SyncGroup_Lookup(int32_t index)
{
    if (index < 0 || size_t(index) >= g_groups.size()) return nullptr;
    return g_groups[size_t(index)].get();
}

void SyncGroups_Update()
{
    for (auto& g : g_groups)
        if (g) g->Update();
}

void SyncGroups_PauseAll()
{
    // The state test keeps Pause from logging an error for groups that are not playing.
    for (auto& g : g_groups)
        if (g && g->GetState() == SyncGroup::Playing) g->Pause();
}

void SyncGroups_ResumeAll()
{
    for (auto& g : g_groups)
        if (g && g->GetState() == SyncGroup::Paused) g->Resume();
}

// The destructors halt groups that are not stopped, so the sources must still exist when this
// runs.
void SyncGroups_DestroyAll() { g_groups.clear(); }
