/*
 * Decides which builtin functions the engine registers at startup, and in what order. Four
 * constant tables give names and argument counts, and one shared table of slots holds the function
 * pointers that go with them. Subsystems put their registration routines or single implementations
 * into the slots through the setters; InitQVLFunctions then walks the slots and passes the filled
 * ones on to Function_Add. An empty slot is skipped, so a subsystem can be absent without breaking
 * startup. A setter therefore has to run before the init function that reads its slot, or its
 * change has no effect on that pass.
 */
#include "gamedata/Registration.h"

#include <cstring>

#include "Platform/OutputChannel.h"
#include "debug/DebugMessages.h"
#include "runner/CommandLine.h"
#include "runner/DateBuiltins.h"
#include "runner/LoadGameData.h"
#include "runner/Tags.h"
#include "runner/TimeSource.h"
#include "vm/ArrayBuiltins.h"
#include "vm/HandleParse.h"
#include "vm/MathBuiltins.h"
#include "vm/Method.h"
#include "vm/StringBuiltins.h"
#include "vm/TypeBuiltins.h"
#include "vm/VariableBuiltins.h"

// Each row is a name, an argument count handed to Function_Add as it stands (-1 included), and
// sameAs, the index of another row in this same table or -1. The index is a plain position counted
// from 0: vertex_format_add_colour is row 23, so vertex_format_add_color carries 23, and
// vertex_format_add_texcoord points to row 26, vertex_format_add_textcoord. Inserting or removing
// a row above a target shifts it, and the sameAs values must then be changed to match.
const OwnBuiltinRow g_ShaderBuiltinRows[SHADER_BUILTIN_COUNT] = {
    {"shader_set", 1, -1},
    {"shader_get_name", 1, -1},
    {"shader_reset", 1, -1},
    {"shader_current", 0, -1},
    {"shader_get_uniform", 2, -1},
    {"shader_get_sampler_index", 2, -1},
    {"shader_set_uniform_i", -1, -1},
    {"shader_set_uniform_i_array", 2, -1},
    {"shader_set_uniform_f", -1, -1},
    {"shader_set_uniform_f_array", 2, -1},
    {"shader_set_uniform_f_buffer", 4, -1},
    {"shader_set_uniform_matrix", 1, -1},
    {"shader_set_uniform_matrix_array", 2, -1},
    {"shader_is_compiled", 1, -1},
    {"shaders_are_supported", 0, -1},
    {"texture_set_stage", 2, -1},
    {"texture_get_texel_width", 1, -1},
    {"texture_get_texel_height", 1, -1},
    {"vertex_format_begin", 0, -1},
    {"vertex_format_delete", 1, -1},
    {"vertex_format_end", 0, -1},
    {"vertex_format_add_position", 0, -1},
    {"vertex_format_add_position_3d", 0, -1},
    {"vertex_format_add_colour", 0, -1},
    {"vertex_format_add_color", 0, 23},
    {"vertex_format_add_normal", 0, -1},
    {"vertex_format_add_textcoord", 0, -1},
    {"vertex_format_add_texcoord", 0, 26},
    {"vertex_format_add_custom", 2, -1},
    {"vertex_format_get_info", 1, -1},
    {"vertex_format_exists", 1, -1},
};

// No implementation is put in for these names by BuiltSlots, so a name here is registered only
// after Registration_SetMultiplayerBuiltin has supplied one. The two wallpaper names belong to
// this table as well and are set through the same function. No row here has a second name, so rows
// can be reordered freely as long as the row count still matches the array size.
const OwnBuiltinRow g_MultiplayerBuiltinRows[MULTIPLAYER_BUILTIN_COUNT] = {
    {"rollback_use_manual_start", 0, -1},
    {"rollback_use_late_join", 0, -1},
    {"rollback_chat", 2, -1},
    {"rollback_use_player_prefs", 1, -1},
    {"rollback_set_player_prefs", 1, -1},
    {"rollback_get_player_prefs", 1, -1},
    {"rollback_define_player", 1, -1},
    {"rollback_define_input", 1, -1},
    {"rollback_define_mock_input", 1, -1},
    {"rollback_define_input_frame_delay", 1, -1},
    {"rollback_define_extra_network_latency", 1, -1},
    {"rollback_create_game", 1, -1},
    {"rollback_join_game", 1, -1},
    {"rollback_start_game", 1, -1},
    {"rollback_leave_game", 1, -1},
    {"rollback_get_input", 1, -1},
    {"rollback_get_info", 1, -1},
    {"rollback_use_random_input", 1, -1},
    {"rollback_display_events", 1, -1},
    {"rollback_sync_on_frame", 1, -1},
    {"wallpaper_set_config", 1, -1},
    {"wallpaper_set_subscriptions", 1, -1},
};

// Besides the layer names this table holds the tilemap, tile, sequence, particle and text element
// names. The layer effect names, such as layer_set_fx, are in the resource table instead, so
// Registration_SetLayerBuiltin returns false for them. The one second name is
// layer_background_change, which points to row 54, layer_background_sprite; a row added anywhere
// above that one makes the 54 wrong. The position of a row is also the position of its
// implementation in Slots::layer.
const OwnBuiltinRow g_LayerBuiltinRows[LAYER_BUILTIN_COUNT] = {
    {"layer_get_id", 1, -1},
    {"layer_get_id_at_depth", 1, -1},
    {"layer_get_depth", 1, -1},
    {"layer_create", 2, -1},
    {"layer_destroy", 1, -1},
    {"layer_destroy_instances", 1, -1},
    {"layer_add_instance", 2, -1},
    {"layer_has_instance", 2, -1},
    {"layer_set_visible", 2, -1},
    {"layer_get_visible", 1, -1},
    {"layer_exists", 1, -1},
    {"layer_x", 2, -1},
    {"layer_y", 2, -1},
    {"layer_get_x", 1, -1},
    {"layer_get_y", 1, -1},
    {"layer_hspeed", 2, -1},
    {"layer_vspeed", 2, -1},
    {"layer_get_hspeed", 1, -1},
    {"layer_get_vspeed", 1, -1},
    {"layer_get_flexpanel_node", 1, -1},
    {"layer_script_begin", 2, -1},
    {"layer_script_end", 2, -1},
    {"layer_shader", 2, -1},
    {"layer_get_script_begin", 1, -1},
    {"layer_get_script_end", 1, -1},
    {"layer_get_shader", 1, -1},
    {"layer_set_target_room", 1, -1},
    {"layer_get_target_room", 0, -1},
    {"layer_reset_target_room", 0, -1},
    {"layer_get_all", 0, -1},
    {"layer_get_all_elements", 1, -1},
    {"layer_get_name", 1, -1},
    {"layer_depth", 2, -1},
    {"layer_get_element_layer", 1, -1},
    {"layer_get_element_type", 1, -1},
    {"layer_element_move", 2, -1},
    {"layer_force_draw_depth", 2, -1},
    {"layer_is_draw_depth_forced", 0, -1},
    {"layer_get_forced_depth", 0, -1},
    {"layer_get_type", 1, -1},
    {"layer_background_get_id", 1, -1},
    {"layer_background_exists", 2, -1},
    {"layer_background_create", 2, -1},
    {"layer_background_destroy", 1, -1},
    {"layer_background_visible", 2, -1},
    {"layer_background_htiled", 2, -1},
    {"layer_background_vtiled", 2, -1},
    {"layer_background_xscale", 2, -1},
    {"layer_background_yscale", 2, -1},
    {"layer_background_stretch", 2, -1},
    {"layer_background_blend", 2, -1},
    {"layer_background_alpha", 2, -1},
    {"layer_background_index", 2, -1},
    {"layer_background_speed", 2, -1},
    {"layer_background_sprite", 2, -1},
    {"layer_background_change", 2, 54},
    {"layer_background_get_visible", 1, -1},
    {"layer_background_get_sprite", 1, -1},
    {"layer_background_get_htiled", 1, -1},
    {"layer_background_get_vtiled", 1, -1},
    {"layer_background_get_xscale", 1, -1},
    {"layer_background_get_yscale", 1, -1},
    {"layer_background_get_stretch", 1, -1},
    {"layer_background_get_blend", 1, -1},
    {"layer_background_get_alpha", 1, -1},
    {"layer_background_get_index", 1, -1},
    {"layer_background_get_speed", 1, -1},
    {"layer_sprite_get_id", 2, -1},
    {"layer_sprite_exists", 2, -1},
    {"layer_sprite_create", 4, -1},
    {"layer_sprite_destroy", 1, -1},
    {"layer_sprite_change", 2, -1},
    {"layer_sprite_index", 2, -1},
    {"layer_sprite_speed", 2, -1},
    {"layer_sprite_xscale", 2, -1},
    {"layer_sprite_yscale", 2, -1},
    {"layer_sprite_angle", 2, -1},
    {"layer_sprite_blend", 2, -1},
    {"layer_sprite_alpha", 2, -1},
    {"layer_sprite_x", 2, -1},
    {"layer_sprite_y", 2, -1},
    {"layer_sprite_get_sprite", 1, -1},
    {"layer_sprite_get_index", 1, -1},
    {"layer_sprite_get_speed", 1, -1},
    {"layer_sprite_get_xscale", 1, -1},
    {"layer_sprite_get_yscale", 1, -1},
    {"layer_sprite_get_angle", 1, -1},
    {"layer_sprite_get_blend", 1, -1},
    {"layer_sprite_get_alpha", 1, -1},
    {"layer_sprite_get_x", 1, -1},
    {"layer_sprite_get_y", 1, -1},
    {"instance_activate_layer", 1, -1},
    {"instance_deactivate_layer", 1, -1},
    {"layer_tilemap_get_id", 1, -1},
    {"layer_tilemap_exists", 2, -1},
    {"layer_tilemap_get_colmask", 1, -1},
    {"layer_tilemap_set_colmask", 2, -1},
    {"layer_tilemap_create", 6, -1},
    {"layer_tilemap_destroy", 1, -1},
    {"tilemap_tileset", 2, -1},
    {"tilemap_x", 2, -1},
    {"tilemap_y", 2, -1},
    {"tilemap_set", 4, -1},
    {"tilemap_set_at_pixel", 4, -1},
    {"tileset_get_texture", 1, -1},
    {"tileset_get_uvs", 1, -1},
    {"tileset_get_name", 1, -1},
    {"tileset_get_info", 1, -1},
    {"tilemap_get_tileset", 1, -1},
    {"tilemap_get_tile_width", 1, -1},
    {"tilemap_get_tile_height", 1, -1},
    {"tilemap_get_width", 1, -1},
    {"tilemap_get_height", 1, -1},
    {"tilemap_set_width", 2, -1},
    {"tilemap_set_height", 2, -1},
    {"tilemap_get_x", 1, -1},
    {"tilemap_get_y", 1, -1},
    {"tilemap_get", 3, -1},
    {"tilemap_get_at_pixel", 3, -1},
    {"tilemap_get_cell_x_at_pixel", 3, -1},
    {"tilemap_get_cell_y_at_pixel", 3, -1},
    {"tilemap_clear", 2, -1},
    {"draw_tilemap", 3, -1},
    {"draw_tile", 5, -1},
    {"tilemap_set_global_mask", 1, -1},
    {"tilemap_get_global_mask", 0, -1},
    {"tilemap_set_mask", 2, -1},
    {"tilemap_get_mask", 1, -1},
    {"tilemap_get_frame", 1, -1},
    {"tile_set_empty", 1, -1},
    {"tile_set_index", 2, -1},
    {"tile_set_flip", 2, -1},
    {"tile_set_mirror", 2, -1},
    {"tile_set_rotate", 2, -1},
    {"tile_get_empty", 1, -1},
    {"tile_get_index", 1, -1},
    {"tile_get_flip", 1, -1},
    {"tile_get_mirror", 1, -1},
    {"tile_get_rotate", 1, -1},
    {"layer_tile_exists", 2, -1},
    {"layer_tile_create", 8, -1},
    {"layer_tile_destroy", 1, -1},
    {"layer_tile_change", 2, -1},
    {"layer_tile_xscale", 2, -1},
    {"layer_tile_yscale", 2, -1},
    {"layer_tile_blend", 2, -1},
    {"layer_tile_alpha", 2, -1},
    {"layer_tile_x", 2, -1},
    {"layer_tile_y", 2, -1},
    {"layer_tile_region", 5, -1},
    {"layer_tile_visible", 2, -1},
    {"layer_tile_get_sprite", 1, -1},
    {"layer_tile_get_xscale", 1, -1},
    {"layer_tile_get_yscale", 1, -1},
    {"layer_tile_get_blend", 1, -1},
    {"layer_tile_get_alpha", 1, -1},
    {"layer_tile_get_x", 1, -1},
    {"layer_tile_get_y", 1, -1},
    {"layer_tile_get_region", 1, -1},
    {"layer_tile_get_visible", 1, -1},
    {"layer_instance_get_instance", 1, -1},
    {"layer_sequence_create", 4, -1},
    {"layer_sequence_destroy", 1, -1},
    {"layer_sequence_exists", 2, -1},
    {"layer_sequence_x", 2, -1},
    {"layer_sequence_y", 2, -1},
    {"layer_sequence_angle", 2, -1},
    {"layer_sequence_xscale", 2, -1},
    {"layer_sequence_yscale", 2, -1},
    {"layer_sequence_headpos", 2, -1},
    {"layer_sequence_headdir", 2, -1},
    {"layer_sequence_pause", 1, -1},
    {"layer_sequence_play", 1, -1},
    {"layer_sequence_speedscale", 2, -1},
    {"layer_sequence_get_x", 1, -1},
    {"layer_sequence_get_y", 1, -1},
    {"layer_sequence_get_angle", 1, -1},
    {"layer_sequence_get_xscale", 1, -1},
    {"layer_sequence_get_yscale", 1, -1},
    {"layer_sequence_get_headpos", 1, -1},
    {"layer_sequence_get_headdir", 1, -1},
    {"layer_sequence_get_sequence", 1, -1},
    {"layer_sequence_get_instance", 1, -1},
    {"layer_sequence_is_paused", 1, -1},
    {"layer_sequence_is_finished", 1, -1},
    {"layer_sequence_get_speedscale", 1, -1},
    {"layer_sequence_get_length", 1, -1},
    {"sequence_instance_exists", 1, -1},
    {"layer_particle_xscale", 2, -1},
    {"layer_particle_yscale", 2, -1},
    {"layer_particle_angle", 2, -1},
    {"layer_particle_blend", 2, -1},
    {"layer_particle_alpha", 2, -1},
    {"layer_particle_x", 2, -1},
    {"layer_particle_y", 2, -1},
    {"layer_particle_get_id", 2, -1},
    {"layer_particle_get_instance", 1, -1},
    {"layer_particle_get_system", 1, -1},
    {"layer_particle_get_xscale", 1, -1},
    {"layer_particle_get_yscale", 1, -1},
    {"layer_particle_get_angle", 1, -1},
    {"layer_particle_get_blend", 1, -1},
    {"layer_particle_get_alpha", 1, -1},
    {"layer_particle_get_x", 1, -1},
    {"layer_particle_get_y", 1, -1},
    {"layer_text_get_id", 2, -1},
    {"layer_text_exists", 2, -1},
    {"layer_text_create", 5, -1},
    {"layer_text_destroy", 1, -1},
    {"layer_text_x", 2, -1},
    {"layer_text_y", 2, -1},
    {"layer_text_angle", 2, -1},
    {"layer_text_xscale", 2, -1},
    {"layer_text_yscale", 2, -1},
    {"layer_text_blend", 2, -1},
    {"layer_text_alpha", 2, -1},
    {"layer_text_font", 2, -1},
    {"layer_text_xorigin", 2, -1},
    {"layer_text_yorigin", 2, -1},
    {"layer_text_origin", 2, -1},
    {"layer_text_text", 2, -1},
    {"layer_text_halign", 2, -1},
    {"layer_text_valign", 2, -1},
    {"layer_text_charspacing", 2, -1},
    {"layer_text_linespacing", 2, -1},
    {"layer_text_paragraphspacing", 2, -1},
    {"layer_text_framew", 2, -1},
    {"layer_text_frameh", 2, -1},
    {"layer_text_wrap", 2, -1},
    {"layer_text_wrapmode", 2, -1},
    {"layer_text_get_x", 1, -1},
    {"layer_text_get_y", 1, -1},
    {"layer_text_get_xscale", 1, -1},
    {"layer_text_get_yscale", 1, -1},
    {"layer_text_get_angle", 1, -1},
    {"layer_text_get_blend", 1, -1},
    {"layer_text_get_alpha", 1, -1},
    {"layer_text_get_font", 1, -1},
    {"layer_text_get_xorigin", 1, -1},
    {"layer_text_get_yorigin", 1, -1},
    {"layer_text_get_origin", 1, -1},
    {"layer_text_get_text", 1, -1},
    {"layer_text_get_halign", 1, -1},
    {"layer_text_get_valign", 1, -1},
    {"layer_text_get_charspacing", 1, -1},
    {"layer_text_get_linespacing", 1, -1},
    {"layer_text_get_paragraphspacing", 1, -1},
    {"layer_text_get_framew", 1, -1},
    {"layer_text_get_frameh", 1, -1},
    {"layer_text_get_wrap", 1, -1},
    {"layer_text_get_wrapmode", 1, -1},
};

// Covers sprites, texture groups, fonts, scripts, paths, timelines, objects, rooms, curves,
// sequences, effects and tags. Every sameAs here is -1, so spelling variants such as
// room_set_background_color and room_set_background_colour are independent rows and each needs its
// own implementation. The declared array size has to equal the number of rows: extra rows do not
// compile, while missing ones would leave trailing entries with no name for SetRow to compare.
const OwnBuiltinRow g_ResourceBuiltinRows[RESOURCE_BUILTIN_COUNT] = {
    {"sprite_exists", 1, -1},
    {"sprite_get_name", 1, -1},
    {"sprite_get_number", 1, -1},
    {"sprite_get_width", 1, -1},
    {"sprite_get_height", 1, -1},
    {"sprite_get_xoffset", 1, -1},
    {"sprite_get_yoffset", 1, -1},
    {"sprite_get_bbox_mode", 1, -1},
    {"sprite_get_bbox_left", 1, -1},
    {"sprite_get_bbox_right", 1, -1},
    {"sprite_get_bbox_top", 1, -1},
    {"sprite_get_bbox_bottom", 1, -1},
    {"sprite_collision_mask", 9, -1},
    {"sprite_set_cache_size", 2, -1},
    {"sprite_set_cache_size_ext", 3, -1},
    {"font_set_cache_size", 2, -1},
    {"sprite_get_tpe", 2, -1},
    {"sprite_set_offset", 3, -1},
    {"sprite_set_bbox_mode", 2, -1},
    {"sprite_set_bbox", 5, -1},
    {"sprite_set_alpha_from_sprite", 2, -1},
    {"sprite_add", 6, -1},
    {"sprite_add_ext", 5, -1},
    {"sprite_create_from_surface", 9, -1},
    {"sprite_add_from_surface", 8, -1},
    {"sprite_replace", 7, -1},
    {"sprite_save_strip", 2, -1},
    {"sprite_delete", 1, -1},
    {"sprite_duplicate", 1, -1},
    {"sprite_assign", 2, -1},
    {"sprite_merge", 2, -1},
    {"sprite_save", 3, -1},
    {"sprite_prefetch", 1, -1},
    {"sprite_prefetch_multi", 1, -1},
    {"sprite_flush", 1, -1},
    {"sprite_flush_multi", 1, -1},
    {"sprite_set_speed", 3, -1},
    {"sprite_get_speed_type", 1, -1},
    {"sprite_get_speed", 1, -1},
    {"sprite_get_nineslice", 1, -1},
    {"sprite_set_nineslice", 2, -1},
    {"sprite_nineslice_create", 0, -1},
    {"texture_is_ready", 1, -1},
    {"texture_prefetch", 1, -1},
    {"texture_flush", 1, -1},
    {"texturegroup_get_textures", 1, -1},
    {"texturegroup_get_sprites", 1, -1},
    {"texturegroup_get_fonts", 1, -1},
    {"texturegroup_get_tilesets", 1, -1},
    {"texturegroup_get_names", 0, -1},
    {"texturegroup_load", -1, -1},
    {"texturegroup_unload", 1, -1},
    {"texturegroup_get_status", 1, -1},
    {"texturegroup_set_mode", -1, -1},
    {"texturegroup_exists", 1, -1},
    {"texture_debug_messages", 1, -1},
    {"font_exists", 1, -1},
    {"font_get_name", 1, -1},
    {"font_get_fontname", 1, -1},
    {"font_get_size", 1, -1},
    {"font_get_bold", 1, -1},
    {"font_get_italic", 1, -1},
    {"font_get_first", 1, -1},
    {"font_get_last", 1, -1},
    {"font_add_enable_aa", 1, -1},
    {"font_add_get_enable_aa", 0, -1},
    {"font_add", 6, -1},
    {"font_add_sprite", 4, -1},
    {"font_add_sprite_ext", 4, -1},
    {"font_replace_sprite", 5, -1},
    {"font_replace_sprite_ext", 5, -1},
    {"font_delete", 1, -1},
    {"script_exists", 1, -1},
    {"script_get_name", 1, -1},
    {"script_execute", -1, -1},
    {"script_execute_ext", -1, -1},
    {"path_exists", 1, -1},
    {"path_get_name", 1, -1},
    {"path_get_length", 1, -1},
    {"path_get_kind", 1, -1},
    {"path_get_closed", 1, -1},
    {"path_get_precision", 1, -1},
    {"path_get_number", 1, -1},
    {"path_get_point_x", 2, -1},
    {"path_get_point_y", 2, -1},
    {"path_get_point_speed", 2, -1},
    {"path_get_x", 2, -1},
    {"path_get_y", 2, -1},
    {"path_get_speed", 2, -1},
    {"path_set_kind", 2, -1},
    {"path_set_closed", 2, -1},
    {"path_set_precision", 2, -1},
    {"path_add", 0, -1},
    {"path_duplicate", 1, -1},
    {"path_assign", 2, -1},
    {"path_append", 2, -1},
    {"path_delete", 1, -1},
    {"path_add_point", 4, -1},
    {"path_insert_point", 5, -1},
    {"path_change_point", 5, -1},
    {"path_delete_point", 2, -1},
    {"path_clear_points", 1, -1},
    {"path_reverse", 1, -1},
    {"path_mirror", 1, -1},
    {"path_flip", 1, -1},
    {"path_rotate", 2, -1},
    {"path_rescale", 3, -1},
    {"path_shift", 3, -1},
    {"timeline_exists", 1, -1},
    {"timeline_get_name", 1, -1},
    {"timeline_add", 0, -1},
    {"timeline_delete", 1, -1},
    {"timeline_moment_clear", 2, -1},
    {"timeline_clear", 1, -1},
    {"timeline_moment_add_script", 3, -1},
    {"timeline_size", 1, -1},
    {"timeline_max_moment", 1, -1},
    {"object_exists", 1, -1},
    {"object_get_name", 1, -1},
    {"object_get_sprite", 1, -1},
    {"object_get_solid", 1, -1},
    {"object_get_visible", 1, -1},
    {"object_get_persistent", 1, -1},
    {"object_get_mask", 1, -1},
    {"object_get_parent", 1, -1},
    {"object_get_physics", 1, -1},
    {"object_is_ancestor", 2, -1},
    {"object_set_sprite", 2, -1},
    {"object_set_solid", 2, -1},
    {"object_set_visible", 2, -1},
    {"object_set_persistent", 2, -1},
    {"object_set_mask", 2, -1},
    {"room_exists", 1, -1},
    {"room_get_name", 1, -1},
    {"room_get_info", 1, -1},
    {"room_set_width", 2, -1},
    {"room_set_height", 2, -1},
    {"room_set_persistent", 2, -1},
    {"room_set_background_color", 3, -1},
    {"room_set_background_colour", 3, -1},
    {"room_set_viewport", 7, -1},
    {"room_get_viewport", 2, -1},
    {"room_set_view_enabled", 2, -1},
    {"room_add", 0, -1},
    {"room_duplicate", 1, -1},
    {"room_assign", 2, -1},
    {"room_instance_add", 4, -1},
    {"room_instance_clear", 1, -1},
    {"room_get_camera", 2, -1},
    {"room_set_camera", 3, -1},
    {"asset_get_index", 1, -1},
    {"asset_get_type", 1, -1},
    {"asset_get_ids", 1, -1},
    {"animcurve_get", 1, -1},
    {"animcurve_get_channel", 2, -1},
    {"animcurve_get_channel_index", 2, -1},
    {"animcurve_channel_evaluate", 2, -1},
    {"sequence_create", 0, -1},
    {"sequence_destroy", 1, -1},
    {"sequence_get", 1, -1},
    {"sequence_exists", 1, -1},
    {"animcurve_create", 0, -1},
    {"animcurve_destroy", 1, -1},
    {"animcurve_exists", 1, -1},
    {"animcurve_channel_new", 0, -1},
    {"animcurve_point_new", 0, -1},
    {"sequence_keyframe_new", 1, -1},
    {"sequence_keyframedata_new", 1, -1},
    {"sequence_track_new", 1, -1},
    {"sequence_get_objects", 1, -1},
    {"sequence_instance_override_object", 3, -1},
    {"fx_create", 1, -1},
    {"fx_get_name", 1, -1},
    {"fx_get_parameter_names", 1, -1},
    {"fx_get_parameter", 2, -1},
    {"fx_get_parameters", 1, -1},
    {"fx_get_single_layer", 1, -1},
    {"fx_set_parameter", -1, -1},
    {"fx_set_parameters", 2, -1},
    {"fx_set_single_layer", 2, -1},
    {"layer_set_fx", 2, -1},
    {"layer_get_fx", 1, -1},
    {"layer_clear_fx", 1, -1},
    {"layer_enable_fx", 2, -1},
    {"layer_fx_is_enabled", 1, -1},
    {"tag_get_asset_ids", 2, -1},
    {"tag_get_assets", 1, -1},
    {"asset_get_tags", 1, -1},
    {"asset_add_tags", 2, -1},
    {"asset_remove_tags", 2, -1},
    {"asset_has_tags", 2, -1},
    {"asset_has_any_tag", 2, -1},
    {"asset_clear_tags", 1, -1},
};

namespace {

// Bound to names the engine accepts but does nothing for.
void F_StubReturnZero(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, 0.0); }

// These sizes come from the Count enumerator of each enum, so the slot arrays grow when an
// enumerator is added before Count. That holds only while Count stays last and the values run from
// 0 without gaps beyond it, because the enum value itself is used as the array index.
constexpr int32_t kRoutineCount = int32_t(BuiltinRoutine::Count);
constexpr int32_t kMathCount = int32_t(MathSection::Count);
constexpr int32_t kMiscCount = int32_t(MiscSection::Count);
constexpr int32_t kGraphicCount = int32_t(GraphicSection::Count);

// What exists today. A subsystem that is built later fills its slot.
struct Slots {
    // Indexed by BuiltinRoutine. These are the top-level steps; the math, misc and graphic arrays
    // below are reached only when the matching routine here is the Init function that loops over
    // them.
    BuiltinRegistrationFn routines[kRoutineCount];
    // Sections run in ascending enum value, whatever order they were installed in.
    BuiltinRegistrationFn math[kMathCount];
    BuiltinRegistrationFn misc[kMiscCount];
    BuiltinRegistrationFn graphic[kGraphicCount];
    // From here on the arrays run parallel to the row tables: shaders[i] implements
    // g_ShaderBuiltinRows[i], and likewise for the other three. A null entry means the name is not
    // registered. Nothing but the shared index ties the two together, so an array must be passed
    // to SetRow and RegisterRows with its own row table and count.
    BuiltinImpl shaders[SHADER_BUILTIN_COUNT];
    BuiltinImpl multiplayer[MULTIPLAYER_BUILTIN_COUNT];
    BuiltinImpl layer[LAYER_BUILTIN_COUNT];
    BuiltinImpl resource[RESOURCE_BUILTIN_COUNT];
};

// Declared ahead of its definition because BuiltSlots calls it to fill single rows.
bool SetRow(const OwnBuiltinRow* rows, int32_t count, BuiltinImpl* impls, const char* name, BuiltinImpl impl);

Slots BuiltSlots()
{
    // The empty braces set each pointer to null, which is what marks a slot as unfilled for Run
    // and RegisterRows. Without them the slots not assigned below would hold garbage and be
    // called.
    Slots s{};
    // Routines not named in this block, such as Game, File or Sound, stay null and do nothing
    // until Registration_SetRoutine fills them. The Init functions given here only read the slots
    // when they are run later, so storing them before the sections below are filled is fine.
    s.routines[int32_t(BuiltinRoutine::Math)] = InitMathFunctions;
    s.routines[int32_t(BuiltinRoutine::VMHelpers)] = InitVMHelperFunctions;
    s.routines[int32_t(BuiltinRoutine::Graphic)] = InitGraphicFunctions;
    s.routines[int32_t(BuiltinRoutine::Resource)] = InitResourceFunctions;
    s.routines[int32_t(BuiltinRoutine::Misc)] = InitMiscFunctions;
    s.routines[int32_t(BuiltinRoutine::TimeSource)] = TimeSourceBuiltins_Register;
    s.routines[int32_t(BuiltinRoutine::Layer)] = InitLayerFunctions;

    // One slot holds one function, so two registrations for the same section cannot coexist; the
    // later assignment replaces the earlier one.
    s.math[int32_t(MathSection::TypesAndMethods)] = TypeBuiltins_RegisterTypesAndMethods;
    s.math[int32_t(MathSection::ArrayAccess)] = ArrayBuiltins_RegisterAccess;
    s.math[int32_t(MathSection::ArrayFirstLast)] = ArrayBuiltins_RegisterFirstLast;
    s.math[int32_t(MathSection::ArrayConcat)] = ArrayBuiltins_RegisterConcat;
    s.math[int32_t(MathSection::ArrayOwner)] = ArrayBuiltins_RegisterOwner;
    s.math[int32_t(MathSection::Numbers)] = MathBuiltins_RegisterNumbers;
    s.math[int32_t(MathSection::StringConversion)] = StringBuiltins_RegisterConversion;
    s.math[int32_t(MathSection::Int64Ptr)] = MathBuiltins_RegisterInt64Ptr;
    s.math[int32_t(MathSection::HandleParse)] = HandleParse_Register;
    s.math[int32_t(MathSection::StringCharacters)] = StringBuiltins_RegisterCharacters;
    s.math[int32_t(MathSection::StringTrim)] = StringBuiltins_RegisterTrim;
    s.math[int32_t(MathSection::StringJoin)] = StringBuiltins_RegisterJoin;
    s.math[int32_t(MathSection::StringConcat)] = StringBuiltins_RegisterConcat;
    s.math[int32_t(MathSection::Geometry)] = MathBuiltins_RegisterGeometry;
    s.math[int32_t(MathSection::WeakRefs)] = TypeBuiltins_RegisterWeakRefs;

    // External is not filled here. If it is installed later, InitMiscFunctions still leaves it out
    // of a store build.
    s.misc[int32_t(MiscSection::Variables)] = VariableBuiltins_Register;
    s.misc[int32_t(MiscSection::DebugMessages)] = DebugMessages_Register;
    s.misc[int32_t(MiscSection::Date)] = DateBuiltins_Register;

    // Both spellings are set by hand because neither row names the other through sameAs. With just
    // one call the other spelling would keep a null implementation and never be registered.
    SetRow(g_ResourceBuiltinRows, RESOURCE_BUILTIN_COUNT, s.resource, "room_set_background_color", F_StubReturnZero);
    SetRow(g_ResourceBuiltinRows, RESOURCE_BUILTIN_COUNT, s.resource, "room_set_background_colour", F_StubReturnZero);
    int32_t tagCount = 0;
    const TagBuiltinEntry* tags = TagBuiltins_Entries(&tagCount);
    // The result of SetRow is ignored, so a tag entry whose name has no row in the resource table
    // is dropped without a message. Adding a tag builtin therefore takes a row in
    // g_ResourceBuiltinRows too. A tag entry with the same name as a stub above would replace the
    // stub, since it is written later.
    for (int32_t i = 0; i < tagCount; ++i)
        SetRow(g_ResourceBuiltinRows, RESOURCE_BUILTIN_COUNT, s.resource, tags[i].name, tags[i].impl);
    return s;
}

// The one access point to the shared slots. It returns a reference, so a setter's write is seen by
// the next reader at once.
Slots& Current()
{
    // A static inside the function is built on the first call. A setter called from another source
    // file's static initialiser therefore still finds the defaults in place, which a
    // namespace-level object would not guarantee. The language makes the first construction
    // thread-safe, but later reads and writes of the slots have no lock.
    static Slots slots = BuiltSlots();
    return slots;
}

// Stores impl in the row called name, then refreshes the second names. For
// vertex_format_add_colour it writes impls[23], and the second loop copies that to impls[24], so
// both spellings share one function. Passing a null impl empties the row again and still returns
// true, because the result only says whether the name was found.
bool SetRow(const OwnBuiltinRow* rows, int32_t count, BuiltinImpl* impls, const char* name, BuiltinImpl impl)
{
    // strcmp must not be given a null pointer, so a missing name is reported as not found.
    if (name == nullptr) return false;
    bool found = false;
    for (int32_t i = 0; i < count; ++i) {
        // A second name cannot be set by itself: asking for vertex_format_add_color matches the
        // text but has sameAs 23, so nothing is stored and the result is false. The loop does not
        // stop at the first hit, so if a name were listed twice, both rows would get the
        // implementation.
        if (strcmp(rows[i].name, name) == 0 && rows[i].sameAs < 0) {
            impls[i] = impl;
            found = true;
        }
    }
    // Second names follow the implementation of the row they name.
    for (int32_t i = 0; i < count; ++i)
        if (rows[i].sameAs >= 0) impls[i] = impls[rows[i].sameAs];
    // False means an unknown name, a null name or a second name; no row with its own
    // implementation was changed.
    return found;
}

// Registers the rows in table order and leaves out those without an implementation, so a name that
// is listed but not built is never passed to Function_Add. Second names need no special case:
// SetRow has already copied their pointer, and they are registered under their own name with their
// own argument count.
void RegisterRows(const OwnBuiltinRow* rows, int32_t count, const BuiltinImpl* impls)
{
    for (int32_t i = 0; i < count; ++i)
        if (impls[i] != nullptr) Function_Add(rows[i].name, impls[i], rows[i].argCount);
}

// Lets the loops below call each slot without checking whether a subsystem has filled it.
void Run(BuiltinRegistrationFn fn)
{
    if (fn != nullptr) fn();
}

} // namespace

// Replaces the routine for one top-level step; null switches the step off. A replacement for
// Layer, Resource, Math, Misc or Graphic displaces the Init function that reads the matching
// slots, so those slots are then no longer registered by InitQVLFunctions unless the new routine
// calls that Init function itself.
void Registration_SetRoutine(BuiltinRoutine routine, BuiltinRegistrationFn fn)
{
    const int32_t i = int32_t(routine);
    // Count itself and values cast from outside the enum are ignored without any report to the
    // caller.
    if (i >= 0 && i < kRoutineCount) Current().routines[i] = fn;
}

// Gives null both for an empty slot and for a value out of range. A caller can use it to keep the
// present routine and call it from a replacement.
BuiltinRegistrationFn Registration_GetRoutine(BuiltinRoutine routine)
{
    const int32_t i = int32_t(routine);
    return i >= 0 && i < kRoutineCount ? Current().routines[i] : nullptr;
}

// Fills one step of InitMathFunctions. Several sections have defaults from BuiltSlots, and setting
// such a section replaces its default instead of adding to it.
void Registration_SetMathSection(MathSection section, BuiltinRegistrationFn fn)
{
    const int32_t i = int32_t(section);
    if (i >= 0 && i < kMathCount) Current().math[i] = fn;
}

// Installing External here succeeds in a store build too; the section is held back when
// InitMiscFunctions runs, not when it is set.
void Registration_SetMiscSection(MiscSection section, BuiltinRegistrationFn fn)
{
    const int32_t i = int32_t(section);
    if (i >= 0 && i < kMiscCount) Current().misc[i] = fn;
}

// BuiltSlots fills no graphic section, so InitGraphicFunctions registers nothing until this has
// been called.
void Registration_SetGraphicSection(GraphicSection section, BuiltinRegistrationFn fn)
{
    const int32_t i = int32_t(section);
    if (i >= 0 && i < kGraphicCount) Current().graphic[i] = fn;
}

// Check the result: false means that no row took the implementation, either because the name is
// not in the table or because it is a second name such as vertex_format_add_color. Set the name it
// points to, and the second name follows.
bool Registration_SetShaderBuiltin(const char* name, BuiltinImpl impl)
{
    return SetRow(g_ShaderBuiltinRows, SHADER_BUILTIN_COUNT, Current().shaders, name, impl);
}

// The call only stores the pointer. The name reaches Function_Add when InitQVLFunctions gets to
// its multiplayer step.
bool Registration_SetMultiplayerBuiltin(const char* name, BuiltinImpl impl)
{
    return SetRow(g_MultiplayerBuiltinRows, MULTIPLAYER_BUILTIN_COUNT, Current().multiplayer, name, impl);
}

// Takes the tilemap, sequence, particle and text names as well, since they share the layer table.
// For layer_background_change, set layer_background_sprite.
bool Registration_SetLayerBuiltin(const char* name, BuiltinImpl impl)
{
    return SetRow(g_LayerBuiltinRows, LAYER_BUILTIN_COUNT, Current().layer, name, impl);
}

// Also the way to replace a default, such as the zero-returning room background stubs or a tag
// builtin.
bool Registration_SetResourceBuiltin(const char* name, BuiltinImpl impl)
{
    return SetRow(g_ResourceBuiltinRows, RESOURCE_BUILTIN_COUNT, Current().resource, name, impl);
}

// Runs as the Resource step of InitQVLFunctions, through the pointer BuiltSlots stored.
void InitResourceFunctions() { RegisterRows(g_ResourceBuiltinRows, RESOURCE_BUILTIN_COUNT, Current().resource); }

// Discards whatever the setters installed and restores the defaults. The new table is assigned
// into the same static object, so references to it stay valid. Only the slots change: this does
// not call Function_Add or take back a name that was already registered.
void Registration_Reset() { Current() = BuiltSlots(); }

// Calls the math sections by ascending enum value. Reordering MathSection therefore changes the
// order of registration.
void InitMathFunctions()
{
    for (BuiltinRegistrationFn fn : Current().math) Run(fn);
}

// Runs the misc sections like the math ones, except that External can be left out. Either the
// runner option or the GEN8_STEAM bit in the game header is enough to make it a store build, so
// both have to hold their final values before this is called.
void InitMiscFunctions()
{
    // A store build has no external calls.
    const bool storeBuild = g_RunnerOptions.storeBuild || (g_GameHeader.infoFlags & GEN8_STEAM) != 0;
    // An index loop is used here, not a range loop, because the section number is needed for the
    // test below.
    for (int32_t i = 0; i < kMiscCount; ++i) {
        // The skip comes before Run, so an installed External section is not called at all and
        // none of its names are registered by it.
        if (storeBuild && i == int32_t(MiscSection::External)) continue;
        Run(Current().misc[i]);
    }
}

// Runs after the VM helpers and before File in the startup order, as the Graphic step.
void InitGraphicFunctions()
{
    for (BuiltinRegistrationFn fn : Current().graphic) Run(fn);
}

// The layer step comes after the shader rows and before the multiplayer rows. Implementations have
// to be set by then; BuiltSlots supplies none for this table.
void InitLayerFunctions() { RegisterRows(g_LayerBuiltinRows, LAYER_BUILTIN_COUNT, Current().layer); }

// The startup entry that registers the builtins: the steps of kBefore, the shader rows, the steps
// of kPlatform, then the multiplayer rows. Shaders and multiplayer are not routines but row
// tables, which is why the list of steps is split in two around the shaders. The progress texts
// carry no line break until the last one, so the log reads as one growing line,
// Game..Math..Graphic.. and so on, and the last text shown tells how far startup got.
void InitQVLFunctions()
{
    struct Step {
        const char* log; // null: no log line of its own
        BuiltinRoutine routine;
    };
    // The order of this array is the order of execution; the enum values play no part in it. A
    // routine missing from both arrays is never run from here, even if Registration_SetRoutine has
    // filled its slot, so a new BuiltinRoutine needs a Step as well.
    static const Step kBefore[] = {
        {"Game..", BuiltinRoutine::Game},           {"Math..", BuiltinRoutine::Math},
        {nullptr, BuiltinRoutine::VMHelpers},
        {"Graphic..", BuiltinRoutine::Graphic},     {"File..", BuiltinRoutine::File},
        {"Resource..", BuiltinRoutine::Resource},   {"Interaction..", BuiltinRoutine::Interaction},
        {"3D..", BuiltinRoutine::ThreeD},           {"Particle..", BuiltinRoutine::Particle},
        {"Misc..", BuiltinRoutine::Misc},           {"Time..", BuiltinRoutine::TimeSource},
        {"DS..", BuiltinRoutine::DS},               {"Sound..", BuiltinRoutine::Sound},
        {"Physics..", BuiltinRoutine::Physics},     {"Gamepad..", BuiltinRoutine::Gamepad},
        {"Buffers..", BuiltinRoutine::Buffer},      {nullptr, BuiltinRoutine::VertexBuffer},
        {"Networking..", BuiltinRoutine::Networking},
    };
    // These steps wait until the shader rows are in. PlatformStub follows Platform, and neither it
    // nor Layer prints a text of its own.
    static const Step kPlatform[] = {
        {"Qubo..", BuiltinRoutine::Platform},
        {nullptr, BuiltinRoutine::PlatformStub},
        {nullptr, BuiltinRoutine::Layer},
    };
    // A reference, not a copy: if a routine installs another one for a later step while this runs,
    // the later step picks it up.
    Slots& s = Current();
    for (const Step& step : kBefore) {
        // The text is printed before the slot is looked at, so Game.. appears in the log even when
        // no Game routine is installed.
        if (step.log != nullptr) g_MainOutput.Output("%s", step.log);
        // No range check is made here, unlike in the setters, because the routine comes from the
        // constant arrays above and must be a value below Count.
        Run(s.routines[int32_t(step.routine)]);
    }
    g_MainOutput.Output("Shaders..");
    // Called directly, so there is no slot through which this step could be replaced or switched
    // off; only its single rows can be changed.
    RegisterRows(g_ShaderBuiltinRows, SHADER_BUILTIN_COUNT, s.shaders);
    for (const Step& step : kPlatform) {
        if (step.log != nullptr) g_MainOutput.Output("%s", step.log);
        Run(s.routines[int32_t(step.routine)]);
    }
    g_MainOutput.Output("Multiplayer..");
    // With nothing set through Registration_SetMultiplayerBuiltin this registers no names, though
    // the text above is still printed.
    RegisterRows(g_MultiplayerBuiltinRows, MULTIPLAYER_BUILTIN_COUNT, s.multiplayer);
    // The only text with a line break; it ends the progress line.
    g_MainOutput.Output("Fini\n");
}
