#include "vm/HandleParse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vm/Builtins.h"
#include "vm/NeighbourServices.h"
#include "vm/RValueConvert.h"
#include "vm/Script.h"

ReferenceServices g_ReferenceServices = {};

namespace {

constexpr int32_t kAssetKindScript = 5;
constexpr int32_t kAssetKindTilemap = 12;

int32_t CountOf(int32_t (*count)())
{
    return count != nullptr ? count() : 0;
}

const char* TableName(const AssetNameTable& table, int32_t index)
{
    return index >= 0 && index < table.count && table.names != nullptr ? table.names[index] : nullptr;
}

// The asset's name, or null. Scripts and builtins are named by the builtin
// registry and the script table; other kinds by the asset tables' lookup,
// and until that is installed by the object, room and timeline name tables.
const char* AssetName(int32_t index, int32_t kind)
{
    if (index < 0)
        return nullptr;
    if (kind == kAssetKindScript) {
        if (index < FUNCTION_ID_SCRIPT_BASE) {
            const BuiltinFunction* f = Function_GetBuiltin(index);
            return f != nullptr ? f->name : nullptr;
        }
        index -= FUNCTION_ID_SCRIPT_BASE;
        return index < g_ScriptCount && g_ScriptNames != nullptr && g_ScriptTable != nullptr &&
                       g_ScriptTable[index] != nullptr
                   ? g_ScriptNames[index]
                   : nullptr;
    }
    if (g_ValueServices.assetName != nullptr)
        return g_ValueServices.assetName(index, kind);
    switch (kind) {
    case 0: return TableName(g_ObjectNames, index);
    case 3: return TableName(g_RoomNames, index);
    case 7: return TableName(g_TimelineNames, index);
    default: return nullptr;
    }
}

// First asset of that name and its kind, or -1: the asset tables' lookup,
// once the engine has installed it.
int32_t AssetFindByName(const char* name, int32_t* kind)
{
    return g_ReferenceServices.assetFindByName != nullptr ? g_ReferenceServices.assetFindByName(name, kind) : -1;
}

// ds_exists type code of a data-structure tag.
int32_t DsTypeCode(uint32_t tag)
{
    switch (tag) {
    case REFTAG_DS_MAP: return 1;
    case REFTAG_DS_LIST: return 2;
    case REFTAG_DS_STACK: return 3;
    case REFTAG_DS_QUEUE: return 4;
    case REFTAG_DS_GRID: return 5;
    case REFTAG_DS_PRIORITY: return 6;
    default: return 0;
    }
}

} // namespace

bool Reference_Exists(uint32_t tag, int32_t index)
{
    switch (tag >> 24) {
    case 0x01: {
        const int32_t kind = static_cast<int32_t>(tag & 0xFFFFFF);
        return kind != kAssetKindTilemap && AssetName(index, kind) != nullptr;
    }
    case 0x02:
        return index >= 0 && g_ReferenceServices.dsExists != nullptr &&
               g_ReferenceServices.dsExists(tag, index, DsTypeCode(tag));
    default:
        break;
    }
    switch (tag) {
    case REFTAG_INSTANCE: {
        if (index == -4)
            return true;
        const int32_t last = g_ReferenceServices.lastInstanceId != nullptr ? g_ReferenceServices.lastInstanceId()
                                                                           : FUNCTION_ID_SCRIPT_BASE - 1;
        return index >= 100000 && index <= last;
    }
    // Counts are compared as signed values: a negative index passes.
    case REFTAG_DBGREF: return index < CountOf(g_ReferenceServices.debugViewRefCount);
    case REFTAG_PARTICLE_SYSTEM_INSTANCE: return index < CountOf(g_ReferenceServices.particleSystemCount);
    case REFTAG_PARTICLE_TYPE: return index < CountOf(g_ReferenceServices.particleTypeCount);
    case REFTAG_BUFFER: return index < CountOf(g_ReferenceServices.bufferCount);
    case REFTAG_VERTEX_BUFFER: return index < CountOf(g_ReferenceServices.vertexBufferCount);
    case REFTAG_VERTEX_FORMAT: return index < CountOf(g_ReferenceServices.vertexFormatCount);
    case REFTAG_SURFACE: return index < CountOf(g_ReferenceServices.nextSurfaceId);
    case REFTAG_TIME_SOURCE:
        return index >= 0 && g_ReferenceServices.timeSourceExists != nullptr &&
               g_ReferenceServices.timeSourceExists(index);
    default:
        return true; // particle emitters, layers, flex panels and other groups
    }
}

bool Reference_Parse(const char* text, uint32_t* tag, int32_t* index)
{
    if (text == nullptr || strncmp(text, "ref ", 4) != 0)
        return false;
    const char* typeName = text + 4;
    const char* space = strchr(typeName, ' ');
    if (space == nullptr)
        return false;
    const int32_t found = RefType_FromName(std::string(typeName, static_cast<size_t>(space - typeName)).c_str());
    if (found == -1)
        return false;
    const uint32_t t = static_cast<uint32_t>(found);
    const char* idStart = space + 1;
    const char* idEnd = strchr(idStart, ' ');
    const std::string id = idEnd ? std::string(idStart, static_cast<size_t>(idEnd - idStart)) : std::string(idStart);

    // The leading decimal integer (0 when there is none). A value outside the
    // 32-bit range names nothing rather than wrapping onto another index.
    errno = 0;
    const long long value = strtoll(id.c_str(), nullptr, 10);
    bool valid = errno == 0 && value >= INT32_MIN && value <= INT32_MAX;
    int32_t i = valid ? static_cast<int32_t>(value) : 0;

    const unsigned char first = static_cast<unsigned char>(id.empty() ? '\0' : id[0]);
    const bool numeric = isdigit(first) || first == '+' || first == '-';
    if (valid && i == 0 && !numeric && (t >> 24) == 0x01) {
        int32_t kind = -1;
        const int32_t asset = AssetFindByName(id.c_str(), &kind);
        i = asset >= 0 && kind == static_cast<int32_t>(t & 0xFFFFFF) ? asset : -1;
    }
    // A negative number in the text is refused: the signed count tests
    // would otherwise let it through as a handle of the table.
    if (i < 0)
        valid = false;
    *tag = t;
    *index = valid && Reference_Exists(t, i) ? i : Reference_EmptyIndex(t);
    return true;
}

void F_HandleParse(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    uint32_t tag;
    int32_t index;
    if (!Reference_Parse(Arg_GetString(argc, args, 0), &tag, &index))
        return;
    RValue_Free(&result);
    RValue_SetRef(&result, tag, index);
}

void HandleParse_Register() { Function_Add("handle_parse", F_HandleParse, 1); }
