// JSON text: parsed into values and stringified again, and decoded into
// ds_maps and encoded again.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "data/ds/DsCore.h"
#include "data/ds/DsJson.h"
#include "vm/GC.h"
#include "vm/Variable.h"

// Each input takes two separate round trips, one through an RValue and one through a ds_map.
// Nothing compares the results, so a finding is a crash or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool s_init = false;
    if (!s_init) {
        s_init = true;
        GC_SetMainThread();
        Variable_BuiltIn_Init([] {}, nullptr);
        Variable_InitNameTables(0, 8);
        GC_Enable(false);
    }
    // Both parsers get c_str(), so they see the input only up to its first zero byte.
    const std::string text(reinterpret_cast<const char*>(data), size);
    RValue v = RValue_MakeUndefined();
    std::string error;
    if (JSON_Parse(&v, text.c_str(), &error)) {
        json_object* j = JSON_FromValue(nullptr, &v);
        const std::string out = JSON_ToText(j, true);
        json_object_put(j);
    }
    RValue_Free(&v);
    const int32_t map = JSON_TextToDsMap(text.c_str());
    if (map >= 0) {
        json_object* j = JSON_FromDsMap(map);
        json_object_put(j);
    }
    // Maps and values must not reach the next input.
    DS_FreeAll();
    GC_CollectAll();
    return 0;
}
