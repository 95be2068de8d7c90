// The I/O manager's per-machine state, shared by the io_*.cpp files.
//
// The scheduler runs one simulated thread at a time and switches only inside kernel routines,
// so this state needs no lock as long as no kernel routine is called while it is half updated.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/io_sim.h"
#include "kernel/io_text.h"

namespace sim::io::detail {

using sim::io::FromCounted;
using sim::io::FromUtf8;
using sim::io::ToUtf8;
using sim::io::UpcaseKey;

enum class ObjectKind { Device, Driver, File };

struct ObjectRecord {
    ObjectKind kind;
    void* object = nullptr;
    LONG references = 1;        // the creation reference, dropped by delete / close
    bool deleted = false;
    std::unique_ptr<unsigned char[]> memory;
    std::u16string name;        // device name, driver name, file name
    std::u16string aux;         // driver: service key name
    uint64_t serial = 0;
    // devices
    PDEVICE_OBJECT attachedTo = nullptr;
    // drivers
    std::vector<std::pair<PVOID, std::unique_ptr<unsigned char[]>>> extensions;
    std::map<ULONG, std::string> messages;
    // files: how to tell the file's owner that the last reference went
    std::function<void(PFILE_OBJECT)> onLastReference;
};

enum class IrpOrigin { Allocated, DriverMemory, Built, Manager };
enum class IrpPhase { Idle, InFlight, Returned, Completed, Freed };

// What the I/O manager does when an IRP it made has run all its completion routines.
struct IrpFinish {
    PVOID userOutput = nullptr;       // buffered output is copied here
    ULONG userOutputLength = 0;
    std::function<void(PIRP)> done;   // after results are copied back, before the IRP is freed
    std::string what;                 // for reports
};

struct IrpRecord {
    uint64_t serial = 0;
    IrpOrigin origin = IrpOrigin::DriverMemory;
    IrpPhase phase = IrpPhase::Idle;
    uint64_t calls = 0;              // IoCallDriver calls made with it, to see a resubmission
    std::vector<std::pair<int, PDEVICE_OBJECT>> deviceRefs;  // (location, device) held by IoCallDriver
    std::vector<int> pendingChecks;  // locations whose dispatch returned STATUS_PENDING unmarked
    std::unique_ptr<IrpFinish> finish;
    std::string allocatedBy;         // thread name
};

// One IoCallDriver in progress.
struct CallFrame {
    PIRP irp;
    uint64_t serial;
    int location;
    bool passed = false;             // completion moved past this location
    bool markedAtPass = false;
};

struct NameEntry {
    std::u16string name;             // as created
    PDEVICE_OBJECT device = nullptr; // a device, or a link aimed straight at one
    bool isLink = false;
    std::u16string target;           // link target path
    bool unprotected = false;
    bool deviceInterface = false;
    int interfaceUses = 0;
};

struct InterfaceRecord {
    DeviceInterface info;
    std::u16string linkKey;          // namespace key of the link (no reference string)
};

struct PendingErrorEntry {
    std::unique_ptr<unsigned char[]> memory;
    size_t size = 0;
    PVOID ioObject = nullptr;
};

struct State {
    uint64_t nextSerial = 1;
    ULONG nextAutoName = 0;
    std::unordered_map<const void*, std::unique_ptr<ObjectRecord>> objects;
    std::vector<PDEVICE_OBJECT> deviceOrder;
    std::vector<PDRIVER_OBJECT> driverOrder;
    std::map<std::u16string, NameEntry> names;         // key: UpcaseKey(normalised name)
    std::unordered_map<PIRP, IrpRecord> irps;
    std::vector<CallFrame*> frames;
    std::vector<InterfaceRecord> interfaces;
    std::unordered_map<PVOID, PendingErrorEntry> pendingErrors;
    std::vector<ErrorLogEntry> errorLog;
    ULONG errorSequence = 0;
    std::function<void(PDRIVER_OBJECT)> lastDeviceGone;   // a driver's last device object was freed
    uint64_t probeCountdown = 0;
    NTSTATUS probeFailure = STATUS_SUCCESS;
};

// State of one run of the machine: made on first use, its end-of-run check registered for
// every run that uses it, dropped when the run ends.
template <class T>
class RunState {
public:
    explicit RunState(void (*endOfRun)(T&)) : endOfRun_(endOfRun) {}
    T& Get() {
        if (!resetRegistered_) {
            resetRegistered_ = true;
            sim::AddResetHook([this] {
                state_.reset();
                checkRegistered_ = false;
            });
        }
        if (!state_) state_ = std::make_unique<T>();
        if (!checkRegistered_ && sim::Running()) {
            checkRegistered_ = true;
            sim::AddEndOfRunCheck([this] {
                if (state_) endOfRun_(*state_);
            });
        }
        return *state_;
    }

private:
    void (*endOfRun_)(T&);
    std::unique_ptr<T> state_;
    bool resetRegistered_ = false;
    bool checkRegistered_ = false;
};

State& S();
ObjectRecord* Find(const void* object);        // null when unknown
ObjectRecord* DeviceRecord(PDEVICE_OBJECT device);
IrpRecord& Track(PIRP irp, IrpOrigin origin);  // (re)starts tracking an IRP
IrpRecord* TrackedIrp(PIRP irp);
void DropIrpReferences(IrpRecord& record);
void ReleaseTracking(PIRP irp);                // the IRP's memory is going away

// Objects whose creation reference is gone are freed when the last reference goes.
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& fileName);
void FreeObject(ObjectRecord* record);

// Buffers of I/O-manager IRPs, set up the way the transfer method asks.
enum class Transfer { DeviceControl, Read, Write };
NTSTATUS PrepareBuffers(PIRP irp, PIO_STACK_LOCATION stack, ULONG method, Transfer kind, PVOID input, ULONG inputLength,
                        PVOID output, ULONG outputLength, KPROCESSOR_MODE mode, IrpFinish& finish);
void ReleaseBuffers(PIRP irp);                  // frees the system buffer and unlocks and frees the MDLs
PIRP AllocateManagerIrp(CCHAR stackSize, IrpOrigin origin);
void DiscardManagerIrp(PIRP irp);               // an IRP that was never sent

// Namespace.
std::u16string NormaliseName(std::u16string_view path);
NTSTATUS InsertName(const std::u16string& name, NameEntry entry);
void RemoveName(const std::u16string& name);

// Interfaces of a PDO that is being deleted are disabled.
void DeviceGone(PDEVICE_OBJECT device);

// The dispatch routine of every major function a driver leaves unset.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);

[[noreturn]] void Violation(ULONG code, const std::string& rule, const std::string& detail);
std::string Describe(PDEVICE_OBJECT device);
std::string Describe(PIRP irp);     // by the run's own numbers, never by address
uint64_t IrpNumber(PIRP irp);       // 0 for an IRP never tracked

}  // namespace sim::io::detail
