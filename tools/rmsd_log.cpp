/*
 * Builds one log line with a local-time timestamp to the millisecond and an "rmsd: " prefix, then
 * writes the whole line to standard error in a single call.
 */
#include "rmsd_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

void vRmsdLog(const char* pcFormat, ...)
{
    struct timeval stNow;
    gettimeofday(&stNow, nullptr);
    struct tm stLocal;
    time_t tSeconds = stNow.tv_sec;
    localtime_r(&tSeconds, &stLocal);
    char acLine[1024];
    // The prefix is always well under the buffer size; a tv_usec of 123456 prints as ".123".
    int iLen = snprintf(acLine, sizeof(acLine), "%04d-%02d-%02d %02d:%02d:%02d.%03d rmsd: ", stLocal.tm_year + 1900,
                        stLocal.tm_mon + 1, stLocal.tm_mday, stLocal.tm_hour, stLocal.tm_min, stLocal.tm_sec,
                        static_cast<int>(stNow.tv_usec / 1000));
    va_list pArgs;
    va_start(pArgs, pcFormat);
    // The spare byte keeps room for the newline; vsnprintf returns the length it wanted, which can
    // exceed the buffer, and a negative result is not added.
    int iMsg = vsnprintf(acLine + iLen, sizeof(acLine) - static_cast<size_t>(iLen) - 1, pcFormat, pArgs);
    va_end(pArgs);
    if (iMsg > 0) {
        iLen += iMsg;
    }
    // Clamping to 1022 puts the newline at the last slot, so a long message is cut but still ends
    // its line.
    if (iLen > static_cast<int>(sizeof(acLine)) - 2) {
        iLen = static_cast<int>(sizeof(acLine)) - 2;
    }
    acLine[iLen++] = '\n';
    // One write per line, so that lines of concurrent writers never mix.
    ssize_t iIgnored = write(STDERR_FILENO, acLine, static_cast<size_t>(iLen));
    (void)iIgnored;
}
