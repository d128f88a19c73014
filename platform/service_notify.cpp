/*
 * Sends service-manager notifications as one datagram to the socket named by NOTIFY_SOCKET, reads
 * the watchdog period asked for, and paces watchdog pings. bNotify resolves the address with
 * bNotifyAddress and opens and closes a fresh non-blocking socket on each call; CWatchdogPacer
 * keeps the interval and the next due time and sends through bNotify.
 */
#include "service_notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "text_number.h"

namespace velmora {
namespace service {

namespace {

// Fills stAddr from NOTIFY_SOCKET; the address length in uLen. False when
// the setting is missing, empty, relative or too long.
bool bNotifyAddress(struct sockaddr_un& stAddr, socklen_t& uLen)
{
    const char* pcPath = getenv("NOTIFY_SOCKET");
    size_t uPathLen = pcPath != nullptr ? strlen(pcPath) : 0;
    // A length under 2 rejects an empty name and a lone "/" or "@"; the upper bound leaves room
    // for a path's terminator.
    if (uPathLen < 2 || (pcPath[0] != '/' && pcPath[0] != '@') || uPathLen >= sizeof(stAddr.sun_path)) {
        return false;
    }
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    memcpy(stAddr.sun_path, pcPath, uPathLen);
    if (pcPath[0] == '@') {
        stAddr.sun_path[0] = '\0';  // abstract: the name is exactly the bytes given, no terminator
    }
    // A path counts its terminator and an abstract name does not: "/run/n" gives offset + 7, "@x"
    // gives offset + 2.
    uLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + uPathLen + (pcPath[0] == '/' ? 1 : 0));
    return true;
}

}  // namespace

bool bNotify(const char* pcState)
{
    struct sockaddr_un stAddr;
    socklen_t uLen = 0;
    if (pcState == nullptr || !bNotifyAddress(stAddr, uLen)) {
        errno = EINVAL;
        return false;
    }
    int iFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (iFd < 0) {
        return false;
    }
    size_t uSize = strlen(pcState);
    ssize_t iSent = sendto(iFd, pcState, uSize, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&stAddr), uLen);
    // Saved so that close cannot overwrite the send's errno that callers read.
    int iErr = errno;
    close(iFd);
    errno = iErr;
    return iSent == static_cast<ssize_t>(uSize);
}

uint64_t ullWatchdogUs()
{
    int64_t llUs = 0;
    if (!number::bParseWholeNumber(getenv("WATCHDOG_USEC"), number::ENumberDigits, 1, INT64_MAX, llUs)) {
        return 0;
    }
    const char* pcPid = getenv("WATCHDOG_PID");
    int64_t llPid = 0;
    // A WATCHDOG_PID naming another process yields 0.
    if (pcPid != nullptr &&
        (!number::bParseWholeNumber(pcPid, number::ENumberDigits, 1, INT64_MAX, llPid) || llPid != getpid())) {
        return 0;
    }
    return static_cast<uint64_t>(llUs);
}

void CWatchdogPacer::vSetPeriodUs(uint64_t ullPeriodUs)
{
    // Half the period in whole milliseconds, at least 1: 30000000 us gives 15000 ms, 1500 us gives
    // 1 ms.
    uint64_t ullHalfMs = ullPeriodUs / 2000;
    m_llIntervalMs = ullPeriodUs == 0 ? 0 : static_cast<int64_t>(ullHalfMs > 0 ? ullHalfMs : 1);
    // INT64_MIN makes the first vPing send at once.
    m_llNextMs = INT64_MIN;
}

void CWatchdogPacer::vPing(int64_t llNowMs)
{
    if (m_llIntervalMs == 0 || llNowMs < m_llNextMs) {
        return;
    }
    bNotify("WATCHDOG=1");
    m_llNextMs = llNowMs + m_llIntervalMs;
}

}  // namespace service
}  // namespace velmora
