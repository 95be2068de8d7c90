/*
 * Publishes the bus variant's record, whose Create, Start and QueryPipes pass one shared
 * kBusVariant to the common generic operations, so that all three follow the same rules.
 */
#include "classes/generic_bus_class_driver.h"

namespace {

// In field order: no minimum of endpoints, interface class kept, missing pipe allowed.
constexpr VESKCDC_GENERIC_VARIANT kBusVariant = {0, TRUE, TRUE};

}  // namespace

const VESKUSB_CLASS_DRIVER VESKCDC_GenericBusClassDriver =
    VESKCDC_GenericRecord(0, VESKCDC_GenericBusCreate, VESKCDC_GenericBusStart, VESKCDC_GenericBusQueryPipes);

NTSTATUS VESKCDC_GenericBusCreate(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    return VESKCDC_GenericCreateVariant(&kBusVariant, DeviceObject, Setting, Context);
}

NTSTATUS VESKCDC_GenericBusStart(PDEVICE_OBJECT DeviceObject) {
    return VESKCDC_GenericStartVariant(&kBusVariant, DeviceObject);
}

NTSTATUS VESKCDC_GenericBusQueryPipes(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION_PIPES Pipes) {
    return VESKCDC_GenericQueryPipesVariant(&kBusVariant, DeviceObject, Pipes);
}
