/*
 * Turns the game's rooms into the ROOM chunk and fills those rooms from a JSON description.
 * LoadRoomsJson runs a RoomsReader over the array, which appends rooms to the game and assembles
 * inline code into new code entries, then numbers the instances. BuildRoomChunk lays out each room
 * as a fixed 100-byte record followed by its lists, all in one growing body. Offsets and strings
 * are noted as references beside the body, to be resolved later. Ids must be assigned before the
 * build, because instance records and the creation order copy them.
 */
#include "tools/qvgame/RoomChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"

#include <json-c/json.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace qvgame {

namespace {

// A body-relative offset stored at `at`, made absolute when the file is laid out.
void BodyRef(RawChunk& c, uint32_t at, uint32_t target)
{
    // The slot itself holds 0; the target travels only in bodyRefs, so a slot that gets no
    // reference stays a plain 0.
    Set32(c.body, at, 0);
    c.bodyRefs.emplace_back(at, target);
}

// The offset at which the next Put32 lands. Take it before writing the thing it should point to,
// since every append moves it.
uint32_t Here(const RawChunk& c) { return static_cast<uint32_t>(c.body.size()); }

} // namespace

// Works in two passes over all rooms: the first finds the highest id in use, the second numbers
// the instances whose id is 0. With a last id of 100000 and instances 0, 100005, 0, the result is
// 100006, 100005, 100007. Ids given explicitly are kept as they are, and a second call finds no
// zeros left to fill.
void AssignRoomInstanceIds(GameWriter& game)
{
    int64_t last = game.general.lastInstanceId;
    for (const Room& r : game.rooms)
        for (const RoomInstance& i : r.instances) last = std::max<int64_t>(last, i.id);
    // Starts only after the first pass is complete, because a later room may hold a higher
    // explicit id that an earlier instance would otherwise be given too.
    for (Room& r : game.rooms)
        for (RoomInstance& i : r.instances)
            if (i.id == 0) i.id = static_cast<int32_t>(++last);
    game.general.lastInstanceId = static_cast<uint32_t>(last);
}

// Appends everything to one body and keeps going after an error, so a single run reports every bad
// reference it meets. The body is filled even when the result is false.
bool BuildRoomChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors)
{
    // The list may already hold messages from earlier steps; only those added from here on make
    // this call fail.
    const size_t errorsBefore = errors.size();
    const int32_t codeCount = static_cast<int32_t>(game.code.size());
    auto checkCode = [&](int32_t index, const std::string& what) {
        // -1 stands for no code. With three code entries, -1 to 2 pass, while -2 and 3 are
        // reported.
        if (index < -1 || index >= codeCount)
            errors.push_back(what + ": code entry " + std::to_string(index) + " does not exist");
    };

    out = RawChunk{};
    out.tag = "ROOM";
    const uint32_t n = static_cast<uint32_t>(game.rooms.size());
    Put32(out.body, n);
    // One zero slot per room follows the count, so the slot of room ri sits at 4 + 4 * ri. The
    // whole table has to exist before the first record is appended.
    for (uint32_t i = 0; i < n; ++i) Put32(out.body, 0);

    for (uint32_t ri = 0; ri < n; ++ri) {
        const Room& room = game.rooms[ri];
        // A missing room keeps its slot at 0 and gets no record; the rooms after it keep their
        // indices.
        if (room.missing) continue;
        const std::string where = "room " + std::to_string(ri) + " \"" + room.name + "\"";
        checkCode(room.creationCode, where);
        // An offset rather than a pointer, because the body may reallocate each time a list is
        // appended behind the record.
        const uint32_t rec = Here(out);
        BodyRef(out, 4 + 4 * ri, rec);
        // Reserves the fixed record as zeros. Its fields are then set in place, since the end of
        // the body is where the lists go. Whatever is not set below stays 0, such as the creation
        // order slot at 56 for a version under 4.
        out.body.resize(rec + 100, 0);
        out.stringRefs.emplace_back(rec + 0, room.name);
        // Without a caption no string reference is made and the field stays 0; the name gets a
        // reference in any case.
        if (!room.caption.empty()) out.stringRefs.emplace_back(rec + 4, room.caption);
        Set32(out.body, rec + 8, static_cast<uint32_t>(room.width));
        Set32(out.body, rec + 12, static_cast<uint32_t>(room.height));
        Set32(out.body, rec + 16, static_cast<uint32_t>(room.speed));
        Set32(out.body, rec + 20, room.persistent ? 1 : 0);
        Set32(out.body, rec + 32, static_cast<uint32_t>(room.creationCode));
        // Bit 4 is inverted: it is set when the display buffer is not cleared. A default room,
        // which clears it and has no views, therefore gets flags 0.
        const uint32_t flags = (room.enableViews ? 1u : 0u) | (room.clearViewportBackground ? 2u : 0u) |
                               (room.clearDisplayBuffer ? 0u : 4u);
        // Flags share the word with the format version, which takes the upper 16 bits: version 4
        // with flags 1 gives 0x00040001.
        Set32(out.body, rec + 36, flags | uint32_t(uint16_t(room.formatVersion)) << 16);
        Set32(out.body, rec + 60, room.physicsWorld ? 1 : 0);
        float f[3] = {room.gravityX, room.gravityY, room.pixToMeters};
        // PutF appends, so these three floats are copied into the record by hand, at offsets 80,
        // 84 and 88.
        for (int k = 0; k < 3; ++k) memcpy(out.body.data() + rec + 80 + 4 * k, &f[k], 4);

        // Background list (always empty).
        BodyRef(out, rec + 40, Here(out));
        // An empty list is still a list: the slot points at a count of 0 instead of being 0
        // itself.
        Put32(out.body, 0);
        // Views: a count of eight and their records.
        BodyRef(out, rec + 44, Here(out));
        // Start of the view list, kept because its slots are filled while records are appended
        // behind them. The count and eight slots take 36 bytes, so the first view record begins at
        // viewList + 36.
        const uint32_t viewList = Here(out);
        Put32(out.body, 8);
        for (int v = 0; v < 8; ++v) Put32(out.body, 0);
        for (int v = 0; v < 8; ++v) {
            // Positions the room does not fill get a default view, and views past the eighth are
            // not written.
            const RoomView view = v < int(room.views.size()) ? room.views[v] : RoomView{};
            BodyRef(out, viewList + 4 + 4 * v, Here(out));
            // The order of this list is the record layout: fourteen words, with the visible flag
            // widened to a full word.
            for (int32_t w : {int32_t(view.visible), view.xview, view.yview, view.wview, view.hview, view.xport,
                              view.yport, view.wport, view.hport, view.hborder, view.vborder, view.hspeed,
                              view.vspeed, view.object})
                Put32(out.body, static_cast<uint32_t>(w));
        }
        // Instances.
        BodyRef(out, rec + 48, Here(out));
        const uint32_t instList = Here(out);
        Put32(out.body, static_cast<uint32_t>(room.instances.size()));
        // All slots come before the first record, as with the views; the slot of instance k is at
        // instList + 4 + 4 * k.
        for (size_t k = 0; k < room.instances.size(); ++k) Put32(out.body, 0);
        for (size_t k = 0; k < room.instances.size(); ++k) {
            const RoomInstance& in = room.instances[k];
            const std::string iw = where + " instance " + std::to_string(k);
            checkCode(in.creationCode, iw + " creation code");
            checkCode(in.preCreationCode, iw + " pre-creation code");
            BodyRef(out, instList + 4 + 4 * uint32_t(k), Here(out));
            Put32(out.body, static_cast<uint32_t>(in.x));
            Put32(out.body, static_cast<uint32_t>(in.y));
            int32_t object = in.object;
            // A name takes precedence over the index. It is looked up here and not while reading,
            // so objects may be added to the game after its rooms. If several objects share the
            // name, the last one is used.
            if (!in.objectName.empty()) {
                object = -1;
                for (size_t o = 0; o < game.objects.size(); ++o)
                    if (game.objects[o].name == in.objectName) object = static_cast<int32_t>(o);
                // An unknown name is reported and the record is still written with object -1,
                // which keeps the later instances in place.
                if (object < 0) errors.push_back(iw + ": no object \"" + in.objectName + "\"");
            }
            Put32(out.body, static_cast<uint32_t>(object));
            Put32(out.body, static_cast<uint32_t>(in.id));
            Put32(out.body, static_cast<uint32_t>(in.creationCode));
            PutF(out.body, in.xscale);
            PutF(out.body, in.yscale);
            PutF(out.body, in.imageSpeed);
            Put32(out.body, static_cast<uint32_t>(in.imageIndex));
            Put32(out.body, in.colour);
            PutF(out.body, in.angle);
            // The pre-creation code closes the record, after the angle, and not next to the
            // creation code.
            Put32(out.body, static_cast<uint32_t>(in.preCreationCode));
        }
        // Tiles (always empty).
        BodyRef(out, rec + 52, Here(out));
        Put32(out.body, 0);
        // Creation order.
        if (room.formatVersion >= 4) {
            // Older versions skip this block and leave the slot at 56 as 0.
            BodyRef(out, rec + 56, Here(out));
            std::vector<int32_t> order;
            if (room.creationOrder) {
                // A list that is set is written as given, even with no ids in it; only an unset
                // one falls back to the order of the instances.
                order = *room.creationOrder;
            } else {
                // Copies the ids as they are now, so instances still at 0 would all appear as 0
                // here. Instances numbered 100001 and 100002 give the words 2, 100001, 100002.
                for (const RoomInstance& in : room.instances) order.push_back(in.id);
            }
            Put32(out.body, static_cast<uint32_t>(order.size()));
            for (int32_t id : order) Put32(out.body, static_cast<uint32_t>(id));
        }
        // The layer writer gets the position of the slot at 92. Without layers, or below version
        // 2, that slot stays 0.
        if (room.formatVersion >= 2 && !room.layers.empty()) WriteRoomLayers(out, rec + 92, room.layers);
    }
    return errors.size() == errorsBefore;
}

namespace {

// Reads the rooms array into the game. A bad value is reported under its path and leaves the
// default in place, and reading goes on. Rooms, views and instances are appended even when their
// keys are rejected, so positions in the JSON and in the lists stay in step.
class RoomsReader : JsonFields {
public:
    RoomsReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game)
    {
    }

    void Read(json_object* rooms)
    {
        if (!json_object_is_type(rooms, json_type_array)) {
            Error("rooms", "expected an array");
            return;
        }
        const size_t n = json_object_array_length(rooms);
        for (size_t i = 0; i < n; ++i) {
            json_object* o = json_object_array_get_idx(rooms, i);
            const std::string p = "rooms[" + std::to_string(i) + "]";
            Room room;
            if (Keys(o, p, {"name", "caption", "width", "height", "speed", "persistent", "creationCode",
                            "enableViews", "clearViewportBackground", "clearDisplayBuffer", "formatVersion",
                            "views", "instances", "creationOrder", "physicsWorld", "gravity", "pixToMeters",
                            "missing", "layers"})) {
                // The default has to be in place before the name is read, and the name before any
                // code, because the names of inline code entries are built from it. An unnamed
                // first room gives "qvl_RoomCC_room0_Create".
                room.name = "room" + std::to_string(i);
                Text(o, p, "name", room.name);
                Text(o, p, "caption", room.caption);
                Int(o, p, "width", room.width);
                Int(o, p, "height", room.height);
                Int(o, p, "speed", room.speed);
                Bool(o, p, "persistent", room.persistent);
                Code(o, p, "creationCode", room.creationCode, "qvl_RoomCC_" + room.name + "_Create");
                Bool(o, p, "enableViews", room.enableViews);
                Bool(o, p, "clearViewportBackground", room.clearViewportBackground);
                Bool(o, p, "clearDisplayBuffer", room.clearDisplayBuffer);
                // Int fills 32-bit fields, so the 16-bit version goes through a local. It starts
                // from the room's default, which an absent key leaves at 4.
                int32_t version = room.formatVersion;
                Int(o, p, "formatVersion", version);
                room.formatVersion = static_cast<int16_t>(version);
                Bool(o, p, "physicsWorld", room.physicsWorld);
                Bool(o, p, "missing", room.missing);
                Float(o, p, "pixToMeters", room.pixToMeters);
                if (json_object* g = Member(o, "gravity")) {
                    if (json_object_is_type(g, json_type_array) && json_object_array_length(g) == 2) {
                        room.gravityX = float(json_object_get_double(json_object_array_get_idx(g, 0)));
                        room.gravityY = float(json_object_get_double(json_object_array_get_idx(g, 1)));
                    } else {
                        Error(p + ".gravity", "expected [x, y]");
                    }
                }
                if (json_object* v = Member(o, "views")) Views(v, p + ".views", room);
                if (json_object* v = Member(o, "instances")) Instances(v, p + ".instances", room);
                if (json_object* v = Member(o, "layers")) LoadRoomLayersJson(v, m_file, p + ".layers", room.layers, m_errors);
                if (json_object* v = Member(o, "creationOrder")) {
                    std::vector<int32_t> order;
                    // The list is stored only if every entry was an integer; otherwise
                    // creationOrder stays unset and the build uses instance order.
                    if (IntList(v, p + ".creationOrder", order)) room.creationOrder = order;
                }
            }
            m_game.rooms.push_back(std::move(room));
        }
    }

private:
    // Leaves out untouched when the key is absent, not an integer or out of range, so the default
    // set by the caller survives. 2147483648, for example, is reported and dropped.
    void Int(json_object* o, const std::string& p, const char* key, int32_t& out)
    {
        if (json_object* v = Member(o, key)) {
            if (auto i = AsInt(v, p + "." + key)) {
                if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
                    Error(p + "." + key, "does not fit 32 bits");
                else
                    out = static_cast<int32_t>(*i);
            }
        }
    }
    // The unsigned counterpart of Int, needed for colours: opaque white is 4294967295, which Int
    // would refuse.
    void UInt(json_object* o, const std::string& p, const char* key, uint32_t& out)
    {
        if (json_object* v = Member(o, key)) {
            if (auto i = AsInt(v, p + "." + key)) {
                if (*i < 0 || *i > 0xFFFFFFFFll)
                    Error(p + "." + key, "does not fit 32 bits");
                else
                    out = static_cast<uint32_t>(*i);
            }
        }
    }
    // A code entry by name or index, or {"asm": text or lines} added as a
    // new entry named after the place it belongs to.
    void Code(json_object* o, const std::string& p, const char* key, int32_t& out, const std::string& entryName = "")
    {
        json_object* v = Member(o, key);
        if (!v) return;
        if (json_object_is_type(v, json_type_object)) {
            json_object* a = Member(v, "asm");
            // The object form may hold "asm" and nothing else.
            if (a == nullptr || !Keys(v, p + "." + key, {"asm"})) {
                Error(p + "." + key, "expected a code entry name, an index or {\"asm\": ...}");
                return;
            }
            std::string source;
            if (json_object_is_type(a, json_type_string)) {
                source = json_object_get_string(a);
            } else if (json_object_is_type(a, json_type_array)) {
                for (size_t k = 0; k < json_object_array_length(a); ++k) {
                    json_object* line = json_object_array_get_idx(a, k);
                    // An item that is not a string becomes an empty line, so the lines after it
                    // keep the numbers that diagnostics refer to.
                    source += json_object_is_type(line, json_type_string) ? json_object_get_string(line) : "";
                    source += "\n";
                }
            } else {
                Error(p + "." + key + ".asm", "expected a text or an array of lines");
                return;
            }
            std::vector<qvasm::Diagnostic> diagnostics;
            const std::string name = entryName.empty() ? "qvl_Room_" + p + "_" + key : entryName;
            const int32_t index = m_game.AddCode(name, source, &diagnostics);
            if (index < 0) {
                for (const qvasm::Diagnostic& d : diagnostics)
                    Error(p + "." + key, "line " + std::to_string(d.line) + ": " + d.message);
                // Makes sure a failed assembly leaves a message even when the assembler gave no
                // diagnostics.
                if (diagnostics.empty()) Error(p + "." + key, "does not assemble");
                return;
            }
            out = index;
            return;
        }
        if (json_object_is_type(v, json_type_string)) {
            // Finds only entries already in the game, which is why the code has to be loaded
            // before the rooms.
            const int32_t i = m_game.FindCode(json_object_get_string(v));
            if (i < 0)
                Error(p + "." + key, std::string("no code entry \"") + json_object_get_string(v) + "\"");
            else
                out = i;
            return;
        }
        // A plain index is taken without checking that the entry exists; BuildRoomChunk does that.
        Int(o, p, key, out);
    }
    // Stops at the first entry that is not an integer, leaving those before it in out. Callers
    // should pass a scratch list and use it only on true.
    bool IntList(json_object* v, const std::string& p, std::vector<int32_t>& out)
    {
        if (!json_object_is_type(v, json_type_array)) {
            Error(p, "expected an array");
            return false;
        }
        for (size_t k = 0; k < json_object_array_length(v); ++k) {
            auto i = AsInt(json_object_array_get_idx(v, k), p + "[" + std::to_string(k) + "]");
            if (!i) return false;
            out.push_back(static_cast<int32_t>(*i));
        }
        return true;
    }

    void Views(json_object* v, const std::string& p, Room& room)
    {
        if (!json_object_is_type(v, json_type_array) || json_object_array_length(v) > 8) {
            // One view too many rejects the whole list, and the room is then written with eight
            // default views.
            Error(p, "expected an array of at most eight views");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(v); ++k) {
            json_object* o = json_object_array_get_idx(v, k);
            const std::string q = p + "[" + std::to_string(k) + "]";
            RoomView view;
            if (Keys(o, q, {"visible", "xview", "yview", "wview", "hview", "xport", "yport", "wport", "hport",
                            "hborder", "vborder", "hspeed", "vspeed", "object"})) {
                Bool(o, q, "visible", view.visible);
                Int(o, q, "xview", view.xview);
                Int(o, q, "yview", view.yview);
                Int(o, q, "wview", view.wview);
                Int(o, q, "hview", view.hview);
                Int(o, q, "xport", view.xport);
                Int(o, q, "yport", view.yport);
                Int(o, q, "wport", view.wport);
                Int(o, q, "hport", view.hport);
                Int(o, q, "hborder", view.hborder);
                Int(o, q, "vborder", view.vborder);
                Int(o, q, "hspeed", view.hspeed);
                Int(o, q, "vspeed", view.vspeed);
                Int(o, q, "object", view.object);
            }
            room.views.push_back(view);
        }
    }

    // Reads the placed instances. The room's name must already be set, since inline code is named
    // after the room and the position: the third instance of "hall" gets
    // "qvl_RoomCC_hall_2_Create" and "qvl_RoomCC_hall_2_PreCreate".
    void Instances(json_object* v, const std::string& p, Room& room)
    {
        if (!json_object_is_type(v, json_type_array)) {
            Error(p, "expected an array");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(v); ++k) {
            json_object* o = json_object_array_get_idx(v, k);
            const std::string q = p + "[" + std::to_string(k) + "]";
            RoomInstance in;
            if (Keys(o, q, {"x", "y", "object", "id", "creationCode", "preCreationCode", "xscale", "yscale",
                            "imageSpeed", "imageIndex", "colour", "angle"})) {
                Int(o, q, "x", in.x);
                Int(o, q, "y", in.y);
                // A string is kept as a name for BuildRoomChunk to resolve; anything else is read
                // as an index.
                if (json_object* ob = Member(o, "object"); ob && json_object_is_type(ob, json_type_string))
                    in.objectName = json_object_get_string(ob);
                else
                    Int(o, q, "object", in.object);
                Int(o, q, "id", in.id);
                Code(o, q, "creationCode", in.creationCode,
                     "qvl_RoomCC_" + room.name + "_" + std::to_string(k) + "_Create");
                Code(o, q, "preCreationCode", in.preCreationCode,
                     "qvl_RoomCC_" + room.name + "_" + std::to_string(k) + "_PreCreate");
                Float(o, q, "xscale", in.xscale);
                Float(o, q, "yscale", in.yscale);
                Float(o, q, "imageSpeed", in.imageSpeed);
                Int(o, q, "imageIndex", in.imageIndex);
                UInt(o, q, "colour", in.colour);
                Float(o, q, "angle", in.angle);
            }
            room.instances.push_back(in);
        }
    }

    // Receives both the rooms and the code entries assembled on the way; it must outlive the
    // reader.
    GameWriter& m_game;
};

} // namespace

// Ids are handed out only after the whole array is read, so that explicit ids in any room count.
// This happens even if some rooms had errors.
void LoadRoomsJson(json_object* rooms, const std::string& fileName, GameWriter& game, std::vector<std::string>& errors)
{
    RoomsReader(fileName, game, errors).Read(rooms);
    AssignRoomInstanceIds(game);
}

} // namespace qvgame
