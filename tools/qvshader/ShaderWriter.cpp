/*
 * Turns shader assembly text and a description of its resources into a DXBC container, and packs
 * that container with lookup tables into a stage block. AssembleProgram strips comments and passes
 * each line to AssembleLine, which encodes operands through ParseOperand and appends token words.
 * BuildContainer wraps those words with the resource and signature chunks and stamps the checksum
 * last. The byte builders share one method: records are written with zero placeholders, and
 * offsets are patched once the target's position is known.
 */
#include "tools/qvshader/ShaderWriter.h"

#include "tools/qvshader/ContainerChecksum.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace qvshader {
namespace {

// ---- program tokens ----

enum Opcode : uint32_t {
    // Opcode numbers of the Direct3D shader token format; emit puts them in the low bits of an
    // instruction's first word.
    kOpAdd = 0, kOpDp3 = 16, kOpDp4 = 17, kOpMad = 50, kOpMov = 54, kOpMul = 56, kOpRet = 62,
    kOpSample = 69, kOpDclResource = 88, kOpDclConstantBuffer = 89, kOpDclSampler = 90,
    kOpDclInput = 95, kOpDclInputPs = 98, kOpDclInputPsSiv = 100, kOpDclOutput = 101,
    kOpDclOutputSiv = 103, kOpDclTemps = 104, kOpDclGlobalFlags = 106,
};

enum OperandType : uint32_t {
    // Operand type numbers of the same format; they start at bit 12 of an operand token.
    kOperandTemp = 0, kOperandInput = 1, kOperandOutput = 2, kOperandImmediate32 = 4,
    kOperandSampler = 6, kOperandResource = 7, kOperandConstantBuffer = 8,
};

struct Operand {
    // The operand's words in stream order: its token, an optional modifier, then the register
    // indices or immediate values.
    std::vector<uint32_t> words;
};

std::string Trim(const std::string& s)
{
    // Carriage returns count as blanks, so sources with CRLF line ends parse the same.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string Lower(std::string s)
{
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // signed char can hold.
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits at commas outside parentheses and brackets.
std::vector<std::string> SplitOperands(const std::string& s)
{
    std::vector<std::string> out;
    int depth = 0;
    std::string cur;
    for (char c : s) {
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(Trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Empty text gives no operands, but a trailing comma gives an empty last one: "r0," yields
    // "r0" and "". Callers then fail on the count or on the empty operand.
    if (!Trim(cur).empty() || !out.empty()) out.push_back(Trim(cur));
    return out;
}

bool ParseUInt(const std::string& s, uint32_t* out)
{
    // strtoull would read an empty string as 0, so "r" without a number has to be refused here.
    if (s.empty()) return false;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x and leading-zero octal, so "010" is 8.
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    // The whole string must be consumed, and values above 32 bits are refused instead of cut off.
    if (*end != 0 || v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    return true;
}

// Colour letters are aliases of the position letters, and the two sets may be mixed in one suffix.
int ComponentIndex(char c)
{
    switch (c) {
    case 'x': case 'r': return 0;
    case 'y': case 'g': return 1;
    case 'z': case 'b': return 2;
    case 'w': case 'a': return 3;
    default: return -1;
    }
}

// Parses one immediate value: with a '.' or an exponent a float, else a
// 32-bit integer (0x for raw bits).
bool ParseImmediate(const std::string& text, uint32_t* out)
{
    std::string s = Trim(text);
    if (s.empty()) return false;
    // Hex digits can include an 'e', hence the prefix tests: "1e3" is a float, "0x1e" the integer
    // 30. A plain "1" stays the integer 1, so a float one has to be written "1.0".
    bool isFloat = s.find('.') != std::string::npos ||
                   (s.find_first_of("eE") != std::string::npos && s.rfind("0x", 0) != 0 && s.rfind("-0x", 0) != 0) ||
                   s == "inf" || s == "-inf";
    char* end = nullptr;
    if (isFloat) {
        float f = strtof(s.c_str(), &end);
        if (*end != 0) return false;
        memcpy(out, &f, 4);
        return true;
    }
    long long v = strtoll(s.c_str(), &end, 0);
    // The range joins signed and unsigned 32-bit values: -1 and 0xFFFFFFFF are both accepted and
    // store the same word.
    if (*end != 0 || v < -2147483648LL || v > 0xFFFFFFFFLL) return false;
    *out = uint32_t(v);
    return true;
}

// The role of an operand decides whether negation and immediates are allowed and whether its
// components form a write mask or a swizzle.
enum class Use { Dest, Source, Declaration };

// reg[.components] with an optional leading '-' (sources).
bool ParseOperand(const std::string& textIn, Use use, Operand* out, std::string* error)
{
    std::string text = Trim(textIn);
    bool negate = false;
    if (!text.empty() && text[0] == '-') {
        negate = true;
        text = Trim(text.substr(1));
    }
    if (negate && use != Use::Source) {
        *error = "negation on a destination";
        return false;
    }
    std::string lower = Lower(text);
    // Immediates are handled before the register letters, as they carry values instead of an
    // index.
    if (lower.rfind("l(", 0) == 0) {
        if (use != Use::Source || negate || lower.back() != ')') {
            *error = "bad immediate operand '" + text + "'";
            return false;
        }
        // Cuts off "l(" and the closing parenthesis, three characters in all. "l()" gives no parts
        // and fails the count check.
        std::vector<std::string> parts = SplitOperands(text.substr(2, text.size() - 3));
        if (parts.size() != 1 && parts.size() != 4) {
            *error = "an immediate has 1 or 4 values";
            return false;
        }
        // The low bits hold the component count code, 1 for one value and 2 for four, so the token
        // is 0x4001 or 0x4002.
        uint32_t token = (parts.size() == 1 ? 1u : 2u) | kOperandImmediate32 << 12;
        out->words.push_back(token);
        for (const std::string& p : parts) {
            uint32_t v;
            if (!ParseImmediate(p, &v)) {
                *error = "bad immediate value '" + p + "'";
                return false;
            }
            out->words.push_back(v);
        }
        return true;
    }

    std::string components;
    size_t dot = lower.rfind('.');
    size_t bracket = lower.rfind(']');
    // Only a dot behind the last bracket starts a component suffix: "cb0[1].xy" splits into
    // "cb0[1]" and "xy". A dot inside the brackets stays there and fails the number parse later.
    if (dot != std::string::npos && (bracket == std::string::npos || dot > bracket)) {
        components = lower.substr(dot + 1);
        lower = lower.substr(0, dot);
    }
    uint32_t type;
    size_t prefix;
    // An empty operand also ends in the error branch below, since reading index 0 of an empty
    // string yields the null character.
    if (lower.rfind("cb", 0) == 0) { type = kOperandConstantBuffer; prefix = 2; }
    else if (lower[0] == 'r') { type = kOperandTemp; prefix = 1; }
    else if (lower[0] == 'v') { type = kOperandInput; prefix = 1; }
    else if (lower[0] == 'o') { type = kOperandOutput; prefix = 1; }
    else if (lower[0] == 't') { type = kOperandResource; prefix = 1; }
    else if (lower[0] == 's') { type = kOperandSampler; prefix = 1; }
    else {
        *error = "unknown register '" + text + "'";
        return false;
    }
    std::string rest = lower.substr(prefix);
    std::string index0 = rest, index1;
    bool twoD = false;
    size_t open = rest.find('[');
    if (open != std::string::npos) {
        // With a '[' present the text must end in ']', so the cut below can rely on both brackets.
        if (rest.back() != ']') {
            *error = "bad index in '" + text + "'";
            return false;
        }
        index0 = rest.substr(0, open);
        index1 = rest.substr(open + 1, rest.size() - open - 2);
        twoD = true;
    }
    uint32_t i0 = 0, i1 = 0;
    if (!ParseUInt(index0, &i0) || (twoD && !ParseUInt(index1, &i1))) {
        *error = "bad register number in '" + text + "'";
        return false;
    }
    // The other register types may be written with one index or two.
    if (type == kOperandConstantBuffer && !twoD) {
        *error = "a constant buffer operand needs an index: cbN[M]";
        return false;
    }

    // The type goes to bit 12 and the number of indices to bit 20: r0 starts as 0x00100000 and
    // cb0[1] as 0x00208000.
    uint32_t token = type << 12 | (twoD ? 2u : 1u) << 20;
    // These operands keep a component count of zero, so the token needs no further bits. A sampler
    // takes this path as an instruction's source too.
    if (type == kOperandSampler || (use == Use::Declaration && type == kOperandResource)) {
        if (!components.empty()) {
            *error = "a declared sampler or texture has no components";
            return false;
        }
    } else if (use == Use::Dest || (use == Use::Declaration && type != kOperandConstantBuffer)) {
        uint32_t mask = 0;
        // A destination without a suffix writes all four components.
        if (components.empty()) mask = 0xF;
        for (char c : components) {
            int idx = ComponentIndex(c);
            // A repeated component is refused, but the order is free: ".yx" gives the same mask as
            // ".xy".
            if (idx < 0 || (mask >> idx) & 1u) {
                *error = "bad write mask '." + components + "'";
                return false;
            }
            mask |= 1u << idx;
        }
        // The 2 means four components, and the mask sits in bits 4 to 7: r0.xy becomes 0x00100032.
        token |= 2u | mask << 4;
    } else {
        // Sources and constant buffer declarations come here; without a suffix they get the
        // identity swizzle.
        if (components.empty()) components = "xyzw";
        if (components.size() > 4) {
            *error = "bad swizzle '." + components + "'";
            return false;
        }
        int idx[4];
        for (size_t i = 0; i < components.size(); ++i) {
            idx[i] = ComponentIndex(components[i]);
            if (idx[i] < 0) {
                *error = "bad swizzle '." + components + "'";
                return false;
            }
        }
        // A single component on a source uses the select-one form: ".y" adds 2 | 8 | 16 = 0x1A. In
        // a declaration it stays a swizzle.
        if (components.size() == 1 && use == Use::Source) {
            token |= 2u | 2u << 2 | uint32_t(idx[0]) << 4;   // select one
        } else {
            // Short swizzles repeat their last component: ".xy" is read as xyyy, packed two bits
            // each into 0x54.
            for (size_t i = components.size(); i < 4; ++i) idx[i] = idx[components.size() - 1];
            uint32_t sw = uint32_t(idx[0]) | uint32_t(idx[1]) << 2 | uint32_t(idx[2]) << 4 | uint32_t(idx[3]) << 6;
            token |= 2u | 1u << 2 | sw << 4;
        }
    }
    // Bit 31 announces the modifier word, which has to come directly after the token and before
    // the indices.
    if (negate) token |= 0x80000000u;
    out->words.push_back(token);
    if (negate) out->words.push_back(1u | 1u << 6);   // modifier: negate
    out->words.push_back(i0);
    if (twoD) out->words.push_back(i1);
    return true;
}

// Reads the words in [from, to) as flags, so their order does not matter. `ok` is set on each
// path, and the returned mode counts only when it is true.
uint32_t InterpolationMode(const std::vector<std::string>& words, size_t from, size_t to, bool* ok)
{
    bool linear = false, constant = false, noperspective = false, centroid = false, sample = false;
    for (size_t i = from; i < to; ++i) {
        const std::string& w = words[i];
        if (w == "linear") linear = true;
        else if (w == "constant") constant = true;
        else if (w == "noperspective") noperspective = true;
        else if (w == "centroid") centroid = true;
        else if (w == "sample") sample = true;
        else { *ok = false; return 0; }
    }
    *ok = true;
    // "constant" wins over the other words given with it.
    if (constant) return 1;
    // "centroid" or "sample" alone is not a mode, and neither is an empty range; a pixel input
    // must name its interpolation.
    if (!linear && !noperspective) { *ok = false; return 0; }
    // "sample" takes precedence over "centroid", here and below: "noperspective centroid" is 5,
    // and adding "sample" makes it 7.
    if (noperspective) return sample ? 7 : centroid ? 5 : 4;
    return sample ? 6 : centroid ? 3 : 2;
}

bool SystemValueName(const std::string& s, uint32_t* out)
{
    static const std::map<std::string, uint32_t> names = {
        {"position", 1}, {"clip_distance", 2}, {"cull_distance", 3}, {"render_target_array_index", 4},
        {"viewport_array_index", 5}, {"vertex_id", 6}, {"primitive_id", 7}, {"instance_id", 8},
        {"is_front_face", 9}, {"sample_index", 10},
    };
    auto it = names.find(Lower(Trim(s)));
    if (it != names.end()) {
        *out = it->second;
        return true;
    }
    // A number is accepted in place of a name, which also reaches values outside the table.
    return ParseUInt(Trim(s), out);
}

// Appends the words of one line to `out`. A failing line can leave words behind, as .word pushes
// while it reads; AssembleProgram then drops the whole buffer.
bool AssembleLine(const std::string& line, std::vector<uint32_t>& out, std::string* error)
{
    std::string text = Trim(line);
    size_t sp = text.find_first_of(" \t");
    std::string mnemonic = Lower(sp == std::string::npos ? text : text.substr(0, sp));
    std::string rest = sp == std::string::npos ? std::string() : Trim(text.substr(sp));

    // Raw words get no instruction token or length in front, so the source has to supply complete
    // tokens itself.
    if (mnemonic == ".word") {
        std::istringstream in(rest);
        std::string w;
        bool any = false;
        while (in >> w) {
            uint32_t v;
            if (!ParseUInt(w, &v)) {
                *error = "bad word '" + w + "'";
                return false;
            }
            out.push_back(v);
            any = true;
        }
        if (!any) *error = ".word needs a value";
        return any;
    }
    if (mnemonic == "vs_5_0" || mnemonic == "ps_5_0") return true;   // the stage comes from the description

    // Appends one instruction and returns true, so that callers can end with it. The operands must
    // be parsed before the call, because the first word holds the total length.
    auto emit = [&](uint32_t opcode, uint32_t controls, const std::vector<Operand>& ops,
                    const std::vector<uint32_t>& extra) {
        uint32_t length = 1;
        for (const Operand& o : ops) length += uint32_t(o.words.size());
        length += uint32_t(extra.size());
        // The length counts this word too: "mov r0, r1" has two words per operand, so it is 5 long
        // and starts with 0x05000036.
        out.push_back(opcode | controls << 11 | length << 24);
        for (const Operand& o : ops) out.insert(out.end(), o.words.begin(), o.words.end());
        out.insert(out.end(), extra.begin(), extra.end());
        return true;
    };

    if (mnemonic == "ret") return emit(kOpRet, 0, {}, {});
    // The flags travel in the control bits, with no word of their own: refactoringAllowed alone
    // gives 0x0100086A. Only the mnemonic was lowered, so flag names must match in case.
    if (mnemonic == "dcl_globalflags") {
        uint32_t flags = 0;
        for (const std::string& f : SplitOperands(rest)) {
            if (f == "refactoringAllowed") flags |= 1;
            else if (f == "enableDoublePrecisionFloatOps") flags |= 2;
            else if (f == "forceEarlyDepthStencil") flags |= 4;
            else {
                *error = "unknown global flag '" + f + "'";
                return false;
            }
        }
        return emit(kOpDclGlobalFlags, flags, {}, {});
    }
    if (mnemonic == "dcl_temps") {
        uint32_t n;
        if (!ParseUInt(rest, &n)) {
            *error = "dcl_temps needs a count";
            return false;
        }
        // The count follows as a bare word without an operand token: "dcl_temps 2" becomes
        // 0x02000068, 2.
        return emit(kOpDclTemps, 0, {}, {n});
    }

    std::vector<std::string> args = SplitOperands(rest);
    // The bracketed number is the declared size here, not an element, yet it is encoded as an
    // ordinary second index: "cb0[4]" becomes 0x00208E46, 0, 4.
    if (mnemonic == "dcl_constantbuffer") {
        if (args.empty() || args.size() > 2) {
            *error = "dcl_constantbuffer cbN[size][, immediateIndexed|dynamicIndexed]";
            return false;
        }
        // Immediate indexing is the default when no access pattern is given.
        uint32_t access = 0;
        if (args.size() == 2) {
            if (args[1] == "dynamicIndexed") access = 1;
            else if (args[1] != "immediateIndexed") {
                *error = "unknown access pattern '" + args[1] + "'";
                return false;
            }
        }
        Operand op;
        if (!ParseOperand(args[0], Use::Declaration, &op, error)) return false;
        return emit(kOpDclConstantBuffer, access, {op}, {});
    }
    if (mnemonic == "dcl_sampler") {
        // Mode 0 is the default mode, whether it is left out or written as mode_default.
        uint32_t mode = 0;
        if (args.size() == 2) {
            if (args[1] == "mode_comparison") mode = 1;
            else if (args[1] == "mode_mono") mode = 2;
            else if (args[1] != "mode_default") {
                *error = "unknown sampler mode '" + args[1] + "'";
                return false;
            }
        } else if (args.size() != 1) {
            *error = "dcl_sampler sN[, mode]";
            return false;
        }
        Operand op;
        if (!ParseOperand(args[0], Use::Declaration, &op, error)) return false;
        return emit(kOpDclSampler, mode, {op}, {});
    }
    if (mnemonic == "dcl_resource_texture2d") {
        // "(float,float,float,float) tN"
        size_t close = rest.find(')');
        // The commas inside the parentheses belong to the types, so this declaration is cut at ')'
        // and does not use `args`.
        if (rest.empty() || rest[0] != '(' || close == std::string::npos) {
            *error = "dcl_resource_texture2d (float,float,float,float) tN";
            return false;
        }
        std::vector<std::string> types = SplitOperands(rest.substr(1, close - 1));
        if (types.size() != 4) {
            *error = "four return types expected";
            return false;
        }
        uint32_t ret = 0;
        static const std::map<std::string, uint32_t> codes = {
            {"unorm", 1}, {"snorm", 2}, {"sint", 3}, {"uint", 4}, {"float", 5}};
        for (size_t i = 0; i < 4; ++i) {
            auto it = codes.find(types[i]);
            if (it == codes.end()) {
                *error = "unknown return type '" + types[i] + "'";
                return false;
            }
            // Each component's type takes four bits, x lowest: four floats give 0x5555.
            ret |= it->second << (4 * i);
        }
        Operand op;
        if (!ParseOperand(rest.substr(close + 1), Use::Declaration, &op, error)) return false;
        // Control value 3 is the 2D texture dimension, so with its four words the declaration
        // starts with 0x04001858.
        return emit(kOpDclResource, 3, {op}, {ret});
    }
    if (mnemonic == "dcl_input" || mnemonic == "dcl_output" || mnemonic == "dcl_output_siv" ||
        mnemonic == "dcl_input_ps" || mnemonic == "dcl_input_ps_siv") {
        // Interpolation words (pixel inputs) come before the register.
        std::vector<std::string> words;
        // Words before the first comma are separated by blanks: "linear v1.xy" arrives as one
        // argument.
        std::string head = args.empty() ? std::string() : args[0];
        std::istringstream in(head);
        for (std::string w; in >> w;) words.push_back(w);
        if (words.empty()) {
            *error = mnemonic + " needs a register";
            return false;
        }
        bool siv = mnemonic.find("_siv") != std::string::npos;
        // The _siv forms need a system value name after the comma; the others must not have a
        // second argument.
        if (args.size() != (siv ? 2u : 1u)) {
            *error = siv ? mnemonic + " register, name" : mnemonic + " takes one register";
            return false;
        }
        uint32_t controls = 0;
        bool ps = mnemonic.rfind("dcl_input_ps", 0) == 0;
        if (ps) {
            bool ok;
            // The last word is the register and those before it are the mode. `words` is not empty
            // here, so the subtraction cannot wrap.
            controls = InterpolationMode(words, 0, words.size() - 1, &ok);
            if (!ok) {
                *error = "bad interpolation mode";
                return false;
            }
        } else if (words.size() != 1) {
            *error = "unexpected words before the register";
            return false;
        }
        Operand op;
        if (!ParseOperand(words.back(), Use::Declaration, &op, error)) return false;
        std::vector<uint32_t> extra;
        if (siv) {
            uint32_t name;
            if (!SystemValueName(args[1], &name)) {
                *error = "unknown system value '" + args[1] + "'";
                return false;
            }
            // The system value follows the register as a plain word: "dcl_output_siv o0.xyzw,
            // position" ends in 1.
            extra.push_back(name);
        }
        // The enclosing condition admits just five mnemonics, so the final branch can only be
        // dcl_input_ps_siv.
        uint32_t opcode = mnemonic == "dcl_input" ? kOpDclInput
                        : mnemonic == "dcl_output" ? kOpDclOutput
                        : mnemonic == "dcl_output_siv" ? kOpDclOutputSiv
                        : mnemonic == "dcl_input_ps" ? kOpDclInputPs : kOpDclInputPsSiv;
        return emit(opcode, controls, {op}, extra);
    }

    bool saturate = false;
    std::string base = mnemonic;
    // The length test keeps the compare position in range and leaves a bare "_sat" to fail as an
    // unknown instruction.
    if (base.size() > 4 && base.compare(base.size() - 4, 4, "_sat") == 0) {
        saturate = true;
        base.resize(base.size() - 4);
    }
    // `sources` leaves out the destination, which is why the count check below adds one.
    struct Arith { uint32_t opcode; size_t sources; };
    static const std::map<std::string, Arith> arith = {
        {"mov", {kOpMov, 1}}, {"mul", {kOpMul, 2}}, {"add", {kOpAdd, 2}}, {"mad", {kOpMad, 3}},
        {"dp3", {kOpDp3, 2}}, {"dp4", {kOpDp4, 2}}, {"sample", {kOpSample, 3}},
    };
    auto it = arith.find(base);
    if (it == arith.end()) {
        *error = "unknown instruction '" + mnemonic + "'";
        return false;
    }
    if (args.size() != it->second.sources + 1) {
        *error = base + " takes " + std::to_string(it->second.sources + 1) + " operands";
        return false;
    }
    std::vector<Operand> ops(args.size());
    if (!ParseOperand(args[0], Use::Dest, &ops[0], error)) return false;
    for (size_t i = 1; i < args.size(); ++i)
        if (!ParseOperand(args[i], Use::Source, &ops[i], error)) return false;
    // Control value 4 is the saturate flag; shifted by 11 it lands on bit 13.
    return emit(it->second.opcode, saturate ? 4u : 0u, ops, {});
}

// ---- byte building ----

struct Bytes {
    std::vector<uint8_t> b;
    size_t Size() const { return b.size(); }
    void U32(uint32_t v)
    {
        // Least significant byte first, whatever the host's byte order.
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    void U16(uint16_t v)
    {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
    void U8(uint8_t v) { b.push_back(v); }
    void SetU32(size_t at, uint32_t v)
    {
        // Overwrites four bytes that must exist already; it does not grow the buffer.
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    }
    void Str(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    void Align4()
    {
        while (b.size() % 4) b.push_back(0);
    }
};

// A string pool appended after fixed-size records: each record's name field
// is patched once the pool's place is known.
struct NamePatches {
    // Positions of the name fields, not pointers, since the buffer may move as it grows.
    std::vector<std::pair<size_t, std::string>> fields;
    void Add(size_t at, const std::string& name) { fields.emplace_back(at, name); }
    // Writes the names (shared when equal) at the end of `out`; offsets are
    // counted from `base`.
    void Write(Bytes& out, size_t base, bool emptyIsZero)
    {
        std::map<std::string, uint32_t> placed;
        for (auto& [at, name] : fields) {
            // With emptyIsZero an unnamed record keeps offset 0 and no string is written;
            // otherwise it points at a real empty string.
            if (emptyIsZero && name.empty()) {
                out.SetU32(at, 0);
                continue;
            }
            auto it = placed.find(name);
            if (it == placed.end()) {
                // The offset is taken before the text is appended, so it is where the name starts.
                // Later fields with an equal name reuse it.
                it = placed.emplace(name, uint32_t(out.Size() - base)).first;
                out.Str(name);
            }
            out.SetU32(at, it->second);
        }
    }
};

// Builds an 8-byte head, one 24-byte record per element, and the name pool. With two elements the
// pool starts at 8 + 48 = 56, and name offsets count from the start of this block.
std::vector<uint8_t> Signature(const std::vector<SignatureElement>& elements)
{
    Bytes s;
    s.U32(uint32_t(elements.size()));
    // Offset of the first record, directly behind the two head words.
    s.U32(8);
    NamePatches names;
    for (const SignatureElement& e : elements) {
        names.Add(s.Size(), e.semantic);
        s.U32(0);
        s.U32(e.index);
        s.U32(e.systemValue);
        s.U32(e.componentType);
        s.U32(e.reg);
        s.U8(e.mask);
        s.U8(e.rwMask);
        s.U16(0);
    }
    names.Write(s, 0, false);
    s.Align4();
    return s.b;
}

const char* TypeName(const Variable& v)
{
    static const char* vec[] = {"float", "float2", "float3", "float4"};
    static const char* mat[4][4] = {
        {"float1x1", "float1x2", "float1x3", "float1x4"}, {"float2x1", "float2x2", "float2x3", "float2x4"},
        {"float3x1", "float3x2", "float3x3", "float3x4"}, {"float4x1", "float4x2", "float4x3", "float4x4"}};
    // Counts outside 1 to 4 are treated as 1, which keeps the table lookups in range.
    uint32_t c = v.columns >= 1 && v.columns <= 4 ? v.columns : 1;
    uint32_t r = v.rows >= 1 && v.rows <= 4 ? v.rows : 1;
    // More than one row selects the matrix names: 3 rows and 4 columns give "float3x4", 1 row and
    // 4 columns "float4".
    return r > 1 ? mat[r - 1][c - 1] : vec[c - 1];
}

// Writes the head, bindings, buffer records, variable tables, type records and name pool in that
// order. Each later section's offset is patched into a field written earlier, so the fixed
// positions 4, 12 and 24 must follow any change to the head.
std::vector<uint8_t> ResourceDefinitions(const ShaderDesc& desc)
{
    Bytes r;
    r.U32(uint32_t(desc.buffers.size()));
    r.U32(0);   // patched: constant-buffer descriptions
    // Each sampler is bound twice, once as a sampler and once as a texture: 2 samplers and 1
    // buffer make 5 bindings. The three loops below must write exactly this many records.
    uint32_t bindings = uint32_t(desc.samplers.size() * 2 + desc.buffers.size());
    r.U32(bindings);
    r.U32(0);   // patched: bindings
    r.U8(0);
    r.U8(5);
    r.U16(desc.stage == Stage::Pixel ? 0xFFFF : 0xFFFE);
    r.U32(0);   // compile flags
    r.U32(0);   // patched: creator
    r.U32(0x31314452);   // "RD11"
    // The first five are the byte sizes of the head, buffer, binding, variable and type records as
    // written here; changing one of those layouts means changing its number.
    for (uint32_t v : {60u, 24u, 32u, 40u, 36u, 12u, 20u}) r.U32(v);

    NamePatches names;
    r.SetU32(12, uint32_t(r.Size()));
    for (const Sampler& s : desc.samplers) {   // sampler s<slot>
        names.Add(r.Size(), s.name);
        for (uint32_t v : {0u, 3u, 0u, 0u, 0u, s.slot, 1u, 0u}) r.U32(v);
    }
    // The texture shares the name and slot number of its sampler, so one Sampler entry describes
    // the pair.
    for (const Sampler& s : desc.samplers) {   // texture t<slot>: float4, 2D
        names.Add(r.Size(), s.name);
        for (uint32_t v : {0u, 2u, 5u, 4u, 0xFFFFFFFFu, s.slot, 1u, 0xCu}) r.U32(v);
    }
    for (const ConstantBuffer& cb : desc.buffers) {
        names.Add(r.Size(), cb.name);
        for (uint32_t v : {0u, 0u, 0u, 0u, 0u, cb.slot, 1u, 0u}) r.U32(v);
    }

    r.SetU32(4, uint32_t(r.Size()));
    // Variable tables come after the last buffer record, so each buffer's table field is
    // remembered until its table is placed.
    std::vector<size_t> varTableFields;
    for (const ConstantBuffer& cb : desc.buffers) {
        names.Add(r.Size(), cb.name);
        r.U32(0);
        r.U32(uint32_t(cb.variables.size()));
        varTableFields.push_back(r.Size());
        r.U32(0);
        r.U32(cb.size);
        r.U32(0);
        r.U32(0);
    }
    // The pointers refer into `desc`, which stays unchanged while this function runs.
    std::vector<std::pair<size_t, const Variable*>> typeFields;
    for (size_t i = 0; i < desc.buffers.size(); ++i) {
        r.SetU32(varTableFields[i], uint32_t(r.Size()));
        for (const Variable& v : desc.buffers[i].variables) {
            names.Add(r.Size(), v.name);
            r.U32(0);
            r.U32(v.offset);
            r.U32(v.size);
            r.U32(2);   // used
            typeFields.emplace_back(r.Size(), &v);
            // The first of these six words is the type offset, patched when the type record is
            // written.
            for (uint32_t w : {0u, 0u, 0xFFFFFFFFu, 0u, 0xFFFFFFFFu, 0u}) r.U32(w);
        }
    }
    // One type record is written per variable, even when two variables have the same type; only
    // the type names are shared.
    for (auto& [field, v] : typeFields) {
        r.SetU32(field, uint32_t(r.Size()));
        uint16_t cls = v->rows > 1 ? 3 : v->columns > 1 ? 1 : 0;   // matrix (column-major), vector, scalar
        r.U16(cls);
        r.U16(3);   // float
        r.U16(uint16_t(v->rows));
        r.U16(uint16_t(v->columns));
        r.U16(uint16_t(v->elements));
        r.U16(0);
        r.U32(0);
        for (int i = 0; i < 4; ++i) r.U32(0);
        names.Add(r.Size(), TypeName(*v));
        r.U32(0);
    }
    // Offset 24 is the creator field of the head; its text goes into the same pool as the other
    // names.
    names.Add(24, "Quorvalis shader writer");
    // The pool must come last, after the final name field has been recorded.
    names.Write(r, 0, false);
    r.Align4();
    return r.b;
}

} // namespace

// `tokens` is assigned only on success, so a failed call leaves the caller's vector as it was.
// `error` may be null.
bool AssembleProgram(Stage stage, const std::string& text, std::vector<uint32_t>* tokens, std::string* error)
{
    std::vector<uint32_t> out;
    // Version token: 0x50 is shader model 5.0, with the program type in the upper half. A pixel
    // shader gives 0x00000050, a vertex shader 0x00010050.
    out.push_back(0x50 | (stage == Stage::Pixel ? 0u : 1u) << 16);
    out.push_back(0);
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so messages give the line in the
        // source text.
        ++number;
        // npos is the largest value, so a marker that is missing loses against one that is
        // present.
        size_t cut = std::min(line.find("//"), line.find('#'));
        if (cut != std::string::npos) line.resize(cut);
        if (Trim(line).empty()) continue;
        std::string message;
        if (!AssembleLine(line, out, &message)) {
            if (error) *error = "line " + std::to_string(number) + ": " + message;
            return false;
        }
    }
    // The length is in words and includes the two head words: a lone "ret" gives 3.
    out[1] = uint32_t(out.size());
    *tokens = std::move(out);
    return true;
}

// Writes a 32-byte head, the table of chunk offsets, then the chunks. With four chunks the table
// takes 16 bytes and the first chunk starts at 48.
std::vector<uint8_t> BuildContainer(const ShaderDesc& desc, const std::vector<uint32_t>& tokens)
{
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> chunks;
    chunks.emplace_back(0x46454452, ResourceDefinitions(desc));   // RDEF
    chunks.emplace_back(0x4E475349, Signature(desc.inputs));      // ISGN
    chunks.emplace_back(0x4E47534F, Signature(desc.outputs));     // OSGN
    Bytes program;
    for (uint32_t t : tokens) program.U32(t);
    chunks.emplace_back(0x58454853, program.b);                    // SHEX

    Bytes c;
    c.U32(0x43425844);   // "DXBC"
    // Room for the checksum, which is stamped at the end.
    for (int i = 0; i < 4; ++i) c.U32(0);
    c.U32(1);
    c.U32(0);            // total size, patched
    c.U32(uint32_t(chunks.size()));
    size_t table = c.Size();
    for (size_t i = 0; i < chunks.size(); ++i) c.U32(0);
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Offsets count from the container's start and point at the chunk's tag, not at its data.
        c.SetU32(table + 4 * i, uint32_t(c.Size()));
        c.U32(chunks[i].first);
        c.U32(uint32_t(chunks[i].second.size()));
        c.b.insert(c.b.end(), chunks[i].second.begin(), chunks[i].second.end());
        c.Align4();
    }
    // The size must be in place before stamping, because the checksum covers it.
    c.SetU32(24, uint32_t(c.Size()));
    StampContainerChecksum(c.b.data(), c.Size());
    return c.b;
}

// To be called after bytes of a finished container were changed. A buffer under 20 bytes stays as
// it is, and no failure is reported.
void RestampContainer(std::vector<uint8_t>& container)
{
    StampContainerChecksum(container.data(), container.size());
}

// The head has 13 words: a zero, six counts and sizes, and six offsets at 28 to 48, so the first
// table starts at 52. An empty table keeps offset 0. The bytecode is copied unchanged behind the
// names.
std::vector<uint8_t> BuildStageBlock(const ShaderDesc& desc, const std::vector<uint8_t>& bytecode)
{
    size_t variables = 0;
    for (const ConstantBuffer& cb : desc.buffers) variables += cb.variables.size();
    Bytes b;
    b.U32(0);
    b.U32(uint32_t(desc.buffers.size()));
    b.U32(uint32_t(variables));
    b.U32(uint32_t(desc.samplers.size()));
    // This count and the offset at 40 stay 0; no table is written for them.
    b.U32(0);
    b.U32(uint32_t(desc.inputs.size()));
    b.U32(uint32_t(bytecode.size()));
    for (int i = 0; i < 6; ++i) b.U32(0);   // table and bytecode offsets, patched

    NamePatches names;
    if (!desc.buffers.empty()) {
        b.SetU32(28, uint32_t(b.Size()));
        for (const ConstantBuffer& cb : desc.buffers) {
            names.Add(b.Size(), cb.name);
            for (uint32_t v : {0u, cb.slot, 0u, 0u, cb.size}) b.U32(v);
        }
    }
    if (variables) {
        b.SetU32(32, uint32_t(b.Size()));
        // Variables of the buffers share one table. The second word is the buffer's position in
        // desc.buffers, not its slot, so the order must match the buffer table above.
        for (size_t i = 0; i < desc.buffers.size(); ++i)
            for (const Variable& v : desc.buffers[i].variables) {
                names.Add(b.Size(), v.name);
                for (uint32_t w : {0u, uint32_t(i), v.offset, v.size, v.typeCode, v.columns, v.rows, v.elements})
                    b.U32(w);
            }
    }
    if (!desc.samplers.empty()) {
        b.SetU32(36, uint32_t(b.Size()));
        for (const Sampler& s : desc.samplers) {
            names.Add(b.Size(), s.name);
            for (uint32_t v : {0u, s.slot, 0u}) b.U32(v);
        }
    }
    if (!desc.inputs.empty()) {
        b.SetU32(44, uint32_t(b.Size()));
        for (const SignatureElement& e : desc.inputs) {
            names.Add(b.Size(), e.semantic);
            for (uint32_t v : {0u, e.index, e.reg, e.systemValue, e.componentType}) b.U32(v);
        }
    }
    // Offset 0 can stand for "no name" because the head occupies that place.
    names.Write(b, 0, true);
    b.Align4();
    // Taken after the padding, so the bytecode starts at a multiple of four from the block's
    // start.
    b.SetU32(48, uint32_t(b.Size()));
    b.b.insert(b.b.end(), bytecode.begin(), bytecode.end());
    return b.b;
}

} // namespace qvshader
