// A loaded game with objects 0 A, 1 B (child of A), 2 C, a live room, and
// sprites: 0 a 16 x 16 box (origin at its centre), 1 a precise disc of
// radius 8 (origin at its centre). The collision world is emptied around
// each test.
#pragma once

#include <vector>

#include "game/Room.h"
#include "graphics/sprites/Sprite.h"
#include "tests/game/GameTestFixture.h"

class CollisionFixture : public gametest::GameTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // An instance of the object at (x, y) with the sprite (-1 none).
    CInstance* Place(int32_t objectIndex, float x, float y, int32_t sprite = 0);
    // Takes an instance out of the room as the end of a step would.
    void Drop(CInstance* instance);
    virtual void Describe(qvgame::GameWriter& game);

    CRoom m_live;
    CSprite m_sprites[4];
    const CSprite* m_table[4] = {};
    int32_t m_nextId = 100001;
};
