/*
 * Gives each major function code its own entry point, which checks the request and then calls the
 * device's own DispatchTable slot of the same number.
 */
#include "framework/dispatch/dispatch.h"

#include "framework/dispatch/dispatch_internal.h"

namespace {

template <UCHAR Major>
NTSTATUS Thunk(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // With StackSize 2, an IRP at CurrentLocation 1 is refused because too few locations remain
    // for the drivers below.
    if (extension == nullptr || DeviceObject->StackSize > Irp->CurrentLocation ||
        extension->DispatchTable[Major] == nullptr)
        return VESKUSB_FailIrp(Irp, STATUS_INVALID_PARAMETER);
    return extension->DispatchTable[Major](DeviceObject, Irp);
}

}  // namespace

const PDRIVER_DISPATCH VESKUSB_MajorFunctionThunk[VESKUSB_MAJOR_FUNCTION_COUNT] = {
    Thunk<0>,  Thunk<1>,  Thunk<2>,  Thunk<3>,  Thunk<4>,  Thunk<5>,  Thunk<6>,
    Thunk<7>,  Thunk<8>,  Thunk<9>,  Thunk<10>, Thunk<11>, Thunk<12>, Thunk<13>,
    Thunk<14>, Thunk<15>, Thunk<16>, Thunk<17>, Thunk<18>, Thunk<19>, Thunk<20>,
    Thunk<21>, Thunk<22>, Thunk<23>, Thunk<24>, Thunk<25>, Thunk<26>, Thunk<27>,
};
