// Source line tables: map a character position in a code entry's source
// text to a line number and file name, honouring "#line " directives. One
// table per source text, built on first use and cached by the text's
// address for the rest of the run. Main thread only.
#pragma once

#include <cstdint>

// One debug pair of a code entry's line record: the bytecode offset of an
// instruction and the character position of its source in the entry's text.
struct CodeLinePair {
    int32_t offset;
    int32_t position;
};

struct LineTableEntry {
    int32_t position;     // code points from the start of the text
    int32_t line;         // 1-based
    const char* fileName; // from the last "#line " directive, or null
};

struct LineTable {
    int32_t lineCount;       // line feeds + 1
    int32_t textLength;      // bytes
    LineTableEntry* entries; // lineCount entries sorted by position, then a sentinel
};

// The table of a source text, built and cached on the first request; null
// for a null text.
const LineTable* Code_GetLineTable(const char* text);

// 1-based line of the record's character position, or -1 (no record, no
// text, or a position outside the text). When `outName` is given and the
// line lies under a "#line " directive, it receives a new copy of the file
// name (free it with QV_FREE); otherwise it is left as it was.
int32_t Code_GetLineNumber(const CodeLinePair* record, const char* text, char** outName = nullptr);

// The text of the source line that holds the record's position (at most 255
// bytes, cut after the character that reaches them), in a buffer that the
// next call overwrites; "<unknown source line>" without a record or text.
const char* Code_GetSourceLine(const CodeLinePair* record, const char* text);
