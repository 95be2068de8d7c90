// Builders of the class and vendor control URBs to the communication interface.
#include "classes/cdc/cdc_control_urb.h"

#include "classes/cdc/notify/notify_client.h"
#include "framework/driver/extension.h"
#include "framework/usb/usb_request.h"

namespace {

constexpr UCHAR kTypeMask = 0x60;
constexpr UCHAR kTypeClass = 0x20;
constexpr UCHAR kTypeVendor = 0x40;

PVOID AllocateZeroed(SIZE_T Size) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Size, VESKUSB_REQUEST_TAG);
    if (block != nullptr) RtlZeroMemory(block, Size);
    return block;
}

// Lets each error exit report its reason and return null in one statement; Status may be null when
// the caller needs only the pointer.
PURB Fail(PNTSTATUS Status, NTSTATUS Failure) {
    if (Status != nullptr) *Status = Failure;
    return nullptr;
}

}  // namespace

PURB VESKCDC_BuildControlUrb(PVESKCDC_FUNCTION Function, PNTSTATUS Status, UCHAR RequestType, UCHAR Request,
                             USHORT Value, PVOID Buffer, ULONG Length, ULONG Flags) {
    // A null Function takes the same path as a missing extension, which lets
    // VESKCDC_PortBuildControlUrb pass on its lookup result unchecked.
    PVESKUSB_DEVICE_EXTENSION extension = Function != nullptr ? VESKUSB_GetExtension(Function->DeviceObject) : nullptr;
    if (extension == nullptr) return Fail(Status, STATUS_INVALID_PARAMETER);
    if (extension->DeviceGone) return Fail(Status, STATUS_CANCELLED);
    // The setting is looked up on each call, so the URB carries the interface number of the
    // setting current at build time.
    PVESKUSB_SETTING setting = Function->CommInterface != nullptr ? Function->CommInterface->CurrentSetting : nullptr;
    if (setting == nullptr || setting->InterfaceDescriptor == nullptr) return Fail(Status, STATUS_INVALID_PARAMETER);

    USHORT function;
    // Only bits 5 and 6 count: 0xA1 masks to 0x20 and is a class request, 0xC0 masks to 0x40 and
    // is a vendor one, and 0x80 masks to 0 and is refused. The direction and recipient bits are
    // dropped, so the direction must come from Flags and the recipient is an interface.
    switch (RequestType & kTypeMask) {
    case kTypeClass:
        function = URB_FUNCTION_CLASS_INTERFACE;
        break;
    case kTypeVendor:
        function = URB_FUNCTION_VENDOR_INTERFACE;
        break;
    default:
        return Fail(Status, STATUS_INVALID_PARAMETER);
    }
    const SIZE_T size = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    auto urb = static_cast<PURB>(AllocateZeroed(size));
    if (urb == nullptr) return Fail(Status, STATUS_INSUFFICIENT_RESOURCES);
    // A null buffer with length 0 stays null, for requests without a data stage. If this second
    // allocation fails the URB is released, so a null result leaves the caller nothing to free.
    if (Buffer == nullptr && Length != 0) {
        Buffer = AllocateZeroed(Length);
        if (Buffer == nullptr) {
            ExFreePool(urb);
            return Fail(Status, STATUS_INSUFFICIENT_RESOURCES);
        }
    }
    auto& r = urb->UrbControlVendorClassRequest;
    r.Hdr.Length = (USHORT)size;
    r.Hdr.Function = function;
    r.TransferFlags = Flags & 0xFF;
    r.TransferBufferLength = Length;
    // The caller finds a buffer allocated above only through this field, so it must read it before
    // freeing the URB.
    r.TransferBuffer = Buffer;
    r.Request = Request;
    r.Value = Value;
    r.Index = setting->InterfaceDescriptor->bInterfaceNumber;
    if (Status != nullptr) *Status = STATUS_SUCCESS;
    return urb;
}

PURB VESKCDC_BuildVendorRequestUrb(PVESKCDC_FUNCTION Function, PNTSTATUS Status, UCHAR Request, USHORT Value,
                                   PVOID Buffer, ULONG Length) {
    // Flags of 0 leave the IN direction bit clear in TransferFlags, so any data goes to the
    // device.
    return VESKCDC_BuildControlUrb(Function, Status, kTypeVendor, Request, Value, Buffer, Length, 0);
}

PURB VESKCDC_PortBuildControlUrb(PDEVICE_OBJECT DeviceObject, PNTSTATUS Status, UCHAR RequestType, UCHAR Request,
                                 USHORT Value, PVOID Buffer, ULONG Length, ULONG Flags) {
    return VESKCDC_BuildControlUrb(VESKCDC_FunctionOfDevice(DeviceObject), Status, RequestType, Request, Value, Buffer,
                                   Length, Flags);
}

PURB VESKCDC_BuildClassRequestUrb(PDEVICE_OBJECT DeviceObject, PNTSTATUS Status, UCHAR Request, USHORT Value,
                                  PVOID Buffer, ULONG Length) {
    // As with the vendor builder, Flags of 0 mean an outgoing transfer; a read has to go through
    // VESKCDC_PortBuildControlUrb with its own flags.
    return VESKCDC_PortBuildControlUrb(DeviceObject, Status, kTypeClass, Request, Value, Buffer, Length, 0);
}
