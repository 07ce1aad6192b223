/*
 * Connects the animation chunks to the loader, clears animation state, and turns function names
 * stored in sequences into callable methods. Sequence_Prepare needs the sequences loaded and the
 * named functions registered, because it looks each name up once and then discards it.
 */
#include "animation/Animation.h"

#include "animation/AnimCurve.h"
#include "animation/Sequence.h"
#include "animation/SequenceChunk.h"
#include "animation/SequencePlayback.h"
#include "effects/layerfx/FXInfo.h"
#include "gamedata/Loader.h"
#include "vm/Method.h"

void Animation_InstallChunkReaders()
{
    Loader_SetChunkReader(ChunkTag("ACRV"), ACRV_Load, AnimCurve_FreeAll);
    Loader_SetChunkReader(ChunkTag("SEQN"), SEQN_Load, Sequence_FreeAll);
    // Effect definitions outlive a game restart: no reset.
    Loader_SetChunkReader(ChunkTag("FEDS"), FEDS_ReadChunk);
}

void Animation_FreeAll()
{
    // Instances go first, then the sequences, then the curves that sequence tracks may use.
    SequenceInstance_FreeAll();
    Sequence_FreeAll();
    AnimCurve_FreeAll();
}

namespace {

// A method for the function of that name, unbound; false when there is none.
bool MethodFor(const char* name, RValue* out)
{
    int32_t id = -1;
    // A missing, empty or unknown name is no error; the caller just adds no method.
    if (name == nullptr || name[0] == 0 || !Function_Find(name, &id)) return false;
    RValue function = RValue_MakeReal(double(id));
    RValue_SetReal(out, -1);
    return Method_Make(out, nullptr, &function) && (out->kind & KIND_MASK) == VALUE_OBJECT;
}

} // namespace

bool Sequence_Prepare()
{
    static const char* const kHooks[7] = {"event_create",     "event_destroy",  "event_clean_up",    "event_step",
                                          "event_step_begin", "event_step_end", "event_async_system"};
    for (CSequence* s : g_Sequences) {
        if (s == nullptr) continue;
        for (const auto& [index, name] : s->hookNames) {
            RValue method;
            // The index selects the event name, so 3 becomes event_step. Indices outside 0 to 6
            // are ignored.
            if (index >= 0 && index < 7 && MethodFor(name, &method)) s->AddValue(kHooks[index], &method, 0);
        }
        s->hookNames.clear();
        for (CSequenceKeyframe* k : s->momentKeyframes->keyframes) {
            CSequenceKeyframeData* d = k != nullptr ? k->FirstData() : nullptr;
            if (d == nullptr || d->text == nullptr) continue;
            RValue method;
            if (MethodFor(d->text, &method)) d->AddValue("event", &method, 0);
            // Cleared even when no function matched, so a second call skips this keyframe.
            d->SetText(nullptr);
        }
    }
    return true;
}
