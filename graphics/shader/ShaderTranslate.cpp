/*
 * Translates one stage's DXBC bytecode to GLSL 3.30 in three steps: a structural check of the
 * container and its instructions, vkd3d-shader from DXBC to SPIR-V, and SPIRV-Cross from SPIR-V to
 * GLSL. The check comes first, so the libraries are handed only bytecode that passed it. Binding
 * numbers carry the original registers through SPIR-V, and the last step decodes them into names
 * such as qv_Tex3 or qv_VSCB0. The first failure ends the work, with its reason in the log text.
 */
#include "graphics/shader/ShaderTranslate.h"

#include <vkd3d_shader.h>
#include <spirv_cross/spirv_cross_c.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace graphics {
namespace {

// Four characters read as a little-endian word, so the first one is the lowest byte: the 0x44 at
// the end is the D.
constexpr uint32_t kTagContainer = 0x43425844;   // "DXBC"
constexpr uint32_t kTagProgram4 = 0x52444853;    // "SHDR"
constexpr uint32_t kTagProgram5 = 0x58454853;    // "SHEX"
constexpr uint32_t kTagInputs = 0x4E475349;      // "ISGN"
constexpr uint32_t kTagOutputs = 0x4E47534F;     // "OSGN"
constexpr uint32_t kMaxChunks = 64;

// Texture/sampler pairs become combined samplers with bindings that carry
// both registers; constant buffers keep their register as binding.
constexpr uint32_t kCombinedBase = 1000;
// A pair's binding is 1000 + texture * 17 + sampler: texture 2 with sampler 3 gives 1037, and
// (1037 - 1000) / 17 leads back to 2.
constexpr uint32_t kSamplerSlots = 17;           // 16 sampler registers and "none"
constexpr uint32_t kMaxTextureRegister = 128;
constexpr uint32_t kMaxSamplerRegister = 16;
constexpr uint32_t kMaxBufferRegister = 14;

uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Returns false so that a check can log and leave in one statement; a null log is allowed.
bool Fail(std::string* log, const std::string& why)
{
    if (log) *log = why;
    return false;
}

// A signature chunk: element table and names inside the chunk. Collects
// the component mask of every register.
bool ReadSignature(const uint8_t* data, uint32_t size, std::map<uint32_t, uint32_t>* masks, std::string* log)
{
    if (size < 8) return Fail(log, "signature chunk too small");
    // The chunk body starts with the element count and the table's offset, which counts from the
    // body like the name offsets do.
    uint32_t count = Load32(data), offset = Load32(data + 4);
    // The offset is tested before it is subtracted, and the product is 64-bit, so neither side can
    // wrap.
    if (count > 64 || offset > size || uint64_t(count) * 24 > size - offset)
        return Fail(log, "signature element table outside its chunk");
    // Elements may share a register, so their masks are merged: 0x3 and 0xC on one register give
    // 0xF.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = data + offset + 24 * i;
        uint32_t name = Load32(e);
        if (name >= size || !memchr(data + name, 0, size - name))
            return Fail(log, "signature name outside its chunk");
        uint32_t componentType = Load32(e + 12);   // 1 uint, 2 int, 3 float
        if (componentType < 1 || componentType > 3) return Fail(log, "signature element of no value type");
        (*masks)[Load32(e + 16)] |= e[20] & 0xFu;
    }
    return true;
}

// The program's token stream, walked the way the bytecode reader will walk
// it: instruction lengths tile the stream, every operand lies inside its
// instruction, and every register an instruction names was declared (and,
// for inputs and outputs, is in the signature). The reader downstream
// trusts these and stops the process on some of them.
class ProgramCheck {
public:
    // The bytes are held by pointer and the signatures by reference, so all of them must outlive
    // the object.
    ProgramCheck(const uint8_t* data, uint32_t words, const std::map<uint32_t, uint32_t>& inSig,
                 const std::map<uint32_t, uint32_t>& outSig, std::string* log)
        : m_data(data), m_words(words), m_inSig(inSig), m_outSig(outSig), m_log(log)
    {
    }

    bool Run()
    {
        // Words 0 and 1 are the version and the length, which CheckProgram has read already.
        uint32_t at = 2;
        while (at < m_words) {
            uint32_t token = Word(at);
            uint32_t opcode = token & 0x7FF;
            // The length counts words and includes the opcode token itself.
            uint32_t n = (token >> 24) & 0x7F;
            if (opcode == 53) {   // custom data: the length is the next token
                if (at + 1 >= m_words) return Fail(m_log, "truncated custom data");
                // This length includes the opcode token and the length word, hence the minimum of
                // 2.
                n = Word(at + 1);
                if (n < 2 || n > m_words - at) return Fail(m_log, "custom data outside the program");
                at += n;
                continue;
            }
            // A zero length would keep the loop on the same token for good. Comparing with the
            // words left avoids an overflow in at + n.
            if (n == 0 || n > m_words - at) return Fail(m_log, "instruction length outside the program");
            // Declarations are recorded as the walk meets them, so a register used ahead of its
            // declaration is refused.
            if (!Instruction(at, at + n, opcode, token)) return false;
            at += n;
        }
        return true;
    }

private:
    uint32_t Word(uint32_t i) const { return Load32(m_data + 4 * i); }

    // Declarations must use up their words exactly and return from the first switch. Other opcodes
    // reach the operand loop, where each operand is checked against the registers declared so far.
    bool Instruction(uint32_t at, uint32_t end, uint32_t opcode, uint32_t token)
    {
        uint32_t p = at + 1;
        // Extended opcode tokens (offsets, resource kinds) chain on bit 31.
        bool extended = token >> 31;
        while (extended) {
            if (p >= end) return Fail(m_log, "extended opcode outside its instruction");
            extended = Word(p++) >> 31;
        }
        uint32_t reg = 0, mask = 0;
        switch (opcode) {
        case 88:   // dcl_resource: operand, return type
            if (!DeclaredOperand(p, end, 7, &reg, &mask) || p + 1 != end) return Bad();
            m_resources.insert(reg);
            return true;
        case 89:   // dcl_constantbuffer cbN[size]
            if (!DeclaredOperand(p, end, 8, &reg, &mask) || p != end) return Bad();
            m_buffers.insert(reg);
            return true;
        case 90:   // dcl_sampler
            if (!DeclaredOperand(p, end, 6, &reg, &mask) || p != end) return Bad();
            m_samplers.insert(reg);
            return true;
        case 95: case 96: case 97: case 98: case 99: case 100: {   // inputs
            uint32_t type = 0;
            if (!AnyDeclaredOperand(p, end, &type, &reg, &mask)) return Bad();
            // These four opcodes have one more word after the operand; 95 and 98 end right behind
            // it.
            bool named = opcode == 96 || opcode == 97 || opcode == 99 || opcode == 100;
            if (p + (named ? 1u : 0u) != end) return Bad();
            if (type != 1) return true;   // system registers outside the v# file
            // The components declared must all be present in the signature's mask for that
            // register.
            if (!InSignature(m_inSig, reg, mask)) return Fail(m_log, "input register not in the input signature");
            m_inputs.insert(reg);
            return true;
        }
        case 101: case 102: case 103: {   // outputs
            uint32_t type = 0;
            if (!AnyDeclaredOperand(p, end, &type, &reg, &mask)) return Bad();
            // Opcode 101 ends at its operand, while 102 and 103 carry one more word.
            if (p + (opcode == 101 ? 0u : 1u) != end) return Bad();
            if (type != 2) return true;
            if (!InSignature(m_outSig, reg, mask)) return Fail(m_log, "output register not in the output signature");
            m_outputs.insert(reg);
            return true;
        }
        case 104:   // dcl_temps N
            if (end - p != 1 || Word(p) > 4096) return Bad();
            m_temps = Word(p);
            return true;
        case 105:   // dcl_indexable_temp xN[size], components
            // Three words follow: the register number, its size and the component count.
            if (end - p != 3 || Word(p + 1) == 0 || Word(p + 1) > 4096) return Bad();
            m_indexable[Word(p)] = Word(p + 1);
            return true;
        case 106:   // dcl_globalFlags
            return p == end ? true : Bad();
        default:
            break;
        }
        // Everything else this device runs is a list of operands.
        bool known = opcode <= 87 || (opcode >= 108 && opcode <= 111) || (opcode >= 122 && opcode <= 131);
        if (!known) return Fail(m_log, "instruction this device does not run");
        // Textures and samplers appear only where their instruction takes
        // them, and there they must be what is declared.
        int resourceAt = -1, samplerAt = -1;
        switch (opcode) {
        case 69: case 70: case 71: case 72: case 73: case 74:   // sample family
        case 108: case 109: case 126:                           // lod, gather4, gather4_c
            resourceAt = 2;
            samplerAt = 3;
            break;
        case 127: case 128:                                     // gather4_po, gather4_po_c
            resourceAt = 3;
            samplerAt = 4;
            break;
        case 45: case 46: case 61: case 110:                    // ld, ld_ms, resinfo, samplepos
            resourceAt = 2;
            break;
        case 111:                                               // sample_info
            resourceAt = 1;
            break;
        default:
            break;
        }
        int index = 0;
        while (p < end) {
            uint32_t type = 0;
            if (!UsedOperand(p, end, 0, &type)) return false;
            // The comparison works both ways: a texture anywhere else is refused, and so is
            // another kind of operand where the texture belongs.
            bool wantResource = index == resourceAt, wantSampler = index == samplerAt;
            if ((type == 7) != wantResource || (type == 6) != wantSampler)
                return Fail(m_log, "texture or sampler in the wrong place");
            ++index;
        }
        // index is now the number of operands read, so a sampler at position 3 needs at least 4 of
        // them; -1 passes.
        if (index <= resourceAt || index <= samplerAt) return Fail(m_log, "missing texture or sampler operand");
        return true;
    }

    // Replaces any more exact text that the operand helpers have put in the log.
    bool Bad() { return Fail(m_log, "malformed declaration"); }

    // Mask 0x3 against a signature mask of 0x7 passes; 0x8 does not, because that component is
    // missing.
    static bool InSignature(const std::map<uint32_t, uint32_t>& sig, uint32_t reg, uint32_t mask)
    {
        auto it = sig.find(reg);
        return it != sig.end() && (mask & ~it->second) == 0;
    }

    // The operand token and its extension tokens; returns the type, component
    // mask (0xF when not a mask) and index dimension.
    bool Head(uint32_t& p, uint32_t end, uint32_t* type, uint32_t* mask, uint32_t* dims, uint32_t* reps,
              uint32_t* immediates)
    {
        if (p >= end) return Fail(m_log, "operand outside its instruction");
        uint32_t token = Word(p++);
        // Only a four-component operand in selection mode 0 has a mask, taken from bits 4 to 7.
        // Other forms count as 0xF, so a declaration without a mask needs all four components in
        // the signature.
        uint32_t comps = token & 3;
        if (comps == 3) return Fail(m_log, "operand of N components");
        *type = (token >> 12) & 0xFF;
        *dims = (token >> 20) & 3;
        *reps = token >> 22;
        *mask = comps == 2 && ((token >> 2) & 3) == 0 ? (token >> 4) & 0xF : 0xF;
        // The number of literal words that follow the operand. Type 5 takes twice as many as type
        // 4: 8 against 4 for four components, 2 against 1 for one.
        if (*type == 4) *immediates = comps == 2 ? 4 : comps == 1 ? 1 : 0;
        else if (*type == 5) *immediates = comps == 2 ? 8 : comps == 1 ? 2 : 0;
        else *immediates = 0;
        // Bit 31 says that another token follows, and the same bit in that token says it again.
        bool extended = token >> 31;
        while (extended) {
            if (p >= end) return Fail(m_log, "operand outside its instruction");
            extended = Word(p++) >> 31;
        }
        return true;
    }

    // Reads the indices of an operand; the first immediate one is its
    // register, the second (2D operands) lands in *second.
    bool Indices(uint32_t& p, uint32_t end, uint32_t dims, uint32_t reps, uint32_t depth, uint32_t* first,
                 uint32_t* second, bool* relative)
    {
        *relative = false;
        // Three bits describe each index: 0 and 3 begin with one literal word, 1 and 4 with two,
        // and 2 to 4 end with a register operand that is added at run time.
        for (uint32_t d = 0; d < dims; ++d) {
            uint32_t rep = (reps >> (3 * d)) & 7;
            if (rep > 4) return Fail(m_log, "bad index representation");
            uint32_t value = 0;
            if (rep == 0 || rep == 3) {
                if (p >= end) return Fail(m_log, "index outside its instruction");
                value = Word(p++);
            } else if (rep == 1 || rep == 4) {
                if (end - p < 2) return Fail(m_log, "index outside its instruction");
                // The high word of a 64-bit index comes first and must be 0; the low word is the
                // value used.
                if (Word(p) != 0) return Fail(m_log, "index out of range");
                value = Word(p + 1);
                p += 2;
            }
            if (rep >= 2) {
                *relative = true;
                // The register that supplies the index is an operand of its own and goes through
                // the same checks, one level deeper.
                if (!UsedOperand(p, end, depth + 1)) return false;
            }
            // For cb2[5] the first index is 2 and the second 5. With a relative part, only the
            // literal share is reported.
            if (d == 0) *first = value;
            else if (d == 1) *second = value;
        }
        return true;
    }

    bool DeclaredOperand(uint32_t& p, uint32_t end, uint32_t want, uint32_t* reg, uint32_t* mask)
    {
        uint32_t type = 0;
        if (!AnyDeclaredOperand(p, end, &type, reg, mask)) return false;
        return type == want;
    }

    bool AnyDeclaredOperand(uint32_t& p, uint32_t end, uint32_t* type, uint32_t* reg, uint32_t* mask)
    {
        uint32_t dims, reps, imm, second = 0;
        bool relative;
        // A literal value cannot be declared, so an operand with immediate words is refused.
        if (!Head(p, end, type, mask, &dims, &reps, &imm) || imm) return false;
        *reg = 0;
        // A declaration has to name a fixed register, which a relative index does not.
        if (!Indices(p, end, dims, reps, 1, reg, &second, &relative) || relative) return false;
        // In a constant-buffer declaration the second index is the size in registers: cb0[16]
        // gives register 0 and size 16.
        if (*type == 8 && (dims != 2 || second == 0 || second > 4096)) return false;
        return true;
    }

    // Reads one operand and moves p past it. Depth 0 is an instruction's own operand, and Indices
    // calls back with a higher depth for a relative index. The limit on depth bounds this
    // recursion.
    bool UsedOperand(uint32_t& p, uint32_t end, uint32_t depth, uint32_t* typeOut = nullptr)
    {
        if (depth > 3) return Fail(m_log, "indices nested too deep");
        uint32_t type, mask, dims, reps, imm;
        if (!Head(p, end, &type, &mask, &dims, &reps, &imm)) return false;
        // Reported before the checks below, as the instruction loop compares the type with what it
        // expects at that position.
        if (typeOut) *typeOut = type;
        // A relative index is a plain value register, never a texture or sampler.
        if (depth > 0 && (type == 6 || type == 7)) return Fail(m_log, "bad relative index");
        if (imm) {
            // Literals have no indices, and their words are skipped without being looked at.
            if (dims || end - p < imm) return Fail(m_log, "immediate outside its instruction");
            p += imm;
            return true;
        }
        uint32_t reg = 0, second = 0;
        bool relative;
        if (!Indices(p, end, dims, reps, depth, &reg, &second, &relative)) return false;
        switch (type) {
        case 0:
            // r3 needs a dcl_temps of 4 or more. Before any dcl_temps the count is 0, so each
            // temporary is refused.
            return dims == 1 && reg < m_temps ? true : Fail(m_log, "temporary register not declared");
        case 1:
            if (dims != 1) return Fail(m_log, "bad input operand");
            // With a relative index the final register is known only at run time, so the declared
            // set is not asked.
            return relative || m_inputs.count(reg) ? true : Fail(m_log, "input register not declared");
        case 2:
            if (dims != 1) return Fail(m_log, "bad output operand");
            return relative || m_outputs.count(reg) ? true : Fail(m_log, "output register not declared");
        case 3: {
            auto it = m_indexable.find(reg);
            return dims == 2 && it != m_indexable.end() ? true : Fail(m_log, "indexable register not declared");
        }
        case 6:
            return dims == 1 && m_samplers.count(reg) ? true : Fail(m_log, "sampler not declared");
        case 7:
            return dims == 1 && m_resources.count(reg) ? true : Fail(m_log, "texture not declared");
        case 8:
            return dims == 2 && m_buffers.count(reg) ? true : Fail(m_log, "constant buffer not declared");
        case 9: case 12: case 13:   // immediate constant buffer, output depth, null
            return true;
        default:
            return Fail(m_log, "register kind this device does not run");
        }
    }

    const uint8_t* m_data;
    uint32_t m_words;
    const std::map<uint32_t, uint32_t>& m_inSig;
    const std::map<uint32_t, uint32_t>& m_outSig;
    std::string* m_log;
    uint32_t m_temps = 0;
    // Register numbers declared so far; Instruction fills these sets and UsedOperand looks them
    // up.
    std::set<uint32_t> m_inputs, m_outputs, m_buffers, m_samplers, m_resources;
    std::map<uint32_t, uint32_t> m_indexable;
};

bool CheckProgram(const uint8_t* data, uint32_t size, ShaderStage stage, const std::map<uint32_t, uint32_t>& inSig,
                  const std::map<uint32_t, uint32_t>& outSig, std::string* log)
{
    if (size < 8 || size % 4) return Fail(log, "program chunk too small");
    uint32_t version = Load32(data);
    // The high half of the version word is the program type and bits 4 to 7 are the major version:
    // 0x00010050 is a vertex program of version 5.0.
    uint32_t type = version >> 16;
    if (type != (stage == ShaderStage::Vertex ? 1u : 0u))
        return Fail(log, stage == ShaderStage::Vertex ? "not a vertex program" : "not a pixel program");
    uint32_t major = (version >> 4) & 0xF;
    if (major < 4 || major > 5) return Fail(log, "unsupported program version");
    uint32_t length = Load32(data + 4);
    // The length counts words and includes the two just read. It may be less than the chunk holds,
    // and the words after it are not walked.
    if (length < 2 || uint64_t(length) * 4 > size) return Fail(log, "program length outside its chunk");
    return ProgramCheck(data, length, inSig, outSig, log).Run();
}

// Structure of the container before any library reads it: header, chunk
// table, chunks inside the given size, one program chunk, its signatures.
bool CheckContainer(const uint8_t* data, size_t size, ShaderStage stage, std::string* log)
{
    // The fixed header is 32 bytes: the tag at 0, the total size at 24 and the chunk count at 28,
    // followed by one offset word per chunk.
    if (size < 32) return Fail(log, "bytecode too small for a container");
    if (Load32(data) != kTagContainer) return Fail(log, "not a bytecode container");
    if (Load32(data + 24) != size) return Fail(log, "container size does not match the bytecode size");
    uint32_t chunks = Load32(data + 28);
    // The offset table has to fit as well: 5 chunks need 32 + 5 * 4 = 52 bytes.
    if (chunks == 0 || chunks > kMaxChunks || 32 + uint64_t(chunks) * 4 > size)
        return Fail(log, "bad chunk count");
    const uint8_t* program = nullptr;
    uint32_t programSize = 0;
    int programs = 0, inputs = 0, outputs = 0;
    std::map<uint32_t, uint32_t> inSig, outSig;
    for (uint32_t i = 0; i < chunks; ++i) {
        uint32_t off = Load32(data + 32 + 4 * i);
        // A chunk may not overlap the offset table, and the 8 bytes are its tag and length, read
        // on the next line.
        if (off % 4 || off < 32 + chunks * 4 || uint64_t(off) + 8 > size) return Fail(log, "chunk outside the container");
        uint32_t tag = Load32(data + off), len = Load32(data + off + 4);
        if (len > size - off - 8) return Fail(log, "chunk runs past the container");
        const uint8_t* body = data + off + 8;
        if (tag == kTagProgram4 || tag == kTagProgram5) {
            ++programs;
            program = body;
            programSize = len;
        } else if (tag == kTagInputs) {
            ++inputs;
            if (!ReadSignature(body, len, &inSig, log)) return false;
        } else if (tag == kTagOutputs) {
            ++outputs;
            if (!ReadSignature(body, len, &outSig, log)) return false;
        }
    }
    // A missing signature leaves its map empty, so a program without an input signature fails as
    // soon as it declares a v# register.
    if (programs != 1 || inputs > 1 || outputs > 1)
        return Fail(log, "the container needs one program chunk and at most one signature of each kind");
    // Done after the loop because a signature chunk may come behind the program chunk.
    return CheckProgram(program, programSize, stage, inSig, outSig, log);
}

// Frees the library's message text at the end of its scope. One object serves one call, since a
// second call would overwrite the pointer. Take copies the text, so the result can outlive the
// object.
struct Messages {
    char* text = nullptr;
    ~Messages() { vkd3d_shader_free_messages(text); }
    std::string Take() const { return text ? std::string(text) : std::string(); }
};

// Destroying the context also frees the compiler, the resource lists and the generated text made
// from it, so those pointers must not leave ToGlsl. The error callback holds this object's
// address, so it must not move.
struct SpvcContext {
    spvc_context ctx = nullptr;
    std::string error;
    ~SpvcContext()
    {
        if (ctx) spvc_context_destroy(ctx);
    }
};

void SpvcError(void* user, const char* text)
{
    // Keeps the latest message only; a failing step adds it to its own text.
    static_cast<SpvcContext*>(user)->error = text ? text : "";
}

// Parses the SPIR-V, narrows it to the variables in use, refuses what cannot be bound, renames the
// rest and generates the text. The names have to be set before the compile call. TranslateShader
// passes out->inputs as inputs, so this function must not change out->inputs.
bool ToGlsl(ShaderStage stage, const std::vector<uint32_t>& spirv, const std::vector<TranslatedInput>& inputs,
            TranslatedShader* out, std::string* log)
{
    SpvcContext sc;
    if (spvc_context_create(&sc.ctx) != SPVC_SUCCESS) return Fail(log, "cannot create a SPIR-V context");
    spvc_context_set_error_callback(sc.ctx, SpvcError, &sc);
    spvc_parsed_ir ir = nullptr;
    spvc_compiler comp = nullptr;
    // The compiler takes over the parsed module, so ir is not to be used after this.
    if (spvc_context_parse_spirv(sc.ctx, spirv.data(), spirv.size(), &ir) != SPVC_SUCCESS ||
        spvc_context_create_compiler(sc.ctx, SPVC_BACKEND_GLSL, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp) !=
            SPVC_SUCCESS)
        return Fail(log, "SPIR-V not readable: " + sc.error);

    SpvExecutionModel model = spvc_compiler_get_execution_model(comp);
    if (model != (stage == ShaderStage::Vertex ? SpvExecutionModelVertex : SpvExecutionModelFragment))
        return Fail(log, "wrong stage");

    // Only what the code reaches: the binding tables declare every pairing
    // a texture could be sampled with.
    spvc_set active = nullptr;
    spvc_resources res = nullptr;
    if (spvc_compiler_get_active_interface_variables(comp, &active) != SPVC_SUCCESS ||
        spvc_compiler_set_enabled_interface_variables(comp, active) != SPVC_SUCCESS ||
        spvc_compiler_create_shader_resources_for_active_variables(comp, &res, active) != SPVC_SUCCESS)
        return Fail(log, "no resource reflection: " + sc.error);
    auto list = [&](spvc_resource_type type, const spvc_reflected_resource** items, size_t* count) {
        *items = nullptr;
        *count = 0;
        return spvc_resources_get_resource_list_for_type(res, type, items, count) == SPVC_SUCCESS;
    };
    const spvc_reflected_resource* items;
    size_t count;

    // Anything this device has no binding for is refused.
    for (spvc_resource_type t : {SPVC_RESOURCE_TYPE_STORAGE_BUFFER, SPVC_RESOURCE_TYPE_STORAGE_IMAGE,
                                 SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS,
                                 SPVC_RESOURCE_TYPE_PUSH_CONSTANT, SPVC_RESOURCE_TYPE_ATOMIC_COUNTER}) {
        if (!list(t, &items, &count)) return Fail(log, "resource reflection failed");
        if (count) return Fail(log, "uses resources this device cannot bind");
    }

    const char* cbPrefix = stage == ShaderStage::Vertex ? "qv_VSCB" : "qv_PSCB";
    std::set<uint32_t> buffers;
    if (!list(SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, &items, &count)) return Fail(log, "resource reflection failed");
    for (size_t i = 0; i < count; ++i) {
        // The binding is the constant-buffer register itself, as TranslateShader set it up.
        uint32_t reg = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationBinding);
        // insert reports false for a register already in the set, which refuses two buffers on one
        // binding.
        if (reg >= kMaxBufferRegister || !buffers.insert(reg).second) return Fail(log, "bad constant buffer binding");
        std::string n = std::to_string(reg);
        // GL matches uniform blocks between stages by block name, so the stage prefix keeps vertex
        // buffer 0 (qv_VSCB0) apart from pixel buffer 0 (qv_PSCB0).
        spvc_compiler_set_name(comp, items[i].base_type_id, (cbPrefix + n).c_str());
        spvc_compiler_set_name(comp, items[i].id, ("qv_cb" + n).c_str());
    }
    // A set is walked in order, so the registers come out ascending.
    out->constantBuffers.assign(buffers.begin(), buffers.end());

    std::set<uint32_t> textures;
    if (!list(SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, &items, &count)) return Fail(log, "resource reflection failed");
    for (size_t i = 0; i < count; ++i) {
        uint32_t binding = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationBinding);
        if (binding < kCombinedBase) return Fail(log, "bad texture binding");
        // Drops the sampler part of the binding: 1016 is texture 0 without a sampler, 1017 is
        // texture 1 with sampler 0.
        uint32_t reg = (binding - kCombinedBase) / kSamplerSlots;
        // One texture register is one device slot: a texture sampled through
        // two samplers has no single binding here.
        if (reg >= kMaxTextureRegister || !textures.insert(reg).second)
            return Fail(log, "a texture sampled with two samplers");
        spvc_compiler_set_name(comp, items[i].id, ("qv_Tex" + std::to_string(reg)).c_str());
    }
    out->textures.assign(textures.begin(), textures.end());

    if (!list(SPVC_RESOURCE_TYPE_STAGE_INPUT, &items, &count)) return Fail(log, "resource reflection failed");
    for (size_t i = 0; i < count; ++i) {
        uint32_t loc = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationLocation);
        std::string name;
        if (stage == ShaderStage::Vertex) {
            // The name takes the position in the signature, not the register: with elements in
            // registers 0 and 2, location 2 becomes qv_In1. GR_D3D_GetInputLayout counts
            // attributes by position too.
            size_t n = 0;
            while (n < inputs.size() && inputs[n].reg != loc) ++n;
            if (n == inputs.size()) return Fail(log, "vertex input without a signature element");
            name = "qv_In" + std::to_string(n);
        } else {
            // The vertex outputs below get the same qv_Var name from their location, which is how
            // the two stages meet when linked.
            name = "qv_Var" + std::to_string(loc);
        }
        spvc_compiler_set_name(comp, items[i].id, name.c_str());
        // Vertex inputs are bound by name.
        if (stage == ShaderStage::Vertex) spvc_compiler_unset_decoration(comp, items[i].id, SpvDecorationLocation);
    }
    if (!list(SPVC_RESOURCE_TYPE_STAGE_OUTPUT, &items, &count)) return Fail(log, "resource reflection failed");
    for (size_t i = 0; i < count; ++i) {
        uint32_t loc = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationLocation);
        // A pixel output is named after its render target, so location 1 becomes qv_Target1.
        std::string name = (stage == ShaderStage::Vertex ? "qv_Var" : "qv_Target") + std::to_string(loc);
        spvc_compiler_set_name(comp, items[i].id, name.c_str());
    }

    spvc_compiler_options opts = nullptr;
    if (spvc_compiler_create_compiler_options(comp, &opts) != SPVC_SUCCESS) return Fail(log, "no compiler options");
    // GLSL 3.30 cannot write a binding number in the source, and the extension for it is turned
    // off below, so the registers live on in the names alone.
    spvc_compiler_options_set_uint(opts, SPVC_COMPILER_OPTION_GLSL_VERSION, 330);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_ES, SPVC_FALSE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_VULKAN_SEMANTICS, SPVC_FALSE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_ENABLE_420PACK_EXTENSION, SPVC_FALSE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_SEPARATE_SHADER_OBJECTS, SPVC_FALSE);
    spvc_compiler_install_compiler_options(comp, opts);

    const char* text = nullptr;
    if (spvc_compiler_compile(comp, &text) != SPVC_SUCCESS || !text)
        return Fail(log, "GLSL generation failed: " + sc.error);
    // Copied now, as the text goes away with the context on return.
    out->glsl = text;
    return true;
}

} // namespace

// Checks the container, scans for the registers in use, builds the binding tables, reads the
// vertex signature, compiles to SPIR-V and converts that to GLSL. A late failure can leave inputs
// or SPIR-V in *out, so its contents count only when the result is true.
bool TranslateShader(ShaderStage stage, const void* bytecode, size_t size, TranslatedShader* out, std::string* log)
{
    *out = TranslatedShader{};
    out->stage = stage;
    // The library's own trace goes to stderr unless told otherwise; a
    // refusal is reported by the caller. Set once, before its first use,
    // and never over a value the user gave.
    static const bool quiet = [] { return setenv("VKD3D_SHADER_DEBUG", "none", 0) == 0; }();
    (void)quiet;
    if (!bytecode) return Fail(log, "no bytecode");
    const uint8_t* data = static_cast<const uint8_t*>(bytecode);
    if (!CheckContainer(data, size, stage, log)) return false;

    vkd3d_shader_code code{bytecode, size};
    vkd3d_shader_compile_info info{};
    info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
    info.source = code;
    info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
    info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
    info.log_level = VKD3D_SHADER_LOG_ERROR;

    // Which registers the code uses decides the binding tables.
    vkd3d_shader_scan_descriptor_info scan{};
    scan.type = VKD3D_SHADER_STRUCTURE_TYPE_SCAN_DESCRIPTOR_INFO;
    // The scan fills this structure because it hangs on the next chain; the compile later gets a
    // different chain.
    info.next = &scan;
    {
        Messages m;
        if (vkd3d_shader_scan(&info, &m.text) < 0) return Fail(log, "not accepted: " + m.Take());
    }
    std::vector<vkd3d_shader_resource_binding> bindings;
    std::vector<uint32_t> srvs, samplers;
    // Collected instead of returned at once, because the scan result has to be freed first.
    bool refused = false;
    for (unsigned i = 0; i < scan.descriptor_count; ++i) {
        const vkd3d_shader_descriptor_info& d = scan.descriptors[i];
        if (d.register_space != 0 || d.count != 1) refused = true;
        switch (d.type) {
        case VKD3D_SHADER_DESCRIPTOR_TYPE_CBV:
            if (d.register_index >= kMaxBufferRegister) refused = true;
            // The binding equals the register, so cb2 becomes binding 2, which ToGlsl reads back.
            bindings.push_back({VKD3D_SHADER_DESCRIPTOR_TYPE_CBV, 0, d.register_index, VKD3D_SHADER_VISIBILITY_ALL,
                                VKD3D_SHADER_BINDING_FLAG_BUFFER, {0, d.register_index, 1}});
            break;
        case VKD3D_SHADER_DESCRIPTOR_TYPE_SRV:
            if (d.register_index >= kMaxTextureRegister || d.resource_type != VKD3D_SHADER_RESOURCE_TEXTURE_2D)
                refused = true;
            srvs.push_back(d.register_index);
            break;
        case VKD3D_SHADER_DESCRIPTOR_TYPE_SAMPLER:
            if (d.register_index >= kMaxSamplerRegister) refused = true;
            samplers.push_back(d.register_index);
            break;
        default:
            refused = true;   // unordered access: nothing to bind it to
            break;
        }
    }
    // The registers have been copied into the vectors by now; the descriptors are gone after this.
    vkd3d_shader_free_scan_descriptor_info(&scan);
    if (refused) return Fail(log, "uses registers this device cannot bind");

    std::vector<vkd3d_shader_combined_resource_sampler> combined;
    // The scan lists textures and samplers but not which go together, so each texture is paired
    // with each sampler and with none: 2 textures and 3 samplers give 8 entries. ToGlsl later
    // keeps the pairs the code uses.
    for (uint32_t t : srvs) {
        for (uint32_t s : samplers)
            combined.push_back({0, t, 0, s, VKD3D_SHADER_VISIBILITY_ALL, VKD3D_SHADER_BINDING_FLAG_IMAGE,
                                {0, kCombinedBase + t * kSamplerSlots + s, 1}});
        // Slot 16 is for reads that take no sampler, such as ld. Sampler registers end at 15, so
        // it cannot clash with a real pair.
        combined.push_back({0, t, 0, VKD3D_SHADER_DUMMY_SAMPLER_INDEX, VKD3D_SHADER_VISIBILITY_ALL,
                            VKD3D_SHADER_BINDING_FLAG_IMAGE, {0, kCombinedBase + t * kSamplerSlots + 16, 1}});
    }

    vkd3d_shader_interface_info iface{};
    iface.type = VKD3D_SHADER_STRUCTURE_TYPE_INTERFACE_INFO;
    // Points into the vectors, which must stay unchanged until the compile is done.
    iface.bindings = bindings.data();
    iface.binding_count = unsigned(bindings.size());
    iface.combined_samplers = combined.data();
    iface.combined_sampler_count = unsigned(combined.size());

    vkd3d_shader_spirv_target_info target{};
    target.type = VKD3D_SHADER_STRUCTURE_TYPE_SPIRV_TARGET_INFO;
    target.environment = VKD3D_SHADER_SPIRV_ENVIRONMENT_OPENGL_4_5;
    iface.next = &target;
    // Takes the scan structure off the chain and puts the binding tables and the SPIR-V target in
    // its place.
    info.next = &iface;

    // Drops debug information from the SPIR-V; the names that matter are set by ToGlsl.
    vkd3d_shader_compile_option strip{VKD3D_SHADER_COMPILE_OPTION_STRIP_DEBUG, 1};
    info.options = &strip;
    info.option_count = 1;

    // The vertex inputs in signature order.
    if (stage == ShaderStage::Vertex) {
        vkd3d_shader_signature sig{};
        Messages m;
        if (vkd3d_shader_parse_input_signature(&code, &sig, &m.text) < 0)
            return Fail(log, "input signature not accepted: " + m.Take());
        for (unsigned i = 0; i < sig.element_count; ++i) {
            const vkd3d_shader_signature_element& e = sig.elements[i];
            // The name is copied because the signature that owns it is freed below. The position
            // in this list becomes the number in qv_In.
            out->inputs.push_back({e.semantic_name ? e.semantic_name : "", e.semantic_index, e.register_index});
        }
        vkd3d_shader_free_shader_signature(&sig);
    }

    vkd3d_shader_code spirv{};
    {
        Messages m;
        if (vkd3d_shader_compile(&info, &spirv, &m.text) < 0) return Fail(log, "not accepted: " + m.Take());
    }
    // SPIR-V is a stream of 32-bit words, so any other size would be cut by the division below.
    if (spirv.size % 4 || !spirv.code) {
        vkd3d_shader_free_shader_code(&spirv);
        return Fail(log, "SPIR-V of a bad size");
    }
    out->spirv.resize(spirv.size / 4);
    // Copied so that the library's buffer can be given back before the next step, which has many
    // ways to return early.
    memcpy(out->spirv.data(), spirv.code, spirv.size);
    vkd3d_shader_free_shader_code(&spirv);

    return ToGlsl(stage, out->spirv, out->inputs, out, log);
}

} // namespace graphics
