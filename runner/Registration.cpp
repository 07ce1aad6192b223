#include "runner/Registration.h"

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

namespace {

constexpr int32_t kRoutineCount = int32_t(BuiltinRoutine::Count);
constexpr int32_t kMathCount = int32_t(MathSection::Count);
constexpr int32_t kMiscCount = int32_t(MiscSection::Count);
constexpr int32_t kGraphicCount = int32_t(GraphicSection::Count);

// What exists today. A subsystem that is built later fills its slot.
struct Slots {
    BuiltinRegistrationFn routines[kRoutineCount];
    BuiltinRegistrationFn math[kMathCount];
    BuiltinRegistrationFn misc[kMiscCount];
    BuiltinRegistrationFn graphic[kGraphicCount];
    BuiltinImpl shaders[SHADER_BUILTIN_COUNT];
    BuiltinImpl multiplayer[MULTIPLAYER_BUILTIN_COUNT];
};

Slots BuiltSlots()
{
    Slots s{};
    s.routines[int32_t(BuiltinRoutine::Math)] = InitMathFunctions;
    s.routines[int32_t(BuiltinRoutine::VMHelpers)] = InitVMHelperFunctions;
    s.routines[int32_t(BuiltinRoutine::Graphic)] = InitGraphicFunctions;
    s.routines[int32_t(BuiltinRoutine::Resource)] = TagBuiltins_Register;
    s.routines[int32_t(BuiltinRoutine::Misc)] = InitMiscFunctions;
    s.routines[int32_t(BuiltinRoutine::TimeSource)] = TimeSourceBuiltins_Register;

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

    s.misc[int32_t(MiscSection::Variables)] = VariableBuiltins_Register;
    s.misc[int32_t(MiscSection::DebugMessages)] = DebugMessages_Register;
    s.misc[int32_t(MiscSection::Date)] = DateBuiltins_Register;
    return s;
}

Slots& Current()
{
    static Slots slots = BuiltSlots();
    return slots;
}

bool SetRow(const OwnBuiltinRow* rows, int32_t count, BuiltinImpl* impls, const char* name, BuiltinImpl impl)
{
    if (name == nullptr) return false;
    bool found = false;
    for (int32_t i = 0; i < count; ++i) {
        if (strcmp(rows[i].name, name) == 0 && rows[i].sameAs < 0) {
            impls[i] = impl;
            found = true;
        }
    }
    // Second names follow the implementation of the row they name.
    for (int32_t i = 0; i < count; ++i)
        if (rows[i].sameAs >= 0) impls[i] = impls[rows[i].sameAs];
    return found;
}

void RegisterRows(const OwnBuiltinRow* rows, int32_t count, const BuiltinImpl* impls)
{
    for (int32_t i = 0; i < count; ++i)
        if (impls[i] != nullptr) Function_Add(rows[i].name, impls[i], rows[i].argCount);
}

void Run(BuiltinRegistrationFn fn)
{
    if (fn != nullptr) fn();
}

} // namespace

void Registration_SetRoutine(BuiltinRoutine routine, BuiltinRegistrationFn fn)
{
    const int32_t i = int32_t(routine);
    if (i >= 0 && i < kRoutineCount) Current().routines[i] = fn;
}

BuiltinRegistrationFn Registration_GetRoutine(BuiltinRoutine routine)
{
    const int32_t i = int32_t(routine);
    return i >= 0 && i < kRoutineCount ? Current().routines[i] : nullptr;
}

void Registration_SetMathSection(MathSection section, BuiltinRegistrationFn fn)
{
    const int32_t i = int32_t(section);
    if (i >= 0 && i < kMathCount) Current().math[i] = fn;
}

void Registration_SetMiscSection(MiscSection section, BuiltinRegistrationFn fn)
{
    const int32_t i = int32_t(section);
    if (i >= 0 && i < kMiscCount) Current().misc[i] = fn;
}

void Registration_SetGraphicSection(GraphicSection section, BuiltinRegistrationFn fn)
{
    const int32_t i = int32_t(section);
    if (i >= 0 && i < kGraphicCount) Current().graphic[i] = fn;
}

bool Registration_SetShaderBuiltin(const char* name, BuiltinImpl impl)
{
    return SetRow(g_ShaderBuiltinRows, SHADER_BUILTIN_COUNT, Current().shaders, name, impl);
}

bool Registration_SetMultiplayerBuiltin(const char* name, BuiltinImpl impl)
{
    return SetRow(g_MultiplayerBuiltinRows, MULTIPLAYER_BUILTIN_COUNT, Current().multiplayer, name, impl);
}

void Registration_Reset() { Current() = BuiltSlots(); }

void InitMathFunctions()
{
    for (BuiltinRegistrationFn fn : Current().math) Run(fn);
}

void InitMiscFunctions()
{
    // A store build has no external calls.
    const bool storeBuild = g_RunnerOptions.storeBuild || (g_GameHeader.infoFlags & GEN8_STEAM) != 0;
    for (int32_t i = 0; i < kMiscCount; ++i) {
        if (storeBuild && i == int32_t(MiscSection::External)) continue;
        Run(Current().misc[i]);
    }
}

void InitGraphicFunctions()
{
    for (BuiltinRegistrationFn fn : Current().graphic) Run(fn);
}

void InitQVLFunctions()
{
    struct Step {
        const char* log; // null: no log line of its own
        BuiltinRoutine routine;
    };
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
    static const Step kPlatform[] = {
        {"Qubo..", BuiltinRoutine::Platform},
        {nullptr, BuiltinRoutine::PlatformStub},
        {nullptr, BuiltinRoutine::Layer},
    };
    Slots& s = Current();
    for (const Step& step : kBefore) {
        if (step.log != nullptr) g_MainOutput.Output("%s", step.log);
        Run(s.routines[int32_t(step.routine)]);
    }
    g_MainOutput.Output("Shaders..");
    RegisterRows(g_ShaderBuiltinRows, SHADER_BUILTIN_COUNT, s.shaders);
    for (const Step& step : kPlatform) {
        if (step.log != nullptr) g_MainOutput.Output("%s", step.log);
        Run(s.routines[int32_t(step.routine)]);
    }
    g_MainOutput.Output("Multiplayer..");
    RegisterRows(g_MultiplayerBuiltinRows, MULTIPLAYER_BUILTIN_COUNT, s.multiplayer);
    g_MainOutput.Output("Fini\n");
}
