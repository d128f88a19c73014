// The register table's write observers: they see exactly the changes the
// table accepts, each with where it came from, one call per write; writes
// the table refuses, and values that change nothing, are not seen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CRegisterTable.h"

using velmora::rms::_SRmsRegPair;
using velmora::rms::ERmsRefusal;

namespace {

// Source 0 polls registers 10 to 12 into the table, status register 20.
const size_t kSource = 0;
// Client writes that touch this address are refused with ERefusedStatus, and changes to it arrive
// through batches reported with the "status" origin rather than "poll".
const uint16_t kStatusReg = 20;

// Keeps every vOnChanges call as a separate entry, so a test can tell one call carrying two
// changes from two calls carrying one each.
class CRecorder : public CWriteObserver {
public:
    std::vector<std::vector<_SRegChange>> m_vecCalls;
    void vOnChanges(const std::vector<_SRegChange>& vecChanges) override { m_vecCalls.push_back(vecChanges); }
};

// Renders each recorded call as "[ addr=value:origin ... ]" and joins them. No calls gives "",
// which the steps use for "nothing seen". For example, one unix call with 5=7 and 6=8 gives "[
// 5=7:unix 6=8:unix ]". The origin indexes s_apcOrigins by its numeric value, so the array must
// follow the order of the enumerators.
std::string sCalls(const std::vector<std::vector<_SRegChange>>& vecCalls)
{
    static const char* const s_apcOrigins[] = {"unix", "modbus", "poll", "status"};
    std::string strOut;
    for (const auto& vecCall : vecCalls) {
        strOut += "[";
        for (const _SRegChange& stChange : vecCall) {
            strOut += " " + std::to_string(stChange.usAddr) + "=" + std::to_string(stChange.usValue) + ":" +
                      s_apcOrigins[stChange.eOrigin];
        }
        strOut += " ]";
    }
    return strOut;
}

// Chooses the table entry point for a step. EByPollSettled sends its batch with the settled flag
// set; EByPoll sends it unset.
enum EWriteKind { EByUnixClient, EByModbusClient, EByPoll, EByPollSettled };

TEST(RmsdTable, ObserversSeeAcceptedChangesWithTheirOrigin)
{
    // Steps run in order against one table, so each expectation depends on what the earlier steps
    // stored. strSeen is the rendering each of the two observers must produce for that step alone.
    struct Step {
        const char* pcName;
        EWriteKind eKind;
        std::vector<_SRmsRegPair> vecPairs;
        bool bAccepted;
        std::string strSeen;
    } aSteps[] = {
        {"client write", EByUnixClient, {{5, 7}, {6, 8}}, true, "[ 5=7:unix 6=8:unix ]"},
        {"first write: known even at 0", EByUnixClient, {{30, 0}}, true, "[ 30=0:unix ]"},
        {"0 again", EByModbusClient, {{30, 0}}, true, ""},
        {"same values again", EByUnixClient, {{5, 7}, {6, 8}}, true, ""},
        {"only the changed one", EByModbusClient, {{5, 7}, {6, 9}}, true, "[ 6=9:modbus ]"},
        {"over a polled register", EByUnixClient, {{7, 1}, {11, 1}}, false, ""},
        {"over the status register", EByModbusClient, {{kStatusReg, 1}}, false, ""},
        {"first poll: known even at 0", EByPoll, {{10, 0}, {11, 4}}, true, "[ 10=0:poll 11=4:poll ]"},
        {"poll with the status", EByPollSettled, {{12, 3}, {kStatusReg, 1}}, true, "[ 12=3:poll 20=1:status ]"},
        {"a poll that changes nothing", EByPoll, {{10, 0}, {11, 4}}, true, ""},
        {"status changes alone", EByPoll, {{kStatusReg, 2}}, true, "[ 20=2:status ]"},
        {"still refused once known", EByModbusClient, {{10, 5}}, false, ""},
    };
    CRegisterTable oTable;
    // Addresses 10 to 12 and 20 belong to source 0, and every other address is free for clients.
    oTable.vAddPolled(kSource, 10, 3);
    oTable.vAddStatus(kSource, kStatusReg);
    CRecorder oFirst;
    CRecorder oSecond;
    // Two observers are registered so the test can check that each one receives the same calls.
    oTable.vAddObserver(&oFirst);
    oTable.vAddObserver(&oSecond);
    for (const Step& stStep : aSteps) {
        // Cleared on every step so that strSeen covers only that step's calls.
        oFirst.m_vecCalls.clear();
        oSecond.m_vecCalls.clear();
        // Starts true because poll steps return nothing, and their expected bAccepted is true.
        bool bAccepted = true;
        uint16_t usRefused = 0;
        // usRefused and eWhy are outputs of bClientWrite; this test does not check them.
        ERmsRefusal eWhy = velmora::rms::ERefusedPolled;
        switch (stStep.eKind) {
        case EByUnixClient:
        case EByModbusClient:
            bAccepted = oTable.bClientWrite(stStep.vecPairs,
                                            stStep.eKind == EByUnixClient ? EOriginUnixClient : EOriginModbusClient,
                                            usRefused, eWhy);
            break;
        case EByPoll:
        case EByPollSettled:
            // The batch is built from its source, its settled flag and the pairs, in that order.
            oTable.vApplyBatch({kSource, stStep.eKind == EByPollSettled, stStep.vecPairs});
            break;
        }
        EXPECT_EQ(bAccepted, stStep.bAccepted) << stStep.pcName;
        EXPECT_EQ(sCalls(oFirst.m_vecCalls), stStep.strSeen) << stStep.pcName;
        EXPECT_EQ(sCalls(oSecond.m_vecCalls), stStep.strSeen) << stStep.pcName;
        // Every pair of an accepted step must read back, including pairs that changed nothing and
        // so were not reported.
        for (const _SRmsRegPair& stPair : stStep.vecPairs) {
            if (stStep.bAccepted) {
                EXPECT_EQ(oTable.usValue(stPair.usAddr), stPair.usValue) << stStep.pcName;
            }
        }
    }
    // Address 7 appeared only in the refused write that also touched polled 11. Reading 0 here
    // shows that a refused write stores none of its pairs, not even the allowed ones.
    EXPECT_EQ(oTable.usValue(7), 0) << "nothing of a refused write is stored";
}

// What the table tells about a register before and after its source's
// first poll or a client's first write, and why a client's write is
// refused. A register no source fills is never waited for.
TEST(RmsdTable, KnownSettledAndRefusals)
{
    CRegisterTable oTable;
    oTable.vAddPolled(kSource, 10, 3);
    oTable.vAddStatus(kSource, kStatusReg);
    // Address 5 has no source, so it is not known until written, yet it already counts as settled
    // because nothing will ever fill it.
    EXPECT_FALSE(oTable.bKnown(5));
    EXPECT_TRUE(oTable.bKnownOrSettled(5));
    EXPECT_FALSE(oTable.bKnown(10));
    EXPECT_FALSE(oTable.bKnownOrSettled(kStatusReg));
    uint16_t usRefused = 0;
    ERmsRefusal eWhy = velmora::rms::ERefusedPolled;
    // Pair 5 alone would be accepted, but the status address refuses the whole write, and
    // usRefused and eWhy name the offending pair.
    EXPECT_FALSE(oTable.bClientWrite({{5, 1}, {kStatusReg, 1}}, EOriginUnixClient, usRefused, eWhy));
    EXPECT_EQ(usRefused, kStatusReg);
    EXPECT_EQ(eWhy, velmora::rms::ERefusedStatus);
    EXPECT_FALSE(oTable.bClientWrite({{12, 1}}, EOriginUnixClient, usRefused, eWhy));
    EXPECT_EQ(usRefused, 12);
    EXPECT_EQ(eWhy, velmora::rms::ERefusedPolled);
    EXPECT_FALSE(oTable.bKnown(5)) << "nothing of a refused write is stored";
    // Writing 0 still makes the register known, so being known does not depend on the value being
    // non-zero.
    EXPECT_TRUE(oTable.bClientWrite({{5, 0}}, EOriginModbusClient, usRefused, eWhy));
    EXPECT_TRUE(oTable.bKnown(5));
    EXPECT_FALSE(oTable.bKnown(6));
    // A batch without the settled flag marks only its own registers known. Address 10 stays
    // neither known nor settled.
    oTable.vApplyBatch({kSource, false, {{11, 4}}});
    EXPECT_TRUE(oTable.bKnown(11));
    EXPECT_FALSE(oTable.bKnownOrSettled(10));
    // An empty settled batch settles every register of the source, the status register included,
    // without making any of them known.
    oTable.vApplyBatch({kSource, true, {}});
    EXPECT_FALSE(oTable.bKnown(10));
    EXPECT_TRUE(oTable.bKnownOrSettled(10));
    EXPECT_TRUE(oTable.bKnownOrSettled(kStatusReg));
}

}  // namespace
