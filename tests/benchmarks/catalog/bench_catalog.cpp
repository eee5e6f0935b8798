// Figures for the store client on loopback, each beside a reference client in the same run:
//   1. listFirmware over 200 objects (1 list + 200 HeadObject) against a minimal fixed-response
//      HTTP server (the client-overhead floor) and against s3rver; boto3 does the same.
//   2. A 20 MB GetObject from s3rver; curl fetches the same object.
// Goals are printed next to the figures, never asserted.
//
// Usage: bench_catalog [--rounds N] [--big-mb M]   (exit 77 when s3rver is unavailable)
#include "Diag.h"
#include "S3TestServer.h"
#include "awsManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvellian::test;

namespace {

constexpr int kObjects = 200;

// Answers every request at once from canned bytes: a listing of kObjects keys for GET, an
// admitted object's metadata for HEAD. One thread per connection, keep-alive.
class FixedServer {
public:
    FixedServer()
    {
        QByteArray list
            = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>corvellian</Name>"
              "<IsTruncated>false</IsTruncated>";
        for (int i = 0; i < kObjects; ++i)
            list += "<Contents><Key>corvellian_v1." + QByteArray::number(i)
                + ".zip</Key><Size>16</Size></Contents>";
        list += "</ListBucketResult>";
        m_list = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: "
            + QByteArray::number(list.size()) + "\r\n\r\n" + list;
        m_head = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nETag: \"0123456789abcdef0123456789abcdef\"\r\n"
                 "x-amz-meta-corvellian_device: corvellian\r\nx-amz-meta-release_type: release\r\n"
                 "x-amz-meta-version: 1.0\r\n\r\n";
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_fd, 16);
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~FixedServer()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_acceptor.join();
        for (auto &t : m_workers)
            t.join();
    }
    quint16 port() const { return m_port; }

private:
    void acceptLoop()
    {
        while (!m_stop) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            const int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_workers.emplace_back([this, c] { serve(c); });
        }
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
                const bool head = in.startsWith("HEAD ");
                in.remove(0, end + 4);
                const QByteArray &out = head ? m_head : m_list;
                ::send(c, out.constData(), static_cast<size_t>(out.size()), MSG_NOSIGNAL);
            }
        }
        ::close(c);
    }

    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop { false };
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
    QByteArray m_list, m_head;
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

const char *kBotoScript = R"PY(
import sys, time, boto3
from botocore.config import Config
endpoint, key, secret, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=key, aws_secret_access_key=secret,
                  region_name="eu-west-2", config=Config(signature_version="s3v4", retries={"max_attempts": 1},
                  s3={"addressing_style": "path"}))
def listing():
    page = s3.list_objects_v2(Bucket="corvellian", Prefix="corvellian_v")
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
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--rounds"))
            rounds = std::max(1, args[i + 1].toInt());
        if (args[i] == QLatin1String("--big-mb"))
            bigMb = std::max(1, args[i + 1].toInt());
    }

    // 1a. The floor: a server that costs next to nothing.
    {
        FixedServer fixed;
        Settings s;
        s.accessKeyId = QStringLiteral("AKIAIOSFODNN7EXAMPLE");
        s.secretAccessKey = QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
        s.endpoint = QStringLiteral("http://127.0.0.1:%1").arg(fixed.port());
        qsizetype entries = 0;
        const double ours = timeListing(s, rounds, &entries);
        const double boto = timeBoto(s.endpoint, s.accessKeyId, s.secretAccessKey, std::max(3, rounds / 3));
        std::printf("bench-catalog: fixed server: listFirmware %d objects: %.2f ms (%.3f ms per HeadObject, "
                    "goal <= 0.3), "
                    "%lld entries\n",
            kObjects, ours, ours / (kObjects + 1), static_cast<long long>(entries));
        if (boto > 0)
            std::printf("bench-catalog: fixed server: boto3 list + %d head_object: %.2f ms; ours is %.1fx "
                        "faster (goal >= 5x)\n",
                kObjects, boto, boto / ours);
    }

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
