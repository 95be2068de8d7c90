// String descriptor reads and the language choice.
#include "framework/config/config_strings.h"

#include "framework/config/config_usb.h"

namespace {

// Reads into the zeroed buffer; TRUE when a valid string descriptor arrived.
bool ReadValid(PDEVICE_OBJECT device, UCHAR index, USHORT languageId, PUCHAR buffer) {
    // The same buffer serves up to three reads in a row, so clearing it keeps bytes of an earlier
    // try out of the next answer.
    RtlZeroMemory(buffer, VESKUSB_STRING_BUFFER_SIZE);
    ULONG received = 0;
    NTSTATUS status =
        VESKUSB_GetStringDescriptor(device, index, languageId, buffer, VESKUSB_STRING_BUFFER_SIZE, &received);
    // The byte count must equal the descriptor's own length byte, so a cut-off answer is refused:
    // 04 03 09 04 passes only when exactly 4 bytes arrived. Testing received >= 2 first means both
    // header bytes came from the device.
    return NT_SUCCESS(status) && received >= 2 && received == buffer[0] &&
           buffer[1] == USB_STRING_DESCRIPTOR_TYPE && (received % 2) == 0;
}

}  // namespace

// Received may be NULL here, but VESKUSB_GetDeviceDescriptorBytes writes through its pointer
// unconditionally, hence the local count.
NTSTATUS VESKUSB_GetStringDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId, PVOID Buffer,
                                     ULONG Length, PULONG Received) {
    ULONG received = 0;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (Buffer != nullptr && Length != 0) {
        status = VESKUSB_GetDeviceDescriptorBytes(DeviceObject, USB_STRING_DESCRIPTOR_TYPE, Index, LanguageId, Buffer,
                                                  Length, &received);
    }
    if (Received != nullptr) *Received = received;
    return status;
}

PUSB_STRING_DESCRIPTOR VESKUSB_ReadStringDescriptor(PNTSTATUS Status, PDEVICE_OBJECT DeviceObject, UCHAR Index,
                                                    USHORT LanguageId) {
    auto buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, VESKUSB_STRING_BUFFER_SIZE, VESKUSB_TAG_TREE));
    if (buffer == nullptr) {
        if (Status != nullptr) *Status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    bool direct = LanguageId == 0 || LanguageId == 0xFFFF;
    bool valid = direct && ReadValid(DeviceObject, Index, LanguageId, buffer);

    if (!valid) {
        // Stays 0 when the language list cannot be read or is empty; the last read below then
        // still goes out, with language 0.
        USHORT chosen = 0;
        if (ReadValid(DeviceObject, 0, 0, buffer)) {
            // ReadValid has ensured a length of at least 2, so this cannot wrap: a length of 6
            // gives (6 - 2) / 2 = 2 ids.
            ULONG count = (buffer[0] - 2) / 2;
            const UCHAR* ids = buffer + 2;
            bool listed = false;
            // For a direct request the loop does not run, so the first listed id is taken.
            for (ULONG i = 0; i < count && !direct && !listed; ++i)
                listed = (USHORT)(ids[2 * i] | (ids[2 * i + 1] << 8)) == LanguageId;
            if (listed) {
                chosen = LanguageId;
            } else if (count != 0) {
                chosen = (USHORT)(ids[0] | (ids[1] << 8));
            }
        }
        // Overwrites the language list in the buffer, so the id has to be picked before this.
        valid = ReadValid(DeviceObject, Index, chosen, buffer);
    }
    if (!valid) {
        ExFreePool(buffer);
        buffer = nullptr;
    }
    if (Status != nullptr) *Status = valid ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    return reinterpret_cast<PUSB_STRING_DESCRIPTOR>(buffer);
}
