// The value ordering shared by the array builtins (searches, sorts,
// array_equals) and the data-structure containers.
#pragma once

#include "vm/RValue.h"

// Negative, 0 or positive: how `left` orders against `right`.
// - Numbers (number, int32, int64, bool, ref) compare by value, equal when
//   they differ by no more than `epsilon`; a NaN difference gives -2.
// - A string against a number is converted to a number first; a text that
//   does not convert gives 1, in either order.
// - Two strings compare by their bytes (a missing text is the empty one).
// - Two arrays, two structs or two pointers are equal only when they are
//   the same object; structs and pointers otherwise order by address.
//   An array against any other kind gives 1, in either order.
// - Undefined against a number or a struct gives -2, in either order;
//   undefined against undefined 0.
// - Any other pair: 1 when the left value is not a number, else -1.
// - An unset value on either side reports "Cannot compare unset variables"
//   through the error channel (which may throw) and gives 1.
int DS_CompareValues(const RValue* left, const RValue* right, double epsilon);

// The number rule above on its own: the built-in sort of plain numbers.
inline int DS_CompareNumbers(double left, double right, double epsilon)
{
    const double d = left - right;
    if (d != d)
        return -2;
    if (d < 0 ? -d <= epsilon : d <= epsilon)
        return 0;
    return d < 0 ? -1 : 1;
}
