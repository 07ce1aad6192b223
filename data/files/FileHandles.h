// Script files by small integer id: file_text_* for line-oriented text,
// file_bin_* for bytes. A handle never keeps a system file open: opening
// reads the whole file into a grow buffer, reads and writes work on that
// buffer, and closing a writable handle saves the buffer as the new file.
#pragma once

#include <cstdint>
#include <string>

#include "vm/RValue.h"

class IBuffer;
class CInstance;

struct FileHandle {
    IBuffer* buffer = nullptr; // grow, alignment 1, owned
    bool textMode = false;
    std::string writeBackPath; // empty: none
    bool writeBack = false;
};

// The mode text is searched for 't', 'r', 'w', 'a' and '+'. Null when the
// mode only reads and nothing could be read.
FileHandle* FileHandle_Open(const char* name, const char* mode);
// The same for a path already resolved (read exactly there; written back
// there through the sandbox).
FileHandle* FileHandle_OpenPath(const std::string& path, const char* mode);
// True only when the handle was writable and its bytes were written; the
// handle is freed in every case.
bool FileHandle_Close(FileHandle* handle);
// Writes text with every LF not preceded by CR stored as CR LF → bytes written.
int64_t FileHandle_WriteText(FileHandle* handle, const char* text);

// Both tables emptied (registration) / binary files written back (exit).
void FileTables_Reset();
void File_CloseAll();

// Ids run from 1 to this (entry 0 is never used).
constexpr int32_t kFileSlots = 32;

// Builtins (registered by InitFileFunctions, data/files/FileBuiltins.h).
#define QV_FILE_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
QV_FILE_BUILTIN(F_FileBinOpen);
QV_FILE_BUILTIN(F_FileBinRewrite);
QV_FILE_BUILTIN(F_FileBinClose);
QV_FILE_BUILTIN(F_FileBinPosition);
QV_FILE_BUILTIN(F_FileBinSize);
QV_FILE_BUILTIN(F_FileBinSeek);
QV_FILE_BUILTIN(F_FileBinReadByte);
QV_FILE_BUILTIN(F_FileBinWriteByte);
QV_FILE_BUILTIN(F_FileTextOpenFromString);
QV_FILE_BUILTIN(F_FileTextOpenRead);
QV_FILE_BUILTIN(F_FileTextOpenWrite);
QV_FILE_BUILTIN(F_FileTextOpenAppend);
QV_FILE_BUILTIN(F_FileTextClose);
QV_FILE_BUILTIN(F_FileTextReadString);
QV_FILE_BUILTIN(F_FileTextReadReal);
QV_FILE_BUILTIN(F_FileTextReadln);
QV_FILE_BUILTIN(F_FileTextEof);
QV_FILE_BUILTIN(F_FileTextEoln);
QV_FILE_BUILTIN(F_FileTextWriteString);
QV_FILE_BUILTIN(F_FileTextWriteReal);
QV_FILE_BUILTIN(F_FileTextWriteln);
