// ds_set_precision, ds_exists and the registration of the whole group.
#include "data/ds/DsCore.h"
#include "data/ds/DsMap.h"
#include "data/ds/DsGroups.h"

#include <cmath>

#include "vm/Builtins.h"
#include "vm/HandleParse.h"

namespace {

void F_SetPrecision(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The absolute value keeps the tolerance from going negative; the searches in CDS_Priority
    // hand it to DS_CompareValues.
    g_DSPrecision = std::fabs(Arg_GetReal(argc, args, 0));
}

void F_Exists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // False is set first, so each early return below already carries its answer.
    RValue_Free(&result);
    RValue_SetBool(&result, false);
    if (argc < 1 || args[0].kind == VALUE_UNDEFINED) return;
    DsLockGuard lock;
    const int32_t type = Arg_GetInt32(argc, args, 1);
    // The range check must come before DS_Table, which is asked only for types 1 to 6.
    if (type < 1 || type > 6) return;
    const DS_HandleTable& t = DS_Table(type);
    int32_t index;
    if (args[0].kind == VALUE_REF) {
        // A reference carries its type tag in the upper 32 bits and the slot index in v32, so a
        // list's reference tested as a map gives false even when that map slot is filled.
        if (uint32_t(uint64_t(args[0].v64) >> 32) != DS_TypeTag(type)) return;
        index = args[0].v32;
    } else {
        index = Arg_GetInt32(argc, args, 0);
    }
    RValue_SetBool(&result, t.Get(index) != nullptr);
}

} // namespace

void InitDSFunctions()
{
    // References to containers exist while their slot holds one.
    g_ReferenceServices.dsExists = [](uint32_t tag, int32_t index, int32_t type) {
        // The lock covers both the table lookup and the test of the slot.
        DsLockGuard lock;
        return type >= 1 && type <= 6 && tag == DS_TypeTag(type) && DS_Table(type).Get(index) != nullptr;
    };
    Function_Add("ds_set_precision", F_SetPrecision, 1);
    Function_Add("ds_exists", F_Exists, 2);
    DsStack_RegisterBuiltins();
    DsQueue_RegisterBuiltins();
    DsList_RegisterBuiltins();
    DsMap_RegisterBuiltins();
    DsPriority_RegisterBuiltins();
    DsGrid_RegisterBuiltins();
}
