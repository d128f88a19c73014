// Peers for the Modbus tests: a simulated field device (pymodbus, run by
// the system's /usr/bin/python3, over TCP or a serial line), a socat
// pseudo-terminal pair as that serial line, and a rig that runs rmsd with a
// map, the daemon and a sender on private paths (the fault rig's).
#ifndef AM_TEST_MODBUS_RIG_H
#define AM_TEST_MODBUS_RIG_H

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "rms_protocol.h"
#include "test_faults_rig.h"

namespace ammodbus {

using amtest::iFreePort;

// The simulated device (tests/support/modbus_device.py), driven through its
// standard input.
class Device {
public:
    // iPort 0: any free port (iPort() tells which). iSize: addresses per table.
    // vecUnits: units with tables of their own (none: one set for every unit).
    bool bStartTcp(const amtest::TempDir& oDir, int iPort, int iSize = 1000, const std::vector<int>& vecUnits = {});
    bool bStartRtu(const amtest::TempDir& oDir, const std::string& strTty, int iBaud, int iSize = 1000);
    int iPort() const { return m_iPort; }
    // Writes values from addr on (table: holding, input, coils, discrete), in
    // the tables of iUnit when the device was started with units.
    bool bSet(const std::string& strTable, int iAddr, const std::vector<int>& vecValues, int iUnit = -1);
    // Any other command of the device (unreachable, reachable, delay): true
    // when it answers "ok".
    bool bCommand(const std::string& strCommand) { return m_sCommand(strCommand) == "ok"; }
    // Read requests the device answered so far, or -1.
    long lReads();
    // Ends the device (its standard input closes) and waits for it.
    void vStop();

private:
    bool m_bStart(const amtest::TempDir& oDir, const std::vector<std::string>& vecArgs);
    std::string m_sCommand(const std::string& strCommand);

    std::unique_ptr<amtest::ChildProcess> m_poChild;
    std::string m_strOut;
    size_t m_uLines = 0;
    int m_iPort = 0;
    int m_iRun = 0;
};

// A Modbus TCP master nobody here wrote (tests/support/modbus_client.py,
// pymodbus), driven through its standard input: one request per command.
class Client {
public:
    bool bStart(const amtest::TempDir& oDir, int iPort);
    ~Client() { vStop(); }
    // "read FC ADDR COUNT" or "write FC ADDR V ..."; the answer line
    // ("ok ...", "exception CODE", "error ..."), empty when none came.
    std::string sRequest(const std::string& strCommand);
    void vStop();

private:
    std::unique_ptr<amtest::ChildProcess> m_poChild;
    std::string m_strOut;
    size_t m_uLines = 0;
};

// socat linking two pseudo-terminals: rmsd opens sDevice(), the simulated
// device sSim().
class PtyPair {
public:
    bool bStart(const amtest::TempDir& oDir);
    ~PtyPair() { m_oChild.vTerminate(); }
    std::string sDevice() const { return m_strDevice; }
    std::string sSim() const { return m_strSim; }

private:
    amtest::ChildProcess m_oChild;
    std::string m_strDevice;
    std::string m_strSim;
};

class ModbusRig : public amfault::FaultRig {
protected:
    void TearDown() override;
    std::string sMap() const { return m_oDir.sFile("rmsd.map"); }
    std::string sServiceLog() const { return amtest::sReadFile(m_oDir.sFile("rmsd.err")); }
    // Starts rmsd with this map and short Modbus time limits; vecEnv's
    // entries win over these.
    void vStartWithMap(const std::string& strMap, const std::vector<std::string>& vecEnv = {});
    // Ends rmsd at once (SIGKILL), as a crash would: its socket stays behind.
    void vKillService();
    // A register's value by rmsctl, or -1.
    long lGet(int iAddr);
    bool bWaitRegister(int iAddr, long lValue, int iTimeoutMs = 20000);
    bool bWaitServiceLog(const std::string& strText, size_t uTimes = 1, int iTimeoutMs = 20000) const;
    // Registers by the service's socket, in one request each: the values of
    // vecAddr, or the pairs written; false when the service did not answer.
    bool bReadRegisters(const std::vector<uint16_t>& vecAddr, std::vector<uint16_t>& vecValues);
    bool bWriteRegisters(const std::vector<velmora::rms::_SRmsRegPair>& vecPairs);
    // Runs mbpoll against 127.0.0.1:iPort; its output goes to strOut.
    int iMbpoll(int iPort, const std::vector<std::string>& vecArgs, std::string& strOut);

    Device m_oDevice;
};

}  // namespace ammodbus

#endif
