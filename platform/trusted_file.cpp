#include "trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {
namespace trusted_file {

namespace {

// Why the opened file is not to be trusted, empty when it is.
std::string strJudge(const struct stat& stInfo, uid_t uidOwner)
{
    if (!S_ISREG(stInfo.st_mode)) {
        return "not a regular file";
    }
    if ((stInfo.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return "readable or writable by group or others (chmod 600 it)";
    }
    if (stInfo.st_uid != uidOwner) {
        return "owned by uid " + std::to_string(stInfo.st_uid) + ", not by uid " + std::to_string(uidOwner) +
               ", the user that reads it";
    }
    return "";
}

// The reason an open with O_NOFOLLOW failed. ELOOP also stands for a loop
// of links on the way, which is told apart by the last name itself.
std::string strOpenError(const std::string& strPath, int iErrno)
{
    struct stat stInfo;
    if (iErrno == ELOOP && lstat(strPath.c_str(), &stInfo) == 0 && S_ISLNK(stInfo.st_mode)) {
        return "is a symbolic link (not followed: name the file itself)";
    }
    return strerror(iErrno);
}

}  // namespace

int iOpenTrusted(const std::string& strPath, uid_t uidOwner, std::string& strWhy)
{
    strWhy.clear();
    const int iFd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iFd < 0) {
        strWhy = strPath + ": " + strOpenError(strPath, errno);
        return -1;
    }
    struct stat stInfo;
    const std::string strProblem = fstat(iFd, &stInfo) != 0 ? strerror(errno) : strJudge(stInfo, uidOwner);
    if (!strProblem.empty()) {
        close(iFd);
        strWhy = strPath + ": " + strProblem;
        return -1;
    }
    return iFd;
}

std::string strTrustProblem(const std::string& strPath, uid_t uidOwner)
{
    std::string strWhy;
    const int iFd = iOpenTrusted(strPath, uidOwner, strWhy);
    if (iFd >= 0) {
        close(iFd);
    }
    return strWhy;
}

bool bReadTrusted(const std::string& strPath, uid_t uidOwner, size_t uMaxBytes, std::string& strText,
                  std::string& strWhy)
{
    strText.clear();
    const int iFd = iOpenTrusted(strPath, uidOwner, strWhy);
    if (iFd < 0) {
        return false;
    }
    // One buffer of the cap and a byte more (which tells a longer file), so
    // the text is never copied into a grown buffer and left behind unwiped.
    strText.resize(uMaxBytes + 1);
    size_t uHave = 0;
    while (uHave < strText.size()) {
        const ssize_t iRead = read(iFd, &strText[uHave], strText.size() - uHave);
        if (iRead < 0 && errno == EINTR) {
            continue;
        }
        if (iRead < 0) {
            strWhy = strPath + ": " + strerror(errno);
            break;
        }
        if (iRead == 0) {
            break;
        }
        uHave += static_cast<size_t>(iRead);
    }
    close(iFd);
    if (strWhy.empty() && uHave > uMaxBytes) {
        strWhy = strPath + ": larger than " + std::to_string(uMaxBytes) + " bytes";
    }
    if (!strWhy.empty()) {
        std::fill(strText.begin(), strText.end(), '\0');
        strText.clear();
        return false;
    }
    strText.resize(uHave);
    return true;
}

}  // namespace trusted_file
}  // namespace velmora
