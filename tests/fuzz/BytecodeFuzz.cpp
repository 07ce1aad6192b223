// Fuzz entry of the code check: the bytes are one code entry's bytecode,
// predecoded and checked from offset 0 (and, when the first word says so,
// from a second start offset) with nothing left of the previous input.
// Refusals are reported with errors suppressed, so they end the input and
// never the process. Nothing is run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Exception.h"

namespace {

void Nothing(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// A registry the calls can name: the try hook (whose constant arguments
// give the catch edges) and two plain builtins.
void RegisterOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    Function_Add("@@try_hook@@", F_TryHook, 2);
    Function_Add("qvfuzz_any", Nothing, -1);
    Function_Add("qvfuzz_one", Nothing, 1);
}

bool CheckFrom(const std::vector<uint8_t>& bytes, int32_t start)
{
    CCode code(0x7FFFFFFF); // past any chunk: no record of its own
    code.codeRecord = new CodeRecord();
    code.codeRecord->bytecode = bytes.data();
    code.codeRecord->length = static_cast<int32_t>(bytes.size());
    code.startOffset = start;
    code.name = "qvfuzz";
    return Code_Prepare(&code);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    RegisterOnce();
    // A refusal is a fatal error: suppressed, it stops nothing and returns.
    g_ErrorsSuppressed = true;
    // A private copy: the predecode cache keys on the address, and each
    // input must start from a clean state.
    const std::vector<uint8_t> bytes(data, data + size);
    CheckFrom(bytes, 0);
    if (size >= 8) {
        uint32_t start;
        memcpy(&start, data + size - 4, 4);
        CheckFrom(bytes, static_cast<int32_t>(start % (static_cast<uint32_t>(size) + 1)) & ~3);
    }
    g_ErrorsSuppressed = false;
    g_ErrorWhileSuppressed = false;
    return 0;
}

#ifdef QV_FUZZ_SMOKE_MAIN
// A plain build runs each file named on the command line once.
#include <fstream>
#include <iterator>
int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    return 0;
}
#endif
