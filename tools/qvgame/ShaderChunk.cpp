/*
 * Turns shader descriptions from JSON into the body of the SHDR chunk. LoadShadersJson runs a
 * ShadersReader over the array and appends one GameShader for each element to game.shaders;
 * BuildShaderChunk later walks that list and writes a count, a table of entry positions, the
 * entries, and then the stage blocks. BuildShaderStage produces the bytes of one stage from
 * whichever source the description gave: assembly text, ready bytecode, a whole block or an error
 * text. Words that point elsewhere are left zero in the body and listed in the chunk's bodyRefs
 * and stringRefs, with fields given as offsets into the body. Problems go into the shared errors
 * list and the work carries on, so one run can report several of them.
 */
#include "tools/qvgame/ShaderChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"

#include <json-c/json.h>

#include <cstring>

namespace qvgame {

namespace {

// Zero-fills up to the next multiple of four, counted from the start of the vector. A size of 13
// grows to 16, and 16 stays as it is.
void Pad4(std::vector<uint8_t>& b)
{
    while (b.size() % 4) b.push_back(0);
}
// Overwrites four bytes at any byte offset, aligned or not. With 8 bytes and a patch at 10, the
// vector grows to 14 and bytes 8 and 9 become zero.
void Patch(std::vector<uint8_t>& b, uint32_t at, uint32_t v)
{
    // Patches past the end grow the bytes: a patch never goes unwritten.
    if (uint64_t(at) + 4 > b.size()) b.resize(size_t(at) + 4, 0);
    // memcpy because the offset need not be a multiple of four, so a store through a uint32_t
    // pointer would not be valid.
    memcpy(b.data() + at, &v, 4);
}

} // namespace

// Fills the block with the finished bytes of one stage. It returns false only when a program does
// not assemble, and then the block is left empty and the message carries the path in where. A
// stage of kind None succeeds with an empty block, so the caller has to look at the kind to tell
// it from an empty result.
bool BuildShaderStage(const ShaderStageSpec& stage, const std::string& where, std::vector<uint8_t>& block,
                      std::vector<std::string>& errors)
{
    block.clear();
    switch (stage.kind) {
    case ShaderStageSpec::Kind::None:
        return true;
    case ShaderStageSpec::Kind::ErrorText:
        // An error text is stored as its characters plus a closing zero. It returns at once, so
        // blockPatches and truncate have no effect on this kind.
        block.assign(stage.errorText.begin(), stage.errorText.end());
        block.push_back(0);
        return true;
    case ShaderStageSpec::Kind::Block:
        // Breaks rather than returns, so that a block given whole still goes through the block
        // patches and the truncation at the end.
        block = stage.bytes;
        break;
    case ShaderStageSpec::Kind::Program:
    case ShaderStageSpec::Kind::Bytecode: {
        std::vector<uint8_t> code;
        if (stage.kind == ShaderStageSpec::Kind::Program) {
            std::vector<uint32_t> tokens;
            std::string error;
            if (!qvshader::AssembleProgram(stage.desc.stage, stage.program, &tokens, &error)) {
                errors.push_back(where + ".program: " + error);
                return false;
            }
            code = qvshader::BuildContainer(stage.desc, tokens);
        } else {
            code = stage.bytes;
        }
        // These offsets count from the start of the bytecode, while blockPatches count from the
        // start of the wrapped block. Patches run in list order, so where two overlap the later
        // one wins.
        for (auto [at, word] : stage.bytecodePatches) Patch(code, at, word);
        // Only assembled programs are restamped after a patch. Bytecode supplied by the
        // description keeps the header it came with, apart from what the patches themselves
        // change.
        if (stage.kind == ShaderStageSpec::Kind::Program && !stage.bytecodePatches.empty())
            qvshader::RestampContainer(code);
        // Comes after the restamp, which could otherwise undo the change. XOR with 0xFF is sure to
        // alter the byte, for example 0x12 becomes 0xED. Code shorter than 20 bytes is left alone.
        if (stage.badChecksum && code.size() >= 20) code[4] ^= 0xFF;
        block = qvshader::BuildStageBlock(stage.desc, code);
        break;
    }
    }
    // Patches come before truncation, so a patch that lengthened the block can be cut off again.
    // Truncation only shortens: with a block of 100 bytes, truncate 40 keeps the first 40 and
    // truncate 200 changes nothing.
    for (auto [at, word] : stage.blockPatches) Patch(block, at, word);
    if (stage.truncate && *stage.truncate < block.size()) block.resize(*stage.truncate);
    return true;
}

// Builds the chunk in one pass over game.shaders, holding the stage blocks back until the last
// entry is written. The result is false if this call added any error; the body is still filled in
// that case, but the stages that failed have no block.
bool BuildShaderChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors)
{
    // The list may already hold errors from earlier steps, so success is judged by whether it grew
    // and not by whether it is empty.
    const size_t errorsBefore = errors.size();
    out = RawChunk{};
    out.tag = "SHDR";
    const uint32_t n = static_cast<uint32_t>(game.shaders.size());
    Put32(out.body, n);
    // Reserves the table, one word per shader, right after the count. The word of shader i sits at
    // 4 + 4 * i, which is the field used for its reference below.
    for (uint32_t i = 0; i < n; ++i) Put32(out.body, 0);

    // A finished block waiting to be placed: the body offset of the entry word that will point to
    // it, and its bytes.
    struct Pending { uint32_t field; std::vector<uint8_t> bytes; };
    std::vector<Pending> blocks;
    for (uint32_t si = 0; si < n; ++si) {
        const GameShader& s = game.shaders[si];
        // A missing shader keeps its zero word in the table and gets no entry, so the shaders
        // after it keep their numbers.
        if (s.missing) continue;
        const uint32_t entry = static_cast<uint32_t>(out.body.size());
        out.bodyRefs.emplace_back(4 + 4 * si, entry);
        // The fixed part is 11 words, or 44 bytes: word 0 takes the name, word 1 the type, words 8
        // and 9 the vertex and pixel blocks, word 10 the attribute count. Attribute names follow,
        // then the optional extended part. With two attributes and extended version 1 that makes
        // 11 + 2 + 1 + 8 = 22 words, 88 bytes.
        std::vector<uint32_t> words(11, 0);
        // The top bit tells whether the extended part is present, so it is masked out of the given
        // type and set from extendedVersion alone. Type 1 with an extended part becomes
        // 0x80000001.
        words[1] = (s.type & 0x7FFFFFFFu) | (s.extendedVersion ? 0x80000000u : 0u);
        words[10] = static_cast<uint32_t>(s.attributes.size());
        for (size_t a = 0; a < s.attributes.size(); ++a) words.push_back(0);
        if (s.extendedVersion) {
            words.push_back(*s.extendedVersion);
            // Version 0 writes only the version word. From version 1 on, the eight targets are
            // written in full, however many the description listed.
            if (*s.extendedVersion >= 1) words.insert(words.end(), s.furtherTargets, s.furtherTargets + 8);
        }
        for (uint32_t w : words) Put32(out.body, w);
        out.stringRefs.emplace_back(entry, s.name);
        // Attribute names start at byte 44, straight after the 11 fixed words, so the third one is
        // referenced from entry + 52.
        for (size_t a = 0; a < s.attributes.size(); ++a)
            out.stringRefs.emplace_back(entry + 44 + 4 * uint32_t(a), s.attributes[a]);

        const std::string where = "shaders[" + std::to_string(si) + "]";
        for (int st = 0; st < 2; ++st) {
            const ShaderStageSpec& spec = st == 0 ? s.vertex : s.pixel;
            std::vector<uint8_t> bytes;
            // A stage that fails leaves its pointer word zero. The loop goes on, so errors in the
            // other stage and in later shaders are reported too.
            if (!BuildShaderStage(spec, where + (st == 0 ? ".vertex" : ".pixel"), bytes, errors)) continue;
            if (spec.kind != ShaderStageSpec::Kind::None) blocks.push_back({entry + 32 + 4 * uint32_t(st), bytes});
        }
        // Entry patches go in last, over the references (a patched word keeps
        // its value, not a reference).
        for (auto [word, value] : s.entryPatches) {
            const uint32_t at = entry + 4 * word;
            // The limit is the length of this particular entry, including its attributes and
            // extended part. A patch beyond it would land in whatever follows in the body.
            if (word >= words.size()) {
                errors.push_back(where + ": patch of word " + std::to_string(word) + " outside the entry");
                continue;
            }
            std::erase_if(out.bodyRefs, [&](const auto& r) { return r.first == at; });
            std::erase_if(out.stringRefs, [&](const auto& r) { return r.first == at; });
            // Patching word 8 or 9 drops the matching stage block from the chunk altogether, since
            // its field equals entry + 32 or entry + 36. The stage was still built above, so its
            // errors stay in the list.
            std::erase_if(blocks, [&](const Pending& p) { return p.field == at; });
            Patch(out.body, at, value);
        }
    }
    // The blocks are placed after all the entries, each on a multiple of four. The reference is
    // taken after the padding, so that it names the first byte of the block and not the filler
    // before it.
    for (const Pending& p : blocks) {
        Pad4(out.body);
        out.bodyRefs.emplace_back(p.field, static_cast<uint32_t>(out.body.size()));
        out.body.insert(out.body.end(), p.bytes.begin(), p.bytes.end());
    }
    Pad4(out.body);
    return errors.size() == errorsBefore;
}

namespace {

// Reads the shader array into GameShader records. The helpers share one pattern: they take a value
// and its path for messages, record an error for a bad value, and otherwise write into the record
// they were given. Bytes are assembled only later, in BuildShaderStage, so mistakes inside a
// program's text do not show up here.
class ShadersReader : JsonFields {
public:
    ShadersReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game)
    {
    }

    void Read(json_object* shaders)
    {
        if (!json_object_is_type(shaders, json_type_array)) {
            Error("shaders", "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(shaders); ++i) {
            json_object* o = json_object_array_get_idx(shaders, i);
            const std::string p = "shaders[" + std::to_string(i) + "]";
            GameShader s;
            // The default name comes from the position, such as "shader3" for the fourth element,
            // and is replaced if "name" is read.
            s.name = "shader" + std::to_string(i);
            if (Keys(o, p, {"name", "type", "vertex", "pixel", "vertexError", "pixelError", "attributes",
                            "extended", "missing", "patch"})) {
                Text(o, p, "name", s.name);
                Bool(o, p, "missing", s.missing);
                if (json_object* v = Member(o, "type")) Word(v, p + ".type", s.type);
                Stage(o, p, "vertex", "vertexError", qvshader::Stage::Vertex, s.vertex);
                Stage(o, p, "pixel", "pixelError", qvshader::Stage::Pixel, s.pixel);
                if (json_object* v = Member(o, "attributes")) {
                    if (!json_object_is_type(v, json_type_array)) Error(p + ".attributes", "expected an array");
                    else
                        for (size_t a = 0; a < json_object_array_length(v); ++a) {
                            json_object* t = json_object_array_get_idx(v, a);
                            if (json_object_is_type(t, json_type_string)) s.attributes.push_back(json_object_get_string(t));
                            else Error(p + ".attributes[" + std::to_string(a) + "]", "expected a text");
                        }
                }
                if (json_object* v = Member(o, "extended")) Extended(v, p + ".extended", s);
                if (json_object* v = Member(o, "patch")) Pairs(v, p + ".patch", s.entryPatches);
            }
            // Pushed even when its keys were rejected. With a list that starts empty, this keeps a
            // shader's number equal to its place in the array, and the paths in messages from
            // BuildShaderChunk match the description.
            m_game.shaders.push_back(std::move(s));
        }
    }

private:
    // Accepts both signed and unsigned spellings of a 32-bit word: -1 and 4294967295 both give
    // 0xFFFFFFFF. On failure out is not touched, so callers can load it with a default first.
    bool Word(json_object* v, const std::string& p, uint32_t& out)
    {
        auto i = AsInt(v, p);
        if (!i) return false;
        if (*i < INT32_MIN || *i > 0xFFFFFFFFll) {
            Error(p, "does not fit 32 bits");
            return false;
        }
        out = static_cast<uint32_t>(*i);
        return true;
    }

    void WordOf(json_object* o, const std::string& p, const char* key, uint32_t& out)
    {
        if (json_object* v = Member(o, key)) Word(v, p + "." + key, out);
    }

    // [[offset, word], ...]
    void Pairs(json_object* v, const std::string& p, std::vector<std::pair<uint32_t, uint32_t>>& out)
    {
        if (!json_object_is_type(v, json_type_array)) {
            Error(p, "expected an array of [offset, word] pairs");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(v); ++k) {
            json_object* e = json_object_array_get_idx(v, k);
            const std::string ep = p + "[" + std::to_string(k) + "]";
            if (!json_object_is_type(e, json_type_array) || json_object_array_length(e) != 2) {
                Error(ep, "expected [offset, word]");
                continue;
            }
            uint32_t a = 0, b = 0;
            // A pair is added only if both numbers are good. The second is not looked at when the
            // first fails, so a bad pair reports the first problem only.
            if (Word(json_object_array_get_idx(e, 0), ep, a) && Word(json_object_array_get_idx(e, 1), ep, b))
                out.emplace_back(a, b);
        }
    }

    void Extended(json_object* v, const std::string& p, GameShader& s)
    {
        if (!Keys(v, p, {"version", "targets"})) return;
        // Giving "targets" without "version" means version 1, the lowest at which BuildShaderChunk
        // writes the targets.
        uint32_t version = 1;
        WordOf(v, p, "version", version);
        s.extendedVersion = version;
        if (json_object* t = Member(v, "targets")) {
            // Eight is the number of words copied from furtherTargets into the entry. A shorter
            // list sets the first ones and leaves the rest at their defaults.
            if (!json_object_is_type(t, json_type_array) || json_object_array_length(t) > 8) {
                Error(p + ".targets", "expected up to eight words");
                return;
            }
            for (size_t k = 0; k < json_object_array_length(t); ++k)
                Word(json_object_array_get_idx(t, k), p + ".targets[" + std::to_string(k) + "]", s.furtherTargets[k]);
        }
    }

    // Maps x, y, z and w to bits 0 to 3, so "xyw" gives 1 + 2 + 8 = 11. Order and repeats make no
    // difference, and an empty text gives 0.
    static bool Mask(const std::string& text, uint8_t& out)
    {
        out = 0;
        for (char c : text) {
            int i = c == 'x' ? 0 : c == 'y' ? 1 : c == 'z' ? 2 : c == 'w' ? 3 : -1;
            if (i < 0) return false;
            out |= uint8_t(1u << i);
        }
        return true;
    }

    // Takes a mask as component letters or as a number. Without the key out keeps its value, which
    // Signature uses to supply a default.
    void MaskOf(json_object* o, const std::string& p, const char* key, uint8_t& out)
    {
        json_object* v = Member(o, key);
        if (!v) return;
        if (json_object_is_type(v, json_type_string)) {
            if (!Mask(json_object_get_string(v), out)) Error(p + "." + key, "expected components of \"xyzw\"");
        } else {
            uint32_t w = 0;
            if (Word(v, p + "." + key, w)) {
                if (w > 0xFF) Error(p + "." + key, "does not fit a byte");
                out = uint8_t(w);
            }
        }
    }

    void Signature(json_object* v, const std::string& p, std::vector<qvshader::SignatureElement>& out)
    {
        if (!json_object_is_type(v, json_type_array)) {
            Error(p, "expected an array");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(v); ++k) {
            json_object* e = json_object_array_get_idx(v, k);
            const std::string ep = p + "[" + std::to_string(k) + "]";
            if (!Keys(e, ep, {"semantic", "index", "register", "mask", "readMask", "systemValue", "componentType"}))
                continue;
            qvshader::SignatureElement el;
            Text(e, ep, "semantic", el.semantic);
            WordOf(e, ep, "index", el.index);
            WordOf(e, ep, "register", el.reg);
            MaskOf(e, ep, "mask", el.mask);
            // The read mask follows the declared mask unless "readMask" is given. This copy has to
            // stay between the two MaskOf calls: earlier it would miss "mask", later it would
            // overwrite "readMask".
            el.rwMask = el.mask;
            MaskOf(e, ep, "readMask", el.rwMask);
            if (json_object* s = Member(e, "systemValue")) {
                if (json_object_is_type(s, json_type_string) && strcmp(json_object_get_string(s), "position") == 0)
                    el.systemValue = 1;
                else
                    Word(s, ep + ".systemValue", el.systemValue);
            }
            WordOf(e, ep, "componentType", el.componentType);
            out.push_back(std::move(el));
        }
    }

    // Reads constant buffers with their variables. A buffer or variable whose keys are rejected is
    // left out of the list, unlike a shader, which keeps its place.
    void Buffers(json_object* v, const std::string& p, std::vector<qvshader::ConstantBuffer>& out)
    {
        if (!json_object_is_type(v, json_type_array)) {
            Error(p, "expected an array");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(v); ++k) {
            json_object* e = json_object_array_get_idx(v, k);
            const std::string ep = p + "[" + std::to_string(k) + "]";
            if (!Keys(e, ep, {"name", "slot", "size", "variables"})) continue;
            qvshader::ConstantBuffer cb;
            Text(e, ep, "name", cb.name);
            WordOf(e, ep, "slot", cb.slot);
            WordOf(e, ep, "size", cb.size);
            if (json_object* vars = Member(e, "variables")) {
                if (!json_object_is_type(vars, json_type_array)) {
                    Error(ep + ".variables", "expected an array");
                } else {
                    for (size_t j = 0; j < json_object_array_length(vars); ++j) {
                        json_object* x = json_object_array_get_idx(vars, j);
                        const std::string xp = ep + ".variables[" + std::to_string(j) + "]";
                        if (!Keys(x, xp, {"name", "offset", "size", "typeCode", "columns", "rows", "elements"}))
                            continue;
                        qvshader::Variable var;
                        Text(x, xp, "name", var.name);
                        WordOf(x, xp, "offset", var.offset);
                        WordOf(x, xp, "typeCode", var.typeCode);
                        WordOf(x, xp, "columns", var.columns);
                        WordOf(x, xp, "rows", var.rows);
                        WordOf(x, xp, "elements", var.elements);
                        // Default size: the packed size of the declared shape.
                        uint32_t count = var.elements ? var.elements : 1;
                        // Elements start 16 bytes apart and the last is not padded: three columns,
                        // one row and four elements give 3 * 16 + 12 = 60 bytes.
                        var.size = (count - 1) * 16 * (var.rows ? var.rows : 1) + 4 * var.columns * (var.rows ? var.rows : 1);
                        // With several rows, each row takes a full 16 bytes, including the last
                        // one: four rows and two elements give 2 * 16 * 4 = 128 bytes.
                        if (var.rows > 1) var.size = count * 16 * var.rows;
                        // Read last so that an explicit "size" replaces the computed one.
                        WordOf(x, xp, "size", var.size);
                        cb.variables.push_back(std::move(var));
                    }
                }
            }
            out.push_back(std::move(cb));
        }
    }

    // Reads one stage from either its error text or its description object. With neither key
    // present, out keeps its defaults. The kind chosen here decides which branch BuildShaderStage
    // takes.
    void Stage(json_object* o, const std::string& p, const char* key, const char* errorKey, qvshader::Stage stage,
               ShaderStageSpec& out)
    {
        json_object* v = Member(o, key);
        json_object* err = Member(o, errorKey);
        if (v && err) {
            Error(p, std::string("give \"") + key + "\" or \"" + errorKey + "\", not both");
            return;
        }
        if (err) {
            if (!json_object_is_type(err, json_type_string)) {
                Error(p + "." + errorKey, "expected a text");
                return;
            }
            out.kind = ShaderStageSpec::Kind::ErrorText;
            out.errorText = json_object_get_string(err);
            return;
        }
        if (!v) return;
        const std::string sp = p + "." + key;
        if (!Keys(v, sp, {"program", "hex", "blockHex", "inputs", "outputs", "buffers", "samplers",
                          "patchBytecode", "badChecksum", "patchBlock", "truncate"}))
            return;
        out.desc.stage = stage;
        json_object* program = Member(v, "program");
        json_object* hex = Member(v, "hex");
        json_object* block = Member(v, "blockHex");
        // Each comparison counts as 0 or 1, so the sum is the number of sources given. Both none
        // and more than one are refused.
        if ((program != nullptr) + (hex != nullptr) + (block != nullptr) != 1) {
            Error(sp, "give exactly one of \"program\", \"hex\" and \"blockHex\"");
            return;
        }
        if (program) {
            out.kind = ShaderStageSpec::Kind::Program;
            if (json_object_is_type(program, json_type_string)) {
                out.program = json_object_get_string(program);
            } else if (json_object_is_type(program, json_type_array)) {
                for (size_t l = 0; l < json_object_array_length(program); ++l) {
                    json_object* line = json_object_array_get_idx(program, l);
                    if (!json_object_is_type(line, json_type_string)) {
                        Error(sp + ".program", "expected lines of text");
                        continue;
                    }
                    out.program += json_object_get_string(line);
                    // Each array element becomes a line of its own; without the break, the end of
                    // one line would run into the start of the next.
                    out.program += '\n';
                }
            } else {
                Error(sp + ".program", "expected a text or an array of lines");
            }
        } else {
            // Both hex forms fill out.bytes. The kind alone tells BuildShaderStage whether to wrap
            // them in a stage block or take them as the block itself.
            out.kind = hex ? ShaderStageSpec::Kind::Bytecode : ShaderStageSpec::Kind::Block;
            json_object* h = hex ? hex : block;
            const std::string hp = sp + (hex ? ".hex" : ".blockHex");
            if (!json_object_is_type(h, json_type_string)) Error(hp, "expected a text");
            else HexBytes(json_object_get_string(h), hp, out.bytes);
        }
        if (json_object* s = Member(v, "inputs")) Signature(s, sp + ".inputs", out.desc.inputs);
        if (json_object* s = Member(v, "outputs")) Signature(s, sp + ".outputs", out.desc.outputs);
        if (json_object* s = Member(v, "buffers")) Buffers(s, sp + ".buffers", out.desc.buffers);
        if (json_object* s = Member(v, "samplers")) {
            if (!json_object_is_type(s, json_type_array)) {
                Error(sp + ".samplers", "expected an array");
            } else {
                for (size_t k = 0; k < json_object_array_length(s); ++k) {
                    json_object* e = json_object_array_get_idx(s, k);
                    const std::string ep = sp + ".samplers[" + std::to_string(k) + "]";
                    if (!Keys(e, ep, {"name", "slot"})) continue;
                    qvshader::Sampler smp;
                    Text(e, ep, "name", smp.name);
                    WordOf(e, ep, "slot", smp.slot);
                    out.desc.samplers.push_back(std::move(smp));
                }
            }
        }
        if (json_object* s = Member(v, "patchBytecode")) Pairs(s, sp + ".patchBytecode", out.bytecodePatches);
        Bool(v, sp, "badChecksum", out.badChecksum);
        if (json_object* s = Member(v, "patchBlock")) Pairs(s, sp + ".patchBlock", out.blockPatches);
        if (json_object* s = Member(v, "truncate")) {
            uint32_t keep = 0;
            // Set only after a successful read, so a bad value leaves truncation off instead of
            // cutting the block to zero bytes.
            if (Word(s, sp + ".truncate", keep)) out.truncate = keep;
        }
        // The tables and bytecode changes are used only on the path that builds a block from code,
        // so they would be silently ignored here. "patchBlock" and "truncate" remain allowed
        // because they act on the finished block.
        if (out.kind == ShaderStageSpec::Kind::Block && (Member(v, "inputs") || Member(v, "outputs") ||
                                                         Member(v, "buffers") || Member(v, "samplers") ||
                                                         Member(v, "patchBytecode") || Member(v, "badChecksum")))
            Error(sp, "a whole block given as \"blockHex\" takes no tables or bytecode changes");
    }

    // Appends the bytes written as pairs of hexadecimal digits. White space is dropped before
    // pairing, so "4 4" reads as the single byte 0x44. An odd count is refused before any byte is
    // added, while a bad pair stops the reading with the earlier bytes already in out.
    void HexBytes(const std::string& text, const std::string& p, std::vector<uint8_t>& out)
    {
        std::string digits;
        for (char c : text)
            if (!isspace(static_cast<unsigned char>(c))) digits += c;
        if (digits.size() % 2) {
            Error(p, "odd number of hexadecimal digits");
            return;
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            char* end = nullptr;
            std::string pair = digits.substr(i, 2);
            long b = strtol(pair.c_str(), &end, 16);
            // The end check catches a bad second character, as in "4g" or "0x". The first
            // character is tested separately because strtol accepts a sign, and "-1" would
            // otherwise pass as a number.
            if (*end != 0 || !isxdigit(static_cast<unsigned char>(pair[0]))) {
                Error(p, "bad hexadecimal digits \"" + pair + "\"");
                return;
            }
            out.push_back(uint8_t(b));
        }
    }

    GameWriter& m_game;
};

} // namespace

// Adds to game.shaders without clearing it. There is no return value, so a caller learns of
// problems from the errors list.
void LoadShadersJson(json_object* shaders, const std::string& fileName, GameWriter& game,
                     std::vector<std::string>& errors)
{
    ShadersReader(fileName, game, errors).Read(shaders);
}

} // namespace qvgame
