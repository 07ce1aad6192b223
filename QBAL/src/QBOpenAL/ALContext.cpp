// Error state, format table, the context and the output device base.
#include "QBAL/src/QBOpenAL/QBOpenAL.h"
#include "QBAL/src/QBOpenAL/ALCdevices.h"

#include <atomic>

namespace {

// Kept per thread, so the checks in qbalcOpenDevice see errors raised on the opening thread and
// not those of a render thread.
thread_local uint32_t t_error = AL_NO_ERROR;
// Atomic, so threads can read it while it is being replaced. It protects the pointer alone: the
// context must outlive whoever still uses it.
std::atomic<ALCcontext_struct*> g_current {nullptr};
ALCdevice_struct* (*g_deviceFactory)() = nullptr;

} // namespace

// Capture hooks. While they are null, opening a capture device and asking for the list of them
// both yield null.
ALCdevice_struct* (*QBAL_CaptureDeviceOpen)(const char* name) = nullptr;
const char* (*QBAL_CaptureDeviceList)() = nullptr;

uint32_t BytesPerSample(uint32_t format)
{
    // Size of one sample of one channel, 0 for an unknown format. Multiplied by ChannelsOfFormat
    // it gives the frame size: 0x120B is 2 bytes times 6 channels, 12 bytes. Both switches list
    // the same codes; a format added to one has to be added to the other.
    switch (format) {
    case 0x1100: case 0x1102: case 0x1204: case 0x120A: case 0x120D: case 0x1210: case 0x10004: return 1;
    case 0x1101: case 0x1103: case 0x1205: case 0x120B: case 0x120E: case 0x1211: case 0x10005: return 2;
    case 0x1206: case 0x120C: case 0x120F: case 0x1212: case 0x10010: case 0x10011: return 4;
    case 0x10012: case 0x10013: return 8;
    default: return 0;
    }
}

uint32_t ChannelsOfFormat(uint32_t format)
{
    switch (format) {
    case 0x1100: case 0x1101: case 0x10010: case 0x10012: return 1;
    case 0x1102: case 0x1103: case 0x10011: case 0x10013: return 2;
    case 0x1204: case 0x1205: case 0x1206: case 0x10004: case 0x10005: return 4;
    case 0x120A: case 0x120B: case 0x120C: return 6;
    case 0x120D: case 0x120E: case 0x120F: return 7;
    case 0x1210: case 0x1211: case 0x1212: return 8;
    default: return 0;
    }
}

void qbalSetError(ALCcontext_struct* context, uint32_t code)
{
    // Context may be null, as when a device fails to open before there is one. A newer error
    // replaces an unread older one, and qbalGetError clears only the thread's copy, not lastError.
    if (context) context->lastError = code;
    t_error = code;
}

uint32_t qbalGetError()
{
    // Reading clears: a second call straight after returns AL_NO_ERROR.
    uint32_t e = t_error;
    t_error = AL_NO_ERROR;
    return e;
}

const char* qbalGetErrorString(uint32_t code)
{
    switch (code) {
    case AL_NO_ERROR: return "No error";
    case AL_INVALID_NAME: return "Invalid name";
    case AL_INVALID_ENUM: return "Invalid enum";
    case AL_INVALID_VALUE: return "Invalid value";
    case AL_INVALID_OPERATION: return "Invalid operation";
    case AL_OUT_OF_MEMORY: return "Out of memory";
    default: return "Unknown error";
    }
}

// ---- context -----------------------------------------------------------------

void ALCcontext_struct::EnterPlaying(ALsource* s)
{
    // The flag makes the call repeatable: entering twice counts once, and LeavePlaying on a source
    // outside the set changes nothing. So playingCount stays equal to the number of flagged
    // sources as long as both change only here.
    if (!s->inPlayingSet) {
        s->inPlayingSet = true;
        ++playingCount;
    }
}

void ALCcontext_struct::LeavePlaying(ALsource* s)
{
    if (s->inPlayingSet) {
        s->inPlayingSet = false;
        --playingCount;
    }
}

ALsource* ALCcontext_struct::FindSource(uint32_t id) const
{
    // A linear search over the sources in use. Those parked in freeSources are not looked at, so
    // their ids give null.
    for (ALsource* s : sources)
        if (s->id == id) return s;
    return nullptr;
}

ALCcontext_struct* qbalcCreateContext(ALCdevice_struct* device)
{
    auto* c = new ALCcontext_struct();
    c->device = device;
    // Ended ids are appended on the device thread: room for every voice up
    // front keeps that thread from allocating.
    c->endedSources.reserve(1024);
    c->endedHandoff.reserve(1024);
    return c;
}

void qbalcDestroyContext(ALCcontext_struct* context)
{
    if (!context) return;
    // The current pointer is dropped before anything is deleted, so later calls to
    // qbalcGetCurrentContext do not return a dead context.
    if (g_current.load() == context) g_current.store(nullptr);
    // A source must be in just one of the two lists, or it would be deleted twice.
    for (ALsource* s : context->sources) delete s;
    for (ALsource* s : context->freeSources) delete s;
    // Buffers still alive belong to nobody once the context goes.
    for (ALbuffer* b = context->bufferHead; b;) {
        // The link is read before the node is deleted. Sample data is freed only if the buffer
        // owns it; otherwise it belongs to someone else and is left alone.
        ALbuffer* next = b->listNext;
        if (b->ownsData) QBAL_Free(const_cast<uint8_t*>(b->data));
        delete b;
        b = next;
    }
    delete context;
}

bool qbalcMakeContextCurrent(ALCcontext_struct* context)
{
    // Null is accepted and leaves no context current; calls such as qbalDistanceModel then return
    // without doing anything.
    g_current.store(context);
    return true;
}

ALCcontext_struct* qbalcGetCurrentContext() { return g_current.load(std::memory_order_acquire); }
ALCdevice_struct* qbalcGetContextsDevice(ALCcontext_struct* context) { return context ? context->device : nullptr; }

void qbalcSetContextsDevice(ALCcontext_struct* context, ALCdevice_struct* device)
{
    if (!context) return;
    // Sources and buffers stay with the context when its device is replaced. Taking the lock means
    // that code holding it sees the same device throughout. The previous device is not closed
    // here.
    QBALLock lock(context->mutex);
    context->device = device;
}

void qbalDistanceModel(int32_t model)
{
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c) return;
    QBALLock lock(c->mutex);
    // Accepts 0 or a value in the range from AL_INVERSE_DISTANCE to AL_EXPONENT_DISTANCE_SCALED.
    // For others the model in force stays and an error is recorded.
    if (model == 0 || (model >= AL_INVERSE_DISTANCE && model <= AL_EXPONENT_DISTANCE_SCALED))
        c->distanceModel = model;
    else
        qbalSetError(c, AL_INVALID_VALUE);
}

void qbalSetPlayListenerMask(uint32_t mask)
{
    if (ALCcontext_struct* c = qbalcGetCurrentContext()) c->playListenerMask = mask;
}

// ---- device base ---------------------------------------------------------------

ALCdevice_struct::ALCdevice_struct() { resync = QBAL_IsFirstDevice() ? 0 : 1; }

// The leading :: picks the free function; without it the name would find this member, which takes
// no argument.
void ALCdevice_struct::SetChannelOrder() { ::SetChannelOrder(this); }

void ALCdevice_struct::CatchUp(uint32_t frames)
{
    // Runs at most once per device, and only for one that was not the first when constructed. The
    // sources are moved on by the frames the mix clock reports as due, so a replacement device
    // does not resume at the old position.
    if (!resync) return;
    int64_t extra = QBAL_MixClockFramesDue(frames, frequency);
    // The count is held to 0x7FFFFFFF before it is narrowed to 32 bits. Zero or a negative count
    // moves nothing, yet resync is cleared all the same.
    if (extra > 0) AdvanceSources(static_cast<uint32_t>(extra > 0x7FFFFFFF ? 0x7FFFFFFF : extra));
    resync = 0;
}

// The factory must return an object made with new, because it is released with delete. Null brings
// back the SDL device.
void QBAL_SetOutputDeviceFactory(ALCdevice_struct* (*make)()) { g_deviceFactory = make; }

// Both lookups ignore section and key and return the default. The string is the caller's own
// pointer, not a copy.
const char* QBAL_ConfigGetString(const char*, const char*, const char* def) { return def; }
int32_t QBAL_ConfigGetInt(const char*, const char*, int32_t def) { return def; }

ALCdevice_struct* qbalcOpenDevice(const char*)
{
    // Clears an error left from earlier on this thread; the first check after Open would otherwise
    // blame the new device for it.
    qbalGetError();
    ALCdevice_struct* device = g_deviceFactory ? g_deviceFactory() : new ALCdevice_sdl();
    bool ok = false;
    // The loop runs once and serves only to give the steps a common exit through break. The order
    // matters: Open settles format and rate, the layout and Reset follow, and Start comes last
    // because it may launch the thread that uses them all.
    do {
        device->Open("null");
        if (qbalGetError() != AL_NO_ERROR) break;
        SetSpeakerLayout(device);
        if (qbalGetError() != AL_NO_ERROR) break;
        device->Reset();
        if (qbalGetError() != AL_NO_ERROR) break;
        device->Start();
        if (qbalGetError() != AL_NO_ERROR) break;
        ok = true;
    } while (false);
    if (ok) return device;

    // No Stop or Close is called here: the device's destructor has to release whatever the steps
    // before the failure had acquired, as the SDL device's does.
    delete device;
    QBAL_Log(QBAL_LOG_WARNING, "Warning: Could not initialize audio output device. Falling back to dummy device.\n");
    QBAL_Log(QBAL_LOG_WARNING, "Note: No audio will be heard.\n");
    device = new ALCdevice_null();
    device->Open("null");
    SetSpeakerLayout(device);
    device->Reset();
    device->Start();
    // The silent device's steps are not checked. Clearing the error keeps the caller, who gets a
    // device either way, from seeing a failure.
    qbalGetError();
    return device;
}

bool qbalcCloseDevice(ALCdevice_struct* device)
{
    if (!device) return true;
    // Stop comes first so that the device's thread has ended before Close takes away what it uses.
    device->Stop();
    device->Close();
    delete device;
    return true;
}

void qbalcGetIntegerv(ALCdevice_struct* device, int32_t parameter, int32_t size, int32_t* values)
{
    if (parameter == ALC_CAPTURE_SAMPLES) {
        // Without a device or room for one value the output is left untouched, so the caller
        // should set it beforehand.
        if (values && size >= 1 && device) values[0] = static_cast<int32_t>(device->CaptureAvailable());
        return;
    }
    QBAL_Log(QBAL_LOG_DEVICE, "QBOpenAl qbalcGetIntegerv currently does not support parameter %d\n", parameter);
}

const char* qbalcGetString(ALCdevice_struct* device, int32_t parameter)
{
    if (parameter == ALC_CAPTURE_DEVICE_SPECIFIER) {
        // A null device asks for the list of capture devices rather than the name of one.
        if (!device) return QBAL_CaptureDeviceList ? QBAL_CaptureDeviceList() : nullptr;
        QBAL_Log(QBAL_LOG_DEVICE, "QBOpenAl qbalcGetString currently does not support getting the name of a device\n");
        return nullptr;
    }
    if (parameter == ALC_DEVICE_SPECIFIER) return device ? "QBOpenAL Device" : nullptr;
    QBAL_Log(QBAL_LOG_DEVICE, "QBOpenAl qbalcGetIntegerv currently does not support parameter %d\n", parameter);
    return nullptr;
}

ALCdevice_struct* qbalcCaptureOpenDevice(const char* name, uint32_t, uint32_t, int32_t)
{
    // Only the name reaches the hook; the three numeric arguments are ignored.
    return QBAL_CaptureDeviceOpen ? QBAL_CaptureDeviceOpen(name) : nullptr;
}
void qbalcCaptureStart(ALCdevice_struct* device)
{
    if (device) device->CaptureStart();
}
void qbalcCaptureSamples(ALCdevice_struct* device, void* buffer, int32_t samples)
{
    // The sign is tested before the cast: -1 would turn into a request for 4294967295 samples.
    if (device && samples > 0) device->CaptureRead(buffer, static_cast<uint32_t>(samples));
}
bool qbalcCaptureCloseDevice(ALCdevice_struct* device)
{
    if (device) {
        device->CaptureStop();
        device->CaptureClose();
    }
    return true;
}
