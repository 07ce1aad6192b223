// CSV text (load_csv): rows, quotes and fields into a ds_grid.
#include <cstddef>
#include <cstdint>

#include "data/ds/DsCore.h"
#include "data/ds/DsGrid.h"
#include "data/files/FileBuiltins.h"
#include "vm/GC.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool s_init = false;
    if (!s_init) {
        s_init = true;
        GC_SetMainThread();
        GC_Enable(false);
    }
    const int32_t grid = CSV_Parse(data, size);
    if (grid >= 0) DS_DestroySlot(DS_TYPE_GRID, grid);
    return 0;
}
