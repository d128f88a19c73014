// The worker's processing cycle.
#include <chrono>
#include <thread>

#include "CWorkThread.h"

namespace velmora {
namespace alarm_manager {

void CWorkThread::m_vProcessVirtual()
{
    while (!m_bStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace alarm_manager
}  // namespace velmora
