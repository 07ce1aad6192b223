// Conversions of script values: to numbers, integers, booleans and pointers;
// the parsers of numeric and boolean text; the hash of a value; the value
// text form; serialisation into a buffer; kind names and the Unicode general
// category of a code point.
//
// Conversions report through VM_Error with the messages the scripts see and
// then give the neutral result (0, false or null).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vm/RValue.h"

class IBuffer;
struct StringBuilder;

// Strict number parsing: text with characters left after the number does not
// convert. On until the game data's option flags say otherwise (bit 31 set).
extern bool g_StrictNumberParsing;

// Nesting depth of the text form: strings printed while it is above 0 are
// enclosed in double quotes.
extern int32_t g_ValueTextDepth;

// What the value core needs of the object model, assets and the reference
// table, installed by those parts as they are built. A null entry means the
// service does not exist yet and gives the answer stated.
struct ValueServices {
    // The id of an instance (object kind 1); false for any other object.
    // Null: no object is an instance.
    bool (*instanceId)(const CScriptObject* object, int32_t* id);
    // Whether the object is a method (object kind 3). Null: none is.
    bool (*isMethod)(const CScriptObject* object);
    // The first active instance that the number names (an instance id or an
    // object index). Null: none.
    CScriptObject* (*findFirstInstance)(int32_t id);
    // Appends the text of a struct (its "toString" protocol). Called with the
    // struct already in the visited set. Null: nothing is appended.
    void (*appendStructText)(char** position, char** start, size_t* capacity, CScriptObject* object);
    // The name of a reference type tag. Null: "unknown" for every tag.
    const char* (*refTypeName)(uint32_t tag);
    // The name of asset `index` of asset kind `kind`, or null. Null: none.
    const char* (*assetName)(int32_t index, int32_t kind);
};
extern ValueServices g_ValueServices;

// Explicit double-to-integer conversions (no undefined behaviour):
// NaN gives 0; values beyond the int64 range (infinities included) saturate
// to INT64_MIN / INT64_MAX; everything else is truncated towards zero.
int64_t Double_ToInt64(double d);
// The int64 conversion above, then its low 32 bits: in-range values truncate
// towards zero, larger ones wrap modulo 2^32 (4294967295.0 gives -1), and
// the saturated ends give -1 (+infinity) and 0 (-infinity).
int32_t Double_ToInt32(double d);
// Truncation towards zero that saturates at the int32 ends; NaN gives 0.
int32_t Double_SaturateToInt32(double d);

int32_t RValue_ToInt32(const RValue* v);
int64_t RValue_ToInt64(const RValue* v);
bool RValue_ToBool(const RValue* v);
void* RValue_ToPointer(const RValue* v);
// The object a value names: a struct's object, or the first active instance
// that a number or an object/instance reference names; else null.
CScriptObject* RValue_GetObject(const RValue* v);
uint32_t RValue_Hash(const RValue* v);
uint64_t RValue_HashKey(const RValue* v);

// Appends the text form of v to the caller's text buffer: *position is the
// terminating zero inside [*start, *start + *capacity); the buffer (engine
// allocator, or null with capacity 0) is reallocated as it grows.
void RValue_ToString(char** position, char** start, size_t* capacity, const RValue* v);
// Appends the text form of v to a builder.
void StringBuilder_AppendValue(StringBuilder& builder, const RValue* v);

// The text buffer's append: copies `length` bytes and a terminator at the
// position, growing the buffer to the larger of twice its capacity and the
// needed size plus one. False when the buffer could not be grown.
bool VisitedSet_AppendText(char** position, char** start, size_t* capacity, const char* text, size_t length);
bool VisitedSet_AppendText(char** position, char** start, size_t* capacity, const char* text);

// The objects (structs, array records) whose text or JSON form is being
// produced: a sorted array of pointers, empty between two such operations.
// Insert gives the entry's position, or -1 when the set could not grow.
int32_t VisitedSet_Insert(const void* object);
void VisitedSet_Remove(const void* object);
bool VisitedSet_Contains(const void* object);

// Text parsers: true on success with the value stored.
// Integers: "0b" + binary digits, "0x" + hexadecimal digits, or a decimal
// integer after optional white space and sign; further digit groups may
// follow "_" separators (after a hexadecimal separator only 0-9 and A-F
// start a group). Values beyond the int64 range saturate; String_ToInt32
// keeps the low 32 bits of that. String_ToInt32 fails on any character left
// over, String_ToInt64 and String_ToReal only under strict parsing.
bool String_ToInt32(const char* text, int32_t* out);
bool String_ToInt64(const char* text, int64_t* out);
// The integer forms, else a decimal floating-point number (also the words
// for infinity and not-a-number), else "ref " followed by such a number.
bool String_ToReal(const char* text, double* out);
// Any number String_ToReal accepts (true above 0.5), else "true" or "false"
// in any letter case.
bool String_ParseBool(const char* text, bool* out);
// As String_ParseBool, returning the bool; *failed tells whether the text
// was neither; with report set such a text is reported.
bool String_ToBool(const char* text, bool report, bool* failed);

// Writes one value: kind word, then the payload items of its kind. Arrays
// write their count and elements; an array that contains itself is written
// as undefined where it recurs. False when the buffer refused an item.
bool RValue_Serialise(const RValue* v, IBuffer* buffer);
// Reads one value into v, whose previous contents are overwritten without
// release (pass a fresh value). Every item is checked against the bytes that
// remain; pointers and unknown kinds load as undefined. On a short or
// malformed stream it returns false with v holding what was read so far (the
// failing item undefined), always a valid value.
bool RValue_Deserialise(RValue* v, IBuffer* buffer);
// Deepest array nesting that RValue_Deserialise accepts.
constexpr int32_t kDeserialiseMaxDepth = 8192;

// The saved-game form of a value: RValue_Serialise's, except that a struct
// value (kind 6) is followed by what it holds, so that structs, methods and
// instance references survive a save and a load:
//   s32 0                      nothing kept (loads as undefined)
//   s32 1, s32 constructor script index (-1: a plain struct), s32 n, then
//          n times (member name, value)
//   s32 2, s32 k               the k-th struct of this value again (shared
//                              or cyclic)
//   s32 3, s32 function id, value of the bound self (undefined: unbound)
//   s32 4, s32 instance id     an instance, loaded as a reference to its id
// Arrays inside are written in this form too. `name` names the variable in
// the warning printed for a value that cannot be kept (null: no warning).
bool RValue_SerialiseSaved(const RValue* v, IBuffer* buffer, const char* name);
// Reads that form into a fresh value (as RValue_Deserialise). A method of a
// function that does not exist loads as undefined with a warning naming the
// variable (null name: no warning).
bool RValue_DeserialiseSaved(RValue* v, IBuffer* buffer, const char* name);
// Methods read by RValue_DeserialiseSaved whose bound self was an instance
// are kept unbound until the instances exist: this binds each to the live
// instance of its saved id (found through `find`), warning about ids that
// name none, and forgets them. RValue_ForgetSavedMethods forgets them
// unbound (a refused load).
void RValue_BindSavedMethods(CScriptObject* (*find)(int32_t id));
void RValue_ForgetSavedMethods();

// Name of a value's kind in messages ("struct" or "method" for kind 6).
const char* RValue_KindName(const RValue* v);
// Name of a kind number (kind 6 is "struct").
const char* RValue_KindNameOf(uint32_t kind);

// Unicode general category of a code point, in utf8proc's numbering
// (0 Cn, 1 Lu, ... 23 Zs, 24 Zl, 25 Zp, 26 Cc, ... 29 Co); 0 above 0x10FFFF.
int32_t Unicode_GetCategory(uint32_t codePoint);
