/* Preloaded into a program under test: moves its wall clock, leaving the
 * monotonic clock alone.
 *
 *   WALLCLOCK_OFFSET_SECONDS  added from the start (a clock in another year)
 *   WALLCLOCK_STEP_SECONDS    added (negative: taken) on top once
 *   WALLCLOCK_STEP_AFTER_MS   milliseconds of the monotonic clock have passed
 *                             since the start, as an NTP or RTC correction at
 *                             boot does.
 *
 * A 32-bit target's programs built with a 64-bit time_t read the clock
 * through glibc's __clock_gettime64, __gettimeofday64 and __time64; libraries
 * built with a 32-bit time_t (libapr-1) through clock_gettime, gettimeofday
 * and time, which then fail with EOVERFLOW past January 2038 as glibc's own
 * do. Both sets are moved. Built without _TIME_BITS, so that the plain names
 * are the 32-bit entry points there. */
#define _GNU_SOURCE
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#if defined(__TIMESIZE) && __TIMESIZE == 32
#define AM_TIME32 1
/* glibc's 64-bit time records on a 32-bit little-endian target. */
struct am_timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t pad;
};
struct am_timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};
#define AM_REAL_CLOCK_GETTIME "__clock_gettime64"
#else
#define AM_TIME32 0
#define am_timespec64 timespec
#define AM_REAL_CLOCK_GETTIME "clock_gettime"
#endif

typedef int (*clock_gettime64_fn)(clockid_t, struct am_timespec64*);

static clock_gettime64_fn real_clock_gettime64(void)
{
    static clock_gettime64_fn fn;
    if (fn == NULL) {
        fn = (clock_gettime64_fn)dlsym(RTLD_NEXT, AM_REAL_CLOCK_GETTIME);
    }
    return fn;
}

static long long env_number(const char* name)
{
    const char* value = getenv(name);
    return value != NULL ? atoll(value) : 0;
}

static long long mono_ms(void)
{
    struct am_timespec64 mono;
    real_clock_gettime64()(CLOCK_MONOTONIC, &mono);
    return (long long)mono.tv_sec * 1000 + mono.tv_nsec / 1000000;
}

static long long start_ms;

__attribute__((constructor)) static void note_start(void)
{
    start_ms = mono_ms();
}

static int step_due(void)
{
    return mono_ms() - start_ms >= env_number("WALLCLOCK_STEP_AFTER_MS");
}

/* What the wall clock is moved by now, in seconds. */
static long long current_shift(void)
{
    return env_number("WALLCLOCK_OFFSET_SECONDS") + (step_due() ? env_number("WALLCLOCK_STEP_SECONDS") : 0);
}

/* The clock in 64-bit seconds, moved when it is the wall clock. */
static int shifted_clock(clockid_t clock, int64_t* sec, long* nsec)
{
    struct am_timespec64 ts;
    int rc = real_clock_gettime64()(clock, &ts);
    if (rc != 0) {
        return rc;
    }
    *sec = ts.tv_sec;
    *nsec = ts.tv_nsec;
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
        *sec += current_shift();
    }
    return 0;
}

/* Whether seconds fit the time_t of the plain entry points. */
static int fits_time_t(int64_t sec)
{
    return (int64_t)(time_t)sec == sec;
}

int clock_gettime(clockid_t clock, struct timespec* out)
{
    int64_t sec;
    long nsec;
    if (shifted_clock(clock, &sec, &nsec) != 0) {
        return -1;
    }
    if (!fits_time_t(sec)) {
        errno = EOVERFLOW;
        return -1;
    }
    out->tv_sec = (time_t)sec;
    out->tv_nsec = nsec;
    return 0;
}

int gettimeofday(struct timeval* out, void* tz)
{
    int64_t sec;
    long nsec;
    (void)tz;
    if (shifted_clock(CLOCK_REALTIME, &sec, &nsec) != 0) {
        return -1;
    }
    if (!fits_time_t(sec)) {
        errno = EOVERFLOW;
        return -1;
    }
    out->tv_sec = (time_t)sec;
    out->tv_usec = nsec / 1000;
    return 0;
}

time_t time(time_t* out)
{
    int64_t sec;
    long nsec;
    if (shifted_clock(CLOCK_REALTIME, &sec, &nsec) != 0) {
        return (time_t)-1;
    }
    if (!fits_time_t(sec)) {
        errno = EOVERFLOW;
        return (time_t)-1;
    }
    if (out != NULL) {
        *out = (time_t)sec;
    }
    return (time_t)sec;
}

#if AM_TIME32
int __clock_gettime64(clockid_t clock, struct am_timespec64* out)
{
    int64_t sec;
    long nsec;
    if (shifted_clock(clock, &sec, &nsec) != 0) {
        return -1;
    }
    out->tv_sec = sec;
    out->tv_nsec = (int32_t)nsec;
    out->pad = 0;
    return 0;
}

int __gettimeofday64(struct am_timeval64* out, void* tz)
{
    int64_t sec;
    long nsec;
    (void)tz;
    if (shifted_clock(CLOCK_REALTIME, &sec, &nsec) != 0) {
        return -1;
    }
    out->tv_sec = sec;
    out->tv_usec = nsec / 1000;
    return 0;
}

int64_t __time64(int64_t* out)
{
    int64_t sec;
    long nsec;
    if (shifted_clock(CLOCK_REALTIME, &sec, &nsec) != 0) {
        return -1;
    }
    if (out != NULL) {
        *out = sec;
    }
    return sec;
}
#endif
