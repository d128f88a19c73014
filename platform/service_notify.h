// Readiness and watchdog notifications to the service manager that started
// the program (systemd's Type=notify): one datagram per message over the
// Unix socket named by NOTIFY_SOCKET. A path starting with "@" names a
// socket in the abstract namespace. Without NOTIFY_SOCKET every call does
// nothing, so the programs behave the same when started by hand.
//
// The protocol is a stable, documented datagram of "KEY=VALUE" lines; it is
// spoken here in a few lines of our own rather than through libsystemd, so
// the programs need no further library on a device without systemd.
#ifndef VELMORA_SERVICE_NOTIFY_H
#define VELMORA_SERVICE_NOTIFY_H

#include <cstdint>

namespace velmora {
namespace service {

// Sends pcState ("READY=1", "RELOADING=1", "STOPPING=1", "WATCHDOG=1",
// several lines joined by "\n" allowed). True when the datagram was sent;
// false when NOTIFY_SOCKET is unset (nothing to do) or the send failed
// (errno says why). Safe from any thread; never blocks.
bool bNotify(const char* pcState);

// The watchdog period the service manager asks for, in microseconds, from
// WATCHDOG_USEC (and WATCHDOG_PID, when set, must be this process); 0 when
// no watchdog is asked for or the settings are not valid numbers.
uint64_t ullWatchdogUs();

// Paces the watchdog pings of a loop that calls vPing as it turns: a ping at
// the first call, then one whenever half the period has passed since the
// last, on the caller's monotonic clock. With period 0 it never pings.
class CWatchdogPacer {
public:
    explicit CWatchdogPacer(uint64_t ullPeriodUs = 0) { vSetPeriodUs(ullPeriodUs); }
    void vSetPeriodUs(uint64_t ullPeriodUs);
    // Sends "WATCHDOG=1" when a ping is due at llNowMs.
    void vPing(int64_t llNowMs);
    // When the next ping is due; -1 without a watchdog.
    int64_t llNextMs() const { return m_llIntervalMs == 0 ? -1 : m_llNextMs; }

private:
    int64_t m_llIntervalMs = 0;
    int64_t m_llNextMs = INT64_MIN;
};

}  // namespace service
}  // namespace velmora

#endif
