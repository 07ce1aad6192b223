// Fuzz entry of the block of globals in a saved game: any bytes after the
// format check go through Variable_Global_Load into a global object with two
// named variables. Each input starts from the same empty globals.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "data/MemoryBuffer.h"
#include "vm/RValueConvert.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

namespace {

// The format check compares the block's first word with this.
constexpr int32_t kVariableChunkCount = 3;

void IgnoreError(const VMErrorReport&) {}
bool MainThread() { return true; }

bool Setup()
{
    MemoryManager::EnablePools();
    g_VariableNamesV15 = true;
    Variable_InitNameTables(0, 0);
    g_VariableNameTablesExist = true;
    VM_SetErrorThrowHook(IgnoreError, MainThread);
    Variable_GetOrAddSlot("alpha");
    Variable_GetOrAddSlot("beta");
    // As the loader makes it: the struct root prototype is held as the
    // global object's prototype, nothing else keeps it from the collector.
    Variable_Global_Init()->prototype = Struct_GetRootPrototype();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    g_VariableChunkCount = kVariableChunkCount;
    g_GlobalObject->ClearVariables();
    g_VariableGlobalFlags.SetLength(0);
    for (bool keepStructs : {false, true}) {
        MemoryBuffer in(data, size);
        Variable_Global_Load(&in, keepStructs);
        // The game's loader binds methods to the loaded instances; there are
        // none here.
        RValue_ForgetSavedMethods();
        g_GlobalObject->ClearVariables();
    }
    g_VariableGlobalFlags.SetLength(0);
    // What the values made is garbage now.
    GC_Collect(4);
    return 0;
}
