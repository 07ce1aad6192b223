/*
 * Feeds text handles such as "ref sprite 3" to the registered handle_parse builtin and compares
 * the type and index that come back with a table, then queries Reference_Exists directly. The
 * fixture swaps entries in the global service tables for small fakes, so the expected results
 * follow from the few assets, lists, maps and ids those fakes admit. Changing a fake means
 * rechecking the rows that depend on it. The globals are put back after each test.
 */
#include "vm/HandleParse.h"

#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Index-to-name direction of the same two assets that FindAsset maps from name to index; keep the
// pairs in step, because the table reaches spr_player both as 3 and by name.
const char* AssetNames(int32_t index, int32_t kind)
{
    if (kind == 1 && index == 3) return "spr_player";
    if (kind == 0 && index == 0) return "obj_thing";
    return nullptr;
}

// Reports the kind along with the index, which lets the parser tell a wrong-typed name from a
// match: obj_thing is found with kind 0, so "ref sprite obj_thing" still gives -1. On failure kind
// is left unwritten.
int32_t FindAsset(const char* name, int32_t* kind)
{
    if (strcmp(name, "spr_player") == 0) {
        *kind = 1;
        return 3;
    }
    if (strcmp(name, "obj_thing") == 0) {
        *kind = 0;
        return 0;
    }
    return -1;
}

// List 0 and map 2 exist.
bool DsExists(uint32_t tag, int32_t index, int32_t typeCode)
{
    // Tag and type code must agree as well as the index, so list 0 does not make "ref ds_map 0"
    // valid.
    return (tag == REFTAG_DS_LIST && typeCode == 2 && index == 0) ||
           (tag == REFTAG_DS_MAP && typeCode == 1 && index == 2);
}

// An inclusive upper bound: 100005 is accepted and 100006 is not.
int32_t LastInstance() { return 100005; }
// Used as a count, so 4 is the last valid buffer index and 5 is refused.
int32_t Five() { return 5; }
bool TimeSource(int32_t id) { return id == 7; }

class HandleParseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Emptying the function table first makes handle_parse builtin 0, which the "ref script 0"
        // row relies on.
        Function_FreeAll();
        HandleParse_Register();
        savedValues_ = g_ValueServices;
        savedRefs_ = g_ReferenceServices;
        g_ValueServices.assetName = AssetNames;
        // Clears every entry before the fakes go in, so services not set below stay empty. In
        // g_ValueServices only assetName is replaced.
        g_ReferenceServices = ReferenceServices{};
        g_ReferenceServices.assetFindByName = FindAsset;
        g_ReferenceServices.dsExists = DsExists;
        g_ReferenceServices.lastInstanceId = LastInstance;
        g_ReferenceServices.bufferCount = Five;
        g_ReferenceServices.timeSourceExists = TimeSource;
    }
    void TearDown() override
    {
        g_ValueServices = savedValues_;
        g_ReferenceServices = savedRefs_;
        Function_FreeAll();
    }
    // handle_parse's result as "tag index", or "none" when it left the
    // prepared result alone.
    static std::string Parse(const char* text)
    {
        RValue arg = RValue_MakeUndefined();
        RValue_SetString(&arg, text);
        // A marker value: a successful parse overwrites it with a reference, so a real 42
        // afterwards means the text was rejected.
        RValue result = RValue_MakeReal(42);
        int32_t id = -1;
        EXPECT_TRUE(Function_Find("handle_parse", &id));
        BuiltinFunction* entry = Function_GetBuiltin(id);
        g_RunningBuiltin = entry;
        entry->impl(result, nullptr, nullptr, 1, &arg);
        g_RunningBuiltin = nullptr;
        RValue_Free(&arg);
        if (result.kind == VALUE_REAL && result.real == 42) return "none";
        EXPECT_EQ(result.kind, VALUE_REF);
        // The tag sits in the upper 32 bits and the index in the lower 32. Going through unsigned
        // types keeps a negative index out of the tag: -4 is stored as 0xFFFFFFFC below and cast
        // back to -4.
        const uint64_t bits = static_cast<uint64_t>(result.v64);
        return std::string(RefType_GetName(static_cast<uint32_t>(bits >> 32))) + " " +
               std::to_string(static_cast<int32_t>(static_cast<uint32_t>(bits)));
    }

private:
    ValueServices savedValues_{};
    ReferenceServices savedRefs_{};
};

TEST_F(HandleParseTest, ParsesTextFormsByTable)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    // A known type with a bad target still yields a reference, with index -1, or -4 for instances;
    // malformed text or an unknown type yields "none". The space after the type matters: "ref
    // sprite " has an empty name and gives -1, while "ref sprite" gives "none". 4294967299 is 2^32
    // + 3, so truncation would show up as "layer 3".
    const Case cases[] = {
        {"ref sprite 3", "sprite 3"},
        {"ref sprite 4", "sprite -1"},
        {"ref sprite 3 and more", "sprite 3"},
        {"ref sprite spr_player", "sprite 3"},
        {"ref sprite obj_thing", "sprite -1"}, // an object's name, not a sprite's
        {"ref object obj_thing", "object 0"},
        {"ref sprite nosuch", "sprite -1"},
        {"ref sprite ", "sprite -1"},
        {"ref instance 5", "instance -4"},
        {"ref instance 100002", "instance 100002"},
        {"ref instance 100005", "instance 100005"},
        {"ref instance 100006", "instance -4"},
        {"ref instance -4", "instance -4"},
        {"ref ds_list 0", "ds_list 0"},
        {"ref ds_list 1", "ds_list -1"},
        {"ref ds_map 2", "ds_map 2"},
        {"ref ds_map 0", "ds_map -1"},
        {"ref buffer 4", "buffer 4"},
        {"ref buffer 5", "buffer -1"},
        {"ref layer 77", "layer 77"},
        {"ref particle_emitter 9", "particle_emitter 9"},
        {"ref time_source 7", "time_source 7"},
        {"ref time_source 8", "time_source -1"},
        {"ref tilemap 0", "tilemap -1"},
        {"ref surface 0", "surface -1"}, // no surface handed out yet
        {"ref script 0", "script 0"},    // builtin 0 (handle_parse itself)
        {"ref script 100000", "script -1"},
        // A negative number is refused, although the signed count tests
        // would let it through.
        {"ref buffer -1", "buffer -1"},
        {"ref layer -9", "layer -1"},
        // Beyond 32 bits: names nothing instead of wrapping onto an index.
        {"ref layer 4294967299", "layer -1"},
        {"sprite 3", "none"},
        {"ref sprite", "none"},
        {"ref nosuchtype 3", "none"},
        {"REF sprite 3", "none"},
        {"ref  sprite 3", "none"},
        {"", "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.expected) << c.text;
}

TEST_F(HandleParseTest, ExistenceRows)
{
    // Layers and particle emitters pass with any index tried here, even a negative one, so
    // refusing "ref layer -9" is up to the parser.
    EXPECT_TRUE(Reference_Exists(REFTAG_LAYER, -123));
    EXPECT_TRUE(Reference_Exists(REFTAG_PARTICLE_EMITTER, 5000));
    EXPECT_TRUE(Reference_Exists(REFTAG_BUFFER, -1)); // signed comparison with the count
    EXPECT_FALSE(Reference_Exists(REFTAG_SPRITE, -1));
    EXPECT_FALSE(Reference_Exists(REFTAG_DS_LIST, -1));
    EXPECT_FALSE(Reference_Exists(REFTAG_TIME_SOURCE, -1));
    EXPECT_TRUE(Reference_Exists(REFTAG_INSTANCE, -4));
    EXPECT_FALSE(Reference_Exists(REFTAG_INSTANCE, 99999));
    // Without the owners' services nothing is found.
    g_ReferenceServices = ReferenceServices{};
    EXPECT_FALSE(Reference_Exists(REFTAG_INSTANCE, 100000));
    EXPECT_FALSE(Reference_Exists(REFTAG_DS_LIST, 0));
    EXPECT_FALSE(Reference_Exists(REFTAG_BUFFER, 0));
    // Matches a count of zero when the service is absent: -1 is below 0, but 0 is not.
    EXPECT_TRUE(Reference_Exists(REFTAG_BUFFER, -1));
}

TEST_F(HandleParseTest, NonStringArgumentsParseTheirTextForm)
{
    // The text of a number lacks the "ref " prefix, so the call succeeds without touching the
    // prepared undefined result.
    RValue arg = RValue_MakeReal(3);
    RValue result = RValue_MakeUndefined();
    F_HandleParse(result, nullptr, nullptr, 1, &arg);
    EXPECT_EQ(result.kind, VALUE_UNDEFINED);
}

} // namespace
