/*
 * Turns the extension chunk into a tree of heap objects and answers lookups on it by name and by
 * id. Loading first clears the previous state, then a short-lived reader builds the whole list,
 * and the globals and the two function hooks are set only once that has succeeded. The id tables
 * are a separate step that walks the loaded list, so it has to run after each load, which throws
 * the old tables away. Lookups are linear scans in file order, so the first match wins, and the
 * pointers they return belong to the list and die with it. Option values stay in base64 until they
 * are asked for.
 */
#include "runner/Extensions.h"

#include <cstdlib>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "runner/LoadGameData.h"
#include "vm/Builtins.h"

CExtension** g_Extensions = nullptr;
int32_t g_ExtensionCount = 0;
int32_t g_ExtensionMaxFunctionId = 0;
int32_t* g_ExtensionNativeIndex = nullptr;
int32_t* g_ExtensionFunctionKind = nullptr;

CExtensionFunction::~CExtensionFunction()
{
    // Both texts are this object's own copies, made by the reader. owner only points back to the
    // extension that holds this function, so it must not be deleted here.
    QV_FREE(name);
    QV_FREE(externalName);
}

CExtensionFile::~CExtensionFile()
{
    QV_FREE(fileName);
    QV_FREE(initFunction);
    QV_FREE(finalFunction);
    // The reader raises functionCount only after every slot holds an object, so this loop also
    // works on a file whose reading stopped half way.
    for (int32_t i = 0; i < functionCount; ++i) delete functions[i];
    delete[] functions;
}

CExtensionOption::~CExtensionOption()
{
    QV_FREE(name);
    QV_FREE(value);
}

CExtension::~CExtension()
{
    QV_FREE(origin);
    QV_FREE(name);
    QV_FREE(version);
    QV_FREE(extra);
    for (int32_t i = 0; i < fileCount; ++i) delete files[i];
    delete[] files;
    for (int32_t i = 0; i < optionCount; ++i) delete options[i];
    delete[] options;
}

namespace {

constexpr const char* kEngineOrigin = "QuboGames";
// 1 << 20 is 1048576 entries, so each id table takes at most 4 MB whatever ids the file claims.
constexpr int32_t kMaxTableEntries = 1 << 20;

// The chunk is read through absolute offsets, so records may lie anywhere in
// the file and lists may share records. Each list entry of a well-formed
// file is 4 bytes of its own, so a file cannot hold more than size / 4
// records; reading stops there rather than multiplying shared lists.
class ExtensionReader {
public:
    // Only references are kept, so the chunk view and its game data must outlive the reader. The
    // budget is counted in list entries: a file of 4000 bytes allows 1000 of them.
    explicit ExtensionReader(const ChunkView& v) : m_v(v), m_data(v.Data()), m_budget(v.Data().Size() / 4) {}

    // The outputs are written only on success; on failure everything built so far is deleted and
    // the caller's values stay as they were.
    bool Read(CExtension*** outList, int32_t* outCount)
    {
        uint32_t n;
        if (!m_v.List(0, 4, &n)) return Fail("the extension list does not fit in the chunk");
        // The trailing () sets every slot to null, which is what a zero offset leaves behind and
        // what lets the cleanup delete skipped slots without a test.
        CExtension** list = new CExtension*[n ? n : 1]();
        int32_t made = 0;
        bool ok = true;
        // made is raised together with i even after the pass that failed, so the cleanup below
        // also deletes the half-read extension.
        for (uint32_t i = 0; i < n && ok; ++i, ++made) {
            uint32_t at = 0;
            m_v.U32(4 + 4ull * i, &at);
            if (at == 0) continue;
            list[i] = new CExtension();
            ok = ReadExtension(at, list[i]);
        }
        if (!ok) {
            for (int32_t i = 0; i < made; ++i) delete list[i];
            delete[] list;
            return false;
        }
        *outList = list;
        *outCount = int32_t(n);
        return true;
    }

private:
    bool Fail(const char* what, uint32_t offset = 0)
    {
        Loader_ChunkError(m_v.Chunk(), "%s (offset %u)", what, offset);
        return false;
    }
    // The budget is shared by the whole read and never refilled. A list that several records point
    // to is charged each time it is read, which bounds the number of objects created.
    bool Take(uint32_t n)
    {
        if (n > m_budget) return false;
        m_budget -= n;
        return true;
    }
    // A failed read leaves the caller's variable unset or at its initial value. Callers that
    // ignore the result have checked the range with InFile or OffsetList beforehand.
    bool Word(uint64_t at, uint32_t* out) { return m_data.U32(at, out); }
    // A string reference at file offset `at`, copied (a null reference
    // gives no text).
    bool Text(uint64_t at, char** out)
    {
        uint32_t ref;
        const char* text;
        if (!Word(at, &ref) || !m_data.Text(ref, &text)) return false;
        *out = text != nullptr ? String_Duplicate(text) : nullptr;
        return true;
    }
    // A count at `at` and the offsets after it, all inside the file.
    bool OffsetList(uint32_t at, uint32_t* count)
    {
        uint32_t n;
        // The sums are done in 64 bits so that a large offset or count cannot wrap round and pass
        // the range check. The budget is charged last, only for a list that really fits.
        if (!Word(at, &n) || !m_data.InFile(uint64_t(at) + 4, uint64_t(n) * 4) || !Take(n)) return false;
        *count = n;
        return true;
    }

    // Record layout, 24 bytes: four text references at 0, 4, 8 and 12, then the offsets of the
    // file list at 16 and of the option list at 20. A zero list offset means an empty list.
    bool ReadExtension(uint32_t at, CExtension* e)
    {
        if (!m_data.InFile(at, 24)) return Fail("an extension record lies outside the file", at);
        if (!Text(at, &e->origin) || !Text(at + 4ull, &e->name) || !Text(at + 8ull, &e->version) ||
            !Text(at + 12ull, &e->extra))
            return Fail("a name of an extension lies outside the file", at);
        uint32_t filesAt = 0, optionsAt = 0;
        Word(at + 16ull, &filesAt);
        Word(at + 20ull, &optionsAt);

        uint32_t fileCount = 0;
        if (filesAt != 0 && !OffsetList(filesAt, &fileCount)) return Fail("a file list runs past the file", filesAt);
        e->files = new CExtensionFile*[fileCount ? fileCount : 1];
        // All objects are created before fileCount is set and before any record is read, so the
        // destructor finds valid slots whenever reading stops. An entry with a zero offset keeps
        // its default object, unlike the extension list, where it stays null.
        for (uint32_t j = 0; j < fileCount; ++j) e->files[j] = new CExtensionFile();
        e->fileCount = int32_t(fileCount);
        for (uint32_t j = 0; j < fileCount; ++j) {
            uint32_t fileAt = 0;
            Word(filesAt + 4ull + 4ull * j, &fileAt);
            if (fileAt != 0 && !ReadFile(fileAt, e, e->files[j])) return false;
        }

        uint32_t optionCount = 0;
        if (optionsAt != 0 && !OffsetList(optionsAt, &optionCount))
            return Fail("an option list runs past the file", optionsAt);
        e->options = new CExtensionOption*[optionCount ? optionCount : 1];
        for (uint32_t j = 0; j < optionCount; ++j) e->options[j] = new CExtensionOption();
        e->optionCount = int32_t(optionCount);
        for (uint32_t j = 0; j < optionCount; ++j) {
            uint32_t optionAt = 0;
            Word(optionsAt + 4ull + 4ull * j, &optionAt);
            if (optionAt == 0) continue;
            CExtensionOption* o = e->options[j];
            uint32_t kind = 0;
            if (!m_data.InFile(optionAt, 12) || !Text(optionAt, &o->name) || !Text(optionAt + 4ull, &o->value))
                return Fail("an option record lies outside the file", optionAt);
            Word(optionAt + 8ull, &kind);
            o->kind = int32_t(kind);
        }
        return true;
    }

    // Record layout: file name at 0, final function at 4, init function at 8 (final comes first),
    // kind at 12, then the function count at 16 with its offsets from 20 on.
    bool ReadFile(uint32_t at, CExtension* e, CExtensionFile* f)
    {
        uint32_t kind = 0, count = 0;
        if (!m_data.InFile(at, 20) || !Text(at, &f->fileName) || !Text(at + 4ull, &f->finalFunction) ||
            !Text(at + 8ull, &f->initFunction))
            return Fail("a file record lies outside the file", at);
        Word(at + 12ull, &kind);
        f->kind = int32_t(kind);
        if (!OffsetList(at + 16, &count)) return Fail("a function list runs past the file", at);
        f->functions = new CExtensionFunction*[count ? count : 1];
        for (uint32_t k = 0; k < count; ++k) f->functions[k] = new CExtensionFunction();
        f->functionCount = int32_t(count);
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t fnAt = 0;
            Word(at + 20ull + 4ull * k, &fnAt);
            if (fnAt == 0) continue;
            CExtensionFunction* fn = f->functions[k];
            // Set only for entries that have a record; the blank object of a zero offset keeps a
            // null owner, id 0 and no name.
            fn->owner = e;
            uint32_t id = 0, convention = 0, returnType = 0, argc = 0;
            // The external name sits at 16, between the return type at 12 and the argument count
            // at 20; the argument types follow from 24.
            if (!m_data.InFile(fnAt, 24) || !Text(fnAt, &fn->name) || !Text(fnAt + 16ull, &fn->externalName))
                return Fail("a function record lies outside the file", fnAt);
            Word(fnAt + 4ull, &id);
            Word(fnAt + 8ull, &convention);
            Word(fnAt + 12ull, &returnType);
            Word(fnAt + 20ull, &argc);
            fn->id = int32_t(id);
            fn->callConvention = int32_t(convention);
            fn->returnType = int32_t(returnType);
            // The count is stored as the file gives it, so it can exceed 16 while argTypes holds
            // only 16 entries; code that walks the types must stop at 16.
            fn->argCount = int32_t(argc);
            // Types past the sixteenth are not kept; the ones kept must be
            // in the file.
            const uint32_t kept = argc < 16 ? argc : 16;
            if (!m_data.InFile(fnAt + 24ull, 4ull * kept))
                return Fail("the argument types of a function run past the file", fnAt);
            for (uint32_t a = 0; a < kept; ++a) {
                uint32_t t = 0;
                Word(fnAt + 24ull + 4ull * a, &t);
                fn->argTypes[a] = int32_t(t);
            }
        }
        return true;
    }

    const ChunkView& m_v;
    const GameData& m_data;
    uint32_t m_budget;
};

// Null never equals anything, not even another null, so records without a name cannot be found by
// name.
bool SameText(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

int32_t FindHook(const char* name) { return Extension_FindFunctionId(name); }

// Standard base64; stops at the first character outside the alphabet
// (padding included). Returns the number of bytes written.
size_t DecodeBase64(const char* text, uint8_t* out)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    size_t n = 0;
    uint32_t bits = 0;
    int held = 0;
    for (const char* p = text; *p; ++p) {
        const int v = value(*p);
        if (v < 0) break;
        // Each character adds 6 bits and a byte is taken once 8 are held. "TW" has the values 19
        // and 22: 19 x 64 + 22 = 1238 with 12 bits held, and 1238 >> 4 = 77 is the first byte,
        // with 4 bits left over. Older bits shift out at the top harmlessly, and fewer than 8 bits
        // left at the end are dropped.
        bits = (bits << 6) | uint32_t(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[n++] = uint8_t(bits >> held);
        }
    }
    return n;
}

} // namespace

// Can be called repeatedly, since everything is reset to null or zero. The hooks are cleared too,
// so function resolution no longer reaches this list.
void Extension_FreeAll()
{
    for (int32_t i = 0; i < g_ExtensionCount; ++i) delete g_Extensions[i];
    delete[] g_Extensions;
    g_Extensions = nullptr;
    g_ExtensionCount = 0;
    delete[] g_ExtensionNativeIndex;
    delete[] g_ExtensionFunctionKind;
    g_ExtensionNativeIndex = nullptr;
    g_ExtensionFunctionKind = nullptr;
    g_ExtensionMaxFunctionId = 0;
    Function_SetExtensionFindHook(nullptr);
    Function_SetExtensionHooks(nullptr, nullptr);
}

bool EXTN_Load(const ChunkView& body)
{
    // The old list goes before the new one is read, so a refused chunk leaves no extensions and no
    // hooks rather than the previous game's.
    Extension_FreeAll();
    ExtensionReader reader(body);
    CExtension** list = nullptr;
    int32_t count = 0;
    if (!reader.Read(&list, &count)) return false;
    g_Extensions = list;
    g_ExtensionCount = count;
    Function_SetExtensionFindHook(FindHook);
    // Names answer the callable tests; no call hook: native libraries are
    // not loaded, so a call of an extension function is reported.
    Function_SetExtensionHooks(Extension_FindFunctionName, nullptr);
    return true;
}

void Extension_InitialiseDLLs()
{
    // Starting at 0 gives the tables at least one entry even without extensions, and keeps
    // negative ids from having a say in the size.
    int32_t maxId = 0;
    for (int32_t i = 0; i < g_ExtensionCount; ++i) {
        const CExtension* e = g_Extensions[i];
        if (e == nullptr || SameText(e->origin, kEngineOrigin)) continue;
        for (int32_t f = 0; f < e->fileCount; ++f)
            for (int32_t k = 0; k < e->files[f]->functionCount; ++k)
                if (e->files[f]->functions[k]->id > maxId) maxId = e->files[f]->functions[k]->id;
    }
    delete[] g_ExtensionNativeIndex;
    delete[] g_ExtensionFunctionKind;
    // Ids come from the file and size the tables: a wild id is capped, and
    // the largest id is what the tables can index.
    const int32_t entries = maxId < kMaxTableEntries ? maxId + 1 : kMaxTableEntries;
    g_ExtensionMaxFunctionId = entries - 1;
    g_ExtensionNativeIndex = new int32_t[size_t(entries)];
    g_ExtensionFunctionKind = new int32_t[size_t(entries)];
    for (int32_t i = 0; i < entries; ++i) g_ExtensionNativeIndex[i] = g_ExtensionFunctionKind[i] = -1;
}

int32_t Extension_Find(const char* name)
{
    if (name == nullptr) return -1;
    for (int32_t i = 0; i < g_ExtensionCount; ++i)
        if (g_Extensions[i] != nullptr && SameText(g_Extensions[i]->name, name)) return i;
    return -1;
}

CExtensionFunction* Extension_FindFile(CExtension* extension, const char* name)
{
    if (extension == nullptr || name == nullptr) return nullptr;
    for (int32_t f = 0; f < extension->fileCount; ++f) {
        const CExtensionFile* file = extension->files[f];
        for (int32_t k = 0; k < file->functionCount; ++k) {
            CExtensionFunction* fn = file->functions[k];
            // Both names are tried on one function before the next is looked at, so an earlier
            // function's script name beats a later one's external name.
            if (SameText(fn->externalName, name) || SameText(fn->name, name)) return fn;
        }
    }
    return nullptr;
}

int32_t Extension_FindFunctionId(const char* name)
{
    for (int32_t i = 0; i < g_ExtensionCount; ++i)
        if (g_Extensions[i] != nullptr)
            if (const CExtensionFunction* fn = Extension_FindFile(g_Extensions[i], name)) return fn->id;
    return -1;
}

const char* Extension_FindFunctionName(int32_t id)
{
    for (int32_t i = 0; i < g_ExtensionCount; ++i) {
        const CExtension* e = g_Extensions[i];
        if (e == nullptr) continue;
        // Only the first function with the id is considered within an extension.
        const CExtensionFunction* match = nullptr;
        for (int32_t f = 0; f < e->fileCount && match == nullptr; ++f)
            for (int32_t k = 0; k < e->files[f]->functionCount && match == nullptr; ++k)
                if (e->files[f]->functions[k]->id == id) match = e->files[f]->functions[k];
        // An unnamed match sends the search on to the next extension.
        if (match != nullptr && match->name != nullptr && match->name[0] != 0) return match->name;
    }
    return nullptr;
}

void Extension_GetOptionValue(int32_t extensionIndex, const char* optionName, RValue* out)
{
    // Set first, so that every early return, and a kind other than 0 to 2, leaves undefined.
    RValue_SetUndefined(out);
    if (extensionIndex < 0 || extensionIndex >= g_ExtensionCount || optionName == nullptr) return;
    const CExtension* e = g_Extensions[extensionIndex];
    if (e == nullptr) return;
    const CExtensionOption* option = nullptr;
    for (int32_t i = 0; i < e->optionCount && option == nullptr; ++i)
        if (SameText(e->options[i]->name, optionName)) option = e->options[i];
    if (option == nullptr) return;
    const char* encoded = option->value != nullptr ? option->value : "";
    const size_t length = strlen(encoded);
    // Base64 yields at most 3 bytes per 4 characters, so the extra 4 bytes leave room for the
    // terminating zero: 8 characters get 10 bytes and fill at most 6.
    auto* decoded = static_cast<char*>(QV_ALLOC_NOCLEAR(3 * length / 4 + 4));
    if (decoded == nullptr) return;
    decoded[DecodeBase64(encoded, reinterpret_cast<uint8_t*>(decoded))] = 0;
    switch (option->kind) {
    // The comparison is exact, so "true" or "1" gives false.
    case 0: RValue_SetBool(out, strcmp(decoded, "True") == 0); break;
    // Going through float rounds before widening: "0.1" becomes about 0.10000000149. Text that
    // does not start with a number gives 0.
    case 1: RValue_SetReal(out, double(strtof(decoded, nullptr))); break;
    case 2: RValue_InitString(out, decoded); break;
    default: break;
    }
    QV_FREE(decoded);
}
