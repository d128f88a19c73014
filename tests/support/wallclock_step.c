/* Preloaded into a program under test: its wall clock steps by
 * WALLCLOCK_STEP_SECONDS (negative: back) once WALLCLOCK_STEP_AFTER_MS
 * milliseconds of the monotonic clock have passed since it started, as an
 * NTP or RTC correction at boot does. The monotonic clock
 * is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime(void)
{
    static clock_gettime_fn fn;
    if (fn == NULL) {
        fn = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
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
    struct timespec mono;
    real_clock_gettime()(CLOCK_MONOTONIC, &mono);
    return (long long)mono.tv_sec * 1000 + mono.tv_nsec / 1000000;
}

static long long start_ms;

__attribute__((constructor)) static void note_start(void)
{
    start_ms = mono_ms();
}

/* The step in seconds that applies now. */
static long long current_step(void)
{
    return mono_ms() - start_ms >= env_number("WALLCLOCK_STEP_AFTER_MS") ? env_number("WALLCLOCK_STEP_SECONDS") : 0;
}

int clock_gettime(clockid_t clock, struct timespec* ts)
{
    int rc = real_clock_gettime()(clock, ts);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        ts->tv_sec += (time_t)current_step();
    }
    return rc;
}

int gettimeofday(struct timeval* tv, void* tz)
{
    struct timespec ts;
    (void)tz;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return -1;
    }
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != NULL) {
        *out = ts.tv_sec;
    }
    return ts.tv_sec;
}
