/*
 * Gives scripts access to the text elements on the layers of the target room, through a table of
 * names and functions at the end. The property builtins are thin wrappers made by two macros: each
 * hands its name, a field tag and a fallback result to a shared setter or getter, which checks the
 * argument count, finds the element by the id in argument 0 and then moves one value. Creating,
 * destroying and searching are written out separately and work on the layer's element list and the
 * layer manager. Nothing is remembered here between calls; all state lives in the elements.
 */
#include "graphics/layers/TextElementBuiltins.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "game/Room.h"
#include "graphics/layers/ElementArgs.h"
#include "graphics/fonts/Font.h"
#include "vm/Error.h"

namespace {

void SetReal(RValue& r, double d) { RValue_SetReal(&r, d); }

// Reports a wrong count itself, so callers just return on false. They set their result before
// calling, which leaves a defined value on that path.
bool Count(const char* name, int32_t argc, int32_t want)
{
    if (argc == want) return true;
    VM_Error("%s() - wrong number of arguments", name);
    return false;
}

CLayerTextElement* FindText(int32_t argc, RValue* args)
{
    // The target room is asked for anew on each call and no element pointer is kept, so an element
    // may be destroyed between two builtins.
    return ElementArgs_As<CLayerTextElement>(Layer_GetTargetRoom(), argc, args, 0, eLayerElement_Text);
}

// Font argument: a font reference or a number, checked against the font
// table; the index read is kept even when the error does not end the call.
int32_t ReadFont(int32_t argc, RValue* args, int32_t index)
{
    return Arg_GetRefChecked(argc, args, index, REFTAG_FONT, Font_GetCount(), nullptr, false, false);
}

// The order carries no meaning, since the values only choose a case in Store and Load. A new
// property needs a tag, a case in both, a macro line for each direction and the matching table
// rows.
enum class Field {
    X, Y, XScale, YScale, Angle, Blend, Alpha, Font, XOrigin, YOrigin, Origin, Text, HAlign, VAlign,
    CharSpacing, LineSpacing, ParagraphSpacing, FrameW, FrameH, Wrap, WrapMode
};

// Writes argument 1 into the field. Set calls it only with an element that was found and with at
// least two arguments, so neither is tested again here.
void Store(CLayerTextElement* t, Field f, int32_t argc, RValue* args)
{
    switch (f) {
    case Field::X: t->x = Arg_GetFloat(argc, args, 1); break;
    case Field::Y: t->y = Arg_GetFloat(argc, args, 1); break;
    case Field::XScale: t->xscale = Arg_GetFloat(argc, args, 1); break;
    case Field::YScale: t->yscale = Arg_GetFloat(argc, args, 1); break;
    case Field::Angle: t->angle = Arg_GetFloat(argc, args, 1); break;
    // The cast keeps the 32 bits, so a negative number becomes a large unsigned one.
    case Field::Blend: t->blend = uint32_t(Arg_GetInt32(argc, args, 1)); break;
    case Field::Alpha: t->alpha = Arg_GetFloat(argc, args, 1); break;
    case Field::Font: t->font_index = ReadFont(argc, args, 1); break;
    case Field::XOrigin: t->xorigin = Arg_GetFloat(argc, args, 1); break;
    case Field::YOrigin: t->yorigin = Arg_GetFloat(argc, args, 1); break;
    case Field::Origin: t->origin = Arg_GetInt32(argc, args, 1); break;
    case Field::Text: {
        // The copy is made before the old text is released. If memory runs out the element keeps
        // its old text, and an argument that happened to point at the old text would still be
        // copied intact.
        char* copy = strdup(Arg_GetString(argc, args, 1));
        if (copy == nullptr) return;
        // Only a string the element owns may be freed; text with owns_text unset belongs to
        // someone else. The const_cast is needed because free takes a pointer to non-const.
        if (t->owns_text) free(const_cast<char*>(t->text));
        t->text = copy;
        // From here on the text is strdup memory, so whoever replaces or drops it must release it
        // with free.
        t->owns_text = true;
        break;
    }
    // Only the low 8 bits are kept: 257 is stored as 1.
    case Field::HAlign: t->h_align = uint8_t(Arg_GetInt32(argc, args, 1)); break;
    case Field::VAlign:
        t->v_align = uint8_t(Arg_GetInt32(argc, args, 1));
        // Setting the vertical alignment also clears align_high, while setting the horizontal one
        // leaves it alone.
        t->align_high = 0;
        break;
    case Field::CharSpacing: t->char_spacing = Arg_GetFloat(argc, args, 1); break;
    case Field::LineSpacing: t->line_spacing = Arg_GetFloat(argc, args, 1); break;
    case Field::ParagraphSpacing: t->paragraph_spacing = Arg_GetFloat(argc, args, 1); break;
    case Field::FrameW: t->frame_width = Arg_GetFloat(argc, args, 1); break;
    case Field::FrameH: t->frame_height = Arg_GetFloat(argc, args, 1); break;
    case Field::Wrap: t->wrap = Arg_GetBool(argc, args, 1) ? 1 : 0; break;
    case Field::WrapMode: t->wrap_mode = Arg_GetInt32(argc, args, 1); break;
    }
}

// The kind of result depends on the field: the font comes back as a reference, the text as a
// string, the two alignments as 32-bit integers and the rest as reals.
void Load(const CLayerTextElement* t, Field f, RValue& r)
{
    switch (f) {
    case Field::X: SetReal(r, t->x); break;
    case Field::Y: SetReal(r, t->y); break;
    case Field::XScale: SetReal(r, t->xscale); break;
    case Field::YScale: SetReal(r, t->yscale); break;
    case Field::Angle: SetReal(r, t->angle); break;
    case Field::Blend: SetReal(r, t->blend); break;
    case Field::Alpha: SetReal(r, t->alpha); break;
    // Tagged with the same REFTAG_FONT that ReadFont asks for, so the result can be passed on as a
    // font argument.
    case Field::Font: RValue_SetRef(&r, REFTAG_FONT, t->font_index); break;
    case Field::XOrigin: SetReal(r, t->xorigin); break;
    case Field::YOrigin: SetReal(r, t->yorigin); break;
    case Field::Origin: SetReal(r, t->origin); break;
    // An element without text reads as an empty string, so the script still gets a string.
    case Field::Text: RValue_SetString(&r, t->text != nullptr ? t->text : ""); break;
    case Field::HAlign: RValue_SetInt32(&r, t->h_align); break;
    case Field::VAlign: RValue_SetInt32(&r, t->v_align); break;
    case Field::CharSpacing: SetReal(r, t->char_spacing); break;
    case Field::LineSpacing: SetReal(r, t->line_spacing); break;
    case Field::ParagraphSpacing: SetReal(r, t->paragraph_spacing); break;
    case Field::FrameW: SetReal(r, t->frame_width); break;
    case Field::FrameH: SetReal(r, t->frame_height); break;
    case Field::Wrap: SetReal(r, t->wrap != 0 ? 1 : 0); break;
    case Field::WrapMode: SetReal(r, t->wrap_mode); break;
    }
}

// Setters and getters. The position and scale builtins take no fixed count
// (extra arguments are ignored) but never read an argument that was not
// passed: too few is reported like the other counts.
void Set(const char* name, Field f, double fixed, bool exact, RValue& result, int32_t argc, RValue* args)
{
    // The result is fixed per builtin, 0 or -1, and is the same for success, a wrong count and a
    // missing element.
    SetReal(result, fixed);
    // Count is called for its error message as well as its answer. Without exact it is reached
    // only when argc is below 2, where it must fail: three arguments pass unreported, one is
    // reported. With exact, three are reported too.
    if (exact ? !Count(name, argc, 2) : (argc < 2 && !Count(name, argc, 2))) return;
    // The value argument is read only once the element is found, so for a missing element it is
    // never looked at.
    if (CLayerTextElement* t = FindText(argc, args)) Store(t, f, argc, args);
}

void Get(const char* name, Field f, double missing, bool exact, RValue& result, int32_t argc, RValue* args)
{
    // One fallback covers both a wrong count and a missing element; Load replaces it only when the
    // element is found.
    SetReal(result, missing);
    if (exact ? !Count(name, argc, 1) : (argc < 1 && !Count(name, argc, 1))) return;
    if (const CLayerTextElement* t = FindText(argc, args)) Load(t, f, result);
}

// The name is used twice: pasted into the function name and turned into a string for the error
// text. TEXT_SET(layer_text_x, X, 0, false) defines F_layer_text_x, which passes "layer_text_x" to
// Set.
#define TEXT_SET(fn, f, fixed, exact) \
    void F_##fn(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { Set(#fn, Field::f, fixed, exact, r, argc, args); }
#define TEXT_GET(fn, f, missing, exact) \
    void F_##fn(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { Get(#fn, Field::f, missing, exact, r, argc, args); }

// The third column is the fallback result, the fourth whether the count must match exactly. Only
// the x, y, xscale and yscale setters and the x and y getters pass false; the scale getters want
// exactly one argument.
TEXT_SET(layer_text_x, X, 0, false)
TEXT_SET(layer_text_y, Y, 0, false)
TEXT_SET(layer_text_xscale, XScale, 0, false)
TEXT_SET(layer_text_yscale, YScale, 0, false)
TEXT_SET(layer_text_angle, Angle, -1, true)
TEXT_SET(layer_text_blend, Blend, -1, true)
TEXT_SET(layer_text_alpha, Alpha, -1, true)
TEXT_SET(layer_text_font, Font, 0, true)
TEXT_SET(layer_text_xorigin, XOrigin, -1, true)
TEXT_SET(layer_text_yorigin, YOrigin, -1, true)
TEXT_SET(layer_text_origin, Origin, -1, true)
TEXT_SET(layer_text_text, Text, 0, true)
TEXT_SET(layer_text_halign, HAlign, 0, true)
TEXT_SET(layer_text_valign, VAlign, 0, true)
TEXT_SET(layer_text_charspacing, CharSpacing, -1, true)
TEXT_SET(layer_text_linespacing, LineSpacing, -1, true)
TEXT_SET(layer_text_paragraphspacing, ParagraphSpacing, -1, true)
TEXT_SET(layer_text_framew, FrameW, -1, true)
TEXT_SET(layer_text_frameh, FrameH, -1, true)
TEXT_SET(layer_text_wrap, Wrap, -1, true)
TEXT_SET(layer_text_wrapmode, WrapMode, -1, true)
TEXT_GET(layer_text_get_x, X, 0, false)
TEXT_GET(layer_text_get_y, Y, 0, false)
TEXT_GET(layer_text_get_xscale, XScale, -1, true)
TEXT_GET(layer_text_get_yscale, YScale, -1, true)
TEXT_GET(layer_text_get_angle, Angle, -1, true)
TEXT_GET(layer_text_get_blend, Blend, -1, true)
TEXT_GET(layer_text_get_alpha, Alpha, -1, true)
TEXT_GET(layer_text_get_font, Font, 0, true)
TEXT_GET(layer_text_get_xorigin, XOrigin, -1, true)
TEXT_GET(layer_text_get_yorigin, YOrigin, -1, true)
TEXT_GET(layer_text_get_origin, Origin, -1, true)
TEXT_GET(layer_text_get_text, Text, 0, true)
TEXT_GET(layer_text_get_halign, HAlign, 0, true)
TEXT_GET(layer_text_get_valign, VAlign, 0, true)
TEXT_GET(layer_text_get_charspacing, CharSpacing, -1, true)
TEXT_GET(layer_text_get_linespacing, LineSpacing, -1, true)
TEXT_GET(layer_text_get_paragraphspacing, ParagraphSpacing, -1, true)
TEXT_GET(layer_text_get_framew, FrameW, -1, true)
TEXT_GET(layer_text_get_frameh, FrameH, -1, true)
TEXT_GET(layer_text_get_wrap, Wrap, -1, true)
TEXT_GET(layer_text_get_wrapmode, WrapMode, -1, true)

void F_layer_text_create(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The arguments are layer, x, y, font and text, in that order. The result stays -1 until the
    // element has been added.
    SetReal(result, -1);
    if (!Count("layer_textitem_create", argc, 5)) return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = LayerArg_Layer(room, argc, args, 0);
    if (layer == nullptr) {
        VM_Error("layer_textitem_create() - could not find specified layer in current room\n");
        return;
    }
    // The arguments are all read and the text copied before the element is made, so a failed copy
    // leaves no half-built element behind.
    const int32_t font = ReadFont(argc, args, 3);
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    // The element keeps its text beyond this call, so it gets a copy of its own.
    char* text = strdup(Arg_GetString(argc, args, 4));
    if (text == nullptr) return;
    CLayerTextElement* t = CLayerManager::NewTextElement();
    t->x = x;
    t->y = y;
    t->font_index = font;
    t->text = text;
    // Goes together with the copy above: it lets a later layer_text_text free this string when it
    // puts in a new one.
    t->owns_text = true;
    // The element is complete before the manager gets it. The last argument is true only when the
    // target room is the running room.
    SetReal(result, CLayerManager::AddNewElement(room, layer, t, room == g_RunRoom));
}

void F_layer_text_destroy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("layer_text_destroy", argc, 1)) return;
    CRoom* room = Layer_GetTargetRoom();
    // The id is passed on as it is, without FindText's request for a text element, and the result
    // stays -1 either way.
    CLayerManager::DestroyElement(room, Arg_GetInt32(argc, args, 0));
}

void F_layer_text_exists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, 0);
    if (!Count("layer_text_exists", argc, 2)) return;
    CLayer* layer = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (layer == nullptr) return;
    const int32_t id = Arg_GetInt32(argc, args, 1);
    for (CLayerElementBase* e = layer->elements.first; e != nullptr; e = e->next) {
        if (e->id != id) continue;
        // The first element with the id decides. If it is of another kind the answer stays 0 and
        // the search does not go on.
        if (e->Is(eLayerElement_Text)) SetReal(result, 1);
        return;
    }
}

void F_layer_text_get_id(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetReal(result, -1);
    if (!Count("layer_text_get_id", argc, 2)) return;
    CLayer* layer = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (layer == nullptr) return;
    const char* name = Arg_GetString(argc, args, 1);
    for (CLayerElementBase* e = layer->elements.first; e != nullptr; e = e->next) {
        // Elements without a name are passed over because strcasecmp needs a string on both sides;
        // letter case does not count.
        if (e->name == nullptr || strcasecmp(e->name, name) != 0) continue;
        if (e->Is(eLayerElement_Text)) SetReal(result, e->id);
        // Ends the search at the first name match even when it is not a text element, so an
        // earlier sprite of the same name hides a later text and the result is -1.
        return;
    }
}

} // namespace

// A const array at namespace scope is private to its source file in C++ unless an extern
// declaration comes first, so the include of this file's own header is what makes the table
// visible to others.
const ElementBuiltinRow g_TextElementBuiltins[] = {
    {"layer_text_get_id", F_layer_text_get_id},
    {"layer_text_exists", F_layer_text_exists},
    {"layer_text_create", F_layer_text_create},
    {"layer_text_destroy", F_layer_text_destroy},
    {"layer_text_x", F_layer_text_x},
    {"layer_text_y", F_layer_text_y},
    {"layer_text_angle", F_layer_text_angle},
    {"layer_text_xscale", F_layer_text_xscale},
    {"layer_text_yscale", F_layer_text_yscale},
    {"layer_text_blend", F_layer_text_blend},
    {"layer_text_alpha", F_layer_text_alpha},
    {"layer_text_font", F_layer_text_font},
    {"layer_text_xorigin", F_layer_text_xorigin},
    {"layer_text_yorigin", F_layer_text_yorigin},
    {"layer_text_origin", F_layer_text_origin},
    {"layer_text_text", F_layer_text_text},
    {"layer_text_halign", F_layer_text_halign},
    {"layer_text_valign", F_layer_text_valign},
    {"layer_text_charspacing", F_layer_text_charspacing},
    {"layer_text_linespacing", F_layer_text_linespacing},
    {"layer_text_paragraphspacing", F_layer_text_paragraphspacing},
    {"layer_text_framew", F_layer_text_framew},
    {"layer_text_frameh", F_layer_text_frameh},
    {"layer_text_wrap", F_layer_text_wrap},
    {"layer_text_wrapmode", F_layer_text_wrapmode},
    {"layer_text_get_x", F_layer_text_get_x},
    {"layer_text_get_y", F_layer_text_get_y},
    {"layer_text_get_xscale", F_layer_text_get_xscale},
    {"layer_text_get_yscale", F_layer_text_get_yscale},
    {"layer_text_get_angle", F_layer_text_get_angle},
    {"layer_text_get_blend", F_layer_text_get_blend},
    {"layer_text_get_alpha", F_layer_text_get_alpha},
    {"layer_text_get_font", F_layer_text_get_font},
    {"layer_text_get_xorigin", F_layer_text_get_xorigin},
    {"layer_text_get_yorigin", F_layer_text_get_yorigin},
    {"layer_text_get_origin", F_layer_text_get_origin},
    {"layer_text_get_text", F_layer_text_get_text},
    {"layer_text_get_halign", F_layer_text_get_halign},
    {"layer_text_get_valign", F_layer_text_get_valign},
    {"layer_text_get_charspacing", F_layer_text_get_charspacing},
    {"layer_text_get_linespacing", F_layer_text_get_linespacing},
    {"layer_text_get_paragraphspacing", F_layer_text_get_paragraphspacing},
    {"layer_text_get_framew", F_layer_text_get_framew},
    {"layer_text_get_frameh", F_layer_text_get_frameh},
    {"layer_text_get_wrap", F_layer_text_get_wrap},
    {"layer_text_get_wrapmode", F_layer_text_get_wrapmode},
};
// Taken from the array itself, so it follows when rows are added. Users need it because the header
// declares the array without a size, and sizeof cannot work there.
const int32_t g_TextElementBuiltinCount = int32_t(sizeof g_TextElementBuiltins / sizeof g_TextElementBuiltins[0]);
