#include "game/Path.h"

#include <cmath>
#include <utility>

namespace {
std::vector<CPath*> s_paths;
} // namespace

void CPath::SetPoints(std::vector<PathPoint> points, bool closed)
{
    m_points = std::move(points);
    if (closed && m_points.size() > 1) m_points.push_back(m_points.front());
    m_distance.assign(m_points.size(), 0.0f);
    float total = 0.0f;
    for (size_t i = 1; i < m_points.size(); ++i) {
        const float dx = m_points[i].x - m_points[i - 1].x, dy = m_points[i].y - m_points[i - 1].y;
        total += std::sqrt(dx * dx + dy * dy);
        m_distance[i] = total;
    }
    m_length = total;
}

void CPath::GetPosition(float fraction, float* x, float* y, float* speed) const
{
    if (m_points.empty()) {
        *x = *y = 0.0f;
        *speed = 100.0f;
        return;
    }
    if (!(fraction > 0.0f)) fraction = 0.0f; // NaN too
    if (fraction > 1.0f) fraction = 1.0f;
    const float d = fraction * m_length;
    size_t i = 1;
    while (i < m_points.size() && m_distance[i] < d) ++i;
    if (i >= m_points.size() || m_length <= 0.0f) {
        const PathPoint& p = m_points[i >= m_points.size() ? m_points.size() - 1 : 0];
        *x = p.x;
        *y = p.y;
        *speed = p.speed;
        return;
    }
    const PathPoint& a = m_points[i - 1];
    const PathPoint& b = m_points[i];
    const float span = m_distance[i] - m_distance[i - 1];
    const float t = span > 0.0f ? (d - m_distance[i - 1]) / span : 0.0f;
    *x = a.x + (b.x - a.x) * t;
    *y = a.y + (b.y - a.y) * t;
    *speed = a.speed + (b.speed - a.speed) * t;
}

int32_t Path_Count() { return int32_t(s_paths.size()); }

CPath* Path_Find(int32_t index)
{
    return index >= 0 && index < int32_t(s_paths.size()) ? s_paths[size_t(index)] : nullptr;
}

int32_t Path_Add(CPath* path)
{
    s_paths.push_back(path);
    return int32_t(s_paths.size()) - 1;
}

void Path_Delete(int32_t index)
{
    if (CPath* p = Path_Find(index)) {
        delete p;
        s_paths[size_t(index)] = nullptr;
    }
}

void Path_FreeAll()
{
    for (CPath* p : s_paths) delete p;
    s_paths.clear();
}
