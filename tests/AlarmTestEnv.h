// A private environment for the alarm set-up and trigger store tests: a
// temporary directory holding the configuration file, a register service
// socket path nobody listens on, and a System V key that no other segment
// uses. The destructor removes the segment (if any) and the directory.
#ifndef AM_TEST_ALARMTESTENV_H
#define AM_TEST_ALARMTESTENV_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "CWorkThread.h"
#include "TestSupport.h"

namespace amtest {

class AlarmTestEnv {
public:
    AlarmTestEnv();
    ~AlarmTestEnv();
    AlarmTestEnv(const AlarmTestEnv&) = delete;
    AlarmTestEnv& operator=(const AlarmTestEnv&) = delete;

    // Writes the configuration file, one "key=value" per entry.
    void vWriteConfig(const std::vector<std::string>& vecLines);

    key_t iKey() const { return m_iKey; }
    // Id of the segment under the private key, -1 when there is none.
    int iShmId() const;
    // Attaches the segment read-write; detached by the destructor.
    unsigned char* pucAttach();
    // Creates a segment under the private key, as another program could.
    bool bCreateSegment(size_t uSize, int iMode);
    // Gives the segment to another owner (its creator stays this process).
    bool bSetSegmentOwner(uid_t iUid);
    // The segment's bytes (empty when there is none).
    std::vector<unsigned char> vecSegment() const;
    // Permission bits of the segment.
    int iSegmentMode() const;

private:
    TempDir m_oDir;
    ShmKey m_oKey;  // removes the segment after the attached addresses are gone
    key_t m_iKey;
    std::vector<void*> m_vecAttached;
};

// A worker whose thread ends at once: set-up tests look at the tables and
// the trigger store exactly as set-up left them, without a processing cycle
// sending and recording in between.
class CSetupOnlyWorker : public velmora::alarm_manager::CWorkThread {
public:
    void m_vProcessVirtual() override {}
};

}  // namespace amtest

#endif
