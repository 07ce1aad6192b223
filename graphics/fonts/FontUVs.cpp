/*
 * Registers font_get_uvs, which turns a font's page entry into texture coordinates and returns
 * four numbers, falling back to default ones when there is no usable entry.
 */
#include "graphics/fonts/FontUVs.h"

#include <cstring>

#include "graphics/fonts/Font.h"
#include "graphics/textures/TextureBuiltins.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

namespace {

// The second argument is accepted and not read.
void F_FontGetUVs(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetRef(argc, args, 0, REFTAG_FONT, false);
    if (index < 0 || index >= Font_GetCount())
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d",
                 g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "Unknown Function", 1, "font", index,
                 Font_GetCount());
    const CFont* f = Font_Get(index);
    if (f == nullptr) {
        VM_Error("trying to get texture from non-existing font");
        return;
    }
    double uv[8];
    FontPageEntry e{};
    int16_t fields[11];
    if (f->tpe != nullptr && f->PageEntry(&e)) {
        // Texture_FieldUVs takes bare 16-bit fields, so the first 22 bytes of the entry are copied
        // out as eleven of them.
        memcpy(fields, &e, sizeof fields);
        // Eight values are computed, but the script receives only the first four.
        if (Texture_FieldUVs(fields, uv)) return Texture_SetNumbers(result, uv, 4);
    }
    Texture_SetFallbackUVs(result, 4);
}

} // namespace

void FontUVs_Register() { Function_Add("font_get_uvs", F_FontGetUVs, 2); }
