// alarmctl record and replay against the real processes: each scenario is
// scripted as register writes at times and run once on the rig (register
// service, daemon, recording sender, real clock) while alarmctl record
// records, then once through alarmctl replay of that recording; both must
// give the same messages in the same order with the same texts, at times
// within the rig's tolerance.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "test_faults_rig.h"

namespace amfault {
namespace {

// How far a replayed send may lie from the rig's: the recorder and the
// daemon see a change at slightly different moments, a repeat comes with
// the next of the 100 ms waits, and the sender stamps its own start.
const int64_t kToleranceMs = 600;

struct Step {
    int iAfterMs;  // after the previous step (the first: after the start)
    std::vector<std::string> vecPairs;
};

struct Scenario {
    const char* pcName;
    std::vector<std::string> vecRecords;
    std::string strExtra;
    std::vector<Step> vecSteps;
    std::vector<std::string> vecKinds;  // of the replayed sends, in order
    bool bQuietNow = false;  // alarm1 gets quiet hours that end 15 s after the start
};

struct Sent {
    int64_t llMs;
    std::string strKind;
    std::string strPhone;
    std::string strText;
};

std::vector<std::string> vecSplit(const std::string& strLine, char cSep)
{
    std::vector<std::string> vecOut;
    size_t uPos = 0;
    for (size_t uSep; (uSep = strLine.find(cSep, uPos)) != std::string::npos; uPos = uSep + 1) {
        vecOut.push_back(strLine.substr(uPos, uSep - uPos));
    }
    vecOut.push_back(strLine.substr(uPos));
    return vecOut;
}

int64_t llParseTime(const std::string& strText)
{
    struct tm stTime = {};
    int iMs = 0;
    if (sscanf(strText.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &stTime.tm_year, &stTime.tm_mon, &stTime.tm_mday,
               &stTime.tm_hour, &stTime.tm_min, &stTime.tm_sec, &iMs) != 7) {
        return -1;
    }
    stTime.tm_year -= 1900;
    stTime.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&stTime)) * 1000 + iMs;
}

class ReplayRig : public FaultRig {
protected:
    std::string strRecording() const { return m_oDir.sFile("history.csv"); }

    std::vector<std::string> vecTimeEnv(int64_t llOffsetSec) const
    {
        std::vector<std::string> vecEnv{"TZ=UTC"};
        if (llOffsetSec != 0) {
            vecEnv = amtest::vecPreloadEnv(AM_WALLCLOCK_STEP_LIB);
            vecEnv.push_back("TZ=UTC");
            vecEnv.push_back("WALLCLOCK_OFFSET_SECONDS=" + std::to_string(llOffsetSec));
        }
        return vecEnv;
    }

    // The recorder on the rig's service and configuration; returns once it
    // has written its first row.
    void vStartRecorder(amtest::ChildProcess& oRecorder, const std::vector<std::string>& vecEnv)
    {
        std::vector<std::string> vecRecEnv = vecDaemonEnv(vecEnv);
        ASSERT_TRUE(oRecorder.bStart({amtest::sBinPath("alarmctl"), "record", "--from-config", "--output",
                                      strRecording()},
                                     vecRecEnv, m_oDir.sFile("record.out"), m_oDir.sFile("record.err")));
        ASSERT_TRUE(amtest::bWaitUntil(
            [&] { return amtest::vecLines(amtest::sReadFile(strRecording())).size() >= 2; }, 20000))
            << amtest::sReadFile(m_oDir.sFile("record.err"));
    }

    int64_t m_llOffsetSec = 0;  // the daemon's and the recorder's wall clock ahead of the real one

    // The rig's sends: "TIME<TAB>AT+ALARMSMS PHONE TEXT" as the sender wrote them.
    std::vector<Sent> vecRigSends()
    {
        std::vector<Sent> vecOut;
        for (const std::string& strLine : vecSent()) {
            const size_t uTab = strLine.find('\t');
            const std::string strArg = uTab == std::string::npos ? "" : strLine.substr(uTab + 1);
            const size_t uPhoneEnd = strArg.find(' ', 12);
            EXPECT_EQ(strArg.compare(0, 12, "AT+ALARMSMS "), 0) << strLine;
            if (uPhoneEnd == std::string::npos) {
                continue;
            }
            // The sender stamps the real time; the daemon's clock runs
            // m_llOffsetSec ahead of it.
            vecOut.push_back(Sent{llParseTime(strLine.substr(0, uTab)) + m_llOffsetSec * 1000, "",
                                  strArg.substr(12, uPhoneEnd - 12),
                                  strArg.substr(uPhoneEnd + 1)});
        }
        return vecOut;
    }

    std::vector<Sent> vecReplaySends(const std::vector<std::string>& vecExtraArgs = {})
    {
        std::vector<std::string> vecArgv{amtest::sBinPath("alarmctl"), "replay", strRecording(), "--config", sConfig()};
        vecArgv.insert(vecArgv.end(), vecExtraArgs.begin(), vecExtraArgs.end());
        const int iStatus = amtest::iRunProgram(vecArgv, {"RMS_WAIT_MS=" + std::to_string(kRigWaitMs), "TZ=UTC"},
                                                m_oDir.sFile("replay.out"), m_oDir.sFile("replay.err"));
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0)
            << iStatus << amtest::sReadFile(m_oDir.sFile("replay.err"));
        std::vector<Sent> vecOut;
        for (const std::string& strLine : amtest::vecLines(amtest::sReadFile(m_oDir.sFile("replay.out")))) {
            std::vector<std::string> vecFields = vecSplit(strLine, '\t');
            EXPECT_EQ(vecFields.size(), 6u) << strLine;
            if (vecFields.size() == 6) {
                vecOut.push_back(Sent{llParseTime(vecFields[0]), vecFields[2], vecFields[3], vecFields[4]});
            }
        }
        return vecOut;
    }
};

const std::vector<Scenario>& vecScenarios()
{
    static const std::vector<Scenario> vecTable{
        {"FirstAlarm", {"Tank;1;d;{$1}>900;0;1;tank {$1};5550001;0"}, "", {{300, {"1=950"}}}, {"alarm"}},
        {"RepeatsUpToLimit",
         {"Tank;1;d;{$1}>900;0;3;tank {$1};5550001;0"},
         "",
         {{300, {"1=950"}}},
         {"alarm", "repeat", "repeat"}},
        {"ChangeAlarm",
         {"Door;1;d;{$2};0;0;door {$2};5550002;0"},
         "",
         {{300, {"2=1"}}, {500, {"2=0"}}, {500, {"2=7"}}},
         {"change", "change", "change"}},
        {"Hold",
         {"Held;1;d;{$1}>900;0;1;held {$1};5550003;0"},
         "alarm1.hold=2\n",
         {{300, {"1=950"}}, {500, {"1=10"}}, {500, {"1=960"}}},
         {"alarm"}},
        {"ClearAndRecovery",
         {"Hyst;1;d;{$1}>900;0;1;high {$1};5550004;0"},
         "alarm1.clear={$1}<850\nalarm1.recover=ok {$1}\n",
         {{300, {"1=950"}}, {500, {"1=870"}}, {500, {"1=800"}}, {500, {"1=990"}}},
         {"alarm", "recovery", "alarm"}},
        {"Gap",
         {"Gap;1;d;{$1}>900;0;3;gap {$1};5550005;0"},
         "alarm1.gap=2\n",
         {{300, {"1=950"}}},
         {"alarm", "repeat", "repeat"}},
        {"QuietHours",
         {"Quiet;1;d;{$1}>900;0;1;quiet {$1};5550006;0"},
         "",
         {{1000, {"1=950"}}},
         {"alarm"},
         true},
        {"SeveralRegisters",
         {"Pump;1;d;{$10}==1 & {$11}<5;0;1;pump flow {$11};5550007;0"},
         "",
         {{300, {"10=1"}}, {300, {"11=2"}}, {500, {"11=7"}}, {500, {"11=3"}}},
         {"alarm", "alarm"}},
    };
    return vecTable;
}

// alarmctl record on the register service: the header, a first row with
// every value, one row per change with empty cells for the rest, and a
// stop signal that leaves every row written and an end row.
TEST_F(ReplayRig, RecordWritesOneRowPerChangeAndEndsCleanlyOnASignal)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    ASSERT_NO_FATAL_FAILURE(vSet({"1=5", "2=7"}));
    amtest::ChildProcess oRecorder;
    ASSERT_TRUE(oRecorder.bStart({amtest::sBinPath("alarmctl"), "record", "--registers", "2,1", "--output",
                                  strRecording()},
                                 vecDaemonEnv({}), m_oDir.sFile("record.out"), m_oDir.sFile("record.err")));
    auto fnRows = [&] { return amtest::vecLines(amtest::sReadFile(strRecording())); };
    ASSERT_TRUE(amtest::bWaitUntil([&] { return fnRows().size() >= 2; }, 20000));
    ASSERT_NO_FATAL_FAILURE(vSet({"1=6"}));
    ASSERT_TRUE(amtest::bWaitUntil([&] { return fnRows().size() >= 3; }, 20000));
    ASSERT_NO_FATAL_FAILURE(vSet({"2=8", "3=9"}));  // 3 is not recorded
    ASSERT_TRUE(amtest::bWaitUntil([&] { return fnRows().size() >= 4; }, 20000));
    ASSERT_TRUE(oRecorder.bSignal(SIGTERM));
    int iStatus = 0;
    ASSERT_TRUE(oRecorder.bWait(10000, iStatus));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << amtest::sReadFile(m_oDir.sFile("record.err"));
    const std::vector<std::string> vecRows = fnRows();
    ASSERT_EQ(vecRows.size(), 5u) << amtest::sReadFile(strRecording());
    EXPECT_EQ(vecRows[0], "time,1,2");
    const std::vector<std::string> vecCells{",5,7", ",6,", ",,8", ",,"};
    int64_t llPrevious = 0;
    for (size_t i = 1; i < vecRows.size(); ++i) {
        const int64_t llMs = llParseTime(vecRows[i].substr(0, 24));
        EXPECT_GE(llMs, llPrevious) << vecRows[i];
        EXPECT_LE(std::llabs(llMs - static_cast<int64_t>(amtest::ullNow()) * 1000), 60000) << vecRows[i];
        llPrevious = llMs;
        EXPECT_EQ(vecRows[i].substr(24), vecCells[i - 1]);
    }
    // --duration ends it by itself; bad requests are refused with status 2.
    struct Case {
        std::vector<std::string> vecArgs;
        int iExit;
    };
    for (const Case& stCase : std::vector<Case>{{{"--registers", "1", "--duration", "1"}, 0},
                                                {{"--registers", "1", "--from-config"}, 2},
                                                {{"--registers", "65536"}, 2},
                                                {{"--registers", "1", "--duration", "0"}, 2},
                                                {{}, 2}}) {
        std::vector<std::string> vecArgv{amtest::sBinPath("alarmctl"), "record"};
        vecArgv.insert(vecArgv.end(), stCase.vecArgs.begin(), stCase.vecArgs.end());
        iStatus = amtest::iRunProgram(vecArgv, vecDaemonEnv({}), m_oDir.sFile("d.out"), m_oDir.sFile("d.err"));
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == stCase.iExit)
            << vecArgv.size() << amtest::sReadFile(m_oDir.sFile("d.err"));
        const std::vector<std::string> vecOut = amtest::vecLines(amtest::sReadFile(m_oDir.sFile("d.out")));
        // Standard output: header, first row, end row; nothing for a refusal.
        EXPECT_EQ(vecOut.size(), stCase.iExit == 0 ? 3u : 0u);
    }
}

void PrintTo(const Scenario& stScenario, std::ostream* poOut)
{
    *poOut << stScenario.pcName;
}

class ReplayScenario : public ReplayRig, public testing::WithParamInterface<Scenario> {};

TEST_P(ReplayScenario, ReplayOfTheRecordingSendsWhatTheDaemonSent)
{
    const Scenario& stScenario = GetParam();
    std::string strExtra = stScenario.strExtra;
    int64_t llOffsetSec = 0;
    int64_t llQuietEndMs = 0;
    if (stScenario.bQuietNow) {
        // The daemon's and the recorder's wall clock start at second 45 of a
        // minute; the quiet hours are that minute.
        const int64_t llNow = time(nullptr);
        int64_t llShifted = (llNow / 60 + 1) * 60 - 15;
        if (llShifted < llNow + 1) {
            llShifted += 60;
        }
        llOffsetSec = llShifted - llNow;
        llQuietEndMs = (llShifted + 15) * 1000;
        const time_t tStart = static_cast<time_t>(llShifted);
        const time_t tEnd = static_cast<time_t>(llShifted + 15);
        struct tm stStart, stEnd;
        gmtime_r(&tStart, &stStart);
        gmtime_r(&tEnd, &stEnd);
        char acQuiet[64];
        snprintf(acQuiet, sizeof(acQuiet), "alarm1.quiet=%02d:%02d-%02d:%02d\n", stStart.tm_hour, stStart.tm_min,
                 stEnd.tm_hour, stEnd.tm_min);
        strExtra += acQuiet;
    }
    vWriteConfig(stScenario.vecRecords, strExtra);
    // The stamp is the real time, with no clock shift preloaded: under the
    // emulator the shift reaches only the emulated programs, not date.
    vWriteSender("printf '%s\\t%s\\n' \"$(LD_PRELOAD= date -u +%Y-%m-%dT%H:%M:%S.%3NZ)\" \"$1\" >> '" +
                 sSentLog() + "'");
    m_llOffsetSec = llOffsetSec;
    const std::vector<std::string> vecEnv = vecTimeEnv(llOffsetSec);
    ASSERT_NO_FATAL_FAILURE(vStartService());
    amtest::ChildProcess oRecorder;
    ASSERT_NO_FATAL_FAILURE(vStartRecorder(oRecorder, vecEnv));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon(vecEnv));
    for (const Step& stStep : stScenario.vecSteps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stStep.iAfterMs));  // the script's own timing
        ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead(stStep.vecPairs));
    }
    ASSERT_TRUE(bWaitSent(stScenario.vecKinds.size())) << sLog();
    // The recording goes on past the last send by the tolerance: the replay
    // ends with it, and its waits run in another phase than the daemon's.
    const int64_t llLastSentMs = vecRigSends().back().llMs - llOffsetSec * 1000;
    ASSERT_TRUE(amtest::bWaitUntil(
        [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() > llLastSentMs + kToleranceMs;
        },
        20000));
    ASSERT_TRUE(oRecorder.bSignal(SIGINT));
    int iStatus = 0;
    ASSERT_TRUE(oRecorder.bWait(10000, iStatus));
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << amtest::sReadFile(m_oDir.sFile("record.err"));
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());

    const std::vector<Sent> vecRig = vecRigSends();
    const std::vector<Sent> vecReplay = vecReplaySends();
    const std::string strBoth = "rig:\n" + amtest::sReadFile(sSentLog()) + "replay:\n" +
                                amtest::sReadFile(m_oDir.sFile("replay.out")) + "history:\n" +
                                amtest::sReadFile(strRecording());
    ASSERT_EQ(vecRig.size(), stScenario.vecKinds.size()) << strBoth;
    ASSERT_EQ(vecReplay.size(), vecRig.size()) << strBoth;
    int64_t llWorstMs = 0;
    for (size_t i = 0; i < vecRig.size(); ++i) {
        llWorstMs = std::max<int64_t>(llWorstMs, std::llabs(vecReplay[i].llMs - vecRig[i].llMs));
        EXPECT_EQ(vecReplay[i].strKind, stScenario.vecKinds[i]) << i << "\n" << strBoth;
        EXPECT_EQ(vecReplay[i].strPhone, vecRig[i].strPhone) << i << "\n" << strBoth;
        EXPECT_EQ(vecReplay[i].strText, vecRig[i].strText) << i << "\n" << strBoth;
        EXPECT_LE(std::llabs(vecReplay[i].llMs - vecRig[i].llMs), kToleranceMs) << i << "\n" << strBoth;
    }
    RecordProperty("worst_time_difference_ms", std::to_string(llWorstMs));
    if (stScenario.bQuietNow) {
        EXPECT_GE(vecRig[0].llMs, llQuietEndMs) << strBoth;  // the quiet hours held the alarm back
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ReplayScenario, testing::ValuesIn(vecScenarios()),
                         [](const testing::TestParamInfo<Scenario>& stInfo) { return stInfo.param.pcName; });


// alarmctl replay on files alone: exact results of the simulated clock,
// --expect, --store, and every malformed input refused with its place.
const char* const kConfig =
    "alarm_sms_sender_type=1\nalarminfo=2\n"
    "alarm1=Tank;1;d;{$1}>900;0;2;tank {$1};5550001;0\n"
    "alarm2=Door;1;d;{$2};0;0;door {$2};5550002;0\n";
const char* const kHistory =
    "time,1,2\n"
    "2026-12-13T10:00:00.000Z,0,0\n"
    "2026-12-13T10:00:01.250Z,950,\n"
    "2026-12-13T10:00:02.000Z,,1\n"
    "2026-12-13T10:00:30.000Z,,\n";
// The repeat comes when the 10 s subscription after the door's change runs out.
const char* const kSends =
    "2026-12-13T10:00:01.250Z\tTank\talarm\t5550001\ttank 950\t1/2\n"
    "2026-12-13T10:00:02.000Z\tDoor\tchange\t5550002\tdoor 1\t1/0\n"
    "2026-12-13T10:00:12.000Z\tTank\trepeat\t5550001\ttank 950\t2/2\n";

struct CtlRun {
    int iExit;
    std::string strOut;
    std::string strErr;
};

class ReplayFiles : public testing::Test {
protected:
    amtest::TempDir m_oDir;

    void SetUp() override
    {
        amtest::vWriteFile(m_oDir.sFile("am.conf"), kConfig);
        amtest::vWriteFile(m_oDir.sFile("history.csv"), kHistory);
    }

    CtlRun stReplay(const std::vector<std::string>& vecArgs) { return stReplayWith(vecArgs, {"RMS_WAIT_MS"}); }

    // alarmctl replay ARGS --config am.conf with TZ=UTC and vecEnv; its
    // address space limited to uLimitMiB where one can be set (when not 0).
    CtlRun stReplayWith(const std::vector<std::string>& vecArgs, std::vector<std::string> vecEnv,
                        unsigned uLimitMiB = 0)
    {
        std::vector<std::string> vecArgv{amtest::sBinPath("alarmctl"), "replay"};
        vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
        vecArgv.push_back("--config");
        vecArgv.push_back(m_oDir.sFile("am.conf"));
        if (uLimitMiB != 0) {
            std::string strWhyNot;
            vecArgv = amtest::vecMemoryLimited(vecArgv, uLimitMiB, strWhyNot);
            if (!strWhyNot.empty()) {
                RecordProperty("memory_limit", strWhyNot);
            }
        }
        vecEnv.push_back("TZ=UTC");
        const int iStatus = amtest::iRunProgram(vecArgv, vecEnv, m_oDir.sFile("out"), m_oDir.sFile("err"));
        return CtlRun{WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1, amtest::sReadFile(m_oDir.sFile("out")),
                      amtest::sReadFile(m_oDir.sFile("err"))};
    }
};

TEST_F(ReplayFiles, SendsAtTheTimesOfTheSimulatedClock)
{
    CtlRun stRun = stReplay({m_oDir.sFile("history.csv")});
    EXPECT_EQ(stRun.iExit, 0) << stRun.strErr;
    EXPECT_EQ(stRun.strOut, kSends);
    stRun = stReplay({m_oDir.sFile("history.csv"), "--json"});
    EXPECT_EQ(amtest::vecLines(stRun.strOut).size(), 3u);
    EXPECT_EQ(amtest::vecLines(stRun.strOut)[2],
              "{\"time\":\"2026-12-13T10:00:12.000Z\",\"alarm\":\"Tank\",\"kind\":\"repeat\","
              "\"recipient\":\"5550001\",\"text\":\"tank 950\",\"count\":2,\"max\":2}");
}

TEST_F(ReplayFiles, EmptyAndOneRowHistories)
{
    amtest::vWriteFile(m_oDir.sFile("empty.csv"), "time,1,2\n");
    CtlRun stRun = stReplay({m_oDir.sFile("empty.csv")});
    EXPECT_EQ(stRun.iExit, 0) << stRun.strErr;
    EXPECT_EQ(stRun.strOut, "");
    // One row: the start alone, whose first read finds the tank high.
    amtest::vWriteFile(m_oDir.sFile("start.csv"), "time,1,2\n2026-12-13T10:00:00.500Z,950,0\n");
    stRun = stReplay({m_oDir.sFile("start.csv")});
    EXPECT_EQ(stRun.iExit, 0) << stRun.strErr;
    EXPECT_EQ(stRun.strOut, "2026-12-13T10:00:00.500Z\tTank\talarm\t5550001\ttank 950\t1/2\n");
    // A configuration the daemon does not run with sends nothing.
    amtest::vWriteFile(m_oDir.sFile("am.conf"), std::string(kConfig).replace(0, 23, "alarm_sms_sender_type=0"));
    stRun = stReplay({m_oDir.sFile("start.csv")});
    EXPECT_EQ(stRun.iExit, 0) << stRun.strErr;
    EXPECT_EQ(stRun.strOut, "");
    EXPECT_NE(stRun.strErr.find("the daemon would not run"), std::string::npos) << stRun.strErr;
}

TEST_F(ReplayFiles, ExpectComparesAndShowsADiff)
{
    struct Case {
        const char* pcName;
        std::string strExpected;
        int iExit;
        std::vector<std::string> vecOut;  // lines the output must hold
        std::string strErr;               // what standard error must hold
    };
    const std::string strRepeat = "2026-12-13T10:00:12.000Z\tTank\trepeat\t5550001\ttank 950\t2/2";
    const std::vector<Case> vecCases{
        {"equal", kSends, 0, {}, ""},
        {"to the second",
         "2026-12-13T10:00:01Z\tTank\talarm\t5550001\ttank 950\t1/2\n"
         "2026-12-13T10:00:02Z\tDoor\tchange\t5550002\tdoor 1\t1/0\n"
         "2026-12-13T10:00:12.000Z\tTank\trepeat\t5550001\ttank 950\t2/2\n",
         0, {}, ""},
        {"a send missing",
         "2026-12-13T10:00:01.250Z\tTank\talarm\t5550001\ttank 950\t1/2\n"
         "2026-12-13T10:00:02.000Z\tDoor\tchange\t5550002\tdoor 1\t1/0\n",
         1, {"+++ replay", "@@ -1,2 +1,3 @@", " 2026-12-13T10:00:02.000Z\tDoor\tchange\t5550002\tdoor 1\t1/0", "+" + strRepeat}, ""},
        {"another text",
         "2026-12-13T10:00:01.250Z\tTank\talarm\t5550001\ttank 951\t1/2\n"
         "2026-12-13T10:00:02.000Z\tDoor\tchange\t5550002\tdoor 1\t1/0\n" + strRepeat + "\n",
         1, {"-2026-12-13T10:00:01.250Z\tTank\talarm\t5550001\ttank 951\t1/2",
             "+2026-12-13T10:00:01.250Z\tTank\talarm\t5550001\ttank 950\t1/2"}, ""},
        {"a second later",
         "2026-12-13T10:00:01Z\tTank\talarm\t5550001\ttank 950\t1/2\n"
         "2026-12-13T10:00:02Z\tDoor\tchange\t5550002\tdoor 1\t1/0\n"
         "2026-12-13T10:00:13Z\tTank\trepeat\t5550001\ttank 950\t2/2\n",
         1, {"-2026-12-13T10:00:13Z\tTank\trepeat\t5550001\ttank 950\t2/2",
             "+2026-12-13T10:00:12Z\tTank\trepeat\t5550001\ttank 950\t2/2"}, ""},
        {"five fields", "2026-12-13T10:00:01Z\tTank\talarm\t5550001\ttank 950\n", 2, {},
         "expect.txt:1:49: 5 tab-separated fields, expected 6"},
        {"bad kind", kSends + std::string("2026-12-13T10:00:13Z\tTank\tresend\t5550001\tx\t1/2\n"), 2, {},
         "expect.txt:4:27: kind \"resend\" is none of"},
        {"bad time", "2026-12-13 10:00:01\tTank\talarm\t5550001\ttank 950\t1/2\n", 2, {},
         "expect.txt:1:1: time \"2026-12-13 10:00:01\" is not ISO 8601"},
        {"bad count", "2026-12-13T10:00:01Z\tTank\talarm\t5550001\ttank 950\tone\n", 2, {},
         "expect.txt:1:50: \"one\" is not COUNT/MAX"},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.pcName);
        amtest::vWriteFile(m_oDir.sFile("expect.txt"), stCase.strExpected);
        const CtlRun stRun = stReplay({m_oDir.sFile("history.csv"), "--expect", m_oDir.sFile("expect.txt")});
        EXPECT_EQ(stRun.iExit, stCase.iExit) << stRun.strOut << stRun.strErr;
        const std::vector<std::string> vecOut = amtest::vecLines(stRun.strOut);
        for (const std::string& strLine : stCase.vecOut) {
            EXPECT_NE(std::find(vecOut.begin(), vecOut.end(), strLine), vecOut.end()) << strLine << "\n" << stRun.strOut;
        }
        EXPECT_NE(stRun.strErr.find(stCase.strErr), std::string::npos) << stRun.strErr;
        if (stCase.iExit == 0) {
            EXPECT_EQ(stRun.strOut, "");
        }
    }
    const CtlRun stMissing = stReplay({m_oDir.sFile("history.csv"), "--expect", m_oDir.sFile("none.txt")});
    EXPECT_EQ(stMissing.iExit, 2);
    EXPECT_NE(stMissing.strErr.find("none.txt: No such file or directory"), std::string::npos) << stMissing.strErr;
}

TEST_F(ReplayFiles, MalformedHistoriesAreRefusedWithTheirPlace)
{
    struct Case {
        const char* pcName;
        std::string strHistory;
        std::string strErr;
    };
    const std::string strHead = "time,1,2\n2026-12-13T10:00:00.000Z,0,0\n";
    const std::vector<Case> vecCases{
        {"out of time order", strHead + "2026-12-13T10:00:02.000Z,1,\n2026-12-13T10:00:01.999Z,2,\n",
         "history.csv:4:1: time 2026-12-13T10:00:01.999Z is before the previous row's 2026-12-13T10:00:02.000Z"},
        {"register outside", "time,1,65536\n", "history.csv:1:8: register \"65536\" is not a number 0..65535"},
        {"value outside", strHead + "2026-12-13T10:00:01.000Z,,65536\n",
         "history.csv:3:27: value \"65536\" of register 2 is not a number 0..65535"},
        {"negative value", strHead + "2026-12-13T10:00:01.000Z,-1,\n",
         "history.csv:3:26: value \"-1\" of register 1 is not a number 0..65535"},
        {"duplicate register", "time,1,2,1\n", "history.csv:1:10: register 1 appears twice in the header"},
        {"more cells", strHead + "2026-12-13T10:00:01.000Z,1,2,3\n",
         "history.csv:3:30: more cells than the header's 3"},
        {"bad time", strHead + "2026-12-13T25:00:01.000Z,1,\n", "history.csv:3:1: time \"2026-12-13T25:00:01.000Z\""},
        {"no header", "", "history.csv:1:1: no header"},
        {"header without time", "when,1\n", "history.csv:1:1: the header's first cell must be \"time\""},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.pcName);
        amtest::vWriteFile(m_oDir.sFile("history.csv"), stCase.strHistory);
        const CtlRun stRun = stReplay({m_oDir.sFile("history.csv")});
        EXPECT_EQ(stRun.iExit, 2) << stRun.strOut << stRun.strErr;
        EXPECT_NE(stRun.strErr.find(stCase.strErr), std::string::npos) << stRun.strErr;
    }
}

// The simulated clock takes a run of waits that would each end with
// nothing to do in one step, so idle time costs nothing, and every send
// still comes when the step-by-step clock sent it: each expected line
// below is what the replay gave before the clock skipped anything. Repeats
// come with the first wait that ends after their interval (waits of 7 s:
// 10:01:04.250, not 10:01:01.250), holds and gaps end on the policy's
// shorter waits, a repeat that fell into quiet hours goes out at their
// end; a device without a real-time clock whose time was set between two
// rows jumps 56 years, which the step-by-step clock crossed one wait at a
// time (with 100 ms waits, for hours). A replay that does not finish is
// killed after 30 s and fails.
TEST_F(ReplayFiles, IdleTimeCostsNothingAndSendsKeepTheirTimes)
{
    struct Case {
        const char* pcName;
        std::string strConfig;
        std::string strHistory;
        std::string strWaitMs;  // RMS_WAIT_MS; empty: the daemon's 10 s
        std::string strSends;
    };
    const std::string strHead = "alarm_sms_sender_type=1\n";
    const std::vector<Case> vecCases{
        {"a repeat inside an idle day", strHead + "alarminfo=1\nalarm1=Tank;1;d;{$1}>900;1;3;tank {$1};5550001;0\n",
         "time,1\n2026-12-13T10:00:00.000Z,0\n2026-12-13T10:00:01.250Z,950\n2026-12-14T10:00:00.000Z,\n", "7000",
         "2026-12-13T10:00:01.250Z\tTank\talarm\t5550001\ttank 950\t1/3\n"
         "2026-12-13T10:01:04.250Z\tTank\trepeat\t5550001\ttank 950\t2/3\n"
         "2026-12-13T10:02:07.250Z\tTank\trepeat\t5550001\ttank 950\t3/3\n"},
        {"hold, gap and recovery inside an idle day",
         strHead + "alarminfo=2\nalarm1=Held;1;d;{$1}>900;1;4;held {$1};5550003;0\nalarm1.hold=25\nalarm1.gap=150\n"
                   "alarm1.recover=ok {$1}\nalarm2=Door;1;d;{$2};0;0;door {$2};5550002;0\nalarm2.gap=100\n",
         "time,1,2\n2026-12-13T10:00:00.000Z,0,0\n2026-12-13T10:00:03.500Z,950,\n2026-12-13T10:00:05.000Z,,1\n"
         "2026-12-13T10:00:06.000Z,,2\n2026-12-13T10:30:00.000Z,10,\n2026-12-14T10:00:00.000Z,,\n",
         "",
         "2026-12-13T10:00:05.000Z\tDoor\tchange\t5550002\tdoor 1\t1/0\n"
         "2026-12-13T10:00:28.500Z\tHeld\talarm\t5550003\theld 950\t1/4\n"
         "2026-12-13T10:01:45.000Z\tDoor\tchange\t5550002\tdoor 2\t2/0\n"
         "2026-12-13T10:02:58.500Z\tHeld\trepeat\t5550003\theld 950\t2/4\n"
         "2026-12-13T10:05:28.500Z\tHeld\trepeat\t5550003\theld 950\t3/4\n"
         "2026-12-13T10:07:58.500Z\tHeld\trepeat\t5550003\theld 950\t4/4\n"
         "2026-12-13T10:30:00.000Z\tHeld\trecovery\t5550003\tok 10\t0/4\n"},
        {"quiet hours across an idle night",
         strHead + "alarminfo=1\nalarm1=Night;1;d;{$1}>900;60;3;night {$1};5550004;0\nalarm1.quiet=22:00-06:30\n",
         "time,1\n2026-12-13T21:00:00.000Z,0\n2026-12-13T21:59:55.000Z,950\n2026-12-14T12:00:00.000Z,\n", "",
         "2026-12-13T21:59:55.000Z\tNight\talarm\t5550004\tnight 950\t1/3\n"
         "2026-12-14T06:30:00.000Z\tNight\trepeat\t5550004\tnight 950\t2/3\n"
         "2026-12-14T07:30:00.000Z\tNight\trepeat\t5550004\tnight 950\t3/3\n"},
        {"a clock set from 1970 to 2026",
         strHead + "alarminfo=2\nalarm1=Tank;1;d;{$1}>900;25;3;tank {$1};5550001;0\n"
                   "alarm2=Door;1;d;{$2};0;0;door {$2};5550002;0\n",
         "time,1,2\n1970-01-01T00:00:05.000Z,0,0\n1970-01-01T00:00:06.500Z,950,\n2026-12-13T10:00:00.000Z,,1\n"
         "2026-12-13T10:01:00.000Z,,\n",
         "100",
         "1970-01-01T00:00:06.500Z\tTank\talarm\t5550001\ttank 950\t1/3\n"
         "1970-01-01T00:25:06.500Z\tTank\trepeat\t5550001\ttank 950\t2/3\n"
         "1970-01-01T00:50:06.500Z\tTank\trepeat\t5550001\ttank 950\t3/3\n"
         "2026-12-13T10:00:00.000Z\tDoor\tchange\t5550002\tdoor 1\t1/0\n"},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.pcName);
        amtest::vWriteFile(m_oDir.sFile("am.conf"), stCase.strConfig);
        amtest::vWriteFile(m_oDir.sFile("history.csv"), stCase.strHistory);
        const CtlRun stRun = stReplayWith(
            {m_oDir.sFile("history.csv")},
            {stCase.strWaitMs.empty() ? std::string("RMS_WAIT_MS") : "RMS_WAIT_MS=" + stCase.strWaitMs});
        EXPECT_EQ(stRun.iExit, 0) << stRun.strErr;
        EXPECT_EQ(stRun.strOut, stCase.strSends);
        EXPECT_EQ(stRun.strErr, "");
    }
}

// Rows may share a time: they replay in the order of the file, so the
// worker sees what the last of them left, as a subscription delivers the
// latest values: the tank high from the start's own time, the door at 3
// (never at 1 or 7), the tank at 960 without the low in between ending
// its episode.
TEST_F(ReplayFiles, RowsAtOneTimeReplayInFileOrder)
{
    amtest::vWriteFile(m_oDir.sFile("history.csv"),
                       "time,1,2\n"
                       "2026-12-13T10:00:00.000Z,0,0\n"
                       "2026-12-13T10:00:00.000Z,950,\n"
                       "2026-12-13T10:00:02.000Z,,1\n"
                       "2026-12-13T10:00:02.000Z,,7\n"
                       "2026-12-13T10:00:02.000Z,,3\n"
                       "2026-12-13T10:00:04.000Z,10,\n"
                       "2026-12-13T10:00:04.000Z,960,\n"
                       "2026-12-13T10:00:30.000Z,,\n");
    const CtlRun stRun = stReplay({m_oDir.sFile("history.csv")});
    EXPECT_EQ(stRun.iExit, 0) << stRun.strErr;
    EXPECT_EQ(stRun.strOut,
              "2026-12-13T10:00:00.000Z\tTank\talarm\t5550001\ttank 950\t1/2\n"
              "2026-12-13T10:00:02.000Z\tDoor\tchange\t5550002\tdoor 3\t1/0\n"
              "2026-12-13T10:00:04.000Z\tTank\trepeat\t5550001\ttank 960\t2/2\n");
}

// A line is read no further than 1 MiB (a row of all 65536 registers needs
// 400 KB): a 64 MiB row without a line end is refused with its line number
// in one short line, the rows before it replayed, in an address space of
// 64 MiB (the whole row took 200 MB and came back on standard error). A
// bad cell is shown cut to 48 bytes, every byte other than printable ASCII
// (a terminal's escape sequences included) written \xNN.
TEST_F(ReplayFiles, OverlongLinesAndBadCellsAreCutShort)
{
    const std::string strHead = "time,1,2\n2026-12-13T10:00:00.000Z,0,0\n2026-12-13T10:00:01.000Z,950,\n";
    const std::string strTank = "2026-12-13T10:00:01.000Z\tTank\talarm\t5550001\ttank 950\t1/2\n";
    const std::string strTooLong = "history.csv:4:1048577: line longer than 1048576 bytes";
    std::string strTabs = "history.csv:4:1: time \"";
    for (int i = 0; i < 48; ++i) {
        strTabs += "\\x09";
    }
    strTabs += "... (5000 bytes)\" is not ISO 8601 UTC (2026-12-13T10:00:00.250Z)\n";
    struct Case {
        const char* pcName;
        std::string strHistory;
        std::string strErr;  // the one line on standard error from the file's name, to its end or to "..."
    };
    std::vector<Case> vecCases{
        {"64 MiB without a line end", strHead + "2026-12-13T10:00:02.000Z," + std::string(64 << 20, '7'),
         strTooLong + ", the most a history may hold\n"},
        {"1 MiB and a byte", strHead + std::string(1048577, '7') + "\n", strTooLong},
        {"1 MiB", strHead + "2026-12-13T10:00:02.000Z," + std::string(1048576 - 25, '7') + "\n",
         "history.csv:4:26: value \"777777777777777777777777777777777777777777777777... (1048551 bytes)\" of "
         "register 1 is not a number 0..65535\n"},
        {"terminal escapes", strHead + "2026-12-13T10:00:02.000Z,\x1b]0;owned\x07\x1b[2J\"\\ok\xc3\xa9,\n",
         "history.csv:4:26: value \"\\x1b]0;owned\\x07\\x1b[2J\\x22\\x5cok\\xc3\\xa9\" of register 1 is not a "
         "number 0..65535\n"},
        {"a long bad time", strHead + std::string(5000, '\t') + ",1,\n", strTabs},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.pcName);
        amtest::vWriteFile(m_oDir.sFile("history.csv"), stCase.strHistory);
        const CtlRun stRun = stReplayWith({m_oDir.sFile("history.csv")}, {"RMS_WAIT_MS"}, 64);
        EXPECT_EQ(stRun.iExit, 2) << stRun.strErr.substr(0, 300);
        EXPECT_EQ(stRun.strOut, strTank);
        const std::string strWant = "alarmctl: " + m_oDir.sFile(stCase.strErr);
        EXPECT_EQ(stRun.strErr.compare(0, strWant.size(), strWant), 0) << stRun.strErr.substr(0, 300);
        EXPECT_EQ(amtest::vecLines(stRun.strErr).size(), 1u) << stRun.strErr.substr(0, 300);
        // One short line: what is expected of it, and at most the rest of
        // one reason beyond (the temporary directory's length varies).
        EXPECT_LE(stRun.strErr.size(), strWant.size() + 120u);
    }
}

// --expect compares long outputs in little memory: 10,000 changes against
// expected lines of which every tenth one, or every one, differs (the full
// table of the old comparison took 400 MB for them, and aborted in an
// address space of 64 MiB). Each changed line is one '-' and one '+' line,
// in hunks of three lines of context.
TEST_F(ReplayFiles, ExpectDiffsLongOutputsInLittleMemory)
{
    std::string strHistory = "time,1,2\n";
    std::vector<std::string> vecSends, vecOthers;  // the sends, and each with another text
    for (int i = 0; i <= 10000; ++i) {
        char acTime[32];
        snprintf(acTime, sizeof(acTime), "2026-12-13T%02d:%02d:%02d.000Z", 10 + i / 3600, i / 60 % 60, i % 60);
        const std::string strDoor = std::to_string(i % 2 == 0 ? 2 : 1);
        strHistory += std::string(acTime) + ",0," + strDoor + "\n";
        if (i > 0) {
            const std::string strHead = std::string(acTime) + "\tDoor\tchange\t5550002\tdoor ";
            const std::string strTail = "\t" + std::to_string(i) + "/0";
            vecSends.push_back(strHead + strDoor + strTail);
            vecOthers.push_back(strHead + "9" + strTail);
        }
    }
    amtest::vWriteFile(m_oDir.sFile("history.csv"), strHistory + "2026-12-13T13:00:00.000Z,,\n");
    struct Case {
        const char* pcName;
        size_t uEvery;  // every uEvery-th expected line differs
        std::string strFirstHunk;
        size_t uHunks;
    };
    for (const Case& stCase : std::vector<Case>{{"every tenth", 10, "@@ -7,7 +7,7 @@", 1000},
                                                {"every one", 1, "@@ -1,10000 +1,10000 @@", 1}}) {
        SCOPED_TRACE(stCase.pcName);
        std::string strExpected;
        for (size_t i = 0; i < vecSends.size(); ++i) {
            strExpected += ((i + 1) % stCase.uEvery == 0 ? vecOthers[i] : vecSends[i]) + "\n";
        }
        amtest::vWriteFile(m_oDir.sFile("expect.txt"), strExpected);
        const CtlRun stRun =
            stReplayWith({m_oDir.sFile("history.csv"), "--expect", m_oDir.sFile("expect.txt")}, {"RMS_WAIT_MS"}, 64);
        EXPECT_EQ(stRun.iExit, 1) << stRun.strErr.substr(0, 300);
        EXPECT_EQ(stRun.strErr, "");
        const std::vector<std::string> vecOut = amtest::vecLines(stRun.strOut);
        ASSERT_GE(vecOut.size(), 5u);
        EXPECT_EQ(vecOut[1], "+++ replay");
        EXPECT_EQ(vecOut[2], stCase.strFirstHunk);
        EXPECT_EQ(vecOut.back(), "+" + vecSends.back());
        size_t uHunks = 0, uOld = 0, uNew = 0;
        for (size_t i = 2; i < vecOut.size(); ++i) {
            uHunks += vecOut[i].compare(0, 3, "@@ ") == 0;
            uOld += vecOut[i][0] == '-';
            uNew += vecOut[i][0] == '+';
        }
        EXPECT_EQ(uHunks, stCase.uHunks);
        EXPECT_EQ(uOld, 10000 / stCase.uEvery);
        EXPECT_EQ(uNew, 10000 / stCase.uEvery);
    }
}

// --store starts from a live store's history and never writes it: Tank has
// sent 2 of 2 there, so only the door's change goes out.
TEST_F(ReplayFiles, StoreGivesTheStartingHistoryReadOnly)
{
    amtest::ShmKey oKey;
    std::vector<unsigned char> vecImage(43204, 0);
    amtest::vPutRecord(vecImage, 0, "Tank", "{$1}>900", amtest::ullNow() - 5, 2);
    amtest::vPutCount(vecImage, 1);
    const int iShmId = shmget(oKey.iKey(), vecImage.size(), IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(iShmId, 0);
    void* pvAddr = shmat(iShmId, nullptr, 0);
    ASSERT_NE(pvAddr, reinterpret_cast<void*>(-1));
    memcpy(pvAddr, vecImage.data(), vecImage.size());
    char acKey[16];
    snprintf(acKey, sizeof(acKey), "0x%08x", static_cast<unsigned int>(oKey.iKey()));
    const CtlRun stRun = stReplay({m_oDir.sFile("history.csv"), "--store", acKey});
    EXPECT_EQ(stRun.iExit, 0) << stRun.strErr;
    EXPECT_EQ(stRun.strOut, "2026-12-13T10:00:02.000Z\tDoor\tchange\t5550002\tdoor 1\t1/0\n");
    EXPECT_EQ(memcmp(pvAddr, vecImage.data(), vecImage.size()), 0);
    shmdt(pvAddr);
    const CtlRun stNoStore = stReplay({m_oDir.sFile("history.csv"), "--store", "0x7effffff"});
    EXPECT_EQ(stNoStore.iExit, 2);
    EXPECT_NE(stNoStore.strErr.find("cannot open the trigger store 0x7effffff"), std::string::npos) << stNoStore.strErr;
}

}  // namespace
}  // namespace amfault
