// Builtin registration by group. A builtin's function id is its index in the
// registry, so the order in which InitQVLFunctions calls the group routines,
// and the order inside each routine, is part of the interface with compiled
// games. Each routine is a slot of a fixed table: a subsystem plugs its
// registration function into its slot (or into a section of the maths and
// misc lists) and the order stays where it is. An empty slot registers
// nothing, so a game that calls one of its builtins fails at load with
// "Unable to find function".
#pragma once

#include <cstdint>

#include "vm/Builtins.h"

// The group routines, in the order InitQVLFunctions calls them. Several
// routines share one log text (Buffers.., Qubo..).
enum class BuiltinRoutine : int32_t {
    Game,            // "Game.."
    Math,            // "Math.."        InitMathFunctions (built here from its sections)
    VMHelpers,       //                 InitVMHelperFunctions, the compiled-code helpers
    Graphic,         // "Graphic.."
    File,            // "File.."
    Resource,        // "Resource.."
    Interaction,     // "Interaction.."
    ThreeD,          // "3D.."
    Particle,        // "Particle.."
    Misc,            // "Misc.."        InitMiscFunctions (built here from its sections)
    TimeSource,      // "Time.."
    DS,              // "DS.."
    Sound,           // "Sound.."
    Physics,         // "Physics.."
    Gamepad,         // "Gamepad.."
    Buffer,          // "Buffers.."
    VertexBuffer,    //                 (after the buffers, same log text)
    Networking,      // "Networking.."
    Platform,        // "Qubo.."
    PlatformStub,    //                 (same log text)
    Layer,           //                 (same log text)
    Count
};

using BuiltinRegistrationFn = void (*)();

// Installs (or, with null, empties) the routine of a slot.
void Registration_SetRoutine(BuiltinRoutine routine, BuiltinRegistrationFn fn);
BuiltinRegistrationFn Registration_GetRoutine(BuiltinRoutine routine);

// Sections of InitMathFunctions, in its order. The comments name the first
// and last builtin of each section.
enum class MathSection : int32_t {
    TypesAndMethods,  // is_bool .. is_instanceof
    ArrayAccess,      // array_length .. array_sort
    ArrayShuffle,     // array_shuffle, array_shuffle_ext
    ArrayFirstLast,   // array_first, array_last
    ArrayRanges,      // array_create_ext, array_find_index .. array_reverse_ext
    ArrayConcat,      // array_concat
    ArraySets,        // array_union, array_intersection
    ArrayOwner,       // @@array_set_owner@@
    Numbers,          // random .. bool
    StringConversion, // string, @@string@@
    Int64Ptr,         // int64, ptr
    HandleParse,      // handle_parse
    StringCharacters, // string_format .. string_hash_to_newline
    StringExt,        // string_ext
    StringTrim,       // string_trim_start .. string_ends_with
    StringSplit,      // string_split, string_split_ext
    StringJoin,       // string_join
    StringJoinExt,    // string_join_ext
    StringConcat,     // string_concat
    StringConcatExt,  // string_concat_ext, string_foreach
    Geometry,         // point_distance .. angle_difference
    WeakRefs,         // weak_ref_create, weak_ref_alive, weak_ref_any_alive
    Count
};

// Sections of InitMiscFunctions, in its order. The external calls are
// skipped in a store build (-steam or info flag 0x1000).
enum class MiscSection : int32_t {
    FlexPanel,       // InitFlexPanelFunctions
    Variables,       // variable_global_exists .. gc_get_target_frame_time
    Events,          // event_inherited .. event_perform_object
    External,        // external_define, external_call, external_free
    Window,          // window_handle, window_device, window_post_message
    DebugMessages,   // show_debug_message, show_debug_message_ext
    DebugTools,      // show_debug_overlay .. debug_get_callstack
    Gif,             // gif_add_surface .. gif_open
    Alarms,          // alarm_set, alarm_get
    Clipboard,       // clipboard_has_text .. clipboard_get_text
    Date,            // date_current_datetime .. date_get_timezone
    GameSpeed,       // game_set_speed, game_get_speed
    Extensions,      // extension_exists .. extension_get_option_value
    Count
};

// Sections of InitGraphicFunctions, in its order, with their registration
// counts. A subsystem that is not built yet leaves its section empty.
enum class GraphicSection : int32_t {
    DisplayFirst,    //  8 display and window builtins
    DrawEvent,       //  1 draw_enable_drawevent
    DisplayRest,     // 58 further display and window builtins
    Draw,            // 75 screen_save .. draw_vertex_texture_colour
    Texture,         // 21 texture, font and texture-group builtins
    TextAndSprite,   // 33 draw_get_font .. draw_sprite_tiled_ext
    Surface,         // 36 shader_enable_corner_id, surface_create .. surface_copy_part
    Skeleton,        // 56 skeleton builtins
    VectorSprite,    // 15 vector-sprite renderer and cache builtins
    DebugView,       // 29 debug-view builtins
    Count
};

void Registration_SetMathSection(MathSection section, BuiltinRegistrationFn fn);
void Registration_SetMiscSection(MiscSection section, BuiltinRegistrationFn fn);
void Registration_SetGraphicSection(GraphicSection section, BuiltinRegistrationFn fn);

// The builtins InitQVLFunctions registers itself after "Shaders.." and after
// "Multiplayer..": names and argument counts are fixed here, the
// implementations come from the graphics and multiplayer subsystems. A row
// is registered only once its implementation is given; rows that are two
// names of one implementation take the implementation of the row named.
struct OwnBuiltinRow {
    const char* name;
    int32_t argCount;
    int32_t sameAs; // row index whose implementation this name shares, -1 own
};
constexpr int32_t SHADER_BUILTIN_COUNT = 31;
constexpr int32_t MULTIPLAYER_BUILTIN_COUNT = 22;
extern const OwnBuiltinRow g_ShaderBuiltinRows[SHADER_BUILTIN_COUNT];
extern const OwnBuiltinRow g_MultiplayerBuiltinRows[MULTIPLAYER_BUILTIN_COUNT];
// The layer group (InitLayerFunctions, the Layer slot): layers, every
// element kind, tilemaps and tile words, and the tileset queries. Rows work
// as above; each subsystem fills its own rows.
constexpr int32_t LAYER_BUILTIN_COUNT = 251;
extern const OwnBuiltinRow g_LayerBuiltinRows[LAYER_BUILTIN_COUNT];
// The resource group ("Resource..", InitResourceFunctions): sprites, texture
// groups, fonts, scripts, paths, timelines, objects, rooms, asset lookup,
// sequences and curves, effects and asset tags, each row registered once its
// implementation is given.
constexpr int32_t RESOURCE_BUILTIN_COUNT = 193;
extern const OwnBuiltinRow g_ResourceBuiltinRows[RESOURCE_BUILTIN_COUNT];
// Implementation of a row by name (rows that share take theirs from the row
// they name); unknown names are ignored and false.
bool Registration_SetShaderBuiltin(const char* name, BuiltinImpl impl);
bool Registration_SetMultiplayerBuiltin(const char* name, BuiltinImpl impl);
bool Registration_SetLayerBuiltin(const char* name, BuiltinImpl impl);
bool Registration_SetResourceBuiltin(const char* name, BuiltinImpl impl);

// Puts every slot back to what the engine has built (tests).
void Registration_Reset();

// Registers every builtin: each group's log text on the main channel just
// before its routine, then "Fini\n".
void InitQVLFunctions();
void InitMathFunctions();
void InitMiscFunctions();
void InitGraphicFunctions();
void InitLayerFunctions();
// The Resource routine: the rows of g_ResourceBuiltinRows that have code.
void InitResourceFunctions();
