// A writer-made game file whose SHDR chunk holds the shaders the program and
// asset tests share, opened as the loaded game data and read by SHDR_Load.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/shader/Shader.h"
#include "graphics/shader/ShaderProgram.h"
#include "runner/LoadGameData.h"
#include "tools/qvgame/GameWriter.h"

namespace shadergame {

// 0 sh_full: the matrices / texture / tint pair, a vertex buffer of the
//   light uniforms, and a pixel buffer of uniforms of every packing shape
//   (one lies past its buffer's end);
// 1 sh_failed: a vertex compile error text;
// 2 empty;
// 3 sh_rejected: a vertex container whose checksum is wrong;
// 4 sh_invalid: no stage at all;
// 5 sh_odd: inputs TEXCOORD 1 and an unknown semantic, type 1;
// 6 sh_posnormal: inputs POSITION and NORMAL.
inline const char* kShaderGame = R"J({ "shaders": [
  { "name": "sh_full", "type": 1,
    "vertex": { "program": ["dcl_globalFlags refactoringAllowed", "dcl_constantbuffer cb0[20], immediateIndexed",
                            "dcl_input v0.xyz", "dcl_input v1.xy", "dcl_output_siv o0.xyzw, position",
                            "dcl_output o1.xy", "dcl_temps 1", "mov r0.xyz, v0.xyz", "mov r0.w, l(1.0)",
                            "dp4 o0.x, r0.xyzw, cb0[16].xyzw", "dp4 o0.y, r0.xyzw, cb0[17].xyzw",
                            "dp4 o0.z, r0.xyzw, cb0[18].xyzw", "dp4 o0.w, r0.xyzw, cb0[19].xyzw",
                            "mov o1.xy, v1.xy", "ret"],
                "inputs": [{"semantic": "POSITION", "mask": "xyz"}, {"semantic": "TEXCOORD", "register": 1, "mask": "xy"}],
                "outputs": [{"semantic": "SV_POSITION", "systemValue": "position", "readMask": 0},
                            {"semantic": "TEXCOORD", "register": 1, "mask": "xy", "readMask": "zw"}],
                "buffers": [{"name": "Matrices", "slot": 0, "size": 320,
                             "variables": [{"name": "qv_Matrices", "offset": 0, "size": 320, "typeCode": 5,
                                            "columns": 4, "rows": 4, "elements": 5}]},
                            {"name": "Lights", "slot": 1, "size": 416, "variables": [
                   {"name": "qv_AmbientColour", "offset": 0, "size": 16, "typeCode": 3, "columns": 4, "rows": 1},
                   {"name": "qv_Lights_Direction", "offset": 16, "size": 128, "typeCode": 3, "columns": 4, "rows": 1, "elements": 8},
                   {"name": "qv_Lights_Colour", "offset": 144, "size": 128, "typeCode": 3, "columns": 4, "rows": 1, "elements": 8},
                   {"name": "qv_Lights_PosRange", "offset": 272, "size": 128, "typeCode": 3, "columns": 4, "rows": 1, "elements": 8},
                   {"name": "qv_LightingEnabled", "offset": 400, "size": 4, "typeCode": 2, "columns": 1, "rows": 1}]}] },
    "pixel": { "program": ["dcl_globalFlags refactoringAllowed", "dcl_constantbuffer cb0[1], immediateIndexed",
                           "dcl_sampler s0, mode_default", "dcl_resource_texture2d (float,float,float,float) t0",
                           "dcl_input_ps linear v1.xy", "dcl_output o0.xyzw", "dcl_temps 1",
                           "sample r0.xyzw, v1.xy, t0.xyzw, s0", "mul o0.xyzw, r0.xyzw, cb0[0].xyzw", "ret"],
               "inputs": [{"semantic": "SV_POSITION", "systemValue": "position", "readMask": 0},
                          {"semantic": "TEXCOORD", "register": 1, "mask": "xy"}],
               "outputs": [{"semantic": "SV_TARGET", "readMask": 0}],
               "buffers": [{"name": "Tint", "slot": 0, "size": 256, "variables": [
                   {"name": "u_tint", "offset": 0, "size": 16, "typeCode": 3, "columns": 4, "rows": 1},
                   {"name": "u_arr", "offset": 16, "size": 40, "typeCode": 3, "columns": 2, "rows": 1, "elements": 3},
                   {"name": "u_m4", "offset": 64, "size": 64, "typeCode": 5, "columns": 4, "rows": 4},
                   {"name": "u_m3", "offset": 128, "size": 44, "typeCode": 5, "columns": 3, "rows": 3},
                   {"name": "u_m2", "offset": 176, "size": 24, "typeCode": 5, "columns": 2, "rows": 2},
                   {"name": "_u_under", "offset": 208, "size": 4, "typeCode": 3, "columns": 1, "rows": 1},
                   {"name": "qv_FogStart", "offset": 212, "size": 4, "typeCode": 3, "columns": 1, "rows": 1},
                   {"name": "qv_RcpFogRange", "offset": 216, "size": 4, "typeCode": 3, "columns": 1, "rows": 1},
                   {"name": "qv_AlphaTestEnabled", "offset": 220, "size": 4, "typeCode": 2, "columns": 1, "rows": 1},
                   {"name": "qv_FogColour", "offset": 224, "size": 16, "typeCode": 3, "columns": 4, "rows": 1},
                   {"name": "qv_AlphaRefValue", "offset": 240, "size": 4, "typeCode": 3, "columns": 1, "rows": 1},
                   {"name": "u_past", "offset": 248, "size": 16, "typeCode": 3, "columns": 4, "rows": 1}]}],
               "samplers": [{"name": "qv_BaseTexture", "slot": 0}] } },
  { "name": "sh_failed", "vertexError": "error: undeclared identifier" },
  { "missing": true },
  { "name": "sh_rejected",
    "vertex": { "program": ["dcl_output_siv o0.xyzw, position", "mov o0.xyzw, l(0.0, 0.0, 0.0, 1.0)", "ret"],
                "outputs": [{"semantic": "SV_POSITION", "systemValue": "position", "readMask": 0}],
                "badChecksum": true },
    "pixel": { "program": ["dcl_output o0.xyzw", "mov o0.xyzw, l(1.0, 0.0, 0.0, 1.0)", "ret"],
               "outputs": [{"semantic": "SV_TARGET", "readMask": 0}] } },
  { "name": "sh_invalid" },
  { "name": "sh_odd", "type": 1,
    "vertex": { "program": ["dcl_input v0.xy", "dcl_input v1.xy", "dcl_output_siv o0.xyzw, position", "dcl_temps 1",
                            "add r0.xy, v0.xy, v1.xy", "mov o0.xy, r0.xy", "mov o0.zw, l(0.0, 0.0, 0.0, 1.0)", "ret"],
                "inputs": [{"semantic": "TEXCOORD", "index": 1, "mask": "xy"},
                           {"semantic": "QVSPECIAL", "register": 1, "mask": "xy"}],
                "outputs": [{"semantic": "SV_POSITION", "systemValue": "position", "readMask": 0}] },
    "pixel": { "program": ["dcl_output o0.xyzw", "mov o0.xyzw, l(1.0, 0.0, 0.0, 1.0)", "ret"],
               "outputs": [{"semantic": "SV_TARGET", "readMask": 0}],
               "samplers": [{"name": "sampler__tex", "slot": 3}] } },
  { "name": "sh_posnormal",
    "vertex": { "program": ["dcl_input v0.xyz", "dcl_input v1.xyz", "dcl_output_siv o0.xyzw, position", "dcl_temps 1",
                            "add r0.xyz, v0.xyz, v1.xyz", "mov o0.xyz, r0.xyz", "mov o0.w, l(1.0)", "ret"],
                "inputs": [{"semantic": "POSITION", "mask": "xyz"}, {"semantic": "NORMAL", "register": 1, "mask": "xyz"}],
                "outputs": [{"semantic": "SV_POSITION", "systemValue": "position", "readMask": 0}] },
    "pixel": { "program": ["dcl_output o0.xyzw", "mov o0.xyzw, l(0.0, 1.0, 0.0, 1.0)", "ret"],
               "outputs": [{"semantic": "SV_TARGET", "readMask": 0}] } }
]})J";

// Two pairs whose stages each translate: 0 sh_linked passes TEXCOORD0 from
// the vertex to the pixel stage; 1 sh_unlinked's pixel stage reads four
// components of the TEXCOORD0 its vertex stage writes two of, so the two do
// not link.
inline const char* kLinkGame = R"J({ "shaders": [
  { "name": "sh_linked",
    "vertex": { "program": ["dcl_input v0.xyz", "dcl_output_siv o0.xyzw, position", "dcl_output o1.xy",
                            "mov o0.xyz, v0.xyz", "mov o0.w, l(1.0)", "mov o1.xy, v0.xy", "ret"],
                "inputs": [{"semantic": "POSITION", "mask": "xyz"}],
                "outputs": [{"semantic": "SV_POSITION", "systemValue": "position", "readMask": 0},
                            {"semantic": "TEXCOORD", "register": 1, "mask": "xy", "readMask": "zw"}] },
    "pixel": { "program": ["dcl_input_ps linear v1.xy", "dcl_output o0.xyzw", "mov o0.xy, v1.xy",
                           "mov o0.zw, l(0.0, 0.0, 0.0, 1.0)", "ret"],
               "inputs": [{"semantic": "SV_POSITION", "systemValue": "position", "readMask": 0},
                          {"semantic": "TEXCOORD", "register": 1, "mask": "xy"}],
               "outputs": [{"semantic": "SV_TARGET", "readMask": 0}] } },
  { "name": "sh_unlinked",
    "vertex": { "program": ["dcl_input v0.xyz", "dcl_output_siv o0.xyzw, position", "dcl_output o1.xy",
                            "mov o0.xyz, v0.xyz", "mov o0.w, l(1.0)", "mov o1.xy, v0.xy", "ret"],
                "inputs": [{"semantic": "POSITION", "mask": "xyz"}],
                "outputs": [{"semantic": "SV_POSITION", "systemValue": "position", "readMask": 0},
                            {"semantic": "TEXCOORD", "register": 1, "mask": "xy", "readMask": "zw"}] },
    "pixel": { "program": ["dcl_input_ps linear v1.xyzw", "dcl_output o0.xyzw", "mov o0.xyzw, v1.xyzw", "ret"],
               "inputs": [{"semantic": "SV_POSITION", "systemValue": "position", "readMask": 0},
                          {"semantic": "TEXCOORD", "register": 1, "mask": "xyzw"}],
               "outputs": [{"semantic": "SV_TARGET", "readMask": 0}] } }
]})J";

// Turns a JSON description into the bytes of a game file. LoadGameJson fills the writer and the
// writer then lays out the file; both append to the same error list. A failure is recorded as a
// test failure but does not stop the caller, which receives whatever out holds, an empty vector
// when the JSON was refused.
inline std::vector<uint8_t> Build(const std::string& json)
{
    qvgame::GameWriter g;
    std::vector<std::string> errors;
    std::vector<uint8_t> out;
    // The writer runs only on a description that loaded completely, so a parse error is not
    // followed by errors from a half-filled writer.
    if (qvgame::LoadGameJson(json, "g.json", g, errors)) g.Build(out, errors);
    // Only the first message is printed, because later ones may just follow from it.
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
    return out;
}

// The file opened as the game's data (texts and blocks point into it) with
// its SHDR chunk read.
struct LoadedShaders {
    // Owns the image that g_GameData, the shaders' names and their stage blocks refer to, so it
    // must be neither resized nor replaced during the object's life. Tests may still write into it
    // in place, as the texture stage test does when it plants a page entry in the GEN8 chunk.
    std::vector<uint8_t> bytes;
    // Tells whether SHDR_Load accepted the chunk as a whole, and stays false when the chunk is
    // absent. It does not say that every shader works: kShaderGame loads with ok true although
    // sh_failed, sh_rejected and sh_invalid carry errors. Tests assert it before they index
    // g_Shaders.
    bool ok = false;
    // The image is built in the initialiser list, so it exists before the body hands its address
    // to the global game data. As g_GameData and g_Shaders are globals, only one object of this
    // type should be alive at a time.
    explicit LoadedShaders(const std::string& json = kShaderGame) : bytes(Build(json))
    {
        // Must come before Find, which searches the image set here. Only the address and the size
        // are passed, and the bytes stay in this object.
        GameData_SetImage(bytes.data(), uint32_t(bytes.size()));
        const GameChunk* shdr = g_GameData.Find(ChunkTag("SHDR"));
        // gtest's fatal ASSERT macros return from the function and cannot be used in a
        // constructor, so the pointer is tested again below before it is dereferenced.
        EXPECT_NE(shdr, nullptr);
        if (shdr) ok = SHDR_Load(ChunkView(g_GameData, *shdr));
    }
    // Undoes the load in an order that keeps referenced data alive: shaders, programs, game data
    // and finally, after this body, the bytes member. For an object local to a TEST_F body this
    // happens before the fixture's TearDown. It also runs when an ASSERT leaves the test early, so
    // the next test does not inherit these globals.
    ~LoadedShaders()
    {
        // Shaders refer to their programs by index (-1 for none), so they go while the programs
        // still exist.
        Shader_FreeAll();
        GR_Shader_FreePrograms();
        // Closed only after the shaders are gone, since their names are pointers into the image,
        // and before bytes releases the memory.
        g_GameData.Close();
    }
};

} // namespace shadergame
