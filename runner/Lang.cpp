/*
 * Turns the body of a LANG chunk into the pointer tables of g_Languages. A load first drops the
 * old tables, checks that all records fit, then allocates and resolves each text reference; a bad
 * reference frees everything again. Only the pointer arrays are owned here, so the game-data image
 * must outlive them.
 */
#include "runner/Lang.h"

#include "Platform/MemoryManager.h"
#include "gamedata/GameData.h"
#include "runner/LoadGameData.h"

LanguageTables g_Languages;

void LANG_Free()
{
    if (g_Languages.languages != nullptr) {
        for (int32_t i = 0; i < g_Languages.languageCount; ++i)
            QV_FREE(g_Languages.languages[i].texts);
        QV_FREE(g_Languages.languages);
    }
    QV_FREE(g_Languages.keys);
    // Clearing the pointers and counts keeps a second call from freeing the same arrays again.
    g_Languages = LanguageTables{};
}

bool LANG_Load(const ChunkView& v)
{
    LANG_Free();
    int32_t languages = 0, keys = 0;
    if (!v.I32(4, &languages) || !v.I32(8, &keys)) {
        Loader_ChunkError(v.Chunk(), "a body of %u bytes is too short for the counts", v.Length());
        return false;
    }
    // Ruling out negative counts here is what makes the unsigned casts below valid.
    if (languages <= 0 || keys <= 0) return true;

    // Every record must fit before anything is allocated: the counts come
    // from the file and would otherwise size the allocations.
    const uint64_t recordWords = uint64_t(keys) + 2;
    // With 3 keys and 2 languages, the key references fill bytes 12 to 23 and two records of 5
    // words follow, ending at byte 64.
    if (!v.Has(12, uint64_t(keys) * 4) || !v.Has(12 + uint64_t(keys) * 4, uint64_t(languages) * recordWords * 4)) {
        Loader_ChunkError(v.Chunk(), "%d languages of %d keys do not fit in a body of %u bytes", languages, keys,
                          v.Length());
        return false;
    }

    LanguageTables t;
    t.languageCount = languages;
    t.keyCount = keys;
    t.keys = static_cast<const char**>(QV_ALLOC(sizeof(const char*) * size_t(keys)));
    t.languages = static_cast<LanguageEntry*>(QV_ALLOC(sizeof(LanguageEntry) * size_t(languages)));
    g_Languages = t; // from here LANG_Free releases what is filled so far

    for (int32_t k = 0; k < keys; ++k)
        if (!v.Text(12 + uint64_t(k) * 4, &t.keys[k])) {
            Loader_ChunkError(v.Chunk(), "the name of key %d lies outside the file", k);
            LANG_Free();
            return false;
        }
    const uint64_t base = 12 + uint64_t(keys) * 4;
    for (int32_t i = 0; i < languages; ++i) {
        const uint64_t rec = base + uint64_t(i) * recordWords * 4;
        LanguageEntry& e = t.languages[i];
        e.texts = static_cast<const char**>(QV_ALLOC(sizeof(const char*) * size_t(keys)));
        bool ok = v.Text(rec, &e.firstName) && v.Text(rec + 4, &e.secondName);
        // Two name words precede the texts: with 3 keys, language 1 starts at 44 and its last text
        // reference is at 60.
        for (int32_t k = 0; ok && k < keys; ++k)
            ok = v.Text(rec + 8 + uint64_t(k) * 4, &e.texts[k]);
        if (!ok) {
            Loader_ChunkError(v.Chunk(), "a text of language %d lies outside the file", i);
            LANG_Free();
            return false;
        }
    }
    return true;
}

bool LANG_LoadKept()
{
    const KeptChunk* kept = GameData_FindKept(ChunkTag("LANG"));
    if (kept == nullptr) return true;
    GameChunk chunk;
    chunk.tag = kept->tag;
    // A kept chunk holds a pointer, but a GameChunk wants an offset from the image base, so the
    // image it was kept from must still be open.
    chunk.body = uint32_t(kept->body - g_GameData.Base());
    chunk.length = kept->length;
    return LANG_Load(ChunkView(g_GameData, chunk));
}
