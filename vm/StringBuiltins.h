// The string builtins: characters and codes, lengths, searching, copying,
// editing, case and filters, replacement, byte access, the value-to-text
// builtins with their placeholder templates, fixed-point formatting,
// trimming, splitting, joining and concatenation of values and array slices,
// and the per-character callback.
//
// Text is the engine's unvalidated UTF-8: positions count code points from 1
// and a code point's length comes from its lead byte alone, clipped at the
// end of the text so that malformed text never reads past the terminator.
// Every builtin returns a new value; none changes a string in place.
#pragma once

#include <cstdint>
#include <vector>

#include "vm/RValue.h"

class CInstance;
struct StringBuilder;

// ---------------------------------------------------------------------------
// Shared operations

// Appends `templ` to `out` with "{i}" (i in 0..argCount-1, written as "%d"
// writes it) replaced by argTexts[i]. Other braces stay; with braceEscapes
// "{{" and "}}" write one brace. With no argument texts the template is
// appended unchanged, escapes included. False when the text could not grow.
bool String_FormatPlaceholders(StringBuilder& out, const char* templ, const char* const* argTexts, int32_t argCount,
                               bool braceEscapes);

// The texts of an array's elements, for the builtins that fill a template or
// a delimiter list from an array. An element's text form may run script code
// (a struct's toString) that shrinks, grows or refills the array, so each
// text is held as a counted string value and the array is read afresh at
// every step.
class ArrayTexts {
public:
    // Elements 0 .. count - 1 of the array value; those the array no longer
    // has when they are reached read as the empty text.
    ArrayTexts(const RValue* array, int32_t count);
    ~ArrayTexts();
    ArrayTexts(const ArrayTexts&) = delete;
    ArrayTexts& operator=(const ArrayTexts&) = delete;

    const char* const* Texts() const { return m_texts.data(); }
    int32_t Count() const { return static_cast<int32_t>(m_texts.size()); }

private:
    std::vector<RValue> m_values;
    std::vector<const char*> m_texts;
};

// ---------------------------------------------------------------------------
// Builtins (the common builtin signature).

#define QV_STRING_BUILTIN(name) \
    void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

QV_STRING_BUILTIN(F_String);
QV_STRING_BUILTIN(F_StringInternal); // @@string@@: no brace escapes

QV_STRING_BUILTIN(F_StringFormat);
QV_STRING_BUILTIN(F_Chr);
QV_STRING_BUILTIN(F_AnsiChar);
QV_STRING_BUILTIN(F_Ord);
QV_STRING_BUILTIN(F_StringLength);
QV_STRING_BUILTIN(F_StringPos);
QV_STRING_BUILTIN(F_StringPosExt);
QV_STRING_BUILTIN(F_StringLastPos);
QV_STRING_BUILTIN(F_StringLastPosExt);
QV_STRING_BUILTIN(F_StringCopy);
QV_STRING_BUILTIN(F_StringCharAt);
QV_STRING_BUILTIN(F_StringOrdAt);
QV_STRING_BUILTIN(F_StringByteLength);
QV_STRING_BUILTIN(F_StringByteAt);
QV_STRING_BUILTIN(F_StringSetByteAt);
QV_STRING_BUILTIN(F_StringDelete);
QV_STRING_BUILTIN(F_StringInsert);
QV_STRING_BUILTIN(F_StringLower);
QV_STRING_BUILTIN(F_StringUpper);
QV_STRING_BUILTIN(F_StringRepeat);
QV_STRING_BUILTIN(F_StringLetters);
QV_STRING_BUILTIN(F_StringDigits);
QV_STRING_BUILTIN(F_StringLettersDigits);
QV_STRING_BUILTIN(F_StringReplace);
QV_STRING_BUILTIN(F_StringReplaceAll);
QV_STRING_BUILTIN(F_StringCount);
QV_STRING_BUILTIN(F_StringHashToNewline);

QV_STRING_BUILTIN(F_StringTrimStart);
QV_STRING_BUILTIN(F_StringTrimEnd);
QV_STRING_BUILTIN(F_StringTrim);
QV_STRING_BUILTIN(F_StringStartsWith);
QV_STRING_BUILTIN(F_StringEndsWith);

QV_STRING_BUILTIN(F_StringJoin);
QV_STRING_BUILTIN(F_StringConcat);

QV_STRING_BUILTIN(F_StringExt);
QV_STRING_BUILTIN(F_StringSplit);
QV_STRING_BUILTIN(F_StringSplitExt);
QV_STRING_BUILTIN(F_StringJoinExt);
QV_STRING_BUILTIN(F_StringConcatExt);
QV_STRING_BUILTIN(F_StringForeach);

#undef QV_STRING_BUILTIN

// ---------------------------------------------------------------------------
// Registration. Builtin ids are registry indices, so InitMathFunctions calls
// these at fixed points of its list:
//   MathBuiltins_RegisterNumbers()          random .. real, bool
//   StringBuiltins_RegisterConversion()     string, @@string@@
//   MathBuiltins_RegisterInt64Ptr()         int64, ptr
//   HandleParse_Register()                  handle_parse (vm/HandleParse.h)
//   StringBuiltins_RegisterCharacters()     string_format .. string_hash_to_newline,
//                                           string_ext
//   StringBuiltins_RegisterTrim()           string_trim_start .. string_ends_with,
//                                           string_split, string_split_ext
//   StringBuiltins_RegisterJoin()           string_join, string_join_ext
//   StringBuiltins_RegisterConcat()         string_concat, string_concat_ext,
//                                           string_foreach
//   MathBuiltins_RegisterGeometry()         point_distance .. angle_difference

void StringBuiltins_RegisterConversion();
void StringBuiltins_RegisterCharacters();
void StringBuiltins_RegisterTrim();
void StringBuiltins_RegisterJoin();
void StringBuiltins_RegisterConcat();
