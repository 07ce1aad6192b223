// ds_stack, ds_queue, ds_priority and ds_grid.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "data/ds/DsGrid.h"
#include "data/ds/DsSequential.h"
#include "tests/data/ds/DsFixture.h"
#include "vm/MathBuiltins.h"

using dstest::DsTest;
using dstest::g_Messages;

namespace {

// Drives the stack, queue, priority and grid builtins by name through the fixture's Call and Num,
// passing on the handle that each create call returns. A few checks look inside a container
// through its v32 handle for facts the builtins do not show, such as capacity, queue head and raw
// cells. Messages collect in g_Messages, and tests either require it to be empty or compare its
// text. Two tests run the collector to show that a container keeps a struct alive.
class DsStackQueue : public DsTest {};
class DsPriorityTest : public DsTest {};
class DsGridTest : public DsTest {
protected:
    // Cells column by column as numbers (strings as -1).
    std::vector<double> Cells(const RValue& g)
    {
        // x runs fastest, so cell (x, y) lands at index x + y * width: a 3 by 2 grid lists (0,0),
        // (1,0), (2,0), then (0,1).
        std::vector<double> out;
        const CDS_Grid* grid = DsGrid_Get(g.v32);
        for (int32_t y = 0; y < grid->height; ++y)
            for (int32_t x = 0; x < grid->width; ++x) {
                const RValue* c = grid->Cell(x, y);
                // Any kind other than VALUE_REAL gives -1, booleans included.
                out.push_back(c->kind == VALUE_REAL ? c->real : -1);
            }
        return out;
    }
    // Value i goes to x = i % w, y = i / w, so with w = 3 the value at index 4 lands in (1,1).
    // This is the order Cells returns, so lists for the two compare directly.
    RValue Grid(int32_t w, int32_t h, std::vector<double> rowMajor)
    {
        const RValue g = Call("ds_grid_create", {R(w), R(h)});
        for (int32_t i = 0; i < int32_t(rowMajor.size()); ++i)
            Call("ds_grid_set", {g, R(i % w), R(i / w), R(rowMajor[size_t(i)])});
        return g;
    }
};

TEST_F(DsStackQueue, StackIsLastInFirstOut)
{
    const RValue s = Call("ds_stack_create", {});
    // A push without values is allowed and leaves the stack empty, with no message.
    Call("ds_stack_push", {s});
    // The answer is a real number, not a boolean.
    EXPECT_EQ(Call("ds_stack_empty", {s}).kind, uint32_t(VALUE_REAL));
    EXPECT_EQ(Num("ds_stack_empty", {s}), 1);
    Call("ds_stack_push", {s, R(1), R(2), R(3)});
    EXPECT_EQ(Num("ds_stack_top", {s}), 3);
    for (double want : {3, 2, 1}) EXPECT_EQ(Num("ds_stack_pop", {s}), want);
    EXPECT_EQ(Num("ds_stack_pop", {s}), -999999);
    // The failed pop must not take the size below zero.
    EXPECT_EQ(Num("ds_stack_size", {s}), 0);
    for (int i = 0; i < 17; ++i) Call("ds_stack_push", {s, R(i)});
    // 17 elements need more than 16 slots, and the capacity is then 32.
    EXPECT_EQ(static_cast<CDS_Stack*>(DS_Table(DS_TYPE_STACK).Get(s.v32))->slots.capacity, 32);
    const RValue copy = Call("ds_stack_create", {});
    Call("ds_stack_copy", {copy, s});
    // Copying a stack onto itself must keep its contents; clearing the destination first would
    // lose them. The pop then leaves 16 in the copy, while the source keeps 17.
    Call("ds_stack_copy", {copy, copy});
    Call("ds_stack_pop", {copy});
    EXPECT_EQ(Num("ds_stack_size", {copy}), 16);
    EXPECT_EQ(Num("ds_stack_size", {s}), 17);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsStackQueue, QueueIsFirstInFirstOutAcrossCompaction)
{
    const RValue q = Call("ds_queue_create", {});
    Call("ds_queue_enqueue", {q, R(1), R(2), R(3)});
    EXPECT_EQ(Num("ds_queue_head", {q}), 1);
    EXPECT_EQ(Num("ds_queue_tail", {q}), 3);
    for (double want : {1, 2, 3}) EXPECT_EQ(Num("ds_queue_dequeue", {q}), want);
    EXPECT_EQ(Num("ds_queue_dequeue", {q}), -999999);
    for (int i = 0; i < 40; ++i) Call("ds_queue_enqueue", {q, R(i)});
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Num("ds_queue_dequeue", {q}), i);
    const CDS_Queue* cq = static_cast<CDS_Queue*>(DS_Table(DS_TYPE_QUEUE).Get(q.v32));
    // Had the freed slots never been reclaimed, head would be at least 20 after these dequeues.
    // The loop below shows that the order survived the move.
    EXPECT_LT(cq->head, 17) << "compacted";
    for (int i = 20; i < 40; ++i) EXPECT_EQ(Num("ds_queue_dequeue", {q}), i);
    Call("ds_queue_destroy", {q});
    Call("ds_queue_size", {q});
    // ASSERT, because the next line reads the first message.
    ASSERT_EQ(g_Messages.size(), 1u);
    EXPECT_NE(g_Messages[0].find("ds_queue_size argument 1 invalid reference to (ds_queue)"), std::string::npos);
}

TEST_F(DsStackQueue, HeldStructSurvivesCollectionsAndComesBackTheSame)
{
    CScriptObject* o = Make();
    // The C++ pointer o does not keep the struct alive, so once it is pushed, the stack is what
    // holds it through the collection.
    const auto* watch = Watch(o);
    RValue sv;
    sv.obj = o;
    sv.flags = 0;
    sv.kind = VALUE_OBJECT;
    const RValue s = Call("ds_stack_create", {});
    Call("ds_stack_push", {s, sv});
    GC_CollectAll();
    EXPECT_FALSE(Dead(watch));
    const RValue back = Call("ds_stack_pop", {s});
    EXPECT_EQ(back.obj, o);
}

TEST_F(DsPriorityTest, ExtremesTiesAndSwapRemove)
{
    const RValue p = Call("ds_priority_create", {});
    Call("ds_priority_add", {p, Str("a"), R(5)});
    Call("ds_priority_add", {p, Str("b"), R(1)});
    Call("ds_priority_add", {p, Str("c"), R(9)});
    EXPECT_STREQ(Call("ds_priority_find_min", {p}).str->text, "b");
    EXPECT_STREQ(Call("ds_priority_find_max", {p}).str->text, "c");
    EXPECT_STREQ(Call("ds_priority_delete_min", {p}).str->text, "b");
    EXPECT_EQ(Num("ds_priority_size", {p}), 2);
    EXPECT_EQ(Num("ds_priority_find_priority", {p, Str("zz")}), -999999);
    Call("ds_priority_clear", {p});
    // On an empty queue delete_min gives 0, while find_min gives -999999.
    EXPECT_EQ(Num("ds_priority_delete_min", {p}), 0);
    EXPECT_EQ(Num("ds_priority_find_min", {p}), -999999);

    // With equal priorities the first in storage order wins, here A.
    for (const char* v : {"A", "B", "C", "D"}) Call("ds_priority_add", {p, Str(v), R(1)});
    EXPECT_STREQ(Call("ds_priority_find_min", {p}).str->text, "A");
    // The storage goes from A B C D to D B C, so the scan now meets D first.
    Call("ds_priority_delete_value", {p, Str("A")});
    EXPECT_STREQ(Call("ds_priority_find_min", {p}).str->text, "D") << "the last element took A's place";
    Call("ds_priority_add", {p, Str("B"), R(0.5)});
    // The entries are D 1, B 1, C 1, B 0.5. The change reaches the first B, and the lookup also
    // stops there, giving -1 and not 0.5.
    Call("ds_priority_change_priority", {p, Str("B"), R(-1)});
    EXPECT_EQ(Num("ds_priority_find_priority", {p, Str("B")}), -1) << "only the first occurrence";
    Call("ds_priority_add", {p, Str("E"), R(-1 + 1e-10)});
    EXPECT_STREQ(Call("ds_priority_find_min", {p}).str->text, "B");
    const RValue q = Call("ds_priority_create", {});
    Call("ds_priority_copy", {q, p});
    // Duplicates count one by one: D, B, C, B and E.
    EXPECT_EQ(Num("ds_priority_size", {q}), 5);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
}

TEST_F(DsGridTest, CreateGetSetAndTheirWarnings)
{
    const RValue g = Call("ds_grid_create", {R(3), R(2)});
    EXPECT_EQ(Num("ds_grid_width", {g}), 3);
    EXPECT_EQ(Cells(g), std::vector<double>(6, 0.0));
    // A width of 0 is a valid size; only negative or overflowing sizes are refused.
    const RValue empty = Call("ds_grid_create", {R(0), R(5)});
    EXPECT_EQ(Num("ds_grid_width", {empty}), 0);
    EXPECT_EQ(Num("ds_grid_get", {g, R(3), R(0)}), -999999);
    Call("ds_grid_set", {g, R(-1), R(0), R(5)});
    EXPECT_EQ(Call("ds_grid_create", {R(-1), R(5)}).v32, -1);
    // 100000 times 100000 is ten thousand million cells, beyond a 32-bit count.
    EXPECT_EQ(Call("ds_grid_create", {R(100000), R(100000)}).v32, -1) << "a size whose cells overflow is refused";
    ASSERT_EQ(g_Messages.size(), 4u) << Messages();
    EXPECT_EQ(g_Messages[0], "Grid 0, index out of bounds reading [3,0] - size is [3,2]\n");
    EXPECT_EQ(g_Messages[1], "Grid 0, index out of bounds writing [-1,0] - size is [3,2]\n");
    EXPECT_EQ(g_Messages[2], "ds_grid_create :: invalid ds_grid size (-1, 5)");
    g_Messages.clear();
    Call("ds_grid_set", {g, R(0), R(0), R(2)});
    // set_post returns the value before the write, 2, and set_pre the value after it, 8. Both
    // store.
    EXPECT_EQ(Num("ds_grid_set_post", {g, R(0), R(0), R(7)}), 2);
    EXPECT_EQ(Num("ds_grid_set_pre", {g, R(0), R(0), R(8)}), 8);
    EXPECT_EQ(Num("ds_grid_get", {g, R(0), R(0)}), 8);

    // Release mode: no warnings, and still nothing written outside.
    DsGrid_SetReleaseMode(true);
    // Both writes are one past an edge: x = 3 with width 3, then y = 2 with height 2. The cells
    // compared at the end show neither landed.
    Call("ds_grid_set", {g, R(3), R(1), R(5)});
    Call("ds_grid_set", {g, R(0), R(2), R(5)});
    EXPECT_EQ(Num("ds_grid_get", {g, R(-1), R(0)}), -999999);
    // Release mode is shared by all grids, so it is switched off again for the other tests.
    DsGrid_SetReleaseMode(false);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
    EXPECT_EQ(Cells(g), (std::vector<double>{8, 0, 0, 0, 0, 0}));
}

TEST_F(DsGridTest, AddAndMultiplyFollowTheValueKinds)
{
    const RValue g = Call("ds_grid_create", {R(2), R(1)});
    Call("ds_grid_set", {g, R(0), R(0), Str("ab")});
    Call("ds_grid_add", {g, R(0), R(0), Str("cd")});
    EXPECT_STREQ(Call("ds_grid_get", {g, R(0), R(0)}).str->text, "abcd");
    // Multiplying leaves a text cell as it is.
    Call("ds_grid_multiply", {g, R(0), R(0), R(3)});
    EXPECT_STREQ(Call("ds_grid_get", {g, R(0), R(0)}).str->text, "abcd");
    // Adding a number to text, or text to a number further down, replaces the cell; only text with
    // text is joined.
    Call("ds_grid_add", {g, R(0), R(0), R(1)});
    EXPECT_EQ(Num("ds_grid_get", {g, R(0), R(0)}), 1);
    Call("ds_grid_set", {g, R(1), R(0), R(3)});
    Call("ds_grid_multiply", {g, R(1), R(0), RValue_MakeBool(true)});
    EXPECT_EQ(Num("ds_grid_get", {g, R(1), R(0)}), 3);
    Call("ds_grid_add", {g, R(1), R(0), Str("x")});
    EXPECT_STREQ(Call("ds_grid_get", {g, R(1), R(0)}).str->text, "x");
    EXPECT_TRUE(g_Messages.empty()) << Messages();
    Call("ds_grid_set", {g, R(0), R(0), RValue_MakeUndefined()});
    Call("ds_grid_add", {g, R(0), R(0), R(1)});
    EXPECT_TRUE(HasMessage("REAL argument incorrect type")) << Messages();
}

TEST_F(DsGridTest, RegionsDisksAndGridRegions)
{
    const RValue g = Call("ds_grid_create", {R(3), R(3)});
    // The corners may come in either order: 5 to -2 is read as -2 to 5 and clipped to 0 to 2.
    Call("ds_grid_set_region", {g, R(5), R(5), R(-2), R(-2), R(1)});
    EXPECT_EQ(Cells(g), std::vector<double>(9, 1.0));
    // A region wholly outside touches nothing; it is not pulled in to the edge.
    Call("ds_grid_set_region", {g, R(10), R(10), R(12), R(12), R(2)});
    EXPECT_EQ(Cells(g), std::vector<double>(9, 1.0));

    const RValue d = Call("ds_grid_create", {R(5), R(5)});
    Call("ds_grid_set_disk", {d, R(2), R(2), R(1), R(1)});
    std::vector<double> want(25, 0.0);
    // A cell exactly at the radius belongs to the disk, so radius 1 covers the centre and its four
    // neighbours.
    for (auto xy : {std::pair{2, 1}, {1, 2}, {2, 2}, {3, 2}, {2, 3}}) want[size_t(xy.first + 5 * xy.second)] = 1;
    EXPECT_EQ(Cells(d), want);
    Call("ds_grid_add_disk", {d, R(2), R(2), R(1.5), R(1)});
    // The diagonal neighbour is about 1.414 away, inside radius 1.5, so (1,1) goes from 0 to 1 and
    // the centre from 1 to 2.
    EXPECT_EQ(Num("ds_grid_get", {d, R(1), R(1)}), 1);
    EXPECT_EQ(Num("ds_grid_get", {d, R(2), R(2)}), 2);
    // A huge or NaN radius clips to the grid.
    Call("ds_grid_set_disk", {d, R(2), R(2), R(1e300), R(4)});
    // The NaN here is the x of the centre: no cell gets the 5, and the fours stay.
    Call("ds_grid_set_disk", {d, R(std::nan("")), R(2), R(1), R(5)});
    EXPECT_EQ(Cells(d), std::vector<double>(25, 4.0));

    const RValue row = Grid(5, 1, {1, 2, 3, 4, 5});
    // Source and target overlap in one grid. A plain copy from left to right would read cells
    // already overwritten and give 1 1 1 1 1.
    Call("ds_grid_set_grid_region", {row, row, R(0), R(0), R(3), R(0), R(1), R(0)});
    EXPECT_EQ(Cells(row), (std::vector<double>{1, 1, 2, 3, 4}));
    const RValue src = Grid(3, 1, {7, 8, 9});
    const RValue dst = Grid(3, 1, {0, 0, 0});
    // Shifted by -1, the 7 falls off the left edge and only 8 and 9 arrive. In the add below,
    // starting at x = 2, only the 7 fits.
    Call("ds_grid_set_grid_region", {dst, src, R(0), R(0), R(2), R(0), R(-1), R(0)});
    EXPECT_EQ(Cells(dst), (std::vector<double>{8, 9, 0}));
    Call("ds_grid_add_grid_region", {dst, src, R(0), R(0), R(2), R(0), R(2), R(0)});
    EXPECT_EQ(Cells(dst), (std::vector<double>{8, 9, 7}));
}

TEST_F(DsGridTest, ResizeKeepsTheOverlap)
{
    const RValue g = Grid(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    Call("ds_grid_resize", {g, R(2), R(4)});
    // The third column is dropped and the new fourth row is filled with zeros.
    EXPECT_EQ(Cells(g), (std::vector<double>{1, 2, 4, 5, 7, 8, 0, 0}));
}

TEST_F(DsGridTest, QueriesScanColumnByColumn)
{
    const RValue g = Grid(3, 1, {1, 0, 0});
    Call("ds_grid_set", {g, R(1), R(0), Str("2")});
    Call("ds_grid_set", {g, R(2), R(0), RValue_MakeBool(true)});
    // The region sum converts values: 1, the text "2" and true make 4.
    EXPECT_EQ(Num("ds_grid_get_sum", {g, R(0), R(0), R(2), R(0)}), 4);
    EXPECT_EQ(Num("ds_grid_get_disk_sum", {g, R(1), R(0), R(1)}), 1);
    // The disk queries count only the real number. The sum is 1, and the mean divides by that one
    // cell, not by the three covered.
    EXPECT_EQ(Num("ds_grid_get_disk_mean", {g, R(1), R(0), R(1)}), 1);
    EXPECT_EQ(Num("ds_grid_get_mean", {g, R(7), R(7), R(9), R(9)}), 0);
    EXPECT_EQ(Num("ds_grid_get_max", {g, R(7), R(7), R(9), R(9)}), -999999);
    EXPECT_TRUE(g_Messages.empty()) << Messages();
    Call("ds_grid_set", {g, R(1), R(0), Str("abc")});
    Call("ds_grid_get_sum", {g, R(0), R(0), R(2), R(0)});
    EXPECT_TRUE(HasMessage("argument 1 incorrect type")) << Messages();

    const RValue m = Grid(3, 1, {3, 7, 7 + 1e-9});
    // 7 + 1e-9 counts as equal to 7, so the earlier cell stays the maximum and exactly 7 comes
    // back.
    EXPECT_EQ(Num("ds_grid_get_max", {m, R(0), R(0), R(2), R(0)}), 7);
    EXPECT_EQ(Num("ds_grid_get_min", {m, R(0), R(0), R(2), R(0)}), 3);

    const RValue s = Grid(3, 4, std::vector<double>(12, 0));
    Call("ds_grid_set", {s, R(2), R(0), R(5)});
    Call("ds_grid_set", {s, R(1), R(3), R(5)});
    // The value 5 is at (2,0) and (1,3). The search finishes column 1 before column 2, so it finds
    // (1,3); going row by row would find (2,0).
    EXPECT_EQ(Num("ds_grid_value_x", {s, R(0), R(0), R(2), R(3), R(5)}), 1);
    EXPECT_EQ(Num("ds_grid_value_y", {s, R(0), R(0), R(2), R(3), R(5)}), 3);
    EXPECT_EQ(Num("ds_grid_value_exists", {s, R(0), R(0), R(2), R(3), R(6)}), 0);
    // A radius of 0 covers just the centre cell.
    EXPECT_EQ(Num("ds_grid_value_disk_exists", {s, R(2), R(0), R(0), R(5)}), 1);
    EXPECT_EQ(Num("ds_grid_value_disk_exists", {s, R(1), R(0), R(0), R(5)}), 0);
}

TEST_F(DsGridTest, SortMovesWholeRowsAndShuffleKeepsTheValues)
{
    const RValue g = Grid(2, 3, {3, 30, 1, 10, 2, 20});
    Call("ds_grid_sort", {g, R(0), RValue_MakeBool(true)});
    EXPECT_EQ(Cells(g), (std::vector<double>{1, 10, 2, 20, 3, 30}));
    // A grid of width 2 has no column 2, so the rows stay in their order.
    Call("ds_grid_sort", {g, R(2), RValue_MakeBool(false)});
    EXPECT_EQ(Cells(g), (std::vector<double>{1, 10, 2, 20, 3, 30}));
    Call("ds_grid_sort", {g, R(1), RValue_MakeBool(false)});
    EXPECT_EQ(Cells(g), (std::vector<double>{3, 30, 2, 20, 1, 10}));

    Random_Seed(3);
    Call("ds_grid_shuffle", {g});
    std::vector<double> cells = Cells(g);
    const std::vector<double> first = cells;
    std::sort(cells.begin(), cells.end());
    EXPECT_EQ(cells, (std::vector<double>{1, 2, 3, 10, 20, 30}));
    // The same layout that the first grid had before its shuffle, so an equal seed must give an
    // equal result.
    const RValue again = Grid(2, 3, {3, 30, 2, 20, 1, 10});
    Random_Seed(3);
    Call("ds_grid_shuffle", {again});
    EXPECT_EQ(Cells(again), first);
    // One cell: 8 iterations, 32 draws, nothing moves.
    const RValue one = Grid(1, 1, {4});
    Random_Seed(3);
    Call("ds_grid_shuffle", {one});
    // The next draw must equal the 33rd of a fresh sequence. Changing how many numbers a shuffle
    // takes would shift all later random results of a game.
    const uint32_t after = Random_Next();
    Random_Seed(3);
    for (int i = 0; i < 32; ++i) Random_Next();
    EXPECT_EQ(after, Random_Next());
}

TEST_F(DsGridTest, ClearWithAStructKeepsItAlive)
{
    CScriptObject* o = Make();
    const auto* watch = Watch(o);
    RValue sv;
    sv.obj = o;
    sv.flags = 0;
    sv.kind = VALUE_OBJECT;
    const RValue g = Call("ds_grid_create", {R(2), R(2)});
    Call("ds_grid_clear", {g, sv});
    GC_CollectAll();
    EXPECT_FALSE(Dead(watch));
    // The last cell holds the same object, not a copy.
    EXPECT_EQ(Call("ds_grid_get", {g, R(1), R(1)}).obj, o);
    Call("ds_grid_destroy", {g});
    GC_CollectAll();
    GC_CollectAll();
    // Destroying the grid gave up the last hold on the struct, so it can now be collected.
    EXPECT_TRUE(Dead(watch));
}

TEST_F(DsGridTest, ToMpGridWithoutAPlannerReportsTheGrids)
{
    const RValue g = Call("ds_grid_create", {R(2), R(2)});
    Call("ds_grid_to_mp_grid", {g, R(0)});
    EXPECT_TRUE(HasMessage("ds_grid_to_mp_grid :: Invalid source or destination grid")) << Messages();
}

} // namespace
