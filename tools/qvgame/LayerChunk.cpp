/*
 * Serialises the layers of a room into the body of a raw chunk, and reads the same layers from a
 * JSON description. LoadRoomLayersJson fills RoomLayer values; WriteRoomLayers appends such values
 * to the body as a counted list of offsets followed by layer records of varying length. One set of
 * field tables drives both directions: the reader accepts a table's keys, and the writer puts the
 * values at its offsets, with the table's default for a number not given. References are not final
 * here: their words stay 0 and their places are noted in bodyRefs and stringRefs, to be filled in
 * when the file is laid out.
 */
#include "tools/qvgame/LayerChunk.h"

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"

#include <json-c/json.h>

#include <cmath>
#include <cstring>

namespace qvgame {

namespace {

// Chooses how WriteRecord turns a value into the field's word. All four take 4 bytes; Text draws
// on the record's texts and becomes a string reference, the others draw on its numbers.
enum class Ty { S32, F32, U32, Text };
// `key` is both the JSON key and the key into a LayerRecord's maps, and `at` counts from the start
// of the record. `def` is a double because that holds every int32_t, uint32_t and float value
// exactly; for a Text field it is not read.
struct Field {
    const char* key;
    uint32_t at;
    Ty type;
    double def;
};
// `size` has to reach the end of the furthest field (its `at` plus 4), because WriteRecord
// reserves exactly that much before it fills the fields in: 36 + 4 = 40 for kBackground.
struct Kind {
    uint32_t size;
    std::vector<Field> fields;
};

// The colour default 4294967295 is 0xFFFFFFFF, which does not fit an int32_t, so colour has to be
// U32 in these tables.
const Kind kBackground{40,
                       {{"visible", 0, Ty::S32, 1},
                        {"foreground", 4, Ty::S32, 0},
                        {"sprite", 8, Ty::S32, -1},
                        {"htiled", 12, Ty::S32, 0},
                        {"vtiled", 16, Ty::S32, 0},
                        {"stretch", 20, Ty::S32, 0},
                        {"colour", 24, Ty::U32, 4294967295.0},
                        {"imageIndex", 28, Ty::F32, 0},
                        {"imageSpeed", 32, Ty::F32, 1},
                        {"speedType", 36, Ty::S32, 0}}};
const Kind kTile{48,
                 {{"x", 0, Ty::S32, 0},
                  {"y", 4, Ty::S32, 0},
                  {"sprite", 8, Ty::S32, -1},
                  {"xo", 12, Ty::S32, 0},
                  {"yo", 16, Ty::S32, 0},
                  {"width", 20, Ty::S32, 0},
                  {"height", 24, Ty::S32, 0},
                  {"depth", 28, Ty::S32, 0},
                  {"id", 32, Ty::S32, 0},
                  {"xscale", 36, Ty::F32, 1},
                  {"yscale", 40, Ty::F32, 1},
                  {"colour", 44, Ty::U32, 4294967295.0}}};
const Kind kSprite{44,
                   {{"name", 0, Ty::Text, 0},
                    {"sprite", 4, Ty::S32, -1},
                    {"x", 8, Ty::S32, 0},
                    {"y", 12, Ty::S32, 0},
                    {"xscale", 16, Ty::F32, 1},
                    {"yscale", 20, Ty::F32, 1},
                    {"colour", 24, Ty::U32, 4294967295.0},
                    {"imageSpeed", 28, Ty::F32, 1},
                    {"speedType", 32, Ty::S32, 0},
                    {"imageIndex", 36, Ty::F32, 0},
                    {"angle", 40, Ty::F32, 0}}};
// Same layout as kSprite, except that offset 4 holds the sequence and offset 36 holds headPosition
// in place of imageIndex.
const Kind kSequence{44,
                     {{"name", 0, Ty::Text, 0},
                      {"sequence", 4, Ty::S32, -1},
                      {"x", 8, Ty::S32, 0},
                      {"y", 12, Ty::S32, 0},
                      {"xscale", 16, Ty::F32, 1},
                      {"yscale", 20, Ty::F32, 1},
                      {"colour", 24, Ty::U32, 4294967295.0},
                      {"imageSpeed", 28, Ty::F32, 1},
                      {"speedType", 32, Ty::S32, 0},
                      {"headPosition", 36, Ty::F32, 0},
                      {"angle", 40, Ty::F32, 0}}};
// Two numbers stand before the position, so x to colour sit 4 bytes further on than in kSprite.
// There are no speed fields, and angle follows colour directly.
const Kind kParticle{36,
                     {{"name", 0, Ty::Text, 0},
                      {"systemId", 4, Ty::S32, -1},
                      {"system", 8, Ty::S32, -1},
                      {"x", 12, Ty::S32, 0},
                      {"y", 16, Ty::S32, 0},
                      {"xscale", 20, Ty::F32, 1},
                      {"yscale", 24, Ty::F32, 1},
                      {"colour", 28, Ty::U32, 4294967295.0},
                      {"angle", 32, Ty::F32, 0}}};
// The one table with two Text fields: a record can leave string references at both offset 0 and
// offset 40.
const Kind kText{80,
                 {{"name", 0, Ty::Text, 0},
                  {"x", 4, Ty::S32, 0},
                  {"y", 8, Ty::S32, 0},
                  {"font", 12, Ty::S32, -1},
                  {"xscale", 16, Ty::F32, 1},
                  {"yscale", 20, Ty::F32, 1},
                  {"angle", 24, Ty::F32, 0},
                  {"colour", 28, Ty::U32, 4294967295.0},
                  {"xorigin", 32, Ty::F32, 0},
                  {"yorigin", 36, Ty::F32, 0},
                  {"text", 40, Ty::Text, 0},
                  {"alignment", 44, Ty::U32, 0},
                  {"charSpacing", 48, Ty::F32, 0},
                  {"lineSpacing", 52, Ty::F32, 0},
                  {"paragraphSpacing", 56, Ty::F32, 0},
                  {"frameWidth", 60, Ty::F32, -1},
                  {"frameHeight", 64, Ty::F32, -1},
                  {"wrap", 68, Ty::S32, 0},
                  {"wrapMode", 72, Ty::S32, 0},
                  {"origin", 76, Ty::S32, 0}}};

// The offset where the next append lands, so it must be taken before the bytes it is to mark.
uint32_t Here(const RawChunk& c) { return static_cast<uint32_t>(c.body.size()); }
// Appends the word in the byte order of the machine the tool runs on.
void Put32(RawChunk& c, uint32_t v)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    c.body.insert(c.body.end(), p, p + 4);
}
void PutF(RawChunk& c, float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    Put32(c, v);
}
// Overwrites in place and does not grow the body: the 4 bytes at `at` must have been reserved
// already.
void Set32(RawChunk& c, uint32_t at, uint32_t v) { memcpy(c.body.data() + at, &v, 4); }
// Clears the word and notes that it is to receive the file offset of body offset `target`. A word
// that stays 0 without such a note reads as a null reference.
void BodyRef(RawChunk& c, uint32_t at, uint32_t target)
{
    Set32(c, at, 0);
    c.bodyRefs.emplace_back(at, target);
}

void WriteRecord(RawChunk& c, const Kind& kind, const LayerRecord& r)
{
    const uint32_t at = Here(c);
    // The whole record is reserved as zeros first, so fields can be set at their offsets in
    // whatever order the table has them, and a text that was not given stays a null reference.
    c.body.resize(at + kind.size, 0);
    for (const Field& f : kind.fields) {
        if (f.type == Ty::Text) {
            auto t = r.texts.find(f.key);
            if (t != r.texts.end()) c.stringRefs.emplace_back(at + f.at, t->second);
            continue;
        }
        auto n = r.numbers.find(f.key);
        const double v = n != r.numbers.end() ? n->second : f.def;
        uint32_t word;
        if (f.type == Ty::F32) {
            const float x = static_cast<float>(v);
            memcpy(&word, &x, 4);
        } else if (f.type == Ty::U32) {
            // Going through int64_t lets both spellings of a full colour work: 4294967295 and -1
            // each end up as 0xFFFFFFFF.
            word = static_cast<uint32_t>(static_cast<int64_t>(v));
        } else {
            // A fraction given for an integer field is cut towards zero here, so 2.7 is stored as
            // 2.
            word = static_cast<uint32_t>(static_cast<int32_t>(v));
        }
        Set32(c, at + f.at, word);
    }
}

// A list {count, offsets} followed by its records.
void WriteRecordList(RawChunk& c, uint32_t field, const Kind& kind, const std::vector<LayerRecord>& records)
{
    if (records.empty()) return; // 0: no list
    // `field` must be a word already in the body. For two kTile records with the list starting at
    // 100, the count is at 100, the offsets are at 104 and 108, and the records are at 112 and
    // 160.
    BodyRef(c, field, Here(c));
    const uint32_t list = Here(c);
    Put32(c, static_cast<uint32_t>(records.size()));
    // The offset words are reserved before the first record is written, as they must lie together
    // directly after the count; each is bound below once its record's position is known.
    for (size_t i = 0; i < records.size(); ++i) Put32(c, 0);
    for (size_t i = 0; i < records.size(); ++i) {
        BodyRef(c, list + 4 + 4 * uint32_t(i), Here(c));
        WriteRecord(c, kind, records[i]);
    }
}

} // namespace

// Packs words into runs. A control byte with the top bit set means one word repeated (low bits +
// 1) times; without it, the byte is the number of literal words that follow. {5, 5, 5, 7, 8, 8}
// gives 0x82 and 5, 0x01 and 7, 0x81 and 8: 15 bytes in place of 24. An empty list gives no bytes.
std::vector<uint8_t> EncodeTileWords(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> out;
    auto word = [&](uint32_t w) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&w);
        out.insert(out.end(), p, p + 4);
    };
    size_t i = 0;
    while (i < words.size()) {
        size_t run = 1;
        while (i + run < words.size() && words[i + run] == words[i] && run < 128) ++run;
        if (run >= 2) {
            // A run is 2 to 128 words long, so run - 1 fits the low 7 bits. 200 equal words become
            // two runs, 0xFF for 128 and 0xC7 for the other 72.
            out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
            word(words[i]);
            i += run;
            continue;
        }
        // A literal run up to the next repeat (at most 127 words).
        size_t n = 0;
        // The look-ahead compares the word about to be taken with the one after it, so the first
        // word of a repeat is left for the next round. The limit of 127 keeps the top bit clear,
        // which would otherwise mark a repeat.
        while (i + n < words.size() && n < 127 && !(i + n + 1 < words.size() && words[i + n + 1] == words[i + n]))
            ++n;
        if (n == 0) n = 1;
        out.push_back(static_cast<uint8_t>(n));
        for (size_t k = 0; k < n; ++k) word(words[i + k]);
        i += n;
    }
    return out;
}

// Appends the layer list and binds the word at `recordField`, which must already exist in the
// body. Unlike WriteRecordList, an empty list is still written, as a reference to a count of 0.
void WriteRoomLayers(RawChunk& c, uint32_t recordField, const std::vector<RoomLayer>& layers)
{
    BodyRef(c, recordField, Here(c));
    const uint32_t list = Here(c);
    Put32(c, static_cast<uint32_t>(layers.size()));
    for (size_t i = 0; i < layers.size(); ++i) Put32(c, 0);
    for (size_t i = 0; i < layers.size(); ++i) {
        const RoomLayer& l = layers[i];
        BodyRef(c, list + 4 + 4 * uint32_t(i), Here(c));
        const uint32_t rec = Here(c);
        // Set32 needs the bytes to exist, so the 48-byte header is reserved in full; it is cut
        // back to 16 below so that the Put calls can append the rest from there.
        c.body.resize(rec + 48, 0);
        if (!l.name.empty()) c.stringRefs.emplace_back(rec + 0, l.name);
        Set32(c, rec + 4, static_cast<uint32_t>(l.id));
        Set32(c, rec + 8, static_cast<uint32_t>(l.kind));
        Set32(c, rec + 12, static_cast<uint32_t>(l.depth));
        c.body.resize(rec + 16);
        PutF(c, l.x);
        PutF(c, l.y);
        PutF(c, l.hspeed);
        PutF(c, l.vspeed);
        Put32(c, l.visible ? 1 : 0);
        Put32(c, l.effectEnabled ? 1 : 0);
        // Placeholder for the effect type at offset 40, which stays null when the type is empty.
        // The effect count after it completes the 48 bytes.
        Put32(c, 0);
        if (!l.effectType.empty()) c.stringRefs.emplace_back(rec + 40, l.effectType);
        // An override replaces only the stored number. The entries written below are still those
        // of the list, so the two can differ.
        Put32(c, static_cast<uint32_t>(l.effectCountOverride.value_or(int32_t(l.effectEntries.size()))));
        for (const LayerEffectEntry& e : l.effectEntries) {
            const uint32_t at = Here(c);
            // An entry is 12 bytes: type, name reference, value reference. Name and value get a
            // reference even when empty, unlike the layer's name and effect type.
            Put32(c, static_cast<uint32_t>(e.type));
            Put32(c, 0);
            Put32(c, 0);
            c.stringRefs.emplace_back(at + 4, e.name);
            c.stringRefs.emplace_back(at + 8, e.value);
        }
        // What follows the effect entries depends on the kind alone. Data held for another kind,
        // such as tiles in a layer of kind 2, is not written, and a kind without a case ends after
        // its effect entries.
        switch (l.kind) {
        case 1: WriteRecord(c, kBackground, l.background); break;
        case 2:
            Put32(c, static_cast<uint32_t>(l.instanceCountOverride.value_or(int32_t(l.instances.size()))));
            for (int32_t id : l.instances) Put32(c, static_cast<uint32_t>(id));
            break;
        case 3: {
            const uint32_t lists = Here(c);
            // The five list words come first, as zeros, because WriteRecordList binds them in
            // place; an empty list leaves its word 0.
            c.body.resize(lists + 20, 0);
            WriteRecordList(c, lists + 0, kTile, l.tiles);
            WriteRecordList(c, lists + 4, kSprite, l.sprites);
            WriteRecordList(c, lists + 8, kSequence, l.sequences);
            WriteRecordList(c, lists + 12, kParticle, l.particles);
            WriteRecordList(c, lists + 16, kText, l.texts);
            break;
        }
        case 4: {
            Put32(c, static_cast<uint32_t>(l.tileset));
            Put32(c, static_cast<uint32_t>(l.width));
            Put32(c, static_cast<uint32_t>(l.height));
            // Given bytes are written as they are and take the place of `words`. Either form can
            // have a length that is not a multiple of 4, which is what the padding after the
            // switch evens out: 15 bytes get one zero.
            const std::vector<uint8_t> data = l.rle ? *l.rle : EncodeTileWords(l.words);
            c.body.insert(c.body.end(), data.begin(), data.end());
            break;
        }
        default: break;
        }
        // Keep records 4-byte aligned.
        while (c.body.size() % 4) c.body.push_back(0);
    }
}

namespace {

// Turns the JSON array into RoomLayer values. Faults are added to the error list and reading goes
// on, so `out` can hold partly filled layers and the caller has to look at the errors. The base
// class keeps references to the file name and the list, so both must outlive the reader.
class LayersReader : JsonFields {
public:
    LayersReader(const std::string& file, std::vector<std::string>& errors) : JsonFields(file, errors) {}

    void Read(json_object* v, const std::string& p, std::vector<RoomLayer>& out)
    {
        if (!json_object_is_type(v, json_type_array)) {
            Error(p, "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(v); ++i) {
            json_object* o = json_object_array_get_idx(v, i);
            const std::string q = p + "[" + std::to_string(i) + "]";
            if (!Keys(o, q, {"name", "id", "kind", "depth", "x", "y", "hspeed", "vspeed", "visible", "effectEnabled",
                             "effect", "background", "instances", "tiles", "sprites", "sequences", "particles",
                             "texts", "tilemap", "instanceCount", "effectCount"}))
                continue;
            RoomLayer l;
            // The default id is the position in the array counted from 1. An element skipped as a
            // non-object still uses up its number, so the ids of later layers do not shift.
            l.id = static_cast<int32_t>(i + 1);
            if (json_object* s = Member(o, "name")) l.name = json_object_get_string(s);
            Int(o, q, "id", l.id);
            Int(o, q, "depth", l.depth);
            if (json_object* k = Member(o, "kind")) {
                static const std::map<std::string, int32_t> names = {
                    {"background", 1}, {"instances", 2}, {"assets", 3}, {"tiles", 4}, {"effect", 6}};
                // Text that is not one of the names goes on to Int, which also takes numbers in
                // text form: "3" means the same as "assets", while an unknown word is reported as
                // not an integer.
                if (json_object_is_type(k, json_type_string) && names.count(json_object_get_string(k)))
                    l.kind = names.at(json_object_get_string(k));
                else
                    Int(o, q, "kind", l.kind);
            }
            Float(o, q, "x", l.x);
            Float(o, q, "y", l.y);
            Float(o, q, "hspeed", l.hspeed);
            Float(o, q, "vspeed", l.vspeed);
            if (json_object* b = Member(o, "visible")) l.visible = json_object_get_boolean(b);
            if (json_object* b = Member(o, "effectEnabled")) l.effectEnabled = json_object_get_boolean(b);
            if (json_object* e = Member(o, "effect")) Effect(e, q + ".effect", l);
            if (json_object* b = Member(o, "background")) Record(b, q + ".background", kBackground, l.background);
            if (json_object* a = Member(o, "instances")) {
                if (!json_object_is_type(a, json_type_array)) Error(q + ".instances", "expected an array of ids");
                else
                    for (size_t k = 0; k < json_object_array_length(a); ++k)
                        if (auto n = AsInt(json_object_array_get_idx(a, k), q + ".instances"))
                            l.instances.push_back(static_cast<int32_t>(*n));
            }
            Records(o, q, "tiles", kTile, l.tiles);
            Records(o, q, "sprites", kSprite, l.sprites);
            Records(o, q, "sequences", kSequence, l.sequences);
            Records(o, q, "particles", kParticle, l.particles);
            Records(o, q, "texts", kText, l.texts);
            if (json_object* t = Member(o, "tilemap")) Tilemap(t, q + ".tilemap", l);
            // The override is set whenever the key is present, even if its value is reported as
            // bad, in which case it is 0. Without the key the writer stores the real length.
            if (Member(o, "instanceCount")) {
                int32_t n = 0;
                Int(o, q, "instanceCount", n);
                l.instanceCountOverride = n;
            }
            if (Member(o, "effectCount")) {
                int32_t n = 0;
                Int(o, q, "effectCount", n);
                l.effectCountOverride = n;
            }
            out.push_back(std::move(l));
        }
    }

private:
    // An absent key, a JSON null or a bad value leaves `out` as it was, so the defaults set before
    // the call stand.
    void Int(json_object* o, const std::string& p, const char* key, int32_t& out)
    {
        if (json_object* v = Member(o, key))
            if (auto i = AsInt(v, p + "." + key)) out = static_cast<int32_t>(*i);
    }
    void Effect(json_object* e, const std::string& p, RoomLayer& l)
    {
        if (!Keys(e, p, {"type", "params"})) return;
        if (json_object* t = Member(e, "type")) l.effectType = json_object_get_string(t);
        json_object* ps = Member(e, "params");
        if (ps == nullptr) return;
        if (!json_object_is_type(ps, json_type_array)) {
            Error(p + ".params", "expected an array of [type, name, value]");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(ps); ++k) {
            json_object* a = json_object_array_get_idx(ps, k);
            // A malformed entry is reported and dropped while the rest are kept. One with three
            // elements but a bad type is also reported, yet stays in the list with its default
            // type.
            if (!json_object_is_type(a, json_type_array) || json_object_array_length(a) != 3) {
                Error(p + ".params", "expected [type, name, value]");
                continue;
            }
            LayerEffectEntry entry;
            if (auto t = AsInt(json_object_array_get_idx(a, 0), p + ".params")) entry.type = static_cast<int32_t>(*t);
            // json-c gives the text form of values that are not strings, so a parameter written as
            // the number 3 is stored as "3".
            entry.name = json_object_get_string(json_object_array_get_idx(a, 1));
            entry.value = json_object_get_string(json_object_array_get_idx(a, 2));
            l.effectEntries.push_back(entry);
        }
    }
    // Only keys that were given go into `r`; the defaults are left to WriteRecord. All numbers are
    // held as doubles whatever the field's type, so true becomes 1 and "0xFF00FF00" becomes
    // 4278255360, which a U32 field turns back into the same 32 bits.
    void Record(json_object* o, const std::string& p, const Kind& kind, LayerRecord& r)
    {
        if (!json_object_is_type(o, json_type_object)) {
            Error(p, "expected an object");
            return;
        }
        json_object_object_foreach(o, key, val)
        {
            const Field* f = nullptr;
            for (const Field& x : kind.fields)
                if (strcmp(x.key, key) == 0) f = &x;
            if (f == nullptr) {
                Error(p, std::string("unknown key \"") + key + "\"");
                continue;
            }
            if (f->type == Ty::Text) {
                r.texts[key] = json_object_get_string(val);
            } else if (json_object_is_type(val, json_type_boolean)) {
                r.numbers[key] = json_object_get_boolean(val) ? 1 : 0;
            } else if (json_object_is_type(val, json_type_double)) {
                r.numbers[key] = json_object_get_double(val);
            } else if (auto n = AsInt(val, p + "." + key)) {
                r.numbers[key] = static_cast<double>(*n);
            }
        }
    }
    void Records(json_object* o, const std::string& q, const char* key, const Kind& kind, std::vector<LayerRecord>& out)
    {
        json_object* a = Member(o, key);
        if (a == nullptr) return;
        if (!json_object_is_type(a, json_type_array)) {
            Error(q + "." + key, "expected an array");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(a); ++k) {
            LayerRecord r;
            Record(json_object_array_get_idx(a, k), q + "." + key + "[" + std::to_string(k) + "]", kind, r);
            // An element that is not an object is reported but still added as a record of
            // defaults, so the following records keep their positions.
            out.push_back(std::move(r));
        }
    }
    void Tilemap(json_object* t, const std::string& p, RoomLayer& l)
    {
        if (!Keys(t, p, {"tileset", "width", "height", "words", "rle"})) return;
        Int(t, p, "tileset", l.tileset);
        Int(t, p, "width", l.width);
        Int(t, p, "height", l.height);
        if (json_object* w = Member(t, "words"))
            for (size_t k = 0; json_object_is_type(w, json_type_array) && k < json_object_array_length(w); ++k)
                if (auto n = AsInt(json_object_array_get_idx(w, k), p + ".words"))
                    l.words.push_back(static_cast<uint32_t>(*n));
        if (json_object* r = Member(t, "rle")) {
            std::vector<uint8_t> bytes;
            for (size_t k = 0; json_object_is_type(r, json_type_array) && k < json_object_array_length(r); ++k)
                if (auto n = AsInt(json_object_array_get_idx(r, k), p + ".rle"))
                    bytes.push_back(static_cast<uint8_t>(*n));
            // Set even for an empty array, which then wins over "words" and leaves the map without
            // data bytes.
            l.rle = bytes;
        }
    }
};

} // namespace

// Appends to `out` without clearing it and returns nothing: a failure shows only as new entries in
// `errors`, each prefixed with the file name and the path below `path`.
void LoadRoomLayersJson(json_object* layers, const std::string& fileName, const std::string& path,
                        std::vector<RoomLayer>& out, std::vector<std::string>& errors)
{
    LayersReader(fileName, errors).Read(layers, path, out);
}

} // namespace qvgame
