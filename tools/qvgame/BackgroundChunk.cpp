/*
 * Turns the JSON description of backgrounds into GameBackground records held by the GameWriter,
 * and turns those records into the body of the BGND chunk. Loading and building are separate steps
 * that meet only in game.backgrounds, so loading has to come first. The builder writes a count, a
 * list of offsets and then the records, and notes strings and offsets as references to be filled
 * in later. Deliberate faults, such as a false count or overwritten words, travel along the same
 * path as ordinary values. Problems are appended to a shared error list and do not stop the work
 * on the remaining entries.
 */
#include "tools/qvgame/BackgroundChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"
#include "tools/qvgame/TextureChunk.h"

#include <json-c/json.h>

#include <cstring>

namespace qvgame {

namespace {

uint32_t Here(const RawChunk& c) { return uint32_t(c.body.size()); }

} // namespace

// Returns true if this call added no errors; messages already in the list do not count against it.
// Whatever was in out is discarded first.
bool BuildBackgroundChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors)
{
    const size_t before = errors.size();
    const BackgroundData& d = game.backgrounds;
    out = RawChunk{};
    out.tag = "BGND";
    const uint32_t n = uint32_t(d.backgrounds.size());
    // A forced count changes this word alone: the offset list and the records still follow the
    // real number n.
    Put32(out.body, d.countWord.value_or(n));
    // Room for all offsets is reserved up front because the list lies before the records. With n =
    // 2 the count is at 0, the slots are at 4 and 8, and the first record starts at 12.
    for (uint32_t i = 0; i < n; ++i) Put32(out.body, 0);
    for (uint32_t i = 0; i < n; ++i) {
        const GameBackground& b = d.backgrounds[i];
        const std::string who = "background " + std::to_string(i) + " \"" + b.name + "\"";
        // The slot keeps its 0 and no record is written, yet the index is used up, so later
        // backgrounds keep their numbers.
        if (b.missing) continue;
        const uint32_t rec = Here(out);
        // A forced offset goes in as a plain number with no reference, so nothing here links the
        // slot to the record, which is still written.
        if (b.offsetWord) Set32(out.body, 4 + 4 * i, *b.offsetWord);
        else out.bodyRefs.emplace_back(4 + 4 * i, rec);
        Put32(out.body, 0);
        out.stringRefs.emplace_back(rec, b.name);
        Put32(out.body, b.transparent), Put32(out.body, b.smooth), Put32(out.body, b.preload);
        const uint32_t entryAt = Here(out);
        Put32(out.body, 0);
        // An entry of -1 skips the lookup and leaves the word at 0. A failed lookup is reported,
        // but the record is finished so that its layout and the later positions hold.
        if (b.entry >= 0 && !ReferToTexturePageEntry(game, out, entryAt, uint32_t(b.entry)))
            errors.push_back(who + ": there is no texture page entry " + std::to_string(b.entry));
        Put32(out.body, uint32_t(b.version));
        // Below version 2 the record ends here, at 24 bytes. From version 2 on, the ten tile words
        // start at +24, the frame length at +64 and the animation at +72.
        if (b.version >= 2) {
            for (int32_t v : b.tile) Put32(out.body, uint32_t(v));
            // The 64-bit length is split low word first, as a little-endian value would lie. Going
            // through uint64_t makes the shift well defined for negative lengths: -1 gives two
            // words of 0xFFFFFFFF.
            Put32(out.body, uint32_t(uint64_t(b.frameLength)));
            Put32(out.body, uint32_t(uint64_t(b.frameLength) >> 32));
            for (int32_t v : b.animation) Put32(out.body, uint32_t(v));
        }
        // Comes last because the words to be replaced must already be in the body.
        RawChunk_OverwriteWords(out, rec, b.words, who, errors);
    }
    return errors.size() == before;
}

namespace {

class BackgroundsReader : JsonFields {
public:
    BackgroundsReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game)
    {
    }

    void Read(json_object* list)
    {
        if (!json_object_is_type(list, json_type_array)) {
            Error("backgrounds", "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* o = json_object_array_get_idx(list, i);
            const std::string p = "backgrounds[" + std::to_string(i) + "]";
            GameBackground b;
            // Default for an entry without a name: the fourth one becomes "background3".
            b.name = "background" + std::to_string(i);
            if (Keys(o, p, {"name", "missing", "transparent", "smooth", "preload", "entry", "version", "tile",
                            "frameLength", "animation", "words", "offset"})) {
                Text(o, p, "name", b.name);
                Bool(o, p, "missing", b.missing);
                Bool(o, p, "transparent", b.transparent);
                Bool(o, p, "smooth", b.smooth);
                Bool(o, p, "preload", b.preload);
                if (json_object* v = Member(o, "entry"))
                    if (auto x = AsInt(v, p + ".entry")) b.entry = int32_t(*x);
                if (json_object* v = Member(o, "version"))
                    if (auto x = AsInt(v, p + ".version")) b.version = int32_t(*x);
                if (json_object* v = Member(o, "frameLength"))
                    if (auto x = AsInt(v, p + ".frameLength")) b.frameLength = *x;
                if (json_object* v = Member(o, "tile")) {
                    if (!json_object_is_type(v, json_type_array) || json_object_array_length(v) != 10)
                        Error(p + ".tile", "expected 10 numbers");
                    else
                        for (size_t k = 0; k < 10; ++k)
                            if (auto x = AsInt(json_object_array_get_idx(v, k), p + ".tile"))
                                b.tile[k] = int32_t(*x);
                }
                if (json_object* v = Member(o, "animation")) {
                    if (!json_object_is_type(v, json_type_array)) Error(p + ".animation", "expected an array");
                    else
                        for (size_t k = 0; k < json_object_array_length(v); ++k)
                            if (auto x = AsInt(json_object_array_get_idx(v, k), p + ".animation"))
                                b.animation.push_back(int32_t(*x));
                }
                if (json_object* v = Member(o, "words")) {
                    if (!json_object_is_type(v, json_type_object)) {
                        Error(p + ".words", "expected an object of offset: value");
                    } else {
                        json_object_object_foreach(v, key, val)
                        {
                            char* end = nullptr;
                            const long at = strtol(key, &end, 0);
                            // Converted before the key is checked, so the value is examined even
                            // when its offset is bad.
                            auto value = AsInt(val, p + ".words." + key);
                            // Base 0 accepts "20" and "0x14" alike for offset 20. The key must be
                            // a number to its last character, not negative and a multiple of 4,
                            // since whole words are replaced.
                            if (end == key || *end || at < 0 || at % 4)
                                Error(p + ".words", std::string("bad offset \"") + key + "\"");
                            else if (value) b.words[uint32_t(at)] = uint32_t(*value);
                        }
                    }
                }
                if (json_object* v = Member(o, "offset"))
                    if (auto x = AsInt(v, p + ".offset")) b.offsetWord = uint32_t(*x);
            }
            // Pushed even when the keys were rejected, so that a background's index stays equal to
            // its place in the JSON array.
            m_game.backgrounds.backgrounds.push_back(std::move(b));
        }
    }

    void Defects(json_object* o)
    {
        if (Keys(o, "backgroundDefects", {"count"}))
            if (json_object* v = Member(o, "count"))
                if (auto x = AsInt(v, "backgroundDefects.count")) m_game.backgrounds.countWord = uint32_t(*x);
    }

private:
    GameWriter& m_game;
};

} // namespace

void LoadBackgroundsJson(json_object* list, json_object* defects, const std::string& fileName, GameWriter& game,
                         std::vector<std::string>& errors)
{
    BackgroundsReader reader(fileName, game, errors);
    // Either part may be absent; a forced count can be given without a list.
    if (list != nullptr) reader.Read(list);
    if (defects != nullptr) reader.Defects(defects);
}

} // namespace qvgame
