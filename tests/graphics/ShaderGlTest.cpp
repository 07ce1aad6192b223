// Translated shaders on a real GL 3.3 core context (Mesa's software
// rasteriser through SDL's offscreen video driver): the writer's stages go
// through the translation, compile and link by the device's names, and draw
// the expected pixels.
#include "graphics/shader/ShaderTranslate.h"
#include "tests/graphics/ShaderFixtures.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace shaderfixtures;
using graphics::ShaderStage;

// The GL driver and SDL keep allocations for the life of the process; the
// context is never torn down here, so their modules stay loaded and the
// leak report can tell their blocks from ours.
extern "C" const char* __lsan_default_suppressions()
{
    // One suppression per line in LeakSanitizer's own format; a pattern matches part of a module,
    // file or function name in the leak's stack.
    return "leak:libEGL_mesa\nleak:_dri.so\nleak:libgallium\nleak:libLLVM\nleak:libglapi\nleak:libSDL2\n"
           "leak:libGLdispatch\nleak:libEGL.so\n";
}

namespace {

// One list of (pointer type, function name) pairs, expanded twice in Gl: once to declare the
// members and once to load them. A new function needs only an entry here. Older calls such as
// glGenTextures, glDrawArrays and glReadPixels are not listed, as they are linked directly.
#define QV_GL_FUNCTIONS(X)                                                                                       \
    X(PFNGLCREATESHADERPROC, glCreateShader) X(PFNGLSHADERSOURCEPROC, glShaderSource)                            \
    X(PFNGLCOMPILESHADERPROC, glCompileShader) X(PFNGLGETSHADERIVPROC, glGetShaderiv)                            \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog) X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                  \
    X(PFNGLATTACHSHADERPROC, glAttachShader) X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)                \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram) X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                              \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog) X(PFNGLUSEPROGRAMPROC, glUseProgram)                      \
    X(PFNGLGETUNIFORMBLOCKINDEXPROC, glGetUniformBlockIndex) X(PFNGLUNIFORMBLOCKBINDINGPROC, glUniformBlockBinding) \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation) X(PFNGLUNIFORM1IPROC, glUniform1i)                      \
    X(PFNGLGENBUFFERSPROC, glGenBuffers) X(PFNGLBINDBUFFERPROC, glBindBuffer) X(PFNGLBUFFERDATAPROC, glBufferData) \
    X(PFNGLBINDBUFFERBASEPROC, glBindBufferBase) X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                  \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray) X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray) \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer) X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)         \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer) X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)      \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus) X(PFNGLACTIVETEXTUREPROC, glActiveTexture)      \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram) X(PFNGLDELETESHADERPROC, glDeleteShader)

// Holds the entry points under their GL names, so gl.glUseProgram goes through a loaded pointer.
// Load needs a current context and must succeed before any member is called.
struct Gl {
#define QV_GL_MEMBER(type, name) type name = nullptr;
    QV_GL_FUNCTIONS(QV_GL_MEMBER)
#undef QV_GL_MEMBER
    bool Load()
    {
        bool ok = true;
// #name turns the member's name into the string to look up, so glUseProgram is fetched as
// "glUseProgram". A failed lookup leaves ok false while the remaining ones still run.
#define QV_GL_LOAD(type, name)                                                  \
    name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name));                 \
    ok = ok && name != nullptr;
        QV_GL_FUNCTIONS(QV_GL_LOAD)
#undef QV_GL_LOAD
        return ok;
    }
};

// Draws translated shader pairs into a 16 x 16 texture and reads pixels back. SetUp provides
// context and target; a test then calls Program, Buffer for each constant buffer, DrawQuad and
// ExpectPixel. The helpers pass their results on through the current GL state: Program leaves its
// program in use and Buffer leaves its data at a binding point, and DrawQuad draws with whatever
// is current.
class ShaderGl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One window and context for the process (see the leak note above).
        static SDL_Window* window = nullptr;
        // Static, so later tests reuse the context. It stays null if creation fails, and the next
        // SetUp then tries again.
        static SDL_GLContext context = nullptr;
        if (!context) {
            // The last argument 0 keeps a driver already chosen in the environment. SDL reads the
            // variable during SDL_Init, so it has to be set before.
            setenv("SDL_VIDEODRIVER", "offscreen", 0);
            ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
            // The context attributes must be set before the window is created to take effect on
            // it.
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
            window = SDL_CreateWindow("qv", 0, 0, kSize, kSize, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
            ASSERT_NE(window, nullptr) << SDL_GetError();
            // SDL also makes the new context current, which the loading below and the direct GL
            // calls rely on.
            context = SDL_GL_CreateContext(window);
            ASSERT_NE(context, nullptr) << SDL_GetError();
        }
        ASSERT_TRUE(gl.Load());

        GLuint fbo, target;
        glGenTextures(1, &target);
        glBindTexture(GL_TEXTURE_2D, target);
        // Drawing goes to a texture because the contents of a hidden window's own framebuffer are
        // not guaranteed. RGBA8 gives 8 bits for each channel, alpha included, to compare with.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.glGenFramebuffers(1, &fbo);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
        ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        glViewport(0, 0, kSize, kSize);
    }
    GLuint Compile(GLenum kind, const std::string& text)
    {
        GLuint s = gl.glCreateShader(kind);
        const char* src = text.c_str();
        // The null length array tells GL that the source ends at its zero byte.
        gl.glShaderSource(s, 1, &src, nullptr);
        gl.glCompileShader(s);
        GLint ok = 0;
        gl.glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        char log[2048] = {};
        gl.glGetShaderInfoLog(s, sizeof log, nullptr, log);
        // Non-fatal: the shader is returned anyway, and the log is printed together with the
        // translated text it refers to.
        EXPECT_TRUE(ok) << log << "\n" << text;
        return s;
    }

    // Translates, compiles and links a pair, binding by the device's names:
    // qv_In<n> to attribute n, qv_VSCB<n> to block binding n, qv_PSCB<n> to
    // 8 + n, qv_Tex<n> to unit n.
    GLuint Program(const std::vector<uint8_t>& vsCode, const std::vector<uint8_t>& psCode)
    {
        graphics::TranslatedShader vs, ps;
        std::string log;
        EXPECT_TRUE(graphics::TranslateShader(ShaderStage::Vertex, vsCode.data(), vsCode.size(), &vs, &log)) << log;
        EXPECT_TRUE(graphics::TranslateShader(ShaderStage::Pixel, psCode.data(), psCode.size(), &ps, &log)) << log;
        GLuint p = gl.glCreateProgram();
        GLuint v = Compile(GL_VERTEX_SHADER, vs.glsl), f = Compile(GL_FRAGMENT_SHADER, ps.glsl);
        gl.glAttachShader(p, v);
        gl.glAttachShader(p, f);
        // Attribute locations take effect only at the next link, so they are bound before
        // glLinkProgram. DrawQuad relies on them: position at 0, texture coordinate at 1.
        for (size_t i = 0; i < vs.inputs.size(); ++i)
            gl.glBindAttribLocation(p, GLuint(i), ("qv_In" + std::to_string(i)).c_str());
        gl.glLinkProgram(p);
        // Attached shaders are only marked for deletion here; they go away with the program.
        gl.glDeleteShader(v);
        gl.glDeleteShader(f);
        GLint ok = 0;
        gl.glGetProgramiv(p, GL_LINK_STATUS, &ok);
        char text[2048] = {};
        gl.glGetProgramInfoLog(p, sizeof text, nullptr, text);
        EXPECT_TRUE(ok) << text << "\n" << vs.glsl << "\n" << ps.glsl;
        for (uint32_t n : vs.constantBuffers) {
            GLuint b = gl.glGetUniformBlockIndex(p, ("qv_VSCB" + std::to_string(n)).c_str());
            EXPECT_NE(b, GL_INVALID_INDEX);
            gl.glUniformBlockBinding(p, b, n);
        }
        for (uint32_t n : ps.constantBuffers) {
            GLuint b = gl.glGetUniformBlockIndex(p, ("qv_PSCB" + std::to_string(n)).c_str());
            EXPECT_NE(b, GL_INVALID_INDEX);
            // Both stages number their buffers from 0, while GL has one set of binding points. The
            // offset keeps them apart: vertex cb0 is at 0, pixel cb0 at 8.
            gl.glUniformBlockBinding(p, b, 8 + n);
        }
        // glUniform1i writes to the program in use, so this must come before the sampler loop.
        gl.glUseProgram(p);
        for (uint32_t n : ps.textures) {
            GLint loc = gl.glGetUniformLocation(p, ("qv_Tex" + std::to_string(n)).c_str());
            EXPECT_GE(loc, 0);
            gl.glUniform1i(loc, GLint(n));
        }
        return p;
    }

    // Uploads data into a new buffer and attaches it to a binding point, replacing the one
    // attached before. GL copies the bytes, so the caller's array may go afterwards. The point is
    // context state and stays set when the program changes.
    void Buffer(GLuint binding, const void* data, size_t size)
    {
        GLuint b;
        gl.glGenBuffers(1, &b);
        gl.glBindBuffer(GL_UNIFORM_BUFFER, b);
        gl.glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(size), data, GL_STATIC_DRAW);
        gl.glBindBufferBase(GL_UNIFORM_BUFFER, binding, b);
    }

    // A quad of (x, y, z, u, v) vertices from -1 to 1 as two triangles.
    void DrawQuad()
    {
        // The second texture coordinate is 1 at the bottom edge (y = -1) and 0 at the top.
        const float v[] = {-1, -1, 0, 0, 1, 1, -1, 0, 1, 1, -1, 1, 0, 0, 0,
                           -1, 1, 0, 0, 0, 1, -1, 0, 1, 1, 1, 1, 0, 1, 0};
        GLuint vao, vbo;
        // A core profile context cannot draw without a bound vertex array object.
        gl.glGenVertexArrays(1, &vao);
        gl.glBindVertexArray(vao);
        gl.glGenBuffers(1, &vbo);
        gl.glBindBuffer(GL_ARRAY_BUFFER, vbo);
        gl.glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STATIC_DRAW);
        gl.glEnableVertexAttribArray(0);
        // The pointer calls record the buffer bound to GL_ARRAY_BUFFER at that moment, so vbo is
        // bound first. A vertex is 5 floats, hence the stride of 20; the texture coordinate starts
        // after 3 floats, at byte 12.
        gl.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 20, nullptr);
        gl.glEnableVertexAttribArray(1);
        gl.glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<void*>(12));
        // Clearing to zero makes pixels outside the quad read back as 0, 0, 0, 0.
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        // glGetError returns a recorded error, so this also catches one left by the set-up calls
        // before the draw.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // Pixel rows count from the bottom, as in glReadPixels. Each channel may differ by 1 to allow
    // for rounding to 8 bits.
    void ExpectPixel(int x, int y, const uint8_t (&want)[4])
    {
        uint8_t got[4] = {};
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, got);
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(got[c], want[c], 1) << "pixel (" << x << ", " << y << ") channel " << c;
    }

    static constexpr int kSize = 16;
    Gl gl;
};

// The fixture pair: qv_Matrices' fifth matrix (rows 16..19) halves the quad,
// qv_BaseTexture is a single texel, the pixel buffer tints it.
TEST_F(ShaderGl, MatricesTextureAndUniformColourGiveTheExpectedPixels)
{
    GLuint p = Program(Container(VertexDesc(), kVertexProgram), Container(PixelDesc(), kPixelProgram));
    // 5 matrices of 16 floats, 320 bytes, the size declared for the Matrices buffer.
    float matrices[80] = {};
    const float wvp[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // 64 floats skip four matrices, which is register 16. The scale of 0.5 maps the quad to
    // -0.5..0.5, that is pixels 4 to 12 of 16.
    memcpy(matrices + 64, wvp, sizeof wvp);
    Buffer(0, matrices, sizeof matrices);
    const float tint[4] = {0.5f, 1.0f, 0.25f, 1.0f};
    Buffer(8, tint, sizeof tint);
    const uint8_t texel[4] = {200, 100, 40, 255};
    GLuint tex;
    glGenTextures(1, &tex);
    gl.glActiveTexture(GL_TEXTURE0);
    // Replaces the render target that SetUp left bound, so the draw does not sample the texture it
    // writes.
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    // The default minifying filter expects mipmaps; with level 0 alone the texture would be
    // incomplete and not give its texel.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    DrawQuad();
    // Texel times tint: 200 * 0.5 = 100, 100 * 1 = 100, 40 * 0.25 = 10, 255 * 1 = 255.
    ExpectPixel(8, 8, {100, 100, 10, 255});
    ExpectPixel(1, 1, {0, 0, 0, 0});      // outside the halved quad
    ExpectPixel(14, 14, {0, 0, 0, 0});
    gl.glDeleteProgram(p);

    // A pixel stage that writes its buffer's colour.
    qvshader::ShaderDesc flat = PixelDesc();
    // The program below declares no sampler or texture, so the description must not list one.
    flat.samplers.clear();
    GLuint q = Program(Container(VertexDesc(), kVertexProgram),
                       Container(flat, "dcl_constantbuffer cb0[1], immediateIndexed\ndcl_output o0.xyzw\n"
                                       "mov o0.xyzw, cb0[0].xyzw\nret\n"));
    Buffer(0, matrices, sizeof matrices);
    const float colour[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    Buffer(8, colour, sizeof colour);
    DrawQuad();
    // Colour times 255: 0.2 gives 51, 0.4 gives 102, 0.6 gives 153 and 0.8 gives 204. Blending is
    // off by default, so alpha is stored without affecting the colour.
    ExpectPixel(8, 8, {51, 102, 153, 204});
    gl.glDeleteProgram(q);
}

} // namespace
