// Preloaded into the ThreadSanitizer test runs: goes straight to libc's clone(), past GCC 12's
// libtsan interceptor. QProcess starts a child with a vfork-style clone (CLONE_VM); the
// interceptor then runs its child-side fork bookkeeping on the parent's own state, which
// leaves the parent thread ignoring its interceptors for good: its mutex and condition
// variable operations stop counting and every hand-off through them is reported as a race.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/types.h>
typedef int (*clone_fn)(int (*)(void *), void *, int, void *, ...);
int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    static clone_fn real;
    if (!real) {
        void *libc = dlopen("libc.so.6", RTLD_NOLOAD | RTLD_LAZY);
        real = (clone_fn)dlsym(libc, "clone");
    }
    va_list ap;
    va_start(ap, arg);
    pid_t *ptid = va_arg(ap, pid_t *);
    void *tls = va_arg(ap, void *);
    pid_t *ctid = va_arg(ap, pid_t *);
    va_end(ap);
    return real(fn, stack, flags, arg, ptid, tls, ctid);
}
