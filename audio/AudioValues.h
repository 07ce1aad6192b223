// Small value helpers the audio builtins and script structs share.
#pragma once

#include <cfloat>
#include <cstdint>

#include "vm/RValue.h"
#include "vm/ScriptObject.h"

// An optional argument counts as given unless it is missing or undefined.
inline bool Audio_ArgPresent(int32_t argc, const RValue* args, int32_t i)
{
    return i < argc && RValue_GetKind(&args[i]) != VALUE_UNDEFINED;
}

// To single precision, saturating at the float range (a plain conversion of
// a larger double is undefined); NaN stays NaN.
inline float Audio_SaturateFloat(double v) { return v > FLT_MAX ? FLT_MAX : v < -FLT_MAX ? -FLT_MAX : float(v); }
