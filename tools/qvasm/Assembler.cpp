/*
 * Turns assembly text into bytecode with its tables of strings, labels and fixups, and lists
 * bytecode as text again. Assemble creates one Assembler whose Run passes the lines in order to
 * Line and Instruction; both append to the same Assembly, and the current size of its code is the
 * offset that labels, branches and fixups record. Branches are emitted with an empty offset and
 * patched after the last line, when all labels are known. Errors are collected with their line
 * number and the next line is still tried. LoadSymbols fills a MapResolver before assembly, and
 * AssemblyNames gives the lister its names afterwards.
 */
#include "tools/qvasm/Assembler.h"

#include "vm/Opcodes.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

namespace qvasm {

// Looks the name up and, if assignUserSlots is set, gives an unknown name the next slot and
// remembers it, so later uses get the same one. With nextUserSlot at 200 the first new name gets
// 200 and the next 201. An empty result makes the assembler report an unknown variable.
std::optional<int32_t> MapResolver::ResolveVariable(const std::string& name)
{
    auto it = variables.find(name);
    if (it != variables.end()) return it->second;
    if (!assignUserSlots) return std::nullopt;
    const int32_t slot = nextUserSlot++;
    variables.emplace(name, slot);
    return slot;
}

// Unlike variables, an unknown function is not given an id; the empty result ends in an error at
// the call.
std::optional<int32_t> MapResolver::ResolveFunction(const std::string& name)
{
    auto it = functions.find(name);
    if (it != functions.end()) return it->second;
    return std::nullopt;
}

namespace {

// ---------------------------------------------------------------------------
// Lexical helpers
// ---------------------------------------------------------------------------

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
// Plain ASCII ranges, so the locale has no influence on what counts as a name.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

bool IsIdentifier(std::string_view s)
{
    if (s.empty() || !IsIdentStart(s[0])) return false;
    for (char c : s)
        if (!IsIdentChar(c)) return false;
    return true;
}

// A function name of a call: an identifier, or a compiled-code helper's
// "@@name@@".
bool IsFunctionName(std::string_view s)
{
    // More than four characters means at least one between the marks: "@@a@@" is tested as "a",
    // while "@@@@" falls through and fails as a plain identifier.
    if (s.size() > 4 && s.substr(0, 2) == "@@" && s.substr(s.size() - 2) == "@@")
        return IsIdentifier(s.substr(2, s.size() - 4));
    return IsIdentifier(s);
}

std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// Integer literal: optional sign, then decimal digits or 0x and hex digits.
struct IntLiteral {
    bool negative = false;
    bool hex = false;
    // Kept apart from the sign so that the whole range from -2^63 to 2^64 - 1 can be held; IntBits
    // and ParseSigned decide afterwards what fits.
    uint64_t magnitude = 0;
};

// Takes the whole text or nothing: a single foreign character, or a value above 64 bits, gives an
// empty result.
std::optional<IntLiteral> ParseIntLiteral(std::string_view s)
{
    IntLiteral lit;
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) lit.negative = s[i++] == '-';
    int base = 10;
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        lit.hex = true;
        i += 2;
    }
    // Catches empty text, a lone sign and "0x" without digits, which would otherwise count as
    // zero.
    if (i >= s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // Tests for overflow before multiplying. With base 10 and digit 6 the limit is
        // 1844674407370955160, so 18446744073709551616 is refused at its last digit, while the
        // same number ending in 5 still passes.
        if (lit.magnitude > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
            return std::nullopt;
        lit.magnitude = lit.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return lit;
}

// The literal as a `bits`-wide pattern when it lies in
// [-2^(bits-1), 2^bits - 1] (signed or unsigned reading).
std::optional<uint64_t> IntBits(const IntLiteral& lit, int bits)
{
    // A shift by 64 is undefined in C++, so the 64-bit limit is written out.
    const uint64_t unsignedMax = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
    const uint64_t negativeMax = uint64_t(1) << (bits - 1);
    if (lit.negative) {
        if (lit.magnitude > negativeMax) return std::nullopt;
        // Unsigned negation wraps, which gives the two's complement pattern: -1 at 32 bits becomes
        // 0xFFFFFFFF, the same as the literal 4294967295. -2147483648 is the lowest 32-bit value
        // accepted.
        return (uint64_t(0) - lit.magnitude) & unsignedMax;
    }
    if (lit.magnitude > unsignedMax) return std::nullopt;
    return lit.magnitude;
}

// Each bound is tested on its own side only: min for negative literals, max for the rest. Callers
// therefore have to pass a min of zero or less and a max of zero or more.
std::optional<int64_t> ParseSigned(std::string_view s, int64_t min, int64_t max)
{
    auto lit = ParseIntLiteral(s);
    if (!lit) return std::nullopt;
    if (lit->negative) {
        if (lit->magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
        // INT64_MIN is handled apart because its magnitude does not fit in int64_t and could not
        // be negated there.
        const int64_t v = lit->magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(lit->magnitude);
        if (v < min) return std::nullopt;
        return v;
    }
    if (lit->magnitude > static_cast<uint64_t>(max)) return std::nullopt;
    return static_cast<int64_t>(lit->magnitude);
}

std::optional<double> ParseReal(std::string_view s)
{
    if (s.empty()) return std::nullopt;
    // strtod needs a terminated string, which a view does not promise.
    const std::string text(s);
    char* end = nullptr;
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    // The number has to reach to the end of the text, so "1.5x" is refused.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

bool LooksReal(std::string_view s)
{
    // Integers are ruled out first, since a hex literal such as 0x1E contains an E and strtod
    // would accept it. "5" is thus an integer, "5.0" and "1e3" are reals.
    if (ParseIntLiteral(s)) return false;
    if (s.find_first_of(".eE") != std::string_view::npos && ParseReal(s)) return true;
    return s == "inf" || s == "-inf" || s == "nan" || s == "-nan";
}

// Decodes a quoted string token ("..." with escapes).
bool DecodeString(std::string_view token, std::string& out, std::string& error)
{
    out.clear();
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
        error = "unterminated string";
        return false;
    }
    // Runs between the two quotes, so i + 1 < size keeps the closing one out.
    for (size_t i = 1; i + 1 < token.size(); ++i) {
        char c = token[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Here the backslash stands directly before the last quote, which is therefore escaped,
        // and the string has no end.
        if (i + 2 >= token.size()) {
            error = "unterminated string";
            return false;
        }
        c = token[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x': {
            int value = 0, digits = 0;
            // Takes at most two digits and never the closing quote: \x4142 is the character 0x41
            // followed by the text 42.
            while (digits < 2 && i + 2 < token.size() && isxdigit(static_cast<unsigned char>(token[i + 1]))) {
                const char h = token[++i];
                // Setting bit 0x20 turns A-F into a-f, so one subtraction serves both cases; 'F'
                // gives 15.
                value = value * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                ++digits;
            }
            // A zero byte is refused as well as missing digits. FindIndexed hands these strings
            // out as C strings, which end at the first zero.
            if (digits == 0 || value == 0) {
                error = "bad \\x escape in string (1 or 2 hex digits, not 0)";
                return false;
            }
            out += static_cast<char>(value);
            break;
        }
        default:
            error = std::string("unknown escape '\\") + c + "' in string";
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

// A type suffix (".v", "v", ".t12"); plain numbers only when `number`.
std::optional<uint32_t> ParseTypeName(std::string_view s, bool number = false)
{
    // One leading dot is optional, so ".v" and "v" mean the same.
    if (!s.empty() && s[0] == '.') s.remove_prefix(1);
    static constexpr struct {
        const char* name;
        uint32_t code;
    } kNames[] = {
        {"d", 0}, {"f", 1}, {"i", 2}, {"l", 3}, {"b", 4}, {"v", 5}, {"s", 6}, {"ds", 7}, {"~", 8}, {"u", 9}, {"e", 15},
    };
    for (const auto& n : kNames)
        if (s == n.name) return n.code;
    if (s.size() >= 2 && s[0] == 't') {
        // ParseSigned would accept a sign, so "t+5" is turned away here. "t12" gives 12, which has
        // no name in the table above.
        if (auto v = ParseSigned(s.substr(1), 0, 15); v && s[1] != '-' && s[1] != '+') return static_cast<uint32_t>(*v);
    }
    if (number) {
        // Plain digits count only for t1= and t2=; as a suffix a number has to be written with the
        // t.
        if (auto v = ParseSigned(s, 0, 15); v && !s.empty() && s[0] != '-' && s[0] != '+')
            return static_cast<uint32_t>(*v);
    }
    return std::nullopt;
}

// Used both for the prefix of a variable, as in "local.a", and for the value of scope=. The prefix
// "stack" is missing here, because it is no scope number but a change of the kind bits made by
// ParseVariable's caller.
constexpr struct {
    const char* name;
    int32_t code;
} kScopeNames[] = {
    {"self", VSCOPE_SELF},
    {"other", VSCOPE_OTHER},
    {"all", VSCOPE_ALL},
    {"noone", VSCOPE_NOONE},
    {"global", VSCOPE_GLOBAL},
    {"builtin", VSCOPE_BUILTIN},
    {"local", VSCOPE_LOCAL},
    {"localorself", VSCOPE_LOCAL_OR_SELF},
    {"instance", VSCOPE_STACKTOP},
    {"container", VSCOPE_CONTAINER},
    {"argchain", VSCOPE_ARGUMENT_CHAIN},
    {"argument", VSCOPE_ARGUMENT},
    {"static", VSCOPE_STATIC},
};

std::optional<int32_t> ScopeByName(std::string_view s)
{
    for (const auto& n : kScopeNames)
        if (s == n.name) return n.code;
    return std::nullopt;
}

// A positional word from this list is normally a flag and not an operand. A word added here also
// needs a branch in the flag loop of Instruction, or it will be reported as unexpected.
constexpr const char* kFlagWords[] = {"index", "arrayform", "plus100000", "bit27", "bit23", "exitform"};

bool IsFlagWord(std::string_view s)
{
    for (const char* f : kFlagWords)
        if (s == f) return true;
    return false;
}

// Opcodes that list a mnemonic; break sub-operations are separate.
struct MnemonicEntry {
    uint8_t opcode;
    // Named sub-operations count down from -1 in the order of kBreakNames, so the first name is -1
    // and the third -3.
    int32_t breakSub; // for OP_BREAK: the sub-operation; INT32_MIN for "break"
};

// Returns all meanings of a mnemonic, since several opcodes may be listed under one name, as with
// "call". Instruction chooses between them; an empty list means the name is unknown.
std::vector<MnemonicEntry> LookupMnemonic(std::string_view text)
{
    std::vector<MnemonicEntry> found;
    // OP_BREAK is left out of the table search because the last step adds "break" itself, with the
    // mark for a sub-operation that is not named.
    for (const OpcodeInfo& info : kOpcodeTable)
        if (info.opcode != OP_BREAK && text == info.mnemonic) found.push_back({info.opcode, 0});
    for (int i = 0; i < kBreakNamedCount; ++i)
        if (text == kBreakNames[i]) found.push_back({OP_BREAK, -(i + 1)});
    if (text == "break") found.push_back({OP_BREAK, INT32_MIN});
    return found;
}

// Whether the lister prints an operand for this opcode and type 1.
bool ListsOperand(uint8_t opcode, uint32_t type1)
{
    // The operand flag is tested before the branch flag, so an opcode with both counts as one with
    // operand words. Instruction makes the same choice in isBranch and in the form of the operand.
    if (opcode == OP_PUSHI) return true;
    if (opcode & OPFLAG_OPERAND) return VMType_OperandSize(type1) > 0;
    if (opcode & OPFLAG_BRANCH) return true;
    return type1 == VMT_IMMEDIATE;
}

// ---------------------------------------------------------------------------
// The assembler
// ---------------------------------------------------------------------------

struct PendingBranch {
    size_t wordOffset;
    uint32_t word; // opcode and bit 23 (offset still 0)
    bool isLabel;
    std::string label;
    // A byte offset from the start of the code, as written in the text; not used when isLabel is
    // set, since Run then takes the offset of the label.
    uint32_t target;
    int line;
};

enum class OperandForm {
    None,
    Immediate,         // push.i: the immediate, required
    OptionalImmediate, // type 15 without operand words: the immediate
    Branch,
    Typed, // operand words of type 1
};

// Good for a single Run: m_out grows while the lines are read and is moved out at the end. m_line
// is the line that Error reports and has to be set before any check that may fail.
class Assembler {
public:
    Assembler(Resolver* resolver) : m_resolver(resolver) {}

    Assembly Run(std::string_view source);

private:
    // Only records the message. The caller has to return or continue itself, and Instruction does
    // so before emitting anything, so a faulty instruction adds no bytes.
    void Error(const std::string& message) { m_out.errors.push_back({m_line, message}); }

    void Line(std::string_view text);
    void Instruction(std::string_view mnemonicToken, std::string_view rest);
    bool Tokenize(std::string_view rest, std::vector<std::string>& tokens);
    void Emit32(uint32_t value);
    void Emit64(uint64_t value);

    uint32_t StringIndex(std::vector<std::string>& list, const std::string& text);

    // Parses a variable reference operand. `bare` allows a plain name.
    bool ParseVariable(const std::string& token, bool bare, uint32_t& slot, std::string& name,
                       std::optional<int32_t>& scope, bool& stackScope, bool& raw);

    Resolver* m_resolver;
    Assembly m_out;
    int m_line = 0;
    // A map sorted by name, so the labels of the result come in the order of their names and not
    // of their offsets.
    std::map<std::string, uint32_t> m_labels;
    std::vector<PendingBranch> m_branches;
};

Assembly Assembler::Run(std::string_view source)
{
    size_t start = 0;
    m_line = 0;
    // The <= lets a last line without a newline through; if the text ends in a newline, one empty
    // line follows, which has no effect.
    while (start <= source.size()) {
        size_t end = source.find('\n', start);
        if (end == std::string_view::npos) end = source.size();
        ++m_line;
        Line(source.substr(start, end - start));
        start = end + 1;
    }

    for (const PendingBranch& b : m_branches) {
        // Puts the line number back to that of the branch, so that an error found only now is
        // reported where the branch was written.
        m_line = b.line;
        uint32_t target = b.target;
        if (b.isLabel) {
            auto it = m_labels.find(b.label);
            if (it == m_labels.end()) {
                Error("undefined label " + Quote(b.label));
                continue;
            }
            target = it->second;
        }
        // The distance counts from the branch's own word, not from the one after it. A branch at
        // 20 to a label at 8 has -12 bytes.
        const int64_t delta = static_cast<int32_t>(target - static_cast<uint32_t>(b.wordOffset));
        if (delta % 4 != 0) {
            Error("branch target " + std::to_string(target) + " is not a multiple of 4 bytes away");
            continue;
        }
        const int64_t words = delta / 4;
        // Tested in words because the word count is what is stored: -4194304 to 4194303 fit in 23
        // signed bits.
        if (words < -(int64_t(1) << 22) || words >= (int64_t(1) << 22)) {
            Error("branch target out of range (23-bit word offset)");
            continue;
        }
        // Masking keeps the low 23 bits of the negative count, so -3 words become 0x7FFFFD and do
        // not spill into bit 23 and the opcode.
        const uint32_t word = b.word | (static_cast<uint32_t>(words) & INSTR_BRANCH_MASK);
        // Overwrites the word that Instruction emitted with a zero offset; the size of the code
        // stays the same, so offsets already recorded hold.
        memcpy(m_out.code.data() + b.wordOffset, &word, 4);
    }
    for (const auto& [name, offset] : m_labels) m_out.labels.push_back({name, offset});
    return std::move(m_out);
}

// The bytes are copied as they lie in memory, so the code has the byte order of the machine that
// runs the assembler. Run and AssemblyNames copy words in the same manner.
void Assembler::Emit32(uint32_t value)
{
    uint8_t bytes[4];
    memcpy(bytes, &value, 4);
    m_out.code.insert(m_out.code.end(), bytes, bytes + 4);
}

void Assembler::Emit64(uint64_t value)
{
    uint8_t bytes[8];
    memcpy(bytes, &value, 8);
    m_out.code.insert(m_out.code.end(), bytes, bytes + 8);
}

// Equal texts share one entry and the index is the place of first use. Entries are appended and
// not moved, so indexes already written into the code stay right.
uint32_t Assembler::StringIndex(std::vector<std::string>& list, const std::string& text)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == text) return static_cast<uint32_t>(i);
    list.push_back(text);
    return static_cast<uint32_t>(list.size() - 1);
}

void Assembler::Line(std::string_view text)
{
    // Cut the comment: '#' outside strings and $...$ names.
    bool inString = false, inName = false;
    // A '#' inside quotes or between $ signs belongs to the operand: in push.s "a#b" # note only
    // the last part is cut. A backslash skips the next character, so an escaped quote does not end
    // the string.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (inName) {
            if (c == '$') inName = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '$') {
            inName = true;
        } else if (c == '#') {
            text = text.substr(0, i);
            break;
        }
    }

    size_t pos = 0;
    auto skipSpace = [&] {
        while (pos < text.size() && IsSpace(text[pos])) ++pos;
    };
    // Labels: "name:" before the instruction, any number of them.
    for (;;) {
        skipSpace();
        // The colon has to follow the name directly. "push.i 5" stops at the dot and so is no
        // label, while "a: b: exit.i" defines both names at the same offset.
        size_t end = pos;
        while (end < text.size() && IsIdentChar(text[end])) ++end;
        if (end > pos && end < text.size() && text[end] == ':' && IsIdentStart(text[pos])) {
            const std::string name(text.substr(pos, end - pos));
            // A label stands for the offset of whatever is emitted next, even on a later line. On
            // a second definition emplace keeps the first offset and the error is reported.
            if (!m_labels.emplace(name, static_cast<uint32_t>(m_out.code.size())).second)
                Error("label " + Quote(name) + " defined twice");
            pos = end + 1;
            continue;
        }
        break;
    }
    skipSpace();
    if (pos >= text.size()) return;

    size_t end = pos;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    const std::string_view head = text.substr(pos, end - pos);
    const std::string_view rest = text.substr(end);

    if (head == ".word") {
        std::vector<std::string> tokens;
        if (!Tokenize(rest, tokens)) return;
        if (tokens.empty()) {
            Error(".word needs at least one value");
            return;
        }
        for (const std::string& t : tokens) {
            auto lit = ParseIntLiteral(t);
            // The value is stored as it is, without a check that it makes an instruction; -1 and
            // 0xFFFFFFFF give the same word.
            auto bits = lit ? IntBits(*lit, 32) : std::nullopt;
            if (!bits) {
                Error("bad .word value " + Quote(t) + ": expected a 32-bit integer");
                return;
            }
            Emit32(static_cast<uint32_t>(*bits));
        }
        return;
    }
    if (!head.empty() && head[0] == '.') {
        Error("unknown directive " + Quote(head));
        return;
    }
    Instruction(head, rest);
}

// Splits at blanks but keeps strings and $...$ names whole. The quotes, escapes and $ signs stay
// in the tokens, because later steps tell the kind of an operand by its first character.
bool Assembler::Tokenize(std::string_view rest, std::vector<std::string>& tokens)
{
    size_t i = 0;
    while (i < rest.size()) {
        if (IsSpace(rest[i])) {
            ++i;
            continue;
        }
        const size_t start = i;
        if (rest[i] == '"') {
            // A backslash skips the next character, so \" does not close the string. If that runs
            // past the end, the test below reports it.
            for (++i; i < rest.size() && rest[i] != '"'; ++i)
                if (rest[i] == '\\') ++i;
            if (i >= rest.size()) {
                Error("unterminated string");
                return false;
            }
            ++i;
            if (i < rest.size() && !IsSpace(rest[i])) {
                Error("unexpected text after string: " + Quote(rest.substr(i)));
                return false;
            }
        } else {
            // A $...$ name may hold blanks; anything else ends at a blank.
            while (i < rest.size() && !IsSpace(rest[i])) {
                if (rest[i] == '$') {
                    // The closing sign is looked for from the next character on and may lie beyond
                    // blanks. The token goes on after it until a blank follows.
                    const size_t close = rest.find('$', i + 1);
                    if (close == std::string_view::npos) {
                        Error("unterminated $name$");
                        return false;
                    }
                    i = close + 1;
                } else {
                    ++i;
                }
            }
        }
        tokens.emplace_back(rest.substr(start, i - start));
    }
    return true;
}

// Reads $name$, $123$, $unknown$, scope.name, stack.name or, if bare is set, a plain name. The
// outputs are reset first except scope, which the caller has to pass in empty. False means the
// text is no variable, and the caller reports it.
bool Assembler::ParseVariable(const std::string& token, bool bare, uint32_t& slot, std::string& name,
                              std::optional<int32_t>& scope, bool& stackScope, bool& raw)
{
    raw = false;
    stackScope = false;
    slot = 0;
    name.clear();
    if (token.size() >= 2 && token.front() == '$' && token.back() == '$') {
        const std::string inner = token.substr(1, token.size() - 2);
        // Refuses "$$", and a token such as "$a$b$" that starts and ends with the sign but holds
        // more than one name.
        if (inner.empty() || inner.find('$') != std::string::npos) return false;
        if (inner == "unknown") {
            // The lister's text for a reference whose scope is on the stack.
            raw = true;
            stackScope = true;
            return true;
        }
        // Digits alone are a slot number used as it stands: raw keeps it away from the resolver
        // and from the list of fixups.
        if (inner.find_first_not_of("0123456789") == std::string::npos) {
            auto v = ParseSigned(inner, 0, VARREF_SLOT_MASK);
            if (!v) return false;
            raw = true;
            slot = static_cast<uint32_t>(*v);
            return true;
        }
        name = inner;
        return true;
    }
    // Split at the first dot; the rest has to be one identifier, so "self.a.b" is refused.
    const size_t dot = token.find('.');
    if (dot != std::string::npos) {
        const std::string prefix = token.substr(0, dot);
        const std::string member = token.substr(dot + 1);
        if (!IsIdentifier(member)) return false;
        if (prefix == "stack") {
            stackScope = true;
        } else if (auto s = ScopeByName(prefix)) {
            scope = *s;
        } else {
            return false;
        }
        name = member;
        return true;
    }
    if (bare && IsIdentifier(token)) {
        name = token;
        return true;
    }
    return false;
}

void Assembler::Instruction(std::string_view mnemonicToken, std::string_view rest)
{
    // Copies, as the step below may move part of the mnemonic token into the operand text.
    std::string mnemonicText(mnemonicToken);
    std::string restText(rest);

    // The lister runs a long break name into its operand ("isstaticok5"):
    // split such a token at the end of the name.
    if (LookupMnemonic(mnemonicText.substr(0, mnemonicText.find('.'))).empty()) {
        for (int i = 0; i < kBreakNamedCount; ++i) {
            const size_t n = strlen(kBreakNames[i]);
            // Strictly longer than the name, so something is left over for the operand. The part
            // after it has to look like the start of an operand, or an unknown word that merely
            // begins with a break name would be split too.
            if (mnemonicText.size() > n && mnemonicText.compare(0, n, kBreakNames[i]) == 0) {
                const char c = mnemonicText[n];
                const bool operandStart = (c >= '0' && c <= '9') || c == '-' || c == '$' || c == '"' ||
                                          c == '@' || mnemonicText.compare(n, std::string::npos, "true") == 0 ||
                                          mnemonicText.compare(n, std::string::npos, "false") == 0;
                if (operandStart) {
                    // The rest still begins with its blank, so the split-off operand stays a token
                    // of its own: "isstaticok5" becomes "isstaticok" with operand "5".
                    restText = mnemonicText.substr(n) + restText;
                    mnemonicText.resize(n);
                    break;
                }
            }
        }
    }

    std::vector<std::string> tokens;
    if (!Tokenize(restText, tokens)) return;

    // Annotations: key=value anywhere; everything else is positional.
    std::vector<std::string> positional;
    std::map<std::string, std::string> keys;
    for (const std::string& t : tokens) {
        const size_t eq = t.find('=');
        // An equals sign inside a string or a $...$ name does not make an annotation; as these
        // tokens begin with their mark, the first character decides.
        if (eq != std::string::npos && t[0] != '"' && t[0] != '$') {
            const std::string key = t.substr(0, eq);
            if (!keys.emplace(key, t.substr(eq + 1)).second) {
                Error(Quote(key) + " given twice");
                return;
            }
        } else {
            positional.push_back(t);
        }
    }
    static const char* const kKnownKeys[] = {"imm", "argc", "scope", "swap", "t1", "t2", "kind", "opcode"};
    for (const auto& [key, value] : keys) {
        bool known = false;
        for (const char* k : kKnownKeys) known = known || key == k;
        if (!known) {
            Error("unknown annotation " + Quote(key + "="));
            return;
        }
        if (value.empty()) {
            Error("annotation " + Quote(key + "=") + " needs a value");
            return;
        }
    }

    // A leading flag word counts as "no operand" for the choice of mnemonic and types below.
    const bool hasPositionalOperand = !positional.empty() && !IsFlagWord(positional[0]);

    // Split "name.suffix.suffix": the shortest known mnemonic whose shown
    // type count takes the remaining suffixes wins, unless a longer one
    // agrees with the presence of an operand where it does not ("push.l"
    // alone is push.l with an unnamed type, "push.l 5" push of an int64).
    auto needsOperand = [&](uint8_t op, const std::vector<uint32_t>& types) {
        // 10 stands for a type without a suffix, the same value that is used further down when a
        // shown type is left out.
        return ListsOperand(op, types.empty() ? 10 : types[0]);
    };
    std::vector<std::string> parts;
    for (size_t s = 0;;) {
        const size_t d = mnemonicText.find('.', s);
        parts.push_back(mnemonicText.substr(s, d == std::string::npos ? std::string::npos : d - s));
        if (d == std::string::npos) break;
        s = d + 1;
    }
    std::vector<MnemonicEntry> candidates;
    std::vector<uint32_t> suffixTypes;
    std::string baseName;
    std::string suffixError;
    bool agreed = false;
    // Tries the mnemonic with one part, then two, and so on. The first split that is valid is kept
    // as a fallback; a later one replaces it only if it agrees with the presence of an operand,
    // and the search ends there.
    for (size_t k = 1; k <= parts.size() && !agreed; ++k) {
        std::string base = parts[0];
        for (size_t j = 1; j < k; ++j) base += "." + parts[j];
        auto found = LookupMnemonic(base);
        if (found.empty()) continue;
        const size_t suffixCount = parts.size() - k;
        const int shown = Opcode_ShownTypeCount(found[0].opcode);
        std::vector<uint32_t> types;
        bool valid = true;
        for (size_t j = k; j < parts.size(); ++j) {
            auto t = ParseTypeName(parts[j]);
            if (!t) {
                valid = false;
                if (suffixError.empty()) suffixError = "bad type suffix " + Quote("." + parts[j]);
                break;
            }
            types.push_back(*t);
        }
        if (!valid) continue;
        // Too many suffixes rule out this split, though a longer mnemonic may still take them. The
        // message is used only if no split fits at all.
        if (suffixCount > static_cast<size_t>(shown)) {
            suffixError = Quote(base) + " takes " + std::to_string(shown) + " type suffix" + (shown == 1 ? "" : "es") +
                          (shown == 0 ? "; give hidden types with t1= and t2=" : "; give hidden types with t2=");
            continue;
        }
        // "call" and break sub-operations pick their form from the operand;
        // with two types shown, one suffix may be either type (below).
        const bool flexible = found.size() > 1 || found[0].opcode == OP_BREAK || shown == 2;
        agreed = flexible || needsOperand(found[0].opcode, types) == hasPositionalOperand;
        if (candidates.empty() || agreed) {
            candidates = found;
            suffixTypes = types;
            baseName = base;
        }
    }
    if (candidates.empty()) {
        Error(suffixError.empty() ? "unknown mnemonic " + Quote(mnemonicText)
                                  : suffixError + " in " + Quote(mnemonicText));
        return;
    }

    MnemonicEntry entry = candidates[0];
    if (candidates.size() > 1) {
        // "call": the form whose listing agrees with the operand's presence
        // (0x99 lists the immediate of type 15, 0xD9 its operand words).
        const uint32_t t1 = suffixTypes.empty() ? 10 : suffixTypes[0];
        // OP_CALL is taken only if it alone matches; otherwise OP_CALLV. "call.i 5" has operand
        // words, which only OP_CALL lists, while "call.e 3" gives type 15, whose number is the
        // immediate listed by OP_CALLV.
        entry.opcode = ListsOperand(OP_CALL, t1) == hasPositionalOperand && ListsOperand(OP_CALLV, t1) != hasPositionalOperand
                           ? OP_CALL
                           : OP_CALLV;
    }
    // Names the opcode outright where a mnemonic has several. It has to be listed under the same
    // mnemonic, so it cannot turn one instruction into another.
    if (auto it = keys.find("opcode"); it != keys.end()) {
        auto v = ParseSigned(it->second, 0, 255);
        if (!v || strcmp(Opcode_Mnemonic(static_cast<uint8_t>(*v)), baseName.c_str()) != 0) {
            Error("opcode=" + it->second + " is not an opcode listed as " + Quote(baseName));
            return;
        }
        entry.opcode = static_cast<uint8_t>(*v);
    }
    const uint8_t opcode = entry.opcode;
    const int shown = Opcode_ShownTypeCount(opcode);
    const bool isBranch = (opcode & OPFLAG_BRANCH) && !(opcode & OPFLAG_OPERAND);

    // Types: shown ones from the suffixes (missing ones are a code that
    // lists no suffix, 10), hidden ones from t1=/t2=.
    uint32_t types[2] = {0, 0};
    bool typeGiven[2] = {false, false};
    for (int i = 0; i < shown; ++i) {
        types[i] = i < static_cast<int>(suffixTypes.size()) ? suffixTypes[i] : 10;
        typeGiven[i] = true;
    }
    // "pop.v" lists both (5, 10) and (10, 5), "conv.e" both (15, 10) and
    // (10, 15); only the first lists an operand, so without one the suffix
    // is the second type.
    if (shown == 2 && suffixTypes.size() == 1 && ListsOperand(opcode, types[0]) && !hasPositionalOperand) {
        // A "pop.v" without operand thus ends up as (10, 5). With an operand the types stay at (5,
        // 10).
        types[1] = types[0];
        types[0] = 10;
    }
    for (int i = 0; i < 2; ++i) {
        const std::string key = i == 0 ? "t1" : "t2";
        auto it = keys.find(key);
        if (it == keys.end()) continue;
        if (isBranch) {
            Error("branches have no types (their offset fills bits 0-22)");
            return;
        }
        // A shown type can be set only by its suffix, even when that suffix was left out. "t2=" is
        // therefore open to instructions that show one type, and both keys to those that show
        // none.
        if (i < shown) {
            Error(key + "= is not allowed: type " + std::to_string(i + 1) + " is given by the suffix");
            return;
        }
        auto t = ParseTypeName(it->second, true);
        if (!t) {
            Error("bad type " + Quote(it->second) + " in " + key + "=");
            return;
        }
        types[i] = *t;
        typeGiven[i] = true;
    }
    if (opcode == OP_BREAK && !typeGiven[0]) {
        // A break lists no types: take type 1 from the operand's form.
        if (!hasPositionalOperand) {
            types[0] = VMT_IMMEDIATE;
        } else {
            // The order of the tests matters: a name with a dot has to be taken as a variable
            // before numbers are tried, and reals before integers. "5" becomes an int, "5.0" a
            // double, and 5000000000, too big for 32 bits, a long. 4294967295 still fits as an
            // unsigned pattern and stays an int.
            const std::string& op = positional[0];
            if (op[0] == '"' || op[0] == '@')
                types[0] = VMT_STRING;
            else if (op == "true" || op == "false")
                types[0] = VMT_BOOL;
            else if (op[0] == '$' || (IsIdentStart(op[0]) && op.find('.') != std::string::npos))
                types[0] = VMT_VARIABLE;
            else if (LooksReal(op))
                types[0] = VMT_DOUBLE;
            else if (auto lit = ParseIntLiteral(op); lit && !IntBits(*lit, 32))
                types[0] = VMT_LONG;
            else
                types[0] = VMT_INT;
        }
    }

    // Follows the order of the tests in ListsOperand. The two have to stay in step, since the
    // mnemonic was chosen by what that function says about an operand.
    OperandForm form;
    if (opcode == OP_PUSHI)
        form = OperandForm::Immediate;
    else if (opcode & OPFLAG_OPERAND)
        form = VMType_OperandSize(types[0]) > 0 ? OperandForm::Typed : OperandForm::None;
    else if (opcode & OPFLAG_BRANCH)
        form = OperandForm::Branch;
    else if (types[0] == VMT_IMMEDIATE)
        form = OperandForm::OptionalImmediate;
    else
        form = OperandForm::None;

    const std::string display = baseName;
    auto operandError = [&](const std::string& token, const std::string& expected) {
        Error("bad operand " + Quote(token) + " for " + Quote(display) + ": expected " + expected);
    };

    // The positional operand, then flags.
    std::optional<std::string> operand;
    size_t next = 0;
    if (form == OperandForm::Immediate || form == OperandForm::Typed ||
        (form == OperandForm::Branch && !(positional.size() > 0 && positional[0] == "exitform"))) {
        // In the typed form a flag word in first place is taken as the operand, so it can name a
        // variable. For push.i and branches it means that the operand is missing.
        if (positional.empty() || (IsFlagWord(positional[0]) && form != OperandForm::Typed)) {
            Error("missing operand for " + Quote(display));
            return;
        }
        operand = positional[0];
        next = 1;
    } else if (form == OperandForm::OptionalImmediate && hasPositionalOperand) {
        operand = positional[0];
        next = 1;
    }
    bool flagIndex = false, flagArray = false, flagPlus = false, flagBit27 = false, flagBit23 = false,
         flagExit = false;
    // Flags may stand in any order after the operand. Whether a flag suits the instruction is
    // checked later, once the form is handled.
    for (; next < positional.size(); ++next) {
        const std::string& f = positional[next];
        bool* flag = f == "index"        ? &flagIndex
                     : f == "arrayform"  ? &flagArray
                     : f == "plus100000" ? &flagPlus
                     : f == "bit27"      ? &flagBit27
                     : f == "bit23"      ? &flagBit23
                     : f == "exitform"   ? &flagExit
                                         : nullptr;
        if (!flag) {
            if (operand)
                Error("unexpected " + Quote(f) + " after the operand of " + Quote(display));
            else
                Error(Quote(display) + " takes no operand here (got " + Quote(f) + ")");
            return;
        }
        *flag = true;
    }

    // Immediate from at most one source.
    std::optional<int32_t> imm;
    std::string immSource;
    // The operand, imm=, argc=, scope=, swap= and a scope prefix all fill the same field of the
    // instruction word. A second source is an error naming both, so neither silently wins.
    auto setImm = [&](int32_t value, const std::string& source) {
        if (imm) {
            Error("the immediate is given twice (" + immSource + " and " + source + ")");
            return false;
        }
        imm = value;
        immSource = source;
        return true;
    };
    auto parseImm = [&](const std::string& text, const std::string& source) -> bool {
        // Signed 16 bits, or a hexadecimal bit pattern up to 0xFFFF.
        auto lit = ParseIntLiteral(text);
        std::optional<int64_t> v;
        // A hex literal without a minus is a bit pattern: 0xFFFF is stored as -1 and 0x8002 as
        // -32766. Decimal text is a value, so 65535 is refused and -1 has to be written.
        if (lit && lit->hex && !lit->negative)
            v = lit->magnitude <= 0xFFFF ? std::optional<int64_t>(static_cast<int16_t>(lit->magnitude)) : std::nullopt;
        else
            v = ParseSigned(text, -32768, 32767);
        if (!v) {
            Error("bad " + source + " " + Quote(text) + ": expected a 16-bit integer");
            return false;
        }
        return setImm(static_cast<int32_t>(*v), source);
    };

    // In a branch the offset takes the place of the immediate, and a named break has its
    // sub-operation there. Only plain "break" may set its own.
    const bool immAllowed = !isBranch && !(opcode == OP_BREAK && entry.breakSub != INT32_MIN);
    for (const char* key : {"imm", "argc", "scope", "swap"}) {
        auto it = keys.find(key);
        if (it == keys.end()) continue;
        const std::string k = key;
        if (!immAllowed) {
            Error(k + "= is not allowed on " + Quote(display) + (isBranch ? " (a branch)" : " (the sub-operation is the immediate)"));
            return;
        }
        if (k == "argc" && opcode != OP_CALL && opcode != OP_CALLV) {
            Error("argc= is only for call");
            return;
        }
        if (k == "swap") {
            if (opcode != OP_DUP) {
                Error("swap= is only for dup");
                return;
            }
            const size_t comma = it->second.find(',');
            auto n = comma == std::string::npos ? std::nullopt : ParseSigned(it->second.substr(0, comma), 0, 0x7FF);
            auto m = comma == std::string::npos ? std::nullopt : ParseSigned(it->second.substr(comma + 1), 0, 15);
            if (!n || !m) {
                Error("bad swap= " + Quote(it->second) + ": expected n,m with n 0-2047 and m 0-15");
                return;
            }
            // Packs bit 15, m in bits 11-14 and n in bits 0-10. With swap=3,2 this is 0x8000 +
            // 0x1000 + 3 = 0x9003; the ranges checked above keep the fields apart.
            if (!setImm(static_cast<int32_t>(0x8000 | (*m << 11) | *n), "swap=")) return;
            continue;
        }
        if (k == "scope") {
            // A name from the scope table is tried first; any other text goes on to parseImm, so a
            // scope may also be given as a number.
            if (auto s = ScopeByName(it->second)) {
                if (!setImm(*s, "scope=")) return;
                continue;
            }
        }
        if (!parseImm(it->second, k + "=")) return;
    }
    if (opcode == OP_BREAK) {
        if (entry.breakSub != INT32_MIN) {
            // Set directly and not through setImm: the loop above has already refused the
            // annotations for a named sub-operation, so no immediate can be present.
            imm = entry.breakSub;
            immSource = "the sub-operation";
        } else if (imm && *imm <= -1 && *imm >= -kBreakNamedCount) {
            // Numbers with a name must be written by name, which gives each of them a single
            // spelling. Numbers outside the named range pass, and so does a break without imm=,
            // which ends up with 0.
            Error("break sub-operation " + std::to_string(*imm) + " has a name: write " + Quote(Break_Name(*imm)));
            return;
        }
    }

    // Taken before anything is emitted: this is where the instruction word will lie, with its
    // operand 4 bytes further on.
    const size_t wordOffset = m_out.code.size();
    const uint32_t operandOffset = static_cast<uint32_t>(wordOffset + 4);

    // Branches are finished once every label is known.
    if (form == OperandForm::Branch) {
        if (flagIndex || flagArray || flagPlus || flagBit27 || keys.count("kind")) {
            Error("variable reference flags are not allowed on a branch");
            return;
        }
        if (flagExit) {
            if (opcode != OP_POPENV) {
                Error("exitform is only for popenv");
                return;
            }
            if (operand) {
                Error("popenv exitform takes no target");
                return;
            }
            // The exit form has no target, so it is complete here and gets no entry in m_branches.
            // 0xF0 in the place of type 1 is what marks it.
            Emit32((uint32_t(opcode) << INSTR_OPCODE_SHIFT) | (0xF0u << INSTR_TYPE1_SHIFT));
            return;
        }
        PendingBranch b{wordOffset, Instr_MakeBranch(opcode, 0, flagBit23), false, {}, 0, m_line};
        // An identifier is a label, which may be defined later in the text. A number is a byte
        // offset from the start of the code, not a distance, and Run turns both into one.
        if (IsIdentifier(*operand)) {
            b.isLabel = true;
            b.label = *operand;
        } else {
            auto lit = ParseIntLiteral(*operand);
            auto bits = lit ? IntBits(*lit, 32) : std::nullopt;
            if (!bits) {
                operandError(*operand, "a label or a byte offset");
                return;
            }
            b.target = static_cast<uint32_t>(*bits);
        }
        // Kept with the line number and the word without its offset; Run fills the offset in and
        // reports a missing label against this line.
        m_branches.push_back(b);
        Emit32(b.word);
        return;
    }
    if (flagBit23 || flagExit) {
        Error(std::string(flagBit23 ? "bit23" : "exitform") + " is only for branches");
        return;
    }

    if (form == OperandForm::Immediate || (form == OperandForm::OptionalImmediate && operand)) {
        // Goes through setImm as well, so an operand together with imm= is reported as given
        // twice.
        if (!parseImm(*operand, "immediate")) return;
    }

    // Typed operand.
    uint64_t operandBits = 0;
    uint32_t operandSize = form == OperandForm::Typed ? VMType_OperandSize(types[0]) : 0;
    bool isVariable = false;
    uint32_t varSlot = 0;
    std::string varName;
    std::optional<int32_t> varScope;
    bool varStackScope = false, varRaw = false;
    std::optional<FunctionFixup> funcFixup;

    if (form == OperandForm::Typed) {
        const std::string& op = *operand;
        const uint32_t t1 = types[0];
        // Any 4-byte operand may be written as a variable reference; a .v
        // operand always is one.
        const bool explicitVar = op[0] == '$' || (op.find('.') != std::string::npos && IsIdentStart(op[0]));
        if (t1 == VMT_VARIABLE || (operandSize == 4 && explicitVar && !(opcode == OP_CALL && t1 == VMT_INT))) {
            if (!ParseVariable(op, t1 == VMT_VARIABLE, varSlot, varName, varScope, varStackScope, varRaw)) {
                operandError(op, "a variable ($name$, name or scope.name)");
                return;
            }
            isVariable = true;
        } else {
            switch (t1) {
            case VMT_DOUBLE:
            case VMT_FLOAT: {
                auto v = ParseReal(op);
                if (!v) {
                    operandError(op, "a number");
                    return;
                }
                if (t1 == VMT_DOUBLE) {
                    // Copies the bits of the double; an assignment would convert the number to an
                    // integer and lose the fraction.
                    memcpy(&operandBits, &*v, 8);
                } else {
                    // The text is read as a double and then rounded to float, and its 32 bits go
                    // in the low half of operandBits, which is the part Emit32 writes.
                    const float f = static_cast<float>(*v);
                    uint32_t bits;
                    memcpy(&bits, &f, 4);
                    operandBits = bits;
                }
                break;
            }
            case VMT_INT:
            case VMT_LONG: {
                if (opcode == OP_CALL && t1 == VMT_INT && IsFunctionName(op)) {
                    // Without a resolver the id stays 0, and the fixup tells a later step which
                    // word to patch. A call written with a number takes the path below and leaves
                    // no fixup.
                    int32_t id = 0;
                    if (m_resolver) {
                        auto r = m_resolver->ResolveFunction(op);
                        if (!r) {
                            Error("unknown function " + Quote(op));
                            return;
                        }
                        id = *r;
                    }
                    funcFixup = FunctionFixup{operandOffset, static_cast<uint32_t>(wordOffset), op, m_line};
                    operandBits = static_cast<uint32_t>(id);
                    break;
                }
                auto lit = ParseIntLiteral(op);
                auto bits = lit ? IntBits(*lit, t1 == VMT_INT ? 32 : 64) : std::nullopt;
                if (!bits) {
                    operandError(op, t1 == VMT_INT ? (opcode == OP_CALL ? "a function name or a 32-bit id"
                                                                        : "a 32-bit integer")
                                                   : "a 64-bit integer");
                    return;
                }
                operandBits = *bits;
                break;
            }
            case VMT_BOOL: {
                if (op == "true" || op == "false") {
                    // A bool takes a whole 32-bit word. Other integers are accepted and kept as
                    // written, not reduced to 0 or 1.
                    operandBits = op == "true" ? 1 : 0;
                    break;
                }
                auto lit = ParseIntLiteral(op);
                auto bits = lit ? IntBits(*lit, 32) : std::nullopt;
                if (!bits) {
                    operandError(op, "true, false or a 32-bit integer");
                    return;
                }
                operandBits = *bits;
                break;
            }
            case VMT_STRING:
            case VMT_FUNCNAME: {
                // "@3" stands for string index 3 as it is; the index is not compared with the
                // strings gathered so far and adds none.
                if (op[0] == '@') {
                    auto v = ParseSigned(op.substr(1), 0, INT32_MAX);
                    if (!v) {
                        operandError(op, "@ and a string index");
                        return;
                    }
                    operandBits = static_cast<uint64_t>(*v);
                    break;
                }
                std::string text, error;
                if (op[0] != '"') {
                    operandError(op, "a quoted string");
                    return;
                }
                if (!DecodeString(op, text, error)) {
                    Error(error);
                    return;
                }
                // The two types index separate lists, so the same number can mean a different text
                // in each.
                operandBits = StringIndex(t1 == VMT_STRING ? m_out.strings : m_out.nameStrings, text);
                break;
            }
            default:
                operandError(op, "no operand");
                return;
            }
        }
    }

    // Variable reference: kind bits and the scope in the immediate.
    uint32_t kind = VARREF_KIND_NO_INDEX | VARREF_KIND_SCOPE_IMMEDIATE;
    if (isVariable) {
        if (auto it = keys.find("kind"); it != keys.end()) {
            // kind= gives all five bits at once, so it cannot be mixed with flags or a stack.
            // prefix that change single ones.
            if (flagIndex || flagArray || flagPlus || flagBit27 || varStackScope) {
                Error("kind= cannot be combined with index, arrayform, plus100000, bit27 or a stack. prefix");
                return;
            }
            auto v = ParseSigned(it->second, 0, 31);
            if (!v) {
                Error("bad kind= " + Quote(it->second) + ": expected 0-31");
                return;
            }
            kind = static_cast<uint32_t>(*v);
        } else {
            // "index" and "stack." clear a bit that is set by default, while the other flags add
            // one. An instruction without flags therefore keeps both defaults.
            if (flagIndex) kind &= ~VARREF_KIND_NO_INDEX;
            if (flagArray) kind |= VARREF_KIND_ARRAY_FORM;
            if (flagPlus) kind |= VARREF_KIND_SCOPE_PLUS_100000;
            if (flagBit27) kind |= 1u;
            if (varStackScope) kind &= ~VARREF_KIND_SCOPE_IMMEDIATE;
        }
        // The immediate that would carry the scope already holds the sub-operation.
        if (varScope && opcode == OP_BREAK) {
            Error("a break's immediate is its sub-operation: no scope prefix");
            return;
        }
        if (varScope && !setImm(*varScope, "the scope prefix")) return;
        if (!imm) {
            // With no scope given, the opcodes for locals, globals and builtins bring their own,
            // and the rest use self, or 0 when the scope comes from the stack. "push.v a" is thus
            // the same as "push.v self.a".
            imm = opcode == OP_BREAK     ? 0
                  : opcode == OP_PUSHLOC ? VSCOPE_LOCAL
                  : opcode == OP_PUSHGLB ? VSCOPE_GLOBAL
                  : opcode == OP_PUSHBLTN ? VSCOPE_BUILTIN
                  : (kind & VARREF_KIND_SCOPE_IMMEDIATE) ? VSCOPE_SELF
                                                         : 0;
        }
        if (!varRaw) {
            int32_t id = 0;
            if (m_resolver) {
                auto r = m_resolver->ResolveVariable(varName);
                if (!r) {
                    Error("unknown variable " + Quote(varName));
                    return;
                }
                // The slot shares one 32-bit word with the kind: 27 bits for the slot and 5 above
                // it. A larger id would run into the kind bits.
                if (*r < 0 || static_cast<uint32_t>(*r) > VARREF_SLOT_MASK) {
                    Error("slot id " + std::to_string(*r) + " of " + Quote(varName) + " does not fit in 27 bits");
                    return;
                }
                id = *r;
            }
            varSlot = static_cast<uint32_t>(id);
            // Recorded with or without a resolver, because AssemblyNames needs the list too.
            // Nothing after this point can fail, so no fixup is left for an instruction that was
            // not emitted.
            m_out.variables.push_back(
                {operandOffset, static_cast<uint32_t>(wordOffset), varName, kind, *imm, m_line});
        }
        operandBits = VarRef_Make(varSlot, kind);
    } else if (flagIndex || flagArray || flagPlus || flagBit27 || keys.count("kind")) {
        Error("index, arrayform, plus100000, bit27 and kind= are only for variable operands");
        return;
    }

    // The word and its operand are written only here, after all checks, so a refused line leaves
    // no partial instruction. An immediate that no source has set becomes 0.
    const uint32_t word = Instr_Make(opcode, types[0], types[1], imm.value_or(0));
    Emit32(word);
    if (operandSize == 4)
        Emit32(static_cast<uint32_t>(operandBits));
    else if (operandSize == 8)
        Emit64(operandBits);
    // Held back until the bytes exist, as an error in a later check would otherwise leave a fixup
    // pointing at another instruction.
    if (funcFixup) m_out.functions.push_back(*funcFixup);
}

// Hooks of AssemblyNames.
const char* FindName(const std::unordered_map<int32_t, std::string>& map, int32_t id)
{
    auto it = map.find(id);
    // The pointer belongs to the string in the map and is good as long as that entry exists. Null
    // means that the id has no name.
    return it == map.end() ? nullptr : it->second.c_str();
}

const char* FindIndexed(const std::vector<std::string>& list, int32_t index)
{
    // The sign is tested before the cast, which would turn a negative index into a huge one. Out
    // of range gives null.
    return index >= 0 && static_cast<size_t>(index) < list.size() ? list[static_cast<size_t>(index)].c_str() : nullptr;
}

} // namespace

// Each call starts with an empty Assembler, so labels and strings are not shared between sources.
// The resolver may be null: names then get id 0 and are left to the fixups. With assignUserSlots a
// MapResolver keeps its new slots for the next call.
Assembly Assemble(std::string_view source, Resolver* resolver)
{
    Assembler assembler(resolver);
    return assembler.Run(source);
}

// Reads lines of the form "var NAME ID" or "func NAME ID" into the resolver. A bad line adds an
// error and is skipped, and the good ones are still stored. If a name comes twice, the later id
// replaces the earlier.
bool LoadSymbols(std::string_view text, MapResolver& resolver, std::vector<Diagnostic>& errors)
{
    // The list may already hold errors from earlier calls, so the result depends on whether this
    // call added any.
    const size_t before = errors.size();
    int line = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        ++line;
        std::string_view l = text.substr(start, end - start);
        start = end + 1;
        // The first '#' ends the line; unlike in the assembler there are no strings or $ names
        // here that could contain it.
        if (const size_t hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
        std::vector<std::string> words;
        for (size_t i = 0; i < l.size();) {
            while (i < l.size() && IsSpace(l[i])) ++i;
            const size_t s = i;
            while (i < l.size() && !IsSpace(l[i])) ++i;
            if (i > s) words.emplace_back(l.substr(s, i - s));
        }
        if (words.empty()) continue;
        // The id is parsed only when there are exactly three words, which also keeps words[2]
        // within bounds.
        auto id = words.size() == 3 ? ParseSigned(words[2], INT32_MIN, INT32_MAX) : std::nullopt;
        if (words.size() != 3 || (words[0] != "var" && words[0] != "func") || !id) {
            errors.push_back({line, "expected 'var NAME ID' or 'func NAME ID'"});
            continue;
        }
        const int32_t value = static_cast<int32_t>(*id);
        if (words[0] == "var") {
            if (value < 0 || static_cast<uint32_t>(value) > VARREF_SLOT_MASK) {
                errors.push_back({line, "slot id " + words[2] + " does not fit in 27 bits"});
                continue;
            }
            resolver.variables[words[1]] = value;
            // Moves the next free slot past each id read: after "var x 150" it is at least 151, so
            // names assigned later do not take a slot listed here.
            if (value >= resolver.nextUserSlot) resolver.nextUserSlot = value + 1;
        } else {
            resolver.functions[words[1]] = value;
        }
    }
    return errors.size() == before;
}

// Builds the maps from id to name that the lister asks through its hooks. The strings are copied,
// so the assembly need not outlive this object. The hooks hold the address of this object, though,
// and work only while it stays in place.
AssemblyNames::AssemblyNames(const Assembly& assembly)
    : m_strings(assembly.strings)
    , m_nameStrings(assembly.nameStrings)
{
    auto wordAt = [&](uint32_t offset) {
        uint32_t w = 0;
        // An offset whose four bytes do not lie within the code reads as 0.
        if (offset + 4 <= assembly.code.size()) memcpy(&w, assembly.code.data() + offset, 4);
        return w;
    };
    // The ids are read from the code itself, so they are the ones the lister will meet. emplace
    // keeps the first name of an id: if everything was assembled without a resolver, all ids are 0
    // and only the first variable is named.
    for (const VariableFixup& v : assembly.variables)
        m_variables.emplace(static_cast<int32_t>(VarRef_Slot(wordAt(v.offset))), v.name);
    for (const FunctionFixup& f : assembly.functions)
        m_functions.emplace(static_cast<int32_t>(wordAt(f.offset)), f.name);

    m_hooks.context = this;
    // The hooks are plain function pointers, which a lambda can become only if it captures
    // nothing; the object therefore comes in through the context.
    m_hooks.builtinName = [](void* ctx, int32_t id) {
        return FindName(static_cast<AssemblyNames*>(ctx)->m_functions, id);
    };
    m_hooks.variableName = [](void* ctx, int32_t slot) {
        return FindName(static_cast<AssemblyNames*>(ctx)->m_variables, slot);
    };
    m_hooks.gameString = [](void* ctx, int32_t index) {
        return FindIndexed(static_cast<AssemblyNames*>(ctx)->m_strings, index);
    };
    m_hooks.debuggerString = [](void* ctx, int32_t index) {
        return FindIndexed(static_cast<AssemblyNames*>(ctx)->m_nameStrings, index);
    };
}

// Joins the listing of one instruction after the other, each starting where the one before said
// the next begins. With no names given, the null pointer is passed on to the disassembler.
std::string ListCode(const std::vector<uint8_t>& code, const DisassemblyNames* names)
{
    std::string out;
    const int32_t length = static_cast<int32_t>(code.size());
    for (int32_t offset = 0; offset < length;) {
        // Has to come back greater than offset, or the loop would not end.
        int32_t next = offset;
        std::string line = VM_DisassembleInstructionText(code.data(), offset, length, names, &next);
        // Drop "[address] ": it only says where the bytes happen to lie.
        const size_t close = line.find("] ");
        // Only the first "] " is cut, so the same characters inside an operand stay. A line
        // without it is kept whole.
        out += close == std::string::npos ? line : line.substr(close + 2);
        offset = next;
    }
    return out;
}

} // namespace qvasm
