// alarmctl status, reset and test against the real processes: a store
// written by a daemon run (with the daemon attached and after it stopped),
// stores that belong to someone else, and messages composed with the
// register service's values and handed to a recording sender.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "test_faults_rig.h"

namespace amfault {
namespace {

// Each config line splits on ';' into name, enabled flag, a letter, condition, repeat interval in
// minutes (10 here becomes interval_s 600 in status), send limit, message, phone list and a last
// field.
const char* const kHot = "Hot;1;t;{$1}>50;10;3;Hot {$1};5550001;0";
// The condition is a bare register, so status reports Door as a change alarm with a budget of 2
// sends.
const char* const kDoor = "Door;1;t;{$2};1;2;Door {$2};5550002;0";
const char* const kIdle = "Idle;1;t;{$3}>1;1;2;Idle;5550003;0";
const char* const kOnce = "Once;1;t;{$4}>0;1;1;Once;5550004;0";
// Enabled flag 0: status lists it as record 5 under not_watched with why "disabled", not among the
// alarms.
const char* const kOff = "Off;0;t;{$5}>0;1;1;Off;5550005;0";

// Formats epoch seconds in the local time zone with strftime, the way alarmctl prints last and
// next sends, so the expected text matches whatever zone the test runs in.
std::string strLocal(uint64_t ullSeconds, const char* pcFormat = "%Y-%m-%d %H:%M:%S")
{
    time_t tSeconds = static_cast<time_t>(ullSeconds);
    struct tm stLocal;
    localtime_r(&tSeconds, &stLocal);
    char acText[64];
    strftime(acText, sizeof(acText), pcFormat, &stLocal);
    return acText;
}

class AlarmCtlRig : public FaultRig {
protected:

    // The rig's shared memory key as "0x" plus eight hex digits, the form in which status names
    // the trigger store.
    std::string strKey() const
    {
        char acKey[16];
        snprintf(acKey, sizeof(acKey), "0x%08x", static_cast<unsigned int>(m_iShmKey));
        return acKey;
    }

    // Returns the first record whose name matches, as a reference into vecStore; callers that pass
    // a temporary read the field within the same expression, while the vector is still alive.
    const StoreRecord& stRecord(const std::vector<StoreRecord>& vecStore, const std::string& strName)
    {
        for (const StoreRecord& stRecord : vecStore) {
            if (stRecord.strName == strName) {
                return stRecord;
            }
        }
        // On a miss the failure is recorded but the test goes on, reading the zeros of this static
        // empty record.
        static StoreRecord stNone{"", "", 0, 0};
        ADD_FAILURE() << "no store record " << strName;
        return stNone;
    }

    // Only the head of the status --json object up to register_service; callers append the alarms
    // part, which closes the object. Attached pairs with 1 process, detached with 0.
    std::string strStoreJson(bool bAttached) const
    {
        return std::string("{\"version\":1,\"store\":{\"key\":\"") + strKey() +
               "\",\"state\":\"ok\",\"problem\":null,\"attached\":" +
               (bAttached ? "true,\"processes\":1}" : "false,\"processes\":0}") + ",\"register_service\":true";
    }

    // Hot and Once sent on the first read, Door on two changes: Hot 1 of 3,
    // Door 2 of 2 (a change alarm), Once 1 of 1, Idle never.
    void vRunDaemonToKnownState()
    {
        ASSERT_NO_FATAL_FAILURE(vStartService());
        // The trailing empty line becomes record 6, which status reports as not watched with "no
        // such key".
        vWriteConfig({kHot, kDoor, kIdle, kOnce, kOff, ""});
        // Set before the daemon starts, so its first read finds Hot (60 > 50) and Once (1 > 0)
        // true and sends both.
        ASSERT_NO_FATAL_FAILURE(vSet({"1=60", "4=1"}));
        ASSERT_NO_FATAL_FAILURE(vStartDaemon());
        ASSERT_TRUE(bWaitSent(2)) << sLog();
        // Door's first change, 0 to 1, is the third send.
        ASSERT_NO_FATAL_FAILURE(vSet({"2=1"}));
        ASSERT_TRUE(bWaitSent(3)) << sLog();
        ASSERT_NO_FATAL_FAILURE(vSet({"2=2"}));
        // The second change spends Door's budget; the wait is on the daemon's log line reporting
        // 2/2.
        ASSERT_TRUE(bWaitLog("alarm event(Door) has sent times(2/2)")) << sLog();
    }
};

// The store as a running daemon keeps it, then after the daemon stopped;
// reset refused while attached, then by name and for all; the next start
// continues from 0.
TEST_F(AlarmCtlRig, StatusAndResetOnADaemonsStore)
{
    ASSERT_NO_FATAL_FAILURE(vRunDaemonToKnownState());
    // Last send times are only known after the run, so the expected JSON and table are built from
    // the store's own values.
    std::vector<StoreRecord> vecStore = this->vecStore();
    uint64_t ullHot = stRecord(vecStore, "Hot").ullLastSendTime;
    uint64_t ullDoor = stRecord(vecStore, "Door").ullLastSendTime;
    uint64_t ullOnce = stRecord(vecStore, "Once").ullLastSendTime;
    // A zero time would mean Hot's send never reached the store, and every expectation below would
    // be built from it.
    ASSERT_GT(ullHot, 0u);

    // Registers 1=60, 2=2, 3=0, 4=1: Hot, Door and Once hold, Idle does not.
    std::string strAlarms =
        ",\"alarms\":[{\"record\":1,\"name\":\"Hot\",\"condition\":\"{$1}>50\",\"kind\":\"condition\",\"sent\":1,"
        "\"max\":3,\"no_limit\":false,\"interval_s\":600,\"last_send\":" + std::to_string(ullHot) +
        ",\"last_send_local\":\"" + strLocal(ullHot) + "\",\"repeat\":\"coming\",\"next_repeat\":" +
        std::to_string(ullHot + 600) + ",\"next\":\"" + strLocal(ullHot + 600) +
        "\",\"condition_now\":true,\"policy\":null},"
        "{\"record\":2,\"name\":\"Door\",\"condition\":\"{$2}\",\"kind\":\"change\",\"sent\":2,\"max\":2,"
        "\"no_limit\":false,\"interval_s\":60,\"last_send\":" + std::to_string(ullDoor) +
        ",\"last_send_local\":\"" + strLocal(ullDoor) + "\",\"repeat\":\"limit_reached\",\"next_repeat\":null,"
        "\"next\":\"change alarm budget spent\",\"condition_now\":true,\"policy\":null},"
        "{\"record\":3,\"name\":\"Idle\",\"condition\":\"{$3}>1\",\"kind\":\"condition\",\"sent\":0,\"max\":2,"
        "\"no_limit\":false,\"interval_s\":60,\"last_send\":null,\"last_send_local\":null,\"repeat\":\"idle\","
        "\"next_repeat\":null,\"next\":\"idle\",\"condition_now\":false,\"policy\":null},"
        "{\"record\":4,\"name\":\"Once\",\"condition\":\"{$4}>0\",\"kind\":\"condition\",\"sent\":1,\"max\":1,"
        "\"no_limit\":false,\"interval_s\":60,\"last_send\":" + std::to_string(ullOnce) +
        ",\"last_send_local\":\"" + strLocal(ullOnce) + "\",\"repeat\":\"limit_reached\",\"next_repeat\":null,"
        "\"next\":\"limit reached\",\"condition_now\":true,\"policy\":null}],"
        "\"not_watched\":[{\"record\":5,\"name\":\"Off\",\"why\":\"disabled\"},{\"record\":6,\"name\":\"\",\"why\":"
        "\"no such key\"}]}\n";

    CtlResult stJson = stCtl({"status", "--json"});
    EXPECT_EQ(stJson.iExit, 0) << stJson.strErr;
    // Attached true: the daemon still holds the segment.
    EXPECT_EQ(stJson.strOut, strStoreJson(true) + strAlarms);

    CtlResult stText = stCtl({"status"});
    EXPECT_EQ(stText.iExit, 0) << stText.strErr;
    std::vector<std::string> vecLines = stText.vecLines();
    // One store line, the column header, four watched rows and two not-watched lines.
    ASSERT_EQ(vecLines.size(), 8u) << stText.strOut;
    EXPECT_EQ(vecLines[0], "trigger store " + strKey() + ": attached by a running daemon (1 process)");
    EXPECT_EQ(vecLines[1].compare(0, 4, "NAME"), 0) << vecLines[1];
    const std::vector<std::vector<std::string>> vecRowParts{
        {"Hot ", "{$1}>50", " 1 of 3 ", strLocal(ullHot), strLocal(ullHot + 600), " attached"},
        {"Door ", " 2 of 2 ", strLocal(ullDoor), " change alarm budget spent ", " attached"},
        {"Idle ", " 0 of 2 ", " never ", " idle ", " attached"},
        {"Once ", " 1 of 1 ", strLocal(ullOnce), " limit reached ", " attached"}};
    // Column widths are not fixed here: each row must start with its name and contain every listed
    // part somewhere.
    for (size_t i = 0; i < vecRowParts.size(); ++i) {
        EXPECT_EQ(vecLines[i + 2].compare(0, vecRowParts[i][0].size(), vecRowParts[i][0]), 0) << vecLines[i + 2];
        for (const std::string& strPart : vecRowParts[i]) {
            EXPECT_NE(vecLines[i + 2].find(strPart), std::string::npos) << vecLines[i + 2] << " lacks " << strPart;
        }
    }
    EXPECT_EQ(vecLines[6], "alarm5 \"Off\": not watched (disabled; alarmctl check tells more)");
    EXPECT_EQ(vecLines[7], "alarm6: not watched (no such key; alarmctl check tells more)");

    // Attached: refused, nothing written.
    CtlResult stRefused = stCtl({"reset", "Door"});
    EXPECT_EQ(stRefused.iExit, 1);
    EXPECT_NE(stRefused.strErr.find("stop it first"), std::string::npos) << stRefused.strErr;
    // Door's count is still 2, so the refused reset wrote nothing.
    EXPECT_EQ(stRecord(this->vecStore(), "Door").uiSentTimes, 2u);

    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    stJson = stCtl({"status", "--json"});
    EXPECT_EQ(stJson.iExit, 0);
    // Same alarms as while attached: the counts and times live in the store, not in the daemon,
    // and the conditions still come from the running register service.
    EXPECT_EQ(stJson.strOut, strStoreJson(false) + strAlarms);

    // A name the store does not hold: nothing is written, not even Door.
    CtlResult stUnknown = stCtl({"reset", "Door", "Nope"});
    // Names are checked before any write, so one unknown name fails the whole command and Door is
    // left at 2.
    EXPECT_EQ(stUnknown.iExit, 1);
    EXPECT_NE(stUnknown.strErr.find("no alarm named 'Nope'"), std::string::npos) << stUnknown.strErr;
    EXPECT_EQ(stRecord(this->vecStore(), "Door").uiSentTimes, 2u);

    CtlResult stDoor = stCtl({"reset", "Door"});
    EXPECT_EQ(stDoor.iExit, 0) << stDoor.strErr;
    EXPECT_EQ(stDoor.strOut, "Door: sent count 2 -> 0\n");
    vecStore = this->vecStore();
    EXPECT_EQ(stRecord(vecStore, "Door").uiSentTimes, 0u);
    // Reset clears only the count; the last send time stays.
    EXPECT_EQ(stRecord(vecStore, "Door").ullLastSendTime, ullDoor);
    EXPECT_EQ(stRecord(vecStore, "Hot").uiSentTimes, 1u);
    EXPECT_EQ(stRecord(vecStore, "Once").uiSentTimes, 1u);

    CtlResult stAll = stCtl({"reset", "--all"});
    EXPECT_EQ(stAll.iExit, 0) << stAll.strErr;
    for (const StoreRecord& stEach : this->vecStore()) {
        EXPECT_EQ(stEach.uiSentTimes, 0u) << stEach.strName;
    }

    // The next start continues from 0: Once and Hot are sent again on the
    // first read, and Door has its budget back.
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    // Four sends from the first run plus Hot and Once again on the first read make 6.
    ASSERT_TRUE(bWaitSent(6)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSet({"2=3"}));
    // Door's change to 3 is the seventh send, possible only because the reset gave its budget
    // back.
    ASSERT_TRUE(bWaitSent(7)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    std::vector<std::string> vecSent = this->vecSent();
    // Skipping the first run's four sends leaves only the second run's. Each recorded line is
    // "AT+ALARMSMS", the phone and the composed message.
    EXPECT_EQ(std::vector<std::string>(vecSent.begin() + 4, vecSent.end()),
              (std::vector<std::string>{"AT+ALARMSMS 5550001 Hot 60", "AT+ALARMSMS 5550004 Once",
                                        "AT+ALARMSMS 5550002 Door 3"}));
}

// The metrics of a store a daemon wrote, as promtool reads them: counts,
// limits and times from the store, conditions from the register service,
// a repeat that Hot's gap and quiet hours move, a name that needs escaping;
// then with the daemon and the service gone.
TEST_F(AlarmCtlRig, PrometheusMetricsOfADaemonsStore)
{
    ASSERT_NO_FATAL_FAILURE(vRunDaemonToKnownState());
    const uint64_t ullHot = stRecord(this->vecStore(), "Hot").ullLastSendTime;
    ASSERT_GT(ullHot, 0u);
    // The 900 s gap outlasts the 600 s interval; quiet hours from the minute
    // it ends move the repeat an hour on.
    const uint64_t ullQuiet = (ullHot + 900) - (ullHot + 900) % 60;
    const std::string strWindow = strLocal(ullQuiet, "%H:%M") + "-" + strLocal(ullQuiet + 3600, "%H:%M");
    // The sixth name is `Say "hi"\` (the backslash before ';' belongs to the name) and must come
    // out escaped as a label value. The second argument is the policy text giving alarm1 its gap
    // and quiet hours.
    vWriteConfig({kHot, kDoor, kIdle, kOnce, kOff, "Say \"hi\"\\;1;t;{$9}>0;1;1;m;5550009;0"},
                 "alarm1.gap=900\nalarm1.quiet=" + strWindow + "\n");
    // The end of the quiet window, where Hot's repeat is expected.
    const std::string strHotNext = std::to_string(ullQuiet + 3600);

    CtlResult stProm = stCtl({"status", "--prometheus"});
    EXPECT_EQ(stProm.iExit, 0) << stProm.strErr;
    std::string strWhy;
    // promtool must accept the whole exposition, not just contain the lines below.
    EXPECT_TRUE(amtest::bPromtoolAccepts(stProm.strOut, m_oDir.sPath(), strWhy)) << strWhy << stProm.strOut;
    std::vector<std::string> vecLines = stProm.vecLines();
    // Whole-line match, so a sample with a different value or label order does not count.
    auto bHas = [&vecLines](const std::string& strLine) {
        return std::find(vecLines.begin(), vecLines.end(), strLine) != vecLines.end();
    };
    // Only Off is not watched now, since record 6 has a name. Idle's last send 0 and Door's next
    // repeat 0 stand for none.
    for (const std::string& strLine :
         {std::string("alarm_manager_daemon_attached 1"), std::string("alarm_manager_history_known 1"),
          std::string("alarm_manager_register_service_up 1"), std::string("alarm_manager_records_not_watched 1"),
          std::string("# TYPE alarm_manager_alarm_sends gauge"),
          std::string("alarm_manager_alarm_sends{alarm=\"Hot\",record=\"1\"} 1"),
          std::string("alarm_manager_alarm_sends{alarm=\"Door\",record=\"2\"} 2"),
          std::string("alarm_manager_alarm_sends{alarm=\"Say \\\"hi\\\"\\\\\",record=\"6\"} 0"),
          std::string("alarm_manager_alarm_send_limit{alarm=\"Hot\",record=\"1\"} 3"),
          "alarm_manager_alarm_last_send_timestamp_seconds{alarm=\"Hot\",record=\"1\"} " + std::to_string(ullHot),
          std::string("alarm_manager_alarm_last_send_timestamp_seconds{alarm=\"Idle\",record=\"3\"} 0"),
          "alarm_manager_alarm_next_repeat_timestamp_seconds{alarm=\"Hot\",record=\"1\"} " + strHotNext,
          std::string("alarm_manager_alarm_next_repeat_timestamp_seconds{alarm=\"Door\",record=\"2\"} 0"),
          std::string("alarm_manager_alarm_condition{alarm=\"Hot\",record=\"1\"} 1"),
          std::string("alarm_manager_alarm_condition{alarm=\"Idle\",record=\"3\"} 0"),
          std::string("alarm_manager_alarm_condition_known{alarm=\"Idle\",record=\"3\"} 1"),
          std::string("alarm_manager_alarm_quiet_now{alarm=\"Hot\",record=\"1\"} 0")}) {
        EXPECT_TRUE(bHas(strLine)) << "lacks " << strLine << "\n" << stProm.strOut;
    }
    // quiet_now is written only for alarms with quiet hours; Idle has none, so it gets no such
    // series.
    EXPECT_EQ(stProm.strOut.find("alarm_manager_alarm_quiet_now{alarm=\"Idle\""), std::string::npos);

    // The JSON and the table show the same repeat.
    CtlResult stJson = stCtl({"status", "--json"});
    EXPECT_NE(stJson.strOut.find("\"repeat\":\"coming\",\"next_repeat\":" + strHotNext), std::string::npos)
        << stJson.strOut;
    EXPECT_NE(stJson.strOut.find("\"policy\":{\"hold_s\":0,\"clear\":null,\"recover\":false,\"gap_s\":900,"
                                 "\"quiet\":\"" + strWindow + "\",\"quiet_now\":false}"),
              std::string::npos)
        << stJson.strOut;
    CtlResult stText = stCtl({"status"});
    ASSERT_GE(stText.vecLines().size(), 3u) << stText.strOut;
    // Row 2 is Hot's row, which must show the repeat moved to the window's end.
    EXPECT_NE(stText.vecLines()[2].find(strLocal(ullQuiet + 3600)), std::string::npos) << stText.strOut;

    // Nobody attached, nobody answering: the conditions are not known, the
    // history still is.
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    // With the service gone the registers cannot be read, but status still exits 0 and warns on
    // stderr.
    vStopService();
    stProm = stCtl({"status", "--prometheus"});
    EXPECT_EQ(stProm.iExit, 0) << stProm.strErr;
    EXPECT_NE(stProm.strErr.find("cannot read registers from the register service"), std::string::npos)
        << stProm.strErr;
    EXPECT_TRUE(amtest::bPromtoolAccepts(stProm.strOut, m_oDir.sPath(), strWhy)) << strWhy << stProm.strOut;
    vecLines = stProm.vecLines();
    for (const char* pcLine :
         {"alarm_manager_daemon_attached 0", "alarm_manager_register_service_up 0",
          "alarm_manager_alarm_condition_known{alarm=\"Hot\",record=\"1\"} 0",
          "alarm_manager_alarm_sends{alarm=\"Hot\",record=\"1\"} 1"}) {
        EXPECT_TRUE(bHas(pcLine)) << "lacks " << pcLine << "\n" << stProm.strOut;
    }
    // An unknown condition drops the condition series altogether, while condition_known reports 0
    // and the sends from the store remain.
    EXPECT_EQ(stProm.strOut.find("alarm_manager_alarm_condition{"), std::string::npos) << stProm.strOut;
    stJson = stCtl({"status", "--json"});
    EXPECT_NE(stJson.strOut.find("\"register_service\":false,"), std::string::npos) << stJson.strOut;
    // In JSON an unknown condition is null, not false.
    EXPECT_NE(stJson.strOut.find("\"condition_now\":null"), std::string::npos) << stJson.strOut;
}

TEST_F(AlarmCtlRig, NoStoreYet)
{
    // No daemon has run, so no segment exists under the key.
    vWriteConfig({kHot});
    CtlResult stStatus = stCtl({"status"});
    EXPECT_EQ(stStatus.iExit, 0) << stStatus.strErr;
    // Store line, column header and Hot's row.
    ASSERT_EQ(stStatus.vecLines().size(), 3u) << stStatus.strOut;
    EXPECT_EQ(stStatus.vecLines()[0],
              "trigger store " + strKey() + ": none (no daemon has run since the system started)");
    CtlResult stReset = stCtl({"reset", "--all"});
    // Resetting a store that does not exist fails and does not create it.
    EXPECT_EQ(stReset.iExit, 1);
    EXPECT_FALSE(bSegmentExists());
}

// Names that are not UTF-8 or hold terminal controls, and one name in two
// records, through every output of status: Python's strict reader reads
// the JSON (U+FFFD where the bytes are not UTF-8, controls escaped),
// promtool takes the metrics with one series per record, and the table
// holds no control character and keeps its columns.
TEST_F(AlarmCtlRig, HostileNamesInEveryOutput)
{
    // Record 1 holds a byte that is not valid UTF-8; 2 and 3 share the name "Tank A" with limits 3
    // and 2; 4 holds ESC, a C1 control and DEL; 5 a quote and a backslash; 6 valid UTF-8; 7 is
    // disabled. Literals are split after \xfc and \x9b because a hex escape would otherwise
    // swallow the hex digits that follow.
    vWriteConfig({"K\xfchlraum;1;t;{$1}>5;10;3;Temp \xfc" "ber;5550001;0", "Tank A;1;t;{$2}>5;10;3;m;5550002;0",
                  "Tank A;1;t;{$3}>5;10;2;m;5550003;0", "\x1b[2J\xc2\x9b" "31mX\x7f;1;t;{$4}>5;10;3;m;5550004;0",
                  "Say \"hi\" \\;1;t;{$5}>5;10;3;m;5550005;0", "K\xc3\xbchlraum;1;t;{$6}>5;10;3;m;5550006;0",
                  "Alt\xe9;0;t;{$7}>5;10;3;m;5550007;0"});
    std::string strWhy;
    CtlResult stJson = stCtl({"status", "--json"});
    EXPECT_EQ(stJson.iExit, 0) << stJson.strErr;
    std::vector<std::string> vecRead;
    // vecRead gets the strict reader's result for each input, checked below for names as escaped
    // JSON text.
    ASSERT_TRUE(amtest::bPythonReadsJson({stJson.strOut}, m_oDir.sPath(), vecRead, strWhy)) << strWhy << stJson.strOut;
    for (const char* pcName : {"\"name\":\"K\\ufffdhlraum\"", "\"name\":\"Tank A\"",
                               "\"name\":\"\\u001b[2J\\u009b31mX\\u007f\"", "\"name\":\"Say \\\"hi\\\" \\\\\"",
                               "\"name\":\"K\\u00fchlraum\"", "\"name\":\"Alt\\ufffd\""}) {
        EXPECT_NE(vecRead[0].find(pcName), std::string::npos) << pcName << "\n" << vecRead[0];
    }

    CtlResult stProm = stCtl({"status", "--prometheus"});
    EXPECT_EQ(stProm.iExit, 0) << stProm.strErr;
    EXPECT_TRUE(amtest::bPromtoolAccepts(stProm.strOut, m_oDir.sPath(), strWhy)) << strWhy << stProm.strOut;
    std::set<std::string> setSeries;
    size_t uSamples = 0;
    // The series is everything before the last space. A repeat would mean two samples with the
    // same labels; the record label keeps the two "Tank A" records apart.
    for (const std::string& strLine : stProm.vecLines()) {
        if (!strLine.empty() && strLine[0] != '#') {
            ++uSamples;
            EXPECT_TRUE(setSeries.insert(strLine.substr(0, strLine.rfind(' '))).second) << "twice: " << strLine;
        }
    }
    // Guards against a near-empty exposition passing the uniqueness check.
    EXPECT_GT(uSamples, 30u);
    const std::vector<std::string> vecLines = stProm.vecLines();
    // In labels an invalid byte becomes U+FFFD's UTF-8 bytes, controls stay raw, and quote and
    // backslash are escaped.
    for (const std::string& strLine :
         {std::string("alarm_manager_alarm_send_limit{alarm=\"K\xef\xbf\xbdhlraum\",record=\"1\"} 3"),
          std::string("alarm_manager_alarm_send_limit{alarm=\"Tank A\",record=\"2\"} 3"),
          std::string("alarm_manager_alarm_send_limit{alarm=\"Tank A\",record=\"3\"} 2"),
          std::string("alarm_manager_alarm_send_limit{alarm=\"\x1b[2J\xc2\x9b" "31mX\x7f\",record=\"4\"} 3"),
          std::string("alarm_manager_alarm_send_limit{alarm=\"Say \\\"hi\\\" \\\\\",record=\"5\"} 3"),
          std::string("alarm_manager_alarm_send_limit{alarm=\"K\xc3\xbchlraum\",record=\"6\"} 3")}) {
        EXPECT_NE(std::find(vecLines.begin(), vecLines.end(), strLine), vecLines.end())
            << "lacks " << strLine << "\n" << stProm.strOut;
    }

    CtlResult stText = stCtl({"status"});
    EXPECT_EQ(stText.iExit, 0) << stText.strErr;
    // The table must hold no bytes that a terminal would act on.
    EXPECT_TRUE(amtest::bTerminalSafe(stText.strOut, m_oDir.sPath(), strWhy)) << strWhy;
    const std::vector<std::string> vecRows = stText.vecLines();
    // Store line, column header, six watched rows and Off's line.
    ASSERT_EQ(vecRows.size(), 9u) << stText.strOut;
    // Columns count characters: each condition starts where the header's does.
    auto uColumn = [](const std::string& strLine, const std::string& strPart) {
        const std::string strBefore = strLine.substr(0, strLine.find(strPart));
        return static_cast<size_t>(std::count_if(strBefore.begin(), strBefore.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    };
    const size_t uCondition = uColumn(vecRows[1], "CONDITION");
    // In the table, invalid bytes and controls appear as literal \xNN text and a backslash
    // doubled, while valid UTF-8 stays as it is.
    const char* const apcNames[] = {"K\\xfchlraum ", "Tank A ", "Tank A ", "\\x1b[2J\\xc2\\x9b31mX\\x7f ",
                                    "Say \"hi\" \\\\ ", "K\xc3\xbchlraum "};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(vecRows[i + 2].compare(0, strlen(apcNames[i]), apcNames[i]), 0) << vecRows[i + 2];
        // Record i+1 watches register i+1, so each row's condition is found by its number.
        EXPECT_EQ(uColumn(vecRows[i + 2], "{$" + std::to_string(i + 1) + "}>5"), uCondition) << vecRows[i + 2];
    }
    EXPECT_EQ(vecRows[8], "alarm7 \"Alt\\xe9\": not watched (disabled; alarmctl check tells more)");
}

// The count column and the next repeat of change alarms, from a store
// written by hand: one that sends at every change has no limit, one with a
// budget can spend it, one with 0 sends and an interval never sends. Their
// last sends lie past the ends of signed and unsigned 32-bit time.
TEST_F(AlarmCtlRig, ChangeAlarmCountsFollowTheirRules)
{
    // A zeroed image of the 43204-byte store size, filled by hand instead of by a daemon.
    std::vector<unsigned char> vecImage(43204, 0);
    vPutCount(vecImage, 3);
    // Past 2147483647, the end of signed 32-bit time.
    vPutRecord(vecImage, 0, "Bell", "{$7}", 2191744800ULL, 2);  // 2039-06-15 10:00:00 UTC
    // Past 4294967296, the end of unsigned 32-bit time.
    vPutRecord(vecImage, 1, "Gate", "{$8}", 4296880800ULL, 2);  // 2106-03-01 10:00:00 UTC
    vPutRecord(vecImage, 2, "Mute", "{$9}", 0, 0);
    ASSERT_NO_FATAL_FAILURE(vCreateSegment(43204, vecImage));
    // Bell has interval 0 and limit 0, shown as "no limit"; Gate has limit 2, already spent; Mute
    // has limit 0 with an interval and shows "0 of 0".
    vWriteConfig({"Bell;1;b;{$7};0;0;Bell;5550007;0", "Gate;1;g;{$8};60;2;Gate;5550008;0",
                  "Mute;1;m;{$9};60;0;Mute;5550009;0"});

    CtlResult stStatus = stCtl({"status"});
    EXPECT_EQ(stStatus.iExit, 0) << stStatus.strErr;
    std::vector<std::string> vecLines = stStatus.vecLines();
    // Store line, column header and three rows.
    ASSERT_EQ(vecLines.size(), 5u) << stStatus.strOut;
    const std::vector<std::vector<std::string>> vecRowParts{
        {"Bell ", " 2 (no limit) ", " 2039-06-15 ", " idle "},
        {"Gate ", " 2 of 2 ", " 2106-03-01 ", " change alarm budget spent "},
        {"Mute ", " 0 of 0 ", " never ", " idle "}};
    for (size_t i = 0; i < vecRowParts.size(); ++i) {
        EXPECT_EQ(vecLines[i + 2].compare(0, vecRowParts[i][0].size(), vecRowParts[i][0]), 0) << vecLines[i + 2];
        for (const std::string& strPart : vecRowParts[i]) {
            EXPECT_NE(vecLines[i + 2].find(strPart), std::string::npos) << vecLines[i + 2] << " lacks " << strPart;
        }
    }
}

// A segment under the key that the daemon could not trust: reported by
// status, left alone by reset.
struct ForeignCase {
    // Suffix of the test's name, also what PrintTo shows.
    const char* pcName;
    // Size the segment is created with.
    size_t uSize;
    // Permission bits set on the segment after creation.
    int iMode;
    uid_t iUid;  // (uid_t)-1: this user
    // Problem text expected in status, JSON and reset output.
    std::string strProblem;
};

// gtest prints the parameter by this name instead of dumping its bytes.
void PrintTo(const ForeignCase& stCase, std::ostream* poOut)
{
    *poOut << stCase.pcName;
}

class ForeignStore : public AlarmCtlRig, public testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignStore, ReportedNotUsed)
{
    const ForeignCase& stCase = GetParam();
    // Changing a segment's owner through IPC_SET needs root, so those cases are skipped for other
    // users.
    if (stCase.iUid != static_cast<uid_t>(-1) && geteuid() != 0) {
        GTEST_SKIP() << "giving a segment to another user needs root";
    }
    std::vector<unsigned char> vecImage(43204, 0);
    vPutCount(vecImage, 1);
    vPutRecord(vecImage, 0, "Hot", "{$1}>50", 1700000000, 2);
    ASSERT_NO_FATAL_FAILURE(vCreateSegment(stCase.uSize, vecImage));
    // Size 0 with no flags opens the segment that vCreateSegment made.
    int iShmId = shmget(m_iShmKey, 0, 0);
    struct shmid_ds stInfo;
    // Read the current permissions first so that IPC_SET changes only the mode and, when given,
    // the uid.
    ASSERT_EQ(shmctl(iShmId, IPC_STAT, &stInfo), 0);
    stInfo.shm_perm.mode = static_cast<unsigned short>(stCase.iMode);
    if (stCase.iUid != static_cast<uid_t>(-1)) {
        stInfo.shm_perm.uid = stCase.iUid;
    }
    ASSERT_EQ(shmctl(iShmId, IPC_SET, &stInfo), 0);
    // Snapshot to show that reset leaves every byte as it was.
    std::vector<unsigned char> vecBefore = vecSegmentBytes();
    vWriteConfig({kHot});

    CtlResult stStatus = stCtl({"status"});
    // Status still prints its report but exits 1 when the store cannot be used.
    EXPECT_EQ(stStatus.iExit, 1);
    std::vector<std::string> vecLines = stStatus.vecLines();
    ASSERT_EQ(vecLines.size(), 3u) << stStatus.strOut;
    EXPECT_EQ(vecLines[0], "trigger store " + strKey() + ": not used, " + stCase.strProblem + "; no daemon attached");
    // The count is unknown because the store was not read; the limit 3 comes from the config.
    EXPECT_NE(vecLines[2].find(" ? of 3 "), std::string::npos) << vecLines[2];
    EXPECT_EQ(stStatus.strErr, "alarmctl: trigger store " + strKey() + " not used: " + stCase.strProblem + "\n");

    CtlResult stJson = stCtl({"status", "--json"});
    EXPECT_EQ(stJson.iExit, 1);
    EXPECT_NE(stJson.strOut.find("\"state\":\"unusable\",\"problem\":\"" + stCase.strProblem + "\""), std::string::npos)
        << stJson.strOut;
    // In JSON the unknown count is null.
    EXPECT_NE(stJson.strOut.find("\"sent\":null"), std::string::npos) << stJson.strOut;

    CtlResult stReset = stCtl({"reset", "--all"});
    EXPECT_EQ(stReset.iExit, 1);
    EXPECT_NE(stReset.strErr.find(stCase.strProblem), std::string::npos) << stReset.strErr;
    EXPECT_EQ(vecSegmentBytes(), vecBefore);
}

// The owner case expects uid 0 because it runs only as root; the last argument names each test
// after pcName.
INSTANTIATE_TEST_SUITE_P(
    AlarmCtl, ForeignStore,
    testing::Values(ForeignCase{"OtherSize", 1000, 0600, static_cast<uid_t>(-1), "1000 bytes, not 43204"},
                    ForeignCase{"GroupWritable", 43204, 0620, static_cast<uid_t>(-1),
                                "writable by group or others (mode 0620)"},
                    ForeignCase{"OthersWritable", 43204, 0602, static_cast<uid_t>(-1),
                                "writable by group or others (mode 0602)"},
                    ForeignCase{"OtherOwner", 43204, 0600, 4242, "owned by uid 4242, not by this user (uid 0)"}),
    [](const testing::TestParamInfo<ForeignCase>& stInfo) { return std::string(stInfo.param.pcName); });

// test: the message composed with the service's current values, the phones
// it goes to; --send runs the recording sender once per phone and counts
// nothing in the store.
TEST_F(AlarmCtlRig, TestComposesAndSends)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    // Register values that the test command reads from the service to build the message.
    ASSERT_NO_FATAL_FAILURE(vSet({"40001=517", "40002=3"}));
    // Tank has two phones; Bad uses {date}, which is not supported while {Date} is; Rej's enabled
    // field 2 makes the daemon reject it.
    vWriteConfig({"Tank;1;d;{$40001}>500;10;3;Level {$40001} flow {$40002} on {Date};5550200,5550100;0",
                  "Door;1;d;{$40020};0;10;Door {$40020};5550300;0", "Bad;1;d;{$1}>1;1;1;At {date};5550400;0",
                  "Rej;2;d;{$1}>1;1;1;m;5550400;0"});
    // The day is taken before and after the call, and the later one is used if the output holds
    // it.
    std::string strDayBefore = strLocal(ullNow(), "%Y/%m/%d");
    CtlResult stTest = stCtl({"test", "Tank"});
    std::string strDay = strLocal(ullNow(), "%Y/%m/%d");
    EXPECT_EQ(stTest.iExit, 0) << stTest.strErr;
    if (stTest.strOut.find(strDay) == std::string::npos) {
        strDay = strDayBefore;  // the run crossed midnight
    }
    std::vector<std::string> vecExpect{"alarm: Tank (alarm1)", "condition: {$40001}>500 is 1 (holds), with 40001=517",
                                       "message: Level 517 flow 3 on " + strDay, "to: 5550100", "to: 5550200"};
    EXPECT_EQ(stTest.vecLines(), vecExpect);
    // Without --send nothing reaches the sender.
    EXPECT_TRUE(vecSent().empty());

    CtlResult stSend = stCtl({"test", "Tank", "--send"});
    EXPECT_EQ(stSend.iExit, 0) << stSend.strErr;
    vecExpect.push_back("sent: 5550100 (not counted in the trigger store)");
    vecExpect.push_back("sent: 5550200 (not counted in the trigger store)");
    EXPECT_EQ(stSend.vecLines(), vecExpect);
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550100 Level 517 flow 3 on " + strDay,
                                                   "AT+ALARMSMS 5550200 Level 517 flow 3 on " + strDay}));
    // Test never creates a trigger store, even after sending.
    EXPECT_FALSE(bSegmentExists());

    ASSERT_NO_FATAL_FAILURE(vSet({"40001=400", "40020=7"}));
    stTest = stCtl({"test", "Tank"});
    // With 40001=400 the condition evaluates to 0.
    EXPECT_EQ(stTest.vecLines().at(1), "condition: {$40001}>500 is 0 (does not hold), with 40001=400");
    stTest = stCtl({"test", "Door"});
    EXPECT_EQ(stTest.iExit, 0) << stTest.strErr;
    // A change alarm shows the register's current value, not a true or false condition.
    EXPECT_EQ(stTest.vecLines(),
              (std::vector<std::string>{"alarm: Door (alarm2)",
                                        "condition: {$40020} (a change alarm: sent when the register changes), now "
                                        "40020=7",
                                        "message: Door 7", "to: 5550300"}));

    stTest = stCtl({"test", "Bad", "--send"});
    // A message that cannot be composed gives exit 1 and sends nothing, even with --send.
    EXPECT_EQ(stTest.iExit, 1);
    EXPECT_EQ(stTest.vecLines().back(),
              "message: cannot be composed, nothing would be sent: un-support alarm variable (date)");
    stTest = stCtl({"test", "Rej"});
    // A rejected alarm and an unknown name both give exit 2.
    EXPECT_EQ(stTest.iExit, 2);
    EXPECT_NE(stTest.strErr.find("the daemon rejects the alarm 'Rej'"), std::string::npos) << stTest.strErr;
    stTest = stCtl({"test", "Nope"});
    EXPECT_EQ(stTest.iExit, 2);
    EXPECT_NE(stTest.strErr.find("no alarm named 'Nope'"), std::string::npos) << stTest.strErr;
    // Still only Tank's two sends.
    EXPECT_EQ(vecSent().size(), 2u);
}

TEST_F(AlarmCtlRig, TestWithoutTheService)
{
    // The service was never started, so no register can be read.
    vWriteConfig({"Tank;1;d;{$40001}>500;10;3;Level {$40001};5550100;0"});
    CtlResult stTest = stCtl({"test", "Tank", "--send"});
    EXPECT_EQ(stTest.iExit, 1);
    // The exact message, naming the service's socket, and nothing else on stderr.
    EXPECT_EQ(stTest.strErr, "alarmctl: cannot read registers from the register service at " + sSocket() + "\n");
    EXPECT_EQ(stTest.strOut, "");
    // Nothing was sent, although --send was given.
    EXPECT_TRUE(vecSent().empty());
}

}  // namespace
}  // namespace amfault
