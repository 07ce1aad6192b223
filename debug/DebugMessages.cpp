/*
 * Turns script values into lines on the main output. Both script functions check their arguments,
 * gather replacement texts and expand a template, then join the path plain values take:
 * DebugOutput_PrintValue gets the text of the value and PrintText writes it, splitting long text.
 * When expansion fails, nothing is printed.
 */
#include "debug/DebugMessages.h"

#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "Platform/StringBuilder.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"
#include "vm/RValueConvert.h"
#include "vm/StringBuiltins.h"

namespace {

constexpr size_t kPieceLimit = 1024;
constexpr size_t kPiece = 1023;

void PrintText(const char* text)
{
    size_t len = strlen(text);
    if (len <= kPieceLimit) {
        g_MainOutput.Output("%s\n", text);
        return;
    }
    // Subtracting 1 keeps the tail non-empty: 2046 characters give one full piece and a tail of
    // 1023, where 2046 / 1023 would give two pieces and an empty tail. 1025 characters split into
    // 1023 and 2.
    const size_t pieces = (len - 1) / kPiece;
    char piece[kPiece + 1];
    for (size_t i = 0; i < pieces; ++i) {
        memcpy(piece, text + i * kPiece, kPiece);
        piece[kPiece] = '\0';
        g_MainOutput.Output("%s", piece);
    }
    g_MainOutput.Output("%s\n", text + pieces * kPiece);
}

// Expands the template with the argument texts and prints the result.
void PrintFormatted(const char* templ, const std::vector<const char*>& texts)
{
    StringBuilder out;
    if (!String_FormatPlaceholders(out, templ, texts.data(), static_cast<int32_t>(texts.size()), true)) return;
    RValue message;
    RValue_SetUndefined(&message);
    RValue_SetString(&message, out.m_text ? out.m_text : "");
    DebugOutput_PrintValue(&message);
    RValue_Clear(&message);
}

} // namespace

void DebugOutput_PrintValue(const RValue* value)
{
    if (RValue_GetKind(value) == VALUE_STRING) {
        const char* text = RValue_StringText(value);
        PrintText(text ? text : "");
        return;
    }
    size_t capacity = 256;
    char* start = static_cast<char*>(QV_ALLOC(capacity));
    if (!start) return;
    char* position = start;
    // The buffer and its capacity go in by address so the conversion can replace them; afterwards
    // start is the pointer to print and free.
    RValue_ToString(&position, &start, &capacity, value);
    PrintText(start);
    QV_FREE(start);
}

void F_ShowDebugMessage(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc <= 0) return;
    // A first argument that is not a string cannot be a template, so it is printed alone and the
    // rest are ignored: (5, "a") prints just 5.
    if (argc == 1 || RValue_GetKind(&args[0]) != VALUE_STRING) {
        DebugOutput_PrintValue(&args[0]);
        return;
    }
    std::vector<const char*> texts;
    texts.reserve(static_cast<size_t>(argc - 1));
    for (int32_t i = 1; i < argc; ++i) texts.push_back(Arg_GetString(argc, args, i));
    const char* templ = RValue_StringText(&args[0]);
    PrintFormatted(templ ? templ : "", texts);
}

void F_ShowDebugMessageExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc < 1 || RValue_GetKind(&args[0]) != VALUE_STRING) {
        VM_Error("show_debug_message_ext :: argument 0 is not a string");
        return;
    }
    if (argc < 2 || RValue_GetKind(&args[1]) != VALUE_ARRAY) {
        VM_Error("show_debug_message_ext :: argument 1 is not an array");
        return;
    }
    // A null array counts as empty, so the template is still expanded, with no texts.
    const ArrayTexts texts(&args[1], args[1].arr != nullptr ? args[1].arr->length : 0);
    const char* templ = RValue_StringText(&args[0]);
    PrintFormatted(templ ? templ : "", std::vector<const char*>(texts.Texts(), texts.Texts() + texts.Count()));
}

void DebugMessages_Register()
{
    Function_Add("show_debug_message", F_ShowDebugMessage, -1);
    Function_Add("show_debug_message_ext", F_ShowDebugMessageExt, 2);
}
