// Per-channel gains and the doppler ratio of a source: listener space,
// distance models, the cone, doppler and panning.
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <cmath>

namespace {

float Dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// out is filled while a and b are still being read, so it must not share storage with either.
// Forward (0,0,-1) crossed with up (0,1,0) gives (1,0,0).
void Cross(const float* a, const float* b, float* out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

float Clamp(float v, float lo, float hi) { return std::fmin(std::fmax(v, lo), hi); }

// Positions, velocities and gains come from scripts. A source whose inputs
// give no finite gain is silent for the block rather than a NaN or an
// infinity that the bus sums into every other source; a broken doppler
// ratio leaves the pitch alone.
void Sanitise(ALsource::Gains* out)
{
    for (float& g : out->channel)
        if (!std::isfinite(g)) g = 0;
    if (!(std::isfinite(out->doppler) && out->doppler > 0)) out->doppler = 1.0f;
}

} // namespace

// Scales v in place and returns the reciprocal of its old length, not the length: (3,0,4) becomes
// (0.6,0,0.8) and gives 0.2. A zero vector is left alone and gives 0. The doubles keep the squares
// of large floats from overflowing.
float NormalizeVector(float* v)
{
    double len = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
    if (len == 0) return 0;
    float inv = float(1.0 / len);
    v[0] *= inv;
    v[1] *= inv;
    v[2] *= inv;
    return inv;
}

// Divides the circle by the ratio of |b| to |a| + |b| rather than by an arctangent: ahead is 0,
// right 128, behind 256, left 384, and (1,1) gives 64.
int32_t AngleToPanIndex(float a, float b)
{
    float aa = std::fabs(a), ab = std::fabs(b);
    int32_t e = 0;
    if (aa + ab > 0) {
        const float q = std::trunc(128.0f * ab / (aa + ab) + 0.5f);
        e = (q >= 0 && q <= 128) ? int32_t(q) : 0; // NaN from infinite inputs: ahead
    }
    int32_t i = a >= 0 ? e : 256 - e;
    if (b < 0) i = 512 - i;
    // A direction slightly left of ahead rounds to e = 0 and arrives here as 512, which must wrap
    // to 0 to stay inside the pan table.
    return ((i % 512) + 512) % 512;
}

float DistanceAttenuation(int32_t model, float dist, float ref, float max, float r)
{
    // With max below ref this yields max, so the clamped cases test for that first.
    const float dc = std::fmin(std::fmax(dist, ref), max);
    auto inverse = [&](float d) -> float {
        if (ref > 0) {
            float q = ref + r * (d - ref);
            // An unclamped distance under ref can push q to zero or below: ref 1, r 2, d 0 gives
            // -1.
            if (q > 0) return ref / q;
        }
        return 1.0f;
    };
    auto linear = [&](float d) -> float {
        // With ref 1, max 11 and r 1, a distance of 6 gives 0.5.
        if (max != ref) return 1.0f - (std::fmin(d, max) - ref) * r / (max - ref);
        return 1.0f;
    };
    auto exponent = [&](float d) -> float {
        if (d > 0 && ref > 0) return std::pow(d / ref, -r);
        return 1.0f;
    };
    switch (model) {
    case AL_INVERSE_DISTANCE: return inverse(dist);
    case AL_INVERSE_DISTANCE_CLAMPED: return max < ref ? 1.0f : inverse(dc);
    case AL_LINEAR_DISTANCE: return linear(dist);
    case AL_LINEAR_DISTANCE_CLAMPED: return max < ref ? 1.0f : linear(dc);
    case AL_EXPONENT_DISTANCE: return exponent(dist);
    case AL_EXPONENT_DISTANCE_CLAMPED: return max < ref ? 1.0f : exponent(dc);
    case AL_INVERSE_DISTANCE_SCALED:
        if (ref < max && ref > 0) {
            float q = ref + r * (dc - ref);
            // The first factor falls from 1 at ref to 0 at max, so the source fades out fully:
            // with ref 1, max 10 and r 1 the result is 1 at dc 1 and 0 at dc 10.
            if (q > 0) return std::pow((max - dc) / (max - ref), dc / max) * (ref / q);
        }
        return 1.0f;
    case AL_EXPONENT_DISTANCE_SCALED:
        if (ref < max && ref > 0) return std::pow((max - dc) / (max - ref), dc / max) * std::pow(dc / ref, -r);
        return 1.0f;
    default: return 1.0f;
    }
}

void ALsource::CalcGains(const ALCcontext_struct* c, const ALCdevice_struct* device, float gain, Gains* out,
                         bool positional) const
{
    float P[3], V[3], Dir[3], LV[3] = {0, 0, 0};
    if (!relative) {
        float A[3] = {c->listenerForward[0], c->listenerForward[1], c->listenerForward[2]};
        float U[3] = {c->listenerUp[0], c->listenerUp[1], c->listenerUp[2]};
        NormalizeVector(A);
        NormalizeVector(U);
        float R[3];
        Cross(A, U, R);
        // Forward and up need not be perpendicular, and their cross product is then shorter than
        // 1.
        NormalizeVector(R);
        float d[3] = {position[0] - c->listenerPosition[0], position[1] - c->listenerPosition[1],
                      position[2] - c->listenerPosition[2]};
        auto toListener = [&](const float* v, float* o) {
            o[0] = Dot(v, R);
            o[1] = Dot(v, U);
            // The third axis points backwards, so a source ahead has a negative z; the pan lookup
            // below negates it again.
            o[2] = -Dot(v, A);
        };
        toListener(d, P);
        toListener(velocity, V);
        toListener(direction, Dir);
        toListener(c->listenerVelocity, LV);
    } else {
        for (int i = 0; i < 3; ++i) {
            P[i] = position[i];
            V[i] = velocity[i];
            Dir[i] = direction[i];
        }
    }
    float S[3] = {-P[0], -P[1], -P[2]};
    NormalizeVector(S);
    NormalizeVector(Dir);
    const float dist = std::sqrt(P[0] * P[0] + P[1] * P[1] + P[2] * P[2]);

    const float att = DistanceAttenuation(distanceModel, dist, refDistance, maxDistance, rolloff);

    float angle = 90.0f;
    if (Dir[0] != 0 || Dir[1] != 0 || Dir[2] != 0)
        angle = std::acos(Clamp(Dot(S, Dir), -1.0f, 1.0f)) * (180.0f / 3.1415927f);
    float cone;
    // Full gain inside the inner angle, coneOuterGain beyond the outer one, and a straight line
    // between: inner 30, outer 90, outer gain 0 and angle 60 give 0.5.
    if (angle < coneInner || angle > coneOuter) cone = angle <= coneOuter ? 1.0f : coneOuterGain;
    else cone = 1.0f + (angle - coneInner) / (coneOuter - coneInner) * (coneOuterGain - 1.0f);
    if (!(cone == cone)) cone = 1.0f; // inner == outer == angle

    // A position with no finite distance (infinite or NaN) has no place to
    // be heard from: silent, like every other non-finite result below.
    const float g = std::isfinite(dist) ? std::fmax(minGain, att * gain * cone) * c->listenerGain : 0.0f;
    const uint32_t n = device->speakerCount < kMaxChannels ? device->speakerCount : kMaxChannels;
    for (int i = 0; i < kMaxChannels; ++i) out->channel[i] = 0;

    if (direct) {
        out->doppler = 1.0f;
        for (uint32_t i = 0; i < n; ++i) out->channel[i] = g;
        Sanitise(out);
        return;
    }

    const float F = dopplerFactor * c->dopplerFactor;
    if (F == 0) {
        out->doppler = 1.0f;
    } else {
        const float sc = c->speedOfSound * c->dopplerVelocity;
        // At this speed the divisor below would reach zero, so both speeds are held one unit short
        // of it. With sc 343.3 and F 1, a source approaching at 34.33 gives a ratio of about 1.11.
        const float limit = sc / F;
        float vs = Dot(S, V), vl = Dot(S, LV);
        auto clampV = [&](float v) { return v >= limit ? limit - 1.0f : v <= -limit ? 1.0f - limit : v; };
        vs = clampV(vs);
        vl = clampV(vl);
        out->doppler = (sc - vl * F) / (sc - vs * F);
    }

    // Inside refDistance the vector becomes shorter than 1, which lowers H and moves gain from the
    // panned part to the even spread, so a source passing through the listener does not jump
    // between speakers.
    const float m = std::fmax(refDistance, dist);
    float x = P[0], z = P[2];
    if (m > 0) {
        x = P[0] / m;
        z = P[2] / m;
    }
    const int32_t idx = AngleToPanIndex(-z, x);
    const float H = std::fmin(1.0f, std::sqrt(x * x + z * z));
    const float spread = (1.0f - H) / std::sqrt(float(n ? n : 1));
    for (uint32_t i = 0; i < n; ++i) {
        // The pan table is indexed by speaker id, the output by channel position.
        const uint32_t spk = device->speakers[i];
        if (spk == SPK_LFE || !positional) out->channel[i] = g;
        else out->channel[i] = (H * device->panTable[idx][spk < kMaxChannels ? spk : 0] + spread) * g;
    }
    Sanitise(out);
}
