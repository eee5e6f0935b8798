#pragma once

// One request over a connection pool and its answer, in four steps: sign, acquire a connection,
// stream the answer under the stall timer, finish (bounds, errors, status). The client around it
// knows S3 (addressing, operations); this knows HTTP. Private to aws/.

#include "../ObjectStore.h"
#include "CrtRuntime.h"

#include <QByteArray>
#include <QList>
#include <functional>
#include <memory>

struct aws_credentials;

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
    qint64 maxBody = 0; // a longer body ends the request at once
    int stallTimeoutMs = 30000;
    int timeoutMs = 60000; // the whole request, for the message
    Clock::time_point deadline;
    const BodySink *sink = nullptr;
    const TransferProgress *progress = nullptr;
    // Asked now and then while waiting: true gives up (a batch that no longer needs the answer).
    std::function<bool()> cancelled;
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

} // namespace crt
