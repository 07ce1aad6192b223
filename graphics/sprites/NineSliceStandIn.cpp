// Stand-in for the nine-slice objects until they are built: a record's
// nine-slice is not made, so every sprite draws as a plain bitmap.
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"

NineSlice* NineSlice_FromWords(const int32_t*) { return nullptr; }
NineSlice* NineSlice_Copy(const NineSlice*) { return nullptr; }
bool NineSlice_Enabled(const NineSlice*) { return false; }
void NineSlice_Draw(NineSlice*, float, float, float, float, float, uint32_t, float, int32_t, CSprite*, bool) {}

void CSprite::SetNineSlice(NineSlice* slice) { nineSlice = slice; }
