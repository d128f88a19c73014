/*
 * Helpers for tests that run built programs: paths into the build and source trees, a private
 * temporary directory, System V keys unique within the process, held loopback ports, file reading
 * and writing, and child processes whose output goes to files. iRunProgram wraps ChildProcess for
 * a run from start to end. The checkers built on it (promtool, Python) pass their text on standard
 * input and read the capture files back. bWaitForText polls a file through bWaitUntil and
 * sReadFile. The one shared state is the process-wide set of keys that live ShmKey objects hold.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <set>
#include <thread>

namespace amtest {

std::string sBinPath(const std::string& strName)
{
    // AM_BIN_DIR is fixed at build time; nothing checks that the named program exists.
    return std::string(AM_BIN_DIR) + "/" + strName;
}

std::string sSourcePath(const std::string& strRelative)
{
    return std::string(AM_SOURCE_DIR) + "/" + strRelative;
}

TempDir::TempDir()
{
    const char* pcBase = getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so the template falls back to /tmp.
    std::string strTemplate = std::string((pcBase && *pcBase) ? pcBase : "/tmp") + "/amtest.XXXXXX";
    // mkdtemp rewrites the six X's in place, so the template goes into a writable, NUL-terminated
    // buffer.
    std::vector<char> vecName(strTemplate.begin(), strTemplate.end());
    vecName.push_back('\0');
    if (mkdtemp(vecName.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_strPath = vecName.data();
}

TempDir::~TempDir()
{
    if (!m_strPath.empty()) {
        std::error_code oError;  // a failed removal must not throw from a destructor
        // remove_all takes the directory with everything a test left in it.
        std::filesystem::remove_all(m_strPath, oError);
    }
}

namespace {

// Keys held by live ShmKey objects: two fixtures alive at once never share
// one, even before either has a segment.
std::set<key_t>& setKeysInUse()
{
    // A function-local static, so the set exists on first use and is shared by every ShmKey in the
    // process.
    static std::set<key_t> s_setKeys;
    return s_setKeys;
}

}  // namespace

ShmKey::ShmKey() : m_iKey(0)
{
    // Worked example: pid 0x12345 keeps its low 16 bits 0x2345, giving base 0x6D234500 and first
    // candidate key 0x6D234501.
    const unsigned int uiBase = 0x6D000000u | ((static_cast<unsigned int>(getpid()) & 0xFFFFu) << 8);
    // Sequence bytes run from 1 to 255, so byte 0 is never used and at most 255 keys exist per
    // pid.
    for (unsigned int i = 1; i < 256; ++i) {
        key_t iKey = static_cast<key_t>(uiBase + i);
        // shmget and semget with size and flags 0 only look the key up. The key is taken only when
        // both fail with ENOENT and no live ShmKey already holds it; any other error also skips
        // it.
        if (setKeysInUse().count(iKey) == 0 && shmget(iKey, 0, 0) < 0 && errno == ENOENT &&
            semget(iKey, 0, 0) < 0 && errno == ENOENT) {
            m_iKey = iKey;
            setKeysInUse().insert(iKey);
            return;
        }
    }
    // Reached when all 255 keys of this pid are in use.
    throw std::runtime_error("no free test shared-memory key");
}

ShmKey::~ShmKey()
{
    // The segment and semaphore are removed before the key is freed, so a later ShmKey never picks
    // a key whose objects still exist.
    vRemoveSegment();
    setKeysInUse().erase(m_iKey);
}

void ShmKey::vRemoveSegment() const
{
    // A negative id means no segment exists under the key, and nothing is removed.
    int iShmId = shmget(m_iKey, 0, 0);
    if (iShmId >= 0) {
        shmctl(iShmId, IPC_RMID, nullptr);
    }
    int iSemId = semget(m_iKey, 0, 0);
    if (iSemId >= 0) {
        semctl(iSemId, 0, IPC_RMID);
    }
}

bool PortHold::bHold(int iPort)
{
    // Releasing first means one PortHold holds at most one socket, even when bHold is called
    // again.
    vRelease();
    // SOCK_CLOEXEC keeps spawned children from inheriting the socket, so vRelease really frees the
    // port.
    m_iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_iFd < 0) {
        return false;
    }
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = htons(static_cast<uint16_t>(iPort));
    // getsockname reads back the bound address, which is how a call with port 0 learns the port
    // the kernel chose.
    socklen_t uLen = sizeof(stAddr);
    if (bind(m_iFd, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 ||
        getsockname(m_iFd, reinterpret_cast<sockaddr*>(&stAddr), &uLen) != 0) {
        vRelease();
        return false;
    }
    m_iPort = ntohs(stAddr.sin_port);
    return true;
}

void PortHold::vRelease()
{
    if (m_iFd >= 0) {
        close(m_iFd);
    }
    m_iFd = -1;
    // Resetting both fields lets a second vRelease, such as the destructor's, do nothing.
    m_iPort = 0;
}

int iFreePort()
{
    PortHold oHold;
    // The socket closes when oHold is destroyed on return, so another process can bind the port
    // before the caller uses it.
    return oHold.bHold() ? oHold.iPort() : 0;
}

std::string sReadFile(const std::string& strPath)
{
    std::ifstream oFile(strPath, std::ios::binary);
    std::stringstream oStream;
    // A missing file inserts nothing and yields an empty string, which lets pollers call this
    // before the file exists.
    oStream << oFile.rdbuf();
    return oStream.str();
}

void vWriteFile(const std::string& strPath, const std::string& strContent, int iMode)
{
    {
        // The inner scope closes the stream, flushing the content, before chmod runs.
        std::ofstream oFile(strPath, std::ios::binary | std::ios::trunc);
        oFile << strContent;
    }
    // chmod sets the mode exactly, without the umask: 0755 makes a script runnable.
    chmod(strPath.c_str(), static_cast<mode_t>(iMode));
}

namespace {

// A child's whole environment: what the test sets, on top of the few
// variables of the run itself that a program needs to start at all (PATH,
// TMPDIR, the sanitizers' options). Nothing else of the caller's
// environment reaches it, so an exported setting cannot change a test.
std::vector<std::string> vecMergedEnv(const std::vector<std::string>& vecExtra)
{
    // Only these inherited variables are kept, and only when the caller has them set.
    static const char* const apcKept[] = {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                          "LSAN_OPTIONS"};
    std::vector<std::string> vecEnv;
    for (const char* pcName : apcKept) {
        const char* pcValue = getenv(pcName);
        if (pcValue == nullptr) {
            continue;
        }
        bool bOverridden = false;
        for (const std::string& strExtra : vecExtra) {
            // The name is the part before the first '='. For example, an extra "ASAN_OPTIONS=x"
            // drops the inherited ASAN_OPTIONS.
            bOverridden = bOverridden || strExtra.substr(0, strExtra.find('=')) == pcName;
        }
        if (!bOverridden) {
            vecEnv.push_back(std::string(pcName) + "=" + pcValue);
        }
    }
    // Extras follow the kept entries in the order given; duplicates among them are passed through
    // unchanged.
    vecEnv.insert(vecEnv.end(), vecExtra.begin(), vecExtra.end());
    return vecEnv;
}

std::vector<char*> vecPointers(std::vector<std::string>& vecStrings)
{
    std::vector<char*> vecPtr;
    for (std::string& str : vecStrings) {
        // The pointers point into vecStrings, so they are valid only while those strings live
        // unchanged; bStart keeps them alive across posix_spawn.
        vecPtr.push_back(&str[0]);
    }
    // argv and envp must end with a null pointer.
    vecPtr.push_back(nullptr);
    return vecPtr;
}

void vTruncate(const std::string& strPath)
{
    // O_CREAT also creates the file, so a caller polling it finds it at once.
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (iFd >= 0) {
        close(iFd);
    }
}

// A build's own program started from a cross-built test runs in the same
// emulator as the test (AM_TEST_EMULATOR: its command words, blank-separated).
std::vector<std::string> vecWithEmulator(const std::vector<std::string>& vecArgv)
{
#ifdef AM_TEST_EMULATOR
    const std::string strBinDir = std::string(AM_BIN_DIR) + "/";
    // Only programs under the build's bin directory get the emulator; system programs such as
    // /usr/bin/python3 run directly.
    if (!vecArgv.empty() && vecArgv[0].compare(0, strBinDir.size(), strBinDir) == 0) {
        std::vector<std::string> vecOut;
        std::istringstream oWords(AM_TEST_EMULATOR);
        // The emulator command is split on whitespace, and its words are put before the program's
        // own argv.
        for (std::string strWord; oWords >> strWord;) {
            vecOut.push_back(strWord);
        }
        vecOut.insert(vecOut.end(), vecArgv.begin(), vecArgv.end());
        return vecOut;
    }
#endif
    return vecArgv;
}

}  // namespace

ChildProcess::~ChildProcess()
{
    if (m_iStdinFd >= 0) {
        // The stdin pipe is closed before the kill, so the child sees end of input.
        close(m_iStdinFd);
    }
    if (m_iPid > 0) {
        kill(m_iPid, SIGKILL);
        int iStatus = 0;
        // The blocking waitpid reaps the child, so no zombie outlives the object.
        waitpid(m_iPid, &iStatus, 0);
    }
}

void ChildProcess::vTerminate(int iTimeoutMs)
{
    int iStatus = 0;
    // SIGCONT goes first so that a stopped child can act on SIGTERM. When either signal fails, or
    // there is no child, nothing is waited for.
    if (bSignal(SIGCONT) && bSignal(SIGTERM)) {
        bWait(iTimeoutMs, iStatus);
    }
}

std::vector<std::string> vecPreloadEnv(const std::string& strLib)
{
    // The sanitizers' runtime wants to come first; a preloaded library
    // comes before it by design.
    const char* pcAsan = getenv("ASAN_OPTIONS");
    // The option is appended to the caller's ASAN_OPTIONS. This entry overrides the inherited one
    // in vecMergedEnv, so its other options are kept.
    std::string strAsan = std::string(pcAsan != nullptr ? pcAsan : "") + ":verify_asan_link_order=0";
#ifdef AM_TEST_EMULATOR
    // The emulator puts LD_PRELOAD only into the guest program's environment, so the emulator
    // itself is not preloaded.
    return {"QEMU_SET_ENV=LD_PRELOAD=" + strLib, "ASAN_OPTIONS=" + strAsan};
#else
    return {"LD_PRELOAD=" + strLib, "ASAN_OPTIONS=" + strAsan};
#endif
}

bool ChildProcess::bStart(const std::vector<std::string>& vecArgv, const std::vector<std::string>& vecEnv,
                          const std::string& strOutPath, const std::string& strErrPath, bool bPipeStdin)
{
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    int aiPipe[2] = {-1, -1};
    if (bPipeStdin) {
        // Both ends are close-on-exec. The dup2 onto fd 0 clears that flag for the child's copy
        // only, so the child keeps just the read end, as its standard input.
        if (pipe2(aiPipe, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_adddup2(&stActions, aiPipe[0], 0);
    } else {
        // Without a pipe, the child reads /dev/null and never the test's own input.
        posix_spawn_file_actions_addopen(&stActions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&stActions, 1, strOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&stActions, 2, strErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int aiBroken[2] = {-1, -1};
    // File actions run in order, so these overrides come after the opens: closing fd 1 or 2 undoes
    // its capture file.
    for (int iFd = 0; iFd <= 2; ++iFd) {
        if (m_aeStreams[iFd] == EClosed) {
            posix_spawn_file_actions_addclose(&stActions, iFd);
        } else if (m_aeStreams[iFd] == EBrokenPipe && iFd == 1 && pipe2(aiBroken, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&stActions, aiBroken[1], 1);
            // With the read end closed before the spawn, the child's first write to standard
            // output gets SIGPIPE or EPIPE.
            close(aiBroken[0]);  // the reader is gone before the child writes
        }
    }
    // The capture files are emptied here as well: posix_spawn may return
    // before the child has opened them (it does under qemu-user), and a caller
    // polling them must not see an earlier child's output.
    vTruncate(strOutPath);
    vTruncate(strErrPath);

    std::vector<std::string> vecArgs = vecWithEmulator(vecArgv);
    std::vector<std::string> vecEnvAll = vecMergedEnv(vecEnv);
    std::vector<char*> vecArgPtr = vecPointers(vecArgs);
    std::vector<char*> vecEnvPtr = vecPointers(vecEnvAll);
    // posix_spawn does no PATH search, so vecArgs[0] must be a path, as sBinPath gives.
    int iRc = posix_spawn(&m_iPid, vecArgPtr[0], &stActions, nullptr, vecArgPtr.data(), vecEnvPtr.data());
    posix_spawn_file_actions_destroy(&stActions);
    // The parent closes its copy of the broken pipe's write end; only the child holds it.
    if (aiBroken[1] >= 0) {
        close(aiBroken[1]);
    }
    if (bPipeStdin) {
        // The parent keeps only the write end; the child holds the read end.
        close(aiPipe[0]);
        m_iStdinFd = aiPipe[1];
    }
    if (iRc != 0) {
        // -1 keeps bSignal, bWait and the destructor from acting on a process that never started.
        m_iPid = -1;
        return false;
    }
    return true;
}

bool ChildProcess::bWriteStdin(const std::string& strText)
{
    if (m_iStdinFd < 0) {
        return false;
    }
    // A single write: a short write counts as failure. Input larger than the pipe buffer blocks
    // until the child reads.
    return write(m_iStdinFd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size());
}

void ChildProcess::vCloseStdin()
{
    if (m_iStdinFd >= 0) {
        // Closing the write end gives the child end of file.
        close(m_iStdinFd);
        m_iStdinFd = -1;
    }
}

bool ChildProcess::bSignal(int iSignal)
{
    // The pid > 0 guard matters because kill with -1 or 0 would signal many processes.
    return m_iPid > 0 && kill(m_iPid, iSignal) == 0;
}

bool ChildProcess::bWait(int iTimeoutMs, int& iStatus)
{
    if (m_iPid <= 0) {
        return false;
    }
    // Polls with WNOHANG every 5 ms; a timeout of 0 still checks once.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    for (;;) {
        pid_t iDone = waitpid(m_iPid, &iStatus, WNOHANG);
        if (iDone == m_iPid) {
            // -1 marks the child as reaped, so the destructor does not kill it again.
            m_iPid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= tEnd) {
            // On timeout the child keeps running; the destructor kills it.
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ChildProcess::bRunning()
{
    if (m_iPid <= 0) {
        return false;
    }
    int iStatus = 0;
    // An ended child is reaped here, and its status is dropped.
    if (waitpid(m_iPid, &iStatus, WNOHANG) == m_iPid) {
        m_iPid = -1;
        return false;
    }
    return true;
}

int iRunProgram(const std::vector<std::string>& vecArgv, const std::vector<std::string>& vecEnv,
                const std::string& strOutPath, const std::string& strErrPath, int iTimeoutMs,
                const std::string& strStdin)
{
    ChildProcess oChild;
    // A pipe is made only for non-empty input; empty input means the child reads /dev/null.
    if (!oChild.bStart(vecArgv, vecEnv, strOutPath, strErrPath, !strStdin.empty())) {
        return -1;
    }
    if (!strStdin.empty()) {
        oChild.bWriteStdin(strStdin);
        // Closing after the write gives the child end of file, so programs that read to the end
        // can finish.
        oChild.vCloseStdin();
    }
    int iStatus = 0;
    // On timeout, oChild's destructor kills and reaps the child when the function returns.
    if (!oChild.bWait(iTimeoutMs, iStatus)) {
        return -1;
    }
    // The raw wait status; callers decode it with WIFEXITED and WEXITSTATUS.
    return iStatus;
}

std::vector<std::string> vecMemoryLimited(const std::vector<std::string>& vecArgv, unsigned uLimitMiB,
                                          std::string& strWhyNot)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)uLimitMiB;
    strWhyNot = "a sanitizer reserves its shadow memory: no address-space limit";
    return vecArgv;
#else
#ifdef AM_TEST_EMULATOR
    (void)uLimitMiB;
    strWhyNot = "the emulator reserves the guest's address space: no address-space limit";
    return vecArgv;
#else
    strWhyNot.clear();
    // The limit is computed in unsigned long long, so it cannot overflow: 64 MiB gives
    // --as=67108864. prlimit then runs vecArgv.
    std::vector<std::string> vecOut{"/usr/bin/prlimit", "--as=" + std::to_string(uLimitMiB * 1024ULL * 1024ULL)};
    vecOut.insert(vecOut.end(), vecArgv.begin(), vecArgv.end());
    return vecOut;
#endif
#endif
}

bool bWaitUntil(const std::function<bool()>& fnDone, int iTimeoutMs)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    // The condition is tested before the deadline, so one already true returns true even with a
    // timeout of 0.
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool bWaitForText(const std::string& strPath, const std::string& strText, int iTimeoutMs)
{
    // The whole file is read again on each poll.
    return bWaitUntil([&] { return sReadFile(strPath).find(strText) != std::string::npos; }, iTimeoutMs);
}

size_t uCount(const std::string& strHay, const std::string& strNeedle)
{
    size_t uFound = 0;
    // An empty needle ends the loop at once and counts 0. Stepping past each match counts only
    // non-overlapping matches: "aaaa" holds "aa" twice.
    for (size_t uPos = strHay.find(strNeedle); uPos != std::string::npos && !strNeedle.empty();
         uPos = strHay.find(strNeedle, uPos + strNeedle.size())) {
        ++uFound;
    }
    return uFound;
}

std::vector<std::string> vecLines(const std::string& strText)
{
    std::vector<std::string> vecOut;
    std::stringstream oStream(strText);
    std::string strLine;
    // getline drops each '\n', and a final newline adds no empty line: "a\n\nb\n" gives "a", "",
    // "b". A '\r' stays in the line.
    while (std::getline(oStream, strLine)) {
        vecOut.push_back(strLine);
    }
    return vecOut;
}

bool bPromtoolAccepts(const std::string& strText, const std::string& strDir, std::string& strWhy)
{
    const std::string strOut = strDir + "/promtool.out";
    const std::string strErr = strDir + "/promtool.err";
    int iStatus = iRunProgram({"/usr/bin/promtool", "check", "metrics"}, {}, strOut, strErr, 30000, strText);
    // Both capture files are joined, because promtool's complaints may go to either.
    strWhy = sReadFile(strOut) + sReadFile(strErr);
    // True only for a normal exit with status 0; -1 (not run, or timed out) and death by a signal
    // give false.
    return iStatus >= 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

bool bTerminalSafe(const std::string& strText, const std::string& strDir, std::string& strWhy)
{
    // sys.exit with a string writes it to standard error and exits with status 1. The message
    // shows up to 20 characters on each side of the first offending character.
    static const char* const kScript =
        "import sys\n"
        "try:\n"
        "    text = sys.stdin.buffer.read().decode('utf-8')\n"
        "except ValueError as e:\n"
        "    sys.exit('not UTF-8: %s' % e)\n"
        "for n, c in enumerate(text):\n"
        "    if (ord(c) < 0x20 and c != '\\n') or 0x7f <= ord(c) <= 0x9f:\n"
        "        sys.exit('control character U+%04X at character %d: %r' % (ord(c), n, text[max(0, n - 20):n + 20]))\n";
    const std::string strOut = strDir + "/python-terminal.out";
    const std::string strErr = strDir + "/python-terminal.err";
    const int iStatus = iRunProgram({"/usr/bin/python3", "-c", kScript}, {}, strOut, strErr, 30000, strText);
    // Only standard error is read, because the script reports faults only there.
    strWhy = sReadFile(strErr);
    return iStatus >= 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

bool bPythonReadsJson(const std::vector<std::string>& vecDocuments, const std::string& strDir,
                      std::vector<std::string>& vecCanonical, std::string& strWhy)
{
    // Each input line is one document in hex, decoded as UTF-8, parsed and printed back on one
    // canonical line. [:-1] drops the empty piece after the final newline.
    static const char* const kScript =
        "import json, sys\n"
        "for n, line in enumerate(sys.stdin.read().split('\\n')[:-1]):\n"
        "    try:\n"
        "        value = json.loads(bytes.fromhex(line).decode('utf-8'))\n"
        "    except ValueError as e:\n"
        "        sys.exit('document %d: %s' % (n + 1, e))\n"
        "    print(json.dumps(value, sort_keys=True, separators=(',', ':')))\n";
    std::string strInput;
    for (const std::string& strDocument : vecDocuments) {
        static const char* const kDigits = "0123456789abcdef";
        // Hex encoding keeps newlines and any bytes inside a document from splitting it: "{}"
        // becomes "7b7d".
        for (unsigned char uc : strDocument) {
            strInput += kDigits[uc >> 4];
            strInput += kDigits[uc & 15];
        }
        strInput += "\n";
    }
    const std::string strOut = strDir + "/python-json.out";
    const std::string strErr = strDir + "/python-json.err";
    // No documents give empty input, so stdin is /dev/null, the script prints nothing, and the
    // call returns true.
    const int iStatus = iRunProgram({"/usr/bin/python3", "-c", kScript}, {}, strOut, strErr, 30000, strInput);
    strWhy = sReadFile(strErr);
    vecCanonical = vecLines(sReadFile(strOut));
    // One canonical line per document is also required, so output that falls short of the
    // documents counts as failure.
    return iStatus >= 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 &&
           vecCanonical.size() == vecDocuments.size();
}

}  // namespace amtest
