#include "CrtRuntime.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <aws/auth/auth.h>
#include <aws/common/error.h>
#include <aws/http/http.h>
#include <aws/io/channel_bootstrap.h>
#include <aws/io/event_loop.h>
#include <aws/io/host_resolver.h>
#include <aws/io/tls_channel_handler.h>
#include <cstdlib>
#include <vector>

// s2n loads OpenSSL's default CA locations into every configuration it makes: two at start-up,
// which the CRT never uses, and one per TLS context, whose trust store the CRT then sets itself
// (the system bundle it found, or our CA file). Each load parses the whole bundle, so the link
// wraps s2n's calls (only s2n's) and skips those that would add nothing: always at start-up, and
// for a TLS context unless SSL_CERT_FILE or SSL_CERT_DIR name other locations than the CRT's.
namespace {

thread_local bool t_libraryInit = false;

QString firstExisting(std::initializer_list<const char *> paths)
{
    for (const char *path : paths) {
        if (QFileInfo::exists(QLatin1String(path)))
            return QFileInfo(QLatin1String(path)).canonicalFilePath();
    }
    return {};
}

bool sameAsTheCrts(const char *variable, std::initializer_list<const char *> crtOrder)
{
    const char *value = std::getenv(variable);
    if (!value || !*value)
        return true;
    const QString named = QFileInfo(QString::fromLocal8Bit(value)).canonicalFilePath();
    return !named.isEmpty() && named == firstExisting(crtOrder);
}

// aws-c-io's search order for the system trust store (s2n_tls_channel_handler.c).
bool defaultsAddNothing()
{
    static const bool same = sameAsTheCrts("SSL_CERT_FILE",
                                 { "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                     "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                                     "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem" })
        && sameAsTheCrts("SSL_CERT_DIR",
            { "/etc/ssl/certs", "/etc/pki/tls/certs", "/system/etc/security/cacerts",
                "/usr/local/share/certs", "/etc/openssl/certs" });
    return same;
}

} // namespace

extern "C" {
struct x509_store_st;
int __real_X509_STORE_set_default_paths(x509_store_st *store);
int __wrap_X509_STORE_set_default_paths(x509_store_st *store)
{
    if (t_libraryInit || defaultsAddNothing())
        return 1;
    return __real_X509_STORE_set_default_paths(store);
}
}

namespace crt {

Runtime &runtime()
{
    static Runtime *rt = [] {
        auto *r = new Runtime;
        r->alloc = aws_default_allocator();
        t_libraryInit = true;
        aws_http_library_init(r->alloc);
        aws_auth_library_init(r->alloc);
        t_libraryInit = false;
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

aws_tls_ctx *tlsContext(const QString &caFile, QString *error)
{
    static std::mutex mutex;
    // Kept for the process, as the runtime; never destroyed, so no exit path frees a context a
    // connection still uses.
    static auto &made = *new QHash<QString, aws_tls_ctx *>;
    const QFileInfo file(caFile);
    const QString key = caFile.isEmpty() ? QString()
                                         : file.absoluteFilePath() + u'\n' + QString::number(file.size())
            + u'\n' + QString::number(file.lastModified().toMSecsSinceEpoch());
    std::lock_guard lock(mutex);
    if (aws_tls_ctx *ctx = made.value(key))
        return aws_tls_ctx_acquire(ctx);
    Runtime &rt = runtime();
    aws_tls_ctx_options ctxOptions {};
    aws_tls_ctx_options_init_default_client(&ctxOptions, rt.alloc);
    if (!caFile.isEmpty()) {
        const QByteArray ca = file.absoluteFilePath().toLocal8Bit();
        if (aws_tls_ctx_options_override_default_trust_store_from_path(
                &ctxOptions, nullptr, ca.constData())) {
            *error = QStringLiteral("cannot use the CA file: ") + errorText(aws_last_error());
            aws_tls_ctx_options_clean_up(&ctxOptions);
            return nullptr;
        }
    }
    aws_tls_ctx *ctx = aws_tls_client_ctx_new(rt.alloc, &ctxOptions);
    aws_tls_ctx_options_clean_up(&ctxOptions);
    if (!ctx) {
        *error = QStringLiteral("TLS setup failed: ") + errorText(aws_last_error());
        return nullptr;
    }
    made.insert(key, ctx);
    return aws_tls_ctx_acquire(ctx);
}

QString errorText(int code)
{
    return QString::fromUtf8(aws_error_str(code));
}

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
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(pool->mutex);
        ++pool->tlsFailures;
        pool->lastTlsError = errorCode;
        for (const auto &[id, listener] : pool->tlsListeners)
            listeners.push_back(listener);
    }
    pool->cv.notify_all();
    for (const auto &listener : listeners)
        listener();
}

} // namespace crt
