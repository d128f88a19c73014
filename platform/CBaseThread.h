// Host thread base for the daemon's worker: one std::thread that runs the
// derived class's m_vProcessVirtual() once, and an atomic stop request.
#ifndef SORBIT_PUB_CBASETHREAD_H
#define SORBIT_PUB_CBASETHREAD_H

#include <atomic>
#include <thread>

namespace sorbit {
namespace pub {

class CBaseThread {
public:
    CBaseThread();
    virtual ~CBaseThread();

    CBaseThread(const CBaseThread&) = delete;
    CBaseThread& operator=(const CBaseThread&) = delete;

    // Starts the thread, which calls m_vProcessVirtual() once.
    // Returns 0 when the thread runs, 20014 when it is already running or
    // cannot be created.
    int m_iStart();

    // Requests a stop: m_bStop becomes true. Returns at once; the argument
    // is kept for the platform interface and has no further meaning here.
    void m_vStop(bool bWait);

    // Waits until m_vProcessVirtual() has returned. Returns 0, or 20014 when
    // there is no thread to join or the caller is the thread itself.
    int m_iJoin();

    virtual void m_vProcessVirtual() = 0;

protected:
    std::atomic<bool> m_bStop;

private:
    void m_vRun();

    std::thread m_oThread;
};

}  // namespace pub
}  // namespace sorbit

#endif
