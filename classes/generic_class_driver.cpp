/*
 * Publishes the port variant in two records that differ only in interface class; their shared
 * Create, Start and QueryPipes pass kPortVariant to the common generic operations.
 */
#include "classes/generic_class_driver.h"

namespace {

// At least two endpoints, fixed FunctionKind, both pipes required: two IN endpoints pass Create
// but fail Start.
constexpr VESKCDC_GENERIC_VARIANT kPortVariant = {2, FALSE, FALSE};

}  // namespace

const VESKUSB_CLASS_DRIVER VESKCDC_GenericClassDriver =
    VESKCDC_GenericRecord(0, VESKCDC_GenericCreate, VESKCDC_GenericStart, VESKCDC_GenericQueryPipes);
const VESKUSB_CLASS_DRIVER VESKCDC_VendorClassDriver =
    VESKCDC_GenericRecord(0xFF, VESKCDC_GenericCreate, VESKCDC_GenericStart, VESKCDC_GenericQueryPipes);

NTSTATUS VESKCDC_GenericCreate(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    return VESKCDC_GenericCreateVariant(&kPortVariant, DeviceObject, Setting, Context);
}

NTSTATUS VESKCDC_GenericStart(PDEVICE_OBJECT DeviceObject) {
    return VESKCDC_GenericStartVariant(&kPortVariant, DeviceObject);
}

NTSTATUS VESKCDC_GenericQueryPipes(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION_PIPES Pipes) {
    return VESKCDC_GenericQueryPipesVariant(&kPortVariant, DeviceObject, Pipes);
}
