// Extension records read from the EXTN chunk: extensions, their files and
// functions and their options, with the lookups by name and by id that the
// function resolution, method values and the extension builtins use. Scripts
// call an extension function as 500000 + its id. Loading and calling native
// libraries is not done yet: no function is bound natively, so both id
// tables hold -1 everywhere.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class ChunkView;

struct CExtensionFunction {
    CExtensionFunction() = default;
    CExtensionFunction(const CExtensionFunction&) = delete;
    CExtensionFunction& operator=(const CExtensionFunction&) = delete;
    virtual ~CExtensionFunction();

    char* name = nullptr;         // the name scripts use
    char* externalName = nullptr; // the name the native library exports
    int32_t callConvention = 0;   // 12: plain C
    int32_t id = 0;
    int32_t argCount = -1;
    int32_t argTypes[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}; // 1 string, else number
    int32_t returnType = 2;
    struct CExtension* owner = nullptr;
};

struct CExtensionFile {
    CExtensionFile() = default;
    CExtensionFile(const CExtensionFile&) = delete;
    CExtensionFile& operator=(const CExtensionFile&) = delete;
    virtual ~CExtensionFile();

    char* fileName = nullptr;
    char* initFunction = nullptr;
    char* finalFunction = nullptr;
    int32_t kind = 0; // 5: functions present but never called natively
    int32_t functionCount = 0;
    CExtensionFunction** functions = nullptr;
};

struct CExtensionOption {
    CExtensionOption() = default;
    CExtensionOption(const CExtensionOption&) = delete;
    CExtensionOption& operator=(const CExtensionOption&) = delete;
    virtual ~CExtensionOption();

    char* name = nullptr;
    char* value = nullptr; // base64
    int32_t kind = 0;      // 0 bool, 1 number, 2 string
};

struct CExtension {
    CExtension() = default;
    CExtension(const CExtension&) = delete;
    CExtension& operator=(const CExtension&) = delete;
    virtual ~CExtension();

    char* origin = nullptr; // "QuboGames": no native binding, ids not counted
    char* name = nullptr;
    char* version = nullptr;
    char* extra = nullptr;
    int32_t fileCount = 0;
    CExtensionFile** files = nullptr;
    int32_t optionCount = 0;
    CExtensionOption** options = nullptr;
};

// The extension list: one slot per chunk entry, null for a zero offset.
extern CExtension** g_Extensions;
extern int32_t g_ExtensionCount;
// Largest id over the functions of extensions not of origin "QuboGames".
extern int32_t g_ExtensionMaxFunctionId;
// maxFunctionId + 1 entries each: index into the external-function table,
// and the kind (-1 none, 0 callable native, 5 present but never called).
extern int32_t* g_ExtensionNativeIndex;
extern int32_t* g_ExtensionFunctionKind;

// Reads the chunk into the extension list, replacing what was there. Every
// offset, count and text is checked against the chunk and the file: a
// broken record refuses the chunk (false, reported) and leaves no list.
bool EXTN_Load(const ChunkView& body);
// Builds the id tables (all -1: no native library is bound yet).
void Extension_InitialiseDLLs();
// Frees the list and the tables (shutdown, the next load).
void Extension_FreeAll();

// Index of the first extension of that name, -1 when none.
int32_t Extension_Find(const char* name);
// The first function of the extension whose external name or name equals
// the query (files and functions in order; the external name compared
// first), or null.
CExtensionFunction* Extension_FindFile(CExtension* extension, const char* name);
// Extension function id of a name over every extension in order (what
// Function_Find adds to 500000), or -1.
int32_t Extension_FindFunctionId(const char* name);
// The name of the function with that id, or null.
const char* Extension_FindFunctionName(int32_t id);
// The option's typed value: undefined when the extension or option does not
// exist; bool (decoded text exactly "True"), number (as a single-precision
// float) or string by the option's kind.
void Extension_GetOptionValue(int32_t extensionIndex, const char* optionName, RValue* out);
