// The 'kern' table reader of font files: any bytes of any length; every pair
// it gives must come from inside the table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "graphics/fonts/FontFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size: reading past it is a finding.
    std::vector<uint8_t> table(data, data + size);
    const std::vector<KernPair> pairs = Font_ReadKernTable(table.data(), table.size());
    if (pairs.size() * 6 > size) abort();
    return 0;
}
