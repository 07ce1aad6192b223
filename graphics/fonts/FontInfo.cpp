// font_get_info: a fresh plain struct describing a font, its effect
// parameters and every glyph of its table.
#include <cstring>
#include <string>

#include "graphics/fonts/Font.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValue.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"

// Answers font_get_info by copying a font's state into newly made script structs. F_FontGetInfo
// checks the index, fills the outer struct and nests two more: the effect parameters, and a glyph
// table that GlyphStruct fills with one entry per record, keyed by the character in UTF-8. Glyph
// positions are moved by the origin of the font's page entry when it has one. The outer struct
// becomes the result before its fields are added, so a failed inner allocation leaves out that
// part and still returns the rest.
void FontInfo_RegisterBuiltins();

namespace {

// Null when the allocation fails; callers check for it and leave out that part.
CScriptObject* NewStruct()
{
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (o != nullptr) Struct_InitPlain(o);
    return o;
}

RValue ObjectValue(CScriptObject* o)
{
    RValue v;
    v.obj = o;
    v.flags = 0;
    v.kind = VALUE_OBJECT;
    return v;
}

// Encodes in up to three bytes, enough for codes to 0xFFFF: 0x41 stays one byte, 0xE9 gives C3 A9
// and 0x20AC gives E2 82 AC.
std::string Utf8(uint32_t c)
{
    std::string s;
    if (c < 0x80) s += char(c);
    else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

// These keys are spelled as Font_EnableEffects reads them, so a script can pass this struct to
// font_enable_effects to copy one font's look to another. The effectsEnabled switch is not among
// them.
void AddEffectParams(CScriptObject* o, const FontEffects& e)
{
    o->AddReal("thickness", e.thickness);
    o->AddReal("coreColour", e.coreColour);
    o->AddReal("coreAlpha", e.coreAlpha);
    o->AddBool("glowEnable", e.glowEnable);
    o->AddReal("glowStart", e.glowStart);
    o->AddReal("glowEnd", e.glowEnd);
    o->AddReal("glowColour", e.glowColour);
    o->AddReal("glowAlpha", e.glowAlpha);
    o->AddBool("outlineEnable", e.outlineEnable);
    o->AddReal("outlineDistance", e.outlineDistance);
    o->AddReal("outlineColour", e.outlineColour);
    o->AddReal("outlineAlpha", e.outlineAlpha);
    o->AddBool("dropShadowEnable", e.dropShadowEnable);
    o->AddReal("dropShadowSoftness", e.dropShadowSoftness);
    o->AddReal("dropShadowOffsetX", e.dropShadowOffsetX);
    o->AddReal("dropShadowOffsetY", e.dropShadowOffsetY);
    o->AddReal("dropShadowColour", e.dropShadowColour);
    o->AddReal("dropShadowAlpha", e.dropShadowAlpha);
}

// A sprite font's entry has only the "char" field; other fonts get position, metrics and, if there
// are pairs, kerning.
CScriptObject* GlyphStruct(const CFont& f, const FontGlyph& g, float pageX, float pageY)
{
    CScriptObject* o = NewStruct();
    if (o == nullptr) return nullptr;
    if (f.spriteIndex >= 0) {
        // A sprite font's w field is the frame the glyph is drawn with.
        o->AddReal("char", g.w);
        return o;
    }
    o->AddReal("char", g.ch);
    // A glyph of a font file that is not in the cache holds -1, so its position reads as -1 plus
    // the page origin.
    o->AddReal("x", float(g.x) + pageX);
    o->AddReal("y", float(g.y) + pageY);
    o->AddReal("w", g.w);
    o->AddReal("h", g.h);
    o->AddReal("shift", g.shift);
    o->AddReal("offset", g.offset);
    o->AddReal("yoffset", g.yoffset);
    if (g.kerningCount > 0) {
        RValue pairs = RValue_MakeReal(0);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&g) + sizeof(FontGlyph);
        // Flattens the pairs that follow the record into one array of previous character, amount,
        // previous character and so on: three pairs fill indices 5 down to 0. Starting at the
        // highest index means the first store already reaches the final length.
        for (int32_t i = 2 * g.kerningCount - 1; i >= 0; --i) {
            int16_t v;
            memcpy(&v, bytes + 2 * i, 2);
            RValue n = RValue_MakeReal(v);
            Array_SetElement(&pairs, &n, nullptr, i);
        }
        o->AddValue("kerning", &pairs, 0);
        RValue_Free(&pairs);
    }
    return o;
}

void F_FontGetInfo(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetRef(argc, args, 0, REFTAG_FONT, false);
    if (index < 0 || index >= Font_GetCount()) {
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", "font_get_info", 1,
                 RefType_GetName(REFTAG_FONT), index, Font_GetCount());
        return;
    }
    CFont* f = Font_Get(index);
    if (f == nullptr) return; // a deleted font: undefined, no error
    CScriptObject* o = NewStruct();
    if (o == nullptr) return;
    // Releases what result held before it is overwritten.
    RValue_Free(&result);
    result = ObjectValue(o);
    FontPageEntry page{};
    const bool hasPage = f->PageEntry(&page);
    o->AddReal("ascenderOffset", f->ascenderOffset);
    o->AddReal("ascender", f->ascender);
    o->AddReal("size", f->size);
    // A reference packs the type tag in the high 32 bits and the index in the low 32. The uint32_t
    // cast stops a sprite index of -1 from sign-extending over the tag.
    o->AddRefAt(Variable_GetOrAddSlot("spriteIndex"),
                int64_t((uint64_t(REFTAG_SPRITE) << 32) | uint32_t(f->spriteIndex)));
    // The page number for a font on a texture page, otherwise the id of the font's own texture.
    o->AddReal("texture", hasPage ? page.page : f->textureId);
    o->AddString("name", f->name ? f->name : "");
    o->AddBool("bold", f->bold);
    o->AddBool("italic", f->italic);
    o->AddBool("freetype", f->cacheCells != nullptr);
    o->AddReal("sdfSpread", f->sdfSpread);
    o->AddBool("sdfEnabled", f->sdfEnabled);
    o->AddBool("effectsEnabled", f->effects.effectsEnabled);
    if (CScriptObject* e = NewStruct()) {
        AddEffectParams(e, f->effects);
        o->AddObject("effectParams", e, 0);
    }
    CScriptObject* glyphs = NewStruct();
    if (glyphs == nullptr) return;
    const float px = hasPage ? float(page.x) : 0.0f, py = hasPage ? float(page.y) : 0.0f;
    for (int32_t i = 0; i < f->glyphCount; ++i) {
        const FontGlyph* g = f->glyphs ? f->glyphs[i] : nullptr;
        // Empty slots in the glyph table are skipped, as is a glyph whose struct cannot be
        // allocated.
        if (g == nullptr) continue;
        // The key comes from the character code for sprite fonts as well, although their "char"
        // field holds a frame.
        if (CScriptObject* gs = GlyphStruct(*f, *g, px, py)) glyphs->AddObject(Utf8(g->ch).c_str(), gs, 0);
    }
    o->AddObject("glyphs", glyphs, 0);
}

} // namespace

void FontInfo_RegisterBuiltins() { Function_Add("font_get_info", F_FontGetInfo, 1); }
