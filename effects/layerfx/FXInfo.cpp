/*
 * Turns JSON descriptions of layer effects and filters into definitions and keeps them in one map
 * by name. The chunk reader fills the map from the game data, while FXInfo_Find answers from the
 * map first, then from a script's info string, then with a made-up default that it stores as well.
 * A hit ends the search, so an info string set after a name was first looked up changes nothing.
 * The parser reads a parameter's type and sizes before its values, because they decide how large
 * the value buffers are and how each value is converted.
 */
#include "effects/layerfx/FXInfo.h"

#include <json-c/json.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "Platform/NumberText.h"
#include "Platform/OutputChannel.h"
#include "gamedata/Loader.h"
#include "gamedata/GameData.h"
#include "vm/Conversions.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

namespace {

// Definitions are handed out by pointer and live for the whole run.
std::unordered_map<std::string, std::unique_ptr<FXInfo>>& Map()
{
    // Allocated once and not deleted, so no destructor runs for the map at process exit;
    // FXInfo_Clear is what frees the definitions.
    static auto* map = new std::unordered_map<std::string, std::unique_ptr<FXInfo>>();
    return *map;
}

// json-c hands out JSON null as a null pointer, so a key holding null and a missing key look the
// same to the callers. Has tells them apart.
json_object* Key(json_object* o, const char* key)
{
    json_object* v = nullptr;
    return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

bool Has(json_object* o, const char* key)
{
    return json_object_object_get_ex(o, key, nullptr);
}

// A value as text the way the script value would print; null JSON gives "".
std::string Text(json_object* v)
{
    if (v == nullptr) return {};
    if (json_object_is_type(v, json_type_string)) return json_object_get_string(v);
    // Integers take the same path as doubles, so whole numbers beyond 2^53 may lose their last
    // digits.
    if (json_object_is_type(v, json_type_double) || json_object_is_type(v, json_type_int)) {
        char buf[64];
        return Double_ToText(json_object_get_double(v), buf);
    }
    const char* t = json_object_get_string(v);
    return t != nullptr ? t : "";
}

// The number a JSON value stands for: booleans give 1 or 0, text is parsed, and null or text that
// does not parse gives 0.
double Number(json_object* v)
{
    if (v == nullptr) return 0.0;
    if (json_object_is_type(v, json_type_boolean)) return json_object_get_boolean(v) ? 1.0 : 0.0;
    if (json_object_is_type(v, json_type_string)) {
        double d = 0.0;
        return String_ToReal(json_object_get_string(v), &d) ? d : 0.0;
    }
    return json_object_get_double(v);
}

bool Truth(json_object* v)
{
    if (v == nullptr) return false;
    if (json_object_is_type(v, json_type_boolean)) return json_object_get_boolean(v) != 0;
    // Anything up to and including 0.5 is false, negative numbers too: 0.5 gives false, 0.6 and 1
    // give true.
    return Number(v) > 0.5;
}

// One value converted by the parameter type; `numbersOnly` (minimum and
// maximum) leaves bools and samplers at zero.
void Store(FXValues& out, size_t at, int32_t type, json_object* v, bool numbersOnly)
{
    // The buffer must already reach index `at`, which is why ReadValues calls Resize first. An
    // unknown type stores nothing.
    switch (type) {
    case FX_PARAM_FLOAT: out.numbers[at] = double(float(Number(v))); break;
    case FX_PARAM_INT: out.numbers[at] = Double_SaturateToInt32(Number(v)); break;
    case FX_PARAM_BOOL:
        if (!numbersOnly) out.numbers[at] = Truth(v) ? 1.0 : 0.0;
        break;
    case FX_PARAM_SAMPLER:
        if (!numbersOnly) out.texts[at] = Text(v);
        break;
    default: break;
    }
}

void Resize(FXValues& out, int32_t type, size_t n)
{
    if (type == FX_PARAM_SAMPLER)
        out.texts.assign(n, std::string());
    else
        out.numbers.assign(n, 0.0);
}

// A zero-filled buffer of the parameter's full count from an array, or one
// value from a scalar parameter's single value. False when nothing is made.
bool ReadValues(FXValues& out, const FXParamInfo& p, json_object* array, json_object* single, bool numbersOnly)
{
    if (p.type == FX_PARAM_NONE) return false;
    if (array != nullptr) {
        // The declared sizes set the length, not the JSON array. With elements 4 and array size 2
        // there are 8 values; an array of 3 fills the first three and leaves five at zero, and
        // entries past the eighth are ignored. Negative products become 0 and huge ones stop at
        // 65536.
        const int64_t count = std::max<int64_t>(0, std::min(p.ValueCount(), kFXMaxParamValues));
        Resize(out, p.type, size_t(count));
        const int64_t given = std::min<int64_t>(count, int64_t(json_object_array_length(array)));
        for (int64_t i = 0; i < given; ++i)
            Store(out, size_t(i), p.type, json_object_array_get_idx(array, size_t(i)), numbersOnly);
        return true;
    }
    // A lone value is accepted only for a parameter of one element that is not an array; for a
    // larger one it is ignored and the caller's "has" flag stays false.
    if (single != nullptr && p.elements == 1 && p.arraySize == 0) {
        // A lone minimum or maximum of a bool or sampler makes no buffer, whereas one given as an
        // array makes a buffer of zeros or empty texts and returns true.
        if (numbersOnly && p.type != FX_PARAM_FLOAT && p.type != FX_PARAM_INT) return false;
        Resize(out, p.type, 1);
        Store(out, 0, p.type, single, numbersOnly);
        return true;
    }
    return false;
}

json_object* ArrayAt(json_object* o, const char* key)
{
    json_object* v = Key(o, key);
    return v != nullptr && json_object_is_type(v, json_type_array) ? v : nullptr;
}

void ParseParam(FXParamInfo& p, json_object* o)
{
    p.name = Text(Key(o, "name"));
    if (json_object* v = Key(o, "displayname"); v != nullptr) p.displayName = Text(v);
    p.timeModulation = float(Number(Key(o, "convertValueToTimeModulated")));
    const std::string type = Text(Key(o, "type"));
    // A type word outside these four leaves FX_PARAM_NONE, and ReadValues then makes no defaults,
    // minimum or maximum.
    if (type == "float") p.type = FX_PARAM_FLOAT;
    else if (type == "int") p.type = FX_PARAM_INT;
    else if (type == "bool") p.type = FX_PARAM_BOOL;
    else if (type == "sampler") p.type = FX_PARAM_SAMPLER;
    // Both sizes must be set before the ReadValues calls below, which take the buffer length from
    // them.
    p.elements = Double_SaturateToInt32(Number(Key(o, "elements")));
    p.arraySize = Double_SaturateToInt32(Number(Key(o, "arraysize")));

    // Both spellings are accepted. An array under either key wins over a lone value; between two
    // arrays "defaults" wins, between two lone values "default" does.
    json_object* defaultsArray = ArrayAt(o, "defaults");
    if (defaultsArray == nullptr) defaultsArray = ArrayAt(o, "default");
    json_object* single = nullptr;
    if (defaultsArray == nullptr) {
        single = Key(o, "default");
        if (single == nullptr) single = Key(o, "defaults");
    }
    p.hasDefaults = ReadValues(p.defaults, p, defaultsArray, single, false);
    p.hasMin = ReadValues(p.min, p, ArrayAt(o, "min"), Key(o, "min"), true);
    p.hasMax = ReadValues(p.max, p, ArrayAt(o, "max"), Key(o, "max"), true);

    if (p.type == FX_PARAM_SAMPLER && Has(o, "options")) {
        const std::string options = Text(Key(o, "options"));
        size_t start = 0;
        // Splits at each '|'. For "repeat|filter" the first word ends at 6 and the second runs
        // from 7 to the length 13; start then becomes 14 and the loop ends. Words must match
        // exactly, so spaces around them make them unknown, and unknown words are skipped.
        while (start <= options.size()) {
            size_t end = options.find('|', start);
            if (end == std::string::npos) end = options.size();
            const std::string word = options.substr(start, end - start);
            if (word == "repeat") p.repeat = true;
            if (word == "filter") p.filter = true;
            start = end + 1;
        }
    }
}

} // namespace

void FXInfo_Parse(FXInfo& info, const char* text)
{
    // A chunk entry may come without text; its definition then stays empty, with type
    // FX_TYPE_NONE.
    if (text == nullptr) return;
    json_tokener_error error = json_tokener_success;
    json_object* root = json_tokener_parse_verbose(text, &error);
    if (error != json_tokener_success) {
        VM_Error("JSON parse error");
        return;
    }
    if (root == nullptr || !json_object_is_type(root, json_type_object)) {
        // json_object_put accepts null, so this one call serves both a null root and a root of
        // another type.
        json_object_put(root);
        return;
    }
    if (json_object* v = Key(root, "name"); v != nullptr) {
        info.name = Text(v);
        info.hasName = true;
    }
    if (json_object* v = Key(root, "displayname"); v != nullptr) info.displayName = Text(v);
    const std::string type = Text(Key(root, "type"));
    if (type == "filter") info.type = FX_TYPE_FILTER;
    else if (type == "effect") info.type = FX_TYPE_EFFECT;
    // Needs the name and type read above. A filter named "blur" gets "blur_shader"; a definition
    // of unknown type also takes this form.
    info.shaderOrScript = info.type == FX_TYPE_EFFECT ? Text(Key(root, "scriptname")) : info.name + "_shader";
    if (json_object* params = ArrayAt(root, "parameters")) {
        const size_t n = json_object_array_length(params);
        for (size_t i = 0; i < n; ++i) {
            json_object* p = json_object_array_get_idx(params, i);
            if (p == nullptr || !json_object_is_type(p, json_type_object)) {
                g_DebugOutput.Output("Malformed parameter in filter/effect %s\n", info.name.c_str());
                // One bad entry is reported and skipped, and the remaining parameters are still
                // read.
                continue;
            }
            info.params.emplace_back();
            ParseParam(info.params.back(), p);
        }
    }
    // Frees the whole JSON tree. The definition holds its own copies of all texts, so nothing in
    // it points there.
    json_object_put(root);
}

FXInfo* FXInfo_Insert(const std::string& name, FXInfo&& info)
{
    auto made = std::make_unique<FXInfo>(std::move(info));
    FXInfo* out = made.get();
    // Each definition has its own heap block, so growth of the map does not move it. Replacing a
    // name frees the earlier definition, and pointers to that one end here.
    Map()[name] = std::move(made);
    return out;
}

FXInfo* FXInfo_Lookup(const char* name)
{
    if (name == nullptr) return nullptr;
    auto it = Map().find(name);
    return it != Map().end() ? it->second.get() : nullptr;
}

void FXInfo_Clear() { Map().clear(); }

FXInfo* FXInfo_Find(const char* name)
{
    if (name == nullptr) return nullptr;
    if (FXInfo* hit = FXInfo_Lookup(name)) return hit;

    const std::string infoName = std::string(name) + "_info";
    // Looks the name up without creating a variable, so asking for an effect adds nothing to the
    // global object.
    const int32_t slot = Variable_FindSlot(infoName.c_str());
    const RValue* held = slot >= 0 && g_GlobalObject != nullptr ? g_GlobalObject->FindOwnSlot(slot) : nullptr;
    if (held != nullptr && (held->kind & KIND_MASK) != VALUE_UNSET) {
        RValue text;
        RValue_SetUndefined(&text);
        JS_ToString(&text, held);
        const char* t = (text.kind & KIND_MASK) == VALUE_STRING ? RValue_StringText(&text) : nullptr;
        if (t == nullptr) t = "";
        g_DebugOutput.Output("Info string found for filter/effect \"%s\":\n%s\n", name, t);
        FXInfo info;
        FXInfo_Parse(info, t);
        // Freed after the parse, since t may point into this value's string.
        RValue_Free(&text);
        return FXInfo_Insert(name, std::move(info));
    }

    FXInfo info;
    info.hasName = true;
    info.name = info.displayName = name;
    // The lengths 7 and 8 are those of the two prefixes. "_effect_rain" becomes an effect run by
    // the script of that same name; "_filter_blur" becomes a filter using "_filter_blur_shader".
    if (strncmp(name, "effect_", 7) == 0 || strncmp(name, "_effect_", 8) == 0) {
        info.type = FX_TYPE_EFFECT;
        info.shaderOrScript = name;
    } else {
        info.type = FX_TYPE_FILTER;
        info.shaderOrScript = std::string(name) + "_shader";
    }
    return FXInfo_Insert(name, std::move(info));
}

bool FEDS_ReadChunk(const ChunkView& v)
{
    uint32_t count = 0;
    if (!v.List(4, 4, &count)) {
        Loader_ChunkError(v.Chunk(), "the entry list does not fit in the chunk");
        return false;
    }
    const GameData& data = v.Data();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t at = 0;
        // The offsets start 8 bytes into the chunk, so entry 2 is read at 16. The 4ull keeps the
        // sum in 64 bits for large counts. A zero offset marks an empty entry.
        v.U32(8 + 4ull * i, &at);
        if (at == 0) continue;
        // An entry is two 32-bit references, name then JSON text, hence the 8 bytes. A failure
        // here ends the read, but definitions stored from earlier entries stay in the map.
        if (!data.InFile(at, 8)) {
            Loader_ChunkError(v.Chunk(), "effect entry %u at offset %u lies outside the file", i, at);
            return false;
        }
        uint32_t refs[2] = {0, 0};
        data.U32(at, &refs[0]);
        data.U32(at + 4, &refs[1]);
        const char* name = nullptr;
        const char* text = nullptr;
        // A reference that does not resolve counts as absent: without a name the entry is dropped,
        // without text it is stored empty.
        if (refs[0] != 0 && !data.Text(refs[0], &name)) name = nullptr;
        if (refs[1] != 0 && !data.Text(refs[1], &text)) text = nullptr;
        if (name == nullptr) continue; // an unnamed definition could never be found
        FXInfo info;
        FXInfo_Parse(info, text);
        FXInfo_Insert(name, std::move(info));
    }
    return true;
}
