// Vertex formats, the vertex builder and vertex-buffer submission on the
// recording device: layouts and handles, the checked writers' errors and
// order warnings, the unchecked writers' guards, what each submission draws
// and in how many draws, freezing, and copies from binary buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "data/BufferTable.h"
#include "data/MemoryBuffer.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/device/Display.h"
#include "graphics/device/VertexBuffer.h"
#include "graphics/device/VertexFormat.h"
#include "tests/graphics/TextureFixture.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

using namespace qvtest;

namespace {

// A function-local static is reachable from the captureless error hook. It outlives a test, so
// SetUp empties it.
std::vector<std::string>& Errors()
{
    static std::vector<std::string> e;
    return e;
}

RValue R(double d) { return RValue_MakeReal(d); }
RValue Ref(uint32_t tag, int32_t index)
{
    RValue v;
    RValue_SetRef(&v, tag, index);
    return v;
}
RValue Ptr(const void* p)
{
    RValue v;
    // The 64-bit payload is cleared first so that no part of it stays uninitialised where a
    // pointer is narrower.
    v.v64 = 0;
    v.ptr = const_cast<void*>(p);
    v.flags = 0;
    v.kind = VALUE_PTR;
    return v;
}

// Tests call the builtins by name, as a script would, and compare the messages the error hook
// collects. SetUp fills the global function table and TearDown empties it again, along with the
// buffers, formats and hook, so that no state reaches the next test.
class VertexTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        // Emptied first so that a name cannot resolve to a function registered earlier.
        Function_FreeAll();
        int32_t n = 0;
        const VertexBuiltinEntry* e = VertexFormat_Builtins(&n);
        // The table supplies one name for each row; the alternative spellings are added by hand
        // with the same implementation.
        for (int32_t i = 0; i < n; ++i) {
            Function_Add(e[i].name, e[i].impl, -1);
            // The second names of two rows.
            if (!strcmp(e[i].name, "vertex_format_add_colour")) Function_Add("vertex_format_add_color", e[i].impl, -1);
            if (!strcmp(e[i].name, "vertex_format_add_textcoord"))
                Function_Add("vertex_format_add_texcoord", e[i].impl, -1);
        }
        VertexBuffer_RegisterBuiltins();
        VertexFormat_InstallLookup();
        Errors().clear();
        // The hook stores the message and returns, so a failing builtin comes back to the test.
        // Several bad calls can therefore run in a row and be compared as one ordered list.
        VM_SetErrorThrowHook([](const VMErrorReport& r) { Errors().emplace_back(r.message); }, [] { return true; });
        g_VariableNameTablesExist = true;
        CapturedOutput().clear();
    }
    void TearDown() override
    {
        // Frozen buffers own a copy on the device, so they are deleted before the base class takes
        // its turn to clean up.
        VertexBuffer_DeleteAll();
        VertexFormat_DeleteAll();
        Buffer_DeleteAll();
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        Function_FreeAll();
        GraphicsTest::TearDown();
    }

    RValue Call(const char* name, std::vector<RValue> args = {})
    {
        // Starting from undefined makes a builtin that sets no result recognisable, which the test
        // of vertex_format_get_info on a deleted format relies on.
        RValue result = RValue_MakeUndefined();
        vmtest::CallBuiltin(result, name, args);
        return result;
    }
    // The errors reported since the last call.
    std::vector<std::string> TakeErrors()
    {
        std::vector<std::string> e;
        // Swapping with an empty vector returns the messages and clears the list in one step, so a
        // later check does not see them again.
        e.swap(Errors());
        return e;
    }
    // begin, the adders named, end: the handle.
    int32_t Format(const std::vector<std::string>& adds)
    {
        Call("vertex_format_begin");
        // The temporary string lives until the end of the full expression, so its c_str() stays
        // valid during the call.
        for (const std::string& a : adds) Call(("vertex_format_add_" + a).c_str());
        const RValue h = Call("vertex_format_end");
        EXPECT_EQ(RValue_GetKind(&h), VALUE_REF);
        return h.v32;
    }
    // Zero selects the builtin with the default size; any other value is passed on as the
    // requested size in bytes, which the buffer may round up.
    int32_t Buffer(size_t bytes = 0)
    {
        const RValue b = bytes ? Call("vertex_create_buffer_ext", {R(double(bytes))}) : Call("vertex_create_buffer");
        EXPECT_EQ(RValue_GetKind(&b), VALUE_REF);
        return b.v32;
    }
    RValue VB(int32_t slot) { return Ref(REFTAG_VERTEX_BUFFER, slot); }
    RValue VF(int32_t handle) { return Ref(REFTAG_VERTEX_FORMAT, handle); }

    // A closed buffer of n position + colour vertices (x = i, colour i).
    int32_t PositionColourBuffer(int32_t format, int32_t n)
    {
        // Values go in the format's order, so no order warning is printed. Writing i as x and as
        // raw colour lets a test tell from a drawn vertex which one it was.
        const int32_t b = Buffer();
        Call("vertex_begin", {VB(b), VF(format)});
        for (int32_t i = 0; i < n; ++i) {
            Call("vertex_position", {VB(b), R(i), R(0)});
            Call("vertex_argb", {VB(b), R(i)});
        }
        Call("vertex_end", {VB(b)});
        return b;
    }
    const std::vector<host::RecordingDevice::DrawRecord>& Draws() { return dev->rec.Draws(); }
};

// Mirrors the 12-byte layout of a position + colour vertex: x at 0, y at 4, colour at 8, without
// padding. That is what allows buffer bytes to be copied straight into it.
struct Pos2C {
    float x, y;
    uint32_t c;
};

// ---------------------------------------------------------------------------
// Formats

TEST_F(VertexTest, FormatLayoutsStridesAndUsageMasks)
{
    // Offsets add up the sizes before an element: position 8, colour 4 and texcoord 8 bytes give
    // 0, 8, 12 and a stride of 20. The mask has bit n set for usage n: position 1, colour 2 and
    // texcoord 4 give 2 + 4 + 16 = 0x16, and a normal, usage 3, adds 8.
    struct Case {
        std::vector<std::string> adds;
        std::vector<uint32_t> offsets;
        uint32_t stride, usageMask;
    } cases[] = {
        {{"position", "colour", "texcoord"}, {0, 8, 12}, 20, 0x16},
        {{"position_3d", "normal", "colour", "textcoord"}, {0, 12, 24, 28}, 36, 0x1E},
        {{"position", "color"}, {0, 8}, 12, 0x6},
    };
    uint32_t first = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const int32_t h = Format(cases[i].adds);
        // Earlier tests may already have used up handles, so the first one is taken as the base
        // and the others are checked relative to it.
        if (i == 0) first = uint32_t(h);
        EXPECT_EQ(uint32_t(h), first + i) << "handles count up";
        EXPECT_EQ(uint32_t(h) & 0xFF000000u, 0x1000000u);
        const VertexFormat* f = VertexFormat_Find(uint32_t(h));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->stride, cases[i].stride) << i;
        EXPECT_EQ(f->usageMask, cases[i].usageMask) << i;
        ASSERT_EQ(f->elementCount, int32_t(cases[i].offsets.size()));
        for (size_t e = 0; e < cases[i].offsets.size(); ++e) {
            EXPECT_EQ(f->elements[e].offset, cases[i].offsets[e]) << i << "/" << e;
            // An element's bit is its place in the format, not its usage, so two elements of the
            // same usage stay distinct.
            EXPECT_EQ(f->elements[e].bit, 1u << e);
        }
    }
    EXPECT_TRUE(TakeErrors().empty());
}

TEST_F(VertexTest, CustomElementsSemanticIndicesAndPacking)
{
    Call("vertex_format_begin");
    // The arguments are type and usage. Offsets in this format run 0, 4, 8, 16, 32, 36: one float,
    // colour, two floats, four floats, colour and a last element of 4 bytes, which makes 40.
    Call("vertex_format_add_custom", {R(1), R(1)});   // one float, position
    Call("vertex_format_add_colour");
    Call("vertex_format_add_textcoord");
    Call("vertex_format_add_custom", {R(4), R(5)});   // blend weight, kept as texcoord
    Call("vertex_format_add_colour");
    Call("vertex_format_add_custom", {R(6), R(6)});
    const VertexFormat* f = VertexFormat_Find(uint32_t(Call("vertex_format_end").v32));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->elements[1].offset, 4u) << "a colour after one float sits at 4";
    // Usages 5 and 6 are both stored as 4, the texcoord usage. They therefore share its numbering:
    // elements 2, 3 and 5 become TEXCOORD 0, 1 and 2, while the two colours count separately.
    EXPECT_EQ(f->elements[3].usage, 4);
    EXPECT_EQ(f->elements[5].usage, 4);
    EXPECT_EQ(f->semanticIndex[2], 0);
    EXPECT_EQ(f->semanticIndex[3], 1) << "the custom usage 5 is TEXCOORD 1";
    EXPECT_EQ(f->semanticIndex[5], 2);
    EXPECT_EQ(f->semanticIndex[1], 0);
    EXPECT_EQ(f->semanticIndex[4], 1) << "two colours: 0 and 1";
    EXPECT_EQ(f->inputs[3].format, host::GpuElementFormat::Float4);
    EXPECT_EQ(f->inputs[4].offset, 32u);
    EXPECT_EQ(f->stride, 40u);

    // The batcher reads the same layout through its lookup.
    EXPECT_EQ(GR_D3D_FormatStride(f->handle), 40u);

    // Bad types and usages are refused, inside or outside a format.
    Call("vertex_format_begin");
    // Types 0 and 7 fall just outside the accepted 1 to 6.
    Call("vertex_format_add_custom", {R(7), R(1)});
    Call("vertex_format_add_custom", {R(1), R(15)});
    Call("vertex_format_add_custom", {R(0), R(1)});
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{"vertex_format_add_custom(): illegal types",
                                                      "vertex_format_add_custom(): illegal usage",
                                                      "vertex_format_add_custom(): illegal types"}));
    // A refused add leaves no element behind, and a format without elements can still be ended and
    // found by its handle.
    const VertexFormat* empty = VertexFormat_Find(uint32_t(Call("vertex_format_end").v32));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->elementCount, 0);
}

TEST_F(VertexTest, BuilderErrorsLeaveTheBuilderAsItWas)
{
    // Outside a format: every adder, custom included, refuses.
    Call("vertex_format_add_position");
    Call("vertex_format_add_custom", {R(1), R(1)});
    Call("vertex_format_end");
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{
                                "vertex_format_add_position(): haven't started a new format.",
                                "vertex_format_add_custom(): haven't started a new format.",
                                "vertex_format_end(): Can't end format, you haven't started one yet."}));
    // A following begin works; a second begin inside does not.
    EXPECT_EQ(Call("vertex_format_begin").real, -1);
    Call("vertex_format_begin");
    // The format is still open here, yet the message concerns the arguments: their count is
    // checked before the builder's state.
    Call("vertex_format_begin", {R(1)});
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{
                                "vertex_format_begin(): Can't start a new format, still creating another one.",
                                "vertex_format_begin(): Illegal argument count"}));
    // 32 is the limit because each element needs its own bit in a 32-bit mask. With 32 positions
    // of 8 bytes the stride is 256.
    for (int i = 0; i < 32; ++i) Call("vertex_format_add_position");
    EXPECT_TRUE(TakeErrors().empty());
    Call("vertex_format_add_position");
    Call("vertex_format_add_custom", {R(1), R(1)});
    Call("vertex_format_add_normal");
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{"vertex_format_add_position(): Too many elements",
                                                      "vertex_format_add_custom(): Too many elements",
                                                      "vertex_format_add_normal(): Too many elements"}));
    // The three refused adds did not disturb the open format: it ends with exactly the 32 elements
    // accepted before them.
    const VertexFormat* f = VertexFormat_Find(uint32_t(Call("vertex_format_end").v32));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->elementCount, 32);
    EXPECT_EQ(f->bitMask, 0xFFFFFFFFu);
    EXPECT_EQ(f->stride, 256u);
}

TEST_F(VertexTest, DeletedHandlesAreGoneAndNeverReused)
{
    const int32_t a = Format({"position", "colour"});
    EXPECT_TRUE(Call("vertex_format_exists", {VF(a)}).real);
    EXPECT_TRUE(Call("vertex_format_exists", {R(a)}).real) << "the bare handle works too";
    Call("vertex_format_delete", {VF(a)});
    EXPECT_FALSE(Call("vertex_format_exists", {VF(a)}).real);
    EXPECT_EQ(VertexFormat_Find(uint32_t(a)), nullptr);
    Call("vertex_format_delete", {VF(a)});   // nothing left: nothing happens
    const int32_t b = Format({"position", "colour"});
    // The layout is the same but the handle is new, so a script that kept the old handle cannot
    // reach the later format by accident.
    EXPECT_NE(a, b);
    EXPECT_EQ(VertexFormat_Count(), 1);
    const RValue info = Call("vertex_format_get_info", {VF(a)});
    EXPECT_EQ(RValue_GetKind(&info), VALUE_UNDEFINED) << "no format: result left unset";
    EXPECT_TRUE(TakeErrors().empty());
}

// ---------------------------------------------------------------------------
// Checked writers

TEST_F(VertexTest, CheckedWritersPlaceValuesAndCompleteVertices)
{
    const int32_t f = Format({"position", "colour"});
    const int32_t b = Buffer();
    Call("vertex_begin", {VB(b), VF(f)});
    // Colour first: one warning naming vertex_colour; the position completes it.
    Call("vertex_colour", {VB(b), R(0x123456), R(1.0)});
    // The colour is stored with its bytes as given, and alpha 1.0 becomes the top byte 0xFF. Being
    // out of order costs a printed warning, not an error, and the value is still written in its
    // place.
    EXPECT_EQ(Out(), "warning - vertex_colour - vertex buffer is being filled out of order, should be filled in same "
                     "order as format declaration\n");
    Call("vertex_position", {VB(b), R(3), R(4)});
    EXPECT_EQ(Call("vertex_get_number", {VB(b)}).real, 1);
    // In order: no warning. Position twice: the first value stays.
    CapturedOutput().clear();
    // The refused second position leaves the vertex half written rather than dropping it, so the
    // colour that follows completes it with x = 5.
    Call("vertex_position", {VB(b), R(5), R(6)});
    Call("vertex_position", {VB(b), R(7), R(8)});
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{
                                "VERTEX BUILDER: element already written, must write the whole vertex first\n\n"}));
    Call("vertex_color", {VB(b), R(0xFF00FF), R(1.5)});
    Call("vertex_position", {VB(b), R(9), R(10)});
    // Alpha is clamped to 0..1 before it is scaled: 1.5 gives 0xFF and -0.2 gives 0x00.
    Call("vertex_colour", {VB(b), R(0xFFFFFF), R(-0.2)});
    EXPECT_EQ(Out(), "");
    Call("vertex_end", {VB(b)});
    EXPECT_TRUE(TakeErrors().empty());

    const VertexBuffer* vb = VertexBuffer_Get(b);
    ASSERT_EQ(vb->vertexCount, 3u);
    // Three vertices of 12 bytes; the refused write took up no space.
    EXPECT_EQ(vb->writeLength, 36u);
    Pos2C v[3];
    memcpy(v, vb->data, sizeof v);
    EXPECT_EQ(v[0].x, 3.f);
    EXPECT_EQ(v[0].c, 0xFF123456u) << "alpha 1.0";
    EXPECT_EQ(v[1].x, 5.f) << "the second position of a vertex is refused";
    EXPECT_EQ(v[1].c, 0xFFFF00FFu) << "alpha 1.5";
    EXPECT_EQ(v[2].c, 0x00FFFFFFu) << "alpha -0.2";
}

TEST_F(VertexTest, OrderWarningOncePerMissingElement)
{
    const int32_t f = Format({"position", "colour", "texcoord", "normal"});
    const int32_t b = Buffer();
    Call("vertex_begin", {VB(b), VF(f)});
    Call("vertex_texcoord", {VB(b), R(0), R(0)});
    const std::string w = " - vertex buffer is being filled out of order, should be filled in same order as format "
                          "declaration\n";
    // Position and colour come before the texcoord and are still missing, so there are two
    // warnings. The normal comes after it and does not count.
    EXPECT_EQ(Out(), "warning - vertex_texcoord" + w + "warning - vertex_texcoord" + w);
    // Typed writers never warn.
    CapturedOutput().clear();
    // A typed writer picks an element by its type: the normal is the one made of three floats. It
    // stays silent although position and colour are still unwritten.
    Call("vertex_float3", {VB(b), R(1), R(2), R(3)});
    EXPECT_EQ(Out(), "");
}

TEST_F(VertexTest, CheckedWriterErrors)
{
    const int32_t f = Format({"position", "colour"});
    const int32_t b = Buffer();
    // The calls up to vertex_end match the expected messages in order; the begin and the last
    // position are the two that succeed. That position leaves a vertex without its colour, which
    // is why the end is refused.
    Call("vertex_position", {VB(b), R(1), R(2)});
    Call("vertex_position", {VB(b), R(1)});
    Call("vertex_position", {VB(99), R(1), R(2)});
    Call("vertex_begin", {VB(b), VF(f)});
    Call("vertex_texcoord", {VB(b), R(1), R(2)});
    Call("vertex_float4", {VB(b), R(1), R(2), R(3), R(4)});
    Call("vertex_position", {VB(b), R(1), R(2)});
    Call("vertex_end", {VB(b)});
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{
                                "VERTEX BUILDER: Must use vertex_begin() before writing to buffer",
                                "VERTEX BUILDER: Illegal argument count",
                                "VERTEX BUILDER: Illegal vertex buffer specified.",
                                "VERTEX BUILDER: Vertex format does not contain selected type.\n\n",
                                "VERTEX BUILDER: Vertex format does not contain selected type.\n\n",
                                "Must finish writing vertex before end."}));
    // The format deleted while writing: the builder says so and writes nothing.
    Call("vertex_format_delete", {VF(f)});
    // The refused vertex_end left the buffer open, so the call gets past the begin check and fails
    // on the missing format.
    Call("vertex_argb", {VB(b), R(1)});
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{"VERTEX BUILDER: vertex format invalid\n\n"}));
}

TEST_F(VertexTest, BuffersGrowByHalfAndReportTheirSize)
{
    // A request of 10 bytes is raised to the minimum of 256.
    const int32_t small = Buffer(10);
    EXPECT_EQ(Call("vertex_get_buffer_size", {VB(small)}).real, 256);
    EXPECT_EQ(Call("vertex_get_buffer_size", {VB(Buffer())}).real, 32768);
    const int32_t f = Format({"position", "colour"});
    Call("vertex_begin", {VB(small), VF(f)});
    for (int i = 0; i < 22; ++i) {   // 21 whole vertices fit 256 bytes
        Call("vertex_position", {VB(small), R(i), R(0)});
        Call("vertex_argb", {VB(small), R(i)});
    }
    // 21 vertices take 252 bytes and the 22nd would end at 264, so the buffer grows once: the old
    // 256, one vertex of 12 and half the old size, 128, make 396.
    EXPECT_EQ(Call("vertex_get_buffer_size", {VB(small)}).real, 256 + 12 + 128);
    Call("vertex_get_buffer_size", {VB(77)});
    Call("vertex_get_number", {VB(77)});
    Call("vertex_delete_buffer", {VB(77)});
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{"Vertex Buffer index is out of range",
                                                      "vertex_get_number: specified vertex buffer doesn't exists",
                                                      "vertex_delete_buffer: Invalid vertex buffer specified"}));
    Call("vertex_delete_buffer", {VB(small)});
    EXPECT_FALSE(Call("vertex_buffer_exists", {VB(small)}).real);
    // Buffer slots are reused, unlike format handles, so an old buffer reference can come to mean
    // a new buffer.
    EXPECT_EQ(Buffer(), small) << "the first empty slot is taken again";
}

// ---------------------------------------------------------------------------
// Unchecked writers

TEST_F(VertexTest, ReleaseModeSwapsTheFifteenNames)
{
    const char* names[] = {"vertex_position", "vertex_position_3d", "vertex_colour", "vertex_color",
                           "vertex_argb",     "vertex_texcoord",    "vertex_normal", "vertex_float1",
                           "vertex_float2",   "vertex_float3",      "vertex_float4", "vertex_ubyte4",
                           "vertex_submit",   "vertex_submit_ext",  "vertex_freeze"};
    // Goes from name to id to implementation at the time of the call, so the same lambda shows
    // what a name points to before and after a switch.
    auto impl = [](const char* n) {
        int32_t id = -1;
        Function_Find(n, &id);
        return Function_GetBuiltin(id)->impl;
    };
    // Recorded before the switch, to prove at the end that the checked functions come back and not
    // merely some other ones.
    std::vector<BuiltinImpl> checked;
    for (const char* n : names) checked.push_back(impl(n));
    VertexBuffer_SetReleaseMode(true);
    for (size_t i = 0; i < std::size(names); ++i) EXPECT_NE(impl(names[i]), checked[i]) << names[i];
    EXPECT_EQ(impl("vertex_colour"), impl("vertex_color"));

    // Appended in format order, no order checks, no warnings.
    const int32_t f = Format({"position", "colour", "texcoord"});
    // The buffer starts at 256 bytes and has to hold 40 x 20 = 800, so the unchecked writers have
    // to grow it too.
    const int32_t b = Buffer(10);
    Call("vertex_begin", {VB(b), VF(f)});
    for (int i = 0; i < 40; ++i) {
        Call("vertex_position", {VB(b), R(i), R(1)});
        Call("vertex_colour", {VB(b), R(0xABCDEF), R(2.0)});
        Call("vertex_texcoord", {VB(b), R(0.5), R(0.25)});
    }
    Call("vertex_end", {VB(b)});
    EXPECT_TRUE(TakeErrors().empty());
    EXPECT_EQ(Out(), "");
    const VertexBuffer* vb = VertexBuffer_Get(b);
    ASSERT_EQ(vb->vertexCount, 40u);
    EXPECT_EQ(vb->writeLength, 800u);
    float x39, u39;
    uint32_t c39;
    // Vertex 39 starts at byte 780; its colour sits 8 bytes in and its texcoord 12.
    memcpy(&x39, vb->data + 39 * 20, 4);
    memcpy(&c39, vb->data + 39 * 20 + 8, 4);
    memcpy(&u39, vb->data + 39 * 20 + 12, 4);
    EXPECT_EQ(x39, 39.f);
    EXPECT_EQ(c39, 0xFFABCDEFu);
    EXPECT_EQ(u39, 0.5f);

    VertexBuffer_SetReleaseMode(false);
    for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(impl(names[i]), checked[i]) << names[i];
}

// The unchecked writers skip every check but never write outside the
// buffer's own bytes (run under ASan): missing buffers, buffers not being
// written, frozen buffers, elements wider than the format's stride.
TEST_F(VertexTest, UncheckedWritersStayInsideTheirBuffer)
{
    VertexBuffer_SetReleaseMode(true);
    // One float makes a stride of 4, so the 16 bytes of vertex_float4 are four times as wide as a
    // vertex of this format.
    const int32_t one = [&] {
        Call("vertex_format_begin");
        Call("vertex_format_add_custom", {R(1), R(1)});
        return Call("vertex_format_end").v32;
    }();
    const int32_t b = Buffer(10);
    Call("vertex_float4", {VB(b), R(1), R(2), R(3), R(4)});   // not begun
    Call("vertex_float4", {VB(500), R(1), R(2), R(3), R(4)}); // no buffer
    // A plain number is accepted in place of a reference, so a negative one has to be caught as an
    // index.
    Call("vertex_float4", {R(-3), R(1), R(2), R(3), R(4)});
    EXPECT_EQ(VertexBuffer_Get(b)->writeLength, 0u);
    Call("vertex_begin", {VB(b), VF(one)});
    // The index is right but the reference names a format. The length of 3200 further down shows
    // that nothing was written for it.
    Call("vertex_float4", {VF(b), R(1), R(2), R(3), R(4)});   // a reference of another kind
    // Each call appends 16 bytes and completes a vertex of the one-element format: 200 vertices,
    // 3200 bytes. Room must be made for the bytes written; reckoning with the stride would reserve
    // only a quarter of them.
    for (int i = 0; i < 200; ++i) Call("vertex_float4", {VB(b), R(i), R(i), R(i), R(i)});
    const VertexBuffer* vb = VertexBuffer_Get(b);
    EXPECT_EQ(vb->writeLength, 3200u);
    EXPECT_GE(vb->capacity, 3200u);
    EXPECT_EQ(vb->vertexCount, 200u);
    Call("vertex_end", {VB(b)});
    Call("vertex_freeze", {VB(b)});
    ASSERT_TRUE(vb->frozen);
    // Freezing released the buffer's own bytes, so a write that got through would go to a null
    // pointer.
    Call("vertex_float1", {VB(b), R(1)});
    Call("vertex_submit", {VB(b), R(6), R(-1)});   // a frozen fan: nothing
    Call("vertex_submit", {VB(999), R(4), R(-1)});
    Call("vertex_submit_ext", {VB(b), R(1), R(-1), R(-5), R(3)});
    EXPECT_TRUE(Draws().empty());
    // The checked functions would report several of these calls; in release mode they are dropped
    // without a message.
    EXPECT_TRUE(TakeErrors().empty());
}

// Both writer sets put the same bytes in a buffer for the same values,
// whatever kind carries them: reals at and past the plain conversions'
// limits, NaN, integers, booleans. The buffer starts small and grows.
TEST_F(VertexTest, UncheckedWritersWriteWhatTheCheckedOnesWrite)
{
    // The elements follow the order of the writers below, because unchecked writers append without
    // looking at the format. There are two colours since vertex_colour and vertex_argb each fill
    // one.
    Call("vertex_format_begin");
    for (const char* a : {"position", "colour", "colour", "textcoord", "normal"})
        Call((std::string("vertex_format_add_") + a).c_str());
    for (int type = 1; type <= 4; ++type) Call("vertex_format_add_custom", {R(type), R(5)});
    Call("vertex_format_add_custom", {R(6), R(6)});
    const int32_t f = Call("vertex_format_end").v32;

    const struct {
        // The number of values a writer takes after the buffer. They add up to 24, the length of a
        // row.
        const char* name;
        int values;
    } writers[] = {{"vertex_position", 2}, {"vertex_colour", 2}, {"vertex_argb", 1},   {"vertex_texcoord", 2},
                   {"vertex_normal", 3},   {"vertex_float1", 1}, {"vertex_float2", 2}, {"vertex_float3", 3},
                   {"vertex_float4", 4},   {"vertex_ubyte4", 4}};
    const double nan = std::nan("");
    // One vertex a row, the writers' values in the order above.
    const std::vector<std::vector<double>> rows = {
        {10.5, 20, 0xFF8040, 1, 0xFF00FF00, 0.5, 2, 0.5, 0, 1, 1, 2.5, 3, 4.5, 5, 6, 7.5, 8, 9, 10, 1.5, 2, 3, 255},
        {-3.5, 1e40, -1, 1.5, -1, -0.0, 1e-45, -1, 0, 0, -7, 0, 1, 2, 3, 4, 5, 6, 7, 8, 300, -1, 255.9, -200.7},
        {1e300, -1e300, 4294967295.0, -0.2, 4294967301.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3000000007.0, -3e9, 1e20,
         -2147483648.5},
        {nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan,
         nan, nan},
        {0, 0, 2147483647.9, 1, 4294967295.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2147483647.5,
         -2147483647.9, -0.5, 0.5},
        {1, 0, -2147483648.0, 1, -0.5, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0},
    };
    enum Kind { Real, Int32, Int64, Bool };
    // A value in the kind asked for where that kind can hold it, else real.
    auto as = [](double d, Kind k) {
        RValue v = R(d);
        // NaN differs from itself, so it is not whole and stays real whichever kind is asked for.
        const bool whole = d == std::trunc(d);
        // Converting a double outside the target's range is undefined in C++, so such values stay
        // real. The 64-bit bound of 9e18 lies a little below 2^63, about 9.22e18.
        if (k == Int32 && whole && std::fabs(d) < 2147483648.0) RValue_SetInt32(&v, int32_t(d));
        if (k == Int64 && whole && std::fabs(d) < 9e18) RValue_SetInt64(&v, int64_t(d));
        if (k == Bool && (d == 0 || d == 1)) RValue_SetBool(&v, d == 1);
        return v;
    };
    auto fill = [&](bool unchecked, Kind k) {
        // The mode swaps functions in the global table, so it is set before the writers are called
        // and put back before returning.
        VertexBuffer_SetReleaseMode(unchecked);
        const int32_t b = Buffer(10);
        Call("vertex_begin", {VB(b), VF(f)});
        for (const auto& row : rows) {
            size_t at = 0;
            for (const auto& w : writers) {
                std::vector<RValue> args{VB(b)};
                // at runs on from one writer to the next, so the values of a row are handed out
                // strictly in the order of the table.
                for (int i = 0; i < w.values; ++i) args.push_back(as(row[at++], k));
                Call(w.name, args);
            }
        }
        Call("vertex_end", {VB(b)});
        VertexBuffer_SetReleaseMode(false);
        return VertexBuffer_Get(b);
    };
    for (Kind k : {Real, Int32, Int64, Bool}) {
        SCOPED_TRACE(k);
        const VertexBuffer* checked = fill(false, k);
        const VertexBuffer* unchecked = fill(true, k);
        ASSERT_EQ(checked->vertexCount, rows.size());
        EXPECT_EQ(unchecked->vertexCount, checked->vertexCount);
        // Six vertices of 80 bytes outgrow the first 256, so equal capacities mean that both sets
        // grow by the same rule.
        EXPECT_EQ(unchecked->capacity, checked->capacity);
        ASSERT_EQ(unchecked->writeLength, checked->writeLength);
        // The first difference ends the test. Dividing its index by 80 gives the row and the
        // remainder the offset in the vertex: byte 170 is row 2, offset 10, inside the first
        // colour.
        for (uint64_t i = 0; i < checked->writeLength; ++i)
            ASSERT_EQ(unchecked->data[i], checked->data[i]) << "byte " << i << " (stride 80)";
    }
    EXPECT_TRUE(TakeErrors().empty());
    EXPECT_EQ(Out(), "");
}

// ---------------------------------------------------------------------------
// Submission

TEST_F(VertexTest, SubmitRangesDrawTheBufferVertices)
{
    const int32_t f = Format({"position", "colour"});
    const int32_t b = PositionColourBuffer(f, 50);
    // The arguments after the buffer are primitive type, texture (-1 for none), first vertex and
    // count. From vertex 10 only 40 of the 100 asked for exist.
    Call("vertex_submit_ext", {VB(b), R(4), R(-1), R(10), R(100)});
    // Vertices of an unfrozen buffer wait in the batcher, so the draw is not recorded before the
    // flush.
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 1u);
    ASSERT_EQ(Draws()[0].vertexCount, 40u) << "cut at the buffer's end";
    Pos2C v;
    memcpy(&v, Draws()[0].vertices.data(), sizeof v);
    EXPECT_EQ(v.x, 10.f);
    memcpy(&v, Draws()[0].vertices.data() + 39 * 12, sizeof v);
    EXPECT_EQ(v.x, 49.f);
    EXPECT_EQ(v.c, 49u);

    // Nothing for an empty range; everything with a negative count.
    dev->rec.ClearDraws();
    // An offset of 50 equals the vertex count and leaves nothing to draw; it is an empty range,
    // not an error.
    Call("vertex_submit_ext", {VB(b), R(4), R(-1), R(50), R(10)});
    Call("vertex_submit_ext", {VB(b), R(4), R(-1), R(3), R(0)});
    GR_D3D_FlushVertexBatch();
    EXPECT_TRUE(Draws().empty());
    // A count of -1 means up to the end, and type 2 is a line list.
    Call("vertex_submit_ext", {VB(b), R(2), R(-1), R(0), R(-1)});
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 1u);
    EXPECT_EQ(Draws()[0].vertexCount, 50u);
    EXPECT_EQ(Draws()[0].bound.topology, host::GpuTopology::LineList);
    EXPECT_TRUE(TakeErrors().empty());
}

TEST_F(VertexTest, LargeListsSplitOtherTypesAreRefused)
{
    const int32_t f = Format({"position_3d", "normal", "colour", "texcoord"});
    const int32_t b = Buffer();
    Call("vertex_begin", {VB(b), VF(f)});
    for (int i = 0; i < 30000; ++i) {
        Call("vertex_position_3d", {VB(b), R(i), R(0), R(0)});
        Call("vertex_normal", {VB(b), R(0), R(0), R(1)});
        Call("vertex_argb", {VB(b), R(0xFFFFFFFF)});
        Call("vertex_texcoord", {VB(b), R(0), R(0)});
    }
    Call("vertex_end", {VB(b)});
    Call("vertex_submit", {VB(b), R(4), R(-1)});
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 2u);
    // 16383 is divisible by 3, so the cut falls between two triangles: 5461 in the first draw and
    // 4539 in the second. The second has to start with vertex 16383, with none lost or repeated.
    EXPECT_EQ(Draws()[0].vertexCount, 16383u);
    EXPECT_EQ(Draws()[1].vertexCount, 13617u);
    float x;
    memcpy(&x, Draws()[1].vertices.data(), 4);
    EXPECT_EQ(x, 16383.f);

    dev->rec.ClearDraws();
    // Type 5 is not split, so 20000 vertices are too many for it. The refusal is printed and not
    // reported through the error hook, which is why both are looked at.
    Call("vertex_submit_ext", {VB(b), R(5), R(-1), R(0), R(20000)});
    GR_D3D_FlushVertexBatch();
    EXPECT_TRUE(Draws().empty());
    EXPECT_TRUE(OutHas("vertex_submit()::size exceeds maximum allowable size\n")) << Out();
    EXPECT_TRUE(TakeErrors().empty());
}

TEST_F(VertexTest, SubmitErrors)
{
    const int32_t f = Format({"position", "colour"});
    const int32_t b = PositionColourBuffer(f, 3);
    const int32_t open = Buffer();
    // A complete and closed buffer, so that its missing colour is the one thing wrong with it.
    const int32_t noColour = Format({"position", "texcoord"});
    const int32_t nc = Buffer();
    Call("vertex_begin", {VB(nc), VF(noColour)});
    Call("vertex_position", {VB(nc), R(0), R(0)});
    Call("vertex_texcoord", {VB(nc), R(0), R(0)});
    Call("vertex_end", {VB(nc)});
    // Each call has a single fault and they follow the order of the messages. Types 7 and 0 lie
    // just outside the range of primitive types.
    Call("vertex_submit", {VB(b), R(4)});
    Call("vertex_submit", {VB(40), R(4), R(-1)});
    Call("vertex_submit", {VB(open), R(4), R(-1)});
    Call("vertex_submit", {VB(b), R(7), R(-1)});
    Call("vertex_submit_ext", {VB(b), R(0), R(-1), R(0), R(1)});
    Call("vertex_submit_ext", {VB(b), R(4), R(-1), R(-1), R(1)});
    Call("vertex_submit", {VB(nc), R(4), R(-1)});
    Call("vertex_submit", {VB(b), R(4), R(12345)});
    EXPECT_EQ(TakeErrors(),
              (std::vector<std::string>{
                  "vertex_submit: Illegal argument count",
                  "vertex_submit: Illegal vertex buffer specified.",
                  "vertex_submit: Must finish with vertex_end() before submitting.",
                  "vertex_submit: Primitive type error.",
                  "vertex_submit_ext: Primitive type error.",
                  "vertex_submit_ext: offset cannot be a negative number!",
                  "vertex_submit: vertex format not supported by fixed function emulation (at a minimum you need "
                  "position and colour)",
                  "vertex_submit: trying to use a texture that does not exist"}));
    // The flush shows that no refused call left vertices waiting in the batcher.
    GR_D3D_FlushVertexBatch();
    EXPECT_TRUE(Draws().empty());
}

// A format deleted after vertex_end is reported before anything is reserved
// in the batcher (and a frozen buffer is not drawn with a stride of 1).
TEST_F(VertexTest, FormatDeletedAfterEndIsReportedBeforeReserving)
{
    const int32_t f = Format({"position", "colour"});
    const int32_t b = PositionColourBuffer(f, 6);
    const int32_t frozen = PositionColourBuffer(f, 6);
    Call("vertex_freeze", {VB(frozen)});
    Call("vertex_format_delete", {VF(f)});
    // Vertices are reserved in the batcher by stride, which comes from the format, so a missing
    // format has to be noticed first. The counter shows this even where no draw would follow.
    const uint64_t reservations = g_Batch.reservations;
    Call("vertex_submit", {VB(b), R(4), R(-1)});
    Call("vertex_submit", {VB(frozen), R(4), R(-1)});
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{"vertex_submit: vertex format invalid",
                                                      "vertex_submit: vertex format invalid"}));
    EXPECT_EQ(g_Batch.reservations, reservations);
    GR_D3D_FlushVertexBatch();
    EXPECT_TRUE(Draws().empty());
}

TEST_F(VertexTest, TexturePointersMustBeKnownPageEntries)
{
    const int32_t f = Format({"position", "colour", "texcoord"});
    const int32_t b = Buffer();
    Call("vertex_begin", {VB(b), VF(f)});
    for (int i = 0; i < 3; ++i) {
        Call("vertex_position", {VB(b), R(i), R(0)});
        Call("vertex_argb", {VB(b), R(0xFFFFFFFF)});
        Call("vertex_texcoord", {VB(b), R(0), R(0)});
    }
    Call("vertex_end", {VB(b)});
    const int32_t id = GR_Texture_CreateFromPixels(1, 1, reinterpret_cast<const uint8_t*>("\xff\x00\x00\xff"), 4, 6, 0);
    ASSERT_GE(id, 0);
    Texture* record = GR_Texture_GetRecord(id);
    ASSERT_NE(record, nullptr);
    // A page entry of eleven 16-bit fields, the page's texture id last.
    int16_t entry[11] = {0, 0, 1, 1, 0, 0, 1, 1, 1, 1, int16_t(id)};
    // Has the same content at another address. It tells a lookup by registered address apart from
    // one that inspects the bytes.
    int16_t lookalike[11];
    memcpy(lookalike, entry, sizeof entry);
    TexturePage_Register(entry);

    auto boundTexture = [&] {
        GR_D3D_FlushVertexBatch();
        // EXPECT does not stop the lambda, so the empty case is handled on the next line. Clearing
        // the draws afterwards lets the next submission expect exactly one again.
        EXPECT_EQ(Draws().size(), 1u);
        const uint32_t bound = Draws().empty() ? 0 : Draws().back().bound.textures[1][0].id;
        dev->rec.ClearDraws();
        return bound;
    };
    Call("vertex_submit", {VB(b), R(4), R(id)});
    const uint32_t byId = boundTexture();
    ASSERT_NE(record->objects, nullptr);
    EXPECT_EQ(byId, record->objects->texture.id);
    Call("vertex_submit", {VB(b), R(4), Ptr(entry)});
    EXPECT_EQ(boundTexture(), record->objects->texture.id);
    // The same bytes elsewhere, or any made-up pointer, are no texture.
    Call("vertex_submit", {VB(b), R(4), Ptr(lookalike)});
    EXPECT_NE(boundTexture(), record->objects->texture.id);
    // Reading a texture id through this address would crash, so the pointer has to be looked up
    // before it is followed. An unknown pointer still draws, without that texture and without an
    // error.
    Call("vertex_submit", {VB(b), R(4), Ptr(reinterpret_cast<void*>(uintptr_t(0x10)))});
    EXPECT_NE(boundTexture(), record->objects->texture.id);
    TexturePage_Unregister(entry);
    // The entry's memory is intact; being unregistered is enough to make its pointer unknown.
    Call("vertex_submit", {VB(b), R(4), Ptr(entry)});
    EXPECT_NE(boundTexture(), record->objects->texture.id);
    EXPECT_TRUE(TakeErrors().empty());
}

// The loaded list: only offsets the TPAG body lists, inside the image.
TEST(TexturePageEntries, LoadedListNamesOnlyItsRecords)
{
    std::vector<uint8_t> image(200, 0);
    // The body starts with a count, followed by 32-bit offsets counted from the start of the
    // image.
    const uint32_t body = 16, entries[] = {2, 40, 100, 190};   // 190 + 22 is past the end
    memcpy(image.data() + body, &entries[0], 4);
    memcpy(image.data() + body + 4, &entries[1], 12);
    memcpy(image.data() + body + 16, &entries[3], 4);
    const int16_t page = 7;
    // The texture id is the last of eleven 16-bit fields, at byte 20 of a 22-byte record.
    memcpy(image.data() + 40 + 20, &page, 2);
    TexturePage_SetLoaded(image.data(), image.size(), image.data() + body, 20);
    int32_t id = -1;
    EXPECT_TRUE(TexturePage_TextureOf(image.data() + 40, &id));
    EXPECT_EQ(id, 7);
    // The record at 100 is left as zeros, so it is found as well, with texture id 0.
    EXPECT_TRUE(TexturePage_TextureOf(image.data() + 100, &id));
    // 41 lies inside the image and inside a record, but it is not the start of a listed one.
    EXPECT_FALSE(TexturePage_TextureOf(image.data() + 41, &id));
    EXPECT_FALSE(TexturePage_TextureOf(image.data() + 190, &id));
    EXPECT_FALSE(TexturePage_TextureOf(nullptr, &id));
    // The image is a local vector, so the list is cleared before the memory it refers to goes
    // away.
    TexturePage_SetLoaded(nullptr, 0, nullptr, 0);
    EXPECT_FALSE(TexturePage_TextureOf(image.data() + 40, &id));
}

TEST_F(VertexTest, FrozenBuffersDrawOnceWithoutACopy)
{
    const int32_t f = Format({"position", "colour"});
    const int32_t b = PositionColourBuffer(f, 9);
    EXPECT_EQ(Call("vertex_freeze", {VB(b)}).real, 0);
    const VertexBuffer* vb = VertexBuffer_Get(b);
    ASSERT_TRUE(vb->frozen);
    // After freezing, the vertices exist on the device; the buffer's own memory is given up.
    EXPECT_EQ(vb->data, nullptr);
    const uint64_t reservations = g_Batch.reservations;
    dev->rec.ClearLines();
    Call("vertex_submit_ext", {VB(b), R(4), R(-1), R(3), R(6)});
    // There is no flush here: a frozen buffer is drawn at once, without waiting in the batcher.
    ASSERT_EQ(Draws().size(), 1u);
    EXPECT_EQ(Draws()[0].bound.vertexBuffer.id, vb->gpu->buffer.id);
    // Vertex 3 x 12 bytes. The range is chosen by offset into the device's buffer, not by copying.
    EXPECT_EQ(Draws()[0].bound.offset, 36u);
    EXPECT_EQ(Draws()[0].vertexCount, 6u);
    Pos2C v;
    memcpy(&v, Draws()[0].vertices.data(), sizeof v);
    EXPECT_EQ(v.x, 3.f);
    EXPECT_EQ(g_Batch.reservations, reservations) << "nothing copied into the batch";
    // The recorded lines were cleared just before submitting, so a Map found here would belong to
    // the submission.
    EXPECT_TRUE(dev->LinesStarting("Map ").empty());

    // A fan is refused for a frozen buffer, and a frozen buffer can be neither frozen again nor
    // reopened. The messages of begin and end differ only in the final full stop.
    Call("vertex_submit", {VB(b), R(6), R(-1)});
    Call("vertex_freeze", {VB(b)});
    Call("vertex_begin", {VB(b), VF(f)});
    Call("vertex_end", {VB(b)});
    const int32_t open = Buffer();
    Call("vertex_begin", {VB(open), VF(f)});
    Call("vertex_freeze", {VB(open)});
    Call("vertex_freeze", {VB(open), R(1)});
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{"vertex_submit: Primitive type error.",
                                                      "vertex_freeze: Illegal vertex buffer specified.",
                                                      "Illegal vertex buffer specified",
                                                      "Illegal vertex buffer specified.",
                                                      "vertex_freeze: must end the vertex builder first",
                                                      "vertex_freeze: Illegal argument count"}));
    // Deleting releases the GPU copy.
    const size_t live = dev->rec.LiveObjects();
    Call("vertex_delete_buffer", {VB(b)});
    EXPECT_EQ(dev->rec.LiveObjects(), live - 1);
}

// A lost device comes back with its buffers empty; a frozen buffer, whose
// own bytes are gone, still draws what it was frozen with after the rebuild.
TEST_F(VertexTest, FrozenBuffersDrawTheirVerticesAfterADeviceLoss)
{
    VertexBuffer_InstallServices();
    const int32_t f = Format({"position", "colour"});
    const int32_t b = PositionColourBuffer(f, 9);
    ASSERT_EQ(Call("vertex_freeze", {VB(b)}).real, 0);
    // Taken by value before the loss, so that it can be compared with the buffer's handle after
    // recovery.
    const host::GpuBuffer before = VertexBuffer_Get(b)->gpu->buffer;

    dev->SimulateDeviceLoss();
    host::GpuBuffer probe;
    // Creating a buffer has to fail here; otherwise the device would not really be lost and the
    // recovery below would prove nothing.
    EXPECT_EQ(dev->CreateBuffer({16, host::kGpuBindVertex, false}, nullptr, &probe), host::kGpuErrDeviceRemoved);
    GR_D3D_RecoverLostDevice();
    ASSERT_EQ(dev->DeviceRemovedReason(), host::kGpuOk);
    // The handle keeps its id through the rebuild, so the vertex buffer does not have to be told
    // about a new one.
    EXPECT_EQ(VertexBuffer_Get(b)->gpu->buffer.id, before.id);

    dev->rec.ClearDraws();
    Call("vertex_submit", {VB(b), R(4), R(-1)});
    ASSERT_EQ(Draws().size(), 1u);
    // Nine vertices of 12 bytes are 108 bytes. The size is asserted because the loop below reads
    // that far.
    ASSERT_EQ(Draws()[0].vertices.size(), 9 * sizeof(Pos2C));
    for (int i = 0; i < 9; ++i) {
        Pos2C v;
        memcpy(&v, Draws()[0].vertices.data() + i * sizeof v, sizeof v);
        EXPECT_EQ(v.x, float(i));
        EXPECT_EQ(v.c, uint32_t(i));
    }
    EXPECT_TRUE(TakeErrors().empty());
}

// ---------------------------------------------------------------------------
// Copies from binary buffers and other vertex buffers

class BinaryBuffers : public VertexTest {
protected:
    // A binary buffer of the given bytes in the table; its slot.
    int32_t Binary(const std::vector<uint8_t>& bytes, int32_t type = eBufferKind_Grow)
    {
        // A slot is reserved first and filled afterwards. The buffer is then left to the table,
        // which TearDown empties with Buffer_DeleteAll; nothing in the test deletes it.
        const int32_t slot = Buffer_AllocSlot();
        auto* b = new MemoryBuffer(bytes.data(), bytes.size());
        b->SetBufferType(type);
        Buffer_SetSlot(slot, b);
        return slot;
    }
    // base shifts x, so that copied vertices can be told from those already in the destination:
    // with 100 the source holds 100 to 103.
    static std::vector<uint8_t> Vertices(int n, float base = 0)
    {
        std::vector<uint8_t> out(size_t(n) * 12);
        for (int i = 0; i < n; ++i) {
            const Pos2C v{base + float(i), 0, uint32_t(i)};
            memcpy(out.data() + i * 12, &v, 12);
        }
        return out;
    }
    RValue BB(int32_t slot) { return Ref(REFTAG_BUFFER, slot); }
};

// The table and the widened buffer interface the copies read through.
TEST(BinaryBufferTable, SlotsPeekAndCopyOut)
{
    const int32_t a = Buffer_AllocSlot();
    EXPECT_EQ(Buffer_Get(a), nullptr) << "reserved, not yet filled";
    // Little-endian values: FE FF FF FF is -2 as signed and 4294967294 as unsigned, and 00 00 80
    // 3F is the float 1.0. Two single bytes follow.
    const uint8_t bytes[] = {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0x80, 0x3F, 1, 2};
    auto* m = new MemoryBuffer(bytes, sizeof bytes);
    Buffer_SetSlot(a, m);
    ASSERT_EQ(Buffer_Get(a), m);
    EXPECT_EQ(m->BufferSize(), 10u);
    EXPECT_EQ(m->UsedSize(), 10u);
    EXPECT_EQ(m->BufferType(), eBufferKind_Grow);
    RValue v;
    ASSERT_TRUE(m->Peek(0, eBuffer_S32, &v));
    EXPECT_EQ(RValue_ToReal(&v), -2);
    ASSERT_TRUE(m->Peek(0, eBuffer_U32, &v));
    EXPECT_EQ(RValue_ToReal(&v), 4294967294.0);
    ASSERT_TRUE(m->Peek(4, eBuffer_F32, &v));
    EXPECT_EQ(RValue_ToReal(&v), 1.0);
    // Four bytes from offset 7 would end at 11, one past the size of 10.
    EXPECT_FALSE(m->Peek(7, eBuffer_U32, &v)) << "past the end";
    EXPECT_FALSE(m->Peek(-1, eBuffer_U32, &v));
    EXPECT_FALSE(m->Peek(0, 77, &v));
    EXPECT_EQ(m->BytesRemaining(), 10) << "peeking never moves the position";
    // Position 10 is the end, so the write also makes the buffer grow.
    m->Seek(10);
    RValue quarter = RValue_MakeReal(-0.25);
    ASSERT_EQ(m->Write(eBuffer_F32, &quarter), 0) << "32-bit floats are written as well as peeked";
    ASSERT_TRUE(m->Peek(10, eBuffer_F32, &v));
    EXPECT_EQ(RValue_ToReal(&v), -0.25);

    uint8_t out[6] = {};
    // A size of -1 asks for everything from the offset on; from 8 that is the last two bytes, 1
    // and 2.
    EXPECT_EQ(Buffer_CopyOut(out, sizeof out, bytes, sizeof bytes, 8, -1, false), 2u);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(Buffer_CopyOut(out, sizeof out, bytes, sizeof bytes, 99, 4, false), 0u) << "offset clamped to the end";
    // With wrapping, -2 counts back from the end and starts at byte 8: 1, 2, then FE FF FF FF from
    // the front.
    EXPECT_EQ(Buffer_CopyOut(out, sizeof out, bytes, sizeof bytes, -2, 6, true), 6u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 0xFE);

    Buffer_FreeSlot(a);
    EXPECT_EQ(Buffer_Get(a), nullptr);
    EXPECT_EQ(Buffer_AllocSlot(), a) << "the freed slot is taken again";
    // There is no fixture here to empty the table, so the slot taken a second time is given back
    // by hand.
    Buffer_FreeSlot(a);
    EXPECT_EQ(Buffer_Get(-1), nullptr);
    EXPECT_EQ(Buffer_Get(1 << 20), nullptr);
}

TEST_F(BinaryBuffers, CreateFromBufferTakesWholeVertices)
{
    const int32_t f = Format({"position", "colour"});
    std::vector<uint8_t> bytes = Vertices(5);
    bytes.resize(bytes.size() + 7, 0xEE);   // a partial vertex
    const int32_t vb = Call("vertex_create_buffer_from_buffer", {BB(Binary(bytes)), VF(f)}).v32;
    const VertexBuffer* v = VertexBuffer_Get(vb);
    ASSERT_NE(v, nullptr);
    // 67 / 12 gives five whole vertices. The seven extra bytes are copied and counted in the
    // length, but they are not drawn.
    EXPECT_EQ(v->vertexCount, 5u);
    EXPECT_EQ(v->writeLength, 67u);
    EXPECT_EQ(v->capacity, 67u);
    EXPECT_EQ(memcmp(v->data, bytes.data(), bytes.size()), 0);
    Call("vertex_submit", {VB(vb), R(4), R(-1)});
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 1u);
    EXPECT_EQ(Draws()[0].vertexCount, 5u);

    // Errors, with the default result a reference of index -1.
    const RValue bad = Call("vertex_create_buffer_from_buffer", {BB(3), VF(f)});
    EXPECT_EQ(RValue_GetKind(&bad), VALUE_REF);
    EXPECT_EQ(bad.v32, -1);
    // Slot 0 holds the buffer made above, so the unknown format is the only fault; the handle has
    // the usual form but was not handed out.
    Call("vertex_create_buffer_from_buffer", {BB(0), VF(0x1000999)});
    Call("vertex_create_buffer_from_buffer", {BB(0)});
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{
                                "vertex_create_buffer_from_buffer: specified buffer doesn't exists",
                                "vertex_create_buffer_from_buffer: specified vertex format doesn't exist",
                                "vertex_create_buffer_from_buffer: Illegal argument count"}));
}

TEST_F(BinaryBuffers, CreateFromBufferExtReadsAroundWrapBuffers)
{
    const int32_t f = Format({"position", "colour"});
    const std::vector<uint8_t> bytes = Vertices(4);
    // Three vertices from vertex 2 of a wrap buffer: 2, 3, 0.
    const int32_t w = Call("vertex_create_buffer_from_buffer_ext",
                           {BB(Binary(bytes, eBufferKind_Wrap)), VF(f), R(24), R(3)}).v32;
    const VertexBuffer* v = VertexBuffer_Get(w);
    ASSERT_NE(v, nullptr);
    // Offset 24 is in bytes, 3 in vertices. The 36 bytes run from 24 to the source's end at 48 and
    // go on with 12 from its start.
    EXPECT_EQ(v->vertexCount, 3u);
    Pos2C got[3];
    memcpy(got, v->data, sizeof got);
    EXPECT_EQ(got[0].x, 2.f);
    EXPECT_EQ(got[1].x, 3.f);
    EXPECT_EQ(got[2].x, 0.f);
    EXPECT_EQ(got[2].c, 0u);
    // A grow buffer is read up to its end; the rest stays zero.
    const int32_t g = Call("vertex_create_buffer_from_buffer_ext", {BB(Binary(bytes)), VF(f), R(24), R(3)}).v32;
    v = VertexBuffer_Get(g);
    ASSERT_NE(v, nullptr);
    memcpy(got, v->data, sizeof got);
    EXPECT_EQ(got[1].x, 3.f);
    EXPECT_EQ(got[2].x, 0.f);
    EXPECT_EQ(got[2].y, 0.f);
    // A count no buffer can hold is refused, not wrapped.
    Call("vertex_create_buffer_from_buffer_ext", {BB(0), VF(f), R(0), R(2147483647.0)});
    // 2147483647 x 12 is 25769803764 bytes, which does not fit 32 bits, so the size has to be
    // worked out in a wider type before it is judged.
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{
                                "vertex_create_buffer_from_buffer_ext: could not create vertex buffer"}));
}

TEST_F(BinaryBuffers, UpdateFromBufferChecksAlignmentAndGrows)
{
    const int32_t f = Format({"position", "colour"});
    const int32_t b = PositionColourBuffer(f, 2);
    const int32_t src = Binary(Vertices(4, 100));
    // Offsets and sizes are in bytes and must be multiples of the stride, 12. -4 fails that as
    // well but is reported as negative, so the sign is checked first.
    Call("vertex_update_buffer_from_buffer", {VB(b), R(2), BB(src)});
    Call("vertex_update_buffer_from_buffer", {VB(b), R(0), BB(src), R(0), R(6)});
    Call("vertex_update_buffer_from_buffer", {VB(b), R(-4), BB(src)});
    Call("vertex_update_buffer_from_buffer", {VB(b), R(0), BB(src), R(-1)});
    Call("vertex_update_buffer_from_buffer", {VB(b), R(0), BB(9)});
    Call("vertex_update_buffer_from_buffer", {VB(b), R(0)});
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{
                                "vertex_update_buffer_from_buffer: destination offset must be aligned to a vertex element",
                                "vertex_update_buffer_from_buffer: destination size must be aligned to a vertex element",
                                "vertex_update_buffer_from_buffer: destination offset must be a positive number",
                                "vertex_update_buffer_from_buffer: source offset must be a positive number",
                                "vertex_update_buffer_from_buffer: specified buffer doesn't exists",
                                "vertex_update_buffer_from_buffer: Illegal argument count"}));
    // Vertices 1..4 from the whole source: the buffer grows to five.
    Call("vertex_update_buffer_from_buffer", {VB(b), R(12), BB(src)});
    EXPECT_TRUE(TakeErrors().empty());
    const VertexBuffer* v = VertexBuffer_Get(b);
    EXPECT_EQ(v->vertexCount, 5u);
    // 12 bytes of offset plus 48 from the source. The first vertex still has x = 0, so neither the
    // refused calls nor the growth touched it.
    EXPECT_EQ(v->writeLength, 60u);
    Pos2C got[5];
    memcpy(got, v->data, sizeof got);
    EXPECT_EQ(got[0].x, 0.f);
    EXPECT_EQ(got[1].x, 100.f);
    EXPECT_EQ(got[4].x, 103.f);
    // Source offset and size pick a part; a size past the source is cut.
    Call("vertex_update_buffer_from_buffer", {VB(b), R(0), BB(src), R(36), R(1000)});
    // Byte 36 is the source's fourth vertex, so the 1000 bytes asked for are cut to 12.
    // Overwriting the front does not shorten the buffer: the count stays 5.
    memcpy(got, v->data, sizeof got);
    EXPECT_EQ(got[0].x, 103.f);
    EXPECT_EQ(v->vertexCount, 5u);
    Call("vertex_freeze", {VB(b)});
    Call("vertex_update_buffer_from_buffer", {VB(b), R(0), BB(src)});
    EXPECT_EQ(TakeErrors(),
              (std::vector<std::string>{"vertex_update_buffer_from_buffer: cannot update a frozen vertex buffer"}));
}

TEST_F(BinaryBuffers, UpdateFromVertexNeedsTheSameLayout)
{
    const int32_t f = Format({"position", "colour"});
    const int32_t same = Format({"position", "colour"});
    // The same elements in another order: equal in stride and usage, different in offsets.
    const int32_t other = Format({"colour", "position"});
    const int32_t src = PositionColourBuffer(f, 6);
    const int32_t dest = Buffer();
    // A destination without contents takes the source's format.
    Call("vertex_update_buffer_from_vertex", {VB(dest), R(2), VB(src), R(1), R(3)});
    EXPECT_TRUE(TakeErrors().empty());
    const VertexBuffer* d = VertexBuffer_Get(dest);
    EXPECT_EQ(d->contentsFormat, f);
    // Offsets and counts are in vertices here, not bytes: three vertices placed at 2 end at 5.
    // Vertices 0 and 1 were not supplied, so their contents are not checked.
    EXPECT_EQ(d->vertexCount, 5u);
    Pos2C got[5];
    memcpy(got, d->data, sizeof got);
    EXPECT_EQ(got[2].x, 1.f);
    EXPECT_EQ(got[4].x, 3.f);
    // A count past the source's end is cut; a layout equal in every element matches.
    const int32_t twin = PositionColourBuffer(same, 2);
    Call("vertex_update_buffer_from_vertex", {VB(twin), R(0), VB(src), R(4)});
    // Without a count the copy runs from vertex 4 to the end of the source, which leaves 4 and 5.
    EXPECT_EQ(VertexBuffer_Get(twin)->vertexCount, 2u);
    memcpy(got, VertexBuffer_Get(twin)->data, 2 * sizeof(Pos2C));
    EXPECT_EQ(got[0].x, 4.f);
    EXPECT_EQ(got[1].x, 5.f);
    const int32_t mismatch = PositionColourBuffer(f, 1);
    // Set directly on a finished buffer. Both strides are 12, so comparing strides would miss the
    // mismatch; the elements themselves have to be compared.
    VertexBuffer_Get(mismatch)->contentsFormat = other;
    Call("vertex_update_buffer_from_vertex", {VB(mismatch), R(0), VB(src)});
    Call("vertex_update_buffer_from_vertex", {VB(src), R(0), VB(src)});
    Call("vertex_update_buffer_from_vertex", {VB(dest), R(-1), VB(src)});
    Call("vertex_update_buffer_from_vertex", {VB(dest), R(0), VB(src), R(-2)});
    Call("vertex_update_buffer_from_vertex", {VB(dest), R(0), VB(60)});
    EXPECT_EQ(TakeErrors(), (std::vector<std::string>{
                                "vertex_update_buffer_from_vertex: source and destination vertex buffers must use "
                                "the same vertex format",
                                "vertex_update_buffer_from_vertex: source and destination cannot be the same vertex "
                                "buffer",
                                "vertex_update_buffer_from_vertex: destination vertex must be a positive number",
                                "vertex_update_buffer_from_vertex: source vertex must be a positive number",
                                "vertex_update_buffer_from_vertex: source vertex buffer index is out of range"}));
}

} // namespace
