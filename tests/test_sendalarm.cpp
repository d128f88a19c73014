// The host SMS sender script: one "AT+ALARMSMS <phone> <message>" argument
// becomes one complete file in the outgoing spool, text exactly as given.
#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

// Each test gets a fresh TempDir. The spool is its "outgoing" directory, created 0700 in the
// constructor without checking the result.
class SendAlarmTest : public testing::Test {
protected:
    SendAlarmTest() { mkdir(sSpool().c_str(), 0700); }

    std::string sSpool() const { return m_oDir.sFile("outgoing"); }

    // Runs the script with the given arguments; returns its exit status.
    int iSend(const std::vector<std::string>& vecArgs, const std::string& strSpool = std::string(),
              std::vector<std::string> vecEnv = {})
    {
        // The script path comes first, then each caller argument as a separate argv entry, so a
        // whole "AT+ALARMSMS ..." string reaches the script as one argument.
        std::vector<std::string> vecArgv{amtest::sSourcePath("scripts/sendalarm.sh")};
        vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
        // vecEnv is taken by value, so appending here leaves the caller's list as it was. An empty
        // strSpool selects the fixture's spool.
        vecEnv.push_back("SMS_SPOOL_DIR=" + (strSpool.empty() ? sSpool() : strSpool));
        int iStatus = amtest::iRunProgram(vecArgv, vecEnv, m_oDir.sFile("out"), m_oDir.sFile("err"));
        // Returns -1 when the run could not be made or the script died by a signal, which no
        // expected status (0, 1 or 2) matches.
        return (iStatus >= 0 && WIFEXITED(iStatus)) ? WEXITSTATUS(iStatus) : -1;
    }

    std::vector<std::string> vecSpoolFiles() const { return vecEntries(sSpool()); }

    // Lists every name except "." and "..", hidden ".alarm.*" names included, in readdir order. A
    // missing or unreadable directory gives an empty list.
    static std::vector<std::string> vecEntries(const std::string& strDir)
    {
        std::vector<std::string> vecNames;
        DIR* pDir = opendir(strDir.c_str());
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

    // Uses unlink only, which removes files and symbolic links but not subdirectories.
    void vEmptySpool()
    {
        for (const std::string& strName : vecSpoolFiles()) {
            unlink((sSpool() + "/" + strName).c_str());
        }
    }

    std::string sErr() const { return amtest::sReadFile(m_oDir.sFile("err")); }

    // Puts a shell script named strName, standing in for a system command,
    // into a private directory; returns the PATH entry that finds it first.
    std::string sStandIn(const std::string& strName, const std::string& strBody) const
    {
        const std::string strBin = m_oDir.sFile("bin");
        mkdir(strBin.c_str(), 0700);
        amtest::vWriteFile(strBin + "/" + strName, "#!/bin/sh\n" + strBody, 0755);
        const char* pcPath = getenv("PATH");
        return "PATH=" + strBin + ":" + (pcPath ? pcPath : "/usr/bin:/bin");
    }

    // Members are built before the constructor body runs, so sSpool() can use m_oDir there.
    amtest::TempDir m_oDir;
};

TEST_F(SendAlarmTest, QueuesExactlyTheTextAndRunsNothing)
{
    // Any message that ran its embedded command substitution would create this file, and its
    // absence is checked after all cases.
    const std::string strMarker = m_oDir.sFile("ran");
    // The To: line carries an international number without its "+".
    struct Case {
        // The To: line must drop only a leading "+": "+*100#" becomes "*100#", while "1+2" keeps
        // its plus.
        std::string strPhone;
        std::string strTo;
        std::string strMessage;
    } aCases[] = {
        {"+4917012345678", "4917012345678", "Level 517 at 2026/12/04 08:05:09"},
        {"100", "100", "say \"hi\" and 'bye'"},
        {"20", "20", "cost $HOME $(touch " + strMarker + ") ${PATH}"},
        {"*100#", "*100#", "`touch " + strMarker + "`; touch " + strMarker + " && echo x | cat"},
        {"+*100#", "*100#", "plus before a service code"},
        {"1+2", "1+2", "a plus inside stays"},
        {"abc-DEF", "abc-DEF", "line one\nline two\n"},
        {"0049", "0049", "  leading and trailing blanks  "},
        {"1", "1", ""},
        {"2", "2", "\n"},
        {"3", "3", "back\\slash \\n %s %d %% -n -e *"},
        {"4", "4", "-n"},
        {"5", "5", "tab\there\r\nand more  "},
    };
    for (const Case& c : aCases) {
        vEmptySpool();
        // Phone and message are separated by one space inside a single argument, so the message
        // may hold spaces, quotes, newlines and shell syntax. An empty message ("1") is still
        // accepted.
        ASSERT_EQ(iSend({"AT+ALARMSMS " + c.strPhone + " " + c.strMessage}), 0) << c.strMessage << sErr();
        std::vector<std::string> vecFiles = vecSpoolFiles();
        ASSERT_EQ(vecFiles.size(), 1u) << c.strMessage;
        // rfind with position 0 tests that the name starts with "alarm_".
        EXPECT_EQ(vecFiles[0].rfind("alarm_", 0), 0u) << vecFiles[0];
        // The file is exactly "To: <number>", a blank line, then the message byte for byte, with
        // no newline added after it.
        EXPECT_EQ(amtest::sReadFile(sSpool() + "/" + vecFiles[0]), "To: " + c.strTo + "\n\n" + c.strMessage);
        EXPECT_EQ(sErr(), "");
    }
    struct stat stInfo;
    EXPECT_NE(stat(strMarker.c_str(), &stInfo), 0) << "the message ran a command";
}

TEST_F(SendAlarmTest, BadArgumentsRefusedNothingQueued)
{
    // Every case must exit 2 with a "sendalarm.sh: " line and queue nothing. The cases are: no
    // argument, two arguments, a missing phone or message (unlike "1 " with an empty message,
    // "100" has no separating space), a wrong-case command, a leading blank, an empty or lone-plus
    // phone, and phones holding path, shell, control or non-ASCII bytes.
    const std::vector<std::vector<std::string>> vecCases = {
        {},
        {"AT+ALARMSMS 100 two", "arguments"},
        {"AT+ALARMSMS"},
        {"AT+ALARMSMS "},
        {"AT+ALARMSMS 100"},
        {"at+alarmsms 100 text"},
        {" AT+ALARMSMS 100 text"},
        {"AT+ALARMSMS  text after an empty phone number"},
        {"AT+ALARMSMS + text after a lone plus"},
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
    // Status 1 is used here, distinct from the 2 for bad arguments, and the script must not create
    // the missing directory.
    EXPECT_EQ(iSend({"AT+ALARMSMS 100 text"}, m_oDir.sFile("absent")), 1);
    EXPECT_NE(sErr().find("does not exist"), std::string::npos) << sErr();
    struct stat stInfo;
    EXPECT_NE(stat(m_oDir.sFile("absent").c_str(), &stInfo), 0);
}

// Commands the sender relies on failing: without hard links (ln fails) a
// rename gives the final name; without random bytes nothing is written.
TEST_F(SendAlarmTest, FailingCommandsHandled)
{
    struct Case {
        const char* pcCommand;
        int iExit;
        // iExit is the expected status. When it is 0, strExpected is the queued file; otherwise it
        // is the whole standard error.
        std::string strExpected;  // text of the one queued file, or standard error
    } aCases[] = {
        {"ln", 0, "To: 100\n\nmessage"},
        {"od", 1, "sendalarm.sh: cannot read random bytes (od -An -N8 -tx1 /dev/urandom)\n"},
    };
    for (const Case& c : aCases) {
        vEmptySpool();
        const std::string strPath = sStandIn(c.pcCommand, "exit 1\n");
        // The phone "+100" checks that the leading plus is dropped even on the rename path.
        EXPECT_EQ(iSend({"AT+ALARMSMS +100 message"}, std::string(), {strPath}), c.iExit) << c.pcCommand << sErr();
        unlink(m_oDir.sFile("bin/" + std::string(c.pcCommand)).c_str());
        std::vector<std::string> vecFiles = vecSpoolFiles();
        if (c.iExit != 0) {
            EXPECT_EQ(sErr(), c.strExpected) << c.pcCommand;
            // Because vecSpoolFiles lists hidden names too, a size of zero also means that no
            // temporary file was left behind.
            EXPECT_EQ(vecFiles.size(), 0u) << c.pcCommand;
            continue;
        }
        EXPECT_EQ(sErr(), "") << c.pcCommand;
        ASSERT_EQ(vecFiles.size(), 1u) << c.pcCommand;
        EXPECT_EQ(vecFiles[0].rfind("alarm_", 0), 0u) << vecFiles[0];
        EXPECT_EQ(amtest::sReadFile(sSpool() + "/" + vecFiles[0]), c.strExpected) << c.pcCommand;
    }
}

// Senders that run at the same time each get a file of their own.
TEST_F(SendAlarmTest, ConcurrentSendsGetDistinctFiles)
{
    // Each sender gets a numbered message, so every queued file can be matched to exactly one
    // child.
    const int kSends = 16;
    std::vector<std::unique_ptr<amtest::ChildProcess>> vecChildren;
    for (int i = 0; i < kSends; ++i) {
        vecChildren.push_back(std::make_unique<amtest::ChildProcess>());
        // Children start without waiting for one another. Standard output is discarded, and
        // standard error goes to a file per child.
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
        // Any name without the "alarm_" prefix, such as a leftover temporary, is reported with its
        // name.
        EXPECT_EQ(strName.rfind("alarm_", 0), 0u) << "left behind: " << strName;
        setTexts.insert(amtest::sReadFile(sSpool() + "/" + strName));
    }
    // Sixteen files, with each numbered text present, means that no sender overwrote another's
    // file or lost its own.
    EXPECT_EQ(vecFiles.size(), static_cast<size_t>(kSends));
    for (int i = 0; i < kSends; ++i) {
        EXPECT_EQ(setTexts.count("To: 100\n\nmessage " + std::to_string(i)), 1u) << i;
    }
}

// What another user who can write the spool directory (or its parent) does
// to a root sender. A racer runs in a thread of its own while the sender
// runs again and again; it counts the times it changed something.
enum ERacer {
    // Starts no racing thread; it is used where links are planted before the run.
    ENoRacer,
    ESwapTemporary,  // each hidden temporary file becomes a symlink to the victim
    EFlipSpoolPath,  // the spool path becomes a symlink to another directory and back
};

// Replaces every temporary file it sees in strSpool (a regular file named
// .alarm.*) by a symbolic link to strTarget, in one rename.
int iSwapTemporaries(const std::string& strSpool, const std::string& strTarget, const std::atomic<bool>& bStop)
{
    // The link is made under a side name and then renamed over the temporary, so the temporary's
    // name never disappears, even for an instant.
    const std::string strLink = strSpool + "/.racer";
    int iSwaps = 0;
    while (!bStop) {
        DIR* pDir = opendir(strSpool.c_str());
        while (pDir != nullptr && !bStop) {
            struct dirent* pEntry = readdir(pDir);
            if (pEntry == nullptr) {
                break;
            }
            const std::string strPath = strSpool + "/" + pEntry->d_name;
            struct stat stInfo;
            // Only regular files named ".alarm.*" are taken. lstat keeps a temporary that has
            // already become a link from being swapped and counted again.
            if (std::string(pEntry->d_name).rfind(".alarm.", 0) != 0 || lstat(strPath.c_str(), &stInfo) != 0 ||
                !S_ISREG(stInfo.st_mode)) {
                continue;
            }
            // A link left by a failed rename is removed first, because symlink fails when the name
            // exists.
            unlink(strLink.c_str());
            // A swap counts only when rename succeeds, which fails once the sender has already
            // moved or removed the temporary.
            if (symlink(strTarget.c_str(), strLink.c_str()) == 0 && rename(strLink.c_str(), strPath.c_str()) == 0) {
                ++iSwaps;
            }
        }
        if (pDir != nullptr) {
            closedir(pDir);
        }
        sched_yield();
    }
    // Only the side link is removed. Swapped temporaries stay in the spool.
    unlink(strLink.c_str());
    return iSwaps;
}

// Turns the spool path into a symbolic link to strElsewhere and back, each
// state held for a random 0-20 microseconds, short enough to land between
// two checks of a sender; the real directory is back in place when it
// returns.
int iFlipSpoolPath(const std::string& strSpool, const std::string& strElsewhere, const std::atomic<bool>& bStop)
{
    // strAway holds the real directory while the link stands at the spool path.
    const std::string strAway = strSpool + ".away";
    const std::string strLink = strSpool + ".link";
    // One link is made once and then moved between its side name and the spool path.
    if (symlink(strElsewhere.c_str(), strLink.c_str()) != 0) {
        return 0;
    }
    // A fixed seed gives the same sleep sequence on every run, and rand_r keeps that state local
    // to the thread.
    unsigned uSeed = 1;
    int iFlips = 0;
    while (!bStop) {
        // One cycle: real directory out, link in, link out, real directory back. Between the first
        // two steps the spool path does not exist at all, so a sender may also fail there.
        const std::pair<const std::string*, const std::string*> aSteps[] = {
            {&strSpool, &strAway}, {&strLink, &strSpool}, {&strSpool, &strLink}, {&strAway, &strSpool}};
        for (const auto& oStep : aSteps) {
            if (rename(oStep.first->c_str(), oStep.second->c_str()) != 0) {
                // Stops mid-cycle on the first failed rename. The caller then sees -1 and its hit
                // count check fails.
                return -1;
            }
            usleep(static_cast<useconds_t>(rand_r(&uSeed) % 20));
        }
        // Counts only completed cycles, each of which ends with the real directory in place.
        ++iFlips;
    }
    unlink(strLink.c_str());
    return iFlips;
}

// Nothing outside the spool changes, whatever another user does in it: the
// victim file stands in for a root-owned file, the directory "elsewhere"
// for a root-owned directory. Planted names come from a stand-in od that
// hands out 0000000000000000, 0000000000000001, ... as the random part.
TEST_F(SendAlarmTest, AttacksNeverReachOutsideTheSpool)
{
    // The victim is a regular file and "elsewhere" an empty directory. Any change to either after
    // the runs means a sender wrote through a link.
    const std::string strVictim = m_oDir.sFile("victim");
    const std::string strElsewhere = m_oDir.sFile("elsewhere");
    const std::string strCount = m_oDir.sFile("od-count");
    ASSERT_EQ(mkdir(strElsewhere.c_str(), 0700), 0);
    const std::string strFakeOdPath = sStandIn(
        "od", "n=$(cat '" + strCount + "' 2>/dev/null || echo 0)\necho $((n + 1)) >|'" + strCount +
                  "'\nprintf '%016x\\n' \"$n\"\n");
    auto sName = [](int i) {
        char acName[32];
        snprintf(acName, sizeof acName, ".alarm.%016x", i);
        return std::string(acName);
    };

    struct Attack {
        const char* pcName;
        ERacer eRacer;
        int iPlanted;  // names of the first tries already taken by symbolic links
        int iRuns;
        // Every exit status seen across the runs must be in this set.
        std::set<int> setExits;
    } aAttacks[] = {
        {"temporary file swapped for a symlink", ESwapTemporary, 0, 40, {0}},
        {"spool path flipped to a symlink", EFlipSpoolPath, 0, 100, {0, 1}},
        {"symlinks planted at the first names", ENoRacer, 3, 1, {0}},
        {"symlinks planted at every name tried", ENoRacer, 10, 1, {1}},
    };
    for (const Attack& a : aAttacks) {
        // The spool, "elsewhere" and the victim are reset for each attack, with the victim
        // rewritten at mode 0640.
        vEmptySpool();
        for (const std::string& strName : vecEntries(strElsewhere)) {
            unlink((strElsewhere + "/" + strName).c_str());
        }
        unlink(strVictim.c_str());
        amtest::vWriteFile(strVictim, "owned by root\n", 0640);
        std::vector<std::string> vecEnv;
        if (a.iPlanted > 0) {
            vecEnv.push_back(strFakeOdPath);
            unlink(strCount.c_str());
            for (int i = 0; i < a.iPlanted; ++i) {
                // Even links point at the victim. Odd links point at a name in "elsewhere" that
                // does not exist, so following one would create a file there.
                const std::string strTarget = (i % 2 == 0) ? strVictim : strElsewhere + "/planted";
                ASSERT_EQ(symlink(strTarget.c_str(), (sSpool() + "/" + sName(i)).c_str()), 0);
            }
        }
        std::atomic<bool> bStop{false};
        int iHits = 0;
        // iHits is written only by the thread and read only after the join.
        std::thread oRacer([&] {
            if (a.eRacer == ESwapTemporary) {
                iHits = iSwapTemporaries(sSpool(), strVictim, bStop);
            } else if (a.eRacer == EFlipSpoolPath) {
                iHits = iFlipSpoolPath(sSpool(), strElsewhere, bStop);
            }
        });
        std::set<int> setSeen;
        for (int iRun = 0; iRun < a.iRuns; ++iRun) {
            setSeen.insert(iSend({"AT+ALARMSMS 100 run " + std::to_string(iRun)}, std::string(), vecEnv));
        }
        // The racer is stopped and joined before any check, so nothing changes while the results
        // are read.
        bStop = true;
        oRacer.join();

        for (int iExit : setSeen) {
            EXPECT_EQ(a.setExits.count(iExit), 1u) << a.pcName << ": exit " << iExit << " " << sErr();
        }
        // Content, file type and mode must all be unchanged. lstat catches the victim being
        // replaced by a link, and the mode catches a chmod through one.
        EXPECT_EQ(amtest::sReadFile(strVictim), "owned by root\n") << a.pcName;
        struct stat stVictim;
        ASSERT_EQ(lstat(strVictim.c_str(), &stVictim), 0);
        EXPECT_TRUE(S_ISREG(stVictim.st_mode)) << a.pcName;
        EXPECT_EQ(stVictim.st_mode & 07777, 0640u) << a.pcName;
        EXPECT_EQ(vecEntries(strElsewhere), std::vector<std::string>{}) << a.pcName;
        if (a.eRacer != ENoRacer) {
            // A racer that never acted would make the attack prove nothing, so at least one hit is
            // required.
            EXPECT_GT(iHits, 0) << a.pcName << ": the racer never got in";
        }
        if (a.eRacer == EFlipSpoolPath) {
            // The flipping racer must have made at least one run fail with status 1.
            EXPECT_EQ(setSeen.count(1), 1u) << a.pcName << ": no run saw the path change";
        }
        for (int i = 0; i < a.iPlanted; ++i) {
            char acTarget[4096];
            // readlink succeeds only on a symbolic link, so a positive length shows the planted
            // link is still there and was not replaced.
            ssize_t iLen = readlink((sSpool() + "/" + sName(i)).c_str(), acTarget, sizeof acTarget);
            EXPECT_GT(iLen, 0) << a.pcName << ": planted " << sName(i) << " is gone";
        }
        if (a.iPlanted > 0) {
            std::vector<std::string> vecQueued;
            for (const std::string& strName : vecSpoolFiles()) {
                if (strName.rfind("alarm_", 0) == 0) {
                    vecQueued.push_back(strName);
                }
            }
            // The spool may hold only the planted links and final files, with no temporary left
            // behind.
            EXPECT_EQ(vecSpoolFiles().size(), static_cast<size_t>(a.iPlanted) + vecQueued.size()) << a.pcName;
            // With three planted names the single run succeeds past them and queues "run 0". With
            // ten planted names it must give up and queue nothing.
            if (setSeen == std::set<int>{0}) {
                ASSERT_EQ(vecQueued.size(), 1u) << a.pcName;
                EXPECT_EQ(amtest::sReadFile(sSpool() + "/" + vecQueued[0]), "To: 100\n\nrun 0") << a.pcName;
            } else {
                EXPECT_EQ(vecQueued.size(), 0u) << a.pcName;
                EXPECT_NE(sErr().find("cannot create a new file"), std::string::npos) << sErr();
            }
        }
    }
}

// The spool directory is refused (status 1, one line on standard error,
// nothing written) when another user could swap its files.
TEST_F(SendAlarmTest, UnsafeSpoolDirectoriesRefused)
{
    struct stat stSpool;
    ASSERT_EQ(stat(sSpool().c_str(), &stSpool), 0);
    // Gives the fixture spool's group by name when the system knows it, otherwise by number. The
    // cases expect each new directory to carry this group.
    const std::string strGid = std::to_string(stSpool.st_gid);
    const struct group* poGroup = getgrgid(stSpool.st_gid);
    const std::string strGroup = poGroup != nullptr ? poGroup->gr_name : strGid;
    enum EPath { EDirectory, ESymlink, ESymlinkSlash };
    struct Case {
        const char* pcName;
        mode_t uMode;
        EPath ePath;
        uid_t uOwner;  // 0: left as created
        std::string strGroupEnv;
        int iExit;
        std::string strErr;
        std::string strAcl = std::string();  // setfacl -m entry
    } aCases[] = {
        {"private", 0700, EDirectory, 0, "", 0, ""},
        {"readable by all", 0755, EDirectory, 0, "", 0, ""},
        {"symlink to a good directory", 0700, ESymlink, 0, "", 1, "is a symbolic link"},
        {"symlink with a trailing slash", 0700, ESymlinkSlash, 0, "", 1, "is a symbolic link"},
        {"world-writable", 0777, EDirectory, 0, "", 1, "writable by others without the sticky bit"},
        {"world-writable, group named", 0777, EDirectory, 0, strGroup, 1, "writable by others without the sticky"},
        {"world-writable with sticky bit", 01777, EDirectory, 0, "", 0, ""},
        {"group-writable", 0770, EDirectory, 0, "", 1, "writable by group " + strGroup + " (not SMS"},
        {"group-writable, other group named", 0770, EDirectory, 0, "smsd-not-this", 1, "(not SMS_SPOOL_GROUP)"},
        {"group-writable, group named", 0770, EDirectory, 0, strGroup, 0, ""},
        {"group-writable, group number", 0770, EDirectory, 0, strGid, 0, ""},
        {"group-writable with sticky bit", 01770, EDirectory, 0, "", 0, ""},
        {"owned by another user", 0700, EDirectory, 4242, "", 1, "owned by user 4242, neither the caller nor root"},
        {"access control list lets a user read", 0700, EDirectory, 0, "", 0, "", "u:4242:rx"},
        {"access control list lets a user write", 0700, EDirectory, 0, strGroup, 1, "access control", "u:4242:rwx"},
    };
    // Numbers a fresh directory for each case, so one case's mode or ACL cannot affect the next.
    int iDir = 0;
    for (const Case& c : aCases) {
        const std::string strDir = m_oDir.sFile("spool" + std::to_string(++iDir));
        ASSERT_EQ(mkdir(strDir.c_str(), 0700), 0);
        // chmod after mkdir sets the full mode, sticky bit included, which the mode given to mkdir
        // could lose to the umask.
        ASSERT_EQ(chmod(strDir.c_str(), c.uMode), 0);
        // Changing the owner needs root, so that case is skipped, with a line in gtest style, when
        // chown fails.
        if (c.uOwner != 0 && chown(strDir.c_str(), c.uOwner, static_cast<gid_t>(-1)) != 0) {
            std::cout << "[ SKIPPED  ] " << c.pcName << ": chown needs root\n";
            continue;
        }
        // The entry and the directory reach setfacl as $0 and $1, so neither is parsed as shell
        // text.
        const std::vector<std::string> vecSetfacl{"/bin/sh", "-c", "setfacl -m \"$0\" \"$1\"", c.strAcl, strDir};
        // A non-zero status, for example where the file system has no ACLs, skips the case instead
        // of failing it.
        if (!c.strAcl.empty() && amtest::iRunProgram(vecSetfacl, {}, "/dev/null", m_oDir.sFile("err")) != 0) {
            std::cout << "[ SKIPPED  ] " << c.pcName << ": setfacl failed: " << sErr() << "\n";
            continue;
        }
        std::string strPath = strDir;
        std::string strNamed = strDir;  // the path as the error line names it
        // Link cases pass the link path, with or without a trailing slash. The error line must
        // name the link without the slash.
        if (c.ePath != EDirectory) {
            strPath = strDir + ".link";
            ASSERT_EQ(symlink(strDir.c_str(), strPath.c_str()), 0);
            strNamed = strPath;
            strPath += (c.ePath == ESymlinkSlash) ? "/" : "";
        }
        std::vector<std::string> vecEnv;
        if (!c.strGroupEnv.empty()) {
            vecEnv.push_back("SMS_SPOOL_GROUP=" + c.strGroupEnv);
        }
        EXPECT_EQ(iSend({"AT+ALARMSMS 100 text"}, strPath, vecEnv), c.iExit) << c.pcName << ": " << sErr();
        // The real directory is counted, so a run through a link that still wrote a file is
        // caught.
        EXPECT_EQ(vecEntries(strDir).size(), c.iExit == 0 ? 1u : 0u) << c.pcName;
        if (c.iExit == 0) {
            EXPECT_EQ(sErr(), "") << c.pcName;
        } else {
            // A refusal is exactly one line, starting with the spool path and containing the
            // case's reason.
            EXPECT_EQ(amtest::vecLines(sErr()).size(), 1u) << c.pcName << ": " << sErr();
            EXPECT_NE(sErr().find("sendalarm.sh: spool directory " + strNamed), std::string::npos) << sErr();
            EXPECT_NE(sErr().find(c.strErr), std::string::npos) << c.pcName << ": " << sErr();
        }
    }
}

}  // namespace
