// The script-visible two-dimensional grid of values, and what the motion
// planner and the file loaders need of it.
#pragma once

#include <cstdint>

#include "data/ds/DsCore.h"

class ByteStream;

// Cells row by row: cell (x, y) is x + y * width. A grid of width or height
// below 1 has no cells but keeps the numbers it was given.
class CDS_Grid : public DsContainer {
public:
    CDS_Grid() { containerType = DS_TYPE_GRID; }
    ~CDS_Grid() override;

    // Releases every cell; sizes above the cap are refused (false, no cells).
    bool SetSize(int32_t width, int32_t height);
    bool Resize(int32_t width, int32_t height);
    void Copy(const CDS_Grid* source);
    void Clear(const RValue* value);
    // Stores a copy in cell (x, y); false (nothing stored) outside the grid.
    bool SetCell(int32_t x, int32_t y, const RValue* value);
    const RValue* Cell(int32_t x, int32_t y) const
    {
        return cells != nullptr && x >= 0 && y >= 0 && x < width && y < height ? &cells[x + int64_t(y) * width]
                                                                              : nullptr;
    }
    RValue* Cell(int32_t x, int32_t y)
    {
        return const_cast<RValue*>(static_cast<const CDS_Grid*>(this)->Cell(x, y));
    }
    void MarkChildren() override;

    RValue* cells = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

// Cells a grid may have: width x height is computed in 64 bits and refused
// above this.
constexpr int64_t kDsGridMaxCells = int64_t(1) << 26;

// A new grid's index, or -1 (reported) for a negative or too large size.
int32_t DsGrid_Create(int32_t width, int32_t height);
CDS_Grid* DsGrid_Get(int32_t index);

// The motion planner's conversion, installed by the motion planner:
// (mp_grid index, ds_grid index, callable or null).
using DsGridToMpGridFn = void (*)(int32_t mpGrid, int32_t dsGrid, RValue* callable);
extern DsGridToMpGridFn g_DsGridToMpGrid;

// Release mode: ds_grid_set/get without the out-of-range warnings (still
// bounds-checked) and no mixed-type warnings.
void DsGrid_SetReleaseMode(bool on);
extern bool g_DsGridMixedTypeWarning;

// The grid's text record (after the type id) for the text form.
void DsGrid_WriteRecord(const CDS_Grid* grid, ByteStream& s);
bool DsGrid_ReadRecord(CDS_Grid* grid, ByteStream& s, int32_t version);

void DsGrid_RegisterBuiltins();
