#pragma once

// Loopback S3-compatible servers for tests: s3rver (plain HTTP or HTTPS with a
// CA made at start) and moto (checks SigV4 signatures). One launcher process per
// server, bound to 127.0.0.1 on a free port, seeded from a catalog, and killed
// with its whole process group when the object goes away or the test dies.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

namespace corvellian::test {

enum class S3ServerKind {
    S3rverHttp, // any secret passes; access key id must be "S3RVER"
    S3rverHttps, // same, over TLS; trust caFile()
    Moto, // verifies SigV4: a wrong secret gets 403 SignatureDoesNotMatch
};

QString toString(S3ServerKind kind);

// One object of a seed catalog. Either `body` is given, or `size` bytes of
// generatedBody() are stored.
struct S3Object {
    QString key;
    QByteArray body;
    qint64 size = -1;
    QMap<QString, QString> metadata; // user metadata names without "x-amz-meta-"

    // The bytes the server holds for this object.
    QByteArray content() const;
};

// The deterministic filler of sized objects: byte i is i % 251, so a truncated
// or shifted download shows up in a comparison.
QByteArray generatedBody(qint64 size);

struct S3Catalog {
    QString bucket = QStringLiteral("corvellian");
    QList<S3Object> objects;

    // Reads a fixture file (format: docs/testing.md, "S3 servers"). Generated
    // ranges in the file are expanded here, so `objects` is the full content.
    static std::optional<S3Catalog> load(const QString &path, QString *error = nullptr);
    // tests/fixtures/catalog/<name>.json in the source tree.
    static QString fixturePath(const QString &name);
    // `count` objects named prefix + 4-digit index + suffix, each `size` bytes,
    // all carrying `metadata`; for listings longer than one 1000-key page.
    static QList<S3Object> generate(const QString &prefix, int count, const QString &suffix = {},
        qint64 size = 16, const QMap<QString, QString> &metadata = {});

    const S3Object *find(const QString &key) const;
    QByteArray toJson() const;
};

// A request the server should answer badly: `method` ("HEAD", "GET", ...;
// empty for any) on `key` (empty: the bucket itself, i.e. a listing).
struct S3Fault {
    QString method;
    QString key;
    int status = 500; // 0: answer normally, only after the delay
    int delayMs = 0;
    int times = -1; // how many matching requests; -1 for all
};

class S3TestServer {
public:
    struct Options {
        S3ServerKind kind = S3ServerKind::S3rverHttp;
        S3Catalog catalog; // seeded before start() returns
        int startupTimeoutMs = 30000;
        int commandTimeoutMs = 15000;
    };

    explicit S3TestServer(Options options);
    ~S3TestServer(); // stops the server; never throws
    S3TestServer(const S3TestServer &) = delete;
    S3TestServer &operator=(const S3TestServer &) = delete;

    // Empty when this kind can run here, else why not (for GTEST_SKIP/QSKIP).
    static QString unavailableReason(S3ServerKind kind);

    // Starts, waits until the server answers and the catalog is seeded.
    // False with errorString() on failure or after startupTimeoutMs.
    bool start();
    QString errorString() const;

    S3ServerKind kind() const;
    QString endpoint() const; // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
    QString host() const; // "127.0.0.1"
    quint16 port() const; // stays the same across stopServer()/startServer()
    QString bucket() const;
    QString region() const; // "eu-west-2"
    QString accessKeyId() const;
    QString secretAccessKey() const;
    QString caFile() const; // PEM of the test CA; empty unless S3rverHttps
    QString dataDir() const; // the server's storage (s3rver) or scratch dir (moto); removed at exit

    // The catalog as the server holds it now (seed plus puts minus removes).
    const S3Catalog &catalog() const;

    // Change the bucket while the server runs; these go through the launcher,
    // not through the client under test.
    bool putObject(const S3Object &object);
    bool removeObject(const QString &key);

    // Moto only: the error answer has an S3 XML body with Code "InjectedFault"
    // (none for HEAD). Faults are checked in the order added.
    bool injectFault(const S3Fault &fault);
    bool clearFaults();

    // Take the listener down and bring it back on the same port with the same
    // data, to test lost connections. The launcher stays up in between.
    bool stopServer();
    bool startServer();
    bool isServing() const;

    // Ends launcher and server; start() may be called again afterwards.
    void shutdown();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace corvellian::test
