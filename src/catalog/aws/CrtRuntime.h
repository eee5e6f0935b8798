#pragma once

// What every request of the CRT store client shares: the process-wide runtime, the pool of
// kept-alive connections to one host, and the ThreadSanitizer hand-off marks. Private to aws/.

#include <QByteArray>
#include <QString>
#include <aws/common/byte_buf.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_set>

struct aws_allocator;
struct aws_event_loop_group;
struct aws_host_resolver;
struct aws_client_bootstrap;
struct aws_http_connection;
struct aws_http_connection_manager;
struct aws_channel_handler;
struct aws_channel_slot;
struct aws_tls_ctx;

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

namespace crt {

using Clock = std::chrono::steady_clock;

// Shared by every client of the process and deliberately never destroyed: joining the event
// loop thread costs about a second, which must not land on the app's quit path.
struct Runtime {
    aws_allocator *alloc = nullptr;
    aws_event_loop_group *loops = nullptr;
    aws_host_resolver *resolver = nullptr;
    aws_client_bootstrap *bootstrap = nullptr;
};

Runtime &runtime();

// The TLS context for `caFile` (empty: the system's trust store), made once per process and file
// version, since making one parses the whole CA bundle. A new reference; nullptr with `error`.
aws_tls_ctx *tlsContext(const QString &caFile, QString *error);

inline aws_byte_cursor cursor(const QByteArray &bytes)
{
    return aws_byte_cursor_from_array(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString errorText(int code);

// State of one client's connection manager. Outlives the client until the manager reports its
// shutdown, since TLS callbacks may still arrive after the client has gone.
struct Pool {
    std::mutex mutex;
    std::condition_variable cv; // connections handed out, TLS failures, shutdown
    aws_http_connection_manager *manager = nullptr;
    // TLS handshakes that failed; a failure is reported at once instead of after s2n's
    // blinding delay (10-30 s), which holds back the connection's own error.
    quint64 tlsFailures = 0;
    int lastTlsError = 0;
    bool shutDown = false;
    // Connections handed out before: a failure on one of these may just be the server having
    // closed it while idle. (An address reused by a new connection only costs a needless retry.)
    std::unordered_set<const aws_http_connection *> handedOut;
    // Told of every failed handshake, on the event loop (a run of flights wakes its waiter).
    std::map<quint64, std::function<void()>> tlsListeners;
    quint64 nextListener = 0;
};

// Connection manager callbacks; `user` is a heap std::shared_ptr<Pool> (deleted here) and the
// Pool itself respectively.
void onPoolShutdown(void *user);
void onTlsNegotiation(aws_channel_handler *, aws_channel_slot *, int errorCode, void *user);

} // namespace crt
