/*
 * Relays HTTP/1.1 traffic between loopback clients and one upstream server, answering, cutting,
 * delaying or stalling chosen requests by number. One background thread owns the client and
 * upstream sockets and runs a poll loop: bytes from a client are split into request heads, each
 * head is recorded and matched with a fault, and answers flow back through per-connection buffers.
 * Callers on other threads leave faults and flags under a mutex and write to a pipe when the loop
 * should react at once. The port and endpoint are known once start() has succeeded.
 */
#include "S3FaultProxy.h"

#include <QMap>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvellian::test {

namespace {

using Clock = std::chrono::steady_clock;

// One thread serves the whole proxy, so a blocking send or recv on a slow socket would hold up the
// other connections too. The flags already set on fd are kept.
void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// For HEAD the Content-Length still gives the size of the body, but the body is left out: a client
// expects none there and would read the bytes as the start of its next answer.
QByteArray cannedResponse(int status, bool head)
{
    const QByteArray code = status == 403 ? "AccessDenied"
                            : status == 404 ? "NoSuchKey"
                            : status == 503 ? "SlowDown"
                                            : "InternalError";
    const QByteArray body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code
                            + "</Code><Message>Injected by the test proxy</Message></Error>";
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
                     + "\r\nContent-Type: application/xml\r\nContent-Length: "
                     + QByteArray::number(body.size()) + "\r\n\r\n";
    if (!head)
        out += body;
    return out;
}

struct Delayed {
    Clock::time_point due;
    QByteArray head;
};

// One client socket paired with its own upstream socket, plus the bytes waiting in each direction.
// Touched by the loop thread alone, so it needs no lock.
struct Conn {
    int client = -1;
    int upstream = -1;
    QByteArray fromClient;
    QByteArray toUpstream;
    QByteArray toClient;
    std::deque<Delayed> delayed; // requests held back, in order
    bool stalled = false;
    // -1 means no cut; from 0 up it is the number of answer bytes that may still pass to the
    // client.
    qint64 cutRemaining = -1;
    bool closeAfterFlush = false;
    // Set by closeConn(); the entry itself stays until the next pass of run(), because the current
    // pass may still hold pointers to it.
    bool dead = false;
};

} // namespace

struct S3FaultProxy::Private {
    QString upstreamHost;
    quint16 upstreamPort = 0;
    int listenFd = -1;
    // Read end first, write end second. A byte in it ends the loop's poll() early.
    int wakePipe[2] = {-1, -1};
    quint16 port = 0;
    QString error;
    std::thread thread;

    // Guards the fields from stop to connections, which callers and the loop thread share.
    mutable std::mutex mutex;
    bool stop = false;
    bool drop = false;
    QMap<int, Fault> faults;
    int faultFrom = 0;
    Fault fromFault;
    QStringList requests;
    QList<QByteArray> heads;
    int connections = 0;

    // A list because run() keeps pointers to its elements while accept() adds new ones; a vector
    // could move them.
    std::list<Conn> conns;

    // The byte carries no meaning, the flags under the mutex do. A failed write to a full pipe is
    // harmless, since the bytes already in it wake the loop.
    void wake() const
    {
        const char c = 'w';
        [[maybe_unused]] auto n = ::write(wakePipe[1], &c, 1);
    }

    // The caller must hold the mutex. An exact number wins over the range: with injectFrom(3, a)
    // and inject(5, b), requests 3 and 4 get a, 5 gets b and 6 gets a again. Matching does not use
    // a fault up.
    std::optional<Fault> faultFor(int n)
    {
        if (faults.contains(n))
            return faults.value(n);
        if (faultFrom > 0 && n >= faultFrom)
            return fromFault;
        return std::nullopt;
    }

    // Closes both sides together. Resetting the descriptors to -1 makes a second call harmless and
    // keeps a reused descriptor number from being closed by mistake.
    void closeConn(Conn &c)
    {
        if (c.client >= 0)
            ::close(c.client);
        if (c.upstream >= 0)
            ::close(c.upstream);
        c.client = c.upstream = -1;
        c.dead = true;
    }

    void accept()
    {
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            return;
        setNonBlocking(fd);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn c;
        c.client = fd;
        const int up = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(upstreamPort);
        ::inet_pton(AF_INET, upstreamHost.toLatin1().constData(), &addr.sin_addr);
        // Connects while the socket is still blocking, so the result is known here and no
        // half-open state has to be tracked in the loop.
        if (::connect(up, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            // The server is down: the client sees its connection closed.
            ::close(up);
            ::close(fd);
            std::lock_guard lock(mutex);
            ++connections;
            return;
        }
        setNonBlocking(up);
        ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c.upstream = up;
        conns.push_back(std::move(c));
        std::lock_guard lock(mutex);
        ++connections;
    }

    // Takes every complete head out of fromClient and leaves a partial one for the next read.
    // Whatever follows the blank line counts as the next head, which is why requests must carry no
    // body.
    void takeRequests(Conn &c)
    {
        for (;;) {
            const qsizetype end = c.fromClient.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            QByteArray head = c.fromClient.left(end + 4);
            c.fromClient.remove(0, end + 4);
            // Later heads on a stalled connection are discarded before they are recorded, so they
            // take no request number.
            if (c.stalled)
                continue;
            const QByteArray requestLine = head.left(head.indexOf("\r\n"));
            const QList<QByteArray> parts = requestLine.split(' ');
            const QByteArray method = parts.value(0);
            std::optional<Fault> fault;
            {
                // Recording and lookup share one lock, so the size after the append is this
                // request's 1-based number even if clearRecords() runs at the same time.
                std::lock_guard lock(mutex);
                requests.append(QString::fromLatin1(method + ' ' + parts.value(1)));
                heads.append(head);
                fault = faultFor(static_cast<int>(requests.size()));
            }
            if (!fault) {
                // A request without a fault must not overtake one held back earlier on the same
                // connection, as HTTP/1.1 answers come in request order. If request 1 is held for
                // 500 ms and request 2 arrives after 100 ms, request 2 is due at once but waits
                // behind request 1.
                if (!c.delayed.empty())
                    c.delayed.push_back({Clock::now(), head});
                else
                    c.toUpstream += head;
                continue;
            }
            switch (fault->kind) {
            case Fault::Kind::Status:
                c.toClient += cannedResponse(fault->status, method == "HEAD");
                break;
            case Fault::Kind::CloseOnArrival:
                closeConn(c);
                return;
            case Fault::Kind::CutResponse:
                // The count covers the raw answer, so the status line and headers use it up as
                // well as the body.
                c.cutRemaining = fault->bytes;
                c.toUpstream += head;
                break;
            case Fault::Kind::Delay:
                c.delayed.push_back({Clock::now() + std::chrono::milliseconds(fault->ms), head});
                break;
            case Fault::Kind::Stall:
                c.stalled = true;
                break;
            }
        }
    }

    // Sends as much as the socket takes. True also when bytes remain because the socket is full or
    // the call was interrupted; they stay in the buffer for a later pass. False means the
    // connection is broken. MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE
    // that would end the test process.
    static bool flush(int fd, QByteArray &buffer)
    {
        while (!buffer.isEmpty()) {
            const ssize_t n = ::send(fd, buffer.constData(), static_cast<size_t>(buffer.size()), MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            buffer.remove(0, n);
        }
        return true;
    }

    void run()
    {
        std::vector<pollfd> fds;
        std::vector<Conn *> owners;
        char buffer[65536];
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stop)
                    break;
                // The lock is held across the closes, so once dropConnections() sees the flag
                // cleared, the sockets are already closed.
                if (drop) {
                    drop = false;
                    for (Conn &c : conns)
                        closeConn(c);
                }
            }
            // Dead entries go here, before owners is rebuilt, when nothing in use points into the
            // list.
            conns.remove_if([](const Conn &c) { return c.dead; });

            const auto now = Clock::now();
            int timeoutMs = 200;
            for (Conn &c : conns) {
                // Looks at the front only, which keeps the order. The head is just moved to
                // toUpstream here; the pending bytes make the poll below ask for POLLOUT, and
                // flush() then sends them.
                while (!c.delayed.empty() && c.delayed.front().due <= now) {
                    c.toUpstream += c.delayed.front().head;
                    c.delayed.pop_front();
                }
                if (!c.delayed.empty()) {
                    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          c.delayed.front().due - now)
                                          .count();
                    // Sleeps no longer than the nearest due time: 40 ms left gives 40, 350 ms left
                    // keeps 200. A rest under 1 ms is truncated to 0 and raised to 1, so the loop
                    // does not spin.
                    timeoutMs = std::min<int>(timeoutMs, static_cast<int>(std::max<long long>(wait, 1)));
                }
            }

            fds.clear();
            owners.clear();
            // Fixed layout: the listener at 0, the wake pipe at 1, then client and upstream for
            // each connection. owners runs parallel to fds.
            fds.push_back({listenFd, POLLIN, 0});
            owners.push_back(nullptr);
            fds.push_back({wakePipe[0], POLLIN, 0});
            owners.push_back(nullptr);
            for (Conn &c : conns) {
                // POLLOUT is asked for only with bytes waiting; an idle socket is nearly always
                // writable and would make poll() return at once each time.
                fds.push_back({c.client, static_cast<short>(POLLIN | (c.toClient.isEmpty() ? 0 : POLLOUT)), 0});
                owners.push_back(&c);
                fds.push_back({c.upstream, static_cast<short>(POLLIN | (c.toUpstream.isEmpty() ? 0 : POLLOUT)), 0});
                owners.push_back(&c);
            }
            if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR)
                break;
            // A connection accepted now joins the list but is not polled until the next pass.
            if (fds[0].revents & POLLIN)
                accept();
            if (fds[1].revents & POLLIN) {
                char drain[64];
                [[maybe_unused]] auto n = ::read(wakePipe[0], drain, sizeof drain);
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                Conn &c = *owners[i];
                // The client's entry may have closed the connection already, in which case its
                // upstream entry must be skipped.
                if (c.dead || fds[i].revents == 0)
                    continue;
                const bool isClient = fds[i].fd == c.client;
                // Hang-ups and errors also go through recv(), whose result of 0 or less leads to
                // the close below.
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        if (n < 0 && (errno == EAGAIN || errno == EINTR))
                            continue;
                        // The server has ended: make one last attempt to hand over what is
                        // buffered, without waiting for a slow client.
                        if (!isClient)
                            flush(c.client, c.toClient);
                        closeConn(c);
                        continue;
                    }
                    if (isClient) {
                        c.fromClient.append(buffer, n);
                        takeRequests(c);
                        if (c.dead)
                            continue;
                    } else if (c.cutRemaining >= 0) {
                        // With 100 bytes allowed, a read of 60 leaves 40; a following read of 80
                        // passes 40 and drops the rest. A cut at 0 closes on the first answer
                        // bytes and forwards none.
                        const qint64 take = std::min<qint64>(c.cutRemaining, n);
                        c.toClient.append(buffer, take);
                        c.cutRemaining -= take;
                        if (c.cutRemaining == 0)
                            c.closeAfterFlush = true;
                    } else {
                        c.toClient.append(buffer, n);
                    }
                }
                // Flushes both directions whichever socket was ready, so bytes just read usually
                // leave in the same pass.
                if (!flush(c.client, c.toClient) || !flush(c.upstream, c.toUpstream)) {
                    closeConn(c);
                    continue;
                }
                // Waits for the buffer to drain, so that the client is sent all the bytes granted
                // before the cut.
                if (c.closeAfterFlush && c.toClient.isEmpty())
                    closeConn(c);
            }
        }
        for (Conn &c : conns)
            closeConn(c);
        conns.clear();
    }
};

S3FaultProxy::S3FaultProxy(QString upstreamHost, quint16 upstreamPort) : d(std::make_unique<Private>())
{
    d->upstreamHost = std::move(upstreamHost);
    d->upstreamPort = upstreamPort;
}

S3FaultProxy::~S3FaultProxy()
{
    // The thread must be joined before the descriptors are closed, because its loop polls them.
    // After a failed start() there is no thread, and just the descriptors that were opened are
    // closed.
    if (d->thread.joinable()) {
        {
            std::lock_guard lock(d->mutex);
            d->stop = true;
        }
        d->wake();
        d->thread.join();
    }
    for (int fd : {d->listenFd, d->wakePipe[0], d->wakePipe[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool S3FaultProxy::start()
{
    d->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the system picks a free one and getsockname() reads it back. The
    // chain stops at the first failure, leaving errno for the message.
    if (d->listenFd < 0 || ::bind(d->listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(d->listenFd, 64) != 0
        || ::getsockname(d->listenFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0
        || ::pipe2(d->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        d->error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    setNonBlocking(d->listenFd);
    d->port = ntohs(addr.sin_port);
    // Comes last, since the loop reads the descriptors without a lock.
    d->thread = std::thread([this] { d->run(); });
    return true;
}

QString S3FaultProxy::errorString() const
{
    return d->error;
}

quint16 S3FaultProxy::port() const
{
    return d->port;
}

QString S3FaultProxy::endpoint() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d->port);
}

// Applies when request n arrives; a number already passed has no effect until clearRecords()
// restarts the count.
void S3FaultProxy::inject(int n, Fault fault)
{
    std::lock_guard lock(d->mutex);
    d->faults.insert(n, fault);
}

// There is one range at a time, so a second call replaces the first. An n of 0 or less switches
// the range off.
void S3FaultProxy::injectFrom(int n, Fault fault)
{
    std::lock_guard lock(d->mutex);
    d->faultFrom = n;
    d->fromFault = fault;
}

// Affects later requests only: heads already delayed, stalled connections and pending cuts stay as
// they are, and the numbering goes on.
void S3FaultProxy::clearFaults()
{
    std::lock_guard lock(d->mutex);
    d->faults.clear();
    d->faultFrom = 0;
}

QStringList S3FaultProxy::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

QList<QByteArray> S3FaultProxy::requestHeads() const
{
    std::lock_guard lock(d->mutex);
    return d->heads;
}

// Also the number of the latest request, so requestCount() + 1 is the one to inject for the next.
int S3FaultProxy::requestCount() const
{
    std::lock_guard lock(d->mutex);
    return static_cast<int>(d->requests.size());
}

int S3FaultProxy::connectionCount() const
{
    std::lock_guard lock(d->mutex);
    return d->connections;
}

// Faults stay in place and match the restarted numbers again; the connection count is kept.
void S3FaultProxy::clearRecords()
{
    std::lock_guard lock(d->mutex);
    d->requests.clear();
    d->heads.clear();
}

// Blocks until the loop has closed the connections, but gives up after 2000 waits of 1 ms, about
// two seconds, for instance when the proxy was not started.
void S3FaultProxy::dropConnections()
{
    {
        std::lock_guard lock(d->mutex);
        d->drop = true;
    }
    d->wake();
    // Done when the proxy thread has taken the request, so callers can rely on it.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(d->mutex);
            if (!d->drop)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace corvellian::test
