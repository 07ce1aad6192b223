/*
 * Collects input events in a raw half, g_InputRaw, as they arrive and turns them once per frame
 * into the frame half, g_InputState, which the key, button and keyboard_string queries read.
 * IO_Init has to run first: it fills the key map and arms the restore done by the first latch.
 * IO_Update then drives a frame: it clears the old edges, and either loads the frame half from a
 * record file or latches the raw half, derives the mouse deltas, polls the platform and lets the
 * debug recorder read or replace the result. Pressed and released flags last one frame, held flags
 * until something changes them.
 */
#include "io/InputState.h"

#include <cstring>
#include <string>

#include "Platform/OutputChannel.h"
#include "Platform/UTF8.h"
#include "game/Lifecycle.h"
#include "io/Gestures.h"
#include "io/InputRecorder.h"
#include "io/VirtualKeys.h"
#include "vm/NeighbourServices.h"

InputRaw g_InputRaw;
InputState g_InputState;
// The index of a record doubles as the device number for indices below IO_DEVICES, so a touch
// keeps its slot from down to up.
PointerRecord g_PointerTable[IO_POINTER_RECORDS];
PointerRecord g_PreviousPointerTable[IO_POINTER_RECORDS];
InputControl g_InputControl;
// Callbacks into the platform; each may be null, and the code here tests each one before calling
// it.
InputPlatform g_InputPlatform;

namespace {

constexpr int32_t kShift = 16, kLeftShift = 160, kRightShift = 161;

// vm's IO_Clear (the callers below the io layer) reaches the state through
// this hook.
struct ClearHookInstaller {
    // Runs during static initialisation, so the hook works even before IO_Init, which sets it
    // again.
    ClearHookInstaller() { g_IOClearHook = IO_ClearState; }
} s_installClearHook;

// Backs the pointer returned by Input_GetKeyboardString, which rebuilds it on each call.
std::string s_keyboardStringUtf8;

bool KeyInRange(int32_t k) { return k >= 0 && k < IO_KEYS; }

// The key the map records for an incoming code; -1 when silenced.
int32_t MapKey(int32_t key)
{
    if (!KeyInRange(key)) return -1;
    // The mapped value is checked as well as the incoming one because callers use it directly as
    // an array index; a key is silenced by mapping it out of range.
    const int32_t mapped = g_InputRaw.keyMap[key];
    return KeyInRange(mapped) ? mapped : -1;
}

void CloseRecordFile()
{
    if (g_InputControl.recordFile != nullptr) fclose(g_InputControl.recordFile);
    g_InputControl.recordFile = nullptr;
}

// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, uint32_t cp)
{
    // Four bytes hold the longest UTF-8 sequence; no terminator is written, so the append goes by
    // the returned length.
    char bytes[4];
    const uint8_t n = UTF8_EncodeChar(bytes, cp);
    out.append(bytes, n);
}

// Copies count elements and moves the caller's cursor past them. Going through memcpy lets a field
// start at any byte offset in the record, whatever the alignment of its type.
template <typename T> void Put(uint8_t*& p, const T* src, size_t count)
{
    memcpy(p, src, sizeof(T) * count);
    p += sizeof(T) * count;
}
template <typename T> void Take(const uint8_t*& p, T* dst, size_t count)
{
    memcpy(dst, p, sizeof(T) * count);
    p += sizeof(T) * count;
}

} // namespace

// ---------------------------------------------------------------------------
// Lifecycle and clearing

void IO_Init(bool record, bool playback, const char* path)
{
    for (PointerRecord& r : g_PreviousPointerTable) r = PointerRecord {};
    g_IOClearHook = IO_ClearState;
    // Every room ends with every virtual key free.
    g_RoomEndInputHook = VirtualKeys_FreeAll;
    // Clears both halves, which matters because the first latch copies the frame half back over
    // the raw one.
    IO_ClearState();
    // Identity map: until it is filled, a zeroed map would send every key to 0.
    for (int32_t i = 0; i < IO_KEYS; ++i) g_InputRaw.keyMap[i] = i;
    InputControl& c = g_InputControl;
    c.restore = true;
    // -playback wins over -record.
    c.playingBack = playback;
    c.recording = record && !playback;
    c.recordPath = path;
    if ((c.recording || c.playingBack) && path != nullptr && path[0] != 0) {
        CloseRecordFile();
        // Recording truncates an existing file. If the open fails, a recording run goes on without
        // writing, while a playback run gets no input, since IO_Update returns early on a null
        // file.
        c.recordFile = fopen(path, c.recording ? "w+b" : "rb");
        if (c.recordFile != nullptr) setvbuf(c.recordFile, nullptr, _IONBF, 0);
    }
}

void IO_Shutdown()
{
    for (int32_t k = 1; k <= 254; ++k) {
        // Keys that were pressed artificially get a matching release, so none stays held in the
        // raw half. The flag is dropped before IO_KeyUp is called.
        if (!g_InputControl.synthesised[k]) continue;
        g_InputControl.synthesised[k] = false;
        IO_KeyUp(k);
    }
    CloseRecordFile();
    g_InputControl.recording = g_InputControl.playingBack = false;
    // The last step's gesture maps, tracks and recognisers.
    Gesture_Reset();
}

// Clears keys in both halves; clearing just the frame half would let the next latch bring the held
// keys back. previousCurrentKey may stay stale, because IO_KeyUp falls back to it only if that key
// is held again.
void IO_ClearKeys()
{
    InputRaw& r = g_InputRaw;
    InputState& f = g_InputState;
    memset(r.keyHeld, 0, sizeof r.keyHeld);
    memset(r.keyPressed, 0, sizeof r.keyPressed);
    memset(r.keyReleased, 0, sizeof r.keyReleased);
    memset(f.keyHeld, 0, sizeof f.keyHeld);
    memset(f.keyPressed, 0, sizeof f.keyPressed);
    memset(f.keyReleased, 0, sizeof f.keyReleased);
    r.currentKey = r.lastKey = r.lastChar = 0;
    f.key = f.lastKey = f.lastChar = 0;
    f.anyKeyHeld = f.anyKeyPressed = f.anyKeyReleased = false;
}

// Covers the raw buttons and wheel and device 0 of the frame half; the other devices, which
// touches can occupy, keep their state.
void IO_ClearMouse()
{
    InputRaw& r = g_InputRaw;
    InputState& f = g_InputState;
    r.currentButton = r.lastButton = 0;
    f.mouseButton[0] = f.mouseLastButton[0] = 0;
    memset(r.buttonHeld, 0, sizeof r.buttonHeld);
    memset(r.buttonPressed, 0, sizeof r.buttonPressed);
    memset(r.buttonReleased, 0, sizeof r.buttonReleased);
    memset(f.buttonHeld[0], 0, sizeof f.buttonHeld[0]);
    memset(f.buttonPressed[0], 0, sizeof f.buttonPressed[0]);
    memset(f.buttonReleased[0], 0, sizeof f.buttonReleased[0]);
    r.contact[0] = 0;
    f.wheelUp[0] = f.wheelDown[0] = 0;
    r.wheelUp = r.wheelDown = 0;
}

void IO_ClearState()
{
    memset(g_InputRaw.keyboardString, 0, sizeof g_InputRaw.keyboardString);
    memset(g_InputState.keyboardString, 0, sizeof g_InputState.keyboardString);
    g_InputRaw.stringLength = 0;
    IO_ClearKeys();
    IO_ClearMouse();
}

void IO_ClearMouseButton(int32_t button)
{
    if (button < 1 || button > IO_BUTTONS) return;
    const int32_t b = button - 1;
    // Both halves are cleared, as the next latch would otherwise copy the held flag back.
    g_InputState.buttonHeld[0][b] = g_InputState.buttonPressed[0][b] = g_InputState.buttonReleased[0][b] = 0;
    g_InputRaw.buttonHeld[b] = g_InputRaw.buttonPressed[b] = g_InputRaw.buttonReleased[b] = 0;
    // A contact cleared while down must not report its release edge.
    g_InputRaw.contact[0] = (g_InputRaw.contact[0] & ~(1 << b)) | IO_CONTACT_SUPPRESS_RELEASE;
}

// ---------------------------------------------------------------------------
// Intake

void IO_KeyDown(int32_t key, bool repeat)
{
    const int32_t k = MapKey(key);
    if (k < 0) return;
    InputRaw& r = g_InputRaw;
    r.previousCurrentKey = r.currentKey;
    r.lastKey = k;
    r.currentKey = k;
    // The press edge needs a key that was up and an event that is not an auto-repeat. A repeat for
    // a key not marked held, for instance after IO_ClearKeys, marks it held without reporting a
    // new press.
    if (!r.keyHeld[k] && !repeat) r.keyPressed[k] = 1;
    r.keyHeld[k] = 1;
}

void IO_KeyUp(int32_t key)
{
    const int32_t k = MapKey(key);
    if (k < 0) return;
    InputRaw& r = g_InputRaw;
    if (k == r.currentKey) {
        // Falls back to the key that was current before, if it is still down: press 65, then 66,
        // release 66, and 65 is current again. The prev != k test matters after an auto-repeat,
        // when both fields name the same key and keyHeld[k] is still set at this point.
        const int32_t prev = r.previousCurrentKey;
        r.currentKey = (KeyInRange(prev) && prev != k && r.keyHeld[prev]) ? prev : 0;
    }
    // The press edge is left alone, so a key tapped between two latches reports both its press and
    // its release in the same frame.
    if (r.keyHeld[k]) {
        r.keyHeld[k] = 0;
        r.keyReleased[k] = 1;
    }
}

void IO_MouseDown(int32_t button, int32_t x, int32_t y)
{
    if (button < 1 || button > IO_BUTTONS) return;
    InputRaw& r = g_InputRaw;
    const int32_t b = button - 1;
    r.lastButton = r.currentButton = button;
    if (!r.buttonHeld[b]) r.buttonPressed[b] = 1;
    r.buttonHeld[b] = 1;
    // Only button 1 acts as a pointer contact. It takes the first free record under id 0, which is
    // how IO_MouseUp and the latch recognise the mouse among the touches.
    if (button != 1) return;
    for (int32_t i = 0; i < IO_DEVICES; ++i) {
        PointerRecord& p = g_PointerTable[i];
        if (p.Active()) continue;
        p.x = x, p.y = y, p.pointerId = 0, p.state = IO_POINTER_DOWN;
        r.contact[i] = 1;
        return;
    }
}

void IO_MouseUp(int32_t button, int32_t x, int32_t y)
{
    if (button < 1 || button > IO_BUTTONS) return;
    InputRaw& r = g_InputRaw;
    const int32_t b = button - 1;
    r.currentButton = 0;
    // Drops a pending press edge too: a click that starts and ends between two latches reports
    // just its release.
    r.buttonHeld[b] = r.buttonPressed[b] = 0;
    r.buttonReleased[b] = 1;
    if (button != 1) return;
    for (int32_t i = 0; i < IO_DEVICES; ++i) {
        PointerRecord& p = g_PointerTable[i];
        if (!p.Active() || p.pointerId != 0) continue;
        p.x = x, p.y = y, p.state = 0;
        r.contact[i] = 0;
        return;
    }
}

void IO_Char(int32_t c)
{
    InputRaw& r = g_InputRaw;
    r.lastChar = c;
    // Leaves room for one more entry and the terminator. With 1023 entries stored, the next
    // printable character gives a string of two: the last one kept and the new one.
    if (r.stringLength >= 1023) {
        // Keep only the last character typed.
        const int32_t last = r.keyboardString[r.stringLength - 1];
        memset(r.keyboardString, 0, sizeof r.keyboardString);
        r.keyboardString[0] = last;
        r.stringLength = 1;
    }
    // Code 8 is backspace and removes one entry, or nothing from an empty string. Other codes
    // below 32 reach lastChar but not the string.
    if (c == 8) {
        if (r.stringLength > 0) --r.stringLength;
    } else if (c >= 32) {
        r.keyboardString[r.stringLength++] = c;
    }
    r.keyboardString[r.stringLength] = 0;
}

void IO_MouseMove(int32_t x, int32_t y)
{
    g_InputRaw.mouseX = x;
    g_InputRaw.mouseY = y;
}

void IO_Wheel(int32_t delta)
{
    InputRaw& r = g_InputRaw;
    r.wheelAmountH = 0;
    // One standard wheel notch is 120, so 120 gives 1.0 and -240 gives -2.0. A later event before
    // the latch replaces the amount, while the up and down flags both stay set if both directions
    // occurred.
    r.wheelAmount = float(delta) / 120.0f;
    if (delta > 0) r.wheelUp = 1;
    if (delta < 0) r.wheelDown = 1;
}

namespace {
void SetDevice(int32_t index, int32_t x, int32_t y, int32_t down)
{
    // The pointer table is searched over IO_POINTER_RECORDS entries, but the device arrays have
    // IO_DEVICES; a touch in a higher slot is tracked without a device.
    if (index >= IO_DEVICES) return;
    g_InputRaw.deviceX[index] = x;
    g_InputRaw.deviceY[index] = y;
    g_InputRaw.contact[index] = down;
}
int32_t FindPointer(int32_t id)
{
    for (int32_t i = 0; i < IO_POINTER_RECORDS; ++i)
        if (g_PointerTable[i].Active() && g_PointerTable[i].pointerId == id) return i;
    return -1;
}
} // namespace

void IO_TouchDown(int32_t id, int32_t x, int32_t y)
{
    // Takes the lowest free slot. With none free the touch is dropped, and its later moves and
    // release are ignored because FindPointer returns -1.
    for (int32_t i = 0; i < IO_POINTER_RECORDS; ++i) {
        PointerRecord& p = g_PointerTable[i];
        if (p.Active()) continue;
        p.x = x, p.y = y, p.pointerId = id, p.state = IO_POINTER_DOWN;
        SetDevice(i, x, y, 1);
        return;
    }
}

void IO_TouchMove(int32_t id, int32_t x, int32_t y)
{
    const int32_t i = FindPointer(id);
    if (i < 0) return;
    PointerRecord& p = g_PointerTable[i];
    p.x = x, p.y = y, p.state = IO_POINTER_MOVED;
    SetDevice(i, x, y, 1);
}

void IO_TouchUp(int32_t id, int32_t x, int32_t y)
{
    // Must be looked up before the id is reset to -1 below, since the id is what finds the slot.
    const int32_t i = FindPointer(id);
    if (i < 0) return;
    SetDevice(i, x, y, 0);
    PointerRecord& p = g_PointerTable[i];
    p.x = x, p.y = y, p.pointerId = -1, p.state = 0;
}

void IO_FocusLost()
{
    for (PointerRecord& p : g_PointerTable) {
        if ((p.state & 2) == 0) continue;
        p.pointerId = -1;
        p.state = 0;
    }
}

// Drops held keys and buttons, whose releases may go to another window, but leaves the typed
// string as it is.
void IO_ActivationChanged()
{
    IO_ClearKeys();
    IO_ClearMouse();
}

// ---------------------------------------------------------------------------
// Latch and per-frame update

void IO_SavePreviousPointers() { memcpy(g_PreviousPointerTable, g_PointerTable, sizeof g_PointerTable); }

void IO_LatchFrame()
{
    InputRaw& r = g_InputRaw;
    InputState& f = g_InputState;
    InputControl& c = g_InputControl;
    // Loads the raw half from the frame half, so text placed by Input_SetKeyboardString before the
    // first frame survives while early events do not. The string length is recounted because the
    // frame half does not carry one.
    if (c.restore) {
        // Input that arrived before the first frame is discarded.
        c.restore = false;
        r.lastChar = f.lastChar;
        memcpy(r.keyboardString, f.keyboardString, sizeof r.keyboardString);
        r.stringLength = 0;
        while (r.stringLength < IO_STRING_ENTRIES - 1 && r.keyboardString[r.stringLength] != 0) ++r.stringLength;
        r.lastKey = f.lastKey;
        r.currentKey = f.key;
        memcpy(r.keyHeld, f.keyHeld, sizeof r.keyHeld);
        memcpy(r.keyReleased, f.keyReleased, sizeof r.keyReleased);
        memcpy(r.keyPressed, f.keyPressed, sizeof r.keyPressed);
        r.lastButton = f.mouseLastButton[0];
        r.currentButton = f.mouseButton[0];
        memcpy(r.buttonHeld, f.buttonHeld[0], sizeof r.buttonHeld);
        memcpy(r.buttonReleased, f.buttonReleased[0], sizeof r.buttonReleased);
        memcpy(r.buttonPressed, f.buttonPressed[0], sizeof r.buttonPressed);
        r.wheelUp = f.wheelUp[0];
        r.wheelDown = f.wheelDown[0];
        r.wheelAmount = f.wheelAmount;
        r.wheelAmountH = f.wheelAmountH;
    }
    // The Shift sides come from the system's key state while Shift is held.
    for (int32_t side : {kLeftShift, kRightShift}) {
        // Overwrites whatever IO_KeyDown or IO_KeyUp recorded for codes 160 and 161. Edges come
        // from comparing with f.keyHeld, which still holds the previous frame here; moving this
        // below the copy of keyHeld would lose them.
        const bool down = g_InputPlatform.systemKeyDown != nullptr && g_InputPlatform.systemKeyDown(side) &&
                          r.keyHeld[kShift] != 0;
        if (down) {
            r.keyHeld[side] = 1;
            r.keyReleased[side] = 0;
            r.keyPressed[side] = f.keyHeld[side] ? 0 : 1;
        } else {
            r.keyHeld[side] = 0;
            r.keyPressed[side] = 0;
            r.keyReleased[side] = f.keyHeld[side] ? 1 : 0;
        }
    }
    f.lastChar = r.lastChar;
    memcpy(f.keyboardString, r.keyboardString, sizeof f.keyboardString);
    f.lastKey = r.lastKey;
    f.key = r.currentKey;
    memcpy(f.keyHeld, r.keyHeld, sizeof f.keyHeld);
    // Edges are merged, not copied, so those already set in the frame half are kept; IO_Update has
    // cleared them beforehand.
    for (int32_t k = 0; k < IO_KEYS; ++k) {
        f.keyPressed[k] |= r.keyPressed[k];
        f.keyReleased[k] |= r.keyReleased[k];
    }
    f.mouseLastButton[0] = r.lastButton;
    f.mouseButton[0] = r.currentButton;
    // Sets every button of device 0; the entry for button 1 is then replaced from the contact
    // state further down.
    memcpy(f.buttonHeld[0], r.buttonHeld, sizeof r.buttonHeld);
    f.wheelUp[0] = r.wheelUp;
    f.wheelDown[0] = r.wheelDown;
    f.wheelAmount = r.wheelAmount;
    f.wheelAmountH = r.wheelAmountH;
    if (g_InputPlatform.cursorScreenPosition != nullptr)
        g_InputPlatform.cursorScreenPosition(&f.cursorScreenX, &f.cursorScreenY);
    f.mouseX = r.mouseX;
    f.mouseY = r.mouseY;

    // Finds the device the mouse drives this frame. With a touch in record 0, a press of button 1
    // takes record 1, so the mouse edges go to device 1. With no record of its own the mouse uses
    // device 0, if no touch holds it.
    int32_t device = -1;
    for (int32_t i = 0; i < IO_DEVICES; ++i) {
        PointerRecord& p = g_PointerTable[i];
        if (!p.Active() || p.pointerId != 0) continue;
        p.x = f.mouseX, p.y = f.mouseY, p.state = IO_POINTER_MOVED;
        device = i;
        break;
    }
    // A touch holding record 0 leaves the mouse without a device this frame.
    if (device < 0 && !(g_PointerTable[0].Active() && g_PointerTable[0].pointerId != 0)) device = 0;
    if (device >= 0) {
        r.deviceX[device] = f.mouseX;
        r.deviceY[device] = f.mouseY;
        for (int32_t b = 0; b < IO_BUTTONS; ++b) {
            if (r.buttonPressed[b]) f.buttonPressed[device][b] = 1;
            if (r.buttonReleased[b]) f.buttonReleased[device][b] = 1;
        }
    }
    // Derives button 1 of each device from the contact bits: down now but not at the last latch is
    // a press, the reverse a release. After IO_ClearMouseButton(1) on a held contact, both the
    // down and the suppress bit differ from the previous value, so the masked comparison fails and
    // no release is reported. The suppress bit is then stripped and thus lasts one latch.
    for (int32_t d = 0; d < IO_DEVICES; ++d) {
        int32_t w = r.contact[d];
        const int32_t changed = w ^ r.previousContact[d];
        if (w & IO_CONTACT_DOWN) {
            f.buttonHeld[d][0] = 1;
            if (changed & IO_CONTACT_DOWN) f.buttonPressed[d][0] = 1;
        } else {
            f.buttonHeld[d][0] = 0;
            if ((changed & (IO_CONTACT_SUPPRESS_RELEASE | IO_CONTACT_DOWN)) == IO_CONTACT_DOWN)
                f.buttonReleased[d][0] = 1;
        }
        w &= ~IO_CONTACT_SUPPRESS_RELEASE;
        r.contact[d] = r.previousContact[d] = w;
    }
    // Edges and wheel values are consumed here so that the next frame does not report them again;
    // held flags and positions stay.
    memset(r.keyPressed, 0, sizeof r.keyPressed);
    memset(r.keyReleased, 0, sizeof r.keyReleased);
    memset(r.buttonPressed, 0, sizeof r.buttonPressed);
    memset(r.buttonReleased, 0, sizeof r.buttonReleased);
    r.wheelUp = r.wheelDown = 0;
    r.wheelAmount = r.wheelAmountH = 0;
}

void IO_Update()
{
    InputState& f = g_InputState;
    InputControl& c = g_InputControl;
    memset(f.keyPressed, 0, sizeof f.keyPressed);
    memset(f.keyReleased, 0, sizeof f.keyReleased);
    memset(f.buttonPressed, 0, sizeof f.buttonPressed);
    memset(f.buttonReleased, 0, sizeof f.buttonReleased);
    memset(f.wheelUp, 0, sizeof f.wheelUp);
    memset(f.wheelDown, 0, sizeof f.wheelDown);

    if (c.playingBack) {
        // Once the file is closed, playingBack stays set: held flags and positions keep their last
        // values, the edges stay clear and live input does not take over.
        if (c.recordFile == nullptr) return;
        uint8_t record[IO_RECORD_BYTES];
        const size_t got = fread(record, 1, sizeof record, c.recordFile);
        // A record replaces the whole latch step, so returning here also skips the deltas, pads,
        // virtual keys and the debug recorder.
        if (got == sizeof record) {
            IO_ReadRecord(record, f);
            return;
        }
        // Never read past the last whole record.
        if (got != 0)
            g_DebugOutput.Output("Input playback file ends inside a frame record (%zu of %d bytes); playback stopped\n",
                                 got, IO_RECORD_BYTES);
        CloseRecordFile();
        return;
    }

    IO_LatchFrame();

    if (c.mouseLocked) {
        int32_t w = 0, h = 0;
        if (g_InputPlatform.clientSize != nullptr && !g_InputPlatform.clientSize(&w, &h)) w = 0;
        const int32_t cx = w / 2, cy = h / 2;
        // Skips the delta for the given number of frames, during which the cursor is still put
        // back to the centre, so the first jump there does not count as movement.
        if (f.lockSkip > 0) {
            --f.lockSkip;
            f.deltaX = f.deltaY = 0;
        } else {
            // While locked, movement is the offset from the centre: in an 800 by 600 client area,
            // a mouse at 410, 295 gives 10, -5. The cursor is then moved back to 400, 300 for the
            // next frame.
            f.deltaX = f.mouseX - cx;
            f.deltaY = f.mouseY - cy;
        }
        if (g_InputPlatform.setMousePosition != nullptr) g_InputPlatform.setMousePosition(cx, cy);
    } else {
        f.deltaX = f.mouseX - f.previousMouseX;
        f.deltaY = f.mouseY - f.previousMouseY;
    }
    f.previousMouseX = f.mouseX;
    f.previousMouseY = f.mouseY;

    if (g_InputPlatform.pollPads != nullptr) g_InputPlatform.pollPads();
    if (g_InputPlatform.updateVirtualKeys != nullptr) g_InputPlatform.updateVirtualKeys();
    // The debug recording reads the frame as latched; a playback replaces it.
    if (g_InputRecorder.recording) IO_RecordFrame();
    else if (g_InputRecorder.playing) IO_PlaybackFrame();

    // Comes last, so the file receives the frame as the game sees it, including anything a debug
    // playback put there.
    if (c.recording && c.recordFile != nullptr) {
        uint8_t record[IO_RECORD_BYTES];
        IO_WriteRecord(f, record);
        fwrite(record, 1, sizeof record, c.recordFile);
        fflush(c.recordFile);
    }
}

// ---------------------------------------------------------------------------
// Queries

bool IO_KeyIsDown(int32_t key) { return KeyInRange(key) && g_InputState.keyHeld[key] != 0; }

namespace {
// Button 0 asks whether no button is set, -1 whether any is, and 1 to IO_BUTTONS name a single
// one. A device out of range acts as one with no buttons set, so button 0 gives 1 and the rest
// give 0.
int32_t ButtonQuery(const uint8_t (&flags)[IO_DEVICES][IO_BUTTONS], int32_t button, int32_t device)
{
    if (device < 0 || device >= IO_DEVICES) return button == 0 ? 1 : 0;
    const uint8_t* f = flags[device];
    bool any = false;
    for (int32_t b = 0; b < IO_BUTTONS; ++b) any |= f[b] != 0;
    if (button == 0) return any ? 0 : 1;
    if (button == -1) return any ? 1 : 0;
    if (button >= 1 && button <= IO_BUTTONS) return f[button - 1] ? 1 : 0;
    return 0;
}
} // namespace

int32_t IO_MouseButtonDown(int32_t button, int32_t device)
{
    return ButtonQuery(g_InputState.buttonHeld, button, device);
}
int32_t IO_MouseButtonPressed(int32_t button, int32_t device)
{
    return ButtonQuery(g_InputState.buttonPressed, button, device);
}
int32_t IO_MouseButtonReleased(int32_t button, int32_t device)
{
    return ButtonQuery(g_InputState.buttonReleased, button, device);
}

// ---------------------------------------------------------------------------
// keyboard_string

const char* Input_GetKeyboardString()
{
    std::string& out = s_keyboardStringUtf8;
    out.clear();
    const int32_t* s = g_InputState.keyboardString;
    for (int32_t i = 0; i < IO_STRING_ENTRIES && s[i] != 0; ++i) {
        uint32_t u = uint32_t(s[i]);
        // Entries are UTF-16 units: a surrogate pair is one character.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < IO_STRING_ENTRIES && uint32_t(s[i + 1]) >= 0xDC00 &&
            uint32_t(s[i + 1]) <= 0xDFFF) {
            // Joins the pair: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
            // extra step of i skips the second unit.
            u = 0x10000 + ((u - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00);
            ++i;
        } else if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
            // Half a pair on its own, or a value past the Unicode range, becomes the replacement
            // character; a negative entry ends up here too, as it turns into a large unsigned
            // number.
            u = 0xFFFD;
        }
        AppendUtf8(out, u);
    }
    return out.c_str();
}

// Writes both halves: the frame half so that a read in the same frame sees the text, the raw half
// so that the next latch does not undo it and typing continues after it. Null counts as empty
// text.
void Input_SetKeyboardString(const char* text)
{
    int32_t* s = g_InputState.keyboardString;
    int32_t n = 0;
    const char* p = text != nullptr ? text : "";
    while (*p != 0 && n < IO_STRING_ENTRIES - 1) {
        const uint32_t cp = UTF8_GetChar(p);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // A pair goes in whole or not at all, which keeps a lone half out of the last free
            // entry. 0x1F600 is stored as 0xD83D, 0xDE00.
            if (n + 2 > IO_STRING_ENTRIES - 1) break;
            s[n++] = int32_t(0xD800 + ((cp - 0x10000) >> 10));
            s[n++] = int32_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            s[n++] = int32_t(cp);
        }
    }
    for (int32_t i = n; i < IO_STRING_ENTRIES; ++i) s[i] = 0;
    g_InputRaw.stringLength = n;
    memcpy(g_InputRaw.keyboardString, s, sizeof g_InputRaw.keyboardString);
}

// ---------------------------------------------------------------------------
// Record file layout

namespace {
// The record's fields in file order; the writer and the reader walk the same
// list, so they cannot drift apart.
template <typename State, typename Field> void ForEachRecordField(State& s, Field&& field)
{
    // The order, counts and element types are the file format, so a change here makes existing
    // record files unreadable. Their total size must equal IO_RECORD_BYTES, because Put and Take
    // do no bounds checks. Mouse deltas and wheel amounts are not part of a record.
    field(&s.lastChar, 1);
    field(s.keyboardString, IO_STRING_ENTRIES);
    field(&s.lastKey, 1);
    field(&s.key, 1);
    field(s.keyHeld, IO_KEYS);
    field(s.keyReleased, IO_KEYS);
    field(s.keyPressed, IO_KEYS);
    field(s.mouseLastButton, IO_DEVICES);
    field(s.mouseButton, IO_DEVICES);
    field(&s.buttonHeld[0][0], IO_DEVICES * IO_BUTTONS);
    field(&s.buttonReleased[0][0], IO_DEVICES * IO_BUTTONS);
    field(&s.buttonPressed[0][0], IO_DEVICES * IO_BUTTONS);
    field(s.wheelUp, IO_DEVICES);
    field(s.wheelDown, IO_DEVICES);
    field(&s.cursorScreenX, 1);
    field(&s.cursorScreenY, 1);
    field(&s.mouseX, 1);
    field(&s.mouseY, 1);
}
} // namespace

void IO_WriteRecord(const InputState& s, uint8_t out[IO_RECORD_BYTES])
{
    uint8_t* p = out;
    ForEachRecordField(s, [&p](const auto* src, size_t count) { Put(p, src, count); });
}

void IO_ReadRecord(const uint8_t in[IO_RECORD_BYTES], InputState& s)
{
    const uint8_t* p = in;
    ForEachRecordField(s, [&p](auto* dst, size_t count) { Take(p, dst, count); });
    // A hostile file may leave out the terminator.
    s.keyboardString[IO_STRING_ENTRIES - 1] = 0;
}
