#include "CrtS3Client.h"

#include "CredentialProcess.h"
#include "CrtExchange.h"
#include "CrtRuntime.h"
#include "Diag.h"
#include "ListingXml.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <aws/auth/credentials.h>
#include <aws/common/error.h>
#include <aws/http/connection.h>
#include <aws/http/connection_manager.h>
#include <aws/io/socket.h>
#include <aws/io/tls_channel_handler.h>
#include <condition_variable>
#include <mutex>

using crt::Clock;
using crt::cursor;
using crt::errorText;

namespace {

// HEAD answers have no body; an error body is a short XML document.
constexpr qint64 kMaxHeadBody = 64 * 1024;

bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

// A bucket name that is one DNS label can go in front of the host name and still match the
// endpoint's wildcard certificate (*.s3.<region>.amazonaws.com); a dot would add a label.
bool isVirtualHostable(const QString &bucket)
{
    static const QRegularExpression label(QStringLiteral("^[a-z0-9]([a-z0-9-]{1,61}[a-z0-9])$"));
    return label.match(bucket).hasMatch();
}

// x-amz-meta-* headers, as HEAD and GET give them.
ObjectMetadata userMetadataFrom(const crt::HeaderList &headers)
{
    ObjectMetadata metadata;
    static constexpr QLatin1String metaPrefix("x-amz-meta-");
    for (const auto &[name, value] : headers) {
        const QString n = QString::fromLatin1(name).toLower();
        if (n.startsWith(metaPrefix) && n.size() > metaPrefix.size())
            metadata.insert(n.mid(metaPrefix.size()), QString::fromUtf8(value));
    }
    return metadata;
}

// The answer's headers as the catalog reads them.
GetResult objectHeadFrom(const crt::HeaderList &headers)
{
    GetResult get;
    get.hasBody = true;
    const QByteArray length = crt::headerValue(headers, "content-length");
    if (!length.isEmpty()) {
        bool ok = false;
        const qint64 n = length.trimmed().toLongLong(&ok);
        get.contentLength = ok ? std::optional<qint64>(n) : std::optional<qint64>(-1);
    }
    get.etag = QString::fromLatin1(crt::headerValue(headers, "etag").left(256));
    static constexpr QLatin1String checksumPrefix("x-amz-checksum-");
    for (const auto &[name, value] : headers) {
        const QString n = QString::fromLatin1(name).toLower();
        if (!n.startsWith(checksumPrefix))
            continue;
        const QString algorithm = n.mid(checksumPrefix.size());
        if (algorithm == QLatin1String("type"))
            get.checksumType = QString::fromLatin1(value.trimmed().left(32));
        else if (algorithm != QLatin1String("mode"))
            get.checksums.insert(algorithm.left(32), value.trimmed().left(256));
    }
    get.serverSideEncryption
        = QString::fromLatin1(crt::headerValue(headers, "x-amz-server-side-encryption").trimmed().left(64));
    get.customerKey = !crt::headerValue(headers, "x-amz-server-side-encryption-customer-algorithm").isEmpty();
    get.metadata = userMetadataFrom(headers);
    return get;
}

} // namespace

QByteArray s3UriEncode(const QByteArray &utf8, bool keepSlash)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out.append(c);
        } else {
            const auto b = static_cast<unsigned char>(c);
            out.append('%');
            out.append(hex[b >> 4]);
            out.append(hex[b & 0xF]);
        }
    }
    return out;
}

namespace {

// One answer of a credentials provider, waited for on the caller's thread. Heap-held by both
// sides: a provider that answers after the wait gave up must still find it.
struct CredentialsWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    aws_credentials *credentials = nullptr;
    int error = 0;

    ~CredentialsWait()
    {
        if (credentials)
            aws_credentials_release(credentials);
    }
};

void onCredentials(aws_credentials *credentials, int errorCode, void *user)
{
    HANDOFF_ACQUIRE(user);
    std::unique_ptr<std::shared_ptr<CredentialsWait>> holder(
        static_cast<std::shared_ptr<CredentialsWait> *>(user));
    CredentialsWait &w = **holder;
    {
        std::lock_guard lock(w.mutex);
        if (credentials)
            aws_credentials_acquire(credentials);
        w.credentials = credentials;
        w.error = errorCode;
        w.done = true;
    }
    w.cv.notify_all();
}

// Credentials from `provider`, or nullptr when it has none or takes longer than `bound`.
aws_credentials *credentialsFrom(aws_credentials_provider *provider, std::chrono::milliseconds bound)
{
    auto wait = std::make_shared<CredentialsWait>();
    auto *user = new std::shared_ptr<CredentialsWait>(wait);
    HANDOFF_RELEASE(user);
    if (aws_credentials_provider_get_credentials(provider, onCredentials, user)) {
        // Some providers answer through the callback (which frees `user`) and fail as well.
        std::lock_guard lock(wait->mutex);
        if (!wait->done)
            delete user;
        return nullptr;
    }
    std::unique_lock lock(wait->mutex);
    if (!wait->cv.wait_for(lock, bound, [&] { return wait->done; }) || !wait->credentials)
        return nullptr;
    return std::exchange(wait->credentials, nullptr);
}

QString fromCursor(aws_byte_cursor c)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(c.ptr), static_cast<qsizetype>(c.len));
}

} // namespace

namespace {
struct HeadRun;
} // namespace

struct CrtS3Client::Private {
    QString region;
    QByteArray regionBytes;
    bool customEndpoint = false; // an S3-compatible store: always path-style
    bool tls = false;
    QByteArray host; // the endpoint's host
    quint16 port = 0;
    QString caFile;
    QByteArray accessKeyId;
    QByteArray secretAccessKey;
    bool standardCredentials = false;
    int connectTimeoutMs = 10000;
    int stallTimeoutMs = 30000;
    int requestTimeoutMs = 60000;
    int downloadTimeoutMs = 300000;
    qint64 maxListingBytes = 0;
    qint64 maxImageBytes = 0;
    int maxRequestsInFlight = 32;
    // Requested as the process shuts down: every request under way ends at once, cancelled.
    std::stop_source shutdown;

    std::mutex setupMutex;
    bool setUp = false;
    QString setupError;
    std::shared_ptr<crt::Pool> pool;
    QByteArray poolHost;
    aws_tls_ctx *tlsCtx = nullptr;
    aws_tls_connection_options tlsOptions {};
    bool tlsOptionsValid = false;

    // Credentials: the settings' own, else the first standard source that has some.
    std::mutex credentialsMutex;
    bool credentialsLooked = false;
    aws_credentials *credentials = nullptr;
    aws_credentials_provider *provider = nullptr; // the source that gave them, for renewal
    QString processCommand; // or the credential_process that gave them, for renewal
    bool renewalFailed = false; // not tried again until the ones held have expired
    QString credentialsSource;

    QString scrub(QString text) const
    {
        if (!secretAccessKey.isEmpty())
            text.replace(QString::fromUtf8(secretAccessKey), QStringLiteral("[redacted]"));
        if (!accessKeyId.isEmpty())
            text.replace(QString::fromUtf8(accessKeyId), QStringLiteral("[redacted]"));
        return text;
    }

    bool pathStyleFor(const QString &bucket) const { return customEndpoint || !isVirtualHostable(bucket); }

    QByteArray hostFor(const QString &bucket) const
    {
        return pathStyleFor(bucket) ? host : bucket.toUtf8() + '.' + host;
    }

    QByteArray hostHeader(const QByteArray &h) const
    {
        const bool defaultPort = (tls && port == 443) || (!tls && port == 80);
        return defaultPort ? h : h + ':' + QByteArray::number(port);
    }

    QByteArray bucketPath(const QString &bucket) const
    {
        return pathStyleFor(bucket) ? '/' + s3UriEncode(bucket.toUtf8(), false) : QByteArray();
    }

    QByteArray pathFor(const QString &bucket, const QString &key) const
    {
        return bucketPath(bucket) + '/' + s3UriEncode(key.toUtf8(), true);
    }

    // The pool for the bucket's host, created on first use. Virtual-hosted addressing puts the
    // bucket in the host name; the updater reads one bucket, so one pool is kept.
    bool ensureSetUp(const QByteArray &connectHost, QString *error);
    // Credentials for the next request (a new reference), nullptr for an unsigned one; an error
    // when the configured source gave none by `deadline`.
    aws_credentials *currentCredentials(Clock::time_point deadline, std::optional<StoreError> *error);
    std::optional<StoreError> lookUpCredentials(Clock::time_point deadline);
    // Runs credential_process; on success `credentials` and the secret registry hold the new ones.
    std::optional<StoreError> fromProcess(Clock::time_point deadline);
    void adopt(aws_credentials *fresh);

    struct Call {
        const char *method;
        QByteArray path;
        qint64 maxBody;
        int timeoutMs; // the whole request, a retry included
        crt::HeaderList headers = {};
        QByteArray body = {}; // a PUT's
        const crt::BodySink *sink = nullptr;
        const TransferProgress *progress = nullptr;
        std::stop_token stop = {};
        Clock::time_point cancelAt = Clock::time_point::max();
    };
    StoreResult<crt::Response> perform(const QString &bucket, const Call &call);
    // Readies `run` for one `method` request per key on the shared pool, signed with the current
    // credentials (which the run then holds until stop()); what stands in the way otherwise.
    std::optional<StoreError> prepareRun(HeadRun &run, const QString &bucket, const QList<QByteArray> &paths,
        const QByteArray &method, qint64 maxBody, int maxInFlight, Clock::time_point deadline);
    QList<QByteArray> pathsFor(const QString &bucket, const QStringList &keys) const;
    // One `method` request per path on the event loop, up to maxInFlight at once, each answer
    // standing alone; those not answered by `deadline` are "request cancelled".
    std::vector<StoreResult<crt::Response>> runEach(const QString &bucket, const QList<QByteArray> &paths,
        const QByteArray &method, qint64 maxBody, int maxInFlight, const QDeadlineTimer &deadline);
    // ListObjectsV2 of `prefix` from `continuationToken` (none for the first page).
    QByteArray listingPath(
        const QString &bucket, const QString &prefix, const QString &continuationToken) const;
    void teardown();
};

namespace {

StoreError credentialsError(StoreErrorDetail detail, const QString &text)
{
    StoreError e { QStringLiteral("credentials could not be obtained: ") + text, 0,
        StoreErrorKind::Credentials };
    e.detail = detail;
    return e;
}

QString profileName()
{
    return qEnvironmentVariable("AWS_PROFILE", QStringLiteral("default")).left(64);
}

} // namespace

void CrtS3Client::Private::adopt(aws_credentials *fresh)
{
    if (credentials)
        aws_credentials_release(credentials);
    credentials = fresh;
    // Whatever prints later (ours or a library's) must not show them.
    diag::registerSecret(fromCursor(aws_credentials_get_access_key_id(credentials)));
    diag::registerSecret(fromCursor(aws_credentials_get_secret_access_key(credentials)));
    diag::registerSecret(fromCursor(aws_credentials_get_session_token(credentials)));
}

std::optional<StoreError> CrtS3Client::Private::fromProcess(Clock::time_point deadline)
{
    const QString source = QStringLiteral("the credential_process of profile \"%1\"").arg(profileName());
    const CredentialProcessResult got = runCredentialProcess(processCommand, deadline);
    if (!got.credentials) {
        const QString text = source + u' ' + got.description;
        diag::line(QStringLiteral("Store credentials: ") + text);
        return credentialsError(got.problem, text);
    }
    const ProcessCredentials &c = *got.credentials;
    const uint64_t expires = c.expiration
        ? static_cast<uint64_t>(std::max<qint64>(c.expiration->toSecsSinceEpoch(), 0))
        : UINT64_MAX;
    aws_credentials *fresh = aws_credentials_new(crt::runtime().alloc, cursor(c.accessKeyId),
        cursor(c.secretAccessKey), cursor(c.sessionToken), expires);
    if (!fresh) {
        const QString text = source + QStringLiteral(" gave credentials that cannot be used: ")
            + errorText(aws_last_error());
        diag::line(QStringLiteral("Store credentials: ") + text);
        return credentialsError(StoreErrorDetail::CredentialsProcessOutput, text);
    }
    adopt(fresh);
    credentialsSource = source;
    return std::nullopt;
}

std::optional<StoreError> CrtS3Client::Private::lookUpCredentials(Clock::time_point deadline)
{
    crt::Runtime &rt = crt::runtime();
    if (!accessKeyId.isEmpty()) {
        credentialsLooked = true;
        credentials = aws_credentials_new(rt.alloc, cursor(accessKeyId), cursor(secretAccessKey),
            aws_byte_cursor { 0, nullptr }, UINT64_MAX);
        credentialsSource = QStringLiteral("the settings file");
        // Settings made in code (tests, tools) name their source themselves.
        if (standardCredentials)
            diag::line(QStringLiteral("Store credentials: from %1").arg(credentialsSource));
        return std::nullopt;
    }
    if (!standardCredentials) {
        credentialsLooked = true;
        return std::nullopt;
    }
    // The desktop's sources, in the SDKs' order. No instance metadata or container endpoints:
    // probing them off-cloud stalls each check for seconds.
    struct Source {
        QString name;
        aws_credentials_provider *provider;
    };
    QList<Source> sources;
    aws_credentials_provider_environment_options envOptions {};
    sources.append({ QStringLiteral("the environment (AWS_ACCESS_KEY_ID)"),
        aws_credentials_provider_new_environment(rt.alloc, &envOptions) });
    aws_credentials_provider_profile_options profileOptions {};
    profileOptions.bootstrap = rt.bootstrap;
    profileOptions.tls_ctx = tlsCtx;
    const QString profile = profileName();
    sources.append({ QStringLiteral("profile \"%1\" of the AWS config files").arg(profile),
        aws_credentials_provider_new_profile(rt.alloc, &profileOptions) });
    const auto bound = [&] {
        return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
            std::chrono::milliseconds(0), std::chrono::milliseconds(connectTimeoutMs));
    };
    for (const Source &source : sources) {
        if (!source.provider)
            continue; // e.g. no profile files: the source has nothing to give
        if (!credentials) {
            if (aws_credentials *found = credentialsFrom(source.provider, bound())) {
                adopt(found);
                provider = aws_credentials_provider_acquire(source.provider);
                credentialsSource = source.name;
            }
        }
        aws_credentials_provider_release(source.provider);
    }
    if (!credentials) {
        processCommand = credentialProcessCommand(profile);
        if (!processCommand.isEmpty()) {
            // A failure is not kept: the next check runs the command again.
            if (auto e = fromProcess(deadline))
                return e;
        }
    }
    credentialsLooked = true;
    if (!credentials) {
        diag::line(QStringLiteral("Store credentials: none in the settings, environment or AWS profile; "
                                  "requests go unsigned"));
        return std::nullopt;
    }
    diag::line(QStringLiteral("Store credentials: from %1").arg(credentialsSource));
    return std::nullopt;
}

aws_credentials *CrtS3Client::Private::currentCredentials(
    Clock::time_point deadline, std::optional<StoreError> *error)
{
    std::lock_guard lock(credentialsMutex);
    if (!credentialsLooked) {
        if ((*error = lookUpCredentials(deadline)))
            return nullptr;
    }
    if (credentials && (provider || !processCommand.isEmpty())) {
        // Session credentials end: fetch new ones a minute before.
        const uint64_t expires = aws_credentials_get_expiration_timepoint_seconds(credentials);
        const auto now = static_cast<uint64_t>(QDateTime::currentSecsSinceEpoch());
        const bool expired = expires <= now;
        if (expires != UINT64_MAX && expires < now + 60 && (!renewalFailed || expired)) {
            if (provider) {
                if (aws_credentials *renewed
                    = credentialsFrom(provider, std::chrono::milliseconds(connectTimeoutMs))) {
                    adopt(renewed);
                }
            } else if (auto e = fromProcess(deadline)) {
                // The ones held still serve until they expire.
                renewalFailed = true;
                if (expired) {
                    *error = std::move(e);
                    return nullptr;
                }
            } else {
                renewalFailed = false;
            }
        }
    }
    if (credentials)
        aws_credentials_acquire(credentials);
    return credentials;
}
bool CrtS3Client::Private::ensureSetUp(const QByteArray &connectHost, QString *error)
{
    std::lock_guard lock(setupMutex);
    if (setUp && poolHost == connectHost)
        return true;
    if (setUp)
        teardown();
    crt::Runtime &rt = crt::runtime();

    auto newPool = std::make_shared<crt::Pool>();
    if (tls) {
        if (!tlsCtx) {
            tlsCtx = crt::tlsContext(caFile, error);
            if (!tlsCtx)
                return false;
        }
        if (tlsOptionsValid)
            aws_tls_connection_options_clean_up(&tlsOptions);
        aws_tls_connection_options_init_from_ctx(&tlsOptions, tlsCtx);
        aws_byte_cursor serverName = cursor(connectHost);
        aws_tls_connection_options_set_server_name(&tlsOptions, rt.alloc, &serverName);
        aws_tls_connection_options_set_callbacks(
            &tlsOptions, crt::onTlsNegotiation, nullptr, nullptr, newPool.get());
        tlsOptions.timeout_ms = static_cast<uint32_t>(connectTimeoutMs);
        tlsOptionsValid = true;
    }

    aws_socket_options socketOptions {};
    socketOptions.type = AWS_SOCKET_STREAM;
    socketOptions.domain = AWS_SOCKET_IPV4;
    socketOptions.connect_timeout_ms = static_cast<uint32_t>(connectTimeoutMs);

    aws_http_connection_manager_options options {};
    options.bootstrap = rt.bootstrap;
    options.initial_window_size = SIZE_MAX;
    options.socket_options = &socketOptions;
    options.tls_connection_options = tls ? &tlsOptions : nullptr;
    options.host = cursor(connectHost);
    options.port = port;
    // A listing's HEADs in flight, and room for a download beside them.
    options.max_connections = static_cast<size_t>(maxRequestsInFlight) + 2;
    // Below the 5 s after which common servers drop an idle kept-alive connection.
    options.max_connection_idle_in_milliseconds = 3000;
    options.shutdown_complete_user_data = new std::shared_ptr<crt::Pool>(newPool);
    options.shutdown_complete_callback = crt::onPoolShutdown;
    HANDOFF_RELEASE(options.shutdown_complete_user_data);
    HANDOFF_RELEASE(newPool.get());
    newPool->manager = aws_http_connection_manager_new(rt.alloc, &options);
    if (!newPool->manager) {
        delete static_cast<std::shared_ptr<crt::Pool> *>(options.shutdown_complete_user_data);
        *error = QStringLiteral("cannot create the connection pool: ") + errorText(aws_last_error());
        return false;
    }
    pool = std::move(newPool);
    poolHost = connectHost;
    setUp = true;
    return true;
}

void CrtS3Client::Private::teardown()
{
    if (!pool)
        return;
    // Not waited for: the manager winds down on the event loop (a handshake held back by s2n's
    // blinding can take many seconds) and the pool frees itself when it is done.
    std::shared_ptr<crt::Pool> old = std::move(pool);
    aws_http_connection_manager *manager = old->manager;
    HANDOFF_RELEASE(old.get());
    aws_http_connection_manager_release(manager);
    setUp = false;
}

StoreResult<crt::Response> CrtS3Client::Private::perform(const QString &bucket, const Call &call)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(call.timeoutMs);
    const QByteArray connectHost = hostFor(bucket);
    QString setupFailure;
    if (!ensureSetUp(connectHost, &setupFailure))
        return StoreResult<crt::Response>::failure({ scrub(setupFailure), 0, StoreErrorKind::Configuration });
    std::shared_ptr<crt::Pool> p;
    {
        std::lock_guard lock(setupMutex);
        p = pool;
    }
    std::optional<StoreError> credentialsProblem;
    aws_credentials *signWith = currentCredentials(deadline, &credentialsProblem);
    if (credentialsProblem)
        return StoreResult<crt::Response>::failure(*credentialsProblem);
    struct CredentialsGuard {
        aws_credentials *c;
        ~CredentialsGuard()
        {
            if (c)
                aws_credentials_release(c);
        }
    } credentialsGuard { signWith };

    crt::Request request;
    request.method = call.method;
    request.host = hostHeader(connectHost);
    request.path = call.path;
    request.headers = call.headers;
    request.body = call.body;
    request.maxBody = call.maxBody;
    request.stallTimeoutMs = stallTimeoutMs;
    request.timeoutMs = call.timeoutMs;
    request.deadline = deadline;
    request.sink = call.sink;
    request.progress = call.progress;
    // Given up when the caller stops it or when the client is shut down, whichever comes first.
    std::stop_source stopped;
    const std::stop_callback callerStop(call.stop, [&stopped] { stopped.request_stop(); });
    const std::stop_callback shutdownStop(shutdown.get_token(), [&stopped] { stopped.request_stop(); });
    request.stop = stopped.get_token();
    request.cancelAt = call.cancelAt;
    const crt::Endpoint endpoint { connectHost, port, tls, connectTimeoutMs };
    // A kept-alive connection may have been closed by the server just as we reuse it: try again,
    // only when no answer at all arrived. A failed connection is closed, so each retry uses up one
    // stale connection and the pool's size bounds the retries (a server that closed them all
    // while idle otherwise fails a request on the second one).
    const int maxAttempts = maxRequestsInFlight + 3;
    bool retryable = false;
    auto result = crt::Exchange(p, endpoint).run(request, signWith, regionBytes, &retryable);
    for (int attempt = 1; !result.ok() && retryable && attempt < maxAttempts
         && Clock::now() < std::min(deadline, call.cancelAt) && !request.stop.stop_requested();
         ++attempt)
        result = crt::Exchange(p, endpoint).run(request, signWith, regionBytes, &retryable);
    if (!result.ok())
        result.error.description = scrub(result.error.description);
    return result;
}

CrtS3Client::CrtS3Client(std::unique_ptr<Private> priv)
    : d(std::move(priv))
{
}

CrtS3Client::~CrtS3Client()
{
    std::lock_guard lock(d->setupMutex);
    d->teardown();
    // The TLS context and credentials are reference counted; connections still closing keep
    // what they use alive.
    if (d->tlsOptionsValid)
        aws_tls_connection_options_clean_up(&d->tlsOptions);
    if (d->tlsCtx)
        aws_tls_ctx_release(d->tlsCtx);
    if (d->credentials)
        aws_credentials_release(d->credentials);
    if (d->provider)
        aws_credentials_provider_release(d->provider);
}

void CrtS3Client::cancelAll()
{
    d->shutdown.request_stop();
}

std::shared_ptr<CrtS3Client> CrtS3Client::create(const Settings &given, QString *error)
{
    // The checks the user is told about live in Settings; this is the same verdict.
    if (const QString problem = given.problem(); !problem.isEmpty()) {
        if (error)
            *error = problem;
        return nullptr;
    }
    const Settings settings = given.clamped();
    auto d = std::make_unique<Private>();
    d->region = settings.region;
    d->regionBytes = settings.region.toUtf8();
    d->accessKeyId = settings.accessKeyId.toUtf8();
    d->secretAccessKey = settings.secretAccessKey.toUtf8();
    d->standardCredentials = settings.standardCredentials;
    d->connectTimeoutMs = settings.connectTimeoutMs;
    d->stallTimeoutMs = settings.stallTimeoutMs;
    d->requestTimeoutMs = settings.requestTimeoutMs;
    d->downloadTimeoutMs = settings.downloadTimeoutMs;
    d->maxListingBytes = settings.maxListingBytes;
    d->maxImageBytes = settings.maxImageBytes;
    d->maxRequestsInFlight = settings.maxRequestsInFlight;

    if (settings.endpoint.isEmpty()) {
        d->tls = true;
        d->port = 443;
        d->host = QStringLiteral("s3.%1.amazonaws.com").arg(settings.region).toUtf8();
    } else {
        const QUrl url(settings.endpoint, QUrl::StrictMode);
        d->tls = url.scheme().toLower() == QLatin1String("https");
        d->port = static_cast<quint16>(url.port(d->tls ? 443 : 80));
        d->host = url.host(QUrl::FullyEncoded).toUtf8();
        d->customEndpoint = true;
    }
    d->caFile = settings.caFile;
    return std::shared_ptr<CrtS3Client>(new CrtS3Client(std::move(d)));
}

void CrtS3Client::warmUp(const QString &bucket)
{
    QString ignored; // the first request meets the same failure and reports it
    if (d->ensureSetUp(d->hostFor(bucket), &ignored)) {
        std::optional<StoreError> problem; // likewise
        const auto bound = Clock::now() + std::chrono::milliseconds(d->requestTimeoutMs);
        if (aws_credentials *c = d->currentCredentials(bound, &problem))
            aws_credentials_release(c);
    }
}

QByteArray CrtS3Client::connectHostFor(const QString &bucket) const
{
    return d->hostFor(bucket);
}

QByteArray CrtS3Client::pathFor(const QString &bucket, const QString &key) const
{
    return d->pathFor(bucket, key);
}

QByteArray CrtS3Client::Private::listingPath(
    const QString &bucket, const QString &prefix, const QString &continuationToken) const
{
    QByteArray path = bucketPath(bucket);
    if (path.isEmpty())
        path = "/";
    // URL-encoded keys: a key with a control character cannot be written in XML 1.0 at all.
    path += "?encoding-type=url&list-type=2&prefix=" + s3UriEncode(prefix.toUtf8(), false);
    if (!continuationToken.isEmpty())
        path += "&continuation-token=" + s3UriEncode(continuationToken.toUtf8(), false);
    return path;
}

StoreResult<ListPage> CrtS3Client::listObjects(
    const QString &bucket, const QString &prefix, const QString &continuationToken)
{
    return listObjectsUntil(bucket, prefix, continuationToken, QDeadlineTimer(QDeadlineTimer::Forever));
}

StoreResult<ListPage> CrtS3Client::listObjectsUntil(const QString &bucket, const QString &prefix,
    const QString &continuationToken, const QDeadlineTimer &deadline)
{
    Private::Call call { "GET", d->listingPath(bucket, prefix, continuationToken), d->maxListingBytes,
        d->requestTimeoutMs };
    if (!deadline.isForever())
        call.cancelAt
            = Clock::now() + std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
    auto response = d->perform(bucket, call);
    if (!response.ok())
        return StoreResult<ListPage>::failure(response.error);
    QString why;
    auto page = parseListObjectsV2(response.value->body, &why);
    if (!page)
        return StoreResult<ListPage>::failure({ why, response.value->status, StoreErrorKind::Server });
    return StoreResult<ListPage>::success(std::move(*page));
}

namespace {

HeadResult headFrom(const crt::Response &response)
{
    return HeadResult { userMetadataFrom(response.headers) };
}

} // namespace

StoreResult<HeadResult> CrtS3Client::headObject(const QString &bucket, const QString &key)
{
    auto response
        = d->perform(bucket, { "HEAD", d->pathFor(bucket, key), kMaxHeadBody, d->requestTimeoutMs });
    if (!response.ok())
        return StoreResult<HeadResult>::failure(response.error);
    return StoreResult<HeadResult>::success(headFrom(*response.value));
}

namespace {

// A listing's HEADs in flight on the event loop, up to a fixed number at once. The caller's thread
// only waits and watches the clocks; each answer starts the next request from its callback.
// Held by the flights' callbacks too, so it outlives a caller that left at the deadline.
struct HeadRun : std::enable_shared_from_this<HeadRun> {
    using MakeRequest = std::function<crt::Request(int index)>;

    std::shared_ptr<crt::Pool> pool;
    crt::Endpoint endpoint;
    aws_credentials *credentials = nullptr; // held from prepareRun to stop()
    QByteArray region;
    MakeRequest makeRequest;
    int count = 0;
    int limit = 1;
    int maxAttempts = 1;
    Clock::time_point deadline;
    std::stop_token shutdown; // requested: the run ends as at its deadline
    // Each answer stands alone (report GETs): a failure stops nothing after it.
    bool independent = false;

    std::mutex mutex;
    std::condition_variable cv;
    int next = 0;
    int active = 0;
    int firstFailure = 0; // count while none failed
    bool stopped = false;
    // Answers and failed handshakes so far: each wakes the waiter to look at the flights again.
    quint64 changes = 0;
    std::optional<quint64> tlsListener;
    std::vector<std::optional<StoreResult<crt::Response>>> results;
    std::vector<int> attempts;
    std::vector<std::pair<int, std::shared_ptr<crt::Flight>>> flights;

    bool settled() const { return active == 0 && (next >= count || next > firstFailure); }

    // The caller is done: answers may still arrive, but nothing more starts and nothing of the
    // call's is used any more. A flight still going holds the run through its callback, never
    // the other way round.
    void stop()
    {
        aws_credentials *held = nullptr;
        std::vector<std::pair<int, std::shared_ptr<crt::Flight>>> going;
        std::optional<quint64> listener;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            makeRequest = {};
            held = std::exchange(credentials, nullptr);
            going = std::exchange(flights, {});
            listener = std::exchange(tlsListener, std::nullopt);
        }
        if (held)
            aws_credentials_release(held);
        if (listener && pool) {
            std::lock_guard lock(pool->mutex);
            pool->tlsListeners.erase(*listener);
        }
    }

    // A failed handshake ends the flights waiting for a connection at once (expireIfDue), instead
    // of after s2n's blinding delay: the waiter is woken to look.
    void watchHandshakes()
    {
        std::weak_ptr<HeadRun> weak = weak_from_this();
        const auto wake = [weak] {
            if (auto run = weak.lock()) {
                {
                    std::lock_guard lock(run->mutex);
                    ++run->changes;
                }
                run->cv.notify_all();
            }
        };
        std::lock_guard poolLock(pool->mutex);
        const quint64 id = pool->nextListener++;
        pool->tlsListeners.emplace(id, wake);
        std::lock_guard lock(mutex);
        tlsListener = id;
    }

    // Starts requests until `limit` are in flight. Never with the lock held: a request may end
    // (and call back into the run) before Flight::start returns.
    void pump()
    {
        for (;;) {
            int i = 0;
            {
                std::lock_guard lock(mutex);
                if (stopped || active >= limit || next >= count || next > firstFailure)
                    return;
                i = next++;
                ++active;
            }
            launch(i);
        }
    }

    void launch(int i)
    {
        crt::Request request;
        aws_credentials *signWith = nullptr;
        {
            std::lock_guard lock(mutex);
            if (stopped) {
                --active;
                return;
            }
            request = makeRequest(i);
            signWith = credentials;
            if (signWith)
                aws_credentials_acquire(signWith);
        }
        auto run = shared_from_this();
        auto flight = crt::Flight::start(pool, endpoint, std::move(request), signWith, region,
            [run, i](StoreResult<crt::Response> result, bool retryable) {
                run->answered(i, std::move(result), retryable);
            });
        if (signWith)
            aws_credentials_release(signWith);
        bool late = false;
        {
            std::lock_guard lock(mutex);
            flights.emplace_back(i, flight);
            // An earlier key failed (or the caller left) while this one was being started: it
            // missed that cancel.
            late = stopped || i > firstFailure;
        }
        if (late)
            flight->cancel();
    }

    void answered(int i, StoreResult<crt::Response> result, bool retryable)
    {
        bool again = false;
        bool failed = false;
        std::vector<std::shared_ptr<crt::Flight>> toCancel;
        {
            std::lock_guard lock(mutex);
            --active;
            if (stopped)
                return;
            // Done with: only flights still going are watched.
            std::erase_if(flights, [i](const auto &entry) { return entry.first == i; });
            // A kept-alive connection the server closed just as it was taken: try again.
            if (!result.ok() && retryable && attempts[size_t(i)] + 1 < maxAttempts
                && Clock::now() < deadline) {
                ++attempts[size_t(i)];
                ++active;
                again = true;
            } else {
                failed = !result.ok() && !independent;
                results[size_t(i)] = std::move(result);
                if (failed && i < firstFailure) {
                    firstFailure = i;
                    // Answers past the first failure are not needed any more.
                    for (const auto &[index, flight] : flights) {
                        if (index > i)
                            toCancel.push_back(flight);
                    }
                }
            }
        }
        if (again)
            launch(i);
        for (const auto &flight : toCancel)
            flight->cancel();
        pump();
        {
            std::lock_guard lock(mutex);
            ++changes;
        }
        cv.notify_all();
    }

    // Waits until every needed answer is in, or the deadline: then what is in flight is cancelled
    // and the caller goes at once, whatever the requests' own timeouts. Woken by every answer and
    // failed handshake, and otherwise only when the first of the flights' timers is due.
    void wait()
    {
        // Before the lock: a shutdown already requested runs this at once.
        const std::stop_callback wake(shutdown, [this] {
            {
                std::lock_guard lock(mutex);
                ++changes;
            }
            cv.notify_all();
        });
        std::unique_lock lock(mutex);
        while (!settled()) {
            const quint64 seen = changes;
            auto watched = flightsGoing();
            lock.unlock();
            auto wakeAt = deadline;
            for (const auto &flight : watched)
                wakeAt = std::min(wakeAt, flight->nextDue());
            lock.lock();
            cv.wait_until(lock, wakeAt, [&] { return settled() || changes != seen; });
            if (settled())
                break;
            const auto now = Clock::now();
            const bool over = now >= deadline || shutdown.stop_requested();
            if (over)
                stopped = true;
            watched = flightsGoing();
            lock.unlock();
            for (const auto &flight : watched) {
                if (over)
                    flight->cancel();
                else
                    flight->expireIfDue(now);
            }
            lock.lock();
            if (stopped)
                break;
        }
    }

    // The flights still going; with the lock held.
    std::vector<std::shared_ptr<crt::Flight>> flightsGoing() const
    {
        std::vector<std::shared_ptr<crt::Flight>> out;
        out.reserve(flights.size());
        for (const auto &entry : flights)
            out.push_back(entry.second);
        return out;
    }

    // As a sequential run would give it: the answers up to the first missing or failed one.
    HeadBatch batch(const std::function<HeadResult(const crt::Response &)> &head)
    {
        std::lock_guard lock(mutex);
        HeadBatch out;
        for (auto &result : results) {
            if (!result) {
                out.outOfTime = true;
                break;
            }
            if (!result->ok()) {
                out.error = std::move(result->error);
                break;
            }
            out.heads.append(head(*result->value));
        }
        return out;
    }
};

} // namespace

std::optional<StoreError> CrtS3Client::Private::prepareRun(HeadRun &run, const QString &bucket,
    const QList<QByteArray> &paths, const QByteArray &method, qint64 maxBody, int maxInFlight,
    Clock::time_point deadline)
{
    const QByteArray connectHost = hostFor(bucket);
    QString setupFailure;
    if (!ensureSetUp(connectHost, &setupFailure))
        return StoreError { scrub(setupFailure), 0, StoreErrorKind::Configuration };
    {
        std::lock_guard lock(setupMutex);
        run.pool = pool;
    }
    // A credential_process is bounded like any one request, never by a forever deadline.
    std::optional<StoreError> credentialsProblem;
    run.credentials = currentCredentials(
        std::min(deadline, Clock::now() + std::chrono::milliseconds(requestTimeoutMs)), &credentialsProblem);
    if (credentialsProblem)
        return credentialsProblem;
    run.endpoint = crt::Endpoint { connectHost, port, tls, connectTimeoutMs };
    run.region = regionBytes;
    run.count = static_cast<int>(paths.size());
    run.limit = std::clamp(maxInFlight, 1, maxRequestsInFlight);
    // As perform: each retry uses up one stale connection, and the pool's size bounds them.
    run.maxAttempts = maxRequestsInFlight + 3;
    run.deadline = deadline;
    run.shutdown = shutdown.get_token();
    run.firstFailure = run.count;
    run.results.resize(size_t(run.count));
    run.attempts.assign(size_t(run.count), 0);
    run.makeRequest = [paths, method, maxBody, host = hostHeader(connectHost), timeoutMs = requestTimeoutMs,
                          stallMs = stallTimeoutMs](int i) {
        crt::Request request;
        request.method = method;
        request.host = host;
        request.path = paths[i];
        request.maxBody = maxBody;
        request.stallTimeoutMs = stallMs;
        request.timeoutMs = timeoutMs;
        request.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        return request;
    };
    run.watchHandshakes();
    return std::nullopt;
}

QList<QByteArray> CrtS3Client::Private::pathsFor(const QString &bucket, const QStringList &keys) const
{
    QList<QByteArray> paths;
    paths.reserve(keys.size());
    for (const QString &key : keys)
        paths.append(pathFor(bucket, key));
    return paths;
}

std::vector<StoreResult<crt::Response>> CrtS3Client::Private::runEach(const QString &bucket,
    const QList<QByteArray> &paths, const QByteArray &method, qint64 maxBody, int maxInFlight,
    const QDeadlineTimer &deadline)
{
    std::vector<StoreResult<crt::Response>> out;
    const auto runDeadline = deadline.isForever()
        ? Clock::time_point::max()
        : Clock::now() + std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
    auto run = std::make_shared<HeadRun>();
    run->independent = true; // each answer stands alone
    if (auto problem = prepareRun(*run, bucket, paths, method, maxBody, maxInFlight, runDeadline)) {
        out.assign(size_t(paths.size()), StoreResult<crt::Response>::failure(*problem));
        return out;
    }
    if (Clock::now() < runDeadline) {
        run->pump();
        run->wait();
    }
    run->stop();
    for (auto &result : run->results) {
        if (!result) {
            out.push_back(StoreResult<crt::Response>::failure(
                { QStringLiteral("request cancelled"), 0, StoreErrorKind::Timeout }));
            continue;
        }
        if (!result->ok())
            result->error.description = scrub(result->error.description);
        out.push_back(std::move(*result));
    }
    return out;
}

HeadBatch CrtS3Client::headObjects(
    const QString &bucket, const QStringList &keys, int maxInFlight, const QDeadlineTimer &deadline)
{
    HeadBatch none;
    if (keys.isEmpty())
        return none;
    const auto runDeadline = deadline.isForever()
        ? Clock::time_point::max()
        : Clock::now() + std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
    if (Clock::now() >= runDeadline) {
        none.outOfTime = true;
        return none;
    }
    auto run = std::make_shared<HeadRun>();
    if (auto problem = d->prepareRun(
            *run, bucket, d->pathsFor(bucket, keys), "HEAD", kMaxHeadBody, maxInFlight, runDeadline)) {
        none.error = std::move(*problem);
        return none;
    }
    run->pump();
    run->wait();
    run->stop();
    HeadBatch batch = run->batch(headFrom);
    if (batch.error)
        batch.error->description = d->scrub(batch.error->description);
    return batch;
}

QList<StoreResult<QByteArray>> CrtS3Client::getSmallObjects(const QString &bucket, const QStringList &keys,
    qint64 maxBytes, int maxInFlight, const QDeadlineTimer &deadline)
{
    QList<StoreResult<QByteArray>> out;
    if (keys.isEmpty())
        return out;
    for (auto &result :
        d->runEach(bucket, d->pathsFor(bucket, keys), "GET", maxBytes, maxInFlight, deadline)) {
        if (!result.ok())
            out.append(StoreResult<QByteArray>::failure(std::move(result.error)));
        else
            out.append(StoreResult<QByteArray>::success(std::move(result.value->body)));
    }
    return out;
}

QList<StoreResult<ListPage>> CrtS3Client::listObjectPages(
    const QString &bucket, const QList<PageRequest> &pages, int maxInFlight, const QDeadlineTimer &deadline)
{
    QList<StoreResult<ListPage>> out;
    if (pages.isEmpty())
        return out;
    QList<QByteArray> paths;
    for (const PageRequest &page : pages)
        paths.append(d->listingPath(bucket, page.prefix, page.continuationToken));
    for (auto &result : d->runEach(bucket, paths, "GET", d->maxListingBytes, maxInFlight, deadline)) {
        if (!result.ok()) {
            out.append(StoreResult<ListPage>::failure(std::move(result.error)));
            continue;
        }
        QString why;
        auto page = parseListObjectsV2(result.value->body, &why);
        out.append(page
                ? StoreResult<ListPage>::success(std::move(*page))
                : StoreResult<ListPage>::failure({ why, result.value->status, StoreErrorKind::Server }));
    }
    return out;
}

StoreResult<PutResult> CrtS3Client::putObject(const QString &bucket, const QString &key,
    const QByteArray &body, const QByteArray &contentType, const QDeadlineTimer &deadline,
    std::stop_token stop)
{
    Private::Call call { "PUT", d->pathFor(bucket, key), kMaxHeadBody, d->requestTimeoutMs };
    call.headers = { { QByteArrayLiteral("Content-Type"), contentType } };
    // Not null even when empty: the request then says Content-Length: 0.
    call.body = body.isNull() ? QByteArray("") : body;
    call.stop = std::move(stop);
    if (!deadline.isForever())
        call.cancelAt
            = Clock::now() + std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
    auto response = d->perform(bucket, call);
    if (!response.ok())
        return StoreResult<PutResult>::failure(response.error);
    return StoreResult<PutResult>::success({ QString::fromLatin1(response.value->header("etag").left(256)) });
}

StoreResult<PutResult> CrtS3Client::putObjectWith(const QString &bucket, const QString &key,
    const QByteArray &body, const PutOptions &options, const QDeadlineTimer &deadline)
{
    // An image takes as long to send as to fetch.
    Private::Call call { "PUT", d->pathFor(bucket, key), kMaxHeadBody, d->downloadTimeoutMs };
    call.headers = { { QByteArrayLiteral("Content-Type"), options.contentType } };
    for (auto it = options.metadata.constBegin(); it != options.metadata.constEnd(); ++it)
        call.headers.append({ "x-amz-meta-" + it.key().toLatin1(), it.value().toUtf8() });
    if (!options.sha256.isEmpty())
        call.headers.append({ QByteArrayLiteral("x-amz-checksum-sha256"), options.sha256.toBase64() });
    call.body = body.isNull() ? QByteArray("") : body;
    if (!deadline.isForever())
        call.cancelAt
            = Clock::now() + std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
    auto response = d->perform(bucket, call);
    if (!response.ok())
        return StoreResult<PutResult>::failure(response.error);
    return StoreResult<PutResult>::success({ QString::fromLatin1(response.value->header("etag").left(256)) });
}

StoreResult<GetResult> CrtS3Client::getObjectInto(
    const QString &bucket, const QString &key, BodySink &sink, const TransferProgress &progress)
{
    GetResult head;
    crt::BodySink adaptor;
    adaptor.begin = [&](int, const crt::HeaderList &headers) {
        head = objectHeadFrom(headers);
        return sink.begin(head);
    };
    adaptor.write = [&](const char *data, qsizetype size) { return sink.write(data, size); };
    Private::Call call { "GET", d->pathFor(bucket, key), d->maxImageBytes, d->downloadTimeoutMs };
    // S3 then sends the object's additional checksum, when it was stored with one.
    call.headers = { { QByteArrayLiteral("x-amz-checksum-mode"), QByteArrayLiteral("ENABLED") } };
    call.sink = &adaptor;
    call.progress = &progress;
    auto response = d->perform(bucket, call);
    if (!response.ok())
        return StoreResult<GetResult>::failure(response.error);
    if (!head.hasBody) // no body callback came: an empty answer
        head = objectHeadFrom(response.value->headers);
    return StoreResult<GetResult>::success(std::move(head));
}

StoreResult<GetResult> CrtS3Client::getObject(
    const QString &bucket, const QString &key, const TransferProgress &progress)
{
    struct Whole : BodySink {
        QByteArray body;
        bool begin(const GetResult &head) override
        {
            if (head.contentLength && *head.contentLength > 0)
                body.reserve(static_cast<qsizetype>(*head.contentLength));
            return true;
        }
        bool write(const char *data, qsizetype size) override
        {
            body.append(data, size);
            return true;
        }
    } whole;
    auto got = getObjectInto(bucket, key, whole, progress);
    if (got.ok())
        got.value->body = std::move(whole.body);
    return got;
}
