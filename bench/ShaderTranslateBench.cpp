// Translation of game shaders at load: 50 writer-made stages (25 vertex,
// 25 pixel, of growing length and different registers), each taken from
// bytecode to GLSL. Reported per shader (items per second).
#include "graphics/shader/Shader.h"
#include "graphics/shader/ShaderProgram.h"
#include "graphics/shader/ShaderTranslate.h"
#include "runner/LoadGameData.h"
#include "tools/qvgame/GameWriter.h"
#include "tools/qvshader/ShaderWriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Stage {
    graphics::ShaderStage stage;
    std::vector<uint8_t> code;
};

// Builds the stages in pairs, vertex then pixel, for k = 0 to 24. The value of k sets both the
// program length and the register slots. A program that fails to assemble is printed to stderr and
// the result is an empty list, which the benchmark notices by its size.
std::vector<Stage> MakeShaders()
{
    std::vector<Stage> out;
    for (int k = 0; k < 25; ++k) {
        qvshader::ShaderDesc vs;
        vs.stage = qvshader::Stage::Vertex;
        // These masks agree with the dcl_input lines below: 0x7 for v0.xyz, 0xF for v1.xyzw and
        // 0x3 for v2.xy. A change to one side needs the same change on the other.
        vs.inputs = {{"POSITION", 0, 0, 3, 0, 0x7, 0x7}, {"COLOR", 0, 0, 3, 1, 0xF, 0xF}, {"TEXCOORD", 0, 0, 3, 2, 0x3, 0x3}};
        vs.outputs = {{"SV_POSITION", 0, 1, 3, 0, 0xF, 0}, {"COLOR", 0, 0, 3, 1, 0xF, 0}, {"TEXCOORD", 0, 0, 3, 2, 0x3, 0xC}};
        // Cycles through slots 0 to 3, so k = 5 uses cb1. The declaration, the operands and the
        // buffer record all take the slot from here.
        int cb = k % 4;
        std::string p = "dcl_globalFlags refactoringAllowed\n";
        p += "dcl_constantbuffer cb" + std::to_string(cb) + "[24], immediateIndexed\n";
        p += "dcl_input v0.xyz\ndcl_input v1.xyzw\ndcl_input v2.xy\n";
        p += "dcl_output_siv o0.xyzw, position\ndcl_output o1.xyzw\ndcl_output o2.xy\ndcl_temps 2\n";
        p += "mov r0.xyz, v0.xyz\nmov r0.w, l(1.0)\n";
        // Adds two instructions a round: none for k = 0, 48 for k = 24. The index stays within 20
        // to 23, the last four registers of the 24 declared. The add writes xyz only, which leaves
        // r0.w at 1.0 for the dp4 lines.
        for (int i = 0; i < k; ++i) {
            std::string c = "cb" + std::to_string(cb) + "[" + std::to_string(20 + i % 4) + "]";
            p += "mad r1.xyzw, r0.xyzw, " + c + ".xyzw, l(0.5, 0.25, 0.125, 0.0)\n";
            p += "add r0.xyz, r0.xyz, r1.xyz\n";
        }
        std::string m = "cb" + std::to_string(cb) + "[";
        // One dp4 for each output component: register 16 gives x and register 19 gives w.
        for (int row = 0; row < 4; ++row)
            p += std::string("dp4 o0.") + "xyzw"[row] + ", r0.xyzw, " + m + std::to_string(16 + row) + "].xyzw\n";
        p += "mul o1.xyzw, v1.xyzw, " + m + "0].xyzw\nmov o2.xy, v2.xy\nret\n";
        // The sizes follow from 16-byte registers: 24 of them make 384 bytes, and the variable's
        // 320 bytes cover registers 0 to 19. The registers 20 to 23 read in the loop above lie
        // inside the buffer but past that variable.
        vs.buffers.push_back({"Matrices", uint32_t(cb), 384, {{"qv_Matrices", 0, 320, 5, 4, 4, 5}}});
        std::vector<uint32_t> tokens;
        std::string error;
        if (!qvshader::AssembleProgram(vs.stage, p, &tokens, &error)) {
            fprintf(stderr, "vertex %d: %s\n", k, error.c_str());
            return {};
        }
        out.push_back({graphics::ShaderStage::Vertex, qvshader::BuildContainer(vs, tokens)});

        qvshader::ShaderDesc ps;
        ps.stage = qvshader::Stage::Pixel;
        ps.inputs = {{"SV_POSITION", 0, 1, 3, 0, 0xF, 0}, {"COLOR", 0, 0, 3, 1, 0xF, 0xF}, {"TEXCOORD", 0, 0, 3, 2, 0x3, 0x3}};
        ps.outputs = {{"SV_TARGET", 0, 0, 3, 0, 0xF, 0}};
        // Texture and sampler share one slot, cycling through 0 to 2: k = 4 declares t1 and s1.
        // The sampler record below must carry the same number.
        int t = k % 3;
        std::string q = "dcl_globalFlags refactoringAllowed\ndcl_constantbuffer cb0[4], immediateIndexed\n";
        q += "dcl_sampler s" + std::to_string(t) + ", mode_default\n";
        q += "dcl_resource_texture2d (float,float,float,float) t" + std::to_string(t) + "\n";
        q += "dcl_input_ps linear v1.xyzw\ndcl_input_ps linear v2.xy\ndcl_output o0.xyzw\ndcl_temps 2\n";
        q += "sample r0.xyzw, v2.xy, t" + std::to_string(t) + ".xyzw, s" + std::to_string(t) + "\n";
        q += "mul r0.xyzw, r0.xyzw, v1.xyzw\n";
        // Again two instructions a round. Both indices wrap within the four declared registers: i
        // = 3 reads cb0[3] and then cb0[0]. Only r0.w is written back, so the colour in r0.xyz
        // stays the sampled texel times v1.
        for (int i = 0; i < k; ++i) {
            q += "mad r1.xyzw, r0.xyzw, cb0[" + std::to_string(i % 4) + "].xyzw, l(0.0, 0.0, 0.0, 0.0)\n";
            q += "dp3 r0.w, r1.xyzx, cb0[" + std::to_string((i + 1) % 4) + "].xyzx\n";
        }
        q += "mov o0.xyzw, r0.xyzw\nret\n";
        // 64 bytes are the four 16-byte registers of cb0[4]; the buffer is listed without
        // variables.
        ps.buffers.push_back({"Fog", 0, 64, {}});
        ps.samplers.push_back({"qv_BaseTexture", uint32_t(t)});
        if (!qvshader::AssembleProgram(ps.stage, q, &tokens, &error)) {
            fprintf(stderr, "pixel %d: %s\n", k, error.c_str());
            return {};
        }
        out.push_back({graphics::ShaderStage::Pixel, qvshader::BuildContainer(ps, tokens)});
    }
    return out;
}

void BM_Translate50Shaders(benchmark::State& state)
{
    // Static, so the programs are assembled once per process, outside the timed loop, however
    // often the framework enters this function.
    static const std::vector<Stage> shaders = MakeShaders();
    if (shaders.size() != 50) {
        state.SkipWithError("shaders did not assemble");
        return;
    }
    size_t glslBytes = 0;
    for (auto _ : state) {
        for (const Stage& s : shaders) {
            // The result and the log are made afresh for each shader, so building and freeing
            // their strings counts as part of a translation.
            graphics::TranslatedShader t;
            std::string log;
            if (!graphics::TranslateShader(s.stage, s.code.data(), s.code.size(), &t, &log)) {
                state.SkipWithError(log.c_str());
                return;
            }
            glslBytes += t.glsl.size();
            benchmark::DoNotOptimize(t.glsl.data());
        }
    }
    // One iteration translates 50 stages, so 10 iterations count as 500 items. The byte counter is
    // a sum over the whole run and is divided by the same product to give the mean per shader.
    state.SetItemsProcessed(int64_t(state.iterations()) * 50);
    state.counters["glsl_bytes_per_shader"] = double(glslBytes) / double(state.iterations() * 50);
}
BENCHMARK(BM_Translate50Shaders)->Unit(benchmark::kMillisecond);

// The whole load of 50 shader assets from a writer-made SHDR chunk: entries
// and stage blocks checked, both stages translated, the program tables and
// the built-in uniform lookups (no device: that part is the driver's).
std::string Escaped(const std::string& text)
{
    std::string out;
    // Only line breaks are replaced, by a backslash and an n. Quotes and backslashes pass through
    // unchanged, so the text must hold neither, as is the case for the programs built below.
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// Writes 50 shaders named sh0 to sh49 as JSON text. Program length follows k % 25, so each length
// occurs twice: sh3 and sh28 have the same programs under different names.
std::string ShaderGameJson()
{
    std::string json = "{\"shaders\": [";
    for (int k = 0; k < 50; ++k) {
        std::string vp = "dcl_globalFlags refactoringAllowed\ndcl_constantbuffer cb0[24], immediateIndexed\n"
                         "dcl_input v0.xyz\ndcl_input v1.xy\ndcl_output_siv o0.xyzw, position\ndcl_output o1.xy\n"
                         "dcl_temps 2\nmov r0.xyz, v0.xyz\nmov r0.w, l(1.0)\n";
        // Same scheme as in MakeShaders, but with the buffer fixed at slot 0: registers 20 to 23
        // feed the filler and 16 to 19 the position.
        for (int i = 0; i < k % 25; ++i)
            vp += "mad r1.xyzw, r0.xyzw, cb0[" + std::to_string(20 + i % 4) + "].xyzw, l(0.5, 0.25, 0.125, 0.0)\n"
                  "add r0.xyz, r0.xyz, r1.xyz\n";
        for (int row = 0; row < 4; ++row)
            vp += std::string("dp4 o0.") + "xyzw"[row] + ", r0.xyzw, cb0[" + std::to_string(16 + row) + "].xyzw\n";
        vp += "mov o1.xy, v1.xy\nret\n";
        std::string pp = "dcl_globalFlags refactoringAllowed\ndcl_constantbuffer cb0[4], immediateIndexed\n"
                         "dcl_sampler s0, mode_default\ndcl_resource_texture2d (float,float,float,float) t0\n"
                         "dcl_input_ps linear v1.xy\ndcl_output o0.xyzw\ndcl_temps 2\n"
                         "sample r0.xyzw, v1.xy, t0.xyzw, s0\n";
        // Each mad reads and rewrites the whole of r0, so every round depends on the one before
        // it.
        for (int i = 0; i < k % 25; ++i)
            pp += "mad r0.xyzw, r0.xyzw, cb0[" + std::to_string(i % 4) + "].xyzw, l(0.0, 0.0, 0.0, 0.0)\n";
        pp += "mov o0.xyzw, r0.xyzw\nret\n";
        // The comma goes before each entry except the first. The signatures written here repeat
        // what the dcl lines declare, such as register 1 with mask xy for v1.xy and o1.xy, and
        // have to be changed together with them.
        json += std::string(k ? "," : "") + "{\"name\": \"sh" + std::to_string(k) + "\", \"vertex\": {\"program\": \"" +
                Escaped(vp) +
                "\", \"inputs\": [{\"semantic\": \"POSITION\", \"mask\": \"xyz\"}, {\"semantic\": \"TEXCOORD\", "
                "\"register\": 1, \"mask\": \"xy\"}], \"outputs\": [{\"semantic\": \"SV_POSITION\", \"systemValue\": "
                "\"position\", \"readMask\": 0}, {\"semantic\": \"TEXCOORD\", \"register\": 1, \"mask\": \"xy\", "
                "\"readMask\": \"zw\"}], \"buffers\": [{\"name\": \"M\", \"size\": 384, \"variables\": [{\"name\": "
                "\"qv_Matrices\", \"size\": 320, \"typeCode\": 5, \"columns\": 4, \"rows\": 4, \"elements\": 5}]}]}, "
                "\"pixel\": {\"program\": \"" +
                Escaped(pp) +
                "\", \"inputs\": [{\"semantic\": \"SV_POSITION\", \"systemValue\": \"position\", \"readMask\": 0}, "
                "{\"semantic\": \"TEXCOORD\", \"register\": 1, \"mask\": \"xy\"}], \"outputs\": [{\"semantic\": "
                "\"SV_TARGET\", \"readMask\": 0}], \"buffers\": [{\"name\": \"P\", \"size\": 64, \"variables\": "
                "[{\"name\": \"u_tint\", \"size\": 16, \"typeCode\": 3, \"columns\": 4}]}], \"samplers\": "
                "[{\"name\": \"qv_BaseTexture\", \"slot\": 0}]}}";
    }
    return json + "]}";
}

// Making the JSON, building the image and finding the chunk happen once per call, untimed. The
// loop then loads the same chunk again and again.
void BM_LoadShdr50Shaders(benchmark::State& state)
{
    qvgame::GameWriter g;
    std::vector<std::string> errors;
    std::vector<uint8_t> bytes;
    // Build runs only if the JSON was accepted. Both steps report into the same list, so the one
    // test below covers either.
    if (qvgame::LoadGameJson(ShaderGameJson(), "bench.json", g, errors)) g.Build(bytes, errors);
    if (!errors.empty()) {
        state.SkipWithError(errors[0].c_str());
        return;
    }
    // The image is handed over as a pointer and a size; bytes is still alive when the data is
    // closed at the end.
    GameData_SetImage(bytes.data(), uint32_t(bytes.size()));
    const GameChunk* shdr = g_GameData.Find(ChunkTag("SHDR"));
    if (!shdr) {
        state.SkipWithError("no SHDR chunk");
        return;
    }
    for (auto _ : state) {
        if (!SHDR_Load(ChunkView(g_GameData, *shdr))) {
            // Leaves by break, not return, so that the Close after the loop still runs.
            state.SkipWithError("SHDR refused");
            break;
        }
        // A load can succeed as a whole and still leave a shader marked with an error, so the
        // entries are looked at one by one. This walk is inside the timed part.
        for (const Shader* s : g_Shaders)
            if (!s || s->hasError) {
                state.SkipWithError(s ? s->error.c_str() : "missing shader");
                break;
            }
        state.PauseTiming();
        // Drops the shader assets and their programs with the clock stopped, so that the next
        // round loads from scratch instead of on top of the last one.
        Shader_FreeAll();
        GR_Shader_FreePrograms();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 50);
    g_GameData.Close();
}
BENCHMARK(BM_LoadShdr50Shaders)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
