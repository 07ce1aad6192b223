/*
 * Gives scripts their text and sprite drawing calls: the handlers unpack arguments by position,
 * check them and pass plain numbers to the Text_ and Sprite_ drawers. Font and alignment are kept
 * in globals that the setters change and the getters read back. Handlers that take a sprite
 * argument get it through DrawSprite_ReadArgs, whose error report may return, so they test the
 * sprite again before drawing. draw_self and draw_sprite_ext also set GR_DrawingInstance around
 * their draw, which tells skeleton drawing whose pose to use. TextSpriteBuiltins_Register must run
 * before scripts can call the handlers, and it also points sprite fonts at the sprite drawers.
 */
#include "graphics/sprites/TextSpriteBuiltins.h"

#include <cmath>

#include "graphics/fonts/SpriteFontDraw.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/sprites/InstanceDraw.h"
#include "graphics/sprites/Sprite.h"
#include "vm/ScriptObject.h"
#include "vm/Builtins.h"
#include "vm/Error.h"


// Puts back the values that the setters store for input they do not accept: no font (-1) and
// alignment 0 on both axes. Unlike draw_set_font, it does not call Font_EnsureDefault.
void Text_ResetState()
{
    g_CurrentFont = -1;
    g_TextHAlign = 0;
    g_TextVAlign = 0;
}

namespace {

// Colour for the forms that take no colour argument; they pair it with DrawAlpha().
constexpr uint32_t kWhite = 0xFFFFFF;

// Gives null when self is null or is a script object of another kind, so callers need just one
// test before using the instance hooks. The cast relies on an instance beginning with its
// CScriptObject part, where the kind is stored.
CInstance* AsInstance(CInstance* self)
{
    return self != nullptr && reinterpret_cast<const CScriptObject*>(self)->objectKind == OBJECT_KIND_INSTANCE
               ? self
               : nullptr;
}

// Scales the global draw alpha from bytes to the 0 to 1 range of the drawers: 255 gives 1.0 and 51
// gives 0.2. It is for the forms without an alpha argument.
float DrawAlpha() { return float(GR_DrawAlpha) / 255.0f; }

// Several script names can share a handler, so the name for a report comes from the running
// builtin; the fixed text covers a call made while none is running.
const char* RunningName() { return g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function"; }

// sep and wrap width of the measuring builtins: reals clamped to the 32-bit
// range and truncated (NaN as the processor truncates it).
int32_t ReadClampedInt(int32_t argc, const RValue* args, int32_t index)
{
    const double d = Arg_GetReal(argc, args, index);
    // NaN fails both range tests below, and converting it to int32_t is undefined in C++, so it
    // has to be caught first.
    if (std::isnan(d)) return INT32_MIN;
    // The limits are tested before the cast because a double outside the int32_t range cannot be
    // converted: 3e9 gives INT32_MAX, while -2.7 passes both tests and is truncated to -2.
    if (d <= -2147483648.0) return INT32_MIN;
    if (d >= 2147483647.0) return INT32_MAX;
    return int32_t(d);
}

// ---------------------------------------------------------------------------
// Font and alignment

void F_DrawSetFont(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    (void)result;
    // A negative index, one at or past the font count, or one whose font no longer exists selects
    // no font instead of raising an error here. The range is tested before Font_Exists is asked.
    const int32_t font = Arg_GetRef(argc, args, 0, REFTAG_FONT, false);
    if (font < 0 || font >= Font_GetCount() || !Font_Exists(font)) {
        // The default font is made sure of at this point, since -1 leaves later text without a
        // font of its own.
        Font_EnsureDefault();
        g_CurrentFont = -1;
    } else {
        g_CurrentFont = font;
    }
}

void F_DrawGetFont(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // The result is a font reference even when no font is set; it then carries -1, which
    // draw_set_font accepts as "no font".
    RValue_SetRef(&result, REFTAG_FONT, g_CurrentFont);
}

// Shared by both axes: 1 and 2 are kept and other values become 0, so 3 or -1 acts like 0. The
// globals therefore stay within 0 to 2 when set from scripts.
int32_t Alignment(int32_t argc, const RValue* args)
{
    const int32_t v = Arg_GetInt32(argc, args, 0);
    return v == 1 || v == 2 ? v : 0;
}

void F_DrawSetHAlign(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { g_TextHAlign = Alignment(argc, args); }
void F_DrawSetVAlign(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { g_TextVAlign = Alignment(argc, args); }
void F_DrawGetHAlign(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, g_TextHAlign); }
void F_DrawGetVAlign(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, g_TextVAlign); }

// ---------------------------------------------------------------------------
// Measuring and drawing text

void F_StringWidth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Passes -1 as the wrap width, where string_width_ext passes the script's own value.
    RValue_SetReal(&result, double(Text_Width(Arg_GetString(argc, args, 0), -1)));
}

void F_StringHeight(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The two -1 values stand in for the separation and wrap width that string_height_ext reads
    // from the script.
    RValue_SetReal(&result, double(Text_Height(Arg_GetString(argc, args, 0), -1, -1)));
}

void F_StringWidthExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const char* text = Arg_GetString(argc, args, 0);
    // The separation is read (a wrong kind is reported) but plays no part.
    (void)ReadClampedInt(argc, args, 1);
    // The wrap width is argument 2 here as in string_height_ext, so scripts can give both calls
    // the same argument list.
    const int32_t wrap = ReadClampedInt(argc, args, 2);
    RValue_SetReal(&result, double(Text_Width(text, wrap)));
}

void F_StringHeightExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const char* text = Arg_GetString(argc, args, 0);
    const int32_t sep = ReadClampedInt(argc, args, 1);
    const int32_t wrap = ReadClampedInt(argc, args, 2);
    // Unlike the width, the height is given the separation as well as the wrap width.
    RValue_SetReal(&result, double(Text_Height(text, sep, wrap)));
}

void F_DrawText(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    // The plain drawing forms send -1 for both separation and wrap width, the same pair that
    // string_height measures with, so measured and drawn text agree on these inputs.
    Text_Draw(x, y, Arg_GetString(argc, args, 2), -1, -1);
}

void F_DrawTextExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    const char* text = Arg_GetString(argc, args, 2);
    // Separation and wrap width go on as floats, without the clamping and truncation that the
    // measuring builtins apply: 20.5 is passed here as 20.5 but measured as 20.
    Text_Draw(x, y, text, Arg_GetFloat(argc, args, 3), Arg_GetFloat(argc, args, 4));
}

void F_DrawTextTransformed(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    const char* text = Arg_GetString(argc, args, 2);
    const float xs = Arg_GetFloat(argc, args, 3), ys = Arg_GetFloat(argc, args, 4), angle = Arg_GetFloat(argc, args, 5);
    // Without the two ext arguments, the scales and angle move up to arguments 3 to 5; in the ext
    // form they are 5 to 7.
    Text_DrawTransformed(x, y, text, -1, -1, xs, ys, angle);
}

void F_DrawTextExtTransformed(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    const char* text = Arg_GetString(argc, args, 2);
    const float sep = Arg_GetFloat(argc, args, 3), wrap = Arg_GetFloat(argc, args, 4);
    const float xs = Arg_GetFloat(argc, args, 5), ys = Arg_GetFloat(argc, args, 6), angle = Arg_GetFloat(argc, args, 7);
    Text_DrawTransformed(x, y, text, sep, wrap, xs, ys, angle);
}

// Four colours and an alpha from argument `first` on.
struct Colours {
    uint32_t c[4];
    float alpha;
};
// Takes five arguments in a row: with first = 3 the colours are arguments 3 to 6 and the alpha is
// argument 7. The caller's registered argument count must therefore be first + 5.
Colours ReadColours(int32_t argc, const RValue* args, int32_t first)
{
    Colours out;
    for (int32_t i = 0; i < 4; ++i) out.c[i] = Arg_GetUInt32(argc, args, first + i);
    out.alpha = Arg_GetFloat(argc, args, first + 4);
    return out;
}

void F_DrawTextColour(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    const char* text = Arg_GetString(argc, args, 2);
    const Colours k = ReadColours(argc, args, 3);
    // The alpha comes from the script's last argument, not from the global draw alpha. The colours
    // keep their argument order, which decides the corner each one belongs to.
    Text_DrawColour(x, y, text, -1, -1, k.c[0], k.c[1], k.c[2], k.c[3], k.alpha);
}

void F_DrawTextExtColour(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    const char* text = Arg_GetString(argc, args, 2);
    const float sep = Arg_GetFloat(argc, args, 3), wrap = Arg_GetFloat(argc, args, 4);
    const Colours k = ReadColours(argc, args, 5);
    // Colours start at argument 5 because separation and wrap width take 3 and 4.
    Text_DrawColour(x, y, text, sep, wrap, k.c[0], k.c[1], k.c[2], k.c[3], k.alpha);
}

void F_DrawTextTransformedColour(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    const char* text = Arg_GetString(argc, args, 2);
    const float xs = Arg_GetFloat(argc, args, 3), ys = Arg_GetFloat(argc, args, 4), angle = Arg_GetFloat(argc, args, 5);
    const Colours k = ReadColours(argc, args, 6);
    // Colours start at argument 6, after two scales and an angle, so the alpha is argument 10.
    Text_DrawTransformedColour(x, y, text, -1, -1, xs, ys, angle, k.c[0], k.c[1], k.c[2], k.c[3], k.alpha);
}

void F_DrawTextExtTransformedColour(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x = Arg_GetFloat(argc, args, 0), y = Arg_GetFloat(argc, args, 1);
    const char* text = Arg_GetString(argc, args, 2);
    const float sep = Arg_GetFloat(argc, args, 3), wrap = Arg_GetFloat(argc, args, 4);
    const float xs = Arg_GetFloat(argc, args, 5), ys = Arg_GetFloat(argc, args, 6), angle = Arg_GetFloat(argc, args, 7);
    const Colours k = ReadColours(argc, args, 8);
    // The longest text form: two ext arguments, two scales and an angle push the colours to
    // arguments 8 to 11 and the alpha to 12.
    Text_DrawTransformedColour(x, y, text, sep, wrap, xs, ys, angle, k.c[0], k.c[1], k.c[2], k.c[3], k.alpha);
}

// ---------------------------------------------------------------------------
// Sprites

// The frame (argument 1; a negative one from an instance is its image index)
// and the sprite index (argument 0). An index that names no sprite is
// reported; the caller goes on with it when the report returns.
struct SpriteArgs {
    int32_t index;
    float frame;
    // Borrowed from the sprite table for checks on the sprite; the drawers are given the index
    // instead.
    const CSprite* sprite; // none when the index names no sprite
};
// A negative frame means "the caller's current image" when self is an instance: with an image of
// 3.5, draw_sprite(spr, -1, x, y) uses frame 3.5. When self is no instance, the negative frame is
// passed on unchanged. Callers must test sprite for null, since execution can continue after the
// report.
SpriteArgs DrawSprite_ReadArgs(CInstance* self, int32_t argc, const RValue* args)
{
    SpriteArgs out;
    out.frame = Arg_GetFloat(argc, args, 1);
    if (CInstance* inst = AsInstance(self); inst && out.frame < 0) {
        InstanceDrawFields f;
        g_InstanceDrawHooks.read(inst, &f);
        out.frame = f.image;
    }
    out.index = Arg_GetRef(argc, args, 0, REFTAG_SPRITE, false);
    out.sprite = Sprite_Get(out.index);
    // The report counts arguments from one, so it says 1 for the sprite read at position 0.
    if (out.sprite == nullptr)
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", RunningName(), 1,
                 RefType_GetName(REFTAG_SPRITE), out.index, Sprite_TableCount());
    return out;
}

// Kinds 1 and 3 are the two vector formats, each with its own loader and drawer; kind 2 is a
// skeleton.
bool IsVectorKind(const CSprite* s) { return s->kind == 1 || s->kind == 3; }

// The vector and skeleton checks of the forms that cannot draw either:
// false (after the report) when the sprite is not drawn.
bool DrawableByPartForms(const CSprite* s, const char* name)
{
    // The sprite is dereferenced at once, so callers have to rule out null first. The name is
    // passed in because it is the caller's fixed script name, not the one RunningName() would
    // give.
    if (IsVectorKind(s)) {
        VM_Error("%s: not supported for vector sprites", name);
        return false;
    }
    if (s->kind == 2) {
        VM_Error("%s: not supported for skeleton based sprites", name);
        return false;
    }
    return true;
}

// Takes no script arguments: sprite, frame, position, scale, angle, blend and alpha are all read
// from the calling instance through the hook.
void F_DrawSelf(RValue&, CInstance* self, CInstance*, int32_t, RValue*)
{
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("draw_self() can only be called from an instance\n");
        return;
    }
    InstanceDrawFields f;
    g_InstanceDrawHooks.read(inst, &f);
    // An instance without a valid sprite draws nothing and raises no error. Leaving here also
    // means that the skeleton carry is not taken for a draw that does not happen.
    if (Sprite_Get(f.sprite) == nullptr) return;
    const float frame = f.image + g_InstanceDrawHooks.takeSkeletonCarry(inst);
    // Set just for this draw, so that a skeleton sprite is posed from this instance, and cleared
    // straight after so that later draws do not pick up its pose.
    GR_DrawingInstance = inst;
    Sprite_Draw(f.sprite, frame, f.x, f.y, f.xscale, f.yscale, f.angle, f.blend, f.alpha);
    GR_DrawingInstance = nullptr;
}

void F_DrawSprite(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const SpriteArgs a = DrawSprite_ReadArgs(self, argc, args);
    const float x = Arg_GetFloat(argc, args, 2), y = Arg_GetFloat(argc, args, 3);
    // When reports return, a missing sprite is reported twice: once by DrawSprite_ReadArgs and
    // once here, before the draw is dropped.
    if (a.sprite == nullptr) {
        VM_Error("Unable to render sprite %d\n", a.index);
        return;
    }
    Sprite_DrawSimple(a.index, a.frame, x, y);
}

void F_DrawSpriteExt(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    // All nine arguments are read before the sprite is tested, so a wrong kind among the later
    // ones can still be reported for a sprite that does not exist.
    const SpriteArgs a = DrawSprite_ReadArgs(self, argc, args);
    const float x = Arg_GetFloat(argc, args, 2), y = Arg_GetFloat(argc, args, 3);
    const float xs = Arg_GetFloat(argc, args, 4), ys = Arg_GetFloat(argc, args, 5), rot = Arg_GetFloat(argc, args, 6);
    const uint32_t colour = Arg_GetUInt32(argc, args, 7);
    const float alpha = Arg_GetFloat(argc, args, 8);
    if (a.sprite == nullptr) {
        VM_Error("Unable to render sprite %d\n", a.index);
        return;
    }
    CInstance* inst = AsInstance(self);
    CInstance* const saved = GR_DrawingInstance;
    InstanceDrawFields f{};
    if (inst != nullptr) g_InstanceDrawHooks.read(inst, &f);
    // The pose is lent only when the instance draws its own sprite; for another sprite the drawing
    // instance is null during the call, even if one was set outside. The null test on inst matters
    // because the zeroed fields name sprite 0, which would otherwise match a draw of index 0.
    GR_DrawingInstance = inst != nullptr && f.sprite == a.index ? inst : nullptr;
    Sprite_Draw(a.index, a.frame, x, y, xs, ys, rot, colour, alpha);
    // Puts back what was set before, so a draw_sprite_ext made while another draw is in progress
    // does not lose the outer instance.
    GR_DrawingInstance = saved;
}

void F_DrawSpritePos(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const SpriteArgs a = DrawSprite_ReadArgs(self, argc, args);
    float p[8];
    // Arguments 2 to 9 are four x, y pairs, kept in script order; the alpha follows as argument
    // 10.
    for (int32_t i = 0; i < 8; ++i) p[i] = Arg_GetFloat(argc, args, 2 + i);
    const float alpha = Arg_GetFloat(argc, args, 10);
    if (a.sprite == nullptr) {
        VM_Error("Trying to draw non-existing sprite.");
        return;
    }
    if (!DrawableByPartForms(a.sprite, "draw_sprite_pos")) return;
    Sprite_DrawPos(a.index, a.frame, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], alpha);
}

// left, top, width, height, x, y from argument 2 on.
struct PartArgs {
    float left, top, width, height, x, y;
};
// The part starts at argument 2 for draw_sprite_part, its ext form and draw_sprite_general alike,
// so their own arguments begin at 8.
PartArgs ReadPart(int32_t argc, const RValue* args)
{
    PartArgs p;
    p.left = Arg_GetFloat(argc, args, 2);
    p.top = Arg_GetFloat(argc, args, 3);
    p.width = Arg_GetFloat(argc, args, 4);
    p.height = Arg_GetFloat(argc, args, 5);
    p.x = Arg_GetFloat(argc, args, 6);
    p.y = Arg_GetFloat(argc, args, 7);
    return p;
}

void F_DrawSpritePart(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const SpriteArgs a = DrawSprite_ReadArgs(self, argc, args);
    const PartArgs p = ReadPart(argc, args);
    // The null test has to come first, because DrawableByPartForms reads the sprite's kind. A
    // missing sprite adds no second report here; DrawSprite_ReadArgs has already made one.
    if (a.sprite == nullptr || !DrawableByPartForms(a.sprite, "draw_sprite_part")) return;
    // This is the ext form with scale 1, white and the global draw alpha filled in.
    Sprite_DrawPart(a.index, a.frame, p.left, p.top, p.width, p.height, p.x, p.y, 1.0f, 1.0f, kWhite, DrawAlpha());
}

void F_DrawSpritePartExt(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const SpriteArgs a = DrawSprite_ReadArgs(self, argc, args);
    const PartArgs p = ReadPart(argc, args);
    const float xs = Arg_GetFloat(argc, args, 8), ys = Arg_GetFloat(argc, args, 9);
    const uint32_t colour = Arg_GetUInt32(argc, args, 10);
    const float alpha = Arg_GetFloat(argc, args, 11);
    if (a.sprite == nullptr || !DrawableByPartForms(a.sprite, "draw_sprite_part_ext")) return;
    // Scale, colour and alpha come from arguments 8 to 11, so the global draw alpha plays no part
    // in this call.
    Sprite_DrawPart(a.index, a.frame, p.left, p.top, p.width, p.height, p.x, p.y, xs, ys, colour, alpha);
}

void F_DrawSpriteGeneral(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const SpriteArgs a = DrawSprite_ReadArgs(self, argc, args);
    const PartArgs p = ReadPart(argc, args);
    const float xs = Arg_GetFloat(argc, args, 8), ys = Arg_GetFloat(argc, args, 9), rot = Arg_GetFloat(argc, args, 10);
    // The rotation takes argument 10, so the four colours are 11 to 14 and the alpha is 15, the
    // last of the 16 registered.
    const Colours k = ReadColours(argc, args, 11);
    if (a.sprite == nullptr || !DrawableByPartForms(a.sprite, "draw_sprite_general")) return;
    Sprite_DrawGeneral(a.index, a.frame, p.left, p.top, p.width, p.height, p.x, p.y, xs, ys, rot, k.c[0], k.c[1],
                       k.c[2], k.c[3], k.alpha);
}

// The stretched and tiled forms: a missing sprite is reported and not
// drawn; a skeleton sprite is reported and, when the report returns, drawn.
bool CheckStretchedOrTiled(const SpriteArgs& a, const char* name)
{
    if (a.sprite == nullptr) {
        VM_Error("Unable to render sprite %d\n", a.index);
        return false;
    }
    // There is no return after this report, unlike the missing sprite above. Vector sprites pass
    // without a report, although the part forms refuse them.
    if (a.sprite->kind == 2) VM_Error("%s: not supported for skeleton based sprites", name);
    return true;
}

void F_DrawSpriteStretched(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const SpriteArgs a = DrawSprite_ReadArgs(self, argc, args);
    const float x = Arg_GetFloat(argc, args, 2), y = Arg_GetFloat(argc, args, 3);
    const float w = Arg_GetFloat(argc, args, 4), h = Arg_GetFloat(argc, args, 5);
    if (!CheckStretchedOrTiled(a, "draw_sprite_stretched")) return;
    // The width and height are the drawn size, not scales: 64 and 32 ask for a 64 by 32 area
    // whatever the sprite's own size.
    Sprite_DrawStretched(a.index, a.frame, x, y, w, h, kWhite, DrawAlpha());
}

void F_DrawSpriteStretchedExt(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const SpriteArgs a = DrawSprite_ReadArgs(self, argc, args);
    const float x = Arg_GetFloat(argc, args, 2), y = Arg_GetFloat(argc, args, 3);
    const float w = Arg_GetFloat(argc, args, 4), h = Arg_GetFloat(argc, args, 5);
    const uint32_t colour = Arg_GetUInt32(argc, args, 6);
    const float alpha = Arg_GetFloat(argc, args, 7);
    if (!CheckStretchedOrTiled(a, "draw_sprite_stretched_ext")) return;
    Sprite_DrawStretched(a.index, a.frame, x, y, w, h, colour, alpha);
}

// False when the service is not installed or itself answers false; the callers start both sizes at
// 0 and use them only after true.
bool RoomSize(int32_t* w, int32_t* h)
{
    return g_GraphicsServices.roomSize != nullptr && g_GraphicsServices.roomSize(w, h);
}

void F_DrawSpriteTiled(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    int32_t rw = 0, rh = 0;
    // The room is asked for before any argument is read, so without a room size the call ends
    // quietly and even an invalid sprite index is not reported.
    if (!RoomSize(&rw, &rh)) return;
    const SpriteArgs a = DrawSprite_ReadArgs(self, argc, args);
    const float x = Arg_GetFloat(argc, args, 2), y = Arg_GetFloat(argc, args, 3);
    if (!CheckStretchedOrTiled(a, "draw_sprite_tiled")) return;
    // Tiles both ways over the area from 0, 0 to the room's size, with x and y passed apart from
    // it. A 640 by 480 room gives an area of 640 by 480, whatever view is being drawn.
    Sprite_DrawTiled(a.index, a.frame, x, y, 1.0f, 1.0f, true, true, 0.0f, 0.0f, float(rw), float(rh), kWhite,
                     DrawAlpha());
}

void F_DrawSpriteTiledExt(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    int32_t rw = 0, rh = 0;
    if (!RoomSize(&rw, &rh)) return;
    const SpriteArgs a = DrawSprite_ReadArgs(self, argc, args);
    const float x = Arg_GetFloat(argc, args, 2), y = Arg_GetFloat(argc, args, 3);
    const float xs = Arg_GetFloat(argc, args, 4), ys = Arg_GetFloat(argc, args, 5);
    const uint32_t colour = Arg_GetUInt32(argc, args, 6);
    const float alpha = Arg_GetFloat(argc, args, 7);
    if (!CheckStretchedOrTiled(a, "draw_sprite_tiled_ext")) return;
    // Same room area as the plain form, but scale, colour and alpha come from the script.
    Sprite_DrawTiled(a.index, a.frame, x, y, xs, ys, true, true, 0.0f, 0.0f, float(rw), float(rh), colour, alpha);
}

} // namespace

namespace {

// Sprite fonts draw their glyph frames through the sprite drawers.
void FontSpriteDraw(int32_t sprite, int32_t frame, float x, float y, float xscale, float yscale, float angle,
                    uint32_t colour, float alpha)
{
    // Fonts count frames in whole numbers while the drawers take a float, hence the cast. The
    // index goes straight to the drawer, without the checks that DrawSprite_ReadArgs makes for
    // scripts.
    Sprite_Draw(sprite, float(frame), x, y, xscale, yscale, angle, colour, alpha);
}

void FontSpriteDrawGeneral(int32_t sprite, int32_t frame, float left, float top, float width, float height, float x,
                           float y, float xscale, float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3,
                           uint32_t c4, float alpha)
{
    // The form for a glyph cut from part of a frame, with a colour per corner; c1 to c4 must keep
    // their order for the corners to match.
    Sprite_DrawGeneral(sprite, float(frame), left, top, width, height, x, y, xscale, yscale, angle, c1, c2, c3, c4,
                       alpha);
}

} // namespace

// Installs the font hooks and then adds the script names. Names ending in color and colour share
// one handler, so a change to either spelling's argument count has to be made to both.
void TextSpriteBuiltins_Register()
{
    // Sprite fonts are built from the sprite table by the fonts' own hooks;
    // drawing them goes through the sprite drawers.
    g_FontSpriteHooks.draw = FontSpriteDraw;
    g_FontSpriteHooks.drawGeneral = FontSpriteDrawGeneral;
    // The last number is the argument count and must match the highest position the handler reads,
    // plus one: draw_sprite_ext reads up to argument 8 and is added with 9.
    Function_Add("draw_get_font", F_DrawGetFont, 0);
    Function_Add("draw_set_font", F_DrawSetFont, 1);
    Function_Add("draw_get_halign", F_DrawGetHAlign, 0);
    Function_Add("draw_set_halign", F_DrawSetHAlign, 1);
    Function_Add("draw_get_valign", F_DrawGetVAlign, 0);
    Function_Add("draw_set_valign", F_DrawSetVAlign, 1);
    Function_Add("string_width", F_StringWidth, 1);
    Function_Add("string_height", F_StringHeight, 1);
    Function_Add("string_width_ext", F_StringWidthExt, 3);
    Function_Add("string_height_ext", F_StringHeightExt, 3);
    Function_Add("draw_text", F_DrawText, 3);
    Function_Add("draw_text_ext", F_DrawTextExt, 5);
    Function_Add("draw_text_transformed", F_DrawTextTransformed, 6);
    Function_Add("draw_text_ext_transformed", F_DrawTextExtTransformed, 8);
    Function_Add("draw_text_color", F_DrawTextColour, 8);
    Function_Add("draw_text_colour", F_DrawTextColour, 8);
    Function_Add("draw_text_transformed_color", F_DrawTextTransformedColour, 11);
    Function_Add("draw_text_transformed_colour", F_DrawTextTransformedColour, 11);
    Function_Add("draw_text_ext_color", F_DrawTextExtColour, 10);
    Function_Add("draw_text_ext_colour", F_DrawTextExtColour, 10);
    Function_Add("draw_text_ext_transformed_color", F_DrawTextExtTransformedColour, 13);
    Function_Add("draw_text_ext_transformed_colour", F_DrawTextExtTransformedColour, 13);
    Function_Add("draw_self", F_DrawSelf, 0);
    Function_Add("draw_sprite", F_DrawSprite, 4);
    Function_Add("draw_sprite_ext", F_DrawSpriteExt, 9);
    Function_Add("draw_sprite_pos", F_DrawSpritePos, 11);
    Function_Add("draw_sprite_stretched", F_DrawSpriteStretched, 6);
    Function_Add("draw_sprite_stretched_ext", F_DrawSpriteStretchedExt, 8);
    Function_Add("draw_sprite_part", F_DrawSpritePart, 8);
    Function_Add("draw_sprite_part_ext", F_DrawSpritePartExt, 12);
    Function_Add("draw_sprite_general", F_DrawSpriteGeneral, 16);
    Function_Add("draw_sprite_tiled", F_DrawSpriteTiled, 4);
    Function_Add("draw_sprite_tiled_ext", F_DrawSpriteTiledExt, 8);
}
