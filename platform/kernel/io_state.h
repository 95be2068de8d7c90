// The I/O manager's per-machine state, shared by the io_*.cpp files.
//
// The scheduler runs one simulated thread at a time and switches only inside kernel routines,
// so this state needs no lock as long as no kernel routine is called while it is half updated.
#pragma once

#include <functional>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kernel/io_sim.h"
#include "kernel/io_text.h"
#include "kernel/ptr_map.h"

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

// A few entries in place, more on the heap (deeper stacks than the drivers build). The places
// are not filled before use: T is a plain record.
template <class T, size_t N>
class SmallList {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return i < N ? inline_[i] : more_[i - N]; }
    void push_back(const T& v) {
        if (size_ < N) {
            inline_[size_] = v;
        } else {
            more_.push_back(v);
        }
        ++size_;
    }
    // Removes entry i; the last entry takes its place.
    void RemoveAt(size_t i) {
        (*this)[i] = (*this)[size_ - 1];
        if (size_ > N) more_.pop_back();
        --size_;
    }
    void clear() {
        size_ = 0;
        more_.clear();
    }

private:
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
    T inline_[N];
    std::vector<T> more_;
    size_t size_ = 0;
};

struct DeviceRef {
    int location;
    ObjectRecord* device;   // the device's record, referenced
};

// The verifier's record of an IRP. An IRP from IoAllocateIrp carries it in its own pool block;
// other IRPs (driver memory) get one of the I/O manager's.
struct IrpRecord {
    uint64_t serial = 0;
    IrpOrigin origin = IrpOrigin::DriverMemory;
    IrpPhase phase = IrpPhase::Idle;
    uint64_t calls = 0;              // IoCallDriver calls made with it, to see a resubmission
    SmallList<DeviceRef, 8> deviceRefs;   // held by IoCallDriver, one per location in use
    SmallList<int, 4> pendingChecks;      // locations whose dispatch returned STATUS_PENDING unmarked
    std::unique_ptr<IrpFinish> finish;
    const void* allocatedBy = nullptr;    // the thread (sim::Thread)
};

// One IoCallDriver in progress.
struct CallFrame {
    PIRP irp;
    uint64_t serial;
    int location;
    bool passed = false;             // completion moved past this location
    bool markedAtPass = false;
};

// What the I/O manager knows of an IRP address: its record, or the freed mark and the number
// the IRP had when its memory went.
struct IrpSlot {
    IrpRecord* record = nullptr;
    uint64_t freedNumber = 0;
};

// The record every IRP whose memory went back to the pool is tracked as; never written.
extern IrpRecord g_freedIrp;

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

// Object records by object address; the table owns them.
class ObjectTable {
public:
    ObjectTable() = default;
    ObjectTable(const ObjectTable&) = delete;
    ObjectTable& operator=(const ObjectTable&) = delete;
    ~ObjectTable() {
        index_.ForEach([](const void*, ObjectRecord*& r) { delete r; });
    }
    ObjectRecord* Find(const void* object) {
        ObjectRecord** r = index_.Find(object);
        return r == nullptr ? nullptr : *r;
    }
    void emplace(const void* object, std::unique_ptr<ObjectRecord> record) {
        if (ObjectRecord* old = Find(object)) delete old;
        index_.Put(object, record.release());
    }
    void erase(const void* object) {
        ObjectRecord* r = Find(object);
        index_.Erase(object);
        delete r;
    }

private:
    PtrMap<ObjectRecord*> index_;
};

struct State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    uint64_t nextSerial = 1;
    ULONG nextAutoName = 0;
    ObjectTable objects;
    std::vector<PDEVICE_OBJECT> deviceOrder;
    std::vector<PDRIVER_OBJECT> driverOrder;
    std::map<std::u16string, NameEntry> names;         // key: UpcaseKey(normalised name)
    PtrMap<IrpSlot> irps;                              // an IRP's record, or the freed mark
    PIRP lastIrp = nullptr;                            // the last lookup, kept until irps changes
    IrpRecord* lastRecord = nullptr;
    std::vector<std::unique_ptr<IrpRecord>> driverIrpRecords;   // records of driver-memory IRPs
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
    __attribute__((always_inline)) T& Get() {
        if (current_ != nullptr) return *current_;
        return Slow();
    }
    // The state of the running machine, or null when none was made (never makes one).
    T* Current() const { return current_ != nullptr ? current_ : state_.get(); }

private:
    T& Slow() {
        if (!resetRegistered_) {
            resetRegistered_ = true;
            sim::AddResetHook([this] {
                current_ = nullptr;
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
        // From here on, this run reaches its state straight through the pointer.
        if (checkRegistered_) current_ = state_.get();
        return *state_;
    }

    void (*endOfRun_)(T&);
    std::unique_ptr<T> state_;
    bool resetRegistered_ = false;
    bool checkRegistered_ = false;
    T* current_ = nullptr;
};

void EndOfRunChecks(State& s);
extern RunState<State> g_ioState;
__attribute__((always_inline)) inline State& S() { return g_ioState.Get(); }
inline State* CurrentState() { return g_ioState.Current(); }   // null when this run made none
inline ObjectRecord* Find(const void* object) { return S().objects.Find(object); }   // null when unknown
inline ObjectRecord* DeviceRecord(PDEVICE_OBJECT device) {
    ObjectRecord* r = Find(device);
    return r != nullptr && r->kind == ObjectKind::Device ? r : nullptr;
}
LONG DereferenceLast(ObjectRecord* record);     // the reference that may be the last one
// ObDereferenceObject of a known record.
inline LONG Dereference(ObjectRecord* record) {
    if (record->references > 1) return --record->references;
    return DereferenceLast(record);
}
// (Re)starts tracking an IRP; `storage` is the record room of an IRP's own pool block.
IrpRecord& Track(PIRP irp, IrpOrigin origin, void* storage = nullptr);
inline IrpRecord* TrackedIrp(PIRP irp) {
    State& s = S();
    if (s.lastIrp == irp && irp != nullptr) return s.lastRecord;
    IrpSlot* slot = s.irps.Find(irp);
    s.lastIrp = irp;
    s.lastRecord = slot == nullptr ? nullptr : slot->record;
    return s.lastRecord;
}
// Every change of irps goes through here.
inline void SetIrpRecord(State& s, PIRP irp, IrpRecord* record) {
    s.irps.Put(irp, IrpSlot{record, 0});
    s.lastIrp = irp;
    s.lastRecord = record;
}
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

// IoCancelIrp for a request that may be finishing elsewhere: stillRunning is asked with the
// cancel spin lock held, and a request that has ended is left alone. CancelIo uses it, as the
// system's thread-bound cancel cannot meet a request whose last stage has freed it.
BOOLEAN CancelIrpIfRunning(PIRP irp, const std::function<bool()>& stillRunning);

}  // namespace sim::io::detail
