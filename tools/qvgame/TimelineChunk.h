// Timelines for the game-data writer: a timeline is a name and its moments,
// each a step number and the code entry it runs, written as the TMLN chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct TimelineMoment {
    int32_t time = 0;
    int32_t code = -1; // code entry index; -1: a moment without code
};

struct GameTimeline {
    std::string name;
    // Written in the given order: the engine searches them as ascending.
    std::vector<TimelineMoment> moments;
    bool missing = false; // a 0 offset in the timeline list
};

// The TMLN chunk: the count, one record offset per timeline, then per
// timeline its name, moment count and {time, event data} pairs; the event
// data is an action list of one action whose word at offset 32 is the code
// index. False (errors appended) when a moment names no code entry.
bool BuildTimelineChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);

// Reads the "timelines" member of a JSON description (after "code"). A
// moment's code is "asm" (a text or array of lines, added as the code entry
// "qvl_Timeline_<timeline>_<time>") or "code" (an entry by name or index).
// Messages read "file: timelines[i].key: message".
void LoadTimelinesJson(json_object* timelines, const std::string& fileName, GameWriter& game,
                       std::vector<std::string>& errors);

} // namespace qvgame
