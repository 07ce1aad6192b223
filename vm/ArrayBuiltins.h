// The array builtins: length queries, the element access forms that
// compiled code calls, creation, copying, resizing, the stack and insertion
// operations, equality and sorting; the range forms that search, test,
// visit, reduce, filter, map, deduplicate, reverse and shuffle; the set
// operations.
//
// Builtins that change an array work on its record in place and never make
// a copy-on-write copy. Main thread only.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CInstance;

#define QV_ARRAY_BUILTIN(name) \
    void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

QV_ARRAY_BUILTIN(F_ArrayLength);
QV_ARRAY_BUILTIN(F_ArrayLength2D);
QV_ARRAY_BUILTIN(F_ArrayHeight2D);
QV_ARRAY_BUILTIN(F_ArrayGetInternal); // @@array_get@@
QV_ARRAY_BUILTIN(F_ArrayGet);
QV_ARRAY_BUILTIN(F_ArraySet);
QV_ARRAY_BUILTIN(F_ArraySetPre);
QV_ARRAY_BUILTIN(F_ArraySetPost);
QV_ARRAY_BUILTIN(F_ArrayGet2D); // @@array_get_2D@@
QV_ARRAY_BUILTIN(F_ArraySet2D);
QV_ARRAY_BUILTIN(F_ArraySet2DPre);
QV_ARRAY_BUILTIN(F_ArraySet2DPost);
QV_ARRAY_BUILTIN(F_ArrayEquals);
QV_ARRAY_BUILTIN(F_ArrayCreate);
QV_ARRAY_BUILTIN(F_ArrayCopy);
QV_ARRAY_BUILTIN(F_ArrayResize);
QV_ARRAY_BUILTIN(F_ArrayPush);
QV_ARRAY_BUILTIN(F_ArrayPop);
QV_ARRAY_BUILTIN(F_ArrayShift);
QV_ARRAY_BUILTIN(F_ArrayInsert);
QV_ARRAY_BUILTIN(F_ArrayDelete);
QV_ARRAY_BUILTIN(F_ArraySort);
QV_ARRAY_BUILTIN(F_ArrayFirst);
QV_ARRAY_BUILTIN(F_ArrayLast);
QV_ARRAY_BUILTIN(F_ArrayConcat);
QV_ARRAY_BUILTIN(F_ArraySetOwner); // @@array_set_owner@@

QV_ARRAY_BUILTIN(F_ArrayCreateExt);
QV_ARRAY_BUILTIN(F_ArrayFindIndex);
QV_ARRAY_BUILTIN(F_ArrayGetIndex);
QV_ARRAY_BUILTIN(F_ArrayContains);
QV_ARRAY_BUILTIN(F_ArrayContainsExt);
QV_ARRAY_BUILTIN(F_ArrayAny);
QV_ARRAY_BUILTIN(F_ArrayAll);
QV_ARRAY_BUILTIN(F_ArrayForeach);
QV_ARRAY_BUILTIN(F_ArrayReduce);
QV_ARRAY_BUILTIN(F_ArrayFilter);
QV_ARRAY_BUILTIN(F_ArrayFilterExt);
QV_ARRAY_BUILTIN(F_ArrayMap);
QV_ARRAY_BUILTIN(F_ArrayMapExt);
QV_ARRAY_BUILTIN(F_ArrayCopyWhile);
QV_ARRAY_BUILTIN(F_ArrayUnique);
QV_ARRAY_BUILTIN(F_ArrayUniqueExt);
QV_ARRAY_BUILTIN(F_ArrayReverse);
QV_ARRAY_BUILTIN(F_ArrayReverseExt);
QV_ARRAY_BUILTIN(F_ArrayShuffle);
QV_ARRAY_BUILTIN(F_ArrayShuffleExt);
QV_ARRAY_BUILTIN(F_ArrayUnion);
QV_ARRAY_BUILTIN(F_ArrayIntersection);

// Calls a callable read by Arg_GetCallable from a builtin, with the
// builtin's self and other (a bound method runs on its own self with the
// builtin's self as other). The arguments stay the caller's; *result
// receives the return value. False when the builtin must stop: nothing could
// be called, or a script exception is propagating. A throw that leaves as a
// native exception passes through; callers keep what they own in guards.
bool Builtin_CallCallback(const RValue* callable, CInstance* self, CInstance* other, int32_t argc, RValue* args,
                          RValue* result);

// Registration, in the order of the engine's builtin list (ids are registry
// indices). The full list calls, in its array section:
//   ArrayBuiltins_RegisterAccess()    array_length .. array_sort,
//                                     array_shuffle, array_shuffle_ext
//   ArrayBuiltins_RegisterFirstLast() array_first, array_last,
//                                     array_create_ext, array_find_index ..
//                                     array_reverse_ext
//   ArrayBuiltins_RegisterConcat()    array_concat, array_union,
//                                     array_intersection
//   ArrayBuiltins_RegisterOwner()     @@array_set_owner@@
void ArrayBuiltins_RegisterAccess();
void ArrayBuiltins_RegisterFirstLast();
void ArrayBuiltins_RegisterConcat();
void ArrayBuiltins_RegisterOwner();
