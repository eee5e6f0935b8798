#pragma once

// A critically damped spring (damping fraction 1): from any start it approaches its target
// without passing it. Time is passed in, in seconds, so the motion can be replayed exactly.
class CriticallyDampedSpring {
public:
    // `response`: the period of the undamped spring, in seconds.
    explicit CriticallyDampedSpring(double response, double value = 0.0);

    // Heads for `target` from the position and velocity at `now`. The same target again keeps
    // the running motion.
    void retarget(double target, double now);

    double target() const { return m_target; }
    double omega() const { return m_omega; }
    double valueAt(double now) const;
    double velocityAt(double now) const;
    bool isSettledAt(double now, double tolerance = 1e-4) const;

private:
    double m_omega;
    double m_start = 0.0;
    double m_x0;
    double m_v0 = 0.0;
    double m_target;
};
