/*
 * Builds a small loaded game for each collision test and takes it apart afterwards. SetUp asks
 * Describe for the objects, loads them, points the sprite table at four sprites the fixture holds,
 * makes m_live the current room, and empties the collision trees and targets. Place and Drop then
 * edit that room's lists, while m_spawned keeps what Place made so that TearDown can unlink it.
 */
#include "tests/game/collision/CollisionFixture.h"

#include <algorithm>

#include "game/CollisionTrees.h"
#include "game/Object.h"
#include "game/Sprite.h"
#include "game/collision/CollisionQueries.h"
#include "game/collision/CollisionWorld.h"
#include "graphics/sprites/PreciseCollision.h"
#include "graphics/sprites/SpriteServices.h"
#include "runner/LoadGameData.h"
#include "vm/VMExec.h"

namespace {

void MakeBox(CSprite& s, int32_t w, int32_t h)
{
    s.width = w, s.height = h;
    s.originX = w / 2, s.originY = h / 2;
    s.frameCount = 1;
    // The edges are inclusive pixel indices: a width of 16 gives 0 to 15, with the origin at 8.
    s.bboxLeft = 0, s.bboxTop = 0, s.bboxRight = float(w - 1), s.bboxBottom = float(h - 1);
    s.collisionKind = kCollisionRect;
}

// A pixel is set when its centre lies within the radius, with the leftmost pixel in a byte's high
// bit. For d = 16 a row takes 2 bytes, and x = 8 is bit 0x80 of the second.
void MakeDisc(CSprite& s, int32_t d)
{
    MakeBox(s, d, d);
    s.collisionKind = kCollisionPrecise;
    const int32_t rowBytes = (d + 7) >> 3;
    auto* bits = new uint8_t[size_t(rowBytes * d)]();
    const float r = float(d) / 2.0f;
    for (int32_t y = 0; y < d; ++y)
        for (int32_t x = 0; x < d; ++x) {
            const float dx = float(x) + 0.5f - r, dy = float(y) + 0.5f - r;
            if (dx * dx + dy * dy <= r * r) bits[(x >> 3) + y * rowBytes] |= uint8_t(0x80u >> (x & 7));
        }
    s.FreeMasks();
    s.generatedMasks = new SpriteMask[1];
    s.generatedMasks[0] = SpriteMask {rowBytes * d, bits, 0, 0, float(d - 1), float(d - 1)};
    s.generatedMaskCount = 1;
}

} // namespace

void CollisionFixture::Describe(qvgame::GameWriter& game)
{
    game.objects = {Object("A"), Object("B", 0), Object("C")};
}

void CollisionFixture::SetUp()
{
    GameTest::SetUp();
    qvgame::GameWriter game;
    Describe(game);
    Load(game);
    CreateColPairs(); // the collision-event flags, as the start of a run sets them
    MakeBox(m_sprites[0], 16, 16);
    MakeDisc(m_sprites[1], 16);
    MakeBox(m_sprites[2], 32, 8);
    MakeBox(m_sprites[3], 16, 16);
    m_sprites[3].frameCount = 3;
    for (int i = 0; i < 4; ++i) m_table[i] = &m_sprites[i];
    Sprite_SetTable(m_table, 4);
    g_OptionFlags &= ~(1ull << 27);
    g_CollisionWholePixel = false;
    Room_SetCurrent(&m_live);
    Collision_ResetTrees();
    Collision_ClearAllTargets();
    Collision_SetForceLinear(false);
}

void CollisionFixture::TearDown()
{
    // Both lists are tried for each instance, including those Drop has already taken out.
    for (CInstance* i : m_spawned) {
        m_live.lists.active.Remove(i);
        m_live.lists.inactive.Remove(i);
    }
    Collision_ResetTrees();
    Collision_ClearAllTargets();
    Collision_SetForceLinear(false);
    Room_SetCurrent(nullptr);
    // The table points into m_sprites, so it must not outlive the fixture.
    Sprite_SetTable(nullptr, 0);
    GameTest::TearDown();
}

CInstance* CollisionFixture::Place(int32_t objectIndex, float x, float y, int32_t sprite)
{
    auto* i = new CInstance(x, y, m_nextId++, objectIndex, true);
    CInstance::AddToIdMap(i);
    m_live.lists.active.Append(i);
    i->instanceFlags |= IF_CREATED;
    i->SetSpriteIndex(sprite);
    m_spawned.push_back(i);
    return i;
}

void CollisionFixture::Drop(CInstance* instance)
{
    instance->instanceFlags |= IF_DESTROYED;
    m_live.lists.active.Remove(instance);
    Room_DropInstance(instance);
}
