/*
 * Implements the graphics device without a GPU: each accepted creation gets an id and a record in
 * a per-type table, and calls are written as text lines to a stream, a list in memory, or both.
 * Uploads, mapped writes and copies change the stored bytes, while clears, resolves, blits and
 * draws leave them alone, so a read-back returns uploaded data and not rendered pixels. The Set
 * methods fill one shared bound state, which Draw copies along with the vertex bytes it would
 * consume. A simulated loss surfaces at the next call that checks for it and lasts until Recreate.
 */
#include "host/gpu/recording/RecordingDevice.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace host {

namespace {

// Any stage other than Vertex reads as "ps", which matches the way the binding methods pick array
// index 1 for it.
const char* StageName(GpuStage s) { return s == GpuStage::Vertex ? "vs" : "ps"; }

// The stage's global "in"/"out" declarations of qv_Var<n> varyings (vertex
// outputs, pixel inputs): name -> type.
std::map<std::string, std::string> Varyings(const std::string& glsl, GpuStage stage)
{
    // Works line by line on plain words, with no GLSL parser: a declaration is recognised only
    // when it stands on one line and ends in a semicolon. For "out vec4 qv_Var0;" in a vertex
    // shader the result gains qv_Var0 -> vec4. LinkShaders compares these maps, so a declaration
    // skipped here takes no part in the type check.
    std::map<std::string, std::string> out;
    const char* direction = stage == GpuStage::Vertex ? "out" : "in";
    size_t at = 0;
    while (at < glsl.size()) {
        size_t end = glsl.find('\n', at);
        if (end == std::string::npos) end = glsl.size();
        std::string line = glsl.substr(at, end - at);
        // For a last line without a newline, end is the size of the text, so this steps one past
        // it and the loop ends.
        at = end + 1;
        // A layout qualifier says where, not what: it is not part of the match.
        if (line.compare(0, 7, "layout(") == 0) {
            const size_t close = line.find(')');
            if (close == std::string::npos) continue;
            // "layout(location = 0) out vec4 qv_Var0;" becomes " out vec4 qv_Var0;", which splits
            // into the same words as an unqualified line.
            line.erase(0, close + 1);
        }
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i) words.push_back(line.substr(i, j - i));
            i = j;
        }
        // Three words are the least that hold direction, type and name, and the test also keeps
        // the words[n - 3] below in range. Words are never empty, so back().back() has a character
        // to read. Anything after the semicolon, such as a trailing comment, makes the line fail
        // this test.
        if (words.size() < 3 || words.back().back() != ';') continue;
        std::string name = words.back();
        name.pop_back();
        if (name.compare(0, 6, "qv_Var") != 0) continue;
        const size_t n = words.size();
        // Counting from the end lets qualifiers stand in front: in "flat in vec4 qv_Var1;" the
        // direction is still the third word from the last.
        if (words[n - 3] != direction) continue;
        out[name] = words[n - 2];
    }
    return out;
}

// Block formats would fall into the default of 4, which is meaningless for them, so callers test
// IsBlock first. A new format whose texel is not four bytes needs its own case here, or the level
// sizes and row offsets go wrong.
uint32_t BytesPerTexel(GpuFormat f)
{
    switch (f) {
    case GpuFormat::R8: return 1;
    case GpuFormat::RG8: case GpuFormat::RGBA4: case GpuFormat::R16F: return 2;
    case GpuFormat::RGBA16F: return 8;
    case GpuFormat::RGBA32F: return 16;
    default: return 4;
    }
}

// These formats are stored as 4x4 blocks, so a single texel has no byte address. UpdateTexture and
// ReadTexture therefore turn away from their texel copies when this is true.
bool IsBlock(GpuFormat f) { return f == GpuFormat::BC1 || f == GpuFormat::BC2 || f == GpuFormat::BC3 || f == GpuFormat::BC7; }

// Bytes of one tightly packed level (block formats: rows of 4x4 blocks).
size_t LevelBytes(const GpuTextureDesc& d, uint32_t level, uint32_t* rowBytes, uint32_t* rows)
{
    // Each dimension halves per level but stops at 1. A BC1 level of 10x6 has (10 + 3) / 4 = 3
    // blocks per row, so 24 bytes per row, and (6 + 3) / 4 = 2 rows, 48 bytes in all. The level
    // must be one the texture has, which both callers ensure.
    const uint32_t w = std::max(1u, d.width >> level), h = std::max(1u, d.height >> level);
    if (IsBlock(d.format)) {
        *rowBytes = ((w + 3) / 4) * (d.format == GpuFormat::BC1 ? 8 : 16);
        *rows = (h + 3) / 4;
    } else {
        *rowBytes = w * BytesPerTexel(d.format);
        *rows = h;
    }
    return size_t(*rowBytes) * *rows;
}

// A mipLevels of 0 asks for the full chain, and a larger request than the chain is cut to it. For
// 256x64 the longer side halves eight times to reach 1, so full is 9: a request for 0 or 12 gives
// 9, a request for 3 gives 3.
uint32_t LevelCount(const GpuTextureDesc& d)
{
    uint32_t full = 1;
    for (uint32_t m = std::max(d.width, d.height); m > 1; m >>= 1) ++full;
    return d.mipLevels == 0 ? full : std::min(d.mipLevels, full);
}

} // namespace

RecordingDevice::RecordingDevice(FILE* out, bool keepLines) : m_out(out), m_keepLines(keepLines) {}

// The stream is flushed but not closed, so closing it stays with whoever opened it.
RecordingDevice::~RecordingDevice()
{
    if (m_out) fflush(m_out);
}

// Formats one record, without a newline in fmt, and sends it to the stream, the kept list or both.
// Text past 1023 characters is cut, which a caller with a long argument has to allow for.
void RecordingDevice::Line(const char* fmt, ...)
{
    if (!m_out && !m_keepLines) return;   // nobody reads the line: skip the formatting
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (m_out) {
        fputs(buf, m_out);
        fputc('\n', m_out);
    }
    if (m_keepLines) m_lines.emplace_back(buf);
}

// Turns a pending loss into an actual one and reports the state. Methods that return a GpuResult
// call it before they test their other arguments, so a lost device answers "removed" even to a bad
// call. The void methods don't ask, so they go on recording during a loss and don't bring a
// pending one into effect.
bool RecordingDevice::LostNow()
{
    if (m_lossPending) {
        m_lossPending = false;
        m_lost = true;
    }
    return m_lost;
}

// Ends the loss but keeps the objects: ids, descriptions and bindings stay valid while texture and
// buffer contents become zero. A caller has to upload its data again, though it need not create
// its objects again. Lines and draws recorded so far are kept.
GpuResult RecordingDevice::Recreate()
{
    Line("Recreate");
    m_lost = false;
    m_lossPending = false;
    for (auto& [id, t] : m_textures)
        for (auto& l : t.levels) std::fill(l.begin(), l.end(), 0);
    for (auto& [id, b] : m_buffers) std::fill(b.bytes.begin(), b.bytes.end(), 0);
    return kGpuOk;
}

// Only marks the loss as pending. The next call that goes through LostNow, for example Present or
// Map, is the first to fail, and Recreate before that cancels it.
void RecordingDevice::SimulateDeviceLoss()
{
    Line("SimulateDeviceLoss");
    m_lossPending = true;
}

// Like the lookups after it, this returns null for an unknown or released id, and otherwise a
// pointer into the table. The pointer shows later changes to the object and must not be used once
// the object is released.
const std::vector<uint8_t>* RecordingDevice::BufferBytes(GpuBuffer b) const
{
    auto it = m_buffers.find(b.id);
    return it == m_buffers.end() ? nullptr : &it->second.bytes;
}
const RecordingDevice::TextureRecord* RecordingDevice::TextureInfo(GpuTexture t) const
{
    auto it = m_textures.find(t.id);
    return it == m_textures.end() ? nullptr : &it->second;
}
const GpuBlendDesc* RecordingDevice::BlendDesc(GpuBlendState s) const
{
    auto it = m_blend.find(s.id);
    return it == m_blend.end() ? nullptr : &it->second;
}
const GpuDepthStencilDesc* RecordingDevice::DepthStencilDesc(GpuDepthStencilState s) const
{
    auto it = m_depthStencil.find(s.id);
    return it == m_depthStencil.end() ? nullptr : &it->second;
}
const GpuRasterizerDesc* RecordingDevice::RasterizerDesc(GpuRasterizerState s) const
{
    auto it = m_rasterizer.find(s.id);
    return it == m_rasterizer.end() ? nullptr : &it->second;
}
const GpuSamplerDesc* RecordingDevice::SamplerDesc(GpuSamplerState s) const
{
    auto it = m_sampler.find(s.id);
    return it == m_sampler.end() ? nullptr : &it->second;
}
// Counts table entries of all eight object kinds, so it returns to 0 once everything created has
// been released. A handle left in the bound state doesn't count, because bindings hold ids and
// keep nothing alive.
size_t RecordingDevice::LiveObjects() const
{
    return m_textures.size() + m_buffers.size() + m_blend.size() + m_depthStencil.size() + m_rasterizer.size() +
           m_sampler.size() + m_shaders.size() + m_layouts.size();
}

// ---- creation ----

GpuResult RecordingDevice::CreateTexture2D(const GpuTextureDesc& desc, const GpuSubresourceData* initialLevels,
                                           GpuTexture* out)
{
    // The create methods share this order: clear *out, check for loss, check the arguments, then
    // store. Clearing first means a failed call can't leave an old handle in the caller's
    // variable.
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    // Sizes of 1 to 16384 pass, which also bounds the mip chain at 15 levels and keeps the 32-bit
    // row sizes from overflowing.
    if (out == nullptr || desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384 ||
        desc.format == GpuFormat::Unknown) {
        Line("CreateTexture2D %ux%u format=%d -> invalid", desc.width, desc.height, int(desc.format));
        return kGpuErrInvalidArg;
    }
    TextureRecord rec;
    rec.desc = desc;
    // When initialLevels is given it needs one entry for each of these levels, including those
    // implied by a mipLevels of 0.
    const uint32_t levels = LevelCount(desc);
    rec.levels.resize(levels);
    for (uint32_t l = 0; l < levels; ++l) {
        uint32_t rowBytes, rows;
        rec.levels[l].assign(LevelBytes(desc, l, &rowBytes, &rows), 0);
        // A level without data stays zero, so a caller can fill just some of the levels.
        if (initialLevels && initialLevels[l].data) {
            // A pitch of 0 means tightly packed rows. Stored rows are always packed, so padded
            // input has to be copied row by row. For block formats a row is a row of blocks, and
            // the pitch counts its bytes.
            const uint32_t pitch = initialLevels[l].rowPitch ? initialLevels[l].rowPitch : rowBytes;
            for (uint32_t r = 0; r < rows; ++r)
                memcpy(rec.levels[l].data() + size_t(r) * rowBytes,
                       static_cast<const uint8_t*>(initialLevels[l].data) + size_t(r) * pitch, rowBytes);
        }
    }
    const uint32_t id = NewId();
    m_textures.emplace(id, std::move(rec));
    out->id = id;
    Line("CreateTexture2D %u %ux%u mips=%u format=%d samples=%u bind=0x%x data=%d", id, desc.width, desc.height,
         levels, int(desc.format), desc.sampleCount, desc.bind, initialLevels != nullptr);
    return kGpuOk;
}

// The contents start at zero, or as a copy of the initial data, which must hold at least byteSize
// bytes. The stored byte vector keeps this size, and UpdateBuffer and Draw take their limits from
// it.
GpuResult RecordingDevice::CreateBuffer(const GpuBufferDesc& desc, const void* initial, GpuBuffer* out)
{
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    if (out == nullptr || desc.byteSize == 0) {
        Line("CreateBuffer size=%u -> invalid", desc.byteSize);
        return kGpuErrInvalidArg;
    }
    BufferRecord rec;
    rec.desc = desc;
    rec.bytes.assign(desc.byteSize, 0);
    if (initial) memcpy(rec.bytes.data(), initial, desc.byteSize);
    const uint32_t id = NewId();
    m_buffers.emplace(id, std::move(rec));
    out->id = id;
    Line("CreateBuffer %u size=%u bind=0x%x dynamic=%d", id, desc.byteSize, desc.bind, desc.dynamic);
    return kGpuOk;
}

GpuResult RecordingDevice::CreateBlendState(const GpuBlendDesc& d, GpuBlendState* out)
{
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    if (out == nullptr) return kGpuErrInvalidArg;
    const uint32_t id = NewId();
    m_blend.emplace(id, d);
    out->id = id;
    // The line shows target 0 alone; the whole description is in the table and can be read through
    // BlendDesc.
    const GpuTargetBlendDesc& t = d.target[0];
    Line("CreateBlendState %u a2c=%d enable=%d src=%d dest=%d op=%d srcA=%d destA=%d opA=%d mask=0x%x", id,
         d.alphaToCoverage, t.blendEnable, int(t.src), int(t.dest), int(t.op), int(t.srcAlpha), int(t.destAlpha),
         int(t.opAlpha), t.writeMask);
    return kGpuOk;
}

// The description is stored as given and its values aren't checked. Equal descriptions aren't
// merged either: each successful call adds an entry that needs its own release.
GpuResult RecordingDevice::CreateDepthStencilState(const GpuDepthStencilDesc& d, GpuDepthStencilState* out)
{
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    if (out == nullptr) return kGpuErrInvalidArg;
    const uint32_t id = NewId();
    m_depthStencil.emplace(id, d);
    out->id = id;
    Line("CreateDepthStencilState %u depth=%d write=%d func=%d stencil=%d read=0x%x write=0x%x "
         "front=%d/%d/%d/%d back=%d/%d/%d/%d",
         id, d.depthEnable, d.depthWrite, int(d.depthFunc), d.stencilEnable, d.stencilReadMask, d.stencilWriteMask,
         int(d.front.failOp), int(d.front.depthFailOp), int(d.front.passOp), int(d.front.func), int(d.back.failOp),
         int(d.back.depthFailOp), int(d.back.passOp), int(d.back.func));
    return kGpuOk;
}

GpuResult RecordingDevice::CreateRasterizerState(const GpuRasterizerDesc& d, GpuRasterizerState* out)
{
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    if (out == nullptr) return kGpuErrInvalidArg;
    const uint32_t id = NewId();
    m_rasterizer.emplace(id, d);
    out->id = id;
    Line("CreateRasterizerState %u fill=%d cull=%d ccw=%d bias=%d clip=%d scissor=%d msaa=%d", id, int(d.fill),
         int(d.cull), d.frontCounterClockwise, d.depthBias, d.depthClip, d.scissor, d.multisample);
    return kGpuOk;
}

GpuResult RecordingDevice::CreateSamplerState(const GpuSamplerDesc& d, GpuSamplerState* out)
{
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    if (out == nullptr) return kGpuErrInvalidArg;
    const uint32_t id = NewId();
    m_sampler.emplace(id, d);
    out->id = id;
    Line("CreateSamplerState %u filter=0x%x u=%d v=%d w=%d bias=%g aniso=%u lod=%g..%g", id, d.filter, int(d.u),
         int(d.v), int(d.w), double(d.mipLodBias), d.maxAnisotropy, double(d.minLod), double(d.maxLod));
    return kGpuOk;
}

// Nothing is compiled. The record keeps the stage and the varyings, which is what LinkShaders and
// CreateInputLayout need, and the source text itself is dropped after its length is logged.
GpuResult RecordingDevice::CreateShader(const GpuShaderSource& source, GpuShader* out, std::string* log)
{
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    if (out == nullptr) return kGpuErrInvalidArg;
    if (m_failShaderSet) {
        // The armed failure serves one call: the flag is cleared here, so the following
        // CreateShader succeeds again. This comes after the loss and null checks, so a call
        // rejected there doesn't use it up.
        m_failShaderSet = false;
        if (log) *log = m_failShader;
        Line("CreateShader %s -> failed", StageName(source.stage));
        return kGpuErrFail;
    }
    const uint32_t id = NewId();
    m_shaders.emplace(id, ShaderRecord{source.stage, Varyings(source.glsl, source.stage)});
    out->id = id;
    Line("CreateShader %u %s bytes=%zu", id, StageName(source.stage), source.glsl.size());
    return kGpuOk;
}

// Checks the pair and stores nothing, so SetShaders neither needs nor looks for an earlier link.
// Both ids must exist and have the right stage, otherwise the pair is an invalid argument and not
// a link failure.
GpuResult RecordingDevice::LinkShaders(GpuShader vertex, GpuShader pixel, std::string* log)
{
    if (LostNow()) return kGpuErrDeviceRemoved;
    auto vs = m_shaders.find(vertex.id), ps = m_shaders.find(pixel.id);
    if (vs == m_shaders.end() || ps == m_shaders.end() || vs->second.stage != GpuStage::Vertex ||
        ps->second.stage != GpuStage::Pixel) {
        Line("LinkShaders %u %u -> invalid", vertex.id, pixel.id);
        return kGpuErrInvalidArg;
    }
    // As the GL driver we run on: an input nothing writes links (and reads
    // undefined values); one whose type differs from the output does not.
    for (const auto& [name, type] : ps->second.varyings) {
        // A pixel "in vec2 qv_Var1;" against a vertex "out vec4 qv_Var1;" fails here with both
        // types in the log. The first mismatch ends the check. Outputs that the pixel shader
        // doesn't declare aren't looked at.
        auto o = vs->second.varyings.find(name);
        if (o == vs->second.varyings.end() || o->second == type) continue;
        if (log) *log = "pixel input " + name + " is " + type + ", the vertex output " + o->second;
        Line("LinkShaders %u %u -> failed", vertex.id, pixel.id);
        return kGpuErrFail;
    }
    Line("LinkShaders %u %u", vertex.id, pixel.id);
    return kGpuOk;
}

GpuResult RecordingDevice::CreateInputLayout(const GpuInputElement* elements, uint32_t count, uint32_t stride,
                                             GpuShader vertexShader, GpuInputLayout* out)
{
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    auto vs = m_shaders.find(vertexShader.id);
    // A layout with no elements is allowed, and elements may then be null. The vertex shader must
    // exist, but it is only checked and logged; the record holds the elements and the stride.
    if (out == nullptr || count > uint32_t(kGpuMaxInputElements) || (count > 0 && elements == nullptr) ||
        vs == m_shaders.end() || vs->second.stage != GpuStage::Vertex) {
        Line("CreateInputLayout -> invalid");
        return kGpuErrInvalidArg;
    }
    LayoutRecord rec{std::vector<GpuInputElement>(elements, elements + count), stride};
    const uint32_t id = NewId();
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        // The longest possible entry, an 11-character format and a 10-digit offset with the space
        // and the @, takes 23 characters plus the terminator, so 32 is enough.
        char b[32];
        snprintf(b, sizeof b, " %d@%u", int(elements[i].format), elements[i].offset);
        text += b;
    }
    m_layouts.emplace(id, std::move(rec));
    out->id = id;
    Line("CreateInputLayout %u stride=%u vs=%u elements:%s", id, stride, vertexShader.id, text.c_str());
    return kGpuOk;
}

// ---- release ----

#define QV_RELEASE(Type, table, name)                                         \
    void RecordingDevice::Release(Type h)                                     \
    {                                                                         \
        if (table.erase(h.id)) Line("Release " name " %u", h.id);             \
    }
// Each use defines one Release overload. erase returns 0 for an unknown id, so a second release of
// the same handle does nothing and writes no line. The bound state isn't touched: a released
// vertex buffer stays bound by id, and Draw then finds no bytes for it.
QV_RELEASE(GpuTexture, m_textures, "texture")
QV_RELEASE(GpuBuffer, m_buffers, "buffer")
QV_RELEASE(GpuBlendState, m_blend, "blend")
QV_RELEASE(GpuDepthStencilState, m_depthStencil, "depthstencil")
QV_RELEASE(GpuRasterizerState, m_rasterizer, "rasterizer")
QV_RELEASE(GpuSamplerState, m_sampler, "sampler")
QV_RELEASE(GpuShader, m_shaders, "shader")
QV_RELEASE(GpuInputLayout, m_layouts, "layout")
#undef QV_RELEASE

// ---- contents ----

void RecordingDevice::UpdateTexture(GpuTexture tex, uint32_t mipLevel, const GpuRect* box,
                                    const GpuSubresourceData& data)
{
    // Copies a box of texels into one stored level. Rejected calls still write a line, so the
    // record shows that an upload had no effect.
    auto it = m_textures.find(tex.id);
    if (it == m_textures.end() || mipLevel >= it->second.levels.size() || data.data == nullptr) {
        Line("UpdateTexture %u -> ignored", tex.id);
        return;
    }
    TextureRecord& t = it->second;
    uint32_t rowBytes, rows;
    LevelBytes(t.desc, mipLevel, &rowBytes, &rows);
    const uint32_t w = std::max(1u, t.desc.width >> mipLevel), h = std::max(1u, t.desc.height >> mipLevel);
    // Right and bottom are exclusive, so the whole level is 0,0,w,h. Empty or reversed boxes are
    // refused below, which keeps the unsigned sizes in the copy from wrapping.
    GpuRect r = box ? *box : GpuRect{0, 0, int32_t(w), int32_t(h)};
    if (r.left < 0 || r.top < 0 || r.right > int32_t(w) || r.bottom > int32_t(h) || r.left >= r.right ||
        r.top >= r.bottom) {
        Line("UpdateTexture %u -> bad box", tex.id);
        return;
    }
    Line("UpdateTexture %u level=%u box=%d,%d,%d,%d", tex.id, mipLevel, r.left, r.top, r.right, r.bottom);
    if (IsBlock(t.desc.format)) return; // kept whole-level only through creation
    const uint32_t bpp = BytesPerTexel(t.desc.format);
    // With no pitch given, rows are as wide as the box and not as the level. The source starts at
    // the box's top-left corner, hence y - r.top. With four-byte texels in a level 16 wide, a box
    // of 4,2,8,6 puts its first row at 2 * 64 + 4 * 4 = 144 and copies 16 bytes per row.
    const uint32_t pitch = data.rowPitch ? data.rowPitch : uint32_t(r.right - r.left) * bpp;
    for (int32_t y = r.top; y < r.bottom; ++y)
        memcpy(t.levels[mipLevel].data() + size_t(y) * rowBytes + size_t(r.left) * bpp,
               static_cast<const uint8_t*>(data.data) + size_t(y - r.top) * pitch, size_t(r.right - r.left) * bpp);
}

void RecordingDevice::UpdateBuffer(GpuBuffer buf, uint32_t offset, const void* data, uint32_t size)
{
    // The offset is tested first so that the subtraction can't wrap, and no sum of offset and size
    // is formed that could overflow. With 256 bytes, offset 200 and size 100, the check sees 100 >
    // 56 and ignores the call.
    auto it = m_buffers.find(buf.id);
    if (it == m_buffers.end() || data == nullptr || offset > it->second.bytes.size() ||
        size > it->second.bytes.size() - offset) {
        Line("UpdateBuffer %u -> ignored", buf.id);
        return;
    }
    memcpy(it->second.bytes.data() + offset, data, size);
    Line("UpdateBuffer %u offset=%u size=%u", buf.id, offset, size);
}

// Hands out a pointer straight into the stored bytes, so writes take effect at once and not at
// Unmap. The buffer must be dynamic and not mapped already. The mode is only logged: a discard
// leaves the old contents in place.
GpuResult RecordingDevice::Map(GpuBuffer buf, GpuMap mode, void** data)
{
    if (data) *data = nullptr;
    if (LostNow()) return kGpuErrDeviceRemoved;
    auto it = m_buffers.find(buf.id);
    if (it == m_buffers.end() || !it->second.desc.dynamic || data == nullptr || it->second.mapped) {
        Line("Map %u -> invalid", buf.id);
        return kGpuErrInvalidArg;
    }
    it->second.mapped = true;
    *data = it->second.bytes.data();
    Line("Map %u %s", buf.id, mode == GpuMap::WriteDiscard ? "discard" : "nooverwrite");
    return kGpuOk;
}

// Doesn't check for loss, so a buffer mapped before a loss can still be unmapped during it.
// Without this call the next Map of the buffer is refused.
void RecordingDevice::Unmap(GpuBuffer buf)
{
    auto it = m_buffers.find(buf.id);
    if (it == m_buffers.end() || !it->second.mapped) return;
    it->second.mapped = false;
    Line("Unmap %u", buf.id);
}

// Records the request alone; the stored lower levels keep the bytes they had.
void RecordingDevice::GenerateMips(GpuTexture tex) { Line("GenerateMips %u", tex.id); }
// Also a record alone: the destination's bytes don't change, and the ids aren't checked.
void RecordingDevice::ResolveTexture(GpuTexture dest, GpuTexture source) { Line("ResolveTexture %u %u", dest.id, source.id); }

// Copies level 0 when size and format agree, which works for block formats too because the level
// is taken whole. On a mismatch the line is written but no bytes move; for an unknown id there is
// no line either.
void RecordingDevice::CopyTexture(GpuTexture dest, GpuTexture source)
{
    auto d = m_textures.find(dest.id), s = m_textures.find(source.id);
    if (d == m_textures.end() || s == m_textures.end()) return;
    if (d->second.desc.width == s->second.desc.width && d->second.desc.height == s->second.desc.height &&
        d->second.desc.format == s->second.desc.format)
        d->second.levels[0] = s->second.levels[0];
    Line("CopyTexture %u %u", dest.id, source.id);
}

// Reads level 0 into the caller's memory. Block formats and rectangles that are empty or outside
// the texture are refused without a line. An outRowPitch of 0 packs the rows: a rectangle 3 wide
// and 2 high with one-byte texels writes 6 bytes.
GpuResult RecordingDevice::ReadTexture(GpuTexture tex, const GpuRect& rect, void* out, uint32_t outRowPitch)
{
    if (LostNow()) return kGpuErrDeviceRemoved;
    auto it = m_textures.find(tex.id);
    if (it == m_textures.end() || out == nullptr || IsBlock(it->second.desc.format)) return kGpuErrInvalidArg;
    const TextureRecord& t = it->second;
    if (rect.left < 0 || rect.top < 0 || rect.right > int32_t(t.desc.width) || rect.bottom > int32_t(t.desc.height) ||
        rect.left >= rect.right || rect.top >= rect.bottom)
        return kGpuErrInvalidArg;
    const uint32_t bpp = BytesPerTexel(t.desc.format);
    const size_t rowBytes = size_t(t.desc.width) * bpp, n = size_t(rect.right - rect.left) * bpp;
    const uint32_t pitch = outRowPitch ? outRowPitch : uint32_t(n);
    for (int32_t y = rect.top; y < rect.bottom; ++y)
        memcpy(static_cast<uint8_t*>(out) + size_t(y - rect.top) * pitch,
               t.levels[0].data() + size_t(y) * rowBytes + size_t(rect.left) * bpp, n);
    Line("ReadTexture %u %d,%d,%d,%d", tex.id, rect.left, rect.top, rect.right, rect.bottom);
    return kGpuOk;
}

// ---- binding ----

void RecordingDevice::SetRenderTargets(const GpuTexture* colour, uint32_t count, GpuTexture depth)
{
    count = std::min<uint32_t>(count, kGpuMaxTargets);
    // Slots past count are emptied, so targets from an earlier call with more of them don't linger
    // in later draw records. The line below names four slots, so kGpuMaxTargets must not fall
    // below 4.
    for (int i = 0; i < kGpuMaxTargets; ++i) m_bound.targets[i] = (colour && uint32_t(i) < count) ? colour[i] : GpuTexture{};
    m_bound.targetCount = count;
    m_bound.depth = depth;
    Line("SetRenderTargets %u,%u,%u,%u depth=%u", m_bound.targets[0].id, m_bound.targets[1].id, m_bound.targets[2].id,
         m_bound.targets[3].id, depth.id);
}

void RecordingDevice::SetViewport(const GpuViewport& vp)
{
    m_bound.viewport = vp;
    Line("SetViewport %g,%g %gx%g depth=%g..%g", double(vp.x), double(vp.y), double(vp.width), double(vp.height),
         double(vp.minDepth), double(vp.maxDepth));
}

void RecordingDevice::SetScissor(const GpuRect& r)
{
    m_bound.scissor = r;
    Line("SetScissor %d,%d,%d,%d", r.left, r.top, r.right, r.bottom);
}

void RecordingDevice::SetBlendState(GpuBlendState state, const float f[4], uint32_t sampleMask)
{
    m_bound.blend = state;
    // The factors are copied, so the bound state and the draws that capture it don't depend on the
    // caller's array.
    for (int i = 0; i < 4; ++i) m_bound.blendFactor[i] = f ? f[i] : 0.0f;
    m_bound.sampleMask = sampleMask;
    Line("SetBlendState %u factor=%g,%g,%g,%g mask=0x%x", state.id, double(m_bound.blendFactor[0]),
         double(m_bound.blendFactor[1]), double(m_bound.blendFactor[2]), double(m_bound.blendFactor[3]), sampleMask);
}

void RecordingDevice::SetDepthStencilState(GpuDepthStencilState state, uint32_t stencilRef)
{
    m_bound.depthStencil = state;
    m_bound.stencilRef = stencilRef;
    Line("SetDepthStencilState %u ref=%u", state.id, stencilRef);
}

void RecordingDevice::SetRasterizerState(GpuRasterizerState state)
{
    m_bound.rasterizer = state;
    Line("SetRasterizerState %u", state.id);
}

void RecordingDevice::SetSamplers(GpuStage stage, uint32_t first, const GpuSamplerState* s, uint32_t count)
{
    // Index 0 is the vertex stage and 1 the pixel stage, as in SetTextures and SetConstantBuffer;
    // readers of a draw record need the same mapping.
    const int st = stage == GpuStage::Vertex ? 0 : 1;
    // Slots from kGpuMaxStages up are dropped without a line. A null array empties the range, and
    // each slot written gets its own line.
    for (uint32_t i = 0; i < count && first + i < uint32_t(kGpuMaxStages); ++i) {
        m_bound.samplers[st][first + i] = s ? s[i] : GpuSamplerState{};
        Line("SetSampler %s %u %u", StageName(stage), first + i, m_bound.samplers[st][first + i].id);
    }
}

void RecordingDevice::SetTextures(GpuStage stage, uint32_t first, const GpuTexture* t, uint32_t count)
{
    const int st = stage == GpuStage::Vertex ? 0 : 1;
    for (uint32_t i = 0; i < count && first + i < uint32_t(kGpuMaxStages); ++i) {
        m_bound.textures[st][first + i] = t ? t[i] : GpuTexture{};
        Line("SetTexture %s %u %u", StageName(stage), first + i, m_bound.textures[st][first + i].id);
    }
}

void RecordingDevice::SetConstantBuffer(GpuStage stage, uint32_t slot, GpuBuffer buffer)
{
    // A slot out of range is ignored and leaves no line, so it can't be found in the record.
    if (slot >= uint32_t(kGpuMaxConstantSlots)) return;
    m_bound.constants[stage == GpuStage::Vertex ? 0 : 1][slot] = buffer;
    Line("SetConstantBuffer %s %u %u", StageName(stage), slot, buffer.id);
}

void RecordingDevice::SetShaders(GpuShader vertex, GpuShader pixel)
{
    m_bound.vertexShader = vertex;
    m_bound.pixelShader = pixel;
    Line("SetShaders %u %u", vertex.id, pixel.id);
}

void RecordingDevice::SetInputLayout(GpuInputLayout layout)
{
    m_bound.layout = layout;
    Line("SetInputLayout %u", layout.id);
}

// The buffer is looked up at Draw and not here. A stride of 0 is accepted, but Draw then captures
// no vertex bytes.
void RecordingDevice::SetVertexBuffer(GpuBuffer buffer, uint32_t stride, uint32_t offset)
{
    m_bound.vertexBuffer = buffer;
    m_bound.stride = stride;
    m_bound.offset = offset;
    Line("SetVertexBuffer %u stride=%u offset=%u", buffer.id, stride, offset);
}

void RecordingDevice::SetTopology(GpuTopology topology)
{
    m_bound.topology = topology;
    Line("SetTopology %d", int(topology));
}

// ---- commands ----

void RecordingDevice::ClearTarget(GpuTexture target, const float c[4])
{
    // The colour must point to four floats, unlike in ClearBoundRect, where null means that colour
    // isn't cleared. The texture's stored bytes stay as they are.
    Line("ClearTarget %u %g,%g,%g,%g", target.id, double(c[0]), double(c[1]), double(c[2]), double(c[3]));
}

void RecordingDevice::ClearDepthStencil(GpuTexture depth, bool clearDepth, bool clearStencil, float d, uint8_t s)
{
    Line("ClearDepthStencil %u depth=%d stencil=%d %g %u", depth.id, clearDepth, clearStencil, double(d), s);
}

void RecordingDevice::ClearBoundRect(const GpuRect& r, const float* c, bool clearDepth, bool clearStencil, float d,
                                     uint8_t s)
{
    if (c)
        Line("ClearBoundRect %d,%d,%d,%d colour=%g,%g,%g,%g depth=%d stencil=%d %g %u", r.left, r.top, r.right,
             r.bottom, double(c[0]), double(c[1]), double(c[2]), double(c[3]), clearDepth, clearStencil, double(d), s);
    else
        Line("ClearBoundRect %d,%d,%d,%d colour=none depth=%d stencil=%d %g %u", r.left, r.top, r.right, r.bottom,
             clearDepth, clearStencil, double(d), s);
}

// Takes a snapshot: the bound state and the vertex bytes are copied, so later updates or releases
// don't alter the record. The bindings aren't checked, and a draw without a usable vertex buffer
// is recorded with empty vertices.
void RecordingDevice::Draw(uint32_t vertexCount, uint32_t firstVertex)
{
    DrawRecord rec;
    rec.bound = m_bound;
    rec.vertexCount = vertexCount;
    rec.firstVertex = firstVertex;
    auto it = m_buffers.find(m_bound.vertexBuffer.id);
    if (it != m_buffers.end() && m_bound.stride > 0) {
        // Worked out in 64 bits, since firstVertex times stride can exceed 32.
        const uint64_t start = uint64_t(m_bound.offset) + uint64_t(firstVertex) * m_bound.stride;
        const uint64_t len = uint64_t(vertexCount) * m_bound.stride;
        const uint64_t size = it->second.bytes.size();
        if (start < size) {
            // Cuts the range at the end of the buffer. With 1000 bytes, stride 32, first vertex 30
            // and 4 vertices, start is 960 and len 128, but 40 bytes are kept. The record's
            // vertices can thus be shorter than vertexCount * stride.
            const uint64_t n = std::min(len, size - start);
            rec.vertices.assign(it->second.bytes.begin() + long(start), it->second.bytes.begin() + long(start + n));
        }
    }
    Line("Draw %u first=%u topology=%d vb=%u stride=%u", vertexCount, firstVertex, int(m_bound.topology),
         m_bound.vertexBuffer.id, m_bound.stride);
    // Draw records follow the same switch as kept lines; a device that only writes to a stream
    // doesn't collect them in memory.
    if (m_keepLines) m_draws.push_back(std::move(rec));
}

void RecordingDevice::Flush() { Line("Flush"); }

GpuResult RecordingDevice::ResizeBackBuffer(uint32_t width, uint32_t height)
{
    if (LostNow()) return kGpuErrDeviceRemoved;
    // The limits are those of CreateTexture2D. A refused size leaves the previous one in place and
    // writes no line.
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return kGpuErrInvalidArg;
    m_backWidth = width;
    m_backHeight = height;
    Line("ResizeBackBuffer %ux%u", width, height);
    return kGpuOk;
}

void RecordingDevice::SetSwapInterval(int interval)
{
    m_swapInterval = interval;
    Line("SetSwapInterval %d", interval);
}

GpuResult RecordingDevice::Present(int syncInterval, uint32_t flags)
{
    if (LostNow()) {
        Line("Present %d 0x%x -> device removed", syncInterval, flags);
        return kGpuErrDeviceRemoved;
    }
    // Counts successful presents only, since a lost device has returned above.
    ++m_presents;
    Line("Present %d 0x%x", syncInterval, flags);
    // Flushing once per present puts the record of finished frames out of the stream's buffer, so
    // they survive if the process ends abruptly later.
    if (m_out) fflush(m_out);
    return kGpuOk;
}

void RecordingDevice::BlitToBackBuffer(GpuTexture source) { Line("BlitToBackBuffer %u", source.id); }

} // namespace host
