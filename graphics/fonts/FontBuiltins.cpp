// Font query, creation, replacement and deletion builtins, and the
// anti-aliasing switch that fonts made from files read.
#include "graphics/fonts/FontBuiltins.h"

#include "graphics/fonts/Font.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/TexturePageEntries.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

namespace {

// Starts on. F_FontAddEnableAA is the one writer; F_FontAddGetEnableAA reads it for scripts and
// FontBuiltins_Antialias reads it for code outside this file.
bool s_antialias = true;

// The fallback keeps the %s in RangeReportedFont's message supplied with a real string when no
// builtin is marked as running.
const char* RunningName() { return g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "Unknown Function"; }

// The index is tagged without a check, so the -1 that the Font_Add functions give on failure
// reaches the script as a font reference holding -1, not as a plain number.
void SetFontRef(RValue& result, int32_t index) { RValue_SetRef(&result, REFTAG_FONT, index); }

// The font argument; indices outside the table are reported, an empty slot
// inside it is not (Font_Get answers null for both).
int32_t RangeReportedFont(int32_t argc, RValue* args, int32_t i)
{
    // After a report the bad index is still returned unchanged. Callers therefore pass it to a
    // table function that answers for bad indices, such as Font_Get, and must not index the table
    // with it directly.
    const int32_t index = Arg_GetRef(argc, args, i, REFTAG_FONT, false);
    if (index < 0 || index >= Font_GetCount())
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", RunningName(), i + 1, "font",
                 index, Font_GetCount());
    return index;
}

// A sprite or tileset argument read as a plain integer: a reference of any
// tag gives its index.
int32_t IndexArg(int32_t argc, RValue* args, int32_t i)
{
    // The i < argc test has to come first, as it keeps args[i] from being read past the arguments
    // passed. The tag is not compared, so a reference with any tag and index 5 gives 5; a missing
    // argument falls through to Arg_GetInt32.
    if (i < argc && RValue_GetKind(&args[i]) == VALUE_REF) return args[i].v32;
    return Arg_GetInt32(argc, args, i);
}

// Asks without reporting a bad index: the value's kind is examined here first, and Arg_GetInt32 is
// reached only for kinds other than undefined, object and reference.
void F_FontExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Stored before any test so that each early return below answers false.
    RValue_SetReal(&result, 0.0);
    if (argc < 1) return;
    const RValue& v = args[0];
    int32_t index = -1;
    switch (RValue_GetKind(&v)) {
    case VALUE_UNDEFINED:
    case VALUE_OBJECT: return;
    case VALUE_REF:
        // The upper 32 bits of a reference hold its tag and the lower 32 its index. A reference to
        // index 3 with another tag thus answers 0 even when font 3 exists, while the plain number
        // 3 is looked up as a font.
        if (uint32_t(uint64_t(v.v64) >> 32) != REFTAG_FONT) return;
        index = v.v32;
        break;
    default: index = Arg_GetInt32(argc, args, 0); break;
    }
    // Font_Get gives null for an empty slot too, so the index of a deleted font answers 0 although
    // it still lies inside the table.
    RValue_SetReal(&result, Font_Get(index) != nullptr ? 1.0 : 0.0);
}

void F_FontGetName(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetRef(argc, args, 0, REFTAG_FONT, true);
    // No range report is needed here, because Font_GetName answers "<undefined>" for an index
    // without a valid font.
    RValue_SetString(&result, Font_GetName(index));
}

// Gives the face name stored in the font record, where F_FontGetName gives the name the table
// keeps for the slot. A missing font and a font without a face name both give an empty string.
void F_FontGetFontname(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CFont* f = Font_Get(RangeReportedFont(argc, args, 0));
    RValue_SetString(&result, f != nullptr && f->name != nullptr ? f->name : "");
}

void F_FontGetSize(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CFont* f = Font_Get(RangeReportedFont(argc, args, 0));
    // 0 stands for a missing font; an empty slot gets this answer with no error raised.
    RValue_SetReal(&result, f != nullptr ? double(f->size) : 0.0);
}

void F_FontGetBold(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CFont* f = Font_Get(RangeReportedFont(argc, args, 0));
    RValue_SetReal(&result, f != nullptr && f->bold ? 1.0 : 0.0);
}

void F_FontGetItalic(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CFont* f = Font_Get(RangeReportedFont(argc, args, 0));
    RValue_SetReal(&result, f != nullptr && f->italic ? 1.0 : 0.0);
}

void F_FontGetFirst(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CFont* f = Font_Get(RangeReportedFont(argc, args, 0));
    // -1 marks a missing font, since 0 could be a real first character; F_FontGetLast does the
    // same.
    RValue_SetReal(&result, f != nullptr ? double(f->first) : -1.0);
}

void F_FontGetLast(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CFont* f = Font_Get(RangeReportedFont(argc, args, 0));
    RValue_SetReal(&result, f != nullptr ? double(f->last) : -1.0);
}

// Leaves the result untouched; scripts read the switch back through F_FontAddGetEnableAA.
void F_FontAddEnableAA(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    s_antialias = Arg_GetBool(argc, args, 0);
}

void F_FontAddGetEnableAA(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, s_antialias ? 1.0 : 0.0);
}

void F_FontAdd(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const char* file = Arg_GetString(argc, args, 0);
    const float size = Arg_GetFloat(argc, args, 1);
    const bool bold = Arg_GetBool(argc, args, 2);
    const bool italic = Arg_GetBool(argc, args, 3);
    const int32_t first = Arg_GetInt32(argc, args, 4);
    const int32_t last = Arg_GetInt32(argc, args, 5);
    SetFontRef(result, Font_AddFile(file, size, bold, italic, first, last));
}

void F_FontAddSprite(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t sprite = IndexArg(argc, args, 0);
    // Checked before the other arguments are read. On failure the function returns without writing
    // the result, which keeps whatever value it came in with.
    if (Sprite_Get(sprite) == nullptr) {
        VM_Error("Trying to create font from non-existing sprite.");
        return;
    }
    const int32_t first = Arg_GetInt32(argc, args, 1);
    const bool proportional = Arg_GetBool(argc, args, 2);
    const int32_t separation = Arg_GetInt32(argc, args, 3);
    SetFontRef(result, Font_AddSprite(sprite, first, proportional, separation));
}

// Follows the same steps as F_FontAddSprite, but argument 1 is a string listing the characters of
// the frames instead of the first code point. A change to the sprite check belongs in both.
void F_FontAddSpriteExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t sprite = IndexArg(argc, args, 0);
    if (Sprite_Get(sprite) == nullptr) {
        VM_Error("Trying to create font from non-existing sprite.");
        return;
    }
    const char* map = Arg_GetString(argc, args, 1);
    const bool proportional = Arg_GetBool(argc, args, 2);
    const int32_t separation = Arg_GetInt32(argc, args, 3);
    SetFontRef(result, Font_AddSpriteExt(sprite, map, proportional, separation));
}

// Steps shared by the two replacements: false (result 0) when they stop.
bool CheckReplacement(RValue& result, int32_t font, int32_t sprite)
{
    // Stored first so that a caller can return at once when this function gives false; on true the
    // caller overwrites it with the outcome of the replacement.
    RValue_SetReal(&result, 0.0);
    if (font < 0 || font >= Font_GetCount() || Font_Get(font) == nullptr) {
        VM_Error("Trying to replace non-existing font.");
        if (font < 0) {
            VM_Error("Trying to replace font from non-existing sprite.");
            return false;
        }
    }
    if (Sprite_Get(sprite) == nullptr) {
        VM_Error("Trying to replace font from non-existing sprite.");
        return false;
    }
    return true;
}

void F_FontReplaceSprite(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t font = RangeReportedFont(argc, args, 0);
    const int32_t sprite = IndexArg(argc, args, 1);
    // Font and sprite are both checked before the remaining arguments are read, so a stopped call
    // never converts them.
    if (!CheckReplacement(result, font, sprite)) return;
    const int32_t first = Arg_GetInt32(argc, args, 2);
    const bool proportional = Arg_GetBool(argc, args, 3);
    const int32_t separation = Arg_GetInt32(argc, args, 4);
    // The new font takes over the same slot, so script references to this index go on working and
    // now name the new font.
    RValue_SetReal(&result, Font_ReplaceSprite(font, sprite, first, proportional, separation) ? 1.0 : 0.0);
}

void F_FontReplaceSpriteExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t font = RangeReportedFont(argc, args, 0);
    const int32_t sprite = IndexArg(argc, args, 1);
    if (!CheckReplacement(result, font, sprite)) return;
    const char* map = Arg_GetString(argc, args, 2);
    const bool proportional = Arg_GetBool(argc, args, 3);
    const int32_t separation = Arg_GetInt32(argc, args, 4);
    RValue_SetReal(&result, Font_ReplaceSpriteExt(font, sprite, map, proportional, separation) ? 1.0 : 0.0);
}

// Deletion leaves an empty slot, so the indices of the other fonts do not shift. An index outside
// the table is reported by RangeReportedFont first, and a failed Font_Delete then adds its own
// message.
void F_FontDelete(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t font = RangeReportedFont(argc, args, 0);
    if (Font_Delete(font)) {
        RValue_SetReal(&result, 1.0);
        return;
    }
    VM_Error("Trying to delete non-existing font.");
    RValue_SetReal(&result, 0.0);
}

} // namespace

// The switch has internal linkage through the unnamed namespace, so other files can read it only
// through this function.
bool FontBuiltins_Antialias() { return s_antialias; }

// The number in each row matches the arguments its function reads: F_FontReplaceSprite reads 0 to
// 4, hence 5. Keep the two in step when changing a function. More rows than FONT_BUILTIN_COUNT
// fail to compile, but fewer compile and leave the remaining rows without a name or function, so
// change the constant together with the table.
const FontBuiltinRow g_FontBuiltinRows[FONT_BUILTIN_COUNT] = {
    {"font_exists", F_FontExists, 1},
    {"font_get_name", F_FontGetName, 1},
    {"font_get_fontname", F_FontGetFontname, 1},
    {"font_get_size", F_FontGetSize, 1},
    {"font_get_bold", F_FontGetBold, 1},
    {"font_get_italic", F_FontGetItalic, 1},
    {"font_get_first", F_FontGetFirst, 1},
    {"font_get_last", F_FontGetLast, 1},
    {"font_add_enable_aa", F_FontAddEnableAA, 1},
    {"font_add_get_enable_aa", F_FontAddGetEnableAA, 0},
    {"font_add", F_FontAdd, 6},
    {"font_add_sprite", F_FontAddSprite, 4},
    {"font_add_sprite_ext", F_FontAddSpriteExt, 4},
    {"font_replace_sprite", F_FontReplaceSprite, 5},
    {"font_replace_sprite_ext", F_FontReplaceSpriteExt, 5},
    {"font_delete", F_FontDelete, 1},
};
