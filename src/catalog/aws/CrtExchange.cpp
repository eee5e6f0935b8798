#include "CrtExchange.h"

#include "ListingXml.h"

#include <QCryptographicHash>
#include <atomic>
#include <aws/auth/credentials.h>
#include <aws/auth/signable.h>
#include <aws/auth/signing.h>
#include <aws/auth/signing_config.h>
#include <aws/auth/signing_result.h>
#include <aws/common/date_time.h>
#include <aws/common/error.h>
#include <aws/http/connection.h>
#include <aws/http/connection_manager.h>
#include <aws/http/request_response.h>
#include <aws/io/socket.h>
#include <aws/io/stream.h>

namespace crt {

QByteArray headerValue(const HeaderList &headers, const char *name)
{
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

// Everything the event loop's callbacks write and the caller reads. Held by shared_ptr from both
// sides so neither can outlive the other; guarded by the pool's mutex.
struct Exchange::State {
    std::shared_ptr<Pool> pool;
    std::condition_variable cv; // signing, answer progress

    // Written by the event loop and read by the caller: atomic as well as under the pool's lock,
    // so the hand-over does not depend on seeing the CRT's own synchronisation.
    std::atomic<bool> acquired { false };
    std::atomic<bool> abandoned { false }; // the caller gave up waiting for a connection
    aws_http_connection *connection = nullptr;
    int acquireError = 0;

    bool signedDone = false;
    int signError = 0;
    aws_http_message *request = nullptr;
    // A request body: the message does not own its stream, and the stream reads these bytes.
    QByteArray requestBody;
    QByteArray bodySha256; // hex, what the signature says of the body
    aws_input_stream *bodyStream = nullptr;

    // Set before the request starts, read-only afterwards.
    bool isHead = false;
    qint64 maxBody = 0;
    bool wakeOnData = false;

    int status = 0;
    qint64 contentLength = -1;
    HeaderList headers;
    qint64 headerBytes = 0;
    qint64 bodyBytes = 0;
    // The answer went over a bound and was cut off by returning an error from a callback, which
    // makes the CRT close the connection at once.
    bool tooLarge = false;
    bool headersTooLarge = false;
    // Body chunks not yet taken by the waiting caller, which writes (and hashes) them on its own
    // thread while the event loop goes on receiving.
    QList<QByteArray> pending;
    qint64 pendingBytes = 0;
    quint64 progress = 0;
    bool complete = false;
    int completeError = 0;

    // Set while a Flight waits for this answer; dropped at completion (it holds the state too).
    std::shared_ptr<Flight> flight;

    // Caller's side only.
    QByteArray body;
    qint64 taken = 0;
    bool sinkBegun = false;
    bool sinkFailed = false;

    ~State()
    {
        if (request)
            aws_http_message_release(request);
        if (bodyStream)
            aws_input_stream_release(bodyStream);
    }
};

namespace {

using State = Exchange::State;

// Response headers of a sane S3 answer (metadata included: 2 KiB) are far below this.
constexpr qint64 kMaxHeaderBytes = 64 * 1024;
// Body bytes that make the waiting caller take what has arrived.
constexpr qint64 kWakeBytes = 256 * 1024;

void onAcquired(aws_http_connection *connection, int errorCode, void *user)
{
    HANDOFF_ACQUIRE(user);
    std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State> *>(user));
    State &x = **holder;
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
    auto *x = static_cast<State *>(user);
    int err = errorCode;
    if (!err && aws_apply_signing_result_to_http_request(x->request, runtime().alloc, result))
        err = aws_last_error();
    {
        std::lock_guard lock(x->pool->mutex);
        x->signedDone = true;
        x->signError = err;
    }
    x->cv.notify_all();
}

// Every stream callback gets the state through here.
State &stateOf(void *user)
{
    HANDOFF_ACQUIRE(user);
    return **static_cast<std::shared_ptr<State> *>(user);
}

int onHeaders(
    aws_http_stream *, aws_http_header_block block, const aws_http_header *array, size_t count, void *user)
{
    State &x = stateOf(user);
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
    State &x = stateOf(user);
    if (block != AWS_HTTP_HEADER_BLOCK_MAIN)
        return AWS_OP_SUCCESS;
    int status = 0;
    aws_http_stream_get_incoming_response_status(stream, &status);
    bool wake = false;
    {
        std::lock_guard lock(x.pool->mutex);
        x.status = status;
        ++x.progress;
        const QByteArray length = headerValue(x.headers, "content-length");
        if (!length.isEmpty())
            x.contentLength = length.trimmed().toLongLong();
        // A HEAD's Content-Length is the object's size, not a body that follows.
        if (!x.isHead && x.contentLength > x.maxBody) {
            x.tooLarge = true;
            return aws_raise_error(AWS_ERROR_HTTP_CALLBACK_FAILURE);
        }
        wake = x.wakeOnData;
    }
    if (wake)
        x.cv.notify_all();
    return AWS_OP_SUCCESS;
}

int onBody(aws_http_stream *, const aws_byte_cursor *data, void *user)
{
    State &x = stateOf(user);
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
        x.pendingBytes += static_cast<qint64>(data->len);
        ++x.progress;
        // The caller is woken for a batch, not for every socket read: a 20 MB image would
        // otherwise cost over a thousand wake-ups and writes.
        wake = x.wakeOnData && x.pendingBytes >= kWakeBytes;
    }
    if (wake)
        x.cv.notify_all();
    return AWS_OP_SUCCESS;
}

void onComplete(aws_http_stream *stream, int errorCode, void *user)
{
    State &x = stateOf(user);
    std::shared_ptr<Flight> flight;
    {
        std::lock_guard lock(x.pool->mutex);
        x.complete = true;
        x.completeError = errorCode;
        flight = std::move(x.flight);
    }
    x.cv.notify_all();
    if (flight)
        flight->completed(stream, errorCode);
    // The stream is destroyed (and the state may be freed) wherever the CRT's uninstrumented
    // reference count drops to zero, after this returns.
    HANDOFF_RELEASE(user);
}

void onStreamDestroyed(void *user)
{
    HANDOFF_ACQUIRE(user);
    delete static_cast<std::shared_ptr<State> *>(user);
}

StoreError failure(QString text, int status = 0, StoreErrorKind kind = StoreErrorKind::Network)
{
    return StoreError { std::move(text), status, kind };
}

// The request as the signer and the connection take it; nullptr when it cannot be made.
aws_http_message *newMessage(const Request &request)
{
    aws_http_message *message = aws_http_message_new_request(runtime().alloc);
    if (!message)
        return nullptr;
    aws_http_message_set_request_method(message, aws_byte_cursor_from_c_str(request.method));
    aws_http_message_set_request_path(message, cursor(request.path));
    // The signer signs what is there: every header must be in place first.
    auto add = [&](const QByteArray &name, const QByteArray &value) {
        aws_http_header header {};
        header.name = cursor(name);
        header.value = cursor(value);
        aws_http_message_add_header(message, header);
    };
    add(QByteArrayLiteral("Host"), request.host);
    add(QByteArrayLiteral("User-Agent"), QByteArrayLiteral("corvellian-updater"));
    for (const auto &[name, value] : request.headers)
        add(name, value);
    return message;
}

// Gives `message` the body of `request` with its length, so that it goes out in one piece.
bool attachBody(State &x, const Request &request)
{
    if (request.body.isNull())
        return true;
    x.requestBody = request.body;
    x.bodySha256 = QCryptographicHash::hash(x.requestBody, QCryptographicHash::Sha256).toHex();
    aws_byte_cursor data = cursor(x.requestBody);
    x.bodyStream = aws_input_stream_new_from_cursor(runtime().alloc, &data);
    if (!x.bodyStream)
        return false;
    const QByteArray length = QByteArray::number(x.requestBody.size());
    aws_http_header header {};
    header.name = aws_byte_cursor_from_c_str("Content-Length");
    header.value = cursor(length);
    if (aws_http_message_add_header(x.request, header))
        return false;
    aws_http_message_set_body_stream(x.request, x.bodyStream);
    return true;
}

// SigV4 for S3 over the headers; `region` and `bodySha256` must outlive the signing. An empty
// `bodySha256` signs an empty body.
aws_signing_config_aws signingConfig(
    aws_credentials *credentials, const QByteArray &region, const QByteArray &bodySha256 = {})
{
    aws_signing_config_aws config {};
    config.config_type = AWS_SIGNING_CONFIG_AWS;
    config.algorithm = AWS_SIGNING_ALGORITHM_V4;
    config.signature_type = AWS_ST_HTTP_REQUEST_HEADERS;
    config.region = cursor(region);
    config.service = aws_byte_cursor_from_c_str("s3");
    aws_date_time_init_now(&config.date);
    // S3 signs the path as sent: our single encoding, no normalisation.
    config.flags.use_double_uri_encode = 0;
    config.flags.should_normalize_uri_path = 0;
    config.signed_body_header = AWS_SBHT_X_AMZ_CONTENT_SHA256;
    config.signed_body_value
        = bodySha256.isEmpty() ? g_aws_signed_body_value_empty_sha256 : cursor(bodySha256);
    config.credentials = credentials;
    return config;
}

StoreError signingFailure(int errorCode)
{
    return failure(
        QStringLiteral("cannot sign the request: ") + errorText(errorCode), 0, StoreErrorKind::Configuration);
}

StoreError connectTimeout(const Endpoint &endpoint)
{
    return failure(QStringLiteral("timed out connecting to %1:%2")
                       .arg(QString::fromUtf8(endpoint.host))
                       .arg(endpoint.port),
        0, StoreErrorKind::Timeout);
}

StoreError tlsFailure(const Endpoint &endpoint, int errorCode)
{
    return failure(QStringLiteral("TLS negotiation with %1 failed: %2")
                       .arg(QString::fromUtf8(endpoint.host), errorText(errorCode)));
}

StoreError lateAnswer(const Endpoint &endpoint, const Request &request, int status)
{
    StoreError e = failure(QStringLiteral("request timed out: no complete answer from %1 within %2 ms")
                               .arg(QString::fromUtf8(endpoint.host))
                               .arg(request.timeoutMs),
        status, StoreErrorKind::Timeout);
    // The answer was coming, only too slowly: not the "no connection" the other timers mean.
    e.detail = StoreErrorDetail::Deadline;
    e.timeoutMs = request.timeoutMs;
    return e;
}

StoreError stalledAnswer(const Endpoint &endpoint, const Request &request, int status)
{
    return failure(QStringLiteral("request timed out: no data from %1 for %2 ms")
                       .arg(QString::fromUtf8(endpoint.host))
                       .arg(request.stallTimeoutMs),
        status, StoreErrorKind::Timeout);
}

StoreError acquireFailure(int errorCode)
{
    return failure(errorText(errorCode), 0,
        errorCode == AWS_IO_SOCKET_TIMEOUT ? StoreErrorKind::Timeout : StoreErrorKind::Network);
}

// How long a connection may take: the connect and handshake timeouts plus slack for name
// lookup. In 64 bits: a clamped setting cannot overflow here, nor can one made in code.
Clock::time_point connectBound(const Endpoint &endpoint, const Request &request, Clock::time_point from)
{
    return std::min(request.deadline,
        from + std::chrono::milliseconds(qint64(endpoint.connectTimeoutMs) * (endpoint.tls ? 2 : 1) + 2000));
}

// A completed answer's verdict: its bounds, the connection's error, then its status. `good`:
// the connection may be handed out again.
StoreResult<Response> verdict(
    State &x, QByteArray body, const Endpoint &endpoint, bool reused, bool *retryable, bool *good)
{
    *good = false;
    const QString host = QString::fromUtf8(endpoint.host);
    auto fail = [](StoreError e) { return StoreResult<Response>::failure(std::move(e)); };
    if (x.tooLarge) {
        StoreError e {
            QStringLiteral("answer from %1 larger than %2 bytes; stopped reading").arg(host).arg(x.maxBody),
            x.status, StoreErrorKind::TooLarge
        };
        e.sizeLimit = x.maxBody;
        return fail(e);
    }
    if (x.headersTooLarge)
        return fail(failure(
            QStringLiteral("answer from %1 has more than %2 bytes of headers").arg(host).arg(kMaxHeaderBytes),
            x.status, StoreErrorKind::Server));
    if (x.completeError) {
        *retryable = reused && x.status == 0;
        return fail(failure(errorText(x.completeError), x.status,
            x.completeError == AWS_IO_SOCKET_TIMEOUT ? StoreErrorKind::Timeout : StoreErrorKind::Network));
    }
    *good = true;
    Response response { x.status, x.headers, std::move(body) };
    if (response.status < 200 || response.status > 299) {
        QString text = parseS3ErrorDescription(response.body);
        if (text.isEmpty())
            text = QStringLiteral("HTTP status %1").arg(response.status);
        const StoreErrorKind kind = (response.status == 401 || response.status == 403)
            ? StoreErrorKind::Denied
            : response.status == 404 ? StoreErrorKind::NotFound
                                     : StoreErrorKind::Server;
        StoreError e = failure(text, response.status, kind);
        e.s3Code = parseS3ErrorCode(response.body);
        return fail(e);
    }
    return StoreResult<Response>::success(std::move(response));
}

} // namespace

Exchange::Exchange(std::shared_ptr<Pool> pool, Endpoint endpoint)
    : m_pool(std::move(pool))
    , m_endpoint(std::move(endpoint))
    , m_x(std::make_shared<State>())
{
    m_x->pool = m_pool;
}

Exchange::~Exchange()
{
    releaseConnection();
}

void Exchange::releaseConnection()
{
    if (!m_connection)
        return;
    if (!m_connectionGood) {
        aws_http_connection_close(m_connection);
        // Its address may come back as a new connection, which must not count as a reused one.
        std::lock_guard lock(m_pool->mutex);
        m_pool->handedOut.erase(m_connection);
    }
    aws_http_connection_manager_release_connection(m_pool->manager, m_connection);
    m_connection = nullptr;
}

StoreResult<Response> Exchange::run(
    const Request &request, aws_credentials *credentials, const QByteArray &region, bool *retryable)
{
    *retryable = false;
    bool reused = false;
    if (auto e = prepare(request))
        return StoreResult<Response>::failure(*e);
    if (credentials) {
        if (auto e = sign(credentials, region))
            return StoreResult<Response>::failure(*e);
    }
    if (auto e = acquire(request, &reused))
        return StoreResult<Response>::failure(*e);
    if (auto e = stream(request, reused, retryable))
        return StoreResult<Response>::failure(*e);
    return finish(request, reused, retryable);
}

std::optional<StoreError> Exchange::prepare(const Request &request)
{
    State &x = *m_x;
    x.isHead = qstrcmp(request.method, "HEAD") == 0;
    x.maxBody = request.maxBody;
    x.wakeOnData = request.sink || (request.progress && *request.progress);
    x.request = newMessage(request);
    if (!x.request || !attachBody(x, request))
        return failure(errorText(aws_last_error()), 0, StoreErrorKind::Configuration);
    return std::nullopt;
}

std::optional<StoreError> Exchange::sign(aws_credentials *credentials, const QByteArray &region)
{
    State &x = *m_x;
    Runtime &rt = runtime();
    aws_signing_config_aws config = signingConfig(credentials, region, x.bodySha256);
    aws_signable *signable = aws_signable_new_http_request(rt.alloc, x.request);
    if (!signable)
        return signingFailure(aws_last_error());
    HANDOFF_RELEASE(m_x.get());
    if (aws_sign_request_aws(
            rt.alloc, signable, reinterpret_cast<aws_signing_config_base *>(&config), onSigned, m_x.get())) {
        const int err = aws_last_error();
        aws_signable_destroy(signable);
        return signingFailure(err);
    }
    std::unique_lock lock(m_pool->mutex);
    x.cv.wait(lock, [&] { return x.signedDone; });
    lock.unlock();
    aws_signable_destroy(signable);
    if (x.signError)
        return signingFailure(x.signError);
    return std::nullopt;
}

std::optional<StoreError> Exchange::acquire(const Request &request, bool *reused)
{
    State &x = *m_x;
    Pool &p = *m_pool;
    quint64 tlsFailuresBefore = 0;
    {
        std::lock_guard lock(p.mutex);
        tlsFailuresBefore = p.tlsFailures;
    }
    auto *acquireUser = new std::shared_ptr<State>(m_x);
    HANDOFF_RELEASE(acquireUser);
    HANDOFF_RELEASE(m_pool.get()); // a new connection's TLS callback
    aws_http_connection_manager_acquire_connection(p.manager, onAcquired, acquireUser);

    // A stop wakes the wait. Declared before the lock, so it goes after it: a stop under way
    // needs the lock to finish.
    std::stop_callback wake(request.stop, [&p] {
        std::lock_guard lock(p.mutex);
        p.cv.notify_all();
    });
    std::unique_lock lock(p.mutex);
    const auto bound = connectBound(m_endpoint, request, Clock::now());
    p.cv.wait_until(lock, std::min(bound, request.cancelAt), [&] {
        return x.acquired.load(std::memory_order_acquire) || p.tlsFailures != tlsFailuresBefore
            || request.stop.stop_requested();
    });
    if (!x.acquired.load(std::memory_order_acquire)) {
        x.abandoned.store(true, std::memory_order_release);
        m_cancelled = request.stop.stop_requested()
            || (request.cancelAt <= bound && Clock::now() >= request.cancelAt);
        if (m_cancelled)
            return failure(QStringLiteral("request cancelled"));
        if (p.tlsFailures != tlsFailuresBefore)
            return tlsFailure(m_endpoint, p.lastTlsError);
        return connectTimeout(m_endpoint);
    }
    if (!x.connection)
        return acquireFailure(x.acquireError);
    *reused = !p.handedOut.insert(x.connection).second;
    m_connection = x.connection;
    return std::nullopt;
}

std::optional<StoreError> Exchange::stream(const Request &request, bool reused, bool *retryable)
{
    aws_http_stream *stream = nullptr;
    if (auto e = open(reused, retryable, &stream))
        return e;
    follow(request);
    aws_http_stream_release(stream);
    return std::nullopt;
}

std::optional<StoreError> Exchange::open(bool reused, bool *retryable, aws_http_stream **opened)
{
    aws_http_make_request_options options {};
    options.self_size = sizeof(options);
    options.request = m_x->request;
    auto *streamUser = new std::shared_ptr<State>(m_x);
    options.user_data = streamUser;
    options.on_response_headers = onHeaders;
    options.on_response_header_block_done = onHeaderBlockDone;
    options.on_response_body = onBody;
    options.on_complete = onComplete;
    options.on_destroy = onStreamDestroyed;
    HANDOFF_RELEASE(streamUser);
    aws_http_stream *stream = aws_http_connection_make_request(m_connection, &options);
    if (!stream) {
        const int err = aws_last_error();
        delete streamUser;
        *retryable = reused; // typically a connection the server has already closed
        return failure(errorText(err));
    }
    if (aws_http_stream_activate(stream)) {
        const int err = aws_last_error();
        aws_http_stream_release(stream);
        *retryable = reused;
        return failure(errorText(err));
    }
    *opened = stream;
    return std::nullopt;
}

void Exchange::follow(const Request &request)
{
    State &x = *m_x;
    Pool &p = *m_pool;
    // Declared before the lock, so it goes after it (see acquire).
    std::stop_callback wake(request.stop, [&p, &x] {
        std::lock_guard lock(p.mutex);
        x.cv.notify_all();
    });
    std::unique_lock lock(p.mutex);
    quint64 seen = x.progress;
    auto lastMove = Clock::now();
    const auto stall = std::chrono::milliseconds(request.stallTimeoutMs);
    while (!x.complete) {
        const auto stallAt = lastMove + stall;
        const bool moved = x.cv.wait_until(lock, std::min({ request.deadline, stallAt, request.cancelAt }),
            [&] { return x.complete || x.progress != seen || request.stop.stop_requested(); });
        if (x.complete)
            break;
        const auto now = Clock::now();
        if (now >= request.cancelAt || request.stop.stop_requested()) {
            m_cancelled = true;
        } else if (moved && now < request.deadline) {
            seen = x.progress;
            lastMove = now;
            if (x.wakeOnData)
                takeArrived(request, lock);
            if (!x.sinkFailed)
                continue;
        }
        // Nothing for a whole stall period, a store that drips bytes past the deadline, or
        // an answer nobody wants any more: give up on this connection.
        if (!m_cancelled && !x.sinkFailed)
            (now >= request.deadline ? m_late : m_stalled) = true;
        cutOff(lock);
        break;
    }
    takeArrived(request, lock);
}

void Exchange::takeArrived(const Request &request, std::unique_lock<std::mutex> &lock)
{
    State &x = *m_x;
    const qint64 total = x.contentLength;
    const int status = x.status;
    const bool success = status >= 200 && status <= 299;
    const bool toSink = request.sink && success;
    const bool begin = toSink && !x.sinkBegun && !x.sinkFailed;
    const HeaderList headers = begin ? x.headers : HeaderList {};
    QList<QByteArray> chunks;
    chunks.swap(x.pending);
    const qint64 bytes = std::exchange(x.pendingBytes, 0);
    if (!begin && chunks.isEmpty())
        return;
    // The sink writes and hashes without the lock, while the event loop goes on receiving.
    lock.unlock();
    if (begin) {
        x.sinkBegun = true;
        x.sinkFailed = !request.sink->begin(status, headers);
    }
    x.taken += bytes;
    if (!toSink) {
        for (const QByteArray &chunk : chunks)
            x.body.append(chunk);
    } else if (!x.sinkFailed && !chunks.isEmpty()) {
        // One write for the batch.
        QByteArray batch;
        if (chunks.size() > 1) {
            batch.reserve(static_cast<qsizetype>(bytes));
            for (const QByteArray &chunk : chunks)
                batch.append(chunk);
        }
        const QByteArray &out = chunks.size() > 1 ? batch : chunks.first();
        x.sinkFailed = !request.sink->write(out.constData(), out.size());
    }
    if (request.progress && *request.progress && success && !chunks.isEmpty())
        (*request.progress)(x.taken, total);
    lock.lock();
}

void Exchange::cutOff(std::unique_lock<std::mutex> &lock)
{
    lock.unlock();
    aws_http_connection_close(m_connection);
    lock.lock();
    // Closing completes the stream on the event loop; its callbacks still write the state.
    m_x->cv.wait_for(lock, std::chrono::seconds(5), [this] { return m_x->complete; });
}

StoreResult<Response> Exchange::finish(const Request &request, bool reused, bool *retryable)
{
    State &x = *m_x;
    std::unique_lock lock(m_pool->mutex);
    auto fail = [](StoreError e) { return StoreResult<Response>::failure(std::move(e)); };
    if (m_cancelled && !x.sinkFailed)
        return fail(failure(QStringLiteral("request cancelled"), x.status));
    if (m_late)
        return fail(lateAnswer(m_endpoint, request, x.status));
    if (m_stalled)
        return fail(stalledAnswer(m_endpoint, request, x.status));
    if (x.sinkFailed && !x.tooLarge && !x.headersTooLarge) {
        // The sink knows what went wrong; the caller asks it.
        return fail(failure(QStringLiteral("the download was stopped"), x.status, StoreErrorKind::LocalDisk));
    }
    bool good = false;
    auto result = verdict(x, std::move(x.body), m_endpoint, reused, retryable, &good);
    lock.unlock();
    m_connectionGood = good;
    if (good)
        releaseConnection();
    return result;
}

namespace {

std::shared_ptr<Flight> &flightOf(void *user)
{
    HANDOFF_ACQUIRE(user);
    return *static_cast<std::shared_ptr<Flight> *>(user);
}

void onFlightSigned(aws_signing_result *result, int errorCode, void *user)
{
    std::unique_ptr<std::shared_ptr<Flight>> holder(&flightOf(user));
    int err = errorCode;
    if (!err && aws_apply_signing_result_to_http_request((*holder)->message(), runtime().alloc, result))
        err = aws_last_error();
    (*holder)->signedWith(err);
}

void onFlightAcquired(aws_http_connection *connection, int errorCode, void *user)
{
    std::unique_ptr<std::shared_ptr<Flight>> holder(&flightOf(user));
    (*holder)->acquired(connection, errorCode);
}

} // namespace

Flight::Flight(std::shared_ptr<Pool> pool, Endpoint endpoint, Request request, Done done)
    : m_pool(std::move(pool))
    , m_endpoint(std::move(endpoint))
    , m_request(std::move(request))
    , m_done(std::move(done))
    , m_x(std::make_shared<State>())
{
    m_x->pool = m_pool;
}

Flight::~Flight()
{
    if (m_signable)
        aws_signable_destroy(m_signable);
    if (m_credentials)
        aws_credentials_release(m_credentials);
}

std::shared_ptr<Flight> Flight::start(std::shared_ptr<Pool> pool, Endpoint endpoint, Request request,
    aws_credentials *credentials, const QByteArray &region, Done done)
{
    std::shared_ptr<Flight> f(
        new Flight(std::move(pool), std::move(endpoint), std::move(request), std::move(done)));
    State &x = *f->m_x;
    x.isHead = qstrcmp(f->m_request.method, "HEAD") == 0;
    x.maxBody = f->m_request.maxBody;
    x.request = newMessage(f->m_request);
    f->m_message = x.request;
    if (!x.request) {
        f->end(failure(errorText(aws_last_error()), 0, StoreErrorKind::Configuration), false);
        return f;
    }
    if (!credentials) {
        f->acquire();
        return f;
    }
    Runtime &rt = runtime();
    f->m_credentials = credentials;
    aws_credentials_acquire(credentials);
    f->m_region = region;
    f->m_signable = aws_signable_new_http_request(rt.alloc, x.request);
    if (!f->m_signable) {
        f->end(signingFailure(aws_last_error()), false);
        return f;
    }
    aws_signing_config_aws config = signingConfig(credentials, f->m_region);
    auto *user = new std::shared_ptr<Flight>(f);
    HANDOFF_RELEASE(user);
    if (aws_sign_request_aws(rt.alloc, f->m_signable, reinterpret_cast<aws_signing_config_base *>(&config),
            onFlightSigned, user)) {
        const int err = aws_last_error();
        delete user;
        f->end(signingFailure(err), false);
    }
    return f;
}

void Flight::signedWith(int errorCode)
{
    if (errorCode) {
        end(signingFailure(errorCode), false);
        return;
    }
    if (!finished())
        acquire();
}

void Flight::acquire()
{
    {
        std::lock_guard lock(m_pool->mutex);
        if (m_finished)
            return;
        m_phase = Phase::Acquiring;
        m_phaseStart = Clock::now();
        m_tlsFailuresBefore = m_pool->tlsFailures;
    }
    auto *user = new std::shared_ptr<Flight>(shared_from_this());
    HANDOFF_RELEASE(user);
    HANDOFF_RELEASE(m_pool.get()); // a new connection's TLS callback
    aws_http_connection_manager_acquire_connection(m_pool->manager, onFlightAcquired, user);
}

void Flight::acquired(aws_http_connection *connection, int errorCode)
{
    bool giveBack = false;
    {
        std::lock_guard lock(m_pool->mutex);
        if (m_finished) {
            giveBack = connection != nullptr; // unused: it goes back as it came
        } else if (connection) {
            m_connection = connection;
            m_reused = !m_pool->handedOut.insert(connection).second;
            m_phase = Phase::Streaming;
            m_lastMove = Clock::now();
            m_seenProgress = m_x->progress;
        }
    }
    if (giveBack) {
        aws_http_connection_manager_release_connection(m_pool->manager, connection);
        return;
    }
    if (!connection) {
        end(acquireFailure(errorCode ? errorCode : AWS_ERROR_UNKNOWN), false);
        return;
    }
    if (!finished())
        streamOn(connection);
}

void Flight::streamOn(aws_http_connection *connection)
{
    aws_http_make_request_options options {};
    options.self_size = sizeof(options);
    options.request = m_message;
    auto *streamUser = new std::shared_ptr<State>(m_x);
    options.user_data = streamUser;
    options.on_response_headers = onHeaders;
    options.on_response_header_block_done = onHeaderBlockDone;
    options.on_response_body = onBody;
    options.on_complete = onComplete;
    options.on_destroy = onStreamDestroyed;
    {
        std::lock_guard lock(m_pool->mutex);
        m_x->flight = shared_from_this();
        m_streamActive = true;
    }
    HANDOFF_RELEASE(streamUser);
    aws_http_stream *stream = aws_http_connection_make_request(connection, &options);
    int err = 0;
    if (!stream) {
        err = aws_last_error();
        delete streamUser;
    } else if (aws_http_stream_activate(stream)) {
        err = aws_last_error();
        aws_http_stream_release(stream); // no completion follows
    }
    if (!err)
        return;
    bool reused = false;
    {
        std::lock_guard lock(m_pool->mutex);
        m_x->flight.reset();
        m_streamActive = false;
        reused = m_reused;
    }
    // Typically a connection the server has already closed.
    end(failure(errorText(err)), reused);
    releaseConnection(false);
}

void Flight::completed(aws_http_stream *stream, int errorCode)
{
    Q_UNUSED(errorCode); // in the state
    bool deliver = false;
    bool leaveToCloser = false;
    bool good = false;
    bool retryable = false;
    StoreResult<Response> result;
    {
        std::lock_guard lock(m_pool->mutex);
        m_streamActive = false;
        deliver = !m_finished;
        m_finished = true;
        if (deliver) {
            QByteArray body;
            for (const QByteArray &chunk : std::exchange(m_x->pending, {}))
                body.append(chunk);
            result = verdict(*m_x, std::move(body), m_endpoint, m_reused, &retryable, &good);
        }
        leaveToCloser = m_closing;
        if (leaveToCloser)
            m_releaseAfterClose = true;
    }
    aws_http_stream_release(stream);
    if (!leaveToCloser)
        releaseConnection(good);
    // Delivered once; the callback goes with it, so nothing it holds (the caller's run) is kept
    // alive by this flight.
    if (deliver)
        std::exchange(m_done, {})(std::move(result), retryable);
}

void Flight::releaseConnection(bool good)
{
    aws_http_connection *connection = nullptr;
    {
        std::lock_guard lock(m_pool->mutex);
        connection = std::exchange(m_connection, nullptr);
        // Its address may come back as a new connection, which must not count as a reused one.
        if (connection && !good)
            m_pool->handedOut.erase(connection);
    }
    if (!connection)
        return;
    if (!good)
        aws_http_connection_close(connection);
    aws_http_connection_manager_release_connection(m_pool->manager, connection);
}

bool Flight::finished() const
{
    std::lock_guard lock(m_pool->mutex);
    return m_finished;
}

void Flight::end(StoreError error, bool retryable)
{
    aws_http_connection *toClose = nullptr;
    {
        std::lock_guard lock(m_pool->mutex);
        if (m_finished)
            return;
        m_finished = true;
        if (m_streamActive && m_connection) {
            toClose = m_connection;
            m_closing = true;
        }
    }
    if (toClose) {
        // The stream completes with an error on the event loop and gives the connection back,
        // unless that happened while we were closing it.
        aws_http_connection_close(toClose);
        bool release = false;
        {
            std::lock_guard lock(m_pool->mutex);
            m_closing = false;
            release = std::exchange(m_releaseAfterClose, false);
        }
        if (release)
            releaseConnection(false);
    }
    std::exchange(m_done, {})(StoreResult<Response>::failure(std::move(error)), retryable);
}

void Flight::cancel()
{
    end(failure(QStringLiteral("request cancelled")), false);
}

Clock::time_point Flight::nextDue() const
{
    std::lock_guard lock(m_pool->mutex);
    if (m_finished)
        return Clock::time_point::max();
    switch (m_phase) {
    case Phase::Signing:
        return m_request.deadline;
    case Phase::Acquiring:
        return connectBound(m_endpoint, m_request, m_phaseStart);
    case Phase::Streaming:
        return std::min(m_request.deadline, m_lastMove + std::chrono::milliseconds(m_request.stallTimeoutMs));
    }
    return m_request.deadline;
}

void Flight::expireIfDue(Clock::time_point now)
{
    std::optional<StoreError> why;
    {
        std::lock_guard lock(m_pool->mutex);
        if (m_finished)
            return;
        switch (m_phase) {
        case Phase::Signing:
            if (now >= m_request.deadline)
                why = lateAnswer(m_endpoint, m_request, 0);
            break;
        case Phase::Acquiring:
            if (m_pool->tlsFailures != m_tlsFailuresBefore)
                why = tlsFailure(m_endpoint, m_pool->lastTlsError);
            else if (now >= connectBound(m_endpoint, m_request, m_phaseStart))
                why = connectTimeout(m_endpoint);
            break;
        case Phase::Streaming:
            if (m_x->progress != m_seenProgress) {
                m_seenProgress = m_x->progress;
                m_lastMove = now;
            }
            if (now >= m_request.deadline)
                why = lateAnswer(m_endpoint, m_request, m_x->status);
            else if (now >= m_lastMove + std::chrono::milliseconds(m_request.stallTimeoutMs))
                why = stalledAnswer(m_endpoint, m_request, m_x->status);
            break;
        }
    }
    if (why)
        end(std::move(*why), false);
}

} // namespace crt
