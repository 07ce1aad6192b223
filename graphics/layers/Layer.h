// Layers and layer elements: the records a room's layer list is made of.
// Every element record starts with CLayerElementBase; the low 16 bits of its
// `type` word hold the kind and bit 16 marks a pending removal, so kind tests
// compare the whole word and a removal-pending element answers to no kind.
//
// Records come from the layer manager's pools (LayerManager.h) and go back
// there reset to these defaults. Main thread only.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CInstance;
class IBuffer;
struct CLayer;

enum LayerElementKind : uint32_t {
    eLayerElement_Background = 1,
    eLayerElement_Instance = 2,
    eLayerElement_OldTilemap = 3,
    eLayerElement_Sprite = 4,
    eLayerElement_Tilemap = 5,
    eLayerElement_Particle = 6,
    eLayerElement_Tile = 7,
    eLayerElement_Sequence = 8,
    eLayerElement_Text = 9,
};
constexpr uint32_t LAYER_ELEMENT_KIND_MASK = 0xFFFFu;
constexpr uint32_t LAYER_ELEMENT_REMOVAL_PENDING = 0x10000u;

// Layer types: 1 drawn per view through its camera; 2 drawn per view in view
// space; 4 drawn in the GUI pass only. Every type but 1 is carried between
// rooms.
enum LayerType : int32_t { eLayerType_Room = 1, eLayerType_GUI = 2, eLayerType_GUISpace = 4 };

struct CLayerElementBase {
    uint32_t type = 0;
    int32_t id = -1;
    uint8_t drawable = 1;
    uint8_t runtime_built = 0;
    int32_t order = 0;
    const char* name = nullptr; // not owned
    CLayer* layer = nullptr;
    void* ui_node = nullptr;
    float* clip_rect = nullptr; // owned: left, top, right, bottom
    CLayerElementBase* next = nullptr;
    CLayerElementBase* prev = nullptr;

    uint32_t Kind() const { return type & LAYER_ELEMENT_KIND_MASK; }
    bool Is(uint32_t kind) const { return type == kind; } // false while removal is pending
};

struct CBackgroundRecord {
    uint8_t visible = 0;
    uint8_t foreground = 0;
    int32_t sprite_index = 0;
    uint8_t htiled = 0, vtiled = 0;
    float xscale = 1.0f, yscale = 1.0f;
    uint8_t stretch = 0;
    uint32_t blendColour = 0;
    float blendAlpha = 0.0f;
    float image_index = 0.0f;
    float image_speed = 0.0f;
    int32_t speed_type = 0; // 1 frames per game frame, else frames per second

    // The thirteen values of the save stream, in order; false (record
    // unchanged) when the buffer holds too few bytes.
    bool Read(IBuffer* buffer);
};

struct CLayerBackgroundElement : CLayerElementBase {
    CBackgroundRecord* background = nullptr; // owned
};

struct CLayerInstanceElement : CLayerElementBase {
    int32_t inst_id = -1;
    CInstance* instance = nullptr;
};

struct CLegacyTile {
    float x, y;
    int32_t background_index;
    int32_t left, top, width, height;
    float depth;
    int32_t tile_id;
    float xscale, yscale;
    uint32_t blend;
    float alpha;
    uint8_t visible;
};

struct COldTileBlock {
    CLegacyTile tiles[32];
    int32_t count;
    COldTileBlock* next;
    COldTileBlock* prev;
};

struct COldTileBlockList {
    COldTileBlock* first = nullptr;
    COldTileBlock* last = nullptr;
    int32_t count = 0;
    int32_t mode = 1;
};

struct CLayerOldTilemapElement : CLayerElementBase {
    void* source = nullptr; // legacy tile table, owned
    int32_t tile_count = 0;
    COldTileBlockList blocks;
};

struct CLayerSpriteElement : CLayerElementBase {
    int32_t sprite_index = -1;
    float headpos = 0.0f, headdir = 1.0f;
    float image_index = 0.0f, image_speed = 1.0f;
    int32_t speed_type = 0;
    float image_xscale = 1.0f, image_yscale = 1.0f;
    float image_angle = 0.0f;
    uint32_t image_blend = 0xFFFFFFFFu;
    float image_alpha = 1.0f;
    float x = 0.0f, y = 0.0f;
    uint8_t htiled = 0, vtiled = 0;
    float tile_area[4] = {0, 0, 0, 0};
};

struct CLayerTilemapElement : CLayerElementBase {
    int32_t tileset_index = -1;
    int32_t colmask = -1;
    float x = 0.0f, y = 0.0f;
    int32_t width = 0, height = 0; // cells
    float frame = 0.0f;
    // width x height tile words, row by row. When `tiles_rle` is set the
    // words are still run-length coded in the game data (from `tiles_rle` to
    // `tiles_rle_end`) and `tiles` is null until Layer_TilemapDecode.
    uint32_t* tiles = nullptr;
    const uint8_t* tiles_rle = nullptr;
    const uint8_t* tiles_rle_end = nullptr;
    uint32_t data_mask = 0x7FFFFFFFu;
};

struct CLayerParticleElement : CLayerElementBase {
    int32_t system_id = -1;
    int32_t ps = -1;
    float xscale = 1.0f, yscale = 1.0f;
    float angle = 0.0f;
    uint32_t blend = 0x00FFFFFFu;
    float alpha = 1.0f;
    float x = 0.0f, y = 0.0f;
};

struct CLayerTileElement : CLayerElementBase {
    uint8_t visible = 0;
    int32_t sprite_index = -1;
    float x = 0.0f, y = 0.0f;
    int32_t width = 0, height = 0;
    float image_xscale = 1.0f, image_yscale = 1.0f;
    float image_angle = 0.0f;
    uint32_t image_blend = 0xFFFFFFFFu;
    float image_alpha = 1.0f;
    int32_t xo = 0, yo = 0;
};

struct CLayerSequenceElement : CLayerElementBase {
    int32_t seq_id = -1;
    int32_t instance_index = -1;
    float image_speed = 1.0f;
    int32_t speedType = 0;
    float image_xscale = 1.0f, image_yscale = 1.0f;
    float image_angle = 0.0f;
    uint32_t image_blend = 0xFFFFFFFFu;
    float image_alpha = 1.0f;
    float x = 0.0f, y = 0.0f;
    float head_position = 0.0f;
    uint64_t change_mask = 0;
};

struct CLayerTextElement : CLayerElementBase {
    float x = 0.0f, y = 0.0f;
    int32_t font_index = -1;
    float xscale = 1.0f, yscale = 1.0f;
    float angle = 0.0f;
    uint32_t blend = 0x00FFFFFFu;
    float alpha = 1.0f;
    float xorigin = 0.0f, yorigin = 0.0f;
    int32_t origin = 0; // 0..8 over a 3 x 3 grid
    const char* text = nullptr;
    bool owns_text = false;
    // The alignment word: h_align its low byte, v_align the next, then two
    // bytes the engine keeps but does not read.
    uint8_t h_align = 0, v_align = 0;
    uint16_t align_high = 0;
    uint32_t AlignWord() const { return uint32_t(h_align) | uint32_t(v_align) << 8 | uint32_t(align_high) << 16; }
    float char_spacing = 0.0f, line_spacing = 0.0f, paragraph_spacing = 0.0f;
    float frame_width = -1.0f, frame_height = -1.0f;
    uint8_t wrap = 0;
    int32_t wrap_mode = 0;
};

// The element list of a layer (mode 1: clearing releases and frees).
struct CLayerElementList {
    CLayerElementBase* first = nullptr;
    CLayerElementBase* last = nullptr;
    int32_t element_count = 0;
    int32_t mode = 1;
};

struct CLayerEffectParam {
    char* name = nullptr;
    int32_t type = 0; // 1 floats, 2 int32s, 3 bytes, 4 texts
    int32_t count = 0;
    void* values = nullptr;
};

struct CLayerEffectInfo {
    char* name = nullptr;
    int32_t param_count = 0;
    CLayerEffectParam* effectParams = nullptr;
    uint8_t singleLayerOnly = 0;

    CLayerEffectInfo() = default;
    CLayerEffectInfo(const CLayerEffectInfo&) = delete;
    CLayerEffectInfo& operator=(const CLayerEffectInfo&) = delete;
    ~CLayerEffectInfo();
    CLayerEffectInfo* Copy() const;
};

struct CLayer {
    int32_t id = -1;
    int32_t depth = 0;
    float xoffset = 0.0f, yoffset = 0.0f;
    float hspeed = 0.0f, vspeed = 0.0f;
    uint8_t visible = 1;
    uint8_t deleting = 0;
    int32_t saved_viewport[4];
    float saved_view[4];
    uint8_t dynamic = 0;
    int32_t type = eLayerType_Room;
    const char* name = nullptr;
    bool owns_name = false;
    RValue beginScript;
    RValue endScript;
    uint8_t effectEnabled = 1;
    uint8_t effectToBeEnabled = 1;
    RValue effect;
    CLayerEffectInfo* effectInfo = nullptr; // owned
    int32_t shaderID = -1;
    CLayerElementList elements;
    CLayer* next = nullptr;
    CLayer* prev = nullptr;

    CLayer();
    // Frees what the layer owns and empties its element list (the elements
    // go back to their pools); the record keeps its links.
    void Release();
    // Every field back to its default (after Release).
    void Reset();
    // Check and store a script ("%s :: invalid script reference" with
    // "layer_script_begin" / "layer_script_end" for a value of another
    // kind); false when refused.
    bool SetScriptBegin(const RValue* value);
    bool SetScriptEnd(const RValue* value);
    // Stores the effect value (no check).
    void SetFX(const RValue* value);
    // A method, or a non-struct value reading as an integer of 0 or more.
    bool HasScriptBegin() const;
    bool HasScriptEnd() const;
};

// A room's layer list (and the pending-layers list between rooms).
struct CLayerList {
    CLayer* first = nullptr;
    CLayer* last = nullptr;
    int32_t count = 0;
};
