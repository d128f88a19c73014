/*
 * Runs a mosquitto broker for tests from a private temporary directory and drives the mosquitto
 * client tools against it. The first bStart calls bPrepare once, which picks a port, writes the
 * password file and TLS material through bRunTool, and writes the configuration. bLaunch then
 * starts the broker and waits for its log to report it running. vStop and vKill end the child and
 * hold the port, so a later bStart reuses the same port and files. MqttSubscriber and bPublish
 * build their command lines from vecClientArgs, so they always match the broker's host, port,
 * credentials and TLS files.
 */
#include "MqttBroker.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace amtest {

namespace {

// The tools are called by absolute path, so no search of PATH is involved.
const char* const kMosquitto = "/usr/sbin/mosquitto";
const char* const kMosquittoPub = "/usr/bin/mosquitto_pub";
const char* const kMosquittoSub = "/usr/bin/mosquitto_sub";
const char* const kMosquittoPasswd = "/usr/bin/mosquitto_passwd";
const char* const kOpenssl = "/usr/bin/openssl";
// Bounds both the wait for the broker to report it is running and the wait for a killed broker to
// end.
const int kStartTimeoutMs = 15000;

// The minimal openssl configuration of the test CA: no system file is read.
const char* const kOpensslConfig =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = amtest\n"
    "[v3_ca]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n";

const char* const kServerExtensions =
    "basicConstraints = CA:FALSE\n"
    "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
    "extendedKeyUsage = serverAuth\n";

const char* const kClientExtensions =
    "basicConstraints = CA:FALSE\n"
    "extendedKeyUsage = clientAuth\n";

// Makes a self-signed CA as strName.key and strName.crt: an unencrypted EC prime256v1 key and a
// certificate valid for 30 days. openssl.cnf must already be in strDir, because -config points at
// it.
bool bMakeCa(const std::string& strDir, const std::string& strName, std::string& strWhy)
{
    const std::string strBase = strDir + "/" + strName;
    return bRunTool({kOpenssl, "req", "-x509", "-config", strDir + "/openssl.cnf", "-extensions", "v3_ca",
                     "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     strBase + ".key", "-out", strBase + ".crt", "-days", "30", "-subj", "/CN=" + strName},
                    strDir, strWhy);
}

// A key and a certificate for strCommonName signed by the CA ca.{crt,key}.
bool bMakeSigned(const std::string& strDir, const std::string& strName, const std::string& strCommonName,
                 const char* pcExtensions, std::string& strWhy)
{
    const std::string strBase = strDir + "/" + strName;
    vWriteFile(strBase + ".ext", pcExtensions);
    // The signing step runs only if the request was made; strWhy then tells which of the two
    // failed. -CAcreateserial leaves a serial file beside the CA.
    return bRunTool({kOpenssl, "req", "-new", "-config", strDir + "/openssl.cnf", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", strBase + ".key", "-out",
                     strBase + ".csr", "-subj", "/CN=" + strCommonName},
                    strDir, strWhy) &&
           bRunTool({kOpenssl, "x509", "-req", "-in", strBase + ".csr", "-CA", strDir + "/ca.crt", "-CAkey",
                     strDir + "/ca.key", "-CAcreateserial", "-out", strBase + ".crt", "-days", "30", "-extfile",
                     strBase + ".ext"},
                    strDir, strWhy);
}

// Numbers each tool run so that every run gets its own output files; it is atomic so that
// concurrent callers still get distinct numbers.
std::atomic<int> g_iToolRun{0};

}  // namespace

bool bRunTool(const std::vector<std::string>& vecArgv, const std::string& strDir, std::string& strWhy)
{
    // The third run in /tmp/x, for example, writes /tmp/x/tool3.out and /tmp/x/tool3.err.
    const std::string strBase = strDir + "/tool" + std::to_string(++g_iToolRun);
    int iStatus = iRunProgram(vecArgv, {}, strBase + ".out", strBase + ".err");
    // A negative status means the program could not be run. A run killed by a signal fails just as
    // a nonzero exit does.
    if (iStatus >= 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) {
        return true;
    }
    strWhy = vecArgv[0] + " failed (status " + std::to_string(iStatus) + "): " + sReadFile(strBase + ".out") +
             sReadFile(strBase + ".err");
    return false;
}

// The log path is fixed here; bLaunch sends the broker's stderr there and sLog reads it.
MqttBroker::MqttBroker(const MqttBrokerOptions& stOptions)
    : m_stOptions(stOptions), m_strLogPath(m_oDir.sFile("broker.log"))
{
}

MqttBroker::~MqttBroker()
{
    vKill();
}

std::string MqttBroker::sCaFile() const
{
    return m_stOptions.bTls ? m_oDir.sFile("ca.crt") : std::string();
}

std::string MqttBroker::sClientCertFile() const
{
    return m_stOptions.bTls && m_stOptions.bClientCert ? m_oDir.sFile("client.crt") : std::string();
}

std::string MqttBroker::sClientKeyFile() const
{
    return m_stOptions.bTls && m_stOptions.bClientCert ? m_oDir.sFile("client.key") : std::string();
}

std::string MqttBroker::sOtherCaFile(std::string& strWhy)
{
    // The access check means the CA is made on the first call only. openssl.cnf is written first,
    // because the broker may never have made its own TLS material.
    const std::string strPath = m_oDir.sFile("other-ca.crt");
    if (access(strPath.c_str(), R_OK) != 0) {
        vWriteFile(m_oDir.sFile("openssl.cnf"), kOpensslConfig);
        if (!bMakeCa(m_oDir.sPath(), "other-ca", strWhy)) {
            return std::string();
        }
    }
    return strPath;
}

std::string MqttBroker::sPasswordFile(const std::string& strName, const std::string& strPassword) const
{
    const std::string strPath = m_oDir.sFile(strName);
    vWriteFile(strPath, strPassword + "\n", 0600);
    return strPath;
}

bool MqttBroker::bMakeTls(std::string& strWhy)
{
    const std::string& strDir = m_oDir.sPath();
    // The configuration must exist before bMakeCa and bMakeSigned, which both pass it to openssl.
    vWriteFile(m_oDir.sFile("openssl.cnf"), kOpensslConfig);
    if (!bMakeCa(strDir, "ca", strWhy) || !bMakeSigned(strDir, "server", "localhost", kServerExtensions, strWhy)) {
        return false;
    }
    return !m_stOptions.bClientCert || bMakeSigned(strDir, "client", "amtest-client", kClientExtensions, strWhy);
}

void MqttBroker::vWriteConfig() const
{
    // With log_dest stderr the log lands in m_strLogPath. sLog, bLaunch and MqttSubscriber::bReady
    // all search that log for text the broker writes.
    std::string strConfig = "per_listener_settings false\npersistence false\nlog_dest stderr\nlog_type all\n";
    if (geteuid() == 0) {
        // Run as root, the broker would switch to its own user, which cannot
        // read the private directory: it stays the caller.
        struct passwd* poUser = getpwuid(geteuid());
        strConfig += std::string("user ") + (poUser != nullptr ? poUser->pw_name : "root") + "\n";
    }
    strConfig += "listener " + std::to_string(m_iPort) + " " + m_strHost + "\n";
    if (m_stOptions.strUser.empty()) {
        strConfig += "allow_anonymous true\n";
    } else {
        // The passwd file is the one bPrepare made with mosquitto_passwd.
        strConfig += "allow_anonymous false\npassword_file " + m_oDir.sFile("passwd") + "\n";
    }
    if (m_stOptions.bTls) {
        strConfig += "cafile " + m_oDir.sFile("ca.crt") + "\ncertfile " + m_oDir.sFile("server.crt") +
                     "\nkeyfile " + m_oDir.sFile("server.key") + "\n";
        if (m_stOptions.bClientCert) {
            strConfig += "require_certificate true\n";
        }
    }
    vWriteFile(m_oDir.sFile("mosquitto.conf"), strConfig);
}

bool MqttBroker::bPrepare(std::string& strWhy)
{
    // A result of 0 means iFreePort found no port.
    m_iPort = iFreePort();
    if (m_iPort == 0) {
        strWhy = "no free loopback port";
        return false;
    }
    if (!m_stOptions.strUser.empty()) {
        const std::string strPasswd = m_oDir.sFile("passwd");
        if (!bRunTool({kMosquittoPasswd, "-c", "-b", strPasswd, m_stOptions.strUser, m_stOptions.strPassword},
                      m_oDir.sPath(), strWhy)) {
            return false;
        }
        // Limits the password file to its owner.
        chmod(strPasswd.c_str(), 0600);
    }
    if (m_stOptions.bTls && !bMakeTls(strWhy)) {
        return false;
    }
    vWriteConfig();
    // Once this is set, restarts skip the preparation and reuse the port, password file and
    // certificates.
    m_bPrepared = true;
    return true;
}

bool MqttBroker::bStart(std::string& strWhy)
{
    if (!m_bPrepared && !bPrepare(strWhy)) {
        return false;
    }
    if (m_bStartedOnce) {
        return bLaunch(strWhy);  // a restart keeps its port
    }
    // The first start: a port taken by another process between its pick and
    // the broker's bind is picked again.
    for (int iTry = 1; !bLaunch(strWhy); ++iTry) {
        if (iTry == 3 || sLog().find("Address already in use") == std::string::npos) {
            return false;
        }
        m_iPort = iFreePort();
        vWriteConfig();
    }
    m_bStartedOnce = true;
    return true;
}

bool MqttBroker::bLaunch(std::string& strWhy)
{
    // The hold is released just before the broker binds the port, or the broker could not bind it.
    m_oPortHold.vRelease();
    if (!m_oChild.bStart({kMosquitto, "-c", m_oDir.sFile("mosquitto.conf")}, {}, m_oDir.sFile("broker.out"),
                         m_strLogPath)) {
        strWhy = std::string("cannot start ") + kMosquitto;
        return false;
    }
    // Ready once it says it runs (after its listener is open); a broker that
    // ended (the port taken meanwhile, a bad file) fails at once.
    bool bUp = bWaitUntil([&] { return sLog().find(" running") != std::string::npos || !m_oChild.bRunning(); },
                          kStartTimeoutMs);
    if (!bUp || !m_oChild.bRunning()) {
        strWhy = "the broker did not come up on port " + std::to_string(m_iPort) + ": " + sLog();
        // The child is killed and reaped so that no stray broker is left behind after a failed
        // start.
        m_oChild.bSignal(SIGKILL);
        int iStatus = 0;
        m_oChild.bWait(kStartTimeoutMs, iStatus);
        return false;
    }
    return true;
}

void MqttBroker::vStop()
{
    m_oChild.vTerminate();
    vHoldPort();
}

void MqttBroker::vKill()
{
    // The wait runs only when bSignal reports success.
    if (m_oChild.bSignal(SIGKILL)) {
        int iStatus = 0;
        m_oChild.bWait(kStartTimeoutMs, iStatus);
    }
    vHoldPort();
}

// Between a stop and the next start nobody else may take the port: a
// broker of a test running beside would answer in this one's place.
void MqttBroker::vHoldPort()
{
    // Before the first successful start there is no port to keep, and a running broker already
    // occupies its own port.
    if (m_bStartedOnce && !m_oChild.bRunning()) {
        m_oPortHold.bHold(m_iPort);
    }
}

bool MqttBroker::bRestart(std::string& strWhy)
{
    vStop();
    return bStart(strWhy);
}

std::vector<std::string> MqttBroker::vecClientArgs() const
{
    std::vector<std::string> vecArgs = {"-h", m_strHost, "-p", std::to_string(m_iPort)};
    if (!m_stOptions.strUser.empty()) {
        // The password travels on the client's command line.
        vecArgs.insert(vecArgs.end(), {"-u", m_stOptions.strUser, "-P", m_stOptions.strPassword});
    }
    if (m_stOptions.bTls) {
        vecArgs.insert(vecArgs.end(), {"--cafile", sCaFile()});
    }
    if (m_stOptions.bTls && m_stOptions.bClientCert) {
        vecArgs.insert(vecArgs.end(), {"--cert", sClientCertFile(), "--key", sClientKeyFile()});
    }
    return vecArgs;
}

bool MqttBroker::bPublish(const std::string& strTopic, const std::string& strPayload, bool bRetain,
                          std::string& strWhy) const
{
    std::vector<std::string> vecArgv = {kMosquittoPub};
    const std::vector<std::string> vecConnect = vecClientArgs();
    vecArgv.insert(vecArgv.end(), vecConnect.begin(), vecConnect.end());
    vecArgv.insert(vecArgv.end(), {"-q", "1", "-t", strTopic});
    // -n sends an empty message; with -r that clears the retained message on the topic.
    if (strPayload.empty()) {
        vecArgv.push_back("-n");
    } else {
        vecArgv.insert(vecArgv.end(), {"-m", strPayload});
    }
    if (bRetain) {
        vecArgv.push_back("-r");
    }
    return bRunTool(vecArgv, m_oDir.sPath(), strWhy);
}

MqttSubscriber::MqttSubscriber(const MqttBroker& oBroker, const std::vector<std::string>& vecTopics,
                               const std::string& strClientId)
    : m_oBroker(oBroker), m_strClientId(strClientId), m_strOutPath(oBroker.sDir() + "/sub-" + strClientId + ".out")
{
    // The client id also names the subscriber's output files and is the text bReady looks for in
    // the broker's log.
    std::vector<std::string> vecArgv = {kMosquittoSub, "-v", "-q", "1", "-i", strClientId};
    const std::vector<std::string> vecConnect = oBroker.vecClientArgs();
    vecArgv.insert(vecArgv.end(), vecConnect.begin(), vecConnect.end());
    for (const std::string& strTopic : vecTopics) {
        vecArgv.insert(vecArgv.end(), {"-t", strTopic});
    }
    m_bStarted = m_oChild.bStart(vecArgv, {}, m_strOutPath, oBroker.sDir() + "/sub-" + strClientId + ".err");
}

bool MqttSubscriber::bReady(int iTimeoutMs)
{
    // This relies on log_type all in the config. The final bRunning check rejects a client that
    // exited before the acknowledgement came.
    const std::string strAck = "Sending SUBACK to " + m_strClientId;
    return m_bStarted &&
           bWaitUntil([&] { return m_oBroker.sLog().find(strAck) != std::string::npos || !m_oChild.bRunning(); },
                      iTimeoutMs) &&
           m_oChild.bRunning();
}

bool MqttSubscriber::bWaitFor(const std::string& strText, size_t uTimes, int iTimeoutMs) const
{
    // Each check rereads the whole output file and counts occurrences, so messages from before the
    // call count too.
    return bWaitUntil([&] { return uCount(sOutput(), strText) >= uTimes; }, iTimeoutMs);
}

}  // namespace amtest
