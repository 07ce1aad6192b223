// The font, alignment, text and sprite drawing builtins: they check their
// arguments and pass them to the text and sprite drawers (SpriteFontDraw.h).
#pragma once

// Registers the 33 builtins of the graphics group's text and sprite section,
// in their fixed order.
void TextSpriteBuiltins_Register();
