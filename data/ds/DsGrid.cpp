/*
 * Holds the storage of two-dimensional grids and the ds_grid_* script functions that work on them.
 * A grid keeps its cells in one block, row after row, so cell (x, y) lies at x + y * width. The
 * builtins turn their first argument into a grid through the handle table, then act on one cell,
 * or walk a rectangle or disk with ForRect or ForDisk and a callback. Set, add and multiply share
 * ApplyValueOp, whichever shape is walked. Stores that may bring in arrays or structs run under a
 * DsWriteScope, so that the collector knows which container owns them.
 */
#include "data/ds/DsGrid.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "data/ds/DsGroups.h"
#include "data/ds/DsText.h"
#include "vm/Builtins.h"
#include "vm/DSCompare.h"
#include "vm/Error.h"
#include "vm/MathBuiltins.h"
#include "vm/MergeSort.h"
#include "vm/RValueConvert.h"

// Hook called by ds_grid_to_mp_grid; while it is null that builtin reports an error instead.
DsGridToMpGridFn g_DsGridToMpGrid = nullptr;
// Lets Extreme warn about grids that mix strings and numbers; DsGrid_SetReleaseMode sets it to the
// opposite of release mode.
bool g_DsGridMixedTypeWarning = true;

namespace {

// Drops what the cells hold but leaves the block itself to the caller, who frees or replaces it
// afterwards.
void ReleaseCells(RValue* cells, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) RValue_Free(&cells[i]);
}

// Any side below 1 gives 0 cells. The product is taken in 64 bits, because 100000 by 100000 is
// 10000000000 and would overflow 32.
int64_t CellCount(int32_t w, int32_t h) { return w < 1 || h < 1 ? 0 : int64_t(w) * int64_t(h); }

} // namespace

// The cell values go first, then their block, and the proxy is detached last, once the grid holds
// nothing the collector would have to walk.
CDS_Grid::~CDS_Grid()
{
    ReleaseCells(cells, CellCount(width, height));
    free(cells);
    cells = nullptr;
    width = height = 0;
    DS_DetachProxy(this);
}

// Discards the old contents and starts again with zero-filled cells. The old cells are released
// before the size check, so a refused size leaves an empty 0 by 0 grid, unlike Resize, which
// leaves the grid as it was.
bool CDS_Grid::SetSize(int32_t w, int32_t h)
{
    ReleaseCells(cells, CellCount(width, height));
    free(cells);
    cells = nullptr;
    const int64_t n = CellCount(w, h);
    if (n > kDsGridMaxCells) {
        width = height = 0;
        return false;
    }
    // The sides are kept as given even when there are no cells: a grid of 5 by 0 still reports
    // width 5 while cells stays null.
    width = w;
    height = h;
    if (n == 0) return true;
    cells = static_cast<RValue*>(calloc(size_t(n), sizeof(RValue)));
    if (cells == nullptr) throw std::bad_alloc();
    return true;
}

// Keeps the cells that fit both sizes, releases those cut off and leaves new ones zero-filled.
// Going from 3 by 2 to 2 by 4, cell (1, 1) moves from index 4 to index 3, cells (2, 0) and (2, 1)
// are released, and rows 2 and 3 are new. Both the size check and the allocation come before any
// change, so a failure leaves the grid intact.
bool CDS_Grid::Resize(int32_t w, int32_t h)
{
    const int64_t n = CellCount(w, h);
    if (n > kDsGridMaxCells) return false;
    RValue* fresh = n > 0 ? static_cast<RValue*>(calloc(size_t(n), sizeof(RValue))) : nullptr;
    if (n > 0 && fresh == nullptr) throw std::bad_alloc();
    // A side of zero may pair with a side of two billion: walk cells only.
    for (int32_t y = 0; y < height && cells != nullptr; ++y)
        for (int32_t x = 0; x < width; ++x) {
            RValue* old = &cells[x + int64_t(y) * width];
            if (x < w && y < h) fresh[x + int64_t(y) * w] = *old; // moved, not copied
            else RValue_Free(old);
        }
    // Frees the block alone: each old value has by now been moved into the new block or released,
    // so releasing the cells again here would drop references twice.
    free(cells);
    cells = fresh;
    width = w;
    height = h;
    return true;
}

void CDS_Grid::Copy(const CDS_Grid* source)
{
    // SetSize below frees this grid's cells, which for a self-copy would be the very cells to read
    // from.
    if (source == this) return;
    SetSize(source->width, source->height);
    // The scope below is opened with false and so makes no proxy of its own. A source with a proxy
    // may hold arrays or structs, hence this grid needs one before the first store.
    if (proxy == nullptr && source->proxy != nullptr) DS_EnsureProxy(this);
    DsWriteScope scope(this, false);
    const int64_t n = CellCount(width, height);
    for (int64_t i = 0; i < n && cells != nullptr; ++i) RValue_Copy(&cells[i], &source->cells[i]);
}

// Fills the cells with copies of one value. A single scope covers the whole loop, since the
// value's kind alone decides whether a proxy is needed.
void CDS_Grid::Clear(const RValue* value)
{
    DsWriteScope scope(this, DS_KindNeedsProxy(value->kind));
    const int64_t n = CellCount(width, height);
    for (int64_t i = 0; i < n; ++i) RValue_Copy(&cells[i], value);
}

// Returns false outside the grid, before a proxy is made or anything is stored.
bool CDS_Grid::SetCell(int32_t x, int32_t y, const RValue* value)
{
    RValue* c = Cell(x, y);
    if (c == nullptr) return false;
    DsWriteScope scope(this, DS_KindNeedsProxy(value->kind));
    RValue_Copy(c, value);
    return true;
}

void CDS_Grid::MarkChildren()
{
    const int64_t n = CellCount(width, height);
    for (int64_t i = 0; i < n; ++i) DS_RememberValue(&cells[i]);
}

// Returns the slot index, which is the script's handle, or -1 on failure. Both size checks come
// before AllocSlot, so a refused size takes no slot and SetSize cannot refuse the size afterwards.
int32_t DsGrid_Create(int32_t w, int32_t h)
{
    if (w < 0 || h < 0) {
        VM_Error("ds_grid_create :: invalid ds_grid size (%d, %d)", w, h);
        return -1;
    }
    if (CellCount(w, h) > kDsGridMaxCells) {
        VM_Error("ds_grid_create :: invalid ds_grid size (%d, %d)", w, h);
        return -1;
    }
    DS_HandleTable& t = DS_Table(DS_TYPE_GRID);
    const int32_t slot = t.AllocSlot();
    if (slot < 0) return -1;
    auto* g = new CDS_Grid();
    g->SetSize(w, h);
    t.slots[slot] = g;
    return slot;
}

// Gives null for an index outside the table or for a slot that has been emptied.
CDS_Grid* DsGrid_Get(int32_t index) { return static_cast<CDS_Grid*>(DS_Table(DS_TYPE_GRID).Get(index)); }

// ---------------------------------------------------------------------------
// Text record

void DsGrid_WriteRecord(const CDS_Grid* g, ByteStream& s)
{
    // This leading number comes before the sizes; DsGrid_ReadRecord starts at the width, so its
    // caller must have read the number already.
    s.WriteInt32(603);
    s.WriteInt32(g->width);
    s.WriteInt32(g->height);
    if (CellCount(g->width, g->height) == 0) return; // (2e9, 0) has nothing to walk
    // Cells are written column by column, although memory is laid out by rows. The reader's loops
    // must keep the same nesting or the values land in the wrong cells.
    for (int32_t x = 0; x < g->width; ++x)
        for (int32_t y = 0; y < g->height; ++y)
            if (const RValue* c = g->Cell(x, y)) DsText_WriteValue(s, c);
}

// Replaces the grid with the one in the stream. The size is held against the bytes left before
// anything is allocated: a record claiming 100 by 100 needs at least 40000 more bytes, otherwise
// the result is false and the grid is untouched.
bool DsGrid_ReadRecord(CDS_Grid* g, ByteStream& s, int32_t version)
{
    const int32_t w = s.ReadInt32();
    const int32_t h = s.ReadInt32();
    // Every cell record takes at least 4 bytes.
    if (CellCount(w, h) > int64_t(s.Remaining() / 4) || CellCount(w, h) > kDsGridMaxCells) return false;
    g->SetSize(w, h);
    if (CellCount(g->width, g->height) == 0) return true; // (2e9, 0) has nothing to walk
    for (int32_t x = 0; x < g->width; ++x)
        for (int32_t y = 0; y < g->height; ++y) {
            RValue v;
            // Gives the local a defined value before DsText_ReadValue fills it and RValue_Free
            // releases it.
            RValue_SetUndefined(&v);
            DsText_ReadValue(&v, s, version);
            g->SetCell(x, y, &v);
            RValue_Free(&v);
        }
    return true;
}

// ---------------------------------------------------------------------------
// Value operations

namespace {

enum : int32_t { kOpSet = 1, kOpAdd = 2, kOpMultiply = 3 };

bool IsPlainString(const RValue* v) { return v->kind == VALUE_STRING; }

// Combines a value into a cell. Set replaces it. Add joins two strings, adds two numbers, and lets
// the value replace the cell when just one is a string or either is an object: "ab" plus "c" gives
// "abc", but "ab" plus 5 gives 5. Multiply leaves the cell alone when either side is a string.
void ApplyValueOp(int32_t op, RValue* cell, const RValue* value)
{
    if (op == kOpSet) {
        RValue_Copy(cell, value);
        return;
    }
    if (op == kOpAdd) {
        if (IsPlainString(cell) && IsPlainString(value)) {
            const char* a = RValue_StringText(cell);
            const char* b = RValue_StringText(value);
            // The joined text is a separate string because a points to the cell's own text, which
            // the next call replaces.
            const std::string joined = std::string(a != nullptr ? a : "") + (b != nullptr ? b : "");
            RValue_SetString(cell, joined.c_str());
            return;
        }
        if ((cell->kind & KIND_MASK) == VALUE_OBJECT || (value->kind & KIND_MASK) == VALUE_OBJECT ||
            IsPlainString(cell) || IsPlainString(value)) {
            RValue_Copy(cell, value);
            return;
        }
        // The sum is worked out before the cell is released, since the cell is one of its inputs;
        // the product below follows the same order.
        const double sum = RValue_ToReal(cell) + RValue_ToReal(value);
        RValue_Free(cell);
        RValue_SetReal(cell, sum);
        return;
    }
    if (IsPlainString(cell) || IsPlainString(value)) return;
    const double product = RValue_ToReal(cell) * RValue_ToReal(value);
    RValue_Free(cell);
    RValue_SetReal(cell, product);
}

// Inclusive bounds on both axes; x0 > x1 or y0 > y1 means no cells.
struct Rect {
    int32_t x0, x1, y0, y1;
};

// Accepts the corners in either order and cuts them to the grid. With width 10, columns 12 and 7
// become 7 to 9, while 12 and 15 become 12 to 9, an empty range that the loops skip.
Rect ClipRect(const CDS_Grid* g, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    Rect r;
    r.x0 = std::max(0, std::min(x1, x2));
    r.x1 = std::min(g->width - 1, std::max(x1, x2));
    r.y0 = std::max(0, std::min(y1, y2));
    r.y1 = std::min(g->height - 1, std::max(y1, y2));
    return r;
}

// Calls fn(x, y, cell) for every cell of the rectangle, columns outermost;
// fn returns false to stop.
template <class Fn>
void ForRect(CDS_Grid* g, int32_t x1, int32_t y1, int32_t x2, int32_t y2, Fn fn)
{
    // Without cells there may still be a width of two billion beside a height of 0, and the outer
    // loop would step through all of it for nothing.
    if (g->cells == nullptr) return;
    const Rect r = ClipRect(g, x1, y1, x2, y2);
    for (int32_t x = r.x0; x <= r.x1; ++x)
        for (int32_t y = r.y0; y <= r.y1; ++y)
            if (!fn(x, y, &g->cells[x + int64_t(y) * g->width])) return;
}

// Box edges come from script numbers that can lie far outside the int32 range, so they are
// saturated rather than cast.
int32_t Bound(double d) { return Double_SaturateToInt32(d); }

// Walks the box around the disk, cut to the grid, and calls fn for cells whose coordinates lie
// within r of the centre, edge included. Centre (2, 2) with radius 1 reaches five cells: (1, 2),
// (2, 1), (2, 2), (2, 3) and (3, 2). Cell (1, 1) has squared distance 2, more than 1, and is
// passed over. As in ForRect, fn returns false to stop.
template <class Fn>
void ForDisk(CDS_Grid* g, double xm, double ym, double r, Fn fn)
{
    if (g->cells == nullptr) return;
    const int32_t x0 = std::max(0, Bound(std::floor(xm - r)));
    const int32_t x1 = std::min(g->width - 1, Bound(std::ceil(xm + r)));
    const int32_t y0 = std::max(0, Bound(std::floor(ym - r)));
    const int32_t y1 = std::min(g->height - 1, Bound(std::ceil(ym + r)));
    for (int32_t x = x0; x <= x1; ++x)
        for (int32_t y = y0; y <= y1; ++y) {
            const double dx = x - xm, dy = y - ym;
            if (dx * dx + dy * dy <= r * r)
                if (!fn(x, y, &g->cells[x + int64_t(y) * g->width])) return;
        }
}

// Applies op from a rectangle of s to d, with the rectangle's first corner placed at (xpos, ypos).
// Both may be the same grid. The bounds are 64-bit so that offsets near the int32 limits do not
// overflow while they are shifted.
void GridRegionOp(CDS_Grid* d, int32_t op, const CDS_Grid* s, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                  int32_t xpos, int32_t ypos)
{
    if (d->cells == nullptr || s->cells == nullptr) return;
    int64_t sx = std::max(0, std::min(x1, x2));
    int64_t sx1 = std::min(s->width - 1, std::max(x1, x2));
    int64_t sy = std::max(0, std::min(y1, y2));
    int64_t sy1 = std::min(s->height - 1, std::max(y1, y2));
    const int64_t dx0 = std::max(xpos, 0);
    const int64_t dy0 = std::max(ypos, 0);
    // A negative target cuts off the leading source cells: with source columns 0 to 4 and xpos -2,
    // sx becomes 2 and column 2 lands on target column 0.
    if (xpos < 0) sx -= xpos;
    if (ypos < 0) sy -= ypos;
    // Cuts off the trailing cells that would pass the target's far edge. Source columns 0 to 4
    // placed at 3 in a width of 5 would end at column 7, so sx1 becomes 0 - 3 + 4 = 1 and columns
    // 0 and 1 land on 3 and 4.
    if (dx0 - sx + sx1 > d->width - 1) sx1 = sx - dx0 + d->width - 1;
    if (dy0 - sy + sy1 > d->height - 1) sy1 = sy - dy0 + d->height - 1;
    // The source's proxy is the sign that arrays or structs may arrive; the scope below would not
    // make a proxy by itself.
    if (d->proxy == nullptr && s->proxy != nullptr) DS_EnsureProxy(d);
    DsWriteScope scope(d, false);
    // Within one grid the two rectangles may overlap. Moving towards higher coordinates walks from
    // the far end, so that a source cell is read before the operation writes over it. Shifting
    // columns 0 to 2 by one handles 2, 1, 0; the forward order would smear column 0 across the
    // rest.
    const bool backX = sx < dx0, backY = sy < dy0;
    for (int64_t i = 0; i <= sx1 - sx; ++i) {
        const int64_t x = backX ? sx1 - i : sx + i;
        for (int64_t j = 0; j <= sy1 - sy; ++j) {
            const int64_t y = backY ? sy1 - j : sy + j;
            const int64_t tx = x + dx0 - sx, ty = y + dy0 - sy;
            if (x < 0 || y < 0 || tx < 0 || ty < 0 || x >= s->width || y >= s->height || tx >= d->width ||
                ty >= d->height)
                continue;
            ApplyValueOp(op, &d->cells[tx + ty * d->width], &s->cells[x + y * s->width]);
        }
    }
}

// Releases what the result held before the number overwrites it.
inline void SetNumber(RValue& r, double d) { RValue_Free(&r); RValue_SetReal(&r, d); }

// A missing argument reads as a shared undefined value instead of running past args. The result is
// const because that value is shared between calls.
const RValue* Arg(int32_t argc, RValue* args, int32_t i)
{
    static const RValue s_undefined = RValue_MakeUndefined();
    return i < argc ? &args[i] : &s_undefined;
}

CDS_Grid* GridArg(int32_t argc, RValue* args, int32_t i = 0)
{
    return static_cast<CDS_Grid*>(DS_CheckHandleArg(argc, args, i, DS_TYPE_GRID));
}

int32_t GridIndex(int32_t argc, RValue* args) { return DS_HandleIndex(argc, args, 0, DS_TYPE_GRID); }

// Signature shared by the script functions here. The two instance pointers are unnamed because
// grids do not depend on the calling instance.
#define DS_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

DS_BUILTIN(F_Create)
{
    RValue_Free(&result);
    // The result is a grid reference to -1 from the start, so that a failed creation leaves a
    // typed handle that names no grid.
    RValue_SetRef(&result, REFTAG_DS_GRID, -1);
    const int32_t i = DsGrid_Create(Arg_GetInt32(argc, args, 0), Arg_GetInt32(argc, args, 1));
    if (i >= 0) RValue_SetRef(&result, REFTAG_DS_GRID, i);
}

DS_BUILTIN(F_Destroy)
{
    (void)result;
    // The handle is checked first, so DS_DestroySlot gets an index known to hold a live grid.
    if (GridArg(argc, args) != nullptr) DS_DestroySlot(DS_TYPE_GRID, GridIndex(argc, args));
}

DS_BUILTIN(F_Copy)
{
    (void)result;
    // Argument 0 is the destination and argument 1 the source; a bad destination returns before
    // the source is looked at.
    CDS_Grid* d = GridArg(argc, args, 0);
    if (d == nullptr) return;
    CDS_Grid* s = GridArg(argc, args, 1);
    if (s != nullptr) d->Copy(s);
}

DS_BUILTIN(F_Resize)
{
    (void)result;
    if (CDS_Grid* g = GridArg(argc, args)) {
        const int32_t w = Arg_GetInt32(argc, args, 1), h = Arg_GetInt32(argc, args, 2);
        if (!g->Resize(w, h)) VM_Error("ds_grid_resize :: invalid ds_grid size (%d, %d)", w, h);
    }
}

DS_BUILTIN(F_Width) { if (CDS_Grid* g = GridArg(argc, args)) SetNumber(result, g->width); }
DS_BUILTIN(F_Height) { if (CDS_Grid* g = GridArg(argc, args)) SetNumber(result, g->height); }
DS_BUILTIN(F_Clear) { (void)result; if (CDS_Grid* g = GridArg(argc, args)) g->Clear(Arg(argc, args, 1)); }

// Silences out-of-bounds warnings for ds_grid_get and plain ds_grid_set; the pre and post forms of
// set still warn.
bool s_releaseMode = false;

// ds_grid_set and its pre/post forms: 0 plain, 1 pre, 2 post.
void SetCell(RValue& result, int32_t argc, RValue* args, int form)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    const int32_t x = Arg_GetInt32(argc, args, 1), y = Arg_GetInt32(argc, args, 2);
    RValue* c = g->Cell(x, y);
    if (c == nullptr) {
        if (!s_releaseMode || form != 0)
            VM_Warning("Grid %d, index out of bounds writing [%d,%d] - size is [%d,%d]\n", GridIndex(argc, args), x, y,
                       g->width, g->height);
        return;
    }
    // The post form returns the old value, so it has to be copied before SetCell overwrites the
    // cell. The pre form returns the newly assigned value.
    if (form == 2) RValue_Copy(&result, c);
    g->SetCell(x, y, Arg(argc, args, 3));
    if (form == 1) RValue_Copy(&result, Arg(argc, args, 3));
}

DS_BUILTIN(F_Set) { SetCell(result, argc, args, 0); }
DS_BUILTIN(F_SetPre) { SetCell(result, argc, args, 1); }
DS_BUILTIN(F_SetPost) { SetCell(result, argc, args, 2); }

// An out-of-bounds read leaves result as the caller set it.
DS_BUILTIN(F_Get)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    const int32_t x = Arg_GetInt32(argc, args, 1), y = Arg_GetInt32(argc, args, 2);
    const RValue* c = g->Cell(x, y);
    if (c == nullptr) {
        if (!s_releaseMode)
            VM_Warning("Grid %d, index out of bounds reading [%d,%d] - size is [%d,%d]\n", GridIndex(argc, args), x, y,
                       g->width, g->height);
        return;
    }
    RValue_Copy(&result, c);
}

// Shared by ds_grid_add and ds_grid_multiply. Unlike a plain set, an out-of-bounds write is
// reported here in release mode as well.
void CellOp(int32_t argc, RValue* args, int32_t op)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    const int32_t x = Arg_GetInt32(argc, args, 1), y = Arg_GetInt32(argc, args, 2);
    RValue* c = g->Cell(x, y);
    if (c == nullptr) {
        g_MainOutput.Output("Grid %d, index out of bounds writing [%d,%d] - size is [%d,%d]\n", GridIndex(argc, args), x,
                            y, g->width, g->height);
        return;
    }
    // Adding can store the value itself in the cell, so an object given to ds_grid_add needs the
    // proxy just as it does in a set.
    DsWriteScope scope(g, DS_KindNeedsProxy(Arg(argc, args, 3)->kind));
    ApplyValueOp(op, c, Arg(argc, args, 3));
}

DS_BUILTIN(F_Add) { (void)result; CellOp(argc, args, kOpAdd); }
DS_BUILTIN(F_Multiply) { (void)result; CellOp(argc, args, kOpMultiply); }

// A rectangle (x1, y1, x2, y2, value) or a disk (xm, ym, r, value).
void ShapeOp(int32_t argc, RValue* args, int32_t op, bool disk)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    // The value comes last, after the grid and the shape: index 4 behind the three numbers of a
    // disk, index 5 behind the four of a rectangle. ValueSearch reads its arguments the same way.
    const RValue* v = Arg(argc, args, disk ? 4 : 5);
    DsWriteScope scope(g, DS_KindNeedsProxy(v->kind));
    auto fn = [&](int32_t, int32_t, RValue* c) {
        ApplyValueOp(op, c, v);
        return true;
    };
    if (disk) ForDisk(g, Arg_GetReal(argc, args, 1), Arg_GetReal(argc, args, 2), Arg_GetReal(argc, args, 3), fn);
    else
        ForRect(g, Arg_GetInt32(argc, args, 1), Arg_GetInt32(argc, args, 2), Arg_GetInt32(argc, args, 3),
                Arg_GetInt32(argc, args, 4), fn);
}

DS_BUILTIN(F_SetRegion) { (void)result; ShapeOp(argc, args, kOpSet, false); }
DS_BUILTIN(F_AddRegion) { (void)result; ShapeOp(argc, args, kOpAdd, false); }
DS_BUILTIN(F_MultiplyRegion) { (void)result; ShapeOp(argc, args, kOpMultiply, false); }
DS_BUILTIN(F_SetDisk) { (void)result; ShapeOp(argc, args, kOpSet, true); }
DS_BUILTIN(F_AddDisk) { (void)result; ShapeOp(argc, args, kOpAdd, true); }
DS_BUILTIN(F_MultiplyDisk) { (void)result; ShapeOp(argc, args, kOpMultiply, true); }

void GridRegionBuiltin(int32_t argc, RValue* args, int32_t op)
{
    CDS_Grid* d = GridArg(argc, args, 0);
    if (d == nullptr) return;
    CDS_Grid* s = GridArg(argc, args, 1);
    if (s == nullptr) return;
    GridRegionOp(d, op, s, Arg_GetInt32(argc, args, 2), Arg_GetInt32(argc, args, 3), Arg_GetInt32(argc, args, 4),
                 Arg_GetInt32(argc, args, 5), Arg_GetInt32(argc, args, 6), Arg_GetInt32(argc, args, 7));
}

DS_BUILTIN(F_SetGridRegion) { (void)result; GridRegionBuiltin(argc, args, kOpSet); }
DS_BUILTIN(F_AddGridRegion) { (void)result; GridRegionBuiltin(argc, args, kOpAdd); }
DS_BUILTIN(F_MultiplyGridRegion) { (void)result; GridRegionBuiltin(argc, args, kOpMultiply); }

// ---------------------------------------------------------------------------
// Queries

DS_BUILTIN(F_GetSum)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    double sum = 0;
    ForRect(g, Arg_GetInt32(argc, args, 1), Arg_GetInt32(argc, args, 2), Arg_GetInt32(argc, args, 3),
            Arg_GetInt32(argc, args, 4), [&](int32_t, int32_t, RValue* c) {
                // The cell is passed as a one-element argument list, so it is converted to a
                // number by the same rules as a script argument.
                sum += Arg_GetReal(1, c, 0);
                return true;
            });
    SetNumber(result, sum);
}

DS_BUILTIN(F_GetMean)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    double sum = 0;
    int64_t n = 0;
    ForRect(g, Arg_GetInt32(argc, args, 1), Arg_GetInt32(argc, args, 2), Arg_GetInt32(argc, args, 3),
            Arg_GetInt32(argc, args, 4), [&](int32_t, int32_t, RValue* c) {
                sum += Arg_GetReal(1, c, 0);
                ++n;
                return true;
            });
    // A rectangle that misses the grid has no cells and gives 0 rather than a division by zero.
    SetNumber(result, n > 0 ? sum / double(n) : 0.0);
}

// Extremes: sign -1 for the maximum (a negative comparison makes the new
// cell the best), +1 for the minimum.
template <class Walk>
void Extreme(RValue& result, int sign, const char* name, Walk walk)
{
    // Points at the best cell itself, so a value is copied once, after the walk; the walk must not
    // change the grid. For a maximum over 3, 7, 5 it moves to 7 and stays there. Equal cells do
    // not replace it, so the first one met wins.
    const RValue* best = nullptr;
    bool mix = false;
    walk([&](int32_t, int32_t, RValue* c) {
        if (best == nullptr) {
            best = c;
            return true;
        }
        if (g_DsGridMixedTypeWarning && IsPlainString(best) != IsPlainString(c)) mix = true;
        const int cmp = DS_CompareValues(best, c, g_DSPrecision);
        if ((sign < 0 && cmp < 0) || (sign > 0 && cmp > 0)) best = c;
        return true;
    });
    // With no cells in the area, result is left as it was.
    if (best != nullptr) RValue_Copy(&result, best);
    if (mix) g_MainOutput.Output("Warning:: %s called on grid with mix of strings and numerical values\n", name);
}

DS_BUILTIN(F_GetMax)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    const int32_t a = Arg_GetInt32(argc, args, 1), b = Arg_GetInt32(argc, args, 2), c = Arg_GetInt32(argc, args, 3),
                  d = Arg_GetInt32(argc, args, 4);
    Extreme(result, -1, "ds_grid_get_max", [&](auto fn) { ForRect(g, a, b, c, d, fn); });
}

DS_BUILTIN(F_GetMin)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    const int32_t a = Arg_GetInt32(argc, args, 1), b = Arg_GetInt32(argc, args, 2), c = Arg_GetInt32(argc, args, 3),
                  d = Arg_GetInt32(argc, args, 4);
    Extreme(result, 1, "ds_grid_get_min", [&](auto fn) { ForRect(g, a, b, c, d, fn); });
}

// Counts just the cells whose kind is exactly VALUE_REAL, in both the sum and the divisor, unlike
// the rectangle forms, which convert each cell. For 2, "x" and 4 the sum is 6 and the mean 3.
void DiskSum(RValue& result, int32_t argc, RValue* args, bool mean)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    double sum = 0;
    int64_t n = 0;
    ForDisk(g, Arg_GetReal(argc, args, 1), Arg_GetReal(argc, args, 2), Arg_GetReal(argc, args, 3),
            [&](int32_t, int32_t, RValue* c) {
                if (c->kind == VALUE_REAL) {
                    sum += c->real;
                    ++n;
                }
                return true;
            });
    SetNumber(result, mean ? (n > 0 ? sum / double(n) : 0.0) : sum);
}

DS_BUILTIN(F_GetDiskSum) { DiskSum(result, argc, args, false); }
DS_BUILTIN(F_GetDiskMean) { DiskSum(result, argc, args, true); }

DS_BUILTIN(F_GetDiskMax)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    const double xm = Arg_GetReal(argc, args, 1), ym = Arg_GetReal(argc, args, 2), r = Arg_GetReal(argc, args, 3);
    Extreme(result, -1, "ds_grid_get_disk_max", [&](auto fn) { ForDisk(g, xm, ym, r, fn); });
}

DS_BUILTIN(F_GetDiskMin)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    const double xm = Arg_GetReal(argc, args, 1), ym = Arg_GetReal(argc, args, 2), r = Arg_GetReal(argc, args, 3);
    Extreme(result, 1, "ds_grid_get_disk_min", [&](auto fn) { ForDisk(g, xm, ym, r, fn); });
}

// Value searches: what 0 exists, 1 x, 2 y.
void ValueSearch(RValue& result, int32_t argc, RValue* args, int what, bool disk)
{
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    // Stays at -1 when nothing matches, which is then the answer of the x and y forms and means 0
    // for the exists form.
    int32_t fx = -1, fy = -1;
    const RValue* v = Arg(argc, args, disk ? 4 : 5);
    auto fn = [&](int32_t x, int32_t y, RValue* c) {
        if (DS_CompareValues(c, v, g_DSPrecision) != 0) return true;
        fx = x;
        fy = y;
        // Stops at the first match, with columns outermost: of matches at (2, 0) and (1, 5) the
        // second wins. The x and y forms walk alike, so on an unchanged grid they describe the
        // same cell.
        return false;
    };
    if (disk) ForDisk(g, Arg_GetReal(argc, args, 1), Arg_GetReal(argc, args, 2), Arg_GetReal(argc, args, 3), fn);
    else
        ForRect(g, Arg_GetInt32(argc, args, 1), Arg_GetInt32(argc, args, 2), Arg_GetInt32(argc, args, 3),
                Arg_GetInt32(argc, args, 4), fn);
    SetNumber(result, what == 0 ? (fx >= 0 ? 1.0 : 0.0) : what == 1 ? fx : fy);
}

DS_BUILTIN(F_ValueExists) { ValueSearch(result, argc, args, 0, false); }
DS_BUILTIN(F_ValueX) { ValueSearch(result, argc, args, 1, false); }
DS_BUILTIN(F_ValueY) { ValueSearch(result, argc, args, 2, false); }
DS_BUILTIN(F_ValueDiskExists) { ValueSearch(result, argc, args, 0, true); }
DS_BUILTIN(F_ValueDiskX) { ValueSearch(result, argc, args, 1, true); }
DS_BUILTIN(F_ValueDiskY) { ValueSearch(result, argc, args, 2, true); }

DS_BUILTIN(F_Shuffle)
{
    (void)result;
    CDS_Grid* g = GridArg(argc, args);
    // Without cells a side can be 0, and the remainders below would divide by zero.
    if (g == nullptr || g->cells == nullptr) return;
    const uint32_t w = uint32_t(g->width), h = uint32_t(g->height);
    // Eight swaps per cell: a 2 by 3 grid takes 48 steps.
    const int64_t steps = int64_t(8) * w * h;
    for (int64_t i = 0; i < steps; ++i) {
        const uint32_t xa = Random_Next() % w, xb = Random_Next() % w;
        const uint32_t ya = Random_Next() % h, yb = Random_Next() % h;
        // Skipped after the four draws, so each step uses up the same amount of the random
        // sequence.
        if (xa == xb && ya == yb) continue;
        RValue* a = &g->cells[xa + int64_t(ya) * w];
        RValue* b = &g->cells[xb + int64_t(yb) * w];
        // The swap moves the raw values; both stay in this grid, so no references are taken or
        // released.
        const RValue t = *a;
        *a = *b;
        *b = t;
    }
}

// Reorders whole rows by the values of one column. It sorts row numbers first, then moves each row
// once. Column values 30, 10, 20 in ascending order give rows 1, 2, 0, so old row 1 becomes row 0.
// A column outside the grid does nothing.
DS_BUILTIN(F_Sort)
{
    (void)result;
    CDS_Grid* g = GridArg(argc, args);
    if (g == nullptr) return;
    const int32_t column = Arg_GetInt32(argc, args, 1);
    // Multiplying the comparison by -1 reverses its sign and so gives descending order.
    const int direction = Arg_GetBool(argc, args, 2) ? 1 : -1;
    if (column < 0 || column >= g->width || g->cells == nullptr) return;
    std::vector<int32_t> rows(size_t(g->height)), tmp(size_t(g->height));
    for (int32_t i = 0; i < g->height; ++i) rows[size_t(i)] = i;
    auto greater = [&](int32_t a, int32_t b) {
        return direction * DS_CompareValues(g->Cell(column, a), g->Cell(column, b), g_DSPrecision) > 0;
    };
    MergeSort(rows.data(), tmp.data(), int64_t(g->height), greater);
    // The rows are written back over the same block, so they must be read from a copy. Each row
    // number occurs once in rows, hence each value returns to the grid exactly once and the bytes
    // can be moved without touching references.
    std::vector<RValue> snapshot(g->cells, g->cells + int64_t(g->width) * g->height);
    for (int32_t j = 0; j < g->height; ++j)
        memcpy(static_cast<void*>(&g->cells[int64_t(j) * g->width]), &snapshot[size_t(int64_t(rows[j]) * g->width)],
               size_t(g->width) * sizeof(RValue));
}

DS_BUILTIN(F_ToMpGrid)
{
    (void)result;
    // Both handles are read as plain numbers and go to the hook without a grid lookup here.
    const int32_t dsGrid = Double_SaturateToInt32(Arg_GetReal(argc, args, 0));
    const int32_t mpGrid = Double_SaturateToInt32(Arg_GetReal(argc, args, 1));
    RValue* fn = argc > 2 ? Arg_GetCallable(argc, args, 2, nullptr, nullptr) : nullptr;
    if (g_DsGridToMpGrid == nullptr) {
        // No motion planner is linked in: no motion-planning grid exists.
        VM_Error("ds_grid_to_mp_grid :: Invalid source or destination grid");
        return;
    }
    // The hook takes the motion-planning grid first, the reverse of the script's argument order.
    g_DsGridToMpGrid(mpGrid, dsGrid, fn);
}

#undef DS_BUILTIN

} // namespace

// Release mode turns off the bounds warnings guarded by s_releaseMode and the mixed-type warning
// of the minimum and maximum queries.
void DsGrid_SetReleaseMode(bool on)
{
    s_releaseMode = on;
    g_DsGridMixedTypeWarning = !on;
}

// The counts include the grid handle, so ds_grid_set has 4: grid, x, y and value.
void DsGrid_RegisterBuiltins()
{
    Function_Add("ds_grid_create", F_Create, 2);
    Function_Add("ds_grid_destroy", F_Destroy, 1);
    Function_Add("ds_grid_copy", F_Copy, 2);
    Function_Add("ds_grid_resize", F_Resize, 3);
    Function_Add("ds_grid_width", F_Width, 1);
    Function_Add("ds_grid_height", F_Height, 1);
    Function_Add("ds_grid_clear", F_Clear, 2);
    Function_Add("ds_grid_set", F_Set, 4);
    Function_Add("ds_grid_set_pre", F_SetPre, 4);
    Function_Add("ds_grid_set_post", F_SetPost, 4);
    Function_Add("ds_grid_add", F_Add, 4);
    Function_Add("ds_grid_multiply", F_Multiply, 4);
    Function_Add("ds_grid_set_region", F_SetRegion, 6);
    Function_Add("ds_grid_add_region", F_AddRegion, 6);
    Function_Add("ds_grid_multiply_region", F_MultiplyRegion, 6);
    Function_Add("ds_grid_set_disk", F_SetDisk, 5);
    Function_Add("ds_grid_add_disk", F_AddDisk, 5);
    Function_Add("ds_grid_multiply_disk", F_MultiplyDisk, 5);
    Function_Add("ds_grid_set_grid_region", F_SetGridRegion, 8);
    Function_Add("ds_grid_add_grid_region", F_AddGridRegion, 8);
    Function_Add("ds_grid_multiply_grid_region", F_MultiplyGridRegion, 8);
    Function_Add("ds_grid_get", F_Get, 3);
    Function_Add("ds_grid_get_sum", F_GetSum, 5);
    Function_Add("ds_grid_get_max", F_GetMax, 5);
    Function_Add("ds_grid_get_min", F_GetMin, 5);
    Function_Add("ds_grid_get_mean", F_GetMean, 5);
    Function_Add("ds_grid_get_disk_sum", F_GetDiskSum, 4);
    Function_Add("ds_grid_get_disk_max", F_GetDiskMax, 4);
    Function_Add("ds_grid_get_disk_min", F_GetDiskMin, 4);
    Function_Add("ds_grid_get_disk_mean", F_GetDiskMean, 4);
    Function_Add("ds_grid_value_exists", F_ValueExists, 6);
    Function_Add("ds_grid_value_x", F_ValueX, 6);
    Function_Add("ds_grid_value_y", F_ValueY, 6);
    Function_Add("ds_grid_value_disk_exists", F_ValueDiskExists, 5);
    Function_Add("ds_grid_value_disk_x", F_ValueDiskX, 5);
    Function_Add("ds_grid_value_disk_y", F_ValueDiskY, 5);
    Function_Add("ds_grid_shuffle", F_Shuffle, 1);
    // The text builtins are registered between shuffle and sort; moving this call changes the
    // registration order.
    DsText_Register(DS_TYPE_GRID);
    Function_Add("ds_grid_sort", F_Sort, 3);
    // Given -1 instead of a count; F_ToMpGrid looks at argc itself because its third argument, the
    // callable, is optional.
    Function_Add("ds_grid_to_mp_grid", F_ToMpGrid, -1);
}
