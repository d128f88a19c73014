#include "field_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "CModbusSource.h"
#include "modbus_map.h"
#include "rmsd_log.h"

namespace {

// The whole text of the map file; false, with its error line, when it
// cannot be read. Opened without blocking and checked before anything is
// read: a FIFO or a device named by mistake cannot hold the service up.
bool bReadMapText(const std::string& strPath, std::string& strText, bool& bMissing)
{
    bMissing = false;
    int iFd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iFd < 0) {
        bMissing = errno == ENOENT;
        if (!bMissing) {
            vRmsdError("cannot read the Modbus map %s: %s; polling nothing", strPath.c_str(), strerror(errno));
        }
        return false;
    }
    struct stat stInfo;
    const char* pcProblem = nullptr;
    if (fstat(iFd, &stInfo) != 0) {
        pcProblem = strerror(errno);
    } else if (!S_ISREG(stInfo.st_mode)) {
        pcProblem = "not a regular file";
    }
    char acChunk[4096];
    while (pcProblem == nullptr) {
        ssize_t iRead = read(iFd, acChunk, sizeof(acChunk));
        if (iRead > 0) {
            strText.append(acChunk, static_cast<size_t>(iRead));
        } else if (iRead == 0) {
            break;
        } else if (errno != EINTR) {
            pcProblem = strerror(errno);
        }
    }
    close(iFd);
    if (pcProblem != nullptr) {
        vRmsdError("cannot read the Modbus map %s: %s; polling nothing", strPath.c_str(), pcProblem);
        return false;
    }
    return true;
}

// The map's blocks, one list per source (in the order of their first line).
std::vector<std::vector<_SModbusBlock>> vecReadMap(const std::string& strPath)
{
    std::vector<std::vector<_SModbusBlock>> vecSources;
    std::string strText;
    bool bMissing = false;
    if (!bReadMapText(strPath, strText, bMissing)) {
        return vecSources;
    }
    _SModbusMap stMap = stParseMap(strText);
    for (const std::string& strError : stMap.vecErrors) {
        vRmsdError("%s %s; line ignored", strPath.c_str(), strError.c_str());
    }
    std::map<std::string, size_t> mapIndex;
    for (const _SModbusBlock& stBlock : stMap.vecBlocks) {
        auto itFound = mapIndex.emplace(stBlock.stSource.strText, vecSources.size());
        if (itFound.second) {
            vecSources.emplace_back();
        }
        vecSources[itFound.first->second].push_back(stBlock);
    }
    return vecSources;
}

// The Modbus devices of the map (RMSD_MAP), one source per device or line.
void vAddModbusSources(const _SRmsdSettings& stSettings, CRmsInbox& oInbox, FieldSourceList& vecSources)
{
    const _SModbusTiming stTiming{stSettings.uModbusTimeoutMs, stSettings.uModbusBackoffMs,
                                  stSettings.uModbusTcpBackoffMs};
    for (std::vector<_SModbusBlock>& vecBlocks : vecReadMap(stSettings.strMapPath)) {
        vecSources.emplace_back(new CModbusSource(vecSources.size(), std::move(vecBlocks), stTiming, oInbox));
    }
}

}  // namespace

FieldSourceList vecMakeFieldSources(const _SRmsdSettings& stSettings, CRmsInbox& oInbox)
{
    FieldSourceList vecSources;
    vAddModbusSources(stSettings, oInbox, vecSources);
    return vecSources;
}
