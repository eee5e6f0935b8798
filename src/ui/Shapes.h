#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>

// The standard grey of this look: the disabled Update button, the message-area border and the
// pop-up background.
QColor standardGrey();

// A rounded rectangle with continuous corners: each corner starts 1.28 x radius along the edge
// and eases into the curve (curvature rises from about a quarter of 1/radius instead of jumping
// to it, as a circular arc does), passing where a circular corner of `radius` would at 45
// degrees. Shrinks uniformly when the rectangle is too small for the corners.
QPainterPath continuousRoundedRect(const QRectF &rect, qreal radius);
