// Layer scrolling and element animation, once per step before the
// begin-step events.
#include "graphics/layers/LayerScroll.h"

#include <cmath>

#include "game/Instance.h"
#include "game/Room.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"

bool (*g_LayerTileSetAnimation)(int32_t tileset, int32_t* framesPerTile, int64_t* frameTimeMicros) = nullptr;

namespace {

// One wrap by the frame count, in either direction.
void WrapOnce(float& index, int32_t frames)
{
    const float n = static_cast<float>(frames);
    if (index >= n) index -= n;
    else if (index < 0.0f) index += n;
}

// A sprite with its own sequence: the element's head moves through the
// sequence, which gives the frame and the broadcast messages passed.
void AdvanceSequenceHead(CLayerSpriteElement* s, const CSprite* sprite, double fps)
{
    const double g = sprite->playbackSpeedType != 0 ? 1.0 : fps;
    const float from = s->headpos;
    // No frame rate: the head stays (no division by 0).
    if (g != 0.0) s->headpos += static_cast<float>(sprite->playbackSpeed / g * s->headdir * s->image_speed);
    Sequence_WrapSpriteHead(sprite->sequence, &s->headpos, &s->headdir);
    float frame;
    if (Sequence_SpriteFrameAt(sprite->sequence, s->headpos, &frame)) s->image_index = frame;
    // A head that rests (a play-once end, speed 0) passes nothing: a message
    // on the end fires once, not in every step after.
    if (s->headpos != from)
        Sprite_CollectMessageEvents(sprite->sequence, s->id, g, s->image_speed, s->headdir, from, s->headpos);
}

} // namespace

void Layer_AnimateLayer(CLayer* layer, double fps)
{
    layer->xoffset += layer->hspeed;
    layer->yoffset += layer->vspeed;
    for (CLayerElementBase* e = layer->elements.first; e != nullptr; e = e->next) {
        switch (e->type) {
        case eLayerElement_Background: {
            CBackgroundRecord* b = static_cast<CLayerBackgroundElement*>(e)->background;
            if (b == nullptr) break;
            if (b->speed_type == 1) b->image_index += b->image_speed;
            else if (fps != 0.0) b->image_index += static_cast<float>(b->image_speed / fps);
            WrapOnce(b->image_index, Sprite_GetFrameCount(b->sprite_index));
            break;
        }
        case eLayerElement_Sprite: {
            auto* s = static_cast<CLayerSpriteElement*>(e);
            const CSprite* sprite = Sprite_Get(s->sprite_index);
            if (sprite != nullptr && sprite->sequence != nullptr) {
                AdvanceSequenceHead(s, sprite, fps);
                break;
            }
            if (sprite == nullptr || fps == 0.0) break;
            const double per = sprite->playbackSpeedType != 0 ? 1.0 : fps;
            s->image_index += static_cast<float>(sprite->playbackSpeed / per * s->image_speed);
            WrapOnce(s->image_index, Sprite_GetFrameCount(s->sprite_index));
            break;
        }
        case eLayerElement_Tilemap: {
            auto* t = static_cast<CLayerTilemapElement*>(e);
            int32_t framesPerTile = 0;
            int64_t frameTime = 0;
            if (g_LayerTileSetAnimation == nullptr || !g_LayerTileSetAnimation(t->tileset_index, &framesPerTile, &frameTime))
                break;
            // A tile set without frames or frame time does not animate.
            if (framesPerTile <= 0 || frameTime <= 0 || fps == 0.0) break;
            t->frame += static_cast<float>((1000000.0 / static_cast<double>(frameTime)) / fps);
            t->frame = std::fmod(t->frame, static_cast<float>(framesPerTile));
            break;
        }
        case eLayerElement_Instance: {
            const CInstance* inst = static_cast<CLayerInstanceElement*>(e)->instance;
            if (layer->type == eLayerType_Room && inst != nullptr && (inst->instanceFlags & IF_DEACTIVATED)) return;
            break;
        }
        default: break;
        }
    }
}

void Room_ScrollLayers(double fps)
{
    CRoom* room = g_RunRoom;
    if (room == nullptr) return;
    for (CLayer* l = room->layerState.layers.first; l != nullptr; l = l->next) Layer_AnimateLayer(l, fps);
}
