#pragma once

// One request over a connection pool and its answer, in four steps: sign, acquire a connection,
// stream the answer under the stall timer, finish (bounds, errors, status). The client around it
// knows S3 (addressing, operations); this knows HTTP. Private to aws/.

#include "CrtRuntime.h"
#include "ObjectStore.h"

#include <QByteArray>
#include <QList>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

struct aws_credentials;
struct aws_http_message;
struct aws_http_stream;
struct aws_signable;

namespace crt {

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

QByteArray headerValue(const HeaderList &headers, const char *name);

struct Response {
    int status = 0;
    HeaderList headers;
    QByteArray body; // empty when a sink took a successful answer's body

    QByteArray header(const char *name) const { return headerValue(headers, name); }
};

// Takes a successful answer's body on the caller's thread as it arrives, so it is never held
// whole. Returning false ends the request; the sink keeps its own reason.
struct BodySink {
    std::function<bool(int status, const HeaderList &headers)> begin; // once, before any chunk
    std::function<bool(const char *data, qsizetype size)> write;
};

struct Request {
    const char *method = "GET";
    QByteArray host; // the Host header, port included when not the scheme's default
    QByteArray path; // encoded, query included
    HeaderList headers; // more headers, signed with the rest
    // A PUT's body, sent whole with its Content-Length and signed by its SHA-256. Exchange only.
    QByteArray body;
    qint64 maxBody = 0; // a longer body ends the request at once
    int stallTimeoutMs = 30000;
    int timeoutMs = 60000; // the whole request, for the message
    Clock::time_point deadline;
    const BodySink *sink = nullptr;
    const TransferProgress *progress = nullptr;
    // A stop gives the request up at once, as cancelled (a caller that no longer needs it).
    std::stop_token stop;
    // Past this the request is given up as cancelled, whatever its own deadline (a whole
    // listing's bound).
    Clock::time_point cancelAt = Clock::time_point::max();
};

struct Endpoint {
    QByteArray host; // connect to this
    quint16 port = 0;
    bool tls = false;
    int connectTimeoutMs = 10000;
};

class Exchange {
public:
    Exchange(std::shared_ptr<Pool> pool, Endpoint endpoint);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // One attempt. `retryable`: it failed on a reused connection before any answer came, as
    // when the server closed an idle connection just as it was taken.
    StoreResult<Response> run(
        const Request &request, aws_credentials *credentials, const QByteArray &region, bool *retryable);

    struct State;

private:
    std::optional<StoreError> prepare(const Request &request);
    std::optional<StoreError> sign(aws_credentials *credentials, const QByteArray &region);
    std::optional<StoreError> acquire(const Request &request, bool *reused);
    std::optional<StoreError> stream(const Request &request, bool reused, bool *retryable);
    // The steps of stream: the request goes out, the answer is followed under its timers, taken
    // (written and hashed by the sink) as it arrives, and cut off when it must be given up.
    std::optional<StoreError> open(bool reused, bool *retryable, aws_http_stream **opened);
    void follow(const Request &request);
    void takeArrived(const Request &request, std::unique_lock<std::mutex> &lock);
    void cutOff(std::unique_lock<std::mutex> &lock);
    StoreResult<Response> finish(const Request &request, bool reused, bool *retryable);
    void releaseConnection();

    std::shared_ptr<Pool> m_pool;
    Endpoint m_endpoint;
    std::shared_ptr<State> m_x;
    aws_http_connection *m_connection = nullptr;
    bool m_connectionGood = false; // a failed one goes back closed, so it is not handed out again
    bool m_stalled = false;
    bool m_late = false;
    bool m_cancelled = false;
};

// One request carried from signing to its answer by the event loop's own callbacks: no thread
// waits for it. Whoever starts flights watches their timers (nextDue, expireIfDue) and may cancel
// them.
// Bodies go whole into the answer (request.sink is not used), so this suits short answers.
class Flight : public std::enable_shared_from_this<Flight> {
public:
    // Runs once, with the answer or the failure and whether another attempt may help (as for
    // Exchange::run). Called on the event loop thread, or on the thread of start, cancel or
    // expireIfDue when the flight ends there; never with the pool's lock held.
    using Done = std::function<void(StoreResult<Response> result, bool retryable)>;

    static std::shared_ptr<Flight> start(std::shared_ptr<Pool> pool, Endpoint endpoint, Request request,
        aws_credentials *credentials, const QByteArray &region, Done done);
    ~Flight();
    Flight(const Flight &) = delete;
    Flight &operator=(const Flight &) = delete;

    // Ends it at once as "request cancelled"; a connection it holds is closed. No-op when done.
    void cancel();
    // Ends it with the matching timeout when its connect bound, stall timer or own deadline has
    // passed, or when a TLS handshake failed while it waited for a connection.
    void expireIfDue(Clock::time_point now);
    // When expireIfDue may next end it, as its timers stand (a stall timer moves on with data);
    // time_point::max() once it has ended.
    Clock::time_point nextDue() const;
    bool finished() const;

    enum class Phase { Signing, Acquiring, Streaming };

    // For the callbacks (CrtExchange.cpp).
    void signedWith(int errorCode);
    void acquired(aws_http_connection *connection, int errorCode);
    void completed(aws_http_stream *stream, int errorCode);
    aws_http_message *message() const { return m_message; }

private:
    Flight(std::shared_ptr<Pool> pool, Endpoint endpoint, Request request, Done done);
    void acquire();
    void streamOn(aws_http_connection *connection);
    // Ends it with `error` unless it ended already; an answer still streaming is cut off by
    // closing its connection, which the stream's completion then gives back.
    void end(StoreError error, bool retryable);
    void releaseConnection(bool good);

    std::shared_ptr<Pool> m_pool;
    Endpoint m_endpoint;
    Request m_request;
    QByteArray m_region;
    Done m_done;
    aws_credentials *m_credentials = nullptr;
    aws_http_message *m_message = nullptr;
    aws_signable *m_signable = nullptr;
    std::shared_ptr<Exchange::State> m_x; // the answer, as the stream callbacks fill it
    // Under the pool's lock from here on.
    Phase m_phase = Phase::Signing;
    bool m_finished = false;
    aws_http_connection *m_connection = nullptr;
    bool m_streamActive = false;
    // A close from outside is under way: the completion leaves the connection to it.
    bool m_closing = false;
    bool m_releaseAfterClose = false;
    bool m_reused = false;
    Clock::time_point m_phaseStart;
    Clock::time_point m_lastMove;
    quint64 m_seenProgress = 0;
    quint64 m_tlsFailuresBefore = 0;
};

} // namespace crt
