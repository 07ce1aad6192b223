#include "tools/qvgame/SequenceChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"

#include <cstring>

namespace qvgame {

namespace {

uint32_t Here(const RawChunk& c) { return static_cast<uint32_t>(c.body.size()); }

// A string reference: 0 for none.
void PutText(RawChunk& c, const std::optional<std::string>& text)
{
    if (text) c.stringRefs.emplace_back(Here(c), *text);
    Put32(c.body, 0);
}

void PutChannels(RawChunk& c, const std::vector<GameCurveChannel>& channels)
{
    Put32(c.body, static_cast<uint32_t>(channels.size()));
    for (const GameCurveChannel& ch : channels) {
        PutText(c, ch.name);
        Put32(c.body, static_cast<uint32_t>(ch.type));
        Put32(c.body, static_cast<uint32_t>(ch.iterations));
        Put32(c.body, static_cast<uint32_t>(ch.points.size()));
        for (const GameCurvePoint& p : ch.points) {
            PutF(c.body, p.x);
            PutF(c.body, p.y);
            PutF(c.body, p.inX);
            PutF(c.body, p.inY);
            PutF(c.body, p.outX);
            PutF(c.body, p.outY);
        }
    }
}

void PutEmbeddedCurve(RawChunk& c, const std::vector<GameCurveChannel>& channels)
{
    Put32(c.body, 0);
    PutChannels(c, channels);
}

void PutKeyframeHeader(RawChunk& c, const GameSeqKeyframe& k)
{
    PutF(c.body, k.frame);
    PutF(c.body, k.length);
    Put32(c.body, k.stretch ? 1 : 0);
    Put32(c.body, 0);
    Put32(c.body, static_cast<uint32_t>(k.channels.size()));
}

void PutEventKeyframes(RawChunk& c, const std::vector<GameSeqKeyframe>& list, bool moments)
{
    Put32(c.body, static_cast<uint32_t>(list.size()));
    for (const GameSeqKeyframe& k : list) {
        PutKeyframeHeader(c, k);
        for (const GameSeqChannel& ch : k.channels) {
            Put32(c.body, static_cast<uint32_t>(ch.channel));
            if (moments) {
                const int32_t n = ch.momentNameCount >= 0 ? ch.momentNameCount : (ch.momentName ? 1 : 0);
                Put32(c.body, static_cast<uint32_t>(n));
                if (n > 0) PutText(c, ch.momentName);
            } else {
                Put32(c.body, static_cast<uint32_t>(ch.events.size()));
                for (const auto& e : ch.events) PutText(c, e);
            }
        }
    }
}

void PutPayload(RawChunk& c, int32_t type, const GameSeqChannel& ch)
{
    switch (type) {
    case 1: case 7: case 13: case 14: case 18:
        Put32(c.body, static_cast<uint32_t>(ch.ints[0]));
        break;
    case 2:
        for (int i = 0; i < 3; ++i) Put32(c.body, static_cast<uint32_t>(ch.ints[i]));
        break;
    case 3: case 4: case 19:
        if (type == 4) Put32(c.body, ch.colour);
        else PutF(c.body, ch.value);
        Put32(c.body, ch.embeddedCurve ? 1 : 0);
        Put32(c.body, static_cast<uint32_t>(ch.curveIndex));
        if (ch.embeddedCurve) PutEmbeddedCurve(c, *ch.embeddedCurve);
        break;
    case 5:
        Put32(c.body, ch.boolWord);
        break;
    case 6:
        PutText(c, ch.text);
        break;
    case 17:
        PutText(c, ch.text);
        for (int i = 0; i < 5; ++i) Put32(c.body, static_cast<uint32_t>(ch.ints[i]));
        break;
    default:
        break;
    }
}

bool HasKeyframeList(int32_t type) { return !SequenceTrackModelName(type).empty() && (type < 8 || type > 11); }

void PutTrack(RawChunk& c, const GameSeqTrack& t, std::vector<std::string>& errors, const std::string& where)
{
    const std::string model = !t.modelName.empty() ? t.modelName : "QV" + SequenceTrackModelName(t.type);
    if (t.modelName.empty() && SequenceTrackModelName(t.type).empty())
        errors.push_back(where + ": track type " + std::to_string(t.type) + " does not exist");
    PutText(c, model);
    PutText(c, t.name);
    Put32(c.body, static_cast<uint32_t>(t.subType));
    Put32(c.body, static_cast<uint32_t>(t.traits));
    Put32(c.body, t.latched ? 1 : 0);
    Put32(c.body, static_cast<uint32_t>(t.attributes.size()));
    Put32(c.body, static_cast<uint32_t>(t.curves.size() + t.otherResources.size()));
    Put32(c.body, static_cast<uint32_t>(t.subTracks.size()));
    for (const auto& [kind, id] : t.attributes) {
        Put32(c.body, static_cast<uint32_t>(kind));
        if (kind == 0) Put32(c.body, static_cast<uint32_t>(id));
    }
    for (const auto& curve : t.curves) {
        PutText(c, std::string("QVAnimCurve"));
        PutEmbeddedCurve(c, curve);
    }
    for (const auto& other : t.otherResources) PutText(c, other);
    for (size_t i = 0; i < t.subTracks.size(); ++i)
        PutTrack(c, t.subTracks[i], errors, where + ".subTracks[" + std::to_string(i) + "]");
    if (!HasKeyframeList(t.type)) return;
    if (t.type == 3 || t.type == 4 || t.type == 19) Put32(c.body, static_cast<uint32_t>(t.interpolation));
    Put32(c.body, static_cast<uint32_t>(t.keyframeCountWord.value_or(static_cast<int32_t>(t.keyframes.size()))));
    for (const GameSeqKeyframe& k : t.keyframes) {
        PutKeyframeHeader(c, k);
        for (const GameSeqChannel& ch : k.channels) {
            Put32(c.body, static_cast<uint32_t>(ch.channel));
            PutPayload(c, t.type, ch);
        }
    }
}

} // namespace

std::string SequenceTrackModelName(int32_t type)
{
    switch (type) {
    case 1: return "GraphicTrack";
    case 2: return "AudioTrack";
    case 3: return "RealTrack";
    case 4: return "ColourTrack";
    case 5: return "BoolTrack";
    case 6: return "StringTrack";
    case 7: return "SequenceTrack";
    case 8: return "ClipMaskTrack";
    case 9: return "ClipMask_Mask";
    case 10: return "ClipMask_Subject";
    case 11: return "GroupTrack";
    case 13: return "SpriteFramesTrack";
    case 14: return "InstanceTrack";
    case 17: return "TextTrack";
    case 18: return "ParticleTrack";
    case 19: return "AudioEffectTrack";
    default: return "";
    }
}

bool BuildSequenceChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors)
{
    const size_t errorsBefore = errors.size();
    out = RawChunk{};
    out.tag = "SEQN";
    const uint32_t n = static_cast<uint32_t>(game.sequences.size());
    Put32(out.body, 0);
    Put32(out.body, n);
    for (uint32_t i = 0; i < n; ++i) Put32(out.body, 0);
    for (uint32_t si = 0; si < n; ++si) {
        const GameSequence& s = game.sequences[si];
        if (s.missing) continue;
        out.bodyRefs.emplace_back(8 + 4 * si, Here(out));
        PutText(out, s.name);
        Put32(out.body, static_cast<uint32_t>(s.loopmode));
        PutF(out.body, s.playbackSpeed);
        Put32(out.body, static_cast<uint32_t>(s.playbackSpeedType));
        PutF(out.body, s.length);
        Put32(out.body, static_cast<uint32_t>(s.xorigin));
        Put32(out.body, static_cast<uint32_t>(s.yorigin));
        PutF(out.body, s.volume);
        PutF(out.body, s.width);
        PutF(out.body, s.height);
        PutEventKeyframes(out, s.messages, false);
        Put32(out.body, static_cast<uint32_t>(s.tracks.size()));
        for (size_t t = 0; t < s.tracks.size(); ++t)
            PutTrack(out, s.tracks[t], errors,
                     "sequence " + std::to_string(si) + " tracks[" + std::to_string(t) + "]");
        Put32(out.body, static_cast<uint32_t>(s.hooks.size()));
        for (const auto& [index, fn] : s.hooks) {
            Put32(out.body, static_cast<uint32_t>(index));
            PutText(out, fn);
        }
        PutEventKeyframes(out, s.moments, true);
    }
    return errors.size() == errorsBefore;
}

bool BuildAnimCurveChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>&)
{
    out = RawChunk{};
    out.tag = "ACRV";
    const uint32_t n = static_cast<uint32_t>(game.animCurves.size());
    Put32(out.body, 0);
    Put32(out.body, n);
    for (uint32_t i = 0; i < n; ++i) Put32(out.body, 0);
    for (uint32_t ci = 0; ci < n; ++ci) {
        const GameAnimCurve& curve = game.animCurves[ci];
        if (curve.missing) continue;
        out.bodyRefs.emplace_back(8 + 4 * ci, Here(out));
        PutText(out, curve.name);
        Put32(out.body, 0);
        PutChannels(out, curve.channels);
    }
    return true;
}

} // namespace qvgame
