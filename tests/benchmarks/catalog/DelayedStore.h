#pragma once

// A store one round trip away, for the catalog, history and verdict benchmarks.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvellian::bench {

// An HTTP/1.1 peer on loopback that answers every request after `delayMs`, as a store one round
// trip away would, with what `answer` makes of its request line. One thread per connection,
// keep-alive; requests are counted. Started at once; `answer` may be called from then on.
class LoopbackServer {
public:
    using Answer = std::function<QByteArray(const QByteArray &requestLine)>;

    LoopbackServer(int delayMs, Answer answer)
        : m_delayMs(delayMs)
        , m_answer(std::move(answer))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_fd, 256);
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~LoopbackServer()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_acceptor.join();
        {
            std::lock_guard lock(m_mutex);
            for (int c : m_open)
                ::shutdown(c, SHUT_RDWR);
        }
        // Not under the lock: a worker takes it on its way out.
        for (auto &t : m_workers)
            t.join();
    }
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    quint16 port() const { return m_port; }
    int requests() const { return m_requests.load(); }
    void resetRequests() { m_requests = 0; }
    int threads() const { return m_threads.load(); } // the server's own, the acceptor included

private:
    void acceptLoop()
    {
        while (!m_stop) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            const int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(m_mutex);
            m_open.push_back(c);
            ++m_threads; // before it runs, so a count taken meanwhile includes it
            m_workers.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c)
    {
        QByteArray in;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, n);
            qsizetype end;
            while ((end = in.indexOf("\r\n\r\n")) >= 0) {
                const QByteArray requestLine = in.left(in.indexOf("\r\n"));
                in.remove(0, end + 4);
                ++m_requests;
                std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
                const QByteArray out = m_answer(requestLine);
                ::send(c, out.constData(), static_cast<size_t>(out.size()), MSG_NOSIGNAL);
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_open.erase(std::find(m_open.begin(), m_open.end(), c));
        }
        ::close(c);
        --m_threads;
    }

    int m_delayMs;
    Answer m_answer;
    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_requests { 0 };
    std::atomic<int> m_threads { 1 };
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_open;
    std::vector<std::thread> m_workers;
};

// A catalog one round trip away: listing pages of up to 1000 keys (with ETag, Size and
// LastModified) and HEADs with an admitted object's metadata.
class DelayedStore {
public:
    // Every object is a Corvellian release of `version`.
    DelayedStore(int objects, int delayMs, const QByteArray &version = "1.0")
        : m_objects(objects)
        , m_head("HTTP/1.1 200 OK\r\nContent-Length: 16\r\nETag: \"0123456789abcdef0123456789abcdef\"\r\n"
                 "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
                 "x-amz-meta-corvellian_device: corvellian\r\nx-amz-meta-release_type: release\r\n"
                 "x-amz-meta-version: "
              + version + "\r\n\r\n")
        , m_server(delayMs, [this](const QByteArray &requestLine) {
            return requestLine.startsWith("HEAD ") ? m_head : listPage(requestLine);
        })
    {
    }
    quint16 port() const { return m_server.port(); }
    int requests() const { return m_server.requests(); }
    int threads() const { return m_server.threads(); } // the store's own, the acceptor included

private:
    QByteArray listPage(const QByteArray &requestLine) const
    {
        int start = 0;
        const qsizetype at = requestLine.indexOf("continuation-token=");
        if (at >= 0)
            start = requestLine.mid(at + 19).split(' ').first().split('&').first().toInt();
        const int end = std::min(m_objects, start + 1000);
        QByteArray xml
            = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>corvellian</Name>";
        xml += end < m_objects ? "<IsTruncated>true</IsTruncated><NextContinuationToken>"
                + QByteArray::number(end) + "</NextContinuationToken>"
                               : QByteArray("<IsTruncated>false</IsTruncated>");
        for (int i = start; i < end; ++i)
            xml += "<Contents><Key>corvellian_v1." + QByteArray::number(i).rightJustified(4, '0')
                + ".zip</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
                  "<ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag><Size>16</Size></Contents>";
        xml += "</ListBucketResult>";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: "
            + QByteArray::number(xml.size()) + "\r\n\r\n" + xml;
    }

    int m_objects;
    QByteArray m_head;
    LoopbackServer m_server; // last: stopped before what it answers from goes
};

// Points a new process of the app at this store: writes a settings file naming it into `dir`
// and sets CORVELLIAN_CONFIG to it. False when the file cannot be written.
inline bool useStore(const DelayedStore &store, const QString &dir)
{
    const QString config = dir + QStringLiteral("/corvellian-updater.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QStringLiteral("[store]\nbucket=corvellian\nregion=eu-west-2\nendpoint=http://127.0.0.1:%1\n"
                              "accessKeyId=AKIAIOSFODNN7EXAMPLE\n"
                              "secretAccessKey=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n")
                   .arg(store.port())
                   .toUtf8());
    if (!file.flush())
        return false;
    file.close();
    setenv("CORVELLIAN_CONFIG", config.toLocal8Bit().constData(), 1);
    return true;
}

} // namespace corvellian::bench
