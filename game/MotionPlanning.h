// Motion planning: linear and potential-field steps towards a goal (or run
// to completion into a path), and grids of cells searched breadth-first for
// a route that avoids blocked cells. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vm/RValue.h"

class CInstance;
class CPath;

// Cells a grid may have (columns x rows, computed in 64 bits).
constexpr int64_t kMPGridMaxCells = int64_t(1) << 24;

class MPGrid {
public:
    virtual ~MPGrid() = default;

    int32_t left = 0, top = 0;
    int32_t cellWidth = 1, cellHeight = 1;
    int32_t columns = 0, rows = 0;
    std::vector<int32_t> cells; // column-major: (c, r) at c * rows + r; 0 free, -1 blocked

    int32_t* Cell(int32_t c, int32_t r)
    {
        return c >= 0 && r >= 0 && c < columns && r < rows ? &cells[size_t(int64_t(c) * rows + r)] : nullptr;
    }
    void Clear();
    void SetRectangle(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t value);
    void AddInstance(CInstance* instance, bool precise);
    // The route from start to goal through cell centres; false (path and
    // cells as they were) when either end is outside or blocked or no route
    // exists.
    bool FindPath(CPath* path, int32_t xstart, int32_t ystart, int32_t xgoal, int32_t ygoal, bool diagonal);
    void Draw();
};

// A new grid's id, or -1 (reported) for sizes that leave no usable grid.
int32_t MPGrid_Create(int32_t left, int32_t top, int32_t columns, int32_t rows, int32_t cellWidth,
                      int32_t cellHeight);
MPGrid* MPGrid_Get(int32_t id);
void MPGrid_Destroy(int32_t id);
void MPGrid_DeleteAll();
// ds_grid_to_mp_grid: each cell from the ds_grid's value, or from what the
// callable answers for (value, column, row).
void MPGrid_FromDSGrid(int32_t gridId, int32_t dsGridId, RValue* callable);

float Point_Direction(float x1, float y1, float x2, float y2);
bool Motion_LinearStep(CInstance* self, float x, float y, float step, int32_t target, bool checkAll);
bool Motion_PotentialStep(CInstance* self, float x, float y, float step, int32_t target, bool checkAll);

// The mp_* builtins of the "Game.." group, and mp_grid_to_ds_grid; installs
// the ds_grid conversion.
void MotionPlanning_Register();
