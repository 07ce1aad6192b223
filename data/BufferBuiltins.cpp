#include "data/BufferBuiltins.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "data/BufferTable.h"
#include "data/files/FileReads.h"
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
    std::string path;
    if (buffer == nullptr || !File_ResolveSavePath(name, "buffer_save", &path)) return false;
    if (path.back() == '/') return false;
    std::error_code ignored;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const uint64_t used = buffer->UsedSize();
    bool ok = used == 0 || buffer->DataBlock() == nullptr ||
              fwrite(buffer->DataBlock(), 1, size_t(used), file) == size_t(used);
    if (fclose(file) != 0) ok = false;
    return ok;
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
