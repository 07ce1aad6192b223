// The hexadecimal text form: byte-exact records, old versions, hostile texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/ds/DsList.h"
#include "data/ds/DsMap.h"
#include "data/ds/DsSequential.h"
#include "data/ds/DsText.h"
#include "tests/data/ds/DsFixture.h"
#include "vm/RefArray.h"

using dstest::DsTest;
using dstest::g_Messages;

namespace {

class DsTextTest : public DsTest {
protected:
    std::string Text(const char* builtin, const RValue& h)
    {
        const RValue r = Call(builtin, {h});
        return r.kind == VALUE_STRING && r.str != nullptr && r.str->text != nullptr ? r.str->text : "<none>";
    }
};

TEST_F(DsTextTest, WrittenRecordsAreByteExact)
{
    EXPECT_EQ(Text("ds_stack_write", Call("ds_stack_create", {})), "6700000000000000");
    EXPECT_EQ(Text("ds_map_write", Call("ds_map_create", {})), "9301000000000000");
    EXPECT_EQ(Text("ds_queue_write", Call("ds_queue_create", {})), "CB000000000000000000000000000000");
    const RValue l = Call("ds_list_create", {});
    Call("ds_list_add", {l, R(1)});
    EXPECT_EQ(Text("ds_list_write", l), "2F0100000100000000000000000000000000F03F");
    Call("ds_list_clear", {l});
    Call("ds_list_add", {l, Str("ab")});
    EXPECT_EQ(Text("ds_list_write", l), "2F0100000100000001000000020000006162");
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsTextTest, UnsupportedKindsWriteTheirKindAloneAndReadAsUndefined)
{
    const RValue l = Call("ds_list_create", {});
    CScriptObject* o = Make();
    RValue sv;
    sv.obj = o;
    sv.flags = 0;
    sv.kind = VALUE_OBJECT;
    Call("ds_list_add", {l, sv});
    const std::string text = Text("ds_list_write", l);
    EXPECT_EQ(text, "2F0100000100000006000000");
    Call("ds_list_read", {l, Str(text.c_str())});
    ASSERT_EQ(Num("ds_list_size", {l}), 1);
    EXPECT_EQ(Num("ds_list_find_value", {l, R(0)}), -999999);
}

TEST_F(DsTextTest, MarksAreNotWritten)
{
    const RValue m = Call("ds_map_create", {});
    const RValue inner = Call("ds_map_create", {});
    Call("ds_map_add_map", {m, Str("k"), inner});
    const std::string text = Text("ds_map_write", m);
    const RValue copy = Call("ds_map_create", {});
    Call("ds_map_read", {copy, Str(text.c_str())});
    EXPECT_EQ(Num("ds_map_is_map", {copy, Str("k")}), 0);
    EXPECT_EQ(Num("ds_map_find_value", {copy, Str("k")}), inner.v32);
}

TEST_F(DsTextTest, ReadersAcceptOldVersionsAndLowercase)
{
    const RValue l = Call("ds_list_create", {});
    // Lowercase digits and a trailing newline and odd digit.
    Call("ds_list_read", {l, Str("2f0100000100000000000000000000000000f03f\n7")});
    EXPECT_EQ(Num("ds_list_find_value", {l, R(0)}), 1);
    // Id 302, an array of row count 1: a plain array of two numbers.
    Call("ds_list_read", {l, Str("2E0100000100000002000000010000000200000000000000000000000000F03F000000000000000000000040")});
    RValue a = Call("ds_list_find_value", {l, R(0)});
    ASSERT_EQ(a.kind, uint32_t(VALUE_ARRAY));
    ASSERT_EQ(a.arr->length, 2);
    EXPECT_EQ(a.arr->elements[1].real, 2);
    // Id 301: arrays are arrays of rows (one row of one number).
    Call("ds_list_read", {l, Str("2D01000001000000020000000100000001000000000000000000000000000840")});
    a = Call("ds_list_find_value", {l, R(0)});
    ASSERT_EQ(a.kind, uint32_t(VALUE_ARRAY));
    ASSERT_EQ(a.arr->length, 1);
    ASSERT_EQ(a.arr->elements[0].kind, uint32_t(VALUE_ARRAY));
    EXPECT_EQ(a.arr->elements[0].arr->elements[0].real, 3);
    // The legacy flag: every value is a kind word, 8 bytes and a string.
    Call("ds_list_read", {l, Str("2F010000010000000000000000000000000000000200000068690A"), R(1)});
    EXPECT_STREQ(Call("ds_list_find_value", {l, R(0)}).str->text, "hi");
    // The oldest map form.
    const RValue m = Call("ds_map_create", {});
    Call("ds_map_read", {m, Str("1:6162:3FF0000000000000")});
    EXPECT_EQ(Num("ds_map_find_value", {m, Str("ab")}), 1);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsTextTest, RefusedTextsChangeNothingButAMapIsEmptied)
{
    const RValue s = Call("ds_stack_create", {});
    Call("ds_stack_push", {s, R(5)});
    for (const char* text : {"2F0100000000000000", "", "zz", "67", "670000"}) {
        Call("ds_stack_read", {s, Str(text)});
        EXPECT_EQ(Num("ds_stack_size", {s}), 1) << text;
    }
    const RValue m = Call("ds_map_create", {});
    Call("ds_map_add", {m, R(1), R(1)});
    Call("ds_map_read", {m, Str("")});
    EXPECT_EQ(Num("ds_map_size", {m}), 0);
    const RValue g = Call("ds_grid_create", {R(2), R(2)});
    Call("ds_grid_read", {g, Str("5B020000000000000500000000")});
    EXPECT_EQ(Num("ds_grid_width", {g}), 0);
}

TEST_F(DsTextTest, HostileCountsAreBoundedByTheBytes)
{
    const RValue l = Call("ds_list_create", {});
    Call("ds_list_add", {l, R(1)});
    // A count of 2^31-1 with nothing after it, and a negative count.
    Call("ds_list_read", {l, Str("2F010000FFFFFF7F")});
    EXPECT_EQ(Num("ds_list_size", {l}), 1) << "refused";
    Call("ds_list_read", {l, Str("2F010000FFFFFFFF")});
    EXPECT_EQ(Num("ds_list_size", {l}), 1);
    // An array claiming 2^31-1 elements reads only what the bytes can hold.
    Call("ds_list_read", {l, Str("2F0100000100000002000000FFFFFF7F")});
    EXPECT_EQ(Num("ds_list_size", {l}), 1);
    // A grid of 65536 x 65536 with no cells behind it.
    const RValue g = Call("ds_grid_create", {R(1), R(1)});
    Call("ds_grid_read", {g, Str("5B0200000000010000000100")});
    EXPECT_EQ(Num("ds_grid_width", {g}), 1);
    // 2^31-1 wide and 0 high holds no cells: read and written back without
    // walking two billion empty columns.
    Call("ds_grid_read", {g, Str("5B020000FFFFFF7F00000000")});
    EXPECT_EQ(Num("ds_grid_width", {g}), 2147483647.0);
    EXPECT_EQ(Num("ds_grid_height", {g}), 0);
    EXPECT_EQ(Text("ds_grid_write", g), "5B020000FFFFFF7F00000000");
    Call("ds_grid_resize", {g, R(0), R(2147483647.0)});
    EXPECT_EQ(Num("ds_grid_height", {g}), 2147483647.0);
    // A queue whose head and tail lie outside its slots.
    const RValue q = Call("ds_queue_create", {});
    Call("ds_queue_read", {q, Str("CB00000009000000F0FFFFFF01000000000000000000000000F03F")});
    EXPECT_LE(Num("ds_queue_size", {q}), 1);
    Call("ds_queue_enqueue", {q, R(2)});
    EXPECT_EQ(Num("ds_queue_tail", {q}), 2);
    // Arrays nested far deeper than any writer makes.
    std::string deep = "2F01000001000000";
    for (int i = 0; i < 5000; ++i) deep += "0200000001000000";
    Call("ds_list_read", {l, Str(deep.c_str())});
    EXPECT_EQ(Num("ds_list_size", {l}), 1);
}

TEST_F(DsTextTest, AnArrayHoldingItselfIsWrittenAsUndefined)
{
    RValue a = RValue_MakeUndefined();
    Array_MakeFresh(&a, nullptr);
    Array_SetElement(&a, &a, nullptr, 0);
    m_owned.push_back(a);
    const RValue l = Call("ds_list_create", {});
    Call("ds_list_add", {l, a});
    EXPECT_EQ(Text("ds_list_write", l), "2F01000001000000020000000100000005000000");
}

} // namespace
