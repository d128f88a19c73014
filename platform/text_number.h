// The one reader of numbers written as text: configuration values, condition
// constants and register addresses, environment settings, command-line
// arguments.
#ifndef VELMORA_TEXT_NUMBER_H
#define VELMORA_TEXT_NUMBER_H

#include <cstdint>

namespace velmora {
namespace number {

// Reads a decimal number as strtol(pcText, nullptr, 10) reads it on the
// 32-bit device: leading blanks (as isspace) and one sign are accepted,
// reading stops at the first byte that is not a digit, no digits give 0, and
// a value beyond the 32-bit range gives the nearest end of the range. The
// same on every host, whatever the width of long. pcText is not null.
int32_t iTargetStrtol(const char* pcText);

// The texts a strict reader accepts.
enum ENumberSyntax {
    ENumberDigits,     // decimal digits only
    ENumberHexDigits,  // hexadecimal digits only (no "0x")
    ENumberSigned      // as iTargetStrtol reads it: blanks, a sign, decimal digits
};

// Strict reading: true, with the value in llValue, when the whole of pcText
// is one number of the syntax, with at least one digit and nothing after
// it, whose value lies in [llMin, llMax]. False otherwise (null text
// included), llValue then unchanged.
bool bParseWholeNumber(const char* pcText, ENumberSyntax eSyntax, int64_t llMin, int64_t llMax, int64_t& llValue);

}  // namespace number
}  // namespace velmora

#endif
