// The daemon's short options, read in the classic getopt manner and without
// option arguments: the arguments after the program name that start with
// '-' hold option letters ("-ev" is "-e -v"); the options end at the first
// argument that does not start with '-', at a lone "-", at any argument that
// starts with "--" and at a '-' among the letters. An unknown letter (or ':')
// is named on standard error as "NAME: illegal option -- X", NAME being the
// last part of the program's path.
#ifndef VELMORA_ALARM_MANAGER_OPTIONSCAN_H
#define VELMORA_ALARM_MANAGER_OPTIONSCAN_H

namespace velmora {
namespace alarm_manager {

enum EOptionScan { EOptionLetter, EOptionsEnd, EOptionUnknown };

class COptionScan {
public:
    // pcLetters: the known option letters; argv[0] is the program's name.
    COptionScan(int argc, char* const* argv, const char* pcLetters);

    // The next option: its letter in cOption (EOptionLetter), the end of
    // the options, or an unknown letter, which is named on standard error.
    EOptionScan eNext(char& cOption);

private:
    int m_iArgc;
    char* const* m_ppcArgv;
    const char* m_pcLetters;
    int m_iIndex = 1;
    const char* m_pcPlace = "";  // the letters left in the current argument
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
