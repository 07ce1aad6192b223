// Zip archives (zip_unzip): every entry judged, capped and written below a
// scratch save area, which is emptied after each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "data/files/Sandbox.h"
#include "data/files/Zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string s_save;
    if (s_save.empty()) {
        char pattern[] = "/tmp/qv_zipfuzz_XXXXXX";
        if (mkdtemp(pattern) == nullptr) abort();
        s_save = std::string(pattern) + "/";
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(s_save, ignored);
        });
        g_Sandbox.saveArea = s_save;
        g_ZipMaxEntryBytes = 1 << 20;
        g_ZipMaxTotalBytes = 4 << 20;
    }
    Zip_UnzipMemory(data, size, (s_save + "out").c_str());
    std::error_code ignored;
    std::filesystem::remove_all(s_save + "out", ignored);
    return 0;
}
