/*
 * Keeps the ten-place score table in memory, turns it into the bytes of its file and back, and
 * gives scripts the builtins that read, change and draw it. The builtins that need the stored
 * scores go through EnsureLoaded first, which reads the file once. Highscore_Add sets the changed
 * flag, and Highscore_Save writes only while that flag is set, so a table with no added score is
 * not written. Everything works on the one table g_Highscore.
 */
#include "io/Highscore.h"

#include <cstdio>
#include <cstring>

#include "data/files/FileReads.h"
#include "data/files/SafeFile.h"
#include "graphics/fonts/TextDraw.h"
#include "graphics/fonts/TextLayout.h"
#include "io/InputBuiltins.h"
#include "vm/Builtins.h"
#include "vm/RValue.h"

HighscoreTable g_Highscore;

namespace {

constexpr const char* kFileName = "hiscore.dat";
// A real table is under 2.7 KiB; anything past this is not read at all.
constexpr uint64_t kMaxFileBytes = 1u << 20;

// Appends four bytes, lowest first, whatever the machine's byte order: 168 becomes A8 00 00 00.
void PutS32(std::vector<uint8_t>& out, int32_t v)
{
    const uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(u >> (8 * i)));
}

int32_t GetS32(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void EnsureLoaded()
{
    if (!g_Highscore.loaded) {
        // Set before the read, so a missing or damaged file is tried once and not again on every
        // builtin call.
        g_Highscore.loaded = true;
        Highscore_Load();
    }
}

} // namespace

void Highscore_Clear()
{
    for (HighscoreEntry& e : g_Highscore.entries) e = HighscoreEntry{};
}

std::vector<uint8_t> Highscore_Encode()
{
    std::vector<uint8_t> out = {'H', 'I', 'S', 'C'};
    // Room for the total length, which is known only at the end and is then written over these
    // four bytes.
    PutS32(out, 0);
    for (const HighscoreEntry& e : g_Highscore.entries) {
        if (!e.hasName) {
            PutS32(out, 0);
            PutS32(out, 0);
            continue;
        }
        const int32_t n = int32_t(e.name.size());
        PutS32(out, n);
        out.insert(out.end(), e.name.begin(), e.name.end());
        // Fills the name up to a multiple of four: 5 characters get 3 fill bytes, 8 get none. The
        // outer remainder turns a fill of 4 into 0.
        for (int32_t pad = (4 - n % 4) % 4; pad > 0; --pad) out.push_back(0xF0);
        PutS32(out, e.score);
    }
    const int32_t total = int32_t(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(uint32_t(total) >> (8 * i));
    return out;
}

bool Highscore_Decode(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < 8 || memcmp(data, "HISC", 4) != 0) return false;
    const int32_t total = GetS32(data + 4);
    if (total > 0 && size < size_t(total)) return false;
    size_t at = 8;
    for (HighscoreEntry& e : g_Highscore.entries) {
        e.hasName = false;
        e.name.clear();
        // The position never passes size, because each step forward is checked first, so the
        // unsigned subtraction cannot wrap round.
        if (size - at < 4) break;
        const int32_t n = GetS32(data + at);
        // A negative or oversized length, or a record past the end of the
        // data, ends the reading; this entry keeps no name.
        if (n < 0 || n > HIGHSCORE_MAX_NAME) break;
        const size_t padded = (size_t(n) + 3) & ~size_t(3);
        // The name with its fill and the score must both be there: a 5-character name needs 8 + 4
        // bytes after its length.
        if (size - at - 4 < padded + 4) break;
        at += 4;
        if (n > 0) {
            e.hasName = true;
            e.name.assign(reinterpret_cast<const char*>(data + at), size_t(n));
            // Text ends at its first zero, as the table keeps it terminated.
            e.name.resize(strnlen(e.name.c_str(), e.name.size()));
        }
        at += padded;
        e.score = GetS32(data + at);
        at += 4;
    }
    return true;
}

void Highscore_Load()
{
    std::string root, relative;
    std::vector<uint8_t> data;
    if (File_ResolveSaveParts(kFileName, &root, &relative) &&
        SafeFile_ReadAll(root, relative, kMaxFileBytes, &data) == SafeFileStatus::Ok)
        Highscore_Decode(data.data(), data.size());
    g_Highscore.changed = false;
}

void Highscore_Save()
{
    if (!g_Highscore.changed) return;
    g_Highscore.changed = false;
    std::string root, relative;
    if (!File_ResolveSaveParts(kFileName, &root, &relative)) return;
    const std::vector<uint8_t> bytes = Highscore_Encode();
    SafeFile_WriteAll(root, relative, bytes.data(), bytes.size());
}

bool Highscore_Add(const char* name, int32_t score)
{
    // Equal scores keep their order, the newcomer going behind them: 40 added to 50, 40, 40, 10
    // lands at index 3 and pushes 10 down.
    int32_t place = 0;
    while (place < HIGHSCORE_PLACES && g_Highscore.entries[place].score >= score) ++place;
    if (place == HIGHSCORE_PLACES) return false;
    // Runs from the last place upwards so that each entry is moved before it is overwritten; the
    // tenth drops out.
    for (int32_t i = HIGHSCORE_PLACES - 1; i > place; --i) g_Highscore.entries[i] = std::move(g_Highscore.entries[i - 1]);
    HighscoreEntry& e = g_Highscore.entries[place];
    e.hasName = true;
    e.name = name ? name : "";
    e.score = score;
    g_Highscore.changed = true;
    return true;
}

namespace {

#define HS_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

HS_BUILTIN(F_HighscoreClear)
{
    (void)result, (void)argc, (void)args;
    // Counts the table as loaded, or the next builtin would read the file over the cleared places.
    g_Highscore.loaded = true;
    Highscore_Clear();
}

HS_BUILTIN(F_HighscoreAdd)
{
    (void)result;
    const std::string name = Arg_GetString(argc, args, 0);
    const int32_t score = Arg_GetInt32(argc, args, 1);
    EnsureLoaded();
    Highscore_Add(name.c_str(), score);
}

// Places outside 1-10 name no entry: 0 and the empty string.
const HighscoreEntry* Place(int32_t place)
{
    return place >= 1 && place <= HIGHSCORE_PLACES ? &g_Highscore.entries[place - 1] : nullptr;
}

HS_BUILTIN(F_HighscoreValue)
{
    const int32_t place = Arg_GetInt32(argc, args, 0);
    EnsureLoaded();
    const HighscoreEntry* e = Place(place);
    RValue_SetReal(&result, e ? e->score : 0);
}

HS_BUILTIN(F_HighscoreName)
{
    const int32_t place = Arg_GetInt32(argc, args, 0);
    EnsureLoaded();
    const HighscoreEntry* e = Place(place);
    RValue_SetString(&result, e && e->hasName ? e->name.c_str() : "");
}

HS_BUILTIN(F_DrawHighscore)
{
    (void)result;
    const int32_t x1 = Arg_GetInt32(argc, args, 0);
    const int32_t y1 = Arg_GetInt32(argc, args, 1);
    const int32_t x2 = Arg_GetInt32(argc, args, 2);
    const int32_t y2 = Arg_GetInt32(argc, args, 3);
    EnsureLoaded();
    // Taken in 64 bits so that far-apart coordinates cannot overflow. From y1 100 to y2 400 the
    // step is 30 and the last row starts at 370.
    const int64_t step = (int64_t(y2) - int64_t(y1)) / 10;
    for (int32_t k = 0; k < HIGHSCORE_PLACES; ++k) {
        // Copies: drawing may not run scripts, but the table stays the owner.
        const HighscoreEntry e = g_Highscore.entries[k];
        const float y = float(int64_t(y1) + k * step);
        if (e.hasName) Text_Draw(float(x1), y, e.name.c_str(), -1, -1);
        char score[16];
        snprintf(score, sizeof score, "%d", e.score);
        Text_Draw(float(int64_t(x2) - Text_Width(score, -1)), y, score, -1, -1);
    }
}

#undef HS_BUILTIN

} // namespace

void Highscore_InstallBuiltins()
{
    IO_SetInteractionBuiltin("highscore_clear", F_HighscoreClear);
    IO_SetInteractionBuiltin("highscore_add", F_HighscoreAdd);
    IO_SetInteractionBuiltin("highscore_value", F_HighscoreValue);
    IO_SetInteractionBuiltin("highscore_name", F_HighscoreName);
    IO_SetInteractionBuiltin("draw_highscore", F_DrawHighscore);
}
