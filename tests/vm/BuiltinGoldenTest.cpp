// Builtin ids are registry indices that compiled games refer to, so the
// registration order is an interface. Registers every group the engine has
// and compares name -> id with the checked-in list. After an intended change
// (a new group plugged in), rewrite the list with
// QV_UPDATE_BUILTIN_IDS=1 qv_tests_props --gtest_filter=BuiltinGolden.*
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runner/Main.h"
#include "gamedata/Registration.h"
#include "tests/vm/RegisterEveryGroup.h"
#include "vm/Builtins.h"
#include "tests/TestPath.h"

namespace {

std::string CurrentList()
{
    std::ostringstream out;
    for (int32_t i = 0; i < g_BuiltinFunctions.count; ++i)
        out << g_BuiltinFunctions.entries[i].name << ' ' << i << ' ' << g_BuiltinFunctions.entries[i].argCount << '\n';
    return out.str();
}

TEST(BuiltinGolden, IdsMatchTheCheckedInList)
{
    Function_FreeAll();
    Registration_Reset();
    RegisterEveryGroupQuietly();
    const std::string current = CurrentList();
    Function_FreeAll();
    Registration_Reset();
    ASSERT_FALSE(current.empty());

    const char* update = std::getenv("QV_UPDATE_BUILTIN_IDS");
    if (update != nullptr && update[0] == '1') {
        std::ofstream(TestPath(QV_BUILTIN_IDS_FILE)) << current;
        GTEST_SKIP() << "rewrote " << TestPath(QV_BUILTIN_IDS_FILE);
    }
    std::ifstream in(TestPath(QV_BUILTIN_IDS_FILE));
    ASSERT_TRUE(in.good()) << "missing " << TestPath(QV_BUILTIN_IDS_FILE);
    std::stringstream golden;
    golden << in.rdbuf();
    // Line by line, so that a failure names the first builtin that moved.
    std::istringstream a(golden.str()), b(current);
    std::string expected, actual;
    int line = 1;
    while (std::getline(a, expected)) {
        ASSERT_TRUE(std::getline(b, actual)) << "registry ends before line " << line << ": " << expected;
        ASSERT_EQ(actual, expected) << "line " << line;
        ++line;
    }
    EXPECT_FALSE(std::getline(b, actual)) << "registry has more builtins than the list, from: " << actual;
}

} // namespace
