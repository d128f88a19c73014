// The daemon's log calls: level number and name always travel as a pair, the
// module is always "ALARM_MANAGER" and the file is the caller's source file,
// or AM_LOG_ORIGIN where a unit defines it before this header: a unit that
// took over work of another file keeps that file's name in the log, so that
// the daemon's log reads as it always has.
#ifndef VELMORA_ALARM_MANAGER_ALARMLOG_H
#define VELMORA_ALARM_MANAGER_ALARMLOG_H

#include "sorbit_log.h"

#ifdef AM_LOG_ORIGIN
#define AM_LOG_FILE AM_LOG_ORIGIN
#else
#define AM_LOG_FILE __FILE_NAME__
#endif

#define AM_LOG_ERROR(fmt, ...) \
    sorbit_printf(1, "EError", "ALARM_MANAGER", fmt, AM_LOG_FILE, __LINE__, ##__VA_ARGS__)
#define AM_LOG_INFO(fmt, ...) \
    sorbit_printf(3, "EInfo", "ALARM_MANAGER", fmt, AM_LOG_FILE, __LINE__, ##__VA_ARGS__)
#define AM_LOG_DEBUG(fmt, ...) \
    sorbit_printf(4, "EDebug", "ALARM_MANAGER", fmt, AM_LOG_FILE, __LINE__, ##__VA_ARGS__)
#define AM_LOG_TRACE(fmt, ...) \
    sorbit_printf(5, "ETrace", "ALARM_MANAGER", fmt, AM_LOG_FILE, __LINE__, ##__VA_ARGS__)

#endif
