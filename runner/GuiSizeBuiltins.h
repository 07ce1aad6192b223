// The GUI-size and application-surface builtins: thin setters and readers of
// the room drawing's settings (g_RoomDraw); the room draw acts on them.
#pragma once

// Registers the ten builtins in their fixed order (function ids follow it).
void GuiSizeBuiltins_Register();

// application_get_position's rectangle [x1, y1, x2, y2] of the window where
// the application surface is shown.
void GuiSize_ApplicationPosition(double out[4]);
