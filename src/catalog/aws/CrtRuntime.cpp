#include "CrtRuntime.h"

#include <aws/auth/auth.h>
#include <aws/common/error.h>
#include <aws/http/http.h>
#include <aws/io/channel_bootstrap.h>
#include <aws/io/event_loop.h>
#include <aws/io/host_resolver.h>

namespace crt {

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
    {
        std::lock_guard lock(pool->mutex);
        ++pool->tlsFailures;
        pool->lastTlsError = errorCode;
    }
    pool->cv.notify_all();
}

} // namespace crt
