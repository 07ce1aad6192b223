/*
 * Collects vertices in a CPU staging buffer and draws them in batches through a ring of dynamic
 * vertex buffers. GR_D3D_ReserveVertices hands out staging space and flushes first when the new
 * vertices cannot join the open batch. GR_D3D_FlushVertexBatch copies the staged bytes into a node
 * picked by ChooseNode, then GR_D3D_DrawPrimitive selects shaders and input layout and draws.
 * g_Batch holds the open batch, and g_FrameNumber, advanced by GR_D3D_BatchEndFrame, decides which
 * nodes may be reused. GR_D3D_CreateBuiltinShaders must have run with a device before the built-in
 * shaders can draw.
 */
#include "graphics/device/VertexBatcher.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/Display.h"

using namespace host;

BatchState g_Batch = {-1, nullptr, 0, 1, 0, nullptr, 0, 0, true, 0, 0, 0, 0, 0, 0, 0};
VertexRing g_VertexRing = {};
uint64_t g_FrameNumber = 0;
const ShaderDrawHooks* g_CurrentShaderHooks = nullptr;

namespace {
// The services table is constant-initialised, so filling the slot while
// this unit initialises is safe.
[[maybe_unused]] const bool s_flushInstalled = (g_GraphicsServices.flushBatch = GR_D3D_FlushVertexBatch, true);
}

namespace {

// Staging larger than this is refused: with fans drawn as lists (three times
// the bytes) a ring node's size still fits 32 bits.
constexpr uint64_t kMaxStagingBytes = 1ull << 28;

UserVertexFormatLookup g_UserFormats = nullptr;

enum { kVSPlain, kVSTextured, kVSUnlit, kVSLit, kVSCount };
struct Builtins {
    GpuShader vs[kVSCount];
    GpuShader psUntextured, psTextured;
    GpuInputLayout layout16, layout24, layout36;
    // Layouts of user formats per built-in vertex shader.
    std::vector<std::pair<uint32_t, GpuInputLayout>> cache[kVSCount];
};
Builtins g_Builtins;

// Usage codes each built-in vertex shader takes, in input order; trailing zeros are padding beyond
// kInputCount. The fixed element tables in GR_D3D_CreateBuiltinShaders follow the same order.
const uint16_t kInputs[kVSCount][4] = {{1, 2, 0, 0}, {1, 2, 4, 0}, {1, 3, 2, 4}, {1, 3, 2, 4}};
const uint32_t kInputCount[kVSCount] = {2, 3, 4, 4};

bool LookupUser(uint32_t format, UserVertexFormatInfo* info)
{
    return (format & kUserVertexFormatBit) && g_UserFormats && g_UserFormats(format, info);
}

// Device failures go through the one checker (its text, its device-loss handling).
void ReportFailure(GpuResult r, const char* call) { GR_CHECK(r, call); }

// Builds the layout that feeds a user format to a built-in shader, and caches it per shader and
// format. An empty result makes GR_D3D_DrawPrimitive skip the draw.
GpuInputLayout UserLayout(int vs, uint32_t format)
{
    for (auto& [f, l] : g_Builtins.cache[vs])
        if (f == format) return l;
    UserVertexFormatInfo info{};
    if (!LookupUser(format, &info) || !g_Builtins.vs[vs]) return {};
    GpuInputElement elements[4];
    for (uint32_t i = 0; i < kInputCount[vs]; ++i) {
        // Elements are matched by usage, not position: a format listing usages 2, 1, 4 is
        // reordered to 1, 2, 4 for kVSTextured. A missing usage ends the attempt.
        uint32_t j = 0;
        while (j < info.elementCount && info.usage[j] != kInputs[vs][i]) ++j;
        if (j == info.elementCount) return {};
        elements[i] = info.elements[j];
    }
    GpuInputLayout layout;
    GpuDevice* dev = Gpu_Device();
    const GpuResult r = dev->CreateInputLayout(elements, kInputCount[vs], info.stride, g_Builtins.vs[vs], &layout);
    if (GpuFailed(r)) {
        ReportFailure(r, "GR_D3D_Device->CreateInputLayout");
        // Failures are not cached, so the next draw with this format tries again.
        return {};
    }
    g_Builtins.cache[vs].emplace_back(format, layout);
    return layout;
}

// Rounds up to a power of two, so 5000 bytes become 8192. kMaxStagingBytes is itself a power of
// two, so a request within the limit never grows past it.
void GrowStaging(uint64_t bytes)
{
    uint64_t size = 1;
    while (size < bytes) size <<= 1;
    g_Batch.staging = static_cast<uint8_t*>(MemoryManager::ReAlloc(g_Batch.staging, size, __FILE__, __LINE__, false));
    g_Batch.stagingSize = size;
}

// Returns a node with room for the bytes at its writeOffset, or null when a new one cannot be
// created. It tries the current node, then older ones, then adds a node to the ring.
GPUVertexBuffer* ChooseNode(uint32_t bytes, uint32_t stride)
{
    VertexRing& ring = g_VertexRing;
    if (GPUVertexBuffer* cur = ring.current) {
        // Rounds the offset up to a whole vertex of this stride: offset 40 with stride 24 becomes
        // 48.
        const uint64_t aligned = (uint64_t(cur->writeOffset) + stride - 1) / stride * stride;
        if (aligned + bytes <= cur->size) {
            cur->writeOffset = uint32_t(aligned);
            return cur;
        }
        uint32_t probes = 0;
        // Walks once round the ring from the node after the current one, wrapping from the tail to
        // the head.
        for (GPUVertexBuffer* n = cur->next ? cur->next : ring.head; n != cur; n = n->next ? n->next : ring.head) {
            ++probes;
            // A node used in this frame may still hold vertices of earlier draws, so only nodes
            // last used in a previous frame are rewound.
            if (n->size >= bytes && n->lastUseFrame < g_FrameNumber) {
                g_Batch.largestProbe = std::max(g_Batch.largestProbe, probes);
                n->writeOffset = 0;
                ring.current = n;
                return n;
            }
        }
        g_Batch.largestProbe = std::max(g_Batch.largestProbe, probes);
    }
    auto* node = new GPUVertexBuffer{};
    // The node holds whole vertices of the open batch's format. Since bytes is a multiple of
    // stride, the division never makes it too small for this batch.
    if (!GPUVertexBuffer::Create(node, g_Batch.format, std::max<uint32_t>(kRingNodeBytes, bytes) / stride, 2)) {
        delete node;
        return nullptr;
    }
    if (ring.tail) ring.tail->next = node;
    else ring.head = node;
    ring.tail = node;
    ring.current = node;
    ++ring.count;
    return node;
}

// Type -1 means no open batch, and newBatch stops the next reservation from extending this one.
// Staging memory is kept for reuse.
void CloseBatch()
{
    g_Batch.type = -1;
    g_Batch.count = 0;
    g_Batch.newBatch = true;
}

} // namespace

void GR_D3D_SetUserVertexFormatLookup(UserVertexFormatLookup lookup) { g_UserFormats = lookup; }
UserVertexFormatLookup GR_D3D_GetUserVertexFormatLookup() { return g_UserFormats; }

uint32_t GR_D3D_FormatStride(uint32_t format)
{
    // Without the user bit, the format number is itself the stride, so format 24 means 24 bytes.
    // Zero and unknown formats give 1, which keeps callers that divide by the stride from dividing
    // by zero.
    if (!(format & kUserVertexFormatBit)) return format ? format : 1;
    UserVertexFormatInfo info{};
    if (!LookupUser(format, &info) || info.stride == 0) {
        QV_DEBUG_LOG("Invalid vertex format: 0x%x\n", format);
        return 1;
    }
    return info.stride;
}

bool GPUVertexBuffer::Create(GPUVertexBuffer* node, uint32_t format, uint32_t count, uint32_t flags)
{
    node->flags = flags;
    node->format = format;
    node->stride = GR_D3D_FormatStride(format);
    const uint64_t size = uint64_t(count) * node->stride;
    // A size beyond 32 bits is stored as 0 and refused below, just like an empty buffer.
    node->size = size > 0xFFFFFFFFull ? 0 : uint32_t(size);
    node->writeOffset = 0;
    node->lastUseFrame = 0;
    GpuDevice* dev = Gpu_Device();
    if (!dev || node->size == 0) return false;
    GpuBufferDesc desc;
    desc.byteSize = node->size;
    desc.bind = kGpuBindVertex;
    // Flag 2 asks for a dynamic buffer, which ring nodes need because each flush maps them for
    // writing.
    desc.dynamic = flags & 2;
    const GpuResult r = dev->CreateBuffer(desc, nullptr, &node->buffer);
    if (GpuFailed(r)) {
        ReportFailure(r, "GR_D3D_Device->CreateBuffer");
        return false;
    }
    return true;
}

void GPUVertexBuffer::Upload(GPUVertexBuffer* node, const void* data, uint32_t length)
{
    if (GpuDevice* dev = Gpu_Device()) dev->UpdateBuffer(node->buffer, 0, data, std::min(length, node->size));
}

void GR_D3D_ForgetBatchTexture(Texture* record)
{
    // Vertices already reserved against the record are drawn without it.
    if (g_Batch.texture == record) g_Batch.texture = nullptr;
}

// Returns space for count vertices, which the caller must fill before the next reservation or
// flush, since growing can move the staging block. Null means the request was refused.
uint8_t* GR_D3D_ReserveVertices(int32_t type, Texture* texture, uint32_t format, uint32_t count)
{
    BatchState& b = g_Batch;
    ++b.reservations;
    // A pending render state also ends the batch, because the staged vertices belong to the states
    // before the change.
    const bool extend = b.type == type && b.texture == texture && b.format == format &&
                        RenderStateManager::g_State.dirtyAny == 0 && !b.newBatch &&
                        uint64_t(b.count) + count <= b.capacity;
    uint64_t target;
    if (!extend) {
        const uint64_t k = b.type != -1 ? b.count : 0;
        // Remembers, before the flush resets the count, that the batch ended for lack of room, so
        // that staging can grow to hold both parts next time. With stride 24 and 8192 bytes the
        // capacity is 341; adding 100 vertices to 300 asks for 400, and staging doubles to 16384
        // if kBatchGrowLimit allows it.
        const bool overflow = k > 0 && k + count > b.capacity && k + count <= kBatchGrowLimit;
        GR_D3D_FlushBatch();
        b.type = type;
        b.texture = texture;
        b.format = format;
        b.stride = GR_D3D_FormatStride(format);
        b.capacity = uint32_t(std::min<uint64_t>(b.stagingSize / b.stride, 0xFFFFFFFFu));
        // Strips and fans stay marked as new, so each reservation gets its own draw; appending
        // would join separate shapes together.
        b.newBatch = type == kPrimLineStrip || type == kPrimTriangleStrip || type == kPrimTriangleFan;
        target = overflow ? k + count : count;
    } else {
        target = uint64_t(b.count) + count;
    }
    const uint64_t bytes = target * b.stride;
    if (bytes > kMaxStagingBytes || uint64_t(count) * b.stride > kMaxStagingBytes) {
        QV_LOG("Vertex batch of %llu bytes refused\n", (unsigned long long)(uint64_t(count) * b.stride));
        CloseBatch();
        return nullptr;
    }
    if (bytes > b.stagingSize) {
        GrowStaging(bytes);
        // Capacity counts vertices of the current stride, so it must be recomputed whenever
        // staging grows.
        b.capacity = uint32_t(b.stagingSize / b.stride);
    }
    uint8_t* p = b.staging + uint64_t(b.stride) * b.count;
    b.count += count;
    return p;
}

// Draws the open batch and closes it even when no node or mapping could be had, in which case its
// vertices are dropped.
void GR_D3D_FlushVertexBatch()
{
    BatchState& b = g_Batch;
    if (b.type == -1) {
        RenderStateManager::Flush();
        return;
    }
    b.largestBatch = std::max(b.largestBatch, b.count);
    const uint32_t n = b.count;
    const bool fan = b.type == kPrimTriangleFan;
    const int32_t drawnType = fan ? kPrimTriangleList : b.type;
    // A fan of n vertices becomes n - 2 separate triangles: 5 vertices give 9, and fewer than 3
    // draw nothing.
    const uint32_t drawn = fan ? (n >= 3 ? (n - 2) * 3 : 0) : n;
    const uint64_t bytes = uint64_t(drawn) * b.stride;
    GpuDevice* dev = Gpu_Device();
    GPUVertexBuffer* node = (drawn && dev && bytes <= 0xFFFFFFFFull) ? ChooseNode(uint32_t(bytes), b.stride) : nullptr;
    if (node) {
        void* mapped = nullptr;
        // A write at offset 0 discards the old contents, so the GPU can finish with them
        // undisturbed. Later writes promise not to touch bytes that earlier draws may still be
        // reading.
        const GpuMap mode = node->writeOffset == 0 ? GpuMap::WriteDiscard : GpuMap::WriteNoOverwrite;
        if (!GpuFailed(dev->Map(node->buffer, mode, &mapped)) && mapped) {
            node->lastUseFrame = g_FrameNumber;
            uint8_t* dst = static_cast<uint8_t*>(mapped) + node->writeOffset;
            if (fan) {
                const uint32_t s = b.stride;
                // Each triangle takes the first vertex and two neighbours: 5 vertices give (0, 1,
                // 2), (0, 2, 3) and (0, 3, 4).
                for (uint32_t i = 1; i + 1 < n; ++i) {
                    memcpy(dst, b.staging, s);
                    memcpy(dst + s, b.staging + uint64_t(i) * s, s);
                    memcpy(dst + 2 * s, b.staging + uint64_t(i + 1) * s, s);
                    dst += 3 * s;
                }
            } else {
                memcpy(dst, b.staging, bytes);
            }
            dev->Unmap(node->buffer);
            if (b.textureStage >= 0) RenderStateManager::SetTexture(b.textureStage, b.texture);
            GR_D3D_DrawPrimitive(drawnType, drawn, node->writeOffset, b.format, node->buffer);
            b.frameVertices += drawn;
            ++b.batchesDrawn;
            // Advances only after the draw, which needs the offset where this batch starts.
            node->writeOffset += uint32_t(bytes);
        }
    }
    CloseBatch();
    // Runs after the draw, so the batch is drawn before RenderStateManager::Flush handles pending
    // states.
    RenderStateManager::Flush();
}

void GR_D3D_DrawPrimitive(int32_t type, uint32_t count, uint32_t offset, uint32_t format, GpuBuffer buffer)
{
    GpuDevice* dev = Gpu_Device();
    if (!dev) return;
    const uint32_t stride = GR_D3D_FormatStride(format);
    GpuShader vs, ps;
    GpuInputLayout layout;
    bool builtin = false;
    // An active program binds itself and supplies the layout. vs and ps stay empty, so SetShaders
    // is skipped below, and all its constants are marked for upload.
    if (g_CurrentShaderHooks && g_CurrentShaderHooks->hasProgram()) {
        layout = g_CurrentShaderHooks->bind(format);
        g_DeviceState.dirty |= kDirtyMatrices | kDirtyPixelConstants | kDirtyVertexConstants | kDirtyLights;
    } else if (g_CurrentShaderHooks) {
        vs = g_Builtins.vs[kVSPlain], ps = g_Builtins.psUntextured, layout = g_Builtins.layout36;
    } else {
        builtin = true;
        const int lit = g_UseLitShader ? kVSLit : kVSUnlit;
        if (format == 16) {
            vs = g_Builtins.vs[kVSPlain], ps = g_Builtins.psUntextured, layout = g_Builtins.layout16;
        } else if (format == 24) {
            vs = g_Builtins.vs[kVSTextured], ps = g_Builtins.psTextured, layout = g_Builtins.layout24;
        } else if (format == 36) {
            vs = g_Builtins.vs[lit], ps = g_Builtins.psTextured, layout = g_Builtins.layout36;
        } else {
            UserVertexFormatInfo info{};
            // The mask has one bit per usage code and must match a shader's inputs exactly: usages
            // 1, 2 and 4 give 0x16, which selects kVSTextured. Any other set falls back to the
            // plain shader with the 36-byte layout.
            const uint32_t mask = LookupUser(format, &info) ? info.usageMask : 0;
            int which = -1;
            if (mask == ((1u << 1) | (1u << 2))) which = kVSPlain;
            else if (mask == ((1u << 1) | (1u << 2) | (1u << 4))) which = kVSTextured;
            else if (mask == ((1u << 1) | (1u << 2) | (1u << 3) | (1u << 4))) which = lit;
            if (which < 0) {
                vs = g_Builtins.vs[kVSPlain], ps = g_Builtins.psUntextured, layout = g_Builtins.layout36;
            } else {
                vs = g_Builtins.vs[which];
                ps = which == kVSPlain ? g_Builtins.psUntextured : g_Builtins.psTextured;
                layout = UserLayout(which, format);
            }
        }
    }
    if (!layout) {
        QV_DEBUG_LOG("Draw failed due to invalid input layout\n");
        return;
    }
    dev->SetVertexBuffer(buffer, stride, offset);
    GpuTopology topo = GpuTopology::PointList;
    // Types 2 to 5 are passed on as topology values unchanged; other types are drawn as points.
    if (type >= 2 && type <= 5) topo = GpuTopology(type);
    dev->SetTopology(topo);
    dev->SetInputLayout(layout);
    if (vs) dev->SetShaders(vs, ps);
    GR_D3D_ApplyPipelineState(builtin);
    // The start vertex is 0 because SetVertexBuffer already received the byte offset.
    dev->Draw(count, 0);
}

void GR_D3D_DrawVertexBuffer(int32_t type, uint32_t count, uint32_t offset, uint32_t format, Texture* texture,
                             GPUVertexBuffer* buffer)
{
    if (!buffer) return;
    // Batched vertices were submitted earlier, so they are drawn first to keep the order.
    GR_D3D_FlushBatch();
    if (g_Batch.textureStage >= 0) RenderStateManager::SetTexture(g_Batch.textureStage, texture);
    GR_D3D_DrawPrimitive(type, count, offset, format, buffer->buffer);
    ++g_Batch.batchesDrawn;
}

void GR_D3D_BatchEndFrame()
{
    // The flush must come before the frame number advances, so that the nodes it fills are stamped
    // with the ending frame and become reusable in the next one.
    GR_D3D_FlushBatch();
    ++g_FrameNumber;
    g_Batch.lastFrameVertices = g_Batch.frameVertices;
    g_Batch.frameVertices = 0;
    CloseBatch();
}

// Releases the old objects first, so it can be called again on a device reset. A failure does not
// stop the rest; the result is false if anything failed.
bool GR_D3D_CreateBuiltinShaders()
{
    GR_D3D_ReleaseBuiltinShaders();
    g_GraphicsServices.flushBatch = GR_D3D_FlushVertexBatch;
    GpuDevice* dev = Gpu_Device();
    if (!dev) return false;
    bool ok = true;
    std::string log;
    for (int i = 0; i < kVSCount; ++i) {
        const GpuResult r = dev->CreateShader({GpuStage::Vertex, GR_D3D_BuiltinVertexSource(i)}, &g_Builtins.vs[i], &log);
        if (GpuFailed(r)) ReportFailure(r, "GR_D3D_Device->CreateVertexShader"), ok = false;
    }
    GpuResult r = dev->CreateShader({GpuStage::Pixel, GR_D3D_BuiltinPixelSource(0)}, &g_Builtins.psUntextured, &log);
    if (GpuFailed(r)) ReportFailure(r, "GR_D3D_Device->CreatePixelShader"), ok = false;
    r = dev->CreateShader({GpuStage::Pixel, GR_D3D_BuiltinPixelSource(1)}, &g_Builtins.psTextured, &log);
    if (GpuFailed(r)) ReportFailure(r, "GR_D3D_Device->CreatePixelShader"), ok = false;
    if (!log.empty()) QV_DEBUG_LOG("%s\n", log.c_str());

    const GpuInputElement e16[] = {{GpuElementFormat::Float3, 0}, {GpuElementFormat::UByte4Norm, 12}};
    // Offsets need not ascend: the 24-byte vertex stores its Float2 at 0, its colour bytes at 8
    // and its Float3 at 12.
    const GpuInputElement e24[] = {{GpuElementFormat::Float3, 12}, {GpuElementFormat::UByte4Norm, 8},
                                   {GpuElementFormat::Float2, 0}};
    const GpuInputElement e36[] = {{GpuElementFormat::Float3, 0}, {GpuElementFormat::Float3, 12},
                                   {GpuElementFormat::UByte4Norm, 24}, {GpuElementFormat::Float2, 28}};
    // The 36-byte layout is created against the unlit shader, but GR_D3D_DrawPrimitive also uses
    // it with the lit shader and with the plain one as a fallback.
    struct { const GpuInputElement* e; uint32_t n, stride; int vs; GpuInputLayout* out; } layouts[] = {
        {e16, 2, 16, kVSPlain, &g_Builtins.layout16},
        {e24, 3, 24, kVSTextured, &g_Builtins.layout24},
        {e36, 4, 36, kVSUnlit, &g_Builtins.layout36},
    };
    for (auto& l : layouts) {
        // A layout is checked against a compiled vertex shader, so it is skipped when that shader
        // failed.
        if (!g_Builtins.vs[l.vs]) continue;
        r = dev->CreateInputLayout(l.e, l.n, l.stride, g_Builtins.vs[l.vs], l.out);
        if (GpuFailed(r)) ReportFailure(r, "GR_D3D_Device->CreateInputLayout"), ok = false;
    }
    return ok;
}

// Works without a device too: nodes are still deleted and handles cleared, only the device
// releases are skipped.
void GR_D3D_ReleaseBuiltinShaders()
{
    GpuDevice* dev = Gpu_Device();
    for (GPUVertexBuffer* n = g_VertexRing.head; n;) {
        GPUVertexBuffer* next = n->next;
        if (dev && n->buffer) dev->Release(n->buffer);
        delete n;
        n = next;
    }
    // Clears the current pointer as well, so ChooseNode cannot reach a deleted node and starts a
    // new ring.
    g_VertexRing = {};
    g_Batch.largestProbe = 0;
    if (dev) {
        for (auto& s : g_Builtins.vs)
            if (s) dev->Release(s);
        if (g_Builtins.psUntextured) dev->Release(g_Builtins.psUntextured);
        if (g_Builtins.psTextured) dev->Release(g_Builtins.psTextured);
        for (GpuInputLayout l : {g_Builtins.layout16, g_Builtins.layout24, g_Builtins.layout36})
            if (l) dev->Release(l);
        for (auto& c : g_Builtins.cache)
            for (auto& [f, l] : c) dev->Release(l);
    }
    // Cached layouts belong to the shaders just released and must not be found once new ones
    // exist.
    for (auto& c : g_Builtins.cache) c.clear();
    g_Builtins.vs[0] = g_Builtins.vs[1] = g_Builtins.vs[2] = g_Builtins.vs[3] = GpuShader{};
    g_Builtins.psUntextured = g_Builtins.psTextured = GpuShader{};
    g_Builtins.layout16 = g_Builtins.layout24 = g_Builtins.layout36 = GpuInputLayout{};
}
