// The register service's poll loop: each participant's deadline bounds
// the wait, each gets back exactly the entries it added, and a stop ends
// the pass. Timed cases run on an injected clock and wait function.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CPollLoop.h"
#include "rms_protocol.h"

namespace {

// A participant that records what the loop hands it.
class CTestParticipant : public CPollParticipant {
public:
    CTestParticipant(std::string strName, std::vector<std::string>& vecTrace)
        : m_strName(std::move(strName)), m_vecTrace(vecTrace)
    {
    }

    std::vector<int> m_vecFds;
    int64_t m_llDueMs = -1;  // -1: nothing timed
    int64_t m_llRepeatMs = 0;  // when due: 0 stops the loop, else due again this much later
    int m_iStopOnHandle = 0;  // 0: go on
    CPollLoop* m_poLoop = nullptr;
    std::vector<struct pollfd> m_vecGot;  // entries of the last vHandle

    void vExpire(int64_t llNowMs) override
    {
        if (m_llDueMs < 0 || llNowMs < m_llDueMs) {
            return;
        }
        m_vecTrace.push_back(m_strName + " due at " + std::to_string(llNowMs));
        if (m_llRepeatMs == 0) {
            m_poLoop->vStop(static_cast<int>(llNowMs));
        } else {
            m_llDueMs = llNowMs + m_llRepeatMs;
        }
    }
    void vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t) override
    {
        for (int iFd : m_vecFds) {
            vecPoll.push_back({iFd, POLLIN, 0});
        }
    }
    int64_t llNextDeadlineMs(int64_t) const override { return m_llDueMs; }
    void vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t) override
    {
        m_vecTrace.push_back(m_strName + " handled");
        m_vecGot.assign(pstPoll, pstPoll + uCount);
        if (m_iStopOnHandle != 0) {
            m_poLoop->vStop(m_iStopOnHandle);
        }
    }

private:
    std::string m_strName;
    std::vector<std::string>& m_vecTrace;
};

TEST(RmsdLoop, WaitEndsAtTheEarliestDeadline)
{
    const int64_t kNow = 1000;
    struct Case {
        const char* pcName;
        std::vector<int64_t> vecDue;
        int iTimeout;
    } aCases[] = {
        {"no participant", {}, -1},
        {"nothing timed", {-1, -1}, -1},
        {"one deadline", {1050}, 50},
        {"the earliest of several", {1050, 1020, -1}, 20},
        {"overdue", {1030, 900}, 0},
        {"far off: a minute at most", {kNow + 3600000}, 60000},
    };
    for (const Case& stCase : aCases) {
        std::vector<std::string> vecTrace;
        CPollLoop oLoop([] { return kNow; });
        std::vector<std::unique_ptr<CTestParticipant>> vecParts;
        for (int64_t llDue : stCase.vecDue) {
            vecParts.emplace_back(new CTestParticipant("p", vecTrace));
            vecParts.back()->m_llDueMs = llDue;
            oLoop.vAdd(vecParts.back().get());
        }
        EXPECT_EQ(oLoop.iTimeoutMs(kNow), stCase.iTimeout) << stCase.pcName;
    }
}

// The waits the loop asks for follow the deadlines as they move; a
// participant that comes due is run before the next wait.
TEST(RmsdLoop, DeadlinesDriveTheWaits)
{
    int64_t llClock = 1000;
    std::vector<int> vecWaits;
    CPollLoop oLoop([&llClock] { return llClock; },
                    [&llClock, &vecWaits](struct pollfd*, nfds_t, int iTimeoutMs) {
                        vecWaits.push_back(iTimeoutMs);
                        llClock += iTimeoutMs;  // nothing ready: the whole wait passes
                        return 0;
                    });
    std::vector<std::string> vecTrace;
    CTestParticipant oTicker("ticker", vecTrace);
    oTicker.m_llDueMs = 1025;
    oTicker.m_llRepeatMs = 25;
    CTestParticipant oStopper("stopper", vecTrace);
    oStopper.m_llDueMs = 1040;
    oStopper.m_poLoop = &oLoop;
    oLoop.vAdd(&oTicker);
    oLoop.vAdd(&oStopper);
    EXPECT_EQ(oLoop.iRun(), 1040);
    EXPECT_EQ(vecWaits, (std::vector<int>{25, 15}));
    EXPECT_EQ(vecTrace, (std::vector<std::string>{"ticker handled", "stopper handled", "ticker due at 1025",
                                                  "ticker handled", "stopper handled", "stopper due at 1040"}));
}

TEST(RmsdLoop, WaitFailureEndsTheRunButAnInterruptedWaitDoesNot)
{
    std::vector<int> vecErrnos{EINTR, EIO};
    size_t uCalls = 0;
    CPollLoop oLoop([] { return int64_t(0); },
                    [&](struct pollfd*, nfds_t, int) {
                        errno = vecErrnos[uCalls++];
                        return -1;
                    });
    EXPECT_EQ(oLoop.iRun(), -1);
    EXPECT_EQ(uCalls, 2u);
}

// Real descriptors: every participant, in the order added, gets its own
// entries with what poll() saw; the one that stops the loop is the last
// handled in that pass.
TEST(RmsdLoop, EachParticipantGetsItsOwnEntries)
{
    int aiQuiet[2];
    int aiReady[2];
    int aiOther[2];
    ASSERT_EQ(pipe(aiQuiet), 0);
    ASSERT_EQ(pipe(aiReady), 0);
    ASSERT_EQ(pipe(aiOther), 0);
    ASSERT_EQ(write(aiReady[1], "x", 1), 1);
    ASSERT_EQ(write(aiOther[1], "y", 1), 1);
    CPollLoop oLoop(velmora::rms::llNowMs);
    std::vector<std::string> vecTrace;
    CTestParticipant oTwo("two", vecTrace);
    oTwo.m_vecFds = {aiQuiet[0], aiReady[0]};
    CTestParticipant oNone("none", vecTrace);
    CTestParticipant oStopper("stopper", vecTrace);
    oStopper.m_vecFds = {aiOther[0]};
    oStopper.m_iStopOnHandle = 9;
    oStopper.m_poLoop = &oLoop;
    CTestParticipant oAfter("after", vecTrace);
    oAfter.m_vecFds = {aiReady[0]};
    for (CTestParticipant* po : {&oTwo, &oNone, &oStopper, &oAfter}) {
        oLoop.vAdd(po);
    }
    EXPECT_EQ(oLoop.iRun(), 9);
    EXPECT_EQ(vecTrace, (std::vector<std::string>{"two handled", "none handled", "stopper handled"}));
    ASSERT_EQ(oTwo.m_vecGot.size(), 2u);
    EXPECT_EQ(oTwo.m_vecGot[0].fd, aiQuiet[0]);
    EXPECT_EQ(oTwo.m_vecGot[0].revents, 0);
    EXPECT_EQ(oTwo.m_vecGot[1].fd, aiReady[0]);
    EXPECT_EQ(oTwo.m_vecGot[1].revents, POLLIN);
    EXPECT_TRUE(oNone.m_vecGot.empty());
    ASSERT_EQ(oStopper.m_vecGot.size(), 1u);
    EXPECT_EQ(oStopper.m_vecGot[0].fd, aiOther[0]);
    EXPECT_EQ(oStopper.m_vecGot[0].revents, POLLIN);
    for (int iFd : {aiQuiet[0], aiQuiet[1], aiReady[0], aiReady[1], aiOther[0], aiOther[1]}) {
        close(iFd);
    }
}

}  // namespace
