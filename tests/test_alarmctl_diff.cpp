// The line edits behind alarmctl replay --expect: worked examples, then a
// property test against an independent longest-common-subsequence table on
// many small random lists (the edits rebuild both lists, keep as many
// lines as can be kept, and put the old lines of a run before its new
// ones), the same with the cost limit forced low (still correct, not always
// shortest), and long lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "alarmctl_diff.h"

namespace {

using velmora::alarmctl::SLineEdit;
using velmora::alarmctl::vecLineEdits;

std::string strShow(const std::vector<SLineEdit>& vecEdits)
{
    std::string strOut;
    for (const SLineEdit& stEdit : vecEdits) {
        strOut += stEdit.cOp + *stEdit.pstrLine + " ";
    }
    return strOut;
}

// What the edits say of both lists and how many lines they keep; false
// when they do not rebuild both, or a new line comes before an old one
// within a run of changes.
bool bRebuilds(const std::vector<std::string>& vecOld, const std::vector<std::string>& vecNew,
               const std::vector<SLineEdit>& vecEdits, size_t& uKept)
{
    std::vector<std::string> vecOldBack, vecNewBack;
    uKept = 0;
    char cLast = ' ';
    for (const SLineEdit& stEdit : vecEdits) {
        if (stEdit.cOp != '+') {
            vecOldBack.push_back(*stEdit.pstrLine);
        }
        if (stEdit.cOp != '-') {
            vecNewBack.push_back(*stEdit.pstrLine);
        }
        if (cLast == '+' && stEdit.cOp == '-') {
            return false;
        }
        uKept += stEdit.cOp == ' ';
        cLast = stEdit.cOp;
    }
    return vecOldBack == vecOld && vecNewBack == vecNew;
}

// The longest common subsequence's length, from the full table.
size_t uLcs(const std::vector<std::string>& vecA, const std::vector<std::string>& vecB)
{
    std::vector<std::vector<size_t>> vecTable(vecA.size() + 1, std::vector<size_t>(vecB.size() + 1, 0));
    for (size_t i = 1; i <= vecA.size(); ++i) {
        for (size_t j = 1; j <= vecB.size(); ++j) {
            vecTable[i][j] = vecA[i - 1] == vecB[j - 1] ? vecTable[i - 1][j - 1] + 1
                                                        : std::max(vecTable[i - 1][j], vecTable[i][j - 1]);
        }
    }
    return vecTable[vecA.size()][vecB.size()];
}

std::vector<std::string> vecLetters(const std::string& strText)
{
    std::vector<std::string> vecOut;
    for (char c : strText) {
        vecOut.push_back(std::string(1, c));
    }
    return vecOut;
}

TEST(LineEdits, WorkedExamples)
{
    struct Case {
        const char* pcOld;
        const char* pcNew;
        const char* pcEdits;  // null where more than one edit is shortest
    } aCases[] = {
        {"", "", ""},
        {"", "ab", "+a +b "},
        {"ab", "", "-a -b "},
        {"abc", "abc", " a  b  c "},
        {"abc", "axc", " a -b +x  c "},
        {"abcd", "acbd", nullptr},
        {"xyz", "abc", "-x -y -z +a +b +c "},
        {"aaab", "baaa", "+b  a  a  a -b "},
    };
    for (const Case& stCase : aCases) {
        const std::vector<std::string> vecOld = vecLetters(stCase.pcOld);
        const std::vector<std::string> vecNew = vecLetters(stCase.pcNew);
        const std::vector<SLineEdit> vecEdits = vecLineEdits(vecOld, vecNew);
        size_t uKept = 0;
        EXPECT_TRUE(bRebuilds(vecOld, vecNew, vecEdits, uKept)) << stCase.pcOld << " -> " << stCase.pcNew;
        EXPECT_EQ(uKept, uLcs(vecOld, vecNew)) << stCase.pcOld << " -> " << stCase.pcNew;
        if (stCase.pcEdits != nullptr) {
            EXPECT_EQ(strShow(vecEdits), stCase.pcEdits) << stCase.pcOld << " -> " << stCase.pcNew;
        }
    }
}

TEST(LineEdits, ShortestOnRandomListsAndCorrectPastTheCostLimit)
{
    std::mt19937 oRandom(20261213);
    size_t uLongerPastLimit = 0;
    for (int iCase = 0; iCase < 20000; ++iCase) {
        const int iLetters = 1 + static_cast<int>(oRandom() % 4);
        auto fnList = [&] {
            std::vector<std::string> vecOut(oRandom() % 15);
            for (std::string& strLine : vecOut) {
                strLine = std::string(1, static_cast<char>('a' + oRandom() % iLetters));
            }
            return vecOut;
        };
        const std::vector<std::string> vecOld = fnList();
        const std::vector<std::string> vecNew = fnList();
        const size_t uBest = uLcs(vecOld, vecNew);
        size_t uKept = 0;
        const std::vector<SLineEdit> vecEdits = vecLineEdits(vecOld, vecNew);
        ASSERT_TRUE(bRebuilds(vecOld, vecNew, vecEdits, uKept)) << strShow(vecEdits);
        ASSERT_EQ(uKept, uBest) << strShow(vecEdits);
        const std::vector<SLineEdit> vecCheap = vecLineEdits(vecOld, vecNew, 1);
        ASSERT_TRUE(bRebuilds(vecOld, vecNew, vecCheap, uKept)) << strShow(vecCheap);
        ASSERT_LE(uKept, uBest);
        uLongerPastLimit += uKept < uBest;
    }
    EXPECT_GT(uLongerPastLimit, 0u);  // the limit did cut searches short
}

// Long lists: every other line changed (a shortest edit keeps the rest),
// lists with no line in common, and a list against itself reversed (the
// longest search of all).
TEST(LineEdits, LongLists)
{
    std::vector<std::string> vecOld, vecOther, vecAlternate;
    for (int i = 0; i < 10000; ++i) {
        vecOld.push_back("line " + std::to_string(i));
        vecOther.push_back("other " + std::to_string(i));
        vecAlternate.push_back(i % 2 == 0 ? vecOld.back() : "changed " + std::to_string(i));
    }
    size_t uKept = 0;
    EXPECT_TRUE(bRebuilds(vecOld, vecAlternate, vecLineEdits(vecOld, vecAlternate), uKept));
    EXPECT_EQ(uKept, 5000u);
    EXPECT_TRUE(bRebuilds(vecOld, vecOther, vecLineEdits(vecOld, vecOther), uKept));
    EXPECT_EQ(uKept, 0u);
    const std::vector<std::string> vecShort(vecOld.begin(), vecOld.begin() + 3000);
    std::vector<std::string> vecReversed(vecShort.rbegin(), vecShort.rend());
    EXPECT_TRUE(bRebuilds(vecShort, vecReversed, vecLineEdits(vecShort, vecReversed), uKept));
    EXPECT_GE(uKept, 1u);
}

}  // namespace
