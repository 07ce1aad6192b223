/*
 * Checks the table of builtin functions, the names and tags of reference types, the readers that
 * turn call arguments into native values, and the scratch memory that holds text made by those
 * readers. Reports are caught by a hook and collected in g_messages, so a test compares both the
 * value a reader falls back to and the exact wording. Registry, running builtin, service hooks and
 * arena are all process-wide, so the fixtures set them up before each test and clear them
 * afterwards. Reader calls take the argument count, the values and a zero-based index.
 */
#include "vm/Builtins.h"

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/VMExec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every reported message, in order; reports are taken off the throw road so
// each reader returns its failure value as it would after a shown error.
std::vector<std::string> g_messages;
void RecordMessage(const VMErrorReport& r) { g_messages.emplace_back(r.message); }
bool OnMainThread() { return true; }


// The registry tests compare only the addresses of these two functions. Their differing results
// also keep a linker that merges identical bodies from giving both one address.
void F_Nothing(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, 1.0); }
void F_Other(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, 2.0); }

// Stand-ins for objects: two distinct addresses, one of them an instance.
alignas(16) char g_instanceObject[64];
alignas(16) char g_plainObject[64];
// Compares addresses and never looks into the object, so plain character buffers will do. For
// another address it returns false and leaves the id untouched.
bool FakeInstanceId(const CScriptObject* object, int32_t* id)
{
    if (object != reinterpret_cast<const CScriptObject*>(g_instanceObject)) return false;
    *id = 100042;
    return true;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Ids are positions in the global table, so it must be empty first for the expected
        // numbers to start at 0.
        Function_FreeAll();
        g_messages.clear();
        VM_SetErrorThrowHook(RecordMessage, OnMainThread);
        g_VariableNameTablesExist = true;
    }
    void TearDown() override
    {
        // The find hooks outrank the builtins, so one left installed would change what names
        // resolve to in later tests.
        Function_SetScriptFindHook(nullptr);
        Function_SetExtensionFindHook(nullptr);
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        Function_FreeAll();
    }
};

TEST_F(RegistryTest, IdsAreRegistrationOrderAndFindResolvesThem)
{
    Function_Add("abs", F_Nothing, 1);
    Function_Add("sqrt", F_Nothing, 1);
    Function_Add("choose", F_Other, -1);
    int32_t id = 99;
    EXPECT_TRUE(Function_Find("sqrt", &id));
    EXPECT_EQ(id, 1);
    EXPECT_TRUE(Function_Find("choose", &id));
    EXPECT_EQ(id, 2);
    // Builtin ids lie below the script range, so the number alone tells which kind of function it
    // refers to.
    EXPECT_LT(id, FUNCTION_ID_SCRIPT_BASE);
    EXPECT_EQ(Function_GetBuiltin(2)->argCount, -1);
    EXPECT_EQ(Function_GetBuiltin(3), nullptr);

    EXPECT_FALSE(Function_Find("Abs", &id)); // case-sensitive
    EXPECT_EQ(id, -1);
    // Any value other than -1 will do here; it proves that the failing lookup overwrites the id.
    id = 7;
    EXPECT_FALSE(Function_Find("", &id));
    EXPECT_EQ(id, -1);
    EXPECT_FALSE(Function_Find(nullptr, &id));
    // An unknown, empty or null name is an ordinary negative answer and produces no report.
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(RegistryTest, DuplicateIsReportedAndTheNameFindsTheNewest)
{
    Function_Add("dup", F_Nothing, 1);
    Function_Add("dup", F_Other, 2);
    Function_Add("after", F_Nothing, 0);
    // Only the second registration is reported, yet it still takes id 1, and "after" therefore
    // gets 2.
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "Function_Add being called twice for the same function name dup");
    EXPECT_EQ(g_BuiltinFunctions.count, 3); // later ids keep their numbers
    int32_t id;
    // The name finds the newest entry; the older one stays under its id.
    ASSERT_TRUE(Function_Find("dup", &id));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(g_BuiltinFunctions.entries[0].impl, F_Nothing);
    ASSERT_TRUE(Function_Find("after", &id));
    EXPECT_EQ(id, 2);

    Function_Replace("dup", F_Nothing);
    EXPECT_EQ(g_BuiltinFunctions.entries[1].impl, F_Nothing);
    EXPECT_EQ(g_BuiltinFunctions.entries[0].impl, F_Nothing);
    // Entry 0 held F_Nothing already, so the previous replacement could not show whether it was
    // touched. This one can: entry 1 changes and entry 0 stays.
    Function_Replace("dup", F_Other);
    EXPECT_EQ(g_BuiltinFunctions.entries[1].impl, F_Other);
    EXPECT_EQ(g_BuiltinFunctions.entries[0].impl, F_Nothing);
    Function_Replace("missing", F_Other); // ignored
    EXPECT_EQ(g_BuiltinFunctions.count, 3);
}

TEST_F(RegistryTest, CapacityGrowsBy500)
{
    // Static, so the texts passed to Function_Add still exist when TearDown clears the registry.
    static std::vector<std::string> names;
    names.clear();
    // All the names are built before the first c_str() call, because a growing vector may move its
    // strings and with them the text of short ones.
    for (int i = 0; i < 501; ++i) names.push_back("f" + std::to_string(i));
    for (int i = 0; i < 500; ++i) Function_Add(names[i].c_str(), F_Nothing, 0);
    EXPECT_EQ(g_BuiltinFunctions.capacity, 500);
    // The first 500 entries fill the table exactly, so this one is the first to need another step
    // of 500. The lookups below show that entries on both sides of the growth are still found.
    Function_Add(names[500].c_str(), F_Nothing, 0);
    EXPECT_EQ(g_BuiltinFunctions.capacity, 1000);
    int32_t id;
    ASSERT_TRUE(Function_Find("f0", &id));
    EXPECT_EQ(id, 0);
    ASSERT_TRUE(Function_Find("f500", &id));
    EXPECT_EQ(id, 500);
    // Freeing returns the table to its initial state, capacity included, so a later registration
    // would start again at id 0.
    Function_FreeAll();
    EXPECT_EQ(g_BuiltinFunctions.count, 0);
    EXPECT_EQ(g_BuiltinFunctions.capacity, 0);
    EXPECT_FALSE(Function_Find("f0", &id));
}

// Finders return an index in their own numbering, or -1 when the name is unknown. "shared" is
// known to both finders and to the builtins, which is what makes the search order visible.
int32_t FindScript(const char* name) { return strcmp(name, "shared") == 0 ? 7 : strcmp(name, "scr_only") == 0 ? 3 : -1; }
int32_t FindExtension(const char* name) { return strcmp(name, "shared") == 0 || strcmp(name, "ext_fn") == 0 ? 12 : -1; }

TEST_F(RegistryTest, ScriptsThenExtensionsThenBuiltins)
{
    Function_Add("shared", F_Nothing, 0);
    Function_Add("ext_fn", F_Nothing, 0);
    int32_t id;
    // With no finders installed the builtin answers, with its plain id 0.
    ASSERT_TRUE(Function_Find("shared", &id));
    EXPECT_EQ(id, 0);

    Function_SetExtensionFindHook(FindExtension);
    // The extension hides the builtin of the same name. Its index 12 is returned on top of the
    // extension base, so it cannot be confused with builtin 12.
    ASSERT_TRUE(Function_Find("ext_fn", &id));
    EXPECT_EQ(id, FUNCTION_ID_EXTENSION_BASE + 12);

    Function_SetScriptFindHook(FindScript);
    // All three sources know this name now; the script wins and its index 7 is added to the script
    // base.
    ASSERT_TRUE(Function_Find("shared", &id));
    EXPECT_EQ(id, FUNCTION_ID_SCRIPT_BASE + 7);
    ASSERT_TRUE(Function_Find("scr_only", &id));
    EXPECT_EQ(id, FUNCTION_ID_SCRIPT_BASE + 3);
}

TEST(RefTypeTest, NamesAndTagsBothWays)
{
    // The order counts, since the table is compared position by position as well as looked up by
    // tag and by name.
    const std::pair<const char*, uint32_t> expected[] = {
        {"instance", 0x4000001}, {"ds_list", 0x2000001}, {"ds_map", 0x2000002}, {"ds_grid", 0x2000004},
        {"ds_queue", 0x2000008}, {"ds_stack", 0x2000010}, {"ds_priority", 0x2000020}, {"object", 0x1000000},
        {"sprite", 0x1000001}, {"sound", 0x1000002}, {"room", 0x1000003}, {"path", 0x1000004},
        {"script", 0x1000005}, {"font", 0x1000006}, {"timeline", 0x1000007}, {"shader", 0x1000008},
        {"sequence", 0x1000009}, {"animcurve", 0x100000A}, {"particle_system_resource", 0x100000B},
        {"dbgref", 0x4000002}, {"particle_system_instance", 0x4000004}, {"particle_emitter", 0x4000008},
        {"particle_type", 0x4000010}, {"buffer", 0x8000001}, {"vertex_buffer", 0x8000002},
        {"vertex_format", 0x8000003}, {"surface", 0x8000004}, {"time_source", 0x8000005}, {"layer", 0x8000006},
        {"flexpanel", 0x8000007}, {"tilemap", 0x100000C}, {"tileset", 0x100000D},
    };
    // Stops the build when a type is added to the table but not to this list, before the loop
    // below could read past its end.
    static_assert(std::size(expected) == REFTYPE_COUNT);
    for (int i = 0; i < REFTYPE_COUNT; ++i) {
        EXPECT_STREQ(RefTypeTable[i].name, expected[i].first);
        EXPECT_EQ(RefTypeTable[i].tag, expected[i].second);
        EXPECT_STREQ(RefType_GetName(expected[i].second), expected[i].first);
        EXPECT_EQ(RefType_FromName(expected[i].first), static_cast<int32_t>(expected[i].second));
    }
    // A tag that isn't in the table still gives a printable name, while the reverse lookup answers
    // -1. Names are matched with their case.
    EXPECT_STREQ(RefType_GetName(0x1000010), "unknown");
    EXPECT_EQ(RefType_FromName("Sprite"), -1);
    EXPECT_EQ(RefType_FromName(""), -1);
    EXPECT_EQ(RefType_FromName(nullptr), -1);
}

// ---------------------------------------------------------------------------
// Argument readers

RValue Real(double d) { RValue v; RValue_SetReal(&v, d); return v; }
RValue Int32(int32_t i) { RValue v; RValue_SetInt32(&v, i); return v; }
RValue Int64(int64_t i) { RValue v; RValue_SetInt64(&v, i); return v; }
RValue Bool(bool b) { RValue v; RValue_SetBool(&v, b); return v; }
RValue Undefined() { RValue v; RValue_SetUndefined(&v); return v; }
RValue Ref(uint32_t tag, int32_t index) { RValue v; RValue_SetRef(&v, tag, index); return v; }
// Built by hand: payload, flags and kind must all be set, because a local RValue starts with
// indeterminate contents.
RValue Ptr(void* p) { RValue v; v.ptr = p; v.flags = 0; v.kind = VALUE_PTR; return v; }
RValue Null() { RValue v; v.v64 = 0; v.flags = 0; v.kind = VALUE_NULL; return v; }
RValue Object(void* p) { RValue v; v.ptr = p; v.flags = 0; v.kind = VALUE_OBJECT; return v; }

// String values that free their records.
struct Strings {
    std::vector<RValue> values;
    // The returned value shares its record with the entry kept in the vector, and that entry does
    // the freeing. Callers must not free the result or use it after this object is gone.
    RValue Of(const char* text)
    {
        RValue v;
        RValue_InitString(&v, text);
        values.push_back(v);
        return v;
    }
    ~Strings()
    {
        for (RValue& v : values) RValue_Free(&v);
    }
};

BuiltinFunction g_testBuiltin = {"test_fn", F_Nothing, -1};

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_messages.clear();
        VM_SetErrorThrowHook(RecordMessage, OnMainThread);
        g_VariableNameTablesExist = true;
        // The readers take the function name for their messages from this global, hence the
        // "test_fn" in the expected texts.
        g_RunningBuiltin = &g_testBuiltin;
        g_ValueServices.instanceId = FakeInstanceId;
    }
    void TearDown() override
    {
        g_RunningBuiltin = nullptr;
        g_ValueServices.instanceId = nullptr;
        // Hooks set by a single test are dropped here, so the next one starts with no callable
        // check and no method maker.
        g_ArgReaderHooks = {nullptr, nullptr};
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        ScratchArena_FreeAll();
    }
    // The one message reported since the last call ("" when none).
    static std::string Message()
    {
        // Several messages give a marker that matches no expected text, so an extra report fails
        // the comparison instead of passing unnoticed. The list is emptied each time, which lets
        // every check cover just the calls since the previous one.
        std::string m = g_messages.size() == 1 ? g_messages[0] : g_messages.empty() ? "" : "<several>";
        g_messages.clear();
        return m;
    }
};

// The number in the text counts from 1 although readers take an index from 0, so index 0 is
// reported as argument 1.
std::string QBGI32(const char* kind, int arg = 1)
{
    return "test_fn argument " + std::to_string(arg) + " incorrect type (" + kind + ") expecting a Number (QBGI32)";
}

TEST_F(ReaderTest, Int32AndUInt32)
{
    Strings s;
    // Fractions are cut toward zero. Large numbers differ by reader: 3e9 gives 3000000000 unsigned
    // and -1294967296 signed, the same 32 bits, while -3e9 keeps its low 32 bits when signed
    // (1294967296) but stops at 0x80000000 when unsigned. Text must begin with a digit in these
    // rows, so a sign, a leading blank or an empty string is refused with 0.
    struct Case {
        RValue v;
        int32_t i32;
        uint32_t u32;
        const char* wrongKind; // null: accepted
    } cases[] = {
        {Real(3.9), 3, 3, nullptr},
        {Real(-3.9), -3, 0xFFFFFFFDu, nullptr},
        {Real(4294967297.0), 1, 1, nullptr},
        {Real(NAN), 0, 0, nullptr},
        {Real(1e300), 0, 0, nullptr},
        {Real(-1.0), -1, 0xFFFFFFFFu, nullptr},
        {Real(-3e9), static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(-3e9))), 0x80000000u, nullptr},
        {Real(3e9), static_cast<int32_t>(3000000000u), 3000000000u, nullptr},
        {Bool(true), 1, 1, nullptr},
        {Int32(-7), -7, static_cast<uint32_t>(-7), nullptr},
        {Int64(0x100000005LL), 5, 5, nullptr},
        {Ref(REFTAG_SPRITE, 9), 9, 9, nullptr},
        {s.Of("12"), 12, 12, nullptr},
        {s.Of("0x1F"), 31, 31, nullptr},
        {Object(g_instanceObject), 100042, 100042, nullptr},
        {s.Of("-12"), 0, 0, "string"},
        {s.Of(""), 0, 0, "string"},
        {s.Of(" 12"), 0, 0, "string"},
        {Undefined(), 0, 0, "undefined"},
        {Object(g_plainObject), 0, 0, "struct"},
        {Ptr(g_plainObject), 0, 0, "ptr"},
        {Null(), 0, 0, "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Arg_GetInt32(1, &c.v, 0), c.i32) << RValue_KindName(&c.v);
        // The message is taken after each read, so a report from the signed reader isn't counted
        // against the unsigned one.
        EXPECT_EQ(Message(), c.wrongKind ? QBGI32(c.wrongKind) : "") << RValue_KindName(&c.v);
        EXPECT_EQ(Arg_GetUInt32(1, &c.v, 0), c.u32) << RValue_KindName(&c.v);
        EXPECT_EQ(Message(), c.wrongKind ? std::string("test_fn argument 1 incorrect type (") + c.wrongKind +
                                               ") expecting a Number (QBGU32)"
                                         : "");
    }
}

TEST_F(ReaderTest, RealFloatAndInt64)
{
    Strings s;
    // Shared by all three readers below, so an index points at the same value each time: index 1
    // is the instance and is named "argument 2" in a message.
    RValue args[] = {s.Of(""), Object(g_instanceObject), s.Of("-12"), s.Of("0x10"), Real(1e300), Int32(-2),
                     s.Of("12abc"), Ptr(nullptr), s.Of("2.5 ")};
    EXPECT_EQ(Arg_GetReal(9, args, 0), 0.0);
    EXPECT_EQ(Message(), "test_fn argument 1 incorrect type (string) expecting a Number (QBGR)");
    EXPECT_EQ(Arg_GetReal(9, args, 1), 0.0); // instances are not numbers here
    EXPECT_EQ(Message(), "test_fn argument 2 incorrect type (struct) expecting a Number (QBGR)");
    EXPECT_EQ(Arg_GetReal(9, args, 2), 0.0);
    EXPECT_EQ(Message(), "test_fn argument 3 incorrect type (string) expecting a Number (QBGR)");
    EXPECT_EQ(Arg_GetReal(9, args, 3), 16.0);
    EXPECT_EQ(Arg_GetReal(9, args, 5), -2.0);
    // The leading digit lets this text through the check, and the conversion then gives NaN
    // without a report.
    EXPECT_TRUE(std::isnan(Arg_GetReal(9, args, 6))); // converted, but not a number
    EXPECT_EQ(Arg_GetReal(9, args, 8), 2.5);
    // One check covers the four accepted reads above, including the text with a trailing blank.
    EXPECT_EQ(Message(), "");

    // The float reader accepts more than the real one: "-12" and an instance's id are both refused
    // above and both read here. The empty string is still refused.
    EXPECT_EQ(Arg_GetFloat(9, args, 2), -12.0f);
    EXPECT_EQ(Arg_GetFloat(9, args, 1), 100042.0f);
    EXPECT_EQ(Message(), "");
    EXPECT_EQ(Arg_GetFloat(9, args, 0), 0.0f);
    EXPECT_EQ(Message(), "test_fn argument 1 incorrect type (string) expecting a Number (QBGF)");

    EXPECT_EQ(Arg_GetInt64(9, args, 3), 16);
    // 1e300 does not fit in 64 bits and comes out as the smallest value, whose low 32 bits are 0;
    // that agrees with the 0 the 32-bit readers give for it.
    EXPECT_EQ(Arg_GetInt64(9, args, 4), INT64_MIN);
    EXPECT_EQ(Arg_GetInt64(9, args, 5), -2);
    EXPECT_EQ(Arg_GetInt64(9, args, 1), 100042);
    EXPECT_EQ(Message(), "");
    EXPECT_EQ(Arg_GetInt64(9, args, 7), 0);
    EXPECT_EQ(Message(), "test_fn argument 8 incorrect type (ptr) expecting a Number");
}

TEST_F(ReaderTest, HexTextKeptAs64BitOnlyByTheInt64Reader)
{
    Strings s;
    RValue v = s.Of("0xFFFFFFFFFFFFFFFF");
    // Sixteen F digits set all 64 bits, which is -1 as a signed number.
    EXPECT_EQ(Arg_GetInt64(1, &v, 0), -1);
    EXPECT_EQ(Arg_GetInt32(1, &v, 0), -1); // beyond 32 bits: an int64, low half kept
    RValue big = s.Of("0x80000000");
    // Read as the positive 2147483648: the text isn't folded into a negative 32-bit number on the
    // way.
    EXPECT_EQ(Arg_GetReal(1, &big, 0), 2147483648.0);
    EXPECT_EQ(Message(), "");
}

TEST_F(ReaderTest, BoolNumberOrPointerAndPointer)
{
    Strings s;
    int target = 0;
    // A number is true only above one half, so 0.5, -1 and an int64 of -5 are all false. Pointers
    // and objects count by being non-null, and undefined is false without a report. Text is
    // refused whatever it says, "true" included.
    struct BoolCase {
        RValue v;
        bool expected;
        const char* wrongKind;
    } cases[] = {
        {Undefined(), false, nullptr}, {Real(0.5), false, nullptr}, {Real(0.51), true, nullptr},
        {Bool(true), true, nullptr},   {Real(-1), false, nullptr},  {Ref(REFTAG_DS_MAP, 0), false, nullptr},
        {Int32(1), true, nullptr},     {Int64(-5), false, nullptr}, {Ptr(&target), true, nullptr},
        {Ptr(nullptr), false, nullptr}, {Object(g_plainObject), true, nullptr},
        {s.Of("true"), false, "string"}, {Null(), false, "null"},
    };
    for (const BoolCase& c : cases) {
        EXPECT_EQ(Arg_GetBool(1, &c.v, 0), c.expected) << RValue_KindName(&c.v);
        EXPECT_EQ(Message(), c.wrongKind ? std::string("test_fn argument 1 incorrect type (") + c.wrongKind +
                                               ") expecting a Boolean (QBGB)"
                                         : "");
    }
    // NaN compares false with everything, so a plain "greater than 0.5" test would give false. The
    // expected true pins the opposite form of the test for values of kind bool.
    RValue nanBool;
    nanBool.real = NAN;
    nanBool.flags = 0;
    nanBool.kind = VALUE_BOOL;
    EXPECT_TRUE(Arg_GetBool(1, &nanBool, 0));

    RValue args[] = {Real(-7.9), Ptr(&target), Int32(-5), Bool(true), s.Of("5")};
    EXPECT_EQ(Arg_GetNumberOrPointer(5, args, 0), -7);
    EXPECT_EQ(Arg_GetNumberOrPointer(5, args, 1), reinterpret_cast<int64_t>(&target));
    EXPECT_EQ(Arg_GetNumberOrPointer(5, args, 2), -5);
    EXPECT_EQ(Message(), "");
    // Refused values give -1 here, not the 0 of the other number readers. A bool is refused too,
    // although those readers accept it.
    EXPECT_EQ(Arg_GetNumberOrPointer(5, args, 3), -1);
    EXPECT_EQ(Message(), "test_fn argument 4 incorrect type (bool) expecting a Number or Pointer");
    EXPECT_EQ(Arg_GetNumberOrPointer(5, args, 4), -1);
    EXPECT_EQ(Message(), "test_fn argument 5 incorrect type (string) expecting a Number or Pointer");

    EXPECT_EQ(Arg_GetPointer(5, args, 1), &target);
    // Numbers are not turned into addresses: the result is null and the type is reported.
    EXPECT_EQ(Arg_GetPointer(5, args, 0), nullptr);
    EXPECT_EQ(Message(), "test_fn argument 1 incorrect type (number) expecting a Pointer");
}

TEST_F(ReaderTest, StringTextOrTextFormInScratchMemory)
{
    Strings s;
    // A string value without a record reads as empty text and is not an error, unlike a value of
    // kind null, which also gives empty text but is reported.
    RValue noRecord;
    noRecord.str = nullptr;
    noRecord.flags = 0;
    noRecord.kind = VALUE_STRING;
    RValue args[] = {s.Of("hello"), Real(1), Real(2.5), Bool(true), Undefined(), Null(), noRecord};
    const RValue* hello = &args[0];
    // The address itself is compared: no copy is made, so the text lasts only as long as the
    // string that owns it.
    EXPECT_EQ(Arg_GetString(7, args, 0), hello->str->text); // the string's own text
    EXPECT_STREQ(Arg_GetString(7, args, 1), "1");
    // Whole numbers are written without decimals, fractions with two, so 2.5 becomes "2.50".
    EXPECT_STREQ(Arg_GetString(7, args, 2), "2.50");
    EXPECT_STREQ(Arg_GetString(7, args, 3), "1");
    EXPECT_STREQ(Arg_GetString(7, args, 4), "undefined");
    EXPECT_STREQ(Arg_GetString(7, args, 6), "");
    EXPECT_EQ(Message(), "");
    EXPECT_STREQ(Arg_GetString(7, args, 5), "");
    EXPECT_EQ(Message(), "test_fn argument 6 incorrect type (null) expecting a String (QBGS)");
}

TEST_F(ReaderTest, ScratchTextStaysValidUntilReset)
{
    RValue one = Real(1), many = Real(123456);
    const char* first = Arg_GetString(1, &one, 0);
    std::vector<const char*> later;
    for (int i = 0; i < 200; ++i) later.push_back(Arg_GetString(1, &many, 0)); // forces overflow blocks
    // The first text is read again after many later requests: adding blocks must leave earlier
    // ones where they are, because callers hold plain pointers into them.
    EXPECT_STREQ(first, "1");
    for (const char* t : later) EXPECT_STREQ(t, "123456");
    EXPECT_GT(ScratchArena_GetStats().overflowBlocks, 1);

    // From here on the earlier pointers must not be read, since their memory is released or handed
    // out again.
    ScratchArena_Reset();
    // After the reset the arena's memory is handed out again from the start.
    const ScratchArenaStats stats = ScratchArena_GetStats();
    EXPECT_EQ(stats.overflowBlocks, 0);
    EXPECT_EQ(stats.bytesLeft, stats.baseSize);
    EXPECT_EQ(stats.baseSize, stats.blockSize); // the largest block made
    const char* again = Arg_GetString(1, &many, 0);
    EXPECT_STREQ(again, "123456");
    // A single short text fits into the retained base block, so no overflow block is needed.
    EXPECT_EQ(ScratchArena_GetStats().overflowBlocks, 0);
}

TEST_F(ReaderTest, ArrayAndStruct)
{
    RefArray* array = RefArray_Create();
    ASSERT_NE(array, nullptr);
    RValue args[] = {Real(1), Undefined(), Object(g_instanceObject), Object(g_plainObject)};
    // The record is put into the value by hand and the value is never released, so the record is
    // freed directly at the end.
    args[1].arr = array;
    args[1].kind = VALUE_ARRAY;

    EXPECT_EQ(Arg_GetArray(4, args, 1, true), array);
    EXPECT_EQ(Arg_GetArray(4, args, 0, false), nullptr);
    // Array messages print the index as passed, from 0, while the struct messages below count from
    // 1.
    EXPECT_EQ(Message(), "test_fn :: argument 0 is not an array");
    array->flags |= ARRAY_FLAG_IMMUTABLE;
    // The last argument says whether the caller means to write: an immutable array is handed out
    // for reading and refused for writing.
    EXPECT_EQ(Arg_GetArray(4, args, 1, false), array);
    EXPECT_EQ(Message(), "");
    EXPECT_EQ(Arg_GetArray(4, args, 1, true), nullptr);
    EXPECT_EQ(Message(), "test_fn :: argument 1 cannot be an immutable array");

    EXPECT_EQ(Arg_GetStruct(4, args, 3), reinterpret_cast<CScriptObject*>(g_plainObject));
    EXPECT_EQ(Message(), "");
    // An instance is also of the object kind; it is told apart by the service that finds an
    // instance id for it.
    EXPECT_EQ(Arg_GetStruct(4, args, 2), nullptr);
    EXPECT_EQ(Message(), "test_fn argument 3 cannot be an instance");
    EXPECT_EQ(Arg_GetStruct(4, args, 0), nullptr);
    EXPECT_EQ(Message(), "test_fn argument 1 incorrect type (number) needs to be a struct");
    RValue marked = Object(g_plainObject);
    marked.kind |= 0x80000000u; // the whole kind word must be 6
    EXPECT_EQ(Arg_GetStruct(1, &marked, 0), nullptr);
    // The name in the message ignores the extra bit, so the text says struct on both sides
    // although the value was refused.
    EXPECT_EQ(Message(), "test_fn argument 1 incorrect type (struct) needs to be a struct");
    RefArray_Free(array);
}

TEST_F(ReaderTest, RefAndRefChecked)
{
    RValue args[] = {Ref(REFTAG_SPRITE, 4), Ref(REFTAG_DS_MAP, 2), Real(3), Undefined(), Real(10), Ref(0x1234, 1)};
    EXPECT_EQ(Arg_GetRef(6, args, 0, REFTAG_SPRITE, false), 4);
    // A plain number is accepted as an index, with no tag to compare.
    EXPECT_EQ(Arg_GetRef(6, args, 2, REFTAG_SPRITE, false), 3);
    EXPECT_EQ(Message(), "");
    EXPECT_EQ(Arg_GetRef(6, args, 1, REFTAG_SPRITE, false), -1);
    EXPECT_EQ(Message(), "test_fn argument 2 incorrect type (ds_map) expecting a sprite");
    // With the last argument true the same refusals still give -1 but stay silent.
    EXPECT_EQ(Arg_GetRef(6, args, 1, REFTAG_SPRITE, true), -1);
    EXPECT_EQ(Arg_GetRef(6, args, 3, REFTAG_SPRITE, true), -1);
    EXPECT_EQ(Message(), "");
    EXPECT_EQ(Arg_GetRef(6, args, 3, REFTAG_SPRITE, false), -1);
    EXPECT_EQ(Message(), "test_fn argument 4 incorrect type (undefined) expecting a sprite");
    // Neither tag is in the table, so both sides of the message fall back to "unknown".
    EXPECT_EQ(Arg_GetRef(6, args, 5, 0x1235, false), -1);
    EXPECT_EQ(Message(), "test_fn argument 6 incorrect type (unknown) expecting a unknown");

    // The limit is exclusive: 10 is out of range for a limit of 10. The index is returned even so,
    // which means the caller can't detect the failure from the result.
    EXPECT_EQ(Arg_GetRefChecked(6, args, 4, REFTAG_SPRITE, 10, nullptr, false, false), 10);
    EXPECT_EQ(Message(), "test_fn argument 5 invalid reference to (sprite) - requested 10 max is 10");
    // The last argument silences the type report but not the range check, so exactly one message
    // appears, about index -1.
    EXPECT_EQ(Arg_GetRefChecked(6, args, 3, REFTAG_SPRITE, 10, nullptr, false, true), -1);
    EXPECT_EQ(Message(), "test_fn argument 4 invalid reference to (sprite) - requested -1 max is 10");
    // Only null or non-null matters in this table. Slot 3 is empty, so index 3 is reported as
    // invalid although it is below the limit of 5.
    void* table[5] = {&args[0], &args[0], &args[0], nullptr, &args[0]};
    EXPECT_EQ(Arg_GetRefChecked(6, args, 2, REFTAG_SPRITE, 5, table, false, false), 3);
    EXPECT_EQ(Message(), "test_fn argument 3 invalid reference to (sprite) - requested 3 max is 5");
    EXPECT_EQ(Arg_GetRefChecked(6, args, 0, REFTAG_SPRITE, 5, table, false, false), 4);
    // With the first flag true, index 10 passes without a report although the table has only five
    // slots.
    EXPECT_EQ(Arg_GetRefChecked(6, args, 4, REFTAG_SPRITE, 5, table, true, false), 10);
    EXPECT_EQ(Message(), "");
}

// Accepts numbers, non-null objects and references of whatever tag; what becomes of an accepted
// value is left to the reader.
bool FakeIsCallable(const RValue* v)
{
    const uint32_t k = v->kind & KIND_MASK;
    return k == VALUE_REAL || (k == VALUE_OBJECT && v->obj) || k == VALUE_REF;
}
int g_methodCalls = 0;
double g_methodId = 0;
// Takes the place of the builtin that makes a method: it expects undefined as the first argument
// and the function as the second, and counts its calls so that the test can tell making from
// passing through.
void FakeMethod(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    ++g_methodCalls;
    EXPECT_EQ(argc, 2);
    EXPECT_EQ(args[0].kind, static_cast<uint32_t>(VALUE_UNDEFINED));
    g_methodId = args[1].real;
    result = Object(g_plainObject);
}

TEST_F(ReaderTest, Callable)
{
    RValue args[] = {Real(12), Object(g_plainObject), Null(), Ref(REFTAG_SCRIPT, 3), Ref(REFTAG_SPRITE, 3)};
    // Without the hooks even a number is refused. The message prints the index as passed, from 0.
    EXPECT_EQ(Arg_GetCallable(5, args, 0, nullptr, nullptr), nullptr); // nothing is callable yet
    EXPECT_EQ(Message(), "test_fn :: argument 0 is neither a method or a function");

    g_ArgReaderHooks = {FakeIsCallable, FakeMethod};
    g_methodCalls = 0;
    EXPECT_EQ(Arg_GetCallable(5, args, 1, nullptr, nullptr), &args[1]); // a method is passed through
    // An accepted reference that isn't to a script is returned as it stands, and the maker is not
    // called.
    EXPECT_EQ(Arg_GetCallable(5, args, 4, nullptr, nullptr), &args[4]);
    EXPECT_EQ(g_methodCalls, 0);

    // A number is a function id and has to be wrapped into a method first. The result is a new
    // value, not a slot of args, and so must be aligned for RValue.
    RValue* made = Arg_GetCallable(5, args, 0, nullptr, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(made) % alignof(RValue), 0u);
    EXPECT_EQ(made->obj, reinterpret_cast<CScriptObject*>(g_plainObject));
    EXPECT_EQ(g_methodCalls, 1);
    EXPECT_EQ(g_methodId, 12.0);

    ASSERT_NE(Arg_GetCallable(5, args, 3, nullptr, nullptr), nullptr); // a script reference
    EXPECT_EQ(g_methodCalls, 2);
    EXPECT_EQ(Message(), "");

    // Null is turned down by the installed check before the maker is reached.
    EXPECT_EQ(Arg_GetCallable(5, args, 2, nullptr, nullptr), nullptr);
    EXPECT_EQ(Message(), "test_fn :: argument 2 is neither a method or a function");
}

TEST_F(ReaderTest, OutsideABuiltinTheNameIsUnknownFunction)
{
    g_RunningBuiltin = nullptr;
    RValue v = Null();
    Arg_GetInt32(1, &v, 0);
    EXPECT_EQ(Message(), "Unknown Function argument 1 incorrect type (null) expecting a Number (QBGI32)");
    Arg_GetArray(1, &v, 0, false);
    EXPECT_EQ(Message(), "Unknown Function :: argument 0 is not an array");
}

TEST_F(ReaderTest, MissingArgumentsReadAsUndefined)
{
    // Exactly one value on the heap: reading a second would be out of bounds.
    std::unique_ptr<RValue[]> args(new RValue[1]);
    args[0] = Real(5);
    EXPECT_EQ(Arg_GetInt32(1, args.get(), 0), 5);
    EXPECT_EQ(Arg_GetInt32(1, args.get(), 1), 0);
    EXPECT_EQ(Message(), QBGI32("undefined", 2));
    // Undefined is false without a report, so only the number readers complain about an argument
    // that was not passed.
    EXPECT_FALSE(Arg_GetBool(1, args.get(), 3));
    EXPECT_STREQ(Arg_GetString(1, args.get(), 1), "undefined");
    // With a count of 0 the argument pointer is not touched, so it may be null.
    EXPECT_EQ(Arg_GetReal(0, nullptr, 0), 0.0);
    EXPECT_EQ(Message(), "test_fn argument 1 incorrect type (undefined) expecting a Number (QBGR)");
    // A negative index is treated as missing too; the message number is the index plus one, here
    // 0.
    EXPECT_EQ(Arg_GetInt32(1, args.get(), -1), 0);
    EXPECT_EQ(Message(), QBGI32("undefined", 0));
}

// ---------------------------------------------------------------------------
// Scratch arena

class ScratchArenaTest : public ::testing::Test {
protected:
    // The arena outlives each test and remembers its block size, so it is emptied first to make
    // the sizes below predictable.
    void SetUp() override { ScratchArena_FreeAll(); }
    void TearDown() override { ScratchArena_FreeAll(); }
};

TEST_F(ScratchArenaTest, GrowsByHalfAndKeepsTheLargestBlockAfterReset)
{
    ScratchArena_Alloc(100);
    // The first block is the request plus half, 100 + 50. The next request finds only 50 bytes
    // left and gets 150 + 75 = 225, and the third finds 25 and gets 225 + 112 = 337, with the half
    // rounded down.
    EXPECT_EQ(ScratchArena_GetStats().blockSize, 150u);
    ScratchArena_Alloc(200);
    EXPECT_EQ(ScratchArena_GetStats().blockSize, 225u);
    EXPECT_EQ(ScratchArena_GetStats().bytesLeft, 25u);
    ScratchArena_Alloc(50);
    EXPECT_EQ(ScratchArena_GetStats().blockSize, 337u);
    // Until the first reset there is no base block, so all three blocks count as overflow.
    EXPECT_EQ(ScratchArena_GetStats().overflowBlocks, 3);

    ScratchArena_Reset();
    EXPECT_EQ(ScratchArena_GetStats().baseSize, 337u);
    uint8_t* a = static_cast<uint8_t*>(ScratchArena_Alloc(100));
    uint8_t* b = static_cast<uint8_t*>(ScratchArena_Alloc(200));
    // Requests are handed out back to back from the base block; the two use 300 of its 337 bytes,
    // leaving 37.
    EXPECT_EQ(b, a + 100);
    EXPECT_EQ(ScratchArena_GetStats().overflowBlocks, 0);
    EXPECT_EQ(ScratchArena_GetStats().bytesLeft, 37u);
    // 350 bytes do not fit in 337: the third request takes a block of 505.
    ScratchArena_Alloc(50);
    EXPECT_EQ(ScratchArena_GetStats().overflowBlocks, 1);
    // 50 bytes exceed the 37 left, so the block size grows once more, 337 + 168 = 505, and 455
    // remain after the request.
    EXPECT_EQ(ScratchArena_GetStats().blockSize, 505u);
    EXPECT_EQ(ScratchArena_GetStats().bytesLeft, 455u);
}

TEST_F(ScratchArenaTest, FreeLastGivesBackOnlyTheNewestAllocation)
{
    void* a = ScratchArena_Alloc(40);
    void* b = ScratchArena_Alloc(30);
    const uint32_t left = ScratchArena_GetStats().bytesLeft;
    // The older allocation lies before b in the same block, so stepping back to it would also give
    // away the memory b still uses.
    ScratchArena_FreeLast(a); // not the newest: ignored
    EXPECT_EQ(ScratchArena_GetStats().bytesLeft, left);
    ScratchArena_FreeLast(b);
    EXPECT_EQ(ScratchArena_GetStats().bytesLeft, left + 30);
    // The returned bytes are reused at once, at the same address.
    EXPECT_EQ(ScratchArena_Alloc(10), b);
    ScratchArena_FreeLast(b);
    // Once the newest allocation is given back there is none left to match, so a repeated call
    // must not add the size a second time.
    ScratchArena_FreeLast(b); // already given back
    EXPECT_EQ(ScratchArena_GetStats().bytesLeft, left + 30);
}

TEST_F(ScratchArenaTest, AlignedAllocationsAndConcurrentUse)
{
    // Three bytes leave the position at an odd offset, so the aligned request has to skip padding
    // when the block itself starts on a boundary.
    ScratchArena_Alloc(3);
    void* p = ScratchArena_AllocAligned(16, 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);

    // Each thread marks its eight bytes with its own letter, so a block given to both would show
    // the wrong letter in one list. Both threads keep lists of their own and share nothing but the
    // arena, which has to grow on the way to the 8000 bytes requested.
    auto fill = [](char tag, std::vector<char*>* out) {
        for (int i = 0; i < 500; ++i) {
            char* t = static_cast<char*>(ScratchArena_Alloc(8));
            memset(t, tag, 8);
            out->push_back(t);
        }
    };
    std::vector<char*> x, y;
    std::thread t1(fill, 'x', &x), t2(fill, 'y', &y);
    // Both threads must have finished before the lists are read, since nothing else orders their
    // writes before the checks.
    t1.join();
    t2.join();
    // The bytes carry no terminator, so the comparison string is built with an explicit length of
    // 8.
    for (char* t : x) EXPECT_EQ(std::string(t, 8), std::string(8, 'x'));
    for (char* t : y) EXPECT_EQ(std::string(t, 8), std::string(8, 'y'));
}

} // namespace
