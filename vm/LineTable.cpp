#include "vm/LineTable.h"

#include "Platform/CHashMap.h"
#include "Platform/MemoryManager.h"
#include "Platform/UTF8.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Keyed by the text's address; the map compares the address as well as the
// stored hash, so two texts whose addresses share a hash keep their own
// tables.
using LineTableMap = CHashMap<const char*, LineTable*, CHashEngineObjectPolicy>;

LineTableMap* s_tables = nullptr; // made on first use, never emptied

char s_sourceLine[256 + 4]; // 255 bytes plus the rest of the last character

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int32_t ClampLine(int64_t n)
{
    return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN + 1, INT32_MAX - 1));
}

// Reads a "#line <file> <number>" directive at p (the text after a line
// feed). The file word runs to the next white space; the number follows the
// blanks after it on the same line (0 when there are no digits).
bool ReadDirective(const char* p, const char** fileName, int32_t* number)
{
    static constexpr char kDirective[] = "#line ";
    if (strncmp(p, kDirective, sizeof kDirective - 1) != 0) return false;
    p += sizeof kDirective - 1;
    while (IsBlank(*p)) ++p;
    const char* word = p;
    while (*p && !IsWhite(*p)) ++p;
    const size_t wordLength = static_cast<size_t>(p - word);
    char* copy = static_cast<char*>(QV_ALLOC_NOCLEAR(wordLength + 1));
    if (copy) {
        memcpy(copy, word, wordLength);
        copy[wordLength] = '\0';
    }
    while (IsBlank(*p)) ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int64_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (n < INT32_MAX) n = n * 10 + (*p - '0');
    *fileName = copy;
    *number = ClampLine(negative ? -n : n);
    return true;
}

LineTable* BuildLineTable(const char* text)
{
    int32_t feeds = 0;
    for (const char* p = text; *p;)
        if (UTF8_GetChar(p) == '\n') ++feeds;

    LineTable* table = static_cast<LineTable*>(QV_ALLOC(sizeof(LineTable)));
    if (!table) return nullptr;
    table->lineCount = feeds + 1;
    table->textLength = static_cast<int32_t>(strlen(text));
    table->entries = static_cast<LineTableEntry*>(
        QV_ALLOC(sizeof(LineTableEntry) * static_cast<uint64_t>(table->lineCount + 1)));
    if (!table->entries) {
        QV_FREE(table);
        return nullptr;
    }

    LineTableEntry* out = table->entries;
    *out++ = {0, 1, nullptr};
    int32_t line = 1;
    const char* file = nullptr;
    int32_t position = 0;
    for (const char* p = text; *p; ++position) {
        if (UTF8_GetChar(p) != '\n') continue;
        const char* directiveFile;
        int32_t number;
        if (ReadDirective(p, &directiveFile, &number)) {
            file = directiveFile;
            line = number - 1;
        }
        *out++ = {position, line + 1, file};
        ++line;
    }
    *out = {position, line, nullptr};
    return table;
}

} // namespace

const LineTable* Code_GetLineTable(const char* text)
{
    if (!text) return nullptr;
    if (!s_tables) {
        void* block = QV_ALLOC(sizeof(LineTableMap));
        if (!block) return nullptr;
        s_tables = new (block) LineTableMap();
    }
    if (LineTable** found = s_tables->FindValue(text)) return *found;
    LineTable* table = BuildLineTable(text);
    if (table) s_tables->Insert(text, table);
    return table;
}

int32_t Code_GetLineNumber(const CodeLinePair* record, const char* text, char** outName)
{
    if (!record) return -1;
    const LineTable* table = Code_GetLineTable(text);
    if (!table) return -1;
    const int32_t position = record->position;
    // Last line entry at or before the position; the sentinel closes the last.
    const LineTableEntry* begin = table->entries;
    const LineTableEntry* end = begin + table->lineCount + 1;
    const LineTableEntry* after = std::upper_bound(
        begin, end, position, [](int32_t pos, const LineTableEntry& e) { return pos < e.position; });
    if (after == begin || after == end) return -1;
    const LineTableEntry& entry = after[-1];
    if (outName && entry.fileName) *outName = MemoryManager::StrDup(entry.fileName);
    return entry.line;
}

const char* Code_GetSourceLine(const CodeLinePair* record, const char* text)
{
    if (!record || !text) return "<unknown source line>";
    const char* lineStart = text;
    const char* p = text;
    for (int32_t i = 0; i < record->position && *p; ++i)
        if (UTF8_GetChar(p) == '\n') lineStart = p;

    char* out = s_sourceLine;
    int written = 0;
    for (p = lineStart; *p && written < 255;) {
        const uint32_t cp = UTF8_GetChar(p);
        if (cp == '\n') break;
        written += UTF8_EncodeChar(out + written, cp);
    }
    out[written] = '\0';
    return s_sourceLine;
}
