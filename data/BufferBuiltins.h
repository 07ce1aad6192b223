// The script builtins of the buffer table that exist so far: buffer_delete
// and buffer_save. Main thread only.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CInstance;
class IBuffer;

// Writes a buffer's used bytes to a file name mapped into the save area,
// making missing folders; no used bytes make an empty file. True when the
// file was written.
bool Buffer_SaveUsed(IBuffer* buffer, const char* name);

void F_BufferDelete(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_BufferSave(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// Registers buffer_delete and buffer_save, in that order (the buffer group).
void Buffer_RegisterBuiltins();
