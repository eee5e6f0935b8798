#include "Spring.h"

#include <algorithm>
#include <cmath>
#include <numbers>

CriticallyDampedSpring::CriticallyDampedSpring(double response, double value)
    : m_omega(2.0 * std::numbers::pi / response)
    , m_x0(value)
    , m_target(value)
{
}

void CriticallyDampedSpring::retarget(double target, double now)
{
    if (target == m_target)
        return;
    const double x = valueAt(now);
    double v = velocityAt(now);
    // x(t) - target = (d0 + (v0 + w*d0) t) e^(-w t) crosses zero only when v0 points at the
    // target faster than w*|d0|, as after a new target set just ahead of a moving value (press
    // and release alone never get there). Cap it at that speed.
    const double d0 = x - target;
    if (d0 > 0)
        v = std::max(v, -m_omega * d0);
    else if (d0 < 0)
        v = std::min(v, -m_omega * d0);
    else
        v = 0.0;
    m_start = now;
    m_x0 = x;
    m_v0 = v;
    m_target = target;
}

double CriticallyDampedSpring::valueAt(double now) const
{
    const double t = std::max(0.0, now - m_start);
    const double d0 = m_x0 - m_target;
    return m_target + (d0 + (m_v0 + m_omega * d0) * t) * std::exp(-m_omega * t);
}

double CriticallyDampedSpring::velocityAt(double now) const
{
    const double t = std::max(0.0, now - m_start);
    const double d0 = m_x0 - m_target;
    return (m_v0 - m_omega * (m_v0 + m_omega * d0) * t) * std::exp(-m_omega * t);
}

bool CriticallyDampedSpring::isSettledAt(double now, double tolerance) const
{
    return std::abs(valueAt(now) - m_target) <= tolerance && std::abs(velocityAt(now)) <= tolerance * m_omega;
}
