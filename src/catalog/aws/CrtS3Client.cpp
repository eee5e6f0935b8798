#include "CrtS3Client.h"

#include "../ListingXml.h"

#include <QFileInfo>
#include <QUrl>
#include <atomic>
#include <aws/auth/auth.h>
#include <aws/auth/credentials.h>
#include <aws/auth/signable.h>
#include <aws/auth/signing.h>
#include <aws/auth/signing_config.h>
#include <aws/auth/signing_result.h>
#include <aws/common/date_time.h>
#include <aws/common/error.h>
#include <aws/http/connection.h>
#include <aws/http/connection_manager.h>
#include <aws/http/http.h>
#include <aws/http/request_response.h>
#include <aws/io/channel_bootstrap.h>
#include <aws/io/event_loop.h>
#include <aws/io/host_resolver.h>
#include <aws/io/socket.h>
#include <aws/io/tls_channel_handler.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <openssl/evp.h>
#include <unordered_set>

// The CRT hands our objects to its event loop thread through its own task queue and an eventfd
// wake-up, which ThreadSanitizer cannot see (the CRT is not instrumented). These mark that hand-off:
// a release before an object goes to the CRT, an acquire where a callback receives it.
#if defined(__SANITIZE_THREAD__)
#define CORVELLIAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVELLIAN_TSAN 1
#endif
#endif
#ifdef CORVELLIAN_TSAN
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define HANDOFF_RELEASE(p) __tsan_release(static_cast<void *>(p))
#define HANDOFF_ACQUIRE(p) __tsan_acquire(static_cast<void *>(p))
#else
#define HANDOFF_RELEASE(p) static_cast<void>(p)
#define HANDOFF_ACQUIRE(p) static_cast<void>(p)
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Shared by every client of the process and deliberately never destroyed: joining the event
// loop thread costs about a second, which must not land on the app's quit path.
struct Runtime {
    aws_allocator *alloc = nullptr;
    aws_event_loop_group *loops = nullptr;
    aws_host_resolver *resolver = nullptr;
    aws_client_bootstrap *bootstrap = nullptr;
};

Runtime &runtime()
{
    static Runtime *rt = [] {
        auto *r = new Runtime;
        r->alloc = aws_default_allocator();
        aws_http_library_init(r->alloc);
        aws_auth_library_init(r->alloc);
        r->loops = aws_event_loop_group_new_default(r->alloc, 1, nullptr);
        aws_host_resolver_default_options resolverOptions {};
        resolverOptions.max_entries = 8;
        resolverOptions.el_group = r->loops;
        r->resolver = aws_host_resolver_new_default(r->alloc, &resolverOptions);
        aws_client_bootstrap_options bootstrapOptions {};
        bootstrapOptions.event_loop_group = r->loops;
        bootstrapOptions.host_resolver = r->resolver;
        r->bootstrap = aws_client_bootstrap_new(r->alloc, &bootstrapOptions);
        return r;
    }();
    return *rt;
}

aws_byte_cursor cursor(const QByteArray &bytes)
{
    return aws_byte_cursor_from_array(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString crtErrorText(int code)
{
    return QString::fromUtf8(aws_error_str(code));
}

// State of one client's connection manager. Outlives the client until the manager reports its
// shutdown, since TLS callbacks may still arrive after the client has gone.
struct Pool {
    std::mutex mutex;
    std::condition_variable cv;
    aws_http_connection_manager *manager = nullptr;
    // TLS handshakes that failed; a failure is reported at once instead of after s2n's
    // blinding delay (10-30 s), which holds back the connection's own error.
    quint64 tlsFailures = 0;
    int lastTlsError = 0;
    bool shutDown = false;
    // Connections handed out before: a failure on one of these may just be the server having
    // closed it while idle. (An address reused by a new connection only costs a needless retry.)
    std::unordered_set<const aws_http_connection *> handedOut;
};

void onPoolShutdown(void *user)
{
    HANDOFF_ACQUIRE(user);
    auto *holder = static_cast<std::shared_ptr<Pool> *>(user);
    HANDOFF_ACQUIRE(holder->get()); // released again when the pool was let go
    {
        std::lock_guard lock((*holder)->mutex);
        (*holder)->shutDown = true;
    }
    (*holder)->cv.notify_all();
    delete holder;
}

void onTlsNegotiation(aws_channel_handler *, aws_channel_slot *, int errorCode, void *user)
{
    HANDOFF_ACQUIRE(user);
    if (errorCode == AWS_ERROR_SUCCESS)
        return;
    auto *pool = static_cast<Pool *>(user);
    {
        std::lock_guard lock(pool->mutex);
        ++pool->tlsFailures;
        pool->lastTlsError = errorCode;
    }
    pool->cv.notify_all();
}

// One request and its answer; callbacks run on the event loop thread, the caller waits on the
// pool's condition variable. Held by shared_ptr from both sides so neither can outlive the other.
struct Exchange {
    std::shared_ptr<Pool> pool;

    // Written by the event loop and read by the caller: atomic as well as under the pool's lock,
    // so the hand-over does not depend on seeing the CRT's own synchronisation.
    std::atomic<bool> acquired { false };
    std::atomic<bool> abandoned { false }; // the caller gave up waiting for a connection
    aws_http_connection *connection = nullptr;
    int acquireError = 0;

    bool signedDone = false;
    int signError = 0;
    aws_http_message *request = nullptr;

    // Set before the request starts, read-only afterwards.
    bool isHead = false;
    qint64 maxBody = 0;

    int status = 0;
    qint64 contentLength = -1;
    QList<std::pair<QByteArray, QByteArray>> headers;
    qint64 headerBytes = 0;
    qint64 bodyBytes = 0;
    // The answer went over a bound and was cut off by returning an error from a callback, which
    // makes the CRT close the connection at once.
    bool tooLarge = false;
    bool headersTooLarge = false;
    // Body chunks not yet taken by the waiting caller, which assembles (and hashes) the body on
    // its own thread while the event loop goes on receiving.
    QList<QByteArray> pending;
    bool wakeOnData = false;
    quint64 progress = 0;
    bool complete = false;
    int completeError = 0;

    // Caller's side only.
    QByteArray body;
    EVP_MD_CTX *md5 = nullptr;

    ~Exchange()
    {
        if (md5)
            EVP_MD_CTX_free(md5);
    }
};

void onAcquired(aws_http_connection *connection, int errorCode, void *user)
{
    HANDOFF_ACQUIRE(user);
    std::unique_ptr<std::shared_ptr<Exchange>> holder(static_cast<std::shared_ptr<Exchange> *>(user));
    Exchange &x = **holder;
    bool giveBack = false;
    {
        std::lock_guard lock(x.pool->mutex);
        if (x.abandoned.load(std::memory_order_acquire)) {
            giveBack = connection != nullptr;
        } else {
            x.connection = connection;
            x.acquireError = connection ? 0 : (errorCode ? errorCode : AWS_ERROR_UNKNOWN);
            x.acquired.store(true, std::memory_order_release);
        }
    }
    if (giveBack)
        aws_http_connection_manager_release_connection(x.pool->manager, connection);
    x.pool->cv.notify_all();
}

void onSigned(aws_signing_result *result, int errorCode, void *user)
{
    HANDOFF_ACQUIRE(user);
    auto *x = static_cast<Exchange *>(user);
    int err = errorCode;
    if (!err && aws_apply_signing_result_to_http_request(x->request, runtime().alloc, result))
        err = aws_last_error();
    {
        std::lock_guard lock(x->pool->mutex);
        x->signedDone = true;
        x->signError = err;
    }
    x->pool->cv.notify_all();
}

// Response headers of a sane S3 answer (metadata included: 2 KiB) are far below this.
constexpr qint64 kMaxHeaderBytes = 64 * 1024;
// HEAD answers have no body; an error body is a short XML document.
constexpr qint64 kMaxHeadBody = 64 * 1024;

// Every stream callback gets the exchange through here.
Exchange &exchangeOf(void *user)
{
    HANDOFF_ACQUIRE(user);
    return **static_cast<std::shared_ptr<Exchange> *>(user);
}

int onHeaders(
    aws_http_stream *, aws_http_header_block block, const aws_http_header *array, size_t count, void *user)
{
    Exchange &x = exchangeOf(user);
    std::lock_guard lock(x.pool->mutex);
    ++x.progress;
    for (size_t i = 0; i < count; ++i)
        x.headerBytes += static_cast<qint64>(array[i].name.len + array[i].value.len);
    if (x.headerBytes > kMaxHeaderBytes) {
        x.headersTooLarge = true;
        return aws_raise_error(AWS_ERROR_HTTP_CALLBACK_FAILURE);
    }
    if (block != AWS_HTTP_HEADER_BLOCK_MAIN)
        return AWS_OP_SUCCESS;
    for (size_t i = 0; i < count; ++i) {
        x.headers.append({ QByteArray(reinterpret_cast<const char *>(array[i].name.ptr),
                               static_cast<qsizetype>(array[i].name.len)),
            QByteArray(reinterpret_cast<const char *>(array[i].value.ptr),
                static_cast<qsizetype>(array[i].value.len)) });
    }
    return AWS_OP_SUCCESS;
}

int onHeaderBlockDone(aws_http_stream *stream, aws_http_header_block block, void *user)
{
    Exchange &x = exchangeOf(user);
    if (block == AWS_HTTP_HEADER_BLOCK_MAIN) {
        int status = 0;
        aws_http_stream_get_incoming_response_status(stream, &status);
        std::lock_guard lock(x.pool->mutex);
        x.status = status;
        ++x.progress;
        for (const auto &[name, value] : x.headers) {
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                x.contentLength = value.trimmed().toLongLong();
        }
        // A HEAD's Content-Length is the object's size, not a body that follows.
        if (!x.isHead && x.contentLength > x.maxBody) {
            x.tooLarge = true;
            return aws_raise_error(AWS_ERROR_HTTP_CALLBACK_FAILURE);
        }
    }
    return AWS_OP_SUCCESS;
}

int onBody(aws_http_stream *, const aws_byte_cursor *data, void *user)
{
    Exchange &x = exchangeOf(user);
    bool wake = false;
    {
        std::lock_guard lock(x.pool->mutex);
        x.bodyBytes += static_cast<qint64>(data->len);
        if (x.bodyBytes > x.maxBody) {
            x.tooLarge = true;
            return aws_raise_error(AWS_ERROR_HTTP_CALLBACK_FAILURE);
        }
        x.pending.append(
            QByteArray(reinterpret_cast<const char *>(data->ptr), static_cast<qsizetype>(data->len)));
        ++x.progress;
        wake = x.wakeOnData;
    }
    if (wake)
        x.pool->cv.notify_all();
    return AWS_OP_SUCCESS;
}

void onComplete(aws_http_stream *, int errorCode, void *user)
{
    Exchange &x = exchangeOf(user);
    {
        std::lock_guard lock(x.pool->mutex);
        x.complete = true;
        x.completeError = errorCode;
    }
    x.pool->cv.notify_all();
    // The stream is destroyed (and the exchange may be freed) wherever the CRT's uninstrumented
    // reference count drops to zero, after this returns.
    HANDOFF_RELEASE(user);
}

void onStreamDestroyed(void *user)
{
    HANDOFF_ACQUIRE(user);
    delete static_cast<std::shared_ptr<Exchange> *>(user);
}

struct Response {
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray bodyMd5;

    QByteArray header(const char *name) const
    {
        for (const auto &[n, v] : headers) {
            if (n.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        }
        return {};
    }
};

bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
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

struct CrtS3Client::Private {
    QString region;
    bool pathStyle = false;
    bool tls = false;
    QByteArray host; // connect to this
    quint16 port = 0;
    QString endpointHostTemplate; // virtual-hosted: the bucket goes in front
    QString caFile;
    QByteArray accessKeyId;
    QByteArray secretAccessKey;
    int connectTimeoutMs = 10000;
    int stallTimeoutMs = 30000;
    int requestTimeoutMs = 60000;
    int downloadTimeoutMs = 300000;
    qint64 maxListingBytes = 0;
    qint64 maxImageBytes = 0;

    std::mutex setupMutex;
    bool setUp = false;
    QString setupError;
    std::shared_ptr<Pool> pool;
    QByteArray poolHost;
    aws_tls_ctx *tlsCtx = nullptr;
    aws_tls_connection_options tlsOptions {};
    bool tlsOptionsValid = false;
    aws_credentials *credentials = nullptr;

    QString scrub(QString text) const
    {
        if (!secretAccessKey.isEmpty())
            text.replace(QString::fromUtf8(secretAccessKey), QStringLiteral("[redacted]"));
        if (!accessKeyId.isEmpty())
            text.replace(QString::fromUtf8(accessKeyId), QStringLiteral("[redacted]"));
        return text;
    }

    QByteArray hostFor(const QString &bucket) const
    {
        if (pathStyle)
            return host;
        return bucket.toUtf8() + '.' + host;
    }

    QByteArray hostHeader(const QByteArray &h) const
    {
        const bool defaultPort = (tls && port == 443) || (!tls && port == 80);
        return defaultPort ? h : h + ':' + QByteArray::number(port);
    }

    QByteArray pathFor(const QString &bucket, const QString &key) const
    {
        const QByteArray encodedKey = s3UriEncode(key.toUtf8(), true);
        if (pathStyle)
            return '/' + s3UriEncode(bucket.toUtf8(), false) + '/' + encodedKey;
        return '/' + encodedKey;
    }

    // The pool for the bucket's host, created on first use. Virtual-hosted addressing puts the
    // bucket in the host name; the updater reads one bucket, so one pool is kept.
    bool ensureSetUp(const QByteArray &connectHost, QString *error);
    // One request as the client sends it.
    struct Call {
        const char *method;
        QByteArray path;
        qint64 maxBody; // a longer body ends the request at once
        int timeoutMs; // the whole request, a retry included
        bool hashBody = false; // MD5 on the caller's thread as the body arrives
        const TransferProgress *progress = nullptr;
    };
    StoreResult<Response> perform(const QString &bucket, const Call &call);
    StoreResult<Response> attempt(
        const QByteArray &connectHost, const Call &call, Clock::time_point deadline, bool *retryable);
    void teardown();
};

bool CrtS3Client::Private::ensureSetUp(const QByteArray &connectHost, QString *error)
{
    std::lock_guard lock(setupMutex);
    if (setUp && poolHost == connectHost)
        return true;
    if (setUp)
        teardown();
    Runtime &rt = runtime();

    if (!credentials && !accessKeyId.isEmpty()) {
        credentials = aws_credentials_new(rt.alloc, cursor(accessKeyId), cursor(secretAccessKey),
            aws_byte_cursor { 0, nullptr }, UINT64_MAX);
        if (!credentials) {
            *error = QStringLiteral("credentials rejected: ") + crtErrorText(aws_last_error());
            return false;
        }
    }

    auto newPool = std::make_shared<Pool>();
    if (tls) {
        if (!tlsCtx) {
            aws_tls_ctx_options ctxOptions {};
            aws_tls_ctx_options_init_default_client(&ctxOptions, rt.alloc);
            if (!caFile.isEmpty()) {
                const QByteArray ca = QFileInfo(caFile).absoluteFilePath().toLocal8Bit();
                if (aws_tls_ctx_options_override_default_trust_store_from_path(
                        &ctxOptions, nullptr, ca.constData())) {
                    *error = QStringLiteral("cannot use the CA file: ") + crtErrorText(aws_last_error());
                    aws_tls_ctx_options_clean_up(&ctxOptions);
                    return false;
                }
            }
            tlsCtx = aws_tls_client_ctx_new(rt.alloc, &ctxOptions);
            aws_tls_ctx_options_clean_up(&ctxOptions);
            if (!tlsCtx) {
                *error = QStringLiteral("TLS setup failed: ") + crtErrorText(aws_last_error());
                return false;
            }
        }
        if (tlsOptionsValid)
            aws_tls_connection_options_clean_up(&tlsOptions);
        aws_tls_connection_options_init_from_ctx(&tlsOptions, tlsCtx);
        aws_byte_cursor serverName = cursor(connectHost);
        aws_tls_connection_options_set_server_name(&tlsOptions, rt.alloc, &serverName);
        aws_tls_connection_options_set_callbacks(
            &tlsOptions, onTlsNegotiation, nullptr, nullptr, newPool.get());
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
    options.max_connections = 4;
    // Below the 5 s after which common servers drop an idle kept-alive connection.
    options.max_connection_idle_in_milliseconds = 3000;
    options.shutdown_complete_user_data = new std::shared_ptr<Pool>(newPool);
    options.shutdown_complete_callback = onPoolShutdown;
    HANDOFF_RELEASE(options.shutdown_complete_user_data);
    HANDOFF_RELEASE(newPool.get());
    newPool->manager = aws_http_connection_manager_new(rt.alloc, &options);
    if (!newPool->manager) {
        delete static_cast<std::shared_ptr<Pool> *>(options.shutdown_complete_user_data);
        *error = QStringLiteral("cannot create the connection pool: ") + crtErrorText(aws_last_error());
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
    std::shared_ptr<Pool> old = std::move(pool);
    aws_http_connection_manager *manager = old->manager;
    HANDOFF_RELEASE(old.get());
    aws_http_connection_manager_release(manager);
    setUp = false;
}

StoreResult<Response> CrtS3Client::Private::perform(const QString &bucket, const Call &call)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(call.timeoutMs);
    const QByteArray connectHost = hostFor(bucket);
    QString setupFailure;
    if (!ensureSetUp(connectHost, &setupFailure))
        return StoreResult<Response>::failure({ scrub(setupFailure), 0, StoreErrorKind::Configuration });
    // A kept-alive connection may have been closed by the server just as we reuse it: one retry
    // on a fresh connection, only when no answer at all arrived.
    bool retryable = false;
    auto result = attempt(connectHost, call, deadline, &retryable);
    if (!result.ok() && retryable && Clock::now() < deadline)
        result = attempt(connectHost, call, deadline, &retryable);
    if (!result.ok())
        result.error.description = scrub(result.error.description);
    return result;
}

StoreResult<Response> CrtS3Client::Private::attempt(
    const QByteArray &connectHost, const Call &call, Clock::time_point deadline, bool *retryable)
{
    const char *method = call.method;
    const QByteArray &path = call.path;
    const bool hashBody = call.hashBody;
    *retryable = false;
    Runtime &rt = runtime();
    std::shared_ptr<Pool> p;
    {
        std::lock_guard lock(setupMutex);
        p = pool;
    }
    auto fail = [](QString text, int status = 0, StoreErrorKind kind = StoreErrorKind::Network) {
        return StoreResult<Response>::failure({ std::move(text), status, kind });
    };

    auto x = std::make_shared<Exchange>();
    x->pool = p;
    x->wakeOnData = hashBody || call.progress;
    x->isHead = qstrcmp(method, "HEAD") == 0;
    x->maxBody = call.maxBody;
    if (hashBody) {
        x->md5 = EVP_MD_CTX_new();
        if (x->md5 && !EVP_DigestInit_ex(x->md5, EVP_md5(), nullptr)) {
            EVP_MD_CTX_free(x->md5);
            x->md5 = nullptr;
        }
    }
    x->request = aws_http_message_new_request(rt.alloc);
    struct MessageGuard {
        aws_http_message *m;
        ~MessageGuard() { aws_http_message_release(m); }
    } messageGuard { x->request };
    aws_http_message_set_request_method(x->request, aws_byte_cursor_from_c_str(method));
    aws_http_message_set_request_path(x->request, cursor(path));
    // The signer signs what is there: Host must be in place first.
    const QByteArray hostValue = hostHeader(connectHost);
    aws_http_header hostHeaderEntry {};
    hostHeaderEntry.name = aws_byte_cursor_from_c_str("Host");
    hostHeaderEntry.value = cursor(hostValue);
    aws_http_message_add_header(x->request, hostHeaderEntry);
    aws_http_header agent {};
    agent.name = aws_byte_cursor_from_c_str("User-Agent");
    agent.value = aws_byte_cursor_from_c_str("corvellian-updater");
    aws_http_message_add_header(x->request, agent);

    if (credentials) {
        const QByteArray regionBytes = region.toUtf8();
        aws_signing_config_aws config {};
        config.config_type = AWS_SIGNING_CONFIG_AWS;
        config.algorithm = AWS_SIGNING_ALGORITHM_V4;
        config.signature_type = AWS_ST_HTTP_REQUEST_HEADERS;
        config.region = cursor(regionBytes);
        config.service = aws_byte_cursor_from_c_str("s3");
        aws_date_time_init_now(&config.date);
        // S3 signs the path as sent: our single encoding, no normalisation.
        config.flags.use_double_uri_encode = 0;
        config.flags.should_normalize_uri_path = 0;
        config.signed_body_header = AWS_SBHT_X_AMZ_CONTENT_SHA256;
        config.signed_body_value = g_aws_signed_body_value_empty_sha256;
        config.credentials = credentials;
        aws_signable *signable = aws_signable_new_http_request(rt.alloc, x->request);
        if (!signable)
            return fail(QStringLiteral("cannot sign the request: ") + crtErrorText(aws_last_error()), 0,
                StoreErrorKind::Configuration);
        HANDOFF_RELEASE(x.get());
        if (aws_sign_request_aws(rt.alloc, signable, reinterpret_cast<aws_signing_config_base *>(&config),
                onSigned, x.get())) {
            const int err = aws_last_error();
            aws_signable_destroy(signable);
            return fail(QStringLiteral("cannot sign the request: ") + crtErrorText(err), 0,
                StoreErrorKind::Configuration);
        }
        std::unique_lock lock(p->mutex);
        p->cv.wait(lock, [&] { return x->signedDone; });
        lock.unlock();
        aws_signable_destroy(signable);
        if (x->signError)
            return fail(QStringLiteral("cannot sign the request: ") + crtErrorText(x->signError), 0,
                StoreErrorKind::Configuration);
    }

    // Connection: bounded by the connect and handshake timeouts plus slack for name lookup.
    quint64 tlsFailuresBefore = 0;
    bool reused = false;
    {
        std::lock_guard lock(p->mutex);
        tlsFailuresBefore = p->tlsFailures;
    }
    auto *acquireUser = new std::shared_ptr<Exchange>(x);
    HANDOFF_RELEASE(acquireUser);
    HANDOFF_RELEASE(p.get()); // a new connection's TLS callback
    aws_http_connection_manager_acquire_connection(p->manager, onAcquired, acquireUser);
    {
        std::unique_lock lock(p->mutex);
        // In 64 bits: a clamped setting cannot overflow here, nor can one made in code.
        const auto connectBound = std::min(deadline,
            Clock::now() + std::chrono::milliseconds(qint64(connectTimeoutMs) * (tls ? 2 : 1) + 2000));
        const bool answered = p->cv.wait_until(lock, connectBound, [&] {
            return x->acquired.load(std::memory_order_acquire) || p->tlsFailures != tlsFailuresBefore;
        });
        if (!x->acquired.load(std::memory_order_acquire)) {
            x->abandoned.store(true, std::memory_order_release);
            if (answered)
                return fail(QStringLiteral("TLS negotiation with %1 failed: %2")
                                .arg(QString::fromUtf8(connectHost), crtErrorText(p->lastTlsError)));
            return fail(
                QStringLiteral("timed out connecting to %1:%2").arg(QString::fromUtf8(connectHost)).arg(port),
                0, StoreErrorKind::Timeout);
        }
        if (!x->connection)
            return fail(crtErrorText(x->acquireError), 0,
                x->acquireError == AWS_IO_SOCKET_TIMEOUT ? StoreErrorKind::Timeout : StoreErrorKind::Network);
        reused = !p->handedOut.insert(x->connection).second;
    }
    aws_http_connection *connection = x->connection;
    // A connection that failed goes back closed, so the pool cannot hand it out again (it may
    // not have noticed the close yet).
    struct ConnectionGuard {
        aws_http_connection_manager *manager;
        aws_http_connection *connection;
        bool failed = true;
        ~ConnectionGuard()
        {
            if (failed)
                aws_http_connection_close(connection);
            aws_http_connection_manager_release_connection(manager, connection);
        }
    } connectionGuard { p->manager, connection };

    aws_http_make_request_options options {};
    options.self_size = sizeof(options);
    options.request = x->request;
    auto *streamUser = new std::shared_ptr<Exchange>(x);
    options.user_data = streamUser;
    options.on_response_headers = onHeaders;
    options.on_response_header_block_done = onHeaderBlockDone;
    options.on_response_body = onBody;
    options.on_complete = onComplete;
    options.on_destroy = onStreamDestroyed;
    HANDOFF_RELEASE(streamUser);
    aws_http_stream *stream = aws_http_connection_make_request(connection, &options);
    if (!stream) {
        const int err = aws_last_error();
        delete streamUser;
        *retryable = reused; // typically a connection the server has already closed
        return fail(crtErrorText(err));
    }
    if (aws_http_stream_activate(stream)) {
        const int err = aws_last_error();
        aws_http_stream_release(stream);
        *retryable = reused;
        return fail(crtErrorText(err));
    }

    bool stalled = false;
    bool late = false;
    bool reserved = false;
    // Takes the chunks received so far; the lock is dropped while they are copied and hashed.
    auto drain = [&](std::unique_lock<std::mutex> &lock) {
        const qint64 total = x->contentLength;
        const bool success = x->status >= 200 && x->status <= 299; // read under the lock
        if (!reserved && total > 0 && total <= x->maxBody) {
            reserved = true;
            // Room for the whole body at once: a 20 MB image would otherwise be copied while growing.
            x->body.reserve(static_cast<qsizetype>(total));
        }
        QList<QByteArray> chunks;
        chunks.swap(x->pending);
        if (chunks.isEmpty())
            return;
        lock.unlock();
        for (const QByteArray &chunk : chunks) {
            if (x->md5)
                EVP_DigestUpdate(x->md5, chunk.constData(), static_cast<size_t>(chunk.size()));
            x->body.append(chunk);
        }
        if (call.progress && *call.progress && success)
            (*call.progress)(x->body.size(), total);
        lock.lock();
    };
    {
        std::unique_lock lock(p->mutex);
        quint64 seen = x->progress;
        while (!x->complete) {
            const auto now = Clock::now();
            const auto wakeAt = std::min(deadline, now + std::chrono::milliseconds(stallTimeoutMs));
            const bool done
                = p->cv.wait_until(lock, wakeAt, [&] { return x->complete || x->progress != seen; });
            if (done && !x->complete && Clock::now() < deadline) {
                seen = x->progress;
                if (x->wakeOnData)
                    drain(lock);
                continue;
            }
            if (!x->complete) {
                // Nothing for a whole stall period, or a store that drips bytes past the
                // deadline: give up on this connection.
                (Clock::now() >= deadline ? late : stalled) = true;
                lock.unlock();
                aws_http_connection_close(connection);
                lock.lock();
                p->cv.wait_for(lock, std::chrono::seconds(5), [&] { return x->complete; });
                break;
            }
        }
    }
    aws_http_stream_release(stream);

    std::unique_lock lock(p->mutex);
    drain(lock);
    if (late)
        return fail(QStringLiteral("request timed out: no complete answer from %1 within %2 ms")
                        .arg(QString::fromUtf8(connectHost))
                        .arg(call.timeoutMs),
            x->status, StoreErrorKind::Timeout);
    if (stalled)
        return fail(QStringLiteral("request timed out: no data from %1 for %2 ms")
                        .arg(QString::fromUtf8(connectHost))
                        .arg(stallTimeoutMs),
            x->status, StoreErrorKind::Timeout);
    if (x->tooLarge) {
        StoreError e { QStringLiteral("answer from %1 larger than %2 bytes; stopped reading")
                           .arg(QString::fromUtf8(connectHost))
                           .arg(x->maxBody),
            x->status, StoreErrorKind::TooLarge };
        e.sizeLimit = x->maxBody;
        return StoreResult<Response>::failure(e);
    }
    if (x->headersTooLarge)
        return fail(QStringLiteral("answer from %1 has more than %2 bytes of headers")
                        .arg(QString::fromUtf8(connectHost))
                        .arg(kMaxHeaderBytes),
            x->status, StoreErrorKind::Server);
    if (x->completeError) {
        *retryable = reused && x->status == 0;
        return fail(crtErrorText(x->completeError), x->status,
            x->completeError == AWS_IO_SOCKET_TIMEOUT ? StoreErrorKind::Timeout : StoreErrorKind::Network);
    }
    connectionGuard.failed = false;
    Response response { x->status, x->headers, std::move(x->body), {} };
    if (x->md5) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(x->md5, digest, &length))
            response.bodyMd5
                = QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length));
    }
    if (response.status < 200 || response.status > 299) {
        QString text = parseS3ErrorDescription(response.body);
        if (text.isEmpty())
            text = QStringLiteral("HTTP status %1").arg(response.status);
        const StoreErrorKind kind = (response.status == 401 || response.status == 403)
            ? StoreErrorKind::Denied
            : response.status == 404 ? StoreErrorKind::NotFound
                                     : StoreErrorKind::Server;
        return fail(text, response.status, kind);
    }
    return StoreResult<Response>::success(std::move(response));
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
    d->accessKeyId = settings.accessKeyId.toUtf8();
    d->secretAccessKey = settings.secretAccessKey.toUtf8();
    d->connectTimeoutMs = settings.connectTimeoutMs;
    d->stallTimeoutMs = settings.stallTimeoutMs;
    d->requestTimeoutMs = settings.requestTimeoutMs;
    d->downloadTimeoutMs = settings.downloadTimeoutMs;
    d->maxListingBytes = settings.maxListingBytes;
    d->maxImageBytes = settings.maxImageBytes;

    if (settings.endpoint.isEmpty()) {
        d->tls = true;
        d->port = 443;
        d->host = QStringLiteral("s3.%1.amazonaws.com").arg(settings.region).toUtf8();
    } else {
        const QUrl url(settings.endpoint, QUrl::StrictMode);
        d->tls = url.scheme().toLower() == QLatin1String("https");
        d->port = static_cast<quint16>(url.port(d->tls ? 443 : 80));
        d->host = url.host(QUrl::FullyEncoded).toUtf8();
        d->pathStyle = true;
    }
    d->caFile = settings.caFile;
    return std::shared_ptr<CrtS3Client>(new CrtS3Client(std::move(d)));
}

StoreResult<ListPage> CrtS3Client::listObjects(
    const QString &bucket, const QString &prefix, const QString &continuationToken)
{
    QByteArray path = d->pathStyle ? '/' + s3UriEncode(bucket.toUtf8(), false) : QByteArray("/");
    // URL-encoded keys: a key with a control character cannot be written in XML 1.0 at all.
    path += "?encoding-type=url&list-type=2&prefix=" + s3UriEncode(prefix.toUtf8(), false);
    if (!continuationToken.isEmpty())
        path += "&continuation-token=" + s3UriEncode(continuationToken.toUtf8(), false);
    auto response = d->perform(bucket, { "GET", path, d->maxListingBytes, d->requestTimeoutMs });
    if (!response.ok())
        return StoreResult<ListPage>::failure(response.error);
    QString why;
    auto page = parseListObjectsV2(response.value->body, &why);
    if (!page)
        return StoreResult<ListPage>::failure({ why, response.value->status, StoreErrorKind::Server });
    return StoreResult<ListPage>::success(std::move(*page));
}

StoreResult<HeadResult> CrtS3Client::headObject(const QString &bucket, const QString &key)
{
    auto response
        = d->perform(bucket, { "HEAD", d->pathFor(bucket, key), kMaxHeadBody, d->requestTimeoutMs });
    if (!response.ok())
        return StoreResult<HeadResult>::failure(response.error);
    HeadResult head;
    static constexpr QLatin1String metaPrefix("x-amz-meta-");
    for (const auto &[name, value] : response.value->headers) {
        const QString n = QString::fromLatin1(name).toLower();
        if (n.startsWith(metaPrefix) && n.size() > metaPrefix.size())
            head.metadata.insert(n.mid(metaPrefix.size()), QString::fromUtf8(value));
    }
    return StoreResult<HeadResult>::success(std::move(head));
}

StoreResult<GetResult> CrtS3Client::getObject(
    const QString &bucket, const QString &key, const TransferProgress &progress)
{
    auto response = d->perform(
        bucket, { "GET", d->pathFor(bucket, key), d->maxImageBytes, d->downloadTimeoutMs, true, &progress });
    if (!response.ok())
        return StoreResult<GetResult>::failure(response.error);
    GetResult get;
    get.bodyMd5 = response.value->bodyMd5;
    const QByteArray length = response.value->header("content-length");
    if (!length.isEmpty()) {
        bool ok = false;
        const qint64 n = length.trimmed().toLongLong(&ok);
        get.contentLength = ok ? std::optional<qint64>(n) : std::optional<qint64>(-1);
    }
    get.etag = QString::fromLatin1(response.value->header("etag"));
    get.body = std::move(response.value->body);
    get.hasBody = true;
    return StoreResult<GetResult>::success(std::move(get));
}
