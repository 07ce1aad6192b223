// Drawing a sequence element from its instance's evaluation nodes: the
// element's transform and the sequence origin on the world matrix, then each
// visible track by its type (graphic tracks as sprites, nested sequences
// recursively, clip masks through the stencil buffer, text tracks as framed
// text). Tracks and nodes are walked together exactly as evaluation made
// them: parameter and disabled tracks have no node, invisible ones do.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "animation/Sequence.h"
#include "animation/SequenceEval.h"
#include "animation/SequencePlayback.h"
#include "game/Event.h"
#include "game/Instance.h"
#include "game/Object.h"
#include "graphics/device/DrawBuiltins.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Transforms.h"
#include "graphics/layers/Layer.h"
#include "graphics/layers/LayerElementDraw.h"
#include "graphics/sprites/Sprite.h"
#include "Platform/Matrix.h"
#include "vm/Error.h"

namespace {

// State shared by the whole drawing of one element. The budget is not renewed for nested sequences
// or clip mask parts, so it bounds the element's total work; depth counts nested sequences only.
struct DrawPass {
    const CLayerSequenceElement* element;
    CSequenceInstance* instance;
    int64_t budget = kSequenceMaxTrackVisits;
    int32_t depth = 0;
};

int32_t s_clipDepth = 0;

// Multiplies `local` in front of the world matrix; returns the old one.
struct WorldScope {
    float saved[16];
    bool changed = false;
    // Call this at most once per scope: a second call would overwrite `saved` with the already
    // changed matrix, and the destructor could no longer bring back the first one.
    void Push(const float* local)
    {
        std::memcpy(saved, g_Matrices[kMatrixWorld], sizeof saved);
        float m[16];
        Matrix_Multiply(m, local, saved);
        GR_D3D_SetMatrix(kMatrixWorld, m);
        changed = true;
    }
    ~WorldScope()
    {
        // Without a Push `saved` holds no values, so it must not be written back.
        if (changed) GR_D3D_SetMatrix(kMatrixWorld, saved);
    }
};

void Translation(float* m, float x, float y)
{
    std::fill(m, m + 16, 0.0f);
    m[0] = m[5] = m[10] = m[15] = 1;
    // Points are row vectors here, so the offset sits in elements 12 and 13. The matrices built in
    // Sequence_DrawElement rely on the same layout.
    m[12] = x, m[13] = y;
}

// The node's colour factors applied to the element's blend and alpha.
uint32_t TrackColour(const CSequenceEvalNode* n, const CLayerSequenceElement* e, float* alpha)
{
    uint32_t out = 0;
    for (int c = 0; c < 3; ++c) {
        const float byte = float((e->image_blend >> (8 * c)) & 0xFF);
        // The added part is a factor like the multiplied one, not a byte: multiply 0.5 and add
        // 0.25 on a byte of 200 give 150. The clamp below keeps a channel from spilling into its
        // neighbour, and NaN fails both tests and gives 0.
        const float v = (n->colourMultiply[c] + n->colourAdd[c]) * byte;
        const uint32_t b = v >= 255 ? 255u : v > 0 ? uint32_t(v) : 0u;
        out |= b << (8 * c);
    }
    // The same sum for alpha, limited to 0 to 1. It leaves through the pointer; the top byte of
    // the returned colour stays 0.
    const float a = (n->colourMultiply[3] + n->colourAdd[3]) * e->image_alpha;
    *alpha = a > 1 ? 1 : a > 0 ? a : 0;
    return out;
}

int32_t WrapFrame(double t, int32_t count)
{
    if (!std::isfinite(t)) return 0;
    const double n = std::trunc(t);
    // The remainder is taken while the value is still a double, so a huge position cannot overflow
    // the integer. With 4 frames, 9.7 gives 1 and -1 gives 3. `count` must be above zero, which
    // DrawGraphic ensures by testing for at least 2 frames.
    double r = std::fmod(n, double(count));
    if (r < 0) r += count;
    return int32_t(r) % count;
}

// The frame a sprite's own sequence shows at `t`, after its loop mode: -1
// where its frames track has no keyframe, 0 without a frames track.
int32_t OwnSequenceFrame(const CSequence* own, float t)
{
    const float L = own->length;
    if (!std::isfinite(t)) t = 0;
    switch (own->loopmode) {
    // Holds at either end. The inner max keeps the bounds in order for a negative length, which
    // std::clamp requires.
    case 0: t = std::clamp(t, 0.0f, std::max(L, 0.0f)); break;
    case 1:
        if (L > 0 && (t < 0 || t >= L)) t = Math_WrapPositive(t, L);
        break;
    case 2:
        if (t < 0) t = -t;
        if (L > 0 && t >= L) {
            // The number of completed laps is taken before the wrap discards it, since odd laps
            // run backwards. With L 10, position 13 is lap 1 and wraps to 3, giving 7; position 23
            // is lap 2 and stays at 3.
            const double n = std::trunc(double(t) / double(L));
            t = Math_WrapPositive(t, L);
            if (std::fmod(n, 2.0) != 0) t = L - t;
        }
        break;
    default: break;
    }
    // Only the first track is looked at; if it is of another type the answer is frame 0, even when
    // a frames track follows it.
    const CSequenceTrack* frames = own->tracks;
    if (frames == nullptr || frames->type != SEQTRACK_SPRITE_FRAMES) return 0;
    const CSequenceKeyframeStore* store = frames->KeyframeStoreInUse();
    if (store == nullptr || store->keyframes.empty()) return 0;
    const CSequenceKeyframe* k = store->FindKeyframeAt(t, L);
    const CSequenceKeyframeData* d = k != nullptr ? k->FirstData() : nullptr;
    return d != nullptr ? d->ints[0] : -1;
}

// Draws the sprite of the keyframe under the head. The frame comes from the node's imageindex
// override if there is one, else from the time since the keyframe began, run through the sprite's
// own sequence or wrapped over its frames.
void DrawGraphic(DrawPass& pass, const CSequenceEvalNode* node, const CSequenceTrack* t, float head,
                 const CSequence* seq)
{
    const CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
    if (store == nullptr) return;
    const int32_t i = store->FindKeyframeIndex(head, seq->length);
    if (i < 0) return;
    const CSequenceKeyframe* k = store->keyframes[size_t(i)];
    const CSequenceKeyframeData* d = k->FirstData();
    CSprite* sprite = d != nullptr ? Sprite_Get(d->ints[0]) : nullptr;
    if (sprite == nullptr) return;
    int32_t frame = 0;
    // A sprite with a single frame skips all the timing work and shows frame 0.
    if (sprite->frameCount >= 2) {
        float len = store->GetKeyframeLength(i, seq->length);
        // A stretched keyframe stops one frame sooner. With start 10 and length 20, the time since
        // its start is held at 20 at most, or at 19 when stretched.
        if (k->stretch) len -= 1;
        double tt = double(std::min(std::max(head, k->frame), k->frame + len) - k->frame);
        const CSequence* own = sprite->sequence;
        double rate = own != nullptr ? own->playbackSpeed : sprite->playbackSpeed;
        // A playing speed of 0 leaves the rate unscaled (no division by 0).
        if (seq->playbackSpeed != 0) {
            // Turns the sprite's speed into sprite frames per frame of this sequence. A speed of
            // type 0 is divided by the playing speed: 15 in a sequence at 30 gives 0.5. For an own
            // sequence of another type the frame rate comes in: speed 1 at rate 60 in a sequence
            // at 30 gives 2.
            if (own != nullptr && own->playbackSpeedType != 0) rate *= Sequence_FrameRate() / seq->playbackSpeed;
            else if ((own != nullptr ? own->playbackSpeedType : sprite->playbackSpeedType) == 0)
                rate /= seq->playbackSpeed;
        }
        tt *= rate;
        // Under an image speed override the node's own frame count replaces the time since the
        // keyframe began; a negative count leaves the keyframe time in use.
        if ((node->overrides & SEQOVERRIDE_IMAGESPEED) && node->imageSpeedFrames >= 0)
            tt = double(node->imageSpeedFrames) * rate;
        if (node->overrides & SEQOVERRIDE_IMAGEINDEX) {
            const double f = std::trunc(double(node->imageindex));
            // An explicit image index is clamped, not wrapped: 7.9 on a sprite of 4 frames shows
            // frame 3. It takes precedence over the time worked out above.
            frame = std::isfinite(f) ? int32_t(std::clamp(f, 0.0, double(sprite->frameCount - 1))) : 0;
        } else if (own != nullptr) {
            frame = OwnSequenceFrame(own, float(tt));
        } else {
            frame = WrapFrame(tt, sprite->frameCount);
        }
    }
    float alpha;
    const uint32_t colour = TrackColour(node, pass.element, &alpha);
    // Position, scale and rotation are already in the world matrix, so the sprite is drawn
    // unscaled and unrotated, at the coordinates of its own origin.
    sprite->Draw(float(frame), float(sprite->originX), float(sprite->originY), 1, 1, 0, colour, alpha);
}

// Declared ahead because nested sequences and clip masks, defined before it, call back into it.
void DrawTracks(DrawPass& pass, const CSequenceEvalNode* nodes, float head, float prevHead, float direction,
                const CSequenceTrack* tracks, const CSequence* seq);

void DrawWithOrigin(DrawPass& pass, const CSequenceEvalNode* nodes, float head, float prevHead, float direction,
                    const CSequence* seq, bool skipOrigin)
{
    WorldScope scope;
    if (!skipOrigin && (seq->xorigin != 0 || seq->yorigin != 0)) {
        float m[16];
        // This goes in front of the element's matrix and so acts first: with origin (32, 16) the
        // content point (32, 16) lands on the element's position, and scaling and rotation turn
        // about it.
        Translation(m, -seq->xorigin, -seq->yorigin);
        scope.Push(m);
    }
    DrawTracks(pass, nodes, head, prevHead, direction, seq->tracks, seq);
}

void DrawNested(DrawPass& pass, const CSequenceEvalNode* node, const CSequenceTrack* t, float head, float prevHead,
                const CSequence* seq)
{
    // Evaluation found the active keyframe and its sequence; the local head
    // follows from the same keyframe.
    CSequence* nested = node->sequence;
    // The node may be older than the table, so the slot is compared with the pointer before the
    // sequence's fields are read. The depth limit and the context test end the recursion; the
    // latter refuses a sequence that is already being drawn further out.
    if (nested == nullptr || Sequence_Get(node->sequenceIndex) != nested || pass.depth >= 64 ||
        Sequence_EvalContextHas(nested))
        return;
    const CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
    const int32_t i = store != nullptr ? store->FindKeyframeIndex(head, seq->length) : -1;
    if (i < 0) return;
    const CSequenceKeyframe* k = store->keyframes[size_t(i)];
    const float span = store->GetKeyframeLength(i, seq->length);
    // The whole frame of the head has to lie in the keyframe: with start 10 and span 5, a head of
    // 14.9 passes and 15 does not.
    if (!(std::trunc(head) >= k->frame && std::trunc(head) < k->frame + span)) return;
    float rate = 1;
    if (seq->playbackSpeed != 0) {
        rate = nested->playbackSpeed;
        // Gives nested frames per frame of the outer sequence: a nested speed of 60 in an outer
        // one of 30 gives 2. An outer speed of 0 skips this and leaves the rate at 1.
        if (seq->playbackSpeedType == 0) rate /= seq->playbackSpeed;
    }
    if (node->overrides & SEQOVERRIDE_IMAGESPEED) rate *= node->imagespeed;
    const float last = k->frame + span - 1;
    // The head is held to the keyframe's last frame before it is scaled. With start 10, span 5 and
    // rate 2, a head of 14.9 counts as 14 and gives a local head of 8.
    float local = (std::min(std::max(head, k->frame), last) - k->frame) * rate;
    float localPrev = (std::min(std::max(prevHead, k->frame), last) - k->frame) * rate;
    // The direction comes from the two heads and not from the caller's value; equal heads count as
    // forward.
    float dir = head < prevHead ? -1.0f : 1.0f;
    bool end = false, wrapped = false;
    Sequence_WrapHeadPosition(nested, &local, &dir, &end, &wrapped);
    // Instance and particle states are looked up by the full context stack, so these pushes and
    // their order are part of the key. A change here needs the same change where the states are
    // stored. The three pops below must match them.
    Sequence_PushEvalContext(const_cast<CSequenceKeyframe*>(k));
    Sequence_PushEvalContext(k->FirstData());
    Sequence_PushEvalContext(nested);
    ++pass.depth;
    DrawWithOrigin(pass, node->firstChild, local, localPrev, dir, nested, true);
    --pass.depth;
    Sequence_PopEvalContext();
    Sequence_PopEvalContext();
    Sequence_PopEvalContext();
}

void DrawText(DrawPass& pass, const CSequenceEvalNode* node, const CSequenceTrack* t, float head,
              const CSequence* seq)
{
    const CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
    const CSequenceKeyframe* k = store != nullptr ? store->FindKeyframeAt(head, seq->length) : nullptr;
    const CSequenceKeyframeData* d = k != nullptr ? k->FirstData() : nullptr;
    if (d == nullptr || d->text == nullptr) return;
    auto trunc32 = [](float v) {
        // The limits are applied as doubles, because a float cannot hold 2147483647 exactly and
        // converting a value out of range is undefined. A size that is not finite becomes -1, the
        // same value as for a node without a frame size.
        return std::isfinite(v) ? int32_t(std::clamp(double(std::trunc(v)), -2147483648.0, 2147483647.0)) : -1;
    };
    const bool sized = node->Has(SEQPARAM_FRAME_SIZE);
    float alpha;
    const uint32_t colour = TrackColour(node, pass.element, &alpha);
    Text_DrawFramed(d->text, d->ints[0], colour, alpha, sized ? trunc32(node->frameSizeX) : -1,
                    sized ? trunc32(node->frameSizeY) : -1, uint32_t(d->ints[3]), d->wrap, d->ints[1],
                    node->Has(SEQPARAM_CHARACTER_SPACING) ? node->characterSpacing : 0,
                    node->Has(SEQPARAM_LINE_SPACING) ? node->lineSpacing : 0,
                    node->Has(SEQPARAM_PARAGRAPH_SPACING) ? node->paragraphSpacing : 0,
                    node->textEffects.effectsEnabled ? &node->textEffects : nullptr, true);
}

// Instances an instance track drives and draws (drawn_by_sequence), at their
// own room positions.
void DrawInstances(DrawPass& pass, const CSequenceTrack* t, float head, const CSequence* seq)
{
    const CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
    const int32_t i = store != nullptr ? store->FindKeyframeIndex(head, seq->length) : -1;
    if (i < 0) return;
    CSequenceKeyframe* k = store->keyframes[size_t(i)];
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float saved[16];
    std::memcpy(saved, g_Matrices[kMatrixWorld], sizeof saved);
    // From here until `saved` is set again there must be no return, or the rest of the element
    // would be drawn with the identity matrix and an unbalanced context.
    GR_D3D_SetMatrix(kMatrixWorld, kIdentity);
    Sequence_PushEvalContext(k);
    // The ids first: a Draw event may change the keyframe's channels.
    std::vector<int32_t> ids;
    for (const auto& [ch, d] : k->channels) {
        Sequence_PushEvalContext(d);
        const std::vector<CScriptObject*>& stack = Sequence_EvalContext();
        // The key is built while the payload is on top of the stack, so each channel of the
        // keyframe finds its own instance.
        auto it = pass.instance->instanceStates.find(SequenceKeyList(stack.begin(), stack.end()));
        if (it != pass.instance->instanceStates.end()) ids.push_back(it->second.instanceId);
        Sequence_PopEvalContext();
    }
    for (int32_t id : ids) {
        // Each id is resolved just before its draw, since the Draw event of an earlier instance
        // may have destroyed or hidden a later one.
        CInstance* inst = id >= 0 ? CInstance::Find(id) : nullptr;
        if (inst == nullptr || !(inst->instanceFlags & IF_DRAWN_BY_SEQUENCE) ||
            (inst->instanceFlags & (IF_DESTROYED | IF_DEACTIVATED | IF_VISIBLE | IF_DESTROY_DEFERRED)) != IF_VISIBLE ||
            inst->object == nullptr)
            continue;
        if (inst->object->HasEvent(EV_DRAW, 0)) {
            // With draw events switched off, an instance that has its own Draw event shows
            // nothing, not even its sprite. Instances without one are still drawn below.
            if (!g_DrawEventEnabled) continue;
            CInstance** drawn = Sequence_InstanceBeingDrawnSlot();
            CInstance* before = drawn != nullptr ? *drawn : nullptr;
            if (drawn != nullptr) *drawn = inst;
            Instance_PerformEvent(inst, inst, EV_DRAW, 0);
            // The previous value goes back, not null, so a draw started from within another
            // instance's Draw event leaves the outer instance in place.
            if (drawn != nullptr) *drawn = before;
        } else if (CSprite* sprite = Sprite_Get(inst->spriteIndex)) {
            if (inst->instanceFlags & IF_DEFAULT_DRAW) sprite->DrawInstanceSimple(inst);
            else sprite->DrawInstance(inst);
        }
    }
    Sequence_PopEvalContext();
    GR_D3D_SetMatrix(kMatrixWorld, saved);
}

// A particle track's system, drawn in the track's space.
void DrawParticles(DrawPass& pass, const CSequenceEvalNode* node, const CSequenceTrack* t)
{
    if (g_SequenceParticleHooks.draw == nullptr || g_SequenceParticleHooks.exists == nullptr) return;
    Sequence_PushEvalContext(const_cast<CSequenceTrack*>(t));
    const std::vector<CScriptObject*>& stack = Sequence_EvalContext();
    auto it = pass.instance->particleStates.find(SequenceKeyList(stack.begin(), stack.end()));
    // Popped right after the lookup, so the return below leaves the context balanced.
    Sequence_PopEvalContext();
    if (it == pass.instance->particleStates.end() || it->second.system == -1 ||
        !g_SequenceParticleHooks.exists(it->second.system))
        return;
    float alpha;
    const uint32_t colour = TrackColour(node, pass.element, &alpha);
    g_SequenceParticleHooks.draw(it->second.system, colour, alpha);
}

// Stencil states by the numbers the render-state layer takes.
enum { kZWrite = 4, kAlphaTest = 5, kAlphaRef = 10, kAlphaFunc = 11, kColourWrite = 24, kStencil = 25,
       kStencilPass = 28, kStencilFunc = 29, kStencilRef = 30 };

void DrawClipMask(DrawPass& pass, const CSequenceEvalNode* node, const CSequenceTrack* t, float head, float prevHead,
                  float direction, const CSequence* seq)
{
    using namespace RenderStateManager;
    const CSequenceTrack *mask = nullptr, *subject = nullptr;
    const CSequenceEvalNode *maskNode = nullptr, *subjectNode = nullptr;
    const CSequenceEvalNode* n = node->firstChild;
    int64_t visits = 0;
    // Walks sub-tracks and nodes side by side until both parts are found. Parameter and disabled
    // tracks have no node, so they must not move `n` on. If two masks come before the subject, the
    // later one is used.
    for (const CSequenceTrack* s = t->subTracks; s != nullptr && (mask == nullptr || subject == nullptr) &&
                                                 ++visits < kSequenceMaxTrackVisits;
         s = s->next) {
        if (SequenceTrack_IsParameter(s->type) || s->HasAttribute(2)) continue;
        if (s->type == SEQTRACK_CLIPMASK_MASK) mask = s, maskNode = n;
        else if (s->type == SEQTRACK_CLIPMASK_SUBJECT) subject = s, subjectNode = n;
        n = n != nullptr ? n->nextSibling : nullptr;
    }
    // A clip mask lacking either part draws neither, and leaves before any render state has been
    // touched.
    if (mask == nullptr || subject == nullptr || maskNode == nullptr || subjectNode == nullptr) return;
    const int32_t d0 = s_clipDepth;
    if (d0 == 0) SaveStates();
    auto restoreMaskStates = [&] {
        if (d0 != 0) return;
        // Puts back the values from before the save for these five states only; the stencil states
        // stay as set, because the subject still depends on them.
        for (int state : {kColourWrite, kZWrite, kAlphaTest, kAlphaRef, kAlphaFunc}) SetRenderState(state, PeekPrevState(state));
    };
    // DrawTracks passes over mask and subject tracks, so their context entry and matrix are
    // applied here before their sub-tracks are drawn.
    auto drawPart = [&](const CSequenceTrack* part, const CSequenceEvalNode* partNode) {
        Sequence_PushEvalContext(const_cast<CSequenceTrack*>(part));
        WorldScope scope;
        scope.Push(partNode->matrix);
        DrawTracks(pass, partNode->firstChild, head, prevHead, direction, part->subTracks, seq);
        Sequence_PopEvalContext();
    };
    // Mask: raise the stencil where the mask draws, without colour.
    SetRenderState(kAlphaTest, 1);
    SetRenderState(kAlphaRef, 0);
    SetRenderState(kAlphaFunc, 5);
    SetRenderState(kStencil, 1);
    SetRenderState(kStencilFunc, 3);
    // With colour and depth writes off, the mask leaves its mark in the stencil alone.
    SetRenderState(kColourWrite, 0);
    SetRenderState(kZWrite, 0);
    SetRenderState(kStencilRef, uint32_t(d0));
    SetRenderState(kStencilPass, 7);
    s_clipDepth = d0 + 1;
    drawPart(mask, maskNode);
    s_clipDepth = d0;
    restoreMaskStates();
    // Subject: only where the mask raised it.
    SetRenderState(kStencilRef, uint32_t(d0 + 1));
    SetRenderState(kStencilPass, 1);
    drawPart(subject, subjectNode);
    // Cleanup: lower the mask's area again.
    SetRenderState(kStencilPass, 8);
    SetRenderState(kColourWrite, 0);
    SetRenderState(kZWrite, 0);
    SetRenderState(kAlphaTest, 1);
    SetRenderState(kAlphaRef, 0);
    SetRenderState(kAlphaFunc, 5);
    s_clipDepth = d0 + 1;
    // The mask is drawn a second time to undo its mark, so it has to cover the same area as
    // before. Instances under the mask have their Draw event run twice, and its tracks use up the
    // budget twice.
    drawPart(mask, maskNode);
    s_clipDepth = d0;
    if (d0 == 0) RestoreStates(false);
}

void DrawTracks(DrawPass& pass, const CSequenceEvalNode* node, float head, float prevHead, float direction,
                const CSequenceTrack* tracks, const CSequence* seq)
{
    for (const CSequenceTrack* t = tracks; t != nullptr && pass.budget > 0; t = t->next) {
        // Skipped tracks count as well, so a long list of disabled tracks also comes to an end.
        --pass.budget;
        if (SequenceTrack_IsParameter(t->type) || t->HasAttribute(2)) continue;
        const CSequenceEvalNode* here = node;
        // Moves on before the tests below, since the tracks they skip do have a node. The test
        // above comes first because its tracks have none: if A is disabled and B follows, the
        // first node belongs to B.
        node = node != nullptr ? node->nextSibling : nullptr;
        if (t->HasAttribute(1)) continue; // invisible: its node is passed over
        // The track list may have changed since evaluation. A node of another track would bring
        // the wrong matrix and colours, so the track is left out.
        if (here == nullptr || here->track != t) continue;
        // DrawClipMask has drawn these already. The walk over a clip mask's children further down
        // meets them again, and without this they would appear a second time, unmasked.
        if (t->type == SEQTRACK_CLIPMASK_MASK || t->type == SEQTRACK_CLIPMASK_SUBJECT) continue;
        Sequence_PushEvalContext(const_cast<CSequenceTrack*>(t));
        {
            WorldScope scope;
            scope.Push(here->matrix);
            switch (t->type) {
            case SEQTRACK_GRAPHIC: DrawGraphic(pass, here, t, head, seq); break;
            case SEQTRACK_SEQUENCE: DrawNested(pass, here, t, head, prevHead, seq); break;
            case SEQTRACK_CLIPMASK: DrawClipMask(pass, here, t, head, prevHead, direction, seq); break;
            case SEQTRACK_TEXT: DrawText(pass, here, t, head, seq); break;
            case SEQTRACK_INSTANCE: DrawInstances(pass, t, head, seq); break;
            case SEQTRACK_PARTICLE: DrawParticles(pass, here, t); break;
            default: break;
            }
            // Children come after the track itself and inside its matrix. A sequence track is left
            // out because DrawNested has used its child nodes for the tracks of the nested
            // sequence.
            if (t->subTracks != nullptr && t->type != SEQTRACK_SEQUENCE)
                DrawTracks(pass, here->firstChild, head, prevHead, direction, t->subTracks, seq);
        }
        Sequence_PopEvalContext();
    }
}

} // namespace

void Sequence_DrawElement(const CLayer* layer, CLayerSequenceElement* e)
{
    CSequenceInstance* in = Sequence_ElementInstance(e);
    const CSequence* s = in != nullptr ? Sequence_Get(in->sequence) : nullptr;
    // Without evaluated nodes there are no matrices or colours to draw with, so an element that
    // has not been evaluated yet shows nothing.
    if (s == nullptr || in->activeTracks == nullptr) return;
    const float lx = layer != nullptr ? layer->xoffset : 0, ly = layer != nullptr ? layer->yoffset : 0;
    WorldScope scope;
    if (e->x + lx != 0 || e->y + ly != 0 || e->image_angle != 0 || e->image_xscale != 1 || e->image_yscale != 1) {
        const float a = e->image_angle * 0.017453292f, c = std::cos(a), sn = std::sin(a);
        float m[16];
        Translation(m, e->x + lx, e->y + ly);
        // Scale acts first, then rotation, then the move. At 90 degrees and scale 2 the local
        // point (1, 0) goes to (0, -2) from the element's position, which is upward where y grows
        // downward.
        m[0] = e->image_xscale * c, m[1] = -e->image_xscale * sn;
        m[4] = e->image_yscale * sn, m[5] = e->image_yscale * c;
        scope.Push(m);
    }
    DrawPass pass{e, in};
    // The outermost sequence is the bottom entry of the context, which is how DrawNested notices a
    // sequence that contains itself.
    Sequence_PushEvalContext(const_cast<CSequence*>(s));
    DrawWithOrigin(pass, in->activeTracks, in->headPosition, in->previousHeadPosition, in->headDirection, s, false);
    Sequence_PopEvalContext();
}
