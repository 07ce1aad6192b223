// INI files: the lenient reader's rules, the quoted CR LF output, the
// script builtins and their messages, and writing back into the save area.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/files/Ini.h"
#include "graphics/BufferGraphics.h"
#include "data/files/FileReads.h"
#include "graphics/images/PngWriter.h"
#include "tests/TempFolder.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Error.h"


namespace {

// Exercises INI handling at two levels: one test parses text straight through INIFile::FromText,
// the others call the script builtins by name as a game would. The fixture points the save and
// bundle providers at two temporary folders, so a file read from the bundle and written back turns
// up in the save folder. Builtins share one open file, g_IniFile, so the order of open, write and
// close matters. The error hook appends to the list returned here, which SetUp empties.
std::vector<std::string>& IniErrors()
{
    static std::vector<std::string> e;
    return e;
}

struct Expect {
    const char* section;
    const char* key;
    const char* value; // null: the key is absent
};

TEST(IniRead, LenientRules)
{
    // Each row is parsed on its own. A second [a] adds nothing to the first, so y is not found,
    // and a repeated key keeps its first value. An empty value drops the key when a line break
    // follows, but "k=" at the very end of the text stays with the value "". Quotes protect a
    // semicolon, and what follows the closing quote is ignored. Section names keep their case and
    // inner spaces.
    struct Case {
        const char* text;
        std::vector<Expect> expect;
    } cases[] = {
        {"[a]\r\nx=1\r\n[a]\r\ny=2\r\n", {{"a", "x", "1"}, {"a", "y", nullptr}}},
        {"[s]\nk=1\nk=2\n", {{"s", "k", "1"}}},
        {"[s]\nk= v ; note\n", {{"s", "k", "v"}}},
        {"[s]\nk='a;b'\nq=\"a b\" rest=1\n", {{"s", "k", "a;b"}, {"s", "q", "a b"}, {"s", "rest", nullptr}}},
        {"[s]\nk=\nj=2", {{"s", "k", nullptr}, {"s", "j", "2"}}},
        {"[s]\nk=", {{"s", "k", ""}}},
        {"[s]\n; comment\nkey=1\n", {{"s", "key", "1"}}},
        {"early=1\n[ spaced name ]\nv=a=b\n", {{"spaced name", "v", nullptr}, {" spaced name ", "v", "a=b"}}},
        {"\xEF\xBB\xBF[bom]\nk = 3\t \n", {{"bom", "k", "3"}}},
        {"[A]\nk=1\n", {{"a", "k", nullptr}, {"A", "k", "1"}}},
    };
    for (const Case& c : cases) {
        auto file = INIFile::FromText(c.text);
        for (const Expect& e : c.expect) {
            const INIKey* k = file->GetKey(e.section, e.key);
            if (e.value == nullptr) {
                EXPECT_EQ(k, nullptr) << c.text << " / " << e.key;
            } else {
                // ASSERT rather than EXPECT, because the next line dereferences k.
                ASSERT_NE(k, nullptr) << c.text << " / " << e.key;
                EXPECT_EQ(k->value, e.value) << c.text;
            }
        }
        // Only one row has a key before its first header; such a key must not be filed under an
        // empty section name.
        EXPECT_EQ(file->GetKey("", "early"), nullptr);
    }
    // Thousands of dropped keys in a row cost no stack.
    std::string many = "[s]\n";
    for (int i = 0; i < 200000; ++i) many += "k=\n";
    EXPECT_EQ(INIFile::FromText(many.c_str())->GetSection("s")->keys.size(), 0u);
}

class IniBuiltins : public ::testing::Test {
protected:
    TempFolder save{"qv_inisave"};
    TempFolder bundle{"qv_inibundle"};
    // Static because the provider lambdas capture nothing. The pointers they hand out stay valid
    // only until these strings are assigned again.
    static std::string s_save, s_bundle;
    void SetUp() override
    {
        Function_FreeAll();
        Ini_RegisterBuiltins();
        Buffer_InstallGraphicsHooks();
        s_save = save.Path();
        s_bundle = bundle.Path();
        GR_SetSaveDirectoryProvider([] { return s_save.c_str(); });
        File_SetBundleDirectoryProvider([] { return s_bundle.c_str(); });
        IniErrors().clear();
        VM_SetErrorThrowHook([](const VMErrorReport& r) { IniErrors().emplace_back(r.message); }, [] { return true; });
        g_VariableNameTablesExist = true;
    }
    void TearDown() override
    {
        // Results are the caller's to free, as the interpreter would.
        for (RValue& r : m_results) RValue_Free(&r);
        m_results.clear();
        // The open file is global. A test that ends early would leave it to the next one, and
        // WithoutAnOpenFile needs none to be open.
        g_IniFile.reset();
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        // The providers go before the TempFolder members are destroyed, so they do not outlive the
        // folders they name.
        GR_SetSaveDirectoryProvider(nullptr);
        File_SetBundleDirectoryProvider(nullptr);
        Function_FreeAll();
    }
    std::vector<RValue> m_results;
    // Takes over the arguments and frees them after the call, so values from S() can be passed
    // inline. The result is kept in m_results and freed in TearDown; the caller gets a plain copy
    // to read during the test and must not free it.
    RValue Call(const char* name, std::vector<RValue> args)
    {
        RValue result;
        RValue_SetUndefined(&result);
        vmtest::CallBuiltin(result, name, args);
        for (RValue& a : args) RValue_Free(&a);
        m_results.push_back(result);
        return result;
    }
    static RValue S(const char* s)
    {
        RValue v;
        RValue_SetUndefined(&v);
        RValue_SetString(&v, s);
        return v;
    }
    // A value of another kind gives "?", so a wrong kind fails the comparison instead of being
    // read as a string.
    static std::string Text(const RValue& v) { return RValue_GetKind(&v) == VALUE_STRING ? RValue_StringText(&v) : "?"; }
    std::string FileText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};
std::string IniBuiltins::s_save, IniBuiltins::s_bundle;

TEST_F(IniBuiltins, WithoutAnOpenFile)
{
    Call("ini_read_string", {S("a"), S("b"), S("d")});
    EXPECT_EQ(IniErrors().back(), "Trying to read from undefined INI file");
    // The default 4 comes back when no file is open. The cast binds the returned temporary to a
    // const reference so that its address can be taken.
    EXPECT_EQ(RValue_ToReal(&(const RValue&)Call("ini_read_real", {S("a"), S("b"), RValue_MakeReal(4)})), 4);
    Call("ini_write_real", {S("a"), S("b"), RValue_MakeReal(1)});
    EXPECT_EQ(IniErrors().back(), "Trying to write to undefined INI file");
    Call("ini_key_delete", {S("a"), S("b")});
    EXPECT_EQ(IniErrors().back(), "Trying to change undefined INI file");
    EXPECT_EQ(Text(Call("ini_close", {})), "");
}

TEST_F(IniBuiltins, WritesQuotedInFirstOrderIntoTheSaveArea)
{
    std::ofstream(s_bundle + "cfg.ini") << "[video]\nwidth=640\n[audio]\nvolume=1\n";
    Call("ini_open", {S("cfg.ini")});
    EXPECT_EQ(RValue_ToReal(&(const RValue&)Call("ini_read_real", {S("video"), S("width"), RValue_MakeReal(0)})), 640);
    Call("ini_write_string", {S("audio"), S("music"), S("on")});
    Call("ini_write_real", {S("video"), S("scale"), RValue_MakeReal(1e300)});
    Call("ini_write_string", {S("new"), S("k"), S("line\r\nbreak")});
    EXPECT_EQ(Call("ini_section_exists", {S("new")}).real, 0) << "line breaks are refused";
    // This pair acts as a command: the file is written at once, while still open, and the pair
    // itself is not stored.
    Call("ini_write_string", {S("SYSTEM_COMMAND"), S("INI_FILE_FLUSH"), S("NOW")});
    // "%f" prints 1e300 as 301 digits, a point and six decimals, 308 characters, which fits in
    // 400.
    char scale[400];
    snprintf(scale, sizeof scale, "%f", 1e300);
    const std::string expected = "[video]\r\nwidth=\"640\"\r\nscale=\"" + std::string(scale) +
                                 "\"\r\n[audio]\r\nvolume=\"1\"\r\nmusic=\"on\"\r\n";
    EXPECT_GT(strlen(scale), 300u) << "written whole";
    EXPECT_EQ(FileText(s_save + "cfg.ini"), expected);
    EXPECT_EQ(FileText(s_bundle + "cfg.ini"), "[video]\nwidth=640\n[audio]\nvolume=1\n") << "the game's copy stays";
    EXPECT_EQ(Call("ini_section_exists", {S("SYSTEM_COMMAND")}).real, 0);
    Call("ini_key_delete", {S("audio"), S("volume")});
    EXPECT_EQ(Text(Call("ini_close", {})), "[video]\r\nwidth=\"640\"\r\nscale=\"" + std::string(scale) +
                                               "\"\r\n[audio]\r\nmusic=\"on\"\r\n");
    // The save-area copy shadows the game's from now on.
    Call("ini_open", {S("cfg.ini")});
    // The bundle's copy still has volume, so 0 shows that the two files are not merged.
    EXPECT_EQ(Call("ini_key_exists", {S("audio"), S("volume")}).real, 0);
    EXPECT_EQ(Text(Call("ini_read_string", {S("audio"), S("music"), S("off")})), "on");
    EXPECT_EQ(Text(Call("ini_read_string", {S("audio"), S("missing"), RValue_MakeReal(7)})), "7")
        << "a number as the default gives its text";
    // The streamed front() is evaluated only if the check fails, when the list has an entry.
    EXPECT_TRUE(IniErrors().empty()) << IniErrors().front();
    Call("ini_close", {});

    Call("ini_open_from_string", {S("[s]\nk=v\n")});
    Call("ini_write_string", {S("s"), S("k"), S("w")});
    EXPECT_EQ(Text(Call("ini_close", {})), "[s]\r\nk=\"w\"\r\n");
    EXPECT_FALSE(std::filesystem::exists(s_save + "k")) << "a file made from text is never written";
}

} // namespace
