/*
 * Creates one private temporary directory per process on first request and removes it, with the
 * files inside it, at exit. strPrivateDir builds the path under TMPDIR or /tmp, makes it with
 * mkdtemp, caches it in g_strDir and registers vRemoveDir. Later calls return the cached path.
 */
#include "FuzzSupport.h"

#include <dirent.h>
#include <unistd.h>

#include <vector>

namespace amfuzz {

namespace {

std::string g_strDir;

void vRemoveDir()
{
    if (g_strDir.empty()) {
        return;
    }
    DIR* pstDir = opendir(g_strDir.c_str());
    if (pstDir != nullptr) {
        for (struct dirent* pstEntry = readdir(pstDir); pstEntry != nullptr; pstEntry = readdir(pstDir)) {
            std::string strName = pstEntry->d_name;
            if (strName != "." && strName != "..") {
                unlink((g_strDir + "/" + strName).c_str());
            }
        }
        closedir(pstDir);
    }
    rmdir(g_strDir.c_str());
}

}  // namespace

const std::string& strPrivateDir()
{
    if (g_strDir.empty()) {
        const char* pcBase = getenv("TMPDIR");
        std::string strTemplate = std::string((pcBase != nullptr && *pcBase != '\0') ? pcBase : "/tmp") +
                                  "/amfuzz.XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
        // template.
        std::vector<char> vecName(strTemplate.begin(), strTemplate.end());
        vecName.push_back('\0');
        if (mkdtemp(vecName.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        g_strDir = vecName.data();
        // Registered once, because later calls find g_strDir already set.
        atexit(vRemoveDir);
    }
    return g_strDir;
}

}  // namespace amfuzz
