// The PnP manager's C++ interface for the rest of the simulator (USB stack, runner) and for
// tests. Product code never includes this.
//
// One PnP manager thread owns the device tree and sends every PnP IRP, at PASSIVE_LEVEL, with
// IoStatus.Status preset to STATUS_NOT_SUPPORTED. The operations below queue work for it; the
// blocking ones wait until it is done.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/sim.h"
#include "pnp/machine.h"

namespace sim::pnp {

enum class State {
    Enumerated,       // queried, no driver asked yet
    NoDriver,         // no binding, no image, or the driver failed to load or add
    Started,
    StopPending,
    Stopped,
    RemovePending,
    SurpriseRemoved,  // waiting for its handles to close
    Disabled,
    Failed,           // start failed or the device reported itself failed
    Removed,          // its PDO is gone (kept only in records)
};
const char* StateName(State state);

// Device Manager's problem codes for a devnode that has no running driver.
constexpr ULONG CM_PROB_INVALID_DATA = 9;           // no usable device ID
constexpr ULONG CM_PROB_FAILED_START = 10;
constexpr ULONG CM_PROB_DISABLED = 22;
constexpr ULONG CM_PROB_FAILED_INSTALL = 28;        // no driver is bound to its IDs
constexpr ULONG CM_PROB_FAILED_ADD = 31;
constexpr ULONG CM_PROB_FAILED_DRIVER_ENTRY = 37;
constexpr ULONG CM_PROB_DRIVER_FAILED_LOAD = 39;    // service or image missing, or the image does not load
const char* ProblemName(ULONG code);                // "CM_PROB_FAILED_START", or empty

enum class RemovalOrder {
    ChildrenFirst,    // as the system does
    ParentFirst,      // the parent gets IRP_MN_REMOVE_DEVICE before its children (orphan tests)
};

struct Config {
    std::vector<machine::Binding> bindings;
    std::map<std::string, std::string> images;   // upper-case ImagePath -> image file
    std::string imageDir;                        // base of relative image files
    unsigned firstComPort = 3;
    // Whether the file of a driver image is on the machine's drives (by its ImagePath); unset:
    // every mapped image is there.
    std::function<bool(const std::string& imagePath)> imageFilePresent;
};

// Starts the PnP manager thread with an empty tree (the root and the USB root hub) and the
// power manager. Inside a run, at PASSIVE_LEVEL.
void Start(const Config& config);
// Removes every devnode (children first), unloads every driver and ends the manager's threads.
void Stop();
bool Started();

// ---- the USB root hub: callable at IRQL <= DISPATCH_LEVEL, queued, return at once ----

// A device appeared on the root hub; the manager takes its own reference on the PDO.
void ReportArrival(PDEVICE_OBJECT pdo);
// The device left the root hub: surprise removal now, removal once its handles are closed.
void ReportDeparture(PDEVICE_OBJECT pdo);

// ---- operations for tests and scenarios (PASSIVE_LEVEL, never on the manager's thread) ----

void WaitIdle();   // until the queue is empty and nothing is being enumerated
// Query-remove then remove; a veto is answered with cancel-remove and its status returned.
NTSTATUS Disable(const std::string& instancePath);
NTSTATUS Enable(const std::string& instancePath);
// Query-stop, stop and start again; a veto is answered with cancel-stop and returned.
NTSTATUS Rebalance(const std::string& instancePath);
void SetRemovalOrder(RemovalOrder order);

struct DevnodeView {
    std::string instancePath;
    std::string parentPath;
    int depth = 0;                 // the root hub's devices are at depth 1
    std::string deviceId, instanceId;
    std::vector<std::string> hardwareIds, compatibleIds;
    std::string description, location;
    std::string service;           // bound service, empty when none
    std::string classGuid, driverKey;   // driver key: {guid}\NNNN
    std::string comName;           // PortName of the Device Parameters key
    std::string problem;           // why no driver runs, empty when fine
    ULONG problemCode = 0;         // CM_PROB_*, 0 when fine
    NTSTATUS problemStatus = 0;    // status of the call that failed, STATUS_SUCCESS when none did
    State state = State::Enumerated;
    ULONG pnpDeviceState = 0;
    DEVICE_CAPABILITIES capabilities{};
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<std::string> deviceNames;   // named devices of the stack, bottom up
};
std::vector<DevnodeView> Tree();   // depth first, parents before children, root hub excluded
std::optional<DevnodeView> Find(const std::string& instancePath);   // case-insensitive
// The one devnode whose instance path starts with the text (case-insensitive); null if none or
// several match.
std::optional<DevnodeView> FindByPrefix(const std::string& prefix);
std::string DevnodePathOf(PDEVICE_OBJECT device);   // any device of a stack; empty if none

// Every PnP IRP the manager sent, oldest first.
struct IrpRecord {
    std::string instancePath;
    UCHAR minor = 0;
    ULONG detail = 0;          // QUERY_ID type, relation type, text type
    NTSTATUS status = 0;
    KIRQL irql = PASSIVE_LEVEL;
    bool onManagerThread = false;
    NTSTATUS presetStatus = 0;
};
std::vector<IrpRecord> IrpLog();
std::string FormatIrp(const IrpRecord& record);   // "QUERY_ID(DeviceID) USB\...\x -> 0x00000000"
const char* MinorName(UCHAR minor);

// Messages the manager wants a person to see (image missing, DriverEntry failed, leaks at
// unload), oldest first.
std::vector<std::string> Events();

// The ImagePath of every driver image loaded now, as its service key gives it.
std::vector<std::string> LoadedImagePaths();

}  // namespace sim::pnp
