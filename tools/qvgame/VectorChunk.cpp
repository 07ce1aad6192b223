/*
 * Serialises vector sprite descriptions into binary blocks and fills those descriptions from JSON.
 * The Put helpers append 4-byte words to a byte vector, and VectorBlock_Kind1 and
 * VectorBlock_Kind3 combine them into the two block layouts. VectorJson parses a JSON object into
 * a VectorDesc, calls the builder for the sprite kind only if no error was added, and puts a
 * format word in front. VectorJson_ReadFiles uses the same path for side files but drops that
 * word. There are no offsets in the blocks: the position of a part follows from the counts before
 * it, so the write order is the format.
 */
#include "VectorChunk.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// Appends the four bytes in the byte order of the machine running the tool.
void Put(std::vector<uint8_t>& b, uint32_t v)
{
    const size_t at = b.size();
    b.resize(at + 4);
    memcpy(b.data() + at, &v, 4);
}
void PutI(std::vector<uint8_t>& b, int32_t v) { Put(b, uint32_t(v)); }
// Copies the bits of the float, so the stored word is its exact representation and not a converted
// integer.
void PutF(std::vector<uint8_t>& b, float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    Put(b, v);
}
void PutBytes(std::vector<uint8_t>& b, const std::vector<uint8_t>& bytes) { b.insert(b.end(), bytes.begin(), bytes.end()); }
// Alignment is measured from the start of the vector, so a block has to be built in a vector of
// its own that starts out empty.
void Pad(std::vector<uint8_t>& b)
{
    while (b.size() % 4) b.push_back(0);
}
// Six given values are followed by three zeros, making nine words or 36 bytes.
void PutMatrix(std::vector<uint8_t>& b, const std::array<float, 6>& m)
{
    for (float f : m) PutF(b, f);
    for (int i = 0; i < 3; ++i) PutF(b, 0);
}

// The kind word decides what follows, and any kind other than 1, 2 or 3 ends after it. The page
// word exists just for gradients. A gradient with two stops takes 68 bytes with it: 12 for the
// three leading words, 36 for the matrix, 4 for the stop count and 16 for the stops; without it,
// 64.
void PutFill(std::vector<uint8_t>& b, const VectorDescFill& f, bool pageWord)
{
    PutI(b, f.kind);
    if (f.kind == 1) {
        Put(b, f.colour);
    } else if (f.kind == 2) {
        PutI(b, f.gradientKind);
        if (pageWord) PutI(b, f.pageIndex);
        PutMatrix(b, f.matrix);
        Put(b, uint32_t(f.stops.size()));
        for (const auto& s : f.stops) {
            PutI(b, s.first);
            Put(b, s.second);
        }
    } else if (f.kind == 3) {
        PutI(b, f.bitmapKind);
        PutI(b, f.bitmapId);
        PutMatrix(b, f.matrix);
    }
}

template <size_t N>
void PutIndices(std::vector<uint8_t>& b, const std::vector<std::array<uint32_t, N>>& list)
{
    for (const auto& e : list)
        for (uint32_t v : e) Put(b, v);
}
void PutPoints(std::vector<uint8_t>& b, const std::vector<std::array<float, 2>>& list)
{
    for (const auto& p : list) {
        PutF(b, p[0]);
        PutF(b, p[1]);
    }
}

// Writes the counts first and then the arrays in the same order, so a new array needs its count
// and its data added at matching places and under the same version test. The words ahead of the
// data number 9 below version 5, 11 at version 5 and 13 from version 6.
void PutSubshape(std::vector<uint8_t>& b, const VectorDescSubshape& s, int32_t version)
{
    PutI(b, 0);
    PutI(b, s.fillIndex);
    PutI(b, s.lineIndex);
    // A non-negative override replaces the stored point count but not the points written below, so
    // the two can be made to differ. With 3 points and an override of 10, the word says 10 and 3
    // points follow.
    Put(b, uint32_t(s.pointCountOverride >= 0 ? uint64_t(s.pointCountOverride) : s.points.size()));
    Put(b, uint32_t(s.colours.size()));
    Put(b, uint32_t(s.pairs.size()));
    Put(b, uint32_t(s.triangles.size()));
    Put(b, uint32_t(s.linePoints.size()));
    Put(b, uint32_t(s.lineTriangles.size()));
    if (version >= 5) {
        Put(b, uint32_t(s.aaEdges.size()));
        Put(b, uint32_t(s.aaOffsets.size()));
    }
    if (version >= 6) {
        Put(b, uint32_t(s.lineAaEdges.size()));
        Put(b, uint32_t(s.lineAaOffsets.size()));
    }
    PutPoints(b, s.points);
    for (uint32_t c : s.colours) Put(b, c);
    PutIndices(b, s.pairs);
    PutIndices(b, s.triangles);
    PutPoints(b, s.linePoints);
    PutIndices(b, s.lineTriangles);
    if (version >= 5) {
        PutIndices(b, s.aaEdges);
        PutPoints(b, s.aaOffsets);
    }
    if (version >= 6) {
        PutIndices(b, s.lineAaEdges);
        PutPoints(b, s.lineAaOffsets);
    }
}

// The three counts of a group come before its contents, and fills, line colours and subshapes
// follow in that order. The version selects the optional arrays of the subshapes, while pageWord
// separately selects the extra gradient word, because the two block kinds combine them
// differently.
void PutShapeBody(std::vector<uint8_t>& b, const VectorDescShape& s, int32_t version, bool pageWord)
{
    for (float f : s.bounds) PutF(b, f);
    Put(b, uint32_t(s.groups.size()));
    for (const VectorDescGroup& g : s.groups) {
        Put(b, uint32_t(g.fills.size()));
        Put(b, uint32_t(g.lineColours.size()));
        Put(b, uint32_t(g.subshapes.size()));
        for (const VectorDescFill& f : g.fills) PutFill(b, f, pageWord);
        for (uint32_t c : g.lineColours) Put(b, c);
        for (const VectorDescSubshape& s : g.subshapes) PutSubshape(b, s, version);
    }
}

// The stored length leaves out the padding. A run of 5 bytes gives the length word 5, the 5 bytes
// and 3 zeros, 12 bytes together. The number of runs is not written here; both callers put it
// ahead, with the width and height.
void PutMasks(std::vector<uint8_t>& b, const VectorDescMasks& m)
{
    for (const auto& r : m.runs) {
        PutI(b, int32_t(r.size()));
        PutBytes(b, r);
        Pad(b);
    }
}

} // namespace

// Lays out the tables, the items, the frame header, the frames and finally the masks. The mask
// count and size sit in the frame header, well before the mask data, so both places have to change
// together.
std::vector<uint8_t> VectorBlock_Kind1(const VectorDesc& d)
{
    std::vector<uint8_t> b;
    // Version 4 starts with the plain table length and carries no version word. For other versions
    // the top bit of the length is set and the version follows: 16 bytes of tables at version 8
    // give 0x80000010 and then 8.
    if (d.version == 4) {
        PutI(b, int32_t(d.jpegTables.size()));
    } else {
        Put(b, uint32_t(d.jpegTables.size()) | 0x80000000u);
        PutI(b, d.version);
    }
    PutBytes(b, d.jpegTables);
    Pad(b);
    PutI(b, int32_t(d.items.size()));
    // An item of a kind other than 1 or 2 is written as its kind and id alone.
    for (const VectorDescItem& it : d.items) {
        PutI(b, it.kind);
        PutI(b, it.id);
        if (it.kind == 1) {
            PutShapeBody(b, it.shape, d.version, d.version >= 8);
        } else if (it.kind == 2) {
            PutI(b, it.format);
            PutI(b, it.width);
            PutI(b, it.height);
            // From version 8 a bitmap is a page index, and its data, alpha and palette bytes are
            // left out. Below that the three lengths come first and the bytes are packed without
            // gaps, padded once at the end: lengths 5, 2 and 0 take 7 bytes and one zero.
            if (d.version >= 8) {
                PutI(b, it.pageIndex);
            } else {
                PutI(b, int32_t(it.data.size()));
                PutI(b, int32_t(it.alpha.size()));
                PutI(b, int32_t(it.palette.size()));
                PutBytes(b, it.data);
                PutBytes(b, it.alpha);
                PutBytes(b, it.palette);
                Pad(b);
            }
        }
    }
    PutI(b, 0);
    PutI(b, int32_t(d.frames.size()));
    for (float f : d.bounds) PutF(b, f);
    PutI(b, int32_t(d.masks.runs.size()));
    PutI(b, d.masks.width);
    PutI(b, d.masks.height);
    for (const VectorDescFrame& f : d.frames) {
        PutI(b, int32_t(f.entries.size()));
        for (float v : f.bounds) PutF(b, v);
        // Entries hold colours as red, green, blue, alpha, and the index list {2, 1, 0, 3}
        // reorders them on writing. A multiply of {10, 20, 30, 40} is stored as 30, 20, 10, 40.
        for (const VectorDescEntry& e : f.entries) {
            PutI(b, e.drawn);
            PutI(b, e.itemIndex);
            PutI(b, e.depth);
            PutI(b, e.clipDepth);
            // Colour transforms are stored blue, green, red, alpha.
            for (int k : {2, 1, 0, 3}) PutI(b, e.multiply[size_t(k)]);
            for (int k : {2, 1, 0, 3}) PutI(b, e.add[size_t(k)]);
            for (float v : e.bounds) PutF(b, v);
            PutMatrix(b, e.matrix);
        }
    }
    PutMasks(b, d.masks);
    return b;
}

std::vector<uint8_t> VectorBlock_Kind3(const VectorDesc& d, int32_t version)
{
    std::vector<uint8_t> b;
    if (version >= 4) {
        PutI(b, int32_t(d.frameShapes.size()));
        for (int32_t s : d.frameShapes) PutI(b, s);
        PutI(b, int32_t(d.shapes.size()));
    }
    for (const VectorDescShape& s : d.shapes) {
        PutI(b, 0);
        // The shape body is fixed at the version 6 layout with the gradient page word, whatever
        // version was passed in.
        PutShapeBody(b, s, 6, true);
    }
    PutI(b, int32_t(d.masks.runs.size()));
    PutI(b, d.masks.width);
    PutI(b, d.masks.height);
    PutMasks(b, d.masks);
    return b;
}

// ---- JSON front end ----------------------------------------------------

#include "tools/qvgame/JsonFields.h"

namespace qvgame {
namespace {

// Parses one vector description at a time. The methods add messages to the shared error list and
// mostly carry on with defaults, so one run can report several mistakes; Read then refuses to
// build a block if that list grew.
class VectorJson : JsonFields {
public:
    VectorJson(const std::string& file, std::vector<std::string>& errors) : JsonFields(file, errors) {}

    // Parses, builds and prefixes one block. The output is left untouched if parsing reports an
    // error, since it is cleared only after the block exists.
    bool Read(json_object* v, const std::string& p, int32_t kind, std::vector<uint8_t>& out)
    {
        const size_t before = m_errors.size();
        if (!Keys(v, p, {"format", "version", "jpegTables", "items", "bounds", "frames", "shapes", "frameShapes",
                         "masks", "truncate"}))
            return false;
        VectorDesc d;
        // Kind 1 defaults to format 8 and kind 3 to format 4. The format becomes the leading word,
        // and for kind 3 it is also the layout version.
        int64_t format = kind == 1 ? 8 : 4;
        if (json_object* f = Member(v, "format"))
            if (auto i = AsInt(f, p + ".format")) format = *i;
        // Derived from the format first so that an explicit version can override it. Format 7
        // without a version gives 6, for example. This value shapes kind 1 blocks only.
        d.version = int32_t(format >= 8 ? 8 : 6);
        if (json_object* f = Member(v, "version"))
            if (auto i = AsInt(f, p + ".version")) d.version = int32_t(*i);
        if (json_object* t = Member(v, "jpegTables")) Hex(t, p + ".jpegTables", d.jpegTables);
        if (json_object* a = Array(v, p, "items"))
            for (size_t k = 0; k < json_object_array_length(a); ++k) d.items.push_back(Item(json_object_array_get_idx(a, k), Idx(p + ".items", k)));
        // Floats returns without a message when the member is absent, so bounds are optional and
        // keep their default.
        Floats(Member(v, "bounds"), p + ".bounds", d.bounds.data(), 4);
        if (json_object* a = Array(v, p, "frames"))
            for (size_t k = 0; k < json_object_array_length(a); ++k) d.frames.push_back(Frame(json_object_array_get_idx(a, k), Idx(p + ".frames", k)));
        if (json_object* a = Array(v, p, "shapes"))
            for (size_t k = 0; k < json_object_array_length(a); ++k) d.shapes.push_back(Shape(json_object_array_get_idx(a, k), Idx(p + ".shapes", k)));
        if (json_object* a = Member(v, "frameShapes")) IntList(a, p + ".frameShapes", d.frameShapes);
        if (json_object* m = Member(v, "masks")) Masks(m, p + ".masks", d.masks);
        // Reported before the error check below, so the choice of builder only ever sees kind 1 or
        // 3.
        if (kind != 1 && kind != 3) Error(p, "vector data needs sprite kind 1 or 3");
        if (m_errors.size() != before) return false;
        std::vector<uint8_t> block = kind == 1 ? VectorBlock_Kind1(d) : VectorBlock_Kind3(d, int32_t(format));
        // Cuts the block short on request, counted without the format word: a value of 10 on a
        // longer block yields 14 bytes of output. A negative value, or one not below the block
        // size, leaves the block whole.
        if (json_object* t = Member(v, "truncate"))
            if (auto n = AsInt(t, p + ".truncate"); n && *n >= 0 && uint64_t(*n) < block.size()) block.resize(size_t(*n));
        out.clear();
        Put(out, uint32_t(format));
        out.insert(out.end(), block.begin(), block.end());
        // Compared again because reading the truncate member comes after the first check and may
        // add an error of its own.
        return m_errors.size() == before;
    }

private:
    static std::string Idx(const std::string& p, size_t k) { return p + "[" + std::to_string(k) + "]"; }

    // Returns null both for an absent member and for one of the wrong type, but reports only the
    // latter, so callers can simply skip the loop.
    json_object* Array(json_object* o, const std::string& p, const char* key)
    {
        json_object* a = Member(o, key);
        if (a != nullptr && !json_object_is_type(a, json_type_array)) {
            Error(p + "." + key, "expected an array");
            return nullptr;
        }
        return a;
    }

    std::optional<int64_t> IntOf(json_object* o, const std::string& p, const char* key)
    {
        json_object* v = Member(o, key);
        return v ? AsInt(v, p + "." + key) : std::nullopt;
    }
    // Leaves the target as it was when the member is absent or not usable, so the defaults of the
    // description types apply.
    void Int32(json_object* o, const std::string& p, const char* key, int32_t& out)
    {
        if (auto i = IntOf(o, p, key)) out = int32_t(*i);
    }
    void Colour(json_object* o, const std::string& p, const char* key, uint32_t& out)
    {
        if (auto i = IntOf(o, p, key)) out = uint32_t(*i);
    }

    // Also serves for colours: narrowing to 32 bits keeps the bit pattern, so 4278190335 becomes
    // -16776961 here and 0xFF0000FF again once the caller casts it to uint32_t.
    bool IntList(json_object* a, const std::string& p, std::vector<int32_t>& out)
    {
        if (!json_object_is_type(a, json_type_array)) {
            Error(p, "expected an array");
            return false;
        }
        for (size_t k = 0; k < json_object_array_length(a); ++k)
            if (auto i = AsInt(json_object_array_get_idx(a, k), Idx(p, k))) out.push_back(int32_t(*i));
        return true;
    }
    // Splits a flat integer array into groups of N, where N follows from the type of the target
    // vector. With N = 3 and seven values, two groups are stored, the seventh value is left over
    // and an error is reported.
    template <size_t N>
    void Tuples(json_object* o, const std::string& p, const char* key, std::vector<std::array<uint32_t, N>>& out)
    {
        json_object* a = Member(o, key);
        if (a == nullptr) return;
        std::vector<int32_t> flat;
        if (!IntList(a, p + "." + key, flat)) return;
        if (flat.size() % N) Error(p + "." + key, "expected groups of " + std::to_string(N));
        // Testing k + N keeps the last step from reading past the end when the length is not a
        // multiple of N.
        for (size_t k = 0; k + N <= flat.size(); k += N) {
            std::array<uint32_t, N> t;
            for (size_t j = 0; j < N; ++j) t[j] = uint32_t(flat[k + j]);
            out.push_back(t);
        }
    }
    // Takes a flat array of coordinates, so {1, 2, 3, 4} becomes the points (1, 2) and (3, 4). An
    // odd length or a non-number adds no points at all, and an empty array is accepted.
    void Points(json_object* o, const std::string& p, const char* key, std::vector<std::array<float, 2>>& out)
    {
        json_object* a = Member(o, key);
        if (a == nullptr) return;
        if (!json_object_is_type(a, json_type_array) || json_object_array_length(a) % 2) {
            Error(p + "." + key, "expected an array of x, y numbers");
            return;
        }
        std::vector<float> f(json_object_array_length(a));
        if (!Floats(a, p + "." + key, f.data(), f.size())) return;
        for (size_t k = 0; k < f.size(); k += 2) out.push_back({f[k], f[k + 1]});
    }
    // Needs exactly n numbers and room for n floats at out. A wrong element stops the loop with
    // the earlier ones already stored; the reported error then keeps Read from building a block
    // from them.
    bool Floats(json_object* a, const std::string& p, float* out, size_t n)
    {
        if (a == nullptr) return false;
        if (!json_object_is_type(a, json_type_array) || json_object_array_length(a) != n) {
            Error(p, "expected an array of " + std::to_string(n) + " numbers");
            return false;
        }
        for (size_t k = 0; k < n; ++k) {
            json_object* e = json_object_array_get_idx(a, k);
            if (!json_object_is_type(e, json_type_double) && !json_object_is_type(e, json_type_int)) {
                Error(Idx(p, k), "expected a number");
                return false;
            }
            out[k] = float(json_object_get_double(e));
        }
        return true;
    }

    VectorDescFill Fill(json_object* o, const std::string& p)
    {
        VectorDescFill f;
        if (!Keys(o, p, {"kind", "colour", "gradient", "pageIndex", "stops", "matrix", "bitmapKind", "bitmapId"}))
            return f;
        Int32(o, p, "kind", f.kind);
        Colour(o, p, "colour", f.colour);
        Int32(o, p, "gradient", f.gradientKind);
        Int32(o, p, "pageIndex", f.pageIndex);
        Int32(o, p, "bitmapKind", f.bitmapKind);
        Int32(o, p, "bitmapId", f.bitmapId);
        if (json_object* m = Member(o, "matrix")) Floats(m, p + ".matrix", f.matrix.data(), 6);
        // Stops are a flat list of ratio and colour in turn: {0, 255, 128, 65280} gives the stops
        // (0, 0xFF) and (128, 0xFF00).
        if (json_object* a = Member(o, "stops")) {
            std::vector<int32_t> flat;
            if (IntList(a, p + ".stops", flat)) {
                if (flat.size() % 2) Error(p + ".stops", "expected ratio, colour pairs");
                for (size_t k = 0; k + 2 <= flat.size(); k += 2) f.stops.push_back({flat[k], uint32_t(flat[k + 1])});
            }
        }
        return f;
    }

    // The lists are stored as given, with no comparison between their lengths or against the
    // indices in them.
    VectorDescSubshape Subshape(json_object* o, const std::string& p)
    {
        VectorDescSubshape s;
        if (!Keys(o, p, {"fill", "line", "points", "colours", "pairs", "triangles", "linePoints", "lineTriangles",
                         "aaEdges", "aaOffsets", "lineAaEdges", "lineAaOffsets", "pointCount"}))
            return s;
        Int32(o, p, "fill", s.fillIndex);
        Int32(o, p, "line", s.lineIndex);
        Points(o, p, "points", s.points);
        if (json_object* a = Member(o, "colours")) {
            std::vector<int32_t> c;
            if (IntList(a, p + ".colours", c))
                for (int32_t v : c) s.colours.push_back(uint32_t(v));
        }
        Tuples(o, p, "pairs", s.pairs);
        Tuples(o, p, "triangles", s.triangles);
        Points(o, p, "linePoints", s.linePoints);
        Tuples(o, p, "lineTriangles", s.lineTriangles);
        Tuples(o, p, "aaEdges", s.aaEdges);
        Points(o, p, "aaOffsets", s.aaOffsets);
        Tuples(o, p, "lineAaEdges", s.lineAaEdges);
        Points(o, p, "lineAaOffsets", s.lineAaOffsets);
        // Sets only the count that PutSubshape writes, not the number of points.
        if (auto n = IntOf(o, p, "pointCount")) s.pointCountOverride = *n;
        return s;
    }

    VectorDescShape Shape(json_object* o, const std::string& p)
    {
        VectorDescShape shape;
        if (!Keys(o, p, {"bounds", "groups"})) return shape;
        if (json_object* b = Member(o, "bounds")) Floats(b, p + ".bounds", shape.bounds.data(), 4);
        if (json_object* a = Array(o, p, "groups"))
            for (size_t k = 0; k < json_object_array_length(a); ++k) {
                json_object* g = json_object_array_get_idx(a, k);
                const std::string gp = Idx(p + ".groups", k);
                VectorDescGroup group;
                if (Keys(g, gp, {"fills", "lines", "subshapes"})) {
                    if (json_object* f = Array(g, gp, "fills"))
                        for (size_t j = 0; j < json_object_array_length(f); ++j)
                            group.fills.push_back(Fill(json_object_array_get_idx(f, j), Idx(gp + ".fills", j)));
                    if (json_object* l = Member(g, "lines")) {
                        std::vector<int32_t> c;
                        if (IntList(l, gp + ".lines", c))
                            for (int32_t v : c) group.lineColours.push_back(uint32_t(v));
                    }
                    if (json_object* s = Array(g, gp, "subshapes"))
                        for (size_t j = 0; j < json_object_array_length(s); ++j)
                            group.subshapes.push_back(Subshape(json_object_array_get_idx(s, j), Idx(gp + ".subshapes", j)));
                }
                // A group is added even when Keys rejected it, so group positions match the JSON
                // array.
                shape.groups.push_back(std::move(group));
            }
        return shape;
    }

    VectorDescItem Item(json_object* o, const std::string& p)
    {
        VectorDescItem it;
        if (!Keys(o, p, {"kind", "id", "bounds", "groups", "format", "width", "height", "pageIndex", "data", "alpha",
                         "palette"}))
            return it;
        Int32(o, p, "kind", it.kind);
        Int32(o, p, "id", it.id);
        // The kind must already be read at this point, since it decides whether the shape members
        // are parsed.
        if (it.kind == 1) {
            // Shape passes Keys a list of just bounds and groups, so these two are moved into a
            // temporary object instead of handing over the whole item with its other members.
            json_object* shape = json_object_new_object();
            for (const char* key : {"bounds", "groups"})
                if (json_object* v = Member(o, key)) json_object_object_add(shape, key, json_object_get(v));
            // Given the item's own path, so messages name the place in the input and not the
            // temporary object.
            it.shape = Shape(shape, p);
            // json_object_object_add takes over a reference, which is why json_object_get adds one
            // above. Releasing the temporary drops those extra references and the item keeps its
            // own.
            json_object_put(shape);
        }
        Int32(o, p, "format", it.format);
        Int32(o, p, "width", it.width);
        Int32(o, p, "height", it.height);
        Int32(o, p, "pageIndex", it.pageIndex);
        if (json_object* v = Member(o, "data")) Hex(v, p + ".data", it.data);
        if (json_object* v = Member(o, "alpha")) Hex(v, p + ".alpha", it.alpha);
        if (json_object* v = Member(o, "palette")) Hex(v, p + ".palette", it.palette);
        return it;
    }

    VectorDescFrame Frame(json_object* o, const std::string& p)
    {
        VectorDescFrame f;
        if (!Keys(o, p, {"bounds", "entries"})) return f;
        if (json_object* b = Member(o, "bounds")) Floats(b, p + ".bounds", f.bounds.data(), 4);
        if (json_object* a = Array(o, p, "entries"))
            for (size_t k = 0; k < json_object_array_length(a); ++k) {
                json_object* e = json_object_array_get_idx(a, k);
                const std::string ep = Idx(p + ".entries", k);
                VectorDescEntry entry;
                if (Keys(e, ep, {"drawn", "item", "depth", "clipDepth", "multiply", "add", "bounds", "matrix"})) {
                    Int32(e, ep, "drawn", entry.drawn);
                    Int32(e, ep, "item", entry.itemIndex);
                    Int32(e, ep, "depth", entry.depth);
                    Int32(e, ep, "clipDepth", entry.clipDepth);
                    // The loop binds a key to the array it fills, which works because both pairs
                    // have the same type.
                    for (auto [key, out] : {std::pair {"multiply", &entry.multiply}, std::pair {"add", &entry.add}})
                        if (json_object* v = Member(e, key)) {
                            // The copy runs only for exactly four integers, which keeps it within
                            // the target; a list of three is reported and the default stays.
                            std::vector<int32_t> c;
                            if (IntList(v, ep + "." + key, c) && c.size() == 4) std::copy(c.begin(), c.end(), out->begin());
                            else Error(ep + "." + key, "expected red, green, blue, alpha");
                        }
                    if (json_object* b = Member(e, "bounds")) Floats(b, ep + ".bounds", entry.bounds.data(), 4);
                    if (json_object* m = Member(e, "matrix")) Floats(m, ep + ".matrix", entry.matrix.data(), 6);
                }
                f.entries.push_back(entry);
            }
        return f;
    }

    void Masks(json_object* o, const std::string& p, VectorDescMasks& m)
    {
        if (!Keys(o, p, {"width", "height", "runs"})) return;
        Int32(o, p, "width", m.width);
        Int32(o, p, "height", m.height);
        if (json_object* a = Array(o, p, "runs"))
            for (size_t k = 0; k < json_object_array_length(a); ++k) {
                // The run is added first and filled in place, so a run whose hex text fails still
                // holds its position.
                m.runs.emplace_back();
                Hex(json_object_array_get_idx(a, k), Idx(p + ".runs", k), m.runs.back());
            }
    }
};

} // namespace

bool VectorJson_Read(json_object* v, const std::string& file, const std::string& path, int32_t kind,
                     std::vector<uint8_t>& kindBlock, std::vector<std::string>& errors)
{
    VectorJson r(file, errors);
    return r.Read(v, path, kind, kindBlock);
}

// Handles the entries independently: a bad one is reported and skipped while the following ones
// are still read. Entries accepted before or after it stay in game.sideFiles even though the
// result is false.
bool VectorJson_ReadFiles(json_object* list, const std::string& file, GameWriter& game,
                          std::vector<std::string>& errors)
{
    const size_t before = errors.size();
    if (!json_object_is_type(list, json_type_array)) {
        errors.push_back(file + ": vectorFiles: expected an array");
        return false;
    }
    for (size_t k = 0; k < json_object_array_length(list); ++k) {
        json_object* o = json_object_array_get_idx(list, k);
        const std::string p = "vectorFiles[" + std::to_string(k) + "]";
        json_object *name = nullptr, *vector = nullptr;
        // Both members are required and the length must be 2, which together rule out any further
        // key.
        if (!json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, "name", &name) ||
            !json_object_object_get_ex(o, "vector", &vector) || !json_object_is_type(name, json_type_string) ||
            json_object_object_length(o) != 2) {
            errors.push_back(file + ": " + p + ": expected {\"name\": text, \"vector\": {...}}");
            continue;
        }
        const std::string n = json_object_get_string(name);
        // The name must be a single path component, so "a/b" and ".." are refused along with an
        // empty name.
        if (n.empty() || n.find('/') != std::string::npos || n == "." || n == "..") {
            errors.push_back(file + ": " + p + ".name: expected a plain file name");
            continue;
        }
        std::vector<uint8_t> block;
        // On success the block begins with the 4-byte format word, so begin() + 4 stays in range
        // even when truncate is 0; the side file is then empty.
        if (VectorJson_Read(vector, file, p + ".vector", 1, block, errors))
            game.sideFiles.emplace_back(n, std::vector<uint8_t>(block.begin() + 4, block.end())); // no format word
    }
    return errors.size() == before;
}

} // namespace qvgame
