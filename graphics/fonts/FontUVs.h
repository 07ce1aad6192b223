// font_get_uvs: where a font's glyph images lie on their page.
#pragma once

void FontUVs_Register();
