// Container texts: the first byte picks the container (and the legacy flag),
// the rest is read as its text, then written back and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "data/ds/DsGrid.h"
#include "data/ds/DsList.h"
#include "data/ds/DsMap.h"
#include "data/ds/DsSequential.h"
#include "data/ds/DsText.h"
#include "vm/GC.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool s_init = false;
    if (!s_init) {
        s_init = true;
        GC_SetMainThread();
        GC_Enable(false);
    }
    if (size < 1) return 0;
    const int32_t type = 1 + data[0] % 6;
    const bool legacy = (data[0] & 0x80) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    DsContainer* c = nullptr;
    switch (type) {
    case DS_TYPE_MAP: c = new CDS_Map(); break;
    case DS_TYPE_LIST: c = new CDS_List(); break;
    case DS_TYPE_STACK: c = new CDS_Stack(); break;
    case DS_TYPE_QUEUE: c = new CDS_Queue(); break;
    case DS_TYPE_GRID: c = new CDS_Grid(); break;
    default: c = new CDS_Priority(); break;
    }
    if (DsText_Read(type, c, text.c_str(), legacy)) {
        const std::string again = DsText_Write(type, c);
        DsText_Read(type, c, again.c_str(), false);
    }
    delete c;
    GC_CollectAll();
    return 0;
}
