// Property tables of the script-visible sequence classes; each constructor
// applies its class's table through these.
#pragma once

class CSequenceKeyframeData;
class CSequenceKeyframe;
class CSequenceKeyframeStore;
class CSequenceTrack;
struct CSequence;

void SequenceProps_InitKeyframeData(CSequenceKeyframeData* d);
void SequenceProps_InitKeyframe(CSequenceKeyframe* k);
void SequenceProps_InitStore(CSequenceKeyframeStore* s);
void SequenceProps_InitTrack(CSequenceTrack* t);
void SequenceProps_InitSequence(CSequence* s);
