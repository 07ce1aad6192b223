/*
 * Implements the growable list of values behind the ds_list builtins, plus a few index-based
 * helpers for lists and maps. A builtin resolves its handle with ListArg, does nothing more if
 * that gives null, and otherwise calls a CDS_List method. Elements are moved about as raw bits, so
 * each method must leave one owner per value and keep the unused slots zeroed. An element whose
 * kind carries a map or list mark names a nested container, which Clear destroys along with the
 * list.
 */
#include "data/ds/DsList.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "data/ds/DsGroups.h"
#include "data/ds/DsMap.h"
#include "data/ds/DsText.h"
#include "vm/Builtins.h"
#include "vm/DSCompare.h"
#include "vm/Error.h"
#include "vm/MathBuiltins.h"
#include "vm/MergeSort.h"
#include "vm/RValueConvert.h"

CDS_List::~CDS_List()
{
    Clear();
    free(m_items);
    m_items = nullptr;
}

// Only ever grows. realloc moves the elements as bits, and the new tail is zeroed because Add and
// Set store into those slots without preparing them otherwise.
void CDS_List::Reserve(int32_t capacity)
{
    if (capacity <= m_capacity) return;
    auto* items = static_cast<RValue*>(realloc(m_items, size_t(capacity) * sizeof(RValue)));
    if (items == nullptr) throw std::bad_alloc();
    memset(static_cast<void*>(items + m_capacity), 0, size_t(capacity - m_capacity) * sizeof(RValue));
    m_items = items;
    m_capacity = capacity;
}

void CDS_List::Add(const RValue* value)
{
    if (m_length >= m_capacity) {
        // Grows by an eighth, but by at least 16: capacity 0 becomes 16, 128 becomes 144 and 800
        // becomes 900.
        int32_t growth = m_capacity / 8;
        if (growth < 16) growth = 16;
        Reserve(m_length + growth);
    }
    // The write scope must be open while the value is stored, and is told whether this kind of
    // value needs the list to have a proxy.
    DsWriteScope scope(this, DS_KindNeedsProxy(value->kind));
    RValue* slot = &m_items[m_length];
    RValue_SetReal(slot, 0.0);
    RValue_Copy(slot, value);
    ++m_length;
}

// Position m_length appends; positions outside 0 to m_length are ignored without an error.
void CDS_List::Insert(int32_t p, const RValue* value)
{
    if (p < 0 || p > m_length) return;
    if (m_length >= m_capacity) Reserve(m_length + 16);
    memmove(static_cast<void*>(m_items + p + 1), m_items + p, size_t(m_length - p) * sizeof(RValue));
    // After the shift, slot p still holds the bits of the element now at p + 1. They are dropped
    // without a free, or the copy below would work on a value that its neighbour owns.
    RValue_SetUnset(&m_items[p]);
    DsWriteScope scope(this, DS_KindNeedsProxy(value->kind));
    RValue_Copy(&m_items[p], value);
    ++m_length;
}

void CDS_List::Set(int32_t p, const RValue* value, RValue* out)
{
    if (p < 0) {
        VM_Error("DS_LIST index is negative (%d)\n", p);
        return;
    }
    // Writing past the end lengthens the list. With length 3, setting position 10 gives length 11,
    // and positions 3 to 9 keep the zero bits of unused slots.
    if (p >= m_length) m_length = p + 1;
    if (m_length >= m_capacity) Reserve(m_length + 16);
    if (out != nullptr) {
        // The old value is handed out before it is overwritten, and without its marks, so the
        // caller gets a plain value.
        RValue_Copy(out, &m_items[p]);
        out->kind &= KIND_MASK;
    }
    DsWriteScope scope(this, DS_KindNeedsProxy(value->kind));
    RValue_Copy(&m_items[p], value);
}

// Unlike Set, this never lengthens the list: position m_length is already an error.
void CDS_List::Replace(int32_t p, const RValue* value)
{
    if (p < 0 || p >= m_length) {
        VM_Error("ds_list_replace :: Trying to access an out-of-bounds index [| %d]", p);
        return;
    }
    DsWriteScope scope(this, DS_KindNeedsProxy(value->kind));
    RValue_Copy(&m_items[p], value);
}

// Frees the element alone. A container it was marked to name stays alive; Clear is what destroys
// those.
void CDS_List::Delete(int32_t p)
{
    if (p < 0 || p >= m_length) return;
    RValue_Free(&m_items[p]);
    memmove(static_cast<void*>(m_items + p), m_items + p + 1, size_t(m_length - p - 1) * sizeof(RValue));
    --m_length;
    // The last slot still holds the bits of the element that moved down; zeroing it keeps one
    // owner per value.
    memset(static_cast<void*>(&m_items[m_length]), 0, sizeof(RValue));
}

void CDS_List::Clear()
{
    DsLockGuard lock;
    DsClearingScope clearing(this);
    // Elements are taken out before a nested destruction, which may reach
    // this list again through a cycle of marks.
    for (int32_t i = 0; i < m_length; ++i) {
        if ((m_items[i].kind & (DS_MARK_MAP | DS_MARK_LIST)) != 0) {
            const RValue marked = m_items[i];
            // The slot becomes a plain number first, so if the nested destruction comes back to
            // this list it finds no mark here and cannot destroy the same container twice.
            RValue_SetReal(&m_items[i], 0.0);
            DS_DestroyMarked(&marked);
        }
    }
    // A nested destruction never touches this list's storage: it is out of
    // its slot only when it is the one being destroyed, and then its
    // elements were taken out above.
    const int32_t n = m_length;
    // The length drops to 0 before the values are freed. The storage keeps its capacity for reuse;
    // only the destructor gives it back.
    m_length = 0;
    for (int32_t i = 0; i < n; ++i) RValue_Free(&m_items[i]);
    if (m_items != nullptr) memset(static_cast<void*>(m_items), 0, size_t(m_capacity) * sizeof(RValue));
    DS_DetachProxy(this);
}

void CDS_List::Copy(const CDS_List* source)
{
    // Copying onto itself must stop here, because the old elements are freed before the source is
    // read.
    if (source == this) return;
    if (source == nullptr) {
        Clear();
        return;
    }
    for (int32_t i = 0; i < m_length; ++i) RValue_Free(&m_items[i]);
    memset(static_cast<void*>(m_items), 0, size_t(m_capacity) * sizeof(RValue));
    m_length = 0;
    Reserve(source->m_length);
    // A source with a proxy may hold values that need one, so this list gets its own before the
    // write scope opens; the scope itself is then told that no further one is needed.
    if (proxy == nullptr && source->proxy != nullptr) DS_EnsureProxy(this);
    DsWriteScope scope(this, false);
    for (int32_t i = 0; i < source->m_length; ++i) RValue_Copy(&m_items[i], &source->m_items[i]);
    m_length = source->m_length;
}

void CDS_List::Shuffle()
{
    // Makes eight swaps per element with two random draws each, so 3 elements use 24 swaps and 48
    // draws. An empty list never enters the loop, which keeps the modulo from dividing by zero.
    // The number of draws shifts the shared random sequence for later callers.
    for (int64_t step = 1; step <= int64_t(8) * m_length; ++step) {
        const uint32_t i1 = Random_Next() % uint32_t(m_length);
        const uint32_t i2 = Random_Next() % uint32_t(m_length);
        // Swapped as bits: the values only change places, so nothing is copied or freed.
        const RValue t = m_items[i1];
        m_items[i1] = m_items[i2];
        m_items[i2] = t;
    }
}

void CDS_List::Sort(bool ascending)
{
    if (m_length < 2) return;
    const int direction = ascending ? 1 : -1;
    // The values are sorted as plain bits in buffers of their own: an error
    // thrown by a comparison leaves the list as it was.
    std::vector<RValue> data(m_items, m_items + m_length);
    std::vector<RValue> tmp(static_cast<size_t>(m_length));
    auto greater = [direction](const RValue& a, const RValue& b) {
        // The sign turns the order round: when descending, 2 against 5 compares as -1, times -1 is
        // 1, so 2 counts as the greater and goes after 5. Equal values never count as greater.
        return direction * DS_CompareValues(&a, &b, g_DSPrecision) > 0;
    };
    MergeSort(data.data(), tmp.data(), int64_t(m_length), greater);
    // The sorted bits replace the old ones, holding the same values in a new order, so neither
    // buffer's values may be freed.
    memcpy(static_cast<void*>(m_items), data.data(), size_t(m_length) * sizeof(RValue));
}

// Reports each element in use, so that whatever the list refers to is remembered.
void CDS_List::MarkChildren()
{
    for (int32_t i = 0; i < m_length; ++i) DS_RememberValue(&m_items[i]);
}

// ---------------------------------------------------------------------------
// Index operations

int32_t DsList_AllocSlot() { return DS_Table(DS_TYPE_LIST).AllocSlot(); }

int32_t DsList_Create()
{
    // Held from taking the slot until the list is stored in it, so that other holders of the lock
    // do not see the slot half set up.
    DsLockGuard lock;
    const int32_t slot = DsList_AllocSlot();
    if (slot >= 0) DS_Table(DS_TYPE_LIST).slots[slot] = new CDS_List();
    return slot;
}

CDS_List* DsList_Get(int32_t index) { return static_cast<CDS_List*>(DS_Table(DS_TYPE_LIST).Get(index)); }

void DsList_ClearByIndex(int32_t index)
{
    DsLockGuard lock;
    if (CDS_List* l = DsList_Get(index)) l->Clear();
}

void DsList_AddInt64(int32_t index, int64_t value)
{
    if (CDS_List* l = DsList_Get(index)) {
        const RValue v = RValue_MakeInt64(value);
        l->Add(&v);
    }
}

void DsList_AddMap(int32_t list, int32_t map)
{
    DsLockGuard lock;
    if (CDS_List* l = DsList_Get(list)) {
        RValue v = RValue_MakeReal(map);
        // The mark hands the map to the list: clearing or destroying the list destroys the map
        // too.
        v.kind |= DS_MARK_MAP;
        l->Add(&v);
    }
}

void DsMap_ClearByIndex(int32_t index)
{
    DsLockGuard lock;
    if (CDS_Map* m = DsMap_Get(index)) m->Clear();
}

void DsMap_AddList(int32_t map, const char* key, int32_t list)
{
    DsLockGuard lock;
    CDS_Map* m = DsMap_Get(map);
    // The list must exist before its index is marked, as a later clear of the map would act on
    // that index.
    if (m == nullptr || key == nullptr || DsList_Get(list) == nullptr) return;
    RValue k;
    RValue_InitString(&k, key);
    RValue v = RValue_MakeReal(list);
    v.kind |= DS_MARK_LIST;
    m->Add(&k, &v);
    RValue_Free(&k);
}

// ---------------------------------------------------------------------------
// Builtins

namespace {

inline void SetNumber(RValue& r, double d) { RValue_Free(&r); RValue_SetReal(&r, d); }

// Resolves a handle argument, or gives null, in which case the builtins return with their result
// untouched.
CDS_List* ListArg(int32_t argc, RValue* args, int32_t i = 0)
{
    return static_cast<CDS_List*>(DS_CheckHandleArg(argc, args, i, DS_TYPE_LIST));
}

const RValue* Arg(int32_t argc, RValue* args, int32_t i)
{
    // One shared value stands in for missing arguments, so the returned pointer must only be read.
    static const RValue s_undefined = RValue_MakeUndefined();
    return i < argc ? &args[i] : &s_undefined;
}

void F_Create(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    const int32_t slot = DsList_Create();
    if (slot < 0) return;
    RValue_Free(&result);
    RValue_SetRef(&result, REFTAG_DS_LIST, slot);
}

void F_Destroy(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t index = DS_HandleIndex(argc, args, 0, DS_TYPE_LIST);
    const DS_HandleTable& t = DS_Table(DS_TYPE_LIST);
    // Only the range of the slot table is tested here; whether the slot still holds a list is left
    // to DS_DestroySlot.
    if (index < 0 || index >= t.count) {
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", DS_BuiltinName(), 1, "ds_list",
                 index, t.count);
        return;
    }
    DS_DestroySlot(DS_TYPE_LIST, index);
}

void F_Clear(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    DsLockGuard lock;
    if (CDS_List* l = ListArg(argc, args)) l->Clear();
}

void F_Copy(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CDS_List* dest = ListArg(argc, args, 0);
    if (dest == nullptr) return;
    CDS_List* src = ListArg(argc, args, 1);
    if (src == nullptr) return;
    dest->Copy(src);
}

void F_Size(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CDS_List* l = ListArg(argc, args)) SetNumber(result, l->Length());
}

void F_Empty(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CDS_List* l = ListArg(argc, args)) SetNumber(result, l->Length() == 0 ? 1.0 : 0.0);
}

void F_Add(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CDS_List* l = ListArg(argc, args))
        for (int32_t i = 1; i < argc; ++i) l->Add(&args[i]);
}

void F_Insert(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CDS_List* l = ListArg(argc, args)) l->Insert(Arg_GetInt32(argc, args, 1), Arg(argc, args, 2));
}

void F_Replace(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CDS_List* l = ListArg(argc, args)) l->Replace(Arg_GetInt32(argc, args, 1), Arg(argc, args, 2));
}

void F_Delete(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CDS_List* l = ListArg(argc, args)) l->Delete(Arg_GetInt32(argc, args, 1));
}

void F_FindIndex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CDS_List* l = ListArg(argc, args);
    if (l == nullptr) return;
    const RValue* v = Arg(argc, args, 1);
    // Returns the first match within the shared precision, or -1: in [4, 7, 7] the value 7 is
    // found at 1.
    for (int32_t i = 0; i < l->Length(); ++i)
        if (DS_CompareValues(&l->Items()[i], v, g_DSPrecision) == 0) {
            SetNumber(result, i);
            return;
        }
    SetNumber(result, -1.0);
}

void F_FindValue(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CDS_List* l = ListArg(argc, args))
        if (const RValue* v = l->At(Arg_GetInt32(argc, args, 1))) DS_ReturnValue(result, v);
}

void IsMarked(RValue& result, int32_t argc, RValue* args, uint32_t mark)
{
    if (CDS_List* l = ListArg(argc, args))
        if (const RValue* v = l->At(Arg_GetInt32(argc, args, 1))) {
            RValue_Free(&result);
            RValue_SetBool(&result, (v->kind & mark) != 0);
        }
}

void F_IsMap(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) { IsMarked(result, argc, args, DS_MARK_MAP); }
void F_IsList(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) { IsMarked(result, argc, args, DS_MARK_LIST); }

// Sets a mark on an existing element and returns its value, or -1 when there is no such element.
// The mark is added to those present, and a value of an unsuitable kind is returned unmarked.
void MarkAs(RValue& result, int32_t argc, RValue* args, uint32_t mark)
{
    CDS_List* l = ListArg(argc, args);
    if (l == nullptr) return;
    RValue* v = l->At(Arg_GetInt32(argc, args, 1));
    if (v == nullptr) {
        SetNumber(result, -1.0);
        return;
    }
    // Only a number or a reference can name a container: a mark on a string
    // or an array would make a later clear read it as an index.
    const uint32_t k = v->kind & KIND_MASK;
    if (k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_REF || k == VALUE_BOOL) v->kind |= mark;
    DS_ReturnValue(result, v);
}

void F_MarkAsList(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) { MarkAs(result, argc, args, DS_MARK_LIST); }
void F_MarkAsMap(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) { MarkAs(result, argc, args, DS_MARK_MAP); }

void F_Sort(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CDS_List* l = ListArg(argc, args)) l->Sort(Arg_GetBool(argc, args, 1));
}

void F_Shuffle(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CDS_List* l = ListArg(argc, args)) l->Shuffle();
}

void F_Set(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CDS_List* l = ListArg(argc, args);
    if (l == nullptr) return;
    const int32_t p = Arg_GetInt32(argc, args, 1);
    // Caught here so that a negative position gives only a warning; the pre and post forms below
    // leave it to Set, which raises an error.
    if (p < 0) {
        VM_Warning("LIST %d index is negative (%d)\n", DS_HandleIndex(argc, args, 0, DS_TYPE_LIST), p);
        return;
    }
    l->Set(p, Arg(argc, args, 2), nullptr);
}

// Returns the new value, as a pre-increment would.
void F_SetPre(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CDS_List* l = ListArg(argc, args);
    if (l == nullptr) return;
    const int32_t p = Arg_GetInt32(argc, args, 1);
    l->Set(p, Arg(argc, args, 2), nullptr);
    if (p >= 0) RValue_Copy(&result, Arg(argc, args, 2));
}

// Returns the value that was there before, as a post-increment would, by letting Set copy it out
// first.
void F_SetPost(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (CDS_List* l = ListArg(argc, args)) l->Set(Arg_GetInt32(argc, args, 1), Arg(argc, args, 2), &result);
}

} // namespace

void DsList_RegisterBuiltins()
{
    Function_Add("ds_list_create", F_Create, 0);
    Function_Add("ds_list_destroy", F_Destroy, 1);
    Function_Add("ds_list_clear", F_Clear, 1);
    Function_Add("ds_list_copy", F_Copy, 2);
    Function_Add("ds_list_size", F_Size, 1);
    Function_Add("ds_list_empty", F_Empty, 1);
    // Registered with -1 because it takes any number of values after the list.
    Function_Add("ds_list_add", F_Add, -1);
    Function_Add("ds_list_insert", F_Insert, 3);
    Function_Add("ds_list_replace", F_Replace, 3);
    Function_Add("ds_list_delete", F_Delete, 2);
    Function_Add("ds_list_find_index", F_FindIndex, 2);
    Function_Add("ds_list_find_value", F_FindValue, 2);
    Function_Add("ds_list_is_map", F_IsMap, 2);
    Function_Add("ds_list_is_list", F_IsList, 2);
    Function_Add("ds_list_mark_as_list", F_MarkAsList, 2);
    Function_Add("ds_list_mark_as_map", F_MarkAsMap, 2);
    Function_Add("ds_list_sort", F_Sort, 2);
    Function_Add("ds_list_shuffle", F_Shuffle, 1);
    DsText_Register(DS_TYPE_LIST);
    Function_Add("ds_list_set", F_Set, 3);
    Function_Add("ds_list_set_post", F_SetPost, 3);
    Function_Add("ds_list_set_pre", F_SetPre, 3);
}
