/*
 * Turns the sound tables in `game.sounds` into chunk bodies, and builds two standalone byte
 * images: an audio-group file and a sine WAV. The JSON reader at the end fills those tables, and
 * BuildSoundChunks later reads them without changing them. Each list is laid down as a count and
 * zeroed offset slots, and a slot is filled only when its entry is written, so a skipped entry
 * keeps its 0. The chunks record positions as references beside the body, while the audio-group
 * file holds finished offsets because it is complete on its own.
 */
#include "tools/qvgame/SoundChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"

#include <json-c/json.h>

#include <fstream>
#include <iterator>

#include <cmath>
#include <cstring>

namespace qvgame {

bool BuildSoundChunks(const GameWriter& game, std::vector<RawChunk>& out, std::vector<std::string>& errors)
{
    const SoundData& d = game.sounds;
    if (!d.sounds.empty()) {
        RawChunk c;
        c.tag = "SOND";
        const uint32_t n = uint32_t(d.sounds.size());
        Put32(c.body, n);
        // All slots are reserved before the first record, so slot i sits at byte 4 + 4 * i: the
        // count takes bytes 0 to 3, and slot 2 starts at 12.
        for (uint32_t i = 0; i < n; ++i) Put32(c.body, 0);
        for (uint32_t i = 0; i < n; ++i) {
            const GameSound& s = d.sounds[i];
            // No record is written, but the slot stays, so the sounds after it keep their index.
            if (s.missing) continue;
            const uint32_t rec = uint32_t(c.body.size());
            c.bodyRefs.emplace_back(4 + 4 * i, rec);
            Put32(c.body, 0);
            c.stringRefs.emplace_back(rec, s.name);
            Put32(c.body, uint32_t(s.type));
            Put32(c.body, 0);
            Put32(c.body, 0);
            // The record's words so far are name at 0, type at 4, a zero at 8 and the file at 12.
            // The file word stays 0 when no file is named.
            if (!s.file.empty()) c.stringRefs.emplace_back(rec + 12, s.file);
            Put32(c.body, 0);
            PutF(c.body, s.gain);
            Put32(c.body, 0);
            Put32(c.body, uint32_t(s.group));
            // Negative numbers keep their bit pattern: an index of -1 is stored as 0xFFFFFFFF.
            Put32(c.body, uint32_t(s.dataIndex));
            PutF(c.body, s.duration);
        }
        out.push_back(std::move(c));
    }
    if (!d.groups.empty()) {
        RawChunk c;
        c.tag = "AGRP";
        const uint32_t n = uint32_t(d.groups.size());
        Put32(c.body, n);
        for (uint32_t i = 0; i < n; ++i) Put32(c.body, 0);
        for (uint32_t i = 0; i < n; ++i) {
            const GameAudioGroup& g = d.groups[i];
            if (g.missing) continue;
            const uint32_t rec = uint32_t(c.body.size());
            c.bodyRefs.emplace_back(4 + 4 * i, rec);
            Put32(c.body, 0);
            Put32(c.body, 0);
            c.stringRefs.emplace_back(rec, g.name);
            c.stringRefs.emplace_back(rec + 4, g.file);
        }
        out.push_back(std::move(c));
    }
    if (!d.data.empty()) {
        RawChunk c;
        c.tag = "AUDO";
        const uint32_t n = uint32_t(d.data.size());
        Put32(c.body, n);
        for (uint32_t i = 0; i < n; ++i) Put32(c.body, 0);
        for (uint32_t i = 0; i < n; ++i) {
            if (!d.data[i]) continue;
            while (c.body.size() % 4) c.body.push_back(0);
            // Taken after the padding, so the length word is aligned within the body. With 5 bytes
            // of data the entry ends at rec + 9 and the next one starts at rec + 12.
            const uint32_t rec = uint32_t(c.body.size());
            c.bodyRefs.emplace_back(4 + 4 * i, rec);
            Put32(c.body, uint32_t(d.data[i]->size()));
            c.body.insert(c.body.end(), d.data[i]->begin(), d.data[i]->end());
            // Only the stated length is replaced; the data bytes stay complete. If an index is
            // listed twice, the last word wins.
            for (const auto& [index, word] : d.lengthWords)
                if (index == i) Set32(c.body, rec, word);
        }
        // The loop above never reaches an absent entry, so those are reported here. The range test
        // comes first to keep `d.data[index]` within the vector.
        for (const auto& [index, word] : d.lengthWords)
            if (index >= n || !d.data[index]) errors.push_back("AUDO: no entry " + std::to_string(index) + " to damage");
        out.push_back(std::move(c));
    }
    return true;
}

// Sizes and offsets go in as zeros and are set once the bytes they describe exist. An entry
// without a value keeps a 0 offset; one with an empty vector still gets a length word of 0.
std::vector<uint8_t> BuildAudioGroupFile(const std::vector<std::optional<std::vector<uint8_t>>>& entries)
{
    std::vector<uint8_t> f;
    f.insert(f.end(), {'F', 'O', 'R', 'M'});
    Put32(f, 0);
    f.insert(f.end(), {'A', 'U', 'D', 'O'});
    Put32(f, 0);
    const uint32_t n = uint32_t(entries.size());
    Put32(f, n);
    for (uint32_t i = 0; i < n; ++i) Put32(f, 0);
    for (uint32_t i = 0; i < n; ++i) {
        if (!entries[i]) continue;
        while (f.size() % 4) f.push_back(0);
        // Two tags, two sizes and the count take 20 bytes, so the slots start at 20. With two
        // entries the list ends at 28, which is the first entry's offset.
        Set32(f, 20 + 4 * i, uint32_t(f.size()));
        Put32(f, uint32_t(entries[i]->size()));
        f.insert(f.end(), entries[i]->begin(), entries[i]->end());
    }
    // Each size leaves out its own tag and size word and what precedes them. A single 3-byte entry
    // makes a file of 31 bytes, with sizes 23 and 15.
    Set32(f, 4, uint32_t(f.size() - 8));
    Set32(f, 12, uint32_t(f.size() - 16));
    return f;
}

std::vector<uint8_t> MakeSineWav(uint32_t rate, double frequency, double seconds, double amplitude)
{
    const uint32_t frames = uint32_t(std::lround(rate * seconds));
    std::vector<uint8_t> w;
    w.insert(w.end(), {'R', 'I', 'F', 'F'});
    // The header is 44 bytes and this size skips the first 8, leaving 36 plus two bytes a frame:
    // 24000 frames give 48036.
    Put32(w, 36 + frames * 2);
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(w, 16);
    Put16(w, 1), Put16(w, 1);
    Put32(w, rate), Put32(w, rate * 2);
    Put16(w, 2), Put16(w, 16);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    Put32(w, frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        const double s = amplitude * std::sin(2.0 * M_PI * frequency * double(i) / double(rate));
        // Samples are not clamped, so the amplitude must stay within 0 to 1; at 1 they peak at
        // 32767 and -32767.
        Put16(w, int16_t(std::lround(s * 32767.0)));
    }
    return w;
}

} // namespace qvgame

namespace qvgame {

namespace {

// A data entry: {"wav": file beside the description} or {"sine": hz,
// "seconds", "amplitude", "rate"}; null writes a 0 offset.
class SoundsReader : JsonFields {
public:
    SoundsReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game)
    {
    }

    void Sounds(json_object* list)
    {
        if (!json_object_is_type(list, json_type_array)) return Error("sounds", "expected an array");
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* o = json_object_array_get_idx(list, i);
            const std::string p = "sounds[" + std::to_string(i) + "]";
            GameSound s;
            s.name = "sound" + std::to_string(i);
            // Without a "dataIndex", sound i plays data entry i, not the struct's default of -1.
            s.dataIndex = int32_t(i);
            if (Keys(o, p, {"name", "missing", "type", "file", "gain", "group", "dataIndex", "duration"})) {
                Text(o, p, "name", s.name);
                Bool(o, p, "missing", s.missing);
                Text(o, p, "file", s.file);
                Float(o, p, "gain", s.gain);
                Float(o, p, "duration", s.duration);
                if (json_object* v = Member(o, "type"))
                    if (auto x = AsInt(v, p + ".type")) s.type = int32_t(*x);
                if (json_object* v = Member(o, "group"))
                    if (auto x = AsInt(v, p + ".group")) s.group = int32_t(*x);
                if (json_object* v = Member(o, "dataIndex"))
                    if (auto x = AsInt(v, p + ".dataIndex")) s.dataIndex = int32_t(*x);
            }
            // Appended even after a key error, so table positions match the JSON array.
            m_game.sounds.sounds.push_back(std::move(s));
        }
    }

    void Groups(json_object* list)
    {
        if (!json_object_is_type(list, json_type_array)) return Error("audioGroups", "expected an array");
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* o = json_object_array_get_idx(list, i);
            const std::string p = "audioGroups[" + std::to_string(i) + "]";
            GameAudioGroup g;
            g.name = "audiogroup" + std::to_string(i);
            if (Keys(o, p, {"name", "file", "missing"})) {
                Text(o, p, "name", g.name);
                Text(o, p, "file", g.file);
                Bool(o, p, "missing", g.missing);
            }
            m_game.sounds.groups.push_back(std::move(g));
        }
    }

    void Data(json_object* list)
    {
        if (!json_object_is_type(list, json_type_array)) return Error("soundData", "expected an array");
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* o = json_object_array_get_idx(list, i);
            const std::string p = "soundData[" + std::to_string(i) + "]";
            if (o == nullptr) {
                m_game.sounds.data.emplace_back();
                continue;
            }
            std::vector<uint8_t> bytes;
            if (Keys(o, p, {"wav", "sine", "seconds", "amplitude", "rate"})) {
                std::string wav;
                Text(o, p, "wav", wav);
                // A named file wins, and the sine keys are then not read. An empty object gives
                // the defaults: one second of 440 Hz at 48000, which is 96044 bytes.
                if (!wav.empty()) {
                    std::ifstream in(Folder() + wav, std::ios::binary);
                    if (!in) Error(p + ".wav", "cannot read \"" + wav + "\"");
                    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                } else {
                    float hz = 440, seconds = 1, amplitude = 0.5f;
                    int64_t rate = 48000;
                    Float(o, p, "sine", hz);
                    Float(o, p, "seconds", seconds);
                    Float(o, p, "amplitude", amplitude);
                    if (json_object* v = Member(o, "rate"))
                        if (auto x = AsInt(v, p + ".rate")) rate = *x;
                    // Written as a negated range so that a NaN length is refused too. The limits
                    // cap the data at 192000 * 60 * 2 = 23040000 bytes.
                    if (rate < 8000 || rate > 192000 || !(seconds > 0 && seconds <= 60))
                        Error(p, "a sine needs a rate of 8000 to 192000 and 0 to 60 seconds");
                    else bytes = MakeSineWav(uint32_t(rate), hz, seconds, amplitude);
                }
            }
            // A failed entry is stored as empty bytes to hold its index; unlike null, it still
            // yields a record, with length 0.
            m_game.sounds.data.push_back(std::move(bytes));
        }
    }

private:
    GameWriter& m_game;
};

} // namespace

void LoadSoundsJson(json_object* sounds, json_object* groups, json_object* data, const std::string& fileName,
                    GameWriter& game, std::vector<std::string>& errors)
{
    SoundsReader reader(fileName, game, errors);
    if (sounds != nullptr) reader.Sounds(sounds);
    if (groups != nullptr) reader.Groups(groups);
    if (data != nullptr) reader.Data(data);
}

} // namespace qvgame
