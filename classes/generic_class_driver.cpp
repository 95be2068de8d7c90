#include "classes/generic_class_driver.h"

#include "classes/class_ops.h"

namespace {

constexpr VESKCDC_GENERIC_VARIANT kPortVariant = {2, FALSE, FALSE};

constexpr VESKUSB_CLASS_DRIVER Record(ULONG InterfaceClass) {
    return {VESKUSB_CLASS_DRIVER_SIGNATURE,
            InterfaceClass,
            VESKUSB_CLASS_ANY,
            VESKUSB_CLASS_ANY,
            VESKCDC_ClassOpNotSupported,
            VESKCDC_GenericCreate,
            VESKCDC_GenericStart,
            VESKCDC_GenericDestroy,
            VESKCDC_GenericQueryPipes,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            VESKUSB_CLASS_DRIVER_END_SIGNATURE};
}

}  // namespace

const VESKUSB_CLASS_DRIVER VESKCDC_GenericClassDriver = Record(0);
const VESKUSB_CLASS_DRIVER VESKCDC_VendorClassDriver = Record(0xFF);

NTSTATUS VESKCDC_GenericCreate(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    return VESKCDC_GenericCreateVariant(&kPortVariant, DeviceObject, Setting, Context);
}

NTSTATUS VESKCDC_GenericStart(PDEVICE_OBJECT DeviceObject) {
    return VESKCDC_GenericStartVariant(&kPortVariant, DeviceObject);
}

NTSTATUS VESKCDC_GenericQueryPipes(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION_PIPES Pipes) {
    return VESKCDC_GenericQueryPipesVariant(&kPortVariant, DeviceObject, Pipes);
}
