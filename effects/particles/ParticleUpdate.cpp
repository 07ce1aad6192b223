// The per-step update of particle systems and their drawing.
#include <cmath>
#include <cstring>

#include "effects/particles/ParticleMaths.h"
#include "effects/particles/Particles.h"
#include "game/Room.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/textures/TexturedQuads.h"
#include "host/gpu/GpuDevice.h"
#include "vm/Error.h"
#include "vm/MathBuiltins.h"

namespace {

constexpr float kDegToRad = 3.1415927f / 180.0f;
constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;

// How many particles of a spawn count: n > 0 gives n; n < 0 one with chance
// 1 in -n; 0 none.
int64_t SpawnCount(int32_t n)
{
    if (n > 0) return n;
    if (n < 0) return int64_t(-double(n) * Random_Next() * kTwoToMinus32) == 0 ? 1 : 0;
    return 0;
}

// The type of the particles being walked: consecutive particles mostly
// share one, so its lookup and its fixed trigonometry are kept.
struct TypeCache {
    int32_t id = INT32_MIN;
    const CParticleType* type = nullptr;
    float gravCos = 0, gravSin = 0;
    const CSprite* sprite = nullptr;

    const CParticleType* Get(int32_t typeId)
    {
        if (typeId == id) return type;
        id = typeId;
        type = ParticleType_Get(typeId);
        if (type != nullptr) {
            const float g = type->grav_dir * kDegToRad;
            gravCos = std::cos(g);
            gravSin = std::sin(g);
            sprite = Sprite_Get(type->sprite);
        }
        return type;
    }
};

void UpdateLife(CParticleSystem* s, CParticleEmitter* e)
{
    // Particles spawned during this pass wait for the next one, so spawn
    // chains (A makes B, B makes A) cannot grow without end within a step.
    const int32_t n = e->count;
    TypeCache cache;
    int32_t dead = 0;
    for (int32_t i = 0; i < n; ++i) {
        CParticle& p = e->store[size_t(i)];
        ++p.age;
        const CParticleType* t = cache.Get(p.type);
        if (p.age >= p.life) {
            p.alive = 0;
            ++dead;
            if (t != nullptr && t->death_number != 0) {
                const int64_t k = SpawnCount(t->death_number);
                const float x = p.x, y = p.y;
                const int32_t type = t->death_type;
                // May grow the store: `p` and `t` are not used after this.
                if (k > 0) ParticleEmitter_AddParticles(s, e, x, y, type, k, false, 0);
            }
            continue;
        }
        if (t == nullptr) continue;
        const int64_t k = SpawnCount(t->step_number);
        if (k <= 0) continue;
        if (t->step_type == p.type) {
            VM_Error("Error: a particle cannot spawn another of the same type");
            continue;
        }
        const float x = p.x, y = p.y;
        ParticleEmitter_AddParticles(s, e, x, y, t->step_type, k, false, 0);
    }
    // Pack the living ones to the front, keeping their order.
    if (dead == 0) return;
    int32_t live = 0;
    for (int32_t i = 0; i < e->count; ++i) {
        if (!e->store[size_t(i)].alive) continue;
        if (live != i) e->store[size_t(live)] = e->store[size_t(i)];
        ++live;
    }
    e->count = live;
}

// The cosine and sine of a motion angle in radians, through the
// particle's one-entry cache.
inline void MotionTrig(CParticle& p, float r, float* c, float* sn)
{
    if (r != p.trig_angle) {
        particle_maths::SinCos(r, &p.trig_sin, &p.trig_cos);
        p.trig_angle = r;
    }
    *c = p.trig_cos;
    *sn = p.trig_sin;
}

// Colours of the two- and three-colour modes depend on age, life and the
// colours alone, and runs of particles born together share all of them.
struct ColourMemo {
    int32_t mode = -1, age = 0, life = 0;
    uint32_t c0 = 0, c1 = 0, c2 = 0, colour = 0;

    void Apply(CParticle& p)
    {
        const int32_t m = p.colour_mode;
        if ((m != 1 && m != 2) || p.age < 1 || p.life < 1) {
            Particle_ComputeColour(&p); // modes that draw random numbers at birth go this way
            return;
        }
        const uint32_t* c = p.colour_param;
        if (m == mode && p.age == age && p.life == life && c[0] == c0 && c[1] == c1 && c[2] == c2) {
            p.colour = colour;
            return;
        }
        Particle_ComputeColour(&p);
        mode = m, age = p.age, life = p.life, c0 = c[0], c1 = c[1], c2 = c[2], colour = p.colour;
    }
};

// The motion and appearance passes in one walk: each touches only its own
// particle and the motion draws no random numbers, so the draws of the
// appearance come in the same order as in two separate passes.
void UpdateMotionAndAppearance(CParticleEmitter* e)
{
    const double rate = g_ParticleServices.frameRate ? g_ParticleServices.frameRate() : 30.0;
    const particle_maths::WaveTable& waves = particle_maths::kWaves;
    TypeCache cache;
    ColourMemo memo;
    CParticle* const store = e->store.data();
    const int32_t count = e->count;
    for (int32_t i = 0; i < count; ++i) {
        CParticle& p = store[i];
        const CParticleType* t = cache.Get(p.type);
        if (t == nullptr) continue;
        // Motion.
        p.xprevious = p.x;
        p.yprevious = p.y;
        p.speed += t->speed_incr;
        if (p.speed < 0) p.speed = 0;
        p.direction += t->dir_incr;
        p.angle += t->ang_incr;
        if (t->grav_amount != 0) {
            float dc, ds;
            MotionTrig(p, p.direction * kDegToRad, &dc, &ds);
            const float vx = dc * p.speed + cache.gravCos * t->grav_amount;
            const float vy = -ds * p.speed - cache.gravSin * t->grav_amount;
            if (vx != 0) {
                const float a = particle_maths::Atan2(vy, vx) / kDegToRad;
                p.direction = a > 0 ? 360 - a : -a;
            } else if (vy > 0) {
                p.direction = 270;
            } else if (vy < 0) {
                p.direction = 90;
            }
            // Already in (0, 360) nearly always, where the fold changes nothing.
            if (!(p.direction > 0 && p.direction < 360)) p.direction -= std::floor(p.direction / 360) * 360;
            p.speed = std::sqrt(vx * vx + vy * vy);
        }
        const uint32_t age = uint32_t(p.age), seed = uint32_t(p.seed);
        const float sp = p.speed + waves.w20[(age + 4u * seed) % 20u] * t->speed_wiggle;
        float mc, ms;
        MotionTrig(p, (p.direction + waves.w24[(age + 3u * seed) % 24u] * t->dir_wiggle) * kDegToRad, &mc, &ms);
        p.x += mc * sp;
        p.y -= ms * sp;
        // Appearance.
        p.xsize += t->size_xincr;
        if (p.xsize < 0) p.xsize = 0;
        p.ysize += t->size_yincr;
        if (p.ysize < 0) p.ysize = 0;
        memo.Apply(p);
        const float tt = p.life < 1 ? 1.0f : 2.0f * float(p.age) / float(p.life);
        p.alpha = tt >= 1 ? (tt - 1) * t->alpha3 + (2 - tt) * t->alpha2 : (1 - tt) * t->alpha1 + tt * t->alpha2;
        const CSprite* sprite = cache.sprite;
        if (sprite == nullptr || sprite->frameCount < 1) continue;
        if (!t->animate) {
            p.frame = float(p.start_frame);
        } else if (t->stretch) {
            const float l = float(sprite->frameCount);
            p.frame = p.life > 0 ? float(p.age) * l / float(p.life) + float(p.start_frame) : float(p.start_frame);
        } else if (sprite->kind == kSpriteSkeleton) {
            if (rate > 0) p.frame += float(1.0 / rate);
        } else {
            p.frame += 1;
        }
    }
}

double DeltaSeconds()
{
    const int64_t us = g_ParticleServices.deltaTime ? g_ParticleServices.deltaTime() : 0;
    return double(float(double(us) * 0.000001));
}

} // namespace

void ParticleSystem_ComputeMatrix(CParticleSystem* s)
{
    float sx = 1, sy = 1, ea = 0, ex = 0, ey = 0;
    if (g_RunRoom != nullptr && s->element_id >= 0) {
        CLayerElementBase* el = CLayerManager::GetElementFromID(g_RunRoom, s->element_id);
        if (el != nullptr && el->type == eLayerElement_Particle) {
            const auto* pe = static_cast<const CLayerParticleElement*>(el);
            sx = pe->xscale;
            sy = pe->yscale;
            ea = pe->angle;
            ex = pe->x;
            ey = pe->y;
        }
    }
    const float t = (ea + s->angle) * 0.017453292f;
    const float c = std::cos(t), sn = std::sin(t);
    const float l00 = sx * c, l01 = -sx * sn, l10 = sy * sn, l11 = sy * c;
    const float px = -s->xdraw - s->xorigin, py = -s->ydraw - s->yorigin;
    float* m = s->matrix;
    std::memset(m, 0, sizeof(float) * 16);
    m[0] = l00;
    m[1] = l01;
    m[4] = l10;
    m[5] = l11;
    m[10] = 1;
    m[12] = px * l00 + py * l10 + s->xdraw + ex;
    m[13] = px * l01 + py * l11 + s->ydraw + ey;
    m[15] = 1;
}

void ParticleSystem_Update(int32_t id)
{
    CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) return;
    ParticleSystem_ComputeMatrix(s);
    // Script errors raised here (a step type of its own type) may not free
    // the system, but the loop re-reads the emitter list by index anyway.
    for (int32_t i = 0; i < s->EmitterCount(); ++i) {
        CParticleEmitter* e = s->emitters[size_t(i)];
        if (e == nullptr || !e->enabled || !(e->in_use || e->draining)) continue;
        UpdateLife(s, e);
        UpdateMotionAndAppearance(e);
        if (e->delay_countdown > 0) {
            e->delay_countdown -= e->delay_unit == 0 ? DeltaSeconds() : 1.0;
            if (e->delay_countdown <= 0) ParticleEmitter_Burst(id, i, e->type, e->number);
        } else {
            if (e->mode != 1) {
                e->interval_countdown -= e->interval_unit == 0 ? DeltaSeconds() : 1.0;
                if (e->interval_countdown <= 0) {
                    ParticleEmitter_Burst(id, i, e->type, e->number);
                    ParticleEmitter_ResetInterval(e);
                }
            }
            if (e->count == 0) e->draining = 0;
        }
    }
}

void ParticleSystem_UpdateAll()
{
    for (CParticleSystem* s : ParticleSystem_All()) {
        // An earlier system's update may have run script code that freed this one.
        CParticleSystem* live = ParticleSystem_Get(s->id);
        if (live != s || !live->auto_update) continue;
        ParticleSystem_Update(live->id);
    }
}

namespace {

struct BlendNote {
    uint32_t src, dst, srcAlpha, dstAlpha;
};

BlendNote NoteBlend()
{
    return {RenderStateManager::GetRenderState(6), RenderStateManager::GetRenderState(7),
            RenderStateManager::GetRenderState(34), RenderStateManager::GetRenderState(35)};
}

void SetBlend(const BlendNote& b)
{
    RenderStateManager::SetRenderState(6, b.src);
    RenderStateManager::SetRenderState(7, b.dst);
    RenderStateManager::SetRenderState(34, b.srcAlpha);
    RenderStateManager::SetRenderState(35, b.dstAlpha);
}

uint32_t MulChannel(uint32_t a, uint32_t b, int shift)
{
    return (((a >> shift) & 255u) * ((b >> shift) & 255u) / 255u) << shift;
}

void DrawParticles(const CParticleSystem* s, const CParticleEmitter* e, int32_t from, int32_t to, int32_t step,
                   uint32_t colour, float alpha)
{
    const float ox = s->global_space ? 0.0f : s->xdraw, oy = s->global_space ? 0.0f : s->ydraw;
    const BlendNote noted = NoteBlend();
    bool additive = false;
    int32_t typeId = INT32_MIN;
    const CParticleType* t = nullptr;
    CSprite* sprite = nullptr;
    const TPE* page = nullptr;
    Texture* texture = nullptr;
    bool drawable = false;
    // White multiplies nothing: floor(c x 255 / 255) is c.
    const bool white = (colour & 0xFFFFFFu) == 0xFFFFFFu && (s->colour & 0xFFFFFFu) == 0xFFFFFFu;
    uint32_t lastColour = 0, corners[4] = {};
    float lastAlpha = -1;
    for (int32_t i = from; i != to; i += step) {
        const CParticle& p = e->store[size_t(i)];
        if (p.life < 1) continue;
        if (p.type != typeId) {
            // The image of a type is chosen once for its run of particles.
            typeId = p.type;
            t = ParticleType_Get(typeId);
            sprite = nullptr, page = nullptr, texture = nullptr;
            drawable = false;
            if (t != nullptr) {
                sprite = Sprite_Get(t->sprite);
                if (sprite != nullptr) {
                    drawable = sprite->frameCount >= 1;
                } else if (!(t->sprite >= 0 && t->sprite < Sprite_TableCount()) && t->shape >= 0 &&
                           t->shape < PARTICLE_SHAPE_COUNT) {
                    // (an empty sprite slot draws nothing)
                    page = ParticleShape_EmbeddedPage(t->shape);
                    if (page == nullptr) texture = GR_Texture_GetRecord(ParticleShape_TextureId(t->shape));
                    drawable = page != nullptr || texture != nullptr;
                }
            }
        }
        if (!drawable) continue;
        const uint32_t age = uint32_t(p.age), seed = uint32_t(p.seed);
        const float ang = p.angle + (t->ang_relative ? p.direction : 0.0f) +
                          particle_maths::kWaves.w16[(age + 2u * seed) % 16u] * t->ang_wiggle;
        const float wig = particle_maths::kWaves.w16[(age + seed) % 16u];
        const float sx = p.xsize + wig * t->size_xwiggle, sy = p.ysize + wig * t->size_ywiggle;
        if (t->additive && !additive) {
            SetBlend({5, 2, 5, 2});
            additive = true;
        } else if (!t->additive && additive) {
            SetBlend(noted);
            additive = false;
        }
        uint32_t c = p.colour & 0xFFFFFFu;
        if (!white) {
            c = 0;
            for (int sh = 0; sh < 24; sh += 8) c |= MulChannel(MulChannel(p.colour, colour, sh), s->colour, sh);
        }
        const float a = s->alpha * p.alpha * alpha;
        const float px = ox + p.x, py = oy + p.y;
        if (sprite != nullptr) {
            sprite->Draw(p.frame, px, py, sx * t->xscale, sy * t->yscale, ang, c, a);
            continue;
        }
        if (page != nullptr) {
            GR_TPE_DrawExt(const_cast<TPE*>(page), 32, 32, px, py, sx * t->xscale, sy * t->yscale,
                           ang * 0.017453292f, c, a);
            continue;
        }
        auto* v = reinterpret_cast<PrimVertex*>(GR_D3D_ReserveVertices(kPrimTriangleList, texture, 24, 6));
        if (v == nullptr) continue;
        // Whole pixels; positions beyond any screen (or NaN) saturate.
        const float X = px > -2e9f && px < 2e9f ? float(int32_t(px)) : (px >= 2e9f ? 2e9f : -2e9f);
        const float Y = py > -2e9f && py < 2e9f ? float(int32_t(py)) : (py >= 2e9f ? 2e9f : -2e9f);
        const float hx = 32 * sx * t->xscale, hy = 32 * sy * t->yscale;
        float vx[4], vy[4];
        if (std::fabs(ang) >= 0.0001f) {
            float sn, cs;
            particle_maths::SinCos(ang * kDegToRad, &sn, &cs);
            // Corners TL (-hx, -hy), TR (hx, -hy), BR (hx, hy), BL (-hx, hy).
            const float xc = hx * cs, xs = hx * sn, yc = hy * cs, ys = hy * sn;
            vx[0] = X + -xc + -ys, vy[0] = Y - -xs + -yc;
            vx[1] = X + xc + -ys, vy[1] = Y - xs + -yc;
            vx[2] = X + xc + ys, vy[2] = Y - xs + yc;
            vx[3] = X + -xc + ys, vy[3] = Y - -xs + yc;
        } else {
            vx[0] = vx[3] = X + -hx, vx[1] = vx[2] = X + hx;
            vy[0] = vy[1] = Y + -hy, vy[2] = vy[3] = Y + hy;
        }
        // Runs of one colour and alpha share their corner words.
        if (c != lastColour || a != lastAlpha) {
            const uint32_t* made = GR_MakeVertexColours(c, a);
            for (int k = 0; k < 4; ++k) corners[k] = made[k];
            lastColour = c;
            lastAlpha = a;
        }
        const float z = GR_DrawDepth;
        v[0] = PrimVertex{0, 0, corners[0], vx[0], vy[0], z};
        v[1] = PrimVertex{1, 0, corners[1], vx[1], vy[1], z};
        v[2] = PrimVertex{1, 1, corners[2], vx[2], vy[2], z};
        v[3] = v[2];
        v[4] = PrimVertex{0, 1, corners[3], vx[3], vy[3], z};
        v[5] = v[0];
    }
    if (additive) SetBlend(noted);
}

} // namespace

void ParticleSystem_Draw(int32_t id, uint32_t colour, float alpha)
{
    CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) return;
    const bool device = host::Gpu_Device() != nullptr;
    float saved[16];
    if (s->global_space && device) {
        static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        std::memcpy(saved, g_Matrices[kMatrixWorld], sizeof saved);
        GR_D3D_SetMatrix(kMatrixWorld, kIdentity);
    }
    // Sprite draws run no script code, so the emitter list stays as it is.
    for (CParticleEmitter* e : s->emitters) {
        if (e == nullptr || !e->enabled || e->count == 0) continue;
        if (s->oldtonew) DrawParticles(s, e, 0, e->count, 1, colour, alpha);
        else DrawParticles(s, e, e->count - 1, -1, -1, colour, alpha);
    }
    if (s->global_space && device) GR_D3D_SetMatrix(kMatrixWorld, saved);
}
