// Builtin registration by group: the log texts in order, the groups that
// exist wired in their places, later subsystems plugged into their slots
// without moving anything, the store-build switch, and a game that calls a
// builtin of a group not built yet.
#include <fstream>

#include "tests/runner/PrepFixture.h"
#include "tests/TestPath.h"

namespace preptest {
namespace {

using qvgame::GameWriter;

// Checks which builtins get registered and in what order, mostly through their ids, which count up
// from 0 as names are added. Most tests plug stubs into routines, sections or table rows, then
// call InitQVLFunctions, then compare ids; plugging has to come first because registration reads
// the slots. Plugged slots outlive Function_FreeAll, so a test can empty the function table and
// register again with the same slots. Two stubs are used so that a stored pointer shows which of
// them a row received. The last two tests reach registration through a game file instead.
void Nothing(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}
void Other(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

TEST_F(PrepTest, GroupsAreLoggedInOrderAndEndWithFini)
{
    // SetUp has emptied both the function table and g_out, so the comparison covers the whole
    // output of one registration run.
    InitQVLFunctions();
    EXPECT_EQ(g_out, "Game..Math..Graphic..File..Resource..Interaction..3D..Particle..Misc..Time..DS..Sound..Physics.."
                     "Gamepad..Buffers..Networking..Shaders..Qubo..Multiplayer..Fini\n");
    EXPECT_EQ(g_out.find("ERROR"), std::string::npos) << "no name registered twice";
}

TEST_F(PrepTest, TheBuiltGroupsAreRegisteredInTheirOrder)
{
    InitQVLFunctions();
    // Maths group: type tests, arrays, numbers, strings, geometry, weak
    // references; the compiled-code helpers; the misc group: variables,
    // debug messages, dates.
    const char* ordered[] = {"is_bool", "array_length", "@@array_set_owner@@", "random", "string", "int64",
                             "string_length", "point_distance", "weak_ref_create", "@@NewQVLObject@@",
                             "variable_global_exists", "show_debug_message", "date_current_datetime",
                             "date_get_timezone"};
    // Starting at -1 makes a missing name fail as well, since its id of -1 is not greater. Ids
    // only have to rise, so other names may lie between the listed ones.
    int32_t previous = -1;
    for (const char* name : ordered) {
        SCOPED_TRACE(name);
        const int32_t id = IdOf(name);
        EXPECT_GT(id, previous);
        previous = id;
    }
    EXPECT_EQ(IdOf("shader_set"), -1) << "no implementation, no registration";
    EXPECT_EQ(IdOf("rollback_chat"), -1);
}

TEST_F(PrepTest, PluggedRoutinesKeepTheirPlaceInTheOrder)
{
    // The plugging order is mixed on purpose: networking goes in before the vertex buffer and
    // buffer routines, yet its names must come out after theirs.
    Registration_SetRoutine(BuiltinRoutine::Game, [] { Function_Add("game_first", Nothing, 0); });
    Registration_SetRoutine(BuiltinRoutine::Networking, [] {
        Function_Add("net_a", Nothing, 1);
        Function_Add("net_b", Nothing, 1);
    });
    Registration_SetRoutine(BuiltinRoutine::VertexBuffer, [] { Function_Add("vertex_b", Nothing, 0); });
    Registration_SetRoutine(BuiltinRoutine::Buffer, [] { Function_Add("buffer_a", Nothing, 0); });
    Registration_SetRoutine(BuiltinRoutine::Layer, [] { Function_Add("layer_c", Nothing, 0); });
    Registration_SetRoutine(BuiltinRoutine::Platform, [] { Function_Add("platform_a", Nothing, 0); });
    Registration_SetMathSection(MathSection::WeakRefs, [] { Function_Add("weak_ref_create", Nothing, 1); });
    // Plugging a section replaces the built one, so this section now adds a single name. That
    // gives the exact ids checked below: game_first 0, is_bool 1, array_length 2.
    Registration_SetMathSection(MathSection::TypesAndMethods, [] { Function_Add("is_bool", Nothing, 1); });
    for (const OwnBuiltinRow& row : g_ShaderBuiltinRows) {
        // A row with sameAs of 0 or more borrows another row's implementation and refuses one of
        // its own, so only rows with a negative sameAs are filled.
        if (row.sameAs < 0) {
            EXPECT_TRUE(Registration_SetShaderBuiltin(row.name, Nothing)) << row.name;
        }
    }
    // The second name of a pair takes the implementation of the first.
    ASSERT_TRUE(Registration_SetShaderBuiltin("vertex_format_add_colour", Other));
    EXPECT_FALSE(Registration_SetShaderBuiltin("vertex_format_add_color", Nothing)) << "not an own row";
    EXPECT_FALSE(Registration_SetShaderBuiltin("no_such_builtin", Nothing));
    ASSERT_TRUE(Registration_SetMultiplayerBuiltin("wallpaper_set_config", Nothing));
    InitQVLFunctions();

    EXPECT_EQ(IdOf("game_first"), 0);
    EXPECT_EQ(IdOf("is_bool"), 1);
    EXPECT_EQ(IdOf("array_length"), 2);
    EXPECT_EQ(IdOf("weak_ref_create"), IdOf("angle_difference") + 1);
    EXPECT_EQ(IdOf("buffer_a") + 1, IdOf("vertex_b"));
    EXPECT_EQ(IdOf("vertex_b") + 1, IdOf("net_a"));
    EXPECT_EQ(IdOf("shader_set"), IdOf("net_b") + 1);
    // The table's left column, then its right column, then the rest.
    EXPECT_EQ(IdOf("shader_set_uniform_f_buffer"), IdOf("shader_set") + 10);
    EXPECT_EQ(IdOf("shader_set_uniform_matrix"), IdOf("shader_set") + 11);
    // With every own row filled no row is skipped, so the table takes SHADER_BUILTIN_COUNT
    // consecutive ids. The last is the first plus the count minus one, and the platform, layer and
    // multiplayer names follow directly.
    EXPECT_EQ(IdOf("vertex_format_exists"), IdOf("shader_set") + SHADER_BUILTIN_COUNT - 1);
    EXPECT_EQ(IdOf("platform_a"), IdOf("vertex_format_exists") + 1);
    EXPECT_EQ(IdOf("layer_c"), IdOf("platform_a") + 1);
    EXPECT_EQ(IdOf("wallpaper_set_config"), IdOf("layer_c") + 1);
    EXPECT_EQ(IdOf("rollback_chat"), -1);

    const int32_t colour = IdOf("vertex_format_add_colour"), color = IdOf("vertex_format_add_color");
    ASSERT_GE(colour, 0);
    EXPECT_EQ(color, colour + 1);
    // This row was never given a function itself; Other can only have come through the row it
    // shares with. It also shows that a second set on the same row replaces the Nothing stored by
    // the loop.
    EXPECT_EQ(g_BuiltinFunctions.entries[color].impl, Other);
    EXPECT_EQ(g_BuiltinFunctions.entries[colour].impl, Other);
    EXPECT_EQ(g_BuiltinFunctions.entries[IdOf("vertex_format_add_texcoord")].impl,
              g_BuiltinFunctions.entries[IdOf("vertex_format_add_textcoord")].impl);
    // The setter takes only a name and a function, so the argument counts come from the table row.
    EXPECT_EQ(g_BuiltinFunctions.entries[IdOf("shader_set_uniform_i")].argCount, -1);
    EXPECT_EQ(g_BuiltinFunctions.entries[IdOf("shader_set_uniform_f_buffer")].argCount, 4);
}

TEST_F(PrepTest, LayerRowsRegisterInTableOrderOnceFilled)
{
    // Fill every row but the sequence and particle rows (they stay empty
    // until those subsystems exist) and the second name of the background
    // pair.
    const auto later = [](const char* name) {
        // Both prefixes are 15 characters long, counting the final underscore. The exists function
        // has a different prefix and needs a full comparison.
        return strncmp(name, "layer_sequence_", 15) == 0 || strcmp(name, "sequence_instance_exists") == 0 ||
               strncmp(name, "layer_particle_", 15) == 0;
    };
    int32_t laterCount = 0;
    for (const OwnBuiltinRow& row : g_LayerBuiltinRows) {
        if (later(row.name)) {
            ++laterCount;
            continue;
        }
        if (row.sameAs < 0) {
            EXPECT_TRUE(Registration_SetLayerBuiltin(row.name, Nothing)) << row.name;
        }
    }
    EXPECT_EQ(laterCount, 44);
    ASSERT_TRUE(Registration_SetLayerBuiltin("layer_background_sprite", Other));
    EXPECT_FALSE(Registration_SetLayerBuiltin("layer_background_change", Nothing)) << "not an own row";
    EXPECT_FALSE(Registration_SetLayerBuiltin("layer_no_such", Nothing));
    InitQVLFunctions();

    // The group follows everything registered before it.
    EXPECT_GT(IdOf("layer_get_id"), IdOf("date_get_timezone"));
    // Starting one below the first layer id lets the first row pass the same consecutive check as
    // the rest. Skipped rows leave previous alone, so the ids must close up over them without
    // gaps.
    int32_t previous = IdOf("layer_get_id") - 1, registered = 0;
    int32_t perCount[9] = {};
    for (const OwnBuiltinRow& row : g_LayerBuiltinRows) {
        SCOPED_TRACE(row.name);
        const int32_t id = IdOf(row.name);
        ASSERT_GE(row.argCount, 0);
        ASSERT_LE(row.argCount, 8);
        // Counted before the skip, so the rows left empty are included. The two assertions above
        // keep the index inside the nine slots.
        ++perCount[row.argCount];
        if (later(row.name)) {
            EXPECT_EQ(id, -1);
            continue;
        }
        // Fatal, because an id of -1 would be used as an index on the next line.
        ASSERT_EQ(id, previous + 1) << "consecutive in table order";
        EXPECT_EQ(g_BuiltinFunctions.entries[id].argCount, row.argCount);
        previous = id;
        ++registered;
    }
    EXPECT_EQ(registered, LAYER_BUILTIN_COUNT - 44);
    // Indexed by argument count: 6 rows take none, 129 take one, and so on up to 8. They add up to
    // 251 rows, of which 251 - 44 = 207 are registered.
    const int32_t expected[9] = {6, 129, 102, 5, 4, 3, 1, 0, 1};
    for (int32_t n = 0; n < 9; ++n) EXPECT_EQ(perCount[n], expected[n]) << "registered with " << n;
    EXPECT_EQ(IdOf("layer_get_id") + 1, IdOf("layer_get_id_at_depth"));
    // After the loop previous holds the id of the last registered row, so this pins the end of the
    // group.
    EXPECT_EQ(IdOf("layer_text_get_wrapmode"), previous);
    EXPECT_EQ(g_BuiltinFunctions.entries[IdOf("layer_tile_create")].argCount, 8);
    EXPECT_EQ(g_BuiltinFunctions.entries[IdOf("layer_tilemap_create")].argCount, 6);

    // Two ids, one implementation.
    const int32_t sprite = IdOf("layer_background_sprite"), change = IdOf("layer_background_change");
    EXPECT_EQ(change, sprite + 1);
    EXPECT_EQ(g_BuiltinFunctions.entries[sprite].impl, Other);
    EXPECT_EQ(g_BuiltinFunctions.entries[change].impl, Other);
}

TEST_F(PrepTest, GraphicSectionsRegisterInTheirFixedOrder)
{
    // Plugged in reverse: the table order, not the plug order, decides the ids.
    Registration_SetGraphicSection(GraphicSection::DebugView, [] { Function_Add("gfx_debug", Nothing, -1); });
    Registration_SetGraphicSection(GraphicSection::Surface, [] { Function_Add("gfx_surface", Nothing, 1); });
    Registration_SetGraphicSection(GraphicSection::Draw, [] { Function_Add("gfx_draw", Nothing, 1); });
    Registration_SetGraphicSection(GraphicSection::DrawEvent, [] { Function_Add("gfx_event", Nothing, 1); });
    Function_FreeAll();
    InitQVLFunctions();
    const int32_t event = IdOf("gfx_event");
    ASSERT_GE(event, 0);
    EXPECT_EQ(IdOf("gfx_draw"), event + 1);
    EXPECT_EQ(IdOf("gfx_surface"), event + 2);
    EXPECT_EQ(IdOf("gfx_debug"), event + 3);
    // The graphics group sits between the compiled-code helpers and the files.
    EXPECT_GT(event, IdOf("is_bool"));
    EXPECT_LT(event, IdOf("show_debug_message"));
    // A null routine empties the slot. The surface section then moves up from event + 2 to event +
    // 1, while the other plugged sections stay in place.
    Registration_SetGraphicSection(GraphicSection::Draw, nullptr);
    // Without emptying the table first, the second run would add every name again.
    Function_FreeAll();
    InitQVLFunctions();
    EXPECT_EQ(IdOf("gfx_draw"), -1);
    EXPECT_EQ(IdOf("gfx_surface"), IdOf("gfx_event") + 1);
}

TEST_F(PrepTest, TheResourceRowsAreTheCommittedListInOrder)
{
    std::ifstream in(TestPath(QV_RESOURCE_ROWS_FILE));
    ASSERT_TRUE(in.good());
    std::string name;
    int32_t count = 0, row = 0;
    while (in >> name >> count) {
        // Fatal and placed before the lookups, so a list longer than the table cannot index past
        // its end. A list that is too short is caught by the count after the loop.
        ASSERT_LT(row, RESOURCE_BUILTIN_COUNT) << name;
        EXPECT_EQ(g_ResourceBuiltinRows[row].name, name) << "row " << row;
        EXPECT_EQ(g_ResourceBuiltinRows[row].argCount, count) << name;
        ++row;
    }
    EXPECT_EQ(row, RESOURCE_BUILTIN_COUNT);
}

TEST_F(PrepTest, ResourceRowsRegisterOnlyWithCodeAndInTableOrder)
{
    // Built from the start: the asset tags and the two background-colour stubs.
    InitQVLFunctions();
    EXPECT_EQ(IdOf("sprite_exists"), -1);
    const int32_t tags = IdOf("tag_get_asset_ids");
    ASSERT_GE(tags, 0);
    // A distance of 7 means the tag functions span eight ids, both ends included.
    EXPECT_EQ(IdOf("asset_clear_tags"), tags + 7);
    const int32_t colour = IdOf("room_set_background_color");
    ASSERT_GE(colour, 0);
    EXPECT_EQ(IdOf("room_set_background_colour"), colour + 1);
    EXPECT_LT(colour, tags);
    RValue result{};
    // The kind is set to something other than real first, so the check after the call proves that
    // the stub wrote its result.
    result.kind = VALUE_UNDEFINED;
    g_BuiltinFunctions.entries[colour].impl(result, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(result.kind, VALUE_REAL);
    EXPECT_EQ(result.real, 0.0);

    // Rows filled out of order register in table order, right after the
    // maths group's helpers and before the interaction group.
    EXPECT_TRUE(Registration_SetResourceBuiltin("asset_get_index", Nothing));
    EXPECT_TRUE(Registration_SetResourceBuiltin("sprite_exists", Other));
    EXPECT_TRUE(Registration_SetResourceBuiltin("sprite_collision_mask", Nothing));
    EXPECT_FALSE(Registration_SetResourceBuiltin("sprite_no_such", Nothing));
    EXPECT_FALSE(Registration_SetResourceBuiltin(nullptr, Nothing));
    Registration_SetRoutine(BuiltinRoutine::Interaction, [] { Function_Add("interaction_a", Nothing, 0); });
    // Worked through from sprite_exists at first: the mask is +1, the two background-colour stubs
    // +2 and +3, asset_get_index +4, the tags +5 to +12, and interaction_a +13.
    Function_FreeAll();
    InitQVLFunctions();
    const int32_t first = IdOf("sprite_exists");
    ASSERT_GE(first, 0);
    EXPECT_EQ(g_BuiltinFunctions.entries[first].impl, Other);
    EXPECT_EQ(IdOf("sprite_collision_mask"), first + 1);
    EXPECT_EQ(g_BuiltinFunctions.entries[first + 1].argCount, 9);
    EXPECT_EQ(IdOf("room_set_background_color"), first + 2);
    EXPECT_EQ(IdOf("asset_get_index"), first + 4);
    EXPECT_EQ(IdOf("tag_get_asset_ids"), first + 5);
    EXPECT_EQ(IdOf("interaction_a"), IdOf("asset_clear_tags") + 1);
    EXPECT_EQ(g_out.find("ERROR"), std::string::npos);
}

TEST_F(PrepTest, AStoreBuildHasNoExternalCalls)
{
    Registration_SetMiscSection(MiscSection::External, [] { Function_Add("external_call", Nothing, -1); });
    struct Case {
        bool option;
        uint32_t infoFlags;
        bool registered;
    };
    // Neither switch set, then the option alone, then the header flag alone: either one is enough
    // to leave the external section out.
    for (Case c : {Case{false, 0, true}, Case{true, 0, false}, Case{false, GEN8_STEAM, false}}) {
        SCOPED_TRACE(std::to_string(c.option) + " " + std::to_string(c.infoFlags));
        Function_FreeAll();
        // Both values must be in place before InitQVLFunctions, which decides on them while
        // registering.
        g_RunnerOptions.storeBuild = c.option;
        g_GameHeader.infoFlags = c.infoFlags;
        InitQVLFunctions();
        EXPECT_EQ(IdOf("external_call") >= 0, c.registered);
        // The rest of the misc group has to survive when the external section is dropped.
        EXPECT_GE(IdOf("show_debug_message"), 0);
    }
}

TEST_F(PrepTest, TheLoaderRegistersOnceAtTheGeneralInformation)
{
    GameWriter g;
    Add(g, "main", Print("x") + "exit.i\n");
    Build(g);
    ASSERT_TRUE(PreScan()) << g_out;
    // Searching for the lines as one piece proves that registration starts directly after the
    // header message, already during the pre-scan; Load is not called here.
    const size_t header = g_out.find("Get Header Information\nInitQVLFunctions\nGame..Math..");
    ASSERT_NE(header, std::string::npos) << g_out;
    // The search begins at the position just found, so the closing text must come after that
    // start.
    EXPECT_NE(g_out.find("Multiplayer..Fini\n", header), std::string::npos);
    EXPECT_GE(IdOf("show_debug_message"), 0);
}

TEST_F(PrepTest, ABuiltinOfAGroupNotBuiltFailsTheLoad)
{
    GameWriter g;
    // The shader_set row has no implementation here and so no id. The pre-scan still succeeds; the
    // name is only missed when the full load looks it up.
    Add(g, "main", "push.i 0\nconv.i.v\ncall.i shader_set argc=1\npopz.v\nexit.i\n");
    Build(g);
    ASSERT_TRUE(PreScan()) << g_out;
    // The block runs in a child process because the load ends the program with code 1. Only stderr
    // is matched against the expected text, so the child sends its output there, and the parent's
    // sink is untouched.
    EXPECT_EXIT(
        {
            Output::SetStdoutSink([](const char* text, size_t len) { fwrite(text, 1, len, stderr); });
            Load();
        },
        ::testing::ExitedWithCode(1), "Error on load\nUnable to find function shader_set\n");
}

} // namespace
} // namespace preptest
