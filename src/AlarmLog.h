// The daemon's log calls: level number and name always travel as a pair, the
// module is always "ALARM_MANAGER" and the file is the caller's source file.
#ifndef VELMORA_ALARM_MANAGER_ALARMLOG_H
#define VELMORA_ALARM_MANAGER_ALARMLOG_H

#include "sorbit_log.h"

#define AM_LOG_ERROR(fmt, ...) \
    sorbit_printf(1, "EError", "ALARM_MANAGER", fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
#define AM_LOG_INFO(fmt, ...) \
    sorbit_printf(3, "EInfo", "ALARM_MANAGER", fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
#define AM_LOG_DEBUG(fmt, ...) \
    sorbit_printf(4, "EDebug", "ALARM_MANAGER", fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
#define AM_LOG_TRACE(fmt, ...) \
    sorbit_printf(5, "ETrace", "ALARM_MANAGER", fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)

#endif
