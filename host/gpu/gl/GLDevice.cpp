/*
 * Implements the GPU device on an OpenGL context made for an SDL window. Handles are numbers
 * looked up in per-kind maps; the Set calls store state and mostly push it to GL at once, while
 * shader pairs and vertex attributes wait until Draw links and applies them. Clears, copies and
 * read-backs borrow GL state and then put it back through BindDrawFramebuffer and the Apply
 * methods, so these must stay able to rebuild GL state from the members alone. Switching between
 * the window and texture targets changes the clip origin, so viewport, scissor and winding are
 * recomputed with it.
 */
#include "host/gpu/gl/GLDevice.h"

#include <SDL.h>
#include <GL/glcorearb.h>

#if defined(QV_SANITIZE)
#include <dlfcn.h>
#include <link.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace host {

namespace {

// GL entry points, loaded through SDL from the context's driver.
#define QV_GL_FUNCS(X)                                                                                            \
    X(PFNGLGETERRORPROC, glGetError) X(PFNGLGETINTEGERVPROC, glGetIntegerv) X(PFNGLGETSTRINGPROC, glGetString)    \
    X(PFNGLGETSTRINGIPROC, glGetStringi) X(PFNGLENABLEPROC, glEnable) X(PFNGLDISABLEPROC, glDisable)              \
    X(PFNGLVIEWPORTPROC, glViewport) X(PFNGLSCISSORPROC, glScissor) X(PFNGLDEPTHRANGEPROC, glDepthRange)          \
    X(PFNGLGENTEXTURESPROC, glGenTextures) X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                           \
    X(PFNGLBINDTEXTUREPROC, glBindTexture) X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                                   \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D) X(PFNGLCOMPRESSEDTEXIMAGE2DPROC, glCompressedTexImage2D)           \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri) X(PFNGLTEXIMAGE2DMULTISAMPLEPROC, glTexImage2DMultisample)         \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei) X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                             \
    X(PFNGLGENERATEMIPMAPPROC, glGenerateMipmap) X(PFNGLGENBUFFERSPROC, glGenBuffers)                             \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers) X(PFNGLBINDBUFFERPROC, glBindBuffer)                               \
    X(PFNGLBUFFERDATAPROC, glBufferData) X(PFNGLBUFFERSUBDATAPROC, glBufferSubData)                               \
    X(PFNGLFENCESYNCPROC, glFenceSync) X(PFNGLCLIENTWAITSYNCPROC, glClientWaitSync)                               \
    X(PFNGLDELETESYNCPROC, glDeleteSync)                                                                          \
    X(PFNGLBINDBUFFERBASEPROC, glBindBufferBase) X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                   \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers) X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)           \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D) X(PFNGLDRAWBUFFERSPROC, glDrawBuffers)               \
    X(PFNGLREADBUFFERPROC, glReadBuffer) X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                           \
    X(PFNGLCLEARBUFFERFVPROC, glClearBufferfv) X(PFNGLCLEARBUFFERIVPROC, glClearBufferiv)                         \
    X(PFNGLCLEARBUFFERFIPROC, glClearBufferfi) X(PFNGLREADPIXELSPROC, glReadPixels)                               \
    X(PFNGLCREATESHADERPROC, glCreateShader) X(PFNGLDELETESHADERPROC, glDeleteShader)                             \
    X(PFNGLSHADERSOURCEPROC, glShaderSource) X(PFNGLCOMPILESHADERPROC, glCompileShader)                           \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv) X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                       \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram) X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                         \
    X(PFNGLATTACHSHADERPROC, glAttachShader) X(PFNGLLINKPROGRAMPROC, glLinkProgram)                               \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv) X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                   \
    X(PFNGLUSEPROGRAMPROC, glUseProgram) X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)                     \
    X(PFNGLGETACTIVEATTRIBPROC, glGetActiveAttrib) X(PFNGLGETUNIFORMBLOCKINDEXPROC, glGetUniformBlockIndex)       \
    X(PFNGLUNIFORMBLOCKBINDINGPROC, glUniformBlockBinding) X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)   \
    X(PFNGLUNIFORM1IPROC, glUniform1i) X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                             \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays) X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)           \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer) X(PFNGLVERTEXATTRIBIPOINTERPROC, glVertexAttribIPointer) \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)                                                \
    X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, glDisableVertexAttribArray) X(PFNGLDRAWARRAYSPROC, glDrawArrays)         \
    X(PFNGLFLUSHPROC, glFlush) X(PFNGLGENSAMPLERSPROC, glGenSamplers) X(PFNGLDELETESAMPLERSPROC, glDeleteSamplers) \
    X(PFNGLBINDSAMPLERPROC, glBindSampler) X(PFNGLSAMPLERPARAMETERIPROC, glSamplerParameteri)                     \
    X(PFNGLSAMPLERPARAMETERFPROC, glSamplerParameterf) X(PFNGLSAMPLERPARAMETERFVPROC, glSamplerParameterfv)       \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate) X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate) \
    X(PFNGLBLENDCOLORPROC, glBlendColor) X(PFNGLCOLORMASKPROC, glColorMask) X(PFNGLDEPTHMASKPROC, glDepthMask)    \
    X(PFNGLDEPTHFUNCPROC, glDepthFunc) X(PFNGLSTENCILFUNCSEPARATEPROC, glStencilFuncSeparate)                     \
    X(PFNGLSTENCILOPSEPARATEPROC, glStencilOpSeparate) X(PFNGLSTENCILMASKPROC, glStencilMask)                     \
    X(PFNGLPOLYGONMODEPROC, glPolygonMode) X(PFNGLCULLFACEPROC, glCullFace) X(PFNGLFRONTFACEPROC, glFrontFace)    \
    X(PFNGLPOLYGONOFFSETPROC, glPolygonOffset) X(PFNGLSAMPLEMASKIPROC, glSampleMaski)
// The function list is expanded twice, here into null pointers and in Init into loads that must
// succeed, so one new entry in the list serves both.
#define QV_GL_DECLARE(type, name) type name = nullptr;
// One table per device, filled by Init from the current context. The clip control pointer stands
// outside the list because Init checks it together with its extension and reports its absence with
// a message of its own.
struct GL {
    QV_GL_FUNCS(QV_GL_DECLARE)
    PFNGLCLIPCONTROLPROC glClipControl = nullptr;
};
#undef QV_GL_DECLARE

// Making, filling or mip-mapping a texture binds it on unit 0, under the
// texture the engine bound there for drawing (and still believes bound): the
// drawing binding is put back.
struct KeepUnit0Binding {
    const GL& gl;
    GLint previous = 0;
    // Both the query and the rebind act on the active texture unit, so this relies on unit 0 being
    // active. SetTextures selects unit 0 again before it returns for that reason.
    explicit KeepUnit0Binding(const GL& g) : gl(g) { gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous); }
    ~KeepUnit0Binding() { gl.glBindTexture(GL_TEXTURE_2D, GLuint(previous)); }
};

constexpr GLenum kAnisotropy = 0x84FE, kMaxAnisotropy = 0x84FF;

// How a format is stored and uploaded. Block formats leave format and type at 0, because the
// compressed upload call takes only the internal format and a byte size.
struct FormatInfo {
    GLenum internal, format, type;
    uint32_t bytes;     // per texel (per 4x4 block for block formats)
    bool block;
};

// Looks up the GL description of a format. The byte count drives all pitch arithmetic: an RGBA8
// row of 256 texels is 1024 bytes, while an 8x8 BC1 image is four blocks of 8 bytes, 32 in total.
FormatInfo Info(GpuFormat f)
{
    switch (f) {
    case GpuFormat::RGBA8: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, false};
    // Stored like RGBA8; only the channel order of uploads and read-backs differs.
    case GpuFormat::BGRA8: return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 4, false};
    case GpuFormat::R8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1, false};
    case GpuFormat::RG8: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2, false};
    // Blue in bits 0-3, red in 8-11: the engine's 16-bit layout.
    case GpuFormat::RGBA4: return {GL_RGBA4, GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV, 2, false};
    case GpuFormat::R16F: return {GL_R16F, GL_RED, GL_HALF_FLOAT, 2, false};
    case GpuFormat::RGBA16F: return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8, false};
    case GpuFormat::R32F: return {GL_R32F, GL_RED, GL_FLOAT, 4, false};
    case GpuFormat::RGBA32F: return {GL_RGBA32F, GL_RGBA, GL_FLOAT, 16, false};
    case GpuFormat::D24S8: return {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 4, false};
    case GpuFormat::BC1: return {0x83F1, 0, 0, 8, true};
    case GpuFormat::BC2: return {0x83F2, 0, 0, 16, true};
    case GpuFormat::BC3: return {0x83F3, 0, 0, 16, true};
    case GpuFormat::BC7: return {0x8E8C, 0, 0, 16, true};
    // An internal format of 0 marks a format without a GL counterpart, which CreateTexture2D
    // refuses.
    default: return {0, 0, 0, 0, false};
    }
}

// One table serves colour and alpha factors alike, since GL reads a colour factor in an alpha slot
// as that colour's alpha component. A value outside the enumeration becomes GL_ONE.
GLenum BlendFactor(GpuBlend b)
{
    switch (b) {
    case GpuBlend::Zero: return GL_ZERO;
    case GpuBlend::One: return GL_ONE;
    case GpuBlend::SrcColor: return GL_SRC_COLOR;
    case GpuBlend::InvSrcColor: return GL_ONE_MINUS_SRC_COLOR;
    case GpuBlend::SrcAlpha: return GL_SRC_ALPHA;
    case GpuBlend::InvSrcAlpha: return GL_ONE_MINUS_SRC_ALPHA;
    case GpuBlend::DestAlpha: return GL_DST_ALPHA;
    case GpuBlend::InvDestAlpha: return GL_ONE_MINUS_DST_ALPHA;
    case GpuBlend::DestColor: return GL_DST_COLOR;
    case GpuBlend::InvDestColor: return GL_ONE_MINUS_DST_COLOR;
    case GpuBlend::SrcAlphaSat: return GL_SRC_ALPHA_SATURATE;
    case GpuBlend::BlendFactor: return GL_CONSTANT_COLOR;
    case GpuBlend::InvBlendFactor: return GL_ONE_MINUS_CONSTANT_COLOR;
    }
    return GL_ONE;
}

// Add and values outside the enumeration give GL_FUNC_ADD. With Min and Max, GL ignores the blend
// factors and compares the plain source and destination values.
GLenum BlendOp(GpuBlendOp o)
{
    switch (o) {
    case GpuBlendOp::Subtract: return GL_FUNC_SUBTRACT;
    case GpuBlendOp::RevSubtract: return GL_FUNC_REVERSE_SUBTRACT;
    case GpuBlendOp::Min: return GL_MIN;
    case GpuBlendOp::Max: return GL_MAX;
    default: return GL_FUNC_ADD;
    }
}

GLenum Compare(GpuComparison c)
{
    switch (c) {
    case GpuComparison::Never: return GL_NEVER;
    case GpuComparison::Less: return GL_LESS;
    case GpuComparison::Equal: return GL_EQUAL;
    case GpuComparison::LessEqual: return GL_LEQUAL;
    case GpuComparison::Greater: return GL_GREATER;
    case GpuComparison::NotEqual: return GL_NOTEQUAL;
    case GpuComparison::GreaterEqual: return GL_GEQUAL;
    default: return GL_ALWAYS;
    }
}

// The names cross over here: GL_INCR and GL_DECR are the saturating forms, so they belong to
// IncrSat and DecrSat, while plain Incr and Decr need the WRAP variants. With 8 stencil bits, 255
// stays 255 under IncrSat and becomes 0 under Incr.
GLenum StencilOp(GpuStencilOp o)
{
    switch (o) {
    case GpuStencilOp::Zero: return GL_ZERO;
    case GpuStencilOp::Replace: return GL_REPLACE;
    case GpuStencilOp::IncrSat: return GL_INCR;
    case GpuStencilOp::DecrSat: return GL_DECR;
    case GpuStencilOp::Invert: return GL_INVERT;
    case GpuStencilOp::Incr: return GL_INCR_WRAP;
    case GpuStencilOp::Decr: return GL_DECR_WRAP;
    default: return GL_KEEP;
    }
}

GLenum Address(GpuAddress a)
{
    switch (a) {
    case GpuAddress::Wrap: return GL_REPEAT;
    case GpuAddress::Mirror: return GL_MIRRORED_REPEAT;
    case GpuAddress::Border: return GL_CLAMP_TO_BORDER;
    default: return GL_CLAMP_TO_EDGE;   // mirror-once has no core equivalent
    }
}

// The OpenGL backend. It needs its context current on the calling thread for nearly every method,
// and it owns that context from construction on. Failed lookups of a handle are treated as "none"
// or ignored, so the maps are the only authority on which objects exist.
class GLDevice final : public GpuDevice {
public:
    // Takes over the context, which the destructor deletes; the window stays the caller's. No GL
    // call is possible until Init has loaded the entry points.
    GLDevice(SDL_Window* window, SDL_GLContext context) : m_window(window), m_context(context) {}
    ~GLDevice() override;
    bool Init(std::string* error);

    const char* Name() const override { return "OpenGL"; }
    std::string RendererText() const override { return m_renderer; }
    uint32_t MaxTextureDimension() const override { return m_maxTexture; }
    uint32_t MultisampleMask() const override { return m_msaaMask; }
    bool IsFormatSupported(GpuFormat f) const override
    {
        // Block formats depend on extensions found by Init; the remaining known formats are
        // accepted without asking the driver.
        if (f == GpuFormat::BC1 || f == GpuFormat::BC2 || f == GpuFormat::BC3) return m_s3tc;
        if (f == GpuFormat::BC7) return m_bptc;
        return f != GpuFormat::Unknown;
    }
    // Looks at m_lost alone, so a simulated loss shows here only after a checked call has picked
    // it up through LostNow.
    GpuResult DeviceRemovedReason() const override { return m_lost ? kGpuErrDeviceRemoved : kGpuOk; }
    GpuResult Recreate() override
    {
        // Both flags are cleared together, otherwise a loss still pending would strike the first
        // checked call after recovery. The context and its GL objects are not touched.
        m_lost = m_lossPending = false;
        return kGpuOk;
    }

    GpuResult CreateTexture2D(const GpuTextureDesc& desc, const GpuSubresourceData* initialLevels,
                              GpuTexture* out) override;
    GpuResult CreateBuffer(const GpuBufferDesc& desc, const void* initial, GpuBuffer* out) override;
    GpuResult CreateBlendState(const GpuBlendDesc& d, GpuBlendState* out) override { return Store(m_blend, d, out); }
    GpuResult CreateDepthStencilState(const GpuDepthStencilDesc& d, GpuDepthStencilState* out) override
    {
        return Store(m_depthStencil, d, out);
    }
    GpuResult CreateRasterizerState(const GpuRasterizerDesc& d, GpuRasterizerState* out) override
    {
        return Store(m_rasterizer, d, out);
    }
    GpuResult CreateSamplerState(const GpuSamplerDesc& desc, GpuSamplerState* out) override;
    GpuResult CreateShader(const GpuShaderSource& source, GpuShader* out, std::string* log) override;
    GpuResult LinkShaders(GpuShader vertex, GpuShader pixel, std::string* log) override;
    GpuResult CreateInputLayout(const GpuInputElement* elements, uint32_t count, uint32_t stride,
                                GpuShader vertexShader, GpuInputLayout* out) override;

    void Release(GpuTexture h) override;
    void Release(GpuBuffer h) override;
    // Blend, depth-stencil and rasterizer states and input layouts exist only as map entries, so
    // erasing the entry is the whole release. If a released state is still selected, GL keeps its
    // settings until the next matching Apply call, which finds no entry and uses the default
    // description.
    void Release(GpuBlendState h) override { m_blend.erase(h.id); }
    void Release(GpuDepthStencilState h) override { m_depthStencil.erase(h.id); }
    void Release(GpuRasterizerState h) override { m_rasterizer.erase(h.id); }
    void Release(GpuSamplerState h) override;
    void Release(GpuShader h) override;
    void Release(GpuInputLayout h) override { m_layouts.erase(h.id); }

    void UpdateTexture(GpuTexture tex, uint32_t mipLevel, const GpuRect* box, const GpuSubresourceData& data) override;
    void UpdateBuffer(GpuBuffer buf, uint32_t offset, const void* data, uint32_t size) override;
    GpuResult Map(GpuBuffer buf, GpuMap mode, void** data) override;
    void Unmap(GpuBuffer buf) override;
    void GenerateMips(GpuTexture tex) override;
    // CopyTexture goes through a framebuffer blit, and GL resolves the samples when a blit reads a
    // multisampled source into a single-sampled destination.
    void ResolveTexture(GpuTexture dest, GpuTexture source) override { CopyTexture(dest, source); }
    void CopyTexture(GpuTexture dest, GpuTexture source) override;
    GpuResult ReadTexture(GpuTexture tex, const GpuRect& rect, void* out, uint32_t outRowPitch) override;

    void SetRenderTargets(const GpuTexture* colour, uint32_t count, GpuTexture depth) override;
    void SetViewport(const GpuViewport& vp) override
    {
        // Kept in the caller's top-left terms and not as the converted GL values, so it can be
        // converted again when the target or the window height changes.
        m_viewport = vp;
        ApplyViewport();
    }
    void SetScissor(const GpuRect& rect) override
    {
        m_scissor = rect;
        ApplyScissor();
    }
    void SetBlendState(GpuBlendState state, const float blendFactor[4], uint32_t sampleMask) override;
    void SetDepthStencilState(GpuDepthStencilState state, uint32_t stencilRef) override;
    void SetRasterizerState(GpuRasterizerState state) override;
    void SetSamplers(GpuStage stage, uint32_t firstSlot, const GpuSamplerState* samplers, uint32_t count) override;
    void SetTextures(GpuStage stage, uint32_t firstSlot, const GpuTexture* textures, uint32_t count) override;
    void SetConstantBuffer(GpuStage stage, uint32_t slot, GpuBuffer buffer) override;
    void SetShaders(GpuShader vertex, GpuShader pixel) override
    {
        // Only remembered here; Draw links the pair or takes it from the cache, so the two shaders
        // can be changed without linking a combination that is never drawn.
        m_vs = vertex;
        m_ps = pixel;
    }
    void SetInputLayout(GpuInputLayout layout) override
    {
        m_layout = layout;
        // Attribute pointers depend on layout, buffer, stride and offset together, so a change to
        // any of them only marks them stale and the next Draw sets them once.
        m_attribsDirty = true;
    }
    void SetVertexBuffer(GpuBuffer buffer, uint32_t stride, uint32_t offset) override
    {
        m_vb = buffer;
        m_stride = stride;
        m_vbOffset = offset;
        m_attribsDirty = true;
    }
    void SetTopology(GpuTopology topology) override { m_topology = topology; }

    void ClearTarget(GpuTexture target, const float rgba[4]) override;
    void ClearDepthStencil(GpuTexture depth, bool clearDepth, bool clearStencil, float d, uint8_t s) override;
    void ClearBoundRect(const GpuRect& rect, const float* rgba, bool clearDepth, bool clearStencil, float d,
                        uint8_t s) override;
    void Draw(uint32_t vertexCount, uint32_t firstVertex) override;
    void Flush() override { gl.glFlush(); }

    GpuResult ResizeBackBuffer(uint32_t width, uint32_t height) override;
    void SetSwapInterval(int interval) override { m_wantedInterval = interval; }
    GpuResult Present(int syncInterval, uint32_t flags) override;
    uint32_t BackBufferWidth() const override { return m_backWidth; }
    uint32_t BackBufferHeight() const override { return m_backHeight; }
    void BlitToBackBuffer(GpuTexture source) override;
    // Arms the loss without reporting it; the next method that calls LostNow turns it into a real
    // one.
    void SimulateDeviceLoss() override { m_lossPending = true; }

private:
    struct Tex {
        GLuint name = 0;
        GLenum target = GL_TEXTURE_2D;
        GpuTextureDesc desc;
        // The number of levels really allocated, from 1 up to the full chain. Use this and not
        // desc.mipLevels, which may be 0 or larger than the chain.
        uint32_t levels = 1;
    };
    struct Buf {
        GLuint name = 0;
        GpuBufferDesc desc;
        std::vector<uint8_t> shadow;    // dynamic buffers: what Map hands out
        bool mapped = false;
        // Remembered from Map, because Unmap chooses its upload call by it.
        GpuMap mode = GpuMap::WriteDiscard;
    };
    struct Shader {
        GLuint name = 0;
        GpuStage stage = GpuStage::Vertex;
        uint32_t inputs = 0;    // qv_In<n> named by the source: bit n
    };
    struct Layout {
        std::vector<GpuInputElement> elements;
        // Used by ApplyAttribs when SetVertexBuffer was given a stride of 0.
        uint32_t stride = 0;
    };

    // Shared creation path for states that have no GL object: the description is copied into the
    // map under a new id. The output handle is cleared first, so a caller that ignores the result
    // holds "none" and not an old handle.
    template <typename Map, typename Desc, typename Handle>
    GpuResult Store(Map& map, const Desc& d, Handle* out)
    {
        if (out) *out = {};
        if (LostNow()) return kGpuErrDeviceRemoved;
        if (!out) return kGpuErrInvalidArg;
        const uint32_t id = ++m_nextId;
        map[id] = d;
        out->id = id;
        return kGpuOk;
    }
    // The gate of the checked calls: it turns a pending simulated loss into a lasting one and
    // reports it. From then on it keeps answering true until Recreate clears the flag.
    bool LostNow()
    {
        if (m_lossPending) {
            m_lossPending = false;
            m_lost = true;
        }
        return m_lost;
    }
    // Errors left by earlier calls are not this call's.
    void DrainErrors()
    {
        // GL may hold several error flags and each call returns and clears just one, hence the
        // loop.
        while (gl.glGetError() != GL_NO_ERROR) {
        }
    }
    GpuResult GLResult()
    {
        // The first flag decides the result and the rest are discarded, so that they do not leak
        // into a later check. GL_OUT_OF_MEMORY keeps its own code; every other GL error is
        // reported as an invalid argument.
        const GLenum e = gl.glGetError();
        if (e == GL_NO_ERROR) return kGpuOk;
        while (gl.glGetError() != GL_NO_ERROR) {
        }
        return e == GL_OUT_OF_MEMORY ? kGpuErrOutOfMemory : kGpuErrInvalidArg;
    }
    const Tex* FindTex(GpuTexture t) const
    {
        // Id 0 is never handed out, as the counter is incremented before use, so an empty handle
        // finds nothing here and comes back as null.
        auto it = m_textures.find(t.id);
        return it == m_textures.end() ? nullptr : &it->second;
    }
    void AttachDepth(GLenum fbTarget, const Tex* depth);
    bool OnBackBuffer() const { return m_onBackBuffer; }
    int32_t TargetHeight() const { return m_onBackBuffer ? int32_t(m_backHeight) : m_targetHeight; }
    void ApplyViewport();
    void ApplyScissor();
    void ApplyBlend();
    void ApplyDepthStencil();
    void ApplyRasterizer();
    void BindDrawFramebuffer();
    GLuint Program();
    GLuint LinkPair(uint32_t vertex, uint32_t pixel, std::string* log);
    void ApplyAttribs();

    // Declared under the short name that the macro in Init and the calls throughout the class rely
    // on.
    GL gl;
    SDL_Window* m_window;
    SDL_GLContext m_context;
    std::string m_renderer;
    uint32_t m_maxTexture = 2048, m_msaaMask = 0;
    int m_maxAttribs = 16;
    bool m_s3tc = false, m_bptc = false, m_aniso = false;
    bool m_lost = false, m_lossPending = false;
    // One counter for all kinds of object, counting up only. A released id therefore does not come
    // to mean a newer object, and a texture and a buffer do not share a number, short of the 32
    // bits wrapping.
    uint32_t m_nextId = 0;
    std::map<uint32_t, Tex> m_textures;
    std::map<uint32_t, Buf> m_buffers;
    std::map<uint32_t, GpuBlendDesc> m_blend;
    std::map<uint32_t, GpuDepthStencilDesc> m_depthStencil;
    std::map<uint32_t, GpuRasterizerDesc> m_rasterizer;
    // Samplers need no more than their GL name, as their parameters are set once at creation and
    // not read again.
    std::map<uint32_t, GLuint> m_samplers;
    std::map<uint32_t, Shader> m_shaders;
    std::map<uint32_t, Layout> m_layouts;
    // Linked programs by vertex and pixel shader id. The value 0 is a real entry: it records that
    // the pair failed to link.
    std::map<std::pair<uint32_t, uint32_t>, GLuint> m_programs;

    // m_fbo keeps the engine's bound colour and depth textures attached between calls. Separate
    // clears and copies attach their textures to m_scratchFbo and m_readFbo instead, so that the
    // bound set survives them. The single vertex array stays bound for the device's lifetime.
    GLuint m_fbo = 0, m_scratchFbo = 0, m_readFbo = 0, m_vao = 0;
    // Decides the clip origin, the vertical flip of rectangles and the winding. It must be up to
    // date before BindDrawFramebuffer or any Apply method runs.
    bool m_onBackBuffer = true;
    int32_t m_targetHeight = 0;
    GpuTexture m_targets[kGpuMaxTargets];
    uint32_t m_targetCount = 0;
    GpuTexture m_depth;
    GpuViewport m_viewport;
    GpuRect m_scissor;
    GpuBlendState m_blendState;
    float m_blendFactor[4] = {0, 0, 0, 0};
    GpuDepthStencilState m_dsState;
    uint32_t m_stencilRef = 0;
    GpuRasterizerState m_rsState;
    // Copied from the rasterizer state by ApplyRasterizer, so that ApplyScissor can restore the
    // test after a clear or a copy has changed it.
    bool m_scissorOn = false;
    GpuShader m_vs, m_ps;
    GpuInputLayout m_layout;
    GpuBuffer m_vb;
    uint32_t m_stride = 0, m_vbOffset = 0;
    bool m_attribsDirty = true;
    // Mirror of the attribute arrays enabled in the vertex array, bit n for location n, from which
    // ApplyAttribs works out which ones to switch off.
    uint32_t m_enabledAttribs = 0;
    GpuTopology m_topology = GpuTopology::TriangleList;
    uint32_t m_backWidth = 0, m_backHeight = 0;
    // The applied interval starts at -1, which equals neither 0 nor 1, so the first Present sets
    // the swap interval whatever is asked for.
    int m_wantedInterval = 0, m_interval = -1;
    GLsync m_lastFrame = nullptr;   // fence after the last presented frame
};

// Loads the entry points, reads the driver's limits and brings GL into the state the members
// describe. The context must already be current. On false, *error holds the reason and the object
// is fit only for destruction, so error must not be null.
bool GLDevice::Init(std::string* error)
{
#define QV_GL_LOAD(type, name)                                                      \
    gl.name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name));                 \
    if (gl.name == nullptr) {                                                       \
        *error = "missing GL entry point " #name;                                   \
        return false;                                                               \
    }
    // Expands to one load and one null check per listed function and leaves Init at the first one
    // missing, before any GL object has been made.
    QV_GL_FUNCS(QV_GL_LOAD)
#undef QV_GL_LOAD
    const char* renderer = reinterpret_cast<const char*>(gl.glGetString(GL_RENDERER));
    // Either string may come back null, so each has a fallback before it joins the renderer text.
    const char* version = reinterpret_cast<const char*>(gl.glGetString(GL_VERSION));
    m_renderer = std::string(renderer ? renderer : "unknown") + " (OpenGL " + (version ? version : "?") + ")";
    GLint n = 0;
    gl.glGetIntegerv(GL_NUM_EXTENSIONS, &n);
    bool clipControl = false;
    // The core profile has no single extension string; names are read one by one by index.
    for (GLint i = 0; i < n; ++i) {
        const char* e = reinterpret_cast<const char*>(gl.glGetStringi(GL_EXTENSIONS, GLuint(i)));
        if (!e) continue;
        if (!strcmp(e, "GL_ARB_clip_control")) clipControl = true;
        if (!strcmp(e, "GL_EXT_texture_compression_s3tc")) m_s3tc = true;
        if (!strcmp(e, "GL_ARB_texture_compression_bptc")) m_bptc = true;
        if (!strcmp(e, "GL_EXT_texture_filter_anisotropic") || !strcmp(e, "GL_ARB_texture_filter_anisotropic"))
            m_aniso = true;
    }
    // A non-null address does not prove support, since some platforms return one for functions the
    // driver lacks. The extension must be listed as well.
    gl.glClipControl = reinterpret_cast<PFNGLCLIPCONTROLPROC>(SDL_GL_GetProcAddress("glClipControl"));
    // Clip control is a hard requirement: it supplies the 0..1 depth range and the upper-left
    // origin for texture targets, and BindDrawFramebuffer calls it without a check.
    if (!clipControl || gl.glClipControl == nullptr) {
        *error = "the driver has no clip control (GL_ARB_clip_control)";
        return false;
    }
    GLint maxTex = 0, maxSamples = 0, maxAttribs = 16;
    gl.glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &maxAttribs);
    // At least 1, so that the clamp in LinkPair keeps a usable range even if the query left a
    // nonsensical value.
    m_maxAttribs = std::max<GLint>(maxAttribs, 1);
    gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTex);
    gl.glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    // Kept within 1..16384: a driver that reports 32768 is held to 16384, the same ceiling that
    // ResizeBackBuffer applies to the window.
    m_maxTexture = uint32_t(std::min<GLint>(std::max<GLint>(maxTex, 1), 16384));
    // Bit s stands for s samples. With a maximum of 8, the loop accepts 2, 4 and 8 and gives 0x4 +
    // 0x10 + 0x100 = 0x114, which CreateTexture2D tests with 1 << sampleCount.
    for (uint32_t s = 2; s <= 16; s *= 2)
        if (GLint(s) <= maxSamples) m_msaaMask |= 1u << s;
    gl.glGenFramebuffers(1, &m_fbo);
    gl.glGenFramebuffers(1, &m_scratchFbo);
    gl.glGenFramebuffers(1, &m_readFbo);
    gl.glGenVertexArrays(1, &m_vao);
    // A core context refuses attribute setup and draws without a vertex array. This one is bound
    // once and no other is used, which is what lets m_enabledAttribs mirror its state.
    gl.glBindVertexArray(m_vao);
    // GL assumes rows padded to 4 bytes by default. An R8 image 3 texels wide has 3-byte rows and
    // would be read askew, so both directions use byte alignment.
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    int w = 0, h = 0;
    // The size in pixels, which on scaled displays can differ from the window size. It is kept at
    // 1 or more so that the flip and blit arithmetic has a real extent.
    SDL_GL_GetDrawableSize(m_window, &w, &h);
    m_backWidth = uint32_t(std::max(w, 1));
    m_backHeight = uint32_t(std::max(h, 1));
    // No state object is selected yet, so the Apply methods fall back to default-constructed
    // descriptions. This makes GL agree with those defaults and not with its own, which differ,
    // for example in having the depth test off.
    BindDrawFramebuffer();
    ApplyBlend();
    ApplyDepthStencil();
    ApplyRasterizer();
    return GLResult() == kGpuOk || true;
}

// Deletes the GL objects while the context can still take the calls, then detaches and deletes the
// context. It also runs after a failed Init, when entry points may still be null: the maps are
// empty then, and the name checks below keep the remaining calls from being made.
GLDevice::~GLDevice()
{
    for (auto& [id, t] : m_textures) gl.glDeleteTextures(1, &t.name);
    for (auto& [id, b] : m_buffers) gl.glDeleteBuffers(1, &b.name);
    for (auto& [id, s] : m_samplers) gl.glDeleteSamplers(1, &s);
    for (auto& [id, s] : m_shaders) gl.glDeleteShader(s.name);
    // Failed links are stored as 0, which glDeleteProgram silently ignores.
    for (auto& [key, p] : m_programs) gl.glDeleteProgram(p);
    if (m_fbo) gl.glDeleteFramebuffers(1, &m_fbo);
    if (m_scratchFbo) gl.glDeleteFramebuffers(1, &m_scratchFbo);
    if (m_readFbo) gl.glDeleteFramebuffers(1, &m_readFbo);
    if (m_vao) gl.glDeleteVertexArrays(1, &m_vao);
    if (m_lastFrame) gl.glDeleteSync(m_lastFrame);
    SDL_GL_MakeCurrent(m_window, nullptr);
    SDL_GL_DeleteContext(m_context);
}

// ---- objects ----

GpuResult GLDevice::CreateTexture2D(const GpuTextureDesc& desc, const GpuSubresourceData* init, GpuTexture* out)
{
    // Cleared before any check, so every failure path leaves the caller with an empty handle.
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    // Flags left by earlier calls would otherwise be read by GLResult below and make this creation
    // fail for another call's mistake.
    DrainErrors();
    const FormatInfo fi = Info(desc.format);
    if (!out || desc.width == 0 || desc.height == 0 || desc.width > m_maxTexture || desc.height > m_maxTexture ||
        fi.internal == 0 || !IsFormatSupported(desc.format))
        return kGpuErrInvalidArg;
    Tex t;
    t.desc = desc;
    uint32_t full = 1;
    // Counts the halvings of the longer side down to 1, plus the base level. For 256x64 that is 8
    // halvings, so 9 levels; a request for 0 gives 9 and a request for 12 is cut to 9.
    for (uint32_t m = std::max(desc.width, desc.height); m > 1; m >>= 1) ++full;
    t.levels = desc.mipLevels == 0 ? full : std::min(desc.mipLevels, full);
    gl.glGenTextures(1, &t.name);
    if (desc.sampleCount > 1) {
        // Block formats cannot be multisampled, and the count must be one whose bit Init set. The
        // name has already been generated, so it is given back before leaving.
        if (fi.block || !(m_msaaMask & (1u << desc.sampleCount))) {
            gl.glDeleteTextures(1, &t.name);
            return kGpuErrInvalidArg;
        }
        t.target = GL_TEXTURE_2D_MULTISAMPLE;
        t.levels = 1;
        // GL keeps a separate binding for each texture target, so this leaves the 2D binding used
        // for drawing alone and needs no KeepUnit0Binding.
        gl.glBindTexture(t.target, t.name);
        gl.glTexImage2DMultisample(t.target, GLsizei(desc.sampleCount), fi.internal, GLsizei(desc.width),
                                   GLsizei(desc.height), GL_TRUE);
    } else {
        // Scoped to this branch, so the drawing texture is bound again as soon as the levels are
        // filled, before the result is checked.
        const KeepUnit0Binding keep(gl);
        gl.glBindTexture(GL_TEXTURE_2D, t.name);
        // The samplers made here use a mip filter in every case, and GL treats a texture as
        // incomplete when levels up to its maximum are absent. Naming the last level made keeps a
        // texture with a short chain, or with a single level, usable.
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, GLint(t.levels - 1));
        // Every level is specified even without initial data, so that the chain is complete and
        // UpdateTexture has storage to write into. When init is given, it must have an entry for
        // each of t.levels levels.
        for (uint32_t l = 0; l < t.levels; ++l) {
            // The shorter side reaches 0 before the longer one does, so both stop at 1: level 7 of
            // 256x64 is 2x1, not 2x0.
            const GLsizei w = GLsizei(std::max(1u, desc.width >> l)), h = GLsizei(std::max(1u, desc.height >> l));
            const void* data = init ? init[l].data : nullptr;
            if (fi.block) {
                // Sizes round up to whole 4x4 blocks. A level 10 texels wide takes (10 + 3) / 4 =
                // 3 blocks, which is 24 bytes a row in BC1.
                const uint32_t rowBytes = uint32_t((w + 3) / 4) * fi.bytes;
                std::vector<uint8_t> packed;
                // The compressed upload takes tightly packed block rows here, so data with a wider
                // pitch is first copied row by row. The copy is declared outside this branch
                // because data points into it until the upload below is done.
                if (data && init[l].rowPitch && init[l].rowPitch != rowBytes) {
                    const uint32_t rows = uint32_t((h + 3) / 4);
                    packed.resize(size_t(rowBytes) * rows);
                    for (uint32_t r = 0; r < rows; ++r)
                        memcpy(packed.data() + size_t(r) * rowBytes,
                               static_cast<const uint8_t*>(data) + size_t(r) * init[l].rowPitch, rowBytes);
                    data = packed.data();
                }
                const GLsizei size = GLsizei(rowBytes * uint32_t((h + 3) / 4));
                if (data) {
                    gl.glCompressedTexImage2D(GL_TEXTURE_2D, GLint(l), fi.internal, w, h, 0, size, data);
                } else {
                    // A level without data is sent as zero bytes, so that it exists with defined
                    // contents.
                    std::vector<uint8_t> zero(size_t(size), 0);
                    gl.glCompressedTexImage2D(GL_TEXTURE_2D, GLint(l), fi.internal, w, h, 0, size, zero.data());
                }
            } else {
                // GL counts the row length in texels, not bytes: a pitch of 1024 in RGBA8 becomes
                // 256. The division drops a remainder, so the pitch must be a multiple of the
                // texel size. 0 means tightly packed rows.
                gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, (data && init[l].rowPitch) ? GLint(init[l].rowPitch / fi.bytes) : 0);
                gl.glTexImage2D(GL_TEXTURE_2D, GLint(l), GLint(fi.internal), w, h, 0, fi.format, fi.type, data);
            }
        }
        // The row length is context state, not texture state, and would otherwise apply to later
        // uploads.
        gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    // Covers everything since DrainErrors, so one failed level, for instance for lack of memory,
    // fails the whole texture and its name is deleted.
    const GpuResult r = GLResult();
    if (GpuFailed(r)) {
        gl.glDeleteTextures(1, &t.name);
        return r;
    }
    const uint32_t id = ++m_nextId;
    m_textures[id] = t;
    out->id = id;
    return kGpuOk;
}

// Makes a GL buffer and, for a dynamic one, a copy in system memory of the same size. That copy is
// what Map hands out and Unmap uploads, so it must match the buffer's contents from the start.
GpuResult GLDevice::CreateBuffer(const GpuBufferDesc& desc, const void* initial, GpuBuffer* out)
{
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    if (!out || desc.byteSize == 0) return kGpuErrInvalidArg;
    DrainErrors();
    Buf b;
    b.desc = desc;
    gl.glGenBuffers(1, &b.name);
    // The copy-write binding point takes no part in drawing, so buffer uploads through it leave
    // the vertex and uniform bindings alone.
    gl.glBindBuffer(GL_COPY_WRITE_BUFFER, b.name);
    gl.glBufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(desc.byteSize), initial,
                    desc.dynamic ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW);
    if (desc.dynamic) {
        // A non-empty shadow also marks the buffer as dynamic for UpdateBuffer. It keeps this size
        // for life, which keeps the pointers given out by Map valid while the buffer exists.
        b.shadow.assign(desc.byteSize, 0);
        if (initial) memcpy(b.shadow.data(), initial, desc.byteSize);
    }
    const GpuResult r = GLResult();
    if (GpuFailed(r)) {
        gl.glDeleteBuffers(1, &b.name);
        return r;
    }
    const uint32_t id = ++m_nextId;
    // Moved so that the shadow's bytes are not copied; b must not be used afterwards.
    m_buffers[id] = std::move(b);
    out->id = id;
    return kGpuOk;
}

// Turns the filter code into GL's separate minification and magnification filters and stores the
// rest as sampler parameters. The sampler object overrides the filter settings of whichever
// texture shares its unit.
GpuResult GLDevice::CreateSamplerState(const GpuSamplerDesc& d, GpuSamplerState* out)
{
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    if (!out) return kGpuErrInvalidArg;
    GLuint s = 0;
    gl.glGenSamplers(1, &s);
    const bool aniso = d.filter == kGpuFilterAnisotropic;
    // Each bit makes one filter linear. 0x15 has all three and gives trilinear filtering; 0x14
    // lacks the mip bit and gives GL_LINEAR_MIPMAP_NEAREST. The anisotropic code counts as linear
    // in all three.
    const bool minLinear = aniso || (d.filter & 0x10), magLinear = aniso || (d.filter & 0x4),
               mipLinear = aniso || (d.filter & 0x1);
    const GLenum minF = minLinear ? (mipLinear ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST)
                                  : (mipLinear ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
    gl.glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, GLint(minF));
    gl.glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, magLinear ? GL_LINEAR : GL_NEAREST);
    gl.glSamplerParameteri(s, GL_TEXTURE_WRAP_S, GLint(Address(d.u)));
    gl.glSamplerParameteri(s, GL_TEXTURE_WRAP_T, GLint(Address(d.v)));
    gl.glSamplerParameteri(s, GL_TEXTURE_WRAP_R, GLint(Address(d.w)));
    gl.glSamplerParameterf(s, GL_TEXTURE_LOD_BIAS, d.mipLodBias);
    gl.glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, d.minLod);
    gl.glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, d.maxLod);
    gl.glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, d.border);
    // Skipped when the driver lists no anisotropic extension, which leaves plain trilinear
    // filtering. The range check turns a request for 0 into 1 and a request for 64 into 16.
    if (m_aniso && aniso) gl.glSamplerParameterf(s, kAnisotropy, float(std::clamp(d.maxAnisotropy, 1u, 16u)));
    (void)kMaxAnisotropy;
    // Called only to empty the error flags; a parameter the driver refuses does not make the
    // creation fail.
    GLResult();
    const uint32_t id = ++m_nextId;
    m_samplers[id] = s;
    out->id = id;
    return kGpuOk;
}

// Compiles the text and notes which vertex inputs it mentions, so that CreateInputLayout can check
// a layout without linking. On a compile failure nothing is stored and the GL shader is deleted at
// once.
GpuResult GLDevice::CreateShader(const GpuShaderSource& source, GpuShader* out, std::string* log)
{
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    if (!out) return kGpuErrInvalidArg;
    const GLuint s = gl.glCreateShader(source.stage == GpuStage::Vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    const char* text = source.glsl.c_str();
    gl.glShaderSource(s, 1, &text, nullptr);
    gl.glCompileShader(s);
    GLint ok = 0;
    gl.glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        if (log) {
            GLint len = 0;
            gl.glGetShaderiv(s, GL_INFO_LOG_LENGTH, &len);
            // The driver may report a length of 0, so there is always room for one character. The
            // reported length includes the closing zero, which the resize below trims away.
            log->assign(size_t(std::max(len, 1)), '\0');
            gl.glGetShaderInfoLog(s, len, nullptr, log->data());
            log->resize(strlen(log->c_str()));
        }
        gl.glDeleteShader(s);
        return kGpuErrFail;
    }
    const uint32_t id = ++m_nextId;
    uint32_t inputs = 0;
    // Searches the raw text, so a mention inside a comment counts as well. "qv_In12" sets bit 12;
    // a longer word such as "qv_Input" has no digit after the prefix and is passed over.
    for (size_t at = source.glsl.find("qv_In"); at != std::string::npos; at = source.glsl.find("qv_In", at + 5)) {
        const char* p = source.glsl.c_str() + at + 5;
        if (*p < '0' || *p > '9') continue;
        const long n = strtol(p, nullptr, 10);
        // The upper bound keeps the shift inside the 32-bit mask as well as inside the permitted
        // element count.
        if (n >= 0 && n < kGpuMaxInputElements) inputs |= 1u << n;
    }
    m_shaders[id] = {s, source.stage, inputs};
    out->id = id;
    return kGpuOk;
}

GpuResult GLDevice::CreateInputLayout(const GpuInputElement* elements, uint32_t count, uint32_t stride,
                                      GpuShader vertexShader, GpuInputLayout* out)
{
    if (out) *out = {};
    if (LostNow()) return kGpuErrDeviceRemoved;
    // The layout is checked against a live vertex shader, but that shader is not remembered: the
    // layout stays usable with other shaders and after this one is released.
    auto vs = m_shaders.find(vertexShader.id);
    if (!out || count > uint32_t(kGpuMaxInputElements) || (count && !elements) || vs == m_shaders.end() ||
        vs->second.stage != GpuStage::Vertex)
        return kGpuErrInvalidArg;
    // Every qv_In<n> the shader names needs element n.
    const bool fits = count >= 32 || (vs->second.inputs >> count) == 0;
    // The shift removes the inputs that have an element. With 3 elements and inputs 0, 1 and 3 the
    // mask 1011 becomes 1, so input 3 is unserved and the layout is refused. A count of 32 skips
    // the shift, which C++ leaves undefined at the full width.
    if (!fits) return kGpuErrInvalidArg;
    const uint32_t id = ++m_nextId;
    m_layouts[id] = {std::vector<GpuInputElement>(elements, elements + count), stride};
    out->id = id;
    return kGpuOk;
}

// An unknown or already released handle finds no entry and is ignored, so a double release does no
// harm to another object.
void GLDevice::Release(GpuTexture h)
{
    auto it = m_textures.find(h.id);
    if (it == m_textures.end()) return;
    gl.glDeleteTextures(1, &it->second.name);
    m_textures.erase(it);
    // The remembered targets are emptied too, so that they do not keep naming an object that is
    // gone.
    for (auto& t : m_targets)
        if (t.id == h.id) t = {};
    if (m_depth.id == h.id) m_depth = {};
}

void GLDevice::Release(GpuBuffer h)
{
    auto it = m_buffers.find(h.id);
    if (it == m_buffers.end()) return;
    gl.glDeleteBuffers(1, &it->second.name);
    m_buffers.erase(it);
    if (m_vb.id == h.id) m_vb = {};
}

void GLDevice::Release(GpuSamplerState h)
{
    auto it = m_samplers.find(h.id);
    if (it == m_samplers.end()) return;
    gl.glDeleteSamplers(1, &it->second);
    m_samplers.erase(it);
}

// Also drops each cached program built with this shader, whether as its vertex or its pixel half.
// Ids are not reused, so such entries could not be reached again and would occupy driver memory
// until the device is destroyed.
void GLDevice::Release(GpuShader h)
{
    auto it = m_shaders.find(h.id);
    if (it == m_shaders.end()) return;
    gl.glDeleteShader(it->second.name);
    m_shaders.erase(it);
    for (auto p = m_programs.begin(); p != m_programs.end();) {
        if (p->first.first == h.id || p->first.second == h.id) {
            gl.glDeleteProgram(p->second);
            // erase returns the next valid iterator, which is why the loop header does not advance
            // by itself.
            p = m_programs.erase(p);
        } else {
            ++p;
        }
    }
}

// ---- contents ----

void GLDevice::UpdateTexture(GpuTexture tex, uint32_t mip, const GpuRect* box, const GpuSubresourceData& data)
{
    const Tex* t = FindTex(tex);
    // Multisampled textures accept no uploads, and a missing level or missing data is ignored
    // without a report.
    if (!t || t->target != GL_TEXTURE_2D || mip >= t->levels || !data.data) return;
    const FormatInfo fi = Info(t->desc.format);
    const int32_t w = int32_t(std::max(1u, t->desc.width >> mip)), h = int32_t(std::max(1u, t->desc.height >> mip));
    const GpuRect r = box ? *box : GpuRect{0, 0, w, h};
    // A rectangle that reaches outside the level is refused whole, not clipped, since clipping
    // would also require moving the data pointer. Empty and inverted rectangles end here too.
    if (r.left < 0 || r.top < 0 || r.right > w || r.bottom > h || r.left >= r.right || r.top >= r.bottom) return;
    if (fi.block) return;   // block formats are written whole at creation
    const KeepUnit0Binding keep(gl);
    gl.glBindTexture(GL_TEXTURE_2D, t->name);
    // data.data points at the first texel of the rectangle, not of the level, and the pitch is the
    // distance between the source's own rows.
    gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, data.rowPitch ? GLint(data.rowPitch / fi.bytes) : 0);
    gl.glTexSubImage2D(GL_TEXTURE_2D, GLint(mip), r.left, r.top, r.right - r.left, r.bottom - r.top, fi.format,
                       fi.type, data.data);
    gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// Writes part of a buffer. Out-of-range writes are dropped whole, and nothing is reported to the
// caller.
void GLDevice::UpdateBuffer(GpuBuffer buf, uint32_t offset, const void* data, uint32_t size)
{
    auto it = m_buffers.find(buf.id);
    // The size is compared with the room left and not added to the offset, because the sum could
    // wrap: 16 + 0xFFFFFFF8 is 8 in 32 bits and would pass. Testing the offset first keeps the
    // subtraction from wrapping in turn.
    if (it == m_buffers.end() || !data || offset > it->second.desc.byteSize || size > it->second.desc.byteSize - offset)
        return;
    // Unmap uploads the whole shadow, so a write that skipped it would be undone by the next Map
    // and Unmap.
    if (!it->second.shadow.empty()) memcpy(it->second.shadow.data() + offset, data, size);
    gl.glBindBuffer(GL_COPY_WRITE_BUFFER, it->second.name);
    gl.glBufferSubData(GL_COPY_WRITE_BUFFER, GLintptr(offset), GLsizeiptr(size), data);
}

// Hands out the shadow copy, not driver memory, so mapping does not wait for the GPU. The bytes
// written earlier are still there in both modes. The buffer counts as mapped until Unmap, and a
// second Map before that is refused.
GpuResult GLDevice::Map(GpuBuffer buf, GpuMap mode, void** data)
{
    if (data) *data = nullptr;
    if (LostNow()) return kGpuErrDeviceRemoved;
    auto it = m_buffers.find(buf.id);
    if (it == m_buffers.end() || !it->second.desc.dynamic || !data || it->second.mapped) return kGpuErrInvalidArg;
    it->second.mapped = true;
    it->second.mode = mode;
    *data = it->second.shadow.data();
    return kGpuOk;
}

// Uploads the entire shadow whichever part was written. The GL name stays the same, so attribute
// pointers and uniform bindings made from this buffer remain valid.
void GLDevice::Unmap(GpuBuffer buf)
{
    auto it = m_buffers.find(buf.id);
    if (it == m_buffers.end() || !it->second.mapped) return;
    Buf& b = it->second;
    b.mapped = false;
    gl.glBindBuffer(GL_COPY_WRITE_BUFFER, b.name);
    // Respecifying the store lets the driver give the buffer fresh memory while draws already
    // queued go on reading the old. The other mode writes into the existing store, which fits a
    // caller that promises to leave the bytes in use unchanged.
    if (b.mode == GpuMap::WriteDiscard)
        gl.glBufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(b.desc.byteSize), b.shadow.data(), GL_DYNAMIC_DRAW);
    else
        gl.glBufferSubData(GL_COPY_WRITE_BUFFER, 0, GLsizeiptr(b.desc.byteSize), b.shadow.data());
}

// Rebuilds the levels below the base, up to the maximum level fixed at creation. Block formats and
// multisampled textures are left as they are.
void GLDevice::GenerateMips(GpuTexture tex)
{
    const Tex* t = FindTex(tex);
    if (!t || t->target != GL_TEXTURE_2D || Info(t->desc.format).block) return;
    const KeepUnit0Binding keep(gl);
    gl.glBindTexture(GL_TEXTURE_2D, t->name);
    gl.glGenerateMipmap(GL_TEXTURE_2D);
}

void GLDevice::CopyTexture(GpuTexture dest, GpuTexture source)
{
    const Tex* d = FindTex(dest);
    const Tex* s = FindTex(source);
    // Both sizes must match, as the copy does not scale. Only the destination has to be
    // single-sampled; a multisampled source is what ResolveTexture passes in.
    if (!d || !s || d->desc.width != s->desc.width || d->desc.height != s->desc.height || d->target != GL_TEXTURE_2D)
        return;
    const bool depth = s->desc.format == GpuFormat::D24S8;
    const GLenum attach = depth ? GL_DEPTH_STENCIL_ATTACHMENT : GL_COLOR_ATTACHMENT0;
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, m_readFbo);
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, attach, s->target, s->name, 0);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_scratchFbo);
    gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, attach, GL_TEXTURE_2D, d->name, 0);
    // The scissor test also cuts blits, so a rectangle left over from drawing would make the copy
    // partial.
    gl.glDisable(GL_SCISSOR_TEST);
    const GLint w = GLint(s->desc.width), h = GLint(s->desc.height);
    // GL accepts no filter but nearest for depth and stencil, and at equal sizes nearest is exact
    // for colour as well.
    gl.glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, depth ? GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT : GL_COLOR_BUFFER_BIT,
                         GL_NEAREST);
    // Both attachments are removed again: a depth texture left behind would join the next colour
    // copy's framebuffer, and a released texture could be kept alive by it.
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, attach, s->target, 0, 0);
    gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, attach, GL_TEXTURE_2D, 0, 0);
    // Drawing returns to the engine's target, and the scissor test to what the rasterizer state
    // asks for. The read binding is left, because each method that reads binds its own framebuffer
    // first.
    BindDrawFramebuffer();
    ApplyScissor();
}

GpuResult GLDevice::ReadTexture(GpuTexture tex, const GpuRect& rect, void* out, uint32_t outRowPitch)
{
    if (LostNow()) return kGpuErrDeviceRemoved;
    const Tex* t = FindTex(tex);
    // Multisampled textures cannot be read directly; resolve them into a single-sampled one first.
    if (!t || !out || t->target != GL_TEXTURE_2D) return kGpuErrInvalidArg;
    const FormatInfo fi = Info(t->desc.format);
    if (fi.block || rect.left < 0 || rect.top < 0 || rect.right > int32_t(t->desc.width) ||
        rect.bottom > int32_t(t->desc.height) || rect.left >= rect.right || rect.top >= rect.bottom)
        return kGpuErrInvalidArg;
    const bool depth = t->desc.format == GpuFormat::D24S8;
    DrainErrors();
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, m_readFbo);
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, depth ? GL_DEPTH_STENCIL_ATTACHMENT : GL_COLOR_ATTACHMENT0,
                              GL_TEXTURE_2D, t->name, 0);
    // A depth read has no colour attachment, and naming one as the read buffer would make the
    // framebuffer incomplete.
    gl.glReadBuffer(depth ? GL_NONE : GL_COLOR_ATTACHMENT0);
    const GLsizei w = rect.right - rect.left, h = rect.bottom - rect.top;
    // Given in texels, as for uploads; 0 packs the rows tightly. Only the rectangle's own bytes in
    // each row are written.
    gl.glPixelStorei(GL_PACK_ROW_LENGTH, outRowPitch ? GLint(outRowPitch / fi.bytes) : 0);
    // No flip is needed: texture targets are drawn with the upper-left origin, so their row 0 is
    // already the top one.
    gl.glReadPixels(rect.left, rect.top, w, h, fi.format, fi.type, out);
    gl.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, depth ? GL_DEPTH_STENCIL_ATTACHMENT : GL_COLOR_ATTACHMENT0,
                              GL_TEXTURE_2D, 0, 0);
    if (depth) {
        // Depth in the low 24 bits, stencil above.
        const uint32_t pitch = outRowPitch ? outRowPitch : uint32_t(w) * 4;
        for (GLsizei y = 0; y < h; ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(out) + size_t(y) * pitch);
            // GL delivers depth in the high 24 bits and stencil in the low 8. Rotating by 8 swaps
            // them: depth 0xABCDEF with stencil 0x12 arrives as 0xABCDEF12 and leaves as
            // 0x12ABCDEF.
            for (GLsizei x = 0; x < w; ++x) row[x] = (row[x] >> 8) | (row[x] << 24);
        }
    }
    return GLResult();
}

// ---- binding ----

void GLDevice::AttachDepth(GLenum fbTarget, const Tex* depth)
{
    // Depth and stencil are attached as one, as the only depth format here holds both. A null
    // texture detaches them, and the target then only has to be a legal one.
    gl.glFramebufferTexture2D(fbTarget, GL_DEPTH_STENCIL_ATTACHMENT, depth ? depth->target : GL_TEXTURE_2D,
                              depth ? depth->name : 0, 0);
}

// Binds the framebuffer the engine draws into and sets the clip origin that goes with it. The two
// must change together, so code that has borrowed the draw binding returns through here and does
// not bind the framebuffer itself.
void GLDevice::BindDrawFramebuffer()
{
    if (m_onBackBuffer) {
        gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        // The window's framebuffer has its origin at the bottom.
        gl.glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    } else {
        gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_fbo);
        gl.glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    }
}

// Records the targets, attaches them to m_fbo and then recomputes everything that depends on the
// kind of target. Handles not in the table count as empty, so a call whose colour handles are all
// empty or released selects the window.
void GLDevice::SetRenderTargets(const GpuTexture* colour, uint32_t count, GpuTexture depth)
{
    count = std::min<uint32_t>(count, kGpuMaxTargets);
    bool any = false;
    for (uint32_t i = 0; i < uint32_t(kGpuMaxTargets); ++i) {
        // Runs over all slots, not just the given count, so that targets from an earlier and
        // longer list are emptied.
        m_targets[i] = (colour && i < count && FindTex(colour[i])) ? colour[i] : GpuTexture{};
        any = any || bool(m_targets[i]);
    }
    m_targetCount = count;
    m_depth = FindTex(depth) ? depth : GpuTexture{};
    // Must be set before the calls at the end, which read it to choose the origin, the flip and
    // the winding.
    m_onBackBuffer = !any;
    if (any) {
        gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_fbo);
        GLenum bufs[kGpuMaxTargets];
        for (int i = 0; i < kGpuMaxTargets; ++i) {
            const Tex* t = FindTex(m_targets[i]);
            // Empty slots are detached explicitly, otherwise a texture from the previous set would
            // stay attached and could limit or break the new one.
            gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GLenum(GL_COLOR_ATTACHMENT0 + i),
                                      t ? t->target : GL_TEXTURE_2D, t ? t->name : 0, 0);
            bufs[i] = t ? GLenum(GL_COLOR_ATTACHMENT0 + i) : GL_NONE;
            if (t && i == 0) m_targetHeight = int32_t(t->desc.height);
            else if (t && m_targetHeight == 0) m_targetHeight = int32_t(t->desc.height);
        }
        // The first filled slot supplies the height: with slot 0 empty and a texture 512 rows high
        // in slot 1, the height is 512.
        for (int i = 0; i < kGpuMaxTargets; ++i)
            if (const Tex* t = FindTex(m_targets[i])) {
                m_targetHeight = int32_t(t->desc.height);
                break;
            }
        // Slot i writes to attachment i, or nowhere when empty, so shader outputs keep their
        // numbers even if there are gaps between the targets.
        gl.glDrawBuffers(kGpuMaxTargets, bufs);
        AttachDepth(GL_DRAW_FRAMEBUFFER, FindTex(m_depth));
    }
    // The viewport and scissor are stored with a top-left origin and come out differently for the
    // window and for textures. Leaving out any of these calls would keep the previous target's
    // conversion.
    BindDrawFramebuffer();
    ApplyViewport();
    ApplyScissor();
    ApplyRasterizer();
}

void GLDevice::ApplyViewport()
{
    const GpuViewport& v = m_viewport;
    // Viewports follow script-set ports: a value beyond GLint saturates
    // rather than overflowing the conversion.
    auto whole = [](double d) { return d == d ? GLint(std::clamp(d, -2147483648.0, 2147483647.0)) : GLint(0); };
    double y = v.y;
    // GL places the window's origin at the bottom. In a window 720 high, a viewport at y 0 with
    // height 180 starts at 720 - 0 - 180 = 540. The arithmetic is in double, so extreme values do
    // not overflow before they are clamped.
    if (OnBackBuffer()) y = double(TargetHeight()) - v.y - v.height;
    // A NaN fails the d == d test in the conversion and becomes 0.
    gl.glViewport(whole(v.x), whole(y), GLsizei(whole(v.width)), GLsizei(whole(v.height)));
    gl.glDepthRange(v.minDepth, v.maxDepth);
}

// Converts the stored rectangle for the current target and sets the test on or off to match the
// rasterizer state. It is also the way back for methods that have changed either of them.
void GLDevice::ApplyScissor()
{
    const GpuRect& r = m_scissor;
    int32_t y = r.top;
    // Measured from the bottom in the window: with a height of 720, rows 10 to 110 start at 720 -
    // 110 = 610 and stay 100 high.
    if (OnBackBuffer()) y = TargetHeight() - r.bottom;
    // GL refuses negative sizes, so an inverted rectangle becomes an empty one and, with the test
    // on, nothing is drawn.
    gl.glScissor(r.left, y, std::max(0, r.right - r.left), std::max(0, r.bottom - r.top));
    if (m_scissorOn) gl.glEnable(GL_SCISSOR_TEST);
    else gl.glDisable(GL_SCISSOR_TEST);
}

// A null factor counts as four zeros. The factors are stored, since ApplyBlend runs again after
// clears without the caller passing them.
void GLDevice::SetBlendState(GpuBlendState state, const float f[4], uint32_t sampleMask)
{
    m_blendState = state;
    for (int i = 0; i < 4; ++i) m_blendFactor[i] = f ? f[i] : 0.0f;
    gl.glSampleMaski(0, sampleMask);
    ApplyBlend();
}

// Rebuilds blending and the colour write mask from the stored handle and factors. Clears open the
// write mask fully and depend on this to narrow it again. Without a matching state, blending is
// off and all channels are written.
void GLDevice::ApplyBlend()
{
    auto it = m_blend.find(m_blendState.id);
    const GpuBlendDesc d = it == m_blend.end() ? GpuBlendDesc{} : it->second;
    // The first target's settings go to all colour outputs, since these GL calls are not indexed
    // by draw buffer.
    const GpuTargetBlendDesc& t = d.target[0];
    if (t.blendEnable) gl.glEnable(GL_BLEND);
    else gl.glDisable(GL_BLEND);
    gl.glBlendFuncSeparate(BlendFactor(t.src), BlendFactor(t.dest), BlendFactor(t.srcAlpha), BlendFactor(t.destAlpha));
    gl.glBlendEquationSeparate(BlendOp(t.op), BlendOp(t.opAlpha));
    // One bit for each channel from red upward: a mask of 7 writes red, green and blue and leaves
    // alpha as it is.
    gl.glColorMask(t.writeMask & 1, (t.writeMask >> 1) & 1, (t.writeMask >> 2) & 1, (t.writeMask >> 3) & 1);
    gl.glBlendColor(m_blendFactor[0], m_blendFactor[1], m_blendFactor[2], m_blendFactor[3]);
    if (d.alphaToCoverage) gl.glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    else gl.glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
}

void GLDevice::SetDepthStencilState(GpuDepthStencilState state, uint32_t stencilRef)
{
    m_dsState = state;
    m_stencilRef = stencilRef;
    ApplyDepthStencil();
}

// Rebuilds the depth and stencil state from the stored handle and reference value; clears that
// force the write masks open call it to restore them. Without a matching state this gives a Less
// depth test with writes and no stencil test.
void GLDevice::ApplyDepthStencil()
{
    auto it = m_depthStencil.find(m_dsState.id);
    const GpuDepthStencilDesc d = it == m_depthStencil.end() ? GpuDepthStencilDesc{} : it->second;
    // Like the API the layer was written for, writes need the test enabled.
    if (d.depthEnable) gl.glEnable(GL_DEPTH_TEST);
    else gl.glDisable(GL_DEPTH_TEST);
    gl.glDepthMask(d.depthWrite ? GL_TRUE : GL_FALSE);
    gl.glDepthFunc(Compare(d.depthFunc));
    if (d.stencilEnable) gl.glEnable(GL_STENCIL_TEST);
    else gl.glDisable(GL_STENCIL_TEST);
    // The faces differ in function and operations but share the reference value and both masks.
    gl.glStencilFuncSeparate(GL_FRONT, Compare(d.front.func), GLint(m_stencilRef), d.stencilReadMask);
    gl.glStencilFuncSeparate(GL_BACK, Compare(d.back.func), GLint(m_stencilRef), d.stencilReadMask);
    gl.glStencilOpSeparate(GL_FRONT, StencilOp(d.front.failOp), StencilOp(d.front.depthFailOp), StencilOp(d.front.passOp));
    gl.glStencilOpSeparate(GL_BACK, StencilOp(d.back.failOp), StencilOp(d.back.depthFailOp), StencilOp(d.back.passOp));
    gl.glStencilMask(d.stencilWriteMask);
}

void GLDevice::SetRasterizerState(GpuRasterizerState state)
{
    m_rsState = state;
    ApplyRasterizer();
}

// Rebuilds fill, culling, winding, depth bias, depth clipping and the scissor switch from the
// stored handle. It runs on target changes as well as on state changes, because the winding passed
// to GL depends on whether the window is bound.
void GLDevice::ApplyRasterizer()
{
    auto it = m_rasterizer.find(m_rsState.id);
    const GpuRasterizerDesc d = it == m_rasterizer.end() ? GpuRasterizerDesc{} : it->second;
    gl.glPolygonMode(GL_FRONT_AND_BACK, d.fill == GpuFill::Wireframe ? GL_LINE : GL_FILL);
    if (d.cull == GpuCull::None) {
        gl.glDisable(GL_CULL_FACE);
    } else {
        gl.glEnable(GL_CULL_FACE);
        gl.glCullFace(d.cull == GpuCull::Front ? GL_FRONT : GL_BACK);
    }
    // Winding is judged in window space: the upper-left origin of targets
    // mirrors it against the window's own.
    const bool cw = !d.frontCounterClockwise;
    gl.glFrontFace(cw == OnBackBuffer() ? GL_CCW : GL_CW);
    if (d.depthBias != 0 || d.slopeScaledDepthBias != 0.0f) {
        gl.glEnable(GL_POLYGON_OFFSET_FILL);
        // GL takes the slope factor first and the constant bias second, the reverse of their order
        // in the description.
        gl.glPolygonOffset(d.slopeScaledDepthBias, float(d.depthBias));
    } else {
        gl.glDisable(GL_POLYGON_OFFSET_FILL);
    }
    // The two settings are opposites: clamping depth in GL is what turns off clipping at the near
    // and far planes.
    if (d.depthClip) gl.glDisable(GL_DEPTH_CLAMP);
    else gl.glEnable(GL_DEPTH_CLAMP);
    // Stored before ApplyScissor, which reads it to switch the test.
    m_scissorOn = d.scissor;
    ApplyScissor();
}

void GLDevice::SetSamplers(GpuStage stage, uint32_t first, const GpuSamplerState* s, uint32_t count)
{
    if (stage != GpuStage::Pixel) return;   // vertex texture fetch is not used
    // Slots past the last stage are dropped, while those before it in the same call still take
    // effect.
    for (uint32_t i = 0; i < count && first + i < uint32_t(kGpuMaxStages); ++i) {
        // A null list or an unknown handle binds 0, which hands the unit back to the texture's own
        // filter settings.
        auto it = s ? m_samplers.find(s[i].id) : m_samplers.end();
        gl.glBindSampler(first + i, it == m_samplers.end() ? 0 : it->second);
    }
}

void GLDevice::SetTextures(GpuStage stage, uint32_t first, const GpuTexture* t, uint32_t count)
{
    if (stage != GpuStage::Pixel) return;
    for (uint32_t i = 0; i < count && first + i < uint32_t(kGpuMaxStages); ++i) {
        // A null list clears the whole range of slots. Multisampled textures bind as none, because
        // they do not belong to the 2D target that the samplers read.
        const Tex* tex = t ? FindTex(t[i]) : nullptr;
        gl.glActiveTexture(GL_TEXTURE0 + first + i);
        gl.glBindTexture(GL_TEXTURE_2D, tex && tex->target == GL_TEXTURE_2D ? tex->name : 0);
    }
    // Other methods bind textures without selecting a unit and count on unit 0; leaving another
    // one active would make them disturb a drawing texture.
    gl.glActiveTexture(GL_TEXTURE0);
}

void GLDevice::SetConstantBuffer(GpuStage stage, uint32_t slot, GpuBuffer buffer)
{
    if (slot >= uint32_t(kGpuMaxConstantSlots)) return;
    auto it = m_buffers.find(buffer.id);
    // GL has one row of uniform binding points for both stages, so pixel slots follow the 8 vertex
    // slots: slot 3 is binding 3 for the vertex stage and 11 for the pixel stage. LinkPair assigns
    // the shader blocks by the same rule, and the two must agree.
    const GLuint binding = (stage == GpuStage::Vertex ? 0 : kGpuMaxConstantSlots) + slot;
    gl.glBindBufferBase(GL_UNIFORM_BUFFER, binding, it == m_buffers.end() ? 0 : it->second.name);
}

// Called on each draw; after the first time for a pair this is only a map lookup.
GLuint GLDevice::Program() { return LinkPair(m_vs.id, m_ps.id, nullptr); }

GpuResult GLDevice::LinkShaders(GpuShader vertex, GpuShader pixel, std::string* log)
{
    if (LostNow()) return kGpuErrDeviceRemoved;
    auto vs = m_shaders.find(vertex.id), ps = m_shaders.find(pixel.id);
    // Checks the stages as well as the handles, so two shaders passed in the wrong order are an
    // invalid argument and not a link failure.
    if (vs == m_shaders.end() || ps == m_shaders.end() || vs->second.stage != GpuStage::Vertex ||
        ps->second.stage != GpuStage::Pixel)
        return kGpuErrInvalidArg;
    // A pair whose link failed before is cached as 0 without its text: link
    // it again so that the caller gets the linker's reason.
    auto cached = m_programs.find(std::make_pair(vertex.id, pixel.id));
    // Only failures are dropped; a program that linked stays cached and is reused.
    if (cached != m_programs.end() && cached->second == 0) m_programs.erase(cached);
    return LinkPair(vertex.id, pixel.id, log) ? kGpuOk : kGpuErrFail;
}

// The program of a shader pair, linked once and cached (0: does not link).
GLuint GLDevice::LinkPair(uint32_t vertex, uint32_t pixel, std::string* log)
{
    const auto key = std::make_pair(vertex, pixel);
    auto found = m_programs.find(key);
    // A stored 0 returns here too, so a pair that cannot link costs each draw a lookup and not
    // another link.
    if (found != m_programs.end()) return found->second;
    auto vs = m_shaders.find(vertex), ps = m_shaders.find(pixel);
    // Not cached, since this describes missing shaders and not a pair that was tried.
    if (vs == m_shaders.end() || ps == m_shaders.end()) return 0;
    const GLuint p = gl.glCreateProgram();
    gl.glAttachShader(p, vs->second.name);
    gl.glAttachShader(p, ps->second.name);
    char name[32];
    // Attribute locations must be bound before linking to take effect. Fixing qv_In<n> to location
    // n in each program lets ApplyAttribs set the arrays without knowing the program. The driver's
    // limit ends the loop early, as higher locations would be GL errors.
    for (int i = 0; i < std::min(kGpuMaxInputElements, m_maxAttribs); ++i) {
        snprintf(name, sizeof name, "qv_In%d", i);
        gl.glBindAttribLocation(p, GLuint(i), name);
    }
    gl.glLinkProgram(p);
    GLint ok = 0;
    gl.glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        if (log) {
            GLint len = 0;
            gl.glGetProgramiv(p, GL_INFO_LOG_LENGTH, &len);
            log->assign(size_t(std::max(len, 1)), '\0');
            gl.glGetProgramInfoLog(p, std::max(len, 1), nullptr, log->data());
            log->resize(strlen(log->c_str()));
        }
        gl.glDeleteProgram(p);
        m_programs[key] = 0;
        return 0;
    }
    GLint current = 0;
    gl.glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    // glUniform1i writes to the program in use, so the new program has to be current while its
    // samplers are assigned.
    gl.glUseProgram(p);
    for (int i = 0; i < kGpuMaxConstantSlots; ++i) {
        snprintf(name, sizeof name, "qv_VSCB%d", i);
        GLuint idx = gl.glGetUniformBlockIndex(p, name);
        // Blocks that the shader does not declare, or that the linker removed, have no index and
        // are skipped.
        if (idx != GL_INVALID_INDEX) gl.glUniformBlockBinding(p, idx, GLuint(i));
        snprintf(name, sizeof name, "qv_PSCB%d", i);
        idx = gl.glGetUniformBlockIndex(p, name);
        // Moved up by the number of vertex slots, matching the binding computed in
        // SetConstantBuffer.
        if (idx != GL_INVALID_INDEX) gl.glUniformBlockBinding(p, idx, GLuint(kGpuMaxConstantSlots + i));
    }
    for (int i = 0; i < kGpuMaxStages; ++i) {
        snprintf(name, sizeof name, "qv_Tex%d", i);
        const GLint loc = gl.glGetUniformLocation(p, name);
        // A texture the shader does not use has location -1. The unit is the slot number itself,
        // the same unit that SetTextures and SetSamplers bind to.
        if (loc >= 0) gl.glUniform1i(loc, i);
    }
    // A link checked ahead of its draw leaves the bound program as it was.
    gl.glUseProgram(GLuint(current));
    m_programs[key] = p;
    return p;
}

// Points the attribute arrays at the current vertex buffer as the layout describes, then switches
// off those no longer needed. Draw calls it only when the layout or the buffer has changed. If
// either is missing, all arrays end up disabled.
void GLDevice::ApplyAttribs()
{
    auto vb = m_buffers.find(m_vb.id);
    auto layout = m_layouts.find(m_layout.id);
    uint32_t enabled = 0;
    if (vb != m_buffers.end() && layout != m_layouts.end()) {
        // GL copies the buffer bound here into each attribute pointer set below, so it has to be
        // bound first.
        gl.glBindBuffer(GL_ARRAY_BUFFER, vb->second.name);
        const uint32_t stride = m_stride ? m_stride : layout->second.stride;
        for (size_t i = 0; i < layout->second.elements.size(); ++i) {
            const GpuInputElement& e = layout->second.elements[i];
            // With a buffer bound, GL reads the pointer argument as a byte offset: a buffer offset
            // of 256 and an element offset of 12 give 268.
            const uintptr_t at = uintptr_t(m_vbOffset) + e.offset;
            const void* ptr = reinterpret_cast<const void*>(at);
            const GLuint loc = GLuint(i);
            switch (e.format) {
            case GpuElementFormat::Float1: case GpuElementFormat::Float2: case GpuElementFormat::Float3:
            case GpuElementFormat::Float4:
                // The float formats are numbered 0 to 3 in order of size, so adding 1 gives the
                // component count: Float3 is 2 and yields 3. Reordering the enumeration would
                // break this.
                gl.glVertexAttribPointer(loc, GLint(int(e.format) + 1), GL_FLOAT, GL_FALSE, GLsizei(stride), ptr);
                break;
            case GpuElementFormat::UByte4Norm:
                // Normalised, so a byte of 255 reaches the shader as 1.0.
                gl.glVertexAttribPointer(loc, 4, GL_UNSIGNED_BYTE, GL_TRUE, GLsizei(stride), ptr);
                break;
            case GpuElementFormat::UByte4:
                // The integer form of the call: the bytes arrive unconverted, and the shader input
                // must be of an integer type.
                gl.glVertexAttribIPointer(loc, 4, GL_UNSIGNED_BYTE, GLsizei(stride), ptr);
                break;
            }
            gl.glEnableVertexAttribArray(loc);
            enabled |= 1u << i;
        }
    }
    // Going from five elements to three turns off locations 3 and 4, which would otherwise go on
    // pointing into the earlier buffer.
    for (int i = 0; i < kGpuMaxInputElements; ++i)
        if ((m_enabledAttribs & (1u << i)) && !(enabled & (1u << i))) gl.glDisableVertexAttribArray(GLuint(i));
    m_enabledAttribs = enabled;
    m_attribsDirty = false;
}

// ---- commands ----

void GLDevice::ClearTarget(GpuTexture target, const float rgba[4])
{
    const Tex* t = FindTex(target);
    // Clears obey the scissor test and the colour mask, so both are opened here to reach the whole
    // target and all its channels.
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (t) {
        // The texture need not be among the bound targets, so it is cleared through the scratch
        // framebuffer and m_fbo keeps its attachments.
        gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_scratchFbo);
        gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, t->target, t->name, 0);
        const GLenum buf = GL_COLOR_ATTACHMENT0;
        gl.glDrawBuffers(1, &buf);
        gl.glClearBufferfv(GL_COLOR, 0, rgba);
        gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, t->target, 0, 0);
    } else {
        // A handle that finds no texture ends here, just as an empty one does, and clears the
        // window.
        gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        gl.glClearBufferfv(GL_COLOR, 0, rgba);
    }
    // Undoes the three borrowed pieces of state: the draw binding, the colour mask and the scissor
    // test.
    BindDrawFramebuffer();
    ApplyBlend();
    ApplyScissor();
}

// Clears depth, stencil or both over a whole texture, through the scratch framebuffer. An empty or
// unknown handle does nothing here, as the window's own depth is not handled.
void GLDevice::ClearDepthStencil(GpuTexture depth, bool clearDepth, bool clearStencil, float d, uint8_t s)
{
    const Tex* t = FindTex(depth);
    if (!t || (!clearDepth && !clearStencil)) return;
    gl.glDisable(GL_SCISSOR_TEST);
    // GL applies the depth and stencil write masks to clears as well, so a state that forbids
    // writes would otherwise suppress the clear. ApplyDepthStencil sets the masks back at the end.
    gl.glDepthMask(GL_TRUE);
    gl.glStencilMask(0xFF);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_scratchFbo);
    AttachDepth(GL_DRAW_FRAMEBUFFER, t);
    // GL clears depth and stencil together with one call of its own; the separate calls below
    // leave the other half untouched.
    if (clearDepth && clearStencil) gl.glClearBufferfi(GL_DEPTH_STENCIL, 0, d, GLint(s));
    else if (clearDepth) gl.glClearBufferfv(GL_DEPTH, 0, &d);
    else {
        // The integer clear reads its value through a GLint pointer, so the byte is widened first.
        const GLint sv = s;
        gl.glClearBufferiv(GL_STENCIL, 0, &sv);
    }
    AttachDepth(GL_DRAW_FRAMEBUFFER, nullptr);
    BindDrawFramebuffer();
    ApplyDepthStencil();
    ApplyScissor();
}

void GLDevice::ClearBoundRect(const GpuRect& rect, const float* rgba, bool clearDepth, bool clearStencil, float d,
                              uint8_t s)
{
    // The rectangle is given with the top row as 0 and needs the same conversion for the window as
    // in ApplyScissor.
    int32_t y = rect.top;
    if (OnBackBuffer()) y = TargetHeight() - rect.bottom;
    // GL clears have no rectangle argument, so the scissor does the limiting. It is forced on even
    // if the rasterizer state has it off, and the stored rectangle is left alone for ApplyScissor
    // to restore.
    gl.glEnable(GL_SCISSOR_TEST);
    gl.glScissor(rect.left, y, std::max(0, rect.right - rect.left), std::max(0, rect.bottom - rect.top));
    if (rgba) {
        gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        if (OnBackBuffer()) {
            gl.glClearBufferfv(GL_COLOR, 0, rgba);
        } else {
            // Here i is the draw buffer number, which SetRenderTargets made equal to the
            // attachment number. Empty slots are skipped.
            for (int i = 0; i < kGpuMaxTargets; ++i)
                if (FindTex(m_targets[i])) gl.glClearBufferfv(GL_COLOR, i, rgba);
        }
    }
    // Depth and stencil are cleared only for texture targets, as the depth texture is not attached
    // while the window is bound.
    if (!OnBackBuffer() && FindTex(m_depth) && (clearDepth || clearStencil)) {
        gl.glDepthMask(GL_TRUE);
        gl.glStencilMask(0xFF);
        if (clearDepth && clearStencil) gl.glClearBufferfi(GL_DEPTH_STENCIL, 0, d, GLint(s));
        else if (clearDepth) gl.glClearBufferfv(GL_DEPTH, 0, &d);
        else {
            const GLint sv = s;
            gl.glClearBufferiv(GL_STENCIL, 0, &sv);
        }
    }
    // Restores the write masks and the scissor; the draw framebuffer was never changed, so it
    // needs no rebinding.
    ApplyBlend();
    ApplyDepthStencil();
    ApplyScissor();
}

// Links or looks up the program, brings the attributes up to date and draws. Other state has
// already been sent to GL by the Set calls. A lost device, an empty draw and a pair that does not
// link all draw nothing, without a report.
void GLDevice::Draw(uint32_t vertexCount, uint32_t firstVertex)
{
    // Reads the flag directly and so does not use up a pending simulated loss, which is left for a
    // call that can report it.
    if (m_lost || vertexCount == 0) return;
    const GLuint p = Program();
    if (p == 0) return;
    gl.glUseProgram(p);
    if (m_attribsDirty) ApplyAttribs();
    // Covers TriangleList and any value not listed below.
    GLenum mode = GL_TRIANGLES;
    switch (m_topology) {
    case GpuTopology::PointList: mode = GL_POINTS; break;
    case GpuTopology::LineList: mode = GL_LINES; break;
    case GpuTopology::LineStrip: mode = GL_LINE_STRIP; break;
    case GpuTopology::TriangleStrip: mode = GL_TRIANGLE_STRIP; break;
    default: break;
    }
    gl.glDrawArrays(mode, GLint(firstVertex), GLsizei(vertexCount));
}

// Records the new window size without allocating anything. The caller has to keep it in step with
// the window, because flips and the final blit are computed from these numbers.
GpuResult GLDevice::ResizeBackBuffer(uint32_t width, uint32_t height)
{
    if (LostNow()) return kGpuErrDeviceRemoved;
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return kGpuErrInvalidArg;
    m_backWidth = width;
    m_backHeight = height;
    // The flip depends on the height, so the stored viewport and scissor are converted again. With
    // a texture bound this waits until SetRenderTargets selects the window.
    if (OnBackBuffer()) {
        ApplyViewport();
        ApplyScissor();
    }
    return kGpuOk;
}

GpuResult GLDevice::Present(int syncInterval, uint32_t flags)
{
    (void)flags;
    if (LostNow()) return kGpuErrDeviceRemoved;
    // Any positive interval becomes 1, so a request for 2 still waits for a single refresh.
    const int interval = syncInterval > 0 ? 1 : 0;
    if (interval != m_interval) {
        SDL_GL_SetSwapInterval(interval);
        m_interval = interval;
    }
    (void)m_wantedInterval;
    // A frame latency of one: the previous frame is finished before this one
    // is handed over, so a driver that falls behind (a software rasteriser
    // on a busy machine) never queues frame after frame.
    if (m_lastFrame) {
        // Waits at most 1000000000 ns, one second, and then goes on whatever the outcome, so a
        // stuck driver slows the program but does not hang it. The flush bit makes sure the fence
        // itself has been submitted.
        gl.glClientWaitSync(m_lastFrame, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000000u);
        gl.glDeleteSync(m_lastFrame);
        m_lastFrame = nullptr;
    }
    // Hand the frame's commands to the driver: swapping an off-screen surface
    // does not.
    gl.glFlush();
    SDL_GL_SwapWindow(m_window);
    // Placed after the swap, so that the next Present waits for this whole frame, and deleted
    // either there or in the destructor.
    m_lastFrame = gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    return kGpuOk;
}

// Copies a texture over the whole window, scaling when the sizes differ. It reads through
// m_readFbo and borrows the window as draw target, so it can be called while texture targets are
// bound.
void GLDevice::BlitToBackBuffer(GpuTexture source)
{
    const Tex* s = FindTex(source);
    if (!s || s->target != GL_TEXTURE_2D) return;
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, m_readFbo);
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s->name, 0);
    gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // An active scissor rectangle would cut the frame to a part of the window.
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    const GLint sw = GLint(s->desc.width), sh = GLint(s->desc.height);
    // The size last recorded by Init or ResizeBackBuffer, not asked from the window again.
    const GLint dw = GLint(m_backWidth), dh = GLint(m_backHeight);
    // Row 0 of the texture is the top; the window's row 0 is the bottom.
    gl.glBlitFramebuffer(0, 0, sw, sh, 0, dh, dw, 0, GL_COLOR_BUFFER_BIT,
                         (sw == dw && sh == dh) ? GL_NEAREST : GL_LINEAR);
    // Detached so that the framebuffer does not hold on to the texture after its release.
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    BindDrawFramebuffer();
    ApplyBlend();
    ApplyScissor();
}

#if defined(QV_SANITIZE)
// The GL driver libraries are unloaded at exit before the leak check runs,
// and allocations they keep for the process would then show up without a
// module name. Pinned, they keep their names, so that the leak suppressions
// (driver and SDL modules only) can match them.
void PinDriverModules()
{
    // Matched as parts of the module path, so version suffixes and directories do not matter.
    static const char* const kNames[] = {"dri", "mesa", "gallium", "glapi", "LLVM", "libEGL", "libGL", "SDL2",
                                         "libdrm", "libgbm"};
    std::vector<std::string> found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const char* name = info->dlpi_name;
            // The main program is listed with an empty name and needs no pinning.
            if (name == nullptr || name[0] == 0) return 0;
            for (const char* k : kNames)
                if (strstr(name, k)) {
                    static_cast<std::vector<std::string>*>(data)->push_back(name);
                    // One match is enough; going on could add the same module twice.
                    break;
                }
            // Any other return value would end the walk over the modules.
            return 0;
        },
        &found);
    // RTLD_NOLOAD loads nothing new and only finds a module already present, while RTLD_NODELETE
    // keeps it mapped for the rest of the process. The returned handles are therefore not needed.
    for (const std::string& name : found) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
#endif

} // namespace

// Creates the context, makes it current and builds the device on it. It returns null on failure
// with the reason in *error. The window must allow OpenGL and must outlive the device, whose
// destructor still uses it.
std::unique_ptr<GpuDevice> GLDevice_Create(SDL_Window* window, std::string* error)
{
    std::string dummy;
    // Gives the later steps a place to write, so that none of them has to test for null.
    if (!error) error = &dummy;
    if (window == nullptr) {
        *error = "no window";
        return nullptr;
    }
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (context == nullptr) {
        *error = SDL_GetError();
        return nullptr;
    }
    if (SDL_GL_MakeCurrent(window, context) != 0) {
        *error = SDL_GetError();
        // No device owns the context yet, so it has to be deleted by hand on this path.
        SDL_GL_DeleteContext(context);
        return nullptr;
    }
#if defined(QV_SANITIZE)
    // Runs once the context is current, when the driver's libraries have been loaded and can be
    // found.
    PinDriverModules();
#endif
    // From here the device owns the context, and deleting it here as well would free it twice.
    auto device = std::make_unique<GLDevice>(window, context);
    // Returning destroys the device, and its destructor releases the context and whatever Init had
    // made.
    if (!device->Init(error)) return nullptr;
    return device;
}

} // namespace host
