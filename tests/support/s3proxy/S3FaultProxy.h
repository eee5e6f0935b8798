#pragma once

// A loopback TCP proxy for HTTP/1.1 in front of a test S3 server, which can fail, cut, delay
// or stall the Nth request it sees and records every request line. Requests are counted across
// all connections from 1, in arrival order; a client retry counts as a new request.
//
//   S3FaultProxy proxy("127.0.0.1", server.port());
//   proxy.start();
//   proxy.inject(3, S3FaultProxy::Fault::status(500));   // third request answered 500
//   settings.endpoint = proxy.endpoint();
//
// Requests are expected to carry no body (GET/HEAD), as the catalog's do. Runs on a thread of
// its own; every member is thread-safe.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>

namespace corvellian::test {

class S3FaultProxy {
public:
    struct Fault {
        enum class Kind {
            Status, // answer with `status` and an S3 error body; the request never reaches the server
            CloseOnArrival, // close the connection when the request arrives, without an answer
            CutResponse, // forward, then close after `bytes` bytes of the answer
            Delay, // forward after `ms` milliseconds
            Stall, // never forward and never answer; the connection stays open
            Answer, // answer with `response` (status line, headers, body) instead of the server
            Endless, // answer with `response` as the head, then body bytes as fast as they are taken
            EndlessChunked, // the same with chunked framing (`response` must say so)
            Drip, // answer with `response` as the head, then one body byte every `ms`
        };
        Kind kind = Kind::Status;
        int status = 500;
        qint64 bytes = 0;
        int ms = 0;
        QByteArray response;

        static Fault withStatus(int status) { return { Kind::Status, status, 0, 0, {} }; }
        static Fault closeOnArrival() { return { Kind::CloseOnArrival, 0, 0, 0, {} }; }
        static Fault cutResponse(qint64 afterBytes) { return { Kind::CutResponse, 0, afterBytes, 0, {} }; }
        static Fault delay(int ms) { return { Kind::Delay, 0, 0, ms, {} }; }
        static Fault stall() { return { Kind::Stall, 0, 0, 0, {} }; }
        static Fault answer(QByteArray response) { return { Kind::Answer, 0, 0, 0, std::move(response) }; }
        // "HTTP/1.1 200 OK" claiming `claimedLength` bytes, then bytes without end.
        static Fault endless(qint64 claimedLength);
        static Fault endlessChunked();
        static Fault drip(qint64 claimedLength, int everyMs);
    };

    S3FaultProxy(QString upstreamHost, quint16 upstreamPort);
    ~S3FaultProxy(); // stops and closes every connection
    S3FaultProxy(const S3FaultProxy &) = delete;
    S3FaultProxy &operator=(const S3FaultProxy &) = delete;

    // Listens on 127.0.0.1 at a free port. False with errorString() on failure.
    bool start();
    QString errorString() const;
    quint16 port() const;
    QString endpoint() const; // "http://127.0.0.1:PORT"

    // The fault for request number n (1-based); replaces an earlier one for n.
    void inject(int n, Fault fault);
    // The fault for every request whose "METHOD /path?query" is `request`, whenever it comes:
    // for requests sent concurrently, whose numbers depend on timing. Checked before numbers.
    void injectFor(const QString &request, Fault fault);
    // The same fault for every request from n on.
    void injectFrom(int n, Fault fault);
    void clearFaults();

    // "METHOD /path?query" of each request seen, in order, faulted ones included.
    QStringList requests() const;
    // The full request heads (request line and headers), in the same order.
    QList<QByteArray> requestHeads() const;
    int requestCount() const;
    int connectionCount() const; // client connections accepted so far
    int openConnectionCount() const; // client connections not yet closed by either side
    // Waits until openConnectionCount() is `count`; false when `bound` passed first.
    bool waitForOpenConnections(int count, std::chrono::milliseconds bound) const;
    // On: when the server closes a connection on which nothing is asked or owed (its idle
    // timeout), the client's side stays open and its next request goes over a new server
    // connection. Only the client can then end an idle connection. Off by default.
    void holdIdleConnections(bool hold);
    // Body bytes that Endless and Drip faults got into the client's socket so far.
    qint64 generatedBytes() const;
    void clearRecords(); // forget requests; numbering restarts at 1

    // Closes every open connection at once, as a server restart would.
    void dropConnections();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace corvellian::test
