/*
 * Starts and drives the helper processes of the Modbus tests: a Python field device and a Python
 * Modbus master, each fed one command line at a time on standard input and answering with one line
 * appended to an output file, plus a socat pseudo-terminal pair. The rig runs rmsd with a map file
 * and default short time limits. It reads registers by rmsctl, by the service's socket, or by
 * mbpoll, and polls the service's log. Each helper must be started before it is given commands,
 * because line counting begins at the "ready" line its start waits for.
 */
#include "test_modbus_rig.h"

#include <algorithm>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


namespace ammodbus {

namespace {

const char* const kPython = "/usr/bin/python3";

// Sends one command line to a child that answers each with one line of
// its output file (uLines: the lines it has written so far).
std::string sLineCommand(amtest::ChildProcess* poChild, const std::string& strOut, size_t& uLines,
                         const std::string& strCommand)
{
    if (poChild == nullptr || !poChild->bWriteStdin(strCommand + "\n")) {
        return std::string();
    }
    ++uLines;
    std::vector<std::string> vecLines;
    amtest::bWaitUntil(
        [&] {
            vecLines = amtest::vecLines(amtest::sReadFile(strOut));
            return vecLines.size() >= uLines;
        },
        20000);
    return vecLines.size() >= uLines ? vecLines[uLines - 1] : std::string();
}

// Closing stdin is how the child is asked to end; it is terminated only if it has not exited
// within 20 s. The pointer is reset either way, so a second call does nothing.
void vEndChild(std::unique_ptr<amtest::ChildProcess>& poChild)
{
    if (!poChild) {
        return;
    }
    poChild->vCloseStdin();
    int iStatus = 0;
    if (!poChild->bWait(20000, iStatus)) {
        poChild->vTerminate();
    }
    poChild.reset();
}

}  // namespace

bool Device::bStartTcp(const amtest::TempDir& oDir, int iPort, int iSize, const std::vector<int>& vecUnits)
{
    std::vector<std::string> vecArgs{"tcp", "127.0.0.1", std::to_string(iPort), "--size", std::to_string(iSize)};
    // Units are joined with commas, so {1, 3} becomes "--units 1,3".
    if (!vecUnits.empty()) {
        std::string strUnits;
        for (int iUnit : vecUnits) {
            strUnits += (strUnits.empty() ? "" : ",") + std::to_string(iUnit);
        }
        vecArgs.insert(vecArgs.end(), {"--units", strUnits});
    }
    if (!m_bStart(oDir, vecArgs)) {
        return false;
    }
    // The port is read from the first line, from its seventh character on. For example, "ready
    // 5020" gives 5020, which resolves iPort 0 to the port actually bound.
    std::string strReady = amtest::vecLines(amtest::sReadFile(m_strOut)).front();
    m_iPort = std::stoi(strReady.substr(6));
    return m_iPort > 0;
}

bool Device::bStartRtu(const amtest::TempDir& oDir, const std::string& strTty, int iBaud, int iSize)
{
    return m_bStart(oDir, {"rtu", strTty, std::to_string(iBaud), "--size", std::to_string(iSize)});
}

bool Device::m_bStart(const amtest::TempDir& oDir, const std::vector<std::string>& vecArgs)
{
    // Each start writes to a new file (device1.out, device2.out, ...), so a restarted device's
    // answers are not mixed with the lines of an earlier run.
    ++m_iRun;
    m_strOut = oDir.sFile("device" + std::to_string(m_iRun) + ".out");
    std::vector<std::string> vecArgv{kPython, amtest::sSourcePath("tests/support/modbus_device.py")};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    m_uLines = 1;
    m_poChild.reset(new amtest::ChildProcess());
    return m_poChild->bStart(vecArgv, {}, m_strOut, m_strOut + ".err", true) &&
           amtest::bWaitForText(m_strOut, "ready", 30000);
}

std::string Device::m_sCommand(const std::string& strCommand)
{
    return sLineCommand(m_poChild.get(), m_strOut, m_uLines, strCommand);
}

bool Device::bSet(const std::string& strTable, int iAddr, const std::vector<int>& vecValues, int iUnit)
{
    // A non-negative unit selects that unit's tables. For example, bSet("holding", 10, {1, 2}, 3)
    // sends "set@3 holding 10 1 2".
    std::string strCommand = iUnit < 0 ? "set " : "set@" + std::to_string(iUnit) + " ";
    strCommand += strTable + " " + std::to_string(iAddr);
    for (int iValue : vecValues) {
        strCommand += " " + std::to_string(iValue);
    }
    return m_sCommand(strCommand) == "ok";
}

long Device::lReads()
{
    std::string strReply = m_sCommand("count");
    // Only a reply starting with "count " is parsed, so "count 17" gives 17. Any other reply,
    // including the empty one from a timeout, gives -1.
    return strReply.compare(0, 6, "count ") == 0 ? std::stol(strReply.substr(6)) : -1;
}

void Device::vStop()
{
    vEndChild(m_poChild);
}

bool Client::bStart(const amtest::TempDir& oDir, int iPort)
{
    m_strOut = oDir.sFile("client.out");
    m_uLines = 1;
    m_poChild.reset(new amtest::ChildProcess());
    return m_poChild->bStart({kPython, amtest::sSourcePath("tests/support/modbus_client.py"), "127.0.0.1",
                              std::to_string(iPort)},
                             {}, m_strOut, m_strOut + ".err", true) &&
           amtest::bWaitForText(m_strOut, "ready", 30000);
}

std::string Client::sRequest(const std::string& strCommand)
{
    return sLineCommand(m_poChild.get(), m_strOut, m_uLines, strCommand);
}

void Client::vStop()
{
    vEndChild(m_poChild);
}

bool PtyPair::bStart(const amtest::TempDir& oDir)
{
    m_strDevice = oDir.sFile("tty.rmsd");
    m_strSim = oDir.sFile("tty.sim");
    if (!m_oChild.bStart({"/usr/bin/socat", "pty,raw,echo=0,link=" + m_strDevice, "pty,raw,echo=0,link=" + m_strSim},
                         {}, oDir.sFile("socat.out"), oDir.sFile("socat.err"))) {
        return false;
    }
    // socat creates the two links only once it has set up its terminals, so success waits up to 20
    // s for both names to exist.
    return amtest::bWaitUntil(
        [&] {
            struct stat stInfo;
            return stat(m_strDevice.c_str(), &stInfo) == 0 && stat(m_strSim.c_str(), &stInfo) == 0;
        },
        20000);
}

void ModbusRig::TearDown()
{
    // The base rig is torn down before the device is stopped.
    FaultRig::TearDown();
    m_oDevice.vStop();
}

void ModbusRig::vStartWithMap(const std::string& strMap, const std::vector<std::string>& vecEnv)
{
    amtest::vWriteFile(sMap(), strMap);
    // The caller's entries replace the rig's of the same name; no name is
    // given twice (which of two a program sees differs: qemu-user keeps the
    // last, glibc reads the first).
    std::vector<std::string> vecAll = vecEnv;
    for (const std::string& strDefault : {"RMSD_MAP=" + sMap(), std::string("RMSD_MODBUS_TIMEOUT_MS=200"),
                                          std::string("RMSD_MODBUS_BACKOFF_MS=200"),
                                          std::string("RMSD_MODBUS_TCP_BACKOFF_MS=200")}) {
        // The name keeps its '=' so that a prefix test cannot match a longer name. For example,
        // given {"RMSD_MODBUS_TIMEOUT_MS=50"}, only the three other defaults are appended.
        const std::string strName = strDefault.substr(0, strDefault.find('=') + 1);
        const bool bGiven = std::any_of(vecEnv.begin(), vecEnv.end(), [&](const std::string& strEntry) {
            return strEntry.compare(0, strName.size(), strName) == 0;
        });
        if (!bGiven) {
            vecAll.push_back(strDefault);
        }
    }
    ASSERT_NO_FATAL_FAILURE(vStartService(vecAll));
}

void ModbusRig::vKillService()
{
    // SIGKILL gives rmsd no chance to clean up. The wait reaps it before the pointer is dropped.
    ASSERT_TRUE(m_poService && m_poService->bSignal(SIGKILL));
    int iStatus = 0;
    ASSERT_TRUE(m_poService->bWait(20000, iStatus));
    m_poService.reset();
}

long ModbusRig::lGet(int iAddr)
{
    int iStatus = amtest::iRunProgram({amtest::sBinPath("rmsctl"), "get", std::to_string(iAddr)},
                                      {"RMS_SOCKET=" + sSocket()}, m_oDir.sFile("get.out"), m_oDir.sFile("get.err"));
    std::string strOut = amtest::sReadFile(m_oDir.sFile("get.out"));
    // The value is taken after the first '=', so output such as "5=42" gives 42. A failed run, or
    // output with no '=', gives -1.
    size_t uEq = strOut.find('=');
    if (iStatus != 0 || uEq == std::string::npos) {
        return -1;
    }
    return std::stol(strOut.substr(uEq + 1));
}

bool ModbusRig::bWaitRegister(int iAddr, long lValue, int iTimeoutMs)
{
    return amtest::bWaitUntil([&] { return lGet(iAddr) == lValue; }, iTimeoutMs);
}

bool ModbusRig::bWaitServiceLog(const std::string& strText, size_t uTimes, int iTimeoutMs) const
{
    // Counts every occurrence in the whole of rmsd.err, including those from before the call, so
    // uTimes must include earlier matches.
    return amtest::bWaitUntil([&] { return amtest::uCount(sServiceLog(), strText) >= uTimes; }, iTimeoutMs);
}

bool ModbusRig::bReadRegisters(const std::vector<uint16_t>& vecAddr, std::vector<uint16_t>& vecValues)
{
    velmora::rms::CRmsConnection oConn;
    std::string strError;
    std::vector<uint8_t> vecReply;
    // A new connection is made per call, with a 10 s deadline for the round trip. A reply whose
    // value count differs from the number of addresses asked for counts as failure.
    return oConn.bConnect(sSocket(), strError) &&
           oConn.bRoundTrip(velmora::rms::vecReadRequest(vecAddr.data(), vecAddr.size()), vecReply,
                            velmora::rms::llNowMs() + 10000) &&
           velmora::rms::bParseValuesReply(vecReply.data(), vecReply.size(), vecValues) &&
           vecValues.size() == vecAddr.size();
}

bool ModbusRig::bWriteRegisters(const std::vector<velmora::rms::_SRmsRegPair>& vecPairs)
{
    velmora::rms::CRmsConnection oConn;
    std::string strError;
    std::vector<uint8_t> vecReply;
    return oConn.bConnect(sSocket(), strError) &&
           oConn.bRoundTrip(velmora::rms::vecWriteRequest(vecPairs), vecReply, velmora::rms::llNowMs() + 10000) &&
           velmora::rms::bParseOkReply(vecReply.data(), vecReply.size());
}

int ModbusRig::iMbpoll(int iPort, const std::vector<std::string>& vecArgs, std::string& strOut)
{
    // The caller's arguments follow these fixed ones.
    std::vector<std::string> vecArgv{"/usr/bin/mbpoll", "-m", "tcp", "-p", std::to_string(iPort), "-0", "-1"};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    int iStatus = amtest::iRunProgram(vecArgv, {}, m_oDir.sFile("mbpoll.out"), m_oDir.sFile("mbpoll.err"));
    // Standard output and standard error are returned together, in that order.
    strOut = amtest::sReadFile(m_oDir.sFile("mbpoll.out")) + amtest::sReadFile(m_oDir.sFile("mbpoll.err"));
    // Gives the exit code, or -1 when the program could not be run or did not exit normally, for
    // example when it was killed by a signal.
    return iStatus >= 0 && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

}  // namespace ammodbus
