/* What the real-time probe (rt_interposer.c, preloaded with LD_PRELOAD) records, shared with the
 * drivers that read it. A driver brackets each call into a plug-in's process function with
 * krv_rt_begin/krv_rt_end; only events on that thread between the two are recorded, each with
 * the return addresses of its caller, and identical call sites are counted together. */
#ifndef KRV_RT_PROBE_H
#define KRV_RT_PROBE_H

#ifdef __cplusplus
extern "C" {
#endif

enum krv_rt_kind
{
    KRV_RT_ALLOCATION, /* malloc, calloc, realloc, the aligned ones (operator new reaches malloc) */
    KRV_RT_FREE,       /* free of a non-null pointer */
    KRV_RT_LOCK,       /* pthread mutex, rwlock and spin lock acquisitions */
    KRV_RT_BLOCKING,   /* calls that can put the thread to sleep: waits, sleeps, I/O, a mutex that was held */
    KRV_RT_KINDS
};

#define KRV_RT_MAX_FRAMES 28
#define KRV_RT_MAX_SITES 256

struct krv_rt_site
{
    int kind;
    const char* call; /* the interposed function, e.g. "malloc" */
    unsigned long count;
    int numFrames;
    void* frames[KRV_RT_MAX_FRAMES]; /* innermost first: the interposed function's caller */
};

struct krv_rt_report
{
    unsigned long counts[KRV_RT_KINDS];
    unsigned long windows;        /* krv_rt_begin calls */
    unsigned long sitesDropped;   /* events whose call site found no room in the table (still counted) */
    int numSites;
    struct krv_rt_site sites[KRV_RT_MAX_SITES];
};

typedef void (*krv_rt_begin_fn)(void);
typedef void (*krv_rt_end_fn)(void);
typedef void (*krv_rt_reset_fn)(void);
typedef const struct krv_rt_report* (*krv_rt_get_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
