// The layer group as the engine registers it: every row of the layer,
// background and sprite element builtins (and the tileset UVs) is filled, in
// table order and with its count, the particle-system element rows and the
// sequence player's rows too.
#include <gtest/gtest.h>

#include <cstring>

#include "runner/Main.h"
#include "gamedata/Registration.h"
#include "tests/vm/RegisterEveryGroup.h"
#include "vm/Builtins.h"

namespace {

// Sorts a table row by name alone, by prefix or by exact match. Sequence rows match neither list,
// so the test can count them apart.
bool Ours(const char* name)
{
    const char* prefixes[] = {"layer_background_", "layer_sprite_", "layer_particle_"};
    for (const char* p : prefixes)
        if (strncmp(name, p, strlen(p)) == 0) return true;
    // These are compared whole because a bare "layer_" prefix would also claim the layer_sequence_
    // rows. Every new builtin outside the three prefixes needs its own entry here, or the loop
    // skips its row.
    const char* layerOwn[] = {"layer_get_id", "layer_get_id_at_depth", "layer_get_depth", "layer_create",
                              "layer_destroy", "layer_destroy_instances", "layer_add_instance", "layer_has_instance",
                              "layer_set_visible", "layer_get_visible", "layer_exists", "layer_x", "layer_y",
                              "layer_get_x", "layer_get_y", "layer_hspeed", "layer_vspeed", "layer_get_hspeed",
                              "layer_get_vspeed", "layer_get_flexpanel_node", "layer_script_begin",
                              "layer_script_end", "layer_shader", "layer_get_script_begin", "layer_get_script_end",
                              "layer_get_shader", "layer_set_target_room", "layer_get_target_room",
                              "layer_reset_target_room", "layer_get_all", "layer_get_all_elements", "layer_get_name",
                              "layer_depth", "layer_get_element_layer", "layer_get_element_type",
                              "layer_element_move", "layer_force_draw_depth", "layer_is_draw_depth_forced",
                              "layer_get_forced_depth", "layer_get_type", "instance_activate_layer",
                              "instance_deactivate_layer", "layer_instance_get_instance", "tileset_get_uvs"};
    for (const char* n : layerOwn)
        if (strcmp(name, n) == 0) return true;
    return false;
}

// Folds a failed lookup into -1, whatever Function_Find left in id. A found id doubles as the
// index into g_BuiltinFunctions.entries.
int32_t IdOf(const char* name)
{
    int32_t id = -1;
    return Function_Find(name, &id) ? id : -1;
}

// Rows the sequence player fills.
bool Sequences(const char* name)
{
    // 15 is the length of "layer_sequence_", so the comparison stops at the prefix.
    return strncmp(name, "layer_sequence_", 15) == 0 || strcmp(name, "sequence_instance_exists") == 0;
}

TEST(LayerGroupRows, TheEngineFillsItsRowsInTableOrder)
{
    // Both the function table and the registration state are cleared first, so the ids checked
    // below come from this registration.
    Function_FreeAll();
    Registration_Reset();
    RegisterEveryGroupQuietly();

    // Starting at -1 lets id 0 pass the first strict comparison.
    int32_t previous = -1, ours = 0, sequences = 0;
    for (const OwnBuiltinRow& row : g_LayerBuiltinRows) {
        SCOPED_TRACE(row.name);
        const int32_t id = IdOf(row.name);
        if (Sequences(row.name)) {
            ++sequences;
            // Fatal, since -1 would otherwise index entries below.
            ASSERT_GE(id, 0);
            // Both kinds of row share previous, so order is checked across them. Gaps are fine:
            // after id 10, 14 passes, while 10 or 9 fails.
            EXPECT_GT(id, previous);
            EXPECT_EQ(g_BuiltinFunctions.entries[id].argCount, row.argCount);
            previous = id;
            continue;
        }
        // Skipping leaves previous untouched, so these rows take no part in the order check.
        if (!Ours(row.name)) continue; // rows other subsystems fill
        ++ours;
        ASSERT_GE(id, 0);
        EXPECT_GT(id, previous);
        EXPECT_EQ(g_BuiltinFunctions.entries[id].argCount, row.argCount);
        previous = id;
    }
    // The sum is 112. It catches rows dropped from the table, which the loop alone would never
    // visit.
    EXPECT_EQ(ours, 43 + 27 + 24 + 1 + 17);
    EXPECT_EQ(sequences, 27);
    // Two names for one implementation: each keeps its own id, but both entries hold the same impl
    // pointer.
    const int32_t sprite = IdOf("layer_background_sprite"), change = IdOf("layer_background_change");
    ASSERT_GE(change, 0);
    EXPECT_NE(sprite, change);
    EXPECT_EQ(g_BuiltinFunctions.entries[sprite].impl, g_BuiltinFunctions.entries[change].impl);
    // Clears the global tables again so later tests in this process don't inherit these
    // registrations.
    Function_FreeAll();
    Registration_Reset();
}

} // namespace
