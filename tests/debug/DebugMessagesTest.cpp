/*
 * Calls the two debug message builtins directly with hand-built argument vectors and checks the
 * text they send to standard output. The fixture swaps the stdout sink and the VM error hook for
 * recorders, so printed pieces and error messages end up in two file-level vectors that the tests
 * compare. Calls go through one helper that keeps the argument values until the next call or the
 * teardown releases them. Because the hooks and vectors are global, setup clears and installs them
 * and teardown takes the hooks out again.
 */
#include "debug/DebugMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"
#include "vm/RValueConvert.h"

namespace {

// One entry per sink call, so a test can check where a long text was split as well as the joined
// result.
std::vector<std::string> g_writes;
void RecordWrite(const char* text, size_t len) { g_writes.emplace_back(text, len); }

std::vector<std::string> g_errors;
void RecordError(const VMErrorReport& r) { g_errors.emplace_back(r.message); }
bool OnMainThread() { return true; }

RValue Str(const std::string& text)
{
    RValue v;
    RValue_SetUndefined(&v);
    RValue_SetString(&v, text.c_str());
    return v;
}

RValue Array(std::initializer_list<const char*> items)
{
    RefArray* array = RefArray_Create();
    array->Resize(static_cast<int32_t>(items.size()));
    int32_t i = 0;
    for (const char* item : items) {
        RValue_SetUndefined(&array->elements[i]);
        RValue_SetString(&array->elements[i++], item);
    }
    RValue v;
    RValue_SetUndefined(&v);
    // The value now holds the only pointer to the array; FreeArgs releases it.
    v.arr = array;
    v.kind = VALUE_ARRAY;
    return v;
}

class DebugMessagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_writes.clear();
        g_errors.clear();
        Output::SetStdoutSink(RecordWrite);
        VM_SetErrorThrowHook(RecordError, OnMainThread);
        g_VariableNameTablesExist = true;
    }
    void TearDown() override
    {
        Output::SetStdoutSink(nullptr);
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        FreeArgs();
    }

    void FreeArgs()
    {
        for (RValue& v : args_) {
            if (RValue_GetKind(&v) == VALUE_ARRAY) {
                RefArray_Free(v.arr);
                // The kind is reset once the array is gone, so the RValue_Free below does not see
                // a pointer to freed memory.
                RValue_SetUndefined(&v);
            }
            RValue_Free(&v);
        }
        args_.clear();
    }

    std::string Printed() const
    {
        std::string all;
        for (const std::string& w : g_writes) all += w;
        return all;
    }

    void Call(void (*fn)(RValue&, CInstance*, CInstance*, int32_t, RValue*), std::vector<RValue> args)
    {
        // The previous call's values are released while the vector still holds them, before the
        // new ones replace it.
        FreeArgs();
        args_ = std::move(args);
        RValue result;
        RValue_SetUndefined(&result);
        fn(result, nullptr, nullptr, static_cast<int32_t>(args_.size()), args_.data());
        EXPECT_EQ(RValue_GetKind(&result), VALUE_UNDEFINED) << "neither builtin sets a result";
    }

    std::vector<RValue> args_;
};

TEST_F(DebugMessagesTest, PrintsValuesAndExpandsTemplates)
{
    struct Case {
        std::vector<RValue> args;
        const char* expected;
    };
    std::vector<Case> cases;
    cases.push_back({{RValue_MakeReal(5)}, "5\n"});
    cases.push_back({{RValue_MakeReal(5), RValue_MakeReal(6)}, "5\n"});
    cases.push_back({{RValue_MakeReal(2.5)}, "2.50\n"});
    cases.push_back({{Str("a{0}b{1}"), RValue_MakeReal(1), Str("x")}, "a1bx\n"});
    // Doubled braces come out as single ones, so the 7 is not filled in.
    cases.push_back({{Str("{{0}}"), RValue_MakeReal(7)}, "{0}\n"});
    // With no further argument the text is printed as it stands, placeholder included.
    cases.push_back({{Str("only {0}")}, "only {0}\n"});
    for (Case& c : cases) {
        g_writes.clear();
        Call(F_ShowDebugMessage, std::move(c.args));
        EXPECT_EQ(Printed(), c.expected);
    }
}

TEST_F(DebugMessagesTest, ExtFillsPlaceholdersFromTheArrayAndChecksItsArguments)
{
    Call(F_ShowDebugMessageExt, {Str("{1}-{0}"), Array({"p", "q"})});
    EXPECT_EQ(Printed(), "q-p\n");
    EXPECT_TRUE(g_errors.empty());

    g_writes.clear();
    Call(F_ShowDebugMessageExt, {RValue_MakeReal(1), Array({"p"})});
    Call(F_ShowDebugMessageExt, {Str("{0}"), RValue_MakeReal(1)});
    EXPECT_EQ(Printed(), "") << "nothing is printed after an argument error";
    ASSERT_EQ(g_errors.size(), 2u);
    EXPECT_EQ(g_errors[0], "show_debug_message_ext :: argument 0 is not a string");
    EXPECT_EQ(g_errors[1], "show_debug_message_ext :: argument 1 is not an array");
}

TEST_F(DebugMessagesTest, LongTextsGoOutIn1023BytePieces)
{
    // 3000 characters and the newline make 3001 bytes: 1023 + 1023 + 955.
    Call(F_ShowDebugMessage, {Str(std::string(3000, 'z'))});
    ASSERT_EQ(g_writes.size(), 3u);
    EXPECT_EQ(g_writes[0], std::string(1023, 'z'));
    EXPECT_EQ(g_writes[1], std::string(1023, 'z'));
    EXPECT_EQ(g_writes[2], std::string(954, 'z') + "\n");

    g_writes.clear();
    // 1024 characters and the newline still go out whole, in one write of 1025 bytes, so splitting
    // starts only above this length.
    Call(F_ShowDebugMessage, {Str(std::string(1024, 'y'))});
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0], std::string(1024, 'y') + "\n");
}

TEST_F(DebugMessagesTest, RegistersBothNamesInOrder)
{
    // The table is emptied first so that both names can only come from this registration.
    Function_FreeAll();
    DebugMessages_Register();
    int32_t a = -1, b = -1;
    ASSERT_TRUE(Function_Find("show_debug_message", &a));
    ASSERT_TRUE(Function_Find("show_debug_message_ext", &b));
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(Function_GetBuiltin(a)->argCount, -1);
    EXPECT_EQ(Function_GetBuiltin(b)->argCount, 2);
    Function_FreeAll();
}

} // namespace
