#pragma once

#include <vector>

#include "vm/RValue.h"
#include "vm/VMExec.h"

namespace vmtest {

// Runs one after another for VM_ExecTwoAgain: run k (from 1) runs
// codes[order[k]] with the first argument 10 + k and, when `varySecond`,
// the second 3 + 2 * (k % 3); each run's answer is kept (-1 when not a
// number). The caller sets self and other and starts run 0 itself.
struct OrderedRuns : VMRunAgain {
    CCode* codes[3] = {};
    const int* order;
    int count;
    bool varySecond;
    RValue x, y;
    int run = 0;
    std::vector<double> answers;
    OrderedRuns(const int* runOrder, int runCount, bool varyingSecond, double firstY)
        : order(runOrder), count(runCount), varySecond(varyingSecond)
    {
        next = Next;
        x = RValue_MakeReal(10);
        y = RValue_MakeReal(firstY);
        first = &x;
        second = &y;
        resultPending = true;
    }
    static CCode* Next(VMRunAgain* again, RValue* result)
    {
        auto* const r = static_cast<OrderedRuns*>(again);
        r->answers.push_back((result->kind & KIND_MASK) == VALUE_REAL ? result->real : -1);
        RValue_SetUndefined(result);
        r->resultPending = false;
        if (++r->run == r->count) return nullptr;
        r->x = RValue_MakeReal(10 + r->run);
        if (r->varySecond) r->y = RValue_MakeReal(3 + 2 * (r->run % 3));
        return r->codes[r->order[r->run]];
    }
};

} // namespace vmtest
