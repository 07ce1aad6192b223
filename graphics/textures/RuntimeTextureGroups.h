// Texture groups made by scripts while the game runs: texturegroup_add cuts
// sprites out of page images (files or buffers) by a definitions struct or
// JSON text; texturegroup_delete removes such a group with its pages and
// sprites. Main thread only.
#pragma once

#include <cstdint>

struct RValue;
struct TextureGroup;
struct TPE;
class CScriptObject;
class CSprite;

// Reads a definitions value into the group's sprite list. False when it has
// a top-level key other than "sprites".
bool TextureGroup_ParseDefinitions(int32_t group, const RValue* definitions);
// One sprite from its definition struct; -1 when the struct is empty.
int32_t TextureGroup_AddSpriteFromDefinition(int32_t group, const char* spriteName, CScriptObject* definition);

// Generated masks from script arrays (kind -1 or 0), or an ellipse (2) or
// diamond (3) over the sprite's bounding box.
void Sprite_BuildMasksFromDefinition(CSprite* sprite, const char* spriteName, const RValue* const* masks,
                                     int32_t maskCount, int32_t kind);

// The last report of the definitions parsers ("" when none).
const char* TextureGroup_LastError();

// Converts JSON text into a script value (objects become plain structs,
// arrays arrays). False, with `error` naming the parser's complaint, when
// the text is not JSON.
bool TextureGroup_JsonToValue(const char* text, RValue* out, const char** error);

// Largest absolute value of a definition's sizes and box sides: keeps a
// mask below 2^24 bytes.
constexpr int32_t kDefinitionSizeLimit = 4096;

void RuntimeTextureGroups_RegisterBuiltins();
