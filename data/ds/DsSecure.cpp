/*
 * Writes maps in a form that loads only where the same key can be derived again, and reads them
 * back. Saving runs MapJsonText and ProtectedBytes and hands the bytes to a file or a buffer;
 * loading gathers the bytes and gives them to LoadProtected, which checks the key before it
 * decodes anything. DsMap_SecureKey computes the key afresh from MachineId for each save and load,
 * so a changed identifier makes older saves load as index -1. The file functions also need
 * g_DsSecureResolvePath installed, while the buffer functions work without it.
 */
#include "data/ds/DsSecure.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "data/BufferTable.h"
#include "data/IBuffer.h"
#include "data/ds/DsJson.h"
#include "data/ds/DsMap.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

bool (*g_DsSecureResolvePath)(const char* name, std::string* out) = nullptr;
const char* g_DsMachineIdFiles[2] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

namespace {

// Mixing constants of the key; saving and loading only need the same ones.
constexpr int32_t kPosition = 7;
// The parity of the insertion point selects between these two in DsMap_SecureKey. Changing either
// one, or kPosition, changes the keys and so shuts out existing saves.
constexpr uint8_t kEvenMix = 0x5A;
constexpr uint8_t kOddMix = 0xC3;
const char kFallbackId[] = "QV-NO-MACHINE-IDENTIFIER";

// SHA-1 over a complete byte vector: Of pads a copy of the data and feeds it to Block in 64-byte
// pieces, with h carrying the state from one block to the next.
struct Sha1 {
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

    static uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

    // Reads exactly 64 bytes, as big-endian words whatever the host's byte order. The sums rely on
    // uint32_t wrapping modulo 2^32.
    void Block(const uint8_t* p)
    {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
        for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999u;
            else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1u;
            else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
            else f = b ^ c ^ d, k = 0xCA62C1D6u;
            const uint32_t t = Rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = Rol(b, 30);
            b = a;
            a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }

    static Sha1 Of(const std::vector<uint8_t>& data)
    {
        Sha1 s;
        std::vector<uint8_t> m = data;
        const uint64_t bits = uint64_t(data.size()) * 8;
        // The padding leaves room for the 8-byte bit length at the end of a block. 55 data bytes
        // plus the marker make 56, so one block is enough; 56 data bytes make 57, which are filled
        // up to 120 and end as two blocks.
        m.push_back(0x80);
        while (m.size() % 64 != 56) m.push_back(0);
        for (int i = 7; i >= 0; --i) m.push_back(uint8_t(bits >> (8 * i)));
        for (size_t i = 0; i < m.size(); i += 64) s.Block(&m[i]);
        return s;
    }
};

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const uint8_t* p, size_t n)
{
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        // Missing bytes of the last group count as zero, and the two tests below replace their
        // digits with '='. The single byte 0x41 gives the digits 16 and 16, hence "QQ==".
        const uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kBase64[v & 63] : '=';
    }
    return out;
}

std::string Base64Decode(const char* text, size_t n)
{
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        // strchr also finds the terminator of kBase64, so a zero byte must be kept away from it or
        // it would decode as digit 64.
        const char* at = text[i] != 0 ? strchr(kBase64, text[i]) : nullptr;
        // Padding or a zero byte ends the text; other characters outside the alphabet, such as
        // line breaks, are skipped.
        if (at == nullptr) {
            if (text[i] == '=' || text[i] == 0) break;
            continue;
        }
        acc = (acc << 6) | uint32_t(at - kBase64);
        bits += 6;
        // At most one byte is ready per digit, since no more than 6 bits are left over from the
        // digit before. Bits still waiting at the end are padding and are dropped. Old bits
        // shifted out of the top of acc have already been written.
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Takes the first line of the first file that yields text once line ends and trailing spaces are
// cut; missing, unreadable and blank files fall through to the next. The result is not empty,
// which DsMap_SecureKey needs because it divides by the length.
std::string MachineId()
{
    for (const char* path : g_DsMachineIdFiles) {
        if (path == nullptr) continue;
        FILE* f = fopen(path, "rb");
        if (f == nullptr) continue;
        char line[256] = {};
        const bool got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        std::string id = got ? line : "";
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
        if (!id.empty()) return id;
    }
    return kFallbackId;
}

std::string MapJsonText(int32_t index)
{
    DsLockGuard lock;
    if (DsMap_Get(index) == nullptr) return "{ }";
    json_object* j = JSON_FromDsMap(index);
    const char* t = json_object_to_json_string(j);
    // The text belongs to the JSON object, so it has to be copied before json_object_put releases
    // that object.
    std::string text = t != nullptr ? t : "{ }";
    json_object_put(j);
    return text;
}

// The key followed by the base64 text of the JSON text and its zero byte.
std::string ProtectedBytes(int32_t index)
{
    const std::string json = MapJsonText(index);
    return DsMap_SecureKey() + Base64Encode(reinterpret_cast<const uint8_t*>(json.c_str()), json.size() + 1);
}

// The map of a protected form, or -1.
int32_t LoadProtected(const std::string& bytes)
{
    // The length test comes first because the base64 text starts at offset 80.
    if (bytes.size() < 80 || !DsMap_SecureKeyMatches(bytes.c_str())) return -1;
    const std::string json = Base64Decode(bytes.c_str() + 80, bytes.size() - 80);
    // The decoded bytes end with the text's zero byte; c_str() ends it anyway.
    return JSON_TextToDsMap(json.c_str());
}

void SetMapResult(RValue& result, int32_t index)
{
    RValue_Free(&result);
    RValue_SetRef(&result, REFTAG_DS_MAP, index);
}

void F_SecureSave(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The result is set before the handle and path checks, so each early return leaves a plain 0.
    RValue_Free(&result);
    RValue_SetReal(&result, 0.0);
    if (DS_CheckHandleArg(argc, args, 0, DS_TYPE_MAP) == nullptr) return;
    const int32_t index = DS_HandleIndex(argc, args, 0, DS_TYPE_MAP);
    const char* name = Arg_GetString(argc, args, 1);
    std::string path;
    if (name == nullptr || g_DsSecureResolvePath == nullptr || !g_DsSecureResolvePath(name, &path)) return;
    const std::string bytes = ProtectedBytes(index);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

void F_SecureSaveBuffer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_Free(&result);
    RValue_SetReal(&result, 0.0);
    if (DS_CheckHandleArg(argc, args, 0, DS_TYPE_MAP) == nullptr) return;
    const int32_t index = DS_HandleIndex(argc, args, 0, DS_TYPE_MAP);
    const int32_t buffer = Arg_GetInt32(argc, args, 1);
    const std::string bytes = ProtectedBytes(index);
    IBuffer* b = Buffer_Get(buffer);
    if (b == nullptr) {
        VM_Error("Illegal Buffer Index %d", buffer);
        RValue_SetReal(&result, -1.0);
        return;
    }
    // 0 means that every byte was written, -1 that the buffer took fewer.
    RValue_SetReal(&result, b->WriteBytes(bytes.data(), 1, int64_t(bytes.size())) == int64_t(bytes.size()) ? 0.0 : -1.0);
}

void F_SecureLoad(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Index -1 is stored up front, so a refused name or an unopened file still returns a map
    // reference, one that names no map.
    SetMapResult(result, -1);
    const char* name = Arg_GetString(argc, args, 0);
    std::string path;
    if (name == nullptr || g_DsSecureResolvePath == nullptr || !g_DsSecureResolvePath(name, &path)) return;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return;
    std::string bytes;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    fclose(f);
    SetMapResult(result, LoadProtected(bytes));
}

void F_SecureLoadBuffer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetMapResult(result, -1);
    IBuffer* b = Buffer_Get(Arg_GetRef(argc, args, 0, REFTAG_BUFFER, true));
    if (b == nullptr) return;
    // Everything from the buffer's current position to its end is taken as one saved map, so the
    // position must stand at the first character of the key.
    const int64_t remaining = b->BytesRemaining();
    if (remaining < 80) return;
    std::string bytes(size_t(remaining), '\0');
    if (!b->ReadBytes(bytes.data(), bytes.size())) return;
    SetMapResult(result, LoadProtected(bytes));
}

} // namespace

// Builds a text from the identifier with three characters inserted, hashes that text and the three
// characters separately, and interleaves the two digests word by word: 5 pairs of 8 hex digits
// make 80. For the identifier "abcdefghij", L is 10 and p is 7; 'h' is 104, so at is 4; 'e' is
// 0x65, and 0x65 ^ 0x5A is 63, so D is "063" and T is "abcd063efghij".
std::string DsMap_SecureKey()
{
    const std::string id = MachineId();
    const int32_t L = int32_t(id.size());
    // The remainder keeps the position inside identifiers shorter than 8 characters: length 5
    // gives position 2.
    const int32_t p = kPosition % L;
    // The byte is read as signed on purpose of a fixed result: plain char differs in sign between
    // platforms, and the key would differ with it.
    const int32_t c = int32_t(int8_t(id[size_t(p)])) % L;
    // A negative remainder keeps its sign; the insertion point is taken
    // inside the text.
    const int32_t at = c < 0 ? c + L : c;
    const int32_t d = int32_t(int8_t(id[size_t(at)])) ^ ((at % 2) == 0 ? kEvenMix : kOddMix);
    char digits[16];
    snprintf(digits, sizeof digits, "%03d", d);
    // A byte above 0x7F makes d negative, and its text can then be four characters long; only the
    // first three are kept, so -103 becomes "-10".
    const std::string D = std::string(digits).substr(0, 3);
    const std::string T = id.substr(0, size_t(at)) + D + id.substr(size_t(at));
    std::vector<uint8_t> t(T.begin(), T.end()), dd(D.begin(), D.end());
    // Both hashes include a terminating zero byte; without it the digests, and so the key, would
    // be different.
    t.push_back(0);
    dd.push_back(0);
    const Sha1 h1 = Sha1::Of(t), h2 = Sha1::Of(dd);
    std::string key;
    char word[16];
    for (int i = 0; i < 5; ++i) {
        snprintf(word, sizeof word, "%08x", h1.h[i]);
        key += word;
        snprintf(word, sizeof word, "%08x", h2.h[i]);
        key += word;
    }
    return key;
}

// Compares the text with a freshly computed key in 8-character halves, and letter case counts. A
// zero-terminated text shorter than 80 characters is allowed: its terminator differs from the
// key's digit there, so the comparison stops without reading on.
bool DsMap_SecureKeyMatches(const char* text)
{
    if (text == nullptr) return false;
    const std::string key = DsMap_SecureKey();
    for (int i = 0; i < 5; ++i)
        if (strncmp(text + 16 * i, key.c_str() + 16 * i, 8) != 0 || strncmp(text + 16 * i + 8, key.c_str() + 16 * i + 8, 8) != 0)
            return false;
    return true;
}

void DsSecure_RegisterBuiltins()
{
    Function_Add("ds_map_secure_save", F_SecureSave, 2);
    Function_Add("ds_map_secure_load", F_SecureLoad, 1);
    Function_Add("ds_map_secure_load_buffer", F_SecureLoadBuffer, 1);
    Function_Add("ds_map_secure_save_buffer", F_SecureSaveBuffer, 2);
}
