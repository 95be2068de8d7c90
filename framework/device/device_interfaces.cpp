// Registration and removal of device interfaces.
#include "framework/device/device_interfaces.h"

namespace {

// Registers device interfaces for up to three GUID lists and takes them down again. Registration
// fills one pool array with a slot per GUID, in list order, and hands it to the extension at the
// end; unregistration disables and frees the links and drops the array. The two I/O manager
// routines are looked up at run time, and where they are missing both operations do nothing and
// report success. In a slot, a link buffer means registered and a Guid means enabled as well.
ULONG CountOf(PCVESKUSB_GUID_LIST List) { return List != nullptr ? List->Count : 0; }

SIZE_T ArrayBytes(ULONG Count) {
    return FIELD_OFFSET(VESKUSB_INTERFACE_ARRAY, Entries) + static_cast<SIZE_T>(Count) * sizeof(VESKUSB_INTERFACE_ENTRY);
}

// Disables (when asked) and frees the link of every entry, then the array.
void DiscardArray(PVESKUSB_INTERFACE_ARRAY Array, ULONG Slots, PVESKWH_IO_SET_DEVICE_INTERFACE_STATE SetState) {
    for (ULONG i = 0; i < Slots; ++i) {
        PVESKUSB_INTERFACE_ENTRY entry = &Array->Entries[i];
        if (entry->SymbolicLink.Buffer == nullptr) continue;
        // Only enabled entries have a Guid. A failed disabling is ignored, as the link buffer is
        // freed either way.
        if (SetState != nullptr && entry->Guid != nullptr) (void)SetState(&entry->SymbolicLink, FALSE);
        RtlFreeUnicodeString(&entry->SymbolicLink);
        entry->Guid = nullptr;
    }
    ExFreePoolWithTag(Array, VESKUSB_INTERFACE_ARRAY_TAG);
}

}  // namespace

BOOLEAN VESKUSB_FindInterfaceRoutines(PVESKWH_IO_REGISTER_DEVICE_INTERFACE* RegisterInterface,
                                       PVESKWH_IO_SET_DEVICE_INTERFACE_STATE* SetState) {
    *RegisterInterface = nullptr;
    *SetState = nullptr;
    // Only the complete pair counts, since a registered link also has to be enabled.
    return NT_SUCCESS(VESKWH_FindIoRegisterDeviceInterface(RegisterInterface)) &&
                   NT_SUCCESS(VESKWH_FindIoSetDeviceInterfaceState(SetState)) && *RegisterInterface != nullptr &&
                   *SetState != nullptr
               ? TRUE
               : FALSE;
}

NTSTATUS VESKUSB_RegisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject, PCVESKUSB_GUID_LIST First,
                                          PCVESKUSB_GUID_LIST Second, PCVESKUSB_GUID_LIST Third) {
    PVESKWH_IO_REGISTER_DEVICE_INTERFACE registerInterface;
    PVESKWH_IO_SET_DEVICE_INTERFACE_STATE setState;
    if (!VESKUSB_FindInterfaceRoutines(&registerInterface, &setState)) return STATUS_SUCCESS;

    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // Summed in 64 bits so that three 32-bit counts cannot wrap to a small total and an undersized
    // array. The 0xFFFF limit below then makes the casts to ULONG lossless.
    ULONGLONG total = static_cast<ULONGLONG>(CountOf(First)) + CountOf(Second) + CountOf(Third);
    if (extension == nullptr || total == 0) return STATUS_SUCCESS;
    if (total > 0xFFFF) return STATUS_INVALID_PARAMETER;

    SIZE_T bytes = ArrayBytes(static_cast<ULONG>(total));
    auto array = static_cast<PVESKUSB_INTERFACE_ARRAY>(
        ExAllocatePoolWithTag(NonPagedPool, bytes, VESKUSB_INTERFACE_ARRAY_TAG));
    if (array == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A zeroed slot has a null Buffer, which is how DiscardArray recognises slots that were not
    // filled.
    RtlZeroMemory(array, bytes);

    NTSTATUS status = STATUS_SUCCESS;
    ULONG slot = 0;
    PCVESKUSB_GUID_LIST lists[3] = {First, Second, Third};
    for (ULONG l = 0; l < 3; ++l) {
        PCVESKUSB_GUID_LIST list = lists[l];
        ULONG count = CountOf(list);
        for (ULONG i = 0; i < count; ++i, ++slot) {
            const GUID* guid = list->GuidPointers != nullptr ? list->GuidPointers[i] : nullptr;
            PVESKUSB_INTERFACE_ENTRY entry = &array->Entries[slot];
            // Interfaces are registered on the physical device object, which SetUpDevice stores
            // before it calls DeviceAdded, so a driver can register from that callback on. A null
            // GUID fails without reaching the routine.
            status = guid != nullptr ? registerInterface(extension->PhysicalDeviceObject, guid, nullptr,
                                                         &entry->SymbolicLink)
                                     : STATUS_INVALID_PARAMETER;
            if (NT_SUCCESS(status)) status = setState(&entry->SymbolicLink, TRUE);
            if (!NT_SUCCESS(status)) {
                // A link registered but not enabled is not kept.
                if (entry->SymbolicLink.Buffer != nullptr) RtlFreeUnicodeString(&entry->SymbolicLink);
                // Moves past the rest of this list, so the next one starts at its own slots: a
                // first list of 3 that fails at i = 1 leaves slot at 1 + 2 = 3. The break skips
                // the loop's own increment.
                slot += count - i;
                break;
            }
            // Set only after enabling succeeded. The pointer is kept, not a copy, so the GUID must
            // outlive the array.
            entry->Guid = guid;
        }
        if (!NT_SUCCESS(status) && l == 2) break;
    }
    if (!NT_SUCCESS(status)) {
        // The full slot number is passed because Count is still 0 at this point.
        DiscardArray(array, static_cast<ULONG>(total), setState);
        return status;
    }
    array->Count = static_cast<ULONG>(total);
    extension->InterfaceArray = array;
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_UnregisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject) {
    PVESKWH_IO_SET_DEVICE_INTERFACE_STATE setState = nullptr;
    if (!NT_SUCCESS(VESKWH_FindIoSetDeviceInterfaceState(&setState)) || setState == nullptr) return STATUS_SUCCESS;
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || extension->InterfaceArray == nullptr) return STATUS_SUCCESS;

    PVESKUSB_INTERFACE_ARRAY array = extension->InterfaceArray;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG i = 0;
    for (; i < array->Count; ++i) {
        PVESKUSB_INTERFACE_ENTRY entry = &array->Entries[i];
        if (entry->SymbolicLink.Buffer == nullptr) continue;
        status = setState(&entry->SymbolicLink, FALSE);
        // The first failed disabling ends the loop and becomes the return value, though the array
        // is still discarded below.
        if (!NT_SUCCESS(status)) break;
        entry->Guid = nullptr;
        RtlFreeUnicodeString(&entry->SymbolicLink);
    }
    // Entries after a failed disabling keep their state; their link buffers still go.
    DiscardArray(array, array->Count, nullptr);
    // Cleared even after a failure, so a second call finds no array and returns success.
    extension->InterfaceArray = nullptr;
    return status;
}
