/*
 * Writes sequences and animation curves as the SEQN and ACRV chunks, and reads both from JSON.
 * Only the top of each chunk has an offset table; inside a record everything is laid end to end,
 * each list behind its count, so the order of the Put calls is the format. A sequence goes through
 * PutSequenceRecord, which calls PutTrack for its tracks, and that calls itself for nested ones.
 * SequencesReader builds the same tree from JSON and leaves track types to be checked when
 * written. Single sequences can also be read or written on their own, outside the game's list.
 */
#include "tools/qvgame/SequenceChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"

#include <cstring>

namespace qvgame {

namespace {

// Position of the next write, used for record offsets and string references alike.
uint32_t Here(const RawChunk& c) { return static_cast<uint32_t>(c.body.size()); }

// A string reference: 0 for none.
void PutText(RawChunk& c, const std::optional<std::string>& text)
{
    // Noted before the placeholder is appended, so that it points at that word. An unset text
    // leaves a bare 0, while a set but empty one still gets a reference.
    if (text) c.stringRefs.emplace_back(Here(c), *text);
    Put32(c.body, 0);
}

// Shared by stand-alone and embedded curves. Each channel takes four words (name, type,
// iterations, point count) and six floats per point, so a channel with two points takes 16 values.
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

// An embedded curve starts with a single 0 word, where a record in the ACRV chunk has a name and
// then a 0 word.
void PutEmbeddedCurve(RawChunk& c, const std::vector<GameCurveChannel>& channels)
{
    Put32(c.body, 0);
    PutChannels(c, channels);
}

// Five words that open every keyframe. The last is the channel count, so the caller must follow
// with exactly that many channels.
void PutKeyframeHeader(RawChunk& c, const GameSeqKeyframe& k)
{
    PutF(c.body, k.frame);
    PutF(c.body, k.length);
    Put32(c.body, k.stretch ? 1 : 0);
    Put32(c.body, 0);
    Put32(c.body, static_cast<uint32_t>(k.channels.size()));
}

// Writes the two keyframe lists of a sequence that are not tracks. Messages carry a list of event
// names per channel; moments carry a count and at most one name.
void PutEventKeyframes(RawChunk& c, const std::vector<GameSeqKeyframe>& list, bool moments)
{
    Put32(c.body, static_cast<uint32_t>(list.size()));
    for (const GameSeqKeyframe& k : list) {
        PutKeyframeHeader(c, k);
        for (const GameSeqChannel& ch : k.channels) {
            Put32(c.body, static_cast<uint32_t>(ch.channel));
            if (moments) {
                // A momentNameCount of 0 or more is written as given; a negative one means the
                // count follows from the name, 1 if it is set and 0 if not. One reference follows
                // a positive count, and none follows a 0 even when a name is set.
                const int32_t n = ch.momentNameCount >= 0 ? ch.momentNameCount : (ch.momentName ? 1 : 0);
                Put32(c.body, static_cast<uint32_t>(n));
                if (n > 0) PutText(c, ch.momentName);
            } else {
                Put32(c.body, static_cast<uint32_t>(ch.events.size()));
                // Unset events are written as 0 and still counted, so the others keep their
                // positions.
                for (const auto& e : ch.events) PutText(c, e);
            }
        }
    }
}

// The shape of a channel's data depends on the track type alone. Nothing in the data tells which
// shape it is, so fields the type does not use are silently left out.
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
        // Types 3, 4 and 19 differ only in this first word: a packed colour for 4, a float for the
        // others.
        if (type == 4) Put32(c.body, ch.colour);
        else PutF(c.body, ch.value);
        // This flag says whether curve data follows. The curve index is written in both cases,
        // ahead of any embedded curve.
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
    // Every type that HasKeyframeList accepts has a case above, so PutTrack does not get here. A
    // new type with keyframes needs its own case, or its channels would be written without data.
    default:
        break;
    }
}

// Types 8 to 11 have a name but no keyframe list; numbers without a name, such as 12, have none
// either.
bool HasKeyframeList(int32_t type) { return !SequenceTrackModelName(type).empty() && (type < 8 || type > 11); }

// Writes a track and, through recursion, its whole subtree. The counts of attributes, resources
// and subtracks come first, then those lists in the same order, and the track's own keyframes come
// last, after all of its subtracks.
void PutTrack(RawChunk& c, const GameSeqTrack& t, std::vector<std::string>& errors, const std::string& where)
{
    // An explicit model name wins; otherwise type 3 becomes "QVRealTrack".
    const std::string model = !t.modelName.empty() ? t.modelName : "QV" + SequenceTrackModelName(t.type);
    // With an explicit model name an unnamed type is accepted, and the track then ends without a
    // keyframe list. Without one the error is noted and writing goes on, so further errors are
    // found too.
    if (t.modelName.empty() && SequenceTrackModelName(t.type).empty())
        errors.push_back(where + ": track type " + std::to_string(t.type) + " does not exist");
    PutText(c, model);
    PutText(c, t.name);
    Put32(c.body, static_cast<uint32_t>(t.subType));
    Put32(c.body, static_cast<uint32_t>(t.traits));
    Put32(c.body, t.latched ? 1 : 0);
    Put32(c.body, static_cast<uint32_t>(t.attributes.size()));
    // Curves and other resources share one count, with the curves first.
    Put32(c.body, static_cast<uint32_t>(t.curves.size() + t.otherResources.size()));
    Put32(c.body, static_cast<uint32_t>(t.subTracks.size()));
    for (const auto& [kind, id] : t.attributes) {
        Put32(c.body, static_cast<uint32_t>(kind));
        // Only kind 0 is followed by its id. The attributes {0, 5} and {1, 0} give the words 0, 5,
        // 1 after a count of 2.
        if (kind == 0) Put32(c.body, static_cast<uint32_t>(id));
    }
    for (const auto& curve : t.curves) {
        // Each resource opens with its type name; only curves have data behind it, the others
        // consist of the name alone.
        PutText(c, std::string("QVAnimCurve"));
        PutEmbeddedCurve(c, curve);
    }
    for (const auto& other : t.otherResources) PutText(c, other);
    // The path grows with each level, as in "sequence 0 tracks[1].subTracks[0]", so an error names
    // the exact track.
    for (size_t i = 0; i < t.subTracks.size(); ++i)
        PutTrack(c, t.subTracks[i], errors, where + ".subTracks[" + std::to_string(i) + "]");
    // These tracks end here, without even a count of 0.
    if (!HasKeyframeList(t.type)) return;
    // Only the types whose values can follow a curve carry an interpolation word.
    if (t.type == 3 || t.type == 4 || t.type == 19) Put32(c.body, static_cast<uint32_t>(t.interpolation));
    // A set keyframeCountWord replaces the number written, but the loop below still writes all the
    // keyframes there are. No JSON key sets it.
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

// Gives the name without its "QV" prefix, which PutTrack adds. The empty string marks a number
// that is not a track type (12, 15 and 16 are gaps), and both PutTrack and HasKeyframeList rely on
// that as their test.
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

// Appends one record at the current end of the body and makes no offset to it, so a caller that
// needs one must take the position first. Track errors are added to errors with where in front.
void PutSequenceRecord(RawChunk& out, const GameSequence& s, std::vector<std::string>& errors,
                       const std::string& where)
{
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
    // Messages come before the tracks and moments after the hooks; the flag picks the channel
    // layout for each.
    PutEventKeyframes(out, s.messages, false);
    Put32(out.body, static_cast<uint32_t>(s.tracks.size()));
    for (size_t t = 0; t < s.tracks.size(); ++t)
        PutTrack(out, s.tracks[t], errors, where + " tracks[" + std::to_string(t) + "]");
    Put32(out.body, static_cast<uint32_t>(s.hooks.size()));
    for (const auto& [index, fn] : s.hooks) {
        Put32(out.body, static_cast<uint32_t>(index));
        PutText(out, fn);
    }
    PutEventKeyframes(out, s.moments, true);
}

// Builds SEQN: a 0 word, the count, a table of offsets and then the records. The false result
// covers only errors added during this call.
bool BuildSequenceChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors)
{
    const size_t errorsBefore = errors.size();
    out = RawChunk{};
    out.tag = "SEQN";
    const uint32_t n = static_cast<uint32_t>(game.sequences.size());
    Put32(out.body, 0);
    Put32(out.body, n);
    // The extra leading word puts the table at 8 rather than 4. With three sequences the slots are
    // at 8, 12 and 16, and the first record starts at 20.
    for (uint32_t i = 0; i < n; ++i) Put32(out.body, 0);
    for (uint32_t si = 0; si < n; ++si) {
        const GameSequence& s = game.sequences[si];
        // Keeps the slot at 0 and writes no record, so later sequences keep their index.
        if (s.missing) continue;
        // Has to come before the record is written, while Here still gives its start.
        out.bodyRefs.emplace_back(8 + 4 * si, Here(out));
        PutSequenceRecord(out, s, errors, "sequence " + std::to_string(si));
    }
    return errors.size() == errorsBefore;
}

// Has the same layout as SEQN up to the records. Curves have nothing that is checked here, so the
// error list is unused and the result is true for any input.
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

// ---------------------------------------------------------------------------
// JSON: "sequences" and "animCurves" (keys in tools/README.md)

#include <json-c/json.h>

#include "tools/qvgame/JsonFields.h"

namespace qvgame {
namespace {

// Builds sequences and curves from JSON. Most list entries are appended even when their keys are
// rejected, holding defaults, so that paths in messages and positions in the lists agree; hooks,
// attributes and bad events are dropped instead.
class SequencesReader : JsonFields {
public:
    SequencesReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game)
    {
    }

    void Curves(json_object* list)
    {
        ForEach(list, "animCurves", [&](json_object* o, const std::string& p) {
            GameAnimCurve c;
            if (Keys(o, p, {"name", "missing", "channels"})) {
                Text(o, p, "name", c.name);
                Bool(o, p, "missing", c.missing);
                if (json_object* v = Member(o, "channels")) c.channels = Channels(v, p + ".channels");
            }
            // Appended even after a key error, which keeps the curve's place in the ACRV table
            // equal to its place in the JSON list.
            m_game.animCurves.push_back(std::move(c));
        });
    }

    void Sequences(json_object* list)
    {
        ForEach(list, "sequences", [&](json_object* o, const std::string& p) {
            GameSequence s;
            Sequence(o, p, s);
            m_game.sequences.push_back(std::move(s));
        });
    }

    // Fills a sequence supplied by the caller and does not touch the game, which lets
    // ReadSequenceJson use it for a sequence kept elsewhere. If the keys are rejected, s stays as
    // it was.
    void Sequence(json_object* o, const std::string& p, GameSequence& s)
    {
        if (Keys(o, p, {"name", "missing", "loopmode", "playbackSpeed", "playbackSpeedType", "length", "xorigin",
                        "yorigin", "volume", "width", "height", "messages", "moments", "tracks", "hooks"})) {
            // The name is optional: without the key it stays unset and is written as a 0
            // reference.
            std::string name;
            if (Member(o, "name") != nullptr) {
                Text(o, p, "name", name);
                s.name = name;
            }
            Bool(o, p, "missing", s.missing);
            Int(o, p, "loopmode", s.loopmode);
            Float(o, p, "playbackSpeed", s.playbackSpeed);
            Int(o, p, "playbackSpeedType", s.playbackSpeedType);
            Float(o, p, "length", s.length);
            Int(o, p, "xorigin", s.xorigin);
            Int(o, p, "yorigin", s.yorigin);
            Float(o, p, "volume", s.volume);
            Float(o, p, "width", s.width);
            Float(o, p, "height", s.height);
            if (json_object* v = Member(o, "messages")) s.messages = Keyframes(v, p + ".messages");
            if (json_object* v = Member(o, "moments")) s.moments = Keyframes(v, p + ".moments");
            if (json_object* v = Member(o, "tracks")) s.tracks = Tracks(v, p + ".tracks", 0);
            if (json_object* v = Member(o, "hooks"))
                ForEach(v, p + ".hooks", [&](json_object* h, const std::string& hp) {
                    // A hook with wrong keys is left out entirely, since an index of 0 with no
                    // function would otherwise be written as a real hook.
                    if (!Keys(h, hp, {"index", "function"})) return;
                    int32_t index = 0;
                    std::string fn;
                    Int(h, hp, "index", index);
                    Text(h, hp, "function", fn);
                    s.hooks.emplace_back(index, fn);
                });
        }
    }

private:
    // Runs each on every item with its path, such as "sequences[0].tracks[2]". Anything but an
    // array gives one error and no calls, so the list being built stays empty.
    template <typename F>
    void ForEach(json_object* list, const std::string& p, F each)
    {
        if (!json_object_is_type(list, json_type_array)) {
            Error(p, "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(list); ++i)
            each(json_object_array_get_idx(list, i), p + "[" + std::to_string(i) + "]");
    }

    // An absent key or a value that is not an integer leaves out at its default.
    void Int(json_object* o, const std::string& p, const char* key, int32_t& out)
    {
        if (json_object* v = Member(o, key))
            if (auto w = AsInt(v, p + "." + key)) out = static_cast<int32_t>(*w);
    }

    // Serves stand-alone curves, the curves of a track and the embedded curve of a keyframe
    // channel, which all share one JSON form.
    std::vector<GameCurveChannel> Channels(json_object* list, const std::string& path)
    {
        std::vector<GameCurveChannel> out;
        ForEach(list, path, [&](json_object* o, const std::string& p) {
            GameCurveChannel c;
            if (Keys(o, p, {"name", "type", "iterations", "points"})) {
                Text(o, p, "name", c.name);
                Int(o, p, "type", c.type);
                Int(o, p, "iterations", c.iterations);
                if (json_object* v = Member(o, "points"))
                    ForEach(v, p + ".points", [&](json_object* q, const std::string& qp) {
                        GameCurvePoint pt;
                        if (Keys(q, qp, {"x", "y", "inX", "inY", "outX", "outY"})) {
                            Float(q, qp, "x", pt.x);
                            Float(q, qp, "y", pt.y);
                            Float(q, qp, "inX", pt.inX);
                            Float(q, qp, "inY", pt.inY);
                            Float(q, qp, "outX", pt.outX);
                            Float(q, qp, "outY", pt.outY);
                        }
                        c.points.push_back(pt);
                    });
            }
            out.push_back(std::move(c));
        });
        return out;
    }

    // Accepts the keys of every kind of channel, because the track type is not known here. Which
    // of them end up in the chunk is decided by PutPayload and PutEventKeyframes. Rejected keys
    // yield a default channel that its keyframe still counts.
    GameSeqChannel Channel(json_object* o, const std::string& p)
    {
        GameSeqChannel c;
        if (!Keys(o, p, {"channel", "ints", "value", "colour", "bool", "text", "events", "momentName", "curveIndex",
                         "embeddedCurve"}))
            return c;
        Int(o, p, "channel", c.channel);
        Float(o, p, "value", c.value);
        Int(o, p, "curveIndex", c.curveIndex);
        // Goes round Int because the field is unsigned: 4278190335 is kept as 0xFF0000FF.
        if (json_object* v = Member(o, "colour"))
            if (auto w = AsInt(v, p + ".colour")) c.colour = static_cast<uint32_t>(*w);
        // Read as an integer and written as that whole word, not reduced to 0 or 1.
        if (json_object* v = Member(o, "bool"))
            if (auto w = AsInt(v, p + ".bool")) c.boolWord = static_cast<uint32_t>(*w);
        if (json_object* v = Member(o, "ints")) {
            size_t n = 0;
            ForEach(v, p + ".ints", [&](json_object* e, const std::string& ep) {
                if (n >= 5) return Error(ep, "at most 5 integers");
                if (auto w = AsInt(e, ep)) c.ints[n] = static_cast<int32_t>(*w);
                // Advances past a bad item too, so the later ones keep their slots: [1, "x", 3]
                // fills ints[0] and ints[2]. Each item after the fifth is reported and not stored.
                ++n;
            });
        }
        if (json_object* v = Member(o, "text")) {
            std::string t;
            // A null leaves the text unset, which is written as 0, unlike an empty string. The
            // comma puts both the read and the assignment under the condition.
            if (!json_object_is_type(v, json_type_null)) Text(o, p, "text", t), c.text = t;
        }
        if (Member(o, "momentName") != nullptr) {
            std::string t;
            Text(o, p, "momentName", t);
            c.momentName = t;
        }
        if (json_object* v = Member(o, "events"))
            ForEach(v, p + ".events", [&](json_object* e, const std::string& ep) {
                // null is a valid event: it is kept as an unset text and later written as a 0
                // reference.
                if (json_object_is_type(e, json_type_null)) c.events.emplace_back(std::nullopt);
                else if (json_object_is_type(e, json_type_string)) c.events.emplace_back(json_object_get_string(e));
                else Error(ep, "expected a text or null");
            });
        // The key alone marks the curve as present, so even an empty channel list sets the flag in
        // the chunk.
        if (json_object* v = Member(o, "embeddedCurve")) c.embeddedCurve = Channels(v, p + ".embeddedCurve");
        return c;
    }

    // Used for messages, moments and track keyframes. They stay in the order of the JSON; nothing
    // here sorts them by frame.
    std::vector<GameSeqKeyframe> Keyframes(json_object* list, const std::string& path)
    {
        std::vector<GameSeqKeyframe> out;
        ForEach(list, path, [&](json_object* o, const std::string& p) {
            GameSeqKeyframe k;
            if (Keys(o, p, {"frame", "length", "stretch", "channels"})) {
                Float(o, p, "frame", k.frame);
                Float(o, p, "length", k.length);
                Bool(o, p, "stretch", k.stretch);
                if (json_object* v = Member(o, "channels"))
                    ForEach(v, p + ".channels", [&](json_object* c, const std::string& cp) {
                        k.channels.push_back(Channel(c, cp));
                    });
            }
            out.push_back(std::move(k));
        });
        return out;
    }

    // Calls itself for subtracks, with depth counting the levels from 0. Depths 0 to 64 are read,
    // and a list at depth 65 is reported and comes back empty. The limit also bounds the recursion
    // of PutTrack for these tracks.
    std::vector<GameSeqTrack> Tracks(json_object* list, const std::string& path, int depth)
    {
        std::vector<GameSeqTrack> out;
        if (depth > 64) {
            Error(path, "tracks nested too deep");
            return out;
        }
        ForEach(list, path, [&](json_object* o, const std::string& p) {
            GameSeqTrack t;
            if (Keys(o, p, {"type", "model", "name", "subType", "traits", "latched", "attributes", "curves",
                            "subTracks", "interpolation", "keyframes"})) {
                // Any number is taken here; PutTrack reports one that is not a track type, unless
                // a model name is given.
                Int(o, p, "type", t.type);
                Text(o, p, "model", t.modelName);
                if (Member(o, "name") != nullptr) {
                    std::string name;
                    Text(o, p, "name", name);
                    t.name = name;
                }
                Int(o, p, "subType", t.subType);
                Int(o, p, "traits", t.traits);
                Bool(o, p, "latched", t.latched);
                Int(o, p, "interpolation", t.interpolation);
                if (json_object* v = Member(o, "attributes"))
                    ForEach(v, p + ".attributes", [&](json_object* a, const std::string& ap) {
                        if (!json_object_is_type(a, json_type_array) || json_object_array_length(a) < 1 ||
                            json_object_array_length(a) > 2)
                            return Error(ap, "expected [kind] or [kind, linked id]");
                        auto kind = AsInt(json_object_array_get_idx(a, 0), ap);
                        // Starts as a valid 0, so [1] alone is accepted as {1, 0}. If a second
                        // item is present but not an integer, id becomes empty and the attribute
                        // is dropped.
                        std::optional<int64_t> id = int64_t(0);
                        if (json_object_array_length(a) == 2) id = AsInt(json_object_array_get_idx(a, 1), ap);
                        if (kind && id) t.attributes.emplace_back(int32_t(*kind), int32_t(*id));
                    });
                if (json_object* v = Member(o, "curves"))
                    ForEach(v, p + ".curves", [&](json_object* c, const std::string& cp) {
                        // Each entry is itself an array of channels, not an object with a name as
                        // in "animCurves".
                        t.curves.push_back(Channels(c, cp));
                    });
                if (json_object* v = Member(o, "subTracks")) t.subTracks = Tracks(v, p + ".subTracks", depth + 1);
                if (json_object* v = Member(o, "keyframes")) t.keyframes = Keyframes(v, p + ".keyframes");
            }
            out.push_back(std::move(t));
        });
        return out;
    }

    // Only Curves and Sequences add to it; it must outlive the reader.
    GameWriter& m_game;
};

} // namespace

// Reads one sequence into out and adds nothing to the game's list. The path is put in front of the
// keys in messages, so they point at the place where the object was found.
void ReadSequenceJson(json_object* object, const std::string& fileName, const std::string& path, GameWriter& game,
                      GameSequence& out, std::vector<std::string>& errors)
{
    SequencesReader r(fileName, game, errors);
    r.Sequence(object, path, out);
}

// Either pointer may be null, which skips that list. New entries are appended behind those the
// game already has, and failures show only in errors.
void LoadSequencesJson(json_object* sequences, json_object* curves, const std::string& fileName, GameWriter& game,
                       std::vector<std::string>& errors)
{
    SequencesReader r(fileName, game, errors);
    if (curves != nullptr) r.Curves(curves);
    if (sequences != nullptr) r.Sequences(sequences);
}

} // namespace qvgame
