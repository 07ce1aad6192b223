/*
 * Turns containers into hexadecimal text and back. On the way out, WriteText appends a type id,
 * the counts and the values to a ByteStream, whose bytes then become hex digits. On the way in,
 * ReadText decodes the digits, derives a record version from the id, checks the counts against the
 * bytes left and fills the container. Values are recursive records, since arrays may hold arrays.
 * Writer and reader must agree byte for byte, as a record carries no overall size to recover by.
 * The script builtins wrap both directions and hold the data-structure lock for maps.
 */
#include "data/ds/DsText.h"

#include <cstring>

#include "data/ds/DsGrid.h"
#include "data/ds/DsList.h"
#include "data/ds/DsMap.h"
#include "data/ds/DsSequential.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/RefArray.h"

namespace {

// Arrays nest no deeper than this in a text, either way: deeper levels are
// written and read as undefined.
constexpr int32_t kMaxDepth = 256;

// Accepts both letter cases, so lower-case text reads the same as the upper case that ToHexText
// writes. The terminating zero gives -1 like any other non-digit, which is what ends the loop in
// FromHexText.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

void ByteStream::WriteLittle(uint64_t v, int n)
{
    // The buffer limits n to 8. Example: the id 303 is 0x12F, so its 4 bytes go out as 2F 01 00 00
    // and appear in the text as "2F010000".
    uint8_t b[8];
    for (int i = 0; i < n; ++i) b[i] = uint8_t(v >> (8 * i));
    Write(b, size_t(n));
}

void ByteStream::Write(const void* data, size_t n)
{
    if (n == 0 || data == nullptr) return;
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
    // Kept at the end after each append, because ToHexText emits only the bytes before position.
    position = bytes.size();
}

// A short record at the end reads its missing bytes as zero.
uint64_t ByteStream::ReadLittle(int n)
{
    // At the end nothing moves. Otherwise position advances by the full n even for a short record,
    // so it can pass the end; Remaining then reports 0 instead of wrapping around.
    if (position >= bytes.size()) return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        if (position + size_t(i) < bytes.size()) v |= uint64_t(bytes[position + size_t(i)]) << (8 * i);
    position += size_t(n);
    return v;
}

double ByteStream::ReadReal()
{
    // The eight bytes are the bit pattern of the double, so they are copied rather than converted:
    // the integer 0x3FF0000000000000 becomes 1.0.
    const int64_t bits = ReadInt64();
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

bool ByteStream::ReadString(std::string* out)
{
    out->clear();
    const int32_t n = ReadInt32();
    if (n == 0 || n == -1) return false;
    // A length the data cannot hold copies only what remains.
    const size_t take = n < 0 ? 0 : (size_t(n) < Remaining() ? size_t(n) : Remaining());
    // A negative length other than -1 arrives here with take at 0, giving an empty string and a
    // true result.
    out->assign(reinterpret_cast<const char*>(bytes.data() + position), take);
    position += take;
    // The position has already moved past all the bytes taken, so cutting the string at its first
    // zero byte does not shift the next record.
    const size_t zero = out->find('\0');
    if (zero != std::string::npos) out->resize(zero);
    return true;
}

std::string ByteStream::ToHexText() const
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    // Two digits per byte, high half first. The length comes from position, not from bytes.size().
    s.resize(position * 2);
    for (size_t i = 0; i < position; ++i) {
        s[2 * i] = kDigits[bytes[i] >> 4];
        s[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return s;
}

void ByteStream::FromHexText(const char* text)
{
    bytes.clear();
    position = 0;
    if (text == nullptr) return;
    // p[1] is looked at only once p[0] has proved to be a digit, so the loop does not run past the
    // terminator. A lone last digit is dropped: "2F0" gives the single byte 0x2F.
    for (const char* p = text;; p += 2) {
        const int hi = HexDigit(p[0]);
        if (hi < 0) break;
        const int lo = HexDigit(p[1]);
        if (lo < 0) break;
        bytes.push_back(uint8_t(hi * 16 + lo));
    }
}

// ---------------------------------------------------------------------------
// Values

namespace {

// path holds the arrays being written at this moment, outermost first; each is pushed before its
// elements and popped after them. An array that merely appears twice side by side is therefore
// written twice in full, and only one that contains itself counts as a cycle.
void WriteValue(ByteStream& s, const RValue* v, std::vector<const RefArray*>& path)
{
    uint32_t kind = v->kind & KIND_MASK;
    if (kind == VALUE_ARRAY && v->arr != nullptr) {
        bool cycle = path.size() >= size_t(kMaxDepth);
        for (const RefArray* a : path) cycle = cycle || a == v->arr;
        if (cycle) {
            Debug_Printf("ds write: an array nested in itself (or too deep) is written as undefined\n");
            // The kind word alone is a complete undefined record, so whatever follows stays
            // aligned for the reader.
            s.WriteInt32(VALUE_UNDEFINED);
            return;
        }
    }
    s.WriteInt32(int32_t(kind));
    switch (kind) {
    case VALUE_REAL:
    // The raw 64 bits are stored, so a real comes back bit for bit instead of passing through
    // decimal text.
    case VALUE_BOOL: s.WriteInt64(v->v64); break;
    case VALUE_STRING: {
        const char* t = RValue_StringText(v);
        const size_t n = t != nullptr ? strlen(t) : 0;
        s.WriteInt32(int32_t(n));
        s.Write(t, n);
        break;
    }
    case VALUE_ARRAY: {
        const RefArray* a = v->arr;
        // A null array is written with count 0 and so reads back as an empty array.
        const int32_t n = a != nullptr ? a->length : 0;
        s.WriteInt32(n);
        if (a == nullptr) break;
        path.push_back(a);
        // The length is read each time: elements cannot change it here, but
        // the record stays consistent with what was counted.
        for (int32_t i = 0; i < n; ++i) WriteValue(s, &a->elements[i], path);
        path.pop_back();
        break;
    }
    case VALUE_PTR:
    case VALUE_INT64:
    case VALUE_REF: s.WriteInt64(v->v64); break;
    case VALUE_UNDEFINED: break;
    case VALUE_INT32: s.WriteInt32(v->v32); break;
    // The kind word is already out and no payload follows. ReadInto handles an unknown kind the
    // same way for the version written here, so later values still line up.
    default: Debug_Printf("Attempting to WriteValue for unsupported type %d\n", int32_t(v->kind)); break;
    }
}

// Makes a fresh array value whose n elements all start as real 0, so elements that are never read
// still hold a defined value. If Resize fails the value is returned as it stands, which is why
// FillArray also bounds its loop by the array's own length.
RValue NewArray(int32_t n)
{
    RValue v;
    RValue_SetUndefined(&v);
    RefArray* a = Array_MakeFresh(&v, nullptr);
    if (a != nullptr && n > 0) {
        if (!a->Resize(n)) return v;
        for (int32_t i = 0; i < n; ++i) RValue_SetReal(&a->elements[i], 0.0);
    }
    return v;
}

void ReadInto(RValue* out, ByteStream& s, int32_t version, int32_t depth);

// Fills the n elements of a new array value with records read from s.
void FillArray(RValue* arr, int32_t n, ByteStream& s, int32_t version, int32_t depth)
{
    RefArray* a = arr->arr;
    if (a == nullptr) return;
    // Names this array's holder as the owner for the writes below. The loop has no early exit, so
    // the push is matched by the pop; a return added inside it would have to pop first.
    GC_PushWriteOwner(RefArray_HolderObject(a));
    for (int32_t i = 0; i < n && i < a->length; ++i) {
        RValue e;
        // ReadInto begins by releasing its output, so the element must be a valid value before the
        // call.
        RValue_SetUndefined(&e);
        ReadInto(&e, s, version, depth + 1);
        RValue_Copy(&a->elements[i], &e);
        RValue_Free(&e);
    }
    GC_PopWriteOwner();
}

// Reads one record by the layout of its version. Version 1 is a fixed form that yields a string,
// version 2 stores arrays as rows, and versions 3 and 0 share their scalar payloads but differ in
// arrays. Out must be initialised, since its old content is released first; it stays undefined if
// the record cannot be used.
void ReadInto(RValue* out, ByteStream& s, int32_t version, int32_t depth)
{
    RValue_Free(out);
    RValue_SetUndefined(out);
    const uint32_t k = uint32_t(s.ReadInt32());
    // WriteValue opens an array only with at most 255 others around it, so the elements of a text
    // it wrote are read at depth 256 at most and do not stop here.
    if (depth > kMaxDepth) return;
    std::string text;
    if (version == 1) {
        // The kind word and these eight bytes are read only to get past them: a version 1 value
        // becomes a string whatever its kind.
        s.ReadInt64();
        if (s.ReadString(&text)) RValue_SetString(out, text.c_str());
        else RValue_SetString(out, nullptr);
        return;
    }
    if (version == 2) {
        switch (k) {
        case VALUE_REAL: RValue_SetReal(out, s.ReadReal()); return;
        case VALUE_STRING:
            if (s.ReadString(&text)) RValue_SetString(out, text.c_str());
            else RValue_SetString(out, nullptr);
            return;
        case VALUE_ARRAY: {
            // The inner read runs before the check, so the bytes left are measured after the count
            // itself. A row needs at least its own 4-byte count: with 10 bytes left, 2 rows pass
            // and 3 are refused.
            const int32_t rows = DsText_CheckedCount(s, s.ReadInt32(), 4);
            *out = NewArray(rows < 0 ? 0 : rows);
            if (out->arr == nullptr) return;
            GC_PushWriteOwner(RefArray_HolderObject(out->arr));
            for (int32_t r = 0; r < rows; ++r) {
                const int32_t n = DsText_CheckedCount(s, s.ReadInt32(), 4);
                RValue row = NewArray(n < 0 ? 0 : n);
                // Rows become arrays of their own inside the outer one, so one version 2 array
                // record uses two levels of depth: its elements are read at depth + 2.
                FillArray(&row, n, s, 2, depth + 1);
                RValue_Copy(&out->arr->elements[r], &row);
                RValue_Free(&row);
            }
            GC_PopWriteOwner();
            return;
        }
        case VALUE_PTR:
        case VALUE_INT32:
        case VALUE_INT64:
        case VALUE_BOOL:
        case VALUE_REF:
            // In version 2 these kinds have no payload, so the result is a zero of the stored kind
            // and no further bytes are consumed.
            out->v64 = 0;
            out->kind = k;
            return;
        default: return;
        }
    }
    switch (k) {
    case VALUE_REAL:
    case VALUE_BOOL:
    case VALUE_PTR:
    case VALUE_INT64:
    case VALUE_REF:
        out->v64 = s.ReadInt64();
        out->kind = k;
        return;
    case VALUE_INT32:
        // Clears the whole payload first, so that no old bits remain beside the 32 that are set
        // next.
        out->v64 = 0;
        out->v32 = s.ReadInt32();
        out->kind = k;
        return;
    case VALUE_UNDEFINED: return;
    case VALUE_STRING:
        // The return value is not needed: for length 0 or -1 text is empty, and the result is an
        // empty string.
        s.ReadString(&text);
        RValue_SetString(out, text.c_str());
        return;
    case VALUE_ARRAY: {
        const int32_t n = DsText_CheckedCount(s, s.ReadInt32(), 4);
        if (n < 0) return;
        // Version 3 counts rows first. A single row is flattened: row count 1 followed by element
        // count 3 gives a plain array of 3 elements, while row count 2 gives an array holding two
        // row arrays.
        if (version == 3 && n == 1) {
            const int32_t m = DsText_CheckedCount(s, s.ReadInt32(), 4);
            *out = NewArray(m < 0 ? 0 : m);
            FillArray(out, m, s, version, depth);
            return;
        }
        *out = NewArray(n);
        if (version == 3) {
            if (out->arr == nullptr) return;
            GC_PushWriteOwner(RefArray_HolderObject(out->arr));
            for (int32_t r = 0; r < n; ++r) {
                const int32_t m = DsText_CheckedCount(s, s.ReadInt32(), 4);
                RValue row = NewArray(m < 0 ? 0 : m);
                FillArray(&row, m, s, version, depth + 1);
                RValue_Copy(&out->arr->elements[r], &row);
                RValue_Free(&row);
            }
            GC_PopWriteOwner();
            return;
        }
        // Version 0 has no row level: the elements follow the count directly, and a nested array
        // is simply another element record.
        FillArray(out, n, s, version, depth);
        return;
    }
    default: Debug_Printf("Attempting to ReadValue for unsupported type %d\n", int32_t(k)); return;
    }
}

} // namespace

void DsText_WriteValue(ByteStream& s, const RValue* v)
{
    // Each value starts with an empty path, so an array shared by two slots of a container is
    // written in full for both.
    std::vector<const RefArray*> path;
    WriteValue(s, v, path);
}

void DsText_ReadValue(RValue* out, ByteStream& s, int32_t version) { ReadInto(out, s, version, 0); }

int32_t DsText_Version(int32_t id, int32_t base, bool legacy)
{
    if (id < base + 1 || id > base + 3) return -1;
    if (legacy) return 1;
    // With base 300, id 301 gives version 2, 302 gives 3 and 303 gives 0, the form WriteText
    // produces. The legacy flag overrides this with 1, but only after the id has been accepted.
    return id == base + 1 ? 2 : id == base + 2 ? 3 : 0;
}

int32_t DsText_CheckedCount(const ByteStream& s, int32_t count, size_t recordBytes)
{
    if (count < 0) return -1;
    // Dividing the remaining bytes avoids the overflow that multiplying the count could cause.
    // Refusing here, before any storage is reserved, keeps a short text from asking for a huge
    // allocation.
    if (recordBytes > 0 && size_t(count) > s.Remaining() / recordBytes) return -1;
    return count;
}

// ---------------------------------------------------------------------------
// Containers

namespace {

// Moves a freshly read value into a container slot, making the proxy when
// the value needs one.
void MoveInto(DsContainer* c, RValue* slot, RValue* v)
{
    // Opened before the copy and closed when the function returns, so the slot is written entirely
    // inside the scope.
    DsWriteScope scope(c, DS_KindNeedsProxy(v->kind));
    RValue_Copy(slot, v);
    RValue_Free(v);
    // Leaves v holding nothing, which ReadSlots relies on: it never releases its local value
    // itself.
    RValue_SetUndefined(v);
}

// Reads n values into slots[0..n-1] (slots hold nothing owned).
void ReadSlots(DsContainer* c, RValue* slots, int32_t n, ByteStream& s, int32_t version)
{
    for (int32_t i = 0; i < n; ++i) {
        RValue v;
        RValue_SetUndefined(&v);
        DsText_ReadValue(&v, s, version);
        RValue_SetReal(&slots[i], 0.0);
        MoveInto(c, &slots[i], &v);
    }
}

std::string WriteText(int32_t type, DsContainer* c)
{
    ByteStream s;
    switch (type) {
    case DS_TYPE_STACK: {
        auto* st = static_cast<CDS_Stack*>(c);
        s.WriteInt32(103);
        s.WriteInt32(st->count);
        // From the bottom of the stack to the top, so ReadText can fill the slots in the same
        // order.
        for (int32_t i = 0; i < st->count; ++i) DsText_WriteValue(s, &st->slots.items[i]);
        break;
    }
    case DS_TYPE_QUEUE: {
        auto* q = static_cast<CDS_Queue*>(c);
        s.WriteInt32(203);
        // The queue is stored as its raw slots: tail, head, capacity, then every slot, live or
        // not. Saving the unused ones keeps head and tail valid as indexes when the text is read
        // back.
        s.WriteInt32(q->tail);
        s.WriteInt32(q->head);
        s.WriteInt32(q->slots.capacity);
        for (int32_t i = 0; i < q->slots.capacity; ++i) DsText_WriteValue(s, &q->slots.items[i]);
        break;
    }
    case DS_TYPE_LIST: {
        auto* l = static_cast<CDS_List*>(c);
        s.WriteInt32(303);
        s.WriteInt32(l->Length());
        for (int32_t i = 0; i < l->Length(); ++i) DsText_WriteValue(s, &l->Items()[i]);
        break;
    }
    case DS_TYPE_MAP: {
        auto* m = static_cast<CDS_Map*>(c);
        s.WriteInt32(403);
        s.WriteInt32(m->Size());
        for (const DsMapNode* n = m->First(); n != nullptr; n = m->Next(n)) {
            DsText_WriteValue(s, &n->key);
            DsText_WriteValue(s, &n->value);
        }
        break;
    }
    case DS_TYPE_PRIORITY: {
        auto* p = static_cast<CDS_Priority*>(c);
        s.WriteInt32(503);
        s.WriteInt32(p->count);
        // All priorities come before all values, not in pairs; ReadText fills the two slot arrays
        // in this same order.
        for (int32_t i = 0; i < p->count; ++i) DsText_WriteValue(s, &p->priorities.items[i]);
        for (int32_t i = 0; i < p->count; ++i) DsText_WriteValue(s, &p->values.items[i]);
        break;
    }
    case DS_TYPE_GRID: DsGrid_WriteRecord(static_cast<CDS_Grid*>(c), s); break;
    default: break;
    }
    return s.ToHexText();
}

// Oldest map form: F ':' K ':' V entries separated by ','.
void ReadOldestMap(CDS_Map* m, const char* text)
{
    // Decodes digit pairs up to ':' , ',' or the end. Where two digits do not stand together it
    // skips one character and tries again, so stray characters do not end the field.
    auto hexField = [](const char*& p, std::string* out) {
        out->clear();
        while (*p != 0 && *p != ':' && *p != ',') {
            const int hi = HexDigit(p[0]);
            const int lo = hi >= 0 ? HexDigit(p[1]) : -1;
            if (hi < 0 || lo < 0) {
                ++p;
                continue;
            }
            out->push_back(char(hi * 16 + lo));
            p += 2;
        }
    };
    auto field = [&](const char*& p, bool isString, RValue* out) {
        std::string bytes;
        hexField(p, &bytes);
        if (isString) {
            const size_t zero = bytes.find('\0');
            if (zero != std::string::npos) bytes.resize(zero);
            RValue_InitString(out, bytes.c_str());
            return;
        }
        uint64_t bits = 0;
        // Numbers in this form have their most significant byte first, the reverse of ByteStream:
        // "3FF0000000000000" puts 3F in the top byte and gives 1.0. Missing bytes count as zero,
        // and bytes beyond eight are ignored.
        for (size_t i = 0; i < 8 && i < bytes.size(); ++i) bits |= uint64_t(uint8_t(bytes[i])) << (8 * (7 - i));
        double d;
        memcpy(&d, &bits, 8);
        RValue_SetReal(out, d);
    };
    const char* p = text;
    while (*p != 0) {
        // Bit 0 marks a string key, bit 1 a string value. "3:6162:6364" has both set and gives key
        // "ab" with value "cd"; with flag 0 both fields would be read as numbers.
        const int flags = *p - '0';
        if (p[1] == 0) break;
        p += 2;
        RValue key, value;
        field(p, (flags & 1) != 0, &key);
        if (*p == ':') ++p;
        field(p, (flags & 2) != 0, &value);
        m->Append(&key, &value);
        RValue_Free(&key);
        RValue_Free(&value);
        if (*p == 0) break;
        ++p;
    }
}

bool ReadText(int32_t type, DsContainer* c, const char* text, bool legacy)
{
    if (type == DS_TYPE_MAP) {
        auto* m = static_cast<CDS_Map*>(c);
        // Maps are emptied before the text is examined, so a refused text leaves an empty map.
        // Stacks, queues, lists and priority queues are cleared only once their count is accepted,
        // and keep their content otherwise.
        m->Clear();
        if (text == nullptr || text[0] == 0 || text[1] == 0) return false;
        // A colon can never be part of a digit pair, so the second character is enough to tell the
        // oldest form from a hex record.
        if (text[1] == ':') {
            ReadOldestMap(m, text);
            return true;
        }
    }
    ByteStream s;
    s.FromHexText(text);
    if (s.bytes.size() < 4) return false;
    // Indexed by container type, in the same order as the name tables and the builtin tables in
    // DsText_Register; all of them must change together. The legacy flag has no effect on maps.
    static const int32_t kBase[] = {0, 400, 300, 100, 200, 600, 500};
    const int32_t version = DsText_Version(s.ReadInt32(), kBase[type], legacy && type != DS_TYPE_MAP);
    if (version < 0) return false;
    switch (type) {
    case DS_TYPE_STACK: {
        auto* st = static_cast<CDS_Stack*>(c);
        const int32_t n = DsText_CheckedCount(s, s.ReadInt32(), 4);
        if (n < 0) return false;
        st->Clear();
        st->slots.Reserve(n);
        ReadSlots(st, st->slots.items, n, s, version);
        // Set only after all n slots have been filled, so the count does not cover slots still
        // being read.
        st->count = n;
        return true;
    }
    case DS_TYPE_QUEUE: {
        auto* q = static_cast<CDS_Queue*>(c);
        int32_t tail = s.ReadInt32();
        int32_t head = s.ReadInt32();
        const int32_t n = DsText_CheckedCount(s, s.ReadInt32(), 4);
        if (n < 0) return false;
        q->Clear();
        q->slots.Reserve(n);
        ReadSlots(q, q->slots.items, n, s, version);
        // Only slots head..tail-1 are live: both are kept inside the slots.
        if (tail < 0) tail = 0;
        // Tail is limited to the slots first, then head to the new tail. With 5 slots, tail 9 and
        // head 7 both become 5, which is an empty queue.
        if (tail > n) tail = n;
        if (head < 0) head = 0;
        if (head > tail) head = tail;
        // Slots outside the live range were read only to keep the stream aligned; their values are
        // released and replaced by real 0.
        for (int32_t i = 0; i < n; ++i)
            if (i < head || i >= tail) {
                RValue_Free(&q->slots.items[i]);
                RValue_SetReal(&q->slots.items[i], 0.0);
            }
        q->head = head;
        q->tail = tail;
        return true;
    }
    case DS_TYPE_LIST: {
        auto* l = static_cast<CDS_List*>(c);
        const int32_t n = DsText_CheckedCount(s, s.ReadInt32(), 4);
        if (n < 0) return false;
        l->Clear();
        for (int32_t i = 0; i < n; ++i) {
            RValue v;
            RValue_SetUndefined(&v);
            DsText_ReadValue(&v, s, version);
            l->Add(&v);
            RValue_Free(&v);
        }
        return true;
    }
    case DS_TYPE_MAP: {
        auto* m = static_cast<CDS_Map*>(c);
        // An entry is a key record and a value record, each at least 4 bytes, hence 8. With 20
        // bytes left, at most 2 entries are accepted.
        const int32_t n = DsText_CheckedCount(s, s.ReadInt32(), 8);
        if (n < 0) return false;
        for (int32_t i = 0; i < n; ++i) {
            RValue k, v;
            RValue_SetUndefined(&k);
            RValue_SetUndefined(&v);
            DsText_ReadValue(&k, s, version);
            DsText_ReadValue(&v, s, version);
            m->Add(&k, &v);
            RValue_Free(&k);
            RValue_Free(&v);
        }
        return true;
    }
    case DS_TYPE_PRIORITY: {
        auto* p = static_cast<CDS_Priority*>(c);
        const int32_t n = DsText_CheckedCount(s, s.ReadInt32(), 8);
        if (n < 0) return false;
        p->Clear();
        p->values.Reserve(n);
        p->priorities.Reserve(n);
        ReadSlots(p, p->priorities.items, n, s, version);
        ReadSlots(p, p->values.items, n, s, version);
        p->count = n;
        return true;
    }
    case DS_TYPE_GRID: return DsGrid_ReadRecord(static_cast<CDS_Grid*>(c), s, version);
    default: return false;
    }
}

const char* const kWriteNames[] = {nullptr, "ds_map_write", "ds_list_write", "ds_stack_write", "ds_queue_write",
                                   "ds_grid_write", "ds_priority_write"};
const char* const kReadNames[] = {nullptr, "ds_map_read", "ds_list_read", "ds_stack_read", "ds_queue_read",
                                  "ds_grid_read", "ds_priority_read"};

// Maps are read and written under the data-structure lock: other threads
// fill result maps (CreateDsMap).
template <int32_t Type>
struct TextLock {
    TextLock()
    {
        if constexpr (Type == DS_TYPE_MAP) DS_Lock();
    }
    ~TextLock()
    {
        if constexpr (Type == DS_TYPE_MAP) DS_Unlock();
    }
    TextLock(const TextLock&) = delete;
    TextLock& operator=(const TextLock&) = delete;
};

template <int32_t Type>
void F_Write(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    TextLock<Type> lock;
    // Looked up only after the lock is taken, so for a map the handle check and the whole walk
    // fall under one lock. With a bad handle, result is left as it was.
    DsContainer* c = DS_CheckHandleArg(argc, args, 0, Type);
    if (c == nullptr) return;
    const std::string text = WriteText(Type, c);
    RValue_SetString(&result, text.c_str());
}

template <int32_t Type>
void F_Read(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    TextLock<Type> lock;
    DsContainer* c = DS_CheckHandleArg(argc, args, 0, Type);
    if (c == nullptr) return;
    const char* text = Arg_GetString(argc, args, 1);
    // A null text leaves a list unchanged. For the other types it is passed on to ReadText, where
    // a map is emptied and a stack, queue or priority queue refuses it and keeps its content.
    if (text == nullptr && Type == DS_TYPE_LIST) return;
    bool legacy = false;
    if (argc >= 3) {
        if (Type == DS_TYPE_PRIORITY) legacy = Arg_GetBool(argc, args, 2);
        else legacy = Arg_GetInt32(argc, args, 2) > 0;
    }
    // The text is copied: reading may release the argument's string (a
    // container read into from its own written text).
    const std::string copy = text != nullptr ? text : "";
    ReadText(Type, c, text != nullptr ? copy.c_str() : nullptr, legacy);
}

} // namespace

// Unlike the builtins, these two take no lock, so for a map the locking is up to the caller.
std::string DsText_Write(int32_t type, DsContainer* c) { return WriteText(type, c); }
bool DsText_Read(int32_t type, DsContainer* c, const char* text, bool legacy) { return ReadText(type, c, text, legacy); }

void DsText_Register(int32_t type)
{
    static const BuiltinImpl kWrite[] = {nullptr,
                                         F_Write<DS_TYPE_MAP>,
                                         F_Write<DS_TYPE_LIST>,
                                         F_Write<DS_TYPE_STACK>,
                                         F_Write<DS_TYPE_QUEUE>,
                                         F_Write<DS_TYPE_GRID>,
                                         F_Write<DS_TYPE_PRIORITY>};
    static const BuiltinImpl kRead[] = {nullptr,
                                        F_Read<DS_TYPE_MAP>,
                                        F_Read<DS_TYPE_LIST>,
                                        F_Read<DS_TYPE_STACK>,
                                        F_Read<DS_TYPE_QUEUE>,
                                        F_Read<DS_TYPE_GRID>,
                                        F_Read<DS_TYPE_PRIORITY>};
    // Entry 0 of the tables is null and there are six types, so the range is checked before any
    // table is indexed.
    if (type < 1 || type > 6) return;
    Function_Add(kWriteNames[type], kWrite[type], 1);
    Function_Add(kReadNames[type], kRead[type], 2);
}
