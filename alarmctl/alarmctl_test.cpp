// alarmctl test NAME [--send]: the alarm's message composed now with the
// register service's current values, as a send would compose it; --send runs
// the sender once per phone number as the daemon does, without counting it
// in the trigger store.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <ctime>
#include <unistd.h>

#include "CExprUtil.h"
#include "CMqttPublisher.h"
#include "MqttJson.h"
#include "MqttSettings.h"
#include "alarmctl.h"
#include "rms_protocol.h"
#include "rmsapi.h"
#include "text_out.h"

namespace velmora {
namespace alarmctl {

namespace {

// Prints the reason and the usage line to stderr and returns kExitError.
int iTestUsage(const std::string& strWhat)
{
    fprintf(stderr, "alarmctl: %s\nusage: alarmctl test NAME [--send]\n", strWhat.c_str());
    return kExitError;
}

// Returns the first accepted record whose name matches exactly. When none matches, bRejected says
// whether some record that has a source line shows the same name, which lets iTest choose between
// "rejected" and "no alarm named".
const SRecord* pstFindAlarm(const SConfig& stConfig, const std::string& strName, bool& bRejected)
{
    bRejected = false;
    for (const SRecord& stRecord : stConfig.vecRecords) {
        if (stRecord.eRead == EAlarmRecordAccepted && strName == stRecord.stInfo.m_szName) {
            return &stRecord;
        }
        // Accumulates across all earlier records. A later accepted match is still returned, and
        // the flag is then ignored.
        bRejected = bRejected || (stRecord.pstLine != nullptr && stRecord.strShownName() == strName);
    }
    return nullptr;
}

}  // namespace

// Makes one entry per distinct register variable, starting at 0, and skips tokens of other kinds.
// For example, "{$1}+{$1}" yields the single entry 1.
RegInfoMap mapConditionRegs(const ExprTokenVector& vecTokens)
{
    RegInfoMap mapRegInfo;
    for (const ExprToken& oToken : vecTokens) {
        if (oToken.second == ETokenVariable) {
            mapRegInfo[usRegAddrFromText(oToken.first.c_str())].m_iRegValue = 0;
        }
    }
    return mapRegInfo;
}

// Reads every mapped register in one request, in the map's ascending address order, and stores
// each 16-bit value back by address. Returns false, with the socket path on stderr, when the call
// fails.
bool bReadRegisters(RegInfoMap& mapRegInfo)
{
    std::vector<unsigned short> vecAddr;
    for (const auto& oReg : mapRegInfo) {
        vecAddr.push_back(oReg.first);
    }
    // A condition without registers still reads address 0, so the register service must answer for
    // every test. Address 0 is not in the map, so its value is discarded.
    if (vecAddr.empty()) {
        vecAddr.push_back(0);
    }
    // Each register takes two bytes, so 3 registers need 6 bytes.
    std::vector<unsigned char> vecValues(2 * vecAddr.size(), 0);
    unsigned short usCount = static_cast<unsigned short>(vecAddr.size());
    if (iGetValueWithReg(vecAddr.data(), usCount, vecValues.data(), usCount) != 0) {
        fprintf(stderr, "alarmctl: cannot read registers from the register service at %s\n",
                velmora::rms::sSocketPath().c_str());
        return false;
    }
    for (size_t i = 0; i < vecAddr.size(); ++i) {
        auto it = mapRegInfo.find(vecAddr[i]);
        if (it != mapRegInfo.end()) {
            uint16_t usValue = 0;
            // Copied byte-wise, so the values never need aligned access. Each result lies in
            // 0..65535.
            memcpy(&usValue, &vecValues[2 * i], sizeof(usValue));  // host byte order
            it->second.m_iRegValue = usValue;
        }
    }
    return true;
}

namespace {

void vPrintCondition(RegInfoMap& mapRegInfo, const SRecord& stRecord)
{
    std::string strRegisters;
    for (const auto& oReg : mapRegInfo) {
        strRegisters += " " + std::to_string(oReg.first) + "=" + std::to_string(oReg.second.m_iRegValue);
    }
    // A single-token condition is reported as a change alarm and is not evaluated; only the
    // current register values are listed.
    if (stRecord.vecTokens.size() == 1) {
        printf("condition: %s (a change alarm: sent when the register changes)%s%s\n",
               stRecord.stInfo.m_szCondition, strRegisters.empty() ? "" : ", now", strRegisters.c_str());
        return;
    }
    int iValue = 0;
    // Held while evaluating, so that a failure's reason can be printed through
    // CLogCapture::strReason.
    CLogCapture oCapture;
    int iRc = CExprUtil::m_iCalcExpr(stRecord.vecTokens, mapRegInfo, iValue);
    if (iRc != AM_SUCCESS) {
        printf("condition: %s cannot be evaluated now: %s\n", stRecord.stInfo.m_szCondition,
               CLogCapture::strReason(oCapture.vecTake()).c_str());
        return;
    }
    // Any nonzero value holds. For example, "{$1}>5" with register 1 at 9 prints "condition:
    // {$1}>5 is 1 (holds), with 1=9".
    printf("condition: %s is %d (%s)%s%s\n", stRecord.stInfo.m_szCondition, iValue,
           iValue != 0 ? "holds" : "does not hold", strRegisters.empty() ? "" : ", with", strRegisters.c_str());
}

// With MQTT on, the test send is also one event of kind "test" on the
// device's events topic (a client of its own: the daemon's connection and
// status stay untouched). Waits up to 5 s for the broker's acknowledgement.
const int kMqttTestFlushMs = 5000;

void vPublishTestEvent(const _SAlarmInfo& stInfo, const RegInfoMap& mapRegInfo, const std::string& strContent)
{
    const SMqttSettings stSettings = stReadMqttSettings();
    if (!stSettings.m_bEnabled()) {
        return;
    }
    // Problems are checked for this process's effective user. Only the first problem is printed.
    const std::vector<std::string> vecProblems = vecMqttProblems(stSettings, geteuid());
    if (!vecProblems.empty()) {
        printf("mqtt: not published, %s (alarmctl check tells more)\n",
               text::strTerminal(vecProblems.front()).c_str());
        return;
    }
    SMqttEvent stEvent;
    stEvent.m_strAlarm = stInfo.m_szName;
    stEvent.m_eKind = ESendTest;
    stEvent.m_strMessage = strContent;
    stEvent.m_uiMax = stInfo.m_uiMaxRetryTimes;
    stEvent.m_llTime = static_cast<int64_t>(time(nullptr));
    for (const auto& oReg : mapRegInfo) {
        stEvent.m_mapRegisters[oReg.first] = oReg.second.m_iRegValue;
    }
    // On the heap: a publisher whose thread cannot be stopped in time stays
    // until the process ends.
    std::unique_ptr<CMqttPublisher> poPublisher(new CMqttPublisher(stSettings, false));
    // When setup fails the unique_ptr destroys the publisher on return.
    if (!poPublisher->m_bStart()) {
        printf("mqtt: not published, the client could not be set up\n");
        return;
    }
    poPublisher->m_oOutbox().m_vPostEvent(strEventJson(stEvent));
    const std::string strTopic = poPublisher->m_strEventTopic();
    // When the stop fails, release() keeps the destructor from running on a publisher whose stop
    // did not complete, and the object stays allocated.
    if (!poPublisher->m_bStop(kMqttTestFlushMs, true)) {
        poPublisher.release();
        printf("mqtt: not published to %s (broker not reached)\n", strTopic.c_str());
        return;
    }
    // After a completed stop, m_bAllDelivered alone decides which line is printed.
    printf(poPublisher->m_bAllDelivered() ? "mqtt: published to %s\n"
                                          : "mqtt: not published to %s (broker not reached)\n",
           strTopic.c_str());
}

}  // namespace

// Any number of "--send" arguments is accepted. The first other non-empty argument is the name; a
// second name or an empty argument gives the usage message.
int iTest(const std::vector<std::string>& vecArgs)
{
    bool bSend = false;
    std::string strName;
    for (const std::string& strArg : vecArgs) {
        if (strArg == "--send") {
            bSend = true;
        } else if (strName.empty() && !strArg.empty()) {
            strName = strArg;
        } else {
            return iTestUsage("one alarm name, and --send at most");
        }
    }
    if (strName.empty()) {
        return iTestUsage("which alarm? give its name");
    }
    SConfig stConfig;
    vLoadConfig(stConfig);
    // Both the file read and its record count must be good before a lookup is attempted.
    if (!stConfig.bReadable || !stConfig.bCountOk) {
        fprintf(stderr, "alarmctl: cannot read the alarms from %s (alarmctl check tells why)\n", pcConfigPath());
        return kExitError;
    }
    bool bRejected = false;
    const SRecord* pstRecord = pstFindAlarm(stConfig, strName, bRejected);
    if (pstRecord == nullptr) {
        fprintf(stderr, "alarmctl: %s '%s' in %s\n", bRejected ? "the daemon rejects the alarm" : "no alarm named",
                text::strTerminal(strName).c_str(), pcConfigPath());
        return kExitError;
    }
    _SAlarmInfo stInfo = pstRecord->stInfo;
    RegInfoMap mapRegInfo = mapConditionRegs(pstRecord->vecTokens);
    // Registers are read before anything is printed. If the service cannot be reached, the command
    // exits with kExitProblem and no output on stdout.
    if (!bReadRegisters(mapRegInfo)) {
        return kExitProblem;
    }
    printf("alarm: %s (alarm%d)\n", text::strTerminal(stInfo.m_szName).c_str(), pstRecord->n);
    vPrintCondition(mapRegInfo, *pstRecord);
    std::string strContent;
    {
        CLogCapture oCapture;
        // If the message cannot be composed, nothing is listed or sent. The captured reason is
        // printed and the exit is kExitProblem.
        if (CWorkThread::m_iComposeContent(stInfo, strContent) != AM_SUCCESS) {
            printf("message: cannot be composed, nothing would be sent: %s\n",
                   CLogCapture::strReason(oCapture.vecTake()).c_str());
            return kExitProblem;
        }
    }
    printf("message: %s\n", text::strTerminal(strContent).c_str());
    // Only phone numbers are listed and sent to.
    if (stInfo.m_setPhoneNumber.empty()) {
        printf("to: no phone number (e-mail addresses are not sent to)\n");
    }
    for (const std::string& strPhone : stInfo.m_setPhoneNumber) {
        printf("to: %s\n", strPhone.c_str());
    }
    if (bSend) {
        // Flushed so the lines printed so far come before any output the sender run produces.
        fflush(stdout);
        for (const std::string& strPhone : stInfo.m_setPhoneNumber) {
            vRunAlarmSender(stInfo, strPhone, strContent);
            printf("sent: %s (not counted in the trigger store)\n", strPhone.c_str());
        }
        fflush(stdout);
        // Published after all phone sends, with the same message and the register values read
        // earlier.
        vPublishTestEvent(stInfo, mapRegInfo, strContent);
    }
    // The exit code depends on the final flush, so a stdout that cannot be written, such as a
    // closed pipe, gives kExitProblem.
    return fflush(stdout) == 0 ? kExitOk : kExitProblem;
}

}  // namespace alarmctl
}  // namespace velmora
