// Token types of the condition language and the records that hold the alarm
// configuration and its run-time state.
#ifndef VELMORA_ALARM_MANAGER_ALARMTYPES_H
#define VELMORA_ALARM_MANAGER_ALARMTYPES_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "text_number.h"

namespace velmora {
namespace alarm_manager {

// Status codes of the daemon's own operations.
const int AM_SUCCESS = 0;
const int AM_EGENERAL = 20014;

const unsigned int MAX_ALARM_INFO_NUM = 200;
const int SUBSCRIBE_WAIT_LIMIT = 10000;

// Token classes. The values are fixed: the syntax check logs them, and the
// postfix conversion takes a smaller code as a tighter binding.
enum ETokenCodeType : int32_t {
    ETokenEnd = -1,
    ETokenVariable = 0,
    ETokenNumber = 1,
    ETokenLeftBracket = 2,
    ETokenRightBracket = 3,
    ETokenMulDivMod = 4,
    ETokenAddSub = 5,
    ETokenRelation = 6,
    ETokenEquality = 7,
    ETokenBitAnd = 8,
    ETokenBitXor = 9,
    ETokenBitOr = 10,
    ETokenLogicAnd = 11,
    ETokenLogicOr = 12
};

// Verdict of the syntax check.
enum EErrorCodeType : int32_t {
    ESyntaxNoError = 0,
    ESyntaxError = -1
};

// Base-10 conversion of a configured number as strtol gives it on the 32-bit
// device (text_number.h). A 64-bit host thus reads every record, condition
// and template exactly as the device does.
using velmora::number::iTargetStrtol;

// Register address written in a condition or a template ("{$40001}"): the
// text converted as above and cut to its low 16 bits. Every part of the
// daemon that turns such a text into an address uses this conversion.
inline unsigned short usRegAddrFromText(const char* pcText)
{
    return static_cast<unsigned short>(static_cast<unsigned int>(iTargetStrtol(pcText)) & 0xFFFFu);
}

typedef std::pair<std::string, ETokenCodeType> ExprToken;
typedef std::vector<ExprToken> ExprTokenVector;

// Copies a NUL-terminated text into a fixed field, cut to the field's size
// minus one and always terminated.
template <size_t N>
inline void vCopyField(char (&szTarget)[N], const char* pcSource)
{
    size_t uLen = (pcSource == nullptr) ? 0 : strnlen(pcSource, N - 1);
    if (uLen > 0) {
        memmove(szTarget, pcSource, uLen);
    }
    szTarget[uLen] = '\0';
}

// One alarm event definition, as read from one configuration record.
struct _SAlarmInfo {
    char m_szName[96];
    char m_szDescription[150];
    char m_szCondition[100];
    unsigned int m_uiInterval;       // seconds
    unsigned int m_uiMaxRetryTimes;
    char m_szContent[480];
    std::set<std::string> m_setPhoneNumber;
    std::set<std::string> m_setEmail;

    _SAlarmInfo() : m_uiInterval(0), m_uiMaxRetryTimes(0)
    {
        vClearTexts();
    }

    _SAlarmInfo(const _SAlarmInfo& o)
        : m_uiInterval(o.m_uiInterval),
          m_uiMaxRetryTimes(o.m_uiMaxRetryTimes),
          m_setPhoneNumber(o.m_setPhoneNumber),
          m_setEmail(o.m_setEmail)
    {
        memcpy(m_szName, o.m_szName, sizeof(m_szName));
        memcpy(m_szDescription, o.m_szDescription, sizeof(m_szDescription));
        memcpy(m_szCondition, o.m_szCondition, sizeof(m_szCondition));
        memcpy(m_szContent, o.m_szContent, sizeof(m_szContent));
    }

    _SAlarmInfo& operator=(const _SAlarmInfo& o)
    {
        if (this != &o) {
            vCopyField(m_szName, o.m_szName);
            vCopyField(m_szDescription, o.m_szDescription);
            vCopyField(m_szCondition, o.m_szCondition);
            vCopyField(m_szContent, o.m_szContent);
            m_uiInterval = o.m_uiInterval;
            m_uiMaxRetryTimes = o.m_uiMaxRetryTimes;
            m_setPhoneNumber = o.m_setPhoneNumber;
            m_setEmail = o.m_setEmail;
        }
        return *this;
    }

    ~_SAlarmInfo()
    {
        vClearTexts();
    }

private:
    void vClearTexts()
    {
        memset(m_szName, 0, sizeof(m_szName));
        memset(m_szDescription, 0, sizeof(m_szDescription));
        memset(m_szCondition, 0, sizeof(m_szCondition));
        memset(m_szContent, 0, sizeof(m_szContent));
    }
};

// Identity of an alarm event in the send history: name and condition text.
struct _SAlarmNameInfo {
    char m_szName[96];
    char m_szCondition[100];

    _SAlarmNameInfo()
    {
        memset(m_szName, 0, sizeof(m_szName));
        memset(m_szCondition, 0, sizeof(m_szCondition));
    }

    ~_SAlarmNameInfo()
    {
        memset(m_szName, 0, sizeof(m_szName));
        memset(m_szCondition, 0, sizeof(m_szCondition));
    }

    _SAlarmNameInfo(const _SAlarmNameInfo&) = default;
    _SAlarmNameInfo& operator=(const _SAlarmNameInfo&) = default;

    bool operator<(const _SAlarmNameInfo& o) const
    {
        // Both fields are always terminated inside their arrays, so the
        // comparison never leaves them.
        int iCmp = strcmp(m_szName, o.m_szName);
        if (iCmp != 0) {
            return iCmp < 0;
        }
        return strcmp(m_szCondition, o.m_szCondition) < 0;
    }
};

// Send history of one alarm event.
struct _SAlarmTimeInfo {
    unsigned long long m_ullLastSendTime;  // seconds since the epoch, 0 = never sent
    unsigned int m_uiSentTimes;

    _SAlarmTimeInfo() : m_ullLastSendTime(0), m_uiSentTimes(0) {}
};

struct SAlarmPolicy;  // AlarmPolicy.h

// One step of a compiled condition. m_iCode names the operation and where
// its operands come from: the operand stack, a constant (m_iConstant,
// m_iLeftConstant) or a register value in the register table
// (m_piRegValue, m_piLeftRegValue).
struct _SExprStep {
    int32_t m_iCode;
    int32_t m_iConstant;
    int32_t m_iLeftConstant;
    const int* m_piRegValue;
    const int* m_piLeftRegValue;

    _SExprStep() : m_iCode(0), m_iConstant(0), m_iLeftConstant(0), m_piRegValue(nullptr), m_piLeftRegValue(nullptr)
    {
    }
};

// A postfix condition compiled against the register table (built by
// CExprUtil::m_vCompileExpr, run by CExprUtil::m_iRunExpr): registers
// resolved to their values in the table, constants converted, operators
// decoded. The table's entries must outlive the program; entries of a
// std::map never move, so adding registers to the table keeps it valid.
struct _SExprProgram {
    std::vector<_SExprStep> m_vecStep;
    std::string m_strMissing;  // text of the first variable whose register is not in the table
    unsigned int m_uiDepth;    // most values the evaluation holds at once
    bool m_bComplete;          // compiled, and every register was found

    _SExprProgram() : m_uiDepth(0), m_bComplete(false) {}
};

// One compiled alarm condition with its alarm, history and store slot.
struct _SExprInfo {
    unsigned long long m_ullLastSendTime;
    unsigned int m_uiSentTimes;
    unsigned short m_usShmIndex;
    ExprTokenVector m_vecExprToken;  // postfix order
    _SExprProgram m_stProgram;       // m_vecExprToken compiled against the register table
    _SAlarmInfo m_stAlarmInfo;
    // Monotonic milliseconds of the last send in this run, or of the start of
    // the run: the pacing of repeats between deliveries, immune to
    // wall-clock steps.
    int64_t m_llPaceFromMonoMs;
    // Monotonic milliseconds of the last send, which the repeat interval is
    // measured from: a send of this run when it happened; one from before the
    // start placed on the monotonic clock from m_ullLastSendTime when the
    // worker starts (CWorkThread::m_llPlaceStoredSend). Unset (false): never
    // sent as far as the store knows.
    int64_t m_llLastSendMonoMs;
    bool m_bLastSendMonoSet;
    // The condition held (evaluated to non-zero) at its last evaluation.
    bool m_bConditionHeld;
    // Opt-in policies and their state; null for an alarm without any.
    std::shared_ptr<SAlarmPolicy> m_poPolicy;

    _SExprInfo()
        : m_ullLastSendTime(0),
          m_uiSentTimes(0),
          m_usShmIndex(0),
          m_llPaceFromMonoMs(0),
          m_llLastSendMonoMs(0),
          m_bLastSendMonoSet(false),
          m_bConditionHeld(false)
    {
    }
};

// One watched register.
struct _SRegInfo {
    int m_iRegValue;                       // last known value, 0 to 65535
    std::set<unsigned int> m_setExprIndex;  // expressions that name this register

    _SRegInfo() : m_iRegValue(0) {}
};

// The watched registers by address.
typedef std::map<unsigned short, _SRegInfo> RegInfoMap;

}  // namespace alarm_manager
}  // namespace velmora

#endif
