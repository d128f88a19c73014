// The worker's sends: its dispatcher with the channels every alarm goes out
// through, rebuilt whenever the seam or the mail program changes.
#include <memory>

#include "CAlarmDispatcher.h"
#include "CMailChannel.h"
#include "CSmsChannel.h"
#include "CWorkThread.h"

namespace velmora {
namespace alarm_manager {

namespace {

// Hands every message on to a channel the worker does not own.
class CForwardChannel : public IAlarmChannel {
public:
    explicit CForwardChannel(IAlarmChannel& oTarget) : m_oTarget(oTarget) {}
    const char* m_pcName() const override { return m_oTarget.m_pcName(); }
    void m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent) override
    {
        m_oTarget.m_vDeliver(stAlarmInfo, strContent);
    }

private:
    IAlarmChannel& m_oTarget;
};

}  // namespace

void CWorkThread::m_vBuildDispatcher()
{
    m_poDispatcher.reset(new CAlarmDispatcher(*m_poEnv));
    m_poDispatcher->m_vAddChannel(std::unique_ptr<IAlarmChannel>(new CSmsChannel(*m_poEnv, m_oProgramLimits)));
    m_poDispatcher->m_vAddChannel(
        std::unique_ptr<IAlarmChannel>(new CMailChannel(*m_poEnv, m_oProgramLimits, m_strMailer)));
    if (m_poWitness != nullptr) {
        m_poDispatcher->m_vAddChannel(std::unique_ptr<IAlarmChannel>(new CForwardChannel(*m_poWitness)));
    }
}

void CWorkThread::m_vSetWitness(IAlarmChannel* poWitness)
{
    m_poWitness = poWitness;
    m_vBuildDispatcher();
}

void CWorkThread::m_vSetEnv(CAlarmEnv& oEnv)
{
    m_poEnv = &oEnv;
    m_vBuildDispatcher();
}

void CWorkThread::m_vSetMailer(const std::string& strPath)
{
    m_strMailer = strPath;
    m_vBuildDispatcher();
}

int CWorkThread::m_iComposeContent(const _SAlarmInfo& stAlarmInfo, std::string& strContent, CAlarmEnv& oEnv,
                                   const RegInfoMap* pmapKnown)
{
    return CAlarmDispatcher::m_iCompose(stAlarmInfo, oEnv, pmapKnown, strContent);
}

int CWorkThread::m_iAlarmEventTriggerCallback(_SAlarmInfo& stAlarmInfo)
{
    return m_poDispatcher->m_iDispatch(stAlarmInfo, &m_mapRegInfo);
}

}  // namespace alarm_manager
}  // namespace velmora
