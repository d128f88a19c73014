// Host logging for the daemon: one line per call on standard error,
//   YYYY-MM-DD HH:MM:SS.mmm [LevelName] MODULE file:line message
// Lines whose level is above ALARM_MANAGER_LOG_LEVEL (1 to 5, default 3)
// are dropped. Safe to call from several threads at once.
// When standard error is the journal (JOURNAL_STREAM names its device and
// inode), each line starts with its syslog priority, "<3>" for level 1
// (error), "<4>" for 2 (warning), "<6>" for 3 (info), "<7>" for 4 and 5
// (debug, trace), which journald strips and keeps as the line's priority.
#ifndef SORBIT_LOG_H
#define SORBIT_LOG_H

#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif

extern "C" {

void sorbit_printf(int iLevel, const char* pcLevelName, const char* pcModule, const char* pcFormat,
                   const char* pcFile, int iLine, ...) __attribute__((format(printf, 4, 7)));

// Reads ALARM_MANAGER_LOG_LEVEL and JOURNAL_STREAM again (each is read once,
// at the first call).
void sorbit_log_reload_level(void);

// True when a line of this level would be written.
int sorbit_log_enabled(int iLevel);

// Hands every later call's message (without the line's prefix, trimmed as in
// the written line) to pfSink instead of writing it, whatever its level; null
// restores the writer. For a program that shows the daemon's reasons in its
// own words (alarmctl); the sink is called on the logging thread.
typedef void (*sorbit_log_sink_t)(int iLevel, const char* pcMessage, void* pvContext);
void sorbit_log_set_sink(sorbit_log_sink_t pfSink, void* pvContext);
}

#endif
