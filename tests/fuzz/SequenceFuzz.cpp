// The SEQN and ACRV readers: the input is a whole game-data image (the
// writer's games are the seeds). What loads is walked the way playback and
// scripts walk it: every track tree, every store's range searches in the
// three loop modes, and every curve channel sampled; then released and
// collected.
#include <cstdint>
#include <vector>

#include "animation/AnimCurve.h"
#include "animation/Sequence.h"
#include "animation/SequenceChunk.h"
#include "gamedata/GameData.h"
#include "Platform/OutputChannel.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/Property.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"

namespace {

void Walk(const CSequenceTrack* t, float length, int depth)
{
    for (; t != nullptr && depth < 100; t = t->next) {
        if (const CSequenceKeyframeStore* s = t->KeyframeStoreInUse()) {
            int32_t first[2], last[2];
            for (int mode = 0; mode < 3; ++mode) {
                s->FindKeyframeRangeLooped(mode, 0.5f, length, 0, length, 1, first, last, true, false);
                s->FindKeyframeRangeLooped(mode, 0.5f, length, length, 1, -1, first, last, true, true);
            }
            s->FindKeyframeIndex(length * 0.5f, length);
        }
        Walk(t->subTracks, length, depth + 1);
    }
}

void Sample(CAnimCurve* c)
{
    if (c == nullptr) return;
    for (CAnimCurveChannel* ch : c->channels)
        if (ch != nullptr) ch->Evaluate(0.3f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        Output::SetStdoutSink([](const char*, size_t) {});
        GC_SetMainThread();
        ScriptObject_InstallValueServices();
        Props_InstallServices();
        Variable_InitNameTables(0, 8);
        g_VariableNameTablesExist = true;
        ready = true;
    }
    if (size < 16 || size > (1u << 20)) return 0;
    std::vector<uint8_t> file(data, data + size);
    GameData game;
    if (game.Open(file.data(), uint32_t(size)) != GameData::Status::Ok) return 0;
    if (const GameChunk* c = game.Find(ChunkTag("ACRV"))) ACRV_Load(ChunkView(game, *c));
    if (const GameChunk* c = game.Find(ChunkTag("SEQN"))) SEQN_Load(ChunkView(game, *c));
    for (CSequence* s : g_Sequences) {
        if (s == nullptr) continue;
        Walk(s->tracks, s->length, 0);
        int32_t first[2], last[2];
        s->messageEventKeyframes->FindKeyframeRangeLooped(1, 1, s->length, s->length, 2, 1, first, last, true, true);
    }
    for (CAnimCurve* c : g_AnimCurves) Sample(c);
    Sequence_FreeAll();
    AnimCurve_FreeAll();
    GC_CollectAll();
    game.Close();
    return 0;
}
