// Particle types, systems, emitters and their particles: the records, the
// tables that find them and the operations the builtins, the room layers,
// the game-data assets and the built-in effects share. Every random number
// comes from the engine generator in a fixed order, so a seeded generator
// reproduces the same particles. Main thread only.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "vm/Builtins.h"

class CRoom;
struct CLayer;
struct CLayerParticleElement;

constexpr int32_t PARTICLE_SHAPE_COUNT = 14;
// Ids from this one up live in the sorted table (room data, sequences).
constexpr int32_t PARTICLE_SORTED_ID_BASE = 0x800000;
// Most particles one emitter holds; a request beyond it is cut to fit, so a
// count read from a script cannot ask for unbounded memory.
constexpr int64_t PARTICLE_STORE_CAP = 1 << 18;
// Most particle types and systems (ids are indexes of growable tables).
constexpr int32_t PARTICLE_TABLE_CAP = 1 << 20;

struct CParticleType {
    int32_t sprite = -1;
    int32_t frame = 0;
    uint8_t animate = 1, stretch = 0, random = 0;
    int32_t shape = 0;
    float size_xmin = 1, size_xmax = 1, size_ymin = 1, size_ymax = 1;
    float size_xincr = 0, size_yincr = 0, size_xwiggle = 0, size_ywiggle = 0;
    float xscale = 1, yscale = 1;
    int32_t life_min = 100, life_max = 100;
    int32_t death_type = 0, death_number = 0;
    int32_t step_type = 0, step_number = 0;
    float speed_min = 0, speed_max = 0, speed_incr = 0, speed_wiggle = 0;
    float dir_min = 0, dir_max = 0, dir_incr = 0, dir_wiggle = 0;
    float grav_amount = 0, grav_dir = 270;
    float ang_min = 0, ang_max = 0, ang_incr = 0, ang_wiggle = 0;
    uint8_t ang_relative = 0;
    int32_t colour_mode = 0;
    uint32_t colour[6] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 0};
    float alpha1 = 1, alpha2 = 1, alpha3 = 1;
    uint8_t additive = 0;
};

struct CParticle {
    uint8_t alive = 0;
    int32_t type = 0;
    int32_t age = 0, life = 0;
    float x = 0, y = 0, xprevious = 0, yprevious = 0;
    float speed = 0, direction = 0, angle = 0;
    int32_t colour_mode = 0;
    uint32_t colour_param[6] = {};
    uint32_t colour = 0;
    float alpha = 0;
    float xsize = 0, ysize = 0;
    int32_t start_frame = 0;
    float frame = 0;
    int32_t seed = 0;
    // The last motion angle (radians) with its cosine and sine: a particle
    // that keeps its direction, or whose gravity turn starts where its last
    // move ended, needs no new ones.
    float trig_angle = NAN, trig_cos = 1, trig_sin = 0;
};

struct CParticleEmitter {
    // Slots 0..count-1 hold the living particles, oldest first; the vector's
    // size is the store capacity and records past the count are reused.
    std::vector<CParticle> store;
    int32_t count = 0;
    uint8_t in_use = 0, draining = 0;
    std::string name;
    bool has_name = false;
    uint8_t enabled = 1;
    int32_t mode = -1;
    float number = 0;
    uint8_t relative = 0;
    double delay_min = 0, delay_max = 0, delay_countdown = 0;
    int32_t delay_unit = 1;
    double interval_min = 0, interval_max = 0, interval_countdown = 0;
    int32_t interval_unit = 1;
    float xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    int32_t distribution = 0, shape = 0;
    int32_t type = 0;
};

struct CParticleSystem {
    int32_t id = -1;
    int32_t asset_index = -1;
    std::vector<CParticleEmitter*> emitters; // owned
    uint8_t oldtonew = 1;
    float depth = 0;
    float xorigin = 0, yorigin = 0, xdraw = 0, ydraw = 0;
    uint8_t auto_update = 1, auto_draw = 1;
    uint32_t colour = 0xFFFFFF;
    float alpha = 1;
    float angle = 0;
    uint8_t global_space = 0;
    float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    int32_t element_id = -1;
    uint8_t destroy_at_room_end = 0;

    int32_t EmitterCount() const { return int32_t(emitters.size()); }
};

using CParticleEmitterAsset = CParticleEmitter;

struct CParticleSystemAsset {
    std::string name;
    bool has_name = false;
    int32_t xorigin = 0, yorigin = 0;
    int32_t draw_order = 0;
    uint8_t global_space = 0;
    std::vector<int32_t> owned_emitters, owned_types; // particle_add only
    int32_t index = -1;
    std::vector<int32_t> emitters; // indices into the emitter asset list
};

// What the particle code needs of the frame loop, installed by the runner.
struct ParticleServices {
    double (*frameRate)() = nullptr;   // target frames per second
    double (*measuredFps)() = nullptr; // frames counted in the last second
    int64_t (*deltaTime)() = nullptr;  // microseconds of the frame
};
extern ParticleServices g_ParticleServices;

// ---- types ----
int32_t ParticleType_Create();
CParticleType* ParticleType_Get(int32_t id);
int32_t ParticleType_TableSize();
void ParticleType_Reset(int32_t id);
void ParticleType_Delete(int32_t id);
void ParticleType_SetSize(int32_t id, float min, float max, float incr, float wiggle);
void ParticleType_SetOrientation(int32_t id, float min, float max, float incr, float wiggle, bool relative);
void ParticleType_DestroyAll();

// ---- systems ----
CParticleSystem* ParticleSystem_Get(int32_t id);
int32_t ParticleSystem_Create(int32_t layerId, bool persistent, CLayerParticleElement* element, int32_t id);
CLayerParticleElement* ParticleSystem_NewLayerElement(int32_t layerId);
void ParticleSystem_Clear(int32_t id, bool relayer);
void ParticleSystem_ClearParticles(int32_t id);
void ParticleSystem_FreeEmitters(int32_t id);
void ParticleSystem_Destroy(int32_t id);
void ParticleSystem_Free(int32_t id);
void ParticleSystem_DestroyAll();
void ParticleSystem_SetLayer(int32_t id, int32_t layerId);
void ParticleSystem_SetDepth(int32_t id, float depth);
// The deferred-change step: moves the queued systems to their new depths.
void ParticleSystem_ApplyDepthChanges();
// Every live system, dense table first, then the sorted one.
std::vector<CParticleSystem*> ParticleSystem_All();
int32_t ParticleSystem_Count();
int32_t ParticleSystem_SortedCapacity();
int32_t ParticleSystem_PendingDepthCount();
int32_t ParticleEmitter_InUseCount();
// The particle rows of the engine's resource counts: systems over the dense
// and sorted tables indexed one after the other, the emitters in use, and
// the type table (count of live entries, highest live index or -1, slots).
struct ParticleResourceCounts {
    int32_t systemCount, systemMaxIndex, systemAllocated;
    int32_t emitterCount;
    int32_t typeCount, typeMaxIndex, typeAllocated;
};
ParticleResourceCounts Particles_ResourceCounts();

// ---- emitters ----
int32_t ParticleEmitter_Create(int32_t systemId);
CParticleEmitter* ParticleEmitter_Get(int32_t systemId, int32_t index); // in use only
void ParticleEmitter_Reset(int32_t systemId, int32_t index);
void ParticleEmitter_Destroy(int32_t systemId, int32_t index);
void ParticleEmitter_Burst(int32_t systemId, int32_t index, int32_t type, float number);
void ParticleEmitter_SetStream(int32_t systemId, int32_t index, int32_t type, float number);
void ParticleEmitter_ResetDelay(CParticleEmitter* e);
void ParticleEmitter_ResetInterval(CParticleEmitter* e);

// ---- birth ----
float Random_Distributed(float min, float max, int32_t distribution);
void Particle_ComputeColour(CParticle* p);
void Particle_Init(CParticleSystem* s, float x, float y, int32_t typeId, CParticle* p);
void ParticleEmitter_AddParticles(CParticleSystem* s, CParticleEmitter* e, float x, float y, int32_t typeId, int64_t n,
                                  bool fixedColour, uint32_t colour);
void ParticleEmitter_EmitInRegion(CParticleSystem* s, CParticleEmitter* e, float x, float y, float w, float h,
                                  int32_t shape, int32_t distribution, int32_t typeId, float number);
void ParticleSystem_CreateParticlesColour(int32_t systemId, float x, float y, int32_t typeId, uint32_t colour,
                                          int64_t n, bool fixedColour = true);

// ---- update and drawing ----
void ParticleSystem_Update(int32_t id);
void ParticleSystem_UpdateAll();
void ParticleSystem_Draw(int32_t id, uint32_t colour, float alpha);
// The system's transform from its own fields and its layer element.
void ParticleSystem_ComputeMatrix(CParticleSystem* s);
// The triangle wave of the wiggles, t in [0, 4).
inline float Particle_Wave(float t) { return (t > 2.0f ? 4.0f - t : t) - 1.0f; }

// ---- shapes ----
void ParticleShape_FindEmbeddedImages();
void ParticleShape_CreateTextures();
void ParticleShape_FreeTextures();
// The 64 x 64 alpha of a built-in shape (tests and the texture maker).
void ParticleShape_Alpha(int32_t shape, uint8_t* out64x64);
int32_t ParticleShape_TextureId(int32_t shape);
// The game's own image for a shape ("pt_shape_" + name), null when none.
const struct TPE* ParticleShape_EmbeddedPage(int32_t shape);

// ---- assets ----
extern std::vector<CParticleEmitterAsset*> g_ParticleEmitterAssets;
extern std::vector<CParticleSystemAsset*> g_ParticleSystemAssets;
CParticleSystemAsset* ParticleSystemAsset_Create();
CParticleSystemAsset* ParticleSystemAsset_Find(int32_t index);
void ParticleSystemAsset_Destroy(CParticleSystemAsset* asset);
void ParticleAssets_FreeAll();
int32_t ParticleSystem_CreateFromAsset(CParticleSystemAsset* asset, int32_t layerId, bool persistent,
                                       CLayerParticleElement* element, int32_t id);
void ParticleSystem_BurstAsset(int32_t systemId, float x, float y, int32_t assetIndex);
void ParticleSystem_RoomEnd();
void ParticleSystem_RoomStart();
// Installs the PSEM and PSYS chunk readers.
void ParticleAssets_InstallChunkReaders();
// The readers themselves (false: the chunk is refused, reported through the loader).
bool ParticleAssets_ReadPSEM(const class ChunkView& v);
bool ParticleAssets_ReadPSYS(const class ChunkView& v);

// ---- built-in effects ----
extern int32_t g_EffectSystemBelow, g_EffectSystemAbove;
void Effect_Init();
void Effect_Create(int32_t systemId, int32_t kind, float x, float y, int32_t size, uint32_t colour);
float Effect_GetTimeScale();
void Effect_Forget(); // the effect types are gone (type table freed)
// The system a layer keeps for its effects (-1 none).
int32_t Effect_LayerSystem(int32_t layerId);
void Effect_SetLayerSystem(int32_t layerId, int32_t systemId);

// ---- wiring ----
// Fills the layer hooks (element build and draw, room start and end).
void Particles_InstallLayerHooks();
// The "Particle.." group: the 80 builtins in their order.
void InitParticleFunctions();
// The particle-system element rows of the layer group.
void ParticleLayerBuiltins_Install(bool (*setRow)(const char*, BuiltinImpl));
// Start-up and shutdown: every type, system and asset freed.
void Particles_Reset();
