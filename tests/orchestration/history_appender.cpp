// Appends records to an update history from a process of its own, for the tests of appends and
// trims across processes:
//   history_appender DIR BOUND TAG COUNT
// Record n (0 .. COUNT-1) has the serial TAG and lasted n ms. Exits 1 when an append fails.
#include "UpdateHistory.h"

#include <QString>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    const UpdateHistory history(QString::fromLocal8Bit(argv[1]), std::atoi(argv[2]));
    const int count = std::atoi(argv[4]);
    HistoryRecord r;
    r.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    r.station = QStringLiteral("bench-1");
    r.type = QStringLiteral("Corvellian");
    r.serial = QString::fromLocal8Bit(argv[3]);
    r.target = QStringLiteral("1.8");
    r.outcome = QStringLiteral("verified");
    r.cause = QStringLiteral("none");
    for (int n = 0; n < count; ++n) {
        r.durationMs = n;
        if (!history.append(r))
            return 1;
    }
    return 0;
}
