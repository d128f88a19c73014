// A register service (rmsd) of its own for a test: private socket in a
// temporary directory, started and stopped by the test, plus helpers to run
// rmsctl against it.
#ifndef TEST_RMS_FIXTURE_H
#define TEST_RMS_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DaemonRig.h"
#include "TestSupport.h"
#include "rms_protocol.h"

namespace rmstest {

class RmsService {
public:
    explicit RmsService(const std::string& strSocket) : m_strSocket(strSocket) {}

    // Starts rmsd and waits until it accepts connections.
    bool bStart(const std::string& strErrPath)
    {
        std::string strWhy;
        return amtest::bStartRmsd(m_oChild, m_strSocket, {}, strErrPath + ".out", strErrPath, strWhy);
    }

    // Stops rmsd with iSignal; true when it ended with status 0.
    bool bStop(int iSignal = SIGTERM)
    {
        int iStatus = 0;
        return m_oChild.bSignal(iSignal) && m_oChild.bWait(10000, iStatus) && WIFEXITED(iStatus) &&
               WEXITSTATUS(iStatus) == 0;
    }

    bool bRunning() { return m_oChild.bRunning(); }
    const std::string& sSocket() const { return m_strSocket; }

private:
    std::string m_strSocket;
    amtest::ChildProcess m_oChild;
};

struct RunResult {
    int iExit = -1;
    std::string strOut;
    std::string strErr;
};

// Runs rmsctl with the given arguments against the socket.
inline RunResult stRmsctl(const amtest::TempDir& oDir, const std::string& strSocket,
                          const std::vector<std::string>& vecArgs)
{
    std::vector<std::string> vecArgv{amtest::sBinPath("rmsctl")};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    RunResult stResult;
    int iStatus = amtest::iRunProgram(vecArgv, {"RMS_SOCKET=" + strSocket}, oDir.sFile("rmsctl.out"),
                                      oDir.sFile("rmsctl.err"));
    stResult.iExit = (iStatus >= 0 && WIFEXITED(iStatus)) ? WEXITSTATUS(iStatus) : -1;
    stResult.strOut = amtest::sReadFile(oDir.sFile("rmsctl.out"));
    stResult.strErr = amtest::sReadFile(oDir.sFile("rmsctl.err"));
    return stResult;
}

// Writes registers through a protocol connection of the test's own (faster
// than rmsctl when many writes are needed).
inline bool bWrite(velmora::rms::CRmsConnection& oConn, const std::vector<velmora::rms::_SRmsRegPair>& vecPairs)
{
    std::vector<uint8_t> vecReply;
    return oConn.bRoundTrip(velmora::rms::vecWriteRequest(vecPairs), vecReply, velmora::rms::llNowMs() + 5000) &&
           velmora::rms::bParseOkReply(vecReply.data(), vecReply.size());
}

// A thread joined by its destructor, so that a failed assertion in the test
// body never ends the process with a running thread (and its rmsd behind).
class JoiningThread {
public:
    template <typename F>
    explicit JoiningThread(F&& fn) : m_oThread(std::forward<F>(fn))
    {
    }
    ~JoiningThread() { vJoin(); }
    void vJoin()
    {
        if (m_oThread.joinable()) {
            m_oThread.join();
        }
    }

private:
    std::thread m_oThread;
};

inline int64_t llElapsedMs(std::chrono::steady_clock::time_point tStart)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
}

}  // namespace rmstest

#endif
