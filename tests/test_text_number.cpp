// The one reader of numbers written as text: the device's strtol reading and
// the strict whole-text reading.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "text_number.h"

namespace {

using velmora::number::bParseWholeNumber;
using velmora::number::ENumberDigits;
using velmora::number::ENumberHexDigits;
using velmora::number::ENumberSigned;
using velmora::number::iTargetStrtol;

// The expected values follow base-10 strtol on a 32-bit long. Leading whitespace and one sign are
// skipped, reading stops at the first non-digit, a text without digits gives 0, and overflow
// saturates at INT32_MAX or INT32_MIN. For example, "0x1F" gives 0 because only the "0" before the
// 'x' is read.
TEST(TextNumber, ReadsAsTheDevicesStrtol)
{
    struct Case {
        const char* pcText;
        int32_t iValue;
    } const aCases[] = {
        {"0", 0},
        {"42", 42},
        {"010", 10},  // never octal
        {"  \t\n\v\f\r7", 7},
        {"+15", 15},
        {"-15", -15},
        {"-0", 0},
        {"12abc", 12},
        {"3 4", 3},
        {"0x1F", 0},
        {"", 0},
        {"   ", 0},
        {"+", 0},
        {"-", 0},
        {"+-3", 0},
        {"abc", 0},
        {" - 3", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999999", INT32_MIN},
        {"00000000000000000000000000042", 42},
        {"65537", 65537},
    };
    for (const Case& c : aCases) {
        // The text is printed with any failure, quoted so that whitespace-only cases stay visible.
        EXPECT_EQ(iTargetStrtol(c.pcText), c.iValue) << "\"" << c.pcText << "\"";
    }
}

// On generated texts the reading equals the C library's strtoll narrowed to
// the 32-bit range, which is what strtol gives where long has 32 bits.
TEST(TextNumber, AgreesWithNarrowedStrtollOnGeneratedTexts)
{
    // Whitespace, signs, digits and the non-digit 'x'; '9' appears twice, so it is drawn twice as
    // often as each other character.
    const std::string strAlphabet = " \t+-0123456789x9";
    // A fixed seed gives the same 20000 texts on every run, so any failure can be reproduced.
    std::mt19937 oRng(1213u);
    for (int iCase = 0; iCase < 20000; ++iCase) {
        std::string strText;
        // Lengths run from 0 to 24, so empty texts occur. Up to 24 digits overflow even 64 bits,
        // and in that case strtoll returns its own limit before the narrowing.
        for (int n = std::uniform_int_distribution<int>(0, 24)(oRng); n > 0; --n) {
            strText.push_back(strAlphabet[std::uniform_int_distribution<size_t>(0, strAlphabet.size() - 1)(oRng)]);
        }
        long long llLibc = strtoll(strText.c_str(), nullptr, 10);
        // Clamps to the 32-bit range; for example, "3000000000" reads as 3000000000 and expects
        // INT32_MAX.
        long long llExpected = llLibc > INT32_MAX ? INT32_MAX : (llLibc < INT32_MIN ? INT32_MIN : llLibc);
        // ASSERT stops at the first disagreement rather than reporting thousands of them.
        ASSERT_EQ(iTargetStrtol(strText.c_str()), llExpected) << "\"" << strText << "\"";
    }
}

// ENumberDigits takes only decimal digits, with no sign or space. ENumberHexDigits takes hex
// digits without a 0x prefix. ENumberSigned allows leading whitespace and one sign. Under every
// syntax, trailing characters are refused and the value must lie within [llMin, llMax] inclusive,
// so hex "0" fails against a minimum of 1.
TEST(TextNumber, StrictReadingTakesTheWholeTextWithinTheRange)
{
    struct Case {
        const char* pcText;
        velmora::number::ENumberSyntax eSyntax;
        int64_t llMin;
        int64_t llMax;
        bool bAccepted;
        int64_t llValue;
    } const aCases[] = {
        {"5", ENumberDigits, 0, 65535, true, 5},
        {"65535", ENumberDigits, 0, 65535, true, 65535},
        {"65536", ENumberDigits, 0, 65535, false, 0},
        {"007", ENumberDigits, 0, 65535, true, 7},
        {"", ENumberDigits, 0, 65535, false, 0},
        {" 5", ENumberDigits, 0, 65535, false, 0},
        {"+5", ENumberDigits, 0, 65535, false, 0},
        {"5 ", ENumberDigits, 0, 65535, false, 0},
        {"5x", ENumberDigits, 0, 65535, false, 0},
        {"99999999999999999999999", ENumberDigits, 0, INT_MAX, false, 0},
        {"2147483647", ENumberDigits, 0, INT_MAX, true, INT_MAX},
        {"2147483648", ENumberDigits, 0, INT_MAX, false, 0},
        {"ff", ENumberHexDigits, 1, 0xFFFFFFFFll, true, 255},
        {"FFFFFFFF", ENumberHexDigits, 1, 0xFFFFFFFFll, true, 0xFFFFFFFFll},
        {"100000000", ENumberHexDigits, 1, 0xFFFFFFFFll, false, 0},
        {"0", ENumberHexDigits, 1, 0xFFFFFFFFll, false, 0},
        {"0x5", ENumberHexDigits, 1, 0xFFFFFFFFll, false, 0},
        {"g", ENumberHexDigits, 1, 0xFFFFFFFFll, false, 0},
        {" +3", ENumberSigned, 1, 5, true, 3},
        {"\t5", ENumberSigned, 1, 5, true, 5},
        {"-0", ENumberSigned, 0, 3600000, true, 0},
        {"-1", ENumberSigned, 0, 3600000, false, 0},
        {"3600000", ENumberSigned, 0, 3600000, true, 3600000},
        {"3600001", ENumberSigned, 0, 3600000, false, 0},
        {"3 ", ENumberSigned, 1, 5, false, 0},
        {" ", ENumberSigned, 1, 5, false, 0},
        {"+", ENumberSigned, 1, 5, false, 0},
        {"-9223372036854775808", ENumberSigned, INT64_MIN, INT64_MAX, false, 0},
        {"-9223372036854775807", ENumberSigned, INT64_MIN, INT64_MAX, true, -INT64_MAX},
    };
    for (const Case& c : aCases) {
        // -77 is a marker: the output must keep it whenever the text is refused.
        int64_t llValue = -77;
        bool bAccepted = bParseWholeNumber(c.pcText, c.eSyntax, c.llMin, c.llMax, llValue);
        EXPECT_EQ(bAccepted, c.bAccepted) << "\"" << c.pcText << "\"";
        EXPECT_EQ(llValue, c.bAccepted ? c.llValue : -77) << "\"" << c.pcText << "\"";
    }
    int64_t llValue = -77;
    // A null text is refused like a malformed one and leaves the output untouched.
    EXPECT_FALSE(bParseWholeNumber(nullptr, ENumberSigned, 0, 5, llValue));
    EXPECT_EQ(llValue, -77);
}

}  // namespace
