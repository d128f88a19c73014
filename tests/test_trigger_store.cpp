// The alarm trigger store: byte image, key setting, first start, per-send
// update, restarts with unchanged, edited, deleted and duplicated events,
// stale slots, a corrupt header, unterminated fields and foreign segments.
// Every test runs on a private segment key and removes its segment.
#include <gtest/gtest.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AlarmTestEnv.h"
#include "AlarmTriggerStore.h"
#include "CTriggerStore.h"
#include "CWorkThread.h"
#include "LogCapture.h"

using namespace velmora::alarm_manager;
using amtest::AlarmTestEnv;
using amtest::LevelMessage;

namespace {

// A byte image of the whole segment or of one record, compared byte for byte with what the code
// under test writes.
typedef std::vector<unsigned char> Bytes;

// Layout written out independently of the code under test.
const size_t kSegmentSize = 43204;
// A record holds a 96-byte name at 0, a 100-byte condition at 96, four zero bytes, the 64-bit last
// send time at 200, the 32-bit send count at 208, and four more zero bytes. The segment is a
// 4-byte count header followed by 200 such slots: 4 + 200 * 216 = 43204 bytes.
const size_t kRecordSize = 216;

// Slots follow the header back to back; for example, slot 2 begins at 4 + 2 * 216 = 436, so most
// slots are not 8-byte aligned.
size_t uSlotOffset(size_t uSlot)
{
    return 4 + uSlot * kRecordSize;
}

// Copying the integer through memcpy gives the host's byte order, which is the order the store
// uses. at() throws on an offset past the image instead of writing outside it.
void vPutNative32(Bytes& vecBytes, size_t uOffset, uint32_t uiValue)
{
    unsigned char auc[4];
    memcpy(auc, &uiValue, 4);
    for (size_t i = 0; i < 4; ++i) {
        vecBytes.at(uOffset + i) = auc[i];
    }
}

void vPutNative64(Bytes& vecBytes, size_t uOffset, uint64_t ullValue)
{
    unsigned char auc[8];
    memcpy(auc, &ullValue, 8);
    for (size_t i = 0; i < 8; ++i) {
        vecBytes.at(uOffset + i) = auc[i];
    }
}

// Writes no terminator; callers rely on the field having been zeroed first.
void vPutText(Bytes& vecBytes, size_t uOffset, const std::string& strText)
{
    for (size_t i = 0; i < strText.size(); ++i) {
        vecBytes.at(uOffset + i) = static_cast<unsigned char>(strText[i]);
    }
}

// Writes one record into a segment image at slot uSlot.
void vPutRecord(Bytes& vecSegment, size_t uSlot, const std::string& strName, const std::string& strCondition,
                uint64_t ullTime, uint32_t uiSent)
{
    // The whole slot is zeroed before the texts go in, so each text is terminated and the padding
    // bytes are 0, just as the encoder leaves them.
    size_t uBase = uSlotOffset(uSlot);
    for (size_t i = 0; i < kRecordSize; ++i) {
        vecSegment.at(uBase + i) = 0;
    }
    vPutText(vecSegment, uBase + 0, strName);
    vPutText(vecSegment, uBase + 96, strCondition);
    vPutNative64(vecSegment, uBase + 200, ullTime);
    vPutNative32(vecSegment, uBase + 208, uiSent);
}

// One alarm line in the configuration's ';'-separated form; only the name and the condition vary
// between events.
std::string sRecord(const std::string& strName, const std::string& strCondition)
{
    return strName + ";1;d;" + strCondition + ";1;3;text;5550100;ops@example.org";
}

// The first line gives the event count, and the events follow as alarm1, alarm2 and so on,
// numbered from 1.
std::vector<std::string> Config(const std::vector<std::pair<std::string, std::string> >& vecEvents)
{
    std::vector<std::string> vecLines = {"alarminfo=" + std::to_string(vecEvents.size())};
    for (size_t i = 0; i < vecEvents.size(); ++i) {
        vecLines.push_back("alarm" + std::to_string(i + 1) + "=" + sRecord(vecEvents[i].first, vecEvents[i].second));
    }
    return vecLines;
}

// Writes bytes into the segment under the environment's key.
void vWriteSegment(AlarmTestEnv& oEnv, const Bytes& vecBytes)
{
    // ASSERT_NE here returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    unsigned char* puc = oEnv.pucAttach();
    ASSERT_NE(nullptr, puc);
    memcpy(puc, vecBytes.data(), vecBytes.size());
}

// One start of the daemon's set-up over a configuration; the thread is
// stopped again so that the test alone touches the tables afterwards.
std::unique_ptr<CWorkThread> pStart(AlarmTestEnv& oEnv, const std::vector<std::string>& vecConfig, int iExpected = 0)
{
    // The configuration is written before the worker exists, so the worker's set-up reads this
    // one.
    oEnv.vWriteConfig(vecConfig);
    std::unique_ptr<CWorkThread> pWorker(new amtest::CSetupOnlyWorker());
    // The log is cleared just before the set-up, so log checks after pStart see only this start's
    // lines.
    amtest::vClearLog();
    // The default of 0 means a successful set-up; tests in which nothing can run pass AM_EGENERAL.
    EXPECT_EQ(iExpected, pWorker->m_iSetup());
    pWorker->m_vTearDown();
    return pWorker;
}

// Records a send of the worker's expression uiIndex in the segment, as the
// processing cycle does, through a store on the same segment.
void vSend(AlarmTestEnv& oEnv, const CWorkThread& oWorker, unsigned int uiIndex, unsigned int uiSent,
           unsigned long long ullTime)
{
    // Takes a copy of the table entry, so the worker's own table stays as it was and only the
    // segment records the send. at() throws if the index is not in the table.
    _SExprInfo stExpr = oWorker.m_mapExprTable().at(uiIndex);
    stExpr.m_uiSentTimes = uiSent;
    stExpr.m_ullLastSendTime = ullTime;
    CTriggerStore oStore;
    // A second store over the same segment the worker's store uses, so the written bytes appear in
    // the shared image.
    oStore.m_vUseImage(oEnv.pucAttach());
    ASSERT_TRUE(oStore.m_bAttached());
    oStore.m_vUpdate(stExpr);
}

// One expression's send count, last send time and slot number. They are compared as a triple, so a
// wrong slot is caught along with a wrong history.
struct History {
    unsigned int uiSent;
    unsigned long long ullTime;
    unsigned short usSlot;
    bool operator==(const History& o) const
    {
        return uiSent == o.uiSent && ullTime == o.ullTime && usSlot == o.usSlot;
    }
};

// Lets gtest print the triples when two vectors differ.
std::ostream& operator<<(std::ostream& os, const History& h)
{
    return os << "{sent " << h.uiSent << ", time " << h.ullTime << ", slot " << h.usSlot << "}";
}

// Histories in the order in which the worker's table is iterated.
std::vector<History> Histories(const CWorkThread& oWorker)
{
    std::vector<History> vecOut;
    for (const auto& oEntry : oWorker.m_mapExprTable()) {
        vecOut.push_back({oEntry.second.m_uiSentTimes, oEntry.second.m_ullLastSendTime, oEntry.second.m_usShmIndex});
    }
    return vecOut;
}

TEST(TriggerStoreImage, RecordFieldsAtFixedOffsetsInNativeOrder)
{
    // The expected record is built with the test's own layout helpers, not with the encoder.
    Bytes vecExpected(kRecordSize, 0);
    vPutText(vecExpected, 0, "Pump low");
    vPutText(vecExpected, 96, "{$3}<10");
    vPutNative64(vecExpected, 200, 0x0102030405060708ull);
    vPutNative32(vecExpected, 208, 0x0A0B0C0Du);

    // The record is encoded at an odd address, as slots in the segment are
    // not aligned, over a buffer full of garbage.
    unsigned char aucBuf[kRecordSize + 1];
    // The 0xEE fill shows that the encoder writes every byte of the record, padding included;
    // aucBuf[0] shows that it writes nothing before the record's start.
    memset(aucBuf, 0xEE, sizeof(aucBuf));
    vEncodeTriggerRecord(aucBuf + 1, "Pump low", "{$3}<10", 0x0102030405060708ull, 0x0A0B0C0Du);
    EXPECT_EQ(vecExpected, Bytes(aucBuf + 1, aucBuf + 1 + kRecordSize));
    EXPECT_EQ(0xEE, aucBuf[0]);

    _SAlarmTimeInfo stTime;
    // Reading the history back from the same unaligned address returns both values.
    vGetTriggerHistory(aucBuf + 1, stTime);
    EXPECT_EQ(0x0102030405060708ull, stTime.m_ullLastSendTime);
    EXPECT_EQ(0x0A0B0C0Du, stTime.m_uiSentTimes);

    // Texts too long for their field keep their terminator inside it.
    std::string strLongName(120, 'n');
    std::string strLongCond(130, 'c');
    // A 120-byte name keeps 95 bytes plus the terminator in its 96-byte field, and a 130-byte
    // condition keeps 99 bytes plus the terminator in its 100 bytes. Nothing spills into the next
    // field.
    vEncodeTriggerRecord(aucBuf, strLongName.c_str(), strLongCond.c_str(), 0, 0);
    Bytes vecLong(kRecordSize, 0);
    vPutText(vecLong, 0, std::string(95, 'n'));
    vPutText(vecLong, 96, std::string(99, 'c'));
    EXPECT_EQ(vecLong, Bytes(aucBuf, aucBuf + kRecordSize));
}

// The image as written on the little-endian device, byte by byte: a segment
// written by one build must read the same on 32-bit ARM and on x86-64.
TEST(TriggerStoreImage, LiteralLittleEndianBytes)
{
    // On a little-endian host the low byte of 1 comes first; on any other host the literal bytes
    // below would not apply.
    const uint16_t usProbe = 1;
    if (*reinterpret_cast<const unsigned char*>(&usProbe) != 1) {
        GTEST_SKIP() << "big-endian host: the image is in native order";
    }
    unsigned char aucRecord[kRecordSize];
    vEncodeTriggerRecord(aucRecord, "AB", "{$1}", 0x0102030405060708ull, 0x0A0B0C0Du);
    // The bytes of 0x0102030405060708 and 0x0A0B0C0D, lowest first, as a little-endian image holds
    // them.
    const unsigned char aucTime[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    const unsigned char aucSent[4] = {0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ('A', aucRecord[0]);
    EXPECT_EQ('B', aucRecord[1]);
    EXPECT_EQ(0, aucRecord[2]);
    // Comparing five bytes covers the terminator as well as the four characters.
    EXPECT_EQ(0, memcmp(aucRecord + 96, "{$1}", 5));
    EXPECT_EQ(0, memcmp(aucRecord + 200, aucTime, 8));
    EXPECT_EQ(0, memcmp(aucRecord + 208, aucSent, 4));
    // The two 4-byte gaps, after the condition and after the send count, must be zero.
    for (size_t u : {196u, 197u, 198u, 199u, 212u, 213u, 214u, 215u}) {
        EXPECT_EQ(0, aucRecord[u]) << "padding byte " << u;
    }
    // A header holding 2 in little-endian order; only its first four bytes are read here.
    const unsigned char aucImage[216 + 4] = {0x02, 0x00, 0x00, 0x00};
    unsigned char aucReadBack[216];
    memcpy(aucReadBack, aucRecord, sizeof(aucReadBack));
    _SAlarmTimeInfo stTime;
    vGetTriggerHistory(aucReadBack, stTime);
    EXPECT_EQ(0x0102030405060708ull, stTime.m_ullLastSendTime);
    EXPECT_EQ(0x0A0B0C0Du, stTime.m_uiSentTimes);
    // uiGetU32 reads the 32-bit header from raw bytes in the same order.
    EXPECT_EQ(2u, uiGetU32(aucImage));
}

// bGetTriggerText copies a field's text up to its terminator and reports whether that terminator
// was found within the given length.
TEST(TriggerStoreImage, TextFieldReadStaysInsideTheField)
{
    unsigned char aucField[8] = {'a', 'b', 'c', 0, 'x', 'y', 'z', 'w'};
    char szText[9];
    EXPECT_TRUE(bGetTriggerText(aucField, 8, szText));
    EXPECT_STREQ("abc", szText);
    unsigned char aucFull[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Filling the output with 'Q' shows that the terminator after the eight copied bytes comes
    // from the function itself. It returns false yet still yields those bytes as a terminated
    // string, which is why the output has room for length + 1 characters.
    memset(szText, 'Q', sizeof(szText));
    EXPECT_FALSE(bGetTriggerText(aucFull, 8, szText));
    EXPECT_STREQ("12345678", szText);
}

// A null or empty setting gives the default key. Otherwise the whole text must be decimal or 0x/0X
// hex, nonzero, and within 32 bits. Leading space, a sign, trailing characters, a bare prefix, and
// values above 0xFFFFFFFF are all refused.
TEST(TriggerStoreKey, SettingFormats)
{
    struct Case {
        const char* pcText;
        bool bValid;
        uint32_t uiKey;
    } aCases[] = {
        {nullptr, true, 0x40BD90CAu},  {"", true, 0x40BD90CAu},      {"0x1234abcd", true, 0x1234ABCDu},
        {"0X10", true, 16u},           {"305419896", true, 305419896u}, {"4294967295", true, 0xFFFFFFFFu},
        {"0xFFFFFFFF", true, 0xFFFFFFFFu}, {"0", false, 0},          {"0x0", false, 0},
        {"0x", false, 0},              {"12a", false, 0},            {" 12", false, 0},
        {"-5", false, 0},              {"+5", false, 0},             {"0x100000000", false, 0},
        {"4294967296", false, 0},      {"0xg1", false, 0},           {"99999999999999999999999", false, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcText ? c.pcText : "(null)");
        // 77 marks an untouched key: a refused setting must not change it.
        key_t iKey = 77;
        EXPECT_EQ(c.bValid, bParseTriggerStoreKey(c.pcText, iKey));
        EXPECT_EQ(c.bValid ? static_cast<key_t>(c.uiKey) : 77, iKey);
    }
}

// No segment exists under the key at first. The set-up creates it with owner-only permissions,
// logs one update line per event, and writes the header plus one record per event, with all
// histories zero.
TEST(TriggerStore, FirstStartCreatesOwnerOnlySegmentAndWritesEveryEvent)
{
    AlarmTestEnv oEnv;
    // A negative id means there is no segment yet, so this really is the first start.
    ASSERT_LT(oEnv.iShmId(), 0);
    auto pWorker = pStart(oEnv, Config({{"A", "{$1}>0"}, {"B", "{$2}>0"}, {"C", "{$3}==1"}}));
    ASSERT_TRUE(pWorker->m_oStore().m_bAttached());
    EXPECT_EQ(0600, oEnv.iSegmentMode());

    std::vector<LevelMessage> vecStoreLog = {
        {"EInfo", "update alarm trigger share memory\n"},
        {"EInfo", "update alarm trigger A : {$1}>0, 0\n"},
        {"EInfo", "update alarm trigger B : {$2}>0, 0\n"},
        {"EInfo", "update alarm trigger C : {$3}==1, 0\n"},
    };
    EXPECT_EQ(vecStoreLog, amtest::vecLogMessages(4));

    Bytes vecExpected(kSegmentSize, 0);
    vPutNative32(vecExpected, 0, 3);
    vPutRecord(vecExpected, 0, "A", "{$1}>0", 0, 0);
    vPutRecord(vecExpected, 1, "B", "{$2}>0", 0, 0);
    vPutRecord(vecExpected, 2, "C", "{$3}==1", 0, 0);
    // The whole image is compared, so the bytes past slot 2 must still be zero.
    EXPECT_EQ(vecExpected, oEnv.vecSegment());
    // Slots 0, 1 and 2 follow the order of the events in the configuration.
    EXPECT_EQ((std::vector<History>{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}}), Histories(*pWorker));
}

// A send rewrites only the 12 history bytes of its own slot and logs nothing; names, conditions
// and other slots keep their bytes.
TEST(TriggerStore, UpdateWritesOnlyTheHistoryOfTheEventsSlot)
{
    AlarmTestEnv oEnv;
    auto pWorker = pStart(oEnv, Config({{"A", "{$1}>0"}, {"B", "{$2}>0"}, {"C", "{$3}>0"}}));
    Bytes vecExpected = oEnv.vecSegment();
    ASSERT_EQ(kSegmentSize, vecExpected.size());

    // Cleared after the set-up, so the empty-log check below concerns the send alone.
    amtest::vClearLog();
    vSend(oEnv, *pWorker, 1, 2, 0x1122334455667788ull);
    vPutNative64(vecExpected, uSlotOffset(1) + 200, 0x1122334455667788ull);
    vPutNative32(vecExpected, uSlotOffset(1) + 208, 2);
    EXPECT_EQ(vecExpected, oEnv.vecSegment());
    EXPECT_TRUE(amtest::vecLogCalls().empty());

    // A slot number outside the segment is refused and nothing is written.
    _SExprInfo stStray = pWorker->m_mapExprTable().at(0);
    // Slot 200 is the first number past the last slot, 199, so it is the smallest index the update
    // must refuse.
    stStray.m_usShmIndex = 200;
    stStray.m_uiSentTimes = 9;
    CTriggerStore oStore;
    oStore.m_vUseImage(oEnv.pucAttach());
    oStore.m_vUpdate(stStray);
    EXPECT_EQ(vecExpected, oEnv.vecSegment());
    EXPECT_EQ(1u, amtest::uCountLog("EError", "alarm trigger slot 200 out of range\n"));

    // Without a segment the update is skipped.
    CTriggerStore oDetached;
    // A store never attached to a segment has nothing to write to, so the image stays unchanged.
    oDetached.m_vUpdate(pWorker->m_mapExprTable().at(0));
    EXPECT_EQ(vecExpected, oEnv.vecSegment());
}

// On a restart, each configured event takes the history stored under the same name and condition,
// wherever it sat before. An edited condition starts from zero, a deletion moves later events down
// a slot, and two identical events both take the single stored history.
TEST(TriggerStore, RestartsContinueEachEventByNameAndCondition)
{
    const std::vector<std::pair<std::string, std::string> > vecFirst = {
        {"A", "{$1}>0"}, {"B", "{$2}>0"}, {"C", "{$3}>0"}};
    struct Case {
        const char* pcWhat;
        std::vector<std::pair<std::string, std::string> > vecEvents;
        std::vector<History> vecHistories;
    } aCases[] = {
        {"unchanged", vecFirst, {{1, 1001, 0}, {2, 1002, 1}, {3, 1003, 2}}},
        {"condition of B edited",
         {{"A", "{$1}>0"}, {"B", "{$2}>1"}, {"C", "{$3}>0"}},
         {{1, 1001, 0}, {0, 0, 1}, {3, 1003, 2}}},
        {"A deleted", {{"B", "{$2}>0"}, {"C", "{$3}>0"}}, {{2, 1002, 0}, {3, 1003, 1}}},
        {"order reversed",
         {{"C", "{$3}>0"}, {"B", "{$2}>0"}, {"A", "{$1}>0"}},
         {{3, 1003, 0}, {2, 1002, 1}, {1, 1001, 2}}},
        {"same event twice", {{"B", "{$2}>0"}, {"B", "{$2}>0"}}, {{2, 1002, 0}, {2, 1002, 1}}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        AlarmTestEnv oEnv;
        auto pFirst = pStart(oEnv, Config(vecFirst));
        // Distinct counts and times per event make it visible which stored record each event took
        // over.
        vSend(oEnv, *pFirst, 0, 1, 1001);
        vSend(oEnv, *pFirst, 1, 2, 1002);
        vSend(oEnv, *pFirst, 2, 3, 1003);
        // The image after the first run, the base that the rewrite is compared against.
        Bytes vecBefore = oEnv.vecSegment();

        auto pSecond = pStart(oEnv, Config(c.vecEvents));
        std::vector<LevelMessage> vecLoad = {
            {"EDebug", "Alarm Share memory exist\n"},
            {"EDebug", "Load Exist Alarm Share memory, event number is 3\n"},
            {"EInfo", "Load Exist alarm trigger A : {$1}>0, 1\n"},
            {"EInfo", "Load Exist alarm trigger B : {$2}>0, 2\n"},
            {"EInfo", "Load Exist alarm trigger C : {$3}>0, 3\n"},
        };
        // All three stored records are loaded and logged first, whatever the new configuration
        // holds.
        std::vector<LevelMessage> vecLog = amtest::vecLogMessages(4);
        ASSERT_GE(vecLog.size(), vecLoad.size());
        EXPECT_EQ(vecLoad, std::vector<LevelMessage>(vecLog.begin(), vecLog.begin() + 5));
        EXPECT_EQ(c.vecHistories, Histories(*pSecond));

        // The rewrite: header, one record per event in slot order, and the
        // slots above the new header left as they were.
        Bytes vecExpected = vecBefore;
        // The header takes the new event count. With fewer events, for example after "A deleted",
        // slot 2 still holds C's old record because nothing clears it.
        vPutNative32(vecExpected, 0, static_cast<uint32_t>(c.vecEvents.size()));
        for (size_t i = 0; i < c.vecEvents.size(); ++i) {
            vPutRecord(vecExpected, i, c.vecEvents[i].first, c.vecEvents[i].second, c.vecHistories[i].ullTime,
                       c.vecHistories[i].uiSent);
        }
        EXPECT_EQ(vecExpected, oEnv.vecSegment());
    }
}

// Shrinking to one event writes a header of 1 while B and C stay in slots 1 and 2. The next start
// reads only slot 0, so B and C restart from zero even though their records are still present.
TEST(TriggerStore, SlotsAboveTheHeaderAreNotLoaded)
{
    AlarmTestEnv oEnv;
    auto pFirst = pStart(oEnv, Config({{"A", "{$1}>0"}, {"B", "{$2}>0"}, {"C", "{$3}>0"}}));
    vSend(oEnv, *pFirst, 0, 1, 1001);
    vSend(oEnv, *pFirst, 1, 2, 1002);
    vSend(oEnv, *pFirst, 2, 3, 1003);
    auto pShrunk = pStart(oEnv, Config({{"A", "{$1}>0"}}));  // header 1; B and C stay in slots 1 and 2
    auto pGrown = pStart(oEnv, Config({{"A", "{$1}>0"}, {"B", "{$2}>0"}, {"C", "{$3}>0"}}));
    // pStart clears the log before each set-up, so these counts concern the third start alone.
    EXPECT_EQ(1u, amtest::uCountLog("EDebug", "Load Exist Alarm Share memory, event number is 1\n"));
    EXPECT_EQ(1u, amtest::uCountLog("EInfo", "Load Exist alarm trigger A : {$1}>0, 1\n"));
    EXPECT_EQ(0u, amtest::uCountLog("EInfo", "Load Exist alarm trigger B : {$2}>0, 2\n"));
    EXPECT_EQ((std::vector<History>{{1, 1001, 0}, {0, 0, 1}, {0, 0, 2}}), Histories(*pGrown));
}

// Two records with the same name and condition are both loaded and logged. The one in the later
// slot (slot 2: 5 sends at 700) is the history the event continues, while Y keeps its 4 sends at
// 600.
TEST(TriggerStore, LaterDuplicateRecordWinsAtLoad)
{
    AlarmTestEnv oEnv;
    ASSERT_TRUE(oEnv.bCreateSegment(kSegmentSize, 0600));
    Bytes vecImage(kSegmentSize, 0);
    vPutNative32(vecImage, 0, 3);
    vPutRecord(vecImage, 0, "X", "{$1}>0", 500, 1);
    vPutRecord(vecImage, 1, "Y", "{$1}>0", 600, 4);
    vPutRecord(vecImage, 2, "X", "{$1}>0", 700, 5);
    ASSERT_NO_FATAL_FAILURE(vWriteSegment(oEnv, vecImage));

    auto pWorker = pStart(oEnv, Config({{"X", "{$1}>0"}, {"Y", "{$1}>0"}}));
    EXPECT_EQ((std::vector<History>{{5, 700, 0}, {4, 600, 1}}), Histories(*pWorker));
    EXPECT_EQ(1u, amtest::uCountLog("EInfo", "Load Exist alarm trigger X : {$1}>0, 1\n"));
    EXPECT_EQ(1u, amtest::uCountLog("EInfo", "Load Exist alarm trigger X : {$1}>0, 5\n"));
}

// A header of 5000 exceeds the 200 slots, and the load stops at the last slot, so exactly 200 load
// lines appear. The header value itself is logged as read.
TEST(TriggerStore, HeaderAboveTheSlotCountLoadsAtMostAllSlots)
{
    AlarmTestEnv oEnv;
    ASSERT_TRUE(oEnv.bCreateSegment(kSegmentSize, 0600));
    Bytes vecImage(kSegmentSize, 0);
    vPutNative32(vecImage, 0, 5000);
    for (size_t k = 0; k < 200; ++k) {
        vPutRecord(vecImage, k, "E" + std::to_string(k), "{$1}>0", 10 + k, static_cast<uint32_t>(k % 7));
    }
    ASSERT_NO_FATAL_FAILURE(vWriteSegment(oEnv, vecImage));

    auto pWorker = pStart(oEnv, Config({{"E199", "{$1}>0"}, {"E0", "{$1}>0"}}));
    EXPECT_EQ(1u, amtest::uCountLog("EDebug", "Load Exist Alarm Share memory, event number is 5000\n"));
    size_t uLoadLines = 0;
    for (const amtest::LogCall& stCall : amtest::vecLogCalls()) {
        // Counted by format string, so that every load line matches whatever name and count it
        // carries.
        uLoadLines += (stCall.strFormat == "Load Exist alarm trigger %s : %s, %d\n") ? 1 : 0;
    }
    EXPECT_EQ(200u, uLoadLines);
    // E199 was stored with 199 % 7 = 3 sends at time 10 + 199 = 209, and E0 with 0 sends at time
    // 10.
    EXPECT_EQ((std::vector<History>{{199 % 7, 209, 0}, {0, 10, 1}}), Histories(*pWorker));
}

// A text field without a zero byte inside it is not used for matching. The record is logged with
// the bytes its field holds and reported as not restored, so events whose names equal the first 95
// or 99 bytes still start from zero.
TEST(TriggerStore, FieldWithoutTerminatorIsReadOnlyInsideTheField)
{
    AlarmTestEnv oEnv;
    ASSERT_TRUE(oEnv.bCreateSegment(kSegmentSize, 0600));
    Bytes vecImage(kSegmentSize, 0);
    vPutNative32(vecImage, 0, 3);
    std::string strName96(96, 'N');
    std::string strCond100(100, '1');
    vPutRecord(vecImage, 0, "", "{$1}>0", 111, 7);
    // Ninety-six 'N's fill the whole name field, leaving no terminator before the condition at
    // offset 96.
    vPutText(vecImage, uSlotOffset(0), strName96);  // runs straight into the condition field
    vPutRecord(vecImage, 1, "M", "", 222, 8);
    vPutText(vecImage, uSlotOffset(1) + 96, strCond100);
    // Together with the 100 '1's at offset 96, these four bytes overwrite the padding too, so no
    // zero follows the condition before the time at 200.
    vPutText(vecImage, uSlotOffset(1) + 196, "XYZW");  // no zero after the condition either
    vPutRecord(vecImage, 2, "Ok", "{$1}>0", 333, 9);
    ASSERT_NO_FATAL_FAILURE(vWriteSegment(oEnv, vecImage));

    // Configured events that equal the first 95 or 99 bytes of those fields.
    auto pWorker =
        pStart(oEnv, Config({{std::string(95, 'N'), "{$1}>0"}, {"M", std::string(99, '1')}, {"Ok", "{$1}>0"}}));
    EXPECT_EQ(1u, amtest::uCountLog("EInfo", "Load Exist alarm trigger " + strName96 + " : {$1}>0, 7\n"));
    EXPECT_EQ(1u, amtest::uCountLog("EInfo", "Load Exist alarm trigger M : " + strCond100 + ", 8\n"));
    EXPECT_EQ(1u, amtest::uCountLog("EDebug", "alarm trigger record 0 has no terminator in its field, not restored\n"));
    EXPECT_EQ(1u, amtest::uCountLog("EDebug", "alarm trigger record 1 has no terminator in its field, not restored\n"));
    // Only the intact third record is restored; the first two keep their configured slots with
    // empty histories.
    EXPECT_EQ((std::vector<History>{{0, 0, 0}, {0, 0, 1}, {9, 333, 2}}), Histories(*pWorker));
}

// An own segment is used, and any permission beyond owner read/write is removed and logged. A
// segment owned by another uid is not used, its mode is kept, and its bytes are never written.
TEST(TriggerStore, ExistingSegmentIsUsedOnlyWhenNobodyElseCanWriteIt)
{
    struct Case {
        const char* pcWhat;
        int iMode;
        bool bForeignOwner;
        bool bUsed;
        int iModeAfter;
        const char* pcLevel;  // the level of the expected line, or null for none
        const char* pcLog;    // its text after the segment's name; %u: this process's uid
    } aCases[] = {
        {"own, owner-only", 0600, false, true, 0600, nullptr, ""},
        {"own, left open by an earlier version", 0666, false, true, 0600, "EInfo", "had mode 666, now 600\n"},
        {"own, group-writable", 0620, false, true, 0600, "EInfo", "had mode 620, now 600\n"},
        {"another user's", 0600, true, false, 0600, "EError",
         "belongs to uid 65534 (created by uid %u, mode 600), not to uid %u: running without it\n"},
        {"another user's, open to all", 0666, true, false, 0666, "EError",
         "belongs to uid 65534 (created by uid %u, mode 666), not to uid %u: running without it\n"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        AlarmTestEnv oEnv;
        char szLog[256];
        // The expected line starts with the key as eight hex digits. The case's text follows, with
        // each %u filled by the effective uid; surplus arguments are ignored where the text has no
        // %u.
        int iLen = snprintf(szLog, sizeof(szLog), "alarm trigger share memory 0x%08x ",
                            static_cast<unsigned int>(oEnv.iKey()));
        snprintf(szLog + iLen, sizeof(szLog) - iLen, c.pcLog, static_cast<unsigned int>(geteuid()),
                 static_cast<unsigned int>(geteuid()));
        ASSERT_TRUE(oEnv.bCreateSegment(kSegmentSize, c.iMode));
        Bytes vecImage(kSegmentSize, 0);
        vPutNative32(vecImage, 0, 1);
        vPutRecord(vecImage, 0, "A", "{$1}>0", 42, 2);
        ASSERT_NO_FATAL_FAILURE(vWriteSegment(oEnv, vecImage));
        if (c.bForeignOwner) {
            // 65534 stands for a uid other than the test's. The error line still reports the
            // test's uid as the creator, alongside the new owner.
            ASSERT_TRUE(oEnv.bSetSegmentOwner(65534));
        }
        auto pWorker = pStart(oEnv, Config({{"A", "{$1}>0"}}));
        EXPECT_EQ(c.bUsed, pWorker->m_oStore().m_bAttached());
        // A used segment yields the stored 2 sends at time 42; an unused one leaves the event at
        // zero.
        EXPECT_EQ((std::vector<History>{{c.bUsed ? 2u : 0u, c.bUsed ? 42u : 0u, 0}}), Histories(*pWorker));
        EXPECT_EQ(c.iModeAfter, oEnv.iSegmentMode());
        if (c.pcLevel != nullptr) {
            EXPECT_EQ(1u, amtest::uCountLog(c.pcLevel, szLog)) << szLog;
        }
        if (!c.bUsed) {
            EXPECT_EQ(vecImage, oEnv.vecSegment());  // a foreign segment is never written
        }
    }
}

// A segment of another size under the key, smaller or larger (even one
// whose first bytes look like a store holding the event's history): one
// error line with the key, its size and the store's; set-up goes on without
// a store and leaves that segment exactly as it was, mode included.
TEST(TriggerStore, SegmentOfAnotherSizeIsNamedAndLeftAlone)
{
    // Far too small, one byte short, and one record too large.
    for (size_t uSize : {size_t(100), kSegmentSize - 1, kSegmentSize + kRecordSize}) {
        SCOPED_TRACE(uSize);
        AlarmTestEnv oEnv;
        ASSERT_TRUE(oEnv.bCreateSegment(uSize, 0640));
        Bytes vecImage(uSize, 0xA5);
        // Only the larger segment has room for a header and a record that would match event A.
        if (uSize > kSegmentSize) {
            vPutNative32(vecImage, 0, 1);
            vPutRecord(vecImage, 0, "A", "{$1}>0", 42, 2);
        }
        ASSERT_NO_FATAL_FAILURE(vWriteSegment(oEnv, vecImage));
        auto pWorker = pStart(oEnv, Config({{"A", "{$1}>0"}}));
        EXPECT_FALSE(pWorker->m_oStore().m_bAttached());
        char szLine[200];
        snprintf(szLine, sizeof(szLine),
                 "alarm trigger share memory 0x%08x has %zu bytes, not the 43204 of the store: running without it, "
                 "send counts start from 0\n",
                 static_cast<unsigned int>(oEnv.iKey()), uSize);
        // Exactly one error line is logged, giving the key, the size found and 43204.
        EXPECT_EQ((std::vector<LevelMessage>{{"EError", szLine}}), amtest::vecLogMessages(1));
        EXPECT_EQ(0u, amtest::uCountLog("EInfo", "Load Exist alarm trigger A : {$1}>0, 2\n"));
        EXPECT_EQ(vecImage, oEnv.vecSegment());
        // The 0640 mode stays as it was; unlike an own segment of the right size, this one is not
        // tightened.
        EXPECT_EQ(0640, oEnv.iSegmentMode());
        // No history is taken from the wrong-sized segment, not even from the matching record in
        // the larger one.
        EXPECT_EQ((std::vector<History>{{0, 0, 0}}), Histories(*pWorker));
    }
}

// A configuration under which nothing runs (every record rejected, a count
// of 0, only conditions without a register) ends the set-up without
// rewriting the store: every send history stays byte for byte, and the next
// good start continues it.
TEST(TriggerStore, SetupThatLoadsNothingKeepsTheStore)
{
    // Each case ends the set-up with AM_EGENERAL, and either logs an error line naming the reason
    // or, with a count of 0, logs no line at all.
    struct Case {
        const char* pcWhat;
        std::vector<std::string> vecConfig;
        size_t uLoaded;
        const char* pcLine;  // the error line that says why nothing runs; null: none (nothing to load)
    } aCases[] = {
        {"every record rejected",
         {"alarminfo=3", "alarm1=A;1;d;{$1}>0;1;3;text;not a phone;0", "alarm2=" + sRecord("B", "{$2}>0 &"),
          "alarm3=B;0;d;{$2}>0;1;3;text;5550100;0"},
         0,
         "none of the 3 alarm events loaded: nothing to run, the alarm trigger share memory is left as it is \n"},
        {"no record", {"alarminfo=0", "alarm1=" + sRecord("A", "{$1}>0")}, 0, nullptr},
        {"no register watched", Config({{"K", "3>2"}}), 1,
         "no loaded alarm event watches a register: nothing to run, the alarm trigger share memory is left as it "
         "is \n"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        AlarmTestEnv oEnv;
        ASSERT_TRUE(oEnv.bCreateSegment(kSegmentSize, 0600));
        Bytes vecImage(kSegmentSize, 0);
        vPutNative32(vecImage, 0, 2);
        vPutRecord(vecImage, 0, "A", "{$1}>0", 1700000000, 3);
        vPutRecord(vecImage, 1, "B", "{$2}>0", 1700000100, 1);
        ASSERT_NO_FATAL_FAILURE(vWriteSegment(oEnv, vecImage));
        auto pWorker = pStart(oEnv, c.vecConfig, AM_EGENERAL);
        // uLoaded counts the events that made it into the table; for example, 1 for "3>2", which
        // is loaded but reads no register.
        EXPECT_EQ(c.uLoaded, pWorker->m_mapExprTable().size());
        // The absence of any update line shows the store was never rewritten.
        EXPECT_EQ(0u, amtest::uCountLog("EInfo", "update alarm trigger share memory\n"));
        if (c.pcLine != nullptr) {
            EXPECT_EQ(1u, amtest::uCountLog("EError", c.pcLine));
        } else {
            EXPECT_TRUE(amtest::vecLogMessages(1).empty());
        }
        EXPECT_EQ(vecImage, oEnv.vecSegment());

        // The next start, with only B, restores B's stored 1 send at 1700000100, showing that the
        // failed set-up kept the image intact.
        pWorker = pStart(oEnv, Config({{"B", "{$2}>0"}}));
        EXPECT_EQ((std::vector<History>{{1, 1700000100, 0}}), Histories(*pWorker));
    }
}

// A key setting that does not parse leaves the daemon without a store and creates no segment under
// the environment's key.
TEST(TriggerStore, MalformedKeySettingRunsWithoutStore)
{
    AlarmTestEnv oEnv;
    setenv("ALARM_MANAGER_SHM_KEY", "0xnot-a-key", 1);
    auto pWorker = pStart(oEnv, Config({{"A", "{$1}>0"}}));
    EXPECT_FALSE(pWorker->m_oStore().m_bAttached());
    EXPECT_EQ(1u, amtest::uCountLog("EError",
                                    "invalid ALARM_MANAGER_SHM_KEY(0xnot-a-key), running without alarm trigger "
                                    "share memory\n"));
    EXPECT_LT(oEnv.iShmId(), 0);
}

// Without the alarminfo count line, the set-up returns AM_EGENERAL. The segment is attached and
// its records are loaded and logged, but nothing is rewritten, so the image keeps A's record.
TEST(TriggerStore, MissingCountLoadsButDoesNotRewrite)
{
    AlarmTestEnv oEnv;
    ASSERT_TRUE(oEnv.bCreateSegment(kSegmentSize, 0600));
    Bytes vecImage(kSegmentSize, 0);
    vPutNative32(vecImage, 0, 1);
    vPutRecord(vecImage, 0, "A", "{$1}>0", 42, 2);
    ASSERT_NO_FATAL_FAILURE(vWriteSegment(oEnv, vecImage));

    auto pWorker = pStart(oEnv, {"alarm1=" + sRecord("B", "{$1}>0")}, AM_EGENERAL);
    EXPECT_TRUE(pWorker->m_oStore().m_bAttached());
    EXPECT_EQ(1u, amtest::uCountLog("EInfo", "Load Exist alarm trigger A : {$1}>0, 2\n"));
    EXPECT_EQ(0u, amtest::uCountLog("EInfo", "update alarm trigger share memory\n"));
    EXPECT_EQ(vecImage, oEnv.vecSegment());
}

// How many attachments the segment under the environment's key has; -1
// without a segment.
long lAttachments(const AlarmTestEnv& oEnv)
{
    // IPC_STAT fills shm_nattch with the number of current attachments. shmctl fails, and -1 is
    // returned, when the id is invalid, for example negative because no segment exists.
    struct shmid_ds stInfo;
    return shmctl(oEnv.iShmId(), IPC_STAT, &stInfo) == 0 ? static_cast<long>(stInfo.shm_nattch) : -1;
}

// A store holds one attachment at a time and gives it up when detached or
// gone, and so does the worker's; a caller's image is only written.
TEST(TriggerStoreClass, DetachesWhatItAttached)
{
    AlarmTestEnv oEnv;
    AlarmTriggerMap mapTrigger;
    {
        CTriggerStore oStore;
        EXPECT_FALSE(oStore.m_bAttached());
        oStore.m_vAttach(mapTrigger);
        ASSERT_TRUE(oStore.m_bAttached());
        // m_vAttach reaches the segment under the environment's key, so exactly one attachment
        // exists.
        EXPECT_EQ(1, lAttachments(oEnv));
        oStore.m_vAttach(mapTrigger);  // a second attach replaces the first
        EXPECT_EQ(1, lAttachments(oEnv));
        oStore.m_vDetach();
        EXPECT_FALSE(oStore.m_bAttached());
        EXPECT_EQ(0, lAttachments(oEnv));
        oStore.m_vAttach(mapTrigger);
        EXPECT_EQ(1, lAttachments(oEnv));
    }
    // Leaving the scope destroys the store, which drops its attachment.
    EXPECT_EQ(0, lAttachments(oEnv));
    {
        auto pWorker = pStart(oEnv, Config({{"A", "{$1}>0"}}));
        // The worker's store stays attached after the set-up until the worker is destroyed at the
        // end of this scope.
        EXPECT_EQ(1, lAttachments(oEnv));
    }
    EXPECT_EQ(0, lAttachments(oEnv));
}

// The rewrite on an image: the header counts the alarms, each alarm in index
// order gets the next slot and its number; detached, nothing is numbered.
TEST(TriggerStoreClass, RewriteNumbersTheSlotsInIndexOrder)
{
    // Events at indices 7 and 2, added out of order; index 2 carries a stale slot 9 and no
    // history.
    std::map<unsigned int, _SExprInfo> mapExprInfo;
    vCopyField(mapExprInfo[7].m_stAlarmInfo.m_szName, "Late");
    vCopyField(mapExprInfo[7].m_stAlarmInfo.m_szCondition, "{$2}>0");
    mapExprInfo[7].m_uiSentTimes = 3;
    mapExprInfo[7].m_ullLastSendTime = 1700000000ull;
    vCopyField(mapExprInfo[2].m_stAlarmInfo.m_szName, "Early");
    vCopyField(mapExprInfo[2].m_stAlarmInfo.m_szCondition, "{$1}>0");
    mapExprInfo[2].m_usShmIndex = 9;

    CTriggerStore oDetached;
    // While detached, the rewrite changes nothing, not even the slot number.
    oDetached.m_vRewrite(mapExprInfo);
    EXPECT_EQ(9, mapExprInfo[2].m_usShmIndex);

    // The 0xEE fill shows that only the header and the two records are written; everything past
    // slot 1 keeps its bytes.
    Bytes vecImage(kSegmentSize, 0xEE);
    Bytes vecExpected = vecImage;
    vPutNative32(vecExpected, 0, 2);
    vPutRecord(vecExpected, 0, "Early", "{$1}>0", 0, 0);
    vPutRecord(vecExpected, 1, "Late", "{$2}>0", 1700000000ull, 3);
    {
        CTriggerStore oStore;
        oStore.m_vUseImage(vecImage.data());
        oStore.m_vRewrite(mapExprInfo);
    }
    EXPECT_EQ(vecExpected, vecImage);
    // Index 2 comes first, so it gets slot 0 and index 7 gets slot 1, regardless of insertion
    // order or the old slot 9.
    EXPECT_EQ(0, mapExprInfo[2].m_usShmIndex);
    EXPECT_EQ(1, mapExprInfo[7].m_usShmIndex);
}

}  // namespace
