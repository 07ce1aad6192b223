/*
 * Backs the global built-in variables of the script language with pairs of small functions: a
 * getter fills an RValue, a setter reads one. Variable_BuiltIn_InitGlobal registers each pair
 * under its script name, and the interpreter then calls it when a script touches that name. Many
 * handlers only look through to state owned elsewhere, such as the running room, its views, the
 * input state, the timing or the arguments of the running body. The rest is kept here in a few
 * exported globals and file-level statics, which GlobalVariables_Reset puts back to their starting
 * values and the saved-header functions copy out and in.
 */
#include "runner/GlobalVariables.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "data/files/Sandbox.h"

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "Platform/Timing.h"
#include "game/Event.h"
#include "game/Lifecycle.h"
#include "game/Object.h"
#include "game/Room.h"
#include "io/Coordinates.h"
#include "runner/Crash.h"
#include "runner/DateBuiltins.h"
#include "runner/FindGame.h"
#include "graphics/layers/RoomDraw.h"
#include "runner/LoadGameData.h"
#include "runner/Main.h"
#include "runner/MainLoop.h"
#include "runner/MainStandIns.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"
#include "vm/Opcodes.h"
#include "vm/RefArray.h"
#include "vm/VMExec.h"
#include "vm/Variable.h"

// Score and lives are whole numbers, so a script's write is rounded before it is stored. Lives
// start at -1, and since SetLives fires its event only when the old value was above 0, going from
// -1 to 0 fires nothing.
int32_t g_Score = 0;
int32_t g_Lives = -1;
// Kept as a double and never rounded: a health of 0.4 is still above zero and does not fire the
// event in SetHealth.
double g_Health = 100.0;
int32_t g_FontTexturePageSize = 1024;
int32_t g_ApplicationSurface = APPLICATION_SURFACE_NONE;
// While this is null, audio_bus_main reads as undefined. GlobalVariables_Reset does not touch it.
CScriptObject* g_AudioBusMain = nullptr;

namespace {

// s_showScoreSet turns true on any script write to show_score, even one that writes the value
// already held, so it tells a chosen value from the starting one.
bool s_showScore = true, s_showLives = false, s_showHealth = false, s_showScoreSet = false;
int32_t s_cursorSprite = -1;
// Each caption slot owns one reference to its record, or is null, which reads as an empty text.
// Change them only through KeepRecord and ReleaseRecord, or the counts go wrong.
RefString* s_captionScore = nullptr;
RefString* s_captionLives = nullptr;
RefString* s_captionHealth = nullptr;
std::string s_cacheDirectory; // empty until made

double Real(RValue* v) { return RValue_GetReal(v); }
// Nearest integer, ties to even.
int32_t Rounded(RValue* v) { return static_cast<int32_t>(std::nearbyint(Real(v))); }
// Rounds first, so the border lies just above one half: 0.5 is a tie and goes to 0, giving false,
// while 0.6 goes to 1, giving true. Negative values are false.
bool Flag(RValue* v) { return Rounded(v) >= 1; }

void SetRoomRef(RValue* r, int32_t index) { RValue_SetRef(r, REFTAG_ROOM, index); }

// A directory text with a trailing separator.
void SetDirectory(RValue* r, const char* dir)
{
    // A null or empty dir comes out as "/". Either kind of slash at the end counts as a separator,
    // so a text that already has one is left unchanged.
    std::string s = dir ? dir : "";
    if (s.empty() || (s.back() != '/' && s.back() != '\\')) s += '/';
    RValue_SetString(r, s.c_str());
}

// String variables that hold a record: an empty string when none is held.
void SetRecord(RValue* r, RefString* record)
{
    if (record != nullptr) RValue_SetStringRecord(r, record);
    else RValue_SetString(r, "");
}
// Keeps the record of a string value (one more reference) and releases the
// one held before; other kinds leave the variable as it is.
void KeepRecord(RefString** slot, RValue* v)
{
    // Assigning a number to a caption, for example, is silently ignored and the old text stays.
    if (RValue_GetKind(v) != VALUE_STRING) return;
    RefString* record = v->str;
    // The new reference is taken before the old one is given up. If both are the same record its
    // count goes up and down again, say 2, 3, 2, and cannot touch zero in between.
    if (record != nullptr) ++record->count;
    if (*slot != nullptr) RefString_Release(*slot);
    *slot = record;
}
// Leaves the slot null, so releasing it a second time does nothing and a later KeepRecord finds no
// stale record to release.
void ReleaseRecord(RefString** slot)
{
    if (*slot != nullptr) RefString_Release(*slot);
    *slot = nullptr;
}

// One code point as UTF-8 (0 gives the empty text).
std::string EncodeUtf8(int32_t c)
{
    std::string out;
    // The unsigned cast turns a negative code into a number above 0x10FFFF, which matches no
    // branch below and so gives the empty text, as any other code out of range does.
    const uint32_t u = static_cast<uint32_t>(c);
    if (u == 0) return out;
    // The lead byte carries the top bits and each following byte six more. 0xE9 takes the two-byte
    // form C3 A9, and 0x20AC the three-byte form E2 82 AC.
    if (u < 0x80) out += char(u);
    else if (u < 0x800) out += {char(0xC0 | (u >> 6)), char(0x80 | (u & 0x3F))};
    else if (u < 0x10000) out += {char(0xE0 | (u >> 12)), char(0x80 | ((u >> 6) & 0x3F)), char(0x80 | (u & 0x3F))};
    else if (u < 0x110000)
        out += {char(0xF0 | (u >> 18)), char(0x80 | ((u >> 12) & 0x3F)), char(0x80 | ((u >> 6) & 0x3F)),
                char(0x80 | (u & 0x3F))};
    return out;
}
// The first code point of UTF-8 text (0 for an empty text); a broken
// sequence gives its lead byte.
int32_t DecodeFirstUtf8(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (p == nullptr || p[0] == 0) return 0;
    const unsigned char b = p[0];
    // The number of continuation bytes the lead byte announces: 0xE2 gives 2, a plain letter gives
    // 0.
    const int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    // A continuation byte in lead position (0x80 to 0xBF) or a byte from 0xF8 up starts no
    // sequence and is returned as it is.
    if (b >= 0xF8 || (b & 0xC0) == 0x80) return b;
    // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
    // three extra bytes. For E2 82 AC, c starts at 2, becomes 130 and ends at 8364, which is
    // 0x20AC.
    int32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        // The closing zero byte fails this test too, so a text cut off inside a sequence is not
        // read past its end.
        if ((p[i] & 0xC0) != 0x80) return b;
        c = (c << 6) | (p[i] & 0x3F);
    }
    return c;
}

// The cache directory: the system temporary folder followed by the project
// name, made on the first successful read and kept from then on.
bool MakeCacheDirectory()
{
    // Without a project name there is nothing to name the directory after. As on every failure
    // here, s_cacheDirectory stays empty, so the next read of cache_directory tries again.
    const char* project = g_GameHeader.projectName;
    if (project == nullptr || project[0] == 0) return false;
    // The name becomes one path component: separators or dot names would
    // place the directory (and the file sandbox's allowance) elsewhere.
    const std::string name = project;
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
        g_DebugOutput.Output("Unable to create cache directory %s (%u)\n", name.c_str(), unsigned(EINVAL));
        return false;
    }
    // An empty TMPDIR counts as unset. This also keeps temp from being empty, which the call to
    // back() below relies on.
    const char* env = getenv("TMPDIR");
    std::string temp = env != nullptr && env[0] != 0 ? env : "/tmp";
    if (temp.back() != '/') temp += '/';
    // A folder this long would fail the check on the whole path as well; testing it first gives a
    // message that points at the temporary folder.
    if (temp.size() > 261) {
        g_DebugOutput.Output("Unable to create cache directory - buffer too short for GetTempPath() path\n");
        return false;
    }
    // The trailing slash is part of the length checked next. With "/tmp/" a name of 253 characters
    // gives 259 in all, the longest that passes.
    const std::string dir = temp + name + "/";
    if (dir.size() >= 260) {
        // A cut path would name some other directory.
        g_DebugOutput.Output("Unable to create cache directory %s (%u)\n", dir.c_str(), unsigned(ENAMETOOLONG));
        return false;
    }
    // Mode 0700 gives access to the owner alone. A directory left from an earlier run is the
    // normal EEXIST case and is accepted below.
    if (mkdir(dir.c_str(), 0700) != 0) {
        // errno is copied at once because the stat call that follows may overwrite it.
        const int err = errno;
        struct stat st;
        // If the name exists but is not a directory, the message reports ENOTDIR instead of
        // EEXIST, which would not tell what is wrong.
        if (err != EEXIST || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            g_DebugOutput.Output("Unable to create cache directory %s (%u)\n", dir.c_str(),
                                 unsigned(err == EEXIST ? ENOTDIR : err));
            return false;
        }
    }
    // Set before the ownership test, so cache_directory reads as this path even when the test
    // fails; what is missing then is the pair of allow-list entries.
    s_cacheDirectory = dir;
    // Files go there only when the folder is ours: a name in a shared
    // temporary folder may have been made by someone else first.
    struct stat own;
    if (lstat(dir.c_str(), &own) == 0 && S_ISDIR(own.st_mode) && own.st_uid == getuid()) {
        FileAllowList_Add(eAllowRead, dir.c_str(), true);
        FileAllowList_Add(eAllowWrite, dir.c_str(), true);
    }
    return true;
}

// Both macros give the handler signature that Variable_BuiltIn_Add expects: r is the result to
// fill, v the value being assigned, and index the array index or VM_NO_ARRAY_INDEX. A handler
// returns false when the access failed, and true also when it merely ignored a write. The template
// handlers further down spell the same signature out.
#define GETTER(name) bool name(CInstance* self, int32_t index, RValue* r)
#define SETTER(name) bool name(CInstance* self, int32_t index, RValue* v)

GETTER(GetRoom) { SetRoomRef(r, g_CurrentRoomIndex); return true; }
// Assigning to room does not write the index directly; Room_Goto carries out the change.
SETTER(SetRoom)
{
    Room_Goto(Arg_GetInt32(1, v, 0));
    return true;
}
// With an empty room order there is no first or last room, and both variables hold a reference
// with index -1.
GETTER(GetRoomFirst) { SetRoomRef(r, g_RoomOrder.length == 0 ? -1 : g_RoomOrder[0]); return true; }
GETTER(GetRoomLast) { SetRoomRef(r, g_RoomOrder.length == 0 ? -1 : g_RoomOrder[g_RoomOrder.length - 1]); return true; }
GETTER(GetTransitionKind) { RValue_SetReal(r, 0.0); return true; }
// The value is dropped and a line is printed, but the result is true, so an old script that sets a
// transition goes on running.
SETTER(SetTransitionKind)
{
    g_DebugOutput.Output(
        "BUG: Room transitions don't function well - setting to 0 - look at Variable_BuiltIn SV_TransitionKind() .\n");
    return true;
}
GETTER(GetTransitionSteps) { RValue_SetReal(r, 0.0); return true; }
SETTER(SetTransitionSteps) { return true; }
GETTER(GetScore) { RValue_SetReal(r, g_Score); return true; }
// Ties go to the even number: a score of 2.5 is stored as 2, and 3.5 as 4.
SETTER(SetScore) { g_Score = Rounded(v); return true; }
GETTER(GetLives) { RValue_SetReal(r, g_Lives); return true; }
// The event fires only on the way from above 0 to below 1: 3 to 0 fires it, 0 to -1 does not. The
// new value is stored first, so the event code sees it, and if that code sets lives again its
// value stands, since nothing is written afterwards.
SETTER(SetLives)
{
    const int32_t old = g_Lives;
    g_Lives = Rounded(v);
    if (old > 0 && g_Lives < 1) Event_PerformAll(EV_OTHER, 6);
    return true;
}
GETTER(GetHealth) { RValue_SetReal(r, g_Health); return true; }
// Works like SetLives, with the event on the way from above 0 to 0 or less, but on the unrounded
// value: 10 to 0.3 fires nothing, 0.3 to 0 does.
SETTER(SetHealth)
{
    const double old = g_Health;
    g_Health = Real(v);
    if (old > 0 && g_Health <= 0) Event_PerformAll(EV_OTHER, 9);
    return true;
}
GETTER(GetGameId) { RValue_SetReal(r, g_GameHeader.gameId); return true; }
GETTER(GetDisplayName) { RValue_SetString(r, g_GameHeader.displayName ? g_GameHeader.displayName : ""); return true; }
GETTER(GetProjectName) { RValue_SetString(r, g_GameHeader.projectName ? g_GameHeader.projectName : ""); return true; }
GETTER(GetSaveId) { SetDirectory(r, GetSaveDirectory()); return true; }
GETTER(GetWorkingDirectory) { SetDirectory(r, Runner_GetLoadWorkingDirectory()); return true; }
GETTER(GetTempDirectory)
{
    if (const char* t = Runner_TempDirectory()) SetDirectory(r, t);
    else RValue_SetUndefined(r);
    return true;
}
// The directory is made when a script first asks for it, so a game that never reads the variable
// creates nothing. A failure reads as undefined, not as an error.
GETTER(GetCacheDirectory)
{
    if (s_cacheDirectory.empty() && !MakeCacheDirectory()) RValue_SetUndefined(r);
    else RValue_SetString(r, s_cacheDirectory.c_str());
    return true;
}
GETTER(GetProgramDirectory)
{
    std::string exe = GetExecutablePath();
    const size_t cut = exe.find_last_of('/');
    // "/opt/game/runner" gives "/opt/game/". The temporary string from substr lives until the
    // whole call is done, so the pointer passed on stays valid.
    SetDirectory(r, cut == std::string::npos ? "" : exe.substr(0, cut).c_str());
    return true;
}
GETTER(GetInstanceCount) { RValue_SetReal(r, g_RunRoom ? g_RunRoom->lists.active.count : -1); return true; }
// Walks the active list from its head to the wanted position, so a script loop over all indices
// costs quadratic time. Without a room, without an index or past the end of the list the result is
// -4. Positions shift as instances come and go.
GETTER(GetInstanceId)
{
    int32_t id = -4;
    if (g_RunRoom != nullptr && index >= 0 && index != VM_NO_ARRAY_INDEX) {
        int32_t i = 0;
        for (CInstance* p = g_RunRoom->lists.active.first; p != nullptr; p = p->next, ++i)
            if (i == index) {
                id = p->id;
                break;
            }
    }
    RValue_SetRef(r, REFTAG_INSTANCE, id);
    return true;
}
GETTER(GetRoomWidth) { RValue_SetReal(r, g_RunRoom ? g_RunRoom->width : -1); return true; }
SETTER(SetRoomWidth)
{
    if (g_RunRoom) g_RunRoom->width = Rounded(v);
    return true;
}
GETTER(GetRoomHeight) { RValue_SetReal(r, g_RunRoom ? g_RunRoom->height : -1); return true; }
SETTER(SetRoomHeight)
{
    if (g_RunRoom) g_RunRoom->height = Rounded(v);
    return true;
}
GETTER(GetRoomCaption) { RValue_SetString(r, g_RunRoom && g_RunRoom->caption ? g_RunRoom->caption : ""); return true; }
// A value that is not a string clears the caption. The text is copied into memory from QV_ALLOC
// because the old caption is given back with QV_FREE; whoever else fills this field must use the
// same allocator.
SETTER(SetRoomCaption)
{
    if (g_RunRoom == nullptr) return true;
    if (g_RunRoom->caption) QV_FREE(g_RunRoom->caption);
    g_RunRoom->caption = nullptr;
    if (RValue_GetKind(v) == VALUE_STRING && RValue_StringText(v)) {
        const char* text = RValue_StringText(v);
        const size_t n = strlen(text) + 1;
        g_RunRoom->caption = static_cast<char*>(QV_ALLOC(n));
        memcpy(g_RunRoom->caption, text, n);
    }
    return true;
}
GETTER(GetRoomSpeed) { RValue_SetReal(r, Timing_GetFrameRate()); return true; }
SETTER(SetRoomSpeed)
{
    const double value = Real(v);
    // The rounded value is only the test; the timing gets the value as written. 0.6 rounds to 1
    // and is set as 0.6, while 0.5 rounds to 0 and is refused with an error.
    if (static_cast<int32_t>(std::nearbyint(value)) > 0) {
        Timing_SetFrameRate(value);
        return true;
    }
    VM_Error("Trying to set the room speed to a value <= 0.");
    return false;
}
GETTER(GetRoomPersistent) { RValue_SetReal(r, g_RunRoom ? (g_RunRoom->persistent ? 1 : 0) : -1); return true; }
// The flag is held twice, in the room and in its instance lists, and both must change together.
SETTER(SetRoomPersistent)
{
    if (g_RunRoom) {
        g_RunRoom->persistent = Flag(v);
        g_RunRoom->lists.persistent = g_RunRoom->persistent;
    }
    return true;
}
GETTER(GetViewEnabled) { RValue_SetReal(r, g_RunRoom ? (g_RunRoom->enableViews ? 1 : 0) : -1); return true; }
SETTER(SetViewEnabled)
{
    if (g_RunRoom) g_RunRoom->enableViews = Flag(v);
    return true;
}
GETTER(GetViewCurrent) { RValue_SetReal(r, g_RunRoom ? g_RoomDraw.viewCurrent : -1); return true; }

// Input: the frame half of the input state; mouse_x and mouse_y are pointer
// device 0 mapped into the room through the views.
GETTER(GetMouseX) { RValue_SetReal(r, IO_DeviceMouseX(0)); return true; }
GETTER(GetMouseY) { RValue_SetReal(r, IO_DeviceMouseY(0)); return true; }
GETTER(GetMouseButton) { RValue_SetReal(r, g_InputState.mouseButton[0]); return true; }
// A write outside 1 to 5 leaves the button as it was, and that includes 0.
SETTER(SetMouseButton)
{
    const int32_t b = Rounded(v);
    if (b >= 1 && b <= 5) g_InputState.mouseButton[0] = b;
    return true;
}
GETTER(GetMouseLastButton) { RValue_SetReal(r, g_InputState.mouseLastButton[0]); return true; }
SETTER(SetMouseLastButton)
{
    const int32_t b = Rounded(v);
    if (b >= 1 && b <= 5) g_InputState.mouseLastButton[0] = b;
    return true;
}
GETTER(GetKeyboardKey) { RValue_SetReal(r, g_InputState.key); return true; }
// Only codes that fit one byte, 0 to 255, are taken; others leave the key unchanged. This writes
// the frame half of the input alone, unlike SetKeyboardLastKey.
SETTER(SetKeyboardKey)
{
    const int32_t k = Rounded(v);
    if (k >= 0 && k <= 255) g_InputState.key = k;
    return true;
}
GETTER(GetKeyboardLastKey) { RValue_SetReal(r, g_InputState.lastKey); return true; }
// Both halves of the input state get the value, so the raw half does not keep an older key than
// the one the script set. The raw current key is cleared along with it.
SETTER(SetKeyboardLastKey)
{
    g_InputState.lastKey = g_InputRaw.lastKey = Rounded(v);
    g_InputRaw.currentKey = 0;
    return true;
}
GETTER(GetKeyboardLastChar) { RValue_SetString(r, EncodeUtf8(g_InputState.lastChar).c_str()); return true; }
// Only the first character of the text counts. An empty text stores 0, which GetKeyboardLastChar
// turns back into an empty text; a value that is not a string is ignored.
SETTER(SetKeyboardLastChar)
{
    if (RValue_GetKind(v) == VALUE_STRING && RValue_StringText(v) != nullptr)
        g_InputState.lastChar = g_InputRaw.lastChar = DecodeFirstUtf8(RValue_StringText(v));
    return true;
}
GETTER(GetKeyboardString) { RValue_SetString(r, Input_GetKeyboardString()); return true; }
// A value that is not a string clears the typed text.
SETTER(SetKeyboardString)
{
    Input_SetKeyboardString(RValue_GetKind(v) == VALUE_STRING ? RValue_StringText(v) : "");
    return true;
}
GETTER(GetCursorSprite) { RValue_SetReal(r, s_cursorSprite); return true; }
SETTER(SetCursorSprite) { s_cursorSprite = Rounded(v); return true; }
GETTER(GetShowScore) { RValue_SetReal(r, s_showScore); return true; }
SETTER(SetShowScore)
{
    s_showScore = Flag(v);
    s_showScoreSet = true;
    return true;
}
GETTER(GetShowLives) { RValue_SetReal(r, s_showLives); return true; }
SETTER(SetShowLives) { s_showLives = Flag(v); return true; }
GETTER(GetShowHealth) { RValue_SetReal(r, s_showHealth); return true; }
SETTER(SetShowHealth) { s_showHealth = Flag(v); return true; }
GETTER(GetCaptionScore) { SetRecord(r, s_captionScore); return true; }
SETTER(SetCaptionScore) { KeepRecord(&s_captionScore, v); return true; }
GETTER(GetCaptionLives) { SetRecord(r, s_captionLives); return true; }
SETTER(SetCaptionLives) { KeepRecord(&s_captionLives, v); return true; }
GETTER(GetCaptionHealth) { SetRecord(r, s_captionHealth); return true; }
SETTER(SetCaptionHealth) { KeepRecord(&s_captionHealth, v); return true; }
GETTER(GetFps) { RValue_SetReal(r, g_FrameStats.fps); return true; }
GETTER(GetFpsReal) { RValue_SetReal(r, double(g_FrameStats.fpsReal)); return true; }
GETTER(GetCurrentTime) { RValue_SetReal(r, double(Timing_Time() / 1000)); return true; }
// Calendar fields of the current second, in the date functions' time zone.
enum CalendarField { CAL_YEAR, CAL_MONTH, CAL_DAY, CAL_WEEKDAY, CAL_HOUR, CAL_MINUTE, CAL_SECOND };
// The field is a template argument so that each one becomes a plain function of the handler
// signature. Every read takes the clock anew: a script that reads the day and then the hour across
// midnight gets them from two different days.
template <CalendarField F>
bool GetCalendar(CInstance*, int32_t, RValue* r)
{
    struct tm t;
    if (!Date_TakeApart(static_cast<int64_t>(time(nullptr)), &t)) {
        RValue_SetReal(r, 0.0);
        return true;
    }
    int value = 0;
    // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The
    // weekday stays as it is, with 0 for Sunday.
    switch (F) {
    case CAL_YEAR: value = t.tm_year + 1900; break;
    case CAL_MONTH: value = t.tm_mon + 1; break;
    case CAL_DAY: value = t.tm_mday; break;
    case CAL_WEEKDAY: value = t.tm_wday; break;
    case CAL_HOUR: value = t.tm_hour; break;
    case CAL_MINUTE: value = t.tm_min; break;
    case CAL_SECOND: value = t.tm_sec; break;
    }
    RValue_SetReal(r, value);
    return true;
}
GETTER(GetEventType) { RValue_SetReal(r, g_CurrentEventType); return true; }
GETTER(GetEventNumber) { RValue_SetReal(r, g_CurrentEventNumber); return true; }
GETTER(GetEventObject) { RValue_SetRef(r, REFTAG_OBJECT, g_CurrentEventObject); return true; }
GETTER(GetEventAction) { RValue_SetReal(r, g_CurrentAction); return true; }
GETTER(GetErrorOccurred) { RValue_SetReal(r, g_ErrorOccurred ? 1 : 0); return true; }
// Compares the raw value, so 0.5 is true here, though Flag would make it false.
SETTER(SetErrorOccurred) { g_ErrorOccurred = Real(v) >= 0.5; return true; }
GETTER(GetErrorLast) { SetRecord(r, g_LastError); return true; }
// KeepRecord releases the record held before, so g_LastError must own a reference of its own
// wherever it is set. Writing a number leaves the last error as it was.
SETTER(SetErrorLast) { KeepRecord(&g_LastError, v); return true; }

// System objects.
GETTER(GetApplicationSurface) { RValue_SetRef(r, REFTAG_SURFACE, g_ApplicationSurface); return true; }
// Handed out as a 64-bit integer, where the other numeric variables here are reals.
GETTER(GetFontTexturePageSize) { RValue_SetInt64(r, g_FontTexturePageSize); return true; }
SETTER(SetFontTexturePageSize) { g_FontTexturePageSize = Arg_GetInt32(1, v, 0); return true; }
GETTER(GetAudioBusMain)
{
    // Handed out without a reference of its own: the audio bridge keeps it.
    if (g_AudioBusMain == nullptr) {
        RValue_SetUndefined(r);
        return true;
    }
    r->obj = g_AudioBusMain;
    r->flags = 0;
    r->kind = VALUE_OBJECT;
    return true;
}

// Arguments of the running body and constants.
GETTER(GetZero) { RValue_SetReal(r, 0.0); return true; }
// argument[i] is strict: an index outside the arguments passed is an error and the access fails,
// whereas argument0 to argument15 read as undefined in that case.
GETTER(GetArgument)
{
    if (index < 0 || index >= g_CurrentArgCount || g_CurrentArgs == nullptr) {
        VM_Error("illegal access of argument, argument is not provided to script");
        return false;
    }
    RValue_Copy(r, &g_CurrentArgs[index]);
    return true;
}
SETTER(SetArgument)
{
    // An index outside 0 to 15 selects slot 0, so a write to argument[20] lands in the first
    // argument if there is one.
    const int32_t slot = (index >= 0 && index <= 15) ? index : 0;
    // Slots past the count belong to the caller's stack: never written.
    if (g_CurrentArgs == nullptr || slot >= g_CurrentArgCount) {
        VM_Error("illegal access of argument, argument is not provided to script");
        return true;
    }
    RValue_Copy(&g_CurrentArgs[slot], v);
    return true;
}
// An argument that was not passed reads as undefined, which lets a script test for optional
// arguments. N is fixed at compile time because the handler signature has no room for it.
template <int N>
bool GetArgumentN(CInstance* self, int32_t index, RValue* r)
{
    if (g_CurrentArgs == nullptr || N >= g_CurrentArgCount) {
        RValue_SetUndefined(r);
        return true;
    }
    // Without an index the whole value is read; with one, as in argument0[3], the element is
    // looked up in the array the argument holds.
    if (index == VM_NO_ARRAY_INDEX) {
        RValue_Copy(r, &g_CurrentArgs[N]);
        return true;
    }
    RValue element;
    // Set before the lookup so that the copy and the free below work on a valid value even if the
    // lookup fails and writes nothing.
    RValue_SetUndefined(&element);
    const bool ok = Array_GetElementRef(&element, &g_CurrentArgs[N], self, index, false, false);
    RValue_Copy(r, &element);
    RValue_Free(&element);
    return ok;
}
// Stricter than the read: assigning to an argument that was not passed is an error, since there is
// no slot of this call to hold the value. With an index the write goes to an element of the array
// in the slot.
template <int N>
bool SetArgumentN(CInstance* self, int32_t index, RValue* v)
{
    if (g_CurrentArgs == nullptr || N >= g_CurrentArgCount) {
        VM_Error("illegal access of argument, argument is not provided to script");
        return true;
    }
    if (index == VM_NO_ARRAY_INDEX) RValue_Copy(&g_CurrentArgs[N], v);
    else Array_SetElement(&g_CurrentArgs[N], v, self, index);
    return true;
}
GETTER(GetArgumentCount) { RValue_SetReal(r, g_CurrentArgCount); return true; }
// Bit 0 is inverted: a debugFlag of 0 reads as 1, a debugFlag of 1 reads as 0. The other bits do
// not matter.
GETTER(GetDebugMode) { RValue_SetReal(r, (g_GameHeader.debugFlag & 1) == 0 ? 1.0 : 0.0); return true; }
GETTER(GetPointerInvalid)
{
    // All bits set, which keeps it distinct from pointer_null. The fields are filled in by hand
    // here, so nothing r held before is released.
    r->ptr = reinterpret_cast<void*>(~uintptr_t(0));
    r->flags = 0;
    r->kind = VALUE_PTR;
    return true;
}
GETTER(GetPointerNull)
{
    r->ptr = nullptr;
    r->flags = 0;
    r->kind = VALUE_PTR;
    return true;
}
GETTER(GetUndefined) { RValue_SetUndefined(r); return true; }
GETTER(GetNaN)
{
    // The bit pattern of a quiet NaN, copied with memcpy because that is the well-defined way to
    // reinterpret bits. As with any NaN, comparing it with itself gives false.
    const uint64_t bits = 0x7FF8000000000000ull;
    double d;
    memcpy(&d, &bits, 8);
    RValue_SetReal(r, d);
    return true;
}
GETTER(GetInfinity) { RValue_SetReal(r, HUGE_VAL); return true; }

// Views of the current room: the index selects the view (outside 0..7, or
// none, view 0); -1 without a room, writes ignored without one.
RoomView* ViewOf(int32_t index)
{
    if (g_RunRoom == nullptr) return nullptr;
    // The callers test only the pointer, so a null entry in the array behaves just like having no
    // room.
    return g_RunRoom->views[(index >= 0 && index < 8) ? index : 0];
}
// The member pointer picks the field, so one pair of templates serves all view variables of a
// type. The field's type decides the conversion on write: flags go through Flag, floats are stored
// unrounded and integers are rounded.
template <bool RoomView::*F>
bool GetViewFlag(CInstance*, int32_t index, RValue* r)
{
    RoomView* v = ViewOf(index);
    RValue_SetReal(r, v ? ((v->*F) ? 1.0 : 0.0) : -1.0);
    return true;
}
template <bool RoomView::*F>
bool SetViewFlag(CInstance*, int32_t index, RValue* value)
{
    if (RoomView* v = ViewOf(index)) v->*F = Flag(value);
    return true;
}
template <float RoomView::*F>
bool GetViewFloat(CInstance*, int32_t index, RValue* r)
{
    RoomView* v = ViewOf(index);
    RValue_SetReal(r, v ? double(v->*F) : -1.0);
    return true;
}
// The script's double is narrowed to float, so a value such as 0.1 does not read back exactly
// equal to what was written.
template <float RoomView::*F>
bool SetViewFloat(CInstance*, int32_t index, RValue* value)
{
    if (RoomView* v = ViewOf(index)) v->*F = float(Real(value));
    return true;
}
template <int32_t RoomView::*F>
bool GetViewInt(CInstance*, int32_t index, RValue* r)
{
    RoomView* v = ViewOf(index);
    RValue_SetReal(r, v ? double(v->*F) : -1.0);
    return true;
}
// Rounds with ties to even: 10.5 is stored as 10, 11.5 as 12.
template <int32_t RoomView::*F>
bool SetViewInt(CInstance*, int32_t index, RValue* value)
{
    if (RoomView* v = ViewOf(index)) v->*F = Rounded(value);
    return true;
}
bool GetViewSurface(CInstance*, int32_t index, RValue* r)
{
    RoomView* v = ViewOf(index);
    RValue_SetRef(r, REFTAG_SURFACE, v ? v->surfaceId : -1);
    return true;
}
// The value is converted before the view is looked up, so the conversion happens even when there
// is no room and the result is dropped.
bool SetViewSurface(CInstance*, int32_t index, RValue* value)
{
    const int32_t id = Arg_GetRef(1, value, 0, REFTAG_SURFACE, false);
    if (RoomView* v = ViewOf(index)) v->surfaceId = id;
    return true;
}
// Separate from GetViewInt because without a room it gives 0 and not -1. Writes need no such
// difference and go through SetViewInt.
bool GetViewCamera(CInstance*, int32_t index, RValue* r)
{
    RoomView* v = ViewOf(index);
    RValue_SetReal(r, v ? double(v->cameraID) : 0.0);
    return true;
}

// The fold over the comma operator runs strictly from left to right, so argument0 to argument15
// are registered in rising order, which lookup by position depends on. The sequence must not be
// longer than the table of names.
template <int... N>
void AddArguments(std::integer_sequence<int, N...>)
{
    static const char* const names[] = {"argument0",  "argument1",  "argument2",  "argument3",
                                        "argument4",  "argument5",  "argument6",  "argument7",
                                        "argument8",  "argument9",  "argument10", "argument11",
                                        "argument12", "argument13", "argument14", "argument15"};
    (Variable_BuiltIn_Add(names[N], GetArgumentN<N>, SetArgumentN<N>), ...);
}

#undef GETTER
#undef SETTER

} // namespace

// Puts the state kept here back to its starting values without firing the lives or health events,
// as it bypasses the setters. The cache directory is kept.
void GlobalVariables_Reset()
{
    g_Score = 0;
    g_Lives = -1;
    g_Health = 100.0;
    s_showScore = true;
    s_showLives = false;
    s_showHealth = false;
    s_showScoreSet = false;
    s_cursorSprite = -1;
    ReleaseRecord(&s_captionScore);
    ReleaseRecord(&s_captionLives);
    ReleaseRecord(&s_captionHealth);
    // Of the three captions only this one starts with a text. The slot was just released and is
    // null, so it takes over the new record with no old one to lose.
    s_captionHealth = RefString_Create("Health: ");
    g_FontTexturePageSize = 1024;
    g_ApplicationSurface = APPLICATION_SURFACE_NONE;
}

// The captions are copied as text, so the result stays valid when the records are released later.
// Score, lives and health are not part of it.
void GlobalVariables_GetSaved(SavedHeaderGlobals* out)
{
    out->showScore = s_showScore;
    out->showScoreSet = s_showScoreSet;
    out->showLives = s_showLives;
    out->showHealth = s_showHealth;
    out->cursorSprite = s_cursorSprite;
    const auto text = [](RefString* r) { return std::string(r != nullptr && r->text != nullptr ? r->text : ""); };
    out->captionScore = text(s_captionScore);
    out->captionLives = text(s_captionLives);
    out->captionHealth = text(s_captionHealth);
}

// The counterpart of GlobalVariables_GetSaved. It writes the fields directly, because SetShowScore
// would turn the set flag on whatever the saved one says. A caption that was null when saved comes
// back as an empty record, which reads the same to a script.
void GlobalVariables_SetSaved(const SavedHeaderGlobals& in)
{
    s_showScore = in.showScore;
    s_showScoreSet = in.showScoreSet;
    s_showLives = in.showLives;
    s_showHealth = in.showHealth;
    s_cursorSprite = in.cursorSprite;
    ReleaseRecord(&s_captionScore);
    ReleaseRecord(&s_captionLives);
    ReleaseRecord(&s_captionHealth);
    s_captionScore = RefString_Create(in.captionScore.c_str());
    s_captionLives = RefString_Create(in.captionLives.c_str());
    s_captionHealth = RefString_Create(in.captionHealth.c_str());
}

int32_t GlobalVariables_CursorSprite() { return s_cursorSprite; }
void GlobalVariables_SetCursorSprite(int32_t index) { s_cursorSprite = index; }
bool GlobalVariables_ShowScoreSet() { return s_showScoreSet; }
void GlobalVariables_SetShowScoreSet(bool set) { s_showScoreSet = set; }

// Narrower than GlobalVariables_Reset: health, the captions and the show flags keep what they
// hold.
void GlobalVariables_ResetForGame()
{
    g_Score = 0;
    g_Lives = -1;
    s_cursorSprite = -1;
    // The game's name is read now, and with it the save area: crash dumps
    // without -minidumpdir go there from here on.
    Crash_SetSaveDirectory(GetSaveDirectory());
}

// A null setter registers a name with no write handler. The order of the first block matters: a
// new variable must not be put anywhere between argument_relative and argument15, or the positions
// the interpreter counts on would shift. Later names are not bound by that rule.
void Variable_BuiltIn_InitGlobal()
{
    // Arguments and constants: the interpreter finds the argument variables
    // by their position right after argument_relative.
    Variable_BuiltIn_Add("argument_relative", GetZero, nullptr);
    Variable_BuiltIn_Add("argument", GetArgument, SetArgument);
    // Adds sixteen entries directly after "argument", so argument0 is the second entry after
    // argument_relative and argument15 the seventeenth.
    AddArguments(std::make_integer_sequence<int, 16>());
    Variable_BuiltIn_Add("argument_count", GetArgumentCount, nullptr);
    Variable_BuiltIn_Add("debug_mode", GetDebugMode, nullptr);
    Variable_BuiltIn_Add("pointer_invalid", GetPointerInvalid, nullptr);
    Variable_BuiltIn_Add("pointer_null", GetPointerNull, nullptr);
    Variable_BuiltIn_Add("undefined", GetUndefined, nullptr);
    Variable_BuiltIn_Add("NaN", GetNaN, nullptr);
    Variable_BuiltIn_Add("infinity", GetInfinity, nullptr);
    // Room and game.
    Variable_BuiltIn_Add("room", GetRoom, SetRoom);
    Variable_BuiltIn_Add("room_first", GetRoomFirst, nullptr);
    Variable_BuiltIn_Add("room_last", GetRoomLast, nullptr);
    Variable_BuiltIn_Add("transition_kind", GetTransitionKind, SetTransitionKind);
    Variable_BuiltIn_Add("transition_steps", GetTransitionSteps, SetTransitionSteps);
    Variable_BuiltIn_Add("score", GetScore, SetScore);
    Variable_BuiltIn_Add("lives", GetLives, SetLives);
    Variable_BuiltIn_Add("health", GetHealth, SetHealth);
    Variable_BuiltIn_Add("game_id", GetGameId, nullptr);
    Variable_BuiltIn_Add("game_display_name", GetDisplayName, nullptr);
    Variable_BuiltIn_Add("game_project_name", GetProjectName, nullptr);
    Variable_BuiltIn_Add("game_save_id", GetSaveId, nullptr);
    Variable_BuiltIn_Add("working_directory", GetWorkingDirectory, nullptr);
    Variable_BuiltIn_Add("temp_directory", GetTempDirectory, nullptr);
    Variable_BuiltIn_Add("cache_directory", GetCacheDirectory, nullptr);
    Variable_BuiltIn_Add("program_directory", GetProgramDirectory, nullptr);
    Variable_BuiltIn_Add("instance_count", GetInstanceCount, nullptr);
    Variable_BuiltIn_Add("instance_id", GetInstanceId, nullptr);
    Variable_BuiltIn_Add("room_width", GetRoomWidth, SetRoomWidth);
    Variable_BuiltIn_Add("room_height", GetRoomHeight, SetRoomHeight);
    Variable_BuiltIn_Add("room_caption", GetRoomCaption, SetRoomCaption);
    Variable_BuiltIn_Add("room_speed", GetRoomSpeed, SetRoomSpeed);
    Variable_BuiltIn_Add("room_persistent", GetRoomPersistent, SetRoomPersistent);
    Variable_BuiltIn_Add("view_enabled", GetViewEnabled, SetViewEnabled);
    Variable_BuiltIn_Add("view_current", GetViewCurrent, nullptr);
    // Views.
    Variable_BuiltIn_Add("view_visible", GetViewFlag<&RoomView::visible>, SetViewFlag<&RoomView::visible>);
    Variable_BuiltIn_Add("view_xview", GetViewFloat<&RoomView::xview>, SetViewFloat<&RoomView::xview>);
    Variable_BuiltIn_Add("view_yview", GetViewFloat<&RoomView::yview>, SetViewFloat<&RoomView::yview>);
    Variable_BuiltIn_Add("view_wview", GetViewFloat<&RoomView::wview>, SetViewFloat<&RoomView::wview>);
    Variable_BuiltIn_Add("view_hview", GetViewFloat<&RoomView::hview>, SetViewFloat<&RoomView::hview>);
    Variable_BuiltIn_Add("view_xport", GetViewInt<&RoomView::xport>, SetViewInt<&RoomView::xport>);
    Variable_BuiltIn_Add("view_yport", GetViewInt<&RoomView::yport>, SetViewInt<&RoomView::yport>);
    Variable_BuiltIn_Add("view_wport", GetViewInt<&RoomView::wport>, SetViewInt<&RoomView::wport>);
    Variable_BuiltIn_Add("view_hport", GetViewInt<&RoomView::hport>, SetViewInt<&RoomView::hport>);
    Variable_BuiltIn_Add("view_angle", GetViewFloat<&RoomView::angle>, SetViewFloat<&RoomView::angle>);
    Variable_BuiltIn_Add("view_hborder", GetViewInt<&RoomView::hborder>, SetViewInt<&RoomView::hborder>);
    Variable_BuiltIn_Add("view_vborder", GetViewInt<&RoomView::vborder>, SetViewInt<&RoomView::vborder>);
    Variable_BuiltIn_Add("view_hspeed", GetViewInt<&RoomView::hspeed>, SetViewInt<&RoomView::hspeed>);
    Variable_BuiltIn_Add("view_vspeed", GetViewInt<&RoomView::vspeed>, SetViewInt<&RoomView::vspeed>);
    Variable_BuiltIn_Add("view_object", GetViewInt<&RoomView::object>, SetViewInt<&RoomView::object>);
    Variable_BuiltIn_Add("view_surface_id", GetViewSurface, SetViewSurface);
    // The only view variable here that pairs its own getter with a shared template setter.
    Variable_BuiltIn_Add("view_camera", GetViewCamera, SetViewInt<&RoomView::cameraID>);
    // Input.
    Variable_BuiltIn_Add("mouse_x", GetMouseX, nullptr);
    Variable_BuiltIn_Add("mouse_y", GetMouseY, nullptr);
    Variable_BuiltIn_Add("mouse_button", GetMouseButton, SetMouseButton);
    Variable_BuiltIn_Add("mouse_lastbutton", GetMouseLastButton, SetMouseLastButton);
    Variable_BuiltIn_Add("keyboard_key", GetKeyboardKey, SetKeyboardKey);
    Variable_BuiltIn_Add("keyboard_lastkey", GetKeyboardLastKey, SetKeyboardLastKey);
    Variable_BuiltIn_Add("keyboard_lastchar", GetKeyboardLastChar, SetKeyboardLastChar);
    Variable_BuiltIn_Add("keyboard_string", GetKeyboardString, SetKeyboardString);
    // Display and captions.
    Variable_BuiltIn_Add("cursor_sprite", GetCursorSprite, SetCursorSprite);
    Variable_BuiltIn_Add("show_score", GetShowScore, SetShowScore);
    Variable_BuiltIn_Add("show_lives", GetShowLives, SetShowLives);
    Variable_BuiltIn_Add("show_health", GetShowHealth, SetShowHealth);
    Variable_BuiltIn_Add("caption_score", GetCaptionScore, SetCaptionScore);
    Variable_BuiltIn_Add("caption_lives", GetCaptionLives, SetCaptionLives);
    Variable_BuiltIn_Add("caption_health", GetCaptionHealth, SetCaptionHealth);
    Variable_BuiltIn_Add("fps", GetFps, nullptr);
    Variable_BuiltIn_Add("fps_real", GetFpsReal, nullptr);
    // Time.
    Variable_BuiltIn_Add("current_time", GetCurrentTime, nullptr);
    Variable_BuiltIn_Add("current_year", GetCalendar<CAL_YEAR>, nullptr);
    Variable_BuiltIn_Add("current_month", GetCalendar<CAL_MONTH>, nullptr);
    Variable_BuiltIn_Add("current_day", GetCalendar<CAL_DAY>, nullptr);
    Variable_BuiltIn_Add("current_weekday", GetCalendar<CAL_WEEKDAY>, nullptr);
    Variable_BuiltIn_Add("current_hour", GetCalendar<CAL_HOUR>, nullptr);
    Variable_BuiltIn_Add("current_minute", GetCalendar<CAL_MINUTE>, nullptr);
    Variable_BuiltIn_Add("current_second", GetCalendar<CAL_SECOND>, nullptr);
    // The running event and the error state.
    Variable_BuiltIn_Add("event_type", GetEventType, nullptr);
    Variable_BuiltIn_Add("event_number", GetEventNumber, nullptr);
    Variable_BuiltIn_Add("event_object", GetEventObject, nullptr);
    Variable_BuiltIn_Add("event_action", GetEventAction, nullptr);
    Variable_BuiltIn_Add("error_occurred", GetErrorOccurred, SetErrorOccurred);
    Variable_BuiltIn_Add("error_last", GetErrorLast, SetErrorLast);
    // System objects.
    Variable_BuiltIn_Add("application_surface", GetApplicationSurface, nullptr);
    Variable_BuiltIn_Add("font_texture_page_size", GetFontTexturePageSize, SetFontTexturePageSize);
    Variable_BuiltIn_Add("audio_bus_main", GetAudioBusMain, nullptr);
}
