// Figures for the store client on loopback, each beside a reference client in the same run:
//   1. A check (listFirmware) against a store that delays every answer by a round trip (0, 20 and
//      80 ms by default) over catalogs of 20, 200 and 2,000 objects: cold (no metadata cache) and
//      warm, with the requests each sends and the threads a cold check adds; boto3 lists and HEADs
//      the same objects one by one.
//   2. listFirmware over 200 objects against s3rver, beside boto3.
//   3. A 20 MB GetObject from s3rver; curl fetches the same object, a round being one of each.
//   4. A 64 MiB image downloaded with its signature checked (trusted key installed: the signature's
//      GET, its BLAKE2b-512 in the download's pass, the Ed25519 check) beside the same image
//      without (no key), a round being one of each.
// Goals are printed next to the figures, never asserted.
//
// Usage: bench_catalog [--rounds N] [--big-mb M] [--signed-mb M (default 64)] [--download-rounds N (default
// 5)]
// [--sizes 20,200,2000]
// [--delays 0,20,80]
//                      [--boto-max N (largest catalog boto3 runs on; 0: none)] [--in-flight N]
// Exit 77 when s3rver is unavailable (after part 1).
#include "DelayedStore.h"
#include "Diag.h"
#include "MinisignTool.h"
#include "S3TestServer.h"
#include "aws/Checksums.h"
#include "awsManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace corvellian::test;
using corvellian::bench::DelayedStore;

namespace {

// Takes the body and keeps nothing: what the client's transfer costs without a file or a hash.
class CountingSink : public BodySink {
public:
    bool begin(const GetResult &) override { return true; }
    bool write(const char *, qsizetype size) override
    {
        received += size;
        return true;
    }
    qint64 received = 0;
};

constexpr int kObjects = 200;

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

int processThreads()
{
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The most threads of ours (the store's and the sampler's left out) beyond those before, during
// one cold check: a thread per request in flight would show here.
int extraThreads(const Settings &given, const DelayedStore &store)
{
    Settings s = given;
    s.cacheDirectory.clear();
    diag::Capture quiet;
    awsManager manager(s);
    const int before = processThreads() - store.threads();
    std::atomic<bool> done { false };
    std::atomic<int> peak { before };
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), processThreads() - store.threads() - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    manager.listFirmware(DeviceTypes::Corvellian);
    done = true;
    sampler.join();
    return peak - before;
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

const QString signedKey = QStringLiteral("corvellian_v64.0.zip");

// The signed image and its signature object, made with minisign; nothing when it cannot run.
QList<S3Object> signedImage(
    corvellian::test::MinisignTool &tool, const corvellian::test::MinisignTool::Key &key, qint64 size)
{
    S3Object image;
    image.key = signedKey;
    image.size = size;
    image.metadata = { { QStringLiteral("corvellian_device"), QStringLiteral("corvellian") },
        { QStringLiteral("release_type"), QStringLiteral("release") },
        { QStringLiteral("version"), QStringLiteral("64.0") } };
    const QByteArray signature = tool.sign(key, image.content(),
        trustedCommentFor(
            { signedKey, QStringLiteral("corvellian"), QStringLiteral("64.0"), QStringLiteral("release") }));
    if (signature.isEmpty())
        return {};
    return { image, S3Object { signatureKeyFor(signedKey), signature, -1, {} } };
}

// 4. The same image with and without its signature checked, a round being one of each.
void signedDownloadFigures(Settings s, const QByteArray &trustedKey, qint64 size, int rounds)
{
    QTemporaryDir dir;
    awsManager plain(s);
    s.trustedKeys = QStringList { QString::fromLatin1(trustedKey) };
    awsManager checking(s);
    plain.setDownloadDirectory(dir.path());
    checking.setDownloadDirectory(dir.path());
    std::vector<double> without, with, blake;
    const QByteArray input(size, 'x');
    for (int i = 0; i <= rounds; ++i) { // the first round warms up
        for (awsManager *m : { &plain, &checking }) {
            QElapsedTimer t;
            t.start();
            const auto r = m->downloadFirmware(signedKey);
            const double sec = static_cast<double>(t.nsecsElapsed()) / 1e9;
            if (!r.location) {
                std::printf("bench-catalog: signed download failed: %s\n",
                    r.refused     ? toString(r.refused->problem)
                        : r.error ? qPrintable(r.error->description)
                                  : "no location");
                return;
            }
            m->discardDownload(*r.location);
            if (i > 0)
                (m == &plain ? without : with).push_back(sec);
        }
        QElapsedTimer t;
        t.start();
        if (minisign::Blake2b512::of(input).size() == 64 && i > 0)
            blake.push_back(static_cast<double>(t.nsecsElapsed()) / 1e9);
    }
    std::printf(
        "bench-catalog: s3rver: %lld MiB image: unsigned download %.1f ms, signed download "
        "(signature fetched and checked) %.1f ms: %.3fx (goal <= 1.15x); BLAKE2b-512 of it alone %.1f ms "
        "(median of %d)\n",
        static_cast<long long>(size >> 20), median(without) * 1000, median(with) * 1000,
        median(with) / median(without), median(blake) * 1000, rounds);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 10;
    int bigMb = 20;
    int downloadRounds = 5;
    int signedMb = 64;
    std::vector<int> sizes { 20, 200, 2000 };
    std::vector<int> delays { 0, 20, 80 };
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
        if (args[i] == QLatin1String("--download-rounds"))
            downloadRounds = std::max(1, args[i + 1].toInt());
        if (args[i] == QLatin1String("--big-mb"))
            bigMb = std::max(1, args[i + 1].toInt());
        if (args[i] == QLatin1String("--signed-mb"))
            signedMb = std::clamp(args[i + 1].toInt(), 1, 64);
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
    std::printf("bench-catalog: %6s %6s | %10s %5s | %10s %5s | %10s %5s | %7s %7s | %5s\n", "delay", "objs",
        "cold ms", "reqs", "warm ms", "reqs", "boto3 ms", "reqs", "cold x", "warm x", "thr+");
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
            const int threads = extraThreads(s, store);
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
            std::printf("bench-catalog: %4d ms %6d | %10.1f %5d | %10.1f %5d | %10s %5s | %7s %7s | %5d\n",
                delay, objects, cold.ms, cold.requests, warm.ms, warm.requests,
                text(boto, "%.1f").constData(),
                boto < 0 ? "n/a" : QByteArray::number(botoRequests).constData(),
                text(boto < 0 ? -1 : boto / cold.ms, "%.1fx").constData(),
                text(boto < 0 ? -1 : boto / warm.ms, "%.1fx").constData(), threads);
            if (cold.entries != objects || warm.entries != objects)
                std::printf("bench-catalog: wrong entry count (%d cold, %d warm of %d)\n", cold.entries,
                    warm.entries, objects);
        }
    }
    std::printf(
        "bench-catalog: goals: 200 objects at 20 ms cold <= 100 ms (floor: a listing and two rounds of "
        "HEADs), "
        "warm <= 60 ms with 1 request; at 0 ms (our own work) cold <= 40 ms; 2000 objects cold <= 1500 ms; "
        "cold >= 30x and warm >= 80x boto3; thr+ (threads beyond those before, during a cold check) "
        "a few at most, not one per request in flight\n");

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
    QTemporaryDir keyDir;
    corvellian::test::MinisignTool tool(keyDir.path());
    const auto key = corvellian::test::MinisignTool::unavailableReason().isEmpty()
        ? tool.makeKey(QStringLiteral("bench"))
        : std::nullopt;
    const QList<S3Object> signedObjects
        = key ? signedImage(tool, *key, qint64(signedMb) << 20) : QList<S3Object>();
    catalog.objects.append(signedObjects);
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

    if (signedObjects.isEmpty())
        std::printf("bench-catalog: signed download skipped: %s\n",
            qPrintable(key ? tool.errorString() : corvellian::test::MinisignTool::unavailableReason()));
    else
        signedDownloadFigures(s, key->publicBase64, qint64(signedMb) << 20, downloadRounds);

    // 2. 20 MB download, ours against curl, side by side: a round is one of each, so both meet
    // the same machine; medians of the rounds.
    QTemporaryDir dir;
    awsManager manager(s);
    manager.setDownloadDirectory(dir.path());
    manager.downloadFirmware(QStringLiteral("big.bin")); // warm-up
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    std::vector<double> ours, theirs, transport, md5;
    const QByteArray md5Input(bigSize, 'x');
    for (int i = 0; i < downloadRounds; ++i) {
        QElapsedTimer t;
        t.start();
        const auto r = manager.downloadFirmware(QStringLiteral("big.bin"));
        const double sec = static_cast<double>(t.nsecsElapsed()) / 1e9;
        if (!r.location) {
            std::printf("bench-catalog: download failed: %s\n",
                r.error ? qPrintable(r.error->description) : "no location");
            return 1;
        }
        QFile::remove(*r.location);
        ours.push_back(sec);
        // The same GET into a sink that neither writes nor hashes, and the MD5 the ETag check
        // needs on its own: where the time of a verified download goes.
        CountingSink counting;
        t.start();
        const auto got = manager.client()->getObjectInto(s.bucket, QStringLiteral("big.bin"), counting);
        transport.push_back(static_cast<double>(t.nsecsElapsed()) / 1e9);
        if (!got.ok() || counting.received != bigSize) {
            std::printf("bench-catalog: the plain GET failed\n");
            return 1;
        }
        t.start();
        BodyDigest digest(DigestKind::Md5);
        digest.update(md5Input.constData(), md5Input.size());
        if (digest.result().size() != 16)
            return 1;
        md5.push_back(static_cast<double>(t.nsecsElapsed()) / 1e9);
        if (curl.isEmpty())
            continue;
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
        theirs.push_back(p.readAllStandardOutput().toDouble());
    }
    const double oursRate = double(bigSize) / median(ours) / 1e6;
    std::printf("bench-catalog: s3rver: downloadFirmware %d MB: %.1f ms, %.1f MB/s (median of %d)\n", bigMb,
        median(ours) * 1000, oursRate, downloadRounds);
    std::printf("bench-catalog: s3rver: of which: the GET alone (no file, no hash) %.1f ms; MD5 of %d MB "
                "alone %.1f ms\n",
        median(transport) * 1000, bigMb, median(md5) * 1000);
    if (theirs.empty()) {
        std::printf("bench-catalog: curl not on PATH, no reference figure\n");
        return 0;
    }
    const double curlRate = double(bigSize) / median(theirs) / 1e6;
    std::printf("bench-catalog: s3rver: curl %d MB: %.1f ms, %.1f MB/s; ours is %.2fx curl's throughput "
                "(goal >= 0.8x)\n",
        bigMb, median(theirs) * 1000, curlRate, oursRate / curlRate);
    std::printf("bench-catalog: s3rver: the GET alone is %.2fx curl's throughput\n",
        median(theirs) / median(transport));
    return 0;
}
