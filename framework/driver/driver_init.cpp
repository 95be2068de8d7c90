/*
 * Fills a driver object's dispatch table from the descriptor and later exchanges that table for
 * thunks. Initialisation puts the default dispatcher everywhere, overrides the majors whose
 * handlers are named, and lets the driver's own init hook run last. When a context is created the
 * entries are saved in it and replaced by thunks; a joining device gets a copy of the saved ones,
 * and freeing the context puts them back.
 */
#include "framework/driver/driver_init.h"

#include "framework/dispatch/dispatch.h"
#include "framework/driver/driver_unload.h"
#include "framework/driver/extension.h"
#include "framework/driver/outside_os_code.h"

namespace {

// The handler only decides whether the major is claimed; what goes into the table is the
// framework's dispatcher. With a null handler the default entry stays.
void Install(PDRIVER_OBJECT DriverObject, UCHAR Major, PDRIVER_DISPATCH Handler, PDRIVER_DISPATCH Dispatcher) {
    if (Handler != nullptr) DriverObject->MajorFunction[Major] = Dispatcher;
}

// Under OS code 1 the legacy field decides; the main dispatcher is taken when that field is
// the main handler itself.
void InstallPair(PDRIVER_OBJECT DriverObject, UCHAR Major, BOOLEAN Legacy, PDRIVER_DISPATCH LegacyHandler,
                 PDRIVER_DISPATCH MainHandler, PDRIVER_DISPATCH MainDispatcher, PDRIVER_DISPATCH LegacyDispatcher) {
    // With Legacy set, a null legacy handler leaves the default entry even if a main handler
    // exists. Without it, the deciding handler is the main one itself, so the legacy dispatcher is
    // never chosen.
    PDRIVER_DISPATCH deciding = Legacy ? LegacyHandler : MainHandler;
    if (deciding == nullptr) return;
    DriverObject->MajorFunction[Major] = deciding == MainHandler ? MainDispatcher : LegacyDispatcher;
}

}  // namespace

NTSTATUS VESKUSB_DriverInit(PCVESKUSB_DRIVER_DESCRIPTOR Descriptor, PDRIVER_OBJECT DriverObject,
                            PUNICODE_STRING RegistryPath) {
    if (Descriptor == nullptr || DriverObject == nullptr) return STATUS_INVALID_PARAMETER;
    if (Descriptor->Signature != VESKUSB_DESCRIPTOR_SIGNATURE ||
        Descriptor->EndSignature != VESKUSB_DESCRIPTOR_END_SIGNATURE)
        return STATUS_OBJECT_TYPE_MISMATCH;

    ULONG osCode = 0;
    // Asked before the driver object is touched, so a failure leaves its entries as they were.
    NTSTATUS status = VESKWH_QuerySystemVersion(&osCode);
    if (!NT_SUCCESS(status)) return status;

    for (ULONG major = 0; major < VESKUSB_MAJOR_FUNCTION_COUNT; ++major)
        DriverObject->MajorFunction[major] = VESKUSB_DispatchDefault;
    DriverObject->DriverUnload = VESKUSB_DriverUnload;
    if (DriverObject->DriverExtension != nullptr) DriverObject->DriverExtension->AddDevice = Descriptor->AddDevice;

    const VESKUSB_DRIVER_DESCRIPTOR& d = *Descriptor;
    BOOLEAN legacy = VESKUSB_OsCodeInMask(osCode, VESKUSB_OS_MASK_LEGACY);
    Install(DriverObject, IRP_MJ_CREATE, d.CreateHandler, VESKUSB_DispatchCreate);
    Install(DriverObject, IRP_MJ_CLOSE, d.CloseHandler, VESKUSB_DispatchClose);
    Install(DriverObject, IRP_MJ_CLEANUP, d.CleanupHandler, VESKUSB_DispatchCleanup);
    Install(DriverObject, IRP_MJ_DEVICE_CONTROL, d.DeviceControlHandler, VESKUSB_DispatchDeviceControl);
    Install(DriverObject, IRP_MJ_INTERNAL_DEVICE_CONTROL, d.InternalDeviceControlHandler,
            VESKUSB_DispatchInternalDeviceControl);
    InstallPair(DriverObject, IRP_MJ_POWER, legacy, d.PowerLegacyHandler, d.PowerHandler, VESKUSB_DispatchPower,
                VESKUSB_DispatchPowerLegacy);
    InstallPair(DriverObject, IRP_MJ_PNP, legacy, d.PnpLegacyHandler, d.PnpHandler, VESKUSB_DispatchPnp,
                VESKUSB_DispatchPnpLegacy);
    Install(DriverObject, IRP_MJ_READ, d.ReadHandler, VESKUSB_DispatchRead);
    Install(DriverObject, IRP_MJ_WRITE, d.WriteHandler, VESKUSB_DispatchWrite);
    Install(DriverObject, IRP_MJ_QUERY_INFORMATION, d.QueryInformationHandler, VESKUSB_DispatchQueryInformation);
    Install(DriverObject, IRP_MJ_SET_INFORMATION, d.SetInformationHandler, VESKUSB_DispatchSetInformation);
    if (VESKUSB_OsCodeInMask(osCode, VESKUSB_OS_MASK_SYSTEM_CONTROL))
        Install(DriverObject, IRP_MJ_SYSTEM_CONTROL, d.SystemControlHandler, VESKUSB_DispatchSystemControl);
    Install(DriverObject, IRP_MJ_FLUSH_BUFFERS, d.FlushBuffersHandler, VESKUSB_DispatchFlushBuffers);

    // Runs after the table is filled, so entries the hook changes are kept and are the ones saved
    // later.
    return d.DriverInit(DriverObject, RegistryPath);
}

// Must run once per context: a second run would save the thunks themselves, and restoring would
// then put thunks back.
void VESKUSB_HookDriverDispatch(PVESKUSB_DRIVER_CONTEXT Context) {
    PDRIVER_OBJECT driver = Context->DriverObject;
    for (ULONG major = 0; major < VESKUSB_MAJOR_FUNCTION_COUNT; ++major) {
        Context->SavedMajorFunction[major] = driver->MajorFunction[major];
        driver->MajorFunction[major] = VESKUSB_MajorFunctionThunk[major];
    }
}

void VESKUSB_RestoreDriverDispatch(PVESKUSB_DRIVER_CONTEXT Context) {
    PDRIVER_OBJECT driver = Context->DriverObject;
    for (ULONG major = 0; major < VESKUSB_MAJOR_FUNCTION_COUNT; ++major)
        driver->MajorFunction[major] = Context->SavedMajorFunction[major];
}

// The source is the saved table because the driver object holds thunks by the time a device joins.
void VESKUSB_CopyDispatchTable(PVESKUSB_DEVICE_EXTENSION Extension) {
    for (ULONG major = 0; major < VESKUSB_MAJOR_FUNCTION_COUNT; ++major)
        Extension->DispatchTable[major] = Extension->DriverContext->SavedMajorFunction[major];
}
