/*
 * Runs ds builtins by name for the tests and records what they report. SetUp installs the hook
 * that fills g_Messages, Call invokes a builtin directly, Num narrows its result to a double, and
 * HasMessage and Messages read the record back. Results and strings gather in m_owned, which
 * TearDown releases after the containers.
 */
#include "tests/data/ds/DsFixture.h"

#include "vm/Error.h"
#include "vm/RefArray.h"

namespace dstest {

std::vector<std::string> g_Messages;

namespace {
void Record(const VMErrorReport& r) { g_Messages.emplace_back(r.message); }
bool OnMainThread() { return true; }
} // namespace

void DsTest::SetUp()
{
    GCFixture::SetUp();
    // The flag is static, so the first test registers the builtins and later tests reuse them.
    static bool s_registered = false;
    if (!s_registered) {
        InitDSFunctions();
        s_registered = true;
    }
    VM_SetErrorThrowHook(Record, OnMainThread);
    g_VariableNameTablesExist = true;
    g_ErrorOnWarning = true; // warnings reach the recorder too
    g_Messages.clear();
    g_DSPrecision = 1e-8;
}

void DsTest::TearDown()
{
    DS_FreeAll();
    for (RValue& v : m_owned) RValue_Free(&v);
    m_owned.clear();
    g_ErrorOnWarning = false;
    VM_SetErrorThrowHook(nullptr, nullptr);
    GCFixture::TearDown();
}

RValue DsTest::Call(const char* name, std::vector<RValue> args)
{
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result = RValue_MakeUndefined();
    BuiltinFunction* entry = Function_GetBuiltin(id);
    // A failed EXPECT_TRUE does not leave the function, so a null entry needs its own exit.
    if (entry == nullptr) return result;
    BuiltinFunction* saved = g_RunningBuiltin;
    g_RunningBuiltin = entry;
    entry->impl(result, nullptr, nullptr, int32_t(args.size()), args.data());
    g_RunningBuiltin = saved;
    m_owned.push_back(result);
    return result;
}

double DsTest::Num(const char* name, std::vector<RValue> args)
{
    const RValue r = Call(name, std::move(args));
    // Undefined gives -999999 and kinds not listed, such as strings, give -888888, so tests can
    // tell the two apart.
    switch (r.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL: return r.real;
    case VALUE_REF:
    case VALUE_INT32: return r.v32;
    case VALUE_UNDEFINED: return -999999;
    default: return -888888;
    }
}

RValue DsTest::Str(const char* text)
{
    RValue v;
    RValue_InitString(&v, text);
    m_owned.push_back(v);
    return v;
}

bool DsTest::HasMessage(const std::string& text) const
{
    for (const std::string& m : g_Messages)
        if (m.find(text) != std::string::npos) return true;
    return false;
}

std::string DsTest::Messages() const
{
    std::string s;
    for (const std::string& m : g_Messages) s += m + " | ";
    return s;
}

} // namespace dstest
