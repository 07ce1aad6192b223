// Layer effect definitions: one per effect name for the whole run, from the
// game data's FEDS chunk, from an info string a script leaves in the global
// "<name>_info", or made up from the name. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ChunkView;

enum FXType : int32_t { FX_TYPE_NONE = 0, FX_TYPE_FILTER = 1, FX_TYPE_EFFECT = 2 };
enum FXParamType : int32_t {
    FX_PARAM_NONE = 0,
    FX_PARAM_FLOAT = 1,
    FX_PARAM_INT = 2,
    FX_PARAM_BOOL = 3,
    FX_PARAM_SAMPLER = 4
};

// A value buffer: count values of the parameter's type. Numbers are kept as
// the stored type would hold them (a float value is rounded to 32 bits, an
// int saturated to 32 bits, a bool is 0 or 1); sampler values are texts.
struct FXValues {
    std::vector<double> numbers;
    std::vector<std::string> texts;
    int32_t Count(int32_t type) const
    {
        return int32_t(type == FX_PARAM_SAMPLER ? texts.size() : numbers.size());
    }
};

struct FXParamInfo {
    std::string name, displayName;
    float timeModulation = 0.0f;
    int32_t type = FX_PARAM_NONE;
    int32_t elements = 0;
    int32_t arraySize = 0;
    bool hasDefaults = false, hasMin = false, hasMax = false;
    FXValues defaults, min, max;
    bool repeat = false, filter = false;
    // Values one full parameter holds: (array size, or 1) x elements, with a
    // 64-bit product so hostile sizes cannot wrap.
    int64_t ValueCount() const { return int64_t(arraySize == 0 ? 1 : arraySize) * elements; }
};

struct FXInfo {
    bool hasName = false;
    std::string name, displayName;
    std::string shaderOrScript;
    int32_t type = FX_TYPE_NONE;
    std::vector<FXParamInfo> params;
};

// A parameter's value buffer is bounded by this many values (the JSON text
// holds far fewer for any real effect; zero-filled buffers are sized from the
// declared counts, which are hostile).
constexpr int64_t kFXMaxParamValues = 1 << 16;

// Fills an empty definition from its JSON text ("JSON parse error" as a
// runtime error when it does not parse).
void FXInfo_Parse(FXInfo& info, const char* text);
// The definition of a name: from the map, else from an info string, else a
// default one (an effect for names starting "effect_" or "_effect_", a filter
// otherwise); always a definition, kept in the map. Null only for a null name.
FXInfo* FXInfo_Find(const char* name);
// Stores a definition under a name, replacing (and freeing) an earlier one.
FXInfo* FXInfo_Insert(const std::string& name, FXInfo&& info);
// The map's entry or null; makes nothing.
FXInfo* FXInfo_Lookup(const char* name);
// Empties the map (process exit and tests).
void FXInfo_Clear();

// Game-data readers.
bool FEDS_ReadChunk(const ChunkView& v);
