// Sprites made, loaded, replaced, copied and deleted while the game runs.
// Main thread only, except the background decodes of sprite_add_ext, which
// touch only their load request (under the texture load manager's lock).
#pragma once

#include <cstdint>

struct TextureLoadRequest;

// A new empty slot named `name` or "__newsprite<index>"; its index.
int32_t Sprite_AddNew(const char* name);
// sprite_add: the new index or -1. A URL gives an empty slot at once (its
// download goes to the HTTP service).
int32_t Sprite_AddFile(const char* name, int32_t frames, bool removeBackground, bool smooth, int32_t originX,
                       int32_t originY);
// sprite_add_ext: the new index, loaded in the background, or -1 (with the
// image-load event posted).
int32_t Sprite_AddExt(const char* name, int32_t frames, int32_t originX, int32_t originY, bool prefetch);
// sprite_replace: true when the file was loaded now.
bool Sprite_Replace(int32_t index, const char* name, int32_t frames, bool removeBackground, bool smooth,
                    int32_t originX, int32_t originY);
// A copy of a bitmap sprite in a new slot (with its own textures), or -1.
int32_t Sprite_Duplicate(int32_t index);
// The placeholder of a player without a sprite: a 64 x 64 circle in the
// draw colour, origin 0,0, given to the sprite of `index`; the index, or -1
// when the drawing surface cannot be made.
int32_t Sprite_CreatePlaceholder(int32_t index);
// Finishes a decoded sprite_add_ext request on the main thread.
bool Sprite_FinishAsyncLoad(TextureLoadRequest* request);
// Installs the sprite side of the texture load requests.
void SpriteRuntime_Install();

// Makes the instances that collide with the sprite recompute their boxes
// (installed by the runner; nothing without it).
extern void (*g_SpriteRefreshInstanceBoxes)(int32_t sprite);
void Sprite_RefreshInstanceBoxes(int32_t sprite);

// Downloads of sprites named by URL. Without an HTTP client the service ends
// each request at once with status 0 and no data: such sprites stay empty
// and their load reports the failure.
using SpriteHttpDone = void (*)(int32_t httpStatus, const uint8_t* data, uint32_t size, void* user);
extern bool (*g_SpriteHttpGet)(const char* url, SpriteHttpDone done, void* user);

// Decodes base64 text (whitespace skipped); false on a bad character.
bool Base64_Decode(const char* text, uint8_t** out, uint32_t* size);
