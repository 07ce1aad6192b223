/*
 * Runs the alarm, game speed and extension builtins by name through Call, with the registry
 * refilled before every test so that the builtins under test are registered. Error texts land in
 * Errors() while a CaptureScope is alive, and the tests compare them word for word. The extension
 * tests build on the same fixture and also swap the process-wide extension table for one of their
 * own, putting the old one back afterwards. Game speed is process-wide too, so the test that
 * changes it sets a rate again at its end.
 */
#include "runner/AlarmBuiltins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/Instance.h"
#include "runner/Extensions.h"
#include "runner/MainLoop.h"
#include "tests/runner/TimeTestSupport.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

using timetest::Call;
using timetest::CaptureScope;
using timetest::Errors;
using timetest::Str;
using timetest::TextArgs;

namespace {

RValue R(double d) { return RValue_MakeReal(d); }

class AlarmBuiltinsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Emptying the registry first keeps names left by another test from being registered a
        // second time.
        Function_FreeAll();
        AlarmBuiltins_RegisterAlarms();
        AlarmBuiltins_RegisterGameSpeed();
        AlarmBuiltins_RegisterExtensions();
    }
    void TearDown() override { Function_FreeAll(); }
};

TEST_F(AlarmBuiltinsTest, AlarmsOfInstancesOnly)
{
    CaptureScope capture;
    auto* inst = new CInstance(0, 0, 100001, 0, false);
    // Slots start at -1 so that a write landing in the wrong slot shows up in the loop below.
    for (int32_t& a : inst->alarm) a = -1;
    // Slots run from 0 to 11. Index 3 is stored, while 12 and -1 lie just outside and must change
    // nothing and report nothing.
    Call("alarm_set", {R(3), R(25)}, inst);
    Call("alarm_set", {R(12), R(5)}, inst);
    Call("alarm_set", {R(-1), R(5)}, inst);
    EXPECT_EQ(inst->alarm[3], 25);
    for (int i = 0; i < 12; ++i) {
        if (i != 3) {
            EXPECT_EQ(inst->alarm[i], -1) << i;
        }
    }
    EXPECT_EQ(Call("alarm_get", {R(3)}, inst).real, 25.0);
    // An index out of range reads as -1, the same answer an unset slot gives here.
    EXPECT_EQ(Call("alarm_get", {R(12)}, inst).real, -1.0);
    EXPECT_EQ(Call("alarm_get", {R(-1)}, inst).real, -1.0);
    EXPECT_TRUE(Errors().empty());

    // A struct as self (a struct's method calling it).
    CScriptObject* st = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    // The struct is passed where an instance is expected, so the builtin has to tell the two apart
    // before it touches any alarm slot.
    Struct_InitPlain(st);
    Call("alarm_set", {R(0), R(1)}, reinterpret_cast<CInstance*>(st));
    Call("alarm_get", {R(0)}, reinterpret_cast<CInstance*>(st));
    // No self at all is refused the same way as a struct, which makes the third error counted
    // below.
    Call("alarm_get", {R(0)}, nullptr);
    ASSERT_EQ(Errors().size(), 3u);
    EXPECT_EQ(Errors()[0], "alarm_set() can only be called from an instance\n");
    EXPECT_EQ(Errors()[1], "alarm_get() can only be called from an instance\n");
    delete inst;
}

TEST_F(AlarmBuiltinsTest, GameSpeedInBothTypes)
{
    CaptureScope capture;
    // Type 0 counts frames per second and type 1 microseconds per frame, so 60 reads back as
    // 1000000 / 60, about 16666.67, in type 1.
    Call("game_set_speed", {R(60), R(0)});
    EXPECT_DOUBLE_EQ(Call("game_get_speed", {R(1)}).real, 1000000.0 / 60.0);
    EXPECT_DOUBLE_EQ(Call("game_get_speed", {R(0)}).real, 60.0);
    // The rate is held as frames per second whichever type sets it: 16666 microseconds become
    // about 60.0024.
    Call("game_set_speed", {R(16666), R(1)});
    EXPECT_DOUBLE_EQ(g_FrameRateClock.targetFps.load(), 1000000.0 / 16666.0);
    Call("game_set_speed", {R(30), R(2)}); // no such type: nothing
    EXPECT_DOUBLE_EQ(g_FrameRateClock.targetFps.load(), 1000000.0 / 16666.0);
    Call("game_set_speed", {R(-1), R(0)});
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0], "game_set_speed() - game time can't run backwards");
    // Zero microseconds per frame has no finite rate, so it is stored as a target of 0 and not
    // divided.
    Call("game_set_speed", {R(0), R(1)});
    EXPECT_EQ(g_FrameRateClock.targetFps.load(), 0.0);
    // Without a fixed rate the measured rate answers.
    EXPECT_DOUBLE_EQ(Call("game_get_speed", {R(0)}).real, Timing_GetFrameRate());
    // The clock outlives the test, so a normal rate is set again before other tests run.
    Timing_SetFrameRate(60);
}

// One extension with a bool and a string option, one without options.
class ExtensionQueries : public AlarmBuiltinsTest {
protected:
    void SetUp() override
    {
        // The base step clears and refills the registry; the table is built after it.
        AlarmBuiltinsTest::SetUp();
        // Names and values are heap copies because the records are destroyed in TearDown and may
        // not point at literals.
        auto text = [](const char* s) { return String_Duplicate(s); };
        auto* a = new CExtension();
        a->name = text("Haptics");
        a->version = text("1.2.0");
        a->optionCount = 2;
        a->options = new CExtensionOption*[2];
        // Option values are held as base64 text with a kind beside them. The test below reads kind
        // 0 back as a bool and kind 2 as a string, so decoding and conversion happen on the way
        // out.
        const struct {
            const char* name;
            const char* base64;
            int32_t kind;
        } options[] = {{"enabled", "VHJ1ZQ==", 0}, {"greeting", "aGVsbG8=", 2}};
        for (int i = 0; i < 2; ++i) {
            a->options[i] = new CExtensionOption();
            a->options[i]->name = text(options[i].name);
            a->options[i]->value = text(options[i].base64);
            a->options[i]->kind = options[i].kind;
        }
        // No options are set here, so this record relies on its constructor leaving the count at
        // zero and the array null.
        auto* b = new CExtension();
        b->name = text("Plain");
        b->version = text("0.1");
        m_list = new CExtension*[2]{a, b};
        m_saved = g_Extensions;
        m_savedCount = g_ExtensionCount;
        g_Extensions = m_list;
        g_ExtensionCount = 2;
    }
    void TearDown() override
    {
        // The globals go back first, so they never point at records being deleted.
        g_Extensions = m_saved;
        g_ExtensionCount = m_savedCount;
        // The records' own destructors free what the loader would own; the
        // arrays here were made with new[].
        for (int i = 0; i < 2; ++i) {
            CExtension* e = m_list[i];
            CExtensionOption** options = e->options;
            const int32_t n = e->optionCount;
            // Detaching the options before the record is deleted keeps its destructor from freeing
            // them a second time. For Plain the loop does not run and the array is null, which
            // delete[] accepts.
            e->options = nullptr;
            e->optionCount = 0;
            for (int32_t j = 0; j < n; ++j) delete options[j];
            delete[] options;
            delete e;
        }
        delete[] m_list;
        AlarmBuiltinsTest::TearDown();
    }
    CExtension** m_list = nullptr;
    CExtension** m_saved = nullptr;
    int32_t m_savedCount = 0;
};

TEST_F(ExtensionQueries, ReadTheTable)
{
    TextArgs text; // texts passed straight into calls
    CaptureScope capture;
    EXPECT_EQ(Call("extension_exists", {text("Haptics")}).real, 1.0);
    EXPECT_EQ(Call("extension_exists", {text("Nope")}).real, 0.0);
    RValue v = Call("extension_get_version", {text("Haptics")});
    EXPECT_STREQ(RValue_StringText(&v), "1.2.0");
    RValue_Free(&v);
    // The result goes into v because RValue_GetKind needs an address. An undefined value holds
    // nothing to free.
    EXPECT_EQ(RValue_GetKind(&(v = Call("extension_get_version", {text("Nope")}))), VALUE_UNDEFINED);
    EXPECT_EQ(Call("extension_get_option_count", {text("Haptics")}).real, 2.0);
    EXPECT_EQ(RValue_GetKind(&(v = Call("extension_get_option_count", {text("Nope")}))), VALUE_UNDEFINED);

    // Names come in table order, enabled then greeting, so element 1 is greeting.
    RValue names = Call("extension_get_option_names", {text("Haptics")});
    ASSERT_EQ(RValue_GetKind(&names), VALUE_ARRAY);
    ASSERT_EQ(names.arr->length, 2);
    EXPECT_STREQ(RValue_StringText(&names.arr->elements[1]), "greeting");
    EXPECT_EQ(names.arr->elements[0].flags, 0u);
    EXPECT_EQ(names.arr->elements[1].flags, 0u);
    RValue_Free(&names);
    // An extension without options answers an empty array, while an unknown extension answers
    // undefined.
    names = Call("extension_get_option_names", {text("Plain")});
    ASSERT_EQ(RValue_GetKind(&names), VALUE_ARRAY);
    EXPECT_EQ(names.arr->length, 0);
    RValue_Free(&names);
    EXPECT_EQ(RValue_GetKind(&(v = Call("extension_get_option_names", {text("Nope")}))), VALUE_UNDEFINED);

    RValue value = Call("extension_get_option_value", {text("Haptics"), text("greeting")});
    EXPECT_STREQ(RValue_StringText(&value), "hello");
    RValue_Free(&value);
    RValue byName = RValue_MakeUndefined();
    // This is the C++ way to the same lookup: it takes plain text and writes into the caller's
    // value. A bool holds no storage, so byName is reused below without being freed.
    Extension_GetOptionValueByName(&byName, "Haptics", "enabled");
    EXPECT_EQ(RValue_GetKind(&byName), VALUE_BOOL);
    EXPECT_EQ(byName.real, 1.0);
    Extension_GetOptionValueByName(&byName, "Haptics", "missing");
    EXPECT_EQ(RValue_GetKind(&byName), VALUE_UNDEFINED);

    // All options come back as one struct with a member per option, read here by variable slot.
    RValue options = Call("extension_get_options", {text("Haptics")});
    ASSERT_EQ(RValue_GetKind(&options), VALUE_OBJECT);
    RValue member = RValue_MakeUndefined();
    ASSERT_TRUE(Variable_GetValue(options.obj, Variable_GetSlot("greeting"), ARRAY_NO_INDEX, &member, false));
    EXPECT_STREQ(RValue_StringText(&member), "hello");
    RValue_Free(&member);
    RValue_Free(&options);
    // Unknown extensions and options have so far been answered quietly; only the missing arguments
    // below raise errors.
    EXPECT_TRUE(Errors().empty());

    Call("extension_exists", {});
    Call("extension_get_option_value", {text("Haptics")});
    ASSERT_EQ(Errors().size(), 2u);
    EXPECT_EQ(Errors()[0], "extension_exists() - requires one argument to be passed in");
    EXPECT_EQ(Errors()[1], "extension_get_option_value() - requires two arguments to be passed in");
}

} // namespace
