// Object records, Ob* reference counting, device and driver objects, device stacks.
#include <algorithm>
#include <cstdio>
#include <new>

#include "kernel/io_state.h"
#include "kernel/machine.h"

namespace sim::io::detail {
namespace {


// These go into the Type field at the head of each object. ObReferenceObjectByPointer does not
// read them; it goes by the kind in the object record.
constexpr CSHORT kTypeDevice = 3;
constexpr CSHORT kTypeDriver = 4;
constexpr CSHORT kTypeFile = 5;

// Only the addresses of these two bytes matter. They give IoFileObjectType and IoDeviceObjectType
// distinct values to compare, and nothing reads what they hold.
char g_fileTypeToken;
char g_deviceTypeToken;

}  // namespace

// Completes the request with no data. The status is returned as a constant because the IRP may be
// gone once IoCompleteRequest has run, so it must not be read again.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

RunState<State> g_ioState(EndOfRunChecks);

// It never returns, and callers rely on that: they use a record right after the null check that
// leads here.
[[noreturn]] void Violation(ULONG code, const std::string& rule, const std::string& detail) {
    sim::BugCheck(code, rule, detail);
}

// Builds text such as "device #5 \Device\X of \Driver\Y". The name is left out for an unnamed
// device, and the driver part when its record is no longer known. The serial keeps reports the
// same from run to run, which an address would not.
std::string Describe(PDEVICE_OBJECT device) {
    ObjectRecord* r = DeviceRecord(device);
    std::string out = r != nullptr ? "device #" + std::to_string(r->serial) : std::string("unknown device");
    if (r != nullptr) {
        if (!r->name.empty()) out += " " + ToUtf8(r->name);
        if (device->DriverObject != nullptr)
            if (ObjectRecord* d = Find(device->DriverObject)) out += " of " + ToUtf8(d->name);
    }
    return out;
}

// Runs when the count has reached zero. Erasing the table entry deletes the record and with it the
// memory of the object itself, so everything still needed is read from the object first. Dropping
// the reference it held on another object comes last and may free that one in turn: a file frees
// its deleted device, which frees its driver.
void FreeObject(ObjectRecord* record) {
    State& s = S();
    const void* key = record->object;
    if (record->kind == ObjectKind::Device) {
        // A deleted device stays on its driver's list until its last reference goes; only then
        // may the driver unload.
        auto* device = static_cast<PDEVICE_OBJECT>(record->object);
        PDRIVER_OBJECT driver = device->DriverObject;
        bool lastOfDriver = false;
        if (driver != nullptr) {
            // Walks the links rather than the devices, so unlinking the first device, which the
            // driver object points to, needs no special case.
            for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
                if (*link == device) {
                    *link = device->NextDevice;
                    break;
                }
            }
            // Tested after the unlinking. A sibling that is deleted but still referenced is on the
            // list too, so it holds the hook back until it is freed as well.
            lastOfDriver = driver->DeviceObject == nullptr;
        }
        s.objects.erase(key);
        if (driver != nullptr) {
            // The hook runs while this device's reference still holds the driver object. If the
            // reference were dropped first, the hook could be handed a freed driver.
            if (lastOfDriver && s.lastDeviceGone) s.lastDeviceGone(driver);
            ObfDereferenceObject(driver);
        }
        return;
    }
    if (record->kind == ObjectKind::File) {
        auto* file = static_cast<PFILE_OBJECT>(record->object);
        PDEVICE_OBJECT device = file->DeviceObject;
        s.objects.erase(key);
        if (device != nullptr) ObfDereferenceObject(device);
        return;
    }
    s.objects.erase(key);
}

// The new file has one reference, the creation one, and itself holds one on the device until
// FreeObject. A device address that is not in the table ends in a bug check.
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& fileName) {
    auto record = std::make_unique<ObjectRecord>();
    record->kind = ObjectKind::File;
    record->serial = S().nextSerial++;
    record->name = fileName;
    record->memory.reset(new unsigned char[sizeof(FILE_OBJECT)]());
    auto* file = reinterpret_cast<PFILE_OBJECT>(record->memory.get());
    file->Type = kTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    // The buffer is the record's own string, so the record's name must not change while the file
    // exists. Lengths are in bytes: "\Tsp" has 4 characters and gives 8. MaximumLength leaves no
    // room for a terminator.
    file->FileName.Buffer = record->name.empty() ? nullptr : record->name.data();
    file->FileName.Length = static_cast<USHORT>(record->name.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = file->FileName.Length;
    record->object = file;
    ObfReferenceObject(device);
    S().objects.emplace(file, std::move(record));
    return file;
}

// Leaks are listed in a fixed order: IRPs by their number, the rest by name.
void EndOfRunChecks(State& s) {
    // Texts are gathered with their serials first and reported after sorting, since the table is
    // keyed by address and its order says nothing about age.
    std::vector<std::pair<uint64_t, std::string>> irps;
    s.irps.ForEach([&irps](const void* key, IrpSlot& slot) {
        auto* irp = static_cast<PIRP>(const_cast<void*>(key));
        const IrpRecord& rec = *slot.record;
        const bool managerMade = rec.origin == IrpOrigin::Manager || rec.origin == IrpOrigin::Built;
        // An IRP in flight is reported whatever its origin. One the I/O manager made is also
        // reported when it has completed but was not freed. For an IRP from IoAllocateIrp that is
        // not in flight, the branch below reports the missing free instead. Driver-memory IRPs
        // count only while in flight, as their memory is the driver's own.
        if (rec.phase == IrpPhase::InFlight || (managerMade && rec.phase != IrpPhase::Freed)) {
            std::string what = rec.finish ? rec.finish->what : std::string();
            irps.emplace_back(rec.serial, "IRP still outstanding at end of run: " + Describe(irp) +
                                              (what.empty() ? "" : " (" + what + ")"));
        } else if (rec.origin == IrpOrigin::Allocated && rec.phase != IrpPhase::Freed) {
            const std::string by = rec.allocatedBy != nullptr ? static_cast<const sim::SimThread*>(rec.allocatedBy)->name : "";
            irps.emplace_back(rec.serial, "IRP from IoAllocateIrp never freed: " + Describe(irp) +
                                              (by.empty() ? "" : " (allocated by " + by + ")"));
        }
    });
    std::sort(irps.begin(), irps.end());
    for (auto& [serial, text] : irps) sim::ReportLeak(text);
    // The names are in a sorted map, so these need no sorting. Links of device interfaces are
    // passed over, as they are not made by IoCreateSymbolicLink.
    for (auto& [key, entry] : s.names) {
        if (entry.isLink && !entry.deviceInterface)
            sim::ReportLeak("symbolic link left at end of run: " + ToUtf8(entry.name) + " -> " + ToUtf8(entry.target));
    }
    // Pending entries sit in an unordered map keyed by address, so the finished texts are sorted
    // before they are reported.
    std::vector<std::string> entries;
    for (auto& [entry, pending] : s.pendingErrors) {
        ObjectRecord* owner = Find(pending.ioObject);
        std::string of = owner == nullptr                       ? std::string("an unknown object")
                         : owner->kind == ObjectKind::Device ? Describe(static_cast<PDEVICE_OBJECT>(pending.ioObject))
                                                              : ToUtf8(owner->name);
        entries.push_back("error-log entry allocated and never written, for " + of);
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& e : entries) sim::ReportLeak(e);
}

}  // namespace sim::io::detail

using namespace sim::io::detail;

extern "C" {
POBJECT_TYPE IoFileObjectType = &sim::io::detail::g_fileTypeToken;
POBJECT_TYPE IoDeviceObjectType = &sim::io::detail::g_deviceTypeToken;
}

// ---- Ob ----------------------------------------------------------------------------------------

LONG_PTR ObfReferenceObject(PVOID Object) {
    ObjectRecord* r = Find(Object);
    if (r == nullptr) Violation(REFERENCE_BY_POINTER, "object-unknown", "ObReferenceObject of an object that does not exist");
    return ++r->references;
}

// Dereference handles counts above one inline and leaves the step from 1 to 0 to DereferenceLast.
// After that step the object may be gone, so the caller must not touch it.
LONG_PTR ObfDereferenceObject(PVOID Object) {
    ObjectRecord* r = Find(Object);
    if (r == nullptr) Violation(REFERENCE_BY_POINTER, "object-unknown", "ObDereferenceObject of an object that does not exist");
    return Dereference(r);
}

// Reached with a count of one or less. A count already at zero is a bug check, not a second free.
LONG sim::io::detail::DereferenceLast(ObjectRecord* r) {
    if (r->references <= 0) Violation(REFERENCE_BY_POINTER, "object-reference-underflow", "reference count below zero");
    const LONG left = --r->references;
    if (left == 0) {
        if (r->kind == ObjectKind::File && r->onLastReference) {
            // A file with an owner callback is not freed here: the callback gets the file object
            // with its count at zero. The function is moved out of the record first, so it runs
            // once and stays valid even if the record is deleted during the call. Neither r nor
            // the file is used afterwards.
            auto onLast = std::move(r->onLastReference);
            r->onLastReference = nullptr;
            onLast(static_cast<PFILE_OBJECT>(r->object));
        } else {
            FreeObject(r);
        }
    }
    return left;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE) {
    ObjectRecord* r = Find(Object);
    if (r == nullptr) Violation(REFERENCE_BY_POINTER, "object-unknown", "ObReferenceObjectByPointer of an object that does not exist");
    // A null type skips the check. With a type given, only devices and files can match, so a
    // driver object gets the mismatch status. A mismatch leaves the count unchanged.
    if (ObjectType != nullptr) {
        const bool match = (ObjectType == IoDeviceObjectType && r->kind == ObjectKind::Device) ||
                           (ObjectType == IoFileObjectType && r->kind == ObjectKind::File);
        if (!match) return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ++r->references;
    return STATUS_SUCCESS;
}

// ---- devices -----------------------------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    if (DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    State& s = S();
    ObjectRecord* driverRecord = Find(DriverObject);
    // The driver must be in the table already, which is why CreateDriverObject enters it before
    // running init.
    if (driverRecord == nullptr || driverRecord->kind != ObjectKind::Driver) return STATUS_INVALID_PARAMETER;

    std::u16string name;
    // The flag wins over a name the caller passed. The counter is raised before use, so the first
    // such device of a run is \Device\00000001.
    if (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "\\Device\\%08lx", static_cast<unsigned long>(++s.nextAutoName));
        name = sim::io::FromUtf8(buf);
    } else if (DeviceName != nullptr && DeviceName->Length != 0) {
        name = sim::io::FromCounted(DeviceName);
        if (name.empty() || name[0] != u'\\' || name.back() == u'\\') return STATUS_OBJECT_NAME_INVALID;
    }
    // Compared by the key InsertName uses, so case and the \DosDevices alias make no difference.
    // Testing before anything is built means a collision leaves nothing to undo, and the
    // InsertName below cannot collide.
    if (!name.empty() && s.names.count(UpcaseKey(NormaliseName(name))) != 0) return STATUS_OBJECT_NAME_COLLISION;

    // Rounds up to a multiple of 16 so the extension is aligned: a size of 200 would give 215 &
    // ~15 = 208.
    const size_t extensionOffset = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
    auto record = std::make_unique<ObjectRecord>();
    record->kind = ObjectKind::Device;
    record->serial = s.nextSerial++;
    record->name = name;
    // Device and extension share one zero-filled block, so the extension lives exactly as long as
    // the device object, which can be well past IoDeleteDevice.
    record->memory.reset(new unsigned char[extensionOffset + DeviceExtensionSize]());
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(record->memory.get());
    device->Type = kTypeDevice;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // While DO_DEVICE_INITIALIZING is set, nothing can attach on top. CreateDriverObject clears it
    // for devices made during init; for devices made later the driver has to clear it itself.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceExtension = DeviceExtensionSize != 0 ? record->memory.get() + extensionOffset : nullptr;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    device->DeviceObjectExtension = record.get();
    record->object = device;

    if (!name.empty()) {
        NameEntry entry;
        entry.name = name;
        entry.device = device;
        InsertName(name, std::move(entry));
    }
    s.objects.emplace(device, std::move(record));
    s.deviceOrder.push_back(device);
    // Each device holds its driver object until FreeObject. The driver's list takes the new device
    // at its head, so it runs newest first, while deviceOrder keeps creation order.
    ObfReferenceObject(DriverObject);
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    ObjectRecord* r = DeviceRecord(DeviceObject);
    if (r == nullptr) Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "device-unknown", "IoDeleteDevice of an object that is not a device");
    if (r->deleted) Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "device-deleted-twice", Describe(DeviceObject));
    // A device may go while the one above is still attached (a PDO deleted in its remove
    // request before the FDO above detaches): the attachment keeps it alive until
    // IoDetachDevice. A device that is itself still attached to a lower one is a fault.
    if (r->attachedTo != nullptr)
        Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "device-deleted-while-attached",
                  Describe(DeviceObject) + " is still attached to " + Describe(r->attachedTo));
    State& s = S();
    // From here the device is only waiting for its last reference. The mark makes a second delete
    // a bug check and keeps new devices from attaching on top. The name goes at once, so a new
    // device can take it while this one still lives.
    r->deleted = true;
    if (!r->name.empty()) RemoveName(r->name);
    DeviceGone(DeviceObject);
    s.deviceOrder.erase(std::remove(s.deviceOrder.begin(), s.deviceOrder.end(), DeviceObject), s.deviceOrder.end());
    // Drops the creation reference. With no other holder the count goes from 1 to 0 and the device
    // is freed here; with a device attached above it goes from 2 to 1, and IoDetachDevice frees it
    // later.
    ObfDereferenceObject(DeviceObject);
}

// Attaches to the top of the target's stack, not necessarily to the target, and returns the device
// it landed on. The caller needs that one for passing requests down and for IoDetachDevice. Null
// means nothing was changed.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    ObjectRecord* source = DeviceRecord(SourceDevice);
    if (source == nullptr || DeviceRecord(TargetDevice) == nullptr) return nullptr;
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    ObjectRecord* topRecord = DeviceRecord(top);
    // A device still initializing (or going away) takes no new device on top.
    if (topRecord == nullptr || topRecord->deleted || top == SourceDevice || (top->Flags & DO_DEVICE_INITIALIZING))
        return nullptr;
    top->AttachedDevice = SourceDevice;
    // The device above keeps the one below alive; IoDetachDevice gives this reference back.
    ObfReferenceObject(top);
    // Each layer needs one more stack location: on a device of size 1 the source gets 2, and the
    // next one on top gets 3.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    source->attachedTo = top;
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned. With nothing attached it
// does nothing, so a repeated call cannot drop the reference twice.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    if (DeviceRecord(TargetDevice) == nullptr) return;
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (above == nullptr) return;
    // Until this is cleared, deleting the upper device is a bug check.
    if (ObjectRecord* r = DeviceRecord(above)) r->attachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
    // Comes last because a lower device that was already deleted is freed here.
    ObfDereferenceObject(TargetDevice);
}

// The caller owns the reference and must drop it with ObDereferenceObject. TopOfStack takes none.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT top = sim::io::TopOfStack(DeviceObject);
    ObfReferenceObject(top);
    return top;
}

// ---- driver objects ----------------------------------------------------------------------------

NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                         ULONG DriverObjectExtensionSize, PVOID* DriverObjectExtension) {
    if (DriverObjectExtension == nullptr) return STATUS_INVALID_PARAMETER;
    *DriverObjectExtension = nullptr;
    ObjectRecord* r = Find(DriverObject);
    if (r == nullptr || r->kind != ObjectKind::Driver) return STATUS_INVALID_PARAMETER;
    // The identification is compared as an address; what it points to is never read.
    for (auto& [id, block] : r->extensions)
        if (id == ClientIdentificationAddress) return STATUS_OBJECT_NAME_COLLISION;
    // Zero-filled, and at least one byte long, so a size of 0 still yields a pointer. The plain
    // form of new would throw instead of letting the status below report the failure.
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[DriverObjectExtensionSize ? DriverObjectExtensionSize : 1]());
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    *DriverObjectExtension = block.get();
    // The driver's record owns the block and frees it with the driver object. Growing the list
    // moves only the owning pointers, so addresses already handed out stay good.
    r->extensions.emplace_back(ClientIdentificationAddress, std::move(block));
    return STATUS_SUCCESS;
}

PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress) {
    ObjectRecord* r = Find(DriverObject);
    if (r == nullptr || r->kind != ObjectKind::Driver) return nullptr;
    for (auto& [id, block] : r->extensions)
        if (id == ClientIdentificationAddress) return block.get();
    return nullptr;
}

// ---- the simulator's interface -----------------------------------------------------------------

namespace sim::io {

NTSTATUS CreateDriverObject(const std::u16string& name, const DriverInit& init, PDRIVER_OBJECT* driverObject,
                            const std::u16string& registryPath) {
    if (driverObject == nullptr) return STATUS_INVALID_PARAMETER;
    *driverObject = nullptr;
    State& s = S();
    auto record = std::make_unique<ObjectRecord>();
    record->kind = ObjectKind::Driver;
    record->serial = s.nextSerial++;
    record->name = name;
    // The service key name is the last part of the path: "\Services\abc" gives "abc". A path
    // without a backslash is taken whole.
    const size_t slash = registryPath.find_last_of(u'\\');
    record->aux = slash == std::u16string::npos ? registryPath : registryPath.substr(slash + 1);
    const size_t extOffset = (sizeof(DRIVER_OBJECT) + 15) & ~size_t(15);
    record->memory.reset(new unsigned char[extOffset + sizeof(DRIVER_EXTENSION)]());
    auto* driver = reinterpret_cast<PDRIVER_OBJECT>(record->memory.get());
    auto* extension = reinterpret_cast<PDRIVER_EXTENSION>(record->memory.get() + extOffset);
    driver->Type = kTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    // Both counted strings point into the record's own strings, so neither may be changed while
    // the driver object exists.
    driver->DriverName.Buffer = record->name.data();
    driver->DriverName.Length = driver->DriverName.MaximumLength = static_cast<USHORT>(record->name.size() * sizeof(WCHAR));
    extension->DriverObject = driver;
    extension->ServiceKeyName.Buffer = record->aux.data();
    extension->ServiceKeyName.Length = extension->ServiceKeyName.MaximumLength =
        static_cast<USHORT>(record->aux.size() * sizeof(WCHAR));
    // Filled before init, so a driver can leave entries alone. The pass after init catches those
    // it set to null, and no request meets an empty entry.
    for (auto& fn : driver->MajorFunction) fn = InvalidDeviceRequest;
    record->object = driver;
    s.objects.emplace(driver, std::move(record));
    s.driverOrder.push_back(driver);
    if (!init) {
        *driverObject = driver;
        return STATUS_SUCCESS;
    }
    // UNICODE_STRING needs a writable buffer, hence the copy. It lasts only until this function
    // returns, so a driver that wants to keep the path must copy it.
    std::u16string path = registryPath;
    UNICODE_STRING pathString{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                              static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
    const NTSTATUS status = init(driver, &pathString);
    for (auto& fn : driver->MajorFunction)
        if (fn == nullptr) fn = InvalidDeviceRequest;
    if (!NT_SUCCESS(status)) {
        // DriverUnload is not called for a driver whose init failed. Devices that init left behind
        // keep their references, so the driver object stays in memory until they are freed, though
        // it is no longer listed.
        DeleteDriverObject(driver, false);
        return status;
    }
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) d->Flags &= ~DO_DEVICE_INITIALIZING;
    *driverObject = driver;
    return status;
}

void DeleteDriverObject(PDRIVER_OBJECT driverObject, bool callUnload) {
    ObjectRecord* r = Find(driverObject);
    if (r == nullptr || r->kind != ObjectKind::Driver || r->deleted) return;
    if (callUnload && driverObject->DriverUnload != nullptr) driverObject->DriverUnload(driverObject);
    // DriverUnload is driver code and may have changed the table, so the record is looked up again
    // instead of trusting the earlier pointer.
    r = Find(driverObject);
    if (r == nullptr) return;
    // Makes a later call return early, so the creation reference is dropped once.
    r->deleted = true;
    auto& order = S().driverOrder;
    order.erase(std::remove(order.begin(), order.end(), driverObject), order.end());
    ObfDereferenceObject(driverObject);
}

// A copy, so the caller can delete drivers while walking it. Devices() works the same way.
std::vector<PDRIVER_OBJECT> DriverObjects() { return S().driverOrder; }

std::u16string DriverName(PDRIVER_OBJECT driverObject) {
    ObjectRecord* r = Find(driverObject);
    return r != nullptr && r->kind == ObjectKind::Driver ? r->name : std::u16string();
}

std::vector<PDEVICE_OBJECT> Devices() { return S().deviceOrder; }

// A device waiting for its last reference still gives its name here, even though the name has left
// the namespace.
std::u16string DeviceName(PDEVICE_OBJECT device) {
    ObjectRecord* r = DeviceRecord(device);
    return r != nullptr ? r->name : std::u16string();
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
    while (device != nullptr && device->AttachedDevice != nullptr) device = device->AttachedDevice;
    return device;
}

PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device) {
    ObjectRecord* r = DeviceRecord(device);
    return r != nullptr ? r->attachedTo : nullptr;
}

// There is one hook, and setting another replaces it; an empty function turns it off. It is part
// of the run's state and goes when that is reset.
void SetLastDeviceGoneHook(std::function<void(PDRIVER_OBJECT)> hook) { S().lastDeviceGone = std::move(hook); }

// True only between IoDeleteDevice and the last reference going. A freed device is unknown and
// gives false.
bool IsDeletePending(PDEVICE_OBJECT device) {
    ObjectRecord* r = DeviceRecord(device);
    return r != nullptr && r->deleted;
}

// Zero is possible too: a file has that count while its owner's last-reference callback runs.
LONG ObjectReferences(PVOID object) {
    ObjectRecord* r = Find(object);
    return r != nullptr ? r->references : -1;
}

}  // namespace sim::io
