// alarmctl: check a configuration, see the alarms' state, reset send counts,
// test a message, have the daemon reload, all with the daemon's own code.
//   alarmctl check [--quiet] [FILE]
//   alarmctl status [--json | --prometheus]
//   alarmctl reset NAME... | --all
//   alarmctl test NAME [--send]
//   alarmctl reload
//   alarmctl fleet [--json] [--wait SECONDS] [--host H] ...
// It honours the daemon's settings: ALARM_MANAGER_CONFIG,
// ALARM_MANAGER_SHM_KEY, RMS_SOCKET, ALARM_MANAGER_SENDER.
#include <apr_general.h>

#include <cstdio>
#include <cstring>

#include "alarmctl.h"
#include "alarmctl_replay.h"
#include "build_info.h"

namespace {

const char* const kUsage =
    "usage: alarmctl check [--quiet] [FILE]   the configuration as the daemon reads it\n"
    "       alarmctl status [--json | --prometheus]  each alarm's sends and next repeat\n"
    "       alarmctl reset NAME... | --all    set alarms' sent counts to 0 (daemon stopped)\n"
    "       alarmctl test NAME [--send]       compose the alarm's message now, optionally send it\n"
    "       alarmctl reload                   have the running daemon read its configuration again\n"
    "       alarmctl record [--registers LIST | --from-config] [--duration SECONDS] [--output FILE]\n"
    "                                         the registers' history as CSV, one row per change\n"
    "       alarmctl replay HISTORY.csv [--config FILE] [--json] [--expect FILE] [--store KEY]\n"
    "                                         the messages the daemon would send over a history\n"
    "       alarmctl fleet [--json] [--wait SECONDS] [--host H] [--port P] [--tls-ca F] [--tls-cert F]\n"
    "                      [--tls-key F] [--username U] [--password-file F] [--topic PARENT]\n"
    "                                         the devices and active alarms on the MQTT broker\n"
    "Exit status: 0 fine, 1 warnings or a store or service problem (fleet: an alarm active), 2 errors or bad\n"
    "usage (fleet: the broker not reached).\n";

}  // namespace

int main(int argc, char** argv)
{
    using namespace velmora::alarmctl;
    if (bVersionAsked(argc, argv, "alarmctl")) {
        return kExitOk;
    }
    if (argc < 2) {
        fputs(kUsage, stderr);
        return kExitError;
    }
    const std::string strCommand(argv[1]);
    if (strCommand == "-h" || strCommand == "--help") {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    std::vector<std::string> vecArgs(argv + 2, argv + argc);
    apr_initialize();
    vInstallLogSink();
    int iRc = kExitError;
    if (strCommand == "check") {
        iRc = iCheck(vecArgs);
    } else if (strCommand == "status") {
        iRc = iStatus(vecArgs);
    } else if (strCommand == "reset") {
        iRc = iReset(vecArgs);
    } else if (strCommand == "test") {
        iRc = iTest(vecArgs);
    } else if (strCommand == "reload") {
        iRc = iReload(vecArgs);
    } else if (strCommand == "record") {
        iRc = iRecord(vecArgs);
    } else if (strCommand == "replay") {
        iRc = iReplay(vecArgs);
    } else if (strCommand == "fleet") {
        iRc = iFleet(vecArgs);
    } else {
        fprintf(stderr, "alarmctl: unknown command '%s'\n%s", argv[1], kUsage);
    }
    apr_terminate();
    return iRc;
}
