// JSON front end of the game-data writer: reads the description format of
// tools/README.md into a GameWriter. Every fault is reported as
// "file: path: message" (the path names the JSON value, e.g. code[2].locals)
// and reading goes on, so one run lists them all.
#include "tools/qvgame/ExtensionChunk.h"
#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/VectorChunk.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>

namespace qvgame {

namespace {

// Scope names of variable references, as the assembler knows them.
const std::pair<const char*, int32_t> kScopes[] = {
    {"self", -1},   {"other", -2},       {"all", -3},       {"noone", -4},      {"global", -5},
    {"builtin", -6}, {"local", -7},      {"localorself", -8}, {"instance", -9}, {"container", -10},
    {"argchain", -13}, {"argument", -15}, {"static", -16},
};

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Keeps the trailing slash so a file name can be appended directly: "data/game.json" gives
// "data/", and "game.json" gives an empty text, which leaves the appended name relative to the
// working directory.
std::string Directory(const std::string& file)
{
    const size_t slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// Walks one parsed description and copies its values into the game. The small readers at the top
// turn a JSON value into a C++ one or report why they cannot; the part methods below combine them
// for one member of the description, and Load calls those in an order that later parts depend on.
// The game and the error list are the caller's and must outlive the loader.
class Loader {
public:
    Loader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : m_file(file), m_game(game), m_errors(errors)
    {
    }

    bool Load(std::string_view text);

private:
    using Path = std::string;

    // An empty path stands for the root of the description and drops the path part, giving "file:
    // message" without a stray colon.
    void Error(const Path& path, const std::string& message)
    {
        m_errors.push_back(m_file + ": " + (path.empty() ? "" : path + ": ") + message);
    }

    // Builds the path shown in messages: "general" and "width" give "general.width", while a key
    // of the root stands alone as "width".
    static Path Member(const Path& path, const char* key) { return path.empty() ? key : path + "." + key; }
    static Path Item(const Path& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

    // Reports keys outside `allowed`; false when `o` is not an object.
    bool Object(json_object* o, const Path& path, std::initializer_list<const char*> allowed)
    {
        if (!json_object_is_type(o, json_type_object)) {
            Error(path, "expected an object");
            return false;
        }
        // An unknown key is reported but does not change the result, so the caller still reads the
        // keys it knows. The recorded error is enough to make Load return false in the end.
        json_object_object_foreach(o, key, value)
        {
            (void)value;
            bool known = false;
            for (const char* a : allowed) known = known || strcmp(a, key) == 0;
            if (!known) Error(path, "unknown key " + Quoted(key));
        }
        return true;
    }

    // Null means that there is nothing to read. json-c represents a JSON null as a null pointer,
    // so a key given as null is treated like an absent one.
    static json_object* Get(json_object* o, const char* key)
    {
        json_object* v = nullptr;
        return json_object_object_get_ex(o, key, &v) ? v : nullptr;
    }

    // An integer from lo to hi, written as a JSON integer or as a text in
    // decimal or 0x hexadecimal (for values past what JSON readers keep).
    std::optional<int64_t> Int(json_object* v, const Path& path, int64_t lo, int64_t hi)
    {
        int64_t value = 0;
        bool ok = false;
        if (json_object_is_type(v, json_type_int)) {
            value = json_object_get_int64(v);
            ok = true;
        } else if (json_object_is_type(v, json_type_string)) {
            const char* s = json_object_get_string(v);
            char* end = nullptr;
            // strtoll sets errno on overflow but does not reset it on success, so a value left
            // over from an earlier call would reject a good number.
            errno = 0;
            value = strtoll(s, &end, 0);
            // Refuses an empty text, characters left after the number, and a number that
            // overflowed 64 bits.
            ok = *s && end && *end == 0 && errno == 0;
        }
        if (!ok || value < lo || value > hi) {
            Error(path, "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
            return std::nullopt;
        }
        return value;
    }

    std::optional<uint64_t> U64(json_object* v, const Path& path)
    {
        // A negative integer is not returned here and falls through to the error at the end.
        if (json_object_is_type(v, json_type_int)) {
            // Numbers past 2^63 - 1 are kept unsigned by the parser.
            if (json_object_get_int64(v) >= 0) return json_object_get_uint64(v);
        } else if (json_object_is_type(v, json_type_string)) {
            const char* s = json_object_get_string(v);
            char* end = nullptr;
            errno = 0;
            const unsigned long long value = strtoull(s, &end, 0);
            // strtoull accepts a minus sign and wraps the result, so "-1" would come out as
            // 18446744073709551615; a text that starts with one is refused.
            if (*s && *s != '-' && end && *end == 0 && errno == 0) return value;
        }
        Error(path, "expected an unsigned 64-bit integer (a text such as \"0x8000000000000000\" past 2^63)");
        return std::nullopt;
    }

    // Leaves `out` as it was when the key is absent or its value is refused, so defaults set
    // beforehand hold. The cast is unchecked: `lo` and `hi` must lie within the range of T.
    template <class T>
    void ReadInt(json_object* o, const Path& path, const char* key, T& out, int64_t lo, int64_t hi)
    {
        if (json_object* v = Get(o, key))
            if (auto i = Int(v, Member(path, key), lo, hi)) out = static_cast<T>(*i);
    }
    template <class T>
    void ReadU32(json_object* o, const Path& path, const char* key, T& out)
    {
        ReadInt(o, path, key, out, 0, 0xFFFFFFFFll);
    }

    std::optional<std::string> Text(json_object* v, const Path& path)
    {
        if (!json_object_is_type(v, json_type_string)) {
            Error(path, "expected a string");
            return std::nullopt;
        }
        return std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    }
    void ReadText(json_object* o, const Path& path, const char* key, std::string& out)
    {
        if (json_object* v = Get(o, key))
            if (auto s = Text(v, Member(path, key))) out = *s;
    }

    // The type is checked first because json_object_get_boolean would also convert numbers and
    // texts; a 1 in place of true is reported as an error.
    std::optional<bool> Bool(json_object* v, const Path& path)
    {
        if (!json_object_is_type(v, json_type_boolean)) {
            Error(path, "expected true or false");
            return std::nullopt;
        }
        return json_object_get_boolean(v) != 0;
    }
    void ReadBool(json_object* o, const Path& path, const char* key, bool& out)
    {
        if (json_object* v = Get(o, key))
            if (auto b = Bool(v, Member(path, key))) out = *b;
    }

    // Array elements, or none after an error.
    std::vector<json_object*> Array(json_object* v, const Path& path)
    {
        // The elements are borrowed from the tree and stay valid until Load releases the root. An
        // empty result can mean an empty array or a reported error, so callers that demand a
        // certain length check the type again before complaining about it, to avoid a second
        // message for one fault.
        std::vector<json_object*> out;
        if (!json_object_is_type(v, json_type_array)) {
            Error(path, "expected an array");
            return out;
        }
        const size_t n = json_object_array_length(v);
        for (size_t i = 0; i < n; ++i) out.push_back(json_object_array_get_idx(v, i));
        return out;
    }

    // The length is counted in bytes, so a character outside ASCII takes up more than one of the
    // four.
    std::optional<std::string> Tag(json_object* v, const Path& path)
    {
        auto s = Text(v, path);
        if (s && s->size() != 4) {
            Error(path, "expected a four-character chunk tag");
            return std::nullopt;
        }
        return s;
    }

    // Appends to `out` and does not clear it; bytes decoded before a fault remain there. White
    // space is skipped wherever it stands, even between the two digits of a byte: "1F 8 0" gives
    // 0x1F and 0x80.
    bool Hex(const std::string& text, const Path& path, std::vector<uint8_t>& out)
    {
        // The upper digit of the byte being read, or -1 between bytes. A value still held when the
        // text ends means that the last byte has only one digit.
        int high = -1;
        for (char c : text) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) {
                Error(path, "bad hexadecimal digit " + Quoted(std::string(1, c)));
                return false;
            }
            if (high < 0) {
                high = digit;
            } else {
                out.push_back(static_cast<uint8_t>(high << 4 | digit));
                high = -1;
            }
        }
        if (high >= 0) {
            Error(path, "odd number of hexadecimal digits");
            return false;
        }
        return true;
    }

    // A code entry named by its name or its index.
    std::optional<int32_t> CodeRef(json_object* v, const Path& path)
    {
        // Looks only at the entries loaded so far. While the code list itself is being read,
        // "shares" can therefore name an earlier entry but not a later one; members read after the
        // code list see the entries it added.
        if (json_object_is_type(v, json_type_string)) {
            const int32_t i = m_game.FindCode(json_object_get_string(v));
            if (i < 0) Error(path, "no code entry " + Quoted(json_object_get_string(v)));
            return i < 0 ? std::nullopt : std::optional<int32_t>(i);
        }
        if (!json_object_is_type(v, json_type_int)) {
            Error(path, "expected the name or the index of a code entry");
            return std::nullopt;
        }
        const int64_t i = json_object_get_int64(v);
        if (i < 0 || i >= static_cast<int64_t>(m_game.code.size())) {
            Error(path, "no code entry " + std::to_string(i) + " (there are " + std::to_string(m_game.code.size()) + ")");
            return std::nullopt;
        }
        return static_cast<int32_t>(i);
    }

    std::optional<int32_t> Scope(json_object* v, const Path& path)
    {
        if (json_object_is_type(v, json_type_string)) {
            // A text that matches no name leaves this loop and also fails the integer test, so it
            // ends at the general message below.
            for (const auto& [name, code] : kScopes)
                if (strcmp(name, json_object_get_string(v)) == 0) return code;
        }
        if (json_object_is_type(v, json_type_int)) {
            // Int has already reported a number that does not fit, so the failure is passed on
            // without a second message.
            if (auto i = Int(v, path, INT32_MIN, INT32_MAX)) return static_cast<int32_t>(*i);
            return std::nullopt;
        }
        Error(path, "expected a scope name (self, other, global, local, builtin, ...) or number");
        return std::nullopt;
    }

    void General(json_object* o);
    void OptionsPart(json_object* o);
    void CodePart(json_object* v);
    void CodeEntryPart(json_object* o, const Path& path);
    void Scripts(json_object* v);
    void CodeList(json_object* v, const Path& path, std::vector<int32_t>& out);
    void Variables(json_object* v);
    void Chunks(json_object* v);
    void DefectsPart(json_object* o);
    void Offsets(json_object* v, const Path& path, std::vector<OffsetDefect>& out);

    void RoomOrder();

    std::string m_file;
    GameWriter& m_game;
    std::vector<std::string>& m_errors;
    // Tells an empty "roomOrder" from an absent one: the first is kept as an empty order, the
    // second makes RoomOrder list the rooms itself.
    bool m_roomOrderGiven = false;
};

// Copies the "general" object into GeneralInfo. Most keys are independent of each other, and one
// that is absent keeps the value the game already had.
void Loader::General(json_object* o)
{
    const Path p = "general";
    if (!Object(o, p, {"debug", "configName", "lastInstanceId", "savedWord", "gameId", "keptWords", "projectName",
                       "displayName", "width", "height", "infoFlags", "featureMask", "debuggerPort", "roomOrder",
                       "speed"}))
        return;
    GeneralInfo& g = m_game.general;
    // The stored flag is inverted: 0 means debug is on. It is turned into a plain bool first, so
    // that an absent key keeps the present setting, and turned back afterwards.
    bool debug = g.debugFlag == 0;
    ReadBool(o, p, "debug", debug);
    g.debugFlag = debug ? 0 : 1;
    ReadText(o, p, "configName", g.configName);
    ReadU32(o, p, "lastInstanceId", g.lastInstanceId);
    ReadU32(o, p, "savedWord", g.savedWord);
    ReadInt(o, p, "gameId", g.gameId, INT32_MIN, INT32_MAX);
    if (json_object* v = Get(o, "keptWords")) {
        const auto words = Array(v, Member(p, "keptWords"));
        // A wrong count is reported, yet up to four words are still read so that faults in them
        // show up in the same run. The type test keeps a value that is no array from being
        // reported twice.
        if (words.size() != 4 && json_object_is_type(v, json_type_array)) Error(Member(p, "keptWords"), "expected 4 words");
        for (size_t i = 0; i < words.size() && i < 4; ++i)
            if (auto w = Int(words[i], Item(Member(p, "keptWords"), i), 0, 0xFFFFFFFFll)) g.keptWords[i] = static_cast<uint32_t>(*w);
    }
    ReadText(o, p, "projectName", g.projectName);
    ReadText(o, p, "displayName", g.displayName);
    ReadU32(o, p, "width", g.windowWidth);
    ReadU32(o, p, "height", g.windowHeight);
    ReadU32(o, p, "infoFlags", g.infoFlags);
    // Read as an unsigned 64-bit value, since a mask with its top bit set does not fit the signed
    // range of ReadInt.
    if (json_object* v = Get(o, "featureMask"))
        if (auto m = U64(v, Member(p, "featureMask"))) g.featureMask = *m;
    ReadU32(o, p, "debuggerPort", g.debuggerPort);
    // A given order replaces the one in the game. Only the number range is checked here, because
    // the rooms are loaded later; RoomOrder checks that they exist.
    if (json_object* v = Get(o, "roomOrder")) {
        m_roomOrderGiven = true;
        g.roomOrder.clear();
        const auto rooms = Array(v, Member(p, "roomOrder"));
        for (size_t i = 0; i < rooms.size(); ++i)
            if (auto r = Int(rooms[i], Item(Member(p, "roomOrder"), i), INT32_MIN, INT32_MAX))
                g.roomOrder.push_back(static_cast<int32_t>(*r));
    }
    if (json_object* v = Get(o, "speed")) {
        if (json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double))
            g.gameSpeed = static_cast<float>(json_object_get_double(v));
        else
            Error(Member(p, "speed"), "expected a number");
    }
}

// Without a room order the game runs every room of the description in
// order; a given order may name only rooms the description has. A raw ROOM
// chunk holds rooms the writer does not know: its order is taken as given.
void Loader::RoomOrder()
{
    // Depends on "chunks" and "rooms" both having been loaded; called earlier, it would miss a raw
    // ROOM chunk or find no rooms.
    for (const RawChunk& c : m_game.chunks)
        if (c.tag == "ROOM") return;
    std::vector<int32_t>& order = m_game.general.roomOrder;
    const auto exists = [&](int32_t r) { return r >= 0 && size_t(r) < m_game.rooms.size() && !m_game.rooms[r].missing; };
    // The default order leaves out missing rooms: with rooms 0, 1 and 2 of which 1 is missing, the
    // order becomes 0, 2.
    if (!m_roomOrderGiven) {
        order.clear();
        for (size_t r = 0; r < m_game.rooms.size(); ++r)
            if (exists(int32_t(r))) order.push_back(int32_t(r));
        return;
    }
    for (size_t i = 0; i < order.size(); ++i) {
        const int32_t r = order[i];
        // A room that is described but marked missing gets its own message, so it is not mistaken
        // for a number beyond the list. Either way the entry stays in the order and only the error
        // is recorded.
        if (r >= 0 && size_t(r) < m_game.rooms.size() && m_game.rooms[r].missing)
            Error(Item("general.roomOrder", i), "room " + std::to_string(r) + " is missing");
        else if (!exists(r))
            Error(Item("general.roomOrder", i), "no room " + std::to_string(r) + " (the description has " +
                                                    std::to_string(m_game.rooms.size()) + ")");
    }
}

// Reads the option flags in layers: "bits" gives the whole 64-bit value, then "set" and "clear"
// change single bits of it.
void Loader::OptionsPart(json_object* o)
{
    const Path p = "options";
    if (!Object(o, p, {"write", "marker", "formatVersion", "bits", "set", "clear", "windowColour", "constants"})) return;
    Options& opt = m_game.options;
    ReadBool(o, p, "write", opt.write);
    ReadInt(o, p, "marker", opt.marker, INT32_MIN, INT32_MAX);
    ReadU32(o, p, "formatVersion", opt.formatVersion);
    if (json_object* v = Get(o, "bits"))
        if (auto b = U64(v, Member(p, "bits"))) opt.bits = *b;
    // This order decides what happens to a bit named in both lists: it is set first and cleared
    // after, so it ends up clear. Starting from 0, "set" [1, 3] gives 10 and "clear" [3] then
    // leaves 2.
    for (const char* key : {"set", "clear"}) {
        json_object* v = Get(o, key);
        if (!v) continue;
        const auto list = Array(v, Member(p, key));
        for (size_t i = 0; i < list.size(); ++i) {
            auto bit = Int(list[i], Item(Member(p, key), i), 0, 63);
            if (!bit) continue;
            // The first letter is enough to tell the two keys of this loop apart; a further key
            // starting with "s" would need a full comparison.
            if (key[0] == 's')
                opt.bits |= uint64_t(1) << *bit;
            else
                opt.bits &= ~(uint64_t(1) << *bit);
        }
    }
    ReadU32(o, p, "windowColour", opt.windowColour);
    if (json_object* v = Get(o, "constants")) {
        const Path cp = Member(p, "constants");
        if (!json_object_is_type(v, json_type_object)) {
            Error(cp, "expected an object of name: value texts");
            return;
        }
        // Given constants replace the present list. json-c walks an object in the order its keys
        // were inserted, so they keep the order of the description.
        opt.constants.clear();
        json_object_object_foreach(v, key, value)
        {
            if (auto s = Text(value, Member(cp, key))) opt.constants.emplace_back(key, *s);
        }
    }
}

// Adds one code entry, taken from assembler text, an assembler file, hexadecimal bytes or the
// bytecode of another entry, and then applies the remaining keys to it. Any fault in the source
// ends the work before an entry is added.
void Loader::CodeEntryPart(json_object* o, const Path& path)
{
    if (!Object(o, path, {"name", "asm", "asmFile", "hex", "locals", "arguments", "flags", "start", "shares",
                          "oldEncoding", "source", "lines"}))
        return;
    json_object* nameValue = Get(o, "name");
    std::optional<std::string> name = nameValue ? Text(nameValue, Member(path, "name")) : std::nullopt;
    if (!nameValue) Error(path, "a code entry needs a \"name\"");
    // Covers both a missing name and one of the wrong type, which Text has reported already.
    // Without a name the entry can neither be added nor described in later messages.
    if (!name) return;
    // Reported without returning, so that the faults in the body of the second entry are found in
    // the same run.
    if (m_game.FindCode(*name) >= 0) Error(Member(path, "name"), "a second code entry " + Quoted(*name));
    const Path where = path + " " + Quoted(*name);

    json_object* asmValue = Get(o, "asm");
    json_object* asmFile = Get(o, "asmFile");
    json_object* hex = Get(o, "hex");
    json_object* shares = Get(o, "shares");
    // Each comparison counts as 0 or 1, so the sum is the number of sources given. None at all is
    // refused just like two.
    const int given = (asmValue != nullptr) + (asmFile != nullptr) + (hex != nullptr) + (shares != nullptr);
    if (given != 1) {
        Error(where, "give exactly one of \"asm\", \"asmFile\", \"hex\" and \"shares\"");
        return;
    }

    // Taken after the check for a repeated name, so that error does not stop the source from being
    // read and assembled; only errors added from here on do.
    const size_t errorsBefore = m_errors.size();
    int32_t index = -1;
    if (asmValue || asmFile) {
        std::string source, sourceName;
        if (asmValue) {
            if (json_object_is_type(asmValue, json_type_array)) {
                const auto lines = Array(asmValue, Member(path, "asm"));
                for (size_t i = 0; i < lines.size(); ++i)
                    if (auto line = Text(lines[i], Item(Member(path, "asm"), i))) source += *line + "\n";
            } else if (auto s = Text(asmValue, Member(path, "asm"))) {
                source = *s;
            }
        } else if (auto file = Text(asmFile, Member(path, "asmFile"))) {
            // A relative name is looked up beside the description, not in the working directory:
            // "asm/a.txt" in "data/game.json" opens "data/asm/a.txt".
            sourceName = (*file)[0] == '/' ? *file : Directory(m_file) + *file;
            std::ifstream in(sourceName, std::ios::binary);
            if (!in) {
                Error(Member(path, "asmFile"), "cannot read " + Quoted(sourceName) + ": " + strerror(errno));
                return;
            }
            std::ostringstream ss;
            ss << in.rdbuf();
            source = ss.str();
        }
        // Stops before assembling a source with lines left out, which would bring up further
        // errors with wrong line numbers.
        if (m_errors.size() != errorsBefore) return;
        const qvasm::Assembly assembly = qvasm::Assemble(source);
        for (const qvasm::Diagnostic& d : assembly.errors) {
            // Text within the description is located by the entry's path and name, since its line
            // numbers do not match those of the JSON file. For a separate file the message carries
            // that file's own name and line.
            if (sourceName.empty())
                Error(where, "line " + std::to_string(d.line) + ": " + d.message);
            else
                m_errors.push_back(sourceName + ":" + std::to_string(d.line) + ": " + d.message);
        }
        if (!assembly.Ok()) return;
        std::string error;
        index = m_game.AddCode(*name, assembly, &error);
        if (index < 0) {
            Error(where, error);
            return;
        }
    } else {
        CodeEntry e;
        e.name = *name;
        if (hex) {
            if (auto s = Text(hex, Member(path, "hex"))) Hex(*s, Member(path, "hex"), e.bytecode);
        } else if (auto shared = CodeRef(shares, Member(path, "shares"))) {
            e.sharesBytecodeOf = *shared;
        }
        // The entry is pushed only when its source was read without a fault. A skipped entry
        // lowers the indices of those after it, so a later reference by number may bring a
        // follow-up error.
        if (m_errors.size() != errorsBefore) return;
        m_game.code.push_back(std::move(e));
        index = static_cast<int32_t>(m_game.code.size() - 1);
    }
    // Both branches leave the entry at `index`. The keys below override its fields, and an absent
    // key keeps what AddCode or the defaults of CodeEntry put there. The reference is taken only
    // now, after the entry was added, and nothing below adds another.
    CodeEntry& e = m_game.code[index];
    ReadInt(o, path, "locals", e.localsCount, 0, 0xFFFF);
    ReadInt(o, path, "arguments", e.argumentCount, 0, 0x1FFF);
    ReadInt(o, path, "flags", e.flags, 0, 7);
    ReadU32(o, path, "start", e.startOffset);
    ReadBool(o, path, "oldEncoding", e.oldEncoding);
    if (json_object* v = Get(o, "source"))
        if (auto s = Text(v, Member(path, "source"))) e.sourceText = *s;
    if (json_object* v = Get(o, "lines")) {
        const Path lp = Member(path, "lines");
        const auto pairs = Array(v, lp);
        for (size_t i = 0; i < pairs.size(); ++i) {
            // A pair that is no array comes back empty after its own message, so the length
            // complaint below is limited to real arrays.
            const auto pair = Array(pairs[i], Item(lp, i));
            if (pair.size() != 2) {
                if (json_object_is_type(pairs[i], json_type_array)) Error(Item(lp, i), "expected [bytecode offset, source position]");
                continue;
            }
            // Both numbers are read before either result is tested, so two faults in one pair are
            // both reported. A path here looks like code[0].lines[1][0].
            auto offset = Int(pair[0], Item(Item(lp, i), 0), 0, INT32_MAX);
            auto position = Int(pair[1], Item(Item(lp, i), 1), 0, INT32_MAX);
            if (offset && position)
                e.lines.push_back({static_cast<int32_t>(*offset), static_cast<int32_t>(*position)});
        }
    }
}

// Entries are added in the order of the list, which is what gives them the indices that scripts
// and other members refer to.
void Loader::CodePart(json_object* v)
{
    const auto entries = Array(v, "code");
    for (size_t i = 0; i < entries.size(); ++i) CodeEntryPart(entries[i], Item("code", i));
}

void Loader::Scripts(json_object* v)
{
    const auto list = Array(v, "scripts");
    for (size_t i = 0; i < list.size(); ++i) {
        const Path p = Item("scripts", i);
        // An element that is no object is skipped and adds no script, unlike the faulty ones
        // below.
        if (!Object(list[i], p, {"name", "code", "constructor", "missing", "source"})) continue;
        Script s;
        // Read before the other keys, because a missing script needs neither a name nor a code
        // entry.
        ReadBool(list[i], p, "missing", s.missing);
        json_object* name = Get(list[i], "name");
        if (name) {
            if (auto n = Text(name, Member(p, "name"))) s.name = *n;
        } else if (!s.missing) {
            Error(p, "a script needs a \"name\"");
        }
        // A script may lack its code when the game is written without a code chunk. That is why
        // Load reads "writeCode" before it comes here.
        if (json_object* c = Get(list[i], "code")) {
            if (auto index = CodeRef(c, Member(p, "code"))) s.codeIndex = *index;
        } else if (!s.missing && m_game.writeCodeChunk) {
            Error(p, "a script needs its \"code\" entry");
        }
        ReadBool(list[i], p, "constructor", s.constructor);
        ReadText(list[i], p, "source", s.sourceText);
        // Added even when a key was faulty, so the scripts after it keep the index the description
        // gives them.
        m_game.scripts.push_back(std::move(s));
    }
}

// Resolves a list of code names or indices. A reference that cannot be resolved is reported by
// CodeRef and left out, so `out` may be shorter than the list; it is appended to, not cleared.
void Loader::CodeList(json_object* v, const Path& path, std::vector<int32_t>& out)
{
    const auto list = Array(v, path);
    for (size_t i = 0; i < list.size(); ++i)
        if (auto index = CodeRef(list[i], Item(path, i))) out.push_back(*index);
}

void Loader::Variables(json_object* v)
{
    const auto list = Array(v, "variables");
    for (size_t i = 0; i < list.size(); ++i) {
        const Path p = Item("variables", i);
        Variable var;
        // A plain text is the short form of an object with only a "name": the scope keeps its
        // default.
        if (json_object_is_type(list[i], json_type_string)) {
            var.name = json_object_get_string(list[i]);
        } else if (Object(list[i], p, {"name", "scope"})) {
            if (json_object* n = Get(list[i], "name")) {
                if (auto s = Text(n, Member(p, "name"))) var.name = *s;
            } else {
                Error(p, "a variable needs a \"name\"");
            }
            if (json_object* s = Get(list[i], "scope")) var.scope = Scope(s, Member(p, "scope"));
        } else {
            continue;
        }
        m_game.variables.push_back(std::move(var));
    }
}

// Reads chunks that are given as bytes instead of being built from a model. The body comes from
// "hex" or "words", and "strings" and "refs" then name places in it that receive offsets when the
// file is written.
void Loader::Chunks(json_object* v)
{
    const auto list = Array(v, "chunks");
    for (size_t i = 0; i < list.size(); ++i) {
        const Path p = Item("chunks", i);
        if (!Object(list[i], p, {"tag", "hex", "words", "before", "strings", "refs"})) continue;
        RawChunk raw;
        if (json_object* t = Get(list[i], "tag")) {
            if (auto tag = Tag(t, Member(p, "tag"))) raw.tag = *tag;
        } else {
            Error(p, "a chunk needs a \"tag\"");
        }
        json_object* hex = Get(list[i], "hex");
        json_object* words = Get(list[i], "words");
        // Reported without stopping; the hexadecimal text is then the one that is read, so its own
        // faults appear too.
        if (hex && words) Error(p, "give \"hex\" or \"words\", not both");
        if (hex) {
            if (auto s = Text(hex, Member(p, "hex"))) Hex(*s, Member(p, "hex"), raw.body);
        } else if (words) {
            const auto list2 = Array(words, Member(p, "words"));
            for (size_t k = 0; k < list2.size(); ++k) {
                // The range joins the signed and the unsigned 32-bit numbers, so a word may be
                // written either way: -1 and 4294967295 both give four bytes of 0xFF.
                if (auto w = Int(list2[k], Item(Member(p, "words"), k), INT32_MIN, 0xFFFFFFFFll)) {
                    const uint32_t word = static_cast<uint32_t>(*w);
                    // Copies the word as it lies in memory; on a little-endian machine 1 becomes
                    // the bytes 01 00 00 00.
                    const uint8_t* b = reinterpret_cast<const uint8_t*>(&word);
                    raw.body.insert(raw.body.end(), b, b + 4);
                }
            }
        }
        ReadText(list[i], p, "before", raw.before);
        if (json_object* refs = Get(list[i], "strings")) {
            // Each pair holds the body offset of a word and the text it refers to: [8, "abc"] ties
            // the word at offset 8 to "abc".
            const auto pairs = Array(refs, Member(p, "strings"));
            for (size_t k = 0; k < pairs.size(); ++k) {
                const Path rp = Item(Member(p, "strings"), k);
                const auto pair = Array(pairs[k], rp);
                if (pair.size() != 2) {
                    if (json_object_is_type(pairs[k], json_type_array)) Error(rp, "expected [body offset, text]");
                    continue;
                }
                auto at = Int(pair[0], Item(rp, 0), 0, 0xFFFFFFFFll);
                auto text = Text(pair[1], Item(rp, 1));
                if (at && text) raw.stringRefs.emplace_back(static_cast<uint32_t>(*at), *text);
            }
        }
        // [body offset of the word, body offset it points at]: the word
        // receives the absolute file offset of that place.
        if (json_object* refs = Get(list[i], "refs")) {
            // Both numbers count from the start of the chunk's body. With [0, 16] the first word
            // of the body comes to point at the place 16 bytes into it.
            const auto pairs = Array(refs, Member(p, "refs"));
            for (size_t k = 0; k < pairs.size(); ++k) {
                const Path rp = Item(Member(p, "refs"), k);
                const auto pair = Array(pairs[k], rp);
                if (pair.size() != 2) {
                    if (json_object_is_type(pairs[k], json_type_array)) Error(rp, "expected [body offset, target]");
                    continue;
                }
                auto at = Int(pair[0], Item(rp, 0), 0, 0xFFFFFFFFll);
                auto target = Int(pair[1], Item(rp, 1), 0, 0xFFFFFFFFll);
                if (at && target) raw.bodyRefs.emplace_back(static_cast<uint32_t>(*at), static_cast<uint32_t>(*target));
            }
        }
        m_game.chunks.push_back(std::move(raw));
    }
}

// Shared by the three lists of bad offsets. The "value" may be left out, which keeps the default
// of OffsetDefect, and may be written signed or unsigned.
void Loader::Offsets(json_object* v, const Path& path, std::vector<OffsetDefect>& out)
{
    const auto list = Array(v, path);
    for (size_t i = 0; i < list.size(); ++i) {
        const Path p = Item(path, i);
        if (!Object(list[i], p, {"index", "value"})) continue;
        OffsetDefect d;
        ReadU32(list[i], p, "index", d.index);
        if (json_object* value = Get(list[i], "value")) d.value = Int(value, Member(p, "value"), INT32_MIN, 0xFFFFFFFFll);
        out.push_back(d);
    }
}

// Reads the faults to be built into the file on purpose. They are only recorded in Defects here;
// nothing that was loaded before is changed.
void Loader::DefectsPart(json_object* o)
{
    const Path p = "defects";
    if (!Object(o, p, {"formSizeDelta", "truncate", "lengthPastEnd", "unknownChunk", "badStringOffsets",
                       "badCodeOffsets", "badBytecodeOffsets", "brokenChains"}))
        return;
    Defects& d = m_game.defects;
    ReadInt(o, p, "formSizeDelta", d.formSizeDelta, INT32_MIN, INT32_MAX);
    if (json_object* t = Get(o, "truncate")) {
        const Path tp = Member(p, "truncate");
        // The chunk tag is required, since a length to keep means nothing without it; "keep" may
        // be absent and then retains its default.
        if (Object(t, tp, {"chunk", "keep"})) {
            if (json_object* c = Get(t, "chunk")) {
                if (auto tag = Tag(c, Member(tp, "chunk"))) d.truncateChunk = *tag;
            } else {
                Error(tp, "needs a \"chunk\"");
            }
            ReadU32(t, tp, "keep", d.truncateKeep);
        }
    }
    if (json_object* l = Get(o, "lengthPastEnd")) {
        const Path lp = Member(p, "lengthPastEnd");
        if (Object(l, lp, {"chunk", "by"})) {
            if (json_object* c = Get(l, "chunk")) {
                if (auto tag = Tag(c, Member(lp, "chunk"))) d.lengthPastEndChunk = *tag;
            } else {
                Error(lp, "needs a \"chunk\"");
            }
            // Starts at 1, because with 0 the length would not reach past the end at all.
            ReadInt(l, lp, "by", d.lengthPastEndBy, 1, 0x7FFFFFFF);
        }
    }
    if (json_object* u = Get(o, "unknownChunk"))
        if (auto tag = Tag(u, Member(p, "unknownChunk"))) d.unknownChunkTag = *tag;
    if (json_object* v = Get(o, "badStringOffsets")) Offsets(v, Member(p, "badStringOffsets"), d.badStringOffsets);
    if (json_object* v = Get(o, "badCodeOffsets")) Offsets(v, Member(p, "badCodeOffsets"), d.badCodeOffsets);
    if (json_object* v = Get(o, "badBytecodeOffsets")) Offsets(v, Member(p, "badBytecodeOffsets"), d.badBytecodeOffsets);
    if (json_object* v = Get(o, "brokenChains")) {
        const Path cp = Member(p, "brokenChains");
        const auto list = Array(v, cp);
        for (size_t i = 0; i < list.size(); ++i) {
            const Path ip = Item(cp, i);
            if (!Object(list[i], ip, {"chunk", "name", "part", "occurrence", "value"})) continue;
            ChainDefect c;
            // Set before reading, so that "chunk" may be left out; the check below then sees
            // either this default or the given text.
            c.chunk = "VARI";
            ReadText(list[i], ip, "chunk", c.chunk);
            if (c.chunk != "VARI" && c.chunk != "FUNC") Error(Member(ip, "chunk"), "expected \"VARI\" or \"FUNC\"");
            if (!Get(list[i], "name")) Error(ip, "needs a \"name\"");
            ReadText(list[i], ip, "name", c.name);
            // An absent "part" means "distance", the same as writing it out. The text is matched
            // against the three known names, and another one is reported while c.part keeps its
            // default.
            std::string part = "distance";
            ReadText(list[i], ip, "part", part);
            if (part == "distance")
                c.part = ChainDefect::Part::Distance;
            else if (part == "count")
                c.part = ChainDefect::Part::Count;
            else if (part == "first")
                c.part = ChainDefect::Part::First;
            else
                Error(Member(ip, "part"), "expected \"distance\", \"count\" or \"first\"");
            ReadU32(list[i], ip, "occurrence", c.occurrence);
            if (json_object* value = Get(list[i], "value"))
                c.value = Int(value, Member(ip, "value"), INT32_MIN, 0xFFFFFFFFll);
            d.brokenChains.push_back(std::move(c));
        }
    }
}

// Parses the text and hands the members of its root to their readers. A syntax fault ends the work
// with a single message and leaves the game untouched; after that, faults are collected and
// reading goes on, so a false result can come with a partly filled game.
bool Loader::Load(std::string_view text)
{
    // json_tokener_parse_ex takes the length as an int, and a larger size would be cut by the cast
    // below.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        m_errors.push_back(m_file + ": the description is too large");
        return false;
    }
    json_tokener* tok = json_tokener_new();
    json_object* root = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    // The error and the end position belong to the tokener, so both are fetched before it is
    // freed. The parsed tree is separate and lives on.
    json_tokener_error err = json_tokener_get_error(tok);
    size_t end = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    std::string problem;
    // The parser wants more input but the text is used up, as with an unclosed bracket or an empty
    // description.
    if (err == json_tokener_continue)
        problem = "unexpected end of the text";
    else if (err != json_tokener_success)
        problem = json_tokener_error_desc(err);
    else if (text.find_first_not_of(" \t\r\n", end) != std::string_view::npos) {
        // The parser stops after the first complete value, so what follows has to be checked here.
        // White space may follow; for other text `end` is moved to its first character, so the
        // message points there.
        problem = "text after the JSON value";
        end = text.find_first_not_of(" \t\r\n", end);
    }
    if (!problem.empty()) {
        // With text after the value the parse itself succeeded and there is a tree to release.
        if (root) json_object_put(root);
        int line = 1, column = 1;
        for (size_t i = 0; i < end && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        m_errors.push_back(m_file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + problem);
        return false;
    }

    // The caller's list may already hold messages, so the result depends on its growth and not on
    // whether it is empty.
    const size_t errorsBefore = m_errors.size();
    if (Object(root, "", {"bytecodeVersion", "general", "options", "strings", "code", "writeCode", "scripts",
                          "globalInit", "endScripts", "variables", "functions", "variableCounts", "chunks",
                          "debugFile", "defects", "rooms", "objects", "extensions", "timelines", "particleEmitters", "particleSystems", "sequences", "animCurves",
                          "shaders", "texturePages", "texturePageEntries", "embeddedImages",
                          "textureDefects", "textureGroups", "sprites", "spriteDefects", "fonts",
                          "vectorFiles", "backgrounds", "backgroundDefects", "sounds", "audioGroups", "soundData"})) {
        ReadInt(root, "", "bytecodeVersion", m_game.general.bytecodeVersion, 1, 255);
        if (json_object* v = Get(root, "general")) General(v);
        if (json_object* v = Get(root, "options")) OptionsPart(v);
        if (json_object* v = Get(root, "strings")) {
            const auto list = Array(v, "strings");
            for (size_t i = 0; i < list.size(); ++i)
                if (auto s = Text(list[i], Item("strings", i))) m_game.strings.push_back(*s);
        }
        // Has to come before the scripts, which consult it to decide whether their code entry is
        // required.
        ReadBool(root, "", "writeCode", m_game.writeCodeChunk);
        // The code comes before the scripts, "globalInit" and "endScripts", because these name
        // code entries and CodeRef finds only those already loaded.
        if (json_object* v = Get(root, "code")) CodePart(v);
        if (json_object* v = Get(root, "scripts")) Scripts(v);
        if (json_object* v = Get(root, "globalInit")) CodeList(v, "globalInit", m_game.globalInitScripts);
        if (json_object* v = Get(root, "endScripts")) CodeList(v, "endScripts", m_game.endScripts);
        if (json_object* v = Get(root, "variables")) Variables(v);
        if (json_object* v = Get(root, "functions")) {
            const auto list = Array(v, "functions");
            for (size_t i = 0; i < list.size(); ++i)
                if (auto s = Text(list[i], Item("functions", i))) m_game.functions.push_back(*s);
        }
        if (json_object* v = Get(root, "variableCounts")) {
            const Path p = "variableCounts";
            if (Object(v, p, {"globals", "instances", "locals"})) {
                // The three counts are optional values; a key that is absent or faulty leaves its
                // count as it was.
                auto read = [&](const char* key, std::optional<uint32_t>& out) {
                    if (json_object* c = Get(v, key))
                        if (auto i = Int(c, Member(p, key), 0, 0xFFFFFFFFll)) out = static_cast<uint32_t>(*i);
                };
                read("globals", m_game.globalVariableCount);
                read("instances", m_game.instanceVariableCount);
                read("locals", m_game.localsMaximum);
            }
        }
        // Raw chunks are read before RoomOrder runs, since it looks among them for a ROOM chunk.
        if (json_object* v = Get(root, "chunks")) Chunks(v);
        if (json_object* v = Get(root, "rooms")) LoadRoomsJson(v, m_file, m_game, m_errors);
        // Called without a condition: the default order has to be made when the description has no
        // "general" or no "roomOrder" at all.
        RoomOrder();
        if (json_object* v = Get(root, "objects")) LoadObjectsJson(v, m_file, m_game, m_errors);
        if (json_object* v = Get(root, "timelines")) LoadTimelinesJson(v, m_file, m_game, m_errors);
        // Readers that take several members at once are called without a test and receive null for
        // each one that is absent.
        LoadParticlesJson(Get(root, "particleEmitters"), Get(root, "particleSystems"), m_file, m_game, m_errors);
        LoadSequencesJson(Get(root, "sequences"), Get(root, "animCurves"), m_file, m_game, m_errors);
        if (json_object* v = Get(root, "shaders")) LoadShadersJson(v, m_file, m_game, m_errors);
        if (json_object* v = Get(root, "textureGroups")) LoadTextureGroupsJson(v, m_file, m_game, m_errors);
        if (json_object* v = Get(root, "extensions")) LoadExtensionsJson(v, m_file, m_game, m_errors);
        LoadTexturesJson(Get(root, "texturePages"), Get(root, "texturePageEntries"), Get(root, "embeddedImages"),
                         Get(root, "textureDefects"), m_file, m_game, m_errors);
        LoadSpritesJson(Get(root, "sprites"), Get(root, "spriteDefects"), m_file, m_game, m_errors);
        if (json_object* v = Get(root, "vectorFiles")) VectorJson_ReadFiles(v, m_file, m_game, m_errors);
        LoadBackgroundsJson(Get(root, "backgrounds"), Get(root, "backgroundDefects"), m_file, m_game, m_errors);
        LoadSoundsJson(Get(root, "sounds"), Get(root, "audioGroups"), Get(root, "soundData"), m_file, m_game, m_errors);
        // After the explicit entries and those of sprites and tile sets, whose
        // indices descriptions give by number.
        if (json_object* v = Get(root, "fonts")) LoadFontsJson(v, m_file, m_game, m_errors);
        ReadBool(root, "", "debugFile", m_game.writeDebugSymbols);
        if (json_object* v = Get(root, "defects")) DefectsPart(v);
    }
    // Releases the whole tree, including the elements the readers borrowed, so whatever the game
    // keeps must have been copied by now. A description that is just null has a null root: Object
    // reports it, and json_object_put accepts the null pointer.
    json_object_put(root);
    return m_errors.size() == errorsBefore;
}

} // namespace

// The description is added to what the game already holds: lists such as code, scripts and strings
// are appended to. Pass a fresh GameWriter if the indices in the description are to count from 0.
bool LoadGameJson(std::string_view text, const std::string& fileName, GameWriter& game, std::vector<std::string>& errors)
{
    Loader loader(fileName, game, errors);
    return loader.Load(text);
}

} // namespace qvgame
