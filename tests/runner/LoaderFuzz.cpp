// Fuzz entry of the loader: any bytes go through the pre-scan, the full load
// and the game preparation (script table, global init scripts). Built into
// the test executable, where a corpus of writer-made and mutated files runs
// through it; a libFuzzer build can link it as it is.
#include "tests/runner/LoaderTest.h"

#include <cstring>
#include <vector>

#if defined(QV_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

#include "Platform/OutputChannel.h"
#include "runner/Extensions.h"
#include "runner/GamePrepare.h"
#include "runner/LoadGameData.h"
#include "tests/runner/GameFileSteps.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"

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

int g_LoaderFuzzPrepared = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFFFFFFu) return 0;
    // The loader patches the image in place: it gets a copy it may write.
    std::vector<uint8_t> image(data, data + size);
    Function_SetScriptFindHook(AnyScript);
    g_Headless = true;
    g_GameEndingAfterError = false;
    Loader_SetFatalExitHook(ThrowFatal);
    // A fresh start: the pre-scan registers every builtin again.
    Function_FreeAll();
    GameData_SetImage(image.empty() ? nullptr : image.data(), uint32_t(size));
    try {
        if (Code_Load()) {
            // Entries are built from the checked chunk; every one must be
            // safe to construct and destroy.
            const int32_t n = Code_ChunkEntryCount();
            for (int32_t i = 0; i < n && i < 64; ++i) delete new CCode(i);
        }
        g_GameEndingAfterError = false;
        if (LoadGameData(image.empty() ? nullptr : image.data(), uint32_t(size))) {
            ++g_LoaderFuzzPrepared;
            // Mutated code may do anything a script may: a fatal error
            // ends the script run here instead of the process.
            const bool suppressed = g_ErrorsSuppressed;
            g_ErrorsSuppressed = true;
            Game_Prepare();
            g_ErrorsSuppressed = suppressed;
        }
    } catch (const FatalLoadError&) {
    }
    // Everything that points into the image goes with it.
    Script_FreeTable();
    Extension_FreeAll();
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    Loader_SetFatalExitHook(nullptr);
    ForgetGameImage();
    Function_SetScriptFindHook(nullptr);
    g_GameEndingAfterError = false;
    g_AbortOnAllErrors = false;
    return 0;
}
