// qvasm: assembles a bytecode source file into raw bytecode.
//
//   qvasm [-l] [-s SYMBOLS] [-o OUTPUT] INPUT.asm
//
// Errors are printed as "file:line: message"; the exit code is 0 on
// success, 1 on assembly errors and 2 on usage or file errors.
#include "tools/common/ToolFiles.h"
#include "tools/qvasm/Assembler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void Usage()
{
    fprintf(stderr,
            "usage: qvasm [-l] [-s SYMBOLS] [-o OUTPUT] INPUT\n"
            "  -o OUTPUT   bytecode file to write (default: INPUT with the extension .qvb)\n"
            "  -s SYMBOLS  resolve names: lines 'var NAME ID' and 'func NAME ID'; other\n"
            "              variables get new user slots in first-use order\n"
            "  -l          print labels, strings, fix-ups and the listing on standard output\n");
}

// Printable form of a string constant: quoted, with escapes.
std::string Escaped(const std::string& s)
{
    std::string out = "\"";
    // Has to be unsigned: where plain char is signed, a byte such as 0xC3 would be negative, pass
    // the test for less than 0x20 and be printed as a control code.
    for (unsigned char c : s) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c < 0x20) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Reads ids back out of the assembled code and not from the fix-ups, which carry only names and
// places. Expects an assembly without errors, since the fix-up offsets are used as they stand,
// with no bounds check.
void PrintListing(const qvasm::Assembly& assembly)
{
    for (const qvasm::Label& l : assembly.labels) printf("label    %08x %s\n", l.offset, l.name.c_str());
    for (size_t i = 0; i < assembly.strings.size(); ++i)
        printf("string   %zu %s\n", i, Escaped(assembly.strings[i]).c_str());
    for (size_t i = 0; i < assembly.nameStrings.size(); ++i)
        printf("dsstring %zu %s\n", i, Escaped(assembly.nameStrings[i]).c_str());
    for (const qvasm::VariableFixup& v : assembly.variables) {
        uint32_t word;
        // Copied with memcpy because the operand is a word inside a byte array, which must not be
        // read through a uint32_t pointer.
        memcpy(&word, assembly.code.data() + v.offset, 4);
        // The mask keeps bits 0-26 and drops the reference kind above them: a word of 0xA0000005
        // prints as slot 5, its upper five bits being kind 0x14.
        printf("var      %08x %s kind=0x%02x scope=%d slot=%u\n", v.offset, v.name.c_str(), v.kind, v.scope,
               word & 0x07FFFFFFu);
    }
    for (const qvasm::FunctionFixup& f : assembly.functions) {
        int32_t id;
        memcpy(&id, assembly.code.data() + f.offset, 4);
        printf("func     %08x %s id=%d\n", f.offset, f.name.c_str(), id);
    }
    // Must stay alive for the whole listing, as Hooks() returns a pointer to a member of this
    // object.
    qvasm::AssemblyNames names(assembly);
    fputs(qvasm::ListCode(assembly.code, names.Hooks()).c_str(), stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::string input, output, symbols;
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "-l") == 0) {
            // A value is taken unseen, so "-o -l" names an output file "-l". An -o or -s at the
            // very end has no value, fails the i + 1 test and drops to the usage error below, as
            // does a second input name.
            listing = true;
        } else if ((strcmp(a, "-o") == 0 || strcmp(a, "-s") == 0) && i + 1 < argc) {
            (a[1] == 'o' ? output : symbols) = argv[++i];
        } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            Usage();
            return 0;
        } else if (a[0] == '-' || !input.empty()) {
            Usage();
            return 2;
        } else {
            input = a;
        }
    }
    if (input.empty()) {
        Usage();
        return 2;
    }
    if (output.empty()) output = tools::ReplaceExtension(input, ".qvb");

    std::string source;
    if (!tools::ReadFile(input, source)) {
        fprintf(stderr, "qvasm: cannot read '%s': %s\n", input.c_str(), strerror(errno));
        return 2;
    }

    qvasm::MapResolver resolver;
    // Stays null without -s, which leaves ids at 0 in the code instead of making unknown names
    // errors.
    qvasm::Resolver* use = nullptr;
    if (!symbols.empty()) {
        std::string text;
        if (!tools::ReadFile(symbols, text)) {
            fprintf(stderr, "qvasm: cannot read '%s': %s\n", symbols.c_str(), strerror(errno));
            return 2;
        }
        std::vector<qvasm::Diagnostic> errors;
        if (!qvasm::LoadSymbols(text, resolver, errors)) {
            for (const auto& e : errors) fprintf(stderr, "%s:%d: %s\n", symbols.c_str(), e.line, e.message.c_str());
            return 1;
        }
        // Set only after the symbols are loaded, so that new slots are numbered from the
        // nextUserSlot that the load leaves behind.
        resolver.assignUserSlots = true;
        use = &resolver;
    }

    const qvasm::Assembly assembly = qvasm::Assemble(source, use);
    if (!assembly.Ok()) {
        for (const auto& e : assembly.errors) fprintf(stderr, "%s:%d: %s\n", input.c_str(), e.line, e.message.c_str());
        return 1;
    }

    // Opened only once the source has assembled, because truncation would otherwise destroy an
    // earlier output on a faulty source. Binary mode keeps bytes equal to a newline from being
    // translated on some platforms.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(assembly.code.data()), static_cast<std::streamsize>(assembly.code.size()));
    if (!out) {
        fprintf(stderr, "qvasm: cannot write '%s': %s\n", output.c_str(), strerror(errno));
        return 2;
    }
    if (listing) PrintListing(assembly);
    return 0;
}
