// Figures for the store client on loopback, each beside a reference client in the same run:
//   1. A check (listFirmware) against a store that delays every answer by a round trip (20 and
//      80 ms by default) over catalogs of 20, 200 and 2,000 objects: cold (no metadata cache) and
//      warm, with the requests each sends; boto3 lists and HEADs the same objects one by one.
//   2. listFirmware over 200 objects against s3rver, beside boto3.
//   3. A 20 MB GetObject from s3rver; curl fetches the same object.
// Goals are printed next to the figures, never asserted.
//
// Usage: bench_catalog [--rounds N] [--big-mb M] [--sizes 20,200,2000] [--delays 20,80]
//                      [--boto-max N (largest catalog boto3 runs on; 0: none)] [--in-flight N]
// Exit 77 when s3rver is unavailable (after part 1).
#include "Diag.h"
#include "S3TestServer.h"
#include "awsManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvellian::test;

namespace {

constexpr int kObjects = 200;

// An S3 look-alike on loopback that answers after `delayMs`, as a store one round trip away
// would: listing pages of up to 1000 keys (with ETag, Size and LastModified) and HEADs with an
// admitted object's metadata. One thread per connection, keep-alive; requests are counted.
class DelayedStore {
public:
    DelayedStore(int objects, int delayMs)
        : m_objects(objects)
        , m_delayMs(delayMs)
    {
        m_head = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nETag: \"0123456789abcdef0123456789abcdef\"\r\n"
                 "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
                 "x-amz-meta-corvellian_device: corvellian\r\nx-amz-meta-release_type: release\r\n"
                 "x-amz-meta-version: 1.0\r\n\r\n";
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_fd, 128);
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~DelayedStore()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_acceptor.join();
        std::lock_guard lock(m_mutex);
        for (int c : m_open)
            ::shutdown(c, SHUT_RDWR);
        for (auto &t : m_workers)
            t.join();
    }
    quint16 port() const { return m_port; }
    int requests() const { return m_requests.load(); }

private:
    void acceptLoop()
    {
        while (!m_stop) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            const int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(m_mutex);
            m_open.push_back(c);
            m_workers.emplace_back([this, c] { serve(c); });
        }
    }
    QByteArray listPage(const QByteArray &requestLine) const
    {
        int start = 0;
        const qsizetype at = requestLine.indexOf("continuation-token=");
        if (at >= 0)
            start = requestLine.mid(at + 19).split(' ').first().split('&').first().toInt();
        const int end = std::min(m_objects, start + 1000);
        QByteArray xml
            = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>corvellian</Name>";
        xml += end < m_objects ? "<IsTruncated>true</IsTruncated><NextContinuationToken>"
                + QByteArray::number(end) + "</NextContinuationToken>"
                               : QByteArray("<IsTruncated>false</IsTruncated>");
        for (int i = start; i < end; ++i)
            xml += "<Contents><Key>corvellian_v1." + QByteArray::number(i).rightJustified(4, '0')
                + ".zip</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
                  "<ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag><Size>16</Size></Contents>";
        xml += "</ListBucketResult>";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: "
            + QByteArray::number(xml.size()) + "\r\n\r\n" + xml;
    }
    void serve(int c)
    {
        QByteArray in;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, n);
            qsizetype end;
            while ((end = in.indexOf("\r\n\r\n")) >= 0) {
                const QByteArray requestLine = in.left(in.indexOf("\r\n"));
                in.remove(0, end + 4);
                ++m_requests;
                std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
                const QByteArray out = requestLine.startsWith("HEAD ") ? m_head : listPage(requestLine);
                ::send(c, out.constData(), static_cast<size_t>(out.size()), MSG_NOSIGNAL);
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_open.erase(std::find(m_open.begin(), m_open.end(), c));
        }
        ::close(c);
    }

    int m_objects;
    int m_delayMs;
    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_requests { 0 };
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_open;
    std::vector<std::thread> m_workers;
    QByteArray m_head;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Times `rounds` listings after one warm-up (CRT start-up and the first connection).
double timeListing(const Settings &s, int rounds, qsizetype *entries)
{
    awsManager manager(s);
    diag::Capture quiet; // the 200 "Release Type: " lines per listing are not the figure
    *entries = manager.listFirmware(DeviceTypes::Corvellian).size();
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        manager.listFirmware(DeviceTypes::Corvellian);
        ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    return median(ms);
}

struct Check {
    double ms = 0;
    int requests = 0;
    int entries = 0;
};

// One check as the app makes it: a new manager (so new connections) per round. Cold: the
// metadata cache is empty; warm: it holds what an earlier check saw.
Check timeCheck(const Settings &given, const DelayedStore &store, int rounds, bool warm)
{
    std::vector<double> ms;
    std::vector<int> requests;
    int entries = 0;
    QTemporaryDir cache;
    Settings s = given;
    s.cacheDirectory = cache.path();
    diag::Capture quiet; // a "Release Type: " line per entry is not the figure
    if (warm)
        awsManager(s).listFirmware(DeviceTypes::Corvellian);
    for (int i = 0; i < rounds; ++i) {
        if (!warm)
            QFile::remove(cache.filePath(QStringLiteral("metadata-v1.json")));
        awsManager manager(s);
        const int before = store.requests();
        QElapsedTimer t;
        t.start();
        entries = static_cast<int>(manager.listFirmware(DeviceTypes::Corvellian).size());
        ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        requests.push_back(store.requests() - before);
        quiet.take();
    }
    std::sort(requests.begin(), requests.end());
    return { median(ms), requests.empty() ? 0 : requests[requests.size() / 2], entries };
}

const char *kBotoScript = R"PY(
import sys, time, boto3
from botocore.config import Config
endpoint, key, secret, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=key, aws_secret_access_key=secret,
                  region_name="eu-west-2", config=Config(signature_version="s3v4", retries={"max_attempts": 1},
                  s3={"addressing_style": "path"}))
def listing():
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket="corvellian", Prefix="corvellian_v"):
        for o in page.get("Contents", []):
            s3.head_object(Bucket="corvellian", Key=o["Key"])
listing()
times = []
for _ in range(rounds):
    t = time.perf_counter(); listing(); times.append((time.perf_counter() - t) * 1000)
times.sort()
print(times[len(times) // 2])
)PY";

double timeBoto(const QString &endpoint, const QString &key, const QString &secret, int rounds)
{
    QProcess p;
    p.start(QStringLiteral("python3"),
        { QStringLiteral("-c"), QString::fromLatin1(kBotoScript), endpoint, key, secret,
            QString::number(rounds) });
    if (!p.waitForFinished(600000) || p.exitCode() != 0) {
        std::printf("bench-catalog: boto3 run failed: %s\n", p.readAllStandardError().right(300).constData());
        return -1;
    }
    return p.readAllStandardOutput().trimmed().toDouble();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 10;
    int bigMb = 20;
    std::vector<int> sizes { 20, 200, 2000 };
    std::vector<int> delays { 20, 80 };
    int botoMax = 200; // boto3 over 2,000 objects 80 ms away takes minutes
    int inFlight = Settings().maxRequestsInFlight;
    auto numbers = [](const QString &list) {
        std::vector<int> out;
        for (const QString &n : list.split(u',', Qt::SkipEmptyParts))
            out.push_back(std::max(0, n.toInt()));
        return out;
    };
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--rounds"))
            rounds = std::max(1, args[i + 1].toInt());
        if (args[i] == QLatin1String("--big-mb"))
            bigMb = std::max(1, args[i + 1].toInt());
        if (args[i] == QLatin1String("--sizes"))
            sizes = numbers(args[i + 1]);
        if (args[i] == QLatin1String("--delays"))
            delays = numbers(args[i + 1]);
        if (args[i] == QLatin1String("--boto-max"))
            botoMax = args[i + 1].toInt();
        if (args[i] == QLatin1String("--in-flight"))
            inFlight = std::max(1, args[i + 1].toInt());
    }

    // 1. A store one round trip away.
    std::printf(
        "bench-catalog: check over a store delaying every answer, %d HEADs in flight; median of %d rounds "
        "(boto3: of %d)\n",
        inFlight, rounds, std::max(1, rounds / 5));
    std::printf("bench-catalog: %6s %6s | %10s %5s | %10s %5s | %10s %5s | %7s %7s\n", "delay", "objs",
        "cold ms", "reqs", "warm ms", "reqs", "boto3 ms", "reqs", "cold x", "warm x");
    for (const int delay : delays) {
        for (const int objects : sizes) {
            DelayedStore store(objects, delay);
            Settings s;
            s.accessKeyId = QStringLiteral("AKIAIOSFODNN7EXAMPLE");
            s.secretAccessKey = QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
            s.endpoint = QStringLiteral("http://127.0.0.1:%1").arg(store.port());
            s.maxRequestsInFlight = inFlight;
            const Check cold = timeCheck(s, store, rounds, false);
            const Check warm = timeCheck(s, store, rounds, true);
            double boto = -1;
            int botoRequests = 0;
            if (objects <= botoMax) {
                const int before = store.requests();
                const int botoRounds = std::max(1, rounds / 5);
                boto = timeBoto(s.endpoint, s.accessKeyId, s.secretAccessKey, botoRounds);
                botoRequests = (store.requests() - before) / (botoRounds + 1);
            }
            auto text = [](double v, const char *fmt) {
                return v < 0 ? QByteArray("n/a") : QString::asprintf(fmt, v).toLatin1();
            };
            std::printf("bench-catalog: %4d ms %6d | %10.1f %5d | %10.1f %5d | %10s %5s | %7s %7s\n", delay,
                objects, cold.ms, cold.requests, warm.ms, warm.requests, text(boto, "%.1f").constData(),
                boto < 0 ? "n/a" : QByteArray::number(botoRequests).constData(),
                text(boto < 0 ? -1 : boto / cold.ms, "%.1fx").constData(),
                text(boto < 0 ? -1 : boto / warm.ms, "%.1fx").constData());
            if (cold.entries != objects || warm.entries != objects)
                std::printf("bench-catalog: wrong entry count (%d cold, %d warm of %d)\n", cold.entries,
                    warm.entries, objects);
        }
    }
    std::printf(
        "bench-catalog: goals: 200 objects at 20 ms cold <= 150 ms, warm <= 60 ms with 1 request; 2000 "
        "objects cold <= 1500 ms; cold >= 30x and warm >= 80x boto3\n");

    if (const QString why = S3TestServer::unavailableReason(S3ServerKind::S3rverHttp); !why.isEmpty()) {
        std::printf("bench-catalog: s3rver part skipped: %s\n", qPrintable(why));
        return 77;
    }

    // 1b and 2. s3rver.
    S3Catalog catalog;
    catalog.objects
        = S3Catalog::generate(QStringLiteral("corvellian_v1."), kObjects, QStringLiteral(".zip"), 16,
            { { QStringLiteral("corvellian_device"), QStringLiteral("corvellian") },
                { QStringLiteral("release_type"), QStringLiteral("release") },
                { QStringLiteral("version"), QStringLiteral("1.0") } });
    const qint64 bigSize = qint64(bigMb) * 1024 * 1024;
    S3Object big;
    big.key = QStringLiteral("big.bin");
    big.size = bigSize;
    catalog.objects.append(big);
    S3TestServer server({ S3ServerKind::S3rverHttp, catalog });
    if (!server.start()) {
        std::printf("bench-catalog: s3rver did not start: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    Settings s;
    s.accessKeyId = server.accessKeyId();
    s.secretAccessKey = server.secretAccessKey();
    s.endpoint = server.endpoint();
    {
        qsizetype entries = 0;
        const double ours = timeListing(s, std::max(3, rounds / 2), &entries);
        const double boto = timeBoto(s.endpoint, s.accessKeyId, s.secretAccessKey, 3);
        std::printf(
            "bench-catalog: s3rver: listFirmware %d objects: %.2f ms (%.3f ms per request), %lld entries\n",
            kObjects, ours, ours / (kObjects + 1), static_cast<long long>(entries));
        if (boto > 0)
            std::printf("bench-catalog: s3rver: boto3 list + %d head_object: %.2f ms; ratio %.2fx\n",
                kObjects, boto, boto / ours);
    }

    // 2. 20 MB download, ours against curl, best of a few runs each.
    QTemporaryDir dir;
    awsManager manager(s);
    manager.setDownloadDirectory(dir.path());
    manager.downloadFirmware(QStringLiteral("big.bin")); // warm-up
    double oursBest = 1e9;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        const auto r = manager.downloadFirmware(QStringLiteral("big.bin"));
        const double sec = static_cast<double>(t.nsecsElapsed()) / 1e9;
        if (!r.location) {
            std::printf("bench-catalog: download failed: %s\n",
                r.error ? qPrintable(r.error->description) : "no location");
            return 1;
        }
        oursBest = std::min(oursBest, sec);
    }
    const double oursRate = double(bigSize) / oursBest / 1e6;
    std::printf("bench-catalog: s3rver: downloadFirmware %d MB: %.1f ms, %.1f MB/s\n", bigMb, oursBest * 1000,
        oursRate);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        std::printf("bench-catalog: curl not on PATH, no reference figure\n");
        return 0;
    }
    double curlBest = 1e9;
    for (int i = 0; i < 5; ++i) {
        QProcess p;
        p.start(curl,
            { QStringLiteral("-sf"), QStringLiteral("-o"), dir.filePath(QStringLiteral("curl.bin")),
                QStringLiteral("-w"), QStringLiteral("%{time_total}"),
                server.endpoint() + QStringLiteral("/corvellian/big.bin") });
        p.waitForFinished(120000);
        if (p.exitCode() != 0 || QFileInfo(dir.filePath(QStringLiteral("curl.bin"))).size() != bigSize) {
            std::printf("bench-catalog: curl did not fetch the object (exit %d)\n", p.exitCode());
            return 1;
        }
        curlBest = std::min(curlBest, p.readAllStandardOutput().toDouble());
    }
    const double curlRate = double(bigSize) / curlBest / 1e6;
    std::printf("bench-catalog: s3rver: curl %d MB: %.1f ms, %.1f MB/s; ours is %.2fx curl's throughput "
                "(goal >= 0.8x)\n",
        bigMb, curlBest * 1000, curlRate, oursRate / curlRate);
    return 0;
}
