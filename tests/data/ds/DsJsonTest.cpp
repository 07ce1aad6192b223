// JSON: stringify and parse of values, encode and decode of ds_maps, markers
// and filters.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/ds/DsJson.h"
#include "data/ds/DsMap.h"
#include "tests/data/ds/DsFixture.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"

using dstest::DsTest;
using dstest::g_Messages;

namespace {

class DsJsonTest : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        static bool s_registered = false;
        if (!s_registered) {
            Json_RegisterBuiltins();
            s_registered = true;
        }
        // The flag is a global that outlives a test, and ParseErrors switches it off for a while,
        // so each test starts with it on.
        g_JsonStrictEnd = true;
    }
    std::string Stringify(const RValue& v)
    {
        const RValue r = Call("json_stringify", {v});
        return r.kind == VALUE_STRING && r.str != nullptr ? r.str->text : "<none>";
    }
    RValue Parse(const char* text) { return Call("json_parse", {Str(text)}); }
    // Builds the value field by field around a rooted object. It is not added to m_owned, unlike
    // the results of Call and Str.
    RValue Struct()
    {
        CScriptObject* o = Make();
        Struct_InitPlain(o);
        Root(o);
        RValue v;
        v.obj = o;
        v.flags = 0;
        v.kind = VALUE_OBJECT;
        return v;
    }
};

TEST_F(DsJsonTest, NumbersAndMarkers)
{
    // The int64 rows pin two limits. 2^53 + 1 is one past the range in which doubles hold every
    // integer, so it is written as a hex marker: 0x20000000000001. 2147483647 already gets the
    // real form with ".0", while 2147483646 is still written as a plain integer.
    const struct {
        RValue v;
        const char* json;
    } cases[] = {
        {R(3), "3.0"},
        {R(0.1), "0.10000000000000001"},
        {RValue_MakeInt32(3), "3"},
        {R(std::nan("")), "\"@@nan$$\""},
        {R(INFINITY), "\"@@infinity$$\""},
        {R(-INFINITY), "\"@@-infinity$$\""},
        {RValue_MakeInt64((int64_t(1) << 53) + 1), "\"@i64@20000000000001$i64$\""},
        {RValue_MakeInt64(2147483647), "2147483647.0"},
        {RValue_MakeInt64(2147483646), "2147483646"},
        {RValue_MakeBool(true), "true"},
        {RValue_MakeUndefined(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(Stringify(c.v), c.json);
    // No list is created here, so the text comes from the tag and the index 4 alone.
    RValue ref;
    RValue_SetRef(&ref, REFTAG_DS_LIST, 4);
    EXPECT_EQ(Stringify(ref), "\"@ref ds_list(4)\"");
}

TEST_F(DsJsonTest, ParseGivesStructsArraysAndMarkers)
{
    const RValue s = Parse("{\"a\": true, \"b\": [1, 2, 3]}");
    ASSERT_EQ(s.kind, uint32_t(VALUE_OBJECT));
    EXPECT_STREQ(s.obj->className, "___struct___");
    const RValue* a = s.obj->FindVariable("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, uint32_t(VALUE_BOOL));
    const RValue* b = s.obj->FindVariable("b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->kind, uint32_t(VALUE_ARRAY));
    EXPECT_EQ(b->arr->length, 3);
    // A whole number above 2147483647 parses to int64 so that no digit is lost, while 2147483647
    // itself is still a real.
    EXPECT_EQ(Parse("3000000000").kind, uint32_t(VALUE_INT64));
    EXPECT_EQ(Parse("2147483647").kind, uint32_t(VALUE_REAL));
    EXPECT_TRUE(std::isinf(Parse("\"@@infinity$$\"").real));
    EXPECT_EQ(Parse("\"@i64@20000000000001$i64$\"").v64, (int64_t(1) << 53) + 1);
    // With true as the third argument the marker stays the string it was, instead of turning into
    // infinity.
    const RValue plain = Call("json_parse", {Str("\"@@infinity$$\""), RValue_MakeUndefined(), RValue_MakeBool(true)});
    EXPECT_EQ(plain.kind, uint32_t(VALUE_STRING));
    // Parsed numbers are reals, so the 1 comes back as 1.0 and the round trip does not repeat the
    // text exactly.
    EXPECT_EQ(Stringify(Parse("{\"x\":{\"y\":[1,\"s\",null]}}")), "{\"x\":{\"y\":[1.0,\"s\",null]}}");
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsJsonTest, ParseErrors)
{
    Parse("{\"a\":1} x");
    // Blanks and a newline after the value pass even in strict mode, which is why these four calls
    // leave three messages and "[1," owns the second.
    Parse("{\"a\":1}  \n");
    Parse("[1,");
    Call("json_parse", {R(1)});
    ASSERT_EQ(g_Messages.size(), 3u) << Messages();
    EXPECT_EQ(g_Messages[0], "JSON parse error : extra characters at the end of JSON");
    EXPECT_EQ(g_Messages[1].rfind("JSON parse error : ", 0), 0u);
    EXPECT_EQ(g_Messages[2], "json_parse : expects a string argument");
    // With the flag off, text after the first complete value is ignored and the struct is still
    // returned.
    g_JsonStrictEnd = false;
    g_Messages.clear();
    EXPECT_EQ(Parse("{\"a\":1} x").kind, uint32_t(VALUE_OBJECT));
    EXPECT_TRUE(g_Messages.empty());
    // Nesting past the tokener's depth limit is an error, not a crash.
    g_JsonStrictEnd = true;
    std::string deep(100000, '[');
    Parse(deep.c_str());
    EXPECT_EQ(g_Messages.size(), 1u);
    Call("json_stringify", {});
    EXPECT_TRUE(HasMessage("json_stringify expects a parameter"));
}

TEST_F(DsJsonTest, ACommentRunningToTheEndIsNotReadPast)
{
    // The tokener counts the terminating NUL as parsed after a trailing
    // line comment; the text sits in a block of exactly its size so that
    // the address sanitizer sees a read past it.
    for (const char* source : {"[1]//", "[1] //x", "{\"a\":2}//"}) {
        // The count includes the NUL: "[1]//" has five characters and takes six bytes.
        const size_t n = strlen(source) + 1;
        std::unique_ptr<char[]> text(new char[n]);
        memcpy(text.get(), source, n);
        RValue v = RValue_MakeUndefined();
        std::string error;
        EXPECT_TRUE(JSON_Parse(&v, text.get(), &error)) << source << ": " << error;
        EXPECT_NE(v.kind & KIND_MASK, uint32_t(VALUE_UNDEFINED)) << source;
        // JSON_Parse is called directly here, so the fixture does not own the value and the loop
        // has to free it.
        RValue_Free(&v);
    }
}

TEST_F(DsJsonTest, CyclesBecomeNull)
{
    RValue s = Struct();
    const int32_t id = Variable_GetOrAddSlot("me");
    // The struct becomes its own member, so stringify meets it again one level down and writes
    // null there.
    s.obj->AddObjectAt(id, s.obj, 0);
    EXPECT_EQ(Stringify(s), "{\"me\":null}");
    RValue arr = RValue_MakeUndefined();
    Array_MakeFresh(&arr, nullptr);
    Array_SetElement(&arr, &arr, nullptr, 0);
    // The array is handed over only after the store, because the store may leave arr pointing at a
    // different array than before.
    m_owned.push_back(arr);
    // Whether the store split the array or not, nothing recurses forever.
    const std::string text = Stringify(arr);
    // If the store kept one array, it contains itself and gives "[null]". If it split, the element
    // is the earlier empty array and gives "[[]]".
    EXPECT_TRUE(text == "[null]" || text == "[[]]") << text;
}

TEST_F(DsJsonTest, EncodeAndDecodeMaps)
{
    const RValue m = Call("json_decode", {Str("{\"a\": true, \"l\": [1, {\"z\": 2}]}")});
    ASSERT_EQ(m.kind, uint32_t(VALUE_REF));
    EXPECT_EQ(Num("ds_map_find_value", {m, Str("a")}), 1);
    EXPECT_EQ(Num("ds_map_is_list", {m, Str("l")}), 1);
    const RValue l = Call("ds_map_find_value", {m, Str("l")});
    EXPECT_EQ(Num("ds_list_size", {l}), 2);
    EXPECT_EQ(Num("ds_list_is_map", {l, R(1)}), 1);
    // The true that was decoded comes back as 1.0, so booleans do not survive the trip through a
    // map.
    const RValue text = Call("json_encode", {m});
    // Members come in the map's walk order (by key hash).
    EXPECT_STREQ(text.str->text, "{\"l\":[1.0,{\"z\":2.0}],\"a\":1.0}");
    Call("ds_map_destroy", {m});
    EXPECT_EQ(Num("ds_exists", {l, R(2)}), 0) << "nested containers go with the map";

    // Anything but an object at the top level is stored under the key "default": an array as a
    // marked list, and both bare hello and null as strings.
    const RValue d = Call("json_decode", {Str("[1, 2]")});
    EXPECT_EQ(Num("ds_map_is_list", {d, Str("default")}), 1);
    const RValue h = Call("json_decode", {Str("hello")});
    EXPECT_STREQ(Call("ds_map_find_value", {h, Str("default")}).str->text, "hello");
    const RValue n = Call("json_decode", {Str("null")});
    EXPECT_STREQ(Call("ds_map_find_value", {n, Str("default")}).str->text, "null");
    // No map has index 999. The result is an empty string, and the check at the end shows that
    // nothing is reported.
    EXPECT_STREQ(Call("json_encode", {R(999)}).str->text, "");

    const RValue k = Call("ds_map_create", {});
    // A numeric key is written with two decimals, so 1.5 becomes "1.50".
    Call("ds_map_add", {k, R(1.5), R(1)});
    EXPECT_STREQ(Call("json_encode", {k}).str->text, "{\"1.50\":1.0}");
    // The map is marked inside itself. Encoding writes it once more as a nested object and puts
    // null at the next level, one step later than for structs.
    Call("ds_map_add_map", {k, Str("self"), k});
    const std::string self = Call("json_encode", {k}).str->text;
    EXPECT_NE(self.find("\"self\":{"), std::string::npos) << self;
    EXPECT_NE(self.find("\"self\":null"), std::string::npos) << self;
    EXPECT_NE(std::string(Call("json_encode", {k, RValue_MakeBool(true)}).str->text).find('\n'), std::string::npos);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsJsonTest, TextToDsMapRefusesBadText)
{
    // The text breaks off after the key, and -1 stands for no map; the valid text below must give
    // an index from 0 up.
    EXPECT_EQ(JSON_TextToDsMap("{\"a\""), -1);
    const int32_t i = JSON_TextToDsMap("{\"a\": \"@@nan$$\"}");
    ASSERT_GE(i, 0);
    EXPECT_TRUE(std::isnan(DsMap_Get(i)->FindString("a")->value.real));
}

} // namespace

namespace {

TEST_F(DsJsonTest, ACallableFilterThatIsNotAMethodGivesZero)
{
    // The id of a builtin is a plain number that can be called but is not a method value. Both
    // calls below pass it where a filter is expected.
    int32_t id = -1;
    ASSERT_TRUE(Function_Find("ds_exists", &id));
    const RValue r = Call("json_stringify", {Parse("[1, 2]"), RValue_MakeBool(false), R(id)});
    EXPECT_STREQ(r.str->text, "0.0");
    // A parse filter that is not a method leaves undefined.
    EXPECT_EQ(Call("json_parse", {Str("[1, 2]"), R(id)}).kind, uint32_t(VALUE_UNDEFINED));
}

} // namespace
