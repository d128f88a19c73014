// The one reader of numbers written as text.
#include "text_number.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace velmora {
namespace number {

namespace {

// What one reading found: where it stopped, the magnitude (UINT64_MAX when
// it does not fit), the sign, whether there was a digit at all.
struct SScan {
    const char* pcEnd;
    uint64_t ullMagnitude;
    bool bNegative;
    bool bDigits;
};

// Reads digits from pc to the terminating NUL in iBase. Blanks and a sign are skipped only when
// bBlanksAndSign; otherwise a leading blank or sign stops the read before any digit. Example: "
// -12x" with the flag gives magnitude 12, negative, and pcEnd at 'x'.
SScan stScan(const char* pcText, int iBase, bool bBlanksAndSign)
{
    const char* pc = pcText;
    bool bNegative = false;
    if (bBlanksAndSign) {
        while (isspace(static_cast<unsigned char>(*pc)) != 0) {
            ++pc;
        }
        if (*pc == '+' || *pc == '-') {
            bNegative = (*pc == '-');
            ++pc;
        }
    }
    uint64_t ullMagnitude = 0;
    std::from_chars_result stResult = std::from_chars(pc, pc + strlen(pc), ullMagnitude, iBase);
    // A lone sign such as "-" also lands here, so it counts as no digits at all and its sign is
    // dropped.
    if (stResult.ptr == pc) {
        return SScan{pcText, 0, false, false};  // no digits: nothing read
    }
    // from_chars leaves the value untouched on overflow but still moves past every digit, so the
    // magnitude is saturated here for callers to clamp or refuse.
    if (stResult.ec == std::errc::result_out_of_range) {
        ullMagnitude = UINT64_MAX;
    }
    return SScan{stResult.ptr, ullMagnitude, bNegative, true};
}

}  // namespace

int32_t iTargetStrtol(const char* pcText)
{
    SScan stScanned = stScan(pcText, 10, true);
    if (stScanned.bNegative) {
        // A magnitude of 0x80000000 is exactly INT32_MIN, and any larger magnitude clamps to it.
        // Smaller magnitudes fit when negated: "-2147483648" and "-99999999999" both give
        // INT32_MIN.
        return stScanned.ullMagnitude >= 0x80000000ull ? INT32_MIN
                                                       : -static_cast<int32_t>(stScanned.ullMagnitude);
    }
    return stScanned.ullMagnitude > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX
                                                                      : static_cast<int32_t>(stScanned.ullMagnitude);
}

bool bParseWholeNumber(const char* pcText, ENumberSyntax eSyntax, int64_t llMin, int64_t llMax, int64_t& llValue)
{
    if (pcText == nullptr) {
        return false;
    }
    // Only ENumberSigned skips blanks and a sign, so " 5" in the other syntaxes reads no digit and
    // is refused.
    SScan stScanned = stScan(pcText, eSyntax == ENumberHexDigits ? 16 : 10, eSyntax == ENumberSigned);
    // The magnitude limit refuses "-9223372036854775808" as well, even though that value fits in
    // int64_t.
    if (!stScanned.bDigits || *stScanned.pcEnd != '\0' || stScanned.ullMagnitude > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    int64_t llRead = static_cast<int64_t>(stScanned.ullMagnitude);
    if (stScanned.bNegative) {
        // This negation cannot overflow, because the magnitude was checked against INT64_MAX
        // above.
        llRead = -llRead;
    }
    if (llRead < llMin || llRead > llMax) {
        return false;
    }
    llValue = llRead;
    return true;
}

}  // namespace number
}  // namespace velmora
