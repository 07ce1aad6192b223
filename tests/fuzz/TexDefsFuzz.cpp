// The sprite definitions of run-time texture groups: the input bytes drive
// the building of a random definitions struct (known keys, odd names, every
// value kind, nesting), which is read into a group of two pages. Each byte
// choice is consumed in order; running out ends the value being built. The
// structs built are collected after each input, as a frame would.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/MemoryManager.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/RuntimeTextureGroups.h"
#include "graphics/textures/TextureGroups.h"
#include "vm/Error.h"
#include "vm/RValue.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"

namespace {

const char* const kKeys[] = {
    "sprites", "frames", "width", "height", "xoffset", "yoffset", "bbox_left", "bbox_top", "bbox_right",
    "bbox_bottom", "frame_speed", "frame_type", "rotated_bounds", "bbox_kind", "collision_mask",
    "collision_masks", "nineslice", "messages", "frame_info", "x", "y", "w", "h", "x_offset", "y_offset",
    "crop_width", "crop_height", "original_width", "original_height", "tp", "texture", "left", "right", "top",
    "bottom", "tilemode_left", "tilemode_right", "tilemode_top", "tilemode_bottom", "tilemode_centre", "frame",
    "message", "duration", "image_index", "sprQV", "", "é",
};
constexpr int kKeyCount = int(sizeof kKeys / sizeof kKeys[0]);

struct Input {
    const uint8_t* p;
    size_t left;
    bool Empty() const { return left == 0; }
    uint8_t Byte()
    {
        if (!left) return 0;
        --left;
        return *p++;
    }
};

void Build(Input& in, RValue* out, int depth);

void BuildStruct(Input& in, RValue* out, int depth)
{
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (o == nullptr) return;
    Struct_InitPlain(o);
    out->obj = o;
    out->flags = 0;
    out->kind = VALUE_OBJECT;
    const int n = in.Byte() % 8;
    for (int i = 0; i < n && !in.Empty(); ++i) {
        RValue v = RValue_MakeUndefined();
        const char* key = kKeys[in.Byte() % kKeyCount];
        Build(in, &v, depth + 1);
        o->AddValue(key, &v, 0);
        RValue_Free(&v);
    }
}

void Build(Input& in, RValue* out, int depth)
{
    RValue_SetUndefined(out);
    const uint8_t kind = in.Byte();
    const uint8_t a = in.Byte(), b = in.Byte();
    switch (depth > 6 ? kind % 4 : kind % 7) {
    case 0: RValue_SetReal(out, double(int8_t(a)) * (b % 4 == 3 ? 1e9 : 1.0) + (b & 1) * 0.5); break;
    case 1: RValue_SetBool(out, a & 1); break;
    case 2: RValue_InitString(out, std::to_string(int8_t(a)).c_str()); break;
    case 3: RValue_SetInt64(out, int64_t(int8_t(a)) << (b % 40)); break;
    case 4:
    case 5: BuildStruct(in, out, depth); break;
    case 6: {
        RefArray* arr = RefArray_Create();
        if (arr == nullptr) return;
        out->arr = arr;
        out->flags = 0;
        out->kind = VALUE_ARRAY;
        const int n = a % 12;
        for (int i = 0; i < n && !in.Empty(); ++i) {
            RValue v = RValue_MakeUndefined();
            Build(in, &v, depth + 1);
            arr->SetElement(&v, nullptr, i);
            RValue_Free(&v);
        }
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    static const bool mainThread = (GC_SetMainThread(), true);
    (void)mainThread;
    g_VariableNameTablesExist = true;
    g_ErrorsSuppressed = true;
    int32_t group = -1;
    TextureGroup* g = TextureGroup_Add(&group);
    g->loadType = TEXGROUP_RUNTIME;
    g->textureCount = 2;
    g->textures = static_cast<int32_t*>(QV_ALLOC(2 * sizeof(int32_t)));
    g->textures[0] = -1;
    g->textures[1] = -1;
    Input in{data, size};
    RValue defs = RValue_MakeUndefined();
    BuildStruct(in, &defs, 0);
    TextureGroup_ParseDefinitions(group, &defs);
    RValue_Free(&defs);
    // Every sprite made must be a well-formed record.
    g = TextureGroup_Get(group);
    for (int32_t i = 0; g && i < g->spriteCount; ++i) {
        const CSprite* s = Sprite_Get(g->sprites[i]);
        if (g->sprites[i] >= 0 && s == nullptr) abort();
        if (s == nullptr) continue;
        for (int32_t m = 0; m < s->generatedMaskCount; ++m)
            if (s->generatedMasks[m].size >= (1 << 24)) abort();
        for (int32_t f = 0; f < s->frameCount; ++f)
            if (s->framePages == nullptr || s->framePages[f] == nullptr) abort();
    }
    TextureGroup_Delete(group);
    TextureGroup_FreeAll();
    Sprite_FreeTable();
    // Nothing holds the structs any more: without a collection they pile up
    // until the process runs out of memory.
    GC_Collect(4);
    return 0;
}
