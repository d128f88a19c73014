// What the worker hands to the MQTT publisher: events in a bounded queue
// (the oldest dropped beyond the bound, and counted) and the latest state
// of each retained topic. The worker only posts here, under a short lock;
// the publisher's thread takes from it. No MQTT library involved.
#ifndef VELMORA_ALARM_MANAGER_CMQTTOUTBOX_H
#define VELMORA_ALARM_MANAGER_CMQTTOUTBOX_H

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace alarm_manager {

class CMqttOutbox {
public:
    // uBound: the most events kept (at least 1).
    explicit CMqttOutbox(size_t uBound) : m_uBound(uBound == 0 ? 1 : uBound) {}

    // Called after every post, on the posting thread (the publisher wakes).
    void m_vSetWaker(std::function<void()> fnWake);

    // Producer side (the worker).
    void m_vPostEvent(const std::string& strPayload);
    // The retained payload of strTopic; empty clears the topic (sent once,
    // then forgotten).
    void m_vPostRetained(const std::string& strTopic, const std::string& strPayload);

    // Consumer side (the publisher).
    // Takes out the oldest event: false when none.
    bool m_bTakeEvent(std::string& strPayload);
    // Puts an event taken out, and not published, back in front. Should the
    // worker have filled the queue meanwhile, it is the oldest and is
    // dropped and counted instead.
    void m_vPutBack(const std::string& strPayload);
    size_t m_uEvents() const;
    // The retained topics posted since the last call (bAll: every topic
    // still held, as after a reconnect), with their payloads; cleared
    // topics are forgotten once taken.
    std::vector<std::pair<std::string, std::string> > m_vecTakeRetained(bool bAll);
    // Events dropped since the last call.
    unsigned long long m_ullTakeDropped();

private:
    const size_t m_uBound;
    mutable std::mutex m_oLock;
    std::deque<std::string> m_deqEvents;
    std::map<std::string, std::string> m_mapRetained;
    std::set<std::string> m_setDirty;
    unsigned long long m_ullDropped = 0;
    std::function<void()> m_fnWake;

    void m_vWake();
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
