#pragma once

#include "Diag.h"

#include <QCoreApplication>
#include <QStringList>
#include <gtest/gtest.h>
#include <ostream>

// Runs everything already posted to this thread's event loop, and what that posts in turn.
inline void drain()
{
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QStringList &l, std::ostream *os)
{
    *os << "[\n";
    for (const auto &s : l)
        *os << "  " << s.toStdString() << "\n";
    *os << "]";
}
