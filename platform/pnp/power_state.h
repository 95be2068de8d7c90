// The power manager's internal state, shared by the power_*.cpp files.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "pnp/power_sim.h"

namespace sim::power::detail {

// Drivers that had a power IRP and PoStartNextPowerIrp calls for it.
struct Accounting {
    unsigned visited = 0;
    unsigned startNext = 0;
};

struct Request {
    PDEVICE_OBJECT pdo = nullptr;     // referenced
    PDEVICE_OBJECT top = nullptr;     // referenced
    PIRP irp = nullptr;
    UCHAR minor = 0;
    POWER_STATE_TYPE type = DevicePowerState;
    POWER_STATE state{};
    PREQUEST_POWER_COMPLETE completion = nullptr;
    PVOID context = nullptr;
    bool byDriver = false;
    bool wakeSystem = false;          // no IRP: a remote wake resumes the system
    bool release = false;             // the IRP is done: free it and drop the references
};

struct PowerManager {
    std::mutex lock;                  // never held across a kernel call
    std::deque<Request*> queue;
    KEVENT wake{};
    KEVENT stopped{};
    bool stopping = false;
    sim::Thread dispatcher = nullptr;
    std::unordered_map<PIRP, Accounting> tracked;
    std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> deviceStates;
    SYSTEM_POWER_STATE system = PowerSystemWorking;
    bool transition = false;          // a system transition runs
    std::vector<IrpRecord> log;
    std::unordered_set<Request*> live;   // requests not yet released (a bug check strands them)

    ~PowerManager() {
        for (Request* r : live) delete r;
    }
};

Request* NewRequest();
void DeleteRequest(Request* req);

PowerManager* P();
const char* MinorText(UCHAR minor);
// Builds a power IRP for the top of pdo's stack and has it dispatched from a thread of its own;
// completion calls `completion` and frees the IRP. Returns STATUS_PENDING.
NTSTATUS Send(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state, POWER_ACTION action,
              PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irpOut, bool byDriver);
void QueueSystemWake();

}  // namespace sim::power::detail
