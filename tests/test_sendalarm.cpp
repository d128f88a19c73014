// The host SMS sender script: one "AT+ALARMSMS <phone> <message>" argument
// becomes one complete file in the outgoing spool, text exactly as given.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

class SendAlarmTest : public testing::Test {
protected:
    SendAlarmTest() { mkdir(sSpool().c_str(), 0700); }

    std::string sSpool() const { return m_oDir.sFile("outgoing"); }

    // Runs the script with the given arguments; returns its exit status.
    int iSend(const std::vector<std::string>& vecArgs, const std::string& strSpool = std::string())
    {
        std::vector<std::string> vecArgv{amtest::sSourcePath("scripts/sendalarm.sh")};
        vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
        int iStatus = amtest::iRunProgram(vecArgv, {"SMS_SPOOL_DIR=" + (strSpool.empty() ? sSpool() : strSpool)},
                                          m_oDir.sFile("out"), m_oDir.sFile("err"));
        return (iStatus >= 0 && WIFEXITED(iStatus)) ? WEXITSTATUS(iStatus) : -1;
    }

    std::vector<std::string> vecSpoolFiles() const
    {
        std::vector<std::string> vecNames;
        DIR* pDir = opendir(sSpool().c_str());
        if (pDir == nullptr) {
            return vecNames;
        }
        while (struct dirent* pEntry = readdir(pDir)) {
            std::string strName(pEntry->d_name);
            if (strName != "." && strName != "..") {
                vecNames.push_back(strName);
            }
        }
        closedir(pDir);
        return vecNames;
    }

    void vEmptySpool()
    {
        for (const std::string& strName : vecSpoolFiles()) {
            unlink((sSpool() + "/" + strName).c_str());
        }
    }

    std::string sErr() const { return amtest::sReadFile(m_oDir.sFile("err")); }

    amtest::TempDir m_oDir;
};

TEST_F(SendAlarmTest, QueuesExactlyTheTextAndRunsNothing)
{
    const std::string strMarker = m_oDir.sFile("ran");
    struct Case {
        std::string strPhone;
        std::string strMessage;
    } aCases[] = {
        {"+4917012345678", "Level 517 at 2026/12/04 08:05:09"},
        {"100", "say \"hi\" and 'bye'"},
        {"20", "cost $HOME $(touch " + strMarker + ") ${PATH}"},
        {"*100#", "`touch " + strMarker + "`; touch " + strMarker + " && echo x | cat"},
        {"abc-DEF", "line one\nline two\n"},
        {"0049", "  leading and trailing blanks  "},
        {"1", ""},
        {"2", "\n"},
        {"3", "back\\slash \\n %s %d %% -n -e *"},
        {"4", "-n"},
        {"5", "tab\there\r\nand more  "},
    };
    for (const Case& c : aCases) {
        vEmptySpool();
        ASSERT_EQ(iSend({"AT+ALARMSMS " + c.strPhone + " " + c.strMessage}), 0) << c.strMessage << sErr();
        std::vector<std::string> vecFiles = vecSpoolFiles();
        ASSERT_EQ(vecFiles.size(), 1u) << c.strMessage;
        EXPECT_EQ(vecFiles[0].rfind("alarm_", 0), 0u) << vecFiles[0];
        EXPECT_EQ(amtest::sReadFile(sSpool() + "/" + vecFiles[0]), "To: " + c.strPhone + "\n\n" + c.strMessage);
        EXPECT_EQ(sErr(), "");
    }
    struct stat stInfo;
    EXPECT_NE(stat(strMarker.c_str(), &stInfo), 0) << "the message ran a command";
}

TEST_F(SendAlarmTest, BadArgumentsRefusedNothingQueued)
{
    const std::vector<std::vector<std::string>> vecCases = {
        {},
        {"AT+ALARMSMS 100 two", "arguments"},
        {"AT+ALARMSMS"},
        {"AT+ALARMSMS "},
        {"AT+ALARMSMS 100"},
        {"at+alarmsms 100 text"},
        {" AT+ALARMSMS 100 text"},
        {"AT+ALARMSMS  text after an empty phone number"},
        {"AT+ALARMSMS ../../etc/x text"},
        {"AT+ALARMSMS 100;reboot text"},
        {"AT+ALARMSMS $(id) text"},
        {"AT+ALARMSMS 12`id` text"},
        {"AT+ALARMSMS 12\nSubject: x text"},
        {"AT+ALARMSMS 12\ttab text"},
        {"AT+ALARMSMS 12\xc3\xa4 text"},
        {"ATD100 text"},
    };
    for (const auto& vecArgs : vecCases) {
        std::string strCase = vecArgs.empty() ? "(none)" : vecArgs[0];
        EXPECT_EQ(iSend(vecArgs), 2) << strCase;
        EXPECT_NE(sErr().find("sendalarm.sh: "), std::string::npos) << strCase;
        EXPECT_TRUE(vecSpoolFiles().empty()) << strCase;
    }
}

TEST_F(SendAlarmTest, MissingSpoolDirectoryFails)
{
    EXPECT_EQ(iSend({"AT+ALARMSMS 100 text"}, m_oDir.sFile("absent")), 1);
    EXPECT_NE(sErr().find("does not exist"), std::string::npos) << sErr();
    struct stat stInfo;
    EXPECT_NE(stat(m_oDir.sFile("absent").c_str(), &stInfo), 0);
}

// Senders that run at the same time each get a file of their own.
TEST_F(SendAlarmTest, ConcurrentSendsGetDistinctFiles)
{
    const int kSends = 16;
    std::vector<std::unique_ptr<amtest::ChildProcess>> vecChildren;
    for (int i = 0; i < kSends; ++i) {
        vecChildren.push_back(std::make_unique<amtest::ChildProcess>());
        ASSERT_TRUE(vecChildren.back()->bStart(
            {amtest::sSourcePath("scripts/sendalarm.sh"), "AT+ALARMSMS 100 message " + std::to_string(i)},
            {"SMS_SPOOL_DIR=" + sSpool()}, "/dev/null", m_oDir.sFile("err" + std::to_string(i))));
    }
    for (auto& poChild : vecChildren) {
        int iStatus = 0;
        ASSERT_TRUE(poChild->bWait(30000, iStatus));
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    }
    std::set<std::string> setTexts;
    std::vector<std::string> vecFiles = vecSpoolFiles();
    for (const std::string& strName : vecFiles) {
        EXPECT_EQ(strName.rfind("alarm_", 0), 0u) << "left behind: " << strName;
        setTexts.insert(amtest::sReadFile(sSpool() + "/" + strName));
    }
    EXPECT_EQ(vecFiles.size(), static_cast<size_t>(kSends));
    for (int i = 0; i < kSends; ++i) {
        EXPECT_EQ(setTexts.count("To: 100\n\nmessage " + std::to_string(i)), 1u) << i;
    }
}

}  // namespace
