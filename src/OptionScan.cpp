// The daemon's short options (see OptionScan.h).
#include "OptionScan.h"

#include <cstdio>
#include <cstring>

namespace velmora {
namespace alarm_manager {

COptionScan::COptionScan(int argc, char* const* argv, const char* pcLetters)
    : m_iArgc(argc), m_ppcArgv(argv), m_pcLetters(pcLetters)
{
}

EOptionScan COptionScan::eNext(char& cOption)
{
    // An empty m_pcPlace means the previous argument is used up, so the next one must start with
    // '-' to hold letters.
    if (*m_pcPlace == '\0') {
        if (m_iIndex >= m_iArgc || m_ppcArgv[m_iIndex][0] != '-') {
            return EOptionsEnd;
        }
        const char* pcArg = m_ppcArgv[m_iIndex];
        if (pcArg[1] == '\0' || pcArg[1] == '-') {
            return EOptionsEnd;  // "-", "--" and any "--word"
        }
        m_pcPlace = pcArg + 1;
    }
    cOption = *m_pcPlace++;
    if (*m_pcPlace == '\0') {
        // After the last letter the scan moves to the next argument, so "-ev" gives e, then v,
        // then looks at argv[2].
        ++m_iIndex;
    }
    // ':' is refused even when pcLetters lists it.
    if (cOption != ':' && strchr(m_pcLetters, cOption) != nullptr) {
        return EOptionLetter;
    }
    if (cOption == '-') {
        return EOptionsEnd;
    }
    const char* pcSlash = strrchr(m_ppcArgv[0], '/');
    fprintf(stderr, "%s: illegal option -- %c\n", pcSlash != nullptr ? pcSlash + 1 : m_ppcArgv[0], cOption);
    return EOptionUnknown;
}

}  // namespace alarm_manager
}  // namespace velmora
