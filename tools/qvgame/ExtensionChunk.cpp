/*
 * Reads a JSON list of extensions into ExtensionDef values and serialises them as the EXTN chunk,
 * a tree of extensions, files, functions and options. Each list in the tree is a count, one offset
 * slot per item and then the items. The writers share a Body that appends words to the chunk and
 * records which of them stand for strings or for places further on, because final file offsets are
 * not known yet. Reading is finished before building begins, and the chunk joins the game only if
 * reading added no error.
 */
#include "tools/qvgame/ExtensionChunk.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "tools/qvgame/GameWriter.h"

namespace qvgame {

namespace {

// Appends to a chunk it does not own, so the chunk must outlive it. Positions handed out are byte
// offsets from the start of the body and stay valid as the body grows, which a pointer into the
// vector would not.
class Body {
public:
    explicit Body(RawChunk& chunk) : m_c(chunk) {}
    uint32_t Here() const { return uint32_t(m_c.body.size()); }
    uint32_t Word(uint32_t v)
    {
        // The position is taken before the resize and returned, so callers can refer to the word
        // later.
        const uint32_t at = Here();
        m_c.body.resize(at + 4);
        memcpy(m_c.body.data() + at, &v, 4);
        return at;
    }
    void Text(const std::string& text)
    {
        const uint32_t at = Word(0);
        // An empty text leaves a plain 0 with no string reference.
        if (!text.empty()) m_c.stringRefs.push_back({at, text});
    }
    // A word that will hold the file offset of a later place in the body.
    uint32_t Slot() { return Word(0); }
    // Both arguments are positions in the body. Only the pair is recorded; the slot itself still
    // holds 0 in the body after this call.
    void Point(uint32_t slot, uint32_t target) { m_c.bodyRefs.push_back({slot, target}); }

private:
    RawChunk& m_c;
};

// The argument count comes directly before the types, which makes the record 24 bytes plus 4 for
// each argument: 32 bytes for a function with two.
void WriteFunction(Body& b, const ExtensionFunctionDef& f)
{
    b.Text(f.name);
    b.Word(uint32_t(f.id));
    b.Word(uint32_t(f.callConvention));
    b.Word(uint32_t(f.returnType));
    b.Text(f.externalName);
    b.Word(uint32_t(f.argTypes.size()));
    for (int32_t t : f.argTypes) b.Word(uint32_t(t));
}

// Writes the final function before the init function; swapping the two lines would swap their
// places in the chunk, though the order of the keys in the JSON does not matter.
void WriteFile(Body& b, const ExtensionFileDef& f)
{
    b.Text(f.fileName);
    b.Text(f.finalFunction);
    b.Text(f.initFunction);
    b.Word(uint32_t(f.kind));
    b.Word(uint32_t(f.functions.size()));
    std::vector<uint32_t> slots;
    // All slots are reserved before any function is written, as they must lie side by side. For a
    // file record at S with two functions the slots are at S+20 and S+24, and the first function
    // is at S+28.
    for (size_t i = 0; i < f.functions.size(); ++i) slots.push_back(b.Slot());
    for (size_t i = 0; i < f.functions.size(); ++i) {
        b.Point(slots[i], b.Here());
        WriteFunction(b, f.functions[i]);
    }
}

// The record is six words: four texts, then the slots for the file list and the option list. Both
// lists follow it directly, so for a record at 8 the file list starts at 32, and with no files the
// option list starts at 36.
void WriteExtension(Body& b, const ExtensionDef& e)
{
    b.Text(e.origin);
    b.Text(e.name);
    b.Text(e.version);
    b.Text(e.extra);
    const uint32_t filesSlot = b.Slot();
    const uint32_t optionsSlot = b.Slot();

    // Here() has to be read just before the count is written, since that count is the start of the
    // list the slot points to.
    b.Point(filesSlot, b.Here());
    b.Word(uint32_t(e.files.size()));
    std::vector<uint32_t> fileSlots;
    for (size_t i = 0; i < e.files.size(); ++i) fileSlots.push_back(b.Slot());
    for (size_t i = 0; i < e.files.size(); ++i) {
        // A missing file is still counted and keeps its slot, which stays 0, so the files after it
        // keep their indices.
        if (e.files[i].missing) continue;
        b.Point(fileSlots[i], b.Here());
        WriteFile(b, e.files[i]);
    }

    b.Point(optionsSlot, b.Here());
    b.Word(uint32_t(e.options.size()));
    std::vector<uint32_t> optionSlots;
    for (size_t i = 0; i < e.options.size(); ++i) optionSlots.push_back(b.Slot());
    for (size_t i = 0; i < e.options.size(); ++i) {
        b.Point(optionSlots[i], b.Here());
        b.Text(e.options[i].name);
        // The value is stored in Base64 while the definition holds the raw bytes. An empty value
        // encodes to an empty text and so becomes a 0 word.
        b.Text(Base64Encode(e.options[i].value));
        b.Word(uint32_t(e.options[i].kind));
    }
}

} // namespace

std::string Base64Encode(const std::string& bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 3 <= size because size() - 3 would wrap round to a huge number for inputs
    // under three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit indices from the top: "Man"
        // is 0x4D616E, giving 19, 22, 5 and 46, or "TWFu". The uint8_t casts stop bytes from 0x80
        // up from being sign-extended over their neighbours.
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One or two bytes are left. Missing bytes count as zero bits and '=' pads the group to four
    // characters: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (i < bytes.size()) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// With two extensions the count is at 0, the slots are at 4 and 8, and the first record is at 12.
// An extension marked missing is counted but keeps a 0 slot and gets no record. An empty list
// gives a body of one zero word.
RawChunk BuildExtensionChunk(const std::vector<ExtensionDef>& extensions)
{
    RawChunk chunk;
    chunk.tag = "EXTN";
    Body b(chunk);
    b.Word(uint32_t(extensions.size()));
    std::vector<uint32_t> slots;
    for (size_t i = 0; i < extensions.size(); ++i) slots.push_back(b.Slot());
    for (size_t i = 0; i < extensions.size(); ++i) {
        if (extensions[i].missing) continue;
        b.Point(slots[i], b.Here());
        WriteExtension(b, extensions[i]);
    }
    return chunk;
}

namespace {

// Walks the JSON by hand and goes on after an error, so one run reports as many faults as it can.
// Keeps references to the file name and the error list, which must outlive it.
class ExtensionsReader {
public:
    ExtensionsReader(const std::string& file, std::vector<std::string>& errors) : m_file(file), m_errors(errors) {}

    // Returns true if this call added no errors; on false, out may hold partly filled entries and
    // should not be written. The paths in messages take their index from out.size(), so out has to
    // start empty for them to match the JSON.
    bool Read(json_object* v, std::vector<ExtensionDef>& out)
    {
        const size_t before = m_errors.size();
        for (json_object* e : Items(v, "extensions")) {
            const std::string p = "extensions[" + std::to_string(out.size()) + "]";
            // Added before the keys are checked, so a rejected entry still takes up its index and
            // later messages name the right element. The reference stays valid because out does
            // not grow again until the next turn of the loop.
            out.emplace_back();
            ExtensionDef& d = out.back();
            if (!Keys(e, p, {"origin", "name", "version", "extra", "files", "options", "missing"})) continue;
            Text(e, p, "origin", d.origin);
            Text(e, p, "name", d.name);
            Text(e, p, "version", d.version);
            Text(e, p, "extra", d.extra);
            Bool(e, p, "missing", d.missing);
            if (json_object* files = Get(e, "files")) {
                for (json_object* f : Items(files, p + ".files")) {
                    const std::string fp = p + ".files[" + std::to_string(d.files.size()) + "]";
                    d.files.emplace_back();
                    ExtensionFileDef& fd = d.files.back();
                    if (!Keys(f, fp, {"fileName", "initFunction", "finalFunction", "kind", "functions", "missing"}))
                        continue;
                    Text(f, fp, "fileName", fd.fileName);
                    Text(f, fp, "initFunction", fd.initFunction);
                    Text(f, fp, "finalFunction", fd.finalFunction);
                    Int(f, fp, "kind", fd.kind);
                    Bool(f, fp, "missing", fd.missing);
                    if (json_object* fns = Get(f, "functions")) Functions(fns, fp + ".functions", fd.functions);
                }
            }
            if (json_object* options = Get(e, "options")) {
                for (json_object* o : Items(options, p + ".options")) {
                    const std::string op = p + ".options[" + std::to_string(d.options.size()) + "]";
                    d.options.emplace_back();
                    ExtensionOptionDef& od = d.options.back();
                    if (!Keys(o, op, {"name", "value", "kind"})) continue;
                    Text(o, op, "name", od.name);
                    Text(o, op, "value", od.value);
                    if (json_object* k = Get(o, "kind")) {
                        // The kind may be a word or a number. "bool", "number" and "string" become
                        // 0, 1 and 2; other text ends up in Int, which rejects it, so a misspelt
                        // word is reported instead of becoming 0.
                        const char* text = json_object_is_type(k, json_type_string) ? json_object_get_string(k) : "";
                        if (strcmp(text, "bool") == 0) od.kind = 0;
                        else if (strcmp(text, "number") == 0) od.kind = 1;
                        else if (strcmp(text, "string") == 0) od.kind = 2;
                        else Int(o, op, "kind", od.kind);
                    }
                }
            }
        }
        return m_errors.size() == before;
    }

private:
    void Error(const std::string& path, const std::string& message) { m_errors.push_back(m_file + ": " + path + ": " + message); }
    // An absent key and an explicit JSON null both come back as null, so the readers below keep
    // the default for either.
    static json_object* Get(json_object* o, const char* key)
    {
        json_object* v = nullptr;
        return json_object_object_get_ex(o, key, &v) ? v : nullptr;
    }
    std::vector<json_object*> Items(json_object* v, const std::string& path)
    {
        std::vector<json_object*> items;
        if (!json_object_is_type(v, json_type_array)) {
            Error(path, "expected an array");
            return items;
        }
        for (size_t i = 0; i < json_object_array_length(v); ++i) items.push_back(json_object_array_get_idx(v, i));
        return items;
    }
    // Checks all keys before returning, so each unknown one gets its own message. Callers then
    // skip the object's fields.
    bool Keys(json_object* o, const std::string& path, std::initializer_list<const char*> allowed)
    {
        if (!json_object_is_type(o, json_type_object)) {
            Error(path, "expected an object");
            return false;
        }
        bool ok = true;
        json_object_object_foreach(o, key, value)
        {
            (void)value;
            bool known = false;
            for (const char* a : allowed) known = known || strcmp(a, key) == 0;
            if (!known) {
                Error(path, std::string("unknown key \"") + key + "\"");
                ok = false;
            }
        }
        return ok;
    }
    void Text(json_object* o, const std::string& path, const char* key, std::string& out)
    {
        json_object* v = Get(o, key);
        if (v == nullptr) return;
        if (!json_object_is_type(v, json_type_string)) Error(path + "." + key, "expected a text");
        else out = json_object_get_string(v);
    }
    void Bool(json_object* o, const std::string& path, const char* key, bool& out)
    {
        json_object* v = Get(o, key);
        if (v == nullptr) return;
        if (!json_object_is_type(v, json_type_boolean)) Error(path + "." + key, "expected true or false");
        else out = json_object_get_boolean(v);
    }
    void Int(json_object* o, const std::string& path, const char* key, int32_t& out)
    {
        json_object* v = Get(o, key);
        if (v == nullptr) return;
        // Fetched as 64 bits so that the range can be tested before narrowing: 3000000000 is
        // reported and does not wrap to a negative number. The type test also refuses a string
        // such as "5", which json-c would convert.
        const int64_t n = json_object_get_int64(v);
        if (!json_object_is_type(v, json_type_int) || n < INT32_MIN || n > INT32_MAX)
            Error(path + "." + key, "expected a 32-bit integer");
        else out = int32_t(n);
    }
    void Functions(json_object* v, const std::string& path, std::vector<ExtensionFunctionDef>& out)
    {
        for (json_object* f : Items(v, path)) {
            const std::string p = path + "[" + std::to_string(out.size()) + "]";
            out.emplace_back();
            ExtensionFunctionDef& d = out.back();
            if (!Keys(f, p, {"name", "externalName", "id", "callConvention", "returnType", "argTypes"})) continue;
            Text(f, p, "name", d.name);
            Text(f, p, "externalName", d.externalName);
            Int(f, p, "id", d.id);
            Int(f, p, "callConvention", d.callConvention);
            Int(f, p, "returnType", d.returnType);
            if (json_object* types = Get(f, "argTypes")) {
                int32_t k = 0;
                for (json_object* t : Items(types, p + ".argTypes")) {
                    const int64_t n = json_object_get_int64(t);
                    if (!json_object_is_type(t, json_type_int) || n < INT32_MIN || n > INT32_MAX)
                        Error(p + ".argTypes[" + std::to_string(k) + "]", "expected a 32-bit integer");
                    // Pushed even after an error, which does no harm to the output because the
                    // error makes Read return false and the whole list is dropped.
                    d.argTypes.push_back(int32_t(n));
                    ++k;
                }
            }
        }
    }

    const std::string& m_file;
    std::vector<std::string>& m_errors;
};

} // namespace

// Unlike a missing field, a null list is an error here, since it is not an array; call this only
// when the description has extensions. On any error no chunk is added, and the caller learns of it
// from the error list alone.
void LoadExtensionsJson(json_object* extensions, const std::string& fileName, GameWriter& game,
                        std::vector<std::string>& errors)
{
    std::vector<ExtensionDef> defs;
    if (ExtensionsReader(fileName, errors).Read(extensions, defs)) game.chunks.push_back(BuildExtensionChunk(defs));
}

} // namespace qvgame
