// The library's device layer: error state, formats, the context, the output
// device base, buffers, PCM blocks and sources, in the function style of the
// published 3D audio API this layer imitates.
#pragma once

#include "QBAL/src/HostServices.h"

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Errors.
enum : uint32_t {
    AL_NO_ERROR = 0,
    AL_INVALID_NAME = 0xA001,
    AL_INVALID_ENUM = 0xA002,
    AL_INVALID_VALUE = 0xA003,
    AL_INVALID_OPERATION = 0xA004,
    AL_OUT_OF_MEMORY = 0xA005,
};

// Formats.
enum : uint32_t {
    AL_FORMAT_MONO8 = 0x1100,
    AL_FORMAT_MONO16 = 0x1101,
    AL_FORMAT_STEREO8 = 0x1102,
    AL_FORMAT_STEREO16 = 0x1103,
    AL_FORMAT_QUAD8 = 0x1204,
    AL_FORMAT_QUAD16 = 0x1205,
    AL_FORMAT_QUAD32 = 0x1206,
    AL_FORMAT_51CHN8 = 0x120A,
    AL_FORMAT_51CHN16 = 0x120B,
    AL_FORMAT_51CHN32 = 0x120C,
    AL_FORMAT_61CHN8 = 0x120D,
    AL_FORMAT_61CHN16 = 0x120E,
    AL_FORMAT_61CHN32 = 0x120F,
    AL_FORMAT_71CHN8 = 0x1210,
    AL_FORMAT_71CHN16 = 0x1211,
    AL_FORMAT_71CHN32 = 0x1212,
    AL_FORMAT_MONO_FLOAT32 = 0x10010,
    AL_FORMAT_STEREO_FLOAT32 = 0x10011,
    AL_FORMAT_MONO_DOUBLE = 0x10012,
    AL_FORMAT_STEREO_DOUBLE = 0x10013,
};

// Source states.
enum : int32_t {
    AL_INITIAL = 0x1011,
    AL_PLAYING = 0x1012,
    AL_PAUSED = 0x1013,
    AL_STOPPED = 0x1014,
    AL_PENDING = 0x101A,
    AL_STOPPING = 0x101B,
};

// Parameters.
enum : int32_t {
    AL_SOURCE_RELATIVE = 0x202,
    AL_CONE_INNER_ANGLE = 0x1001,
    AL_CONE_OUTER_ANGLE = 0x1002,
    AL_PITCH = 0x1003,
    AL_POSITION = 0x1004,
    AL_DIRECTION = 0x1005,
    AL_VELOCITY = 0x1006,
    AL_LOOPING = 0x1007,
    AL_BUFFER = 0x1009,
    AL_GAIN = 0x100A,
    AL_MIN_GAIN = 0x100D,
    AL_MAX_GAIN = 0x100E,
    AL_ORIENTATION = 0x100F,
    AL_SOURCE_STATE = 0x1010,
    AL_BUFFERS_QUEUED = 0x1015,
    AL_BUFFERS_PROCESSED = 0x1016,
    AL_LOOP_START = 0x1018,
    AL_LOOP_END = 0x1019,
    AL_HELD_STATE = 0x101C,
    AL_REFERENCE_DISTANCE = 0x1020,
    AL_ROLLOFF_FACTOR = 0x1021,
    AL_CONE_OUTER_GAIN = 0x1022,
    AL_MAX_DISTANCE = 0x1023,
    AL_SEC_OFFSET = 0x1024,
    AL_SAMPLE_OFFSET = 0x1025,
    AL_BYTE_OFFSET = 0x1026,
    AL_SOURCE_TYPE = 0x1027,
    AL_STATIC = 0x1028,
    AL_STREAMING = 0x1029,
    AL_UNDETERMINED = 0x1030,
    AL_OUTPUT_BUS = 0x102A,
    AL_STREAM_QUEUE = 0x102B,
    AL_SYNC_LEADER = 0x102C,
    AL_BUFFER_NOTIFY = 0x102D,
    AL_DOPPLER_FACTOR = 0xC000,
    AL_DISTANCE_MODEL = 0xD000,
    AL_DIRECT = 0xE000,
};

// Distance models.
enum : int32_t {
    AL_INVERSE_DISTANCE = 0xD001,
    // The clamped models hold the distance between the reference and maximum distances before
    // applying the curve, so moving closer than the reference adds no gain.
    AL_INVERSE_DISTANCE_CLAMPED = 0xD002,
    AL_LINEAR_DISTANCE = 0xD003,
    AL_LINEAR_DISTANCE_CLAMPED = 0xD004,
    AL_EXPONENT_DISTANCE = 0xD005,
    AL_EXPONENT_DISTANCE_CLAMPED = 0xD006,
    // The scaled models clamp too, and multiply the curve by a factor that reaches zero at the
    // maximum distance. They return 1 unless the reference distance is positive and below the
    // maximum.
    AL_INVERSE_DISTANCE_SCALED = 0xD007,
    AL_EXPONENT_DISTANCE_SCALED = 0xD008,
};

// Device queries.
enum : int32_t {
    ALC_CAPTURE_DEVICE_SPECIFIER = 0x310,
    ALC_CAPTURE_SAMPLES = 0x312,
    ALC_DEVICE_SPECIFIER = 0x1005,
};

// Speakers.
enum : uint32_t {
    // These ids are also the column numbers of panTable, so each has to stay below kMaxChannels.
    SPK_FRONT_LEFT = 0,
    SPK_FRONT_RIGHT = 1,
    SPK_FRONT_CENTER = 2,
    // CalcGains gives this speaker the source's full gain without consulting the pan table.
    SPK_LFE = 3,
    SPK_BACK_LEFT = 4,
    SPK_BACK_RIGHT = 5,
    SPK_BACK_CENTER = 6,
    SPK_SIDE_LEFT = 7,
    SPK_SIDE_RIGHT = 8,
};
// Sizes the speaker list, the pan table's columns and the gain arrays together. The highest
// speaker id is 8, so a new speaker needs a larger value here.
constexpr int kMaxChannels = 9;
// AngleToPanIndex has 512 and its quarter-turn of 128 written out as literals, so this value
// cannot change without changing that function.
constexpr int kPanDirections = 512;

struct ALbuffer;
struct ALsource;
struct MixBus;
struct ALCcontext_struct;

uint32_t BytesPerSample(uint32_t format);
uint32_t ChannelsOfFormat(uint32_t format);

// The last device-layer error. Kept per thread: the device thread's own
// failures (a bad block upload) must not surface in a main-thread check.
void qbalSetError(ALCcontext_struct* context, uint32_t code);
uint32_t qbalGetError();
const char* qbalGetErrorString(uint32_t code);

// ---- output and capture device base ----------------------------------------

struct ALCdevice_struct {
    ALCdevice_struct();
    // Virtual because devices are handled through base pointers such as the one qbalcOpenDevice
    // returns; deleting one must run the derived destructor.
    virtual ~ALCdevice_struct() = default;
    // A context refers to its device by address, so a copy would be a second device that no
    // context knows about.
    ALCdevice_struct(const ALCdevice_struct&) = delete;
    ALCdevice_struct& operator=(const ALCdevice_struct&) = delete;

    virtual void SetChannelOrder();
    // The hooks from here on have empty bodies, so a derived device overrides just the ones it
    // supports. A hook that is not overridden does nothing and reports no error.
    virtual void Open(const char* name) {}
    virtual void Close() {}
    virtual void Reset() {}
    virtual void Start() {}
    virtual void Stop() {}
    // These two empty hooks hold places in the virtual table; taking them out would shift the
    // capture hooks below for any device built separately against this header.
    virtual void Unused8() {}
    virtual void Unused9() {}
    virtual void CaptureOpen(uint32_t frequency, uint32_t samples) {}
    virtual void CaptureClose() {}
    virtual void CaptureStart() {}
    virtual void CaptureStop() {}
    virtual void CaptureRead(void* buffer, uint32_t samples) {}
    // The base reports nothing to read, which matches a CaptureRead that leaves the buffer
    // untouched.
    virtual uint32_t CaptureAvailable() { return 0; }

    // Advances the sources by the gap left by a device switch (once).
    void CatchUp(uint32_t frames);
    // Advances every playing source after a block; returns the ended count
    // handed to the end-of-playback board.
    uint32_t AdvanceSources(uint32_t frames);

    uint32_t format = AL_FORMAT_STEREO16;
    uint32_t frequency = 48000;
    uint32_t updateSize = 1600;
    uint32_t updateCount = 1;
    uint32_t listenerMask = 1;
    // The number of leading entries of speakers in use. CalcGains caps it at kMaxChannels and
    // leaves the gains of the remaining channels at zero.
    uint32_t speakerCount = 2;
    // Maps an output channel to its speaker id. While it is still zero-filled, every channel
    // counts as SPK_FRONT_LEFT.
    uint32_t speakers[kMaxChannels] = {};
    // Indexed by the direction from AngleToPanIndex, then by speaker id, not by output channel.
    // Until it is filled, a level source at or beyond its reference distance is silent on its
    // panned channels, because the even spread is zero there.
    float panTable[kPanDirections][kMaxChannels] = {};
    uint8_t resync = 0;
};

void SetSpeakerLayout(ALCdevice_struct* device);
void SetChannelOrder(ALCdevice_struct* device);
void ReadSpeakerLayout(const char* option, float* angles, uint32_t* speakers, uint32_t count);

const char* QBAL_ConfigGetString(const char* block, const char* key, const char* def);
int32_t QBAL_ConfigGetInt(const char* block, const char* key, int32_t def);

// Test hook: when set, qbalcOpenDevice builds the output device with it in
// place of the system device.
void QBAL_SetOutputDeviceFactory(ALCdevice_struct* (*make)());

ALCdevice_struct* qbalcOpenDevice(const char* name);
bool qbalcCloseDevice(ALCdevice_struct* device);
void qbalcGetIntegerv(ALCdevice_struct* device, int32_t parameter, int32_t size, int32_t* values);
const char* qbalcGetString(ALCdevice_struct* device, int32_t parameter);
ALCdevice_struct* qbalcCaptureOpenDevice(const char* name, uint32_t frequency, uint32_t format, int32_t bufferSize);
void qbalcCaptureStart(ALCdevice_struct* device);
void qbalcCaptureSamples(ALCdevice_struct* device, void* buffer, int32_t samples);
bool qbalcCaptureCloseDevice(ALCdevice_struct* device);
// The capture opener; capture devices are built elsewhere (null until then).
extern ALCdevice_struct* (*QBAL_CaptureDeviceOpen)(const char* name);
extern const char* (*QBAL_CaptureDeviceList)();

// ---- buffers and PCM blocks ------------------------------------------------

struct PcmSegment {
    // Both positions are 64-bit: an unsigned 32-bit frame count would wrap after about 24.9 hours
    // at 48000 Hz.
    int64_t bufferFrame;
    int64_t streamFrame;
};

struct ALbuffer {
    // The buffer carries two independent pairs of links, this one and the queue pair below. Taking
    // it out of a queue must leave this pair alone, and deleting it has to deal with both.
    ALbuffer* listNext = nullptr;
    ALbuffer* listPrev = nullptr;
    ALbuffer* queueNext = nullptr;
    ALbuffer* queuePrev = nullptr;
    // The struct has no destructor, so destroying a buffer does not free this memory. Code that
    // replaces or drops the data has to consult ownsData first.
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t format = 0;
    uint32_t frequency = 0;
    uint32_t loopStart = 0;
    uint32_t loopEnd = 0;
    uint32_t frameCount = 0;
    uint8_t ownsData = 0;
    uint32_t id = 0;
    std::string name;
    // A pointer, not a copy: the vector must stay alive and in place for as long as the buffer
    // refers to it.
    const std::vector<PcmSegment>* segments = nullptr;
    // The source whose queue holds the buffer (a buffer sits in at most one
    // queue: a second link would make the queue loop into itself).
    ALsource* queuedOn = nullptr;

    // The end is exclusive: start 100 and end 500 give 400. The subtraction is unsigned, so an end
    // before the start would wrap to a huge length, and a fresh buffer gives 0, which must not be
    // used as a divisor.
    uint32_t LoopLength() const { return loopEnd - loopStart; }
    void SetLoopEnd(double seconds);
    void SetLoopStart(double seconds);
};

uint32_t SetBufferStorage(ALbuffer* buffer, const void* data, int32_t size, uint32_t frequency, uint32_t format);
ALbuffer* FindBuffer(ALCcontext_struct* context, uint32_t id);

void qbalGenBuffers(int32_t count, uint32_t* ids);
void qbalDeleteBuffers(int32_t count, const uint32_t* ids);
bool qbalIsBuffer(uint32_t id);
void qbalBufferData(uint32_t id, uint32_t format, const void* data, int32_t size, int32_t frequency);
void qbalBufferSetName(uint32_t id, const char* name);
void qbalBufferOwnData(uint32_t id);

uint32_t CreateBufferFromPcm(const void* data, int32_t size, int32_t channels, int32_t bits, float frequency);
uint32_t CreateBufferFromWav(const void* image, int64_t size);

class PcmBlock {
public:
    // The block keeps the address it is given and has no destructor that frees it, so the memory
    // must outlive the block and be released by whoever provided it.
    PcmBlock(uint8_t* data, uint64_t capacity, uint32_t bufferId)
        : m_data(data), m_capacity(capacity), m_bufferId(bufferId) {}
    // Moving copies the raw pointer and the byte counts, so the source block still points at the
    // same memory and must not be written through afterwards.
    PcmBlock(PcmBlock&&) = default;
    PcmBlock& operator=(PcmBlock&&) = default;
    // Two copies would write to the same memory while each kept its own count of used bytes.
    PcmBlock(const PcmBlock&) = delete;
    PcmBlock& operator=(const PcmBlock&) = delete;

    uint8_t* Data() const { return m_data; }
    // Signed, unlike the format codes elsewhere, because -1 marks a block whose format has not
    // been set.
    int32_t Format() const { return m_format; }
    uint32_t BufferId() const { return m_bufferId; }
    uint32_t Frequency() const { return m_frequency; }
    // Relies on m_used never passing m_capacity; being unsigned, the result would otherwise wrap
    // to a huge number instead of going negative.
    uint64_t FreeBytes() const { return m_capacity - m_used; }
    uint64_t UsedBytes() const { return m_used; }
    const std::vector<PcmSegment>& Segments() const { return m_segments; }
    // On a full block this is one past the end, so FreeBytes has to be checked before writing.
    uint8_t* WritePointer() const { return m_data + m_used; }

    void AddSegment(int64_t bufferFrame, int64_t streamFrame) { m_segments.push_back({bufferFrame, streamFrame}); }
    // Only moves the count and tests no limit. Write at WritePointer first, then pass the number
    // of bytes written, which must not exceed what FreeBytes gave.
    void Advance(uint64_t n) { m_used += n; }
    // Makes the block ready for refilling. The format, frequency and buffer id stay, and the old
    // bytes remain until overwritten, but anyone holding the reference from Segments sees it
    // become empty.
    void Reset()
    {
        m_used = 0;
        m_segments.clear();
    }
    void SetFormat(uint32_t frequency, uint32_t channels, uint32_t bytesPerSample);
    uint32_t UploadToBuffer();

private:
    uint8_t* m_data;
    uint64_t m_capacity;
    uint64_t m_used = 0;
    std::vector<PcmSegment> m_segments;
    uint32_t m_bufferId;
    uint32_t m_frequency = 0;
    int32_t m_format = -1;
};

// The decoder's block queue that feeds a streaming source. The stream
// queues proper live with the decoders; the device layer needs only this.
class BufferQueue {
public:
    // Flags: 1 the stream has finished, 2 it failed, 4 released by its source.
    virtual ~BufferQueue() = default;
    virtual PcmBlock* TakeFilled() = 0;
    // The flags are bits and can be combined: 5 means finished and released.
    virtual uint32_t GetFlags() = 0;
    virtual void SetFlags(uint32_t flags) = 0;
    // Identifies the block by buffer id, the number that PcmBlock::BufferId returns.
    virtual void ReturnPlayed(uint32_t bufferId) = 0;
    virtual void Rewind() = 0;
};

// ---- sources -----------------------------------------------------------

struct ALsource {
    // The queue is threaded through queueNext and queuePrev in the buffers themselves, so queueing
    // needs no allocation, but a buffer must be unlinked before it is destroyed.
    ALbuffer* queueHead = nullptr;
    ALbuffer* queueTail = nullptr;
    BufferQueue* streamQueue = nullptr;
    int32_t buffersQueued = 0;
    int32_t buffersProcessed = 0;
    uint8_t bufferNotify = 0;
    uint32_t listenerMask = 1;
    uint32_t id = 0;
    int32_t state = AL_INITIAL;
    int32_t heldState = 0;
    uint8_t restart = 0;
    // When set, CalcGains gives every speaker the same gain and fixes the doppler ratio at 1.
    // Distance and cone still affect that gain.
    uint8_t direct = 0;
    float prevGains[kMaxChannels] = {};
    float prevDoppler = 0;
    int64_t startTime = 0;
    uint32_t mixedFrames = 0;
    float pitch = 1.0f;
    float appliedGain = 1.0f;
    float targetGain = 1.0f;
    float coneOuterGain = 0;
    // A floor applied after distance and cone but before the listener's gain: with minGain 0.1, a
    // computed 0.02 and a listener gain of 0.5, the source plays at 0.05.
    float minGain = 0;
    float maxGain = 1.0f;
    // Compared with an angle off the axis that runs from 0 to 180 degrees, so the default of 360
    // leaves the cone without effect.
    float coneInner = 360.0f;
    float coneOuter = 360.0f;
    // Also the radius inside which CalcGains starts to spread the sound evenly over the speakers
    // instead of panning it.
    float refDistance = 1.0f;
    // The largest float, so by default the clamped models have practically no upper limit and the
    // linear ones hardly attenuate at all.
    float maxDistance = 3.4028235e38f;
    float rolloff = 1.0f;
    float position[3] = {};
    float velocity[3] = {};
    // All zeros means no direction; CalcGains then works with an angle of 90 degrees, which the
    // default cone passes at full gain.
    float direction[3] = {};
    // When set, position, velocity and direction are taken as listener space already, and the
    // listener's own velocity does not enter the doppler ratio.
    uint8_t relative = 0;
    uint8_t looping = 0;
    // CalcGains reads this model, not the one stored in the context.
    int32_t distanceModel = AL_INVERSE_DISTANCE_CLAMPED;
    uint32_t pos = 0;
    uint32_t frac = 0;
    // Multiplied by the context's factor, so a zero in either one switches doppler off for this
    // source.
    float dopplerFactor = 1.0f;
    ALbuffer* current = nullptr;
    int32_t type = AL_UNDETERMINED;
    float dopplerInUse = 0;
    MixBus* bus = nullptr;
    // Leader and members refer to each other by raw pointer, so a source that goes away has to be
    // removed from both sides or a dangling pointer remains.
    ALsource* syncLeader = nullptr;
    std::vector<ALsource*> syncMembers;
    // Membership of the context's playing set.
    bool inPlayingSet = false;

    void Hold(ALCcontext_struct* context);
    void ReleaseHold(ALCcontext_struct* context);
    void RemoveProcessedBuffers(ALCcontext_struct* context);
    // A float near 600 seconds moves in steps of about 61 microseconds, almost 3 frames at 48000
    // Hz, so the result is not frame-exact in long sounds.
    float GetSecOffset() const;
    void ReleaseStream();
    void RemoveSyncMember(ALsource* member);

    struct Gains {
        // One entry per output channel, in the order of the device's speakers array. CalcGains
        // writes all of them, so the struct needs no initial values.
        float channel[kMaxChannels];
        // A pitch ratio: 1 leaves the pitch alone, and a source approaching a listener at rest
        // gives more than 1.
        float doppler;
    };
    // Changes nothing in the source; the results go to out alone. Passing false for positional
    // skips the panning but keeps distance, cone and doppler.
    void CalcGains(const ALCcontext_struct* context, const ALCdevice_struct* device, float gain, Gains* out,
                   bool positional) const;
};

float NormalizeVector(float* v);
// Only the ratio and signs of the two values matter, so they need not be normalised: (2,2) and
// (1,1) give the same index.
int32_t AngleToPanIndex(float forward, float right);
// The unclamped models can return more than 1 below the reference distance: the inverse model with
// ref 2, rolloff 1 and dist 1 gives 2.
float DistanceAttenuation(int32_t model, float dist, float ref, float max, float rolloff);

// ---- context -----------------------------------------------------------

struct ALCcontext_struct {
    uint32_t lastError = 0;
    int32_t distanceModel = 0;
    float listenerPosition[3] = {0, 0, 0};
    float listenerVelocity[3] = {0, 0, 0};
    // Up and forward may have any length, since CalcGains normalises them, but they must be
    // neither zero nor parallel: their cross product supplies the listener's right, and without it
    // left and right cannot be told apart.
    float listenerUp[3] = {0, 1, 0};
    float listenerForward[3] = {0, 0, -1};
    // Applied after each source's minGain, so a value of 0 silences sources that have a floor as
    // well.
    float listenerGain = 1.0f;
    float dopplerFactor = 1.0f;
    // Multiplied by speedOfSound to give the speed CalcGains uses, which has to be in the same
    // units as the position and velocity vectors.
    float dopplerVelocity = 1.0f;
    float speedOfSound = 343.3f;
    uint32_t playListenerMask = 1;
    QBALMutex mutex;
    std::vector<ALsource*> sources;
    // Starts at 1, so the first id issued differs from the 0 that a newly built ALsource carries.
    uint32_t nextSourceId = 1;
    std::vector<ALsource*> freeSources;
    // This count and each source's inPlayingSet describe the same membership, so neither may
    // change without the other.
    uint32_t playingCount = 0;
    std::vector<uint32_t> endedSources;
    // The device thread's copy of the ended list, handed on outside the lock.
    std::vector<uint32_t> endedHandoff;
    std::unordered_map<uint32_t, std::deque<uint32_t>> processedBuffers;
    ALbuffer* bufferHead = nullptr;
    ALbuffer* bufferTail = nullptr;
    uint32_t nextBufferId = 1;
    ALCdevice_struct* device = nullptr;

    void EnterPlaying(ALsource* s);
    void LeavePlaying(ALsource* s);
    ALsource* FindSource(uint32_t id) const;
};

ALCcontext_struct* qbalcCreateContext(ALCdevice_struct* device);
void qbalcDestroyContext(ALCcontext_struct* context);
bool qbalcMakeContextCurrent(ALCcontext_struct* context);
ALCcontext_struct* qbalcGetCurrentContext();
ALCdevice_struct* qbalcGetContextsDevice(ALCcontext_struct* context);
void qbalcSetContextsDevice(ALCcontext_struct* context, ALCdevice_struct* device);
void qbalDistanceModel(int32_t model);
void qbalSetPlayListenerMask(uint32_t mask);

void qbalGenSources(int32_t count, uint32_t* ids);
void qbalDeleteSources(int32_t count, const uint32_t* ids);
void qbalSourcePlay(uint32_t id);
void qbalSourcePlayv(int32_t count, const uint32_t* ids);
void qbalSourcePause(uint32_t id);
void qbalSourcePausev(int32_t count, const uint32_t* ids);
void qbalSourceStop(uint32_t id, int32_t* result);
void qbalSourceStopv(int32_t count, const uint32_t* ids, int32_t* results);
void qbalSourceHalt(uint32_t id);
void qbalSourceHaltv(int32_t count, const uint32_t* ids);
void qbalSourceRewind(uint32_t id);
void qbalSourcef(uint32_t id, int32_t code, float value);
void qbalSourcei(uint32_t id, int32_t code, int32_t value);
void qbalSource3f(uint32_t id, int32_t code, float x, float y, float z);
// The double holds offsets deep into a long sound to well under one frame, which a float cannot.
void qbalSourced(uint32_t id, int32_t code, double seconds);
void qbalSourcep(uint32_t id, int32_t code, void* reference);
void qbalSourceListenerMask(uint32_t id, uint32_t mask);
void qbalGetSourcef(uint32_t id, int32_t code, float* value);
void qbalGetSourcei(uint32_t id, int32_t code, int32_t* value);
void qbalSourceQueueBuffers(uint32_t id, int32_t count, const uint32_t* buffers);

void qbalListener3f(int32_t param, float x, float y, float z);
void qbalListenerf(int32_t param, float value);
// No length is passed, so the array has to hold as many floats as param calls for.
void qbalListenerfv(int32_t param, const float* values);

void StopSource(ALCcontext_struct* context, ALsource* source);
// Takes a buffer about to be deleted out of every source: a source playing
// it is stopped, a queue holding it is relinked around it.
void DetachBuffer(ALCcontext_struct* context, ALbuffer* buffer);
void BufferNewData(ALCcontext_struct* context, ALsource* source);
void StartSyncWhenReady(ALCcontext_struct* context, ALsource* leader);

// ---- mixer -----------------------------------------------------------------

void MixSources(ALCdevice_struct* device, void* output, uint32_t frames, bool positional);
float SourceChannelGain(const ALCdevice_struct* device, uint32_t sourceChannels, uint32_t outputChannels,
                        uint32_t sourceChannel, uint32_t outputChannel);
void MixWithGainRamp(const ALCdevice_struct* device, uint32_t sourceChannels, const float* fetched,
                     uint32_t outputChannels, float* destination, const float* previous, const float* next,
                     uint32_t rampLength, uint32_t firstFrame, uint32_t count);
uint32_t SourceStep(const ALsource* source, const ALbuffer* buffer, const ALCdevice_struct* device, float doppler);
// The end-of-playback board's intake (the notices live elsewhere).
extern uint32_t (*QBAL_SourcesEnded)(std::vector<uint32_t>& ended);
// The debug capture's intake (called with every mixed main block).
extern void (*QBAL_DebugCaptureBlock)(const float* samples, uint32_t channels, uint32_t frames);
