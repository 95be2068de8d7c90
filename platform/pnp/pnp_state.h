// The PnP manager's internal state, shared by the pnp_*.cpp files. Only the manager's thread
// changes the tree; the queue is also filled from other threads and DPCs.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pnp/image_resources.h"
#include "pnp/pnp_sim.h"

namespace sim::pnp::detail {

struct DriverImage {
    std::string service;
    std::string imagePath;      // as in the service key
    std::string file;           // the built image
    void* handle = nullptr;     // dlopen handle
    PDRIVER_OBJECT driver = nullptr;
    uint64_t poolAtLoad = 0;
    ImageResources resources;   // read from the image's DriverResources table
};

struct Devnode {
    Devnode* parent = nullptr;
    std::list<std::unique_ptr<Devnode>> children;
    PDEVICE_OBJECT pdo = nullptr;          // referenced by the manager; null for the root hub
    bool virtualNode = false;              // the root hub: no IRPs
    bool present = true;                   // still reported by its parent
    bool removalPending = false;           // surprise-removed, removal waits for its handles
    bool held = false;                     // arrived while its instance path still belongs to a departing devnode
    bool idsKnown = false;
    std::string deviceId, instanceId, instancePath;
    std::vector<std::string> hardwareIds, compatibleIds;
    std::string description, location;
    std::string parentIdPrefix;
    DEVICE_CAPABILITIES caps{};
    ULONG pnpDeviceState = 0;
    State state = State::Enumerated;
    std::string problem;
    ULONG problemCode = 0;                 // CM_PROB_*, 0 when fine
    NTSTATUS problemStatus = STATUS_SUCCESS;   // the failing call's status, when one failed
    const machine::Binding* binding = nullptr;
    std::string service, classGuid, driverKey, comName;
    DriverImage* driver = nullptr;         // function driver that added a device
    std::vector<PDEVICE_OBJECT> relations; // last BusRelations answer (references held by children)
    unsigned childSerial = 0;
};

struct Work {
    enum Kind { Arrival, Departure, Invalidate, Call } kind;
    PDEVICE_OBJECT pdo = nullptr;
    std::function<void()> fn;
    KEVENT* done = nullptr;
};

struct Manager {
    Config config;
    std::unique_ptr<Devnode> hub;          // the USB root hub: parent of every plugged device
    // Surprise-removed devnodes whose parent was removed while they still had open handles:
    // each gets its removal once its handles are closed.
    std::list<std::unique_ptr<Devnode>> orphans;
    std::mutex queueLock;                  // never held across a kernel call
    std::deque<Work> queue;
    KEVENT wake{};
    KEVENT stopped{};
    bool stopping = false;
    bool busy = false;
    sim::Thread thread = nullptr;
    std::list<std::unique_ptr<DriverImage>> images;
    std::vector<IrpRecord> irpLog;
    std::vector<std::string> events;
    RemovalOrder order = RemovalOrder::ChildrenFirst;
};

Manager* M();                 // null when the manager does not run
bool OnManagerThread();
void Post(Work work);         // queues and wakes the thread
void Note(const std::string& event);   // Events() and the trace
void SetProblem(Devnode* dn, ULONG code, std::string text, NTSTATUS status = STATUS_SUCCESS);
void ClearProblem(Devnode* dn);

// pnp_irp.cpp
NTSTATUS SendPnp(Devnode* dn, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                 ULONG_PTR* information, ULONG detail = 0, ULONG_PTR presetInformation = 0);
NTSTATUS QueryId(Devnode* dn, BUS_QUERY_ID_TYPE type, std::vector<std::string>* strings, bool multi);
std::string Narrow(const std::u16string& s);
std::string Hex32(ULONG value);   // "0x%08X"
std::u16string Wide(const std::string& s);

// pnp_enumerate.cpp
void EnumerateNew(Devnode* dn);             // queries, install, driver, start
void ResumeHeld();                          // arrivals whose instance path is free again
void StartStack(Devnode* dn);               // AddDevice and start of a devnode with IDs
NTSTATUS StartDevice(Devnode* dn);          // resources, START_DEVICE and the queries after it
bool HasDriverStack(const Devnode* dn);     // started, or somewhere between start and removal
void QueryBusRelations(Devnode* dn);
Devnode* FindByPdo(Devnode* from, PDEVICE_OBJECT pdo);
Devnode* FindByPath(Devnode* from, const std::string& upperPath);
Devnode* AddChild(Devnode* parent, PDEVICE_OBJECT pdo);   // takes over the caller's reference

// pnp_remove.cpp
void Depart(Devnode* dn);                   // surprise removal, then removal once handles close
void CheckPendingRemovals();
bool AnyRemovalPending();
void RemoveSubtree(Devnode* dn, bool deleteNode);   // query-less removal (shutdown, failed start)
void RemoveOrphans();                       // at shutdown: whatever their handles
NTSTATUS DisableNode(Devnode* dn);
NTSTATUS EnableNode(Devnode* dn);
NTSTATUS RebalanceNode(Devnode* dn);
void ForEachPostOrder(Devnode* dn, const std::function<void(Devnode*)>& fn);
void ForEachPreOrder(Devnode* dn, const std::function<void(Devnode*)>& fn);

// pnp_install.cpp
void InstallDevnode(Devnode* dn);           // Enum key, driver key, Device Parameters, COM name
void WriteEnumKey(Devnode* dn);
std::string ReadPortName(const Devnode* dn);   // PortName of its Device Parameters key
std::optional<std::string> ReadRegString(const std::u16string& key, const std::u16string& name);   // REG_SZ, REG_EXPAND_SZ
void WriteRegValue(const std::u16string& key, const machine::RegValue& value);
void AttachProperties(Devnode* dn);         // what IoGetDeviceProperty and IoOpenDeviceRegistryKey read
void DetachProperties(Devnode* dn);

// driver_images.cpp
// On failure *problem is the reason and *code its CM_PROB_* code (*status: DriverEntry's).
DriverImage* LoadDriver(const std::string& service, std::string* problem, ULONG* code, NTSTATUS* status);
void UnloadIfUnused(DriverImage* image);
void UnloadDriverIfUnused(PDRIVER_OBJECT driver);   // the image of a driver object, if still loaded
void UnloadAll();

// pnp_handles.cpp
size_t OpenHandles(Devnode* dn);            // files open on any device of its subtree's stacks
size_t OwnOpenHandles(Devnode* dn);         // files open on its own stack

}  // namespace sim::pnp::detail
