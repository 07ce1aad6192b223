// Instances following paths: starting a path and the per-step advance with
// its four end actions.
#include <cmath>

#include "game/Instance.h"
#include "game/Path.h"

namespace {

constexpr float kPi = 3.1415927f;

// A path that can be followed: in the table, present, longer than 0.
CPath* UsablePath(int32_t index)
{
    // A zero-length path is refused because AdvancePath divides by the length.
    CPath* path = Path_Find(index);
    return path != nullptr && path->Length() > 0.0f ? path : nullptr;
}

} // namespace

// Angles run counter-clockwise while y grows downwards, hence the subtraction: direction 90 with
// length 4 leaves hspeed about unchanged and lowers vspeed by 4.
void CInstance::AddMotion(float directionDegrees, float length)
{
    const float a = directionDegrees * kPi / 180.0f;
    hspeed += std::cos(a) * length;
    vspeed -= std::sin(a) * length;
    ComputeSpeedDirection();
}

void CInstance::StartPath(int32_t index, float pathSpeed, float scale, float orientation, bool relative,
                          int32_t endAction)
{
    // This has to come first: the code below uses pathState without a null test.
    SetPathIndex(index);
    if (index < 0) return;
    CPath* path = UsablePath(index);
    if (path == nullptr) {
        pathState->pathIndex = -1;
        return;
    }
    PathState* st = pathState;
    st->pathSpeed = pathSpeed;
    // A path followed backwards begins at its far end, position 1.
    st->pathPosition = pathSpeed >= 0.0f ? 0.0f : 1.0f;
    st->pathPositionPrevious = st->pathPosition;
    st->pathScale = scale;
    // A negative scale stops the path, though speed, position and scale have been stored by then.
    if (scale < 0.0f) {
        st->pathIndex = -1;
        return;
    }
    st->pathOrientation = orientation;
    st->pathEndAction = endAction;
    // A relative path takes the instance's present place as its origin and does not move it.
    if (relative) {
        st->pathXStart = x;
        st->pathYStart = y;
        return;
    }
    float px, py, f;
    // The instance jumps to the end it starts from, but the origin kept is the point at position 0
    // in both directions, since AdvancePath measures its offsets from that point.
    path->GetPosition(st->pathSpeed < 0.0f ? 1.0f : 0.0f, &px, &py, &f);
    SetPosition(px, py);
    path->GetPosition(0.0f, &px, &py, &f);
    st->pathXStart = px;
    st->pathYStart = py;
}

// Returns true when the step reached an end with a non-zero speed, whichever end action was then
// taken.
bool CInstance::AdvancePath()
{
    PathState* st = pathState;
    if (st == nullptr) return false;
    CPath* path = UsablePath(st->pathIndex);
    if (path == nullptr) return false;

    const float t0 = st->pathPosition;
    const float r = st->pathOrientation * kPi / 180.0f;
    float px, py, f;
    path->GetPosition(t0, &px, &py, &f);
    // The step is a fraction of the path's length. With f 100, scale 1, speed 4 and length 200 it
    // is 0.02; scale 2 halves it to 0.01, because the path is then twice as long in the room.
    SetPathPosition(t0 + f / (st->pathScale * 100.0f) * st->pathSpeed / path->Length());

    const float a = st->pathPosition;
    bool ended = false;
    // NaN fails both comparisons and would pass for an end, so it is excluded by name.
    if (!(a > 0.0f && a < 1.0f) && !std::isnan(a)) {
        ended = st->pathSpeed != 0.0f;
        const bool atStart = a == 0.0f && st->pathSpeed < 0.0f;
        const bool atEnd = a == 1.0f && st->pathSpeed > 0.0f;
        if (atStart || atEnd) {
            switch (st->pathEndAction) {
            case 0:
                st->pathPosition = atStart ? 0.0f : 1.0f;
                st->pathIndex = -1;
                break;
            case 1:
                st->pathPosition = atStart ? 1.0f : 0.0f;
                break;
            // Carries on from where the lap ended by shifting the origin. A path from (0,0) to
            // (100,0) at scale 1 and orientation 0 gives rx 100 and ry 0, so a forward lap moves
            // the origin 100 to the right.
            case 2: {
                float x0, y0, x1, y1;
                path->GetPosition(0.0f, &x0, &y0, &f);
                path->GetPosition(1.0f, &x1, &y1, &f);
                const float dx = x1 - x0, dy = y1 - y0;
                const float rx = (std::cos(r) * dx + std::sin(r) * dy) * st->pathScale;
                const float ry = (std::cos(r) * dy - std::sin(r) * dx) * st->pathScale;
                if (atStart) {
                    st->pathXStart -= rx;
                    st->pathYStart -= ry;
                    st->pathPosition = 1.0f;
                } else {
                    st->pathXStart += rx;
                    st->pathYStart += ry;
                    st->pathPosition = 0.0f;
                }
                break;
            }
            case 3:
                if (atStart) {
                    st->pathPosition = 0.0f;
                    st->pathSpeed = std::fabs(st->pathSpeed);
                } else {
                    st->pathSpeed = -std::fabs(st->pathSpeed);
                    st->pathPosition = 1.0f;
                }
                break;
            default:
                st->pathPosition = 1.0f;
                st->pathIndex = -1;
                break;
            }
        }
    }

    // Placement from the state as the end action left it: a path that just
    // stopped still places the instance at its end this step.
    float x0, y0;
    path->GetPosition(st->pathPosition, &px, &py, &f);
    path->GetPosition(0.0f, &x0, &y0, &f);
    const float dx = px - x0, dy = py - y0;
    // The offset from the path's first point is rotated, scaled and added to the origin. At
    // orientation 90 an offset of (100,0) becomes about (0,-100), which is upwards.
    const float nx = (dx * std::cos(r) + dy * std::sin(r)) * st->pathScale + st->pathXStart;
    const float ny = (dy * std::cos(r) - dx * std::sin(r)) * st->pathScale + st->pathYStart;
    // The step is written as a speed for a moment so that ComputeSpeedDirection turns the instance
    // along its movement.
    if (hspeed != nx - x) {
        hspeed = nx - x;
        ComputeSpeedDirection();
    }
    if (vspeed != ny - y) {
        vspeed = ny - y;
        ComputeSpeedDirection();
    }
    // The speed is cleared again, as SetPosition below makes the move and the step must not also
    // count as motion.
    if (speed != 0.0f) {
        speed = 0.0f;
        ComputeHVSpeed();
    }
    SetPosition(nx, ny);
    return ended;
}
