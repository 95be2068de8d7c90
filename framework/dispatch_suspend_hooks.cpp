/*
 * Decides whether selective suspend concerns a request and turns that answer into the result of
 * the hooks. The two hooks that return a status succeed only when the shared predicate is false,
 * and the ending hook clears the wake flag only when it is true. The create dispatcher calls begin
 * first, release just before the handler and end after it.
 */
#include "framework/dispatch_suspend_hooks.h"

#include "framework/outside_os_code.h"

namespace {
constexpr ULONG kRequestWokeDevice = 0x010;
}

BOOLEAN VESKUSB_IsSelectiveSuspendInPlay(const VESKUSB_DEVICE_EXTENSION* Extension,
                                         const VESKUSB_DRIVER_CONTEXT* Context) {
    if (Extension == nullptr || Context == nullptr) return FALSE;
    if (Extension->SystemPowerState == PowerSystemShutdown) return FALSE;
    if (!VESKUSB_OsCodeInMask(Context->OsVersionCode, VESKUSB_OS_MASK_SELECTIVE_SUSPEND)) return FALSE;
    return Extension->SelectiveSuspendFlags != 0 ? TRUE : FALSE;
}

NTSTATUS VESKUSB_BeginIoActivity(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                                 PVESKUSB_DRIVER_CONTEXT Context, BOOLEAN* Woke, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    // Written before the status is decided, so a caller can pass its flag to the later hooks.
    if (Woke != nullptr) *Woke = FALSE;
    return VESKUSB_IsSelectiveSuspendInPlay(Extension, Context) ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
}

NTSTATUS VESKUSB_ReleaseIoAfterResume(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PVESKUSB_DRIVER_CONTEXT context = Extension != nullptr ? Extension->DriverContext : nullptr;
    // The predicate is asked again here, so flags that become non-zero after the begin hook still
    // stop the request.
    return VESKUSB_IsSelectiveSuspendInPlay(Extension, context) ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
}

void VESKUSB_EndIoActivity(PVESKUSB_DEVICE_EXTENSION Extension, PVESKUSB_DRIVER_CONTEXT Context, BOOLEAN Woke,
                           PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    if (!VESKUSB_IsSelectiveSuspendInPlay(Extension, Context)) return;
    // Drops just this bit: flags 0x013 become 0x003, while 0x010 becomes 0 and takes selective
    // suspend out of play.
    if (Woke) Extension->SelectiveSuspendFlags &= ~kRequestWokeDevice;
}

void VESKUSB_RearmAfterIoActivity(PVESKUSB_DEVICE_EXTENSION Extension, PVESKUSB_DRIVER_CONTEXT Context,
                                  BOOLEAN Woke, PIRP Irp) {
    // Re-enabling after a wake belongs to the waking path, which Begin does not take yet.
    UNREFERENCED_PARAMETER(Extension);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Woke);
    UNREFERENCED_PARAMETER(Irp);
}
