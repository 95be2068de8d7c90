// Acceptance of an interface setting by a binding entry, and the bind itself.
#include "framework/binding/binding.h"

#include "framework/binding/binding_destroy.h"

namespace {

// Without a Match callback the interface class must be equal, while a negative subclass or
// protocol in the class driver accepts any value. For example, class 2, subclass 2, protocol -1
// accepts 2/2/1 but not 2/6/1.
bool Accepts(PVESKUSB_DEVICE_EXTENSION Extension, PCVESKUSB_BINDING Binding, PVESKUSB_SETTING Setting) {
    if (Binding->Match != nullptr) return NT_SUCCESS(Binding->Match(Extension, Binding, Setting));
    const USB_INTERFACE_DESCRIPTOR* d = Setting->InterfaceDescriptor;
    PCVESKUSB_CLASS_DRIVER cls = Binding->ClassDriver;
    return cls->InterfaceClass == d->bInterfaceClass &&
           (cls->InterfaceSubClass < 0 || cls->InterfaceSubClass == d->bInterfaceSubClass) &&
           (cls->InterfaceProtocol < 0 || cls->InterfaceProtocol == d->bInterfaceProtocol);
}

}  // namespace

PCVESKUSB_BINDING VESKUSB_FindBinding(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || extension->DriverDescriptor == nullptr || Setting == nullptr ||
        Setting->InterfaceDescriptor == nullptr)
        return nullptr;
    // A null table is treated like an empty one. The first accepting entry wins, so specific
    // entries belong before broad ones.
    for (PCVESKUSB_BINDING b = extension->DriverDescriptor->Bindings; b != nullptr && b->ClassDriver != nullptr; ++b) {
        if (Accepts(extension, b, Setting)) return b;
    }
    return nullptr;
}

NTSTATUS VESKUSB_DestroyBoundFunction(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                                      NTSTATUS Fallback) {
    NTSTATUS status = Fallback;
    PCVESKUSB_CLASS_DRIVER cls = Extension->BoundClassDriver;
    // Destroy runs first, while the context still exists. It may free the context and clear the
    // pointer itself; the check that follows then avoids a second free.
    if (cls != nullptr && cls->Destroy != nullptr) status = cls->Destroy(DeviceObject);
    if (Extension->FunctionContext != nullptr) {
        ExFreePool(Extension->FunctionContext);
        Extension->FunctionContext = nullptr;
    }
    return status;
}

NTSTATUS VESKUSB_BindFunction(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || Setting == nullptr) return STATUS_INVALID_PARAMETER;
    PCVESKUSB_BINDING binding = VESKUSB_FindBinding(DeviceObject, Setting);
    // A missing Create ends this attempt without trying later entries; the configuration walk
    // moves on to the next setting.
    if (binding == nullptr || binding->ClassDriver->Create == nullptr) return STATUS_UNSUCCESSFUL;

    PVOID context = nullptr;
    NTSTATUS status = binding->ClassDriver->Create(DeviceObject, Setting, &context);
    if (!NT_SUCCESS(status)) return status;
    // Init runs before the extension records this bind, so it cannot find the new context there.
    if (binding->Init != nullptr) status = binding->Init(extension, binding, Setting);

    // Recorded even when Init failed, because VESKUSB_DestroyBoundFunction finds the class driver
    // and context through the extension.
    extension->BoundBinding = binding;
    extension->BoundClassDriver = binding->ClassDriver;
    extension->FunctionContext = context;
    if (!NT_SUCCESS(status)) {
        (void)VESKUSB_DestroyBoundFunction(DeviceObject, extension, STATUS_SUCCESS);
        // Cleared so that the entry's Free does not later run for an Init that failed; the caller
        // still gets Init's status.
        extension->BoundBinding = nullptr;
        extension->BoundClassDriver = nullptr;
    }
    return status;
}
