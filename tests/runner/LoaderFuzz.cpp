// Fuzz entry of the loader: any bytes go through the pre-scan and the full
// load. Built into the test executable, where a corpus of writer-made and
// mutated files runs through it; a libFuzzer build can link it as it is.
#include "tests/runner/LoaderTest.h"

#include <cstring>
#include <vector>

#include "Platform/OutputChannel.h"
#include "runner/LoadGameData.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"

namespace {

// Every function name resolves (as script 0), so that no input ends the
// process through the unresolved-name path.
int32_t AnyScript(const char*) { return 0; }

// A name that is empty or missing still ends the start; here it ends the
// input instead of the process.
struct FatalLoadError {
    int code;
};
[[noreturn]] void ThrowFatal(int code) { throw FatalLoadError{code}; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFFFFFFu) return 0;
    // The loader patches the image in place: it gets a copy it may write.
    std::vector<uint8_t> image(data, data + size);
    Function_SetScriptFindHook(AnyScript);
    g_Headless = true;
    g_GameEndingAfterError = false;
    Loader_SetFatalExitHook(ThrowFatal);
    GameData_SetImage(image.empty() ? nullptr : image.data(), uint32_t(size));
    try {
        if (Code_Load()) {
            // Entries are built from the checked chunk; every one must be
            // safe to construct and destroy.
            const int32_t n = Code_ChunkEntryCount();
            for (int32_t i = 0; i < n && i < 64; ++i) delete new CCode(i);
        }
        g_GameEndingAfterError = false;
        LoadGameData(image.empty() ? nullptr : image.data(), uint32_t(size));
    } catch (const FatalLoadError&) {
    }
    Loader_SetFatalExitHook(nullptr);
    GameData_SetImage(nullptr, 0);
    Code_SetChunk(nullptr, 0, nullptr, 0);
    g_StringTable = nullptr;
    g_StringTableCount = 0;
    Function_SetScriptFindHook(nullptr);
    g_GameEndingAfterError = false;
    g_AbortOnAllErrors = false;
    return 0;
}
