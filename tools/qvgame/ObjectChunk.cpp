/*
 * Turns object descriptions into the OBJT chunk in two separate stages. LoadObjectsJson reads a
 * JSON array through ObjectsReader and appends GameObject entries to the GameWriter;
 * BuildObjectChunk later serialises those entries into a chunk body. The body is an offset list
 * followed by one record per object, each ending in an event table, its lists and its event
 * records. Offsets and names are not resolved here: their words stay 0 while bodyRefs and
 * stringRefs note what belongs there. An object is identified by its position in the list, so both
 * stages keep a slot even for objects that are missing or failed to load.
 */
#include "tools/qvgame/ObjectChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace qvgame {

namespace {

// Sizes both the name table below and the event table of every object record, so the three must
// change together.
constexpr int32_t kEventTypes = 15;

// Notes that the word at `at` refers to `target`, both as offsets into the chunk body. The word
// must already have been appended, since Set32 overwrites in place; callers put a 0 placeholder
// first.
void BodyRef(RawChunk& c, uint32_t at, uint32_t target)
{
    Set32(c.body, at, 0);
    c.bodyRefs.emplace_back(at, target);
}
// The offset the next appended byte will get. Taken just before a record is written, it is that
// record's start.
uint32_t Here(const RawChunk& c) { return static_cast<uint32_t>(c.body.size()); }

// The index is the event type number, so the order is part of the format. Type 11 has no name and
// can be given in JSON by number only.
const char* const kTypeNames[kEventTypes] = {"create",   "destroy", "alarm",      "step",       "collision",
                                             "keyboard", "mouse",   "other",      "draw",       "keypress",
                                             "keyrelease", "",      "cleanup",    "gesture",    "precreate"};

} // namespace

// Lays the chunk out front to back, appending placeholders first and linking each one once its
// target's offset is known. Bad events add a message but do not stop the build, so one call
// reports them for all objects, and `out` is filled even when the result is false.
bool BuildObjectChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors)
{
    // The caller's list may already hold messages; comparing with this count at the end makes the
    // result depend on this build alone.
    const size_t errorsBefore = errors.size();
    const int32_t version = game.general.bytecodeVersion;
    // Code entries must be complete by now, because event codes are checked against this count:
    // with 3 entries, -1 to 2 pass.
    const int32_t codeCount = static_cast<int32_t>(game.code.size());
    out = RawChunk{};
    out.tag = "OBJT";
    const uint32_t n = static_cast<uint32_t>(game.objects.size());
    Put32(out.body, n);
    // One offset slot per object, reserved before any record so that slot positions depend on the
    // index alone. A missing object leaves its slot at 0 and has no record.
    for (uint32_t i = 0; i < n; ++i) Put32(out.body, 0);
    for (uint32_t oi = 0; oi < n; ++oi) {
        const GameObject& o = game.objects[oi];
        if (o.missing) continue;
        const std::string where = "object " + std::to_string(oi) + " \"" + o.name + "\"";
        const uint32_t rec = Here(out);
        // Skips the count word: object 2 has its slot at 4 + 4 * 2 = 12.
        BodyRef(out, 4 + 4 * oi, rec);
        Put32(out.body, 0);
        out.stringRefs.emplace_back(rec, o.name);
        // The order of this list is the record layout. Flags take a whole word each, and -1 for no
        // sprite, parent or mask becomes 0xFFFFFFFF.
        for (int32_t w : {o.sprite, int32_t(o.visible), int32_t(o.managed), int32_t(o.solid), o.depth,
                          int32_t(o.persistent), o.parent, o.mask})
            Put32(out.body, static_cast<uint32_t>(w));
        // Below version 6 the record goes straight from the mask to the event table, so physics
        // settings and vertices are dropped without a message.
        if (version >= 6) {
            Put32(out.body, o.physics ? 1 : 0);
            Put32(out.body, o.sensor ? 1 : 0);
            Put32(out.body, static_cast<uint32_t>(o.shape));
            PutF(out.body, o.density);
            PutF(out.body, o.restitution);
            Put32(out.body, static_cast<uint32_t>(o.group));
            PutF(out.body, o.linearDamping);
            PutF(out.body, o.angularDamping);
            // The vertex count comes before the version 9 words, but the vertices themselves come
            // after them. Moving either would shift every later field of the record.
            Put32(out.body, static_cast<uint32_t>(o.vertices.size()));
            if (version >= 9) {
                PutF(out.body, o.friction);
                Put32(out.body, o.awake ? 1 : 0);
                Put32(out.body, o.kinematic ? 1 : 0);
            }
            for (const auto& [vx, vy] : o.vertices) {
                PutF(out.body, vx);
                PutF(out.body, vy);
            }
        }
        // Event table: one list per event type.
        const uint32_t table = Here(out);
        // The table is a count and 15 slots, 64 bytes, with every slot filled below.
        Put32(out.body, kEventTypes);
        for (int32_t t = 0; t < kEventTypes; ++t) Put32(out.body, 0);
        for (const ObjectEvent& e : o.events) {
            // An event with a bad type matches no pass of the loop below and so gets no record,
            // while one with a bad code is still written. Both make the result false.
            if (e.type < 0 || e.type >= kEventTypes)
                errors.push_back(where + ": event type " + std::to_string(e.type) + " is outside 0-14");
            if (e.code < -1 || e.code >= codeCount)
                errors.push_back(where + ": code entry " + std::to_string(e.code) + " does not exist");
        }
        for (int32_t t = 0; t < kEventTypes; ++t) {
            std::vector<const ObjectEvent*> ofType;
            for (const ObjectEvent& e : o.events)
                if (e.type == t) ofType.push_back(&e);
            // A type without events still gets a list, consisting of a count of 0, so no slot in
            // the table is left without a target.
            const uint32_t list = Here(out);
            BodyRef(out, table + 4 + 4 * uint32_t(t), list);
            Put32(out.body, static_cast<uint32_t>(ofType.size()));
            for (size_t k = 0; k < ofType.size(); ++k) Put32(out.body, 0);
            for (size_t k = 0; k < ofType.size(); ++k) {
                // Event record: number, then an action list of one action
                // whose word at offset 32 is the code index.
                const uint32_t record = Here(out);
                // Slots follow the list's count word. Events of one type keep the order they have
                // in `events`.
                BodyRef(out, list + 4 + 4 * uint32_t(k), record);
                Put32(out.body, static_cast<uint32_t>(ofType[k]->number));
                Put32(out.body, 1);
                const uint32_t slot = Here(out);
                Put32(out.body, 0);
                const uint32_t action = Here(out);
                BodyRef(out, slot, action);
                // The action is 16 words, 64 bytes, all 0 apart from the code index set next. With
                // the three words before it, an event takes 76 bytes, and the code index sits 12 +
                // 32 = 44 bytes into the record.
                for (int w = 0; w < 16; ++w) Put32(out.body, 0);
                Set32(out.body, action + 32, static_cast<uint32_t>(ofType[k]->code));
            }
        }
    }
    return errors.size() == errorsBefore;
}

namespace {

// Reads the JSON array into the game's object list. Problems are reported and reading goes on,
// with the affected field keeping the default from GameObject.
class ObjectsReader : JsonFields {
public:
    ObjectsReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game)
    {
    }

    void Read(json_object* objects)
    {
        if (!json_object_is_type(objects, json_type_array)) {
            Error("objects", "expected an array");
            return;
        }
        const size_t n = json_object_array_length(objects);
        for (size_t i = 0; i < n; ++i) {
            json_object* o = json_object_array_get_idx(objects, i);
            const std::string p = "objects[" + std::to_string(i) + "]";
            GameObject object;
            // Stands in when the description gives no name; it also ends up in the names of the
            // object's code entries.
            object.name = "object" + std::to_string(i);
            if (Keys(o, p, {"name", "sprite", "visible", "managed", "solid", "depth", "persistent", "parent",
                            "mask", "physics", "events", "missing"})) {
                // The name has to be read before the events, which build their code entry names
                // from it.
                Text(o, p, "name", object.name);
                Int(o, p, "sprite", object.sprite);
                Bool(o, p, "visible", object.visible);
                Bool(o, p, "managed", object.managed);
                Bool(o, p, "solid", object.solid);
                Int(o, p, "depth", object.depth);
                Bool(o, p, "persistent", object.persistent);
                Bool(o, p, "missing", object.missing);
                Int(o, p, "mask", object.mask);
                if (json_object* v = Member(o, "parent")) Parent(v, p + ".parent", objects, object.parent);
                if (json_object* v = Member(o, "physics")) Physics(v, p + ".physics", object);
                if (json_object* v = Member(o, "events")) Events(v, p + ".events", object);
            }
            // Pushed even when Keys returned false, so that later objects keep their index. Parent
            // indices rely on list position matching array position, which needs the game's list
            // to be empty at the start.
            m_game.objects.push_back(std::move(object));
        }
    }

private:
    void Int(json_object* o, const std::string& p, const char* key, int32_t& out)
    {
        if (json_object* v = Member(o, key)) {
            // A value of 2147483648 is accepted and stored as -2147483648, the same 32 bits; -1
            // stays -1. When the key is absent or the value is refused, `out` is left as it was.
            if (auto i = AsInt(v, p + "." + key)) {
                // Sprite words may carry bit 31: allow the unsigned range too.
                if (*i < std::numeric_limits<int32_t>::min() || *i > 0xFFFFFFFFll)
                    Error(p + "." + key, "does not fit 32 bits");
                else
                    out = static_cast<int32_t>(static_cast<uint32_t>(*i));
            }
        }
    }
    // An object by index or by the name of an object of the description.
    void Parent(json_object* v, const std::string& p, json_object* objects, int32_t& out)
    {
        if (json_object_is_type(v, json_type_string)) {
            const char* name = json_object_get_string(v);
            // Searches the JSON array rather than the objects loaded so far, so a parent may come
            // later in the file. The first match wins, and an object relying on its default name
            // is not found this way.
            for (size_t k = 0; k < json_object_array_length(objects); ++k) {
                json_object* n = Member(json_object_array_get_idx(objects, k), "name");
                if (n != nullptr && json_object_is_type(n, json_type_string) &&
                    strcmp(json_object_get_string(n), name) == 0) {
                    out = static_cast<int32_t>(k);
                    return;
                }
            }
            Error(p, std::string("no object \"") + name + "\"");
            return;
        }
        if (auto i = AsInt(v, p)) out = static_cast<int32_t>(*i);
    }
    void Physics(json_object* v, const std::string& p, GameObject& o)
    {
        if (!Keys(v, p, {"enabled", "sensor", "shape", "density", "restitution", "group", "linearDamping",
                         "angularDamping", "friction", "awake", "kinematic", "vertices"}))
            return;
        // The presence of a "physics" member switches physics on; "enabled": false switches it off
        // again while the other settings are still read and kept.
        o.physics = true;
        Bool(v, p, "enabled", o.physics);
        Bool(v, p, "sensor", o.sensor);
        Int(v, p, "shape", o.shape);
        Float(v, p, "density", o.density);
        Float(v, p, "restitution", o.restitution);
        Int(v, p, "group", o.group);
        Float(v, p, "linearDamping", o.linearDamping);
        Float(v, p, "angularDamping", o.angularDamping);
        Float(v, p, "friction", o.friction);
        Bool(v, p, "awake", o.awake);
        Bool(v, p, "kinematic", o.kinematic);
        if (json_object* list = Member(v, "vertices")) {
            if (!json_object_is_type(list, json_type_array)) {
                Error(p + ".vertices", "expected an array of [x, y]");
                return;
            }
            for (size_t k = 0; k < json_object_array_length(list); ++k) {
                json_object* pt = json_object_array_get_idx(list, k);
                if (!json_object_is_type(pt, json_type_array) || json_object_array_length(pt) != 2) {
                    Error(p + ".vertices[" + std::to_string(k) + "]", "expected [x, y]");
                    // Drops just this point; the remaining ones are still read.
                    continue;
                }
                o.vertices.emplace_back(float(json_object_get_double(json_object_array_get_idx(pt, 0))),
                                        float(json_object_get_double(json_object_array_get_idx(pt, 1))));
            }
        }
    }
    void Events(json_object* v, const std::string& p, GameObject& o)
    {
        if (!json_object_is_type(v, json_type_array)) {
            Error(p, "expected an array");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(v); ++k) {
            json_object* e = json_object_array_get_idx(v, k);
            const std::string ep = p + "[" + std::to_string(k) + "]";
            if (!Keys(e, ep, {"type", "number", "asm", "code"})) continue;
            ObjectEvent event;
            json_object* type = Member(e, "type");
            if (type == nullptr) {
                Error(ep, "missing \"type\"");
                continue;
            }
            if (json_object_is_type(type, json_type_string)) {
                const char* name = json_object_get_string(type);
                event.type = -1;
                // The check for an empty name keeps the text "" from matching type 11.
                for (int32_t t = 0; t < kEventTypes; ++t)
                    if (kTypeNames[t][0] != '\0' && strcmp(kTypeNames[t], name) == 0) event.type = t;
                if (event.type < 0) {
                    Error(ep + ".type", std::string("unknown event type \"") + name + "\"");
                    continue;
                }
            } else if (auto t = AsInt(type, ep + ".type")) {
                // A number such as 15 is not refused here; BuildObjectChunk reports it.
                event.type = static_cast<int32_t>(*t);
            } else {
                continue;
            }
            Int(e, ep, "number", event.number);
            // Supplies the type part of the code entry name, with "event" for type 11 and for
            // numbers outside the table.
            const char* typeName = event.type >= 0 && event.type < kEventTypes && kTypeNames[event.type][0]
                                       ? kTypeNames[event.type]
                                       : "event";
            // For an object "Player", a create event with number 0 gives
            // "qvl_Object_Player_create_0".
            const std::string name = "qvl_Object_" + o.name + "_" + typeName + "_" + std::to_string(event.number);
            // Without usable code the event is left out altogether, so it does not reach the chunk
            // with a code of -1.
            if (!CodeOf(e, ep, name, m_game, event.code)) continue;
            o.events.push_back(event);
        }
    }

    // Receives the loaded objects and is handed to CodeOf for the events' code. Held by reference,
    // so it must outlive the reader.
    GameWriter& m_game;
};

} // namespace

void LoadObjectsJson(json_object* objects, const std::string& fileName, GameWriter& game,
                     std::vector<std::string>& errors)
{
    ObjectsReader(fileName, game, errors).Read(objects);
}

} // namespace qvgame
