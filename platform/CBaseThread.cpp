#include "CBaseThread.h"

#include <signal.h>

#include <exception>
#include <system_error>

#include "sorbit_log.h"

namespace sorbit {
namespace pub {

namespace {
const int kGeneralError = 20014;
}

CBaseThread::CBaseThread() : m_bStop(false) {}

CBaseThread::~CBaseThread()
{
    // A derived class joins its thread before it goes away; this is only the
    // last guard against destroying a std::thread that still runs.
    if (m_oThread.joinable()) {
        m_bStop = true;
        if (m_oThread.get_id() == std::this_thread::get_id()) {
            m_oThread.detach();
        } else {
            m_oThread.join();
        }
    }
}

int CBaseThread::m_iStart()
{
    if (m_oThread.joinable()) {
        return kGeneralError;
    }
    m_bStop = false;
    // The new thread inherits a mask without SIGINT and SIGTERM, so that
    // stop signals always reach the process's main thread.
    sigset_t stBlock;
    sigset_t stOld;
    sigemptyset(&stBlock);
    sigaddset(&stBlock, SIGINT);
    sigaddset(&stBlock, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stBlock, &stOld);
    int iResult = 0;
    try {
        m_oThread = std::thread(&CBaseThread::m_vRun, this);
    } catch (const std::system_error& e) {
        sorbit_printf(1, "EError", "SORBIT_PUB", "thread start failed: %s\n", __FILE_NAME__, __LINE__,
                      e.what());
        iResult = kGeneralError;
    }
    pthread_sigmask(SIG_SETMASK, &stOld, nullptr);
    return iResult;
}

void CBaseThread::m_vStop(bool /*bWait*/)
{
    m_bStop = true;
}

int CBaseThread::m_iJoin()
{
    if (!m_oThread.joinable() || m_oThread.get_id() == std::this_thread::get_id()) {
        return kGeneralError;
    }
    m_oThread.join();
    return 0;
}

void CBaseThread::m_vRun()
{
    try {
        m_vProcessVirtual();
    } catch (const std::exception& e) {
        sorbit_printf(1, "EError", "SORBIT_PUB", "thread ended by exception: %s\n", __FILE_NAME__, __LINE__,
                      e.what());
    } catch (...) {
        sorbit_printf(1, "EError", "SORBIT_PUB", "thread ended by unknown exception\n", __FILE_NAME__,
                      __LINE__);
    }
}

}  // namespace pub
}  // namespace sorbit
