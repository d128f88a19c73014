// The seam's forwarding base: every call, with its arguments, results and
// output arguments, reaches the target (one whole environment, or the part
// it belongs to when three parts are given), and a derived class that
// overrides one call replaces exactly that one.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AlarmEnv.h"

using namespace velmora::alarm_manager;

namespace {

// A target that logs every call with its arguments and answers with values
// made from them (and from its own tag, so that two targets answer apart).
class CCallLog : public CAlarmEnv {
public:
    // The tag offsets every answer, so targets built with different tags return different values
    // and a test can tell which one answered a call.
    explicit CCallLog(int iTag) : m_iTag(iTag) {}

    // The answer is the call count after logging plus a million times the tag. The first call on a
    // fresh target with tag 1 gives 1 + 1000000 = 1000001, so two fresh targets with equal tags
    // answer alike only if each got exactly this call.
    int64_t tWallNow() override { return vLog("tWallNow") + 1000000LL * m_iTag; }
    // Same scheme with 2000 per tag: the first call on a fresh target with tag 2 answers 1 + 4000
    // = 4001.
    int64_t llMonoMs() override { return vLog("llMonoMs") + 2000LL * m_iTag; }
    void vSleepMs(int iMs) override { vLog("vSleepMs " + std::to_string(iMs)); }
    // Only the first descriptor is read and written. Setting its revents to POLLIN lets the caller
    // see whether an output argument written by the target comes back through a forwarding layer.
    int iPoll(struct pollfd* pstFds, unsigned int uCount, int iTimeoutMs) override
    {
        vLog("iPoll fd=" + std::to_string(pstFds[0].fd) + " n=" + std::to_string(uCount) + " t=" +
             std::to_string(iTimeoutMs));
        pstFds[0].revents = POLLIN;
        return m_iTag + 1;
    }

    // Writes the tag into the first value byte and returns 10 plus the tag, so both the result and
    // the output buffer identify the target.
    int iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum, unsigned char* pucRegValueBuf,
                         unsigned short usMaxRegNum) override
    {
        vLog("iGetValueWithReg a=" + std::to_string(pusRegAddrBuf[0]) + " n=" + std::to_string(usRegNum) +
             " max=" + std::to_string(usMaxRegNum));
        pucRegValueBuf[0] = static_cast<unsigned char>(m_iTag);
        return 10 + m_iTag;
    }
    int iCreatSubHandleWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum) override
    {
        vLog("iCreatSubHandleWithReg a=" + std::to_string(pusRegAddrBuf[0]) + " n=" + std::to_string(usRegNum));
        return 20 + m_iTag;
    }
    // Reads the maximum count through its pointer and writes the address, count and first value
    // back. With tag 2 the caller gets result 32, address 302, count 1 and value 2.
    int iSubscribeWithReg(int iSubHandle, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                          unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit) override
    {
        vLog("iSubscribeWithReg h=" + std::to_string(iSubHandle) + " max=" + std::to_string(*pusMaxRegNum) +
             " wait=" + std::to_string(iWaitLimit));
        pusRegAddrBuf[0] = static_cast<unsigned short>(300 + m_iTag);
        *pusRegNum = 1;
        pucRegValueBuf[0] = static_cast<unsigned char>(m_iTag);
        return 30 + m_iTag;
    }
    void vCloseSubHandle(int iSubHandle) override { vLog("vCloseSubHandle " + std::to_string(iSubHandle)); }
    // The cause text carries the tag, so a forwarder that drops the output string shows up as an
    // empty cause.
    bool bRegisterServiceDown(std::string& strCause) override
    {
        vLog("bRegisterServiceDown");
        strCause = "down " + std::to_string(m_iTag);
        return true;
    }
    unsigned long long ullServiceInstance() override
    {
        vLog("ullServiceInstance");
        return 500 + static_cast<unsigned long long>(m_iTag);
    }
    void vInterruptWait() override { vLog("vInterruptWait"); }

    // The output pid (400 plus tag) and the result (40 plus tag) both depend on the tag; the other
    // process calls follow the same pattern with their own bases.
    int iStartSender(const char* pcPath, const char* pcArgument, pid_t& iPid) override
    {
        vLog(std::string("iStartSender ") + pcPath + " " + pcArgument);
        iPid = 400 + m_iTag;
        return 40 + m_iTag;
    }
    int iStartMailer(const char* pcPath, const std::string& strMessage, pid_t& iPid) override
    {
        vLog(std::string("iStartMailer ") + pcPath + " " + strMessage);
        iPid = 500 + m_iTag;
        return 50 + m_iTag;
    }
    int iWaitProgram(pid_t iPid, int iTimeoutMs, int& iStatus) override
    {
        vLog("iWaitProgram " + std::to_string(iPid) + " " + std::to_string(iTimeoutMs));
        iStatus = 600 + m_iTag;
        return 60 + m_iTag;
    }
    void vKillProgram(pid_t iPid) override { vLog("vKillProgram " + std::to_string(iPid)); }

    // Public so tests can compare the log of a directly called target with the log of one reached
    // through a wrapper.
    std::vector<std::string> m_vecCalls;

private:
    // Returns the log size after appending, so the first call on a fresh object returns 1; the
    // clock answers therefore also count earlier calls.
    int64_t vLog(const std::string& strCall)
    {
        m_vecCalls.push_back(strCall);
        return static_cast<int64_t>(m_vecCalls.size());
    }

    int m_iTag;
};

// One call made on an environment, and what came back (results and output
// arguments) as text.
struct CallCase {
    const char* pcName;
    int iPart;  // 0 clock, 1 register service, 2 process runner
    // Makes one call with fixed arguments and renders the result and every output argument as
    // text, so a single string comparison checks both.
    std::function<std::string(CAlarmEnv&)> fnCall;
};

// Each entry names a call, the part that should receive it, and how to make it; the three tests
// below walk this same list.
std::vector<CallCase> vecCalls()
{
    return {
        {"tWallNow", 0, [](CAlarmEnv& o) { return std::to_string(o.tWallNow()); }},
        {"llMonoMs", 0, [](CAlarmEnv& o) { return std::to_string(o.llMonoMs()); }},
        {"vSleepMs", 0, [](CAlarmEnv& o) { o.vSleepMs(25); return std::string(); }},
        {"iPoll", 0,
         [](CAlarmEnv& o) {
             // Two descriptors are passed but only the first one's revents is reported, matching
             // what the logging target writes.
             struct pollfd astFds[2] = {{7, POLLIN, 0}, {8, POLLIN, 0}};
             int iReady = o.iPoll(astFds, 2, 150);
             return std::to_string(iReady) + " " + std::to_string(astFds[0].revents);
         }},
        {"iGetValueWithReg", 1,
         [](CAlarmEnv& o) {
             unsigned short ausAddr[1] = {40001};
             unsigned char aucValue[2] = {0, 0};
             int iResult = o.iGetValueWithReg(ausAddr, 1, aucValue, 4);
             return std::to_string(iResult) + " " + std::to_string(aucValue[0]);
         }},
        {"iCreatSubHandleWithReg", 1,
         [](CAlarmEnv& o) {
             unsigned short ausAddr[1] = {12};
             return std::to_string(o.iCreatSubHandleWithReg(ausAddr, 1));
         }},
        {"iSubscribeWithReg", 1,
         [](CAlarmEnv& o) {
             unsigned short ausAddr[1] = {0};
             unsigned short usNum = 0;
             // The maximum is passed by pointer and the target reads it into its log line, so a
             // forwarder must hand over the caller's value.
             unsigned short usMax = 1;
             unsigned char aucValue[2] = {0, 0};
             int iResult = o.iSubscribeWithReg(3, ausAddr, &usNum, aucValue, &usMax, 2000);
             return std::to_string(iResult) + " " + std::to_string(ausAddr[0]) + " " + std::to_string(usNum) + " " +
                    std::to_string(aucValue[0]);
         }},
        {"vCloseSubHandle", 1, [](CAlarmEnv& o) { o.vCloseSubHandle(9); return std::string(); }},
        {"bRegisterServiceDown", 1,
         [](CAlarmEnv& o) {
             std::string strCause;
             bool bDown = o.bRegisterServiceDown(strCause);
             return std::to_string(bDown) + " " + strCause;
         }},
        {"ullServiceInstance", 1, [](CAlarmEnv& o) { return std::to_string(o.ullServiceInstance()); }},
        {"vInterruptWait", 1, [](CAlarmEnv& o) { o.vInterruptWait(); return std::string(); }},
        {"iStartSender", 2,
         [](CAlarmEnv& o) {
             // Starts at -1 so a pid that was never written shows in the text.
             pid_t iPid = -1;
             int iResult = o.iStartSender("/bin/sender", "AT+ALARMSMS 5550100 hot", iPid);
             return std::to_string(iResult) + " " + std::to_string(iPid);
         }},
        {"iStartMailer", 2,
         [](CAlarmEnv& o) {
             pid_t iPid = -1;
             int iResult = o.iStartMailer("/bin/mailer", "To: ops\n\nhot\n", iPid);
             return std::to_string(iResult) + " " + std::to_string(iPid);
         }},
        {"iWaitProgram", 2,
         [](CAlarmEnv& o) {
             int iStatus = -1;
             int iResult = o.iWaitProgram(4242, 300, iStatus);
             return std::to_string(iResult) + " " + std::to_string(iStatus);
         }},
        {"vKillProgram", 2, [](CAlarmEnv& o) { o.vKillProgram(4343); return std::string(); }},
    };
}

// Replaces only the start of the sender: nothing is started, nothing reaches
// the target.
class CNoSender : public CAlarmEnvWrapper {
public:
    using CAlarmEnvWrapper::CAlarmEnvWrapper;

    // The pid is set to -1 and EPERM is returned without calling the base, which the override test
    // expects as EPERM followed by " -1".
    int iStartSender(const char*, const char*, pid_t& iPid) override
    {
        iPid = -1;
        return EPERM;
    }
};

TEST(AlarmEnvWrapper, EveryCallReachesTheWholeTarget)
{
    // Each case gets fresh objects with the same tag, so answers and logs match only when the
    // wrapper makes exactly one call with the same arguments.
    for (const CallCase& c : vecCalls()) {
        SCOPED_TRACE(c.pcName);
        CCallLog oDirect(1);
        CCallLog oTarget(1);
        CAlarmEnvWrapper oWrapper(oTarget);
        const std::string strExpected = c.fnCall(oDirect);
        EXPECT_EQ(c.fnCall(oWrapper), strExpected);
        // Guards the table itself: each lambda must make exactly one call, or the log comparison
        // would prove less.
        ASSERT_EQ(oDirect.m_vecCalls.size(), 1u);
        EXPECT_EQ(oTarget.m_vecCalls, oDirect.m_vecCalls);
    }
}

TEST(AlarmEnvWrapper, EveryCallReachesItsOwnPart)
{
    for (const CallCase& c : vecCalls()) {
        SCOPED_TRACE(c.pcName);
        // Tags 1, 2 and 3 make the three parts answer apart. The direct target takes the tag of
        // the part that should answer; for example, iWaitProgram (part 2) uses tag 3 and expects
        // "63 603".
        CCallLog aoParts[3] = {CCallLog(1), CCallLog(2), CCallLog(3)};
        CAlarmEnvWrapper oWrapper(aoParts[0], aoParts[1], aoParts[2]);
        CCallLog oDirect(c.iPart + 1);
        const std::string strExpected = c.fnCall(oDirect);
        EXPECT_EQ(c.fnCall(oWrapper), strExpected);
        for (int i = 0; i < 3; ++i) {
            // The owning part's log must equal the direct log, and the two other parts must have
            // logged nothing.
            EXPECT_EQ(aoParts[i].m_vecCalls, i == c.iPart ? oDirect.m_vecCalls : std::vector<std::string>()) << i;
        }
    }
}

TEST(AlarmEnvWrapper, AnOverrideReplacesExactlyItsCall)
{
    for (const CallCase& c : vecCalls()) {
        SCOPED_TRACE(c.pcName);
        const bool bReplaced = std::string(c.pcName) == "iStartSender";
        CCallLog oDirect(1);
        CCallLog oTarget(1);
        CNoSender oWrapper(oTarget);
        // For the replaced call the direct target is never called, so its log stays empty and the
        // expected text is EPERM followed by the pid -1.
        const std::string strExpected = bReplaced ? std::to_string(EPERM) + " -1" : c.fnCall(oDirect);
        EXPECT_EQ(c.fnCall(oWrapper), strExpected);
        // For the replaced call this requires an empty target log, since the direct log is empty.
        // For every other call the logs must match as in the plain forwarding test.
        EXPECT_EQ(oTarget.m_vecCalls, oDirect.m_vecCalls);
        // Checks the converse too: every call except the replaced one still reaches the target.
        EXPECT_EQ(oTarget.m_vecCalls.empty(), bReplaced);
    }
}

}  // namespace
