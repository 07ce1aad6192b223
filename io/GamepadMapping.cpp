/*
 * Parses controller mapping lines, keeps them in a linked list and uses them to turn raw axes,
 * buttons and hats into standard controls. Text from the built-in rows, a file, the environment or
 * a script goes through GamepadMapping_Parse, and accepted entries are pushed on the list's head,
 * so a later source wins over an earlier one with the same GUID and platform. GamepadMapping_Value
 * then computes one control from an entry and the raw readings. The list owns its entries, and
 * pointers obtained from it die with GamepadMapping_FreeAll.
 */
#include "io/GamepadMapping.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/OutputChannel.h"
#include "data/files/FileReads.h"
#include "data/files/Sandbox.h"
#include "data/files/SafeFile.h"

namespace {

// A key's position is its index in an entry's `inputs`, and the stick tests below depend on fixed
// positions: each stick axis is followed by its plus half and its minus half, as in leftx 16,
// +leftx 17, -leftx 18. Moving a row means changing those numbers too.
const char* const kKeys[GAMEPAD_MAPPING_KEYS] = {
    "a",       "b",        "x",        "y",       "leftshoulder", "rightshoulder", "lefttrigger", "righttrigger",
    "guide",   "start",    "leftstick", "rightstick", "dpup",     "dpdown",        "dpleft",      "dpright",
    "leftx",   "+leftx",   "-leftx",   "lefty",   "+lefty",       "-lefty",        "rightx",      "+rightx",
    "-rightx", "righty",   "+righty",  "-righty", "back",         "misc1",         "misc2",       "misc3",
    "misc4",   "paddle1",  "paddle2",  "paddle3", "paddle4",      "touchpad",      "misc5",       "misc6",
};

// Any table of this form serves; these are the rows the engine ships with.
const char* const kBuiltins[] = {
    "03000000300f00000a01000000000000,3 In 1 Conversion Box,a:b2,b:b1,back:b9,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,"
    "dpup:h0.1,leftshoulder:b6,leftstick:b10,lefttrigger:b4,leftx:a0,lefty:a1,rightshoulder:b7,rightstick:b11,"
    "righttrigger:b5,rightx:a3,righty:a2,start:b8,x:b3,y:b0,platform:Windows",
    "03000000790000000600000000000000,Generic USB Twin Pad,a:b2,b:b1,back:b8,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,"
    "dpup:h0.1,leftshoulder:b4,leftstick:b10,lefttrigger:b6,leftx:a0,lefty:a1,rightshoulder:b5,rightstick:b11,"
    "righttrigger:b7,rightx:a3,righty:a4,start:b9,x:b3,y:b0,platform:Windows",
    "03000000830500006020000000000000,Generic SNES Style Pad,a:b0,b:b1,back:b6,dpdown:+a1,dpleft:-a0,dpright:+a0,"
    "dpup:-a1,leftshoulder:b4,rightshoulder:b5,start:b7,x:b2,y:b3,platform:Windows",
    "xinput,XInput Controller,a:b0,b:b1,back:b6,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,dpup:h0.1,guide:b10,"
    "leftshoulder:b4,leftstick:b8,lefttrigger:a2,leftx:a0,lefty:a1,rightshoulder:b5,rightstick:b9,righttrigger:a5,"
    "rightx:a3,righty:a4,start:b7,x:b2,y:b3,platform:Windows",
    "05000000c82d00000161000000010000,Generic Bluetooth Pad,a:b1,b:b0,back:b10,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,"
    "dpup:h0.1,leftshoulder:b6,leftstick:b13,lefttrigger:a5,leftx:a0,lefty:a1,rightshoulder:b7,rightstick:b14,"
    "righttrigger:a4,rightx:a2,righty:a3,start:b11,x:b4,y:b3,platform:Linux",
    "",
};

// Mapping files larger than this are not read (a full community database is
// well under 1 MiB).
constexpr uint64_t kMaxMappingFile = 16u << 20;

// Head of the singly linked list; it owns the entries whose `listed` flag is set.
GamepadMappingEntry* s_head = nullptr;

int32_t FindKey(const char* key, size_t length)
{
    // Lengths must agree first, because strncasecmp over `length` characters alone would let
    // "left" match "leftshoulder". Case does not matter.
    for (int32_t i = 0; i < GAMEPAD_MAPPING_KEYS; ++i)
        if (strlen(kKeys[i]) == length && strncasecmp(kKeys[i], key, length) == 0) return i;
    return -1;
}

// A non-negative decimal number at *p (at least one digit, no sign, at most
// INT32_MAX); advances *p past it.
bool ReadIndex(const char** p, int32_t* out)
{
    const char* s = *p;
    if (*s < '0' || *s > '9') return false;
    int64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s - '0');
        // Checked after each digit, so `v` is at most INT32_MAX before the next multiplication and
        // the 64-bit sum cannot overflow however long the digit run is.
        if (v > INT32_MAX) return false;
        ++s;
    }
    *out = int32_t(v);
    *p = s;
    return true;
}

// Fills the input from a value such as "+a3~", "b12" or "h0.4"; false (and
// the input untouched) when the value is not of that form.
bool ParseValue(const char* value, GamepadMappingInput* input)
{
    // Works on a copy that is stored only at the end, so a failure halfway, such as "h0" without
    // its mask, leaves the earlier input intact.
    GamepadMappingInput in = *input;
    const char* p = value;
    in.flags = 0;
    if (*p == '+') in.flags = GAMEPAD_FLAG_POSITIVE, ++p;
    else if (*p == '-') in.flags = GAMEPAD_FLAG_NEGATIVE, ++p;
    // For a value of just "+" this reads the terminator, and the default case returns before `p`
    // is used again.
    const char kind = *p++;
    int32_t index = 0;
    switch (kind) {
    case 'a':
        if (!ReadIndex(&p, &index)) return false;
        in.type = GAMEPAD_INPUT_AXIS;
        in.index = index;
        in.hatMask = -1;
        // The tilde follows the axis number and can be combined with a sign: "-a1~" has both the
        // negative and the inverted flag.
        if (*p == '~') in.flags |= GAMEPAD_FLAG_INVERTED;
        break;
    case 'b':
        if (!ReadIndex(&p, &index)) return false;
        in.type = GAMEPAD_INPUT_BUTTON;
        in.index = index;
        in.hatMask = -1;
        break;
    case 'h': {
        int32_t mask = 0;
        // Hat number and mask are separated by a dot: "h0.4" is hat 0, mask 4. The tests run left
        // to right and stop at the first failure, so nothing is read beyond the terminator.
        if (!ReadIndex(&p, &index) || *p++ != '.' || !ReadIndex(&p, &mask)) return false;
        in.type = GAMEPAD_INPUT_HAT;
        in.index = index;
        in.hatMask = mask;
        break;
    }
    default: return false;
    }
    *input = in;
    return true;
}

int32_t ParsePlatform(const char* value)
{
    if (strcasecmp(value, "windows") == 0) return GAMEPAD_PLATFORM_WINDOWS;
    if (strcasecmp(value, "mac os x") == 0) return GAMEPAD_PLATFORM_MACOS;
    if (strcasecmp(value, "linux") == 0) return GAMEPAD_PLATFORM_LINUX;
    if (strcasecmp(value, "android") == 0) return GAMEPAD_PLATFORM_ANDROID;
    // Unknown platform names count as Windows, matching the default that GamepadMapping_ToText
    // writes.
    return GAMEPAD_PLATFORM_WINDOWS;
}

// The positions of leftx, lefty, rightx and righty in kKeys.
bool IsStickOutput(int32_t key) { return key == 16 || key == 19 || key == 22 || key == 25; }
// The positions of -leftx, -lefty, -rightx and -righty. What they contribute is negated so that it
// pulls the stick's sum towards -1.
bool IsNegativeHalfKey(int32_t key) { return key == 18 || key == 21 || key == 24 || key == 27; }

// What one mapped input adds to a control. Indices beyond what the device reports give 0, so a
// mapping made for a larger device can be used on a smaller one.
float Contribution(const GamepadMappingInput& in, int32_t key, const float* axes, int32_t axisCount,
                   const float* buttons, int32_t buttonCount, const int32_t* hats, int32_t hatCount)
{
    switch (in.type) {
    case GAMEPAD_INPUT_NONE: return 0.0f;
    case GAMEPAD_INPUT_AXIS: {
        if (in.index < 0 || in.index >= axisCount) return 0.0f;
        const float v = axes[in.index];
        const bool half = (in.flags & (GAMEPAD_FLAG_POSITIVE | GAMEPAD_FLAG_NEGATIVE)) != 0;
        // The half is chosen by the raw sign, before any inversion. With "dpdown:+a1", a1 at 0.8
        // gives 0.8 and a1 at -0.8 gives 0; NaN fails the test and gives 0 as well.
        if ((in.flags & GAMEPAD_FLAG_POSITIVE) && !(v >= 0.0f)) return 0.0f;
        if ((in.flags & GAMEPAD_FLAG_NEGATIVE) && !(v <= 0.0f)) return 0.0f;
        const float x = (in.flags & GAMEPAD_FLAG_INVERTED) ? -v : v;
        // Sticks take the axis as it is; the other controls run from 0 at
        // rest to 1: a half axis by its size, a full axis from one end to
        // the other (triggers that rest at -1).
        if (IsStickOutput(key)) return x;
        // A trigger on a full axis goes from -1 at rest to 0 and from 1 to 1, and the middle
        // position 0 gives 0.5. A half axis uses its size, so "-a0" at -0.6 gives 0.6, with or
        // without a tilde.
        const float travel = half ? std::fabs(x) : (x + 1.0f) * 0.5f;
        return IsNegativeHalfKey(key) ? -travel : travel;
    }
    case GAMEPAD_INPUT_BUTTON: {
        if (in.index < 0 || in.index >= buttonCount) return 0.0f;
        const float b = buttons[in.index];
        return IsNegativeHalfKey(key) ? -b : b;
    }
    case GAMEPAD_INPUT_HAT:
        if (in.index < 0 || in.index >= hatCount) return 0.0f;
        // One shared bit is enough, so diagonals work: a hat reading 6 (down and right) satisfies
        // both h0.4 and h0.2.
        if ((hats[in.index] & in.hatMask) == 0) return 0.0f;
        return IsNegativeHalfKey(key) ? -1.0f : 1.0f;
    default:
        g_DebugOutput.Output("Unhandled pEntry->type (%d) in getMappedPadValueForMappingInput()\n", in.type);
        return 0.0f;
    }
}

void MarkUsed(const GamepadMappingEntry& entry, int32_t type, bool* used, int32_t length)
{
    if (used == nullptr || length <= 0) return;
    // Cleared first, so the array describes this entry alone and flags from an earlier call do not
    // remain.
    std::fill(used, used + length, false);
    for (const GamepadMappingInput& in : entry.inputs)
        if (in.type == type && in.index >= 0 && in.index < length) used[in.index] = true;
}

} // namespace

const char* GamepadMapping_KeyName(int32_t input)
{
    return input >= 0 && input < GAMEPAD_MAPPING_KEYS ? kKeys[input] : nullptr;
}

// The form is GUID, name, then key:value pairs, separated by commas. Fewer than two commas gives
// null. The new entry is not listed, so the caller owns it until it is passed to
// GamepadMapping_Add or a pad.
GamepadMappingEntry* GamepadMapping_Parse(const char* text)
{
    if (text == nullptr) return nullptr;
    const std::string copy(text);
    const size_t first = copy.find(',');
    if (first == std::string::npos) return nullptr;
    const size_t second = copy.find(',', first + 1);
    if (second == std::string::npos) return nullptr;

    auto* entry = new GamepadMappingEntry;
    entry->guid = copy.substr(0, first);
    entry->name = copy.substr(first + 1, second - first - 1);
    size_t pos = second + 1;
    // `<=` lets a trailing comma produce one last empty pair, which ends the loop by having no
    // colon. After a final pair without a comma, `pos` is size + 1 and the loop stops.
    while (pos <= copy.size()) {
        size_t end = copy.find(',', pos);
        if (end == std::string::npos) end = copy.size();
        const std::string pair = copy.substr(pos, end - pos);
        pos = end + 1;
        const size_t colon = pair.find(':');
        // A piece without a colon ends the parse, but the pairs read so far are kept and the entry
        // is still returned.
        if (colon == std::string::npos) break;
        const std::string key = pair.substr(0, colon);
        const std::string value = pair.substr(colon + 1);
        if (strcasecmp(key.c_str(), "platform") == 0) {
            entry->platform = ParsePlatform(value.c_str());
            continue;
        }
        if (value.empty()) continue;
        const int32_t k = FindKey(key.data(), key.size());
        // Unknown keys are skipped, so one unfamiliar control does not cost the rest of the line.
        // When a key occurs twice, the later valid value replaces the earlier one.
        if (k < 0) continue;
        if (!ParseValue(value.c_str(), &entry->inputs[k]))
            g_MainOutput.Output("Unable to parse gamepad mapping value - %s", value.c_str());
    }
    return entry;
}

void GamepadMapping_Add(GamepadMappingEntry* entry)
{
    // Adding a listed entry again would rewrite its `next` and could turn the list into a loop, so
    // the second call does nothing.
    if (entry == nullptr || entry->listed) return;
    entry->listed = true;
    // Inserting at the head makes GamepadMapping_Find meet the newest entry first. An older
    // duplicate stays in the list but is shadowed.
    entry->next = s_head;
    s_head = entry;
}

bool GamepadMapping_AddString(const char* text, bool mainOutput)
{
    GamepadMappingEntry* e = GamepadMapping_Parse(text);
    if (e == nullptr) {
        (mainOutput ? g_MainOutput : g_DebugOutput).Output("Unable to parse mapping string - %s\n", text ? text : "");
        return false;
    }
    // From here the list owns the entry, and it lives until GamepadMapping_FreeAll.
    GamepadMapping_Add(e);
    return true;
}

void GamepadMapping_FreeUnlisted(GamepadMappingEntry* entry)
{
    // Leaves listed entries alone, since deleting one here would break the list and free it a
    // second time later.
    if (entry != nullptr && !entry->listed) delete entry;
}

GamepadMappingEntry* GamepadMapping_Head() { return s_head; }

GamepadMappingEntry* GamepadMapping_Find(const char* guid, int32_t platform)
{
    if (guid == nullptr) return nullptr;
    // The platform must match exactly, while the GUID is compared without regard to case. The
    // result still belongs to the list.
    for (GamepadMappingEntry* e = s_head; e != nullptr; e = e->next)
        if (e->platform == platform && strcasecmp(e->guid.c_str(), guid) == 0) return e;
    return nullptr;
}

void GamepadMapping_FreeAll()
{
    while (s_head != nullptr) {
        // `next` is saved before the delete because it is stored inside the entry being freed.
        GamepadMappingEntry* next = s_head->next;
        delete s_head;
        s_head = next;
    }
}

int32_t GamepadMapping_LoadBuiltins()
{
    int32_t count = 0;
    for (const char* row : kBuiltins) {
        if (row[0] == '\0') break;
        // Only rows that parse are counted; a bad one is reported on the debug output and the loop
        // goes on.
        if (GamepadMapping_AddString(row, false)) ++count;
    }
    return count;
}

// Splits the text at CR or LF and returns how many lines became entries. The text needs no
// terminator, as `length` bounds each scan.
int32_t GamepadMapping_LoadText(const char* text, size_t length)
{
    if (text == nullptr) return 0;
    int32_t added = 0;
    size_t pos = 0;
    while (pos < length) {
        while (pos < length && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
        size_t end = pos;
        while (end < length && text[end] != '\r' && text[end] != '\n') ++end;
        // Skips comment lines, which must have '#' as their very first character; an indented one
        // is parsed as a mapping.
        if (end > pos && text[pos] != '#') {
            const std::string line(text + pos, end - pos);
            if (GamepadMapping_AddString(line.c_str(), false)) ++added;
        }
        pos = end;
    }
    return added;
}

int32_t GamepadMapping_LoadFile(const char* name)
{
    if (name == nullptr || name[0] == '\0') return 0;
    std::vector<uint8_t> data;
    std::string root, relative;
    bool read = false;
    // The save area is tried first, so a file there takes the place of a bundled one with the same
    // name. The bundle is used only when that read fails, and the size limit applies to both.
    if (File_ResolveSaveParts(name, &root, &relative))
        read = SafeFile_ReadAll(root, relative, kMaxMappingFile, &data) == SafeFileStatus::Ok;
    if (!read) {
        std::string path;
        if (File_ResolveBundlePath(name, &path))
            read = SafeFile_ReadAllFollowing(path, kMaxMappingFile, &data) == SafeFileStatus::Ok;
    }
    if (!read) return 0;
    return GamepadMapping_LoadText(reinterpret_cast<const char*>(data.data()), data.size());
}

void GamepadMapping_LoadStartup()
{
    // The order sets the priority: built-in rows first, then the database file, then the
    // environment variable, whose entry therefore wins for the same GUID and platform.
    GamepadMapping_LoadBuiltins();
    GamepadMapping_LoadFile("gamecontrollerdb.txt");
    std::string env;
    if (Environment_GetVariable("SDL_GAMECONTROLLERCONFIG", &env)) {
        // The whole variable is parsed as one mapping. Calling the parser directly means that text
        // it rejects is passed over without a message.
        if (GamepadMappingEntry* e = GamepadMapping_Parse(env.c_str())) GamepadMapping_Add(e);
    }
}

float GamepadMapping_Value(const GamepadMappingEntry& entry, int32_t output, const float* axes, int32_t axisCount,
                           const float* buttons, int32_t buttonCount, const int32_t* hats, int32_t hatCount)
{
    if (output < 0 || output >= GAMEPAD_MAPPING_KEYS) return 0.0f;
    int32_t consulted[3] = {output, -1, -1};
    int32_t n = 1;
    if (IsStickOutput(output)) {
        // A stick axis can be fed by its two half keys and by the full key at once, and the three
        // are added up. For leftx, buttons on +leftx and -leftx held together give 1 + -1 = 0.
        consulted[0] = output + 1;
        consulted[1] = output + 2;
        consulted[2] = output;
        n = 3;
    }
    // A missing array gets a count of 0, so the index checks in Contribution keep it from being
    // read.
    if (axes == nullptr) axisCount = 0;
    if (buttons == nullptr) buttonCount = 0;
    if (hats == nullptr) hatCount = 0;
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i)
        sum += Contribution(entry.inputs[consulted[i]], consulted[i], axes, axisCount, buttons, buttonCount, hats,
                            hatCount);
    // Several inputs can exceed the range, for example 0.5 from an axis plus 1 from a button, so
    // the sum is limited to -1..1. NaN fails both comparisons and comes out as -1.
    if (!(sum >= -1.0f)) return sum > 1.0f ? 1.0f : -1.0f; // also NaN
    return sum > 1.0f ? 1.0f : sum;
}

void GamepadMapping_MarkUsedAxes(const GamepadMappingEntry& entry, bool* used, int32_t length)
{
    MarkUsed(entry, GAMEPAD_INPUT_AXIS, used, length);
}

void GamepadMapping_MarkUsedButtons(const GamepadMappingEntry& entry, bool* used, int32_t length)
{
    MarkUsed(entry, GAMEPAD_INPUT_BUTTON, used, length);
}

// Writes an entry in the form GamepadMapping_Parse reads, with the platform placed ahead of the
// controls. An input "b2" under key "a" becomes "a:b2,", and the comma left at the end does no
// harm when the text is parsed again.
std::string GamepadMapping_ToText(const GamepadMappingEntry& entry)
{
    std::string t = entry.guid;
    t += ',';
    t += entry.name;
    t += ",platform:";
    switch (entry.platform) {
    case GAMEPAD_PLATFORM_MACOS: t += "Mac OS X"; break;
    case GAMEPAD_PLATFORM_ANDROID: t += "android"; break;
    case GAMEPAD_PLATFORM_LINUX: t += "linux"; break;
    default: t += "Windows"; break;
    }
    t += ',';
    for (int32_t k = 0; k < GAMEPAD_MAPPING_KEYS; ++k) {
        const GamepadMappingInput& in = entry.inputs[k];
        // Controls without an input are left out, so the text lists just what the entry maps.
        if (in.type == GAMEPAD_INPUT_NONE) continue;
        t += kKeys[k];
        t += ':';
        if (in.flags & GAMEPAD_FLAG_POSITIVE) t += '+';
        else if (in.flags & GAMEPAD_FLAG_NEGATIVE) t += '-';
        switch (in.type) {
        case GAMEPAD_INPUT_AXIS: t += 'a' + std::to_string(in.index); break;
        case GAMEPAD_INPUT_BUTTON: t += 'b' + std::to_string(in.index); break;
        case GAMEPAD_INPUT_HAT: t += 'h' + std::to_string(in.index) + '.' + std::to_string(in.hatMask); break;
        default: break;
        }
        // The tilde goes after the number, the only place where the parser looks for it.
        if (in.type == GAMEPAD_INPUT_AXIS && (in.flags & GAMEPAD_FLAG_INVERTED)) t += '~';
        t += ',';
    }
    return t;
}
