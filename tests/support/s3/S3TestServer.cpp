/*
 * Runs a local S3 store for tests through a Python launcher process and mirrors the store's
 * contents in an S3Catalog. A catalog is built in code or loaded from a JSON fixture, written to a
 * temporary seed file and handed to the launcher, whose "ready" line supplies the endpoint, bucket
 * and credentials. After that the two sides exchange single JSON lines over the launcher's stdin
 * and stdout, one reply per command. The launcher outlives a stopped store, so the store can be
 * stopped and started again within one session, while shutdown and destruction end both. Failures
 * return false and leave their text in one shared error string.
 */
#include "S3TestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

#ifndef CORVELLIAN_SOURCE_DIR
#error "CORVELLIAN_SOURCE_DIR must name the source tree"
#endif

namespace corvellian::test {

namespace {

// Set by the build, so the launcher, s3rver and the fixtures are all looked up under the tree the
// test was compiled from.
const QString kSourceDir = QStringLiteral(CORVELLIAN_SOURCE_DIR);

QString launcherPath()
{
    return kSourceDir + QStringLiteral("/tests/support/s3/s3bench_launcher.py");
}

QString s3rverScript()
{
    return kSourceDir + QStringLiteral("/node_modules/.bin/s3rver");
}

QString pythonPath()
{
    // A non-empty variable wins over PATH and is not checked here; a wrong path shows up when the
    // module probe fails. An empty result means that no interpreter was found.
    const QString fromEnv = qEnvironmentVariable("CORVELLIAN_TEST_PYTHON");
    return fromEnv.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("python3")) : fromEnv;
}

QString nodePath()
{
    return QStandardPaths::findExecutable(QStringLiteral("node"));
}

// The servers' own processes, without what the test preloads: a sanitizer's runtime (its leak
// check fails Python's every exit) or umockdev's (they use no device).
QProcessEnvironment serverEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_PRELOAD"));
    return env;
}

// Asking Python for its modules costs half a second; once per process is enough.
QString missingPythonModule(const QString &python, const QString &module)
{
    // The lock is held during the probe too, so a second thread asking the same question waits for
    // the answer instead of starting another Python. Failures are remembered as well: a module
    // installed while the test process runs is not noticed.
    static QMutex mutex;
    static QHash<QString, bool> known;
    QMutexLocker lock(&mutex);
    // The interpreter is part of the key, as in "/usr/bin/python3|boto3", because each Python has
    // its own set of modules.
    const QString cacheKey = python + QLatin1Char('|') + module;
    auto it = known.find(cacheKey);
    if (it == known.end()) {
        QProcess probe;
        probe.setProcessEnvironment(serverEnvironment());
        probe.start(python, { QStringLiteral("-c"), QStringLiteral("import ") + module });
        // waitForFinished() is false both when Python cannot start and when 20 s pass. The exit
        // status is tested before the exit code because the code means nothing after a crash.
        const bool ok = probe.waitForFinished(20000) && probe.exitStatus() == QProcess::NormalExit
            && probe.exitCode() == 0;
        if (probe.state() != QProcess::NotRunning) {
            probe.kill();
            probe.waitForFinished();
        }
        it = known.insert(cacheKey, ok);
    }
    // Returns the name of the module when it is missing and an empty string when it can be
    // imported, so callers test for "not empty".
    return it.value() ? QString() : module;
}

QString launcherKind(S3ServerKind kind)
{
    // These names are passed to the launcher as --kind and also appear in messages through
    // toString(), so a change here must be matched in the launcher. A new enumerator without a
    // case would give an empty name.
    switch (kind) {
    case S3ServerKind::S3rverHttp:
        return QStringLiteral("s3rver");
    case S3ServerKind::S3rverHttps:
        return QStringLiteral("s3rver-https");
    case S3ServerKind::Moto:
        return QStringLiteral("moto");
    }
    return {};
}

QJsonObject metadataToJson(const QMap<QString, QString> &metadata)
{
    QJsonObject out;
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
        out.insert(it.key(), it.value());
    return out;
}

QJsonObject objectToJson(const S3Object &object)
{
    // An object has two forms. With size 5 and no body only "size":5 is sent, which keeps large
    // generated objects out of the seed file; with size -1 and no body it is sent as an empty
    // bodyBase64, a real empty object. Base64 is needed because a body may hold bytes that are not
    // valid text. S3Object::content() uses the same condition, and the two must agree.
    QJsonObject out { { QStringLiteral("key"), object.key },
        { QStringLiteral("metadata"), metadataToJson(object.metadata) } };
    if (object.size >= 0 && object.body.isEmpty())
        out.insert(QStringLiteral("size"), object.size);
    else
        out.insert(QStringLiteral("bodyBase64"), QString::fromLatin1(object.body.toBase64()));
    return out;
}

std::optional<S3Object> objectFromJson(const QJsonObject &json, QString *error)
{
    // `error` must not be null here; S3Catalog::load() guarantees that by substituting a local
    // string.
    S3Object object;
    object.key = json.value(QStringLiteral("key")).toString();
    if (object.key.isEmpty()) {
        *error = QStringLiteral("object without a key");
        return std::nullopt;
    }
    // "body" wins over "bodyBase64", and "size" is read only when both are absent. An object with
    // none of the three gets size 0, an empty generated body.
    if (json.contains(QStringLiteral("body")))
        object.body = json.value(QStringLiteral("body")).toString().toUtf8();
    else if (json.contains(QStringLiteral("bodyBase64")))
        object.body = QByteArray::fromBase64(json.value(QStringLiteral("bodyBase64")).toString().toLatin1());
    else
        object.size = json.value(QStringLiteral("size")).toInteger(0);
    const QJsonObject meta = json.value(QStringLiteral("metadata")).toObject();
    // toString() yields an empty string for a JSON value that is not a string, so a version has to
    // be written as "1.8" in quotes to survive.
    for (auto it = meta.begin(); it != meta.end(); ++it)
        object.metadata.insert(it.key(), it.value().toString());
    return object;
}

} // namespace

QString toString(S3ServerKind kind)
{
    return launcherKind(kind);
}

QByteArray generatedBody(qint64 size)
{
    // The bytes depend only on their offset, so a test can compute what a download should contain.
    // The count restarts after 251, a prime: byte 250 is 250, byte 251 is 0 and byte 256 is 5, so
    // data shifted by a power of two does not compare equal. A negative size gives an empty array.
    // The launcher receives just the size, so it has to produce this same pattern for content() to
    // match the store.
    QByteArray out(size > 0 ? size : 0, Qt::Uninitialized);
    for (qint64 i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(i % 251);
    return out;
}

QByteArray S3Object::content() const
{
    return (size >= 0 && body.isEmpty()) ? generatedBody(size) : body;
}

QList<S3Object> S3Catalog::generate(const QString &prefix, int count, const QString &suffix, qint64 size,
    const QMap<QString, QString> &metadata)
{
    QList<S3Object> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        S3Object object;
        // Four digits is a minimum width: prefix "fw/", index 7 and suffix ".zip" give
        // "fw/0007.zip". Keys sort in numeric order up to 9999; index 10000 takes five digits and
        // sorts before "9999".
        object.key = prefix + QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0')) + suffix;
        object.size = size;
        object.metadata = metadata;
        out.append(object);
    }
    return out;
}

std::optional<S3Catalog> S3Catalog::load(const QString &path, QString *error)
{
    QString local;
    // Callers may pass a null `error`; binding a reference to a local string lets the rest of the
    // method write messages without checking.
    QString &err = error ? *error : local;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        err = path + QStringLiteral(": ") + file.errorString();
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!doc.isObject()) {
        err = path + QStringLiteral(": ") + parseError.errorString();
        return std::nullopt;
    }
    const QJsonObject root = doc.object();
    S3Catalog catalog;
    // Without a "bucket" entry the default from the S3Catalog type stays in place.
    catalog.bucket = root.value(QStringLiteral("bucket")).toString(catalog.bucket);
    for (const QJsonValue &value : root.value(QStringLiteral("objects")).toArray()) {
        // One bad object rejects the whole catalog, and the file's path is put in front of the
        // message so that the fixture can be found.
        auto object = objectFromJson(value.toObject(), &err);
        if (!object) {
            err = path + QStringLiteral(": ") + err;
            return std::nullopt;
        }
        catalog.objects.append(*object);
    }
    // Generated groups are expanded now and follow the listed objects. Prefix "a/", count 3 and
    // suffix ".bin" add a/0000.bin to a/0002.bin, 16 bytes each when no size is given; a missing
    // count adds nothing. Keys are not checked for duplicates.
    for (const QJsonValue &value : root.value(QStringLiteral("generated")).toArray()) {
        const QJsonObject gen = value.toObject();
        QMap<QString, QString> metadata;
        const QJsonObject meta = gen.value(QStringLiteral("metadata")).toObject();
        for (auto it = meta.begin(); it != meta.end(); ++it)
            metadata.insert(it.key(), it.value().toString());
        catalog.objects.append(generate(gen.value(QStringLiteral("prefix")).toString(),
            gen.value(QStringLiteral("count")).toInt(), gen.value(QStringLiteral("suffix")).toString(),
            gen.value(QStringLiteral("size")).toInteger(16), metadata));
    }
    return catalog;
}

QString S3Catalog::fixturePath(const QString &name)
{
    return kSourceDir + QStringLiteral("/tests/fixtures/catalog/") + name + QStringLiteral(".json");
}

const S3Object *S3Catalog::find(const QString &key) const
{
    // Gives the first match, or null. The pointer refers into `objects`, so it must not be kept
    // across a change to that list, such as a successful putObject() or removeObject().
    for (const S3Object &object : objects) {
        if (object.key == key)
            return &object;
    }
    return nullptr;
}

QByteArray S3Catalog::toJson() const
{
    QJsonArray array;
    for (const S3Object &object : objects)
        array.append(objectToJson(object));
    return QJsonDocument(
        QJsonObject { { QStringLiteral("bucket"), bucket }, { QStringLiteral("objects"), array } })
        .toJson(QJsonDocument::Compact);
}

// State of one launcher session. `process` is null when there is no launcher, and keepStderr() and
// readMessage() need it to be set. `serving` is separate, because the launcher can be alive while
// its store is stopped.
struct S3TestServer::Private {
    Options options;
    S3Catalog catalog;
    QProcess *process = nullptr;
    QByteArray stderrTail;
    QString error;
    QString endpoint;
    quint16 port = 0;
    QString accessKeyId;
    QString secretAccessKey;
    QString caFile;
    QString dataDir;
    QString workDir;
    bool serving = false;

    // Moves new stderr output into a tail of at most 2000 bytes: 1900 held plus 300 new drops the
    // oldest 200.
    void keepStderr()
    {
        stderrTail += process->readAllStandardError();
        if (stderrTail.size() > 2000)
            stderrTail = stderrTail.right(2000);
    }

    // Folds the tail into one line for an error message. The last 600 characters are the ones
    // kept, since a Python traceback names its exception at the end.
    QString stderrSummary()
    {
        keepStderr();
        QString text = QString::fromUtf8(stderrTail).trimmed();
        text.replace(QLatin1Char('\n'), QStringLiteral(" | "));
        return text.isEmpty() ? QString()
                              : QStringLiteral(" (launcher stderr: ") + text.right(600) + QLatin1Char(')');
    }

    // One JSON line from the launcher, or nothing when it died or the deadline passed.
    std::optional<QJsonObject> readMessage(QDeadlineTimer deadline)
    {
        while (true) {
            // Buffered lines are taken before the exit and deadline checks, so a message the
            // launcher wrote just before it ended is still delivered. Its stdout must carry
            // nothing but one JSON object per line; blank lines are skipped and anything else is
            // an error.
            if (process->canReadLine()) {
                const QByteArray line = process->readLine().trimmed();
                if (line.isEmpty())
                    continue;
                const QJsonDocument doc = QJsonDocument::fromJson(line);
                if (doc.isObject())
                    return doc.object();
                error
                    = QStringLiteral("launcher wrote a non-JSON line: ") + QString::fromUtf8(line.left(200));
                return std::nullopt;
            }
            keepStderr();
            if (process->state() == QProcess::NotRunning) {
                error = QStringLiteral("launcher exited with code %1").arg(process->exitCode())
                    + stderrSummary();
                return std::nullopt;
            }
            if (deadline.hasExpired()) {
                error
                    = QStringLiteral("no answer from the launcher within %1 ms").arg(options.commandTimeoutMs)
                    + stderrSummary();
                return std::nullopt;
            }
            // Waits in slices of at most 200 ms so that stderr is drained and the deadline
            // rechecked even while stdout is silent.
            process->waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 200)));
        }
    }

    bool command(const QJsonObject &cmd, int timeoutMs)
    {
        if (!process || process->state() != QProcess::Running) {
            error = QStringLiteral("server is not started");
            return false;
        }
        // Compact JSON contains no raw newline, so the added one marks the end of the command.
        // write() just queues the bytes; the waiting in readMessage() also sends them, so no event
        // loop has to run.
        process->write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
        const auto reply = readMessage(QDeadlineTimer(timeoutMs));
        if (!reply)
            return false;
        // A reply without "ok" counts as a refusal. The error then reads like "put: " followed by
        // the launcher's message.
        if (!reply->value(QStringLiteral("ok")).toBool()) {
            error = cmd.value(QStringLiteral("op")).toString() + QStringLiteral(": ")
                + reply->value(QStringLiteral("message")).toString();
            return false;
        }
        return true;
    }

    // Ends the session in rising steps: a quit command with end of input, up to 5 s to leave, then
    // SIGKILL. It may be called repeatedly and without a launcher. The scratch directory's path
    // comes from the launcher, so it is deleted recursively only when its last component starts
    // with "s3bench-".
    void kill()
    {
        if (!process)
            return;
        if (process->state() == QProcess::Running) {
            process->write("{\"op\":\"quit\"}\n");
            process->closeWriteChannel();
            process->waitForFinished(5000);
        }
        // processId() is 0 once QProcess has seen the launcher exit. The check on `pid` below
        // matters because kill() with 0 would signal the test's own process group.
        const qint64 pid = process->processId();
        // The launcher leads its own group; this also reaches a server it left behind.
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(3000);
        }
        // The process has no parent object, so this is its only owner. The null pointer makes a
        // later command() report that the server is not started.
        delete process;
        process = nullptr;
        serving = false;
        // A killed launcher cannot clean up its scratch dir.
        if (!workDir.isEmpty() && QFileInfo(workDir).fileName().startsWith(QStringLiteral("s3bench-")))
            QDir(workDir).removeRecursively();
        workDir.clear();
    }
};

S3TestServer::S3TestServer(Options options)
    : d(std::make_unique<Private>())
{
    d->options = std::move(options);
    // Taken from d->options because the parameter has just been moved from. This is a working copy
    // that follows puts and deletes, so a second start() seeds the store with the current contents
    // and not with the initial ones.
    d->catalog = d->options.catalog;
}

S3TestServer::~S3TestServer()
{
    d->kill();
}

QString S3TestServer::unavailableReason(S3ServerKind kind)
{
    // Returns the first obstacle, or an empty string when this kind can run. Looking for node and
    // the s3rver script comes before the boto3 probe, which has to start Python.
    const QString python = pythonPath();
    if (python.isEmpty())
        return QStringLiteral("python3 not found in PATH (or set CORVELLIAN_TEST_PYTHON)");
    if (kind == S3ServerKind::Moto) {
        if (const QString m = missingPythonModule(python, QStringLiteral("moto.server")); !m.isEmpty())
            return QStringLiteral("%1 cannot import %2; install moto[server] 5.x").arg(python, m);
        return {};
    }
    if (nodePath().isEmpty())
        return QStringLiteral(
            "node not found in PATH; install Node.js and run npm ci at the repository root");
    if (!QFileInfo::exists(s3rverScript()))
        return s3rverScript()
            + QStringLiteral(" missing; run npm ci at the repository root (scripts/bootstrap.sh)");
    if (const QString m = missingPythonModule(python, QStringLiteral("boto3")); !m.isEmpty())
        return QStringLiteral("%1 cannot import boto3, which seeds s3rver").arg(python);
    if (kind == S3ServerKind::S3rverHttps
        && QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        return QStringLiteral("openssl not found in PATH; it makes the test CA");
    return {};
}

bool S3TestServer::start()
{
    // Ends any earlier session first, so start() can also be used as a full restart.
    d->kill();
    d->error.clear();
    d->stderrTail.clear();
    if (const QString reason = unavailableReason(d->options.kind); !reason.isEmpty()) {
        d->error = reason;
        return false;
    }

    // The launcher opens this file by name, hence the flush. It has to exist until the launcher
    // has read it, and it does: the object lives to the end of start(), beyond the wait for
    // "ready".
    QTemporaryFile seed(QDir::tempPath() + QStringLiteral("/s3bench-seed-XXXXXX.json"));
    if (!seed.open() || seed.write(d->catalog.toJson()) < 0 || !seed.flush()) {
        d->error = QStringLiteral("cannot write the seed catalog: ") + seed.errorString();
        return false;
    }

    const int timeoutMs = d->options.startupTimeoutMs;
    // The launcher takes its timeout in seconds, so 1500 ms is passed as "1.5".
    QStringList args { launcherPath(), QStringLiteral("--kind"), launcherKind(d->options.kind),
        QStringLiteral("--catalog"), seed.fileName(), QStringLiteral("--remove-catalog"),
        QStringLiteral("--timeout"), QString::number(timeoutMs / 1000.0) };
    if (d->options.kind != S3ServerKind::Moto)
        args << QStringLiteral("--node") << nodePath() << QStringLiteral("--s3rver") << s3rverScript();

    d->process = new QProcess;
    d->process->setProgram(pythonPath());
    d->process->setProcessEnvironment(serverEnvironment());
    d->process->setArguments(args);
    // Runs in the child between fork and exec, where only simple system calls are allowed. The
    // separate process group lets kill() signal the launcher and its children without hitting the
    // test. Linux ties the parent-death signal to the thread that created the child, so start()
    // belongs on a thread that lives as long as the server is needed.
    d->process->setChildProcessModifier([] {
        ::setpgid(0, 0);
        // Dies with the test even when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    d->process->start();
    if (!d->process->waitForStarted(5000)) {
        d->error = QStringLiteral("cannot start %1: %2").arg(pythonPath(), d->process->errorString());
        d->kill();
        return false;
    }

    // A little beyond the launcher's own bound, so it can say what took so long.
    const auto event = d->readMessage(QDeadlineTimer(timeoutMs + 3000));
    if (!event || event->value(QStringLiteral("event")).toString() != QLatin1String("ready")) {
        // Without an event readMessage() has already set the error; an event other than "ready"
        // carries its own message.
        if (event)
            d->error = QStringLiteral("%1 did not start: %2")
                           .arg(toString(d->options.kind), event->value(QStringLiteral("message")).toString())
                + d->stderrSummary();
        d->kill();
        return false;
    }
    d->endpoint = event->value(QStringLiteral("endpoint")).toString();
    d->port = quint16(event->value(QStringLiteral("port")).toInt());
    // The launcher's bucket name replaces the one in the catalog, and bucket() reports it from
    // here on.
    d->catalog.bucket = event->value(QStringLiteral("bucket")).toString();
    d->accessKeyId = event->value(QStringLiteral("accessKeyId")).toString();
    d->secretAccessKey = event->value(QStringLiteral("secretAccessKey")).toString();
    d->caFile = event->value(QStringLiteral("caFile")).toString();
    d->dataDir = event->value(QStringLiteral("dataDir")).toString();
    d->workDir = event->value(QStringLiteral("workDir")).toString();
    d->serving = true;
    std::printf("s3bench: %s at %s, bucket %s, %lld objects\n", qPrintable(toString(d->options.kind)),
        qPrintable(d->endpoint), qPrintable(d->catalog.bucket), qlonglong(d->catalog.objects.size()));
    // Flushed at once so that the line is in the log even if the test crashes later.
    std::fflush(stdout);
    return true;
}

QString S3TestServer::errorString() const
{
    // Holds the latest failure. A successful command does not clear it, so it is meaningful only
    // right after a call returned false.
    return d->error;
}
S3ServerKind S3TestServer::kind() const
{
    return d->options.kind;
}
QString S3TestServer::endpoint() const
{
    return d->endpoint;
}
QString S3TestServer::host() const
{
    return QStringLiteral("127.0.0.1");
}
quint16 S3TestServer::port() const
{
    return d->port;
}
QString S3TestServer::bucket() const
{
    return d->catalog.bucket;
}
QString S3TestServer::region() const
{
    // Fixed for every kind of server; it is not read from the launcher's "ready" message.
    return QStringLiteral("eu-west-2");
}
QString S3TestServer::accessKeyId() const
{
    // Filled from the "ready" message, so the credentials, like the endpoint and port, are unset
    // before the first successful start().
    return d->accessKeyId;
}
QString S3TestServer::secretAccessKey() const
{
    return d->secretAccessKey;
}
QString S3TestServer::caFile() const
{
    return d->caFile;
}
QString S3TestServer::dataDir() const
{
    return d->dataDir;
}
const S3Catalog &S3TestServer::catalog() const
{
    return d->catalog;
}
bool S3TestServer::isServing() const
{
    // The last known state, changed by successful start and stop commands and by kill(). It does
    // not probe the store, so a launcher that dies unexpectedly leaves it true.
    return d->serving;
}

bool S3TestServer::putObject(const S3Object &object)
{
    QJsonObject cmd = objectToJson(object);
    cmd.insert(QStringLiteral("op"), QStringLiteral("put"));
    if (!d->command(cmd, d->options.commandTimeoutMs))
        return false;
    // The catalog changes only after the store has accepted the object, so the two stay in step.
    // Replacing moves the entry to the end: putting b into a, b, c gives a, c, b.
    d->catalog.objects.removeIf([&](const S3Object &o) { return o.key == object.key; });
    d->catalog.objects.append(object);
    return true;
}

bool S3TestServer::removeObject(const QString &key)
{
    if (!d->command({ { QStringLiteral("op"), QStringLiteral("delete") }, { QStringLiteral("key"), key } },
            d->options.commandTimeoutMs))
        return false;
    // Reached only when the launcher confirmed the deletion; a failed command leaves the catalog
    // as it was.
    d->catalog.objects.removeIf([&](const S3Object &o) { return o.key == key; });
    return true;
}

bool S3TestServer::injectFault(const S3Fault &fault)
{
    // Refused here without contacting the launcher, so the caller gets a clear message for the
    // s3rver kinds.
    if (d->options.kind != S3ServerKind::Moto) {
        d->error = QStringLiteral("faults can only be injected into the moto server");
        return false;
    }
    return d->command(
        { { QStringLiteral("op"), QStringLiteral("fault") }, { QStringLiteral("method"), fault.method },
            { QStringLiteral("key"), fault.key }, { QStringLiteral("status"), fault.status },
            { QStringLiteral("delayMs"), fault.delayMs }, { QStringLiteral("times"), fault.times } },
        d->options.commandTimeoutMs);
}

bool S3TestServer::clearFaults()
{
    return d->command(
        { { QStringLiteral("op"), QStringLiteral("clearFaults") } }, d->options.commandTimeoutMs);
}

bool S3TestServer::stopServer()
{
    // Stops only the store. The launcher keeps running and the catalog is untouched, so
    // startServer() can bring the store back.
    if (!d->command({ { QStringLiteral("op"), QStringLiteral("stop") } }, d->options.commandTimeoutMs))
        return false;
    d->serving = false;
    return true;
}

bool S3TestServer::startServer()
{
    // Uses the startup allowance plus 3 s, as start() does, because a server has to boot: 20000 ms
    // becomes 23000 ms. The endpoint and port are not read again, so clients go on using the
    // address from start().
    if (!d->command(
            { { QStringLiteral("op"), QStringLiteral("start") } }, d->options.startupTimeoutMs + 3000))
        return false;
    d->serving = true;
    return true;
}

void S3TestServer::shutdown()
{
    // Ends the launcher as well as the store. Afterwards startServer() fails, and only start()
    // begins a new session.
    d->kill();
}

} // namespace corvellian::test
