// One port of the simulated root hub with the device plugged into it, and its hub PDO. The
// PDO's dispatch routines and the bus engine work on this record.
//
// Concurrency: the scheduler switches threads only inside kernel routines, so the port's state
// is changed only between kernel calls and looked up again after each one. IRPs are completed
// after the state is settled, since completion routines may call straight back in.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "usb/bus_timing.h"
#include "usb/usb_sim.h"

namespace sim::usb {

struct UsbPipe;
struct UsbInterface;

struct UsbTransfer {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    UsbPipe* pipe = nullptr;
    bool in = false;
    bool control = false;
    bool shortOk = false;
    SetupPacket setup;
    UCHAR* buffer = nullptr;
    ULONG length = 0;
    ULONG* lengthField = nullptr;    // the URB's TransferBufferLength
    ULONG moved = 0;
    uint64_t sequence = 0;
    VTime submitted = 0;
    std::vector<uint8_t> data;       // bytes that crossed the bus
    std::vector<Fault> faults;       // faults that matched this transfer
    bool cancelOwned = false;        // its cancel routine has it
    USBD_STATUS result = USBD_STATUS_PENDING;
};

struct UsbPipe {
    uint8_t address = 0;             // 0: the default pipe
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    uint16_t maxPacket = 64;
    uint8_t interval = 0;
    ULONG maxTransfer = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    bool halted = false;
    bool parked = false;             // IN pipe waiting for the device to have data
    UsbInterface* owner = nullptr;
    std::deque<UsbTransfer*> queue;
    bool In() const { return (address & 0x80) != 0; }
};

struct UsbInterface {
    uint8_t number = 0;
    uint8_t alternate = 0;
    std::vector<std::unique_ptr<UsbPipe>> pipes;
};

// The selected configuration: a copy of the descriptor the client selected with and the open
// interfaces. Its address is the configuration handle.
struct UsbConfiguration {
    std::vector<uint8_t> descriptor;
    std::map<uint8_t, std::unique_ptr<UsbInterface>> interfaces;
};

class Port {
public:
    Port(std::shared_ptr<DeviceModel> model, unsigned number);
    ~Port();

    // ---- plug state ----
    void CreatePdo();
    PDEVICE_OBJECT pdo() const { return pdo_; }
    DeviceModel& model() { return *model_; }
    std::shared_ptr<DeviceModel> modelPtr() const { return model_; }
    bool connected() const { return connected_; }
    unsigned number() const { return number_; }
    void Disconnect();           // the device left: fail everything, hooks.departed
    void Kick();                 // the device has something new to send

    // ---- dispatch (hub_pdo_*.cpp) ----
    NTSTATUS DispatchPnp(PIRP irp);
    NTSTATUS DispatchPower(PIRP irp);
    NTSTATUS DispatchInternalIoctl(PIRP irp);

    // ---- URBs (urb_*.cpp) ----
    NTSTATUS SubmitUrb(PIRP irp, PURB urb);

    // ---- scripting ----
    std::vector<RequestRecord> log;
    uint64_t overlaps = 0;
    std::vector<Fault> faults;
    CompletionMode completionMode = CompletionMode::Asynchronous;
    struct PowerFailure { UCHAR minor; POWER_STATE_TYPE type; ULONG state; NTSTATUS status; int count; };
    std::vector<PowerFailure> powerFailures;
    IdleScript idleScript;
    PortState State() const;
    bool RemoteWake();

private:
    friend struct PortAccess;
    // URB handling
    NTSTATUS CompleteNow(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status);
    NTSTATUS Finish(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status);
    NTSTATUS SelectConfiguration(PIRP irp, PURB urb);
    NTSTATUS SelectInterface(PIRP irp, PURB urb);
    NTSTATUS ControlRequest(PIRP irp, PURB urb, const SetupPacket& setup, ULONG flags, PVOID buffer, PMDL mdl,
                            ULONG* lengthField);
    NTSTATUS DataTransfer(PIRP irp, PURB urb);
    template <class Record>
    NTSTATUS FixedIn(PIRP irp, PURB urb, Record& r, const SetupPacket& setup);
    NTSTATUS AbortPipe(PIRP irp, PURB urb, bool reset);
    // Runs a standard request on the device at once (selections) and records it.
    ControlReply DeviceRequest(const SetupPacket& setup);
    bool OpenInterface(UsbConfiguration& config, const std::vector<uint8_t>& descriptor, uint8_t number,
                       uint8_t alternate, PUSBD_INTERFACE_INFORMATION info, USBD_STATUS* usbd);
    void CloseInterface(UsbInterface& ifc, std::vector<UsbTransfer*>& cancelled);
    UsbPipe* FindPipe(USBD_PIPE_HANDLE handle);
    bool KnownInterface(USBD_INTERFACE_HANDLE handle);

    // bus engine (bus_engine.cpp)
    NTSTATUS Queue(UsbTransfer* t);
    void ScheduleTick();
    void Tick();
    enum class Step { Progress, Done, Nak };
    Step MovePacket(UsbTransfer* t, unsigned* packets);
    void RunControl(UsbTransfer* t);
    void EndTransfer(UsbTransfer* t, USBD_STATUS status, std::vector<UsbTransfer*>& done);
    void CompleteTransfer(UsbTransfer* t);
    void FailAllTransfers(USBD_STATUS status);
    std::vector<Fault> MatchFaults(uint8_t endpoint, int request);
    static void CancelTransfer(PDEVICE_OBJECT device, PIRP irp);
    void Detach(UsbTransfer* t);   // takes it off its pipe queue
    void Retire(UsbTransfer* t, USBD_STATUS status);
    // Takes back transfers from their cancel routines and retires them; returns the IRPs to
    // complete (those whose cancel routine already runs are left to it).
    std::vector<PIRP> Reclaim(const std::vector<UsbTransfer*>& list, USBD_STATUS status);   // URB and IRP statuses written, logged, freed
    void OpenPipes(std::vector<UsbPipe*>& out) const;   // deterministic order: interface number, endpoint order
    std::vector<UsbPipe*> OpenPipes() const {
        std::vector<UsbPipe*> out;
        OpenPipes(out);
        return out;
    }

    // power and idle (hub_pdo_power.cpp, hub_pdo_ioctl.cpp)
    NTSTATUS SubmitIdle(PIRP irp);
    void StartIdleThread(PIRP irp, uint64_t generation);
    void CompleteIdle(NTSTATUS status);
    static void CancelIdle(PDEVICE_OBJECT device, PIRP irp);
    static void CancelWaitWake(PDEVICE_OBJECT device, PIRP irp);
    void CompleteWaitWake(NTSTATUS status);
    // IRPs the port holds (idle notification, wait-wake): completed once, power IRPs with
    // PoStartNextPowerIrp; CompleteHeld leaves an IRP whose cancel routine runs to that routine.
    static void EndHeldIrp(PIRP irp, NTSTATUS status, bool power);
    static void CompleteHeld(PIRP& slot, NTSTATUS status, bool power);
    void CyclePort();
    void ResetPort();
    ULONG ReservedBandwidth();
    void DropPendingPowerIrps(NTSTATUS status);

    std::shared_ptr<DeviceModel> model_;
    unsigned number_;
    PDEVICE_OBJECT pdo_ = nullptr;
    bool connected_ = true;
    bool started_ = false;
    bool removed_ = false;
    bool deleted_ = false;
    DEVICE_POWER_STATE devicePower_ = PowerDeviceD0;
    SYSTEM_POWER_STATE systemPower_ = PowerSystemWorking;
    bool suspended_ = false;
    unsigned cycles_ = 0;

    UsbPipe defaultPipe_;
    std::unique_ptr<UsbConfiguration> config_;
    std::set<UsbPipe*> livePipes_;
    std::list<std::unique_ptr<UsbTransfer>> transfers_;
    uint64_t nextSequence_ = 1;
    uint64_t tickEvent_ = 0;
    VTime tickAt_ = -1;
    bool ticking_ = false;
    bool kicked_ = false;
    bool disconnectAfterTick_ = false;
    size_t roundRobin_ = 0;
    // Storage the bus engine reuses from tick to tick.
    std::vector<UsbPipe*> tickPipes_, tickBulk_, schedulePipes_;
    std::vector<UsbTransfer*> tickDone_;
    std::vector<uint8_t> packet_;
    bool frameControlOwned_ = false;

    PIRP idleIrp_ = nullptr;
    uint64_t idleGeneration_ = 0;
    unsigned idleCallbacks_ = 0;
    PIRP waitWakeIrp_ = nullptr;
};

// Port of a hub PDO (null for another device), and the registry of all ports of the run.
Port* PortOf(PDEVICE_OBJECT pdo);
Port* PortOfModel(const DeviceModel& model);
const BusHooks& Hooks();
PDEVICE_OBJECT PlugIntoPort(std::shared_ptr<DeviceModel> model, unsigned port);
PDEVICE_OBJECT RootHubPdo();          // the root hub's own PDO, made on first use
std::vector<Port*> ConnectedPorts();  // port order

// Whether request records of this run keep the bytes that crossed the bus.
bool KeepingPayloads();

// Completion of an URB's IRP with both statuses (URB status first).
NTSTATUS NtStatusFromUsbd(USBD_STATUS status);


}  // namespace sim::usb
