// The instance forms of sprite drawing and the entry points of the draw
// builtins (by sprite index). They read the instance's fields directly.
#include <cmath>

#include "graphics/fonts/SpriteFontDraw.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Surface.h"
#include "graphics/sprites/InstanceDraw.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "Platform/Profiler.h"

namespace {

// Draws sprites for instances and by sprite index. The instance methods copy the fields they need
// through g_InstanceDrawHooks, cull by bounding sphere unless the sprite is a skeleton, pick a
// frame and pass it to DrawFrameExt or DrawFrameSimple. Skeletons go through DrawSkeletonOf, which
// publishes the instance in a global for the length of the call. The Sprite_ functions look the
// index up and forward to the matching CSprite method.
int32_t Wrapped(int32_t i, int32_t count)
{
    i %= count;
    return i < 0 ? i + count : i;
}

// Rounds down before wrapping, where TruncFrame cuts towards zero. With 4 frames, -0.25 gives 3
// here and 0 there.
int32_t FloorFrame(float v, int32_t count)
{
    const float f = std::floor(v);
    return f >= -2147483648.0f && f < 2147483648.0f ? Wrapped(int32_t(f), count) : 0;
}

// The lower bound is strict and NaN fails both tests, so each value that reaches the cast fits in
// an int32_t.
int32_t TruncFrame(float v, int32_t count)
{
    return v > -2147483648.0f && v < 2147483648.0f ? Wrapped(int32_t(v), count) : 0;
}

// Skeleton drawing takes the instance's pose, its frame plus the carry left
// by the last animation step, which it consumes.
void DrawSkeletonOf(CSprite* s, CInstance* inst, const InstanceDrawFields& f, float xscale, float yscale, float angle,
                    uint32_t colour, float alpha)
{
    // The carry is taken exactly once per draw, because reading it also uses it up.
    const float sub = f.image + g_InstanceDrawHooks.takeSkeletonCarry(inst);
    CInstance* was = GR_DrawingInstance;
    // The instance must be in place before Skeleton_Draw runs. Afterwards the previous value
    // returns, except that it becomes null if it was this same instance.
    GR_DrawingInstance = inst;
    Skeleton_Draw(sub, f.x, f.y, xscale, yscale, angle, colour, alpha, s);
    GR_DrawingInstance = was == inst ? nullptr : was;
}

} // namespace

void CSprite::DrawInstance(CInstance* inst)
{
    // A frame count of zero has to leave before FloorFrame, which takes a remainder by it.
    if (!inst || frameCount <= 0) return;
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_SPRITE_DRAW);
    InstanceDrawFields f;
    g_InstanceDrawHooks.read(inst, &f);
    const float xs = f.xscale, ys = f.yscale;
    if (kind == kSpriteSkeleton) {
        DrawSkeletonOf(this, inst, f, xs, ys, f.angle, f.blend, f.alpha);
        return;
    }
    // Through Draw: the same culling and drawers, with the instance's own
    // failure lines.
    const float image = f.image;
    const int32_t frame = FloorFrame(image, frameCount);
    if (!GR_SpriteCullDisabled) {
        const float r = float(boundingRadius);
        const float centre[3] = {f.x, f.y, GR_DrawDepth};
        // The larger absolute scale sets the radius, so a mirrored instance is not given a
        // negative one.
        if (!GR_SphereIsVisible(centre, std::fmax(std::fabs(r * xs), std::fabs(r * ys)), true)) return;
    }
    DrawFrameExt(frame, f.x, f.y, xs, ys, f.angle, f.blend, f.alpha,
                 "Error attempting to draw sprite (3) %s\n", "Error attempting to draw sprite (4) %s\n");
}

// Takes only the position and image from the instance and leaves out its scale, angle, blend and
// alpha.
void CSprite::DrawInstanceSimple(CInstance* inst)
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_SPRITE_DRAW_SIMPLE);
    if (!inst) return;
    InstanceDrawFields f;
    g_InstanceDrawHooks.read(inst, &f);
    if (kind == kSpriteSkeleton) {
        if (frameCount <= 0) return;
        DrawSkeletonOf(this, inst, f, 1, 1, 0, 0xFFFFFFFFu, 1);
        return;
    }
    if (!GR_SpriteCullDisabled) {
        const float centre[3] = {f.x, f.y, GR_DrawDepth};
        if (!GR_SphereIsVisible(centre, float(boundingRadius), true)) return;
    }
    // Must come before TruncFrame, whose remainder needs a count above zero.
    if (frameCount <= 0) return;
    float image = f.image;
    const int32_t frame = TruncFrame(image, frameCount);
    if (!(image >= 0 && image < float(frameCount))) {
        const float n = float(frameCount);
        // Brings the image into [0, n) with its fraction kept; adding n between the two remainders
        // lifts negative values. With 4 frames, -0.5 becomes 3.5, so the nine-slice frame is 3,
        // while `frame`, truncated from the original value, is 0. NaN passes through and ends in
        // frame 0.
        image = std::fmod(std::fmod(image, n) + n, n);
    }
    DrawFrameSimple(frame, TruncFrame(image, frameCount), f.x, f.y,
                    "Error attempting to draw sprite (9) %s\n", "Error attempting to draw sprite (8) %s\n");
}

// Like the other functions below, it draws nothing and reports nothing when Sprite_Get finds no
// sprite for the index.
void Sprite_Draw(int32_t sprite, float frame, float x, float y, float xscale, float yscale, float angle,
                 uint32_t colour, float alpha)
{
    if (CSprite* s = Sprite_Get(sprite)) s->Draw(frame, x, y, xscale, yscale, angle, colour, alpha);
}

void Sprite_DrawSimple(int32_t sprite, float frame, float x, float y)
{
    if (CSprite* s = Sprite_Get(sprite)) s->DrawSimple(frame, x, y);
}

void Sprite_DrawPart(int32_t sprite, float frame, float left, float top, float width, float height, float x, float y,
                     float xscale, float yscale, uint32_t colour, float alpha)
{
    if (CSprite* s = Sprite_Get(sprite)) s->DrawPart(frame, left, top, width, height, x, y, xscale, yscale, colour, alpha);
}

void Sprite_DrawStretched(int32_t sprite, float frame, float x, float y, float width, float height, uint32_t colour,
                          float alpha)
{
    if (CSprite* s = Sprite_Get(sprite)) s->DrawStretched(frame, x, y, width, height, colour, alpha);
}

void Sprite_DrawTiled(int32_t sprite, float frame, float x, float y, float xscale, float yscale, bool tileAcross,
                      bool tileDown, float areaLeft, float areaTop, float areaWidth, float areaHeight,
                      uint32_t colour, float alpha)
{
    if (CSprite* s = Sprite_Get(sprite))
        s->DrawTiled(frame, x, y, xscale, yscale, tileAcross, tileDown, areaLeft, areaTop, areaWidth, areaHeight,
                     colour, alpha);
}

void Sprite_DrawPos(int32_t sprite, float frame, float x1, float y1, float x2, float y2, float x3, float y3,
                    float x4, float y4, float alpha)
{
    // DrawPos takes a colour argument that this entry point does not offer, so white is passed.
    if (CSprite* s = Sprite_Get(sprite)) s->DrawPos(frame, x1, y1, x2, y2, x3, y3, x4, y4, 0xFFFFFFFFu, alpha);
}

void Sprite_DrawGeneral(int32_t sprite, float frame, float left, float top, float width, float height, float x,
                        float y, float xscale, float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3,
                        uint32_t c4, float alpha)
{
    if (CSprite* s = Sprite_Get(sprite))
        s->DrawGeneral(frame, left, top, width, height, x, y, xscale, yscale, angle, c1, c2, c3, c4, alpha);
}
