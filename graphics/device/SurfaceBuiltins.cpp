/*
 * Makes surfaces available to scripts: handlers read and check the script arguments, call the
 * surface layer or the texture drawing functions, and store a result where there is one. Surface
 * arguments arrive as tagged references and are turned into ids, which are looked up again on each
 * call. Resizing the application surface is only recorded as a request, while other surfaces
 * change at once. Copies set the destination as target for the length of one draw, and reads and
 * saves go through a temporary pixel buffer that is freed here. The handlers are private to this
 * unit and reach scripts through the registration at the end, which has to run first.
 */
#include "graphics/device/SurfaceBuiltins.h"

#include <cstring>
#include <string>

#include "Platform/MemoryManager.h"
#include "host/debugger/DebugEventLog.h"
#include "graphics/device/DrawState.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/textures/TexturedQuads.h"
#include "gamedata/Loader.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

// Request left by surface_resize for the application surface: a pending flag, then width and
// height. A second request before it is taken replaces the first.
ApplicationSurfaceResize g_ApplicationSurfaceResize;

namespace {

// Passed as the colour by draws that have no colour argument.
constexpr uint32_t kWhite = 0xFFFFFF;
// Limit of surface_resize alone; surface_create leaves the upper limit to what GR_Surface_Create
// finds the device can make.
constexpr int32_t kMaxResize = 8192;
// Debugger event log category of graphics events.
constexpr int32_t kDebugEventGraphics = 4;
constexpr const char* kNoSurface = "Trying to use non-existing surface.";

// Brings the 0 to 255 draw alpha to the 0 to 1 scale of the texture draws: 51 gives 0.2. Draws
// with an alpha argument use that instead and do not multiply this in.
float DrawAlpha() { return float(GR_DrawAlpha) / 255.0f; }

// The debugger's event log takes graphics lines only while the game's debug
// byte is clear.
bool LogEvents() { return g_GameHeader.debugFlag == 0; }

// Common path for surface arguments; surface_exists is the exception and decodes its own.
int32_t ReadSurface(int32_t argc, const RValue* args, int32_t index)
{
    return Arg_GetRef(argc, args, index, REFTAG_SURFACE, false);
}

bool IsUndefined(int32_t argc, const RValue* args, int32_t index)
{
    // The count is tested first, so args is not read past its end when the argument was left out.
    return index >= argc || RValue_GetKind(&args[index]) == VALUE_UNDEFINED;
}

// Lets a null surface through as a null record, so callers can test once for a missing surface and
// a missing texture.
Texture* ColourRecord(const CSurface* s) { return s ? GR_Texture_GetRecord(s->colourId) : nullptr; }

// ---------------------------------------------------------------------------
// Creation, size and lifetime

void F_SurfaceCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t w = Arg_GetInt32(argc, args, 0), h = Arg_GetInt32(argc, args, 1);
    if (w <= 0 || h <= 0) {
        VM_Error("Can't create a surface with either a width or height with a value less than or equal to zero");
        return;
    }
    // Without a third argument the format is 6, rgba8unorm.
    const int32_t format = argc > 2 ? Arg_GetInt32(argc, args, 2) : 6;
    if (!GR_Surface_IsValidFormat(format)) {
        VM_Error("Surface can't be created with format %d\n", format);
        return;
    }
    // A format can be known by number and still be missing on this device, hence the second test
    // with its own message.
    if (!GR_Texture_IsFormatSupported(format)) {
        VM_Error("Platform doesn't support surface created with format %d\n", format);
        return;
    }
    // When the textures cannot be made this is -1, and the script gets a reference to -1:
    // surface_exists answers 0 for it and surface_free ignores it.
    const int32_t id = GR_Surface_Create(w, h, -1, format);
    RValue_SetRef(&result, REFTAG_SURFACE, id);
    if (LogEvents()) Debug_LogEvent(kDebugEventGraphics, "Create %ix%i surface (id %i)", w, h, id);
}

void F_SurfaceCreateExt(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    VM_Error("surface_create_ext() not supported");
    RValue_SetReal(&result, -1);
}

void F_SurfaceResize(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t id = ReadSurface(argc, args, 0);
    const int32_t w = Arg_GetInt32(argc, args, 1), h = Arg_GetInt32(argc, args, 2);
    if (w <= 0 || h <= 0 || w > kMaxResize || h > kMaxResize) {
        VM_Error("Invalid surface dimensions");
        return;
    }
    // Tested before existence, so the request is accepted even while that surface has no record.
    // The script gets 1 although the size has not changed yet.
    if (id == GR_Surface_ApplicationSurface()) {
        g_ApplicationSurfaceResize = {true, w, h};
        RValue_SetReal(&result, 1);
        return;
    }
    if (!GR_Surface_Exists(id)) {
        VM_Error("Surface does not exist");
        return;
    }
    // A surface in use has already been reported by GR_Surface_Resize. A resize that fails later,
    // while making the textures, has removed the surface.
    if (!GR_Surface_Resize(id, w, h)) return;
    RValue_SetReal(&result, 1);
    if (LogEvents()) Debug_LogEvent(kDebugEventGraphics, "Resize surface to %ix%i (id %i)", w, h, id);
}

void F_SurfaceFree(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // A variable that holds no surface, or an id of -1 from a failed creation, is let through
    // without an error.
    if (IsUndefined(argc, args, 0)) return;
    const int32_t id = ReadSurface(argc, args, 0);
    if (id < 0) return;
    // Freeing a target that is set or waiting on the stack would leave a later reset going back to
    // textures that are gone.
    if (GR_Surface_IsInUse(id)) {
        VM_Error("Surface in use via surface_set_target(). It can not be freed until it has been removed from the "
                 "surface stack.");
        return;
    }
    // The application surface is left alone here, since scripts do not own its lifetime.
    if (id != GR_Surface_ApplicationSurface()) {
        // The order matters: batched draws may use the texture, and the record holds the ids
        // needed to free the textures, so it goes last.
        GR_D3D_FlushBatch();
        GR_Surface_FreeTextures(id);
        GR_Surface_Remove(id);
    }
    if (LogEvents()) Debug_LogEvent(kDebugEventGraphics, "Free surface (id %i)", id);
}

void F_SurfaceExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Stays -1 for an absent, undefined or object argument and for a reference of another kind,
    // and no surface is made with that id, so the answer is 0 without an error.
    int32_t id = -1;
    if (argc > 0) {
        const RValue& v = args[0];
        const uint32_t kind = RValue_GetKind(&v);
        if (kind == VALUE_REF) {
            // A reference carries its tag in the upper 32 bits and its id in the lower ones, so a
            // sprite with id 5 is not taken for surface 5.
            if (uint32_t(uint64_t(v.v64) >> 32) == REFTAG_SURFACE) id = v.v32;
        } else if (kind != VALUE_UNDEFINED && kind != VALUE_OBJECT) {
            id = Arg_GetInt32(argc, args, 0);
        }
    }
    RValue_SetReal(&result, GR_Surface_Exists(id) ? 1 : 0);
}

void F_SurfaceFormatIsSupported(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t format = Arg_GetInt32(argc, args, 0);
    // The same two tests as surface_create, so 1 means that the format will not be refused there;
    // the size still can be.
    RValue_SetReal(&result, GR_Surface_IsValidFormat(format) && GR_Texture_IsFormatSupported(format) ? 1 : 0);
}

void F_SurfaceGetFormat(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // 0 for a missing surface, without an error.
    RValue_SetReal(&result, GR_Surface_GetFormat(ReadSurface(argc, args, 0)));
}

void F_SurfaceGetWidth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // For the application surface this is the tracked size, which a pending resize request does
    // not change; -1 for a missing surface.
    RValue_SetReal(&result, GR_Surface_GetWidth(ReadSurface(argc, args, 0)));
}

void F_SurfaceGetHeight(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, GR_Surface_GetHeight(ReadSurface(argc, args, 0)));
}

void F_SurfaceGetTexture(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CSurface* s = GR_Surface_Find(ReadSurface(argc, args, 0));
    // A texture id, not a surface id. A resize makes new textures, so scripts should ask again
    // afterwards.
    RValue_SetInt64(&result, s ? s->colourId : -1);
}

void F_SurfaceGetTextureDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CSurface* s = GR_Surface_Find(ReadSurface(argc, args, 0));
    // -1 stands both for a missing surface and for one made without depth; surface_has_depth tells
    // them apart by raising an error for the first.
    RValue_SetInt64(&result, s ? s->depthId : -1);
}

void F_SurfaceHasDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Set first so that the error path also leaves a defined answer.
    RValue_SetBool(&result, false);
    const CSurface* s = GR_Surface_Find(ReadSurface(argc, args, 0));
    if (!s) {
        VM_Error("surface_has_depth() - surface does not exist!");
        return;
    }
    RValue_SetBool(&result, s->depthId != -1);
}

void F_SurfaceDepthDisable(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The script switches depth off while the flag says it is on, hence the negation. Existing
    // surfaces keep what they have until they are resized.
    g_SurfacesHaveDepth = !Arg_GetBool(argc, args, 0);
}

void F_SurfaceGetDepthDisable(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, g_SurfacesHaveDepth ? 0 : 1);
}

// ---------------------------------------------------------------------------
// Targets

void F_SurfaceSetTarget(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t id = ReadSurface(argc, args, 0);
    // The second surface lends its depth texture only. Passing -1 for it comes to the same as
    // leaving it out.
    const int32_t depth = argc > 1 ? ReadSurface(argc, args, 1) : id;
    RValue_SetReal(&result, GR_Surface_SetTarget(0, id, depth) ? 1 : 0);
}

void F_SurfaceSetTargetExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t stage = Arg_GetInt32(argc, args, 0);
    const int32_t id = ReadSurface(argc, args, 1);
    // For stage 0 the -1 turns into the surface's own depth. Stages 1 to 3 keep the current depth
    // target and need no reset of their own.
    RValue_SetReal(&result, GR_Surface_SetTarget(stage, id, -1) ? 1 : 0);
}

void F_SurfaceResetTarget(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // Undoes one stage 0 set together with any extra stages set since then. Answers 0 when the
    // stack is empty.
    RValue_SetReal(&result, GR_Surface_ResetTarget() ? 1 : 0);
}

void F_SurfaceGetTarget(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // A plain id, -1 when no surface is set.
    RValue_SetReal(&result, g_SurfaceColourTarget[0]);
}

void F_SurfaceGetTargetExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t stage = Arg_GetInt32(argc, args, 0);
    // The range test guards the four-element array; a stage outside it reads as unused.
    RValue_SetReal(&result, stage >= 0 && stage <= 3 ? g_SurfaceColourTarget[stage] : -1);
}

void F_SurfaceGetTargetDepth(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // Id of the surface whose depth texture is in use, which can differ from the colour target
    // when two surfaces were given.
    RValue_SetReal(&result, g_SurfaceDepthTarget);
}

// ---------------------------------------------------------------------------
// Drawing

constexpr float kDegToRad = 0.017453292f;

// The surface of argument 0, reported when it does not exist.
const CSurface* DrawnSurface(int32_t argc, const RValue* args)
{
    const CSurface* s = GR_Surface_Find(ReadSurface(argc, args, 0));
    if (!s) VM_Error("%s", kNoSurface);
    return s;
}

void F_DrawSurface(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CSurface* s = DrawnSurface(argc, args);
    if (!s) return;
    // The id is taken out here, so nothing below depends on the record staying alive while the
    // other arguments are read. The other draws do the same.
    const int32_t colour = s->colourId;
    GR_Texture_Draw(colour, Arg_GetFloat(argc, args, 1), Arg_GetFloat(argc, args, 2));
}

void F_DrawSurfaceExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CSurface* s = DrawnSurface(argc, args);
    if (!s) return;
    const int32_t texture = s->colourId;
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    const float xs = Arg_GetFloat(argc, args, 3), ys = Arg_GetFloat(argc, args, 4), rot = Arg_GetFloat(argc, args, 5);
    const uint32_t colour = Arg_GetUInt32(argc, args, 6);
    const float alpha = Arg_GetFloat(argc, args, 7);
    // Scripts give the rotation in degrees, as argument 5; 180 becomes about 3.14159.
    GR_Texture_DrawExt(texture, 0, 0, x, y, xs, ys, rot * kDegToRad, colour, alpha);
}

void F_DrawSurfaceStretched(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CSurface* s = DrawnSurface(argc, args);
    if (!s) return;
    // Passed by id, because the surface layer needs the record's size to turn the wanted size into
    // a scale.
    const int32_t id = s->id;
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    const float w = Arg_GetFloat(argc, args, 3), h = Arg_GetFloat(argc, args, 4);
    // A width or height of zero or less draws nothing and raises no error.
    GR_Surface_DrawStretched(id, x, y, w, h, kWhite, DrawAlpha());
}

void F_DrawSurfaceStretchedExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CSurface* s = DrawnSurface(argc, args);
    if (!s) return;
    const int32_t id = s->id;
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    const float w = Arg_GetFloat(argc, args, 3), h = Arg_GetFloat(argc, args, 4);
    const uint32_t colour = Arg_GetUInt32(argc, args, 5);
    const float alpha = Arg_GetFloat(argc, args, 6);
    // Differs from the plain version only in taking colour and alpha from arguments 5 and 6.
    GR_Surface_DrawStretched(id, x, y, w, h, colour, alpha);
}

// Shared by both part draws. Arguments 1 to 6 are left, top, width, height, x and y; with ext, 7
// to 10 add the two scales, colour and alpha, which otherwise are 1, 1, white and the draw alpha.
void DrawPart(int32_t argc, const RValue* args, bool ext)
{
    const CSurface* s = DrawnSurface(argc, args);
    if (!s) return;
    const int32_t id = s->id;
    float v[6];
    for (int32_t i = 0; i < 6; ++i) v[i] = Arg_GetFloat(argc, args, 1 + i);
    float xs = 1.0f, ys = 1.0f, alpha = DrawAlpha();
    uint32_t colour = kWhite;
    if (ext) {
        xs = Arg_GetFloat(argc, args, 7);
        ys = Arg_GetFloat(argc, args, 8);
        colour = Arg_GetUInt32(argc, args, 9);
        alpha = Arg_GetFloat(argc, args, 10);
    }
    // GR_Surface_DrawPart reports a missing surface itself, so the error is raised here only for
    // an existing surface whose draw failed. Without the second test a missing one would be
    // reported twice.
    if (!GR_Surface_DrawPart(id, v[0], v[1], v[2], v[3], v[4], v[5], xs, ys, colour, alpha) && GR_Surface_Exists(id))
        VM_Error("%s", kNoSurface);
}

void F_DrawSurfacePart(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { DrawPart(argc, args, false); }
void F_DrawSurfacePartExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { DrawPart(argc, args, true); }

void F_DrawSurfaceGeneral(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const CSurface* s = DrawnSurface(argc, args);
    if (!s) return;
    const int32_t texture = s->colourId;
    float v[9];
    // Nine floats from arguments 1 to 9, the last of them the angle, then four colours from 10 to
    // 13 and the alpha in 14: with the surface that makes the 15 registered below.
    for (int32_t i = 0; i < 9; ++i) v[i] = Arg_GetFloat(argc, args, 1 + i);
    uint32_t c[4];
    for (int32_t i = 0; i < 4; ++i) c[i] = Arg_GetUInt32(argc, args, 10 + i);
    const float alpha = Arg_GetFloat(argc, args, 14);
    GR_Texture_DrawGeneral(texture, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8] * kDegToRad, c[0], c[1],
                           c[2], c[3], alpha);
}

bool RoomArea(float area[4])
{
    int32_t w = 0, h = 0;
    // The room size comes from a service that may not be installed or may have no room to report.
    // A 1024 x 768 room gives the area 0, 0, 1024, 768.
    if (g_GraphicsServices.roomSize == nullptr || !g_GraphicsServices.roomSize(&w, &h)) return false;
    area[0] = 0;
    area[1] = 0;
    area[2] = float(w);
    area[3] = float(h);
    return true;
}

void F_DrawSurfaceTiled(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    float area[4];
    // Comes before the surface lookup, so without a room nothing is drawn and a missing surface is
    // not reported either.
    if (!RoomArea(area)) return;
    const CSurface* s = DrawnSurface(argc, args);
    if (!s) return;
    const int32_t id = s->id;
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    GR_Surface_DrawTiled(id, x, y, 1.0f, 1.0f, area, kWhite, DrawAlpha());
}

void F_DrawSurfaceTiledExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    float area[4];
    if (!RoomArea(area)) return;
    const CSurface* s = DrawnSurface(argc, args);
    if (!s) return;
    const int32_t id = s->id;
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    const float xs = Arg_GetFloat(argc, args, 3), ys = Arg_GetFloat(argc, args, 4);
    const uint32_t colour = Arg_GetUInt32(argc, args, 5);
    const float alpha = Arg_GetFloat(argc, args, 6);
    // The scales size each tile, while the area covered stays the whole room.
    GR_Surface_DrawTiled(id, x, y, xs, ys, area, colour, alpha);
}

// ---------------------------------------------------------------------------
// Reading and copying

void SurfaceGetPixelExt(RValue& result, int32_t argc, const RValue* args)
{
    // The answer when the surface is missing or its texel cannot be read.
    RValue_SetReal(&result, 0);
    const CSurface* s = GR_Surface_Find(ReadSurface(argc, args, 0));
    const int32_t x = Arg_GetInt32(argc, args, 1), y = Arg_GetInt32(argc, args, 2);
    if (!s) {
        VM_Error("%s", kNoSurface);
        return;
    }
    Texture* record = ColourRecord(s);
    // Reads a rectangle of one pixel, so each call is a separate read from the device; a loop over
    // many pixels is slow.
    uint8_t* texel = record ? GR_Texture_ReadRect(record, x, y, 1, 1) : nullptr;
    if (!texel) return;
    // The value's type depends on the format: a number for some, an array for others, which
    // surface_getpixel below relies on.
    if (!GR_TexelToValue(record->kind, texel, &result))
        VM_Error("F_SurfaceGetPixelExt trying to get pixel from surface with unsupported format %s",
                 GR_Surface_FormatName(record->kind));
    // The buffer belongs to this function and has to outlive the conversion, which reads from it.
    MemoryManager::Free(texel);
}

void F_SurfaceGetPixelExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SurfaceGetPixelExt(result, argc, args);
}

void F_SurfaceGetPixel(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SurfaceGetPixelExt(result, argc, args);
    const uint32_t kind = RValue_GetKind(&result);
    // Keeps the low 24 bits and drops the top byte: 0xFF332211 becomes 0x332211. Arrays lose what
    // follows their third element in the same way.
    if (kind == VALUE_REAL)
        RValue_SetReal(&result, double(uint32_t(result.real) & 0xFFFFFFu));
    else if (kind == VALUE_ARRAY && result.arr != nullptr)
        result.arr->Resize(3);
}

// Draws the rectangle (sx, sy, w, h) of the source's colour texture into the
// destination at (x, y) with blending and depth testing off.
void CopySurface(int32_t destination, float x, float y, int32_t source, float sx, float sy, float w, float h)
{
    // Both are checked before anything is changed, so an error leaves targets and render states as
    // they were.
    const CSurface* d = GR_Surface_Find(destination);
    const CSurface* s = GR_Surface_Find(source);
    if (!d || !s) {
        VM_Error("%s", kNoSurface);
        return;
    }
    // Only a target that was set is popped afterwards.
    if (!GR_Surface_SetTarget(0, destination, -1)) return;
    // Saved after the target is set and restored before it is popped, so the two nest. A return
    // added in between would leave both unbalanced.
    RenderStateManager::SaveStates();
    RenderStateManager::SetRenderState(12, 0);
    RenderStateManager::SetRenderState(1, 0);
    // The target change may have re-made nothing, but look the records up
    // again rather than keep pointers across it.
    d = GR_Surface_Find(destination);
    // Colour records are taken from these fresh pointers, since setting a target can flush batched
    // draws first.
    s = GR_Surface_Find(source);
    if (d && s) GR_Texture_CopyTransformed(ColourRecord(d), x, y, ColourRecord(s), sx, sy, w, h);
    RenderStateManager::RestoreStates(false);
    GR_Surface_ResetTarget();
}

void F_SurfaceCopy(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t destination = ReadSurface(argc, args, 0);
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    const int32_t source = ReadSurface(argc, args, 3);
    // For a missing source both sizes are -1, but CopySurface reports the error before it uses
    // them.
    CopySurface(destination, x, y, source, 0, 0, float(GR_Surface_GetWidth(source)),
                float(GR_Surface_GetHeight(source)));
}

void F_SurfaceCopyPart(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t destination = ReadSurface(argc, args, 0);
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    const int32_t source = ReadSurface(argc, args, 3);
    // The source rectangle is read in whole pixels, while the destination position keeps its
    // fraction.
    const int32_t xs = Arg_GetInt32(argc, args, 4), ys = Arg_GetInt32(argc, args, 5);
    const int32_t ws = Arg_GetInt32(argc, args, 6), hs = Arg_GetInt32(argc, args, 7);
    CopySurface(destination, x, y, source, float(xs), float(ys), float(ws), float(hs));
}

// ---------------------------------------------------------------------------
// Saving

// Writes the rectangle of the surface's colour texture as a PNG; the alpha
// channel is kept as stored.
void SaveSurface(int32_t id, const char* fileName, int32_t x, int32_t y, int32_t w, int32_t h, const char* who,
                 const char* builtin)
{
    // A name that leaves the save area is refused before anything is read.
    std::string path;
    if (!File_ResolveSavePath(fileName, builtin, &path)) return;
    const CSurface* s = GR_Surface_Find(id);
    Texture* record = ColourRecord(s);
    if (!record) return;
    // The pixels go to the writer unconverted, so other layouts are refused. The error names the
    // handler given in who, while builtin goes to the path check.
    if (record->kind != 6) {
        VM_Error("%s: surface format is %s but must be %s", who, GR_Surface_FormatName(record->kind),
                 "surface_rgba8unorm");
        return;
    }
    uint8_t* pixels = GR_Texture_ReadRect(record, x, y, w, h);
    if (!pixels) return;
    write_png_file(fileName, pixels, w, h);
    // The buffer is freed once the writer is done with it; every earlier return comes before it
    // exists.
    MemoryManager::Free(pixels);
}

void F_SurfaceSave(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t id = ReadSurface(argc, args, 0);
    const char* fileName = Arg_GetString(argc, args, 1);
    // Checked here because SaveSurface returns silently when there is no record, and the sizes
    // asked for below would be -1.
    if (!GR_Surface_Exists(id)) {
        VM_Error("%s", kNoSurface);
        return;
    }
    SaveSurface(id, fileName, 0, 0, GR_Surface_GetWidth(id), GR_Surface_GetHeight(id), "F_SurfaceSave", "surface_save");
}

void F_SurfaceSavePart(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t id = ReadSurface(argc, args, 0);
    const char* fileName = Arg_GetString(argc, args, 1);
    const int32_t x = Arg_GetInt32(argc, args, 2), y = Arg_GetInt32(argc, args, 3);
    const int32_t w = Arg_GetInt32(argc, args, 4), h = Arg_GetInt32(argc, args, 5);
    if (!GR_Surface_Exists(id)) {
        VM_Error("%s", kNoSurface);
        return;
    }
    // The rectangle is passed on as given, without clipping it to the surface.
    SaveSurface(id, fileName, x, y, w, h, "F_SurfaceSavePart", "surface_save_part");
}

void F_ShaderEnableCornerId(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Sets a mode shared by the graphics code; it stays in force until the next call.
    GR_CornerIdMode = Arg_GetBool(argc, args, 0);
}

} // namespace

// The number is the argument count, with -1 for the two functions that accept an optional last
// argument and look at argc themselves. Handlers with a fixed count index their arguments without
// checking argc, so a handler that reads one more needs its count raised here.
void SurfaceBuiltins_Register()
{
    Function_Add("shader_enable_corner_id", F_ShaderEnableCornerId, 1);
    Function_Add("surface_create", F_SurfaceCreate, -1);
    Function_Add("surface_create_ext", F_SurfaceCreateExt, 3);
    Function_Add("surface_format_is_supported", F_SurfaceFormatIsSupported, 1);
    Function_Add("surface_get_format", F_SurfaceGetFormat, 1);
    Function_Add("surface_resize", F_SurfaceResize, 3);
    Function_Add("surface_free", F_SurfaceFree, 1);
    Function_Add("surface_exists", F_SurfaceExists, 1);
    Function_Add("surface_get_width", F_SurfaceGetWidth, 1);
    Function_Add("surface_get_height", F_SurfaceGetHeight, 1);
    Function_Add("surface_get_texture", F_SurfaceGetTexture, 1);
    Function_Add("surface_get_texture_depth", F_SurfaceGetTextureDepth, 1);
    Function_Add("surface_get_target", F_SurfaceGetTarget, 0);
    Function_Add("surface_get_target_depth", F_SurfaceGetTargetDepth, 0);
    Function_Add("surface_set_target", F_SurfaceSetTarget, -1);
    Function_Add("surface_get_target_ext", F_SurfaceGetTargetExt, 1);
    Function_Add("surface_set_target_ext", F_SurfaceSetTargetExt, 2);
    Function_Add("surface_reset_target", F_SurfaceResetTarget, 0);
    Function_Add("surface_depth_disable", F_SurfaceDepthDisable, 1);
    Function_Add("surface_get_depth_disable", F_SurfaceGetDepthDisable, 0);
    Function_Add("surface_has_depth", F_SurfaceHasDepth, 1);
    Function_Add("draw_surface", F_DrawSurface, 3);
    Function_Add("draw_surface_ext", F_DrawSurfaceExt, 8);
    Function_Add("draw_surface_stretched", F_DrawSurfaceStretched, 5);
    Function_Add("draw_surface_stretched_ext", F_DrawSurfaceStretchedExt, 7);
    Function_Add("draw_surface_part", F_DrawSurfacePart, 7);
    Function_Add("draw_surface_part_ext", F_DrawSurfacePartExt, 11);
    Function_Add("draw_surface_general", F_DrawSurfaceGeneral, 15);
    Function_Add("draw_surface_tiled", F_DrawSurfaceTiled, 3);
    Function_Add("draw_surface_tiled_ext", F_DrawSurfaceTiledExt, 7);
    Function_Add("surface_save", F_SurfaceSave, 2);
    Function_Add("surface_save_part", F_SurfaceSavePart, 6);
    Function_Add("surface_getpixel", F_SurfaceGetPixel, 3);
    Function_Add("surface_getpixel_ext", F_SurfaceGetPixelExt, 3);
    Function_Add("surface_copy", F_SurfaceCopy, 4);
    Function_Add("surface_copy_part", F_SurfaceCopyPart, 8);
}
