/*
 * Keeps the table of texture groups: records naming the textures, sprites, fonts and tilesets that
 * belong together. TGIN_Load replaces the table with the groups of a game file, whose texture
 * lists at first hold page numbers; TextureGroup_BindPages must then run once to turn them into
 * texture ids. TextureGroup_Add and TextureGroup_Delete manage further groups at run time, sharing
 * the record array, the used count and the free list. TextureGroup_UpdateStatus derives a group's
 * state flags from the entries of its textures.
 */
#include "graphics/textures/TextureGroups.h"

#include <cstdio>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "data/BufferTable.h"
#include "Platform/OutputChannel.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TextureLoadManager.h"
#include "graphics/textures/TextureTable.h"

// Growing the table reallocates this array, so a TextureGroup pointer may dangle after
// TextureGroup_Add; hold the index across such calls.
TextureGroup* g_TextureGroups = nullptr;
int32_t g_TextureGroupCapacity = 0;
// Also the position in the free list from which the next group takes its index.
int32_t g_TextureGroupUsed = 0;
// Hooks through which TextureGroup_Delete removes a group's assets; a null hook is skipped.
TextureGroupAssetDeleters g_TextureGroupAssetDeleters = {};

namespace {

// Free list: positions from the used count up to the capacity hold the
// indices that are free.
int32_t* s_freeList = nullptr;

// Copies the bytes because offsets in the file need not be aligned for a 32-bit read.
uint32_t Rd32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

char* CopyText(const char* s, size_t n)
{
    auto* out = static_cast<char*>(QV_ALLOC_NOCLEAR(n + 1));
    memcpy(out, s, n);
    out[n] = 0;
    return out;
}

// Accepts null. The pointer comes by value, so the caller must reset its own copy, as
// ReleaseRecord does with its memset.
void FreeAndClear(void* p)
{
    if (p) MemoryManager::Free(p);
}

// Frees only what the record itself allocated: the textures behind the ids and the buffers behind
// the pointers are left alone. An all-zero record passes through unharmed.
void ReleaseRecord(TextureGroup& g)
{
    FreeAndClear(g.name);
    FreeAndClear(g.directory);
    FreeAndClear(g.extension);
    if (g.fileNames) {
        // Needs textureCount, so the record may be zeroed only after this loop.
        for (int32_t i = 0; i < g.textureCount; ++i) FreeAndClear(g.fileNames[i]);
        MemoryManager::Free(g.fileNames);
    }
    FreeAndClear(g.buffers);
    FreeAndClear(g.textures);
    FreeAndClear(g.sprites);
    FreeAndClear(g.fonts);
    FreeAndClear(g.tilesets);
    memset(&g, 0, sizeof g);
}

struct TginReader {
    const uint8_t* file;
    uint32_t size;
    char* why;
    uint32_t whySize;

    bool Fail(const char* fmt, uint32_t a, uint32_t b)
    {
        snprintf(why, whySize, fmt, a, b);
        return false;
    }
    // Subtracting from size avoids a sum that could wrap. With size 100, at 90 and n 20, the first
    // test passes and 20 <= 10 fails.
    bool In(uint64_t at, uint64_t n) const { return at <= size && n <= size - at; }

    // A text: the 32-bit length before it and its terminator lie in the file.
    bool Text(uint32_t group, uint32_t at, char** out)
    {
        *out = nullptr;
        // Offset 0 means the text is absent; the field stays null and loading goes on.
        if (at == 0) return true;
        if (at < 4 || !In(at - 4, 4)) return Fail("texture group %u names a text at offset %u outside the file", group, at);
        const uint32_t n = Rd32(file + at - 4);
        // The offset points at the characters, not at the length. For at 100 and length 5, the
        // length lies at 96, the text at 100 to 104 and the terminator at 105, so 6 bytes are
        // checked.
        if (!In(at, uint64_t(n) + 1) || file[uint64_t(at) + n] != 0)
            return Fail("texture group %u names a text at offset %u that runs past the file", group, at);
        *out = CopyText(reinterpret_cast<const char*>(file + at), n);
        return true;
    }

    // Reads a 32-bit count followed by that many 32-bit values into an allocated copy. Offset 0 or
    // a count of 0 gives a null list with count 0.
    bool List(uint32_t group, uint32_t at, int32_t* count, int32_t** out)
    {
        *count = 0;
        *out = nullptr;
        if (at == 0) return true;
        if (!In(at, 4)) return Fail("texture group %u has a list at offset %u outside the file", group, at);
        const uint32_t n = Rd32(file + at);
        // The first test keeps both the count and its size in bytes within a signed 32-bit
        // integer.
        if (n > 0x7FFFFFFFu / 4 || !In(uint64_t(at) + 4, uint64_t(n) * 4))
            return Fail("texture group %u has a list at offset %u that runs past the file", group, at);
        *count = int32_t(n);
        if (n) {
            *out = static_cast<int32_t*>(QV_ALLOC_NOCLEAR(uint64_t(n) * 4));
            memcpy(*out, file + at + 4, uint64_t(n) * 4);
        }
        return true;
    }
};

} // namespace

TextureGroup* TextureGroup_Get(int32_t index)
{
    if (index < 0 || index >= g_TextureGroupCapacity || !g_TextureGroups[index].inUse) return nullptr;
    return &g_TextureGroups[index];
}

// Drops every record, used or not, without freeing textures or lowering buffer reference counts.
// The globals are reset so that it can run again, or on an empty table.
void TextureGroup_FreeAll()
{
    for (int32_t i = 0; i < g_TextureGroupCapacity; ++i) ReleaseRecord(g_TextureGroups[i]);
    FreeAndClear(g_TextureGroups);
    FreeAndClear(s_freeList);
    g_TextureGroups = nullptr;
    s_freeList = nullptr;
    g_TextureGroupCapacity = g_TextureGroupUsed = 0;
}

// Starts from an empty table and leaves it empty on failure, with the reason in why. All offsets
// in the chunk count from the start of the file, not from the body.
bool TGIN_Load(const uint8_t* file, uint32_t fileSize, uint32_t body, uint32_t length, char* why, uint32_t whySize)
{
    TextureGroup_FreeAll();
    TginReader rd{file, fileSize, why, whySize};
    // The format takes two numbers; %.0u prints nothing for the 0 passed as the second.
    if (length < 8 || !rd.In(body, length)) return rd.Fail("the body of %u bytes is shorter than its header%.0u", length, 0);
    if (int32_t(Rd32(file + body)) > 1) return true;   // a later layout: no groups
    const uint32_t n = Rd32(file + body + 4);
    // The length check above keeps length - 8 from wrapping. A body of 20 bytes has room for 3
    // offsets, 12 bytes; a count of 4 is refused.
    if (uint64_t(n) * 4 > length - 8) return rd.Fail("the %u group offsets do not fit in the body of %u bytes", n, length);
    if (n == 0) return true;
    g_TextureGroups = static_cast<TextureGroup*>(QV_ALLOC(sizeof(TextureGroup) * uint64_t(n)));
    s_freeList = static_cast<int32_t*>(QV_ALLOC(sizeof(int32_t) * uint64_t(n)));
    // Every record counts as used, so the first TextureGroup_Add after a load grows the table.
    g_TextureGroupCapacity = g_TextureGroupUsed = int32_t(n);
    for (uint32_t i = 0; i < n; ++i) {
        s_freeList[i] = int32_t(i);
        const uint32_t at = Rd32(file + body + 8 + 4ull * i);
        // 32 bytes cover the eight 32-bit fields read below: three texts, the load type and four
        // lists.
        if (at == 0 || !rd.In(at, 32)) {
            TextureGroup_FreeAll();
            return rd.Fail("texture group %u lies at offset %u outside the file", i, at);
        }
        const uint8_t* r = file + at;
        TextureGroup& g = g_TextureGroups[i];
        g.loadType = int32_t(Rd32(r + 12));
        // Evaluation stops at the first field that fails, so why keeps that field's message.
        const bool ok = rd.Text(i, Rd32(r), &g.name) && rd.Text(i, Rd32(r + 4), &g.directory) &&
                        rd.Text(i, Rd32(r + 8), &g.extension) &&
                        rd.List(i, Rd32(r + 16), &g.textureCount, &g.textures) &&
                        rd.List(i, Rd32(r + 20), &g.spriteCount, &g.sprites) &&
                        rd.List(i, Rd32(r + 24), &g.fontCount, &g.fonts) &&
                        rd.List(i, Rd32(r + 28), &g.tilesetCount, &g.tilesets);
        g.inUse = 1;
        g.gameData = 1;
        g.loaded = g.loadType == TEXGROUP_DEFAULT;
        if (!ok) {
            TextureGroup_FreeAll();
            return false;
        }
    }
    return true;
}

// Rewrites the lists in place, so a second call would take texture ids for page numbers. On
// failure the entries already handled stay rewritten.
bool TextureGroup_BindPages(const int32_t* pageTextures, int32_t pageCount, char* why, uint32_t whySize)
{
    for (int32_t gi = 0; gi < g_TextureGroupCapacity; ++gi) {
        TextureGroup& g = g_TextureGroups[gi];
        // Groups added at run time are skipped, since only game file lists hold page numbers.
        if (!g.inUse || !g.gameData) continue;
        const bool internal = g.name && strncmp(g.name, kInternalGroupPrefix, strlen(kInternalGroupPrefix)) == 0;
        for (int32_t i = 0; i < g.textureCount; ++i) {
            const int32_t page = g.textures[i];
            if (page < 0 || page >= pageCount) {
                snprintf(why, whySize, "texture group %d lists the page %d of %d", gi, page, pageCount);
                return false;
            }
            const int32_t id = pageTextures[page];
            g.textures[i] = id;
            if (TextureEntry* e = GR_Texture_Entry(id)) {
                // If several groups list the same page, the last one owns the entry.
                e->group = gi;
                e->internal = internal;
            }
        }
    }
    return true;
}

// Returns a record that is zero except for inUse and stores its index; the caller fills in the
// rest.
TextureGroup* TextureGroup_Add(int32_t* index)
{
    // Also covers the empty table: capacity 0 grows to 5, and the free list gets 0 to 4.
    if (g_TextureGroupUsed == g_TextureGroupCapacity) {
        const int32_t grown = g_TextureGroupCapacity + 5;
        g_TextureGroups = static_cast<TextureGroup*>(
            QV_REALLOC(g_TextureGroups, sizeof(TextureGroup) * uint64_t(grown)));
        s_freeList = static_cast<int32_t*>(QV_REALLOC(s_freeList, sizeof(int32_t) * uint64_t(grown)));
        for (int32_t p = g_TextureGroupCapacity; p < grown; ++p) {
            memset(&g_TextureGroups[p], 0, sizeof(TextureGroup));
            s_freeList[p] = p;
        }
        g_TextureGroupCapacity = grown;
    }
    int32_t at = s_freeList[g_TextureGroupUsed];
    if (g_TextureGroups[at].inUse) {
        // Two groups sharing a record would free each other's pages: take
        // a free record instead.
        QV_DEBUG_LOG("Trying to reuse texture group ID %d which is still in use!\n", at);
        for (int32_t i = 0; i < g_TextureGroupCapacity; ++i)
            if (!g_TextureGroups[i].inUse) {
                at = i;
                break;
            }
        if (g_TextureGroups[at].inUse) {
            // Every record is in use although the count said otherwise:
            // correct the count and grow.
            g_TextureGroupUsed = g_TextureGroupCapacity;
            // The second call finds the count equal to the capacity and grows, so it gets a fresh
            // zeroed record and the recursion ends.
            return TextureGroup_Add(index);
        }
        // Keep the free list a permutation: swap the taken index in.
        for (int32_t p = g_TextureGroupUsed; p < g_TextureGroupCapacity; ++p)
            if (s_freeList[p] == at) {
                // With list 0, 1, 2, 3, 4, two used and record 2 unexpectedly taken, record 3 is
                // chosen: position 3 receives 2 and position 2 receives 3.
                s_freeList[p] = s_freeList[g_TextureGroupUsed];
                break;
            }
        s_freeList[g_TextureGroupUsed] = at;
    }
    ++g_TextureGroupUsed;
    TextureGroup& g = g_TextureGroups[at];
    // Zeroes the whole record, so inUse has to be set afterwards.
    ReleaseRecord(g);
    g.inUse = 1;
    *index = at;
    return &g;
}

bool TextureGroup_Delete(int32_t index)
{
    TextureGroup* g = TextureGroup_Get(index);
    // Groups of the game file stay for the whole run, whatever load type the
    // file gave them: their lists point into the file image.
    if (!g || g->gameData || g->loadType != TEXGROUP_RUNTIME) return false;
    // Pending loads are cancelled first, while the group's record and textures still exist.
    if (g_TextureLoadManager) g_TextureLoadManager->CancelGroup(index);
    GR_D3D_FlushBatch();
    for (int32_t i = 0; i < g->textureCount; ++i) {
        const int32_t tex = g->textures[i];
        const TextureEntry* e = GR_Texture_Entry(tex);
        if (e && e->inUse) GR_Texture_Free(tex);
        // The buffer stays its owner's; the group only drops its reference,
        // and only while the table still holds that buffer (a game change
        // deletes every buffer, held or not).
        if (g->buffers && g->buffers[i]) {
            IBuffer* b = g->buffers[i];
            g->buffers[i] = nullptr;
            BufferTable_Lock();
            bool live = false;
            // Compares addresses only; b is not dereferenced until the table is known to hold it.
            for (int32_t k = 0; k < g_BufferTable.count && !live; ++k) live = Buffer_Get(k) == b;
            if (live) {
                if (b->refCount <= 0) QV_DEBUG_LOG("Decrementing buffer ref count to less than zero\n");
                else --b->refCount;
            }
            BufferTable_Unlock();
        }
        if (g->fileNames && g->fileNames[i]) {
            MemoryManager::Free(g->fileNames[i]);
            g->fileNames[i] = nullptr;
        }
    }
    TextureGroup_UpdateStatus(index);
    if (g_TextureLoadManager) g_TextureLoadManager->Lock();
    --g_TextureGroupUsed;
    // The freed index goes to the position the next TextureGroup_Add reads, so it is the first to
    // be reused.
    s_freeList[g_TextureGroupUsed] = index;
    for (int32_t i = 0; i < g->spriteCount; ++i)
        if (g_TextureGroupAssetDeleters.sprite) g_TextureGroupAssetDeleters.sprite(g->sprites[i]);
    for (int32_t i = 0; i < g->fontCount; ++i)
        if (g_TextureGroupAssetDeleters.font) g_TextureGroupAssetDeleters.font(g->fonts[i]);
    for (int32_t i = 0; i < g->tilesetCount; ++i)
        if (g_TextureGroupAssetDeleters.tileset) g_TextureGroupAssetDeleters.tileset(g->tilesets[i]);
    // Comes after the hooks, which still read the asset lists freed here.
    ReleaseRecord(*g);
    if (g_TextureLoadManager) g_TextureLoadManager->Unlock();
    return true;
}

// Scans groups in index order, so the lowest index wins if several list the texture. Game file
// groups match by id only once TextureGroup_BindPages has run.
TextureGroup* TextureGroup_FindByTexture(int32_t textureId)
{
    for (int32_t gi = 0; gi < g_TextureGroupCapacity; ++gi) {
        TextureGroup& g = g_TextureGroups[gi];
        if (!g.inUse) continue;
        for (int32_t i = 0; i < g.textureCount; ++i)
            if (g.textures[i] == textureId) return &g;
    }
    return nullptr;
}

void TextureGroup_UpdateStatus(int32_t index)
{
    TextureGroup* g = TextureGroup_Get(index);
    if (!g) return;
    // Starts from the best state and lets the textures lower it, so a group without textures
    // counts as loaded and fetched.
    g->loaded = g->fetched = 1;
    g->failed = 0;
    for (int32_t i = 0; i < g->textureCount; ++i) {
        const TextureEntry* e = GR_Texture_Entry(g->textures[i]);
        if (!e || !e->inUse) {
            g->loaded = g->fetched = 0;
            return;
        }
        if (e->loadError != 0) g->failed = 1;
        // One such texture settles the result, and the entries after it are not checked for load
        // errors.
        if (!e->record || e->borrowed) {
            g->loaded = g->fetched = 0;
            return;
        }
        // A texture that is loaded but not resident clears fetched only, and the scan goes on.
        if (!(e->record->flags & kTexResident)) g->fetched = 0;
    }
}
