/*
 * Builds vertex layouts one element at a time for scripts and keeps the finished ones in a hash
 * table keyed by handle. One format at a time can be under construction: begin allocates it, the
 * add builtins append through VertexFormat_AddElement, and end gives it a handle, derives its
 * input-layout data and chains it into a bucket. From then on VertexFormat_Find resolves the
 * handle, both for the builtins and for the batcher, which reads formats through Lookup. Freeing
 * an ended format flushes the batch first and clears the one-entry cache that the search keeps.
 */
#include "graphics/device/VertexFormat.h"

#include <cstring>

#include "Platform/MemoryManager.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/VertexBatcher.h"
#include "vm/Error.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"

namespace {

// Has to stay a power of two, because buckets are picked with `handle & (kBuckets - 1)`. Handles
// count up, so formats spread evenly: numbers 1 and 129 both land in bucket 1.
constexpr uint32_t kBuckets = 128;

VertexFormat* g_Buckets[kBuckets] = {};
VertexFormat* g_Cache = nullptr;
uint32_t g_Ended = 0;          // formats ended since start-up
// Counts ended formats only; one still being built is not included.
int32_t g_Live = 0;
VertexFormat* g_Building = nullptr;
// Bit the next element gets: 1 after begin, doubled by each element, 0 once 32 are in and outside
// begin/end.
uint32_t g_NextBit = 0;

#define VF_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

host::GpuElementFormat ElementFormat(int32_t type)
{
    switch (type) {
    case kVertexTypeFloat1: return host::GpuElementFormat::Float1;
    case kVertexTypeFloat2: return host::GpuElementFormat::Float2;
    case kVertexTypeFloat3: return host::GpuElementFormat::Float3;
    case kVertexTypeFloat4: return host::GpuElementFormat::Float4;
    case kVertexTypeColour: return host::GpuElementFormat::UByte4Norm;
    // Type 6 is served here; unlike the colour word its bytes are not normalised.
    default: return host::GpuElementFormat::UByte4;
    }
}

// The lookup the batcher and the input-layout step read formats through.
bool Lookup(uint32_t handle, UserVertexFormatInfo* out)
{
    const VertexFormat* f = VertexFormat_Find(handle);
    if (!f) return false;
    out->stride = f->stride;
    out->usageMask = f->usageMask;
    out->elementCount = uint32_t(f->elementCount);
    for (int32_t i = 0; i < f->elementCount; ++i) {
        out->elements[i] = f->inputs[i];
        out->usage[i] = uint16_t(f->elements[i].usage);
    }
    return true;
}

// The test for a started format comes first, so a false from VertexFormat_AddElement can only mean
// a full one and the second message fits.
void Add(const char* name, int32_t type, int32_t usage)
{
    if (!g_Building) {
        VM_Error("%s(): haven't started a new format.", name);
        return;
    }
    if (!VertexFormat_AddElement(type, usage)) VM_Error("%s(): Too many elements", name);
}

VF_BUILTIN(F_VertexFormatBegin)
{
    (void)args;
    // A successful begin returns -1 as well: there is no handle until vertex_format_end.
    RValue_SetReal(&result, -1);
    if (argc != 0) {
        VM_Error("vertex_format_begin(): Illegal argument count");
        return;
    }
    if (g_Building) {
        VM_Error("vertex_format_begin(): Can't start a new format, still creating another one.");
        return;
    }
    g_Building = static_cast<VertexFormat*>(QV_ALLOC(sizeof(VertexFormat)));
    if (g_Building) g_NextBit = 1;
}

// The two numbers are type and usage codes: 2, 1 is two floats of position; 5, 2 is a colour word
// used as colour.
VF_BUILTIN(F_AddPosition) { (void)result, (void)argc, (void)args; Add("vertex_format_add_position", 2, 1); }
VF_BUILTIN(F_AddPosition3D) { (void)result, (void)argc, (void)args; Add("vertex_format_add_position_3d", 3, 1); }
VF_BUILTIN(F_AddNormal) { (void)result, (void)argc, (void)args; Add("vertex_format_add_normal", 3, 3); }
VF_BUILTIN(F_AddColour) { (void)result, (void)argc, (void)args; Add("vertex_format_add_colour", 5, 2); }
VF_BUILTIN(F_AddTexcoord) { (void)result, (void)argc, (void)args; Add("vertex_format_add_textcoord", 2, 4); }

VF_BUILTIN(F_AddCustom)
{
    (void)result;
    const int32_t type = Arg_GetInt32(argc, args, 0);
    int32_t usage = Arg_GetInt32(argc, args, 1);
    if (type < 1 || type > 6) {
        VM_Error("vertex_format_add_custom(): illegal types");
        return;
    }
    if (usage < 1 || usage > 14) {
        VM_Error("vertex_format_add_custom(): illegal usage");
        return;
    }
    // Usages 5 and 6 are stored as texcoords and so share one run of semantic indices with them:
    // usages 4, 5, 4 get 0, 1, 2.
    if (usage == 5 || usage == 6) usage = kUsageTexcoord;
    // Its siblings' checks, which it lacks messages of its own for.
    Add("vertex_format_add_custom", type, usage);
}

VF_BUILTIN(F_VertexFormatEnd)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, -1);
    if (!g_Building) {
        VM_Error("vertex_format_end(): Can't end format, you haven't started one yet.");
        return;
    }
    VertexFormat* f = g_Building;
    g_Building = nullptr;
    g_NextBit = 0;
    // The counter is not reset by VertexFormat_DeleteAll either, so a stale handle finds nothing
    // instead of a newer format.
    f->handle = kUserVertexFormatBit | g_Ended++;
    for (int32_t i = 0; i < f->elementCount; ++i) {
        // The semantic index is the number of earlier elements with the same usage: position,
        // texcoord, texcoord gives 0, 0, 1.
        uint16_t index = 0;
        for (int32_t j = 0; j < i; ++j)
            if (f->elements[j].usage == f->elements[i].usage) ++index;
        f->semanticIndex[i] = index;
        f->inputs[i].format = ElementFormat(f->elements[i].type);
        f->inputs[i].offset = f->elements[i].offset;
    }
    VertexFormat*& bucket = g_Buckets[f->handle & (kBuckets - 1)];
    f->next = bucket;
    bucket = f;
    ++g_Live;
    RValue_SetRef(&result, REFTAG_VERTEX_FORMAT, int32_t(f->handle));
}

VF_BUILTIN(F_VertexFormatDelete)
{
    (void)result;
    const uint32_t handle = uint32_t(Arg_GetRef(argc, args, 0, REFTAG_VERTEX_FORMAT, false));
    // Vertices already queued may use this format, so they are submitted while the batcher can
    // still look it up.
    GR_D3D_FlushBatch();
    // `p` is the link leading to the entry, so unlinking the bucket's head and unlinking from
    // mid-chain are the same assignment.
    for (VertexFormat** p = &g_Buckets[handle & (kBuckets - 1)]; *p; p = &(*p)->next) {
        if ((*p)->handle != handle) continue;
        VertexFormat* f = *p;
        *p = f->next;
        // The next search for this handle would otherwise return freed memory.
        if (g_Cache == f) g_Cache = nullptr;
        QV_FREE(f);
        --g_Live;
        return;
    }
}

VF_BUILTIN(F_VertexFormatExists)
{
    const uint32_t handle = uint32_t(Arg_GetRef(argc, args, 0, REFTAG_VERTEX_FORMAT, false));
    RValue_SetBool(&result, VertexFormat_Find(handle) != nullptr);
}

VF_BUILTIN(F_VertexFormatGetInfo)
{
    const uint32_t handle = uint32_t(Arg_GetRef(argc, args, 0, REFTAG_VERTEX_FORMAT, false));
    const VertexFormat* f = VertexFormat_Find(handle);
    // An unknown handle leaves the result as it came in.
    if (!f) return;
    CScriptObject* info = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (!info) return;
    Struct_InitPlain(info);
    RValue_Free(&result);
    result.v64 = 0;
    result.obj = info;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
    info->AddReal("stride", f->stride);
    info->AddReal("num_elements", f->elementCount);
    RValue list;
    RValue_SetUndefined(&list);
    RefArray* array = Array_MakeFresh(&list, nullptr);
    // When an element struct cannot be allocated the list stops short, but the info struct is
    // still returned with what was gathered.
    for (int32_t i = 0; array && i < f->elementCount; ++i) {
        CScriptObject* e = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        if (!e) break;
        Struct_InitPlain(e);
        e->AddReal("usage", f->elements[i].usage);
        e->AddReal("type", f->elements[i].type);
        e->AddReal("size", VertexFormat_TypeSize(f->elements[i].type));
        e->AddReal("offset", f->elements[i].offset);
        RValue ev;
        ev.v64 = 0;
        ev.obj = e;
        ev.flags = 0;
        ev.kind = VALUE_OBJECT;
        Array_PushValue(array, &ev);
    }
    info->AddValue("elements", &list, 0);
    RValue_Free(&list);
}

const VertexBuiltinEntry kBuiltins[] = {
    {"vertex_format_begin", F_VertexFormatBegin},
    {"vertex_format_delete", F_VertexFormatDelete},
    {"vertex_format_end", F_VertexFormatEnd},
    {"vertex_format_add_position", F_AddPosition},
    {"vertex_format_add_position_3d", F_AddPosition3D},
    {"vertex_format_add_colour", F_AddColour},
    {"vertex_format_add_normal", F_AddNormal},
    {"vertex_format_add_textcoord", F_AddTexcoord},
    {"vertex_format_add_custom", F_AddCustom},
    {"vertex_format_get_info", F_VertexFormatGetInfo},
    {"vertex_format_exists", F_VertexFormatExists},
};

} // namespace

uint32_t VertexFormat_TypeSize(int32_t type)
{
    static const uint32_t kSizes[7] = {0, 4, 8, 12, 16, 4, 4};
    return type >= 1 && type <= 6 ? kSizes[type] : 0;
}

VertexFormat* VertexFormat_Find(uint32_t handle)
{
    if (g_Cache && g_Cache->handle == handle) return g_Cache;
    VertexFormat* f = g_Buckets[handle & (kBuckets - 1)];
    while (f && f->handle != handle) f = f->next;
    // A miss stores null, so only hits are answered from the cache.
    g_Cache = f;
    return f;
}

// Elements are packed in call order, each starting where the stride stood. From stride 0, three
// floats, a colour and two floats get offsets 0, 12 and 16 with bits 1, 2 and 4, and the stride
// ends at 24. The type and usage are not checked here, so callers must pass valid codes.
bool VertexFormat_AddElement(int32_t type, int32_t usage)
{
    VertexFormat* f = g_Building;
    if (!f) return false;
    if (g_NextBit == 0 || f->elementCount >= kVertexFormatMaxElements) return false;
    VertexElement& e = f->elements[f->elementCount++];
    e.offset = f->stride;
    e.type = type;
    e.usage = usage;
    e.bit = g_NextBit;
    g_NextBit <<= 1;   // 0 after the 32nd
    f->bitMask |= e.bit;
    f->stride += VertexFormat_TypeSize(type);
    f->usageMask |= 1u << usage;
    return true;
}

void VertexFormat_DeleteAll()
{
    GR_D3D_FlushBatch();
    for (VertexFormat*& bucket : g_Buckets) {
        while (bucket) {
            VertexFormat* next = bucket->next;
            QV_FREE(bucket);
            bucket = next;
        }
    }
    // A format begun but not ended is in no bucket, so the loop above has not reached it.
    QV_FREE(g_Building);
    g_Building = nullptr;
    g_NextBit = 0;
    g_Cache = nullptr;
    g_Live = 0;
}

int32_t VertexFormat_Count() { return g_Live; }

const VertexBuiltinEntry* VertexFormat_Builtins(int32_t* count)
{
    *count = int32_t(sizeof kBuiltins / sizeof kBuiltins[0]);
    return kBuiltins;
}

void VertexFormat_InstallLookup() { GR_D3D_SetUserVertexFormatLookup(Lookup); }
