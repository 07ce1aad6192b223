// Sprite drawing: frame choice, sphere culling against the view frustum, and
// the hand-over to the drawer of the sprite's kind.
#include <cmath>
#include <cstring>

#include "Platform/OutputChannel.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/textures/TexturedQuads.h"
#include "graphics/sprites/InstanceDraw.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TextureTable.h"
#include "Platform/Profiler.h"
#include "graphics/textures/TexturedQuads.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValue.h"

namespace {

// Turns a sprite and a sub-image number into drawer calls. The draw methods drop sprites without
// frames and negative sub-images of sprites that have a sequence, usually reduce the number to a
// frame index, and in some cases test a bounding sphere first. The sprite's kind then picks a
// skeleton, vector or nine-slice drawer; what is left goes to the frame's page entry or, when the
// sprite has no entries at all, to its own texture. DrawFrameExt and DrawFrameSimple make that
// last choice and expect a frame already in range. A bitmap drawer that answers false costs only a
// debug line.
constexpr float kDegToRad = 3.1415927f / 180.0f;
const char kNineSliceRefused[] = "This function can't be used to draw sprites that have nine-slice drawing enabled";

// floor(subimage) wrapped into [0, count). Values no 32-bit frame can hold
// (NaN, infinities, beyond +-2^31) select frame 0.
int32_t FrameOf(float subimage, int32_t count)
{
    const float f = std::floor(subimage);
    // The test is written positively and then negated so that NaN, which fails both comparisons,
    // also ends in frame 0. It has to stand before the cast, since converting a float outside the
    // int32_t range is undefined.
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return 0;
    // `count` must be above zero, which callers ensure by testing frameCount. C++ remainders keep
    // the sign of the dividend, so with 4 frames a sub-image of -0.5 floors to -1, stays -1 here
    // and becomes 3 below, while 5.7 gives 1.
    int32_t i = int32_t(f) % count;
    return i < 0 ? i + count : i;
}

bool Culled(const CSprite& s, float x, float y, float xscale, float yscale)
{
    // Skeleton sprites are never culled here, so their drawer is reached wherever they stand.
    if (GR_SpriteCullDisabled || s.kind == kSpriteSkeleton) return false;
    const float r = float(s.boundingRadius);
    // The sphere is centred on the draw position and takes the larger absolute scale, so mirrored
    // sprites keep a positive radius: boundingRadius 20 with scales -2 and 1 gives 40.
    const float radius = std::fmax(std::fabs(r * xscale), std::fabs(r * yscale));
    const float centre[3] = {x, y, GR_DrawDepth};
    return !GR_SphereIsVisible(centre, radius, true);
}

// A null nineSlice means plain drawing, and one that exists can still be switched off.
bool NineSliceOn(const CSprite& s) { return s.nineSlice && NineSlice_Enabled(s.nineSlice); }

// The page entry of a frame, or the not-loaded line when its slot is empty.
// `*entry` is null when the sprite has no page entries.
bool PageOrReport(const CSprite& s, int32_t frame, TPE** entry)
{
    *entry = nullptr;
    // True with a null entry tells the caller to use the sprite's own texture. False means the
    // failure has already been reported and nothing more should be drawn.
    if (!s.framePages) return true;
    *entry = frame < s.framePageCount ? s.framePages[frame] : nullptr;
    if (*entry) return true;
    g_DebugOutput.Output("Error: Texture page for %s is not loaded\n", s.name ? s.name : "");
    return false;
}

// Gives -1 when the frame has no texture of its own. The callers pass that on unchanged and report
// a failure if the drawer answers false.
int32_t OwnTexture(const CSprite& s, int32_t frame)
{
    return s.ownTextures && frame < s.ownTextureCount ? s.ownTextures[frame] : -1;
}

// `line` is used as the format string, so it must hold exactly one %s, for the sprite's name.
void Failed(const CSprite& s, const char* line) { g_DebugOutput.Output(line, s.name ? s.name : ""); }

} // namespace

// Starts out zeroed. The hooks must be filled in before the first instance is drawn, because the
// instance methods call them without a null test.
constinit InstanceDrawHooks g_InstanceDrawHooks = {};

// Tests a sphere against the six planes of the view frustum. With `applyWorld` the centre and
// radius are first carried through the world matrix, so the caller can pass the coordinates it
// draws with.
bool GR_SphereIsVisible(const float centre[3], float radius, bool applyWorld)
{
    float x = centre[0], y = centre[1], z = centre[2];
    if (applyWorld) {
        const float* m = g_Matrices[kMatrixWorld];
        float s2 = 0;
        for (int j = 0; j < 3; ++j) {
            // Squared length of the coefficients that feed output axis j. The largest of the three
            // scales the radius: a matrix that scales by 2, 3 and 1 gives s2 = 9, so the radius is
            // multiplied by 3.
            const float l = m[j] * m[j] + m[4 + j] * m[4 + j] + m[8 + j] * m[8 + j];
            s2 = l > s2 ? l : s2;
        }
        // All three results are computed before x, y and z are overwritten, since each one needs
        // the old values.
        const float wx = x * m[0] + y * m[4] + z * m[8] + m[12];
        const float wy = x * m[1] + y * m[5] + z * m[9] + m[13];
        const float wz = x * m[2] + y * m[6] + z * m[10] + m[14];
        x = wx, y = wy, z = wz;
        radius *= std::sqrt(s2);
    }
    const float* p = GR_GetViewFrustum();
    // Each plane is four floats, with its positive side inside. One plane with the whole sphere
    // behind it settles the answer; a sphere that just touches a plane still counts as visible,
    // and so does one with a NaN coordinate, because the comparison is then false.
    for (int i = 0; i < 6; ++i, p += 4)
        if (-radius > p[0] * x + p[1] * y + p[2] * z + p[3]) return false;
    return true;
}

// Draws one frame with scale, rotation and colour. The two message arguments let each caller keep
// its own failure text, one for page entries and one for own textures.
void CSprite::DrawFrameExt(int32_t frame, float x, float y, float xscale, float yscale, float angle,
                           uint32_t colour, float alpha, const char* entryFailed, const char* textureFailed)
{
    // Both vector kinds leave before the page lookup, so they need no page entries. They also come
    // before the nine-slice test, which therefore has no effect on them here.
    if (kind == kSpriteVector) {
        Vector_DrawShapes(this, frame, float(originX), float(originY), x, y, xscale, yscale, angle, colour, alpha);
        return;
    }
    if (kind == kSpriteVectorFrames) {
        Vector_DrawFrames(this, frame, float(originX), float(originY), x, y, xscale, yscale, angle, colour, alpha);
        return;
    }
    if (NineSliceOn(*this)) {
        // Nine-slice drawing takes a target size instead of a scale: a width of 64 with xscale 1.5
        // asks for 96. The angle goes on as given, while the bitmap drawers below get it in
        // radians.
        NineSlice_Draw(nineSlice, x, y, float(width) * xscale, float(height) * yscale, angle, colour, alpha, frame,
                       this, false);
        return;
    }
    TPE* entry;
    if (!PageOrReport(*this, frame, &entry)) return;
    const float radians = angle * kDegToRad;
    // The own texture is tried only when the sprite has no page table. An empty slot in an
    // existing table has already ended the draw above.
    if (entry) {
        if (!GR_TPE_DrawExt(entry, float(originX), float(originY), x, y, xscale, yscale, radians, colour, alpha))
            Failed(*this, entryFailed);
    } else if (!GR_Texture_DrawExt(OwnTexture(*this, frame), float(originX), float(originY), x, y, xscale, yscale,
                                   radians, colour, alpha)) {
        Failed(*this, textureFailed);
    }
}

// The unscaled, unrotated, white form of DrawFrameExt. `nineFrame` goes to the nine-slice drawer
// alone, because DrawInstanceSimple may compute a different index for it than for the other
// drawers.
void CSprite::DrawFrameSimple(int32_t frame, int32_t nineFrame, float x, float y, const char* entryFailed,
                              const char* textureFailed)
{
    if (kind == kSpriteVector) {
        Vector_DrawShapes(this, frame, float(originX), float(originY), x, y, 1, 1, 0, 0xFFFFFFFFu, 1);
        return;
    }
    if (kind == kSpriteVectorFrames) {
        Vector_DrawFrames(this, frame, float(originX), float(originY), x, y, 1, 1, 0, 0xFFFFFFFFu, 1);
        return;
    }
    if (NineSliceOn(*this)) {
        NineSlice_Draw(nineSlice, x, y, float(width), float(height), 0, 0xFFFFFFFFu, 1, nineFrame, this, false);
        return;
    }
    TPE* entry;
    if (!PageOrReport(*this, frame, &entry)) return;
    if (entry) {
        // These drawers take no origin, so it is subtracted from the position here.
        if (!GR_TPE_Draw(entry, x - float(originX), y - float(originY))) Failed(*this, entryFailed);
    } else if (!GR_Texture_Draw(OwnTexture(*this, frame), x - float(originX), y - float(originY))) {
        Failed(*this, textureFailed);
    }
}

void CSprite::Draw(float subimage, float x, float y, float xscale, float yscale, float angle, uint32_t colour,
                   float alpha)
{
    // The frameCount test also protects the remainder in FrameOf from a zero divisor. A negative
    // sub-image draws nothing when the sprite has a sequence; without one it wraps round from the
    // last frame.
    if (frameCount <= 0 || (sequence && subimage < 0)) return;
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_SPRITE_DRAW);
    const int32_t frame = FrameOf(subimage, frameCount);
    if (Culled(*this, x, y, xscale, yscale)) return;
    if (kind == kSpriteSkeleton) {
        // The skeleton drawer gets the raw sub-image, not the wrapped frame, so its fraction is
        // kept.
        Skeleton_Draw(subimage, x, y, xscale, yscale, angle, colour, alpha, this);
        return;
    }
    DrawFrameExt(frame, x, y, xscale, yscale, angle, colour, alpha, "Error attempting to draw sprite %s\n",
                 "Error attempting to draw sprite %s\n");
}

void CSprite::DrawSimple(float subimage, float x, float y)
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_SPRITE_DRAW_SIMPLE);
    if (frameCount <= 0 || (sequence && subimage < 0)) return;
    if (kind == kSpriteSkeleton) {
        Skeleton_Draw(subimage, x, y, 1, 1, 0, 0xFFFFFFFFu, 1, this);
        return;
    }
    const int32_t frame = FrameOf(subimage, frameCount);
    if (Culled(*this, x, y, 1, 1)) return;
    // The same frame is passed twice, so nine-slice and plain sprites show the same image on this
    // path.
    DrawFrameSimple(frame, frame, x, y, "Error attempting to draw sprite (7) %s\n",
                    "Error attempting to draw sprite (6) %s\n");
}

// Fits the frame into a rectangle of w by h whose top left corner is (x, y). The drawers get an
// origin of 0 for that reason, and no culling is done.
void CSprite::DrawStretched(float subimage, float x, float y, float w, float h, uint32_t colour, float alpha)
{
    if (frameCount <= 0 || (sequence && subimage < 0)) return;
    // The negated comparisons refuse NaN as well as zero and negative sizes. The width and height
    // tests keep the divisions below from dividing by zero.
    if (!(w > 0) || !(h > 0) || width < 1 || height < 1) return;
    const float xs = w / float(width), ys = h / float(height);
    if (kind == kSpriteVector) {
        // Truncates without wrapping: with 4 frames, 7.9 goes on as 7. The range test keeps the
        // cast defined, and NaN fails it and gives 0.
        const int32_t frame = subimage > -2147483648.0f && subimage < 2147483648.0f ? int32_t(subimage) : 0;
        Vector_DrawShapes(this, frame, 0, 0, x, y, xs, ys, 0, colour, alpha);
        return;
    }
    const int32_t frame = FrameOf(subimage, frameCount);
    if (kind == kSpriteVectorFrames) {
        Vector_DrawFrames(this, frame, 0, 0, x, y, xs, ys, 0, colour, alpha);
        return;
    }
    if (NineSliceOn(*this)) {
        NineSlice_Draw(nineSlice, x, y, w, h, 0, colour, alpha, frame, this, true);
        return;
    }
    TPE* entry;
    if (!PageOrReport(*this, frame, &entry)) return;
    if (entry) {
        if (!GR_TPE_DrawExt(entry, 0, 0, x, y, xs, ys, 0, colour, alpha))
            Failed(*this, "Error attempting to draw sprite (10) %s\n");
    } else if (!GR_Texture_DrawExt(OwnTexture(*this, frame), 0, 0, x, y, xs, ys, 0, colour, alpha)) {
        Failed(*this, "Error attempting to draw sprite (11) %s\n");
    }
}

void CSprite::DrawPart(float subimage, float left, float top, float w, float h, float x, float y, float xscale,
                       float yscale, uint32_t colour, float alpha)
{
    if (frameCount <= 0 || (sequence && subimage < 0)) return;
    // Parts can be cut from bitmap sprites only; the other kinds draw nothing and raise no error.
    if (kind != kSpriteBitmap) return;
    if (NineSliceOn(*this)) {
        // The return after the error makes sure that nothing is drawn even if VM_Error comes back.
        VM_Error("%s", kNineSliceRefused);
        return;
    }
    const int32_t frame = FrameOf(subimage, frameCount);
    TPE* entry;
    if (!PageOrReport(*this, frame, &entry)) return;
    if (entry) {
        if (!GR_TPE_DrawPart(entry, left, top, w, h, x, y, xscale, yscale, 0, colour, alpha))
            Failed(*this, "Error attempting to draw sprite (12) %s\n");
    } else if (!GR_Texture_DrawPart(OwnTexture(*this, frame), left, top, w, h, x, y, xscale, yscale, 0, colour,
                                    alpha)) {
        Failed(*this, "Error attempting to draw sprite (13) %s\n");
    }
}

void CSprite::DrawGeneral(float subimage, float left, float top, float w, float h, float x, float y, float xscale,
                          float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha)
{
    if (frameCount <= 0 || (sequence && subimage < 0)) return;
    if (kind != kSpriteBitmap) return;
    if (NineSliceOn(*this)) {
        VM_Error("%s", kNineSliceRefused);
        return;
    }
    const int32_t frame = FrameOf(subimage, frameCount);
    if (!GR_SpriteCullDisabled) {
        const float theta = float(double(angle) * M_PI / 180.0);
        const float c = std::cos(theta), s = std::sin(theta);
        const float W = w * xscale, H = h * yscale;
        // Centre of the part's rectangle after turning it about (x, y). With W = 10, H = 4 and an
        // angle of 90 degrees at the origin it is (2, -5). Half the diagonal is the radius, which
        // covers the rectangle at every angle.
        const float centre[3] = {x + (W * c + H * s) / 2, y + (H * c - W * s) / 2, GR_DrawDepth};
        if (!GR_SphereIsVisible(centre, std::sqrt(W * W + H * H) / 2, true)) return;
    }
    TPE* entry;
    if (!PageOrReport(*this, frame, &entry)) return;
    const float radians = angle * kDegToRad;
    if (entry) {
        if (!GR_TPE_DrawGeneral(entry, left, top, w, h, x, y, xscale, yscale, radians, c1, c2, c3, c4, alpha))
            Failed(*this, "Error attempting to draw sprite (14) %s\n");
    } else if (!GR_Texture_DrawGeneral(OwnTexture(*this, frame), left, top, w, h, x, y, xscale, yscale, radians, c1,
                                       c2, c3, c4, alpha)) {
        Failed(*this, "Error attempting to draw sprite (15) %s\n");
    }
}

void CSprite::DrawTiled(float subimage, float x, float y, float xscale, float yscale, bool across, bool down,
                        float left, float top, float w, float h, uint32_t colour, float alpha)
{
    if (frameCount <= 0 || (sequence && subimage < 0)) return;
    // Stands before the vector cases, so a vector sprite with nine-slice enabled is refused here
    // although DrawFrameExt would draw it.
    if (NineSliceOn(*this)) {
        VM_Error("%s", kNineSliceRefused);
        return;
    }
    if (kind == kSpriteVector) {
        const int32_t frame = subimage > -2147483648.0f && subimage < 2147483648.0f ? int32_t(subimage) : 0;
        Vector_DrawShapesTiled(this, frame, x, y, xscale, yscale, across, down, left, top, w, h, colour, alpha);
        return;
    }
    const int32_t frame = FrameOf(subimage, frameCount);
    if (kind == kSpriteVectorFrames) {
        Vector_DrawFramesTiled(this, frame, x, y, xscale, yscale, across, down, left, top, w, h, colour, alpha);
        return;
    }
    TPE* entry;
    if (!PageOrReport(*this, frame, &entry)) return;
    if (entry) {
        if (!GR_TPE_DrawTiled(entry, float(originX), float(originY), x, y, xscale, yscale, across, down, left, top,
                              w, h, colour, alpha))
            Failed(*this, "Error attempting to draw sprite (16) %s\n");
    } else if (!GR_Texture_DrawTiled(OwnTexture(*this, frame), float(originX), float(originY), x, y, xscale, yscale,
                                     across, down, left, top, w, h, colour, alpha)) {
        Failed(*this, "Error attempting to draw sprite (17) %s\n");
    }
}

void CSprite::DrawPos(float subimage, float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4,
                      uint32_t, float alpha)
{
    if (frameCount < 1 || (sequence && subimage < 0)) return;
    const int32_t frame = FrameOf(subimage, frameCount);
    if (NineSliceOn(*this)) {
        VM_Error("%s", kNineSliceRefused);
        return;
    }
    // The corners are mapped to a rectangle on a texture page, so a sprite with only its own
    // textures draws nothing.
    if (!framePages) return;
    TPE* entry;
    if (!PageOrReport(*this, frame, &entry)) return;
    TextureEntry* e = GR_Texture_Get(entry->page, false, false, false, true);
    if (!e) {
        Failed(*this, "Error attempting to draw sprite (5) %s\n");
        return;
    }
    const uint32_t c = GR_ColourWithAlpha(0xFFFFFFFFu, alpha);
    // Page pixels become texture coordinates: with a texelWidth of 1/256, an entry at x = 64 and
    // 32 wide spans 0.25 to 0.375.
    const float l = entry->x * e->texelWidth, t = entry->y * e->texelHeight;
    const float r = (entry->x + entry->width) * e->texelWidth, b = (entry->y + entry->height) * e->texelHeight;
    GR_EmitTexturedQuad(e->record, x1, y1, x2, y2, x3, y3, x4, y4, l, t, r, b, c, c, c, c);
}

// sphere_is_visible(x, y, z, radius): the sphere as given, without the world
// matrix.
void F_SphereIsVisible(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float centre[3] = {Arg_GetFloat(argc, args, 0), Arg_GetFloat(argc, args, 1), Arg_GetFloat(argc, args, 2)};
    RValue_SetBool(&result, GR_SphereIsVisible(centre, Arg_GetFloat(argc, args, 3), false));
}

// The 4 matches the arguments the builtin reads, at indices 0 to 3.
void SpriteDraw_RegisterBuiltins() { Function_Add("sphere_is_visible", F_SphereIsVisible, 4); }
