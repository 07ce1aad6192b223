/*
 * Reads timelines from JSON into the GameWriter and lays them out as a TMLN chunk. The reader
 * resolves a moment to a code entry index, so the code entries have to be loaded before it runs;
 * the builder then checks those indices against game.code. In the body a timeline's record and its
 * time and event pairs come first, followed by one action list per moment, and the words that
 * point elsewhere are recorded in bodyRefs.
 */
#include "tools/qvgame/TimelineChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"

#include <json-c/json.h>

#include <cstring>

namespace qvgame {

namespace {

uint32_t Here(const RawChunk& c) { return static_cast<uint32_t>(c.body.size()); }

} // namespace

bool BuildTimelineChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors)
{
    // The error list is shared with the caller, so success is judged by whether it grew during
    // this call.
    const size_t errorsBefore = errors.size();
    const int32_t codeCount = static_cast<int32_t>(game.code.size());
    out = RawChunk{};
    out.tag = "TMLN";
    const uint32_t n = static_cast<uint32_t>(game.timelines.size());
    Put32(out.body, n);
    for (uint32_t i = 0; i < n; ++i) Put32(out.body, 0);
    for (uint32_t ti = 0; ti < n; ++ti) {
        const GameTimeline& t = game.timelines[ti];
        // A missing timeline keeps its table slot at 0 and gets no record, which leaves the
        // indices of later timelines unchanged. Its moments are not checked either.
        if (t.missing) continue;
        const uint32_t rec = Here(out);
        out.bodyRefs.emplace_back(4 + 4 * ti, rec);
        Put32(out.body, 0);
        out.stringRefs.emplace_back(rec, t.name);
        const uint32_t m = static_cast<uint32_t>(t.moments.size());
        Put32(out.body, m);
        // The pairs are reserved before the first action list because the slot formula below needs
        // them side by side. With one timeline of two moments, the record is at 8, the pairs at 16
        // and 24, and the lists at 32 and 104.
        for (uint32_t j = 0; j < m; ++j) {
            Put32(out.body, static_cast<uint32_t>(t.moments[j].time));
            Put32(out.body, 0);
        }
        for (uint32_t j = 0; j < m; ++j) {
            const TimelineMoment& moment = t.moments[j];
            // With three code entries, -1 to 2 are accepted. A bad index is reported and the
            // layout carries on, so later moments are checked in the same run.
            if (moment.code < -1 || moment.code >= codeCount)
                errors.push_back("timeline " + std::to_string(ti) + " \"" + t.name + "\": moment " +
                                 std::to_string(j) + ": code entry " + std::to_string(moment.code) +
                                 " does not exist");
            // Action list of one action; the action's word at 32 is the code index.
            const uint32_t list = Here(out);
            out.bodyRefs.emplace_back(rec + 12 + 8 * j, list);
            Put32(out.body, 1);
            const uint32_t slot = Here(out);
            Put32(out.body, 0);
            const uint32_t action = Here(out);
            out.bodyRefs.emplace_back(slot, action);
            for (int w = 0; w < 16; ++w) Put32(out.body, 0);
            Set32(out.body, action + 32, static_cast<uint32_t>(moment.code));
        }
    }
    return errors.size() == errorsBefore;
}

namespace {

class TimelinesReader : JsonFields {
public:
    TimelinesReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game)
    {
    }

    void Read(json_object* timelines)
    {
        if (!json_object_is_type(timelines, json_type_array)) {
            Error("timelines", "expected an array");
            return;
        }
        const size_t n = json_object_array_length(timelines);
        for (size_t i = 0; i < n; ++i) {
            json_object* o = json_object_array_get_idx(timelines, i);
            const std::string p = "timelines[" + std::to_string(i) + "]";
            GameTimeline timeline;
            timeline.name = "timeline" + std::to_string(i);
            if (Keys(o, p, {"name", "moments", "missing"})) {
                // The name has to be read before the moments, because it becomes part of the name
                // given to their code entries.
                Text(o, p, "name", timeline.name);
                Bool(o, p, "missing", timeline.missing);
                if (json_object* v = Member(o, "moments")) Moments(v, p + ".moments", timeline);
            }
            // Pushed even after an error, to keep timeline indices equal to JSON positions.
            m_game.timelines.push_back(std::move(timeline));
        }
    }

private:
    void Moments(json_object* v, const std::string& p, GameTimeline& t)
    {
        if (!json_object_is_type(v, json_type_array)) {
            Error(p, "expected an array");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(v); ++k) {
            json_object* e = json_object_array_get_idx(v, k);
            const std::string mp = p + "[" + std::to_string(k) + "]";
            if (!Keys(e, mp, {"time", "asm", "code"})) continue;
            TimelineMoment moment;
            json_object* time = Member(e, "time");
            if (time == nullptr) {
                Error(mp, "missing \"time\"");
                continue;
            }
            if (auto value = AsInt(time, mp + ".time")) {
                // Checked before the cast, which would otherwise turn a time such as 4294967296
                // into 0.
                if (*value < INT32_MIN || *value > INT32_MAX) {
                    Error(mp + ".time", "does not fit 32 bits");
                    continue;
                }
                moment.time = static_cast<int32_t>(*value);
            } else {
                continue;
            }
            const std::string name = "qvl_Timeline_" + t.name + "_" + std::to_string(moment.time);
            if (!CodeOf(e, mp, name, m_game, moment.code)) continue;
            t.moments.push_back(moment);
        }
    }

    GameWriter& m_game;
};

} // namespace

void LoadTimelinesJson(json_object* timelines, const std::string& fileName, GameWriter& game,
                       std::vector<std::string>& errors)
{
    TimelinesReader(fileName, game, errors).Read(timelines);
}

} // namespace qvgame
