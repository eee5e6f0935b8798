#pragma once

#include <QColor>
#include <QString>

// Colour from hexadecimal text ("1F497D", "#abc", "80FF8080" as ARGB). Never fails: a length
// other than 3, 6 or 8 gives opaque black, text that is not hexadecimal reads as 0.
QColor colorFromHex(const QString &hex);
