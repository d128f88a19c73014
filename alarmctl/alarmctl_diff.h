// The edits that turn one list of lines into another, for the unified diff
// of alarmctl replay --expect. Memory grows with the number of lines, never
// with the product of the two lists' lengths: Myers' O(ND) difference
// algorithm with its linear-space refinement (each part split at the middle
// of a shortest edit, found from both ends at once).
#ifndef VELMORA_ALARMCTL_DIFF_H
#define VELMORA_ALARMCTL_DIFF_H

#include <cstddef>
#include <string>
#include <vector>

namespace velmora {
namespace alarmctl {

struct SLineEdit {
    char cOp;  // ' ' kept, '-' only in the old lines, '+' only in the new ones
    const std::string* pstrLine;  // into the lists given
};

// How far the search for a shortest edit goes in one part before it settles
// for a short one: a part whose shortest edit is longer than twice this
// gets a correct but maybe longer one, so that time stays near linear.
const size_t kDiffCostLimit = 4096;

// The edits from vecOld to vecNew in order, the old lines of a run of
// changes before its new ones. A shortest edit unless some part costs more
// than uCostLimit (see kDiffCostLimit); the lists must outlive the result.
std::vector<SLineEdit> vecLineEdits(const std::vector<std::string>& vecOld, const std::vector<std::string>& vecNew,
                                    size_t uCostLimit = kDiffCostLimit);

}  // namespace alarmctl
}  // namespace velmora

#endif
