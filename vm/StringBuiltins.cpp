/*
 * Implements the script functions that measure, search, cut, change, split and join strings. A
 * builtin reads its arguments as text, mostly through ArgText, walks that text by code points with
 * Step and StepN, and writes a new string, number or array into result. Strings of known size are
 * made by NewResultText; those of unknown size grow in a StringBuilder through Put, and
 * SetResultFromBuilder turns its buffer into the result. Character positions in scripts count from
 * 1, while the slice code works from 0. The tables at the end connect script names to functions,
 * and the register functions hand them to Function_Add.
 */
#include "vm/StringBuiltins.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <cctype>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "Platform/StringBuilder.h"
#include "Platform/UTF8.h"
#include "vm/ArrayBuiltins.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

namespace {

// ---------------------------------------------------------------------------
// Stepping and results

// Bytes of the code point whose lead byte is `lead`: below 0x80 one, 0xF0 to
// 0xF7 four, other bytes with bit 5 set three, the rest two.
inline int64_t LeadLength(unsigned char lead)
{
    if (lead < 0x80) return 1;
    // The subtraction is unsigned, so a lead below 0xF0 wraps to a huge number and one comparison
    // tests both ends of the range. 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4. Bytes that start
    // no sequence get a length too, 2 for 0x80 and 3 for 0xFF, so malformed text still moves
    // forward.
    if (lead - 0xF0u < 8u) return 4;
    return (lead & 0x20) ? 3 : 2;
}

// Moves p over one code point, never past end (a sequence cut short by the
// end of the text ends there).
inline const char* Step(const char* p, const char* end)
{
    const int64_t n = LeadLength(static_cast<unsigned char>(*p));
    // The room left is compared before p moves, so no pointer beyond end is formed. The byte at p
    // is read first, so it must be readable even when p is end.
    return end - p < n ? end : p + n;
}

// Moves p over up to n code points; *stepped receives how many it crossed.
inline const char* StepN(const char* p, const char* end, int64_t n, int64_t* stepped)
{
    int64_t i = 0;
    // A zero or negative n crosses nothing and yields p itself. When the text runs out first, the
    // stored count is below n, which is how callers tell an index past the end from one right at
    // it.
    while (i < n && p < end) {
        p = Step(p, end);
        ++i;
    }
    if (stepped) *stepped = i;
    return p;
}

// Code points as the stepping above counts them.
int64_t CountCodePoints(const char* p, const char* end)
{
    int64_t n = 0;
    while (p < end) {
        p = Step(p, end);
        ++n;
    }
    return n;
}

// A string record holds at most INT32_MAX - 1 bytes of text (its length and
// the allocation of text plus terminator are 32-bit).
constexpr uint64_t kMaxTextLength = static_cast<uint64_t>(INT32_MAX) - 1;

// Takes over the caller's reference to record, so the count is not raised here. The old value is
// released first, and text borrowed from it may be gone afterwards. A null record is allowed and
// gives a string value with no text behind it.
void SetResultRecord(RValue& result, RefString* record)
{
    if (RValue_HoldsReference(result.kind)) RValue_Free(&result);
    result.v64 = 0;
    result.str = record;
    result.flags = 0;
    result.kind = VALUE_STRING;
}

// Makes the result a new string of `length` bytes and returns its text for
// the caller to fill (the terminator is written here). A length no record can
// hold is reported as an allocation failure; the result is then a string
// without text (it reads as the empty text) and null is returned.
char* NewResultText(RValue& result, uint64_t length)
{
    // Checked while the length is still 64 bits wide: the cast to int32_t further down would turn
    // 2^32 + 5 into 5, and the caller would then write far beyond the text.
    if (length > kMaxTextLength) {
        MemoryManager::ReportAllocFailure(length + 1);
        SetResultRecord(result, nullptr);
        return nullptr;
    }
    auto* record = static_cast<RefString*>(QV_ALLOC_NOCLEAR(sizeof(RefString)));
    if (record == nullptr) {
        SetResultRecord(result, nullptr);
        return nullptr;
    }
    String_InitRefCounted(record, static_cast<int32_t>(length));
    // The record exists but its text does not, so the bare record is given back here; nothing else
    // points to it yet.
    if (record->text == nullptr) {
        QV_FREE(record);
        SetResultRecord(result, nullptr);
        return nullptr;
    }
    char* text = const_cast<char*>(record->text);
    text[length] = '\0';
    SetResultRecord(result, record);
    return text;
}

// p must not point into the string that result held on entry, since NewResultText releases that
// value before the bytes are copied. With n of 0, p is not read and the result is an empty,
// terminated string.
void SetResultBytes(RValue& result, const char* p, uint64_t n)
{
    char* text = NewResultText(result, n);
    if (text != nullptr && n != 0) memcpy(text, p, n);
}

// A string argument's own value is shared; anything else becomes a new
// string of its text.
void SetResultToArgument(RValue& result, int32_t argc, const RValue* args, int32_t index, const char* text)
{
    if (index < argc && (args[index].kind & KIND_MASK) == VALUE_STRING)
        RValue_SetStringRecord(&result, args[index].str);
    else
        SetResultBytes(result, text, strlen(text));
}

// Appends n bytes; false (the builder reports the failure) when it cannot
// grow.
bool Put(StringBuilder& b, const char* p, uint64_t n)
{
    // n is tested by itself first, so the sum in the second test cannot wrap and the casts to
    // int32_t below keep their value. With 2147483000 bytes held, adding 1000 is refused, because
    // 2147484000 exceeds 2147483646.
    if (n > kMaxTextLength || static_cast<uint64_t>(b.m_length) + n > kMaxTextLength) {
        MemoryManager::ReportAllocFailure(static_cast<uint64_t>(b.m_length) + n + 1);
        return false;
    }
    char* out = b.Reserve(static_cast<int32_t>(n));
    if (out == nullptr) return false;
    if (n != 0) memcpy(out, p, n);
    // The terminator is written after the new bytes but not counted in m_length, so the next
    // append overwrites it and the buffer can become a record's text without a further write.
    out[n] = '\0';
    b.m_length += static_cast<int32_t>(n);
    return true;
}

// Hands the builder's buffer to the result without copying it. A failed
// build leaves a string without text.
void SetResultFromBuilder(RValue& result, StringBuilder& b, bool ok)
{
    if (!ok) {
        SetResultRecord(result, nullptr);
        return;
    }
    // A builder that was never written to has no buffer to hand over.
    if (b.m_text == nullptr) {
        SetResultBytes(result, "", 0);
        return;
    }
    auto* record = static_cast<RefString*>(QV_ALLOC_NOCLEAR(sizeof(RefString)));
    if (record == nullptr) {
        SetResultRecord(result, nullptr);
        return;
    }
    // From here the record owns the buffer, with one reference held by result. The builder's
    // fields are cleared so that it no longer refers to the same memory. Had the record allocation
    // failed, the builder would still have its buffer.
    record->text = b.m_text;
    record->count = 1;
    record->length = b.m_length;
    b.m_text = nullptr;
    b.m_capacity = 0;
    b.m_length = 0;
    SetResultRecord(result, record);
}

// A borrowed range of bytes with an exclusive end. It owns nothing and is good only while the
// string it was taken from lives.
struct Text {
    const char* begin;
    const char* end;
    uint64_t Size() const { return static_cast<uint64_t>(end - begin); }
};

Text ArgText(int32_t argc, const RValue* args, int32_t index)
{
    // The length comes from strlen, so a string with a zero byte inside is seen only up to that
    // byte. The byte at end is the terminator and may be read, which string_ord_at relies on.
    const char* t = Arg_GetString(argc, args, index);
    return {t, t + strlen(t)};
}

// ---------------------------------------------------------------------------
// Searching

// 1-based number of the first position at or after p (numbered `number`)
// where sub's bytes are found, else 0.
double ForwardSearch(const char* p, const char* end, const Text& sub, int64_t number)
{
    const int64_t n = static_cast<int64_t>(sub.Size());
    // Positions count code points while the comparison is of bytes. Searching "lo" in "hello" from
    // number 1 compares at h, e and the first l, then matches at the second l and gives 4. An
    // empty sub matches at once and gives back the number passed in.
    while (end - p >= n) {
        if (memcmp(p, sub.begin, static_cast<size_t>(n)) == 0) return static_cast<double>(number);
        if (p == end) break;
        p = Step(p, end);
        ++number;
    }
    return 0;
}

// Backward search from p (numbered `number`): compares at p, then at each
// code point before it, back over continuation bytes.
double BackwardSearch(const char* start, const char* p, const char* end, const Text& sub, int64_t number)
{
    const int64_t n = static_cast<int64_t>(sub.Size());
    // Searching "bc" in "abcabc" from the last character, number 6: only one byte is left there,
    // too few to compare, so the walk moves back to 5 and matches. Without the length test memcmp
    // would read beyond the text.
    for (;;) {
        if (end - p >= n && memcmp(p, sub.begin, static_cast<size_t>(n)) == 0) return static_cast<double>(number);
        if (p <= start) return 0;
        --p;
        while (p > start && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) --p;
        --number;
    }
}

// ---------------------------------------------------------------------------
// Placeholders

// When `p` starts "{i}" with i written as "%d" writes it and below count,
// stores i and the placeholder's byte length.
bool MatchPlaceholder(const char* p, const char* end, int32_t count, int32_t* index, int32_t* length)
{
    const char* q = p + 1;
    // The caller has already seen the opening brace at p. A digit must follow it, so {} and {-1}
    // are no placeholders and end up as plain text.
    if (q >= end || *q < '0' || *q > '9') return false;
    int64_t value = 0;
    // A leading zero ends the number, so {0} matches but {01} does not.
    if (*q == '0') {
        ++q;
    } else {
        while (q < end && *q >= '0' && *q <= '9') {
            value = value * 10 + (*q - '0');
            // Leaving as soon as the value reaches count also keeps it from overflowing on a long
            // run of digits. With 13 values, {12} passes through 1 and 12 and gives index 12 and
            // length 4.
            if (value >= count) return false;
            ++q;
        }
    }
    if (q >= end || *q != '}' || value >= count) return false;
    *index = static_cast<int32_t>(value);
    *length = static_cast<int32_t>(q + 1 - p);
    return true;
}

// The string and @@string@@ builtins.
void StringFromValues(RValue& result, int32_t argc, RValue* args, bool braceEscapes)
{
    if (argc <= 0) {
        SetResultBytes(result, "", 0);
        return;
    }
    // A first argument that is not a string is no template: it gets its own text form and further
    // arguments are ignored.
    if ((args[0].kind & KIND_MASK) != VALUE_STRING) {
        size_t capacity = 64;
        char* start = static_cast<char*>(QV_ALLOC_NOCLEAR(capacity));
        if (start == nullptr) {
            SetResultRecord(result, nullptr);
            return;
        }
        start[0] = '\0';
        char* position = start;
        // The buffer may be replaced during the call, which is why the addresses of both pointers
        // are passed. Afterwards position marks the end of the text. A null start is taken as
        // failure, with nothing left to free.
        RValue_ToString(&position, &start, &capacity, &args[0]);
        if (start == nullptr) {
            SetResultRecord(result, nullptr);
            return;
        }
        SetResultBytes(result, start, static_cast<uint64_t>(position - start));
        QV_FREE(start);
        return;
    }
    // A lone string shares its record unchanged, doubled braces included. The brace rules apply
    // only when at least one value follows the template.
    if (argc < 2) {
        RValue_SetStringRecord(&result, args[0].str);
        return;
    }
    const char* templ = Arg_GetString(argc, args, 0);
    const int32_t count = argc - 1;
    const char* local[16];
    const char** texts = local;
    // Up to 16 values use the array on the stack. The heap array holds pointers only, so freeing
    // it later leaves the texts themselves alone.
    if (count > 16) {
        texts = static_cast<const char**>(QV_ALLOC_NOCLEAR(sizeof(const char*) * static_cast<uint64_t>(count)));
        if (texts == nullptr) {
            SetResultRecord(result, nullptr);
            return;
        }
    }
    for (int32_t i = 0; i < count; ++i) texts[i] = Arg_GetString(argc, args, i + 1);
    StringBuilder b;
    const bool ok = String_FormatPlaceholders(b, templ, texts, count, braceEscapes);
    if (texts != local) QV_FREE(texts);
    SetResultFromBuilder(result, b, ok);
}

// ---------------------------------------------------------------------------
// Case and filters

void MapCase(RValue& result, int32_t argc, RValue* args, bool upper)
{
    const Text t = ArgText(argc, args, 0);
    StringBuilder b;
    bool ok = Put(b, "", 0);
    // Makes room for the input's size at once, with the minimum keeping the cast in range. A
    // mapped character may take more bytes than the original, and Put then grows the buffer
    // further.
    if (ok) ok = b.Reserve(static_cast<int32_t>(std::min<uint64_t>(t.Size(), kMaxTextLength))) != nullptr;
    const char* p = t.begin;
    while (ok && p < t.end) {
        const char* next = Step(p, t.end);
        const uint32_t cp = UTF8_PeekChar(p);
        uint32_t mapped = cp;
        // Code points above 0xFFFF pass through unchanged. For the others the answer comes from
        // the C library's wide-character functions and so depends on the current locale.
        if (cp <= 0xFFFF) {
            const wint_t w = static_cast<wint_t>(cp);
            if (upper ? iswlower(w) : iswupper(w)) mapped = static_cast<uint32_t>(upper ? towupper(w) : towlower(w));
        }
        if (mapped == cp) {
            // Unchanged code points keep their own bytes, so malformed
            // sequences are not rewritten (a cut-short lead byte would
            // re-encode as a zero byte inside the text).
            ok = Put(b, p, static_cast<uint64_t>(next - p));
        } else {
            char enc[4];
            ok = Put(b, enc, UTF8_EncodeChar(enc, mapped));
        }
        p = next;
    }
    SetResultFromBuilder(result, b, ok);
}

// The decision rests on the lead byte alone, and the whole sequence is kept or dropped with it.
// Keeping the digits of "a1b22" gives "122".
void Filter(RValue& result, int32_t argc, RValue* args, int (*keep)(int))
{
    const Text t = ArgText(argc, args, 0);
    StringBuilder b;
    bool ok = Put(b, "", 0);
    const char* p = t.begin;
    while (ok && p < t.end) {
        const char* next = Step(p, t.end);
        // The cast is needed because plain char may be signed, and the ctype functions accept no
        // negative value except EOF.
        if (keep(static_cast<unsigned char>(*p))) ok = Put(b, p, static_cast<uint64_t>(next - p));
        p = next;
    }
    SetResultFromBuilder(result, b, ok);
}

// These three follow the current C locale. In the plain "C" locale a byte of 0x80 or more is
// neither letter nor digit, so multi-byte characters are dropped by Filter.
int IsAlpha(int c) { return isalpha(c); }
int IsDigit(int c) { return isdigit(c); }
int IsAlnum(int c) { return isalnum(c); }

void Replace(RValue& result, int32_t argc, RValue* args, bool all)
{
    const Text t = ArgText(argc, args, 0);
    const Text sub = ArgText(argc, args, 1);
    const Text rep = ArgText(argc, args, 2);
    // An empty search text would match without moving p and the loop would not end, so the text is
    // returned as a copy.
    if (sub.Size() == 0) {
        SetResultBytes(result, t.begin, t.Size());
        return;
    }
    const int64_t n = static_cast<int64_t>(sub.Size());
    StringBuilder b;
    bool ok = b.Reserve(256) != nullptr;
    // pending marks the first byte not yet written. Unchanged stretches are copied in one piece
    // once a match or the end is reached.
    const char* pending = t.begin;
    const char* p = t.begin;
    while (ok && t.end - p >= n) {
        if (memcmp(p, sub.begin, static_cast<size_t>(n)) == 0) {
            // The search continues behind the matched bytes and does not look at inserted text.
            // Replacing "aa" by "a" throughout "aaa" matches at 0, leaves one byte, too few for
            // another match, and gives "aa".
            ok = Put(b, pending, static_cast<uint64_t>(p - pending)) && Put(b, rep.begin, rep.Size());
            p += n;
            pending = p;
            // pending already stands behind the match, so the Put after the loop copies the rest
            // of the text unchanged.
            if (!all) break;
        } else {
            p = Step(p, t.end);
        }
        while (t.end - p >= n && *p != *sub.begin) p = Step(p, t.end);
    }
    if (ok) ok = Put(b, pending, static_cast<uint64_t>(t.end - pending));
    SetResultFromBuilder(result, b, ok);
}

// ---------------------------------------------------------------------------
// Trimming

const char* SkipWhitespace(const char* p, const char* end)
{
    while (p < end && UTF8_IsWhitespace(p)) p = Step(p, end);
    return p;
}

// End of the last code point that is not white space.
const char* LastNonWhitespaceEnd(const char* p, const char* end)
{
    // The scan runs forward because a character's length is read from its lead byte; keep moves to
    // the end of each character that is not white space. For "a b  " it stops right after b, and
    // text of white space alone yields its start.
    const char* keep = p;
    while (p < end) {
        const char* next = Step(p, end);
        if (!UTF8_IsWhitespace(p)) keep = next;
        p = next;
    }
    return keep;
}

// A borrowed view of an array's elements. Trim checks that they are strings before it passes the
// view on.
struct TrimStrings {
    const RValue* elements;
    int32_t count;
};

const char* SkipLeadingStrings(const char* p, const char* end, const TrimStrings& s)
{
    // After a match the list is tried again from its first entry, so the strings may come off in
    // any mix. With "a" and "b", the text "abac" loses a, b and a and leaves "c". The loop ends
    // because a match consumes at least one byte.
    for (int32_t i = 0; i < s.count;) {
        const char* text = RValue_StringText(&s.elements[i]);
        const int64_t n = text ? static_cast<int64_t>(strlen(text)) : 0;
        // Empty strings would match everywhere without consuming anything.
        if (n != 0 && end - p >= n && memcmp(p, text, static_cast<size_t>(n)) == 0) {
            p += n;
            i = 0;
        } else {
            ++i;
        }
    }
    return p;
}

const char* SkipTrailingStrings(const char* start, const char* end, const TrimStrings& s)
{
    for (int32_t i = 0; i < s.count;) {
        const char* text = RValue_StringText(&s.elements[i]);
        const int64_t n = text ? static_cast<int64_t>(strlen(text)) : 0;
        // start is the place the leading pass reached, so both passes together cannot remove more
        // than the text has, and the result's length does not go negative.
        if (n != 0 && end - start >= n && memcmp(end - n, text, static_cast<size_t>(n)) == 0) {
            end -= n;
            i = 0;
        } else {
            ++i;
        }
    }
    return end;
}

// Bit values, so TRIM_BOTH passes the test for either side.
enum TrimSides { TRIM_START = 1, TRIM_END = 2, TRIM_BOTH = 3 };

void Trim(RValue& result, int32_t argc, RValue* args, int sides, const char* countMessage, const char* name)
{
    if (argc != 1 && argc != 2) {
        VM_Error("%s", countMessage);
        return;
    }
    const Text t = ArgText(argc, args, 0);
    const char* b = t.begin;
    const char* e = t.end;
    // Without a list, white space is trimmed. The end pass starts from the b found by the start
    // pass, so text of white space alone ends with b equal to e and gives an empty string.
    if (argc == 1) {
        if (sides & TRIM_START) b = SkipWhitespace(b, e);
        if (sides & TRIM_END) e = LastNonWhitespaceEnd(b, e);
    } else {
        const RefArray* arr = Arg_GetArray(argc, args, 1, false);
        // An array value without a record goes on with an empty list and trims nothing. An
        // argument of another kind stops here, before result is written.
        if (arr == nullptr && (args[1].kind & KIND_MASK) != VALUE_ARRAY) return;
        TrimStrings s{nullptr, 0};
        if (arr != nullptr && arr->elements != nullptr) s = {arr->elements, arr->length};
        // The whole list is checked before the first cut, since the two skip functions read their
        // entries as strings without looking at the kind.
        for (int32_t i = 0; i < s.count; ++i) {
            if ((s.elements[i].kind & KIND_MASK) != VALUE_STRING) {
                VM_Error("%s :: argument1 should be an array of strings", name);
                return;
            }
        }
        if (sides & TRIM_START) b = SkipLeadingStrings(b, e, s);
        if (sides & TRIM_END) e = SkipTrailingStrings(b, e, s);
    }
    SetResultBytes(result, b, static_cast<uint64_t>(e - b));
}

} // namespace

// ---------------------------------------------------------------------------
// Shared operations

bool String_FormatPlaceholders(StringBuilder& out, const char* templ, const char* const* argTexts, int32_t argCount,
                               bool braceEscapes)
{
    const char* p = templ;
    const char* end = templ + strlen(templ);
    // With no values the template is copied as it stands, doubled braces included.
    if (argCount <= 0) return Put(out, p, static_cast<uint64_t>(end - p));
    while (p < end) {
        // Braces are single bytes that no multi-byte sequence contains, so
        // the run up to the next one is copied whole.
        const char* brace = p;
        while (brace < end && *brace != '{' && *brace != '}') ++brace;
        if (!Put(out, p, static_cast<uint64_t>(brace - p))) return false;
        p = brace;
        if (p == end) break;
        int32_t index, length;
        // A placeholder is tried before a doubled brace. With escapes on and the one value x,
        // "{{0}}" folds both pairs and gives "{0}"; with escapes off the first brace is plain
        // text, then "{0}" matches, giving "{x}". An index with no value, as in "{5}" with two
        // values, stays as written.
        if (*p == '{' && MatchPlaceholder(p, end, argCount, &index, &length)) {
            if (!Put(out, argTexts[index], strlen(argTexts[index]))) return false;
            p += length;
        } else if (braceEscapes && end - p >= 2 && p[1] == p[0]) {
            if (!Put(out, p, 1)) return false;
            p += 2;
        } else {
            if (!Put(out, p, 1)) return false;
            ++p;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Builtins

void F_String(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Doubled braces are folded for this name; the internal form below leaves them alone.
    StringFromValues(result, argc, args, true);
}

void F_StringInternal(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    StringFromValues(result, argc, args, false);
}

void F_StringFormat(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // A string is passed on without padding, whatever the width arguments say.
    if (argc > 0 && (args[0].kind & KIND_MASK) == VALUE_STRING) {
        RValue_SetStringRecord(&result, args[0].str);
        return;
    }
    const double val = Arg_GetReal(argc, args, 0);
    // The sum is taken in 64 bits because two int32 values could overflow. One column is added for
    // the point when there are decimals: 5 and 2 give a width of 8, so 3.14159 becomes four spaces
    // and "3.14".
    const int64_t tot = std::max(Arg_GetInt32(argc, args, 1), 0);
    const int64_t dec = std::max(Arg_GetInt32(argc, args, 2), 0);
    const int64_t width = tot + dec + (dec > 0 ? 1 : 0);
    // The field width and precision are ints to printf; the text is measured
    // first and made in one allocation, so any length a record holds works.
    if (width > static_cast<int64_t>(kMaxTextLength)) {
        MemoryManager::ReportAllocFailure(static_cast<uint64_t>(width) + 1);
        SetResultRecord(result, nullptr);
        return;
    }
    const int w = static_cast<int>(width);
    const int d = static_cast<int>(dec);
    char small[256];
    // snprintf returns the full length even when the buffer is too small, so n both decides
    // whether small was enough and sizes the second attempt. Up to 255 characters fit here, as one
    // byte goes to the terminator.
    const int n = snprintf(small, sizeof(small), "%*.*f", w, d, val);
    if (n < 0 || static_cast<uint64_t>(n) > kMaxTextLength) {
        MemoryManager::ReportAllocFailure(n < 0 ? static_cast<uint64_t>(width) + 1 : static_cast<uint64_t>(n) + 1);
        SetResultRecord(result, nullptr);
        return;
    }
    if (static_cast<size_t>(n) < sizeof(small)) {
        SetResultBytes(result, small, static_cast<uint64_t>(n));
        return;
    }
    char* text = NewResultText(result, static_cast<uint64_t>(n));
    if (text != nullptr) snprintf(text, static_cast<size_t>(n) + 1, "%*.*f", w, d, val);
}

void F_Chr(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const uint32_t code = static_cast<uint32_t>(Arg_GetInt32(argc, args, 0));
    char enc[4];
    // Code 0 gives the empty string, since a zero byte would read as the end of the text; enc is
    // then not read.
    const uint8_t n = code == 0 ? 0 : UTF8_EncodeChar(enc, code);
    SetResultBytes(result, enc, n);
}

void F_AnsiChar(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Keeps the low eight bits, so 321 gives byte 65, "A", and 256 gives the empty string. A byte
    // of 0x80 or more is stored raw, not encoded as UTF-8.
    const char byte = static_cast<char>(Arg_GetInt32(argc, args, 0) & 0xFF);
    SetResultBytes(result, &byte, byte == 0 ? 0 : 1);
}

void F_Ord(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, static_cast<double>(UTF8_PeekChar(Arg_GetString(argc, args, 0))));
}

void F_StringLength(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, static_cast<double>(UTF8_Length(Arg_GetString(argc, args, 0))));
}

void F_StringByteLength(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Counts bytes, so a character of two bytes adds 2.
    RValue_SetReal(&result, static_cast<double>(strlen(Arg_GetString(argc, args, 0))));
}

void F_StringPos(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text sub = ArgText(argc, args, 0);
    const Text t = ArgText(argc, args, 1);
    // An empty search text is found at position 1, even in an empty text.
    RValue_SetReal(&result, sub.Size() > t.Size() ? 0.0 : ForwardSearch(t.begin, t.end, sub, 1));
}

void F_StringPosExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text sub = ArgText(argc, args, 0);
    const Text t = ArgText(argc, args, 1);
    int64_t start = Arg_GetInt32(argc, args, 2);
    if (sub.Size() > t.Size() || start < 0) {
        RValue_SetReal(&result, 0);
        return;
    }
    // Start 0 is read as 1, while a negative start has already given 0. The answer counts from the
    // beginning of the text: looking for "a" in "banana" from 3 passes n and gives 4.
    if (start == 0) start = 1;
    const char* p = StepN(t.begin, t.end, start - 1, nullptr);
    RValue_SetReal(&result, ForwardSearch(p, t.end, sub, start));
}

void F_StringLastPos(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text sub = ArgText(argc, args, 0);
    const Text t = ArgText(argc, args, 1);
    if (sub.Size() > t.Size() || t.Size() == 0) {
        RValue_SetReal(&result, 0);
        return;
    }
    // The text is not empty here, so end - 1 is one of its bytes. Going back over continuation
    // bytes reaches the lead byte of the last character, whose number is the text's length.
    const char* p = t.end - 1;
    while (p > t.begin && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) --p;
    RValue_SetReal(&result, BackwardSearch(t.begin, p, t.end, sub, UTF8_Length(t.begin)));
}

void F_StringLastPosExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text sub = ArgText(argc, args, 0);
    const Text t = ArgText(argc, args, 1);
    const int64_t start = Arg_GetInt32(argc, args, 2);
    // Position 0 names no code point: nothing found there can be numbered.
    if (sub.Size() > t.Size() || start <= 0) {
        RValue_SetReal(&result, 0);
        return;
    }
    int64_t stepped = 0;
    // A start beyond the end stops at the end, numbered one past the last character, and the
    // search walks back from there. A match may reach beyond start: "an" in "banana" from 4 is
    // found at 4.
    const char* p = StepN(t.begin, t.end, start - 1, &stepped);
    RValue_SetReal(&result, BackwardSearch(t.begin, p, t.end, sub, stepped + 1));
}

void F_StringCopy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text t = ArgText(argc, args, 0);
    const int64_t index = Arg_GetInt32(argc, args, 1);
    const int64_t count = Arg_GetInt32(argc, args, 2);
    // Indexes of 1 and below begin at the first character. "hello" with index 2 and count 3 skips
    // one character and takes "ell".
    const int64_t skip = std::max<int64_t>(index - 1, 0);
    int64_t stepped = 0;
    const char* p = StepN(t.begin, t.end, skip, &stepped);
    if (stepped < skip) {
        SetResultBytes(result, "", 0);
        return;
    }
    // A negative count is read as 0, and a count beyond the end takes what is left.
    const char* q = StepN(p, t.end, std::max<int64_t>(count, 0), nullptr);
    SetResultBytes(result, p, static_cast<uint64_t>(q - p));
}

namespace {
// The code point at a 1-based index (algorithm of string_char_at and
// string_ord_at): null when the text ends before the index is reached.
const char* CodePointAt(const Text& t, int64_t index)
{
    const int64_t skip = std::max<int64_t>(index - 1, 0);
    int64_t stepped = 0;
    const char* p = StepN(t.begin, t.end, skip, &stepped);
    // In "abc", index 4 yields the end pointer, because three steps were possible, and index 5
    // yields null. string_ord_at tells the two apart; string_char_at gives the empty string for
    // both.
    return stepped < skip ? nullptr : p;
}
} // namespace

void F_StringCharAt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text t = ArgText(argc, args, 0);
    const char* p = CodePointAt(t, Arg_GetInt32(argc, args, 1));
    if (p == nullptr || p == t.end) {
        SetResultBytes(result, "", 0);
        return;
    }
    SetResultBytes(result, p, static_cast<uint64_t>(Step(p, t.end) - p));
}

void F_StringOrdAt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text t = ArgText(argc, args, 0);
    const char* p = CodePointAt(t, Arg_GetInt32(argc, args, 1));
    // An index one past the end decodes the terminating zero byte; further out the answer is -1.
    RValue_SetReal(&result, p == nullptr ? -1.0 : static_cast<double>(UTF8_PeekChar(p)));
}

void F_StringByteAt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text t = ArgText(argc, args, 0);
    const int64_t index = Arg_GetInt32(argc, args, 1);
    // The empty text has no last byte to fall back on: it reads as 0.
    if (t.Size() == 0) {
        RValue_SetReal(&result, 0);
        return;
    }
    // An index outside the text is moved to the nearest byte: in "abc", index 10 gives min(9, 2) =
    // 2 and so 99, and index -5 gives 97. The unsigned char cast keeps bytes of 0x80 and more
    // positive.
    const uint64_t b = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(index - 1, 0)), t.Size() - 1);
    RValue_SetReal(&result, static_cast<double>(static_cast<unsigned char>(t.begin[b])));
}

void F_StringSetByteAt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text t = ArgText(argc, args, 0);
    // Taken in 64 bits, since the smallest int32 minus 1 would overflow.
    const int64_t pos = static_cast<int64_t>(Arg_GetInt32(argc, args, 1)) - 1;
    const int32_t byte = Arg_GetInt32(argc, args, 2);
    const bool inRange = pos >= 0 && static_cast<uint64_t>(pos) < t.Size();
    // Reported before the copy exists, so a thrown error leaks nothing.
    if (!inRange) VM_Error("string_set_byte_at : index beyond end of string");
    char* text = NewResultText(result, t.Size());
    if (text == nullptr) return;
    memcpy(text, t.begin, t.Size());
    // If the error call returned, the result is an unchanged copy of the text.
    if (inRange) text[pos] = static_cast<char>(byte & 0xFF);
}

void F_StringDelete(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text t = ArgText(argc, args, 0);
    const int64_t index = Arg_GetInt32(argc, args, 1);
    const int64_t count = Arg_GetInt32(argc, args, 2);
    const int64_t length = CountCodePoints(t.begin, t.end);
    // Positive indexes become 0-based, 0 stays the first character, and negative ones count from
    // the end, so -1 is the last. The valid range is -length to length - 1. For an empty text it
    // holds nothing, so the argument itself comes back.
    const int64_t a = index > 0 ? index - 1 : index;
    if (a < -length || a >= length) {
        g_DebugOutput.Output("string_delete :: index is not within the string bounds.\n");
        SetResultToArgument(result, argc, args, 0, t.begin);
        return;
    }
    const int64_t s = a >= 0 ? std::min(a, length - 1) : std::max<int64_t>(a + length, 0);
    int64_t first, m;
    // A negative count deletes backward, the character at s included. "abcdef" with index 4 and
    // count -2: s is 3, m is 2, first is 2, so "cd" goes and "abef" remains. With index -2 and
    // count 5, s is 4, m is cut to 2 and "abcd" remains.
    if (count >= 0) {
        m = std::min(count, length - s);
        first = s;
    } else {
        m = std::min(-count, s + 1);
        first = s - m + 1;
    }
    const char* cut = StepN(t.begin, t.end, first, nullptr);
    const char* rest = StepN(cut, t.end, m, nullptr);
    const uint64_t head = static_cast<uint64_t>(cut - t.begin);
    const uint64_t tail = static_cast<uint64_t>(t.end - rest);
    char* text = NewResultText(result, head + tail);
    if (text == nullptr) return;
    memcpy(text, t.begin, head);
    memcpy(text + head, rest, tail);
}

void F_StringInsert(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text sub = ArgText(argc, args, 0);
    const Text t = ArgText(argc, args, 1);
    const int64_t index = Arg_GetInt32(argc, args, 2);
    // Indexes of 1 and below insert in front, and indexes beyond the end append. Inserting "X" at
    // 2 in "ab" gives "aXb".
    const char* at = StepN(t.begin, t.end, std::max<int64_t>(index - 1, 0), nullptr);
    const uint64_t head = static_cast<uint64_t>(at - t.begin);
    const uint64_t tail = static_cast<uint64_t>(t.end - at);
    // Two texts of up to 2^31 bytes each: the sum is taken in 64 bits and
    // NewResultText refuses what a record cannot hold.
    char* text = NewResultText(result, head + sub.Size() + tail);
    if (text == nullptr) return;
    memcpy(text, t.begin, head);
    memcpy(text + head, sub.begin, sub.Size());
    memcpy(text + head + sub.Size(), at, tail);
}

void F_StringLower(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    MapCase(result, argc, args, false);
}

void F_StringUpper(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    MapCase(result, argc, args, true);
}

void F_StringRepeat(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text t = ArgText(argc, args, 0);
    const int64_t count = Arg_GetInt32(argc, args, 1);
    if (count <= 0 || t.Size() == 0) {
        SetResultBytes(result, "", 0);
        return;
    }
    // Below 2^31 x 2^31: the product cannot overflow 64 bits.
    const uint64_t total = t.Size() * static_cast<uint64_t>(count);
    // A total above what a record holds is refused here, before the copy loop runs.
    char* text = NewResultText(result, total);
    if (text == nullptr) return;
    for (int64_t i = 0; i < count; ++i) memcpy(text + static_cast<uint64_t>(i) * t.Size(), t.begin, t.Size());
}

void F_StringLetters(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Filter(result, argc, args, IsAlpha);
}

void F_StringDigits(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Filter(result, argc, args, IsDigit);
}

void F_StringLettersDigits(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Filter(result, argc, args, IsAlnum);
}

void F_StringReplace(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Replace(result, argc, args, false);
}

void F_StringReplaceAll(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Replace(result, argc, args, true);
}

void F_StringCount(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text sub = ArgText(argc, args, 0);
    const Text t = ArgText(argc, args, 1);
    const int64_t n = static_cast<int64_t>(sub.Size());
    int64_t found = 0;
    // The scan moves one character even after a match, so overlapping matches count: "aa" occurs 3
    // times in "aaaa". An empty search text matches at each character, so "abc" gives 3.
    for (const char* p = t.begin; p < t.end && t.end - p >= n; p = Step(p, t.end))
        if (memcmp(p, sub.begin, static_cast<size_t>(n)) == 0) ++found;
    RValue_SetReal(&result, static_cast<double>(found));
}

void F_StringHashToNewline(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text t = ArgText(argc, args, 0);
    // Every byte becomes at most two.
    char* out = static_cast<char*>(QV_ALLOC_NOCLEAR(t.Size() * 2 + 1));
    if (out == nullptr) {
        SetResultRecord(result, nullptr);
        return;
    }
    char* o = out;
    bool afterBackslash = false;
    for (const char* p = t.begin; p < t.end;) {
        const char* next = Step(p, t.end);
        if (*p == '#' && next == p + 1) {
            // After a backslash the # replaces the backslash already written at o[-1], so two
            // input bytes become one. That byte exists, because the flag is set only when a
            // backslash has just been copied.
            if (afterBackslash) {
                o[-1] = '#';
            } else {
                *o++ = '\r';
                *o++ = '\n';
            }
            afterBackslash = false;
        } else {
            // Looks at the current character alone. Two backslashes and a # therefore give one
            // backslash and a #, the second backslash being the one replaced.
            afterBackslash = *p == '\\' && next == p + 1;
            memcpy(o, p, static_cast<size_t>(next - p));
            o += next - p;
        }
        p = next;
    }
    SetResultBytes(result, out, static_cast<uint64_t>(o - out));
    QV_FREE(out);
}

void F_StringTrimStart(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Trim(result, argc, args, TRIM_START, "string_trim_start:: function expects either 1 or 2 arguments",
         "string_trim_start");
}

void F_StringTrimEnd(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Trim(result, argc, args, TRIM_END, "string_trim_end :: function expects either 1 or 2 arguments",
         "string_trim_end");
}

void F_StringTrim(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Trim(result, argc, args, TRIM_BOTH, "string_trim :: function expects either 1 or 2 arguments", "string_trim");
}

void F_StringStartsWith(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text t = ArgText(argc, args, 0);
    const Text prefix = ArgText(argc, args, 1);
    // The size test comes first and keeps memcmp inside the text. An empty prefix gives true.
    RValue_SetBool(&result, prefix.Size() <= t.Size() && memcmp(t.begin, prefix.begin, prefix.Size()) == 0);
}

void F_StringEndsWith(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text t = ArgText(argc, args, 0);
    const Text suffix = ArgText(argc, args, 1);
    // The size test also keeps t.end - suffix.Size() from falling before the start of the text.
    RValue_SetBool(&result,
                   suffix.Size() <= t.Size() && memcmp(t.end - suffix.Size(), suffix.begin, suffix.Size()) == 0);
}

void F_StringJoin(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc < 2) {
        SetResultBytes(result, "", 0);
        return;
    }
    const Text delimiter = ArgText(argc, args, 0);
    StringBuilder b;
    bool ok = Put(b, "", 0);
    for (int32_t i = 1; ok && i < argc; ++i) {
        const char* text = Arg_GetString(argc, args, i);
        ok = Put(b, text, strlen(text));
        // The delimiter goes between values, not after the last one, and empty values keep their
        // place: joining "a", "" and "b" with a comma gives "a,,b".
        if (ok && i + 1 < argc) ok = Put(b, delimiter.begin, delimiter.Size());
    }
    SetResultFromBuilder(result, b, ok);
}

void F_StringConcat(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc <= 0) {
        VM_Error("string_concat :: needs at least 1 argument to operate on");
        return;
    }
    // A lone string shares its record. A lone value of another kind goes through the builder below
    // to get its text.
    if (argc == 1 && (args[0].kind & KIND_MASK) == VALUE_STRING) {
        RValue_SetStringRecord(&result, args[0].str);
        return;
    }
    StringBuilder b;
    bool ok = Put(b, "", 0);
    for (int32_t i = 0; ok && i < argc; ++i) {
        const char* text = Arg_GetString(argc, args, i);
        ok = Put(b, text, strlen(text));
    }
    SetResultFromBuilder(result, b, ok);
}

// ---------------------------------------------------------------------------
// Templates from arrays, splitting, slices

namespace {

// Borrowed bytes inside the text being split, which must live until FillWithPieces has copied
// them.
struct Piece {
    const char* p;
    uint64_t n;
};

// Fills `a` with new strings of the pieces. The storage is sized once and
// filled from the last element to the first.
void FillWithPieces(RefArray* a, const std::vector<Piece>& pieces)
{
    const int64_t count = static_cast<int64_t>(pieces.size());
    if (count == 0) return;
    if (count > INT32_MAX || !a->Resize(static_cast<int32_t>(count))) {
        MemoryManager::ReportAllocFailure(static_cast<uint64_t>(count) * sizeof(RValue));
        return;
    }
    for (int64_t i = count - 1; i >= 0; --i) {
        const Piece& piece = pieces[static_cast<size_t>(i)];
        RValue& slot = a->elements[i];
        // The slot is released and made undefined before its string is created, and the kind is
        // set last, so the slot does not claim to be a string before str is in place.
        RValue_Free(&slot);
        RValue_SetUndefined(&slot);
        slot.str = RefString_CreateN(piece.p, static_cast<int32_t>(piece.n));
        slot.kind = VALUE_STRING;
    }
}

// One element that is the text argument itself (a string shares its record).
void SingleElement(RefArray* a, int32_t argc, const RValue* args, const Text& t)
{
    if (argc > 0 && (args[0].kind & KIND_MASK) == VALUE_STRING) {
        a->SetElement(&args[0], nullptr, 0);
        return;
    }
    FillWithPieces(a, {Piece{t.begin, t.Size()}});
}

// The defaults stand for arguments left out. maxGiven tells a limit passed by the script from the
// default one.
struct SplitOptions {
    bool removeEmpty = false;
    double maxSplits = 2147483647.0;
    bool maxGiven = false;
};

SplitOptions ReadSplitOptions(int32_t argc, const RValue* args)
{
    SplitOptions o;
    if (argc > 2) o.removeEmpty = Arg_GetBool(argc, args, 2);
    if (argc > 3) {
        // The limit stays a double and is compared as it is: 1.5 allows two splits, since the
        // counts 0 and 1 are both below it.
        o.maxSplits = Arg_GetReal(argc, args, 3);
        o.maxGiven = true;
    }
    return o;
}

// Delimiter texts in array order; empty ones are left out (they would match
// everywhere without consuming anything).
struct Delimiters {
    std::vector<Text> list;
    // Index of the first delimiter whose bytes are at p, -1 when none is;
    // *anyFits tells whether some delimiter still fits before the end.
    int32_t Match(const char* p, const char* end, bool* anyFits) const
    {
        *anyFits = false;
        const uint64_t left = static_cast<uint64_t>(end - p);
        for (size_t i = 0; i < list.size(); ++i) {
            const Text& d = list[i];
            if (d.Size() > left) continue;
            *anyFits = true;
            // Comparing the first byte needs delimiters of at least one byte. Array order decides
            // between overlapping ones: with "a" listed before "ab", the text "ab" matches "a".
            if (*p == *d.begin && memcmp(p, d.begin, d.Size()) == 0) return static_cast<int32_t>(i);
        }
        return -1;
    }
};

// The split scan shared by string_split and string_split_ext.
void SplitText(const Text& t, const Delimiters& delims, const SplitOptions& o, std::vector<Piece>& pieces)
{
    const char* pieceStart = t.begin;
    const char* p = t.begin;
    double splits = 0;
    // Dropping an empty piece does not give its split back, since the loops raise the counter
    // themselves.
    const auto keep = [&](const char* from, const char* to) {
        if (to != from || !o.removeEmpty) pieces.push_back(Piece{from, static_cast<uint64_t>(to - from)});
    };
    if (delims.list.size() == 1) {
        // The common case without the list walk.
        const Text& d = delims.list[0];
        const int64_t dn = static_cast<int64_t>(d.Size());
        const char first = *d.begin;
        // Splitting "a,b,,c" at commas with a limit of 2 keeps "a" and "b", then stops, and the
        // closing keep adds ",c" as the last piece.
        while (splits < o.maxSplits && t.end - p >= dn) {
            if (*p == first && memcmp(p, d.begin, static_cast<size_t>(dn)) == 0) {
                keep(pieceStart, p);
                p += dn;
                pieceStart = p;
                splits += 1;
            } else {
                p = Step(p, t.end);
            }
        }
    } else {
        while (splits < o.maxSplits && p < t.end) {
            bool anyFits = false;
            const int32_t k = delims.Match(p, t.end, &anyFits);
            // When no delimiter fits in what is left, none fits further on either, so the scan can
            // end.
            if (!anyFits) break;
            if (k < 0) {
                p = Step(p, t.end);
                continue;
            }
            keep(pieceStart, p);
            p += delims.list[static_cast<size_t>(k)].Size();
            pieceStart = p;
            splits += 1;
        }
    }
    // The rest is a piece too, even when empty: "a," split at the comma gives "a" and "", and an
    // empty text gives one empty piece, unless empty pieces are to be removed.
    keep(pieceStart, t.end);
}

// A slice over a sequence of n elements: `count` elements from `start`,
// stepping by `step` (+1 or -1).
struct Slice {
    int64_t start = 0;
    int64_t step = 1;
    int64_t count = 0;
};

// The slice rule of the _ext builtins. False (bounds text written to the
// debug channel) when the offset lies outside the sequence and `check` is
// set.
bool MakeSlice(double offset, double length, int64_t n, bool check, const char* boundsText, Slice* out)
{
    const double N = static_cast<double>(n);
    // The offset is compared as given, before fractions are cut. For 5 elements, -5 and 4.9 pass,
    // while 5 and -5.1 are refused.
    if (check && (offset < -N || offset >= N)) {
        g_DebugOutput.Output("%s", boundsText);
        return false;
    }
    *out = Slice{};
    // With no elements there is no last one to clamp to; the slice keeps its count of 0.
    if (n == 0) return true;
    double s;
    if (offset >= 0)
        s = offset < N - 1 ? offset : N - 1;
    else
        s = offset + N > 0 ? offset + N : 0; // NaN lands here too: 0
    out->start = static_cast<int64_t>(s);
    double limit;
    // A negative length walks backward from start. For 5 elements, offset -2 and length -3 give
    // start 3, a limit of 4 and a count of 3: elements 3, 2 and 1.
    if (length >= 0) {
        limit = static_cast<double>(n - out->start);
    } else {
        out->step = -1;
        limit = static_cast<double>(out->start + 1);
        length = -length;
    }
    // The limit is applied in double, before the cast, because casting a double beyond the int64
    // range is undefined. Fractions are cut: 2.9 gives 2 and 0.5 gives 0.
    const double c = length < limit ? length : limit;
    out->count = c >= 1 ? static_cast<int64_t>(c) : 0;
    return true;
}

// Joins the texts of a slice of the array argument `arrayIndex`; the
// optional offset and length follow it. Shared by string_join_ext (with a
// delimiter) and string_concat_ext (without).
void JoinSlice(RValue& result, int32_t argc, RValue* args, int32_t arrayIndex, const Text* delimiter,
               const char* notArrayText, const char* boundsText)
{
    if (arrayIndex >= argc || (args[arrayIndex].kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("%s", notArrayText);
        return;
    }
    const RValue array = args[arrayIndex];
    const int64_t n = array.arr != nullptr ? array.arr->length : 0;
    const double offset = argc > arrayIndex + 1 ? Arg_GetReal(argc, args, arrayIndex + 1) : 0.0;
    // A missing length is read as n, which MakeSlice cuts to what lies from the offset on.
    const double length = argc > arrayIndex + 2 ? Arg_GetReal(argc, args, arrayIndex + 2) : static_cast<double>(n);
    Slice slice;
    // Offset 0 skips the bounds check, so an empty array gives an empty string without a message.
    // Another offset outside the array writes the message and leaves result as it was.
    if (!MakeSlice(offset, length, n, offset != 0, boundsText, &slice)) return;
    StringBuilder b;
    bool ok = Put(b, "", 0);
    int64_t index = slice.start;
    for (int64_t k = 0; ok && k < slice.count; ++k, index += slice.step) {
        // The record is looked at afresh: a struct's text form may run
        // script code that changes the array.
        const RefArray* a = array.arr;
        // If the array has shrunk to index or less, the element reads as empty text, and its
        // delimiter is still written.
        const char* text = index < a->length ? Arg_GetString(a->length, a->elements, static_cast<int32_t>(index)) : "";
        ok = Put(b, text, strlen(text));
        if (ok && delimiter != nullptr && k + 1 < slice.count) ok = Put(b, delimiter->begin, delimiter->Size());
    }
    SetResultFromBuilder(result, b, ok);
}

} // namespace

// Works in two passes. The first holds each element and turns it into a string, which may run
// script code; the second collects the text pointers once the strings no longer change. The
// pointers are good as long as this object lives.
ArrayTexts::ArrayTexts(const RValue* array, int32_t count)
{
    const int32_t n = count > 0 ? count : 0;
    // Sized once, so references into the vector stay valid. The entries are made undefined at the
    // start, so the destructor can free them even if the loop below stops early.
    m_values.resize(static_cast<size_t>(n));
    for (RValue& v : m_values) RValue_SetUndefined(&v);
    for (int32_t i = 0; i < n; ++i) {
        // The array is read again on each turn, because the text form run in the turn before may
        // have shortened or replaced it. Entries not reached give empty texts.
        const RefArray* a = (array->kind & KIND_MASK) == VALUE_ARRAY ? array->arr : nullptr;
        if (a == nullptr || i >= a->length) break;
        RValue& held = m_values[static_cast<size_t>(i)];
        RValue_Copy(&held, &a->elements[i]);
        if ((held.kind & KIND_MASK) != VALUE_STRING) {
            // The element is held (counted) while its text form runs.
            const char* text = Arg_GetString(1, &held, 0);
            RValue_SetString(&held, text);
        }
    }
    m_texts.reserve(m_values.size());
    for (const RValue& v : m_values) {
        const char* text = (v.kind & KIND_MASK) == VALUE_STRING ? RValue_StringText(&v) : nullptr;
        m_texts.push_back(text != nullptr ? text : "");
    }
}

ArrayTexts::~ArrayTexts()
{
    for (RValue& v : m_values) RValue_Free(&v);
}

void F_StringExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc < 1 || (args[0].kind & KIND_MASK) != VALUE_STRING) {
        VM_Error("string_ext :: argument 0 is not a string");
        return;
    }
    if (argc < 2 || (args[1].kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("string_ext :: argument 1 is not an array");
        return;
    }
    const char* templ = Arg_GetString(argc, args, 0);
    // For an empty array the count is 0, so the template is copied with its doubled braces kept.
    const ArrayTexts texts(&args[1], args[1].arr != nullptr ? args[1].arr->length : 0);
    StringBuilder b;
    const bool ok = String_FormatPlaceholders(b, templ, texts.Texts(), texts.Count(), true);
    SetResultFromBuilder(result, b, ok);
}

void F_StringSplit(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text t = ArgText(argc, args, 0);
    const Text d = ArgText(argc, args, 1);
    const SplitOptions o = ReadSplitOptions(argc, args);
    RefArray* a = Array_NewResult(result, 0);
    if (a == nullptr) return;
    // The negated comparison also catches a NaN limit. In these cases the text comes back whole as
    // one element, even when it is empty and empty pieces are to be removed.
    if ((o.maxGiven && !(o.maxSplits > 0)) || d.Size() == 0) {
        SingleElement(a, argc, args, t);
        return;
    }
    Delimiters delims;
    delims.list.push_back(d);
    std::vector<Piece> pieces;
    SplitText(t, delims, o, pieces);
    FillWithPieces(a, pieces);
}

void F_StringSplitExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The result array is made before the arguments are checked, so when the error call returns,
    // the script gets an empty array.
    RefArray* a = Array_NewResult(result, 0);
    if (a == nullptr) return;
    if (argc < 2 || (args[1].kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("string_split_ext :: argument 1 is not an array");
        return;
    }
    const Text t = ArgText(argc, args, 0);
    const SplitOptions o = ReadSplitOptions(argc, args);
    if (o.maxGiven && !(o.maxSplits > 0)) {
        SingleElement(a, argc, args, t);
        return;
    }
    Delimiters delims;
    // The delimiter ranges point into these texts, so they must live until SplitText is done.
    const ArrayTexts texts(&args[1], args[1].arr != nullptr ? args[1].arr->length : 0);
    for (int32_t i = 0; i < texts.Count(); ++i) {
        const char* d = texts.Texts()[i];
        if (d[0] != 0) delims.list.push_back(Text{d, d + strlen(d)});
    }
    std::vector<Piece> pieces;
    if (delims.list.empty())
        pieces.push_back(Piece{t.begin, t.Size()});
    else
        SplitText(t, delims, o, pieces);
    FillWithPieces(a, pieces);
}

void F_StringJoinExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const Text delimiter = ArgText(argc, args, 0);
    // The delimiter comes first, so the array is argument 1, with offset and length as arguments 2
    // and 3. Elements a, b, c, d with offset -1 and length -2 give d, the delimiter and c.
    JoinSlice(result, argc, args, 1, &delimiter, "string_join_ext :: argument 1 is not an array",
              "string_join_ext :: index is not within the array bounds.\n");
}

void F_StringConcatExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The array comes first here, so offset and length are arguments 1 and 2; a null delimiter
    // joins the texts directly.
    JoinSlice(result, argc, args, 0, nullptr, "string_concat_ext :: argument 0 is not an array",
              "string_concat_ext :: index is not within the array bounds.\n");
}

void F_StringForeach(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    if (RValue_HoldsReference(result.kind)) RValue_Free(&result);
    RValue_SetUndefined(&result);
    // A private copy: the callbacks may release the argument's string.
    const Text arg = ArgText(argc, args, 0);
    const std::string text(arg.begin, arg.Size());
    const RValue* callable = Arg_GetCallable(argc, args, 1, self, other);
    if (callable == nullptr) return;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const int64_t n = CountCodePoints(begin, end);
    double pos = argc > 2 ? Arg_GetReal(argc, args, 2) : 1.0;
    // Positive positions become 0-based. 0 and negative ones go on unchanged, so 0 means the first
    // character and -1 the last.
    if (pos > 0) pos -= 1;
    const double length = argc > 3 ? Arg_GetReal(argc, args, 3) : static_cast<double>(n);
    Slice slice;
    if (!MakeSlice(pos, length, n, true, "string_foreach :: index is not within the string bounds.\n", &slice))
        return;
    if (slice.count == 0) return;
    // Byte offsets of the visited code points, in visiting order. Going
    // backwards they are recorded on the way to the start, so no step has
    // to decode backwards over malformed text.
    std::vector<uint32_t> offsets(static_cast<size_t>(slice.count) + 1);
    // There is one more offset than visits, so entries i and i + 1 bound a character. For "abcde"
    // with position 4 and length -3, start is 3 and first is 1. The offsets are 1, 2, 3 and 4, and
    // the visits read them from the back as d, c, b with positions 4, 3, 2.
    const int64_t first = slice.step > 0 ? slice.start : slice.start - slice.count + 1;
    const char* p = StepN(begin, end, first, nullptr);
    for (int64_t k = 0; k <= slice.count; ++k) {
        offsets[static_cast<size_t>(k)] = static_cast<uint32_t>(p - begin);
        // At the end of the text p stays put, and the last offset is then the text's size.
        if (p < end) p = Step(p, end);
    }
    for (int64_t k = 0; k < slice.count; ++k) {
        const int64_t i = slice.step > 0 ? k : slice.count - 1 - k; // index into offsets
        const uint32_t from = offsets[static_cast<size_t>(i)];
        const uint32_t to = offsets[static_cast<size_t>(i) + 1];
        // Released however the call ends.
        struct Args {
            RValue v[2];
            // Only the string needs releasing; the second value is a number and holds no
            // reference.
            ~Args() { RValue_Free(&v[0]); }
        } callArgs;
        RValue_SetUndefined(&callArgs.v[0]);
        callArgs.v[0].str = RefString_CreateN(begin + from, static_cast<int32_t>(to - from));
        callArgs.v[0].kind = VALUE_STRING;
        // The position in the whole text, counted from 1, not the number of the visit.
        RValue_SetReal(&callArgs.v[1], static_cast<double>(first + i + 1));
        RValue ignored = RValue_MakeUndefined();
        const bool goOn = Builtin_CallCallback(callable, self, other, 2, callArgs.v, &ignored);
        // The callback's own result is released before the loop stops or goes on; a false goOn
        // ends the visits.
        RValue_Free(&ignored);
        if (!goOn) return;
    }
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// The last field is the argument count passed to Function_Add. The functions listed with -1 read
// argc themselves and work with differing numbers of arguments.
const BuiltinFunction kConversionBuiltins[] = {
    {"string", F_String, -1},
    {"@@string@@", F_StringInternal, -1},
};

const BuiltinFunction kCharacterBuiltins[] = {
    {"string_format", F_StringFormat, 3},
    {"chr", F_Chr, 1},
    {"ansi_char", F_AnsiChar, 1},
    {"ord", F_Ord, 1},
    {"string_length", F_StringLength, 1},
    {"string_pos", F_StringPos, 2},
    {"string_pos_ext", F_StringPosExt, 3},
    {"string_last_pos", F_StringLastPos, 2},
    {"string_last_pos_ext", F_StringLastPosExt, 3},
    {"string_copy", F_StringCopy, 3},
    {"string_char_at", F_StringCharAt, 2},
    {"string_ord_at", F_StringOrdAt, 2},
    {"string_byte_length", F_StringByteLength, 1},
    {"string_byte_at", F_StringByteAt, 2},
    {"string_set_byte_at", F_StringSetByteAt, 3},
    {"string_delete", F_StringDelete, 3},
    {"string_insert", F_StringInsert, 3},
    {"string_lower", F_StringLower, 1},
    {"string_upper", F_StringUpper, 1},
    {"string_repeat", F_StringRepeat, 2},
    {"string_letters", F_StringLetters, 1},
    {"string_digits", F_StringDigits, 1},
    {"string_lettersdigits", F_StringLettersDigits, 1},
    {"string_replace", F_StringReplace, 3},
    {"string_replace_all", F_StringReplaceAll, 3},
    {"string_count", F_StringCount, 2},
    {"string_hash_to_newline", F_StringHashToNewline, 1},
    {"string_ext", F_StringExt, 2},
};

const BuiltinFunction kTrimBuiltins[] = {
    {"string_trim_start", F_StringTrimStart, 1},
    {"string_trim_end", F_StringTrimEnd, 1},
    {"string_trim", F_StringTrim, 1},
    {"string_starts_with", F_StringStartsWith, 2},
    {"string_ends_with", F_StringEndsWith, 2},
    {"string_split", F_StringSplit, -1},
    {"string_split_ext", F_StringSplitExt, -1},
};

const BuiltinFunction kJoinBuiltins[] = {
    {"string_join", F_StringJoin, -1},
    {"string_join_ext", F_StringJoinExt, -1},
};

const BuiltinFunction kConcatBuiltins[] = {
    {"string_concat", F_StringConcat, -1},
    {"string_concat_ext", F_StringConcatExt, -1},
    {"string_foreach", F_StringForeach, -1},
};

// Taking the table by reference to an array lets the compiler deduce its length, so a new row
// needs no count to be changed.
template <size_t N>
void RegisterAll(const BuiltinFunction (&table)[N])
{
    for (const BuiltinFunction& f : table) Function_Add(f.name, f.impl, f.argCount);
}

} // namespace

// These five calls match the five tables one to one. A builtin added to a table becomes known to
// scripts only when that table's call runs.
void StringBuiltins_RegisterConversion() { RegisterAll(kConversionBuiltins); }
void StringBuiltins_RegisterCharacters() { RegisterAll(kCharacterBuiltins); }
void StringBuiltins_RegisterTrim() { RegisterAll(kTrimBuiltins); }
void StringBuiltins_RegisterJoin() { RegisterAll(kJoinBuiltins); }
void StringBuiltins_RegisterConcat() { RegisterAll(kConcatBuiltins); }
