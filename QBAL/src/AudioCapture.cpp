// Capture devices, their endpoints and sample rings, and the recording
// inputs. The capture thread converts and writes; the main thread opens,
// reads and closes.
#include "QBAL/src/AudioCapture.h"

#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

AudioResult NullPointer() { return QBAL_SetLastError(AUDIO_NULL_POINTER, "A given parameter was nullptr\n"); }
AudioResult NotActive() { return QBAL_SetLastError(AUDIO_NO_OBJECT, "Handle did not map to an active audio input\n"); }

// Bounds one NextPacket call. In 32-bit stereo this is 1024 frames, which at 48000 Hz become 342
// samples, well inside the conversion buffer.
constexpr uint32_t kPacketBytes = 8192;
constexpr uint32_t kConvertSamples = 2048;

// ---- SDL endpoints ----------------------------------------------------------------

// SDL converts to 16-bit mono at the asked rate; its callback thread fills
// a queue the capture thread drains.
class SdlEndpoint final : public CaptureEndpoint {
public:
    explicit SdlEndpoint(std::string name) : m_name(std::move(name)) {}
    ~SdlEndpoint() override { Close(); }
    bool Open(uint32_t rate, CaptureStreamFormat* format) override
    {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
        // SDL counts its subsystem starts, so this records that one is owed back. It is set before
        // the device opens, so Close returns the start even when the open fails.
        m_sdlStarted = true;
        SDL_AudioSpec want {}, have {};
        want.freq = int(rate);
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        want.samples = 512;
        want.callback = Callback;
        want.userdata = this;
        // The last argument allows SDL no departure from `want`, so SDL converts and the asked
        // format can be reported without reading `have`.
        m_device = SDL_OpenAudioDevice(m_name.c_str(), 1, &want, &have, 0);
        if (m_device == 0) return false;
        *format = {rate, 1, 16};
        // SDL opens a device paused; Callback runs only from here on.
        SDL_PauseAudioDevice(m_device, 0);
        return true;
    }
    uint32_t NextPacket(uint8_t* out, uint32_t maxBytes, bool* silent) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Rounded down to an even count so a 16-bit sample is never split: 5 waiting bytes give 4,
        // which is 2 mono frames, and the odd byte stays queued.
        const size_t n = std::min<size_t>(m_bytes.size(), maxBytes) & ~size_t(1);
        std::copy(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(n), out);
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(n));
        *silent = false;
        return uint32_t(n / 2);
    }
    // Can be called repeatedly, since both marks are cleared; the device and the destructor both
    // call it. m_lock must not be held here: SDL waits for its callback to finish, and the
    // callback takes that lock.
    void Close() override
    {
        if (m_device != 0) SDL_CloseAudioDevice(m_device);
        m_device = 0;
        if (m_sdlStarted) SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_sdlStarted = false;
    }

private:
    static void Callback(void* user, Uint8* stream, int len)
    {
        auto* self = static_cast<SdlEndpoint*>(user);
        std::lock_guard<std::mutex> lock(self->m_lock);
        // Two seconds at most wait here; older sound is dropped.
        const size_t cap = 64000;
        self->m_bytes.insert(self->m_bytes.end(), stream, stream + std::max(len, 0));
        // Cuts from the front, so the newest bytes stay: with 63500 queued and 1024 arriving, the
        // oldest 524 go.
        if (self->m_bytes.size() > cap) self->m_bytes.erase(self->m_bytes.begin(), self->m_bytes.end() - cap);
    }
    std::string m_name;
    SDL_AudioDeviceID m_device = 0;
    bool m_sdlStarted = false;
    std::mutex m_lock;
    std::deque<uint8_t> m_bytes;
};

class SdlProvider final : public CaptureEndpointProvider {
public:
    std::vector<std::string> Names() override
    {
        std::vector<std::string> names;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return names;
        const int n = SDL_GetNumAudioDevices(1);
        for (int i = 0; i < n; ++i)
            if (const char* name = SDL_GetAudioDeviceName(i, 1)) names.emplace_back(name);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return names;
    }
    CaptureEndpoint* Make(size_t index) override
    {
        // Enumerates afresh, so index is a position in the list as it is now. Past its end the
        // result is null, which the capture device treats as an endpoint that cannot open.
        std::vector<std::string> names = Names();
        return index < names.size() ? new SdlEndpoint(names[index]) : nullptr;
    }
};

SdlProvider g_sdlProvider;
// Not owned: nothing here deletes it, so an installed provider must outlive its use through
// Provider().
CaptureEndpointProvider* g_provider = nullptr;
CaptureEndpointProvider& Provider() { return g_provider ? *g_provider : g_sdlProvider; }

// The list of the last enumeration: 1024 bytes of NUL-ended names.
char g_list[1024];

// ---- the capture device ---------------------------------------------------------

class ALCdevice_capture final : public ALCdevice_struct {
public:
    // The device owns its endpoint.
    explicit ALCdevice_capture(CaptureEndpoint* endpoint) : m_endpoint(endpoint) {}
    // The loop in Proc uses the endpoint, the ring and both buffers, so the thread has to end
    // before the endpoint closes and the members go.
    ~ALCdevice_capture() override
    {
        m_thread.Join();
        if (m_endpoint) m_endpoint->Close();
    }
    // Opens in the order the thread depends on: endpoint and format, then ring, then the thread
    // that uses them. A failure at any step leaves m_open false, which QBAL_CaptureOpen checks
    // before it keeps the device.
    void CaptureOpen(uint32_t rate, uint32_t samples) override
    {
        if (!m_endpoint || !m_endpoint->Open(rate, &m_format)) return;
        QBAL_Log(QBAL_LOG_INFO, "Using audio input with stream format: %d Hz - %d channel(s) - %d bits/sample\n",
                 int(m_format.rate), int(m_format.channels), int(m_format.bits));
        if (!m_ring.Create(2ull * samples)) return;
        m_open = m_thread.Start(Proc, this);
    }
    void CaptureClose() override
    {
        m_thread.Join();
        if (m_endpoint) m_endpoint->Close();
        m_open = false;
    }
    // Starting and stopping only flip a flag; the thread runs from open to close either way. The
    // flag guards no other data, so relaxed order is enough.
    void CaptureStart() override { m_capturing.store(true, std::memory_order_relaxed); }
    void CaptureStop() override { m_capturing.store(false, std::memory_order_relaxed); }
    void CaptureRead(void* buffer, uint32_t samples) override { m_ring.Read(buffer, 2ull * samples); }
    uint32_t CaptureAvailable() override { return uint32_t(m_ring.Used() / 2); }
    bool IsOpen() const { return m_open; }

private:
    static int32_t Proc(void* user)
    {
        auto* self = static_cast<ALCdevice_capture*>(user);
        while (!self->m_thread.ShouldStop()) {
            self->Poll();
            QBALThread::Sleep(10);
        }
        return 0;
    }
    // Empties the endpoint on each wake, converts packet by packet and writes to the ring. A
    // packet the converter refuses gives 0 samples and adds nothing.
    void Poll()
    {
        // Whole frames that also fit the conversion buffer at 16 bits.
        const uint32_t frameBytes = std::max<uint32_t>(1, m_format.channels * (m_format.bits / 8));
        uint32_t room = kPacketBytes;
        // 16-bit mono converts one sample per frame, so the packet shrinks to what m_converted
        // holds: 2048 samples of 2 bytes, 4096 bytes instead of 8192.
        if (m_format.bits == 16) room = std::min(room, kConvertSamples * frameBytes);
        room -= room % frameBytes;
        for (;;) {
            bool silent = false;
            const uint32_t frames = m_endpoint->NextPacket(m_packet, room, &silent);
            if (frames == 0) break;
            const uint32_t bytes = std::min(frames * frameBytes, room);
            // Silent or unwanted packets are zeroed, not skipped, so the ring keeps filling at the
            // stream's pace. While the input is stopped the endpoint is still drained and no old
            // sound piles up there.
            if (silent || !m_capturing.load(std::memory_order_relaxed)) memset(m_packet, 0, bytes);
            const uint32_t n =
                QBAL_ConvertCapturePacket(m_packet, bytes / frameBytes, m_format, m_converted, kConvertSamples);
            m_ring.Write(m_converted, 2ull * n);
        }
    }

    std::unique_ptr<CaptureEndpoint> m_endpoint;
    // Written by Open before the thread starts and only read after that, so it needs no lock.
    CaptureStreamFormat m_format;
    SampleRing m_ring;
    QBALThread m_thread;
    std::atomic<bool> m_capturing {false};
    bool m_open = false;
    uint8_t m_packet[kPacketBytes] = {};
    int16_t m_converted[kConvertSamples] = {};
};

// The devices of the open inputs. Stopping an input removes it from the
// map, so nothing can read its ring again: its device is freed then, or
// every start/stop cycle would keep one more device (ring, thread, endpoint)
// until the library stops.
std::vector<std::unique_ptr<ALCdevice_capture>> g_devices;

// Erasing the entry destroys the device, which joins its thread and closes its endpoint. A pointer
// that is not in the list removes nothing.
void FreeDevice(ALCdevice_struct* device)
{
    std::erase_if(g_devices, [device](const std::unique_ptr<ALCdevice_capture>& d) { return d.get() == device; });
}

// ---- recording inputs --------------------------------------------------------------

struct AudioInput {
    std::string name;
    ALCdevice_struct* device = nullptr;
    bool capturing = false;
};

std::vector<std::string> g_inputNames;
std::map<int32_t, AudioInput> g_inputs;
int32_t g_nextHandle = 0;
// Handles given back, reused oldest first. A new number is made only when this is empty: with 0
// and 1 in use, stopping 0 makes the next start return 0 again.
std::deque<int32_t> g_releasedHandles;

void RefreshNames()
{
    std::vector<std::string> names;
    const char* list = qbalcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER);
    // Walks the names up to the empty one. The bound compares with g_list, so the returned list is
    // taken to lie in that buffer.
    for (const char* p = list; p && *p && p < g_list + sizeof g_list; p += strlen(p) + 1) names.emplace_back(p);
    // Swapped only on a real change, because QBAL_InputGetInfo hands out pointers into these
    // strings. They stay valid while the device list is the same and end with the refresh that
    // finds a different one.
    if (names != g_inputNames) g_inputNames.swap(names);
}

// Null for an unknown handle or an input not capturing. The pointer leads into the map and holds
// until that entry is erased.
AudioInput* LiveInput(int32_t handle)
{
    auto it = g_inputs.find(handle);
    return it != g_inputs.end() && it->second.capturing ? &it->second : nullptr;
}

} // namespace

// ---- the ring -----------------------------------------------------------------------

bool SampleRing::Create(uint64_t capacity)
{
    // Releases an earlier buffer first, so a second Create does not leak. If the allocation fails
    // the capacity stays 0, and Used, Read and Write then all return 0.
    Destroy();
    m_storage = static_cast<uint8_t*>(QBAL_Alloc(capacity));
    if (!m_storage) return false;
    m_capacity = capacity;
    m_read = m_write = 0;
    return true;
}

// Takes no lock, so no other thread may be using the ring any more; the device joins its capture
// thread first.
void SampleRing::Destroy()
{
    QBAL_Free(m_storage);
    m_storage = nullptr;
    m_capacity = 0;
}

uint64_t SampleRing::Used()
{
    QBALLock lock(m_mutex);
    // The capacity is added before subtracting so the unsigned result cannot go below zero once
    // the writer has wrapped: capacity 64000, read 63000, write 1000 gives 2000.
    return m_capacity ? (m_capacity + m_write - m_read) % m_capacity : 0;
}

uint64_t SampleRing::Read(void* destination, uint64_t n)
{
    // The count may be stale by the time the copy starts, but only on the low side: the writer can
    // add bytes meanwhile, not take them. This holds for a single reader.
    const uint64_t used = Used();
    QBALLock lock(m_mutex);
    if (!m_capacity) return 0;
    const uint64_t k = std::min(used, n);
    auto* out = static_cast<uint8_t*>(destination);
    // Splits the copy at the end of the buffer: 2000 bytes from position 63000 of 64000 are 1000
    // there and 1000 from the start.
    const uint64_t first = std::min<uint64_t>(k, m_capacity - m_read);
    memcpy(out, m_storage + m_read, first);
    memcpy(out + first, m_storage, k - first);
    m_read = uint32_t((m_read + k) % m_capacity);
    return k;
}

// When the ring is full the incoming sound is lost and the older sound stays, the reverse of the
// queue in SdlEndpoint.
uint64_t SampleRing::Write(const void* source, uint64_t n)
{
    uint64_t free;
    {
        QBALLock lock(m_mutex);
        if (!m_capacity) return 0;
        // The byte held back tells a full ring from an empty one, where both positions are equal.
        // An empty ring of 64000 bytes has 63999 free, and the rounding below makes that 63998, or
        // 31999 samples.
        free = (m_capacity + m_read - m_write - 1) % m_capacity;
    }
    QBALLock lock(m_mutex);
    // Whole samples only: a half sample left behind would shift every later
    // sample by a byte.
    const uint64_t k = std::min(free, n) & ~uint64_t(1);
    const auto* in = static_cast<const uint8_t*>(source);
    const uint64_t first = std::min<uint64_t>(k, m_capacity - m_write);
    memcpy(m_storage + m_write, in, first);
    memcpy(m_storage, in + first, k - first);
    m_write = uint32_t((m_write + k) % m_capacity);
    return k;
}

// ---- conversion -----------------------------------------------------------------------

uint32_t QBAL_ConvertCapturePacket(const uint8_t* data, uint32_t frames, const CaptureStreamFormat& format,
                                   int16_t* out, uint32_t room)
{
    // Copied without looking at the rate, so an endpoint delivering 16-bit mono must already run
    // at the wanted rate.
    if (format.channels == 1 && format.bits == 16) {
        const uint32_t n = std::min(frames, room);
        memcpy(out, data, size_t(n) * 2);
        return n;
    }
    if ((format.channels != 1 && format.channels != 2) || format.bits != 32) {
        QBAL_Log(QBAL_LOG_ERROR, "Unhandled input format : %d channels, %d bits per sample\n", int(format.channels),
                 int(format.bits));
        return 0;
    }
    // 14 fractional bits: 49152 for 48000 Hz.
    const uint32_t step = uint32_t(double(format.rate) / 16000.0 * 16384.0);
    // Only a rate of 0 gives a step of 0, and the next line divides by it.
    if (step == 0) return 0;
    // The division rounds up, matching the loop below: 10 frames at 48000 Hz give 4 samples, taken
    // from frames 0, 3, 6 and 9.
    const uint64_t produced = (uint64_t(frames) * 16384 + step - 1) / step;
    if (produced > room) return 0; // dropped whole
    // Copies the floats out because the packet need not be aligned for them. NaN becomes 0, stereo
    // is averaged, and the cast cuts toward zero: left 1.0 with right 0 gives 16383.5, stored as
    // 16383.
    auto sample = [&](uint32_t frame) {
        float v[2];
        memcpy(v, data + size_t(frame) * format.channels * 4, 4ull * format.channels);
        for (uint32_t c = 0; c < format.channels; ++c) v[c] = std::clamp(v[c] != v[c] ? 0.0f : v[c], -1.0f, 1.0f);
        const float s = format.channels == 1 ? v[0] * 32767.0f : (v[1] * 32767.0f + v[0] * 32767.0f) * 0.5f;
        return int16_t(s);
    };
    uint32_t n = 0, position = 0, fraction = 0;
    // Takes the frame at or before each output time, without interpolating. At 44100 Hz the step
    // is 45158: the position moves by 2 with 12390 left over, then by 3 to frame 5. A rate below
    // 16000 repeats frames.
    while (position < frames && n < room) {
        out[n++] = sample(position);
        fraction += step;
        position += fraction >> 14;
        fraction &= 0x3FFF;
    }
    return n;
}

// ---- devices ---------------------------------------------------------------------------

void QBAL_SetCaptureProvider(CaptureEndpointProvider* provider) { g_provider = provider; }

const char* QBAL_CaptureList()
{
    memset(g_list, 0, sizeof g_list);
    size_t at = 0;
    const std::vector<std::string> names = Provider().Names();
    for (size_t i = 0; i < names.size(); ++i) {
        // Keeps one byte beyond the name's own NUL, so the cleared buffer still ends the list with
        // an empty name. A name that does not fit ends the list instead of being cut or skipped,
        // so positions still match the provider's indexes.
        if (at + names[i].size() + 1 >= sizeof g_list) {
            QBAL_Log(QBAL_LOG_ERROR, "out of space for device string %d\n", int(i));
            break;
        }
        memcpy(g_list + at, names[i].c_str(), names[i].size() + 1);
        at += names[i].size() + 1;
    }
    return g_list;
}

// Searches the list as QBAL_CaptureList last filled it, so a name must have been enumerated before
// it can be opened. The first match wins, and its position is what the provider's Make receives.
ALCdevice_struct* QBAL_CaptureOpen(const char* name)
{
    if (!name) return nullptr;
    size_t index = 0;
    bool found = false;
    for (const char* p = g_list; *p && p < g_list + sizeof g_list; p += strlen(p) + 1, ++index)
        if (strcmp(p, name) == 0) {
            found = true;
            break;
        }
    if (!found) {
        QBAL_Log(QBAL_LOG_ERROR, "could not find device %s\n", name);
        return nullptr;
    }
    auto device = std::make_unique<ALCdevice_capture>(Provider().Make(index));
    device->CaptureOpen(16000, 32000);
    if (!device->IsOpen()) return nullptr;
    // g_devices owns the device and the caller gets a bare pointer. Growth of the vector moves
    // only the unique_ptrs, so that pointer stays good until FreeDevice or Capture_OnQuit.
    g_devices.push_back(std::move(device));
    return g_devices.back().get();
}

void Capture_OnInit()
{
    QBAL_CaptureDeviceList = QBAL_CaptureList;
    QBAL_CaptureDeviceOpen = QBAL_CaptureOpen;
}

void Capture_OnQuit()
{
    // The inputs are closed while their devices still exist; clearing g_devices further down is
    // what frees them.
    for (auto& [handle, input] : g_inputs)
        if (input.capturing) qbalcCaptureCloseDevice(input.device);
    g_inputs.clear();
    g_releasedHandles.clear();
    g_nextHandle = 0;
    g_devices.clear();
    g_inputNames.clear();
}

// ---- recording inputs ------------------------------------------------------------------

AudioResult QBAL_InputGetCount(int32_t* out)
{
    if (!out) return NullPointer();
    RefreshNames();
    *out = int32_t(g_inputNames.size());
    return AUDIO_OK;
}

AudioResult QBAL_InputGetInfo(int32_t index, const char** out)
{
    if (!out) return NullPointer();
    RefreshNames();
    if (index < 0 || size_t(index) >= g_inputNames.size())
        return QBAL_SetLastError(AUDIO_NO_OBJECT, "Index did not map to an existing audio input device\n");
    *out = g_inputNames[size_t(index)].c_str();
    return AUDIO_OK;
}

AudioResult QBAL_InputStart(int32_t index, int32_t* outHandle)
{
    if (!outHandle) return NullPointer();
    RefreshNames();
    if (index < 0 || size_t(index) >= g_inputNames.size())
        return QBAL_SetLastError(AUDIO_NO_OBJECT, "Index does not map to an existing audio input device\n");
    const std::string& name = g_inputNames[size_t(index)];
    int32_t handle = -1;
    // Matches by name, since an index is only a position in the current list. A second device with
    // the same name finds the first one's handle and gets AUDIO_BAD_STATE.
    for (auto& [h, input] : g_inputs)
        if (input.name == name) handle = h;
    if (handle < 0) {
        if (!g_releasedHandles.empty()) {
            handle = g_releasedHandles.front();
            g_releasedHandles.pop_front();
        } else {
            handle = g_nextHandle++;
        }
        AudioInput input;
        input.name = name;
        input.device = qbalcCaptureOpenDevice(name.c_str(), 16000, AL_FORMAT_MONO16, 32000);
        if (!input.device) {
            QBAL_Log(QBAL_LOG_ERROR, "Error: Unable to open audio input device '%s'\n", name.c_str());
            // The handle was already taken, so a failed open gives it back.
            g_releasedHandles.push_back(handle);
            return QBAL_SetLastError(AUDIO_FAILED, "Failed to open audio input device\n");
        }
        g_inputs[handle] = input;
    }
    AudioInput& input = g_inputs[handle];
    if (input.capturing) return QBAL_SetLastError(AUDIO_BAD_STATE, "Audio input device is already active\n");
    qbalcCaptureStart(input.device);
    input.capturing = true;
    *outHandle = handle;
    return AUDIO_OK;
}

AudioResult QBAL_InputStop(int32_t handle)
{
    AudioInput* input = LiveInput(handle);
    if (!input) return NotActive();
    // Close, free, then erase: `input` points into the map entry and must not be read after the
    // erase.
    qbalcCaptureCloseDevice(input->device);
    FreeDevice(input->device);
    g_inputs.erase(handle);
    g_releasedHandles.push_back(handle);
    return AUDIO_OK;
}

AudioResult QBAL_InputGetNumHandles(int32_t* out)
{
    if (!out) return NullPointer();
    *out = int32_t(g_inputs.size());
    return AUDIO_OK;
}

AudioResult QBAL_InputGetHandles(int32_t* out)
{
    if (!out) return NullPointer();
    for (auto& [handle, input] : g_inputs) *out++ = handle;
    return AUDIO_OK;
}

AudioResult QBAL_InputGetAvailable(int32_t handle, int32_t* outBytes)
{
    if (!outBytes) return NullPointer();
    AudioInput* input = LiveInput(handle);
    if (!input) return NotActive();
    int32_t samples = 0;
    qbalcGetIntegerv(input->device, ALC_CAPTURE_SAMPLES, 1, &samples);
    *outBytes = samples * 2;
    return AUDIO_OK;
}

// No count comes back, so a caller asks QBAL_InputGetAvailable first to learn how many bytes are
// waiting.
AudioResult QBAL_InputRead(int32_t handle, void* room, int32_t size)
{
    if (!room) return NullPointer();
    if (size < 0) return QBAL_SetLastError(AUDIO_OUT_OF_RANGE, "Requested audio input data size cannot be less than 0\n");
    if (size % 2 != 0)
        return QBAL_SetLastError(AUDIO_OUT_OF_RANGE, "Requested audio input data size must be a multiple of 2\n");
    AudioInput* input = LiveInput(handle);
    if (!input) return NotActive();
    qbalcCaptureSamples(input->device, room, size / 2);
    return AUDIO_OK;
}
