/*
 * Builds the PSEM chunk of particle emitters and the PSYS chunk of particle systems, and loads
 * both lists from JSON into the GameWriter. Emitters are table-driven: kFields gives each field's
 * key, offset, type and default, and it serves the reader for checking keys as well as the builder
 * for placing values. Values travel between the two as doubles by key and are turned into 32-bit
 * words when the chunk is built. Both chunks share the layout made by Frame, where a missing entry
 * keeps its slot so that the indices of the others do not move.
 */
#include "tools/qvgame/ParticleChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include <json-c/json.h>

#include <cmath>
#include <cstring>

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"

namespace qvgame {

namespace {

// How a double from the table or from JSON is stored in its 32-bit word; Word does the conversion.
enum class Ty { S32, F32, Bool, U32 };
// One 4-byte field of an emitter record. The offset counts from the start of the record, whose
// first word is the name.
struct Field {
    const char* key;
    uint32_t offset;
    Ty ty;
    double def;
};

// Every field of an emitter record after its name.
const Field kFields[] = {
    {"enabled", 0x04, Ty::Bool, 1},       {"mode", 0x08, Ty::S32, 0},
    {"number", 0x0C, Ty::F32, 1},         {"relative", 0x10, Ty::Bool, 0},
    {"delay_min", 0x14, Ty::F32, 0},      {"delay_max", 0x18, Ty::F32, 0},
    {"delay_unit", 0x1C, Ty::S32, 1},     {"interval_min", 0x20, Ty::F32, 0},
    {"interval_max", 0x24, Ty::F32, 0},   {"interval_unit", 0x28, Ty::S32, 1},
    {"distribution", 0x2C, Ty::S32, 0},   {"region_shape", 0x30, Ty::S32, 0},
    {"x", 0x34, Ty::F32, 0},              {"y", 0x38, Ty::F32, 0},
    {"width", 0x3C, Ty::F32, 0},          {"height", 0x40, Ty::F32, 0},
    {"sprite", 0x48, Ty::S32, -1},        {"shape", 0x4C, Ty::S32, 0},
    {"frame", 0x50, Ty::F32, 0},          {"animate", 0x54, Ty::Bool, 1},
    {"stretch", 0x58, Ty::Bool, 0},       {"random", 0x5C, Ty::Bool, 0},
    {"color1", 0x60, Ty::U32, 4294967295.0}, {"color2", 0x64, Ty::U32, 4294967295.0},
    {"color3", 0x68, Ty::U32, 4294967295.0}, {"additive", 0x6C, Ty::Bool, 0},
    {"life_min", 0x70, Ty::F32, 100},     {"life_max", 0x74, Ty::F32, 100},
    {"xscale", 0x78, Ty::F32, 1},         {"yscale", 0x7C, Ty::F32, 1},
    {"size_xmin", 0x80, Ty::F32, 1},      {"size_xmax", 0x84, Ty::F32, 1},
    {"size_ymin", 0x88, Ty::F32, 1},      {"size_ymax", 0x8C, Ty::F32, 1},
    {"size_xincr", 0x90, Ty::F32, 0},     {"size_yincr", 0x94, Ty::F32, 0},
    {"size_xwiggle", 0x98, Ty::F32, 0},   {"size_ywiggle", 0x9C, Ty::F32, 0},
    {"speed_min", 0xA0, Ty::F32, 0},      {"speed_max", 0xA4, Ty::F32, 0},
    {"speed_incr", 0xA8, Ty::F32, 0},     {"speed_wiggle", 0xAC, Ty::F32, 0},
    {"grav_amount", 0xB0, Ty::F32, 0},    {"grav_dir", 0xB4, Ty::F32, 270},
    {"dir_min", 0xB8, Ty::F32, 0},        {"dir_max", 0xBC, Ty::F32, 0},
    {"dir_incr", 0xC0, Ty::F32, 0},       {"dir_wiggle", 0xC4, Ty::F32, 0},
    {"ang_min", 0xC8, Ty::F32, 0},        {"ang_max", 0xCC, Ty::F32, 0},
    {"ang_incr", 0xD0, Ty::F32, 0},       {"ang_wiggle", 0xD4, Ty::F32, 0},
    {"ang_relative", 0xD8, Ty::Bool, 0},  {"death_type", 0xDC, Ty::S32, 0},
    {"death_number", 0xE0, Ty::S32, 0},   {"step_type", 0xE4, Ty::S32, 0},
    {"step_number", 0xE8, Ty::S32, 0},
};
// Ends right after the last field: 0xE8 + 4 = 0xEC, 236 bytes. A field added beyond that needs
// this raised, or it would be written past its record.
constexpr uint32_t kRecordSize = 0xEC;

// Gives the 32 bits stored for `v`. Bool makes any non-zero value 1, and the default case, S32,
// cuts off the fraction: 1.9 gives 1, and -1 gives 0xFFFFFFFF.
uint32_t Word(Ty ty, double v)
{
    switch (ty) {
    case Ty::F32: {
        // Copies the bit pattern of the float instead of converting its value, so 1.0 is stored as
        // 0x3F800000.
        const float f = static_cast<float>(v);
        uint32_t w;
        memcpy(&w, &f, 4);
        return w;
    }
    case Ty::Bool: return v != 0 ? 1u : 0u;
    // Goes through 64 bits because 4294967295 does not fit a signed 32-bit integer, and converting
    // a negative double straight to unsigned is undefined. Both 4294967295 and -1 come out as
    // 0xFFFFFFFF.
    case Ty::U32: return static_cast<uint32_t>(static_cast<int64_t>(v));
    default: return static_cast<uint32_t>(static_cast<int32_t>(v));
    }
}

// Returns the table entry for a key, or null for an unknown one. "name" and "missing" are not in
// the table, so callers handle them separately.
const Field* Find(const std::string& key)
{
    for (const Field& f : kFields)
        if (key == f.key) return &f;
    return nullptr;
}

// The common frame: word 0, count, count record offsets (0: missing).
template <class T, class Write>
void Frame(RawChunk& out, const std::vector<T>& list, Write write)
{
    // The slot offsets computed below assume that these are the first words of the body, so `out`
    // must be freshly reset, as both builders do.
    Put32(out.body, 0);
    Put32(out.body, static_cast<uint32_t>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) Put32(out.body, 0);
    for (size_t i = 0; i < list.size(); ++i) {
        // The slot stays 0 and `write` is not called, so nothing else of this entry reaches the
        // chunk.
        if (list[i].missing) continue;
        const uint32_t rec = static_cast<uint32_t>(out.body.size());
        // Two words come before the slots, so entry 2 has its slot at 8 + 4 * 2 = 16. `rec` is the
        // body's current end, and `write` has to append its record there.
        out.bodyRefs.emplace_back(static_cast<uint32_t>(8 + 4 * i), rec);
        write(list[i], rec);
    }
}

} // namespace

// Writes fixed-size records. An unknown key adds a message and makes the result false, but the
// remaining fields and emitters are still written.
bool BuildParticleEmitterChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors)
{
    const size_t before = errors.size();
    out = RawChunk{};
    out.tag = "PSEM";
    Frame(out, game.particleEmitters, [&](const GameParticleEmitter& e, uint32_t rec) {
        // Adds the whole record as zeros first, since Set32 needs existing bytes. The word at 0x44
        // has no table entry and stays 0.
        out.body.resize(out.body.size() + kRecordSize, 0);
        out.stringRefs.emplace_back(rec, e.name);
        // Defaults go in before the given values so that those overwrite them. An emitter without
        // values still gets, for example, a life_min of 100.
        for (const Field& f : kFields) Set32(out.body, rec + f.offset, Word(f.ty, f.def));
        for (const auto& [key, value] : e.values) {
            const Field* f = Find(key);
            // The JSON reader already refuses unknown keys; this covers values put into the model
            // in another way.
            if (f == nullptr) errors.push_back("particle emitter \"" + e.name + "\": unknown field \"" + key + "\"");
            else Set32(out.body, rec + f->offset, Word(f->ty, value));
        }
    });
    return errors.size() == before;
}

// Records vary in length: six words, then one per emitter, so a system with 3 emitters takes 24 +
// 12 = 36 bytes. There are no error cases, hence the unnamed parameter and the constant result.
// Emitter numbers are written as given.
bool BuildParticleSystemChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>&)
{
    out = RawChunk{};
    out.tag = "PSYS";
    Frame(out, game.particleSystems, [&](const GameParticleSystem& s, uint32_t rec) {
        // Placeholder for the name, which stringRefs ties to the record's first word.
        Put32(out.body, 0);
        out.stringRefs.emplace_back(rec, s.name);
        Put32(out.body, static_cast<uint32_t>(s.xorigin));
        Put32(out.body, static_cast<uint32_t>(s.yorigin));
        Put32(out.body, static_cast<uint32_t>(s.drawOrder));
        Put32(out.body, s.globalSpace ? 1u : 0u);
        // An override replaces the count word alone. With two emitters and an override of 5, the
        // word says 5 and two numbers follow.
        Put32(out.body, s.emitterCountWord.value_or(static_cast<uint32_t>(s.emitters.size())));
        for (int32_t e : s.emitters) Put32(out.body, static_cast<uint32_t>(e));
    });
    return true;
}

namespace {

// Reads the two lists independently of each other: the emitter numbers of a system are stored
// without being looked up, so neither list depends on the other being loaded.
class ParticlesReader : JsonFields {
public:
    ParticlesReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game)
    {
    }

    // Goes through the members actually present and stores only those in `values`; defaults are
    // left to the builder. A bad member is reported without losing the rest of its emitter.
    void Emitters(json_object* list)
    {
        if (!json_object_is_type(list, json_type_array)) {
            Error("particleEmitters", "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* o = json_object_array_get_idx(list, i);
            const std::string p = "particleEmitters[" + std::to_string(i) + "]";
            GameParticleEmitter e;
            if (!json_object_is_type(o, json_type_object)) {
                Error(p, "expected an object");
                continue;
            }
            json_object_object_foreach(o, key, val)
            {
                const std::string k = key;
                // The two keys outside the field table must be tested before Find, which would
                // report them as unknown. A boolean is stored as 1 or 0 and a number as a double,
                // whatever the field's type, because Word converts later. Other values are stored
                // if AsInt can make a number of them.
                if (k == "name") Text(o, p, "name", e.name);
                else if (k == "missing") Bool(o, p, "missing", e.missing);
                else if (Find(k) == nullptr) Error(p + "." + k, "unknown key");
                else if (json_object_is_type(val, json_type_boolean)) e.values[k] = json_object_get_boolean(val);
                else if (json_object_is_type(val, json_type_double) || json_object_is_type(val, json_type_int))
                    e.values[k] = json_object_get_double(val);
                else if (auto v = AsInt(val, p + "." + k)) e.values[k] = double(*v);
            }
            m_game.particleEmitters.push_back(std::move(e));
        }
    }

    void Systems(json_object* list)
    {
        if (!json_object_is_type(list, json_type_array)) {
            Error("particleSystems", "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* o = json_object_array_get_idx(list, i);
            const std::string p = "particleSystems[" + std::to_string(i) + "]";
            GameParticleSystem s;
            // If Keys returns false, the system is still pushed below with its defaults, so later
            // systems keep their index.
            if (Keys(o, p, {"name", "xorigin", "yorigin", "drawOrder", "globalSpace", "emitters", "missing",
                            "emitterCountWord"})) {
                Text(o, p, "name", s.name);
                Int(o, p, "xorigin", s.xorigin);
                Int(o, p, "yorigin", s.yorigin);
                Int(o, p, "drawOrder", s.drawOrder);
                Bool(o, p, "globalSpace", s.globalSpace);
                Bool(o, p, "missing", s.missing);
                // Stays unset when the key is absent, and the builder then writes the real number
                // of emitters. An explicit 0 counts as an override.
                if (json_object* v = Member(o, "emitterCountWord"))
                    if (auto w = AsInt(v, p + ".emitterCountWord")) s.emitterCountWord = static_cast<uint32_t>(*w);
                if (json_object* v = Member(o, "emitters")) {
                    // An element that AsInt cannot read is skipped, and the numbers after it move
                    // up in the list.
                    if (!json_object_is_type(v, json_type_array)) Error(p + ".emitters", "expected an array");
                    else
                        for (size_t k = 0; k < json_object_array_length(v); ++k)
                            if (auto w = AsInt(json_object_array_get_idx(v, k), p + ".emitters"))
                                s.emitters.push_back(static_cast<int32_t>(*w));
                }
            }
            m_game.particleSystems.push_back(std::move(s));
        }
    }

private:
    // Leaves `out` at its default when the key is absent or AsInt yields no value.
    void Int(json_object* o, const std::string& p, const char* key, int32_t& out)
    {
        if (json_object* v = Member(o, key))
            if (auto w = AsInt(v, p + "." + key)) out = static_cast<int32_t>(*w);
    }

    GameWriter& m_game;
};

} // namespace

// Either list may be null, meaning that the description has none, and is then skipped. Entries are
// appended to what the game already holds.
void LoadParticlesJson(json_object* emitters, json_object* systems, const std::string& fileName, GameWriter& game,
                       std::vector<std::string>& errors)
{
    ParticlesReader r(fileName, game, errors);
    if (emitters != nullptr) r.Emitters(emitters);
    if (systems != nullptr) r.Systems(systems);
}

} // namespace qvgame
