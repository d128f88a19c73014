// Line edits in linear space (alarmctl_diff.h).
#include "alarmctl_diff.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace velmora {
namespace alarmctl {

namespace {

typedef std::vector<uint32_t> Numbers;

// The search for a shortest edit between two lists of numbers. It marks
// the numbers of each list that the edit leaves out (m_vecOldOut) or
// brings in (m_vecNewOut); the rest are kept, pairwise equal, in order.
class CEditSearch {
public:
    CEditSearch(const Numbers& vecOld, const Numbers& vecNew, size_t uCostLimit)
        : m_vecOld(vecOld),
          m_vecNew(vecNew),
          m_llCostLimit(static_cast<int64_t>(uCostLimit)),
          m_vecOldOut(vecOld.size(), false),
          m_vecNewOut(vecNew.size(), false)
    {
    }
    void m_vRun();

    const Numbers& m_vecOld;
    const Numbers& m_vecNew;
    const int64_t m_llCostLimit;
    std::vector<bool> m_vecOldOut;
    std::vector<bool> m_vecNewOut;

private:
    // A part of the two lists: old [llOld0, llOld1), new [llNew0, llNew1).
    struct SPart {
        int64_t llOld0, llOld1, llNew0, llNew1;
    };
    // A point (old, new) of a shortest edit through stPart, both lists not
    // empty there and their first and last numbers different; false when
    // the part has no number in common.
    bool m_bSplit(const SPart& stPart, int64_t& llOld, int64_t& llNew);
    void m_vAllOut(const SPart& stPart);

    // Per diagonal (old - new), the furthest old index reached from the
    // start of a part and from its end; -1: not reached.
    std::vector<int64_t> m_vecForward;
    std::vector<int64_t> m_vecReverse;
};

void CEditSearch::m_vAllOut(const SPart& stPart)
{
    for (int64_t i = stPart.llOld0; i < stPart.llOld1; ++i) {
        m_vecOldOut[static_cast<size_t>(i)] = true;
    }
    for (int64_t j = stPart.llNew0; j < stPart.llNew1; ++j) {
        m_vecNewOut[static_cast<size_t>(j)] = true;
    }
}

// The parts wait on a stack, not in a recursion, so that no input runs the
// stack out.
void CEditSearch::m_vRun()
{
    std::vector<SPart> vecParts{
        SPart{0, static_cast<int64_t>(m_vecOld.size()), 0, static_cast<int64_t>(m_vecNew.size())}};
    while (!vecParts.empty()) {
        SPart stPart = vecParts.back();
        vecParts.pop_back();
        while (stPart.llOld0 < stPart.llOld1 && stPart.llNew0 < stPart.llNew1 &&
               m_vecOld[static_cast<size_t>(stPart.llOld0)] == m_vecNew[static_cast<size_t>(stPart.llNew0)]) {
            ++stPart.llOld0;
            ++stPart.llNew0;
        }
        while (stPart.llOld0 < stPart.llOld1 && stPart.llNew0 < stPart.llNew1 &&
               m_vecOld[static_cast<size_t>(stPart.llOld1 - 1)] == m_vecNew[static_cast<size_t>(stPart.llNew1 - 1)]) {
            --stPart.llOld1;
            --stPart.llNew1;
        }
        int64_t llOld = 0;
        int64_t llNew = 0;
        if (stPart.llOld0 == stPart.llOld1 || stPart.llNew0 == stPart.llNew1 || !m_bSplit(stPart, llOld, llNew) ||
            (llOld == stPart.llOld0 && llNew == stPart.llNew0) || (llOld == stPart.llOld1 && llNew == stPart.llNew1)) {
            m_vAllOut(stPart);  // one side empty, nothing in common, or (never met) no progress
            continue;
        }
        vecParts.push_back(SPart{llOld, stPart.llOld1, llNew, stPart.llNew1});
        vecParts.push_back(SPart{stPart.llOld0, llOld, stPart.llNew0, llNew});
    }
}

// Edits d = 0, 1, ... from both ends at once, on the diagonals k = x - y
// (x counts old lines, y new ones; from the end both count backwards). A
// diagonal whose furthest point runs past an edge is not searched again.
// The two searches meet on a diagonal after about half of a shortest
// edit: the meeting point splits it. Past the cost limit the furthest
// point from the start splits the part instead.
bool CEditSearch::m_bSplit(const SPart& stPart, int64_t& llOld, int64_t& llNew)
{
    const uint32_t* puOld = m_vecOld.data() + stPart.llOld0;
    const uint32_t* puNew = m_vecNew.data() + stPart.llNew0;
    const int64_t n = stPart.llOld1 - stPart.llOld0;
    const int64_t m = stPart.llNew1 - stPart.llNew0;
    const int64_t llMaxD = (n + m + 1) / 2;
    const int64_t llOffset = llMaxD + 1;
    const int64_t llSize = 2 * llMaxD + 3;
    m_vecForward.assign(static_cast<size_t>(llSize), -1);
    m_vecReverse.assign(static_cast<size_t>(llSize), -1);
    int64_t* plForward = m_vecForward.data() + llOffset;
    int64_t* plReverse = m_vecReverse.data() + llOffset;
    plForward[1] = 0;  // so that d = 0 starts at x = 0 on diagonal 0
    plReverse[1] = 0;
    const int64_t llDelta = n - m;
    const bool bOdd = llDelta % 2 != 0;  // a shortest edit is odd: the searches meet going forward
    int64_t llForwardLow = 0, llForwardHigh = 0, llReverseLow = 0, llReverseHigh = 0;  // diagonals cut off
    int64_t llBestSum = -1, llBestX = 0;
    for (int64_t d = 0; d < llMaxD; ++d) {
        if (d > m_llCostLimit && llBestSum > 0) {
            llOld = stPart.llOld0 + llBestX;
            llNew = stPart.llNew0 + (llBestSum - llBestX);
            return true;
        }
        for (int64_t k = -d + llForwardLow; k <= d - llForwardHigh; k += 2) {
            int64_t x = (k == -d || (k != d && plForward[k - 1] < plForward[k + 1])) ? plForward[k + 1]
                                                                                       : plForward[k - 1] + 1;
            int64_t y = x - k;
            while (x < n && y < m && puOld[x] == puNew[y]) {
                ++x;
                ++y;
            }
            plForward[k] = x;
            if (x > n) {
                llForwardHigh += 2;
            } else if (y > m) {
                llForwardLow += 2;
            } else {
                if (x + y > llBestSum) {
                    llBestSum = x + y;
                    llBestX = x;
                }
                const int64_t kReverse = llDelta - k;
                if (bOdd && kReverse >= -llOffset && kReverse < llSize - llOffset && plReverse[kReverse] != -1 &&
                    x >= n - plReverse[kReverse]) {
                    llOld = stPart.llOld0 + x;
                    llNew = stPart.llNew0 + y;
                    return true;
                }
            }
        }
        for (int64_t k = -d + llReverseLow; k <= d - llReverseHigh; k += 2) {
            int64_t x = (k == -d || (k != d && plReverse[k - 1] < plReverse[k + 1])) ? plReverse[k + 1]
                                                                                       : plReverse[k - 1] + 1;
            int64_t y = x - k;
            while (x < n && y < m && puOld[n - 1 - x] == puNew[m - 1 - y]) {
                ++x;
                ++y;
            }
            plReverse[k] = x;
            if (x > n) {
                llReverseHigh += 2;
            } else if (y > m) {
                llReverseLow += 2;
            } else {
                const int64_t kForward = llDelta - k;
                if (!bOdd && kForward >= -llOffset && kForward < llSize - llOffset) {
                    const int64_t xForward = plForward[kForward];
                    const int64_t yForward = xForward - kForward;
                    if (xForward != -1 && xForward <= n && yForward >= 0 && yForward <= m && xForward >= n - x) {
                        llOld = stPart.llOld0 + xForward;
                        llNew = stPart.llNew0 + yForward;
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

// Every line as a number, equal lines as equal numbers. A line that the
// other list does not hold is never kept: it is marked at once and left
// out of the search (which cannot keep it anyway), so that lists that
// differ everywhere cost no search at all.
struct SNumbered {
    Numbers vecNumbers;         // of the lines taken into the search
    std::vector<size_t> vecAt;  // their places in the list
    std::vector<bool> vecOut;   // per line of the list: changed
};

void vNumberLines(const std::vector<std::string>& vecOld, const std::vector<std::string>& vecNew, SNumbered& stOld,
                  SNumbered& stNew)
{
    std::unordered_map<std::string_view, uint32_t> mapNumbers;
    std::vector<uint8_t> vecSides;  // per number: bit 1 old, bit 2 new
    auto fnNumber = [&](const std::string& strLine, uint8_t ucSide) {
        auto prInsert = mapNumbers.emplace(strLine, static_cast<uint32_t>(mapNumbers.size()));
        if (prInsert.second) {
            vecSides.push_back(0);
        }
        vecSides[prInsert.first->second] |= ucSide;
        return prInsert.first->second;
    };
    Numbers vecOldAll, vecNewAll;
    for (const std::string& strLine : vecOld) {
        vecOldAll.push_back(fnNumber(strLine, 1));
    }
    for (const std::string& strLine : vecNew) {
        vecNewAll.push_back(fnNumber(strLine, 2));
    }
    auto fnTake = [&](const Numbers& vecAll, SNumbered& stOut) {
        stOut.vecOut.assign(vecAll.size(), false);
        for (size_t i = 0; i < vecAll.size(); ++i) {
            if (vecSides[vecAll[i]] == 3) {
                stOut.vecNumbers.push_back(vecAll[i]);
                stOut.vecAt.push_back(i);
            } else {
                stOut.vecOut[i] = true;
            }
        }
    };
    fnTake(vecOldAll, stOld);
    fnTake(vecNewAll, stNew);
}

}  // namespace

std::vector<SLineEdit> vecLineEdits(const std::vector<std::string>& vecOld, const std::vector<std::string>& vecNew,
                                    size_t uCostLimit)
{
    SNumbered stOld, stNew;
    vNumberLines(vecOld, vecNew, stOld, stNew);
    {
        CEditSearch oSearch(stOld.vecNumbers, stNew.vecNumbers, uCostLimit);
        oSearch.m_vRun();
        for (size_t i = 0; i < stOld.vecAt.size(); ++i) {
            stOld.vecOut[stOld.vecAt[i]] = oSearch.m_vecOldOut[i];
        }
        for (size_t j = 0; j < stNew.vecAt.size(); ++j) {
            stNew.vecOut[stNew.vecAt[j]] = oSearch.m_vecNewOut[j];
        }
    }
    std::vector<SLineEdit> vecEdits;
    size_t i = 0, j = 0;
    while (i < vecOld.size() || j < vecNew.size()) {
        if (i < vecOld.size() && stOld.vecOut[i]) {
            vecEdits.push_back({'-', &vecOld[i++]});
        } else if (j < vecNew.size() && stNew.vecOut[j]) {
            vecEdits.push_back({'+', &vecNew[j++]});
        } else {
            vecEdits.push_back({' ', &vecOld[i]});
            ++i;
            ++j;
        }
    }
    return vecEdits;
}

}  // namespace alarmctl
}  // namespace velmora
