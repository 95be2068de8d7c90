// The I/O manager's C++ interface for the rest of the simulator (PnP manager, USB stack,
// runner) and for tests. Product code never includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/io_text.h"
#include "kernel/sim.h"

namespace sim::io {

// ---- driver objects ----

// Creates a driver object named `name` (e.g. u"\\Driver\\pn48mdm") and runs `init` on it as
// DriverEntry with `registryPath` (the service key). Devices created during init have
// DO_DEVICE_INITIALIZING cleared afterwards, as the system does for DriverEntry. A failing
// init deletes the driver object again and its status is returned. `init` may be null for an
// internal driver whose dispatch table the caller fills in.
using DriverInit = std::function<NTSTATUS(PDRIVER_OBJECT, PUNICODE_STRING)>;
NTSTATUS CreateDriverObject(const std::u16string& name, const DriverInit& init, PDRIVER_OBJECT* driverObject,
                            const std::u16string& registryPath = {});
// Calls DriverUnload (when set and callUnload) and drops the driver object; its memory lives
// on while devices still refer to it.
void DeleteDriverObject(PDRIVER_OBJECT driverObject, bool callUnload = true);
std::vector<PDRIVER_OBJECT> DriverObjects();
std::u16string DriverName(PDRIVER_OBJECT driverObject);

// ---- devices and the namespace ----

std::vector<PDEVICE_OBJECT> Devices();               // live (not deleted) devices, creation order
std::u16string DeviceName(PDEVICE_OBJECT device);    // "\Device\..." or empty
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);    // no reference taken
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device);   // the device it is attached to, or null
bool IsDeletePending(PDEVICE_OBJECT device);
// Called when the last device object of a driver is freed (a deleted device lives, on its
// driver's list, until its last reference goes). Runs inside whatever kernel call dropped the
// reference, possibly in the driver's own code: the hook must not unload there.
void SetLastDeviceGoneHook(std::function<void(PDRIVER_OBJECT)> hook);
LONG ObjectReferences(PVOID object);                 // -1 for an unknown object

// Resolves a kernel path through \??, \DosDevices and symbolic links to a device and the
// remainder of the path after the device name ("\Device\X\Tsp" -> X, "\Tsp").
struct ResolvedName {
    PDEVICE_OBJECT device = nullptr;
    std::u16string remainder;
};
NTSTATUS ResolveName(const std::u16string& path, ResolvedName* resolved);

struct SymbolicLinkInfo {
    std::u16string name;     // "\??\COM3"
    std::u16string target;   // "\Device\pn48mdm000"
    bool unprotected = false;
    bool deviceInterface = false;
};
std::vector<SymbolicLinkInfo> SymbolicLinks();

// ---- IRPs ----

// Sends an IRP whose next stack location the caller has filled (major, minor, parameters) to
// `device`, waits at PASSIVE_LEVEL until it is completed, and returns IoStatus.Status. The
// IRP stays allocated; the caller frees it. The next location's completion routine is the
// I/O manager's own.
NTSTATUS SendIrpSync(PDEVICE_OBJECT device, PIRP irp);

// IRPs handed to IoCallDriver and not yet completed (or given back by
// STATUS_MORE_PROCESSING_REQUIRED), and I/O-manager IRPs not yet finished.
size_t OutstandingIrps();

// The n-th MmProbeAndLockPages from now (1-based) fails with `status`.
void FailProbeAndLockNumber(uint64_t n, NTSTATUS status);

// ---- device interfaces ----

// A PDO's interfaces are named after the instance path of its devnode (sim::devnode::Attach).
struct DeviceInterface {
    GUID classGuid{};
    std::u16string symbolicLink;      // as IoRegisterDeviceInterface returned it
    std::u16string referenceString;
    PDEVICE_OBJECT pdo = nullptr;     // null once the PDO is deleted
    bool enabled = false;
};
// Registered interfaces of one class (or all when classGuid is null), registration order.
std::vector<DeviceInterface> DeviceInterfaces(const GUID* classGuid = nullptr, bool enabledOnly = false);

// ---- error log ----

void RegisterMessageTable(PDRIVER_OBJECT driverObject, std::map<ULONG, std::string> messages);
// The text of a registered message, or nullopt.
std::optional<std::string> MessageText(PDRIVER_OBJECT driverObject, ULONG id);

struct ErrorLogEntry {
    PDEVICE_OBJECT device = nullptr;  // null for an entry logged for a driver object
    PDRIVER_OBJECT driver = nullptr;
    std::u16string deviceName;
    UCHAR majorFunction = 0;
    UCHAR retryCount = 0;
    NTSTATUS errorCode = 0;
    ULONG uniqueErrorValue = 0;
    NTSTATUS finalStatus = 0;
    ULONG sequenceNumber = 0;
    ULONG ioControlCode = 0;
    std::vector<UCHAR> dumpData;
    std::vector<std::u16string> strings;
    std::string text;                 // the driver's message text for errorCode, or empty
    VTime time = 0;
};
// Entries written so far, oldest first; only those of `device` when it is given.
std::vector<ErrorLogEntry> ErrorLog(PDEVICE_OBJECT device = nullptr);

}  // namespace sim::io
