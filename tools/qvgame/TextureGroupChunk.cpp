/*
 * Turns texture groups from JSON into the records of a TGIN chunk. LoadTextureGroupsJson appends
 * one group per array element to the GameWriter, and BuildTextureGroupChunk lays out whatever
 * groups the GameWriter holds when it is called, so loading has to come first. Offsets and texts
 * are not resolved here: their words are written as 0 and listed in bodyRefs and stringRefs with
 * their position in the body.
 */
#include "tools/qvgame/TextureGroupChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"

#include <json-c/json.h>

namespace qvgame {

namespace {

uint32_t Here(const RawChunk& c) { return static_cast<uint32_t>(c.body.size()); }

} // namespace

bool BuildTextureGroupChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors)
{
    (void)errors;
    out = RawChunk{};
    out.tag = "TGIN";
    // With the asset chunks, ahead of the texture pages when they are written.
    out.before = "SCPT";
    const uint32_t n = static_cast<uint32_t>(game.textureGroups.size());
    Put32(out.body, static_cast<uint32_t>(game.textureGroupVersion));
    Put32(out.body, n);
    // Reserves the offset table behind the 8-byte header, so group gi has its slot at 8 + 4 * gi.
    // With two groups the slots are at 8 and 12 and the first record starts at 16.
    for (uint32_t i = 0; i < n; ++i) Put32(out.body, 0);
    for (uint32_t gi = 0; gi < n; ++gi) {
        const GameTextureGroup& g = game.textureGroups[gi];
        const uint32_t rec = Here(out);
        out.bodyRefs.emplace_back(8 + 4 * gi, rec);
        // The record is 32 bytes: three text words, the load type at 12 and four list offsets from
        // 16. It is reserved whole because the lists are appended right behind it.
        for (int w = 0; w < 8; ++w) Put32(out.body, 0);
        if (!g.name.empty()) out.stringRefs.emplace_back(rec, g.name);
        if (!g.directory.empty()) out.stringRefs.emplace_back(rec + 4, g.directory);
        if (!g.extension.empty()) out.stringRefs.emplace_back(rec + 8, g.extension);
        memcpy(out.body.data() + rec + 12, &g.loadType, 4);
        const std::vector<int32_t>* lists[] = {&g.textures, &g.sprites, &g.fonts, &g.tilesets};
        for (int l = 0; l < 4; ++l) {
            // Here is taken before the count is written, so the offset names the count word. For a
            // record at 16 whose textures are {3, 5}, that list starts at 48 and the sprite list
            // at 60.
            out.bodyRefs.emplace_back(rec + 16 + 4 * uint32_t(l), Here(out));
            Put32(out.body, static_cast<uint32_t>(lists[l]->size()));
            for (int32_t v : *lists[l]) Put32(out.body, static_cast<uint32_t>(v));
        }
    }
    return true;
}

namespace {

class TextureGroupsReader : JsonFields {
public:
    TextureGroupsReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game)
    {
    }

    void Read(json_object* groups)
    {
        if (!json_object_is_type(groups, json_type_array)) {
            Error("textureGroups", "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(groups); ++i) {
            json_object* o = json_object_array_get_idx(groups, i);
            const std::string p = "textureGroups[" + std::to_string(i) + "]";
            GameTextureGroup g;
            if (Keys(o, p, {"name", "directory", "extension", "loadType", "textures", "sprites", "fonts",
                            "tilesets"})) {
                Text(o, p, "name", g.name);
                Text(o, p, "directory", g.directory);
                Text(o, p, "extension", g.extension);
                if (json_object* v = Member(o, "loadType"))
                    if (auto t = AsInt(v, p + ".loadType")) g.loadType = static_cast<int32_t>(*t);
                Ints(o, p, "textures", g.textures);
                Ints(o, p, "sprites", g.sprites);
                Ints(o, p, "fonts", g.fonts);
                Ints(o, p, "tilesets", g.tilesets);
            }
            // Pushed even when Keys rejected the object, so a group's index still matches its
            // place in the JSON array.
            m_game.textureGroups.push_back(std::move(g));
        }
    }

private:
    void Ints(json_object* o, const std::string& p, const char* key, std::vector<int32_t>& out)
    {
        json_object* v = Member(o, key);
        if (!v) return;
        if (!json_object_is_type(v, json_type_array)) {
            Error(p + "." + key, "expected an array");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(v); ++k)
            if (auto x = AsInt(json_object_array_get_idx(v, k), p + "." + key + "[" + std::to_string(k) + "]"))
                out.push_back(static_cast<int32_t>(*x));
    }

    GameWriter& m_game;
};

} // namespace

void LoadTextureGroupsJson(json_object* groups, const std::string& fileName, GameWriter& game,
                           std::vector<std::string>& errors)
{
    TextureGroupsReader(fileName, game, errors).Read(groups);
}

} // namespace qvgame
