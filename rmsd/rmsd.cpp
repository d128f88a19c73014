// rmsd: the host register service. Holds the 65536 registers (all 0 at
// start) and serves them on the Unix socket named by RMS_SOCKET (default
// /run/rmsd.sock), which only its owner may use; optionally polls Modbus
// devices into them (RMSD_MAP) and serves them over Modbus TCP
// (RMSD_MODBUS_LISTEN). One service per socket: an exclusive lock on
// SOCKET.lock is held for the whole run. Stops on SIGTERM or SIGINT and
// removes its socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CFieldSource.h"
#include "CModbusSource.h"
#include "CModbusTcpServer.h"
#include "CPollLoop.h"
#include "CRegisterTable.h"
#include "CRmsInbox.h"
#include "CRmsServer.h"
#include "CStopSignal.h"
#include "CWatchdogPing.h"
#include "build_info.h"
#include "modbus_map.h"
#include "one_heap.h"
#include "rms_protocol.h"
#include "rmsd_log.h"
#include "rmsd_settings.h"
#include "service_notify.h"
#include "std_streams.h"

namespace {

const char* const kUsage =
    "usage: rmsd\n"
    "Serves the registers on the Unix socket named by RMS_SOCKET (default /run/rmsd.sock).\n"
    "Polls the Modbus devices of RMSD_MAP (default /etc/rmsd.map, if present) and serves\n"
    "Modbus TCP on RMSD_MODBUS_LISTEN=ADDR:PORT (unset: off) to the clients of\n"
    "RMSD_MODBUS_ALLOW (default loopback), which may write the registers of\n"
    "RMSD_MODBUS_WRITE (default none). Stops on SIGTERM or SIGINT.\n";

// Takes the exclusive lock of the socket path (SOCKET.lock), held until the
// process ends; -1 when another service holds it or it cannot be taken.
int iLockPath(const std::string& strPath)
{
    const std::string strLock = strPath + ".lock";
    int iFd = open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (iFd < 0) {
        vRmsdError("cannot open the lock file %s: %s", strLock.c_str(), strerror(errno));
        return -1;
    }
    if (flock(iFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            vRmsdError("another register service holds %s; not starting", strLock.c_str());
        } else {
            vRmsdError("cannot lock %s: %s", strLock.c_str(), strerror(errno));
        }
        close(iFd);
        return -1;
    }
    return iFd;
}

// The whole text of the map file; false, with its error line, when it
// cannot be read. Opened without blocking and checked before anything is
// read: a FIFO or a device named by mistake cannot hold the service up. A
// symbolic link is followed, as for the configuration file: the map has no
// owner rule that a link could get round.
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

bool bFillAddress(const std::string& strPath, struct sockaddr_un& stAddr)
{
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    if (strPath.empty() || strPath.size() >= sizeof(stAddr.sun_path)) {
        return false;
    }
    memcpy(stAddr.sun_path, strPath.c_str(), strPath.size() + 1);
    return true;
}

// Makes sure the path is free: a live service there is left alone (false),
// a socket nobody listens on any more is removed, anything else refused.
bool bClaimPath(const std::string& strPath)
{
    velmora::rms::CRmsConnection oProbe;
    std::string strError;
    if (oProbe.bConnect(strPath, strError)) {
        vRmsdError("another register service is already serving %s", strPath.c_str());
        return false;
    }
    struct stat stInfo;
    if (lstat(strPath.c_str(), &stInfo) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        vRmsdError("cannot examine %s: %s", strPath.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISSOCK(stInfo.st_mode)) {
        vRmsdError("%s exists and is not a socket; not replacing it", strPath.c_str());
        return false;
    }
    if (unlink(strPath.c_str()) != 0) {
        vRmsdError("cannot remove stale socket %s: %s", strPath.c_str(), strerror(errno));
        return false;
    }
    vRmsdLog("removed stale socket %s", strPath.c_str());
    return true;
}

// A listening socket at strPath that only the owner may connect to; its
// identity goes to stBound so that only this socket is removed at the end.
int iListen(const std::string& strPath, struct stat& stBound)
{
    struct sockaddr_un stAddr;
    if (!bFillAddress(strPath, stAddr)) {
        vRmsdError("socket path '%s' is empty or too long", strPath.c_str());
        return -1;
    }
    int iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (iFd < 0) {
        vRmsdError("socket failed: %s", strerror(errno));
        return -1;
    }
    // The socket file is created without group or other rights, and never
    // exists with wider ones.
    mode_t iOldMask = umask(0077);
    int iRc = bind(iFd, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr));
    int iBindErrno = errno;
    umask(iOldMask);
    if (iRc != 0) {
        vRmsdError("cannot bind %s: %s", strPath.c_str(), strerror(iBindErrno));
        close(iFd);
        return -1;
    }
    if (chmod(strPath.c_str(), 0600) != 0 || lstat(strPath.c_str(), &stBound) != 0 || listen(iFd, 128) != 0) {
        vRmsdError("cannot set up %s: %s", strPath.c_str(), strerror(errno));
        close(iFd);
        unlink(strPath.c_str());
        return -1;
    }
    return iFd;
}

// Blocks the stop signals and returns a descriptor that reports them.
int iStopSignalFd()
{
    sigset_t stSet;
    sigemptyset(&stSet);
    sigaddset(&stSet, SIGTERM);
    sigaddset(&stSet, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stSet, nullptr) != 0) {
        return -1;
    }
    return signalfd(-1, &stSet, SFD_CLOEXEC | SFD_NONBLOCK);
}

void vRemoveOwnSocket(const std::string& strPath, const struct stat& stBound)
{
    struct stat stNow;
    if (lstat(strPath.c_str(), &stNow) == 0 && stNow.st_dev == stBound.st_dev && stNow.st_ino == stBound.st_ino) {
        unlink(strPath.c_str());
    }
}

// The figures of every source, for a SOURCES request.
std::vector<velmora::rms::_SRmsSourceFigures> vecSourceFigures(const FieldSourceList& vecSources)
{
    std::vector<velmora::rms::_SRmsSourceFigures> vecFigures;
    for (const auto& poSource : vecSources) {
        const _SFieldFigures stOne = poSource->stFigures();
        velmora::rms::_SRmsSourceFigures stFigures;
        stFigures.strName = poSource->sName();
        stFigures.ucState = static_cast<uint8_t>(stOne.eState);
        stFigures.ullPolls = stOne.ullPolls;
        stFigures.ullFailures = stOne.ullFailures;
        stFigures.ullLastAnswerS = stOne.ullLastAnswerS;
        vecFigures.push_back(stFigures);
    }
    return vecFigures;
}

// Every field source the settings name, not started (see CFieldSource.h).
// Another field protocol adds its own line here.
FieldSourceList vecMakeFieldSources(const _SRmsdSettings& stSettings, CRmsInbox& oInbox)
{
    FieldSourceList vecSources;
    vAddModbusSources(stSettings, oInbox, vecSources);
    return vecSources;
}

}  // namespace

int main(int argc, char** argv)
{
    // Before anything opens a descriptor: no socket may land on 0 to 2.
    bool bStreams = bEnsureStdStreams();
    signal(SIGPIPE, SIG_IGN);
    if (bVersionAsked(argc, argv, "rmsd")) {
        return 0;
    }
    if (argc > 1) {
        bool bHelp = strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0;
        fputs(kUsage, bHelp ? stdout : stderr);
        return bHelp ? 0 : 2;
    }
    if (!bStreams) {
        return 1;  // closed standard streams and no /dev/null: nowhere to log
    }
    if (!bUseOneHeap()) {
        vRmsdDebug("the allocator keeps its own heaps per thread (it refused one shared heap)");
    }
    const std::string strPath = velmora::rms::sSocketPath();
    const _SRmsdSettings stSettings = stReadSettings();
    _SModbusAccess stAccess;
    if (!bModbusAccess(stSettings, stAccess)) {
        return 1;
    }
    int iSignalFd = iStopSignalFd();
    if (iSignalFd < 0) {
        vRmsdError("cannot set up signal handling: %s", strerror(errno));
        return 1;
    }
    int iLockFd = iLockPath(strPath);
    struct stat stBound;
    int iListenFd = iLockFd >= 0 && bClaimPath(strPath) ? iListen(strPath, stBound) : -1;
    if (iListenFd < 0) {
        close(iSignalFd);
        return 1;
    }
    std::unique_ptr<CModbusTcpServer> poModbus;
    if (!stSettings.strModbusListen.empty()) {
        poModbus.reset(new CModbusTcpServer(stSettings.uModbusMaxClients, stSettings.uModbusIdleMs, std::move(stAccess)));
        if (!poModbus->bListen(stSettings.strModbusListen)) {
            close(iSignalFd);
            close(iListenFd);
            vRemoveOwnSocket(strPath, stBound);
            return 1;
        }
    }
    CRmsInbox oInbox;
    if (!oInbox.bOpen()) {
        vRmsdError("cannot set up the poller inbox: %s", strerror(errno));
        close(iSignalFd);
        close(iListenFd);
        vRemoveOwnSocket(strPath, stBound);
        return 1;
    }
    vRmsdLog("serving %u registers on %s", velmora::rms::kRegisterCount, strPath.c_str());
    int iSignal;
    {
        CRegisterTable oTable;
        CPollLoop oLoop(velmora::rms::llNowMs);
        CStopSignal oStop(iSignalFd, oLoop);
        CWatchdogPing oWatchdog(velmora::service::ullWatchdogUs());
        CRmsServer oServer(iListenFd, oTable, {stSettings.uMaxClients, stSettings.uFrameTimeoutMs});
        oInbox.vServe([&oServer](const std::vector<_SRmsBatch>& vecBatches) { oServer.vApplyBatches(vecBatches); });
        // Handled in this order in every pass: a stop signal first.
        oLoop.vAdd(&oStop);
        oLoop.vAdd(&oInbox);
        if (poModbus != nullptr) {
            poModbus->vServe(oTable);
            oLoop.vAdd(poModbus.get());
        }
        oLoop.vAdd(&oServer);
        oLoop.vAdd(&oWatchdog);
        FieldSourceList vecSources = vecMakeFieldSources(stSettings, oInbox);
        oServer.vServeSourceFigures([&vecSources]() { return vecSourceFigures(vecSources); });
        // The table learns every polled and status register before any poll.
        for (const auto& poSource : vecSources) {
            poSource->vDeclare(oTable);
        }
        for (const auto& poSource : vecSources) {
            poSource->vStart();
        }
        // The socket listens: clients may come (systemd's Type=notify).
        velmora::service::bNotify("READY=1");
        iSignal = oLoop.iRun();
        velmora::service::bNotify("STOPPING=1");
        vecSources.clear();  // each stops and joins its thread
    }
    vRemoveOwnSocket(strPath, stBound);
    close(iLockFd);
    if (iSignal < 0) {
        vRmsdError("stopped after an error");
        return 1;
    }
    vRmsdLog("stopped on signal %d", iSignal);
    return 0;
}
