#include "data/BufferBuiltins.h"

#include <cstdio>
#include <string>

#include "data/BufferTable.h"
#include "data/files/SafeFile.h"
#include "graphics/PngWriter.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

namespace {

// The buffer of the first argument: an index outside the table is reported
// as an invalid reference, then any index without a buffer as illegal.
IBuffer* BufferArgument(int32_t argc, RValue* args, int32_t* index)
{
    *index = Arg_GetRefChecked(argc, args, 0, REFTAG_BUFFER, g_BufferTable.count, nullptr, false, false);
    IBuffer* buffer = Buffer_Get(*index);
    if (buffer == nullptr) VM_Error("Illegal Buffer Index %d", *index);
    return buffer;
}

} // namespace

bool Buffer_SaveUsed(IBuffer* buffer, const char* name)
{
    std::string path, root, relative;
    if (buffer == nullptr || !File_ResolveSavePath(name, "buffer_save", &path)) return false;
    if (path.back() == '/' || !File_ResolveSaveParts(name, &root, &relative)) return false;
    const uint8_t* bytes = buffer->DataBlock();
    const size_t used = bytes != nullptr ? size_t(buffer->UsedSize()) : 0;
    return SafeFile_WriteAll(root, relative, bytes, used) == SafeFileStatus::Ok;
}

void F_BufferDelete(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetRefChecked(argc, args, 0, REFTAG_BUFFER, g_BufferTable.count, nullptr, false, false);
    int32_t holders = 0;
    // The message waits until the table is released: a script exception
    // must not leave it held.
    if (index < 0 || index >= g_BufferTable.count) {
        VM_Error("Illegal Buffer Index %d", index);
        return;
    }
    BufferTable_Lock();
    if (IBuffer* buffer = Buffer_Get(index); buffer != nullptr) {
        if (buffer->refCount > 0) holders = buffer->refCount;
        else Buffer_FreeSlot(index);
    }
    BufferTable_Unlock();
    if (holders > 0) VM_Error("Cannot delete buffer, it's in use by %d others", holders);
}

void F_BufferSave(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    int32_t index = -1;
    IBuffer* buffer = BufferArgument(argc, args, &index);
    if (buffer == nullptr) return;
    Buffer_SaveUsed(buffer, Arg_GetString(argc, args, 1));
}

void Buffer_RegisterBuiltins()
{
    Function_Add("buffer_delete", F_BufferDelete, 1);
    Function_Add("buffer_save", F_BufferSave, 2);
}
