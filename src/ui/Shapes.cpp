#include "Shapes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

QColor standardGrey()
{
    // Dark enough that white text on it, and on the pop-up's 80 % of it over a white window,
    // keeps 4.5:1 contrast.
    return QColor::fromRgb(84, 84, 88);
}

QPainterPath continuousRoundedRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    const QRectF r = rect.normalized();
    if (r.isEmpty())
        return path;
    constexpr qreal extentPerRadius = 1.28;
    const qreal extent = std::clamp(radius * extentPerRadius, 0.0, std::min(r.width(), r.height()) / 2);
    if (extent <= 0) {
        path.addRect(r);
        return path;
    }
    const qreal effectiveRadius = extent / extentPerRadius;
    // Bezier midpoint (4e - 3h)/8 from the corner = circle's r(1 - 1/sqrt 2) at 45 degrees.
    const qreal handle = (4 * extent - 8 * effectiveRadius * (1 - std::numbers::sqrt2 / 2)) / 3;
    const qreal l = r.left(), t = r.top(), rt = r.right(), b = r.bottom();

    path.moveTo(l + extent, t);
    path.lineTo(rt - extent, t);
    path.cubicTo(rt - extent + handle, t, rt, t + extent - handle, rt, t + extent);
    path.lineTo(rt, b - extent);
    path.cubicTo(rt, b - extent + handle, rt - extent + handle, b, rt - extent, b);
    path.lineTo(l + extent, b);
    path.cubicTo(l + extent - handle, b, l, b - extent + handle, l, b - extent);
    path.lineTo(l, t + extent);
    path.cubicTo(l, t + extent - handle, l + extent - handle, t, l + extent, t);
    path.closeSubpath();
    return path;
}
