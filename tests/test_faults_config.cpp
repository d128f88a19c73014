// A configuration of 200 records with every kind of fault mixed in: the
// daemon starts, every faulty record is logged and skipped, every good one
// works, and faults that only show at run time (unsupported template
// variable, message too long, division by zero) cost nothing but their own
// alarm.
#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <set>
#include <string>

#include "test_faults_rig.h"

namespace amfault {
namespace {

// What one record is meant to do.
enum EKind { EParseFault, ECondFault, EAcceptedSent, EAcceptedChange, EAcceptedRunFault };

struct Record {
    std::string strLines;  // its configuration lines, with their line ends
    EKind eKind;
    std::string strName;
    std::string strMessage;  // the SMS argument once sent
    unsigned short usReg;
};

std::string sNum(int i, const char* pcFormat = "%d")
{
    char sz[32];
    snprintf(sz, sizeof(sz), pcFormat, i);
    return sz;
}

// Record i (1 to 200); its kind is chosen by i modulo 20.
Record stMakeRecord(int i)
{
    const std::string strKey = "alarm" + sNum(i) + "=";
    const unsigned short usReg = static_cast<unsigned short>(1000 + i);
    const std::string strReg = "{$" + sNum(usReg) + "}";
    const std::string strPhone = "777" + sNum(i, "%04d");
    auto line = [&](const std::string& strValue) { return strKey + strValue + "\n"; };
    Record r{"", EParseFault, "", "", usReg};
    switch (i % 20) {
    case 0:  // good; some lines end in CR LF, descriptions hold other bytes
        r.eKind = EAcceptedSent;
        r.strName = "V" + sNum(i);
        r.strLines = strKey + r.strName + ";1;d\xff\xfe\x01;" + strReg + ">5;0;1;" + r.strName + " " + strReg + ";" +
                     strPhone + ";0" + ((i % 40 == 0) ? "\r\n" : "\n");
        r.strMessage = strPhone + " " + r.strName + " 10";
        break;
    case 1:
        r.strLines = line("N;0;d;" + strReg + ">5;0;1;m;" + strPhone + ";0");  // disabled
        break;
    case 2:
        r.strLines = line("N;2;d;" + strReg + ">5;0;1;m;" + strPhone + ";0");  // bad enable flag
        break;
    case 3:
        r.strLines = line(std::string(96, 'n') + ";1;d;" + strReg + ">5;0;1;m;" + strPhone + ";0");
        break;
    case 4:
        r.strLines = line("N;1;" + std::string(150, 'd') + ";" + strReg + ">5;0;1;m;" + strPhone + ";0");
        break;
    case 5:
        r.strLines = line("N;1;d;" + strReg + ">5" + std::string(100 - strReg.size() - 2, ' ') + ";0;1;m;" +
                          strPhone + ";0");
        break;
    case 6:
        r.eKind = ECondFault;
        r.strLines = line("N;1;d;" + strReg + ">>5;0;1;m;" + strPhone + ";0");
        break;
    case 7:
        r.eKind = ECondFault;
        r.strLines = line("N;1;d;" + strReg + ">5 x;0;1;m;" + strPhone + ";0");
        break;
    case 8:
        r.strLines = line("N;1;d;" + strReg + ">5;1");  // fields missing
        break;
    case 9:
        r.strLines = line("N;1;d;" + strReg + ">5;0;1;m;" + std::string(21, '7') + ";0");
        break;
    case 10:
        r.strLines = line("N;1;d;" + strReg + ">5;0;1;m;0;0");  // nobody to send to
        break;
    case 11:  // good, after an earlier line of the same key (the last one wins)
        r.eKind = EAcceptedSent;
        r.strName = "E" + sNum(i);
        r.strLines = line("junk;;") + line(r.strName + ";1;d;" + strReg + ">5;0;1;" + r.strName + ";777-" +
                                           sNum(i, "%04d") + ";a@b.c,d@e.f");
        r.strMessage = strPhone + " " + r.strName;
        break;
    case 12:
        r.eKind = EAcceptedRunFault;
        r.strName = "F" + sNum(i);
        r.strLines = line(r.strName + ";1;d;" + strReg + ">5;0;1;value {Foo};" + strPhone + ";0");
        break;
    case 13:
        r.eKind = EAcceptedRunFault;
        r.strName = "L" + sNum(i);
        r.strLines = line(r.strName + ";1;d;" + strReg + ">5;0;1;" + std::string(470, 'l') + "{Date};" + strPhone +
                          ";0");
        break;
    case 14:
        r.eKind = EAcceptedRunFault;
        r.strName = "Z" + sNum(i);
        r.strLines = line(r.strName + ";1;d;" + strReg + "/{$5000}>0;0;1;z;" + strPhone + ";0");
        break;
    case 15:
        r.eKind = EAcceptedChange;
        r.strName = "C" + sNum(i);
        r.strLines = line(r.strName + ";1;d;" + strReg + ";0;0;" + r.strName + " " + strReg + ";" + strPhone + ";0");
        r.strMessage = strPhone + " " + r.strName + " 20";
        break;
    case 16:
        r.strLines = line(" ;1;d;" + strReg + ">5;0;1;m;" + strPhone + ";0");  // blank name
        break;
    case 17: {  // good; the address is written above 65535 and names the same register
        r.eKind = EAcceptedSent;
        r.strName = "W" + sNum(i);
        std::string strWide = "{$" + sNum(65536 + usReg) + "}";
        r.strLines = line(r.strName + ";1;d;" + strWide + ">5;0;1;" + r.strName + " " + strWide + ";" + strPhone + ";0");
        r.strMessage = strPhone + " " + r.strName + " 10";
        break;
    }
    case 18:
        r.strLines = line("");  // empty record
        break;
    default:  // 19: no record under the key, or only a commented-out one
        r.strLines = (i % 40 == 19) ? "#" + line("N;1;d;" + strReg + ">5;0;1;m;" + strPhone + ";0") : "";
        break;
    }
    return r;
}

class ConfigFault : public FaultRig {};

TEST_F(ConfigFault, TwoHundredRecordsWithEveryFault)
{
    std::vector<Record> vecRecords;
    std::string strConfig = "# every kind of fault\nalarm_sms_sender_type=1\nalarminfo=200\n";
    for (int i = 1; i <= 200; ++i) {
        vecRecords.push_back(stMakeRecord(i));
        strConfig += vecRecords.back().strLines;
    }
    amtest::vWriteFile(sConfig(), strConfig);

    std::vector<std::string> vecAtStart{"5000=0"};
    std::vector<std::string> vecChanges;
    std::multiset<std::string> setExpected;
    size_t uAccepted = 0, uParseFaults = 0, uCondFaults = 0, uSentAtStart = 0;
    for (const Record& r : vecRecords) {
        uParseFaults += r.eKind == EParseFault;
        uCondFaults += r.eKind == ECondFault;
        if (r.eKind == EParseFault || r.eKind == ECondFault) {
            continue;
        }
        ++uAccepted;
        vecAtStart.push_back(sNum(r.usReg) + "=10");
        if (r.eKind == EAcceptedChange) {
            vecChanges.push_back(sNum(r.usReg) + "=20");
        }
        if (!r.strMessage.empty()) {
            setExpected.insert("AT+ALARMSMS " + r.strMessage);
            uSentAtStart += r.eKind == EAcceptedSent;
        }
    }
    ASSERT_EQ(uAccepted, 70u);
    ASSERT_EQ(setExpected.size(), 40u);

    ASSERT_NO_FATAL_FAILURE(vStartService());
    ASSERT_NO_FATAL_FAILURE(vSet(vecAtStart));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitSent(uSentAtStart)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSet(vecChanges));
    ASSERT_TRUE(bWaitSent(setExpected.size())) << sLog();
    // Nothing more may come: the changes are handled once a later change
    // of a register whose event has sent is delivered (that sends nothing),
    // and nothing is repeated over a few timed-out subscriptions.
    auto itSent = std::find_if(vecRecords.begin(), vecRecords.end(),
                               [](const Record& r) { return r.eKind == EAcceptedSent; });
    ASSERT_NE(itSent, vecRecords.end());
    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({sNum(itSent->usReg) + "=11"}));
    vObserveFewWaits();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());

    std::vector<std::string> vecSent = this->vecSent();
    EXPECT_EQ(std::multiset<std::string>(vecSent.begin(), vecSent.end()), setExpected);

    std::string strLog = sLog();
    EXPECT_EQ(amtest::uCount(strLog, "invalid alarm event info string("), uParseFaults);
    EXPECT_EQ(amtest::uCount(strLog, "invalid alarm event condition string("), uCondFaults);
    EXPECT_EQ(amtest::uCount(strLog, "un-support alarm variable (Foo)"), 10u);
    EXPECT_EQ(amtest::uCount(strLog, "alarm content length > 480"), 10u);
    EXPECT_EQ(amtest::uCount(strLog, "Invalid expression with denominator 0"), 10u);

    // One store record per accepted event, in record order, with its count.
    std::vector<StoreRecord> vecStore = this->vecStore();
    ASSERT_EQ(vecStore.size(), uAccepted);
    size_t k = 0;
    for (const Record& r : vecRecords) {
        if (r.eKind == EParseFault || r.eKind == ECondFault) {
            continue;
        }
        EXPECT_EQ(vecStore[k].strName, r.strName);
        EXPECT_EQ(vecStore[k].uiSentTimes, r.eKind == EAcceptedRunFault ? 0u : 1u) << r.strName;
        ++k;
    }
}

// Configuration files that cannot be read as written: each is named in one
// error line with the reason, none blocks the start, and what cannot be
// read counts as an empty configuration (the gate then ends the run).
TEST_F(FaultRig, ConfigFileProblemsAreNamedAndNeverBlock)
{
    const std::string strGood = "alarm_sms_sender_type=1\nalarminfo=1\nalarm1=Door;1;t;{$2};0;0;Door;5550002;0\n";
    struct Case {
        const char* pcWhat;
        std::function<std::string()> fnMake;  // makes the file, returns its path
        const char* pcReason;                 // after "configuration file PATH: "; null: no error line
        bool bStarts;                         // the worker runs (else the daemon ends with 78, nothing read)
    };
    const Case aCases[] = {
        {"missing", [&] { return m_oDir.sFile("none.conf"); }, "No such file or directory, read as empty", false},
        {"a directory", [&] { return m_oDir.sPath(); }, "not a regular file, read as empty", false},
        {"a FIFO nobody writes",
         [&] {
             mkfifo(m_oDir.sFile("fifo.conf").c_str(), 0600);
             return m_oDir.sFile("fifo.conf");
         },
         "not a regular file, read as empty", false},
        {"a device", [] { return std::string("/dev/zero"); }, "not a regular file, read as empty", false},
        {"a byte-order mark first",
         [&] {
             amtest::vWriteFile(m_oDir.sFile("bom.conf"), "\xEF\xBB\xBF" + strGood);
             return m_oDir.sFile("bom.conf");
         },
         nullptr, true},
        {"over 1 MiB, records first",
         [&] {
             std::string strText = strGood;
             while (strText.size() <= 1024 * 1024) {
                 strText += "#" + std::string(99, 'x') + "\n";
             }
             amtest::vWriteFile(m_oDir.sFile("big.conf"), strText);
             return m_oDir.sFile("big.conf");
         },
         "larger than 1048576 bytes, only its first 1048576 bytes are read", true},
    };
    ASSERT_NO_FATAL_FAILURE(vStartService());
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        const std::string strPath = c.fnMake();
        ASSERT_NO_FATAL_FAILURE(vStartDaemon({"ALARM_MANAGER_CONFIG=" + strPath}, false));
        if (c.bStarts) {
            ASSERT_TRUE(amtest::bWaitForText(sOut(), "alarm manager startted", 20000)) << sLog();
            ASSERT_NO_FATAL_FAILURE(vStopDaemon());
        } else {
            int iStatus = 0;
            ASSERT_TRUE(m_poDaemon->bWait(20000, iStatus)) << sLog();
            EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 78) << iStatus;
            EXPECT_EQ(amtest::sReadFile(sOut()), std::string("\n starting alarm manager... \n") + kStopLines);
        }
        const std::string strLog = sLog();
        if (c.pcReason == nullptr) {
            EXPECT_EQ(amtest::uCount(strLog, "[EError]"), 0u) << strLog;
        } else {
            // Nothing read: the reason, then the end of the run.
            EXPECT_EQ(amtest::uCount(strLog, "[EError]"), c.bStarts ? 1u : 2u) << strLog;
            EXPECT_EQ(amtest::uCount(strLog, "no configuration, alarm manager not started\n"), c.bStarts ? 0u : 1u)
                << strLog;
            EXPECT_EQ(amtest::uCount(strLog, "configuration file " + strPath + ": " + c.pcReason + "\n"), 1u) << strLog;
        }
    }
}

}  // namespace
}  // namespace amfault
