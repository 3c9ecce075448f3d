/* The real-time probe: preloaded into a host (LD_PRELOAD), it stands in front of the C library's
 * allocator, locks, waits, sleeps and I/O calls and records those made on a thread between
 * krv_rt_begin() and krv_rt_end(), which the host calls around the plug-in's process function
 * (found with dlsym(RTLD_DEFAULT, ...), so a host without the probe knows it is missing).
 * Outside those windows every call goes straight through.
 *
 * Written in C: glibc declares some of these functions noexcept for C++, and a C++ definition
 * would have to match each declaration. The allocator functions forward to glibc's __libc_*
 * entry points, so nothing here needs dlsym before the allocator works. libstdc++'s operator
 * new and delete call malloc and free through the PLT, so they arrive here too. */
#define _GNU_SOURCE
#include "rt_probe.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* Puts the name in the library's dynamic symbol table even when the build hides symbols by
   default. LD_PRELOAD and dlsym can only find a function that is there. */
#define EXPORT __attribute__((visibility("default")))
/* Static TLS: a preloaded library's thread-locals live in the initial TLS block, so touching them
 * on a new thread allocates nothing (a dynamic block would be malloc'd here, inside malloc). */
#define TLS __thread __attribute__((tls_model("initial-exec")))

/* These entry points are not declared in glibc's public headers, hence the declarations by hand.
   They do the work under a different name, so a wrapper that forwards to one of them does not land
   in itself again. */
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
extern void* __libc_memalign(size_t, size_t);
extern void* __libc_valloc(size_t);
extern void* __libc_pvalloc(size_t);

/* Kept per thread, so work that other threads do at the same moment, such as restoring states
   during a process call, is not put down to the plug-in. */
static TLS int inWindow; /* this thread is inside a plug-in's process call */
/* Set while record() runs on this thread. If backtrace() allocates or locks, that call comes back
   through the wrappers and must pass straight on, or record() would call itself without end. */
static TLS int recording; /* the probe's own work (backtrace) is not the plug-in's */

/* One table for the whole process, zero at start. Threads in their windows can record at the same
   time, so the counts and the site list change only while tableBusy is held. */
static struct krv_rt_report report;
/* A bare spin flag instead of a pthread mutex, because the pthread locks are themselves interposed
   here. Taking it calls no library function. */
static atomic_flag tableBusy = ATOMIC_FLAG_INIT;

/* Two calls are the same site when kind, name and whole call stack agree: a malloc in a loop gives
   one site with a rising count, while the same helper reached from two callers gives two. The name
   is compared by address, which works because each wrapper passes its own string literal. The
   lengths are compared before memcmp, so only frames that both stacks have are read. */
static int sameSite(const struct krv_rt_site* s, int kind, const char* call, void* const* frames, int n)
{
    return s->kind == kind && s->call == call && s->numFrames == n &&
           memcmp(s->frames, frames, (size_t)n * sizeof(void*)) == 0;
}

/* noinline: frames[0] is always this function and frames[1] the interposed one. */
static __attribute__((noinline)) void record(int kind, const char* call)
{
    /* The usual way out: a call outside a window, or one made by the probe itself, costs two
       thread-local reads and leaves the report alone. */
    if (!inWindow || recording)
        return;
    recording = 1;
    void* frames[KRV_RT_MAX_FRAMES + 2];
    /* Room for two extra frames is asked for because the two innermost ones, record() and the
       wrapper, say nothing about the plug-in. If backtrace() returns 7, n is 5 and the useful
       frames start at frames + 2. At most KRV_RT_MAX_FRAMES are left. */
    int n = backtrace(frames, KRV_RT_MAX_FRAMES + 2) - 2;
    /* A stack of fewer than two frames would make n negative, and the cast to size_t further down
       would turn that into a huge length for memcmp and memcpy. */
    if (n < 0)
        n = 0;
    /* The stack is taken before this point, so the flag is held only for the table search and
       update. Acquire here pairs with the release below, so each thread sees the entries the
       previous holder wrote. */
    while (atomic_flag_test_and_set_explicit(&tableBusy, memory_order_acquire))
        ;
    /* Raised for every recorded call, whether or not its site still fits in the table, so the
       totals per kind stay complete when the site list is full. */
    ++report.counts[kind];
    int i = 0;
    while (i < report.numSites && !sameSite(&report.sites[i], kind, call, frames + 2, n))
        ++i;
    /* i stopped either at the matching site or at numSites, which means no match. A new stack
       takes the next free entry: with 3 sites stored it goes into sites[3] and numSites becomes 4.
       Once KRV_RT_MAX_SITES is reached, further unknown stacks only raise sitesDropped, while
       known ones keep counting. */
    if (i < report.numSites)
        ++report.sites[i].count;
    else if (i < KRV_RT_MAX_SITES)
    {
        struct krv_rt_site* s = &report.sites[report.numSites++];
        s->kind = kind;
        s->call = call;
        s->count = 1;
        s->numFrames = n;
        memcpy(s->frames, frames + 2, (size_t)n * sizeof(void*));
    }
    else
        ++report.sitesDropped;
    atomic_flag_clear_explicit(&tableBusy, memory_order_release);
    recording = 0;
}

/* Opens a window on the calling thread only. The window is counted even if nothing is recorded in
   it. inWindow is a flag and not a depth, so windows do not nest: the first krv_rt_end() closes
   them all. */
EXPORT void krv_rt_begin(void)
{
    ++report.windows;
    inWindow = 1;
}

/* Has to run on the thread that called krv_rt_begin(), since it clears that thread's own flag. */
EXPORT void krv_rt_end(void) { inWindow = 0; }

/* Empties counts, sites and the number of windows, so a result must be read before the next case
   resets it. Taking the flag keeps the memset from cutting into an entry that another thread is
   writing. The windows themselves are not touched: a thread inside one stays inside. */
EXPORT void krv_rt_reset(void)
{
    while (atomic_flag_test_and_set_explicit(&tableBusy, memory_order_acquire))
        ;
    memset(&report, 0, sizeof report);
    atomic_flag_clear_explicit(&tableBusy, memory_order_release);
}

/* Hands out the live table, not a copy, and takes no lock. Read it once the measured thread has
   finished; its contents change with later records and resets. */
EXPORT const struct krv_rt_report* krv_rt_get(void) { return &report; }

/* backtrace() loads libgcc's unwinder the first time it runs; that happens here, not in a window. */
__attribute__((constructor)) static void warmUp(void)
{
    /* The frames are thrown away; only the side effect of the call counts. No window is open yet,
       so whatever it allocates is not recorded. */
    void* frames[4];
    backtrace(frames, 4);
}

/* ---- Allocation ---------------------------------------------------------------------------- */

EXPORT void* malloc(size_t size)
{
    /* Recorded before forwarding, so a request counts whatever its size and whether or not it
       succeeds. */
    record(KRV_RT_ALLOCATION, "malloc");
    return __libc_malloc(size);
}

EXPORT void* calloc(size_t count, size_t size)
{
    record(KRV_RT_ALLOCATION, "calloc");
    return __libc_calloc(count, size);
}

EXPORT void* realloc(void* p, size_t size)
{
    /* A resize counts as one allocation, whether p is null, the block stays in place or it moves.
       No separate free is recorded. */
    record(KRV_RT_ALLOCATION, "realloc");
    return __libc_realloc(p, size);
}

EXPORT void* reallocarray(void* p, size_t count, size_t size)
{
    record(KRV_RT_ALLOCATION, "reallocarray");
    size_t bytes;
    /* Without this check a product that wraps would ask for far too small a block: with a 64-bit
       size_t, 2^33 elements of 2^31 bytes come to 0. Returning before the realloc leaves the old
       block p valid, as callers of reallocarray expect. */
    if (__builtin_mul_overflow(count, size, &bytes))
    {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(p, bytes);
}

/* free(NULL) touches nothing, and destructors of empty containers do it all the time. */
EXPORT void free(void* p)
{
    if (p != NULL)
        record(KRV_RT_FREE, "free");
    __libc_free(p);
}

EXPORT void* memalign(size_t alignment, size_t size)
{
    record(KRV_RT_ALLOCATION, "memalign");
    return __libc_memalign(alignment, size);
}

EXPORT void* aligned_alloc(size_t alignment, size_t size)
{
    /* Uses the same entry point as memalign, but is recorded under its own name so that the report
       shows what the caller really called. */
    record(KRV_RT_ALLOCATION, "aligned_alloc");
    return __libc_memalign(alignment, size);
}

EXPORT int posix_memalign(void** out, size_t alignment, size_t size)
{
    record(KRV_RT_ALLOCATION, "posix_memalign");
    /* The alignment must be a multiple of the pointer size and a power of two. With 8-byte
       pointers, 12 fails the first test (12 % 8 = 4), 24 passes it but fails the second (24 & 23 =
       16), and 16 passes both. */
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = __libc_memalign(alignment, size);
    /* Errors are returned as the result, and *out is written only on success, so the caller's
       pointer keeps its old value when this fails. */
    if (p == NULL)
        return ENOMEM;
    *out = p;
    return 0;
}

EXPORT void* valloc(size_t size)
{
    record(KRV_RT_ALLOCATION, "valloc");
    return __libc_valloc(size);
}

EXPORT void* pvalloc(size_t size)
{
    record(KRV_RT_ALLOCATION, "pvalloc");
    return __libc_pvalloc(size);
}

/* ---- Everything else forwards to the next definition ----------------------------------------- */

/* Resolved on first use (a racing second lookup finds the same address). Versioned where glibc
 * keeps an old variant beside the current one. */
static void* next(_Atomic(void*)* slot, const char* name, const char* version)
{
    /* Relaxed order is enough: the address is the only thing passed between threads, and the code
       it points to was loaded long before. */
    void* f = atomic_load_explicit(slot, memory_order_relaxed);
    if (f == NULL)
    {
        /* RTLD_NEXT searches the libraries after this one, so it finds the C library's function
           and not the wrapper that is asking. A plain dlsym would return that wrapper, which would
           then call itself. */
        f = version != NULL ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
        /* Where the C library has no symbol of the requested version, as on architectures whose
           first glibc version is newer, the default one is taken. */
        if (f == NULL)
            f = dlsym(RTLD_NEXT, name);
        /* With nothing to forward to, the wrapper could only call a null pointer, so the process
           stops here instead. */
        if (f == NULL)
            abort();
        atomic_store_explicit(slot, f, memory_order_relaxed);
    }
    return f;
}

/* Builds a complete wrapper: record, look up the real function once, call it. params and args are
   lists in their own parentheses, so their commas do not split the macro's arguments; args must
   repeat the names in params in the same order. Each wrapper has its own static slot, so no two
   functions share a cached address. */
#define FORWARD(kind, version, ret, name, params, args) \
    EXPORT ret name params \
    { \
        static _Atomic(void*) slot; \
        record(kind, #name); \
        return ((ret(*) params)next(&slot, #name, version))args; \
    }

#define BLOCKING(ret, name, params, args) FORWARD(KRV_RT_BLOCKING, NULL, ret, name, params, args)
/* For functions with more than one version in glibc. The old condition variable functions use
   pthread_cond_t differently from the current ones, so forwarding to the wrong variant would break
   waits that work without the probe. */
#define BLOCKING_V(version, ret, name, params, args) FORWARD(KRV_RT_BLOCKING, version, ret, name, params, args)

/* Locks: each acquisition counts as a lock; one the thread had to wait for (trylock failed)
 * is also a blocking call. */
#define LOCK(name, tryname, type) \
    EXPORT int name(type* m) \
    { \
        static _Atomic(void*) slot, trySlot; \
        int (*real)(type*) = (int (*)(type*))next(&slot, #name, NULL); \
        if (!inWindow || recording) \
            return real(m); \
        record(KRV_RT_LOCK, #name); \
        const int r = ((int (*)(type*))next(&trySlot, #tryname, NULL))(m); \
        if (r != EBUSY) \
            return r; \
        record(KRV_RT_BLOCKING, #name " (held by another thread)"); \
        return real(m); \
    }

/* In a window the try variant goes first. A free lock is taken by it and gives one lock record. A
   held one returns EBUSY, which adds a blocking record under a second name, and only then does the
   real call wait. The try function comes from next(), not from the wrapper below, so it is not
   recorded as well. The forwarded try, timed and clock variants count as locks only, even if a
   timed one waits. */
LOCK(pthread_mutex_lock, pthread_mutex_trylock, pthread_mutex_t)
LOCK(pthread_rwlock_rdlock, pthread_rwlock_tryrdlock, pthread_rwlock_t)
LOCK(pthread_rwlock_wrlock, pthread_rwlock_trywrlock, pthread_rwlock_t)
LOCK(pthread_spin_lock, pthread_spin_trylock, pthread_spinlock_t)
FORWARD(KRV_RT_LOCK, NULL, int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
FORWARD(KRV_RT_LOCK, NULL, int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t))
FORWARD(KRV_RT_LOCK, NULL, int, pthread_mutex_clocklock, (pthread_mutex_t * m, clockid_t c, const struct timespec* t),
        (m, c, t))
FORWARD(KRV_RT_LOCK, NULL, int, pthread_rwlock_tryrdlock, (pthread_rwlock_t * m), (m))
FORWARD(KRV_RT_LOCK, NULL, int, pthread_rwlock_trywrlock, (pthread_rwlock_t * m), (m))
FORWARD(KRV_RT_LOCK, NULL, int, pthread_rwlock_timedrdlock, (pthread_rwlock_t * m, const struct timespec* t), (m, t))
FORWARD(KRV_RT_LOCK, NULL, int, pthread_rwlock_timedwrlock, (pthread_rwlock_t * m, const struct timespec* t), (m, t))
FORWARD(KRV_RT_LOCK, NULL, int, pthread_spin_trylock, (pthread_spinlock_t * m), (m))

/* Waits and sleeps. */
BLOCKING(int, sem_wait, (sem_t * s), (s))
BLOCKING(int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t))
BLOCKING(int, sem_clockwait, (sem_t * s, clockid_t c, const struct timespec* t), (s, c, t))
BLOCKING_V("GLIBC_2.3.2", int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
BLOCKING_V("GLIBC_2.3.2", int, pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t),
           (c, m, t))
BLOCKING(int, pthread_cond_clockwait, (pthread_cond_t * c, pthread_mutex_t* m, clockid_t k, const struct timespec* t),
         (c, m, k, t))
BLOCKING(int, pthread_join, (pthread_t t, void** r), (t, r))
BLOCKING(int, pthread_barrier_wait, (pthread_barrier_t * b), (b))
BLOCKING(int, pthread_create, (pthread_t * t, const pthread_attr_t* a, void* (*f)(void*), void* arg), (t, a, f, arg))
BLOCKING(int, nanosleep, (const struct timespec* t, struct timespec* r), (t, r))
BLOCKING(int, clock_nanosleep, (clockid_t c, int f, const struct timespec* t, struct timespec* r), (c, f, t, r))
BLOCKING(int, usleep, (useconds_t u), (u))
BLOCKING(unsigned, sleep, (unsigned s), (s))
BLOCKING(int, pause, (void), ())
BLOCKING(int, sched_yield, (void), ())

/* Files, pipes and sockets. */
BLOCKING(ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
BLOCKING(ssize_t, __read_chk, (int fd, void* b, size_t n, size_t bl), (fd, b, n, bl))
BLOCKING(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
BLOCKING(ssize_t, pread, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))
BLOCKING(ssize_t, pread64, (int fd, void* b, size_t n, off64_t o), (fd, b, n, o))
BLOCKING(ssize_t, pwrite, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
BLOCKING(ssize_t, pwrite64, (int fd, const void* b, size_t n, off64_t o), (fd, b, n, o))
BLOCKING(ssize_t, readv, (int fd, const struct iovec* v, int n), (fd, v, n))
BLOCKING(ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n))
BLOCKING(int, __open_2, (const char* p, int f), (p, f))
BLOCKING(int, __open64_2, (const char* p, int f), (p, f))
BLOCKING(int, __openat_2, (int d, const char* p, int f), (d, p, f))
BLOCKING(int, creat, (const char* p, mode_t m), (p, m))
BLOCKING(int, close, (int fd), (fd))
BLOCKING(int, fsync, (int fd), (fd))
BLOCKING(int, fdatasync, (int fd), (fd))
BLOCKING(int, access, (const char* p, int m), (p, m))
BLOCKING(int, stat, (const char* p, struct stat* s), (p, s))
BLOCKING(int, stat64, (const char* p, struct stat64* s), (p, s))
BLOCKING(int, fstat, (int fd, struct stat* s), (fd, s))
BLOCKING(int, fstat64, (int fd, struct stat64* s), (fd, s))
BLOCKING(int, poll, (struct pollfd * f, nfds_t n, int t), (f, n, t))
BLOCKING(int, __poll_chk, (struct pollfd * f, nfds_t n, int t, size_t l), (f, n, t, l))
BLOCKING(int, ppoll, (struct pollfd * f, nfds_t n, const struct timespec* t, const sigset_t* s), (f, n, t, s))
BLOCKING(int, select, (int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t), (n, r, w, e, t))
BLOCKING(int, pselect, (int n, fd_set* r, fd_set* w, fd_set* e, const struct timespec* t, const sigset_t* s),
         (n, r, w, e, t, s))
BLOCKING(int, epoll_wait, (int e, struct epoll_event* v, int n, int t), (e, v, n, t))
BLOCKING(int, epoll_pwait, (int e, struct epoll_event* v, int n, int t, const sigset_t* s), (e, v, n, t, s))
BLOCKING(ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
BLOCKING(ssize_t, recvfrom, (int fd, void* b, size_t n, int f, struct sockaddr* a, socklen_t* l), (fd, b, n, f, a, l))
BLOCKING(ssize_t, recvmsg, (int fd, struct msghdr* m, int f), (fd, m, f))
BLOCKING(ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
BLOCKING(ssize_t, sendto, (int fd, const void* b, size_t n, int f, const struct sockaddr* a, socklen_t l),
         (fd, b, n, f, a, l))
BLOCKING(ssize_t, sendmsg, (int fd, const struct msghdr* m, int f), (fd, m, f))
BLOCKING(int, accept, (int fd, struct sockaddr* a, socklen_t* l), (fd, a, l))
BLOCKING(int, connect, (int fd, const struct sockaddr* a, socklen_t l), (fd, a, l))
BLOCKING(void*, mmap, (void* a, size_t n, int p, int f, int fd, off_t o), (a, n, p, f, fd, o))
BLOCKING(void*, mmap64, (void* a, size_t n, int p, int f, int fd, off64_t o), (a, n, p, f, fd, o))
BLOCKING(int, munmap, (void* a, size_t n), (a, n))
BLOCKING(int, mprotect, (void* a, size_t n, int p), (a, n, p))
BLOCKING(int, madvise, (void* a, size_t n, int advice), (a, n, advice))
BLOCKING(pid_t, fork, (void), ())
BLOCKING(int, system, (const char* c), (c))

/* stdio and logging. */
BLOCKING(FILE*, fopen, (const char* p, const char* m), (p, m))
BLOCKING(FILE*, fopen64, (const char* p, const char* m), (p, m))
BLOCKING(FILE*, fdopen, (int fd, const char* m), (fd, m))
BLOCKING(int, fclose, (FILE * f), (f))
BLOCKING(size_t, fread, (void* b, size_t s, size_t n, FILE* f), (b, s, n, f))
BLOCKING(size_t, fwrite, (const void* b, size_t s, size_t n, FILE* f), (b, s, n, f))
BLOCKING(int, fflush, (FILE * f), (f))
BLOCKING(int, fputs, (const char* s, FILE* f), (s, f))
BLOCKING(int, puts, (const char* s), (s))
BLOCKING(int, fputc, (int c, FILE* f), (c, f))
BLOCKING(int, putc, (int c, FILE* f), (c, f))
BLOCKING(int, putchar, (int c), (c))
BLOCKING(int, vprintf, (const char* f, va_list a), (f, a))
BLOCKING(int, vfprintf, (FILE * s, const char* f, va_list a), (s, f, a))
BLOCKING(int, __vprintf_chk, (int l, const char* f, va_list a), (l, f, a))
BLOCKING(int, __vfprintf_chk, (FILE * s, int l, const char* f, va_list a), (s, l, f, a))
BLOCKING(void, vsyslog, (int p, const char* f, va_list a), (p, f, a))

/* The variadic ones: what the arguments are is known from the fixed ones. */
#define VARIADIC_OPEN(name, fixedParams, type, fixedArgs, flags) \
    EXPORT int name fixedParams \
    { \
        static _Atomic(void*) slot; \
        record(KRV_RT_BLOCKING, #name); \
        mode_t mode = 0; \
        if ((flags) & (O_CREAT | O_TMPFILE)) \
        { \
            va_list ap; \
            va_start(ap, flags); \
            mode = va_arg(ap, mode_t); \
            va_end(ap); \
        } \
        return ((type)next(&slot, #name, NULL))fixedArgs; \
    }
typedef int (*openFn)(const char*, int, ...);
/* Both pointer types keep the ellipsis because the real functions are variadic, and the call must
   follow the calling convention for that. */
typedef int (*openatFn)(int, const char*, int, ...);
/* The last macro argument does two jobs: it is the value whose bits are tested, and the named
   parameter after which va_start begins reading. */
VARIADIC_OPEN(open, (const char* p, int flags, ...), openFn, (p, flags, mode), flags)
VARIADIC_OPEN(open64, (const char* p, int flags, ...), openFn, (p, flags, mode), flags)
VARIADIC_OPEN(openat, (int d, const char* p, int flags, ...), openatFn, (d, p, flags, mode), flags)
VARIADIC_OPEN(openat64, (int d, const char* p, int flags, ...), openatFn, (d, p, flags, mode), flags)

/* One argument after the fixed ones at most, as a word (all of them pass an int or a pointer). */
#define VARIADIC_WORD(name, type2) \
    EXPORT int name(int fd, type2 request, ...) \
    { \
        static _Atomic(void*) slot; \
        record(KRV_RT_BLOCKING, #name); \
        va_list ap; \
        va_start(ap, request); \
        void* arg = va_arg(ap, void*); \
        va_end(ap); \
        return ((int (*)(int, type2, void*))next(&slot, #name, NULL))(fd, request, arg); \
    }
VARIADIC_WORD(ioctl, unsigned long)
VARIADIC_WORD(fcntl, int)
VARIADIC_WORD(fcntl64, int)

EXPORT long syscall(long number, ...)
{
    /* The number is not looked at, so each direct system call in a window counts as blocking, a
       futex wait as much as a simple query. */
    static _Atomic(void*) slot;
    record(KRV_RT_BLOCKING, "syscall");
    va_list ap;
    va_start(ap, number);
    long a[6];
    /* A Linux system call takes six arguments at most, so six words are passed on whatever the
       number. They are read in a loop because va_arg calls inside one argument list could be
       evaluated in any order. */
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);
    return ((long (*)(long, ...))next(&slot, "syscall", NULL))(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* A variable argument list cannot be passed on through another ellipsis, so each wrapper calls the
   v form with its va_list. That comes from next(), past this library's own vprintf wrappers, so a
   printf is recorded once, as printf. The result is held in r because va_end has to follow the
   call. */
#define VARIADIC_PRINT(name, vname, fixedParams, type, last, vargs) \
    EXPORT int name fixedParams \
    { \
        static _Atomic(void*) slot; \
        record(KRV_RT_BLOCKING, #name); \
        va_list ap; \
        va_start(ap, last); \
        const int r = ((type)next(&slot, #vname, NULL))vargs; \
        va_end(ap); \
        return r; \
    }
typedef int (*vprintfFn)(const char*, va_list);
typedef int (*vfprintfFn)(FILE*, const char*, va_list);
/* The _chk forms, which fortified builds call in place of the plain ones, take an extra int before
   the format. It has to be forwarded in the same position. */
typedef int (*vprintfChkFn)(int, const char*, va_list);
typedef int (*vfprintfChkFn)(FILE*, int, const char*, va_list);
VARIADIC_PRINT(printf, vprintf, (const char* f, ...), vprintfFn, f, (f, ap))
VARIADIC_PRINT(fprintf, vfprintf, (FILE * s, const char* f, ...), vfprintfFn, f, (s, f, ap))
VARIADIC_PRINT(__printf_chk, __vprintf_chk, (int l, const char* f, ...), vprintfChkFn, f, (l, f, ap))
VARIADIC_PRINT(__fprintf_chk, __vfprintf_chk, (FILE * s, int l, const char* f, ...), vfprintfChkFn, f, (s, l, f, ap))

EXPORT void syslog(int priority, const char* format, ...)
{
    /* Written out by hand because it returns nothing, while the macro above returns an int. The
       slot holds vsyslog's address, although the record says syslog. */
    static _Atomic(void*) slot;
    record(KRV_RT_BLOCKING, "syslog");
    va_list ap;
    va_start(ap, format);
    ((void (*)(int, const char*, va_list))next(&slot, "vsyslog", NULL))(priority, format, ap);
    va_end(ap);
}
