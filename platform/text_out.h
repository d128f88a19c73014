// The one rule for text that leaves a program: JSON strings, Prometheus
// label values and text for a terminal. Names, messages and conditions come
// from the configuration file, and the fleet view's texts from other
// devices: any byte may be in them. What is written is always valid where
// it goes:
//
//   - Invalid UTF-8 (a byte that starts no sequence, a truncated sequence,
//     an overlong form, a surrogate, a code point above U+10FFFF) is
//     replaced by U+FFFD, one per maximal subpart of an ill-formed sequence
//     (the Unicode standard's recommended practice, chapter 3): "\xe2\x82"
//     followed by "A" is one U+FFFD and "A", "\xc0\xaf" is two.
//     The terminal text shows those bytes escaped instead (see there).
//   - Control characters are C0 (U+0000..U+001F), DEL (U+007F) and C1
//     (U+0080..U+009F, the bytes "\xc2\x80".."\xc2\x9f").
//
// Valid UTF-8 that is not a control character passes unchanged everywhere.
#ifndef VELMORA_TEXT_OUT_H
#define VELMORA_TEXT_OUT_H

#include <cstddef>
#include <string>

namespace velmora {
namespace text {

// Whether strText is well-formed UTF-8 (as above; NUL is a valid character).
bool bValidUtf8(const std::string& strText);

// Whether strText holds a control character (as above; a byte of an invalid
// sequence is not one).
bool bHoldsControl(const std::string& strText);

// strText as a JSON string, double quotes included: '"' and '\' escaped,
// every control character escaped (\b \f \n \r \t, the others as \u00XX,
// C1 included), invalid UTF-8 replaced by U+FFFD. The result is valid UTF-8
// and holds no control byte.
std::string strJsonString(const std::string& strText);

// strText as the value of a label in the Prometheus text exposition format,
// without its double quotes: '\' '"' and line feed escaped as the format
// defines (\\ \" \n), invalid UTF-8 replaced by U+FFFD; other characters,
// control characters included, are allowed there and pass unchanged.
std::string strLabelValue(const std::string& strText);

// strText for a terminal or a line of text output: printable UTF-8 as it
// is; '\' doubled, tab, line feed and carriage return as \t \n \r, every
// other control character and each byte of an invalid sequence as \xNN (its
// bytes: U+009B is "\xc2\x9b"). No terminal control and no line break
// reaches the output, and the text can be read back unambiguously.
std::string strTerminal(const std::string& strText);

// The characters of strText as a terminal shows them, counted for column
// widths: the bytes that start a character (strText is valid UTF-8, as
// strTerminal gives it).
size_t uColumns(const std::string& strText);

// The longest start of strText, at most uMaxBytes long, that does not end
// inside a UTF-8 sequence (for text shown cut short).
std::string strCutAtCharacter(const std::string& strText, size_t uMaxBytes);

}  // namespace text
}  // namespace velmora

#endif
