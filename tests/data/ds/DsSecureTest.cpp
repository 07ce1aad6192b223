// Protected map files: bound to the machine's identifier, refused elsewhere.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "data/BufferTable.h"
#include "data/MemoryBuffer.h"
#include "data/ds/DsMap.h"
#include "data/ds/DsSecure.h"
#include "tests/TempFolder.h"
#include "tests/data/ds/DsFixture.h"

using dstest::DsTest;
using dstest::g_Messages;

namespace {

// Saves a ds_map through the secure builtins, to a file or a buffer, and checks when it loads
// back. The fixture points two globals, the path resolver and the machine identifier files, at a
// temporary folder, and puts both right again after each test. A failed load shows as handle -1, a
// good one as a new map.
std::string s_folder;

class DsSecureTest : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        s_folder = m_temp.Path();
        // The lambda captures nothing and finds the folder through s_folder, so SetUp must fill
        // that first.
        g_DsSecureResolvePath = [](const char* name, std::string* out) {
            *out = s_folder + "/" + name;
            return true;
        };
        // Kept because UseMachineId overwrites both entries, which outlive the test.
        m_savedIds[0] = g_DsMachineIdFiles[0];
        m_savedIds[1] = g_DsMachineIdFiles[1];
    }
    void TearDown() override
    {
        g_DsSecureResolvePath = nullptr;
        g_DsMachineIdFiles[0] = m_savedIds[0];
        g_DsMachineIdFiles[1] = m_savedIds[1];
        DsTest::TearDown();
    }
    // Makes a one-line file the only source of the identifier; a second call in the same test acts
    // as a move to another machine.
    void UseMachineId(const char* id)
    {
        m_idPath = m_temp.Path() + "/machine-id";
        // The unnamed stream closes at the end of this statement, so the text is on disk before a
        // builtin reads it.
        std::ofstream(m_idPath) << id << "\n";
        // The global holds a bare pointer into m_idPath, so the string is a member and the pointer
        // is taken again after each assignment.
        g_DsMachineIdFiles[0] = m_idPath.c_str();
        g_DsMachineIdFiles[1] = nullptr;
    }
    std::string ReadFile(const std::string& name)
    {
        std::ifstream in(m_temp.Path() + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    TempFolder m_temp;
    std::string m_idPath;
    const char* m_savedIds[2] = {};
};

TEST_F(DsSecureTest, SavedMapLoadsOnTheSameMachineOnly)
{
    UseMachineId("0123456789abcdef0123456789abcdef");
    const RValue m = Call("ds_map_create", {});
    Call("ds_map_add", {m, Str("name"), Str("qv")});
    Call("ds_map_add", {m, Str("n"), R(2.5)});
    EXPECT_EQ(Num("ds_map_secure_save", {m, Str("save.dat")}), 0);
    const std::string bytes = ReadFile("save.dat");
    ASSERT_GT(bytes.size(), 80u);
    // The file opens with the 80-character key for the current machine, in lowercase hex; the
    // map's data follows.
    EXPECT_EQ(bytes.substr(0, 80), DsMap_SecureKey());
    for (char c : bytes.substr(0, 80)) EXPECT_TRUE(isxdigit(c) && !isupper(c));

    const RValue back = Call("ds_map_secure_load", {Str("save.dat")});
    ASSERT_GE(back.v32, 0);
    EXPECT_NE(back.v32, m.v32);
    EXPECT_STREQ(Call("ds_map_find_value", {back, Str("name")}).str->text, "qv");
    EXPECT_EQ(Num("ds_map_find_value", {back, Str("n")}), 2.5);

    // An altered key, an altered body, another machine, a missing file.
    std::string altered = bytes;
    // Picks a different digit that is still valid hex, so only the key comparison can fail.
    altered[3] = altered[3] == 'a' ? 'b' : 'a';
    std::ofstream(m_temp.Path() + "/k.dat", std::ios::binary) << altered;
    EXPECT_EQ(Call("ds_map_secure_load", {Str("k.dat")}).v32, -1);
    altered = bytes;
    // Index 90 lies past the 80 key characters, so the key still matches and the body causes the
    // refusal.
    altered[90] = '*';
    altered.resize(100);
    std::ofstream(m_temp.Path() + "/b.dat", std::ios::binary) << altered;
    EXPECT_EQ(Call("ds_map_secure_load", {Str("b.dat")}).v32, -1);
    EXPECT_EQ(Call("ds_map_secure_load", {Str("none.dat")}).v32, -1);
    // save.dat itself is unchanged and loaded earlier; only the identifier differs now.
    UseMachineId("another machine");
    EXPECT_EQ(Call("ds_map_secure_load", {Str("save.dat")}).v32, -1);
    // No readable identifier: the fallback text still binds the file.
    g_DsMachineIdFiles[0] = nullptr;
    Call("ds_map_secure_save", {m, Str("fallback.dat")});
    EXPECT_GE(Call("ds_map_secure_load", {Str("fallback.dat")}).v32, 0);
}

TEST_F(DsSecureTest, BufferFormLoadsFromTheBufferPosition)
{
    auto* buffer = new MemoryBuffer();
    const int32_t slot = Buffer_AllocSlot();
    Buffer_SetSlot(slot, buffer);
    const RValue m = Call("ds_map_create", {});
    Call("ds_map_add", {m, Str("k"), R(1)});
    EXPECT_EQ(Num("ds_map_secure_save_buffer", {m, R(slot)}), 0);
    // Saving leaves the position behind the written bytes and loading starts there, hence -1 until
    // Seek(0).
    EXPECT_EQ(Call("ds_map_secure_load_buffer", {R(slot)}).v32, -1) << "the position is past the saved bytes";
    buffer->Seek(0);
    const RValue back = Call("ds_map_secure_load_buffer", {R(slot)});
    ASSERT_GE(back.v32, 0);
    EXPECT_EQ(Num("ds_map_find_value", {back, Str("k")}), 1);
    // No buffer was set at this index, so the builtin must report it.
    Call("ds_map_secure_save_buffer", {m, R(slot + 100)});
    EXPECT_TRUE(HasMessage("Illegal Buffer Index")) << Messages();
    Buffer_FreeSlot(slot);
}

} // namespace
