// Host configuration store: "key=value" lines in the file named by
// ALARM_MANAGER_CONFIG (default /etc/alarm_manager.conf).
//
// The file is read once into a snapshot, at the first call of config_get,
// config_file_problem or bReadConfigLines; every later call answers from
// that snapshot, so one start sees one version of the file, whatever an
// editor saves meanwhile. The snapshot is taken anew only after
// vReloadConfig, or when ALARM_MANAGER_CONFIG names another file.
#ifndef CONFIG_API_H
#define CONFIG_API_H

extern "C" {

// Returns the value stored under pcKey, or null when the file or the key is
// missing. The value is the rest of the line after the first "=", without a
// trailing CR; lines starting with "#" are comments; the last line for a key
// wins. The text is the caller's copy, writable (the record parser splits it
// in place) and valid until the next call; the snapshot is not changed by it.
char* config_get(const char* pcKey);

// Host extension: what is wrong with the configuration file, as
// "PATH: reason" (missing, unreadable, not a regular file: read as empty;
// larger than 1 MiB: read up to that limit), or null when nothing is. Only
// the first 1 MiB of a regular file is ever read, and a FIFO or a device is
// never read at all. A UTF-8 byte-order mark at the start is skipped. The
// answer is the snapshot's. The text stays valid until the next call.
const char* config_file_problem(void);

// Host extension: 1 when the problem the last config_file_problem() named
// left nothing read (missing, unreadable, not a regular file), else 0.
int config_file_unread(void);
}

#include <string>
#include <vector>

// One "key=value" line of the configuration file: the key is the text before
// the first "=", the value the rest without a trailing CR.
struct SConfigLine {
    unsigned int uiLine;  // counted from 1
    std::string strKey;
    std::string strValue;
};

// The file config_get reads (ALARM_MANAGER_CONFIG or the default).
const char* pcConfigPath();

// Every key=value line of the snapshot in file order, as config_get reads
// them (comments, empty lines and lines without "=" are left out). False when
// the file could not be read.
bool bReadConfigLines(std::vector<SConfigLine>& vecLines);

// The value stored under pcKey as config_get finds it, but whole: a NUL byte
// in it is kept, where config_get's text ends at the first one. False when
// the file or the key is missing (strValue then empty).
bool bConfigValue(const char* pcKey, std::string& strValue);

// Drops the snapshot: the next call reads the file again (a tool or a test
// that changed the file).
void vReloadConfig();

// How often the file has been read into a snapshot in this process.
unsigned int uiConfigReads();

#endif
