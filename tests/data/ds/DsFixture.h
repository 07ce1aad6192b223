// Shared fixture of the container tests: the ds builtins registered once,
// errors and warnings recorded instead of thrown, every container freed
// after each test, and the collector's fixture for the proxy tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/ds/DsCore.h"
#include "tests/gc/GCFixture.h"
#include "vm/Builtins.h"
#include "vm/RValue.h"

namespace dstest {

extern std::vector<std::string> g_Messages;

class DsTest : public gctest::GCFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Calls a builtin by name; the result is owned by the fixture.
    RValue Call(const char* name, std::vector<RValue> args);
    double Num(const char* name, std::vector<RValue> args);
    // A string value owned by the fixture.
    RValue Str(const char* text);
    static RValue R(double d) { return RValue_MakeReal(d); }
    bool HasMessage(const std::string& text) const;
    std::string Messages() const;

    std::vector<RValue> m_owned;
};

} // namespace dstest
