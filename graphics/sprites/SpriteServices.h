// What sprite records ask of the skeletal-animation, sequence, vector-sprite
// and nine-slice code. Vector sprites are read and drawn by graphics/vector;
// skeletons are not built yet: the stand-ins in SpriteServicesStandIn.cpp
// make no skeleton and draw nothing. Sequences live in animation/, above
// this layer: they reach sprites through g_SpriteSequenceServices, which
// the runner fills at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/vector/VectorData.h"

class CInstance;
class CScriptObject;
class CSprite;
class NineSlice;
struct CSkeletonSprite;
struct CSequence;

// The instance whose skeleton pose a draw uses (draw_self, draw_sprite_ext
// of its own sprite, the instance drawing operations), else none.
extern CInstance* GR_DrawingInstance;

// Skeleton data of a kind-2 block of format 2 or 3 (null when none is made).
CSkeletonSprite* Skeleton_LoadFromMemory(const uint8_t* data, uint64_t available, int32_t jsonLength,
                                         int32_t atlasLength, int32_t textureCount, CSprite* sprite);
// Skeleton data of a block of format 0 or 1: the two texts, already
// unscrambled, and the embedded page image.
CSkeletonSprite* Skeleton_LoadEmbedded(const char* json, int32_t jsonLength, const char* atlas, int32_t atlasLength,
                                       const uint8_t* page, int32_t pageBytes, int32_t pageWidth, int32_t pageHeight);
// True when JSON reader, skeleton data and atlas are all present.
bool Skeleton_IsUsable(const CSkeletonSprite* skeleton);
// Skeleton data from the ".json" file at `path` and the ".atlas" file beside
// it, its atlas pages loading through image-load request `requestId` (-1:
// none); null when none is made.
CSkeletonSprite* Skeleton_LoadFromFiles(const char* path, int32_t requestId);
// The atlas page textures of a skeleton whose pages request `requestId` has
// loaded; false when none were made.
bool Skeleton_CreateTextures(CSkeletonSprite* skeleton, int32_t requestId);
void Skeleton_Release(CSkeletonSprite* skeleton);
// The skeleton runtime's last error text (a writable buffer of
// Skeleton_LastErrorSize bytes).
char* Skeleton_LastError();
constexpr int Skeleton_LastErrorSize = 256;
// Frames of the first animation at the sprite's speed; 0 without one.
int32_t Skeleton_FrameCount(const CSprite* sprite);
// Stand-in record of skeleton draws for tests (off until turned on): the
// nine numbers in order, the sprite and the current drawing instance.
struct SkeletonDrawCall {
    float numbers[8];
    const CSprite* sprite;
    const void* instance;
};
// Bounds of the sprite's skeleton in a temporary pose (its first skin that
// measures anything): left, top, right, bottom; false when nothing was
// measured.
bool Skeleton_MeasureBounds(const CSprite* sprite, float bounds[4]);
// The skeleton runtime draws y-down (switched on by the first skeleton draw).
bool Skeleton_YDown();
// Bounds the stand-in measures for every skeleton, for tests (null: none).
void SkeletonStandIn_SetBounds(const float* bounds);
void SkeletonStandIn_Record(bool on);
const std::vector<SkeletonDrawCall>& SkeletonStandIn_Draws();
void SkeletonStandIn_Clear();
void Skeleton_Draw(float subimage, float x, float y, float xscale, float yscale, float angle, uint32_t colour,
                   float alpha, CSprite* sprite);

// What sprite_get_info reads of a skeleton sprite.
int32_t Skeleton_GetNumAtlasPages(const CSkeletonSprite* skeleton);
// The texture id of an atlas page; -1 without atlas.
int32_t Skeleton_GetAtlasPageTexture(const CSkeletonSprite* skeleton, int32_t page);
bool Skeleton_Premultiplied(const CSkeletonSprite* skeleton);
struct SkeletonBoneInfo {
    std::string name;
    bool hasParent;
    std::string parent;
    int32_t index;
    float length, x, y, rotation, scaleX, scaleY, shearX, shearY;
    int32_t transformMode;
};
struct SkeletonSlotInfo {
    std::string name;
    int32_t index;
    bool hasBone;
    std::string bone;
    std::string attachment; // "" when the slot has none
    float red, green, blue, alpha;
    int32_t blendMode;
    bool hasDark;
    float darkRed, darkGreen, darkBlue, darkAlpha;
};
struct SkeletonDataInfo {
    std::vector<std::string> animations, skins;
    std::vector<SkeletonBoneInfo> bones;
    std::vector<SkeletonSlotInfo> slots;
};
// The skeleton data's animation and skin names, bones and slots, each in
// the data's order; false when the skeleton sprite has no skeleton data.
bool Skeleton_DescribeData(const CSkeletonSprite* skeleton, SkeletonDataInfo* out);
// The distinct attachment names the skins give the slot of that name, in
// ascending byte order; empty when no slot has the name.
std::vector<std::string> Skeleton_GetSlotData(const CSkeletonSprite* skeleton, const char* slotName);

// A sprite's own sequence, through the table below. While the table is
// empty no sequence is made and the readers answer as for a sprite without
// one.
//
// A sequence from the SEQN-layout record at file offset `record` of the
// game image, read no further than `chunkEnd` (the end of the chunk that
// holds it); null when none is made or the record is broken.
CSequence* Sequence_LoadFromChunk(const uint8_t* base, uint64_t imageSize, uint64_t chunkEnd, uint64_t record);
void Sequence_Origin(const CSequence* sequence, float* x, float* y);
// The sequence as the collector's object (null when it has none): a sprite
// roots it while it holds it and lets the collector free it afterwards.
CScriptObject* Sequence_Object(CSequence* sequence);
void Sequence_Playback(const CSequence* sequence, float* speed, int32_t* speedType);
void Sequence_SetPlayback(CSequence* sequence, float speed, int32_t speedType);
// One keyframe as sprite_get_info reads it: `hasData` is false when its
// channel map is empty; `texts` are a message keyframe's texts, `imageIndex`
// a sprite-frames keyframe's image.
struct SequenceKeyframeInfo {
    float position, length;
    bool hasData;
    std::vector<std::string> texts;
    int32_t imageIndex;
};
// Keyframes of the broadcast-message store in store order; false when the
// sequence has no such store.
bool Sequence_MessageKeyframes(const CSequence* sequence, std::vector<SequenceKeyframeInfo>* out);
// Keyframes of the first track (the sprite-frames track) in store order;
// false when the sequence has no track.
bool Sequence_FrameKeyframes(const CSequence* sequence, std::vector<SequenceKeyframeInfo>* out);
// The broadcast messages and frame timing of a sprite defined at run time.
struct SequenceMessageEntry {
    double frame;
    char* text;
};
struct SequenceFrameInfoEntry {
    double frame, duration;
    int32_t imageIndex;
};
// The sequence of such a sprite (speed, origin, size and frame count taken
// from it); texts are copied. Null when none is made. Not rooted: the
// caller roots it while the sprite holds it.
CSequence* Sequence_MakeForDefinition(const CSprite* sprite, const SequenceMessageEntry* messages,
                                      int32_t messageCount, const SequenceFrameInfoEntry* frames,
                                      int32_t frameInfoCount);
// The sequence's loop mode applied to a head position and its direction
// (play once clamps, loop wraps, ping-pong reflects and turns).
void Sequence_WrapSpriteHead(const CSequence* sequence, float* head, float* direction);
// The image index the sequence's frames track holds at `head`: false when
// its first track is not a sprite-frames track with keyframes; -1 when no
// keyframe covers the head or the covering one holds no frame.
bool Sequence_SpriteFrameAt(const CSequence* sequence, float head, float* imageIndex);
// Queues the sprite broadcast messages passed between `from` and `to` for
// the step's sprite-message firing, with `elementId` as their element id.
void Sprite_CollectMessageEvents(const CSequence* sequence, int32_t elementId, double frameRate, float speedScale,
                                 float direction, float from, float to);

struct SpriteSequenceServices {
    CSequence* (*loadFromChunk)(const uint8_t* base, uint64_t imageSize, uint64_t chunkEnd, uint64_t record) = nullptr;
    void (*origin)(const CSequence* sequence, float* x, float* y) = nullptr;
    CScriptObject* (*object)(CSequence* sequence) = nullptr;
    void (*playback)(const CSequence* sequence, float* speed, int32_t* speedType) = nullptr;
    void (*setPlayback)(CSequence* sequence, float speed, int32_t speedType) = nullptr;
    bool (*messageKeyframes)(const CSequence* sequence, std::vector<SequenceKeyframeInfo>* out) = nullptr;
    bool (*frameKeyframes)(const CSequence* sequence, std::vector<SequenceKeyframeInfo>* out) = nullptr;
    CSequence* (*makeForDefinition)(const CSprite* sprite, const SequenceMessageEntry* messages, int32_t messageCount,
                                    const SequenceFrameInfoEntry* frames, int32_t frameInfoCount) = nullptr;
    void (*wrapHead)(const CSequence* sequence, float* head, float* direction) = nullptr;
    bool (*frameAt)(const CSequence* sequence, float head, float* imageIndex) = nullptr;
    void (*collectMessages)(const CSequence* sequence, int32_t elementId, double frameRate, float speedScale,
                            float direction, float from, float to) = nullptr;
};
extern SpriteSequenceServices g_SpriteSequenceServices;

// Vector data of kinds 1 and 3 (loaders and release): graphics/vector/VectorData.h.
void Vector_DrawShapes(CSprite* sprite, int32_t frame, float ox, float oy, float x, float y, float xscale,
                       float yscale, float angle, uint32_t colour, float alpha);
void Vector_DrawFrames(CSprite* sprite, int32_t frame, float ox, float oy, float x, float y, float xscale,
                       float yscale, float angle, uint32_t colour, float alpha);
void Vector_DrawShapesTiled(CSprite* sprite, int32_t frame, float x, float y, float xscale, float yscale,
                            bool tileAcross, bool tileDown, float left, float top, float width, float height,
                            uint32_t colour, float alpha);
void Vector_DrawFramesTiled(CSprite* sprite, int32_t frame, float x, float y, float xscale, float yscale,
                            bool tileAcross, bool tileDown, float left, float top, float width, float height,
                            uint32_t colour, float alpha);

// Nine-slice: a new object from the ten words of a record (left, top,
// right, bottom, enabled, five tile modes); its enabled flag; its drawer.
NineSlice* NineSlice_FromWords(const int32_t words[10]);
NineSlice* NineSlice_Copy(const NineSlice* source);
bool NineSlice_Enabled(const NineSlice* slice);
void NineSlice_Draw(NineSlice* slice, float x, float y, float width, float height, float angle, uint32_t colour,
                    float alpha, int32_t frame, CSprite* sprite, bool topLeft);
