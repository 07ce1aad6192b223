#include "tools/qvgame/SoundChunk.h"

#include "tools/qvgame/GameWriter.h"

#include <cmath>
#include <cstring>

namespace qvgame {

namespace {

void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
}
void PutF(std::vector<uint8_t>& b, float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    Put32(b, v);
}
void Set32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

} // namespace

bool BuildSoundChunks(const GameWriter& game, std::vector<RawChunk>& out, std::vector<std::string>& errors)
{
    const SoundData& d = game.sounds;
    if (!d.sounds.empty()) {
        RawChunk c;
        c.tag = "SOND";
        const uint32_t n = uint32_t(d.sounds.size());
        Put32(c.body, n);
        for (uint32_t i = 0; i < n; ++i) Put32(c.body, 0);
        for (uint32_t i = 0; i < n; ++i) {
            const GameSound& s = d.sounds[i];
            if (s.missing) continue;
            const uint32_t rec = uint32_t(c.body.size());
            c.bodyRefs.emplace_back(4 + 4 * i, rec);
            Put32(c.body, 0);
            c.stringRefs.emplace_back(rec, s.name);
            Put32(c.body, uint32_t(s.type));
            Put32(c.body, 0);
            Put32(c.body, 0);
            if (!s.file.empty()) c.stringRefs.emplace_back(rec + 12, s.file);
            Put32(c.body, 0);
            PutF(c.body, s.gain);
            Put32(c.body, 0);
            Put32(c.body, uint32_t(s.group));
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
            const uint32_t rec = uint32_t(c.body.size());
            c.bodyRefs.emplace_back(4 + 4 * i, rec);
            Put32(c.body, uint32_t(d.data[i]->size()));
            c.body.insert(c.body.end(), d.data[i]->begin(), d.data[i]->end());
            for (const auto& [index, word] : d.lengthWords)
                if (index == i) Set32(c.body, rec, word);
        }
        for (const auto& [index, word] : d.lengthWords)
            if (index >= n || !d.data[index]) errors.push_back("AUDO: no entry " + std::to_string(index) + " to damage");
        out.push_back(std::move(c));
    }
    return true;
}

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
        Set32(f, 20 + 4 * i, uint32_t(f.size()));
        Put32(f, uint32_t(entries[i]->size()));
        f.insert(f.end(), entries[i]->begin(), entries[i]->end());
    }
    Set32(f, 4, uint32_t(f.size() - 8));
    Set32(f, 12, uint32_t(f.size() - 16));
    return f;
}

std::vector<uint8_t> MakeSineWav(uint32_t rate, double frequency, double seconds, double amplitude)
{
    const uint32_t frames = uint32_t(std::lround(rate * seconds));
    std::vector<uint8_t> w;
    auto put16 = [&](uint16_t v) { w.push_back(uint8_t(v)), w.push_back(uint8_t(v >> 8)); };
    w.insert(w.end(), {'R', 'I', 'F', 'F'});
    Put32(w, 36 + frames * 2);
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(w, 16);
    put16(1), put16(1);
    Put32(w, rate), Put32(w, rate * 2);
    put16(2), put16(16);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    Put32(w, frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        const double s = amplitude * std::sin(2.0 * M_PI * frequency * double(i) / double(rate));
        put16(uint16_t(int16_t(std::lround(s * 32767.0))));
    }
    return w;
}

} // namespace qvgame
