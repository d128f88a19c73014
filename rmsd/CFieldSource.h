// A field source: something the register service polls registers from
// (a Modbus device or serial line, say), on a thread of its own. Its
// values and its state go to the service's loop through the inbox, as
// batches that carry its index; the registers it fills and its status
// registers are declared on the table before any source starts. The
// service builds its sources from the settings in one factory
// (vecMakeFieldSources in rmsd.cpp): one function per field protocol, each
// adding its sources to the list; a source's index in the list is the one
// its batches carry.
#ifndef CFIELDSOURCE_H
#define CFIELDSOURCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CRegisterTable;

// The state of a source, which is also the value of its status registers.
enum EFieldState : uint16_t {
    EFieldNotPolled = 0,  // its first poll has not ended either way
    EFieldAnswering = 1,
    EFieldNotAnswering = 2,  // three failed polls in a row
};

// What a source has done since the service started.
struct _SFieldFigures {
    EFieldState eState = EFieldNotPolled;
    uint64_t ullPolls = 0;        // polls that ended, answered or failed
    uint64_t ullFailures = 0;     // of them, the failed ones
    uint64_t ullLastAnswerS = 0;  // wall-clock time of the last answered poll, 0 none yet
};

class CFieldSource {
public:
    virtual ~CFieldSource() = default;

    // Tells the table which registers this source fills and which are its
    // status registers (before any source starts).
    virtual void vDeclare(CRegisterTable& oTable) const = 0;
    virtual void vStart() = 0;
    // Stops and waits for its thread; also done on destruction.
    virtual void vStop() = 0;
    // As its log lines name it.
    virtual const std::string& sName() const = 0;
    // Safe from any thread.
    virtual EFieldState eState() const = 0;
    // Safe from any thread.
    virtual _SFieldFigures stFigures() const = 0;
};

typedef std::vector<std::unique_ptr<CFieldSource>> FieldSourceList;

#endif
