// Figures for `history --store`: the reports of every station read back through the CRT client
// from a loopback store that answers every request after a round trip (20 ms by default), as the
// command does it (a listing per day over the last 30 days, then the GETs, up to
// maxRequestsInFlight at once), and summed per target version. Prints the requests and the time
// beside the goal; nothing is asserted.
//
// Usage: bench_reports [--reports N (10000)] [--delay MS (20)] [--days D (spread over, 10)]
//                      [--in-flight N (the setting's default)] [--rounds N (3)]
#include "DelayedStore.h"
#include "Diag.h"
#include "Settings.h"
#include "StoreReports.h"
#include "UpdateReports.h"
#include "aws/CrtS3Client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

// An S3 look-alike on loopback holding `reports` reports spread over the last `days` days (UTC):
// day listings of up to 1000 keys and the reports' bodies, each after `delayMs`.
class ReportStore {
public:
    ReportStore(int reports, int days, int delayMs)
    {
        const QDate today = QDateTime::currentDateTimeUtc().date();
        for (int i = 0; i < reports; ++i) {
            HistoryRecord r;
            r.time = QDateTime(today.addDays(-(i % days)), QTime(12, 0), Qt::UTC).addMSecs(i);
            r.appVersion = QStringLiteral("1.0.0");
            r.station = QStringLiteral("station-%1").arg(i % 7);
            r.type = QStringLiteral("Corvellian");
            r.serial = QStringLiteral("%1").arg(i, 8, 16, QLatin1Char('0')).toUpper();
            r.target = QStringLiteral("1.%1").arg(i % 3 + 7);
            r.outcome = i % 10 == 0 ? QStringLiteral("failed") : QStringLiteral("verified");
            r.cause = QStringLiteral("none");
            r.durationMs = 60000;
            const QueuedReport q = reportOf(r);
            m_bodies.insert(q.key.toUtf8(), q.body);
        }
        m_keys = m_bodies.keys();
        m_server.emplace(delayMs, [this](const QByteArray &requestLine) { return respond(requestLine); });
    }
    quint16 port() const { return m_server->port(); }
    int requests() const { return m_server->requests(); }
    void resetRequests() { m_server->resetRequests(); }

private:
    static QByteArray answer(const QByteArray &body, const char *type)
    {
        return QByteArray("HTTP/1.1 200 OK\r\nContent-Type: ") + type
            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    QByteArray listPage(const QByteArray &target) const
    {
        const QUrl url(QString::fromLatin1(target));
        const QString query = url.query(QUrl::FullyDecoded);
        QString prefix;
        int start = 0;
        for (const QString &pair : query.split(u'&')) {
            if (pair.startsWith(QLatin1String("prefix=")))
                prefix = pair.mid(7);
            else if (pair.startsWith(QLatin1String("continuation-token=")))
                start = pair.mid(19).toInt();
        }
        const QByteArray p = prefix.toUtf8();
        const auto first = std::lower_bound(m_keys.cbegin(), m_keys.cend(), p);
        QList<QByteArray> matching;
        for (auto it = first; it != m_keys.cend() && it->startsWith(p); ++it)
            matching.append(*it);
        const int end = std::min<int>(static_cast<int>(matching.size()), start + 1000);
        QByteArray xml
            = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>corvellian</Name>";
        xml += end < matching.size() ? "<IsTruncated>true</IsTruncated><NextContinuationToken>"
                + QByteArray::number(end) + "</NextContinuationToken>"
                                     : QByteArray("<IsTruncated>false</IsTruncated>");
        for (int i = start; i < end; ++i)
            xml += "<Contents><Key>" + QUrl::toPercentEncoding(QString::fromUtf8(matching[i]), "/")
                + "</Key><Size>" + QByteArray::number(m_bodies.value(matching[i]).size())
                + "</Size></Contents>";
        xml += "</ListBucketResult>";
        return answer(xml, "application/xml");
    }
    QByteArray respond(const QByteArray &requestLine) const
    {
        const QByteArray target = requestLine.split(' ').value(1);
        if (target.contains("list-type=2"))
            return listPage(target);
        // Path-style: /corvellian/<key>
        const QByteArray key = QByteArray::fromPercentEncoding(target.mid(target.indexOf('/', 1) + 1));
        return m_bodies.contains(key) ? answer(m_bodies.value(key), "application/json")
                                      : QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }

    QMap<QByteArray, QByteArray> m_bodies;
    QList<QByteArray> m_keys;
    std::optional<corvellian::bench::LoopbackServer> m_server; // last: stopped before the data goes
};

int intArg(const QStringList &args, const QString &name, int fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int reports = intArg(args, QStringLiteral("--reports"), 10000);
    const int delay = intArg(args, QStringLiteral("--delay"), 20);
    const int days = std::max(1, intArg(args, QStringLiteral("--days"), 10));
    const int inFlight = intArg(args, QStringLiteral("--in-flight"), Settings().maxRequestsInFlight);
    const int rounds = std::max(1, intArg(args, QStringLiteral("--rounds"), 3));

    diag::Capture quiet;
    ReportStore store(reports, days, delay);
    Settings s;
    s.bucket = QStringLiteral("corvellian");
    s.endpoint = QStringLiteral("http://127.0.0.1:%1").arg(store.port());
    s.accessKeyId = QStringLiteral("AKIDBENCH");
    s.secretAccessKey = QStringLiteral("bench-secret");
    s.maxRequestsInFlight = inFlight;
    const QDate today = QDateTime::currentDateTimeUtc().date();
    const QDate from = today.addDays(-29);
    std::printf("history --store over %d reports (%d days of 30 listed), %d ms per request, %d in flight\n",
        reports, days, delay, inFlight);
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        // As the command: a new client each time, so connections are made anew.
        auto client = CrtS3Client::create(s);
        store.resetRequests();
        QElapsedTimer t;
        t.start();
        const auto fetched = storereports::fetchReports(
            *client, s.bucket, from, today, inFlight, QDeadlineTimer(std::chrono::minutes(3)));
        const ReportSummary summary = summarizeReports(fetched.bodies);
        const double seconds = static_cast<double>(t.nsecsElapsed()) / 1e9;
        int runs = 0;
        for (const VersionSummary &v : summary.versions)
            runs += v.runs;
        std::printf("  round %d: %.2f s, %d requests (%d counted by the store), %d runs summed, "
                    "%d skipped%s   goal <= 3 s\n",
            round + 1, seconds, fetched.requests, store.requests(), runs,
            summary.malformed + fetched.oversized + fetched.unreadable,
            fetched.error ? qPrintable(QStringLiteral(", incomplete: ") + fetched.error->description) : "");
        ok = ok && !fetched.error && runs == reports;
    }
    std::fflush(stdout);
    // The figures are the point; a run that did not read every report is broken, not slow.
    return ok ? 0 : 1;
}
