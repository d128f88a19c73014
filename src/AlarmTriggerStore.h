// Byte image of the alarm trigger store, the System V shared-memory segment
// that keeps every alarm event's send history across restarts:
//
//   offset 0            header: unsigned 32-bit number of valid records
//   offset 4 + 216 * k  record k, k = 0 .. 199
//
// Record k:
//   [0, 96)     event name, NUL-terminated, rest zero
//   [96, 196)   condition text, NUL-terminated, rest zero
//   [196, 200)  zero
//   [200, 208)  last send time, unsigned 64-bit seconds since the epoch
//   [208, 212)  sent times, unsigned 32-bit
//   [212, 216)  zero
//
// Integers are in the host's byte order. Every field is read and written at
// these fixed offsets one scalar at a time, never by copying a structure, so
// the image is the same whatever layout a compiler gives its records (the
// 64-bit field at offset 204 of the segment is not aligned).
#ifndef VELMORA_ALARM_MANAGER_ALARMTRIGGERSTORE_H
#define VELMORA_ALARM_MANAGER_ALARMTRIGGERSTORE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AlarmTypes.h"

namespace velmora {
namespace alarm_manager {

// Segment key used when ALARM_MANAGER_SHM_KEY is not set.
const uint32_t ALARM_TRIGGER_SHM_KEY = 0x40BD90CA;
const char* const ALARM_TRIGGER_SHM_KEY_ENV = "ALARM_MANAGER_SHM_KEY";
// Owner read and write only: no other local user may rewrite the history.
const int ALARM_TRIGGER_SHM_MODE = 0600;

const size_t ALARM_TRIGGER_HEADER_SIZE = 4;
const size_t ALARM_TRIGGER_RECORD_SIZE = 216;
const unsigned int ALARM_TRIGGER_SLOT_NUM = 200;
const size_t ALARM_TRIGGER_SHM_SIZE = ALARM_TRIGGER_HEADER_SIZE + ALARM_TRIGGER_SLOT_NUM * ALARM_TRIGGER_RECORD_SIZE;

const size_t ALARM_TRIGGER_NAME_OFFSET = 0;
const size_t ALARM_TRIGGER_NAME_SIZE = 96;
const size_t ALARM_TRIGGER_COND_OFFSET = 96;
const size_t ALARM_TRIGGER_COND_SIZE = 100;
const size_t ALARM_TRIGGER_TIME_OFFSET = 200;
const size_t ALARM_TRIGGER_SENT_OFFSET = 208;

static_assert(ALARM_TRIGGER_SHM_SIZE == 43204, "segment size");
static_assert(ALARM_TRIGGER_SLOT_NUM == MAX_ALARM_INFO_NUM, "one slot per configurable event");
static_assert(ALARM_TRIGGER_NAME_SIZE == sizeof(_SAlarmNameInfo::m_szName), "name field");
static_assert(ALARM_TRIGGER_COND_SIZE == sizeof(_SAlarmNameInfo::m_szCondition), "condition field");
static_assert(ALARM_TRIGGER_COND_OFFSET + ALARM_TRIGGER_COND_SIZE <= ALARM_TRIGGER_TIME_OFFSET, "fields overlap");
static_assert(ALARM_TRIGGER_SENT_OFFSET + 4 <= ALARM_TRIGGER_RECORD_SIZE, "record size");

// Reads the segment key from pcText, "0x" followed by hexadecimal digits or
// decimal digits, nothing else, 1 to 0xFFFFFFFF (0 would ask for a private
// segment). A null or empty text gives the default key. False when the text
// is malformed; iKey is then unchanged.
bool bParseTriggerStoreKey(const char* pcText, key_t& iKey);

inline void vPutU32(unsigned char* pucField, uint32_t uiValue)
{
    memcpy(pucField, &uiValue, sizeof(uiValue));
}

inline void vPutU64(unsigned char* pucField, uint64_t ullValue)
{
    memcpy(pucField, &ullValue, sizeof(ullValue));
}

inline uint32_t uiGetU32(const unsigned char* pucField)
{
    uint32_t uiValue;
    memcpy(&uiValue, pucField, sizeof(uiValue));
    return uiValue;
}

inline uint64_t ullGetU64(const unsigned char* pucField)
{
    uint64_t ullValue;
    memcpy(&ullValue, pucField, sizeof(ullValue));
    return ullValue;
}

// Start of slot uiSlot (below ALARM_TRIGGER_SLOT_NUM) in the segment.
inline unsigned char* pucTriggerSlot(unsigned char* pucShareMem, unsigned int uiSlot)
{
    return pucShareMem + ALARM_TRIGGER_HEADER_SIZE + static_cast<size_t>(uiSlot) * ALARM_TRIGGER_RECORD_SIZE;
}

inline const unsigned char* pucTriggerSlot(const unsigned char* pucShareMem, unsigned int uiSlot)
{
    return pucShareMem + ALARM_TRIGGER_HEADER_SIZE + static_cast<size_t>(uiSlot) * ALARM_TRIGGER_RECORD_SIZE;
}

// Writes the send history fields of one record: the sent count first, then
// the last send time.
inline void vPutTriggerHistory(unsigned char* pucRecord, unsigned long long ullLastSendTime, unsigned int uiSentTimes)
{
    vPutU32(pucRecord + ALARM_TRIGGER_SENT_OFFSET, uiSentTimes);
    vPutU64(pucRecord + ALARM_TRIGGER_TIME_OFFSET, ullLastSendTime);
}

inline void vGetTriggerHistory(const unsigned char* pucRecord, _SAlarmTimeInfo& stTimeInfo)
{
    stTimeInfo.m_ullLastSendTime = ullGetU64(pucRecord + ALARM_TRIGGER_TIME_OFFSET);
    stTimeInfo.m_uiSentTimes = uiGetU32(pucRecord + ALARM_TRIGGER_SENT_OFFSET);
}

// Fills a whole record image: zeros, then name and condition (each cut so
// that its terminator stays inside its field) and the send history.
inline void vEncodeTriggerRecord(unsigned char* pucRecord, const char* pcName, const char* pcCondition,
                                 unsigned long long ullLastSendTime, unsigned int uiSentTimes)
{
    memset(pucRecord, 0, ALARM_TRIGGER_RECORD_SIZE);
    memcpy(pucRecord + ALARM_TRIGGER_NAME_OFFSET, pcName, strnlen(pcName, ALARM_TRIGGER_NAME_SIZE - 1));
    memcpy(pucRecord + ALARM_TRIGGER_COND_OFFSET, pcCondition, strnlen(pcCondition, ALARM_TRIGGER_COND_SIZE - 1));
    vPutTriggerHistory(pucRecord, ullLastSendTime, uiSentTimes);
}

// Copies a text field of uFieldSize bytes into pcText, which holds
// uFieldSize + 1 bytes, up to its first NUL or the end of the field, and
// terminates the copy. True when the field held its terminator.
inline bool bGetTriggerText(const unsigned char* pucField, size_t uFieldSize, char* pcText)
{
    const void* pvNul = memchr(pucField, '\0', uFieldSize);
    size_t uLen =
        (pvNul == nullptr) ? uFieldSize : static_cast<size_t>(static_cast<const unsigned char*>(pvNul) - pucField);
    memcpy(pcText, pucField, uLen);
    pcText[uLen] = '\0';
    return pvNul != nullptr;
}

}  // namespace alarm_manager
}  // namespace velmora

#endif
