#pragma once
// Drawing one vector shape (cached or direct) and the vector frame drawers
// (graphics/sprites/SpriteServices.h declares the four sprite entry points).
#include <cstdint>

#include "graphics/vector/VectorData.h"
#include "graphics/vector/VectorRender.h"

struct VectorVertexBuffer;

int32_t VectorSprite_Tessellate(CSprite* sprite, VectorShape* shape, const VectorMatrix& matrix, float width,
                                bool fringe, bool textured, const VectorMatrix& gradientUnit, uint32_t colour,
                                const int32_t multiply[4], const int32_t add[4], Texture* solidTexture, float u,
                                float v);
// The shape's vertices in shape coordinates in a new device buffer; the
// record is made even when the device buffer cannot be.
bool VectorSprite_BuildAAEdges(VectorShape* shape, VectorVertexBuffer** out, int64_t vertexCount,
                               const VectorDrawParams& p);

void Vector_DrawEntry(CSprite* sprite, const VectorDisplayEntry& entry, const VectorMatrix& m, const VectorMatrix& g,
                      uint32_t colour, bool fringe);
void Vector_DrawFrameShape(CSprite* sprite, VectorShape* shape, const VectorMatrix& m, const VectorMatrix& g,
                           uint32_t colour, bool fringe);
