/*
 * Guards an event deque and a topic-to-payload map with one mutex, shared by the worker that posts
 * and the publisher thread that takes. A post updates under the lock and then calls the waker
 * outside it. An event beyond the bound pushes out the oldest and counts it. A retained post marks
 * its topic dirty, so m_vecTakeRetained can return only what changed.
 */
#include "CMqttOutbox.h"

namespace velmora {
namespace alarm_manager {

void CMqttOutbox::m_vSetWaker(std::function<void()> fnWake)
{
    std::lock_guard<std::mutex> oGuard(m_oLock);
    m_fnWake = std::move(fnWake);
}

void CMqttOutbox::m_vWake()
{
    // The waker is copied under the lock and called after releasing it, so a slow waker never
    // holds the other side's lock.
    std::function<void()> fnWake;
    {
        std::lock_guard<std::mutex> oGuard(m_oLock);
        fnWake = m_fnWake;
    }
    if (fnWake) {
        fnWake();
    }
}

void CMqttOutbox::m_vPostEvent(const std::string& strPayload)
{
    {
        std::lock_guard<std::mutex> oGuard(m_oLock);
        // Example: with bound 3 and three events queued, a fourth post drops the first and the
        // dropped count rises by 1.
        if (m_deqEvents.size() >= m_uBound) {
            m_deqEvents.pop_front();
            ++m_ullDropped;
        }
        m_deqEvents.push_back(strPayload);
    }
    m_vWake();
}

void CMqttOutbox::m_vPostRetained(const std::string& strTopic, const std::string& strPayload)
{
    {
        std::lock_guard<std::mutex> oGuard(m_oLock);
        m_mapRetained[strTopic] = strPayload;
        m_setDirty.insert(strTopic);
    }
    m_vWake();
}

bool CMqttOutbox::m_bTakeEvent(std::string& strPayload)
{
    std::lock_guard<std::mutex> oGuard(m_oLock);
    if (m_deqEvents.empty()) {
        return false;
    }
    strPayload = std::move(m_deqEvents.front());
    m_deqEvents.pop_front();
    return true;
}

void CMqttOutbox::m_vPutBack(const std::string& strPayload)
{
    std::lock_guard<std::mutex> oGuard(m_oLock);
    if (m_deqEvents.size() >= m_uBound) {
        ++m_ullDropped;
        return;
    }
    m_deqEvents.push_front(strPayload);
}

size_t CMqttOutbox::m_uEvents() const
{
    std::lock_guard<std::mutex> oGuard(m_oLock);
    return m_deqEvents.size();
}

std::vector<std::pair<std::string, std::string> > CMqttOutbox::m_vecTakeRetained(bool bAll)
{
    std::lock_guard<std::mutex> oGuard(m_oLock);
    std::vector<std::pair<std::string, std::string> > vecOut;
    for (auto it = m_mapRetained.begin(); it != m_mapRetained.end();) {
        // Without bAll, only topics posted since the last take are returned; the dirty set is
        // emptied either way.
        if (!bAll && m_setDirty.count(it->first) == 0) {
            ++it;
            continue;
        }
        vecOut.push_back(*it);
        // An empty payload is returned once and then erased, so a later reconnect does not send
        // the clear again.
        it = it->second.empty() ? m_mapRetained.erase(it) : std::next(it);
    }
    m_setDirty.clear();
    return vecOut;
}

unsigned long long CMqttOutbox::m_ullTakeDropped()
{
    std::lock_guard<std::mutex> oGuard(m_oLock);
    const unsigned long long ullDropped = m_ullDropped;
    m_ullDropped = 0;
    return ullDropped;
}

}  // namespace alarm_manager
}  // namespace velmora
