/*
 * Evaluates the parameter tracks of an animation sequence at a playhead position and exposes the
 * resulting node to scripts. SequenceTrack_EvaluateParams walks a track's sub-tracks, follows
 * their links and asks the channel evaluators for values; those turn keyframes and curves into
 * points cached on the track, then sample them. Values land in a CSequenceEvalNode, with a
 * setParams bit for the parameter, while audio values go to bus and effect objects. Scripts reach
 * the same node fields through a property table. Integration reads the cache that channel
 * evaluation fills, so evaluation has to come first.
 */
#include "vm/RValueStruct.h"
#include "animation/SequenceEval.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "animation/AnimCurve.h"
#include "animation/ScriptProps.h"
#include "audio/AudioStructs.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

// ---------------------------------------------------------------------------
// Parameter codes

int32_t SequenceParam_FromName(const char* name)
{
    // Zero answers both a null name and an unknown one, so it cannot be used as the code of a real
    // parameter.
    if (name == nullptr) return 0;
    struct Row {
        const char* name;
        int32_t code;
    };
    // Compared in this order; the first match wins.
    static const Row kRows[] = {
        {"position", 14}, {"scale", 15}, {"gain", 5}, {"pitch", 6}, {"falloff", 7}, {"rotation", 8},
        {"blend_add", 9}, {"blend_multiply", 10}, {"mask", 12}, {"subject", 13}, {"origin", 16},
        {"image_speed", 17}, {"image_index", 18}, {"image_angle", 8}, {"image_blend", 10},
        {"frameSize", 20}, {"characterSpacing", 21}, {"lineSpacing", 22}, {"paragraphSpacing", 23},
        {"frame_size", 20}, {"character_spacing", 21}, {"line_spacing", 22}, {"paragraph_spacing", 23},
        {"texteffect_thickness", 24}, {"texteffect_coreColour", 25}, {"texteffect_glowStart", 26},
        {"texteffect_glowEnd", 27}, {"texteffect_glowColour", 28}, {"texteffect_outlineDist", 29},
        {"texteffect_outlineColour", 30}, {"textEffect_shadowSoftness", 31}, {"textEffect_shadowOffset", 32},
        {"textEffect_shadowColour", 33}, {"audioEffect_bus", 34}, {"audioEffect_bitcrusher", 35},
        {"audioEffect_compressor", 36}, {"audioEffect_delay", 37}, {"audioEffect_gain", 38},
        {"audioEffect_hishelf", 39}, {"audioEffect_hpf2", 40}, {"audioEffect_loshelf", 41},
        {"audioEffect_lpf2", 42}, {"audioEffect_peakeq", 43}, {"audioEffect_reverb1", 44},
        {"audioEffect_tremolo", 45},
    };
    // The comparison ignores case, so "POSITION" also gives 14. Several names share a code:
    // "image_angle" and "rotation" both give 8, and "frameSize" and "frame_size" both give 20.
    for (const Row& r : kRows)
        if (strcasecmp(name, r.name) == 0) return r.code;
    return 0;
}

// ---------------------------------------------------------------------------
// The evaluation-context stack

namespace {
// Innermost context last. The same object may be pushed more than once and then counts as present
// until its last entry is popped.
std::vector<CScriptObject*> s_evalContext;
} // namespace

// Needs one matching pop. Entries are removed by position and not by object, so a missed pop
// leaves this object on top for whatever runs next.
void Sequence_PushEvalContext(CScriptObject* object) { s_evalContext.push_back(object); }
void Sequence_PopEvalContext()
{
    // Calling pop_back on an empty vector is undefined, so a pop without a push is ignored.
    if (!s_evalContext.empty()) s_evalContext.pop_back();
}
// Returns the live vector, not a copy: a later push can reallocate it and invalidate iterators or
// element references taken from it.
const std::vector<CScriptObject*>& Sequence_EvalContext() { return s_evalContext; }
bool Sequence_EvalContextHas(const CScriptObject* object)
{
    return std::find(s_evalContext.begin(), s_evalContext.end(), object) != s_evalContext.end();
}

// ---------------------------------------------------------------------------
// "SequenceEvalNode"

namespace {

const char kReadBounds16[] = "trying to access index %d from an array with 16 elements";
const char kWriteBounds16[] = "Trying to access index %d from an array with 16 elements";
const char kReadBounds4[] = "trying to access index %d from an array with 4 elements";
const char kWriteBounds4[] = "Trying to access index %d from an array with 4 elements";

// The accessors below test this result for null and then return without touching the node or the
// script result.
CSequenceEvalNode* Node(CScriptObject* o) { return SequenceEvalNode_FromObject(o); }

void NumberArray(RValue* r, const double* values, int32_t n)
{
    // The old value is released before the array is built over it; otherwise whatever the result
    // held would be lost without being freed.
    RValue_Free(r);
    RValue_CreateNumberArray(r, n, values);
}

// Gate for the text-only properties. A node without a track counts as not being text.
bool IsText(const CSequenceEvalNode* n) { return n->track != nullptr && n->track->type == SEQTRACK_TEXT; }

// What a row does after a write.
enum : uint8_t { kRebuild = 1, kTextOnly = 2 };

// The member pointer is a template argument, so one body serves every plain float row and each
// instantiation still has the signature the property table needs.
template <float CSequenceEvalNode::*Field>
void GetF(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n != nullptr && Prop_ScalarRead(argc, args)) Prop_SetNumber(result, n->*Field);
}
// Code is the parameter bit marked as set, Flags says whether the matrix depends on the field, and
// Override is the bit recorded in overrides, or 0 for none. SequenceTrack_EvaluateParams clears
// setParams and overrides at its start, so these marks last until the next evaluation.
template <float CSequenceEvalNode::*Field, int32_t Code, uint8_t Flags, uint8_t Override>
void SetF(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    const RValue* v = n != nullptr ? Prop_ScalarWrite(argc, args) : nullptr;
    if (v == nullptr) return;
    n->*Field = float(RValue_ToReal(v));
    n->overrides |= Override;
    // The matrix is a product of position, rotation, scale and origin, so a write to one of those
    // must refresh it at once or a script reading "matrix" next would see the old transform.
    if (Flags & kRebuild) n->RebuildMatrix();
    n->Set(Code);
}
// Text-only rows: other tracks read `Fallback` and ignore writes.
template <float CSequenceEvalNode::*Field, int Fallback>
void GetTextF(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n != nullptr && Prop_ScalarRead(argc, args)) Prop_SetNumber(result, IsText(n) ? double(n->*Field) : double(Fallback));
}
template <float CSequenceEvalNode::*Field, int32_t Code>
void SetTextF(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    const RValue* v = n != nullptr ? Prop_ScalarWrite(argc, args) : nullptr;
    // The value is checked before the track type, and a write on another kind of track ends here
    // with neither the field nor the parameter bit changed.
    if (v == nullptr || !IsText(n)) return;
    n->*Field = float(RValue_ToReal(v));
    n->Set(Code);
}
template <float FontEffects::*Field>
void GetEffectF(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    // A non-text track reads as 0 here, unlike the spacing and frame-size rows, which pass -1 as
    // their fallback.
    if (n != nullptr && Prop_ScalarRead(argc, args)) Prop_SetNumber(result, IsText(n) ? double(n->textEffects.*Field) : 0.0);
}
template <float FontEffects::*Field, int32_t Code>
void SetEffectF(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    const RValue* v = n != nullptr ? Prop_ScalarWrite(argc, args) : nullptr;
    if (v == nullptr || !IsText(n)) return;
    n->textEffects.*Field = float(RValue_ToReal(v));
    n->Set(Code);
}
template <bool FontEffects::*Field>
void GetEffectFlag(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n != nullptr && Prop_ScalarRead(argc, args)) Prop_SetNumber(result, IsText(n) && n->textEffects.*Field ? 1 : 0);
}
template <bool FontEffects::*Field>
void SetEffectFlag(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    const RValue* v = n != nullptr ? Prop_ScalarWrite(argc, args) : nullptr;
    if (v == nullptr || !IsText(n)) return;
    // Numbers above 0.5 count as true, so 1 enables and 0.5 does not. No parameter bit is set,
    // since the flags have no parameter code.
    n->textEffects.*Field = RValue_ToReal(v) > 0.5;
}

// The element index of an indexed write, read as an int; false for a whole
// write.
bool WriteIndex(int32_t argc, RValue** args, int64_t* index)
{
    // The index is clamped to the int32 range before the caller's bounds check, so a huge index
    // becomes the largest int32 and still fails the check instead of wrapping round to a small
    // valid one.
    if (!Prop_WriteIndex(argc, args, index)) return false;
    *index = Double_SaturateToInt32(double(*index));
    return true;
}

void GetMatrix(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n == nullptr) return;
    int64_t i;
    if (Prop_Index(argc, args, 0, &i)) {
        // The unsigned comparison rejects negative indexes as well: -1 becomes a huge number,
        // which is above 15.
        if (uint64_t(i) > 15) return VM_Error(kReadBounds16, int32_t(i));
        return Prop_SetNumber(result, n->matrix[i]);
    }
    double m[16];
    // Widened to double first because the array helper takes doubles, while the node stores
    // floats.
    for (int k = 0; k < 16; ++k) m[k] = n->matrix[k];
    NumberArray(result, m, 16);
}
// Accepts one element by index or a whole array of 16 numbers. The scalar fields are not derived
// back from the matrix, so a later script write to a row marked kRebuild, such as posx, recomputes
// the matrix from those fields and replaces what was stored here.
void SetMatrix(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    const RValue* v = Prop_Value(argc, args);
    if (n == nullptr || v == nullptr) return;
    int64_t i;
    if (WriteIndex(argc, args, &i)) {
        if (uint64_t(uint32_t(i)) > 15) return VM_Error(kWriteBounds16, int32_t(i));
        n->matrix[i] = float(RValue_ToReal(v));
    } else {
        // The shape is checked completely before the first element is copied, so a rejected array
        // leaves the old matrix intact.
        if ((v->kind & KIND_MASK) != VALUE_ARRAY || v->arr == nullptr || v->arr->length != 16 ||
            v->arr->elements == nullptr)
            return VM_Error("Invalid array passed to matrix property");
        for (int k = 0; k < 16; ++k) n->matrix[k] = float(RValue_ToReal(&v->arr->elements[k]));
    }
    // A matrix written directly stands for rotation, position and scale together, so all three
    // bits are set.
    n->Set(SEQPARAM_ROTATION);
    n->Set(SEQPARAM_POSITION);
    n->Set(SEQPARAM_SCALE);
}

// Colour factors: stored red, green, blue, alpha; scripts see [a, r, g, b].
template <bool Add>
void GetFactor(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n == nullptr) return;
    const float* f = Add ? n->colourAdd : n->colourMultiply;
    // Reorders the stored factors for scripts: index 0 reads f[3], the alpha, and index 1 reads
    // f[0], the red.
    const double argb[4] = {f[3], f[0], f[1], f[2]};
    int64_t i;
    if (Prop_Index(argc, args, 0, &i)) {
        if (uint64_t(i) > 3) return VM_Error(kReadBounds4, int32_t(i));
        return Prop_SetNumber(result, argb[i]);
    }
    NumberArray(result, argb, 4);
}
// Takes three forms: a single component by index, an array of four in script order, or one number
// read as a packed colour. The index form is tested first, because there the value is a component
// and not a packed colour.
template <bool Add>
void SetFactor(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    const RValue* v = Prop_Value(argc, args);
    if (n == nullptr || v == nullptr) return;
    float* f = Add ? n->colourAdd : n->colourMultiply;
    const int32_t code = Add ? SEQPARAM_BLEND_ADD : SEQPARAM_BLEND_MULTIPLY;
    static const int kSlot[4] = {3, 0, 1, 2}; // script order a, r, g, b
    int64_t i;
    if (WriteIndex(argc, args, &i)) {
        if (uint64_t(uint32_t(i)) > 3) return VM_Error(kWriteBounds4, int32_t(i));
        // Goes through the slot table because script and storage order differ: script index 0
        // writes f[3] and script index 3 writes f[2].
        f[kSlot[i]] = float(RValue_ToReal(v));
    } else if ((v->kind & KIND_MASK) == VALUE_ARRAY) {
        if (v->arr == nullptr || v->arr->length != 4 || v->arr->elements == nullptr)
            return VM_Error(Add ? "Invalid array passed to colorAdd property"
                                : "Invalid array passed to colorMultiply property");
        for (int k = 0; k < 4; ++k) f[kSlot[k]] = float(RValue_ToReal(&v->arr->elements[k]));
    } else {
        // The packed form has alpha in the top byte, then red, green and blue. For example
        // 0x80FF0000 gives alpha 128/255, about 0.5, red 1, green 0 and blue 0. It differs from
        // the words that tracks produce, which have red in the low byte.
        const uint32_t w = uint32_t(RValue_ToInt32(v));
        f[3] = float((w >> 24) & 0xFF) / 255.0f;
        f[0] = float((w >> 16) & 0xFF) / 255.0f;
        f[1] = float((w >> 8) & 0xFF) / 255.0f;
        f[2] = float(w & 0xFF) / 255.0f;
    }
    n->Set(code);
}

// Text-effect colours: a word (red low) and an alpha float.
template <uint32_t FontEffects::*Colour, float FontEffects::*Alpha, int32_t Code>
void GetEffectColour(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n == nullptr) return;
    // Stays at zero for a track that is not text, so a whole read there returns four zeros.
    double argb[4] = {0, 0, 0, 0};
    const bool text = IsText(n);
    if (text) {
        const uint32_t w = n->textEffects.*Colour;
        // Alpha comes from its own float and not from the top byte of the word, which the script
        // setters do not keep in step with it.
        argb[0] = n->textEffects.*Alpha;
        argb[1] = float(w & 0xFF) / 255.0f;
        argb[2] = float((w >> 8) & 0xFF) / 255.0f;
        argb[3] = float((w >> 16) & 0xFF) / 255.0f;
    }
    int64_t i;
    if (Prop_Index(argc, args, 0, &i)) {
        // This test comes before the bounds check, so on a non-text track an index outside 0 to 3
        // reads as 0 and raises no error.
        if (!text) return Prop_SetNumber(result, 0);
        if (uint64_t(i) > 3) return VM_Error(kReadBounds4, int32_t(i));
        return Prop_SetNumber(result, argb[i]);
    }
    NumberArray(result, argb, 4);
}
// Turns a 0 to 1 component into a byte. The result is masked and not clamped: 1.0 gives 255, while
// 2.0 gives 510, whose low byte is 254.
uint32_t ColourByte(const RValue* v) { return uint32_t(Double_ToInt64(RValue_ToReal(v) * 255.0)) & 0xFF; }
// Accepts the same three forms as the colour factors, but stores red, green and blue as bytes of
// one word, red lowest, and alpha as a separate float.
template <uint32_t FontEffects::*Colour, float FontEffects::*Alpha, int32_t Code>
void SetEffectColour(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    const RValue* v = Prop_Value(argc, args);
    if (n == nullptr || v == nullptr || !IsText(n)) return;
    uint32_t& w = n->textEffects.*Colour;
    int64_t i;
    if (WriteIndex(argc, args, &i)) {
        if (uint64_t(uint32_t(i)) > 3) return VM_Error(kWriteBounds4, int32_t(i));
        if (i == 0) n->textEffects.*Alpha = float(RValue_ToReal(v));
        else {
            // Indexes 1, 2 and 3 are red, green and blue at shifts 0, 8 and 16. Only that byte is
            // cleared and replaced; for index 2 the mask 0xFF00 is the part rewritten.
            const int shift = int(i - 1) * 8;
            w = (w & ~(0xFFu << shift)) | ColourByte(v) << shift;
        }
    } else if ((v->kind & KIND_MASK) == VALUE_ARRAY) {
        if (v->arr == nullptr || v->arr->length != 4 || v->arr->elements == nullptr)
            return VM_Error("Invalid array passed to colorMultiply property");
        const RValue* e = v->arr->elements;
        n->textEffects.*Alpha = float(RValue_ToReal(&e[0]));
        w = ColourByte(&e[1]) | ColourByte(&e[2]) << 8 | ColourByte(&e[3]) << 16;
    } else {
        const uint32_t argb = uint32_t(RValue_ToInt32(v));
        n->textEffects.*Alpha = float((argb >> 24) & 0xFF) / 255.0f;
        // Swaps red and blue from the script's packed order into storage order: 0xFF112233 gives
        // the word 0x00332211 and alpha 1.
        w = ((argb >> 16) & 0xFF) | ((argb >> 8) & 0xFF) << 8 | (argb & 0xFF) << 16;
    }
    n->Set(Code);
}

// Type names the kind of track for which the slot has a meaning; on other kinds, or without a
// track, the script reads -1 whatever the field holds.
template <int32_t Type, int32_t CSequenceEvalNode::*Field>
void GetSlot(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n != nullptr && Prop_ScalarRead(argc, args))
        Prop_SetNumber(result, n->track != nullptr && n->track->type == Type ? n->*Field : -1);
}
void GetInstanceId(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n == nullptr || !Prop_ScalarRead(argc, args)) return;
    const bool inst = n->track != nullptr && n->track->type == SEQTRACK_INSTANCE;
    // The old result is freed first, and the id is returned as a tagged instance reference rather
    // than a plain number, also for the -4 given when the track is not an instance track.
    RValue_Free(result);
    RValue_SetRef(result, REFTAG_INSTANCE, inst ? n->instanceId : -4);
}
void GetNested(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n == nullptr || !Prop_ScalarRead(argc, args)) return;
    // A nested sequence is returned as a struct, and a missing one as the number -1, so a script
    // has to tell the two result types apart.
    if (n->track != nullptr && n->track->type == SEQTRACK_SEQUENCE && n->sequence != nullptr)
        return RValue_SetStructOrUndefined(result, n->sequence);
    Prop_SetNumber(result, -1);
}
void GetTrack(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n == nullptr || !Prop_ScalarRead(argc, args)) return;
    if (n->track != nullptr) return RValue_SetStructOrUndefined(result, n->track);
    Prop_SetNumber(result, -1);
}
void GetParent(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n == nullptr || !Prop_ScalarRead(argc, args)) return;
    if (n->parent != nullptr) return RValue_SetStructOrUndefined(result, n->parent);
    Prop_SetNumber(result, -1);
}
void GetChildren(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CSequenceEvalNode* n = Node(self);
    if (n == nullptr) return;
    std::vector<CSequenceEvalNode*> list;
    // The cap ends the walk even if the sibling links form a ring; past it, further children are
    // left out of the list.
    for (CSequenceEvalNode* c = n->firstChild; c != nullptr && list.size() < size_t(kSequenceMaxTrackVisits);
         c = c->nextSibling)
        list.push_back(c);
    Prop_GetObjectList(result, argc, args, list, "trying to access index %d from an array with %d elements");
}

using N = CSequenceEvalNode;
using FE = FontEffects;
// Maps script names to accessors; a null setter marks a row with no write function. Both spellings
// of a colour name use the same functions and therefore the same field. The code given in a row
// must match the one the evaluator uses for that field, since both end up in setParams.
const NativePropertyRow kNodeRows[] = {
    {"posx", GetF<&N::posx>, SetF<&N::posx, SEQPARAM_POSITION, kRebuild, 0>},
    {"posy", GetF<&N::posy>, SetF<&N::posy, SEQPARAM_POSITION, kRebuild, 0>},
    {"rotation", GetF<&N::rotation>, SetF<&N::rotation, SEQPARAM_ROTATION, kRebuild, 0>},
    {"scalex", GetF<&N::scalex>, SetF<&N::scalex, SEQPARAM_SCALE, kRebuild, 0>},
    {"scaley", GetF<&N::scaley>, SetF<&N::scaley, SEQPARAM_SCALE, kRebuild, 0>},
    {"xorigin", GetF<&N::xorigin>, SetF<&N::xorigin, SEQPARAM_ORIGIN, kRebuild, SEQOVERRIDE_XORIGIN>},
    {"yorigin", GetF<&N::yorigin>, SetF<&N::yorigin, SEQPARAM_ORIGIN, kRebuild, SEQOVERRIDE_YORIGIN>},
    {"gain", GetF<&N::gain>, SetF<&N::gain, SEQPARAM_GAIN, 0, 0>},
    {"pitch", GetF<&N::pitch>, SetF<&N::pitch, SEQPARAM_PITCH, 0, 0>},
    {"falloffRef", GetF<&N::falloffRef>, SetF<&N::falloffRef, SEQPARAM_FALLOFF, 0, 0>},
    {"falloffMax", GetF<&N::falloffMax>, SetF<&N::falloffMax, SEQPARAM_FALLOFF, 0, 0>},
    {"falloffFactor", GetF<&N::falloffFactor>, SetF<&N::falloffFactor, SEQPARAM_FALLOFF, 0, 0>},
    {"imageindex", GetF<&N::imageindex>, SetF<&N::imageindex, SEQPARAM_IMAGE_INDEX, 0, SEQOVERRIDE_IMAGEINDEX>},
    {"imagespeed", GetF<&N::imagespeed>, SetF<&N::imagespeed, SEQPARAM_IMAGE_SPEED, 0, SEQOVERRIDE_IMAGESPEED>},
    {"matrix", GetMatrix, SetMatrix},
    {"colormultiply", GetFactor<false>, SetFactor<false>},
    {"colourmultiply", GetFactor<false>, SetFactor<false>},
    {"coloradd", GetFactor<true>, SetFactor<true>},
    {"colouradd", GetFactor<true>, SetFactor<true>},
    {"spriteIndex", GetSlot<SEQTRACK_GRAPHIC, &N::spriteIndex>, nullptr},
    {"emitterIndex", GetSlot<SEQTRACK_AUDIO, &N::emitterIndex>, nullptr},
    {"soundIndex", GetSlot<SEQTRACK_AUDIO, &N::soundIndex>, nullptr},
    {"instanceID", GetInstanceId, nullptr},
    {"particleSystemID", GetSlot<SEQTRACK_PARTICLE, &N::particleSystem>, nullptr},
    {"sequenceID", GetSlot<SEQTRACK_SEQUENCE, &N::sequenceIndex>, nullptr},
    {"sequence", GetNested, nullptr},
    {"frameSizeX", GetTextF<&N::frameSizeX, -1>, SetTextF<&N::frameSizeX, SEQPARAM_FRAME_SIZE>},
    {"frameSizeY", GetTextF<&N::frameSizeY, -1>, SetTextF<&N::frameSizeY, SEQPARAM_FRAME_SIZE>},
    {"characterSpacing", GetTextF<&N::characterSpacing, -1>, SetTextF<&N::characterSpacing, SEQPARAM_CHARACTER_SPACING>},
    {"lineSpacing", GetTextF<&N::lineSpacing, -1>, SetTextF<&N::lineSpacing, SEQPARAM_LINE_SPACING>},
    {"paragraphSpacing", GetTextF<&N::paragraphSpacing, -1>, SetTextF<&N::paragraphSpacing, SEQPARAM_PARAGRAPH_SPACING>},
    {"thickness", GetEffectF<&FE::thickness>, SetEffectF<&FE::thickness, SEQPARAM_TEXT_THICKNESS>},
    {"coreColor", GetEffectColour<&FE::coreColour, &FE::coreAlpha, 25>, SetEffectColour<&FE::coreColour, &FE::coreAlpha, 25>},
    {"coreColour", GetEffectColour<&FE::coreColour, &FE::coreAlpha, 25>, SetEffectColour<&FE::coreColour, &FE::coreAlpha, 25>},
    {"glowStart", GetEffectF<&FE::glowStart>, SetEffectF<&FE::glowStart, SEQPARAM_TEXT_GLOW_START>},
    {"glowEnd", GetEffectF<&FE::glowEnd>, SetEffectF<&FE::glowEnd, SEQPARAM_TEXT_GLOW_END>},
    {"glowColor", GetEffectColour<&FE::glowColour, &FE::glowAlpha, 28>, SetEffectColour<&FE::glowColour, &FE::glowAlpha, 28>},
    {"glowColour", GetEffectColour<&FE::glowColour, &FE::glowAlpha, 28>, SetEffectColour<&FE::glowColour, &FE::glowAlpha, 28>},
    {"outlineDist", GetEffectF<&FE::outlineDistance>, SetEffectF<&FE::outlineDistance, SEQPARAM_TEXT_OUTLINE_DIST>},
    {"outlineColor", GetEffectColour<&FE::outlineColour, &FE::outlineAlpha, 30>, SetEffectColour<&FE::outlineColour, &FE::outlineAlpha, 30>},
    {"outlineColour", GetEffectColour<&FE::outlineColour, &FE::outlineAlpha, 30>, SetEffectColour<&FE::outlineColour, &FE::outlineAlpha, 30>},
    {"shadowSoftness", GetEffectF<&FE::dropShadowSoftness>, SetEffectF<&FE::dropShadowSoftness, SEQPARAM_TEXT_SHADOW_SOFTNESS>},
    {"shadowOffsetX", GetEffectF<&FE::dropShadowOffsetX>, SetEffectF<&FE::dropShadowOffsetX, SEQPARAM_TEXT_SHADOW_OFFSET>},
    {"shadowOffsetY", GetEffectF<&FE::dropShadowOffsetY>, SetEffectF<&FE::dropShadowOffsetY, SEQPARAM_TEXT_SHADOW_OFFSET>},
    {"shadowColor", GetEffectColour<&FE::dropShadowColour, &FE::dropShadowAlpha, 33>, SetEffectColour<&FE::dropShadowColour, &FE::dropShadowAlpha, 33>},
    {"shadowColour", GetEffectColour<&FE::dropShadowColour, &FE::dropShadowAlpha, 33>, SetEffectColour<&FE::dropShadowColour, &FE::dropShadowAlpha, 33>},
    {"effectsEnabled", GetEffectFlag<&FE::effectsEnabled>, SetEffectFlag<&FE::effectsEnabled>},
    {"glowEnabled", GetEffectFlag<&FE::glowEnable>, SetEffectFlag<&FE::glowEnable>},
    {"outlineEnabled", GetEffectFlag<&FE::outlineEnable>, SetEffectFlag<&FE::outlineEnable>},
    {"dropShadowEnabled", GetEffectFlag<&FE::dropShadowEnable>, SetEffectFlag<&FE::dropShadowEnable>},
    {"track", GetTrack, nullptr},
    {"parent", GetParent, nullptr},
    {"activeTracks", GetChildren, nullptr},
};
// One prototype pointer shared by all nodes; its address goes to the class setup in the
// constructor.
CScriptObject* s_nodeProto = nullptr;

void Identity(float* m)
{
    std::fill(m, m + 16, 0.0f);
    m[0] = m[5] = m[10] = m[15] = 1;
}

} // namespace

// The two colour words start as opaque black, with 0xFF in the top byte. The row count is computed
// from the table, so adding a property needs no second edit.
CSequenceEvalNode::CSequenceEvalNode()
{
    objectKind = OBJECT_KIND_EVAL_NODE;
    textEffects.outlineColour = 0xFF000000u;
    textEffects.dropShadowColour = 0xFF000000u;
    InitNativeClass(&s_nodeProto, "SequenceEvalNode", "SequenceEvalNodePrototype", kNodeRows,
                    int32_t(sizeof kNodeRows / sizeof kNodeRows[0]));
}

bool CSequenceEvalNode::Mark(uint32_t* liveBits, int32_t bitCount)
{
    // When the base class returns false, the references are not passed on again. Since nodes point
    // at both parent and children, the walk must be able to stop somewhere in that ring.
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    // Reports the objects the node points to, each if present. An object pointer added to the node
    // needs a line here too, or the collector will not learn of it through this node.
    if (track != nullptr) GC_Remember(track, false);
    if (sequence != nullptr) GC_Remember(sequence, false);
    if (nextSibling != nullptr) GC_Remember(nextSibling, false);
    if (firstChild != nullptr) GC_Remember(firstChild, false);
    if (parent != nullptr) GC_Remember(parent, false);
    return true;
}

// Goes through the store helper with this node as the owner, as the bus and effect pointers below
// do, instead of assigning the member directly.
void CSequenceEvalNode::SetNestedSequence(CSequence* s) { Sequence_Store<CSequence>(this, sequence, s); }

// Recomputes the matrix from the scalar fields and discards its previous contents. The origin is
// the point that lands on the position: with rotation 90, scale 1 and origin (10, 0), the point
// (10, 0) gets y = -10 + 10 + posy, which is posy, and x = posx.
void CSequenceEvalNode::RebuildMatrix()
{
    // Row vectors: T(-origin) x S x R x T(pos), written out.
    const float r = rotation * 0.017453292f, c = std::cos(r), s = std::sin(r);
    // Resets the z row, the last column and the elements not written below, which may hold values
    // from a direct matrix write.
    Identity(matrix);
    matrix[0] = scalex * c;
    matrix[1] = -scalex * s;
    matrix[4] = scaley * s;
    matrix[5] = scaley * c;
    // The negated origin is scaled here once, then rotated in the two translation lines, because
    // the origin offset comes before scale and rotation in the product.
    const float ox = -xorigin * scalex, oy = -yorigin * scaley;
    matrix[12] = ox * c + oy * s + posx;
    matrix[13] = -ox * s + oy * c + posy;
}

// ---------------------------------------------------------------------------
// Channel caches

namespace {

using Point = CSequenceTrack::CachedPoint;

// The payload of a keyframe for channel c: its own, else the first one when
// that one is driven by a curve.
const CSequenceKeyframeData* PayloadFor(const CSequenceKeyframe* k, int32_t c)
{
    // An entry whose payload is null does not count as a match, so the search goes on and may
    // still fall back to the first payload.
    for (const auto& [ch, d] : k->channels)
        if (ch == c && d != nullptr) return d;
    // The fallback is limited to curves because one curve carries several channels, from which
    // BuildChannel picks by c. A plain value belongs to its own channel, so a missing one gives
    // null and the keyframe adds no points.
    const CSequenceKeyframeData* first = k->FirstData();
    if (first != nullptr && (first->curve != nullptr || first->curveIndex >= 0)) return first;
    return nullptr;
}

CAnimCurve* CurveOf(const CSequenceKeyframeData* d)
{
    // A curve attached directly wins over the index; the index is looked up when there is no
    // pointer, and that lookup may find nothing.
    if (d->curve != nullptr) return d->curve;
    return d->curveIndex >= 0 ? AnimCurve_Get(d->curveIndex) : nullptr;
}

// Channel 0 is alpha, then red, green and blue, as SequenceTrack_EvaluateColour expects when it
// repacks them. The mask keeps c inside the table.
float ColourChannel(uint32_t w, int32_t c)
{
    static const int kShift[4] = {24, 0, 8, 16}; // alpha, red, green, blue
    return float((w >> kShift[c & 3]) & 0xFF) / 255.0f;
}

// Flattens the keyframes into (position, value) points for one channel. A held plain value becomes
// two points with the same value, so linear sampling stays flat between them; a keyframe without a
// second point fades directly into the next. A curve contributes its samples, stretched over the
// keyframe's span. L is the sequence length and sets where a stretched last keyframe ends.
void BuildChannel(CSequenceTrack* t, const CSequenceKeyframeStore* store, int32_t c, float L,
                  std::vector<Point>& out)
{
    out.clear();
    const bool colour = t->type == SEQTRACK_COLOUR;
    const auto& ks = store->keyframes;
    for (size_t i = 0; i < ks.size(); ++i) {
        const CSequenceKeyframe* k = ks[i];
        if (k == nullptr) continue;
        // A colour payload holds all four split channels in one word.
        const CSequenceKeyframeData* d = PayloadFor(k, colour ? 0 : c);
        if (d == nullptr) continue;
        // A null entry after this one also makes it the last, so nextKey is not read from a
        // missing keyframe.
        const bool last = i + 1 == ks.size() || ks[i + 1] == nullptr;
        const float key = k->frame;
        const float nextKey = last ? 0.0f : ks[i + 1]->frame;
        const bool curved = d->curve != nullptr || d->curveIndex >= 0;
        if (!curved) {
            const float v = colour ? ColourChannel(d->colour, c) : d->value;
            out.push_back({key, v});
            if (!k->stretch) {
                // The hold ends at key + length for numbers and one frame sooner for colours: key
                // 10 with length 5 gives end points at 15 and 14. A length of 1 or less adds no
                // second point.
                if (k->length > 1) out.push_back({key + k->length - (colour ? 1.0f : 0.0f), v});
            } else if (last) {
                // A stretched last keyframe holds to L + 1: with L = 99 and key 90 the end point
                // is at 100.
                if (L + 1 - key > 1) out.push_back({L + 1, v});
            } else if (nextKey > key + 1) {
                // For numbers the hold point shares its position with the next keyframe's first
                // point, which makes a step: keys 10 and 20 with values 1 and 3 give (10,1),
                // (20,1), (20,3). Colours end at 19 and blend during the last frame.
                out.push_back({nextKey - (colour ? 1.0f : 0.0f), v});
            }
            continue;
        }
        // Curve spans are whole frames. The keyframe's own length stays in use when it is not
        // stretched, or when the next key does not lie after this one.
        float span = std::trunc(k->length);
        if (k->stretch) {
            if (last) {
                if (L + 1 <= 0) continue;
                span = std::trunc(L + 1 - key);
            } else if (nextKey > key) {
                span = std::trunc(nextKey - key);
            }
        }
        CAnimCurve* curve = CurveOf(d);
        if (curve == nullptr) {
            Debug_Printf("Could not find anim curve.\n");
            continue;
        }
        if (curve->channels.empty()) continue;
        // A curve with fewer channels than asked for lends its last one, so a curve with a single
        // channel drives both x and y of a position.
        CAnimCurveChannel* ch = curve->channels[size_t(c) < curve->channels.size() ? size_t(c)
                                                                                   : curve->channels.size() - 1];
        if (ch == nullptr) continue;
        // Stale samples must be refreshed before the loop below copies them into the cache.
        if (ch->NeedsResample()) ch->Resample();
        // Curve values for colours run in byte units, while cached colour points are 0 to 1: a
        // sample of 127.5 is stored as 0.5.
        const float scale = colour ? 1.0f / 255.0f : 1.0f;
        for (const AnimCurveSample& s : ch->samples) out.push_back({key + s.x * span, s.y * scale});
    }
}

// The points of channel c, rebuilt when the keyframes, their payloads or
// their curves changed; null when the channel has none.
const std::vector<Point>* ChannelPoints(CSequenceTrack* t, int32_t c, float L)
{
    if (c < 0 || c > 63) return nullptr;
    CSequenceKeyframeStore* store = t->KeyframeStoreInUse();
    if (store == nullptr || store->keyframes.empty()) return nullptr;
    // A different store or a change since the stamp marks all channels as unbuilt, but rebuilds
    // none of them here; each is rebuilt when it is next asked for.
    if (t->cacheStore != store || store->HasChangedSince(t->cacheStamp)) {
        for (auto& ch : t->cache) ch.built = false;
        t->cacheStore = store;
        t->cacheStamp = store->changeStamp;
    }
    if (size_t(c) >= t->cache.size()) t->cache.resize(size_t(c) + 1);
    CSequenceTrack::ChannelCache& cc = t->cache[size_t(c)];
    if (!cc.built) {
        BuildChannel(t, store, c, L, cc.points);
        // Set even when no points came out, so an empty channel is not rebuilt on each request; it
        // returns null from the cached result.
        cc.built = true;
    }
    return cc.points.empty() ? nullptr : &cc.points;
}

// Reads the value at h from a non-empty point list in ascending order. Positions outside the list
// take the value of the nearest end.
bool Sample(const CSequenceTrack* t, const std::vector<Point>& p, float h, float* out)
{
    const size_t n = p.size();
    if (h < p[0].position) {
        *out = p[0].value;
        return true;
    }
    if (h > p[n - 1].position) {
        *out = p[n - 1].value;
        return true;
    }
    // Finds the last point at or before h. With positions 0, 10, 20, 30 and h = 15, mid starts at
    // 2, drops to 1 and stays there. Of two points at one position the later wins, so a step takes
    // its new value exactly at the key.
    size_t lo = 0, hi = n, mid = n / 2;
    while (mid != lo) {
        if (p[mid].position <= h) lo = mid;
        else hi = mid;
        mid = (lo + hi) / 2;
    }
    // The second test covers h exactly on the last point, where there is no following point to
    // blend with.
    if (t->interpolation != 0 && mid + 1 < n) {
        const float d = p[mid + 1].position - p[mid].position;
        // Two points at one position would divide by zero; the factor 0 takes the earlier one
        // instead.
        const float f = d > 0 ? (h - p[mid].position) / d : 0.0f;
        *out = (1 - f) * p[mid].value + f * p[mid + 1].value;
    } else {
        *out = p[mid].value;
    }
    return true;
}

// SequenceTrack_EvaluateParams applies the same attribute test to the listed sub-track; testing
// again here also covers the track at the end of a link chain.
bool Usable(const CSequenceTrack* t) { return t != nullptr && !t->HasAttribute(2); }

// An audio-effect channel: before its first point the parameter starts from
// its default at position 0, channel 0 (bypass) switches instead of fading,
// and integer parameters are rounded rather than left to the setter's floor.
bool SampleAudioEffect(const CSequenceTrack* t, const std::vector<Point>& p, int32_t c, float h,
                       const AudioEffectParam& desc, float* out)
{
    const size_t n = p.size();
    if (h > p[n - 1].position) {
        *out = p[n - 1].value;
        return true;
    }
    size_t lo = 0, hi = n, mid = n / 2;
    while (mid != lo) {
        if (p[mid].position <= h) lo = mid;
        else hi = mid;
        mid = (lo + hi) / 2;
    }
    // When h lies before the first point the search above has settled on index 0, so p[0] is the
    // point ahead and not the one behind.
    const bool before = h < p[0].position;
    // With a single point, or without interpolation, there is no fade: the default holds up to the
    // first point and the point's value applies from there.
    if (t->interpolation == 0 || mid + 1 >= n) {
        *out = before ? float(desc.def) : p[mid].value;
        return true;
    }
    // Example for the lead-in: with default 0, a first point of value 1 at position 20 and h = 5,
    // the factor is 5/20 and the result 0.25.
    const Point a = before ? Point{0.0f, float(desc.def)} : p[mid];
    const Point b = before ? p[0] : p[mid + 1];
    if (c == 0) {
        *out = a.value;
        return true;
    }
    // Avoids dividing by zero. The output is left alone, so the caller's value stays;
    // ApplyAudioEffectTrack loads the current parameter there beforehand.
    if (a.position == b.position) return true;
    const float f = (h - a.position) / (b.position - a.position);
    const float v = (1 - f) * a.value + f * b.value;
    *out = desc.integer ? std::round(v) : v;
    return true;
}

// On false, the output keeps what the caller put in it, and the callers then set nothing.
bool EvaluateAudioEffectChannel(CSequenceTrack* t, int32_t c, float head, float length,
                                const AudioEffectParam& desc, float* out)
{
    if (!Usable(t)) return false;
    const std::vector<Point>* p = ChannelPoints(t, c, length);
    return p != nullptr && SampleAudioEffect(t, *p, c, head, desc, out);
}

} // namespace

// Returns false without writing the output when the track is unusable or the channel has no
// points. Callers depend on that to keep a field's earlier value.
bool SequenceTrack_EvaluateChannel(CSequenceTrack* t, int32_t channel, float head, float length, float* out)
{
    if (!Usable(t)) return false;
    const std::vector<Point>* p = ChannelPoints(t, channel, length);
    return p != nullptr && Sample(t, *p, head, out);
}

bool SequenceTrack_EvaluateColour(CSequenceTrack* t, float head, float length, uint32_t* out)
{
    if (!Usable(t)) return false;
    float argb[4] = {1, 1, 1, 1};
    for (int c = 0; c < 4; ++c) {
        const std::vector<Point>* p = ChannelPoints(t, c, length);
        if (p == nullptr || !Sample(t, *p, head, &argb[c])) return false;
    }
    // A negative component (only a curve makes one) gives 0, not 255.
    auto byte = [](float v) -> uint32_t {
        const double x = std::trunc(double(v) * 255.0);
        // The limits are tested before the cast, because converting a double outside the range of
        // uint32_t is undefined. NaN fails both tests and gives 0.
        return x >= 255 ? 255u : x > 0 ? uint32_t(x) : 0u;
    };
    *out = byte(argb[0]) << 24 | byte(argb[3]) << 16 | byte(argb[2]) << 8 | byte(argb[1]);
    return true;
}

// Area under channel 0 between a and b, used to turn a varying image speed into a number of images
// advanced. Works in three parts: the stretch before the first point, the segments between points
// and the stretch after the last, with the end values extended outwards.
bool SequenceTrack_Integrate(CSequenceTrack* t, float a, float b, float* out)
{
    if (!Usable(t)) return false;
    // Reads the cache as it stands and does not build it, so channel 0 has to be evaluated on the
    // same track first; without that the function returns false.
    if (t->cache.empty() || !t->cache[0].built || t->cache[0].points.empty()) return false;
    const std::vector<Point>& p = t->cache[0].points;
    // An empty or reversed interval gives 0, and writing the test in this negated form catches NaN
    // too.
    if (!(b - a > 0)) {
        *out = 0;
        return true;
    }
    if (p.size() == 1) {
        *out = std::max(0.0f, (b - a) * p[0].value);
        return true;
    }
    double sum = 0;
    if (float w = std::min(p[0].position, b) - a; w > 0) sum += double(w) * p[0].value;
    for (size_t i = 0; i + 1 < p.size(); ++i) {
        if (p[i].position >= b) break;
        const float x0 = p[i].position, x1 = p[i + 1].position;
        const float lo = std::max(x0, a), hi = std::min(x1, b);
        if (!(hi > lo)) continue;
        // A linear segment is a trapezoid: from (0,1) to (10,3), with a = 0 and b = 5, the slope
        // is 0.2 and the area (1 + 0.5 * 0.2 * 5) * 5 = 7.5. Without interpolation the left value
        // holds for the whole segment.
        if (t->interpolation == 1 && x1 > x0) {
            const float slope = (p[i + 1].value - p[i].value) / (x1 - x0);
            const float v0 = p[i].value + slope * (lo - x0);
            sum += (double(v0) + 0.5 * slope * (hi - lo)) * (hi - lo);
        } else {
            sum += double(p[i].value) * (hi - lo);
        }
    }
    if (float w = b - p.back().position; w > 0) sum += double(w) * p.back().value;
    *out = float(std::max(0.0, sum));
    return true;
}

// Gives a fractional image index at a position, or -1 when there is no store, no keyframe or no
// payload to use.
float SequenceTrack_GetImageIndexAt(const CSequenceTrack* t, float position)
{
    const CSequenceKeyframeStore* store = t != nullptr ? t->keyframes : nullptr;
    if (store == nullptr) return -1;
    const int32_t i = store->FindKeyframeIndex(position, std::nanf("")); // no end-of-sequence case
    if (i < 0) return -1;
    const CSequenceKeyframe* k = store->keyframes[size_t(i)];
    const CSequenceKeyframeData* d = k->FirstData();
    const CSequenceKeyframe* next = size_t(i) + 1 < store->keyframes.size() ? store->keyframes[size_t(i) + 1] : nullptr;
    const CSequenceKeyframeData* nd = next != nullptr ? next->FirstData() : nullptr;
    // A keyframe without a payload borrows the next keyframe's image index and does not blend.
    if (d == nullptr) return nd != nullptr ? float(nd->ints[0]) : -1.0f;
    const float image = float(d->ints[0]);
    if (nd == nullptr) {
        // With nothing to blend towards, the index advances by one image over the keyframe's
        // length: image 2 at frame 10 with length 4 gives 2.5 at position 12. A length of 0 counts
        // as 1 to avoid the division.
        const float len = k->length != 0 ? k->length : 1.0f;
        return image + (position - k->frame) / len;
    }
    // Otherwise it blends towards the next index: image 2 at frame 10 and image 6 at frame 20 give
    // 4 at position 15. A span that is not positive returns the plain index.
    const float span = next->frame - k->frame;
    return span > 0 ? image + (position - k->frame) / span * (float(nd->ints[0]) - image) : image;
}

// ---------------------------------------------------------------------------
// Parameter tracks into a node

namespace {

void ColourToFactors(uint32_t w, float* f)
{
    // Byte 0 is red and byte 3 alpha, which is both the layout of SequenceTrack_EvaluateColour and
    // the storage order of the node's factors, so no reordering is needed.
    for (int c = 0; c < 4; ++c) f[c] = float((w >> (8 * c)) & 0xFF) / 255.0f;
}

} // namespace

namespace {

// Effect type of each code from 35 (bitcrusher) to 45 (tremolo).
constexpr int32_t kAudioEffectTypes[11] = {0, 11, 1, 2, 8, 3, 9, 4, 7, 5, 6};

// The bus of an audio track, made on first need (null without audio).
AudioBusStruct* TrackBus(CSequenceTrack* audio)
{
    if (audio == nullptr || audio->type != SEQTRACK_AUDIO) return nullptr;
    if (AudioBusStruct* bus = AudioBus_FromObject(audio->bus)) return bus;
    AudioBusStruct* bus = Audio_BusCreate();
    // The new bus is stored on the track, so later calls find it and the effects of one audio
    // track share a bus. If creation fails nothing is stored, and the next call tries again.
    if (bus != nullptr) Sequence_Store<CScriptObject>(audio, audio->bus, bus);
    return bus;
}

// `s` is the audio-effect sub-track as listed, `e` the track its values come
// from (the end of its link chain).
void ApplyAudioEffectTrack(CSequenceTrack* s, CSequenceTrack* e, int32_t code, float head, float length)
{
    if (code == SEQPARAM_AUDIO_BUS) {
        AudioBusStruct* bus = TrackBus(s->parent);
        if (bus == nullptr) return;
        int32_t count = 0;
        const AudioEffectParam* desc = Audio_BusParamTable(&count);
        for (int32_t i = 0; i < count && i < 2; ++i) {
            // Starts from the current parameter, because sampling may succeed without writing a
            // value; then the same number is set again.
            float v = float(bus->params[i]);
            if (EvaluateAudioEffectChannel(e, i, head, length, desc[i], &v)) Audio_BusSetParameter(bus, i, v);
        }
        return;
    }
    AudioEffectStruct* fx = AudioEffect_FromObject(s->effect);
    if (fx == nullptr) {
        fx = Audio_EffectStructCreate(kAudioEffectTypes[code - SEQPARAM_AUDIO_EFFECT_FIRST], nullptr);
        if (fx == nullptr) return;
        // Stored before the search for a slot, so the effect stays with its track even when the
        // bus has no room for it.
        Sequence_Store<CScriptObject>(s, s->effect, fx);
        if (AudioBusStruct* bus = TrackBus(s->parent)) {
            // Fills the eight slots from 7 downwards, so the first effect gets the highest free
            // slot and later ones go below it. The search ends at -1 when all are taken.
            int32_t slot = 7;
            while (slot >= 0 && bus->slots[slot] != nullptr) --slot;
            if (slot < 0)
                VM_Error("Failed to push effect to bus. Audio tracks cannot hold more than %d audio effect tracks\n", 8);
            else
                bus->SetEffectSlot(slot, fx);
        }
    }
    int32_t count = 0;
    const AudioEffectParam* desc = fx->ParamTable(&count);
    // Bounded by both the descriptor table and the stored parameters, as the loop indexes both
    // with i.
    for (int32_t i = 0; i < count && i < int32_t(fx->params.size()); ++i) {
        float v = float(fx->params[size_t(i)]);
        if (EvaluateAudioEffectChannel(e, i, head, length, desc[i], &v)) fx->SetParam(i, v);
    }
}

} // namespace

// Evaluates a track's parameter sub-tracks at head into node. Apart from the origin, a field that
// no sub-track drives keeps its previous value, so setParams tells which ones were written. The
// matrix is not touched here: new position, rotation, scale or origin values reach it when
// RebuildMatrix runs. Clearing a bit in mask releases the latch on that parameter.
void SequenceTrack_EvaluateParams(CSequenceTrack* track, float head, float length, CSequenceEvalNode* node,
                                  uint32_t mask)
{
    node->xorigin = node->yorigin = 0;
    node->setParams = 0;
    // Bit 16 is the origin code. The origin was just reset to 0, so a latch that skipped its track
    // would leave it at 0 instead of the earlier value.
    const uint64_t m = mask & ~(uint32_t(1) << 16);
    node->latchedParams &= m;
    uint64_t l = node->latchedParams;
    node->overrides = 0;
    int64_t visits = 0;
    // The visit cap ends the loop even if the sub-track list runs in a circle.
    for (CSequenceTrack* s = track->subTracks; s != nullptr && ++visits < kSequenceMaxTrackVisits; s = s->next) {
        if (!SequenceTrack_IsParameter(s->type) || s->HasAttribute(2)) continue;
        const int32_t k = s->subType;
        // A code outside 0 to 63 gets no bit, since shifting by that amount would be undefined.
        const uint64_t bit = k >= 0 && k < 64 ? uint64_t(1) << k : 0;
        // A latched sub-track is applied once and then skipped, so the field keeps that value. For
        // a latched gain, code 5, the first pass sets bit 5 and writes the value; on the next pass
        // the bit is found and the track is skipped. An unlatched sub-track with the same code
        // clears the bit.
        if (s->latched) {
            if (l & bit) continue;
            if (!(node->setParams & bit)) l |= bit;
        } else {
            l &= ~bit;
        }
        if (k < 5 || k > 45) continue;
        // If an earlier sub-track already wrote this parameter in the current pass, a latched one
        // does not overwrite it; an unlatched one does.
        if (s->latched && (node->setParams & bit)) continue;
        // Link chains read through the track they end at.
        CSequenceTrack* e = s;
        // Stops at the end of the chain, at a loop or after 64 links. The latch state and
        // parameter code still come from s.
        for (int32_t hops = 0; e->GetLinkedTrack() != nullptr && hops < 64 && !e->LinkChainLoops(); ++hops)
            e = e->GetLinkedTrack();
        const bool real = e->type == SEQTRACK_REAL;
        const bool colourTrack = e->type == SEQTRACK_COLOUR;
        // The success flag is dropped on purpose of the fallback: a channel without a value leaves
        // the field as it was, yet the parameter still counts as set.
        auto ch = [&](int32_t c, float* field) { SequenceTrack_EvaluateChannel(e, c, head, length, field); };
        bool marked = true;
        switch (k) {
        case SEQPARAM_GAIN: if (real) ch(0, &node->gain); else marked = false; break;
        case SEQPARAM_PITCH: if (real) ch(0, &node->pitch); else marked = false; break;
        case SEQPARAM_FALLOFF:
            if (!real) { marked = false; break; }
            ch(0, &node->falloffRef), ch(1, &node->falloffMax), ch(2, &node->falloffFactor);
            break;
        case SEQPARAM_ROTATION: ch(0, &node->rotation); break;
        case SEQPARAM_BLEND_ADD:
        case SEQPARAM_BLEND_MULTIPLY: {
            // Starts from the neutral colour, 0 for adding and all ones for multiplying. If the
            // track is not a colour track or yields nothing, the factors return to neutral instead
            // of keeping an old tint.
            uint32_t w = k == SEQPARAM_BLEND_ADD ? 0u : 0xFFFFFFFFu;
            if (colourTrack) SequenceTrack_EvaluateColour(e, head, length, &w);
            ColourToFactors(w, k == SEQPARAM_BLEND_ADD ? node->colourAdd : node->colourMultiply);
            break;
        }
        case SEQPARAM_POSITION: ch(0, &node->posx), ch(1, &node->posy); break;
        case SEQPARAM_SCALE: ch(0, &node->scalex), ch(1, &node->scaley); break;
        case SEQPARAM_ORIGIN: ch(0, &node->xorigin), ch(1, &node->yorigin); break;
        case SEQPARAM_IMAGE_SPEED: {
            if (!real) { marked = false; break; }
            // Besides reading the speed, this call builds the channel 0 cache that
            // SequenceTrack_Integrate needs below, so it has to stay first.
            ch(0, &node->imagespeed);
            node->overrides |= SEQOVERRIDE_IMAGESPEED;
            // Marks that no integrated count exists. It cannot be mistaken for one, because the
            // integral is clamped to 0 or more.
            node->imageSpeedFrames = -1;
            if (track->type == SEQTRACK_GRAPHIC || track->type == SEQTRACK_INSTANCE) {
                const CSequenceKeyframeStore* own = track->KeyframeStoreInUse();
                const CSequenceKeyframe* kf = own != nullptr ? own->FindKeyframeAt(head, length) : nullptr;
                float frames;
                // Counts images from the start of the keyframe under the playhead, so the count
                // restarts with each keyframe. At a constant speed of 2, with the keyframe at 10
                // and head at 15, it is 10.
                if (kf != nullptr && SequenceTrack_Integrate(e, kf->frame, head, &frames))
                    node->imageSpeedFrames = frames;
            }
            break;
        }
        case SEQPARAM_IMAGE_INDEX:
            if (!real) { marked = false; break; }
            ch(0, &node->imageindex);
            node->overrides |= SEQOVERRIDE_IMAGEINDEX;
            break;
        case SEQPARAM_FRAME_SIZE: if (real) ch(0, &node->frameSizeX), ch(1, &node->frameSizeY); else marked = false; break;
        case SEQPARAM_CHARACTER_SPACING: if (real) ch(0, &node->characterSpacing); else marked = false; break;
        case SEQPARAM_LINE_SPACING: if (real) ch(0, &node->lineSpacing); else marked = false; break;
        case SEQPARAM_PARAGRAPH_SPACING: if (real) ch(0, &node->paragraphSpacing); else marked = false; break;
        case SEQPARAM_TEXT_THICKNESS: if (real) ch(0, &node->textEffects.thickness); else marked = false; break;
        case SEQPARAM_TEXT_GLOW_START: if (real) ch(0, &node->textEffects.glowStart); else marked = false; break;
        case SEQPARAM_TEXT_GLOW_END: if (real) ch(0, &node->textEffects.glowEnd); else marked = false; break;
        case SEQPARAM_TEXT_OUTLINE_DIST: if (real) ch(0, &node->textEffects.outlineDistance); else marked = false; break;
        case SEQPARAM_TEXT_SHADOW_SOFTNESS:
            if (real) ch(0, &node->textEffects.dropShadowSoftness); else marked = false;
            break;
        case SEQPARAM_TEXT_SHADOW_OFFSET:
            if (real) ch(0, &node->textEffects.dropShadowOffsetX), ch(1, &node->textEffects.dropShadowOffsetY);
            else marked = false;
            break;
        case SEQPARAM_TEXT_CORE_COLOUR:
        case SEQPARAM_TEXT_GLOW_COLOUR:
        case SEQPARAM_TEXT_OUTLINE_COLOUR:
        case SEQPARAM_TEXT_SHADOW_COLOUR: {
            if (!colourTrack) { marked = false; break; }
            FontEffects& fx = node->textEffects;
            uint32_t* word = k == 25 ? &fx.coreColour : k == 28 ? &fx.glowColour : k == 30 ? &fx.outlineColour
                                                                                           : &fx.dropShadowColour;
            float* alpha = k == 25 ? &fx.coreAlpha : k == 28 ? &fx.glowAlpha : k == 30 ? &fx.outlineAlpha
                                                                                      : &fx.dropShadowAlpha;
            // Read only on success; otherwise the word and its alpha both keep their earlier
            // values, so they stay consistent with each other.
            uint32_t w;
            if (SequenceTrack_EvaluateColour(e, head, length, &w)) {
                *word = w;
                *alpha = float(w >> 24) / 255.0f;
            }
            break;
        }
        default:
            // Audio bus and effect parameters go to the parent audio track's
            // bus and to the track's own effect; they set no node bit.
            marked = false;
            if (k >= SEQPARAM_AUDIO_BUS && k <= SEQPARAM_AUDIO_EFFECT_LAST && e->type == SEQTRACK_AUDIO_EFFECT)
                ApplyAudioEffectTrack(s, e, k, head, length);
            break;
        }
        // A parameter whose track has the wrong type cleared marked, so its bit stays off and a
        // later sub-track with the same code can still supply it.
        if (marked && k <= 33) node->setParams |= bit;
    }
    // Written back at the end because the loop works on a local copy; masking again drops latches
    // taken in this pass for parameters the caller does not allow to latch.
    node->latchedParams = l & m;
}
