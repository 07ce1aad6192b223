// The camera and view builtins as the engine's start-up registers them:
// before the pre-scan registers the groups, so they hold ids 0 to 47,
// camera builtins first, in this order and with these counts.
#include <gtest/gtest.h>

#include <cstdint>

#include "runner/Main.h"
#include "gamedata/Registration.h"
#include "tests/vm/RegisterEveryGroup.h"
#include "vm/Builtins.h"

namespace {

// Checks the ids and argument counts of the camera and view builtins against a table in which a
// row's index is its expected id. The test starts from an empty function table, runs the start-up,
// counts the entries, and then adds the groups before it looks the names up, so the ids are
// checked as they stand once the groups have joined.
struct Row {
    const char* name;
    int32_t argCount;
};

const Row kRows[] = {
    {"camera_create", 0},
    {"camera_create_view", 4},
    {"camera_destroy", 1},
    {"camera_apply", 1},
    {"camera_copy_transforms", 2},
    {"camera_get_active", 0},
    {"camera_get_default", 0},
    {"camera_set_default", 1},
    {"camera_set_view_mat", 2},
    {"camera_set_proj_mat", 2},
    {"camera_set_update_script", 2},
    {"camera_set_begin_script", 2},
    {"camera_set_end_script", 2},
    {"camera_set_view_pos", 3},
    {"camera_set_view_size", 3},
    {"camera_set_view_speed", 3},
    {"camera_set_view_border", 3},
    {"camera_set_view_angle", 2},
    {"camera_set_view_target", 2},
    {"camera_get_view_mat", 1},
    {"camera_get_proj_mat", 1},
    {"camera_get_update_script", 1},
    {"camera_get_begin_script", 1},
    {"camera_get_end_script", 1},
    {"camera_get_view_x", 1},
    {"camera_get_view_y", 1},
    {"camera_get_view_width", 1},
    {"camera_get_view_height", 1},
    {"camera_get_view_speed_x", 1},
    {"camera_get_view_speed_y", 1},
    {"camera_get_view_border_x", 1},
    {"camera_get_view_border_y", 1},
    {"camera_get_view_angle", 1},
    {"camera_get_view_target", 1},
    {"view_get_camera", 1},
    {"view_get_visible", 1},
    {"view_get_xport", 1},
    {"view_get_yport", 1},
    {"view_get_wport", 1},
    {"view_get_hport", 1},
    {"view_get_surface_id", 1},
    {"view_set_camera", 2},
    {"view_set_visible", 2},
    {"view_set_xport", 2},
    {"view_set_yport", 2},
    {"view_set_wport", 2},
    {"view_set_hport", 2},
    {"view_set_surface_id", 2},
};

int32_t IdOf(const char* name)
{
    // A missing name gives -1, which matches no row index, so it can't pass for row 0.
    int32_t id = -1;
    return Function_Find(name, &id) ? id : -1;
}

TEST(CameraRows, StartUpRegistersThemBeforeTheGroups)
{
    // The loop below runs to a literal 48, so a table of another length must stop the test before
    // anything is read past its end.
    ASSERT_EQ(sizeof kRows / sizeof kRows[0], 48u);
    // Other tests in the same process may have filled the table; leftovers would shift the ids and
    // break the count of 48.
    Function_FreeAll();
    Registration_Reset();
    ASSERT_TRUE(Runner_Init());
    EXPECT_EQ(g_BuiltinFunctions.count, 48) << "the start-up registers the cameras alone";
    RegisterEveryGroupQuietly();
    for (int32_t i = 0; i < 48; ++i) {
        SCOPED_TRACE(kRows[i].name);
        EXPECT_EQ(IdOf(kRows[i].name), i);
        EXPECT_EQ(g_BuiltinFunctions.entries[i].argCount, kRows[i].argCount);
    }
    EXPECT_EQ(IdOf("room_goto"), 48) << "the groups follow";
    Function_FreeAll();
    Registration_Reset();
}

} // namespace
