/*
 * Writes the input state of each frame into a byte buffer and later reads such a buffer back over
 * the live state. A recording opens with a header holding the random generator's state and the
 * flags naming what is recorded, followed by one block per frame; IO_RecordFrame and
 * IO_PlaybackFrame must therefore handle the same fields in the same order. The path is
 * IO_RecordStart, IO_RecordFrame for each frame, then IO_RecordSave, and for playback
 * IO_PlaybackStart, then IO_PlaybackFrame until the data ends. Both directions share
 * g_InputRecorder and its flags, and neither is started while the other runs.
 */
#include "io/InputRecorder.h"

#include <zlib.h>

#include <cstring>

#include "Platform/OutputChannel.h"
#include "data/AsyncRequest.h"
#include "data/ds/DsMap.h"
#include "data/files/FileReads.h"
#include "data/files/SafeFile.h"
#include "io/InputState.h"
#include "vm/Builtins.h"
#include "vm/MathBuiltins.h"

InputRecorder g_InputRecorder;

namespace {

constexpr int32_t kSystemEvent = 75;
// A recording larger than this (compressed or not) is not loaded.
constexpr uint64_t kMaxRecordingBytes = 256u << 20;

// Everything but the text is stored as 32 bits, lowest byte first, even flags of one byte.
void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Bounds-checked reads over the play buffer.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at;
    // Once false it stays false and reads give 0 or an empty string, so a caller may read a whole
    // block and test it once at the end.
    bool ok = true;
    uint32_t U32()
    {
        if (!ok || size - at < 4) {
            ok = false;
            return 0;
        }
        const uint8_t* p = data + at;
        at += 4;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    int32_t S32() { return int32_t(U32()); }
    std::string Text()
    {
        // The closing zero must lie inside the data; without one the read fails.
        const void* end = ok && at < size ? memchr(data + at, 0, size - at) : nullptr;
        if (!end) {
            ok = false;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(data + at), static_cast<const uint8_t*>(end) - (data + at));
        at += s.size() + 1;
        return s;
    }
};

// RECORD_ALL_DEVICES outweighs RECORD_DEVICE0; with neither flag no device data is in a block.
int32_t DeviceCount(int32_t flags) { return (flags & RECORD_ALL_DEVICES) ? IO_DEVICES : (flags & RECORD_DEVICE0) ? 1 : 0; }

void DevicePosition(int32_t d, int32_t* x, int32_t* y)
{
    if (d == 0) *x = g_InputState.mouseX, *y = g_InputState.mouseY;
    else *x = g_InputRaw.deviceX[d], *y = g_InputRaw.deviceY[d];
}

void StopPlayback()
{
    // Only the playing flag falls; the play buffer stays loaded. The event posted is the same
    // whether the data ran out or was damaged.
    g_InputRecorder.playing = false;
    const int32_t map = CreateDsMap(1, "event_type", 0.0, "debug_input_playback_stopped");
    Async_PostMapEvent(map, kSystemEvent);
}

} // namespace

bool IO_RecordStart(int32_t flags)
{
    InputRecorder& r = g_InputRecorder;
    if (r.playing) {
        g_DebugOutput.Output("Input already playing back, can't record\n");
        return false;
    }
    if (r.recording) {
        g_DebugOutput.Output("Input already recording, can't record\n");
        return false;
    }
    // A stopped but unsaved recording still holds the buffer and must be saved or reset before a
    // new one can start.
    if (r.hasRecord) {
        g_DebugOutput.Output("Record buffer already set, can't record\n");
        return false;
    }
    r.hasRecord = true;
    r.record.clear();
    r.record.reserve(1024);
    r.recording = true;
    r.flags = flags;
    std::vector<uint8_t>& b = r.record;
    Put32(b, uint32_t(INPUT_RECORDING_VERSION));
    // With the generator's seed, index and words restored, playback draws the same random numbers
    // as the recorded run.
    Put32(b, g_RandomState.seed);
    Put32(b, g_RandomState.index);
    for (uint32_t w : g_RandomState.words) Put32(b, w);
    Put32(b, uint32_t(r.reserved));
    // The count is still unknown, so its place is remembered. Version, seed, index, 16 words and
    // the reserved value come first, 20 values of 4 bytes, which puts it at byte 80.
    r.frameCountPosition = b.size();
    r.frameCount = 0;
    Put32(b, 0);
    Put32(b, uint32_t(flags));
    if (r.hasText) b.insert(b.end(), r.text.begin(), r.text.end());
    else b.push_back(4);
    b.push_back(0);
    r.framesSinceStart = 0;
    // The first frame then records just what is typed after the start, not the text already there.
    r.lastStringLength = g_InputRaw.stringLength;
    return true;
}

void IO_RecordFrame()
{
    InputRecorder& r = g_InputRecorder;
    if (!r.recording) {
        g_DebugOutput.Output("Not recording, can't record frame\n");
        return;
    }
    if (!r.hasRecord) {
        g_DebugOutput.Output("Unable to find RecordBuffer, can't record frame\n");
        return;
    }
    ++r.frameCount;
    ++r.framesSinceStart;
    std::vector<uint8_t>& b = r.record;
    const InputState& f = g_InputState;
    for (int32_t d = 0; d < DeviceCount(r.flags); ++d) {
        int32_t x = 0, y = 0;
        DevicePosition(d, &x, &y);
        Put32(b, uint32_t(x));
        Put32(b, uint32_t(y));
        Put32(b, uint32_t(f.mouseLastButton[d]));
        Put32(b, uint32_t(f.mouseButton[d]));
        for (int32_t k = 0; k < IO_BUTTONS; ++k) {
            Put32(b, f.buttonHeld[d][k]);
            Put32(b, f.buttonReleased[d][k]);
            Put32(b, f.buttonPressed[d][k]);
        }
        Put32(b, f.wheelUp[d]);
        Put32(b, f.wheelDown[d]);
    }
    if (r.flags & RECORD_KEYBOARD) {
        Put32(b, uint32_t(f.lastKey));
        Put32(b, uint32_t(f.key));
        Put32(b, uint32_t(f.lastChar));
        const int32_t length = g_InputRaw.stringLength;
        // Growth is stored with its new entries, shrinking as a negative count alone: from length
        // 5 to 7 gives 2 and entries 5 and 6, from 5 to 3 gives -2.
        const int32_t change = length - r.lastStringLength;
        Put32(b, uint32_t(change));
        for (int32_t i = r.lastStringLength; i < length; ++i)
            if (i >= 0 && i < IO_STRING_ENTRIES) Put32(b, uint32_t(g_InputRaw.keyboardString[i]));
        for (int32_t k = 0; k < IO_KEYS; ++k) {
            Put32(b, f.keyHeld[k]);
            Put32(b, f.keyReleased[k]);
            Put32(b, f.keyPressed[k]);
        }
        Put32(b, f.anyKeyPressed);
        Put32(b, f.anyKeyReleased);
        Put32(b, f.anyKeyHeld);
        r.lastStringLength = length;
    }
}

std::vector<uint8_t> IO_RecordCompressed()
{
    const InputRecorder& r = g_InputRecorder;
    if (!r.hasRecord) return {};
    // Patches a copy, so the running record can go on growing after this call.
    std::vector<uint8_t> data = r.record;
    const uint32_t count = uint32_t(r.frameCount);
    for (int i = 0; i < 4; ++i) data[r.frameCountPosition + i] = uint8_t(count >> (8 * i));
    // compressBound is the worst case, so compress2 cannot run out of room; size then comes back
    // as the true length.
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), uLong(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) return {};
    out.resize(size);
    return out;
}

bool IO_RecordSave(const char* name)
{
    InputRecorder& r = g_InputRecorder;
    if (!r.hasRecord) {
        g_DebugOutput.Output("Unable to find RecordBuffer, can't save recording\n");
        return false;
    }
    r.recording = false;
    const std::vector<uint8_t> out = IO_RecordCompressed();
    if (out.empty()) {
        g_DebugOutput.Output("Unable to Compress buffer\n");
        return false;
    }
    std::string root, relative;
    const bool written = name && File_ResolveSaveParts(name, &root, &relative) &&
                         SafeFile_WriteAll(root, relative, out.data(), out.size()) == SafeFileStatus::Ok;
    // After the write attempt the record is dropped whether it succeeded or not, which lets
    // IO_RecordStart begin again. A failed compression returns earlier and keeps it.
    r.hasRecord = false;
    r.record.clear();
    return written;
}

bool IO_PlaybackLoadBytes(const uint8_t* data, size_t size)
{
    InputRecorder& r = g_InputRecorder;
    // Inflate in steps, never past the cap.
    std::vector<uint8_t> plain;
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = uInt(size);
    int rc = Z_OK;
    uint8_t chunk[16384];
    while (rc == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        plain.insert(plain.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        // Tested after each chunk of 16 KiB, so memory stays bounded however far the data would
        // inflate.
        if (plain.size() > kMaxRecordingBytes) rc = Z_MEM_ERROR;
        // All input used and the chunk not filled means the stream broke off early. A full chunk
        // may have more output waiting, so the loop then goes on.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_DATA_ERROR;
    }
    inflateEnd(&z);
    // Nothing in the recorder has changed up to here, so a failed inflate leaves an earlier play
    // buffer as it was.
    if (rc != Z_STREAM_END) {
        g_DebugOutput.Output("Input playback could not be decompressed\n");
        return false;
    }
    r.hasPlay = true;
    r.play = std::move(plain);
    r.readPosition = 0;
    Reader in{r.play.data(), r.play.size(), 0};
    const int32_t version = in.S32();
    if (version != INPUT_RECORDING_VERSION) {
        g_DebugOutput.Output("Version mismatch in input playback %d to %d \n", version, INPUT_RECORDING_VERSION);
        return false;
    }
    RandomState random;
    random.seed = in.U32();
    random.index = in.U32() & 15u; // the index names one of 16 words
    for (uint32_t& w : random.words) w = in.U32();
    (void)in.S32();
    const int32_t frames = in.S32();
    const int32_t flags = in.S32();
    std::string text = in.Text();
    if (!in.ok) {
        g_DebugOutput.Output("Input playback header is damaged\n");
        r.hasPlay = false;
        r.play.clear();
        return false;
    }
    // The generator is replaced only after the whole header was read, so a damaged one leaves the
    // random state alone.
    g_RandomState = random;
    r.frameCount = frames;
    r.flags = flags;
    r.text = std::move(text);
    r.hasText = true;
    r.playLength = r.play.size();
    r.readPosition = in.at;
    r.framesSinceStart = 0;
    g_DebugOutput.Output("Found input playback of %d frames \n", frames);
    return true;
}

bool IO_PlaybackLoad(const char* name)
{
    std::vector<uint8_t> data;
    std::string path, root, relative;
    bool found = false;
    // The bundle is tried first; the save area serves when the bundle has no readable file of that
    // name.
    if (name && File_ResolveBundlePath(name, &path))
        found = SafeFile_ReadAllFollowing(path, kMaxRecordingBytes, &data) == SafeFileStatus::Ok;
    if (!found && name && File_ResolveSaveParts(name, &root, &relative))
        found = SafeFile_ReadAll(root, relative, kMaxRecordingBytes, &data) == SafeFileStatus::Ok;
    if (!found) {
        g_DebugOutput.Output("Unable to load file unable to playback input %s\n", name ? name : "");
        return false;
    }
    return IO_PlaybackLoadBytes(data.data(), data.size());
}

void IO_PlaybackStart(const char* name)
{
    IO_PlaybackLoad(name);
    InputRecorder& r = g_InputRecorder;
    if (r.playing) g_DebugOutput.Output("Input already playing back\n");
    else if (r.recording) g_DebugOutput.Output("Input already recording, can't playback\n");
    else r.playing = true;
}

void IO_PlaybackFrame()
{
    InputRecorder& r = g_InputRecorder;
    if (r.recording) {
        g_DebugOutput.Output("Recording, can't playback frame\n");
        return;
    }
    if (!r.hasPlay) {
        g_DebugOutput.Output("Unable to find PlayBuffer, can't playback frame\n");
        return;
    }
    // A rest of 16 bytes or less counts as the end: with playLength 1000, a readPosition of 984
    // stops. frameCount is not consulted.
    if (r.readPosition + 16 >= r.playLength) {
        g_DebugOutput.Output("Ending playback as we have reached the end of the buffer %d\n", int32_t(r.playLength));
        StopPlayback();
        return;
    }
    // The whole block is read into copies first: a block that runs past the
    // buffer changes nothing and ends the playback.
    Reader in{r.play.data(), r.playLength, r.readPosition};
    // Starting from the current state keeps what a recording leaves out, such as the keys when
    // RECORD_KEYBOARD is not set.
    InputState f = g_InputState;
    int32_t positions[IO_DEVICES][2] = {};
    const int32_t devices = DeviceCount(r.flags);
    for (int32_t d = 0; d < devices; ++d) {
        positions[d][0] = in.S32();
        positions[d][1] = in.S32();
        f.mouseLastButton[d] = in.S32();
        f.mouseButton[d] = in.S32();
        for (int32_t k = 0; k < IO_BUTTONS; ++k) {
            f.buttonHeld[d][k] = uint8_t(in.S32() != 0);
            f.buttonReleased[d][k] = uint8_t(in.S32() != 0);
            f.buttonPressed[d][k] = uint8_t(in.S32() != 0);
        }
        f.wheelUp[d] = uint8_t(in.S32() != 0);
        f.wheelDown[d] = uint8_t(in.S32() != 0);
    }
    int32_t entries[IO_STRING_ENTRIES];
    int32_t change = 0, stored = 0;
    if (r.flags & RECORD_KEYBOARD) {
        f.lastKey = in.S32();
        f.key = in.S32();
        f.lastChar = int32_t(in.U32());
        // A damaged count cannot keep the loop below going, since it ends with the first read past
        // the data.
        change = in.S32();
        // Entries beyond the string's room are read past, not stored.
        for (int64_t i = 0; i < change && in.ok; ++i) {
            const int32_t c = int32_t(in.U32());
            if (stored < IO_STRING_ENTRIES - 1) entries[stored++] = c;
        }
        for (int32_t k = 0; k < IO_KEYS; ++k) {
            f.keyHeld[k] = uint8_t(in.S32() != 0);
            f.keyReleased[k] = uint8_t(in.S32() != 0);
            f.keyPressed[k] = uint8_t(in.S32() != 0);
        }
        f.anyKeyPressed = in.S32() != 0;
        f.anyKeyReleased = in.S32() != 0;
        f.anyKeyHeld = in.S32() != 0;
    }
    if (!in.ok) {
        g_DebugOutput.Output("Input playback is damaged at byte %d; playback stopped\n", int32_t(r.readPosition));
        StopPlayback();
        return;
    }
    ++r.framesSinceStart;
    r.readPosition = in.at;
    // Must come before the positions: f still holds the old mouse position and would overwrite the
    // new one.
    g_InputState = f;
    for (int32_t d = 0; d < devices; ++d) {
        if (d == 0) g_InputState.mouseX = positions[0][0], g_InputState.mouseY = positions[0][1];
        else g_InputRaw.deviceX[d] = positions[d][0], g_InputRaw.deviceY[d] = positions[d][1];
    }
    if (r.flags & RECORD_KEYBOARD) {
        int32_t length = g_InputRaw.stringLength;
        if (length < 0) length = 0;
        if (length > IO_STRING_ENTRIES - 1) length = IO_STRING_ENTRIES - 1;
        if (change >= 0) {
            for (int32_t i = 0; i < stored && length < IO_STRING_ENTRIES - 1; ++i) {
                g_InputRaw.keyboardString[length] = entries[i];
                g_InputState.keyboardString[length] = entries[i];
                ++length;
            }
        } else {
            // A deletion longer than the text empties it: length 5 with change -2 gives 3, with -9
            // gives 0.
            length = change < -length ? 0 : length + change;
        }
        g_InputRaw.stringLength = length;
        g_InputRaw.keyboardString[length] = 0;
        g_InputState.keyboardString[length] = 0;
    }
}

// Drops the recording, the play buffer and the flags at once, without posting the stopped event.
void IO_RecorderReset() { g_InputRecorder = InputRecorder{}; }

namespace {

void F_DebugInputRecord(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    (void)result;
    // A refusal shows only in the debug output; the script gets no answer.
    IO_RecordStart(Arg_GetInt32(argc, args, 0));
}

void F_DebugInputSave(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    (void)result;
    const std::string name = Arg_GetString(argc, args, 0);
    IO_RecordSave(name.c_str());
}

void F_DebugInputPlayback(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    (void)result;
    const std::string name = Arg_GetString(argc, args, 0);
    IO_PlaybackStart(name.c_str());
}

} // namespace

void InputRecorder_RegisterBuiltins()
{
    Function_Add("debug_input_record", F_DebugInputRecord, 1);
    Function_Add("debug_input_save", F_DebugInputSave, 1);
    Function_Add("debug_input_playback", F_DebugInputPlayback, 1);
}
