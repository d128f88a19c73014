// Files read with a trust check (platform/trusted_file.h): what is judged is
// what was opened. A symbolic link is refused even when it points at a good
// file; a FIFO, a directory, a file others may read or another user's file
// are refused without blocking and without a byte read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "trusted_file.h"

namespace {

using velmora::trusted_file::bReadTrusted;
using velmora::trusted_file::strTrustProblem;

const size_t kCap = 64;

// Every kind of file a trusted reader meets, under names of their own: a
// good owner-only file and the rest beside it.
class TrustedFiles : public testing::Test {
protected:
    void SetUp() override
    {
        amtest::vWriteFile(sPath("good"), "s3cret\nsecond line\n", 0600);
        amtest::vWriteFile(sPath("open"), "s3cret\n", 0640);
        amtest::vWriteFile(sPath("empty"), "", 0600);
        amtest::vWriteFile(sPath("full"), std::string(kCap, 'x'), 0600);
        amtest::vWriteFile(sPath("over"), std::string(kCap + 1, 'x'), 0600);
        amtest::vWriteFile(sPath("other"), "s3cret\n", 0600);
        ASSERT_EQ(symlink(sPath("good").c_str(), sPath("link").c_str()), 0);
        ASSERT_EQ(symlink(sPath("none").c_str(), sPath("dangling").c_str()), 0);
        ASSERT_EQ(mkfifo(sPath("fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkdir(sPath("dir").c_str(), 0700), 0);
        // Root gives a file away; anyone else judges one of theirs for another uid.
        if (geteuid() == 0) {
            ASSERT_EQ(chown(sPath("other").c_str(), 65534, 65534), 0);
        }
    }
    std::string sPath(const std::string& strName) const { return m_oDir.sFile(strName); }
    uid_t uidOtherJudge() const { return geteuid() == 0 ? 0 : geteuid() + 1; }
    std::string sOtherOwner() const { return std::to_string(geteuid() == 0 ? 65534 : geteuid()); }

    amtest::TempDir m_oDir;
};

TEST_F(TrustedFiles, OnlyAnOwnerOnlyRegularFileOfTheUserIsRead)
{
    const std::string strLink = ": is a symbolic link (not followed: name the file itself)";
    const struct {
        const char* pcName;
        bool bOtherJudge;     // judged for another user than the file's owner
        std::string strText;  // what is read when it is taken ("" when refused)
        std::string strWhy;   // the reason after "PATH" when it is refused
    } astCases[] = {
        {"good", false, "s3cret\nsecond line\n", ""},
        {"empty", false, "", ""},
        {"full", false, std::string(kCap, 'x'), ""},
        {"link", false, "", strLink},
        {"dangling", false, "", strLink},
        {"fifo", false, "", ": not a regular file"},
        {"dir", false, "", ": not a regular file"},
        {"none", false, "", ": No such file or directory"},
        {"open", false, "", ": readable or writable by group or others (chmod 600 it)"},
        {"other", true, "",
         ": owned by uid " + sOtherOwner() + ", not by uid " + std::to_string(uidOtherJudge()) +
             ", the user that reads it"},
        {"over", false, "", ": larger than 64 bytes"},
    };
    for (const auto& stCase : astCases) {
        SCOPED_TRACE(stCase.pcName);
        const std::string strPath = sPath(stCase.pcName);
        const uid_t uidJudge = stCase.bOtherJudge ? uidOtherJudge() : geteuid();
        std::string strText = "left over";
        std::string strWhy;
        EXPECT_EQ(bReadTrusted(strPath, uidJudge, kCap, strText, strWhy), stCase.strWhy.empty()) << strWhy;
        EXPECT_EQ(strWhy, stCase.strWhy.empty() ? "" : strPath + stCase.strWhy);
        EXPECT_EQ(strText, stCase.strText);
        // The check alone gives the same verdict, except for the size,
        // which only a read sees.
        const bool bSizeOnly = std::string(stCase.pcName) == "over";
        EXPECT_EQ(strTrustProblem(strPath, uidJudge), bSizeOnly ? "" : strWhy);
    }
}

}  // namespace
