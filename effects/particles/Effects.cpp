// The twelve built-in effects in three sizes: engine-owned particle types
// re-set on every call and burst at a point in one of the engine's two
// private systems or a system kept per layer.
#include <cmath>
#include <unordered_map>

#include "effects/particles/Particles.h"
#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "vm/MathBuiltins.h"
#include "vm/RValueConvert.h"

// Effect_Create turns an effect number, a size and a colour into particles at a point or, for rain
// and snow, along the top of the room. It first calls Effect_Init, which makes the two shared
// systems and the table of types if they are missing, then takes a type through Fresh, fills it
// with the small setters and passes its id to ParticleSystem_CreateParticlesColour. Speeds and
// growth are multiplied by the factor from Effect_GetTimeScale and lifetimes are divided by it.
// The shared state is the two system ids, s_types and a map from layers to systems that callers
// fill.
int32_t g_EffectSystemBelow = -1, g_EffectSystemAbove = -1;

namespace {

// Eleven families of three sizes, counting explosion pieces and clouds apart, make 33; rain and
// snow add one each.
constexpr int32_t kTypeCount = 35;
// Until this is set the entries of s_types are 0, which could be the id of somebody else's type,
// so Effect_Init fills the whole table before Fresh looks at it.
bool s_typesMade = false;
int32_t s_types[kTypeCount];
std::unordered_map<int32_t, int32_t> s_layerSystems;

// Indexes into s_types, in the order they are made.
enum : int32_t {
    kExplosion = 0, // pieces S, cloud S, pieces M, cloud M, pieces L, cloud L
    kRing = 6, kEllipse = 9, kFirework = 12, kSmoke = 15, kSmokeUp = 18, kStar = 21, kSpark = 24, kFlare = 27,
    kCloud = 30, kRain = 33, kSnow = 34
};

float R(float v) { return std::nearbyint(v); }

// Builds a persistent system on a layer element of its own and returns its id, or -1 when a step
// fails. The element goes in at depth 0 and the wanted depth is set on the finished system.
int32_t MakeSystem(int32_t depth)
{
    CLayerParticleElement* e = CLayerManager::NewParticleElement();
    int32_t id = -1;
    if (e != nullptr) {
        CRoom* room = g_RunRoom;
        int32_t eid = -1;
        if (room != nullptr) {
            CLayer* layer = CLayerManager::GetOrAddDynamicLayer(room, 0);
            if (layer != nullptr) eid = CLayerManager::AddNewElement(room, layer, e, true);
        } else {
            eid = CLayerManager::AddElementAtDepth(0, e);
        }
        // An element that got as far as a layer has to leave through the layer manager; one that
        // never did is freed directly. Clearing e then skips the creation below.
        if (eid == -1) {
            if (e->layer != nullptr) CLayerManager::RemoveElementByID(room, e->id, false, false);
            else CLayerManager::FreeElement(e);
            e = nullptr;
        }
    }
    if (e != nullptr) id = ParticleSystem_Create(-1, true, e, -1);
    if (id != -1) ParticleSystem_SetDepth(id, float(depth));
    return id;
}

// The reset wipes what an earlier effect or a script left in the type, so an effect need only set
// the fields that differ from the defaults.
CParticleType* Fresh(int32_t which)
{
    // Type ids are plain numbers a script can destroy: a freed one is made again.
    if (ParticleType_Get(s_types[which]) == nullptr) s_types[which] = ParticleType_Create();
    const int32_t id = s_types[which];
    ParticleType_Reset(id);
    return ParticleType_Get(id);
}

void Shape(CParticleType* t, int32_t shape)
{
    t->shape = shape;
    t->sprite = -1;
}
void Size(CParticleType* t, float min, float max, float incr)
{
    t->size_xmin = t->size_ymin = min;
    t->size_xmax = t->size_ymax = max;
    t->size_xincr = t->size_yincr = incr;
    t->size_xwiggle = t->size_ywiggle = 0;
}
void Speed(CParticleType* t, float min, float max, float incr)
{
    t->speed_min = min;
    t->speed_max = max;
    t->speed_incr = incr;
    t->speed_wiggle = 0;
}
void Any(float* min, float* max, float* incr, float* wiggle)
{
    *min = 0;
    *max = 360;
    *incr = 0;
    *wiggle = 0;
}
void Alpha(CParticleType* t, float a1, float a2, float a3)
{
    t->alpha1 = a1;
    t->alpha2 = a2;
    t->alpha3 = a3;
}
void Life(CParticleType* t, float min, float max)
{
    t->life_min = Double_SaturateToInt32(min);
    t->life_max = Double_SaturateToInt32(max);
}

} // namespace

// Returns a factor above 0 and at most 1, against a base of 30 steps a second. With a target of 60
// and 58 measured, 60 / 58 is under 1.2 and the result is 30 / 60 = 0.5; with 40 measured the
// ratio is 1.5 and the result follows the real rate, 30 / 40 = 0.75.
float Effect_GetTimeScale()
{
    const double rate = g_ParticleServices.frameRate ? g_ParticleServices.frameRate() : 30.0;
    const int32_t f = Double_SaturateToInt32(rate);
    if (f <= 30) return 1;
    const double m = g_ParticleServices.measuredFps ? g_ParticleServices.measuredFps() : 0.0;
    // Written as a negation so that a NaN also gives 1; without a measuring service m is 0 and
    // ends here too.
    if (!(m > 30)) return 1;
    return double(f) / m < 1.2 ? float(30.0 / f) : float(30.0 / m);
}

void Effect_Forget() { s_typesMade = false; }

// Can be called repeatedly: a system is made again only when its id no longer finds one, while the
// types are made in one go and single losses are left to Fresh.
void Effect_Init()
{
    if (ParticleSystem_Get(g_EffectSystemBelow) == nullptr) g_EffectSystemBelow = MakeSystem(50);
    if (ParticleSystem_Get(g_EffectSystemAbove) == nullptr) g_EffectSystemAbove = MakeSystem(-15000);
    if (!s_typesMade) {
        for (int32_t& t : s_types) t = ParticleType_Create();
        s_typesMade = true;
    }
}

int32_t Effect_LayerSystem(int32_t layerId)
{
    auto it = s_layerSystems.find(layerId);
    return it == s_layerSystems.end() ? -1 : it->second;
}

void Effect_SetLayerSystem(int32_t layerId, int32_t systemId) { s_layerSystems[layerId] = systemId; }

void Effect_Create(int32_t sys, int32_t kind, float x, float y, int32_t size, uint32_t colour)
{
    Effect_Init();
    if (kind < 0 || kind > 11) return;
    // Sizes other than 0 and 2 count as medium, so -1 and 7 both give index 1.
    const int32_t sz = size == 0 ? 0 : size == 2 ? 2 : 1;
    // At s = 0.5 a speed of 2 becomes 1 and a life of 10 steps becomes 20, so the particle still
    // covers 20 units, in twice as many steps.
    const float s = Effect_GetTimeScale();
    auto pick = [sz](float a, float b, float c) { return sz == 0 ? a : sz == 1 ? b : c; };
    CParticleType* t = nullptr;
    switch (kind) {
    case 0: {
        t = Fresh(kExplosion + 2 * sz);
        Shape(t, 10);
        const float st = pick(0.1f, 0.3f, 0.4f);
        Size(t, st, st, pick(0.05f, 0.1f, 0.2f) * s);
        const float sp = pick(2, 4, 7) * s;
        Speed(t, sp, sp, pick(-0.1f, -0.18f, -0.2f) * s);
        Any(&t->dir_min, &t->dir_max, &t->dir_incr, &t->dir_wiggle);
        Any(&t->ang_min, &t->ang_max, &t->ang_incr, &t->ang_wiggle);
        Alpha(t, 0.6f, 0.3f, 0);
        Life(t, R(pick(10, 12, 15) / s), R(pick(15, 17, 20) / s));
        ParticleSystem_CreateParticlesColour(sys, x, y, s_types[kExplosion + 2 * sz], colour, 20);
        CParticleType* c = Fresh(kExplosion + 2 * sz + 1);
        Shape(c, 10);
        Size(c, st, st, pick(0.1f, 0.2f, 0.4f) * s);
        Any(&c->ang_min, &c->ang_max, &c->ang_incr, &c->ang_wiggle);
        Alpha(c, 0.8f, 0.4f, 0);
        const float l = R(pick(15, 17, 20) / s);
        Life(c, l, l);
        ParticleSystem_CreateParticlesColour(sys, x, y, s_types[kExplosion + 2 * sz + 1], 0, 1);
        return;
    }
    case 1: case 2: {
        const int32_t which = (kind == 1 ? kRing : kEllipse) + sz;
        t = Fresh(which);
        Shape(t, 6);
        if (kind == 2) {
            t->xscale = 1;
            t->yscale = 0.5f;
        }
        Size(t, 0, 0, (kind == 1 ? pick(0.15f, 0.25f, 0.4f) : pick(0.2f, 0.35f, 0.6f)) * s);
        Alpha(t, 1, 0.5f, 0);
        Life(t, R(pick(10, 13, 18) / s), R(pick(12, 15, 20) / s));
        ParticleSystem_CreateParticlesColour(sys, x, y, s_types[which], colour, 1);
        return;
    }
    case 3: {
        const int32_t which = kFirework + 1; // the one type fireworks use
        t = Fresh(which);
        Shape(t, 8);
        Size(t, 0.1f, 0.2f, 0);
        Speed(t, 0.5f * s, pick(3, 6, 8) * s, 0);
        Any(&t->dir_min, &t->dir_max, &t->dir_incr, &t->dir_wiggle);
        Alpha(t, 1, 0.7f, 0.4f);
        Life(t, R(pick(15, 20, 30) / s), R(pick(25, 30, 40) / s));
        t->grav_amount = pick(0.1f, 0.15f, 0.17f) * s;
        t->grav_dir = 270;
        ParticleSystem_CreateParticlesColour(sys, x, y, s_types[which], colour, int64_t(pick(75, 150, 250)));
        return;
    }
    case 4: case 5: {
        const int32_t which = (kind == 4 ? kSmoke : kSmokeUp) + sz;
        t = Fresh(which);
        Shape(t, 10);
        Size(t, pick(0.2f, 0.4f, 0.4f), pick(0.4f, 0.7f, 1.0f), -0.01f * s);
        if (kind == 5) {
            Speed(t, pick(3, 5, 6) * s, pick(4, 6, 7) * s, 0);
            t->dir_min = t->dir_max = 90;
        }
        Alpha(t, 0.4f, 0.2f, 0);
        const float l = R(pick(25, 30, 50) / s);
        Life(t, l, l);
        // h is half the side of the square the puffs are spread over: with h = 15, b % 30 is 0 to
        // 29 and px runs from x - 15 to x + 14.
        const uint32_t h = uint32_t(pick(5, 15, 30));
        const int32_t n = int32_t(pick(6, 11, 16));
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t a = Random_Next(), b = Random_Next();
            const float px = x - float(h) + float(b % (2 * h)), py = y - float(h) + float(a % (2 * h));
            ParticleSystem_CreateParticlesColour(sys, px, py, s_types[which], colour, 1);
        }
        return;
    }
    case 6: case 7: case 8: {
        const int32_t which = (kind == 6 ? kStar : kind == 7 ? kSpark : kFlare) + sz;
        t = Fresh(which);
        Shape(t, kind == 6 ? 4 : kind == 7 ? 9 : 8);
        const float st = pick(0.4f, 0.75f, 1.2f);
        Size(t, st, kind == 6 && sz == 0 ? 0.3f : st, pick(-0.02f, -0.03f, -0.04f) * s);
        Any(&t->ang_min, &t->ang_max, &t->ang_incr, &t->ang_wiggle);
        const float l = R(pick(20, 25, 30) / s);
        Life(t, l, l);
        ParticleSystem_CreateParticlesColour(sys, x, y, s_types[which], colour, 1);
        return;
    }
    case 9: {
        const int32_t which = kCloud + sz;
        t = Fresh(which);
        Shape(t, 10);
        t->xscale = 1;
        t->yscale = 0.5f;
        const float st = pick(2, 4, 8);
        Size(t, st, st, 0);
        Alpha(t, 0, 0.3f, 0);
        const float l = R(100 / s);
        Life(t, l, l);
        ParticleSystem_CreateParticlesColour(sys, x, y, s_types[which], colour, 1);
        return;
    }
    // Only 10 and 11 arrive here, since the range was checked above. The caller's x and y are not
    // used: the particles are spread over the width of the room.
    default: {
        CRoom* room = g_RunRoom;
        if (room == nullptr) return;
        const bool rain = kind == 10;
        const int32_t which = rain ? kRain : kSnow;
        t = Fresh(which);
        if (rain) {
            Shape(t, 3);
            Size(t, 0.2f, 0.3f, 0);
            Speed(t, 7 * s, 7 * s, 0);
            t->dir_min = t->dir_max = 260;
            t->ang_min = t->ang_max = 0;
            t->ang_relative = 1;
            Alpha(t, 0.4f, 0.4f, 0.4f);
        } else {
            Shape(t, 13);
            Size(t, 0.1f, 0.25f, 0);
            Speed(t, 2.5f * s, 3 * s, 0);
            t->dir_min = 240;
            t->dir_max = 300;
            t->dir_wiggle = 20;
            Any(&t->ang_min, &t->ang_max, &t->ang_incr, &t->ang_wiggle);
            Alpha(t, 0.6f, 0.6f, 0.6f);
        }
        // Long enough to cross the room: at height 600 and s = 1, rain lives 120 steps at speed 7
        // and travels 840.
        const float l = R(float(room->height) * (rain ? 0.2f : 0.5f) / s);
        Life(t, l, l);
        const int32_t n = rain ? int32_t(pick(2, 5, 9)) : int32_t(pick(1, 3, 7));
        const float width = float(room->width);
        for (int32_t i = 0; i < n; ++i) {
            const float a = float(Random_Next() / 4294967296.0), b = float(Random_Next() / 4294967296.0);
            // In a room 1000 wide rain starts between 0 and 1200 and snow between -60 and 1140,
            // both 10 to 30 units above the top edge.
            const float px = width * b * 1.2f - (rain ? 0.0f : 60.0f), py = a * 20 - 30;
            ParticleSystem_CreateParticlesColour(sys, px, py, s_types[which], colour, 1);
        }
        return;
    }
    }
}
