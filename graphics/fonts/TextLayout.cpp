/*
 * Turns UTF-8 text into code points, cuts them into lines and measures the result with the current
 * font. Both splitters decode into a StringList's buffer and end each line by writing a 0 over a
 * space or break, so a line is just a start index into that buffer. Text_SplitLines leaves
 * positions at 0 for Text_Width and Text_Height, while Text_SplitLinesExt also computes widths,
 * offsets and justification gaps. Glyph data comes from g_CurrentFontPtr, so the wanted font has
 * to be selected before a call; the measuring functions at the end do that themselves.
 */
#include "graphics/fonts/TextLayout.h"

#include <algorithm>
#include <cmath>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/fonts/Font.h"
#include "vm/CallStack.h"

namespace {

bool IsBreak(uint32_t c) { return c == '\r' || c == '\n'; }

// A float cut to an integer: NaN and anything below the range give INT32_MIN.
int32_t ClampToInt(float v)
{
    // Written as a negated comparison so that NaN, for which every comparison is false, takes this
    // return too.
    if (!(v > -2147483648.0f)) return INT32_MIN;
    return v >= 2147483647.0f ? INT32_MAX : int32_t(v);
}

} // namespace

// A float cut to an integer for a width or height: NaN gives 0, values past
// the range saturate.
int32_t Text_SaturateInt(float v)
{
    if (!(v == v)) return 0;
    if (v <= -2147483648.0f) return INT32_MIN;
    // As a float the limit rounds up to 2147483648, so whatever reaches the cast fits in 32 bits.
    return v >= 2147483647.0f ? INT32_MAX : int32_t(v);
}

void StringList::Clear()
{
    buffer.clear();
    lines.clear();
}

void StringList::AddLine(uint32_t start, float x, float y, float gap, float width, int32_t words)
{
    TextLine l;
    l.start = start;
    l.x = x;
    l.y = y;
    l.gap = gap;
    l.width = width;
    l.words = words;
    lines.push_back(l);
}

// A 0 counts as whitespace here. The no-break spaces U+00A0, U+2007 and U+202F do not, so
// Text_SplitLines does not wrap at them.
bool Text_IsWhitespace(uint32_t c)
{
    if (c == 0 || (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0x1680 || c == 0x180E) return true;
    if (c >= 0x2000 && c <= 0x200D) return c != 0x2007;
    return c == 0x2028 || c == 0x2029 || c == 0x205F || c == 0x3000;
}

// Decodes without validating: the lead byte alone decides how many bytes follow, and each adds its
// low six bits. E2 82 AC starts with 2, becomes 130 and then 8364, which is U+20AC. Null gives an
// empty vector. No terminator is appended; the splitters push their own 0.
std::vector<uint32_t> Text_DecodeUTF8(const char* text)
{
    std::vector<uint32_t> out;
    if (text == nullptr) return out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    while (*p != 0) {
        const uint32_t b = *p;
        int extra;
        uint32_t c;
        if (b < 0x80) {
            extra = 0;
            c = b;
        } else if (b >= 0xF0 && b <= 0xF7) {
            extra = 3;
            c = b & 7;
        } else if (b & 0x20) {
            extra = 2;
            c = b & 0x0F;
        } else {
            extra = 1;
            c = b & 0x1F;
        }
        ++p;
        // Continuation bytes are taken as they come, but never the terminator.
        for (int i = 0; i < extra; ++i) {
            if (*p == 0) return out;
            c = c << 6 | (*p & 0x3Fu);
            ++p;
        }
        out.push_back(c);
    }
    return out;
}

// Measures a 0-terminated line, cutting the running width to an integer after each glyph and again
// after adding the spacing; the last glyph gets no spacing. With scaleX 1.5, two glyphs of shift 5
// without kerning and spacing 1, the width goes 7.5, 7, 8, 15.5 and ends as 15.
int32_t CFont::TextWidth(const uint32_t* line, float spacing)
{
    if (line == nullptr || line[0] == 0) return 0;
    int32_t previous = -1;
    float width = 0.0f;
    for (const uint32_t* p = line; *p != 0; ++p) {
        const FontGlyph* g = GetGlyph(*p, false);
        const float advance = g != nullptr ? float(g->shift + g->Kerning(previous)) : 0.0f;
        // Kerning looks at the glyph that was really found, so a code point without a glyph leaves
        // the previous one in place.
        if (g != nullptr) previous = g->ch;
        width = advance * scaleX + width;
        if (p[1] == 0) return Text_SaturateInt(width);
        width = float(Text_SaturateInt(float(Text_SaturateInt(width)) + spacing));
    }
    return Text_SaturateInt(width);
}

// Unlike CFont::TextWidth this keeps fractions. Whether spacing follows the last code point
// depends on the buffer, not on count: two glyphs of 10 with spacing 2 give 24 when a space comes
// next and 22 when a 0 does. The element at text[count] must therefore be readable.
float Font_TextWidthCount(const uint32_t* text, int32_t count, float spacing)
{
    CFont* f = g_CurrentFontPtr;
    if (f == nullptr || text == nullptr) return 0.0f;
    int32_t previous = -1;
    float width = 0.0f;
    for (int32_t i = 0; i < count && text[i] != 0; ++i) {
        const FontGlyph* g = f->GetGlyph(text[i], false);
        if (g != nullptr) {
            width += float(g->shift + g->Kerning(previous)) * f->scaleX;
            previous = g->ch;
        }
        if (text[i + 1] != 0) width += spacing;
    }
    return width;
}

// Counts how many code points fit in maxWidth, with spacing charged after each one, the last
// included. Glyphs of 10 with spacing 2 and a limit of 25 add up to 12, 24, 36, so the answer is 2
// and *width is 24.
int32_t Text_FitCount(const uint32_t* text, int32_t count, int32_t maxWidth, int32_t spacing, float* width)
{
    CFont* f = g_CurrentFontPtr;
    float sum = 0.0f;
    int32_t previous = -1;
    int32_t n = 0;
    for (; n < count && text[n] != 0; ++n) {
        const FontGlyph* g = f != nullptr ? f->GetGlyph(text[n], false) : nullptr;
        const float w = g != nullptr ? float(g->shift + g->Kerning(previous)) * f->scaleX + float(spacing) : float(spacing);
        // The first code point is taken even when it is too wide, so that a caller cutting a word
        // into pieces moves forward.
        if (n > 0 && sum + w > float(maxWidth)) break;
        sum += w;
        if (g != nullptr) previous = g->ch;
    }
    if (width != nullptr) *width = sum;
    return n;
}

// Cuts at line breaks and, when width is not negative, also at whitespace where the next character
// would pass the width. Null text returns before the list is cleared. A break at the very end of
// the text adds no empty line after it.
void Text_SplitLines(const char* text, int32_t width, StringList* list)
{
    if (text == nullptr) return;
    list->Clear();
    CFont* f = g_CurrentFontPtr;
    const int32_t W = width < 0 ? 10000000 : width;
    std::vector<uint32_t>& b = list->buffer;
    b = Text_DecodeUTF8(text);
    const size_t n = b.size();
    b.push_back(0);
    if (n == 0) return;
    size_t pos = 0;
    uint32_t lastBreak = 0; // the break character that ended the previous line
    while (pos < n) {
        // The second of a CR LF or LF CR pair ends no line.
        if (lastBreak != 0 && IsBreak(b[pos]) && b[pos] != lastBreak) {
            // Forgetting the break here makes a second pair count afresh: in CR LF CR LF the
            // second CR ends an empty line.
            lastBreak = 0;
            ++pos;
            continue;
        }
        lastBreak = 0;
        const size_t start = pos;
        if (width < 0) {
            size_t e = pos;
            while (e < n && !IsBreak(b[e])) ++e;
            if (e < n) lastBreak = b[e];
            b[e] = 0;
            list->AddLine(uint32_t(start), 0, 0, 0, 0, 0);
            pos = e + 1;
            continue;
        }
        int64_t w = 0;
        int32_t previous = -1;
        size_t i = pos;
        // Leading spaces use up width but stay part of the line, since start does not move.
        while (i < n && b[i] == ' ' && w < W) {
            w += f != nullptr ? f->GetKernedAdvance(previous, ' ') : 0;
            previous = ' ';
            ++i;
        }
        previous = -1;
        while (i < n && w < W && !IsBreak(b[i])) {
            w += f != nullptr ? f->GetKernedAdvance(previous, b[i]) : 0;
            previous = int32_t(b[i]);
            ++i;
        }
        // The loops stop only once the width is reached, so the last character may have gone past
        // it. With advances of 10 and a width of 25 they stop at 30 and one character is given
        // back; with a width of 30 the fit is exact and nothing is.
        if (w > W) --i;
        if (i < n && IsBreak(b[i])) {
            lastBreak = b[i];
            b[i] = 0;
            list->AddLine(uint32_t(start), 0, 0, 0, 0, 0);
            pos = i + 1;
            continue;
        }
        // Not even one character fits, as with width 0. Going on would never advance pos, so the
        // split ends here with the lines found so far.
        if (i == start) {
            char* stack = VM_GetCallStackText();
            g_MainOutput.Output("string \"%s\" with width %d - unable to fit\ncallstack - %s\n", text, W,
                                stack != nullptr ? stack : "");
            QV_FREE(stack);
            return;
        }
        // The cut fell inside a word. Go back to the whitespace before it, or, if the word began
        // the line, forward to its end, so that a word too long for the width overflows instead of
        // being split.
        if (i < n && !Text_IsWhitespace(b[i])) {
            size_t j = i;
            while (j > start && !Text_IsWhitespace(b[j])) --j;
            if (j > start) {
                i = j;
            } else {
                while (i < n && !Text_IsWhitespace(b[i])) ++i;
            }
        }
        // Read before the 0 is written over it, since a line break found here must still reach
        // lastBreak.
        const uint32_t stopChar = i < n ? b[i] : 0;
        size_t e = i;
        while (e > start && Text_IsWhitespace(b[e - 1])) --e;
        if (e == start) e = i; // whitespace only: kept
        b[e] = 0;
        if (i < n) b[i] = 0;
        list->AddLine(uint32_t(start), 0, 0, 0, 0, 0);
        if (IsBreak(stopChar)) lastBreak = stopChar;
        // The whitespace at the cut belongs to neither line. With room for 8 characters, "hello
        // world" stops at the r, goes back to index 5 and continues at 6.
        pos = i < n ? i + 1 : n;
    }
}

// Splits into paragraphs at line breaks, wraps each by words if asked, then aligns the lines once
// the block's size is known. Null text or no current font leaves an empty list and zero sizes.
// wrapMode 1 additionally cuts words wider than wrapWidth into pieces.
void Text_SplitLinesExt(const char* text, StringList* list, float wrapWidth, float boxHeight, uint32_t alignment,
                        bool wrap, int32_t wrapMode, float charSpacing, float lineSpacing, float paragraphSpacing,
                        float* widest, float* blockHeight)
{
    list->Clear();
    if (widest != nullptr) *widest = 0;
    if (blockHeight != nullptr) *blockHeight = 0;
    CFont* f = g_CurrentFontPtr;
    if (text == nullptr || f == nullptr) return;
    std::vector<uint32_t>& b = list->buffer;
    b = Text_DecodeUTF8(text);
    size_t n = b.size();
    b.push_back(0);
    // Room for one inserted 0 per code point plus the terminator, so that cutting long words need
    // not reallocate.
    if (wrap && wrapMode == 1) b.reserve(2 * n + 1);

    const float H = float(f->lineHeight);
    const FontGlyph* space = f->GetGlyph(' ', false);
    const float spaceShift = space != nullptr ? float(space->shift) * f->scaleX : 0.0f;
    const float spaceAdvance = spaceShift + charSpacing;
    float y = 0.0f;

    size_t pos = 0;
    while (pos < n) {
        size_t end = pos;
        while (end < n && !IsBreak(b[end])) ++end;
        size_t next = end + 1;
        if (end < n && next < n && IsBreak(b[next]) && b[next] != b[end]) {
            b[next] = 0;
            ++next;
        }
        b[end] = 0;
        const bool lastParagraph = next >= n;
        const size_t linesBefore = list->lines.size();

        if (!wrap) {
            list->AddLine(uint32_t(pos), 0, y, 0, float(f->TextWidth(&b[pos], charSpacing)), 0);
            y += H + lineSpacing;
            if (lastParagraph) {
                list->lines.back().lastOfParagraph = true;
                y += paragraphSpacing;
            }
            pos = next;
            continue;
        }

        // Leading spaces go; runs of spaces between words become one.
        size_t p = pos;
        while (p < end && b[p] == ' ') ++p;
        // A blank paragraph takes up height but gets no TextLine, so the number of lines can't be
        // used to work out the height.
        if (p == end) {
            y += H + lineSpacing + paragraphSpacing;
            pos = next;
            continue;
        }
        size_t out = p;
        // Compacts in place: out never overtakes i, so nothing is overwritten before it is read.
        // The vacated tail is zeroed afterwards.
        for (size_t i = p; i < end; ++i) {
            if (b[i] == ' ' && out > p && b[out - 1] == ' ') continue;
            b[out++] = b[i];
        }
        for (size_t i = out; i < end; ++i) b[i] = 0;
        end = out;

        size_t lineStart = p;
        float lineWidth = 0.0f;
        int32_t lineWords = 0;
        auto closeLine = [&](size_t start, float width, int32_t words) {
            list->AddLine(uint32_t(start), 0, y, 0, width, words);
            y += H + lineSpacing;
        };
        size_t ws = p;
        while (ws < end) {
            size_t we = ws;
            while (we < end && b[we] != ' ') ++we;
            const float ww = Font_TextWidthCount(&b[ws], int32_t(we - ws), charSpacing);
            // The spacing after the space is left out of this test because ww already carries
            // spacing after its last glyph when another word follows. The stored lineWidth below
            // includes both.
            const float joined = lineWidth + ww + (lineWords > 0 ? spaceShift : 0.0f);
            if (joined <= wrapWidth) {
                if (lineWords == 0) lineStart = ws;
                lineWidth += ww + (lineWords > 0 ? spaceAdvance : 0.0f);
                ++lineWords;
            } else if (wrapMode == 1 && ww > wrapWidth) {
                if (lineWords > 0) {
                    b[ws - 1] = 0;
                    closeLine(lineStart, lineWidth, lineWords);
                    lineWords = 0;
                }
                size_t piece = ws;
                for (;;) {
                    float pw = 0.0f;
                    const int32_t remaining = int32_t(we - piece);
                    const int32_t cnt = Text_FitCount(&b[piece], remaining, ClampToInt(wrapWidth), ClampToInt(charSpacing), &pw);
                    // The rest of the word stays open as the current line, so following words can
                    // still join it.
                    if (cnt >= remaining) {
                        lineStart = piece;
                        lineWidth = Font_TextWidthCount(&b[piece], remaining, charSpacing);
                        lineWords = 1;
                        break;
                    }
                    // The inserted 0 ends the piece and shifts everything behind it by one, so
                    // every index past this point has to move along with it.
                    b.insert(b.begin() + ptrdiff_t(piece + size_t(cnt)), 0u);
                    ++we;
                    ++end;
                    ++next;
                    ++n;
                    closeLine(piece, Font_TextWidthCount(&b[piece], cnt, charSpacing), 1);
                    piece += size_t(cnt) + 1;
                }
            } else if (lineWords > 0) {
                b[ws - 1] = 0;
                closeLine(lineStart, lineWidth, lineWords);
                lineStart = ws;
                lineWidth = ww;
                lineWords = 1;
            } else {
                // A word too wide for an empty line gets a line of its own and overflows.
                // lineWords stays 0, so the next word starts afresh.
                b[we] = 0;
                closeLine(ws, ww, 1);
            }
            ws = we + 1;
        }
        if (lineWords > 0) {
            size_t e = lineStart;
            while (b[e] != 0) ++e;
            // Measured again now that the line ends at a 0, which drops the spacing after its last
            // glyph.
            closeLine(lineStart, Font_TextWidthCount(&b[lineStart], int32_t(e - lineStart), charSpacing), lineWords);
        }
        if (list->lines.size() > linesBefore) list->lines.back().lastOfParagraph = true;
        y += paragraphSpacing;
        pos = next;
    }

    // The last line and the last paragraph each added spacing that has nothing below it. Three
    // unwrapped lines of height 20 with line spacing 4 reach 72 and give a height of 68.
    const float height = y - lineSpacing - paragraphSpacing;
    float wide = 0.0f;
    for (const TextLine& l : list->lines) wide = std::max(wide, l.width);
    if (widest != nullptr) *widest = wide;
    // Empty text has no block (spaces-only paragraphs still count).
    if (blockHeight != nullptr) *blockHeight = y == 0.0f ? 0.0f : height;

    // The low byte is the horizontal mode and the bits above it the vertical one: 0x0102 is
    // centred vertically and right-aligned.
    const uint32_t valign = alignment >> 8, halign = alignment & 0xFF;
    if (wrap) {
        const float free = boxHeight - height;
        const float dy = valign == 1 ? free * 0.5f : (valign == 2 ? free : 0.0f);
        if (dy != 0.0f)
            for (TextLine& l : list->lines) l.y += dy;
    }
    const float reference = wrap ? wrapWidth : wide;
    for (TextLine& l : list->lines) {
        if (halign == 1) l.x = (reference - l.width) * 0.5f;
        else if (halign == 2) l.x = reference - l.width;
        else if (halign == 3 && !l.lastOfParagraph && l.words > 1) l.gap = (reference - l.width) / float(l.words - 1);
    }
}

int32_t Text_Width(const char* text, int32_t wrap)
{
    CFont* f = Font_SelectCurrent();
    StringList list;
    Text_SplitLines(text, wrap, &list);
    int32_t widest = 0;
    for (int32_t i = 0; i < list.Count(); ++i) widest = std::max(widest, f->TextWidth(list.Text(i), 0.0f));
    return widest;
}

int32_t Text_Height(const char* text, int32_t sep, int32_t wrap)
{
    CFont* f = Font_SelectCurrent();
    StringList list;
    Text_SplitLines(text, wrap, &list);
    const int32_t lh = Text_SaturateInt(float(f->lineHeight) * f->scaleY);
    if (sep < 0) sep = lh;
    if (list.Count() == 0) return 0;
    // The last line counts its own height and the others sep: height 20, sep 24 and 3 lines give
    // 68. The sum is 64-bit so that it can be saturated rather than wrap.
    const int64_t h = int64_t(lh) + int64_t(sep) * (list.Count() - 1);
    return h > INT32_MAX ? INT32_MAX : (h < INT32_MIN ? INT32_MIN : int32_t(h));
}

namespace {

// Makes the given font current, measures, then puts the earlier one back; a font that does not
// exist becomes -1 both times. Alignment and box height don't matter, as the lines are thrown away
// and only the sizes kept.
void Measure(const char* text, int32_t font, float wrapWidth, bool wrap, int32_t wrapMode, float charSpacing,
             float lineSpacing, float paragraphSpacing, float* width, float* height)
{
    const int32_t saved = g_CurrentFont;
    g_CurrentFont = Font_Exists(font) ? font : -1;
    Font_SelectCurrent();
    StringList list;
    float w = 0, h = 0;
    Text_SplitLinesExt(text, &list, wrapWidth, float(0x7FFFFFFF), 0, wrap, wrapMode, charSpacing, lineSpacing,
                       paragraphSpacing, &w, &h);
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    g_CurrentFont = Font_Exists(saved) ? saved : -1;
    Font_SelectCurrent();
}

} // namespace

void Text_MeasureWithFont(const char* text, int32_t font, float charSpacing, float lineSpacing,
                          float paragraphSpacing, float* width, float* height)
{
    Measure(text, font, float(0x7FFFFFFF), false, 0, charSpacing, lineSpacing, paragraphSpacing, width, height);
}

void Text_MeasureWithFontExt(const char* text, int32_t font, float wrapWidth, bool wrap, int32_t wrapMode,
                             float charSpacing, float lineSpacing, float paragraphSpacing, float* width,
                             float* height)
{
    Measure(text, font, wrapWidth, wrap, wrapMode, charSpacing, lineSpacing, paragraphSpacing, width, height);
}
