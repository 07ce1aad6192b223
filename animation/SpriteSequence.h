// Sprites' own sequences: the sprite code's sequence services.
#pragma once

// Fills the sprite code's sequence service table (start-up).
void Sequence_InstallSpriteServices();
