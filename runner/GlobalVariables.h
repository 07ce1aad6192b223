// The global built-in variables of the room and game, the frame statistics
// and the typed text: their getters and setters, registered after the
// per-instance ones.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

class CScriptObject;

// Registers the global built-in variables in their order.
void Variable_BuiltIn_InitGlobal();
// Process start values: score 0, lives -1, health 100, captions.
void GlobalVariables_Reset();
// Game_Prepare's reset: score 0, lives -1, cursor_sprite -1, transition_kind 0;
// the crash handler learns the game's save area.
void GlobalVariables_ResetForGame();

extern int32_t g_Score;
extern int32_t g_Lives;
extern double g_Health;
// Glyph page size for fonts added at run time (font_texture_page_size).
extern int32_t g_FontTexturePageSize;
// The application surface id; none exists until graphics make one.
constexpr int32_t APPLICATION_SURFACE_NONE = static_cast<int32_t>(0xFEEEDEADu);
extern int32_t g_ApplicationSurface;
// The main audio bus struct, owned by the audio bridge (null without audio).
extern CScriptObject* g_AudioBusMain;

// The cursor sprite index (cursor_sprite; -1 none), drawn by the room draw.
int32_t GlobalVariables_CursorSprite();
void GlobalVariables_SetCursorSprite(int32_t index);

// Whether show_score was written since the game's reset; save games keep it.
bool GlobalVariables_ShowScoreSet();
void GlobalVariables_SetShowScoreSet(bool set);

// The game globals a saved game keeps that have no home outside this file.
struct SavedHeaderGlobals {
    bool showScore = true, showScoreSet = false, showLives = false, showHealth = false;
    int32_t cursorSprite = -1;
    std::string captionScore, captionLives, captionHealth; // empty when none
};
void GlobalVariables_GetSaved(SavedHeaderGlobals* out);
// The captions become new texts.
void GlobalVariables_SetSaved(const SavedHeaderGlobals& in);
