// Audio capture: capture devices that poll an endpoint every 10 ms and keep
// its sound as signed 16-bit mono samples in a ring, and the recording
// inputs that the engine opens, reads and closes by handle. The endpoints
// are SDL's capture devices (asked for 16-bit mono at 16 kHz, SDL
// converting); tests install endpoints of their own.
#pragma once

#include "QBAL/src/HostServices.h"
#include "QBAL/src/QBAL.h"

#include <cstdint>
#include <string>
#include <vector>

// A byte ring guarded by a host mutex; one byte always stays free. Every
// access measures under the lock, then copies under it again: the writer
// moves only the write position, the reader only the read position.
class SampleRing {
public:
    bool Create(uint64_t capacity);
    void Destroy();
    ~SampleRing() { Destroy(); }
    uint64_t Used();
    // Reads up to n bytes; returns the bytes read.
    uint64_t Read(void* destination, uint64_t n);
    // Writes what fits, in whole 2-byte samples; the rest is dropped.
    uint64_t Write(const void* source, uint64_t n);
    uint64_t Capacity() const { return m_capacity; }

private:
    QBALMutex m_mutex;
    uint8_t* m_storage = nullptr;
    uint64_t m_capacity = 0;
    uint32_t m_read = 0, m_write = 0;
};

struct CaptureStreamFormat {
    uint32_t rate = 16000, channels = 0, bits = 0;
};

// One capture stream. Called from the capture thread only after Open.
class CaptureEndpoint {
public:
    virtual ~CaptureEndpoint() = default;
    // Starts the stream at (about) `rate`; the format it really delivers.
    virtual bool Open(uint32_t rate, CaptureStreamFormat* format) = 0;
    // Copies the next waiting packet, whole frames of at most maxBytes, into
    // out; its frame count, 0 when none waits. *silent: the packet is
    // flagged silent.
    virtual uint32_t NextPacket(uint8_t* out, uint32_t maxBytes, bool* silent) = 0;
    virtual void Close() = 0;
};

// Where endpoints come from: their names, and a stream of one of them.
class CaptureEndpointProvider {
public:
    virtual ~CaptureEndpointProvider() = default;
    virtual std::vector<std::string> Names() = 0;
    virtual CaptureEndpoint* Make(size_t index) = 0;
};
// Null: SDL's capture devices.
void QBAL_SetCaptureProvider(CaptureEndpointProvider* provider);

// The capture-device list (NUL-ended names, then an empty name) and the
// opener the device layer calls; installed by QBAL_Init.
const char* QBAL_CaptureList();
struct ALCdevice_struct* QBAL_CaptureOpen(const char* name);
// Converts one packet by (channels, bits) into 16-bit mono: 16-bit mono as
// it is, float mono or stereo stepped down to 16 kHz; floats outside
// [-1, 1] are clamped. Returns the samples written (at most `room`; a
// float packet that would give more is dropped whole).
uint32_t QBAL_ConvertCapturePacket(const uint8_t* data, uint32_t frames, const CaptureStreamFormat& format,
                                   int16_t* out, uint32_t room);

// Recording inputs.
AudioResult QBAL_InputGetCount(int32_t* out);
AudioResult QBAL_InputGetInfo(int32_t index, const char** out);
AudioResult QBAL_InputStart(int32_t index, int32_t* outHandle);
AudioResult QBAL_InputStop(int32_t handle);
AudioResult QBAL_InputGetNumHandles(int32_t* out);
// The live handles, in handle order (room for QBAL_InputGetNumHandles).
AudioResult QBAL_InputGetHandles(int32_t* out);
AudioResult QBAL_InputGetAvailable(int32_t handle, int32_t* outBytes);
AudioResult QBAL_InputRead(int32_t handle, void* room, int32_t size);

// Library start-up and shutdown.
void Capture_OnInit();
void Capture_OnQuit();
