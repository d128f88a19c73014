// The system implementation of the worker's seam: the system's three parts.
#include "AlarmEnv.h"

namespace velmora {
namespace alarm_manager {

CAlarmEnv& oSystemAlarmEnv()
{
    static CAlarmEnv* poEnv = new CAlarmEnvWrapper(oSystemClock(), oSystemRegisterService(), oSystemProcessRunner());
    return *poEnv;
}

}  // namespace alarm_manager
}  // namespace velmora
