// The USB stack's C++ interface for the PnP manager, the runner and tests. Product code never
// includes this; drivers see only the hub PDO and its IRPs.
//
// Every plugged virtual device gets a port on the root hub and a hub PDO (a device object of
// the internal driver \Driver\usbhub). The PDO answers the PnP, power and internal USB IRPs;
// transfers take modelled bus time on the virtual clock and complete at DISPATCH_LEVEL.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/sim.h"
#include "usb/device_model.h"

// What requests to a device that is not in D0 (or is selectively suspended) complete with.
#ifndef STATUS_DEVICE_POWERED_OFF
#define STATUS_DEVICE_POWERED_OFF ((NTSTATUS)0xC000028FL)
#endif

namespace sim::usb {

// ---- attaching devices (inside a run; any IRQL up to DISPATCH_LEVEL) ----

// Who is told when devices come and go: the PnP manager wires itself in here. Called outside
// any lock of the stack; `departed` is followed by the PDO's surprise removal and removal.
struct BusHooks {
    std::function<void(PDEVICE_OBJECT pdo)> arrived;
    std::function<void(PDEVICE_OBJECT pdo)> departed;
};
void SetBusHooks(BusHooks hooks);

// Plugs the model into a port of the root hub and returns its new hub PDO (hooks.arrived is
// called). Port 0 takes the port the model was last plugged into when it is free, else the
// lowest free one; a named port must be free. Throws std::invalid_argument for a port in use.
PDEVICE_OBJECT Plug(std::shared_ptr<DeviceModel> model, unsigned port = 0);
constexpr unsigned kRootHubPorts = 15;
// Pulls the device out: transfers in flight fail, new requests are refused, hooks.departed.
void Unplug(PDEVICE_OBJECT pdo);
// Remote wake from the device: completes an armed IRP_MN_WAIT_WAKE. False when none is armed
// or the device has not been allowed to wake (SET_FEATURE(DEVICE_REMOTE_WAKEUP)).
bool RemoteWake(PDEVICE_OBJECT pdo);
// After IRP_MN_REMOVE_DEVICE of a departed device the PDO is deleted; these stay valid.
bool IsConnected(PDEVICE_OBJECT pdo);
std::shared_ptr<DeviceModel> ModelOf(PDEVICE_OBJECT pdo);
// The PDO of the port a model is plugged into now, or null.
PDEVICE_OBJECT PdoOf(const DeviceModel& model);
std::vector<PDEVICE_OBJECT> Pdos();   // every PDO made in this run, plug order

// ---- what the device saw ----

struct RequestRecord {
    uint64_t sequence = 0;        // submission order
    VTime submitted = 0, completed = 0;
    uint8_t endpoint = 0;         // 0 for the default pipe, else the endpoint address
    bool control = false;
    SetupPacket setup;            // control requests only
    ULONG length = 0;             // bytes that crossed the bus (OUT sent, IN received)
    std::vector<uint8_t> data;    // those bytes, when the run keeps payloads
    USBD_STATUS status = 0;
};
// Records keep only lengths and statuses unless the run asks for the bytes too (before the
// requests it wants to see; until the run ends).
void KeepRequestPayloads(bool keep = true);
std::vector<RequestRecord> RequestLog(PDEVICE_OBJECT pdo);
void ClearRequestLog(PDEVICE_OBJECT pdo);
// Control requests submitted on the default pipe while another was still in flight.
uint64_t OverlappingControlRequests(PDEVICE_OBJECT pdo);

// The configuration the client selected, as the stack keeps it: the descriptor it selected
// with (wTotalLength bytes) and the setting of each open interface. nullopt while unconfigured.
struct SelectedConfigurationState {
    std::vector<uint8_t> descriptor;
    std::map<uint8_t, uint8_t> settings;   // interface number -> alternate setting
};
std::optional<SelectedConfigurationState> SelectedConfiguration(PDEVICE_OBJECT pdo);

// ---- fault injection ----

enum class FaultKind {
    Stall,                 // the endpoint answers STALL (halting a non-default pipe)
    NakForever,            // the endpoint never answers: the transfer pends until cancelled
    XactError,             // transaction errors after `bytes` bytes: USBD_STATUS_XACT_ERROR
    Babble,                // the device babbles: USBD_STATUS_BABBLE_DETECTED
    DeviceGone,            // USBD_STATUS_DEVICE_GONE
    ShortPacket,           // the device ends an IN transfer with a packet of `bytes` bytes
    LateCompletion,        // the transfer ends `delay` later than the bus would end it
    DisconnectMidTransfer, // the device is pulled out after `bytes` bytes of the transfer
};
struct Fault {
    FaultKind kind = FaultKind::Stall;
    int endpoint = -1;     // endpoint address, 0 for the default pipe, -1 any
    int request = -1;      // bRequest of control requests, -1 any
    int count = 1;         // matching transfers it applies to; -1 for ever
    uint32_t bytes = 0;
    VTime delay = 0;
};
void InjectFault(PDEVICE_OBJECT pdo, const Fault& fault);
void ClearFaults(PDEVICE_OBJECT pdo);

// ---- scripting the stack's answers ----

// Asynchronous (default): every URB is completed from a later bus event. Synchronous: URBs
// that need no bus time (selections, pipe and frame requests, control requests) complete
// inside IoCallDriver; bulk and interrupt transfers still take bus time.
enum class CompletionMode { Asynchronous, Synchronous };
void SetCompletionMode(PDEVICE_OBJECT pdo, CompletionMode mode);

// The next power IRP of this minor (IRP_MN_SET_POWER / IRP_MN_QUERY_POWER) to the given state
// fails with `status`; count -1 for ever.
void FailPowerIrp(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, ULONG state, NTSTATUS status,
                  int count = 1);

// Idle notification: after `callbackDelay` of virtual time the stack calls the client's idle
// callback from its own PASSIVE_LEVEL thread (unless callCallback is false); after the callback
// returns the port is suspended. With completeStatus set, the IRP is then completed with it
// after `completeDelay`; otherwise it stays pending until cancelled or the device goes.
struct IdleScript {
    VTime callbackDelay = 0;
    bool callCallback = true;
    bool complete = false;
    NTSTATUS completeStatus = STATUS_SUCCESS;
    VTime completeDelay = 0;
};
void SetIdleScript(PDEVICE_OBJECT pdo, const IdleScript& script);

struct PortState {
    bool connected = false;
    bool started = false;          // IRP_MN_START_DEVICE seen and not stopped/removed since
    bool removed = false;          // IRP_MN_REMOVE_DEVICE seen
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
    bool suspended = false;        // selectively suspended after the idle callback
    bool idlePending = false;
    unsigned idleCallbacks = 0;
    bool waitWakePending = false;
    unsigned cycles = 0;           // IOCTL_INTERNAL_USB_CYCLE_PORT requests
    size_t pendingTransfers = 0;
    unsigned portNumber = 0;
};
PortState StateOf(PDEVICE_OBJECT pdo);

}  // namespace sim::usb
