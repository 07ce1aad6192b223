// Fonts: the glyph record, the font record, the font table with its names,
// the FONT chunk reader and the built-in default font. Text layout and
// drawing reach glyphs only through CFont::GetGlyph and the kerning here.
// Main thread only.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

class ChunkView;

// One glyph, the same 18 bytes in the game-data file and in memory; the
// kerning pairs (previous character, amount; 16 bits each, sorted by the
// previous character) follow it. FONT glyphs are used in place, unaligned.
#pragma pack(push, 1)
struct FontGlyph {
    uint16_t ch;
    int16_t x, y;
    int16_t w, h;
    int16_t shift;
    int16_t offset;
    int16_t yoffset;
    int16_t kerningCount;

    // The kerning amount for `previous` drawn before this glyph (0: none).
    int32_t Kerning(int32_t previous) const;
};
#pragma pack(pop)
static_assert(sizeof(FontGlyph) == 18);

struct FontEffects {
    bool effectsEnabled = false;
    float thickness = 0.0f;
    uint32_t coreColour = 0xFFFFFFFFu;
    float coreAlpha = 1.0f;
    bool glowEnable = false;
    float glowStart = 0.0f, glowEnd = 32.0f;
    uint32_t glowColour = 0xFFFFFFFFu;
    float glowAlpha = 1.0f;
    bool outlineEnable = false;
    float outlineDistance = 1.0f;
    uint32_t outlineColour = 0xFFFFFFFFu;
    float outlineAlpha = 1.0f;
    bool dropShadowEnable = false;
    float dropShadowSoftness = 0.0f, dropShadowOffsetX = 0.0f, dropShadowOffsetY = 0.0f;
    uint32_t dropShadowColour = 0xFF000000u;
    float dropShadowAlpha = 1.0f;
};

// Spread of signed-distance-field glyphs when nothing else sets it.
constexpr int32_t kDefaultSDFSpread = 8;

// The eleven 16-bit fields of a texture page entry (x, y, width, height,
// x and y offset, crop width and height, untrimmed width and height, page).
struct FontPageEntry {
    int16_t x, y, width, height, xOffset, yOffset, cropWidth, cropHeight, origWidth, origHeight, page;
};
static_assert(sizeof(FontPageEntry) == 22);

struct Texture;
struct FT_FaceRec_;

// One cell of a glyph cache: where a glyph image starts in the cache texture
// (inside the padding) and the frame it was last drawn in.
struct FontCacheCell {
    FontGlyph* glyph = nullptr;
    int32_t glyphSlot = -1;
    int32_t x = 0, y = 0;
    uint64_t lastUsed = ~0ull;
};

// The glyph cache of a font rasterised from a font file: a square texture of
// equal cells, reused oldest-filled first.
struct FontGlyphCache {
    std::vector<FontCacheCell> cells; // in creation order
    int32_t next = 0;                 // the cell filled next (the tail)
    Texture* texture = nullptr;
    FT_FaceRec_* face = nullptr;
    int32_t textureId = -1;
    int32_t maxWidth = -1, maxHeight = -1;
    int32_t textureWidth = 0, textureHeight = 0;
    int32_t padX = 2, padY = 2;
    bool bitmapSDF = false;
    int32_t spread = 0;

    void Reset();
    // Renders the glyph (table slot `slot`) into a cell; the cell's index or -1.
    int32_t AddGlyph(FontGlyph* glyph, int32_t slot, bool antialias);
};

class CFont {
public:
    CFont();
    virtual ~CFont();
    CFont(const CFont&) = delete;
    CFont& operator=(const CFont&) = delete;

    void Clear();
    // The built-in font (compiled-in atlas and glyph rows).
    void InitDefault();
    // A font rasterised from a font file (FontFile.cpp); clears valid on failure.
    void InitFromFile(const char* file, float size, bool bold, bool italic, int32_t first, int32_t last);
    bool LoadFromFile();
    // A font whose glyphs are the frames of a sprite (FontSprite.cpp).
    void InitFromSprite(int32_t sprite, const char* map, bool proportional, int32_t separation);

    // The glyph of a character, else that of U+25AF, else null.
    FontGlyph* GetGlyph(uint32_t ch, bool rasterise);
    // shift + kerning for `previous` (unscaled); 0 without a glyph.
    int32_t GetKernedAdvance(int32_t previous, uint32_t ch);
    // Width of a zero-terminated UTF-32 line (integer steps).
    int32_t TextWidth(const uint32_t* line, float spacing);

    // The page entry's fields (false without one).
    bool PageEntry(FontPageEntry* out) const;
    // Texture id of the glyph images: the page entry's page, else textureId.
    int32_t GlyphTexture() const;

    // Line drawers over zero-terminated UTF-32 lines (TextDraw.cpp).
    void DrawText(float x, float y, const uint32_t* text, uint32_t colour, float alpha);
    // The line drawer of text elements: as DrawText without the ascender
    // offset (the baseline flag moves y down to the baseline instead); the
    // character spacing follows every character, a missing glyph's too, and
    // the word spacing every space.
    void DrawTextLine(float x, float y, const uint32_t* text, uint32_t colour, float alpha, float charSpacing,
                      float wordSpacing, bool baseline);
    void DrawTextTransformed(float x, float y, const uint32_t* text, float xscale, float yscale, float angleDeg,
                             uint32_t colour, float alpha);
    void DrawTextColour(float x, float y, const uint32_t* text, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                        float alpha);
    void DrawTextTransformedColour(float x, float y, const uint32_t* text, float xscale, float yscale,
                                   float angleDeg, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha);

    char* name = nullptr;                 // face name (owned)
    const void* tpe = nullptr;            // 22-byte page entry of the glyph images
    FontPageEntry ownEntry{};             // the default font's entry (tpe points here)
    FontGlyph** glyphs = nullptr;         // sorted by ch
    bool ownsGlyphRecords = false;        // records allocated one by one (not in the file or the table's block)
    uint8_t* fileData = nullptr;
    FontGlyphCache glyphCache;
    int32_t* cacheCells = nullptr;        // rasterised fonts only: each glyph's cell (-1 none)
    uint32_t fileSize = 0;
    float size = 12.0f;
    int32_t ascenderOffset = 0;
    int32_t ascender = 0;
    int32_t sdfSpread = kDefaultSDFSpread;
    FontEffects effects;
    int32_t charset = 0;
    int32_t antialias = 0;
    int32_t first = 32, last = 128;
    int32_t spriteIndex = -1;
    int32_t pageWidth = 0, pageHeight = 0;
    int32_t lineHeight = 0;
    int32_t textureId = -1;
    int32_t glyphCount = 0;
    float scaleX = 1.0f, scaleY = 1.0f;
    float halfTexel = 0.5f;
    bool bold = false, italic = false;
    bool valid = true;
    bool sdfEnabled = false;
};

// The font table.
int32_t Font_GetCount();
bool Font_Exists(int32_t index);
CFont* Font_Get(int32_t index);            // null for an empty slot or a bad index
const char* Font_GetName(int32_t index);   // "<undefined>" unless valid
// Appends a font with the name "__newfont%d" (the table grows by 5).
int32_t Font_Add(CFont* font);
// Destroys the font and its name; the slot stays empty.
bool Font_Delete(int32_t index);
// Puts a font in a slot of the table, destroying the one there (the name stays).
bool Font_Replace(int32_t index, CFont* font);
// Empties the table (the default font stays).
void Font_Reset();
// Adds a font rasterised from a font file; its index, or -1.
int32_t Font_AddFile(const char* file, float size, bool bold, bool italic, int32_t first, int32_t last);
// Sprite fonts: the frames as consecutive code points from `first`, or as
// the characters of a UTF-8 map; the index, or -1.
int32_t Font_AddSprite(int32_t sprite, int32_t first, bool proportional, int32_t separation);
int32_t Font_AddSpriteExt(int32_t sprite, const char* map, bool proportional, int32_t separation);
// Replaces the font in a slot (the name stays); true when the slot holds the new font.
bool Font_ReplaceSprite(int32_t font, int32_t sprite, int32_t first, bool proportional, int32_t separation);
bool Font_ReplaceSpriteExt(int32_t font, int32_t sprite, const char* map, bool proportional, int32_t separation);

// What font files and their caches need from the running game: its
// directory (font files are looked up there after the save area), the
// font_texture_page_size and font_add_enable_aa settings.
struct FontServices {
    const char* (*gameDirectory)() = nullptr;
    int32_t (*pageSize)() = nullptr;     // none: 1024
    bool (*antialias)() = nullptr;       // none: on
};
extern FontServices g_FontServices;
// Where plain font file names are also looked up (with its subfolders).
extern const char* g_SystemFontFolder;

// The FONT chunk reader and its installation in the loader.
bool Font_Load(const ChunkView& body);
void Font_InstallChunkReader();

// The default font, made on first use; its allocation failing is fatal.
void Font_EnsureDefault();
CFont* Font_Default();

// Text state of the draw builtins: current font index (-1 none), alignment.
extern int32_t g_CurrentFont;
extern int32_t g_TextHAlign;
extern int32_t g_TextVAlign;
// The font text calls measure and draw with (set by Font_SelectCurrent).
extern CFont* g_CurrentFontPtr;
// The font of the current index when it names one, else the default font.
CFont* Font_SelectCurrent();

// Drawing of sprite fonts goes through the sprite drawers, which live above
// the fonts; they install these. Without them sprite fonts draw nothing.
struct FontSpriteHooks {
    // Sprite size and origin; false when the index names no sprite.
    bool (*info)(int32_t sprite, int32_t* width, int32_t* height, int32_t* xorigin, int32_t* yorigin);
    // For building sprite fonts: the name, the frame count and whether every
    // frame has its page entry; false when the index names no sprite.
    bool (*describe)(int32_t sprite, const char** name, int32_t* frameCount, bool* hasFrames);
    // The horizontal extent of a frame's image for proportional fonts (by
    // the sprite's kind); false leaves 0 .. width.
    bool (*frameExtent)(int32_t sprite, int32_t frame, float* left, float* right);
    void (*draw)(int32_t sprite, int32_t frame, float x, float y, float xscale, float yscale, float angle,
                 uint32_t colour, float alpha);
    void (*drawGeneral)(int32_t sprite, int32_t frame, float left, float top, float width, float height, float x,
                        float y, float xscale, float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3,
                        uint32_t c4, float alpha);
};
extern FontSpriteHooks g_FontSpriteHooks;
// The hooks over the sprite table that g_FontSpriteHooks starts with
// (drawing is installed by the sprite drawers).
bool FontSprite_Info(int32_t sprite, int32_t* width, int32_t* height, int32_t* xorigin, int32_t* yorigin);
bool FontSprite_Describe(int32_t sprite, const char** name, int32_t* frameCount, bool* hasFrames);
bool FontSprite_FrameExtent(int32_t sprite, int32_t frame, float* left, float* right);
